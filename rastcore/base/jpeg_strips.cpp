// A large JPEG decoded in horizontal strips on several threads. Huffman-coded data without
// restart markers can only be read from its start, so each strip's decoder reads the coded data
// of the rows above its strip without making their pixels (jpeg_skip_scanlines), then makes the
// pixels of its own strip only: the entropy decoding is done again by every strip, the inverse
// DCT, upsampling and colour conversion, most of the work, once in all and shared out. The pixels
// are those of a decode of the whole picture (libjpeg-turbo's defaults: the accurate DCT and
// fancy upsampling).
#include <algorithm>
#include <atomic>
#include <csetjmp>
#include <cstddef>
#include <cstdio>
#include <thread>
#include <vector>

// (jpeglib.h needs size_t and FILE before it.)
#include <jpeglib.h>

#include "rastcore/base/internal.h"

namespace rastcore {

namespace {

// Pixels from which a JPEG is decoded in strips, and the fewest rows a strip has.
constexpr int64_t kStripsFrom = 4'000'000;
constexpr int kStripRows = 256;

// An error ends the strip's decode (longjmp back to it); a warning, of data damaged or cut short,
// makes the strips give way to the decode of the whole picture, which has its own rules for them.
struct Errors {
  jpeg_error_mgr mgr;
  jmp_buf back;
  bool warned = false;
};

void onError(j_common_ptr info) { longjmp(reinterpret_cast<Errors*>(info->err)->back, 1); }

void onMessage(j_common_ptr info, int level) {
  if (level < 0) reinterpret_cast<Errors*>(info->err)->warned = true;
}

// The rows [first, end) of the picture into `dst` (the picture's first row); false when it went
// wrong or warned, or when the file is not one strips are made of.
bool decodeStrip(const std::vector<unsigned char>& file, int channels, int w, int h, int first,
                 int end, unsigned char* dst) {
  jpeg_decompress_struct info{};
  Errors errors;
  info.err = jpeg_std_error(&errors.mgr);
  errors.mgr.error_exit = onError;
  errors.mgr.emit_message = onMessage;
  if (setjmp(errors.back)) {
    jpeg_destroy_decompress(&info);
    return false;
  }
  jpeg_create_decompress(&info);
  jpeg_mem_src(&info, file.data(), static_cast<unsigned long>(file.size()));
  bool ok = jpeg_read_header(&info, TRUE) == JPEG_HEADER_OK && !errors.warned &&
            int(info.image_width) == w && int(info.image_height) == h &&
            !jpeg_has_multiple_scans(&info) && info.jpeg_color_space != JCS_CMYK &&
            info.jpeg_color_space != JCS_YCCK;
  if (ok) {
    info.out_color_space = channels == 1 ? JCS_GRAYSCALE : channels == 4 ? JCS_EXT_RGBA : JCS_EXT_RGB;
    jpeg_start_decompress(&info);
    ok = int(info.output_components) == channels;
  }
  if (ok && first > 0) ok = int(jpeg_skip_scanlines(&info, JDIMENSION(first))) == first;
  const size_t stride = size_t(w) * size_t(channels);
  for (int y = first; ok && y < end;) {
    JSAMPROW row = dst + size_t(y) * stride;
    const int got = int(jpeg_read_scanlines(&info, &row, 1));
    ok = got == 1 && !errors.warned;
    y += got;
  }
  ok = ok && !errors.warned;
  jpeg_destroy_decompress(&info);
  return ok;
}

}  // namespace

bool decodeJpegInStrips(const std::vector<unsigned char>& file, int channels, int w, int h,
                        unsigned char* dst) {
  if (channels != 1 && channels != 3 && channels != 4) return false;
  if (int64_t(w) * h < kStripsFrom) return false;
  const int strips = std::min({usableCores(), 8, h / kStripRows});
  if (strips < 2) return false;
  const int rows = (h + strips - 1) / strips;
  std::atomic<bool> ok{true};
  auto strip = [&](int k) {
    const int first = k * rows, end = std::min(h, first + rows);
    if (first < end && ok && !decodeStrip(file, channels, w, h, first, end, dst)) ok = false;
  };
  std::vector<std::thread> threads;
  try {
    for (int k = 1; k < strips; ++k) threads.emplace_back(strip, k);
  } catch (...) {
    ok = false;  // no thread to be had: the whole picture is decoded by the caller
  }
  strip(0);
  for (auto& t : threads) t.join();
  return ok;
}

}  // namespace rastcore
