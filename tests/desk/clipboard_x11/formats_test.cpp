/*
 * Takes the clipboard's format conversions there and back: HTML blocks, DIB and PNG images, text,
 * and file lists. The functions work on byte strings alone, so no clipboard or window is needed.
 * Beside the round trips, blocks built by hand pin down the exact layout, and damaged ones must be
 * refused or stay within their own bounds.
 */
#include <cstring>

#include <gtest/gtest.h>

#include "desk/services/clipboard_formats.h"

namespace {

using namespace desk::services;

TEST(ClipboardFormats, HtmlFormatRoundTripsAndToleratesBadOffsets) {
  const std::string html = "<b>caf\u00e9</b>";
  const std::string block = htmlFormatFromHtml(html);
  EXPECT_EQ(block.rfind("Version:0.9\r\nStartHTML:", 0), 0u);
  // The fragment markers sit where the header says.
  const size_t start = std::stoul(block.substr(block.find("StartFragment:") + 14, 10));
  // 12 is the length of "EndFragment:", and a ten-digit offset follows. Offsets count bytes, so
  // the two-byte é counts as two.
  const size_t end = std::stoul(block.substr(block.find("EndFragment:") + 12, 10));
  EXPECT_EQ(block.substr(start, end - start), html);
  EXPECT_EQ(htmlFromHtmlFormat(block), html);

  struct Case {
    std::string block, html;
  };
  const std::vector<Case> cases = {
      {"<p>bare</p>", "<p>bare</p>"},
      {"Version:0.9\r\nStartHTML:999999\r\nEndHTML:1000000\r\n<p>x</p>", "<p>x</p>"},
      {"Version:0.9\r\nStartHTML:00000040\r\nEndHTML:00000010\r\n<p>x</p>", std::string()},
  };
  for (const Case& c : cases) {
    const std::string got = htmlFromHtmlFormat(c.block);
    // An empty expectation marks the block whose end lies before its start; no exact text is asked
    // of it.
    if (c.html.empty()) {
      EXPECT_LE(got.size(), c.block.size());  // within the block, whatever it says
    } else {
      EXPECT_EQ(got, c.html) << c.block;
    }
  }
}

TEST(ClipboardFormats, DibBlocksOfEveryLayoutAndOutOfRangeHeaders) {
  RgbaImage image;
  image.width = 2;
  image.height = 2;
  image.pixels = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  for (bool v5 : {true, false}) {
    auto back = imageFromDib(dibFromImage(image, v5), v5);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->pixels, image.pixels);
  }
  // A 24-bit bottom-up block of width 3: rows of 12 bytes, 3 of them padding.
  std::string dib(40 + 24, '\0');
  const uint32_t header[] = {40, 3, 2};
  std::memcpy(dib.data(), header, sizeof header);
  // Byte 12 is the plane count and byte 14 the bits per pixel; the fields left at zero mean no
  // compression.
  dib[12] = 1;
  dib[14] = 24;
  const unsigned char rows[24] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 0, 0, 0,
                                  10, 11, 12, 13, 14, 15, 16, 17, 18, 0, 0, 0};
  std::memcpy(dib.data() + 40, rows, sizeof rows);
  auto decoded = imageFromDib(dib, false);
  ASSERT_TRUE(decoded);
  // The second stored row comes out first, and blue-green-red turns into red-green-blue with full
  // alpha: 10, 11, 12 becomes 12, 11, 10, 255.
  const std::vector<uint8_t> expected = {12, 11, 10, 255, 15, 14, 13, 255, 18, 17, 16, 255,
                                         3,  2,  1,  255, 6,  5,  4,  255, 9,  8,  7,  255};
  EXPECT_EQ(decoded->pixels, expected);

  // Headers that promise more than the block holds are refused, never read past.
  std::string shortBlock = dibFromImage(image, true);
  shortBlock.resize(shortBlock.size() - 1);
  EXPECT_FALSE(imageFromDib(shortBlock, true));
  std::string huge = dibFromImage(image, false);
  // Written over both width and height, so their product does not fit in 32 bits.
  const int32_t big = 0x7FFFFFFF;
  std::memcpy(huge.data() + 4, &big, 4);
  std::memcpy(huge.data() + 8, &big, 4);
  EXPECT_FALSE(imageFromDib(huge, false));
  EXPECT_FALSE(imageFromDib("short", false));
}

TEST(ClipboardFormats, PngRoundTripsAndOtherFilesDecode) {
  RgbaImage image;
  image.width = 3;
  image.height = 1;
  // The last pixel has alpha 0 but keeps its blue, which premultiplied storage would lose.
  image.pixels = {255, 0, 0, 255, 0, 255, 0, 128, 0, 0, 255, 0};
  const std::string png = pngFromImage(image);
  ASSERT_FALSE(png.empty());
  auto back = imageFromFile(png);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->pixels, image.pixels);
  // A BMP file: a file header before a DIB block.
  const std::string dib = dibFromImage(image, false);
  std::string bmp = "BM";
  // File size, a reserved field and the pixel offset: 14 bytes of file header plus the 40-byte DIB
  // header.
  const uint32_t fileHeader[] = {static_cast<uint32_t>(14 + dib.size()), 0, 14 + 40};
  bmp.append(reinterpret_cast<const char*>(fileHeader), sizeof fileHeader);
  bmp += dib;
  auto fromBmp = imageFromFile(bmp);
  ASSERT_TRUE(fromBmp);
  EXPECT_EQ(fromBmp->width, 3u);
  EXPECT_FALSE(imageFromFile("not an image"));
}

TEST(ClipboardFormats, TextAndFileLists) {
  EXPECT_EQ(utf8FromUnicodeBlock(unicodeBlockFromUtf8("a\u00e9\U0001F600")), "a\u00e9\U0001F600");
  // The second character has no Latin-1 code and becomes "?".
  EXPECT_EQ(latin1FromUtf8("\u00e9\u4e2d"), "\xe9?");
  EXPECT_EQ(utf8FromLatin1("\xe9"), "\u00e9");
  // The comment line and the http address are dropped, while the two local files keep their order.
  auto block = dropFilesFromUriList("# comment\r\nfile:///tmp/a%20b\r\nhttp://x/y\r\nfile:///c\r\n");
  ASSERT_TRUE(block);
  EXPECT_EQ(uriListFromDropFiles(*block), "file:///tmp/a%20b\r\nfile:///c\r\n");
  // A list without local files gives no block at all, not an empty one.
  EXPECT_FALSE(dropFilesFromUriList("http://only/remote\n"));
}

}  // namespace
