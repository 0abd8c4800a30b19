/*
 * Reads plain uncompressed 24-bit BMP files in two steps. The first checks the header bytes and
 * accepts only the simple layout, recording its figures; the second takes those figures as they
 * are and reads the rows by position, turning them into RGB with the top row first. A header that
 * is not accepted is reported by false, while a failed read throws.
 */
#include "rastcore/bmp_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <vector>

#include "rastcore/bmp_header.h"

namespace rastcore {

bool readBmpHeader(const unsigned char* head, size_t n, uint64_t fileSize, BmpHeader& out) {
  bmp::Fields f;
  if (!bmp::readFields(head, n, f)) return false;
  if (f.headerSize != 40 && f.headerSize != 108 && f.headerSize != 124) return false;
  if (f.planes != 1 || f.bits != 24 || f.compression != 0 || f.coloursUsed != 0) return false;
  // INT32_MIN is refused because its magnitude, 2147483648, does not fit an int height.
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
  // The pixels cannot begin inside the headers: 14 bytes of file header and 40 of picture header
  // put them at 54 or later.
  if (h.dataOffset < 14 + f.headerSize || !f.rowsFit(fileSize)) return false;
  // Written only once every check has passed, so a refused file leaves the caller's header
  // untouched.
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
    // Rows are rowBytes apart, padding included: 5 pixels are 15 bytes, stored as 16.
    const off_t at = off_t(h.dataOffset) + off_t(h.rowBytes) * y;
    size_t got = 0;
    while (got < row.size()) {
      const ssize_t r = pread(fd, row.data() + got, row.size() - got, at + off_t(got));
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) break;
      got += size_t(r);
    }
    if (got < row.size()) {
      // fail() throws and the descriptor has no owner to close it, so it is closed first.
      close(fd);
      fail("cannot read %s: the file ends early", path.c_str());
    }
    // A bottom-up file stores the lowest row first: with height 4, file row 0 goes to picture row
    // 3.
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
