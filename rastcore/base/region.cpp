// The region read's arithmetic and the averaging of its rows (region.h).
#include "rastcore/base/region.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "rastcore/base/huge_pages.h"
#include "rastcore/base/png_file.h"

namespace rastcore {

namespace {

int roundedScale(int n, double scale) { return std::max(1, int(std::lround(n * scale))); }

}  // namespace

RegionPlan planRegion(int storedW, int storedH, int orientation, int64_t left, int64_t top,
                      int64_t width, int64_t height, int outW, int outH) {
  if (outW < 0 || outH < 0) fail("invalid size %dx%d", outW, outH);
  if (width <= 0 || height <= 0)
    fail("the region %lldx%lld is empty", (long long)width, (long long)height);
  RegionPlan p;
  p.orientation = orientation >= 1 && orientation <= 8 ? orientation : 1;
  const bool swap = swapsSides(p.orientation);
  const int64_t W = swap ? storedH : storedW, H = swap ? storedW : storedH;
  // Clipped to the picture (in 64 bits: the sums of the caller's numbers may pass 32 bits).
  const int64_t x0 = std::max<int64_t>(left, 0), y0 = std::max<int64_t>(top, 0);
  const int64_t x1 = std::min<int64_t>(left + width, W), y1 = std::min<int64_t>(top + height, H);
  if (x0 >= x1 || y0 >= y1)
    fail("the region %lldx%lld at %lld,%lld lies outside the %lldx%lld picture", (long long)width,
         (long long)height, (long long)left, (long long)top, (long long)W, (long long)H);
  p.left = int(x0);
  p.top = int(y0);
  p.width = int(x1 - x0);
  p.height = int(y1 - y0);

  // The size made: never larger than the region.
  int ow = outW, oh = outH;
  if (ow == 0 && oh == 0) {
    ow = p.width;
    oh = p.height;
  } else if (ow == 0) {
    oh = std::min(oh, p.height);
    ow = std::min(p.width, roundedScale(p.width, double(oh) / p.height));
  } else if (oh == 0) {
    ow = std::min(ow, p.width);
    oh = std::min(p.height, roundedScale(p.height, double(ow) / p.width));
  } else if (ow > p.width || oh > p.height) {
    // Larger than the region on a side: the region fitted into it, its own shape kept.
    fitSize(p.width, p.height, ow, oh, ow, oh);
  }
  p.outWidth = ow;
  p.outHeight = oh;
  checkPixelCount(ow, oh);
  checkedLength(int64_t(ow) * oh * 4);

  // The rectangle in the stored picture: where its corners land.
  int ax = p.left, ay = p.top, bx = p.left + p.width - 1, by = p.top + p.height - 1;
  storedPoint(p.orientation, storedW, storedH, ax, ay);
  storedPoint(p.orientation, storedW, storedH, bx, by);
  p.x = std::min(ax, bx);
  p.y = std::min(ay, by);
  p.w = std::abs(bx - ax) + 1;
  p.h = std::abs(by - ay) + 1;
  p.k = std::max(1, shrinkFactor(p.width, p.height, ow, oh));
  return p;
}

RegionPlan scaledPlan(const RegionPlan& plan, double scale, int scaledW, int scaledH) {
  return scaledPlan(plan, scale, scale, scaledW, scaledH);
}

RegionPlan scaledPlan(const RegionPlan& plan, double fx, double fy, int scaledW, int scaledH) {
  RegionPlan s = plan;
  const int x0 = std::clamp(int(std::floor(plan.x * fx)), 0, scaledW - 1);
  const int y0 = std::clamp(int(std::floor(plan.y * fy)), 0, scaledH - 1);
  const int x1 = std::clamp(int(std::ceil((plan.x + plan.w) * fx)), x0 + 1, scaledW);
  const int y1 = std::clamp(int(std::ceil((plan.y + plan.h) * fy)), y0 + 1, scaledH);
  s.x = x0;
  s.y = y0;
  s.w = x1 - x0;
  s.h = y1 - y0;
  const bool swap = swapsSides(plan.orientation);
  // Upright, the scaled rectangle is this large; its blocks are those the size made asks of it.
  s.width = swap ? s.h : s.w;
  s.height = swap ? s.w : s.h;
  s.k = std::max(1, shrinkFactor(s.width, s.height, plan.outWidth, plan.outHeight));
  return s;
}

RegionSink::RegionSink(const RegionPlan& plan, int channels, int step)
    : plan_(plan), channels_(channels) {
  if (plan_.k >= 2) {
    // The grid of a sampled picture, where it falls in the rectangle.
    step = std::clamp(step, 1, plan_.k);
    const GridPhase phase{(step - plan_.x % step) % step, (step - plan_.y % step) % step};
    shrinker_ = std::make_unique<BlockShrinker>(plan_.w, plan_.h, channels, plan_.k, step,
                                                leftOverFor(plan_.orientation), phase);
    rows_ = shrinker_->rows();
  } else {
    rows_ = plan_.h;
  }
}

void RegionSink::addWhole(Pixels rect) {
  if (shrinker_ || given_ != 0 || rect.width != plan_.w || rect.height != plan_.h ||
      rect.channels != channels_)
    fail("internal error: the region's pixels are not of its rectangle");
  whole_ = std::move(rect);
  given_ = rows_;
}

void RegionSink::add(const unsigned char* row) {
  if (given_ >= rows_) return;
  if (!shrinker_ && whole_.data.empty()) {
    // (Made with the first row: a reader that hands the rectangle whole never needs it.)
    whole_.width = plan_.w;
    whole_.height = plan_.h;
    whole_.channels = channels_;
    sizeForPixels(whole_.data, size_t(plan_.w) * size_t(plan_.h) * size_t(channels_));
  }
  if (shrinker_) shrinker_->add(row);
  else memcpy(&whole_.data[size_t(given_) * size_t(plan_.w) * size_t(channels_)], row,
              size_t(plan_.w) * size_t(channels_));
  ++given_;
}

unsigned char* RegionSink::finish(int32_t* length, int32_t* outWidth, int32_t* outHeight) {
  if (given_ < rows_) fail("cannot read the region: the picture ended at its row %d", given_);
  Pixels px = shrinker_ ? shrinker_->take() : std::move(whole_);
  const int o = plan_.orientation, ow = plan_.outWidth, oh = plan_.outHeight;
  const bool swap = swapsSides(o);
  const int32_t n = checkedLength(int64_t(ow) * oh * 4);
  unsigned char* buf = nullptr;
  if (ow == (swap ? px.height : px.width) && oh == (swap ? px.width : px.height)) {
    // Turned and made RGBA straight into the buffer handed out.
    buf = static_cast<unsigned char*>(malloc(size_t(n)));
    if (!buf) throw std::bad_alloc();
    preferHugePages(buf, size_t(n));
    orientToRgba(px, o, buf);
  } else {
    px = toRgba(resize(orient(std::move(px), o), ow, oh));
    buf = handOut(px.data.data(), px.data.size());
  }
  *length = n;
  if (outWidth) *outWidth = ow;
  if (outHeight) *outHeight = oh;
  return buf;
}

unsigned char* readPngRegion(PngFile& file, const RegionPlan& plan, int32_t* length,
                             int32_t* outWidth, int32_t* outHeight) {
  const PngFile::Header& h = file.header();
  const int ch = h.channels;
  if (h.passes != 1) {
    if (plan.k >= 2) {
      // Averaged by blocks: from the first passes alone, as many as the blocks need for a pixel
      // of the file's each way at least (as a thumbnail is made).
      const int step = plan.k >= 8 ? 8 : plan.k >= 4 ? 4 : 2;
      RegionSink sink(plan, ch, step);
      if (!file.readSampled(step, uint32_t(plan.y + plan.h), uint32_t(plan.x),
                            uint32_t(plan.x + plan.w), [&](uint32_t y, const unsigned char* row) {
                              if (int(y) >= plan.y) sink.add(row);
                            }))
        fail("%s", file.error().c_str());
      return sink.finish(length, outWidth, outHeight);
    }
    // Every pass read once, the rectangle put together from them.
    RegionSink sink(plan, ch);
    Pixels rect;
    if (!file.readRectangle(uint32_t(plan.x), uint32_t(plan.y), uint32_t(plan.w),
                            uint32_t(plan.h), rect))
      fail("%s", file.error().c_str());
    sink.addWhole(std::move(rect));
    return sink.finish(length, outWidth, outHeight);
  }
  RegionSink sink(plan, ch);
  std::vector<unsigned char> row(h.rowBytes);
  std::vector<unsigned char> cut(h.bitDepth == 16 ? size_t(plan.w) * size_t(ch) : 0);
  for (int y = plan.y; sink.rowsWanted() > 0; ++y) {
    if (!file.readRow(uint32_t(y), row.data())) fail("%s", file.error().c_str());
    if (cut.empty()) {
      sink.add(row.data() + size_t(plan.x) * size_t(ch));
      continue;
    }
    // 16-bit samples made 8-bit as OpenImageIO makes them.
    const auto* samples =
        reinterpret_cast<const uint16_t*>(row.data()) + size_t(plan.x) * size_t(ch);
    for (size_t i = 0; i < cut.size(); ++i) cut[i] = uint8_t((unsigned(samples[i]) + 128) / 257);
    sink.add(cut.data());
  }
  return sink.finish(length, outWidth, outHeight);
}

}  // namespace rastcore
