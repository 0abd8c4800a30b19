// pelmora-codec-worker: the codec library's worker processes. The front (librastcore.so, in the
// program) starts this program once, as the spawner, with its socket on descriptor 3: it loads
// librastcore-oiio.so (OpenImageIO and the libraries under it, never loaded in the program), shuts
// itself in (confine.h, sandbox.h) and then forks a worker each time the front asks. A worker
// serves one call (or one write handle's calls): it takes its files, binds itself to them, runs
// the call through the library and answers; the front then ends it. Whatever those libraries do
// (a crash, an abort, memory without end, a loop without end, code a file smuggled in) ends at
// most that worker, which reaches nothing but its call's files.
//
// The spawner ends when its socket closes (the program let it go, or is gone), and its workers
// with it.
#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "rastcore/base/internal.h"
#include "rastcore/rastcore_api.h"
#include "rastcore/wire/calls.h"
#include "rastcore/wire/wire.h"
#include "rastcore/worker/confine.h"
#include "rastcore/worker/sandbox.h"

using namespace rastcore;
using namespace rastcore::wire;

namespace {

// Where the spawner keeps what its workers write to their standard error, and the log of what
// their filter would refuse (learning only).
constexpr int kLearnLog = 4;

// ---- The library ----------------------------------------------------------------------------------

struct Library {
  decltype(&::c_set_max_imagesize) c_set_max_imagesize = nullptr;
  decltype(&::c_get_lasterror) c_get_lasterror = nullptr;
  decltype(&::c_free_resource) c_free_resource = nullptr;
#define WORKER_MEMBER(op, name) decltype(&::name) name = nullptr;
  RASTCORE_CALLS(WORKER_MEMBER)
#undef WORKER_MEMBER
};

Library g_lib;

std::string ownFolder() {
  char path[4096];
  const ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
  if (n <= 0) return ".";
  path[n] = '\0';
  const std::string p = path;
  const size_t slash = p.find_last_of('/');
  return slash == std::string::npos ? "." : slash == 0 ? "/" : p.substr(0, slash);
}

bool loadLibrary() {
  const std::string path = ownFolder() + "/librastcore-oiio.so";
  void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle) {
    const char* why = dlerror();
    fprintf(stderr, "pelmora-codec-worker: %s\n", why ? why : path.c_str());
    return false;
  }
  bool ok = true;
  auto look = [&](auto& fn, const char* name) {
    fn = reinterpret_cast<std::remove_reference_t<decltype(fn)>>(dlsym(handle, name));
    if (!fn) {
      fprintf(stderr, "pelmora-codec-worker: librastcore-oiio.so has no %s\n", name);
      ok = false;
    }
  };
  look(g_lib.c_set_max_imagesize, "c_set_max_imagesize");
  look(g_lib.c_get_lasterror, "c_get_lasterror");
  look(g_lib.c_free_resource, "c_free_resource");
#define WORKER_LOOK_UP(op, name) look(g_lib.name, #name);
  RASTCORE_CALLS(WORKER_LOOK_UP)
#undef WORKER_LOOK_UP
  return ok;
}

// ---- A call ---------------------------------------------------------------------------------------

// A buffer of the caller's, carried as a memory file and mapped here.
class Given {
 public:
  Given(int fd, size_t size) : size_(size) {
    data_ = mapMemoryFile(fd, size_);
    if (!data_) fail("the codec worker cannot map a buffer");
  }
  ~Given() { munmap(data_, size_ ? size_ : 1); }
  Given(const Given&) = delete;
  Given& operator=(const Given&) = delete;
  const unsigned char* bytes() const { return static_cast<const unsigned char*>(data_); }

 private:
  void* data_ = nullptr;
  size_t size_ = 0;
};

// One argument as it came.
struct Slot {
  std::string text;
  bool null = true;
  int64_t number = 0;
  int32_t out = 0;
  bool given = false;
  std::unique_ptr<Given> buffer;
  std::vector<std::string> texts;
  std::vector<const char*> pointers;
};

// The id of the call being served, which its questions to the front carry.
uint64_t g_callId = 0;

// Asks the front whether the conversion is to stop; a front that does not answer stops it.
bool askFront(const char*) {
  Writer ask(Kind::AskQuit, g_callId);
  if (!send(kSocket, ask.data(), {})) return true;
  for (;;) {
    std::string answer;
    std::vector<int> fds;
    if (!receive(kSocket, answer, fds, 1024, 0)) return true;
    try {
      Reader r(answer);
      const Head head = headOf(r);
      if (head.kind == Kind::QuitAnswer && head.id == g_callId) return r.flag();
    } catch (const std::exception&) {
      return true;
    }
  }
}

template <typename T>
T as(Slot& s) {
  if constexpr (std::is_same_v<T, const char*>) {
    return s.null ? nullptr : s.text.c_str();
  } else if constexpr (std::is_same_v<T, int32_t>) {
    return int32_t(s.number);
  } else if constexpr (std::is_same_v<T, bool>) {
    return s.number != 0;
  } else if constexpr (std::is_same_v<T, int32_t*>) {
    return s.given ? &s.out : nullptr;
  } else if constexpr (std::is_same_v<T, const unsigned char*>) {
    return s.buffer ? s.buffer->bytes() : nullptr;
  } else if constexpr (std::is_same_v<T, const char**>) {
    return s.given ? s.pointers.data() : nullptr;
  } else if constexpr (std::is_same_v<T, void*>) {
    return reinterpret_cast<void*>(uintptr_t(s.number));
  } else if constexpr (std::is_same_v<T, uint64_t>) {
    return uint64_t(s.number);
  } else {
    static_assert(std::is_same_v<T, rastcore_quit_fn>);
    return s.number ? &askFront : nullptr;
  }
}

// What a call made: the answer's fields and the buffer the library handed out.
struct Made {
  std::string error;
  uint64_t value = 0;
  void* buffer = nullptr;
  size_t size = 0;
  int32_t outs[3] = {0, 0, 0};
};

// Reads argument `i` of a call of shape `s`.
void unpack(const Shape& s, int i, Reader& r, Slot* slots, const std::vector<int>& buffers,
            size_t& nextBuffer) {
  Slot& slot = slots[i];
  switch (s.args[i]) {
    case Arg::Source:
    case Arg::Target:
    case Arg::Rewritten:
    case Arg::Text:
    case Arg::Config:
      slot.text = r.text(&slot.null);
      return;
    case Arg::Int:
    case Arg::Length:
    case Arg::Count:
      slot.number = r.i32();
      return;
    case Arg::Flag:
    case Arg::Quit:
      slot.number = r.flag() ? 1 : 0;
      return;
    case Arg::Out:
      slot.given = r.flag();
      slot.out = r.i32();
      return;
    case Arg::Pixels:
    case Arg::Palette:
    case Arg::Indices: {
      const int64_t length = r.i64();
      if (length < 0) return;
      if (nextBuffer >= buffers.size()) fail("the codec worker's call lacks a buffer");
      slot.buffer = std::make_unique<Given>(buffers[nextBuffer++], size_t(length));
      return;
    }
    case Arg::Texts: {
      slot.given = r.flag();
      const uint32_t n = r.u32();
      if (n > kMostTexts) fail("the codec worker's call carries too many texts");
      std::vector<bool> nulls;
      for (uint32_t k = 0; k < n; ++k) {
        bool null = false;
        slot.texts.push_back(r.text(&null));
        nulls.push_back(null);
      }
      for (uint32_t k = 0; k < n; ++k)
        slot.pointers.push_back(nulls[k] ? nullptr : slot.texts[k].c_str());
      return;
    }
    case Arg::Handle:
      slot.number = int64_t(r.u64());
      return;
    case Arg::ConfigLength: {
      // Never more than the bytes that came (a null config keeps the length given, which the
      // library refuses without reading anything).
      const uint64_t n = r.u64();
      const Slot& config = slots[i - 1];
      slot.number = int64_t(config.null ? n : std::min<uint64_t>(n, config.text.size()));
      return;
    }
    case Arg::QuitArgument:
      return;
  }
}

template <Op op, typename R, typename... A, size_t... I>
R invoke(R (*fn)(A...), Slot* slots, std::index_sequence<I...>) {
  return fn(as<A>(slots[I])...);
}

// Unpacks the call `op` as its shape says, runs it through the library's `fn`, and packs what it
// made as its shape says.
template <Op op, typename R, typename... A>
void run(R (*fn)(A...), Reader& r, const std::vector<int>& buffers, Made& m) {
  const Shape& s = shapeOf(op);
  Slot slots[kMostArgs];
  size_t nextBuffer = 0;
  for (int i = 0; i < s.count; ++i) unpack(s, i, r, slots, buffers, nextBuffer);
  if (!r.done()) fail("the codec worker's call holds more than its arguments");
  const R result = invoke<op>(fn, slots, std::index_sequence_for<A...>{});
  int k = 0;
  int firstOut = -1;
  for (int i = 0; i < s.count && k < 3; ++i) {
    if (s.args[i] != Arg::Out) continue;
    if (firstOut < 0) firstOut = slots[i].out;
    m.outs[k++] = slots[i].out;
  }
  if constexpr (std::is_same_v<R, bool>) {
    m.value = result ? 1 : 0;
  } else if constexpr (std::is_same_v<R, int32_t>) {
    m.value = uint64_t(int64_t(result));
  } else if constexpr (std::is_same_v<R, void*>) {
    m.value = uint64_t(reinterpret_cast<uintptr_t>(result));
  } else {
    m.buffer = result;
    if (result)
      m.size = s.result == Result::NulText ? strlen(reinterpret_cast<const char*>(result)) + 1
                                           : size_t(firstOut > 0 ? firstOut : 0);
  }
}

void runOp(Op op, Reader& r, const std::vector<int>& buffers, Made& m) {
  switch (op) {
#define WORKER_RUN(name, fn)                    \
  case Op::name:                                \
    run<Op::name>(g_lib.fn, r, buffers, m);     \
    return;
    RASTCORE_CALLS(WORKER_RUN)
#undef WORKER_RUN
  }
  fail("the codec worker does not know call %u", unsigned(op));
}

// Whether this worker has taken its call's files (and been bound to them).
bool g_bound = false;

// Takes the files a call is granted (the first call of a worker, which binds it to them).
void takeFiles(Reader& r, std::vector<int>& fds) {
  const uint32_t count = r.u32();
  if (count > 4 || count > fds.size()) fail("the codec worker's call lacks its files");
  if (g_bound && count) fail("a codec worker takes one call's files");
  std::vector<confine::CallFile> files;
  for (uint32_t i = 0; i < count; ++i) {
    const uint32_t kind = r.u32();
    const std::string path = r.text();
    if (kind != uint32_t(Grant::Read) && kind != uint32_t(Grant::Write))
      fail("the codec worker's call grants what it cannot");
    files.push_back({fds[i], kind == uint32_t(Grant::Write)});
    if (kind == uint32_t(Grant::Write)) grantOutput(path);
  }
  if (!g_bound) {
    // Without Landlock in the kernel, the filter alone holds (the README says what that leaves).
    if (const char* why = confine::bindToFiles(files); why && confine::landlockVersion() > 0)
      fail("the codec worker cannot be bound to its files: %s", why);
    g_bound = true;
  }
  for (uint32_t i = 0; i < count; ++i) close(fds[i]);
  fds.erase(fds.begin(), fds.begin() + count);
}

// Answers one call; false once the socket is gone.
bool serve(int64_t& pixelLimit) {
  std::string message;
  std::vector<int> fds;
  if (!receive(kSocket, message, fds, kMostCall, kMostFds)) return false;
  Made made;
  int bufferFd = -1;
  uint64_t id = 0;
  try {
    Reader r(message);
    const Head head = headOf(r);
    if (head.kind != Kind::Call) fail("the codec worker was sent what is not a call");
    id = g_callId = head.id;
    const uint32_t op = r.u32();
    const int64_t limit = int64_t(r.u64());
    const std::string temporary = r.text();
    if (!isOp(op)) fail("the codec worker does not know call %u", op);
    if (temporary != tempFolder()) setenv("TMPDIR", temporary.c_str(), 1);
    if (limit != pixelLimit && limit > 0 && limit <= INT32_MAX) {
      g_lib.c_set_max_imagesize(int32_t(limit));
      pixelLimit = limit;
    }
    takeFiles(r, fds);
    runOp(Op(op), r, fds, made);
    const char* error = g_lib.c_get_lasterror();
    made.error = error ? error : "";
    if (made.buffer) {
      bufferFd = sealedMemoryFileWith(made.buffer, made.size);
      g_lib.c_free_resource(made.buffer);
      made.buffer = nullptr;
      if (bufferFd < 0) fail("the codec worker cannot hand over its result: %s", strerror(errno));
    }
  } catch (const std::exception& e) {
    if (made.buffer) g_lib.c_free_resource(made.buffer);
    made = Made{};
    made.error = e.what();
  }
  closeAll(fds);
  Writer w(Kind::Answer, id);
  w.text(made.error.c_str());
  w.u64(made.value);
  w.flag(bufferFd >= 0);
  w.u64(bufferFd >= 0 ? made.size : 0);
  for (int32_t out : made.outs) w.i32(out);
  std::vector<int> sent;
  if (bufferFd >= 0) sent.push_back(bufferFd);
  const bool ok = send(kSocket, w.data(), sent);
  closeAll(sent);
  return ok;
}

// ---- A worker ---------------------------------------------------------------------------------------

// In the process just forked: its socket on descriptor 3, its standard error the spawner's pipe,
// no other descriptor; its filter; ready; its call.
[[noreturn]] void beWorker(int socket, int errors, pid_t spawner, int learnLog) {
  // The spawner's end (it ends with the program's) is the worker's at once.
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (getppid() != spawner) _exit(0);
  if (dup2(socket, kSocket) < 0 || dup2(errors, STDERR_FILENO) < 0) _exit(3);
  syscall(SYS_close_range, unsigned(learnLog >= 0 ? kLearnLog + 1 : kSocket + 1), ~0u, 0u);
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  signal(SIGCHLD, SIG_DFL);
  if (const char* why = sandbox::filterWorker(getpid(), learnLog)) {
    fprintf(stderr, "pelmora-codec-worker: %s\n", why);
    _exit(4);
  }
  if (!send(kSocket, Writer(Kind::Ready, 0).data(), {})) _exit(0);
  int64_t pixelLimit = 0;
  while (serve(pixelLimit)) {
  }
  // The front let this worker go: nothing to flush, nothing to free.
  _exit(0);
}

// ---- The spawner ----------------------------------------------------------------------------------

// What workers write to their standard error, passed on to the program's a line at a time as
// plain printable text (a worker taken over could otherwise write a terminal's control sequences),
// and no more than so much at a time.
class ErrorLines {
 public:
  void take(int fd) {
    char chunk[4096];
    const ssize_t n = read(fd, chunk, sizeof chunk);
    if (n <= 0) return;
    for (ssize_t i = 0; i < n; ++i) {
      const unsigned char c = static_cast<unsigned char>(chunk[i]);
      if (c == '\n' || line_.size() >= 1000) {
        flush();
        if (c == '\n') continue;
      }
      line_ += (c >= 0x20 && c < 0x7f) || c == '\t' ? char(c) : '?';
    }
  }

 private:
  void flush() {
    const auto now = std::chrono::steady_clock::now();
    if (now - windowStart_ > std::chrono::seconds(10)) {
      if (dropped_)
        fprintf(stderr, "pelmora-codec-worker: (%zu more bytes not shown)\n", dropped_);
      windowStart_ = now;
      shown_ = 0;
      dropped_ = 0;
    }
    if (shown_ + line_.size() > 64 * 1024) {
      dropped_ += line_.size() + 1;
    } else {
      shown_ += line_.size() + 1;
      fprintf(stderr, "pelmora-codec-worker: %s\n", line_.c_str());
    }
    line_.clear();
  }

  std::string line_;
  std::chrono::steady_clock::time_point windowStart_{};
  size_t shown_ = 0;
  size_t dropped_ = 0;
};

[[noreturn]] void beSpawner(bool namespaces) {
  const sandbox::Learning learning = sandbox::learning();
  int learnLog = -1;
  if (learning.on) {
    const int fd = open(learning.file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd >= 0 && dup2(fd, kLearnLog) == kLearnLog) learnLog = kLearnLog;
    if (fd >= 0 && fd != kLearnLog) close(fd);
  }
  int errorPipe[2];
  if (pipe2(errorPipe, O_CLOEXEC) != 0) _exit(5);
  fcntl(errorPipe[0], F_SETFL, O_NONBLOCK);
  sigset_t child;
  sigemptyset(&child);
  sigaddset(&child, SIGCHLD);
  sigprocmask(SIG_BLOCK, &child, nullptr);
  const int ends = signalfd(-1, &child, SFD_CLOEXEC | SFD_NONBLOCK);
  if (ends < 0) _exit(5);

  std::string held = namespaces ? confine::enterNamespaces() : "";
  confine::dropPrivileges(held.find("user") != std::string::npos);
  const char* filtered = learning.on ? "learning" : sandbox::filterSpawner();
  if (filtered && !learning.on) {
    fprintf(stderr, "pelmora-codec-worker: %s\n", filtered);
    _exit(4);
  }
  // Ready, with what holds here.
  Writer ready(Kind::Ready, 0);
  const std::string facts = "namespaces: " + (held.empty() ? std::string("none") : held) +
                            "; Landlock: " + std::to_string(confine::landlockVersion());
  ready.text(facts.c_str());
  if (!send(kSocket, ready.data(), {})) _exit(0);

  const pid_t self = getpid();
  std::set<pid_t> forgotten;
  ErrorLines errorLines;
  auto reapForgotten = [&] {
    for (auto it = forgotten.begin(); it != forgotten.end();) {
      int status;
      if (waitpid(*it, &status, WNOHANG) != 0) it = forgotten.erase(it);
      else ++it;
    }
  };
  for (;;) {
    pollfd p[3] = {{kSocket, POLLIN, 0}, {ends, POLLIN, 0}, {errorPipe[0], POLLIN, 0}};
    if (poll(p, 3, -1) < 0) {
      if (errno == EINTR) continue;
      _exit(0);
    }
    if (p[2].revents & POLLIN) errorLines.take(errorPipe[0]);
    if (p[1].revents & POLLIN) {
      signalfd_siginfo info;
      while (read(ends, &info, sizeof info) == ssize_t(sizeof info)) {
      }
      reapForgotten();
    }
    if (!(p[0].revents & (POLLIN | POLLHUP | POLLERR))) continue;
    std::string message;
    std::vector<int> fds;
    if (!receive(kSocket, message, fds, 1024, 1)) _exit(0);
    try {
      Reader r(message);
      const Head head = headOf(r);
      if (head.kind == Kind::Fork && fds.size() == 1) {
        const pid_t pid = fork();
        if (pid == 0) beWorker(fds[0], errorPipe[1], self, learnLog);
        // Known by its pidfd from here on: taken now, while it cannot have been reaped.
        const int pidfd = pid > 0 ? int(syscall(SYS_pidfd_open, pid, 0)) : -1;
        Writer answer(Kind::Forked, head.id);
        answer.i64(pidfd >= 0 ? pid : -1);
        std::vector<int> sent;
        if (pidfd >= 0) sent.push_back(pidfd);
        if (pid > 0 && pidfd < 0) {
          kill(pid, SIGKILL);
          forgotten.insert(pid);
        }
        const bool ok = send(kSocket, answer.data(), sent);
        closeAll(sent);
        if (!ok) _exit(0);
      } else if (head.kind == Kind::Status) {
        // Never waits: a worker that has not ended is said to be running.
        const pid_t pid = pid_t(r.i64());
        int status = 0;
        const pid_t got = pid > 0 ? waitpid(pid, &status, WNOHANG) : -1;
        Writer answer(Kind::Ended, head.id);
        answer.i64(got == pid ? int64_t(status) : got == 0 ? kRunning : kUnknown);
        if (!send(kSocket, answer.data(), {})) _exit(0);
      } else if (head.kind == Kind::Forget) {
        const pid_t pid = pid_t(r.i64());
        if (pid > 0) forgotten.insert(pid);
        reapForgotten();
      }
    } catch (const std::exception&) {
    }
    closeAll(fds);
  }
}

}  // namespace

int main() {
  // (Descriptors 0 to 3 are what the front gave; nothing else is open.)
  const bool namespaces = confine::namespacesWork();
  if (!loadLibrary()) return 2;
  beSpawner(namespaces);
}
