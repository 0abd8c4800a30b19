// The picture the program was started on (`pelmora -view FILE`), shown before the viewer's page
// can show it: read without the codec library from the moment the command line is known, while
// the rest of the start goes on, and placed as the viewer's stage places it.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "desk/display/app_windows.h"
#include "desk/display/first_picture.h"
#include "rastcore/screen/screen_picture.h"
#include "src/startup.h"

// The viewer page around its picture, as pages/viewer.w lays it out in a window of its own: the
// title bar and the tool bar above the stage, the stage down to the window's bottom edge, and
// their colours. The one place that says where the start's picture lies in its window: it follows
// the page's layout.
desk::display::PictureStage viewerStage();

// The start's picture, being read on a thread of its own: at a scale that covers the viewer's
// stage in a window up to twice the first window's size (a window the user made larger, a screen
// of twice the density), and also fitted at once to the stage of the first window as it opens by
// default, which is where it is most often shown.
class StartPicture {
 public:
  // Begins reading the file the start page views; nothing for any other start page.
  static std::shared_ptr<StartPicture> readFor(const StartChoice& choice);
  ~StartPicture();  // waits for the read
  StartPicture(const StartPicture&) = delete;
  StartPicture& operator=(const StartPicture&) = delete;

  // The picture fitted inside width x height device pixels (its transparency over `background`):
  // from what was read, or read again at that size when less was read than it needs. Waits for
  // the read; nothing when the file cannot be read here (the page then shows it, or says why not).
  std::optional<desk::display::ScreenPicture> fittedTo(int width, int height, uint32_t background);
  // The file, as the start page names it.
  const std::string& path() const { return path_; }

 private:
  StartPicture(std::string path, int coverWidth, int coverHeight, int stageWidth, int stageHeight);
  void read();

  const std::string path_;
  // The box the read covers, and the default stage it is fitted to at once.
  const int coverWidth_, coverHeight_, stageWidth_, stageHeight_;
  std::mutex mutex_;
  std::condition_variable done_;
  bool read_ = false;
  std::shared_ptr<const rastcore::screen::Picture> kept_;    // as read (nothing: not readable here)
  std::shared_ptr<const rastcore::screen::Picture> fitted_;  // the last fitting made
  std::thread thread_;
};

// Shows the start's picture in the place of its window on the display, once the program shows that
// window, until the window's page shows its own. Nothing without a picture.
void showStartPicture(std::shared_ptr<StartPicture> picture, desk::display::AppWindows& windows);
