// UTF-8 and UTF-16 conversions for the layer's narrow and wide entry points, through the program's
// one codec (vesk/utf.h) under its replace policy: ill-formed input never fails, each maximal
// ill-formed part of it (a stray byte, a cut or overlong sequence, a lone surrogate) becomes one
// U+FFFD.
#pragma once

#include <string>
#include <string_view>

#include "vesk/utf.h"

namespace desk::detail {

inline std::u16string utf8ToUtf16(std::string_view text) { return Vesk::utf::fromUtf8(text); }
inline std::string utf16ToUtf8(std::u16string_view text) { return Vesk::utf::toUtf8(text); }
// Null gives the empty text.
inline std::u16string_view wideView(const char16_t* text) {
  return text ? std::u16string_view(text) : std::u16string_view();
}
inline std::string_view narrowView(const char* text) {
  return text ? std::string_view(text) : std::string_view();
}
// Decodes UTF-16 into code points (lone surrogates as U+FFFD).
inline std::u32string utf16ToUtf32(std::u16string_view text) { return Vesk::utf::toUtf32(text); }

}  // namespace desk::detail
