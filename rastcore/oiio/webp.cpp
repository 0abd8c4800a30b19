// WebP through libwebp itself, with the metadata (EXIF, XMP, ICC profile) that OpenImageIO's
// WebP reader and libwebp's simple encoder both leave out, and animations with their frames'
// times.
#include <OpenImageIO/imagebuf.h>
#include <OpenImageIO/imagebufalgo.h>
#include <OpenImageIO/tiffutils.h>
#include <fcntl.h>
#include <unistd.h>
#include <webp/decode.h>
#include <webp/encode.h>
#include <webp/mux.h>

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstring>

#include "rastcore/oiio/oiio_util.h"

namespace rastcore {

namespace {

uint32_t riffLe32(const unsigned char* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

// Metadata chunks larger than this are left unread (damaged sizes, or no metadata at all).
constexpr uint32_t kMaxWebpMetadataBytes = 16u << 20;

// The longest time a frame of a WebP animation is shown (24 bits of milliseconds), and the time a
// frame is given when its source says none.
constexpr int kMostFrameMs = (1 << 24) - 1, kFrameMs = 100;

// The EXIF, XMP and ICC profile chunks of a WebP file put into `spec`, and the time each frame of
// an animation is shown, in milliseconds (nothing for a still picture). The chunk headers are
// walked one by one; a damaged one ends the walk, keeping what was read before it.
void readWebpMetadata(const std::string& path, OIIO::ImageSpec& spec, std::vector<int>& frameMs) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  auto readAt = [&](void* buf, size_t size, uint64_t offset) {
    size_t got = 0;
    while (got < size) {
      const ssize_t n = ::pread(fd, static_cast<char*>(buf) + got, size - got, off_t(offset + got));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      got += size_t(n);
    }
    return got == size;
  };
  unsigned char riff[12];
  if (readAt(riff, sizeof riff, 0) && memcmp(riff, "RIFF", 4) == 0 &&
      memcmp(riff + 8, "WEBP", 4) == 0) {
    const uint64_t end = uint64_t(riffLe32(riff + 4)) + 8;
    uint64_t at = 12;
    // Each chunk at most once: the first of each kind counts.
    bool exifSeen = false, xmpSeen = false, iccSeen = false;
    unsigned char head[8];
    while (at + 8 <= end && readAt(head, sizeof head, at)) {
      const uint32_t size = riffLe32(head + 4);
      const uint64_t payload = at + 8;
      if (payload + size > end) break;
      bool* seen = memcmp(head, "EXIF", 4) == 0   ? &exifSeen
                   : memcmp(head, "XMP ", 4) == 0 ? &xmpSeen
                   : memcmp(head, "ICCP", 4) == 0 ? &iccSeen
                                                  : nullptr;
      unsigned char frame[16];
      if (memcmp(head, "ANMF", 4) == 0 && size >= 16 && readAt(frame, sizeof frame, payload))
        frameMs.push_back(int(frame[12] | frame[13] << 8 | frame[14] << 16));
      if (seen && !*seen && size > 0 && size <= kMaxWebpMetadataBytes) {
        *seen = true;
        std::vector<unsigned char> data(size);
        if (!readAt(data.data(), size, payload)) break;
        if (seen == &exifSeen) {
          // Some writers keep the "Exif\0\0" of the JPEG segment before the TIFF header.
          size_t skip = size >= 6 && memcmp(data.data(), "Exif\0\0", 6) == 0 ? 6 : 0;
          OIIO::decode_exif(OIIO::cspan<uint8_t>(data.data() + skip, data.size() - skip), spec);
        } else if (seen == &xmpSeen) {
          OIIO::decode_xmp(
              OIIO::string_view(reinterpret_cast<const char*>(data.data()), data.size()), spec);
        } else {
          spec.attribute("ICCProfile", OIIO::TypeDesc(OIIO::TypeDesc::UINT8, int(size)),
                         data.data());
        }
      }
      at = payload + size + (size & 1);
    }
  }
  ::close(fd);
}

// OpenImageIO's WebP reader with the file's metadata added to the spec of every frame, and each
// frame's time as the GIF reader gives it ("FramesPerSecond", a rational).
class WebpReader final : public OIIO::ImageInput {
 public:
  WebpReader(std::unique_ptr<OIIO::ImageInput> in, std::string path)
      : in_(std::move(in)), path_(std::move(path)) {
    readWebpMetadata(path_, metadata_, frameMs_);
    refresh();
  }
  ~WebpReader() override { close(); }

  const char* format_name() const override { return in_->format_name(); }
  int supports(OIIO::string_view feature) const override {
    return feature == "exif" || in_->supports(feature);
  }
  bool open(const std::string&, OIIO::ImageSpec&) override {
    errorfmt("a WebP reader is opened with its file");
    return false;
  }
  bool close() override { return in_->close(); }
  int current_subimage() const override { return in_->current_subimage(); }
  int current_miplevel() const override { return in_->current_miplevel(); }

  bool seek_subimage(int subimage, int miplevel) override {
    if (subimage == in_->current_subimage() && miplevel == in_->current_miplevel()) return true;
    if (!in_->seek_subimage(subimage, miplevel)) return passError();
    refresh();
    return true;
  }
  OIIO::ImageSpec spec(int subimage, int miplevel) override {
    OIIO::ImageSpec s = in_->spec(subimage, miplevel);
    if (s.format != OIIO::TypeDesc::UNKNOWN) addMetadata(s, subimage);
    return s;
  }
  using OIIO::ImageInput::spec;

  bool read_image(int subimage, int miplevel, int chbegin, int chend, OIIO::TypeDesc format,
                  void* data, OIIO::stride_t xstride, OIIO::stride_t ystride,
                  OIIO::stride_t zstride, OIIO::ProgressCallback progress,
                  void* progressData) override {
    if (!seek_subimage(subimage, miplevel)) return false;
    return in_->read_image(subimage, miplevel, chbegin, chend, format, data, xstride, ystride,
                           zstride, progress, progressData) ||
           passError();
  }
  bool read_native_scanline(int subimage, int miplevel, int y, int z, void* data) override {
    return in_->read_native_scanline(subimage, miplevel, y, z, data) || passError();
  }
  bool read_native_scanlines(int subimage, int miplevel, int ybegin, int yend, int z,
                             void* data) override {
    return in_->read_native_scanlines(subimage, miplevel, ybegin, yend, z, data) || passError();
  }
  bool read_native_scanlines(int subimage, int miplevel, int ybegin, int yend, int z,
                             int chbegin, int chend, void* data) override {
    return in_->read_native_scanlines(subimage, miplevel, ybegin, yend, z, chbegin, chend,
                                      data) ||
           passError();
  }

 private:
  void addMetadata(OIIO::ImageSpec& s, int subimage) const {
    for (const auto& p : metadata_.extra_attribs)
      s.attribute(p.name().string(), p.type(), p.data());
    if (subimage >= 0 && size_t(subimage) < frameMs_.size() && frameMs_[size_t(subimage)] > 0) {
      const int perSecond[2] = {1000, frameMs_[size_t(subimage)]};
      s.attribute("FramesPerSecond", OIIO::TypeRational, perSecond);
    }
  }
  void refresh() {
    m_spec = in_->spec();
    addMetadata(m_spec, in_->current_subimage());
  }
  bool passError() {
    errorfmt("{}", in_->geterror());
    return false;
  }

  std::unique_ptr<OIIO::ImageInput> in_;
  std::string path_;
  OIIO::ImageSpec metadata_;
  std::vector<int> frameMs_;
};

// The metadata of `spec` as the chunks of a WebP file: EXIF as OpenImageIO's writers store it
// (a TIFF header first, no "Exif" prefix), XMP without what the EXIF holds, and the profile.
void addWebpMetadata(WebPMux* mux, const OIIO::ImageSpec& spec) {
  auto set = [&](const char* fourcc, const void* bytes, size_t size) {
    WebPData chunk{static_cast<const uint8_t*>(bytes), size};
    if (WebPMuxSetChunk(mux, fourcc, &chunk, 1) != WEBP_MUX_OK)
      fail("cannot add the %s metadata to the WebP image", fourcc);
  };
  std::vector<char> exif;
  OIIO::encode_exif(spec, exif, OIIO::endian::little);
  // An empty block is the header and a directory of no entries.
  if (exif.size() >= 10) {
    const uint32_t first = riffLe32(reinterpret_cast<const unsigned char*>(exif.data()) + 4);
    const bool entries = first + 2 <= exif.size() && (exif[first] || exif[first + 1]);
    if (entries) set("EXIF", exif.data(), exif.size());
  }
  const std::string xmp = OIIO::encode_xmp(spec, true);
  if (!xmp.empty()) set("XMP ", xmp.data(), xmp.size());
  const OIIO::ParamValue* icc = spec.find_attribute("ICCProfile");
  if (icc && icc->type().basetype == OIIO::TypeDesc::UINT8 && icc->datasize() > 0)
    set("ICCP", icc->data(), icc->datasize());
}

// The pixels as 8-bit RGB or RGBA, which is what libwebp takes: grey is spread to three
// channels, other value types converted, channels past the fourth dropped.
std::vector<unsigned char> webpPixels(const OIIO::ImageSpec& spec, const void* data,
                                      int& channels) {
  const int n = spec.nchannels;
  const bool alpha = n == 2 || n >= 4;
  channels = alpha ? 4 : 3;
  OIIO::ImageSpec inSpec(spec.width, spec.height, n, spec.format);
  OIIO::ImageBuf src(inSpec, const_cast<void*>(data));
  std::vector<int> order = n <= 2 ? std::vector<int>{0, 0, 0} : std::vector<int>{0, 1, 2};
  if (alpha) order.push_back(n == 2 ? 1 : 3);
  OIIO::ImageBuf picked;
  if (!OIIO::ImageBufAlgo::channels(picked, src, channels, order))
    fail("cannot prepare the WebP pixels: %s", picked.geterror().c_str());
  std::vector<unsigned char> px(size_t(spec.width) * size_t(spec.height) * size_t(channels));
  if (!picked.get_pixels(picked.roi(), OIIO::TypeDesc::UINT8, px.data()))
    fail("cannot prepare the WebP pixels: %s", picked.geterror().c_str());
  return px;
}

// libwebp's default settings at the config's quality (75 unless it says), what WebPEncodeRGB
// uses, with its second thread on: the same bytes, sooner.
WebPConfig webpSettings(const nlohmann::json& config) {
  float quality = 75.0f;
  if (config.contains("quality")) quality = config["quality"].get<float>();
  WebPConfig settings;
  if (!WebPConfigPreset(&settings, WEBP_PRESET_DEFAULT, quality)) fail("cannot encode the WebP image");
  settings.thread_level = 1;
  return settings;
}

// The pixels of `spec` into `picture`, whose size is set to theirs.
void importPixels(WebPPicture& picture, const OIIO::ImageSpec& spec, const void* data) {
  std::vector<unsigned char> converted;
  int channels = spec.nchannels;
  const uint8_t* px = static_cast<const uint8_t*>(data);
  if (spec.format != OIIO::TypeDesc::UINT8 || (channels != 3 && channels != 4)) {
    converted = webpPixels(spec, data, channels);
    px = converted.data();
  }
  picture.width = spec.width;
  picture.height = spec.height;
  const int stride = spec.width * channels;
  const int imported = channels == 4 ? WebPPictureImportRGBA(&picture, px, stride)
                                     : WebPPictureImportRGB(&picture, px, stride);
  if (!imported) fail("cannot encode the WebP image: out of memory");
}

// A WebP file's bytes with the metadata of `spec` added, written into `file`.
void writeWithMetadata(const TempFile& file, const WebPData& image, const OIIO::ImageSpec& spec) {
  std::unique_ptr<WebPMux, void (*)(WebPMux*)> mux(WebPMuxCreate(&image, 0), WebPMuxDelete);
  if (!mux) fail("cannot encode the WebP image");
  addWebpMetadata(mux.get(), spec);
  WebPData assembled{};
  if (WebPMuxAssemble(mux.get(), &assembled) != WEBP_MUX_OK) {
    WebPDataClear(&assembled);
    fail("cannot encode the WebP image");
  }
  std::unique_ptr<WebPData, void (*)(WebPData*)> whole(&assembled, WebPDataClear);
  file.write(assembled.bytes, assembled.size);
}

// How long a frame of `spec` is shown, in milliseconds: as its "FramesPerSecond" says (a GIF's
// or a WebP's frame, as their readers give it), kFrameMs if it says nothing.
int frameMsOf(const OIIO::ImageSpec& spec) {
  const OIIO::ParamValue* p = spec.find_attribute("FramesPerSecond");
  double ms = -1;
  if (p && p->type() == OIIO::TypeRational) {
    const int* r = static_cast<const int*>(p->data());
    if (r[0] > 0 && r[1] >= 0) ms = 1000.0 * r[1] / r[0];
  } else if (p && p->type() == OIIO::TypeFloat) {
    const float perSecond = *static_cast<const float*>(p->data());
    if (perSecond > 0) ms = 1000.0 / perSecond;
  }
  if (!(ms >= 0)) return kFrameMs;
  return int(std::min<double>(std::lround(ms), kMostFrameMs));
}

}  // namespace

std::unique_ptr<OIIO::ImageInput> withWebpMetadata(std::unique_ptr<OIIO::ImageInput> in,
                                                   const std::string& path) {
  if (!in || strcmp(in->format_name(), "webp") != 0) return in;
  return std::make_unique<WebpReader>(std::move(in), path);
}

void writeWebp(const TempFile& file, const OIIO::ImageSpec& spec, const void* data,
               const nlohmann::json& config) {
  checkWritable("webp", extensionOf(file.target()), spec.width, spec.height, spec.nchannels);
  WebPConfig settings = webpSettings(config);
  WebPPicture picture;
  if (!WebPPictureInit(&picture)) fail("cannot encode the WebP image");
  std::unique_ptr<WebPPicture, void (*)(WebPPicture*)> ownedPicture(&picture, WebPPictureFree);
  WebPMemoryWriter writer;
  WebPMemoryWriterInit(&writer);
  std::unique_ptr<WebPMemoryWriter, void (*)(WebPMemoryWriter*)> ownedWriter(&writer,
                                                                             WebPMemoryWriterClear);
  picture.writer = WebPMemoryWrite;
  picture.custom_ptr = &writer;
  importPixels(picture, spec, data);
  if (!WebPEncode(&settings, &picture)) fail("cannot encode the WebP image");
  ownedPicture.reset();
  if (writer.size == 0) fail("cannot encode the WebP image");
  writeWithMetadata(file, WebPData{writer.mem, writer.size}, spec);
}

WebpAnimation::WebpAnimation(const TempFile& file, const nlohmann::json& config)
    : file_(file), config_(config) {}

WebpAnimation::~WebpAnimation() {
  if (encoder_) WebPAnimEncoderDelete(encoder_);
}

void WebpAnimation::add(const OIIO::ImageSpec& spec, const void* data) {
  if (!encoder_) {
    checkWritable("webp", extensionOf(file_.target()), spec.width, spec.height, spec.nchannels);
    WebPAnimEncoderOptions options;
    if (!WebPAnimEncoderOptionsInit(&options)) fail("cannot encode the WebP animation");
    options.anim_params.loop_count = std::max(0, spec.get_int_attribute("oiio:LoopCount", 0));
    encoder_ = WebPAnimEncoderNew(spec.width, spec.height, &options);
    if (!encoder_) fail("cannot encode the WebP animation: out of memory");
    first_ = spec;
  } else if (spec.width != first_.width || spec.height != first_.height) {
    fail("cannot write %s: the frames of a WebP animation are all of one size, and frame %d is "
         "%dx%d where the first is %dx%d",
         file_.target().c_str(), frames_ + 1, spec.width, spec.height, first_.width,
         first_.height);
  }
  WebPConfig settings = webpSettings(config_);
  WebPPicture picture;
  if (!WebPPictureInit(&picture)) fail("cannot encode the WebP animation");
  std::unique_ptr<WebPPicture, void (*)(WebPPicture*)> ownedPicture(&picture, WebPPictureFree);
  picture.use_argb = 1;  // what the animation encoder works in
  importPixels(picture, spec, data);
  if (!WebPAnimEncoderAdd(encoder_, &picture, int(at_), &settings))
    fail("cannot encode the WebP animation: %s", WebPAnimEncoderGetError(encoder_));
  at_ += frameMsOf(spec);
  if (at_ > INT_MAX) fail("cannot encode the WebP animation: it lasts too long");
  ++frames_;
}

void WebpAnimation::finish() {
  if (!encoder_) fail("internal error: a WebP animation without frames");
  WebPData image{};
  if (!WebPAnimEncoderAdd(encoder_, nullptr, int(at_), nullptr) ||
      !WebPAnimEncoderAssemble(encoder_, &image)) {
    WebPDataClear(&image);
    fail("cannot encode the WebP animation: %s", WebPAnimEncoderGetError(encoder_));
  }
  std::unique_ptr<WebPData, void (*)(WebPData*)> owned(&image, WebPDataClear);
  writeWithMetadata(file_, image, first_);
}

bool decodeWebpScaled(const std::string& path, int k, LeftOver edges, int channels,
                      Pixels& out) {
  if (k < 2 || (channels != 3 && channels != 4)) return false;
  const std::vector<unsigned char> file = readFile(path);
  WebPDecoderConfig config;
  if (!WebPInitDecoderConfig(&config) ||
      WebPGetFeatures(file.data(), file.size(), &config.input) != VP8_STATUS_OK ||
      config.input.has_animation || (channels == 4) != bool(config.input.has_alpha))
    return false;
  // The whole blocks alone, each averaged into a pixel: what is left over cropped first.
  const int fullW = config.input.width, fullH = config.input.height;
  const int w = fullW / k, h = fullH / k;
  if (w < 1 || h < 1) return false;
  config.options.use_cropping = 1;
  config.options.crop_left = edges.left ? fullW % k : 0;
  config.options.crop_top = edges.top ? fullH % k : 0;
  config.options.crop_width = w * k;
  config.options.crop_height = h * k;
  Pixels px;
  px.width = w;
  px.height = h;
  px.channels = channels;
  sizeForPixels(px.data, size_t(w) * size_t(h) * size_t(channels));
  config.options.use_scaling = 1;
  config.options.scaled_width = w;
  config.options.scaled_height = h;
  config.output.colorspace = channels == 4 ? MODE_RGBA : MODE_RGB;
  config.output.is_external_memory = 1;
  config.output.u.RGBA.rgba = px.data.data();
  config.output.u.RGBA.stride = w * channels;
  config.output.u.RGBA.size = px.data.size();
  const bool ok = WebPDecode(file.data(), file.size(), &config) == VP8_STATUS_OK;
  WebPFreeDecBuffer(&config.output);
  if (!ok) return false;
  out = std::move(px);
  return true;
}

}  // namespace rastcore
