// PNG files the codec tests make with libpng itself, in memory: layouts the library's own writer
// does not make (interlaced, packed bits, palettes, chunks of the test's choosing).
#pragma once

#include <gtest/gtest.h>
#include <png.h>

#include <algorithm>
#include <functional>
#include <vector>

namespace rctest {

struct PngLayout {
  int width = 0;
  int height = 0;
  int colorType = PNG_COLOR_TYPE_RGB;
  int bitDepth = 8;
  bool interlaced = false;
  int compressionLevel = -1;  // zlib's default
  // Rows given one sample a byte, packed to the bit depth by libpng (grey or palette below 8 bits).
  bool packing = false;
  // Sets the palette and any other chunk, before the header is written.
  std::function<void(png_structp, png_infop)> chunks{};
};

namespace png_bytes_detail {
inline void append(png_structp png, png_bytep data, png_size_t length) {
  auto* out = static_cast<std::vector<unsigned char>*>(png_get_io_ptr(png));
  out->insert(out->end(), data, data + length);
}
}  // namespace png_bytes_detail

// The file's bytes. `fill(y, row)` writes row y into `row`: libpng's row bytes, or one byte a
// sample with `packing`. It is asked again for every pass of an interlaced file, which takes
// from each row the pixels of its pass.
inline std::vector<unsigned char> pngBytes(const PngLayout& layout,
                                           const std::function<void(int, unsigned char*)>& fill) {
  std::vector<unsigned char> out;
  std::vector<unsigned char> row;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    ADD_FAILURE() << "libpng could not write the test's PNG";
    return {};
  }
  png_set_write_fn(png, &out, png_bytes_detail::append, nullptr);
  if (layout.compressionLevel >= 0) png_set_compression_level(png, layout.compressionLevel);
  png_set_IHDR(png, info, png_uint_32(layout.width), png_uint_32(layout.height), layout.bitDepth,
               layout.colorType, layout.interlaced ? PNG_INTERLACE_ADAM7 : PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  if (layout.chunks) layout.chunks(png, info);
  png_write_info(png, info);
  if (layout.packing) png_set_packing(png);
  row.resize(std::max<size_t>(png_get_rowbytes(png, info), size_t(layout.width) * png_get_channels(png, info)));
  const int passes = png_set_interlace_handling(png);
  for (int pass = 0; pass < passes; ++pass) {
    for (int y = 0; y < layout.height; ++y) {
      fill(y, row.data());
      png_write_row(png, row.data());
    }
  }
  png_write_end(png, info);
  png_destroy_write_struct(&png, &info);
  return out;
}

}  // namespace rctest
