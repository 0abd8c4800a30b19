// The region read (c_read_image_region): a region's pixels are those of the same rectangle cut
// from the whole picture read and resized the same way, for every kind of reader (the front's
// JPEG and PNG, the rest's tiles, strips and bands) and every orientation; a hostile rectangle
// or size fails with its reason; and a region of a picture of the library's pixel limit takes
// the memory of the region and a band, not of the picture.
#include <gtest/gtest.h>
#include <jpeglib.h>
#include <png.h>
#include <tiffio.h>
#include <turbojpeg.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "giant_files.h"
#include "gif_files.h"
#include "helpers.h"
#include "png_bytes.h"
#include "worker_peaks.h"

using namespace rctest;

namespace {

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kAsan = true;
#else
constexpr bool kAsan = false;
#endif

struct Region {
  Image px;  // width 0 on failure
  std::string error;
};

Region readRegion(const std::string& path, int left, int top, int width, int height, int outW,
                  int outH, bool fix = true, int subimage = 0) {
  int32_t len = -1, ow = outW, oh = outH;
  unsigned char* buf = c_read_image_region(path.c_str(), &len, subimage, left, top, width, height,
                                           &ow, &oh, fix);
  Region r;
  if (!buf) {
    r.error = lastError();
    EXPECT_EQ(len, 0);
    return r;
  }
  EXPECT_EQ(int64_t(len), int64_t(ow) * oh * 4);
  r.px = Image{ow, oh, 4, Bytes(buf, buf + len)};
  c_free_resource(buf);
  return r;
}

// The rectangle of `whole` (clipped to it).
Image cut(const Image& whole, int left, int top, int width, int height) {
  const int x0 = std::max(0, left), y0 = std::max(0, top);
  const int x1 = std::min(whole.width, left + width), y1 = std::min(whole.height, top + height);
  Image c{x1 - x0, y1 - y0, whole.channels, {}};
  for (int y = y0; y < y1; ++y)
    c.data.insert(c.data.end(), whole.at(x0, y), whole.at(x1 - 1, y) + whole.channels);
  return c;
}

void writeJpeg(const std::string& path, const Image& img, int flags, int samp = TJSAMP_420) {
  tjhandle tj = tjInitCompress();
  unsigned char* out = nullptr;
  unsigned long size = 0;
  const int pf = img.channels == 1 ? TJPF_GRAY : img.channels == 3 ? TJPF_RGB : TJPF_RGBA;
  ASSERT_EQ(tjCompress2(tj, img.data.data(), img.width, 0, img.height, pf, &out, &size,
                        img.channels == 1 ? TJSAMP_GRAY : samp, 90, flags),
            0);
  writeBytes(path, Bytes(out, out + size));
  tjFree(out);
  tjDestroy(tj);
}

// A TIFF of 16 x 16 tiles (RGB), as libtiff writes it, with an orientation tag.
void writeTiledTiff(const std::string& path, const Image& rgb, int orientation) {
  TIFF* t = TIFFOpen(path.c_str(), "w");
  ASSERT_NE(t, nullptr);
  TIFFSetField(t, TIFFTAG_IMAGEWIDTH, uint32_t(rgb.width));
  TIFFSetField(t, TIFFTAG_IMAGELENGTH, uint32_t(rgb.height));
  TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, uint16_t(3));
  TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, uint16_t(8));
  TIFFSetField(t, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_RGB);
  TIFFSetField(t, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
  TIFFSetField(t, TIFFTAG_COMPRESSION, COMPRESSION_ADOBE_DEFLATE);
  TIFFSetField(t, TIFFTAG_ORIENTATION, uint16_t(orientation));
  TIFFSetField(t, TIFFTAG_TILEWIDTH, uint32_t(16));
  TIFFSetField(t, TIFFTAG_TILELENGTH, uint32_t(16));
  std::vector<unsigned char> tile(16 * 16 * 3);
  for (int ty = 0; ty < rgb.height; ty += 16)
    for (int tx = 0; tx < rgb.width; tx += 16) {
      std::fill(tile.begin(), tile.end(), 0);
      for (int y = 0; y < 16 && ty + y < rgb.height; ++y)
        for (int x = 0; x < 16 && tx + x < rgb.width; ++x)
          memcpy(&tile[size_t(y * 16 + x) * 3], rgb.at(tx + x, ty + y), 3);
      ASSERT_GE(TIFFWriteTile(t, tile.data(), uint32_t(tx), uint32_t(ty), 0, 0), 0);
    }
  TIFFClose(t);
}

// An interlaced RGBA PNG; of 16 bits, each sample v as v * 257 (read back as v); with an EXIF
// orientation other than 1, which the front leaves to the rest of the library.
void writeInterlacedPng(const std::string& path, const Image& rgba, int bits = 8,
                        int orientation = 1) {
  PngLayout layout;
  layout.width = rgba.width;
  layout.height = rgba.height;
  layout.colorType = PNG_COLOR_TYPE_RGBA;
  layout.bitDepth = bits;
  layout.interlaced = true;
  const std::string turn = std::to_string(orientation);
  if (orientation != 1)
    layout.chunks = [&turn](png_structp png, png_infop info) {
      png_text text{};
      text.compression = PNG_TEXT_COMPRESSION_NONE;
      text.key = const_cast<char*>("Orientation");
      text.text = const_cast<char*>(turn.c_str());
      png_set_text(png, info, &text, 1);
    };
  writeBytes(path, pngBytes(layout, [&](int y, unsigned char* row) {
               for (int x = 0; x < rgba.width * 4; ++x) {
                 const unsigned char v = rgba.at(0, y)[x];
                 if (bits == 16) row[2 * x] = row[2 * x + 1] = v;
                 else row[x] = v;
               }
             }));
}

// A TIFF of a picture (RGB) with smaller copies of it, each half the one before (floor), each
// pixel the average of the picture's pixels it covers: in SubIFDs of the page or as the pages
// after it, marked as reduced images. Its own pixels in tiles of 16 x 16 or strips of 8 rows,
// deflated; with `damaged`, the page's tiles or strips are junk its decoder refuses (OpenImageIO's
// reader of strips reads such strips as black).
struct LevelsOf {
  bool subIfds = false;
  bool tiled = true;
  int orientation = 1;
  bool damaged = false;
};
void writeTiffWithLevels(const std::string& path, const Image& rgb, LevelsOf how) {
  TIFF* t = TIFFOpen(path.c_str(), "w");
  ASSERT_NE(t, nullptr);
  std::vector<Image> levels;
  for (int n = 1; (rgb.width >> n) >= 8 && (rgb.height >> n) >= 8; ++n) {
    const int f = 1 << n;
    Image l{rgb.width >> n, rgb.height >> n, 3, {}};
    for (int y = 0; y < l.height; ++y)
      for (int x = 0; x < l.width; ++x)
        for (int c = 0; c < 3; ++c) {
          int sum = 0;
          for (int dy = 0; dy < f; ++dy)
            for (int dx = 0; dx < f; ++dx) sum += rgb.at(x * f + dx, y * f + dy)[c];
          l.data.push_back(uint8_t((sum + f * f / 2) / (f * f)));
        }
    levels.push_back(std::move(l));
  }
  const auto page = [&](const Image& img, bool reduced, bool main) {
    TIFFSetField(t, TIFFTAG_SUBFILETYPE, reduced ? FILETYPE_REDUCEDIMAGE : 0);
    TIFFSetField(t, TIFFTAG_IMAGEWIDTH, uint32_t(img.width));
    TIFFSetField(t, TIFFTAG_IMAGELENGTH, uint32_t(img.height));
    TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, uint16_t(3));
    TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, uint16_t(8));
    TIFFSetField(t, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_RGB);
    TIFFSetField(t, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
    TIFFSetField(t, TIFFTAG_COMPRESSION, COMPRESSION_ADOBE_DEFLATE);
    TIFFSetField(t, TIFFTAG_ORIENTATION, uint16_t(how.orientation));
    if (main && how.subIfds) {
      std::vector<toff_t> none(levels.size(), 0);
      TIFFSetField(t, TIFFTAG_SUBIFD, uint16_t(levels.size()), none.data());
    }
    const unsigned char junk[64] = {0x78, 0x01, 0xff, 0x13, 0x37};
    if (how.tiled) {
      TIFFSetField(t, TIFFTAG_TILEWIDTH, uint32_t(16));
      TIFFSetField(t, TIFFTAG_TILELENGTH, uint32_t(16));
      std::vector<unsigned char> tile(16 * 16 * 3);
      for (int ty = 0; ty < img.height; ty += 16)
        for (int tx = 0; tx < img.width; tx += 16) {
          if (main && how.damaged) {
            TIFFWriteRawTile(t, TIFFComputeTile(t, uint32_t(tx), uint32_t(ty), 0, 0),
                             const_cast<unsigned char*>(junk), sizeof junk);
            continue;
          }
          std::fill(tile.begin(), tile.end(), 0);
          for (int y = 0; y < 16 && ty + y < img.height; ++y)
            for (int x = 0; x < 16 && tx + x < img.width; ++x)
              memcpy(&tile[size_t(y * 16 + x) * 3], img.at(tx + x, ty + y), 3);
          TIFFWriteTile(t, tile.data(), uint32_t(tx), uint32_t(ty), 0, 0);
        }
    } else {
      TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, uint32_t(8));
      for (int y = 0, s = 0; y < img.height; y += 8, ++s) {
        const int rows = std::min(8, img.height - y);
        if (main && how.damaged) TIFFWriteRawStrip(t, uint32_t(s), const_cast<unsigned char*>(junk), sizeof junk);
        else TIFFWriteEncodedStrip(t, uint32_t(s), const_cast<unsigned char*>(img.at(0, y)), rows * img.width * 3);
      }
    }
    TIFFWriteDirectory(t);
  };
  page(rgb, false, true);
  for (const Image& l : levels) page(l, true, false);
  TIFFClose(t);
}

struct Fixture {
  const char* name;
  std::function<void(const std::string& path)> make;
  const char* file;
  bool lossy;  // read again at a smaller scale (a JPEG's DCT scaling) where the size made is small
  bool sampled = false;  // an interlaced PNG: its first passes alone where blocks are averaged
  bool copies = false;   // a TIFF whose smaller copies are read where they hold the size made
};

const Image& picture() {
  static const Image img = gradient(203, 157, 4);
  return img;
}

// A photo-like picture for the lossy kinds: light that changes smoothly, over tens of pixels (a
// decode at a smaller scale averages what it covers as the blocks do, within its rounding).
Image smooth() {
  const Image& p = picture();
  Image img{p.width, p.height, 3, {}};
  for (int y = 0; y < p.height; ++y)
    for (int x = 0; x < p.width; ++x) {
      img.data.push_back(uint8_t(128 + 100 * std::sin(x / 13.0)));
      img.data.push_back(uint8_t(128 + 100 * std::cos(y / 17.0)));
      img.data.push_back(uint8_t(128 + 90 * std::sin((x + y) / 23.0)));
    }
  return img;
}

Image withoutAlpha(const Image& img) {
  Image rgb{img.width, img.height, 3, {}};
  for (int y = 0; y < img.height; ++y)
    for (int x = 0; x < img.width; ++x) rgb.data.insert(rgb.data.end(), img.at(x, y), img.at(x, y) + 3);
  return rgb;
}

Image grey(const Image& img) {
  Image g{img.width, img.height, 1, {}};
  for (int y = 0; y < img.height; ++y)
    for (int x = 0; x < img.width; ++x) g.data.push_back(img.at(x, y)[0]);
  return g;
}

void jpegTurned(const std::string& path, int orientation, int flags = 0) {
  writeJpeg(path, smooth(), flags);
  if (orientation != 1) {
    ASSERT_TRUE(c_modify_jpeg_orientation(path.c_str(), orientation)) << lastError();
  }
}

std::vector<Fixture> fixtures() {
  return {
      {"PNG (rows down to the region's last)", [](auto& p) { save(p, picture()); }, "rgba.png", false},
      {"interlaced PNG (its passes read once, or its first passes alone)", [](auto& p) { writeInterlacedPng(p, picture()); }, "interlaced.png", false, true},
      {"interlaced PNG of 16 bits", [](auto& p) { writeInterlacedPng(p, picture(), 16); }, "interlaced16.png", false, true},
      {"interlaced PNG turned (6), read by the rest", [](auto& p) { writeInterlacedPng(p, picture(), 8, 6); }, "interlaced6.png", false, true},
      {"JPEG", [](auto& p) { jpegTurned(p, 1); }, "plain.jpg", true},
      {"JPEG turned (6)", [](auto& p) { jpegTurned(p, 6); }, "six.jpg", true},
      {"JPEG turned (3)", [](auto& p) { jpegTurned(p, 3); }, "three.jpg", true},
      {"JPEG turned (7)", [](auto& p) { jpegTurned(p, 7); }, "seven.jpg", true},
      {"progressive JPEG turned (8)", [](auto& p) { jpegTurned(p, 8, TJFLAG_PROGRESSIVE); }, "progressive.jpg", true},
      {"grey JPEG", [](auto& p) { writeJpeg(p, grey(smooth()), 0); }, "grey.jpg", true},
      {"JPEG 4:4:4", [](auto& p) { writeJpeg(p, smooth(), 0, TJSAMP_444); }, "444.jpg", true},
      {"striped TIFF turned (8)", [](auto& p) { save(p, picture(), {{"Orientation", 8}}); }, "striped.tif", false},
      {"tiled TIFF turned (5)", [](auto& p) { writeTiledTiff(p, withoutAlpha(picture()), 5); }, "tiled.tif", false},
      {"tiled TIFF turned (2)", [](auto& p) { writeTiledTiff(p, withoutAlpha(picture()), 2); }, "tiled2.tif", false},
      {"TIFF with its smaller copies as pages, turned (6)", [](auto& p) { writeTiffWithLevels(p, withoutAlpha(picture()), {.orientation = 6}); }, "pyramid.tif", false, false, true},
      {"TIFF with its smaller copies in SubIFDs", [](auto& p) { writeTiffWithLevels(p, withoutAlpha(picture()), {.subIfds = true, .tiled = false}); }, "subifds.tif", false, false, true},
      {"BMP", [](auto& p) { save(p, withoutAlpha(picture())); }, "plain.bmp", false},
      {"TGA", [](auto& p) { save(p, picture()); }, "plain.tga", false},
      {"WebP without loss", [](auto& p) { save(p, picture(), nullptr, R"({"quality":100,"compression":"lossless"})"); }, "plain.webp", false},
      {"GIF (its first frame's rows down to the region's last)", [](auto& p) { ASSERT_TRUE(writeGif(p, 203, 157, picture(), {0, 0, 203, 157})); }, "plain.gif", false},
      {"GIF frame inside its canvas", [](auto& p) { ASSERT_TRUE(writeGif(p, 203, 157, picture(), {31, 23, 160, 120, -1, false, true})); }, "inside.gif", false},
      {"interlaced GIF frame inside its canvas, a colour left out", [](auto& p) { ASSERT_TRUE(writeGif(p, 203, 157, picture(), {17, 9, 150, 131, 140, true})); }, "interlaced.gif", false},
  };
}

struct Case {
  const char* name;
  int left, top, width, height, outW, outH;
  int madeW, madeH;  // -1: the rectangle's clipped size
};

}  // namespace

// Each region, in the upright picture, at its own size and made smaller, equals the same
// rectangle cut from the whole picture (read at its own size, turned as shown) and resized by the
// library's resize: exactly where the reader is lossless; for a JPEG, within the rounding of a
// decode at a smaller scale where the size made is at most half the region's.
TEST(RegionReads, EqualTheSameCutOfTheWholePicture) {
  TempDir dir;
  for (const Fixture& f : fixtures()) {
    SCOPED_TRACE(f.name);
    const std::string path = dir.file(f.file);
    f.make(path);
    if (HasFatalFailure()) return;
    const Image whole = readRgba(path, 0, true);
    ASSERT_GT(whole.width, 0) << lastError();
    const int W = whole.width, H = whole.height;
    const Case cases[] = {
        {"the whole picture", 0, 0, W, H, 0, 0, W, H},
        {"inside, at its own size", 37, 21, 64, 50, 0, 0, 64, 50},
        {"past the right and bottom edges", W - 40, H - 30, 100, 100, 0, 0, 40, 30},
        {"before the left and top edges", -10, -5, 60, 40, 0, 0, 50, 35},
        {"a size larger than the region: its own, of its shape", 30, 20, 80, 60, 1000, 1000, 80, 60},
        {"larger, of the region's aspect", 30, 20, 80, 60, 1600, 1200, 80, 60},
        {"larger on one side: fitted into it", 30, 20, 80, 60, 100, 40, 53, 40},
        {"eight tenths (a zoom step)", 13, 9, 150, 100, 120, 80, 120, 80},
        {"a half (a zoom step)", 21, 17, 140, 100, 70, 50, 70, 50},
        {"one side given", 10, 7, 120, 90, 0, 45, 60, 45},
        {"the other side given", 10, 7, 120, 90, 40, 0, 40, 30},
        {"a quarter each way, as blocks", 5, 3, 160, 120, 40, 30, 40, 30},
        {"an eighth, past an edge", 60, 40, 400, 400, 0, 0, -1, -1},
        {"shrunk by an odd factor", 11, 13, 140, 100, 21, 0, 21, 15},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      const Image expectedCut = cut(whole, c.left, c.top, c.width, c.height);
      const int madeW = c.madeW < 0 ? expectedCut.width : c.madeW;
      const int madeH = c.madeH < 0 ? expectedCut.height : c.madeH;
      const Region r = readRegion(path, c.left, c.top, c.width, c.height, c.outW, c.outH);
      ASSERT_EQ(r.error, "");
      ASSERT_EQ(r.px.width, madeW);
      ASSERT_EQ(r.px.height, madeH);
      const Image expected = resizedWhole(expectedCut, madeW, madeH);
      const bool smaller = madeW < expectedCut.width || madeH < expectedCut.height;
      // (Blocks averaged as the rows come: a region of four times the size made or more.)
      const bool blocks = 4 * madeW <= expectedCut.width && 4 * madeH <= expectedCut.height;
      if (f.lossy && smaller) {
        // (The scaled decode's pixels fall on its own grid, up to a pixel of it from the
        // region's edges: a region on that grid, as the viewer's tiles are, is closer.)
        EXPECT_LE(meanDiff(r.px, expected, 4), 8.0);
        EXPECT_LE(maxDiff(r.px, expected, 4), 48);
      } else if ((f.sampled && blocks) || (f.copies && 2 * madeW <= expectedCut.width &&
                                          2 * madeH <= expectedCut.height)) {
        // Each block the average of the pixels of the first passes in it, or the copy's
        // pixels, averaged on a grid of their own (up to one of their pixels off the region's
        // edges): on the smooth channels, within a few steps of the gradient.
        EXPECT_LE(maxDiff(r.px, expected, 2), f.copies ? 8 : 3);
      } else {
        EXPECT_LE(maxDiff(r.px, expected, 4), f.lossy ? 1 : 0);
      }
    }
    if (f.sampled) {
      // The whole picture as a region made small is the fitted read of it: the same passes,
      // the same blocks.
      const Region all = readRegion(path, 0, 0, 203, 157, 50, 39, false);
      ASSERT_EQ(all.px.width, 50);
      EXPECT_EQ(maxDiff(all.px, readRgba(path, 0, false, 50, 39), 4), 0);
    }
    if (f.lossy) {
      // On the grid of a decode at a quarter of the size, the region is that of the whole
      // picture read at that size (as the viewer's fitted picture is).
      const Image quarter = readRgba(path, 0, false, 51, 40);
      ASSERT_EQ(quarter.width, 51);
      const Region r = readRegion(path, 32, 16, 128, 96, 32, 24, false);
      ASSERT_EQ(r.px.width, 32);
      EXPECT_LE(maxDiff(r.px, cut(quarter, 8, 4, 32, 24), 4), 1);
      const Region all = readRegion(path, 0, 0, 203, 157, 50, 39, false);
      ASSERT_EQ(all.px.width, 50);
      EXPECT_LE(maxDiff(all.px, readRgba(path, 0, false, 50, 39), 4), 1);
    }
    // Not turned: the rectangle is the stored picture's.
    const Image stored = readRgba(path, 0, false);
    const Region r = readRegion(path, 3, 4, 70, 33, 0, 0, false);
    ASSERT_EQ(r.error, "");
    EXPECT_LE(maxDiff(r.px, cut(stored, 3, 4, 70, 33), 4), f.lossy ? 1 : 0);
  }
}

namespace {

// Squares of `side` pixels of two colours far apart, RGB.
Image squares(int w, int h, int side) {
  Image img{w, h, 3, {}};
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      const bool on = (x / side + y / side) % 2 != 0;
      const unsigned char p[3] = {uint8_t(on ? 235 : 25), uint8_t(on ? 60 : 190), uint8_t(on ? 30 : 220)};
      img.data.insert(img.data.end(), p, p + 3);
    }
  return img;
}

}  // namespace

// Fine squares (4 pixels a side), as a zoomed-out view of a large picture shows them: each kind's
// tiles at the viewer's zoom steps, as it asks for them (a side of 128 / zoom, at multiples of
// it, made 128 x 128 where the picture holds that much), are the same cut of the whole picture
// resized, whichever smaller copy, scale or passes they are read from. A stand-in made of a
// smaller picture enlarged (an even colour between the two) or a rectangle a square off (the
// colours swapped) is far from it.
TEST(RegionReads, ZoomStepsOfFineSquaresAreThoseOfTheWholePicture) {
  TempDir dir;
  const Image fine = squares(1024, 768, 4);
  struct Kind {
    const char* name;
    const char* file;
    std::function<void(const std::string&)> make;
    double mean;  // the mean difference allowed
    int most;     // and the largest
  };
  const Kind kinds[] = {
      {"JPEG", "fine.jpg", [&](auto& p) { writeJpeg(p, fine, 0, TJSAMP_444); }, 2.0, 8},
      {"PNG", "fine.png", [&](auto& p) { save(p, fine); }, 0.0, 0},
      {"interlaced PNG", "fine-interlaced.png", [&](auto& p) {
         Image rgba{fine.width, fine.height, 4, {}};
         for (size_t i = 0; i < fine.data.size(); i += 3) {
           rgba.data.insert(rgba.data.end(), &fine.data[i], &fine.data[i] + 3);
           rgba.data.push_back(255);
         }
         writeInterlacedPng(p, rgba);
       }, 0.0, 0},
      {"striped TIFF", "fine-striped.tif", [&](auto& p) { save(p, fine); }, 0.0, 0},
      {"tiled TIFF", "fine-tiled.tif", [&](auto& p) { writeTiledTiff(p, fine, 1); }, 0.0, 0},
      {"TIFF with smaller copies as pages", "fine-pyramid.tif", [&](auto& p) { writeTiffWithLevels(p, fine, {}); }, 0.5, 1},
      {"TIFF with smaller copies in SubIFDs", "fine-subifds.tif", [&](auto& p) { writeTiffWithLevels(p, fine, {.subIfds = true, .tiled = false}); }, 0.5, 1},
      {"BMP", "fine.bmp", [&](auto& p) { save(p, fine); }, 0.0, 0},
  };
  for (const Kind& kind : kinds) {
    SCOPED_TRACE(kind.name);
    const std::string path = dir.file(kind.file);
    kind.make(path);
    if (HasFatalFailure()) return;
    const Image whole = readRgba(path, 0, true);
    ASSERT_EQ(whole.width, 1024) << lastError();
    for (const double zoom : {0.8, 0.5, 0.25}) {
      const int side = int(std::lround(128 / zoom));
      const int cols = (whole.width + side - 1) / side, rows = (whole.height + side - 1) / side;
      // A tile inside, and the last one (clipped by the picture's edges).
      for (const auto& [col, row] : {std::pair{1, 1}, std::pair{cols - 1, rows - 1}}) {
        SCOPED_TRACE("zoom " + std::to_string(zoom) + ", tile " + std::to_string(col) + "," + std::to_string(row));
        const int left = col * side, top = row * side;
        const int w = std::min(side, whole.width - left), h = std::min(side, whole.height - top);
        const int outW = std::max(1, std::min(w, int(std::lround(w * zoom))));
        const int outH = std::max(1, std::min(h, int(std::lround(h * zoom))));
        const Region r = readRegion(path, left, top, w, h, outW, outH);
        ASSERT_EQ(r.error, "");
        ASSERT_EQ(r.px.width, outW);
        ASSERT_EQ(r.px.height, outH);
        const Image expected = resizedWhole(cut(whole, left, top, w, h), outW, outH);
        EXPECT_LE(meanDiff(r.px, expected, 3), kind.mean);
        EXPECT_LE(maxDiff(r.px, expected, 3), kind.most);
        // What the bounds tell apart: the rectangle a square off, and the picture fitted to an
        // eighth of its size enlarged.
        const Image off = resizedWhole(cut(whole, left + 4, top, w, h), outW, outH);
        const Image eighth = readRgba(path, 0, true, whole.width / 8, whole.height / 8);
        const Image standIn = resizedWhole(cut(eighth, left / 8, top / 8, w / 8, h / 8), outW, outH);
        EXPECT_GT(meanDiff(expected, off, 3), 10 * kind.mean + 30);
        EXPECT_GT(meanDiff(expected, standIn, 3), 10 * kind.mean + 30);
      }
    }
  }
}

// A region made at half its size or less is read from the smallest copy of the picture the TIFF
// holds that still holds that size (its pixels are not decoded): of a file whose picture's own
// tiles are damaged, such regions come whole from its copies, while one at its own size, or at
// more than half of it, fails with the decoder's reason.
TEST(RegionReads, SmallerCopiesOfATiffStandInForItsPicture) {
  TempDir dir;
  const Image fine = squares(512, 384, 4);
  for (const bool subIfds : {false, true}) {
    SCOPED_TRACE(subIfds ? "SubIFDs" : "pages");
    const std::string good = dir.file("good.tif"), damaged = dir.file("damaged.tif");
    writeTiffWithLevels(good, fine, {.subIfds = subIfds});
    writeTiffWithLevels(damaged, fine, {.subIfds = subIfds, .damaged = true});
    // Half of a quarter of the picture, and a quarter of all of it.
    for (const int side : {256, 512}) {
      const int left = 512 - side;
      const Region r = readRegion(damaged, left, 0, side, side, 128, 0);
      ASSERT_EQ(r.error, "") << side;
      EXPECT_EQ(r.px.height, side == 256 ? 128 : 384 / 4);
      const Region expected = readRegion(good, left, 0, side, side, 128, 0);
      EXPECT_EQ(maxDiff(r.px, expected.px, 4), 0);
      EXPECT_EQ(maxDiff(expected.px, resizedWhole(cut(fine, left, 0, side, side), 128, r.px.height), 3), 0);
    }
    EXPECT_NE(readRegion(damaged, 0, 0, 128, 128, 0, 0).error, "");
    EXPECT_NE(readRegion(damaged, 0, 0, 160, 160, 128, 128).error, "");
  }
}

// Smaller copies that are no such thing are passed by: a page marked as a smaller copy of
// another shape, and SubIFDs that point past the file's end or back at the page itself. The
// region is then read from the picture.
TEST(RegionReads, CopiesThatDoNotFitThePictureArePassedBy) {
  TempDir dir;
  const Image fine = squares(512, 384, 4);
  const std::string path = dir.file("odd.tif");
  writeTiffWithLevels(path, fine, {.subIfds = true});
  // The SubIFDs' offsets, as the file holds them (one after another, 4 bytes each).
  std::vector<uint32_t> offsets;
  uint32_t page = 0;
  {
    TIFF* t = TIFFOpen(path.c_str(), "r");
    ASSERT_NE(t, nullptr);
    uint16_t n = 0;
    toff_t* subs = nullptr;
    ASSERT_TRUE(TIFFGetField(t, TIFFTAG_SUBIFD, &n, &subs));
    ASSERT_GE(n, 2);
    offsets.assign(subs, subs + n);
    page = uint32_t(TIFFCurrentDirOffset(t));
    TIFFClose(t);
  }
  Bytes bytes = readBytes(path);
  Bytes pattern;
  for (uint32_t o : offsets)
    for (int i = 0; i < 4; ++i) pattern.push_back(uint8_t(o >> (8 * i)));
  const auto at = std::search(bytes.begin(), bytes.end(), pattern.begin(), pattern.end());
  ASSERT_NE(at, bytes.end());
  const uint32_t past = uint32_t(bytes.size() + 4096);
  for (int i = 0; i < 4; ++i) {
    at[i] = uint8_t(past >> (8 * i));
    at[4 + i] = uint8_t(page >> (8 * i));
  }
  writeBytes(path, bytes);
  // A picture followed by a page of another shape marked as a smaller copy of it.
  const std::string other = dir.file("other.tif");
  {
    TIFF* t = TIFFOpen(other.c_str(), "w");
    ASSERT_NE(t, nullptr);
    for (const Image& img : {fine, squares(200, 40, 4)}) {
      TIFFSetField(t, TIFFTAG_SUBFILETYPE, img.width == 512 ? 0 : FILETYPE_REDUCEDIMAGE);
      TIFFSetField(t, TIFFTAG_IMAGEWIDTH, uint32_t(img.width));
      TIFFSetField(t, TIFFTAG_IMAGELENGTH, uint32_t(img.height));
      TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, uint16_t(3));
      TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, uint16_t(8));
      TIFFSetField(t, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_RGB);
      TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, uint32_t(16));
      for (int y = 0; y < img.height; ++y)
        TIFFWriteScanline(t, const_cast<unsigned char*>(img.at(0, y)), uint32_t(y), 0);
      TIFFWriteDirectory(t);
    }
    TIFFClose(t);
  }
  for (const std::string& file : {path, other}) {
    SCOPED_TRACE(file);
    const Region r = readRegion(file, 256, 0, 256, 256, 64, 64);
    ASSERT_EQ(r.error, "");
    EXPECT_EQ(maxDiff(r.px, resizedWhole(cut(fine, 256, 0, 256, 256), 64, 64), 3), 0);
  }
}

// What cannot be read fails with the reason, for the front's kinds, the rest's and a GIF's first
// frame (read apart) alike, and hands out nothing.
TEST(RegionReads, RefuseWhatHoldsNoRegion) {
  TempDir dir;
  const std::string jpg = dir.file("a.jpg"), tif = dir.file("a.tif"), gif = dir.file("a.gif"),
                    text = dir.file("a.png");
  writeJpeg(jpg, withoutAlpha(picture()), 0);
  save(tif, picture());
  ASSERT_TRUE(writeGif(gif, 203, 157, picture(), {0, 0, 203, 157}));
  writeBytes(text, Bytes{'n', 'o', 't', ' ', 'a', 'n', ' ', 'i', 'm', 'a', 'g', 'e'});
  struct Bad {
    const char* name;
    int left, top, width, height, outW, outH, subimage;
    const char* says;
  };
  const Bad bads[] = {
      {"right of the picture", 203, 0, 10, 10, 0, 0, 0, "outside"},
      {"above and left of it", -100, -100, 50, 50, 0, 0, 0, "outside"},
      {"of no width", 10, 10, 0, 10, 0, 0, 0, "empty"},
      {"of a negative height", 10, 10, 10, -5, 0, 0, 0, "empty"},
      {"past the 32-bit range", INT_MAX, INT_MAX, INT_MAX, INT_MAX, 0, 0, 0, "outside"},
      {"a negative size made", 0, 0, 10, 10, -1, 5, 0, "invalid size"},
      {"another subimage", 0, 0, 10, 10, 0, 0, 3, "subimage"},
  };
  for (const std::string& path : {jpg, tif, gif}) {
    for (const Bad& b : bads) {
      SCOPED_TRACE(path + ": " + b.name);
      const Region r = readRegion(path, b.left, b.top, b.width, b.height, b.outW, b.outH, true, b.subimage);
      EXPECT_EQ(r.px.width, 0);
      EXPECT_NE(r.error.find(b.says), std::string::npos) << r.error;
    }
  }
  EXPECT_NE(readRegion(dir.file("none.jpg"), 0, 0, 10, 10, 0, 0).error, "");
  EXPECT_NE(readRegion(text, 0, 0, 10, 10, 0, 0).error, "");
  int32_t len = 0, ow = 0, oh = 0;
  EXPECT_EQ(c_read_image_region(nullptr, &len, 0, 0, 0, 10, 10, &ow, &oh, true), nullptr);
  EXPECT_EQ(c_read_image_region(jpg.c_str(), nullptr, 0, 0, 0, 10, 10, &ow, &oh, true), nullptr);
  EXPECT_EQ(c_read_image_region(jpg.c_str(), &len, 0, 0, 0, 10, 10, nullptr, &oh, true), nullptr);
  EXPECT_EQ(c_read_image_region(tif.c_str(), &len, 0, 0, 0, 10, 10, &ow, nullptr, true), nullptr);
  // A huge size made is the region's own, of its own shape (not squeezed to the size's).
  for (const std::string& path : {jpg, tif, gif}) {
    const Region huge = readRegion(path, 0, 0, 30, 20, INT_MAX, INT_MAX);
    EXPECT_EQ(huge.px.width, 30) << path;
    EXPECT_EQ(huge.px.height, 20) << path;
  }
}

// A JPEG whose data ends early: a region of it shows what the data holds, grey below, with the
// warning a whole read gives; the region equals that of the whole read.
TEST(RegionReads, JpegThatEndsEarlyShowsWhatItHolds) {
  TempDir dir;
  const std::string path = dir.file("cut.jpg");
  writeJpeg(path, withoutAlpha(picture()), 0);
  Bytes bytes = readBytes(path);
  bytes.resize(bytes.size() / 2);
  writeBytes(path, bytes);
  const Image whole = readRgba(path, 0, true);
  ASSERT_GT(whole.width, 0) << lastError();
  const Region r = readRegion(path, 20, 10, 150, 140, 0, 0);
  ASSERT_EQ(r.error, "");
  EXPECT_EQ(lastError(), "the file ends early: only the part of the picture before its end could be read");
  const Image expected = cut(whole, 20, 10, 150, 140);
  EXPECT_LE(maxDiff(r.px, expected, 4), 1);
}

namespace {

// A JPEG of w x h of the giant files' cells, written a row at a time by libjpeg.
bool writeGiantJpeg(const std::string& path, int w, int h) {
  FILE* f = fopen(path.c_str(), "wb");
  if (!f) return false;
  jpeg_compress_struct info{};
  jpeg_error_mgr err{};
  info.err = jpeg_std_error(&err);
  jpeg_create_compress(&info);
  jpeg_stdio_dest(&info, f);
  info.image_width = JDIMENSION(w);
  info.image_height = JDIMENSION(h);
  info.input_components = 3;
  info.in_color_space = JCS_RGB;
  jpeg_set_defaults(&info);
  jpeg_set_quality(&info, 80, TRUE);
  jpeg_start_compress(&info, TRUE);
  std::vector<unsigned char> row(size_t(w) * 3);
  for (int y = 0; y < h; ++y) {
    const int cy = int(int64_t(y) * 4 / h);
    for (int x = 0; x < w; ++x) {
      const int v = rastcore_giant::cellValue(rastcore_giant::Kind::sgi, int(int64_t(x) * 4 / w), cy);
      memcpy(&row[size_t(x) * 3], rastcore_giant::kColours[v], 3);
    }
    JSAMPROW r = row.data();
    jpeg_write_scanlines(&info, &r, 1);
  }

  jpeg_finish_compress(&info);
  jpeg_destroy_compress(&info);
  return fclose(f) == 0;
}

}  // namespace

// A region of a picture of the library's pixel limit takes the memory of the region and a band
// of rows (or of the tiles and blocks it touches), never the picture's (1.2 GB as RGB): at its
// own size and made a quarter of a region sixteen times as large, for the front's JPEG and PNG
// and the rest's strips and rows, and a GIF's interlaced frame (the region kept whole while its
// passes come).
TEST(RegionReads, OfAGiantPictureTakeTheRegionAndABand) {
  const int side = kAsan ? 12000 : 20000;
  // What a region and a band may take above what the process held before (under
  // AddressSanitizer, memory freed is held back: up to 256 MB of it).
  const long boundKb = (64L << 10) + (kAsan ? 256L << 10 : 0);
  TempDir dir;
  struct Giant {
    const char* name;
    const char* file;
    std::function<bool(const std::string&, int)> make;
  };
  using rastcore_giant::Kind;
  const Giant giants[] = {
      {"JPEG", "giant.jpg", [](const std::string& p, int s) { return writeGiantJpeg(p, s, s); }},
      {"PNG", "giant.png", [](const std::string& p, int s) { return rastcore_giant::writeGiantFile(p, Kind::png1, s, s); }},
      {"interlaced PNG", "giant-interlaced.png", [](const std::string& p, int s) { return rastcore_giant::writeGiantFile(p, Kind::pngInterlaced2, s, s); }},
      {"YCbCr TIFF", "giant.tif", [](const std::string& p, int s) { return rastcore_giant::writeGiantFile(p, Kind::tiffYcbcr, s, s, 64); }},
      {"SGI", "giant.sgi", [](const std::string& p, int s) { return rastcore_giant::writeGiantFile(p, Kind::sgi, s, s); }},
      {"interlaced GIF", "giant.gif", [](const std::string& p, int s) { return rastcore_giant::writeGiantFile(p, Kind::gifInterlaced, s, s); }},
  };
  for (const Giant& g : giants) {
    SCOPED_TRACE(g.name);
    const std::string path = dir.file(g.file), small = dir.file(std::string("small-") + g.file);
    ASSERT_TRUE(g.make(path, side));
    ASSERT_TRUE(g.make(small, 64));
    // The code loaded and warmed on the small one.
    ASSERT_EQ(readRegion(small, 8, 8, 32, 32, 16, 16).error, "");
    const Image smallWhole = readRgba(small, 0, true);
    for (const int from : {512, 4 * 512}) {
      const int at = side / 2 + side / 16;  // in the cell right and below of the centre
      // (In this process for the front's kinds, in the library's worker for the rest's.)
      const PeakSince since;
      const Region r = readRegion(path, at, at, from, from, 512, 512);
      const long peak = since.kb();
      ASSERT_EQ(r.error, "");
      ASSERT_EQ(r.px.width, 512);
      if (peak < 0) {
        ADD_FAILURE() << "the kernel does not let the peak memory be started over";
      } else {
        printf("%s of %dx%d: a region of %dx%d made 512x512 took %+ld MB\n", g.name, side, side,
               from, from, peak / 1024);
        EXPECT_LE(peak, boundKb) << from << "x" << from;
      }
      // The region lies in one cell: its colour is that cell's of the small picture.
      const unsigned char* expected = smallWhole.at(64 / 2 + 4, 64 / 2 + 4);
      const unsigned char* got = r.px.at(256, 256);
      for (int c = 0; c < 3; ++c) EXPECT_NEAR(got[c], expected[c], 6) << "channel " << c;
    }
    unlink(path.c_str());
  }
}
