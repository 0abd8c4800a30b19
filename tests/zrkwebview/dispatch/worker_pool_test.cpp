// The worker pool on pools of its own: one queue taken in order, new work started past the jobs
// that run long, the cap on threads, the shrinking back, and jobs the pool drops. The tests hold
// jobs at latches and wait for the pool's counts; no verdict rests on elapsed time.
#include <gtest/gtest.h>

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/gate.h"
#include "zrkwebview/webview/worker-pool.h"

namespace {

using namespace std::chrono_literals;
using Counts = zrk::WorkerPool::Counts;

// What the jobs did, in order.
class Log {
 public:
  void add(const std::string& what) {
    std::lock_guard<std::mutex> lock(mutex_);
    entries_.push_back(what);
    cv_.notify_all();
  }
  bool waitFor(const std::string& what) {
    std::unique_lock<std::mutex> lock(mutex_);
    return cv_.wait_for(lock, 20s, [&] {
      for (const auto& e : entries_)
        if (e == what) return true;
      return false;
    });
  }
  std::vector<std::string> entries() {
    std::lock_guard<std::mutex> lock(mutex_);
    return entries_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<std::string> entries_;
};

std::string threadName() {
  char name[32] = {};
  pthread_getname_np(pthread_self(), name, sizeof name);
  return name;
}

TEST(WorkerPoolTest, JobsRunInTheirOrderWhileNoneRunsLong) {
  zrk::WorkerPool pool("order-", 1, 4);
  pool.setLongAfter(std::chrono::hours(1));
  pel_test::Gate latch(false);
  Log log;
  pool.post([&] {
    log.add("a " + threadName());
    latch.wait();
  });
  for (const char* name : {"b", "c", "d"}) pool.post([&log, name] { log.add(name); });
  ASSERT_TRUE(latch.waitForWaiters(1));
  // One job at a time: the others wait behind the first while it is not long.
  EXPECT_EQ(pool.counts().queued, 3u);
  EXPECT_EQ(pool.counts().running, 1u);
  latch.open();
  ASSERT_TRUE(pool.waitFor([](const Counts& c) { return c.queued == 0 && c.running == 0; }, 20s));
  EXPECT_EQ(log.entries(), (std::vector<std::string>{"a order-1", "b", "c", "d"}));
}

TEST(WorkerPoolTest, NewWorkStartsPastJobsThatRunLongAndThePoolShrinksBack) {
  // Jobs turn long as soon as they are looked at; two of them hold both counted places.
  zrk::WorkerPool pool("long-", 2, 8);
  pool.setLongAfter(1ms);
  pel_test::Gate latch(false);
  Log log;
  for (int i = 0; i < 2; ++i) pool.post([&] { latch.wait(); });
  ASSERT_TRUE(latch.waitForWaiters(2));
  for (int i = 0; i < 3; ++i) pool.post([&log, i] { log.add("short " + std::to_string(i)); });
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(log.waitFor("short " + std::to_string(i))) << i;
  // A short job has logged before it ends: wait for the pool to count them all done.
  ASSERT_TRUE(pool.waitFor([](const Counts& c) { return c.running == 2 && c.queued == 0; }, 20s))
      << pool.counts().running << " running";
  EXPECT_LE(pool.counts().threads, pool.maxThreads());
  latch.open();
  ASSERT_TRUE(pool.waitFor([&](const Counts& c) { return c.running == 0 && c.threads <= 2; }, 20s))
      << pool.counts().threads << " threads";
}

TEST(WorkerPoolTest, AJobThatSaysItRunsLongMakesRoomAtOnce) {
  // Nothing turns long by itself here: only the job's own word lets the next one start.
  zrk::WorkerPool pool("said-", 1, 4);
  pool.setLongAfter(std::chrono::hours(1));
  pel_test::Gate latch(false);
  Log log;
  pool.post([&] {
    zrk::WorkerPool::currentJobRunsLong();
    latch.wait();
  });
  pool.post([&] { log.add("next"); });
  EXPECT_TRUE(log.waitFor("next"));
  EXPECT_TRUE(pool.waitFor([](const Counts& c) { return c.running == 1 && c.queued == 0; }, 20s));
  latch.open();
  ASSERT_TRUE(pool.waitFor([](const Counts& c) { return c.running == 0; }, 20s));
  // Off the pool it does nothing.
  zrk::WorkerPool::currentJobRunsLong();
}

TEST(WorkerPoolTest, NoMoreThreadsThanTheCapAndTheirNamesAreReused) {
  zrk::WorkerPool pool("cap-", 1, 3);
  pool.setLongAfter(1ms);
  pel_test::Gate latch(false);
  std::mutex namesMutex;
  std::vector<std::string> names;
  auto job = [&] {
    {
      std::lock_guard<std::mutex> lock(namesMutex);
      names.push_back(threadName());
    }
    latch.wait();
  };
  for (int i = 0; i < 5; ++i) pool.post(job);
  ASSERT_TRUE(latch.waitForWaiters(3));
  // Every thread the cap allows holds a long job; the other two wait for one of them.
  ASSERT_TRUE(pool.waitFor([](const Counts& c) { return c.queued == 2; }, 20s));
  EXPECT_EQ(pool.counts().threads, 3u);
  latch.open();
  ASSERT_TRUE(pool.waitFor([](const Counts& c) { return c.queued == 0 && c.running == 0; }, 20s));
  EXPECT_EQ(names.size(), 5u);
  for (const std::string& name : names) {
    EXPECT_TRUE(name == "cap-1" || name == "cap-2" || name == "cap-3") << name;
  }
}

TEST(WorkerPoolTest, AJobNeverRunIsDestroyedAndTheEndWaitsForRunningOnes) {
  Log log;
  // Says it was dropped unless it ran.
  struct Ticket {
    Log* log = nullptr;
    int number = 0;
    bool ran = false;
    ~Ticket() {
      if (!ran) log->add("dropped " + std::to_string(number));
    }
  };
  pel_test::Gate latch(false);
  std::atomic<bool> finished{false};
  std::thread opener;
  {
    zrk::WorkerPool pool("end-", 1, 1);
    pool.setLongAfter(std::chrono::hours(1));
    pool.post([&] {
      latch.wait();
      finished = true;
    });
    ASSERT_TRUE(latch.waitForWaiters(1));
    for (int i = 0; i < 3; ++i) {
      auto ticket = std::make_shared<Ticket>();
      ticket->log = &log;
      ticket->number = i;
      pool.post([ticket] { ticket->ran = true; });
    }
    // The running job may finish once the pool's end has dropped the queued ones.
    opener = std::thread([&] {
      for (int i = 0; i < 3; ++i) log.waitFor("dropped " + std::to_string(i));
      latch.open();
    });
  }
  opener.join();
  EXPECT_TRUE(finished);
  EXPECT_EQ(log.entries().size(), 3u);
}

}  // namespace
