// The exports every call leans on: the pixel limit, the last error and buffers given back.
#include <cstdlib>

#include "rastcore/internal.h"
#include "rastcore/rastcore_api.h"

using namespace rastcore;

extern "C" {

void c_set_max_imagesize(int32_t limit) {
  clearLastError();
  if (limit > 0) setMaxPixels(limit);
}

const char* c_get_lasterror(void) { return lastError(); }

void c_free_resource(void* buffer) { free(buffer); }

}  // extern "C"
