/*
 * Checks the parts of the dispatch library that work without dispatch_init: run-once tokens, the
 * logger and the path helpers, plus how the queue calls answer before initialisation. No test here
 * calls dispatch_init, and the first one depends on that, since it expects the uninitialised state
 * of the whole process. The logger's handler and threshold are also shared by the process, so
 * those tests use a fixture that puts both back afterwards. The threaded tests prove their claims
 * with counters that hold for any interleaving, and use sleeps just to make the interesting
 * overlap likely.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "libdispatch/src/dispatch.h"

namespace {

// A token needs no construction at run time.
constinit dispatch_once_t g_staticToken;

// Calls that would need a queue thread throw before initialisation, while the two getters answer
// null and shutdown returns quietly. Adding dispatch_init to an earlier test in this program would
// break these expectations.
TEST(BeforeInit, QueueOperationsThrowAndTheMainQueueIsNull) {
  auto expectNotInitialised = [](auto call) {
    try {
      call();
      ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ("dispatch library not initialized", e.what());
    }
  };
  bool ran = false;
  expectNotInitialised([] { dispatch_create_queue("q"); });
  // The null queue is not what causes the exception: once the library is initialised, work sent to
  // a null queue is silently ignored.
  expectNotInitialised([&] { dispatch_async(nullptr, [&] { ran = true; }); });
  expectNotInitialised([&] { dispatch_sync(nullptr, [&] { ran = true; }); });
  EXPECT_FALSE(ran);
  EXPECT_EQ(nullptr, dispatch_get_main_queue());
  EXPECT_EQ(nullptr, dispatch_get_queue("q"));
  dispatch_shutdown();  // nothing to stop
}

TEST(Once, RunsOncePerTokenAndRejectsBadArguments) {
  int runs = 0;
  // The static token stays used for the rest of the process, so a test that ran it earlier would
  // leave runs at 0 here.
  dispatch_once(&g_staticToken, [&] { ++runs; });
  dispatch_once(&g_staticToken, [&] { ++runs; });
  EXPECT_EQ(1, runs);

  try {
    dispatch_once(nullptr, [] {});
    ADD_FAILURE();
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ("dispatch_once_t is null", e.what());
  }
  // A null token and a null function are told apart by exception type: invalid_argument for the
  // first, runtime_error for the second.
  dispatch_once_t fresh;
  try {
    dispatch_once(&fresh, nullptr);
    ADD_FAILURE();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ("not a function", e.what());
  }
  dispatch_once(&fresh, [&] { ++runs; });  // the refused call did not use the token up
  EXPECT_EQ(2, runs);
}

TEST(Once, ConcurrentCallersReturnOnlyAfterTheOneRunHasFinished) {
  dispatch_once_t token;
  std::atomic<int> runs{0};
  std::atomic<bool> finished{false};
  std::atomic<int> returnedEarly{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      dispatch_once(&token, [&] {
        ++runs;
        // Keeps the run going long enough for the other threads to arrive during it. The flag is
        // set last, so a caller released before the run ended would read false and be counted.
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        finished = true;
      });
      if (!finished.load()) ++returnedEarly;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(1, runs.load());
  EXPECT_EQ(0, returnedEarly.load());
}

// Of the six callers, one runs the work and gets its exception, one runs it again with success,
// and the other four return without running it. That gives runs = 2 and threw = 1.
TEST(Once, AThrowingRunWakesTheWaitersAndTheNextCallerRetries) {
  dispatch_once_t token;
  std::atomic<int> runs{0};
  std::atomic<int> threw{0};
  std::atomic<int> waiting{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 6; ++i) {
    threads.emplace_back([&] {
      // Counted before the call, so reaching 6 shows that each thread is about to enter
      // dispatch_once, not that it already waits there. The sleep in the failing run covers that
      // gap.
      ++waiting;
      try {
        dispatch_once(&token, [&] {
          if (++runs == 1) {
            // Let the others arrive and wait on this run before it fails.
            while (waiting.load() < 6) std::this_thread::yield();
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            throw std::runtime_error("first run fails");
          }
        });
      } catch (const std::runtime_error& e) {
        EXPECT_STREQ("first run fails", e.what());
        ++threw;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(2, runs.load());  // the failed run and one retry
  EXPECT_EQ(1, threw.load());  // only the caller that ran it sees the exception
  // The successful retry used the token up, so this call adds nothing and the count stays at 2.
  dispatch_once(&token, [&] { ++runs; });
  EXPECT_EQ(2, runs.load());
}

// ---- logger ------------------------------------------------------------------------------------

struct Record {
  std::string file;
  int line;
  std::string function;
  int level;
  std::string message;
};

class Logger : public ::testing::Test {
 protected:
  // Handlers installed by these tests capture locals by reference, so one left in place would
  // touch dead objects at the next log call. Clearing it sends output back to standard error.
  void TearDown() override {
    dispatch_set_log_handler(nullptr);
    dispatch_set_log_level(DISPATCH_LOG_WARN);
  }
};

TEST_F(Logger, DefaultThresholdLetsErrorsAndWarningsThroughToStandardError) {
  testing::internal::CaptureStderr();
  dispatch_log("/a/b.cpp", 12, "fn", DISPATCH_LOG_ERROR, "e %d", 1);
  dispatch_log("/a/b.cpp", 13, "fn", DISPATCH_LOG_WARN, "w %s", "x");
  dispatch_log("/a/b.cpp", 14, "fn", DISPATCH_LOG_INFO, "i");
  dispatch_log("/a/b.cpp", 15, "fn", DISPATCH_LOG_TRACE, "t");
  dispatch_log("/a/b.cpp", 16, "fn", DISPATCH_LOG_DEBUG, "d");
  EXPECT_EQ("[ERROR] /a/b.cpp:12 (fn) - e 1\n[WARN] /a/b.cpp:13 (fn) - w x\n",
            testing::internal::GetCapturedStderr());
}

TEST_F(Logger, LevelNamesIncludingUnknownOnceTheThresholdAllows) {
  // A line passes when its level is at or below the threshold, so 7 is just let through and -1
  // passes as well. Neither has a name, hence UNKNOWN twice.
  dispatch_set_log_level(7);
  testing::internal::CaptureStderr();
  for (int level : {2, 3, 4, 7, -1}) dispatch_log("f", 1, "g", level, "m");
  EXPECT_EQ(
      "[INFO] f:1 (g) - m\n[TRACE] f:1 (g) - m\n[DEBUG] f:1 (g) - m\n[UNKNOWN] f:1 (g) - m\n"
      "[UNKNOWN] f:1 (g) - m\n",
      testing::internal::GetCapturedStderr());
}

TEST_F(Logger, AHandlerReceivesEveryFieldInsteadOfTheStream) {
  std::vector<Record> records;
  dispatch_set_log_handler([&](const std::string& file, int line, const char* function, int level,
                               const std::string& message) {
    records.push_back({file, line, function, level, message});
  });
  dispatch_set_log_level(DISPATCH_LOG_DEBUG);
  // The finished message has 4 + 5000 + 3 = 5007 characters, so formatting into a small fixed
  // buffer would show up as a truncated text.
  std::string big(5000, 'x');
  testing::internal::CaptureStderr();
  dispatch_log("src/q.cpp", 7, "post", DISPATCH_LOG_DEBUG, ">>> %s|%lu", big.c_str(), 42ul);
  DISPATCH_LOG(DISPATCH_LOG_INFO, "from the macro");
  EXPECT_EQ("", testing::internal::GetCapturedStderr());
  ASSERT_EQ(2u, records.size());
  EXPECT_EQ("src/q.cpp", records[0].file);
  EXPECT_EQ(7, records[0].line);
  EXPECT_EQ("post", records[0].function);
  EXPECT_EQ(DISPATCH_LOG_DEBUG, records[0].level);
  EXPECT_EQ(">>> " + big + "|42", records[0].message);
  // The macro passes the last three components of its source path.
  EXPECT_EQ("/dispatch/basics/basics_test.cpp", records[1].file);
  // GoogleTest turns a test's body into a method called TestBody, which is the function name the
  // macro picks up.
  EXPECT_EQ("TestBody", records[1].function);
}

TEST_F(Logger, ThresholdChangesWhileOtherThreadsLog) {
  // The threshold moves between INFO and WARN while another thread logs at DEBUG, INFO and WARN:
  // WARN passes either way and DEBUG never does, so those two counts are exact whatever the
  // interleaving; INFO passes some of the time.
  std::atomic<int> seen[DISPATCH_LOG_DEBUG + 1] = {};
  // Runs on the logging thread while the test owns the counters, so they are atomic. The range
  // check keeps an unexpected level from indexing outside the array.
  dispatch_set_log_handler([&](const std::string&, int, const char*, int level, const std::string&) {
    if (level >= 0 && level <= DISPATCH_LOG_DEBUG) ++seen[level];
  });
  dispatch_set_log_level(DISPATCH_LOG_WARN);
  std::atomic<bool> stop{false};
  std::atomic<int> rounds{0};
  std::thread logger([&] {
    // The stop flag is read only between rounds, so a started round logs all three lines before it
    // is counted. This is what makes the WARN count equal to the rounds.
    while (!stop) {
      dispatch_log("f", 1, "g", DISPATCH_LOG_DEBUG, "m");
      dispatch_log("f", 1, "g", DISPATCH_LOG_INFO, "m");
      dispatch_log("f", 1, "g", DISPATCH_LOG_WARN, "m");
      ++rounds;
    }
  });
  // Toggle until the logger has made a good number of rounds (bounded, for a stalled thread).
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  // Goes on until there were both 200 changes and 200 rounds, or the deadline passes. Even steps
  // set WARN and odd ones INFO.
  for (int i = 0; (i < 200 || rounds < 200) && std::chrono::steady_clock::now() < deadline; ++i)
    dispatch_set_log_level(i % 2 ? DISPATCH_LOG_INFO : DISPATCH_LOG_WARN);
  stop = true;
  // Joined before the assertion below, which may leave the test early: destroying a thread that is
  // still joinable would end the program.
  logger.join();
  const int made = rounds.load();
  ASSERT_GE(made, 200);
  EXPECT_EQ(0, seen[DISPATCH_LOG_DEBUG].load());
  EXPECT_EQ(made, seen[DISPATCH_LOG_WARN].load());
  EXPECT_LE(seen[DISPATCH_LOG_INFO].load(), made);
  EXPECT_EQ(0, seen[DISPATCH_LOG_ERROR].load());
}

// Backslashes count as separators and come out as slashes. The result starts at the count-th
// separator from the end and includes it, so "a/b" with 1 gives "/b". With fewer separators than
// that, as in "x\y.src" with 3, the whole path is kept.
TEST(Paths, ShortPathKeepsTheLastComponents) {
  struct Case {
    const char* path;
    unsigned count;
    const char* expected;
  };
  const Case cases[] = {
      {"C:\\a\\b\\c\\d.src", 3, "/b/c/d.src"},
      {"x\\y.src", 3, "x/y.src"},
      {"/b/c/d.src", 3, "/b/c/d.src"},
      {"/root/src/libdispatch/src/dispatch.cpp", 3, "/libdispatch/src/dispatch.cpp"},
      {"a/b", 1, "/b"},
      {"", 3, ""},
  };
  for (const Case& c : cases) EXPECT_EQ(c.expected, dispatch_short_path(c.path, c.count)) << c.path;
}

// Leading, doubled and trailing slashes yield no empty pieces, an empty path adds nothing, and
// what the vector already held stays in front.
TEST(Paths, SplitAppendsTheNonEmptyPieces) {
  std::vector<std::string> out{"kept"};
  dispatch_split_path(out, "/a//b/");
  EXPECT_EQ((std::vector<std::string>{"kept", "a", "b"}), out);
  dispatch_split_path(out, "c");
  dispatch_split_path(out, "");
  EXPECT_EQ((std::vector<std::string>{"kept", "a", "b", "c"}), out);
}

}  // namespace
