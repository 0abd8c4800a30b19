// The built program without a usable bundle beside it, or with a data folder it cannot write: a
// message, exit code 1, no window and no instance left behind to hand later starts to.
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>

namespace {

namespace fs = std::filesystem;

// Runs `program` with its error output in `errors`; its exit code.
int run(const std::string& program, const std::string& errors) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    const int fd = ::open(errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(fd, 2);
    ::dup2(fd, 1);
    ::execl(program.c_str(), program.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

std::string readAll(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The program copied (linked where it can) into a fresh folder of the build tree, beside a copy of
// the real bundle; removed with the object.
struct ProgramCopy {
  fs::path folder;
  fs::path program;
  explicit ProgramCopy(const std::string& name) {
    const fs::path built = PEL_PELMORA;
    folder = built.parent_path() / (name + "-" + std::to_string(::getpid()));
    fs::remove_all(folder);
    fs::create_directories(folder);
    program = folder / "pelmora";
    std::error_code linkError;
    fs::create_hard_link(built, program, linkError);
    if (linkError) fs::copy_file(built, program);
    fs::copy_file(built.parent_path() / "resource.dat", folder / "resource.dat");
  }
  ~ProgramCopy() {
    std::error_code ignored;
    fs::remove_all(folder, ignored);
  }
};

// Runs `program` with its output in `errors` after `prepare` ran in the child (its own mount
// namespace, say); the exit code, 126 when `prepare` failed, -1 when it still ran after `ms` (it
// is then killed).
int runWithin(const std::string& program, const std::string& errors,
              const std::function<bool()>& prepare, int ms) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (!prepare()) ::_exit(126);
    const int fd = ::open(errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(fd, 2);
    ::dup2(fd, 1);
    ::execl(program.c_str(), program.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  int status = 0;
  while (::waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > end) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Makes `folder` read-only for the calling process: as root (whom permission bits do not stop) a
// read-only bind mount in a mount namespace of its own, else the permission bits.
bool makeReadOnly(const std::string& folder) {
  if (::geteuid() != 0) return ::chmod(folder.c_str(), 0500) == 0;
  return ::unshare(CLONE_NEWNS) == 0 &&
         ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
         ::mount(folder.c_str(), folder.c_str(), nullptr, MS_BIND, nullptr) == 0 &&
         ::mount(nullptr, folder.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) == 0;
}

// A data folder the program cannot write, or a browser's profile in it that it cannot write: the
// browser would wait for ever on its profile, so the start ends at once, naming the folder and the
// reason.
TEST(StartupProgram, ADataFolderItCannotWriteEndsTheStartNamingIt) {
  ProgramCopy copy("startup-readonly");
  std::string pattern = (fs::temp_directory_path() / "pel-readonly-XXXXXX").string();
  ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
  const fs::path home = pattern;
  const fs::path data = home / "data" / "Pelmora";  // the program's identifier
  fs::create_directories(data / "WebData");
  fs::create_directories(home / "run");
  fs::permissions(home / "run", fs::perms::owner_all);
  ::setenv("XDG_RUNTIME_DIR", (home / "run").c_str(), 1);
  ::setenv("XDG_DATA_HOME", (home / "data").c_str(), 1);
  const char* reason = ::geteuid() == 0 ? "Read-only file system" : "Permission denied";

  for (const fs::path& readOnly : {data, data / "WebData"}) {
    const std::string errors = (copy.folder / "errors.txt").string();
    const int code = runWithin(copy.program.string(), errors,
                               [&] { return makeReadOnly(readOnly.string()); }, 60000);
    if (code == 126) GTEST_SKIP() << "no read-only mount can be made here (no mount namespace)";
    EXPECT_EQ(code, 1) << readOnly << ": " << readAll(errors);
    const std::string text = readAll(errors);
    EXPECT_NE(text.find("cannot write its data folder " + readOnly.string() + ": " + reason),
              std::string::npos)
        << text;
    ::chmod(readOnly.c_str(), 0700);
  }
  std::error_code ignored;
  fs::remove_all(home, ignored);
}

TEST(StartupProgram, AMissingOrDamagedBundleEndsTheStartWithAMessage) {
  // The program looks for resource.dat beside its executable: a copy (a link where it can) in a
  // folder of the build tree.
  const fs::path built = PEL_PELMORA;
  const fs::path folder = built.parent_path() / ("startup-program-" + std::to_string(::getpid()));
  fs::remove_all(folder);
  fs::create_directories(folder / "run");
  const fs::path program = folder / "pelmora";
  std::error_code linkError;
  fs::create_hard_link(built, program, linkError);
  if (linkError) fs::copy_file(built, program);
  ::setenv("XDG_RUNTIME_DIR", (folder / "run").c_str(), 1);
  ::setenv("XDG_DATA_HOME", (folder / "data").c_str(), 1);

  struct Row {
    const char* name;
    std::string bundle;  // written as resource.dat; "-" for none
    const char* message;
  };
  const Row rows[] = {
      {"missing", "-", "Error: resource.dat not found"},
      {"empty", "", "Error: resource.dat is damaged and cannot be loaded"},
      {"garbage", std::string(4096, '\x5a'), "Error: resource.dat is damaged and cannot be loaded"},
  };
  for (const Row& row : rows) {
    fs::remove(folder / "resource.dat");
    if (row.bundle != "-") std::ofstream(folder / "resource.dat", std::ios::binary) << row.bundle;
    const std::string errors = (folder / "errors.txt").string();
    EXPECT_EQ(run(program.string(), errors), 1) << row.name;
    EXPECT_NE(readAll(errors).find(row.message), std::string::npos)
        << row.name << ": " << readAll(errors);
    // The decision comes before the single-instance step: no lock or socket was made.
    EXPECT_TRUE(fs::is_empty(folder / "run")) << row.name;
  }
  // A damaged copy of the real bundle (its tail cut off) is refused the same way.
  const fs::path real = built.parent_path() / "resource.dat";
  ASSERT_TRUE(fs::exists(real));
  fs::copy_file(real, folder / "resource.dat", fs::copy_options::overwrite_existing);
  fs::resize_file(folder / "resource.dat", fs::file_size(real) - 16);
  EXPECT_EQ(run(program.string(), (folder / "errors.txt").string()), 1);
  EXPECT_NE(readAll((folder / "errors.txt").string()).find("damaged"), std::string::npos);
  fs::remove_all(folder);
}

}  // namespace
