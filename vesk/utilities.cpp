/*
 * Supplies the static text helpers of TString (identifiers, hex, sizes, times, paths, URL
 * escaping) and free functions for splitting text, querying files, parsing numbers and sleeping.
 * Path and name helpers work on a copy in UTF-16 and return a new string, so their arguments stay
 * unchanged. Calls to the file system and to Poco convert to UTF-8 first, because those interfaces
 * take bytes. Failure comes back as an empty string or false rather than as an exception from the
 * library calls guarded here. The one state kept between calls is a random generator per thread.
 */
#include "vesk/utilities.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <Poco/URI.h>
#include <Poco/UUIDGenerator.h>

#include <cerrno>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <iomanip>
#include <locale>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <random>
#include <thread>

#include "vesk/syserror.h"
#include "vesk/tstring.h"
#include "vesk/utf.h"

namespace Vesk {

namespace {

std::string narrowPath(const WChar* path) { return path ? utf::toUtf8(path) : std::string(); }

// One random byte from a generator seeded once per thread from the system's random device.
uint8_t randomByte() {
  // Each thread owns its generator and seeds it on first use, so drawing bytes needs no lock.
  thread_local std::mt19937 generator([] {
    std::random_device device;
    std::seed_seq seq{device(), device(), device(), device()};
    return std::mt19937(seq);
  }());
  // Keeps the top 8 of the generator's 32 bits.
  return static_cast<uint8_t>(generator() >> 24);
}

TString fromAscii(const char* text) { return TString(text); }

}  // namespace

// ---- statics of TString

TString TString::uuidString() {
  try {
    return TString(Poco::UUIDGenerator::defaultGenerator().createRandom().toString());
  } catch (...) {
    // Groups of 4, 2, 2, 2 and 6 bytes give 8-4-4-4-12 digits, the 36-character layout of a UUID,
    // when the library's generator throws.
    std::string id = randomHexString(4, true) + "-" + randomHexString(2, true) + "-" + randomHexString(2, true) +
                     "-" + randomHexString(2, true) + "-" + randomHexString(6, true);
    return TString(id);
  }
}

std::string TString::randomHexString(int byteCount, bool uppercase) {
  static const char kLower[] = "0123456789abcdef";
  static const char kUpper[] = "0123456789ABCDEF";
  const char* digits = uppercase ? kUpper : kLower;
  std::string out;
  // Must come before the cast below, which would turn a negative count into a huge reservation.
  if (byteCount <= 0) return out;
  out.reserve(static_cast<size_t>(byteCount) * 2);
  for (int i = 0; i < byteCount; ++i) {
    uint8_t b = randomByte();
    // High half first, so the byte 0xA7 gives "A7" or "a7".
    out.push_back(digits[b >> 4]);
    out.push_back(digits[b & 15]);
  }
  return out;
}

TString TString::fromSystemError(uint32_t code) {
  // Zero asks for the calling environment's last error; if that is zero too, there is nothing to
  // describe and the result is empty.
  if (code == 0) code = lastSystemError();
  if (code == 0) return TString();
  const char* text = systemErrorMessage(code);
  return text ? TString(text) : TString();
}

TString TString::hexString(const uint8_t* bytes, int count) {
  static const char kDigits[] = "0123456789abcdef";
  WString out;
  if (bytes == nullptr || count <= 0) return TString();
  out.reserve(static_cast<size_t>(count) * 2);
  for (int i = 0; i < count; ++i) {
    out.push_back(static_cast<WChar>(kDigits[bytes[i] >> 4]));
    out.push_back(static_cast<WChar>(kDigits[bytes[i] & 15]));
  }
  return TString(out);
}

// Units step by 1024: 1 gives "1 byte", 1536 gives "1.50 KB". Zero is a bare "0" without a unit.
// Rounding happens after the unit is chosen, so 1048575 reads "1024.00 KB", not "1.00 MB".
TString TString::byteCountString(int64_t bytes) {
  char text[260];
  if (bytes == 0) return fromAscii("0");
  if (bytes < 1024) {
    std::snprintf(text, sizeof text, "%lld byte%s", static_cast<long long>(bytes), bytes == 1 ? "" : "s");
  } else if (bytes < (int64_t{1} << 20)) {
    std::snprintf(text, sizeof text, "%.2f KB", static_cast<double>(static_cast<float>(bytes) / 1024.0f));
  } else if (bytes < (int64_t{1} << 30)) {
    std::snprintf(text, sizeof text, "%.2f MB", static_cast<double>(bytes) / 1048576.0);
  } else if (bytes < (int64_t{1} << 40)) {
    std::snprintf(text, sizeof text, "%.2f GB", static_cast<double>(bytes) / 1073741824.0);
  } else {
    std::snprintf(text, sizeof text, "%.2f TB", static_cast<double>(bytes) / 1099511627776.0);
  }
  return fromAscii(text);
}

// Hours appear only when there are some: 59 gives "00:59", 3725 gives "01:02:05". They widen past
// two digits and never roll into days.
TString TString::durationString(int64_t seconds) {
  char text[96];
  const long long hours = seconds / 3600;
  const long long minutes = (seconds % 3600) / 60;
  const long long secs = seconds % 60;
  if (hours == 0) {
    std::snprintf(text, sizeof text, "%02lld:%02lld", minutes, secs);
  } else {
    std::snprintf(text, sizeof text, "%02lld:%02lld:%02lld", hours, minutes, secs);
  }
  return fromAscii(text);
}

TString TString::dateString(int64_t secondsSince1970, bool withTime, bool adjust) {
  (void)adjust;  // local time already includes the zone and daylight saving
  const time_t t = static_cast<time_t>(secondsSince1970);
  struct tm local {};
  // Fails when the year does not fit the broken-down time; the result is then empty.
  if (localtime_r(&t, &local) == nullptr) return TString();
  // The user's locale from the environment; the "C" locale when that one is not available.
  std::locale userLocale = std::locale::classic();
  try {
    userLocale = std::locale("");
  } catch (const std::runtime_error&) {
  }
  std::ostringstream text;
  text.imbue(userLocale);
  if (withTime) text << std::put_time(&local, "%X") << ", ";
  text << std::put_time(&local, "%x");
  return TString(text.str());
}

TString TString::joinPath(const TString& folder, const TString& name) {
  TString joined(folder);
  // An empty folder adds no separator, so a relative name does not turn into an absolute path.
  if (!joined.isEmpty()) joined += u'/';
  joined += name;
  // Folds the doubled separator left when the folder ends in "/" or the name begins with one: "a/"
  // and "b" pass through "a//b" to "a/b".
  joined.replaceAll(u"//", u"/");
  return joined;
}

TString TString::normalizePath(const TString& path, bool sanitize) {
  WString out;
  out.reserve(path.length());
  const WString& in = *path.storage();
  for (size_t i = 0; i < in.size(); ++i) {
    // Converted before the comparison, so a mixed run such as "\/" counts as one run too.
    WChar u = in[i] == u'\\' ? u'/' : in[i];
    // A leading "//" (a network path) stays; any other run of separators becomes one.
    if (u == u'/' && !out.empty() && out.back() == u'/' && !(out.size() == 1 && i == 1)) continue;
    out.push_back(u);
  }
  TString result(out);
  // Backslashes are already slashes here, so sanitizing leaves the folder structure alone instead
  // of turning it into underscores.
  return sanitize ? sanitizeFileName(result) : result;
}

TString TString::sanitizeFileName(const TString& name) {
  TString copy(name);
  copy.stripLeading(u' ');
  // "/" separates folders and stays; everything a file name on the desktop cannot hold goes.
  for (WChar& u : *copy.storage()) {
    switch (u) {
      case u'<': case u'>': case u':': case u'"': case u'\\': case u'|': case u'?': case u'*':
        u = u'_';
        break;
      default:
        break;
    }
  }
  return copy;
}

// Stricter than sanitizeFileName: "/" and "%" are replaced as well, so the result is a single
// name: "a/b%c" becomes "a_b_c". Leading spaces stay and the length does not change.
TString TString::replaceInvalidFileNameCharacters(const TString& name) {
  TString copy(name);
  for (WChar& u : *copy.storage()) {
    switch (u) {
      case u'/': case u'\\': case u'?': case u'%': case u'*': case u'|': case u'"': case u'<': case u'>': case u':':
        u = u'_';
        break;
      default:
        break;
    }
  }
  return copy;
}

TString TString::forwardSlashPath(const TString& path) {
  TString copy(path);
  copy.replaceAll(u"\\", u"/");
  // One pass can leave new pairs behind, as "////" becomes "//", so passes repeat until none
  // replaces anything. A leading "//" is folded too, unlike in normalizePath.
  while (copy.replaceAll(u"//", u"/") > 0) {
  }
  return copy;
}

namespace {
WString withSlashes(const TString& path) {
  WString converted = *path.storage();
  for (WChar& u : converted) {
    if (u == u'\\') u = u'/';
  }
  return converted;
}
}  // namespace

// Keeps the final slash, so this part followed by fileNamePartOfPath gives back the converted path
// whenever it has a separator. Without one, both return the whole text.
TString TString::folderPartOfPath(const TString& path) {
  WString converted = withSlashes(path);
  size_t at = converted.rfind(u'/');
  if (at == WString::npos) return TString(converted);
  return TString(converted.substr(0, at + 1));
}

TString TString::fileNamePartOfPath(const TString& path) {
  WString converted = withSlashes(path);
  size_t at = converted.rfind(u'/');
  if (at == WString::npos) return TString(converted);
  return TString(converted.substr(at + 1));
}

TString TString::extensionPartOfPath(const TString& path, bool withDot) {
  const WString& text = *path.storage();
  size_t dot = text.rfind(u'.');
  size_t slash = text.find_last_of(u"/\\");
  // A dot before the last separator belongs to a folder: "a.b/c" has no extension, while
  // "x.tar.gz" has "gz".
  if (dot == WString::npos || (slash != WString::npos && slash > dot)) return TString();
  return TString(text.substr(withDot ? dot : dot + 1));
}

// Checks characters, not address grammar: after outer spaces are trimmed, an "@" must be present
// but neither first nor last, and the rest is limited to ASCII letters, digits, ".", "-" and "_".
bool TString::isValidEmailAddress(const TString& text) {
  if (text.isEmpty()) return false;
  TString copy(text);
  copy.stripLeading(u' ');
  copy.stripTrailing(u' ');
  const WString& s = *copy.storage();
  if (s.empty() || s.find(u'@') == WString::npos || s.front() == u'@' || s.back() == u'@') return false;
  for (WChar u : s) {
    bool ok = (u >= u'a' && u <= u'z') || (u >= u'A' && u <= u'Z') || (u >= u'0' && u <= u'9') || u == u'@' ||
              u == u'.' || u == u'-' || u == u'_';
    if (!ok) return false;
  }
  return true;
}

// Pads on the right and never shortens: "ab" to length 5 with "." gives "ab...". A fill of 0 turns
// padding off.
TString TString::paddedString(const WChar* text, size_t minimumLength, WChar fill) {
  TString result(text);
  if (fill == 0) return result;
  if (result.length() < minimumLength) result.storage()->append(minimumLength - result.length(), fill);
  return result;
}

TString TString::urlEscaped(const TString& text) {
  if (text.isEmpty()) return TString();
  try {
    std::string out;
    // The extra characters are escaped on top of the library's own set, so the result fits in one
    // path segment: "a/b c" becomes "a%2Fb%20c".
    Poco::URI::encode(text.utf8String(), "/?#", out);
    return TString(out);
  } catch (...) {
    return TString();
  }
}

TString TString::urlUnescaped(const TString& text) {
  if (text.isEmpty()) return TString();
  try {
    std::string out;
    // A malformed percent sequence makes the library throw, which the caller sees as an empty
    // result. A "+" stays a plus.
    Poco::URI::decode(text.utf8String(), out);
    return TString(out);
  } catch (...) {
    return TString();
  }
}

// ---- free functions

void splitString(const std::string& text, const std::string& delimiter, std::vector<std::string>& parts) {
  // Cleared before the text is read, so the text must not be an element of this vector.
  parts.clear();
  // An empty delimiter would match at the same position forever, so the text is returned whole.
  if (delimiter.empty()) {
    if (!text.empty()) parts.push_back(text);
    return;
  }
  size_t start = 0;
  for (size_t at; (at = text.find(delimiter, start)) != std::string::npos; start = at + delimiter.size()) {
    parts.push_back(text.substr(start, at - start));
  }
  // Empty pieces between delimiters are kept but a trailing one is not: "a,,b," gives "a", "" and
  // "b".
  if (start < text.size()) parts.push_back(text.substr(start));
}

// Follows the same rules as the narrow overload; change both together.
void splitString(const WString& text, const WString& delimiter, std::vector<WString>& parts) {
  parts.clear();
  if (delimiter.empty()) {
    if (!text.empty()) parts.push_back(text);
    return;
  }
  size_t start = 0;
  for (size_t at; (at = text.find(delimiter, start)) != WString::npos; start = at + delimiter.size()) {
    parts.push_back(text.substr(start, at - start));
  }
  if (start < text.size()) parts.push_back(text.substr(start));
}

std::string stripBlanks(const std::string& text) {
  std::string s = text;
  // One pass for spaces, then one for tabs, so the order matters: a space outside a tab exposes
  // the tab to the second pass, but a space inside a tab survives.
  for (char c : {' ', '\t'}) {
    size_t first = s.find_first_not_of(c);
    if (first == std::string::npos) continue;  // only that character (or empty): unchanged
    s.erase(0, first);
    s.erase(s.find_last_not_of(c) + 1);
  }
  return s;
}

bool fileExists(const WChar* path) {
  struct stat st {};
  // Follows symbolic links, so a dangling link counts as missing; a folder counts as existing.
  return path != nullptr && ::stat(narrowPath(path).c_str(), &st) == 0;
}

bool isWritableFile(const WChar* path) {
  struct stat st {};
  if (path == nullptr || ::stat(narrowPath(path).c_str(), &st) != 0) return false;
  // True if owner, group or others have a write bit, whoever is running the program; hasFileAccess
  // asks about the current process.
  return (st.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH)) != 0;
}

bool deleteFile(const WChar* path) { return path != nullptr && ::unlink(narrowPath(path).c_str()) == 0; }

bool fileSize(const TString& path, uint64_t* size) {
  // Opening for reading means that a file the process cannot read reports failure, even if its
  // size could be looked up by name.
  int fd = ::open(path.utf8String().c_str(), O_RDONLY | O_CLOEXEC);
  struct stat st {};
  bool ok = fd >= 0 && ::fstat(fd, &st) == 0;
  if (fd >= 0) ::close(fd);
  if (size) *size = ok ? static_cast<uint64_t>(st.st_size) : 0;
  return ok;
}

bool hasFileAccess(const WChar* path, uint32_t desiredAccess) {
  if (path == nullptr) return false;
  int mode = 0;
  if (desiredAccess & (kGenericRead | kGenericAll | 0x0001u)) mode |= R_OK;
  if (desiredAccess & (kGenericWrite | kGenericAll | 0x0002u | 0x0004u)) mode |= W_OK;
  if (desiredAccess & (kGenericExecute | kGenericAll | 0x0020u)) mode |= X_OK;
  // With no recognized bit set, only existence is tested. Otherwise every requested kind must be
  // granted, judged by the effective user and group, not the real ones.
  return ::faccessat(AT_FDCWD, narrowPath(path).c_str(), mode == 0 ? F_OK : mode, AT_EACCESS) == 0;
}

bool isLittleEndian() {
  const uint16_t probe = 1;
  unsigned char first;
  std::memcpy(&first, &probe, 1);
  return first == 1;
}

bool parseUnsigned(const char* text, uint64_t* value) {
  if (text == nullptr) {
    if (value) *value = 0;
    return false;
  }
  char* end = nullptr;
  // strtoull sets errno on overflow but does not reset it on success, so an old ERANGE would look
  // like a failure.
  errno = 0;
  // Base 0 lets the prefix choose: "0x1F" is 31 and "010" is octal 8.
  unsigned long long parsed = std::strtoull(text, &end, 0);
  const bool rangeError = errno == ERANGE;
  // Stored even when the result is false: "12ab" leaves 12, and an overflow leaves the largest
  // value.
  if (value) *value = parsed;
  return end != text && *end == '\0' && !rangeError;
}

namespace {

// Blocks until the time has passed on the monotonic clock (a sleep may end early).
void sleepFor(std::chrono::steady_clock::duration duration) {
  // The deadline is fixed once, so an early wake waits only for the remainder.
  const auto until = std::chrono::steady_clock::now() + duration;
  while (std::chrono::steady_clock::now() < until) std::this_thread::sleep_until(until);
}

}  // namespace

void sleepMilliseconds(uint32_t ms) { sleepFor(std::chrono::milliseconds(ms)); }

uint64_t unixTimeToFileTime(int32_t seconds) {
  // Shifts the epoch from 1970 back to 1601 and counts in 100-nanosecond ticks: 0 gives
  // 116444736000000000. Widening to 64 bits first keeps the sum from overflowing, and it stays
  // positive even for the lowest 32-bit input.
  return static_cast<uint64_t>(static_cast<int64_t>(seconds) + 11644473600LL) * 10000000ULL;
}

}  // namespace Vesk
