// The BMP files the codec library's front reads itself: whole, uncompressed 24-bit pictures with
// a header of version 3, 4 or 5 and no palette. Any other BMP is left to the general reader.
#ifndef RASTCORE_BMP_FILE_H
#define RASTCORE_BMP_FILE_H

#include <cstddef>
#include <cstdint>
#include <string>

#include "rastcore/base/internal.h"

namespace rastcore {

struct BmpHeader {
  int width = 0, height = 0;
  bool topDown = false;  // rows stored from the top (a negative height in the file)
  int version = 3;       // 3, 4 or 5: the header's size
  int32_t xPerMetre = 0, yPerMetre = 0;
  uint32_t dataOffset = 0;
  size_t rowBytes = 0;  // a stored row, padded to four bytes
};

// False unless `head` (the first `n` bytes of a file of `fileSize` bytes) starts such a BMP,
// within the pixel limit, whose rows the file holds whole.
bool readBmpHeader(const unsigned char* head, size_t n, uint64_t fileSize, BmpHeader& out);
// Its pixels as RGB, top row first; with k >= 2, each k x k block averaged into a pixel as the
// rows are read (see BlockShrinker), a band of rows at a time. Fails if the file cannot be read.
Pixels readBmpPixels(const std::string& path, const BmpHeader& h, int k = 0);

}  // namespace rastcore

#endif
