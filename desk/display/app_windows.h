// The display backend's side of webview windows: each top-level window that hosts a webview is
// shown as that webview's browser app window on the X server.
//
// What the program does to the window (bounds, show state, text, frame, "topmost", activation)
// reaches this part of the X11 driver through the driver's entries and is applied to the browser
// window; what the user does to the browser window (moves, sizes, minimises, maximises it) is read
// back from the X server and reported to the model (report.h) as the messages a window gets when
// a user does it (a system command for the show state, a position change for the bounds), so its
// window procedure runs as usual.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "desk/display/first_picture.h"
#include "desk/display/x11_connection.h"
#include "desk/types.h"
#include "desk/web/app_window_host.h"

namespace desk::display {

class AppWindows : public web::AppWindowHost, public std::enable_shared_from_this<AppWindows> {
 public:
  // Starts watching the window model and the X server; `stop` (or the destructor) ends both.
  static std::shared_ptr<AppWindows> start(std::shared_ptr<X11Connection> connection);
  ~AppWindows() override;
  void stop();

  std::optional<web::Rect> nextWindowBounds() override;
  void opened(std::shared_ptr<web::AppWindow> window, std::function<void()> ready) override;
  void handOver(const std::shared_ptr<web::AppWindow>& window, const std::function<void()>& deliver) override;
  void closeRequested(const std::shared_ptr<web::AppWindow>& window) override;
  void painted(const std::shared_ptr<web::AppWindow>& window) override;
  void picturePainted(const std::shared_ptr<web::AppWindow>& window) override;

  // The window the program starts for: the first page window shown whose text is `title` (the
  // first page window shown, when empty). Its browser window shows once its page has painted its
  // own picture (within kVeilFor), and `picture` (may be null) shows in its place until then; a
  // picture that goes by itself (one the program cannot read at once) leaves the window to show as
  // soon as its page painted. Set before that window is made.
  void awaitStartWindow(std::string title, std::shared_ptr<FirstPicture> picture);
  // The window awaited will not be made after all: nothing is awaited any more.
  void stopAwaitingStartWindow();
  // `call` runs once, on a thread of the display's, as the first page window shows whole (its page
  // painted): the program's start is done. Set before the first window is opened.
  void whenFirstShown(std::function<void()> call);
  // The display's connection, which the windows shown beside the browser's share.
  std::shared_ptr<X11Connection> connection() const;
  void closed(const std::shared_ptr<web::AppWindow>& window) override;

  // The X window that shows the desk window `hwnd` (0 when none does).
  XWindowId xWindowOf(HWND hwnd) const;
  // The desk window `hwnd` (its top-level window) comes to the front on the display with the
  // keyboard, as the person asked for it elsewhere (a later start of the program, with the
  // launcher's startup id that start carries; empty: none), whatever the window model thinks is
  // active: another program's window may lie over it without having taken the activation.
  // Called before the model restores, raises and activates the window for the same ask: under a
  // window manager those are its answer to show, and are not asked of the browser as well.
  void present(HWND hwnd, const std::string& startupId);
  // Each browser window carries the role `roleOf` gives the desk window it shows (WM_WINDOW_ROLE:
  // what kind of window of the program it is), also after the browser writes its own ("pop-up");
  // an empty role leaves the browser's. Set before the windows are made.
  void nameWindows(std::function<std::string(HWND)> roleOf);
  // The desk window a browser window shows (null when none).
  HWND hostOf(const std::string& targetId) const override;

  struct State;

 private:
  AppWindows() = default;
  std::unique_ptr<State> state_;
};

// The X server time a launcher's startup id names (its "_TIME" and the digits that end it; the
// freedesktop startup notification), 0 when it names none.
unsigned long startupTime(const std::string& startupId);

}  // namespace desk::display
