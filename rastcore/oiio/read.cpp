// The reading exports: info, pixels, thumbnails, image count, format support.
#include <OpenImageIO/imageio.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <cstring>
#include <type_traits>

#include "rastcore/base/huge_pages.h"
#include "rastcore/base/internal.h"
#include "rastcore/oiio/facts.h"
#include "rastcore/oiio/oiio_util.h"
#include "rastcore/oiio/tiff_pages.h"
#include "rastcore/base/png_file.h"
#include "rastcore/rastcore_api.h"
#include "rastcore/base/region.h"

using namespace rastcore;
using nlohmann::json;

namespace {

int specOrientation(const OIIO::ImageSpec& spec) {
  int o = spec.get_int_attribute("Orientation", 1);
  return o >= 1 && o <= 8 ? o : 1;
}

std::string pixelFormatName(const OIIO::TypeDesc& t) { return t.c_str(); }

// Values of several numbers or texts longer than this are blobs (profiles, maker notes), which
// are left out.
constexpr size_t kMaxAttributeValues = 256;

// A float as the decimal it was most likely written as (24.03, not 24.030000686645508).
json floatNumber(double v, bool single) {
  if (!std::isfinite(v)) return nullptr;
  if (!single) return v;
  char text[32];
  snprintf(text, sizeof text, "%.7g", v);
  return strtod(text, nullptr);
}

template <typename T>
json numbersOf(const void* data, size_t count) {
  json list = json::array();
  const T* values = static_cast<const T*>(data);
  for (size_t i = 0; i < count; ++i) {
    if constexpr (std::is_floating_point_v<T>) {
      list.push_back(floatNumber(double(values[i]), sizeof(T) == sizeof(float)));
    } else {
      list.push_back(values[i]);
    }
  }
  return list;
}

// A value of several numbers or texts (GPS coordinates, rationals, ...) as a JSON array; null
// when it is of no kind the panel can show.
json listOf(const OIIO::ParamValue& p) {
  const OIIO::TypeDesc t = p.type();
  const size_t count = size_t(std::max(p.nvalues(), 0)) * t.basevalues();
  if (count == 0 || count > kMaxAttributeValues || !p.data()) return nullptr;
  const void* d = p.data();
  switch (t.basetype) {
    case OIIO::TypeDesc::UINT8: return numbersOf<uint8_t>(d, count);
    case OIIO::TypeDesc::INT8: return numbersOf<int8_t>(d, count);
    case OIIO::TypeDesc::UINT16: return numbersOf<uint16_t>(d, count);
    case OIIO::TypeDesc::INT16: return numbersOf<int16_t>(d, count);
    case OIIO::TypeDesc::UINT32: return numbersOf<uint32_t>(d, count);
    case OIIO::TypeDesc::INT32: return numbersOf<int32_t>(d, count);
    case OIIO::TypeDesc::UINT64: return numbersOf<uint64_t>(d, count);
    case OIIO::TypeDesc::INT64: return numbersOf<int64_t>(d, count);
    case OIIO::TypeDesc::FLOAT: return numbersOf<float>(d, count);
    case OIIO::TypeDesc::DOUBLE: return numbersOf<double>(d, count);
    case OIIO::TypeDesc::HALF: {
      json list = json::array();
      for (size_t i = 0; i < count; ++i) {
        list.push_back(floatNumber(p.get_float_indexed(int(i)), true));
      }
      return list;
    }
    case OIIO::TypeDesc::STRING: {
      json list = json::array();
      const auto* texts = static_cast<const OIIO::ustring*>(d);
      for (size_t i = 0; i < count; ++i) {
        const std::string v = texts[i].string();
        if (v.size() > 4096) return nullptr;
        list.push_back(v);
      }
      return list;
    }
    default: return nullptr;
  }
}

}  // namespace

// Takes `in`, just opened, to the frame before `subimage`. The GIF reader draws a frame over
// the frames before it only as it is taken through them in turn: sent straight to frame n it
// draws frame n over the first frame alone, and every pixel that a frame between had changed
// and frame n keeps came back wrong.
void rastcore::stepToFrame(OIIO::ImageInput& in, int subimage) {
  if (strcmp(in.format_name(), "gif") != 0) return;
  for (int at = 1; at < subimage; ++at)
    if (!in.seek_subimage(at, 0)) return;  // the seek to `subimage` tells
}

namespace {

// A JPEG 2000 picture made smaller by OpenJPEG at a coarser resolution of its own, then by the
// blocks a picture of that size is averaged by, before OpenImageIO's reader is opened (it decodes
// the whole picture as it opens the file): false where it is left to that reader. `size` is told
// the picture's size and gives the size to be made of it.
bool jpeg2000For(const std::string& path, int subimage, int miplevel,
                 const std::function<void(int w, int h, int& toW, int& toH)>& size, Pixels& px) {
  if (subimage != 0 || miplevel != 0 || unsafeFormat(extensionOf(path))) return false;
  auto file = Jpeg2000File::open(path);
  if (!file) return false;
  checkPixelCount(file->width(), file->height());
  int toW = 0, toH = 0;
  size(file->width(), file->height(), toW, toH);
  const int r = file->reduction(shrinkFactor(file->width(), file->height(), toW, toH));
  if (r < 1) return false;
  const int w = Jpeg2000File::reduced(file->width(), r), h = Jpeg2000File::reduced(file->height(), r);
  const int ch = file->channels();
  if (const int k = shrinkFactor(w, h, toW, toH); k >= 2) {
    BlockShrinker shrinker(w, h, ch, k);
    if (!file->decode(r, [&](const unsigned char* row) { shrinker.add(row); })) return false;
    px = shrinker.take();
    return true;
  }
  Pixels whole;
  whole.width = w;
  whole.height = h;
  whole.channels = ch;
  sizeForPixels(whole.data, size_t(w) * size_t(h) * size_t(ch));
  size_t at = 0;
  if (!file->decode(r, [&](const unsigned char* row) {
        memcpy(&whole.data[at], row, size_t(w) * size_t(ch));
        at += size_t(w) * size_t(ch);
      }))
    return false;
  px = std::move(whole);
  return true;
}

// The region `plan` names read from the smallest of the smaller copies of the picture the file
// holds that still holds the size made: the subimage's mip levels, or a TIFF page's reduced
// pages (tiffReducedLevels); null where it holds none such, or where the copy cannot be read (the
// picture itself is read then).
unsigned char* reducedRegion(OIIO::ImageInput& in, const std::string& path, int subimage,
                             const RegionPlan& plan, int channels, int32_t* length,
                             int32_t* outWidth, int32_t* outHeight) {
  const OIIO::ImageSpec top = in.spec(subimage, 0);
  struct Level {
    int miplevel = 0;     // of `in`, or
    uint64_t offset = 0;  // a TIFF directory read as a file of its own
    int width = 0, height = 0;
  };
  std::vector<Level> levels;
  for (int m = 1; m < 64 && in.seek_subimage(subimage, m); ++m)
    levels.push_back({m, 0, in.spec().width, in.spec().height});
  (void)in.geterror();
  if (levels.empty() && strcmp(in.format_name(), "tiff") == 0) {
    const std::vector<uint64_t> pages = tiffPageOffsets(path, subimage + 1);
    if (int(pages.size()) == subimage + 1)
      for (const TiffLevel& l : tiffReducedLevels(path, pages.back()))
        levels.push_back({0, l.offset, l.width, l.height});
  }
  // The smallest that still holds the size made (the levels come largest first).
  const Level* best = nullptr;
  RegionPlan scaled;
  for (const Level& l : levels) {
    if (l.width <= 0 || l.height <= 0 || l.width >= top.width || l.height >= top.height) continue;
    const RegionPlan s = scaledPlan(plan, double(l.width) / top.width,
                                    double(l.height) / top.height, l.width, l.height);
    if (s.width < plan.outWidth || s.height < plan.outHeight) continue;
    if (!best || int64_t(l.width) * l.height < int64_t(best->width) * best->height) {
      best = &l;
      scaled = s;
    }
  }
  if (!best) return nullptr;
  try {
    TiffPage page;
    OIIO::ImageInput* reader = &in;
    int sub = subimage;
    if (best->offset) {
      page = openTiffPage(path, best->offset);
      reader = page.in.get();
      sub = 0;
    }
    seek(*reader, sub, best->miplevel);
    const OIIO::ImageSpec& spec = reader->spec();
    if (spec.width != best->width || spec.height != best->height ||
        std::min(spec.nchannels, 4) != channels)
      return nullptr;
    RegionSink sink(scaled, channels);
    readRegionRows(*reader, path, sub, scaled, sink, best->miplevel, best->offset);
    return sink.finish(length, outWidth, outHeight);
  } catch (const Failure&) {
    (void)OIIO::geterror();
    return nullptr;  // the picture itself, which says what is wrong if it is
  }
}

json attributesOf(const OIIO::ImageSpec& spec) {
  json a = json::object();
  for (const auto& p : spec.extra_attribs) {
    const OIIO::TypeDesc t = p.type();
    std::string name = p.name().string();
    if (p.nvalues() != 1 || t.arraylen != 0 || t.aggregate != OIIO::TypeDesc::SCALAR) {
      json list = listOf(p);
      if (!list.is_null()) a[name] = std::move(list);
    } else if (t.basetype == OIIO::TypeDesc::STRING) {
      std::string v = p.get_string();
      if (v.size() <= 4096) a[name] = v;
    } else if (t.basetype == OIIO::TypeDesc::FLOAT || t.basetype == OIIO::TypeDesc::DOUBLE ||
               t.basetype == OIIO::TypeDesc::HALF) {
      double v = p.get_float();
      if (std::isfinite(v)) a[name] = v;
    } else if (t.basetype != OIIO::TypeDesc::PTR && t.basetype != OIIO::TypeDesc::UNKNOWN) {
      a[name] = p.get_int();
    }
  }
  return a;
}

}  // namespace

extern "C" {

char* c_get_image_info(const char* path, int32_t* length, int32_t subimage, int32_t miplevel) {
  return guarded<char*>(nullptr, [&]() -> char* {
    if (length) *length = 0;
    requireText(path, "the path");
    if (!length) fail("no place for the length");
    const auto answer = [&](const char* format, const OIIO::ImageSpec& spec, int subimages,
                            int miplevels) {
      const int o = specOrientation(spec);
      json j = {{"format", format},
                {"width", spec.width},
                {"height", spec.height},
                {"orientedWidth", swapsSides(o) ? spec.height : spec.width},
                {"orientedHeight", swapsSides(o) ? spec.width : spec.height},
                {"nchannels", spec.nchannels},
                {"pixelformat", pixelFormatName(spec.format)},
                {"orientation", o},
                {"subimage", subimage},
                {"miplevel", miplevel},
                {"subimages", subimages},
                {"miplevels", miplevels},
                {"attributes", attributesOf(spec)}};
      std::string text = j.dump(-1, ' ', false, json::error_handler_t::replace);
      int32_t n = checkedLength(int64_t(text.size()));
      char* buf = reinterpret_cast<char*>(handOut(text.data(), text.size()));
      *length = n;
      return buf;
    };
    // The kinds whose readers decode the picture to describe it, from their headers alone.
    if (HeaderFacts facts; readHeaderFacts(path, subimage, facts)) {
      if (subimage < 0 || subimage >= facts.subimages)
        fail("the file has no subimage %d (it has %d)", subimage, facts.subimages);
      if (miplevel != 0) fail("the file has no subimage %d at mip level %d", subimage, miplevel);
      return answer(facts.format.c_str(), facts.spec, facts.subimages, 1);
    }
    auto in = openInput(path);
    std::vector<uint64_t> pages;
    int subimages = countSubimages(*in, path, &pages);
    if (subimage < 0 || subimage >= subimages)
      fail("the file has no subimage %d (it has %d)", subimage, subimages);
    // A later page of a TIFF through a reader of its own: the file's reader would walk every
    // page before it (see openTiffPage).
    TiffPage alone;
    if (subimage > 0 && size_t(subimage) < pages.size())
      alone = openTiffPage(path, pages[size_t(subimage)], false);
    OIIO::ImageInput& page = alone.in ? *alone.in : *in;
    const int sub = alone.in ? 0 : subimage;
    int miplevels = countMiplevels(page, sub);
    seek(page, sub, miplevel);
    return answer(in->format_name(), page.spec(), subimages, miplevels);
  });
}

unsigned char* c_read_image_rgba(const char* path, int32_t* length, int32_t subimage,
                                 int32_t miplevel, int32_t width, int32_t height,
                                 bool fixOrientation) {
  return guarded<unsigned char*>(nullptr, [&]() -> unsigned char* {
    if (length) *length = 0;
    requireText(path, "the path");
    if (!length) fail("no place for the length");
    if (width < 0 || height < 0) fail("invalid size %dx%d", width, height);
    Pixels px;
    std::vector<unsigned char> file;
    int o = 1, outW = 0, outH = 0;
    if (subimage == 0 && miplevel == 0) {
      // An upright JPEG at its own size: decoded straight into the buffer handed out.
      file = readFile(path, 3);
      if (looksLikeJpeg(file.data(), file.size())) file = readFile(path);
      int w = 0, h = 0;
      if (looksLikeJpeg(file.data(), file.size()) &&
          (!fixOrientation || jpegOrientation(file) == 1) && jpegSize(file, w, h)) {
        requestedSize(w, h, width, height, outW, outH);
        if (outW == w && outH == h) {
          checkPixelCount(w, h);
          int32_t n = checkedLength(int64_t(w) * h * 4);
          std::unique_ptr<unsigned char, decltype(&free)> buf(
              static_cast<unsigned char*>(malloc(size_t(n))), &free);
          if (!buf) throw std::bad_alloc();
          preferHugePages(buf.get(), size_t(n));
          if (decodeJpegInto(file, 4, w, h, buf.get(), CutJpeg::show)) {
            *length = n;
            return buf.release();
          }
        }
      }
    }
    bool fast = jpegFastPath(
        path, subimage, miplevel, 4, false, fixOrientation, file, px, o,
        [&](int w, int h, int orientation, int& minW, int& minH) {
          int ow = swapsSides(orientation) ? h : w, oh = swapsSides(orientation) ? w : h;
          requestedSize(ow, oh, width, height, outW, outH);
          minW = swapsSides(orientation) ? outH : outW;
          minH = swapsSides(orientation) ? outW : outH;
          if (minW >= w && minH >= h) minW = minH = 0;
        });
    // (None of these readers gives an orientation.)
    const auto fittedSize = [&](int w, int h, int& toW, int& toH) {
      requestedSize(w, h, width, height, outW, outH);
      toW = outW;
      toH = outH;
    };
    if (!fast && (jpeg2000For(path, subimage, miplevel, fittedSize, px) ||
                  readGifShrunk(path, subimage, miplevel, fittedSize, px) ||
                  readPnmShrunk(path, subimage, miplevel, fittedSize, px))) {
      fast = true;
      o = 1;
    }
    if (!fast) {
      auto in = openInput(path);
      stepToFrame(*in, subimage);
      seek(*in, subimage, miplevel);
      const OIIO::ImageSpec& spec = in->spec();
      o = fixOrientation ? specOrientation(spec) : 1;
      const bool swap = swapsSides(o);
      requestedSize(swap ? spec.height : spec.width, swap ? spec.width : spec.height, width,
                    height, outW, outH);
      // A picture many times the size asked for is averaged down as its rows are read, by the
      // blocks the resize would average it by first.
      px = readPixels8For(*in, path, subimage, miplevel, swap ? outH : outW, swap ? outW : outH,
                          o);
    }
    checkPixelCount(outW, outH);
    int32_t n = checkedLength(int64_t(outW) * outH * 4);
    const bool swap = swapsSides(o);
    if (outW == (swap ? px.height : px.width) && outH == (swap ? px.width : px.height)) {
      // Turned and made RGBA straight into the buffer handed out.
      std::unique_ptr<unsigned char, decltype(&free)> buf(
          static_cast<unsigned char*>(malloc(size_t(n))), &free);
      if (!buf) throw std::bad_alloc();
      preferHugePages(buf.get(), size_t(n));
      orientToRgba(px, o, buf.get());
      *length = n;
      return buf.release();
    }
    // (Made RGBA once resized: the channels are resized each alone.)
    px = toRgba(resize(orient(std::move(px), o), outW, outH));
    unsigned char* buf = handOut(px.data.data(), px.data.size());
    *length = n;
    return buf;
  });
}

unsigned char* c_read_image_region(const char* path, int32_t* length, int32_t subimage,
                                   int32_t left, int32_t top, int32_t width, int32_t height,
                                   int32_t* outWidth, int32_t* outHeight, bool fixOrientation) {
  return guarded<unsigned char*>(nullptr, [&]() -> unsigned char* {
    if (length) *length = 0;
    requireText(path, "the path");
    if (!length) fail("no place for the length");
    if (!outWidth || !outHeight) fail("no place for the size made");
    // A GIF's first frame through giflib, a row at a time: OpenImageIO's reader would make the
    // whole canvas for each region.
    if (unsigned char* gif = readGifRegion(path, subimage, left, top, width, height, length,
                                           outWidth, outHeight))
      return gif;
    auto in = openInput(path);
    stepToFrame(*in, subimage);
    seek(*in, subimage, 0);
    const OIIO::ImageSpec& spec = in->spec();
    checkPixelCount(spec.width, spec.height);
    const RegionPlan plan =
        planRegion(spec.width, spec.height, fixOrientation ? specOrientation(spec) : 1, left, top,
                   width, height, *outWidth, *outHeight);
    const int channels = std::min(spec.nchannels, 4);
    if (subimage == 0 && strcmp(in->format_name(), "png") == 0) {
      // (A PNG whose orientation is applied: the front reads the others.)
      PngFile png;
      png.skipDataChecksum();
      if (!png.open(path)) fail("cannot read %s: %s", path, png.error().c_str());
      return readPngRegion(png, plan, length, outWidth, outHeight);
    }
    if (plan.outWidth < plan.width || plan.outHeight < plan.height) {
      if (unsigned char* reduced = reducedRegion(*in, path, subimage, plan, channels, length,
                                                 outWidth, outHeight))
        return reduced;
    }
    RegionSink sink(plan, channels);
    readRegionRows(*in, path, subimage, plan, sink);
    return sink.finish(length, outWidth, outHeight);
  });
}

unsigned char* c_read_thumbnail(const char* path, int32_t* length, int32_t* width,
                                int32_t* height, int32_t option, int32_t subimage, int32_t level) {
  return guarded<unsigned char*>(nullptr, [&]() -> unsigned char* {
    if (length) *length = 0;
    requireText(path, "the path");
    if (!length) fail("no place for the length");
    const int maxW = width ? std::max(0, *width) : 0, maxH = height ? std::max(0, *height) : 0;
    const bool applyOrientation = option & 0x1;
    Pixels px;
    std::vector<unsigned char> file;
    int o = 1, outW = 0, outH = 0;
    bool fast = jpegFastPath(
        path, subimage, level, 0, true, applyOrientation, file, px, o,
        [&](int w, int h, int orientation, int& minW, int& minH) {
          int ow = swapsSides(orientation) ? h : w, oh = swapsSides(orientation) ? w : h;
          fitSize(ow, oh, maxW, maxH, outW, outH);
          minW = swapsSides(orientation) ? outH : outW;
          minH = swapsSides(orientation) ? outW : outH;
        });
    if (fast) {
      px = orient(std::move(px), o);
    } else if (const auto fitted =
                   [&](int w, int h, int& toW, int& toH) {
                     fitSize(w, h, maxW, maxH, outW, outH);
                     toW = outW;
                     toH = outH;
                   };
               jpeg2000For(path, subimage, level, fitted, px) ||
               readGifShrunk(path, subimage, level, fitted, px) ||
               readPnmShrunk(path, subimage, level, fitted, px)) {
      // (None of these readers gives an orientation.)
    } else {
      auto in = openInput(path);
      stepToFrame(*in, subimage);
      seek(*in, subimage, level);
      const OIIO::ImageSpec& spec = in->spec();
      const int w = spec.width, h = spec.height;
      o = applyOrientation ? specOrientation(spec) : 1;
      fitSize(swapsSides(o) ? h : w, swapsSides(o) ? w : h, maxW, maxH, outW, outH);
      // A picture many times the thumbnail is averaged down as its rows are read, by the blocks
      // the resize would average it by first.
      const int tw = swapsSides(o) ? outH : outW, th = swapsSides(o) ? outW : outH;
      px = orient(readPixels8For(*in, path, subimage, level, tw, th, o), o);
    }
    return handOutThumbnail(std::move(px), outW, outH, option, length, width, height);
  });
}

int32_t c_get_image_count(const char* path) {
  return guarded<int32_t>(0, [&]() -> int32_t {
    requireText(path, "the path");
    if (HeaderFacts facts; readHeaderFacts(path, -1, facts)) return facts.subimages;
    auto in = openInput(path);
    return countSubimages(*in, path);
  });
}

char* c_check_format_supports(const char* path, const char* features, bool reading) {
  return guarded<char*>(nullptr, [&]() -> char* {
    requireText(path, "the path");
    const std::vector<std::string> names = featureNames(features);
    json j = json::object();
    j["reading"] = reading;
    if (reading) {
      // By the extension alone: given a file name, the library would try to open it.
      const std::string ext = extensionOf(path);
      auto in = ext.empty() ? nullptr : OIIO::ImageInput::create(ext, false);
      if (!in || unsafeFormat(in->format_name()))
        fail("no reader for files of type .%s", extensionOf(path).c_str());
      j["format"] = in->format_name();
      for (const auto& f : names) j[f] = in->supports(f) != 0;
    } else {
      auto out = OIIO::ImageOutput::create(path);
      if (!out || !writesFiles(out->format_name()))
        fail("no writer for files of type .%s", extensionOf(path).c_str());
      j["format"] = out->format_name();
      for (const auto& f : names) j[f] = out->supports(f) != 0;
    }
    (void)OIIO::geterror();
    return handOutText(j.dump(-1, ' ', false, json::error_handler_t::replace));
  });
}

}  // extern "C"
