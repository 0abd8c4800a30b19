// Shared pieces of the codec library (no image-library headers here).
#ifndef RASTCORE_INTERNAL_H
#define RASTCORE_INTERNAL_H

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

namespace rastcore {

// A failure with the text c_get_lasterror() reports.
struct Failure : std::runtime_error {
  using std::runtime_error::runtime_error;
};

[[noreturn]] void fail(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void setLastError(const std::string& text);
void clearLastError();
const char* lastError();

// Runs an export's body: clears the last error, turns exceptions into it and into `onError`.
template <typename R, typename F>
R guarded(R onError, F&& body) {
  clearLastError();
  try {
    return body();
  } catch (const std::bad_alloc&) {
    setLastError("out of memory");
  } catch (const std::exception& e) {
    setLastError(e.what());
  } catch (...) {
    setLastError("internal error");
  }
  return onError;
}

void requireText(const char* text, const char* what);

// The pixel limit (width*height) of every decode.
int64_t maxPixels();
void setMaxPixels(int64_t limit);
// Fails unless w, h are positive and w*h is within the limit.
void checkPixelCount(int64_t w, int64_t h);
// Fails unless `bytes` fits a 32-bit length.
int32_t checkedLength(int64_t bytes);

// A buffer handed to the caller: malloc'd so c_free_resource is free().
unsigned char* handOut(const void* bytes, size_t size);
char* handOutText(const std::string& text);

// Whole files.
// The file's bytes, or its first `most` of them.
std::vector<unsigned char> readFile(const std::string& path, size_t most = SIZE_MAX);
bool looksLikeJpeg(const unsigned char* p, size_t n);
std::string extensionOf(const std::string& path);  // lower case, without the dot
// The name of a format that is never read (its reader is not safe on damaged files), given a
// format name or an extension; null for the others.
const char* unsafeFormat(const std::string& formatOrExtension);

// The text of a write into `target` that failed with the error number `err`: where the file
// system is out of room, that there is no space left in the target's folder.
std::string writeFailureText(const std::string& target, int err);
[[noreturn]] void failWriting(const std::string& target, int err);
// The folder of temporary files ($TMPDIR, or /tmp).
std::string tempFolder();
// Removes the temporary files of this library's writers in `folder` whose writer is gone (its
// process ended while it wrote).
void removeLeftovers(const std::string& folder);
// `n` random letters and digits, for names.
std::string randomText(size_t n);
// Writes all `size` bytes at `offset`: 0, or the error number of the failure.
int writeAt(int fd, const void* bytes, size_t size, uint64_t offset);

// A temporary file beside `target`, renamed over it by commit() and removed otherwise. Its name
// (".NAME.part-" and a random part, then the target's extension; NAME shortened, and then the
// extension dropped, as far as the longest name its folder takes asks) carries a mark computed
// from the rest of it, which only this library writes. It is locked while it is in use; making one
// removes the files of the same mark whose writers are gone from its folder, and nothing else.
// Writers write it through descriptors of their own and close them, checked, before commit():
// the lock's descriptor stays open until the file is renamed or removed. It is readable by its
// owner alone until commit() gives it the target's mode, or for a new target the mode the umask
// leaves of 0666. A target that is a symbolic link stays one: the file its links lead to is the one
// replaced (or made), and the temporary file is beside that one.
//
// In a worker, a call's file is made by the front (the worker may create no file): the front grants
// the worker that file (grantOutput), the next TempFile takes it instead of making one, its commit
// leaves the rename to the front and its discard the removal, and a second TempFile of the call
// fails.
class TempFile {
 public:
  explicit TempFile(const std::string& target, const std::string& dir = "");
  ~TempFile();
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  const std::string& path() const { return path_; }
  const std::string& target() const { return target_; }
  // The descriptor the file is held (and locked) by.
  int descriptor() const { return lock_; }
  // Fails with the text of a write into the target that failed with `err`.
  [[noreturn]] void failed(int err) const { failWriting(target_, err); }
  // The file's whole content.
  void write(const void* bytes, size_t size) const;
  // Renames the file over the target; one that replaces a file is synced to the disk first
  // (fdatasync), and fails with the reason if that fails.
  void commit();
  void discard();

 private:
  void unlock();

  std::string target_;
  std::string written_;  // the target, or the file its links lead to
  std::string path_;
  int lock_ = -1;
  bool done_ = false;
  bool granted_ = false;  // made by the front (grantOutput)
};

// The temporary file the front made for a worker's call to write (see TempFile); taken in the
// worker's program alone.
void grantOutput(const std::string& path);

// Whether `name` (a file name, no folder) is the name of a temporary file TempFile made, or of a
// link named as one (which earlier versions made for the HEIF writer).
bool isTempFileName(const std::string& name);

// Writes a temporary file from its start: every write and the close are checked, and a failure
// names the target with its reason. Small writes are gathered.
class FileWriter {
 public:
  explicit FileWriter(const TempFile& tmp);
  ~FileWriter();
  FileWriter(const FileWriter&) = delete;
  FileWriter& operator=(const FileWriter&) = delete;
  void write(const void* bytes, size_t size);
  // Everything written is in the file, and the file is closed; fails otherwise.
  void close();

 private:
  void flush();

  const TempFile& tmp_;
  int fd_ = -1;
  uint64_t at_ = 0;  // where the gathered bytes go
  std::vector<unsigned char> gathered_;
};

// 8-bit interleaved pixels.
struct Pixels {
  int width = 0;
  int height = 0;
  int channels = 0;
  std::vector<unsigned char> data;
};

// Sizes `bytes` to `size` (zeroed), in huge pages where it is new memory (huge_pages.h).
void sizeForPixels(std::vector<unsigned char>& bytes, size_t size);

// EXIF orientation 1..8 applied to the pixels (the size swaps for 5..8).
Pixels orient(Pixels src, int orientation);
// The point (x, y) of a w x h picture turned upright by `orientation` (EXIF's) made the point of
// the picture as stored.
void storedPoint(int orientation, int w, int h, int& x, int& y);
// Whether an EXIF orientation turns the picture a quarter (its width and height trade places).
inline bool swapsSides(int orientation) { return orientation >= 5 && orientation <= 8; }
// Fits inside maxW x maxH (0: free) keeping the aspect ratio; never enlarges.
void fitSize(int w, int h, int maxW, int maxH, int& outW, int& outH);
// Resizes to exactly w x h: a picture of at least four times the size each way is first
// averaged down by shrinkFactor()'s k x k blocks (k >= 2).
Pixels resize(Pixels src, int w, int h);
// The k of the k x k blocks resize() first averages a picture of w x h by on its way to
// toW x toH; under 2, none (0 when a side asked for is not positive). A thumbnail read in bands
// is averaged by the same blocks as its rows come, and so made the pixels resize() would make of
// the whole picture.
int shrinkFactor(int w, int h, int toW, int toH);
// Averages each k x k block of a picture given a row at a time into a pixel; the rows and
// columns past the last whole block are left out (rows() says how many rows it takes). The
// memory taken is the result's and a row of sums, not the picture's.
// With a `step` (2 to k), the picture is known only at every step-th row and column from the
// first (an interlaced PNG's first passes): each row given holds the pixels of columns 0, step,
// 2 * step, ... (width / step rounded up of them), the rows are those of rows 0, step, ..., and
// each block is the average of the pixels known inside it. `phase` moves that grid: the first
// column and row known are phase.x and phase.y (below step; a region cut from such a picture).
// `edges` says which rows and columns are left over: by default the last ones (width % k
// columns, height % k rows); with `leftOver` the first ones instead, on the sides it names.
struct LeftOver {
  bool left = false, top = false;  // the first columns, rows are left out instead of the last
};
struct GridPhase {
  int x = 0, y = 0;
};
class BlockShrinker {
 public:
  BlockShrinker(int width, int height, int channels, int k, int step = 1, LeftOver edges = {},
                GridPhase phase = {});
  // How many rows it takes (of the rows it is given: every step-th of the picture's).
  int rows() const {
    return std::max(0, (skipY_ + out_.height * k_ - phaseY_ + step_ - 1) / step_);
  }
  // The next row: its pixels, channels bytes each.
  void add(const unsigned char* row);
  Pixels take() { return std::move(out_); }

 private:
  Pixels out_;
  int k_, step_, skipY_ = 0, y_ = 0;  // y_: rows given so far
  int phaseY_ = 0;
  int rowsInBlock_ = 0;               // of the block row being summed
  std::vector<int> first_, count_;  // each block column's first pixel in a row given, and how many
  std::vector<uint64_t> sums_;  // a block of k x k samples of 255 passes 32 bits past k = 4104
};
// Where the picture of `orientation` (EXIF's) turned upright leaves its last rows and columns,
// which block averaging leaves out: so that the blocks of the stored picture are those of the
// upright one.
LeftOver leftOverFor(int orientation);
// Gray, gray+alpha, RGB or RGBA to RGBA.
Pixels toRgba(Pixels src);
// toRgba(orient(src, orientation)) written into `dst` (4 bytes a pixel), without either copy.
void orientToRgba(const Pixels& src, int orientation, unsigned char* dst);
// Drops the alpha channel (2 -> 1, 4 -> 3).
Pixels dropAlpha(const Pixels& src);

// What a decode does with a JPEG whose data ends early: fails (refuse), or keeps the rows the
// data holds, the rest grey, and leaves kCutJpegWarning as the call's last error (show). Either
// way it fails when nothing of the picture is there.
enum class CutJpeg { refuse, show };
inline constexpr const char* kCutJpegWarning =
    "the file ends early: only the part of the picture before its end could be read";

// JPEG through libjpeg-turbo. decodeJpeg decodes to `channels` (1, 3 or 4 = RGBA) at the smallest
// scale whose size is at least minW x minH (0 x 0: full size). Returns false for JPEGs it leaves to
// the general path (CMYK); fails for broken data.
bool decodeJpeg(const std::vector<unsigned char>& file, int minW, int minH, int channels, bool fast,
                Pixels& out, CutJpeg cut = CutJpeg::refuse);
// Full size straight into `dst` (w*h*channels bytes); false if the file is not w x h or is CMYK.
bool decodeJpegInto(const std::vector<unsigned char>& file, int channels, int w, int h,
                    unsigned char* dst, CutJpeg cut = CutJpeg::refuse);
// The processors this process may run on (its affinity), at least 1.
int usableCores();
// A large JPEG of one scan decoded as decodeJpegInto does, in strips on several threads
// (jpeg_strips.cpp); false, `dst` then undefined, when it is small, of several scans, CMYK,
// damaged or cut short: the whole picture is to be decoded then.
bool decodeJpegInStrips(const std::vector<unsigned char>& file, int channels, int w, int h,
                        unsigned char* dst);
// Fails when the picture size a JPEG's frame header claims is more than its coded data can hold
// (checked by every decode before anything of that size is made). `file` holds the first `n`
// bytes of a file of `size` bytes.
void checkJpegClaim(const unsigned char* file, size_t n, uint64_t size);
// The frame size; false if the header cannot be read. Fails as checkJpegClaim does.
bool jpegSize(const std::vector<unsigned char>& file, int& w, int& h);
// Whether libjpeg-turbo reads the header (every marker before the first scan) in the first `n`
// bytes of a file.
bool jpegHeaderReads(const unsigned char* file, size_t n);
std::vector<unsigned char> encodeJpeg(const Pixels& px, int quality);
// `fast`: speed before size, for a picture that is read back at once.
std::vector<unsigned char> encodePng(const Pixels& px, bool fast = false);

// A PNG file's chunks around its pixels: the IHDR's 13 bytes, and the whole chunks (length, type,
// data, CRC) before the first IDAT and after the last, IEND left out.
struct PngChunks {
  std::vector<unsigned char> header;
  std::vector<unsigned char> before, after;
};
// False unless `png` is a whole PNG file.
bool splitPngChunks(const std::vector<unsigned char>& png, PngChunks& chunks);
// Writes 8-bit pixels (no interlacing; rows unfiltered, at level 1 each told from the row above)
// into `tmp` with the chunks of `chunks` around them, the IHDR's size set to width x height; the
// rows deflated at zlib `level` in bands on up to eight threads (as many as this thread may run
// on). `stop` is asked between bands; true fails with "cancelled".
void writePngInBands(const TempFile& tmp, const PngChunks& chunks, const unsigned char* px,
                     int width, int height, int channels, int level,
                     const std::function<bool()>& stop);

// The size a request gives in the frame that is shown: both 0, the image's own size; one 0, that
// side follows the aspect ratio; both set, exactly that size.
void requestedSize(int w, int h, int reqW, int reqH, int& outW, int& outH);
// The pixels of a JPEG through libjpeg-turbo at the smallest scale that still covers the request
// (in the stored frame); `need` is told the stored size and orientation and gives the smallest
// size wanted. False if the file is not a JPEG or not one this path decodes (the general path
// then reports what is wrong); fails for broken data. A file that ends early shows what it holds.
bool jpegFastPath(const std::string& path, int subimage, int miplevel, int channels, bool fast,
                  bool wantOrientation, std::vector<unsigned char>& file, Pixels& px,
                  int& orientation,
                  const std::function<void(int w, int h, int o, int& minW, int& minH)>& need);
// The features c_check_format_supports answers of when asked of none, and the names a request's
// comma-separated list gives (blanks around them dropped; those features when it gives none).
inline constexpr const char* kFormatFeatures[] = {"multiimage", "mipmap", "alpha", "exif", "iptc",
                                                  "tiles", "appendsubimage", "thumbnail", "ioproxy"};
std::vector<std::string> featureNames(const char* features);
// The thumbnail of c_read_thumbnail from its pixels (oriented as shown): resized to outW x outH,
// encoded as PNG or JPEG as the option bits say, handed out, the size written back.
unsigned char* handOutThumbnail(Pixels px, int outW, int outH, int32_t option, int32_t* length,
                                int32_t* width, int32_t* height);

// EXIF orientation in JPEG bytes: read (1 if none) and set (adds the tag or the segment).
int jpegOrientation(const std::vector<unsigned char>& file);
// The orientation an EXIF segment's TIFF data (after its "Exif\0\0") holds, 1 if none.
int exifOrientation(const unsigned char* tiff, size_t size);
std::vector<unsigned char> setJpegOrientation(const std::vector<unsigned char>& file,
                                              int orientation);

}  // namespace rastcore

#endif
