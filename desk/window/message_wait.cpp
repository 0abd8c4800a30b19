// Events and waits: the events' handles, and waits on events or on new input that serve sends
// meanwhile.
#include <algorithm>
#include <unordered_map>

#include "desk/detail/queue.h"
#include "desk/window/clock.h"
#include "desk/window/thread.h"
#include "desk/window/thread_queue.h"

namespace desk {

using namespace detail;

namespace {

// Maps handle values to events. Several handles may share one event, which lives as long as a
// handle or a running wait still holds it.
struct HandleTable {
  std::mutex mutex;
  std::unordered_map<uintptr_t, std::shared_ptr<detail::Event>> events;
  uintptr_t next = 0x1000;
};

HandleTable& handles() {
  // Allocated once and never deleted, so handles still work while other static objects are being
  // destroyed at exit.
  static HandleTable* t = new HandleTable;
  return *t;
}

// Gives null for an unknown handle. The caller gets a share of the event, so closing the handle
// during a wait does not destroy it.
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
  // A manual-reset event stays signalled until ResetEvent, so it can release many waits.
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

// Removes one entry only, to match one addWaiter: an event passed twice to a wait is listed twice.
void removeWaiter(detail::Event& e, ThreadQueue* q) {
  std::lock_guard<std::mutex> guard(e.mutex);
  auto it = std::find(e.waiters.begin(), e.waiters.end(), q);
  if (it != e.waiters.end()) e.waiters.erase(it);
}

// Marks "new input" inside this file; MsgWaitForMultipleObjects turns it into the index after the
// last event.
constexpr DWORD kWaitInput = 0xFFFF0000;

// Waits for the events (one or all) or, with `input`, new input; serves sends meanwhile when
// `serve`. Returns the index of the event, kWaitInput, or WAIT_TIMEOUT.
DWORD waitOn(const std::vector<std::shared_ptr<detail::Event>>& events, bool all, bool input,
             bool serve, uint64_t timeoutMs) {
  ThreadQueue& q = ownQueue();
  std::shared_ptr<Clock> clock = currentClock();
  uint64_t deadline = timeoutMs == UINT64_MAX ? Clock::kNever : clock->now() + timeoutMs;
  // Registering comes before the first check, so an event set between the check and the sleep
  // already finds this queue in its list.
  for (auto& e : events) addWaiter(*e, &q);
  DWORD outcome = WAIT_TIMEOUT;
  auto check = [&]() -> bool {
    if (all) {
      // The first pass only looks, so an incomplete set leaves its auto-reset events signalled.
      for (auto& e : events)
        if (!isSignalled(*e)) return false;
      for (auto& e : events) tryTake(*e);
      outcome = WAIT_OBJECT_0;
      return true;
    }
    // The lowest signalled index wins, and only that event is consumed.
    for (size_t i = 0; i < events.size(); ++i) {
      if (tryTake(*events[i])) {
        outcome = WAIT_OBJECT_0 + static_cast<DWORD>(i);
        return true;
      }
    }
    return false;
  };
  // Only a serving wait counts as waiting. In a plain one the thread answers no sends, so
  // threadHung() may report it once the limit has passed.
  q.waiting.fetch_add(serve ? 1 : 0);
  for (;;) {
    if (serve) serveSends(q);
    std::unique_lock<std::mutex> lock(q.mutex);
    // A send may arrive after serveSends() returned and before the lock was taken, so the inbox is
    // looked at again.
    if (serve && !q.inbox.empty()) continue;
    if (check()) break;
    if (input) {
      uint64_t now = clock->now();
      bool dueTimer = nextDueLocked(q, nullptr) <= now;
      if (q.newInput || !q.dirty.empty() || dueTimer) {
        // Clearing the mark makes the next wait sleep until newer input arrives, so the caller
        // should look through its queue before waiting again.
        q.newInput = false;
        outcome = kWaitInput;
        break;
      }
    }
    // The deadline is tested after the events and the input, so a timeout of 0 still polls once.
    if (clock->now() >= deadline) {
      outcome = WAIT_TIMEOUT;
      break;
    }
    uint64_t until = deadline;
    // A timer that falls due sooner than the deadline must end the sleep, as nothing else would
    // signal it.
    if (input) until = std::min(until, nextDueLocked(q, nullptr));
    // The predicate only looks at the events; taking one is left to check() on the next pass.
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

BOOL WaitMessage() {
  waitOn({}, false, true, true, UINT64_MAX);
  return 1;
}

// The handles are resolved before the wait starts, so one bad handle fails the call and consumes
// nothing. Any nonzero `wakeMask` means every kind of input.
DWORD MsgWaitForMultipleObjects(DWORD count, const HANDLE* handles, BOOL waitAll,
                                DWORD milliseconds, DWORD wakeMask) {
  if (count > MAXIMUM_WAIT_OBJECTS || (count > 0 && !handles)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return WAIT_FAILED;
  }
  std::vector<std::shared_ptr<detail::Event>> events;
  for (DWORD i = 0; i < count; ++i) {
    auto e = findEvent(handles[i]);
    if (!e) {
      SetLastError(ERROR_INVALID_HANDLE);
      return WAIT_FAILED;
    }
    events.push_back(std::move(e));
  }
  bool input = wakeMask != 0;
  DWORD r = waitOn(events, waitAll != 0, input, true,
                   milliseconds == INFINITE ? UINT64_MAX : milliseconds);
  // With two handles, input gives WAIT_OBJECT_0 + 2, while the events give + 0 and + 1.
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
  // Steps by 4 from 0x1000: the first handle is 0x1004, the next 0x1008. DuplicateHandle draws
  // from the same counter.
  uintptr_t id = (t.next += 4);
  t.events[id] = std::make_shared<detail::Event>(manualReset != 0, initialState != 0);
  return reinterpret_cast<HANDLE>(id);
}

namespace {
void signalWaiters(detail::Event& e) {
  // The list is copied so that the event's mutex is free before a queue's is taken. waitOn() locks
  // them the other way round, queue first, and holding both here could deadlock.
  std::vector<void*> waiters;
  {
    std::lock_guard<std::mutex> guard(e.mutex);
    e.signalled_ = true;
    waiters = e.waiters;
  }
  for (void* w : waiters) {
    auto* q = static_cast<ThreadQueue*>(w);
    // Notifying under the queue's mutex means the waiter is either still before its check or
    // already asleep, so the wake-up is not lost.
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

// Makes a second handle to the same event, so setting or resetting through one shows through the
// other. Each handle needs its own CloseHandle.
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
  t.events[id] = it->second;
  *target = reinterpret_cast<HANDLE>(id);
  return 1;
}

// Removes this handle only; duplicates keep working, and a wait already running keeps its event.
BOOL CloseHandle(HANDLE handle) {
  HandleTable& t = handles();
  std::lock_guard<std::mutex> guard(t.mutex);
  if (t.events.erase(reinterpret_cast<uintptr_t>(handle)) == 0) {
    SetLastError(ERROR_INVALID_HANDLE);
    return 0;
  }
  return 1;
}

// Waits without serving sends or looking at input, so a send made to this thread meanwhile stays
// in its inbox.
DWORD WaitForSingleObject(HANDLE handle, DWORD milliseconds) {
  auto e = findEvent(handle);
  if (!e) {
    SetLastError(ERROR_INVALID_HANDLE);
    return WAIT_FAILED;
  }
  return waitOn({e}, false, false, false, milliseconds == INFINITE ? UINT64_MAX : milliseconds);
}

}  // namespace desk
