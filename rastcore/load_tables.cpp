#include "rastcore/load_tables.h"

#include <link.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstdio>
#include <optional>

namespace rastcore {

namespace {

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
  const std::string begin(range.substr(0, dash)), end(range.substr(dash + 1));
  char* stop = nullptr;
  out.begin = std::strtoull(begin.c_str(), &stop, 16);
  if (*stop != '\0') return false;
  out.end = std::strtoull(end.c_str(), &stop, 16);
  if (*stop != '\0' || out.end <= out.begin) return false;
  const size_t start = line.find_first_not_of(' ');
  out.path = start == std::string_view::npos ? std::string_view() : line.substr(start);
  return true;
}

// Each line of `text`, without its newline.
template <typename F>
void eachLine(std::string_view text, F&& f) {
  while (!text.empty()) {
    const size_t nl = text.find('\n');
    f(text.substr(0, nl));
    text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
  }
}

// (Through a descriptor that no program the process starts inherits.)
std::string wholeFile(const char* path) {
  FILE* f = fopen(path, "re");
  if (!f) return {};
  std::string text;
  char chunk[65536];
  for (size_t n; (n = fread(chunk, 1, sizeof chunk, f)) > 0;) text.append(chunk, n);
  const bool failed = ferror(f) != 0;
  fclose(f);
  return failed ? std::string() : text;
}

}  // namespace

std::set<std::string> mappedFiles(std::string_view maps) {
  std::set<std::string> files;
  eachLine(maps, [&](std::string_view text) {
    MapsLine line;
    if (parseLine(text, line) && line.path.starts_with('/')) files.emplace(line.path);
  });
  return files;
}

namespace {

// The private, read-only mappings of `smaps` that `choose` takes and none of whose pages was ever
// written ("Anonymous") nor written and then swapped out ("Swap"): they hold only what their
// files hold. A library relocated in place (text relocations) wrote its code: its fields tell.
template <typename Choose>
std::vector<MappedRange> unwrittenMappings(std::string_view smaps, Choose&& choose) {
  std::vector<MappedRange> ranges;
  // The mapping whose fields follow, while it may be chosen, and what its fields said.
  std::optional<MappedRange> candidate;
  bool unwritten = false, unswapped = false;
  auto decide = [&] {
    if (candidate && unwritten && unswapped) ranges.push_back(*candidate);
    candidate.reset();
    unwritten = unswapped = false;
  };
  auto isZero = [](std::string_view line) {
    std::string_view kb = line.substr(line.find(':') + 1);
    kb.remove_prefix(std::min(kb.size(), kb.find_first_not_of(' ')));
    return kb == "0 kB";
  };
  eachLine(smaps, [&](std::string_view line) {
    MapsLine m;
    if (parseLine(line, m)) {
      decide();
      // Private and never writable: the loader's tables, the code, the constant data.
      if (m.perms != "r--p" && m.perms != "r-xp") return;
      if (!m.path.starts_with('/') || m.path.ends_with(" (deleted)") || !choose(m)) return;
      candidate = MappedRange{m.begin, m.end};
    } else if (const size_t colon = line.find(':'); colon == std::string_view::npos || line.find(' ') < colon) {
      decide();  // not a field of the mapping above: a line of another shape ends it
    } else if (line.starts_with("Anonymous:")) {
      unwritten = isZero(line);
    } else if (line.starts_with("Swap:")) {
      unswapped = isZero(line);
    }
  });
  decide();
  return ranges;
}

// Shared libraries only: a font cache or a picture some other thread maps meanwhile stays.
bool isLibrary(std::string_view path) { return path.find(".so") != std::string_view::npos; }

}  // namespace

size_t letGo(std::vector<MappedRange> ranges) {
  // The mappings were read a moment ago, while other threads may load or unload libraries: a
  // range is let go of only if it lies in a read-only segment of an object the loader has mapped
  // whole (one it is still mapping shows its whole span read-only at first, where its data and
  // its zeroed memory then go). The loader keeps its list as it is while it is walked.
  std::sort(ranges.begin(), ranges.end(),
            [](const MappedRange& a, const MappedRange& b) { return a.begin < b.begin; });
  struct Walk {
    const std::vector<MappedRange>* ranges;
    uintptr_t pageMask;
    size_t asked = 0;
  } walk{&ranges, ~(uintptr_t(::sysconf(_SC_PAGESIZE)) - 1)};
  ::dl_iterate_phdr(
      [](dl_phdr_info* info, size_t, void* data) {
        Walk& w = *static_cast<Walk*>(data);
        for (ElfW(Half) i = 0; i < info->dlpi_phnum; ++i) {
          const ElfW(Phdr)& p = info->dlpi_phdr[i];
          if (p.p_type != PT_LOAD || (p.p_flags & PF_W) || p.p_memsz == 0) continue;
          const uintptr_t begin = (info->dlpi_addr + p.p_vaddr) & w.pageMask;
          const uintptr_t end = (info->dlpi_addr + p.p_vaddr + p.p_memsz + ~w.pageMask) & w.pageMask;
          auto it = std::lower_bound(w.ranges->begin(), w.ranges->end(), begin,
                                     [](const MappedRange& r, uintptr_t at) { return r.begin < at; });
          for (; it != w.ranges->end() && it->begin < end; ++it) {
            if (it->end > end) continue;
            if (::madvise(reinterpret_cast<void*>(it->begin), it->end - it->begin, MADV_DONTNEED) == 0)
              w.asked += it->end - it->begin;
          }
        }
        return 0;
      },
      &walk);
  return walk.asked;
}

std::vector<MappedRange> mappingsToLetGo(std::string_view smaps, const std::set<std::string>& before) {
  return unwrittenMappings(smaps, [&](const MapsLine& m) {
    if (!isLibrary(m.path)) return false;
    // Of a library mapped before, only its load tables: its code and data serve the program.
    const bool old = before.count(std::string(m.path)) != 0;
    return !old || (m.perms == "r--p" && m.offset.find_first_not_of('0') == std::string_view::npos);
  });
}

std::vector<MappedRange> startLeftovers(std::string_view smaps, const std::string& program) {
  return unwrittenMappings(smaps, [&](const MapsLine& m) { return isLibrary(m.path) || m.path == program; });
}

std::string ownMaps() { return wholeFile("/proc/self/maps"); }

std::string ownSmaps() { return wholeFile("/proc/self/smaps"); }

size_t releaseAfterLoad(const std::set<std::string>& before) {
  return letGo(mappingsToLetGo(ownSmaps(), before));
}

size_t releaseStartLeftovers() {
  char path[4096];
  const ssize_t n = ::readlink("/proc/self/exe", path, sizeof path - 1);
  return letGo(startLeftovers(ownSmaps(), n > 0 ? std::string(path, size_t(n)) : std::string()));
}

}  // namespace rastcore
