// A picture file of one colour for the tests that look for it on the screen: a 24-bit BMP, which
// every reader takes and which is written in a few lines.
#pragma once

#include <cstdint>
#include <fstream>
#include <string>

namespace pel_test {

// Writes a width x height BMP of `colour` (0xRRGGBB) at `path`.
inline void writeSolidBmp(const std::string& path, int width, int height, uint32_t colour) {
  const int pad = (4 - (width * 3) % 4) % 4;
  const auto dataSize = static_cast<uint32_t>((width * 3 + pad) * height);
  std::string out = "BM";
  auto u32 = [&](uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
  };
  auto u16 = [&](uint16_t v) {
    out.push_back(static_cast<char>(v & 0xFF));
    out.push_back(static_cast<char>(v >> 8));
  };
  // The file header, then the 40-byte info header: one plane, 24 bits, no compression, 72 dpi.
  u32(54 + dataSize), u32(0), u32(54), u32(40), u32(uint32_t(width)), u32(uint32_t(height));
  u16(1), u16(24), u32(0), u32(dataSize), u32(2835), u32(2835), u32(0), u32(0);
  std::string row;
  for (int x = 0; x < width; ++x) {
    row.push_back(static_cast<char>(colour & 0xFF));
    row.push_back(static_cast<char>(colour >> 8 & 0xFF));
    row.push_back(static_cast<char>(colour >> 16 & 0xFF));
  }
  row.append(static_cast<size_t>(pad), '\0');
  for (int y = 0; y < height; ++y) out += row;
  std::ofstream(path, std::ios::binary) << out;
}

}  // namespace pel_test
