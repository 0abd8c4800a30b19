// The library's resize compiled for the tests under a namespace of its own (`rastcore` is defined
// as `rastcore_reference` for this target, see CMakeLists.txt), beside the library the tests load:
// a fitted read used to be the whole picture read and then resized by it.
#include <algorithm>
#include <cmath>

#include "helpers.h"
#include "rastcore/base/internal.h"

namespace rastcore {

void sizeForPixels(std::vector<unsigned char>& bytes, size_t size) { bytes.assign(size, 0); }

}  // namespace rastcore

namespace rctest {

Image resizedWhole(const Image& whole, int w, int h) {
  rastcore::Pixels px{whole.width, whole.height, whole.channels, whole.data};
  px = rastcore::resize(std::move(px), w, h);
  return Image{px.width, px.height, px.channels, std::move(px.data)};
}

}  // namespace rctest
