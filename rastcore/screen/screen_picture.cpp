#include "rastcore/screen/screen_picture.h"

#include <fcntl.h>
#include <png.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <turbojpeg.h>
#include <csetjmp>
#include <cstdio>
#include <jpeglib.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "rastcore/base/bmp_header.h"
#include "rastcore/base/internal.h"
#include "rastcore/base/jpeg_segments.h"

namespace rastcore::screen {

namespace {

// No file larger than this is read whole here (the codec library takes it instead).
constexpr off_t kMostFileBytes = off_t(512) << 20;
// A BMP is read this much at a time; one whose row is longer than the second is left to the library.
constexpr uint64_t kBandBytes = uint64_t(256) << 10;
constexpr uint64_t kMostBandBytes = uint64_t(64) << 20;

// Sizes `bytes` to `count` with its memory taken from the kernel in one call rather than a page
// fault every 4 KiB as it is first written (dear on a virtual machine: 600 of them took 4 ms of a
// 1600 x 1200 picture's read). A kernel without MADV_POPULATE_WRITE (before 5.14) faults as ever.
template <typename T>
void sizeInOneGo(std::vector<T>& bytes, size_t count) {
  bytes.reserve(count);
  constexpr uintptr_t kPage = 4096;
  const auto begin = (reinterpret_cast<uintptr_t>(bytes.data()) + kPage - 1) & ~(kPage - 1);
  const auto end = (reinterpret_cast<uintptr_t>(bytes.data() + bytes.capacity())) & ~(kPage - 1);
#ifndef MADV_POPULATE_WRITE
  constexpr int MADV_POPULATE_WRITE = 23;
#endif
  if (end > begin) (void)::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_POPULATE_WRITE);
  bytes.resize(count);
}

// All `size` bytes at `at`, or false (an error, or a file cut short meanwhile).
bool readAt(int fd, unsigned char* to, size_t size, uint64_t at) {
  while (size > 0) {
    const ssize_t n = ::pread(fd, to, size, static_cast<off_t>(at));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    to += n, size -= static_cast<size_t>(n), at += static_cast<uint64_t>(n);
  }
  return true;
}


// A regular file of a size a picture may have, open for reading while this lives; `fd` is -1 for
// anything else (no such file, a folder, a FIFO, an empty or too large file).
class PictureFile {
 public:
  explicit PictureFile(const std::string& path) : fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC)) {
    struct stat st {};
    if (fd >= 0 && ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0 && st.st_size <= kMostFileBytes) {
      size = static_cast<size_t>(st.st_size);
    } else if (fd >= 0) {
      ::close(fd);
      fd = -1;
    }
  }
  ~PictureFile() {
    if (fd >= 0) ::close(fd);
  }
  PictureFile(const PictureFile&) = delete;
  PictureFile& operator=(const PictureFile&) = delete;

  int fd;
  size_t size = 0;
};

// The file's `size` bytes, read whole (not mapped: a file cut short meanwhile must not end the
// program); empty if they could not all be read.
std::vector<unsigned char> readWhole(int fd, size_t size) {
  std::vector<unsigned char> bytes;
  sizeInOneGo(bytes, size);
  if (!readAt(fd, bytes.data(), size, 0)) bytes.clear();
  return bytes;
}

uint32_t over(uint32_t b, uint32_t g, uint32_t r, uint32_t a, uint32_t background) {
  auto mix = [a](uint32_t top, uint32_t under) { return (top * a + under * (255 - a) + 127) / 255; };
  return mix(r, background >> 16 & 0xFF) << 16 | mix(g, background >> 8 & 0xFF) << 8 | mix(b, background & 0xFF);
}

// The pixels of EXIF orientation 2..8 as they are meant to be seen (the picture itself, moved, for
// any other).
Picture turned(Picture&& p, int orientation) {
  if (orientation < 2 || orientation > 8) return std::move(p);
  const int w = p.width, h = p.height;
  Picture out;
  const bool quarter = orientation >= 5;
  out.width = quarter ? h : w;
  out.height = quarter ? w : h;
  out.pixels.resize(p.pixels.size());
  for (int y = 0; y < out.height; ++y) {
    for (int x = 0; x < out.width; ++x) {
      int sx = x, sy = y;
      switch (orientation) {
        case 2: sx = w - 1 - x; break;
        case 3: sx = w - 1 - x, sy = h - 1 - y; break;
        case 4: sy = h - 1 - y; break;
        case 5: sx = y, sy = x; break;
        case 6: sx = y, sy = h - 1 - x; break;
        case 7: sx = w - 1 - y, sy = h - 1 - x; break;
        case 8: sx = w - 1 - y, sy = x; break;
      }
      out.pixels[size_t(y) * out.width + x] = p.pixels[size_t(sy) * w + sx];
    }
  }
  return out;
}

// Decoded at the smallest scale that covers the fitted size; `whole` is the picture's own size,
// turned.
std::optional<Picture> readJpeg(const std::vector<unsigned char>& file, int fitWidth, int fitHeight,
                                int64_t mostPixels, int& wholeWidth, int& wholeHeight) {
  std::unique_ptr<void, int (*)(tjhandle)> tj(tjInitDecompress(), tjDestroy);
  if (!tj) return std::nullopt;
  int width = 0, height = 0, subsampling = 0, colourspace = 0;
  if (tjDecompressHeader3(tj.get(), file.data(), static_cast<unsigned long>(file.size()), &width, &height,
                          &subsampling, &colourspace) != 0)
    return std::nullopt;
  if (width <= 0 || height <= 0 || int64_t(width) * height > mostPixels) return std::nullopt;
  if (colourspace == TJCS_CMYK || colourspace == TJCS_YCCK) return std::nullopt;
  const int orientation = jpegOrientation(file);
  if (orientation >= 5) std::swap(fitWidth, fitHeight);
  wholeWidth = orientation >= 5 ? height : width;
  wholeHeight = orientation >= 5 ? width : height;
  int wantWidth = 0, wantHeight = 0;
  fitInside(width, height, fitWidth, fitHeight, wantWidth, wantHeight);
  // The smallest scale that still covers the fitted size.
  int count = 0;
  const tjscalingfactor* factors = tjGetScalingFactors(&count);
  int scaledWidth = width, scaledHeight = height;
  for (int i = 0; factors && i < count; ++i) {
    const tjscalingfactor f = factors[i];
    if (f.num > f.denom) continue;
    const int w = TJSCALED(width, f), h = TJSCALED(height, f);
    if (w >= wantWidth && h >= wantHeight && int64_t(w) * h < int64_t(scaledWidth) * scaledHeight)
      scaledWidth = w, scaledHeight = h;
  }
  Picture p;
  p.width = scaledWidth;
  p.height = scaledHeight;
  sizeInOneGo(p.pixels, size_t(scaledWidth) * scaledHeight);
  if (tjDecompress2(tj.get(), file.data(), static_cast<unsigned long>(file.size()),
                    reinterpret_cast<unsigned char*>(p.pixels.data()), scaledWidth, scaledWidth * 4, scaledHeight,
                    TJPF_BGRX, 0) != 0 &&
      tjGetErrorCode(tj.get()) != TJERR_WARNING)
    return std::nullopt;
  // The byte beside red, green and blue holds no colour: 0, as every picture here has it.
  for (uint32_t& px : p.pixels) px &= 0xFFFFFF;
  return turned(std::move(p), orientation);
}

std::optional<Picture> readPng(const std::vector<unsigned char>& file, uint32_t background, int64_t mostPixels) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&image, file.data(), file.size())) return std::nullopt;
  std::unique_ptr<png_image, void (*)(png_image*)> done(&image, png_image_free);
  // Read whole (twice its pixels' size for a moment): a PNG of more than a quarter of the pixels
  // allowed is left to the codec library, which reads it as its rows come.
  if (image.width == 0 || image.height == 0 || int64_t(image.width) * image.height > mostPixels / 4)
    return std::nullopt;
  image.format = PNG_FORMAT_BGRA;
  std::vector<unsigned char> bgra(PNG_IMAGE_SIZE(image));
  if (!png_image_finish_read(&image, nullptr, bgra.data(), 0, nullptr) || (image.warning_or_error & PNG_IMAGE_ERROR))
    return std::nullopt;
  Picture p;
  p.width = static_cast<int>(image.width);
  p.height = static_cast<int>(image.height);
  p.pixels.resize(size_t(p.width) * p.height);
  for (size_t i = 0; i < p.pixels.size(); ++i) {
    const unsigned char* s = &bgra[i * 4];
    p.pixels[i] = over(s[0], s[1], s[2], s[3], background);
  }
  return p;
}

// Uncompressed BMP of 8 (with its palette), 24 or 32 bits a pixel, read a band of rows at a time
// and made smaller as it is read (to fit inside fitWidth x fitHeight): a large one is never held
// whole. `head` holds the file's first bytes, enough for its headers and palette; `whole` is the
// picture's own size.
std::optional<Picture> readBmp(int fd, const unsigned char* f, size_t headSize, uint64_t fileSize, int fitWidth,
                               int fitHeight, int64_t mostPixels, int& wholeWidth, int& wholeHeight) {
  bmp::Fields h;
  if (!bmp::readFields(f, headSize, h)) return std::nullopt;
  const uint32_t offset = h.dataOffset, header = h.headerSize;
  // Rows that would start inside the headers are a damaged file, not pixels.
  if (header < 40 || 14 + uint64_t(header) > headSize || offset < 14 + uint64_t(header))
    return std::nullopt;
  const int64_t width = h.width, height = h.height();
  const int bits = h.bits;
  if (width <= 0 || height <= 0 || width * height > mostPixels || h.compression != 0) return std::nullopt;
  if (bits != 8 && bits != 24 && bits != 32) return std::nullopt;
  const uint64_t stride = h.rowBytes();
  if (!h.rowsFit(fileSize) || stride > kMostBandBytes) return std::nullopt;
  wholeWidth = int(width);
  wholeHeight = int(height);
  uint32_t palette[256] = {};
  if (bits == 8) {
    const uint32_t used = h.coloursUsed;
    const uint64_t entries = used == 0 || used > 256 ? 256 : used;
    const uint64_t at = 14 + uint64_t(header);
    if (at + entries * 4 > offset || at + entries * 4 > headSize) return std::nullopt;
    for (uint64_t i = 0; i < entries; ++i) palette[i] = bmp::le32(&f[at + i * 4]) & 0xFFFFFF;
  }
  int outWidth = 0, outHeight = 0;
  fitInside(int(width), int(height), fitWidth, fitHeight, outWidth, outHeight);
  outWidth = std::clamp(outWidth, 1, int(width));
  outHeight = std::clamp(outHeight, 1, int(height));
  // Output column x averages the source columns [first[x], last[x]).
  std::vector<int> first(static_cast<size_t>(outWidth)), last(static_cast<size_t>(outWidth));
  std::vector<double> perColumn(static_cast<size_t>(outWidth));
  for (int x = 0; x < outWidth; ++x) {
    first[x] = static_cast<int>(int64_t(x) * width / outWidth);
    last[x] = std::max(first[x] + 1, static_cast<int>(int64_t(x + 1) * width / outWidth));
    perColumn[x] = 1.0 / (last[x] - first[x]);
  }
  // A band of rows as the file holds them (bottom-up unless the height is negative).
  const bool bottomUp = !h.topDown();
  const int64_t bandRows = std::max<int64_t>(1, int64_t(kBandBytes / stride));
  std::vector<unsigned char> band;
  sizeInOneGo(band, size_t(std::min(bandRows, height) * int64_t(stride)));
  int64_t bandFirst = 0, bandCount = 0;
  auto row = [&](int64_t y) -> const unsigned char* {
    if (y < bandFirst || y >= bandFirst + bandCount) {
      bandFirst = y;
      bandCount = std::min(bandRows, height - y);
      const int64_t fileRow = bottomUp ? height - (y + bandCount) : y;
      if (!readAt(fd, band.data(), size_t(bandCount) * stride, offset + uint64_t(fileRow) * stride)) return nullptr;
    }
    const int64_t i = y - bandFirst;
    return band.data() + size_t(bottomUp ? bandCount - 1 - i : i) * stride;
  };
  Picture out;
  out.width = outWidth;
  out.height = outHeight;
  sizeInOneGo(out.pixels, size_t(outWidth) * outHeight);
  std::vector<uint32_t> sums(size_t(outWidth) * 3);
  const int step = bits / 8;
  for (int y = 0; y < outHeight; ++y) {
    const int64_t y0 = int64_t(y) * height / outHeight;
    const int64_t y1 = std::max(y0 + 1, int64_t(y + 1) * height / outHeight);
    std::fill(sums.begin(), sums.end(), 0);
    for (int64_t sy = y0; sy < y1; ++sy) {
      const unsigned char* p = row(sy);
      if (!p) return std::nullopt;
      uint32_t* sum = sums.data();
      if (bits == 8) {
        for (int x = 0; x < outWidth; ++x, sum += 3) {
          for (int sx = first[x]; sx < last[x]; ++sx) {
            const uint32_t c = palette[p[sx]];
            sum[0] += c & 0xFF, sum[1] += c >> 8 & 0xFF, sum[2] += c >> 16;
          }
        }
      } else {
        for (int x = 0; x < outWidth; ++x, sum += 3) {
          for (const unsigned char *q = p + size_t(first[x]) * step, *end = p + size_t(last[x]) * step; q < end;
               q += step)
            sum[0] += q[0], sum[1] += q[1], sum[2] += q[2];
        }
      }
    }
    uint32_t* to = &out.pixels[size_t(y) * outWidth];
    const uint32_t rows = uint32_t(y1 - y0);
    const double perRow = 1.0 / rows;
    for (int x = 0; x < outWidth; ++x) {
      // (sum + n/2) / n rounded down, as a product: the quotient's fraction is 0 or at least 1/n
      // (n is far below 2^20), so the product's error (a few parts in 2^50) never crosses it.
      const uint32_t n = uint32_t(last[x] - first[x]) * rows;
      const double inv = perColumn[x] * perRow;
      const uint32_t* sum = &sums[size_t(x) * 3];
      auto mean = [&](uint32_t v) { return static_cast<uint32_t>(double(v + n / 2) * inv + 1e-9); };
      to[x] = mean(sum[2]) << 16 | mean(sum[1]) << 8 | mean(sum[0]);
    }
  }
  return out;
}

}  // namespace

namespace {

// How many of the source's columns (or rows) each of the `to` taken from `from` covers: item i the
// span [first[i], first[i + 1]) (at least one).
std::vector<int> spans(int from, int to) {
  std::vector<int> first(static_cast<size_t>(to) + 1);
  for (int i = 0; i <= to; ++i) first[i] = static_cast<int>(int64_t(i) * from / to);
  return first;
}

// (sum + n / 2) / n for the sums of n pixels' channels, with a product instead of a division where
// n is small (a picture made a little smaller: n is 1 to 4 for most of its pixels). For n below
// 256 a sum is below 2^16 and the product's error below 2^-23, which never carries it to the next
// whole number (the quotient's fraction is at most (n - 1) / n).
struct Means {
  uint64_t inverse[256];
  Means() {
    for (uint32_t n = 1; n < 256; ++n) inverse[n] = (uint64_t(1) << 40) / n + 1;
  }
  uint32_t operator()(uint32_t sum, uint32_t n) const {
    const uint64_t rounded = uint64_t(sum) + n / 2;
    return n < 256 ? uint32_t((rounded * inverse[n]) >> 40) : uint32_t(rounded / n);
  }
};

// A pixel's red, green and blue each in a 16-bit lane of its own (0x00RR00GG00BB): the sums of up
// to 257 pixels are added in one go.
inline uint64_t lanes(uint32_t p) {
  const uint64_t v = p;
  return (v & 0xFF) | (v & 0xFF00) << 8 | (v & 0xFF0000) << 16;
}

// `width` x `height` (at most fromWidth x fromHeight) from the rows `row(y)` gives of a fromWidth x
// fromHeight picture (pointers to its 0x00RRGGBB pixels), each pixel the mean of the pixels it
// covers, written row after row at `into`. `into` may be the picture's own first pixel: a row is
// written once every row it is made from has been read, and lies before every row still to be
// read (row y of the result ends where row y + 1 of the picture begins, at the latest).
template <typename Row>
void shrinkInto(int fromWidth, int fromHeight, int width, int height, Row&& row, uint32_t* into) {
  static const Means means;
  const std::vector<int> columns = spans(fromWidth, width), rows = spans(fromHeight, height);
  auto columnsOf = [&](int x) { return std::max(1, columns[x + 1] - columns[x]); };
  auto rowsOf = [&](int y) { return std::max(1, rows[y + 1] - rows[y]); };
  int widest = 1, tallest = 1;
  for (int x = 0; x < width; ++x) widest = std::max(widest, columnsOf(x));
  for (int y = 0; y < height; ++y) tallest = std::max(tallest, rowsOf(y));
  if (int64_t(widest) * tallest <= 257) {
    // A picture made a little smaller (the usual case: each pixel the mean of a few): the sums
    // of a pixel's channels travel together.
    std::vector<uint64_t> sums(static_cast<size_t>(width));
    for (int y = 0; y < height; ++y) {
      std::fill(sums.begin(), sums.end(), 0);
      for (int sy = rows[y], end = rows[y] + rowsOf(y); sy < end; ++sy) {
        const uint32_t* line = row(sy);
        for (int x = 0; x < width; ++x) {
          const uint32_t* p = line + columns[x];
          uint64_t sum = lanes(p[0]);
          for (int i = 1, n = columnsOf(x); i < n; ++i) sum += lanes(p[i]);
          sums[x] += sum;
        }
      }
      uint32_t* to = into + size_t(y) * width;
      const uint32_t perRow = uint32_t(rowsOf(y));
      for (int x = 0; x < width; ++x) {
        const uint32_t n = uint32_t(columnsOf(x)) * perRow;
        const uint64_t sum = sums[x];
        to[x] = means(uint32_t(sum >> 32 & 0xFFFF), n) << 16 | means(uint32_t(sum >> 16 & 0xFFFF), n) << 8 |
                means(uint32_t(sum & 0xFFFF), n);
      }
    }
    return;
  }
  std::vector<uint32_t> sums(size_t(width) * 3);
  for (int y = 0; y < height; ++y) {
    std::fill(sums.begin(), sums.end(), 0);
    for (int sy = rows[y], end = rows[y] + rowsOf(y); sy < end; ++sy) {
      const uint32_t* line = row(sy);
      uint32_t* sum = sums.data();
      for (int x = 0; x < width; ++x, sum += 3) {
        for (int sx = columns[x], last = columns[x] + columnsOf(x); sx < last; ++sx) {
          const uint32_t p = line[sx];
          sum[0] += p >> 16 & 0xFF, sum[1] += p >> 8 & 0xFF, sum[2] += p & 0xFF;
        }
      }
    }
    uint32_t* to = into + size_t(y) * width;
    const uint32_t* sum = sums.data();
    for (int x = 0; x < width; ++x, sum += 3) {
      const uint32_t n = uint32_t(columnsOf(x)) * uint32_t(rowsOf(y));
      to[x] = means(sum[0], n) << 16 | means(sum[1], n) << 8 | means(sum[2], n);
    }
  }
}

// `width` x `height` from the rows `row(y)` gives of a fromWidth x fromHeight picture, in memory of
// its own.
template <typename Row>
Picture shrinkFrom(int fromWidth, int fromHeight, int width, int height, Row&& row) {
  Picture out;
  out.width = std::clamp(width, 1, fromWidth);
  out.height = std::clamp(height, 1, fromHeight);
  out.pixels.resize(size_t(out.width) * out.height);
  shrinkInto(fromWidth, fromHeight, out.width, out.height, row, out.pixels.data());
  return out;
}

}  // namespace

namespace {

// libjpeg's failures end the read: back to the read's own frame, which gives up.
struct JpegFailure {
  jpeg_error_mgr manager;
  std::jmp_buf back;
};

// An upright JPEG (EXIF orientation 1 or none) fitted inside boxWidth x boxHeight as its rows are
// decoded, at the smallest of its scales that covers that size: no picture of the scale's size is
// held, each band of rows is averaged into the rows it makes while it is fresh (a 24 MP photo
// fitted to a window: 53 ms where decoding it smaller whole and averaging that took 70). Nothing
// for a JPEG decoded whole, turned by its EXIF, in CMYK, of more than `mostPixels`, or damaged
// before its first rows (one that ends early gives what it holds, the rest as libjpeg fills it).
std::optional<Picture> readUprightJpegFitted(const std::vector<unsigned char>& file, int boxWidth, int boxHeight,
                                              int64_t mostPixels) {
  if (jpegOrientation(file) != 1) return std::nullopt;
  jpeg_decompress_struct cinfo{};
  JpegFailure failure{};
  cinfo.err = jpeg_std_error(&failure.manager);
  failure.manager.error_exit = [](j_common_ptr c) { std::longjmp(reinterpret_cast<JpegFailure*>(c->err)->back, 1); };
  failure.manager.output_message = [](j_common_ptr) {};
  // Everything the read holds lives on the heap, out of the jump's reach: only `held`, set before
  // it, is read after it.
  struct Held {
    Picture out;
    std::vector<int> columns, rows;
    std::vector<uint64_t> sums;
    std::vector<unsigned char> band;
    std::vector<JSAMPROW> bandRows;
  };
  const std::unique_ptr<Held> held = std::make_unique<Held>();
  Picture& out = held->out;
  std::vector<int>& columns = held->columns;
  std::vector<int>& rows = held->rows;
  std::vector<uint64_t>& sums = held->sums;
  std::vector<unsigned char>& band = held->band;
  std::vector<JSAMPROW>& bandRows = held->bandRows;
  if (setjmp(failure.back)) {
    jpeg_destroy_decompress(&cinfo);
    return std::nullopt;
  }
  jpeg_create_decompress(&cinfo);
  jpeg_mem_src(&cinfo, file.data(), static_cast<unsigned long>(file.size()));
  jpeg_read_header(&cinfo, TRUE);
  const int width = static_cast<int>(cinfo.image_width), height = static_cast<int>(cinfo.image_height);
  if (width <= 0 || height <= 0 || int64_t(width) * height > mostPixels || cinfo.jpeg_color_space == JCS_CMYK ||
      cinfo.jpeg_color_space == JCS_YCCK) {
    jpeg_destroy_decompress(&cinfo);
    return std::nullopt;
  }
  int wantWidth = 0, wantHeight = 0;
  fitInside(width, height, boxWidth, boxHeight, wantWidth, wantHeight);
  // The smallest of the scales 1/8, 1/4, 1/2 and 1 that still covers the fitted size: libjpeg-turbo
  // makes those with its vector code, and the others (3/8, 3/4 ...) take longer than the next
  // larger of these and the averaging after it.
  cinfo.scale_denom = 8;
  cinfo.scale_num = 8;
  for (unsigned n = 1; n < 8; n *= 2) {
    const int64_t w = (int64_t(width) * n + 7) / 8, h = (int64_t(height) * n + 7) / 8;
    if (w >= wantWidth && h >= wantHeight) {
      cinfo.scale_num = n;
      break;
    }
  }
  // Decoded whole, a picture of a few megapixels is read as fast whole and then averaged (the
  // library's own reading of whole pictures is the quicker one).
  if (cinfo.scale_num == 8) {
    jpeg_destroy_decompress(&cinfo);
    return std::nullopt;
  }
  cinfo.out_color_space = JCS_EXT_BGRX;
  jpeg_start_decompress(&cinfo);
  const int fromWidth = static_cast<int>(cinfo.output_width), fromHeight = static_cast<int>(cinfo.output_height);
  const int outWidth = std::clamp(wantWidth, 1, fromWidth), outHeight = std::clamp(wantHeight, 1, fromHeight);
  columns = spans(fromWidth, outWidth);
  rows = spans(fromHeight, outHeight);
  auto spanOf = [](const std::vector<int>& first, int i) { return std::max(1, first[i + 1] - first[i]); };
  int widest = 1, tallest = 1;
  for (int x = 0; x < outWidth; ++x) widest = std::max(widest, spanOf(columns, x));
  for (int y = 0; y < outHeight; ++y) tallest = std::max(tallest, spanOf(rows, y));
  if (int64_t(widest) * tallest > 257) {  // more than a pixel's channels can sum together
    jpeg_destroy_decompress(&cinfo);
    return std::nullopt;
  }
  static const Means means;
  out.width = outWidth;
  out.height = outHeight;
  sizeInOneGo(out.pixels, size_t(outWidth) * outHeight);
  sums.assign(static_cast<size_t>(outWidth), 0);
  constexpr int kBandRows = 16;
  band.resize(size_t(fromWidth) * 4 * kBandRows);
  for (int i = 0; i < kBandRows; ++i) bandRows.push_back(band.data() + size_t(fromWidth) * 4 * size_t(i));
  int y = 0;  // the output row being summed
  while (cinfo.output_scanline < cinfo.output_height) {
    const int first = static_cast<int>(cinfo.output_scanline);
    const int read = static_cast<int>(jpeg_read_scanlines(&cinfo, bandRows.data(), kBandRows));
    for (int i = 0; i < read; ++i) {
      const int sy = first + i;
      while (y < outHeight && sy >= rows[y] + spanOf(rows, y)) ++y;
      if (y >= outHeight) break;
      const auto* line = reinterpret_cast<const uint32_t*>(bandRows[size_t(i)]);
      for (int x = 0; x < outWidth; ++x) {
        const uint32_t* p = line + columns[x];
        uint64_t sum = lanes(p[0]);
        for (int k = 1, n = spanOf(columns, x); k < n; ++k) sum += lanes(p[k]);
        sums[x] += sum;
      }
      // The last source row of output row y: it is made.
      if (sy == rows[y] + spanOf(rows, y) - 1) {
        uint32_t* to = &out.pixels[size_t(y) * outWidth];
        const uint32_t perRow = uint32_t(spanOf(rows, y));
        for (int x = 0; x < outWidth; ++x) {
          const uint32_t n = uint32_t(spanOf(columns, x)) * perRow;
          const uint64_t v = sums[x];
          to[x] = means(uint32_t(v >> 32 & 0xFFFF), n) << 16 | means(uint32_t(v >> 16 & 0xFFFF), n) << 8 |
                  means(uint32_t(v & 0xFFFF), n);
        }
        std::fill(sums.begin(), sums.end(), 0);
      }
    }
    if (read == 0) break;
  }
  jpeg_finish_decompress(&cinfo);
  jpeg_destroy_decompress(&cinfo);
  out.wholeWidth = width;
  out.wholeHeight = height;
  return std::move(out);
}

}  // namespace

void fitInside(int width, int height, int boxWidth, int boxHeight, int& outWidth, int& outHeight) {
  outWidth = std::max(width, 1);
  outHeight = std::max(height, 1);
  if (boxWidth <= 0 || boxHeight <= 0 || (width <= boxWidth && height <= boxHeight)) return;
  const double scale = std::min(double(boxWidth) / width, double(boxHeight) / height);
  outWidth = std::max(1, static_cast<int>(std::lround(width * scale)));
  outHeight = std::max(1, static_cast<int>(std::lround(height * scale)));
}

Picture shrunk(const Picture& picture, int width, int height) {
  if (width >= picture.width && height >= picture.height) return picture;
  return shrinkFrom(picture.width, picture.height, width, height,
                    [&](int y) { return &picture.pixels[size_t(y) * picture.width]; });
}

std::optional<Picture> fitted(const Picture& picture, int boxWidth, int boxHeight) {
  int width = 0, height = 0;
  fitInside(picture.wholeWidth, picture.wholeHeight, boxWidth, boxHeight, width, height);
  if (width > picture.width || height > picture.height) return std::nullopt;
  Picture out = shrunk(picture, width, height);
  out.wholeWidth = picture.wholeWidth;
  out.wholeHeight = picture.wholeHeight;
  return out;
}

std::optional<Picture> fitted(Picture&& picture, int boxWidth, int boxHeight) {
  int width = 0, height = 0;
  fitInside(picture.wholeWidth, picture.wholeHeight, boxWidth, boxHeight, width, height);
  if (width > picture.width || height > picture.height) return std::nullopt;
  if (width < picture.width || height < picture.height) {
    uint32_t* pixels = picture.pixels.data();
    const int from = picture.width;
    shrinkInto(picture.width, picture.height, width, height, [&](int y) { return pixels + size_t(y) * from; },
               pixels);
    picture.pixels.resize(size_t(width) * height);
    picture.width = width;
    picture.height = height;
  }
  return std::move(picture);
}

std::optional<JpegFacts> jpegFacts(const std::string& path) {
  // (Not blocking on a FIFO or a device given a picture's name: only a file is read.)
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return std::nullopt;
  struct stat st {};
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(fd);
    return std::nullopt;
  }
  // The segments before the frame are read as the walk reaches them: a camera's EXIF, its ICC
  // profile and its other APP segments come first, up to 64 KB each. A header longer than 4 MB is
  // the library's to tell.
  constexpr size_t kChunk = size_t(64) << 10, kMostHeader = size_t(4) << 20;
  std::vector<unsigned char> head;
  auto have = [&](size_t n) {
    while (head.size() < n) {
      if (head.size() >= kMostHeader) return false;
      const size_t at = head.size();
      head.resize(at + kChunk);
      ssize_t got;
      do got = pread(fd, head.data() + at, kChunk, off_t(at));
      while (got < 0 && errno == EINTR);
      head.resize(at + size_t(std::max<ssize_t>(got, 0)));
      if (got <= 0) return false;
    }
    return true;
  };
  std::optional<JpegFacts> facts;
  if (have(3) && looksLikeJpeg(head.data(), head.size())) {
    // (The first EXIF segment's orientation, as the library reads it.)
    int orientation = 1;
    bool exif = false;
    walkJpegHeader(head, have, [&](const JpegSegment& segment) {
      const unsigned char* s = head.data() + segment.payload();
      const size_t size = segment.payloadSize();
      if (segment.marker == 0xE1 && !exif && size >= 6 && memcmp(s, "Exif\0\0", 6) == 0) {
        exif = true;
        orientation = exifOrientation(s + 6, size - 6);
      }
      if (!segment.frame()) return true;
      // Huffman-coded 8-bit frames (baseline, extended, progressive) of gray or three channels.
      if (segment.marker > 0xC2 || size < 6) return false;
      const int precision = s[0], height = s[1] << 8 | s[2], width = s[3] << 8 | s[4], channels = s[5];
      if (precision == 8 && (channels == 1 || channels == 3) && size >= 6 + size_t(channels) * 3 &&
          width > 0 && height > 0)
        facts = JpegFacts{width, height, channels, orientation};
      return false;
    });
  }
  close(fd);
  return facts;
}

std::optional<Picture> readForScreen(const std::string& path, int fitWidth, int fitHeight, uint32_t background,
                                     int64_t mostPixels) {
  try {
    const PictureFile file(path);
    if (file.fd < 0) return std::nullopt;
    const int fd = file.fd;
    const size_t size = file.size;
    // Enough for a BMP's headers and palette, and for the others to be known by.
    unsigned char head[2048];
    const size_t headSize = std::min(size, sizeof head);
    if (!readAt(fd, head, headSize, 0)) return std::nullopt;
    std::optional<Picture> read;
    int wholeWidth = 0, wholeHeight = 0;
    if (looksLikeJpeg(head, headSize)) {
      const std::vector<unsigned char> bytes = readWhole(fd, size);
      if (bytes.empty()) return std::nullopt;
      read = readJpeg(bytes, fitWidth, fitHeight, mostPixels, wholeWidth, wholeHeight);
    } else if (headSize >= 8 && png_sig_cmp(head, 0, 8) == 0) {
      const std::vector<unsigned char> file = readWhole(fd, size);
      if (file.empty()) return std::nullopt;
      read = readPng(file, background, mostPixels);
    } else {
      read = readBmp(fd, head, headSize, size, fitWidth, fitHeight, mostPixels, wholeWidth, wholeHeight);
    }
    if (!read) return std::nullopt;
    read->wholeWidth = wholeWidth ? wholeWidth : read->width;
    read->wholeHeight = wholeHeight ? wholeHeight : read->height;
    return read;
  } catch (const std::exception&) {
    return std::nullopt;  // out of memory: the codec library shows it later, or says why not
  }
}

std::optional<Picture> readForFitting(const std::string& path, int boxWidth, int boxHeight, uint32_t background,
                                      int64_t mostPixels) {
  try {
    const PictureFile file(path);
    if (file.fd < 0) return std::nullopt;
    unsigned char head[3];
    if (file.size >= 3 && readAt(file.fd, head, 3, 0) && looksLikeJpeg(head, 3)) {
      // Its bytes read once, for either road.
      const std::vector<unsigned char> bytes = readWhole(file.fd, file.size);
      if (bytes.empty()) return std::nullopt;
      if (std::optional<Picture> read = readUprightJpegFitted(bytes, boxWidth, boxHeight, mostPixels)) return read;
      int wholeWidth = 0, wholeHeight = 0;
      std::optional<Picture> read = readJpeg(bytes, boxWidth, boxHeight, mostPixels, wholeWidth, wholeHeight);
      if (!read) return std::nullopt;
      read->wholeWidth = wholeWidth;
      read->wholeHeight = wholeHeight;
      return read;
    }
  } catch (const std::exception&) {
    return std::nullopt;
  }
  return readForScreen(path, boxWidth, boxHeight, background, mostPixels);
}

std::optional<Picture> readFittedForScreen(const std::string& path, int boxWidth, int boxHeight,
                                           uint32_t background, int64_t mostPixels) {
  std::optional<Picture> read = readForFitting(path, boxWidth, boxHeight, background, mostPixels);
  if (!read) return std::nullopt;
  return fitted(std::move(*read), boxWidth, boxHeight);
}

}  // namespace rastcore::screen
