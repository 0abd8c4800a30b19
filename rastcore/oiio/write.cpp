// The writing exports: files and memory from pixels, multi-image handles, conversion,
// indexed PNG, transforms and orientation changes.
#include <OpenImageIO/imagebuf.h>
#include <OpenImageIO/imagebufalgo.h>
#include <OpenImageIO/imageio.h>
#include <png.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>

#include "rastcore/oiio/gif_write.h"
#include "rastcore/base/internal.h"
#include "rastcore/oiio/oiio_util.h"
#include "rastcore/rastcore_api.h"
#include "rastcore/oiio/tiff_pages.h"

using namespace rastcore;
using nlohmann::json;

namespace {

struct Progress {
  rastcore_quit_fn quit = nullptr;
  const char* argument = nullptr;
  bool cancelled = false;

  bool shouldStop() {
    if (!cancelled && quit && quit(argument)) cancelled = true;
    return cancelled;
  }
  static bool callback(void* self, float) { return static_cast<Progress*>(self)->shouldStop(); }
};

// Writes the pixels of the image just opened. The HEIF writer copies each row at its encoder's
// row length, longer than the picture's, so it reads past the end of what it is given: it gets a
// padded copy, already in its own value type (a picture of 16 bits it would convert itself,
// into a buffer of exactly the rows' length, and read past that).
bool writePixels(OIIO::ImageOutput& out, const OIIO::ImageSpec& spec, const void* data,
                 OIIO::stride_t xstride, Progress* progress) {
  std::vector<unsigned char> padded;
  OIIO::TypeDesc format = spec.format;
  if (strcmp(out.format_name(), "heif") == 0) {
    format = out.spec().format;
    const OIIO::stride_t pixel = OIIO::stride_t(spec.nchannels) * OIIO::stride_t(format.size());
    const size_t row = size_t(pixel) * size_t(spec.width);
    padded.resize(row * size_t(spec.height) + row + 4096);
    if (!OIIO::convert_image(spec.nchannels, spec.width, spec.height, 1, data, spec.format, xstride,
                             OIIO::AutoStride, OIIO::AutoStride, padded.data(), format, pixel,
                             OIIO::AutoStride, OIIO::AutoStride))
      return false;
    data = padded.data();
    xstride = pixel;
  }
  return out.write_image(format, data, xstride, OIIO::AutoStride, OIIO::AutoStride,
                         progress ? &Progress::callback : nullptr, progress);
}

// The pixels of `spec` at `data` as the writer is given them, whose spec is `ws` (writerSpec):
// the caller's own, an alpha the writer cannot hold skipped by the stride; or, for grey that the
// writer takes in colour, a copy in `widened` with the grey value in each of R, G and B, then the
// alpha. `xstride` is set to the step from one pixel given to the next.
const void* pixelsFor(const OIIO::ImageSpec& spec, const OIIO::ImageSpec& ws, const void* data,
                      OIIO::stride_t& xstride, std::vector<unsigned char>& widened) {
  const size_t value = spec.format.size();
  xstride = OIIO::stride_t(spec.nchannels) * OIIO::stride_t(value);
  if (ws.nchannels <= spec.nchannels) return data;
  const size_t count = size_t(spec.width) * size_t(spec.height);
  const size_t step = size_t(ws.nchannels) * value;
  sizeForPixels(widened, count * step);
  const auto* from = static_cast<const unsigned char*>(data);
  unsigned char* to = widened.data();
  for (size_t i = 0; i < count; ++i, from += xstride, to += step) {
    for (int c = 0; c < 3; ++c) memcpy(to + size_t(c) * value, from, value);
    if (ws.nchannels == 4) memcpy(to + 3 * value, from + value, value);
  }
  xstride = OIIO::stride_t(step);
  return widened.data();
}

// Writes the pixels of `spec` at `data` through a writer opened with `ws` (writerSpec).
bool writeGiven(OIIO::ImageOutput& out, const OIIO::ImageSpec& spec, const OIIO::ImageSpec& ws,
                const void* data, Progress* progress) {
  std::vector<unsigned char> widened;
  OIIO::stride_t xstride = 0;
  const void* pixels = pixelsFor(spec, ws, data, xstride, widened);
  if (widened.empty()) return writePixels(out, spec, pixels, xstride, progress);
  // (Of the caller's value type, which may not be the one the writer was opened with.)
  OIIO::ImageSpec given = spec;
  given.nchannels = ws.nchannels;
  return writePixels(out, given, pixels, xstride, progress);
}

// Opens (or appends) one image in `target` and writes the given pixels. A spec with more
// channels than the writer takes loses its alpha (the stride still walks the caller's pixels);
// grey that the writer takes only in colour is widened to it.
void writeImage(OutputTarget& target, const OIIO::ImageSpec& spec, const void* data,
                OIIO::ImageOutput::OpenMode mode, Progress* progress = nullptr) {
  OIIO::ImageOutput& out = target.out();
  OIIO::ImageSpec ws = writerSpec(out, target.tmp().target(), spec);
  if (!target.open(ws, mode)) {
    target.check();
    fail("cannot write the image: %s", out.geterror().c_str());
  }
  bool ok = writeGiven(out, spec, ws, data, progress);
  if (progress && progress->cancelled) {
    (void)out.geterror();
    fail("cancelled");
  }
  if (!ok) {
    target.check();
    fail("cannot write the image: %s", out.geterror().c_str());
  }
}

// Closes the writer and finishes the temporary file: a failed write fails with its reason. Some
// writers fail while reporting success and leave only an error text, others leave an error text
// about metadata they skipped: the file is checked then.
void finishFile(OutputTarget& target, TiffAppender* pages = nullptr) {
  OIIO::ImageOutput& out = target.out();
  const bool closed = out.close();
  const std::string why = out.has_error() ? out.geterror() : std::string();
  if (closed && pages) pages->finish();
  target.finish();
  if (!closed) fail("cannot finish the file: %s", why.c_str());
  if (why.empty()) return;
  auto in = OIIO::ImageInput::open(target.tmp().path());
  if (!in) {
    (void)OIIO::geterror();
    fail("cannot finish the file: %s", why.c_str());
  }
}

void finish(OutputTarget& target, TempFile& tmp, TiffAppender* pages = nullptr) {
  finishFile(target, pages);
  tmp.commit();
}

// The appender of a TIFF of several pages (null for any other file).
std::unique_ptr<TiffAppender> appenderFor(const OutputTarget& target, int pages) {
  if (pages < 2 || strcmp(target.out().format_name(), "tiff") != 0) return nullptr;
  return std::make_unique<TiffAppender>(target);
}

// What a conversion makes of the picture: turned upright (when asked) and fitted into a box.
struct Fit {
  bool on = false;
  bool orient = false;
  int maxW = 0, maxH = 0;  // 0: free
};

// What a WebP written from pixels alone (an encode, a write handle) is given: the quality
// OpenImageIO's writer, which once wrote them, takes when told none.
const json kWebpHandleConfig = {{"quality", 100}};

// Pixel bytes from which a PNG is deflated in bands on several threads.
constexpr int64_t kPngBandsFrom = 1 << 20;

// A large 8-bit picture without alpha as PNG, deflated in bands on several threads
// (png_write.cpp), inside the very chunks OpenImageIO's writer makes for the same spec: learnt
// from a picture of one pixel it writes to memory. False to leave it to that writer.
bool writeLargePng(const TempFile& file, const OIIO::ImageSpec& spec, const void* data,
                   Progress& progress) {
  const int ch = spec.nchannels;
  if (spec.format != OIIO::TypeDesc::UINT8 || (ch != 1 && ch != 3) || spec.alpha_channel >= 0 ||
      int64_t(spec.width) * spec.height * ch < kPngBandsFrom ||
      spec.get_int_attribute("png:filter", 0) != 8)  // none, as applyConfig sets it
    return false;
  // The proxy first: the writer closes itself through it as it is destroyed.
  std::vector<unsigned char> bytes;
  OIIO::Filesystem::IOVecOutput proxy(bytes);
  auto out = OIIO::ImageOutput::create("png");
  if (!out || !out->supports("ioproxy")) return false;
  OIIO::ImageSpec one = spec;
  one.width = one.height = one.full_width = one.full_height = 1;
  const unsigned char pixel[3] = {0, 0, 0};
  if (!out->set_ioproxy(&proxy) || !out->open("pixel.png", one) ||
      !out->write_image(OIIO::TypeDesc::UINT8, pixel) || !out->close()) {
    (void)out->geterror();
    return false;
  }
  PngChunks chunks;
  // 8 bits, grey or RGB as the channels say, not interlaced.
  if (!splitPngChunks(bytes, chunks) || chunks.header[8] != 8 ||
      chunks.header[9] != (ch == 1 ? 0 : 2) || chunks.header[12] != 0)
    return false;
  writePngInBands(file, chunks, static_cast<const unsigned char*>(data), spec.width, spec.height,
                  ch, spec.get_int_attribute("png:compressionLevel", 6),
                  [&] { return progress.shouldStop(); });
  return true;
}

// Reads every subimage the target can hold, changes each through `change`, and writes them to
// dst through a temporary file. With `fit` on, `change` is the fit, and a JPEG is fitted as it
// is decoded instead.
struct Rewrite {
  json config = json::object();
  std::function<OIIO::ImageBuf(OIIO::ImageBuf&)> change;
  Fit fit;
  int orientation = 0;  // set this orientation tag on the written images (0: keep)
  Progress progress;
};

// A JPEG of `spec` decoded by libjpeg-turbo into `buf`, fitted as `fit` says: at the smallest
// scale its decoder offers that still covers the fitted size, averaged down to that size and
// turned upright there, so that the whole picture is never made when a smaller one is asked for.
// The picture as it is goes straight into `buf`, nothing written twice. `keep` holds the pixels
// of a fitted one. False for a JPEG left to the general road (CMYK, frame not as OpenImageIO
// read it).
bool decodeJpegFitted(const std::vector<unsigned char>& file, const Fit& fit,
                      OIIO::ImageSpec& spec, OIIO::ImageBuf& buf, Pixels& keep) {
  const int channels = spec.nchannels;
  if (channels != 1 && channels != 3) return false;
  const int w = spec.width, h = spec.height;
  const int orientation = fit.orient ? spec.get_int_attribute("Orientation", 1) : 1;
  const bool swap = swapsSides(orientation);
  int fw = w, fh = h;
  if (fit.on) fitSize(swap ? h : w, swap ? w : h, fit.maxW, fit.maxH, fw, fh);
  const int tw = swap ? fh : fw, th = swap ? fw : fh;  // before turning
  spec.format = OIIO::TypeDesc::UINT8;
  if (tw == w && th == h && (orientation < 2 || orientation > 8)) {
    buf.reset(spec, OIIO::InitializePixels::No);
    if (!decodeJpegInto(file, channels, w, h, static_cast<unsigned char*>(buf.localpixels()))) {
      buf.clear();
      return false;
    }
  } else {
    if (!decodeJpeg(file, tw, th, channels, false, keep) || keep.channels != channels)
      return false;
    keep = orient(resize(std::move(keep), tw, th), orientation);
    spec.width = spec.full_width = keep.width;
    spec.height = spec.full_height = keep.height;
    buf.reset(spec, keep.data.data());
  }
  if (fit.orient) buf.specmod().attribute("Orientation", 1);
  return true;
}

OIIO::ImageBuf reoriented(const OIIO::ImageBuf& src);

// The page `in` reads at `sub` (`offset`: where its TIFF directory starts, if `in` reads it as a
// file of its own) fitted as `fit` says, read at the size the fit needs rather than whole, as a
// thumbnail is: 8-bit pictures of up to four channels by readPixels8For (averaged down by blocks
// as their rows come, an interlaced PNG from its first passes, ...), then resized to the fitted
// size by the library's resize and turned upright there, as decodeJpegFitted makes a JPEG's; the
// others, many times the fitted size, averaged down by blocks as floats (every channel kept), then
// resized by OpenImageIO as a whole picture is, and given back their type. `keep` holds the
// pixels of the 8-bit ones. False where the fit does not make the picture smaller (or a deeper
// one not many times smaller): the whole picture is read then.
bool readFitted(OIIO::ImageInput& in, const std::string& src, int sub, uint64_t offset,
                const Fit& fit, OIIO::ImageSpec& spec, OIIO::ImageBuf& buf, Pixels& keep) {
  if (!fit.on) return false;
  const OIIO::ImageSpec& stored = in.spec();
  const int w = spec.width, h = spec.height;
  const int orientation = fit.orient ? spec.get_int_attribute("Orientation", 1) : 1;
  const bool swap = swapsSides(orientation);
  int fw = w, fh = h;
  fitSize(swap ? h : w, swap ? w : h, fit.maxW, fit.maxH, fw, fh);
  const int tw = swap ? fh : fw, th = swap ? fw : fh;  // before turning
  if (tw >= w && th >= h) return false;
  const bool eightBits = stored.format == OIIO::TypeDesc::UINT8 && stored.channelformats.empty() &&
                         stored.nchannels <= 4;
  if (eightBits) {
    Pixels px = readPixels8For(in, src, sub, 0, tw, th, orientation, offset);
    keep = orient(resize(std::move(px), tw, th), orientation);
    spec.nchannels = keep.channels;
    spec.width = spec.full_width = keep.width;
    spec.height = spec.full_height = keep.height;
    spec.set_format(OIIO::TypeDesc::UINT8);
    buf.reset(spec, keep.data.data());
  } else {
    const int k = shrinkFactor(w, h, tw, th);
    if (k < 2) return false;
    OIIO::ImageBuf shrunk = readShrunkValues(in, sub, k, leftOverFor(orientation));
    OIIO::ImageSpec fitted = shrunk.spec();
    OIIO::ImageBuf sized;
    if (!OIIO::ImageBufAlgo::resize(sized, shrunk, "", 0.0f,
                                    OIIO::ROI(0, tw, 0, th, 0, 1, 0, fitted.nchannels)) ||
        sized.has_error())
      fail("cannot resize: %s", sized.geterror().c_str());
    shrunk.clear();
    if (orientation > 1) {
      sized.specmod().attribute("Orientation", orientation);
      sized = reoriented(sized);
    }
    // Given back the type it was stored in, with its spec's attributes.
    OIIO::ImageSpec made = spec;
    made.width = made.full_width = sized.spec().width;
    made.height = made.full_height = sized.spec().height;
    buf.reset(made, OIIO::InitializePixels::No);
    if (!sized.get_pixels(OIIO::ROI::All(), spec.format, buf.localpixels()))
      fail("cannot resize: %s", sized.geterror().c_str());
    spec = made;
  }
  if (fit.orient) buf.specmod().attribute("Orientation", 1);
  return true;
}

// A GIF's first frame or a binary PNM fitted as `fit` says, read at the size it needs before
// its reader is opened (which makes the GIF's whole canvas, and reads the whole PNM file, as it
// opens it), for a file that holds one picture alone (`dst`'s kind holds no more): the pixels in
// `keep`, `spec` theirs (none of these files has metadata such a file keeps). False where the
// source is none such or the fit does not make it smaller.
bool readFittedBeforeOpening(const std::string& src, const std::string& dst, const Fit& fit,
                             OIIO::ImageSpec& spec, Pixels& keep) {
  if (!fit.on || unsafeFormat(extensionOf(src))) return false;
  {
    auto out = OIIO::ImageOutput::create(dst);
    (void)OIIO::geterror();
    if (!out || strcmp(out->format_name(), "webp") == 0 || strcmp(out->format_name(), "gif") == 0 ||
        (out->supports("multiimage") && out->supports("appendsubimage")))
      return false;
  }
  int tw = 0, th = 0;
  const auto fitted = [&](int w, int h, int& toW, int& toH) {
    fitSize(w, h, fit.maxW, fit.maxH, tw, th);
    toW = tw;
    toH = th;
  };
  Pixels px;
  if (!readGifShrunk(src, 0, 0, fitted, px) && !readPnmShrunk(src, 0, 0, fitted, px))
    return false;
  keep = resize(std::move(px), tw, th);
  spec = OIIO::ImageSpec(keep.width, keep.height, keep.channels, OIIO::TypeDesc::UINT8);
  if (keep.channels == 2 || keep.channels == 4) {
    spec.alpha_channel = keep.channels - 1;
    if (keep.channels == 2) spec.channelnames = {"Y", "A"};
  }
  return true;
}

void rewrite(const std::string& src, const std::string& dst, Rewrite& job) {
  if (job.progress.shouldStop()) fail("cancelled");
  Pixels early;
  OIIO::ImageSpec earlySpec;
  const bool readEarly = readFittedBeforeOpening(src, dst, job.fit, earlySpec, early);
  std::unique_ptr<OIIO::ImageInput> in = readEarly ? nullptr : openInput(src);
  std::vector<uint64_t> pages;
  const int count = readEarly ? 1 : countSubimages(*in, src, &pages);
  auto out = createOutput(dst);
  const std::string format = out->format_name();
  // (The writer stays where `target` takes it.)
  const OIIO::ImageOutput* writer = out.get();
  // A WebP of several frames is an animation, which libwebp's own encoder writes (OpenImageIO's
  // writer takes a single image).
  const bool animation = count > 1 && format == "webp";
  const bool multi = count > 1 && (animation || (out->supports("multiimage") &&
                                                 out->supports("appendsubimage")));
  const int n = multi ? count : 1;
  // The pages of a TIFF are each read through a reader of their own (see openTiffPage).
  if (n <= 1 || int(pages.size()) != n) pages.clear();
  TempFile tmp(dst);
  // TIFF to TIFF: every page through one libtiff handle each way, where that writes what the
  // road below would.
  if (!pages.empty() && format == "tiff") {
    TiffPagesJob pagesJob;
    pagesJob.config = &job.config;
    pagesJob.change = &job.change;
    pagesJob.orientation = job.orientation;
    pagesJob.stop = [&job] { return job.progress.shouldStop(); };
    pagesJob.readWhole = [&job](int w, int h) {
      // Made smaller either way it may be turned: read at the size it needs instead.
      int fw = 0, fh = 0, gw = 0, gh = 0;
      fitSize(w, h, job.fit.maxW, job.fit.maxH, fw, fh);
      fitSize(h, w, job.fit.maxW, job.fit.maxH, gw, gh);
      return !job.fit.on || (fw == w && fh == h && gw == h && gh == w);
    };
    if (copyTiffPages(src, tmp, n, pagesJob)) {
      tmp.commit();
      return;
    }
  }
  // Made when OpenImageIO's writer is to write (not for a file our own writers write: the WebP
  // writer, given a proxy and never opened, frees what it never made as it goes).
  std::unique_ptr<OutputTarget> target;
  std::unique_ptr<TiffAppender> appender;
  std::unique_ptr<WebpAnimation> frames;
  if (animation) frames = std::make_unique<WebpAnimation>(tmp, job.config);
  // Every GIF through our giflib writer, its frames as they come.
  std::unique_ptr<GifWriter> gif;
  if (format == "gif") gif = std::make_unique<GifWriter>(tmp, n);
  Pixels jpeg;
  for (int i = 0; i < n; ++i) {
    if (job.progress.shouldStop()) fail("cancelled");
    OIIO::ImageBuf buf;
    // (initialized() is false for a buffer over pixels of ours: it cannot tell.)
    bool decoded = false;
    if (readEarly) {
      buf.reset(earlySpec, early.data.data());
      decoded = true;
    }
    TiffPage alone;
    if (i > 0 && !pages.empty()) alone = openTiffPage(src, pages[size_t(i)]);
    OIIO::ImageInput* page = alone.in ? alone.in.get() : in.get();
    const int sub = alone.in ? 0 : i;
    if (page) seek(*page, sub, 0);
    OIIO::ImageSpec spec = page ? page->spec() : earlySpec;
    checkPixelCount(spec.width, spec.height);
    if (spec.depth > 1) fail("volume images are not supported");
    spec.channelformats.clear();
    // A gamma from a damaged header that the writers cannot store (libpng fails on it).
    const float gamma = spec.get_float_attribute("oiio:Gamma", 1.0f);
    if (!(gamma >= 0.05f && gamma <= 20.0f)) spec.erase_attribute("oiio:Gamma");
    // The pixels are the image: a display window or origin from the header (which resizing
    // would honour, over millions of pixels if the header is damaged) is dropped.
    spec.x = spec.y = spec.z = 0;
    spec.full_x = spec.full_y = spec.full_z = 0;
    spec.full_width = spec.width;
    spec.full_height = spec.height;
    spec.full_depth = 1;
    if (!decoded && i == 0 && strcmp(in->format_name(), "jpeg") == 0) {
      // JPEG: decoded by libjpeg-turbo, which is faster, scales as it decodes and tells a file
      // that ends early.
      std::vector<unsigned char> file = readFile(src);
      decoded = looksLikeJpeg(file.data(), file.size()) &&
                decodeJpegFitted(file, job.fit, spec, buf, jpeg);
    }
    // A picture made smaller: read at the size it needs.
    if (!decoded && readFitted(*page, src, sub, alone.in ? pages[size_t(i)] : 0, job.fit, spec,
                               buf, jpeg))
      decoded = true;
    const bool fitted = decoded && job.fit.on;
    if (!decoded) {
      buf.reset(spec, OIIO::InitializePixels::No);
      // As stored (no conversion buffer of 64 MB) unless the channels differ in type; a page of
      // YCbCr a row at a time rather than through a whole picture of 4 bytes a pixel.
      const bool native = page->spec().channelformats.empty();
      if (auto rows = ycbcrRows(*page, src, i, 0, alone.in ? pages[size_t(i)] : 0)) {
        auto* px = static_cast<unsigned char*>(buf.localpixels());
        for (int y = 0; y < spec.height; ++y)
          if (!rows->next(px + size_t(y) * size_t(spec.width) * 3))
            fail("cannot decode %s: %s", src.c_str(), readerReason(rows->error()).c_str());
      } else if (!page->read_image(sub, 0, 0, spec.nchannels,
                                   native ? OIIO::TypeDesc::UNKNOWN : spec.format,
                                   buf.localpixels())) {
        fail("cannot decode %s: %s", src.c_str(), readerReason(page->geterror()).c_str());
      }
    }
    if (job.progress.shouldStop()) fail("cancelled");
    // (The pixels read at the size a fit needs come as stored.)
    if (!fitted && alphaComesMultiplied(*in) && buf.spec().alpha_channel >= 0)
      OIIO::ImageBufAlgo::unpremult(buf, buf);
    if (job.change && !fitted) buf = job.change(buf);
    OIIO::ImageSpec os = buf.spec();
    applyConfig(os, job.config, format, extensionOf(dst));
    if (job.orientation) os.attribute("Orientation", job.orientation);
    if (!buf.localpixels()) fail("internal error: the image has no pixels");
    checkWritable(*writer, dst, os);
    if (frames) {
      frames->add(os, buf.localpixels());
      continue;
    }
    if (gif) {
      gif->add(os, buf.localpixels(), [&job] { return job.progress.shouldStop(); });
      continue;
    }
    if (n == 1 && format == "webp") {
      writeWebp(tmp, os, buf.localpixels(), job.config);
      tmp.commit();
      return;
    }
    if (n == 1 && format == "png" &&
        writeLargePng(tmp, os, buf.localpixels(), job.progress)) {
      tmp.commit();
      return;
    }
    if (!target) {
      target = std::make_unique<OutputTarget>(std::move(out), tmp);
      appender = appenderFor(*target, n);
    }
    if (i > 0 && appender) appender->beforeAppend(os);
    writeImage(*target, os, buf.localpixels(),
               i == 0 ? OIIO::ImageOutput::Create : OIIO::ImageOutput::AppendSubimage,
               &job.progress);
  }
  if (frames || gif) {
    if (frames) frames->finish();
    else gif->finish();
    tmp.commit();
    return;
  }
  finish(*target, tmp, appender.get());
}

void checkResult(bool ok, const OIIO::ImageBuf& buf, const char* what) {
  if (!ok || buf.has_error()) fail("cannot %s: %s", what, buf.geterror().c_str());
}

// The pixels turned as the orientation tag says, tagged upright. Each orientation is spelled out:
// OpenImageIO's own reorientation turns 5 and 7 the wrong way round.
OIIO::ImageBuf reoriented(const OIIO::ImageBuf& src) {
  const int orientation = src.spec().get_int_attribute("Orientation", 1);
  OIIO::ImageBuf dst;
  bool ok = false;
  switch (orientation) {
    case 2: ok = OIIO::ImageBufAlgo::flop(dst, src); break;
    case 3: ok = OIIO::ImageBufAlgo::rotate180(dst, src); break;
    case 4: ok = OIIO::ImageBufAlgo::flip(dst, src); break;
    case 5: ok = OIIO::ImageBufAlgo::transpose(dst, src); break;  // row 0 down the left side
    case 6: ok = OIIO::ImageBufAlgo::rotate90(dst, src); break;
    case 7: {  // row 0 up the right side
      OIIO::ImageBuf t;
      ok = OIIO::ImageBufAlgo::transpose(t, src) && OIIO::ImageBufAlgo::rotate180(dst, t);
      break;
    }
    case 8: ok = OIIO::ImageBufAlgo::rotate270(dst, src); break;
    default: ok = dst.copy(src); break;
  }
  checkResult(ok, dst, "apply the orientation");
  dst.specmod().attribute("Orientation", 1);
  return dst;
}

// Our transform numbers on the image as it is shown.
OIIO::ImageBuf transformed(const OIIO::ImageBuf& shown, int transform) {
  OIIO::ImageBuf dst;
  bool ok = false;
  switch (transform) {
    case 1: ok = OIIO::ImageBufAlgo::rotate90(dst, shown); break;
    case 2: ok = OIIO::ImageBufAlgo::rotate180(dst, shown); break;
    case 3: ok = OIIO::ImageBufAlgo::rotate270(dst, shown); break;
    case 4: ok = OIIO::ImageBufAlgo::flop(dst, shown); break;
    case 5: ok = OIIO::ImageBufAlgo::flip(dst, shown); break;
    case 6: ok = OIIO::ImageBufAlgo::transpose(dst, shown); break;
    case 7: {
      OIIO::ImageBuf t;
      ok = OIIO::ImageBufAlgo::transpose(t, shown) && OIIO::ImageBufAlgo::rotate180(dst, t);
      break;
    }
  }
  checkResult(ok, dst, "transform the image");
  return dst;
}

bool isJpegName(const std::string& path) {
  std::string e = extensionOf(path);
  return e == "jpg" || e == "jpeg" || e == "jpe" || e == "jif" || e == "jfif" || e == "jfi";
}

// An image being written subimage by subimage.
struct WriteHandle {
  std::mutex mutex;
  // In this order: the appender and the target (which holds the writer, and closes it before
  // the proxy it writes through goes) before the temporary file they write.
  std::unique_ptr<TempFile> tmp;
  std::unique_ptr<OutputTarget> target;
  std::unique_ptr<TiffAppender> appender;
  std::unique_ptr<GifWriter> gif;  // a GIF's frames, written by our writer: no target
  std::vector<OIIO::ImageSpec> specs;
  int next = 0;
  bool failed = false;
  std::string why;  // the reason the failed write gave
  bool webp = false;  // written by our WebP writer: no target
};

std::mutex g_handlesMutex;
std::map<void*, std::shared_ptr<WriteHandle>> g_handles;

std::shared_ptr<WriteHandle> findHandle(void* handle, bool remove) {
  std::lock_guard<std::mutex> lock(g_handlesMutex);
  auto it = g_handles.find(handle);
  if (it == g_handles.end()) fail("unknown write handle");
  std::shared_ptr<WriteHandle> h = it->second;
  if (remove) g_handles.erase(it);
  return h;
}

}  // namespace

extern "C" {

bool c_output_image(const char* path, const char* spec, const unsigned char* data, int32_t length,
                    const char* config) {
  return guarded<bool>(false, [&] {
    requireText(path, "the path");
    OIIO::ImageSpec s = specFromText(spec);
    requireData(s, data, length);
    json cfg = parseJson(config, config ? strlen(config) : 0, "config");
    auto out = createOutput(path);
    applyConfig(s, cfg, out->format_name(), extensionOf(path));
    checkWritable(*out, path, s);
    TempFile tmp(path);
    if (strcmp(out->format_name(), "webp") == 0) {
      writeWebp(tmp, s, data, cfg);
      tmp.commit();
      return true;
    }
    if (strcmp(out->format_name(), "gif") == 0) {
      writeGif(tmp, s, data);
      tmp.commit();
      return true;
    }
    OutputTarget target(std::move(out), tmp);
    writeImage(target, s, data, OIIO::ImageOutput::Create);
    finish(target, tmp);
    return true;
  });
}

unsigned char* c_encode_image(const char* extension, const char* spec, const unsigned char* data,
                              int32_t length, int32_t* outLength) {
  return guarded<unsigned char*>(nullptr, [&]() -> unsigned char* {
    if (outLength) *outLength = 0;
    requireText(extension, "the file type");
    if (!outLength) fail("no place for the length");
    std::string ext = extension;
    if (size_t dot = ext.find_last_of('.'); dot != std::string::npos) ext = ext.substr(dot + 1);
    if (ext.empty() || ext.find('/') != std::string::npos) fail("invalid file type '%s'", extension);
    OIIO::ImageSpec s = specFromText(spec);
    requireData(s, data, length);
    const std::string name = tempFolder() + "/rastcore-encode." + ext;
    auto out = createOutput(name);
    checkWritable(*out, name, s);
    TempFile tmp(name, tempFolder());
    if (strcmp(out->format_name(), "webp") == 0) {
      writeWebp(tmp, s, data, kWebpHandleConfig);
    } else if (strcmp(out->format_name(), "gif") == 0) {
      writeGif(tmp, s, data);
    } else {
      OutputTarget target(std::move(out), tmp);
      writeImage(target, s, data, OIIO::ImageOutput::Create);
      finishFile(target);
    }
    std::vector<unsigned char> bytes = readFile(tmp.path());
    int32_t n = checkedLength(int64_t(bytes.size()));
    unsigned char* buf = handOut(bytes.data(), bytes.size());
    *outLength = n;
    return buf;
  });
}

void* c_open_image_forwrite(const char* path, int32_t subimages, const char** specs,
                            int32_t specCount) {
  return guarded<void*>(nullptr, [&]() -> void* {
    requireText(path, "the path");
    if (subimages < 1 || subimages > 100000) fail("invalid number of subimages %d", subimages);
    if (specCount != subimages || !specs)
      fail("%d specs given for %d subimages", specs ? specCount : 0, subimages);
    auto h = std::make_shared<WriteHandle>();
    for (int i = 0; i < subimages; ++i) h->specs.push_back(specFromText(specs[i]));
    auto out = createOutput(path);
    if (subimages > 1 && !(out->supports("multiimage") && out->supports("appendsubimage")))
      fail("files of type .%s hold a single image", extensionOf(path).c_str());
    // Refused here, before any file is made, rather than when the pixels come.
    for (const auto& s : h->specs) checkWritable(*out, path, s);
    h->tmp = std::make_unique<TempFile>(path);
    // A WebP (a single image) is written by our writer as its pixels come.
    h->webp = strcmp(out->format_name(), "webp") == 0;
    // A GIF's frames go to our writer, on a canvas that holds the largest of them.
    if (strcmp(out->format_name(), "gif") == 0) {
      int w = 0, hgt = 0;
      for (const auto& s : h->specs) {
        w = std::max(w, s.width);
        hgt = std::max(hgt, s.height);
      }
      h->gif = std::make_unique<GifWriter>(*h->tmp, subimages, w, hgt);
    }
    if (h->webp || h->gif) {
      void* key = h.get();
      std::lock_guard<std::mutex> lock(g_handlesMutex);
      g_handles[key] = h;
      return key;
    }
    h->target = std::make_unique<OutputTarget>(std::move(out), *h->tmp);
    OIIO::ImageOutput& writer = h->target->out();
    h->appender = appenderFor(*h->target, subimages);
    std::vector<OIIO::ImageSpec> writable;
    for (const auto& s : h->specs) writable.push_back(writerSpec(writer, path, s));
    if (!h->target->open(subimages, writable.data())) {
      h->target->check();
      fail("cannot write %s: %s", path, writer.geterror().c_str());
    }
    void* key = h.get();
    std::lock_guard<std::mutex> lock(g_handlesMutex);
    g_handles[key] = h;
    return key;
  });
}

bool c_write_image_subimage(void* handle, int32_t subimage, const char* spec,
                            const unsigned char* data, int32_t length) {
  return guarded<bool>(false, [&] {
    std::shared_ptr<WriteHandle> h = findHandle(handle, false);
    std::lock_guard<std::mutex> lock(h->mutex);
    if (h->failed) fail("an earlier write through this handle failed");
    if (subimage != h->next)
      fail("subimage %d written out of order (expected %d)", subimage, h->next);
    if (subimage >= int(h->specs.size())) fail("all %d subimages are already written", h->next);
    OIIO::ImageSpec s = specFromText(spec);
    requireData(s, data, length);
    const OIIO::ImageSpec& declared = h->specs[size_t(subimage)];
    if (s.width != declared.width || s.height != declared.height ||
        s.nchannels != declared.nchannels)
      fail("subimage %d is %dx%dx%d, but %dx%dx%d was declared", subimage, s.width, s.height,
           s.nchannels, declared.width, declared.height, declared.nchannels);
    h->failed = true;
    if (h->webp || h->gif) {
      // (Our writers write as the pixels come: the reason of a failed write, a full disk, is
      // kept for the close to report.)
      try {
        if (h->gif) h->gif->add(s, data);
        else writeWebp(*h->tmp, s, data, kWebpHandleConfig);
      } catch (const std::exception& e) {
        h->why = e.what();
        throw;
      }
      h->failed = false;
      ++h->next;
      return true;
    }
    OIIO::ImageOutput& out = h->target->out();
    OIIO::ImageSpec ws = writerSpec(out, h->tmp->target(), declared);
    if (subimage > 0) {
      if (h->appender) h->appender->beforeAppend(ws);
      if (!h->target->open(ws, OIIO::ImageOutput::AppendSubimage)) {
        h->target->check();
        fail("cannot add subimage %d: %s", subimage, out.geterror().c_str());
      }
    }
    if (!writeGiven(out, s, ws, data, nullptr)) {
      h->target->check();
      fail("cannot write subimage %d: %s", subimage, out.geterror().c_str());
    }
    h->failed = false;
    ++h->next;
    return true;
  });
}

bool c_close_image_forwrite(void* handle) {
  return guarded<bool>(false, [&] {
    std::shared_ptr<WriteHandle> h = findHandle(handle, true);
    std::lock_guard<std::mutex> lock(h->mutex);
    if (h->failed || h->next != int(h->specs.size())) {
      if (h->target) {
        h->target->out().close();
        (void)h->target->out().geterror();
        h->target->check();
      }
      fail("only %d of %d subimages were written%s; nothing was saved", h->next,
           int(h->specs.size()), h->why.empty() ? "" : (" (" + h->why + ")").c_str());
    }
    if (h->gif) h->gif->finish();
    if (h->webp || h->gif) h->tmp->commit();
    else finish(*h->target, *h->tmp, h->appender.get());
    return true;
  });
}

bool c_copy_image_to(const char* src, const char* dst, const char* config, uint64_t configLength,
                     rastcore_quit_fn shouldQuit, const char* callbackArgument) {
  return guarded<bool>(false, [&] {
    requireText(src, "the source");
    requireText(dst, "the destination");
    if (configLength > (uint64_t(1) << 24)) fail("the config is too long");
    if (!config && configLength) fail("the config is missing");
    Rewrite job;
    job.progress.quit = shouldQuit;
    job.progress.argument = callbackArgument;
    job.config = parseJson(config, size_t(configLength), "config");
    auto side = [&](const char* name) -> int {
      if (!job.config.contains(name)) return 0;
      const auto& v = job.config[name];
      if (!v.is_number_integer() || v.get<int64_t>() < 0 || v.get<int64_t>() > INT32_MAX)
        fail("%s must be a positive integer", name);
      return v.get<int>();
    };
    const int maxW = side("width"), maxH = side("height");
    const bool orientIt = job.config.value("orient", false);
    job.fit = Fit{true, orientIt, maxW, maxH};
    job.change = [&](OIIO::ImageBuf& buf) {
      OIIO::ImageBuf b = orientIt ? reoriented(buf) : std::move(buf);
      int w = 0, h = 0;
      fitSize(b.spec().width, b.spec().height, maxW, maxH, w, h);
      // OpenImageIO's filter takes as many source pixels per output pixel as the scale factor
      // (and asserts or overruns past 2^20 of them): big reductions are made in steps of at
      // most 64 per side.
      while (w != b.spec().width || h != b.spec().height) {
        const int sw = std::max(w, (b.spec().width + 63) / 64);
        const int sh = std::max(h, (b.spec().height + 63) / 64);
        OIIO::ImageBuf r;
        checkResult(OIIO::ImageBufAlgo::resize(r, b, "", 0.0f,
                                               OIIO::ROI(0, sw, 0, sh, 0, 1, 0, b.spec().nchannels)),
                    r, "resize");
        b = std::move(r);
      }
      return b;
    };
    rewrite(src, dst, job);
    return true;
  });
}

bool c_write_indexed_png_file(const char* dst, int32_t width, int32_t height, int32_t colors,
                              const unsigned char* palette, int32_t paletteLength,
                              const unsigned char* pixels, int32_t pixelLength) {
  return guarded<bool>(false, [&] {
    requireText(dst, "the destination");
    checkPixelCount(width, height);
    if (colors < 1 || colors > 256) fail("invalid number of colours %d (1 to 256)", colors);
    checkWritable("png", "png", width, height, 1);
    if (!palette || (paletteLength != colors * 3 && paletteLength != colors * 4))
      fail("bad palette length %d for %d colours (%d or %d expected)", palette ? paletteLength : 0,
           colors, colors * 3, colors * 4);
    const int64_t count = int64_t(width) * height;
    if (!pixels || pixelLength < count)
      fail("too few pixels: %d for %dx%d", pixels ? pixelLength : 0, width, height);
    for (int64_t i = 0; i < count; ++i)
      if (pixels[i] >= colors)
        fail("pixel index %d at %lld,%lld is out of range for %d colours", pixels[i],
             (long long)(i % width), (long long)(i / width), colors);
    png_image image;
    memset(&image, 0, sizeof image);
    image.version = PNG_IMAGE_VERSION;
    image.width = png_uint_32(width);
    image.height = png_uint_32(height);
    image.format = paletteLength == colors * 4 ? PNG_FORMAT_RGBA_COLORMAP : PNG_FORMAT_RGB_COLORMAP;
    image.colormap_entries = png_uint_32(colors);
    png_alloc_size_t size = 0;
    if (!png_image_write_to_memory(&image, nullptr, &size, 0, pixels, width, palette))
      fail("cannot encode the PNG: %s", image.message);
    std::vector<unsigned char> bytes(size);
    if (!png_image_write_to_memory(&image, bytes.data(), &size, 0, pixels, width, palette))
      fail("cannot encode the PNG: %s", image.message);
    TempFile tmp(dst);
    tmp.write(bytes.data(), size);
    tmp.commit();
    return true;
  });
}

bool c_transform(const char* source, const char* dest, int32_t transform) {
  return guarded<bool>(false, [&] {
    requireText(source, "the source");
    requireText(dest, "the destination");
    if (transform < 1 || transform > 7) fail("unknown transform %d", transform);
    Rewrite job;
    job.orientation = 1;
    job.change = [&](OIIO::ImageBuf& buf) { return transformed(reoriented(buf), transform); };
    rewrite(source, dest, job);
    return true;
  });
}

bool c_modify_orientation(const char* source, const char* dest, int32_t orientation) {
  return guarded<bool>(false, [&] {
    requireText(source, "the source");
    requireText(dest, "the destination");
    if (orientation < 1 || orientation > 8) fail("invalid orientation %d", orientation);
    std::vector<unsigned char> file = readFile(source);
    if (looksLikeJpeg(file.data(), file.size()) && isJpegName(dest)) {
      std::vector<unsigned char> patched = setJpegOrientation(file, orientation);
      TempFile tmp(dest);
      tmp.write(patched.data(), patched.size());
      tmp.commit();
      return true;
    }
    Rewrite job;
    job.orientation = orientation;
    rewrite(source, dest, job);
    return true;
  });
}

bool c_modify_jpeg_orientation(const char* path, int32_t orientation) {
  return guarded<bool>(false, [&] {
    requireText(path, "the path");
    if (orientation < 1 || orientation > 8) fail("invalid orientation %d", orientation);
    std::vector<unsigned char> file = readFile(path);
    if (!looksLikeJpeg(file.data(), file.size())) fail("not a JPEG file: %s", path);
    std::vector<unsigned char> patched = setJpegOrientation(file, orientation);
    TempFile tmp(path);
    tmp.write(patched.data(), patched.size());
    tmp.commit();
    return true;
  });
}

}  // extern "C"
