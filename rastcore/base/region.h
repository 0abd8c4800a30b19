// A region of a picture as it is shown, read without the whole picture (c_read_image_region):
// the rectangle asked for, clipped to the upright picture, is found in the picture as the file
// stores it; the reader hands its rows, keeping only the rectangle's columns, to a RegionSink,
// which averages them by the blocks resize() would average the region by first (so that the
// memory taken is the result's and a band's); finish() turns the result upright and makes it
// the size asked for, RGBA. Both parts of the library read regions through this (the front its
// JPEGs and PNGs, the rest everything else).
#ifndef RASTCORE_REGION_H
#define RASTCORE_REGION_H

#include <cstdint>
#include <memory>

#include "rastcore/base/internal.h"

namespace rastcore {

// What a region read makes, in the upright picture and in the stored one.
struct RegionPlan {
  int orientation = 1;              // applied to the stored picture to make it upright
  int left = 0, top = 0;            // the rectangle, clipped, in the upright picture
  int width = 0, height = 0;
  int outWidth = 0, outHeight = 0;  // the size made
  int x = 0, y = 0, w = 0, h = 0;   // the same rectangle in the stored picture
  int k = 1;                        // the blocks it is averaged by as its rows come (1: none)
};

// The plan for the rectangle left, top, width x height of a picture stored storedW x storedH and
// shown turned by `orientation`, made outW x outH (0 for one side: it follows the aspect; both 0:
// the rectangle's own size; never larger than the rectangle: a size larger on a side makes the
// rectangle fitted into it, of the rectangle's own shape). Fails when nothing of the rectangle is
// in the picture or a size is negative.
RegionPlan planRegion(int storedW, int storedH, int orientation, int64_t left, int64_t top,
                      int64_t width, int64_t height, int outW, int outH);

// The plan of the same rectangle in a copy of the stored picture scaled by `scale` to
// scaledW x scaledH (a JPEG decoded at a smaller scale, its pixel i covering the stored pixels
// from i / scale): its rectangle covers the scaled pixels that the stored one falls in, and its
// blocks are those the result asks of that size.
RegionPlan scaledPlan(const RegionPlan& plan, double scale, int scaledW, int scaledH);
// The same with a scale each way (a smaller copy the file holds of its picture, scaledW x scaledH
// of its pixels covering the whole picture).
RegionPlan scaledPlan(const RegionPlan& plan, double scaleX, double scaleY, int scaledW,
                      int scaledH);

// Takes the rows of the stored rectangle (plan.w pixels of `channels` bytes each, plan.h of
// them, top first) and averages them by the plan's blocks as they come. With a `step` (2 to the
// plan's k, where it averages), the picture is known only at the stored picture's every step-th
// row and column (an interlaced PNG's first passes): the rows given are those of the rectangle
// that fall on that grid, each holding the pixels of its columns that do.
class RegionSink {
 public:
  RegionSink(const RegionPlan& plan, int channels, int step = 1);
  // How many of the rectangle's rows it still takes.
  int rowsWanted() const { return rows_ - given_; }
  // The next row of the rectangle: plan.w pixels.
  void add(const unsigned char* row);
  // The whole rectangle at once (plan.w x plan.h of `channels`), where it is not averaged.
  void addWhole(Pixels rect);
  bool averages() const { return shrinker_ != nullptr; }
  // The pixels of what was given, upright, at the size made, as RGBA handed out; the size is
  // written back. Fails unless every row wanted was given.
  unsigned char* finish(int32_t* length, int32_t* outWidth, int32_t* outHeight);

 private:
  RegionPlan plan_;
  int channels_;
  int rows_ = 0, given_ = 0;
  std::unique_ptr<BlockShrinker> shrinker_;
  Pixels whole_;  // the rectangle itself, where it is not averaged
};

class PngFile;

// The rectangle `plan` names of the PNG `file` (opened, its header read) at the size the plan
// makes, handed out as RGBA (see RegionSink::finish): its rows down to the rectangle's last; an
// interlaced one's from its first passes where the rectangle is averaged by blocks (as a
// thumbnail is), else from every pass read once. Fails as a read of the file fails.
unsigned char* readPngRegion(PngFile& file, const RegionPlan& plan, int32_t* length,
                             int32_t* outWidth, int32_t* outHeight);

// The front's own region read (region_own.cpp) of a JPEG through libjpeg-turbo or a PNG through
// libpng: false where it leaves the file to the rest of the library
// (another kind, another subimage, a CMYK JPEG, a PNG whose orientation the rest reads); fails
// as a read of the file fails. `out` gets the buffer handed out.
bool readOwnRegion(const char* path, int32_t* length, int32_t subimage, int32_t left, int32_t top,
                   int32_t width, int32_t height, int32_t* outWidth, int32_t* outHeight,
                   bool fixOrientation, unsigned char*& out);

}  // namespace rastcore

#endif
