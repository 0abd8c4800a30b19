// A JPEG the tests can tell the way up of: its top half red, its bottom half blue.
#pragma once

#include <turbojpeg.h>

#include <cstddef>
#include <vector>

namespace pel_test {

// The bytes of a width x height JPEG, red above blue (4:4:4 at quality 95, so that each half keeps
// its colour to within a few levels).
inline std::vector<unsigned char> redOverBlueJpeg(int width, int height) {
  std::vector<unsigned char> rgb(size_t(width) * height * 3);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      unsigned char* p = &rgb[(size_t(y) * width + x) * 3];
      p[0] = y < height / 2 ? 255 : 0, p[1] = 0, p[2] = y < height / 2 ? 0 : 255;
    }
  }
  tjhandle tj = tjInitCompress();
  unsigned char* out = nullptr;
  unsigned long size = 0;
  std::vector<unsigned char> file;
  if (tj && tjCompress2(tj, rgb.data(), width, 0, height, TJPF_RGB, &out, &size, TJSAMP_444, 95, 0) == 0)
    file.assign(out, out + size);
  tjFree(out);
  if (tj) tjDestroy(tj);
  return file;
}

}  // namespace pel_test
