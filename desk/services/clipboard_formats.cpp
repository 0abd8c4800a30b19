/*
 * Converts clipboard data in both directions between blocks in the Windows layouts and what a
 * Linux desktop exchanges: UTF-8 and Latin-1 text, HTML, image files and URI lists. Each function
 * takes a whole block or text and returns a new one, with no state kept between calls. Pictures
 * meet in RgbaImage: a bitmap block or an image file is decoded into it, and a bitmap block or a
 * PNG is written from it. The bitmap and file-list readers compare header sizes and offsets with
 * the block before they follow them.
 */
#include "desk/services/clipboard_formats.h"

#include <cstdio>
#include <cstring>
#include <limits>

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <glib.h>

#include "desk/detail/codec.h"
#include "vesk/utf.h"

namespace desk::services {
namespace {

// Uses memcpy because a field may not be aligned for a uint32_t. Nothing is checked here: the
// caller makes sure that at + 4 lies within the block.
uint32_t u32(std::string_view b, size_t at) {
  uint32_t v = 0;
  std::memcpy(&v, b.data() + at, 4);
  return v;
}

// Overwrites in place and never grows the string, so the block must already have its full size.
void put32(std::string& b, size_t at, uint32_t v) { std::memcpy(b.data() + at, &v, 4); }
void put16(std::string& b, size_t at, uint16_t v) { std::memcpy(b.data() + at, &v, 2); }

constexpr uint32_t kBiRgb = 0;
constexpr uint32_t kBiBitfields = 3;

// The shift and width of a colour mask, for reading a BI_BITFIELDS pixel.
struct Channel {
  uint32_t mask = 0;
  int shift = 0;
  int bits = 0;
  // Brings a channel to 0..255. One of 8 bits or more loses its low bits; a narrower one is
  // stretched so that its maximum becomes 255: with 5 bits, 31 gives 255 and 16 gives 16 * 255 /
  // 31 = 131.
  uint8_t read(uint32_t pixel, uint8_t absent) const {
    if (mask == 0) return absent;
    const uint32_t v = (pixel & mask) >> shift;
    if (bits >= 8) return static_cast<uint8_t>(v >> (bits - 8));
    return static_cast<uint8_t>((v * 255u) / ((1u << bits) - 1u));
  }
};

// Counts the zeros below the mask for the shift, then the ones for the width: 0x0000FF00 gives
// shift 8 and 8 bits.
Channel channelOf(uint32_t mask) {
  Channel c;
  c.mask = mask;
  // A zero mask has no 1 bit to stop the loop below, which would never end.
  if (mask == 0) return c;
  while (!(mask & 1u)) {
    mask >>= 1;
    ++c.shift;
  }
  while (mask & 1u) {
    mask >>= 1;
    ++c.bits;
  }
  return c;
}

}  // namespace

std::string utf8FromUnicodeBlock(std::string_view block) {
  // Halving the size drops an odd last byte. A block without a NUL is used to its end.
  std::u16string units(block.size() / 2, u'\0');
  std::memcpy(units.data(), block.data(), units.size() * 2);
  const size_t end = units.find(u'\0');
  if (end != std::u16string::npos) units.resize(end);
  return detail::utf16ToUtf8(units);
}

std::string unicodeBlockFromUtf8(std::string_view text) {
  std::u16string units = detail::utf8ToUtf16(text);
  units.push_back(u'\0');
  // The size includes the NUL pushed above, so "A" becomes 4 bytes.
  return std::string(reinterpret_cast<const char*>(units.data()), units.size() * 2);
}

std::string textFromNarrowBlock(std::string_view block) {
  const size_t end = block.find('\0');
  return std::string(block.substr(0, end));
}

std::string latin1FromUtf8(std::string_view text) {
  std::string out;
  for (char16_t c : detail::utf8ToUtf16(text)) {
    if (Vesk::utf::isLowSurrogate(c)) continue;  // the second half of a pair: one character
    // A high surrogate is above 0xFF as well, so it supplies the single '?' for its pair.
    out += c < 0x100 ? static_cast<char>(c) : '?';
  }
  return out;
}

std::string utf8FromLatin1(std::string_view text) {
  std::u16string units;
  // Latin-1 bytes equal the first 256 code points. The cast keeps 0xE9 as U+00E9, where a signed
  // char would widen to 0xFFE9.
  for (char c : text) units.push_back(static_cast<unsigned char>(c));
  return detail::utf16ToUtf8(units);
}

std::string htmlFromHtmlFormat(std::string_view block) {
  block = block.substr(0, block.find('\0'));
  // Reads the decimal number right after a header key, a byte offset from the block's start. A
  // value that does not begin with a digit, such as "-1", counts as missing.
  const auto offset = [&](const char* key) -> std::optional<size_t> {
    const size_t at = block.find(key);
    if (at == std::string_view::npos) return std::nullopt;
    size_t i = at + std::strlen(key);
    size_t value = 0;
    bool any = false;
    // The bound on value prevents overflow: below 2^40, ten times it plus nine still fits in 64
    // bits.
    while (i < block.size() && block[i] >= '0' && block[i] <= '9' && value < (size_t{1} << 40)) {
      value = value * 10 + static_cast<size_t>(block[i++] - '0');
      any = true;
    }
    if (!any) return std::nullopt;
    return value;
  };
  // The fragment that was copied, when the header marks it; else the whole document.
  const auto fragmentStart = offset("StartFragment:");
  const auto fragmentEnd = offset("EndFragment:");
  if (fragmentStart && fragmentEnd && *fragmentStart <= *fragmentEnd &&
      *fragmentEnd <= block.size()) {
    return std::string(block.substr(*fragmentStart, *fragmentEnd - *fragmentStart));
  }
  const auto start = offset("StartHTML:");
  const auto end = offset("EndHTML:");
  if (start && end && *start <= *end && *end <= block.size()) {
    return std::string(block.substr(*start, *end - *start));
  }
  // A usable start without a usable end takes everything up to the end of the block.
  if (start && *start <= block.size()) return std::string(block.substr(*start));
  // No header at all: the block is the HTML.
  if (block.rfind("Version:", 0) != 0) return std::string(block);
  // The header is there but its offsets are of no use, so the HTML is taken to begin at the first
  // '<'.
  const size_t tag = block.find('<');
  return tag == std::string_view::npos ? std::string() : std::string(block.substr(tag));
}

std::string htmlFormatFromHtml(std::string_view html) {
#define PEL_HTML_HEADER                                                              \
  "Version:0.9\r\nStartHTML:%010zu\r\nEndHTML:%010zu\r\nStartFragment:%010zu\r\n" \
  "EndFragment:%010zu\r\n"
  const std::string startMark = "<!--StartFragment-->";
  const std::string endMark = "<!--EndFragment-->";
  // Every number is ten digits wide, so the header's length does not depend on them.
  char probe[256];
  // Prints the header with zeros just to measure it: 105 bytes.
  const size_t header = static_cast<size_t>(std::snprintf(probe, sizeof probe, PEL_HTML_HEADER, size_t{0},
                                                          size_t{0}, size_t{0}, size_t{0}));
  const std::string body = "<html><body>" + startMark + std::string(html) + endMark +
                           "</body></html>";
  // 12 is the length of "<html><body>". After the 105-byte header and the 20-byte start mark the
  // fragment begins at 137, so "<b>x</b>" ends at 145.
  const size_t startFragment = header + 12 + startMark.size();
  const size_t endFragment = startFragment + html.size();
  char head[256];
  std::snprintf(head, sizeof head, PEL_HTML_HEADER, header, header + body.size(), startFragment,
                endFragment);
  return std::string(head) + body;
#undef PEL_HTML_HEADER
}

std::optional<RgbaImage> imageFromDib(std::string_view block, bool v5) {
  if (block.size() < 40) return std::nullopt;
  // The block's own size field is followed only for V5; a CF_DIB header is taken as 40 bytes.
  const uint32_t headerSize = v5 ? u32(block, 0) : 40;
  if (headerSize < 40 || headerSize > block.size()) return std::nullopt;
  const auto width = static_cast<int32_t>(u32(block, 4));
  const auto rawHeight = static_cast<int32_t>(u32(block, 8));
  uint16_t bitCount = 0;
  std::memcpy(&bitCount, block.data() + 14, 2);
  const uint32_t compression = u32(block, 16);
  // The smallest int32_t is refused because negating it below would overflow. Other negative
  // heights are valid and mean rows stored from the top down.
  if (width <= 0 || rawHeight == 0 || rawHeight == std::numeric_limits<int32_t>::min()) {
    return std::nullopt;
  }
  const bool topDown = rawHeight < 0;
  const uint32_t height = static_cast<uint32_t>(topDown ? -rawHeight : rawHeight);
  size_t pixelsAt = headerSize;
  Channel red = channelOf(0x00FF0000), green = channelOf(0x0000FF00), blue = channelOf(0x000000FF),
          alpha = channelOf(0xFF000000);
  if (compression == kBiBitfields) {
    if (bitCount != 32) return std::nullopt;
    // Masks inside a header big enough to hold them (V4, V5), else right after it.
    size_t masksAt = 40;
    // With a 40-byte header the masks take bytes 40 to 51 and the pixels begin at 52. With a
    // 124-byte header the masks are also at 40, but the pixels begin at 124.
    if (headerSize < 52) {
      masksAt = headerSize;
      pixelsAt = headerSize + 12;
    }
    if (masksAt + 12 > block.size()) return std::nullopt;
    red = channelOf(u32(block, masksAt));
    green = channelOf(u32(block, masksAt + 4));
    blue = channelOf(u32(block, masksAt + 8));
    // The alpha mask ends at byte 56, so a shorter header has none. The zero mask then makes every
    // pixel opaque through read().
    alpha = channelOf(headerSize >= 56 ? u32(block, 52) : 0);
  } else if (compression != kBiRgb || (bitCount != 32 && bitCount != 24)) {
    return std::nullopt;
  }
  // 24-bit rows are padded to a multiple of 4 bytes: width 5 needs 15 and takes 16. The arithmetic
  // is 64-bit so that a large width cannot wrap and pass the size check.
  const uint64_t stride =
      bitCount == 32 ? uint64_t{4} * static_cast<uint32_t>(width)
                     : ((uint64_t{3} * static_cast<uint32_t>(width) + 3) / 4) * 4;
  // pixelsAt is tested first so that the subtraction cannot wrap. Past this check every row read
  // below lies inside the block.
  if (pixelsAt > block.size() || stride * height > block.size() - pixelsAt) return std::nullopt;
  if (uint64_t{4} * static_cast<uint32_t>(width) * height > (uint64_t{1} << 32)) {
    return std::nullopt;
  }
  RgbaImage image;
  image.width = static_cast<uint32_t>(width);
  image.height = height;
  image.pixels.resize(size_t{4} * image.width * height);
  const auto* src = reinterpret_cast<const uint8_t*>(block.data() + pixelsAt);
  for (uint32_t row = 0; row < height; ++row) {
    // Bottom-up rows are turned over: with height 3, output rows 0, 1, 2 come from stored rows 2,
    // 1, 0.
    const uint32_t from = topDown ? row : height - 1 - row;
    const uint8_t* s = src + stride * from;
    uint8_t* d = image.pixels.data() + size_t{4} * image.width * row;
    for (uint32_t x = 0; x < image.width; ++x, d += 4) {
      if (bitCount == 24) {
        // The block stores blue first, so red and blue change places.
        d[0] = s[3 * x + 2];
        d[1] = s[3 * x + 1];
        d[2] = s[3 * x];
        d[3] = 255;
        continue;
      }
      uint32_t p = 0;
      std::memcpy(&p, s + 4 * x, 4);
      if (compression == kBiRgb) {
        d[0] = static_cast<uint8_t>(p >> 16);
        d[1] = static_cast<uint8_t>(p >> 8);
        d[2] = static_cast<uint8_t>(p);
        d[3] = static_cast<uint8_t>(p >> 24);
      } else {
        d[0] = red.read(p, 0);
        d[1] = green.read(p, 0);
        d[2] = blue.read(p, 0);
        d[3] = alpha.read(p, 255);
      }
    }
  }
  // A 32-bit BI_RGB picture whose fourth bytes are all 0 carries no alpha: it is opaque.
  if (bitCount == 32 && compression == kBiRgb) {
    bool anyAlpha = false;
    // One nonzero alpha byte is enough to keep them all, so a partly transparent picture stays as
    // it is.
    for (size_t i = 3; i < image.pixels.size() && !anyAlpha; i += 4) anyAlpha = image.pixels[i];
    if (!anyAlpha) {
      for (size_t i = 3; i < image.pixels.size(); i += 4) image.pixels[i] = 255;
    }
  }
  return image;
}

std::string dibFromImage(const RgbaImage& image, bool v5) {
  const size_t header = v5 ? 124 : 40;
  const size_t bytes = size_t{4} * image.width * image.height;
  // The zero fill supplies the header fields that are not set below.
  std::string block(header + bytes, '\0');
  put32(block, 0, static_cast<uint32_t>(header));
  put32(block, 4, image.width);
  // The negative height declares top-down rows, so pixels are copied in RgbaImage's order without
  // turning them over.
  put32(block, 8, static_cast<uint32_t>(-static_cast<int32_t>(image.height)));
  put16(block, 12, 1);
  put16(block, 14, 32);
  // The choice matters when imageFromDib reads the block back: a wholly transparent image stays
  // transparent from V5, but from BI_RGB its zero alpha is taken as no alpha and it becomes
  // opaque.
  put32(block, 16, v5 ? kBiBitfields : kBiRgb);
  put32(block, 20, static_cast<uint32_t>(bytes));
  if (v5) {
    put32(block, 40, 0x00FF0000);
    put32(block, 44, 0x0000FF00);
    put32(block, 48, 0x000000FF);
    put32(block, 52, 0xFF000000);
    put32(block, 56, 0x73524742);  // 'sRGB'
  }
  auto* d = reinterpret_cast<uint8_t*>(block.data() + header);
  // Both bounds count: a short pixel vector leaves the rest zero, and a long one cannot write past
  // the block.
  for (size_t i = 0; i + 3 < image.pixels.size() && i < bytes; i += 4) {
    d[i] = image.pixels[i + 2];
    d[i + 1] = image.pixels[i + 1];
    d[i + 2] = image.pixels[i];
    d[i + 3] = image.pixels[i + 3];
  }
  return block;
}

std::string pngFromImage(const RgbaImage& image) {
  // The pixel count must match exactly because the pixbuf reads the vector by these dimensions.
  // The width limit keeps width * 4, the row stride, within an int.
  if (image.width == 0 || image.height == 0 ||
      image.pixels.size() != size_t{4} * image.width * image.height ||
      image.width > static_cast<uint32_t>(std::numeric_limits<int>::max() / 4)) {
    return {};
  }
  // The pixbuf borrows the pixels without copying them, so it has to be released while the image
  // is still alive.
  GdkPixbuf* pixbuf = gdk_pixbuf_new_from_data(
      image.pixels.data(), GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(image.width),
      static_cast<int>(image.height), static_cast<int>(image.width * 4), nullptr, nullptr);
  if (pixbuf == nullptr) return {};
  gchar* buffer = nullptr;
  gsize size = 0;
  GError* error = nullptr;
  const gboolean saved = gdk_pixbuf_save_to_buffer(pixbuf, &buffer, &size, "png", &error,
                                                   "compression", "1", nullptr);
  g_object_unref(pixbuf);
  g_clear_error(&error);
  if (!saved) return {};
  std::string out(buffer, size);
  g_free(buffer);
  return out;
}

std::optional<RgbaImage> imageFromFile(std::string_view bytes) {
  if (bytes.empty()) return std::nullopt;
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
  GError* error = nullptr;
  bool ok = gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(bytes.data()),
                                    bytes.size(), &error) != FALSE;
  g_clear_error(&error);
  // Close stands before "&& ok" so that it runs even after a failed write: a loader must be closed
  // before its last reference goes.
  ok = gdk_pixbuf_loader_close(loader, &error) != FALSE && ok;
  g_clear_error(&error);
  // The loader owns this pixbuf. It is not unreferenced here, and its pixels are copied out before
  // the loader is released.
  GdkPixbuf* pixbuf = ok ? gdk_pixbuf_loader_get_pixbuf(loader) : nullptr;
  std::optional<RgbaImage> out;
  if (pixbuf != nullptr && gdk_pixbuf_get_bits_per_sample(pixbuf) == 8 &&
      gdk_pixbuf_get_colorspace(pixbuf) == GDK_COLORSPACE_RGB) {
    const int w = gdk_pixbuf_get_width(pixbuf);
    const int h = gdk_pixbuf_get_height(pixbuf);
    const int channels = gdk_pixbuf_get_n_channels(pixbuf);
    const int stride = gdk_pixbuf_get_rowstride(pixbuf);
    const guchar* src = gdk_pixbuf_read_pixels(pixbuf);
    if (w > 0 && h > 0 && (channels == 3 || channels == 4)) {
      RgbaImage image;
      image.width = static_cast<uint32_t>(w);
      image.height = static_cast<uint32_t>(h);
      image.pixels.resize(size_t{4} * image.width * image.height);
      for (int y = 0; y < h; ++y) {
        // Rows are found by the stride, as they may be padded beyond w * channels bytes.
        const guchar* s = src + static_cast<size_t>(stride) * y;
        uint8_t* d = image.pixels.data() + size_t{4} * image.width * y;
        for (int x = 0; x < w; ++x, s += channels, d += 4) {
          d[0] = s[0];
          d[1] = s[1];
          d[2] = s[2];
          d[3] = channels == 4 ? s[3] : 255;
        }
      }
      out = std::move(image);
    }
  }
  g_object_unref(loader);
  return out;
}

std::optional<std::string> dropFilesFromUriList(std::string_view uris) {
  std::u16string paths;
  size_t start = 0;
  while (start < uris.size()) {
    size_t end = uris.find('\n', start);
    if (end == std::string_view::npos) end = uris.size();
    std::string line(uris.substr(start, end - start));
    start = end + 1;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty() || line[0] == '#') continue;
    gchar* path = g_filename_from_uri(line.c_str(), nullptr, nullptr);
    // A URI that is not a file URI gives null here and is skipped, while the rest of the list
    // still counts.
    if (path == nullptr) continue;
    paths += detail::utf8ToUtf16(path);
    paths.push_back(u'\0');
    g_free(path);
  }
  if (paths.empty()) return std::nullopt;
  paths.push_back(u'\0');
  std::string block(20, '\0');
  put32(block, 0, 20);  // pFiles
  put32(block, 16, 1);  // fWide
  block.append(reinterpret_cast<const char*>(paths.data()), paths.size() * 2);
  return block;
}

std::string uriListFromDropFiles(std::string_view block) {
  if (block.size() < 20) return {};
  const uint32_t at = u32(block, 0);
  const bool wide = u32(block, 16) != 0;
  if (at > block.size()) return {};
  std::string out;
  std::string_view rest = block.substr(at);
  // Each round takes one path off the front of rest. The empty path that the closing NUL produces
  // ends the list.
  while (!rest.empty()) {
    std::string path;
    if (wide) {
      std::u16string units;
      size_t i = 0;
      for (; i + 1 < rest.size(); i += 2) {
        char16_t c = 0;
        std::memcpy(&c, rest.data() + i, 2);
        if (c == 0) break;
        units.push_back(c);
      }
      // Steps over the NUL; the minimum keeps substr in range when the block stops without one.
      rest = rest.substr(std::min(rest.size(), i + 2));
      path = detail::utf16ToUtf8(units);
    } else {
      const size_t end = rest.find('\0');
      path = std::string(rest.substr(0, end));
      rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    }
    if (path.empty()) break;
    // Null for a path that is not absolute, such as "C:\a"; that entry is left out and the loop
    // goes on.
    gchar* uri = g_filename_to_uri(path.c_str(), nullptr, nullptr);
    if (uri != nullptr) {
      out += uri;
      out += "\r\n";
      g_free(uri);
    }
  }
  return out;
}

}  // namespace desk::services
