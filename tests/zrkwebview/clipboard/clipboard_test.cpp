/*
 * Runs the clipboard plugin's commands through one shared plugin and checks the replies together
 * with the blocks that end up on an emulated clipboard. Tests go in two directions: a command
 * writes and the raw formats and bytes are inspected, or blocks are placed as another program
 * would place them and read back through the plugin. The clipboard is reached through free
 * functions and shared by all of these tests, so the fixture resets it around each one, and a test
 * that holds it open, pads its blocks or installs a bridge undoes that itself. One test leaves the
 * plugin out and exercises the bitmap row functions directly, and the last one puts a bridge in
 * place of the desktop.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "desk/services/clipboard.h"
#include "desk/testing/test_services.h"
#include "desk/errors.h"
#include "desk/window/dibits.h"
#include "desk/window/thread.h"
#include "support/fake_webview.h"
#include "vesk/strings.h"
#include "support/http_fakes.h"
#include "support/plugin_reply.h"
#include "zrkwebview/http-plugins/clipboard/clipboard-plugin.h"
#include "zrkwebview/http/http-responses.h"

namespace {

using nlohmann::json;
using zrk::plugin::ClipboardPlugin;

using Reply = pel::test::PluginReply;

// Sends one command and turns the plugin's result into a plain reply. A caller that needs a body
// passes its own request, which is only borrowed for the call; the others get a bare POST.
Reply call(const std::string& command, const json& payload = json::object(),
           pel::test::FakeRequest* request = nullptr) {
  // Plugin and webview are made on first use and live until the process ends, so anything the
  // plugin keeps carries over from one call, and one test, to the next.
  static ClipboardPlugin plugin;
  static auto webview = std::make_shared<pel::test::FakeWebview>();
  pel::test::FakeRequest fallback("POST", "https://pelma/plugin?name=clipboard");
  auto result = plugin.invoke(command, webview.get(), nullptr, request ? request : &fallback,
                              payload);
  return pel::test::replyOf(result);
}

// Sizes travel in the options and pixels in the request body, as red, green, blue, alpha bytes.
// Nothing is checked here, so a test can send a body that does not match its sizes.
Reply setImage(const json& options, const std::string& body) {
  pel::test::FakeRequest request("POST", "https://pelma/plugin?name=clipboard&event=set_image");
  request.withBody(body);
  return call("set_image", options, &request);
}

// Takes ints so that values above 127 can be listed without a narrowing error, and keeps zero
// bytes, which a string built from a plain literal would end at.
std::string bytes(std::initializer_list<int> list) {
  std::string out;
  for (int b : list) out.push_back(static_cast<char>(b));
  return out;
}

// Copies the value as it lies in memory, so it is little-endian on a little-endian machine: 40
// gives 28 00 00 00, and uint32_t(-1), used for a height of -1, gives FF FF FF FF.
std::string le32(uint32_t v) { return std::string(reinterpret_cast<const char*>(&v), 4); }

// Makes a failed comparison of binary blocks readable. The bytes are taken as unsigned because a
// negative char would index before the digits.
std::string hex(const std::string& data) {
  static const char* digits = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : data) {
    if (!out.empty()) out += ' ';
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

// A DIB block: a header of `headerSize` bytes (the fields named set), then `extra` bytes.
std::string dib(uint32_t headerSize, int32_t width, int32_t height, uint16_t bitCount,
                uint32_t compression, const std::string& extra,
                std::vector<uint32_t> masks = {}) {
  // Fields that are not set below stay zero. The header must be at least 20 bytes, since the last
  // fixed field, the compression, ends there; the callers use 40 and 124.
  std::string h(headerSize, '\0');
  std::memcpy(h.data(), &headerSize, 4);
  std::memcpy(h.data() + 4, &width, 4);
  std::memcpy(h.data() + 8, &height, 4);
  const uint16_t planes = 1;
  std::memcpy(h.data() + 12, &planes, 2);
  std::memcpy(h.data() + 14, &bitCount, 2);
  std::memcpy(h.data() + 16, &compression, 4);
  // Masks are written only where the header has room for them. A 124-byte header takes all four
  // from offset 40, while a 40-byte one takes none, as the first would already end at 44; a block
  // with masks behind a short header passes them in `extra`.
  for (size_t i = 0; i < masks.size() && 40 + 4 * i + 4 <= headerSize; ++i) {
    std::memcpy(h.data() + 40 + 4 * i, &masks[i], 4);
  }
  return h + extra;
}

class ClipboardTest : public ::testing::Test {
 protected:
  void SetUp() override { desk::test::resetClipboard(); }
  void TearDown() override { desk::test::resetClipboard(); }
};

TEST_F(ClipboardTest, TextRoundTripsWithTheirFormats) {
  // The second text has characters of two, three and four UTF-8 bytes; the last becomes a
  // surrogate pair in UTF-16, so a conversion that works one unit at a time would fail here.
  for (const std::string& text : {std::string("plain ASCII"), std::string("Grüße, мир, 世界, 🎉")}) {
    SCOPED_TRACE(text);
    const Reply set = call("set_text", {{"text", text}});
    EXPECT_EQ(set.status, 200);
    EXPECT_EQ(set.text, "OK");
    EXPECT_EQ(desk::test::clipboardFormats(),
              (std::vector<desk::UINT>{desk::CF_UNICODETEXT, desk::CF_TEXT, desk::CF_LOCALE}));
    const std::u16string wide = zrk::toUtf16(text);
    // The block's size is counted in bytes, two for each UTF-16 unit, and includes the two-byte
    // terminator.
    EXPECT_EQ(*desk::test::clipboardBytes(desk::CF_UNICODETEXT),
              std::string(reinterpret_cast<const char*>(wide.data()), wide.size() * 2) + bytes({0, 0}));
    // The narrow block carries the UTF-8 bytes unchanged plus one NUL, not a conversion to a code
    // page.
    EXPECT_EQ(*desk::test::clipboardBytes(desk::CF_TEXT), text + bytes({0}));
    EXPECT_EQ(hex(*desk::test::clipboardBytes(desk::CF_LOCALE)), "00 04 00 00");
    const Reply get = call("get_text");
    EXPECT_EQ(get.mime, "application/json");
    EXPECT_EQ(get.text, (json{{"text", text}}.dump()));
  }
  // Empty, or no "text" at all: only the locale is left.
  for (const json& payload : {json{{"text", ""}}, json::object(), json{{"text", 5}}}) {
    // Real text goes in first, so the empty copy has to remove something; on an empty clipboard a
    // command that did nothing could pass for one that cleared it. A "text" of another type is
    // treated as empty and still answered with 200.
    call("set_text", {{"text", "something"}});
    EXPECT_EQ(call("set_text", payload).status, 200);
    EXPECT_EQ(desk::test::clipboardFormats(), std::vector<desk::UINT>{desk::CF_LOCALE});
    EXPECT_EQ(call("get_text").text, "{\"text\":\"\"}");
  }
  // Counts the memory blocks still allocated after all the copies above: each replaced block must
  // have been freed, and an empty text must not leave one of its own.
  EXPECT_EQ(desk::test::liveGlobalBlocks(), 1u);  // the locale block only
}

TEST_F(ClipboardTest, ForeignTextEndsAtItsFirstNulAndNeverPastTheBlock) {
  const std::u16string hello = u"héllo";
  const std::string helloBytes(reinterpret_cast<const char*>(hello.data()), hello.size() * 2);
  // `slack` is the number of extra bytes a block gets beyond its content, so a reader cannot take
  // the block's size for the length of the text. In the odd-sized case 11 bytes hold five whole
  // units and the last byte is dropped. The lone surrogate 0xD800 cannot be converted, so the
  // reader goes on to the narrow text, just as it does when the wide text is empty.
  struct Case {
    const char* name;
    size_t slack;
    std::vector<desk::test::ForeignFormat> formats;
    const char* text;
  } cases[] = {
      {"CF_TEXT only, last character kept", 0, {{desk::CF_TEXT, "abc\xc3\xa9" + bytes({0}), {}}}, "abcé"},
      {"CF_OEMTEXT only", 0, {{desk::CF_OEMTEXT, "oem" + bytes({0}), {}}}, "oem"},
      {"unicode in a block with slack", 16, {{desk::CF_UNICODETEXT, helloBytes + bytes({0, 0}), {}}}, "héllo"},
      {"unicode with a NUL inside", 0,
       {{desk::CF_UNICODETEXT, helloBytes + bytes({0, 0, 'x', 0, 0, 0}), {}}}, "héllo"},
      {"unicode without a NUL", 0, {{desk::CF_UNICODETEXT, helloBytes, {}}}, "héllo"},
      {"unicode of an odd size", 0, {{desk::CF_UNICODETEXT, helloBytes + bytes({'x'}), {}}}, "héllo"},
      {"narrow with slack", 8, {{desk::CF_TEXT, "abc" + bytes({0}), {}}}, "abc"},
      {"narrow without a NUL", 0, {{desk::CF_TEXT, "abc", {}}}, "abc"},
      {"empty unicode falls back to CF_TEXT", 0,
       {{desk::CF_UNICODETEXT, bytes({0, 0}), {}}, {desk::CF_TEXT, "ansi" + bytes({0}), {}}}, "ansi"},
      {"an unpaired surrogate gives no unicode text", 0,
       {{desk::CF_UNICODETEXT, bytes({0x00, 0xD8, 0, 0}), {}}, {desk::CF_TEXT, "t" + bytes({0}), {}}}, "t"},
      {"nothing", 0, {}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The slack is on only while the foreign blocks are placed; blocks allocated later have their
    // exact size again.
    desk::test::setGlobalSlack(c.slack);
    desk::test::placeForeign(c.formats);
    desk::test::setGlobalSlack(0);
    const Reply r = call("get_text");
    // A clipboard with no text is a success with an empty string, not an error.
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.text, (json{{"text", c.text}}.dump()));
  }
}

TEST_F(ClipboardTest, OpenFailuresAndAvailability) {
  call("set_text", {{"text", "t"}});
  desk::test::holdClipboardOpen(true);
  // Exactly the eight bytes a 2x1 picture needs, so the refusal below comes from opening the
  // clipboard and not from the size check.
  const std::string twoPixels(8, '\x7f');
  struct Case {
    const char* command;
    // The texts are compared exactly: the image commands end theirs with a full stop and the text
    // commands do not.
    const char* text;
  } cases[] = {{"get_text", "Failed to open clipboard"},
               {"set_text", "Failed to open clipboard"},
               {"get_image", "Failed to open clipboard."}};
  for (const Case& c : cases) {
    const Reply r = call(c.command, {{"text", "x"}});
    EXPECT_EQ(r.status, 400) << c.command;
    EXPECT_EQ(r.text, c.text) << c.command;
  }
  const Reply image = setImage({{"width", 2}, {"height", 1}}, twoPixels);
  EXPECT_EQ(image.status, 400);
  EXPECT_EQ(image.text, "Failed to open clipboard.");
  desk::test::holdClipboardOpen(false);
  // A command that cannot open the clipboard must fail before it empties anything.
  EXPECT_EQ(call("get_text").text, "{\"text\":\"t\"}");  // unchanged
  // An unknown command produces no reply at all, which differs from an error reply.
  EXPECT_TRUE(call("no_such_command").none);

  // Availability needs no open clipboard.
  struct Available {
    // Fractions are cut off, so 1.9 counts as 1 and 4.2 as 4. A string or a boolean is not
    // converted: "1" and true match nothing, like a missing type.
    json type;
    bool text;   // with text on the clipboard
    bool image;  // with an image on it
  } kinds[] = {
      {nullptr, false, false}, {1, true, false}, {1.9, true, false}, {4, false, true},
      {4.2, false, true},      {2, false, false}, {5, false, false}, {"1", false, false},
      {true, false, false},
  };
  for (const auto& k : kinds) {
    // A null in the table stands for a payload without the "type" key, not for a null sent to the
    // plugin.
    const json payload = k.type.is_null() ? json::object() : json{{"type", k.type}};
    call("set_text", {{"text", "t"}});
    EXPECT_EQ(call("is_available", payload).text, k.text ? "true" : "false") << k.type.dump();
    // The image replaces the text set just before, so the same kind is asked about in both states
    // and a text kind has to turn false.
    setImage({{"width", 1}, {"height", 1}}, std::string(4, '\0'));
    EXPECT_EQ(call("is_available", payload).text, k.image ? "true" : "false") << k.type.dump();
  }
  // A kind beyond 32 bits is refused by name.
  for (const json& type : {json(-2147483649.0), json(1e20)}) {
    // -2147483649 is one below the lowest signed 32-bit value. Both numbers get an error naming
    // the field, where an unknown kind that fits gets "false".
    const Reply r = call("is_available", {{"type", type}});
    EXPECT_EQ(r.status, 400) << type.dump();
    EXPECT_EQ(r.text, "Number out of range: \"type\"") << type.dump();
  }
}

TEST_F(ClipboardTest, SetImagePlacesThreeFormatsAndReadsBackExactly) {
  // Two pixels, red, green, blue, alpha each.
  const std::string rgba = bytes({0x11, 0x22, 0x33, 0x44, 0xAA, 0xBB, 0xCC, 0xDD});
  const Reply set = setImage({{"width", 2}, {"height", 1}}, rgba);
  ASSERT_EQ(set.status, 200) << set.text;
  EXPECT_EQ(set.text, "OK");
  EXPECT_EQ(desk::test::clipboardFormats(),
            (std::vector<desk::UINT>{desk::CF_DIBV5, desk::CF_DIB, desk::CF_BITMAP}));
  // Blocks store blue first, so red and blue swap within each pixel and alpha stays: 11 22 33 44
  // becomes 33 22 11 44.
  const std::string bgra = bytes({0x33, 0x22, 0x11, 0x44, 0xCC, 0xBB, 0xAA, 0xDD});

  const std::string v5 = *desk::test::clipboardBytes(desk::CF_DIBV5);
  ASSERT_EQ(v5.size(), 124u + 8);
  // The height of -1 marks the rows as top-down. The four bytes after it are two 16-bit fields,
  // one plane and 32 bits per pixel, and the compression value 3 is BI_BITFIELDS, which makes the
  // masks checked next count.
  EXPECT_EQ(v5.substr(0, 20), le32(124) + le32(2) + le32(uint32_t(-1)) + bytes({1, 0, 32, 0}) + le32(3));
  // Read as a little-endian number, a pixel has blue in its lowest byte, so the red mask
  // 0x00FF0000 selects the third byte in memory. These masks and the byte order of the pixels must
  // change together.
  EXPECT_EQ(v5.substr(40, 16), le32(0x00FF0000) + le32(0x0000FF00) + le32(0x000000FF) + le32(0xFF000000));
  EXPECT_EQ(v5.substr(124), bgra);

  const std::string dibBlock = *desk::test::clipboardBytes(desk::CF_DIB);
  ASSERT_EQ(dibBlock.size(), 40u + 8);
  // The plain block uses compression 0, BI_RGB, so it needs no masks and the pixels start right
  // after the 40-byte header.
  EXPECT_EQ(dibBlock.substr(0, 20), le32(40) + le32(2) + le32(uint32_t(-1)) + bytes({1, 0, 32, 0}) + le32(0));
  EXPECT_EQ(dibBlock.substr(20, 20), std::string(20, '\0'));
  EXPECT_EQ(dibBlock.substr(40), bgra);

  const auto bitmap = desk::test::clipboardBitmap();
  ASSERT_TRUE(bitmap.has_value());
  ASSERT_EQ(bitmap->width(), 2);
  ASSERT_EQ(bitmap->height(), 1);
  // The colours are stored as given and not multiplied by alpha; at an alpha of 0x44 that would
  // lose the exact values read back below.
  EXPECT_EQ(bitmap->pixel(0, 0), desk::gfx::argb(0x44, 0x11, 0x22, 0x33));
  EXPECT_EQ(bitmap->pixel(1, 0), desk::gfx::argb(0xDD, 0xAA, 0xBB, 0xCC));

  // Our own image comes back as it went, from the V5 block with its masks inside the header.
  const Reply get = call("get_image");
  EXPECT_EQ(get.mime, "application/octet-stream");
  // The reply's body is the width and the height, four bytes each, then the pixels in the order
  // they were sent.
  EXPECT_EQ(get.text, le32(2) + le32(1) + rgba);
  // And from the bitmap alone.
  desk::test::placeForeign({{desk::CF_BITMAP, "", *bitmap}});
  // With neither block format there, the reader has to fall back to the bitmap, and alpha must
  // survive that road too.
  EXPECT_EQ(call("get_image").text, le32(2) + le32(1) + rgba);
}

TEST_F(ClipboardTest, ForeignImagesOfEveryLayout) {
  // 24 bits, bottom-up, width 3: rows of 12 bytes, 3 of padding.
  // Stored bottom row first.
  const std::string bottomRow = bytes({11, 12, 13, 14, 15, 16, 17, 18, 19, 0xEE, 0xEE, 0xEE});
  // The padding is 0xEE, a value absent from the expected pixels, so reading a row without
  // skipping its padding shows at once.
  const std::string topRow = bytes({1, 2, 3, 4, 5, 6, 7, 8, 9, 0xEE, 0xEE, 0xEE});
  // 32 bits, top-down, width 2, BI_RGB.
  const std::string two = bytes({1, 2, 3, 4, 5, 6, 7, 8});
  // Bitfields with red in the low byte, green next, blue third, alpha high.
  const std::vector<uint32_t> swapped = {0x000000FF, 0x0000FF00, 0x00FF0000, 0xFF000000};
  // In the first case the bottom row comes first in the block, yet the output starts with the top
  // row: 1 2 3 turns into 3 2 1, with 255 added because 24 bits hold no alpha. At 32 bits the
  // fourth byte is kept as alpha, even under BI_RGB. The swapped masks describe bytes that are
  // already in output order, so 1 to 8 come out unchanged.
  struct Case {
    const char* name;
    desk::UINT format;
    std::string block;
    std::string expected;  // width, height and pixels; empty for no image
  } cases[] = {
      {"24-bit bottom-up width 3", desk::CF_DIB, dib(40, 3, 2, 24, 0, bottomRow + topRow),
       le32(3) + le32(2) +
           bytes({3, 2, 1, 255, 6, 5, 4, 255, 9, 8, 7, 255, 13, 12, 11, 255, 16, 15, 14, 255, 19, 18, 17, 255})},
      {"32-bit top-down", desk::CF_DIB, dib(40, 2, -1, 32, 0, two),
       le32(2) + le32(1) + bytes({3, 2, 1, 4, 7, 6, 5, 8})},
      {"V5 with its own bitfields", desk::CF_DIBV5, dib(124, 2, -1, 32, 3, two, swapped),
       le32(2) + le32(1) + bytes({1, 2, 3, 4, 5, 6, 7, 8})},
      {"40-byte header, masks after it", desk::CF_DIB,
       dib(40, 2, -1, 32, 3, le32(0x000000FF) + le32(0x0000FF00) + le32(0x00FF0000) + two),
       le32(2) + le32(1) + bytes({1, 2, 3, 4, 5, 6, 7, 8})},
      {"V5 BI_RGB bottom-up", desk::CF_DIBV5, dib(124, 1, 2, 32, 0, bytes({1, 2, 3, 4, 5, 6, 7, 8})),
       le32(1) + le32(2) + bytes({7, 6, 5, 8, 3, 2, 1, 4})},
      // Hostile or unusable blocks: no image, nothing read past them.
      {"height INT32_MIN", desk::CF_DIB, dib(40, 2, std::numeric_limits<int32_t>::min(), 32, 0, two), ""},
      {"stride x rows overflowing 32 bits", desk::CF_DIB, dib(40, 0x40000000, 0x40000000, 32, 0, two), ""},
      {"rows past the block", desk::CF_DIB, dib(40, 2, -2, 32, 0, two), ""},
      {"header past the block", desk::CF_DIBV5, dib(124, 1, 1, 32, 0, "").substr(0, 60), ""},
      {"header size field past the block", desk::CF_DIB, le32(4000) + dib(40, 1, 1, 32, 0, two).substr(4), ""},
      {"masks past the block", desk::CF_DIB, dib(40, 1, 1, 32, 3, le32(1)), ""},
      {"width 0", desk::CF_DIB, dib(40, 0, 1, 32, 0, two), ""},
      {"negative width", desk::CF_DIB, dib(40, -2, 1, 32, 0, two), ""},
      {"16 bits", desk::CF_DIB, dib(40, 2, 1, 16, 0, two), ""},
      {"compressed", desk::CF_DIB, dib(40, 2, 1, 32, 1, two), ""},
      {"a block shorter than a header", desk::CF_DIB, bytes({40, 0, 0}), ""},
  };
  // The unusable blocks aim at the arithmetic. INT32_MIN has no positive counterpart, so negating
  // it overflows. A width of 0x40000000 at four bytes a pixel is 2^32, a row length that wraps to
  // 0 in 32 bits and would then seem to fit. The masks case has 44 bytes where header and three
  // masks alone take 52.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // One format is placed at a time, so a refused block cannot be hidden by another that the
    // reader would turn to.
    desk::test::placeForeign({{c.format, c.block, {}}});
    const Reply r = call("get_image");
    // A block that cannot be used counts as no image: still 200, with an empty body.
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.mime, "application/octet-stream");
    EXPECT_EQ(hex(r.text), hex(c.expected));
  }
  // A bad V5 block gives way to a good CF_DIB behind it.
  desk::test::placeForeign({{desk::CF_DIBV5, dib(124, 2, std::numeric_limits<int32_t>::min(), 32, 3, two), {}},
                            {desk::CF_DIB, dib(40, 2, -1, 32, 0, two), {}}});
  EXPECT_EQ(hex(call("get_image").text), hex(le32(2) + le32(1) + bytes({3, 2, 1, 4, 7, 6, 5, 8})));
}

TEST_F(ClipboardTest, SetImageRefusesBadSizesAndLeavesTheClipboard) {
  call("set_text", {{"text", "kept"}});
  const auto before = desk::test::clipboardFormats();
  // Some bodies match what careless arithmetic would give: -2 times -1 at four bytes a pixel is 8,
  // and 4294967298 cut to 32 bits is 2, which also asks for 8. Those sizes must be refused for
  // themselves, since the length check alone would let them through.
  struct Case {
    const char* name;
    json options;
    std::string body;
  } cases[] = {
      {"7 bytes for 2x1", {{"width", 2}, {"height", 1}}, std::string(7, 'x')},
      {"9 bytes for 2x1", {{"width", 2}, {"height", 1}}, std::string(9, 'x')},
      {"no sizes", json::object(), std::string(8, 'x')},
      {"no sizes, no body", json::object(), ""},
      {"width 0", {{"width", 0}, {"height", 1}}, ""},
      {"negative width", {{"width", -2}, {"height", -1}}, std::string(8, 'x')},
      {"width as text", {{"width", "2"}, {"height", 1}}, std::string(8, 'x')},
      {"width beyond 32 bits", {{"width", 4294967298.0}, {"height", 1}}, std::string(8, 'x')},
      {"width above INT32_MAX", {{"width", 2147483648u}, {"height", 1}}, std::string(8, 'x')},
      {"a product too large", {{"width", 65536}, {"height", 65536}}, std::string(8, 'x')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Reply r = setImage(c.options, c.body);
    EXPECT_EQ(r.status, 400);
    // A size that is no unsigned 32-bit number is refused by name.
    const json width = c.options.value("width", json(0));
    // The expected message follows from the width alone. 2147483648 still fits an unsigned 32-bit
    // number, so it gets the general message, as do a width sent as text and 65536 by 65536, where
    // only the product is too large.
    const bool outOfRange = width.is_number() &&
                            (width.get<double>() < 0 || width.get<double>() > 4294967295.0);
    EXPECT_EQ(r.text, outOfRange ? "Number out of range: \"width\"" : "Invalid image data");
    // The sizes and the body must be checked before the clipboard is emptied.
    EXPECT_EQ(desk::test::clipboardFormats(), before);
  }
  // A body far longer than the image is read only one byte past it.
  pel::test::FakeRequest request("POST", "https://pelma/plugin?name=clipboard&event=set_image");
  request.withBody(std::string(1 << 20, 'x'));
  EXPECT_EQ(call("set_image", {{"width", 2}, {"height", 1}}, &request).text, "Invalid image data");
  // Adds up what the plugin asked the request for, not what it received. The picture needs 8
  // bytes, and a ninth is enough to tell a body that is too long from an exact one.
  size_t asked = 0;
  for (size_t n : request.readSizes) asked += n;
  EXPECT_LE(asked, 9u);
  // A body arriving in short pieces is read to its end.
  pel::test::FakeRequest pieces("POST", "https://pelma/plugin?name=clipboard&event=set_image");
  // The pieces add up to the 16 bytes of a 2x2 picture, so a short read must not be taken for the
  // end of the body.
  pieces.withBodyPieces({std::string(3, '\1'), std::string(5, '\2'), std::string(8, '\3')});
  EXPECT_EQ(call("set_image", {{"width", 2}, {"height", 2}}, &pieces).text, "OK");
}

TEST(DibBitsTest, SetAndGetRoundTripBothRowOrders) {
  desk::HBITMAP bitmap = desk::CreateCompatibleBitmap(nullptr, 2, 2);
  ASSERT_NE(bitmap, nullptr);
  // Only width, height and depth are filled in; the zeroed compression field means BI_RGB.
  desk::BITMAPINFO info{};
  info.bmiHeader.biWidth = 2;
  info.bmiHeader.biHeight = 2;  // bottom-up
  info.bmiHeader.biBitCount = 32;
  const std::string rows = bytes({1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16});
  // The result is the number of rows copied, so 2 is full success and 0, further down, a refusal.
  EXPECT_EQ(desk::SetDIBits(nullptr, bitmap, 0, 2, rows.data(), &info, desk::DIB_RGB_COLORS), 2);
  // The first row given is the bottom one.
  EXPECT_EQ(desk::bitmapOf(bitmap)->pixel(0, 1), desk::gfx::argb(4, 3, 2, 1));
  // Asking for the same bitmap top-down must return the two rows in the opposite order: bytes 9 to
  // 16, then 1 to 8.
  info.bmiHeader.biHeight = -2;
  std::string out(16, '\0');
  EXPECT_EQ(desk::GetDIBits(nullptr, bitmap, 0, 2, out.data(), &info, desk::DIB_RGB_COLORS), 2);
  EXPECT_EQ(hex(out), hex(rows.substr(8) + rows.substr(0, 8)));
  info.bmiHeader.biBitCount = 24;
  EXPECT_EQ(desk::GetDIBits(nullptr, bitmap, 0, 2, out.data(), &info, desk::DIB_RGB_COLORS), 0);
  info.bmiHeader.biBitCount = 32;
  info.bmiHeader.biWidth = 3;
  // The depth is valid again, so the width of 3 against a bitmap of 2 is the only cause. Two such
  // rows would take 24 bytes and `rows` has 16, so the call must refuse before it reads.
  EXPECT_EQ(desk::SetDIBits(nullptr, bitmap, 0, 2, rows.data(), &info, desk::DIB_RGB_COLORS), 0);
  EXPECT_TRUE(desk::DeleteObject(bitmap));
}


// The desktop's clipboard as the plugin sees it through a bridge: another program's content is
// fetched when read, what the program copies is handed over, and an owner that does not answer
// is a clear error rather than an empty clipboard.
class FakeBridge : public desk::ClipboardBridge {
 public:
  // Keeps one entry for each copy handed over, so a test can count the copies as well as look into
  // them.
  void publish(std::vector<desk::ClipboardContent> content) override {
    published.push_back(std::move(content));
  }
  void settle() override {}
  // Hands out a block only for the generation of the latest offer, so a request for an older one
  // fails even if the format exists. Calls are counted before that check, so failed fetches count
  // too.
  std::optional<std::string> render(uint64_t generation, desk::UINT format) override {
    ++renders;
    auto it = blocks.find(format);
    if (silent || generation != current || it == blocks.end()) {
      // The last error carries the reason, as an empty result alone cannot: a timeout for an owner
      // that stays silent, an invalid handle for a block that is not there.
      desk::SetLastError(silent ? desk::ERROR_TIMEOUT : desk::ERROR_INVALID_HANDLE);
      return std::nullopt;
    }
    return it->second;
  }
  // Plays another program taking the clipboard. Only the format numbers are announced; the bytes
  // stay here until `render` is asked for them. The generation returned becomes the one that
  // `render` accepts, which makes earlier offers stale.
  void offer(std::map<desk::UINT, std::string> formats, bool quiet = false) {
    blocks = std::move(formats);
    silent = quiet;
    std::vector<desk::UINT> promised;
    for (const auto& [format, block] : blocks) promised.push_back(format);
    current = desk::clipboardOwnedElsewhere(promised, false);
  }

  std::map<desk::UINT, std::string> blocks;
  bool silent = false;
  uint64_t current = 0;
  int renders = 0;
  std::vector<std::vector<desk::ClipboardContent>> published;
};

TEST_F(ClipboardTest, TheDesktopsClipboardThroughABridge) {
  auto bridge = std::make_shared<FakeBridge>();
  desk::setClipboardBridge(bridge);
  const std::u16string wide = u"from elsewhere";
  bridge->offer({{desk::CF_UNICODETEXT,
                  std::string(reinterpret_cast<const char*>(wide.c_str()), (wide.size() + 1) * 2)},
                 {desk::CF_DIB, dib(40, 1, -1, 32, 0, bytes({3, 2, 1, 255}))}});
  // Promised formats count as there, and nothing is fetched to say so.
  EXPECT_EQ(call("is_available", {{"type", 1}}).text, "true");
  EXPECT_EQ(call("is_available", {{"type", 4}}).text, "true");
  // Checked before the first read, because the reads below do fetch.
  EXPECT_EQ(bridge->renders, 0);
  EXPECT_EQ(call("get_text").text, json({{"text", "from elsewhere"}}).dump());
  // A single pixel stored as blue, green, red, alpha 3 2 1 255 comes back as 01 02 03 FF behind
  // its two sizes.
  EXPECT_EQ(hex(call("get_image").text), "01 00 00 00 01 00 00 00 01 02 03 FF");
  // Fetched once, then kept.
  const int fetched = bridge->renders;
  call("get_text");
  EXPECT_EQ(bridge->renders, fetched);

  // The program's own copy goes to the desktop, with its formats' bytes.
  call("set_text", {{"text", "mine"}});
  // Exactly one entry also shows that neither the other program's offer nor reading it was
  // published back to the desktop.
  ASSERT_EQ(bridge->published.size(), 1u);
  std::vector<desk::UINT> formats;
  for (const auto& c : bridge->published[0]) formats.push_back(c.format);
  EXPECT_EQ(formats,
            (std::vector<desk::UINT>{desk::CF_UNICODETEXT, desk::CF_TEXT, desk::CF_LOCALE}));

  // An owner that never answers.
  bridge->offer({{desk::CF_UNICODETEXT, "x"}, {desk::CF_DIB, "y"}}, true);
  // The one-letter blocks are never delivered, since the owner is silent. Both readers must report
  // that instead of answering with an empty text or image.
  for (const char* command : {"get_text", "get_image"}) {
    const Reply reply = call(command);
    EXPECT_EQ(reply.status, 400) << command;
    EXPECT_EQ(reply.text, "The program that holds the clipboard does not answer") << command;
  }
  // An owner that has nothing readable is an empty clipboard, as ever.
  bridge->offer({});
  // This offer also ends the silence, so the error from the previous owner must not linger into
  // these answers.
  EXPECT_EQ(call("get_text").text, json({{"text", ""}}).dump());
  EXPECT_EQ(call("get_image").status, 200);
  desk::setClipboardBridge(nullptr);
}

}  // namespace
