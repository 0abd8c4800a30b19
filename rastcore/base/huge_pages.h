// Memory of many megabytes about to be written whole (a picture's pixels) asked of the kernel in
// huge pages, where it gives them on request (transparent huge pages in "madvise" mode): a few
// page faults instead of one every 4 KiB, which a virtual machine makes dear. Only the whole
// huge pages inside the block are advised; a block under two of them is left as it is.
#ifndef RASTCORE_HUGE_PAGES_H
#define RASTCORE_HUGE_PAGES_H

#include <sys/mman.h>

#include <cstddef>
#include <cstdint>

namespace rastcore {

inline void preferHugePages(void* memory, size_t size) {
  constexpr uintptr_t kHuge = uintptr_t(2) << 20;
  if (!memory || size < 2 * kHuge) return;
  const uintptr_t begin = (reinterpret_cast<uintptr_t>(memory) + kHuge - 1) & ~(kHuge - 1);
  const uintptr_t end = (reinterpret_cast<uintptr_t>(memory) + size) & ~(kHuge - 1);
  if (end > begin) (void)madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
}

}  // namespace rastcore

#endif
