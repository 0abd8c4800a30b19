/*
 * Decodes UTF-16 into code points in one pass: a high surrogate followed by a low one becomes a
 * single code point, D83D DE00 giving 1F600, and a surrogate without its partner gives U+FFFD.
 */
#include "desk/detail/codec.h"

namespace desk::detail {

std::u32string utf16ToUtf32(std::u16string_view text) {
  constexpr char32_t kReplacement = 0xFFFD;
  std::u32string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    const char16_t u = text[i];
    if (u >= 0xD800 && u <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 &&
        text[i + 1] <= 0xDFFF) {
      out.push_back(0x10000 + ((char32_t(u) - 0xD800) << 10) + (char32_t(text[i + 1]) - 0xDC00));
      ++i;
    } else if (u >= 0xD800 && u <= 0xDFFF) {
      out.push_back(kReplacement);
    } else {
      out.push_back(u);
    }
  }
  return out;
}

}  // namespace desk::detail
