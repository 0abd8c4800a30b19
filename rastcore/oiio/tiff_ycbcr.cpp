// TIFF pages of YCbCr read a few rows at a time.
//
// OpenImageIO reads YCbCr that is not compressed as JPEG through libtiff's RGBA interface, which
// makes the whole picture at 4 bytes a pixel before it gives a row: a 400-million-pixel page of a
// few hundred kilobytes took 1.6 GB for its thumbnail. Here the page's rows are decoded as the file
// stores them, a row of sampling blocks at a time (libtiff's scanlines, so that even one strip of
// the whole picture is never held), and each pixel made RGB by libtiff's own conversion with the
// page's coefficients and reference black and white, as the RGBA interface makes it.
#include <tiffio.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>

#include "rastcore/oiio/tiff_pages.h"

namespace rastcore {

namespace {

void keepError(thandle_t, void* user, const char* module, const char* fmt, va_list args) {
  auto* error = static_cast<std::string*>(user);
  if (!error->empty()) return;  // the first says what went wrong
  char text[512];
  vsnprintf(text, sizeof text, fmt, args);
  *error = module && *module ? std::string(module) + ": " + text : std::string(text);
}

int keepErrorR(TIFF* tif, void* user, const char* module, const char* fmt, va_list args) {
  keepError(tif, user, module, fmt, args);
  return 1;
}

int dropWarning(TIFF*, void*, const char*, const char*, va_list) { return 1; }

}  // namespace

struct TiffYcbcrRows::State {
  TIFF* tif = nullptr;
  std::string error;
  uint16_t across = 1, down = 1;  // the sampling block
  uint32_t blocks = 0;            // sampling blocks in a row of them
  tmsize_t scanline = 0;          // the bytes of a scanline: a block row's, divided by `down`
  uint32_t nextScanline = 0;
  std::vector<unsigned char> blockRow;
  std::vector<unsigned char> rgb;  // the block row's rows as RGB
  int rowInBlock = 0;              // the next of them to give (down: none made yet)
  // TIFFYCbCrToRGB and its tables after it, as libtiff's RGBA interface sizes them.
  std::vector<long> conversion;

  ~State() {
    if (tif) TIFFClose(tif);
  }
  TIFFYCbCrToRGB* ycbcr() { return reinterpret_cast<TIFFYCbCrToRGB*>(conversion.data()); }
};

TiffYcbcrRows::TiffYcbcrRows() = default;
TiffYcbcrRows::~TiffYcbcrRows() = default;

std::unique_ptr<TiffYcbcrRows> TiffYcbcrRows::open(const std::string& path, int page,
                                                   uint64_t offset) {
  auto rows = std::unique_ptr<TiffYcbcrRows>(new TiffYcbcrRows());
  rows->state_ = std::make_unique<State>();
  State& s = *rows->state_;
  {
    std::unique_ptr<TIFFOpenOptions, void (*)(TIFFOpenOptions*)> options(TIFFOpenOptionsAlloc(),
                                                                         TIFFOpenOptionsFree);
    TIFFOpenOptionsSetErrorHandlerExtR(options.get(), keepErrorR, &s.error);
    TIFFOpenOptionsSetWarningHandlerExtR(options.get(), dropWarning, nullptr);
    // Not mapped: the pages of a mapped file it touches would count as the process's memory.
    s.tif = TIFFOpenExt(path.c_str(), "rm", options.get());
  }
  if (!s.tif) return nullptr;
  if (offset ? !TIFFSetSubDirectory(s.tif, offset) : !TIFFSetDirectory(s.tif, tdir_t(page)))
    return nullptr;
  uint16_t photometric = 0, compression = 0, bits = 0, samples = 0, planar = 0, orientation = 0;
  uint32_t w = 0, h = 0, rowsPerStrip = 0;
  if (TIFFIsTiled(s.tif) || !TIFFGetField(s.tif, TIFFTAG_PHOTOMETRIC, &photometric) ||
      photometric != PHOTOMETRIC_YCBCR || !TIFFGetField(s.tif, TIFFTAG_IMAGEWIDTH, &w) ||
      !TIFFGetField(s.tif, TIFFTAG_IMAGELENGTH, &h))
    return nullptr;
  TIFFGetFieldDefaulted(s.tif, TIFFTAG_COMPRESSION, &compression);
  TIFFGetFieldDefaulted(s.tif, TIFFTAG_BITSPERSAMPLE, &bits);
  TIFFGetFieldDefaulted(s.tif, TIFFTAG_SAMPLESPERPIXEL, &samples);
  TIFFGetFieldDefaulted(s.tif, TIFFTAG_PLANARCONFIG, &planar);
  TIFFGetFieldDefaulted(s.tif, TIFFTAG_ORIENTATION, &orientation);
  TIFFGetFieldDefaulted(s.tif, TIFFTAG_ROWSPERSTRIP, &rowsPerStrip);
  TIFFGetFieldDefaulted(s.tif, TIFFTAG_YCBCRSUBSAMPLING, &s.across, &s.down);
  // JPEG's own YCbCr OpenImageIO reads as RGB; other orientations the RGBA interface turns.
  if (compression == COMPRESSION_JPEG || compression == COMPRESSION_OJPEG || bits != 8 ||
      samples != 3 || planar != PLANARCONFIG_CONTIG || orientation != ORIENTATION_TOPLEFT ||
      w == 0 || h == 0 || w > uint32_t(INT32_MAX) || h > uint32_t(INT32_MAX))
    return nullptr;
  auto sampling = [](uint16_t n) { return n == 1 || n == 2 || n == 4; };
  // (A last row of blocks cut short is not all there in scanlines: libtiff reads none past the
  // picture's last row.)
  if (!sampling(s.across) || !sampling(s.down) || rowsPerStrip % s.down != 0 || h % s.down != 0)
    return nullptr;
  char why[1024];
  if (!TIFFRGBAImageOK(s.tif, why)) return nullptr;  // OpenImageIO refuses it then
  // A scanline is a block row's bytes divided by the block's rows: where that does not divide,
  // the scanlines do not hold the whole block rows.
  s.blocks = (w + s.across - 1) / s.across;
  const uint64_t blockRow = uint64_t(s.blocks) * (uint64_t(s.across) * s.down + 2);
  s.scanline = TIFFScanlineSize(s.tif);
  if (s.scanline <= 0 || blockRow % s.down != 0 || uint64_t(s.scanline) * s.down != blockRow)
    return nullptr;
  float* luma = nullptr;
  float* refBlackWhite = nullptr;
  TIFFGetFieldDefaulted(s.tif, TIFFTAG_YCBCRCOEFFICIENTS, &luma);
  TIFFGetFieldDefaulted(s.tif, TIFFTAG_REFERENCEBLACKWHITE, &refBlackWhite);
  if (!luma || !refBlackWhite || !(luma[1] != 0.0f) || luma[0] != luma[0] || luma[2] != luma[2])
    return nullptr;
  const size_t tables = (sizeof(TIFFYCbCrToRGB) + sizeof(long) - 1) / sizeof(long) * sizeof(long) +
                        4 * 256 * sizeof(TIFFRGBValue) + 2 * 256 * sizeof(int) +
                        3 * 256 * sizeof(int32_t);
  s.conversion.assign((tables + sizeof(long) - 1) / sizeof(long), 0);
  if (TIFFYCbCrToRGBInit(s.ycbcr(), luma, refBlackWhite) < 0) return nullptr;
  s.blockRow.resize(size_t(blockRow));
  s.rgb.resize(size_t(w) * 3 * s.down);
  s.rowInBlock = s.down;
  rows->width_ = int(w);
  rows->height_ = int(h);
  return rows;
}

const std::string& TiffYcbcrRows::error() const { return state_->error; }

bool TiffYcbcrRows::next(unsigned char* rgb) {
  State& s = *state_;
  if (s.rowInBlock == s.down) {
    // The next row of blocks, read a scanline at a time.
    for (int i = 0; i < s.down; ++i, ++s.nextScanline) {
      if (TIFFReadScanline(s.tif, &s.blockRow[size_t(s.scanline) * size_t(i)], s.nextScanline) < 0) {
        if (s.error.empty()) s.error = "unknown reason";
        return false;
      }
    }
    const int across = s.across, down = s.down, w = width_;
    const unsigned char* block = s.blockRow.data();
    for (uint32_t b = 0; b < s.blocks; ++b, block += across * down + 2) {
      const int32_t cb = block[across * down], cr = block[across * down + 1];
      for (int dy = 0; dy < down; ++dy)
        for (int dx = 0; dx < across && int(b) * across + dx < w; ++dx) {
          uint32_t r = 0, g = 0, bl = 0;
          TIFFYCbCrtoRGB(s.ycbcr(), block[dy * across + dx], cb, cr, &r, &g, &bl);
          unsigned char* out = &s.rgb[(size_t(dy) * size_t(w) + size_t(b) * across + dx) * 3];
          out[0] = uint8_t(r);
          out[1] = uint8_t(g);
          out[2] = uint8_t(bl);
        }
    }
    s.rowInBlock = 0;
  }
  memcpy(rgb, &s.rgb[size_t(s.rowInBlock++) * size_t(width_) * 3], size_t(width_) * 3);
  return true;
}

}  // namespace rastcore
