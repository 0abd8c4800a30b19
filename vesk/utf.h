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

// Appends the UTF-8 form of one code point (1 to 4 bytes). A surrogate code point gets its own
// three-byte form (callers that want U+FFFD instead replace it first); a value above U+10FFFF
// appends U+FFFD.
void appendUtf8(std::string& out, char32_t codePoint);

}  // namespace Vesk::utf
