// The one UTF-8 / UTF-16 codec of the program: the string class, the string helpers, the platform
// layer and the menus all convert through it. It is a library of its own (vesk_utf) that needs
// nothing else, so that the platform layer can link it without the object library.
//
// Two policies:
//  - Replace: every maximal invalid subpart of the input (a stray byte, a truncated or overlong
//    sequence, an encoded surrogate, an unpaired surrogate unit) becomes one U+FFFD. Never fails.
//  - Strict: any invalid input makes the whole conversion fail; the output is then left empty.
// Embedded NUL characters are converted like any other character.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "vesk/wchar.h"

namespace Vesk::utf {

enum class Policy { Replace, Strict };

// Appends nothing and returns false only under Strict when the input is invalid (out is cleared).
bool utf8ToUtf16(std::string_view in, WString& out, Policy policy);
bool utf16ToUtf8(std::u16string_view in, std::string& out, Policy policy);

// Convenience forms: the replace policy.
WString fromUtf8(std::string_view in);
std::string toUtf8(std::u16string_view in);

// UTF-16 surrogates: a high unit (U+D800 to U+DBFF) followed by a low one (U+DC00 to U+DFFF) is
// one code point from U+10000 up; either unit on its own is ill-formed.
constexpr bool isHighSurrogate(char32_t unit) { return unit >= 0xD800 && unit <= 0xDBFF; }
constexpr bool isLowSurrogate(char32_t unit) { return unit >= 0xDC00 && unit <= 0xDFFF; }
constexpr bool isSurrogate(char32_t unit) { return unit >= 0xD800 && unit <= 0xDFFF; }
// The code point of a high surrogate and the low one after it.
constexpr char32_t combineSurrogates(char32_t high, char32_t low) {
  return 0x10000 + ((high - 0xD800) << 10) + (low - 0xDC00);
}

// The code point that starts at in[i], with i moved past it: a pair gives the code point it
// encodes, every other unit (an unpaired surrogate too) its own value. i must be below the size.
char32_t nextCodePoint(std::u16string_view in, size_t& i);
// Whether every high surrogate is followed by a low one and no low one stands alone.
bool isWellFormed(std::u16string_view in);
// The code points of the text, the replace policy's way: an unpaired surrogate becomes U+FFFD.
std::u32string toUtf32(std::u16string_view in);
// How many units of the text to keep within `limit` units: all of them when they fit, else
// `limit`, or one less when the last unit kept would be a high surrogate (its partner is cut off).
size_t unitsWithin(std::u16string_view in, size_t limit);

// ---- file-system names and page text ----
//
// A file-system name is bytes; page text is UTF-8. One reversible mapping joins them:
//  - bytesToText keeps every valid UTF-8 sequence as it is and writes every other byte b (one not
//    part of a valid sequence: b is 0x80 or above) as the private-use code point U+EF00 + b, that
//    is U+EF80 to U+EFFF. A valid sequence that itself encodes U+EF80 to U+EFFF is written byte by
//    byte in the same way, so that no name's text looks like another's. Valid UTF-8 without those
//    code points is unchanged.
//  - textToBytes turns every U+EF80 to U+EFFF back into its byte and keeps everything else.
// textToBytes(bytesToText(b)) == b for every b; a page shows the escapes as U+FFFD
// (displayText) and sends the escaped text back, never the shown one.
inline constexpr char32_t kFirstEscapedByte = 0xEF80;
inline constexpr char32_t kLastEscapedByte = 0xEFFF;
constexpr bool isEscapedByte(char32_t c) { return c >= kFirstEscapedByte && c <= kLastEscapedByte; }
std::string bytesToText(std::string_view bytes);
std::string textToBytes(std::string_view text);
// The text as a person sees it: every escaped byte as U+FFFD.
std::string displayText(std::string_view text);
// Text from outside (a page's request, a name) as it may be written where a person reads it, a
// terminal or a log, as the pages show names: displayText, a byte that is no UTF-8 as U+FFFD, and
// every character that would act or change how the text reads without being seen written as its
// code point ("<U+001B>" for an escape, "<U+000A>" for a newline, "<U+202E>" for a right-to-left
// override): the C0 and C1 controls, DEL, the line and paragraph separators and the directional
// marks, embeddings, overrides and isolates.
std::string visibleText(std::string_view text);

// Appends the UTF-8 form of one code point (1 to 4 bytes). A surrogate code point gets its own
// three-byte form (callers that want U+FFFD instead replace it first); a value above U+10FFFF
// appends U+FFFD.
void appendUtf8(std::string& out, char32_t codePoint);

}  // namespace Vesk::utf
