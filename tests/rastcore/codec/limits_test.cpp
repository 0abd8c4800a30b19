// Files that claim more than they hold, files of very many pages, the temporary files of killed
// writers, and metadata of several values.
#include <dirent.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <png.h>
#include <tiffio.h>

#include <algorithm>
#include <cmath>
#include <csetjmp>
#include <cstdlib>
#include <cstring>
#include <functional>

#include "helpers.h"
#include "png_bytes.h"
#include "tests/support/rastcore/hostile_files.h"

using namespace rctest;

namespace {

bool hasText(const std::string& text, const char* part) {
  return text.find(part) != std::string::npos;
}

std::vector<std::string> partFiles(const TempDir& dir) {
  std::vector<std::string> names;
  for (const auto& e : dir.entries())
    if (hasText(e, ".part-")) names.push_back(e);
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace

// A JPEG of about a kilobyte whose header says 18500x18500 (342 million pixels) is refused by
// every road before anything of that size is made, with the reason.
TEST(ClaimedSize, JpegLargerThanItsDataIsRefusedEverywhere) {
  TempDir dir;
  const std::string path = dir.file("claimed.jpg");
  const Bytes bytes = rastcore_hostile::claimedSizeJpeg(18500, 18500);
  ASSERT_FALSE(bytes.empty()) << lastError();
  writeBytes(path, bytes);
  const char* reason = "claims 18500x18500 pixels, more than its";

  EXPECT_TRUE(info(path).is_null());
  EXPECT_TRUE(hasText(lastError(), reason)) << lastError();
  for (int w : {0, 300}) {
    std::string error;
    EXPECT_EQ(readRgba(path, 0, true, w, 0, &error).width, 0);
    EXPECT_TRUE(hasText(error, reason)) << error;
  }
  for (int option : {0, 1, 2}) {
    int32_t len = 0, w = 300, h = 300;
    EXPECT_EQ(c_read_thumbnail(path.c_str(), &len, &w, &h, option, 0, 0), nullptr);
    EXPECT_TRUE(hasText(lastError(), reason)) << lastError();
  }
  EXPECT_FALSE(c_copy_image_to(path.c_str(), dir.file("out.png").c_str(), nullptr, 0, nullptr,
                               nullptr));
  EXPECT_TRUE(hasText(lastError(), reason)) << lastError();
  EXPECT_FALSE(c_transform(path.c_str(), dir.file("turned.jpg").c_str(), 1));
  EXPECT_TRUE(hasText(lastError(), reason)) << lastError();

  // The same header over its true size reads.
  writeBytes(path, rastcore_hostile::claimedSizeJpeg(16, 16));
  EXPECT_EQ(readRgba(path).width, 16);
}

namespace {

uint32_t crc32Of(const unsigned char* p, size_t n) {
  uint32_t c = 0xFFFFFFFFu;
  for (size_t i = 0; i < n; ++i) {
    c ^= p[i];
    for (int k = 0; k < 8; ++k) c = (c >> 1) ^ (0xEDB88320u & (0u - (c & 1)));
  }
  return ~c;
}

// A PNG of the given layout at zlib's best compression, whose samples (palette indices or grey
// levels, one a byte here, packed by libpng) `sample` gives.
Bytes packedPng(int w, int h, int colorType, int bitDepth, bool interlaced, int paletteSize,
                bool transparentFirst, const std::function<int(int, int)>& sample) {
  std::vector<png_color> palette;
  for (int i = 0; i < paletteSize; ++i)
    palette.push_back({uint8_t(i * 37 + 10), uint8_t(200 - i * 11), uint8_t(i * 5)});
  png_byte alpha = 0;
  PngLayout layout{w, h, colorType, bitDepth, interlaced, 9, true};
  layout.chunks = [&](png_structp png, png_infop info) {
    if (paletteSize) png_set_PLTE(png, info, palette.data(), paletteSize);
    if (transparentFirst) png_set_tRNS(png, info, &alpha, 1, nullptr);
  };
  return pngBytes(layout, [&](int y, unsigned char* row) {
    for (int x = 0; x < w; ++x) row[x] = uint8_t(sample(x, y));
  });
}

}  // namespace

// A PNG's rows cannot be more than 1032 times its compressed data; one that claims more is
// refused before its rows are made, whether its pixels are wide or a bit each.
TEST(ClaimedSize, PngLargerThanItsDataIsRefused) {
  TempDir dir;
  const std::string path = dir.file("claimed.png");
  save(path, gradient(16, 16));
  const Bytes rgba = readBytes(path);
  const Bytes bits = packedPng(16, 16, PNG_COLOR_TYPE_GRAY, 1, false, 0, false,
                               [](int x, int y) { return (x ^ y) & 1; });
  for (const Bytes* sound : {&rgba, &bits}) {
    SCOPED_TRACE(sound == &rgba ? "RGBA" : "grey 1-bit");
    ASSERT_GT(sound->size(), 33u);
    // IHDR: length (4) at 8, type at 12, width at 16, height at 20, CRC over type and data at 29.
    Bytes png = *sound;
    auto setSize = [&](uint32_t w, uint32_t h) {
      for (int i = 0; i < 4; ++i) {
        png[16 + size_t(i)] = uint8_t(w >> (24 - 8 * i));
        png[20 + size_t(i)] = uint8_t(h >> (24 - 8 * i));
      }
      const uint32_t crc = crc32Of(&png[12], 17);
      for (int i = 0; i < 4; ++i) png[29 + size_t(i)] = uint8_t(crc >> (24 - 8 * i));
      writeBytes(path, png);
    };
    setSize(18500, 18500);
    std::string error;
    EXPECT_EQ(readRgba(path, 0, false, 0, 0, &error).width, 0);
    EXPECT_TRUE(hasText(error, "claims 18500x18500 pixels, more than its")) << error;
    int32_t len = 0, w = 300, h = 300;
    EXPECT_EQ(c_read_thumbnail(path.c_str(), &len, &w, &h, 0, 0, 0), nullptr);
    EXPECT_TRUE(hasText(lastError(), "claims 18500x18500")) << lastError();
    // Its own size, rewritten the same way, reads.
    png = *sound;
    setSize(16, 16);
    EXPECT_EQ(readRgba(path).width, 16) << lastError();
  }
}

// Pictures of few colours over large areas compress far beyond what their pixels take once read:
// a palette picture of a bit a pixel reads as three bytes a pixel. They are read at their size,
// with their pixels, by every road; the bound is taken on the rows the file stores.
TEST(ClaimedSize, PngsThatCompressWellAreRead) {
  TempDir dir;
  // A diagram: one colour, with a line across, a line down and a mark in the last corner.
  const auto diagram = [](int w, int h, int top) {
    return [=](int x, int y) {
      if (x == w - 1 && y == h - 1) return top;
      if (y == h / 2) return top;
      if (x == w / 3) return 1;
      return 0;
    };
  };
  const struct Case {
    const char* name;
    int w, h, colorType, bitDepth;
    bool interlaced;
    int paletteSize;
    bool transparentFirst;
    std::function<int(int, int)> sample;
  } cases[] = {
      {"palette 1-bit", 4000, 3000, PNG_COLOR_TYPE_PALETTE, 1, false, 2, false,
       diagram(4000, 3000, 1)},
      {"palette 2-bit", 2000, 1500, PNG_COLOR_TYPE_PALETTE, 2, false, 4, false,
       diagram(2000, 1500, 3)},
      {"palette 4-bit", 4000, 3000, PNG_COLOR_TYPE_PALETTE, 4, false, 16, false,
       diagram(4000, 3000, 15)},
      {"palette 8-bit", 2000, 1500, PNG_COLOR_TYPE_PALETTE, 8, false, 256, false,
       diagram(2000, 1500, 255)},
      {"palette 4-bit, first colour transparent", 2000, 1500, PNG_COLOR_TYPE_PALETTE, 4, false, 16,
       true, diagram(2000, 1500, 15)},
      {"grey 1-bit page", 4000, 3000, PNG_COLOR_TYPE_GRAY, 1, false, 0, false,
       diagram(4000, 3000, 1)},
      {"palette 4-bit interlaced", 2000, 1500, PNG_COLOR_TYPE_PALETTE, 4, true, 16, false,
       diagram(2000, 1500, 15)},
      {"grey 1-bit interlaced", 2000, 1500, PNG_COLOR_TYPE_GRAY, 1, true, 0, false,
       diagram(2000, 1500, 1)},
      {"one colour, palette 1-bit", 300, 200, PNG_COLOR_TYPE_PALETTE, 1, false, 1, false,
       [](int, int) { return 0; }},
      {"one colour, palette 8-bit", 300, 200, PNG_COLOR_TYPE_PALETTE, 8, false, 1, false,
       [](int, int) { return 0; }},
  };
  const auto check = [&](const Case& c) {
    SCOPED_TRACE(c.name);
    const std::string path = dir.file("packed.png");
    writeBytes(path, packedPng(c.w, c.h, c.colorType, c.bitDepth, c.interlaced, c.paletteSize,
                               c.transparentFirst, c.sample));
    // The read's rows over deflate's best ratio: more than the file, so a bound taken on them
    // refused it.
    const uint64_t readRow = uint64_t(c.w) * (c.colorType == PNG_COLOR_TYPE_GRAY ? 1 : 3);
    ASSERT_GT(uint64_t(c.h) * (readRow + 1) / 1032, readBytes(path).size());

    const nlohmann::json j = info(path);
    ASSERT_FALSE(j.is_null()) << lastError();
    EXPECT_EQ(j["width"], c.w);
    EXPECT_EQ(j["height"], c.h);
    int tw = 300, th = 300;
    EXPECT_FALSE(thumbnail(path, tw, th, 0x2).empty()) << lastError();
    std::string error;
    const Image img = readRgba(path, 0, false, 0, 0, &error);
    ASSERT_EQ(img.width, c.w) << error;
    ASSERT_EQ(img.height, c.h);
    const int maxLevel = (1 << c.bitDepth) - 1;
    for (const auto& [x, y] : {std::pair{0, 0}, {c.w / 3, 5}, {7, c.h / 2}, {c.w - 1, c.h - 1},
                               {c.w / 2, c.h / 4}, {c.w - 2, c.h - 1}}) {
      SCOPED_TRACE("pixel " + std::to_string(x) + "," + std::to_string(y));
      const int v = c.sample(x, y);
      const unsigned char* p = img.at(x, y);
      if (c.colorType == PNG_COLOR_TYPE_GRAY) {
        const int level = v * 255 / maxLevel;
        EXPECT_EQ((std::vector<int>{p[0], p[1], p[2], p[3]}),
                  (std::vector<int>{level, level, level, 255}));
      } else {
        const int want[4] = {(v * 37 + 10) & 0xFF, (200 - v * 11) & 0xFF, (v * 5) & 0xFF,
                             c.transparentFirst && v == 0 ? 0 : 255};
        EXPECT_EQ((std::vector<int>{p[0], p[1], p[2], p[3]}),
                  (std::vector<int>{want[0], want[1], want[2], want[3]}));
      }
    }
  };
  for (const Case& c : cases) check(c);
  // Converted, as a whole.
  const std::string path = dir.file("page.png");
  writeBytes(path, packedPng(4000, 3000, PNG_COLOR_TYPE_GRAY, 1, false, 0, false,
                             diagram(4000, 3000, 1)));
  EXPECT_TRUE(c_copy_image_to(path.c_str(), dir.file("page.tif").c_str(), nullptr, 0, nullptr,
                              nullptr))
      << lastError();
  EXPECT_EQ(info(dir.file("page.tif"))["width"], 4000);
}

namespace {

void putBe(Bytes& b, uint64_t v, int n) {
  for (int i = n - 1; i >= 0; --i) b.push_back(uint8_t(v >> (8 * i)));
}

// A Photoshop bitmap (a bit a pixel, 1 black) of run-length rows, each row of `row(y)`'s bytes;
// with a layer of the picture's size (its bits stored as they are) if `layer`.
Bytes bitmapPsd(int w, int h, const std::function<Bytes(int)>& row, bool layer = false) {
  Bytes f = {'8', 'B', 'P', 'S'};
  putBe(f, 1, 2);
  f.insert(f.end(), 6, 0);
  putBe(f, 1, 2);  // channels
  putBe(f, uint64_t(h), 4);
  putBe(f, uint64_t(w), 4);
  putBe(f, 1, 2);  // bits
  putBe(f, 0, 2);  // bitmap
  putBe(f, 0, 4);  // colour mode data
  putBe(f, 0, 4);  // image resources
  const size_t rowBytes = size_t(w + 7) / 8;
  if (layer) {
    Bytes info;
    putBe(info, 1, 2);  // one layer
    for (int v : {0, 0, h, w}) putBe(info, uint64_t(v), 4);
    putBe(info, 1, 2);
    putBe(info, 0, 2);  // channel 0
    putBe(info, 2 + rowBytes * size_t(h), 4);
    for (char c : std::string("8BIMnorm")) info.push_back(uint8_t(c));
    info.insert(info.end(), {255, 0, 0, 0});
    putBe(info, 12, 4);  // extra data: no mask, no blending ranges, the name "L"
    putBe(info, 0, 4);
    putBe(info, 0, 4);
    info.insert(info.end(), {1, 'L', 0, 0});
    putBe(info, 0, 2);  // the channel, stored as it is
    info.insert(info.end(), rowBytes * size_t(h), 0x0F);
    if (info.size() % 2) info.push_back(0);
    putBe(f, info.size() + 8, 4);
    putBe(f, info.size(), 4);
    f.insert(f.end(), info.begin(), info.end());
    putBe(f, 0, 4);  // global mask
  } else {
    putBe(f, 0, 4);
  }
  // PackBits: runs of up to 128 of a byte, single bytes as literals.
  std::vector<Bytes> rows;
  for (int y = 0; y < h; ++y) {
    const Bytes r = row(y);
    Bytes packed;
    for (size_t i = 0; i < r.size();) {
      size_t j = i;
      while (j < r.size() && r[j] == r[i] && j - i < 128) ++j;
      if (j - i == 1) packed.insert(packed.end(), {0, r[i]});
      else packed.insert(packed.end(), {uint8_t(257 - (j - i)), r[i]});
      i = j;
    }
    rows.push_back(packed);
  }
  putBe(f, 1, 2);
  for (const Bytes& r : rows) putBe(f, r.size(), 2);
  for (const Bytes& r : rows) f.insert(f.end(), r.begin(), r.end());
  return f;
}

// A run-length SGI file of `channels` channels whose rows all share the runs of one row per
// channel (a value of 60 + 40 times the channel).
Bytes sharedRowsSgi(int w, int h, int channels) {
  Bytes f;
  putBe(f, 474, 2);
  f.push_back(1);  // run lengths
  f.push_back(1);  // a byte a value
  putBe(f, channels > 1 ? 3 : 2, 2);
  putBe(f, uint64_t(w), 2);
  putBe(f, uint64_t(h), 2);
  putBe(f, uint64_t(channels), 2);
  putBe(f, 0, 4);
  putBe(f, 255, 4);
  f.resize(512, 0);
  std::vector<Bytes> runs(static_cast<size_t>(channels));
  for (int c = 0; c < channels; ++c) {
    for (int left = w; left > 0; left -= 127)
      runs[size_t(c)].insert(runs[size_t(c)].end(), {uint8_t(std::min(left, 127)), uint8_t(60 + 40 * c)});
    runs[size_t(c)].push_back(0);
  }
  uint64_t at = 512 + 8 * uint64_t(h) * uint64_t(channels);
  std::vector<uint64_t> starts;
  for (const Bytes& r : runs) starts.push_back(at), at += r.size();
  for (int c = 0; c < channels; ++c)
    for (int y = 0; y < h; ++y) putBe(f, starts[size_t(c)], 4);
  for (int c = 0; c < channels; ++c)
    for (int y = 0; y < h; ++y) putBe(f, runs[size_t(c)].size(), 4);
  for (const Bytes& r : runs) f.insert(f.end(), r.begin(), r.end());
  return f;
}

// An uncompressed YCbCr TIFF of one strip, its colour samples subsampled 2x2 (Y 200, Cb 100,
// Cr 160 throughout).
void writeYcbcrTiff(const std::string& path, int w, int h) {
  TIFF* t = TIFFOpen(path.c_str(), "w");
  ASSERT_NE(t, nullptr);
  TIFFSetField(t, TIFFTAG_IMAGEWIDTH, w);
  TIFFSetField(t, TIFFTAG_IMAGELENGTH, h);
  TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, 3);
  TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, 8);
  TIFFSetField(t, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_YCBCR);
  TIFFSetField(t, TIFFTAG_YCBCRSUBSAMPLING, 2, 2);
  TIFFSetField(t, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
  TIFFSetField(t, TIFFTAG_COMPRESSION, COMPRESSION_NONE);
  TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, h);
  Bytes strip(size_t(TIFFVStripSize(t, h)));
  for (size_t i = 0; i + 6 <= strip.size(); i += 6)
    for (int k = 0; k < 6; ++k) strip[i + size_t(k)] = k < 4 ? 200 : k == 4 ? 100 : 160;
  EXPECT_GE(TIFFWriteEncodedStrip(t, 0, strip.data(), tmsize_t(strip.size())), 0);
  TIFFClose(t);
}

}  // namespace

// Files of other kinds that hold their pictures in fewer bytes than a pixel's worth each, in ways
// of their own, are read at their size: a Photoshop bitmap (eight pixels a byte before its runs),
// an SGI file whose rows share their runs, a YCbCr TIFF whose colour is subsampled. The same
// headers claiming 18500x18500 pixels are still refused.
TEST(ClaimedSize, OtherKindsThatCompressWellAreRead) {
  TempDir dir;
  const int w = 4000, h = 3000;
  const Bytes psd = bitmapPsd(w, h, [&](int y) {
    Bytes r(size_t(w + 7) / 8, y == h / 2 ? 0xFF : 0);
    r[size_t(w / 3 / 8)] |= uint8_t(0x80 >> (w / 3 % 8));
    return r;
  });
  writeBytes(dir.file("page.psd"), psd);
  writeBytes(dir.file("shared.sgi"), sharedRowsSgi(w, h, 3));
  writeYcbcrTiff(dir.file("ycc.tif"), 400, 300);
  const struct Case {
    const char* file;
    int w, h;
    std::vector<std::pair<std::pair<int, int>, std::vector<int>>> pixels;  // RGBA at x, y
  } cases[] = {
      {"page.psd", w, h, {{{0, 0}, {255, 255, 255, 255}}, {{w / 3, 5}, {0, 0, 0, 255}},
                          {{7, h / 2}, {0, 0, 0, 255}}, {{w - 1, h - 1}, {255, 255, 255, 255}}}},
      {"shared.sgi", w, h, {{{0, 0}, {60, 100, 140, 255}}, {{w - 1, h - 1}, {60, 100, 140, 255}}}},
      {"ycc.tif", 400, 300, {{{0, 0}, {245, 187, 150, 255}}, {{399, 299}, {245, 187, 150, 255}}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    const std::string path = dir.file(c.file);
    const nlohmann::json j = info(path);
    EXPECT_FALSE(j.is_null()) << lastError();
    int tw = 300, th = 300;
    EXPECT_FALSE(thumbnail(path, tw, th, 0x2).empty()) << lastError();
    std::string error;
    const Image img = readRgba(path, 0, false, 0, 0, &error);
    if (img.width == 0) {
      ADD_FAILURE() << error;
      continue;
    }
    EXPECT_EQ(img.width, c.w);
    EXPECT_EQ(img.height, c.h);
    for (const auto& [at, want] : c.pixels) {
      const unsigned char* p = img.at(at.first, at.second);
      EXPECT_EQ((std::vector<int>{p[0], p[1], p[2], p[3]}), want)
          << "at " << at.first << "," << at.second;
    }
  }

  // The Photoshop and SGI headers rewritten to claim 18500x18500 pixels.
  Bytes psdBomb = psd;
  for (size_t at : {14, 18}) psdBomb[at] = 0, psdBomb[at + 1] = 0, psdBomb[at + 2] = 0x48,
                                           psdBomb[at + 3] = 0x44;
  Bytes sgiBomb = sharedRowsSgi(16, 16, 3);
  for (size_t at : {6, 8}) sgiBomb[at] = 0x48, sgiBomb[at + 1] = 0x44;
  for (const auto& [name, bytes] : {std::pair{"bomb.psd", &psdBomb}, {"bomb.sgi", &sgiBomb}}) {
    SCOPED_TRACE(name);
    const std::string path = dir.file(name);
    writeBytes(path, *bytes);
    EXPECT_TRUE(info(path).is_null());
    // (The SGI reader itself fails on the table of rows the file does not hold.)
    const char* reason = bytes == &psdBomb ? "header claims 18500x18500 pixels, more than its"
                                           : "Read error";
    EXPECT_TRUE(hasText(lastError(), reason)) << lastError();
  }
}

// A Photoshop bitmap's layers are not read (OpenImageIO's reader crashes reading one): the file
// is its composite picture alone.
TEST(ClaimedSize, PhotoshopBitmapIsItsCompositeAlone) {
  TempDir dir;
  const std::string path = dir.file("layered.psd");
  writeBytes(path, bitmapPsd(64, 48, [](int) { return Bytes(8, 0x0F); }, true));
  const nlohmann::json j = info(path);
  ASSERT_FALSE(j.is_null()) << lastError();
  EXPECT_EQ(j["subimages"], 1);
  const Image img = readRgba(path);
  ASSERT_EQ(img.width, 64) << lastError();
  EXPECT_EQ(img.at(0, 0)[0], 255);  // a bit of 0 is white
  EXPECT_EQ(img.at(4, 0)[0], 0);
  std::string error;
  EXPECT_EQ(readRgba(path, 1, false, 0, 0, &error).width, 0);
  EXPECT_TRUE(hasText(error, "no subimage 1")) << error;
  EXPECT_TRUE(c_copy_image_to(path.c_str(), dir.file("out.tif").c_str(), nullptr, 0, nullptr,
                              nullptr))
      << lastError();
}

// The pages of a TIFF are counted in one walk: 50,000 of them (5.8 MB) are counted, described
// and converted in about the time of one.
TEST(ManyPages, TiffOfFiftyThousandPagesIsCountedAndRead) {
  TempDir dir;
  const std::string path = dir.file("pages.tif");
  writeBytes(path, rastcore_hostile::manyPageTiff(50000));
  EXPECT_EQ(c_get_image_count(path.c_str()), 50000) << lastError();
  nlohmann::json j = info(path, 49999);
  ASSERT_FALSE(j.is_null()) << lastError();
  EXPECT_EQ(j["subimages"], 50000);
  EXPECT_EQ(j["width"], 1);
  int w = 100, h = 100;
  EXPECT_FALSE(thumbnail(path, w, h, 0).empty());
  ASSERT_TRUE(c_copy_image_to(path.c_str(), dir.file("first.png").c_str(), nullptr, 0, nullptr,
                              nullptr))
      << lastError();
  EXPECT_EQ(readRgba(dir.file("first.png")).width, 1);
}

// A TIFF of many pages converts to a TIFF page for page: the writer's walk to the end of the chain
// for every page it adds made this take minutes; the pages come out whole and in order.
TEST(ManyPages, TiffOfManyPagesConvertsToTiffPageForPage) {
  TempDir dir;
  const int pages = 1000;
  const std::string path = dir.file("pages.tif"), copy = dir.file("copy.tif");
  writeBytes(path, rastcore_hostile::manyPageTiff(pages));
  ASSERT_TRUE(c_copy_image_to(path.c_str(), copy.c_str(), nullptr, 0, nullptr, nullptr))
      << lastError();
  EXPECT_EQ(c_get_image_count(copy.c_str()), pages) << lastError();
  for (int page : {0, 1, 2, 500, pages - 1}) {
    SCOPED_TRACE(page);
    const Image px = readRgba(copy, page);
    ASSERT_EQ(px.width, 1) << lastError();
    EXPECT_EQ(px.data[0], uint8_t(page * 37));  // each page's own grey
  }
  EXPECT_EQ(partFiles(dir), std::vector<std::string>{});
}

// The walk and the TIFF reader agree on damaged chains; where they would not, the reader counts.
TEST(ManyPages, DamagedChainsCountAsTheReaderReadsThem) {
  TempDir dir;
  const std::string path = dir.file("chain.tif");
  const Bytes intact = rastcore_hostile::manyPageTiff(10);
  const size_t page = 116;  // bytes a page; its link is the last 4 bytes before its pixel
  auto linkOf = [&](int p) { return 8 + page * size_t(p) + 2 + 9 * 12; };
  auto setLink = [](Bytes& f, size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) f[at + size_t(i)] = uint8_t(v >> (8 * i));
  };
  struct Case {
    const char* name;
    int link;          // the page whose link is changed (-1: none)
    uint32_t target;   // where it points
    int pages;
  };
  const Case cases[] = {
      {"intact", -1, 0, 10},
      {"link past the end", 4, 0x7FFFFFF0u, 5},
      {"loop to the first page", 9, 8, 10},
      {"loop to itself", 2, uint32_t(8 + page * 2), 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes f = intact;
    if (c.link >= 0) setLink(f, linkOf(c.link), c.target);
    writeBytes(path, f);
    EXPECT_EQ(c_get_image_count(path.c_str()), c.pages) << lastError();
  }

  // Pages of other sizes, written by the library itself, then converted page for page.
  std::vector<Image> images = {gradient(30, 20), gradient(7, 9, 3), gradient(64, 2, 1)};
  std::vector<std::string> specs;
  std::vector<const char*> specPtrs;
  for (const auto& img : images) specs.push_back(specOf(img));
  for (const auto& s : specs) specPtrs.push_back(s.c_str());
  const std::string multi = dir.file("multi.tif");
  void* handle = c_open_image_forwrite(multi.c_str(), 3, specPtrs.data(), 3);
  ASSERT_NE(handle, nullptr) << lastError();
  for (int i = 0; i < 3; ++i)
    ASSERT_TRUE(c_write_image_subimage(handle, i, specPtrs[size_t(i)], images[size_t(i)].data.data(),
                                       int32_t(images[size_t(i)].data.size())))
        << lastError();
  ASSERT_TRUE(c_close_image_forwrite(handle)) << lastError();
  const std::string copy = dir.file("copy.tif");
  ASSERT_TRUE(c_copy_image_to(multi.c_str(), copy.c_str(), nullptr, 0, nullptr, nullptr))
      << lastError();
  EXPECT_EQ(c_get_image_count(copy.c_str()), 3);
  EXPECT_EQ(info(copy, 2)["width"], 64);
}

// A writer process for the test below: converts its source into its folder and, once its
// temporary file is there, says so on the given descriptor and waits, never finishing itself.
TEST(PartFiles, WriterProcess) {
  const char* job = getenv("RASTCORE_TEST_WRITER");
  if (!job) GTEST_SKIP() << "run by KilledWritersLeaveNothingBehind";
  const std::string spec = job;
  const size_t bar = spec.find('|'), bar2 = spec.find('|', bar + 1);
  static int signalFd = atoi(spec.substr(bar2 + 1).c_str());
  static std::string folder;
  const std::string dst = spec.substr(bar + 1, bar2 - bar - 1);
  folder = dst.substr(0, dst.find_last_of('/'));
  auto waitOnceWriting = [](const char*) -> bool {
    DIR* d = opendir(folder.c_str());
    int writing = 0;
    while (dirent* e = d ? readdir(d) : nullptr) writing += strstr(e->d_name, ".part-") ? 1 : 0;
    if (d) closedir(d);
    if (writing < 1) return false;
    (void)!write(signalFd, "w", 1);
    for (;;) pause();
  };
  c_copy_image_to(spec.substr(0, bar).c_str(), dst.c_str(), nullptr, 0, waitOnceWriting, nullptr);
  _exit(1);
}

// A writer killed mid-write leaves its temporary file; the next write into the folder removes
// it, and never the files of a writer still at work.
TEST(PartFiles, KilledWritersLeaveNothingBehind) {
  TempDir dir;
  const std::string src = dir.file("photo.png");
  save(src, gradient(64, 48));
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  const std::string job = src + "|" + dir.file("photo.avif") + "|" + std::to_string(ready[1]);
  std::vector<std::string> envText;
  for (char** e = environ; *e; ++e)
    if (strncmp(*e, "TMPDIR=", 7) != 0) envText.push_back(*e);
  envText.push_back("RASTCORE_TEST_WRITER=" + job);
  envText.push_back("TMPDIR=" + dir.path());
  std::vector<char*> env;
  for (auto& e : envText) env.push_back(e.data());
  env.push_back(nullptr);
  std::string exe = "/proc/self/exe", filter = "--gtest_filter=PartFiles.WriterProcess";
  char* argv[] = {exe.data(), filter.data(), nullptr};
  pid_t writer = 0;
  ASSERT_EQ(posix_spawn(&writer, exe.c_str(), nullptr, nullptr, argv, env.data()), 0);
  // The writer never ends by itself: it is ended however the test ends.
  struct Reap {
    pid_t& pid;
    ~Reap() {
      if (pid > 0 && kill(pid, SIGKILL) == 0) waitpid(pid, nullptr, 0);
    }
  } reap{writer};
  close(ready[1]);
  char byte = 0;
  ASSERT_EQ(read(ready[0], &byte, 1), 1) << "the writer did not start its write";
  close(ready[0]);
  const std::vector<std::string> live = partFiles(dir);
  ASSERT_EQ(live.size(), 1u);

  // Another write into the folder while the writer works leaves its file alone.
  ASSERT_TRUE(c_copy_image_to(src.c_str(), dir.file("copy.jpg").c_str(), nullptr, 0, nullptr,
                              nullptr))
      << lastError();
  EXPECT_EQ(partFiles(dir), live);

  kill(writer, SIGKILL);
  int status = 0;
  ASSERT_EQ(waitpid(writer, &status, 0), writer);
  writer = 0;
  // Its temporary file's lock ends with it (its worker, which ends a moment later, holds
  // none).
  for (int look = 0; look < 1000; ++look) {
    bool held = false;
    for (const std::string& name : live) {
      const int fd = open(dir.file(name).c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
      if (fd < 0) continue;
      held = held || flock(fd, LOCK_EX | LOCK_NB) != 0;
      close(fd);
    }
    if (!held) break;
    usleep(10000);
  }
  EXPECT_EQ(partFiles(dir), live);  // nothing removes it by itself

  // Files named like ours that the library did not make stay, whatever their writer: a
  // person's own ".part-" files, and names of our shape without our mark (one letter of the
  // leftover's name changed).
  std::string forged = live[0];
  const size_t mark = forged.find(".part-") + 6 + 8;
  forged[mark] = forged[mark] == 'A' ? 'B' : 'A';
  const std::vector<std::string> others = {".notes.part-abc123", ".thesis.odt.part-Q1w2E3.odt",
                                           ".photo.png.part-123456", forged,
                                           "photo.png.part-123456"};  // not hidden
  for (const auto& name : others) writeBytes(dir.file(name), Bytes(3, 1));
  const std::string folderLike = ".photo.png.part-123456.d";  // a folder
  ASSERT_EQ(mkdir(dir.file(folderLike).c_str(), 0755), 0);

  ASSERT_TRUE(c_copy_image_to(src.c_str(), dir.file("copy2.jpg").c_str(), nullptr, 0, nullptr,
                              nullptr))
      << lastError();
  std::vector<std::string> expected = others;
  expected.push_back(folderLike);
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(partFiles(dir), expected);  // the killed writer's file is gone, and only it
  for (const auto& name : others) EXPECT_EQ(readBytes(dir.file(name)), Bytes(3, 1)) << name;
  EXPECT_FALSE(exists(dir.file("photo.avif")));
  rmdir(dir.file(folderLike).c_str());
}

// A target whose name is as long as a folder takes is written: its temporary file's name is
// shortened (at a character's start), still marked as ours.
TEST(PartFiles, TheLongestNamesAreWritten) {
  TempDir dir;
  std::string stem;
  for (int i = 0; i < 125; ++i) stem += "\xC3\xA9";  // é: 250 bytes
  const std::string target = dir.file(stem + ".png");
  const Image img = gradient(8, 8);
  ASSERT_TRUE(c_output_image(target.c_str(), specOf(img).c_str(), img.data.data(),
                             int32_t(img.data.size()), nullptr))
      << lastError();
  EXPECT_EQ(readRgba(target).width, 8);
  EXPECT_EQ(dir.entries().size(), 1u);
}

namespace {

// A JPEG with an EXIF block whose GPS directory holds a latitude of three rationals.
Bytes jpegWithGps(const Bytes& jpeg) {
  Bytes tiff = {'I', 'I', 42, 0, 8, 0, 0, 0};
  auto u16 = [&](uint32_t v) {
    tiff.push_back(uint8_t(v));
    tiff.push_back(uint8_t(v >> 8));
  };
  auto u32 = [&](uint32_t v) {
    u16(v & 0xFFFF);
    u16(v >> 16);
  };
  // IFD0 at 8: one entry, the GPS directory's offset (26).
  u16(1);
  u16(0x8825), u16(4), u32(1), u32(26);
  u32(0);
  // GPS directory at 26: LatitudeRef "N", Latitude at 56 (3 rationals).
  u16(2);
  u16(1), u16(2), u32(2), tiff.push_back('N'), tiff.push_back(0), u16(0);
  u16(2), u16(5), u32(3), u32(56);
  u32(0);
  for (uint32_t v : {48u, 1u, 51u, 1u, 2403u, 100u}) u32(v);
  Bytes app1 = {0xFF, 0xE1, 0, 0, 'E', 'x', 'i', 'f', 0, 0};
  app1.insert(app1.end(), tiff.begin(), tiff.end());
  app1[2] = uint8_t((app1.size() - 2) >> 8);
  app1[3] = uint8_t(app1.size() - 2);
  Bytes out(jpeg.begin(), jpeg.begin() + 2);
  out.insert(out.end(), app1.begin(), app1.end());
  out.insert(out.end(), jpeg.begin() + 2, jpeg.end());
  return out;
}

}  // namespace

// Metadata of several values comes as a JSON array, numbers as numbers.
TEST(Info, AttributesOfSeveralValuesAreArrays) {
  TempDir dir;
  const std::string plain = dir.file("plain.jpg"), gps = dir.file("gps.jpg");
  save(plain, gradient(16, 16, 3));
  writeBytes(gps, jpegWithGps(readBytes(plain)));
  nlohmann::json j = info(gps);
  ASSERT_FALSE(j.is_null()) << lastError();
  const nlohmann::json& a = j["attributes"];
  ASSERT_TRUE(a.contains("GPS:Latitude")) << a.dump();
  const nlohmann::json& lat = a["GPS:Latitude"];
  ASSERT_TRUE(lat.is_array()) << lat.dump();
  ASSERT_EQ(lat.size(), 3u);
  EXPECT_DOUBLE_EQ(lat[0].get<double>(), 48.0);
  EXPECT_DOUBLE_EQ(lat[1].get<double>(), 51.0);
  EXPECT_EQ(lat[2].get<double>(), 24.03);
  EXPECT_EQ(a["GPS:LatitudeRef"], "N");
}

namespace {

double psnr(const Image& a, const Image& b) {
  if (a.width != b.width || a.height != b.height || a.data.size() != b.data.size()) return 0;
  double sum = 0;
  for (size_t i = 0; i < a.data.size(); ++i) {
    const double d = double(a.data[i]) - double(b.data[i]);
    sum += d * d;
  }
  const double mse = sum / double(a.data.size());
  return mse == 0 ? 99 : 10 * std::log10(255.0 * 255.0 / mse);
}

}  // namespace

// A PNG or TIFF many times its thumbnail is averaged down as its rows are read: the thumbnail is
// of the size and orientation the whole picture gives, and as close to it as its decode then
// resize (the road the RGBA read of that size takes).
TEST(Thumbnail, LargePngAndTiffAreShrunkAsTheirRowsAreRead) {
  TempDir dir;
  const Image img = gradient(240, 168);
  for (const char* name : {"big.png", "big.tif"}) {
    for (int orientation : {1, 6}) {  // (PNG keeps no orientation)
      SCOPED_TRACE(std::string(name) + " orientation " + std::to_string(orientation));
      const std::string path = dir.file(name);
      save(path, img, nlohmann::json{{"Orientation", orientation}});
      const bool turned = info(path)["orientation"] == 6;  // PNG keeps no orientation
      int w = 30, h = 30;  // four times smaller each way: averaged by 4 as read
      const Bytes bytes = thumbnail(path, w, h, 0x1 | 0x2);  // oriented, PNG
      EXPECT_EQ(w, turned ? 21 : 30);
      EXPECT_EQ(h, turned ? 30 : 21);
      writeBytes(dir.file("thumb.png"), bytes);
      const Image thumb = readRgba(dir.file("thumb.png"));
      const Image whole = readRgba(path, 0, true, w, h);
      ASSERT_EQ(whole.width, w) << lastError();
      EXPECT_GT(psnr(thumb, whole), 40.0);
    }
  }
}

// Files of other kinds whose headers claim 18500x18500 pixels over some bytes are refused by every
// road with the reason, before anything of that size is made; the same headers over their own
// size read.
TEST(ClaimedSize, OtherKindsLargerThanTheirDataAreRefusedEverywhere) {
  TempDir dir;
  const struct {
    const char* kind;
    const char* ext;
  } kinds[] = {{"pnm", "pgm"}, {"bmp", "bmp"}, {"tga", "tga"}, {"tif", "tif"},
               {"tif-deflate", "tif"}, {"gif", "gif"}};
  for (const auto& k : kinds) {
    SCOPED_TRACE(k.kind);
    const std::string path = dir.file(std::string("claimed.") + k.ext);
    writeBytes(path, rastcore_hostile::claimedSizeFile(k.kind, 18500, 18500));
    const char* reason = "header claims 18500x18500 pixels, more than its";
    EXPECT_TRUE(info(path).is_null());
    EXPECT_TRUE(hasText(lastError(), reason)) << lastError();
    std::string error;
    EXPECT_EQ(readRgba(path, 0, false, 0, 0, &error).width, 0);
    EXPECT_TRUE(hasText(error, reason)) << error;
    int32_t len = 0, w = 300, h = 300;
    EXPECT_EQ(c_read_thumbnail(path.c_str(), &len, &w, &h, 0, 0, 0), nullptr);
    EXPECT_TRUE(hasText(lastError(), reason)) << lastError();
    EXPECT_FALSE(c_copy_image_to(path.c_str(), dir.file("out.png").c_str(), nullptr, 0, nullptr,
                                 nullptr));
    EXPECT_TRUE(hasText(lastError(), reason)) << lastError();

    // Sizes the bytes do hold (the Deflate one is no valid stream: it fails, for another reason).
    writeBytes(path, rastcore_hostile::claimedSizeFile(k.kind, 4, 4));
    error.clear();
    const Image small = readRgba(path, 0, false, 0, 0, &error);
    EXPECT_FALSE(hasText(error, "claims")) << error;
    if (std::string(k.kind) != "tif-deflate") {
      EXPECT_EQ(small.width, 4) << error;
    }
  }
}
