// GIF files through giflib. A frame is read twice, a row at a time: once for its colours (every
// pixel's alpha, its distinct colours while there are few, and a histogram of a sample of it),
// once to map each pixel onto the palette made from them and hand the row to giflib. Nothing of
// the size of the frame is made.
#include "rastcore/oiio/gif_write.h"

#include <fcntl.h>
#include <gif_lib.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstring>

#include "rastcore/oiio/oiio_util.h"

namespace rastcore {

namespace {

constexpr int kGifColours = 256;
// Pixels of alpha under this are transparent.
constexpr int kGifOpaqueFrom = 128;
// The histogram's sample: at most this many pixels (every k-th row and column of a larger frame).
constexpr int64_t kGifSampled = 16 << 20;
// The time a frame is shown when its source says none, in hundredths of a second.
constexpr int kGifFrameTime = 10;
// Rows between two questions of `stop`.
constexpr int kGifRowsPerCheck = 64;

// A frame's rows as 8-bit RGBA: grey spread to R, G and B, alpha 255 where there is none.
class GifRows {
 public:
  GifRows(const OIIO::ImageSpec& spec, const void* data)
      : spec_(spec), data_(static_cast<const unsigned char*>(data)) {
    const int n = spec.nchannels;
    if (spec.width <= 0 || spec.height <= 0 || n < 1) fail("cannot write a GIF of no pixels");
    rowBytes_ = size_t(spec.width) * size_t(n) * spec.format.size();
    if (spec.format != OIIO::TypeDesc::UINT8) converted_.resize(size_t(spec.width) * size_t(n));
    rgba_.resize(size_t(spec.width) * 4);
  }
  const unsigned char* row(int y) {
    const int n = spec_.nchannels, w = spec_.width;
    const unsigned char* from = data_ + rowBytes_ * size_t(y);
    if (!converted_.empty()) {
      if (!OIIO::convert_image(n, w, 1, 1, from, spec_.format, OIIO::AutoStride, OIIO::AutoStride,
                               OIIO::AutoStride, converted_.data(), OIIO::TypeDesc::UINT8,
                               OIIO::AutoStride, OIIO::AutoStride, OIIO::AutoStride))
        fail("cannot convert the pixels for the GIF");
      from = converted_.data();
    }
    unsigned char* to = rgba_.data();
    for (int x = 0; x < w; ++x, from += n, to += 4) {
      if (n <= 2) {
        to[0] = to[1] = to[2] = from[0];
        to[3] = n == 2 ? from[1] : 255;
      } else {
        to[0] = from[0];
        to[1] = from[1];
        to[2] = from[2];
        to[3] = n >= 4 ? from[3] : 255;
      }
    }
    return rgba_.data();
  }

 private:
  const OIIO::ImageSpec& spec_;
  const unsigned char* data_;
  size_t rowBytes_ = 0;
  std::vector<unsigned char> converted_, rgba_;
};

// The distinct colours of a frame while there are at most kGifColours of them: an open table
// keyed by the colour, each with its palette index.
class GifColourSet {
 public:
  GifColourSet() : keys_(kSlots, kEmpty), index_(kSlots, 0) {}
  bool full() const { return overflow_; }
  int size() const { return int(colours_.size()); }
  const std::vector<uint32_t>& colours() const { return colours_; }
  void add(uint32_t rgb) {
    if (overflow_) return;
    size_t at = slot(rgb);
    if (keys_[at] == rgb) return;
    if (colours_.size() == size_t(kGifColours)) {
      overflow_ = true;
      return;
    }
    keys_[at] = rgb;
    index_[at] = uint8_t(colours_.size());
    colours_.push_back(rgb);
  }
  uint8_t indexOf(uint32_t rgb) const { return index_[slot(rgb)]; }

 private:
  static constexpr size_t kSlots = 1024;
  static constexpr uint32_t kEmpty = 0xffffffffu;
  size_t slot(uint32_t rgb) const {
    size_t at = (rgb * 2654435761u) >> 22;
    while (keys_[at] != kEmpty && keys_[at] != rgb) at = (at + 1) & (kSlots - 1);
    return at;
  }
  std::vector<uint32_t> keys_;
  std::vector<uint8_t> index_;
  std::vector<uint32_t> colours_;
  bool overflow_ = false;
};

// A histogram of colours of 5 bits a channel, each cell with the sums of the colours in it.
struct GifCell {
  uint32_t count = 0;
  uint64_t sum[3] = {0, 0, 0};
  int mean(int c) const { return int((sum[c] + count / 2) / count); }
};

// Median cut: the cells split into at most `most` boxes, the most populous widest box split at
// its median along its widest channel each time; each box's colour is the mean of its pixels.
std::vector<GifColorType> medianCut(std::vector<GifCell> cells, int most) {
  cells.erase(std::remove_if(cells.begin(), cells.end(), [](const GifCell& c) { return !c.count; }),
              cells.end());
  struct Box {
    size_t begin, end;
    uint64_t count = 0;
    int widest = 0, extent = 0;
  };
  auto measure = [&](Box& b) {
    int lo[3] = {255, 255, 255}, hi[3] = {0, 0, 0};
    b.count = 0;
    for (size_t i = b.begin; i < b.end; ++i) {
      b.count += cells[i].count;
      for (int c = 0; c < 3; ++c) {
        lo[c] = std::min(lo[c], cells[i].mean(c));
        hi[c] = std::max(hi[c], cells[i].mean(c));
      }
    }
    b.widest = 0;
    for (int c = 1; c < 3; ++c)
      if (hi[c] - lo[c] > hi[b.widest] - lo[b.widest]) b.widest = c;
    b.extent = hi[b.widest] - lo[b.widest];
  };
  std::vector<Box> boxes;
  if (!cells.empty()) {
    boxes.push_back(Box{0, cells.size()});
    measure(boxes[0]);
  }
  while (int(boxes.size()) < most) {
    // The box whose splitting helps most: its pixels times its extent (one of a single cell or
    // of one colour cannot be split).
    size_t pick = boxes.size();
    double best = 0;
    for (size_t i = 0; i < boxes.size(); ++i) {
      const Box& b = boxes[i];
      const double score = double(b.count) * b.extent;
      if (b.end - b.begin > 1 && b.extent > 0 && score > best) {
        best = score;
        pick = i;
      }
    }
    if (pick == boxes.size()) break;
    Box b = boxes[pick];
    const int c = b.widest;
    std::sort(cells.begin() + long(b.begin), cells.begin() + long(b.end),
              [c](const GifCell& x, const GifCell& y) { return x.mean(c) < y.mean(c); });
    // The median pixel's cell ends the first half; each half keeps at least one cell.
    uint64_t seen = 0;
    size_t cut = b.begin + 1;
    for (size_t i = b.begin; i < b.end - 1; ++i) {
      seen += cells[i].count;
      cut = i + 1;
      if (seen * 2 >= b.count) break;
    }
    Box first{b.begin, cut}, second{cut, b.end};
    measure(first);
    measure(second);
    boxes[pick] = first;
    boxes.push_back(second);
  }
  std::vector<GifColorType> palette;
  for (const Box& b : boxes) {
    uint64_t sum[3] = {0, 0, 0};
    for (size_t i = b.begin; i < b.end; ++i)
      for (int c = 0; c < 3; ++c) sum[c] += cells[i].sum[c];
    GifColorType colour;
    colour.Red = GifByteType((sum[0] + b.count / 2) / b.count);
    colour.Green = GifByteType((sum[1] + b.count / 2) / b.count);
    colour.Blue = GifByteType((sum[2] + b.count / 2) / b.count);
    palette.push_back(colour);
  }
  return palette;
}

// The nearest palette colour of any colour, remembered for cells of 6 bits a channel.
class GifNearest {
 public:
  explicit GifNearest(const std::vector<GifColorType>& palette)
      : palette_(palette), cache_(size_t(1) << 18, -1) {}
  int operator()(int r, int g, int b) {
    const size_t cell = size_t(r >> 2) << 12 | size_t(g >> 2) << 6 | size_t(b >> 2);
    int16_t& known = cache_[cell];
    if (known >= 0) return known;
    // The cell's centre.
    const int cr = (r & ~3) | 2, cg = (g & ~3) | 2, cb = (b & ~3) | 2;
    int best = 0, bestDistance = INT32_MAX;
    for (size_t i = 0; i < palette_.size(); ++i) {
      const int dr = palette_[i].Red - cr, dg = palette_[i].Green - cg, db = palette_[i].Blue - cb;
      const int d = 2 * dr * dr + 4 * dg * dg + 3 * db * db;  // green counts most to the eye
      if (d < bestDistance) {
        bestDistance = d;
        best = int(i);
      }
    }
    known = int16_t(best);
    return best;
  }

 private:
  const std::vector<GifColorType>& palette_;
  std::vector<int16_t> cache_;
};

inline uint32_t gifRgbOf(const unsigned char* p) {
  return uint32_t(p[0]) << 16 | uint32_t(p[1]) << 8 | p[2];
}

// How long a frame of `spec` is shown, in hundredths of a second.
int gifDelayOf(const OIIO::ImageSpec& spec) {
  double cs = -1;
  if (const OIIO::ParamValue* p = spec.find_attribute("gif:DelayTime");
      p && p->type().basetype == OIIO::TypeDesc::INT && p->type().aggregate == 1) {
    cs = double(*static_cast<const int*>(p->data()));
  } else if (const OIIO::ParamValue* f = spec.find_attribute("FramesPerSecond")) {
    if (f->type() == OIIO::TypeRational) {
      const int* r = static_cast<const int*>(f->data());
      if (r[0] > 0 && r[1] >= 0) cs = 100.0 * r[1] / r[0];
    } else if (f->type() == OIIO::TypeFloat) {
      const float perSecond = *static_cast<const float*>(f->data());
      if (perSecond > 0) cs = 100.0 / perSecond;
    }
  }
  if (!(cs >= 0)) return kGifFrameTime;
  return int(std::min<double>(std::lround(cs), 65535));
}

}  // namespace

GifWriter::GifWriter(const TempFile& file, int frames, int screenW, int screenH)
    : file_(file), out_(file), frames_(frames), screenW_(screenW), screenH_(screenH) {}

GifWriter::~GifWriter() {
  if (gif_) {
    failure_ = std::make_exception_ptr(Failure("abandoned"));  // nothing more is written
    int error = 0;
    EGifCloseFile(gif_, &error);
  }
}

int GifWriter::put(GifFileType* gif, const unsigned char* bytes, int size) {
  auto* self = static_cast<GifWriter*>(gif->UserData);
  if (self->failure_ || size < 0) return 0;
  try {
    self->out_.write(bytes, size_t(size));
    return size;
  } catch (...) {
    self->failure_ = std::current_exception();
    return 0;
  }
}

void GifWriter::check(int result, const char* what) {
  if (failure_) std::rethrow_exception(failure_);
  if (result == GIF_ERROR) {
    const char* why = GifErrorString(gif_ ? gif_->Error : 0);
    fail("cannot write the GIF (%s): %s", what, why ? why : "unknown error");
  }
}

void GifWriter::open(int width, int height, int loops) {
  int error = 0;
  gif_ = EGifOpen(this, &GifWriter::put, &error);
  if (!gif_) {
    if (failure_) std::rethrow_exception(failure_);
    const char* why = GifErrorString(error);
    fail("cannot write the GIF: %s", why ? why : "unknown error");
  }
  EGifSetGifVersion(gif_, true);
  if (screenW_ <= 0 || screenH_ <= 0) {
    screenW_ = width;
    screenH_ = height;
  }
  check(EGifPutScreenDesc(gif_, screenW_, screenH_, 8, 0, nullptr), "its size");
  if (frames_ > 1) {
    // The Netscape block: how often the frames are played (0: for ever).
    const unsigned char times[3] = {1, uint8_t(loops & 0xff), uint8_t((loops >> 8) & 0xff)};
    check(EGifPutExtensionLeader(gif_, APPLICATION_EXT_FUNC_CODE), "its loop count");
    check(EGifPutExtensionBlock(gif_, 11, "NETSCAPE2.0"), "its loop count");
    check(EGifPutExtensionBlock(gif_, 3, times), "its loop count");
    check(EGifPutExtensionTrailer(gif_), "its loop count");
  }
}

void GifWriter::add(const OIIO::ImageSpec& spec, const void* data,
                    const std::function<bool()>& stop) {
  if (finished_ || added_ >= frames_) fail("internal error: more GIF frames than declared");
  checkWritable("gif", extensionOf(file_.target()), spec.width, spec.height,
                std::min(spec.nchannels, 4));
  const int w = spec.width, h = spec.height;
  if (gif_ && (w > screenW_ || h > screenH_))
    fail("cannot write %s: frame %d is %dx%d, larger than the %dx%d of the GIF's first frame",
         file_.target().c_str(), added_ + 1, w, h, screenW_, screenH_);
  if (!gif_ && screenW_ > 0 && (w > screenW_ || h > screenH_))
    fail("internal error: a GIF frame larger than its canvas");
  auto stopped = [&](int y) {
    if (stop && y % kGifRowsPerCheck == 0 && stop()) fail("cancelled");
  };

  // The frame's colours.
  GifRows rows(spec, data);
  GifColourSet exact;
  std::vector<GifCell> cells(size_t(1) << 15);
  const int64_t pixels = int64_t(w) * h;
  int step = 1;
  while (pixels / (int64_t(step) * step) > kGifSampled) ++step;
  bool transparent = false;
  for (int y = 0; y < h; ++y) {
    stopped(y);
    const unsigned char* p = rows.row(y);
    const bool sampled = y % step == 0;
    for (int x = 0; x < w; ++x, p += 4) {
      if (p[3] < kGifOpaqueFrom) {
        transparent = true;
        continue;
      }
      exact.add(gifRgbOf(p));
      if (sampled && x % step == 0) {
        GifCell& cell = cells[size_t(p[0] >> 3) << 10 | size_t(p[1] >> 3) << 5 | size_t(p[2] >> 3)];
        ++cell.count;
        cell.sum[0] += p[0];
        cell.sum[1] += p[1];
        cell.sum[2] += p[2];
      }
    }
  }
  const int room = kGifColours - (transparent ? 1 : 0);
  const bool keepsColours = !exact.full() && exact.size() <= room;
  std::vector<GifColorType> palette;
  if (keepsColours) {
    for (uint32_t rgb : exact.colours())
      palette.push_back(GifColorType{GifByteType(rgb >> 16), GifByteType(rgb >> 8), GifByteType(rgb)});
  } else {
    palette = medianCut(std::move(cells), room);
  }
  const int transparentIndex = transparent ? int(palette.size()) : -1;
  std::vector<GifColorType> entries = palette;
  if (transparent) entries.push_back(GifColorType{0, 0, 0});
  int size = 2;
  while (size < int(entries.size())) size *= 2;
  entries.resize(size_t(size), GifColorType{0, 0, 0});
  std::unique_ptr<ColorMapObject, void (*)(ColorMapObject*)> map(
      GifMakeMapObject(size, entries.data()), GifFreeMapObject);
  if (!map) fail("cannot write the GIF: out of memory");

  if (!gif_) open(w, h, std::max(0, spec.get_int_attribute("oiio:LoopCount", 0)));
  if (frames_ > 1 || transparent) {
    GraphicsControlBlock gcb;
    // Each frame of an animation is a whole picture: the one before it is cleared first.
    gcb.DisposalMode = frames_ > 1 ? DISPOSE_BACKGROUND : DISPOSAL_UNSPECIFIED;
    gcb.UserInputFlag = false;
    gcb.DelayTime = frames_ > 1 ? gifDelayOf(spec) : 0;
    gcb.TransparentColor = transparentIndex;
    GifByteType block[4];
    const size_t n = EGifGCBToExtension(&gcb, block);
    check(EGifPutExtension(gif_, GRAPHICS_EXT_FUNC_CODE, int(n), block), "a frame's time");
  }
  check(EGifPutImageDesc(gif_, 0, 0, w, h, false, map.get()), "a frame");

  // The rows mapped onto the palette; colours it does not hold dithered (Floyd-Steinberg, in
  // sixteenths, every other row right to left).
  std::vector<GifPixelType> line(static_cast<size_t>(w));
  std::vector<int> errors[2];
  GifNearest nearest(palette);
  if (!keepsColours) {
    errors[0].assign(size_t(w + 2) * 3, 0);
    errors[1].assign(size_t(w + 2) * 3, 0);
  }
  for (int y = 0; y < h; ++y) {
    stopped(y);
    const unsigned char* row = rows.row(y);
    if (keepsColours) {
      for (int x = 0; x < w; ++x) {
        const unsigned char* p = row + size_t(x) * 4;
        line[size_t(x)] = p[3] < kGifOpaqueFrom ? GifPixelType(transparentIndex)
                                                : exact.indexOf(gifRgbOf(p));
      }
    } else {
      std::vector<int>& here = errors[y % 2];
      std::vector<int>& below = errors[(y + 1) % 2];
      std::fill(below.begin(), below.end(), 0);
      const bool back = y % 2 == 1;
      const int dir = back ? -1 : 1;
      for (int i = 0; i < w; ++i) {
        const int x = back ? w - 1 - i : i;
        const unsigned char* p = row + size_t(x) * 4;
        if (p[3] < kGifOpaqueFrom) {
          line[size_t(x)] = GifPixelType(transparentIndex);
          continue;
        }
        // (Error cells are offset by one, so that x - 1 and x + 1 always have one.)
        int* e = &here[size_t(x + 1) * 3];
        int v[3];
        for (int c = 0; c < 3; ++c) v[c] = std::clamp(p[c] + (e[c] + 8) / 16, 0, 255);
        const int k = nearest(v[0], v[1], v[2]);
        line[size_t(x)] = GifPixelType(k);
        const int got[3] = {palette[size_t(k)].Red, palette[size_t(k)].Green,
                            palette[size_t(k)].Blue};
        int* ahead = &here[size_t(x + 1 + dir) * 3];
        int* under = &below[size_t(x + 1) * 3];
        for (int c = 0; c < 3; ++c) {
          const int d = v[c] - got[c];
          ahead[c] += d * 7;
          under[c - 3 * dir] += d * 3;
          under[c] += d * 5;
          under[c + 3 * dir] += d;
        }
      }
    }
    check(EGifPutLine(gif_, line.data(), w), "a row");
  }
  ++added_;
}

void GifWriter::finish() {
  if (added_ != frames_ || !gif_) fail("internal error: %d of %d GIF frames written", added_, frames_);
  int error = 0;
  GifFileType* gif = gif_;
  gif_ = nullptr;
  finished_ = true;
  const int closed = EGifCloseFile(gif, &error);
  if (failure_) std::rethrow_exception(failure_);
  if (closed == GIF_ERROR) {
    const char* why = GifErrorString(error);
    fail("cannot finish the GIF: %s", why ? why : "unknown error");
  }
  out_.close();
}

void writeGif(const TempFile& file, const OIIO::ImageSpec& spec, const void* data,
              const std::function<bool()>& stop) {
  GifWriter writer(file, 1);
  writer.add(spec, data, stop);
  writer.finish();
}

}  // namespace rastcore
