/*
 * Reduces a uri-list to local paths through a chain of checks, where a line that fails one is
 * skipped and the walk goes on. Each line loses its trailing blanks, must carry the file scheme,
 * and must name this machine or no host. The percent escapes are decoded last, so an escaped slash
 * cannot move the point where the host ends.
 */
#include "desk/display/drop_uri_list.h"

#include <unistd.h>

#include <cctype>
#include <climits>
#include <sstream>

namespace desk::display {

namespace {

bool equalNoCase(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    // The casts matter: std::tolower is undefined for a negative char, which a byte above 127 may
    // be.
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The bytes `text` stands for; a "%" not followed by two hex digits stands for itself. False when
// a byte decodes to NUL, which no path holds.
bool decoded(const std::string& text, std::string& out) {
  out.clear();
  for (size_t i = 0; i < text.size(); ++i) {
    // With "a%20b", hi is 2 and lo is 0, giving byte 32, and both digits are skipped. In "a%4" the
    // test fails and the sign is copied.
    if (text[i] == '%' && i + 2 < text.size()) {
      const int hi = hexDigit(text[i + 1]), lo = hexDigit(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        const char byte = static_cast<char>(hi * 16 + lo);
        if (byte == '\0') return false;
        out += byte;
        i += 2;
        continue;
      }
    }
    out += text[i];
  }
  return true;
}

}  // namespace

std::vector<std::string> filesOfUriList(const std::string& list, const std::string& host) {
  std::vector<std::string> files;
  std::istringstream lines(list);
  for (std::string line; std::getline(lines, line);) {
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t')) line.pop_back();
    if (line.empty() || line[0] == '#' || line.size() < 5 || !equalNoCase(line.substr(0, 5), "file:")) continue;
    std::string rest = line.substr(5);
    if (rest.rfind("//", 0) == 0) {
      // "//pc/a" finds the slash at 4, so the authority is "pc"; "///a" finds it at 2, leaving the
      // authority empty.
      const size_t slash = rest.find('/', 2);
      if (slash == std::string::npos) continue;
      const std::string authority = rest.substr(2, slash - 2);
      if (!authority.empty() && !equalNoCase(authority, "localhost") && !equalNoCase(authority, host)) continue;
      rest = rest.substr(slash);
    }
    std::string path;
    if (rest.empty() || rest[0] != '/' || !decoded(rest, path)) continue;
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    files.push_back(std::move(path));
  }
  return files;
}

std::string thisHost() {
  // Zeroed, with the last byte kept from the call, so the name ends in NUL even when cut short.
  char name[HOST_NAME_MAX + 1] = {};
  if (::gethostname(name, sizeof name - 1) != 0) return {};
  return name;
}

}  // namespace desk::display
