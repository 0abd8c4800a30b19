// GIF files the codec tests make with giflib itself: frames placed, interlaced, transparent or
// with colour tables of the test's choosing, as the library's own writer does not make them.
#pragma once

#include <gif_lib.h>

#include <string>
#include <vector>

#include "helpers.h"

namespace rctest {

// One frame of a GIF: its place on the canvas, the colour index it leaves transparent (-1: none),
// interlaced or not, and a colour table of its own (else the file's).
struct GifFrame {
  int left, top, width, height;
  int transparent = -1;
  bool interlaced = false, localTable = false;
};
// A GIF of a canvas of w x h whose first frame holds `img`'s green (a colour index) at `frame`'s
// place; a second frame of index 1 everywhere follows.
inline bool writeGif(const std::string& path, int w, int h, const Image& img, const GifFrame& frame) {
  int error = 0;
  GifFileType* gif = EGifOpenFileName(path.c_str(), false, &error);
  if (!gif) return false;
  GifColorType colours[256];
  for (int i = 0; i < 256; ++i)
    colours[i] = {uint8_t(i), uint8_t(255 - i / 2), uint8_t(i * 5)};
  ColorMapObject* global = GifMakeMapObject(256, colours);
  for (int i = 0; i < 256; ++i) colours[i] = {uint8_t(i * 3), uint8_t(i), uint8_t(200 - i / 2)};
  ColorMapObject* local = GifMakeMapObject(256, colours);
  bool ok = EGifPutScreenDesc(gif, w, h, 8, 0, global) != GIF_ERROR;
  EGifSetGifVersion(gif, true);
  if (ok && frame.transparent >= 0) {
    const GifByteType control[4] = {1, 0, 0, uint8_t(frame.transparent)};
    ok = EGifPutExtension(gif, GRAPHICS_EXT_FUNC_CODE, 4, control) != GIF_ERROR;
  }
  ok = ok && EGifPutImageDesc(gif, frame.left, frame.top, frame.width, frame.height,
                              frame.interlaced, frame.localTable ? local : nullptr) != GIF_ERROR;
  // Interlaced rows go in the order of their passes.
  std::vector<int> order;
  for (int pass = 0; pass < (frame.interlaced ? 4 : 1); ++pass) {
    static const int kStart[4] = {0, 4, 2, 1}, kStep[4] = {8, 8, 4, 2};
    for (int y = frame.interlaced ? kStart[pass] : 0; y < frame.height; y += frame.interlaced ? kStep[pass] : 1)
      order.push_back(y);
  }
  std::vector<GifPixelType> line(size_t(frame.width));
  for (int y : order) {
    for (int x = 0; x < frame.width; ++x) line[size_t(x)] = img.at(x % img.width, y % img.height)[1];
    if (ok) ok = EGifPutLine(gif, line.data(), frame.width) != GIF_ERROR;
  }
  std::fill(line.begin(), line.end(), 1);
  // giflib keeps its own copy of the first frame's table and forgets it, unfreed, when the next
  // frame has none: it is let go here.
  if (gif->Image.ColorMap != nullptr) {
    GifFreeMapObject(gif->Image.ColorMap);
    gif->Image.ColorMap = nullptr;
  }
  ok = ok && EGifPutImageDesc(gif, 0, 0, w, h, false, nullptr) != GIF_ERROR;
  for (int y = 0; ok && y < h; ++y) {
    line.resize(size_t(w), 1);
    ok = EGifPutLine(gif, line.data(), w) != GIF_ERROR;
  }
  ok = EGifCloseFile(gif, &error) != GIF_ERROR && ok;
  GifFreeMapObject(global);
  GifFreeMapObject(local);
  return ok;
}

}  // namespace rctest
