// A picture's facts read from its header (facts.h). Each kind gives the spec OpenImageIO's reader
// gives the same file (measured side by side in the tests), without the pixels that reader makes
// first.
#include "rastcore/oiio/facts.h"

#include <fcntl.h>
#include <gif_lib.h>
#include <libheif/heif.h>
#include <openjpeg.h>
#include <sys/stat.h>
#include <unistd.h>

#include <OpenImageIO/tiffutils.h>
#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "rastcore/base/internal.h"

namespace rastcore {

namespace {

// ---- GIF ---------------------------------------------------------------------------------------

struct GifCloser {
  void operator()(GifFileType* gif) const {
    int error = 0;
    DGifCloseFile(gif, &error);
  }
};

// The spec OpenImageIO's reader gives a frame: the screen's size, RGBA of 8 bits, and what the
// extensions before the frame said.
OIIO::ImageSpec gifSpec(int width, int height) {
  OIIO::ImageSpec spec(width, height, 4, OIIO::TypeDesc::UINT8);
  spec.attribute("oiio:ColorSpace", "sRGB");
  return spec;
}

// An extension's sub-block (its length first) read into `spec` as the reader reads it.
void gifExtension(int code, const GifByteType* block, OIIO::ImageSpec& spec) {
  if (code == GRAPHICS_EXT_FUNC_CODE && block[0] >= 4) {
    const int delay = block[2] | block[3] << 8;
    if (delay) {
      const int fps[2] = {100, delay};
      spec.attribute("FramesPerSecond", OIIO::TypeRational, fps);
      spec.attribute("oiio:Movie", 1);
    }
  } else if (code == COMMENT_EXT_FUNC_CODE) {
    spec.attribute("ImageDescription",
                   std::string(reinterpret_cast<const char*>(block + 1), block[0]));
  } else if (code == APPLICATION_EXT_FUNC_CODE && block[0] == 3) {
    const int loops = block[2] | block[3] << 8;
    spec.attribute("gif:LoopCount", loops);
    spec.attribute("oiio:LoopCount", loops);
  }
}

// A GIF file read for giflib (DGifOpen) through a buffer of our own, which also skips a frame's
// LZW data itself, a sub-block at a time: giflib's own reads of them (two reads of its file for
// each sub-block of 255 bytes) took a fifth of a second on a file of 200 MB.
class GifInput {
 public:
  explicit GifInput(const std::string& path) : fd_(::open(path.c_str(), O_RDONLY | O_CLOEXEC)) {}
  ~GifInput() {
    if (fd_ >= 0) ::close(fd_);
  }
  GifInput(const GifInput&) = delete;
  GifInput& operator=(const GifInput&) = delete;
  bool opened() const { return fd_ >= 0; }

  static int read(GifFileType* gif, GifByteType* out, int n) {
    return static_cast<GifInput*>(gif->UserData)->take(out, n);
  }

  // The bytes of a chain of sub-blocks, skipped up to its empty one; -1 where the file ends
  // inside it.
  int64_t skipSubBlocks() {
    int64_t total = 0;
    for (;;) {
      if (at_ == end_ && !fill()) return -1;
      const size_t n = buffer_[at_++];
      if (n == 0) return total;
      for (size_t left = n; left > 0;) {
        if (at_ == end_ && !fill()) return -1;
        const size_t step = std::min(left, end_ - at_);
        at_ += step;
        left -= step;
      }
      total += int64_t(n);
    }
  }

 private:
  int take(GifByteType* out, int n) {
    int got = 0;
    while (got < n) {
      if (at_ == end_ && !fill()) break;
      const size_t step = std::min(size_t(n - got), end_ - at_);
      memcpy(out + got, buffer_.get() + at_, step);
      at_ += step;
      got += int(step);
    }
    return got;
  }
  bool fill() {
    ssize_t n;
    do n = fd_ >= 0 ? ::read(fd_, buffer_.get(), kBuffer) : -1;
    while (n < 0 && errno == EINTR);
    at_ = 0;
    end_ = n > 0 ? size_t(n) : 0;
    return end_ > 0;
  }

  int fd_;
  static constexpr size_t kBuffer = size_t(1) << 18;
  std::unique_ptr<unsigned char[]> buffer_{new unsigned char[kBuffer]};  // (not cleared)
  size_t at_ = 0, end_ = 0;
};

// giflib's words for an error (none for some).
const char* gifError(int error) {
  const char* text = GifErrorString(error);
  return text ? text : "the file is damaged";
}

bool gifFacts(const std::string& path, int subimage, HeaderFacts& facts) {
  GifInput input(path);
  if (!input.opened()) fail("cannot read %s: %s", path.c_str(), strerror(errno));
  int error = 0;
  std::unique_ptr<GifFileType, GifCloser> gif(DGifOpen(&input, GifInput::read, &error));
  if (!gif) fail("cannot read %s: %s", path.c_str(), gifError(error));
  const int w = gif->SWidth, h = gif->SHeight;
  if (w <= 0 || h <= 0 || int64_t(w) * h > maxPixels())
    fail("cannot read %s: the GIF screen size %dx%d is invalid or too large", path.c_str(), w, h);
  facts.format = "gif";
  const bool screenTable = gif->SColorMap != nullptr;
  OIIO::ImageSpec spec = gifSpec(w, h);
  int frames = 0;
  std::string damage;
  for (bool more = true; more;) {
    GifRecordType type = UNDEFINED_RECORD_TYPE;
    if (DGifGetRecordType(gif.get(), &type) == GIF_ERROR) {
      damage = gifError(gif->Error);
      break;
    }
    switch (type) {
      case EXTENSION_RECORD_TYPE: {
        int code = 0;
        GifByteType* block = nullptr;
        if (DGifGetExtension(gif.get(), &code, &block) == GIF_ERROR) {
          damage = gifError(gif->Error);
          more = false;
          break;
        }
        while (block) {
          gifExtension(code, block, spec);
          if (DGifGetExtensionNext(gif.get(), &block) == GIF_ERROR) {
            damage = gifError(gif->Error);
            more = false;
            break;
          }
        }
        break;
      }
      case IMAGE_DESC_RECORD_TYPE: {
        if (DGifGetImageDesc(gif.get()) == GIF_ERROR) {
          damage = gifError(gif->Error);
          more = false;
          break;
        }
        // giflib keeps a copy of every descriptor read (and of its colour table) until the file
        // is closed: let go of at once, so that a file of many frames takes the memory of one.
        GifFreeSavedImages(gif.get());
        gif->ImageCount = 0;
        const GifImageDesc& d = gif->Image;
        spec.attribute("gif:Interlacing", d.Interlace ? 1 : 0);
        if (!d.ColorMap && !screenTable) {
          damage = "Neither local nor global colormap present.";
          more = false;
          break;
        }
        // The LZW data (after its code size, which giflib has read), a block at a time: skipped,
        // never decoded.
        const int64_t bytes = input.skipSubBlocks();
        if (bytes < 0) {
          damage = "the file ends inside a frame's data";
          more = false;
          break;
        }
        // A 12-bit code stands for at most 4096 pixels, so a byte of codes for less than 4096.
        if (int64_t(d.Width) * d.Height > bytes * 4096 + 4096)
          fail("cannot read %s: the GIF header claims %dx%d pixels, more than its %lld bytes can "
               "hold",
               path.c_str(), d.Width, d.Height, static_cast<long long>(bytes));
        if (frames == subimage) facts.spec = spec;
        ++frames;
        spec = gifSpec(w, h);
        break;
      }
      case TERMINATE_RECORD_TYPE: more = false; break;
      default: damage = "the file is damaged"; more = false; break;
    }
  }
  if (frames == 0)
    fail("cannot read %s: the GIF is damaged or ends before its first frame%s%s", path.c_str(),
         damage.empty() ? "" : ": ", damage.c_str());
  facts.subimages = frames;
  return true;
}

// ---- HEIF and AVIF -----------------------------------------------------------------------------

struct HeifContextFree {
  void operator()(heif_context* c) const { heif_context_free(c); }
};
struct HeifHandleRelease {
  void operator()(heif_image_handle* h) const { heif_image_handle_release(h); }
};

[[noreturn]] void heifFailed(const std::string& path, const heif_error& e) {
  fail("cannot read %s: %s", path.c_str(),
       e.message && *e.message ? e.message : "the HEIF file is damaged");
}

bool heifFacts(const std::string& path, int subimage, HeaderFacts& facts) {
  std::unique_ptr<heif_context, HeifContextFree> ctx(heif_context_alloc());
  if (!ctx) throw std::bad_alloc();
  heif_error e = heif_context_read_from_file(ctx.get(), path.c_str(), nullptr);
  if (e.code != heif_error_Ok) heifFailed(path, e);
  heif_item_id primary = 0;
  e = heif_context_get_primary_image_ID(ctx.get(), &primary);
  if (e.code != heif_error_Ok) heifFailed(path, e);
  // The primary picture first, then the others in the file's order (as the reader numbers them).
  const int n = heif_context_get_number_of_top_level_images(ctx.get());
  std::vector<heif_item_id> ids(size_t(std::max(n, 0)));
  if (n > 0) ids.resize(size_t(heif_context_get_list_of_top_level_image_IDs(ctx.get(), ids.data(), n)));
  ids.erase(std::remove(ids.begin(), ids.end(), primary), ids.end());
  ids.insert(ids.begin(), primary);
  facts.format = "heif";
  facts.subimages = int(ids.size());
  // The picture asked for, else the primary one: a file whose primary picture is damaged holds
  // none the readers could give.
  const bool asked = subimage >= 0 && subimage < facts.subimages;
  heif_image_handle* raw = nullptr;
  e = heif_context_get_image_handle(ctx.get(), ids[asked ? size_t(subimage) : 0], &raw);
  if (e.code != heif_error_Ok) heifFailed(path, e);
  std::unique_ptr<heif_image_handle, HeifHandleRelease> handle(raw);
  // The size once the file's turns and flips are applied, as libheif decodes it.
  const int w = heif_image_handle_get_width(handle.get()), h = heif_image_handle_get_height(handle.get());
  if (w <= 0 || h <= 0)
    fail("cannot read %s: the HEIF picture's size %dx%d is invalid", path.c_str(), w, h);
  // Decoded as 8-bit RGB, or RGBA where the picture has alpha.
  const bool alpha = heif_image_handle_has_alpha_channel(handle.get());
  OIIO::ImageSpec spec(w, h, alpha ? 4 : 3, OIIO::TypeDesc::UINT8);
  spec.attribute("oiio:ColorSpace", "sRGB");
  if (alpha && !heif_image_handle_is_premultiplied_alpha(handle.get())) {
    spec.attribute("heif:UnassociatedAlpha", 1);
    spec.attribute("oiio:UnassociatedAlpha", 1);
  }
  const int blocks = heif_image_handle_get_number_of_metadata_blocks(handle.get(), nullptr);
  std::vector<heif_item_id> meta(size_t(std::max(blocks, 0)));
  if (blocks > 0)
    meta.resize(size_t(heif_image_handle_get_list_of_metadata_block_IDs(handle.get(), nullptr,
                                                                        meta.data(), blocks)));
  for (heif_item_id id : meta) {
    const char* type = heif_image_handle_get_metadata_type(handle.get(), id);
    if (!type || strcasecmp(type, "Exif") != 0) continue;
    const size_t size = heif_image_handle_get_metadata_size(handle.get(), id);
    // (A block of EXIF starts with 4 bytes that say where its TIFF header is, which the reader
    // takes to be right after "Exif\0\0".)
    if (size < 10 || size > (size_t(64) << 20)) continue;
    std::vector<uint8_t> data(size);
    if (heif_image_handle_get_metadata(handle.get(), id, data.data()).code != heif_error_Ok)
      continue;
    OIIO::decode_exif(OIIO::cspan<uint8_t>(&data[10], OIIO::cspan<uint8_t>::size_type(size - 10)), spec);
  }
  // libheif applies the turns itself: the picture is given upright.
  spec.erase_attribute("Orientation");
  if (asked) facts.spec = std::move(spec);
  return true;
}

// ---- PNM ---------------------------------------------------------------------------------------

// The bytes of a file read a few at a time from its start.
class HeadReader {
 public:
  explicit HeadReader(const std::string& path) : file_(fopen(path.c_str(), "rbe")) {}
  ~HeadReader() {
    if (file_) fclose(file_);
  }
  bool opened() const { return file_ != nullptr; }
  int byte() {
    ++read_;
    return file_ ? getc(file_) : EOF;
  }
  uint64_t read() const { return read_; }
  uint64_t size() const {
    struct stat st {};
    return file_ && fstat(fileno(file_), &st) == 0 ? uint64_t(st.st_size) : 0;
  }

 private:
  FILE* file_;
  uint64_t read_ = 0;
};

// The most bytes a PNM header takes, comments and all: a header of endless comments is refused
// rather than read to its end.
constexpr uint64_t kMostPnmHeader = uint64_t(1) << 20;

bool pnmBlank(int c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

bool pnmFacts(const std::string& path, int subimage, HeaderFacts& facts) {
  HeadReader file(path);
  if (!file.opened()) return false;  // the reader says why
  const int p = file.byte(), kind = file.byte();
  if (p != 'P' || !(kind == '4' || kind == '5' || kind == '6' || kind == 'F' || kind == 'f'))
    return false;
  const bool floats = kind == 'F' || kind == 'f';
  static const char* const names[] = {"width", "height", "largest value"};
  const int fields = kind == '4' ? 2 : 3;
  int64_t value[2] = {};
  int maxval = 1;
  bool bigEndian = false;  // a float map's
  int c = file.byte();
  for (int i = 0; i < fields; ++i) {
    while (pnmBlank(c) || c == '#') {
      if (c == '#')
        while (c != '\n' && c != '\r' && c != EOF && file.read() <= kMostPnmHeader) c = file.byte();
      else
        c = file.byte();
      if (file.read() > kMostPnmHeader)
        fail("cannot read %s: the PNM header runs past its first megabyte", path.c_str());
    }
    if (i == 2 && floats) {  // the scale, a decimal number whose sign tells the byte order
      std::string scale;
      for (; c != EOF && !pnmBlank(c) && scale.size() < 64; c = file.byte()) scale += char(c);
      char* end = nullptr;
      const double v = strtod(scale.c_str(), &end);
      if (scale.empty() || *end || !std::isfinite(v) || v == 0)
        fail("cannot read %s: the PFM header's scale \"%s\" is no number other than 0",
             path.c_str(), scale.c_str());
      bigEndian = v > 0;
      break;
    }
    if (c < '0' || c > '9')
      fail("cannot read %s: the PNM header has %s where its %s should be", path.c_str(),
           c == EOF ? "the end of the file" : "something else", names[i]);
    int64_t v = 0;
    for (; c >= '0' && c <= '9'; c = file.byte())
      if ((v = v * 10 + (c - '0')) > int64_t(INT32_MAX))
        fail("cannot read %s: the PNM header's %s is too large", path.c_str(), names[i]);
    if (i < 2) {
      value[i] = v;
    } else if (v < 1 || v > 65535) {
      fail("cannot read %s: the PNM header's largest value is %lld, not one of 1 to 65535",
           path.c_str(), static_cast<long long>(v));
    } else {
      maxval = int(v);
    }
  }
  // One blank ends the header; the pixels follow.
  if (!pnmBlank(c))
    fail("cannot read %s: the PNM header does not end with a blank", path.c_str());
  const int w = int(value[0]), h = int(value[1]);
  if (w == 0 || h == 0) fail("cannot read %s: the PNM header's size %dx%d is empty", path.c_str(), w, h);
  // A bit a pixel at the least: a header claiming more is refused before anything is made.
  const uint64_t size = file.size();
  if (uint64_t(w) * uint64_t(h) > (size + 64) * 8)
    fail("cannot read %s: the PNM header claims %dx%d pixels, more than its %llu bytes can hold",
         path.c_str(), w, h, static_cast<unsigned long long>(size));
  facts.format = "pnm";
  facts.subimages = 1;
  if (subimage != 0) return true;
  const int channels = kind == '6' || kind == 'F' ? 3 : 1;
  if (floats) {
    facts.spec = OIIO::ImageSpec(w, h, channels, OIIO::TypeDesc::FLOAT);
    facts.spec.attribute("pnm:bigendian", bigEndian ? 1 : 0);
  } else {
    facts.spec = OIIO::ImageSpec(w, h, channels,
                                 maxval > 255 ? OIIO::TypeDesc::UINT16 : OIIO::TypeDesc::UINT8);
    int bits = 0;
    while ((1 << bits) <= maxval) ++bits;
    // (The bits as a float, as the reader gives them.)
    facts.spec.attribute("oiio:BitsPerSample", float(bits));
    facts.spec.attribute("pnm:binary", 1);
  }
  facts.spec.attribute("oiio:ColorSpace", "Rec709");
  return true;
}

// ---- JPEG 2000 ---------------------------------------------------------------------------------

void quiet(const char*, void*) {}

bool jpeg2000Facts(const std::string& path, bool jp2, int subimage, HeaderFacts& facts) {
  struct Codec {
    opj_codec_t* codec = nullptr;
    opj_stream_t* stream = nullptr;
    opj_image_t* image = nullptr;
    ~Codec() {
      if (image) opj_image_destroy(image);
      if (codec) opj_destroy_codec(codec);
      if (stream) opj_stream_destroy(stream);
    }
  } c;
  c.stream = opj_stream_create_default_file_stream(path.c_str(), OPJ_TRUE);
  c.codec = opj_create_decompress(jp2 ? OPJ_CODEC_JP2 : OPJ_CODEC_J2K);
  if (!c.stream || !c.codec) return false;
  opj_set_info_handler(c.codec, quiet, nullptr);
  opj_set_warning_handler(c.codec, quiet, nullptr);
  opj_set_error_handler(c.codec, quiet, nullptr);
  opj_dparameters_t parameters;
  opj_set_default_decoder_parameters(&parameters);
  if (!opj_setup_decoder(c.codec, &parameters) || !opj_read_header(c.stream, c.codec, &c.image) ||
      !c.image)
    return false;  // the reader says why
  const opj_image_t& image = *c.image;
  // The reader takes grey, RGB and RGBA (left to it otherwise, to refuse).
  const int channels = int(image.numcomps);
  if (channels != 1 && channels != 3 && channels != 4) return false;
  // The reader's picture is the union of its components' rectangles on the grid.
  int64_t x0 = INT64_MAX, y0 = INT64_MAX, x1 = INT64_MIN, y1 = INT64_MIN;
  uint32_t precision = 0;
  for (int i = 0; i < channels; ++i) {
    const opj_image_comp_t& comp = image.comps[i];
    if (comp.dx == 0 || comp.dy == 0) return false;
    const int64_t cx0 = (int64_t(image.x0) + comp.dx - 1) / comp.dx,
                  cy0 = (int64_t(image.y0) + comp.dy - 1) / comp.dy;
    const int64_t cw = (int64_t(image.x1) + comp.dx - 1) / comp.dx - cx0,
                  ch = (int64_t(image.y1) + comp.dy - 1) / comp.dy - cy0;
    x0 = std::min(x0, cx0);
    y0 = std::min(y0, cy0);
    x1 = std::max(x1, cx0 + cw * comp.dx);
    y1 = std::max(y1, cy0 + ch * comp.dy);
    precision = std::max(precision, comp.prec);
  }
  const int64_t w = x1 - x0, h = y1 - y0;
  if (w <= 0 || h <= 0 || w > INT32_MAX || h > INT32_MAX) return false;
  facts.format = "jpeg2000";
  facts.subimages = 1;
  if (subimage != 0) return true;
  facts.spec = OIIO::ImageSpec(int(w), int(h), channels,
                               precision <= 8 ? OIIO::TypeDesc::UINT8 : OIIO::TypeDesc::UINT16);
  facts.spec.attribute("oiio:BitsPerSample", precision);
  facts.spec.attribute("oiio:ColorSpace", "sRGB");
  return true;
}

}  // namespace

bool readHeaderFacts(const std::string& path, int subimage, HeaderFacts& facts) {
  facts = HeaderFacts();
  const std::string ext = extensionOf(path);
  // Types the library does not read are refused by the readers' road, in its words.
  if (unsafeFormat(ext)) return false;
  // (A file that cannot be read is left to the readers' road, which says why.)
  std::vector<unsigned char> head(16);
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  struct stat st {};
  const ssize_t got = fd >= 0 && fstat(fd, &st) == 0 && S_ISREG(st.st_mode)
                          ? read(fd, head.data(), head.size())
                          : -1;
  if (fd >= 0) close(fd);
  head.resize(got > 0 ? size_t(got) : 0);
  if (head.size() >= 6 &&
      (memcmp(head.data(), "GIF87a", 6) == 0 || memcmp(head.data(), "GIF89a", 6) == 0))
    return gifFacts(path, subimage, facts);
  if (head.size() >= 12) {
    const heif_filetype_result heif = heif_check_filetype(head.data(), int(head.size()));
    if (heif == heif_filetype_yes_supported)
      return heifFacts(path, subimage, facts);
    static const unsigned char kJp2[12] = {0, 0, 0, 12, 'j', 'P', ' ', ' ', 13, 10, 0x87, 10};
    if (memcmp(head.data(), kJp2, 12) == 0) return jpeg2000Facts(path, true, subimage, facts);
  }
  if (head.size() >= 4 && head[0] == 0xFF && head[1] == 0x4F && head[2] == 0xFF && head[3] == 0x51)
    return jpeg2000Facts(path, false, subimage, facts);
  // A PNM is taken by the PNM reader where it is named as one (the TGA reader takes some PNM
  // headers for its own).
  if (ext == "pnm" || ext == "ppm" || ext == "pgm" || ext == "pbm" || ext == "pfm")
    return pnmFacts(path, subimage, facts);
  return false;
}

}  // namespace rastcore
