// The window a start is for, and what shows of it before its page can: `pelmora -view FILE` (and
// `-edit FILE`, and `pelmora FILE`, whose main page opens a viewer for FILE) shows FILE at once in
// that window's place, read without the codec library from the moment the command line is known,
// while the rest of the start goes on, and placed as the page places it; the window itself shows
// once its page has painted its own picture. A file the program does not read at once (a GIF,
// anything but JPEG, PNG and BMP) has nothing to show in its place: its window shows as soon as its
// page painted, the page's sign that the picture is coming on its stage.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "desk/display/app_windows.h"
#include "desk/display/first_picture.h"
#include "rastcore/screen/screen_picture.h"
#include "src/startup.h"

// Where the start's picture lies in the window of a page that shows one ("view", "edit"): the
// page around its picture as pages/viewer.w and pages/editor.w lay it out in a window of their
// own (the title bar and the tool bar above the stage, the stage down to the window's bottom
// edge, or to the editor's status line) and their colours. Nothing for any other page. The one
// place that says it: it follows the pages' layout.
std::optional<desk::display::PictureStage> startPictureStage(const std::string& action);

// The window a start is for: its text as it is made (by which the display knows it), the page's
// action ("view", "edit", "print") and the file.
struct StartWindow {
  std::string title;
  std::string action;
  std::string path;
};
// The start page's file window when its file is there; for `pelmora FILE` (FILE a file), the
// viewer its main page opens for FILE, named as that page names it. Nothing for any other start.
std::optional<StartWindow> startWindowOf(const StartChoice& choice, const std::vector<std::string>& commandLine);

// The start's picture, being read on a thread of its own for the page's stage in the window as it
// opens by default (where it is most often shown), and fitted to the stage of the window as it
// is placed: a photo decoded whole is kept at the size decoded (the smallest of its scales that
// covers that stage), so that it is made smaller once, to the stage it shows on (a window the
// screen holds smaller than its default size among them); read again for a larger stage (a
// window the user made larger, a screen of a higher density).
class StartPicture {
 public:
  // Begins reading the file of a window whose page shows the start's picture; nothing otherwise.
  // `width` x `height`: the window's size as it opens (CSS pixels).
  static std::shared_ptr<StartPicture> readFor(const StartWindow& window, int width, int height);
  ~StartPicture();  // waits for the read
  StartPicture(const StartPicture&) = delete;
  StartPicture& operator=(const StartPicture&) = delete;

  // The picture fitted inside width x height device pixels (its transparency over `background`):
  // from what was read, or read again at that size when it needs more. Waits for the read;
  // nothing when the file cannot be read here (the page then shows it, or says why not).
  std::optional<desk::display::ScreenPicture> fittedTo(int width, int height, uint32_t background);
  // The file and the page's layout around it.
  const std::string& path() const { return path_; }
  const desk::display::PictureStage& stage() const { return stage_; }

 private:
  StartPicture(std::string path, desk::display::PictureStage stage, int stageWidth, int stageHeight);
  void read();

  const std::string path_;
  const desk::display::PictureStage stage_;
  // The stage of the window as it opens by default: what the read is made for.
  const int stageWidth_, stageHeight_;
  std::mutex mutex_;
  std::condition_variable done_;
  bool read_ = false;
  // As read, until the first fitting is made of it (nothing: not readable here).
  std::optional<rastcore::screen::Picture> unfitted_;
  // What fittings are made from: the first fitting, or what was read when it held less than that.
  std::shared_ptr<const rastcore::screen::Picture> kept_;
  std::shared_ptr<const rastcore::screen::Picture> fitted_;  // the last fitting made
  std::thread thread_;
};

// Has the display await the start's window: shown once its page has painted its own picture, with
// the start's picture (when there is one) in its place until then; once its page painted, when the
// start's picture cannot be read here.
void awaitStartWindow(const StartWindow& window, std::shared_ptr<StartPicture> picture,
                      desk::display::AppWindows& windows);
// The same for the window of a file a later start handed over, about to be made (`width` x
// `height`, CSS pixels): its picture is read from now on. Nothing when no file is at `path`.
void awaitHandedWindow(const StartWindow& window, int width, int height, desk::display::AppWindows& windows);
