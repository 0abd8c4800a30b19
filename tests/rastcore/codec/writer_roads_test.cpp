// Every road by which the library writes a file, once each on a small picture. Beside this suite,
// a build without sanitizers runs it under valgrind's memcheck (rastcore_writer_roads_memcheck):
// OpenImageIO is not instrumented, so the sanitizers cannot see it use memory of ours that it
// was handed (a proxy freed before the writer that closes through it).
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
