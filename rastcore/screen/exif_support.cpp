// What the codec library's EXIF reader (../exif.cpp, built into this library too) needs of the
// library's common part.
#include <cstdarg>
#include <cstdio>

#include "rastcore/base/internal.h"

namespace rastcore {

void fail(const char* fmt, ...) {
  char text[256];
  va_list args;
  va_start(args, fmt);
  std::vsnprintf(text, sizeof text, fmt, args);
  va_end(args);
  throw Failure(text);
}

bool looksLikeJpeg(const unsigned char* p, size_t n) { return n >= 3 && p[0] == 0xFF && p[1] == 0xD8 && p[2] == 0xFF; }

}  // namespace rastcore
