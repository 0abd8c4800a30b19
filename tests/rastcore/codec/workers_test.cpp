// The codec library's worker processes: whatever happens to a worker in the middle of a call (a
// crash, a kill, a stop), the call fails with the reason and the next one works; a worker that
// takes more memory than its call was given is ended; a cancel ends the work at once; slow calls
// never hold an ordinary one back; and a worker can neither start a program nor open a network
// connection.
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "rastcore/base/processes.h"
#include "rastcore/base/tunables.h"
#include "rastcore/rastcore_api.h"
#include "tests/rastcore/codec/giant_files.h"
#include "tests/rastcore/codec/helpers.h"
#include "tests/support/child_processes.h"

namespace {

using namespace std::chrono_literals;
using rctest::TempDir;
using pel::test::childrenOf;
using pel::test::ticksOf;

// The workers of this process: the children of its spawner (its one child of that name).
std::vector<pid_t> workers() {
  std::vector<pid_t> all;
  for (pid_t spawner : childrenOf(getpid())) {
    std::ifstream comm("/proc/" + std::to_string(spawner) + "/comm");
    std::string name;
    std::getline(comm, name);
    if (name.rfind("pelmora-codec", 0) != 0) continue;
    for (pid_t w : childrenOf(spawner)) all.push_back(w);
  }
  return all;
}

// The worker that is working on a call: one that has used a tenth of a second of processor time
// and goes on using it (not one just starting, nor the one started ahead for the next call),
// waited for (each look a few milliseconds apart); -1 if none shows within the limit (the call
// ended first).
pid_t busyWorker(const std::atomic<bool>& done) {
  for (int look = 0; look < 3000 && !done; ++look) {
    for (pid_t w : workers()) {
      const uint64_t before = ticksOf(w);
      if (before < 10) continue;
      std::this_thread::sleep_for(5ms);
      if (ticksOf(w) > before) return w;
    }
    std::this_thread::sleep_for(5ms);
  }
  return -1;
}

// A picture that takes its reader a long while (about a minute): 20000 x 20000 in a file of a
// few hundred kilobytes.
std::string slowPicture(const TempDir& dir) {
  const std::string path = dir.file("shared-runs.sgi");
  EXPECT_TRUE(rastcore_giant::writeGiantFile(path, rastcore_giant::Kind::sgi, 20000, 20000));
  return path;
}

// Runs `call` on a thread, does `meanwhile` to its worker once it works, and returns whether the
// call succeeded and its reason.
template <typename Call, typename Meanwhile>
std::pair<bool, std::string> interrupted(Call call, Meanwhile meanwhile) {
  std::atomic<bool> done{false};
  bool ok = false;
  std::string reason;
  std::thread t([&] {
    ok = call();
    reason = rctest::lastError();
    done = true;
  });
  const pid_t w = busyWorker(done);
  if (w > 0) meanwhile(w);
  t.join();
  EXPECT_GT(w, 0) << "the call ended before its worker could be seen at work";
  return {ok, reason};
}

bool thumbnailOf(const std::string& path) {
  int32_t length = 0, w = 256, h = 256;
  unsigned char* b = c_read_thumbnail(path.c_str(), &length, &w, &h, 0, 0, 0);
  c_free_resource(b);
  return b != nullptr;
}

bool convert(const std::string& from, const std::string& to) {
  return c_copy_image_to(from.c_str(), to.c_str(), "{}", 2, nullptr, nullptr);
}

// A small picture whose calls go to a worker (not a JPEG, PNG or BMP).
std::string smallTiff(const TempDir& dir) {
  const std::string path = dir.file("small.tif");
  rctest::save(path, rctest::gradient(64, 48));
  return path;
}

TEST(CodecWorkers, AWorkerEndedInTheMiddleOfACallFailsOnlyThatCall) {
  TempDir dir;
  const std::string slow = slowPicture(dir);
  const std::string small = smallTiff(dir);
  struct Case {
    const char* name;
    int signal;
    const char* reason;  // in the call's failure
  } cases[] = {
      {"crash", SIGSEGV, "the SGI reader ended on this file (Segmentation fault)"},
      {"kill", SIGKILL, "the SGI reader ended on this file (Killed)"},
      {"abort", SIGABRT, "the SGI reader ended on this file (Aborted)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto [ok, reason] = interrupted([&] { return thumbnailOf(slow); },
                                    [&](pid_t w) { kill(w, c.signal); });
    EXPECT_FALSE(ok);
    EXPECT_EQ(reason, c.reason);
    // The next call gets a worker of its own.
    EXPECT_TRUE(thumbnailOf(small)) << rctest::lastError();
  }
  // A conversion: its target never appears, and no temporary file of it stays.
  const std::string target = dir.file("converted.png");
  auto [ok, reason] = interrupted([&] { return convert(slow, target); },
                                  [&](pid_t w) { kill(w, SIGKILL); });
  EXPECT_FALSE(ok);
  EXPECT_EQ(reason, "the SGI reader ended on this file (Killed)");
  for (const std::string& name : dir.entries()) EXPECT_EQ(name.find("converted"), std::string::npos) << name;
  EXPECT_TRUE(convert(small, target)) << rctest::lastError();
}

TEST(CodecWorkers, AStoppedWorkerIsEndedAsStuck) {
  // (RASTCORE_WORKER_STUCK_MS is set for this test's process: a stopped worker is stuck after
  // three seconds instead of a minute.)
  TempDir dir;
  const std::string slow = slowPicture(dir);
  auto [ok, reason] = interrupted([&] { return thumbnailOf(slow); },
                                  [&](pid_t w) { kill(w, SIGSTOP); });
  EXPECT_FALSE(ok);
  EXPECT_EQ(reason, "the SGI reader stopped working on this file and was ended");
  EXPECT_TRUE(thumbnailOf(smallTiff(dir))) << rctest::lastError();
}

// What tells a stuck worker from one that waits for a processor: any of its threads running or
// ready to run, whatever the others do (a decoder's main thread waits on the threads doing its
// work); none while all sleep, or while the process is stopped; nothing of a process gone.
TEST(CodecWorkers, AWorkerWaitingForAProcessorIsToldFromAStuckOne) {
  struct Case {
    const char* name;
    bool spins;  // a second thread keeps a processor busy while the first waits for it
    bool stop;
    bool waits;
  };
  for (const Case& c : {Case{"a thread at work", true, false, true},
                        Case{"every thread asleep", false, false, false},
                        Case{"stopped in its work", true, true, false}}) {
    SCOPED_TRACE(c.name);
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      std::atomic<bool> forever{true};
      std::thread spinner;
      if (c.spins)
        spinner = std::thread([&] {
          (void)!write(ready[1], "s", 1);
          while (forever.load(std::memory_order_relaxed)) {
          }
        });
      else
        (void)!write(ready[1], "s", 1);
      pause();
      _exit(0);
    }
    close(ready[1]);
    char started = 0;
    ASSERT_EQ(read(ready[0], &started, 1), 1);
    close(ready[0]);
    if (c.stop) kill(child, SIGSTOP);
    // (Until its first thread has settled where the case puts it, asleep in pause(), and with
    // `stop` every thread has stopped.)
    auto settled = [&] {
      if (!c.stop) return rastcore::stateOf(child).state == 'S';
      for (pid_t thread : rastcore::threadsOf(child))
        if (rastcore::stateOf(thread).state != 'T') return false;
      return true;
    };
    for (int look = 0; look < 2000 && !settled(); ++look) std::this_thread::sleep_for(5ms);
    ASSERT_TRUE(settled());
    EXPECT_EQ(rastcore::waitsForAProcessor(child), c.waits);
    kill(child, SIGKILL);
    int status;
    waitpid(child, &status, 0);
    EXPECT_FALSE(rastcore::waitsForAProcessor(child));
  }
}

// The allocator's tunables the workers start with: ours after the caller's own, each named once,
// the caller's value of one of ours winning.
TEST(CodecWorkers, TheWorkersTunablesKeepTheCallersOwn) {
  const std::initializer_list<const char*> ours = {"glibc.malloc.arena_max=1", "glibc.malloc.hugetlb=1"};
  struct Case {
    const char* callers;
    const char* started;
  };
  for (const Case& c : {
           Case{"", "glibc.malloc.arena_max=1:glibc.malloc.hugetlb=1"},
           Case{"glibc.malloc.check=3", "glibc.malloc.check=3:glibc.malloc.arena_max=1:glibc.malloc.hugetlb=1"},
           Case{"glibc.malloc.hugetlb=0", "glibc.malloc.hugetlb=0:glibc.malloc.arena_max=1"},
           Case{"glibc.malloc.arena_max=4:glibc.malloc.hugetlb=2", "glibc.malloc.arena_max=4:glibc.malloc.hugetlb=2"},
           // (A name that only begins like one of ours is another.)
           Case{"glibc.malloc.hugetlbx=1", "glibc.malloc.hugetlbx=1:glibc.malloc.arena_max=1:glibc.malloc.hugetlb=1"},
       }) {
    SCOPED_TRACE(c.callers);
    EXPECT_EQ(rastcore::withTunables(c.callers, ours), c.started);
  }
}

TEST(CodecWorkers, AWriteHandleWhoseWorkerEndedFailsAndLeavesNoFile) {
  TempDir dir;
  const rctest::Image frame = rctest::gradient(64, 48);
  const std::string spec = rctest::specOf(frame);
  const char* specs[] = {spec.c_str(), spec.c_str()};
  const std::string target = dir.file("frames.tif");
  void* handle = c_open_image_forwrite(target.c_str(), 2, specs, 2);
  ASSERT_NE(handle, nullptr) << rctest::lastError();
  ASSERT_TRUE(c_write_image_subimage(handle, 0, spec.c_str(), frame.data.data(), int32_t(frame.data.size())));
  // Its worker is the one kept busy by nothing: end every worker there is.
  const std::vector<pid_t> killed = workers();
  for (pid_t w : killed) kill(w, SIGKILL);
  EXPECT_FALSE(c_write_image_subimage(handle, 1, spec.c_str(), frame.data.data(), int32_t(frame.data.size())));
  EXPECT_NE(rctest::lastError().find("the TIFF writer"), std::string::npos) << rctest::lastError();
  EXPECT_FALSE(c_close_image_forwrite(handle));
  EXPECT_TRUE(dir.entries().empty()) << dir.entries().front();
  // A new handle works (once the workers killed here, the one made ahead among them, are gone).
  for (int look = 0; look < 500; ++look) {
    const std::vector<pid_t> left = workers();
    if (std::none_of(killed.begin(), killed.end(), [&](pid_t k) {
          return std::find(left.begin(), left.end(), k) != left.end();
        }))
      break;
    std::this_thread::sleep_for(10ms);
  }
  handle = c_open_image_forwrite(target.c_str(), 2, specs, 2);
  ASSERT_NE(handle, nullptr) << rctest::lastError();
  EXPECT_TRUE(c_write_image_subimage(handle, 0, spec.c_str(), frame.data.data(), int32_t(frame.data.size())));
  EXPECT_TRUE(c_write_image_subimage(handle, 1, spec.c_str(), frame.data.data(), int32_t(frame.data.size())));
  EXPECT_TRUE(c_close_image_forwrite(handle)) << rctest::lastError();
  EXPECT_EQ(rctest::info(target)["subimages"], 2);
}

bool cancelNow(const char* argument) {
  return reinterpret_cast<const std::atomic<bool>*>(argument)->load();
}

TEST(CodecWorkers, ACallTakesNoMoreMemoryThanItWasGiven) {
  TempDir dir;
  // 6000 x 6000 made whole: 144 MB of RGBA, and more on the way.
  const std::string path = dir.file("whole.sgi");
  ASSERT_TRUE(rastcore_giant::writeGiantFile(path, rastcore_giant::Kind::sgi, 6000, 6000));
  int32_t length = 0;
  c_set_thread_limits(uint64_t(32) << 20, nullptr, nullptr);
  unsigned char* pixels = c_read_image_rgba(path.c_str(), &length, 0, 0, 0, 0, false);
  EXPECT_EQ(pixels, nullptr);
  EXPECT_EQ(rctest::lastError(), RASTCORE_MORE_MEMORY
            "the SGI reader took more than the 32 MB it was given for this file");
  // Given what it needs, the same call succeeds.
  c_set_thread_limits(uint64_t(1) << 30, nullptr, nullptr);
  pixels = c_read_image_rgba(path.c_str(), &length, 0, 0, 0, 0, false);
  c_set_thread_limits(0, nullptr, nullptr);
  ASSERT_NE(pixels, nullptr) << rctest::lastError();
  EXPECT_EQ(length, 6000 * 6000 * 4);
  c_free_resource(pixels);
}

TEST(CodecWorkers, ACancelStopsTheWorkAtOnce) {
  TempDir dir;
  const std::string slow = slowPicture(dir);
  std::atomic<bool> cancel{false};
  pid_t seen = -1;
  auto [ok, reason] = interrupted(
      [&] {
        c_set_thread_limits(0, &cancelNow, reinterpret_cast<const char*>(&cancel));
        const bool made = thumbnailOf(slow);
        c_set_thread_limits(0, nullptr, nullptr);
        return made;
      },
      [&](pid_t w) {
        seen = w;
        cancel = true;
      });
  EXPECT_FALSE(ok);
  EXPECT_EQ(reason, "cancelled");
  // The worker is gone once the call has returned: its processor is free.
  ASSERT_GT(seen, 0);
  for (pid_t w : workers()) EXPECT_NE(w, seen);
  // A conversion's own cancel check does the same.
  cancel = false;
  std::tie(ok, reason) = interrupted(
      [&] {
        return c_copy_image_to(slow.c_str(), dir.file("out.png").c_str(), "{}", 2, &cancelNow,
                               reinterpret_cast<const char*>(&cancel));
      },
      [&](pid_t) { cancel = true; });
  EXPECT_FALSE(ok);
  EXPECT_EQ(reason, "cancelled");
}

// However many slow calls hold the workers, an ordinary one gets a worker of its own: the slow
// ones yield their places. The program runs on one processor here, so that its pool holds eight
// workers and ten slow thumbnails fill it.
TEST(CodecWorkers, ASmallCallIsNotHeldBehindSlowOnes) {
  // (A slow worker yields by its nice value, which weighs nothing among processes of the idle
  // scheduling class, where this one and its workers may be run: there every worker gets an even
  // share, and slow ones end before a small one has had enough.)
  if (sched_getscheduler(0) == SCHED_IDLE) GTEST_SKIP() << "run in the idle scheduling class";
  TempDir dir;
  const std::string slow = slowPicture(dir), small = smallTiff(dir);
  cpu_set_t was, one;
  ASSERT_EQ(sched_getaffinity(0, sizeof was, &was), 0);
  CPU_ZERO(&one);
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (CPU_ISSET(cpu, &was)) {
      CPU_SET(cpu, &one);
      break;
    }
  }
  ASSERT_EQ(sched_setaffinity(0, sizeof one, &one), 0);
  std::atomic<bool> cancel{false};
  std::atomic<int> ended{0};
  std::vector<std::thread> slowCalls;
  std::vector<std::string> reasons(10);
  for (int i = 0; i < 10; ++i) {
    slowCalls.emplace_back([&, i] {
      c_set_thread_limits(0, &cancelNow, reinterpret_cast<const char*>(&cancel));
      if (!thumbnailOf(slow)) reasons[i] = rctest::lastError();
      c_set_thread_limits(0, nullptr, nullptr);
      ++ended;
    });
  }
  // The pool is full once eight work.
  for (int look = 0; look < 6000 && workers().size() < 8 && ended == 0; ++look)
    std::this_thread::sleep_for(10ms);
  EXPECT_GE(workers().size(), 8u);
  EXPECT_TRUE(thumbnailOf(small)) << rctest::lastError();
  EXPECT_EQ(ended.load(), 0) << "the small thumbnail came only once slow ones had ended";
  cancel = true;
  for (std::thread& t : slowCalls) t.join();
  for (const std::string& reason : reasons) EXPECT_TRUE(reason.empty() || reason == "cancelled") << reason;
  sched_setaffinity(0, sizeof was, &was);
}

}  // namespace
