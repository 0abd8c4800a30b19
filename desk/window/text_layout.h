// How DrawText lays text out: its "&" prefixes and its lines.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "desk/gfx/text.h"
#include "desk/types.h"

namespace desk::detail {

// Removes "&" prefixes: "&&" stays one "&".
std::u16string stripPrefixes(std::u16string_view text);

// Breaks text into lines as DrawText does: at line ends unless DT_SINGLELINE, and with
// DT_WORDBREAK between words so that each line fits `width`.
std::vector<std::u16string> layoutLines(gfx::TextMeasurer& m, const gfx::Font& font,
                                        std::u16string_view text, UINT format, double width);

}  // namespace desk::detail
