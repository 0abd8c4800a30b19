// TIFF to TIFF of several pages: what a conversion writes for each page is what converting that
// page alone writes, tag for tag and pixel for pixel, whichever way the library takes.
#include <tiffio.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "tests/rastcore/codec/helpers.h"

using namespace rctest;

namespace {

// A page of a TIFF made for a test: its pixels are a pattern of `seed`.
struct PageKind {
  int width = 8, height = 6, channels = 1, bits = 8;
  uint16_t compression = COMPRESSION_NONE;
  int rowsPerStrip = 1;
  int seed = 0;
  int orientation = 0;        // 0: no tag
  bool resolution = false;    // 300 x 150 dpi
  bool texts = false;         // description, software, date, page kind and number
  const char* artist = nullptr;
  bool tiled = false;
  bool floats = false;        // 32-bit float samples
};

std::vector<unsigned char> pixelsOf(const PageKind& k) {
  const int bytes = k.floats ? 4 : k.bits / 8;
  std::vector<unsigned char> px(size_t(k.width) * k.height * k.channels * bytes);
  for (size_t i = 0; i < px.size(); ++i) px[i] = uint8_t(i * 31 + size_t(k.seed) * 59 + i / 7);
  return px;
}

void writeTiff(const std::string& path, const std::vector<PageKind>& pages) {
  TIFF* t = TIFFOpen(path.c_str(), "w");
  ASSERT_NE(t, nullptr);
  for (const PageKind& k : pages) {
    TIFFSetField(t, TIFFTAG_IMAGEWIDTH, uint32_t(k.width));
    TIFFSetField(t, TIFFTAG_IMAGELENGTH, uint32_t(k.height));
    TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, uint16_t(k.channels));
    TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, uint16_t(k.floats ? 32 : k.bits));
    if (k.floats) TIFFSetField(t, TIFFTAG_SAMPLEFORMAT, SAMPLEFORMAT_IEEEFP);
    TIFFSetField(t, TIFFTAG_COMPRESSION, k.compression);
    TIFFSetField(t, TIFFTAG_PHOTOMETRIC,
                 k.channels >= 3 ? PHOTOMETRIC_RGB : PHOTOMETRIC_MINISBLACK);
    TIFFSetField(t, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
    if (k.compression == COMPRESSION_LZW || k.compression == COMPRESSION_ADOBE_DEFLATE)
      TIFFSetField(t, TIFFTAG_PREDICTOR, PREDICTOR_HORIZONTAL);
    if (k.channels == 2 || k.channels == 4) {
      const uint16_t alpha = EXTRASAMPLE_UNASSALPHA;
      TIFFSetField(t, TIFFTAG_EXTRASAMPLES, uint16_t(1), &alpha);
    }
    if (k.orientation) TIFFSetField(t, TIFFTAG_ORIENTATION, uint16_t(k.orientation));
    if (k.resolution) {
      TIFFSetField(t, TIFFTAG_XRESOLUTION, 300.0f);
      TIFFSetField(t, TIFFTAG_YRESOLUTION, 150.0f);
      TIFFSetField(t, TIFFTAG_RESOLUTIONUNIT, uint16_t(RESUNIT_INCH));
    }
    if (k.texts) {
      TIFFSetField(t, TIFFTAG_IMAGEDESCRIPTION, "a page");
      TIFFSetField(t, TIFFTAG_SOFTWARE, "scanner 2.1");
      TIFFSetField(t, TIFFTAG_DATETIME, "2001:02:03 04:05:06");
      TIFFSetField(t, TIFFTAG_SUBFILETYPE, uint32_t(FILETYPE_PAGE));
      TIFFSetField(t, TIFFTAG_PAGENUMBER, uint16_t(k.seed), uint16_t(9));
    }
    if (k.artist) TIFFSetField(t, TIFFTAG_ARTIST, k.artist);
    std::vector<unsigned char> px = pixelsOf(k);
    if (k.tiled) {
      TIFFSetField(t, TIFFTAG_TILEWIDTH, uint32_t(16));
      TIFFSetField(t, TIFFTAG_TILELENGTH, uint32_t(16));
      std::vector<unsigned char> tile(size_t(TIFFTileSize(t)));
      const size_t row = px.size() / size_t(k.height), tileRow = tile.size() / 16;
      for (int y = 0; y < k.height && y < 16; ++y)
        memcpy(&tile[size_t(y) * tileRow], &px[row * size_t(y)], std::min(row, tileRow));
      ASSERT_GE(TIFFWriteEncodedTile(t, 0, tile.data(), tmsize_t(tile.size())), 0);
    } else {
      TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, uint32_t(k.rowsPerStrip));
      const size_t row = px.size() / size_t(k.height);
      for (int y = 0, s = 0; y < k.height; y += k.rowsPerStrip, ++s) {
        const size_t rows = size_t(std::min(k.rowsPerStrip, k.height - y));
        ASSERT_GE(TIFFWriteEncodedStrip(t, uint32_t(s), &px[row * size_t(y)], tmsize_t(row * rows)),
                  0);
      }
    }
    ASSERT_TRUE(TIFFWriteDirectory(t));
  }
  TIFFClose(t);
}

// The entries of every directory of a little-endian classic TIFF, as stored: each tag's type,
// count and value bytes; and the pixels of each directory, decoded.
struct Directory {
  std::map<uint16_t, std::string> tags;  // "type/count/value bytes"
  std::string pixels;
};

std::string decoded(const std::string& path, int page) {
  TIFF* t = TIFFOpen(path.c_str(), "r");
  std::string px;
  if (t && TIFFSetDirectory(t, uint16_t(page)) && !TIFFIsTiled(t)) {
    std::vector<char> strip(size_t(TIFFStripSize(t)));
    for (uint32_t s = 0; s < TIFFNumberOfStrips(t); ++s) {
      const tmsize_t n = TIFFReadEncodedStrip(t, s, strip.data(), tmsize_t(strip.size()));
      if (n < 0) return "undecodable";
      px.append(strip.data(), size_t(n));
    }
  }
  if (t) TIFFClose(t);
  return px;
}

std::vector<Directory> directories(const std::string& path) {
  const Bytes f = readBytes(path);
  std::vector<Directory> dirs;
  auto u16 = [&](size_t at) { return uint32_t(f.at(at) | f.at(at + 1) << 8); };
  auto u32 = [&](size_t at) { return u16(at) | u16(at + 2) << 16; };
  if (f.size() < 8 || f[0] != 'I') return dirs;
  static const std::map<uint32_t, size_t> sizes = {{1, 1}, {2, 1},  {3, 2}, {4, 4},
                                                   {5, 8}, {11, 4}, {12, 8}};
  for (size_t off = u32(4); off != 0 && dirs.size() < 100; off = u32(off + 2 + 12 * u16(off))) {
    Directory d;
    for (uint32_t i = 0; i < u16(off); ++i) {
      const size_t e = off + 2 + 12 * i;
      const uint32_t tag = u16(e), type = u16(e + 2), count = u32(e + 4);
      const size_t size = sizes.count(type) ? sizes.at(type) * count : 4;
      const size_t at = size <= 4 ? e + 8 : u32(e + 8);
      std::string value(reinterpret_cast<const char*>(&f.at(at)), size);
      d.tags[uint16_t(tag)] = std::to_string(type) + "/" + std::to_string(count) + "/" + value;
    }
    d.pixels = decoded(path, int(dirs.size()));
    dirs.push_back(std::move(d));
  }
  return dirs;
}

std::vector<std::string> names(const TempDir& dir) {
  std::vector<std::string> all = dir.entries();
  std::sort(all.begin(), all.end());
  return all;
}

bool convert(const std::string& from, const std::string& to, const std::string& config) {
  return c_copy_image_to(from.c_str(), to.c_str(), config.data(), config.size(), nullptr, nullptr);
}

}  // namespace

// Pages of every kind the conversion writes in one pass, under configs of compression, fit and
// orientation: each page of the copy is the copy of that page alone (whose one page the
// library writes through OpenImageIO), tag for tag and pixel for pixel, but for where the strips
// lie, how many bytes zlib made of them, and the date stamped on a page without one.
TEST(TiffPages, EachPageIsWrittenAsThatPageAloneIs) {
  TempDir dir;
  auto three = [](PageKind k) {
    std::vector<PageKind> pages;
    for (int i = 0; i < 3; ++i) {
      k.seed = i + 1;
      pages.push_back(k);
      k.width += 3;  // pages of different sizes
    }
    return pages;
  };
  PageKind gray;
  gray.width = 5;
  gray.height = 4;
  PageKind rgb;
  rgb.width = 12;
  rgb.height = 9;
  rgb.channels = 3;
  rgb.compression = COMPRESSION_LZW;
  rgb.rowsPerStrip = 3;
  rgb.orientation = 6;
  rgb.resolution = true;
  rgb.texts = true;
  PageKind rgba16;
  rgba16.width = 10;
  rgba16.height = 7;
  rgba16.channels = 4;
  rgba16.bits = 16;
  rgba16.compression = COMPRESSION_ADOBE_DEFLATE;
  rgba16.rowsPerStrip = 4;
  PageKind grayAlpha;
  grayAlpha.width = 9;
  grayAlpha.height = 5;
  grayAlpha.channels = 2;
  grayAlpha.compression = COMPRESSION_DEFLATE;  // the older number of zip
  grayAlpha.rowsPerStrip = 2;
  const std::vector<std::pair<const char*, PageKind>> kinds = {
      {"gray, one row a strip", gray},
      {"RGB, LZW, turned, with resolution and texts", rgb},
      {"RGBA of 16 bits, zip", rgba16},
      {"gray and alpha, old zip", grayAlpha}};
  const char* configs[] = {"", R"({"compression":"zip"})",
                           R"({"compression":"packbits","width":6,"orient":true})",
                           R"({"compression":"lzw","height":4})", R"({"compression":"none"})"};
  for (const auto& [name, kind] : kinds) {
    const std::vector<PageKind> pages = three(kind);
    const std::string src = dir.file("pages.tif");
    writeTiff(src, pages);
    for (const char* config : configs) {
      SCOPED_TRACE(std::string(name) + " " + config);
      const std::string copy = dir.file("copy.tif");
      ASSERT_TRUE(convert(src, copy, config)) << lastError();
      const std::vector<Directory> written = directories(copy);
      ASSERT_EQ(written.size(), pages.size());
      EXPECT_EQ(c_get_image_count(copy.c_str()), 3) << lastError();
      for (size_t i = 0; i < pages.size(); ++i) {
        SCOPED_TRACE(i);
        const std::string one = dir.file("one.tif"), oneCopy = dir.file("one-copy.tif");
        writeTiff(one, {pages[i]});
        ASSERT_TRUE(convert(one, oneCopy, config)) << lastError();
        const std::vector<Directory> alone = directories(oneCopy);
        ASSERT_EQ(alone.size(), 1u);
        Directory a = alone[0], b = written[i];
        EXPECT_FALSE(a.pixels.empty());
        EXPECT_EQ(a.pixels, b.pixels);
        for (Directory* d : {&a, &b}) {
          d->tags.erase(273);
          d->tags.erase(279);
          if (!kind.texts) d->tags[306] = d->tags.count(306) ? d->tags[306].substr(0, 5) : "none";
        }
        EXPECT_EQ(a.tags, b.tags);
      }
    }
  }
}

// Turning and re-tagging every page of a file (c_transform, c_modify_orientation) go the same
// way: each page as that page alone.
TEST(TiffPages, TransformsWritePageForPageAsThePageAlone) {
  TempDir dir;
  std::vector<PageKind> pages(3);
  for (int i = 0; i < 3; ++i) {
    pages[size_t(i)].width = 6 + i;
    pages[size_t(i)].height = 4;
    pages[size_t(i)].channels = 3;
    pages[size_t(i)].compression = COMPRESSION_LZW;
    pages[size_t(i)].orientation = 8;
    pages[size_t(i)].seed = i;
  }
  const std::string src = dir.file("pages.tif"), copy = dir.file("copy.tif");
  const std::string one = dir.file("one.tif"), oneCopy = dir.file("one-copy.tif");
  writeTiff(src, pages);
  using Call = std::function<bool(const std::string&, const std::string&)>;
  auto transform = [](int t) -> Call {
    return [t](const std::string& a, const std::string& b) {
      return c_transform(a.c_str(), b.c_str(), t);
    };
  };
  const std::pair<const char*, Call> calls[] = {
      {"rotate", transform(1)},
      {"transverse", transform(7)},
      {"orientation", [](const std::string& a, const std::string& b) {
         return c_modify_orientation(a.c_str(), b.c_str(), 3);
       }}};
  for (const auto& [name, call] : calls) {
    SCOPED_TRACE(name);
    ASSERT_TRUE(call(src, copy)) << lastError();
    const std::vector<Directory> written = directories(copy);
    ASSERT_EQ(written.size(), 3u);
    for (size_t i = 0; i < pages.size(); ++i) {
      SCOPED_TRACE(i);
      writeTiff(one, {pages[i]});
      ASSERT_TRUE(call(one, oneCopy)) << lastError();
      const std::vector<Directory> alone = directories(oneCopy);
      ASSERT_EQ(alone.size(), 1u);
      Directory a = alone[0], b = written[i];
      EXPECT_EQ(a.pixels, b.pixels);
      for (Directory* d : {&a, &b}) {
        d->tags.erase(273);
        d->tags.erase(279);
        d->tags.erase(306);
      }
      EXPECT_EQ(a.tags, b.tags);
    }
  }
}

// Where a page or the config holds what only OpenImageIO's road writes, that road takes the whole
// file: the copy keeps it, page for page.
TEST(TiffPages, WhatOnlyTheGeneralRoadWritesIsKept) {
  TempDir dir;
  struct Case {
    const char* name;
    PageKind second;          // the second of three pages; the others plain
    const char* config;
    uint16_t tag;             // found in the copy's second page...
    std::string value;        // ...with this value ("type/count/bytes" as stored; "": any)
  };
  PageKind artist, floats, tiled, plain;
  artist.artist = "someone";
  floats.floats = true;
  tiled.tiled = true;
  using namespace std::string_literals;
  const Case cases[] = {
      {"a tag of its own", artist, "", 315, "2/8/someone\0"s},
      {"float samples", floats, "", 258, "3/1/\x20\0"s},
      {"tiles", tiled, "", 322, ""},
      {"attributes in the config", plain, R"({"attributes":{"Artist":"me"}})", 315, "2/3/me\0"s},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PageKind first, third;
    first.seed = 1;
    third.seed = 3;
    PageKind second = c.second;
    second.seed = 2;
    const std::string src = dir.file("pages.tif"), copy = dir.file("copy.tif");
    writeTiff(src, {first, second, third});
    ASSERT_TRUE(convert(src, copy, c.config)) << lastError();
    const std::vector<Directory> written = directories(copy);
    ASSERT_EQ(written.size(), 3u);
    ASSERT_EQ(written[1].tags.count(c.tag), 1u);
    if (!c.value.empty()) {
      EXPECT_EQ(written[1].tags.at(c.tag), c.value);
    }
    for (int page : {0, 2}) {
      const Image px = readRgba(copy, page);
      ASSERT_EQ(px.width, 8) << lastError();
      EXPECT_EQ(px.data[0], pixelsOf(page == 0 ? first : third)[0]);
    }
    EXPECT_EQ(names(dir), (std::vector<std::string>{"copy.tif", "pages.tif"}));
  }
}

// A conversion of many pages stops when asked, between pages, and leaves no file behind.
TEST(TiffPages, CancelledBetweenPagesLeavesNothing) {
  TempDir dir;
  PageKind k;
  std::vector<PageKind> pages(40, k);
  const std::string src = dir.file("pages.tif"), copy = dir.file("copy.tif");
  writeTiff(src, pages);
  static int calls;
  calls = 0;
  auto quitAfterTen = [](const char*) { return ++calls > 10; };
  EXPECT_FALSE(c_copy_image_to(src.c_str(), copy.c_str(), nullptr, 0, quitAfterTen, nullptr));
  EXPECT_EQ(lastError(), "cancelled");
  EXPECT_GT(calls, 10);
  EXPECT_EQ(names(dir), std::vector<std::string>{"pages.tif"});
}
