// The browser starts as a child of its own: its pipe on fds 3 and 4, its arguments in order, no
// descriptor or signal state of the program's, and killed when the thread that started it ends.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "desk/web/browser_process.h"
#include "deskweb/browser/test_host.h"

namespace browser_process_test {

using desk::web::BrowserProcess;
using desk::web::EnvironmentOptions;
using deskweb_test::TempFolder;

// The stand-in browser: reads a line from the program, answers with that line and its own
// arguments, then lives on as `sleep` (same process, nothing of the script's open).
const char kBrowser[] = R"SH(#!/bin/sh
read line <&3
printf '%s\n' "got:$line" "$@" "end" >&4
exec /bin/sleep 1000
)SH";

std::string writeScript(const std::string& folder, const std::string& name, const std::string& text) {
  const std::string path = folder + "/" + name;
  std::ofstream(path) << text;
  ::chmod(path.c_str(), 0755);
  return path;
}

std::vector<std::string> readLines(int fd) {
  std::string text;
  char buffer[4096];
  while (text.find("\nend\n") == std::string::npos) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n <= 0) break;
    text.append(buffer, static_cast<size_t>(n));
  }
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

std::string procText(pid_t pid, const std::string& entry) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/" + entry);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The hex mask of a /proc/<pid>/status line ("SigBlk:", "SigIgn:").
unsigned long long statusMask(pid_t pid, const std::string& name) {
  std::istringstream in(procText(pid, "status"));
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(name, 0) == 0) return std::stoull(line.substr(name.size()), nullptr, 16);
  }
  return ~0ull;
}

// Waits (up to a generous deadline) for the child to have ended, without reaping it.
bool endedBy(pid_t pid, int& signal) {
  for (int i = 0; i < 3000; ++i) {
    siginfo_t info{};
    if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid) {
      signal = info.si_code == CLD_KILLED ? info.si_status : 0;
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

TEST(BrowserProcess, TheChildGetsItsPipeArgumentsAndNothingOfTheProgramsState) {
  TempFolder folder;
  EnvironmentOptions options;
  options.userDataFolder = folder.path() + "/WebData";
  options.browserPath = writeScript(folder.path(), "browser", kBrowser);
  options.browserArguments = R"(--one "two words" --disable-features=Mine --enable-features=MineToo)";

  // What the program has that the browser must not inherit: an ignored SIGPIPE, a handled
  // signal, a blocked one, and a descriptor open across exec.
  struct sigaction ignore {}, handler {}, oldPipe {}, oldUsr1 {};
  ignore.sa_handler = SIG_IGN;
  handler.sa_handler = [](int) {};
  ASSERT_EQ(::sigaction(SIGPIPE, &ignore, &oldPipe), 0);
  ASSERT_EQ(::sigaction(SIGUSR1, &handler, &oldUsr1), 0);
  sigset_t blocked, oldMask;
  sigemptyset(&blocked);
  sigaddset(&blocked, SIGUSR2);
  ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &blocked, &oldMask), 0);
  int leaked = ::open((folder.path() + "/leak").c_str(), O_WRONLY | O_CREAT, 0644);
  ASSERT_GE(leaked, 0);

  BrowserProcess process;
  int toBrowser = -1, fromBrowser = -1;
  std::string error;
  const bool started =
      process.spawn(options, {"--flag-a", "--disable-features=Theirs", "--enable-features=TheirsToo", "--flag-b"},
                    toBrowser, fromBrowser, error);
  ::pthread_sigmask(SIG_SETMASK, &oldMask, nullptr);
  ::sigaction(SIGPIPE, &oldPipe, nullptr);
  ::sigaction(SIGUSR1, &oldUsr1, nullptr);
  ::close(leaked);
  ASSERT_TRUE(started) << error;
  ASSERT_GT(process.pid(), 0);

  ASSERT_EQ(::write(toBrowser, "hello\n", 6), 6);
  const std::vector<std::string> expected{"got:hello",
                                          "--flag-a",
                                          "--flag-b",
                                          "--user-data-dir=" + options.userDataFolder,
                                          "--one",
                                          "two words",
                                          "--disable-features=Theirs,Mine",
                                          "--enable-features=TheirsToo,MineToo",
                                          "end"};
  EXPECT_EQ(readLines(fromBrowser), expected);

  const pid_t pid = process.pid();
  // What it holds is looked at once the script has become `sleep` and that sleep is asleep: in
  // its exec and its own start (the locale files it reads) it still holds descriptors for a moment.
  const auto asleep = [&] {
    if (procText(pid, "comm") != "sleep\n") return false;
    const std::string call = procText(pid, "syscall");
    const long number = call.empty() ? -1 : std::strtol(call.c_str(), nullptr, 10);
    return number == SYS_nanosleep || number == SYS_clock_nanosleep;
  };
  bool sleeping = false;
  for (int i = 0; i < 3000 && !sleeping; ++i) {
    sleeping = asleep();
    if (!sleeping) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(sleeping);
  // A group of its own (it leads it).
  std::string stat = procText(pid, "stat");
  std::istringstream fields(stat.substr(stat.rfind(')') + 2));
  std::string state;
  pid_t parent = 0, group = 0;
  fields >> state >> parent >> group;
  EXPECT_EQ(group, pid);
  EXPECT_EQ(statusMask(pid, "SigBlk:"), 0ull);
  EXPECT_EQ(statusMask(pid, "SigIgn:") & (1ull << (SIGPIPE - 1)), 0ull) << "SIGPIPE stays ignored in the browser";
  // Only 0-4 are open: nothing of the program's.
  std::vector<int> fds;
  for (auto& entry : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) {
    fds.push_back(std::stoi(entry.path().filename().string()));
  }
  std::sort(fds.begin(), fds.end());
  EXPECT_EQ(fds, (std::vector<int>{0, 1, 2, 3, 4}));
  EXPECT_NE(procText(pid, "environ").find(std::string("TMPDIR=") + options.userDataFolder + "/tmp"),
            std::string::npos);

  process.kill();
  process.reap();
  EXPECT_EQ(process.pid(), 0);
  ::close(toBrowser);
  ::close(fromBrowser);
}

// The browser goes when the thread that started it ends (the program died, say), not later.
TEST(BrowserProcess, EndsWithTheThreadThatStartedIt) {
  TempFolder folder;
  EnvironmentOptions options;
  options.userDataFolder = folder.path() + "/WebData";
  options.browserPath = writeScript(folder.path(), "browser", kBrowser);
  BrowserProcess process;
  int toBrowser = -1, fromBrowser = -1;
  std::string error;
  bool started = false;
  std::thread([&] { started = process.spawn(options, {}, toBrowser, fromBrowser, error); }).join();
  ASSERT_TRUE(started) << error;
  int signal = 0;
  ASSERT_TRUE(endedBy(process.pid(), signal));
  EXPECT_EQ(signal, SIGKILL);
  process.reap();
  ::close(toBrowser);
  ::close(fromBrowser);
}

// A browser that cannot be executed is refused with the reason, and leaves no child behind.
TEST(BrowserProcess, AnExecFailureIsReportedWithItsReason) {
  TempFolder folder;
  EnvironmentOptions options;
  options.userDataFolder = folder.path() + "/WebData";
  options.browserPath = writeScript(folder.path(), "browser", "#!/no/such/interpreter\n");
  BrowserProcess process;
  int toBrowser = -1, fromBrowser = -1;
  std::string error;
  EXPECT_FALSE(process.spawn(options, {}, toBrowser, fromBrowser, error));
  EXPECT_NE(error.find("cannot start " + options.browserPath), std::string::npos) << error;
  EXPECT_NE(error.find(std::strerror(ENOENT)), std::string::npos) << error;
  EXPECT_EQ(process.pid(), 0);
  siginfo_t info{};
  EXPECT_NE(::waitid(P_ALL, 0, &info, WEXITED | WNOHANG), 0) << "a child was left unreaped";
  // Its temporary folder is not left behind either.
  EXPECT_TRUE(!std::filesystem::exists(options.userDataFolder + "/tmp") ||
              std::filesystem::is_empty(options.userDataFolder + "/tmp"));
}

}  // namespace browser_process_test
