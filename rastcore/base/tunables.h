// The C library's tunables (GLIBC_TUNABLES, "name=value:name=value") a process is started with.
#ifndef RASTCORE_TUNABLES_H
#define RASTCORE_TUNABLES_H

#include <initializer_list>
#include <string>

namespace rastcore {

// `tunables` with each of `ours` ("name=value") added after them, unless they name it already:
// the caller's own value wins.
inline std::string withTunables(std::string tunables, std::initializer_list<const char*> ours) {
  for (const std::string t : ours) {
    const std::string name = t.substr(0, t.find('=') + 1);
    bool named = false;
    for (size_t from = 0; from <= tunables.size() && !named;) {
      const size_t to = std::min(tunables.find(':', from), tunables.size());
      named = tunables.compare(from, name.size(), name) == 0 && to - from >= name.size();
      from = to + 1;
    }
    if (named) continue;
    if (!tunables.empty()) tunables += ':';
    tunables += t;
  }
  return tunables;
}

}  // namespace rastcore

#endif
