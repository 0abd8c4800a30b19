// PNG files are read through our own libpng reader (png_file.h) behind OpenImageIO's reader
// interface: OpenImageIO's own PNG reader leaves libpng's default handlers in place, which print
// every complaint about a damaged file to stderr. Here a failure's text (with the warnings before
// it) becomes the error of the read; nothing is printed.
#include <OpenImageIO/imageio.h>

#include <cstring>
#include <memory>

#include "rastcore/internal.h"
#include "rastcore/oiio_util.h"
#include "rastcore/png_file.h"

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

  bool close() override {
    file_.close();
    return true;
  }

 private:
  // Channel names, colour space and the metadata chunks read before the pixels (the codec
  // library's front, front/front.cpp, describes the same chunks without OpenImageIO).
  void describe() {
    OIIO::ImageSpec& s = m_spec;
    const int channels = file_.header().channels;
    if (channels <= 2) {
      s.channelnames = channels == 1 ? std::vector<std::string>{"Y"}
                                     : std::vector<std::string>{"Y", "A"};
      s.alpha_channel = channels == 2 ? 1 : -1;
    }
    const PngFile::Metadata m = file_.metadata();
    s.attribute("oiio:ColorSpace", "sRGB");
    if (m.gamma > 0) {
      const float g = float(1.0 / m.gamma);
      s.attribute("oiio:Gamma", g);
      if (g < 2.19f || g > 2.21f) s.attribute("oiio:ColorSpace", g == 1.0f ? "linear" : "GammaCorrected");
    }
    if (!m.iccProfile.empty())
      s.attribute("ICCProfile", OIIO::TypeDesc(OIIO::TypeDesc::UINT8, int(m.iccProfile.size())),
                  m.iccProfile.data());
    if (!m.exif.empty()) OIIO::decode_exif(OIIO::cspan<uint8_t>(m.exif.data(), m.exif.size()), s);
    for (const auto& [key, text] : m.texts) {
      if (key == PngFile::kXmpKey) OIIO::decode_xmp(OIIO::string_view(text.c_str()), s);
      else s.attribute(key, text);
    }
    if (m.xPerUnit && m.yPerUnit) {
      s.attribute("XResolution", m.perMetre ? float(m.xPerUnit) * 0.0254f : float(m.xPerUnit));
      s.attribute("YResolution", m.perMetre ? float(m.yPerUnit) * 0.0254f : float(m.yPerUnit));
      s.attribute("ResolutionUnit", m.perMetre ? "inch" : "none");
      s.attribute("PixelAspectRatio", float(m.yPerUnit) / float(m.xPerUnit));
    }
  }

  PngFile file_;
};

}  // namespace

std::unique_ptr<OIIO::ImageInput> openPng(const std::string& path) {
  auto in = std::make_unique<PngReader>();
  OIIO::ImageSpec spec;
  if (!in->open(path, spec)) fail("cannot read %s: %s", path.c_str(), in->geterror().c_str());
  return in;
}

}  // namespace rastcore
