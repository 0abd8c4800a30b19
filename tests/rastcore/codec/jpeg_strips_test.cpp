// Large JPEGs, which are decoded in strips on several threads: the pixels read and converted to
// PNG are those libjpeg-turbo makes of the whole picture, for every sampling (the strips' edges
// fall inside blocks and chroma rows), and what the strips do not take (several scans, a file
// cut short) comes out as before.
#include <turbojpeg.h>

#include <random>

#include "tests/rastcore/codec/helpers.h"

using namespace rctest;

namespace {

// Over four million pixels, of odd sides: soft shapes under noise, as a camera's photo.
Image photo(int channels) {
  Image img;
  img.width = 2503;
  img.height = 1603;
  img.channels = channels;
  img.data.resize(size_t(img.width) * img.height * channels);
  std::mt19937 random(11);
  for (int y = 0; y < img.height; ++y) {
    for (int x = 0; x < img.width; ++x) {
      for (int c = 0; c < channels; ++c) {
        const int soft = (x * (c + 1) / 13 + y * (3 - c) / 9) % 200;
        img.at(x, y)[c] = uint8_t(soft + 20 + int(random() % 25));
      }
    }
  }
  return img;
}

Bytes jpegOf(const Image& img, int subsamp, int flags) {
  tjhandle tj = tjInitCompress();
  unsigned char* out = nullptr;
  unsigned long size = 0;
  const int pf = img.channels == 1 ? TJPF_GRAY : TJPF_RGB;
  const int rc = tjCompress2(tj, img.data.data(), img.width, 0, img.height, pf, &out, &size,
                             subsamp, 92, flags);
  Bytes bytes = rc == 0 ? Bytes(out, out + size) : Bytes();
  tjFree(out);
  tjDestroy(tj);
  EXPECT_FALSE(bytes.empty()) << tjGetErrorStr();
  return bytes;
}

// The file as libjpeg-turbo decodes it whole, as RGBA (a cut file: as far as it goes, the rest
// grey).
Image wholeDecode(const Bytes& file, int w, int h) {
  Image img;
  img.width = w;
  img.height = h;
  img.data.resize(size_t(w) * h * 4);
  tjhandle tj = tjInitDecompress();
  const int rc = tjDecompress2(tj, file.data(), (unsigned long)file.size(), img.data.data(), w, 0,
                               h, TJPF_RGBA, 0);
  EXPECT_TRUE(rc == 0 || tjGetErrorCode(tj) == TJERR_WARNING) << tjGetErrorStr2(tj);
  tjDestroy(tj);
  return img;
}

TEST(JpegStrips, LargePicturesReadAndConvertAsTheWholeDecodeMakesThem) {
  struct Case {
    const char* name;
    int channels, subsamp, flags;
  };
  const Case cases[] = {
      {"4:4:4", 3, TJSAMP_444, 0},
      {"4:2:2", 3, TJSAMP_422, 0},
      {"4:2:0", 3, TJSAMP_420, 0},
      {"4:4:0", 3, TJSAMP_440, 0},
      {"grey", 1, TJSAMP_GRAY, 0},
      {"progressive 4:2:0", 3, TJSAMP_420, TJFLAG_PROGRESSIVE},
  };
  TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Image img = photo(c.channels);
    const Bytes file = jpegOf(img, c.subsamp, c.flags);
    const std::string path = dir.file("photo.jpg"), png = dir.file("photo.png");
    writeBytes(path, file);
    const Image whole = wholeDecode(file, img.width, img.height);

    const Image read = readRgba(path);
    ASSERT_EQ(read.width, img.width);
    ASSERT_EQ(read.height, img.height);
    EXPECT_EQ(maxDiff(read, whole, 4), 0);

    const std::string config = R"({"orient":true,"compression":"zip:1"})";
    ASSERT_TRUE(c_copy_image_to(path.c_str(), png.c_str(), config.c_str(), config.size(), nullptr,
                                nullptr))
        << lastError();
    const Image converted = readRgba(png);
    ASSERT_EQ(converted.width, img.width);
    ASSERT_EQ(converted.height, img.height);
    EXPECT_EQ(maxDiff(converted, whole, 4), 0);
  }
}

// A large file cut short: read, it shows the part before its end (the rest grey) with the
// warning; converted, it is refused and nothing is written.
TEST(JpegStrips, ALargeFileCutShortIsShownInPartAndNotConverted) {
  TempDir dir;
  const Image img = photo(3);
  Bytes file = jpegOf(img, TJSAMP_420, 0);
  file.resize(file.size() * 3 / 5);
  const std::string path = dir.file("cut.jpg"), png = dir.file("cut.png");
  writeBytes(path, file);

  int32_t length = 0;
  unsigned char* raw = c_read_image_rgba(path.c_str(), &length, 0, 0, 0, 0, false);
  ASSERT_NE(raw, nullptr) << lastError();
  EXPECT_NE(lastError().find("the file ends early"), std::string::npos) << lastError();
  c_free_resource(raw);
  const Image read = readRgba(path);
  ASSERT_EQ(read.width, img.width);
  EXPECT_EQ(maxDiff(read, wholeDecode(file, img.width, img.height), 4), 0);

  const std::string config = R"({"compression":"zip:1"})";
  EXPECT_FALSE(c_copy_image_to(path.c_str(), png.c_str(), config.c_str(), config.size(), nullptr,
                               nullptr));
  EXPECT_FALSE(exists(png));
}

}  // namespace
