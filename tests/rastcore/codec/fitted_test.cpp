// Conversions of large pictures: each fitted picture read at the size it needs (a JPEG fitted as
// it is decoded, the others averaged down as their rows come), PNGs deflated in bands.
#include <OpenImageIO/imageio.h>
#include <png.h>
#include <tiffio.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <string>
#include <utility>

#include "gif_files.h"
#include "helpers.h"
#include "png_bytes.h"

using namespace rctest;
using nlohmann::json;

namespace {

bool convert(const std::string& src, const std::string& dst, const std::string& config = "",
             rastcore_quit_fn quit = nullptr) {
  return c_copy_image_to(src.c_str(), dst.c_str(), config.data(), config.size(), quit, nullptr);
}

// A photo-like RGB picture: smooth light, waves of several lengths, hard edges.
Image photo(int w, int h) {
  Image img{w, h, 3, Bytes(size_t(w) * h * 3)};
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      unsigned char* p = img.at(x, y);
      const bool edge = (x / 90 + y / 70) % 5 == 0;
      p[0] = uint8_t(40 + 150 * x / w + (edge ? 50 : 0));
      p[1] = uint8_t(128 + 60 * std::sin(x / 23.0) * std::cos(y / 31.0));
      p[2] = uint8_t(128 + 50 * std::sin((x + 2 * y) / 9.0));
    }
  return img;
}

double psnr(const Image& a, const Image& b) {
  if (a.width != b.width || a.height != b.height || a.data.size() != b.data.size()) return 0;
  double sum = 0;
  for (size_t i = 0; i < a.data.size(); ++i) {
    if (i % 4 == 3) continue;  // alpha
    const double d = double(a.data[i]) - double(b.data[i]);
    sum += d * d;
  }
  const double mse = sum / double(a.data.size() / 4 * 3);
  return mse == 0 ? 99 : 10 * std::log10(255.0 * 255.0 / mse);
}

// The chunks of a PNG file in order, as (type, data).
std::vector<std::pair<std::string, Bytes>> chunksOf(const Bytes& png) {
  std::vector<std::pair<std::string, Bytes>> chunks;
  size_t at = 8;
  while (at + 12 <= png.size()) {
    const size_t length = size_t(png[at]) << 24 | size_t(png[at + 1]) << 16 |
                          size_t(png[at + 2]) << 8 | png[at + 3];
    if (at + 12 + length > png.size()) break;
    chunks.emplace_back(std::string(png.begin() + long(at) + 4, png.begin() + long(at) + 8),
                        Bytes(png.begin() + long(at) + 8, png.begin() + long(at + 8 + length)));
    at += length + 12;
  }
  return chunks;
}

// A JPEG fitted into a box comes out of the size, orientation and picture of the general road,
// which decodes the whole picture and resizes it (here: a TIFF of the same decoded pixels and
// tag), whether the decoder's scale alone reaches the size, the scaled picture is averaged down
// from there, or the picture is only turned.
TEST(FittedJpeg, SizeOrientationAndPictureAreTheWholeDecodesResized) {
  TempDir dir;
  const Image img = photo(640, 480);
  const struct {
    int orientation;
    const char* config;
    int w, h;
  } cases[] = {
      {1, R"({"width":200,"height":200})", 200, 150},  // decoded at 3/8, then averaged
      {1, R"({"width":160})", 160, 120},               // the decoder's 1/4 exactly
      {6, R"({"width":120,"height":120,"orient":true})", 90, 120},
      {8, R"({"height":400,"orient":true})", 300, 400},
      {6, R"({"width":350})", 350, 263},  // not turned: fitted as stored, the tag kept
      {3, R"({"width":2000,"height":2000,"orient":true})", 640, 480},  // only turned
      {1, R"({"width":9,"height":9})", 9, 7},  // the decoder's 1/8, then a box average
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.config) + " orientation " + std::to_string(c.orientation));
    const std::string jpg = dir.file("photo.jpg"), tif = dir.file("whole.tif");
    save(jpg, img, json{{"Orientation", c.orientation}});
    save(tif, readRgba(jpg), json{{"Orientation", c.orientation}});
    ASSERT_TRUE(convert(jpg, dir.file("fitted.tif"), c.config)) << lastError();
    ASSERT_TRUE(convert(tif, dir.file("resized.tif"), c.config)) << lastError();
    const json fitted = info(dir.file("fitted.tif")), resized = info(dir.file("resized.tif"));
    EXPECT_EQ(fitted["width"], c.w);
    EXPECT_EQ(fitted["height"], c.h);
    EXPECT_EQ(fitted["width"], resized["width"]);
    EXPECT_EQ(fitted["height"], resized["height"]);
    EXPECT_EQ(fitted["orientation"], resized["orientation"]);
    EXPECT_GT(psnr(readRgba(dir.file("fitted.tif")), readRgba(dir.file("resized.tif"))), 31.0);
  }
}

// `img` (RGB) widened to 16 bits, each value v as v * 257 + (x + y) % 199: values a picture of 8
// bits cannot hold.
void writePng16(const std::string& path, const Image& img) {
  writeBytes(path, pngBytes({img.width, img.height, PNG_COLOR_TYPE_RGB, 16, false},
                            [&](int y, unsigned char* row) {
                              for (int x = 0; x < img.width; ++x)
                                for (int c = 0; c < 3; ++c) {
                                  const int v = img.at(x, y)[c] * 257 + (x + y) % 199;
                                  const int clamped = std::min(v, 65535);
                                  row[(x * 3 + c) * 2] = uint8_t(clamped >> 8);
                                  row[(x * 3 + c) * 2 + 1] = uint8_t(clamped & 255);
                                }
                            }));
}

// Of a file of 16 bits, how many of its values a picture of 8 bits cannot hold (not v * 257).
size_t valuesPast8Bits(const std::string& path) {
  auto in = OIIO::ImageInput::open(path);
  if (!in) return 0;
  const OIIO::ImageSpec spec = in->spec();
  std::vector<uint16_t> values(size_t(spec.width) * spec.height * spec.nchannels);
  if (!in->read_image(0, 0, 0, spec.nchannels, OIIO::TypeDesc::UINT16, values.data())) return 0;
  size_t past = 0;
  for (uint16_t v : values) past += v % 257 != 0;
  return past;
}

// A TIFF of two pages of `img` (the second half its size), 8-bit RGB in strips, through libtiff.
void writeTwoPages(const std::string& path, const Image& img) {
  TIFF* t = TIFFOpen(path.c_str(), "w");
  ASSERT_NE(t, nullptr);
  for (int page = 0; page < 2; ++page) {
    const int w = img.width >> page, h = img.height >> page;
    TIFFSetField(t, TIFFTAG_IMAGEWIDTH, uint32_t(w));
    TIFFSetField(t, TIFFTAG_IMAGELENGTH, uint32_t(h));
    TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, uint16_t(3));
    TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, uint16_t(8));
    TIFFSetField(t, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_RGB);
    TIFFSetField(t, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
    TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, uint32_t(16));
    TIFFSetField(t, TIFFTAG_SUBFILETYPE, FILETYPE_PAGE);
    std::vector<unsigned char> row(size_t(w) * 3);
    for (int y = 0; y < h; ++y) {
      for (int x = 0; x < w; ++x) memcpy(&row[size_t(x) * 3], img.at(x << page, y << page), 3);
      TIFFWriteScanline(t, row.data(), uint32_t(y), 0);
    }
    TIFFWriteDirectory(t);
  }
  TIFFClose(t);
}

// A conversion that makes the picture smaller reads it at the size it needs, and makes the
// picture the whole one makes resized (the library's resize of the whole picture as read, turned
// where asked): the same pixels where the picture is of 8 bits and the target keeps them, close
// to them where an interlaced PNG is read from its first passes, a GIF's frame or a PNM before
// their readers are opened, or a picture of more bits averaged as floats and resized by
// OpenImageIO (whose values past 8 bits it keeps); each page of a file of several.
TEST(FittedConversions, MakeThePictureOfTheWholeResized) {
  TempDir dir;
  const Image img = photo(1200, 900);
  Image rgba{img.width, img.height, 4, {}};
  for (int y = 0; y < img.height; ++y)
    for (int x = 0; x < img.width; ++x) {
      rgba.data.insert(rgba.data.end(), img.at(x, y), img.at(x, y) + 3);
      rgba.data.push_back(uint8_t(255 - 100 * y / img.height));
    }
  struct Case {
    const char* name;
    std::function<void(const std::string&)> make;
    const char* src;
    const char* dst;
    const char* config;
    int w, h;
    bool exact;  // else: a PSNR above 31 dB
  };
  const Case cases[] = {
      {"PNG to PNG", [&](auto& p) { save(p, img); }, "a.png", "a-out.png", R"({"width":300,"height":300})", 300, 225, true},
      {"interlaced PNG with alpha to TIFF", [&](auto& p) {
         writeBytes(p, pngBytes({rgba.width, rgba.height, PNG_COLOR_TYPE_RGBA, 8, true},
                                [&](int y, unsigned char* row) { memcpy(row, rgba.at(0, y), size_t(rgba.width) * 4); }));
       }, "b.png", "b-out.tif", R"({"width":250})", 250, 188, false},
      {"TIFF turned (6), made upright, to PNG", [&](auto& p) { save(p, img, {{"Orientation", 6}}, R"({"compression":"zip"})"); }, "c.tif", "c-out.png", R"({"width":200,"height":200,"orient":true})", 150, 200, true},
      {"TIFF turned (8), not made upright, to TIFF", [&](auto& p) { save(p, img, {{"Orientation", 8}}); }, "d.tif", "d-out.tif", R"({"height":300})", 400, 300, true},
      {"grey TIFF to JPEG", [&](auto& p) { save(p, gradient(1200, 900, 1)); }, "e.tif", "e-out.jpg", R"({"width":320})", 320, 240, false},
      {"16-bit PNG to 16-bit TIFF", [&](auto& p) { writePng16(p, img); }, "f.png", "f-out.tif", R"({"width":300})", 300, 225, false},
      {"half EXR to PNG", [&](auto& p) { save(p, rgba, nullptr, nullptr); }, "g.exr", "g-out.png", R"({"width":300})", 300, 225, false},
      {"GIF to PNG", [&](auto& p) { ASSERT_TRUE(writeGif(p, 1200, 900, img, {0, 0, 1200, 900})); }, "h.gif", "h-out.png", R"({"width":300})", 300, 225, true},
      {"binary PPM to TGA", [&](auto& p) { save(p, img); }, "i.ppm", "i-out.tga", R"({"width":300})", 300, 225, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string src = dir.file(c.src), dst = dir.file(c.dst);
    c.make(src);
    if (HasFatalFailure()) return;
    ASSERT_TRUE(convert(src, dst, c.config)) << lastError();
    const json j = info(dst);
    EXPECT_EQ(j["width"], c.w);
    EXPECT_EQ(j["height"], c.h);
    const bool upright = std::string(c.config).find("orient") != std::string::npos;
    const Image whole = readRgba(src, 0, upright);
    ASSERT_GT(whole.width, 0) << lastError();
    const Image expected = resizedWhole(whole, c.w, c.h);
    const Image made = readRgba(dst);
    if (c.exact) {
      EXPECT_EQ(maxDiff(made, expected, 4), 0);
    } else {
      EXPECT_GT(psnr(made, expected), 31.0);
    }
    if (std::string(c.src) == "d.tif") {
      EXPECT_EQ(j["orientation"], 8);
    }
    if (std::string(c.src) == "c.tif") {
      EXPECT_EQ(j["orientation"], 1);
    }
    if (std::string(c.src) == "f.png") {
      EXPECT_EQ(j["pixelformat"], "uint16");
      EXPECT_GT(valuesPast8Bits(dst), size_t(c.w * c.h));
    }
  }

  // Each page of a TIFF of several, fitted.
  const std::string pages = dir.file("pages.tif"), out = dir.file("pages-out.tif");
  writeTwoPages(pages, img);
  if (HasFatalFailure()) return;
  ASSERT_TRUE(convert(pages, out, R"({"width":240})")) << lastError();
  ASSERT_EQ(c_get_image_count(out.c_str()), 2);
  for (int page = 0; page < 2; ++page) {
    SCOPED_TRACE(page);
    const json j = info(out, page);
    EXPECT_EQ(j["width"], 240);
    EXPECT_EQ(j["height"], 180);
    EXPECT_EQ(maxDiff(readRgba(out, page), resizedWhole(readRgba(pages, page), 240, 180), 4), 0);
  }
}

// The EXIF, the profile and the quality reach a fitted WebP as they reach a whole one.
TEST(FittedJpeg, WebpKeepsTheTagsAndTheQuality) {
  TempDir dir;
  Bytes profile;
  const std::string src = cameraJpeg(dir, profile, photo(800, 600), "camera.jpg");
  std::vector<size_t> sizes;
  for (int quality : {30, 90}) {
    const std::string dst = dir.file("q" + std::to_string(quality) + ".webp");
    ASSERT_TRUE(convert(src, dst,
                        json{{"width", 200}, {"height", 200}, {"orient", true},
                             {"quality", quality}}.dump()))
        << lastError();
    const json j = info(dst);
    EXPECT_EQ(j["width"], 150);
    EXPECT_EQ(j["height"], 200);
    EXPECT_EQ(j["orientation"], 1);
    EXPECT_EQ(j["attributes"]["Model"], "TestCam 9");
    EXPECT_EQ(j["attributes"]["ICCProfile"], json(profile));
    sizes.push_back(readBytes(dst).size());
  }
  EXPECT_LT(sizes[0], sizes[1]);
}

// A large PNG is deflated in bands: it reads back exactly, in several IDAT chunks, with the very
// chunks OpenImageIO's writer puts around a small one of the same tags, at the zlib level asked.
TEST(PngInBands, ReadsBackExactlyWithTheWritersChunksAndLevel) {
  TempDir dir;
  Bytes profile;
  const std::string small = cameraJpeg(dir, profile);
  const std::string big = cameraJpeg(dir, profile, photo(1200, 900), "big.jpg");
  ASSERT_TRUE(convert(small, dir.file("small.png"))) << lastError();
  ASSERT_TRUE(convert(big, dir.file("big.png"))) << lastError();
  auto around = [](const Bytes& png, int* idats) {
    std::vector<std::pair<std::string, Bytes>> kept;
    for (auto& c : chunksOf(png)) {
      if (c.first == "IDAT") ++*idats;
      if (c.first != "IHDR" && c.first != "IDAT") kept.push_back(std::move(c));
    }
    return kept;
  };
  int smallIdats = 0, bigIdats = 0;
  const auto expected = around(readBytes(dir.file("small.png")), &smallIdats);
  EXPECT_EQ(around(readBytes(dir.file("big.png")), &bigIdats), expected);
  EXPECT_GT(bigIdats, 2);
  int profiles = 0;
  for (const auto& c : expected) profiles += c.first == "iCCP";
  EXPECT_EQ(profiles, 1);
  EXPECT_EQ(info(dir.file("big.png"))["attributes"]["Model"], "TestCam 9");
  const Image decoded = readRgba(big);
  EXPECT_EQ(maxDiff(readRgba(dir.file("big.png")), decoded, 4), 0);

  // Grey, and the zlib levels.
  const std::string grey = dir.file("grey.tif");
  save(grey, gradient(1500, 800, 1));
  std::vector<size_t> sizes;
  for (const char* level : {"zip:0", "zip:9"}) {
    SCOPED_TRACE(level);
    const std::string dst = dir.file(std::string(level).substr(4) + ".png");
    ASSERT_TRUE(convert(grey, dst, json{{"compression", level}}.dump())) << lastError();
    EXPECT_EQ(maxDiff(readRgba(dst), readRgba(grey), 4), 0);
    sizes.push_back(readBytes(dst).size());
  }
  EXPECT_GT(sizes[0], size_t(1500 * 800));  // stored
  EXPECT_LT(sizes[1], sizes[0] / 4);
}

int g_calls = 0, g_quitAt = 0;
bool quitAt(const char*) { return ++g_calls >= g_quitAt; }

// Cancelling while the bands are written leaves neither the file nor a part of it.
TEST(PngInBands, CancelInTheMiddleLeavesNothing) {
  TempDir dir;
  save(dir.file("big.tif"), photo(1200, 900));
  for (int at : {4, 6}) {
    g_calls = 0;
    g_quitAt = at;
    EXPECT_FALSE(convert(dir.file("big.tif"), dir.file("out.png"), "", quitAt));
    EXPECT_EQ(lastError(), "cancelled");
    // The check is asked between the bands by the worker that writes them, and by the watch
    // over that worker while the program waits: the first that hears "stop" ends the call, and
    // the other may ask once more meanwhile, never more.
    EXPECT_GE(g_calls, at);
    EXPECT_LE(g_calls, at + 1);
    EXPECT_EQ(dir.entries(), std::vector<std::string>{"big.tif"});
  }
}

}  // namespace
