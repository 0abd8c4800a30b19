// The fields of a BMP file's two headers (the file header and the info header of version 3 or
// later) that the library's readers of BMP files look at. Only the fields are read here: what a
// reader takes is its own rule (bmp_file.cpp for the front, screen/screen_picture.cpp for the
// start's picture). Header-only, so that the screen library, which has no other part of the
// codec library in it, reads the same fields the same way.
#ifndef RASTCORE_BMP_HEADER_H
#define RASTCORE_BMP_HEADER_H

#include <cstddef>
#include <cstdint>

namespace rastcore::bmp {

inline uint32_t le32(const unsigned char* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
inline uint16_t le16(const unsigned char* p) { return uint16_t(p[0] | p[1] << 8); }

// The file header and the info header's first 40 bytes.
constexpr size_t kHeadersSize = 54;

struct Fields {
  uint32_t dataOffset = 0;  // where the rows start, from the start of the file
  uint32_t headerSize = 0;  // the info header's: 40 (version 3), 108 (4), 124 (5), ...
  int32_t width = 0;
  int32_t signedHeight = 0;  // negative: the rows are stored from the top
  uint16_t planes = 0;
  uint16_t bits = 0;  // a pixel's
  uint32_t compression = 0;
  int32_t xPerMetre = 0, yPerMetre = 0;
  uint32_t coloursUsed = 0;  // the palette's entries; 0: as many as the bits give

  // The number of rows (2^31 for a height of INT32_MIN).
  int64_t height() const { return signedHeight < 0 ? -int64_t(signedHeight) : int64_t(signedHeight); }
  bool topDown() const { return signedHeight < 0; }
  // A stored row, padded to four bytes (for a positive width).
  uint64_t rowBytes() const { return (uint64_t(uint32_t(width)) * bits + 31) / 32 * 4; }
  // Whether a file of `fileSize` bytes holds every row from the data offset on. No sum or product
  // here can wrap, whatever the header claims.
  bool rowsFit(uint64_t fileSize) const {
    if (dataOffset > fileSize) return false;
    uint64_t rows = 0;
    return !__builtin_mul_overflow(rowBytes(), uint64_t(height()), &rows) && rows <= fileSize - dataOffset;
  }
};

// The fields, if `head` (a file's first `n` bytes) starts with "BM" and holds both headers' first
// kHeadersSize bytes.
inline bool readFields(const unsigned char* head, size_t n, Fields& out) {
  if (n < kHeadersSize || head[0] != 'B' || head[1] != 'M') return false;
  const unsigned char* info = head + 14;
  out.dataOffset = le32(head + 10);
  out.headerSize = le32(info);
  out.width = int32_t(le32(info + 4));
  out.signedHeight = int32_t(le32(info + 8));
  out.planes = le16(info + 12);
  out.bits = le16(info + 14);
  out.compression = le32(info + 16);
  out.xPerMetre = int32_t(le32(info + 24));
  out.yPerMetre = int32_t(le32(info + 28));
  out.coloursUsed = le32(info + 32);
  return true;
}

}  // namespace rastcore::bmp

#endif
