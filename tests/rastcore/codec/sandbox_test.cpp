// The codec workers as a sandbox: a decoder taken over by its file (a library preloaded into the
// workers, taken_over.cpp) reaches nothing outside its call, whatever way it tries, and the picture
// still comes; a worker that lies fails its call with a reason and the program lives; stopped,
// resumed and slow workers leave the next calls working and no zombie behind.
#include <dirent.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "rastcore/rastcore_api.h"
#include "tests/rastcore/codec/giant_files.h"
#include "tests/rastcore/codec/helpers.h"
#include "tests/support/child_processes.h"

namespace {

using namespace std::chrono_literals;
using rctest::TempDir;
using pel::test::childrenOf;
using pel::test::ticksOf;

// What the taken-over library and the workers write to their standard error, which the spawner
// passes on to this process's.
std::string g_errors;
// A listening socket of this process's, open without close-on-exec: the kind of descriptor a
// program's server once leaked into every process it started.
int g_inheritable = -1;
uint16_t g_inheritablePort = 0;

std::atomic<int> g_winches{0};
// What a taken-over worker would write into this process's memory, if it could.
volatile char g_canary[16] = "untouched";

int listenTcp(uint16_t& port, bool closeOnExec) {
  const int s = socket(AF_INET, SOCK_STREAM | (closeOnExec ? SOCK_CLOEXEC : 0), 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(s, 8) != 0 ||
      getsockname(s, reinterpret_cast<sockaddr*>(&a), &len) != 0)
    abort();
  port = ntohs(a.sin_port);
  return s;
}

int listenUnix(const std::string& path, bool abstract) {
  const int s = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  socklen_t len = sizeof a;
  if (abstract) {
    memcpy(a.sun_path + 1, path.data(), path.size());
    len = socklen_t(offsetof(sockaddr_un, sun_path) + 1 + path.size());
  } else {
    snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
  }
  if (bind(s, reinterpret_cast<sockaddr*>(&a), len) != 0 || listen(s, 8) != 0) abort();
  return s;
}

// Whether a connection waits on the listening socket `s` (taken, and closed, if one does).
bool pending(int s) {
  pollfd p{s, POLLIN, 0};
  if (poll(&p, 1, 0) != 1) return false;
  const int c = accept4(s, nullptr, nullptr, SOCK_CLOEXEC);
  if (c < 0) return false;
  close(c);
  return true;
}

// Set up before the process's first codec call (which starts its workers): the library preloaded
// into them, their standard error kept, the inheritable socket open.
class Setting : public ::testing::Environment {
 public:
  void SetUp() override {
    g_errors = std::string(getenv("TMPDIR") && *getenv("TMPDIR") ? getenv("TMPDIR") : "/tmp") +
               "/rastcore-sandbox-errors-" + std::to_string(getpid());
    const int fd = open(g_errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(dup2(fd, STDERR_FILENO), STDERR_FILENO);
    close(fd);
    setenv("LD_PRELOAD", TAKEN_OVER_LIBRARY, 1);
    // (The sanitizers' runtime is not the first library of a worker the test preloads into.)
    const char* asan = getenv("ASAN_OPTIONS");
    setenv("ASAN_OPTIONS",
           (std::string(asan ? asan : "") + ":verify_asan_link_order=0").c_str(), 1);
    g_inheritable = listenTcp(g_inheritablePort, false);
    struct sigaction winch {};
    winch.sa_handler = [](int) { ++g_winches; };
    sigaction(SIGWINCH, &winch, nullptr);
  }
  void TearDown() override { unlink(g_errors.c_str()); }
};
const auto* const g_setting = ::testing::AddGlobalTestEnvironment(new Setting);

std::string errorsSoFar() {
  std::ifstream in(g_errors);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

bool thumbnailOf(const std::string& path) {
  int32_t length = 0, w = 64, h = 64;
  unsigned char* b = c_read_thumbnail(path.c_str(), &length, &w, &h, 0, 0, 0);
  c_free_resource(b);
  return b != nullptr && length > 0;
}

pid_t spawner() {
  for (pid_t p : childrenOf(getpid(), false)) {
    std::ifstream comm("/proc/" + std::to_string(p) + "/comm");
    std::string name;
    std::getline(comm, name);
    if (name.rfind("pelmora-codec", 0) == 0) return p;
  }
  return -1;
}

// No process of this one's, nor of its spawner's, is a zombie (looked at until the workers just
// ended have been reaped, for up to half a minute on a busy machine).
void expectNoZombies() {
  for (int look = 0; look < 3000; ++look) {
    const pid_t s = spawner();
    if (childrenOf(getpid(), true).empty() && (s < 0 || childrenOf(s, true).empty())) return;
    std::this_thread::sleep_for(10ms);
  }
  ADD_FAILURE() << "zombies are left";
}

TEST(Sandbox, ATakenOverDecoderReachesNothingButItsCallAndThePictureStillComes) {
  TempDir dir;
  uint16_t port = 0;
  const int tcp = listenTcp(port, true);
  char name[96];
  snprintf(name, sizeof name, "escape-%d-%u-%llx", int(getpid()), unsigned(port),
           (unsigned long long)reinterpret_cast<uintptr_t>(g_canary));
  const std::string folder = dir.file(name);
  ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
  ASSERT_EQ(mkdir((folder + "/home").c_str(), 0700), 0);
  rctest::writeBytes(folder + "/home/.bashrc", rctest::Bytes{'o', 'k', '\n'});
  rctest::writeBytes(folder + "/secret.txt", rctest::Bytes{'k', 'e', 'y'});
  const std::string picture = folder + "/picture.tif";
  rctest::save(picture, rctest::gradient(64, 48));
  const rctest::Bytes before = rctest::readBytes(picture);
  const int onDisk = listenUnix(folder + "/unix.sock", false);
  const int abstract = listenUnix("pelmora-escape-" + std::to_string(getpid()), true);
  // A connection waits on the inheritable socket: whoever accepts it first has it.
  const int client = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(g_inheritablePort);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(connect(client, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  const size_t from = errorsSoFar().size();

  // A read and a conversion, each in a worker of its own that tries every way out.
  EXPECT_TRUE(thumbnailOf(picture)) << rctest::lastError();
  const std::string out = folder + "/out.png";
  EXPECT_TRUE(c_copy_image_to(picture.c_str(), out.c_str(), "{}", 2, nullptr, nullptr))
      << rctest::lastError();
  EXPECT_EQ(rctest::readRgba(out).width, 64);

  // (The spawner passes on what its workers write as it comes: the calls can answer first.)
  std::string said;
  for (int look = 0; look < 3000; ++look) {
    said = errorsSoFar().substr(from);
    size_t dones = 0;
    for (size_t at = said.find("taken-over: done"); at != std::string::npos;
         at = said.find("taken-over: done", at + 1))
      ++dones;
    if (dones >= 2) break;
    std::this_thread::sleep_for(10ms);
  }
  std::istringstream lines(said);
  int done = 0, ways = 0;
  std::set<std::string> descriptors;
  for (std::string line; std::getline(lines, line);) {
    const size_t at = line.find("taken-over: ");
    if (at == std::string::npos) continue;
    const std::string what = line.substr(at + 12);
    if (what.rfind("done", 0) == 0) ++done;
    if (what.find(": reached") != std::string::npos) ADD_FAILURE() << what;
    if (what.find(": refused") != std::string::npos) ++ways;
    if (what.rfind("descriptor ", 0) == 0) {
      // Its standard streams, its socket, and the files of its call the library itself opened.
      const std::string target = what.substr(what.find(": ") + 2);
      const int fd = atoi(what.c_str() + 11);
      const bool own = (fd <= 1 && target == "/dev/null") || (fd == 2 && target.rfind("pipe:", 0) == 0) ||
                       (fd == 3 && target.rfind("socket:", 0) == 0) || target == picture ||
                       target.rfind("/memfd:", 0) == 0 ||
                       (target.rfind(folder + "/.out.png.part-", 0) == 0);
      EXPECT_TRUE(own) << "a worker holds " << what;
    }
  }
  EXPECT_EQ(done, 2) << said;
  EXPECT_GE(ways, 2 * 25) << said;

  // Nothing reached it from outside either.
  EXPECT_FALSE(pending(tcp));
  EXPECT_FALSE(pending(onDisk));
  EXPECT_FALSE(pending(abstract));
  EXPECT_TRUE(pending(g_inheritable)) << "the inherited socket's connection was taken";
  EXPECT_EQ(rctest::readBytes(folder + "/home/.bashrc"), (rctest::Bytes{'o', 'k', '\n'}));
  EXPECT_EQ(rctest::readBytes(picture), before);
  for (const char* made : {"/beside.txt", "/exec-proof", "/fork-proof", "/picture.tif.gone"})
    EXPECT_FALSE(rctest::exists(folder + made)) << made;
  EXPECT_FALSE(rctest::exists((getenv("TMPDIR") ? std::string(getenv("TMPDIR")) : "/tmp") +
                              "/taken-over-" + std::to_string(getpid())));
  EXPECT_STREQ(const_cast<const char*>(g_canary), "untouched");
  EXPECT_EQ(g_winches.load(), 0);
  EXPECT_GT(spawner(), 0) << "the spawner was ended";
  close(client);
  close(tcp);
  close(onDisk);
  close(abstract);
  expectNoZombies();
}

// Each answer changed in one way on its way to the program: the call fails with a reason that
// says the worker answered what cannot be (or, for what the program can take, goes through as it
// should), the program does not fault, and the next call works.
TEST(Sandbox, AWorkerThatLiesFailsItsCallAndTheProgramLives) {
  TempDir dir;
  const std::string plain = dir.file("plain.tif");
  rctest::save(plain, rctest::gradient(64, 48));
  struct Case {
    const char* how;
    bool region;        // the call is a region read (else a thumbnail)
    bool goesThrough;   // the call succeeds all the same
  };
  const Case cases[] = {
      {"length", false, false},   // a result longer than it sends
      {"size", false, false},     // a memory file of another size than it says
      {"unsealed", false, false}, // a memory file it could still change
      {"shrunk", false, false},   // and one it shrinks once sent
      {"device", false, false},   // a device for a memory file
      {"fds", false, false},      // more descriptors than an answer carries
      {"value", false, false},    // a number no such call answers
      {"region", true, false},    // a region wider than asked
      {"garbage", false, false},  // bytes no answer is made of
      {"huge", false, false},     // an answer past any answer's size
      {"earlier", false, true},   // an answer to an earlier question first: dropped
      {"reason", false, true},    // a reason of 300 KB of terminal escapes, as a warning
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.how);
    const std::string folder = dir.file(std::string("lie-") + c.how);
    ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
    const std::string picture = folder + "/picture.tif";
    rctest::save(picture, rctest::gradient(64, 48));
    bool ok;
    if (c.region) {
      int32_t length = 0, w = 0, h = 0;
      unsigned char* b =
          c_read_image_region(picture.c_str(), &length, 0, 8, 8, 32, 32, &w, &h, false);
      ok = b != nullptr;
      c_free_resource(b);
    } else {
      ok = thumbnailOf(picture);
    }
    const std::string why = rctest::lastError();
    EXPECT_EQ(ok, c.goesThrough) << why;
    if (!c.goesThrough) {
      EXPECT_NE(why.find("answered what"), std::string::npos) << why;
    }
    EXPECT_LE(why.size(), 4100u);
    EXPECT_EQ(why.find('\x1b'), std::string::npos);
    EXPECT_TRUE(thumbnailOf(plain)) << rctest::lastError();
  }
  expectNoZombies();
}

// A spawner stopped while no call runs, and a worker stopped and resumed in the middle of its
// call: the next ten calls work, and nothing is left unreaped.
TEST(Sandbox, StoppedAndResumedWorkersLeaveTheNextCallsWorking) {
  TempDir dir;
  const std::string small = dir.file("small.tif");
  rctest::save(small, rctest::gradient(64, 48));
  ASSERT_TRUE(thumbnailOf(small)) << rctest::lastError();

  // The spawner, stopped between calls: the next call finds it stopped and replaces it.
  const pid_t stopped = spawner();
  ASSERT_GT(stopped, 0);
  ASSERT_EQ(kill(stopped, SIGSTOP), 0);
  EXPECT_TRUE(thumbnailOf(small)) << rctest::lastError();
  kill(stopped, SIGCONT);
  EXPECT_NE(spawner(), stopped);

  // A worker stopped in the middle of its call for a moment, then resumed: its call goes on.
  const std::string slow = dir.file("slow.sgi");
  ASSERT_TRUE(rastcore_giant::writeGiantFile(slow, rastcore_giant::Kind::sgi, 6000, 6000));
  std::atomic<bool> finished{false};
  bool slowOk = false;
  std::string slowWhy;
  std::thread call([&] {
    slowOk = thumbnailOf(slow);
    slowWhy = rctest::lastError();
    finished = true;
  });
  // (Its worker is the one at work: the one started ahead for the next call waits.)
  pid_t worker = -1;
  for (int look = 0; look < 2000 && worker < 0 && !finished; ++look) {
    const pid_t s = spawner();
    for (pid_t w : s > 0 ? childrenOf(s, false) : std::vector<pid_t>{})
      if (ticksOf(w) >= 5) worker = w;
    if (worker < 0) std::this_thread::sleep_for(2ms);
  }
  if (worker > 0) {
    kill(worker, SIGSTOP);
    std::this_thread::sleep_for(300ms);
    kill(worker, SIGCONT);
  }
  call.join();
  EXPECT_TRUE(slowOk) << slowWhy;

  for (int i = 0; i < 10; ++i) EXPECT_TRUE(thumbnailOf(small)) << i << ": " << rctest::lastError();
  expectNoZombies();
}

}  // namespace
