/*
 * Checks Windows-style system calls against Linux facts: the module path, the version block, the
 * system version, component set-up and the known folders. SystemTest replaces facts through the
 * test setters and resets them after each test, while FoldersTest changes environment variables
 * and puts the old values back. The two version readers go through the usual order of size, read
 * and query, and return a bracketed word for the step that failed, so one string comparison covers
 * both values and failures.
 */
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "desk/com.h"
#include "desk/detail/codec.h"
#include "desk/services/folders.h"
#include "desk/services/sysinfo.h"
#include "desk/testing/test_services.h"
#include "desk/window/thread.h"
#include "pelmora/version.h"

namespace desk {
namespace {

// Takes zero-terminated text and gives UTF-8, so results can be compared with ordinary strings.
std::string narrow(const char16_t* s) { return detail::utf16ToUtf8(detail::wideView(s)); }

class SystemTest : public ::testing::Test {
 protected:
  // The replaced facts outlive a test object, so without this reset one test's path or version
  // block would reach the next test.
  void TearDown() override { test::resetSystemFacts(); }
};

TEST_F(SystemTest, ModulePathIsTheRunningExecutableAndIsCutToTheBuffer) {
  char16_t buffer[260];
  const DWORD n = GetModuleFileNameW(nullptr, buffer, 260);
  ASSERT_GT(n, 0u);
  EXPECT_EQ(narrow(buffer), executablePath());
  EXPECT_NE(executablePath().find("desk_system_test"), std::string::npos);

  test::setExecutablePath("/opt/apps/p");
  char16_t small[5];
  // The path has 11 characters. A buffer of 5 keeps four and the final zero, and the call returns
  // the buffer size, 5, not the 4 characters kept.
  EXPECT_EQ(GetModuleFileNameW(nullptr, small, 5), 5u);
  EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
  EXPECT_EQ(narrow(small), "/opt");
  // Twelve is the smallest size that fits: 11 characters and the zero. On success the zero is not
  // counted.
  char exact[12];
  EXPECT_EQ(GetModuleFileNameA(nullptr, exact, 12), 11u);
  EXPECT_STREQ(exact, "/opt/apps/p");
  test::failModuleFileName(true);
  EXPECT_EQ(GetModuleFileNameW(nullptr, buffer, 260), 0u);
  // The buffer still held the real path from the first call, so this shows that a failure empties
  // it.
  EXPECT_EQ(buffer[0], 0);
}

TEST_F(SystemTest, CommandLineIsTheArgumentVectorUnsplit) {
  const auto args = commandLineArguments();
  ASSERT_FALSE(args.empty());
  EXPECT_NE(args[0].find("desk_system_test"), std::string::npos);
  // A space, quotes and an empty argument are what joining and splitting a command line would
  // damage; each must come back as its own element.
  test::setCommandLineArguments(std::vector<std::string>{"/p", "a b", "\"q\"", ""});
  EXPECT_EQ(commandLineArguments(), (std::vector<std::string>{"/p", "a b", "\"q\"", ""}));
}

// Reads a string entry the way the program's readers do: the first translation's path.
std::string readEntry(const char* key, bool* found = nullptr) {
  if (found) *found = false;
  char16_t path[260];
  if (GetModuleFileNameW(nullptr, path, 260) == 0) return "(no module)";
  DWORD handle = 0;
  const DWORD size = GetFileVersionInfoSizeW(path, &handle);
  if (size == 0) return "(no block)";
  // The values found later are pointers into this block, so it has to live until they have been
  // copied.
  std::string block(size, '\0');
  if (!GetFileVersionInfoW(path, handle, size, block.data())) return "(read failed)";
  void* value = nullptr;
  UINT length = 0;
  if (!VerQueryValueW(block.data(), u"\\VarFileInfo\\Translation", &value, &length)) return "(no table)";
  // One translation takes four bytes, two 16-bit numbers, so anything shorter holds no complete
  // pair.
  if (length < 4) return "(empty table)";
  uint16_t pair[2];
  // Just the first pair is copied, however many follow. Copying bytes makes no demand on the
  // alignment of the block.
  std::memcpy(pair, value, 4);
  char query[128];
  // Each number becomes four lower-case hex digits, so 0x0407 and 0x04E4 give the table name
  // 040704e4.
  std::snprintf(query, sizeof query, "\\StringFileInfo\\%04x%04x\\%s", pair[0], pair[1], key);
  const std::u16string wide = detail::utf8ToUtf16(query);
  // The length counts the final zero, so an empty text has length 1 and is returned as "", while
  // length 0 is treated as a missing entry.
  if (!VerQueryValueW(block.data(), wide.c_str(), &value, &length) || length == 0) return "(no entry)";
  if (found) *found = true;
  return detail::utf16ToUtf8(std::u16string(static_cast<const char16_t*>(value), length - 1));
}

std::string readFileVersion() {
  char16_t path[260];
  GetModuleFileNameW(nullptr, path, 260);
  DWORD handle = 0;
  const DWORD size = GetFileVersionInfoSizeW(path, &handle);
  if (size == 0) return "(no block)";
  std::string block(size, '\0');
  if (!GetFileVersionInfoW(path, handle, size, block.data())) return "(read failed)";
  void* value = nullptr;
  UINT length = 0;
  // A lone backslash asks for the fixed numeric part, which needs no translation, so this can
  // succeed where readEntry finds no table.
  if (!VerQueryValueW(block.data(), u"\\", &value, &length)) return "(no fixed)";
  const auto* fixed = static_cast<const VS_FIXEDFILEINFO*>(value);
  EXPECT_EQ(length, sizeof(VS_FIXEDFILEINFO));
  EXPECT_EQ(fixed->dwSignature, 0xFEEF04BDu);
  // Each 32-bit field packs two parts, the high half first: (3 << 16) | 2 reads as "3.2".
  return std::to_string(fixed->dwFileVersionMS >> 16) + "." + std::to_string(fixed->dwFileVersionMS & 0xFFFF) +
         "." + std::to_string(fixed->dwFileVersionLS >> 16) + "." + std::to_string(fixed->dwFileVersionLS & 0xFFFF);
}

TEST_F(SystemTest, VersionBlockCarriesTheProgramsVersionHeader) {
  const auto& info = pelmora::versionInfo();
  EXPECT_EQ(readEntry("ProductName"), info.productName);
  // The key is in lower case on purpose: entry names are found whatever their case.
  EXPECT_EQ(readEntry("productversion"), info.productVersion);
  EXPECT_EQ(readEntry("Identifier"), info.identifier);
  EXPECT_EQ(readEntry("Website"), info.website);
  EXPECT_EQ(readEntry("CompanyName"), "(no entry)");
  // The header gives three numbers, and the fourth part of the file version is 0.
  EXPECT_EQ(readFileVersion(), std::to_string(info.fileVersion[0]) + "." + std::to_string(info.fileVersion[1]) +
                                   "." + std::to_string(info.fileVersion[2]) + ".0");
  // Another file has no block.
  DWORD handle = 0;
  EXPECT_EQ(GetFileVersionInfoSizeW(u"/bin/sh", &handle), 0u);
}

TEST_F(SystemTest, ReplacedVersionBlocks) {
  struct Case {
    const char* label;
    std::optional<VersionBlock> block;
    bool readFails;
    std::string name;
    std::string fileVersion;
  };
  VersionBlock full;
  // The second translation has its own product name, so a reader that picked the wrong pair would
  // return "Second".
  full.translations = {{0x0407, 0x04E4}, {0x0409, 0x04B0}};
  full.strings = {{"040704e4\\ProductName", u"Bildprogramm \u00e4"}, {"040904b0\\ProductName", u"Second"}};
  VS_FIXEDFILEINFO fixed;
  fixed.dwFileVersionMS = (3u << 16) | 2u;
  fixed.dwFileVersionLS = (1u << 16) | 0u;
  full.fixed = fixed;
  // The strings stay in this copy, so the lookup fails for want of the table and not of the entry.
  VersionBlock noTable = full;
  noTable.hasTranslationTable = false;
  noTable.fixed.reset();
  // Left at its defaults: the table is present but has no pairs, and there is no fixed part.
  VersionBlock emptyTable;
  VersionBlock emptyValue = full;
  emptyValue.strings = {{"040704e4\\ProductName", u""}};
  // A missing block stops both readers at the size call. A failing read lets the size call succeed
  // and stops them one step later.
  const std::vector<Case> cases = {
      {"first translation only", full, false, "Bildprogramm \xc3\xa4", "3.2.1.0"},
      {"no block", std::nullopt, false, "(no block)", "(no block)"},
      {"read fails", full, true, "(read failed)", "(read failed)"},
      {"no translation table, no fixed info", noTable, false, "(no table)", "(no fixed)"},
      {"empty translation table", emptyTable, false, "(empty table)", "(no fixed)"},
      {"empty value", emptyValue, false, "", "3.2.1.0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    test::setVersionBlock(c.block);
    // Set in every round, also to false, so the failing case does not spill into those after it.
    test::failVersionRead(c.readFails);
    EXPECT_EQ(readEntry("ProductName"), c.name);
    EXPECT_EQ(readFileVersion(), c.fileVersion);
  }
}

TEST_F(SystemTest, OsVersionAndComponentSetUp) {
  OSVERSIONINFOW info;
  EXPECT_LT(RtlGetVersion(&info), 0);  // the size field is not set
  // 276 bytes are five 32-bit fields and 128 UTF-16 characters: 20 + 256. The caller has to state
  // this size before the call fills anything in.
  info.dwOSVersionInfoSize = 276;
  ASSERT_EQ(RtlGetVersion(&info), 0);
  EXPECT_EQ(info.dwMajorVersion, 10u);
  EXPECT_EQ(info.dwMinorVersion, 0u);
  EXPECT_EQ(info.dwBuildNumber, 19045u);
  test::setOsVersion(10, 0, 22631);
  ASSERT_EQ(RtlGetVersion(&info), 0);
  EXPECT_EQ(info.dwBuildNumber, 22631u);
  EXPECT_EQ(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), S_OK);
  EXPECT_EQ(OleInitialize(nullptr), S_OK);
  // The two set-up calls are undone in reverse order.
  OleUninitialize();
  CoUninitialize();
}

class FoldersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/desk-folders-XXXXXX";
    root_ = mkdtemp(pattern);
    for (const char* name : {"HOME", "XDG_DATA_HOME", "XDG_CONFIG_HOME", "TMPDIR"}) {
      const char* v = std::getenv(name);
      // An unset variable is saved as nullopt, apart from one set to an empty text, so that
      // TearDown can remove it again and not leave it empty.
      saved_.emplace_back(name, v ? std::optional<std::string>(v) : std::nullopt);
    }
    // The tests do not create this folder, so the lookups have to give paths without finding it
    // there first.
    setenv("HOME", (root_ + "/home").c_str(), 1);
    unsetenv("XDG_DATA_HOME");
    unsetenv("XDG_CONFIG_HOME");
    unsetenv("TMPDIR");
  }
  void TearDown() override {
    for (const auto& [name, value] : saved_) {
      if (value) setenv(name.c_str(), value->c_str(), 1); else unsetenv(name.c_str());
    }
    std::system(("rm -rf '" + root_ + "'").c_str());
  }
  std::string root_;
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

std::string known(const KNOWNFOLDERID& id) {
  char16_t* path = nullptr;
  // The bracketed word cannot equal an absolute path, so a failed lookup fails the comparison.
  if (SHGetKnownFolderPath(id, 0, nullptr, &path) != S_OK) return "(failed)";
  std::string out = narrow(path);
  // The call allocates the path and the caller frees it, here after the text has been copied out.
  CoTaskMemFree(path);
  return out;
}

TEST_F(FoldersTest, DefaultsUnderHome) {
  const std::string home = root_ + "/home";
  EXPECT_EQ(known(FOLDERID_RoamingAppData), home + "/.local/share");
  EXPECT_EQ(known(FOLDERID_LocalAppData), home + "/.local/share");
  EXPECT_EQ(known(FOLDERID_Fonts), home + "/.local/share/fonts");
  EXPECT_EQ(known(FOLDERID_Profile), home);
  EXPECT_EQ(known(FOLDERID_Documents), home + "/Documents");
  EXPECT_EQ(known(FOLDERID_Downloads), home + "/Downloads");
  EXPECT_EQ(known(FOLDERID_Public), home + "/Public");
  EXPECT_EQ(known(FOLDERID_Templates), home + "/Templates");
  char16_t buffer[MAX_PATH];
  ASSERT_EQ(SHGetFolderPathW(nullptr, CSIDL_APPDATA, nullptr, 0, buffer), S_OK);
  EXPECT_EQ(narrow(buffer), home + "/.local/share");
  // A folder number the call does not support is refused, not mapped to some default.
  EXPECT_EQ(SHGetFolderPathW(nullptr, 0x27, nullptr, 0, buffer), E_INVALIDARG);
  // The temporary folder, with its trailing separator, and the size protocol.
  EXPECT_EQ(tempFolder(), "/tmp/");
  setenv("TMPDIR", "/var/tmp//", 1);
  char16_t temp[64];
  // The result /var/tmp/ has 9 characters, its doubled slash reduced to one. A buffer that is too
  // small gets the size needed with the zero, 10; a large enough one gets the length without it,
  // 9.
  EXPECT_EQ(GetTempPathW(5, temp), 10u);
  EXPECT_EQ(GetTempPathW(64, temp), 9u);
  EXPECT_EQ(narrow(temp), "/var/tmp/");
  // A relative TMPDIR is passed over, so the result does not depend on the working directory.
  setenv("TMPDIR", "relative", 1);
  EXPECT_EQ(tempFolder(), "/tmp/");
}

TEST_F(FoldersTest, XdgVariablesAndUserDirs) {
  const std::string home = root_ + "/home";
  setenv("XDG_DATA_HOME", (root_ + "/data/").c_str(), 1);
  setenv("XDG_CONFIG_HOME", (root_ + "/config").c_str(), 1);
  // The folder must exist first, because opening the stream does not create it.
  std::system(("mkdir -p '" + root_ + "/config'").c_str());
  // The stream is a temporary, so the file is written out and closed at the end of this statement,
  // before the first lookup. Its lines cover $HOME at the start of a path, an escaped quote, a
  // value without quotes, a longer variable name that begins with HOME, and $HOME alone.
  std::ofstream(root_ + "/config/user-dirs.dirs")
      << "# written by xdg-user-dirs-update\n"
         "XDG_DOCUMENTS_DIR=\"$HOME/Dokumente\"\n"
         "XDG_MUSIC_DIR=\"/srv/m\\\"usic\"\n"
         "XDG_PICTURES_DIR=$HOME/unquoted\n"
         "  XDG_VIDEOS_DIR=\"$HOMEX/v\"\n"
         "XDG_DESKTOP_DIR=\"$HOME\"\n";
  // The slash at the end of the variable's value is dropped, so the fonts folder below gets no
  // doubled one.
  EXPECT_EQ(known(FOLDERID_RoamingAppData), root_ + "/data");
  EXPECT_EQ(known(FOLDERID_Fonts), root_ + "/data/fonts");
  EXPECT_EQ(known(FOLDERID_Documents), home + "/Dokumente");
  // The file holds a backslash before the quote, and the lookup returns the quote without it.
  EXPECT_EQ(known(FOLDERID_Music), "/srv/m\"usic");
  EXPECT_EQ(known(FOLDERID_Pictures), home + "/Pictures");  // not quoted: ignored
  EXPECT_EQ(known(FOLDERID_Videos), home + "/Videos");      // not $HOME: ignored
  EXPECT_EQ(known(FOLDERID_Desktop), home);
  // A relative XDG variable is ignored.
  setenv("XDG_DATA_HOME", "data", 1);
  EXPECT_EQ(known(FOLDERID_LocalAppData), home + "/.local/share");
}

}  // namespace
}  // namespace desk
