/*
 * Checks how Notifier::createShortcut treats the desktop entry below XDG_DATA_HOME, depending on
 * the shortcut policy and on what the file holds already. The fixture points that variable at a
 * scratch folder, put plants a starting file and create runs one call with a new notifier, so the
 * file is the only state carried from one call to the next. Results are read back with GLib's key
 * file parser, and once with its shell parser, so escaping is tested by a reader independent of
 * the writer.
 */
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <glib.h>
#include <unistd.h>

#include "desk/testing/test_services.h"
#include "toast/notifier.h"
#include "toast/recording_platform.h"

namespace {

namespace fs = std::filesystem;

// Reads in binary, so a comparison covers every byte. A file that cannot be opened gives an empty
// string.
std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

class ShortcutTest : public ::testing::Test {
 protected:
  void SetUp() override {
    home_ = fs::temp_directory_path() / ("toast-shortcut-" + std::to_string(::getpid()));
    fs::remove_all(home_);
    ::setenv("XDG_DATA_HOME", home_.c_str(), 1);
    file_ = home_ / "applications" / "Pelmora.desktop";
  }
  void TearDown() override {
    // The executable path set by a test is process-wide, so it is reset here and not left to the
    // next test.
    desk::test::resetSystemFacts();
    fs::remove_all(home_);
  }

  void put(const std::string& text) {
    // An output stream does not create folders, so they are made first. The temporary stream
    // closes at the end of its statement, which puts the text on disk before create looks at it.
    fs::create_directories(file_.parent_path());
    std::ofstream(file_, std::ios::binary) << text;
  }

  // Does not call initialize: createShortcut needs just the names and the policy.
  int32_t create(int32_t policy) {
    toast::Notifier notifier(std::make_shared<toast::RecordingPlatform>());
    notifier.setAppName(u"Pelmora");
    notifier.setAppUserModelId(u"Pelmora.Viewer");
    notifier.setShortcutPolicy(policy);
    return notifier.createShortcut();
  }

  fs::path home_;
  fs::path file_;
};

const char* const kSame =
    "[Desktop Entry]\nType=Application\nName=Pelmora\nExec=/bin/true\n"
    "X-Pelmora-AppUserModelId=Pelmora.Viewer\n";
// Differs from kSame in nothing but the letter case of the id, which pins down that ids are
// compared with case.
const char* const kCase =
    "[Desktop Entry]\nType=Application\nName=Pelmora\nExec=/bin/true\n"
    "X-Pelmora-AppUserModelId=pelmora.viewer\n";
const char* const kNoKey = "[Desktop Entry]\nType=Application\nName=Pelmora\nExec=/bin/true\n";
const char* const kGarbage = "this is not\x01 a desktop entry\n[[[\n";

// An entry with the right id is left alone under every policy. A missing, different or unreadable
// one is written only under CheckAndCreate; otherwise the call fails and the disk stays as it was.
TEST_F(ShortcutTest, PolicyAgainstState) {
  struct Case {
    const char* state;  // null: no file
    int32_t policy;
    int32_t result;
    bool rewritten;
  };
  const std::vector<Case> cases = {
      {nullptr, toast::CheckAndCreate, toast::ShortcutCreated, true},
      {nullptr, toast::CheckOnly, toast::ShortcutCreateFailed, false},
      {nullptr, toast::Ignore, toast::ShortcutCreateFailed, false},
      {kSame, toast::CheckAndCreate, toast::ShortcutUnchanged, false},
      {kSame, toast::CheckOnly, toast::ShortcutUnchanged, false},
      {kSame, toast::Ignore, toast::ShortcutUnchanged, false},
      {kCase, toast::CheckAndCreate, toast::ShortcutRepaired, true},
      {kCase, toast::CheckOnly, toast::ShortcutCreateFailed, false},
      {kNoKey, toast::CheckAndCreate, toast::ShortcutRepaired, true},
      {kNoKey, toast::Ignore, toast::ShortcutCreateFailed, false},
      {kGarbage, toast::CheckAndCreate, toast::ShortcutRepaired, true},
      {kGarbage, toast::CheckOnly, toast::ShortcutCreateFailed, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.state ? c.state : "(missing)") + " policy " +
                 std::to_string(c.policy));
    // Each case starts from nothing. Without this, the second case would find the entry made by
    // the first and report ShortcutUnchanged where it expects a failure.
    fs::remove_all(home_);
    if (c.state != nullptr) put(c.state);
    EXPECT_EQ(create(c.policy), c.result);
    if (!c.rewritten) {
      if (c.state == nullptr) {
        EXPECT_FALSE(fs::exists(file_));
      } else {
        // A refused repair must not touch the file, so the comparison is with the exact planted
        // text, even for the garbage.
        EXPECT_EQ(readFile(file_), c.state);
      }
      continue;
    }
    g_autoptr(GKeyFile) keys = g_key_file_new();
    ASSERT_TRUE(g_key_file_load_from_file(keys, file_.c_str(), G_KEY_FILE_NONE, nullptr));
    g_autofree gchar* id =
        g_key_file_get_string(keys, "Desktop Entry", "X-Pelmora-AppUserModelId", nullptr);
    ASSERT_NE(id, nullptr);
    EXPECT_STREQ(id, "Pelmora.Viewer");
    g_autofree gchar* exec = g_key_file_get_string(keys, "Desktop Entry", "Exec", nullptr);
    EXPECT_NE(exec, nullptr);
    // A repaired entry keeps what it had; now it passes validation again.
    EXPECT_EQ(create(toast::CheckOnly), toast::ShortcutUnchanged);
  }
  // Nothing is left half-written beside the entry.
  for (const auto& e : fs::directory_iterator(file_.parent_path())) {
    EXPECT_EQ(e.path().filename(), "Pelmora.desktop");
  }
}

// The path mixes blanks, both kinds of quotes, a dollar sign, a backslash and a percent sign,
// which have a meaning in an Exec value or in shell quoting. Reading the value back must give one
// argument equal to the path.
TEST_F(ShortcutTest, ExecutableWithBlanksAndQuotesRoundTrips) {
  const std::string exe = "/opt/My Apps/pel \"mora\"/bin's $HOME\\x 100%/pelmora";
  desk::test::setExecutablePath(exe);
  ASSERT_EQ(create(toast::CheckAndCreate), toast::ShortcutCreated);

  g_autoptr(GKeyFile) keys = g_key_file_new();
  ASSERT_TRUE(g_key_file_load_from_file(keys, file_.c_str(), G_KEY_FILE_NONE, nullptr));
  g_autofree gchar* exec = g_key_file_get_string(keys, "Desktop Entry", "Exec", nullptr);
  ASSERT_NE(exec, nullptr);
  // Field codes aside, the Exec value is read by shell quoting rules.
  std::string unpercent = exec;
  // Turns each "%%" back into "%", so "100%%" becomes "100%". The search goes on one past the
  // percent sign that stays, so that sign is not paired a second time.
  for (size_t at = unpercent.find("%%"); at != std::string::npos; at = unpercent.find("%%", at + 1))
    unpercent.erase(at, 1);
  gint argc = 0;
  g_auto(GStrv) argv = nullptr;
  ASSERT_TRUE(g_shell_parse_argv(unpercent.c_str(), &argc, &argv, nullptr));
  // More than one argument would mean that a blank in the path had escaped its quotes.
  ASSERT_EQ(argc, 1);
  EXPECT_EQ(std::string(argv[0]), exe);
  g_autofree gchar* path = g_key_file_get_string(keys, "Desktop Entry", "Path", nullptr);
  // Path holds the executable's folder as a plain string value, without the quoting and percent
  // doubling that Exec needs.
  EXPECT_STREQ(path, "/opt/My Apps/pel \"mora\"/bin's $HOME\\x 100%");

  // The validator is an extra check for systems that have it; elsewhere the test relies on the
  // GLib checks above.
  if (::access("/usr/bin/desktop-file-validate", X_OK) == 0) {
    const std::string command = "/usr/bin/desktop-file-validate '" + file_.string() + "'";
    EXPECT_EQ(std::system(command.c_str()), 0) << readFile(file_);
  }
}

TEST_F(ShortcutTest, NoLineBreakReachesAKey) {
  // A raw line break in the path or the id would start a new line in the file and so add a key of
  // its own, here a second Name or Exec.
  desk::test::setExecutablePath("/opt/a\nName=Evil/pelmora");
  toast::Notifier notifier(std::make_shared<toast::RecordingPlatform>());
  notifier.setAppName(u"Pelmora");
  notifier.setAppUserModelId(u"Pelmora\nExec=/bin/evil");
  ASSERT_EQ(notifier.createShortcut(), toast::ShortcutCreated);
  const std::string text = readFile(file_);
  EXPECT_EQ(text.find("\nName=Evil"), std::string::npos);
  EXPECT_EQ(text.find("\nExec=/bin/evil"), std::string::npos);
  g_autoptr(GKeyFile) keys = g_key_file_new();
  ASSERT_TRUE(g_key_file_load_from_file(keys, file_.c_str(), G_KEY_FILE_NONE, nullptr));
  g_autofree gchar* id =
      g_key_file_get_string(keys, "Desktop Entry", "X-Pelmora-AppUserModelId", nullptr);
  // The id is not shortened or cleaned: the line break is stored in escaped form and comes back
  // whole when read.
  EXPECT_STREQ(id, "Pelmora\nExec=/bin/evil");
  // The stored id is compared after unescaping, so an id with a line break still matches and the
  // entry is not rewritten on each start.
  EXPECT_EQ(notifier.createShortcut(), toast::ShortcutUnchanged);
  // A name that would leave the folder names no entry.
  EXPECT_EQ(toast::shortcutPath(u"../x"), "");
}

}  // namespace
