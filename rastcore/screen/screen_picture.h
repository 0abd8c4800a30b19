// A picture read for the screen at once, without the codec library: the program shows the file
// it was started on before the library (and its few hundred shared libraries) has loaded. JPEG
// (scaled as it decodes), PNG and uncompressed BMP; anything else is left to the library.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace rastcore::screen {

// What a JPEG's header says of it, as the codec library tells it: its stored size, its channels
// and its EXIF orientation (1 to 8); its samples are 8-bit.
struct JpegFacts {
  int width = 0;
  int height = 0;
  int channels = 0;  // 1 (gray) or 3
  int orientation = 1;
};

// The facts of the JPEG in `path`, read from the segments before its frame (no pixel is decoded):
// nothing for any other file, a damaged header, or a JPEG the library may tell otherwise (CMYK,
// samples of other than 8 bits, arithmetic or lossless coding).
std::optional<JpegFacts> jpegFacts(const std::string& path);

// 32-bit pixels as an X server of depth 24 takes them: 0x00RRGGBB.
struct Picture {
  int width = 0;
  int height = 0;
  std::vector<uint32_t> pixels;
  // The picture's own size, turned (a JPEG may be read smaller).
  int wholeWidth = 0;
  int wholeHeight = 0;
};

// The picture in `path`, turned as its EXIF orientation says, its transparency laid over
// `background` (0x00RRGGBB). A JPEG is decoded at the smallest of its scales that covers the
// picture fitted inside fitWidth x fitHeight, a BMP made that size as it is read; a PNG is read
// whole (up to a quarter of `mostPixels`). Nothing for a format
// it leaves to the codec library, a damaged file, or one of more than `mostPixels` pixels.
std::optional<Picture> readForScreen(const std::string& path, int fitWidth, int fitHeight,
                                     uint32_t background, int64_t mostPixels = 100'000'000);

// The picture in `path` fitted inside boxWidth x boxHeight (never enlarged), as readForScreen
// reads it; an upright JPEG decoded smaller is made that size as its rows are decoded (no
// picture of its decoded size is held).
std::optional<Picture> readFittedForScreen(const std::string& path, int boxWidth, int boxHeight,
                                           uint32_t background, int64_t mostPixels = 100'000'000);

// The picture in `path` for a caller that fits it later, to a box it may learn only meanwhile,
// about boxWidth x boxHeight: an upright JPEG decoded smaller comes fitted inside that box, as
// readFittedForScreen makes it; anything else as readForScreen reads it (a JPEG at the smallest
// of its scales that covers the box), for `fitted` to make it the size wanted in one go.
std::optional<Picture> readForFitting(const std::string& path, int boxWidth, int boxHeight, uint32_t background,
                                      int64_t mostPixels = 100'000'000);

// The picture fitted inside boxWidth x boxHeight (never enlarged), from what was read of it;
// nothing when less was read than that size needs.
std::optional<Picture> fitted(const Picture& picture, int boxWidth, int boxHeight);
// The same made in the picture's own memory, which it uses up (none more is taken from the kernel,
// whose first write of each page is dear on a virtual machine; the memory it no longer needs stays
// with it). Nothing, and `picture` left as it was, when less was read than that size needs.
std::optional<Picture> fitted(Picture&& picture, int boxWidth, int boxHeight);

// The size `width` x `height` takes fitted inside boxWidth x boxHeight, never enlarged (at least
// 1 x 1).
void fitInside(int width, int height, int boxWidth, int boxHeight, int& outWidth, int& outHeight);

// `picture` made exactly width x height (each pixel the mean of the pixels it covers: the picture
// is made smaller, or kept).
Picture shrunk(const Picture& picture, int width, int height);

}  // namespace rastcore::screen
