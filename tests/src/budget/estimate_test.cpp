// The picture budget's estimates beside what the codec library takes: each road run on a
// representative file in a process of its own (peak_probe), its peak compared with the estimate
// the program reserves for it. An estimate below the peak lets the budget be overrun; one many
// times above it makes pictures wait for memory nobody takes.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "rastcore/base/internal.h"
#include "src/codec-library.h"
#include "src/image-budget.h"
#include "tests/support/two_colour_jpeg.h"

namespace {

namespace fs = std::filesystem;

// Runs each road (its arguments) in the probe, each in a process of its own; the probe's line for
// each ("peak <bytes>", "made" or "failed").
std::vector<std::string> probe(const std::vector<std::vector<std::string>>& roads) {
  const std::string input =
      (fs::temp_directory_path() / ("budget-roads-" + std::to_string(::getpid()))).string();
  {
    std::ofstream lines(input);
    for (const auto& road : roads) {
      for (size_t i = 0; i < road.size(); ++i) lines << (i ? "\t" : "") << road[i];
      lines << "\n";
    }
  }
  // Freed memory goes back at once under the sanitizer too, so that a peak is a peak.
  const std::string command =
      "ASAN_OPTIONS=\"${ASAN_OPTIONS}:quarantine_size_mb=0:detect_leaks=0\" '" +
      std::string(PEL_PEAK_PROBE) + "' batch < '" + input + "'";
  std::vector<std::string> out;
  if (FILE* pipe = ::popen(command.c_str(), "r")) {
    char line[256];
    while (std::fgets(line, sizeof line, pipe) != nullptr) {
      out.emplace_back(line);
      if (!out.back().empty() && out.back().back() == '\n') out.back().pop_back();
    }
    ::pclose(pipe);
  }
  fs::remove(input);
  out.resize(roads.size(), "failed");
  return out;
}

class EstimateTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    folder = fs::temp_directory_path() / ("budget-estimates-" + std::to_string(::getpid()));
    fs::create_directories(folder / "out");
    // Noise: no encoder finds it easy, so the buffers are as large as they get.
    const std::vector<std::pair<const char*, const char*>> pictures = {
        {"photo.jpg", R"({"width":2000,"height":1500,"nchannels":3,"format":"uint8"})"},
        {"turned.jpg",
         R"({"width":2000,"height":1500,"nchannels":3,"format":"uint8","attributes":{"Orientation":6}})"},
        {"rgb.png", R"({"width":2000,"height":1500,"nchannels":3,"format":"uint8"})"},
        {"rgba16.png", R"({"width":2000,"height":1500,"nchannels":4,"format":"uint16"})"},
        {"grey.tif", R"({"width":2000,"height":1500,"nchannels":1,"format":"uint8"})"},
        {"half.exr", R"({"width":2000,"height":1500,"nchannels":4,"format":"half"})"},
    };
    std::vector<std::vector<std::string>> roads;
    for (const auto& [name, spec] : pictures) roads.push_back({"make", path(name), spec});
    for (const std::string& line : probe(roads)) made &= line == "made";
  }
  static void TearDownTestSuite() { fs::remove_all(folder); }

  static std::string path(const std::string& name) { return (folder / name).string(); }

  // Through the library beside this executable, as the program reads them.
  static zrk::PictureFacts facts(const std::string& name) {
    std::optional<zrk::PictureFacts> f =
        zrk::readPictureFacts(zrk::CodecLibrary::instance(), path(name));
    EXPECT_TRUE(f) << name;
    return f.value_or(zrk::PictureFacts{});
  }

  static inline fs::path folder;
  static inline bool made = true;
};

// The sanitizer build's peaks carry the allocator's shadow memory, an eighth of what is
// allocated: they are compared as the plain build would see them.
double plainPeak(uint64_t measured) {
#if defined(__SANITIZE_ADDRESS__)
  return double(measured) / 1.125;
#else
  return double(measured);
#endif
}

TEST_F(EstimateTest, EveryRoadReservesAtLeastWhatItTakes) {
  ASSERT_TRUE(made) << "the pictures could not be made";
  namespace est = zrk::estimate;
  const std::string out = path("out/");
  struct Case {
    std::string what;
    std::vector<std::string> args;
    uint64_t estimate;
  };
  const std::vector<Case> cases = {
      // Full-size reads for the page (getdata), upright JPEG straight into its buffer, others
      // converted, widened and turned.
      {"read photo.jpg", {"rgba", path("photo.jpg")}, est::fullRead(facts("photo.jpg"))},
      {"read turned.jpg", {"rgba", path("turned.jpg")}, est::fullRead(facts("turned.jpg"))},
      {"read rgba16.png", {"rgba", path("rgba16.png")}, est::fullRead(facts("rgba16.png"))},
      {"read grey.tif", {"rgba", path("grey.tif")}, est::fullRead(facts("grey.tif"))},
      {"read half.exr", {"rgba", path("half.exr")}, est::fullRead(facts("half.exr"))},
      // The text recognizer's read: the whole picture as PNG.
      {"PNG of rgb.png", {"thumb", path("rgb.png")}, est::fullThumbnail(facts("rgb.png"))},
      {"PNG of turned.jpg", {"thumb", path("turned.jpg")}, est::fullThumbnail(facts("turned.jpg"))},
      // Conversions: WebP's encoder is the dearest, with an alpha channel most of all.
      {"photo.jpg to WebP", {"copy", path("photo.jpg"), out + "a.webp", ""},
       est::conversion(facts("photo.jpg"), "a.webp", 0, 0, false)},
      {"rgba16.png to WebP", {"copy", path("rgba16.png"), out + "b.webp", ""},
       est::conversion(facts("rgba16.png"), "b.webp", 0, 0, false)},
      {"rgb.png to JPEG, fitted and turned",
       {"copy", path("rgb.png"), out + "c.jpg", R"({"width":1000,"height":1000,"orient":true})"},
       est::conversion(facts("rgb.png"), "c.jpg", 1000, 1000, true)},
      {"turned.jpg to PNG, turned", {"copy", path("turned.jpg"), out + "d.png", R"({"orient":true})"},
       est::conversion(facts("turned.jpg"), "d.png", 0, 0, true)},
      {"half.exr to JPEG", {"copy", path("half.exr"), out + "e.jpg", ""},
       est::conversion(facts("half.exr"), "e.jpg", 0, 0, false)},
      // Conversions made smaller, each read at the size it needs: 8 bits averaged as a fitted
      // read, more as floats.
      {"rgb.png to WebP, fitted", {"copy", path("rgb.png"), out + "k.webp", R"({"width":400,"height":400})"},
       est::conversion(facts("rgb.png"), "k.webp", 400, 400, false)},
      {"grey.tif to PNG, fitted", {"copy", path("grey.tif"), out + "l.png", R"({"width":900})"},
       est::conversion(facts("grey.tif"), "l.png", 900, 0, false)},
      {"rgba16.png to TIFF, fitted", {"copy", path("rgba16.png"), out + "m.tif", R"({"width":500})"},
       est::conversion(facts("rgba16.png"), "m.tif", 500, 0, false)},
      {"half.exr to PNG, fitted", {"copy", path("half.exr"), out + "n.png", R"({"height":300})"},
       est::conversion(facts("half.exr"), "n.png", 0, 300, false)},
      {"turned.jpg to PNG, fitted and turned", {"copy", path("turned.jpg"), out + "o.png", R"({"width":300,"height":300,"orient":true})"},
       est::conversion(facts("turned.jpg"), "o.png", 300, 300, true)},
      // Rewrites.
      {"rgb.png turned", {"transform", path("rgb.png"), out + "g.png", "1"},
       est::rewrite(facts("rgb.png"), "g.png", true)},
      {"rgba16.png retagged as TIFF", {"orient", path("rgba16.png"), out + "i.tif", "6"},
       est::rewrite(facts("rgba16.png"), "i.tif", false)},
      // Pixels a page hands over (their own bytes are the page's body, reserved apart).
      {"pixels to WebP with alpha",
       {"output", out + "j.webp", R"({"width":2000,"height":1500,"nchannels":4,"format":"uint8"})"},
       *est::encoding(R"({"width":2000,"height":1500,"nchannels":4,"format":"uint8"})", "j.webp")},
      {"pixels encoded as PNG",
       {"encode", "png", R"({"width":2000,"height":1500,"nchannels":3,"format":"uint8"})"},
       *est::encoding(R"({"width":2000,"height":1500,"nchannels":3,"format":"uint8"})", ".png")},
  };
  std::vector<std::vector<std::string>> roads;
  for (const Case& c : cases) roads.push_back(c.args);
  const std::vector<std::string> peaks = probe(roads);
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.what);
    ASSERT_EQ(peaks[i].rfind("peak ", 0), 0u) << "the probe said " << peaks[i];
    const double plain = plainPeak(std::stoull(peaks[i].substr(5)));
    std::printf("%-36s peak %7.1f MB, estimate %7.1f MB (%.2f)\n", c.what.c_str(), plain / 1e6,
                double(c.estimate) / 1e6, double(c.estimate) / plain);
    EXPECT_GE(double(c.estimate), plain);
    EXPECT_LE(double(c.estimate), 4 * plain + 64e6) << "reserves far more than it takes";
  }
}

// The program reads a JPEG's facts from its header itself (no worker for each photo of a grid or a
// batch): they are the ones the library tells.
TEST(PictureFactsTest, AJpegsFactsReadFromItsHeaderAreTheLibrarys) {
  const fs::path folder = fs::temp_directory_path() / ("budget-jpeg-facts-" + std::to_string(::getpid()));
  fs::create_directories(folder);
  const std::vector<std::pair<const char*, std::vector<unsigned char>>> kinds = {
      {"baseline.jpg", pel_test::redOverBlueJpeg(48, 32)},
      {"progressive.jpg", pel_test::redOverBlueJpeg(48, 32, TJSAMP_420, TJFLAG_PROGRESSIVE)},
      {"gray.jpg", pel_test::redOverBlueJpeg(48, 32, TJSAMP_GRAY, 0)},
      {"turned.jpg", rastcore::setJpegOrientation(pel_test::redOverBlueJpeg(48, 32, TJSAMP_422, 0), 6)},
      {"mirrored.jpg", rastcore::setJpegOrientation(pel_test::redOverBlueJpeg(48, 32), 2)},
  };
  zrk::CodecLibrary& codec = zrk::CodecLibrary::instance();
  for (const auto& [name, bytes] : kinds) {
    SCOPED_TRACE(name);
    const std::string path = (folder / name).string();
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
    const std::optional<zrk::PictureFacts> read = zrk::readPictureFacts(codec, path);
    int32_t length = 0;
    char* info = codec.getImageInfo(path.c_str(), &length, 0, 0);
    ASSERT_NE(info, nullptr) << codec.getLastError();
    const std::optional<zrk::PictureFacts> told = zrk::pictureFactsOf(std::string_view(info, size_t(length)));
    codec.freeResource(info);
    ASSERT_TRUE(read && told);
    EXPECT_EQ(read->format, told->format);
    EXPECT_EQ(read->width, told->width);
    EXPECT_EQ(read->height, told->height);
    EXPECT_EQ(read->channels, told->channels);
    EXPECT_EQ(read->valueBytes, told->valueBytes);
    EXPECT_EQ(read->subimages, told->subimages);
    EXPECT_EQ(read->orientation, told->orientation);
  }
  fs::remove_all(folder);
}

}  // namespace
