#include "desk/services/shell.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "desk/detail/codec.h"
#include "desk/log.h"
#include "desk/services/folders.h"
#include "desk/testing/test_services.h"
#include "desk/window/thread.h"

namespace desk {
namespace {

bool exists(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

std::string readFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void touch(const std::string& path, const std::string& text = "x") { std::ofstream(path) << text; }

std::u16string wide(const std::string& s) { return detail::utf8ToUtf16(s); }

class ShellTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/desk-shell-XXXXXX";
    root_ = mkdtemp(pattern);
    const char* v = std::getenv("XDG_DATA_HOME");
    savedData_ = v ? std::optional<std::string>(v) : std::nullopt;
    setenv("XDG_DATA_HOME", (root_ + "/data").c_str(), 1);
    trash_ = root_ + "/data/Trash";
    mkdir((root_ + "/a").c_str(), 0700);
    mkdir((root_ + "/b").c_str(), 0700);
    setLogHandler([](int, const std::string&) {});
  }
  void TearDown() override {
    if (savedData_) setenv("XDG_DATA_HOME", savedData_->c_str(), 1); else unsetenv("XDG_DATA_HOME");
    std::system(("rm -rf '" + root_ + "'").c_str());
    setLauncher(nullptr);
    setLogHandler(nullptr);
  }
  std::string root_, trash_;
  std::optional<std::string> savedData_;
};

TEST_F(ShellTest, ItemsGoToTheHomeTrashWithInfoAndNumberedNames) {
  touch(root_ + "/a/photo.jpg", "first");
  touch(root_ + "/b/photo.jpg", "second");
  mkdir((root_ + "/a/folder").c_str(), 0700);
  touch(root_ + "/a/folder/inside");
  ASSERT_TRUE(moveToTrash(root_ + "/a/photo.jpg"));
  ASSERT_TRUE(moveToTrash(root_ + "/b/photo.jpg"));
  ASSERT_TRUE(moveToTrash(root_ + "/a/folder/"));
  EXPECT_FALSE(exists(root_ + "/a/photo.jpg"));
  EXPECT_EQ(readFile(trash_ + "/files/photo.jpg"), "first");
  EXPECT_EQ(readFile(trash_ + "/files/photo.2.jpg"), "second");
  EXPECT_TRUE(exists(trash_ + "/files/folder/inside"));
  const std::string info = readFile(trash_ + "/info/photo.2.jpg.trashinfo");
  EXPECT_EQ(info.rfind("[Trash Info]\nPath=" + root_ + "/b/photo.jpg\nDeletionDate=", 0), 0u) << info;
  EXPECT_EQ(info.size(), std::string("[Trash Info]\nPath=\nDeletionDate=2026-01-01T00:00:00\n").size() +
                             (root_ + "/b/photo.jpg").size());
  struct stat st;
  ASSERT_EQ(stat(trash_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // A stray entry in files/ without its info file is left alone; odd characters are encoded.
  touch(trash_ + "/files/photo.3.jpg", "stray");
  touch(root_ + "/a/photo.jpg", "third");
  ASSERT_TRUE(moveToTrash(root_ + "/a/photo.jpg"));
  EXPECT_EQ(readFile(trash_ + "/files/photo.3.jpg"), "stray");
  EXPECT_EQ(readFile(trash_ + "/files/photo.4.jpg"), "third");
  EXPECT_FALSE(exists(trash_ + "/info/photo.3.jpg.trashinfo"));
  touch(root_ + "/a/50% off\nnow.txt");
  ASSERT_TRUE(moveToTrash(root_ + "/a/50% off\nnow.txt"));
  EXPECT_NE(readFile(trash_ + "/info/50% off\nnow.txt.trashinfo").find("/a/50%25%20off%0Anow.txt\n"),
            std::string::npos);
}

TEST_F(ShellTest, FailuresMoveNothingAndLeaveNoInfo) {
  std::string error;
  EXPECT_FALSE(moveToTrash(root_ + "/a/missing", &error));
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(error, "it is no longer there.");
  for (const std::string& bad : {std::string(""), root_ + "/a/..", std::string("/")}) {
    EXPECT_FALSE(moveToTrash(bad, &error)) << bad;
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER) << bad;
  }
  // The move itself fails after the info file was claimed: the file stays, the claim goes.
  touch(root_ + "/a/keep.txt");
  test::failNextTrashMove(EPERM);
  EXPECT_FALSE(moveToTrash(root_ + "/a/keep.txt", &error));
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  EXPECT_EQ(error, "you do not have permission to move it.");
  EXPECT_TRUE(exists(root_ + "/a/keep.txt"));
  EXPECT_FALSE(exists(trash_ + "/info/keep.txt.trashinfo"));
  EXPECT_FALSE(exists(trash_ + "/files/keep.txt"));

  // A trash folder that is a link to elsewhere is refused.
  std::system(("rm -rf '" + trash_ + "'").c_str());
  mkdir((root_ + "/elsewhere").c_str(), 0700);
  ASSERT_EQ(symlink((root_ + "/elsewhere").c_str(), trash_.c_str()), 0);
  EXPECT_FALSE(moveToTrash(root_ + "/a/keep.txt", &error));
  EXPECT_EQ(error, "the trash folder " + trash_ + " is not a folder.");
  EXPECT_TRUE(exists(root_ + "/a/keep.txt"));
  EXPECT_FALSE(exists(root_ + "/elsewhere/files"));
}

// A name whose info file ("<name>.trashinfo") would be longer than the file system allows is cut
// short in the trash, before its extension and never inside a character; its info file keeps the
// whole path, and two names cut alike stay apart.
TEST_F(ShellTest, ALongNameIsCutShortInTheTrashAndItsInfoKeepsThePath) {
  const std::string kept(241, 'k');                        // 241 + ".jpg": the longest that fits
  struct Row {
    std::string name;
    std::string inTrash;
  };
  const std::vector<Row> rows = {
      {kept + ".jpg", kept + ".jpg"},
      {std::string(250, 'l') + ".jpg", std::string(241, 'l') + ".jpg"},
      {std::string(245, 'l') + "-other.jpg", std::string(239, 'l') + ".2.jpg"},
      // The cut would fall inside the first "é": it comes before it.
      {std::string(240, 'w') + "\xc3\xa9\xc3\xa9\xc3\xa9.png", std::string(240, 'w') + ".png"},
      {std::string(251, 'x'), std::string(245, 'x')},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name.size());
    const std::string path = root_ + "/a/" + row.name;
    touch(path, row.name);
    std::string error;
    ASSERT_TRUE(moveToTrash(path, &error)) << error;
    EXPECT_FALSE(exists(path));
    EXPECT_EQ(readFile(trash_ + "/files/" + row.inTrash), row.name);
    const std::string info = readFile(trash_ + "/info/" + row.inTrash + ".trashinfo");
    EXPECT_NE(info.find("\nPath=" + root_ + "/a/"), std::string::npos) << info;
    // The path is written whole (its "é" percent-encoded).
    const size_t from = info.find("Path=") + 5;
    const std::string written = info.substr(from, info.find('\n', from) - from);
    EXPECT_EQ(written.size() - (root_ + "/a/").size(),
              row.name.size() + 2 * std::count(row.name.begin(), row.name.end(), '\xc3') * 2)
        << written;
  }
}

// A path the system refuses as too long is said to be so, not missing.
TEST_F(ShellTest, APathTooLongIsSaidToBeSo) {
  const std::string longName = root_ + "/a/" + std::string(300, 'n') + ".jpg";
  const std::string longPath = root_ + "/a" + std::string(5000, '/') + "x";
  for (const std::string& path : {longName, longPath}) {
    std::string error;
    EXPECT_FALSE(moveToTrash(path, &error));
    EXPECT_EQ(error, "its path is longer than the system allows.") << path.size();
  }
}

TEST_F(ShellTest, FileOperationTakesADoubleTerminatedList) {
  touch(root_ + "/a/one");
  touch(root_ + "/a/two");
  std::u16string list = wide(root_ + "/a/one") + u'\0' + wide(root_ + "/a/two") + u'\0';
  SHFILEOPSTRUCTW op;
  op.wFunc = FO_DELETE;
  op.pFrom = list.c_str();
  op.fFlags = FOF_ALLOWUNDO | FOF_NOCONFIRMATION | FOF_SILENT | FOF_NOERRORUI;
  EXPECT_EQ(SHFileOperationW(&op), 0);
  EXPECT_TRUE(exists(trash_ + "/files/one"));
  EXPECT_TRUE(exists(trash_ + "/files/two"));
  // Only moves to the trash are offered.
  touch(root_ + "/a/three");
  std::u16string three = wide(root_ + "/a/three") + u'\0';
  op.pFrom = three.c_str();
  op.fFlags = FOF_NOCONFIRMATION;
  EXPECT_NE(SHFileOperationW(&op), 0);
  EXPECT_EQ(GetLastError(), ERROR_NOT_SUPPORTED);
  EXPECT_TRUE(exists(root_ + "/a/three"));
  std::u16string missing = wide(root_ + "/a/none") + u'\0';
  op.pFrom = missing.c_str();
  op.fFlags = FOF_ALLOWUNDO;
  EXPECT_NE(SHFileOperationW(&op), 0);
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
}

TEST_F(ShellTest, AnotherMountUsesItsOwnTrash) {
  struct stat shm, home;
  if (stat("/dev/shm", &shm) != 0 || stat(root_.c_str(), &home) != 0 || shm.st_dev == home.st_dev ||
      access("/dev/shm", W_OK) != 0) {
    GTEST_SKIP() << "/dev/shm is not a separate writable mount here";
  }
  const std::string name = "desk-shell-" + std::to_string(getpid()) + ".txt";
  const std::string path = "/dev/shm/" + name;
  const std::string trash = "/dev/shm/.Trash-" + std::to_string(getuid());
  touch(path, "shm");
  ASSERT_TRUE(moveToTrash(path));
  EXPECT_FALSE(exists(path));
  EXPECT_EQ(readFile(trash + "/files/" + name), "shm");
  const std::string info = readFile(trash + "/info/" + name + ".trashinfo");
  EXPECT_NE(info.find("\nPath=" + name + "\n"), std::string::npos) << info;  // relative to the top
  unlink((trash + "/files/" + name).c_str());
  unlink((trash + "/info/" + name + ".trashinfo").c_str());
  // A mount point itself is refused.
  std::string error;
  EXPECT_FALSE(moveToTrash("/dev/shm", &error));
  EXPECT_TRUE(exists("/dev/shm"));
}

// Runs `body` in a child with a mount namespace of its own (as root; else as this user in a user
// namespace of its own) and returns what it returned; nothing when no namespace can be made here.
// The child is single-threaded, as a new namespace needs.
std::optional<std::string> inMountNamespace(const std::function<std::string()>& body) {
  int out[2];
  if (pipe(out) != 0) return std::nullopt;
  const uid_t uid = getuid();
  const gid_t gid = getgid();
  const pid_t child = fork();
  if (child == 0) {
    close(out[0]);
    auto put = [](const std::string& file, const std::string& text) {
      const int fd = open(file.c_str(), O_WRONLY);
      const ssize_t size = static_cast<ssize_t>(text.size());
      const bool ok = fd >= 0 && write(fd, text.data(), text.size()) == size;
      if (fd >= 0) close(fd);
      return ok;
    };
    if (unshare(CLONE_NEWNS) != 0) {
      if (unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) _exit(3);
      put("/proc/self/setgroups", "deny");
      if (!put("/proc/self/uid_map", std::to_string(uid) + " " + std::to_string(uid) + " 1") ||
          !put("/proc/self/gid_map", std::to_string(gid) + " " + std::to_string(gid) + " 1")) {
        _exit(3);
      }
    }
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) _exit(3);
    const std::string text = body();
    (void)!write(out[1], text.data(), text.size());
    _exit(0);
  }
  close(out[1]);
  std::string text;
  char buffer[4096];
  ssize_t n;
  while ((n = read(out[0], buffer, sizeof buffer)) > 0) text.append(buffer, static_cast<size_t>(n));
  close(out[0]);
  int status = 0;
  waitpid(child, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  return text;
}

bool bindMount(const std::string& from, const std::string& to, bool readOnly) {
  return mount(from.c_str(), to.c_str(), nullptr, MS_BIND, nullptr) == 0 &&
         (!readOnly ||
          mount(nullptr, to.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) == 0);
}

// The item's error, or "moved".
std::string trashed(const std::string& path) {
  std::string error;
  return moveToTrash(path, &error) ? "moved" : error;
}

// A bind mount of the home's own device is a mount of its own (a rename into the home trash would
// cross mounts): its items go to the trash at its top, their paths written relative to it; a shared
// sticky ".Trash" there is used first; a top where no trash can be made is named with the reason.
TEST_F(ShellTest, ABindMountOfTheSameDeviceUsesTheTrashAtItsTop) {
  const std::string uid = std::to_string(getuid());
  const std::string bind = root_ + "/bind";
  mkdir(bind.c_str(), 0700);
  mkdir((root_ + "/a/sub").c_str(), 0700);
  struct Row {
    const char* label;
    std::function<void()> prepare;  // before the child mounts root_/a at root_/bind
    std::string item;               // under root_/a, trashed as seen under the bind mount
    std::string expected;           // "moved" or the error
    std::string trash;              // where it is then, under root_/a
  };
  const std::vector<Row> rows = {
      {"own trash", [] {}, "sub/photo.jpg", "moved", ".Trash-" + uid},
      {"shared trash",
       [&] {
         mkdir((root_ + "/a/.Trash").c_str(), 0700);
         chmod((root_ + "/a/.Trash").c_str(), 01777);
       },
       "sub/photo.jpg", "moved", ".Trash/" + uid},
      {"no trash can be made",
       [&] {
         std::system(("rm -rf '" + root_ + "/a/.Trash'").c_str());
         std::system(("rm -rf '" + root_ + "/a/.Trash-" + uid + "'").c_str());
         touch(root_ + "/a/.Trash-" + uid);
       },
       "photo.jpg",
       "the drive it is on has no trash, and none can be made at its top folder " + bind +
           " (something else has its name there).",
       ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    row.prepare();
    touch(root_ + "/a/" + row.item, row.label);
    const auto answer = inMountNamespace([&] {
      return bindMount(root_ + "/a", bind, false) ? trashed(bind + "/" + row.item) : "no mount";
    });
    if (!answer || *answer == "no mount") GTEST_SKIP() << "no mount namespace can be made here";
    EXPECT_EQ(*answer, row.expected);
    if (row.expected != "moved") {
      EXPECT_TRUE(exists(root_ + "/a/" + row.item));
      continue;
    }
    EXPECT_FALSE(exists(root_ + "/a/" + row.item));
    const std::string trash = root_ + "/a/" + row.trash;
    EXPECT_EQ(readFile(trash + "/files/photo.jpg"), row.label);
    EXPECT_NE(readFile(trash + "/info/photo.jpg.trashinfo").find("\nPath=" + row.item + "\n"),
              std::string::npos);
    EXPECT_FALSE(exists(trash_ + "/files/photo.jpg"));
    std::system(("rm -rf '" + trash + "'").c_str());
  }
}

// A folder that may not be changed says it is read-only: a read-only mount (root passes over
// permission bits), and for another user the bits themselves. Nothing moves.
TEST_F(ShellTest, AReadOnlyFolderSaysSo) {
  touch(root_ + "/a/keep.txt");
  const auto answer = inMountNamespace([&] {
    const std::string folder = root_ + "/a";
    return bindMount(folder, folder, true) ? trashed(folder + "/keep.txt") : "no mount";
  });
  if (answer && *answer != "no mount") {
    EXPECT_EQ(*answer, "the folder it is in is on a read-only drive.");
  }
  if (getuid() != 0) {
    chmod((root_ + "/a").c_str(), 0500);
    EXPECT_EQ(trashed(root_ + "/a/keep.txt"), "the folder it is in is read-only for you.");
    chmod((root_ + "/a").c_str(), 0700);
  } else if (!answer || *answer == "no mount") {
    GTEST_SKIP() << "no read-only mount can be made here";
  }
  EXPECT_TRUE(exists(root_ + "/a/keep.txt"));
  EXPECT_FALSE(exists(trash_ + "/info/keep.txt.trashinfo"));
}

int result(HINSTANCE h) { return static_cast<int>(reinterpret_cast<intptr_t>(h)); }

TEST_F(ShellTest, OpenAndExploreAreRecordedAsArgumentVectors) {
  test::recordLaunches();
  const std::string file = root_ + "/a/x; rm -rf ~ $(id) `id`.txt";
  touch(file);
  const std::u16string wfile = wide(file), wfolder = wide(root_ + "/a"), wmissing = wide(root_ + "/none");
  struct Case {
    const char* label;
    const char16_t* verb;
    std::u16string target;
    const char16_t* parameters;
    const char16_t* folder;
    int expected;  // 42 for success
    std::vector<std::string> argv;
  };
  const std::vector<Case> cases = {
      {"open a file", u"open", wfile, nullptr, nullptr, 42, {"xdg-open", file}},
      {"no verb", nullptr, wfile, nullptr, nullptr, 42, {"xdg-open", file}},
      {"a URL", u"open", u"https://pelmora.example/a?b", nullptr, nullptr, 42,
       {"xdg-open", "https://pelmora.example/a?b"}},
      {"missing file", u"open", wmissing, nullptr, nullptr, SE_ERR_FNF, {}},
      {"explore a folder", u"explore", wfolder, nullptr, nullptr, 42, {"xdg-open", root_ + "/a"}},
      {"explore a file", u"explore", wfile, nullptr, nullptr, SE_ERR_FNF, {}},
      {"unknown verb", u"print", wfile, nullptr, nullptr, SE_ERR_NOASSOC, {}},
      {"missing working folder", u"open", wfile, nullptr, wmissing.c_str(), SE_ERR_PNF, {}},
      {"program with parameters", u"open", u"/usr/bin/app", u"-a \"two words\" 'x' \\\"q", wfolder.c_str(),
       42, {"/usr/bin/app", "-a", "two words", "'x'", "\"q"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const size_t before = test::launches().size();
    EXPECT_EQ(result(ShellExecuteW(nullptr, c.verb, c.target.c_str(), c.parameters, c.folder, SW_SHOWNORMAL)),
              c.expected);
    const auto launches = test::launches();
    if (c.argv.empty()) {
      EXPECT_EQ(launches.size(), before);
    } else {
      ASSERT_EQ(launches.size(), before + 1);
      EXPECT_EQ(launches.back().argv, c.argv);
    }
  }
  // The extended form reports through the last error.
  SHELLEXECUTEINFOW info;
  info.lpVerb = u"open";
  info.lpFile = wmissing.c_str();
  EXPECT_FALSE(ShellExecuteExW(&info));
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
  info.lpFile = wfile.c_str();
  test::failLaunches(ERROR_ACCESS_DENIED);
  EXPECT_FALSE(ShellExecuteExW(&info));
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  EXPECT_EQ(result(info.hInstApp), SE_ERR_ACCESSDENIED);
  test::failLaunches(ERROR_SUCCESS);
  EXPECT_TRUE(ShellExecuteExW(&info));
  EXPECT_GT(result(info.hInstApp), 32);
}

TEST_F(ShellTest, RevealOpensTheContainingFolder) {
  test::recordLaunches();
  const std::string file = root_ + "/a/item.png";
  touch(file);
  ITEMIDLIST* list = nullptr;
  ASSERT_EQ(SHParseDisplayName(wide(file).c_str(), nullptr, &list, 0, nullptr), S_OK);
  EXPECT_EQ(SHOpenFolderAndSelectItems(list, 0, nullptr, 0), S_OK);
  CoTaskMemFree(list);
  ASSERT_EQ(test::launches().size(), 1u);
  EXPECT_EQ(test::launches()[0].argv, (std::vector<std::string>{"xdg-open", root_ + "/a"}));
  EXPECT_NE(SHParseDisplayName(wide(root_ + "/a/none").c_str(), nullptr, &list, 0, nullptr), S_OK);
  EXPECT_EQ(list, nullptr);
}

TEST_F(ShellTest, RealLauncherStartsDetachedAndReportsMissingPrograms) {
  auto launcher = currentLauncher();
  const std::string made = root_ + "/made";
  EXPECT_EQ(launcher->launch({{"touch", made}, root_}), ERROR_SUCCESS);
  for (int i = 0; i < 500 && !exists(made); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(exists(made));
  // No child is left to reap: the intermediate one was reaped and the program belongs to init.
  EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);

  EXPECT_EQ(launcher->launch({{"desk-no-such-program-x"}, ""}), ERROR_FILE_NOT_FOUND);
  touch(root_ + "/plain");
  chmod((root_ + "/plain").c_str(), 0600);
  if (getuid() != 0) {
    EXPECT_EQ(launcher->launch({{root_ + "/plain"}, ""}), ERROR_ACCESS_DENIED);
  }
  EXPECT_EQ(launcher->launch({{"true"}, root_ + "/none"}), ERROR_PATH_NOT_FOUND);
  EXPECT_EQ(launcher->launch({{}, ""}), ERROR_INVALID_PARAMETER);
}

}  // namespace
}  // namespace desk
