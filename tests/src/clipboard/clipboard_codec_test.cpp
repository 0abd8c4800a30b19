// The clipboard's copies of picture files through the real codec library: a file's kind from its
// header, the picture turned upright as PNG, a large picture's every pixel kept, the part of a
// JPEG that ends early, the reasons a file cannot be copied, and a photo copied whole without
// where and with what it was taken.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "desk/services/clipboard.h"
#include "desk/services/clipboard_formats.h"
#include "desk/testing/test_services.h"
#include "src/clipboard-codec.h"
#include "src/codec-library.h"

namespace fs = std::filesystem;
using nlohmann::json;
using zrk::plugin::ClipboardPictures;

namespace {

class ClipboardCodecTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/clipboard-codec-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    root = pattern;
  }
  void TearDown() override { fs::remove_all(root); }

  // A 64x32 picture stored with `orientation`: its left half red, its right half blue.
  std::string halves(const std::string& name, int orientation, json attributes = json::object()) {
    std::string pixels;
    for (int y = 0; y < 32; ++y) {
      for (int x = 0; x < 64; ++x) {
        pixels += x < 32 ? std::string("\xff\x00\x00", 3) : std::string("\x00\x00\xff", 3);
      }
    }
    return write(name, 64, 32, orientation, pixels, std::move(attributes));
  }

  // A width x height picture of busy pixels (a JPEG of it is mostly picture, little header).
  std::string busy(const std::string& name, int width, int height) {
    std::string pixels;
    for (int y = 0; y < height; ++y) {
      for (int x = 0; x < width; ++x) {
        pixels += static_cast<char>((x * 7) ^ (y * 13));
        pixels += static_cast<char>(x + y);
        pixels += static_cast<char>(x * y);
      }
    }
    return write(name, width, height, 1, pixels);
  }

  std::string write(const std::string& name, int width, int height, int orientation,
                    const std::string& pixels, json attributes = json::object()) {
    const std::string path = root + "/" + name;
    attributes["Orientation"] = orientation;
    const std::string spec = json{{"width", width}, {"height", height}, {"nchannels", 3}, {"format", "uint8"},
                                  {"attributes", attributes}}.dump();
    auto& codec = zrk::CodecLibrary::instance();
    EXPECT_TRUE(codec.outputImage(path.c_str(), spec.c_str(),
                                  reinterpret_cast<const unsigned char*>(pixels.data()),
                                  static_cast<int32_t>(pixels.size()), "{}"))
        << codec.getLastError();
    return path;
  }

  static std::string bytesOf(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

  // The colour of a pixel of a PNG, each channel within a lossy format's reach of `rgb`.
  static void expectColour(const desk::services::RgbaImage& image, uint32_t x, uint32_t y,
                           std::initializer_list<int> rgb) {
    const uint8_t* p = &image.pixels[(size_t{y} * image.width + x) * 4];
    int c = 0;
    for (int want : rgb) EXPECT_NEAR(p[c++], want, 12) << "at " << x << "," << y << " channel " << c;
  }

  std::string root;
  std::shared_ptr<ClipboardPictures> pictures = zrk::codecClipboardPictures();
};

TEST_F(ClipboardCodecTest, APictureIsTurnedUprightAsPng) {
  const std::string turned = halves("turned.jpg", 6);
  const ClipboardPictures::Kind kind = pictures->inspect(turned);
  EXPECT_EQ(kind.format, "jpeg");
  EXPECT_FALSE(kind.upright);
  const std::string png = pictures->png(turned, [] { return false; });
  ASSERT_EQ(png.substr(0, 8), "\x89PNG\r\n\x1a\n");
  auto image = desk::services::imageFromFile(png);
  ASSERT_TRUE(image);
  // Turned a quarter clockwise: the stored left half (red) on top, the right half (blue) below.
  EXPECT_EQ(image->width, 32u);
  EXPECT_EQ(image->height, 64u);
  expectColour(*image, 16, 8, {255, 0, 0});
  expectColour(*image, 16, 56, {0, 0, 255});

  const ClipboardPictures::Kind upright = pictures->inspect(halves("upright.png", 1));
  EXPECT_EQ(upright.format, "png");
  EXPECT_TRUE(upright.upright);

  // Asked to stop: no picture.
  EXPECT_THROW(pictures->png(turned, [] { return true; }), std::runtime_error);
}

// A picture large enough to be deflated in several bands on several threads, of rows that
// compress very differently (flat colour, soft ramps, a camera's noise, sharp stripes), comes out
// as a PNG that another program's reader (vips) decodes to exactly its pixels.
TEST_F(ClipboardCodecTest, ALargePictureIsCopiedWithEveryPixelAsItIs) {
  const int width = 1200, height = 1100;
  std::string pixels;
  pixels.reserve(size_t{width} * height * 3);
  uint32_t seed = 12345;
  const auto noise = [&] {
    seed = seed * 1664525u + 1013904223u;
    return static_cast<int>(seed >> 24) % 13 - 6;
  };
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      int rgb[3] = {40, 90, 200};  // flat colour
      if (y >= 300 && y < 600) {   // soft ramps
        rgb[0] = x * 255 / width;
        rgb[1] = y / 3;
        rgb[2] = (x + y) / 9;
      } else if (y >= 600 && y < 950) {  // noise over a ramp
        for (int c = 0; c < 3; ++c) rgb[c] = std::clamp(60 + x / 8 + c * 30 + noise(), 0, 255);
      } else if (y >= 950) {  // stripes, and a row unlike the one above it at each band's edge
        rgb[0] = rgb[1] = rgb[2] = (x / 3 + y) % 2 ? 255 : 0;
      }
      for (int c : rgb) pixels += static_cast<char>(c);
    }
  }
  const std::string source = write("large.png", width, height, 1, pixels);
  const std::string copied = root + "/copied.png";
  std::ofstream(copied, std::ios::binary) << pictures->png(source, [] { return false; });
  ASSERT_LT(fs::file_size(copied), pixels.size() * 3 / 4) << "hardly compressed";

  const std::string raw = root + "/copied.raw";
  const std::string command = "vips rawsave '" + copied + "' '" + raw + "' 2>&1";
  ASSERT_EQ(std::system(command.c_str()), 0) << command;
  const std::string decoded = bytesOf(raw);
  ASSERT_EQ(decoded.size(), pixels.size());
  size_t first = 0;
  while (first < pixels.size() && decoded[first] == pixels[first]) ++first;
  EXPECT_EQ(first, pixels.size()) << "the first pixel that differs is at row "
                                  << first / (size_t{width} * 3) << ", column "
                                  << first % (size_t{width} * 3) / 3;
}

TEST_F(ClipboardCodecTest, AJpegThatEndsEarlyIsCopiedAsTheViewerShowsIt) {
  const std::string whole = bytesOf(busy("whole.jpg", 480, 320));
  const std::string cut = root + "/cut.jpg";
  std::ofstream(cut, std::ios::binary) << whole.substr(0, whole.size() / 2);
  EXPECT_EQ(pictures->inspect(cut).format, "jpeg");
  auto image = desk::services::imageFromFile(pictures->png(cut, [] { return false; }));
  ASSERT_TRUE(image);
  EXPECT_EQ(image->width, 480u);
  EXPECT_EQ(image->height, 320u);
}

TEST_F(ClipboardCodecTest, AFileThatIsNoPictureIsRefusedWithItsReason) {
  std::ofstream(root + "/notes.txt") << "not a picture";
  fs::create_directory(root + "/folder.jpg");
  struct Case {
    std::string path;
    std::string reason;
  };
  const Case cases[] = {
      {root + "/gone.jpg", "There is no file " + root + "/gone.jpg."},
      {root + "/folder.jpg", "folder.jpg is not a file."},
      {root + "/notes.txt", "notes.txt is damaged or is not an image Pelmora can read."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    try {
      pictures->inspect(c.path);
      ADD_FAILURE() << "not refused";
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()), c.reason);
    }
  }
}

// A photo copied by its path goes out as the PNG of its picture, turned upright, with none of
// what its file tells of where and with what it was taken.
TEST_F(ClipboardCodecTest, ACopiedPhotoCarriesNothingButItsPicture) {
  const std::string photo = halves("photo.jpg", 6,
                                   {{"Make", "SecretCam"}, {"Model", "SecretCam 7"},
                                    {"GPS:LatitudeRef", "N"}, {"GPS:LongitudeRef", "E"},
                                    {"ImageDescription", "Rue Secrete"}});
  // The file does hold them.
  auto& codec = zrk::CodecLibrary::instance();
  int32_t length = 0;
  char* info = codec.getImageInfo(photo.c_str(), &length, 0, 0);
  ASSERT_NE(info, nullptr);
  const std::string facts(info, static_cast<size_t>(length));
  codec.freeResource(info);
  for (const char* held : {"SecretCam", "GPS:LatitudeRef", "Rue Secrete"}) {
    ASSERT_NE(facts.find(held), std::string::npos) << held << " in " << facts;
  }

  desk::test::resetClipboard();
  zrk::plugin::setClipboardPictures(pictures);
  zrk::plugin::copyPictureFile(photo);
  const desk::UINT pngFormat = desk::RegisterClipboardFormatW(zrk::plugin::kPngFormatName);
  EXPECT_EQ(desk::test::clipboardFormats(),
            (std::vector<desk::UINT>{pngFormat, desk::CF_DIBV5, desk::CF_DIB}));
  ASSERT_TRUE(desk::OpenClipboard(nullptr));
  std::string png;
  if (desk::HANDLE data = desk::GetClipboardData(pngFormat)) {
    png.assign(static_cast<const char*>(desk::GlobalLock(data)), desk::GlobalSize(data));
    desk::GlobalUnlock(data);
  }
  desk::CloseClipboard();
  zrk::plugin::stopPictureCopies(std::chrono::milliseconds(0));
  zrk::plugin::setClipboardPictures(nullptr);
  desk::test::resetClipboard();

  ASSERT_EQ(png.substr(0, 8), "\x89PNG\r\n\x1a\n");
  for (const char* told : {"SecretCam", "GPS", "Rue Secrete", "Exif", "tEXt", "zTXt", "iTXt", "eXIf"}) {
    EXPECT_EQ(png.find(told), std::string::npos) << told;
  }
  auto image = desk::services::imageFromFile(png);
  ASSERT_TRUE(image);
  EXPECT_EQ(image->width, 32u);
  EXPECT_EQ(image->height, 64u);
  expectColour(*image, 16, 8, {255, 0, 0});
  expectColour(*image, 16, 56, {0, 0, 255});
}

}  // namespace
