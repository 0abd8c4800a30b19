/*
 * Finds the read-only start mappings of newly loaded shared libraries in the text of
 * /proc/self/maps and tells the kernel to drop their pages. A caller takes mappedFiles(ownMaps())
 * before a load and hands that set to releaseLoadTables afterwards, which reads the maps again and
 * works on the difference. A set taken after the load would already name the new libraries, and
 * nothing would be released.
 */
#include "src/load-tables.h"

#include <sys/mman.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

namespace zrk {

namespace {

// The views point into the maps text, so a MapsLine must not outlive it.
struct MapsLine {
  uintptr_t begin = 0, end = 0;
  std::string_view perms, offset, path;
};

// "begin-end perms offset dev inode [path]"; false for a line of another shape.
bool parseLine(std::string_view line, MapsLine& out) {
  auto field = [&line]() {
    const size_t start = line.find_first_not_of(' ');
    if (start == std::string_view::npos) return std::string_view();
    line.remove_prefix(start);
    const size_t end = line.find(' ');
    std::string_view f = line.substr(0, end);
    line.remove_prefix(end == std::string_view::npos ? line.size() : end);
    return f;
  };
  const std::string_view range = field();
  out.perms = field();
  out.offset = field();
  const std::string_view dev = field(), inode = field();
  const size_t dash = range.find('-');
  if (dash == std::string_view::npos || out.perms.size() != 4 || out.offset.empty() || dev.empty() || inode.empty())
    return false;
  // strtoull needs a terminated string, which a view into the text is not, hence the copies.
  // Characters left over after the hex digits refuse the line.
  const std::string begin(range.substr(0, dash)), end(range.substr(dash + 1));
  char* stop = nullptr;
  out.begin = std::strtoull(begin.c_str(), &stop, 16);
  if (*stop != '\0') return false;
  out.end = std::strtoull(end.c_str(), &stop, 16);
  if (*stop != '\0' || out.end <= out.begin) return false;
  // The path is the whole rest of the line, not one more field(), since it may hold spaces or end
  // in " (deleted)". An anonymous mapping leaves it empty.
  const size_t start = line.find_first_not_of(' ');
  out.path = start == std::string_view::npos ? std::string_view() : line.substr(start);
  return true;
}

template <typename F>
void eachLine(std::string_view maps, F&& f) {
  while (!maps.empty()) {
    const size_t nl = maps.find('\n');
    const std::string_view line = maps.substr(0, nl);
    maps.remove_prefix(nl == std::string_view::npos ? maps.size() : nl + 1);
    MapsLine parsed;
    if (parseLine(line, parsed)) f(parsed);
  }
}

}  // namespace

std::set<std::string> mappedFiles(std::string_view maps) {
  std::set<std::string> files;
  eachLine(maps, [&](const MapsLine& line) {
    // Leaves out anonymous mappings and bracketed names such as [heap].
    if (line.path.starts_with('/')) files.emplace(line.path);
  });
  return files;
}

std::vector<MappedRange> loadTablesOfNewFiles(std::string_view maps, const std::set<std::string>& before) {
  std::vector<MappedRange> ranges;
  eachLine(maps, [&](const MapsLine& line) {
    // Read-only from the start: a mapping the loader wrote (relocated data) is never "r--p" at
    // offset 0, so letting go of these loses nothing.
    if (line.perms != "r--p" || line.offset.find_first_not_of('0') != std::string_view::npos) return;
    // Shared libraries only: a font cache or a picture some other thread maps meanwhile stays.
    if (!line.path.starts_with('/') || line.path.find(".so") == std::string_view::npos ||
        line.path.ends_with(" (deleted)"))
      return;
    if (before.count(std::string(line.path))) return;
    ranges.push_back({line.begin, line.end});
  });
  return ranges;
}

std::string ownMaps() {
  std::ifstream in("/proc/self/maps");
  std::ostringstream text;
  text << in.rdbuf();
  return in ? text.str() : std::string();
}

size_t releaseLoadTables(const std::set<std::string>& before) {
  size_t asked = 0;
  // The maps text is gone once the list is made; the ranges hold plain addresses, so the loop does
  // not need it.
  for (const MappedRange& range : loadTablesOfNewFiles(ownMaps(), before)) {
    // A refused range is left out of the sum and the others still go. The sum counts the length of
    // the ranges, not the pages that were in memory.
    if (::madvise(reinterpret_cast<void*>(range.begin), range.end - range.begin, MADV_DONTNEED) == 0)
      asked += range.end - range.begin;
  }
  return asked;
}

}  // namespace zrk
