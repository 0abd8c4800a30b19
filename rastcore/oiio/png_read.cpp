// PNG files are read through our own libpng reader (png_file.h) behind OpenImageIO's reader
// interface: OpenImageIO's own PNG reader leaves libpng's default handlers in place, which print
// every complaint about a damaged file to stderr. Here a failure's text (with the warnings before
// it) becomes the error of the read; nothing is printed.
#include <OpenImageIO/imageio.h>

#include <cstring>
#include <memory>

#include "rastcore/base/internal.h"
#include "rastcore/oiio/oiio_util.h"
#include "rastcore/base/png_file.h"

// OpenImageIO's EXIF and XMP decoders; their header (tiffutils.h) needs libtiff's headers.
OIIO_NAMESPACE_BEGIN
OIIO_API bool decode_exif(cspan<uint8_t> exif, ImageSpec& spec);
OIIO_API bool decode_xmp(string_view xml, ImageSpec& spec);
OIIO_NAMESPACE_END

namespace rastcore {

namespace {

class PngReader final : public OIIO::ImageInput {
 public:
  PngReader() = default;
  ~PngReader() override { close(); }

  const char* format_name() const override { return "png"; }
  int supports(OIIO::string_view feature) const override {
    return feature == "exif" || feature == "iptc";
  }

  bool open(const std::string& name, OIIO::ImageSpec& newspec) override {
    close();
    if (!file_.open(name)) {
      errorfmt("{}", file_.error());
      return false;
    }
    const PngFile::Header& h = file_.header();
    m_spec = OIIO::ImageSpec(int(h.width), int(h.height), h.channels,
                             h.bitDepth == 16 ? OIIO::TypeDesc::UINT16 : OIIO::TypeDesc::UINT8);
    describe();
    newspec = m_spec;
    return true;
  }

  bool seek_subimage(int subimage, int miplevel) override {
    return subimage == 0 && miplevel == 0 && file_.isOpen();
  }

  bool read_native_scanline(int subimage, int miplevel, int y, int /*z*/, void* data) override {
    if (subimage != 0 || miplevel != 0 || !file_.isOpen()) return false;
    if (y < 0 || y >= m_spec.height) return false;
    if (!file_.readRow(uint32_t(y), data)) {
      errorfmt("{}", file_.error());
      return false;
    }
    return true;
  }

  // The whole picture, native and packed, decoded straight into `data`: an interlaced one is
  // decoded whole anyway, and through the scanlines it would be decoded into a copy of its own
  // first.
  bool read_image(int subimage, int miplevel, int chbegin, int chend, OIIO::TypeDesc format,
                  void* data, OIIO::stride_t xstride, OIIO::stride_t ystride,
                  OIIO::stride_t zstride, OIIO::ProgressCallback progress,
                  void* progressData) override {
    const OIIO::stride_t pixel = OIIO::stride_t(m_spec.pixel_bytes(true));
    const bool whole = subimage == 0 && miplevel == 0 && chbegin == 0 &&
                       chend == m_spec.nchannels &&
                       (format == OIIO::TypeDesc::UNKNOWN || format == m_spec.format) &&
                       (xstride == OIIO::AutoStride || xstride == pixel) &&
                       (ystride == OIIO::AutoStride || ystride == pixel * m_spec.width) &&
                       file_.isOpen() && file_.header().passes > 1;
    if (!whole)
      return ImageInput::read_image(subimage, miplevel, chbegin, chend, format, data, xstride,
                                    ystride, zstride, progress, progressData);
    (void)zstride;
    if (!file_.readAll(data)) {
      errorfmt("{}", file_.error());
      return false;
    }
    return true;
  }

  bool close() override {
    file_.close();
    return true;
  }

  bool shrunk(int k, LeftOver edges, Pixels& out) {
    if (file_.readShrunk(k, out, edges)) return true;
    fail("cannot decode the image: %s", file_.error().c_str());
  }

 private:
  // Channel names, and the metadata chunks read before the pixels (png_file.h names them; the
  // codec library's front, front/front.cpp, lists the same names without OpenImageIO).
  void describe() {
    OIIO::ImageSpec& s = m_spec;
    const int channels = file_.header().channels;
    if (channels <= 2) {
      s.channelnames = channels == 1 ? std::vector<std::string>{"Y"}
                                     : std::vector<std::string>{"Y", "A"};
      s.alpha_channel = channels == 2 ? 1 : -1;
    }
    struct Spec final : PngFile::AttributeSink {
      explicit Spec(OIIO::ImageSpec& spec) : s(spec) {}
      void text(const std::string& name, const std::string& value) override { s.attribute(name, value); }
      void number(const std::string& name, float value) override { s.attribute(name, value); }
      void bytes(const std::string& name, const std::vector<unsigned char>& value) override {
        s.attribute(name, OIIO::TypeDesc(OIIO::TypeDesc::UINT8, int(value.size())), value.data());
      }
      void exif(const std::vector<unsigned char>& tiff) override {
        OIIO::decode_exif(OIIO::cspan<uint8_t>(tiff.data(), tiff.size()), s);
      }
      void xmp(const std::string& packet) override { OIIO::decode_xmp(OIIO::string_view(packet.c_str()), s); }
      OIIO::ImageSpec& s;
    } spec(s);
    PngFile::describe(file_.metadata(), spec);
  }

  PngFile file_;
};

}  // namespace

bool readPngShrunk(OIIO::ImageInput& in, int k, LeftOver edges, Pixels& out) {
  auto* png = dynamic_cast<PngReader*>(&in);
  return png && png->shrunk(k, edges, out);
}

std::unique_ptr<OIIO::ImageInput> openPng(const std::string& path) {
  auto in = std::make_unique<PngReader>();
  OIIO::ImageSpec spec;
  if (!in->open(path, spec)) fail("cannot read %s: %s", path.c_str(), in->geterror().c_str());
  return in;
}

}  // namespace rastcore
