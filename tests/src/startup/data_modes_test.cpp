// The data folder holds every browsed picture's thumbnail and path, the log and the browser's
// profile, and the registry file holds the recent files and folders: all for the user alone,
// whatever the umask, and tightened at start where an earlier run left them open to others.
// Each start runs the bootstrap (with recording webviews) in a child of its own, as a start
// happens once a process; the modes are read once it has ended.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "desk/services/registry.h"
#include "desk/window/clock.h"
#include "desk/testing/test.h"
#include "libdispatch/src/dispatch.h"
#include "src/startup.h"
#include "src/thumbnail-cache.h"
#include "support/fake_webview.h"
#include "vesk/log.h"
#include "zrkwebview/app/app.h"
#include "zrkwebview/webview/webview-maker.h"

namespace {

namespace fs = std::filesystem;

// What a start does while it runs, beside showing its window.
struct StartWork {
  bool logs = false;             // writes a line to the log
  bool storesThumbnail = false;  // stores a thumbnail of home/picture.jpg
  bool storesSetting = false;    // writes a value to the registry
};

// The body of a child that starts the program once under umask 022 with `home`'s folders.
int startInChild(const fs::path& home, const StartWork& work) {
  ::umask(022);
  ::setenv("XDG_RUNTIME_DIR", (home / "run").c_str(), 1);
  ::setenv("XDG_DATA_HOME", (home / "data").c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", (home / "config").c_str(), 1);
  desk::test::reset();
  desk::setClock(nullptr);  // the quit's timer runs on the real clock: a second
  zrk::setWebviewMaker([](const std::string& label, zrk::Window* window, const zrk::WebviewOptions&,
                          zrk::Webview::CreateCompletion) {
    return std::make_shared<pel::test::FakeWebview>(label, window);
  });
  auto app = zrk::App::instance();
  std::thread driver([&] {
    // Until the start is up: its main window made and the main queue running.
    const auto up = [&] { return app->findWindow("mainwindow") && dispatch_get_main_queue(); };
    for (int i = 0; i < 2000 && !up(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    dispatch_sync(dispatch_get_main_queue(), [] {});
    if (work.logs) ZRK_LOG_ERROR("a line for the log");
    if (work.storesThumbnail) {
      const uint8_t bytes[] = {0xFF, 0xD8, 0xFF, 0xD9};
      ThumbCache::put((home / "picture.jpg").string(), 10, 10, bytes, sizeof bytes, "image/jpeg");
    }
    if (work.storesSetting) {
      desk::HKEY key = nullptr;
      const desk::LSTATUS made =
          desk::RegCreateKeyExA(desk::HKEY_CURRENT_USER, "Software\\Pelmora", 0, nullptr, 0,
                                desk::KEY_ALL_ACCESS, nullptr, &key, nullptr);
      if (made == desk::ERROR_SUCCESS) {
        const char text[] = "/home/someone/Pictures";
        desk::RegSetValueExA(key, "recentFolder", 0, desk::REG_SZ,
                             reinterpret_cast<const desk::BYTE*>(text), sizeof text);
        desk::RegCloseKey(key);
      }
    }
    app->quit(0);
  });
  const int code = runApplication([](zrk::WindowOptions&) { return std::string("https://.pelma"); },
                                  [](std::shared_ptr<zrk::App> ended) { ended->clearWindows(); },
                                  [] { return std::vector<std::string>{"pelmora"}; });
  driver.join();
  zrk::shutdownLogging();
  return code;
}

// One start in a child; its exit code.
int startOnce(const fs::path& home, const StartWork& work) {
  const pid_t pid = ::fork();
  if (pid == 0) ::_exit(startInChild(home, work));
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// The permission bits of `path` (a link itself, not what it names); -1 when it is not there.
int modeOf(const fs::path& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 07777) : -1;
}

void writeWithMode(const fs::path& path, const std::string& text, mode_t mode) {
  std::ofstream(path, std::ios::binary) << text;
  ::chmod(path.c_str(), mode);
}

class StartupDataModes : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "pel-modes-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    home_ = pattern;
    fs::create_directories(home_ / "run");
    ::chmod((home_ / "run").c_str(), 0700);
    std::ofstream(home_ / "picture.jpg") << "x";
    data_ = home_ / "data" / "Pelmora";  // the program's identifier
    registry_ = home_ / "config" / "Pelmora" / "registry.json";
  }
  void TearDown() override {
    std::error_code ignored;
    fs::remove_all(home_, ignored);
  }
  fs::path home_, data_, registry_;
};

// A file or folder and the mode it should have.
struct ModeRow {
  fs::path path;
  int mode;
};

void expectModes(const std::vector<ModeRow>& rows) {
  for (const ModeRow& row : rows) EXPECT_EQ(modeOf(row.path), row.mode) << row.path;
}

TEST_F(StartupDataModes, AFreshStartUnderUmask022MakesEverythingPrivate) {
  ASSERT_EQ(startOnce(home_, {true, true, true}), 0);
  const std::vector<ModeRow> rows = {
      {data_, 0700},
      {data_ / "WebData", 0700},
      {data_ / "log.txt", 0600},
      {data_ / "thumbcache.db", 0600},
      {data_ / "thumbcache.db-wal", 0600},
      {data_ / "thumbcache.db-shm", 0600},
      {registry_, 0600},
  };
  expectModes(rows);
}

TEST_F(StartupDataModes, AStartTightensWhatAnEarlierRunLeftOpen) {
  fs::create_directories(data_ / "WebData" / "Default");
  fs::create_directories(registry_.parent_path());
  ::chmod(data_.c_str(), 0755);
  ::chmod((data_ / "WebData").c_str(), 0755);
  for (const char* name : {"log.txt", "log.txt.0", "thumbcache.db", "thumbcache.db-wal",
                           "thumbcache.db-shm"}) {
    writeWithMode(data_ / name, "", 0644);
  }
  // The browser keeps its own modes inside its profile, and a link at the top is not followed.
  writeWithMode(data_ / "WebData" / "Default" / "Preferences", "{}", 0644);
  writeWithMode(home_ / "elsewhere.txt", "x", 0644);
  fs::create_symlink(home_ / "elsewhere.txt", data_ / "link");
  writeWithMode(registry_, R"({"format":"pelmora-registry","version":1,"keys":{}})", 0644);

  ASSERT_EQ(startOnce(home_, {}), 0);
  const std::vector<ModeRow> rows = {
      {data_, 0700},
      {data_ / "WebData", 0700},
      {data_ / "log.txt", 0600},
      {data_ / "log.txt.0", 0600},
      {data_ / "thumbcache.db", 0600},
      {data_ / "thumbcache.db-wal", 0600},
      {data_ / "thumbcache.db-shm", 0600},
      {registry_, 0600},
      {data_ / "WebData" / "Default" / "Preferences", 0644},
      {home_ / "elsewhere.txt", 0644},
  };
  expectModes(rows);
}

// The log and the file it alternates with, each made as writing switches to it.
TEST_F(StartupDataModes, TheLogAndItsSecondFileArePrivate) {
  fs::create_directories(data_);
  const mode_t before = ::umask(022);
  const fs::path log = data_ / "log.txt";
  zrk::configureLogging(log.string(), 200, false, false);
  zrk::setLogLevel(1);
  for (int i = 0; i < 6; ++i) ZRK_LOG_ERROR("a line long enough to fill the file in a few: %d", i);
  zrk::shutdownLogging();
  ::umask(before);
  EXPECT_EQ(modeOf(log), 0600);
  EXPECT_EQ(modeOf(data_ / "log.txt.0"), 0600);
}

}  // namespace
