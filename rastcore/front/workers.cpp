#include "rastcore/front/workers.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

#include "rastcore/base/internal.h"
#include "rastcore/base/processes.h"
#include "rastcore/base/tunables.h"

extern char** environ;

namespace rastcore::front {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

// How often a waiting thread looks at its worker, its cancel check and its memory.
constexpr auto kLook = 20ms;
// A worker that has used no processor time this long on one call, none of its threads waiting for
// a processor, is stuck (a test may say another time in RASTCORE_WORKER_STUCK_MS).
std::chrono::milliseconds stuckAfter() {
  static const std::chrono::milliseconds after = [] {
    const char* ms = getenv("RASTCORE_WORKER_STUCK_MS");
    const long n = ms ? atol(ms) : 0;
    return n > 0 ? std::chrono::milliseconds(n) : std::chrono::milliseconds(60s);
  }();
  return after;
}
// No call runs longer than this.
constexpr auto kLongestCall = 20min;
// A call that has run this long while more workers are busy than there are processors yields.
constexpr auto kYieldAfter = 1s;
// The spawner loads its libraries within this (up to a second on an idle machine).
constexpr auto kLoadWithin = 60s;
// The spawner answers, and a new worker says it is ready, within this on a busy machine; one that
// has been stopped this long is taken for gone at once.
constexpr auto kAnswerWithin = 30s;
constexpr auto kStoppedFor = 1s;
// Room above a grant for what a process's memory moves by on its own (its stacks, the allocator's
// caches). The sanitizers' allocator keeps freed memory back for a while and shadows every byte.
#if defined(__SANITIZE_ADDRESS__)
constexpr uint64_t kSlack = uint64_t(128) << 20;
constexpr uint64_t kGrantNumerator = 3, kGrantDenominator = 2;
#else
constexpr uint64_t kSlack = uint64_t(16) << 20;
constexpr uint64_t kGrantNumerator = 1, kGrantDenominator = 1;
#endif

std::string frontFolder() {
  Dl_info info{};
  if (dladdr(reinterpret_cast<void*>(&frontFolder), &info) == 0 || !info.dli_fname) return ".";
  const std::string path = info.dli_fname;
  const size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
}

// The processors the program may run on (fewer than the machine's where it was started on some
// of them alone).
size_t processors() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0)
    return size_t(CPU_COUNT(&set));
  const long n = sysconf(_SC_NPROCESSORS_ONLN);
  return n > 0 ? size_t(n) : 1;
}

// For tests and benchmarks, where RASTCORE_WORKER_PEAKS names a file: each call's worker's peak
// memory above what it held as the call began (KB), a line a call, taken as it answered.
void notePeak(pid_t pid, uint64_t restKb) {
  const char* file = getenv("RASTCORE_WORKER_PEAKS");
  if (!file || !*file) return;
  const uint64_t peak = statusKb(pid, "VmHWM");
  const std::string line = std::to_string(peak > restKb ? peak - restKb : 0) + "\n";
  const int fd = open(file, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return;
  (void)!write(fd, line.data(), line.size());
  close(fd);
}

void signalBy(int pidfd, int sig) {
  if (pidfd >= 0) syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0);
}

// Waits at most `within` for `pidfd`'s process to end.
bool awaitEnd(int pidfd, std::chrono::milliseconds within) {
  pollfd p{pidfd, POLLIN, 0};
  int n;
  do n = poll(&p, 1, int(within.count()));
  while (n < 0 && errno == EINTR);
  return n > 0;
}

// The program's variables a worker keeps: what the sanitizers, the C library's heap checks and a
// library preloaded into the program read, and the sandbox's list of what its filter is asked (a
// test's). Nothing else: no display, no session bus, no home of the person's.
bool kept(const std::string& entry) {
  static const char* const kKept[] = {"ASAN_OPTIONS=",  "UBSAN_OPTIONS=", "LSAN_OPTIONS=",
                                      "MALLOC_CHECK_=", "MALLOC_PERTURB_=", "GLIBC_TUNABLES=",
                                      "LD_PRELOAD=",    "RASTCORE_SANDBOX_LEARN="};
  for (const char* k : kKept)
    if (entry.rfind(k, 0) == 0) return true;
  return false;
}

// An empty folder the workers take for their home, which nobody writes: in the person's runtime
// folder where there is one.
std::string emptyHome() {
  const char* runtime = getenv("XDG_RUNTIME_DIR");
  if (runtime && *runtime == '/') {
    const std::string home = std::string(runtime) + "/pelmora-codec-home";
    (void)mkdir(home.c_str(), 0500);
    struct stat st {};
    if (lstat(home.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == geteuid()) return home;
  }
  return "/nonexistent";
}

// The C library's allocator in the workers. Each call has a fresh worker, whose every page of
// heap is a page fault to begin with: one arena for all its threads (not one more each, every one
// of them new), and that arena in huge pages where the kernel gives them on request, take far
// fewer (40 photos converted on four busy processors: 16 % less time). The caller's own tunables
// stay; those it sets itself win. (The C library shortens the variable as it reads it: a process
// shows only its first tunable in /proc.)
std::string workerTunables(std::string callers) {
  return withTunables(std::move(callers), {"glibc.malloc.arena_max=1", "glibc.malloc.hugetlb=1"});
}

// The environment the workers start with: the few variables kept, the address sanitizer (where
// the library carries it) told to keep little freed memory back, so that the memory watched is
// the memory used, the allocator's tunables, an empty home and the plain locale.
std::vector<std::string> workerEnvironment() {
  std::vector<std::string> env;
  bool asan = false, tunables = false;
  for (char** e = environ; e && *e; ++e) {
    std::string entry = *e;
    if (!kept(entry)) continue;
    if (entry.rfind("ASAN_OPTIONS=", 0) == 0) {
      entry += ":quarantine_size_mb=16:thread_local_quarantine_size_kb=256";
      asan = true;
    }
    if (entry.rfind("GLIBC_TUNABLES=", 0) == 0) {
      entry = "GLIBC_TUNABLES=" + workerTunables(entry.substr(15));
      tunables = true;
    }
    env.push_back(std::move(entry));
  }
  if (!asan) env.push_back("ASAN_OPTIONS=quarantine_size_mb=16:thread_local_quarantine_size_kb=256");
  if (!tunables) env.push_back("GLIBC_TUNABLES=" + workerTunables(""));
  env.push_back("HOME=" + emptyHome());
  env.push_back("LANG=C.UTF-8");
  return env;
}

std::map<void*, size_t>& mappedBuffers() {
  static auto* buffers = new std::map<void*, size_t>();
  return *buffers;
}
std::mutex g_mappedLock;

std::atomic<uint64_t> g_nextId{1};

}  // namespace

// ---- The spawner --------------------------------------------------------------------------------

namespace {

// A worker as the spawner forked it.
struct Forked {
  pid_t pid = -1;
  int pidfd = -1;
  uint64_t generation = 0;  // of the spawner that forked it
};

// Waits for one message on `socket` for at most `within`; false when none came (or the socket
// ended: `ended`). Gives up early once `gone` says the other side cannot answer.
bool receiveWithin(int socket, std::chrono::milliseconds within, std::string& message,
                   std::vector<int>& fds, size_t most, size_t mostFds, bool& ended,
                   const std::function<bool()>& gone) {
  ended = false;
  const Clock::time_point until = Clock::now() + within;
  for (;;) {
    pollfd p{socket, POLLIN, 0};
    const int n = poll(&p, 1, 100);
    if (n > 0 && (p.revents & POLLIN)) {
      if (wire::receive(socket, message, fds, most, mostFds)) return true;
      ended = true;
      return false;
    }
    if (n > 0 && (p.revents & (POLLHUP | POLLERR))) {
      ended = true;
      return false;
    }
    const Clock::time_point now = Clock::now();
    if (now >= until || (gone && gone())) return false;
  }
}

// Whether `hello` is what a spawner or a worker says once it is ready.
bool saysReady(const std::string& hello) {
  try {
    wire::Reader r(hello);
    return wire::headOf(r).kind == wire::Kind::Ready;
  } catch (const std::exception&) {
    return false;
  }
}

// The first worker process, which loads the libraries once and forks every worker from itself
// (see worker/worker_main.cpp). Started with the first worker the front needs; started again if
// it ends or stops answering.
class Spawner {
 public:
  void lockForFork() { mutex_.lock(); }
  void unlockAfterFork() { mutex_.unlock(); }

  Forked fork(int socket) {
    std::lock_guard<std::mutex> lock(mutex_);
    for (int attempt = 0; attempt < 2; ++attempt) {
      if (pid_ <= 0) startLocked();
      const uint64_t id = g_nextId++;
      wire::Writer ask(wire::Kind::Fork, id);
      std::string answer;
      std::vector<int> fds;
      if (wire::send(socket_, ask.data(), {socket}) && awaitLocked(id, answer, fds)) {
        try {
          wire::Reader r(answer);
          const wire::Head head = wire::headOf(r);
          const pid_t pid = pid_t(r.i64());
          if (head.kind == wire::Kind::Forked && pid > 0 && fds.size() == 1) {
            Forked f{pid, fds[0], generation_};
            fds.clear();
            return f;
          }
        } catch (const std::exception&) {
        }
        wire::closeAll(fds);
        endLocked();
        fail("the codec library cannot start a worker");
      }
      wire::closeAll(fds);
      endLocked();
    }
    fail("the codec library's worker processes cannot be started");
  }

  // How the worker `f` ended (its wait status, reaped now), or wire::kRunning, or wire::kUnknown
  // (its spawner has gone since).
  int64_t status(const Forked& f) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (pid_ <= 0 || f.generation != generation_) return wire::kUnknown;
    const uint64_t id = g_nextId++;
    wire::Writer ask(wire::Kind::Status, id);
    ask.i64(f.pid);
    std::string answer;
    std::vector<int> fds;
    if (!wire::send(socket_, ask.data(), {}) || !awaitLocked(id, answer, fds)) {
      wire::closeAll(fds);
      endLocked();
      return wire::kUnknown;
    }
    wire::closeAll(fds);
    try {
      wire::Reader r(answer);
      if (wire::headOf(r).kind == wire::Kind::Ended) return r.i64();
    } catch (const std::exception&) {
    }
    return wire::kUnknown;
  }

  // The worker `f` is the spawner's to reap whenever it ends; nothing asks of it again.
  void forget(const Forked& f) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (pid_ <= 0 || f.generation != generation_) return;
    wire::Writer tell(wire::Kind::Forget, 0);
    tell.i64(f.pid);
    if (!wire::send(socket_, tell.data(), {})) endLocked();
  }

 private:
  void startLocked() {
    int pair[2];
    if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0)
      fail("the codec library cannot start its workers: %s", strerror(errno));
    const std::string program = frontFolder() + "/" + wire::kWorkerName;
    // What the spawner starts with: nothing but its socket, the program's standard error (where
    // it passes on what its workers say, made safe to print) and /dev/null; a session of its own,
    // with no terminal; the signals at their defaults.
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, pair[1], wire::kSocket);
    posix_spawn_file_actions_addclosefrom_np(&actions, wire::kSocket + 1);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setsigdefault(&attributes, &all);
    posix_spawnattr_setflags(&attributes,
                             POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSID);
    std::vector<std::string> env = workerEnvironment();
    std::vector<char*> envp;
    for (std::string& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    char* argv[] = {const_cast<char*>(wire::kWorkerName), nullptr};
    pid_t pid = -1;
    const int err = posix_spawn(&pid, program.c_str(), &actions, &attributes, argv, envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    close(pair[1]);
    if (err != 0) {
      close(pair[0]);
      fail("the codec library cannot start %s: %s", program.c_str(), strerror(err));
    }
    pid_ = pid;
    socket_ = pair[0];
    ++generation_;
    // Its libraries loaded and its sandbox in force, it says so; one that cannot load them ends.
    std::string hello;
    std::vector<int> fds;
    bool ended = false;
    const bool got =
        receiveWithin(socket_, std::chrono::duration_cast<std::chrono::milliseconds>(kLoadWithin),
                      hello, fds, wire::kMostAnswer, 0, ended, [this] { return stoppedTooLong(); });
    const bool ready = got && saysReady(hello);
    if (!ready) {
      endLocked();
      fail("the codec library's worker processes did not start");
    }
  }

  // Waits for the answer to `id`; false when none came in time (the spawner is then ended by the
  // caller). Answers to other questions are dropped: a worker forked for a question given up is
  // ended at once.
  bool awaitLocked(uint64_t id, std::string& answer, std::vector<int>& fds) {
    const Clock::time_point until = Clock::now() + kAnswerWithin;
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
      bool ended = false;
      if (left.count() <= 0 ||
          !receiveWithin(socket_, left, answer, fds, wire::kMostAnswer, 1, ended,
                         [this] { return stoppedTooLong(); }))
        return false;
      try {
        wire::Reader r(answer);
        const wire::Head head = wire::headOf(r);
        if (head.id == id) return true;
        if (head.kind == wire::Kind::Forked && fds.size() == 1) {
          const Forked stray{pid_t(r.i64()), fds[0], generation_};
          signalBy(stray.pidfd, SIGKILL);
          wire::Writer tell(wire::Kind::Forget, 0);
          tell.i64(stray.pid);
          (void)wire::send(socket_, tell.data(), {});
        }
      } catch (const std::exception&) {
      }
      wire::closeAll(fds);
    }
  }

  // Whether the spawner has been stopped (SIGSTOP, a debugger) for a while: it answers nothing
  // then, and is replaced.
  bool stoppedTooLong() {
    if (!stopped(pid_)) {
      stoppedSince_ = {};
      return false;
    }
    const Clock::time_point now = Clock::now();
    if (stoppedSince_ == Clock::time_point{}) stoppedSince_ = now;
    return now - stoppedSince_ > kStoppedFor;
  }

  void endLocked() {
    if (pid_ <= 0) return;
    // The program's own child: its pid is not reused before it is reaped here. Its workers end
    // with it.
    kill(pid_, SIGKILL);
    close(socket_);
    int status;
    while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
    socket_ = -1;
    stoppedSince_ = {};
  }

  std::mutex mutex_;
  pid_t pid_ = -1;
  int socket_ = -1;
  uint64_t generation_ = 0;
  Clock::time_point stoppedSince_{};
};

Spawner& spawner() {
  static auto* s = [] {
    auto* made = new Spawner();
    // A process forked from this one (a test's child) gets the spawner between two questions,
    // never in the middle of one another thread was asking.
    pthread_atfork([] { spawner().lockForFork(); }, [] { spawner().unlockAfterFork(); },
                   [] { spawner().unlockAfterFork(); });
    return made;
  }();
  return *s;
}

}  // namespace

// ---- A worker ------------------------------------------------------------------------------------

class Worker {
 public:
  // A new worker, ready for its call; `cancelled` is looked at while it starts.
  static std::unique_ptr<Worker> start(const std::function<bool()>& cancelled);
  ~Worker() { end(true); }

  pid_t pid() const { return forked_.pid; }
  int socket() const { return socket_; }
  bool alive() const { return socket_ >= 0; }
  // Whether it is still waiting for its call: started, sent nothing since, not ended.
  bool waiting() const {
    pollfd p{socket_, POLLIN, 0};
    return socket_ >= 0 && poll(&p, 1, 0) == 0;
  }
  bool yielded = false;
  bool yieldCounted = false;  // its yield freed its place in the pool (Pool::yielded)
  uint64_t restKb = 0;        // what it held as its call began

  // Ends the worker (killed first unless `kill` is false and it has already ended by itself) and
  // returns how it ended as a reason ("" when it was killed here or cannot be told). `gone`: a
  // worker killed here is waited for (a moment at most), so that its processor and memory are
  // free once this returns.
  std::string end(bool kill, bool gone = false);

 private:
  Worker(const Forked& f, int socket) : forked_(f), socket_(socket) {}
  Forked forked_;
  int socket_ = -1;
};

std::unique_ptr<Worker> Worker::start(const std::function<bool()>& cancelled) {
  for (int attempt = 0;; ++attempt) {
    int pair[2];
    if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0)
      fail("the codec library cannot start a worker: %s", strerror(errno));
    Forked f;
    try {
      f = spawner().fork(pair[1]);
    } catch (...) {
      close(pair[0]);
      close(pair[1]);
      throw;
    }
    close(pair[1]);
    std::unique_ptr<Worker> w(new Worker(f, pair[0]));
    std::string hello;
    std::vector<int> fds;
    bool ended = false;
    Clock::time_point stoppedSince{};
    bool gaveUp = false;
    const bool got = receiveWithin(
        w->socket_, std::chrono::duration_cast<std::chrono::milliseconds>(kAnswerWithin), hello,
        fds, wire::kMostAnswer, 0, ended, [&] {
          if (cancelled()) return gaveUp = true;
          if (!stopped(w->pid())) {
            stoppedSince = {};
            return false;
          }
          const Clock::time_point now = Clock::now();
          if (stoppedSince == Clock::time_point{}) stoppedSince = now;
          return now - stoppedSince > kStoppedFor;
        });
    wire::closeAll(fds);
    const bool ready = got && saysReady(hello);
    if (ready) return w;
    const std::string how = w->end(true);
    if (gaveUp) fail("cancelled");
    if (attempt >= 1)
      fail("the codec library's worker did not start (%s)", how.empty() ? "no answer" : how.c_str());
  }
}

std::string Worker::end(bool kill, bool gone) {
  if (forked_.pid <= 0) return {};
  // A worker whose socket ended is ending: its end is waited for a moment, for how it ended.
  const bool ranOut = !kill && awaitEnd(forked_.pidfd, 2s);
  if (!ranOut) {
    signalBy(forked_.pidfd, SIGKILL);
    if (gone) awaitEnd(forked_.pidfd, 2s);
  }
  if (socket_ >= 0) close(socket_);
  socket_ = -1;
  std::string how;
  if (ranOut) {
    // It ended by itself: how, from its spawner, which reaps it now.
    const int64_t status = spawner().status(forked_);
    if (status >= 0) {
      const int s = int(status);
      if (WIFSIGNALED(s)) {
        const char* name = strsignal(WTERMSIG(s));
        how = std::string("ended on this file (") + (name ? name : "a signal") + ")";
      } else if (WIFEXITED(s) && WEXITSTATUS(s) != 0) {
        how = "ended on this file (exit code " + std::to_string(WEXITSTATUS(s)) + ")";
      } else {
        how = "ended";
      }
    }
  }
  // Killed, or reaped just now: the spawner reaps it whenever it ends, and the pid is let go.
  spawner().forget(forked_);
  close(forked_.pidfd);
  forked_ = Forked{};
  return how;
}

// ---- The pool ----------------------------------------------------------------------------------

namespace {

// One worker started ahead of the next call, so that a call finds its worker ready: forking one
// and its start are otherwise some milliseconds of every call's own time (many more on a busy
// machine, or under the sanitizers). It is made on a thread of its own each time the last one is
// taken; the first call of a process starts its own. It waits for its call in its sandbox like
// any worker, holding nothing of anyone's, and ends with the spawner.
class Spare {
 public:
  // The worker made ahead, if one is ready (and asks for the next).
  std::unique_ptr<Worker> take() {
    std::unique_lock<std::mutex> lock(mutex_);
    std::unique_ptr<Worker> w = std::move(ready_);
    wanted_ = true;
    if (!making_) {
      making_ = true;
      std::thread([this] { make(); }).detach();
    }
    changed_.notify_all();
    lock.unlock();
    // One that ended or said anything while it waited is no spare.
    if (w && !w->waiting()) w.reset();
    return w;
  }

 private:
  [[noreturn]] void make() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      changed_.wait(lock, [this] { return wanted_ && !ready_; });
      wanted_ = false;
      lock.unlock();
      std::unique_ptr<Worker> w;
      try {
        w = Worker::start([] { return false; });
      } catch (const std::exception&) {
        // The call that takes the next worker starts its own, and says why it cannot.
      }
      lock.lock();
      ready_ = std::move(w);
    }
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  std::unique_ptr<Worker> ready_;
  bool wanted_ = false;
  bool making_ = false;
};

// The process's own: a copy of the process made by fork (a test's child) makes its own, and
// leaves its parent's alone (its lock, its waiting maker and its worker's descriptors are copies
// of the parent's, the maker not even there).
Spare& spare() {
  static std::atomic<Spare*> s{nullptr};
  static std::atomic<pid_t> owner{0};
  static std::mutex making;
  const pid_t self = getpid();
  if (owner.load() != self) {
    std::lock_guard<std::mutex> lock(making);
    if (owner.load() != self) {
      s = new Spare();
      owner = self;
    }
  }
  return *s.load();
}

class Pool {
 public:
  // A new worker; waits while as many run as may (looking at `cancelled`).
  std::unique_ptr<Worker> take(const std::function<bool()>& cancelled) {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      // Workers that yielded (slow files, on a busy machine) do not hold a place: however many a
      // folder holds, an ordinary call still gets a worker of its own.
      if (live_ - slow_ < cap()) {
        ++live_;
        lock.unlock();
        try {
          if (std::unique_ptr<Worker> w = spare().take()) return w;
          return Worker::start(cancelled);
        } catch (...) {
          lock.lock();
          --live_;
          changed_.notify_all();
          throw;
        }
      }
      changed_.wait_for(lock, kLook * 5);
      if (cancelled()) fail("cancelled");
    }
  }

  // A worker done with its call (or a handle's): ended.
  void give(std::unique_ptr<Worker> w) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      --live_;
      if (w->yieldCounted) --slow_;
    }
    changed_.notify_all();
    w->end(true);
  }

  size_t busy() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return live_;
  }

  // A worker of the pool's yielded: its place is free for another.
  void yielded(Worker& w) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      ++slow_;
      w.yieldCounted = true;
    }
    changed_.notify_all();
  }

 private:
  // As many workers as the processors can run, and more, for short calls to start beside long
  // ones (which yield); the memory budget of the program keeps their sum in bounds.
  static size_t cap() { return std::max<size_t>(8, 4 * processors()); }

  mutable std::mutex mutex_;
  std::condition_variable changed_;
  size_t live_ = 0;
  size_t slow_ = 0;  // of live_, those that yielded and are still busy
};

// (The spawner and the pool are the process's: a process forked from one that has used the
// library has copies of their sockets, and its calls and its parent's would read each other's
// answers. The program never calls the library in a forked child; a test's children that do,
// call it in turn with a parent that waits for them.)
Pool& pool() {
  static auto* p = new Pool();
  return *p;
}

bool threadCancelled() {
  const ThreadLimits& l = threadLimits();
  return l.quit && l.quit(l.argument);
}

// Waits for the worker's answer to the request, watching it. Throws Failure with the reason when
// it ends first or says what no worker says.
void awaitAnswer(Worker& w, bool pooled, Request& request, Answer& answer) {
  const Clock::time_point started = Clock::now();
  const uint64_t rest = residentBytes(w.pid());
  w.restKb = rest / 1024;
  const uint64_t given = threadLimits().memory;
  const uint64_t most =
      given ? rest + given * kGrantNumerator / kGrantDenominator + kSlack : UINT64_MAX;
  uint64_t ticks = stateOf(w.pid()).ticks;
  Clock::time_point lastProgress = started;
  auto endedBecause = [&](const std::string& how) -> std::string {
    return request.what + " " + (how.empty() ? std::string("ended") : how);
  };
  for (;;) {
    pollfd p{w.socket(), POLLIN, 0};
    const int n = poll(&p, 1, int(kLook.count()));
    if (n > 0 && (p.revents & POLLIN)) {
      std::vector<int> fds;
      if (!wire::receive(w.socket(), answer.message, fds, wire::kMostAnswer, 1)) {
        if (errno == EPROTO) {
          w.end(true);
          fail("%s answered what no worker answers and was ended", request.what.c_str());
        }
        fail("%s", endedBecause(w.end(false)).c_str());
      }
      answer.fds = std::move(fds);
      wire::Head head{};
      try {
        wire::Reader r(answer.message);
        head = wire::headOf(r);
      } catch (const std::exception&) {
        w.end(true);
        fail("%s answered what no worker answers and was ended", request.what.c_str());
      }
      if (head.id != request.id) {  // an answer to another question
        wire::closeAll(answer.fds);
        continue;
      }
      if (head.kind == wire::Kind::Answer) return;
      if (head.kind != wire::Kind::AskQuit || !answer.fds.empty()) {
        w.end(true);
        fail("%s answered what no worker answers and was ended", request.what.c_str());
      }
      // The library asks whether to stop, where it always did (a conversion between its pages).
      // Told to, the worker is ended at once, as by the watch's own cancel below (left to wind
      // down, it would have the caller asked again meanwhile, after it said stop).
      if (request.quit && request.quit(request.quitArgument)) {
        w.end(true, true);
        fail("cancelled");
      }
      wire::Writer reply(wire::Kind::QuitAnswer, request.id);
      reply.flag(false);
      if (!wire::send(w.socket(), reply.data(), {})) fail("%s", endedBecause(w.end(false)).c_str());
      continue;
    }
    if (n > 0 && (p.revents & (POLLHUP | POLLERR))) fail("%s", endedBecause(w.end(false)).c_str());
    if (threadCancelled() || (request.quit && request.quit(request.quitArgument))) {
      w.end(true, true);
      fail("cancelled");
    }
    const uint64_t now = residentBytes(w.pid());
    if (now > most) {
      w.end(true);
      fail(RASTCORE_MORE_MEMORY "%s took more than the %llu MB it was given for this file",
           request.what.c_str(), (unsigned long long)(given >> 20));
    }
    const Clock::time_point t = Clock::now();
    if (const uint64_t used = stateOf(w.pid()).ticks; used != ticks) {
      ticks = used;
      lastProgress = t;
    }
    if (t - lastProgress > stuckAfter() && waitsForAProcessor(w.pid())) lastProgress = t;
    if (t - lastProgress > stuckAfter()) {
      w.end(true);
      fail("%s stopped working on this file and was ended", request.what.c_str());
    }
    if (t - started > kLongestCall) {
      w.end(true);
      fail("%s ran past its time on this file and was ended", request.what.c_str());
    }
    if (!w.yielded && t - started > kYieldAfter && pool().busy() > processors()) {
      // (The worker is not reaped before the front forgets it: its pid is still its own.)
      setpriority(PRIO_PROCESS, id_t(w.pid()), 10);
      w.yielded = true;
      if (pooled) pool().yielded(w);
    }
  }
}

}  // namespace

ThreadLimits& threadLimits() {
  thread_local ThreadLimits limits;
  return limits;
}

Request::Request(std::string w) : id(g_nextId++), what(std::move(w)) {}

Request::~Request() { wire::closeAll(fds); }

Answer call(Request& request, Worker* bound) {
  std::unique_ptr<Worker> taken;
  Worker* w = bound;
  if (!w) {
    taken = pool().take([&] {
      return threadCancelled() || (request.quit && request.quit(request.quitArgument));
    });
    w = taken.get();
  }
  struct GiveBack {
    std::unique_ptr<Worker>& w;
    ~GiveBack() {
      if (w) pool().give(std::move(w));
    }
  } giveBack{taken};
  if (!w->alive()) fail("%s ended earlier on this file", request.what.c_str());
  if (!wire::send(w->socket(), request.message, request.fds)) {
    const std::string how = w->end(false);
    fail("%s %s", request.what.c_str(), how.empty() ? "ended" : how.c_str());
  }
  wire::closeAll(request.fds);
  Answer answer;
  awaitAnswer(*w, bound == nullptr, request, answer);
  notePeak(w->pid(), w->restKb);
  return answer;
}

void refuseAnswer(const Request& request, Worker* bound, const std::string& why) {
  if (bound) bound->end(true);
  fail("%s answered what cannot be (%s) and was ended", request.what.c_str(), why.c_str());
}

KeptWorker::KeptWorker()
    : worker_(pool().take([] { return threadCancelled(); })) {}

KeptWorker::~KeptWorker() {
  if (worker_) pool().give(std::move(worker_));
}

bool KeptWorker::alive() const { return worker_ && worker_->alive(); }

void* mapAnswerBuffer(int fd, size_t size, std::string& why) {
  void* p = wire::mapSealedMemoryFile(fd, size, why);
  if (!p) return nullptr;
  std::lock_guard<std::mutex> lock(g_mappedLock);
  mappedBuffers()[p] = size ? size : 1;
  return p;
}

bool releaseBuffer(void* buffer) {
  size_t size = 0;
  {
    std::lock_guard<std::mutex> lock(g_mappedLock);
    auto it = mappedBuffers().find(buffer);
    if (it == mappedBuffers().end()) return false;
    size = it->second;
    mappedBuffers().erase(it);
  }
  munmap(buffer, size);
  return true;
}

std::string partFor(const char* path, bool writing) {
  std::string ext = path ? extensionOf(path) : "";
  for (char& c : ext) c = char(toupper((unsigned char)c));
  if (ext == "JPG" || ext == "JPE" || ext == "JFIF") ext = "JPEG";
  if (ext == "TIF") ext = "TIFF";
  return "the " + (ext.empty() ? std::string("image") : ext) + (writing ? " writer" : " reader");
}

}  // namespace rastcore::front
