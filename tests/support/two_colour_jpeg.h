// A JPEG the tests can tell the way up of: its top half red, its bottom half blue.
#pragma once

#include <turbojpeg.h>

#include <cstddef>
#include <vector>

namespace pel_test {

// The bytes of a width x height JPEG, red above blue, coded with the chroma sampling `samp` (a
// TJSAMP_ value; TJSAMP_GRAY makes one channel) and `flags` (TJFLAG_PROGRESSIVE ...), or as four
// channels of CMYK. At quality 95, so that each half keeps its colour to within a few levels.
inline std::vector<unsigned char> redOverBlueJpeg(int width, int height, int samp, int flags,
                                                  bool cmyk = false) {
  const int size = cmyk ? 4 : 3;
  std::vector<unsigned char> pixels(size_t(width) * height * size);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      unsigned char* p = &pixels[(size_t(y) * width + x) * size];
      const bool top = y < height / 2;
      if (cmyk) p[0] = top ? 0 : 255, p[1] = 255, p[2] = top ? 255 : 0, p[3] = 0;
      else p[0] = top ? 255 : 0, p[1] = 0, p[2] = top ? 0 : 255;
    }
  }
  tjhandle tj = tjInitCompress();
  unsigned char* out = nullptr;
  unsigned long bytes = 0;
  std::vector<unsigned char> file;
  if (tj && tjCompress2(tj, pixels.data(), width, 0, height, cmyk ? TJPF_CMYK : TJPF_RGB, &out, &bytes, samp,
                        95, flags) == 0)
    file.assign(out, out + bytes);
  tjFree(out);
  if (tj) tjDestroy(tj);
  return file;
}

// 4:4:4, baseline.
inline std::vector<unsigned char> redOverBlueJpeg(int width, int height) {
  return redOverBlueJpeg(width, height, TJSAMP_444, 0);
}

}  // namespace pel_test
