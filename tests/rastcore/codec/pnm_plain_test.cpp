// Plain (text) PNM files, P1, P2 and P3, through every road of the codec library: compared with
// OpenImageIO's own reader on files it reads, a bitmap's digits without blanks between them
// (which that reader refuses), fitted reads in bands, and damaged files, whose failures always
// say why.
#include <OpenImageIO/imageio.h>

#include <algorithm>
#include <cmath>
#include <string>

#include "helpers.h"

using namespace rctest;
using nlohmann::json;

namespace {

Bytes bytesOf(const std::string& text) { return Bytes(text.begin(), text.end()); }

// `img` (its first channel, or its first three with `colour`) as a plain PNM whose values run
// on across rows, broken into lines of about 70 characters, with comments in the header and
// among the values. A bitmap (maxval 1) is P1, set where the value is under 128; with `packed`
// its digits stand with nothing between them.
std::string plain(const Image& img, int maxval, bool colour, bool packed = false) {
  const bool bits = maxval == 1 && !colour;
  std::string out = std::string(bits ? "P1" : colour ? "P3" : "P2") + "\n# made by the test\n" +
                    std::to_string(img.width) + " # width\n" + std::to_string(img.height) + "\n";
  if (!bits) out += std::to_string(maxval) + "\n";
  size_t line = 0;
  for (int y = 0; y < img.height; ++y) {
    for (int x = 0; x < img.width; ++x) {
      for (int c = 0; c < (colour ? 3 : 1); ++c) {
        const int v = img.at(x, y)[c];
        const std::string value =
            bits ? (v < 128 ? "1" : "0") : std::to_string(v * maxval / 255);
        if (line > 70) {
          out += y == 1 && x < 40 ? " # a comment among the values\n" : "\n";
          line = 0;
        } else if (line > 0 && !packed) {
          out += ' ';
          ++line;
        }
        out += value;
        line += value.size();
      }
    }
  }
  return out + "\n";
}

// The picture OpenImageIO's PNM reader gives, as the library hands it out (8 bits, RGBA), with
// its spec; an empty image if the reader fails.
Image oiioRgba(const std::string& path, OIIO::ImageSpec* spec = nullptr) {
  auto in = OIIO::ImageInput::open(path);
  if (!in) return {};
  const OIIO::ImageSpec& s = in->spec();
  if (spec) *spec = s;
  Bytes stored(size_t(s.width) * s.height * s.nchannels);
  if (!in->read_image(0, 0, 0, s.nchannels, OIIO::TypeDesc::UINT8, stored.data())) return {};
  Image out{s.width, s.height, 4, Bytes(size_t(s.width) * s.height * 4)};
  for (size_t i = 0; i < size_t(s.width) * s.height; ++i)
    for (int c = 0; c < 4; ++c)
      out.data[i * 4 + c] = c == 3 ? 255 : stored[i * s.nchannels + (s.nchannels == 3 ? c : 0)];
  return out;
}

// Whether a failure's text gives a reason: not empty, and not ending where its reason would
// stand.
void expectReason(const std::string& error) {
  EXPECT_FALSE(error.empty());
  const size_t end = error.find_last_not_of(' ');
  EXPECT_TRUE(end != std::string::npos && error[end] != ':') << "\"" << error << "\"";
}

}  // namespace

// What OpenImageIO's reader makes of files with blanks between their values, we make of them and
// of the same pictures with a bitmap's digits packed: the description, the pixels of a whole read
// and of a conversion.
TEST(PlainPnm, ReadsWhatOpenImageIOReads) {
  TempDir dir;
  const Image rgb = gradient(157, 61, 3), grey = gradient(157, 61, 1);
  const struct {
    const char* file;
    std::string text;
    int most;  // the largest difference allowed (OpenImageIO scales 16 bits through floats)
  } cases[] = {
      {"bits.pbm", plain(grey, 1, false), 0},
      {"grey.pgm", plain(grey, 255, false), 0},
      {"under100.pgm", plain(grey, 100, false), 0},
      {"colour.ppm", plain(rgb, 255, true), 0},
      {"seven.ppm", plain(rgb, 7, true), 0},
      {"wide.pgm", plain(grey, 1000, false), 1},
      {"wide.ppm", plain(rgb, 65535, true), 1},
      // Named as another kind, read by its content.
      {"bits.dat", plain(grey, 1, false), 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    const std::string path = dir.file(c.file);
    writeBytes(path, bytesOf(c.text));
    OIIO::ImageSpec spec;
    const Image expected = oiioRgba(path, &spec);
    ASSERT_EQ(expected.width, 157);
    const json described = info(path);
    ASSERT_FALSE(described.is_null()) << lastError();
    EXPECT_EQ(described["format"], "pnm");
    EXPECT_EQ(described["width"], spec.width);
    EXPECT_EQ(described["height"], spec.height);
    EXPECT_EQ(described["nchannels"], spec.nchannels);
    EXPECT_EQ(described["pixelformat"], spec.format == OIIO::TypeDesc::UINT16 ? "uint16" : "uint8");
    EXPECT_EQ(described["attributes"]["pnm:binary"], 0);
    EXPECT_EQ(described["attributes"]["oiio:BitsPerSample"], spec.get_float_attribute("oiio:BitsPerSample"));
    EXPECT_EQ(described["attributes"]["oiio:ColorSpace"], "Rec709");

    const Image whole = readRgba(path);
    ASSERT_EQ(whole.width, expected.width) << lastError();
    ASSERT_EQ(whole.height, expected.height);
    EXPECT_LE(maxDiff(whole, expected, 4), c.most);

    const std::string png = path + ".png";
    ASSERT_TRUE(c_copy_image_to(path.c_str(), png.c_str(), nullptr, 0, nullptr, nullptr)) << lastError();
    EXPECT_EQ(maxDiff(readRgba(png), whole, 4), 0);
  }

  // A bitmap's digits with nothing between them (lines broken anywhere, comments among them)
  // are the same pixels; OpenImageIO's reader refuses them.
  const std::string packed = dir.file("packed.pbm");
  writeBytes(packed, bytesOf(plain(grey, 1, false, true)));
  writeBytes(dir.file("tiny.pbm"), bytesOf("P1 3 2 101#c\n010"));
  EXPECT_EQ(oiioRgba(packed).width, 0);
  const Image read = readRgba(packed), spaced = readRgba(dir.file("bits.pbm"));
  ASSERT_EQ(read.width, 157) << lastError();
  EXPECT_EQ(maxDiff(read, spaced, 4), 0);
  const Image tiny = readRgba(dir.file("tiny.pbm"));
  ASSERT_EQ(tiny.width, 3) << lastError();
  const int black[] = {1, 0, 1, 0, 1, 0};
  for (int i = 0; i < 6; ++i) EXPECT_EQ(tiny.data[size_t(i) * 4], black[i] ? 0 : 255) << i;
}

// Values over 255 keep 16 bits, scaled to 65535 exactly (OpenImageIO's reader gives 65534 for
// 65535 of 65535, through floats).
TEST(PlainPnm, SixteenBitValuesScaleExactly) {
  TempDir dir;
  const std::string src = dir.file("wide.pgm"), dst = dir.file("copy.tif");
  writeBytes(src, bytesOf("P2\n6 1\n65535\n0 1 40000 65534 65535 257\n"));
  writeBytes(dir.file("thousand.pgm"), bytesOf("P2\n3 1\n1000\n1000 500 3\n"));
  const struct {
    const char* file;
    std::vector<int> values;
  } cases[] = {
      {"wide.pgm", {0, 1, 40000, 65534, 65535, 257}},
      {"thousand.pgm", {65535, 32767, 196}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    ASSERT_TRUE(c_copy_image_to(dir.file(c.file).c_str(), dst.c_str(), nullptr, 0, nullptr, nullptr))
        << lastError();
    // Written as a TIFF of 16 bits.
    auto in = OIIO::ImageInput::open(dst);
    ASSERT_TRUE(in);
    ASSERT_EQ(in->spec().format, OIIO::TypeDesc::UINT16);
    std::vector<uint16_t> got(c.values.size());
    ASSERT_TRUE(in->read_image(0, 0, 0, 1, OIIO::TypeDesc::UINT16, got.data()));
    for (size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i], c.values[i]) << i;
  }
}

// Thumbnails and fitted reads average the picture down as its rows are read: the pixels of the
// whole picture resized.
TEST(PlainPnm, FittedReadsAreTheWholePictureResized) {
  TempDir dir;
  const Image rgb = gradient(1201, 905, 3), grey = gradient(1201, 905, 1);
  writeBytes(dir.file("colour.ppm"), bytesOf(plain(rgb, 255, true)));
  writeBytes(dir.file("wide.pgm"), bytesOf(plain(grey, 4095, false)));
  writeBytes(dir.file("packed.pbm"), bytesOf(plain(grey, 1, false, true)));
  for (const char* file : {"colour.ppm", "wide.pgm", "packed.pbm"}) {
    for (const int w : {300, 97}) {
      SCOPED_TRACE(std::string(file) + " to " + std::to_string(w));
      const std::string path = dir.file(file);
      const Image whole = readRgba(path);
      ASSERT_EQ(whole.width, 1201) << lastError();
      const int h = int(std::lround(905.0 * w / 1201));
      const Image fitted = readRgba(path, 0, false, w, h);
      ASSERT_EQ(fitted.width, w) << lastError();
      EXPECT_EQ(maxDiff(fitted, resizedWhole(whole, w, h), 4), 0);
      int tw = w, th = w;
      EXPECT_FALSE(thumbnail(path, tw, th, 2).empty()) << lastError();
    }
  }
}

// Damaged PNM files fail on every road with the reason: plain ones by our reader, binary and float
// ones by OpenImageIO's (which gives none of its own for a file cut short).
TEST(PlainPnm, DamagedFilesFailWithTheReason) {
  TempDir dir;
  const Image grey = gradient(64, 48, 1);
  std::string cutGrey = plain(grey, 255, false);
  cutGrey.resize(cutGrey.size() * 3 / 4);
  const struct {
    const char* file;
    std::string bytes;
    const char* error;  // what the reason says ("": any reason)
    bool described;     // the header is sound: the description is given
  } cases[] = {
      {"digit.pbm", "P1\n3 2\n1 0 1\n0 2 0\n", "a pixel of row 2 is '2', not 0 or 1", true},
      {"letter.pgm", "P2\n3 2\n255\n1 2 3\n4 x 6\n", "a value of row 2 is 'x', not a number", true},
      {"over.ppm", "P3\n2 1\n100\n1 2 3 4 101 6\n", "is over 100, the largest the header gives", true},
      {"few.pgm", "P2\n2 2\n255\n1 2 3      \n", "ends before its last row", true},
      {"cut-text.pgm", cutGrey + "                          ", "ends before its last row", true},
      {"claims.pbm", "P1\n1000 1000\n0101", "claims 1000x1000 pixels, more than its", false},
      {"claims.pgm", "P2\n4 4\n255\n1 2 3 4 5 6 7 8 9 10 11 12", "claims 4x4 pixels", false},
      {"maxval0.pgm", "P2\n2 1\n0\n0 0\n", "largest value is 0", false},
      {"maxval.pgm", "P2\n2 1\n70000\n1 2\n", "largest value is 70000", false},
      {"header.pgm", "P2\n3 x\n255\n1 2 3\n", "'x' where its height should be", false},
      {"glued.pbm", "P1\n3 2x101010\n", "height is followed by 'x'", false},
      {"empty.ppm", "P3\n2 1\n255", "claims 2x1 pixels", false},
      {"none.pgm", "P2\n0 3\n255\n", "invalid image size 0x3", false},
      // Left to OpenImageIO's reader.
      {"cut5.pgm", "P5\n4 4\n255\nabcdef", "", true},
      {"cut6.ppm", "P6\n4 4\n255\nabcdef", "", true},
      {"cut16.pgm", "P5\n4 4\n65535\nabcdefgh", "", true},
      {"cut.pfm", "Pf\n4 4\n-1.0\nabcd", "", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    const std::string path = dir.file(c.file);
    writeBytes(path, bytesOf(c.bytes));
    auto expectFailure = [&](const std::string& error) {
      expectReason(error);
      EXPECT_NE(error.find(c.error), std::string::npos) << error;
    };
    const json described = info(path);
    EXPECT_EQ(!described.is_null(), c.described) << lastError();
    if (described.is_null()) expectFailure(lastError());
    std::string error;
    EXPECT_EQ(readRgba(path, 0, false, 0, 0, &error).width, 0);
    expectFailure(error);
    int32_t len = 0, w = 64, h = 64;
    EXPECT_EQ(c_read_thumbnail(path.c_str(), &len, &w, &h, 2, 0, 0), nullptr);
    expectFailure(lastError());
    const std::string png = dir.file("out.png");
    EXPECT_FALSE(c_copy_image_to(path.c_str(), png.c_str(), nullptr, 0, nullptr, nullptr));
    expectFailure(lastError());
    EXPECT_FALSE(exists(png));
  }
}
