#include "rastcore/bmp_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <vector>

namespace rastcore {

namespace {

uint32_t le32(const unsigned char* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
uint16_t le16(const unsigned char* p) { return uint16_t(p[0] | p[1] << 8); }

}  // namespace

bool readBmpHeader(const unsigned char* head, size_t n, uint64_t fileSize, BmpHeader& out) {
  if (n < 54 || head[0] != 'B' || head[1] != 'M') return false;
  const unsigned char* info = head + 14;
  const uint32_t size = le32(info);
  if (size != 40 && size != 108 && size != 124) return false;
  const int32_t width = int32_t(le32(info + 4)), height = int32_t(le32(info + 8));
  if (le16(info + 12) != 1 || le16(info + 14) != 24 || le32(info + 16) != 0 || le32(info + 32) != 0)
    return false;  // planes, bits, compression, palette
  if (width <= 0 || height == 0 || height == INT32_MIN) return false;
  BmpHeader h;
  h.width = width;
  h.height = height < 0 ? -height : height;
  h.topDown = height < 0;
  h.version = size == 40 ? 3 : size == 108 ? 4 : 5;
  h.xPerMetre = int32_t(le32(info + 24));
  h.yPerMetre = int32_t(le32(info + 28));
  h.dataOffset = le32(head + 10);
  h.rowBytes = (size_t(width) * 3 + 3) & ~size_t(3);
  if (int64_t(h.width) * h.height > maxPixels()) return false;
  if (h.dataOffset < 14 + size) return false;
  if (uint64_t(h.dataOffset) + uint64_t(h.rowBytes) * uint64_t(h.height) > fileSize) return false;
  out = h;
  return true;
}

Pixels readBmpPixels(const std::string& path, const BmpHeader& h) {
  // Taken before the file is opened: an allocation that fails leaves no descriptor behind.
  Pixels px;
  px.width = h.width;
  px.height = h.height;
  px.channels = 3;
  sizeForPixels(px.data, size_t(h.width) * h.height * 3);
  std::vector<unsigned char> row(h.rowBytes);
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) fail("cannot open %s: %s", path.c_str(), strerror(errno));
  for (int y = 0; y < h.height; ++y) {
    const off_t at = off_t(h.dataOffset) + off_t(h.rowBytes) * y;
    size_t got = 0;
    while (got < row.size()) {
      const ssize_t r = pread(fd, row.data() + got, row.size() - got, at + off_t(got));
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) break;
      got += size_t(r);
    }
    if (got < row.size()) {
      close(fd);
      fail("cannot read %s: the file ends early", path.c_str());
    }
    unsigned char* out = &px.data[size_t(h.topDown ? y : h.height - 1 - y) * h.width * 3];
    for (int x = 0; x < h.width; ++x, out += 3) {
      const unsigned char* bgr = &row[size_t(x) * 3];
      out[0] = bgr[2];
      out[1] = bgr[1];
      out[2] = bgr[0];
    }
  }
  close(fd);
  return px;
}

}  // namespace rastcore
