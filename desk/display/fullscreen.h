// A window of the program is full screen on the display when it has the shape a page's full-screen
// mode gives it: shown, top-level, without caption or sizing frame, over a whole monitor. The
// window manager is then told (_NET_WM_STATE_FULLSCREEN), so it keeps panels and docks beneath the
// window and knows the window for what it is; the state goes as soon as the window loses that
// shape.
//
// The window manager may leave full screen on its own (the person asked it to): that is the
// person's doing, and the window is not made full screen again while it keeps the shape; once the
// program changes the shape, the window is judged afresh.
#pragma once

#include "desk/display/x11_connection.h"
#include "desk/window/window.h"

namespace desk::display {

// Whether the window has the full-screen shape. Reads the model's monitors: call it with no lock
// of the display held.
bool fullScreenShape(const WindowSnapshot& window);

// What the display shows of one window's full screen.
struct FullScreen {
  bool shown = false;     // the X window was given the state
  bool declined = false;  // the display left full screen while the window kept the shape
  // The requests to the window manager, and what the server said of the window since, as it
  // happened: a reading of the window may come too late to see a full screen the window manager
  // entered and left again meanwhile, or may see the window manager's state before it has
  // taken in a request.
  unsigned long enteredAt = 0;  // the serial of the request to enter (0: none asked)
  int width = 0;                // the size asked for (the monitor's)
  int height = 0;
  bool fullSizeSeen = false;  // the window took that size after the request
  unsigned long leftAt = 0;   // the serial of the request to leave (0: none under way)
  bool leaveHeard = false;    // the window manager wrote the window's state after that request

  // Whether the window is to be full screen on the display, given its shape now.
  bool wanted(bool shape) {
    if (!shape) declined = false;
    return shape && !declined;
  }
  // The display left full screen on its own.
  void left() {
    declined = true;
    shown = false;
    enteredAt = 0;
    fullSizeSeen = false;
  }
};

// Adds or removes _NET_WM_STATE_FULLSCREEN on the X window, as X11Connection::setState() does.
bool showFullScreen(X11Connection& x, XWindowId window, bool on);
// What the display shows now is a full screen the window manager entered for the window and left
// again, before anyone read it full screen: the window took the monitor's size after it was asked
// to, and is neither full screen nor of that size now.
bool leftUnseen(const FullScreen& full, bool fullScreenNow, int width, int height);

}  // namespace desk::display
