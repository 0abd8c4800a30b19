#include "rastcore/front/workers.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sched.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>

#include "rastcore/base/internal.h"

extern char** environ;

namespace rastcore::front {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

// How often a waiting thread looks at its worker, its cancel check and its memory.
constexpr auto kLook = 20ms;
// A worker that has used no processor time this long on one call is stuck (a test may say
// another time in RASTCORE_WORKER_STUCK_MS).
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
// A worker loads its libraries within this.
constexpr auto kStartWithin = 30s;
// Idle workers kept for the next calls, and how long.
constexpr size_t kKeptIdle = 2;
constexpr auto kIdleFor = 60s;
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

// Resident bytes of a process, or 0 when it cannot be read.
uint64_t residentBytes(pid_t pid) {
  char path[64];
  snprintf(path, sizeof path, "/proc/%d/statm", int(pid));
  FILE* f = fopen(path, "re");
  if (!f) return 0;
  unsigned long long size = 0, resident = 0;
  const int got = fscanf(f, "%llu %llu", &size, &resident);
  fclose(f);
  return got == 2 ? resident * uint64_t(sysconf(_SC_PAGESIZE)) : 0;
}

// Processor time a process has used, in clock ticks.
uint64_t processorTicks(pid_t pid) {
  char path[64];
  snprintf(path, sizeof path, "/proc/%d/stat", int(pid));
  FILE* f = fopen(path, "re");
  if (!f) return 0;
  char line[1024];
  const bool read = fgets(line, sizeof line, f) != nullptr;
  fclose(f);
  if (!read) return 0;
  const char* p = strrchr(line, ')');  // the name may hold anything
  unsigned long long user = 0, system = 0;
  if (!p || sscanf(p + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %llu %llu", &user, &system) != 2)
    return 0;
  return user + system;
}

// The environment a worker starts with: the program's, with the address sanitizer (where the
// library carries it) told to keep little freed memory back, so that the memory watched is the
// memory used.
std::vector<std::string> workerEnvironment() {
  std::vector<std::string> env;
  bool asan = false;
  for (char** e = environ; e && *e; ++e) {
    std::string entry = *e;
    if (entry.rfind("ASAN_OPTIONS=", 0) == 0) {
      entry += ":quarantine_size_mb=16:thread_local_quarantine_size_kb=256";
      asan = true;
    }
    env.push_back(std::move(entry));
  }
  if (!asan) env.push_back("ASAN_OPTIONS=quarantine_size_mb=16:thread_local_quarantine_size_kb=256");
  return env;
}

std::string folderOf(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
}

std::map<void*, size_t>& mappedBuffers() {
  static auto* buffers = new std::map<void*, size_t>();
  return *buffers;
}
std::mutex g_mappedLock;

}  // namespace

// ---- A worker ------------------------------------------------------------------------------------

class Worker {
 public:
  static std::unique_ptr<Worker> start();
  ~Worker() { end(false); }

  pid_t pid() const { return pid_; }
  int socket() const { return socket_; }
  bool alive() const { return pid_ > 0; }
  bool yielded = false;
  bool yieldCounted = false;  // its yield freed its place in the pool (Pool::yielded)
  Clock::time_point idleSince;

  // Ends the worker: killed at once (`kill`), or let go (its socket closed, it leaves by itself).
  // Returns how it ended as a reason ("" when it was let go and left).
  std::string end(bool kill);

 private:
  Worker(pid_t pid, int socket) : pid_(pid), socket_(socket) {}
  pid_t pid_ = -1;
  int socket_ = -1;
};

namespace {

// Waits for one message on `socket` for at most `within`; false when none came.
bool receiveWithin(int socket, std::chrono::milliseconds within, std::string& message) {
  pollfd p{socket, POLLIN, 0};
  int n;
  do n = poll(&p, 1, int(within.count()));
  while (n < 0 && errno == EINTR);
  std::vector<int> fds;
  const bool got = n > 0 && wire::receive(socket, message, fds);
  wire::closeAll(fds);
  return got;
}

// The first worker process, which loads the libraries once and forks every worker from itself
// (see worker_main.cpp). Started with the first worker the front needs; started again if it ends.
class Spawner {
 public:
  // A new worker's process id, talking on `socket` (the worker's end of a pair).
  pid_t fork(int socket) {
    std::lock_guard<std::mutex> lock(mutex_);
    for (int attempt = 0; attempt < 2; ++attempt) {
      if (pid_ <= 0) startLocked();
      std::string answer;
      if (wire::send(socket_, "fork", {socket}) && receiveWithin(socket_, kAnswerWithin, answer)) {
        const pid_t pid = pid_t(atol(answer.c_str()));
        if (pid > 0) return pid;
        fail("the codec library cannot start a worker");
      }
      endLocked();
    }
    fail("the codec library's worker processes cannot be started");
  }

  // The wait status of a worker that has ended or is ending; -1 when it cannot be known.
  int reap(pid_t pid) {
    std::lock_guard<std::mutex> lock(mutex_);
    std::string answer;
    if (pid_ <= 0 || !wire::send(socket_, "wait " + std::to_string(pid), {}) ||
        !receiveWithin(socket_, kAnswerWithin, answer))
      return -1;
    return atoi(answer.c_str());
  }

 private:
  static constexpr std::chrono::milliseconds kAnswerWithin{10000};

  void startLocked() {
    int pair[2];
    if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0)
      fail("the codec library cannot start its workers: %s", strerror(errno));
    const std::string program = frontFolder() + "/" + wire::kWorkerName;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pair[1], wire::kWorkerSocket);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    // Signals the program blocks or ignores are not the workers' business.
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setsigdefault(&attributes, &all);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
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
    // Its libraries loaded, it says so; one that cannot load them ends instead.
    std::string hello;
    if (!receiveWithin(socket_, kStartWithin, hello) || hello != "ready") {
      endLocked();
      fail("the codec library's worker processes did not start");
    }
  }

  void endLocked() {
    if (pid_ <= 0) return;
    kill(pid_, SIGKILL);
    close(socket_);
    int status;
    while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
    socket_ = -1;
  }

  std::mutex mutex_;
  pid_t pid_ = -1;
  int socket_ = -1;
};

Spawner& spawner() {
  static auto* s = new Spawner();
  return *s;
}

}  // namespace

std::unique_ptr<Worker> Worker::start() {
  int pair[2];
  if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0)
    fail("the codec library cannot start a worker: %s", strerror(errno));
  pid_t pid;
  try {
    pid = spawner().fork(pair[1]);
  } catch (...) {
    close(pair[0]);
    close(pair[1]);
    throw;
  }
  close(pair[1]);
  std::unique_ptr<Worker> w(new Worker(pid, pair[0]));
  std::string hello;
  if (!receiveWithin(w->socket_, kStartWithin, hello) || hello != "ready") {
    const std::string how = w->end(true);
    fail("the codec library's worker did not start (%s)", how.c_str());
  }
  return w;
}

std::string Worker::end(bool kill) {
  if (pid_ <= 0) return {};
  if (kill) ::kill(pid_, SIGKILL);
  if (socket_ >= 0) close(socket_);
  socket_ = -1;
  const int status = spawner().reap(pid_);
  pid_ = -1;
  if (status < 0) return "ended";
  if (WIFSIGNALED(status)) {
    const int sig = WTERMSIG(status);
    const char* name = strsignal(sig);
    return std::string("ended on this file (") + (name ? name : "a signal") + ")";
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) != 0)
    return "ended on this file (exit code " + std::to_string(WEXITSTATUS(status)) + ")";
  return "ended";
}

// ---- The pool ----------------------------------------------------------------------------------

namespace {

class Pool {
 public:
  // An idle worker, or a new one; waits while as many run as may (looking at `cancelled`).
  template <typename Cancelled>
  std::unique_ptr<Worker> take(const Cancelled& cancelled) {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      dropStale(lock);
      if (!idle_.empty()) {
        std::unique_ptr<Worker> w = std::move(idle_.back());
        idle_.pop_back();
        ++busy_;
        return w;
      }
      // Workers that yielded (slow files, on a busy machine) do not hold a place: however many a
      // folder holds, an ordinary call still gets a worker of its own.
      if (live_ - slow_ < cap()) {
        ++live_;
        ++busy_;
        lock.unlock();
        try {
          return Worker::start();
        } catch (...) {
          lock.lock();
          --live_;
          --busy_;
          throw;
        }
      }
      changed_.wait_for(lock, kLook * 5);
      if (cancelled()) fail("cancelled");
    }
  }

  // A worker done with its call: kept for the next, or let go.
  void give(std::unique_ptr<Worker> w) {
    std::unique_ptr<Worker> gone;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      --busy_;
      if (w->yieldCounted) --slow_;
      if (w->alive() && !w->yielded && idle_.size() < kKeptIdle) {
        w->idleSince = Clock::now();
        idle_.push_back(std::move(w));
      } else {
        --live_;
        gone = std::move(w);
      }
    }
    changed_.notify_all();
    if (gone) gone->end(!gone->alive());
  }

  size_t busy() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return busy_;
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

  void dropStale(std::unique_lock<std::mutex>& lock) {
    std::vector<std::unique_ptr<Worker>> stale;
    const Clock::time_point now = Clock::now();
    for (auto it = idle_.begin(); it != idle_.end();) {
      if (now - (*it)->idleSince > kIdleFor) {
        stale.push_back(std::move(*it));
        it = idle_.erase(it);
        --live_;
      } else {
        ++it;
      }
    }
    if (stale.empty()) return;
    lock.unlock();
    stale.clear();  // let go: each leaves as its socket closes
    lock.lock();
  }

  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::unique_ptr<Worker>> idle_;
  size_t live_ = 0;
  size_t busy_ = 0;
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

void* mapAnswer(int fd, size_t size) {
  void* p = wire::mapMemoryFile(fd, size);
  if (!p) fail("the codec library cannot map a worker's result: %s", strerror(errno));
  std::lock_guard<std::mutex> lock(g_mappedLock);
  mappedBuffers()[p] = size ? size : 1;
  return p;
}

// Waits for the worker's reply, watching it. Throws Failure with the reason when it ends first.
void awaitReply(Worker& w, bool pooled, Request& request, std::string& message,
                std::vector<int>& fds) {
  const Clock::time_point started = Clock::now();
  const uint64_t rest = residentBytes(w.pid());
  const uint64_t given = threadLimits().memory;
  const uint64_t most =
      given ? rest + given * kGrantNumerator / kGrantDenominator + kSlack : UINT64_MAX;
  uint64_t ticks = processorTicks(w.pid());
  Clock::time_point lastProgress = started;
  auto ended = [&](const std::string& how) -> std::string {
    return request.what + " " + how;
  };
  for (;;) {
    pollfd p{w.socket(), POLLIN, 0};
    const int n = poll(&p, 1, int(kLook.count()));
    if (n > 0 && (p.revents & POLLIN)) {
      if (!wire::receive(w.socket(), message, fds)) {
        const std::string how = w.end(true);
        fail("%s", ended(how.empty() ? "ended" : how).c_str());
      }
      if (message != wire::kAskQuit) return;
      // The library asks whether to stop, where it always did (a conversion between its pages).
      const bool quit = request.quit && request.quit(request.quitArgument);
      if (!wire::send(w.socket(), quit ? "1" : "0", {})) {
        const std::string how = w.end(true);
        fail("%s", ended(how.empty() ? "ended" : how).c_str());
      }
      continue;
    }
    if (n > 0 && (p.revents & (POLLHUP | POLLERR))) {
      const std::string how = w.end(false);
      fail("%s", ended(how.empty() ? "ended" : how).c_str());
    }
    if (threadCancelled() || (request.quit && request.quit(request.quitArgument))) {
      w.end(true);
      fail("cancelled");
    }
    const uint64_t now = residentBytes(w.pid());
    if (now > most) {
      w.end(true);
      fail(RASTCORE_MORE_MEMORY "%s took more than the %llu MB it was given for this file",
           request.what.c_str(), (unsigned long long)(given >> 20));
    }
    const Clock::time_point t = Clock::now();
    if (const uint64_t used = processorTicks(w.pid()); used != ticks) {
      ticks = used;
      lastProgress = t;
    }
    if (t - lastProgress > stuckAfter()) {
      w.end(true);
      fail("%s stopped working on this file and was ended", request.what.c_str());
    }
    if (t - started > kLongestCall) {
      w.end(true);
      fail("%s ran past its time on this file and was ended", request.what.c_str());
    }
    if (!w.yielded && t - started > kYieldAfter && pool().busy() > processors()) {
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
  if (!w->alive()) {
    if (!request.writes.empty()) removeLeftovers(folderOf(request.writes));
    fail("%s ended earlier on this file", request.what.c_str());
  }

  wire::Writer head;
  head.u32(uint32_t(request.op));
  head.u64(uint64_t(maxPixels()));
  // The folder of temporary files the caller's process has now (a writer's file made in memory
  // goes there), which may have changed since the worker started.
  head.text(tempFolder().c_str());
  const std::string message = head.data() + request.args.data();
  if (!wire::send(w->socket(), message, request.fds)) {
    const std::string how = w->end(true);
    if (!request.writes.empty()) removeLeftovers(folderOf(request.writes));
    fail("%s %s", request.what.c_str(), how.empty() ? "ended" : how.c_str());
  }
  wire::closeAll(request.fds);

  std::string reply;
  std::vector<int> fds;
  try {
    awaitReply(*w, bound == nullptr, request, reply, fds);
  } catch (...) {
    if (!request.writes.empty()) removeLeftovers(folderOf(request.writes));
    throw;
  }
  Answer answer;
  try {
    wire::Reader r(reply);
    answer.reply.error = r.text();
    answer.reply.value = r.u64();
    answer.reply.hasBuffer = r.flag();
    answer.reply.bufferSize = r.u64();
    for (int32_t& out : answer.reply.outs) out = r.i32();
    if (answer.reply.hasBuffer) {
      if (fds.empty()) fail("the codec worker's reply lacks its result");
      answer.buffer = mapAnswer(fds.front(), size_t(answer.reply.bufferSize));
    }
  } catch (...) {
    wire::closeAll(fds);
    throw;
  }
  wire::closeAll(fds);
  return answer;
}

KeptWorker::KeptWorker() : worker_(pool().take([] { return threadCancelled(); })) {}

KeptWorker::~KeptWorker() {
  if (worker_) pool().give(std::move(worker_));
}

bool KeptWorker::alive() const { return worker_ && worker_->alive(); }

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
