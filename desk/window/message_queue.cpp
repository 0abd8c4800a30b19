// The threads' message queues: made on a thread's first use and closed when it ends, posts into
// them, the timers and paints they hold, and what they tell of their threads.
#include <algorithm>
#include <cstdio>
#include <string>

#include "desk/detail/queue.h"
#include "desk/window/clock.h"
#include "desk/window/thread.h"
#include "desk/window/thread_queue.h"
#include "desk/window/window_table.h"

namespace desk {
namespace detail {

// Real elapsed time for lastLook, unaffected by changes to the wall clock. Timers are set by
// GetTickCount64 instead.
int64_t steadyMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Never destroyed: threads may still end (and unregister) while static objects are destroyed.
QueueRegistry& queueRegistry() {
  static QueueRegistry* r = new QueueRegistry;
  return *r;
}

// The caller shares ownership, so the queue object outlives the registry lock and even its thread.
// That is why callers that add something check `closed` again under the queue's own mutex.
std::shared_ptr<ThreadQueue> findQueue(DWORD threadId) {
  QueueRegistry& r = queueRegistry();
  std::shared_lock<std::shared_mutex> guard(r.mutex);
  auto it = r.queues.find(threadId);
  return it == r.queues.end() ? nullptr : it->second;
}

namespace {

// The calling thread's queue, made on first use and closed when the thread ends.
struct ThreadSlot {
  std::shared_ptr<ThreadQueue> queue;

  // Runs at thread end. Marking the queue closed under its mutex turns away callers that found it
  // earlier; removing it from the registry afterwards stops new ones from finding it.
  ~ThreadSlot() {
    if (!queue) return;
    // Windows go with their thread, before its queue closes.
    if (detail::WindowTable* table = detail::windowTable()) table->threadEnded(queue->threadId);
    QueueRegistry& r = queueRegistry();
    std::vector<HookEntry> hooks;
    // Swapped out under the lock so that the sends can be completed without holding it.
    std::deque<std::shared_ptr<SentMessage>> unserved;
    {
      std::lock_guard<std::mutex> qguard(queue->mutex);
      queue->closed = true;
      queue->posted.clear();
      queue->timers.clear();
      queue->dirty.clear();
      hooks.swap(queue->hooks);
      unserved.swap(queue->inbox);
    }
    for (auto& item : unserved) {
      // The exchange lets one party alone finish a send: an item already claimed is left to its
      // claimer, and the others end with an error instead of waiting for a thread that is gone.
      if (!item->claimed.exchange(true)) completeSent(item, 0, true, ERROR_INVALID_WINDOW_HANDLE);
    }
    // Taken after the queue's mutex is released, so the two locks are not nested here.
    std::lock_guard<std::shared_mutex> guard(r.mutex);
    r.queues.erase(queue->threadId);
    for (const HookEntry& h : hooks) r.hookThreads.erase(h.id);
  }
};

thread_local ThreadSlot t_slot;

}  // namespace

// Only the calling thread can reach its t_slot, so the test needs no lock; the registry lock
// covers just the insertion. The reference stays valid until the thread ends.
ThreadQueue& ownQueue() {
  if (!t_slot.queue) {
    DWORD id = GetCurrentThreadId();
    auto q = std::make_shared<ThreadQueue>(id);
    q->lastLook.store(steadyMs());
    QueueRegistry& r = queueRegistry();
    {
      std::lock_guard<std::shared_mutex> guard(r.mutex);
      r.queues[id] = q;
    }
    t_slot.queue = std::move(q);
  }
  return *t_slot.queue;
}

// Null until the thread has made its queue; unlike ownQueue, it does not create one.
const std::shared_ptr<ThreadQueue>& ownQueueIfMade() { return t_slot.queue; }

// Puts a message at the back of a thread's queue, or at the front when `front` is set, as
// TranslateMessage does so that a character comes before messages already waiting.
BOOL postTo(DWORD threadId, HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam, bool front) {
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
    // With a quota of 3, the fourth waiting message is refused. Front posts count too; pending
    // paints, timers and sends do not.
    if (q->posted.size() >= queueRegistry().quota.load()) {
      SetLastError(ERROR_NOT_ENOUGH_QUOTA);
      return 0;
    }
    if (front) {
      q->posted.push_front(m);
    } else {
      q->posted.push_back(m);
    }
    // Set under the mutex, because a waiting thread tests this flag under the same mutex and could
    // otherwise miss the wake-up.
    q->newInput = true;
  }
  q->cv.notify_one();
  return 1;
}

namespace {
std::atomic<WindowTable*> g_windowTable{nullptr};
}  // namespace

void setWindowTable(WindowTable* table) { g_windowTable.store(table); }

WindowTable* windowTable() { return g_windowTable.load(); }

// Wakes a thread without giving it a message. newInput must be set as well, since a bare
// notification would fail the wait's condition and the thread would sleep on.
bool wakeThread(DWORD threadId) {
  std::shared_ptr<ThreadQueue> q = findQueue(threadId);
  if (!q) return false;
  {
    std::lock_guard<std::mutex> guard(q->mutex);
    if (q->closed) return false;
    q->newInput = true;
  }
  q->cv.notify_all();
  return true;
}

void ensureQueue() { ownQueue(); }

// Creates a timer or restarts the one with the same window and id, which then gets the new
// interval and procedure and a due time counted from now.
UINT_PTR setTimer(DWORD threadId, HWND hwnd, UINT_PTR id, UINT elapse, TIMERPROC proc) {
  if (threadId == GetCurrentThreadId()) ownQueue();
  std::shared_ptr<ThreadQueue> q = findQueue(threadId);
  if (!q) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return 0;
  }
  // An elapse of 0 becomes USER_TIMER_MINIMUM, so an interval never falls below that.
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
      if (!known) id = q->nextThreadTimerId++;
      result = id;
    } else {
      // The entry itself keeps id 0; only the returned value becomes 1.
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
    // Makes a thread blocked in GetMessage look again and work out its deadline anew, as this
    // timer may be due before the one it is waiting for.
    q->newInput = true;
  }
  q->cv.notify_all();
  return result;
}

// Needs no wake-up: a GetMessage sleeping until the removed timer's due time finds nothing due and
// waits again.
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

// Copies the queue pointers under the registry lock, then locks the queues one at a time. The list
// is therefore not a picture of a single instant.
std::vector<TimerInfo> timers() {
  std::vector<std::shared_ptr<ThreadQueue>> all;
  {
    QueueRegistry& r = queueRegistry();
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
    // A window is listed at most once, so repeated invalidation before a paint leads to one
    // validation, not several.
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
  // Must be read before the erase, which invalidates `it`. std::remove returns the end of the kept
  // entries, so anything beyond it means the window was listed.
  bool was = it != q->dirty.end();
  q->dirty.erase(it, q->dirty.end());
  return was;
}

// Drops what the queue still holds for a window: posted messages, timers and a pending paint.
// Messages to other windows keep their order.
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

// Goes through postTo, so input shares one order and one quota with posted messages.
bool postInput(DWORD threadId, const MSG& msg) {
  return postTo(threadId, msg.hwnd, msg.message, msg.wParam, msg.lParam) != 0;
}

// A thread without a queue counts as idle, one that is not waiting in the layer does not.
// Otherwise nothing may be pending and no timer due: at time 500, a timer due at 500 makes it
// busy, one due at 501 does not.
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
    QueueRegistry& r = queueRegistry();
    std::shared_lock<std::shared_mutex> guard(r.mutex);
    for (auto& [id, q] : r.queues) all.push_back(q);
  }
  // Sorted by thread id so that the order of the lines does not depend on how the registry stores
  // its queues.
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

void setHungLimitMs(uint64_t ms) { queueRegistry().hungLimit.store(ms); }
// Checked at each post, so a lower quota refuses new messages but drops none already waiting.
void setPostQuota(size_t quota) { queueRegistry().quota.store(quota); }

}  // namespace detail
}  // namespace desk
