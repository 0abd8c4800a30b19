// What a GIF written by the library keeps: a picture of few colours exactly, pixels of alpha
// under half as transparent, many colours as a palette of the picture's own dithered over it,
// the frames of an animation with each one's time, and the file it replaces when it is cancelled.
#include <algorithm>
#include <set>

#include <unistd.h>

#include "helpers.h"

using namespace rctest;
using nlohmann::json;

namespace {

// `count` colours (count <= 256*256) in rows of stripes, alpha as `alphaOf` says.
Image fewColours(int count, uint8_t (*alphaOf)(int x, int y)) {
  Image img{64, 40, 4, Bytes(size_t(64) * 40 * 4)};
  for (int y = 0; y < img.height; ++y)
    for (int x = 0; x < img.width; ++x) {
      const int k = (y * img.width + x) % count;
      unsigned char* p = img.at(x, y);
      p[0] = uint8_t(k * 37);
      p[1] = uint8_t(k);
      p[2] = uint8_t(255 - k / 2);
      p[3] = alphaOf(x, y);
    }
  return img;
}

uint8_t opaque(int, int) { return 255; }
// Clear, nearly clear, half and opaque, in columns.
uint8_t someClear(int x, int) {
  static const uint8_t kAlpha[] = {0, 127, 128, 255};
  return kAlpha[x % 4];
}

// What a GIF shows of `img`: its colour where alpha is at least 128, nothing elsewhere.
Image shown(const Image& img) {
  Image out = img;
  for (int y = 0; y < out.height; ++y)
    for (int x = 0; x < out.width; ++x) {
      unsigned char* p = out.at(x, y);
      if (p[3] >= 128) p[3] = 255;
      else p[0] = p[1] = p[2] = p[3] = 0;
    }
  return out;
}

// Writes `img` as a GIF through the road named.
void writeThrough(const std::string& road, const std::string& path, const Image& img) {
  const std::string spec = specOf(img);
  const int32_t length = int32_t(img.data.size());
  if (road == "output") {
    ASSERT_TRUE(c_output_image(path.c_str(), spec.c_str(), img.data.data(), length, nullptr))
        << lastError();
  } else if (road == "encode") {
    int32_t n = 0;
    unsigned char* bytes = c_encode_image("gif", spec.c_str(), img.data.data(), length, &n);
    ASSERT_NE(bytes, nullptr) << lastError();
    writeBytes(path, Bytes(bytes, bytes + n));
    c_free_resource(bytes);
  } else if (road == "handle") {
    const char* specs[] = {spec.c_str()};
    void* h = c_open_image_forwrite(path.c_str(), 1, specs, 1);
    ASSERT_NE(h, nullptr) << lastError();
    EXPECT_TRUE(c_write_image_subimage(h, 0, spec.c_str(), img.data.data(), length)) << lastError();
    ASSERT_TRUE(c_close_image_forwrite(h)) << lastError();
  } else {  // convert, from a PNG of it
    const std::string png = path + ".png";
    save(png, img);
    ASSERT_TRUE(c_copy_image_to(png.c_str(), path.c_str(), nullptr, 0, nullptr, nullptr))
        << lastError();
    unlink(png.c_str());
  }
}

// A picture of 256 colours or fewer (255 with transparency) keeps them exactly, on every road;
// alpha under 128 is transparent, the rest opaque.
TEST(GifFiles, FewColoursAreKeptExactlyAndAlphaUnderHalfIsClear) {
  TempDir dir;
  const struct {
    const char* name;
    Image img;
  } pictures[] = {
      {"256 opaque", fewColours(256, opaque)},
      {"255 and clear", fewColours(255, someClear)},
      {"2 and clear", fewColours(2, someClear)},
  };
  for (const char* road : {"output", "encode", "handle", "convert"})
    for (const auto& p : pictures) {
      SCOPED_TRACE(std::string(road) + ", " + p.name);
      const std::string path = dir.file("few.gif");
      writeThrough(road, path, p.img);
      const Image back = readRgba(path);
      ASSERT_EQ(back.width, p.img.width) << lastError();
      EXPECT_EQ(maxDiff(back, shown(p.img), 4), 0);
    }
}

// A picture of 65,536 colours: a palette of 256 of its own, and dithering that keeps every
// small area's colour (the mean of 4 x 4 blocks) close to the picture's.
TEST(GifFiles, ManyColoursAreDitheredOverAPaletteOfThePicture) {
  TempDir dir;
  Image img{256, 256, 3, Bytes(size_t(256) * 256 * 3)};
  for (int y = 0; y < 256; ++y)
    for (int x = 0; x < 256; ++x) {
      unsigned char* p = img.at(x, y);
      p[0] = uint8_t(x);
      p[1] = uint8_t(y);
      p[2] = uint8_t((x + y) / 2);
    }
  const std::string path = dir.file("many.gif");
  writeThrough("output", path, img);
  const Image back = readRgba(path);
  ASSERT_EQ(back.width, 256) << lastError();
  std::set<uint32_t> colours;
  for (int y = 0; y < 256; ++y)
    for (int x = 0; x < 256; ++x) {
      const unsigned char* p = back.at(x, y);
      colours.insert(uint32_t(p[0]) << 16 | uint32_t(p[1]) << 8 | p[2]);
      ASSERT_EQ(p[3], 255);
    }
  EXPECT_GT(colours.size(), 200u);
  EXPECT_LE(colours.size(), 256u);
  EXPECT_LE(meanDiff(back, img, 3), 6.0);
  auto shrunk = [](const Image& from) {
    Image out{64, 64, 3, Bytes(size_t(64) * 64 * 3)};
    for (int y = 0; y < 64; ++y)
      for (int x = 0; x < 64; ++x)
        for (int c = 0; c < 3; ++c) {
          int sum = 0;
          for (int j = 0; j < 4; ++j)
            for (int i = 0; i < 4; ++i) sum += from.at(x * 4 + i, y * 4 + j)[c];
          out.at(x, y)[c] = uint8_t((sum + 8) / 16);
        }
    return out;
  };
  EXPECT_LE(meanDiff(shrunk(back), shrunk(img), 3), 1.5);
}

// Frames through a write handle, each with its own time and one with clear pixels: each frame
// reads back as written (the clear pixels show nothing of the frame before), each with its time,
// the animation played for ever; carried to another GIF and to WebP, the times stay.
TEST(GifFiles, AnAnimationKeepsEachFrameWithItsTime) {
  TempDir dir;
  const Image frames[] = {fewColours(7, opaque), fewColours(30, someClear), blocks(64, 40, 3, 2)};
  const int times[] = {10, 25, 7};  // hundredths of a second
  std::vector<std::string> specs;
  for (int i = 0; i < 3; ++i) specs.push_back(specOf(frames[i], json{{"gif:DelayTime", times[i]}}));
  const char* texts[] = {specs[0].c_str(), specs[1].c_str(), specs[2].c_str()};
  const std::string path = dir.file("moving.gif");
  void* h = c_open_image_forwrite(path.c_str(), 3, texts, 3);
  ASSERT_NE(h, nullptr) << lastError();
  for (int i = 0; i < 3; ++i)
    ASSERT_TRUE(c_write_image_subimage(h, i, texts[i], frames[i].data.data(),
                                       int32_t(frames[i].data.size())))
        << lastError();
  ASSERT_TRUE(c_close_image_forwrite(h)) << lastError();

  // Played for ever: the Netscape block's count is 0.
  const Bytes file = readBytes(path);
  const std::string text(file.begin(), file.end());
  const size_t at = text.find("NETSCAPE2.0");
  ASSERT_NE(at, std::string::npos);
  EXPECT_EQ(text.substr(at + 11, 4), std::string("\x03\x01\x00\x00", 4));

  const std::string again = dir.file("again.gif");
  ASSERT_TRUE(c_copy_image_to(path.c_str(), again.c_str(), nullptr, 0, nullptr, nullptr))
      << lastError();
  for (const std::string& gif : {path, again}) {
    SCOPED_TRACE(gif);
    ASSERT_EQ(c_get_image_count(gif.c_str()), 3) << lastError();
    for (int i = 0; i < 3; ++i) {
      EXPECT_EQ(maxDiff(readRgba(gif, i), shown(frames[i]), 4), 0) << "frame " << i;
      EXPECT_EQ(info(gif, i)["attributes"]["FramesPerSecond"], json::array({100, times[i]}))
          << "frame " << i;
    }
  }
  const std::string webp = dir.file("moving.webp");
  ASSERT_TRUE(c_copy_image_to(path.c_str(), webp.c_str(), nullptr, 0, nullptr, nullptr))
      << lastError();
  EXPECT_EQ(readWebpAnimation(webp).frameMs, (std::vector<int>{100, 250, 70}));
}

// A conversion to GIF cancelled while it writes leaves the file it was to replace as it was.
TEST(GifFiles, ACancelledConversionKeepsTheTarget) {
  TempDir dir;
  const std::string png = dir.file("big.png"), gif = dir.file("old.gif");
  save(png, gradient(1200, 1200, 3));
  const Bytes old = {'o', 'l', 'd'};
  writeBytes(gif, old);
  // Asked once before the picture is read and once after: stopped while the GIF is written.
  static int asked;
  asked = 0;
  auto quit = [](const char*) -> bool { return ++asked > 3; };
  EXPECT_FALSE(c_copy_image_to(png.c_str(), gif.c_str(), nullptr, 0, quit, nullptr));
  EXPECT_EQ(lastError(), "cancelled");
  EXPECT_GT(asked, 3);
  EXPECT_EQ(readBytes(gif), old);
  EXPECT_EQ(dir.entries().size(), 2u);
}

}  // namespace
