// What each writer of the library can hold, in one table: every road that writes a file asks it
// before a writer is given the picture. A writer handed a picture beyond it does not always say
// so: the JPEG writer's library ends the process, OpenImageIO's WebP writer crashes on grey
// pictures, its DPX writer aborts on two or five channels, and its FITS writer makes files of
// colour pictures one row high that read back as other pictures. (Its GIF writer, which kept the
// low 16 bits of the size and crashed on large areas, writes nothing here: gif_write.cpp does.) So a picture beyond a writer is refused here, with the limit
// in words, and no writer ever sees it. A grey picture (with or without alpha) that a writer takes
// only in colour is not beyond it: the writer is given it as RGB (or RGB with alpha), which holds
// the same picture.
#include <cstring>
#include <string>

#include "rastcore/oiio/oiio_util.h"

namespace rastcore {

namespace {

// Channel counts a writer takes, as bits (1 << n for n channels); kMore: five and more.
constexpr unsigned kGrey = 1u << 1, kGreyAlpha = 1u << 2, kRgb = 1u << 3, kRgba = 1u << 4,
                   kMore = 1u << 5, kAny = kGrey | kGreyAlpha | kRgb | kRgba | kMore;

struct WriterLimit {
  const char* format;  // OpenImageIO's name of the format
  const char* name;    // as people call it
  int mostSide;        // the longest side it holds (0: any the library reads)
  int leastSide;       // the shortest side it holds
  unsigned channels;   // the channel counts it takes, once alpha is dropped where it has none
  bool file;           // false: the writer makes no file
  int leastRowsInColour = 1;  // the fewest rows it holds of a picture of more than one channel
};

// Every writer takes every value type a spec names (8 and 16 bits, half, float), converting
// where it has to. The sides and channels come from the formats themselves and from trying the
// libraries Debian 12 has under OpenImageIO:
// - JPEG: libjpeg's largest frame. WebP: the format's 14 bits (our writer takes any channels).
// - GIF (our giflib writer, gif_write.cpp), TGA, RLA: 16-bit sides; the SGI writer refuses the largest of them. ICO: a byte (0 for 256). Z files: signed 16 bits. Maya
//   IFF: OpenImageIO's writer stops at 8,192.
// - PNG: libpng (which every reader of PNG files here stands on) takes no longer side unless
//   told to.
// - HEIF: x265 fails past 4,216 pixels a side. AVIF (the HEIF writer for .avif): AV1 takes 65,536,
//   but libheif, which every reader of such files here stands on, reads no side past 32,768.
// - JPEG 2000: the writer's six levels of resolution need 32 pixels a side.
// - DPX and JPEG 2000 take neither grey with alpha nor five channels and more (the DPX writer
//   aborts the process on them); GIF (whose palettes are colours), HEIF and Maya IFF colour only; HDR three channels; BMP
//   no grey with alpha; a Z file one channel (depth). Grey goes to those as RGB, grey with alpha
//   as RGB with alpha (writerChannels); nothing holds five channels and more where they do not.
// - FITS: the writer stores the channels as the first axis, and a file of a picture of several
//   channels one row high reads back as another picture (300 x 1 RGB as 3 x 300 grey), as does
//   one of five channels and more (its channels as a side), or one of a side of a million pixels
//   and more.
// - "term" draws the picture on the terminal and "null" drops it: neither is a file.
constexpr WriterLimit kLimits[] = {
    {"jpeg", "JPEG", 65500, 1, kAny, true},
    {"webp", "WebP", 16383, 1, kAny, true},
    {"gif", "GIF", 65535, 1, kRgb | kRgba, true},
    {"png", "PNG", 1000000, 1, kGrey | kGreyAlpha | kRgb | kRgba, true},
    {"targa", "TGA", 65535, 1, kGrey | kGreyAlpha | kRgb | kRgba, true},
    {"sgi", "SGI", 65534, 1, kAny, true},
    {"rla", "RLA", 65535, 1, kAny, true},
    {"ico", "ICO", 256, 1, kGrey | kGreyAlpha | kRgb | kRgba, true},
    {"zfile", "Z", 32767, 1, kGrey, true},
    {"iff", "Maya IFF", 8192, 1, kRgb | kRgba, true},
    {"heif", "HEIF", 4216, 1, kRgb | kRgba, true},
    {"avif", "AVIF", 32768, 1, kRgb | kRgba, true},  // the HEIF writer, for .avif (limitOf)
    {"jpeg2000", "JPEG 2000", 0, 32, kGrey | kRgb | kRgba, true},
    {"dpx", "DPX", 0, 1, kGrey | kRgb | kRgba, true},
    {"hdr", "HDR", 0, 1, kRgb, true},
    {"bmp", "BMP", 0, 1, kGrey | kRgb | kRgba, true},
    {"pnm", "PNM", 0, 1, kGrey | kRgb, true},
    {"tiff", "TIFF", 0, 1, kAny, true},
    {"openexr", "OpenEXR", 0, 1, kAny, true},
    {"fits", "FITS", 999999, 1, kGrey | kGreyAlpha | kRgb | kRgba, true, 2},
    {"term", "terminal", 0, 1, kAny, false},
    {"null", "null", 0, 1, kAny, false},
};

// 65500 as "65,500".
std::string grouped(int64_t n) {
  std::string digits = std::to_string(n), out;
  for (size_t i = 0; i < digits.size(); ++i) {
    if (i > 0 && (digits.size() - i) % 3 == 0) out += ',';
    out += digits[i];
  }
  return out;
}

const char* channelWords(int n) {
  switch (n) {
    case 1: return "grey";
    case 2: return "grey with alpha";
    case 3: return "RGB";
    case 4: return "RGB with alpha";
    default: return nullptr;
  }
}

// "grey, RGB or RGB with alpha" for the counts in `mask`.
std::string channelList(unsigned mask) {
  std::vector<std::string> kinds;
  for (int n = 1; n <= 4; ++n)
    if (mask & (1u << n)) kinds.push_back(channelWords(n));
  if (mask & kMore) kinds.push_back("more channels");
  std::string out;
  for (size_t i = 0; i < kinds.size(); ++i)
    out += (i == 0 ? "" : i + 1 == kinds.size() ? " or " : ", ") + kinds[i];
  return out;
}

// The HEIF writer encodes AV1 for a file named .avif (applyConfig), HEVC for the others.
const WriterLimit* limitOf(const std::string& format, const std::string& extension = "") {
  const std::string key = format == "heif" && extension == "avif" ? "avif" : format;
  for (const WriterLimit& l : kLimits)
    if (key == l.format) return &l;
  return nullptr;
}

}  // namespace

bool writesFiles(const std::string& format) {
  const WriterLimit* l = limitOf(format);
  return !l || l->file;
}

int writerChannels(const std::string& format, const std::string& extension, int channels) {
  const WriterLimit* l = limitOf(format, extension);
  if (!l) return channels;
  const unsigned bit = channels >= 5 ? kMore : 1u << channels;
  if (l->channels & bit) return channels;
  if (channels == 1 && (l->channels & kRgb)) return 3;
  if (channels == 2 && (l->channels & kRgba)) return 4;
  return 0;
}

void checkWritable(const std::string& format, const std::string& extension, int width,
                   int height, int channels) {
  const WriterLimit* l = limitOf(format, extension);
  if (!l) return;
  if (!l->file) fail("files of type .%s cannot be written", extension.c_str());
  const int longest = std::max(width, height), shortest = std::min(width, height);
  if (l->mostSide > 0 && longest > l->mostSide)
    fail("%s holds at most %s pixels a side, and the picture is %s x %s", l->name,
         grouped(l->mostSide).c_str(), grouped(width).c_str(), grouped(height).c_str());
  if (shortest < l->leastSide)
    fail("%s holds pictures of at least %s pixels a side, and the picture is %s x %s", l->name,
         grouped(l->leastSide).c_str(), grouped(width).c_str(), grouped(height).c_str());
  const int given = writerChannels(format, extension, channels);
  if (given == 0) {
    const char* words = channelWords(channels);
    fail("%s holds only %s pictures, and the picture is %s", l->name, channelList(l->channels).c_str(),
         words ? words : (std::to_string(channels) + " channels").c_str());
  }
  if (given > 1 && height < l->leastRowsInColour)
    fail("%s holds pictures of more than one channel only when they are at least %s pixels "
         "high, and the picture is %s x %s, %s", l->name, grouped(l->leastRowsInColour).c_str(),
         grouped(width).c_str(), grouped(height).c_str(), channelWords(given));
}

OIIO::ImageSpec writerSpec(const OIIO::ImageOutput& out, const std::string& path,
                           const OIIO::ImageSpec& spec) {
  OIIO::ImageSpec s = writableSpec(spec, out);
  const int given = writerChannels(out.format_name(), extensionOf(path), s.nchannels);
  if (given <= s.nchannels) return s;
  s.nchannels = given;
  s.channelnames = {"R", "G", "B"};
  if (given == 4) s.channelnames.push_back("A");
  s.alpha_channel = given == 4 ? 3 : -1;
  s.channelformats.clear();
  return s;
}

void checkWritable(const OIIO::ImageOutput& out, const std::string& path,
                   const OIIO::ImageSpec& spec) {
  // The channels the writer is given: without an alpha it cannot hold (writableSpec).
  const int channels = strcmp(out.format_name(), "webp") == 0
                           ? spec.nchannels
                           : writableSpec(spec, out).nchannels;
  checkWritable(out.format_name(), extensionOf(path), spec.width, spec.height, channels);
}

}  // namespace rastcore
