// Every road by which the library writes a file, once each on a small picture. Beside this suite,
// a build without sanitizers runs it under valgrind's memcheck (rastcore_writer_roads_memcheck):
// OpenImageIO is not instrumented, so the sanitizers cannot see it use memory of ours that it
// was handed (a proxy freed before the writer that closes through it).
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <utility>

#include "helpers.h"

using namespace rctest;

namespace {

// Writes `img` as `path` through c_output_image; the pixels read back within `tolerance` (mean
// difference of the colour channels; 0: every channel exact, alpha included).
void outputAndCheck(const std::string& path, const Image& img, double tolerance) {
  SCOPED_TRACE(path);
  ASSERT_TRUE(c_output_image(path.c_str(), specOf(img).c_str(), img.data.data(),
                             int32_t(img.data.size()), nullptr))
      << lastError();
  const Image back = readRgba(path);
  ASSERT_EQ(back.width, img.width) << lastError();
  if (tolerance == 0) EXPECT_EQ(maxDiff(back, img, img.channels), 0);
  else EXPECT_LE(meanDiff(back, img, 3), tolerance);
}

// Grey with an alpha of its own (never clear, so that no writer may drop the colour under it).
Image greyWithAlpha(int w, int h) {
  Image img{w, h, 2, Bytes(size_t(w) * h * 2)};
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      img.at(x, y)[0] = uint8_t((x * 255 / std::max(1, w - 1) + y * 3) % 256);
      img.at(x, y)[1] = uint8_t(128 + (x * 5 + y) % 128);
    }
  return img;
}

// A grey picture (with or without alpha) as RGBA: the grey in each of R, G and B, opaque
// without an alpha.
Image inColour(const Image& grey) {
  Image out{grey.width, grey.height, 4, Bytes(size_t(grey.width) * grey.height * 4)};
  for (int y = 0; y < grey.height; ++y)
    for (int x = 0; x < grey.width; ++x) {
      const unsigned char* g = grey.at(x, y);
      unsigned char* p = out.at(x, y);
      p[0] = p[1] = p[2] = g[0];
      p[3] = grey.channels == 2 ? g[1] : 255;
    }
  return out;
}

Image turnedHalf(const Image& img) {
  Image out = img;
  for (int y = 0; y < img.height; ++y)
    for (int x = 0; x < img.width; ++x)
      memcpy(out.at(img.width - 1 - x, img.height - 1 - y), img.at(x, y), size_t(img.channels));
  return out;
}

}  // namespace

TEST(WriterRoads, EachRoadWritesItsFile) {
  TempDir dir;
  const Image img = gradient(24, 16);
  // OpenImageIO's writers through our proxy (PNG, JPEG) and into a file in memory (SGI), TIFF
  // into memory, our own WebP writer. (Not HEIF: the AV1 decoder's code is more than valgrind
  // can translate.)
  outputAndCheck(dir.file("proxy.png"), img, 0);
  outputAndCheck(dir.file("proxy.jpg"), gradient(24, 16, 3), 8);
  outputAndCheck(dir.file("memory.sgi"), img, 0);
  outputAndCheck(dir.file("memory.tif"), img, 0);
  outputAndCheck(dir.file("ours.webp"), img, 10);

  // Conversions: OpenImageIO's writer, TIFF, our WebP writer, and our PNG writer of large
  // pictures, which deflates in bands.
  const std::string src = dir.file("proxy.png");
  for (const char* name : {"converted.bmp", "converted.tif", "converted.webp"}) {
    ASSERT_TRUE(c_copy_image_to(src.c_str(), dir.file(name).c_str(), nullptr, 0, nullptr, nullptr))
        << name << ": " << lastError();
    EXPECT_EQ(readRgba(dir.file(name)).width, img.width) << name;
  }
  const Image large = gradient(640, 600, 3);
  save(dir.file("large.ppm"), large);
  ASSERT_TRUE(c_copy_image_to(dir.file("large.ppm").c_str(), dir.file("bands.png").c_str(), nullptr,
                              0, nullptr, nullptr))
      << lastError();
  EXPECT_EQ(maxDiff(readRgba(dir.file("bands.png")), large, 3), 0);
  ASSERT_TRUE(c_transform(src.c_str(), dir.file("turned.png").c_str(), 1)) << lastError();
  EXPECT_EQ(readRgba(dir.file("turned.png")).width, img.height);

  // An animated WebP turned in place, through libwebp's animation encoder.
  const std::string moving = dir.file("moving.webp");
  writeWebpAnimation(moving, {img, blocks(24, 16, 2, 2)}, {100, 200}, 0);
  ASSERT_TRUE(c_transform(moving.c_str(), moving.c_str(), 1)) << lastError();
  EXPECT_EQ(c_get_image_count(moving.c_str()), 2);

  // Two pages through a write handle, as TIFF (through the page appender) and as GIF.
  const std::string spec = specOf(img);
  for (const char* name : {"pages.tif", "pages.gif"}) {
    const char* specs[] = {spec.c_str(), spec.c_str()};
    void* h = c_open_image_forwrite(dir.file(name).c_str(), 2, specs, 2);
    ASSERT_NE(h, nullptr) << name << ": " << lastError();
    for (int i = 0; i < 2; ++i)
      EXPECT_TRUE(c_write_image_subimage(h, i, spec.c_str(), img.data.data(),
                                         int32_t(img.data.size())))
          << name << ": " << lastError();
    ASSERT_TRUE(c_close_image_forwrite(h)) << name << ": " << lastError();
    EXPECT_EQ(c_get_image_count(dir.file(name).c_str()), 2) << name;
  }

  // An encode, through the proxy and through a file in memory.
  for (const char* ext : {"png", "sgi"}) {
    int32_t length = 0;
    unsigned char* bytes =
        c_encode_image(ext, spec.c_str(), img.data.data(), int32_t(img.data.size()), &length);
    ASSERT_NE(bytes, nullptr) << ext << ": " << lastError();
    writeBytes(dir.file(std::string("encoded.") + ext), Bytes(bytes, bytes + length));
    c_free_resource(bytes);
    EXPECT_EQ(maxDiff(readRgba(dir.file(std::string("encoded.") + ext)), img, 4), 0) << ext;
  }
}

// Pictures beyond their writers through each road (the writers' limits): refused before any
// writer sees them, nothing left behind; a grey WebP written by our writer on every road, and
// grey given in colour to the writers that take colour alone, every pixel kept.
TEST(WriterRoads, PicturesBeyondTheirWritersAreRefused) {
  TempDir dir;
  const struct {
    const char* ext;
    Image img;
    const char* refusal;  // null: written
    bool pixels = false;  // written: every pixel read back (grey in colour)
  } cases[] = {
      {"jpg", gradient(70000, 2, 3), "JPEG holds at most 65,500 pixels a side"},
      {"webp", gradient(16384, 2, 1), "WebP holds at most 16,383 pixels a side"},
      {"webp", gradient(24, 16, 1), nullptr},
      {"gif", gradient(65536, 2, 4), "GIF holds at most 65,535 pixels a side"},
      {"sgi", gradient(65535, 2, 3), "SGI holds at most 65,534 pixels a side"},
      {"gif", gradient(24, 16, 1), nullptr, true},
      {"dpx", greyWithAlpha(24, 16), nullptr, true},
      {"dpx", gradient(24, 16, 5), "DPX holds only grey, RGB or RGB with alpha pictures, and the "
                                   "picture is 5 channels"},
      {"fits", gradient(300, 1, 3), "FITS holds pictures of more than one channel only when they "
                                    "are at least 2 pixels high, and the picture is 300 x 1, RGB"},
  };
  for (const auto& c : cases) {
    // (PNG holds no more than four channels.)
    const std::string spec = specOf(c.img),
                      src = dir.file(c.img.channels > 4 ? "many.tif" : "source.png");
    const auto* px = c.img.data.data();
    const int32_t length = int32_t(c.img.data.size());
    save(src, c.img);
    const std::string dst = dir.file(std::string("written.") + c.ext);
    const char* specs[] = {spec.c_str()};
    int32_t n = 0;
    unsigned char* bytes = nullptr;
    void* h = nullptr;
    const std::pair<const char*, std::function<bool()>> roads[] = {
        {"output", [&] { return c_output_image(dst.c_str(), spec.c_str(), px, length, nullptr); }},
        {"encode",
         [&] {
           bytes = c_encode_image(c.ext, spec.c_str(), px, length, &n);
           if (bytes) writeBytes(dst, Bytes(bytes, bytes + n));
           c_free_resource(bytes);
           return bytes != nullptr;
         }},
        {"handle",
         [&] {
           h = c_open_image_forwrite(dst.c_str(), 1, specs, 1);
           return h && c_write_image_subimage(h, 0, spec.c_str(), px, length) &&
                  c_close_image_forwrite(h);
         }},
        {"convert",
         [&] { return c_copy_image_to(src.c_str(), dst.c_str(), nullptr, 0, nullptr, nullptr); }},
        {"transform", [&] { return c_transform(src.c_str(), dst.c_str(), 2); }},
        {"orientation", [&] { return c_modify_orientation(src.c_str(), dst.c_str(), 3); }},
    };
    for (const auto& [road, write] : roads) {
      SCOPED_TRACE(std::string(road) + " ." + c.ext + " " + std::to_string(c.img.width) + "x" +
                   std::to_string(c.img.height) + "x" + std::to_string(c.img.channels));
      const bool wrote = write();
      if (c.refusal) {
        EXPECT_FALSE(wrote);
        EXPECT_NE(lastError().find(c.refusal), std::string::npos) << lastError();
        EXPECT_FALSE(exists(dst));
      } else {
        ASSERT_TRUE(wrote) << lastError();
        const Image back = readRgba(dst);
        EXPECT_EQ(back.width, c.img.width);
        if (c.pixels) {
          const Image want = strcmp(road, "transform") == 0 ? turnedHalf(inColour(c.img))
                                                              : inColour(c.img);
          EXPECT_EQ(maxDiff(back, want, 4), 0);
        }
      }
      unlink(dst.c_str());
    }
    if (c.img.channels > 4) unlink(src.c_str());
  }
  // A grey JPEG converted to GIF (decoded by libjpeg-turbo, not through the roads above): the
  // pixels it shows, in colour.
  const std::string jpeg = dir.file("grey.jpg"), gif = dir.file("grey.gif");
  save(jpeg, gradient(40, 30, 1));
  ASSERT_TRUE(c_copy_image_to(jpeg.c_str(), gif.c_str(), nullptr, 0, nullptr, nullptr))
      << lastError();
  EXPECT_EQ(maxDiff(readRgba(gif), readRgba(jpeg), 4), 0);
  unlink(jpeg.c_str());
  unlink(gif.c_str());

  // An animation of frames too wide for WebP, and an indexed PNG wider than libpng reads.
  const Image wide = gradient(16384, 2, 1);
  const std::string spec = specOf(wide);
  const char* specs[] = {spec.c_str(), spec.c_str()};
  void* h = c_open_image_forwrite(dir.file("frames.tif").c_str(), 2, specs, 2);
  ASSERT_NE(h, nullptr) << lastError();
  for (int i = 0; i < 2; ++i)
    ASSERT_TRUE(c_write_image_subimage(h, i, spec.c_str(), wide.data.data(),
                                       int32_t(wide.data.size())));
  ASSERT_TRUE(c_close_image_forwrite(h)) << lastError();
  EXPECT_FALSE(c_copy_image_to(dir.file("frames.tif").c_str(), dir.file("moving.webp").c_str(),
                               nullptr, 0, nullptr, nullptr));
  EXPECT_NE(lastError().find("WebP holds at most 16,383 pixels a side"), std::string::npos)
      << lastError();
  const Bytes indices(1000001, 0);
  const unsigned char palette[3] = {1, 2, 3};
  EXPECT_FALSE(c_write_indexed_png_file(dir.file("indexed.png").c_str(), 1000001, 1, 1, palette, 3,
                                        indices.data(), int32_t(indices.size())));
  EXPECT_NE(lastError().find("PNG holds at most 1,000,000 pixels a side"), std::string::npos)
      << lastError();
  EXPECT_EQ(dir.entries().size(), 2u);  // the sources alone
}
