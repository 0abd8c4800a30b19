// The library's front (librastcore.so) answers JPEG, PNG and BMP files itself, and must answer
// exactly as the rest of the library (librastcore-oiio.so, over OpenImageIO) does; what it does
// not answer it passes on. Each file here is asked of both, and a child process checks that the
// files the front takes never load the rest.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <png.h>
#include <turbojpeg.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "rastcore/screen/screen_picture.h"
#include "tests/rastcore/codec/helpers.h"
#include "tests/rastcore/codec/png_bytes.h"
#include "tests/support/child_processes.h"

using namespace rctest;

namespace {

// ---- Files -------------------------------------------------------------------------------------

Bytes jpegOf(const Image& img, int subsamp, bool progressive = false) {
  tjhandle tj = tjInitCompress();
  unsigned char* out = nullptr;
  unsigned long size = 0;
  const int pf = img.channels == 1 ? TJPF_GRAY : img.channels == 3 ? TJPF_RGB : TJPF_RGBA;
  const int rc = tjCompress2(tj, img.data.data(), img.width, 0, img.height, pf, &out, &size,
                             img.channels == 1 ? TJSAMP_GRAY : subsamp, 90,
                             progressive ? TJFLAG_PROGRESSIVE : 0);
  Bytes bytes = rc == 0 ? Bytes(out, out + size) : Bytes();
  tjFree(out);
  tjDestroy(tj);
  EXPECT_FALSE(bytes.empty()) << tjGetErrorStr();
  return bytes;
}

// The JPEG with a segment put after its JFIF header.
Bytes withSegment(Bytes jpeg, unsigned char marker, const std::string& payload) {
  const size_t at = 2 + 2 + (size_t(jpeg[4]) << 8 | jpeg[5]);
  Bytes seg = {0xFF, marker, uint8_t((payload.size() + 2) >> 8), uint8_t(payload.size() + 2)};
  seg.insert(seg.end(), payload.begin(), payload.end());
  jpeg.insert(jpeg.begin() + long(at), seg.begin(), seg.end());
  return jpeg;
}

Bytes withDensity(Bytes jpeg, int units, int x, int y) {
  EXPECT_EQ(0, memcmp(&jpeg[6], "JFIF", 4));
  jpeg[13] = uint8_t(units);
  jpeg[14] = uint8_t(x >> 8);
  jpeg[15] = uint8_t(x);
  jpeg[16] = uint8_t(y >> 8);
  jpeg[17] = uint8_t(y);
  return jpeg;
}

struct PngOptions {
  int colorType = PNG_COLOR_TYPE_RGB;
  int bitDepth = 8;
  bool interlaced = false;
  std::function<void(png_structp, png_infop)> chunks{};  // set before the header is written
};

// A PNG of a pattern of bytes; a palette one has 256 colours.
Bytes pngOf(int w, int h, const PngOptions& o) {
  std::vector<png_color> palette(256);
  for (int i = 0; i < 256; ++i) palette[size_t(i)] = {uint8_t(i), uint8_t(255 - i), uint8_t(i * 7)};
  PngLayout layout{w, h, o.colorType, o.bitDepth, o.interlaced};
  layout.chunks = [&](png_structp png, png_infop info) {
    if (o.colorType == PNG_COLOR_TYPE_PALETTE) png_set_PLTE(png, info, palette.data(), 256);
    if (o.chunks) o.chunks(png, info);
  };
  // libpng's row bytes for the layout; the samples a pixel has, for the pattern.
  const int channels = o.colorType == PNG_COLOR_TYPE_RGB          ? 3
                       : o.colorType == PNG_COLOR_TYPE_RGBA       ? 4
                       : o.colorType == PNG_COLOR_TYPE_GRAY_ALPHA ? 2
                                                                  : 1;
  const size_t rowBytes = (size_t(w) * size_t(channels) * size_t(o.bitDepth) + 7) / 8;
  return pngBytes(layout, [&](int y, unsigned char* row) {
    for (size_t i = 0; i < rowBytes; ++i) row[i] = uint8_t((i * 7 + size_t(y) * 13 + i / (size_t(channels) + 1)) & 0xFF);
  });
}

void putLe(Bytes& b, size_t at, uint32_t v, int n) {
  for (int i = 0; i < n; ++i) b[at + size_t(i)] = uint8_t(v >> (8 * i));
}

struct BmpOptions {
  int headerSize = 40;
  bool topDown = false;
  int32_t xPpm = 2835, yPpm = 2835;
  int bits = 24;
};

Bytes bmpOf(int w, int h, const BmpOptions& o) {
  const size_t rowBytes = (size_t(w) * size_t(o.bits) / 8 + 3) & ~size_t(3);
  const size_t palette = o.bits == 8 ? 1024 : 0;
  const size_t offset = 14 + size_t(o.headerSize) + palette;
  Bytes b(offset + rowBytes * size_t(h));
  b[0] = 'B';
  b[1] = 'M';
  putLe(b, 2, uint32_t(b.size()), 4);
  putLe(b, 10, uint32_t(offset), 4);
  putLe(b, 14, uint32_t(o.headerSize), 4);
  putLe(b, 18, uint32_t(w), 4);
  putLe(b, 22, uint32_t(o.topDown ? -h : h), 4);
  putLe(b, 26, 1, 2);
  putLe(b, 28, uint32_t(o.bits), 2);
  putLe(b, 38, uint32_t(o.xPpm), 4);
  putLe(b, 42, uint32_t(o.yPpm), 4);
  if (palette) {
    putLe(b, 46, 256, 4);
    for (size_t i = 0; i < 256; ++i) putLe(b, 14 + size_t(o.headerSize) + i * 4, uint32_t(i * 0x010203), 4);
  }
  for (size_t i = offset; i < b.size(); ++i) b[i] = uint8_t((i * 31) ^ (i / rowBytes * 17));
  return b;
}

struct Case {
  std::string name;
  Bytes bytes;
  bool info;       // the front describes it itself
  bool thumbnail;  // the front makes its thumbnails itself
};

std::vector<Case> cases() {
  const Image rgb = gradient(97, 61, 3), gray = gradient(97, 61, 1);
  const Bytes j444 = jpegOf(rgb, TJSAMP_444);
  const std::string exif = std::string("Exif\0\0", 6) +
                           std::string("MM\0\x2a\0\0\0\x08\0\x01\x01\x12\0\x03\0\0\0\x01\0\x06\0\0\0\0\0\0", 26);
  auto text = [](const char* key, std::string value) {
    return [key, value](png_structp png, png_infop info) {
      png_text t{};
      t.compression = PNG_TEXT_COMPRESSION_NONE;
      t.key = const_cast<char*>(key);
      t.text = const_cast<char*>(value.c_str());
      png_set_text(png, info, &t, 1);
    };
  };
  std::vector<Case> c = {
      {"j444.jpg", j444, true, true},
      {"j420.jpg", jpegOf(rgb, TJSAMP_420), true, true},
      {"j422.jpg", jpegOf(rgb, TJSAMP_422), true, true},
      {"j411.jpg", jpegOf(rgb, TJSAMP_411), true, true},
      {"j440.jpg", jpegOf(rgb, TJSAMP_440), false, true},
      {"jgray.jpg", jpegOf(gray, TJSAMP_GRAY), true, true},
      {"jprogressive.jpg", jpegOf(rgb, TJSAMP_420, true), true, true},
      {"jinch.jpg", withDensity(j444, 1, 300, 300), true, true},
      {"jcm.jpg", withDensity(j444, 2, 118, 118), true, true},
      {"jaspect.jpg", withDensity(j444, 0, 2, 1), false, true},
      {"jnone.jpg", withDensity(j444, 0, 72, 72), false, true},
      {"jexif.jpg", withSegment(j444, 0xE1, exif), false, true},
      {"jcomment.jpg", withSegment(j444, 0xFE, "a comment"), false, true},
      {"jadobe.jpg", withSegment(j444, 0xEE, std::string("Adobe\0\x64\0\0\0\0\x01", 12)), false, true},
      {"jpeg-named.iff", j444, false, true},
      {"rgb.png", pngOf(50, 40, {}), true, true},
      {"rgba.png", pngOf(50, 40, {PNG_COLOR_TYPE_RGBA}), true, true},
      {"gray.png", pngOf(50, 40, {PNG_COLOR_TYPE_GRAY}), true, true},
      {"gray-alpha.png", pngOf(50, 40, {PNG_COLOR_TYPE_GRAY_ALPHA}), true, true},
      {"gray4.png", pngOf(50, 40, {PNG_COLOR_TYPE_GRAY, 4}), true, true},
      {"palette.png", pngOf(50, 40, {PNG_COLOR_TYPE_PALETTE}), true, true},
      {"palette-trns.png",
       pngOf(50, 40, {PNG_COLOR_TYPE_PALETTE, 8, false,
                      [](png_structp png, png_infop info) {
                        std::vector<png_byte> alpha(200, 77);
                        png_set_tRNS(png, info, alpha.data(), int(alpha.size()), nullptr);
                      }}),
       true, true},
      {"interlaced.png", pngOf(333, 251, {PNG_COLOR_TYPE_RGB, 8, true}), true, true},
      // Shrunk from their first 5, 3 and 1 passes for the thumbnails asked.
      {"interlaced-big.png", pngOf(700, 500, {PNG_COLOR_TYPE_RGB, 8, true}), true, true},
      {"interlaced-gray-alpha16.png", pngOf(300, 220, {PNG_COLOR_TYPE_GRAY_ALPHA, 16, true}), true, true},
      {"interlaced-palette.png", pngOf(640, 480, {PNG_COLOR_TYPE_PALETTE, 8, true}), true, true},
      {"big.png", pngOf(1201, 803, {}), true, true},
      {"rgb16.png", pngOf(50, 40, {PNG_COLOR_TYPE_RGB, 16}), true, true},
      {"gray-alpha16.png", pngOf(700, 300, {PNG_COLOR_TYPE_GRAY_ALPHA, 16}), true, true},
      {"gamma.png", pngOf(50, 40, {PNG_COLOR_TYPE_RGB, 8, false,
                                   [](png_structp png, png_infop info) { png_set_gAMA(png, info, 1 / 2.2); }}),
       true, true},
      {"linear.png", pngOf(50, 40, {PNG_COLOR_TYPE_RGB, 8, false,
                                    [](png_structp png, png_infop info) { png_set_gAMA(png, info, 1.0); }}),
       true, true},
      {"gamma18.png", pngOf(50, 40, {PNG_COLOR_TYPE_RGB, 8, false,
                                     [](png_structp png, png_infop info) { png_set_gAMA(png, info, 1 / 1.8); }}),
       true, true},
      {"dpm.png", pngOf(50, 40, {PNG_COLOR_TYPE_RGB, 8, false,
                                 [](png_structp png, png_infop info) {
                                   png_set_pHYs(png, info, 3780, 2835, PNG_RESOLUTION_METER);
                                 }}),
       true, true},
      {"aspect.png", pngOf(50, 40, {PNG_COLOR_TYPE_RGB, 8, false,
                                    [](png_structp png, png_infop info) {
                                      png_set_pHYs(png, info, 2, 3, PNG_RESOLUTION_UNKNOWN);
                                    }}),
       true, true},
      {"described.png", pngOf(50, 40, {PNG_COLOR_TYPE_RGB, 8, false, text("Description", "the sea")}), true, true},
      {"author.png", pngOf(50, 40, {PNG_COLOR_TYPE_RGB, 8, false, text("Author", "somebody")}), true, true},
      {"software.png", pngOf(50, 40, {PNG_COLOR_TYPE_RGB, 8, false, text("Software", "Pelmora")}), true, true},
      {"long-text.png", pngOf(50, 40, {PNG_COLOR_TYPE_RGB, 8, false, text("Comment", std::string(5000, 'x'))}), true, true},
      {"colorspace-text.png", pngOf(50, 40, {PNG_COLOR_TYPE_RGB, 8, false, text("oiio:ColorSpace", "mine")}), true, true},
      {"orientation-text.png", pngOf(50, 40, {PNG_COLOR_TYPE_RGB, 8, false, text("Orientation", "6")}), false, false},
      {"xmp.png",
       pngOf(50, 40, {PNG_COLOR_TYPE_RGB, 8, false,
                      text("XML:com.adobe.xmp",
                           "<x:xmpmeta xmlns:x='adobe:ns:meta/'><rdf:RDF "
                           "xmlns:rdf='http://www.w3.org/1999/02/22-rdf-syntax-ns#'><rdf:Description "
                           "xmlns:tiff='http://ns.adobe.com/tiff/1.0/' tiff:Make='Pelmora'/></rdf:RDF></x:xmpmeta>")}),
       false, true},
      {"exif.png", pngOf(50, 40, {PNG_COLOR_TYPE_RGB, 8, false,
                                  [exif](png_structp png, png_infop info) {
                                    png_set_eXIf_1(png, info, uint32_t(exif.size() - 6),
                                                   reinterpret_cast<png_bytep>(const_cast<char*>(exif.data() + 6)));
                                  }}),
       false, false},
      {"rgb.bmp", bmpOf(97, 61, {}), true, true},
      {"top-down.bmp", bmpOf(97, 61, {40, true}), true, true},
      // Read in bands of rows, from the end of the file or its start.
      {"big.bmp", bmpOf(1201, 803, {}), true, true},
      {"big-top-down.bmp", bmpOf(1201, 803, {40, true}), true, true},
      {"v4.bmp", bmpOf(40, 30, {108}), true, true},
      {"v5.bmp", bmpOf(40, 30, {124}), true, true},
      {"no-density.bmp", bmpOf(40, 30, {40, false, 0, 0}), true, true},
      {"big.bmp", bmpOf(1200, 900, {}), true, true},
      {"one-density.bmp", bmpOf(40, 30, {40, false, 0, 2835}), false, true},
      {"rgba.bmp", bmpOf(40, 30, {40, false, 2835, 2835, 32}), false, false},
      {"palette.bmp", bmpOf(40, 30, {40, false, 2835, 2835, 8}), false, false},
  };
  Bytes cut = bmpOf(40, 30, {});
  cut.resize(cut.size() - 50);
  c.push_back({"cut.bmp", cut, false, false});
  return c;
}

// The BMP files of each kind that the library's two readers of them read themselves: the front,
// whole uncompressed 24-bit pictures under a header of version 3, 4 or 5; the start's picture
// (rastcore_screen), 8 bits with a palette, 24 or 32 under any header of 40 bytes or more. Both
// read the same header fields the same way; what each takes is its own.
struct BmpCase {
  std::string name;
  Bytes bytes;
  bool front, screen;  // taken by each
};

std::vector<BmpCase> bmpCases() {
  auto edited = [](std::function<void(Bytes&)> edit) {
    Bytes b = bmpOf(8, 6, {});
    edit(b);
    return b;
  };
  return {
      {"24 bits", bmpOf(8, 6, {}), true, true},
      {"24 bits, top-down", bmpOf(8, 6, {40, true}), true, true},
      {"a version 4 header", bmpOf(8, 6, {108}), true, true},
      {"a version 5 header", bmpOf(8, 6, {124}), true, true},
      {"a header of 64 bytes", bmpOf(8, 6, {64}), false, true},
      {"a header of 12 bytes", bmpOf(8, 6, {12}), false, false},
      {"32 bits", bmpOf(8, 6, {40, false, 2835, 2835, 32}), false, true},
      {"8 bits and a palette", bmpOf(8, 6, {40, false, 2835, 2835, 8}), false, true},
      {"16 bits", bmpOf(8, 6, {40, false, 2835, 2835, 16}), false, false},
      {"no planes", edited([](Bytes& b) { putLe(b, 26, 0, 2); }), false, true},
      {"colours used given", edited([](Bytes& b) { putLe(b, 46, 16, 4); }), false, true},
      {"compressed", edited([](Bytes& b) { putLe(b, 30, 1, 4); }), false, false},
      {"a byte short", edited([](Bytes& b) { b.pop_back(); }), false, false},
      {"rows starting inside the headers", edited([](Bytes& b) { putLe(b, 10, 50, 4); }), false,
       false},
      {"rows after the file's end", edited([](Bytes& b) { putLe(b, 10, uint32_t(b.size() - 4), 4); }),
       false, false},
      {"no rows", bmpOf(8, 0, {}), false, false},
      {"a negative width", edited([](Bytes& b) { putLe(b, 18, uint32_t(-8), 4); }), false, false},
      {"a height of -2^31", edited([](Bytes& b) { putLe(b, 22, 0x80000000u, 4); }), false, false},
  };
}

// ---- The rest, loaded beside the front ---------------------------------------------------------

std::string libraryFolder() {
  Dl_info info{};
  dladdr(reinterpret_cast<void*>(&c_get_lasterror), &info);
  std::string path = info.dli_fname ? info.dli_fname : "";
  return path.substr(0, path.find_last_of('/'));
}

struct Rest {
  Rest() : handle(dlopen((libraryFolder() + "/librastcore-oiio.so").c_str(), RTLD_NOW | RTLD_LOCAL)) {
    if (!handle) return;
    info = reinterpret_cast<decltype(info)>(dlsym(handle, "c_get_image_info"));
    thumbnail = reinterpret_cast<decltype(thumbnail)>(dlsym(handle, "c_read_thumbnail"));
    supports = reinterpret_cast<decltype(supports)>(dlsym(handle, "c_check_format_supports"));
    lastError = reinterpret_cast<decltype(lastError)>(dlsym(handle, "c_get_lasterror"));
  }
  void* handle;
  decltype(&c_get_image_info) info = nullptr;
  decltype(&c_read_thumbnail) thumbnail = nullptr;
  decltype(&c_check_format_supports) supports = nullptr;
  decltype(&c_get_lasterror) lastError = nullptr;
};

Rest& rest() {
  static Rest r;
  return r;
}

// An answer: the text or bytes, or the error.
std::string answer(char* text, int32_t length, const char* error) {
  if (!text) return std::string("error: ") + error;
  std::string s(text, size_t(length));
  c_free_resource(text);
  return s;
}

std::string frontInfo(const std::string& path) {
  int32_t n = 0;
  char* t = c_get_image_info(path.c_str(), &n, 0, 0);
  return answer(t, n, c_get_lasterror());
}

std::string restInfo(const std::string& path) {
  int32_t n = 0;
  char* t = rest().info(path.c_str(), &n, 0, 0);
  return answer(t, n, rest().lastError());
}

// A thumbnail as its size, its length and a hash of its bytes (or the error).
std::string thumbnailAnswer(unsigned char* bytes, int32_t n, const char* error, int w, int h) {
  std::string s = answer(reinterpret_cast<char*>(bytes), n, error);
  if (bytes) {
    uint64_t hash = 14695981039346656037ull;
    for (unsigned char c : s) hash = (hash ^ c) * 1099511628211ull;
    s = std::to_string(s.size()) + " bytes #" + std::to_string(hash);
  }
  return s + ", " + std::to_string(w) + "x" + std::to_string(h);
}

std::string frontThumbnail(const std::string& path, int w, int h, int option) {
  int32_t n = 0;
  unsigned char* t = c_read_thumbnail(path.c_str(), &n, &w, &h, option, 0, 0);
  return thumbnailAnswer(t, n, c_get_lasterror(), w, h);
}

std::string restThumbnail(const std::string& path, int w, int h, int option) {
  int32_t n = 0;
  unsigned char* t = rest().thumbnail(path.c_str(), &n, &w, &h, option, 0, 0);
  return thumbnailAnswer(t, n, rest().lastError(), w, h);
}

// Whether the front has passed a call on: the rest of the library runs in worker processes, whose
// first is this process's child (started by whichever of its threads asked first: the call's own,
// or the one that makes a worker ahead of the next call).
bool restLoaded() {
  for (pid_t pid : pel::test::childrenOf(getpid())) {
    std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
    std::string name;
    std::getline(comm, name);
    if (name.rfind("pelmora-codec", 0) == 0) return true;
  }
  return false;
}

constexpr struct {
  int w, h, option;
} kThumbnails[] = {{64, 64, 1}, {64, 64, 3}, {300, 200, 1}, {0, 0, 3}, {20, 0, 0x13}, {0, 15, 2}};

}  // namespace

TEST(CodecFront, DescribesAndShrinksItsFilesExactlyAsTheRestOfTheLibrary) {
  ASSERT_NE(rest().handle, nullptr) << dlerror();
  TempDir dir;
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.name);
    const std::string path = dir.file(c.name);
    writeBytes(path, c.bytes);
    const std::string fromFront = frontInfo(path);
    EXPECT_EQ(fromFront, restInfo(path));
    if (c.info) {
      EXPECT_EQ(fromFront.rfind("{", 0), 0u) << fromFront;
    }
    for (const auto& t : kThumbnails) {
      SCOPED_TRACE(std::to_string(t.w) + "x" + std::to_string(t.h) + " option " + std::to_string(t.option));
      EXPECT_EQ(frontThumbnail(path, t.w, t.h, t.option), restThumbnail(path, t.w, t.h, t.option));
    }
  }
}

// In a process of its own, before anything loaded the rest: the files the front takes leave it
// unloaded, and the first one it does not take loads it.
TEST(CodecFront, TheCommonFilesNeverLoadTheRest) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        TempDir dir;
        std::string failures;
        for (const Case& c : cases()) {
          const std::string path = dir.file(c.name);
          writeBytes(path, c.bytes);
          if (c.info) frontInfo(path);
          if (c.thumbnail)
            for (const auto& t : kThumbnails) frontThumbnail(path, t.w, t.h, t.option);
          if ((c.info || c.thumbnail) && restLoaded() && failures.empty()) failures = c.name;
        }
        for (const char* ext : {"jpg", "png", "bmp", "tif", "exr", "txt", "pdf", ""}) {
          char* text = c_check_format_supports((std::string("/x.") + ext).c_str(), "multiimage", true);
          c_free_resource(text);
        }
        if (restLoaded() && failures.empty()) failures = "the formats";
        if (!failures.empty()) {
          fprintf(stderr, "the rest was loaded by %s\n", failures.c_str());
          _exit(1);
        }
        const std::string gif = dir.file("x.gif");
        writeBytes(gif, Bytes{'G', 'I', 'F', '8', '9', 'a', 1, 0, 1, 0, 0, 0, 0, ',', 0, 0, 0, 0,
                              1, 0, 1, 0, 0, 2, 2, 'D', 1, 0, ';'});
        frontInfo(gif);
        _exit(restLoaded() ? 0 : 2);
      },
      testing::ExitedWithCode(0), "");
}

// The front's verdict in a process of its own, where the rest is loaded only if the front passes
// the file on.
TEST(CodecFront, EachReaderOfBmpFilesTakesItsOwnKinds) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  TempDir dir;
  for (const BmpCase& c : bmpCases()) {
    SCOPED_TRACE(c.name);
    const std::string path = dir.file("a.bmp");
    writeBytes(path, c.bytes);
    EXPECT_EQ(rastcore::screen::readForScreen(path, 100, 100, 0).has_value(), c.screen);
    EXPECT_EXIT(
        {
          frontThumbnail(path, 16, 16, 0);
          const bool passedOn = restLoaded();
          unlink(path.c_str());
          rmdir(dir.path().c_str());
          _exit(passedOn == !c.front ? 0 : 1);
        },
        testing::ExitedWithCode(0), "");
  }
}

TEST(CodecFront, AnswersWhatFormatsAreReadAndWrittenAsTheRestOfTheLibrary) {
  ASSERT_NE(rest().handle, nullptr) << dlerror();
  std::set<std::string> names = {"", "jpg", "JPG", "Png", "tar.gz", "unknownext", "openexr",
                                 "jpeg", "tiff", "webp", "heic", "iff", "z", "rla", "txt", "pdf"};
  // And every extension of the program's MIME table (its first column, "*" marking some).
  std::ifstream mime(PEL_SOURCE_ROOT "/tools/mime/mime-types.data");
  for (std::string line; std::getline(mime, line);) {
    std::stringstream words(line);
    std::string ext;
    if (line.empty() || line[0] == '#' || !(words >> ext)) continue;
    names.insert(ext[0] == '*' ? ext.substr(1) : ext);
  }
  ASSERT_GT(names.size(), 100u);
  // Every feature is asked of every format; the lists chosen go round the names. The questions
  // the front passes on to the rest (a feature of another name, a file to write named without an
  // extension) are asked of every eighth name: each takes a worker of its own, and what they check
  // is that the rest's answer comes back as it gave it. (Several names at a time.)
  constexpr const char* kLists[] = {"multiimage", "alpha, exif", "tiles,nosuchfeature"};
  const std::vector<std::string> all(names.begin(), names.end());
  std::atomic<size_t> next{0};
  auto ask = [&] {
    for (size_t i = next++; i < all.size(); i = next++) {
      const std::string& name = all[i];
      const char* list = kLists[i % std::size(kLists)];
      for (const std::string& path : {"/x." + name, "/folder/." + name, name}) {
        for (const char* features : {"", list}) {
          for (const bool reading : {true, false}) {
            const bool passedOn = strstr(features, "nosuchfeature") || (!reading && path != "/x." + name);
            if (passedOn && i % 8 != 0) continue;
            SCOPED_TRACE(path + " [" + features + "] " + (reading ? "reading" : "writing"));
            char* t = c_check_format_supports(path.c_str(), features, reading);
            const std::string fromFront = answer(t, t ? int32_t(strlen(t)) : 0, c_get_lasterror());
            std::string fromRest;
            {
              // (The rest loaded here keeps its last error for the process.)
              static std::mutex one;
              std::lock_guard<std::mutex> lock(one);
              char* r = rest().supports(path.c_str(), features, reading);
              fromRest = answer(r, r ? int32_t(strlen(r)) : 0, rest().lastError());
            }
            EXPECT_EQ(fromFront, fromRest);
          }
        }
      }
    }
  };
  std::vector<std::thread> askers;
  for (int k = 0; k < 6; ++k) askers.emplace_back(ask);
  for (std::thread& t : askers) t.join();
}
