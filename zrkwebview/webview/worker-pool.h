// The worker pool: the threads that serve the requests a handler claims for it (thumbnails, an
// image's info and pixels, conversions), taken from one queue in the order they came.
//
// The pool keeps `width` threads free for new work. A job that has run longer than a short while
// (longAfter(), kLongJobAfter unless changed), or that says it will (a wait for memory:
// currentJobRunsLong), no longer counts against the width, and the next queued job starts at once
// on another thread, started for it when none is idle: a folder's ordinary thumbnails never wait
// behind the giant pictures that hold the first threads. Threads beyond the width that find
// nothing to do end, so the pool shrinks back once the long jobs are done; no more than
// maxThreads ever run. Each thread is named "<prefix><n>", n from 1 up, the lowest free number.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>

namespace zrk {

class WorkerPool {
 public:
  // A thumbnail of an ordinary photo takes 10 to 60 ms and an image's info less; a job that has
  // run a quarter of a second is one of the giants or a conversion, and the next request should
  // not wait longer than that behind it.
  static constexpr std::chrono::milliseconds kLongJobAfter{250};

  // The process's pool for page requests: workerQueueCount() wide, its threads
  // "http_workers-<n>". Never destroyed.
  static WorkerPool& shared();

  // A pool of `width` (at least 1) that starts at most `maxThreads` (at least width) threads.
  WorkerPool(std::string prefix, size_t width, size_t maxThreads);
  // Drops what is still queued (each job destroyed without running) and waits for the running
  // jobs to end.
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Queues a job; it runs on one of the pool's threads. A job the pool cannot run (no thread can
  // be started, the pool is destroyed) is destroyed without running: whatever it carries must end
  // its work in its destructor.
  void post(std::function<void()> job);

  // Called from a job: it runs long from now on (it is about to wait for memory, or for something
  // as slow), so it stops counting against the width at once. Does nothing off a pool's thread.
  static void currentJobRunsLong();

  void setLongAfter(std::chrono::milliseconds after);
  std::chrono::milliseconds longAfter() const;
  size_t width() const;
  size_t maxThreads() const;

  struct Counts {
    size_t threads = 0;  // started and not ended
    size_t running = 0;  // jobs running
    size_t counted = 0;  // of them, those that count against the width
    size_t queued = 0;
  };
  Counts counts() const;

  // Waits until `done(counts())` holds, looked at whenever the counts change; false after
  // `limit`.
  bool waitFor(const std::function<bool(const Counts&)>& done, std::chrono::milliseconds limit);

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace zrk
