// Truncated and corrupt files of every format: an error text, never a crash; the inputs that
// once crashed or hung the readers (found by the fuzzer in tools/rastcore-fuzz).
#include <algorithm>
#include <cstdlib>

#include "helpers.h"

using namespace rctest;

namespace {

const char* const kExts[] = {"png", "jpg",  "tif", "bmp", "tga", "gif", "webp", "exr", "hdr",
                             "ppm", "jp2",  "ico", "sgi", "iff", "rla", "heic", "avif", "dpx",
                             "fits"};

struct Damage {
  const char* name;
  bool mustFail;  // nothing readable is left (a JPEG cut short shows the part it holds)
  Bytes (*apply)(const Bytes&);
  bool cut = false;  // the file ends early
};

const Damage kDamages[] = {
    {"empty", true, [](const Bytes&) { return Bytes{}; }},
    {"first 20 bytes", true, [](const Bytes& b) { return Bytes(b.begin(), b.begin() + 20); }},
    {"first half", true,
     [](const Bytes& b) { return Bytes(b.begin(), b.begin() + long(b.size() / 2)); }, true},
    {"header only", true,
     [](const Bytes& b) { return Bytes(b.begin(), b.begin() + long(std::min<size_t>(b.size(), 60))); }},
    {"body scrambled", false,
     [](const Bytes& b) {
       Bytes c = b;
       for (size_t i = c.size() / 3; i < c.size(); i += 7) c[i] ^= 0x5A;
       return c;
     }},
    {"header scrambled", false,
     [](const Bytes& b) {
       Bytes c = b;
       for (size_t i = 4; i < std::min<size_t>(c.size(), 64); i += 3) c[i] = uint8_t(c[i] * 31 + 7);
       return c;
     }},
    {"sizes maxed", false,
     [](const Bytes& b) {
       Bytes c = b;
       for (size_t i = 8; i < std::min<size_t>(c.size(), 40); ++i)
         if (c[i] != 0) c[i] = 0xFF;
       return c;
     }},
};

class Damaged : public ::testing::TestWithParam<const char*> {};

TEST_P(Damaged, FailsWithTextNeverCrashes) {
  const std::string ext = GetParam();
  char* text = c_check_format_supports(("x." + ext).c_str(), "", false);
  if (!text) GTEST_SKIP() << "no writer for ." << ext;
  c_free_resource(text);
  TempDir dir;
  const std::string good = dir.file("good." + ext);
  std::string spec = specOf(gradient(64, 48));
  Image img = gradient(64, 48);
  if (!c_output_image(good.c_str(), spec.c_str(), img.data.data(), int32_t(img.data.size()),
                      nullptr))
    GTEST_SKIP() << "cannot write ." << ext << ": " << lastError();
  const Bytes bytes = readBytes(good);
  ASSERT_GT(bytes.size(), 60u);
  for (const Damage& d : kDamages) {
    SCOPED_TRACE(ext + ", " + d.name);
    const std::string path = dir.file("bad." + ext);
    writeBytes(path, d.apply(bytes));
    int32_t len = 0;
    // Every reading export, each must either work or fail with a reason.
    auto check = [&](bool ok, const char* what) {
      if (!ok) {
        EXPECT_NE(lastError(), "") << what;
      }
      return ok;
    };
    char* info = c_get_image_info(path.c_str(), &len, 0, 0);
    check(info != nullptr, "info");
    c_free_resource(info);
    check(c_get_image_count(path.c_str()) > 0, "count");
    // A JPEG cut short is shown as far as it goes, with a warning (CutJpeg below).
    const bool shownInPart = d.cut && ext == "jpg";
    unsigned char* rgba = c_read_image_rgba(path.c_str(), &len, 0, 0, 0, 0, true);
    bool decoded = check(rgba != nullptr, "rgba");
    c_free_resource(rgba);
    if (d.mustFail && !shownInPart) {
      EXPECT_FALSE(decoded) << "a damaged file decoded without an error";
    }
    if (shownInPart) {
      EXPECT_TRUE(decoded) << lastError();
      EXPECT_NE(lastError().find("ends early"), std::string::npos) << lastError();
    }
    for (int option : {0, 2}) {
      int32_t w = 100, h = 100;
      unsigned char* thumb = c_read_thumbnail(path.c_str(), &len, &w, &h, option, 0, 0);
      check(thumb != nullptr, "thumbnail");
      if (d.mustFail) {
        EXPECT_EQ(thumb != nullptr, shownInPart) << lastError();
      }
      c_free_resource(thumb);
    }
    const std::string out = dir.file("out.png");
    bool copied = check(c_copy_image_to(path.c_str(), out.c_str(), nullptr, 0, nullptr, nullptr),
                        "copy");
    if (d.mustFail) {
      EXPECT_FALSE(copied);
    }
    check(c_transform(path.c_str(), dir.file("t.png").c_str(), 1), "transform");
  }
}

INSTANTIATE_TEST_SUITE_P(Formats, Damaged, ::testing::ValuesIn(kExts),
                         [](const auto& info) { return std::string(info.param); });

// Where a JPEG's entropy-coded data begins: after its first start-of-scan header.
size_t scanDataStart(const Bytes& jpeg) {
  for (size_t i = 2; i + 3 < jpeg.size(); ++i) {
    if (jpeg[i] == 0xFF && jpeg[i + 1] == 0xDA) return i + 2 + (size_t(jpeg[i + 2]) << 8 | jpeg[i + 3]);
  }
  return 0;
}

// A JPEG whose data ends early (a copy broken off, a download cut short) shows the rows its data
// holds, the rest grey, and says so through the last error; where not one row is there it fails.
// Conversions never take the grey for the picture.
TEST(CutJpeg, ShowsTheRowsItHoldsWithAWarningAndConvertsNothing) {
  TempDir dir;
  const std::string whole = dir.file("whole.jpg");
  save(whole, gradient(240, 160, 3), nullptr, "{\"quality\":95}");
  const Bytes bytes = readBytes(whole);
  const size_t data = scanDataStart(bytes);
  ASSERT_GT(data, 0u);
  const Image reference = readRgba(whole);
  ASSERT_EQ(reference.width, 240);

  const std::string cut = dir.file("cut.jpg");
  writeBytes(cut, Bytes(bytes.begin(), bytes.begin() + long(data + (bytes.size() - data) / 2)));
  // Full size (straight into the buffer handed out) and scaled (decoded at half size).
  for (int width : {0, 120}) {
    SCOPED_TRACE(width);
    int32_t len = 0;
    unsigned char* read = c_read_image_rgba(cut.c_str(), &len, 0, 0, width, 0, true);
    ASSERT_NE(read, nullptr) << lastError();
    EXPECT_NE(lastError().find("the file ends early"), std::string::npos) << lastError();
    c_free_resource(read);
    const Image img = readRgba(cut, 0, true, width, 0);
    ASSERT_EQ(img.width, width ? width : 240);
    const Image ref = width ? readRgba(whole, 0, true, width, 0) : reference;
    EXPECT_EQ(lastError(), "") << "a whole file leaves no warning behind";
    // The top quarter is the picture, the bottom quarter the grey of missing data.
    int topDiff = 0, bottomOff = 0;
    for (int y = 0; y < img.height; ++y) {
      for (int x = 0; x < img.width; ++x) {
        for (int c = 0; c < 3; ++c) {
          if (y < img.height / 4) topDiff = std::max(topDiff, std::abs(img.at(x, y)[c] - ref.at(x, y)[c]));
          if (y >= img.height * 3 / 4) bottomOff = std::max(bottomOff, std::abs(img.at(x, y)[c] - 128));
        }
      }
    }
    EXPECT_LE(topDiff, 2);
    EXPECT_EQ(bottomOff, 0);
  }
  for (int option : {0, 1, 2}) {
    SCOPED_TRACE(option);
    int w = 60, h = 60;
    EXPECT_FALSE(thumbnail(cut, w, h, option).empty()) << lastError();
    EXPECT_EQ(w, 60);
    EXPECT_NE(lastError().find("the file ends early"), std::string::npos) << lastError();
  }
  EXPECT_FALSE(c_copy_image_to(cut.c_str(), dir.file("out.png").c_str(), nullptr, 0, nullptr, nullptr));
  EXPECT_NE(lastError().find("Premature end"), std::string::npos) << lastError();
  EXPECT_FALSE(c_transform(cut.c_str(), dir.file("turned.jpg").c_str(), 1));
  EXPECT_FALSE(exists(dir.file("out.png")) || exists(dir.file("turned.jpg")));

  // Cut where its data begins: nothing of the picture is there.
  const std::string empty = dir.file("empty.jpg");
  writeBytes(empty, Bytes(bytes.begin(), bytes.begin() + long(data)));
  int32_t len = 0;
  EXPECT_EQ(c_read_image_rgba(empty.c_str(), &len, 0, 0, 0, 0, false), nullptr);
  EXPECT_NE(lastError().find("ends before any of its picture"), std::string::npos) << lastError();
  int32_t w = 60, h = 60;
  EXPECT_EQ(c_read_thumbnail(empty.c_str(), &len, &w, &h, 1, 0, 0), nullptr);
  EXPECT_NE(lastError().find("ends before any of its picture"), std::string::npos) << lastError();
}

// Inputs that crashed, aborted or hung a reader before, and what each gives now. `fails`: the
// text every reading export fails with (null: the image reads).
struct Fixture {
  const char* file;
  const char* fails;
};

const Fixture kFixtures[] = {
    // zlib overran a buffer in OpenImageIO's multi-threaded TIFF strip decoding.
    {"tiff-strip-sizes.tif", "claims 64x65328 pixels, more than its"},
    // The IFF reader corrupted the heap ("free(): invalid next size").
    {"iff-heap-overrun.iff", "IFF files are not supported"},
    // The RLA reader looped without end on damaged run lengths; another crashed in resizing.
    {"rla-endless-runs.rla", "RLA files are not supported"},
    {"rla-display-window.rla", "RLA files are not supported"},
    // The DPX reader aborted on a user-data size beyond the file, or cleared gigabytes for one.
    {"dpx-user-data-size.dpx", "claims more data than the file holds"},
    {"dpx-huge-section.dpx", "claims more data than the file holds"},
    // A display window of millions of pixels: resizing aborted on the filter's size.
    {"dpx-display-window.dpx", nullptr},
    // The GIF reader cleared a canvas of the claimed screen size, several gigabytes; under that
    // size, it made a blank canvas of 210 MP for a file damaged before its first frame.
    {"gif-screen-size.gif", "damaged or ends before its first frame"},
    // OpenEXR allocated and cleared an attribute of the claimed size.
    {"exr-attribute-size.exr", "OpenEXR header is damaged"},
    // A kilobyte claiming 18500x18500 pixels: minutes and gigabytes before it was refused.
    {"jpeg-claimed-size.jpg", "claims 18500x18500 pixels, more than its"},
    // libpng printed these to stderr.
    {"png-bad-filter.png", "bad adaptive filter value"},
    {"png-header-crc.png", "IHDR: CRC error"},
    {"png-damaged-signature.png", "signature is damaged"},
    // A gamma libpng cannot store: writing the PNG failed and printed to stderr.
    {"tga-gamma.tga", nullptr},
    // A Photoshop bitmap with a layer: reading the layer crashed OpenImageIO's reader. Its
    // composite alone is read.
    {"psd-bitmap-layer.psd", nullptr},
    // Headers a picture's facts are read from (the hostile table's damaged headers): a frame far
    // outside its screen is drawn clipped (nothing), a second frame cut short leaves the first,
    // a record of no kind after the first frame ends the file there; the others are refused.
    {"gif-frame-outside-screen.gif", nullptr},
    {"gif-second-frame-cut.gif", nullptr},
    {"gif-unknown-record.gif", nullptr},
    {"gif-frame-claims-more.gif", "more than its"},
    {"heif-size-zero.heic", "0x0"},
    {"heif-size-huge.heic", "cannot read"},
    {"pfm-scale-zero.pfm", "damaged"},
    {"pnm-width-2-31.ppm", "x30"},
};

class Regression : public ::testing::TestWithParam<Fixture> {};

TEST_P(Regression, ReadsOrFailsWithTextAndPrintsNothing) {
  const Fixture& f = GetParam();
  const std::string path = std::string(PEL_SOURCE_ROOT "/tools/rastcore-fuzz/fixtures/") + f.file;
  ASSERT_TRUE(exists(path)) << path;
  TempDir dir;
  auto outcome = [&](bool ok, const char* what) {
    if (f.fails) {
      EXPECT_FALSE(ok) << what;
      EXPECT_NE(lastError(), "") << what;
      EXPECT_NE(lastError().find(f.fails), std::string::npos) << what << ": " << lastError();
    } else {
      EXPECT_TRUE(ok) << what << ": " << lastError();
    }
  };
  ::testing::internal::CaptureStderr();
  int32_t len = 0;
  char* info = c_get_image_info(path.c_str(), &len, 0, 0);
  c_free_resource(info);
  unsigned char* rgba = c_read_image_rgba(path.c_str(), &len, 0, 0, 0, 0, true);
  outcome(rgba != nullptr, "rgba");
  c_free_resource(rgba);
  int32_t w = 24, h = 24;
  unsigned char* thumb = c_read_thumbnail(path.c_str(), &len, &w, &h, 3, 0, 0);
  outcome(thumb != nullptr, "thumbnail");
  c_free_resource(thumb);
  outcome(c_copy_image_to(path.c_str(), dir.file("out.png").c_str(), nullptr, 0, nullptr, nullptr),
          "copy");
  outcome(c_copy_image_to(path.c_str(), dir.file("small.tif").c_str(), "{\"width\":20}", 12,
                          nullptr, nullptr),
          "copy resized");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

INSTANTIATE_TEST_SUITE_P(Fuzzed, Regression, ::testing::ValuesIn(kFixtures),
                         [](const auto& info) {
                           std::string name = info.param.file;
                           for (char& c : name)
                             if (!isalnum(static_cast<unsigned char>(c))) c = '_';
                           return name;
                         });

// IFF and RLA files are still written, never read: their readers are not safe on damaged files.
TEST(UnsafeFormats, AreWrittenButNotRead) {
  TempDir dir;
  for (const char* ext : {"iff", "rla"}) {
    SCOPED_TRACE(ext);
    const std::string path = dir.file(std::string("img.") + ext);
    save(path, gradient(16, 8));
    int32_t len = 0;
    EXPECT_EQ(c_read_image_rgba(path.c_str(), &len, 0, 0, 0, 0, false), nullptr);
    EXPECT_NE(lastError().find("files are not supported"), std::string::npos) << lastError();
    EXPECT_EQ(c_get_image_count(path.c_str()), 0);
    // Renamed, the content still gives an IFF away; the format is refused whatever the name.
    if (std::string(ext) == "iff") {
      const std::string renamed = dir.file("img-iff.png");
      writeBytes(renamed, readBytes(path));
      EXPECT_EQ(c_get_image_info(renamed.c_str(), &len, 0, 0), nullptr);
      EXPECT_NE(lastError().find("IFF files are not supported"), std::string::npos) << lastError();
    }
    EXPECT_EQ(c_check_format_supports(path.c_str(), "", true), nullptr);
    char* writing = c_check_format_supports(path.c_str(), "", false);
    EXPECT_NE(writing, nullptr);
    c_free_resource(writing);
  }
}

}  // namespace
