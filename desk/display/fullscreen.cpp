/*
 * Judges from a window's snapshot whether it covers one monitor exactly, passes the full-screen
 * state on to the window manager, and tells from recorded sizes whether that state came and went
 * unread.
 */
#include "desk/display/fullscreen.h"

namespace desk::display {

bool fullScreenShape(const WindowSnapshot& s) {
  if (!s.visible || s.iconic || s.messageOnly || s.parent != nullptr || (s.style & WS_CHILD)) return false;
  // Any part of a caption (its border among them) or a sizing frame makes it a framed window.
  if (s.style & (WS_CAPTION | WS_THICKFRAME)) return false;
  if (s.window.right <= s.window.left || s.window.bottom <= s.window.top) return false;
  HMONITOR monitor = MonitorFromRect(&s.window, MONITOR_DEFAULTTONULL);
  MONITORINFO info;
  if (!monitor || !GetMonitorInfo(monitor, &info)) return false;
  const RECT& m = info.rcMonitor;
  // All four edges must match: 1920x1079 on a 1920x1080 monitor does not count.
  return m.left == s.window.left && m.top == s.window.top && m.right == s.window.right && m.bottom == s.window.bottom;
}

bool leftUnseen(const FullScreen& full, bool fullScreenNow, int width, int height) {
  // Once 1920x1080 was asked for and taken, 800x600 without the state gives true, 1920x1080 still
  // gives false.
  return full.shown && full.enteredAt != 0 && full.fullSizeSeen && !fullScreenNow &&
         !(width == full.width && height == full.height);
}

bool showFullScreen(X11Connection& x, XWindowId window, bool on) {
  return x.setState(window, "_NET_WM_STATE_FULLSCREEN", on);
}

}  // namespace desk::display
