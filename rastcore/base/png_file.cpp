#include "rastcore/base/png_file.h"

#include <png.h>
#include <sys/stat.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <memory>

#include "rastcore/base/internal.h"

namespace rastcore {

namespace {

// What libpng's callbacks share with the reader. Plain data only: libpng leaves its functions
// through longjmp.
struct PngSource {
  FILE* file = nullptr;
  char error[512] = {0};
  char warnings[512] = {0};
};

void onError(png_structp png, png_const_charp message) {
  auto* src = static_cast<PngSource*>(png_get_error_ptr(png));
  snprintf(src->error, sizeof src->error, "%s", message ? message : "unknown error");
  png_longjmp(png, 1);
}

void onWarning(png_structp png, png_const_charp message) {
  auto* src = static_cast<PngSource*>(png_get_error_ptr(png));
  const size_t used = strlen(src->warnings);
  if (used + 8 < sizeof src->warnings)
    snprintf(src->warnings + used, sizeof src->warnings - used, "%s%s", used ? "; " : "",
             message ? message : "");
}

void onRead(png_structp png, png_bytep out, png_size_t length) {
  auto* src = static_cast<PngSource*>(png_get_io_ptr(png));
  if (fread(out, 1, length, src->file) != length) png_error(png, "the file ends early");
}

// The bytes the file's image data inflates to: its rows packed as stored (palette indices and
// grey below 8 bits several to a byte), each after a filter byte; an interlaced picture's rows are
// those of its seven passes (a pass without columns has no rows).
uint64_t inflatedBytes(uint64_t width, uint64_t height, uint64_t bitsPerPixel, bool interlaced) {
  auto rows = [&](uint64_t w, uint64_t h) {
    return w && h ? h * ((w * bitsPerPixel + 7) / 8 + 1) : 0;
  };
  if (!interlaced) return rows(width, height);
  uint64_t total = 0;
  for (int pass = 0; pass < 7; ++pass)
    total += rows(PNG_PASS_COLS(width, pass), PNG_PASS_ROWS(height, pass));
  return total;
}

// The header, with the transforms that give 8- or 16-bit gray, gray+alpha, RGB or RGBA. False
// with the reason in src.error. No C++ objects live in these frames: libpng jumps out of them.
// `deinterlace`: the rows of an interlaced picture come whole (each pass's pixels put in their
// places); otherwise as each pass stores them, one pass after the other.
bool readHeader(png_structp png, png_infop info, PngFile::Header& h, bool deinterlace) {
  if (setjmp(png_jmpbuf(png))) return false;
  png_read_info(png, info);
  int colorType = 0, interlace = 0;
  png_get_IHDR(png, info, &h.width, &h.height, &h.bitDepth, &colorType, &interlace, nullptr,
               nullptr);
  // (The channels and bits as stored: a palette index is one channel.)
  h.inflatedBytes = inflatedBytes(h.width, h.height,
                                  uint64_t(h.bitDepth) * png_get_channels(png, info),
                                  interlace != PNG_INTERLACE_NONE);
  png_set_expand(png);  // palette to RGB, gray below 8 bits to 8, tRNS to alpha
  if (h.bitDepth == 16) png_set_swap(png);  // native byte order
  if (deinterlace) h.passes = png_set_interlace_handling(png);
  else h.passes = interlace != PNG_INTERLACE_NONE ? 7 : 1;
  png_read_update_info(png, info);
  h.channels = png_get_channels(png, info);
  h.bitDepth = png_get_bit_depth(png, info);
  h.rowBytes = png_get_rowbytes(png, info);
  return true;
}

bool readOneRow(png_structp png, unsigned char* row) {
  if (setjmp(png_jmpbuf(png))) return false;
  png_read_row(png, row, nullptr);
  return true;
}

bool readEnd(png_structp png, png_infop info) {
  if (setjmp(png_jmpbuf(png))) return false;
  png_read_end(png, info);
  return true;
}

bool readRows(png_structp png, png_infop info, unsigned char* pixels, size_t rowBytes,
              png_uint_32 height, int passes) {
  if (setjmp(png_jmpbuf(png))) return false;
  for (int pass = 0; pass < passes; ++pass)
    for (png_uint_32 y = 0; y < height; ++y) png_read_row(png, pixels + rowBytes * y, nullptr);
  png_read_end(png, info);
  return true;
}

std::string format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
std::string format(const char* fmt, ...) {
  char text[1024];
  va_list args;
  va_start(args, fmt);
  vsnprintf(text, sizeof text, fmt, args);
  va_end(args);
  return text;
}

}  // namespace

struct PngFile::State {
  PngSource src;
  png_structp png = nullptr;
  png_infop info = nullptr;
  uint64_t fileSize = 0;
  std::vector<unsigned char> pixels;
  std::vector<unsigned char> row;
  png_uint_32 next = 0;  // the next row the file gives
  bool decoded = false;
  bool decodeFailed = false;

  ~State() {
    if (png) png_destroy_read_struct(&png, info ? &info : nullptr, nullptr);
    if (src.file) fclose(src.file);
  }
};

// The first four bytes are enough: a file that starts like a PNG and has the rest of the signature
// damaged is refused here rather than left to another reader.
bool looksLikePng(const unsigned char* p, size_t n) { return n >= 4 && png_sig_cmp(p, 0, 4) == 0; }

PngFile::PngFile() = default;
PngFile::~PngFile() = default;

bool PngFile::isOpen() const { return state_ && state_->png; }
const PngFile::Header& PngFile::header() const { return header_; }
void PngFile::close() { state_.reset(); }

bool PngFile::open(const std::string& path) {
  path_ = path;
  error_.clear();
  return start();
}

bool PngFile::start() {
  state_ = std::make_unique<State>();
  State& s = *state_;
  s.src.file = fopen(path_.c_str(), "rbe");
  struct stat st {};
  if (!s.src.file || fstat(fileno(s.src.file), &st) != 0 || !S_ISREG(st.st_mode)) {
    error_ = format("cannot open %s: %s", path_.c_str(), strerror(errno));
    state_.reset();
    return false;
  }
  s.fileSize = uint64_t(st.st_size);
  unsigned char sig[8] = {};
  if (fread(sig, 1, 8, s.src.file) != 8 || png_sig_cmp(sig, 0, 8) != 0) {
    error_ = "not a PNG file (its signature is damaged)";
    state_.reset();
    return false;
  }
  s.png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &s.src, onError, onWarning);
  if (s.png) s.info = png_create_info_struct(s.png);
  if (!s.png || !s.info) {
    error_ = "out of memory";
    state_.reset();
    return false;
  }
  png_set_read_fn(s.png, &s.src, onRead);
  png_set_sig_bytes(s.png, 8);
  if (skipAdler_) png_set_option(s.png, PNG_IGNORE_ADLER32, PNG_OPTION_ON);
  header_ = Header{};
  if (!readHeader(s.png, s.info, header_, !byPass_)) {
    failed("cannot read the PNG header");
    state_.reset();
    return false;
  }
  if (header_.channels < 1 || header_.channels > 4 ||
      (header_.bitDepth != 8 && header_.bitDepth != 16)) {
    error_ = format("unsupported PNG layout (%d channels of %d bits)", header_.channels,
                    header_.bitDepth);
    state_.reset();
    return false;
  }
  const int64_t w = header_.width, h = header_.height;
  if (w <= 0 || h <= 0 || w * h > maxPixels()) {
    error_ = format("image too large (%lldx%lld, limit %lld pixels)", (long long)w, (long long)h,
                    (long long)maxPixels());
    state_.reset();
    return false;
  }
  if (header_.rowBytes != size_t(w) * size_t(header_.channels) * size_t(header_.bitDepth / 8)) {
    error_ = "inconsistent PNG row size";
    state_.reset();
    return false;
  }
  // Deflate makes at most 1032 bytes of each byte it is given: rows the file's data cannot
  // inflate to are refused before their buffer is made. The rows are those the file stores, not
  // the wider ones the read makes of them (a palette picture of a bit a pixel becomes 24 bits).
  if (header_.inflatedBytes / 1032 > s.fileSize) {
    error_ = format("the PNG header claims %lldx%lld pixels, more than its %llu bytes can hold",
                    (long long)w, (long long)h, (unsigned long long)s.fileSize);
    state_.reset();
    return false;
  }
  return true;
}

bool PngFile::failed(const char* what) {
  const PngSource& src = state_->src;
  if (src.warnings[0]) error_ = format("%s: %s (after: %s)", what, src.error, src.warnings);
  else error_ = format("%s: %s", what, src.error);
  return false;
}

PngFile::Metadata PngFile::metadata() const {
  Metadata m;
  if (!isOpen()) return m;
  png_structp png = state_->png;
  png_infop info = state_->info;
  double gamma = 0;
  if (png_get_gAMA(png, info, &gamma) && gamma > 0) m.gamma = gamma;
  png_charp name = nullptr;
  int compression = 0;
  png_bytep profile = nullptr;
  png_uint_32 profileLength = 0;
  if (png_get_iCCP(png, info, &name, &compression, &profile, &profileLength) && profile &&
      profileLength > 0)
    m.iccProfile.assign(profile, profile + profileLength);
  png_bytep exif = nullptr;
  png_uint_32 exifLength = 0;
  if (png_get_eXIf_1(png, info, &exifLength, &exif) && exif && exifLength > 0)
    m.exif.assign(exif, exif + exifLength);
  png_textp text = nullptr;
  int count = 0;
  if (png_get_text(png, info, &text, &count) && text) {
    for (int i = 0; i < count; ++i) {
      if (!text[i].key || !text[i].text) continue;
      std::string key = text[i].key;
      std::string value(text[i].text, text[i].text_length ? text[i].text_length : strlen(text[i].text));
      if (key == "Description" || key == "Comment") key = "ImageDescription";
      else if (key == "Author") key = "Artist";
      m.texts.emplace_back(std::move(key), std::move(value));
    }
  }
  png_uint_32 xres = 0, yres = 0;
  int unit = 0;
  if (png_get_pHYs(png, info, &xres, &yres, &unit) && xres && yres) {
    m.xPerUnit = xres;
    m.yPerUnit = yres;
    m.perMetre = unit == PNG_RESOLUTION_METER;
  }
  return m;
}

void PngFile::describe(const Metadata& m, AttributeSink& sink) {
  sink.text("oiio:ColorSpace", "sRGB");
  if (m.gamma > 0) {
    const float g = float(1.0 / m.gamma);
    sink.number("oiio:Gamma", g);
    if (g < 2.19f || g > 2.21f) sink.text("oiio:ColorSpace", g == 1.0f ? "linear" : "GammaCorrected");
  }
  if (!m.iccProfile.empty()) sink.bytes("ICCProfile", m.iccProfile);
  if (!m.exif.empty()) sink.exif(m.exif);
  for (const auto& [key, text] : m.texts) {
    if (key == kXmpKey) sink.xmp(text);
    else sink.text(key, text);
  }
  if (m.xPerUnit && m.yPerUnit) {
    sink.number("XResolution", m.perMetre ? float(m.xPerUnit) * 0.0254f : float(m.xPerUnit));
    sink.number("YResolution", m.perMetre ? float(m.yPerUnit) * 0.0254f : float(m.yPerUnit));
    sink.text("ResolutionUnit", m.perMetre ? "inch" : "none");
    sink.number("PixelAspectRatio", float(m.yPerUnit) / float(m.xPerUnit));
  }
}

bool PngFile::readRow(uint32_t y, void* data) {
  if (!isOpen() || y >= header_.height || byPass_) {
    error_ = "no such row";
    return false;
  }
  if (header_.passes == 1 && !state_->decoded) return streamRow(y, data);
  if (!decode()) return false;
  memcpy(data, state_->pixels.data() + header_.rowBytes * size_t(y), header_.rowBytes);
  return true;
}

bool PngFile::streamRow(uint32_t y, void* data) {
  if (state_->decodeFailed) {
    error_ = format("cannot decode the PNG: %s", state_->src.error);
    return false;
  }
  if (y < state_->next && !start()) return false;
  State& s = *state_;
  if (s.row.size() != header_.rowBytes) s.row.resize(header_.rowBytes);
  for (; s.next <= y; ++s.next) {
    if (!readOneRow(s.png, s.next == y ? static_cast<unsigned char*>(data) : s.row.data()) ||
        (s.next + 1 == header_.height && !readEnd(s.png, s.info))) {
      s.decodeFailed = true;
      return failed("cannot decode the PNG");
    }
  }
  return true;
}

bool PngFile::decode() {
  if (state_->decoded) return true;
  if (state_->next > 0 && !start()) return false;  // read whole by readAll: from the start again
  State& s = *state_;
  if (s.decodeFailed) {
    error_ = format("cannot decode the PNG: %s", s.src.error);
    return false;
  }
  s.pixels.resize(header_.rowBytes * size_t(header_.height));
  if (!readRows(s.png, s.info, s.pixels.data(), header_.rowBytes, header_.height,
                header_.passes)) {
    s.decodeFailed = true;
    return failed("cannot decode the PNG");
  }
  s.decoded = true;
  return true;
}

bool PngFile::readAll(void* data) {
  if (!isOpen() || byPass_) {
    error_ = "no such row";
    return false;
  }
  auto* rows = static_cast<unsigned char*>(data);
  if (header_.passes == 1 || state_->decoded) {
    for (uint32_t y = 0; y < header_.height; ++y)
      if (!readRow(y, rows + header_.rowBytes * size_t(y))) return false;
    return true;
  }
  if (state_->next > 0 && !start()) return false;
  State& s = *state_;
  if (s.decodeFailed) {
    error_ = format("cannot decode the PNG: %s", s.src.error);
    return false;
  }
  // Every row is read by now: a row asked for later starts over.
  s.next = header_.height;
  if (!readRows(s.png, s.info, rows, header_.rowBytes, header_.height, header_.passes)) {
    s.decodeFailed = true;
    return failed("cannot decode the PNG");
  }
  return true;
}

bool PngFile::openPass(const std::string& path, int pass) {
  byPass_ = true;
  if (!open(path)) return false;
  // Libpng gives the passes one after the other, leaving out those without pixels.
  std::vector<unsigned char> skipped(header_.rowBytes);
  for (int p = 0; p < pass; ++p) {
    if (PNG_PASS_COLS(header_.width, p) == 0) continue;
    for (uint32_t r = PNG_PASS_ROWS(header_.height, p); r > 0; --r)
      if (!nextPassRow(skipped.data())) return false;
  }
  return true;
}

bool PngFile::nextPassRow(void* data) {
  State& s = *state_;
  if (s.decodeFailed || !readOneRow(s.png, static_cast<unsigned char*>(data))) {
    s.decodeFailed = true;
    return failed("cannot decode the PNG");
  }
  return true;
}

// The chunks from the file's start to its IEND: each whole, and each critical one's CRC right,
// as libpng checks them as it reads (an ancillary chunk with a wrong CRC it drops with a warning).
bool PngFile::checkChunks() {
  FILE* f = fopen(path_.c_str(), "rbe");
  if (!f) {
    error_ = format("cannot open %s: %s", path_.c_str(), strerror(errno));
    return false;
  }
  std::vector<unsigned char> data;
  bool ended = false;
  const char* what = "the file ends early";
  unsigned char head[8];
  std::string type;
  if (fseek(f, 8, SEEK_SET) == 0) {
    while (!ended && fread(head, 1, 8, f) == 8) {
      const uint32_t length = png_get_uint_32(head);
      type.assign(reinterpret_cast<const char*>(head + 4), 4);
      if (length > PNG_UINT_31_MAX) {
        what = "PNG unsigned integer out of range";
        break;
      }
      const bool critical = (head[4] & 0x20) == 0;
      uLong crc = crc32(0, head + 4, 4);
      bool whole = true;
      for (uint32_t left = length; whole && left > 0;) {
        data.resize(std::min<size_t>(left, 1 << 16));
        whole = fread(data.data(), 1, data.size(), f) == data.size();
        if (critical) crc = crc32(crc, data.data(), uInt(data.size()));
        left -= uint32_t(data.size());
      }
      unsigned char stored[4];
      if (!whole || fread(stored, 1, 4, f) != 4) break;
      if (critical && png_get_uint_32(stored) != crc) {
        what = "CRC error";
        break;
      }
      ended = type == "IEND";
    }
  }
  fclose(f);
  if (ended) return true;
  if (strcmp(what, "CRC error") == 0) error_ = format("cannot decode the PNG: %s: %s", type.c_str(), what);
  else error_ = format("cannot decode the PNG: %s", what);
  return false;
}

namespace {

// The samples of `n` pixels of `ch` channels of a row as libpng gives them, as 8-bit ones into
// `to` (16-bit: OpenImageIO's rounding).
void eightBits(const unsigned char* from, unsigned char* to, size_t n, int ch, int bitDepth) {
  if (bitDepth != 16) {
    memcpy(to, from, n * size_t(ch));
    return;
  }
  const auto* samples = reinterpret_cast<const uint16_t*>(from);
  for (size_t i = 0; i < n * size_t(ch); ++i) to[i] = uint8_t((unsigned(samples[i]) + 128) / 257);
}

}  // namespace

bool PngFile::readShrunk(int k, Pixels& out, bool leftOverLeft, bool leftOverTop) {
  if (!isOpen() || byPass_ || k < 2) {
    error_ = "no such row";
    return false;
  }
  const Header& h = header_;
  const int w = int(h.width), ht = int(h.height), ch = h.channels;
  const LeftOver edges{leftOverLeft, leftOverTop};
  if (h.passes == 1) {
    std::vector<unsigned char> row(h.rowBytes);
    BlockShrinker shrinker(w, ht, ch, k, 1, edges);
    std::vector<unsigned char> narrow(h.bitDepth == 16 ? size_t(w) * size_t(ch) : 0);
    for (int y = 0; y < shrinker.rows(); ++y) {
      if (!readRow(uint32_t(y), row.data())) return false;
      if (!narrow.empty()) eightBits(row.data(), narrow.data(), size_t(w), ch, h.bitDepth);
      shrinker.add(narrow.empty() ? row.data() : narrow.data());
    }
    out = shrinker.take();
    return true;
  }
  // Interlaced: the picture at every step-th row and column, from the passes that hold those
  // pixels. The first passes are a 64th and a 32nd of the file's pixels.
  const int step = k >= 8 ? 8 : k >= 4 ? 4 : 2;
  BlockShrinker shrinker(w, ht, ch, k, step, edges);
  if (!readSampled(step, uint32_t(shrinker.rows()) * uint32_t(step), 0, h.width,
                   [&](uint32_t, const unsigned char* row) { shrinker.add(row); }))
    return false;
  // Its later passes are not decoded, but the file is: one that ends early, or whose data is
  // damaged, fails as the whole decode does.
  if (!checkChunks()) return false;
  out = shrinker.take();
  return true;
}

bool PngFile::readSampled(int step, uint32_t end, uint32_t fromX, uint32_t toX,
                          const std::function<void(uint32_t y, const unsigned char* row)>& each) {
  if (!isOpen() || byPass_ || header_.passes == 1 || (step != 2 && step != 4 && step != 8)) {
    error_ = "no such row";
    return false;
  }
  const Header& h = header_;
  const int ch = h.channels;
  const size_t pixel = h.rowBytes / h.width;  // bytes of a pixel, as rows come
  end = std::min(end, h.height);
  toX = std::min(toX, h.width);
  const uint32_t first = (fromX + uint32_t(step) - 1) / uint32_t(step);  // in steps
  if (fromX >= toX || first * uint32_t(step) >= toX) {
    error_ = "no such column";
    return false;
  }
  // The rows of the picture in order need the passes side by side, each through a reader of its
  // own (the file gives one pass after another); those before it are read again by each, a
  // few 64ths of the file's pixels.
  const int passes = step == 8 ? 1 : step == 4 ? 3 : 5;
  std::vector<std::unique_ptr<PngFile>> readers;
  for (int p = 0; p < passes; ++p) {
    readers.push_back(std::make_unique<PngFile>());
    if (PNG_PASS_COLS(h.width, p) == 0) continue;  // (libpng gives no rows of such a pass)
    // (None reads the data to its end, where its checksum is.)
    readers.back()->skipDataChecksum();
    if (!readers.back()->openPass(path_, p)) {
      error_ = readers.back()->error();
      return false;
    }
  }
  std::vector<unsigned char> row(h.rowBytes);
  std::vector<unsigned char> sampled(size_t((toX - first * uint32_t(step) + uint32_t(step) - 1) /
                                            uint32_t(step)) * size_t(ch));
  for (uint32_t y = 0; y < end; y += uint32_t(step)) {
    for (int p = 0; p < passes; ++p) {
      const uint32_t y0 = PNG_PASS_START_ROW(p), dy = 1u << PNG_PASS_ROW_SHIFT(p);
      const uint32_t cols = PNG_PASS_COLS(h.width, p);
      if (cols == 0 || y < y0 || (y - y0) % dy != 0) continue;
      if (!readers[size_t(p)]->nextPassRow(row.data())) {
        error_ = readers[size_t(p)]->error();
        return false;
      }
      // The pass's columns from fromX to toX, each a sample of the grid (its columns are
      // multiples of the step).
      const uint32_t x0 = PNG_PASS_START_COL(p), shift = PNG_PASS_COL_SHIFT(p);
      const uint32_t j0 = fromX <= x0 ? 0 : ((fromX - x0) + (1u << shift) - 1) >> shift;
      const uint32_t j1 = std::min(cols, toX <= x0 ? 0 : ((toX - x0) + (1u << shift) - 1) >> shift);
      if (j0 >= j1) continue;
      const uint32_t at = ((j0 << shift) + x0) / uint32_t(step) - first;  // where j0 lands
      const uint32_t every = (1u << shift) / uint32_t(step);              // and the next ones
      const unsigned char* from = &row[size_t(j0) * pixel];
      unsigned char* to = &sampled[size_t(at) * size_t(ch)];
      const size_t stride = size_t(every) * size_t(ch);
      if (h.bitDepth == 16) {
        for (uint32_t j = j0; j < j1; ++j, from += pixel, to += stride)
          eightBits(from, to, 1, ch, 16);
      } else if (ch == 1) {
        for (uint32_t j = j0; j < j1; ++j, ++from, to += stride) *to = *from;
      } else if (ch == 3) {
        for (uint32_t j = j0; j < j1; ++j, from += 3, to += stride) {
          to[0] = from[0];
          to[1] = from[1];
          to[2] = from[2];
        }
      } else {
        for (uint32_t j = j0; j < j1; ++j, from += pixel, to += stride)
          for (int c = 0; c < ch; ++c) to[c] = from[c];
      }
    }
    each(y, sampled.data());
  }
  return true;
}

bool PngFile::readRectangle(uint32_t x, uint32_t y, uint32_t w, uint32_t h, Pixels& out) {
  const Header& head = header_;
  if (!isOpen() || byPass_ || head.passes == 1 || w == 0 || h == 0 || x >= head.width ||
      y >= head.height || w > head.width - x || h > head.height - y) {
    error_ = "no such row";
    return false;
  }
  const int ch = head.channels;
  const size_t pixel = head.rowBytes / head.width;  // bytes of a pixel, as rows come
  Pixels rect;
  rect.width = int(w);
  rect.height = int(h);
  rect.channels = ch;
  sizeForPixels(rect.data, size_t(w) * size_t(h) * size_t(ch));
  // One reader, the passes in the order the file holds them.
  PngFile reader;
  reader.skipAdler_ = skipAdler_;
  if (!reader.openPass(path_, 0)) {
    error_ = reader.error();
    return false;
  }
  int lastPass = -1;  // the last pass the file holds rows of
  for (int p = 0; p < 7; ++p)
    if (PNG_PASS_COLS(head.width, p) != 0 && PNG_PASS_ROWS(head.height, p) != 0) lastPass = p;
  std::vector<unsigned char> row(head.rowBytes);
  for (int p = 0; p <= lastPass; ++p) {
    const uint32_t cols = PNG_PASS_COLS(head.width, p), rows = PNG_PASS_ROWS(head.height, p);
    if (cols == 0) continue;
    const uint32_t y0 = PNG_PASS_START_ROW(p), rowShift = PNG_PASS_ROW_SHIFT(p);
    const uint32_t x0 = PNG_PASS_START_COL(p), colShift = PNG_PASS_COL_SHIFT(p);
    // The pass's columns inside the rectangle: j from `first` while (j << shift) + x0 < x + w.
    const uint32_t first = x <= x0 ? 0 : ((x - x0) + (1u << colShift) - 1) >> colShift;
    for (uint32_t r = 0; r < rows; ++r) {
      const uint32_t at = y0 + (r << rowShift);
      if (p == lastPass && at >= y + h) break;
      if (!reader.nextPassRow(row.data())) {
        error_ = reader.error();
        return false;
      }
      if (at < y || at >= y + h) continue;
      unsigned char* line = &rect.data[size_t(at - y) * size_t(w) * size_t(ch)];
      for (uint32_t j = first; j < cols; ++j) {
        const uint32_t c = (j << colShift) + x0;
        if (c >= x + w) break;
        eightBits(&row[size_t(j) * pixel], &line[size_t(c - x) * size_t(ch)], 1, ch,
                  head.bitDepth);
      }
    }
  }
  out = std::move(rect);
  return true;
}

}  // namespace rastcore
