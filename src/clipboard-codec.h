// The clipboard's copies of picture files (zrkwebview/http-plugins/clipboard/clipboard-pictures.h)
// through the codec library: a file's kind from its header, and the picture turned upright as a
// PNG, deflated in bands on several threads for a large one.
#pragma once

#include <memory>

#include "zrkwebview/http-plugins/clipboard/clipboard-pictures.h"

namespace zrk {

std::shared_ptr<plugin::ClipboardPictures> codecClipboardPictures();

// Puts them in place for the clipboard plugin (once a run of the start-up's registrations).
void registerClipboardPictures();

}  // namespace zrk
