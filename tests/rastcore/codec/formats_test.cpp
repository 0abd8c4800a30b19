// What conversions keep and what their options change, format by format: WebP metadata and
// animations, PNG zlib levels, AVIF against HEIC.
#include <cstdlib>
#include <cstring>
#include <string>

#include "helpers.h"

using namespace rctest;
using nlohmann::json;

namespace {

bool convert(const std::string& src, const std::string& dst, const std::string& config = "") {
  return c_copy_image_to(src.c_str(), dst.c_str(), config.data(), config.size(), nullptr, nullptr);
}

TEST(WebpMetadata, ConversionKeepsExifAndProfileAndTreatsOrientationAsOtherFormatsDo) {
  TempDir dir;
  Bytes profile;
  const std::string src = cameraJpeg(dir, profile);
  ASSERT_EQ(info(src)["attributes"]["ICCProfile"].size(), profile.size());
  for (const char* target : {"out.webp", "out.tif", "out.jpg"}) {
    SCOPED_TRACE(target);
    for (bool orient : {false, true}) {
      SCOPED_TRACE(orient ? "oriented" : "as stored");
      const std::string dst = dir.file(target);
      ASSERT_TRUE(convert(src, dst, orient ? R"({"orient":true,"quality":90})" : R"({"quality":90})"))
          << lastError();
      json j = info(dst);
      ASSERT_TRUE(j.is_object());
      EXPECT_EQ(j["attributes"]["Model"], "TestCam 9");
      EXPECT_EQ(j["attributes"]["Make"], "Pelmora");
      EXPECT_EQ(j["attributes"]["ICCProfile"], json(profile));
      // As stored: the pixels and the tag as they were. Oriented: turned, tagged upright.
      EXPECT_EQ(j["orientation"], orient ? 1 : 6);
      EXPECT_EQ(j["width"], orient ? 40 : 60);
      EXPECT_EQ(j["orientedWidth"], 40);
      EXPECT_EQ(j["orientedHeight"], 60);
      // Shown upright either way.
      Image shown = readRgba(dst, 0, true);
      ASSERT_EQ(shown.width, 40);
      EXPECT_LE(meanDiff(shown, readRgba(src, 0, true), 3), 8.0);
    }
  }
}

TEST(WebpMetadata, WritesAndOrientationChangesKeepTheTags) {
  TempDir dir;
  // Pixels with a tag written straight to WebP, grey and 16-bit ones too.
  const Image img = gradient(30, 20, 1);
  const std::string grey = dir.file("grey.webp");
  save(grey, img, json{{"Artist", "Someone"}, {"Orientation", 8}});
  json j = info(grey);
  EXPECT_EQ(j["attributes"]["Artist"], "Someone");
  EXPECT_EQ(j["orientation"], 8);
  const std::string deep = dir.file("deep.webp");
  std::vector<uint16_t> values(20 * 10 * 3, 40000);
  const std::string spec =
      json{{"width", 20}, {"height", 10}, {"nchannels", 3}, {"format", "uint16"},
           {"attributes", {{"Model", "Deep"}}}}.dump();
  ASSERT_TRUE(c_output_image(deep.c_str(), spec.c_str(),
                             reinterpret_cast<const unsigned char*>(values.data()),
                             int32_t(values.size() * 2), nullptr))
      << lastError();
  EXPECT_EQ(info(deep)["attributes"]["Model"], "Deep");
  EXPECT_NEAR(int(readRgba(deep).at(5, 5)[0]), 155, 3);

  // A new orientation and a transform keep the rest of the tags.
  Bytes profile;
  const std::string src = cameraJpeg(dir, profile);
  ASSERT_TRUE(c_modify_orientation(src.c_str(), dir.file("three.webp").c_str(), 3)) << lastError();
  j = info(dir.file("three.webp"));
  EXPECT_EQ(j["orientation"], 3);
  EXPECT_EQ(j["attributes"]["Model"], "TestCam 9");
  ASSERT_TRUE(c_transform(src.c_str(), dir.file("turned.webp").c_str(), 1)) << lastError();
  j = info(dir.file("turned.webp"));
  EXPECT_EQ(j["orientation"], 1);
  EXPECT_EQ(j["width"], 60);  // upright 40x60 turned a quarter
  EXPECT_EQ(j["attributes"]["Model"], "TestCam 9");
}

// The picture turned a quarter clockwise.
Image turned(const Image& img) {
  Image out{img.height, img.width, img.channels, Bytes(img.data.size())};
  for (int y = 0; y < out.height; ++y)
    for (int x = 0; x < out.width; ++x)
      memcpy(out.at(x, y), img.at(y, img.height - 1 - x), size_t(img.channels));
  return out;
}

const std::vector<Image> kFrames = {blocks(96, 64, 3, 2), blocks(96, 64, 2, 2),
                                    blocks(96, 64, 4, 1)};

// Writes kFrames as pages of a file through a write handle.
void writePages(const std::string& path, const std::vector<Image>& pages) {
  std::vector<std::string> specs;
  for (const auto& p : pages) specs.push_back(specOf(p));
  std::vector<const char*> texts;
  for (const auto& s : specs) texts.push_back(s.c_str());
  void* h = c_open_image_forwrite(path.c_str(), int32_t(pages.size()), texts.data(),
                                  int32_t(texts.size()));
  ASSERT_NE(h, nullptr) << lastError();
  for (size_t i = 0; i < pages.size(); ++i)
    EXPECT_TRUE(c_write_image_subimage(h, int32_t(i), texts[i], pages[i].data.data(),
                                       int32_t(pages[i].data.size())))
        << lastError();
  ASSERT_TRUE(c_close_image_forwrite(h)) << lastError();
}

// An animated WebP turned in place, as the editor turns a picture, keeps every frame, each
// turned, with its time and the loop count (it once kept only the first frame). The library
// reads each frame's time as it reads a GIF's.
TEST(WebpAnimation, TurnedInPlaceKeepsEveryFrameWithItsTime) {
  TempDir dir;
  const std::string path = dir.file("moving.webp");
  const std::vector<int> times = {100, 250, 70};
  writeWebpAnimation(path, kFrames, times, 2);
  ASSERT_EQ(c_get_image_count(path.c_str()), 3);
  EXPECT_EQ(info(path, 1)["attributes"]["FramesPerSecond"], json::array({1000, 250}));

  ASSERT_TRUE(c_transform(path.c_str(), path.c_str(), 1)) << lastError();
  EXPECT_EQ(c_get_image_count(path.c_str()), 3);
  const WebpFrames back = readWebpAnimation(path);
  ASSERT_EQ(back.frames.size(), 3u);
  EXPECT_EQ(back.frameMs, times);
  EXPECT_EQ(back.loops, 2);
  for (size_t i = 0; i < 3; ++i)
    EXPECT_LE(meanDiff(back.frames[i], turned(kFrames[i]), 3), 8.0) << "frame " << i;
  EXPECT_EQ(dir.entries().size(), 1u);
}

// A source of several frames converted into WebP becomes an animation of them all: a WebP's
// (fitted to a smaller size here), a GIF's with the time it stores, a TIFF's pages. Pages of
// different sizes are refused with the reason, and the file they were to replace is kept.
TEST(WebpAnimation, ConversionsOfManyFramesKeepThemAll) {
  TempDir dir;
  writeWebpAnimation(dir.file("moving.webp"), kFrames, {100, 250, 70}, 0);
  writePages(dir.file("pages.tif"), kFrames);
  // A GIF keeps each frame's time.
  ASSERT_TRUE(c_copy_image_to(dir.file("moving.webp").c_str(), dir.file("moving.gif").c_str(),
                              nullptr, 0, nullptr, nullptr))
      << lastError();
  ASSERT_EQ(c_get_image_count(dir.file("moving.gif").c_str()), 3);
  const struct {
    const char* src;
    std::string config;
    int width;
    std::vector<int> times;
    double tolerance;  // mean difference from the frames
  } cases[] = {
      {"moving.webp", R"({"width":48})", 48, {100, 250, 70}, 8},
      {"moving.gif", "", 96, {100, 250, 70}, 8},
      {"pages.tif", "", 96, {100, 100, 100}, 8},  // pages have no time: 100 ms each
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.src);
    const std::string dst = dir.file(std::string(c.src) + ".webp");
    ASSERT_TRUE(c_copy_image_to(dir.file(c.src).c_str(), dst.c_str(), c.config.data(),
                                c.config.size(), nullptr, nullptr))
        << lastError();
    EXPECT_EQ(c_get_image_count(dst.c_str()), 3);
    const WebpFrames back = readWebpAnimation(dst);
    ASSERT_EQ(back.frames.size(), 3u);
    EXPECT_EQ(back.frameMs, c.times);
    for (size_t i = 0; i < 3; ++i) {
      ASSERT_EQ(back.frames[i].width, c.width);
      const Image expected =
          c.width == 96 ? kFrames[i] : readRgba(dir.file(c.src), int(i), false, 48, 32);
      EXPECT_LE(meanDiff(back.frames[i], expected, 3), c.tolerance) << "frame " << i;
    }
  }

  writePages(dir.file("sizes.tif"), {kFrames[0], blocks(64, 96, 2, 3)});
  const std::string old = dir.file("old.webp");
  writeBytes(old, Bytes{'o', 'l', 'd'});
  const size_t before = dir.entries().size();
  EXPECT_FALSE(c_copy_image_to(dir.file("sizes.tif").c_str(), old.c_str(), nullptr, 0, nullptr,
                               nullptr));
  EXPECT_NE(lastError().find("frame 2 is 64x96 where the first is 96x64"), std::string::npos)
      << lastError();
  EXPECT_EQ(readBytes(old), (Bytes{'o', 'l', 'd'}));
  EXPECT_EQ(dir.entries().size(), before);
}

TEST(PngCompression, ConfigSetsTheZlibLevel) {
  TempDir dir;
  const std::string src = dir.file("a.tif");
  save(src, gradient(256, 256));
  std::vector<size_t> sizes;
  for (const char* level : {"zip:0", "zip:1", "zip:9"}) {
    const std::string dst = dir.file(std::string(level).substr(4) + ".png");
    ASSERT_TRUE(convert(src, dst, json{{"compression", level}}.dump())) << level << lastError();
    EXPECT_EQ(maxDiff(readRgba(dst), gradient(256, 256), 4), 0) << level;
    sizes.push_back(readBytes(dst).size());
  }
  EXPECT_GT(sizes[0], sizes[1]);
  EXPECT_GT(sizes[1], sizes[2]);
  // "zip" alone is the default level.
  ASSERT_TRUE(convert(src, dir.file("zip.png"), R"({"compression":"zip"})"));
  ASSERT_TRUE(convert(src, dir.file("default.png")));
  EXPECT_EQ(readBytes(dir.file("zip.png")), readBytes(dir.file("default.png")));
  // Writing pixels takes it too.
  const Image img = gradient(128, 128);
  save(dir.file("w1.png"), img, nullptr, R"({"compression":"zip:1"})");
  save(dir.file("w9.png"), img, nullptr, R"({"compression":"zip:9"})");
  EXPECT_GT(readBytes(dir.file("w1.png")).size(), readBytes(dir.file("w9.png")).size());

  for (const char* bad : {"lzw", "zip:10", "zip:", "9"}) {
    EXPECT_FALSE(convert(src, dir.file("bad.png"), json{{"compression", bad}}.dump())) << bad;
    EXPECT_NE(lastError().find("PNG compression"), std::string::npos) << lastError();
  }
  EXPECT_FALSE(exists(dir.file("bad.png")));
}

std::string brand(const std::string& path) {
  const Bytes b = readBytes(path);
  return b.size() >= 12 ? std::string(b.begin() + 4, b.begin() + 12) : "";
}

TEST(Avif, AvifNamesGetAv1AndHeicNamesHevc) {
  TempDir dir;
  const std::string src = dir.file("a.png");
  const Image img = blocks(64, 48, 4, 3);
  save(src, img);
  for (const char* config : {"", R"({"quality":60})", R"({"quality":60,"compression":"avif:40"})"}) {
    SCOPED_TRACE(config);
    ASSERT_TRUE(convert(src, dir.file("b.avif"), config)) << lastError();
    EXPECT_EQ(brand(dir.file("b.avif")), "ftypavif");
    EXPECT_LE(meanDiff(readRgba(dir.file("b.avif")), img, 3), 12.0);
  }
  save(dir.file("w.avif"), img, nullptr, R"({"quality":50})");
  EXPECT_EQ(brand(dir.file("w.avif")), "ftypavif");
  ASSERT_TRUE(convert(src, dir.file("b.heic"), R"({"quality":60})")) << lastError();
  EXPECT_EQ(brand(dir.file("b.heic")), "ftypheic");
  EXPECT_LE(meanDiff(readRgba(dir.file("b.heic")), img, 3), 12.0);

  // A codec that is not the name's is refused, not written under that name.
  EXPECT_FALSE(convert(src, dir.file("c.avif"), R"({"compression":"heic:50"})"));
  EXPECT_NE(lastError().find("cannot be written as .avif"), std::string::npos) << lastError();
  EXPECT_FALSE(convert(src, dir.file("c.heic"), R"({"compression":"avif"})"));
  EXPECT_FALSE(exists(dir.file("c.avif")));
  EXPECT_FALSE(exists(dir.file("c.heic")));
}

// The HEIF writer is told its codec by the target's extension, whatever the file it writes is
// named, and a folder of temporary files that is not there changes nothing (it once wrote HEVC
// into a .avif).
TEST(Avif, AvifIsAvifWhateverTheFolderOfTemporaryFiles) {
  TempDir dir;
  const std::string src = dir.file("a.png");
  const Image img = blocks(64, 48, 4, 3);
  save(src, img);
  const char* tmpdir = getenv("TMPDIR");
  const std::string keep = tmpdir ? tmpdir : "";
  setenv("TMPDIR", dir.file("no such folder").c_str(), 1);
  const bool converted = convert(src, dir.file("b.avif"));
  const std::string why = lastError();
  const std::string spec = specOf(img);
  const bool written = c_output_image(dir.file("w.avif").c_str(), spec.c_str(), img.data.data(),
                                      int32_t(img.data.size()), nullptr);
  if (tmpdir) setenv("TMPDIR", keep.c_str(), 1);
  else unsetenv("TMPDIR");
  ASSERT_TRUE(converted) << why;
  ASSERT_TRUE(written) << lastError();
  for (const char* name : {"b.avif", "w.avif"}) {
    EXPECT_EQ(brand(dir.file(name)), "ftypavif") << name;
    EXPECT_LE(meanDiff(readRgba(dir.file(name)), img, 3), 12.0) << name;
  }
  EXPECT_EQ(dir.entries().size(), 3u);  // nothing left beside the files
}

}  // namespace
