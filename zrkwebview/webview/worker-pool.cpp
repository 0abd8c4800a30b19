#include "zrkwebview/webview/worker-pool.h"

#include <pthread.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "vesk/log.h"
#include "zrkwebview/webview/request-dispatch.h"

namespace zrk {

namespace {

using Clock = std::chrono::steady_clock;

}  // namespace

// A thread's job while it runs. (Outside the unnamed namespace: the pool's state, which holds
// them, is not in it either.)
struct RunningJob {
  std::chrono::steady_clock::time_point since;
  bool counted = true;  // counts against the width
};

struct WorkerPool::State {
  std::string prefix;
  size_t width = 1;
  size_t cap = 1;

  std::weak_ptr<State> self;  // for the threads it starts, which share it

  mutable std::mutex mutex;
  // Idle threads wait here for work they may take, or for the moment a running job turns long.
  std::condition_variable wake;
  // Whoever waits for the counts to change (the destructor, waitFor).
  std::condition_variable changed;
  std::chrono::nanoseconds longAfter = kLongJobAfter;
  std::deque<std::function<void()>> queue;
  std::deque<std::function<void()>> orphans;  // see dropQueue
  std::vector<RunningJob*> running;
  std::vector<bool> numbers;  // the thread numbers in use, 1 at [0]
  size_t threads = 0;
  size_t idle = 0;  // threads started and not running a job (a new one counts at once)
  size_t counted = 0;
  bool closing = false;

  // Jobs that have run past longAfter stop counting; the earliest moment a counted one will turn
  // long (max() when none will).
  Clock::time_point demoteLong(Clock::time_point now) {
    Clock::time_point next = Clock::time_point::max();
    for (RunningJob* job : running) {
      if (!job->counted) continue;
      const Clock::time_point turns = job->since + longAfter;
      if (turns <= now) {
        job->counted = false;
        --counted;
        changed.notify_all();
      } else {
        next = std::min(next, turns);
      }
    }
    return next;
  }

  // Starts a thread when work waits and no thread is free to take it or to watch for a long job.
  void startThreadIfNeeded() {
    if (queue.empty() || idle > 0 || threads >= cap || closing) return;
    size_t number = 0;
    while (number < numbers.size() && numbers[number]) ++number;
    if (number == numbers.size()) return;
    try {
      std::thread(&State::serve, self.lock(), number + 1).detach();
    } catch (const std::exception& e) {
      ZRK_LOG_ERROR("the worker pool %s cannot start a thread: %s", prefix.c_str(), e.what());
      if (threads == 0) dropQueue();
      return;
    }
    numbers[number] = true;
    ++threads;
    ++idle;
  }

  // With no thread to run them, the queued jobs end unrun: they are set aside for the caller to
  // destroy once it has let go of the lock.
  void dropQueue() {
    for (auto& job : queue) orphans.push_back(std::move(job));
    queue.clear();
  }

  static void serve(std::shared_ptr<State> state, size_t number) { state->run(number); }

  void run(size_t number) {
    // The name a debugger and the log show (a thread name is at most 15 bytes).
    const std::string name = (prefix + std::to_string(number)).substr(0, 15);
    pthread_setname_np(pthread_self(), name.c_str());
    std::unique_lock<std::mutex> lock(mutex);
    for (;;) {
      const Clock::time_point turns = demoteLong(Clock::now());
      if (!queue.empty() && counted < width && !closing) {
        std::function<void()> job = std::move(queue.front());
        queue.pop_front();
        RunningJob mine{Clock::now(), true};
        running.push_back(&mine);
        ++counted;
        --idle;
        // Someone must watch for this job turning long while more work waits.
        startThreadIfNeeded();
        changed.notify_all();
        std::deque<std::function<void()>> dropped = std::move(orphans);
        orphans.clear();
        lock.unlock();
        dropped.clear();
        runJob(job, &mine);
        job = nullptr;  // what it holds goes before the counts say it is done
        lock.lock();
        running.erase(std::find(running.begin(), running.end(), &mine));
        if (mine.counted) --counted;
        ++idle;
        changed.notify_all();
        continue;
      }
      // Nothing to take: a thread beyond the width ends, the others wait.
      if ((queue.empty() && threads > width) || closing) break;
      if (queue.empty() || turns == Clock::time_point::max()) {
        wake.wait(lock);
      } else {
        wake.wait_until(lock, turns);
      }
    }
    --idle;
    --threads;
    numbers[number - 1] = false;
    changed.notify_all();
  }

  void runJob(std::function<void()>& job, RunningJob* mine);
};

namespace {

// The pool and job of the calling thread, while it runs a job.
thread_local WorkerPool::State* tPool = nullptr;
thread_local RunningJob* tJob = nullptr;

}  // namespace

void WorkerPool::State::runJob(std::function<void()>& job, RunningJob* mine) {
  tPool = this;
  tJob = mine;
  try {
    job();
  } catch (const std::exception& e) {
    ZRK_LOG_ERROR("a job of the worker pool %s failed: %s", prefix.c_str(), e.what());
  } catch (...) {
    ZRK_LOG_ERROR("a job of the worker pool %s failed: %s", prefix.c_str(), "unknown exception");
  }
  tPool = nullptr;
  tJob = nullptr;
}

WorkerPool& WorkerPool::shared() {
  // Sixty-four threads at least, four a core on a larger machine: a thread running long (a slow
  // picture, a conversion, a wait for memory) mostly waits for the codec library's worker process
  // that does the work, so a folder of many slow pictures (a page asks for 24 thumbnails at once
  // at most) still leaves threads for ordinary work. Beyond that, new work waits for a thread
  // rather than the process growing without bound (each thread reserves a stack of 8 MB of
  // address space).
  static WorkerPool* const pool =
      new WorkerPool(kWorkerQueuePrefix, workerQueueCount(), std::max<size_t>(4 * workerQueueCount(), 64));
  return *pool;
}

WorkerPool::WorkerPool(std::string prefix, size_t width, size_t maxThreads)
    : state_(std::make_shared<State>()) {
  state_->prefix = std::move(prefix);
  state_->width = std::max<size_t>(width, 1);
  state_->cap = std::max(maxThreads, state_->width);
  state_->numbers.assign(state_->cap, false);
  state_->self = state_;
}

WorkerPool::~WorkerPool() {
  std::deque<std::function<void()>> dropped;
  std::unique_lock<std::mutex> lock(state_->mutex);
  state_->closing = true;
  dropped.swap(state_->queue);
  state_->wake.notify_all();
  lock.unlock();
  dropped.clear();
  lock.lock();
  state_->changed.wait(lock, [&] { return state_->threads == 0; });
}

void WorkerPool::post(std::function<void()> job) {
  if (!job) return;
  std::deque<std::function<void()>> dropped;
  std::unique_lock<std::mutex> lock(state_->mutex);
  if (state_->closing) {
    lock.unlock();
    return;  // the job goes unrun as it leaves
  }
  state_->queue.push_back(std::move(job));
  state_->startThreadIfNeeded();
  state_->wake.notify_one();
  state_->changed.notify_all();
  dropped.swap(state_->orphans);
  lock.unlock();
}

void WorkerPool::currentJobRunsLong() {
  State* pool = tPool;
  RunningJob* job = tJob;
  if (pool == nullptr || job == nullptr) return;
  std::deque<std::function<void()>> dropped;
  std::unique_lock<std::mutex> lock(pool->mutex);
  if (!job->counted) return;
  job->counted = false;
  --pool->counted;
  // An idle thread takes the next job, or one is started for it.
  pool->startThreadIfNeeded();
  pool->wake.notify_one();
  pool->changed.notify_all();
  dropped.swap(pool->orphans);
  lock.unlock();
}

void WorkerPool::setLongAfter(std::chrono::milliseconds after) {
  std::lock_guard<std::mutex> lock(state_->mutex);
  state_->longAfter = after;
  state_->wake.notify_all();
}

std::chrono::milliseconds WorkerPool::longAfter() const {
  std::lock_guard<std::mutex> lock(state_->mutex);
  return std::chrono::duration_cast<std::chrono::milliseconds>(state_->longAfter);
}

size_t WorkerPool::width() const { return state_->width; }
size_t WorkerPool::maxThreads() const { return state_->cap; }

WorkerPool::Counts WorkerPool::counts() const {
  std::lock_guard<std::mutex> lock(state_->mutex);
  return Counts{state_->threads, state_->running.size(), state_->counted, state_->queue.size()};
}

bool WorkerPool::waitFor(const std::function<bool(const Counts&)>& done,
                         std::chrono::milliseconds limit) {
  std::unique_lock<std::mutex> lock(state_->mutex);
  return state_->changed.wait_for(lock, limit, [&] {
    return done(Counts{state_->threads, state_->running.size(), state_->counted,
                       state_->queue.size()});
  });
}

}  // namespace zrk
