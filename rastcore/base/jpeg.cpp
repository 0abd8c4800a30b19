// JPEG through libjpeg-turbo (scaled decoding for fast thumbnails) and PNG encoding in memory.
#include <png.h>
#include <turbojpeg.h>

#include <cstring>
#include <memory>

#include "rastcore/base/internal.h"
#include "rastcore/base/jpeg_segments.h"

namespace rastcore {

namespace {

struct TjHandle {
  tjhandle h;
  explicit TjHandle(tjhandle handle) : h(handle) {
    if (!h) fail("cannot start the JPEG codec");
  }
  ~TjHandle() { tjDestroy(h); }
  TjHandle(const TjHandle&) = delete;
  TjHandle& operator=(const TjHandle&) = delete;
};

}  // namespace

namespace {

// Blocks past the end of the data decode to this grey (every coefficient 0).
constexpr unsigned char kMissingGrey = 128;

// True when some colour value of the decoded pixels is not the grey of missing data.
bool anythingDecoded(const unsigned char* px, size_t count, int channels) {
  for (size_t i = 0; i < count; ++i) {
    if (channels == 4 && i % 4 == 3) continue;  // alpha is always opaque
    if (px[i] != kMissingGrey) return true;
  }
  return false;
}

// What the markers before the first scan tell: the frame's coding and how many bytes of coded
// picture follow the header of the first scan (0 when the file ends before or right at it). The
// decoder makes up a first block from nothing, so its pixels alone cannot tell. `scan` is false
// when the walk found no scan (the decoder, which skips stray bytes, has the last word then).
struct Layout {
  bool arithmetic = false;
  bool scan = false;
  size_t dataBytes = 0;
  int width = 0, height = 0;  // of the frame (0 when no frame header came first)
};

// `file` holds the first `n` bytes of a file of `size` bytes.
Layout layoutOf(const unsigned char* file, size_t n, uint64_t size) {
  Layout layout;
  const JpegWalk walk = walkJpegBytes(file, n, [&](const JpegSegment& s) {
    // SOF9..SOF15: arithmetic coding.
    if (s.frame() && s.marker >= 0xC9) layout.arithmetic = true;
    if (s.frame() && layout.width == 0 && s.length >= 7) {
      layout.height = file[s.at + 5] << 8 | file[s.at + 6];
      layout.width = file[s.at + 7] << 8 | file[s.at + 8];
    }
    return true;
  });
  if (walk.how == JpegWalk::scan && walk.at + 4 <= n) {
    const size_t after = walk.at + 2 + (size_t(file[walk.at + 2]) << 8 | file[walk.at + 3]);
    layout.scan = true;
    layout.dataBytes = after < size ? size_t(size - after) : 0;
  }
  return layout;
}

}  // namespace

// Refuses a frame whose size its coded data cannot hold, before anything of that size is made.
// Huffman coding spends at least one bit on every 8x8 block of the fullest component: 512
// pixels a byte at the very most. Arithmetic coding can go far below a bit a block; a uniform
// picture is the only one that comes near, and 64K pixels a byte leaves room for it.
void checkJpegClaim(const unsigned char* file, size_t n, uint64_t size) {
  const Layout layout = layoutOf(file, n, size);
  if (!layout.scan) return;
  const int w = layout.width, h = layout.height;
  if (layout.dataBytes == 0)
    fail("cannot decode the JPEG: the file ends before any of its picture");
  const int64_t perByte = layout.arithmetic ? 65536 : 512;
  const int64_t pixels = int64_t(w) * h;
  if (pixels / perByte > int64_t(layout.dataBytes))
    fail("cannot read the JPEG: its header claims %dx%d pixels, more than its %zu bytes of "
         "picture data can hold",
         w, h, layout.dataBytes);
}

namespace {

void checkClaim(const std::vector<unsigned char>& file) {
  checkJpegClaim(file.data(), file.size(), file.size());
}

}  // namespace

bool jpegSize(const std::vector<unsigned char>& file, int& w, int& h) {
  TjHandle tj(tjInitDecompress());
  int subsamp = 0, colorspace = 0;
  if (tjDecompressHeader3(tj.h, file.data(), (unsigned long)file.size(), &w, &h, &subsamp,
                          &colorspace) != 0)
    return false;
  checkClaim(file);
  return true;
}

bool jpegHeaderReads(const unsigned char* file, size_t n) {
  TjHandle tj(tjInitDecompress());
  int w = 0, h = 0, subsamp = 0, colorspace = 0;
  return tjDecompressHeader3(tj.h, file, (unsigned long)n, &w, &h, &subsamp, &colorspace) == 0;
}

namespace {

void decompress(tjhandle h, const std::vector<unsigned char>& file, unsigned char* dst, int w,
                int hgt, int channels, int flags, CutJpeg cut) {
  const int pf = channels == 1 ? TJPF_GRAY : channels == 4 ? TJPF_RGBA : TJPF_RGB;
  if (tjDecompress2(h, file.data(), (unsigned long)file.size(), dst, w, w * channels, hgt, pf,
                    flags) != 0) {
    const char* why = tjGetErrorStr2(h);
    // Warnings about damaged data are tolerated. A file that ends early decodes as far as its
    // data goes, the rest grey: shown (with a warning) when a part of the picture came through,
    // never taken as the whole picture by a conversion.
    if (tjGetErrorCode(h) != TJERR_WARNING) fail("cannot decode the JPEG: %s", why);
    if (strstr(why, "Premature end")) {
      if (cut == CutJpeg::refuse) fail("cannot decode the JPEG: %s", why);
      if (layoutOf(file.data(), file.size(), file.size()).dataBytes == 0 || !anythingDecoded(dst, size_t(w) * hgt * channels, channels))
        fail("cannot decode the JPEG: the file ends before any of its picture");
      setLastError(kCutJpegWarning);
    }
  }
}

}  // namespace

bool decodeJpegInto(const std::vector<unsigned char>& file, int channels, int w, int h,
                    unsigned char* dst, CutJpeg cut) {
  TjHandle tj(tjInitDecompress());
  int fw = 0, fh = 0, subsamp = 0, colorspace = 0;
  if (tjDecompressHeader3(tj.h, file.data(), (unsigned long)file.size(), &fw, &fh, &subsamp,
                          &colorspace) != 0)
    fail("cannot read the JPEG: %s", tjGetErrorStr2(tj.h));
  if (colorspace == TJCS_CMYK || colorspace == TJCS_YCCK || fw != w || fh != h) return false;
  checkClaim(file);
  if (decodeJpegInStrips(file, channels, w, h, dst)) return true;
  decompress(tj.h, file, dst, w, h, channels, 0, cut);
  return true;
}

bool decodeJpeg(const std::vector<unsigned char>& file, int minW, int minH, int channels, bool fast,
                Pixels& out, CutJpeg cut) {
  TjHandle tj(tjInitDecompress());
  int w = 0, h = 0, subsamp = 0, colorspace = 0;
  if (tjDecompressHeader3(tj.h, file.data(), (unsigned long)file.size(), &w, &h, &subsamp,
                          &colorspace) != 0)
    fail("cannot read the JPEG: %s", tjGetErrorStr2(tj.h));
  if (colorspace == TJCS_CMYK || colorspace == TJCS_YCCK) return false;
  if (channels == 0) channels = colorspace == TJCS_GRAY ? 1 : 3;
  checkPixelCount(w, h);
  checkClaim(file);

  int sw = w, sh = h;
  if (minW > 0 || minH > 0) {
    int count = 0;
    tjscalingfactor* factors = tjGetScalingFactors(&count);
    for (int i = 0; factors && i < count; ++i) {
      const tjscalingfactor& f = factors[i];
      if (f.num > f.denom) continue;
      int tw = TJSCALED(w, f), th = TJSCALED(h, f);
      if (tw >= minW && th >= minH && int64_t(tw) * th < int64_t(sw) * sh) {
        sw = tw;
        sh = th;
      }
    }
  }
  out.width = sw;
  out.height = sh;
  out.channels = channels;
  sizeForPixels(out.data, size_t(sw) * sh * channels);
  decompress(tj.h, file, out.data.data(), sw, sh, channels,
             fast ? (TJFLAG_FASTDCT | TJFLAG_FASTUPSAMPLE) : 0, cut);
  return true;
}

std::vector<unsigned char> encodeJpeg(const Pixels& px, int quality) {
  Pixels rgb = dropAlpha(px);
  TjHandle tj(tjInitCompress());
  unsigned char* buf = nullptr;
  unsigned long size = 0;
  const int pf = rgb.channels == 1 ? TJPF_GRAY : TJPF_RGB;
  const int samp = rgb.channels == 1 ? TJSAMP_GRAY : TJSAMP_420;
  if (tjCompress2(tj.h, rgb.data.data(), rgb.width, rgb.width * rgb.channels, rgb.height, pf, &buf,
                  &size, samp, quality, 0) != 0) {
    if (buf) tjFree(buf);
    fail("cannot encode the JPEG: %s", tjGetErrorStr2(tj.h));
  }
  std::vector<unsigned char> bytes(buf, buf + size);
  tjFree(buf);
  return bytes;
}

std::vector<unsigned char> encodePng(const Pixels& px, bool fast) {
  png_image image;
  memset(&image, 0, sizeof image);
  image.version = PNG_IMAGE_VERSION;
  image.width = png_uint_32(px.width);
  image.height = png_uint_32(px.height);
  image.format = px.channels == 1   ? PNG_FORMAT_GRAY
                 : px.channels == 2 ? PNG_FORMAT_GA
                 : px.channels == 3 ? PNG_FORMAT_RGB
                                    : PNG_FORMAT_RGBA;
  if (fast) image.flags = PNG_IMAGE_FLAG_FAST;
  // Written once into room for the largest PNG the picture can make: asking the size first
  // would compress the whole picture twice. The room is left as it comes (of its pages only
  // those written are ever touched), and what was written is copied out of it.
  png_alloc_size_t size = PNG_IMAGE_PNG_SIZE_MAX(image);
  std::unique_ptr<unsigned char[]> room(new unsigned char[size]);
  if (!png_image_write_to_memory(&image, room.get(), &size, 0, px.data.data(), 0, nullptr))
    fail("cannot encode the PNG: %s", image.message);
  return std::vector<unsigned char>(room.get(), room.get() + size);
}

}  // namespace rastcore
