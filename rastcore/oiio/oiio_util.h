// Helpers over OpenImageIO, for the library's own sources only.
#ifndef RASTCORE_OIIO_UTIL_H
#define RASTCORE_OIIO_UTIL_H

#include <OpenImageIO/filesystem.h>
#include <OpenImageIO/imagebuf.h>
#include <OpenImageIO/imageio.h>

#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "rastcore/base/internal.h"
#include "rastcore/base/region.h"

struct WebPAnimEncoder;  // libwebp's (webp/mux.h)

namespace rastcore {

class TiffYcbcrRows;  // tiff_pages.h

// Opens a file to read; the format is found from the content (PNG through our own libpng reader).
std::unique_ptr<OIIO::ImageInput> openInput(const std::string& path);
std::unique_ptr<OIIO::ImageInput> openPng(const std::string& path);
// Fails if a header claims sizes the file cannot hold (GIF, DPX, OpenEXR, JPEG).
void checkClaimedSizes(const std::string& path);
// Fails if the TIFF page whose directory starts at `dir` (0: the first) claims more pixels than
// the `size` bytes of its file can hold.
void checkTiff(const std::string& path, uint64_t dir, uint64_t size);
// One page of a TIFF file opened as a file of its own: the page whose directory starts at
// `offset` (from countSubimages or tiffPageOffsets) is its subimage 0. The TIFF reader finds page n by walking
// the n pages before it, so reading every page through one reader takes time growing with the
// square of their number; this takes the same time for every page.
struct TiffPage {
  std::unique_ptr<OIIO::Filesystem::IOProxy> proxy;  // declared first: it outlives the reader
  std::unique_ptr<OIIO::ImageInput> in;
};
// `checkClaim`: refuse a page claiming more pixels than the file can hold (see checkTiff); a
// reader only asked for the page's description need not.
TiffPage openTiffPage(const std::string& path, uint64_t offset, bool checkClaim = true);
// Where a writer of OpenImageIO's writes the temporary file `tmp`, so that a write that fails
// (a full disk, a quota) is seen with its reason whatever the writer does with the failure: a
// writer that takes a proxy writes through one of ours, which checks every write and the close
// (OpenImageIO's JPEG writer would end the process on a failed write to a file of its own, and
// others report success); the others, and the TIFF writer (which cannot read back what it wrote
// through a proxy, and so writes a file whose directories are lost when it has EXIF data), write
// a file in memory, copied into `tmp` at the end.
// It owns the writer: a writer closes itself when it is destroyed, through the proxy it was
// given, so it goes first (closed if it was not finished), and the proxy after it. `tmp` must
// outlive this.
class OutputTarget {
 public:
  OutputTarget(std::unique_ptr<OIIO::ImageOutput> out, const TempFile& tmp);
  ~OutputTarget();
  OutputTarget(const OutputTarget&) = delete;
  OutputTarget& operator=(const OutputTarget&) = delete;
  OIIO::ImageOutput& out() const { return *out_; }
  // The name the writer opens.
  const std::string& name() const { return name_; }
  // Opens the writer on the target (see ImageOutput::open); false with the writer's error.
  bool open(const OIIO::ImageSpec& spec, OIIO::ImageOutput::OpenMode mode);
  bool open(int subimages, const OIIO::ImageSpec* specs);
  const TempFile& tmp() const { return tmp_; }
  // Fails with the reason if a write has failed so far (called when the writer reports a
  // failure: the reason is the disk's, not the writer's text).
  void check();
  // After the writer's close: everything written is in `tmp`, or this fails with the reason.
  void finish();

 private:
  const TempFile& tmp_;
  // Declared before the writer, so that even without the destructor's own order the writer
  // would be destroyed first.
  std::unique_ptr<OIIO::Filesystem::IOProxy> proxy_;
  std::unique_ptr<OIIO::ImageOutput> out_;
  int memory_ = -1;   // the file in memory of a writer without a proxy
  std::string name_;  // what the writer opens
  bool opened_ = false, finished_ = false;
};
// Keeps the writing of a TIFF of many pages in time growing with their number (the writer walks
// every directory before it to add one): beforeAppend(spec) before each page after the first is
// opened, finish() once the writer is closed, before the target is finished (see
// tiff_append.cpp). It reads and writes the file the writer writes (the target's name).
class TiffAppender {
 public:
  explicit TiffAppender(const OutputTarget& target);
  ~TiffAppender();
  TiffAppender(const TiffAppender&) = delete;
  TiffAppender& operator=(const TiffAppender&) = delete;
  // `spec` is the page about to be appended: it loses what the writer would store as EXIF (the
  // writer puts that on the first page, over the first page's own).
  void beforeAppend(OIIO::ImageSpec& spec);
  void finish();

 private:
  bool readAt(void* buf, size_t size, uint64_t offset);
  uint64_t number(const unsigned char* p, size_t n) const;
  bool readHeader(uint64_t& first);
  int writeHeader(uint64_t dir);  // 0, or the error number

  const OutputTarget& target_;
  std::string path_;
  int fd_ = -1;
  bool bigEndian_ = false, big_ = false, broken_ = false;
  uint64_t first_ = 0;     // the file's first directory
  uint64_t shortcut_ = 0;  // the directory the header names for the writer's walk
};
// The number of subimages of the file `in` has open from `path`. For a TIFF whose chain of pages
// the reader reads as it is, `tiffPages` (if given) gets where each page starts (for
// openTiffPage); it is left empty otherwise.
int countSubimages(OIIO::ImageInput& in, const std::string& path,
                   std::vector<uint64_t>* tiffPages = nullptr);
int countMiplevels(OIIO::ImageInput& in, int subimage);
void seek(OIIO::ImageInput& in, int subimage, int miplevel);
// OpenImageIO's WebP reader leaves the file's EXIF, XMP and ICC profile out: a reader of another
// format is returned as it is, a WebP one wrapped in one that adds them to every spec.
std::unique_ptr<OIIO::ImageInput> withWebpMetadata(std::unique_ptr<OIIO::ImageInput> in,
                                                   const std::string& path);
// Lossy WebP into `file` through libwebp itself (OpenImageIO's writer takes several times longer for the
// same quality, and crashes on grey pictures), keeping the spec's EXIF, XMP and ICC profile. Every
// WebP the library writes goes this way. Fails for a picture larger than WebP holds.
void writeWebp(const TempFile& file, const OIIO::ImageSpec& spec, const void* data,
               const nlohmann::json& config);
// An animated WebP through libwebp's animation encoder, at the config's quality as writeWebp
// writes a still one: add() each frame (all of the first one's size, each shown as long as its
// "FramesPerSecond" says), then finish() writes the animation into `file`, with the first frame's
// metadata and loop count ("oiio:LoopCount"). (The encoder shows a frame the same as the one
// before it as that one, for both their times.)
class WebpAnimation {
 public:
  WebpAnimation(const TempFile& file, const nlohmann::json& config);
  ~WebpAnimation();
  WebpAnimation(const WebpAnimation&) = delete;
  WebpAnimation& operator=(const WebpAnimation&) = delete;
  void add(const OIIO::ImageSpec& spec, const void* data);
  void finish();

 private:
  const TempFile& file_;
  nlohmann::json config_;
  ::WebPAnimEncoder* encoder_ = nullptr;
  OIIO::ImageSpec first_;
  int frames_ = 0;
  int64_t at_ = 0;  // when the next frame starts, in milliseconds
};
// The WebP reader multiplies colour by alpha whatever it is asked: pixels are divided after it.
bool alphaComesMultiplied(const OIIO::ImageInput& in);
// A still WebP file (not an animation) decoded by libwebp itself straight to a k-th of its size
// each way (its rescaler averages what each pixel covers), the rows and columns `edges` says
// left out first, as `channels` (3 or 4, RGBA's colour not multiplied by alpha) into `out`: the
// whole picture is never made. False where the file is no such WebP or cannot be decoded (the
// reader then says why).
bool decodeWebpScaled(const std::string& path, int k, LeftOver edges, int channels,
                      Pixels& out);
// The current subimage's first four channels (at most) as 8-bit pixels. `path` is the file `in`
// reads (a TIFF page of YCbCr is read through TiffYcbcrRows).
Pixels readPixels8(OIIO::ImageInput& in, const std::string& path, int subimage, int miplevel,
                   uint64_t offset = 0);
// As readPixels8, for a picture to be made toW x toH (a thumbnail, a fitted read, in the frame the
// file stores) once it is turned by `orientation`: one of at least four times that each way is
// averaged down by the k x k blocks resize() would average the upright picture by first
// (shrinkFactor; the rows and columns past the last whole block of the upright picture left out)
// as its rows are read, a band at a time, so that the memory taken is the result's and a band's,
// not the picture's (within what each reader holds itself). An interlaced PNG is read from its
// first passes (PngFile::readShrunk), a still WebP decoded by libwebp straight to the size of
// the blocks. The others as readPixels8. (A JPEG 2000 picture is made smaller before its reader
// is opened: see Jpeg2000File.)
// A TGA is decoded by our own reader (readTargaShrunk); a GIF's first frame and a binary PNM of 8
// bits are before their readers are opened (readGifShrunk, readPnmShrunk).
// Some readers hold the whole picture themselves whatever is asked of them, so that this takes
// what they take (measured on pictures of 20000x20000 but where said): TGA stored from the right
// (1.15 GB: the reader decodes the whole picture at the first row), binary PNM of 16 bits (the
// reader reads the whole file as it opens it; text PNM has a reader of ours, pnm_plain.h), a GIF's later frames (1.5 GB: the reader
// makes the whole canvas at 4 bytes a pixel), DDS (290 MB at 8192x8192: the whole texture
// decompressed), HEIF and AVIF (libheif decodes the whole picture: 130 MB at 4216x4216), WebP
// without loss (libwebp's decoder of it keeps every pixel: 980 MB at 16000x16000) and camera RAW
// (LibRaw develops the whole picture).
// `offset`: where the TIFF page's directory starts, if `in` reads it as a file of its own.
Pixels readPixels8For(OIIO::ImageInput& in, const std::string& path, int subimage, int miplevel,
                      int toW, int toH, int orientation, uint64_t offset = 0);
// The subimage's every channel, as floats (as OpenImageIO makes them of the values stored),
// averaged down by k x k blocks (k >= 2; the rows and columns `edges` says left out first) as its
// rows are read, a band at a time (see readPixels8For): a picture of more than 8 bits made
// smaller without its whole. The spec is the subimage's, of the smaller size and of floats.
OIIO::ImageBuf readShrunkValues(OIIO::ImageInput& in, int subimage, int k, LeftOver edges);
// Takes `in`, just opened, to the frame before `subimage` where its reader draws a frame only
// as it is taken through the frames before it (GIF; read.cpp).
void stepToFrame(OIIO::ImageInput& in, int subimage);
// The rows of the region `plan` names (its rectangle in the stored picture) of the subimage's
// first four channels at `miplevel`, as 8-bit pixels, given to `sink` as they are read: a tiled
// picture by the tiles the rectangle touches, a row of them at a time; any other in bands of rows
// (a strip as the file stores it, or some rows) from the rectangle's first row to its last, of
// which only the rectangle's columns are kept. What the reader does for the rows above (a
// reader that cannot seek decodes them) and holds itself is its own (see readPixels8For).
// `offset`: where the TIFF page's directory starts, if `in` reads it as a file of its own.
void readRegionRows(OIIO::ImageInput& in, const std::string& path, int subimage,
                    const RegionPlan& plan, RegionSink& sink, int miplevel = 0,
                    uint64_t offset = 0);
// The rows of the page `in` reads (`offset`: where the page's directory starts, if `in` reads it
// as a file of its own) through our own YCbCr reader, where `in` would read it whole through
// libtiff's RGBA interface; null for any other page.
std::unique_ptr<TiffYcbcrRows> ycbcrRows(OIIO::ImageInput& in, const std::string& path,
                                         int subimage, int miplevel, uint64_t offset = 0);
// A JPEG 2000 file (JP2 or a bare codestream) decoded by OpenJPEG itself at a smaller size
// (jpeg2000.cpp), without OpenImageIO's reader, which decodes the whole picture as it opens it.
class Jpeg2000File {
 public:
  // Its header read; null where it is no JPEG 2000 file or not one whose pixels OpenImageIO's
  // reader gives as stored: grey, RGB or RGBA of unsigned 8-bit components of the picture's size.
  static std::unique_ptr<Jpeg2000File> open(const std::string& path);
  ~Jpeg2000File();
  Jpeg2000File(const Jpeg2000File&) = delete;
  Jpeg2000File& operator=(const Jpeg2000File&) = delete;
  int width() const { return width_; }
  int height() const { return height_; }
  int channels() const { return channels_; }
  // The coarsest of its resolutions still at least a k-th of its size each way: a 2^r-th, r
  // returned (2^r at most k); 0 where it has none coarser than the picture's own.
  int reduction(int k) const;
  // A side of n at the 2^r-th resolution.
  static int reduced(int n, int r) { return int((int64_t(n) + (int64_t(1) << r) - 1) >> r); }
  // The picture at the 2^r-th resolution (r from reduction()), a band of rows at a time so that
  // it is never held whole, each row (channels() bytes a pixel) given to `row`, top first; false
  // where it cannot be decoded (the reader then says why). Once only.
  bool decode(int r, const std::function<void(const unsigned char* row)>& row);

 private:
  Jpeg2000File();
  struct Codec;
  std::unique_ptr<Codec> codec_;
  int width_ = 0, height_ = 0, channels_ = 0;
};
// Our own PNG reader's pixels averaged down by k x k blocks (PngFile::readShrunk) into `out`;
// false where `in` is not our PNG reader (png_read.cpp).
bool readPngShrunk(OIIO::ImageInput& in, int k, LeftOver edges, Pixels& out);
// A TGA (row_readers.cpp) that `in`, just opened, reads at its first subimage, decoded by our own
// reader a row at a time, each k x k block averaged into a pixel of `out` as readPixels8For
// averages the reader's rows: the same pixels. False where the file is one left to `in` (another
// format, or a TGA stored from the right); fails where the file ends before its last row or a
// colour index is past its colour map.
bool readTargaShrunk(OIIO::ImageInput& in, const std::string& path, int k, LeftOver edges,
                     Pixels& out);
// A GIF's first frame as OpenImageIO's reader draws it on its canvas (a canvas of nothing, the
// frame's opaque pixels over it), or a binary PNM's picture of 8 bits (P4, P5, P6) as its reader
// reads it, averaged by the k x k blocks of a picture of its size made toW x toH (`size` is told
// the picture's size and gives that) as the rows are decoded, before the reader is opened: it
// makes the GIF's whole canvas, and reads the whole PNM file, as it opens the file. False where the
// file is left to the reader (another subimage, another format, a binary PNM of 16 bits, a text
// PNM (read by a reader of ours, a row at a time) or one not named as one, or no shrinking to do). The rows of an interlaced frame, or of one that does not
// cover the canvas, are summed into a grid of the blocks. Fails with the reason where the reader
// would fail, and where a colour index is past the GIF's colour table or the PNM file ends before
// its last row.
bool readGifShrunk(const std::string& path, int subimage, int miplevel,
                   const std::function<void(int w, int h, int& toW, int& toH)>& size, Pixels& out);
bool readPnmShrunk(const std::string& path, int subimage, int miplevel,
                   const std::function<void(int w, int h, int& toW, int& toH)>& size, Pixels& out);
// A region of a GIF's first frame as readGifShrunk draws it (see c_read_image_region), its rows
// decoded down to the region's last (all of them for an interlaced frame, whose passes put the
// region together out of order: the region is then kept at its own size until they are done);
// null where the file is left to the reader (another subimage, another format).
unsigned char* readGifRegion(const std::string& path, int subimage, int64_t left, int64_t top,
                             int64_t width, int64_t height, int32_t* length, int32_t* outWidth,
                             int32_t* outHeight);

// What a reader said when it failed, or, where it said nothing, that the file could not be read
// as its kind (never an empty reason).
std::string readerReason(const std::string& said);

// The spec text: {"width","height","nchannels","format","attributes"}.
OIIO::ImageSpec specFromText(const char* text);
// Bytes the pixels of `spec` take; fails if `length` is shorter.
size_t requireData(const OIIO::ImageSpec& spec, const unsigned char* data, int64_t length);
nlohmann::json parseJson(const char* text, size_t size, const char* what);
void setAttributes(OIIO::ImageSpec& spec, const nlohmann::json& attributes);
// Applies a config object ("quality", "compression", "attributes") to an output spec for the
// writer of `format` and a file of the given extension (lower case, without the dot).
void applyConfig(OIIO::ImageSpec& spec, const nlohmann::json& config, const std::string& format,
                 const std::string& extension);

std::unique_ptr<OIIO::ImageOutput> createOutput(const std::string& path);
// The spec a writer accepts: without alpha if the format has none.
OIIO::ImageSpec writableSpec(const OIIO::ImageSpec& spec, const OIIO::ImageOutput& out);

// What each writer holds (writer_limits.cpp): fails, with the limit in words, unless the writer of
// `format` (OpenImageIO's name) holds a picture of width x height of `channels` channels as it is
// handed to the writer (any alpha it cannot hold dropped), or when the format makes no file.
// `extension` names the type in that failure. Formats not in the table hold anything.
void checkWritable(const std::string& format, const std::string& extension, int width, int height,
                   int channels);
// The same for the picture of `spec` written through `out` as the file `path`.
void checkWritable(const OIIO::ImageOutput& out, const std::string& path,
                   const OIIO::ImageSpec& spec);
// The channels the writer of `format` is given for a picture of `channels` (as checkWritable
// counts them): the same where it takes them; 3 for grey and 4 for grey with alpha where it takes
// those only in colour; 0 where it holds no form of the picture.
int writerChannels(const std::string& format, const std::string& extension, int channels);
// The spec the picture of `spec` is written with through `out` as the file `path`: without an
// alpha the writer cannot hold (writableSpec), and grey widened as writerChannels says. The
// pixels of a widened one are the grey value thrice, then the alpha.
OIIO::ImageSpec writerSpec(const OIIO::ImageOutput& out, const std::string& path,
                           const OIIO::ImageSpec& spec);
// False for a format whose writer makes no file (it draws on the terminal, or drops the picture).
bool writesFiles(const std::string& format);

}  // namespace rastcore

#endif
