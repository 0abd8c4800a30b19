// Small files that cost a careless reader far more than their size, made on the spot for the codec
// library's tests and benchmarks (both link the library).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "rastcore/rastcore_api.h"

namespace rastcore_hostile {

// A JPEG whose frame header claims width x height while its coded data is that of a 16x16 picture:
// some hundreds of bytes. Empty if the library cannot encode.
inline std::vector<unsigned char> claimedSizeJpeg(int width, int height) {
  std::vector<unsigned char> px(16 * 16 * 3);
  for (size_t i = 0; i < px.size(); ++i) px[i] = static_cast<unsigned char>(i * 7);
  const std::string spec = "{\"width\":16,\"height\":16,\"nchannels\":3}";
  int32_t length = 0;
  unsigned char* encoded =
      c_encode_image("jpg", spec.c_str(), px.data(), int32_t(px.size()), &length);
  if (!encoded) return {};
  std::vector<unsigned char> file(encoded, encoded + length);
  c_free_resource(encoded);
  // The baseline frame header: FF C0, length (2), precision (1), height (2), width (2).
  for (size_t i = 2; i + 9 < file.size(); ++i) {
    if (file[i] == 0xFF && file[i + 1] == 0xC0) {
      file[i + 5] = uint8_t(height >> 8);
      file[i + 6] = uint8_t(height);
      file[i + 7] = uint8_t(width >> 8);
      file[i + 8] = uint8_t(width);
      return file;
    }
  }
  return {};
}

// A little-endian TIFF of `pages` pages of one grey pixel each (116 bytes a page), every page a
// directory of its own chained to the next.
inline std::vector<unsigned char> manyPageTiff(int pages) {
  std::vector<unsigned char> f = {'I', 'I', 42, 0, 8, 0, 0, 0};
  auto u16 = [&](uint32_t v) {
    f.push_back(uint8_t(v));
    f.push_back(uint8_t(v >> 8));
  };
  auto u32 = [&](uint32_t v) {
    u16(v & 0xFFFF);
    u16(v >> 16);
  };
  auto entry = [&](uint16_t tag, uint16_t type, uint32_t value) {
    u16(tag);
    u16(type);
    u32(1);
    if (type == 3) {  // SHORT, left-justified in the value field
      u16(value);
      u16(0);
    } else {
      u32(value);
    }
  };
  for (int p = 0; p < pages; ++p) {
    const uint32_t ifd = uint32_t(f.size());
    const uint32_t pixel = ifd + 2 + 9 * 12 + 4;
    u16(9);
    entry(256, 3, 1);       // ImageWidth
    entry(257, 3, 1);       // ImageLength
    entry(258, 3, 8);       // BitsPerSample
    entry(259, 3, 1);       // Compression: none
    entry(262, 3, 1);       // Photometric: black is zero
    entry(273, 4, pixel);   // StripOffsets
    entry(277, 3, 1);       // SamplesPerPixel
    entry(278, 3, 1);       // RowsPerStrip
    entry(279, 4, 1);       // StripByteCounts
    u32(p + 1 < pages ? pixel + 2 : 0);  // the next directory
    f.push_back(uint8_t(p * 37));        // the pixel, and a byte to keep offsets even
    f.push_back(0);
  }
  return f;
}

// A file of the given kind whose header claims width x height pixels (at most 65535 a side) over
// some bytes of pixels: "pnm" (binary grey), "bmp" (24-bit, uncompressed), "tga" (24-bit,
// uncompressed), "tif" (one strip, grey, uncompressed), "tif-deflate" (the same, Deflate) and
// "gif" (a screen and one frame of that size, four colours, over the LZW codes of 16 pixels).
inline std::vector<unsigned char> claimedSizeFile(const std::string& kind, int width, int height) {
  std::vector<unsigned char> f;
  auto le16 = [&](uint32_t v) {
    f.push_back(uint8_t(v));
    f.push_back(uint8_t(v >> 8));
  };
  auto le32 = [&](uint32_t v) {
    le16(v & 0xFFFF);
    le16(v >> 16);
  };
  const std::vector<unsigned char> pixels(48, 0x80);
  if (kind == "pnm") {
    const std::string head = "P5\n" + std::to_string(width) + " " + std::to_string(height) + "\n255\n";
    f.assign(head.begin(), head.end());
  } else if (kind == "bmp") {
    f = {'B', 'M'};
    le32(54 + uint32_t(pixels.size()));
    le32(0);
    le32(54);  // where the pixels start
    le32(40);  // BITMAPINFOHEADER
    le32(uint32_t(width));
    le32(uint32_t(height));
    le16(1);   // planes
    le16(24);  // bits a pixel
    le32(0);   // BI_RGB
    for (int i = 0; i < 5; ++i) le32(0);
  } else if (kind == "tga") {
    f = {0, 0, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0};  // true colour, uncompressed
    le16(uint32_t(width));
    le16(uint32_t(height));
    f.push_back(24);
    f.push_back(0x20);  // top row first
  } else if (kind == "tif" || kind == "tif-deflate") {
    f = manyPageTiff(1);
    const auto set16 = [&](size_t entry, uint32_t v) {  // a SHORT entry's value
      f[8 + 2 + 12 * entry + 8] = uint8_t(v);
      f[8 + 2 + 12 * entry + 9] = uint8_t(v >> 8);
    };
    set16(0, uint32_t(width));
    set16(1, uint32_t(height));
    if (kind == "tif-deflate") set16(3, 8);
    set16(7, uint32_t(height));  // one strip
    return f;
  } else if (kind == "gif") {
    f = {'G', 'I', 'F', '8', '9', 'a'};
    le16(uint32_t(width));
    le16(uint32_t(height));
    f.push_back(0x91);  // a global table of four colours
    f.push_back(0);
    f.push_back(0);
    for (int i = 0; i < 12; ++i) f.push_back(uint8_t(i * 20));
    f.push_back(0x2C);  // the frame, over the whole screen
    le16(0);
    le16(0);
    le16(uint32_t(width));
    le16(uint32_t(height));
    f.push_back(0);
    f.push_back(2);  // LZW codes start at 3 bits
    // Two pixels after each clear code keep the codes at 3 bits: 16 pixels, then the end.
    std::vector<unsigned char> data;
    uint32_t bits = 0, count = 0;
    auto code = [&](uint32_t c) {
      bits |= c << count;
      for (count += 3; count >= 8; count -= 8, bits >>= 8) data.push_back(uint8_t(bits));
    };
    for (int i = 0; i < 8; ++i) code(4), code(uint32_t(i & 3)), code(uint32_t((i + 1) & 3));
    code(5);
    if (count) data.push_back(uint8_t(bits));
    f.push_back(uint8_t(data.size()));
    f.insert(f.end(), data.begin(), data.end());
    f.push_back(0);
    f.push_back(0x3B);
    return f;
  } else {
    return {};
  }
  f.insert(f.end(), pixels.begin(), pixels.end());
  return f;
}

}  // namespace rastcore_hostile
