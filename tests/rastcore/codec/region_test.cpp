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

void writeInterlacedPng(const std::string& path, const Image& rgba) {
  PngLayout layout;
  layout.width = rgba.width;
  layout.height = rgba.height;
  layout.colorType = PNG_COLOR_TYPE_RGBA;
  layout.interlaced = true;
  writeBytes(path, pngBytes(layout, [&](int y, unsigned char* row) {
               memcpy(row, rgba.at(0, y), size_t(rgba.width) * 4);
             }));
}

struct Fixture {
  const char* name;
  std::function<void(const std::string& path)> make;
  const char* file;
  bool lossy;  // read again at a smaller scale (a JPEG's DCT scaling) where the size made is small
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
      {"interlaced PNG (its passes put together a row at a time)", [](auto& p) { writeInterlacedPng(p, picture()); }, "interlaced.png", false},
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
        {"a size larger than the region", 30, 20, 80, 60, 1000, 1000, 60, 60},
        {"larger, of the region's aspect", 30, 20, 80, 60, 1600, 1200, 80, 60},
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
      const bool scaled = f.lossy && 2 * madeW <= expectedCut.width && 2 * madeH <= expectedCut.height;
      if (!scaled) {
        EXPECT_LE(maxDiff(r.px, expected, 4), f.lossy ? 1 : 0);
      } else {
        // (The scaled decode's pixels fall on its own grid, up to a pixel of it from the
        // region's edges: a region on that grid, as the viewer's tiles are, is closer.)
        EXPECT_LE(meanDiff(r.px, expected, 4), 8.0);
        EXPECT_LE(maxDiff(r.px, expected, 4), 48);
      }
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
  // A huge size made is the region's own.
  const Region huge = readRegion(tif, 0, 0, 10, 10, INT_MAX, INT_MAX);
  EXPECT_EQ(huge.px.width, 10);
  EXPECT_EQ(huge.px.height, 10);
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
