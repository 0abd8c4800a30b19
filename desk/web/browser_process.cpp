#include "desk/web/browser_process.h"

#include <fcntl.h>
#include <signal.h>
#include <pthread.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <thread>

#include "desk/web/app_window.h"
#include "desk/web/chromium_engine.h"

extern char** environ;

namespace desk::web {

std::vector<std::string> ChromiumEngine::defaultFlags() {
  return {"--headless",
          "--no-sandbox",
          "--disable-gpu",
          "--no-first-run",
          "--no-default-browser-check",
          "--disable-background-networking",
          "--disable-component-update",
          "--disable-sync",
          "--disable-extensions",
          "--disable-default-apps",
          "--disable-breakpad",
          "--disable-dev-shm-usage",
          "--mute-audio",
          "--disable-background-timer-throttling",
          "--disable-renderer-backgrounding",
          "--disable-backgrounding-occluded-windows",
          "--disable-ipc-flooding-protection",
          // Nothing leaves the machine; loopback stays reachable for the engine's own server.
          "--host-resolver-rules=MAP * ~NOTFOUND, EXCLUDE 127.0.0.1",
          // Nor does the browser wake the services made for a browser of the web at its start: the
          // phishing classifier, the reports of failed requests, translation, the optimization
          // hints and their models, cast devices, feed and certificate lists (none reachable).
          "--disable-client-side-phishing-detection",
          "--disable-domain-reliability",
          // Pages reach the loopback server (redirected there, never directly) without the local
          // network permission a headless browser cannot ask for. No spare renderer is started
          // ahead of a navigation that may never come: the program opens its pages itself, and a
          // spare process each start costs a renderer's whole start-up. Nor does a headless start
          // make the address bar's popup ahead as a page of the browser's own (our windows have no
          // address bar): it took a renderer of its own which, never throttled (above), could use
          // more processor time than all of our pages together. Nor does it keep the segmentation
          // platform, which guesses from a user's browsing what a browser's menus should offer:
          // it ran its models over a database of its own at the start and again half a minute
          // later, the most processor time the browser took at rest (~40 ms a minute).
          "--disable-features=LocalNetworkAccessChecks,SpareRendererForSitePerProcess,Translate,"
          "OptimizationHints,OptimizationHintsFetching,OptimizationGuideModelDownloading,"
          "OptimizationTargetPrediction,MediaRouter,DialMediaRouteProvider,InterestFeedContentSuggestions,"
          "CertificateTransparencyComponentUpdater,AutofillServerCommunication,WebUIOmniboxPopup,"
          "WebUIOmniboxAimPopup,SegmentationPlatform",
          // The network service (the loopback server is all it reaches) runs in the browser's own
          // process rather than in a utility process of its own, started at every start.
          "--enable-features=NetworkServiceInProcess2",
          "--remote-debugging-pipe"};
}

std::vector<std::string> ChromiumEngine::windowFlags(bool asRoot, const std::optional<Rect>& launchPlace) {
  std::vector<std::string> flags;
  for (auto& f : defaultFlags()) {
    if (f == "--headless" || (f == "--no-sandbox" && !asRoot)) continue;
    flags.push_back(f);
  }
  // --test-type keeps away the bars the browser shows over a page about the flags it was started
  // with (--no-sandbox for root, --host-resolver-rules for anyone): no browser bar may show.
  flags.push_back("--test-type");
  // An app window needs a page it accepts as an app (about:blank gives a tabbed window).
  flags.push_back(std::string("--app=").append(kAppLaunchPage));
  // That window is the first webview's: made in its window's place when the display can tell
  // it, it shows there from the start.
  if (launchPlace && launchPlace->width > 0 && launchPlace->height > 0) {
    flags.push_back("--window-position=" + std::to_string(launchPlace->x) + "," + std::to_string(launchPlace->y));
    flags.push_back("--window-size=" + std::to_string(launchPlace->width) + "," +
                    std::to_string(launchPlace->height));
  }
  // The windows are the program's on the desktop: its window class (WM_CLASS "pelmora",
  // "Pelmora"), so the taskbar groups them and shows the program's name and icon.
  flags.push_back(std::string("--class=") + kWindowClass);
  return flags;
}

namespace {

// What the child needs until its exec: descriptors and C strings made beforehand, since it may
// neither allocate nor take a lock.
struct ChildSetup {
  int toBrowser;    // the read end of the program's pipe to the browser: fd 3
  int fromBrowser;  // the write end of the browser's pipe to the program: fd 4
  int status;       // written the errno of a failed start; closed by a successful exec
  int logFd;        // stdout and stderr, or -1
  int nullFd;       // stdin, or -1
  int limit;        // the descriptors' limit, for a kernel that cannot close a range at once
  pid_t parent;
  char* const* argv;
  char* const* envp;
};

// Starts the browser with vfork: the program is large by then (the codec library and its few
// hundred libraries load meanwhile), and a fork would copy its page tables and take the locks of
// its fork handlers before the exec throws it all away. The child borrows this
// thread's memory and stack until it execs, so it runs with every signal blocked (none of the
// program's handlers may run in it), sets every handled signal back to its default, and only
// then lets signals in again, just before the exec.
pid_t startChild(const ChildSetup& s) {
  sigset_t all, before;
  ::sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &before);
  const pid_t pid = ::vfork();
  if (pid == 0) {
    // The child: only system calls until exec, nothing that allocates or takes a lock.
    for (int sig = 1; sig < NSIG; ++sig) {
      struct sigaction current {};
      if (::sigaction(sig, nullptr, &current) != 0) continue;
      bool handled = (current.sa_flags & SA_SIGINFO) != 0 ||
                     (current.sa_handler != SIG_DFL && current.sa_handler != SIG_IGN);
      if (handled || sig == SIGPIPE) {
        struct sigaction reset {};
        reset.sa_handler = SIG_DFL;
        ::sigaction(sig, &reset, nullptr);
      }
    }
    ::setpgid(0, 0);
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != s.parent) ::_exit(127);
    int in = ::fcntl(s.toBrowser, F_DUPFD, 10);
    int out = ::fcntl(s.fromBrowser, F_DUPFD, 10);
    if (s.nullFd >= 0) ::dup2(s.nullFd, 0);
    if (s.logFd >= 0) ::dup2(s.logFd, 1), ::dup2(s.logFd, 2);
    if (in < 0 || out < 0 || ::dup2(in, 3) < 0 || ::dup2(out, 4) < 0) {
      int e = errno;
      (void)!::write(s.status, &e, sizeof e);
      ::_exit(127);
    }
    // Every other descriptor closes, but the status pipe (closed by the exec itself).
    const unsigned keep = static_cast<unsigned>(s.status);
    bool closed = (keep <= 5 || ::syscall(SYS_close_range, 5u, keep - 1, 0u) == 0) &&
                  ::syscall(SYS_close_range, keep + 1, ~0u, 0u) == 0;
    for (int fd = 5; !closed && fd < s.limit; ++fd) {
      if (fd != s.status) ::close(fd);
    }
    sigset_t none;
    ::sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::execve(s.argv[0], s.argv, s.envp);
    int e = errno;
    (void)!::write(s.status, &e, sizeof e);
    ::_exit(127);
  }
  const int forkErrno = errno;
  ::pthread_sigmask(SIG_SETMASK, &before, nullptr);
  errno = forkErrno;
  return pid;
}

}  // namespace

bool BrowserProcess::spawn(const EnvironmentOptions& options, const std::vector<std::string>& flags,
                           int& toBrowser, int& fromBrowser, std::string& error) {
  std::error_code ec;
  if (options.userDataFolder.empty()) {
    error = "no user-data folder given";
    return false;
  }
  std::filesystem::create_directories(options.userDataFolder, ec);
  if (ec) {
    error = "cannot make the user-data folder " + options.userDataFolder + ": " + ec.message();
    return false;
  }
  if (::access(options.browserPath.c_str(), X_OK) != 0) {
    error = "no browser at " + options.browserPath + ": " + std::strerror(errno);
    return false;
  }

  std::vector<std::string> args{options.browserPath};
  for (auto& f : flags) args.push_back(f);
  args.push_back("--user-data-dir=" + options.userDataFolder);
  for (auto& a : splitArguments(options.browserArguments)) args.push_back(a);
  // Chromium keeps only the last --disable-features, and the last --enable-features: the lists
  // of every one are joined into one, so the program's own and the user's arguments both hold.
  for (const std::string prefix : {"--disable-features=", "--enable-features="}) {
    std::string joined;
    for (auto it = args.begin() + 1; it != args.end();) {
      if (it->rfind(prefix, 0) != 0) {
        ++it;
        continue;
      }
      std::string list = it->substr(prefix.size());
      if (!list.empty()) joined += (joined.empty() ? "" : ",") + list;
      it = args.erase(it);
    }
    if (!joined.empty()) args.push_back(prefix + joined);
  }
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  // The browser's temporary files (the folder of its single-instance socket, which it leaves
  // behind whenever it is killed) go to a folder of its own, emptied before it starts and removed
  // once it ended: inside the user-data folder, where whatever a killed browser left is gone at
  // the next start, unless that path is too long for a socket name; then a fresh one in the
  // system's temporary folder.
  tmpFolder_.clear();
  const std::string inside = options.userDataFolder + "/tmp";
  // <folder>/org.chromium.Chromium.XXXXXX/SingletonSocket must fit a socket address (108 bytes).
  if (inside.size() + 50 < sizeof(sockaddr_un::sun_path)) {
    std::filesystem::remove_all(inside, ec);
    if (std::filesystem::create_directory(inside, ec)) tmpFolder_ = inside;
  }
  if (tmpFolder_.empty()) {
    const char* base = getenv("TMPDIR");
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/pelmora-browser-XXXXXX";
    if (::mkdtemp(pattern.data()) != nullptr) {
      tmpFolder_ = pattern;
      ownsTmpFolder_ = true;
    }
  }
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    if (std::strncmp(*e, "TMPDIR=", 7) != 0 && std::strncmp(*e, "BREAKPAD_DUMP_LOCATION=", 23) != 0 &&
        std::strncmp(*e, "CHROME_CONFIG_HOME=", 19) != 0) {
      env.emplace_back(*e);
    }
  }
  if (!tmpFolder_.empty()) env.push_back("TMPDIR=" + tmpFolder_);
  // Whatever else the browser keeps (its crash reports above all) stays inside the user-data
  // folder too: left to itself it writes into the user's own Chromium folder under
  // $XDG_CONFIG_HOME, whatever user-data folder it was given.
  env.push_back("BREAKPAD_DUMP_LOCATION=" + options.userDataFolder + "/Crash Reports");
  env.push_back("CHROME_CONFIG_HOME=" + options.userDataFolder + "/config");
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);

  int toChild[2], fromChild[2], status[2];
  if (::pipe2(toChild, O_CLOEXEC) != 0) {
    error = std::string("pipe: ") + std::strerror(errno);
    removeTmpFolder();
    return false;
  }
  if (::pipe2(fromChild, O_CLOEXEC) != 0) {
    error = std::string("pipe: ") + std::strerror(errno);
    ::close(toChild[0]), ::close(toChild[1]);
    removeTmpFolder();
    return false;
  }
  if (::pipe2(status, O_CLOEXEC) != 0) {
    error = std::string("pipe: ") + std::strerror(errno);
    for (int fd : {toChild[0], toChild[1], fromChild[0], fromChild[1]}) ::close(fd);
    removeTmpFolder();
    return false;
  }
  const char* logPath = options.browserLog.empty() ? "/dev/null" : options.browserLog.c_str();
  int logFd = ::open(logPath, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  int nullFd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  rlimit limit{};
  const int highest = ::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < (1u << 20)
                          ? static_cast<int>(limit.rlim_cur)
                          : 1 << 20;
  const pid_t pid = startChild(ChildSetup{toChild[0], fromChild[1], status[1], logFd, nullFd, highest,
                                          ::getpid(), argv.data(), envp.data()});
  const int forkErrno = errno;
  for (int fd : {toChild[0], fromChild[1], status[1], logFd, nullFd}) {
    if (fd >= 0) ::close(fd);
  }
  if (pid < 0) {
    for (int fd : {toChild[1], fromChild[0], status[0]}) ::close(fd);
    error = std::string("vfork: ") + std::strerror(forkErrno);
    removeTmpFolder();
    return false;
  }
  int childErrno = 0;
  ssize_t n;
  do {
    n = ::read(status[0], &childErrno, sizeof childErrno);
  } while (n < 0 && errno == EINTR);
  ::close(status[0]);
  if (n > 0) {
    ::waitpid(pid, nullptr, 0);
    ::close(toChild[1]), ::close(fromChild[0]);
    error = "cannot start " + options.browserPath + ": " + std::strerror(childErrno);
    removeTmpFolder();
    return false;
  }
  // Large pipes: a big reply then crosses in a few writes instead of many small wake-ups.
  ::fcntl(toChild[1], F_SETPIPE_SZ, 1 << 20);
  ::fcntl(fromChild[0], F_SETPIPE_SZ, 1 << 20);
  pid_ = pid;
  toBrowser = toChild[1];
  fromBrowser = fromChild[0];
  return true;
}

void BrowserProcess::kill() const {
  if (pid_ > 0) ::kill(-pid_, SIGKILL), ::kill(pid_, SIGKILL);
}

void BrowserProcess::reap() {
  pid_t pid = pid_;
  if (pid <= 0) return;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
  for (;;) {
    siginfo_t info{};
    if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
        info.si_pid == pid) {
      break;
    }
    if (std::chrono::steady_clock::now() > deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ::kill(-pid, SIGKILL);
  ::kill(pid, SIGKILL);
  while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
  }
  pid_ = 0;
  removeTmpFolder();
}

void BrowserProcess::removeTmpFolder() {
  if (tmpFolder_.empty()) return;
  std::error_code ec;
  if (ownsTmpFolder_) {
    std::filesystem::remove_all(tmpFolder_, ec);
  } else {
    // The folder stays (made again at the next start); what the browser left in it goes.
    for (auto& entry : std::filesystem::directory_iterator(tmpFolder_, ec)) {
      std::filesystem::remove_all(entry.path(), ec);
    }
  }
  tmpFolder_.clear();
  ownsTmpFolder_ = false;
}

}  // namespace desk::web
