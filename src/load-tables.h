// What loading a large shared library leaves in memory and never reads again. The dynamic loader
// reads the symbol, string and relocation tables at the start of every library it binds (the
// read-only pages before the library's code) whole: OpenImageIO's libraries bring 40-50 MB of
// them, libopenvdb's alone 25 MB. Once the load is done the process lets go of them; a later
// lookup that needs a page maps it again from the page cache, where they stay (the next start
// reads nothing from the disk for them).
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace zrk {

struct MappedRange {
  uintptr_t begin = 0;
  uintptr_t end = 0;
};

// The files mapped in `maps` (the text of /proc/self/maps).
std::set<std::string> mappedFiles(std::string_view maps);
// The read-only, private mappings at the start (offset 0) of the shared libraries that `maps`
// maps and `before` does not name: the load tables of the libraries a load brought.
std::vector<MappedRange> loadTablesOfNewFiles(std::string_view maps, const std::set<std::string>& before);
// The text of /proc/self/maps ("" if it cannot be read).
std::string ownMaps();
// Lets go of the load tables of the libraries mapped since `before` (MADV_DONTNEED: they are
// read-only mappings of the files, never written, so nothing is lost). Returns the bytes let go.
size_t releaseLoadTables(const std::set<std::string>& before);

}  // namespace zrk
