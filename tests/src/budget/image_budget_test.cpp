// The picture budget's rules on budgets of a hundred bytes: reservations that do not fit wait and
// all go in the end, one larger than the whole goes alone, small ones pass large ones that wait
// until a waiting one has been passed by as much as it asks for, and a cancel ends a wait. Every
// reservation is held by a thread of the test until the test lets it go; verdicts are on the
// budget's counts and the order of grants, never on time.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "src/image-budget.h"
#include "zrkwebview/webview/worker-pool.h"

namespace {

using namespace std::chrono_literals;
using zrk::ImageBudget;
using Counts = ImageBudget::Counts;

// The names of the reservations in the order their threads saw them answered.
class Answers {
 public:
  void add(const std::string& name) {
    std::lock_guard<std::mutex> lock(mutex_);
    names_.push_back(name);
    cv_.notify_all();
  }
  // Waits until there are `n`; all of them.
  std::vector<std::string> atLeast(size_t n) {
    std::unique_lock<std::mutex> lock(mutex_);
    cv_.wait_for(lock, 20s, [&] { return names_.size() >= n; });
    return names_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<std::string> names_;
};

// A reservation asked for on a thread of its own and held until let go.
class Holder {
 public:
  Holder(ImageBudget& budget, std::string name, uint64_t bytes, Answers* answers,
         std::function<bool()> cancelled = nullptr)
      : thread_([=, this, &budget] {
          std::optional<ImageBudget::Reservation> r = budget.reserve(bytes, cancelled);
          answers->add(r ? name : name + " cancelled");
          std::unique_lock<std::mutex> lock(mutex_);
          granted_ = r.has_value();
          done_ = true;
          cv_.notify_all();
          cv_.wait(lock, [&] { return let_; });
        }) {}
  ~Holder() {
    letGo();
    thread_.join();
  }
  void letGo() {
    std::lock_guard<std::mutex> lock(mutex_);
    let_ = true;
    cv_.notify_all();
  }
  // Waits until the reservation was granted or refused; whether it was granted.
  bool answered() {
    std::unique_lock<std::mutex> lock(mutex_);
    cv_.wait_for(lock, 20s, [&] { return done_; });
    return done_ && granted_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool done_ = false, granted_ = false, let_ = false;
  std::thread thread_;
};

class ImageBudgetTest : public ::testing::Test {
 protected:
  std::unique_ptr<Holder> ask(const std::string& name, uint64_t bytes,
                              std::function<bool()> cancelled = nullptr) {
    return std::make_unique<Holder>(budget, name, bytes, &answers, std::move(cancelled));
  }
  bool settle(size_t holders, size_t waiting) {
    return budget.waitFor(
        [&](const Counts& c) { return c.holders == holders && c.waiting == waiting; }, 20s);
  }

  ImageBudget budget{100, 0};
  Answers answers;
};

TEST_F(ImageBudgetTest, WhatDoesNotFitWaitsAndEverythingGoesInTheEnd) {
  std::vector<std::unique_ptr<Holder>> jobs;
  for (int i = 0; i < 5; ++i) jobs.push_back(ask("job " + std::to_string(i), 40));
  // Two fit; the three others wait, in the order they came.
  ASSERT_TRUE(settle(2, 3));
  EXPECT_EQ(budget.counts().reserved, 80u);
  for (int done = 0; done < 5; ++done) {
    // The one granted first of those that hold lets go: the next waiting one takes its place.
    const std::string holder = answers.atLeast(size_t(std::min(done + 2, 5)))[size_t(done)];
    jobs[size_t(std::stoi(holder.substr(4)))]->letGo();
    const size_t left = size_t(4 - done);
    ASSERT_TRUE(settle(std::min<size_t>(left, 2), left > 2 ? left - 2 : 0)) << done;
    EXPECT_LE(budget.counts().reserved, 100u);
  }
  EXPECT_EQ(answers.atLeast(5).size(), 5u);
  EXPECT_EQ(budget.counts().reserved, 0u);
}

TEST_F(ImageBudgetTest, OneLargerThanTheWholeWaitsForNothingElseAndThenGoesAlone) {
  auto small = ask("small", 30);
  ASSERT_TRUE(small->answered());
  auto giant = ask("giant", 150);
  ASSERT_TRUE(settle(1, 1));
  small->letGo();
  ASSERT_TRUE(giant->answered());
  EXPECT_EQ(budget.counts().reserved, 150u);
  // Nothing else goes while it holds more than the whole, however small (above the floor).
  auto after = ask("after", 1);
  ASSERT_TRUE(settle(1, 1));
  giant->letGo();
  ASSERT_TRUE(after->answered());
  EXPECT_EQ(answers.atLeast(3), (std::vector<std::string>{"small", "giant", "after"}));
  // Below the floor nothing is reserved and nothing waits.
  ImageBudget floored(100, 10);
  auto held = floored.reserve(100);
  ASSERT_TRUE(held);
  auto tiny = floored.reserve(9);
  ASSERT_TRUE(tiny);
  EXPECT_EQ(tiny->bytes(), 0u);
}

TEST_F(ImageBudgetTest, SmallOnesPassAWaitingLargeOneOnlyUntilTheyHaveTakenWhatItAsks) {
  auto base = ask("base", 50);
  ASSERT_TRUE(base->answered());
  auto large = ask("large", 80);
  ASSERT_TRUE(settle(1, 1));
  // Each small one fits beside the base and goes ahead of the large one, which they pass by 20
  // bytes each: after four (80 bytes, what it asks for) nothing passes it any more.
  std::vector<std::unique_ptr<Holder>> smalls;
  for (int i = 0; i < 4; ++i) {
    smalls.push_back(ask("small " + std::to_string(i), 20));
    ASSERT_TRUE(smalls.back()->answered()) << i;
    smalls.back()->letGo();
    ASSERT_TRUE(settle(1, 1)) << i;
  }
  auto late = ask("late", 20);
  ASSERT_TRUE(settle(1, 2)) << "the late one fits, but waits behind the large one";
  base->letGo();
  ASSERT_TRUE(large->answered());
  ASSERT_TRUE(late->answered());
  const std::vector<std::string> order = answers.atLeast(7);
  EXPECT_EQ(std::vector<std::string>(order.begin(), order.begin() + 5),
            (std::vector<std::string>{"base", "small 0", "small 1", "small 2", "small 3"}));
}

TEST_F(ImageBudgetTest, ACancelEndsAWaitAndLetsThoseBehindItGo) {
  auto full = ask("full", 100);
  ASSERT_TRUE(full->answered());
  // One cancelled with a word to the budget, one found cancelled when it looks by itself (a
  // request's flag nobody tells the budget of).
  std::atomic<bool> stopTold{false}, stopFound{false};
  auto told = ask("told", 60, [&] { return stopTold.load(); });
  auto found = ask("found", 60, [&] { return stopFound.load(); });
  ASSERT_TRUE(settle(1, 2));
  stopTold = true;
  budget.wakeWaiters();
  EXPECT_FALSE(told->answered());
  stopFound = true;
  EXPECT_FALSE(found->answered());
  EXPECT_TRUE(settle(1, 0));

  // A large one that nothing may pass any more holds back a small one that fits; cancelled, it
  // lets the small one go at once.
  full->letGo();
  ASSERT_TRUE(settle(0, 0));
  auto base = ask("base", 50);
  ASSERT_TRUE(base->answered());
  std::atomic<bool> stopLarge{false};
  auto large = ask("large", 60, [&] { return stopLarge.load(); });
  ASSERT_TRUE(settle(1, 1));
  // Two that pass it by 60 bytes, what it asks for.
  for (const char* name : {"passer 1", "passer 2"}) {
    auto passer = ask(name, 30);
    ASSERT_TRUE(passer->answered()) << name;
    passer->letGo();
    ASSERT_TRUE(settle(1, 1)) << name;
  }
  auto small = ask("small", 10);
  ASSERT_TRUE(settle(1, 2));
  stopLarge = true;
  budget.wakeWaiters();
  EXPECT_FALSE(large->answered());
  EXPECT_TRUE(small->answered());
  const std::vector<std::string> order = answers.atLeast(8);
  EXPECT_EQ(std::vector<std::string>(order.begin(), order.begin() + 6),
            (std::vector<std::string>{"full", "told cancelled", "found cancelled", "base",
                                      "passer 1", "passer 2"}));
}

TEST_F(ImageBudgetTest, WhatACallKeepsStaysReservedAndTheRestGoesBack) {
  auto kept = budget.reserve(90);
  ASSERT_TRUE(kept);
  auto waiting = ask("waiting", 50);
  ASSERT_TRUE(settle(1, 1));
  kept->keep(40);  // the pixels a reply still sends
  ASSERT_TRUE(waiting->answered());
  EXPECT_EQ(budget.counts().reserved, 90u);
  kept->release();
  EXPECT_EQ(budget.counts().reserved, 50u);
}

TEST_F(ImageBudgetTest, AWaitOnTheWorkerPoolLetsItsNextJobStart) {
  // A pool one job wide, whose jobs never turn long by time: only the wait makes room.
  zrk::WorkerPool pool("budget-", 1, 4);
  pool.setLongAfter(std::chrono::hours(1));
  auto full = budget.reserve(100);
  std::atomic<bool> waited{false}, next{false};
  pool.post([&] {
    auto r = budget.reserve(50);
    waited = r.has_value();
  });
  pool.post([&] { next = true; });
  ASSERT_TRUE(pool.waitFor([&](const zrk::WorkerPool::Counts& c) { return c.queued == 0 && c.running == 1; }, 20s));
  EXPECT_TRUE(next);
  EXPECT_FALSE(waited);
  full->release();
  ASSERT_TRUE(pool.waitFor([](const zrk::WorkerPool::Counts& c) { return c.running == 0; }, 20s));
  EXPECT_TRUE(waited);
}

}  // namespace

namespace {

// PELMORA_MEMORY_LIMIT: what a size reads as, and the budget a machine then has.
TEST(MemoryLimit, SizesReadAsImageMagicksDoAndTheBudgetKeepsTheProgramsShare) {
  constexpr uint64_t K = 1024, M = K * K, G = K * M;
  const struct {
    const char* text;
    std::optional<uint64_t> bytes;
  } sizes[] = {
      {"2G", 2 * G},       {"2g", 2 * G},          {"512M", 512 * M},     {"1.5GiB", 3 * G / 2},
      {"300k", 300 * K},   {"1048576", 1048576},   {"64MB", 64 * M},      {"", std::nullopt},
      {"0", std::nullopt}, {"-2G", std::nullopt},  {"2X", std::nullopt},  {"G", std::nullopt},
      {"2 G", std::nullopt}, {"1e30", std::nullopt}, {"nan", std::nullopt},
  };
  for (const auto& c : sizes) EXPECT_EQ(zrk::memoryLimitOf(c.text), c.bytes) << c.text;
  EXPECT_EQ(zrk::memoryLimitOf(nullptr), std::nullopt);

  // No limit, or one above the machine: half the machine, as before.
  EXPECT_EQ(zrk::budgetFor(16 * G, std::nullopt), 8 * G);
  EXPECT_EQ(zrk::budgetFor(16 * G, 32 * G), 8 * G);
  // Below it: the limit, less what the program's processes keep at rest.
  EXPECT_EQ(zrk::budgetFor(16 * G, 2 * G), 2 * G - ImageBudget::kProgramShare);
  EXPECT_EQ(zrk::budgetFor(16 * G, 512 * M), 512 * M - 128 * M);
}

}  // namespace
