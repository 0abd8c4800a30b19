/*
 * Keeps the encoded pictures given to setProgramIcon and flattens them into one list of widths,
 * heights and pixels on the first programIconEntries call after that. Both work on one
 * process-wide record under its mutex, and setting new pictures drops the decoded list so that the
 * next reader decodes again.
 */
#include "desk/display/program_icon.h"

#include <mutex>

#include "desk/gfx/image_file.h"

namespace desk::display {

namespace {

struct ProgramIcon {
  std::mutex mutex;
  std::vector<EncodedIcon> pictures;
  bool decoded = false;
  std::vector<uint32_t> entries;
};

ProgramIcon& programIcon() {
  static ProgramIcon* icon = new ProgramIcon();  // may be set from a static initialiser
  return *icon;
}

}  // namespace

bool setProgramIcon(const EncodedIcon* pictures, size_t count) {
  ProgramIcon& icon = programIcon();
  std::lock_guard lock(icon.mutex);
  icon.pictures.assign(pictures, pictures + count);
  icon.decoded = false;
  icon.entries.clear();
  return true;
}

const std::vector<uint32_t>& programIconEntries() {
  ProgramIcon& icon = programIcon();
  std::lock_guard lock(icon.mutex);
  if (!icon.decoded) {
    // Set before the loop, so pictures that fail to decode are not tried again on every call.
    icon.decoded = true;
    for (const EncodedIcon& picture : icon.pictures) {
      std::optional<gfx::Bitmap> b = gfx::decodeImage(picture.data, picture.size);
      if (!b || b->empty()) continue;
      icon.entries.push_back(static_cast<uint32_t>(b->width()));
      icon.entries.push_back(static_cast<uint32_t>(b->height()));
      // A 16x16 picture adds 2 + 256 = 258 entries.
      for (gfx::Argb p : b->pixels()) icon.entries.push_back(static_cast<uint32_t>(p));
    }
  }
  return icon.entries;
}

}  // namespace desk::display
