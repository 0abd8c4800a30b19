// TIFF files of many pages read and written in one pass, for the library's own sources only.
#ifndef RASTCORE_TIFF_PAGES_H
#define RASTCORE_TIFF_PAGES_H

#include <OpenImageIO/imagebuf.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "rastcore/base/internal.h"

namespace rastcore {

// Where each directory (page) of a TIFF file starts, walking its chain once through a window of
// the file (a read of its own for each link took most of the time of a file of many pages),
// stopping at the first damaged link, at a directory seen before, or at `most`. Empty if it is
// no TIFF. `ended` (if given) tells whether the chain ends there of itself: in a link to nothing
// or to a directory before it (where readers stop too), not at damage or at `most`.
std::vector<uint64_t> tiffPageOffsets(const std::string& path, int most, bool* ended = nullptr);

// A smaller copy of a page the file holds (a reduced-resolution image of it): where its
// directory starts (for openTiffPage), and its size.
struct TiffLevel {
  uint64_t offset = 0;
  int width = 0, height = 0;
};
// The smaller copies of the page whose directory starts at `page`: its SubIFDs, and the
// directories that follow it in the chain (as pyramids are written as pages), that are marked as
// reduced-resolution images of it and are of its shape (within a pixel), the largest first. None
// where the file holds none (or the page cannot be read).
std::vector<TiffLevel> tiffReducedLevels(const std::string& path, uint64_t page);

// What is done to each page on its way from one file to the other (see rewrite() in write.cpp).
struct TiffPagesJob {
  const nlohmann::json* config = nullptr;  // "compression" read here
  const std::function<OIIO::ImageBuf(OIIO::ImageBuf&)>* change = nullptr;  // may be empty
  int orientation = 0;                     // set this tag (0: keep)
  std::function<bool()> stop;              // true: cancelled
  // False for a page of this size that is not to be read whole (the change makes it smaller:
  // the other road reads it at the size it needs). May be empty.
  std::function<bool(int width, int height)> readWhole;
};

// Copies the first `pages` pages of the TIFF `src` into the temporary file `dst`, a new TIFF,
// through one libtiff handle for reading and one for writing, writing what the OpenImageIO road
// writes for the same pages and config: the size, pixels, bits and channels of each page as
// changed, its compression (or the config's), rows per strip, orientation, resolution, kind of
// page, description, software and date (or the time of writing). False, with `dst` left to be
// written anew, where a page or the config holds anything else (then the OpenImageIO road must
// take the file); fails on a cancel or a write error (with its reason).
bool copyTiffPages(const std::string& src, const TempFile& dst, int pages,
                   const TiffPagesJob& job);

// A page of YCbCr that OpenImageIO reads only through libtiff's RGBA interface, whole (4 bytes a
// pixel before one row is given), read a row at a time instead (tiff_ycbcr.cpp): 8 bits, not
// compressed as JPEG, sampling blocks in contiguous strips of any height, shown as stored
// (orientation 1). Its rows come as RGB, top first, the pixels the RGBA interface makes.
class TiffYcbcrRows {
 public:
  // Null where page `page` of `path` (or the page whose directory starts at `offset`, if not 0)
  // is no such page, or cannot be opened.
  static std::unique_ptr<TiffYcbcrRows> open(const std::string& path, int page,
                                             uint64_t offset = 0);
  ~TiffYcbcrRows();
  TiffYcbcrRows(const TiffYcbcrRows&) = delete;
  TiffYcbcrRows& operator=(const TiffYcbcrRows&) = delete;
  int width() const { return width_; }
  int height() const { return height_; }
  // The next row: width() * 3 bytes. False with libtiff's reason in error().
  bool next(unsigned char* rgb);
  const std::string& error() const;

 private:
  TiffYcbcrRows();
  struct State;
  std::unique_ptr<State> state_;
  int width_ = 0, height_ = 0;
};

}  // namespace rastcore

#endif
