// The program's own icon, in every size it comes in: a window that has no icons of its own (none
// set by the program or a page) carries it on the display (_NET_WM_ICON), so the taskbar and the
// window switcher show the program's picture rather than the browser's.
//
// The program hands its encoded pictures over once, before its first window (a static
// initialiser of the executable may do it); they are decoded when a window first needs them.
// Until then there is none, and a window without icons keeps what the browser gave it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace desk::display {

// One encoded picture (PNG) of the icon; the bytes must live as long as the process.
struct EncodedIcon {
  const unsigned char* data;
  size_t size;
};
// Replaces the program's icon; returns true so that a static initialiser can call it.
bool setProgramIcon(const EncodedIcon* pictures, size_t count);

// _NET_WM_ICON's entries (width, height, pixels; one after the other) of the program's icon, one
// entry a picture that decodes, in the order given. Empty without an icon.
const std::vector<uint32_t>& programIconEntries();

}  // namespace desk::display
