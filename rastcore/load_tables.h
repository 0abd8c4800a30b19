// What loading a large shared library leaves in memory and never uses again. The dynamic loader
// reads the symbol, string and relocation tables at the start of every library it binds (the
// read-only pages before the library's code) whole: OpenImageIO's libraries bring 40-50 MB of
// them, libopenvdb's alone 25 MB. The constructors of its few hundred libraries then run once,
// and the pages of code and constant data they touch (another 20-30 MB, most of it in libraries
// that a JPEG, PNG or BMP never calls) stay mapped. Once the load is done the process lets go of
// every page of those libraries it has not written; a later call or lookup that needs one maps it
// again from the page cache, where they stay (the next start reads nothing from the disk for them).
// The libraries the program started with leave their load tables too (a few MB), let go of then.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace rastcore {

struct MappedRange {
  uintptr_t begin = 0;
  uintptr_t end = 0;
};

// The files mapped in `maps` (the text of /proc/self/maps or /proc/self/smaps).
std::set<std::string> mappedFiles(std::string_view maps);
// What a load may let go of, of the mappings in `smaps` (the text of /proc/self/smaps): of the
// shared libraries that `before` does not name, their read-only, private mappings (load tables,
// code, constant data); of those it names, only their load tables (the read-only mapping at the
// start of the file). Only mappings in which no page was ever written (their "Anonymous" and
// "Swap" are 0): the relocated data the loader wrote and then made read-only is left alone, in
// memory or swapped out, since its pages hold what the file does not.
std::vector<MappedRange> mappingsToLetGo(std::string_view smaps, const std::set<std::string>& before);
// The text of /proc/self/maps or /proc/self/smaps ("" if it cannot be read).
std::string ownMaps();
std::string ownSmaps();
// Lets go of mappingsToLetGo() of the process, `before` naming the files mapped before a load
// (MADV_DONTNEED: they hold only what their files hold, so nothing is lost). Returns the bytes
// let go.
size_t releaseAfterLoad(const std::set<std::string>& before);
// What the program's start leaves in memory: of the program's own file (`program`, its path) and
// of every shared library, the private, read-only mappings none of whose pages was ever written
// (code, constant data, load tables). The start runs a great deal of code that idle never runs
// again (every plugin's and library's set-up); what later work runs comes back from the page
// cache as it runs.
std::vector<MappedRange> startLeftovers(std::string_view smaps, const std::string& program);
// Lets go of startLeftovers() of the process, as releaseAfterLoad() does. Returns the bytes let go.
size_t releaseStartLeftovers();
// Lets go of the ranges (MADV_DONTNEED) that lie within a read-only segment of a program or
// library the loader has mapped whole; any other is left as it is. Returns the bytes let go.
size_t letGo(std::vector<MappedRange> ranges);

}  // namespace rastcore
