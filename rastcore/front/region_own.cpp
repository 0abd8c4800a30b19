// The front's own region reads (region.h): a JPEG through libjpeg-turbo, which skips the coded
// rows above the region without making their pixels and decodes only the blocks of its columns
// (at the smallest of a half, a quarter and an eighth of its scale that still holds the size
// made), and a PNG through libpng, its rows read down to the region's last (an interlaced one's
// from its first passes where the region is averaged by blocks, else from every pass read once:
// see readPngRegion).
#include <algorithm>
#include <csetjmp>
#include <cstddef>
#include <cstdio>
#include <memory>
#include <vector>

// (jpeglib.h needs size_t and FILE before it.)
#include <jpeglib.h>
#include <jerror.h>
#include <sys/stat.h>

#include "rastcore/base/internal.h"
#include "rastcore/base/png_file.h"
#include "rastcore/base/region.h"

namespace rastcore {

namespace {

struct Errors {
  jpeg_error_mgr mgr;
  jmp_buf back;
  char text[JMSG_LENGTH_MAX] = {};
  bool endedEarly = false;
};

void onError(j_common_ptr info) {
  auto* errors = reinterpret_cast<Errors*>(info->err);
  (*info->err->format_message)(info, errors->text);
  longjmp(errors->back, 1);
}

// Warnings of damaged data are tolerated as a whole decode tolerates them; data that ends early
// shows what came before its end (grey after it), with the warning.
void onMessage(j_common_ptr info, int level) {
  if (level < 0 && info->err->msg_code == JWRN_JPEG_EOF)
    reinterpret_cast<Errors*>(info->err)->endedEarly = true;
}

struct File {
  FILE* f = nullptr;
  ~File() {
    if (f) fclose(f);
  }
};

uint64_t sizeOf(FILE* f) {
  struct stat st {};
  return fstat(fileno(f), &st) == 0 ? uint64_t(st.st_size) : 0;
}

// Decodes what `plan` asks of the JPEG `info` has the header of into `sink`, which is made for
// the scaled plan chosen. Returns after the last row wanted; errors longjmp to the caller.
void cropAndSkip(jpeg_decompress_struct& info, const RegionPlan& plan, int channels,
                 std::unique_ptr<RegionSink>& sink, std::vector<unsigned char>& row) {
  RegionPlan scaled = plan;
  info.scale_denom = 8;
  info.scale_num = 8;
  if (plan.outWidth < plan.width || plan.outHeight < plan.height) {
    // The smallest scale at which the region still has the pixels the size made asks for, of
    // the halving ones (an eighth, a quarter, a half), which libjpeg-turbo decodes fastest and
    // closest to an average of what each pixel covers; past a half, the region's own.
    for (unsigned num = 1; num < 8; num *= 2) {
      info.scale_num = num;
      jpeg_calc_output_dimensions(&info);
      const RegionPlan s = scaledPlan(plan, num / 8.0, int(info.output_width),
                                      int(info.output_height));
      if (s.width >= plan.outWidth && s.height >= plan.outHeight) {
        scaled = s;
        break;
      }
      info.scale_num = 8;
    }
  }
  jpeg_start_decompress(&info);
  // A column more each side where there is one: the upsampling of colour at the crop's edges
  // takes the columns beyond them, which the crop leaves out. (Widened to whole blocks.)
  const int from0 = std::max(0, scaled.x - 1);
  const int to0 = std::min(int(info.output_width), scaled.x + scaled.w + 1);
  JDIMENSION x = JDIMENSION(from0), w = JDIMENSION(to0 - from0);
  jpeg_crop_scanline(&info, &x, &w);
  sink = std::make_unique<RegionSink>(scaled, channels);
  if (scaled.y > 0) jpeg_skip_scanlines(&info, JDIMENSION(scaled.y));
  row.resize(size_t(w) * size_t(channels));
  const size_t from = size_t(scaled.x - int(x)) * size_t(channels);
  while (sink->rowsWanted() > 0 && info.output_scanline < info.output_height) {
    JSAMPROW rows[1] = {row.data()};
    if (jpeg_read_scanlines(&info, rows, 1) != 1) break;
    sink->add(row.data() + from);
  }
}

// False for a file that is no JPEG, or one left to the rest (CMYK, YCCK).
bool jpegRegion(const char* path, int32_t* length, int32_t left, int32_t top, int32_t width,
                int32_t height, int32_t* outWidth, int32_t* outHeight, bool fixOrientation,
                unsigned char*& out) {
  std::vector<unsigned char> head = readFile(path, 3);
  if (!looksLikeJpeg(head.data(), head.size())) return false;
  // The header and the metadata before the pixels; the rows are read from the file as they go.
  head = readFile(path, size_t(1) << 18);
  File file;
  file.f = fopen(path, "rbe");
  if (!file.f) fail("cannot open %s", path);
  checkJpegClaim(head.data(), head.size(), sizeOf(file.f));
  const volatile int orientation = fixOrientation ? jpegOrientation(head) : 1;
  head = {};

  jpeg_decompress_struct info{};
  Errors errors;
  info.err = jpeg_std_error(&errors.mgr);
  errors.mgr.error_exit = onError;
  errors.mgr.emit_message = onMessage;
  // (Made before the jump back is set: a failure inside libjpeg skips no destructor.)
  std::unique_ptr<RegionSink> sink;
  std::vector<unsigned char> row;
  volatile bool declined = false;
  if (setjmp(errors.back)) {
    jpeg_destroy_decompress(&info);
    fail("cannot decode the JPEG: %s", errors.text);
  }
  jpeg_create_decompress(&info);
  // Failures of our own (C++ exceptions) never leave through libjpeg's frames: they end the
  // decode here.
  try {
    jpeg_stdio_src(&info, file.f);
    jpeg_read_header(&info, TRUE);
    if (info.jpeg_color_space == JCS_CMYK || info.jpeg_color_space == JCS_YCCK) {
      declined = true;
    } else {
      checkPixelCount(int64_t(info.image_width), int64_t(info.image_height));
      const int channels = info.num_components == 1 ? 1 : 3;
      info.out_color_space = channels == 1 ? JCS_GRAYSCALE : JCS_RGB;
      const RegionPlan plan =
          planRegion(int(info.image_width), int(info.image_height), orientation, left, top,
                     width, height, *outWidth, *outHeight);
      cropAndSkip(info, plan, channels, sink, row);
    }
  } catch (...) {
    jpeg_destroy_decompress(&info);
    throw;
  }
  jpeg_destroy_decompress(&info);
  if (declined) return false;
  const bool cut = errors.endedEarly;
  out = sink->finish(length, outWidth, outHeight);
  if (cut) setLastError(kCutJpegWarning);
  return true;
}

// False for a file that is no PNG, or one left to the rest (with an orientation of its own,
// which the rest reads, where it is to be applied).
bool pngRegion(const char* path, int32_t* length, int32_t left, int32_t top, int32_t width,
               int32_t height, int32_t* outWidth, int32_t* outHeight, bool fixOrientation,
               unsigned char*& out) {
  const std::vector<unsigned char> head = readFile(path, 8);
  if (!looksLikePng(head.data(), head.size())) return false;
  PngFile file;
  file.skipDataChecksum();  // (the rows are read down to the region's last alone)
  if (!file.open(path)) return false;  // the rest says what is wrong
  const PngFile::Header& h = file.header();
  if (fixOrientation) {
    const PngFile::Metadata m = file.metadata();
    if (!m.exif.empty()) return false;
    for (const auto& text : m.texts)
      if (text.first == "Orientation") return false;
  }
  const RegionPlan plan = planRegion(int(h.width), int(h.height), 1, left, top, width, height,
                                     *outWidth, *outHeight);
  out = readPngRegion(file, plan, length, outWidth, outHeight);
  return true;
}

}  // namespace

bool readOwnRegion(const char* path, int32_t* length, int32_t subimage, int32_t left, int32_t top,
                   int32_t width, int32_t height, int32_t* outWidth, int32_t* outHeight,
                   bool fixOrientation, unsigned char*& out) {
  if (!path || !*path || !length || !outWidth || !outHeight || subimage != 0) return false;
  *length = 0;
  if (unsafeFormat(extensionOf(path))) return false;  // refused by the rest, whatever it holds
  return jpegRegion(path, length, left, top, width, height, outWidth, outHeight, fixOrientation,
                    out) ||
         pngRegion(path, length, left, top, width, height, outWidth, outHeight, fixOrientation,
                   out);
}

}  // namespace rastcore
