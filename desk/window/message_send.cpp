// Sends between threads: a send waits in the receiver's inbox until the receiver serves it, and
// the sender serves the sends made to its own thread meanwhile; a receiver that stops looking at
// its queue, or a timeout, gives the send up.
#include <chrono>
#include <cstdio>

#include "desk/detail/queue.h"
#include "desk/window/clock.h"
#include "desk/window/thread.h"
#include "desk/window/thread_queue.h"
#include "desk/window/window_table.h"

namespace desk {
namespace detail {

// Hands the outcome to the thread blocked in sendToThread. That thread reads `done` under its own
// queue's mutex, the one taken here, so it sees all four fields together. An item without a sender
// has nobody waiting and its outcome is dropped.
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

// Serves one send on the receiving thread.
void runSent(ThreadQueue& q, const std::shared_ptr<SentMessage>& item) {
  // Receiver and sender both set this flag by exchange, so exactly one wins: either the handler
  // runs here or the send is given up.
  if (item->claimed.exchange(true)) return;  // the sender gave up on it
  q.lastLook.store(steadyMs());
  LRESULT result = 0;
  bool failed = false;
  DWORD error = 0;
  // While the count is above zero, threadHung() gives false however long the handler takes, and
  // inSendMessage() is true.
  q.serving.fetch_add(1);
  try {
    if (item->call) {
      result = item->call();
    } else {
      detail::WindowTable* table = detail::windowTable();
      // The owner is looked up when the send is served, as the window may have gone since it was
      // queued.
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
    // The exception stops here so that the count still goes down and the sender gets a failure
    // instead of waiting on.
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
      // The item leaves the inbox under the lock but runs without it: its handler may itself send,
      // and sendToThread locks this same non-recursive mutex.
      item = std::move(q.inbox.front());
      q.inbox.pop_front();
    }
    runSent(q, item);
  }
}

LRESULT sendToThread(DWORD threadId, HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam,
                     std::function<LRESULT()> call, const SendOptions& options, bool* ok) {
  if (ok) *ok = false;
  ThreadQueue& own = ownQueue();
  // A send to the own thread is a plain call: no queue, no timeout, and an exception from the
  // handler reaches the caller.
  if (threadId == own.threadId) {
    if (ok) *ok = true;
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
  if ((options.abortIfHung && threadHung(threadId)) || target->refusing.load() > 0) {
    SetLastError(ERROR_TIMEOUT);
    return 0;
  }
  auto item = std::make_shared<SentMessage>();
  item->hwnd = hwnd;
  item->message = message;
  item->wParam = wParam;
  item->lParam = lParam;
  item->call = std::move(call);
  item->sender = ownQueueIfMade();
  {
    std::lock_guard<std::mutex> guard(target->mutex);
    // The queue may have closed after findQueue() returned it, so the flag is read under the same
    // lock as the push.
    if (target->closed) {
      SetLastError(goneError);
      return 0;
    }
    target->inbox.push_back(item);
  }
  target->cv.notify_all();

  std::shared_ptr<Clock> clock = currentClock();
  uint64_t deadline =
      options.timeoutMs == UINT64_MAX ? Clock::kNever : clock->now() + options.timeoutMs;
  // Marks this thread as waiting, so that others sending to it do not take it for hung.
  own.waiting.fetch_add(1);
  std::unique_lock<std::mutex> lock(own.mutex);
  DWORD giveUp = 0;
  while (!item->done) {
    // Serving the own inbox comes first: when two threads send to each other, each must run the
    // other's send or neither would get an answer.
    if (!own.inbox.empty()) {
      std::shared_ptr<SentMessage> incoming = std::move(own.inbox.front());
      own.inbox.pop_front();
      lock.unlock();
      runSent(own, incoming);
      lock.lock();
      continue;
    }
    own.lastLook.store(steadyMs());
    if (!giveUp && (clock->now() >= deadline || target->refusing.load() > 0)) giveUp = ERROR_TIMEOUT;
    // A target that neither waits nor serves is given up by the age of its last look: with a limit
    // of 5000 and a last look at 12000, from 17000 on. This runs on steadyMs(), while the deadline
    // runs on the current clock.
    if (!giveUp && target->waiting.load() == 0 && target->serving.load() == 0 &&
        steadyMs() - target->lastLook.load() >= static_cast<int64_t>(queueRegistry().hungLimit.load())) {
      std::fprintf(stderr, "desk: thread %lu has not retrieved messages for %llu ms: send %#x given up\n",
                   static_cast<unsigned long>(threadId),
                   static_cast<unsigned long long>(queueRegistry().hungLimit.load()), message);
      giveUp = ERROR_TIMEOUT;
    }
    // A send the target has started cannot be abandoned: its arguments may live on our stack.
    if (giveUp && !item->claimed.exchange(true)) break;
    // The receiver claimed the item first, so the decision is dropped and the loop goes on until
    // `done` is set.
    if (giveUp) giveUp = 0;
    // The wait is cut into short slices because a growing last-look age or a new RefusingSends in
    // the target does not notify this queue.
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

// A thread without a queue counts as not hung; sendToThread reports it as gone instead.
bool threadHung(DWORD threadId) {
  std::shared_ptr<ThreadQueue> q = findQueue(threadId);
  if (!q) return false;
  return q->waiting.load() == 0 && q->serving.load() == 0 &&
         steadyMs() - q->lastLook.load() >= static_cast<int64_t>(queueRegistry().hungLimit.load());
}

// Refusal is a count, so guards may nest: sends are accepted again when the last one goes. A
// thread that has no queue yet gets no refusal.
RefusingSends::RefusingSends() : queue_(ownQueueIfMade()) {
  if (queue_) queue_->refusing.fetch_add(1);
}

RefusingSends::~RefusingSends() {
  if (queue_) queue_->refusing.fetch_sub(1);
}

// A send the thread makes to itself does not raise `serving`, so it does not count here.
bool inSendMessage() { return ownQueueIfMade() && ownQueueIfMade()->serving.load() > 0; }

}  // namespace detail
}  // namespace desk
