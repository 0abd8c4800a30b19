// Files of many frames or pages along every road that carries them (GIF, WebP, TIFF, read and
// written, counted and described): each frame comes back whole and in its place, and a TIFF's
// first page keeps its own EXIF whatever the pages after it carry.
#include <string>
#include <vector>

#include "helpers.h"

using namespace rctest;
using nlohmann::json;

namespace {

// Frames of kStripes black or white stripes, frame i's stripes spelling i in binary (the
// lowest bit leftmost), on a background that changes with i as well: no two frames alike, and
// the frame a picture is can be read back from it even after lossy compression.
constexpr int kStripes = 10, kStripeW = 4, kHeight = 8;
constexpr int kFrameCount = 300;

Image frame(int i) {
  Image img;
  img.width = kStripes * kStripeW;
  img.height = kHeight;
  img.channels = 3;
  img.data.resize(size_t(img.width) * img.height * 3);
  for (int y = 0; y < img.height; ++y)
    for (int x = 0; x < img.width; ++x) {
      unsigned char* p = img.at(x, y);
      const bool on = (i >> (x / kStripeW)) & 1;
      p[0] = p[1] = on ? 255 : 0;
      // Blue in the stripes' middle rows only, so that the frame's colours vary past its bits.
      p[2] = y >= 2 && y < 6 ? uint8_t(on ? 255 : 0) : uint8_t((i % 5) * 60);
    }
  return img;
}

// The frame a picture read back is (from the stripes' centres), -1 if it is none.
int frameNumber(const Image& img) {
  if (img.width != kStripes * kStripeW || img.height != kHeight) return -1;
  int n = 0;
  for (int b = 0; b < kStripes; ++b) {
    const unsigned char* p = img.at(b * kStripeW + kStripeW / 2, kHeight / 2);
    if (p[0] > 127) n |= 1 << b;
  }
  return n;
}

std::string specText() {
  return json{{"width", kStripes * kStripeW}, {"height", kHeight}, {"nchannels", 3}}.dump();
}

// `count` frames through a write handle.
void writeFrames(const std::string& path, int count) {
  const std::string spec = specText();
  std::vector<const char*> specs(size_t(count), spec.c_str());
  void* h = c_open_image_forwrite(path.c_str(), count, specs.data(), count);
  ASSERT_NE(h, nullptr) << lastError();
  for (int i = 0; i < count; ++i) {
    const Image img = frame(i);
    ASSERT_TRUE(c_write_image_subimage(h, i, spec.c_str(), img.data.data(),
                                       int32_t(img.data.size())))
        << "frame " << i << ": " << lastError();
  }
  ASSERT_TRUE(c_close_image_forwrite(h)) << lastError();
}

// Every frame of `path` read alone is the frame written in its place; `exact`: its pixels too.
// Each read is a call of its own, in a worker of its own, and a GIF's frame n is drawn over the n
// before it (so reading each frame alone takes time growing with the square of their number):
// the first frames (where a GIF's frame keeps pixels from several before it) and then every
// 17th, the last one too.
void expectFramesInPlace(const std::string& path, int count, bool exact) {
  ASSERT_EQ(c_get_image_count(path.c_str()), count) << lastError();
  int misplaced = 0;
  for (int i = 0; i < count && misplaced < 5; ++i) {
    if (i >= 40 && i % 17 != 0 && i != count - 1) continue;
    std::string error;
    const Image back = readRgba(path, i, false, 0, 0, &error);
    ASSERT_EQ(back.width, kStripes * kStripeW) << "frame " << i << ": " << error;
    const int n = frameNumber(back);
    if (n != i) ++misplaced;
    EXPECT_EQ(n, i) << "frame " << i;
    if (exact) {
      EXPECT_EQ(maxDiff(back, frame(i), 3), 0) << "frame " << i;
    }
  }
  // Described as the frame asked for, the last one too.
  for (int i : {1, count / 2, count - 1}) {
    const json j = info(path, i);
    ASSERT_TRUE(j.is_object()) << "frame " << i << ": " << lastError();
    EXPECT_EQ(j["subimage"], i);
    EXPECT_EQ(j["subimages"], count);
  }
}

std::string convert(const TempDir& dir, const std::string& src, const std::string& dst) {
  const std::string to = dir.file(dst);
  EXPECT_TRUE(c_copy_image_to(dir.file(src).c_str(), to.c_str(), nullptr, 0, nullptr, nullptr))
      << src << " -> " << dst << ": " << lastError();
  return to;
}

// An animation of many frames written, then carried from format to format, each road's file
// read back frame by frame: each frame in its place (GIF and TIFF exactly; WebP is lossy).
TEST(ManyFrames, EveryRoadKeepsEveryFrameInItsPlace) {
  TempDir dir;
  writeFrames(dir.file("frames.gif"), kFrameCount);
  {
    SCOPED_TRACE("written GIF");
    expectFramesInPlace(dir.file("frames.gif"), kFrameCount, true);
  }
  writeFrames(dir.file("frames.tif"), kFrameCount);
  {
    SCOPED_TRACE("written TIFF");
    expectFramesInPlace(dir.file("frames.tif"), kFrameCount, true);
  }
  const struct {
    const char* src;
    const char* dst;
    bool exact;
  } roads[] = {
      {"frames.gif", "gif.tif", true},     // GIF read frame after frame, TIFF pages appended
      {"frames.gif", "gif.webp", false},   // an animation through libwebp's encoder
      {"gif.webp", "webp.tif", false},     // WebP frames read in turn
      {"frames.tif", "tif.tif", true},     // page for page through libtiff
      {"frames.tif", "tif.gif", true},     // each page read alone
  };
  for (const auto& road : roads) {
    SCOPED_TRACE(std::string(road.src) + " -> " + road.dst);
    const std::string out = convert(dir, road.src, road.dst);
    expectFramesInPlace(out, kFrameCount, road.exact);
  }
  // libwebp's own decoder sees the same animation.
  const WebpFrames webp = readWebpAnimation(dir.file("gif.webp"));
  ASSERT_EQ(webp.frames.size(), size_t(kFrameCount));
  for (int i = 0; i < kFrameCount; ++i) EXPECT_EQ(frameNumber(webp.frames[size_t(i)]), i);
}

// The pages after the first carry EXIF of their own (a date, a lens, an sRGB colour space,
// which the writer stores as EXIF): the first page keeps its own, or none when it had none.
TEST(ManyFrames, TheFirstTiffPageKeepsItsOwnExif) {
  TempDir dir;
  auto page = [](int day) {
    json a = json::object();
    if (day) {
      a["Exif:DateTimeOriginal"] = "2020:01:0" + std::to_string(day) + " 10:00:00";
      a["Exif:LensModel"] = "lens " + std::to_string(day);
      a["oiio:ColorSpace"] = "sRGB";
    }
    a["ImageDescription"] = "page " + std::to_string(day);
    return json{{"width", 8}, {"height", 4}, {"nchannels", 3}, {"attributes", a}}.dump();
  };
  const struct {
    const char* name;
    std::vector<int> days;  // each page's day (0: no EXIF)
  } cases[] = {
      {"own.tif", {1, 2, 3, 4}},
      {"none.tif", {0, 2, 3}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir.file(c.name);
    std::vector<std::string> specs;
    for (int day : c.days) specs.push_back(page(day));
    std::vector<const char*> texts;
    for (const auto& s : specs) texts.push_back(s.c_str());
    const int n = int(specs.size());
    void* h = c_open_image_forwrite(path.c_str(), n, texts.data(), n);
    ASSERT_NE(h, nullptr) << lastError();
    const Bytes px(8 * 4 * 3, 90);
    for (int i = 0; i < n; ++i)
      ASSERT_TRUE(c_write_image_subimage(h, i, texts[size_t(i)], px.data(), int32_t(px.size())))
          << lastError();
    ASSERT_TRUE(c_close_image_forwrite(h)) << lastError();

    ASSERT_EQ(c_get_image_count(path.c_str()), n);
    const json first = info(path, 0)["attributes"];
    if (c.days[0]) {
      EXPECT_EQ(first.value("Exif:DateTimeOriginal", ""), "2020:01:01 10:00:00");
      EXPECT_EQ(first.value("Exif:LensModel", ""), "lens 1");
    } else {
      EXPECT_FALSE(first.contains("Exif:DateTimeOriginal")) << first.dump();
      EXPECT_FALSE(first.contains("Exif:LensModel")) << first.dump();
    }
    // Each page's own tags stay its own.
    for (int i = 0; i < n; ++i)
      EXPECT_EQ(info(path, i)["attributes"].value("ImageDescription", ""),
                "page " + std::to_string(c.days[size_t(i)]));
  }
}

}  // namespace
