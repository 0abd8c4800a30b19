/*
 * Checks a Windows-style registry API whose keys and values live either in memory or in one JSON
 * file. The fixture puts every test on the memory store first, and tests of the file switch over
 * with useRegistryPath in a temporary folder. They write through key handles or by placing file
 * contents directly, then read back through handles or through test::registryValue, which takes a
 * path. Log lines caught by the fixture show whether a file was accepted quietly or moved aside.
 * Opened keys must be closed again, because the tear-down expects none left.
 */
#include "desk/services/registry.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "desk/log.h"
#include "desk/testing/test_services.h"

namespace desk {
namespace {

// Copies the bytes in the machine's own order and keeps NULs, so numbers can be compared as
// stored.
std::string bytesOf(const void* p, size_t n) { return std::string(static_cast<const char*>(p), n); }

// Two bytes per UTF-16 unit and no terminator: u"%HOME%" gives 12 bytes. A test that wants the NUL
// stored adds it to the string.
std::string utf16Bytes(const std::u16string& s) { return bytesOf(s.data(), s.size() * 2); }

// A file that cannot be opened reads as an empty string.
std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The stream closes on return, so the registry finds the whole contents when it opens the file
// next.
void writeFile(const std::string& path, const std::string& data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << data;
}

// Names come in no fixed order, and a folder that cannot be opened gives an empty list, so callers
// look names up and do not rely on positions.
std::vector<std::string> listFolder(const std::string& folder) {
  std::vector<std::string> names;
  if (DIR* d = opendir(folder.c_str())) {
    while (dirent* e = readdir(d)) {
      if (std::strcmp(e->d_name, ".") && std::strcmp(e->d_name, "..")) names.push_back(e->d_name);
    }
    closedir(d);
  }
  return names;
}

class TempFolder {
 public:
  TempFolder() {
    const char* base = std::getenv("TMPDIR");
    // An empty TMPDIR counts as unset. Otherwise the folder would land in the root directory.
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/desk-registry-XXXXXX";
    path_ = mkdtemp(pattern.data()) ? pattern : std::string();
  }
  ~TempFolder() { std::system(("rm -rf '" + path_ + "'").c_str()); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

class RegistryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    useMemoryRegistry();
    test::clearRegistryRefusals();
    // The handler holds `this`, so TearDown has to remove it before the fixture object goes away.
    setLogHandler([this](int level, const std::string& text) {
      logs_.push_back(std::to_string(level) + " " + text);
    });
  }
  void TearDown() override {
    useMemoryRegistry();
    test::clearRegistryRefusals();
    setLogHandler(nullptr);
    // A test that forgets RegCloseKey fails here even if its other checks passed.
    EXPECT_EQ(test::openRegistryKeys(), 0u);
  }

  // A failed creation is recorded but does not stop the test; the caller then gets whatever the
  // call left in `key`, null at the start.
  HKEY create(const std::string& path, REGSAM access = KEY_ALL_ACCESS) {
    HKEY key = nullptr;
    EXPECT_EQ(RegCreateKeyExA(HKEY_CURRENT_USER, path.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE,
                              access, nullptr, &key, nullptr),
              static_cast<LSTATUS>(ERROR_SUCCESS));
    return key;
  }

  // Each entry is the level, a space and the text. Tests clear the list before an open whose
  // messages they want to count.
  std::vector<std::string> logs_;
};

// Every value type written in one form reads back exactly, in both forms.
TEST_F(RegistryTest, ValuesRoundTripExactly) {
  // The label is also the value's name, so the cases sit side by side under one key.
  struct Case {
    const char* label;
    bool narrowWrite;
    DWORD type;
    std::string written;      // bytes handed to the set call
    std::string wideBack;     // bytes a wide query returns
    std::string narrowBack;   // bytes a narrow query returns
  };
  // Mixes characters of one to four UTF-8 bytes. The last one needs a surrogate pair, so the text
  // is 10 units or 20 bytes wide, and 15 bytes narrow.
  const std::u16string wideText = u"h\u00e9llo \u2713 \U0001F600";
  const std::string narrowText = "h\xc3\xa9llo \xe2\x9c\x93 \xf0\x9f\x98\x80";
  const std::u16string wideWithNul = wideText + u'\0';
  const uint32_t dwMax = 0xFFFFFFFFu, dwZero = 0;
  const uint64_t qwMax = UINT64_MAX, qwZero = 0;
  // The length is given explicitly, since the constructor would otherwise stop at the leading NUL
  // and make an empty string.
  const std::string binary("\0\x01\0\xff\0", 5);
  // Exactly at the size limit, which is still accepted. Multiplying by 7 runs through all 256 byte
  // values before the pattern repeats, so lost or shifted bytes show.
  std::string big(kMaxRegistryValueSize, '\0');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7);
  // Only text is converted between the forms; numbers and binary data keep their bytes. A
  // terminator is neither added nor dropped: text written without one comes back without one.
  const std::vector<Case> cases = {
      {"empty wide text", false, REG_SZ, "", "", ""},
      {"empty narrow text", true, REG_SZ, "", "", ""},
      {"wide text with NUL", false, REG_SZ, utf16Bytes(wideWithNul), utf16Bytes(wideWithNul),
       narrowText + std::string(1, '\0')},
      {"narrow text without NUL", true, REG_SZ, narrowText, utf16Bytes(wideText), narrowText},
      {"narrow expandable text", true, REG_EXPAND_SZ, "%HOME%", utf16Bytes(u"%HOME%"), "%HOME%"},
      {"DWORD zero", false, REG_DWORD, bytesOf(&dwZero, 4), bytesOf(&dwZero, 4), bytesOf(&dwZero, 4)},
      {"DWORD max", true, REG_DWORD, bytesOf(&dwMax, 4), bytesOf(&dwMax, 4), bytesOf(&dwMax, 4)},
      {"QWORD zero", true, REG_QWORD, bytesOf(&qwZero, 8), bytesOf(&qwZero, 8), bytesOf(&qwZero, 8)},
      {"QWORD max", false, REG_QWORD, bytesOf(&qwMax, 8), bytesOf(&qwMax, 8), bytesOf(&qwMax, 8)},
      {"binary with NULs", true, REG_BINARY, binary, binary, binary},
      {"empty binary", false, REG_BINARY, "", "", ""},
      {"1 MiB binary", false, REG_BINARY, big, big, big},
  };
  TempFolder folder;
  // The same cases run in memory and then on a file, so both stores must answer alike.
  for (bool onFile : {false, true}) {
    if (onFile) {
      ASSERT_TRUE(useRegistryPath(folder.path() + "/registry.json"));
    }
    HKEY key = create("Software\\Pelmora\\types");
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.label) + (onFile ? " (file)" : " (memory)"));
      const auto* data = reinterpret_cast<const BYTE*>(c.written.data());
      const auto size = static_cast<DWORD>(c.written.size());
      // The labels are ASCII, so widening each char to one UTF-16 unit gives the same name in the
      // wide call.
      ASSERT_EQ(c.narrowWrite ? RegSetValueExA(key, c.label, 0, c.type, data, size)
                              : RegSetValueExW(key, std::u16string(c.label, c.label + std::strlen(c.label)).c_str(), 0, c.type, data, size),
                static_cast<LSTATUS>(ERROR_SUCCESS));
      for (bool narrow : {false, true}) {
        const std::string& expected = narrow ? c.narrowBack : c.wideBack;
        // No case is 12345 bytes long, so a size the query did not fill in cannot pass.
        DWORD type = 0, needed = 12345;
        const std::u16string wideName(c.label, c.label + std::strlen(c.label));
        auto query = [&](BYTE* out, DWORD* n) {
          return narrow ? RegQueryValueExA(key, c.label, nullptr, &type, out, n)
                        : RegQueryValueExW(key, wideName.c_str(), nullptr, &type, out, n);
        };
        // Without a buffer the query succeeds and gives the size alone, which the second query
        // then uses.
        ASSERT_EQ(query(nullptr, &needed), static_cast<LSTATUS>(ERROR_SUCCESS));
        EXPECT_EQ(type, c.type);
        ASSERT_EQ(needed, expected.size());
        // Three spare bytes follow the value. The query is told the larger size, must bring it
        // down to the real one, and must leave the spare bytes at 0x5a.
        std::string buffer(expected.size() + 3, '\x5a');
        DWORD n = static_cast<DWORD>(buffer.size());
        ASSERT_EQ(query(reinterpret_cast<BYTE*>(buffer.data()), &n), static_cast<LSTATUS>(ERROR_SUCCESS));
        EXPECT_EQ(n, expected.size());
        // Compared as a bool so that a mismatch does not print a megabyte of bytes.
        EXPECT_TRUE(buffer.compare(0, n, expected) == 0);
        EXPECT_EQ(buffer.substr(n), std::string(3, '\x5a')) << "wrote past the value";
      }
    }
    EXPECT_EQ(RegCloseKey(key), static_cast<LSTATUS>(ERROR_SUCCESS));
    if (onFile) {
      // A fresh start reads the same values from the file.
      ASSERT_TRUE(useRegistryPath(folder.path() + "/registry.json"));
      // Spelled in another case than at creation, so lookups in a store read from the file must
      // ignore case too.
      auto v = test::registryValue("software\\PELMORA\\Types", "1 MiB binary");
      ASSERT_TRUE(v.has_value());
      EXPECT_EQ(v->type, REG_BINARY);
      EXPECT_TRUE(v->bytes == big);
      v = test::registryValue("Software\\Pelmora\\types", "narrow text without NUL");
      ASSERT_TRUE(v.has_value());
      // Text written in the narrow form is kept as UTF-16: registryValue shows the stored bytes,
      // not the ones handed in.
      EXPECT_EQ(v->bytes, utf16Bytes(wideText));
    }
  }
}

TEST_F(RegistryTest, SizeProtocolAndWrongTypeReads) {
  HKEY key = create("Software\\Pelmora");
  const std::u16string text = u"abcdef";
  // The terminator is counted: (6 + 1) * 2 = 14 bytes, the size the short read below has to
  // report.
  ASSERT_EQ(RegSetValueExW(key, u"text", 0, REG_SZ, reinterpret_cast<const BYTE*>(text.c_str()),
                           static_cast<DWORD>((text.size() + 1) * 2)),
            static_cast<LSTATUS>(ERROR_SUCCESS));

  // A 4-byte buffer (a DWORD read of a text value): more data, the size, the buffer untouched.
  uint32_t dword = 0x11223344;
  DWORD size = 4, type = 0;
  EXPECT_EQ(RegQueryValueExW(key, u"text", nullptr, &type, reinterpret_cast<BYTE*>(&dword), &size),
            static_cast<LSTATUS>(ERROR_MORE_DATA));
  EXPECT_EQ(size, 14u);
  EXPECT_EQ(type, REG_SZ);
  EXPECT_EQ(dword, 0x11223344u);

  // A buffer without a size, and a size without a buffer.
  EXPECT_EQ(RegQueryValueExW(key, u"text", nullptr, nullptr, reinterpret_cast<BYTE*>(&dword), nullptr),
            static_cast<LSTATUS>(ERROR_INVALID_PARAMETER));
  EXPECT_EQ(RegSetValueExW(key, u"x", 0, REG_BINARY, nullptr, 4),
            static_cast<LSTATUS>(ERROR_INVALID_PARAMETER));
  // Only the type, no size at all.
  type = 0;
  // The type was cleared first, as it still held REG_SZ from the earlier query and would have
  // passed unread.
  EXPECT_EQ(RegQueryValueExW(key, u"text", nullptr, &type, nullptr, nullptr), static_cast<LSTATUS>(ERROR_SUCCESS));
  EXPECT_EQ(type, REG_SZ);

  // A DWORD read as text is its four bytes, whatever the form.
  uint32_t seven = 7;
  ASSERT_EQ(RegSetValueExA(key, "num", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&seven), 4),
            static_cast<LSTATUS>(ERROR_SUCCESS));
  // Larger than the value, to show that the narrow query neither turns the number into digits nor
  // adds a terminator: the size comes back as 4.
  char chars[8] = {};
  size = sizeof chars;
  EXPECT_EQ(RegQueryValueExA(key, "num", nullptr, &type, reinterpret_cast<BYTE*>(chars), &size),
            static_cast<LSTATUS>(ERROR_SUCCESS));
  EXPECT_EQ(size, 4u);
  EXPECT_EQ(type, REG_DWORD);
  EXPECT_EQ(std::string(chars, 4), std::string("\x07\0\0\0", 4));

  // Over the limit, and names with NUL, are refused; nothing is stored.
  std::string tooBig(kMaxRegistryValueSize + 1, 'x');
  EXPECT_EQ(RegSetValueExA(key, "big", 0, REG_BINARY, reinterpret_cast<const BYTE*>(tooBig.data()),
                           static_cast<DWORD>(tooBig.size())),
            static_cast<LSTATUS>(ERROR_INVALID_PARAMETER));
  // Passed as a std::string of length 3 so the NUL reaches the call. Cut at the NUL, the name
  // would be "a", which is why "a" is looked up below.
  EXPECT_EQ(RegSetValueExA(key, std::string("a\0b", 3), 0, REG_DWORD,
                           reinterpret_cast<const BYTE*>(&seven), 4),
            static_cast<LSTATUS>(ERROR_INVALID_PARAMETER));
  EXPECT_FALSE(test::registryValue("Software\\Pelmora", "a").has_value());
  EXPECT_FALSE(test::registryValue("Software\\Pelmora", "big").has_value());

  // Deleting.
  EXPECT_EQ(RegDeleteValueA(key, "num"), static_cast<LSTATUS>(ERROR_SUCCESS));
  // Deleting twice is an error and not a silent success, and a query reports the missing value in
  // the same way.
  EXPECT_EQ(RegDeleteValueA(key, "num"), static_cast<LSTATUS>(ERROR_FILE_NOT_FOUND));
  EXPECT_EQ(RegQueryValueExA(key, "num", nullptr, nullptr, nullptr, &size),
            static_cast<LSTATUS>(ERROR_FILE_NOT_FOUND));
  RegCloseKey(key);
}

TEST_F(RegistryTest, NamesIgnoreCaseAndAccessRightsHold) {
  HKEY key = create("SOFTWARE\\Pelmora\\windows\\Pelmora");
  uint32_t left = 100;
  ASSERT_EQ(RegSetValueExW(key, u"Left", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&left), 4),
            static_cast<LSTATUS>(ERROR_SUCCESS));
  RegCloseKey(key);

  // The same key and value under other spellings, and the keys on the way exist.
  HKEY read = nullptr;
  // Differs in case from the created path and ends in a backslash; both must lead to the same key.
  ASSERT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, u"Software\\pelmora\\Windows\\PELMORA\\", 0, KEY_READ, &read),
            static_cast<LSTATUS>(ERROR_SUCCESS));
  uint32_t got = 0;
  DWORD size = 4;
  // Written as "Left" through the wide call and read as "LEFT" through the narrow one: both forms
  // share one set of names.
  EXPECT_EQ(RegQueryValueExA(read, "LEFT", nullptr, nullptr, reinterpret_cast<BYTE*>(&got), &size),
            static_cast<LSTATUS>(ERROR_SUCCESS));
  EXPECT_EQ(got, 100u);
  // Read-only: no writes, no deletes.
  EXPECT_EQ(RegSetValueExA(read, "left", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&left), 4),
            static_cast<LSTATUS>(ERROR_ACCESS_DENIED));
  EXPECT_EQ(RegDeleteValueA(read, "left"), static_cast<LSTATUS>(ERROR_ACCESS_DENIED));
  RegCloseKey(read);
  HKEY parent = nullptr;
  EXPECT_EQ(RegOpenKeyA(HKEY_CURRENT_USER, "software\\pelmora", &parent), static_cast<LSTATUS>(ERROR_SUCCESS));
  // A sub-key relative to an open key.
  HKEY child = nullptr;
  EXPECT_EQ(RegOpenKeyExA(parent, "Windows\\Pelmora", 0, KEY_WRITE, &child), static_cast<LSTATUS>(ERROR_SUCCESS));
  // The value exists, so the refusal comes from the handle's rights: KEY_WRITE alone does not
  // allow reading.
  EXPECT_EQ(RegQueryValueExA(child, "left", nullptr, nullptr, nullptr, &size),
            static_cast<LSTATUS>(ERROR_ACCESS_DENIED));
  RegCloseKey(child);
  RegCloseKey(parent);

  // Missing keys, closed handles.
  HKEY missing = reinterpret_cast<HKEY>(1);
  // `missing` starts as a non-null handle to show that a failed open sets it to null.
  EXPECT_EQ(RegOpenKeyExA(HKEY_CURRENT_USER, "Software\\Nobody", 0, KEY_READ, &missing),
            static_cast<LSTATUS>(ERROR_FILE_NOT_FOUND));
  EXPECT_EQ(missing, nullptr);
  // `read` still holds the value of the handle closed above; a closed handle is refused and not
  // taken for a live key.
  EXPECT_EQ(RegCloseKey(read), static_cast<LSTATUS>(ERROR_INVALID_HANDLE));
  EXPECT_EQ(RegQueryValueExA(read, "left", nullptr, nullptr, nullptr, &size),
            static_cast<LSTATUS>(ERROR_INVALID_HANDLE));

  // Refused keys cannot be opened or created, nor anything below them.
  test::refuseRegistryKey("Software\\Pelmora\\Windows");
  // The refusal was set on the parent in another spelling, so it covers sub-keys and ignores case.
  EXPECT_EQ(RegOpenKeyExA(HKEY_CURRENT_USER, "SOFTWARE\\PELMORA\\windows\\Pelmora", 0, KEY_READ, &read),
            static_cast<LSTATUS>(ERROR_ACCESS_DENIED));
  EXPECT_EQ(RegCreateKeyExA(HKEY_CURRENT_USER, "Software\\Pelmora\\windows", 0, nullptr, 0,
                            KEY_ALL_ACCESS, nullptr, &read, nullptr),
            static_cast<LSTATUS>(ERROR_ACCESS_DENIED));
  // The refusal does not spread upwards: the parent key still opens.
  EXPECT_EQ(RegOpenKeyExA(HKEY_CURRENT_USER, "Software\\Pelmora", 0, KEY_READ, &read),
            static_cast<LSTATUS>(ERROR_SUCCESS));
  RegCloseKey(read);
  // Not found, not denied: a refusal matches whole path parts, so "WindowsX" is not covered by
  // "Windows".
  EXPECT_EQ(RegOpenKeyExA(HKEY_CURRENT_USER, "Software\\Pelmora\\WindowsX", 0, KEY_READ, &read),
            static_cast<LSTATUS>(ERROR_FILE_NOT_FOUND));

  DWORD disposition = 0;
  test::clearRegistryRefusals();
  ASSERT_EQ(RegCreateKeyExA(HKEY_CURRENT_USER, "Software\\Pelmora\\Windows", 0, nullptr, 0,
                            KEY_ALL_ACCESS, nullptr, &read, &disposition),
            static_cast<LSTATUS>(ERROR_SUCCESS));
  // The key came into being on the way to the first create in this test, so creating it again only
  // opens it.
  EXPECT_EQ(disposition, REG_OPENED_EXISTING_KEY);
  RegCloseKey(read);
}

// Runs `body` in a child process and returns its exit status.
template <class F>
pid_t spawn(F body) {
  // The parent gets the process id back at once and has to wait for it. The child must not return
  // into the test runner, so it leaves through _exit, which also skips destructors; TempFolder's
  // would delete the folder the parent is using.
  const pid_t pid = fork();
  if (pid == 0) {
    // The status when `body` throws. The bodies use 0 for success and 2 upwards for their own
    // failures, so 1 points to an exception.
    int code = 1;
    try {
      code = body();
    } catch (...) {
    }
    _exit(code);
  }
  return pid;
}

// Gives the raw wait status and not the exit code: a child that returns 5 shows up as 5 * 256 =
// 1280, one killed by SIGKILL as 9. Only a normal exit with 0 gives 0.
int waitFor(pid_t pid) {
  int status = 0;
  waitpid(pid, &status, 0);
  return status;
}

TEST_F(RegistryTest, TwoProcessesWritingAtOnceLoseNothing) {
  TempFolder folder;
  const std::string path = folder.path() + "/registry.json";
  ASSERT_TRUE(useRegistryPath(path));
  // `which` is captured by value because the parameter is gone once the inner lambda is returned;
  // `path` outlives both.
  auto writer = [&](char which) {
    return [&path, which]() {
      // Each child opens the store for itself after the fork. The codes 2, 3 and 4 tell a failed
      // open, create and write apart.
      if (!useRegistryPath(path)) return 2;
      HKEY key = nullptr;
      if (RegCreateKeyExA(HKEY_CURRENT_USER, "Software\\Pelmora\\concurrent", 0, nullptr, 0,
                          KEY_ALL_ACCESS, nullptr, &key, nullptr) != ERROR_SUCCESS) {
        return 3;
      }
      // The value equals the number in its name, so a reader can check it without talking to the
      // writer: "a37" must hold 37.
      for (uint32_t i = 0; i < 500; ++i) {
        const std::string name = std::string(1, which) + std::to_string(i);
        if (RegSetValueExA(key, name.c_str(), 0, REG_DWORD, reinterpret_cast<const BYTE*>(&i), 4) !=
            ERROR_SUCCESS) {
          return 4;
        }
      }
      RegCloseKey(key);
      return 0;
    };
  };
  // A reader that keeps looking while the writers run: every value it sees is whole.
  const pid_t reader = spawn([&path]() {
    if (!useRegistryPath(path)) return 2;
    for (int round = 0; round < 300; ++round) {
      HKEY key = nullptr;
      // Until a writer has created the key there is nothing to open, and the round simply passes.
      if (RegOpenKeyExA(HKEY_CURRENT_USER, "Software\\Pelmora\\concurrent", 0, KEY_READ, &key) !=
          ERROR_SUCCESS) {
        continue;
      }
      // Looks at 14 of the 500 names (0, 37, ... 481) in each round. A value not written yet is
      // fine; one with a wrong size or number is not.
      for (uint32_t i = 0; i < 500; i += 37) {
        uint32_t v = 0;
        DWORD size = 4;
        const std::string name = "a" + std::to_string(i);
        const LSTATUS s = RegQueryValueExA(key, name.c_str(), nullptr, nullptr,
                                           reinterpret_cast<BYTE*>(&v), &size);
        if (s == ERROR_SUCCESS && (size != 4 || v != i)) return 5;
      }
      RegCloseKey(key);
    }
    return 0;
  });
  const pid_t a = spawn(writer('a'));
  const pid_t b = spawn(writer('b'));
  EXPECT_EQ(waitFor(a), 0);
  EXPECT_EQ(waitFor(b), 0);
  EXPECT_EQ(waitFor(reader), 0);

  // This process saw none of it happen: its next read notices the file changed.
  HKEY key = nullptr;
  ASSERT_EQ(RegOpenKeyExA(HKEY_CURRENT_USER, "Software\\Pelmora\\concurrent", 0, KEY_READ, &key),
            static_cast<LSTATUS>(ERROR_SUCCESS));
  // Counts 2 * 500 = 1000 values. If one writer saved from a view older than the other's last
  // write, that value would vanish and the count fall short.
  int found = 0;
  for (char which : {'a', 'b'}) {
    for (uint32_t i = 0; i < 500; ++i) {
      uint32_t v = 0;
      DWORD size = 4;
      const std::string name = std::string(1, which) + std::to_string(i);
      if (RegQueryValueExA(key, name.c_str(), nullptr, nullptr, reinterpret_cast<BYTE*>(&v), &size) ==
              ERROR_SUCCESS &&
          v == i) {
        ++found;
      }
    }
  }
  RegCloseKey(key);
  EXPECT_EQ(found, 1000);
}

TEST_F(RegistryTest, KillDuringAWriteLeavesAWholeFile) {
  TempFolder folder;
  const std::string path = folder.path() + "/registry.json";
  // A fixed seed gives the same series of delays on every run, though the point in the write that
  // a kill hits still varies.
  std::mt19937 random(12345);
  for (int round = 0; round < 50; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const pid_t child = spawn([&path, round]() {
      if (!useRegistryPath(path)) return 2;
      HKEY key = nullptr;
      if (RegCreateKeyExA(HKEY_CURRENT_USER, "Software\\Pelmora\\kill", 0, nullptr, 0,
                          KEY_ALL_ACCESS, nullptr, &key, nullptr) != ERROR_SUCCESS) {
        return 3;
      }
      // Values of 64 KiB, each filled with one byte: a torn value would show mixed bytes.
      for (int i = 0;; ++i) {
        // The letter moves on with each write and each round: round 3 at i = 25 gives 28 % 26 = 2,
        // a 'C'.
        const std::string data(65536, static_cast<char>('A' + (round + i) % 26));
        // Eight names in turn, so from the ninth write on a value is replaced, not added.
        const std::string name = "v" + std::to_string(i % 8);
        RegSetValueExA(key, name.c_str(), 0, REG_BINARY,
                       reinterpret_cast<const BYTE*>(data.data()), static_cast<DWORD>(data.size()));
      }
    });
    // Between 1 ms and just under 21 ms, so the kill may come before the first write or in the
    // middle of a later one.
    usleep(1000 + random() % 20000);
    kill(child, SIGKILL);
    // The child has to be gone before the file is opened, so that no writer is left and its locks
    // are released.
    waitFor(child);

    logs_.clear();
    ASSERT_TRUE(useRegistryPath(path));
    // No message means the file was read as it stood. front() is evaluated only when the check
    // fails, and then the list has an entry.
    EXPECT_TRUE(logs_.empty()) << logs_.front();
    for (int i = 0; i < 8; ++i) {
      auto v = test::registryValue("Software\\Pelmora\\kill", "v" + std::to_string(i));
      // A child killed early may not have reached this name; a value may be missing, but never
      // partial.
      if (!v) continue;
      ASSERT_EQ(v->bytes.size(), 65536u);
      // Finds the first byte that differs from byte 0; npos means the whole value came from one
      // write.
      EXPECT_EQ(v->bytes.find_first_not_of(v->bytes[0]), std::string::npos);
    }
  }
  // The stale temporary file went with the last open; nothing was moved aside.
  for (const std::string& name : listFolder(folder.path())) {
    EXPECT_TRUE(name == "registry.json" || name == "registry.json.lock") << name;
  }
  // A writer killed while this process has the file open: the leftover goes with this process's
  // next write (writers hold the lock while their temporary file exists, so one found under it is
  // a dead writer's).
  writeFile(path + ".tmp", "{\"format\":\"pelmora-regis");
  HKEY key = create("Software\\Pelmora\\kill");
  const uint32_t one = 1;
  EXPECT_EQ(RegSetValueExA(key, "after", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&one), 4),
            static_cast<LSTATUS>(ERROR_SUCCESS));
  RegCloseKey(key);
  for (const std::string& name : listFolder(folder.path())) {
    EXPECT_TRUE(name == "registry.json" || name == "registry.json.lock") << name;
  }
}

TEST_F(RegistryTest, CorruptFilesAreMovedAsideAndANewStoreBegins) {
  // The cases fail at different points: parsing, structure, version, type and value bytes. A
  // missing format or version is not itself a fault, since the hand-edited file below has neither,
  // so "text after the document" fails only for its second object.
  const std::vector<std::pair<const char*, std::string>> cases = {
      {"empty", ""},
      {"not JSON", "hello"},
      {"truncated", "{\"format\":\"pelmora-registry\",\"version\":1,\"keys\":{\"A\":{\"v\":[4,\"01"},
      {"keys not an object", "{\"keys\":[]}"},
      {"no keys", "{\"version\":1}"},
      {"other version", "{\"version\":2,\"keys\":{}}"},
      {"bad hexadecimal", "{\"keys\":{\"A\":{\"v\":[4,\"zz\"]}}}"},
      {"odd hexadecimal", "{\"keys\":{\"A\":{\"v\":[4,\"abc\"]}}}"},
      {"value not a pair", "{\"keys\":{\"A\":{\"v\":\"01\"}}}"},
      {"negative type", "{\"keys\":{\"A\":{\"v\":[-4,\"01\"]}}}"},
      {"text after the document", "{\"keys\":{}} {}"},
      {"binary bytes", std::string("\xff\xfe\0\x01{", 5)},
  };
  for (const auto& [label, contents] : cases) {
    SCOPED_TRACE(label);
    // A new folder for each case, so a file set aside by an earlier case cannot be found here.
    TempFolder folder;
    const std::string path = folder.path() + "/registry.json";
    writeFile(path, contents);
    logs_.clear();
    ASSERT_TRUE(useRegistryPath(path));
    ASSERT_EQ(logs_.size(), 1u);
    EXPECT_NE(logs_[0].find("moved aside"), std::string::npos) << logs_[0];
    std::string aside;
    for (const std::string& name : listFolder(folder.path())) {
      // rfind from position 0 is a prefix test; whatever follows "corrupt-" is left open.
      if (name.rfind("registry.json.corrupt-", 0) == 0) aside = name;
    }
    ASSERT_FALSE(aside.empty());
    // The damaged contents must survive byte for byte, so a user's data can still be recovered by
    // hand.
    EXPECT_EQ(readFile(folder.path() + "/" + aside), contents);
    // The new store works and is written to a fresh file.
    test::seedRegistryValue("Software\\Pelmora", "n", REG_DWORD, std::string("\x01\0\0\0", 4));
    // Opening the path again makes the seeded value come from the file.
    ASSERT_TRUE(useRegistryPath(path));
    // The list was not cleared, so a count still at 1 means this second open had nothing to
    // report.
    EXPECT_EQ(logs_.size(), 1u);
    auto v = test::registryValue("Software\\Pelmora", "n");
    ASSERT_TRUE(v.has_value());
    EXPECT_EQ(v->bytes, std::string("\x01\0\0\0", 4));
  }
}

TEST_F(RegistryTest, AHandEditedFileIsRead) {
  TempFolder folder;
  const std::string path = folder.path() + "/registry.json";
  // Has no format or version, an unknown member with nested values, odd spacing and an empty key,
  // all of which must be accepted. Four backslashes here are two in the JSON and one in the key's
  // path.
  writeFile(path,
            "{ \"comment\": [1, 2.5, true, null, {\"x\": \"y\"}],\n"
            "  \"keys\" : {\n"
            "    \"Software\\\\Pelmora\" : { \"Na\\u00efve \\\"q\\\"\" : [ 4 , \"2A000000\" ],\n"
            "      \"smile\\ud83d\\ude00\" : [ 4, \"01000000\" ], \"lone\\udc00\\ud800x\" : [ 4, \"02000000\" ] },\n"
            "    \"Software\" : { }\n"
            "  }\n}\n");
  ASSERT_TRUE(useRegistryPath(path));
  EXPECT_TRUE(logs_.empty());
  auto v = test::registryValue("software\\pelmora", "na\xc3\xafve \"q\"");
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(v->type, REG_DWORD);
  // The hexadecimal digits are the bytes in stored order: "2A000000" is 2A 00 00 00, the DWORD 42.
  EXPECT_EQ(v->bytes, std::string("\x2a\0\0\0", 4));
  // An escaped surrogate pair is one character; a lone surrogate is U+FFFD.
  v = test::registryValue("software\\pelmora", "smile\xf0\x9f\x98\x80");
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(v->bytes, std::string("\x01\0\0\0", 4));
  // A low surrogate followed by a high one is no pair, so each becomes its own U+FFFD, EF BF BD in
  // UTF-8.
  v = test::registryValue("software\\pelmora", "lone\xef\xbf\xbd\xef\xbf\xbdx");
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(v->bytes, std::string("\x02\0\0\0", 4));
}

TEST_F(RegistryTest, TheFileSitsUnderTheConfigFolder) {
  TempFolder folder;
  const char* old = std::getenv("XDG_CONFIG_HOME");
  // Copied because setenv may invalidate the text getenv pointed to.
  const std::string saved = old ? old : "";
  setenv("XDG_CONFIG_HOME", (folder.path() + "/config").c_str(), 1);
  EXPECT_TRUE(useRegistryFile("Pelmora"));
  EXPECT_EQ(registryPath(), folder.path() + "/config/Pelmora/registry.json");
  // A name that would lead out of the config folder is refused, and the empty path shows that the
  // earlier file is no longer in use either.
  EXPECT_FALSE(useRegistryFile("../elsewhere"));
  EXPECT_EQ(registryPath(), "");
  // A variable that was not set is removed, not set to empty. The checks above are EXPECTs, so a
  // failed one does not skip this step.
  if (old) setenv("XDG_CONFIG_HOME", saved.c_str(), 1); else unsetenv("XDG_CONFIG_HOME");
}

}  // namespace
}  // namespace desk
