#include "rastcore/base/bmp_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <optional>
#include <vector>

#include "rastcore/base/bmp_header.h"

namespace rastcore {

bool readBmpHeader(const unsigned char* head, size_t n, uint64_t fileSize, BmpHeader& out) {
  bmp::Fields f;
  if (!bmp::readFields(head, n, f)) return false;
  if (f.headerSize != 40 && f.headerSize != 108 && f.headerSize != 124) return false;
  if (f.planes != 1 || f.bits != 24 || f.compression != 0 || f.coloursUsed != 0) return false;
  if (f.width <= 0 || f.signedHeight == 0 || f.signedHeight == INT32_MIN) return false;
  BmpHeader h;
  h.width = f.width;
  h.height = int(f.height());
  h.topDown = f.topDown();
  h.version = f.headerSize == 40 ? 3 : f.headerSize == 108 ? 4 : 5;
  h.xPerMetre = f.xPerMetre;
  h.yPerMetre = f.yPerMetre;
  h.dataOffset = f.dataOffset;
  h.rowBytes = size_t(f.rowBytes());
  if (int64_t(h.width) * h.height > maxPixels()) return false;
  if (h.dataOffset < 14 + f.headerSize || !f.rowsFit(fileSize)) return false;
  out = h;
  return true;
}

Pixels readBmpPixels(const std::string& path, const BmpHeader& h, int k) {
  // Taken before the file is opened: an allocation that fails leaves no descriptor behind.
  std::optional<BlockShrinker> shrinker;
  Pixels px;
  if (k >= 2) {
    shrinker.emplace(h.width, h.height, 3, k);
  } else {
    px.width = h.width;
    px.height = h.height;
    px.channels = 3;
    sizeForPixels(px.data, size_t(h.width) * h.height * 3);
  }
  const int rows = shrinker ? shrinker->rows() : h.height;  // past the last whole block: unread
  // Rows are read some at a time, from the top of the picture (the end of a file stored from the
  // bottom, as most are).
  const int band = int(std::clamp<size_t>((size_t(1) << 20) / h.rowBytes, 1, 64));
  std::vector<unsigned char> stored(h.rowBytes * size_t(band)), rgb(shrinker ? size_t(h.width) * 3 : 0);
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) fail("cannot open %s: %s", path.c_str(), strerror(errno));
  for (int y0 = 0; y0 < rows; y0 += band) {
    const int n = std::min(band, rows - y0);
    // The stored rows of picture rows y0 .. y0 + n - 1, in the file's order.
    const int first = h.topDown ? y0 : h.height - y0 - n;
    const off_t at = off_t(h.dataOffset) + off_t(h.rowBytes) * first;
    const size_t size = h.rowBytes * size_t(n);
    size_t got = 0;
    while (got < size) {
      const ssize_t r = pread(fd, stored.data() + got, size - got, at + off_t(got));
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) break;
      got += size_t(r);
    }
    if (got < size) {
      close(fd);
      fail("cannot read %s: the file ends early", path.c_str());
    }
    for (int i = 0; i < n; ++i) {
      const int y = y0 + i;
      const unsigned char* row = &stored[h.rowBytes * size_t(h.topDown ? i : n - 1 - i)];
      unsigned char* out = shrinker ? rgb.data() : &px.data[size_t(y) * h.width * 3];
      for (int x = 0; x < h.width; ++x, out += 3) {
        const unsigned char* bgr = &row[size_t(x) * 3];
        out[0] = bgr[2];
        out[1] = bgr[1];
        out[2] = bgr[0];
      }
      if (shrinker) shrinker->add(rgb.data());
    }
  }
  close(fd);
  return shrinker ? shrinker->take() : std::move(px);
}

}  // namespace rastcore
