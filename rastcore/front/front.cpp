// librastcore.so, the codec library as the program loads it. OpenImageIO and the few hundred
// libraries under it cost a process some 40 MB of memory as they load (its string table, their
// constructors' data, relocated tables) and up to a second of loading, while most pictures a
// person views are JPEG, PNG or BMP files that libjpeg-turbo and libpng read alone. So this part
// answers itself what viewing and browsing such files asks, exactly as the rest of the library
// would answer it:
// - the info text of a JPEG, PNG or BMP whose metadata it describes the same way (files with
//   EXIF, XMP, IPTC or ICC segments, CMYK JPEGs and BMPs of other kinds are not);
// - thumbnails of JPEG and PNG files and of those BMP files;
// - which formats are read and written, from a table made from the rest of the library when it
//   is built (formats_table.cpp).
// Every other call, and every one of those it has any doubt about (a damaged file among them), is
// passed on to the rest of the library, librastcore-oiio.so, which runs in worker processes of the
// program's own (front/workers.h, worker/): whatever OpenImageIO and the libraries under it do to
// a file, and whatever memory they take, ends at most a worker, never the program. Their answer,
// and their last error, are this library's.
#include <dlfcn.h>
#include <sys/stat.h>

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <type_traits>
#include <vector>

#include "rastcore/base/bmp_file.h"
#include "rastcore/base/internal.h"
#include "rastcore/base/jpeg_segments.h"
#include "rastcore/base/png_file.h"
#include "rastcore/rastcore_api.h"
#include "rastcore/front/remote.h"
#include "rastcore/front/workers.h"
#include "rastcore/base/region.h"

using namespace rastcore;
using nlohmann::json;

namespace {

// ---- The rest of the library ------------------------------------------------------------------

// The exports asked of the rest, each run in a worker (front/remote.cpp).
struct Rest {
  decltype(&::c_get_lasterror) c_get_lasterror = +[]() -> const char* { return lastError(); };
#define RASTCORE_REST_EXPORT(op, name) \
  decltype(&::name) name = &front::Remote<wire::Op::op, decltype(::name)>::call;
  RASTCORE_CALLS(RASTCORE_REST_EXPORT)
#undef RASTCORE_REST_EXPORT
};

const Rest& rest() {
  static const Rest r;
  return r;
}

// The rest's answer, with its last error (or warning) as this library's.
template <typename R>
R passedOn(const Rest& r, R result) {
  const char* error = r.c_get_lasterror();
  if (error && *error) setLastError(error);
  return result;
}

// An export the rest answers alone: its answer and last error, or `onError` with the error of a
// rest that cannot be loaded.
template <typename R, typename... Params>
R forwarded(std::type_identity_t<R> onError, R (*Rest::*fn)(Params...),
            std::type_identity_t<Params>... args) {
  return guarded<R>(onError, [&] {
    const Rest& r = rest();
    return passedOn(r, (r.*fn)(args...));
  });
}

// ---- Info --------------------------------------------------------------------------------------

// The metadata as the rest of the library lists it: set in order, a later value of a name
// replacing the earlier one; texts over 4096 bytes and lists of over 256 values left out.
class Attributes {
 public:
  void set(const std::string& name, json value) {
    for (auto& [n, v] : list_) {
      if (n == name) {
        v = std::move(value);
        return;
      }
    }
    list_.emplace_back(name, std::move(value));
  }
  json toJson() const {
    json a = json::object();
    for (const auto& [name, value] : list_) {
      if (value.is_string() && value.get_ref<const std::string&>().size() > 4096) continue;
      if (value.is_array() && value.size() > 256) continue;
      a[name] = value;
    }
    return a;
  }

 private:
  std::vector<std::pair<std::string, json>> list_;
};

json infoText(const char* format, int width, int height, int channels, const char* pixelFormat,
              const Attributes& attributes) {
  return {{"format", format},         {"width", width},
          {"height", height},         {"orientedWidth", width},
          {"orientedHeight", height}, {"nchannels", channels},
          {"pixelformat", pixelFormat}, {"orientation", 1},
          {"subimage", 0},            {"miplevel", 0},
          {"subimages", 1},           {"miplevels", 1},
          {"attributes", attributes.toJson()}};
}

uint16_t be16(const unsigned char* p) { return uint16_t(p[0] << 8 | p[1]); }

// A JPEG whose segments before its pixels are only the JFIF header, tables and an 8-bit frame of
// gray or YCbCr in one of the usual samplings, with a plain density.
std::optional<json> jpegInfo(const std::vector<unsigned char>& head, uint64_t fileSize) {
  const unsigned char* p = head.data();
  Attributes a;
  a.set("oiio:ColorSpace", "sRGB");
  int width = 0, height = 0, channels = 0;
  std::string sampling;
  bool plain = true;
  // A segment the front does not describe stops the walk: the rest is OpenImageIO's to read.
  auto notPlain = [&plain] {
    plain = false;
    return false;
  };
  const JpegWalk walk = walkJpegBytes(
      p, head.size(),
      [&](const JpegSegment& segment) {
        const unsigned char* s = p + segment.payload();
        const size_t size = segment.payloadSize();
        if (segment.marker == 0xE0) {
          if (size < 14 || memcmp(s, "JFIF\0", 5) != 0) return notPlain();
          const int units = s[7], x = be16(s + 8), y = be16(s + 10);
          if ((units == 1 || units == 2) && x == y && x > 0) {
            a.set("XResolution", double(float(x)));
            a.set("YResolution", double(float(y)));
            a.set("ResolutionUnit", units == 1 ? "in" : "cm");
          } else if (!(units == 0 && x == 1 && y == 1)) {
            return notPlain();
          }
        } else if (segment.marker == 0xC0 || segment.marker == 0xC1 || segment.marker == 0xC2) {
          if (channels || size < 6 || s[0] != 8) return notPlain();
          height = be16(s + 1);
          width = be16(s + 3);
          channels = s[5];
          if (width <= 0 || height <= 0 || (channels != 1 && channels != 3) ||
              size < 6 + size_t(channels) * 3)
            return notPlain();
          if (channels == 3) {
            const unsigned char* c = s + 6;
            // Components named R, G, B hold RGB, not YCbCr.
            if (c[0] == 'R' && c[3] == 'G' && c[6] == 'B') return notPlain();
            if (c[4] != 0x11 || c[7] != 0x11) return notPlain();
            switch (c[1]) {
              case 0x11: sampling = "4:4:4"; break;
              case 0x21: sampling = "4:2:2"; break;
              case 0x22: sampling = "4:2:0"; break;
              case 0x41: sampling = "4:1:1"; break;
              default: return notPlain();
            }
          }
        } else if (segment.marker != 0xC4 && segment.marker != 0xDB && segment.marker != 0xDD) {
          return notPlain();  // EXIF, XMP, ICC, IPTC, Adobe, comments, other codings
        }
        return true;
      },
      true);
  if (walk.how != JpegWalk::scan || !plain || !channels || walk.at + 4 > head.size()) return std::nullopt;
  // (The scan's header too, whole.)
  const size_t scanHeader = be16(p + walk.at + 2);
  if (scanHeader < 2 || walk.at + 2 + scanHeader > head.size()) return std::nullopt;
  // The segments are plain: now the checks the rest of the library makes of every JPEG.
  checkJpegClaim(head.data(), head.size(), fileSize);
  if (!jpegHeaderReads(head.data(), head.size())) return std::nullopt;
  if (channels == 3) a.set("jpeg:subsampling", sampling);
  return infoText("jpeg", width, height, channels, "uint8", a);
}

// A PNG without EXIF or XMP (OpenImageIO decodes those), nor a text named "Orientation" (read as
// one by the rest).
std::optional<json> pngInfo(const std::string& path) {
  PngFile file;
  if (!file.open(path)) return std::nullopt;
  const PngFile::Header& h = file.header();
  struct List final : PngFile::AttributeSink {
    void text(const std::string& name, const std::string& value) override {
      if (name == "Orientation") declined = true;
      a.set(name, value);
    }
    void number(const std::string& name, float value) override { a.set(name, double(value)); }
    void bytes(const std::string& name, const std::vector<unsigned char>& value) override { a.set(name, json(value)); }
    void exif(const std::vector<unsigned char>&) override { declined = true; }
    void xmp(const std::string&) override { declined = true; }
    Attributes a;
    bool declined = false;
  } list;
  PngFile::describe(file.metadata(), list);
  if (list.declined) return std::nullopt;
  return infoText("png", int(h.width), int(h.height), h.channels,
                  h.bitDepth == 16 ? "uint16" : "uint8", list.a);
}

std::optional<json> bmpInfo(const std::vector<unsigned char>& head, uint64_t fileSize) {
  BmpHeader h;
  if (!readBmpHeader(head.data(), head.size(), fileSize, h)) return std::nullopt;
  Attributes a;
  if (h.xPerMetre > 0 && h.yPerMetre > 0) {
    a.set("ResolutionUnit", "m");
    a.set("XResolution", h.xPerMetre);
    a.set("YResolution", h.yPerMetre);
  } else if (h.xPerMetre != 0 || h.yPerMetre != 0) {
    return std::nullopt;
  }
  a.set("bmp:version", h.version);
  return infoText("bmp", h.width, h.height, 3, "uint8", a);
}

uint64_t fileSizeOf(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 ? uint64_t(st.st_size) : 0;
}

// The info text of the file's first subimage, if this part reads it.
std::optional<std::string> ownInfo(const std::string& path) {
  if (unsafeFormat(extensionOf(path))) return std::nullopt;  // refused by the rest, whatever it holds
  try {
    const std::vector<unsigned char> head = readFile(path, 65536);
    std::optional<json> j;
    if (looksLikeJpeg(head.data(), head.size())) j = jpegInfo(head, fileSizeOf(path));
    else if (looksLikePng(head.data(), head.size())) j = pngInfo(path);
    else j = bmpInfo(head, fileSizeOf(path));
    if (!j) return std::nullopt;
    return j->dump(-1, ' ', false, json::error_handler_t::replace);
  } catch (const std::exception&) {
    return std::nullopt;  // the rest of the library says what is wrong
  }
}

// ---- Thumbnails --------------------------------------------------------------------------------

// The pixels of a PNG as the rest of the library reads them for a thumbnail of at most
// maxW x maxH (outW x outH: the thumbnail's size): 16-bit samples made 8-bit as OpenImageIO makes
// them, a picture many times the thumbnail averaged down as its rows are read (an interlaced one
// from its first passes: see PngFile::readShrunk).
std::optional<Pixels> pngThumbnailPixels(const std::string& path, bool applyOrientation, int maxW,
                                         int maxH, int& outW, int& outH) {
  PngFile file;
  if (!file.open(path)) return std::nullopt;
  const PngFile::Header& h = file.header();
  if (applyOrientation) {
    // An orientation would come from the EXIF, which OpenImageIO decodes, or a text of its name.
    const PngFile::Metadata m = file.metadata();
    if (!m.exif.empty()) return std::nullopt;
    for (const auto& text : m.texts)
      if (text.first == "Orientation") return std::nullopt;
  }
  const int w = int(h.width), ht = int(h.height), ch = h.channels;
  const size_t rowLen = size_t(w) * size_t(ch);
  fitSize(w, ht, maxW, maxH, outW, outH);
  if (const int k = shrinkFactor(w, ht, outW, outH); k >= 2) {
    Pixels px;
    if (!file.readShrunk(k, px)) return std::nullopt;
    return px;
  }
  std::vector<unsigned char> wide(h.bitDepth == 16 ? h.rowBytes : 0);
  // Row y as 8-bit samples into `out`.
  auto readRow = [&](int y, unsigned char* out) {
    if (wide.empty()) return file.readRow(uint32_t(y), out);
    if (!file.readRow(uint32_t(y), wide.data())) return false;
    const auto* samples = reinterpret_cast<const uint16_t*>(wide.data());
    for (size_t i = 0; i < rowLen; ++i) out[i] = uint8_t((unsigned(samples[i]) + 128) / 257);
    return true;
  };
  checkPixelCount(w, ht);
  Pixels px;
  px.width = w;
  px.height = ht;
  px.channels = ch;
  sizeForPixels(px.data, rowLen * size_t(ht));
  for (int y = 0; y < ht; ++y)
    if (!readRow(y, &px.data[rowLen * size_t(y)])) return std::nullopt;
  return px;
}

// A thumbnail of a JPEG, PNG or BMP file, if this part reads it; fails as the rest of the library
// would for a JPEG it cannot decode.
unsigned char* ownThumbnail(const std::string& path, int32_t* length, int32_t* width,
                            int32_t* height, int32_t option) {
  const int maxW = width ? std::max(0, *width) : 0, maxH = height ? std::max(0, *height) : 0;
  const bool applyOrientation = option & 0x1;
  Pixels px;
  std::vector<unsigned char> file;
  int o = 1, outW = 0, outH = 0;
  // The same JPEG path as the rest of the library's, failures and warnings included.
  if (jpegFastPath(path, 0, 0, 0, true, applyOrientation, file, px, o,
                   [&](int w, int h, int orientation, int& minW, int& minH) {
                     int ow = swapsSides(orientation) ? h : w, oh = swapsSides(orientation) ? w : h;
                     fitSize(ow, oh, maxW, maxH, outW, outH);
                     minW = swapsSides(orientation) ? outH : outW;
                     minH = swapsSides(orientation) ? outW : outH;
                   })) {
    return handOutThumbnail(orient(std::move(px), o), outW, outH, option, length, width, height);
  }
  if (unsafeFormat(extensionOf(path))) return nullptr;  // refused by the rest, whatever it holds
  try {
    // Enough for the PNG signature and the largest BMP header (v5: 14 + 124 bytes).
    const std::vector<unsigned char> head = readFile(path, 256);
    std::optional<Pixels> read;
    if (looksLikePng(head.data(), head.size())) {
      read = pngThumbnailPixels(path, applyOrientation, maxW, maxH, outW, outH);
    } else if (BmpHeader h; readBmpHeader(head.data(), head.size(), fileSizeOf(path), h)) {
      // A picture many times the thumbnail averaged down as its rows are read, by the blocks
      // the resize would average it by first.
      fitSize(h.width, h.height, maxW, maxH, outW, outH);
      read = readBmpPixels(path, h, shrinkFactor(h.width, h.height, outW, outH));
    }
    if (!read) return nullptr;
    px = std::move(*read);
  } catch (const std::exception&) {
    return nullptr;  // the rest of the library says what is wrong
  }
  return handOutThumbnail(std::move(px), outW, outH, option, length, width, height);
}

// ---- Formats -----------------------------------------------------------------------------------

struct FormatRow {
  const char* key;     // an extension or a format name, lower case
  const char* format;  // the format's name
  uint16_t features;   // bit i: kFormatFeatures[i] is supported
};

#include "rastcore/front/formats_table.inc"

int featureIndex(const std::string& name) {
  for (size_t i = 0; i < std::size(kFormatFeatures); ++i)
    if (name == kFormatFeatures[i]) return int(i);
  return -1;
}

template <size_t N>
const FormatRow* findRow(const FormatRow (&rows)[N], const std::string& key) {
  for (const FormatRow& row : rows)
    if (key == row.key) return &row;
  return nullptr;
}

// The support text from the table; nullopt for a question only the rest of the library answers
// (a feature of another name, or a file to write named without an extension).
std::optional<std::string> ownSupport(const std::string& path, const char* features, bool reading) {
  const std::vector<std::string> names = featureNames(features);
  for (const auto& name : names)
    if (featureIndex(name) < 0) return std::nullopt;
  const std::string ext = extensionOf(path);
  const FormatRow* row = nullptr;
  if (reading) {
    row = ext.empty() ? nullptr : findRow(kReadableFormats, ext);
    if (!row) fail("no reader for files of type .%s", ext.c_str());
  } else {
    // A writer is chosen by the name's extension, or by the whole name when it has none.
    const std::string name = path.substr(path.find_last_of('/') + 1);
    if (ext.empty() || name.find('.') == 0) return std::nullopt;
    row = findRow(kWritableFormats, ext);
    if (!row) fail("no writer for files of type .%s", ext.c_str());
  }
  json j = json::object();
  j["reading"] = reading;
  j["format"] = row->format;
  for (const auto& name : names) j[name] = (row->features >> featureIndex(name) & 1) != 0;
  return j.dump(-1, ' ', false, json::error_handler_t::replace);
}

}  // namespace

extern "C" {

void c_set_max_imagesize(int32_t limit) {
  clearLastError();
  // Each call passed on carries the limit in force.
  if (limit > 0) setMaxPixels(limit);
}

void c_set_thread_limits(uint64_t memoryBytes, rastcore_quit_fn shouldQuit, const char* argument) {
  front::ThreadLimits& limits = front::threadLimits();
  limits.memory = memoryBytes;
  limits.quit = shouldQuit;
  limits.argument = argument;
}

const char* c_get_lasterror(void) { return lastError(); }

void c_free_resource(void* buffer) {
  // A worker's result is mapped; the front's own buffers are malloc's.
  if (!front::releaseBuffer(buffer)) free(buffer);
}

char* c_get_image_info(const char* path, int32_t* length, int32_t subimage, int32_t miplevel) {
  return guarded<char*>(nullptr, [&]() -> char* {
    if (path && *path && length && subimage == 0 && miplevel == 0) {
      if (std::optional<std::string> text = ownInfo(path)) {
        const int32_t n = checkedLength(int64_t(text->size()));
        char* buf = reinterpret_cast<char*>(handOut(text->data(), text->size()));
        *length = n;
        return buf;
      }
    }
    const Rest& r = rest();
    return passedOn(r, r.c_get_image_info(path, length, subimage, miplevel));
  });
}

unsigned char* c_read_thumbnail(const char* path, int32_t* length, int32_t* width,
                                int32_t* height, int32_t option, int32_t subimage, int32_t level) {
  return guarded<unsigned char*>(nullptr, [&]() -> unsigned char* {
    if (path && *path && length && subimage == 0 && level == 0) {
      *length = 0;
      if (unsigned char* buf = ownThumbnail(path, length, width, height, option)) return buf;
      clearLastError();
    }
    const Rest& r = rest();
    return passedOn(r, r.c_read_thumbnail(path, length, width, height, option, subimage, level));
  });
}

char* c_check_format_supports(const char* path, const char* features, bool reading) {
  return guarded<char*>(nullptr, [&]() -> char* {
    requireText(path, "the path");
    if (std::optional<std::string> text = ownSupport(path, features, reading))
      return handOutText(*text);
    const Rest& r = rest();
    return passedOn(r, r.c_check_format_supports(path, features, reading));
  });
}

// The others are the rest's.
unsigned char* c_read_image_rgba(const char* path, int32_t* length, int32_t subimage,
                                 int32_t miplevel, int32_t width, int32_t height,
                                 bool fixOrientation) {
  return forwarded(nullptr, &Rest::c_read_image_rgba, path, length, subimage, miplevel, width,
                   height, fixOrientation);
}

// A region of a JPEG or a PNG is read here (region_own.cpp); the others are the rest's.
unsigned char* c_read_image_region(const char* path, int32_t* length, int32_t subimage,
                                   int32_t left, int32_t top, int32_t width, int32_t height,
                                   int32_t* outWidth, int32_t* outHeight, bool fixOrientation) {
  return guarded<unsigned char*>(nullptr, [&]() -> unsigned char* {
    unsigned char* own = nullptr;
    if (readOwnRegion(path, length, subimage, left, top, width, height, outWidth, outHeight,
                      fixOrientation, own))
      return own;
    return forwarded(nullptr, &Rest::c_read_image_region, path, length, subimage, left, top,
                     width, height, outWidth, outHeight, fixOrientation);
  });
}

bool c_output_image(const char* path, const char* spec, const unsigned char* data, int32_t length,
                    const char* config) {
  return forwarded(false, &Rest::c_output_image, path, spec, data, length, config);
}

unsigned char* c_encode_image(const char* extension, const char* spec, const unsigned char* data,
                              int32_t length, int32_t* outLength) {
  return forwarded(nullptr, &Rest::c_encode_image, extension, spec, data, length, outLength);
}

void* c_open_image_forwrite(const char* path, int32_t subimages, const char** specs,
                            int32_t specCount) {
  return forwarded(nullptr, &Rest::c_open_image_forwrite, path, subimages, specs, specCount);
}

bool c_write_image_subimage(void* handle, int32_t subimage, const char* spec,
                            const unsigned char* data, int32_t length) {
  return forwarded(false, &Rest::c_write_image_subimage, handle, subimage, spec, data, length);
}

bool c_close_image_forwrite(void* handle) {
  return forwarded(false, &Rest::c_close_image_forwrite, handle);
}

bool c_copy_image_to(const char* src, const char* dst, const char* config, uint64_t configLength,
                     rastcore_quit_fn shouldQuit, const char* callbackArgument) {
  return forwarded(false, &Rest::c_copy_image_to, src, dst, config, configLength, shouldQuit,
                   callbackArgument);
}

bool c_write_indexed_png_file(const char* dst, int32_t width, int32_t height, int32_t colors,
                              const unsigned char* palette, int32_t paletteLength,
                              const unsigned char* pixels, int32_t pixelLength) {
  return forwarded(false, &Rest::c_write_indexed_png_file, dst, width, height, colors, palette,
                   paletteLength, pixels, pixelLength);
}

int32_t c_get_image_count(const char* source) {
  return forwarded(0, &Rest::c_get_image_count, source);
}

bool c_transform(const char* source, const char* dest, int32_t transform) {
  return forwarded(false, &Rest::c_transform, source, dest, transform);
}

bool c_modify_orientation(const char* source, const char* dest, int32_t orientation) {
  return forwarded(false, &Rest::c_modify_orientation, source, dest, orientation);
}

bool c_modify_jpeg_orientation(const char* path, int32_t orientation) {
  return forwarded(false, &Rest::c_modify_jpeg_orientation, path, orientation);
}

}  // extern "C"
