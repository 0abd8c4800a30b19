// A small file system for the tests of a full disk: a tmpfs mounted in a mount namespace of a
// process of the test's own.
//
//   TEST(FullDisk, Something) {
//     pel::test::SmallFileSystem fs(1 << 20);
//     if (!fs.inside()) {
//       if (!fs.skipped().empty()) GTEST_SKIP() << fs.skipped();
//       return;  // the test ran inside, and its verdict is this test's
//     }
//     ... the test, on files in fs.folder() ...
//   }
//
// In the test's own process the constructor runs the same test again in a child made in a mount
// namespace of its own, waits for it and takes its verdict (unshare fails in a process of several
// threads, as a test executable is once a library has started some; the child of a fork has one).
// The child, the test executable started again on this test alone, mounts the tmpfs and goes on
// inside. Where no namespace or mount can be made (not root), the test is skipped with the reason.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace pel::test {

class SmallFileSystem {
 public:
  explicit SmallFileSystem(size_t bytes) {
    if (const char* job = std::getenv(kVariable)) {
      enter(job);
      return;
    }
    runChild(bytes);
  }
  SmallFileSystem(const SmallFileSystem&) = delete;
  SmallFileSystem& operator=(const SmallFileSystem&) = delete;

  // Whether this is the child, with the tmpfs mounted on folder().
  bool inside() const { return inside_; }
  const std::string& folder() const { return folder_; }
  // Why the test is skipped; empty when it ran.
  const std::string& skipped() const { return skipped_; }

  // Fills the file system up to `room` bytes left with a file of its own ("filler"), so that a
  // write of more than that fails part-way.
  void fill(size_t room) const {
    const std::string filler = folder_ + "/filler";
    const int fd = ::open(filler.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    const std::vector<char> block(64 << 10, 'f');
    size_t size = 0;
    for (;;) {
      const ssize_t n = ::write(fd, block.data(), block.size());
      if (n <= 0) break;
      size += size_t(n);
    }
    ::close(fd);
    ASSERT_GE(size, room) << "the file system is smaller than the room asked for";
    ASSERT_EQ(::truncate(filler.c_str(), off_t(size - room)), 0) << std::strerror(errno);
  }

 private:
  static constexpr const char* kVariable = "PEL_TEST_SMALL_FS";  // "folder|bytes|fd"

  // The child: the namespace is made; the tmpfs is mounted here, private to it.
  void enter(const std::string& job) {
    const size_t bar = job.find('|'), bar2 = job.find('|', bar + 1);
    folder_ = job.substr(0, bar);
    const std::string size = job.substr(bar + 1, bar2 - bar - 1);
    const int reasons = std::atoi(job.substr(bar2 + 1).c_str());
    ::unsetenv(kVariable);
    const std::string options = "size=" + size + ",mode=0755";
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount("tmpfs", folder_.c_str(), "tmpfs", 0, options.c_str()) != 0) {
      const std::string why = std::string("no tmpfs can be mounted here (") + std::strerror(errno) +
                              "): a full disk is tried on a small one, which takes root";
      (void)!::write(reasons, why.data(), why.size());
      ::_exit(kSkip);
    }
    ::close(reasons);
    inside_ = true;
  }

  void runChild(size_t bytes) {
    const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
    const std::string filter =
        std::string("--gtest_filter=") + test->test_suite_name() + "." + test->name();
    char pattern[] = "/tmp/pel-small-fs-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr) << std::strerror(errno);
    const std::string folder = pattern;
    int reasons[2];
    ASSERT_EQ(::pipe2(reasons, O_CLOEXEC), 0);
    // Everything the child needs is made before the fork: between the fork and the exec it may
    // only make system calls.
    char exe[4096];
    const ssize_t n = ::readlink("/proc/self/exe", exe, sizeof exe - 1);
    ASSERT_GT(n, 0);
    exe[n] = '\0';
    const int childEnd = ::fcntl(reasons[1], F_DUPFD, 10);  // without close-on-exec
    ASSERT_GE(childEnd, 0);
    std::vector<std::string> envText;
    for (char** e = environ; *e; ++e) envText.emplace_back(*e);
    envText.push_back(std::string(kVariable) + "=" + folder + "|" + std::to_string(bytes) + "|" +
                      std::to_string(childEnd));
    std::vector<char*> env;
    for (auto& e : envText) env.push_back(e.data());
    env.push_back(nullptr);
    std::string filterArg = filter;
    char* argv[] = {exe, filterArg.data(), nullptr};

    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0) << std::strerror(errno);
    if (pid == 0) {
      if (::unshare(CLONE_NEWNS) != 0) {
        const int err = errno;
        (void)!::write(childEnd, &err, sizeof err);
        ::_exit(kNoNamespace);
      }
      ::execve(exe, argv, env.data());
      ::_exit(127);
    }
    ::close(childEnd);
    ::close(reasons[1]);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    std::string said;
    char buf[512];
    for (ssize_t k; (k = ::read(reasons[0], buf, sizeof buf)) > 0;) said.append(buf, size_t(k));
    ::close(reasons[0]);
    ::rmdir(folder.c_str());
    const int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    if (code == kNoNamespace) {
      int err = 0;
      if (said.size() == sizeof err) std::memcpy(&err, said.data(), sizeof err);
      skipped_ = std::string("no mount namespace can be made here (") + std::strerror(err) +
                 "): a full disk is tried on a small tmpfs in one, which takes root";
    } else if (code == kSkip) {
      skipped_ = said;
    } else {
      EXPECT_EQ(code, 0) << "the test failed in its small file system (its output is above)";
    }
  }

  static constexpr int kNoNamespace = 76, kSkip = 77;
  bool inside_ = false;
  std::string folder_;
  std::string skipped_;
};

}  // namespace pel::test
