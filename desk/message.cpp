/*
 * Gives threads their message queues and moves posted messages, sends, timers, paints, hooks and
 * events through them. A queue is made when its own thread first needs one, is found by other
 * threads through a shared registry, and closes when the thread ends. Whoever adds work changes
 * the queue under its mutex and notifies its condition variable; the owner sleeps on that in
 * retrieve, waitOn or sendToThread and serves incoming sends there, unless the wait was told not
 * to. Registry and queue locks are taken one after the other, never nested, and message handlers,
 * hooks and timer procedures run with no queue lock held.
 */
#include "desk/message.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "desk/clock.h"
#include "desk/detail/queue.h"
#include "desk/detail/window_table.h"
#include "desk/thread.h"
#include "vesk/utf.h"

namespace desk {
namespace detail {
// An auto-reset event (manual_ false) is used up by the wait that takes it. The mutex guards both
// the flag and the waiter list; the list holds raw pointers, so a thread must leave it before its
// wait returns.
class Event {
 public:
  Event(bool manual, bool initial) : manual_(manual), signalled_(initial) {}
  std::mutex mutex;
  bool manual_;
  bool signalled_;
  std::vector<void*> waiters;  // ThreadQueue*, each registered while its thread waits
};
}  // namespace detail

namespace {

int64_t steadyMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

struct HookEntry {
  uint64_t id;
  HOOKPROC proc;
};

struct ThreadQueue;

// One send in flight, shared by sender and receiver so that it outlives whichever leaves first.
// When `call` is set it is run in place of delivering the message.
struct SentMessage {
  HWND hwnd = nullptr;
  UINT message = 0;
  WPARAM wParam = 0;
  LPARAM lParam = 0;
  std::function<LRESULT()> call;
  std::shared_ptr<ThreadQueue> sender;
  std::atomic<bool> claimed{false};  // the receiver started it, or the sender gave up on it
  // Guarded by the sender's queue mutex.
  bool done = false;
  bool failed = false;
  DWORD error = 0;
  LRESULT result = 0;
};

struct TimerEntry {
  HWND hwnd;
  UINT_PTR id;
  UINT interval;
  uint64_t due;
  TIMERPROC proc;
};

struct ThreadQueue {
  explicit ThreadQueue(DWORD id) : threadId(id) {}

  const DWORD threadId;
  std::mutex mutex;
  std::condition_variable cv;  // only the owning thread waits on it
  std::deque<MSG> posted;
  bool quitPending = false;
  int quitCode = 0;
  bool newInput = false;  // set by every post or wake, cleared when the thread looks at its queue
  bool closed = false;    // the thread has ended
  std::vector<HookEntry> hooks;  // in installation order; the last one is called first
  std::deque<std::shared_ptr<SentMessage>> inbox;  // sends waiting to be served
  std::vector<TimerEntry> timers;
  std::vector<HWND> dirty;  // windows awaiting WM_PAINT, in invalidation order
  UINT_PTR nextThreadTimerId = 1;
  std::atomic<int> waiting{0};       // > 0 while the thread waits inside the layer
  std::atomic<int64_t> lastLook{0};  // real time (ms) the thread last looked at its queue
  std::atomic<int> serving{0};       // sends the thread is serving
};

struct Registry {
  // Read on every post; written when a thread makes or ends its queue and for hooks.
  std::shared_mutex mutex;
  std::unordered_map<DWORD, std::shared_ptr<ThreadQueue>> queues;
  std::unordered_map<uint64_t, DWORD> hookThreads;  // hook id -> thread
  uint64_t nextHookId = 1;
  std::atomic<size_t> quota{detail::kDefaultPostQuota};
  std::atomic<uint64_t> hungLimit{5000};
};

// Never destroyed: threads may still end (and unregister) while static objects are destroyed.
Registry& registry() {
  static Registry* r = new Registry;
  return *r;
}

// The returned pointer can outlive the thread; whether the queue still takes work is told by
// `closed`, read under its mutex.
std::shared_ptr<ThreadQueue> findQueue(DWORD threadId) {
  Registry& r = registry();
  std::shared_lock<std::shared_mutex> guard(r.mutex);
  auto it = r.queues.find(threadId);
  return it == r.queues.end() ? nullptr : it->second;
}

// Hands the outcome back to the sender. The fields are written under the sender's mutex because
// its wait loop reads `done` under that mutex; otherwise the notification could fall between the
// check and the sleep.
void completeSent(const std::shared_ptr<SentMessage>& item, LRESULT result, bool failed,
                  DWORD error) {
  std::shared_ptr<ThreadQueue> sender = item->sender;
  if (!sender) return;
  {
    std::lock_guard<std::mutex> guard(sender->mutex);
    item->result = result;
    item->failed = failed;
    item->error = error;
    item->done = true;
  }
  sender->cv.notify_all();
}

// The calling thread's queue, made on first use and closed when the thread ends.
struct ThreadSlot {
  std::shared_ptr<ThreadQueue> queue;

  ~ThreadSlot() {
    if (!queue) return;
    // Windows go with their thread, before its queue closes.
    if (detail::WindowTable* table = detail::windowTable()) table->threadEnded(queue->threadId);
    Registry& r = registry();
    std::vector<HookEntry> hooks;
    std::deque<std::shared_ptr<SentMessage>> unserved;
    {
      std::lock_guard<std::mutex> qguard(queue->mutex);
      // From here a thread that found this queue earlier is refused: postTo, sendToThread and
      // setTimer test `closed` under the same mutex. Hooks and sends are moved out to be dealt
      // with after the lock is released, since answering a send locks the sender's mutex.
      queue->closed = true;
      queue->posted.clear();
      queue->timers.clear();
      queue->dirty.clear();
      hooks.swap(queue->hooks);
      unserved.swap(queue->inbox);
    }
    // Whoever flips `claimed` first decides the outcome. A sender that gave up has flipped it
    // already and no longer waits, so it needs no answer.
    for (auto& item : unserved) {
      if (!item->claimed.exchange(true)) completeSent(item, 0, true, ERROR_INVALID_WINDOW_HANDLE);
    }
    std::lock_guard<std::shared_mutex> guard(r.mutex);
    r.queues.erase(queue->threadId);
    for (const HookEntry& h : hooks) r.hookThreads.erase(h.id);
  }
};

thread_local ThreadSlot t_slot;

ThreadQueue& ownQueue() {
  if (!t_slot.queue) {
    DWORD id = GetCurrentThreadId();
    auto q = std::make_shared<ThreadQueue>(id);
    // Left at 0, this would make a new thread count as hung as soon as the steady clock itself is
    // past the limit.
    q->lastLook.store(steadyMs());
    Registry& r = registry();
    {
      std::lock_guard<std::shared_mutex> guard(r.mutex);
      r.queues[id] = q;
    }
    t_slot.queue = std::move(q);
  }
  return *t_slot.queue;
}

const HWND kThreadMessagesOnly = reinterpret_cast<HWND>(-1);

// A filter window must name a window (null and -1 are not windows but filters).
bool validFilterWindow(HWND hwnd) {
  if (hwnd == nullptr || hwnd == kThreadMessagesOnly) return true;
  detail::WindowTable* table = detail::windowTable();
  return table && table->windowThread(hwnd) != 0;
}

// Bounds of 0 and 0 mean no filter; otherwise both ends are included.
bool inRange(UINT message, UINT lo, UINT hi) {
  return (lo == 0 && hi == 0) || (lo <= message && message <= hi);
}

// Null matches everything and -1 matches messages without a window, so a thread message passes the
// filters null and -1 but no window's.
bool windowMatches(HWND messageWindow, HWND filter) {
  if (filter == kThreadMessagesOnly) return messageWindow == nullptr;
  return filter == nullptr || messageWindow == filter;
}

bool matches(const MSG& m, HWND hwnd, UINT lo, UINT hi) {
  return windowMatches(m.hwnd, hwnd) && inRange(m.message, lo, hi);
}

// Takes the first matching posted message (or the quit), under the queue's mutex.
bool takeLocked(ThreadQueue& q, MSG* out, HWND hwnd, UINT lo, UINT hi, bool remove) {
  // Cleared even if nothing matches, because the thread has now looked: a later waitOn does not
  // return for posted messages that were left in the queue here.
  q.newInput = false;
  for (auto it = q.posted.begin(); it != q.posted.end(); ++it) {
    if (!matches(*it, hwnd, lo, hi)) continue;
    *out = *it;
    if (remove) q.posted.erase(it);
    return true;
  }
  // The quit is considered only when no posted message matched, so matching messages come first
  // even if they were posted after PostQuitMessage. The window filter does not apply to it, only
  // the message range does.
  if (q.quitPending && inRange(WM_QUIT, lo, hi)) {
    *out = MSG{};
    out->message = WM_QUIT;
    out->wParam = static_cast<WPARAM>(q.quitCode);
    out->time = GetTickCount();
    if (remove) q.quitPending = false;
    return true;
  }
  return false;
}

// A WM_PAINT for the first invalidated window that matches; it stays until the window is
// validated.
bool paintLocked(ThreadQueue& q, MSG* out, HWND hwnd, UINT lo, UINT hi) {
  if (q.dirty.empty() || !inRange(WM_PAINT, lo, hi)) return false;
  for (HWND w : q.dirty) {
    if (!windowMatches(w, hwnd)) continue;
    *out = MSG{};
    out->hwnd = w;
    out->message = WM_PAINT;
    out->time = GetTickCount();
    return true;
  }
  return false;
}

// The earliest due timer that matches, as WM_TIMER; a removed one is due again an interval later.
bool timerLocked(ThreadQueue& q, MSG* out, HWND hwnd, UINT lo, UINT hi, bool remove,
                 uint64_t now) {
  if (q.timers.empty() || !inRange(WM_TIMER, lo, hi)) return false;
  TimerEntry* best = nullptr;
  for (TimerEntry& t : q.timers) {
    if (t.due > now || !windowMatches(t.hwnd, hwnd)) continue;
    if (!best || t.due < best->due) best = &t;
  }
  if (!best) return false;
  *out = MSG{};
  out->hwnd = best->hwnd;
  out->message = WM_TIMER;
  out->wParam = best->id;
  out->lParam = reinterpret_cast<LPARAM>(best->proc);
  out->time = static_cast<DWORD>(now);
  // Counted from now, so missed periods are not made up: a 100 ms timer due at 1000 and taken at
  // 1350 is next due at 1450, with one message for the whole delay. Peeking without removal leaves
  // it due.
  if (remove) best->due = now + best->interval;
  return true;
}

uint64_t nextDueLocked(const ThreadQueue& q, HWND hwnd) {
  uint64_t next = Clock::kNever;
  for (const TimerEntry& t : q.timers) {
    if (windowMatches(t.hwnd, hwnd)) next = std::min(next, t.due);
  }
  return next;
}

HOOKPROC hookProcLocked(const ThreadQueue& q, size_t index) { return q.hooks[index].proc; }

// The hook to call first, read under the queue's lock together with the message.
HOOKPROC firstHookLocked(const ThreadQueue& q) {
  return q.hooks.empty() ? nullptr : hookProcLocked(q, q.hooks.size() - 1);
}

// Runs the thread's get-message hooks on a message just retrieved, with no lock held.
void callHooks(HOOKPROC first, MSG* msg, UINT removeFlag) {
  // Only the hook installed last is called here; it passes the message on through CallNextHookEx.
  // It gets the caller's own MSG, so it can change what GetMessage reports.
  if (first) first(HC_ACTION, removeFlag, reinterpret_cast<LPARAM>(msg));
}

// Serves one send on the receiving thread.
void runSent(ThreadQueue& q, const std::shared_ptr<SentMessage>& item) {
  if (item->claimed.exchange(true)) return;  // the sender gave up on it
  q.lastLook.store(steadyMs());
  LRESULT result = 0;
  bool failed = false;
  DWORD error = 0;
  // While this is above 0 the thread is not taken for hung, however long the handler runs.
  q.serving.fetch_add(1);
  try {
    if (item->call) {
      result = item->call();
    } else {
      detail::WindowTable* table = detail::windowTable();
      // Asked again at delivery, since the window may have been destroyed while the send waited;
      // the sender then gets an error and no result.
      if (table && table->windowThread(item->hwnd) == q.threadId) {
        MSG m;
        m.hwnd = item->hwnd;
        m.message = item->message;
        m.wParam = item->wParam;
        m.lParam = item->lParam;
        m.time = GetTickCount();
        result = table->deliverSent(m);
      } else {
        failed = true;
        error = ERROR_INVALID_WINDOW_HANDLE;
      }
    }
  } catch (...) {
    // The exception must end here: if it went further, `serving` would stay raised and the sender,
    // which cannot abandon a claimed send, would get no answer.
    std::fprintf(stderr, "desk: a sent message's handler threw on thread %lu\n",
                 static_cast<unsigned long>(q.threadId));
    failed = true;
    error = ERROR_INVALID_PARAMETER;
  }
  q.serving.fetch_sub(1);
  completeSent(item, result, failed, error);
}

// Serves every send waiting for the thread.
void serveSends(ThreadQueue& q) {
  for (;;) {
    std::shared_ptr<SentMessage> item;
    {
      std::lock_guard<std::mutex> guard(q.mutex);
      if (q.inbox.empty()) return;
      // One send is taken at a time and run unlocked, so a handler can post, send or retrieve
      // messages itself; serving nested inside it takes the next ones in order.
      item = std::move(q.inbox.front());
      q.inbox.pop_front();
    }
    runSent(q, item);
  }
}

// The heart of GetMessage and PeekMessage: sends first, then posted messages (and input), then
// paints, then due timers.
bool retrieve(ThreadQueue& q, MSG* msg, HWND hwnd, UINT lo, UINT hi, bool remove, bool block) {
  std::shared_ptr<Clock> clock = currentClock();
  for (;;) {
    serveSends(q);
    std::unique_lock<std::mutex> lock(q.mutex);
    // Sends were served without the lock, so the inbox is checked again now that it is held. One
    // that arrived in between is served before any posted message is looked at.
    if (!q.inbox.empty()) continue;
    q.lastLook.store(steadyMs());
    HOOKPROC first = nullptr;
    // The order of these calls is the priority. A matching posted message or the quit holds back
    // paints, and a waiting paint holds back timers, so timers can come late under load.
    bool got = takeLocked(q, msg, hwnd, lo, hi, remove) || paintLocked(q, msg, hwnd, lo, hi) ||
               timerLocked(q, msg, hwnd, lo, hi, remove, clock->now());
    if (got) {
      first = firstHookLocked(q);
      lock.unlock();
      callHooks(first, msg, remove ? PM_REMOVE : PM_NOREMOVE);
      return true;
    }
    if (!block) return false;
    uint64_t deadline = nextDueLocked(q, hwnd);
    q.waiting.fetch_add(1);
    // The sleep ends at the next matching timer's due time or when something arrives. Either way
    // the loop searches again, since what arrived may not pass the filter.
    clock->waitUntil(lock, q.cv, deadline, [&q] { return q.newInput || !q.inbox.empty(); });
    q.waiting.fetch_sub(1);
  }
}

BOOL postTo(DWORD threadId, HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam,
           bool front = false) {
  std::shared_ptr<ThreadQueue> q = findQueue(threadId);
  if (!q) {
    SetLastError(ERROR_INVALID_THREAD_ID);
    return 0;
  }
  MSG m;
  m.hwnd = hwnd;
  m.message = message;
  m.wParam = wParam;
  m.lParam = lParam;
  m.time = GetTickCount();
  {
    std::lock_guard<std::mutex> guard(q->mutex);
    if (q->closed) {
      SetLastError(ERROR_INVALID_THREAD_ID);
      return 0;
    }
    // The quota counts posted messages alone; sends, paints and timers do not use it up. A full
    // queue refuses the new message and keeps what it has.
    if (q->posted.size() >= registry().quota.load()) {
      SetLastError(ERROR_NOT_ENOUGH_QUOTA);
      return 0;
    }
    if (front) {
      q->posted.push_front(m);
    } else {
      q->posted.push_back(m);
    }
    // Set under the mutex, since the waiting thread tests it under that mutex before it sleeps;
    // otherwise the wakeup could be lost.
    q->newInput = true;
  }
  q->cv.notify_one();
  return 1;
}

// Equal names map to equal numbers; the wide form is stored as UTF-8 (a lone surrogate keeps its
// own three-byte form, so distinct wide names stay distinct).
std::string narrowName(const char16_t* name) {
  std::string out;
  for (const char16_t* p = name; *p; ++p) {
    uint32_t c = *p;
    // A proper pair becomes one character: D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 =
    // 0x1F600. Reading p[1] stays within the string because *p is not the terminator.
    if (c >= 0xD800 && c <= 0xDBFF && p[1] >= 0xDC00 && p[1] <= 0xDFFF) {
      c = 0x10000 + ((c - 0xD800) << 10) + (static_cast<uint32_t>(p[1]) - 0xDC00);
      ++p;
    }
    Vesk::utf::appendUtf8(out, c);
  }
  return out;
}

UINT registerName(const std::string& name) {
  static std::mutex mutex;
  static std::map<std::string, UINT> names;
  std::lock_guard<std::mutex> guard(mutex);
  auto it = names.find(name);
  if (it != names.end()) return it->second;
  // Numbers are handed out in order and never freed: the first name gets kFirstRegisteredMessage,
  // the second the one after. A name refused for lack of room is not stored, and names already
  // known still get their number.
  UINT next = kFirstRegisteredMessage + static_cast<UINT>(names.size());
  if (next > kLastRegisteredMessage) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return 0;
  }
  names.emplace(name, next);
  return next;
}

// ---- events ----------------------------------------------------------------------------------

struct HandleTable {
  std::mutex mutex;
  std::unordered_map<uintptr_t, std::shared_ptr<detail::Event>> events;
  uintptr_t next = 0x1000;
};

HandleTable& handles() {
  static HandleTable* t = new HandleTable;
  return *t;
}

std::shared_ptr<detail::Event> findEvent(HANDLE h) {
  HandleTable& t = handles();
  std::lock_guard<std::mutex> guard(t.mutex);
  auto it = t.events.find(reinterpret_cast<uintptr_t>(h));
  return it == t.events.end() ? nullptr : it->second;
}

// Takes the event if it is signalled (an auto-reset event is consumed).
bool tryTake(detail::Event& e) {
  std::lock_guard<std::mutex> guard(e.mutex);
  if (!e.signalled_) return false;
  if (!e.manual_) e.signalled_ = false;
  return true;
}

bool isSignalled(detail::Event& e) {
  std::lock_guard<std::mutex> guard(e.mutex);
  return e.signalled_;
}

void addWaiter(detail::Event& e, ThreadQueue* q) {
  std::lock_guard<std::mutex> guard(e.mutex);
  e.waiters.push_back(q);
}

void removeWaiter(detail::Event& e, ThreadQueue* q) {
  std::lock_guard<std::mutex> guard(e.mutex);
  auto it = std::find(e.waiters.begin(), e.waiters.end(), q);
  if (it != e.waiters.end()) e.waiters.erase(it);
}

constexpr DWORD kWaitInput = 0xFFFF0000;

// Waits for the events (one or all) or, with `input`, new input; serves sends meanwhile when
// `serve`. Returns the index of the event, kWaitInput, or WAIT_TIMEOUT.
DWORD waitOn(const std::vector<std::shared_ptr<detail::Event>>& events, bool all, bool input,
             bool serve, uint64_t timeoutMs) {
  ThreadQueue& q = ownQueue();
  std::shared_ptr<Clock> clock = currentClock();
  uint64_t deadline = timeoutMs == UINT64_MAX ? Clock::kNever : clock->now() + timeoutMs;
  // Registered before the first check, so that an event set after the check finds this queue to
  // notify.
  for (auto& e : events) addWaiter(*e, &q);
  DWORD outcome = WAIT_TIMEOUT;
  auto check = [&]() -> bool {
    if (all) {
      for (auto& e : events)
        if (!isSignalled(*e)) return false;
      for (auto& e : events) tryTake(*e);
      outcome = WAIT_OBJECT_0;
      return true;
    }
    for (size_t i = 0; i < events.size(); ++i) {
      if (tryTake(*events[i])) {
        outcome = WAIT_OBJECT_0 + static_cast<DWORD>(i);
        return true;
      }
    }
    return false;
  };
  // A thread that does not serve sends is not counted as waiting, so a sender to it can give up
  // once the hung limit has passed.
  q.waiting.fetch_add(serve ? 1 : 0);
  for (;;) {
    if (serve) serveSends(q);
    std::unique_lock<std::mutex> lock(q.mutex);
    if (serve && !q.inbox.empty()) continue;
    // Events come first, then input, then the deadline, so an event that is already signalled wins
    // even with a timeout of 0 or one that has run out.
    if (check()) break;
    if (input) {
      uint64_t now = clock->now();
      bool dueTimer = nextDueLocked(q, nullptr) <= now;
      if (q.newInput || !q.dirty.empty() || dueTimer) {
        // Reporting input uses the flag up. A second wait does not return for the same posted
        // message, while a due timer or a window still awaiting its paint ends it again.
        q.newInput = false;
        outcome = kWaitInput;
        break;
      }
    }
    if (clock->now() >= deadline) {
      outcome = WAIT_TIMEOUT;
      break;
    }
    uint64_t until = deadline;
    if (input) until = std::min(until, nextDueLocked(q, nullptr));
    clock->waitUntil(lock, q.cv, until, [&] {
      for (auto& e : events)
        if (isSignalled(*e)) return true;
      return (input && q.newInput) || (serve && !q.inbox.empty());
    });
  }
  q.waiting.fetch_sub(serve ? 1 : 0);
  for (auto& e : events) removeWaiter(*e, &q);
  return outcome;
}

}  // namespace

UINT RegisterWindowMessage(const char* name) {
  if (!name || !*name) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  return registerName(name);
}

UINT RegisterWindowMessage(const char16_t* name) {
  if (!name || !*name) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  return registerName(narrowName(name));
}

BOOL PostThreadMessage(DWORD threadId, UINT message, WPARAM wParam, LPARAM lParam) {
  return postTo(threadId, nullptr, message, wParam, lParam);
}

BOOL PostMessage(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
  if (hwnd == nullptr) {
    // Makes the caller's queue if it has none yet, as postTo fails for a thread without one.
    ownQueue();
    return postTo(GetCurrentThreadId(), nullptr, message, wParam, lParam);
  }
  detail::WindowTable* table = detail::windowTable();
  if (hwnd == HWND_BROADCAST) {
    if (table) {
      for (HWND target : table->broadcastTargets()) {
        // A window can go between the listing and the post; it is then skipped. The broadcast
        // reports success even if single posts fail.
        DWORD owner = table->windowThread(target);
        if (owner) postTo(owner, target, message, wParam, lParam);
      }
    }
    return 1;
  }
  DWORD owner = table ? table->windowThread(hwnd) : 0;
  if (owner == 0) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return 0;
  }
  return postTo(owner, hwnd, message, wParam, lParam);
}

void PostQuitMessage(int exitCode) {
  ThreadQueue& q = ownQueue();
  std::lock_guard<std::mutex> guard(q.mutex);
  // No notification is needed, because the only thread that waits on this queue is the one
  // calling. A second call before the quit is retrieved replaces the exit code.
  q.quitPending = true;
  q.quitCode = exitCode;
  q.newInput = true;
}

BOOL PeekMessage(MSG* msg, HWND hwnd, UINT filterMin, UINT filterMax, UINT removeFlags) {
  if (!msg) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  if (!validFilterWindow(hwnd)) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return 0;
  }
  ThreadQueue& q = ownQueue();
  bool remove = (removeFlags & PM_REMOVE) != 0;
  return retrieve(q, msg, hwnd, filterMin, filterMax, remove, false) ? 1 : 0;
}

BOOL GetMessage(MSG* msg, HWND hwnd, UINT filterMin, UINT filterMax) {
  if (!msg) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return -1;
  }
  if (!validFilterWindow(hwnd)) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return -1;
  }
  ThreadQueue& q = ownQueue();
  retrieve(q, msg, hwnd, filterMin, filterMax, true, true);
  // Read after the hooks have run, so a hook that rewrites the message decides this result too.
  // Errors give -1, which a loop that merely tests for non-zero takes for a message.
  return msg->message == WM_QUIT ? 0 : 1;
}

BOOL WaitMessage() {
  // With no events given, this returns for new input, a due timer or a waiting paint; posted
  // messages the thread has already looked at and left do not end it.
  waitOn({}, false, true, true, UINT64_MAX);
  return 1;
}

DWORD MsgWaitForMultipleObjects(DWORD count, const HANDLE* handles, BOOL waitAll,
                                DWORD milliseconds, DWORD wakeMask) {
  if (count > MAXIMUM_WAIT_OBJECTS || (count > 0 && !handles)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return WAIT_FAILED;
  }
  std::vector<std::shared_ptr<detail::Event>> events;
  // All handles are resolved before the wait, so one bad handle fails the call without consuming
  // any event. The pointers also keep an event alive if its handle is closed meanwhile.
  for (DWORD i = 0; i < count; ++i) {
    auto e = findEvent(handles[i]);
    if (!e) {
      SetLastError(ERROR_INVALID_HANDLE);
      return WAIT_FAILED;
    }
    events.push_back(std::move(e));
  }
  // The mask's bits are not told apart: any non-zero value waits for every kind of input.
  bool input = wakeMask != 0;
  DWORD r = waitOn(events, waitAll != 0, input, true,
                   milliseconds == INFINITE ? UINT64_MAX : milliseconds);
  // Input is reported one past the last event index, so with two handles it is WAIT_OBJECT_0 + 2.
  if (r == kWaitInput) return WAIT_OBJECT_0 + count;
  return r;
}

HANDLE CreateEvent(void* attributes, BOOL manualReset, BOOL initialState, const char16_t* name) {
  (void)attributes;
  if (name && *name) {  // named events are shared memory, not this
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  HandleTable& t = handles();
  std::lock_guard<std::mutex> guard(t.mutex);
  // The counter grows by 4 before use, so the first handle is 0x1004 and 0 stays free to mean
  // failure. DuplicateHandle draws from the same counter.
  uintptr_t id = (t.next += 4);
  t.events[id] = std::make_shared<detail::Event>(manualReset != 0, initialState != 0);
  return reinterpret_cast<HANDLE>(id);
}

namespace {
void signalWaiters(detail::Event& e) {
  std::vector<void*> waiters;
  {
    std::lock_guard<std::mutex> guard(e.mutex);
    e.signalled_ = true;
    waiters = e.waiters;
  }
  for (void* w : waiters) {
    auto* q = static_cast<ThreadQueue*>(w);
    // The event's mutex is already released here, because waitOn locks its queue first and the
    // event second; holding both in the other order could deadlock. Taking the queue's mutex keeps
    // the notification from falling between a waiter's check and its sleep.
    std::lock_guard<std::mutex> guard(q->mutex);
    q->cv.notify_all();
  }
}
}  // namespace

BOOL SetEvent(HANDLE event) {
  auto e = findEvent(event);
  if (!e) {
    SetLastError(ERROR_INVALID_HANDLE);
    return 0;
  }
  signalWaiters(*e);
  return 1;
}

BOOL ResetEvent(HANDLE event) {
  auto e = findEvent(event);
  if (!e) {
    SetLastError(ERROR_INVALID_HANDLE);
    return 0;
  }
  std::lock_guard<std::mutex> guard(e->mutex);
  e->signalled_ = false;
  return 1;
}

HANDLE GetCurrentProcess() { return reinterpret_cast<HANDLE>(-1); }

BOOL DuplicateHandle(HANDLE sourceProcess, HANDLE source, HANDLE targetProcess, HANDLE* target,
                     DWORD access, BOOL inherit, DWORD options) {
  (void)access;
  (void)inherit;
  (void)options;
  if (sourceProcess != GetCurrentProcess() || targetProcess != GetCurrentProcess() || !target) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  HandleTable& t = handles();
  std::lock_guard<std::mutex> guard(t.mutex);
  auto it = t.events.find(reinterpret_cast<uintptr_t>(source));
  if (it == t.events.end()) {
    SetLastError(ERROR_INVALID_HANDLE);
    return 0;
  }
  uintptr_t id = (t.next += 4);
  // Both handles share one event, so setting it through either is seen through the other, and it
  // lives until the last handle and the last wait let go.
  t.events[id] = it->second;
  *target = reinterpret_cast<HANDLE>(id);
  return 1;
}

BOOL CloseHandle(HANDLE handle) {
  HandleTable& t = handles();
  std::lock_guard<std::mutex> guard(t.mutex);
  if (t.events.erase(reinterpret_cast<uintptr_t>(handle)) == 0) {
    SetLastError(ERROR_INVALID_HANDLE);
    return 0;
  }
  return 1;
}

DWORD WaitForSingleObject(HANDLE handle, DWORD milliseconds) {
  auto e = findEvent(handle);
  if (!e) {
    SetLastError(ERROR_INVALID_HANDLE);
    return WAIT_FAILED;
  }
  // Serves no sends: a message another thread sends here stays in the inbox until this thread next
  // retrieves messages or waits in a way that serves them.
  return waitOn({e}, false, false, false, milliseconds == INFINITE ? UINT64_MAX : milliseconds);
}

BOOL TranslateMessage(const MSG* msg) {
  if (!msg || (msg->message != WM_KEYDOWN && msg->message != WM_SYSKEYDOWN)) return 0;
  int vk = static_cast<int>(msg->wParam);
  bool shift = (GetKeyState(VK_SHIFT) & 0x8000) != 0;
  char16_t c = 0;
  if (vk >= 'A' && vk <= 'Z') {
    // Letter key codes equal the capital letters, so without shift 'A' (65) becomes 65 - 65 + 97 =
    // 97, 'a'.
    c = static_cast<char16_t>(shift ? vk : vk - 'A' + 'a');
  } else if (vk >= '0' && vk <= '9') {
    c = static_cast<char16_t>(vk);
  } else if (vk == VK_SPACE || vk == VK_RETURN || vk == VK_BACK || vk == VK_TAB ||
             vk == VK_ESCAPE) {
    c = static_cast<char16_t>(vk);
  }
  if (c == 0) return 0;
  // The character is the next message the thread retrieves.
  UINT charMessage = msg->message == WM_SYSKEYDOWN ? WM_SYSCHAR : WM_CHAR;
  ownQueue();
  return postTo(GetCurrentThreadId(), msg->hwnd, charMessage, c, msg->lParam, true);
}

LRESULT DispatchMessage(const MSG* msg) {
  if (!msg) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  if (msg->message == WM_TIMER && msg->lParam != 0) {
    // Only a live timer of this thread with that very procedure is called.
    ThreadQueue& q = ownQueue();
    TIMERPROC proc = nullptr;
    {
      std::lock_guard<std::mutex> guard(q.mutex);
      // A timer that was killed, or set again with another procedure, after its message was taken
      // no longer matches, and the message is dropped.
      for (const TimerEntry& t : q.timers) {
        if (t.hwnd == msg->hwnd && t.id == msg->wParam &&
            reinterpret_cast<LPARAM>(t.proc) == msg->lParam) {
          proc = t.proc;
        }
      }
    }
    if (proc) proc(msg->hwnd, WM_TIMER, msg->wParam, GetTickCount());
    return 0;
  }
  if (msg->hwnd == nullptr) return 0;
  detail::WindowTable* table = detail::windowTable();
  if (!table || table->windowThread(msg->hwnd) == 0) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return 0;
  }
  LRESULT r = table->dispatch(*msg);
  // Takes the window off the dirty list even if its handler did not; otherwise paintLocked would
  // offer the same WM_PAINT again and again.
  if (msg->message == WM_PAINT) detail::validate(GetCurrentThreadId(), msg->hwnd);
  return r;
}

HHOOK SetWindowsHookEx(int idHook, HOOKPROC proc, HINSTANCE module, DWORD threadId) {
  (void)module;
  if (idHook == WH_MOUSE_LL || idHook == WH_KEYBOARD_LL) {
    return detail::setLowLevelHook(idHook, proc);
  }
  if (idHook != WH_GETMESSAGE) {
    SetLastError(ERROR_INVALID_HOOK_FILTER);
    return nullptr;
  }
  if (!proc || threadId == 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  if (threadId == GetCurrentThreadId()) ownQueue();
  std::shared_ptr<ThreadQueue> q = findQueue(threadId);
  if (!q) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  Registry& r = registry();
  uint64_t id;
  {
    std::lock_guard<std::shared_mutex> guard(r.mutex);
    id = r.nextHookId++;
    // The id is recorded first and the queue locked afterwards, so the two locks never overlap. If
    // the thread ends in between, `closed` is seen below and the record is taken back.
    r.hookThreads[id] = threadId;
  }
  {
    std::lock_guard<std::mutex> guard(q->mutex);
    if (!q->closed) {
      q->hooks.push_back(HookEntry{id, proc});
      return reinterpret_cast<HHOOK>(static_cast<uintptr_t>(id));
    }
  }
  std::lock_guard<std::shared_mutex> guard(r.mutex);
  r.hookThreads.erase(id);
  SetLastError(ERROR_INVALID_PARAMETER);
  return nullptr;
}

LRESULT CallNextHookEx(HHOOK hook, int code, WPARAM wParam, LPARAM lParam) {
  if (detail::isLowLevelHook(hook)) return detail::callNextLowLevelHook(hook, code, wParam, lParam);
  if (!t_slot.queue) return 0;
  ThreadQueue& q = *t_slot.queue;
  auto id = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(hook));
  HOOKPROC next = nullptr;
  {
    std::lock_guard<std::mutex> guard(q.mutex);
    // Looks for the hook installed just before this one: with A, B and C installed in that order,
    // C runs first, its call here reaches B, B's reaches A, and A's gives 0. An id this thread
    // does not have gives 0 too.
    for (size_t i = q.hooks.size(); i-- > 0;) {
      if (q.hooks[i].id != id) continue;
      if (i > 0) next = hookProcLocked(q, i - 1);
      break;
    }
  }
  return next ? next(code, wParam, lParam) : 0;
}

BOOL UnhookWindowsHookEx(HHOOK hook) {
  if (detail::isLowLevelHook(hook)) return detail::removeLowLevelHook(hook);
  auto id = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(hook));
  Registry& r = registry();
  std::shared_ptr<ThreadQueue> q;
  {
    std::lock_guard<std::shared_mutex> guard(r.mutex);
    auto it = r.hookThreads.find(id);
    if (it != r.hookThreads.end()) {
      auto qit = r.queues.find(it->second);
      if (qit != r.queues.end()) q = qit->second;
      // Removed here first, so of two calls for the same hook the second finds no thread and
      // fails.
      r.hookThreads.erase(it);
    }
  }
  if (q) {
    std::lock_guard<std::mutex> guard(q->mutex);
    for (auto it = q->hooks.begin(); it != q->hooks.end(); ++it) {
      if (it->id == id) {
        q->hooks.erase(it);
        return 1;
      }
    }
  }
  SetLastError(ERROR_INVALID_HOOK_HANDLE);
  return 0;
}

// ---- low-level hooks ---------------------------------------------------------------------------

namespace {
struct LowLevelHook {
  uintptr_t id;
  int kind;
  HOOKPROC proc;
};
// Low-level ids start just above this, while message hook ids count up from 1; isLowLevelHook
// tells the two kinds apart by the range alone.
constexpr uintptr_t kLowLevelBase = 0x40000000;
std::mutex g_llMutex;
std::vector<LowLevelHook> g_llHooks;  // in installation order; the last one is called first
uintptr_t g_llNext = kLowLevelBase;
}  // namespace

namespace detail {
HHOOK setLowLevelHook(int kind, HOOKPROC proc) {
  if (!proc) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  std::lock_guard<std::mutex> guard(g_llMutex);
  uintptr_t id = ++g_llNext;
  g_llHooks.push_back(LowLevelHook{id, kind, proc});
  return reinterpret_cast<HHOOK>(id);
}

bool isLowLevelHook(HHOOK hook) {
  auto id = reinterpret_cast<uintptr_t>(hook);
  return id > kLowLevelBase && id < kLowLevelBase + 0x10000000;
}

BOOL removeLowLevelHook(HHOOK hook) {
  auto id = reinterpret_cast<uintptr_t>(hook);
  std::lock_guard<std::mutex> guard(g_llMutex);
  for (auto it = g_llHooks.begin(); it != g_llHooks.end(); ++it) {
    if (it->id == id) {
      g_llHooks.erase(it);
      return 1;
    }
  }
  SetLastError(ERROR_INVALID_HOOK_HANDLE);
  return 0;
}

LRESULT callNextLowLevelHook(HHOOK hook, int code, WPARAM wParam, LPARAM lParam) {
  auto id = reinterpret_cast<uintptr_t>(hook);
  HOOKPROC next = nullptr;
  {
    std::lock_guard<std::mutex> guard(g_llMutex);
    int kind = 0;
    size_t i = g_llHooks.size();
    // The decrement also runs on the test that ends the loop, so an id that is not found leaves i
    // wrapped round to size_t(-1), which the check below relies on.
    for (; i-- > 0;) {
      if (g_llHooks[i].id == id) {
        kind = g_llHooks[i].kind;
        break;
      }
    }
    if (i != static_cast<size_t>(-1)) {
      // Passes over hooks of the other kind: with mouse, keyboard and mouse hooks installed in
      // that order, the last one's next is the first.
      for (size_t j = i; j-- > 0;) {
        if (g_llHooks[j].kind == kind) {
          next = g_llHooks[j].proc;
          break;
        }
      }
    }
  }
  return next ? next(code, wParam, lParam) : 0;
}

// Calls only the newest hook of the kind; older ones run if it passes the event on with
// CallNextHookEx. True means that hook returned non-zero; with no hook the answer is false.
bool callLowLevelHooks(int kind, WPARAM message, LPARAM data) {
  HOOKPROC first = nullptr;
  {
    std::lock_guard<std::mutex> guard(g_llMutex);
    for (size_t i = g_llHooks.size(); i-- > 0;) {
      if (g_llHooks[i].kind == kind) {
        first = g_llHooks[i].proc;
        break;
      }
    }
  }
  return first && first(HC_ACTION, message, data) != 0;
}
}  // namespace detail

// ---- key state -------------------------------------------------------------------------------

namespace {
std::atomic<uint8_t> g_keys[256];  // bit 0x80 down, bit 0x01 toggled, bit 0x02 pressed since read
}

SHORT GetKeyState(int vk) {
  if (vk < 0 || vk > 255) return 0;
  uint8_t k = g_keys[vk].load();
  // The cast makes the value negative for a pressed key, so a caller can test the sign. A key that
  // is down and toggled, 0x81, gives 0x8001.
  return static_cast<SHORT>(((k & 0x80) ? 0x8000 : 0) | (k & 0x01));
}

SHORT GetAsyncKeyState(int vk) {
  if (vk < 0 || vk > 255) return 0;
  // Reads and clears the pressed bit in one atomic step, so of two readers just one sees a given
  // press.
  uint8_t k = g_keys[vk].fetch_and(static_cast<uint8_t>(~0x02));
  return static_cast<SHORT>(((k & 0x80) ? 0x8000 : 0) | ((k & 0x02) ? 1 : 0));
}

namespace detail {
void setKeyDown(int vk, bool down) {
  if (vk < 0 || vk > 255) return;
  uint8_t k = g_keys[vk].load();
  // A repeated down for a held key must not toggle it again. Starting from 0, a press gives 0x83,
  // the release 0x03 and the next press 0x82.
  if (down && !(k & 0x80)) k ^= 0x01;
  k = static_cast<uint8_t>(down ? (k | 0x82) : (k & ~0x80));
  g_keys[vk].store(k);
  // The generic modifier keys follow their left and right forms.
  if (vk == VK_LSHIFT || vk == VK_RSHIFT) setKeyDown(VK_SHIFT, down);
  if (vk == VK_LCONTROL || vk == VK_RCONTROL) setKeyDown(VK_CONTROL, down);
  if (vk == VK_LMENU || vk == VK_RMENU) setKeyDown(VK_MENU, down);
}
void resetKeys() {
  for (auto& k : g_keys) k.store(0);
}
}  // namespace detail

namespace detail {

namespace {
std::atomic<WindowTable*> g_windowTable{nullptr};
}  // namespace

void setWindowTable(WindowTable* table) { g_windowTable.store(table); }

WindowTable* windowTable() { return g_windowTable.load(); }

bool wakeThread(DWORD threadId) {
  std::shared_ptr<ThreadQueue> q = findQueue(threadId);
  if (!q) return false;
  {
    std::lock_guard<std::mutex> guard(q->mutex);
    if (q->closed) return false;
    // Ends a sleep without bringing a message: retrieve searches and sleeps again, whereas waitOn
    // with `input` returns kWaitInput.
    q->newInput = true;
  }
  q->cv.notify_all();
  return true;
}

void ensureQueue() { ownQueue(); }

LRESULT sendToThread(DWORD threadId, HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam,
                     std::function<LRESULT()> call, const SendOptions& options, bool* ok) {
  // `ok` lets the caller tell a failed send from a handler that returned 0.
  if (ok) *ok = false;
  ThreadQueue& own = ownQueue();
  if (threadId == own.threadId) {
    if (ok) *ok = true;
    // A send to the calling thread itself is a plain call. It bypasses the inbox and so runs ahead
    // of sends already waiting there.
    if (call) return call();
    WindowTable* table = windowTable();
    MSG m;
    m.hwnd = hwnd;
    m.message = message;
    m.wParam = wParam;
    m.lParam = lParam;
    return table ? table->dispatch(m) : 0;
  }
  std::shared_ptr<ThreadQueue> target = findQueue(threadId);
  DWORD goneError = hwnd ? ERROR_INVALID_WINDOW_HANDLE : ERROR_INVALID_THREAD_ID;
  if (!target) {
    SetLastError(goneError);
    return 0;
  }
  if (options.abortIfHung && threadHung(threadId)) {
    SetLastError(ERROR_TIMEOUT);
    return 0;
  }
  auto item = std::make_shared<SentMessage>();
  item->hwnd = hwnd;
  item->message = message;
  item->wParam = wParam;
  item->lParam = lParam;
  item->call = std::move(call);
  item->sender = t_slot.queue;
  {
    std::lock_guard<std::mutex> guard(target->mutex);
    if (target->closed) {
      SetLastError(goneError);
      return 0;
    }
    // Pushed under the lock that guards `closed`: a send is either refused above or found in the
    // inbox by the ending thread, which answers it with an error.
    target->inbox.push_back(item);
  }
  target->cv.notify_all();

  std::shared_ptr<Clock> clock = currentClock();
  uint64_t deadline =
      options.timeoutMs == UINT64_MAX ? Clock::kNever : clock->now() + options.timeoutMs;
  own.waiting.fetch_add(1);
  std::unique_lock<std::mutex> lock(own.mutex);
  DWORD giveUp = 0;
  while (!item->done) {
    // Two threads sending to each other would block one another if the waiting one did not serve
    // its inbox. The lock is dropped meanwhile because the handler may need this queue.
    if (!own.inbox.empty()) {
      std::shared_ptr<SentMessage> incoming = std::move(own.inbox.front());
      own.inbox.pop_front();
      lock.unlock();
      runSent(own, incoming);
      lock.lock();
      continue;
    }
    own.lastLook.store(steadyMs());
    if (!giveUp && clock->now() >= deadline) giveUp = ERROR_TIMEOUT;
    // The target counts as hung only if it neither waits in the layer nor serves a send, and last
    // looked at its queue at least the limit ago, 5000 ms unless changed.
    if (!giveUp && target->waiting.load() == 0 && target->serving.load() == 0 &&
        steadyMs() - target->lastLook.load() >= static_cast<int64_t>(registry().hungLimit.load())) {
      std::fprintf(stderr, "desk: thread %lu has not retrieved messages for %llu ms: send %#x given up\n",
                   static_cast<unsigned long>(threadId),
                   static_cast<unsigned long long>(registry().hungLimit.load()), message);
      giveUp = ERROR_TIMEOUT;
    }
    // A send the target has started cannot be abandoned: its arguments may live on our stack.
    if (giveUp && !item->claimed.exchange(true)) break;
    if (giveUp) giveUp = 0;
    // Wakes at least every 50 ms to test again, since neither the target's growing silence nor the
    // deadline notifies this variable.
    own.cv.wait_for(lock, std::chrono::milliseconds(50));
  }
  own.waiting.fetch_sub(1);
  if (!item->done) {
    SetLastError(giveUp);
    return 0;
  }
  if (item->failed) {
    SetLastError(item->error);
    return 0;
  }
  if (ok) *ok = true;
  return item->result;
}

bool threadHung(DWORD threadId) {
  std::shared_ptr<ThreadQueue> q = findQueue(threadId);
  if (!q) return false;
  return q->waiting.load() == 0 && q->serving.load() == 0 &&
         steadyMs() - q->lastLook.load() >= static_cast<int64_t>(registry().hungLimit.load());
}

bool inSendMessage() { return t_slot.queue && t_slot.queue->serving.load() > 0; }

UINT_PTR setTimer(DWORD threadId, HWND hwnd, UINT_PTR id, UINT elapse, TIMERPROC proc) {
  if (threadId == GetCurrentThreadId()) ownQueue();
  std::shared_ptr<ThreadQueue> q = findQueue(threadId);
  if (!q) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return 0;
  }
  elapse = std::clamp<UINT>(elapse, USER_TIMER_MINIMUM, USER_TIMER_MAXIMUM);
  uint64_t due = GetTickCount64() + elapse;
  UINT_PTR result;
  {
    std::lock_guard<std::mutex> guard(q->mutex);
    if (q->closed) {
      SetLastError(ERROR_INVALID_WINDOW_HANDLE);
      return 0;
    }
    if (!hwnd) {
      // A thread timer: a new id, unless `id` names one of this thread's already.
      bool known = false;
      for (const TimerEntry& t : q->timers) known = known || (!t.hwnd && t.id == id && id != 0);
      // An id that names no timer is ignored and the next number given out: a first call with id 7
      // returns 1, and passing 1 afterwards resets that timer in place.
      if (!known) id = q->nextThreadTimerId++;
      result = id;
    } else {
      result = id == 0 ? 1 : id;  // success is non-zero
    }
    bool replaced = false;
    for (TimerEntry& t : q->timers) {
      if (t.hwnd == hwnd && t.id == id) {
        t.interval = elapse;
        t.due = due;
        t.proc = proc;
        replaced = true;
      }
    }
    if (!replaced) q->timers.push_back(TimerEntry{hwnd, id, elapse, due, proc});
    // Wakes a thread that is already asleep; otherwise it would sleep on to its old deadline and
    // be late for an earlier timer.
    q->newInput = true;
  }
  q->cv.notify_all();
  return result;
}

bool killTimer(DWORD threadId, HWND hwnd, UINT_PTR id) {
  std::shared_ptr<ThreadQueue> q = findQueue(threadId);
  if (!q) return false;
  std::lock_guard<std::mutex> guard(q->mutex);
  auto it = std::find_if(q->timers.begin(), q->timers.end(),
                         [&](const TimerEntry& t) { return t.hwnd == hwnd && t.id == id; });
  if (it == q->timers.end()) return false;
  q->timers.erase(it);
  // A WM_TIMER already taken from the queue stays taken; none comes after this.
  return true;
}

std::vector<TimerInfo> timers() {
  std::vector<std::shared_ptr<ThreadQueue>> all;
  {
    Registry& r = registry();
    // The queues are copied out here and locked one by one later, so the result is not a picture
    // of all threads at one moment.
    std::shared_lock<std::shared_mutex> guard(r.mutex);
    for (auto& [id, q] : r.queues) all.push_back(q);
  }
  std::vector<TimerInfo> out;
  for (auto& q : all) {
    std::lock_guard<std::mutex> guard(q->mutex);
    for (const TimerEntry& t : q->timers)
      out.push_back(TimerInfo{q->threadId, t.hwnd, t.id, t.interval, t.due, t.proc != nullptr});
  }
  return out;
}

void invalidate(DWORD threadId, HWND hwnd) {
  std::shared_ptr<ThreadQueue> q = findQueue(threadId);
  if (!q) return;
  {
    std::lock_guard<std::mutex> guard(q->mutex);
    // A window already waiting keeps its place and is listed once, so many invalidations lead to
    // one paint.
    if (std::find(q->dirty.begin(), q->dirty.end(), hwnd) != q->dirty.end()) return;
    q->dirty.push_back(hwnd);
    q->newInput = true;
  }
  q->cv.notify_all();
}

bool validate(DWORD threadId, HWND hwnd) {
  std::shared_ptr<ThreadQueue> q = findQueue(threadId);
  if (!q) return false;
  std::lock_guard<std::mutex> guard(q->mutex);
  auto it = std::remove(q->dirty.begin(), q->dirty.end(), hwnd);
  bool was = it != q->dirty.end();
  q->dirty.erase(it, q->dirty.end());
  return was;
}

// Sends in the inbox stay; runSent answers them with an error once the window table no longer
// gives the window to this thread. A null `hwnd` would match the thread's own messages and timers,
// so pass a real window.
void purgeWindow(DWORD threadId, HWND hwnd) {
  std::shared_ptr<ThreadQueue> q = findQueue(threadId);
  if (!q) return;
  std::lock_guard<std::mutex> guard(q->mutex);
  q->posted.erase(std::remove_if(q->posted.begin(), q->posted.end(),
                                 [hwnd](const MSG& m) { return m.hwnd == hwnd; }),
                  q->posted.end());
  q->timers.erase(std::remove_if(q->timers.begin(), q->timers.end(),
                                 [hwnd](const TimerEntry& t) { return t.hwnd == hwnd; }),
                  q->timers.end());
  q->dirty.erase(std::remove(q->dirty.begin(), q->dirty.end(), hwnd), q->dirty.end());
}

bool postInput(DWORD threadId, const MSG& msg) {
  return postTo(threadId, msg.hwnd, msg.message, msg.wParam, msg.lParam) != 0;
}

std::shared_ptr<Event> makeEvent(bool manualReset, bool initialState) {
  return std::make_shared<Event>(manualReset, initialState);
}

void setEvent(const std::shared_ptr<Event>& event) { signalWaiters(*event); }

void resetEvent(const std::shared_ptr<Event>& event) {
  std::lock_guard<std::mutex> guard(event->mutex);
  event->signalled_ = false;
}

bool waitServingSends(const std::shared_ptr<Event>& event, uint64_t timeoutMs) {
  return waitOn({event}, false, false, true, timeoutMs) == WAIT_OBJECT_0;
}

std::vector<DWORD> queueThreads() {
  Registry& r = registry();
  std::shared_lock<std::shared_mutex> guard(r.mutex);
  std::vector<DWORD> out;
  for (auto& [id, q] : r.queues) out.push_back(id);
  std::sort(out.begin(), out.end());
  return out;
}

// Idle means waiting in the layer with nothing queued and no timer due; a timer due later does not
// count against it. A thread without a queue is idle as well.
bool threadIdle(DWORD threadId) {
  std::shared_ptr<ThreadQueue> q = findQueue(threadId);
  if (!q) return true;
  uint64_t now = GetTickCount64();
  std::lock_guard<std::mutex> guard(q->mutex);
  if (q->waiting.load() == 0) return false;
  if (!q->inbox.empty() || !q->posted.empty() || !q->dirty.empty() || q->newInput) return false;
  return nextDueLocked(*q, nullptr) > now;
}

std::string describeThreads() {
  std::vector<std::shared_ptr<ThreadQueue>> all;
  {
    Registry& r = registry();
    std::shared_lock<std::shared_mutex> guard(r.mutex);
    for (auto& [id, q] : r.queues) all.push_back(q);
  }
  std::sort(all.begin(), all.end(),
            [](const auto& a, const auto& b) { return a->threadId < b->threadId; });
  std::string out;
  int64_t now = steadyMs();
  for (auto& q : all) {
    std::lock_guard<std::mutex> guard(q->mutex);
    char line[256];
    std::snprintf(line, sizeof line,
                  "thread %lu: %s, %zu posted, %zu sends waiting, serving %d, %zu timers, %zu "
                  "paints, last looked %lld ms ago%s\n",
                  static_cast<unsigned long>(q->threadId),
                  q->waiting.load() > 0 ? "waiting in the layer" : "running", q->posted.size(),
                  q->inbox.size(), q->serving.load(), q->timers.size(), q->dirty.size(),
                  static_cast<long long>(now - q->lastLook.load()),
                  q->threadId == uiThreadId() ? " (UI thread)" : "");
    out += line;
  }
  return out;
}

void setHungLimitMs(uint64_t ms) { registry().hungLimit.store(ms); }
uint64_t hungLimitMs() { return registry().hungLimit.load(); }
// Applies from the next post; messages beyond a lowered quota stay queued.
void setPostQuota(size_t quota) { registry().quota.store(quota); }
size_t postQuota() { return registry().quota.load(); }

}  // namespace detail
}  // namespace desk
