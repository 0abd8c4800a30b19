// What loading a large shared library leaves in memory and never reads again. The dynamic loader
// reads the symbol, string and relocation tables at the start of every library it binds (the
// read-only pages before the library's code) whole: OpenImageIO's libraries bring 40-50 MB of
// them, libopenvdb's alone 25 MB. Once the load is done they are given back to the system; a
// later lookup that needs a page reads it again from the file.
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
// Gives the load tables of the libraries mapped since `before` back to the system (MADV_PAGEOUT:
// pages another process maps too, or that were written, stay). Returns the bytes it asked for.
size_t pageOutLoadTables(const std::set<std::string>& before);

}  // namespace zrk
