// Operations on 8-bit interleaved pixels: orientation, fitting, resizing, channel changes.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "rastcore/base/internal.h"

namespace rastcore {

// The point (x, y) of a w x h picture turned upright by `orientation` (EXIF's) made the point of
// the picture as stored.
void storedPoint(int orientation, int w, int h, int& x, int& y) {
  // Copies are taken because x is overwritten before y is worked out from the old x. w and h are
  // the stored sides, so for 5 to 8 the upright picture is h wide and w high. With orientation 6
  // and a stored 4x3 picture, upright (0, 0) gives stored (0, 2), the bottom left corner.
  const int ux = x, uy = y;
  switch (orientation) {
    case 2: x = w - 1 - ux; break;
    case 3: x = w - 1 - ux; y = h - 1 - uy; break;
    case 4: y = h - 1 - uy; break;
    case 5: x = uy; y = ux; break;
    case 6: x = uy; y = h - 1 - ux; break;
    case 7: x = w - 1 - uy; y = h - 1 - ux; break;
    case 8: x = w - 1 - uy; y = ux; break;
    default: break;
  }
}

// Walks the upright picture in output order and fetches each pixel from where storedPoint() puts
// it. Orientation 1, and a value outside 1 to 8, hands the picture back as it came.
Pixels orient(Pixels src, int orientation) {
  if (orientation < 2 || orientation > 8) return src;
  const int w = src.width, h = src.height, ch = src.channels;
  const bool swap = swapsSides(orientation);
  Pixels dst;
  dst.width = swap ? h : w;
  dst.height = swap ? w : h;
  dst.channels = ch;
  sizeForPixels(dst.data, src.data.size());
  for (int y = 0; y < dst.height; ++y) {
    unsigned char* out = &dst.data[size_t(y) * dst.width * ch];
    for (int x = 0; x < dst.width; ++x, out += ch) {
      int sx = x, sy = y;
      storedPoint(orientation, w, h, sx, sy);
      memcpy(out, &src.data[(size_t(sy) * w + sx) * ch], size_t(ch));
    }
  }
  return dst;
}

// Only ever shrinks, and a limit of 0 or less does not count. The tighter limit sets one scale for
// both sides: 4000x3000 into 1000x500 takes 1/6 and gives 667x500.
void fitSize(int w, int h, int maxW, int maxH, int& outW, int& outH) {
  outW = w;
  outH = h;
  double scale = 1.0;
  if (maxW > 0 && w > maxW) scale = std::min(scale, double(maxW) / w);
  if (maxH > 0 && h > maxH) scale = std::min(scale, double(maxH) / h);
  if (scale < 1.0) {
    // A very long picture keeps at least one pixel across: 10000x3 into 100x100 would round its
    // height, 0.03, to 0.
    outW = std::max(1, int(w * scale + 0.5));
    outH = std::max(1, int(h * scale + 0.5));
    if (maxW > 0) outW = std::min(outW, maxW);
    if (maxH > 0) outH = std::min(outH, maxH);
  }
}

// Works out once, for each output column, which samples of a given row it sums, so that add() has
// no positions to compute. k must not be 0. The step is held to at most k so that each block has
// at least one known column and its average never divides by zero.
BlockShrinker::BlockShrinker(int width, int height, int channels, int k, int step,
                             LeftOver edges, GridPhase phase)
    : k_(k), step_(std::clamp(step, 1, std::max(1, k))) {
  const int phaseX = std::clamp(phase.x, 0, step_ - 1);
  phaseY_ = std::clamp(phase.y, 0, step_ - 1);
  out_.width = width / k;
  out_.height = height / k;
  out_.channels = channels;
  // The width % k columns that fill no block are left out at one side. With width 10 and k 4, two
  // columns are over: the blocks start at column 2 when they go at the left, at column 0
  // otherwise.
  const int skipX = edges.left ? width % k : 0;
  skipY_ = edges.top ? height % k : 0;
  sizeForPixels(out_.data, size_t(out_.width) * out_.height * channels);
  sums_.assign(size_t(out_.width) * channels, 0);
  first_.resize(size_t(out_.width));
  count_.resize(size_t(out_.width));
  for (int x = 0; x < out_.width; ++x) {
    // The known columns in the block's [x0, x0 + k): the phase and multiples of the step past it.
    const int64_t x0 = skipX + int64_t(x) * k - phaseX;
    // x0 / step rounded up; the extra step added is taken off again by the 1. With k 8, step 4 and
    // phase 0, block 1 has x0 = 8, so from is 2 and to is 4: samples 2 and 3, which are picture
    // columns 8 and 12.
    const int64_t from = (x0 + step_ - 1 + step_) / step_ - 1;
    const int64_t to = (x0 + k + step_ - 1 + step_) / step_ - 1;
    // An index into the row passed to add(), which holds the known columns side by side, not a
    // picture column.
    first_[size_t(x)] = int(from);
    count_[size_t(x)] = int(to - from);
  }
}

// Rows must come in order from the first known one, since the row's place in the picture is
// derived from how many were given before it.
void BlockShrinker::add(const unsigned char* row) {
  if (y_ >= rows()) return;
  const int64_t y = phaseY_ + int64_t(y_++) * step_;
  if (y < skipY_) return;
  const int ch = out_.channels;
  for (int x = 0; x < out_.width; ++x) {
    const unsigned char* p = row + size_t(first_[size_t(x)]) * ch;
    uint64_t* sum = &sums_[size_t(x) * ch];
    for (int i = count_[size_t(x)]; i > 0; --i, p += ch)
      for (int c = 0; c < ch; ++c) sum[c] += p[c];
  }
  ++rowsInBlock_;
  // The block row is whole once the next row given would be in the next one.
  const int64_t block = (y - skipY_) / k_, next = y + step_ - skipY_;
  if (next / k_ == block && next < int64_t(out_.height) * k_) return;
  unsigned char* out = &out_.data[size_t(block) * out_.width * ch];
  for (int x = 0; x < out_.width; ++x) {
    // The samples really summed, not k * k: with a step above 1 a block has fewer. Half the area
    // is added to round to nearest, so four samples summing to 10 give (10 + 2) / 4 = 3.
    const uint64_t area = uint64_t(count_[size_t(x)]) * uint64_t(rowsInBlock_);
    for (int c = 0; c < ch; ++c) {
      uint64_t& sum = sums_[size_t(x) * ch + size_t(c)];
      out[size_t(x) * ch + size_t(c)] = uint8_t((sum + area / 2) / area);
      sum = 0;
    }
  }
  rowsInBlock_ = 0;
}

// The pair is {left, top}. For orientation 6 the upright right edge is stored row 0, so the rows
// left over go at the top.
LeftOver leftOverFor(int orientation) {
  // The upright picture's right and bottom edges are these of the stored one (see orient()).
  switch (orientation) {
    case 2: return {true, false};
    case 3: return {true, true};
    case 4: return {false, true};
    case 6: return {false, true};
    case 7: return {true, true};
    case 8: return {true, false};
    default: return {};
  }
}

namespace {

// Averages k x k blocks: a cheap first step for large reductions.
Pixels boxShrink(const Pixels& src, int k) {
  BlockShrinker shrinker(src.width, src.height, src.channels, k);
  const size_t rowLen = size_t(src.width) * src.channels;
  for (int y = 0; y < shrinker.rows(); ++y) shrinker.add(&src.data[rowLen * size_t(y)]);
  return shrinker.take();
}

}  // namespace

namespace {

// For each output position, the source positions it draws from and their weights: the covered
// area when shrinking, linear interpolation when enlarging.
struct Taps {
  std::vector<int> first;
  std::vector<int> count;
  std::vector<float> weights;  // count[o] of them per output, in order
};

// When shrinking, 5 to 2 has a scale of 2.5: output 0 covers 0 to 2.5 and weighs sources 0, 1 and
// 2 by 0.4, 0.4 and 0.2. The weights of one output add up to 1, which keeps the brightness.
Taps taps(int srcN, int dstN) {
  Taps t;
  t.first.resize(size_t(dstN));
  t.count.resize(size_t(dstN));
  const double scale = double(srcN) / dstN;
  for (int o = 0; o < dstN; ++o) {
    if (scale >= 1.0) {
      const double start = o * scale, end = (o + 1) * scale;
      const int i0 = int(start), i1 = std::min(srcN, int(std::ceil(end)));
      t.first[size_t(o)] = i0;
      t.count[size_t(o)] = i1 - i0;
      for (int i = i0; i < i1; ++i)
        t.weights.push_back(float((std::min(end, i + 1.0) - std::max(start, double(i))) / scale));
    } else {
      // Pixel centres are lined up, not edges. From 2 to 4, output 1 has its centre at 0.25 and
      // weighs the sources 0.75 and 0.25.
      const double centre = (o + 0.5) * scale - 0.5;
      int i0 = int(std::floor(centre));
      float f = float(centre - i0);
      if (i0 < 0) i0 = 0, f = 0.0f;
      // Keeps the pair i0, i0 + 1 inside the source: at the far edge the whole weight goes to the
      // last pixel. A source of one pixel has a single tap of weight 1.
      if (i0 >= srcN - 1) i0 = std::max(0, srcN - 2), f = srcN == 1 ? 0.0f : 1.0f;
      t.first[size_t(o)] = i0;
      t.count[size_t(o)] = srcN == 1 ? 1 : 2;
      t.weights.push_back(1.0f - f);
      if (srcN > 1) t.weights.push_back(f);
    }
  }
  return t;
}

}  // namespace

// The largest whole factor that still leaves both sides at least twice the target, so the finer
// resampling has detail to work on: 4000x3000 to 400x300 gives 5, hence 800x600.
int shrinkFactor(int w, int h, int toW, int toH) {
  return toW > 0 && toH > 0 ? std::min(w / (2 * toW), h / (2 * toH)) : 0;
}

Pixels resize(Pixels input, int w, int h) {
  if (w == input.width && h == input.height) return input;
  const Pixels* src = &input;
  Pixels shrunk;
  const int k = shrinkFactor(input.width, input.height, w, h);
  if (k >= 2) {
    shrunk = boxShrink(input, k);
    src = &shrunk;
  }
  const int ch = src->channels, sw = src->width, sh = src->height;
  // Across, into floats; then down, into bytes. Only the rows across that the output row being
  // made draws from are kept, in a ring: the whole image across would be megabytes of floats
  // touched once.
  const Taps across = taps(sw, w), down = taps(sh, h);
  const int window = down.count.empty() ? 1 : *std::max_element(down.count.begin(), down.count.end());
  const size_t rowLen = size_t(w) * ch;
  std::vector<float> ring(size_t(window) * rowLen);
  int made = 0;  // rows across made so far, in order
  auto makeRow = [&](int y) {
    const unsigned char* row = &src->data[size_t(y) * sw * ch];
    // Row y takes the place of row y - window, which no later output row needs.
    float* out = &ring[size_t(y % window) * rowLen];
    const float* wt = across.weights.data();
    for (int x = 0; x < w; ++x, out += ch) {
      const unsigned char* p = row + size_t(across.first[size_t(x)]) * ch;
      // Room for four channels, the most a picture may have here.
      float acc[4] = {0, 0, 0, 0};
      for (int i = 0; i < across.count[size_t(x)]; ++i, ++wt, p += ch)
        for (int c = 0; c < ch; ++c) acc[c] += *wt * p[c];
      for (int c = 0; c < ch; ++c) out[c] = acc[c];
    }
  };
  Pixels dst;
  dst.width = w;
  dst.height = h;
  dst.channels = ch;
  sizeForPixels(dst.data, size_t(w) * h * ch);
  std::vector<float> acc(rowLen);
  const float* wt = down.weights.data();
  for (int y = 0; y < h; ++y) {
    // The rows drawn from only move down, and never span more than the window.
    const int first = down.first[size_t(y)], last = first + down.count[size_t(y)];
    // Rows made for the output row above are used again. From 5 rows to 2, the first output row
    // makes 0 to 2; the second draws from 2 to 4 and makes only 3 and 4, in slots 0 and 1, while
    // row 2 stays in slot 2.
    for (made = std::max(made, first); made < last; ++made) makeRow(made);
    std::fill(acc.begin(), acc.end(), 0.0f);
    for (int i = 0; i < down.count[size_t(y)]; ++i, ++wt) {
      const float* row = &ring[size_t((first + i) % window) * rowLen];
      for (size_t j = 0; j < rowLen; ++j) acc[j] += *wt * row[j];
    }
    unsigned char* out = &dst.data[size_t(y) * rowLen];
    // The 0.5 rounds to nearest. The clamp has to come before the cast, as converting a float
    // outside the byte's range is undefined.
    for (size_t j = 0; j < rowLen; ++j) out[j] = uint8_t(std::clamp(acc[j] + 0.5f, 0.0f, 255.0f));
  }
  return dst;
}

Pixels toRgba(Pixels src) {
  if (src.channels == 4) return src;
  Pixels dst;
  dst.width = src.width;
  dst.height = src.height;
  dst.channels = 4;
  const size_t n = size_t(src.width) * src.height;
  sizeForPixels(dst.data, n * 4);
  const unsigned char* s = src.data.data();
  unsigned char* d = dst.data.data();
  const int ch = src.channels;
  for (size_t i = 0; i < n; ++i, s += ch, d += 4) {
    if (ch == 1 || ch == 2) {
      d[0] = d[1] = d[2] = s[0];
      d[3] = ch == 2 ? s[1] : 255;
    } else {
      d[0] = s[0];
      d[1] = s[1];
      d[2] = s[2];
      d[3] = 255;
    }
  }
  return dst;
}

// Does the work of orient() and toRgba() in one pass, straight into dst, which must have room for
// width * height * 4 bytes.
void orientToRgba(const Pixels& src, int orientation, unsigned char* dst) {
  if (orientation < 1 || orientation > 8) orientation = 1;
  const int w = src.width, h = src.height, ch = src.channels;
  if (orientation == 1) {
    const size_t n = size_t(w) * size_t(h);
    const unsigned char* s = src.data.data();
    if (ch == 4) memcpy(dst, s, n * 4);
    // Does nothing for four channels, which the memcpy above has already dealt with.
    for (size_t i = 0; ch != 4 && i < n; ++i, s += ch, dst += 4) {
      dst[0] = s[0];
      // With one or two channels the grey serves for all three colours; s[1] would be the alpha of
      // a two-channel pixel.
      dst[1] = s[ch >= 3 ? 1 : 0];
      dst[2] = s[ch >= 3 ? 2 : 0];
      dst[3] = ch == 2 ? s[1] : 255;
    }
    return;
  }
  const bool swap = swapsSides(orientation);
  const int dw = swap ? h : w, dh = swap ? w : h;
  for (int y = 0; y < dh; ++y) {
    unsigned char* out = dst + size_t(y) * size_t(dw) * 4;
    for (int x = 0; x < dw; ++x, out += 4) {
      int sx = x, sy = y;
      storedPoint(orientation, w, h, sx, sy);
      const unsigned char* s = &src.data[(size_t(sy) * size_t(w) + size_t(sx)) * size_t(ch)];
      if (ch <= 2) {
        out[0] = out[1] = out[2] = s[0];
        out[3] = ch == 2 ? s[1] : 255;
      } else {
        out[0] = s[0];
        out[1] = s[1];
        out[2] = s[2];
        out[3] = ch == 4 ? s[3] : 255;
      }
    }
  }
}

// The colours are kept as stored, not blended with a background, so a fully transparent pixel
// shows whatever colour it holds. The result has 1 or 3 channels, the two cases encodeJpeg() tells
// apart.
Pixels dropAlpha(const Pixels& src) {
  if (src.channels != 2 && src.channels != 4) return src;
  Pixels dst;
  dst.width = src.width;
  dst.height = src.height;
  dst.channels = src.channels - 1;
  const size_t n = size_t(src.width) * src.height;
  sizeForPixels(dst.data, n * dst.channels);
  for (size_t i = 0; i < n; ++i)
    memcpy(&dst.data[i * dst.channels], &src.data[i * src.channels], size_t(dst.channels));
  return dst;
}

}  // namespace rastcore
