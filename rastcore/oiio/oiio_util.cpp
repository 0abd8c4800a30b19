// Reading and writing through OpenImageIO.
#include "rastcore/oiio/oiio_util.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <mutex>

#include "rastcore/base/png_file.h"
#include "rastcore/base/pnm_plain.h"
#include "rastcore/oiio/tiff_pages.h"

namespace rastcore {

namespace {
constexpr int kMaxSubimages = 100000;

std::string oiioError() {
  std::string e = OIIO::geterror();
  return e.empty() ? std::string("unknown reason") : e;
}

// Settings of OpenImageIO that every read depends on, made once.
void configureReaders() {
  static std::once_flag once;
  std::call_once(once, [] {
    // The TIFF reader's multi-threaded strip decoding inflates each strip with the sizes the file
    // claims and overruns its buffers on a damaged file; libtiff's own decoding checks them.
    OIIO::attribute("tiff:multithread", 0);
  });
}

// The first bytes of a file (fewer if it is shorter; none if it cannot be read).
std::string leadingBytes(const std::string& path, size_t n) {
  std::string bytes(n, '\0');
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  ssize_t got = ::read(fd, bytes.data(), n);
  ::close(fd);
  bytes.resize(got > 0 ? size_t(got) : 0);
  return bytes;
}

// The file with the header's link to the first directory replaced: the reader sees one page
// (and those chained after it) as the whole file.
class TiffPageProxy final : public OIIO::Filesystem::IOProxy {
 public:
  TiffPageProxy(const std::string& path, uint64_t offset) : IOProxy(path, Read) {
    fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat st {};
    if (fd_ < 0 || fstat(fd_, &st) != 0 || at(header_, sizeof header_, 0) != sizeof header_) {
      close();
      return;
    }
    size_ = size_t(st.st_size);
    const bool be = header_[0] == 'M', big = header_[be ? 3 : 2] == 43;
    const int first = big ? 8 : 4, bytes = big ? 8 : 4;
    for (int i = 0; i < bytes; ++i)
      header_[first + (be ? bytes - 1 - i : i)] = uint8_t(offset >> (8 * i));
  }
  ~TiffPageProxy() override { close(); }
  const char* proxytype() const override { return "tiffpage"; }
  void close() override {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    m_mode = Closed;
  }
  bool seek(int64_t offset) override {
    m_pos = offset;
    return offset >= 0;
  }
  size_t read(void* buf, size_t size) override {
    const size_t n = pread(buf, size, m_pos);
    m_pos += int64_t(n);
    return n;
  }
  size_t pread(void* buf, size_t size, int64_t offset) override {
    if (fd_ < 0 || offset < 0) return 0;
    const size_t n = at(static_cast<unsigned char*>(buf), size, uint64_t(offset));
    for (size_t i = 0; i < n; ++i)
      if (uint64_t(offset) + i < sizeof header_)
        static_cast<unsigned char*>(buf)[i] = header_[size_t(offset) + i];
    return n;
  }
  size_t size() const override { return size_; }

 private:
  size_t at(unsigned char* buf, size_t size, uint64_t offset) const {
    size_t got = 0;
    while (got < size) {
      const ssize_t n = ::pread(fd_, buf + got, size - got, off_t(offset + got));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      got += size_t(n);
    }
    return got;
  }

  int fd_ = -1;
  size_t size_ = 0;
  unsigned char header_[16] = {};
};

}  // namespace

TiffPage openTiffPage(const std::string& path, uint64_t offset, bool checkClaim) {
  configureReaders();
  struct stat st {};
  if (checkClaim && stat(path.c_str(), &st) == 0) checkTiff(path, offset, uint64_t(st.st_size));
  TiffPage page;
  page.proxy = std::make_unique<TiffPageProxy>(path, offset);
  if (!page.proxy->opened()) fail("cannot read %s: %s", path.c_str(), strerror(errno));
  OIIO::ImageSpec config;
  config.attribute("oiio:UnassociatedAlpha", 1);
  // The TIFF reader takes its proxy from the configuration only.
  void* proxy = page.proxy.get();
  config.attribute("oiio:ioproxy", OIIO::TypeDesc::PTR, &proxy);
  page.in = OIIO::ImageInput::open(path, &config);
  if (!page.in) fail("cannot read %s: %s", path.c_str(), oiioError().c_str());
  return page;
}

uint32_t be16(const std::string& b, size_t at) {
  return uint32_t(uint8_t(b[at])) << 8 | uint8_t(b[at + 1]);
}

// Whether an SGI file's header (its first 12 bytes) says its rows are run-length coded.
// A Photoshop file of a bit a pixel (a bitmap) read for its composite picture alone: OpenImageIO's
// reader gives each layer as a further subimage, and reading a layer of a bitmap crashes it.
bool psdBitmap(const std::string& head) {
  return head.size() >= 24 && head.compare(0, 4, "8BPS") == 0 && head[22] == 0 && head[23] == 1;
}

class CompositeOnly final : public OIIO::ImageInput {
 public:
  explicit CompositeOnly(std::unique_ptr<OIIO::ImageInput> in) : in_(std::move(in)) {
    m_spec = in_->spec();
  }
  ~CompositeOnly() override { close(); }

  const char* format_name() const override { return in_->format_name(); }
  int supports(OIIO::string_view feature) const override { return in_->supports(feature); }
  bool open(const std::string&, OIIO::ImageSpec&) override {
    errorfmt("this reader is opened with its file");
    return false;
  }
  bool close() override { return in_->close(); }
  int current_subimage() const override { return 0; }
  int current_miplevel() const override { return 0; }
  bool seek_subimage(int subimage, int miplevel) override {
    return subimage == 0 && miplevel == 0;
  }
  OIIO::ImageSpec spec(int subimage, int miplevel) override {
    return subimage == 0 && miplevel == 0 ? m_spec : OIIO::ImageSpec();
  }
  using OIIO::ImageInput::spec;

  bool read_native_scanline(int subimage, int miplevel, int y, int z, void* data) override {
    return composite(subimage, miplevel) &&
           (in_->read_native_scanline(0, 0, y, z, data) || passError());
  }
  bool read_native_scanlines(int subimage, int miplevel, int ybegin, int yend, int z,
                             void* data) override {
    return composite(subimage, miplevel) &&
           (in_->read_native_scanlines(0, 0, ybegin, yend, z, data) || passError());
  }
  bool read_native_scanlines(int subimage, int miplevel, int ybegin, int yend, int z,
                             int chbegin, int chend, void* data) override {
    return composite(subimage, miplevel) &&
           (in_->read_native_scanlines(0, 0, ybegin, yend, z, chbegin, chend, data) ||
            passError());
  }

 private:
  bool composite(int subimage, int miplevel) {
    if (subimage == 0 && miplevel == 0) return true;
    errorfmt("the file has no subimage {} at mip level {}", subimage, miplevel);
    return false;
  }
  bool passError() {
    errorfmt("{}", in_->geterror());
    return false;
  }

  std::unique_ptr<OIIO::ImageInput> in_;
};

bool sgiRunLength(const std::string& head) { return head.size() == 12 && head[2] == 1; }

// Whether a run-length SGI file of `size` bytes holds what its header claims. Its rows are found
// through a table of where each (of each channel) starts and how long it is, and rows alike may
// share their runs: a row costs its entries in the table, and the runs of the widest row (127
// values from a count and a value, then the end) need be there but once.
bool sgiRunsFit(const std::string& head, uint64_t size) {
  const uint64_t bpc = std::max<uint64_t>(1, uint8_t(head[3]));
  const uint64_t w = be16(head, 6), h = be16(head, 8), z = std::max<uint32_t>(1, be16(head, 10));
  return 512 + 8 * h * z + ((w + 126) / 127 * 2 + 1) * bpc <= size;
}

// The most pixels a byte of a file of this format can make, where there is such a bound: one the
// header of an opened file claims more than is refused before any pixel buffer is made (readers
// read as they go, and the first row missing ends the read: the buffer was the cost).
int64_t mostPixelsPerByte(const OIIO::ImageInput& in, const std::string& path) {
  const std::string format = in.format_name();
  if (format == "pnm") return 8;  // a bit a pixel (P4)
  if (format == "bmp") {
    // Uncompressed (BI_RGB, BI_BITFIELDS) down to a bit a pixel; run lengths jump over any
    // number of pixels.
    const std::string head = leadingBytes(path, 34);
    if (head.size() < 34) return 0;
    const uint32_t compression = uint8_t(head[30]) | uint8_t(head[31]) << 8 |
                                 uint8_t(head[32]) << 16 | uint32_t(uint8_t(head[33])) << 24;
    return compression == 0 || compression == 3 ? 8 : 0;
  }
  if (format == "targa") return 128;  // a run of 128 pixels from a header byte and a value
  if (format == "sgi") return 64;  // stored as they are (run-length coded: see sgiRunsFit)
  if (format == "psd") {
    // PackBits (128 bytes from a run of 2), and a count for every row: a bitmap's bytes hold
    // eight pixels each.
    return psdBitmap(leadingBytes(path, 24)) ? 512 : 64;
  }
  if (format == "cineon" || format == "fits") return 8;
  if (format == "dds") return 8;  // block compression: 16 pixels from 8 bytes
  return 0;
}

void checkClaimAgainstFile(const OIIO::ImageInput& in, const std::string& path) {
  const std::string sgiHead =
      strcmp(in.format_name(), "sgi") == 0 ? leadingBytes(path, 12) : std::string();
  const bool sgiRuns = sgiRunLength(sgiHead);
  const int64_t ratio = sgiRuns ? 0 : mostPixelsPerByte(in, path);
  if (ratio == 0 && !sgiRuns) return;
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) return;
  const OIIO::ImageSpec& spec = in.spec();
  const int64_t pixels = int64_t(spec.width) * std::max(spec.height, 1) * std::max(spec.depth, 1);
  // A little room for the smallest files (headers, palettes).
  if (ratio > 0 ? pixels > (int64_t(st.st_size) + 64) * ratio
                : !sgiRunsFit(sgiHead, uint64_t(st.st_size))) {
    std::string name = in.format_name();
    for (char& c : name) c = char(toupper((unsigned char)c));
    if (name == "TARGA") name = "TGA";
    fail("cannot read %s: the %s header claims %dx%d pixels, more than its %lld bytes can hold",
         path.c_str(), name.c_str(), spec.width, spec.height, (long long)st.st_size);
  }
}

std::unique_ptr<OIIO::ImageInput> openInput(const std::string& path) {
  configureReaders();
  const std::string head = leadingBytes(path, 8);
  // Formats whose readers cannot be made safe are not read at all. Maya IFF: OpenImageIO's reader
  // writes past its buffers on damaged files (and turns a file that ends early into black
  // pixels). Wavefront RLA: damaged run lengths make its decoder loop without end.
  const char* unsafe = unsafeFormat(extensionOf(path));
  if (!unsafe && (head.compare(0, 4, "FOR4") == 0 || head.compare(0, 4, "FOR8") == 0))
    unsafe = "IFF";
  if (unsafe) fail("cannot read %s: %s files are not supported", path.c_str(), unsafe);
  if (looksLikePng(reinterpret_cast<const unsigned char*>(head.data()), head.size()))
    return openPng(path);
  if (auto plain = openPlainPnm(path)) return plain;
  checkClaimedSizes(path);
  // Pixels stay as stored: colour not multiplied by alpha, as pages and canvases expect.
  OIIO::ImageSpec config;
  config.attribute("oiio:UnassociatedAlpha", 1);
  auto in = OIIO::ImageInput::open(path, &config);
  if (!in) fail("cannot read %s: %s", path.c_str(), oiioError().c_str());
  if (const char* name = unsafeFormat(in->format_name()))
    fail("cannot read %s: %s files are not supported", path.c_str(), name);
  checkClaimAgainstFile(*in, path);
  if (strcmp(in->format_name(), "psd") == 0 && psdBitmap(leadingBytes(path, 24)))
    return std::make_unique<CompositeOnly>(std::move(in));
  if (strcmp(in->format_name(), "pnm") == 0) return withPnmReasons(std::move(in));
  return withWebpMetadata(std::move(in), path);
}

int countSubimages(OIIO::ImageInput& in, const std::string& path,
                   std::vector<uint64_t>* tiffPages) {
  if (tiffPages) tiffPages->clear();
  // The TIFF reader finds a page by walking the chain of pages from the first: asked for each
  // page in turn, counting took time growing with the square of their number, and asked for the
  // last one, the time of reading every link through its own file reads. The chain is walked
  // once here; the reader is asked only whether it takes the second directory for a page (not
  // for a smaller level of the first), a reader of the last page whether it reads it, and where
  // the walk stopped at damage, whether that reader reads on.
  if (strcmp(in.format_name(), "tiff") == 0) {
    bool ended = false;
    std::vector<uint64_t> offsets = tiffPageOffsets(path, kMaxSubimages, &ended);
    const int pages = int(offsets.size());
    bool agrees = pages >= 1;
    try {
      if (agrees && pages == 1) {
        agrees = in.seek_subimage(0, 0) && !in.seek_subimage(1, 0);
      } else if (agrees) {
        agrees = in.seek_subimage(1, 0);
        if (agrees) {
          TiffPage last = openTiffPage(path, offsets.back(), false);
          agrees = ended || pages == kMaxSubimages || !last.in->seek_subimage(1, 0);
          (void)last.in->geterror();
        }
      }
    } catch (const std::exception&) {
      agrees = false;  // the last page does not open: the reader counts
    }
    (void)in.geterror();
    (void)OIIO::geterror();
    if (agrees) {
      if (tiffPages) *tiffPages = std::move(offsets);
      return pages;
    }
  }
  int n = 1;
  while (n < kMaxSubimages && in.seek_subimage(n, 0)) ++n;
  (void)in.geterror();
  return n;
}

int countMiplevels(OIIO::ImageInput& in, int subimage) {
  int n = 1;
  while (n < 64 && in.seek_subimage(subimage, n)) ++n;
  (void)in.geterror();
  return n;
}

void seek(OIIO::ImageInput& in, int subimage, int miplevel) {
  if (subimage < 0 || miplevel < 0 || !in.seek_subimage(subimage, miplevel)) {
    (void)in.geterror();
    fail("the file has no subimage %d at mip level %d", subimage, miplevel);
  }
  const OIIO::ImageSpec& spec = in.spec();
  if (spec.deep) fail("deep images are not supported");
  if (spec.nchannels <= 0) fail("the image has no channels");
}

bool alphaComesMultiplied(const OIIO::ImageInput& in) {
  return strcmp(in.format_name(), "webp") == 0;
}

namespace {

// Rows y0 to y1 of the scanlines of the current subimage, made 8-bit into `rows`: read as stored
// (`asStored`, into `stored` when it is not already 8-bit) and converted here as OpenImageIO
// would, or made 8-bit by OpenImageIO as it reads them. `values`: the samples of those rows.
bool readRowsAs8Bits(OIIO::ImageInput& in, int subimage, int miplevel, int y0, int y1, int ch,
                     bool asStored, std::vector<unsigned char>& stored,
                     std::vector<unsigned char>& rows, size_t values) {
  const OIIO::ImageSpec& spec = in.spec();
  if (!asStored)
    return in.read_scanlines(subimage, miplevel, spec.y + y0, spec.y + y1, spec.z, 0, ch,
                             OIIO::TypeDesc::UINT8, rows.data());
  return in.read_scanlines(subimage, miplevel, spec.y + y0, spec.y + y1, spec.z, 0, ch,
                           OIIO::TypeDesc::UNKNOWN, stored.empty() ? rows.data() : stored.data()) &&
         (stored.empty() || OIIO::convert_types(spec.format, stored.data(), OIIO::TypeDesc::UINT8,
                                                rows.data(), int(values)));
}

// Colour divided by alpha again where the reader multiplied it (see alphaComesMultiplied).
void unmultiply(const OIIO::ImageInput& in, unsigned char* px, size_t count, int ch) {
  if (!alphaComesMultiplied(in) || (ch != 2 && ch != 4)) return;
  for (size_t i = 0; i < count * size_t(ch); i += size_t(ch)) {
    unsigned a = px[i + size_t(ch) - 1];
    for (int c = 0; a && a < 255 && c < ch - 1; ++c)
      px[i + size_t(c)] = uint8_t(std::min(255u, (px[i + size_t(c)] * 255u + a / 2) / a));
  }
}

}  // namespace

std::unique_ptr<TiffYcbcrRows> ycbcrRows(OIIO::ImageInput& in, const std::string& path,
                                         int subimage, int miplevel, uint64_t offset) {
  const OIIO::ImageSpec& spec = in.spec();
  // Only what the reader reads through libtiff's RGBA interface: YCbCr as 8-bit RGB.
  if (strcmp(in.format_name(), "tiff") != 0 || miplevel != 0 ||
      spec.get_int_attribute("tiff:PhotometricInterpretation", -1) != 6 || spec.nchannels != 3 ||
      spec.format != OIIO::TypeDesc::UINT8 || spec.tile_width > 0 || spec.depth > 1)
    return nullptr;
  auto rows = TiffYcbcrRows::open(path, subimage, offset);
  if (!rows || rows->width() != spec.width || rows->height() != spec.height) return nullptr;
  return rows;
}

Pixels readPixels8(OIIO::ImageInput& in, const std::string& path, int subimage, int miplevel,
                   uint64_t offset) {
  seek(in, subimage, miplevel);
  const OIIO::ImageSpec& spec = in.spec();
  checkPixelCount(spec.width, spec.height);
  if (spec.depth > 1) fail("volume images are not supported");
  Pixels px;
  px.width = spec.width;
  px.height = spec.height;
  px.channels = std::min(spec.nchannels, 4);
  sizeForPixels(px.data, size_t(px.width) * px.height * px.channels);
  if (auto rows = ycbcrRows(in, path, subimage, miplevel, offset)) {
    for (int y = 0; y < px.height; ++y)
      if (!rows->next(&px.data[size_t(y) * px.width * 3]))
        fail("cannot decode the image: %s", readerReason(rows->error()).c_str());
    return px;
  }
  // Asked for a type other than the stored one, OpenImageIO reads through a 64 MB buffer
  // whatever the size of the image: 8-bit images are read as stored.
  const bool native = spec.format == OIIO::TypeDesc::UINT8 && spec.channelformats.empty() &&
                      spec.nchannels == px.channels;
  if (!in.read_image(subimage, miplevel, 0, px.channels,
                     native ? OIIO::TypeDesc::UNKNOWN : OIIO::TypeDesc::UINT8, px.data.data()))
    fail("cannot decode the image: %s", readerReason(in.geterror()).c_str());
  unmultiply(in, px.data.data(), size_t(px.width) * px.height, px.channels);
  return px;
}

Pixels readPixels8For(OIIO::ImageInput& in, const std::string& path, int subimage, int miplevel,
                      int toW, int toH, int orientation, uint64_t offset) {
  seek(in, subimage, miplevel);
  const OIIO::ImageSpec& spec = in.spec();
  checkPixelCount(spec.width, spec.height);
  if (spec.depth > 1) fail("volume images are not supported");
  const int ch = std::min(spec.nchannels, 4), w = spec.width;
  const int k = shrinkFactor(w, spec.height, toW, toH);
  if (k < 2) return readPixels8(in, path, subimage, miplevel, offset);
  const LeftOver edges = leftOverFor(orientation);
  Pixels px;
  if (readPngShrunk(in, k, edges, px)) return px;
  if (subimage == 0 && miplevel == 0 && strcmp(in.format_name(), "webp") == 0 &&
      decodeWebpScaled(path, k, edges, ch, px))
    return px;
  if (subimage == 0 && miplevel == 0 && readTargaShrunk(in, path, k, edges, px)) return px;
  BlockShrinker shrinker(w, spec.height, ch, k, 1, edges);
  const int used = shrinker.rows();  // rows past the last whole block are not read
  const size_t rowLen = size_t(w) * ch;
  if (auto rows = ycbcrRows(in, path, subimage, miplevel, offset)) {
    std::vector<unsigned char> row(rowLen);
    for (int y = 0; y < used; ++y) {
      if (!rows->next(row.data())) fail("cannot decode the image: %s", readerReason(rows->error()).c_str());
      shrinker.add(row.data());
    }
    return shrinker.take();
  }
  // A band of rows at a time: a strip or a row of tiles as the file stores them, some rows of
  // any other.
  int band = 16;
  if (spec.tile_width > 0) band = std::max(1, spec.tile_height);
  else if (int rows = spec.get_int_attribute("tiff:RowsPerStrip", 0); rows > 0)
    band = int(std::clamp<int64_t>(rows, 1, std::max<int64_t>(1, (int64_t(64) << 20) / (int64_t(w) * ch))));
  std::vector<unsigned char> rows(rowLen * size_t(band));
  // Scanlines are read as stored into a band of our own and made 8-bit here as OpenImageIO would
  // make them: asked for another type, it reads each band through a new buffer of 64 MB.
  const bool asStored = spec.tile_width == 0 && spec.channelformats.empty();
  std::vector<unsigned char> stored(asStored && spec.format != OIIO::TypeDesc::UINT8
                                        ? rowLen * spec.format.size() * size_t(band)
                                        : 0);
  for (int y0 = 0; y0 < used; y0 += band) {
    const int y1 = std::min(spec.tile_width > 0 ? spec.height : used, y0 + band);
    const size_t values = rowLen * size_t(y1 - y0);
    bool ok = false;
    if (spec.tile_width > 0) {
      ok = in.read_tiles(subimage, miplevel, spec.x, spec.x + w, spec.y + y0, spec.y + y1, spec.z,
                         spec.z + 1, 0, ch, OIIO::TypeDesc::UINT8, rows.data());
    } else {
      ok = readRowsAs8Bits(in, subimage, miplevel, y0, y1, ch, asStored, stored, rows, values);
    }
    if (!ok) fail("cannot decode the image: %s", readerReason(in.geterror()).c_str());
    unmultiply(in, rows.data(), size_t(w) * size_t(y1 - y0), ch);
    for (int y = y0; y < std::min(y1, used); ++y) shrinker.add(&rows[rowLen * size_t(y - y0)]);
  }
  return shrinker.take();
}

OIIO::ImageBuf readShrunkValues(OIIO::ImageInput& in, int subimage, int k, LeftOver edges) {
  seek(in, subimage, 0);
  const OIIO::ImageSpec spec = in.spec();
  checkPixelCount(spec.width, spec.height);
  if (spec.depth > 1) fail("volume images are not supported");
  if (k < 2) fail("internal error: nothing to average");
  const int ch = spec.nchannels, w = spec.width, h = spec.height;
  const int outW = w / k, outH = h / k;
  if (outW < 1 || outH < 1) fail("internal error: nothing to average");
  const int skipX = edges.left ? w % k : 0, skipY = edges.top ? h % k : 0;
  const int used = skipY + outH * k;  // rows past the last whole block are not read
  OIIO::ImageSpec made = spec;
  made.width = made.full_width = outW;
  made.height = made.full_height = outH;
  made.x = made.y = made.full_x = made.full_y = 0;
  made.tile_width = made.tile_height = 0;
  made.set_format(OIIO::TypeDesc::FLOAT);
  made.channelformats.clear();
  OIIO::ImageBuf out(made, OIIO::InitializePixels::No);
  auto* px = static_cast<float*>(out.localpixels());
  if (!px) fail("internal error: the image has no pixels");
  const size_t rowLen = size_t(w) * size_t(ch);
  std::vector<double> sums(size_t(outW) * size_t(ch), 0.0);
  // A band of rows at a time, as readPixels8For reads them: a row of tiles, a strip, or some rows;
  // read as stored and made floats here where the channels share a type.
  int band = 16;
  if (spec.tile_width > 0) band = std::max(1, spec.tile_height);
  else if (int rows = spec.get_int_attribute("tiff:RowsPerStrip", 0); rows > 0)
    band = int(std::clamp<int64_t>(
        rows, 1, std::max<int64_t>(1, (int64_t(64) << 20) / (int64_t(rowLen) * 4))));
  std::vector<float> rows(rowLen * size_t(band));
  const bool asStored = spec.tile_width == 0 && spec.channelformats.empty();
  std::vector<unsigned char> stored(asStored ? rowLen * spec.format.size() * size_t(band) : 0);
  int inBlock = 0;  // rows summed into the block row being made
  const double area = double(k) * double(k);
  for (int y0 = 0; y0 < used; y0 += band) {
    const int y1 = std::min(spec.tile_width > 0 ? h : used, y0 + band);
    bool ok = false;
    if (spec.tile_width > 0) {
      ok = in.read_tiles(subimage, 0, spec.x, spec.x + w, spec.y + y0, spec.y + y1, spec.z,
                         spec.z + 1, 0, ch, OIIO::TypeDesc::FLOAT, rows.data());
    } else if (asStored) {
      ok = in.read_scanlines(subimage, 0, spec.y + y0, spec.y + y1, spec.z, 0, ch,
                             OIIO::TypeDesc::UNKNOWN, stored.data()) &&
           OIIO::convert_types(spec.format, stored.data(), OIIO::TypeDesc::FLOAT, rows.data(),
                               int(rowLen * size_t(y1 - y0)));
    } else {
      ok = in.read_scanlines(subimage, 0, spec.y + y0, spec.y + y1, spec.z, 0, ch,
                             OIIO::TypeDesc::FLOAT, rows.data());
    }
    if (!ok) fail("cannot decode the image: %s", readerReason(in.geterror()).c_str());
    for (int y = std::max(y0, skipY); y < std::min(y1, used); ++y) {
      const float* row = &rows[rowLen * size_t(y - y0)] + size_t(skipX) * size_t(ch);
      for (int x = 0; x < outW; ++x)
        for (int i = 0; i < k; ++i, row += ch)
          for (int c = 0; c < ch; ++c) sums[size_t(x) * size_t(ch) + size_t(c)] += row[c];
      if (++inBlock < k) continue;
      float* made = px + size_t((y - skipY) / k) * size_t(outW) * size_t(ch);
      for (size_t i = 0; i < sums.size(); ++i) {
        made[i] = float(sums[i] / area);
        sums[i] = 0;
      }
      inBlock = 0;
    }
  }
  return out;
}

void readRegionRows(OIIO::ImageInput& in, const std::string& path, int subimage,
                    const RegionPlan& plan, RegionSink& sink, int miplevel, uint64_t offset) {
  seek(in, subimage, miplevel);
  const OIIO::ImageSpec& spec = in.spec();
  if (spec.depth > 1) fail("volume images are not supported");
  const int ch = std::min(spec.nchannels, 4), w = spec.width;
  const size_t rowLen = size_t(w) * ch, cut = size_t(plan.x) * ch;
  const int last = plan.y + plan.h;  // past the rectangle's last row
  if (auto rows = ycbcrRows(in, path, subimage, miplevel, offset)) {
    std::vector<unsigned char> row(rowLen);
    for (int y = 0; y < last && sink.rowsWanted() > 0; ++y) {
      if (!rows->next(row.data())) fail("cannot decode the image: %s", readerReason(rows->error()).c_str());
      if (y >= plan.y) sink.add(&row[cut]);
    }
    return;
  }
  if (spec.tile_width > 0) {
    // The tiles the rectangle touches, a row of them at a time.
    const int tw = spec.tile_width, th = std::max(1, spec.tile_height);
    const int x0 = plan.x / tw * tw, x1 = std::min(w, (plan.x + plan.w + tw - 1) / tw * tw);
    const size_t bandLen = size_t(x1 - x0) * ch;
    std::vector<unsigned char> band(bandLen * size_t(th));
    for (int y0 = plan.y / th * th; y0 < last && sink.rowsWanted() > 0; y0 += th) {
      const int y1 = std::min(spec.height, y0 + th);
      if (!in.read_tiles(subimage, miplevel, spec.x + x0, spec.x + x1, spec.y + y0, spec.y + y1,
                         spec.z, spec.z + 1, 0, ch, OIIO::TypeDesc::UINT8, band.data()))
        fail("cannot decode the image: %s", readerReason(in.geterror()).c_str());
      unmultiply(in, band.data(), size_t(x1 - x0) * size_t(y1 - y0), ch);
      for (int y = std::max(y0, plan.y); y < std::min(y1, last); ++y)
        sink.add(&band[bandLen * size_t(y - y0) + size_t(plan.x - x0) * ch]);
    }
    return;
  }
  // Bands of rows as wide as the picture (a scanline reader gives whole rows), read as stored
  // and made 8-bit here as readPixels8For does.
  int band = 16;
  if (int stripRows = spec.get_int_attribute("tiff:RowsPerStrip", 0); stripRows > 0)
    band = int(std::clamp<int64_t>(stripRows, 1,
                                   std::max<int64_t>(1, (int64_t(64) << 20) / (int64_t(w) * ch))));
  std::vector<unsigned char> rows(rowLen * size_t(band));
  const bool asStored = spec.channelformats.empty();
  std::vector<unsigned char> stored(asStored && spec.format != OIIO::TypeDesc::UINT8
                                        ? rowLen * spec.format.size() * size_t(band)
                                        : 0);
  for (int y0 = plan.y; y0 < last && sink.rowsWanted() > 0; y0 += band) {
    const int y1 = std::min(last, y0 + band);
    const size_t values = rowLen * size_t(y1 - y0);
    const bool ok = readRowsAs8Bits(in, subimage, miplevel, y0, y1, ch, asStored, stored, rows, values);
    if (!ok) fail("cannot decode the image: %s", readerReason(in.geterror()).c_str());
    for (int y = y0; y < y1; ++y) {
      unsigned char* row = &rows[rowLen * size_t(y - y0)];
      unmultiply(in, row + cut, size_t(plan.w), ch);
      sink.add(row + cut);
    }
  }
}

nlohmann::json parseJson(const char* text, size_t size, const char* what) {
  if (!text || size == 0) return nlohmann::json::object();
  nlohmann::json j = nlohmann::json::parse(text, text + size, nullptr, false);
  if (j.is_discarded()) fail("the %s is not valid JSON", what);
  if (j.is_null()) return nlohmann::json::object();
  if (!j.is_object()) fail("the %s must be a JSON object", what);
  return j;
}

void setAttributes(OIIO::ImageSpec& spec, const nlohmann::json& attributes) {
  if (attributes.is_null()) return;
  if (!attributes.is_object()) fail("attributes must be a JSON object");
  for (auto it = attributes.begin(); it != attributes.end(); ++it) {
    const auto& v = it.value();
    if (v.is_boolean()) spec.attribute(it.key(), int(v.get<bool>()));
    else if (v.is_number_integer() && v.get<int64_t>() >= INT_MIN && v.get<int64_t>() <= INT_MAX)
      spec.attribute(it.key(), int(v.get<int64_t>()));
    else if (v.is_number()) spec.attribute(it.key(), v.get<float>());
    else if (v.is_string()) spec.attribute(it.key(), v.get<std::string>());
    else fail("attribute %s must be a number, a boolean or a text", it.key().c_str());
  }
}

std::string readerReason(const std::string& said) {
  return said.empty() ? "the file is damaged or of a form its reader does not take" : said;
}

OIIO::ImageSpec specFromText(const char* text) {
  requireText(text, "the spec");
  nlohmann::json j = parseJson(text, strlen(text), "spec");
  auto intField = [&](const char* name, int64_t fallback) -> int64_t {
    if (!j.contains(name)) return fallback;
    if (!j[name].is_number_integer()) fail("spec %s must be an integer", name);
    return j[name].get<int64_t>();
  };
  int64_t w = intField("width", 0), h = intField("height", 0), ch = intField("nchannels", 4);
  checkPixelCount(w, h);
  if (ch < 1 || ch > 64) fail("invalid number of channels %lld", (long long)ch);
  std::string format = j.value("format", std::string("uint8"));
  OIIO::TypeDesc type;
  if (format == "uint8") type = OIIO::TypeDesc::UINT8;
  else if (format == "uint16") type = OIIO::TypeDesc::UINT16;
  else if (format == "half") type = OIIO::TypeDesc::HALF;
  else if (format == "float") type = OIIO::TypeDesc::FLOAT;
  else fail("unknown pixel format '%s'", format.c_str());
  OIIO::ImageSpec spec(int(w), int(h), int(ch), type);
  if (ch == 2) {
    spec.channelnames = {"Y", "A"};
    spec.alpha_channel = 1;
  }
  if (j.contains("attributes")) setAttributes(spec, j["attributes"]);
  return spec;
}

size_t requireData(const OIIO::ImageSpec& spec, const unsigned char* data, int64_t length) {
  // Products in 64 bits: width*height is bounded by the pixel limit, channels by 64.
  int64_t need = int64_t(spec.width) * spec.height * spec.nchannels * int64_t(spec.format.size());
  if (!data || length < need)
    fail("the pixel data is too short: %lld bytes for %dx%dx%d %s", (long long)length, spec.width,
         spec.height, spec.nchannels, spec.format.c_str());
  return size_t(need);
}

namespace {

// A PNG compression text: "zip" (level 6) or "zip:0" to "zip:9", the zlib level.
int pngZipLevel(const std::string& text) {
  if (text == "zip") return 6;
  if (text.size() == 5 && text.compare(0, 4, "zip:") == 0 && text[4] >= '0' && text[4] <= '9')
    return text[4] - '0';
  fail("PNG compression must be \"zip\" or \"zip:0\" to \"zip:9\", not \"%s\"", text.c_str());
}

}  // namespace

void applyConfig(OIIO::ImageSpec& spec, const nlohmann::json& config, const std::string& format,
                 const std::string& extension) {
  // Our defaults, where the writers' own are much slower for little gain: PNG rows unfiltered
  // at zlib level 6, lossy WebP at quality 75 (the writer's default is 100).
  if (format == "png") {
    spec.attribute("png:compressionLevel", 6);
    spec.attribute("png:filter", 8);  // PNG_FILTER_NONE
  }
  if (format == "webp") spec.attribute("CompressionQuality", 75);
  // The HEIF writer encodes what its compression names: AV1 for .avif, HEVC for the others.
  const std::string heifCodec = extension == "avif" ? "avif" : "heic";
  if (config.contains("quality")) {
    const auto& q = config["quality"];
    if (!q.is_number_integer() || q.get<int64_t>() < 1 || q.get<int64_t>() > 100)
      fail("quality must be an integer from 1 to 100");
    int quality = q.get<int>();
    spec.attribute("CompressionQuality", quality);
    if (format == "jpeg") spec.attribute("Compression", "jpeg:" + std::to_string(quality));
    if (format == "heif") spec.attribute("Compression", heifCodec + ":" + std::to_string(quality));
  }
  if (config.contains("compression")) {
    if (!config["compression"].is_string()) fail("compression must be a text");
    const std::string text = config["compression"].get<std::string>();
    if (format == "png") {
      // The PNG writer takes its level from its own attribute only.
      const int level = pngZipLevel(text);
      spec.attribute("png:compressionLevel", level);
      spec.attribute("Compression", "zip:" + std::to_string(level));
    } else if (format == "heif") {
      // Another codec would be written under a name that says this one.
      if (text.substr(0, text.find(':')) != heifCodec)
        fail("compression \"%s\" cannot be written as .%s (it takes \"%s\")", text.c_str(),
             extension.c_str(), heifCodec.c_str());
      spec.attribute("Compression", text);
    } else {
      spec.attribute("Compression", text);
    }
  }
  if (config.contains("attributes")) setAttributes(spec, config["attributes"]);
}

std::unique_ptr<OIIO::ImageOutput> createOutput(const std::string& path) {
  if (extensionOf(path).empty()) fail("no file type in the name %s", path.c_str());
  auto out = OIIO::ImageOutput::create(path);
  if (!out) fail("cannot write files of type .%s: %s", extensionOf(path).c_str(), oiioError().c_str());
  if (!writesFiles(out->format_name()))
    fail("files of type .%s cannot be written", extensionOf(path).c_str());
  return out;
}

OIIO::ImageSpec writableSpec(const OIIO::ImageSpec& spec, const OIIO::ImageOutput& out) {
  OIIO::ImageSpec s = spec;
  s.attribute("oiio:UnassociatedAlpha", 1);  // the pixels given are not multiplied by alpha
  bool alphaLast = (s.nchannels == 2 || s.nchannels == 4) &&
                   (s.alpha_channel < 0 || s.alpha_channel == s.nchannels - 1);
  if (alphaLast && !out.supports("alpha")) {
    s.nchannels -= 1;
    s.alpha_channel = -1;
    s.channelnames.resize(size_t(s.nchannels));
    s.channelformats.clear();
  }
  return s;
}

}  // namespace rastcore

// Done once in the spawner, before it forks any worker: what OpenImageIO would otherwise do in
// each worker's first read (its settings, the catalogue of its readers and writers, which calls
// every format library's version function), so that each worker starts with it made. Starts no
// thread (a forked worker would have none of them).
extern "C" __attribute__((visibility("default"))) void rastcore_worker_warm_up(void) {
  rastcore::configureReaders();
  std::string formats;
  OIIO::getattribute("extension_list", formats);
  // A reader and a writer of each format made once, so that what their libraries make the first
  // time (their registries, dictionaries, tables) is made here: a question about a file of no
  // known extension asks them all. OpenEXR's writer starts the threads of its library as it is
  // made, and is left to the worker that writes one.
  for (size_t at = 0; at < formats.size();) {
    const size_t end = std::min(formats.find(';', at), formats.size());
    const std::string format = formats.substr(at, std::min(formats.find(':', at), end) - at);
    at = end + 1;
    if (format.empty()) continue;
    (void)OIIO::ImageInput::create(format);
    if (format != "openexr") (void)OIIO::ImageOutput::create(format);
  }
  (void)OIIO::geterror();
}
