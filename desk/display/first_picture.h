// The picture a start is for, shown by the program itself before the browser's window can: the
// browser takes a second or more to show its first page, a picture read at once takes tens of
// milliseconds. It shows in the place the start's window takes, as that window's page will show
// it (fitted in the page's stage, on the page's colours), and goes once that window shows its own
// picture (AppWindows, which the browser's window hides until then), or after kFirstPictureFor.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "desk/display/x11_connection.h"
#include "desk/web/app_window.h"

namespace desk::display {

// The page around the picture: where its stage lies inside the window (CSS pixels) and its
// colours (0xRRGGBB). The picture is fitted inside the stage, never enlarged, and centred.
struct PictureStage {
  int top = 0;
  int right = 0;
  int bottom = 0;
  int left = 0;
  uint32_t windowColour = 0xFFFFFF;
  uint32_t stageColour = 0xFFFFFF;
};

// Pixels 0x00RRGGBB, row after row; shared with the reader, which may keep them to fit again.
struct ScreenPicture {
  int width = 0;
  int height = 0;
  std::shared_ptr<const std::vector<uint32_t>> pixels;
};

// Reads the picture fitted inside width x height device pixels (its transparency laid over the
// stage's colour); nothing when it cannot (the page then shows it, or says why not).
using PictureReader = std::function<std::optional<ScreenPicture>(int width, int height, uint32_t background)>;

class FirstPicture {
 public:
  FirstPicture(std::shared_ptr<X11Connection> connection, std::string title, PictureStage stage,
               PictureReader read);
  ~FirstPicture();  // ends it
  FirstPicture(const FirstPicture&) = delete;
  FirstPicture& operator=(const FirstPicture&) = delete;

  // The start's window is at `window` (screen pixels, its frame drawn by its page) at `dpi`: the
  // picture is read for it there, on a thread of its own, and shows once its place is settled
  // (placed()). A later call moves it (the window is placed as it shows).
  void showFor(const XRect& window, unsigned dpi);
  // The window's place is settled (the program shows its window, then centres it or puts it back
  // where it was, then asks for its browser window): the picture shows from now on, never at a
  // place the window only passed through.
  void placed();
  // Waits until the picture is on the screen, or will not be (it ended, or cannot be read), for
  // `most` at the longest; whether it is.
  bool waitShown(std::chrono::milliseconds most);
  // Takes the picture off the screen, or keeps it from showing. Any thread; does not wait. Later
  // places told are not followed. `revealed`: the window that shows in its place from now on; the
  // window manager's frame around it, which took its shape while it was veiled and follows it a
  // turn of the manager's later, is shaped as it now is first, so that nothing of what lies
  // beneath shows in between.
  void end(XWindowId revealed = 0);
  // While it is on the screen the picture holds the keyboard: the page it stands for cannot take
  // keys yet (nor should any reach it before its picture is painted, which would stop the
  // browser's report of that paint). The keys pressed meanwhile are kept, in order, and handed
  // to `to` once the picture went (on a thread of its own); set before end(), else they are
  // dropped.
  void keysTo(std::function<void(std::vector<web::KeyStroke>)> to);
  // `went` is called once, on the picture's own thread, as the picture goes by itself: it cannot
  // be read here (a file the program does not read at once), has no place in its window, or ran
  // out of time (kFirstPictureFor); never once end() took it. Nothing stands in for the window
  // from then on. Set before showFor().
  void whenWent(std::function<void()> went);
  // The X window showing it (0 while it is read, and once it ended).
  XWindowId window() const;
  // While it is on the screen, the time it goes by itself (kFirstPictureFor after it showed);
  // nothing while it is read, and once it ended.
  std::optional<std::chrono::steady_clock::time_point> showsUntil() const;

  struct Inner;

 private:
  std::shared_ptr<Inner> inner_;
};

// The key of a key press on the display, as a page takes it; nothing for a key the page is not
// told of (a modifier alone). `keysym`: the key as the modifiers made it; `state`: the X modifiers.
std::optional<web::KeyStroke> keyStrokeOf(unsigned long keysym, unsigned state);

// How long the browser's start waits, at the longest, for the start's picture to be on the screen
// (AppWindows::nextWindowBounds).
// Why: the browser's start is a few processes busy at once for a second; started while the
// picture is still being read and put on the screen, on a busy machine it takes the processor
// from them (a 24 MP photo showed in twice the time).
// When it runs out: the browser starts; the picture shows as soon as it is read.
inline constexpr auto kBrowserAfterPicture = std::chrono::milliseconds(300);

// Where the picture (pictureWidth x pictureHeight device pixels, fitted inside the stage) lies in
// a window of width x height device pixels: centred in the stage. Empty when it does not fit.
XRect placeFirstPicture(int width, int height, double scale, const PictureStage& stage, int pictureWidth,
                        int pictureHeight);
// The stage inside a window of width x height device pixels (x, y, width, height).
XRect stageOf(int width, int height, double scale, const PictureStage& stage);

}  // namespace desk::display
