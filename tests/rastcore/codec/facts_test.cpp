// A picture's facts (c_get_image_info, c_get_image_count) read from the headers of the kinds whose
// readers decode the whole picture to give them: GIF, HEIF and AVIF, binary PNM and PFM, JPEG
// 2000. Large pictures are described at once; small ones exactly as OpenImageIO's readers
// describe them; damaged and hostile headers give their reason or what the file vouches for.
#include <fcntl.h>
#include <gif_lib.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <OpenImageIO/imageio.h>
#include <chrono>
#include <cmath>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "tests/rastcore/codec/giant_files.h"
#include "tests/rastcore/codec/helpers.h"
#include "tests/support/rastcore/hostile_files.h"

using namespace rctest;
using nlohmann::json;

namespace {

// The most a call may take, in milliseconds: the headers are read in a few; the readers' decodes
// took from 4 to 20 seconds on pictures like these (rastcore_bench facts).
constexpr double kBoundMs = 1500;

double msOf(const std::function<void()>& call) {
  const auto began = std::chrono::steady_clock::now();
  call();
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - began).count();
}

// ---- GIF files through giflib -------------------------------------------------------------

struct GifPart {
  enum Kind { frame, comment, loop, control } kind = frame;
  int left = 0, top = 0, width = 0, height = 0;
  bool interlaced = false, localTable = false;
  std::string text;              // a comment
  int delay = 0, disposal = 0;   // a graphics control
  int transparent = -1;
  int loops = 0;
};

GifPart frameAt(int left, int top, int w, int h, bool interlaced = false, bool local = false) {
  GifPart p;
  p.left = left, p.top = top, p.width = w, p.height = h, p.interlaced = interlaced, p.localTable = local;
  return p;
}
GifPart commentOf(const std::string& text) {
  GifPart p;
  p.kind = GifPart::comment;
  p.text = text;
  return p;
}
GifPart controlOf(int delay, int disposal, int transparent) {
  GifPart p;
  p.kind = GifPart::control;
  p.delay = delay, p.disposal = disposal, p.transparent = transparent;
  return p;
}
GifPart loopsOf(int loops) {
  GifPart p;
  p.kind = GifPart::loop;
  p.loops = loops;
  return p;
}

bool writeGifParts(const std::string& path, int w, int h, const std::vector<GifPart>& parts,
                   bool gif89 = true) {
  int error = 0;
  GifFileType* gif = EGifOpenFileName(path.c_str(), false, &error);
  if (!gif) return false;
  GifColorType colours[4] = {{0, 0, 0}, {250, 10, 10}, {10, 250, 10}, {10, 10, 250}};
  ColorMapObject* global = GifMakeMapObject(4, colours);
  ColorMapObject* local = GifMakeMapObject(4, colours);
  EGifSetGifVersion(gif, gif89);
  bool ok = EGifPutScreenDesc(gif, w, h, 2, 0, global) != GIF_ERROR;
  int n = 0;
  for (const GifPart& p : parts) {
    if (!ok) break;
    switch (p.kind) {
      case GifPart::comment: ok = EGifPutComment(gif, p.text.c_str()) != GIF_ERROR; break;
      case GifPart::loop: {
        const unsigned char block[3] = {1, uint8_t(p.loops), uint8_t(p.loops >> 8)};
        ok = EGifPutExtensionLeader(gif, APPLICATION_EXT_FUNC_CODE) != GIF_ERROR &&
             EGifPutExtensionBlock(gif, 11, "NETSCAPE2.0") != GIF_ERROR &&
             EGifPutExtensionBlock(gif, 3, block) != GIF_ERROR &&
             EGifPutExtensionTrailer(gif) != GIF_ERROR;
        break;
      }
      case GifPart::control: {
        const unsigned char block[4] = {uint8_t(p.disposal << 2 | (p.transparent >= 0 ? 1 : 0)),
                                        uint8_t(p.delay), uint8_t(p.delay >> 8),
                                        uint8_t(p.transparent >= 0 ? p.transparent : 0)};
        ok = EGifPutExtension(gif, GRAPHICS_EXT_FUNC_CODE, 4, block) != GIF_ERROR;
        break;
      }
      case GifPart::frame: {
        if (gif->Image.ColorMap != nullptr) {  // (giflib forgets its copy of the last one)
          GifFreeMapObject(gif->Image.ColorMap);
          gif->Image.ColorMap = nullptr;
        }
        ok = EGifPutImageDesc(gif, p.left, p.top, p.width, p.height, p.interlaced,
                              p.localTable ? local : nullptr) != GIF_ERROR;
        std::vector<GifPixelType> line(size_t(p.width));
        for (int y = 0; ok && y < p.height; ++y) {
          for (int x = 0; x < p.width; ++x) line[size_t(x)] = GifPixelType((x + y + n) & 3);
          ok = EGifPutLine(gif, line.data(), p.width) != GIF_ERROR;
        }
        ++n;
        break;
      }
    }
  }
  if (gif->Image.ColorMap != nullptr) {
    GifFreeMapObject(gif->Image.ColorMap);
    gif->Image.ColorMap = nullptr;
  }
  ok = EGifCloseFile(gif, &error) != GIF_ERROR && ok;
  GifFreeMapObject(global);
  GifFreeMapObject(local);
  return ok;
}

// A file of `head` followed by a hole of `bytes` (a sparse file: no blocks kept for it).
void writeWithHole(const std::string& path, const std::string& head, uint64_t bytes) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::write(fd, head.data(), head.size()), ssize_t(head.size()));
  ASSERT_EQ(::ftruncate(fd, off_t(head.size() + bytes)), 0);
  ::close(fd);
}

// A bare JPEG 2000 codestream the library wrote, its SIZ marker made to claim w x h in one tile.
Bytes j2kClaiming(const Bytes& file, uint32_t w, uint32_t h) {
  Bytes f = file;
  for (size_t i = 0; i + 30 < f.size(); ++i) {
    if (f[i] != 0xFF || f[i + 1] != 0x51) continue;
    auto put = [&](size_t at, uint32_t v) {
      for (int b = 0; b < 4; ++b) f[at + size_t(b)] = uint8_t(v >> (24 - 8 * b));
    };
    put(i + 6, w);    // Xsiz
    put(i + 10, h);   // Ysiz
    put(i + 22, w);   // XTsiz
    put(i + 26, h);   // YTsiz
    return f;
  }
  return {};
}

int32_t countOf(const std::string& path) { return c_get_image_count(path.c_str()); }

// ---- What OpenImageIO's readers say of the same file ------------------------------------------

// An attribute as the info text gives one (numbers, texts, arrays of them); null for blobs.
json attributeValue(const OIIO::ParamValue& p) {
  const OIIO::TypeDesc t = p.type();
  const size_t count = size_t(std::max(p.nvalues(), 0)) * t.basevalues();
  if (count == 0 || count > 256 || t.basetype == OIIO::TypeDesc::PTR ||
      t.basetype == OIIO::TypeDesc::UNKNOWN)
    return nullptr;
  const bool real = t.basetype == OIIO::TypeDesc::FLOAT || t.basetype == OIIO::TypeDesc::DOUBLE ||
                    t.basetype == OIIO::TypeDesc::HALF;
  auto one = [&](int i) -> json {
    if (t.basetype == OIIO::TypeDesc::STRING) return p.get_string_indexed(i);
    if (real) return p.get_float_indexed(i);
    // Integers of any width, signed or not (a rational's numerator and denominator among them).
    const size_t bytes = t.basesize();
    const auto* at = static_cast<const unsigned char*>(p.data()) + size_t(i) * bytes;
    int64_t v = 0;
    memcpy(&v, at, bytes);
    const bool isSigned = t.basetype == OIIO::TypeDesc::INT8 || t.basetype == OIIO::TypeDesc::INT16 ||
                          t.basetype == OIIO::TypeDesc::INT32 || t.basetype == OIIO::TypeDesc::INT64;
    if (isSigned && bytes < 8 && (v >> (bytes * 8 - 1)) & 1) v -= int64_t(1) << (bytes * 8);
    return v;
  };
  if (p.nvalues() == 1 && t.arraylen == 0 && t.aggregate == OIIO::TypeDesc::SCALAR) return one(0);
  json list = json::array();
  for (size_t i = 0; i < count; ++i) list.push_back(one(int(i)));
  return list;
}

bool sameValue(const json& a, const json& b) {
  if (a.is_number() && b.is_number()) {
    const double x = a.get<double>(), y = b.get<double>();
    return std::fabs(x - y) <= 1e-6 * std::max(1.0, std::fabs(x));
  }
  if (a.is_array() && b.is_array()) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
      if (!sameValue(a[i], b[i])) return false;
    return true;
  }
  return a == b;
}

// The facts OpenImageIO's reader gives of `path`'s picture `subimage`, opened as the library
// opens files (alpha kept unassociated), in the info text's words; null where it cannot.
json readersFacts(const std::string& path, int subimage) {
  OIIO::ImageSpec config;
  config.attribute("oiio:UnassociatedAlpha", 1);
  auto in = OIIO::ImageInput::open(path, &config);
  if (!in) {
    (void)OIIO::geterror();
    return nullptr;
  }
  int subimages = 1;
  while (in->seek_subimage(subimages, 0)) ++subimages;
  (void)in->geterror();
  if (!in->seek_subimage(subimage, 0)) return nullptr;
  const OIIO::ImageSpec& spec = in->spec();
  json attributes = json::object();
  for (const auto& p : spec.extra_attribs) {
    json v = attributeValue(p);
    if (!v.is_null()) attributes[p.name().string()] = std::move(v);
  }
  return {{"format", in->format_name()}, {"width", spec.width},
          {"height", spec.height},      {"nchannels", spec.nchannels},
          {"pixelformat", spec.format.c_str()}, {"subimages", subimages},
          {"attributes", attributes}};
}

}  // namespace

// Large pictures of each kind whose facts come from its header are described and counted at once,
// with their size and pages.
TEST(Facts, LargePicturesOfTheHeaderKindsAreDescribedAtOnce) {
  TempDir dir;
  // A worker started (and its libraries loaded) before any call is timed.
  save(dir.file("warm.gif"), gradient(8, 8, 3));
  ASSERT_FALSE(info(dir.file("warm.gif")).is_null()) << lastError();

  struct Case {
    std::string name, format;
    int width, height, pages;
  };
  std::vector<Case> cases;
  ASSERT_TRUE(rastcore_giant::writeGiantFile(dir.file("giant.gif"), rastcore_giant::Kind::gifInterlaced,
                                             16000, 16000));
  cases.push_back({"giant.gif", "gif", 16000, 16000, 1});
  ASSERT_TRUE(rastcore_giant::writeGiantFile(dir.file("giant.ppm"), rastcore_giant::Kind::pnmBlank,
                                             16000, 16000));
  cases.push_back({"giant.ppm", "pnm", 16000, 16000, 1});
  writeWithHole(dir.file("deep.ppm"), "P6\n12000 12000\n65535\n", uint64_t(12000) * 12000 * 6);
  cases.push_back({"deep.ppm", "pnm", 12000, 12000, 1});
  writeWithHole(dir.file("giant.pfm"), "PF\n8192 8192\n-1.0\n", uint64_t(8192) * 8192 * 12);
  cases.push_back({"giant.pfm", "pnm", 8192, 8192, 1});
  // HEIF and AVIF: small files the library wrote, their boxes made to claim a large picture (the
  // facts are the boxes'; no picture is decoded to give them).
  for (const char* ext : {"heic", "avif"}) {
    const std::string small = dir.file(std::string("small.") + ext);
    save(small, gradient(64, 64, 3));
    const Bytes big = rastcore_hostile::detail::heifSized(readBytes(small), 16384, 16384);
    ASSERT_FALSE(big.empty());
    writeBytes(dir.file(std::string("giant.") + ext), big);
    cases.push_back({std::string("giant.") + ext, "heif", 16384, 16384, 1});
  }
  save(dir.file("small.j2k"), gradient(64, 64, 3));
  const Bytes j2k = j2kClaiming(readBytes(dir.file("small.j2k")), 16000, 16000);
  ASSERT_FALSE(j2k.empty());
  writeBytes(dir.file("giant.j2k"), j2k);
  cases.push_back({"giant.j2k", "jpeg2000", 16000, 16000, 1});
  // OpenEXR is described by its own reader, behind a check of its headers that reads them alone:
  // a small file followed by 1.5 GB (a hole) is described as at once as the small file.
  save(dir.file("small.exr"), gradient(64, 64, 3), nullptr, R"({"compression":"none"})");
  {
    const Bytes exr = readBytes(dir.file("small.exr"));
    writeWithHole(dir.file("long.exr"), std::string(exr.begin(), exr.end()), uint64_t(3) << 29);
  }
  cases.push_back({"long.exr", "openexr", 64, 64, 1});
  // An animation of 3,000 small frames, every other one with a colour table of its own.
  std::vector<GifPart> frames = {loopsOf(0)};
  for (int i = 0; i < 3000; ++i) {
    frames.push_back(controlOf(4, 1, -1));
    frames.push_back(frameAt(i % 8, i % 5, 8, 8, false, i % 2 == 0));
  }
  ASSERT_TRUE(writeGifParts(dir.file("frames.gif"), 16, 16, frames));
  cases.push_back({"frames.gif", "gif", 16, 16, 3000});

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir.file(c.name);
    json j;
    int32_t pages = 0;
    const double infoMs = msOf([&] { j = info(path); });
    const double countMs = msOf([&] { pages = countOf(path); });
    ASSERT_FALSE(j.is_null()) << lastError();
    EXPECT_EQ(j["format"], c.format);
    EXPECT_EQ(j["width"], c.width);
    EXPECT_EQ(j["height"], c.height);
    EXPECT_EQ(j["subimages"], c.pages);
    EXPECT_EQ(pages, c.pages) << lastError();
    EXPECT_LT(infoMs, kBoundMs);
    EXPECT_LT(countMs, kBoundMs);
    if (c.pages > 1) {
      json last;
      const double lastMs = msOf([&] { last = info(path, c.pages - 1); });
      ASSERT_FALSE(last.is_null()) << lastError();
      EXPECT_EQ(last["subimage"], c.pages - 1);
      EXPECT_LT(lastMs, kBoundMs);
      EXPECT_TRUE(info(path, c.pages).is_null());
      EXPECT_NE(lastError().find("has no subimage"), std::string::npos) << lastError();
    }
  }
}

// Small files of each of those kinds are described and counted exactly as OpenImageIO's readers
// describe them: the same size, channels, pixel type and pages, and the same attributes.
TEST(Facts, SmallPicturesAreDescribedAsTheReadersDescribeThem) {
  TempDir dir;
  std::vector<std::string> files;
  auto gif = [&](const std::string& name, int w, int h, const std::vector<GifPart>& parts,
                 bool gif89 = true) {
    ASSERT_TRUE(writeGifParts(dir.file(name), w, h, parts, gif89));
    files.push_back(name);
  };
  gif("one.gif", 20, 10, {frameAt(0, 0, 20, 10)});
  gif("old.gif", 20, 10, {frameAt(0, 0, 20, 10)}, false);
  gif("interlaced.gif", 20, 17, {frameAt(0, 0, 20, 17, true)});
  gif("animation.gif", 30, 20,
      {loopsOf(5), commentOf("made for the facts"), controlOf(10, 0, -1), frameAt(0, 0, 30, 20),
       controlOf(0, 2, 3), frameAt(4, 3, 10, 8, true), controlOf(7, 1, 0),
       frameAt(20, 10, 10, 10, false, true)});
  gif("comments.gif", 12, 12,
      {commentOf(std::string(600, 'a') + "end"), commentOf("second"), frameAt(0, 0, 12, 12),
       commentOf("of the second frame"), frameAt(2, 2, 4, 4)});
  gif("loops.gif", 8, 8, {loopsOf(0), frameAt(0, 0, 8, 8), frameAt(0, 0, 8, 8)});
  for (const char* ext : {"heic", "avif"}) {
    const std::string e = ext;
    save(dir.file("plain." + e), gradient(64, 48, 3));
    save(dir.file("alpha." + e), gradient(64, 48, 4));
    save(dir.file("grey." + e), gradient(64, 48, 1));
    save(dir.file("exif." + e), gradient(64, 48, 3),
         {{"Orientation", 6}, {"Make", "Pelmora"}, {"ImageDescription", "facts"},
          {"Exif:ISOSpeedRatings", 200}});
    for (const char* name : {"plain.", "alpha.", "grey.", "exif."}) files.push_back(name + e);
  }
  auto pnm = [&](const std::string& name, const std::string& head, size_t bytes) {
    Bytes f(head.begin(), head.end());
    for (size_t i = 0; i < bytes; ++i) f.push_back(uint8_t(i * 37));
    writeBytes(dir.file(name), f);
    files.push_back(name);
  };
  pnm("bits.pbm", "P4\n20 10\n", 3 * 10);
  pnm("grey.pgm", "P5\n# a comment\n20 10\n255\n", 20 * 10);
  pnm("grey15.pgm", "P5 20 10 15\n", 20 * 10);
  pnm("grey1000.pgm", "P5\n20\n10\n1000\n", 20 * 10 * 2);
  pnm("colour.ppm", "P6\n20 10\n255\n", 20 * 10 * 3);
  pnm("deep.ppm", "P6\n20 10\n65535\n", 20 * 10 * 6);
  pnm("any.pnm", "P6\n20 10 255\n", 20 * 10 * 3);
  pnm("little.pfm", "PF\n20 10\n-1.0\n", 20 * 10 * 12);
  pnm("big.pfm", "Pf\n20 10\n2.5\n", 20 * 10 * 4);
  save(dir.file("plain.jp2"), gradient(64, 48, 3));
  save(dir.file("alpha.jp2"), gradient(64, 48, 4));
  save(dir.file("grey.j2k"), gradient(64, 48, 1));
  {
    Image deep = gradient(64, 48, 3);
    deep.data.resize(deep.data.size() * 2);
    ASSERT_TRUE(c_output_image(dir.file("deep.jp2").c_str(),
                               R"({"width":64,"height":48,"nchannels":3,"format":"uint16"})",
                               deep.data.data(), int32_t(deep.data.size()), nullptr))
        << lastError();
  }
  for (const char* name : {"plain.jp2", "alpha.jp2", "grey.j2k", "deep.jp2"}) files.push_back(name);

  for (const std::string& name : files) {
    SCOPED_TRACE(name);
    const std::string path = dir.file(name);
    const json first = readersFacts(path, 0);
    ASSERT_FALSE(first.is_null()) << OIIO::geterror();
    const int pages = first["subimages"].get<int>();
    EXPECT_EQ(countOf(path), pages) << lastError();
    for (int sub = 0; sub < pages; ++sub) {
      SCOPED_TRACE(sub);
      const json theirs = readersFacts(path, sub);
      const json ours = info(path, sub);
      ASSERT_FALSE(ours.is_null()) << lastError();
      for (const char* key : {"format", "width", "height", "nchannels", "pixelformat", "subimages"})
        EXPECT_EQ(ours[key], theirs[key]) << key;
      EXPECT_EQ(ours["miplevels"], 1);
      EXPECT_EQ(ours["orientation"], 1);
      for (const auto& [key, value] : theirs["attributes"].items()) {
        ASSERT_TRUE(ours["attributes"].contains(key)) << key << " missing from " << ours.dump();
        EXPECT_TRUE(sameValue(ours["attributes"][key], value))
            << key << ": " << ours["attributes"][key].dump() << " against " << value.dump();
      }
      for (const auto& [key, value] : ours["attributes"].items())
        EXPECT_TRUE(theirs["attributes"].contains(key)) << key << " is not the reader's";
    }
  }
}

// Damaged and hostile headers (the hostile table) give their reason, or the facts the file
// vouches for, at once; the pixels of those described are read or refused with a reason.
TEST(Facts, DamagedAndHostileHeadersAreAnsweredAtOnce) {
  TempDir dir;
  save(dir.file("small.heic"), gradient(64, 48, 3));
  for (const auto& c : rastcore_hostile::damagedHeaders(readBytes(dir.file("small.heic")))) {
    SCOPED_TRACE(c.name);
    const std::string path = dir.file(c.name);
    writeBytes(path, c.bytes);
    json j;
    int32_t pages = -1;
    std::string infoError;
    EXPECT_LT(msOf([&] {
                j = info(path);
                infoError = lastError();
              }),
              kBoundMs);
    EXPECT_LT(msOf([&] { pages = countOf(path); }), kBoundMs);
    if (c.error) {
      EXPECT_TRUE(j.is_null()) << j.dump();
      EXPECT_NE(infoError.find(c.error), std::string::npos) << infoError;
      EXPECT_EQ(pages, 0);
      EXPECT_NE(lastError().find(c.error), std::string::npos) << lastError();
      continue;
    }
    ASSERT_FALSE(j.is_null()) << infoError;
    EXPECT_EQ(j["width"], c.width);
    EXPECT_EQ(j["height"], c.height);
    EXPECT_EQ(j["subimages"], c.pages);
    EXPECT_EQ(pages, c.pages) << lastError();
    for (int sub = 0; sub < c.pages; ++sub) {
      std::string error;
      const Image px = readRgba(path, sub, false, 0, 0, &error);
      EXPECT_TRUE(px.width == c.width || !error.empty());
    }
  }
}

// A GIF cut short inside a frame holds the frames before it: they are counted, described and
// read; the cut one is none of its pictures.
TEST(Facts, AGifCutShortHoldsTheFramesBeforeTheCut) {
  TempDir dir;
  ASSERT_TRUE(writeGifParts(dir.file("whole.gif"), 16, 12,
                            {frameAt(0, 0, 16, 12), frameAt(2, 2, 8, 8), frameAt(0, 0, 16, 12)}));
  Bytes bytes = readBytes(dir.file("whole.gif"));
  bytes.resize(bytes.size() - 20);  // inside the third frame's data
  writeBytes(dir.file("cut.gif"), bytes);
  const std::string path = dir.file("cut.gif");
  EXPECT_EQ(countOf(path), 2) << lastError();
  const json second = info(path, 1);
  ASSERT_FALSE(second.is_null()) << lastError();
  EXPECT_EQ(second["subimages"], 2);
  EXPECT_EQ(readRgba(path, 1).width, 16) << lastError();
  EXPECT_TRUE(info(path, 2).is_null());
  EXPECT_NE(lastError().find("has no subimage 2 (it has 2)"), std::string::npos) << lastError();
}
