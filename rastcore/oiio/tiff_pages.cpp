// TIFF files of many pages in one pass.
//
// OpenImageIO's TIFF reader finds page n by walking the n pages before it, each link through
// file reads of its own, and its writer opens the file again for every page it adds: a file of
// 50,000 pages took a second to count and a quarter of a minute to convert to TIFF. Here the
// chain of pages is walked once through a window of the file, and a conversion from TIFF to TIFF
// reads every page through one libtiff handle and writes every page through another, as the
// OpenImageIO road would write it. Pages of any kind
// this does not know how that road writes (tiles, other pixel types, planes, metadata beyond
// size, orientation, resolution, description, software and date; configs beyond compression,
// fit and orientation) are left to that road, for the whole file.
#include "rastcore/oiio/tiff_pages.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <tiffio.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cerrno>
#include <cstdarg>
#include <cstring>
#include <ctime>
#include <memory>
#include <optional>
#include <unordered_set>

#include "rastcore/base/internal.h"

namespace rastcore {

namespace {

bool preadAll(int fd, unsigned char* buf, size_t size, uint64_t offset) {
  size_t got = 0;
  while (got < size) {
    const ssize_t n = ::pread(fd, buf + got, size - got, off_t(offset + got));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    got += size_t(n);
  }
  return true;
}

// A file read through a window of it: reads near the last ones cost no system call.
class FileWindow {
 public:
  explicit FileWindow(const std::string& path) {
    fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat st {};
    if (fd_ >= 0 && fstat(fd_, &st) == 0) size_ = uint64_t(st.st_size);
  }
  ~FileWindow() {
    if (fd_ >= 0) ::close(fd_);
  }
  FileWindow(const FileWindow&) = delete;
  FileWindow& operator=(const FileWindow&) = delete;
  bool opened() const { return fd_ >= 0; }
  uint64_t size() const { return size_; }
  // Exactly `n` bytes at `offset`, or false.
  bool read(void* dst, size_t n, uint64_t offset) {
    if (offset > size_ || n > size_ - offset) return false;
    auto* out = static_cast<unsigned char*>(dst);
    if (offset >= start_ && offset + n <= start_ + len_) {
      memcpy(out, &buf_[size_t(offset - start_)], n);
      return true;
    }
    if (n > kWindow / 2) return preadAll(fd_, out, n, offset);
    len_ = size_t(std::min<uint64_t>(kWindow, size_ - offset));
    start_ = offset;
    if (!preadAll(fd_, buf_.data(), len_, offset)) {
      len_ = 0;
      return false;
    }
    memcpy(out, buf_.data(), n);
    return true;
  }

 private:
  static constexpr size_t kWindow = 256 << 10;
  int fd_ = -1;
  uint64_t size_ = 0;
  std::vector<unsigned char> buf_ = std::vector<unsigned char>(kWindow);
  uint64_t start_ = 0;
  size_t len_ = 0;
};

uint64_t number(const unsigned char* p, size_t n, bool bigEndian) {
  uint64_t v = 0;
  for (size_t i = 0; i < n; ++i) v |= uint64_t(p[bigEndian ? n - 1 - i : i]) << (8 * i);
  return v;
}

struct TiffHeader {
  bool bigEndian = false;
  bool big = false;  // BigTIFF
  uint64_t first = 0;
  uint64_t countBytes() const { return big ? 8 : 2; }
  uint64_t entryBytes() const { return big ? 20 : 12; }
  uint64_t linkBytes() const { return big ? 8 : 4; }
};

bool readHeader(FileWindow& file, TiffHeader& h) {
  unsigned char b[16];
  if (!file.read(b, 8, 0)) return false;
  if (memcmp(b, "II", 2) != 0 && memcmp(b, "MM", 2) != 0) return false;
  h.bigEndian = b[0] == 'M';
  const uint64_t version = number(b + 2, 2, h.bigEndian);
  if (version != 42 && version != 43) return false;
  h.big = version == 43;
  if (h.big && !file.read(b + 8, 8, 8)) return false;
  h.first = h.big ? number(b + 8, 8, h.bigEndian) : number(b + 4, 4, h.bigEndian);
  return true;
}

// `ended`: the chain ends in a link to nothing or to a directory before (a loop, where readers
// stop too), not at damage or at `most`.
std::vector<uint64_t> walk(FileWindow& file, int most, bool& ended) {
  std::vector<uint64_t> offsets;
  ended = false;
  TiffHeader h;
  if (!file.opened() || !readHeader(file, h)) return offsets;
  std::unordered_set<uint64_t> seen;
  unsigned char b[8];
  for (uint64_t offset = h.first;;) {
    if (offset == 0 || seen.count(offset)) {
      ended = true;
      break;
    }
    if (int(offsets.size()) >= most || !file.read(b, size_t(h.countBytes()), offset)) break;
    const uint64_t entries = number(b, size_t(h.countBytes()), h.bigEndian);
    if (entries == 0 || entries > 65535) break;
    const uint64_t link = offset + h.countBytes() + entries * h.entryBytes();
    if (!file.read(b, size_t(h.linkBytes()), link)) break;
    seen.insert(offset);
    offsets.push_back(offset);
    offset = number(b, size_t(h.linkBytes()), h.bigEndian);
  }
  return offsets;
}

// The values of one entry of a directory: numbers of a kind that holds them (BYTE, SHORT, LONG,
// LONG8 and the IFD kinds), at most `most` of them; none for another kind or a damaged entry.
std::vector<uint64_t> entryValues(FileWindow& file, const TiffHeader& h, uint64_t entry,
                                  size_t most) {
  unsigned char b[20];
  if (!file.read(b, size_t(h.entryBytes()), entry)) return {};
  const uint64_t type = number(b + 2, 2, h.bigEndian);
  const size_t countBytes = h.big ? 8 : 4;
  const uint64_t count = number(b + 4, countBytes, h.bigEndian);
  size_t size = 0;
  switch (type) {
    case 1: size = 1; break;             // BYTE
    case 3: size = 2; break;             // SHORT
    case 4: case 13: size = 4; break;    // LONG, IFD
    case 16: case 18: size = 8; break;   // LONG8, IFD8
    default: return {};
  }
  if (count == 0 || count > most) return {};
  const size_t inside = h.big ? 8 : 4;
  std::vector<unsigned char> bytes(size_t(count) * size);
  const uint64_t at = entry + 4 + countBytes;
  if (bytes.size() <= inside) {
    memcpy(bytes.data(), b + 4 + countBytes, bytes.size());
  } else {
    unsigned char o[8];
    if (!file.read(o, inside, at) ||
        !file.read(bytes.data(), bytes.size(), number(o, inside, h.bigEndian)))
      return {};
  }
  std::vector<uint64_t> values(static_cast<size_t>(count));
  for (size_t i = 0; i < values.size(); ++i)
    values[i] = number(&bytes[i * size], size, h.bigEndian);
  return values;
}

// What a directory says of its picture, as far as a smaller copy of another is told by it.
struct Directory {
  uint64_t width = 0, height = 0;
  uint64_t subfileType = 0;
  std::vector<uint64_t> subIfds;
  uint64_t next = 0;
  bool read = false;
};

Directory readDirectory(FileWindow& file, const TiffHeader& h, uint64_t offset) {
  Directory d;
  unsigned char b[8];
  if (offset == 0 || !file.read(b, size_t(h.countBytes()), offset)) return d;
  const uint64_t entries = number(b, size_t(h.countBytes()), h.bigEndian);
  if (entries == 0 || entries > 65535) return d;
  for (uint64_t i = 0; i < entries; ++i) {
    const uint64_t entry = offset + h.countBytes() + i * h.entryBytes();
    if (!file.read(b, 2, entry)) return d;
    const uint64_t tag = number(b, 2, h.bigEndian);
    if (tag != 254 && tag != 256 && tag != 257 && tag != 330) continue;
    const std::vector<uint64_t> v = entryValues(file, h, entry, tag == 330 ? 64 : 1);
    if (v.empty()) continue;
    if (tag == 254) d.subfileType = v[0];
    else if (tag == 256) d.width = v[0];
    else if (tag == 257) d.height = v[0];
    else d.subIfds = v;
  }
  const uint64_t link = offset + h.countBytes() + entries * h.entryBytes();
  if (!file.read(b, size_t(h.linkBytes()), link)) return d;
  d.next = number(b, size_t(h.linkBytes()), h.bigEndian);
  d.read = d.width > 0 && d.height > 0;
  return d;
}

// --- Reading and writing through libtiff ---------------------------------------------------

// The first error libtiff reports on a handle; warnings are dropped.
int keepError(TIFF*, void* user, const char* module, const char* fmt, va_list ap) {
  auto* text = static_cast<std::string*>(user);
  if (text->empty()) {
    char line[512];
    vsnprintf(line, sizeof line, fmt, ap);
    *text = std::string(module ? module : "") + (module ? ": " : "") + line;
  }
  return 1;
}
int dropWarning(TIFF*, void*, const char*, const char*, va_list) { return 1; }

struct TiffHandle {
  TIFF* tif = nullptr;
  std::string error;
  ~TiffHandle() {
    if (tif) TIFFClose(tif);
  }
};

struct Source {
  FileWindow file;
  uint64_t pos = 0;
  explicit Source(const std::string& path) : file(path) {}
};

tmsize_t sourceRead(thandle_t h, void* buf, tmsize_t size) {
  auto* s = static_cast<Source*>(h);
  if (size <= 0 || s->pos >= s->file.size()) return 0;
  const size_t n = size_t(std::min<uint64_t>(uint64_t(size), s->file.size() - s->pos));
  if (!s->file.read(buf, n, s->pos)) return -1;
  s->pos += n;
  return tmsize_t(n);
}
tmsize_t sourceWrite(thandle_t, void*, tmsize_t) { return -1; }
toff_t sourceSeek(thandle_t h, toff_t offset, int whence) {
  auto* s = static_cast<Source*>(h);
  if (whence == SEEK_CUR) offset += s->pos;
  else if (whence == SEEK_END) offset += s->file.size();
  s->pos = offset;
  return offset;
}
int closeNothing(thandle_t) { return 0; }
toff_t sourceSize(thandle_t h) { return static_cast<Source*>(h)->file.size(); }
int mapNothing(thandle_t, void**, toff_t*) { return 0; }
void unmapNothing(thandle_t, void*, toff_t) {}

// The file written: a buffer holds everything past what is in the file itself until it grows
// past a megabyte, so that a page's strips, its directory, its values and the link from the
// directory before it (written in that order, each where libtiff chose) cost no system call of
// their own. What lies before the buffer is read from and written to the file.
class Target {
 public:
  explicit Target(const std::string& path) {
    fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd_ < 0) error = errno;
  }
  ~Target() {
    if (fd_ >= 0) ::close(fd_);
  }
  Target(const Target&) = delete;
  Target& operator=(const Target&) = delete;
  bool opened() const { return fd_ >= 0; }
  uint64_t end() const { return start_ + buf_.size(); }
  bool closeFile() {
    bool ok = flush();
    // (EINTR: the descriptor is let go of all the same, and what it wrote stays written.)
    if (::close(fd_) != 0 && errno != EINTR && ok) {
      error = errno;
      ok = false;
    }
    fd_ = -1;
    return ok;
  }

  uint64_t pos = 0;
  int error = 0;  // of the first write that failed

  tmsize_t write(const void* data, size_t n) {
    const auto* p = static_cast<const unsigned char*>(data);
    size_t done = 0;
    if (pos < start_) {  // into the file itself
      done = size_t(std::min<uint64_t>(n, start_ - pos));
      if (!writeAll(p, done, pos)) return -1;
    }
    if (done < n) {
      const uint64_t at = pos + done - start_;
      if (at > kFlushAt) {  // far past the end: the file gets the gap as a hole
        if (!flush() || !writeAll(p + done, n - done, pos + done)) return -1;
        start_ = pos + n;
      } else {
        // Bytes skipped over stay zero, as in a file.
        if (at + (n - done) > buf_.size()) buf_.resize(size_t(at + (n - done)));
        memcpy(&buf_[size_t(at)], p + done, n - done);
        if (buf_.size() >= kFlushAt && !flush()) return -1;
      }
    }
    pos += n;
    return tmsize_t(n);
  }
  tmsize_t read(void* data, size_t n) {
    auto* out = static_cast<unsigned char*>(data);
    const uint64_t stop = std::min<uint64_t>(pos + n, end());
    size_t done = 0;
    if (pos < stop && pos < start_) {
      done = size_t(std::min(stop, start_) - pos);
      if (!preadAll(fd_, out, done, pos)) return -1;
    }
    if (pos + done < stop) {
      memcpy(out + done, &buf_[size_t(pos + done - start_)], size_t(stop - pos - done));
      done = size_t(stop - pos);
    }
    pos += done;
    return tmsize_t(done);
  }

 private:
  static constexpr size_t kFlushAt = 1 << 20;
  bool flush() {
    if (!buf_.empty() && !writeAll(buf_.data(), buf_.size(), start_)) return false;
    start_ += buf_.size();
    buf_.clear();
    return true;
  }
  bool writeAll(const unsigned char* p, size_t n, uint64_t at) {
    if (!error) error = writeAt(fd_, p, n, at);
    return error == 0;
  }

  int fd_ = -1;
  uint64_t start_ = 0;  // where the buffer starts: the end of what is in the file itself
  std::vector<unsigned char> buf_;
};

tmsize_t targetRead(thandle_t h, void* buf, tmsize_t size) {
  return size <= 0 ? 0 : static_cast<Target*>(h)->read(buf, size_t(size));
}
tmsize_t targetWrite(thandle_t h, void* buf, tmsize_t size) {
  return size <= 0 ? 0 : static_cast<Target*>(h)->write(buf, size_t(size));
}
toff_t targetSeek(thandle_t h, toff_t offset, int whence) {
  auto* t = static_cast<Target*>(h);
  if (whence == SEEK_CUR) offset += t->pos;
  else if (whence == SEEK_END) offset += t->end();
  t->pos = offset;
  return offset;
}
toff_t targetSize(thandle_t h) { return static_cast<Target*>(h)->end(); }

std::unique_ptr<TIFFOpenOptions, void (*)(TIFFOpenOptions*)> optionsFor(std::string& error) {
  std::unique_ptr<TIFFOpenOptions, void (*)(TIFFOpenOptions*)> o(TIFFOpenOptionsAlloc(),
                                                                  TIFFOpenOptionsFree);
  TIFFOpenOptionsSetErrorHandlerExtR(o.get(), keepError, &error);
  TIFFOpenOptionsSetWarningHandlerExtR(o.get(), dropWarning, nullptr);
  return o;
}

// --- What a page holds and how it is written -----------------------------------------------

// The tags a page may hold to be taken here: what the OpenImageIO road makes of each of them is
// known (size, samples, compression, strips, orientation, resolution, predictor, alpha, the kind
// of page, its description, software and date; the page number it drops).
bool knownTag(uint32_t tag) {
  switch (tag) {
    case 254: case 256: case 257: case 258: case 259: case 262: case 270: case 273: case 274:
    case 277: case 278: case 279: case 282: case 283: case 284: case 296: case 297: case 305:
    case 306: case 317: case 338: case 339:
      return true;
    default:
      return false;
  }
}

bool onlyKnownTags(FileWindow& file, const TiffHeader& h, uint64_t dir) {
  unsigned char b[20];
  if (!file.read(b, size_t(h.countBytes()), dir)) return false;
  const uint64_t entries = number(b, size_t(h.countBytes()), h.bigEndian);
  if (entries == 0 || entries > 32) return false;
  for (uint64_t i = 0; i < entries; ++i) {
    if (!file.read(b, 2, dir + h.countBytes() + i * h.entryBytes())) return false;
    if (!knownTag(uint32_t(number(b, 2, h.bigEndian)))) return false;
  }
  return true;
}

// The compression name of a config or of the OpenImageIO reader, as its libtiff number; 0 for
// the others.
uint16_t compressionCode(const std::string& name) {
  if (name == "none") return COMPRESSION_NONE;
  if (name == "lzw") return COMPRESSION_LZW;
  if (name == "zip") return COMPRESSION_ADOBE_DEFLATE;
  if (name == "packbits") return COMPRESSION_PACKBITS;
  return 0;
}

uint16_t readableCompression(uint16_t code) {
  switch (code) {
    case COMPRESSION_NONE: case COMPRESSION_LZW: case COMPRESSION_PACKBITS:
      return code;
    case COMPRESSION_ADOBE_DEFLATE: case COMPRESSION_DEFLATE:
      return COMPRESSION_ADOBE_DEFLATE;  // the reader calls both "zip"
    default:
      return 0;
  }
}

// The most bytes of pixels a byte of each compression decodes to (as checkTiff has it).
uint64_t decodeRatio(uint16_t code) {
  switch (code) {
    case COMPRESSION_NONE: return 1;
    case COMPRESSION_PACKBITS: return 64;
    case COMPRESSION_LZW: return 4096;
    default: return 1032;
  }
}

struct Page {
  uint32_t width = 0, height = 0, rowsPerStrip = 0;
  uint16_t channels = 0, bits = 0, compression = 0, orientation = 0;  // orientation 0: no tag
  bool resolution = false;
  float xres = 0, yres = 0;
  uint16_t resolutionUnit = 0;
  int64_t subfileType = -1;  // -1: no tag
  std::optional<std::string> description, software, dateTime;
  std::vector<unsigned char> pixels;
};

// The current directory as the OpenImageIO road reads it; false for a page that road must take.
bool readPage(TIFF* tif, uint64_t fileSize, Page& p) {
  uint16_t photometric = 0, planar = 1, format = 1, predictor = 1;
  p.orientation = 0;
  p.resolution = false;
  p.subfileType = -1;
  uint32_t subfile = 0;
  if (TIFFGetField(tif, TIFFTAG_SUBFILETYPE, &subfile)) {
    if (subfile != 0 && subfile != FILETYPE_PAGE) return false;  // a smaller level, a mask
    p.subfileType = subfile;
  }
  auto text = [&](uint32_t tag, std::optional<std::string>& into) {
    char* value = nullptr;
    into.reset();
    if (TIFFGetField(tif, tag, &value) && value) into = value;
  };
  text(TIFFTAG_IMAGEDESCRIPTION, p.description);
  text(TIFFTAG_SOFTWARE, p.software);
  text(TIFFTAG_DATETIME, p.dateTime);
  if (!TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &p.width) ||
      !TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &p.height) ||
      !TIFFGetField(tif, TIFFTAG_PHOTOMETRIC, &photometric) ||
      !TIFFGetField(tif, TIFFTAG_ROWSPERSTRIP, &p.rowsPerStrip))
    return false;
  TIFFGetFieldDefaulted(tif, TIFFTAG_SAMPLESPERPIXEL, &p.channels);
  TIFFGetFieldDefaulted(tif, TIFFTAG_BITSPERSAMPLE, &p.bits);
  TIFFGetFieldDefaulted(tif, TIFFTAG_COMPRESSION, &p.compression);
  TIFFGetFieldDefaulted(tif, TIFFTAG_PLANARCONFIG, &planar);
  TIFFGetFieldDefaulted(tif, TIFFTAG_SAMPLEFORMAT, &format);
  p.compression = readableCompression(p.compression);
  // The predictor is known only to the codecs that take it (asked of another, libtiff fails).
  if (p.compression == COMPRESSION_LZW || p.compression == COMPRESSION_ADOBE_DEFLATE)
    TIFFGetFieldDefaulted(tif, TIFFTAG_PREDICTOR, &predictor);
  if (p.compression == 0 || planar != PLANARCONFIG_CONTIG || format != SAMPLEFORMAT_UINT ||
      (p.bits != 8 && p.bits != 16) || predictor > 2 || TIFFIsTiled(tif))
    return false;
  const bool gray = photometric == PHOTOMETRIC_MINISBLACK && p.channels >= 1 && p.channels <= 2;
  const bool rgb = photometric == PHOTOMETRIC_RGB && (p.channels == 3 || p.channels == 4);
  if (!gray && !rgb) return false;
  // Alpha: the last channel, marked unassociated (the reader would multiply an associated one).
  uint16_t extras = 0;
  uint16_t* kinds = nullptr;
  TIFFGetFieldDefaulted(tif, TIFFTAG_EXTRASAMPLES, &extras, &kinds);
  const bool alpha = p.channels == 2 || p.channels == 4;
  if (alpha ? extras != 1 || !kinds || kinds[0] != EXTRASAMPLE_UNASSALPHA : extras != 0)
    return false;
  if (TIFFGetField(tif, TIFFTAG_ORIENTATION, &p.orientation) &&
      (p.orientation < 1 || p.orientation > 8))
    return false;
  const int resolutionTags = TIFFGetField(tif, TIFFTAG_XRESOLUTION, &p.xres) +
                             TIFFGetField(tif, TIFFTAG_YRESOLUTION, &p.yres) +
                             TIFFGetField(tif, TIFFTAG_RESOLUTIONUNIT, &p.resolutionUnit);
  p.resolution = resolutionTags == 3;
  const bool unit = p.resolutionUnit == RESUNIT_INCH || p.resolutionUnit == RESUNIT_CENTIMETER;
  if (resolutionTags != 0 && (!p.resolution || !unit)) return false;
  try {
    checkPixelCount(p.width, p.height);
  } catch (const std::exception&) {
    return false;  // the OpenImageIO road says why
  }
  // A page claiming more pixels than its strips can hold is refused by that road.
  const uint64_t bytes = uint64_t(p.width) * p.height * p.channels * (p.bits / 8);
  const uint32_t strips = TIFFNumberOfStrips(tif);
  uint64_t* counts = nullptr;
  if (strips == 0 || !TIFFGetField(tif, TIFFTAG_STRIPBYTECOUNTS, &counts) || !counts) return false;
  uint64_t stored = 0;
  for (uint32_t s = 0; s < strips; ++s) stored += std::min(counts[s], fileSize);
  stored = std::min(stored, fileSize);
  if ((long double)bytes >
      (long double)stored * decodeRatio(p.compression) + 4096.0L * strips)
    return false;
  p.pixels.resize(size_t(bytes));
  size_t at = 0;
  for (uint32_t s = 0; s < strips && at < p.pixels.size(); ++s) {
    const tmsize_t got =
        TIFFReadEncodedStrip(tif, s, &p.pixels[at], tmsize_t(p.pixels.size() - at));
    if (got <= 0) return false;
    at += size_t(got);
  }
  return at == p.pixels.size();
}

// "YYYY:MM:DD hh:mm:ss", as the OpenImageIO writer stamps a page without a date of its own.
std::string dateTimeNow() {
  const time_t now = time(nullptr);
  struct tm t {};
  localtime_r(&now, &t);
  char text[32];
  strftime(text, sizeof text, "%Y:%m:%d %H:%M:%S", &t);
  return text;
}

bool writePage(TIFF* tif, const Page& src, const OIIO::ImageBuf& buf, uint16_t compression,
               int orientation, const std::string& dateTime) {
  const OIIO::ImageSpec& s = buf.spec();
  const uint32_t w = uint32_t(s.width), h = uint32_t(s.height);
  const uint16_t bits = uint16_t(s.format.size() * 8);
  const uint16_t ch = uint16_t(s.nchannels);
  TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, w);
  TIFFSetField(tif, TIFFTAG_IMAGELENGTH, h);
  TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, ch);
  TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, bits);
  TIFFSetField(tif, TIFFTAG_SAMPLEFORMAT, SAMPLEFORMAT_UINT);
  TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, ch >= 3 ? PHOTOMETRIC_RGB : PHOTOMETRIC_MINISBLACK);
  TIFFSetField(tif, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
  TIFFSetField(tif, TIFFTAG_COMPRESSION, compression);
  if (compression == COMPRESSION_LZW || compression == COMPRESSION_ADOBE_DEFLATE)
    TIFFSetField(tif, TIFFTAG_PREDICTOR, PREDICTOR_HORIZONTAL);
  if (compression == COMPRESSION_ADOBE_DEFLATE) {
    // zlib at its default level, as that writer has it (libdeflate makes other bytes).
    TIFFSetField(tif, TIFFTAG_DEFLATE_SUBCODEC, DEFLATE_SUBCODEC_ZLIB);
    TIFFSetField(tif, TIFFTAG_ZIPQUALITY, 6);
  }
  const uint32_t rows = std::min(src.rowsPerStrip, h);
  TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, rows);
  TIFFSetField(tif, TIFFTAG_ORIENTATION, uint16_t(orientation));
  if (ch == 2 || ch == 4) {
    const uint16_t kind = EXTRASAMPLE_UNASSALPHA;
    TIFFSetField(tif, TIFFTAG_EXTRASAMPLES, uint16_t(1), &kind);
  }
  if (src.resolution) {
    TIFFSetField(tif, TIFFTAG_XRESOLUTION, src.xres);
    TIFFSetField(tif, TIFFTAG_YRESOLUTION, src.yres);
    TIFFSetField(tif, TIFFTAG_RESOLUTIONUNIT, src.resolutionUnit);
  }
  if (src.subfileType >= 0) TIFFSetField(tif, TIFFTAG_SUBFILETYPE, uint32_t(src.subfileType));
  if (src.description) TIFFSetField(tif, TIFFTAG_IMAGEDESCRIPTION, src.description->c_str());
  if (src.software) TIFFSetField(tif, TIFFTAG_SOFTWARE, src.software->c_str());
  TIFFSetField(tif, TIFFTAG_DATETIME, src.dateTime ? src.dateTime->c_str() : dateTime.c_str());
  const size_t rowBytes = size_t(w) * ch * (bits / 8);
  const auto* pixels = static_cast<const unsigned char*>(buf.localpixels());
  // The encoder works on a copy: the predictor changes the bytes it is given.
  std::vector<unsigned char> strip;
  for (uint32_t y = 0, s = 0; y < h; y += rows, ++s) {
    const size_t n = rowBytes * std::min(rows, h - y);
    strip.assign(pixels + rowBytes * y, pixels + rowBytes * y + n);
    if (TIFFWriteEncodedStrip(tif, s, strip.data(), tmsize_t(n)) < 0) return false;
  }
  return TIFFWriteDirectory(tif) == 1;
}

}  // namespace

std::vector<uint64_t> tiffPageOffsets(const std::string& path, int most, bool* ended) {
  FileWindow file(path);
  bool end = false;
  std::vector<uint64_t> offsets = walk(file, most, end);
  if (ended) *ended = end;
  return offsets;
}

std::vector<TiffLevel> tiffReducedLevels(const std::string& path, uint64_t page) {
  FileWindow file(path);
  TiffHeader h;
  if (!file.opened() || !readHeader(file, h)) return {};
  const Directory main = readDirectory(file, h, page);
  if (!main.read) return {};
  std::vector<TiffLevel> levels;
  std::unordered_set<uint64_t> seen{page};
  // A smaller copy of the page: marked as one (and not as a mask), smaller each way, of its shape
  // within a pixel of the copy's.
  const auto take = [&](uint64_t offset) {
    if (offset == 0 || !seen.insert(offset).second) return false;
    const Directory d = readDirectory(file, h, offset);
    if (!d.read || (d.subfileType & 1) == 0 || (d.subfileType & 4) != 0) return false;
    if (d.width >= main.width || d.height >= main.height || d.width > INT32_MAX ||
        d.height > INT32_MAX)
      return false;
    const long double across = (long double)d.width * main.height,
                      down = (long double)d.height * main.width;
    if (std::abs(across - down) > (long double)std::max(main.width, main.height)) return false;
    levels.push_back({offset, int(d.width), int(d.height)});
    return true;
  };
  for (uint64_t sub : main.subIfds) take(sub);
  // The directories after it in the chain that are its smaller copies (a pyramid written as
  // pages), up to the first that is not.
  for (uint64_t next = main.next; levels.size() < 64 && take(next);)
    next = readDirectory(file, h, next).next;
  std::sort(levels.begin(), levels.end(),
            [](const TiffLevel& a, const TiffLevel& b) { return a.width > b.width; });
  return levels;
}

bool copyTiffPages(const std::string& src, const TempFile& dst, int pages,
                   const TiffPagesJob& job) {
  // The config: what the OpenImageIO road does with anything beyond a known compression and a
  // fit or an orientation is not done here.
  uint16_t configCompression = 0;
  if (job.config) {
    for (auto it = job.config->begin(); it != job.config->end(); ++it) {
      const std::string& key = it.key();
      if (key == "compression") {
        if (!it.value().is_string()) return false;
        configCompression = compressionCode(it.value().get<std::string>());
        if (configCompression == 0) return false;
      } else if (key != "width" && key != "height" && key != "orient") {
        return false;
      }
    }
  }
  if (job.orientation < 0 || job.orientation > 8) return false;

  Source source(src);
  TiffHeader header;
  if (!source.file.opened() || !readHeader(source.file, header)) return false;
  bool ended = false;
  const std::vector<uint64_t> offsets = walk(source.file, pages, ended);
  if (int(offsets.size()) != pages) return false;
  TiffHandle in;
  {
    auto options = optionsFor(in.error);
    in.tif = TIFFClientOpenExt(src.c_str(), "r", &source, sourceRead, sourceWrite, sourceSeek,
                               closeNothing, sourceSize, mapNothing, unmapNothing, options.get());
  }
  if (!in.tif) return false;

  Target target(dst.path());
  if (!target.opened()) dst.failed(target.error);
  TiffHandle out;
  {
    auto options = optionsFor(out.error);
    out.tif = TIFFClientOpenExt(dst.path().c_str(), "w", &target, targetRead, targetWrite,
                                targetSeek, closeNothing, targetSize, mapNothing, unmapNothing,
                                options.get());
  }
  if (!out.tif) fail("cannot write %s: %s", dst.target().c_str(), out.error.c_str());

  std::string dateTime;
  time_t stamped = 0;
  Page page;
  for (int i = 0; i < pages; ++i) {
    if (job.stop && job.stop()) fail("cancelled");
    if (i > 0 && TIFFReadDirectory(in.tif) != 1) return false;
    uint32_t width = 0, height = 0;
    if (job.readWhole && TIFFGetField(in.tif, TIFFTAG_IMAGEWIDTH, &width) &&
        TIFFGetField(in.tif, TIFFTAG_IMAGELENGTH, &height) &&
        !job.readWhole(int(std::min<uint32_t>(width, INT32_MAX)),
                       int(std::min<uint32_t>(height, INT32_MAX))))
      return false;
    if (TIFFCurrentDirOffset(in.tif) != offsets[size_t(i)] ||
        !onlyKnownTags(source.file, header, offsets[size_t(i)]) ||
        !readPage(in.tif, source.file.size(), page) || !in.error.empty())
      return false;  // an error libtiff read past is the other road's to report
    OIIO::ImageSpec spec(int(page.width), int(page.height), page.channels,
                         page.bits == 16 ? OIIO::TypeDesc::UINT16 : OIIO::TypeDesc::UINT8);
    if (page.channels == 2) {
      spec.channelnames = {"Y", "A"};
      spec.alpha_channel = 1;
    }
    if (page.orientation) spec.attribute("Orientation", int(page.orientation));
    OIIO::ImageBuf buf(spec, page.pixels.data());
    if (job.change && *job.change) buf = (*job.change)(buf);
    if (job.stop && job.stop()) fail("cancelled");
    // Only what this writes may come out of the change: anything else is the other road's.
    const OIIO::ImageSpec& os = buf.spec();
    for (const auto& a : os.extra_attribs)
      if (a.name() != "Orientation") return false;
    if (!buf.localpixels() || os.nchannels != page.channels || os.format != spec.format ||
        os.width < 1 || os.height < 1 || os.depth > 1 || os.x != 0 || os.y != 0)
      return false;
    const int orientation =
        job.orientation ? job.orientation : os.get_int_attribute("Orientation", 1);
    if (orientation < 1 || orientation > 8) return false;
    const time_t now = time(nullptr);
    if (now != stamped) {
      stamped = now;
      dateTime = dateTimeNow();
    }
    if (!writePage(out.tif, page, buf, configCompression ? configCompression : page.compression,
                   orientation, dateTime)) {
      if (target.error) dst.failed(target.error);
      fail("cannot write the image: %s", out.error.empty() ? "write failed" : out.error.c_str());
    }
  }
  TIFFClose(out.tif);
  out.tif = nullptr;
  const bool closed = target.closeFile();
  if (target.error) dst.failed(target.error);
  if (!out.error.empty() || !closed)
    fail("cannot write %s: %s", dst.target().c_str(),
         out.error.empty() ? "write failed" : out.error.c_str());
  return true;
}

}  // namespace rastcore
