// Small files that cost a careless reader far more than their size, made on the spot for the codec
// library's tests and benchmarks (both link the library).
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "rastcore/rastcore_api.h"

namespace rastcore_hostile {

// A JPEG whose frame header claims width x height while its coded data is that of a 16x16 picture:
// some hundreds of bytes. Empty if the library cannot encode.
inline std::vector<unsigned char> claimedSizeJpeg(int width, int height) {
  std::vector<unsigned char> px(16 * 16 * 3);
  for (size_t i = 0; i < px.size(); ++i) px[i] = static_cast<unsigned char>(i * 7);
  const std::string spec = "{\"width\":16,\"height\":16,\"nchannels\":3}";
  int32_t length = 0;
  unsigned char* encoded =
      c_encode_image("jpg", spec.c_str(), px.data(), int32_t(px.size()), &length);
  if (!encoded) return {};
  std::vector<unsigned char> file(encoded, encoded + length);
  c_free_resource(encoded);
  // The baseline frame header: FF C0, length (2), precision (1), height (2), width (2).
  for (size_t i = 2; i + 9 < file.size(); ++i) {
    if (file[i] == 0xFF && file[i + 1] == 0xC0) {
      file[i + 5] = uint8_t(height >> 8);
      file[i + 6] = uint8_t(height);
      file[i + 7] = uint8_t(width >> 8);
      file[i + 8] = uint8_t(width);
      return file;
    }
  }
  return {};
}

// A little-endian TIFF of `pages` pages of one grey pixel each (116 bytes a page), every page a
// directory of its own chained to the next.
inline std::vector<unsigned char> manyPageTiff(int pages) {
  std::vector<unsigned char> f = {'I', 'I', 42, 0, 8, 0, 0, 0};
  auto u16 = [&](uint32_t v) {
    f.push_back(uint8_t(v));
    f.push_back(uint8_t(v >> 8));
  };
  auto u32 = [&](uint32_t v) {
    u16(v & 0xFFFF);
    u16(v >> 16);
  };
  auto entry = [&](uint16_t tag, uint16_t type, uint32_t value) {
    u16(tag);
    u16(type);
    u32(1);
    if (type == 3) {  // SHORT, left-justified in the value field
      u16(value);
      u16(0);
    } else {
      u32(value);
    }
  };
  for (int p = 0; p < pages; ++p) {
    const uint32_t ifd = uint32_t(f.size());
    const uint32_t pixel = ifd + 2 + 9 * 12 + 4;
    u16(9);
    entry(256, 3, 1);       // ImageWidth
    entry(257, 3, 1);       // ImageLength
    entry(258, 3, 8);       // BitsPerSample
    entry(259, 3, 1);       // Compression: none
    entry(262, 3, 1);       // Photometric: black is zero
    entry(273, 4, pixel);   // StripOffsets
    entry(277, 3, 1);       // SamplesPerPixel
    entry(278, 3, 1);       // RowsPerStrip
    entry(279, 4, 1);       // StripByteCounts
    u32(p + 1 < pages ? pixel + 2 : 0);  // the next directory
    f.push_back(uint8_t(p * 37));        // the pixel, and a byte to keep offsets even
    f.push_back(0);
  }
  return f;
}

// A file of the given kind whose header claims width x height pixels (at most 65535 a side) over
// some bytes of pixels: "pnm" (binary grey), "bmp" (24-bit, uncompressed), "tga" (24-bit,
// uncompressed), "tif" (one strip, grey, uncompressed), "tif-deflate" (the same, Deflate) and
// "gif" (a screen and one frame of that size, four colours, over the LZW codes of 16 pixels).
inline std::vector<unsigned char> claimedSizeFile(const std::string& kind, int width, int height) {
  std::vector<unsigned char> f;
  auto le16 = [&](uint32_t v) {
    f.push_back(uint8_t(v));
    f.push_back(uint8_t(v >> 8));
  };
  auto le32 = [&](uint32_t v) {
    le16(v & 0xFFFF);
    le16(v >> 16);
  };
  const std::vector<unsigned char> pixels(48, 0x80);
  if (kind == "pnm") {
    const std::string head = "P5\n" + std::to_string(width) + " " + std::to_string(height) + "\n255\n";
    f.assign(head.begin(), head.end());
  } else if (kind == "bmp") {
    f = {'B', 'M'};
    le32(54 + uint32_t(pixels.size()));
    le32(0);
    le32(54);  // where the pixels start
    le32(40);  // BITMAPINFOHEADER
    le32(uint32_t(width));
    le32(uint32_t(height));
    le16(1);   // planes
    le16(24);  // bits a pixel
    le32(0);   // BI_RGB
    for (int i = 0; i < 5; ++i) le32(0);
  } else if (kind == "tga") {
    f = {0, 0, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0};  // true colour, uncompressed
    le16(uint32_t(width));
    le16(uint32_t(height));
    f.push_back(24);
    f.push_back(0x20);  // top row first
  } else if (kind == "tif" || kind == "tif-deflate") {
    f = manyPageTiff(1);
    const auto set16 = [&](size_t entry, uint32_t v) {  // a SHORT entry's value
      f[8 + 2 + 12 * entry + 8] = uint8_t(v);
      f[8 + 2 + 12 * entry + 9] = uint8_t(v >> 8);
    };
    set16(0, uint32_t(width));
    set16(1, uint32_t(height));
    if (kind == "tif-deflate") set16(3, 8);
    set16(7, uint32_t(height));  // one strip
    return f;
  } else if (kind == "gif") {
    f = {'G', 'I', 'F', '8', '9', 'a'};
    le16(uint32_t(width));
    le16(uint32_t(height));
    f.push_back(0x91);  // a global table of four colours
    f.push_back(0);
    f.push_back(0);
    for (int i = 0; i < 12; ++i) f.push_back(uint8_t(i * 20));
    f.push_back(0x2C);  // the frame, over the whole screen
    le16(0);
    le16(0);
    le16(uint32_t(width));
    le16(uint32_t(height));
    f.push_back(0);
    f.push_back(2);  // LZW codes start at 3 bits
    // Two pixels after each clear code keep the codes at 3 bits: 16 pixels, then the end.
    std::vector<unsigned char> data;
    uint32_t bits = 0, count = 0;
    auto code = [&](uint32_t c) {
      bits |= c << count;
      for (count += 3; count >= 8; count -= 8, bits >>= 8) data.push_back(uint8_t(bits));
    };
    for (int i = 0; i < 8; ++i) code(4), code(uint32_t(i & 3)), code(uint32_t((i + 1) & 3));
    code(5);
    if (count) data.push_back(uint8_t(bits));
    f.push_back(uint8_t(data.size()));
    f.insert(f.end(), data.begin(), data.end());
    f.push_back(0);
    f.push_back(0x3B);
    return f;
  } else {
    return {};
  }
  f.insert(f.end(), pixels.begin(), pixels.end());
  return f;
}


// Headers damaged or hostile where a picture's facts are read from them (a GIF's screen and frame
// descriptors, a PNM's header, a HEIF file's boxes): each is answered at once with its reason
// ("error" holds a word of it) or with the facts the file vouches for (width x height, pages).
struct DamagedHeader {
  const char* name;  // also its file's name
  std::vector<unsigned char> bytes;
  const char* error;  // null: described as below
  int width, height, pages;
};

namespace detail {

inline void le16(std::vector<unsigned char>& f, uint32_t v) {
  f.push_back(uint8_t(v));
  f.push_back(uint8_t(v >> 8));
}

// A GIF screen of w x h with a global table of four colours.
inline std::vector<unsigned char> gifScreen(int w, int h) {
  std::vector<unsigned char> f = {'G', 'I', 'F', '8', '9', 'a'};
  le16(f, uint32_t(w));
  le16(f, uint32_t(h));
  f.insert(f.end(), {0x91, 0, 0});
  for (int i = 0; i < 12; ++i) f.push_back(uint8_t(i * 20));
  return f;
}

// A frame at left, top of w x h (at most 16 pixels) of colour index 1, its LZW codes whole (of
// `pixels` pixels where given).
inline void gifFrame(std::vector<unsigned char>& f, int left, int top, int w, int h, int pixels = -1) {
  f.push_back(0x2C);
  le16(f, uint32_t(left));
  le16(f, uint32_t(top));
  le16(f, uint32_t(w));
  le16(f, uint32_t(h));
  f.push_back(0);
  f.push_back(2);  // codes of 3 bits
  // A clear code before every second pixel keeps the codes at 3 bits.
  std::vector<unsigned char> data;
  uint32_t bits = 0, count = 0;
  auto code = [&](uint32_t c) {
    bits |= c << count;
    for (count += 3; count >= 8; count -= 8, bits >>= 8) data.push_back(uint8_t(bits));
  };
  for (int i = 0; i < (pixels < 0 ? w * h : pixels); i += 2) code(4), code(1), code(1);
  code(5);
  if (count) data.push_back(uint8_t(bits));
  f.push_back(uint8_t(data.size()));
  f.insert(f.end(), data.begin(), data.end());
  f.push_back(0);
}

inline std::vector<unsigned char> text(const std::string& t) { return {t.begin(), t.end()}; }

// `file` (a HEIF or AVIF file) with the size its 'ispe' boxes give set to w x h; empty where it
// has none.
inline std::vector<unsigned char> heifSized(std::vector<unsigned char> file, uint32_t w, uint32_t h) {
  bool sized = false;
  for (size_t i = 4; i + 16 <= file.size(); ++i) {
    if (memcmp(&file[i], "ispe", 4) != 0) continue;
    // The box's type, its version and flags (4), then the width and the height (4 each).
    for (int b = 0; b < 4; ++b) {
      file[i + 8 + size_t(b)] = uint8_t(w >> (24 - 8 * b));
      file[i + 12 + size_t(b)] = uint8_t(h >> (24 - 8 * b));
    }
    sized = true;
  }
  return sized ? file : std::vector<unsigned char>();
}

}  // namespace detail

// The table. `heif` is a small HEIF file the library wrote (the cases made of it are left out
// when it is empty).
inline std::vector<DamagedHeader> damagedHeaders(const std::vector<unsigned char>& heif) {
  using namespace detail;
  std::vector<DamagedHeader> t;
  auto gif = [](int w, int h) { return gifScreen(w, h); };
  // A screen of no size, or of more pixels than any decode takes.
  {
    auto f = gif(0, 0);
    gifFrame(f, 0, 0, 4, 4);
    f.push_back(0x3B);
    t.push_back({"screen-zero.gif", f, "screen size 0x0", 0, 0, 0});
    f = gif(65535, 65535);
    gifFrame(f, 0, 0, 4, 4);
    f.push_back(0x3B);
    t.push_back({"screen-huge.gif", f, "screen size 65535x65535", 0, 0, 0});
  }
  // A frame far outside its screen: the screen's facts (the frame is drawn clipped: nothing).
  {
    auto f = gif(16, 16);
    gifFrame(f, 60000, 60000, 4, 4);
    f.push_back(0x3B);
    t.push_back({"frame-outside.gif", f, nullptr, 16, 16, 1});
  }
  // A descriptor cut short, in the first frame and after two whole frames.
  {
    auto f = gif(16, 16);
    f.insert(f.end(), {0x2C, 0, 0, 0});
    t.push_back({"first-descriptor-cut.gif", f, "ends before its first frame", 0, 0, 0});
    f = gif(16, 16);
    gifFrame(f, 0, 0, 4, 4);
    gifFrame(f, 4, 4, 4, 4);
    f.insert(f.end(), {0x2C, 0, 0, 0});
    t.push_back({"third-descriptor-cut.gif", f, nullptr, 16, 16, 2});
  }
  // A frame's data cut inside its blocks: the frames before it count.
  {
    auto f = gif(16, 16);
    gifFrame(f, 0, 0, 4, 4);
    auto cut = f;
    gifFrame(cut, 0, 0, 4, 4);
    cut.resize(cut.size() - 3);
    t.push_back({"second-frame-cut.gif", cut, nullptr, 16, 16, 1});
  }
  // A frame of 65535 x 65535 pixels over the codes of 16.
  {
    auto f = gif(16, 16);
    gifFrame(f, 0, 0, 65535, 65535, 16);
    f.push_back(0x3B);
    t.push_back({"frame-claims-more.gif", f, "more than its", 0, 0, 0});
  }
  // Blocks without end: 200,000 comment extensions before the one frame, and an extension whose
  // chain of sub-blocks runs to the file's end.
  {
    auto f = gif(16, 16);
    for (int i = 0; i < 200000; ++i) f.insert(f.end(), {0x21, 0xFE, 1, 'x', 0});
    gifFrame(f, 0, 0, 4, 4);
    f.push_back(0x3B);
    t.push_back({"many-extensions.gif", f, nullptr, 16, 16, 1});
    f = gif(16, 16);
    f.insert(f.end(), {0x21, 0xFE});
    for (int i = 0; i < 20000; ++i) {
      f.push_back(255);
      f.insert(f.end(), 255, 'x');
    }
    t.push_back({"endless-extension.gif", f, "ends before its first frame", 0, 0, 0});
  }
  // A record of no kind after the first frame.
  {
    auto f = gif(16, 16);
    gifFrame(f, 0, 0, 4, 4);
    f.insert(f.end(), {0x99, 0x99, 0x99});
    t.push_back({"unknown-record.gif", f, nullptr, 16, 16, 1});
  }
  // PNM headers: sizes of 0 and 2^31, largest values of 0 and past 65535, a header cut short, a
  // float map's scale of 0, a header that claims more than its file holds, one of endless comment.
  t.push_back({"zero.ppm", text("P6\n0 30\n255\n"), "is empty", 0, 0, 0});
  t.push_back({"huge.ppm", text("P6\n2147483648 30\n255\n"), "too large", 0, 0, 0});
  t.push_back({"maxval-zero.pgm", text("P5\n40 30\n0\n"), "largest value is 0", 0, 0, 0});
  t.push_back({"maxval-large.pgm", text("P5\n40 30\n70000\n"), "largest value is 70000", 0, 0, 0});
  t.push_back({"cut.ppm", text("P6\n40"), "the end of the file", 0, 0, 0});
  t.push_back({"scale-zero.pfm", text("PF\n4 4\n0\n"), "scale", 0, 0, 0});
  t.push_back({"claims-more.pgm", text("P5\n60000 60000\n255\n"), "more than its", 0, 0, 0});
  t.push_back({"endless-comment.ppm", text("P6\n#" + std::string(3 << 20, 'x')), "first megabyte", 0, 0, 0});
  // HEIF: its boxes cut short, and a picture's size of 0 and of 2^31.
  if (!heif.empty()) {
    t.push_back({"cut.heic", std::vector<unsigned char>(heif.begin(), heif.begin() + 40),
                 "cannot read", 0, 0, 0});
    t.push_back({"size-zero.heic", heifSized(heif, 0, 0), "invalid", 0, 0, 0});
    t.push_back({"size-huge.heic", heifSized(heif, 0x80000000u, 0x80000000u), "cannot read", 0, 0, 0});
  }
  return t;
}

}  // namespace rastcore_hostile
