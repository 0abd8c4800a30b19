// Thumbnails and fitted reads of GIF, TGA and binary PNM pictures averaged down as their rows are
// decoded (see readPixels8For): OpenImageIO's readers of these kinds hold the whole picture
// whatever is asked of them. Each decoder here gives the pixels that reader gives, and leaves to
// it the files it would read otherwise. Plain (text) PNM files are read by a reader of ours for
// every road, a row at a time (pnm_plain.h).
#include <fcntl.h>
#include <gif_lib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include "rastcore/oiio/oiio_util.h"
#include "rastcore/base/pnm_plain.h"
#include "rastcore/base/region.h"

namespace rastcore {

namespace {

// A file read from its start (or from where seek() puts it) through a buffer of its own.
class FileBytes {
 public:
  explicit FileBytes(const std::string& path) : path_(path) {
    fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd_ < 0) fail("cannot read %s: %s", path.c_str(), strerror(errno));
    struct stat st {};
    if (fstat(fd_, &st) == 0) size_ = uint64_t(st.st_size);
  }
  ~FileBytes() { ::close(fd_); }
  FileBytes(const FileBytes&) = delete;
  FileBytes& operator=(const FileBytes&) = delete;

  uint64_t size() const { return size_; }
  // Where the next byte comes from.
  uint64_t at() const { return filled_ - (end_ - pos_); }
  // The next `n` bytes; false where the file ends first.
  bool get(unsigned char* to, size_t n) {
    while (n > 0) {
      if (pos_ == end_ && !fill()) return false;
      const size_t step = std::min(n, end_ - pos_);
      memcpy(to, &buf_[pos_], step);
      pos_ += step;
      to += step;
      n -= step;
    }
    return true;
  }
  // The next byte, or -1 at the end.
  int byte() { return pos_ < end_ || fill() ? buf_[pos_++] : -1; }
  // The next byte read is the one at `offset`.
  void seek(uint64_t offset) {
    filled_ = offset;
    pos_ = end_ = 0;
  }

 private:
  bool fill() {
    ssize_t n = 0;
    do n = ::pread(fd_, buf_.data(), buf_.size(), off_t(filled_));
    while (n < 0 && errno == EINTR);
    if (n < 0) fail("cannot read %s: %s", path_.c_str(), strerror(errno));
    pos_ = 0;
    end_ = size_t(n);
    filled_ += uint64_t(n);
    return n > 0;
  }

  std::string path_;
  int fd_ = -1;
  uint64_t size_ = 0, filled_ = 0;  // filled_: the file's bytes read into the buffer so far
  std::vector<unsigned char> buf_ = std::vector<unsigned char>(size_t(1) << 16);
  size_t pos_ = 0, end_ = 0;
};

[[noreturn]] void endsEarly() { fail("cannot decode the image: the file ends before its last row"); }

// Rows given as the file stores them, from the top or from the bottom, averaged by k x k blocks.
// Rows from the bottom make the picture upside down, whose left-over rows are its first ones; it is
// turned back at the end, and so its blocks are those of the upright picture.
class StoredRows {
 public:
  StoredRows(int w, int h, int channels, int k, LeftOver edges, bool fromBottom)
      : shrinker_(w, h, channels, k, 1, fromBottom ? LeftOver{edges.left, !edges.top} : edges),
        fromBottom_(fromBottom) {}
  void add(const unsigned char* row) { shrinker_.add(row); }
  Pixels take() {
    Pixels px = shrinker_.take();
    if (fromBottom_) {
      const size_t len = size_t(px.width) * px.channels;
      for (int y = 0; y < px.height / 2; ++y)
        std::swap_ranges(&px.data[len * size_t(y)], &px.data[len * size_t(y)] + len,
                         &px.data[len * size_t(px.height - 1 - y)]);
    }
    return px;
  }

 private:
  BlockShrinker shrinker_;
  bool fromBottom_;
};

bool pnmSpace(int c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// TGA's 5 bits of a colour widened to 8 as the reader widens them: the top bits repeated below.
uint8_t widen5(unsigned v) { return uint8_t(v << 3 | v >> 2); }

}  // namespace

bool readPnmShrunk(const std::string& path, int subimage, int miplevel,
                   const std::function<void(int w, int h, int& toW, int& toH)>& size,
                   Pixels& out) {
  // Only a file the PNM reader is chosen for by its name: the TGA reader takes some PNM headers
  // for its own.
  const std::string ext = extensionOf(path);
  if (subimage != 0 || miplevel != 0 ||
      (ext != "pnm" && ext != "ppm" && ext != "pgm" && ext != "pbm"))
    return false;
  FileBytes file(path);
  unsigned char magic[2];
  // Binary bitmaps, grey maps and pixel maps; the text forms are read a row at a time by our
  // own reader once opened (openPlainPnm), the float maps by OpenImageIO's.
  if (!file.get(magic, 2) || magic[0] != 'P' || magic[1] < '4' || magic[1] > '6') return false;
  const int kind = magic[1] - '0', fields = kind == 4 ? 2 : 3;
  int64_t value[3] = {};
  int c = file.byte();
  for (int i = 0; i < fields; ++i) {
    while (pnmSpace(c) || c == '#') {
      if (c == '#')
        while (c != '\n' && c != '\r' && c != -1) c = file.byte();
      else
        c = file.byte();
    }
    if (c < '0' || c > '9') return false;
    for (; c >= '0' && c <= '9'; c = file.byte())
      if ((value[i] = value[i] * 10 + (c - '0')) > (int64_t(1) << 31)) return false;
  }
  // One blank ends the header; the pixels follow.
  if (!pnmSpace(c)) return false;
  // Values of 16 bits are left to the reader.
  const int channels = kind == 6 ? 3 : 1, maxval = kind == 4 ? 1 : int(value[2]);
  if (maxval < 1 || maxval > 255) return false;
  checkPixelCount(value[0], value[1]);
  const int w = int(value[0]), h = int(value[1]);
  int toW = 0, toH = 0;
  size(w, h, toW, toH);
  const int k = shrinkFactor(w, h, toW, toH);
  if (k < 2) return false;
  const size_t stored = kind == 4 ? (size_t(w) + 7) / 8 : size_t(w) * channels;
  // Refused before anything is made, in the words of the reader's road (checkClaimAgainstFile).
  if (file.size() < file.at() || (file.size() - file.at()) / stored < uint64_t(h))
    fail("cannot read %s: the PNM header claims %dx%d pixels, more than its %llu bytes can hold",
         path.c_str(), w, h, (unsigned long long)file.size());
  // Values over the largest the header gives are the largest.
  uint8_t scale[256];
  for (int v = 0; v < 256; ++v) scale[v] = uint8_t(std::min(255, v * 255 / maxval));
  StoredRows rows(w, h, channels, k, LeftOver{}, false);
  std::vector<unsigned char> raw(stored), row(size_t(w) * channels);
  for (int y = 0; y < h; ++y) {
    if (!file.get(raw.data(), stored)) endsEarly();
    if (kind == 4) {
      for (int x = 0; x < w; ++x) row[size_t(x)] = raw[size_t(x) / 8] & (0x80 >> (x % 8)) ? 0 : 255;
    } else {
      for (size_t i = 0; i < row.size(); ++i) row[i] = scale[raw[i]];
    }
    rows.add(row.data());
  }
  out = rows.take();
  return true;
}

namespace {

bool pnmMagicPlain(const unsigned char* magic) {
  return magic[0] == 'P' && magic[1] >= '1' && magic[1] <= '3';
}

// A character of a damaged file in words: as it is where it prints, else its byte.
std::string charWords(int c) {
  char text[16];
  if (c > ' ' && c < 127) snprintf(text, sizeof text, "'%c'", c);
  else snprintf(text, sizeof text, "byte 0x%02x", unsigned(c) & 0xFF);
  return text;
}

// A plain PNM's pixels as text: a bitmap's digits 0 (white) and 1 (black), which need nothing
// between them; a grey map's or a pixel map's decimal numbers, apart. Blanks, and comments from
// '#' to the end of their line, may stand between any two.
class PlainPnm final : public OIIO::ImageInput {
 public:
  explicit PlainPnm(const std::string& path) : path_(path), file_(path) {}
  ~PlainPnm() override = default;

  // The header; false where the file is no plain PNM.
  bool readHeader() {
    unsigned char magic[2];
    if (!file_.get(magic, 2) || !pnmMagicPlain(magic)) return false;
    kind_ = magic[1] - '0';
    const int fields = kind_ == 1 ? 2 : 3;
    int64_t value[3] = {};
    c_ = file_.byte();
    // A blank or a comment after the magic: "P1" followed by anything else is not this format.
    if (!pnmSpace(c_) && c_ != '#') return false;
    static const char* const names[] = {"width", "height", "largest value"};
    for (int i = 0; i < fields; ++i) {
      if (i > 0 && !pnmSpace(c_) && c_ != '#')
        fail("cannot read %s: the PNM header's %s is followed by %s", path_.c_str(), names[i - 1],
             charWords(c_).c_str());
      skipBlanks();
      if (c_ < '0' || c_ > '9')
        fail("cannot read %s: the PNM header has %s where its %s should be", path_.c_str(),
             c_ < 0 ? "the end of the file" : charWords(c_).c_str(), names[i]);
      for (; c_ >= '0' && c_ <= '9'; c_ = file_.byte())
        if ((value[i] = value[i] * 10 + (c_ - '0')) > (int64_t(1) << 31))
          fail("cannot read %s: the PNM header's %s is too large", path_.c_str(), names[i]);
    }
    // The header's last number ends with a blank or a comment (a bitmap's digits could follow
    // it otherwise), or with the file (which then holds no pixels: refused below).
    if (c_ >= 0 && !pnmSpace(c_) && c_ != '#')
      fail("cannot read %s: the PNM header's %s is followed by %s", path_.c_str(),
           names[fields - 1], charWords(c_).c_str());
    maxval_ = kind_ == 1 ? 1 : int(std::min<int64_t>(value[2], INT32_MAX));
    if (maxval_ < 1 || maxval_ > 65535)
      fail("cannot read %s: the PNM header's largest value is %d, not one of 1 to 65535",
           path_.c_str(), maxval_);
    checkPixelCount(value[0], value[1]);
    const int w = int(value[0]), h = int(value[1]), channels = kind_ == 3 ? 3 : 1;
    // Where the pixels start: the blank or the comment after the header.
    pixelsAt_ = c_ < 0 ? file_.size() : file_.at() - 1;
    // A digit a pixel in a bitmap, a digit and a blank a value at least in the others (the
    // last value may end with the file); each after the blank that ends the header.
    const uint64_t values = uint64_t(w) * uint64_t(h) * uint64_t(channels);
    const uint64_t least = kind_ == 1 ? values + 1 : values * 2;
    if (file_.size() < pixelsAt_ || file_.size() - pixelsAt_ < least)
      fail("cannot read %s: the PNM header claims %dx%d pixels, more than its %llu bytes can hold",
           path_.c_str(), w, h, (unsigned long long)file_.size());
    m_spec = OIIO::ImageSpec(w, h, channels,
                             maxval_ > 255 ? OIIO::TypeDesc::UINT16 : OIIO::TypeDesc::UINT8);
    if (channels == 1) m_spec.channelnames = {"Y"};
    // The attributes OpenImageIO's reader gives (the bits as a float, as it gives them).
    m_spec.attribute("pnm:binary", 0);
    int bits = 0;
    while ((int64_t(1) << bits) <= maxval_) ++bits;
    m_spec.attribute("oiio:BitsPerSample", float(bits));
    m_spec.attribute("oiio:ColorSpace", "Rec709");
    row_ = h;  // the first row read starts at the pixels
    return true;
  }

  const char* format_name() const override { return "pnm"; }
  int supports(OIIO::string_view) const override { return 0; }
  bool open(const std::string&, OIIO::ImageSpec&) override {
    errorfmt("this reader is opened with its file");
    return false;
  }
  bool close() override { return true; }
  bool seek_subimage(int subimage, int miplevel) override {
    return subimage == 0 && miplevel == 0;
  }

  // Rows asked for in order are read as they come; one before the last read starts over.
  bool read_native_scanline(int subimage, int miplevel, int y, int /*z*/, void* data) override {
    if (subimage != 0 || miplevel != 0 || y < 0 || y >= m_spec.height) {
      errorfmt("the file has no row {} at subimage {}, mip level {}", y, subimage, miplevel);
      return false;
    }
    try {
      if (y < row_) {
        file_.seek(pixelsAt_);
        c_ = file_.byte();
        row_ = 0;
      }
      if (y > row_) skipped_.resize(m_spec.scanline_bytes());
      for (; row_ < y; ++row_) readRow(skipped_.data());
      readRow(data);
      ++row_;
      return true;
    } catch (const std::exception& e) {
      row_ = m_spec.height;  // read from the start again next time
      errorfmt("{}", e.what());
      return false;
    }
  }

 private:
  void skipBlanks() {
    while (pnmSpace(c_) || c_ == '#') {
      if (c_ == '#')
        while (c_ != '\n' && c_ != '\r' && c_ >= 0) c_ = file_.byte();
      else
        c_ = file_.byte();
    }
  }

  // Row row_ into `data`, as stored values scaled to 8 or 16 bits.
  void readRow(void* data) {
    const size_t n = size_t(m_spec.width) * size_t(m_spec.nchannels);
    auto* out8 = static_cast<uint8_t*>(data);
    auto* out16 = static_cast<uint16_t*>(data);
    const bool wide = maxval_ > 255;
    const uint32_t top = wide ? 65535 : 255;
    for (size_t i = 0; i < n; ++i) {
      skipBlanks();
      if (c_ < 0) fail("the file ends before its last row (in row %d)", row_ + 1);
      uint32_t v = 0;
      if (kind_ == 1) {
        if (c_ != '0' && c_ != '1')
          fail("a pixel of row %d is %s, not 0 or 1", row_ + 1, charWords(c_).c_str());
        out8[i] = c_ == '1' ? 0 : 255;
        c_ = file_.byte();
        continue;
      }
      if (c_ < '0' || c_ > '9')
        fail("a value of row %d is %s, not a number", row_ + 1, charWords(c_).c_str());
      for (; c_ >= '0' && c_ <= '9'; c_ = file_.byte())
        if ((v = v * 10 + uint32_t(c_ - '0')) > uint32_t(maxval_))
          fail("a value of row %d is over %d, the largest the header gives", row_ + 1, maxval_);
      const uint32_t scaled = uint32_t(uint64_t(v) * top / uint32_t(maxval_));
      if (wide) out16[i] = uint16_t(scaled);
      else out8[i] = uint8_t(scaled);
    }
  }

  std::string path_;
  FileBytes file_;
  int kind_ = 0, maxval_ = 0;
  int c_ = -1;              // the byte read next
  uint64_t pixelsAt_ = 0;   // the blank or comment after the header
  int row_ = 0;             // the row read next
  std::vector<unsigned char> skipped_;
};

// OpenImageIO's PNM reader, saying why a read failed where it does not.
class PnmReasons final : public OIIO::ImageInput {
 public:
  explicit PnmReasons(std::unique_ptr<OIIO::ImageInput> in) : in_(std::move(in)) {
    m_spec = in_->spec();
  }
  ~PnmReasons() override { close(); }

  const char* format_name() const override { return in_->format_name(); }
  int supports(OIIO::string_view feature) const override { return in_->supports(feature); }
  bool open(const std::string&, OIIO::ImageSpec&) override {
    errorfmt("this reader is opened with its file");
    return false;
  }
  bool close() override { return in_->close(); }
  bool seek_subimage(int subimage, int miplevel) override {
    return subimage == 0 && miplevel == 0;
  }
  bool read_native_scanline(int subimage, int miplevel, int y, int z, void* data) override {
    return in_->read_native_scanline(subimage, miplevel, y, z, data) || reason();
  }
  bool read_native_scanlines(int subimage, int miplevel, int ybegin, int yend, int z,
                             void* data) override {
    return in_->read_native_scanlines(subimage, miplevel, ybegin, yend, z, data) || reason();
  }
  bool read_native_scanlines(int subimage, int miplevel, int ybegin, int yend, int z,
                             int chbegin, int chend, void* data) override {
    return in_->read_native_scanlines(subimage, miplevel, ybegin, yend, z, chbegin, chend,
                                      data) ||
           reason();
  }

 private:
  bool reason() {
    const std::string why = in_->geterror();
    errorfmt("{}", why.empty() ? "the PNM file is damaged or ends before its last row" : why);
    return false;
  }

  std::unique_ptr<OIIO::ImageInput> in_;
};

}  // namespace

std::unique_ptr<OIIO::ImageInput> openPlainPnm(const std::string& path) {
  {
    // Most files are not: their first bytes say so without a reader of ours being made (one
    // that cannot be read is left to the caller's reader to say so).
    unsigned char magic[2] = {};
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return nullptr;
    const ssize_t got = ::pread(fd, magic, 2, 0);
    ::close(fd);
    if (got != 2 || !pnmMagicPlain(magic)) return nullptr;
  }
  auto in = std::make_unique<PlainPnm>(path);
  if (!in->readHeader()) return nullptr;
  return in;
}

std::unique_ptr<OIIO::ImageInput> withPnmReasons(std::unique_ptr<OIIO::ImageInput> in) {
  return std::make_unique<PnmReasons>(std::move(in));
}

bool readTargaShrunk(OIIO::ImageInput& in, const std::string& path, int k, LeftOver edges,
                     Pixels& out) {
  const OIIO::ImageSpec& spec = in.spec();
  if (strcmp(in.format_name(), "targa") != 0 || spec.format != OIIO::TypeDesc::UINT8) return false;
  FileBytes file(path);
  unsigned char head[18];
  if (!file.get(head, sizeof head)) return false;
  auto le16 = [&](int at) { return int(head[at] | head[at + 1] << 8); };
  const int idLength = head[0], mapType = head[1], type = head[2];
  const int mapFirst = le16(3), mapLength = le16(5), mapBits = head[7];
  const int w = le16(12), h = le16(14), bits = head[16], descriptor = head[17];
  const bool paletted = type == 1 || type == 9, grey = type == 3 || type == 11;
  const bool runs = type >= 9;
  const int ch = spec.nchannels;
  if (w != spec.width || h != spec.height || (!paletted && !grey && type != 2 && type != 10) ||
      (bits != 8 && bits != 15 && bits != 16 && bits != 24 && bits != 32))
    return false;
  // Rows stored from the right: the reader swaps each row's halves, not its pixels.
  if (descriptor & 0x10) return false;
  const int bytes = bits == 15 ? 2 : bits / 8, mapBytes = mapBits == 15 ? 2 : mapBits / 8;
  if (mapType && mapBits != 15 && mapBits != 16 && mapBits != 24 && mapBits != 32) return false;
  // The channels a stored pixel gives; the reader's further ones are undefined (and a colour of a
  // byte gives none).
  const int given = paletted     ? (mapBytes == 4 ? 4 : 3)
                    : grey       ? bytes
                    : bytes == 1 ? 0
                                 : (bytes == 3 ? 3 : 4);
  if (ch > given || ch < 1) return false;
  if (paletted && !mapType)
    fail("cannot decode the image: the TGA's pixels are colour indices and it has no colour map");
  std::vector<unsigned char> map(size_t(mapType ? mapLength : 0) * size_t(mapBytes));
  unsigned char skipped[256];
  if (!file.get(skipped, size_t(idLength)) || !file.get(map.data(), map.size())) endsEarly();

  // A stored pixel as the reader decodes it (RGB, RGBA, grey, grey and alpha).
  auto decode = [&](const unsigned char* p, unsigned char* px) {
    if (paletted) {
      unsigned index = 0;
      for (int i = 0; i < bytes; ++i) index |= unsigned(p[i]) << (8 * i);
      const uint64_t entry = uint64_t(mapFirst) + index;
      if (entry >= uint64_t(mapLength))
        fail("cannot decode the image: a pixel's colour index %llu is past the TGA's colour map of %d",
             (unsigned long long)entry, mapLength);
      p = &map[size_t(entry) * size_t(mapBytes)];
      if (mapBytes == 2) {
        px[0] = widen5((p[1] & 0x7C) >> 2);
        px[1] = widen5((p[0] & 0xE0) >> 5 | (p[1] & 0x03) << 3);
        px[2] = widen5(p[0] & 0x1F);
      } else {
        px[0] = p[2];
        px[1] = p[1];
        px[2] = p[0];
        if (mapBytes == 4) px[3] = p[3];
      }
    } else if (grey) {
      memcpy(px, p, size_t(bytes));
    } else if (bytes == 2) {
      px[0] = widen5((p[1] & 0x7C) >> 2);
      px[1] = widen5((p[0] & 0xE0) >> 5 | (p[1] & 0x03) << 3);
      px[2] = widen5(p[0] & 0x1F);
      px[3] = p[0] & 0x80 ? 255 : 0;
    } else {
      px[0] = p[2];
      px[1] = p[1];
      px[2] = p[0];
      px[3] = bytes == 4 ? p[3] : 0;
    }
  };

  // Rows from the bottom unless the descriptor says from the top.
  StoredRows rows(w, h, ch, k, edges, !(descriptor & 0x20));
  const size_t rowLen = size_t(w) * ch;
  std::vector<unsigned char> row(rowLen), stored(runs ? 0 : size_t(w) * bytes);
  unsigned char packet[5], px[4] = {};
  int left = 0;          // pixels left in the current packet
  bool repeat = false;   // a run of one value, not values as they are
  for (int y = 0; y < h; ++y) {
    if (!runs) {
      if (!file.get(stored.data(), stored.size())) endsEarly();
      for (int x = 0; x < w; ++x) {
        decode(&stored[size_t(x) * bytes], px);
        memcpy(&row[size_t(x) * ch], px, size_t(ch));
      }
    } else {
      // Packets run on from one row into the next; what is left of the last one is not read.
      for (int x = 0; x < w; ++x) {
        if (left == 0) {
          if (!file.get(packet, size_t(1 + bytes))) endsEarly();
          left = 1 + (packet[0] & 0x7F);
          repeat = packet[0] & 0x80;
          decode(&packet[1], px);
        } else if (!repeat) {
          if (!file.get(&packet[1], size_t(bytes))) endsEarly();
          decode(&packet[1], px);
        }
        --left;
        memcpy(&row[size_t(x) * ch], px, size_t(ch));
      }
    }
    rows.add(row.data());
  }
  out = rows.take();
  return true;
}

namespace {

// Sums of k x k blocks of a picture whose rows come in any order (an interlaced GIF's), the rows
// and columns past the last whole block left out; each block averaged as BlockShrinker averages
// it. A sum takes 16 bits where a block's 255s fit them, 32 otherwise.
template <typename Sum>
class BlockSums {
 public:
  BlockSums(int w, int h, int channels, int k) : k_(k), ch_(channels) {
    out_.width = w / k;
    out_.height = h / k;
    out_.channels = channels;
    sums_.assign(size_t(out_.width) * size_t(out_.height) * size_t(channels), 0);
  }
  void add(int y, const unsigned char* row) {
    if (y / k_ >= out_.height) return;
    Sum* sum = &sums_[size_t(y / k_) * size_t(out_.width) * size_t(ch_)];
    for (int x = 0; x < out_.width; ++x, sum += ch_)
      for (const unsigned char* p = row + size_t(x) * k_ * ch_, *end = p + size_t(k_) * ch_; p < end; p += ch_)
        for (int c = 0; c < ch_; ++c) sum[c] = Sum(sum[c] + p[c]);
  }
  Pixels take() {
    sizeForPixels(out_.data, sums_.size());
    const uint64_t area = uint64_t(k_) * uint64_t(k_);
    for (size_t i = 0; i < sums_.size(); ++i) out_.data[i] = uint8_t((sums_[i] + area / 2) / area);
    std::vector<Sum>().swap(sums_);
    return std::move(out_);
  }

 private:
  int k_, ch_;
  Pixels out_;
  std::vector<Sum> sums_;
};

// The row of the canvas an interlaced frame's n-th row of `height` lands on (its passes start at
// rows 0, 4, 2 and 1, every 8th, 8th, 4th and 2nd row).
int interlacedRow(int n, int height) {
  if (height > 1 && n >= (height + 1) / 2) return 2 * (n - (height + 1) / 2) + 1;
  if (height > 2 && n >= (height + 3) / 4) return 4 * (n - (height + 3) / 4) + 2;
  if (height > 4 && n >= (height + 7) / 8) return 8 * (n - (height + 7) / 8) + 4;
  return 8 * n;
}

struct GifCloser {
  void operator()(GifFileType* gif) const { DGifCloseFile(gif, nullptr); }
};

// A GIF's first frame drawn as OpenImageIO's reader draws it on its canvas (a canvas of nothing,
// every value 0, the frame's opaque pixels over it), a row of the canvas at a time as the frame's
// rows are decoded: opened before that reader would be, which makes the whole canvas as it opens
// the file.
class GifFirstFrame {
 public:
  // Null where the file is left to the reader (another subimage or miplevel, not a GIF).
  static std::unique_ptr<GifFirstFrame> open(const std::string& path, int subimage, int miplevel) {
    if (subimage != 0 || miplevel != 0 || unsafeFormat(extensionOf(path))) return nullptr;
    {
      unsigned char magic[6] = {};
      FileBytes file(path);
      if (!file.get(magic, sizeof magic) ||
          (memcmp(magic, "GIF87a", 6) != 0 && memcmp(magic, "GIF89a", 6) != 0))
        return nullptr;
    }
    checkClaimedSizes(path);
    return std::unique_ptr<GifFirstFrame>(new GifFirstFrame(path));
  }

  int width() const { return w_; }
  int height() const { return h_; }

  // Reads the records before the first frame, and its description: a graphic control extension
  // names the colour index that leaves the canvas as it is (each of its blocks read as the reader
  // reads them).
  void begin() {
    for (GifRecordType record = UNDEFINED_RECORD_TYPE; record != IMAGE_DESC_RECORD_TYPE;) {
      if (DGifGetRecordType(gif_.get(), &record) == GIF_ERROR) failed();
      if (record == IMAGE_DESC_RECORD_TYPE) {
        if (DGifGetImageDesc(gif_.get()) == GIF_ERROR) failed();
      } else if (record == EXTENSION_RECORD_TYPE) {
        int code = 0;
        GifByteType* block = nullptr;
        if (DGifGetExtension(gif_.get(), &code, &block) == GIF_ERROR) failed();
        while (block) {
          if (code == GRAPHICS_EXT_FUNC_CODE && (block[1] & 0x01)) transparent_ = block[4];
          if (DGifGetExtensionNext(gif_.get(), &block) == GIF_ERROR) failed();
        }
      } else if (record == TERMINATE_RECORD_TYPE) {
        fail("cannot read %s: the GIF has no frame", path_.c_str());
      }
    }
    const GifImageDesc& f = frame();
    map_ = f.ColorMap ? f.ColorMap : gif_->SColorMap;
    if (!map_) fail("cannot decode the image: the GIF has neither a local nor a global colour table");
    line_.resize(size_t(std::max(f.Width, 0)));
    row_.resize(size_t(w_) * 4);
    x0_ = std::max(0, f.Left);
    x1_ = std::min(w_, f.Left + f.Width);
  }

  // (After begin().)
  const GifImageDesc& frame() const { return gif_->Image; }
  // Whether the frame's rows come top first and cover the canvas.
  bool coversInOrder() const {
    const GifImageDesc& f = frame();
    return !f.Interlace && f.Left == 0 && f.Top == 0 && f.Width == w_ && f.Height == h_;
  }

  // Hands each of the frame's rows on the canvas to `to` (its row y, w x 4 bytes) in the order
  // they are decoded, until `to` returns false.
  void rows(const std::function<bool(int y, const unsigned char* row)>& to) {
    const GifImageDesc& f = frame();
    for (int n = 0; n < f.Height; ++n) {
      if (DGifGetLine(gif_.get(), line_.data(), f.Width) == GIF_ERROR) failed();
      const int y = f.Top + (f.Interlace ? interlacedRow(n, f.Height) : n);
      if (y < 0 || y >= h_) continue;
      draw();
      if (!to(y, row_.data())) return;
    }
  }

 private:
  explicit GifFirstFrame(const std::string& path) : path_(path) {
    int error = 0;
    gif_.reset(DGifOpenFileName(path.c_str(), &error));
    if (!gif_) fail("cannot read %s: %s", path.c_str(), GifErrorString(error));
    w_ = gif_->SWidth;
    h_ = gif_->SHeight;
    checkPixelCount(w_, h_);
  }

  [[noreturn]] void failed() const {
    fail("cannot read %s: %s", path_.c_str(), GifErrorString(gif_->Error));
  }

  // The decoded line drawn on a row of nothing: opaque where its colour index is not the
  // transparent one.
  void draw() {
    std::fill(row_.begin(), row_.end(), 0);
    const int left = frame().Left;
    for (int x = x0_; x < x1_; ++x) {
      const int index = line_[size_t(x - left)];
      if (index == transparent_) continue;
      if (index >= map_->ColorCount)
        fail("cannot decode the image: a pixel's colour index %d is past the GIF's colour table of %d",
             index, map_->ColorCount);
      const GifColorType& c = map_->Colors[index];
      unsigned char* p = &row_[size_t(x) * 4];
      p[0] = c.Red;
      p[1] = c.Green;
      p[2] = c.Blue;
      p[3] = 255;
    }
  }

  std::string path_;
  std::unique_ptr<GifFileType, GifCloser> gif_;
  int w_ = 0, h_ = 0;
  int transparent_ = -1;
  const ColorMapObject* map_ = nullptr;
  std::vector<GifPixelType> line_;
  std::vector<unsigned char> row_;
  int x0_ = 0, x1_ = 0;  // the canvas's columns the frame covers
};

}  // namespace

bool readGifShrunk(const std::string& path, int subimage, int miplevel,
                   const std::function<void(int w, int h, int& toW, int& toH)>& size,
                   Pixels& out) {
  auto gif = GifFirstFrame::open(path, subimage, miplevel);
  if (!gif) return false;
  const int w = gif->width(), h = gif->height();
  int toW = 0, toH = 0;
  size(w, h, toW, toH);
  const int k = shrinkFactor(w, h, toW, toH);
  if (k < 2) return false;
  gif->begin();
  if (gif->coversInOrder()) {
    BlockShrinker shrinker(w, h, 4, k);
    gif->rows([&](int, const unsigned char* r) {
      shrinker.add(r);
      return true;
    });
    out = shrinker.take();
  } else if (k <= 16) {
    BlockSums<uint16_t> sums(w, h, 4, k);
    gif->rows([&](int y, const unsigned char* r) {
      sums.add(y, r);
      return true;
    });
    out = sums.take();
  } else {
    BlockSums<uint32_t> sums(w, h, 4, k);
    gif->rows([&](int y, const unsigned char* r) {
      sums.add(y, r);
      return true;
    });
    out = sums.take();
  }
  return true;
}

unsigned char* readGifRegion(const std::string& path, int subimage, int64_t left, int64_t top,
                             int64_t width, int64_t height, int32_t* length, int32_t* outWidth,
                             int32_t* outHeight) {
  auto gif = GifFirstFrame::open(path, subimage, 0);
  if (!gif) return nullptr;
  const RegionPlan plan =
      planRegion(gif->width(), gif->height(), 1, left, top, width, height, *outWidth, *outHeight);
  gif->begin();
  RegionSink sink(plan, 4);
  const size_t rowBytes = size_t(plan.w) * 4;
  const int end = plan.y + plan.h;
  const std::vector<unsigned char> nothing(rowBytes, 0);
  const GifImageDesc& frame = gif->frame();
  if (!frame.Interlace) {
    // Rows come top first: those of the rectangle are handed on as they come (the canvas's rows
    // the frame leaves out as rows of nothing), and no row past its last is decoded.
    int next = plan.y;
    gif->rows([&](int y, const unsigned char* row) {
      for (; next < y && next < end; ++next) sink.add(nothing.data());
      if (y == next && next < end) {
        sink.add(row + size_t(plan.x) * 4);
        ++next;
      }
      return next < end;
    });
    for (; next < end; ++next) sink.add(nothing.data());
  } else {
    // The passes put the rectangle's rows together out of order: it is kept whole until the last.
    std::vector<unsigned char> rect(rowBytes * size_t(plan.h), 0);
    gif->rows([&](int y, const unsigned char* row) {
      if (y >= plan.y && y < end)
        memcpy(&rect[size_t(y - plan.y) * rowBytes], row + size_t(plan.x) * 4, rowBytes);
      return true;
    });
    for (int y = 0; y < plan.h; ++y) sink.add(&rect[size_t(y) * rowBytes]);
  }
  return sink.finish(length, outWidth, outHeight);
}

}  // namespace rastcore
