// The clipboard's store as its fakes (desk/testing/test_clipboard.cpp) read and set it: another
// program's content with its data, what is on the clipboard now, and the blocks and listeners
// alive. Only the store itself and the testing library include it.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "desk/gfx/bitmap.h"
#include "desk/services/clipboard.h"

namespace desk {

// Back to an empty, closed clipboard with no listeners.
void resetClipboardStore();

// One format another program puts on the clipboard: bytes in a global block, or a bitmap.
struct ForeignFormat {
  UINT format = 0;
  std::string bytes;
  std::optional<gfx::Bitmap> bitmap;  // CF_BITMAP
};
// Another program empties the clipboard and sets these formats, in one open-close cycle.
void placeForeignFormats(const std::vector<ForeignFormat>& formats);

// What is on the clipboard now, in the order set.
std::vector<UINT> storedFormats();
// The whole block under a format (GlobalSize bytes); nullopt when absent or not a global block.
std::optional<std::string> storedBytes(UINT format);
// The bitmap under CF_BITMAP.
std::optional<gfx::Bitmap> storedBitmap();
// Global blocks allocated and not freed.
size_t liveGlobalBlockCount();
size_t clipboardListeners();

}  // namespace desk
