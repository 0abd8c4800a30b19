/*
 * Answers Windows-style questions about the running program (module path, version resource, OS
 * version) on Linux. The facts come from a replaceable SystemFacts object held in one
 * mutex-guarded slot, by default one that reads /proc and the build's version info. Version data
 * is flattened into a private byte block that the caller gets by asking for the size, fetching
 * into its own buffer, then querying that buffer. The writer and the query walker share no code
 * for the layout, so a change to one must be matched in the other.
 */
#include "desk/services/sysinfo.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <mutex>

#include "desk/detail/codec.h"
#include "desk/window/thread.h"
#include "pelmora/version.h"

namespace desk {

namespace {

std::string readExe() {
  std::string path(4096, '\0');
  const ssize_t n = readlink("/proc/self/exe", path.data(), path.size());
  if (n <= 0) return std::string();
  // readlink writes no terminator, so the returned count is what marks the end of the path.
  path.resize(static_cast<size_t>(n));
  return path;
}

// The kernel ends each argument with a NUL, so "prog\0\0x\0" yields "prog", "" and "x": empty
// arguments are kept, and the final NUL adds no extra one. The result is empty when the file
// cannot be opened.
std::vector<std::string> readCommandLine() {
  std::vector<std::string> args;
  const int fd = open("/proc/self/cmdline", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return args;
  std::string all;
  char buffer[4096];
  ssize_t n;
  while ((n = read(fd, buffer, sizeof buffer)) > 0) all.append(buffer, static_cast<size_t>(n));
  close(fd);
  size_t start = 0;
  while (start < all.size()) {
    size_t end = all.find('\0', start);
    // A last argument without its NUL still counts and runs to the end of the data.
    if (end == std::string::npos) end = all.size();
    args.push_back(all.substr(start, end - start));
    start = end + 1;
  }
  return args;
}

class LinuxSystemFacts final : public SystemFacts {
 public:
  std::optional<std::string> modulePath() override {
    std::string path = readExe();
    if (path.empty()) return std::nullopt;
    return path;
  }
  std::vector<std::string> arguments() override { return readCommandLine(); }
  std::optional<VersionBlock> versionBlock() override { return programVersionBlock(); }
  bool versionReadable() override { return true; }
  OsVersion osVersion() override { return OsVersion{}; }
};

std::mutex& factsMutex() {
  static std::mutex m;
  return m;
}

// Callers hold factsMutex while they use the returned reference. The pointer is allocated and
// never deleted, so the slot stays usable while other static objects are being destroyed at exit.
std::shared_ptr<SystemFacts>& factsSlot() {
  static auto* slot = new std::shared_ptr<SystemFacts>(makeLinuxSystemFacts());
  return *slot;
}

// The module path, or nothing when it cannot be had.
std::optional<std::string> modulePath() { return currentSystemFacts()->modulePath(); }

// Sizes count characters of the buffer's type, terminator included. A 10-character path needs size
// 11; with size 10 it is cut to 9 characters plus the NUL and 10 is returned, so a result equal to
// size means truncation. Success returns the length without the NUL and resets the last error.
template <class Char>
DWORD copyPath(const std::basic_string<Char>& path, Char* buffer, DWORD size) {
  if (buffer == nullptr || size == 0) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return 0;
  }
  if (path.size() >= size) {
    std::copy(path.begin(), path.begin() + (size - 1), buffer);
    buffer[size - 1] = 0;
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return size;
  }
  std::copy(path.begin(), path.end(), buffer);
  buffer[path.size()] = 0;
  SetLastError(ERROR_SUCCESS);
  return static_cast<DWORD>(path.size());
}

// The block as bytes: "DVB1", the total size, then entries {u32 path units, path, u32 query
// length, u32 byte count, bytes}, each part padded to 4 bytes.
constexpr char kMagic[4] = {'D', 'V', 'B', '1'};

// Written in the machine's own byte order, which VerQueryValueW reads back with memcpy.
void put32(std::string& out, uint32_t v) { out.append(reinterpret_cast<const char*>(&v), 4); }
void pad(std::string& out) {
  while (out.size() % 4) out.push_back('\0');
}

void putEntry(std::string& out, const std::u16string& path, uint32_t queryLength,
              const std::string& bytes) {
  put32(out, static_cast<uint32_t>(path.size()));
  out.append(reinterpret_cast<const char*>(path.data()), path.size() * 2);
  pad(out);
  put32(out, queryLength);
  put32(out, static_cast<uint32_t>(bytes.size()));
  out.append(bytes);
  pad(out);
}

std::string serialize(const VersionBlock& block) {
  std::string out(kMagic, 4);
  // Placeholder for the total size, patched at offset 4 once all entries are written.
  put32(out, 0);
  if (block.fixed) {
    putEntry(out, u"\\", sizeof(VS_FIXEDFILEINFO),
             std::string(reinterpret_cast<const char*>(&*block.fixed), sizeof(VS_FIXEDFILEINFO)));
  }
  if (block.hasTranslationTable) {
    std::string table;
    for (const auto& [language, codePage] : block.translations) {
      table.append(reinterpret_cast<const char*>(&language), 2);
      table.append(reinterpret_cast<const char*>(&codePage), 2);
    }
    putEntry(out, u"\\VarFileInfo\\Translation", static_cast<uint32_t>(table.size()), table);
  }
  for (const auto& [key, value] : block.strings) {
    // The terminator is stored with the text, so a query result can be used in place as a C
    // string. The query length counts UTF-16 units and the byte count is twice that: "1.0" gives 4
    // and 8. The other entries report bytes in both.
    std::u16string text = value;
    text.push_back(u'\0');
    putEntry(out, u"\\StringFileInfo\\" + detail::utf8ToUtf16(key),
             static_cast<uint32_t>(text.size()),
             std::string(reinterpret_cast<const char*>(text.data()), text.size() * 2));
  }
  const auto total = static_cast<uint32_t>(out.size());
  std::memcpy(out.data() + 4, &total, 4);
  return out;
}

std::optional<std::string> currentBlockBytes() {
  const std::optional<VersionBlock> block = currentSystemFacts()->versionBlock();
  if (!block) return std::nullopt;
  return serialize(*block);
}

// Folds ASCII letters alone; other characters must match exactly.
char16_t foldUnit(char16_t c) { return (c >= u'A' && c <= u'Z') ? c - u'A' + u'a' : c; }

bool sameQuery(const char16_t* a, size_t aLength, std::u16string_view b) {
  if (aLength != b.size()) return false;
  for (size_t i = 0; i < aLength; ++i) {
    if (foldUnit(a[i]) != foldUnit(b[i])) return false;
  }
  return true;
}

// The path must equal the module path byte for byte once converted to UTF-8; links and relative
// forms are not resolved.
bool isProgramPath(const char16_t* path) {
  if (path == nullptr) return false;
  const auto exe = modulePath();
  return exe && detail::utf16ToUtf8(path) == *exe;
}

}  // namespace

DWORD GetModuleFileNameW(HINSTANCE module, char16_t* buffer, DWORD size) {
  // A null module stands for the program itself; any other handle fails as an unavailable path
  // does, leaving an empty string if the buffer has room.
  const auto path = module ? std::nullopt : modulePath();
  if (!path) {
    if (buffer && size) buffer[0] = 0;
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  return copyPath(detail::utf8ToUtf16(*path), buffer, size);
}

DWORD GetModuleFileNameA(HINSTANCE module, char* buffer, DWORD size) {
  const auto path = module ? std::nullopt : modulePath();
  if (!path) {
    if (buffer && size) buffer[0] = 0;
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  return copyPath(*path, buffer, size);
}

std::string executablePath() { return modulePath().value_or(std::string()); }

std::vector<std::string> commandLineArguments() { return currentSystemFacts()->arguments(); }

std::shared_ptr<SystemFacts> makeLinuxSystemFacts() { return std::make_shared<LinuxSystemFacts>(); }

// Returns a copy of the pointer, so callers use the facts without the lock, and the object stays
// alive even if setSystemFacts swaps it meanwhile.
std::shared_ptr<SystemFacts> currentSystemFacts() {
  std::lock_guard<std::mutex> lock(factsMutex());
  return factsSlot();
}

void setSystemFacts(std::shared_ptr<SystemFacts> facts) {
  std::lock_guard<std::mutex> lock(factsMutex());
  factsSlot() = facts ? std::move(facts) : makeLinuxSystemFacts();
}

VersionBlock programVersionBlock() {
  const pelmora::VersionInfo& info = pelmora::versionInfo();
  VersionBlock block;
  block.translations = {{0x0409, 0x04B0}};
  const std::pair<const char*, const char*> entries[] = {
      {"ProductName", info.productName},   {"ProductVersion", info.productVersion},
      {"Company", info.company},           {"LegalCopyright", info.legalCopyright},
      {"Email", info.email},               {"Website", info.website},
      {"Identifier", info.identifier},
  };
  for (const auto& [key, value] : entries) {
    // The key prefix spells the translation pair above in hex, 0409 then 04b0, so the two must
    // change together. Queries written with "040904B0" match too, since lookup ignores ASCII case.
    block.strings.emplace_back(std::string("040904b0\\") + key, detail::utf8ToUtf16(value));
  }
  VS_FIXEDFILEINFO fixed;
  fixed.dwFileVersionMS = (DWORD{info.fileVersion[0]} << 16) | info.fileVersion[1];
  fixed.dwFileVersionLS = (DWORD{info.fileVersion[2]} << 16) | info.fileVersion[3];
  fixed.dwProductVersionMS = fixed.dwFileVersionMS;
  fixed.dwProductVersionLS = fixed.dwFileVersionLS;
  block.fixed = fixed;
  return block;
}

// Does not consult versionReadable, so a size can be reported for a block that GetFileVersionInfoW
// then refuses to read.
DWORD GetFileVersionInfoSizeW(const char16_t* path, DWORD* handle) {
  if (handle) *handle = 0;
  const auto bytes = isProgramPath(path) ? currentBlockBytes() : std::nullopt;
  if (!bytes) {
    SetLastError(ERROR_RESOURCE_TYPE_NOT_FOUND);
    return 0;
  }
  return static_cast<DWORD>(bytes->size());
}

BOOL GetFileVersionInfoW(const char16_t* path, DWORD, DWORD size, void* data) {
  // Checked before the arguments, so this error wins even when data is null.
  if (!currentSystemFacts()->versionReadable()) {
    SetLastError(ERROR_RESOURCE_DATA_NOT_FOUND);
    return 0;
  }
  if (data == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  // The block is serialized afresh here, so the size test below also catches facts replaced by
  // larger ones since the size was asked.
  const auto bytes = isProgramPath(path) ? currentBlockBytes() : std::nullopt;
  if (!bytes) {
    SetLastError(ERROR_RESOURCE_TYPE_NOT_FOUND);
    return 0;
  }
  if (size < bytes->size()) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return 0;
  }
  std::memcpy(data, bytes->data(), bytes->size());
  return 1;
}

// Walks the entries in order and returns the first whose path matches. The value points into the
// caller's block, so it lives only as long as that buffer. Both outputs are cleared first, so a
// failed query leaves null and 0 in whichever were supplied.
BOOL VerQueryValueW(const void* block, const char16_t* subBlock, void** value, UINT* length) {
  if (length) *length = 0;
  if (value) *value = nullptr;
  if (block == nullptr || subBlock == nullptr || value == nullptr || length == nullptr) return 0;
  const auto* base = static_cast<const char*>(block);
  if (std::memcmp(base, kMagic, 4) != 0) return 0;
  uint32_t total;
  std::memcpy(&total, base + 4, 4);
  const std::u16string_view query(subBlock);
  // Entries start after the 4-byte magic and the 4-byte total.
  size_t at = 8;
  auto read32 = [&](uint32_t& v) {
    if (at + 4 > total) return false;
    std::memcpy(&v, base + at, 4);
    at += 4;
    return true;
  };
  while (at < total) {
    uint32_t units, queryLength, byteCount;
    if (!read32(units) || at + size_t{units} * 2 > total) return 0;
    std::u16string path(units, u'\0');
    std::memcpy(path.data(), base + at, size_t{units} * 2);
    // Rounds up to a multiple of 4 to skip the padding the writer added: the root path "\" takes 2
    // bytes but advances 4. This works because every entry begins at an aligned offset.
    at += (size_t{units} * 2 + 3) & ~size_t{3};
    if (!read32(queryLength) || !read32(byteCount) || at + byteCount > total) return 0;
    if (sameQuery(path.data(), path.size(), query)) {
      *value = const_cast<char*>(base + at);
      *length = queryLength;
      return 1;
    }
    at += (size_t{byteCount} + 3) & ~size_t{3};
  }
  return 0;
}

// The caller must set dwOSVersionInfoSize to exactly this structure's size beforehand; otherwise
// nothing is written. Failure is reported through the returned status, and the last error is left
// alone.
int32_t RtlGetVersion(OSVERSIONINFOW* info) {
  constexpr int32_t kInvalidParameter = static_cast<int32_t>(0xC000000D);
  if (info == nullptr || info->dwOSVersionInfoSize != sizeof(OSVERSIONINFOW)) {
    return kInvalidParameter;
  }
  const OsVersion version = currentSystemFacts()->osVersion();
  info->dwMajorVersion = version.major;
  info->dwMinorVersion = version.minor;
  info->dwBuildNumber = version.build;
  info->dwPlatformId = 2;
  std::memset(info->szCSDVersion, 0, sizeof info->szCSDVersion);
  return 0;
}

}  // namespace desk
