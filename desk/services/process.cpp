/*
 * Starts child processes, moves their output to callbacks and collects their exit status.
 * launchChild() resolves the program, makes the requested pipes and wraps the started process in a
 * Child; pumpChild() then polls that child's pipes and its process descriptor until both sides are
 * finished. The child's mutex guards the reaped flag and exit code, and it also keeps signal()
 * from using a pid that is being reaped. A Child destroyed before its reap passes its pid to a
 * detached thread.
 */
#include "desk/services/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <Poco/Exception.h>
#include <Poco/Pipe.h>
#include <Poco/Process.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <thread>

namespace desk {

namespace {

// How long the pipes may stay silent, after the child has ended, before a grandchild holding
// them open is assumed.
constexpr int kQuietAfterEndMs = 200;
// The wake-up interval where the system gives no process descriptor.
constexpr int kPollWithoutPidfdMs = 50;

// Adds one flag to those already set. The descriptor flags and the status flags go through
// different fcntl commands, so the caller names the matching get and set pair.
void setFlag(int fd, int getCommand, int setCommand, int flag) {
  if (fd < 0) return;
  const int flags = fcntl(fd, getCommand);
  if (flags >= 0) fcntl(fd, setCommand, flags | flag);
}

void closeOnExec(const Poco::Pipe& pipe) {
  setFlag(pipe.readHandle(), F_GETFD, F_SETFD, FD_CLOEXEC);
  setFlag(pipe.writeHandle(), F_GETFD, F_SETFD, FD_CLOEXEC);
}

bool isRunnableFile(const std::string& path) {
  struct stat st;
  // The regular-file test matters because a folder usually has its execute bit set and would pass
  // access() alone.
  return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(path.c_str(), X_OK) == 0;
}

bool isFolder(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// A path as the child will see it: relative paths are taken in its folder.
std::string inFolder(const std::string& path, const std::string& cwd) {
  if (path.empty() || path[0] == '/' || cwd.empty()) return path;
  return cwd + "/" + path;
}

}  // namespace

void ignoreBrokenPipes() {
  // The static initialiser runs once even when several threads arrive together.
  static const bool done = [] {
    struct sigaction action {};
    action.sa_handler = SIG_IGN;
    sigemptyset(&action.sa_mask);
    sigaction(SIGPIPE, &action, nullptr);
    return true;
  }();
  (void)done;
}

// An exit with code 3 gives 3, and an end by SIGKILL (9) gives 137. A status that is neither an
// exit nor a death by signal gives -1.
int exitCodeFromStatus(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

std::string resolveProgram(const std::string& program, const std::string& cwd,
                           const std::string* path) {
  if (program.empty()) return std::string();
  // A slash anywhere in the name turns off the PATH search, as it does for exec.
  if (program.find('/') != std::string::npos) {
    const std::string file = inFolder(program, cwd);
    return isRunnableFile(file) ? file : std::string();
  }
  std::string search;
  if (path != nullptr) {
    search = *path;
  } else {
    const char* variable = std::getenv("PATH");
    search = variable != nullptr ? variable : "/bin:/usr/bin";  // exec's own default
  }
  size_t start = 0;
  for (;;) {
    // With "/bin::/usr/bin" the rounds see "/bin", an empty entry taken as ".", and "/usr/bin".
    // Clamping to the size makes the last entry end at the end of the string, which also ends the
    // loop.
    const size_t end = std::min(search.find(':', start), search.size());
    const std::string folder = search.substr(start, end - start);
    const std::string file = inFolder((folder.empty() ? "." : folder) + "/" + program, cwd);
    if (isRunnableFile(file)) return file;
    if (end == search.size()) break;
    start = end + 1;
  }
  return std::string();
}

Child::Child(pid_t pid, std::shared_ptr<Poco::Pipe> input, std::shared_ptr<Poco::Pipe> output,
             std::shared_ptr<Poco::Pipe> error)
    : pid_(pid), input_(std::move(input)), output_(std::move(output)), error_(std::move(error)) {
  // Not reaped yet, so the pid is still this child's.
  pidfd_ = static_cast<int>(syscall(SYS_pidfd_open, pid_, 0));
  if (pidfd_ >= 0) setFlag(pidfd_, F_GETFD, F_SETFD, FD_CLOEXEC);
}

Child::~Child() {
  if (pidfd_ >= 0) close(pidfd_);
  // Without this hand-over the child would remain a zombie after its end.
  if (!reaped()) reapInBackground(pid_);
}

// The caller holds mutex_, so the flag and the code change together for other threads.
void Child::recordStatus(int status) {
  reaped_ = true;
  exitCode_ = exitCodeFromStatus(status);
}

// Reaping and setting the flag happen under one lock. signal() takes the same lock, so it sees
// either a pid that is still this child's or reaped_ set.
bool Child::tryReap() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (reaped_) return true;
  int status = 0;
  pid_t result;
  while ((result = waitpid(pid_, &status, WNOHANG)) < 0 && errno == EINTR) {
  }
  if (result == pid_) {
    recordStatus(status);
  } else if (result < 0 && errno == ECHILD) {
    reaped_ = true;  // reaped elsewhere: it has ended, its code is unknown
  }
  return reaped_;
}

int Child::wait() {
  // Wait for the end without reaping (so the pid stays this child's while signal() may run),
  // then reap under the lock.
  siginfo_t info{};
  // WNOWAIT leaves the child waitable, and the lock is not held during this long wait, so signal()
  // can still end the child meanwhile.
  while (!reaped() && waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT) < 0 &&
         errno == EINTR) {
  }
  while (!tryReap()) {
    // Only a child reaped by someone else between the two calls gets here; tryReap sees ECHILD.
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return exitCode();
}

bool Child::reaped() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return reaped_;
}

int Child::exitCode() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return exitCode_;
}

bool Child::signal(int signalNumber) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (reaped_) return false;
  return ::kill(pid_, signalNumber) == 0;
}

std::shared_ptr<Child> launchChild(const ChildSpec& spec) {
  // Done before any pipe exists, so writing to a child that has already ended gives an error
  // instead of ending this process.
  ignoreBrokenPipes();
  const auto refuse = [&spec] {
    throw Poco::SystemException("Cannot launch process", spec.program);
  };
  if (!spec.cwd.empty() && !isFolder(spec.cwd)) refuse();
  const auto pathVariable = spec.env.find("PATH");
  const std::string file = resolveProgram(
      spec.program, spec.cwd, pathVariable == spec.env.end() ? nullptr : &pathVariable->second);
  if (file.empty()) refuse();

  std::shared_ptr<Poco::Pipe> input, output, error;
  if (spec.pipeInput) input = std::make_shared<Poco::Pipe>();
  if (spec.pipeOutput) output = std::make_shared<Poco::Pipe>();
  if (spec.pipeError) error = std::make_shared<Poco::Pipe>();
  for (const auto* pipe : {input.get(), output.get(), error.get()}) {
    if (pipe != nullptr) closeOnExec(*pipe);
  }
  const Poco::Process::Args args(spec.args.begin(), spec.args.end());
  const Poco::Process::Env env(spec.env.begin(), spec.env.end());
  const Poco::ProcessHandle handle =
      Poco::Process::launch(file, args, spec.cwd, input.get(), output.get(), error.get(), env);
  // The child's ends are its own now.
  if (input) input->close(Poco::Pipe::CLOSE_READ);
  // While our copy of a write end stays open, reading that pipe would never report its end, even
  // after the child has gone.
  if (output) output->close(Poco::Pipe::CLOSE_WRITE);
  if (error) error->close(Poco::Pipe::CLOSE_WRITE);
  // Each end of a pipe has its own status flags, so the child's write end stays blocking.
  if (output) setFlag(output->readHandle(), F_GETFL, F_SETFL, O_NONBLOCK);
  if (error) setFlag(error->readHandle(), F_GETFL, F_SETFL, O_NONBLOCK);
  return std::make_shared<Child>(static_cast<pid_t>(handle.id()), input, output, error);
}

void reapInBackground(pid_t pid) {
  // waitpid() takes 0 and negative values as groups of children, so such a pid could reap children
  // that belong to others.
  if (pid <= 0) return;
  try {
    std::thread([pid] {
      int status = 0;
      while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
    }).detach();
  } catch (...) {
    // No thread to spare: the child stays a zombie until we end.
  }
}

// Runs both callbacks on the calling thread. `chunk` must be above 0, because a read of no bytes
// returns 0 and would be taken for the end of the pipe.
void pumpChild(Child& child, size_t chunk,
               const std::function<void(int stream, std::string bytes)>& onData,
               const std::function<void()>& onEnded) {
  int pipes[2] = {child.output() ? child.output()->readHandle() : -1,
                  child.error() ? child.error()->readHandle() : -1};
  bool ended = false;
  // Reports the end once, and only after tryReap() has succeeded, so onEnded() can already read
  // the exit code.
  const auto noteEnd = [&] {
    if (!ended && child.tryReap()) {
      ended = true;
      if (onEnded) onEnded();
    }
  };
  std::string buffer(chunk, '\0');
  for (;;) {
    const bool pipesOpen = pipes[0] >= 0 || pipes[1] >= 0;
    if (!pipesOpen) {
      if (!ended) {
        // With no pipe left to watch, a blocking wait is enough.
        child.wait();
        noteEnd();
      }
      return;
    }
    pollfd fds[3];
    int count = 0;
    int slot[2] = {-1, -1};
    for (int i = 0; i < 2; ++i) {
      if (pipes[i] >= 0) {
        slot[i] = count;
        fds[count++] = pollfd{pipes[i], POLLIN, 0};
      }
    }
    const bool watchEnd = !ended && child.pidfd() >= 0;
    if (watchEnd) fds[count++] = pollfd{child.pidfd(), POLLIN, 0};
    // With a process descriptor the poll can sleep without limit, since the child's end wakes it.
    // Without one it wakes every 50 ms to try the reap, and after the end 200 ms of silence
    // finishes the loop.
    const int timeout = ended ? kQuietAfterEndMs : (watchEnd ? -1 : kPollWithoutPidfdMs);
    const int ready = poll(fds, static_cast<nfds_t>(count), timeout);
    if (ready < 0) {
      if (errno == EINTR) continue;
      std::this_thread::sleep_for(std::chrono::milliseconds(kPollWithoutPidfdMs));
    }
    if (ready == 0 && ended) return;  // silent pipes held open by someone else
    for (int i = 0; i < 2; ++i) {
      if (slot[i] < 0 || ready <= 0 || fds[slot[i]].revents == 0) continue;
      // A hang-up also sets revents, so what remains in the pipe is read first and the 0 that
      // marks its end comes last.
      const ssize_t n = read(pipes[i], buffer.data(), buffer.size());
      if (n > 0) {
        if (onData) onData(i + 1, buffer.substr(0, static_cast<size_t>(n)));
      } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
        pipes[i] = -1;  // ended (the pipe object closes the descriptor)
      }
    }
    // The process descriptor was added last, so it sits at count - 1. Without one, the reap is
    // tried every round.
    if (!watchEnd || (ready > 0 && (fds[count - 1].revents != 0))) noteEnd();
  }
}

}  // namespace desk
