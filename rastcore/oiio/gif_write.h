// GIF files written through giflib: a palette made from each frame, Floyd-Steinberg dithering,
// transparency and the frames of an animation with their times (gif_write.cpp).
#ifndef RASTCORE_GIF_WRITE_H
#define RASTCORE_GIF_WRITE_H

#include <OpenImageIO/imageio.h>

#include <exception>
#include <functional>
#include <memory>

#include "rastcore/base/internal.h"

struct GifFileType;  // giflib's (gif_lib.h)

namespace rastcore {

// A GIF of `frames` frames written into `file` as they are added: each frame's palette is its own
// colours where it has 256 or fewer, else made from the frame by median cut and the frame
// dithered onto it; pixels of alpha under 128 are one transparent entry of the palette. A GIF of
// several frames loops as the first frame's "oiio:LoopCount" says (for ever without one), each
// frame shown as long as its "FramesPerSecond" (or "gif:DelayTime", in hundredths of a second)
// says, a tenth of a second without either. The canvas is `screenW` x `screenH` (0: the first
// frame's); a frame larger than it is refused with the reason, a smaller one is drawn at its top
// left. Takes grey, grey with alpha, RGB and RGBA of any value type (more channels: the first
// four). The memory taken is a few rows of the frame, not the frame: its rows go to giflib one by
// one. finish() ends the file once every frame is added; `stop` (if set) is asked every few
// rows, and true fails with "cancelled".
class GifWriter {
 public:
  GifWriter(const TempFile& file, int frames, int screenW = 0, int screenH = 0);
  ~GifWriter();
  GifWriter(const GifWriter&) = delete;
  GifWriter& operator=(const GifWriter&) = delete;
  void add(const OIIO::ImageSpec& spec, const void* data,
           const std::function<bool()>& stop = nullptr);
  void finish();

  // giflib's output function (its user data is the writer).
  static int put(GifFileType* gif, const unsigned char* bytes, int size);

 private:
  // Fails with the reason of the giflib call that returned `result` where it failed.
  void check(int result, const char* what);
  void open(int width, int height, int loops);

  const TempFile& file_;
  FileWriter out_;
  GifFileType* gif_ = nullptr;
  std::exception_ptr failure_;  // a write that failed inside giflib
  int frames_ = 0, added_ = 0;
  int screenW_ = 0, screenH_ = 0;
  bool finished_ = false;
};

// A picture of one frame as a GIF into `file`.
void writeGif(const TempFile& file, const OIIO::ImageSpec& spec, const void* data,
              const std::function<bool()>& stop = nullptr);

}  // namespace rastcore

#endif
