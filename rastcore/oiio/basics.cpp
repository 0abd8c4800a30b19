// The exports every call leans on: the pixel limit, the last error and buffers given back.
#include <cstdlib>

#include "rastcore/base/internal.h"
#include "rastcore/rastcore_api.h"

using namespace rastcore;

extern "C" {

void c_set_max_imagesize(int32_t limit) {
  clearLastError();
  if (limit > 0) setMaxPixels(limit);
}

const char* c_get_lasterror(void) { return lastError(); }

void c_free_resource(void* buffer) { free(buffer); }

// In the worker process, where this part runs, the front has already set the limits of a call.
void c_set_thread_limits(uint64_t, rastcore_quit_fn, const char*) {}

}  // extern "C"
