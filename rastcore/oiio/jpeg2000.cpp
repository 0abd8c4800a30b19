// JPEG 2000 pictures decoded by OpenJPEG itself at a smaller size.
//
// OpenImageIO's reader decodes the whole picture as it opens the file, 4 bytes a value of each
// component: a thumbnail of a 64-million-pixel picture took 760 MB. A JPEG 2000 codestream holds
// its picture at each halving of its size (the resolutions of its wavelet), and OpenJPEG decodes
// the picture at one of them without the finer ones: a thumbnail or fitted read is decoded here at
// the smallest that is still at least the size the blocks would average the picture down to, which
// takes the memory of that size and a fraction of the time.
#include <openjpeg.h>

#include <algorithm>
#include <cstring>

#include "rastcore/oiio/oiio_util.h"

namespace rastcore {

namespace {

void quiet(const char*, void*) {}

}  // namespace

struct Jpeg2000File::Codec {
  opj_codec_t* codec = nullptr;
  opj_stream_t* stream = nullptr;
  opj_image_t* image = nullptr;
  int levels = 1;  // resolutions
  // The tiles: where the first starts, their size, how many across and down.
  uint32_t tileX0 = 0, tileY0 = 0, tileW = 0, tileH = 0, across = 1, down = 1;
  ~Codec() {
    if (image) opj_image_destroy(image);
    if (codec) opj_destroy_codec(codec);
    if (stream) opj_stream_destroy(stream);
  }
};

Jpeg2000File::Jpeg2000File() = default;
Jpeg2000File::~Jpeg2000File() = default;

std::unique_ptr<Jpeg2000File> Jpeg2000File::open(const std::string& path) {
  // A JP2 file begins with its signature box; a bare codestream with its SOC and SIZ markers.
  const std::vector<unsigned char> head = readFile(path, 12);
  static const unsigned char kJp2[12] = {0, 0, 0, 12, 'j', 'P', ' ', ' ', 13, 10, 0x87, 10};
  const bool jp2 = head.size() == 12 && memcmp(head.data(), kJp2, 12) == 0;
  const bool j2k = head.size() >= 4 && head[0] == 0xFF && head[1] == 0x4F && head[2] == 0xFF &&
                   head[3] == 0x51;
  if (!jp2 && !j2k) return nullptr;
  auto file = std::unique_ptr<Jpeg2000File>(new Jpeg2000File());
  file->codec_ = std::make_unique<Codec>();
  Codec& c = *file->codec_;
  c.stream = opj_stream_create_default_file_stream(path.c_str(), OPJ_TRUE);
  c.codec = opj_create_decompress(jp2 ? OPJ_CODEC_JP2 : OPJ_CODEC_J2K);
  if (!c.stream || !c.codec) return nullptr;
  opj_set_info_handler(c.codec, quiet, nullptr);
  opj_set_warning_handler(c.codec, quiet, nullptr);
  opj_set_error_handler(c.codec, quiet, nullptr);
  opj_dparameters_t parameters;
  opj_set_default_decoder_parameters(&parameters);
  if (!opj_setup_decoder(c.codec, &parameters) || !opj_read_header(c.stream, c.codec, &c.image))
    return nullptr;
  const opj_image_t& image = *c.image;
  // What OpenImageIO's reader reads as stored (grey, RGB or RGBA, its alpha kept as stored):
  // unsigned 8-bit components of the picture's own size from the grid's corner.
  const int channels = int(image.numcomps);
  if ((channels != 1 && channels != 3 && channels != 4) || image.x0 != 0 || image.y0 != 0 ||
      image.x1 == 0 || image.y1 == 0 || image.x1 > uint32_t(INT32_MAX) ||
      image.y1 > uint32_t(INT32_MAX) ||
      (image.color_space != OPJ_CLRSPC_SRGB && image.color_space != OPJ_CLRSPC_GRAY &&
       image.color_space != OPJ_CLRSPC_UNSPECIFIED))
    return nullptr;
  for (int i = 0; i < channels; ++i) {
    const opj_image_comp_t& comp = image.comps[i];
    if (comp.prec != 8 || comp.sgnd || comp.dx != 1 || comp.dy != 1) return nullptr;
  }
  if (opj_codestream_info_v2_t* info = opj_get_cstr_info(c.codec)) {
    if (info->m_default_tile_info.tccp_info)
      c.levels = int(info->m_default_tile_info.tccp_info[0].numresolutions);
    c.tileX0 = info->tx0;
    c.tileY0 = info->ty0;
    c.tileW = info->tdx;
    c.tileH = info->tdy;
    c.across = info->tw;
    c.down = info->th;
    opj_destroy_cstr_info(&info);
  }
  file->width_ = int(image.x1);
  file->height_ = int(image.y1);
  file->channels_ = channels;
  return file;
}

int Jpeg2000File::reduction(int k) const {
  int r = 0;
  while (r + 1 < codec_->levels && (2 << r) <= k) ++r;
  return r;
}

bool Jpeg2000File::decode(int r, const std::function<void(const unsigned char* row)>& row) {
  Codec& c = *codec_;
  if (r < 1 || r >= c.levels || !opj_set_decoded_resolution_factor(c.codec, OPJ_UINT32(r)))
    return false;
  const int w = reduced(width_, r), h = reduced(height_, r);
  std::vector<unsigned char> band;
  // The decoded values of the picture's rows y0 .. y1 (of the resolution decoded) from x0 on,
  // `image` holding them as OpenJPEG left them, into the band.
  auto put = [&](const opj_image_t& image, int x0, int y0, int y1) {
    const int tw = int(image.comps[0].w);
    for (int i = 0; i < channels_; ++i) {
      const opj_image_comp_t& comp = image.comps[i];
      if (int(comp.w) != tw || int(comp.h) != y1 - y0 || !comp.data || x0 + tw > w) return false;
      for (int y = 0; y < y1 - y0; ++y) {
        const OPJ_INT32* from = comp.data + size_t(y) * size_t(tw);
        unsigned char* to = &band[(size_t(y) * size_t(w) + size_t(x0)) * size_t(channels_) + size_t(i)];
        for (int x = 0; x < tw; ++x, ++from, to += channels_)
          *to = uint8_t(*from < 0 ? 0 : *from > 255 ? 255 : *from);
      }
    }
    return true;
  };
  auto give = [&](int rows) {
    for (int y = 0; y < rows; ++y) row(&band[size_t(y) * size_t(w) * size_t(channels_)]);
  };
  if (c.across * c.down > 1) {
    // Tiles: a row of them at a time, each decoded alone (OpenJPEG decodes one area of a picture
    // of several tiles once only).
    for (uint32_t ty = 0; ty < c.down; ++ty) {
      const int64_t top = std::max<int64_t>(0, int64_t(c.tileY0) + int64_t(ty) * c.tileH);
      const int64_t bottom = std::min<int64_t>(height_, int64_t(c.tileY0) + int64_t(ty + 1) * c.tileH);
      const int y0 = reduced(int(top), r), y1 = reduced(int(bottom), r);
      if (y1 <= y0) continue;
      band.assign(size_t(w) * size_t(y1 - y0) * size_t(channels_), 0);
      for (uint32_t tx = 0; tx < c.across; ++tx) {
        const int64_t left = std::max<int64_t>(0, int64_t(c.tileX0) + int64_t(tx) * c.tileW);
        if (!opj_get_decoded_tile(c.codec, c.stream, c.image, ty * c.across + tx) ||
            !put(*c.image, reduced(int(left), r), y0, y1))
          return false;
      }
      give(y1 - y0);
    }
    return true;
  }
  // One tile: bands of some 16 MB of OpenJPEG's values (4 bytes each), their edges on whole
  // pixels of the resolution decoded.
  const int rows = int(std::clamp<int64_t>((int64_t(16) << 20) / (int64_t(w) * channels_ * 4), 16, h));
  for (int y0 = 0; y0 < h; y0 += rows) {
    const int y1 = std::min(h, y0 + rows);
    band.assign(size_t(w) * size_t(y1 - y0) * size_t(channels_), 0);
    if (!opj_set_decode_area(c.codec, c.image, 0, OPJ_INT32(int64_t(y0) << r), OPJ_INT32(width_),
                             OPJ_INT32(std::min<int64_t>(height_, int64_t(y1) << r))) ||
        !opj_decode(c.codec, c.stream, c.image) || !put(*c.image, 0, y0, y1))
      return false;
    give(y1 - y0);
  }
  return opj_end_decompress(c.codec, c.stream);
}

}  // namespace rastcore
