// Copies of picture files: "set_image" given a path. The file is looked at (its header) on the
// request thread, so that a file that is gone or is no picture is refused with the reason and the
// clipboard stays as it was; then the clipboard is taken at once with the picture as data still
// being made ("PNG"; the bitmap formats made from the PNG when a reader asks for them), and the
// picture is read, turned upright and encoded on a thread of its own. What goes out is the
// picture alone, as the desktop's image viewers give it: a PNG made from its pixels (a PNG that is
// upright already keeps its own pixel data), never the file's metadata (where and with what it was
// taken, its comments). A copy that another copy replaces is abandoned and its work stops.
//
// The end of the run stops the copies: later ones are refused, those under way are waited for as
// far as they can stop, and one that cannot (held in one step of its decoding) keeps what it
// reaches: the process then ends at its exit before its static objects (the codec library's
// among them) are destroyed under that thread.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace zrk::plugin {

// Reads and encodes the picture files copied by path: the application's codec library
// (src/clipboard-codec.h). Called from the request thread (inspect) and the copy's thread (png).
class ClipboardPictures {
 public:
  virtual ~ClipboardPictures() = default;

  struct Kind {
    std::string format;   // the codec's name of the file's format: "jpeg", "png", ...
    bool upright = true;  // shown as stored (no orientation to apply)
  };
  // What the file holds, from its header; throws std::runtime_error with the reason when it is
  // no picture that can be read.
  virtual Kind inspect(const std::string& path) = 0;
  // The whole picture turned as its orientation says, as a PNG file's bytes; throws
  // std::runtime_error with the reason. `stop` is asked as it goes: true ends it (it throws).
  virtual std::string png(const std::string& path, const std::function<bool()>& stop) = 0;
};

// Null: copies by path are refused. Putting one in place after the end of a run lets copies be
// made again.
void setClipboardPictures(std::shared_ptr<ClipboardPictures> pictures);
std::shared_ptr<ClipboardPictures> clipboardPictures();

// The name of the registered format a copied picture goes on the clipboard under.
inline constexpr char16_t kPngFormatName[] = u"PNG";

// The PNG file with only the chunks that make its picture (its header, palette, transparency,
// colour space and pixel data): text, EXIF, time and every other chunk left out. Nullopt when the
// bytes are no sound PNG chunk stream.
std::optional<std::string> pngPictureOnly(std::string png);
// The same of bytes held elsewhere (a file mapped into memory, say), copied once.
std::optional<std::string> pngPictureOnlyOf(std::string_view png);

// Puts the picture of the file on the clipboard and starts making it; returns once the clipboard
// (and the desktop's, where there is one) holds it. Throws std::runtime_error with the reason,
// the clipboard untouched, when the file cannot be copied, the clipboard cannot be opened or the
// run is ending (kCopiesStopped).
void copyPictureFile(const std::string& path);

inline constexpr char kCopiesStopped[] = "The program is ending: pictures are no longer copied";

// At the end of the run: from now on copies are refused; those still being made may finish for
// `grace` where a clipboard manager will keep what is done (none runs: no wait), then are
// abandoned, and their threads are waited for `settle` more at most. A thread still running then
// is left to the process's exit, which ends the process before destroying what it reaches.
void stopPictureCopies(std::chrono::milliseconds grace,
                       std::chrono::milliseconds settle = std::chrono::seconds(5));

}  // namespace zrk::plugin
