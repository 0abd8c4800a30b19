// What the program's clipboard formats become on the desktop's clipboard and back: text as UTF-8
// and Latin-1, "HTML Format" blocks as plain HTML, device-independent bitmaps as PNG (and PNG,
// BMP or JPEG files as bitmaps), file lists as URI lists. Pure conversions: no display needed.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace desk::services {

// An image as rows from the top down, 4 bytes a pixel: red, green, blue, alpha (not premultiplied).
struct RgbaImage {
  uint32_t width = 0;
  uint32_t height = 0;
  std::vector<uint8_t> pixels;
};

// The text of a CF_UNICODETEXT block (UTF-16 up to its first NUL) as UTF-8.
std::string utf8FromUnicodeBlock(std::string_view block);
// A CF_UNICODETEXT block: the text in UTF-16 and a NUL unit.
std::string unicodeBlockFromUtf8(std::string_view text);
// A NUL-ended narrow block (CF_TEXT holds UTF-8 here) up to its first NUL.
std::string textFromNarrowBlock(std::string_view block);
// Latin-1 for the STRING target: characters beyond it become '?'.
std::string latin1FromUtf8(std::string_view text);
std::string utf8FromLatin1(std::string_view text);

// The HTML of an "HTML Format" block: its fragment (StartFragment to EndFragment), else the
// document (StartHTML to EndHTML), else what follows the header; offsets out of range count as
// missing.
std::string htmlFromHtmlFormat(std::string_view block);
// An "HTML Format" block for a piece of HTML, with its header's offsets right.
std::string htmlFormatFromHtml(std::string_view html);

// The image of a CF_DIB or CF_DIBV5 block: 32-bit (BI_RGB or BI_BITFIELDS) and 24-bit, rows
// either way up. Nullopt for other layouts and for a block too small for what its header says.
std::optional<RgbaImage> imageFromDib(std::string_view block, bool v5);
// A 32-bit top-down block: CF_DIBV5 (124-byte header with BI_BITFIELDS masks) or CF_DIB.
std::string dibFromImage(const RgbaImage& image, bool v5);

// PNG bytes of an image (fast compression); empty on failure.
std::string pngFromImage(const RgbaImage& image);
// Any image file the image loader reads (PNG, BMP, JPEG ...); nullopt when it cannot.
std::optional<RgbaImage> imageFromFile(std::string_view bytes);

// A CF_HDROP block (a DROPFILES header and the paths in UTF-16) from a text/uri-list of file
// URIs; nullopt when it names no local file.
std::optional<std::string> dropFilesFromUriList(std::string_view uris);
// The text/uri-list of a CF_HDROP block.
std::string uriListFromDropFiles(std::string_view block);

}  // namespace desk::services
