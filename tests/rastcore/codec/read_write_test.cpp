// Writing and reading back: every writable format, memory encoding, multi-image files,
// indexed PNG, thumbnails, size checks and the per-thread last error.
#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <thread>

#include "helpers.h"

using namespace rctest;
using nlohmann::json;

namespace {

// One row drives one parameterised test. A tolerance of 0 selects a pixel-exact comparison, and
// anything else is the largest mean difference accepted. ext is the file's extension and also the
// test's name, so within one table it must be unique and hold only characters a test name may
// have.
struct FormatCase {
  const char* ext;
  double meanTolerance;  // 0: exact
  bool alpha;            // the format keeps the alpha channel
};

// The tolerances apply to a coloured gradient. A format can be exact and still drop alpha, as ppm
// does: its colours must match to the last bit while alpha must read back as 255.
const FormatCase kFormats[] = {
    {"png", 0, true},   {"tif", 0, true},   {"bmp", 0, true},  {"tga", 0, true},
    {"ppm", 0, false},  {"sgi", 0, true},
    {"exr", 0.5, true}, {"hdr", 3, false},  {"jpg", 8, false}, {"webp", 10, true},
    {"jp2", 3, true},   {"gif", 12, false}, {"ico", 0, true},  {"heic", 12, true},
    {"avif", 12, true}, {"fits", 1, true},  {"dpx", 1, true},
};

// Asks the library whether it has a writer for the extension, since the last argument false means
// writing. No file named x.ext need exist. A non-null answer is a text owned by the caller, so it
// is freed here even though only its presence matters.
bool writable(const std::string& ext) {
  char* text = c_check_format_supports(("x." + ext).c_str(), "alpha", false);
  if (!text) return false;
  c_free_resource(text);
  return true;
}

class RoundTrip : public ::testing::TestWithParam<FormatCase> {};

TEST_P(RoundTrip, WrittenPixelsReadBack) {
  const FormatCase& fc = GetParam();
  // Which writers exist depends on the build, so a format without one is skipped, not failed.
  if (!writable(fc.ext)) GTEST_SKIP() << "no writer for ." << fc.ext << " in this build";
  TempDir dir;
  const std::string path = dir.file(std::string("img.") + fc.ext);
  // Neither 67 nor 43 is a multiple of 8, so formats that code in blocks get partial blocks at the
  // right and bottom edges. An RGB row of 67 * 3 = 201 bytes is also not a multiple of four, which
  // exercises row padding.
  Image src = gradient(67, 43);
  ASSERT_TRUE(c_output_image(path.c_str(), specOf(src).c_str(), src.data.data(),
                             int32_t(src.data.size()), nullptr))
      << lastError();
  Image back = readRgba(path);
  // A failed read gives an image of width 0, so the size is asserted before any pixel is touched.
  ASSERT_EQ(back.width, 67) << lastError();
  ASSERT_EQ(back.height, 43);
  const int ch = fc.alpha ? 4 : 3;
  if (fc.meanTolerance == 0) {
    EXPECT_EQ(maxDiff(src, back, ch), 0);
  } else {
    // For lossy formats only the three colour channels are held to the tolerance. Their alpha is
    // not compared here; the grey test below compares all four channels.
    EXPECT_LE(meanDiff(src, back, 3), fc.meanTolerance);
  }
  if (!fc.alpha) {
    // Checks one pixel per row along the diagonal, from (0,0) to (42,42). The modulo keeps x
    // inside the picture should it ever be taller than wide.
    for (int y = 0; y < back.height; ++y) ASSERT_EQ(back.at(y % back.width, y)[3], 255);
  }
  // Nothing but the file itself is left in the folder.
  EXPECT_EQ(dir.entries(), std::vector<std::string>{std::string("img.") + fc.ext});
}

INSTANTIATE_TEST_SUITE_P(Formats, RoundTrip, ::testing::ValuesIn(kFormats),
                         [](const auto& info) { return std::string(info.param.ext); });

// Grey, with and without alpha, to the writers that hold colour alone: written in colour, each
// pixel's grey in R, G and B and its alpha where the format keeps one. (Maya IFF, which no reader
// here reads back, is written in the writers' limits test.)
class GreyInColour : public ::testing::TestWithParam<FormatCase> {};

// Builds the expected RGBA picture next to the source, because the reader gives four channels
// whatever was written. The source has one channel (grey) or two (grey, alpha), and both go
// through the same format in turn.
TEST_P(GreyInColour, WrittenPixelsReadBack) {
  const FormatCase& fc = GetParam();
  if (!writable(fc.ext)) GTEST_SKIP() << "no writer for ." << fc.ext << " in this build";
  TempDir dir;
  for (const int channels : {1, 2}) {
    SCOPED_TRACE(channels);
    // Every grey value, and an alpha that is never clear.
    Image src{67, 43, channels, Bytes(size_t(67) * 43 * size_t(channels))};
    Image want{67, 43, 4, Bytes(size_t(67) * 43 * 4)};
    for (int y = 0; y < 43; ++y)
      for (int x = 0; x < 67; ++x) {
        // Alpha stays within 128 to 255. At (66, 42) grey is (264 + 252) % 256 = 4 and alpha is
        // 128 + (66 + 126) % 128 = 192, so the two channels differ and a swap would show.
        const uint8_t grey = uint8_t((x * 4 + y * 6) % 256), alpha = uint8_t(128 + (x + 3 * y) % 128);
        src.at(x, y)[0] = grey;
        if (channels == 2) src.at(x, y)[1] = alpha;
        unsigned char* p = want.at(x, y);
        p[0] = p[1] = p[2] = grey;
        // Alpha is expected back only if the source had one and the format keeps it. A two-channel
        // picture written as gif must therefore come back opaque.
        p[3] = channels == 2 && fc.alpha ? alpha : 255;
      }
    // The channel count is part of the name, so the second round cannot read the first round's
    // file by mistake.
    const std::string path = dir.file("grey" + std::to_string(channels) + "." + fc.ext);
    ASSERT_TRUE(c_output_image(path.c_str(), specOf(src).c_str(), src.data.data(),
                               int32_t(src.data.size()), nullptr))
        << lastError();
    const Image back = readRgba(path);
    ASSERT_EQ(back.width, 67) << lastError();
    ASSERT_EQ(back.height, 43);
    if (fc.meanTolerance == 0) EXPECT_EQ(maxDiff(back, want, 4), 0);
    else EXPECT_LE(meanDiff(back, want, 4), fc.meanTolerance);
    // Grey it stays: no channel strays from the others further than the format's loss allows.
    int stray = 0;
    for (int y = 0; y < 43; ++y)
      for (int x = 0; x < 67; ++x) {
        const unsigned char* p = back.at(x, y);
        // Tracks the widest gap between R and G and between G and B. R and B are not compared
        // directly, but they can be no further apart than the sum of the two gaps.
        stray = std::max({stray, std::abs(p[0] - p[1]), std::abs(p[1] - p[2])});
      }
    EXPECT_LE(stray, fc.meanTolerance == 0 ? 0 : 12);
  }
}

// Several limits are tighter than in the table above because the picture is grey. A grey picture
// has at most 256 colours, which fit a GIF palette, so gif must be exact here while the coloured
// gradient is allowed a mean of 12.
const FormatCase kColourOnly[] = {
    {"gif", 0, false}, {"heic", 3, true}, {"avif", 3, true}, {"hdr", 1, false},
    {"dpx", 0, true},  {"jp2", 1, true},  {"bmp", 0, true},
};

INSTANTIATE_TEST_SUITE_P(Formats, GreyInColour, ::testing::ValuesIn(kColourOnly),
                         [](const auto& info) { return std::string(info.param.ext); });

TEST(Output, AWriterFailingQuietlyIsReportedAndLeavesNoFile) {
  // The JPEG 2000 writer cannot encode images this small, but only says so in its error text.
  if (!writable("jp2")) GTEST_SKIP();
  TempDir dir;
  Image img = gradient(8, 8);
  EXPECT_FALSE(c_output_image(dir.file("t.jp2").c_str(), specOf(img).c_str(), img.data.data(),
                              int32_t(img.data.size()), nullptr));
  EXPECT_NE(lastError(), "");
  EXPECT_TRUE(dir.entries().empty());
}

TEST(Info, DescribesTheImage) {
  TempDir dir;
  const std::string path = dir.file("a.png");
  // Saved with three channels on purpose: the information must give the file's own channel count,
  // not the four that an RGBA read produces.
  save(path, gradient(40, 30, 3));
  json j = info(path);
  ASSERT_FALSE(j.is_null()) << lastError();
  EXPECT_EQ(j["format"], "png");
  EXPECT_EQ(j["width"], 40);
  EXPECT_EQ(j["height"], 30);
  EXPECT_EQ(j["nchannels"], 3);
  EXPECT_EQ(j["pixelformat"], "uint8");
  EXPECT_EQ(j["orientation"], 1);
  EXPECT_EQ(j["subimages"], 1);
  EXPECT_TRUE(j["attributes"].is_object());
  EXPECT_EQ(c_get_image_count(path.c_str()), 1);
}

// Each case breaks one argument and expects a fragment of the matching message, so the wording
// around the fragment may change freely.
TEST(Info, FailuresGiveTextAndNoBuffer) {
  TempDir dir;
  const std::string path = dir.file("a.png");
  save(path, gradient(8, 8));
  struct Case {
    std::string path;
    int subimage, miplevel;
    const char* expected;
  };
  const Case cases[] = {{dir.file("missing.png"), 0, 0, "cannot read"},
                        {path, 1, 0, "no subimage 1"},
                        {path, -1, 0, "no subimage -1"},
                        {path, 0, 3, "mip level 3"},
                        {"", 0, 0, "path is missing"}};
  for (const auto& c : cases) {
    // Starts at a value no failure should leave behind, so the 0 checked below proves that the
    // call reset the length itself.
    int32_t len = 77;
    EXPECT_EQ(c_get_image_info(c.path.c_str(), &len, c.subimage, c.miplevel), nullptr) << c.path;
    EXPECT_EQ(len, 0);
    EXPECT_NE(lastError().find(c.expected), std::string::npos) << lastError();
  }
  // A failed count is reported as 0, not as a negative number; the reason is in the last error.
  EXPECT_EQ(c_get_image_count(dir.file("missing.png").c_str()), 0);
  EXPECT_NE(lastError(), "");
}

TEST(Supports, AnswersPerFormatAndDirection) {
  // The answer depends on the extension alone: the folder does not exist, the extension is in
  // capitals, and the feature list has a space after one comma. The format still comes back under
  // its library name, tiff.
  char* text = c_check_format_supports("/no/such/dir/x.TIF", "multiimage, alpha,mipmap", false);
  ASSERT_NE(text, nullptr) << lastError();
  json j = json::parse(text);
  c_free_resource(text);
  EXPECT_EQ(j["format"], "tiff");
  EXPECT_EQ(j["reading"], false);
  EXPECT_EQ(j["multiimage"], true);
  EXPECT_EQ(j["alpha"], true);

  // An empty feature list is a valid question. The answer must still hold multiimage: a missing
  // key would read as null, which does not equal false.
  text = c_check_format_supports("a.jpg", "", true);
  ASSERT_NE(text, nullptr);
  j = json::parse(text);
  c_free_resource(text);
  EXPECT_EQ(j["format"], "jpeg");
  EXPECT_EQ(j["multiimage"], false);

  EXPECT_EQ(c_check_format_supports("a.nosuchformat", "alpha", false), nullptr);
  EXPECT_NE(lastError().find("no writer"), std::string::npos);
  EXPECT_EQ(c_check_format_supports("a.psd", "alpha", false), nullptr);  // read-only format
}

TEST(Encode, GivesTheFileBytesInMemory) {
  Image src = gradient(16, 9);
  int32_t len = 0;
  unsigned char* buf =
      c_encode_image(".png", specOf(src).c_str(), src.data.data(), int32_t(src.data.size()), &len);
  ASSERT_NE(buf, nullptr) << lastError();
  // Copies the bytes out so that the library's buffer can be freed at once, before an assertion
  // could leave the test early.
  Bytes bytes(buf, buf + len);
  c_free_resource(buf);
  ASSERT_GT(bytes.size(), 8u);
  EXPECT_EQ(bytes[0], 0x89);
  EXPECT_EQ(bytes[1], 'P');
  TempDir dir;
  writeBytes(dir.file("e.png"), bytes);
  EXPECT_EQ(maxDiff(readRgba(dir.file("e.png")), src, 4), 0);

  // len still holds the size of the successful encode, so finding 0 afterwards shows that a
  // failure clears it.
  EXPECT_EQ(c_encode_image("nosuch", specOf(src).c_str(), src.data.data(),
                           int32_t(src.data.size()), &len),
            nullptr);
  EXPECT_EQ(len, 0);
}

// Every refusal must come before a file is created, as the folder is checked once at the end for
// all of them.
TEST(Spec, BadSpecsAndShortDataAreRefused) {
  TempDir dir;
  const std::string path = dir.file("s.png");
  // 16384 bytes, exactly one 64 x 64 picture of four 8-bit channels. The first case below declares
  // one byte fewer, and the uint16 case needs twice as much, 32768.
  Bytes data(64 * 64 * 4, 100);
  struct Case {
    std::string spec;
    int32_t length;
    const char* expected;
  };
  const Case cases[] = {
      {R"({"width":64,"height":64,"nchannels":4})", 64 * 64 * 4 - 1, "too short"},
      {R"({"width":64,"height":64,"nchannels":4,"format":"uint16"})", 64 * 64 * 4, "too short"},
      {R"({"width":0,"height":64,"nchannels":4})", 64 * 64 * 4, "invalid image size"},
      {R"({"width":-5,"height":64,"nchannels":4})", 64 * 64 * 4, "invalid image size"},
      // 70000 x 70000 overflows 32 bits and passes the pixel limit.
      {R"({"width":70000,"height":70000,"nchannels":4})", 64 * 64 * 4, "too large"},
      {R"({"width":64,"height":64,"nchannels":0})", 64 * 64 * 4, "channels"},
      {R"({"width":64,"height":64,"nchannels":4,"format":"int3"})", 64 * 64 * 4, "pixel format"},
      {R"({"width":64,)", 64 * 64 * 4, "not valid JSON"},
      {R"([1,2])", 64 * 64 * 4, "object"},
      {R"({"width":64,"height":64,"attributes":{"x":[1]}})", 64 * 64 * 4, "attribute x"},
  };
  for (const auto& c : cases) {
    EXPECT_FALSE(c_output_image(path.c_str(), c.spec.c_str(), data.data(), c.length, nullptr))
        << c.spec;
    EXPECT_NE(lastError().find(c.expected), std::string::npos) << c.spec << ": " << lastError();
  }
  // Three more refusals with an otherwise good 4 x 4 spec: no pixel pointer, a quality out of
  // range, and a path whose missing extension names no format.
  EXPECT_FALSE(c_output_image(path.c_str(), R"({"width":4,"height":4})", nullptr, 64, nullptr));
  EXPECT_FALSE(c_output_image(path.c_str(), R"({"width":4,"height":4})", data.data(), 64,
                              R"({"quality":500})"));
  EXPECT_FALSE(c_output_image(dir.file("noextension").c_str(), R"({"width":4,"height":4})",
                              data.data(), 64, nullptr));
  EXPECT_TRUE(dir.entries().empty());
}

TEST(Limit, LargerImagesAreRefused) {
  TempDir dir;
  const std::string path = dir.file("l.png");
  save(path, gradient(100, 100));
  // One below the picture's 10000 pixels, so the test sits right at the edge of the limit.
  c_set_max_imagesize(100 * 100 - 1);
  std::string error;
  // The error is taken along with the read, because the thumbnail call that follows sets the last
  // error anew.
  Image img = readRgba(path, 0, false, 0, 0, &error);
  int w = 0, h = 0;
  int32_t len = 0;
  unsigned char* thumb = c_read_thumbnail(path.c_str(), &len, &w, &h, 0, 0, 0);
  // The limit outlives this test, so it is put back before the checks. The final read below needs
  // it too, and so do later tests in the same process.
  c_set_max_imagesize(400000000);
  EXPECT_EQ(img.width, 0);
  EXPECT_NE(error.find("too large"), std::string::npos) << error;
  EXPECT_EQ(thumb, nullptr);
  EXPECT_EQ(readRgba(path).width, 100);
}

TEST(Rgba, GrayBecomesOpaqueRgbAndSizesAreHonoured) {
  TempDir dir;
  const std::string path = dir.file("g.png");
  Image gray = gradient(40, 20, 1);
  save(path, gray);
  Image back = readRgba(path);
  ASSERT_EQ(back.width, 40);
  for (int x = 0; x < 40; ++x) {
    const unsigned char* p = back.at(x, 5);
    EXPECT_EQ(p[0], gray.at(x, 5)[0]);
    EXPECT_EQ(p[1], p[0]);
    EXPECT_EQ(p[2], p[0]);
    EXPECT_EQ(p[3], 255);
  }
  // Both sides: exactly that size; one side: the other follows the aspect ratio.
  EXPECT_EQ(readRgba(path, 0, false, 10, 30).data.size(), 10u * 30 * 4);
  // A side of 0 is left for the library to work out. The source is 40 x 20, so a width of 20
  // halves it and gives height 10; likewise a height of 5 is a quarter and gives width 10.
  EXPECT_EQ(readRgba(path, 0, false, 20, 0).height, 10);
  EXPECT_EQ(readRgba(path, 0, false, 0, 5).width, 10);
}

// Asked for another size, the pixels are the source's resampled on each axis: the covered area
// when shrinking, linear between the nearest two when enlarging. Each output row draws from a
// moving window of source rows; sizes that shrink one axis and enlarge the other included.
TEST(Rgba, ResizedPixelsAreTheSourceResampledOnEachAxis) {
  TempDir dir;
  const std::string path = dir.file("g.png");
  const Image src = gradient(97, 61, 3);
  save(path, src);
  // Weights of each source position for output position o, axis of n in, m out.
  auto weights = [](int n, int m, int o) {
    std::vector<double> w(size_t(n), 0.0);
    const double scale = double(n) / m;
    // Shrinking, or the same size: each source pixel weighs as much as the output pixel covers of
    // it. From 97 to 40 the scale is 2.425, so output 0 takes pixels 0 and 1 with 0.412 each and
    // pixel 2 with 0.175. The weights add up to 1.
    if (scale >= 1.0) {
      const double start = o * scale, end = (o + 1) * scale;
      for (int i = int(start); i < n && i < end; ++i) w[size_t(i)] = (std::min(end, i + 1.0) - std::max(start, double(i))) / scale;
    } else {
      // Enlarging: pixel centres lie at half positions, hence the shift by 0.5 each way. From 97
      // to 200, output 0 has its centre at 0.5 * 0.485 - 0.5 = -0.2575, before the first source
      // pixel.
      const double centre = (o + 0.5) * scale - 0.5;
      int i0 = int(std::floor(centre));
      double f = centre - i0;
      // Before the first centre there is nothing to blend with, so the first pixel is used alone.
      if (i0 < 0) i0 = 0, f = 0;
      // Past the last centre the last pixel is used alone. Stepping back to n - 2 with f = 1 puts
      // the whole weight on n - 1 and keeps the second write below inside the vector; this needs n
      // of at least 2.
      if (i0 >= n - 1) i0 = n - 2, f = 1;
      w[size_t(i0)] += 1 - f;
      w[size_t(i0) + 1] += f;
    }
    return w;
  };
  // 30 x 200 shrinks the width and enlarges the height; 97 x 20 and 150 x 61 change one axis only;
  // 2 x 61 and 97 x 1 make an output pixel cover half a row or a whole column.
  const std::pair<int, int> sizes[] = {{40, 25}, {200, 130}, {30, 200}, {97, 20}, {150, 61}, {2, 61}, {97, 1}};
  for (auto [w, h] : sizes) {
    SCOPED_TRACE(std::to_string(w) + "x" + std::to_string(h));
    Image out = readRgba(path, 0, false, w, h);
    ASSERT_EQ(out.width, w);
    ASSERT_EQ(out.height, h);
    int worst = 0;
    for (int y = 0; y < h; ++y) {
      const std::vector<double> wy = weights(src.height, h, y);
      for (int x = 0; x < w; ++x) {
        const std::vector<double> wx = weights(src.width, w, x);
        for (int c = 0; c < 3; ++c) {
          double v = 0;
          for (int sy = 0; sy < src.height; ++sy)
            for (int sx = 0; wy[size_t(sy)] != 0 && sx < src.width; ++sx) v += wy[size_t(sy)] * wx[size_t(sx)] * src.at(sx, sy)[c];
          // The sum is kept in double and rounded once here, so the one level allowed below leaves
          // room for the library's own rounding and no more.
          worst = std::max(worst, std::abs(int(std::lround(v)) - int(out.at(x, y)[c])));
        }
        EXPECT_EQ(out.at(x, y)[3], 255);
      }
    }
    EXPECT_LE(worst, 1);
  }
}

// PNG is read through our own libpng reader: 16-bit and gray+alpha layouts keep their values.
TEST(Rgba, SixteenBitAndGrayAlphaPngs) {
  TempDir dir;
  const int w = 9, h = 4;
  Bytes px16(size_t(w) * h * 3 * 2);
  // Steps of 1021 give samples whose high and low bytes differ, unlike values widened from 8 bits.
  // They are copied in with memcpy, in the machine's byte order, because the buffer is made of
  // bytes.
  for (size_t i = 0; i < px16.size() / 2; ++i) {
    const uint16_t v = uint16_t(i * 1021 % 65536);
    memcpy(&px16[i * 2], &v, 2);
  }
  const std::string deep = dir.file("deep.png");
  const std::string spec16 = json{{"width", w}, {"height", h}, {"nchannels", 3}, {"format", "uint16"}}.dump();
  ASSERT_TRUE(c_output_image(deep.c_str(), spec16.c_str(), px16.data(), int32_t(px16.size()), nullptr))
      << lastError();
  json j = info(deep);
  ASSERT_FALSE(j.is_null()) << lastError();
  EXPECT_EQ(j["pixelformat"], "uint16");
  EXPECT_EQ(j["nchannels"], 3);
  Image back = readRgba(deep);
  ASSERT_EQ(back.width, w);
  for (int i = 0; i < w * h; ++i)
    for (int c = 0; c < 3; ++c) {
      uint16_t v;
      memcpy(&v, &px16[(size_t(i) * 3 + size_t(c)) * 2], 2);
      // 65535 / 257 is 255, so this is the exact 8-bit value, and rounding to nearest is off by at
      // most 0.5. Keeping just the high byte would fail: 1021 / 257 is 3.97, while its high byte
      // is 3.
      EXPECT_NEAR(back.at(i % w, i / w)[c], v / 257.0, 0.51) << i << "," << c;
    }
  const std::string ga = dir.file("ga.png");
  Image gray = gradient(w, h, 2);
  save(ga, gray);
  back = readRgba(ga);
  ASSERT_EQ(back.width, w);
  for (int i = 0; i < w * h; ++i) {
    const unsigned char* p = back.at(i % w, i / w);
    EXPECT_EQ(p[0], gray.at(i % w, i / w)[0]);
    EXPECT_EQ(p[2], p[0]);
    EXPECT_EQ(p[3], gray.at(i % w, i / w)[1]);
  }
}

TEST(WriteHandle, WritesAMultiImageTiff) {
  TempDir dir;
  const std::string path = dir.file("multi.tif");
  std::vector<Image> images = {gradient(30, 20), gradient(15, 10, 3), gradient(7, 9)};
  std::vector<std::string> specs;
  for (const auto& img : images) specs.push_back(specOf(img));
  // Filled in a second loop once specs is complete: a push_back can move the strings and leave
  // earlier c_str pointers dangling.
  std::vector<const char*> specPtrs;
  for (const auto& s : specs) specPtrs.push_back(s.c_str());
  void* h = c_open_image_forwrite(path.c_str(), 3, specPtrs.data(), 3);
  ASSERT_NE(h, nullptr) << lastError();
  for (int i = 0; i < 3; ++i)
    ASSERT_TRUE(c_write_image_subimage(h, i, specs[size_t(i)].c_str(), images[size_t(i)].data.data(),
                                       int32_t(images[size_t(i)].data.size())))
        << i << ": " << lastError();
  EXPECT_FALSE(exists(path));  // not before it is finished
  ASSERT_TRUE(c_close_image_forwrite(h)) << lastError();
  EXPECT_EQ(c_get_image_count(path.c_str()), 3);
  // Asked about the last subimage, the information still gives the count for the whole file.
  EXPECT_EQ(info(path, 2)["subimages"], 3);
  for (int i = 0; i < 3; ++i) {
    Image back = readRgba(path, i);
    // Compared over each image's own channels, as the second has three while the read gives four.
    EXPECT_EQ(maxDiff(back, images[size_t(i)], images[size_t(i)].channels), 0) << i;
  }
  EXPECT_EQ(dir.entries().size(), 1u);
}

// Goes through the mistakes on one open handle. A refused write must not use up its place or spoil
// the handle: after three refusals, subimage 0 is still accepted.
TEST(WriteHandle, MisuseFailsAndLeavesNoFile) {
  TempDir dir;
  const std::string path = dir.file("partial.tif");
  Image img = gradient(8, 8);
  std::string spec = specOf(img);
  const char* specs[] = {spec.c_str(), spec.c_str()};
  void* h = c_open_image_forwrite(path.c_str(), 2, specs, 2);
  ASSERT_NE(h, nullptr) << lastError();
  EXPECT_FALSE(c_write_image_subimage(h, 1, spec.c_str(), img.data.data(), int32_t(img.data.size())));
  EXPECT_NE(lastError().find("out of order"), std::string::npos);
  EXPECT_FALSE(c_write_image_subimage(h, 0, spec.c_str(), img.data.data(), 10));
  EXPECT_NE(lastError().find("too short"), std::string::npos);
  // Spec and data agree with each other at 9 x 8, so the only thing wrong is that 8 x 8 was
  // declared at opening.
  std::string other = specOf(gradient(9, 8));
  Image big = gradient(9, 8);
  EXPECT_FALSE(c_write_image_subimage(h, 0, other.c_str(), big.data.data(), int32_t(big.data.size())));
  EXPECT_NE(lastError().find("declared"), std::string::npos);
  ASSERT_TRUE(c_write_image_subimage(h, 0, spec.c_str(), img.data.data(), int32_t(img.data.size())));
  // Closed after one of two subimages: no file, and the handle is gone.
  EXPECT_FALSE(c_close_image_forwrite(h));
  EXPECT_NE(lastError().find("1 of 2"), std::string::npos);
  EXPECT_TRUE(dir.entries().empty());
  // The failed close above already ended the handle, so the same pointer must now be reported as
  // unknown.
  EXPECT_FALSE(c_close_image_forwrite(h));
  EXPECT_NE(lastError().find("unknown write handle"), std::string::npos);
  // A pointer that never came from opening must be refused in the same way as a closed handle.
  int dummy = 0;
  EXPECT_FALSE(c_write_image_subimage(&dummy, 0, spec.c_str(), img.data.data(), 256));

  // Several images into a single-image format, and spec counts that do not match.
  EXPECT_EQ(c_open_image_forwrite(dir.file("m.png").c_str(), 2, specs, 2), nullptr);
  EXPECT_NE(lastError().find("single image"), std::string::npos);
  EXPECT_EQ(c_open_image_forwrite(dir.file("m.tif").c_str(), 2, specs, 1), nullptr);
  EXPECT_EQ(c_open_image_forwrite(dir.file("m.tif").c_str(), 0, specs, 0), nullptr);
  EXPECT_EQ(c_open_image_forwrite(dir.file("m.tif").c_str(), 2, nullptr, 2), nullptr);
  EXPECT_TRUE(dir.entries().empty());
}

TEST(IndexedPng, WritesThePaletteAndIndices) {
  TempDir dir;
  const int w = 5, h = 3;
  const Bytes rgb = {255, 0, 0, 0, 255, 0, 0, 0, 255};
  const Bytes rgba = {255, 0, 0, 255, 0, 255, 0, 128, 0, 0, 255, 0};
  // With three colours and rows of five, the rows start at indices 0, 2 and 1, so a row shifted or
  // repeated would show.
  Bytes px(w * h);
  for (size_t i = 0; i < px.size(); ++i) px[i] = uint8_t(i % 3);
  for (const Bytes* palette : {&rgb, &rgba}) {
    // The writer is told the number of colours and the palette's length, not the entry size: 9
    // bytes for 3 colours means RGB, 12 means RGBA.
    const int stride = palette == &rgb ? 3 : 4;
    const std::string path = dir.file(stride == 3 ? "rgb.png" : "rgba.png");
    ASSERT_TRUE(c_write_indexed_png_file(path.c_str(), w, h, 3, palette->data(),
                                         int32_t(palette->size()), px.data(), int32_t(px.size())))
        << lastError();
    Bytes file = readBytes(path);
    ASSERT_GT(file.size(), 26u);
    // Byte 25 follows the signature (8), the header chunk's length and type (4 + 4), width and
    // height (4 + 4) and the bit depth (1). The value 3 shows that indices were stored and not
    // expanded colours.
    EXPECT_EQ(file[25], 3) << "colour type: palette";
    Image back = readRgba(path);
    ASSERT_EQ(back.width, w);
    for (int i = 0; i < w * h; ++i) {
      const unsigned char* p = back.at(i % w, i / w);
      const unsigned char* e = &(*palette)[size_t(px[size_t(i)]) * stride];
      EXPECT_EQ(p[0], e[0]);
      EXPECT_EQ(p[1], e[1]);
      EXPECT_EQ(p[2], e[2]);
      EXPECT_EQ(p[3], stride == 4 ? e[3] : 255);
    }
  }
}

TEST(IndexedPng, RefusesBadInput) {
  TempDir dir;
  const std::string path = dir.file("bad.png");
  Bytes palette(16 * 3, 9), px(4 * 4, 1);
  Bytes outOfRange = px;
  // Pixel 13 of a picture 4 wide is x 1, y 3, the position the message must name. With 16 colours
  // the last valid index is 15, so 16 is the first bad one.
  outOfRange[13] = 16;
  struct Case {
    const char* name;
    int w, h, colors;
    const unsigned char* pal;
    int palLen;
    const unsigned char* pix;
    int pixLen;
    const char* expected;
  };
  // Some lengths claim more than the buffers hold, such as 49 or 771 bytes of a 48-byte palette,
  // so the length must be judged before the data is read. 65536 * 65536 is 2 to the 32nd, which
  // would wrap to 0 in 32 bits.
  const Case cases[] = {
      {"palette one byte long", 4, 4, 16, palette.data(), 16 * 3 + 1, px.data(), 16, "palette length"},
      {"palette short", 4, 4, 16, palette.data(), 16 * 3 - 3, px.data(), 16, "palette length"},
      {"no palette", 4, 4, 16, nullptr, 48, px.data(), 16, "palette length"},
      {"index out of range", 4, 4, 16, palette.data(), 48, outOfRange.data(), 16, "1,3 is out of range"},
      {"too few pixels", 4, 4, 16, palette.data(), 48, px.data(), 15, "too few pixels"},
      {"no pixels", 4, 4, 16, palette.data(), 48, nullptr, 16, "too few pixels"},
      {"no colours", 4, 4, 0, palette.data(), 0, px.data(), 16, "colours"},
      {"257 colours", 4, 4, 257, palette.data(), 257 * 3, px.data(), 16, "colours"},
      {"zero width", 0, 4, 16, palette.data(), 48, px.data(), 16, "invalid image size"},
      {"size overflows", 65536, 65536, 16, palette.data(), 48, px.data(), 16, "too large"},
  };
  for (const auto& c : cases) {
    EXPECT_FALSE(c_write_indexed_png_file(path.c_str(), c.w, c.h, c.colors, c.pal, c.palLen, c.pix,
                                          c.pixLen))
        << c.name;
    EXPECT_NE(lastError().find(c.expected), std::string::npos) << c.name << ": " << lastError();
  }
  EXPECT_TRUE(dir.entries().empty());
}

TEST(Thumbnail, FitsKeepsAspectAndPicksTheEncoding) {
  TempDir dir;
  struct Source {
    const char* name;
    int w, h;
  };
  const Source sources[] = {{"wide.jpg", 640, 480}, {"tall.jpg", 480, 640}, {"wide.png", 640, 480},
                            {"tall.tif", 300, 900}};
  struct Request {
    int w, h, option;
  };
  const Request requests[] = {{300, 300, 0}, {300, 300, 2}, {100, 0, 2}, {0, 100, 0},
                              {1000, 1000, 0}, {0, 0, 0x13}};
  for (const auto& s : sources) {
    const std::string path = dir.file(s.name);
    save(path, gradient(s.w, s.h, 3));
    for (const auto& r : requests) {
      // Both are passed in as the box asked for and come back as the size made, so the request
      // itself is kept in r for the checks.
      int w = r.w, h = r.h;
      Bytes bytes = thumbnail(path, w, h, r.option);
      SCOPED_TRACE(std::string(s.name) + " " + std::to_string(r.w) + "x" + std::to_string(r.h));
      ASSERT_GT(bytes.size(), 8u);
      // Bit 2 of the option asks for PNG; without it the thumbnail is a JPEG, which starts with FF
      // D8.
      const bool png = r.option & 2;
      EXPECT_EQ(bytes[0], png ? 0x89 : 0xFF);
      EXPECT_EQ(bytes[1], png ? 'P' : 0xD8);
      EXPECT_TRUE(r.w == 0 || w <= r.w);
      EXPECT_TRUE(r.h == 0 || h <= r.h);
      // At least one side must reach the box or the source's own size, so a thumbnail smaller than
      // needed fails. 640 x 480 in a box of 300 x 300 becomes 300 x 225.
      EXPECT_TRUE(w == s.w || h == s.h || w == r.w || h == r.h) << w << "x" << h;
      EXPECT_LE(w, s.w);  // never enlarged
      EXPECT_NEAR(double(w) / h, double(s.w) / s.h, 0.02);
      // The bytes are an image of the size reported.
      const std::string out = dir.file(png ? "t.png" : "t.jpg");
      writeBytes(out, bytes);
      json j = info(out);
      ASSERT_FALSE(j.is_null()) << lastError();
      EXPECT_EQ(j["width"], w);
      EXPECT_EQ(j["height"], h);
    }
  }
}

TEST(Thumbnail, APngReadBackAtOnceKeepsEveryPixel) {
  // 0x10 compresses for speed: the picture must come back the same as the small PNG's.
  TempDir dir;
  const std::string path = dir.file("page.png");
  const Image src = gradient(640, 480, 3);
  save(path, src);
  Image decoded[2];
  size_t sizes[2] = {};
  // Both ask for PNG and differ only in 0x10. With no box given, the size stays 640 x 480, so the
  // pixels can be compared directly with the source.
  const int options[2] = {0x3, 0x13};
  for (int i = 0; i < 2; ++i) {
    int w = 0, h = 0;
    const Bytes bytes = thumbnail(path, w, h, options[i]);
    ASSERT_EQ(w, 640);
    ASSERT_EQ(h, 480);
    sizes[i] = bytes.size();
    writeBytes(dir.file("t.png"), bytes);
    decoded[i] = readRgba(dir.file("t.png"));
  }
  EXPECT_EQ(maxDiff(decoded[0], decoded[1], 4), 0);
  EXPECT_EQ(maxDiff(decoded[1], src, 3), 0);
  // Faster compression may cost bytes but not save any; equal sizes are accepted.
  EXPECT_GE(sizes[1], sizes[0]);
}

TEST(Thumbnail, ShowsTheImageContent) {
  // A scaled JPEG decode and a resize must still put the colours where they were.
  TempDir dir;
  const std::string path = dir.file("b.jpg");
  Image src = blocks(1600, 800, 4, 2);
  save(path, src);
  int w = 200, h = 200;
  // PNG output keeps the thumbnail's own encoding from adding loss, so the tolerance below covers
  // only the JPEG source and the scaling.
  Bytes bytes = thumbnail(path, w, h, 2);
  ASSERT_EQ(w, 200);
  ASSERT_EQ(h, 100);
  writeBytes(dir.file("t.png"), bytes);
  Image t = readRgba(dir.file("t.png"));
  for (int by = 0; by < 2; ++by)
    for (int bx = 0; bx < 4; ++bx) {
      // Compares block centres, well away from the edges where scaling mixes colours. The
      // reduction is eightfold: block (1, 0) is sampled at (600, 200) in the source and at (75,
      // 25) in the thumbnail.
      const unsigned char* e = src.at(bx * 400 + 200, by * 400 + 200);
      const unsigned char* p = t.at(bx * 50 + 25, by * 50 + 25);
      for (int c = 0; c < 3; ++c) EXPECT_NEAR(p[c], e[c], 12) << bx << "," << by;
    }
}

TEST(LastError, IsKeptPerThread) {
  EXPECT_EQ(c_get_image_count("/no/such/file.png"), 0);
  const std::string mine = lastError();
  ASSERT_NE(mine, "");
  // Not empty at the start, so finding it empty later proves that the new thread asked and had no
  // error of its own.
  std::string theirs = "unset";
  std::thread([&] { theirs = c_get_lasterror(); }).join();
  EXPECT_EQ(theirs, "");
  EXPECT_EQ(lastError(), mine);
  // A later success clears it.
  char* text = c_check_format_supports("a.png", "alpha", true);
  c_free_resource(text);
  EXPECT_EQ(lastError(), "");
}

TEST(Threads, ConcurrentDecodesAgree) {
  TempDir dir;
  const std::string jpg = dir.file("c.jpg"), png = dir.file("c.png");
  save(jpg, gradient(300, 200, 3));
  save(png, gradient(300, 200));
  // Decoded before any thread starts, so every concurrent result is measured against a read made
  // alone.
  Image refJ = readRgba(jpg), refP = readRgba(png);
  std::vector<std::thread> threads;
  // The threads only count mismatches, and the one check is made after they have all been joined.
  std::atomic<int> bad{0};
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 5; ++i) {
        // Neighbouring threads start on different formats and each thread alternates, so JPEG and
        // PNG decodes can overlap.
        const bool j = (t + i) % 2;
        int32_t len = 0;
        unsigned char* buf = c_read_image_rgba((j ? jpg : png).c_str(), &len, 0, 0, 0, 0, true);
        const Image& ref = j ? refJ : refP;
        // The size is compared before the bytes, so memcmp never reads past a shorter buffer.
        if (!buf || size_t(len) != ref.data.size() || memcmp(buf, ref.data.data(), ref.data.size()))
          ++bad;
        c_free_resource(buf);
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(bad.load(), 0);
}

}  // namespace
