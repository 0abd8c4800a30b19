/*
 * Shapes local paths, tests whether they leave a folder, and splits query text, keeping no state
 * between calls. Most of it works on the characters alone; only the containment test asks the file
 * system, because symbolic links can't be judged from the text.
 */
#include "zrkwebview/handlers/file-serving.h"

#include <Poco/URI.h>

#include <algorithm>
#include <filesystem>
#include <system_error>

namespace fs = std::filesystem;

namespace http::fileserving {

// For example, "///srv\\a//b" becomes "//srv/a/b": three leading separators are cut to two, later
// runs to one.
std::string normalizeLocalPath(const std::string& path) {
  std::string out;
  out.reserve(path.size());
  size_t leading = 0;
  while (leading < path.size() && (path[leading] == '/' || path[leading] == '\\')) ++leading;
  // One leading separator is kept, and two (a network path's).
  out.append(std::min<size_t>(leading, 2), '/');
  for (size_t i = leading; i < path.size(); ++i) {
    const char c = path[i] == '\\' ? '/' : path[i];
    if (c == '/' && !out.empty() && out.back() == '/') continue;
    out.push_back(c);
  }
  return out;
}

std::string joinLocalPath(const std::string& folder, const std::string& name) {
  if (folder.empty()) return name;
  return folder + "/" + name;
}

bool hasParentSegment(const std::string& path) {
  size_t start = 0;
  // The bound is inclusive so that an empty last segment is still a valid position; the ".." in
  // "a/.." is found with end set to the path's size.
  while (start <= path.size()) {
    size_t end = path.find_first_of("/\\", start);
    if (end == std::string::npos) end = path.size();
    // Whole segments are compared, so "..a" and "a..b" are ordinary names.
    if (path.compare(start, end - start, "..") == 0) return true;
    start = end + 1;
  }
  return false;
}

bool staysInside(const std::string& folder, const std::string& path) {
  if (path.find('\0') != std::string::npos || folder.find('\0') != std::string::npos) return false;
  std::error_code ec;
  // The weak form accepts a path whose last parts do not exist yet.
  const fs::path base = fs::weakly_canonical(folder.empty() ? fs::current_path(ec) : fs::path(folder), ec);
  if (ec || base.empty()) return false;
  const fs::path target = fs::weakly_canonical(fs::path(path), ec);
  if (ec || target.empty()) return false;
  // Component-wise prefix test: /srv/site does not contain /srv/site2.
  auto b = base.begin();
  auto t = target.begin();
  for (; b != base.end(); ++b, ++t) {
    if (b->empty() && std::next(b) == base.end()) break;  // a trailing separator
    // A target that ends before the folder does is outside; one equal to the folder is inside.
    if (t == target.end() || *b != *t) return false;
  }
  return true;
}

std::vector<std::pair<std::string, std::string>> parseQuery(const std::string& rawQuery) {
  std::vector<std::pair<std::string, std::string>> out;
  auto decode = [](std::string text) {
    // Plus signs are replaced before decoding, so an escaped one survives: "a+b%2Bc" gives "a
    // b+c".
    for (char& c : text) {
      if (c == '+') c = ' ';
    }
    std::string decoded;
    Poco::URI::decode(text, decoded);
    return decoded;
  };
  size_t start = 0;
  while (start <= rawQuery.size()) {
    size_t end = rawQuery.find('&', start);
    if (end == std::string::npos) end = rawQuery.size();
    const std::string part = rawQuery.substr(start, end - start);
    if (!part.empty()) {
      // Splitting at the first "=" and decoding afterwards keeps "k=a=b" as k with "a=b", and an
      // escaped "&" or "=" never splits. Repeated keys stay, in order.
      const size_t eq = part.find('=');
      if (eq == std::string::npos) {
        out.emplace_back(decode(part), std::string());
      } else {
        out.emplace_back(decode(part.substr(0, eq)), decode(part.substr(eq + 1)));
      }
    }
    start = end + 1;
  }
  return out;
}

bool equalsIgnoringAsciiCase(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    // Folds A to Z only, whatever the locale; other bytes must match exactly.
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

}  // namespace http::fileserving
