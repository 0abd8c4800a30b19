// A gate the jobs of a test wait at until the test opens it; it counts who waits, so a test can
// wait for its jobs to be held before it looks.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace pel_test {

class Gate {
 public:
  explicit Gate(bool open) : open_(open) {}
  void open() {
    std::lock_guard<std::mutex> lock(mutex_);
    open_ = true;
    cv_.notify_all();
  }
  void close() {
    std::lock_guard<std::mutex> lock(mutex_);
    open_ = false;
  }
  void wait() {
    std::unique_lock<std::mutex> lock(mutex_);
    ++waiting_;
    cv_.notify_all();
    cv_.wait(lock, [&] { return open_; });
    --waiting_;
  }
  // Waits (without pumping anything) until `n` wait at the gate; false after 20 s.
  bool waitForWaiters(int n) {
    std::unique_lock<std::mutex> lock(mutex_);
    return cv_.wait_for(lock, std::chrono::seconds(20), [&] { return waiting_ >= n; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool open_;
  int waiting_ = 0;
};

}  // namespace pel_test
