// The program's paths, version entries, command line and theme preference.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "desk/services/registry.h"
#include "desk/services/sysinfo.h"
#include "desk/testing/test_services.h"
#include "zrkwebview/app/app-paths.h"
#include "zrkwebview/app/app.h"
#include "zrkwebview/app/configuration.h"

namespace {

// The application of this executable: its data-folder override is settable.
class PathsApp : public zrk::App {
 public:
  // An empty string leaves the computed data directory in force, and any other value replaces it.
  // The member is static, so a test can change it without reaching the instance made by the
  // factory.
  std::string dataPath() override { return override; }
  static inline std::string override;
};

// A namespace-scope initialiser runs this before the tests start, so the factory is in place
// before one of them asks for the application. The returned true only gives the constant a value.
const bool factorySet = [] {
  zrk::App::setFactory([] { return std::make_shared<PathsApp>(); });
  return true;
}();

// Sets an environment variable for the scope and puts the old value back.
class ScopedEnv {
 public:
  // The old value is copied because setenv or unsetenv may invalidate the pointer from getenv. The
  // name is kept as a bare pointer, so it must outlive this object; a null value unsets the
  // variable.
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) setenv(name, value, 1);
    else unsetenv(name);
  }
  // A variable that was absent is removed again, not left empty. Nested scopes on the same name
  // unwind in reverse order, so each puts back what it found.
  ~ScopedEnv() {
    if (old_) setenv(name_, old_->c_str(), 1);
    else unsetenv(name_);
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

// Each name is put under the block's only translation: 0x0409 and 0x04B0 give the prefix
// "040904b0", so "Identifier" is stored as "040904b0\Identifier".
desk::VersionBlock blockWith(const std::vector<std::pair<std::string, std::u16string>>& strings) {
  desk::VersionBlock block;
  block.translations = {{0x0409, 0x04B0}};
  for (const auto& [key, value] : strings) block.strings.emplace_back("040904b0\\" + key, value);
  return block;
}

class AppPaths : public ::testing::Test {
 protected:
  // Both the injected facts and the static override outlive the fixture object, so they are put
  // back here or the next test would start with them.
  void TearDown() override {
    desk::test::resetSystemFacts();
    PathsApp::override.clear();
  }
};

TEST_F(AppPaths, DataDirectory) {
  ASSERT_TRUE(factorySet);
  ScopedEnv home("HOME", "/home/someone");
  const struct {
    const char* xdg;  // null: unset
    const char* expected;
  } cases[] = {
      {"/data/here", "/data/here/Pelmora/"},
      {"/data/here/", "/data/here/Pelmora/"},
      {"relative/ignored", "/home/someone/.local/share/Pelmora/"},
      {"", "/home/someone/.local/share/Pelmora/"},
      {nullptr, "/home/someone/.local/share/Pelmora/"},
  };
  // The inner scope ends with each pass, so every row starts from the same environment. The rows
  // show one closing slash whether or not the variable has it, and the HOME fallback for relative,
  // empty and unset values.
  for (const auto& c : cases) {
    ScopedEnv xdg("XDG_DATA_HOME", c.xdg);
    EXPECT_EQ(zrk::dataDirectory(), c.expected) << (c.xdg ? c.xdg : "(unset)");
  }
  ScopedEnv xdg("XDG_DATA_HOME", "/tmp/xdg");
  // The identifier comes from the version block; "zrk" without one.
  EXPECT_EQ(zrk::applicationIdentifier(), "Pelmora");
  desk::test::setVersionBlock(blockWith({{"Identifier", u"abc"}}));
  EXPECT_EQ(zrk::dataDirectory(), "/tmp/xdg/abc/");
  EXPECT_EQ(zrk::applicationIdentifier(), "abc");
  // A ProductName does not stand in for a missing Identifier. The "zrk" fallback belongs to the
  // directory only: applicationIdentifier() itself answers with an empty string.
  desk::test::setVersionBlock(blockWith({{"ProductName", u"P"}}));
  EXPECT_EQ(zrk::dataDirectory(), "/tmp/xdg/zrk/");
  EXPECT_EQ(zrk::applicationIdentifier(), "");
  desk::test::setVersionBlock(std::nullopt);
  EXPECT_EQ(zrk::dataDirectory(), "/tmp/xdg/zrk/");
  // The application's override wins, unchanged.
  PathsApp::override = "/somewhere/else";
  // No closing slash is added to the override, although the computed directories above all end in
  // one.
  EXPECT_EQ(zrk::dataDirectory(), "/somewhere/else");
}

TEST_F(AppPaths, ExecutableAndVersion) {
  char real[PATH_MAX] = {};
  // readlink writes no terminator and returns -1 on failure, so the result stays signed until it
  // is checked and the string is then built from the returned length.
  ssize_t n = readlink("/proc/self/exe", real, sizeof(real) - 1);
  ASSERT_GT(n, 0);
  const std::string exe(real, static_cast<size_t>(n));
  EXPECT_EQ(zrk::executableName(true), exe);
  EXPECT_EQ(zrk::executableName(false), exe.substr(exe.rfind('/') + 1));
  EXPECT_EQ(zrk::executableDirectory(), exe.substr(0, exe.rfind('/')));
  EXPECT_EQ(zrk::programDirectory(), zrk::executableDirectory());

  // A path longer than any fixed buffer comes whole.
  const std::string deep = "/opt/" + std::string(300, 'd') + "/p";
  // The path has 5 + 300 + 2 = 307 characters, and both the whole and its parts must come back
  // uncut.
  desk::test::setExecutablePath(deep);
  EXPECT_EQ(zrk::executableName(true), deep);
  EXPECT_EQ(zrk::executableName(false), "p");
  EXPECT_EQ(zrk::executableDirectory(), "/opt/" + std::string(300, 'd'));

  EXPECT_EQ(zrk::productName(), "Pelmora");
  desk::VersionBlock block = blockWith({{"ProductName", u"Caf\u00e9"}});
  desk::VS_FIXEDFILEINFO fixed;
  fixed.dwFileVersionMS = (1u << 16) | 2u;
  fixed.dwFileVersionLS = (3u << 16) | 4u;
  block.fixed = fixed;
  desk::test::setVersionBlock(block);
  EXPECT_EQ(zrk::productName(), "Caf\xc3\xa9");
  EXPECT_EQ(zrk::fileVersion(), "1.2.3.4");
  block.fixed.reset();
  // The ProductName entry is still in the block, but without the table no translation leads to it,
  // so the name comes back empty.
  block.hasTranslationTable = false;
  desk::test::setVersionBlock(block);
  EXPECT_EQ(zrk::productName(), "");
  EXPECT_EQ(zrk::fileVersion(), "");
  desk::test::setVersionBlock(std::nullopt);
  EXPECT_EQ(zrk::productName(), "");
  EXPECT_EQ(zrk::fileVersion(), "");
  desk::test::setVersionBlock(blockWith({{"ProductName", u"P"}}));
  // The block in place is readable and has a name, so the empty answer can only come from the
  // failed read.
  desk::test::failVersionRead(true);
  EXPECT_EQ(zrk::productName(), "");
  desk::test::failVersionRead(false);
}

// This test runs in two processes. The parent starts the same executable again with a filter for
// this test alone, and the environment variable tells the second run to report its arguments and
// return.
TEST_F(AppPaths, Arguments) {
  // In the child: write the arguments, one per line, to the file named by the environment.
  if (const char* out = std::getenv("PEL_PATHS_CHILD_OUT")) {
    std::ofstream file(out);
    for (const auto& a : zrk::arguments()) file << "[" << a << "]\n";
    return;
  }
  const std::string exe = zrk::executableName(true);
  const std::string outPath = testing::TempDir() + "/paths_child_args.txt";
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // Set after the fork, the variable reaches only the child; in the parent it would send a later
    // run of this test down the child's branch.
    setenv("PEL_PATHS_CHILD_OUT", outPath.c_str(), 1);
    const char* argv[] = {exe.c_str(), "--gtest_filter=AppPaths.Arguments", "\xff\xfe bad",
                          "ok \"quoted\"", nullptr};
    execv(exe.c_str(), const_cast<char* const*>(argv));
    // execv returns only on failure. _exit then ends the child without running the parent's copied
    // exit handlers, and 127 fails the status check below.
    _exit(127);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_EQ(WEXITSTATUS(status), 0);
  std::ifstream in(outPath);
  std::stringstream text;
  text << in.rdbuf();
  // The argument that is not valid UTF-8 becomes an empty entry and keeps its place, so the one
  // after it does not move up. Quotes arrive without escaping.
  EXPECT_EQ(text.str(), "[" + exe + "]\n[--gtest_filter=AppPaths.Arguments]\n[]\n[ok \"quoted\"]\n");

  // The arguments the layer reports, as they are.
  desk::test::setCommandLineArguments(std::vector<std::string>{"/p"});
  EXPECT_EQ(zrk::arguments(), std::vector<std::string>{"/p"});
  EXPECT_EQ(zrk::App::instance()->arguments(), std::vector<std::string>{"/p"});
}

TEST_F(AppPaths, ThemeFromTheStoredValueWithoutAPortal) {
  // No session bus to ask: the stored value answers.
  ScopedEnv bus("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/pelmora-test-bus");
  EXPECT_FALSE(zrk::desktopColorScheme().has_value());
  const std::string key = "Software\\Microsoft\\Windows\\CurrentVersion\\Themes\\Personalize";
  const struct {
    std::optional<uint32_t> light;  // nullopt: no value
    bool dark;
  } cases[] = {{0, true}, {1, false}, {std::nullopt, false}};
  // The row without a value comes last, so its branch deletes what the earlier rows stored. The
  // key itself stays, which keeps this case apart from the refused key below.
  for (const auto& c : cases) {
    if (c.light) {
      std::string bytes(4, '\0');
      // The DWORD is stored lowest byte first, so 1 becomes the bytes 01 00 00 00.
      for (int i = 0; i < 4; ++i) bytes[i] = static_cast<char>((*c.light >> (8 * i)) & 0xFF);
      desk::test::seedRegistryValue(key, "AppsUseLightTheme", desk::REG_DWORD, bytes);
    } else {
      desk::HKEY k = nullptr;
      if (desk::RegOpenKeyA(desk::HKEY_CURRENT_USER, key.c_str(), &k) == desk::ERROR_SUCCESS) {
        desk::RegDeleteValueA(k, "AppsUseLightTheme");
        desk::RegCloseKey(k);
      }
    }
    EXPECT_EQ(zrk::isSystemDarkTheme(), c.dark) << (c.light ? std::to_string(*c.light) : "absent");
  }
  // A key that cannot be opened: light.
  desk::test::seedRegistryValue(key, "AppsUseLightTheme", desk::REG_DWORD, std::string(4, '\0'));
  // The value just stored is 0, which means dark when it can be read. The light answer therefore
  // shows that the refusal decides.
  desk::test::refuseRegistryKey(key);
  EXPECT_FALSE(zrk::isSystemDarkTheme());
  desk::test::clearRegistryRefusals();
  // Counts the handles left open by all the lookups above, the refused one included, so
  // isSystemDarkTheme() must close each key it opens.
  EXPECT_EQ(desk::test::openRegistryKeys(), 0u);
}

}  // namespace
