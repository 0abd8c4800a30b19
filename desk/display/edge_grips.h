// The sizing border of a browser window without title bar. Such a window has no frame of the
// window manager to size it by, and the browser, holding the pointer while a button is down,
// cannot hand a press on its page's edge to the window manager. The program puts input-only
// windows of its own along each edge and in each corner of the browser window (the border the
// window procedure hit-tests: 8 pixels on every side, corners where two strips meet), showing the
// sizing cursors; a left press on one asks the window manager to size the window from that edge
// or corner (_NET_WM_MOVERESIZE), as its frame's border would.
//
// The grips live on the display's shared connection, their presses come with its events; every
// call is safe from any thread and returns at once.
#pragma once

#include <memory>
#include <string>

#include "desk/display/x11_connection.h"

namespace desk::display {

class EdgeGrips {
 public:
  // Null, with `error` saying why, when the server went away.
  static std::unique_ptr<EdgeGrips> start(std::shared_ptr<X11Connection> connection, std::string& error);
  ~EdgeGrips();
  EdgeGrips(const EdgeGrips&) = delete;
  EdgeGrips& operator=(const EdgeGrips&) = delete;

  // The width of the border on every side.
  static constexpr int kBorder = 8;

  // The browser window `window`, now `width` x `height`, has the grips while `on` (a window
  // without title bar that can be sized, in its normal state); off takes them away.
  void set(XWindowId window, bool on, int width, int height);
  // The window is gone: its grips go with it.
  void forget(XWindowId window);

  struct State;

 private:
  EdgeGrips() = default;
  std::unique_ptr<State> state_;
};

}  // namespace desk::display
