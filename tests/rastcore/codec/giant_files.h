// Pictures of many millions of pixels in small files, made on the spot for the codec library's
// tests and benchmarks: every kind holds the same four by four cells of flat colour (an
// arrangement that no turn or flip of the picture leaves as it is), in a file the size of its
// runs; the BMP and the PNM, which have no runs, are black, their rows a hole in a sparse file.
// Made byte by byte (zlib alone, and LZW here for the GIF), so that a benchmark needs no image
// library to make them.
#pragma once

#include <fcntl.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <map>
#include <string>
#include <vector>

namespace rastcore_giant {

enum class Kind {
  pngInterlaced1,  // Adam7, palette of 2 colours, a bit a pixel
  pngInterlaced2,  // Adam7, palette of 4 colours, 2 bits a pixel
  png1,            // not interlaced, palette of 2 colours, a bit a pixel
  sgi,             // RGB, run-length coded, the rows of a cell row sharing one run list
  psd,             // a bitmap: a bit a pixel, PackBits rows
  tiffYcbcr,       // YCbCr 4:2:0, Deflate, one strip for the whole picture (or rowsPerStrip)
  bmpBlank,        // 24 bits a pixel, stored from the bottom, all black (a sparse file)
  gifInterlaced,   // an interlaced frame of 4 colours covering the canvas, its LZW table never cleared
  tgaRuns,         // colour-mapped (4 colours), run-length coded, stored from the bottom
  pnmBlank,        // binary P6, all black (a sparse file)
};

struct KindInfo {
  Kind kind;
  const char* name;
  const char* file;  // a name for its file
};
inline constexpr KindInfo kKinds[] = {
    {Kind::pngInterlaced1, "interlaced 1-bit palette PNG", "interlaced-1bit.png"},
    {Kind::pngInterlaced2, "interlaced 2-bit palette PNG", "interlaced-2bit.png"},
    {Kind::png1, "1-bit palette PNG", "palette-1bit.png"},
    {Kind::sgi, "SGI sharing its run lists", "shared-runs.sgi"},
    {Kind::psd, "1-bit PSD", "bitmap.psd"},
    {Kind::tiffYcbcr, "YCbCr 4:2:0 TIFF", "ycbcr-420.tif"},
    {Kind::bmpBlank, "24-bit BMP", "blank.bmp"},
    {Kind::gifInterlaced, "interlaced GIF", "interlaced.gif"},
    {Kind::tgaRuns, "run-length colour-mapped TGA", "runs.tga"},
    {Kind::pnmBlank, "binary PPM (P6)", "blank.ppm"},
};

// The value (0..3; 0..1 for the kinds of a bit a pixel) of the cell at column cx, row cy.
inline int cellValue(Kind kind, int cx, int cy) {
  static const int kTwo[4][4] = {{1, 0, 0, 1}, {0, 1, 0, 0}, {1, 1, 0, 1}, {0, 0, 1, 1}};
  static const int kFour[4][4] = {{0, 1, 2, 3}, {2, 0, 3, 1}, {3, 3, 0, 2}, {1, 2, 1, 0}};
  const bool twoValues = kind == Kind::pngInterlaced1 || kind == Kind::png1 || kind == Kind::psd;
  return twoValues ? kTwo[cy][cx] : kFour[cy][cx];
}

// The colours of the values: RGB for the palettes and the SGI, Y, Cb, Cr for the TIFF.
inline constexpr unsigned char kColours[4][3] = {
    {200, 40, 40}, {30, 60, 220}, {240, 220, 30}, {20, 170, 90}};
inline constexpr unsigned char kYcbcr[4][3] = {
    {90, 100, 200}, {60, 210, 110}, {200, 30, 140}, {120, 110, 60}};

namespace detail {

inline void be16(std::vector<unsigned char>& f, uint32_t v) {
  f.push_back(uint8_t(v >> 8));
  f.push_back(uint8_t(v));
}
inline void be32(std::vector<unsigned char>& f, uint32_t v) {
  be16(f, v >> 16);
  be16(f, v & 0xFFFF);
}
inline void le16(std::vector<unsigned char>& f, uint32_t v) {
  f.push_back(uint8_t(v));
  f.push_back(uint8_t(v >> 8));
}
inline void le32(std::vector<unsigned char>& f, uint32_t v) {
  le16(f, v & 0xFFFF);
  le16(f, v >> 16);
}

// Deflates what it is given, at zlib's best compression, into `out`.
class Deflater {
 public:
  explicit Deflater(std::vector<unsigned char>& out) : out_(out) {
    memset(&z_, 0, sizeof z_);
    ok_ = deflateInit(&z_, 9) == Z_OK;
  }
  ~Deflater() { deflateEnd(&z_); }
  void add(const unsigned char* p, size_t n) { run(p, n, Z_NO_FLUSH); }
  bool finish() {
    run(nullptr, 0, Z_FINISH);
    return ok_;
  }

 private:
  void run(const unsigned char* p, size_t n, int flush) {
    z_.next_in = const_cast<unsigned char*>(p);
    z_.avail_in = unsigned(n);
    unsigned char buf[1 << 16];
    int rc = Z_OK;
    do {
      z_.next_out = buf;
      z_.avail_out = sizeof buf;
      rc = deflate(&z_, flush);
      if (rc == Z_STREAM_ERROR) ok_ = false;
      out_.insert(out_.end(), buf, buf + (sizeof buf - z_.avail_out));
    } while (z_.avail_out == 0 || (flush == Z_FINISH && rc != Z_STREAM_END && ok_));
  }

  std::vector<unsigned char>& out_;
  z_stream z_;
  bool ok_ = false;
};

inline void pngChunk(std::vector<unsigned char>& f, const char* type,
                     const std::vector<unsigned char>& data) {
  be32(f, uint32_t(data.size()));
  const size_t at = f.size();
  f.insert(f.end(), type, type + 4);
  f.insert(f.end(), data.begin(), data.end());
  be32(f, uint32_t(crc32(0, &f[at], uInt(f.size() - at))));
}

// The cell row or column of a position along a side of n.
inline int cellOf(int64_t at, int64_t n) { return int(at * 4 / n); }

inline std::vector<unsigned char> png(Kind kind, int w, int h) {
  const bool interlaced = kind != Kind::png1;
  const int bits = kind == Kind::pngInterlaced2 ? 2 : 1;
  std::vector<unsigned char> f = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  std::vector<unsigned char> ihdr;
  be32(ihdr, uint32_t(w));
  be32(ihdr, uint32_t(h));
  ihdr.insert(ihdr.end(), {uint8_t(bits), 3, 0, 0, uint8_t(interlaced ? 1 : 0)});
  pngChunk(f, "IHDR", ihdr);
  std::vector<unsigned char> plte;
  for (int i = 0; i < (1 << bits); ++i) plte.insert(plte.end(), kColours[i], kColours[i] + 3);
  pngChunk(f, "PLTE", plte);
  // Adam7's passes: where each starts and its steps, across and down.
  static const int kStartX[7] = {0, 4, 0, 2, 0, 1, 0}, kStepX[7] = {8, 8, 4, 4, 2, 2, 1};
  static const int kStartY[7] = {0, 0, 4, 0, 2, 0, 1}, kStepY[7] = {8, 8, 8, 4, 4, 2, 2};
  std::vector<unsigned char> idat;
  Deflater z(idat);
  for (int pass = 0; pass < (interlaced ? 7 : 1); ++pass) {
    const int x0 = interlaced ? kStartX[pass] : 0, dx = interlaced ? kStepX[pass] : 1;
    const int y0 = interlaced ? kStartY[pass] : 0, dy = interlaced ? kStepY[pass] : 1;
    if (w <= x0 || h <= y0) continue;
    const int cols = (w - x0 + dx - 1) / dx;
    // A pass's row of each cell row, made once.
    std::vector<unsigned char> rows[4];
    for (int cy = 0; cy < 4; ++cy) {
      std::vector<unsigned char>& row = rows[cy];
      row.assign(1 + (size_t(cols) * bits + 7) / 8, 0);  // filter byte 0: none
      for (int j = 0; j < cols; ++j) {
        const int v = cellValue(kind, cellOf(x0 + int64_t(j) * dx, w), cy);
        const size_t bit = size_t(j) * bits;
        row[1 + bit / 8] |= uint8_t(v << (8 - bits - bit % 8));
      }
    }
    for (int y = y0; y < h; y += dy) {
      const std::vector<unsigned char>& row = rows[cellOf(y, h)];
      z.add(row.data(), row.size());
    }
  }
  if (!z.finish()) return {};
  pngChunk(f, "IDAT", idat);
  pngChunk(f, "IEND", {});
  return f;
}

inline std::vector<unsigned char> sgi(int w, int h) {
  const int channels = 3;
  std::vector<unsigned char> f;
  be16(f, 474);                 // magic
  f.insert(f.end(), {1, 1});    // run-length coded, a byte a value
  be16(f, 3);                   // dimensions
  be16(f, uint32_t(w));
  be16(f, uint32_t(h));
  be16(f, channels);
  be32(f, 0);    // smallest value
  be32(f, 255);  // largest
  f.resize(512, 0);
  // The run lists: one for each channel and cell row, each row of the cell row pointing at it.
  std::vector<unsigned char> runs;
  uint32_t start[3][4], length[3][4];
  const uint32_t tables = 512 + 2 * 4 * uint32_t(h) * channels;
  for (int c = 0; c < channels; ++c)
    for (int cy = 0; cy < 4; ++cy) {
      start[c][cy] = tables + uint32_t(runs.size());
      for (int cx = 0; cx < 4; ++cx) {
        const unsigned char value = kColours[cellValue(Kind::sgi, cx, cy)][c];
        for (int n = w / 4; n > 0; n -= 127) {
          runs.push_back(uint8_t(n > 127 ? 127 : n));
          runs.push_back(value);
        }
      }
      runs.push_back(0);
      length[c][cy] = tables + uint32_t(runs.size()) - start[c][cy];
    }
  // Rows are stored from the bottom.
  for (int c = 0; c < channels; ++c)
    for (int row = 0; row < h; ++row) be32(f, start[c][cellOf(h - 1 - row, h)]);
  for (int c = 0; c < channels; ++c)
    for (int row = 0; row < h; ++row) be32(f, length[c][cellOf(h - 1 - row, h)]);
  f.insert(f.end(), runs.begin(), runs.end());
  return f;
}

inline std::vector<unsigned char> psd(int w, int h) {
  std::vector<unsigned char> f = {'8', 'B', 'P', 'S'};
  be16(f, 1);
  f.resize(f.size() + 6, 0);
  be16(f, 1);  // channels
  be32(f, uint32_t(h));
  be32(f, uint32_t(w));
  be16(f, 1);  // bits
  be16(f, 0);  // bitmap
  be32(f, 0);  // colour mode data
  be32(f, 0);  // image resources
  be32(f, 0);  // layers and masks
  be16(f, 1);  // PackBits
  // A packed row of each cell row, then its PackBits.
  std::vector<unsigned char> coded[4];
  const size_t rowBytes = (size_t(w) + 7) / 8;
  for (int cy = 0; cy < 4; ++cy) {
    std::vector<unsigned char> row(rowBytes, 0);
    for (int x = 0; x < w; ++x)
      if (cellValue(Kind::psd, cellOf(x, w), cy)) row[size_t(x) / 8] |= uint8_t(0x80 >> (x % 8));
    std::vector<unsigned char>& out = coded[cy];
    for (size_t at = 0; at < row.size();) {
      size_t n = 1;
      while (at + n < row.size() && n < 128 && row[at + n] == row[at]) ++n;
      if (n >= 2) {
        out.push_back(uint8_t(257 - n));
        out.push_back(row[at]);
      } else {
        out.push_back(0);  // one byte as it is
        out.push_back(row[at]);
      }
      at += n;
    }
  }
  for (int y = 0; y < h; ++y) be16(f, uint32_t(coded[cellOf(y, h)].size()));
  for (int y = 0; y < h; ++y) f.insert(f.end(), coded[cellOf(y, h)].begin(), coded[cellOf(y, h)].end());
  return f;
}

// Width and height even: the blocks of 2 x 2 pixels that share their chroma each lie in a cell.
inline std::vector<unsigned char> tiffYcbcr(int w, int h, int rowsPerStrip) {
  if (rowsPerStrip <= 0 || rowsPerStrip > h) rowsPerStrip = h;
  rowsPerStrip += rowsPerStrip % 2;
  const int strips = (h + rowsPerStrip - 1) / rowsPerStrip;
  // A row of blocks (two rows of pixels) of each cell row.
  std::vector<unsigned char> blockRows[4];
  for (int cy = 0; cy < 4; ++cy) {
    std::vector<unsigned char>& b = blockRows[cy];
    for (int x = 0; x < w; x += 2) {
      const unsigned char* c = kYcbcr[cellValue(Kind::tiffYcbcr, cellOf(x, w), cy)];
      b.insert(b.end(), {c[0], c[0], c[0], c[0], c[1], c[2]});
    }
  }
  // The strips, deflated; strips alike made once.
  std::map<std::vector<int>, std::vector<unsigned char>> made;
  std::vector<const std::vector<unsigned char>*> data;
  for (int s = 0; s < strips; ++s) {
    std::vector<int> key;
    for (int y = s * rowsPerStrip; y < std::min(h, (s + 1) * rowsPerStrip); y += 2)
      key.push_back(cellOf(y, h));
    auto it = made.find(key);
    if (it == made.end()) {
      std::vector<unsigned char> z;
      Deflater d(z);
      for (int cy : key) d.add(blockRows[cy].data(), blockRows[cy].size());
      if (!d.finish()) return {};
      it = made.emplace(key, std::move(z)).first;
    }
    data.push_back(&it->second);
  }
  // The header, the directory, its values that do not fit an entry, the strips.
  const uint16_t entries = 13;
  const uint32_t dir = 8, extra = dir + 2 + 12 * entries + 4;
  const uint32_t bitsAt = extra, refAt = bitsAt + 6, offsetsAt = refAt + 48,
                 countsAt = offsetsAt + 4 * uint32_t(strips),
                 stripsAt = countsAt + 4 * uint32_t(strips);
  std::vector<unsigned char> f = {'I', 'I', 42, 0};
  le32(f, dir);
  le16(f, entries);
  auto entry = [&](uint16_t tag, uint16_t type, uint32_t count, uint32_t value) {
    le16(f, tag);
    le16(f, type);
    le32(f, count);
    le32(f, value);
  };
  const bool one = strips == 1;
  entry(256, 4, 1, uint32_t(w));
  entry(257, 4, 1, uint32_t(h));
  entry(258, 3, 3, bitsAt);
  entry(259, 3, 1, 8);  // Deflate
  entry(262, 3, 1, 6);  // YCbCr
  entry(273, 4, uint32_t(strips), one ? stripsAt : offsetsAt);
  entry(277, 3, 1, 3);
  entry(278, 4, 1, uint32_t(rowsPerStrip));
  entry(279, 4, uint32_t(strips), one ? uint32_t(data[0]->size()) : countsAt);
  entry(284, 3, 1, 1);                      // contiguous
  entry(530, 3, 2, 2 | 2 << 16);            // 4:2:0
  entry(531, 3, 1, 1);                      // chroma centred
  entry(532, 5, 6, refAt);                  // reference black and white
  le32(f, 0);                               // no next directory
  for (int i = 0; i < 3; ++i) le16(f, 8);
  for (uint32_t v : {0u, 255u, 128u, 255u, 128u, 255u}) {
    le32(f, v);
    le32(f, 1);
  }
  uint32_t at = stripsAt;
  for (int s = 0; s < strips; ++s) {
    le32(f, at);
    at += uint32_t(data[size_t(s)]->size());
  }
  for (int s = 0; s < strips; ++s) le32(f, uint32_t(data[size_t(s)]->size()));
  for (int s = 0; s < strips; ++s) f.insert(f.end(), data[size_t(s)]->begin(), data[size_t(s)]->end());
  return f;
}

// GIF's LZW codes of a frame's colour indices, in sub-blocks, from a clear code on; once its table
// is full it is kept (no clear code), so that the longest strings go on standing for a code each.
class GifCodes {
 public:
  GifCodes(std::vector<unsigned char>& out, int minSize)
      : out_(out), min_(minSize), size_(minSize + 1), code_((1 << minSize) + 2),
        table_(size_t(4096) << minSize, 0) {
    out_.push_back(uint8_t(minSize));
    put(1 << minSize);
  }
  void add(int index) {
    if (prefix_ < 0) {
      prefix_ = index;
      return;
    }
    uint16_t& next = table_[size_t(prefix_) << min_ | size_t(index)];
    if (next) {
      prefix_ = next;
      return;
    }
    put(prefix_);
    if (code_ < 4096) next = uint16_t(code_++);
    prefix_ = index;
  }
  void finish() {
    if (prefix_ >= 0) put(prefix_);
    put((1 << min_) + 1);  // the end of the data
    if (bits_ > 0) block_.push_back(uint8_t(acc_));
    flush();
    out_.push_back(0);
  }

 private:
  // A code at the width the decoder reads it at: it widens once the code it would add next needs
  // another bit (up to 12).
  void put(int code) {
    acc_ |= uint32_t(code) << bits_;
    bits_ += size_;
    while (bits_ >= 8) {
      block_.push_back(uint8_t(acc_));
      acc_ >>= 8;
      bits_ -= 8;
      if (block_.size() == 255) flush();
    }
    if (code_ >= (1 << size_) && size_ < 12) ++size_;
  }
  void flush() {
    if (block_.empty()) return;
    out_.push_back(uint8_t(block_.size()));
    out_.insert(out_.end(), block_.begin(), block_.end());
    block_.clear();
  }

  std::vector<unsigned char>& out_;
  int min_, size_, code_, prefix_ = -1;
  std::vector<uint16_t> table_;  // the code of a string and an index after it; 0: none yet
  std::vector<unsigned char> block_;
  uint32_t acc_ = 0;
  int bits_ = 0;
};

// An interlaced frame covering the canvas; `tableColours` (2 or 4) in the global colour table,
// so that 2 leaves the indices 2 and 3 of the cells past it.
inline std::vector<unsigned char> gif(int w, int h, int tableColours = 4) {
  std::vector<unsigned char> f = {'G', 'I', 'F', '8', '9', 'a'};
  le16(f, uint32_t(w));
  le16(f, uint32_t(h));
  f.insert(f.end(), {uint8_t(0x80 | (tableColours == 2 ? 0 : 1)), 0, 0});
  for (int i = 0; i < tableColours; ++i) f.insert(f.end(), kColours[i], kColours[i] + 3);
  f.push_back(0x2C);
  le16(f, 0);
  le16(f, 0);
  le16(f, uint32_t(w));
  le16(f, uint32_t(h));
  f.push_back(0x40);  // interlaced, no table of its own
  std::vector<unsigned char> rows[4];
  for (int cy = 0; cy < 4; ++cy)
    for (int x = 0; x < w; ++x)
      rows[cy].push_back(uint8_t(cellValue(Kind::gifInterlaced, cellOf(x, w), cy)));
  GifCodes codes(f, 2);
  static const int kStart[4] = {0, 4, 2, 1}, kStep[4] = {8, 8, 4, 2};
  for (int pass = 0; pass < 4; ++pass)
    for (int y = kStart[pass]; y < h; y += kStep[pass])
      for (unsigned char v : rows[cellOf(y, h)]) codes.add(v);
  codes.finish();
  f.push_back(0x3B);
  return f;
}

// Colour-mapped, a byte a pixel, run-length coded in runs of up to 128 that run on from a row into
// the next where the colour goes on; rows from the bottom.
inline std::vector<unsigned char> tga(int w, int h) {
  std::vector<unsigned char> f = {0, 1, 9};
  le16(f, 0);
  le16(f, 4);  // 4 entries
  f.push_back(24);
  le16(f, 0);
  le16(f, 0);
  le16(f, uint32_t(w));
  le16(f, uint32_t(h));
  f.insert(f.end(), {8, 0});
  for (const auto& c : kColours) f.insert(f.end(), {c[2], c[1], c[0]});
  int value = -1;
  int64_t count = 0;
  auto runs = [&] {
    for (; count > 0; count -= 128)
      f.insert(f.end(), {uint8_t(0x80 | (std::min<int64_t>(count, 128) - 1)), uint8_t(value)});
    count = 0;
  };
  for (int r = 0; r < h; ++r) {
    const int cy = cellOf(h - 1 - r, h);
    for (int cx = 0; cx < 4; ++cx) {
      const int v = cellValue(Kind::tgaRuns, cx, cy);
      if (v != value) {
        runs();
        value = v;
      }
      count += w / 4;
    }
  }
  runs();
  return f;
}

// The header; the rows are left to writeGiantFile, as a hole.
inline std::vector<unsigned char> pnmHeader(int w, int h) {
  const std::string head = "P6\n" + std::to_string(w) + " " + std::to_string(h) + "\n255\n";
  return std::vector<unsigned char>(head.begin(), head.end());
}

// The headers; the rows are left to writeGiantFile, as a hole.
inline std::vector<unsigned char> bmpHeaders(int w, int h) {
  const uint32_t rowBytes = (uint32_t(w) * 3 + 3) / 4 * 4;
  std::vector<unsigned char> f = {'B', 'M'};
  le32(f, uint32_t(54 + uint64_t(rowBytes) * uint32_t(h)));  // (wraps past 4 GB; unread)
  le32(f, 0);
  le32(f, 54);
  le32(f, 40);
  le32(f, uint32_t(w));
  le32(f, uint32_t(h));
  le16(f, 1);
  le16(f, 24);
  for (int i = 0; i < 6; ++i) le32(f, 0);  // no compression, sizes, resolution, palette
  return f;
}

}  // namespace detail

// The file's bytes (empty if zlib fails); a BMP's headers alone, a PNM's header alone. Width and
// height are multiples of 32 for every kind.
inline std::vector<unsigned char> giantFile(Kind kind, int w, int h, int rowsPerStrip = 0) {
  switch (kind) {
    case Kind::pngInterlaced1:
    case Kind::pngInterlaced2:
    case Kind::png1: return detail::png(kind, w, h);
    case Kind::sgi: return detail::sgi(w, h);
    case Kind::psd: return detail::psd(w, h);
    case Kind::tiffYcbcr: return detail::tiffYcbcr(w, h, rowsPerStrip);
    case Kind::bmpBlank: return detail::bmpHeaders(w, h);
    case Kind::gifInterlaced: return detail::gif(w, h);
    case Kind::tgaRuns: return detail::tga(w, h);
    case Kind::pnmBlank: return detail::pnmHeader(w, h);
  }
  return {};
}

// Writes it as `path` (a BMP's rows as a hole the file system keeps no blocks for); false if it
// cannot.
inline bool writeGiantFile(const std::string& path, Kind kind, int w, int h,
                           int rowsPerStrip = 0) {
  const std::vector<unsigned char> bytes = giantFile(kind, w, h, rowsPerStrip);
  const int fd = bytes.empty() ? -1 : ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  bool ok = ::write(fd, bytes.data(), bytes.size()) == ssize_t(bytes.size());
  if (ok && kind == Kind::bmpBlank)
    ok = ::ftruncate(fd, off_t(bytes.size()) + off_t((int64_t(w) * 3 + 3) / 4 * 4) * h) == 0;
  if (ok && kind == Kind::pnmBlank) ok = ::ftruncate(fd, off_t(bytes.size()) + off_t(w) * 3 * h) == 0;
  return ::close(fd) == 0 && ok;
}

}  // namespace rastcore_giant
