// The start's picture read for the screen without the codec library: the formats it reads (JPEG
// at a scale, turned as its EXIF says; PNG over the stage's colour; uncompressed BMP), what it
// leaves to the library, and the fitting.
#include <gtest/gtest.h>
#include <png.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "rastcore/base/internal.h"
#include "rastcore/screen/screen_picture.h"
#include "tests/support/two_colour_jpeg.h"

namespace {

using rastcore::screen::Picture;
using rastcore::screen::fitted;
using rastcore::screen::jpegFacts;
using rastcore::screen::readForScreen;

class ScreenPictureTest : public ::testing::Test {
 protected:
  std::string write(const std::string& name, const std::vector<unsigned char>& bytes) {
    const std::string path = ::testing::TempDir() + "screen-" + std::to_string(::getpid()) + "-" + name;
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
    paths_.push_back(path);
    return path;
  }
  void TearDown() override {
    for (const std::string& p : paths_) std::remove(p.c_str());
  }
  std::vector<std::string> paths_;
};

void le32(std::vector<unsigned char>& b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<unsigned char>(v >> (8 * i));
}

// A BMP whose left half is `left` and right half `right` (0xRRGGBB), stored bottom-up (or
// top-down), of 24 bits a pixel or 8 with a palette.
std::vector<unsigned char> bmp(int w, int h, uint32_t left, uint32_t right, int bits, bool topDown = false) {
  const size_t stride = (size_t(w) * bits + 31) / 32 * 4;
  const size_t palette = bits == 8 ? 256 * 4 : 0;
  std::vector<unsigned char> b(54 + palette + stride * h, 0);
  b[0] = 'B', b[1] = 'M';
  le32(b, 2, uint32_t(b.size()));
  le32(b, 10, uint32_t(54 + palette));
  le32(b, 14, 40);
  le32(b, 18, uint32_t(w));
  le32(b, 22, uint32_t(topDown ? -h : h));
  b[26] = 1, b[28] = static_cast<unsigned char>(bits);
  if (bits == 8) le32(b, 54, left), le32(b, 58, right);
  for (int y = 0; y < h; ++y) {
    unsigned char* row = &b[54 + palette + stride * y];
    for (int x = 0; x < w; ++x) {
      const uint32_t c = x < w / 2 ? left : right;
      if (bits == 8) row[x] = x < w / 2 ? 0 : 1;
      else row[x * 3] = c & 0xFF, row[x * 3 + 1] = c >> 8 & 0xFF, row[x * 3 + 2] = c >> 16 & 0xFF;
    }
  }
  return b;
}

// A JPEG of w x h whose top half is red and bottom half blue, with an EXIF orientation.
std::vector<unsigned char> jpeg(int w, int h, int orientation) {
  const std::vector<unsigned char> file = pel_test::redOverBlueJpeg(w, h);
  return orientation == 1 ? file : rastcore::setJpegOrientation(file, orientation);
}

bool near(uint32_t a, uint32_t b, int by = 24) {
  for (int shift : {0, 8, 16}) {
    if (std::abs(int(a >> shift & 0xFF) - int(b >> shift & 0xFF)) > by) return false;
  }
  return true;
}

uint32_t at(const Picture& p, int x, int y) { return p.pixels[size_t(y) * p.width + x]; }

TEST_F(ScreenPictureTest, BmpsOfEachKindReadAsTheyLook) {
  struct Case {
    const char* name;
    int bits;
    bool topDown;
  } cases[] = {{"24 bits, bottom-up", 24, false}, {"24 bits, top-down", 24, true}, {"8 bits, palette", 8, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto read = readForScreen(write("a.bmp", bmp(30, 20, 0x102030, 0xA0B0C0, c.bits, c.topDown)), 100, 100, 0);
    ASSERT_TRUE(read);
    EXPECT_EQ(read->width, 30);
    EXPECT_EQ(read->height, 20);
    EXPECT_EQ(at(*read, 0, 0), 0x102030u);
    EXPECT_EQ(at(*read, 29, 19), 0xA0B0C0u);
  }
}

// A BMP of 24 or 32 bits whose pixel (x, y), counted from the top, is colour(x, y).
template <typename Colour>
std::vector<unsigned char> bmpOf(int w, int h, int bits, bool topDown, Colour colour) {
  const size_t stride = (size_t(w) * bits + 31) / 32 * 4;
  std::vector<unsigned char> b(54 + stride * h, 0);
  b[0] = 'B', b[1] = 'M';
  le32(b, 2, uint32_t(b.size()));
  le32(b, 10, 54);
  le32(b, 14, 40);
  le32(b, 18, uint32_t(w));
  le32(b, 22, uint32_t(topDown ? -h : h));
  b[26] = 1, b[28] = static_cast<unsigned char>(bits);
  for (int y = 0; y < h; ++y) {
    unsigned char* row = &b[54 + stride * size_t(topDown ? y : h - 1 - y)];
    for (int x = 0; x < w; ++x) {
      const uint32_t c = colour(x, y);
      unsigned char* p = row + size_t(x) * (bits / 8);
      p[0] = c & 0xFF, p[1] = c >> 8 & 0xFF, p[2] = c >> 16 & 0xFF;
    }
  }
  return b;
}

// A BMP larger than the band it is read in, made smaller as it is read: each pixel is the rounded
// mean of the block it covers, whichever the row order, and the rows come in the right order.
TEST_F(ScreenPictureTest, ALargeBmpIsShrunkToTheMeanOfEachBlockAsItsBandsAreRead) {
  const int w = 700, h = 1300;  // 2,100 or 2,800 bytes a row: several bands of rows
  auto colour = [](int x, int y) { return uint32_t(y % 256) << 16 | uint32_t((x * 7 + y) % 256) << 8 | uint32_t(x % 253); };
  const int outW = 300, outH = 557;  // fitted inside 300 x 600
  for (int bits : {24, 32}) {
    for (bool topDown : {false, true}) {
      SCOPED_TRACE(std::to_string(bits) + (topDown ? " bits, top-down" : " bits, bottom-up"));
      auto read = readForScreen(write("big.bmp", bmpOf(w, h, bits, topDown, colour)), 300, 600, 0);
      ASSERT_TRUE(read);
      ASSERT_EQ(read->width, outW);
      ASSERT_EQ(read->height, outH);
      EXPECT_EQ(read->wholeWidth, w);
      EXPECT_EQ(read->wholeHeight, h);
      int wrong = 0;
      for (int y = 0; y < outH; ++y) {
        const int y0 = int(int64_t(y) * h / outH), y1 = std::max(y0 + 1, int(int64_t(y + 1) * h / outH));
        for (int x = 0; x < outW; ++x) {
          const int x0 = int(int64_t(x) * w / outW), x1 = std::max(x0 + 1, int(int64_t(x + 1) * w / outW));
          uint32_t expected = 0;
          for (int shift : {16, 8, 0}) {
            uint32_t sum = 0, n = 0;
            for (int sy = y0; sy < y1; ++sy)
              for (int sx = x0; sx < x1; ++sx) sum += colour(sx, sy) >> shift & 0xFF, ++n;
            expected |= (sum + n / 2) / n << shift;
          }
          wrong += at(*read, x, y) != expected;
        }
      }
      EXPECT_EQ(wrong, 0);
    }
  }
}

TEST_F(ScreenPictureTest, AJpegIsReadAtTheScaleItsFittedSizeNeedsAndTurnedAsItsExifSays) {
  // 800 x 400 fitted in 200 x 200 is 200 x 100: a quarter scale covers it.
  auto upright = readForScreen(write("a.jpg", jpeg(800, 400, 1)), 200, 200, 0);
  ASSERT_TRUE(upright);
  EXPECT_EQ(upright->width, 200);
  EXPECT_EQ(upright->height, 100);
  EXPECT_EQ(upright->wholeWidth, 800);
  EXPECT_TRUE(near(at(*upright, 100, 10), 0xFF0000));
  // Orientation 6 (turned a quarter clockwise to be seen): the red top is on the right.
  auto turned = readForScreen(write("b.jpg", jpeg(800, 400, 6)), 200, 200, 0);
  ASSERT_TRUE(turned);
  EXPECT_EQ(turned->wholeWidth, 400);
  EXPECT_EQ(turned->wholeHeight, 800);
  auto shown = fitted(*turned, 200, 200);
  ASSERT_TRUE(shown);
  EXPECT_EQ(shown->width, 100);
  EXPECT_EQ(shown->height, 200);
  EXPECT_TRUE(near(at(*shown, 90, 100), 0xFF0000));
  EXPECT_TRUE(near(at(*shown, 10, 100), 0x0000FF));
}

TEST_F(ScreenPictureTest, APngsTransparencyLiesOverTheBackground) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  image.width = 4, image.height = 2, image.format = PNG_FORMAT_RGBA;
  // Opaque green, then half-transparent red, then fully transparent.
  std::vector<unsigned char> rgba = {0, 255, 0, 255, 255, 0, 0, 128, 9, 9, 9, 0, 9, 9, 9, 0,
                                     0, 255, 0, 255, 255, 0, 0, 128, 9, 9, 9, 0, 9, 9, 9, 0};
  std::vector<unsigned char> file(1024);
  png_alloc_size_t size = file.size();
  ASSERT_TRUE(png_image_write_to_memory(&image, file.data(), &size, 0, rgba.data(), 0, nullptr));
  file.resize(size);
  auto read = readForScreen(write("a.png", file), 100, 100, 0xC4C4C4);
  ASSERT_TRUE(read);
  EXPECT_FALSE(readForScreen(write("b.png", file), 100, 100, 0xC4C4C4, 4 * 8 - 1));
  EXPECT_EQ(at(*read, 0, 0), 0x00FF00u);
  EXPECT_TRUE(near(at(*read, 1, 0), 0xE16262, 3));
  EXPECT_EQ(at(*read, 2, 1), 0xC4C4C4u);
}

TEST_F(ScreenPictureTest, WhatItDoesNotReadIsLeftToTheCodecLibrary) {
  std::vector<unsigned char> cut = bmp(30, 20, 0x102030, 0xA0B0C0, 24);
  cut.resize(cut.size() - 10);
  std::vector<unsigned char> compressed = bmp(30, 20, 0, 0, 24);
  compressed[30] = 1;  // RLE
  std::vector<unsigned char> huge = bmp(2, 2, 0, 0, 24);
  le32(huge, 18, 0x7FFFFFFF);
  std::vector<unsigned char> damagedJpeg = jpeg(64, 64, 1);
  damagedJpeg.resize(40);
  const std::vector<std::pair<const char*, std::vector<unsigned char>>> cases = {
      {"a cut BMP", cut},
      {"a compressed BMP", compressed},
      {"a BMP claiming a huge width", huge},
      {"a JPEG cut in its header", damagedJpeg},
      {"a GIF", {'G', 'I', 'F', '8', '9', 'a', 1, 0, 1, 0, 0, 0, 0}},
      {"an empty file", {}},
  };
  for (const auto& [name, bytes] : cases) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(readForScreen(write("x", bytes), 100, 100, 0));
  }
  EXPECT_FALSE(readForScreen(::testing::TempDir() + "no-such-picture.jpg", 100, 100, 0));
  EXPECT_FALSE(readForScreen(::testing::TempDir(), 100, 100, 0)) << "a folder";
  // Within the pixel limit given, or not (a PNG, read whole, within a quarter of it).
  EXPECT_FALSE(readForScreen(write("b.bmp", bmp(30, 20, 0, 0, 24)), 100, 100, 0, 599));
  EXPECT_TRUE(readForScreen(write("c.bmp", bmp(30, 20, 0, 0, 24)), 100, 100, 0, 600));
}

// `file` with `count` APP2 segments of `size` bytes each (an ICC profile's chunks, say) before its
// first segment.
std::vector<unsigned char> withSegmentsFirst(std::vector<unsigned char> file, int count, size_t size) {
  std::vector<unsigned char> segment = {0xFF, 0xE2, uint8_t((size + 2) >> 8), uint8_t(size + 2)};
  segment.resize(segment.size() + size, 'x');
  for (int i = 0; i < count; ++i) file.insert(file.begin() + 2, segment.begin(), segment.end());
  return file;
}

// Where the frame's segment starts.
size_t frameAt(const std::vector<unsigned char>& file) {
  size_t at = 2;
  while (at + 4 < file.size() && !(file[at + 1] >= 0xC0 && file[at + 1] <= 0xC2))
    at += 2 + (size_t(file[at + 2]) << 8 | file[at + 3]);
  return at;
}

TEST_F(ScreenPictureTest, AJpegsFactsAreReadFromTheSegmentsBeforeItsFrame) {
  struct Case {
    const char* what;
    std::vector<unsigned char> file;
    int width, height, channels, orientation;
  };
  const std::vector<Case> cases = {
      {"baseline 4:4:4", pel_test::redOverBlueJpeg(40, 30), 40, 30, 3, 1},
      {"progressive 4:2:0", pel_test::redOverBlueJpeg(40, 30, TJSAMP_420, TJFLAG_PROGRESSIVE), 40, 30, 3, 1},
      {"gray", pel_test::redOverBlueJpeg(40, 30, TJSAMP_GRAY, 0), 40, 30, 1, 1},
      {"turned by its EXIF", jpeg(40, 30, 6), 40, 30, 3, 6},
      // The frame and the EXIF after 200 KB of other segments: read as far as they lie.
      {"after a camera's segments", withSegmentsFirst(jpeg(40, 30, 8), 4, 50000), 40, 30, 3, 8},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto facts = jpegFacts(write("f.jpg", c.file));
    ASSERT_TRUE(facts);
    EXPECT_EQ(facts->width, c.width);
    EXPECT_EQ(facts->height, c.height);
    EXPECT_EQ(facts->channels, c.channels);
    EXPECT_EQ(facts->orientation, c.orientation);
  }

  // Left to the library: JPEGs it may tell otherwise, damaged ones, and what is no JPEG.
  const std::vector<unsigned char> plain = pel_test::redOverBlueJpeg(40, 30);
  const size_t frame = frameAt(plain);
  auto changed = [&](size_t at, unsigned char value) {
    std::vector<unsigned char> file = plain;
    file[at] = value;
    return file;
  };
  std::vector<unsigned char> cutInFrame = plain, cutBefore = withSegmentsFirst(plain, 2, 60000);
  cutInFrame.resize(frame + 8);
  cutBefore.resize(70000);
  std::vector<unsigned char> shortSegment = plain;
  shortSegment[4] = 0, shortSegment[5] = 1;
  const std::vector<std::pair<const char*, std::vector<unsigned char>>> declined = {
      {"CMYK", pel_test::redOverBlueJpeg(40, 30, TJSAMP_444, 0, true)},
      {"12-bit samples", changed(frame + 4, 12)},
      {"arithmetic coding", changed(frame + 1, 0xC9)},
      {"lossless", changed(frame + 1, 0xC3)},
      {"no width", changed(frame + 8, 0)},
      {"cut in its frame", cutInFrame},
      {"cut before its frame", cutBefore},
      {"a segment's length shorter than its own marker's", shortSegment},
      {"a BMP", bmp(4, 4, 0, 0, 24)},
      {"an empty file", {}},
  };
  for (const auto& [what, file] : declined) {
    SCOPED_TRACE(what);
    EXPECT_FALSE(jpegFacts(write("d.jpg", file)));
  }
  EXPECT_FALSE(jpegFacts(::testing::TempDir() + "no-such-picture.jpg"));
  EXPECT_FALSE(jpegFacts(::testing::TempDir())) << "a folder";
  // A FIFO named as a JPEG is not opened for reading (which would wait for a writer).
  const std::string fifo = ::testing::TempDir() + "screen-" + std::to_string(::getpid()) + "-fifo.jpg";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  paths_.push_back(fifo);
  EXPECT_FALSE(jpegFacts(fifo));
}

TEST_F(ScreenPictureTest, FittingNeverEnlargesAndAveragesWhatItShrinks) {
  auto read = readForScreen(write("a.bmp", bmp(40, 20, 0x000000, 0xFFFFFF, 24)), 1000, 1000, 0);
  ASSERT_TRUE(read);
  auto same = fitted(*read, 1000, 1000);
  ASSERT_TRUE(same);
  EXPECT_EQ(same->width, 40);
  auto half = fitted(*read, 20, 20);
  ASSERT_TRUE(half);
  EXPECT_EQ(half->width, 20);
  EXPECT_EQ(half->height, 10);
  EXPECT_EQ(at(*half, 0, 0), 0x000000u);
  EXPECT_EQ(at(*half, 19, 9), 0xFFFFFFu);
  // One pixel wide: the two halves mixed.
  auto line = fitted(*read, 1, 100);
  ASSERT_TRUE(line);
  EXPECT_TRUE(near(at(*line, 0, 0), 0x808080, 1));
  // A JPEG read small cannot be fitted larger than it was read.
  auto small = readForScreen(write("b.jpg", jpeg(800, 400, 1)), 100, 100, 0);
  ASSERT_TRUE(small);
  EXPECT_FALSE(fitted(*small, 800, 800));
}

// A picture read fitted to a box: a JPEG made smaller at one of its scales then averaged as its
// rows come, or read whole; turned as its EXIF says; any other format read and then fitted. The
// top of each JPEG is red, its bottom blue.
TEST_F(ScreenPictureTest, APictureReadFittedIsTheSizeOfItsBoxTurnedAsItIsSeen) {
  struct Case {
    const char* name;
    std::vector<unsigned char> file;
    int box, width, height;
    bool redOnTop;  // else red on the right (turned a quarter clockwise to be seen)
  } cases[] = {
      {"a JPEG at an eighth", jpeg(1600, 800, 1), 200, 200, 100, true},
      {"a JPEG at a quarter, then averaged", jpeg(1600, 800, 1), 300, 300, 150, true},
      {"a JPEG read whole, then averaged", jpeg(400, 200, 1), 300, 300, 150, true},
      {"a JPEG smaller than its box", jpeg(160, 80, 1), 300, 160, 80, true},
      {"a turned JPEG", jpeg(1600, 800, 6), 300, 150, 300, false},
      {"a BMP, red on its right", bmp(600, 300, 0x0000FF, 0xFF0000, 24), 300, 300, 150, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto read = rastcore::screen::readFittedForScreen(write("fitted", c.file), c.box, c.box, 0);
    ASSERT_TRUE(read);
    EXPECT_EQ(read->width, c.width);
    EXPECT_EQ(read->height, c.height);
    EXPECT_EQ(read->pixels.size(), size_t(c.width) * c.height);
    if (c.redOnTop) {
      EXPECT_TRUE(near(at(*read, c.width / 2, c.height / 8), 0xFF0000)) << std::hex << at(*read, c.width / 2, c.height / 8);
      EXPECT_TRUE(near(at(*read, c.width / 2, c.height * 7 / 8), 0x0000FF));
    } else {
      EXPECT_TRUE(near(at(*read, c.width * 7 / 8, c.height / 2), 0xFF0000)) << std::hex << at(*read, c.width * 7 / 8, c.height / 2);
      EXPECT_TRUE(near(at(*read, c.width / 8, c.height / 2), 0x0000FF));
    }
  }
  // A JPEG cut short after its first rows: what it holds (libjpeg greys the rest); one cut in its
  // header: nothing.
  std::vector<unsigned char> cut = jpeg(1600, 800, 1);
  cut.resize(cut.size() / 3);
  auto partial = rastcore::screen::readFittedForScreen(write("cut", cut), 300, 300, 0);
  ASSERT_TRUE(partial);
  EXPECT_TRUE(near(at(*partial, 150, 10), 0xFF0000));
  cut.resize(40);
  EXPECT_FALSE(rastcore::screen::readFittedForScreen(write("cut", cut), 300, 300, 0));
}

// Read for a box learnt later: a JPEG decoded whole comes at the smallest of its scales that
// covers the box, unfitted, with its own size beside it; one decoded smaller comes fitted.
TEST_F(ScreenPictureTest, APictureReadForFittingComesAtItsDecodedScaleOrFittedAsItsRowsCame) {
  // 390 x 195 wanted: only the whole picture covers it (7/8 makes 350).
  auto whole = rastcore::screen::readForFitting(write("whole.jpg", jpeg(400, 200, 1)), 390, 390, 0);
  ASSERT_TRUE(whole);
  EXPECT_EQ(whole->width, 400);
  EXPECT_EQ(whole->wholeWidth, 400);
  EXPECT_EQ(whole->wholeHeight, 200);
  auto fittedAgain = fitted(std::move(*whole), 250, 250);
  ASSERT_TRUE(fittedAgain);
  EXPECT_EQ(fittedAgain->width, 250);
  EXPECT_EQ(fittedAgain->height, 125);
  EXPECT_TRUE(near(at(*fittedAgain, 125, 10), 0xFF0000));
  EXPECT_TRUE(near(at(*fittedAgain, 125, 115), 0x0000FF));
  auto smaller = rastcore::screen::readForFitting(write("smaller.jpg", jpeg(1600, 800, 1)), 300, 300, 0);
  ASSERT_TRUE(smaller);
  EXPECT_EQ(smaller->width, 300);
  EXPECT_EQ(smaller->height, 150);
  EXPECT_FALSE(rastcore::screen::readForFitting(write("none.jpg", {0xFF, 0xD8, 0xFF, 0, 1, 2}), 300, 300, 0));
}

// Each pixel made smaller is the rounded mean of the source pixels it covers, exactly, whatever
// the ratio: a little smaller (a few pixels each, the sums of a pixel's channels added together),
// or much smaller (hundreds each, each channel summed on its own).
TEST(ScreenPictureShrink, EachPixelIsTheRoundedMeanOfThePixelsItCovers) {
  struct Case {
    int fromWidth, fromHeight, width, height;
  } cases[] = {{1200, 900, 1020, 765}, {41, 23, 7, 3}, {17, 16, 16, 16}, {2000, 1000, 3, 2}, {300, 1, 1, 1}};
  uint32_t seed = 12345;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.fromWidth) + "x" + std::to_string(c.fromHeight) + " to " + std::to_string(c.width) +
                 "x" + std::to_string(c.height));
    Picture from;
    from.width = c.fromWidth, from.height = c.fromHeight;
    from.pixels.resize(size_t(c.fromWidth) * c.fromHeight);
    for (uint32_t& p : from.pixels) p = (seed = seed * 1664525u + 1013904223u) >> 8;
    const Picture made = rastcore::screen::shrunk(from, c.width, c.height);
    ASSERT_EQ(made.width, c.width);
    ASSERT_EQ(made.height, c.height);
    long wrong = 0;
    for (int y = 0; y < c.height; ++y) {
      const int y0 = int(int64_t(y) * c.fromHeight / c.height);
      const int y1 = std::max(y0 + 1, int(int64_t(y + 1) * c.fromHeight / c.height));
      for (int x = 0; x < c.width; ++x) {
        const int x0 = int(int64_t(x) * c.fromWidth / c.width);
        const int x1 = std::max(x0 + 1, int(int64_t(x + 1) * c.fromWidth / c.width));
        uint64_t sum[3] = {};
        for (int sy = y0; sy < y1; ++sy)
          for (int sx = x0; sx < x1; ++sx)
            for (int k = 0; k < 3; ++k) sum[k] += at(from, sx, sy) >> (16 - 8 * k) & 0xFF;
        const uint64_t n = uint64_t(x1 - x0) * (y1 - y0);
        uint32_t mean = 0;
        for (int k = 0; k < 3; ++k) mean |= uint32_t((sum[k] + n / 2) / n) << (16 - 8 * k);
        wrong += at(made, x, y) != mean;
      }
    }
    EXPECT_EQ(wrong, 0);
  }
}

// Fitted in its own memory, a picture is the one fitted into memory of its own, pixel for pixel,
// whatever the ratio (its rows are written over rows already read); one that fits already is given
// back as it is, one that holds less than the box needs is left as it was.
TEST(ScreenPictureShrink, APictureFittedInItsOwnMemoryIsTheOneFittedApart) {
  struct Case {
    int width, height, box, boxHeight;
  } cases[] = {{1200, 900, 1024, 722}, {1600, 1200, 200, 200}, {41, 23, 7, 7}, {640, 481, 639, 480}, {3, 900, 1, 2}};
  uint32_t seed = 777;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height) + " in " + std::to_string(c.box) + "x" +
                 std::to_string(c.boxHeight));
    Picture read;
    read.width = read.wholeWidth = c.width;
    read.height = read.wholeHeight = c.height;
    read.pixels.resize(size_t(c.width) * c.height);
    for (uint32_t& p : read.pixels) p = (seed = seed * 1664525u + 1013904223u) >> 8;
    const std::optional<Picture> apart = fitted(read, c.box, c.boxHeight);
    ASSERT_TRUE(apart);
    const uint32_t* memory = read.pixels.data();
    const std::optional<Picture> inPlace = fitted(std::move(read), c.box, c.boxHeight);
    ASSERT_TRUE(inPlace);
    EXPECT_EQ(inPlace->pixels.data(), memory) << "made in memory of its own";
    EXPECT_EQ(inPlace->width, apart->width);
    EXPECT_EQ(inPlace->height, apart->height);
    EXPECT_EQ(inPlace->wholeWidth, c.width);
    EXPECT_TRUE(inPlace->pixels == apart->pixels);
  }
  Picture small;
  small.width = small.height = 100;
  small.wholeWidth = small.wholeHeight = 800;  // read at an eighth
  small.pixels.assign(100 * 100, 0x123456);
  EXPECT_FALSE(fitted(std::move(small), 400, 400));
  EXPECT_EQ(small.pixels.size(), 100u * 100u) << "left as it was";
  EXPECT_EQ(small.width, 100);
}

}  // namespace
