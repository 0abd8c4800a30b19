// The threads' message queues, as the message files share them: message_queue.cpp keeps the
// queues, message.cpp posts and retrieves, message_send.cpp sends between threads,
// message_wait.cpp waits and message_hooks.cpp runs the hooks.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>
#include <vector>

#include "desk/detail/queue.h"
#include "desk/window/message.h"

namespace desk::detail {

class Event {
 public:
  Event(bool manual, bool initial) : manual_(manual), signalled_(initial) {}
  std::mutex mutex;
  bool manual_;
  bool signalled_;
  std::vector<void*> waiters;  // ThreadQueue*, each registered while its thread waits
};

// Real time in milliseconds, for telling a hung thread.
int64_t steadyMs();

struct HookEntry {
  uint64_t id;
  HOOKPROC proc;
};

struct ThreadQueue;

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
  std::atomic<int> refusing{0};      // > 0 while the thread takes no sends (RefusingSends)
};

struct QueueRegistry {
  // Read on every post; written when a thread makes or ends its queue and for hooks.
  std::shared_mutex mutex;
  std::unordered_map<DWORD, std::shared_ptr<ThreadQueue>> queues;
  std::unordered_map<uint64_t, DWORD> hookThreads;  // hook id -> thread
  uint64_t nextHookId = 1;
  std::atomic<size_t> quota{detail::kDefaultPostQuota};
  std::atomic<uint64_t> hungLimit{5000};
};


QueueRegistry& queueRegistry();
std::shared_ptr<ThreadQueue> findQueue(DWORD threadId);
// The calling thread's queue, made on first use and closed when the thread ends.
ThreadQueue& ownQueue();
// The calling thread's queue, null while it has made none.
const std::shared_ptr<ThreadQueue>& ownQueueIfMade();
// Posts a message to the thread's queue (at its front with `front`); false, with the last error
// set, when the thread has no open queue or the queue is full.
BOOL postTo(DWORD threadId, HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam,
            bool front = false);

// Sends: the sender learns the outcome of its send; the receiving thread serves one, or all that
// wait for it.
void completeSent(const std::shared_ptr<SentMessage>& item, LRESULT result, bool failed,
                  DWORD error);
void runSent(ThreadQueue& q, const std::shared_ptr<SentMessage>& item);
void serveSends(ThreadQueue& q);

// When the first timer for the filter window is due, under the queue's mutex.
uint64_t nextDueLocked(const ThreadQueue& q, HWND hwnd);

inline HOOKPROC hookProcLocked(const ThreadQueue& q, size_t index) { return q.hooks[index].proc; }

}  // namespace desk::detail
