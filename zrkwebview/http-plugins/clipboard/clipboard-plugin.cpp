/*
 * Serves the page's clipboard commands: text and pictures are read from and written to the desk
 * clipboard, and the change listener and the copies by path are reached from here. A command goes
 * through the table in invoke to a handler, which unpacks the payload or the request body, calls a
 * free function and wraps the outcome as a reply. The read and write functions open the clipboard,
 * work through its formats and close it again, and report a clipboard they cannot open as
 * std::runtime_error. Pixels pass between pages and these functions as packed RGBA rows, top row
 * first, and are turned to and from the blue-first DIB order here.
 */
#include "zrkwebview/http-plugins/clipboard/clipboard-plugin.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "desk/services/clipboard.h"
#include "desk/window/dibits.h"
#include "desk/window/gdi.h"
#include "vesk/strings.h"
#include "zrkwebview/http-plugins/clipboard/clipboard-monitor.h"
#include "zrkwebview/http-plugins/clipboard/clipboard-pictures.h"
#include "zrkwebview/http-plugins/commands.h"
#include "zrkwebview/http-plugins/payload.h"
#include "zrkwebview/http-plugins/replies.h"
#include "zrkwebview/http/http-responses.h"

namespace zrk::plugin {
namespace {

using nlohmann::json;

constexpr char kOpenFailedText[] = "Failed to open clipboard";
// Thrown only after a read that found nothing, so a page can tell a silent owner from an empty
// clipboard.
constexpr char kOwnerSilent[] = "The program that holds the clipboard does not answer";
constexpr char kOpenFailedImage[] = "Failed to open clipboard.";
constexpr char kInvalidImage[] = "Invalid image data";
// The most that setImage asks of the request body in one read.
constexpr size_t kBodyPiece = 8096;

// Copied with memcpy because a field inside a block need not be aligned for a direct load. The
// caller has already checked that four bytes are there. The value is taken in the machine's byte
// order.
uint32_t u32At(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}
uint16_t u16At(const uint8_t* p) {
  uint16_t v;
  std::memcpy(&v, p, 2);
  return v;
}

// A locked global block, unlocked on every way out.
class LockedBlock {
 public:
  // A null handle, or a lock that fails, leaves data() null and size() zero, so the result of
  // GetClipboardData can be passed in unchecked and tested once through data().
  explicit LockedBlock(desk::HGLOBAL block) : block_(block) {
    if (block_ != nullptr) data_ = static_cast<const uint8_t*>(desk::GlobalLock(block_));
    if (data_ != nullptr) size_ = desk::GlobalSize(block_);
  }
  // Unlocks only what was locked. The block itself is not freed, since it still belongs to the
  // clipboard.
  ~LockedBlock() {
    if (data_ != nullptr) desk::GlobalUnlock(block_);
  }
  // A copy would unlock the same block a second time.
  LockedBlock(const LockedBlock&) = delete;
  LockedBlock& operator=(const LockedBlock&) = delete;
  const uint8_t* data() const { return data_; }
  // The size of the whole block, which may run past the end of the text in it; the text readers
  // therefore cut at the first NUL.
  size_t size() const { return size_; }

 private:
  desk::HGLOBAL block_;
  const uint8_t* data_ = nullptr;
  size_t size_ = 0;
};

// The shift and width of a channel mask; a zero mask has no bits.
struct Channel {
  int shift = 0;
  int bits = 0;
};
// Finds the lowest set bit, then counts the ones that follow without a gap: 0x00FF0000 gives shift
// 16 and 8 bits. In a mask with a gap only the lowest run counts.
Channel channelOf(uint32_t mask) {
  Channel c;
  // Without this return the search for a set bit would never find one and would shift past the
  // width of the word.
  if (mask == 0) return c;
  while (((mask >> c.shift) & 1u) == 0) ++c.shift;
  while (c.shift + c.bits < 32 && ((mask >> (c.shift + c.bits)) & 1u) != 0) ++c.bits;
  return c;
}
// Scales a channel of any width to 0..255, rounding to the nearest. A 5-bit value of 16 has max 31
// and gives (16 * 255 + 15) / 31 = 132; an 8-bit value comes out unchanged.
uint8_t extract(uint32_t pixel, Channel c) {
  // A channel without bits would make max zero, and the division below would be by zero.
  if (c.bits == 0) return 0;
  // Shifting a 32-bit one by 32 is undefined, so a channel that fills the word gets its maximum
  // written out.
  const uint32_t max = c.bits >= 32 ? 0xFFFFFFFFu : ((1u << c.bits) - 1);
  // Held in 64 bits because a wide channel times 255 does not fit in 32.
  const uint64_t v = (pixel >> c.shift) & max;
  return static_cast<uint8_t>((v * 255 + max / 2) / max);
}

// The image from the bitmap handle on the clipboard (CF_BITMAP).
bool readBitmap(desk::HBITMAP bitmap, std::vector<uint8_t>& pixels, uint32_t& width,
                uint32_t& height) {
  desk::BITMAP description;
  if (desk::GetObjectW(bitmap, sizeof description, &description) == 0) return false;
  if (description.bmWidth <= 0 || description.bmHeight <= 0) return false;
  const uint32_t w = static_cast<uint32_t>(description.bmWidth);
  const uint32_t h = static_cast<uint32_t>(description.bmHeight);
  // Four bytes for each pixel, the layout asked of GetDIBits below.
  std::vector<uint8_t> bits(uint64_t{w} * h * 4);
  desk::HDC screen = desk::GetDC(nullptr);
  desk::HDC memory = desk::CreateCompatibleDC(screen);
  desk::HGDIOBJ previous = desk::SelectObject(memory, bitmap);
  desk::BITMAPINFO info{};
  info.bmiHeader.biWidth = static_cast<desk::LONG>(w);
  // A negative height asks for the top row first, the order that pages expect.
  info.bmiHeader.biHeight = -static_cast<desk::LONG>(h);
  info.bmiHeader.biBitCount = 32;
  info.bmiHeader.biCompression = desk::BI_RGB;
  const int rows = desk::GetDIBits(memory, bitmap, 0, h, bits.data(), &info, desk::DIB_RGB_COLORS);
  // The bitmap belongs to the clipboard, so it is taken out of the memory context before that
  // context is deleted.
  desk::SelectObject(memory, previous);
  desk::DeleteDC(memory);
  desk::ReleaseDC(nullptr, screen);
  // Checked only after both contexts are given back, so a failed read leaks neither.
  if (rows <= 0) return false;
  // GetDIBits delivers blue first; swapping bytes 0 and 2 of each pixel puts red first.
  for (size_t i = 0; i + 3 < bits.size(); i += 4) std::swap(bits[i], bits[i + 2]);
  // The outputs are written only once everything has succeeded.
  pixels = std::move(bits);
  width = w;
  height = h;
  return true;
}

}  // namespace

// ---- image blocks --------------------------------------------------------------------------------

bool decodeDib(const uint8_t* block, size_t size, std::vector<uint8_t>& pixels, uint32_t& width,
               uint32_t& height) {
  // Works through the header, the masks and the row bounds before it touches a pixel, and sets the
  // outputs at the very end, so a refused block leaves them as they were. Forty bytes is the
  // smallest header taken, and it covers the fixed fields read below.
  if (block == nullptr || size < 40) return false;
  const uint64_t headerSize = u32At(block);
  // The header size comes from the block itself. Holding it to the block's size keeps the later
  // size - offset from wrapping below zero.
  if (headerSize < 40 || headerSize > size) return false;
  const int32_t w = static_cast<int32_t>(u32At(block + 4));
  const int32_t h = static_cast<int32_t>(u32At(block + 8));
  const uint16_t bitCount = u16At(block + 14);
  const uint32_t compression = u32At(block + 16);
  // The smallest int32 has no positive counterpart in 32 bits; refusing it also keeps rows within
  // 2^31 - 1.
  if (w <= 0 || h == 0 || h == std::numeric_limits<int32_t>::min()) return false;
  const uint64_t cols = static_cast<uint64_t>(w);
  // The sign of the height only tells the row order: -2 means two rows stored top first, 2 means
  // two rows stored bottom first.
  const uint64_t rows = h < 0 ? static_cast<uint64_t>(-int64_t{h}) : static_cast<uint64_t>(h);
  const bool topDown = h < 0;

  uint64_t offset = headerSize;
  // The colour masks: inside a V4/V5 header, or three words after a 40-byte one.
  Channel red{16, 8}, green{8, 8}, blue{0, 8};
  bool masked = false;
  if (compression == desk::BI_BITFIELDS) {
    if (bitCount != 32) return false;
    // Right for both layouts: the masks follow a 40-byte header directly, and in a longer one they
    // are its first fields after those 40 bytes.
    const uint8_t* masks = block + 40;
    if (headerSize == 40) {
      if (offset + 12 > size) return false;
      // Here the masks stand between header and pixels, so the pixels start at byte 52.
      offset += 12;
    } else if (headerSize < 52) {
      // A header of 41 to 51 bytes is too short to hold all three masks.
      return false;
    }
    red = channelOf(u32At(masks));
    green = channelOf(u32At(masks + 4));
    blue = channelOf(u32At(masks + 8));
    masked = true;
  } else if (compression != desk::BI_RGB) {
    return false;
  }

  uint64_t stride = 0;
  if (bitCount == 32) {
    stride = cols * 4;
  } else if (bitCount == 24) {
    // Rows are padded to a multiple of four bytes: 5 pixels take 15 bytes and a stride of 16.
    stride = (cols * 3 + 3) / 4 * 4;
  } else {
    return false;
  }
  // Every row inside the block, counted in 64 bits (cols < 2^31, rows <= 2^31 - 1).
  if (stride > (size - offset) || rows > (size - offset) / stride) return false;

  // The row check above ties this size to bytes really present in the block, so a header alone
  // cannot ask for a huge buffer.
  std::vector<uint8_t> out(cols * rows * 4);
  const uint8_t* base = block + offset;
  for (uint64_t r = 0; r < rows; ++r) {
    // In a bottom-up block of three rows, output row 0 comes from stored row 2.
    const uint64_t sourceRow = topDown ? r : rows - 1 - r;
    const uint8_t* in = base + sourceRow * stride;
    uint8_t* o = out.data() + r * cols * 4;
    for (uint64_t x = 0; x < cols; ++x) {
      if (bitCount == 32) {
        const uint8_t* p = in + x * 4;
        if (masked) {
          const uint32_t v = u32At(p);
          o[x * 4 + 0] = extract(v, red);
          o[x * 4 + 1] = extract(v, green);
          o[x * 4 + 2] = extract(v, blue);
        } else {
          // Without masks the stored order is blue, green, red.
          o[x * 4 + 0] = p[2];
          o[x * 4 + 1] = p[1];
          o[x * 4 + 2] = p[0];
        }
        o[x * 4 + 3] = p[3];
      } else {
        const uint8_t* p = in + x * 3;
        o[x * 4 + 0] = p[2];
        o[x * 4 + 1] = p[1];
        o[x * 4 + 2] = p[0];
        // 24-bit pixels carry no alpha, so they are made opaque.
        o[x * 4 + 3] = 255;
      }
    }
  }
  pixels = std::move(out);
  width = static_cast<uint32_t>(cols);
  height = static_cast<uint32_t>(rows);
  return true;
}

// ---- clipboard operations ------------------------------------------------------------------------

bool clipboardHasKind(int kind) {
  // The numbers are those of ClipboardChangeKind, 1 for text and 4 for an image; any other number
  // gives false. Only the list of formats is asked, so the clipboard is neither opened nor read
  // here.
  if (kind == 1) {
    return desk::IsClipboardFormatAvailable(desk::CF_TEXT) ||
           desk::IsClipboardFormatAvailable(desk::CF_UNICODETEXT);
  }
  if (kind == 4) {
    return desk::IsClipboardFormatAvailable(desk::CF_BITMAP) ||
           desk::IsClipboardFormatAvailable(desk::CF_DIB) ||
           desk::IsClipboardFormatAvailable(desk::CF_DIBV5);
  }
  return false;
}

// Goes through UTF-16 in two conversions, each called once for the size and once to fill the
// buffer. Null, empty, oversized or unconvertible input all give an empty string, so a caller
// cannot tell a failure from no text.
std::string convertCodePage(const char* bytes, size_t length, unsigned fromCodePage,
                            unsigned toCodePage) {
  if (bytes == nullptr || length == 0 || length > static_cast<size_t>(std::numeric_limits<int>::max())) {
    return {};
  }
  const int n = static_cast<int>(length);
  const int units = desk::MultiByteToWideChar(fromCodePage, 0, bytes, n, nullptr, 0);
  if (units <= 0) return {};
  std::u16string wide(static_cast<size_t>(units), u'\0');
  if (desk::MultiByteToWideChar(fromCodePage, 0, bytes, n, wide.data(), units) <= 0) return {};
  const int out = desk::WideCharToMultiByte(toCodePage, 0, wide.data(), units, nullptr, 0, nullptr,
                                            nullptr);
  if (out <= 0) return {};
  std::string result(static_cast<size_t>(out), '\0');
  if (desk::WideCharToMultiByte(toCodePage, 0, wide.data(), units, result.data(), out, nullptr,
                                nullptr) <= 0) {
    return {};
  }
  return result;
}

namespace {

// The narrow text of a CF_TEXT or CF_OEMTEXT block, up to its first NUL, as UTF-8.
std::string narrowText(desk::UINT format, unsigned codePage) {
  // The caller must have the clipboard open, because GetClipboardData needs it.
  if (!desk::IsClipboardFormatAvailable(format)) return {};
  LockedBlock block(desk::GetClipboardData(format));
  if (block.data() == nullptr) return {};
  const char* text = reinterpret_cast<const char*>(block.data());
  // When there is no NUL, find returns the end and the whole block is the text.
  const size_t length = std::find(text, text + block.size(), '\0') - text;
  return convertCodePage(text, length, codePage, desk::CP_UTF8);
}

}  // namespace

// Tries the formats from richest to poorest and keeps the first that gives any text.
std::string readClipboardText() {
  if (!desk::OpenClipboard(nullptr)) throw std::runtime_error(kOpenFailedText);
  std::string text;
  if (desk::IsClipboardFormatAvailable(desk::CF_UNICODETEXT)) {
    LockedBlock block(desk::GetClipboardData(desk::CF_UNICODETEXT));
    if (block.data() != nullptr) {
      // An odd last byte is dropped: a block of 7 bytes holds 3 units.
      const size_t units = block.size() / 2;
      std::u16string wide(units, u'\0');
      if (units > 0) std::memcpy(wide.data(), block.data(), units * 2);
      // Cuts at the first NUL. With none, find returns npos and the minimum keeps the full length.
      wide.resize(std::min(wide.find(u'\0'), wide.size()));
      if (!wide.empty()) text = zrk::toUtf8(wide);
    }
  }
  // Also reached when the Unicode format is present but its block is null or starts with a NUL.
  if (text.empty()) text = narrowText(desk::CF_TEXT, desk::CP_ACP);
  if (text.empty()) text = narrowText(desk::CF_OEMTEXT, desk::CP_OEMCP);
  // Closed before the test that may throw, so that error does not leave the clipboard open.
  desk::CloseClipboard();
  // Nothing because the desktop's owner of the clipboard did not answer is no empty clipboard.
  if (text.empty() && desk::clipboardOwnerUnresponsive()) throw std::runtime_error(kOwnerSilent);
  return text;
}

// Offers the text as UTF-16 and again in the ANSI code page for readers that ask for CF_TEXT.
// Empty text puts neither on, but what the clipboard held before is still cleared.
void writeClipboardText(const std::string& text) {
  if (!desk::OpenClipboard(nullptr)) throw std::runtime_error(kOpenFailedText);
  desk::EmptyClipboard();
  // The conversion takes its length as an int, so longer text is cut at that limit.
  const int length = static_cast<int>(std::min<size_t>(text.size(), std::numeric_limits<int>::max()));
  const int units = text.empty() ? 0
                                 : desk::MultiByteToWideChar(desk::CP_UTF8, 0, text.data(), length,
                                                             nullptr, 0);
  std::u16string wide;
  if (units > 0) {
    wide.assign(static_cast<size_t>(units), u'\0');
    desk::MultiByteToWideChar(desk::CP_UTF8, 0, text.data(), length, wide.data(), units);
    // Two bytes more for the closing NUL unit: two characters of one unit each take 6 bytes.
    if (desk::HGLOBAL block = desk::GlobalAlloc(desk::GMEM_MOVEABLE, wide.size() * 2 + 2)) {
      auto* p = static_cast<uint8_t*>(desk::GlobalLock(block));
      std::memcpy(p, wide.data(), wide.size() * 2);
      p[wide.size() * 2] = 0;
      p[wide.size() * 2 + 1] = 0;
      desk::GlobalUnlock(block);
      // Once SetClipboardData succeeds the clipboard owns the block; it may be freed here only
      // when it was refused.
      if (!desk::SetClipboardData(desk::CF_UNICODETEXT, block)) desk::GlobalFree(block);
    }
    // Converted from the UTF-16 form, not from the UTF-8 input, as the API converts only to and
    // from UTF-16.
    const int bytes = desk::WideCharToMultiByte(desk::CP_ACP, 0, wide.data(), units, nullptr, 0,
                                                nullptr, nullptr);
    if (bytes > 0) {
      if (desk::HGLOBAL block = desk::GlobalAlloc(desk::GMEM_MOVEABLE, size_t(bytes) + 1)) {
        auto* p = static_cast<char*>(desk::GlobalLock(block));
        desk::WideCharToMultiByte(desk::CP_ACP, 0, wide.data(), units, p, bytes, nullptr, nullptr);
        p[bytes] = 0;
        desk::GlobalUnlock(block);
        if (!desk::SetClipboardData(desk::CF_TEXT, block)) desk::GlobalFree(block);
      }
    }
  }
  // CF_LOCALE tells readers which locale goes with the narrow text. It stands outside the test on
  // units, so it is placed for empty text too.
  if (desk::HGLOBAL block = desk::GlobalAlloc(desk::GMEM_MOVEABLE, 4)) {
    const uint32_t locale = 0x0400;
    std::memcpy(desk::GlobalLock(block), &locale, 4);
    desk::GlobalUnlock(block);
    if (!desk::SetClipboardData(desk::CF_LOCALE, block)) desk::GlobalFree(block);
  }
  desk::CloseClipboard();
}

// False means that no picture could be read; an exception means that the clipboard could not be
// opened or its owner did not answer.
bool readClipboardImage(std::vector<uint8_t>& pixels, uint32_t& width, uint32_t& height) {
  if (!desk::OpenClipboard(nullptr)) throw std::runtime_error(kOpenFailedImage);
  bool found = false;
  for (desk::UINT format : {desk::CF_DIBV5, desk::CF_DIB}) {
    // A CF_DIBV5 block that decodeDib refuses leaves found false, so CF_DIB still gets its turn.
    if (found || !desk::IsClipboardFormatAvailable(format)) continue;
    LockedBlock block(desk::GetClipboardData(format));
    found = decodeDib(block.data(), block.size(), pixels, width, height);
  }
  if (!found && desk::IsClipboardFormatAvailable(desk::CF_BITMAP)) {
    // The handle stays the clipboard's and is not deleted here.
    if (auto bitmap = static_cast<desk::HBITMAP>(desk::GetClipboardData(desk::CF_BITMAP))) {
      found = readBitmap(bitmap, pixels, width, height);
    }
  }
  desk::CloseClipboard();
  if (!found && desk::clipboardOwnerUnresponsive()) throw std::runtime_error(kOwnerSilent);
  return found;
}

void writeClipboardImage(const std::vector<uint8_t>& pixels, uint32_t width, uint32_t height) {
  // May wrap for huge sizes, but the tests below run from left to right: by the time bytes is
  // compared, both sides are at most 2^31 - 1, and the product then fits in 64 bits.
  const uint64_t bytes = uint64_t{width} * height * 4;
  if (width == 0 || height == 0 || width > uint32_t(std::numeric_limits<int32_t>::max()) ||
      height > uint32_t(std::numeric_limits<int32_t>::max()) || bytes > kMaxClipboardImageBytes ||
      pixels.size() != bytes) {
    throw std::runtime_error(kInvalidImage);
  }
  // Opened only after the arguments pass, so a refused picture leaves the clipboard's content in
  // place.
  if (!desk::OpenClipboard(nullptr)) throw std::runtime_error(kOpenFailedImage);
  desk::EmptyClipboard();
  desk::HDC screen = desk::GetDC(nullptr);

  // Blue, green, red, alpha: the DIB order.
  std::vector<uint8_t> bgra(pixels);
  for (size_t i = 0; i + 3 < bgra.size(); i += 4) std::swap(bgra[i], bgra[i + 2]);

  // Puts header and pixels into one block, the pixels directly after the header. If memory runs
  // out, only this format is missed and the others are still tried.
  auto place = [&](desk::UINT format, const void* header, size_t headerSize) {
    desk::HGLOBAL block = desk::GlobalAlloc(desk::GMEM_MOVEABLE, headerSize + bgra.size());
    if (block == nullptr) return;
    auto* p = static_cast<uint8_t*>(desk::GlobalLock(block));
    std::memcpy(p, header, headerSize);
    std::memcpy(p + headerSize, bgra.data(), bgra.size());
    desk::GlobalUnlock(block);
    if (!desk::SetClipboardData(format, block)) desk::GlobalFree(block);
  };

  desk::BITMAPV5HEADER v5;
  v5.bV5Width = static_cast<desk::LONG>(width);
  // Negative for top-down rows, so the pixels go in without being turned over.
  v5.bV5Height = -static_cast<desk::LONG>(height);
  v5.bV5Planes = 1;
  v5.bV5BitCount = 32;
  // In a V5 header the masks are fields of the header, so no extra words come before the pixels.
  // Read as little-endian words, these masks match the blue, green, red, alpha byte order made
  // above.
  v5.bV5Compression = desk::BI_BITFIELDS;
  v5.bV5RedMask = 0x00FF0000;
  v5.bV5GreenMask = 0x0000FF00;
  v5.bV5BlueMask = 0x000000FF;
  v5.bV5AlphaMask = 0xFF000000;
  place(desk::CF_DIBV5, &v5, sizeof v5);

  // The same pixels under the 40-byte header, for readers that do not ask for V5. BI_RGB at 32
  // bits already means blue first, so it needs no masks.
  desk::BITMAPINFOHEADER dib;
  dib.biWidth = static_cast<desk::LONG>(width);
  dib.biHeight = -static_cast<desk::LONG>(height);
  dib.biPlanes = 1;
  dib.biBitCount = 32;
  dib.biCompression = desk::BI_RGB;
  place(desk::CF_DIB, &dib, sizeof dib);

  if (width <= uint32_t(std::numeric_limits<int>::max()) &&
      height <= uint32_t(std::numeric_limits<int>::max())) {
    if (desk::HBITMAP bitmap =
            desk::CreateCompatibleBitmap(screen, static_cast<int>(width), static_cast<int>(height))) {
      desk::HDC memory = desk::CreateCompatibleDC(screen);
      desk::HGDIOBJ previous = desk::SelectObject(memory, bitmap);
      desk::BITMAPINFO info{};
      // Reuses the CF_DIB header, top-down height included, since it describes the same bytes.
      info.bmiHeader = dib;
      desk::SetDIBits(memory, bitmap, 0, height, bgra.data(), &info, desk::DIB_RGB_COLORS);
      // The bitmap must be out of the memory context before the clipboard takes it over.
      desk::SelectObject(memory, previous);
      desk::DeleteDC(memory);
      if (!desk::SetClipboardData(desk::CF_BITMAP, bitmap)) desk::DeleteObject(bitmap);
    }
  }
  desk::ReleaseDC(nullptr, screen);
  desk::CloseClipboard();
}

// ---- the plugin ----------------------------------------------------------------------------------

ClipboardPlugin::ClipboardPlugin() {
  name_ = "clipboard";
  description_ = "clipboard plugin";
  version_ = "1.0.0";
}

// The names in the table are what pages send, some with underscores and some with hyphens, so
// changing a spelling breaks its callers.
std::shared_ptr<Vesk::TObject> ClipboardPlugin::invoke(const std::string& command,
                                                       zrk::Webview* webview,
                                                       http::HttpResponseConnection* connection,
                                                       http::HttpRequest* request,
                                                       const json& payload) {
  (void)connection;
  CommandTable table{
      {"is_available", handlerOf(&ClipboardPlugin::isAvailable)},
      {"get_text", handlerOf(&ClipboardPlugin::getText)},
      {"set_text", handlerOf(&ClipboardPlugin::setText)},
      {"get_image", handlerOf(&ClipboardPlugin::getImage)},
      {"set_image", handlerOf(&ClipboardPlugin::setImage)},
      {"start-listening", handlerOf(&ClipboardPlugin::startListening)},
      {"stop-listening", handlerOf(&ClipboardPlugin::stopListening)},
      {"is-listening", handlerOf(&ClipboardPlugin::isListening)},
  };
  return runCommandOr400(table, command, payload, webview, request);
}

std::shared_ptr<http::HttpResponse> ClipboardPlugin::isAvailable(const json& payload,
                                                                 http::HttpRequest*) {
  // Without a usable type the answer is false, not an error.
  const std::optional<int32_t> kind = payload::integer<int32_t>(payload, "type");
  return replies::jsonText(kind && clipboardHasKind(*kind) ? "true" : "false");
}

std::shared_ptr<http::HttpResponse> ClipboardPlugin::getText(const json&, http::HttpRequest*) {
  // dump throws on bytes that are not valid UTF-8, which is why the narrow formats are converted
  // before they get here.
  return replies::jsonText(json{{"text", readClipboardText()}}.dump());
}

std::shared_ptr<http::HttpResponse> ClipboardPlugin::setText(const json& payload,
                                                             http::HttpRequest*) {
  writeClipboardText(payload::stringOr(payload, "text"));
  return replies::ok();
}

// The body is the width and the height, four bytes each in the machine's byte order, then the RGBA
// pixels: a 2 by 1 picture makes 8 + 8 = 16 bytes. An empty body means there is no picture.
std::shared_ptr<http::HttpResponse> ClipboardPlugin::getImage(const json&, http::HttpRequest*) {
  std::vector<uint8_t> pixels;
  uint32_t width = 0;
  uint32_t height = 0;
  std::string body;
  if (readClipboardImage(pixels, width, height)) {
    body.resize(8 + pixels.size());
    std::memcpy(body.data(), &width, 4);
    std::memcpy(body.data() + 4, &height, 4);
    if (!pixels.empty()) std::memcpy(body.data() + 8, pixels.data(), pixels.size());
  }
  return replies::bytes(std::move(body));
}

std::shared_ptr<http::HttpResponse> ClipboardPlugin::setImage(const json& payload,
                                                              http::HttpRequest* request) {
  // A picture file by its path: read and encoded off this thread, the answer given once the
  // clipboard holds it (clipboard-pictures.h).
  const std::string path = payload::pathOr(payload, "path");
  // A path wins: width, height and body are then not looked at.
  if (!path.empty()) {
    copyPictureFile(path);
    return replies::ok();
  }
  const uint32_t width = payload::integerOr<uint32_t>(payload, "width", 0);
  const uint32_t height = payload::integerOr<uint32_t>(payload, "height", 0);
  const uint64_t expected = uint64_t{width} * height * 4;
  if (width == 0 || height == 0 || expected > kMaxClipboardImageBytes) {
    throw std::runtime_error(kInvalidImage);
  }
  // One byte past the image is enough to know the body is too long.
  std::vector<uint8_t> pixels;
  // Reserves at most 64 MiB ahead, so a large declared size does not claim its memory before the
  // bytes arrive; the vector grows past that as needed.
  pixels.reserve(static_cast<size_t>(std::min<uint64_t>(expected, uint64_t{1} << 26)));
  while (request != nullptr && pixels.size() <= expected) {
    // For a 2 by 1 picture expected is 8 and the first read asks for 9 bytes. A body of exactly 8
    // leads to one more read, for 1 byte, which comes back empty and ends the loop.
    const size_t want = static_cast<size_t>(std::min<uint64_t>(kBodyPiece, expected + 1 - pixels.size()));
    const std::string piece = request->read(want);
    if (piece.empty()) break;
    pixels.insert(pixels.end(), piece.begin(), piece.end());
  }
  // A body that is too short or too long is refused before the clipboard is opened.
  if (pixels.size() != expected) throw std::runtime_error(kInvalidImage);
  writeClipboardImage(pixels, width, height);
  return replies::ok();
}

std::shared_ptr<http::HttpResponse> ClipboardPlugin::startListening(const json&,
                                                                    http::HttpRequest*) {
  // Also true when the listener was already running.
  return replies::jsonText(startClipboardMonitor() ? "true" : "false");
}

std::shared_ptr<http::HttpResponse> ClipboardPlugin::stopListening(const json&,
                                                                   http::HttpRequest*) {
  if (isClipboardMonitorRunning()) stopClipboardMonitor();
  return replies::ok();
}

std::shared_ptr<http::HttpResponse> ClipboardPlugin::isListening(const json&, http::HttpRequest*) {
  return replies::jsonText(isClipboardMonitorRunning() ? "true" : "false");
}

// The static's initializer runs once even with several threads calling, so the plugin and its stop
// hook are not added twice.
void registerClipboardPlugin() {
  static const bool registered = [] {
    registerPluginOnce<ClipboardPlugin>();
    // The clipboard listener stops while the queues its events go through still run; a picture
    // still being made may finish first for a few seconds, for a clipboard manager to keep.
    addStopHook(StopPhase::windowGone, "clipboard", [] {
      stopClipboardMonitor();
      // The five seconds are the grace, which falls to zero when nothing keeps the clipboard after
      // exit. The default settle time can add five more, so this hook may hold up the end of the
      // run for about ten seconds.
      stopPictureCopies(std::chrono::seconds(5));
    });
    return true;
  }();
  (void)registered;
}

}  // namespace zrk::plugin
