#include "src/heap-settings.h"

#include <malloc.h>

#include <cstdlib>
#include <initializer_list>

namespace zrk {

void keepLittleFreedMemory() {
  for (const char* own : {"MALLOC_TRIM_THRESHOLD_", "MALLOC_MMAP_THRESHOLD_", "GLIBC_TUNABLES"}) {
    if (std::getenv(own)) return;
  }
  // Setting either threshold ends glibc's raising of both, so both are set.
  mallopt(M_MMAP_THRESHOLD, 32 << 20);
  mallopt(M_TRIM_THRESHOLD, 2 << 20);
}

}  // namespace zrk
