// Show states and placement: the show sequence (hide, show, minimise, maximise, restore),
// visibility, and the window's placement.
#include <algorithm>

#include "desk/detail/display_model.h"
#include "desk/detail/queue.h"
#include "desk/detail/window_internals.h"
#include "desk/window/message.h"
#include "desk/window/thread.h"
#include "desk/window/window_parts.h"

namespace desk {

namespace detail {
namespace {

// Turns the limits from minMaxInfo into a screen rectangle. For a sizable window at 96 DPI on a
// 1920x1080 monitor with a work area of 1920x1040, the size is 1936x1056 at (-8, -8), which gives
// (-8, -8, 1928, 1048) unless the window changes the limits.
RECT maximizedRect(HWND hwnd) {
  MINMAXINFO mmi = minMaxInfo(hwnd);
  // Locked only after minMaxInfo, which takes the same mutex and sends a message to the window.
  std::lock_guard<std::mutex> guard(globals().m);
  auto w = findLocked(hwnd);
  if (!w) return RECT{};
  // Chosen by the restore rectangle, because the current one may be the off-screen place of a
  // minimised window.
  const Monitor* mon = monitorForRectLocked(w->restore, MONITOR_DEFAULTTONEAREST);
  RECT mrect = mon ? mon->rect : RECT{0, 0, 1920, 1080};
  int cx = std::min(mmi.ptMaxSize.x, mmi.ptMaxTrackSize.x);
  int cy = std::min(mmi.ptMaxSize.y, mmi.ptMaxTrackSize.y);
  int x = mrect.left + mmi.ptMaxPosition.x;
  int y = mrect.top + mmi.ptMaxPosition.y;
  return RECT{x, y, x + cx, y + cy};
}

// Changes the state bits without moving the window or sending messages; callers follow up with
// setWindowPosOwn. Both saved values are read from the old style, so they must be taken before it
// is overwritten.
void setStateBits(HWND hwnd, DWORD set, DWORD clear, bool saveRestore) {
  std::lock_guard<std::mutex> guard(globals().m);
  auto w = findLocked(hwnd);
  if (!w) return;
  // Saved only from the normal state. Minimising a maximised window thus keeps the earlier normal
  // rectangle.
  if (saveRestore && !(w->style & (WS_MINIMIZE | WS_MAXIMIZE))) w->restore = w->rc;
  // Remembers whether the window was maximised, so a later SW_RESTORE can return it to that state.
  if (set & WS_MINIMIZE) w->restoreToMaximized = (w->style & WS_MAXIMIZE) != 0;
  w->style = (w->style & ~clear) | set;
}

// The show sequence on the window's own thread.
bool showOwn(HWND hwnd, int cmd, bool keepRestore) {
  Globals& g = globals();
  DWORD style;
  RECT restore;
  bool restoreToMax;
  bool child;
  {
    // The state is copied and the lock released before anything is sent, since the window's
    // handlers may call back into the table.
    auto [guard, w] = lockWindow(hwnd);
    if (!w) return false;
    style = w->style;
    restore = w->restore;
    restoreToMax = w->restoreToMaximized;
    child = w->parent != nullptr;
  }
  bool visible = (style & WS_VISIBLE) != 0;
  bool iconic = (style & WS_MINIMIZE) != 0;
  bool zoomed = (style & WS_MAXIMIZE) != 0;
  // Showing a child must not activate it, so this is added to its position flags.
  UINT noActivate = child ? SWP_NOACTIVATE : 0;
  switch (cmd) {
    case SW_HIDE:
      // The result tells whether the window was visible before, so hiding a hidden window reports
      // false and sends nothing.
      if (!visible) return false;
      SendMessage(hwnd, WM_SHOWWINDOW, 0, 0);
      setWindowPosOwn(hwnd, nullptr, 0, 0, 0, 0,
                      SWP_HIDEWINDOW | SWP_NOMOVE | SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
      return true;
    case SW_MINIMIZE:
    case SW_SHOWMINIMIZED:
    case SW_SHOWMINNOACTIVE:
    case SW_FORCEMINIMIZE: {
      if (!visible) SendMessage(hwnd, WM_SHOWWINDOW, 1, 0);
      if (!iconic) setStateBits(hwnd, WS_MINIMIZE, WS_MAXIMIZE, !keepRestore);
      UINT flags = SWP_SHOWWINDOW | SWP_NOZORDER | SWP_FRAMECHANGED | SWP_NOACTIVATE;
      // The window is parked far off-screen. The minimised bit has to be set before this move, or
      // the parked place would be recorded as the normal rectangle.
      setWindowPosOwn(hwnd, nullptr, -32000, -32000, 160, 28, flags);
      // Of the four minimising commands, this one alone activates the window.
      if (cmd == SW_SHOWMINIMIZED && !child) {
        activate(hwnd, true);
      } else if (!child && GetActiveWindow() == hwnd) {
        // A minimised window gives activation away.
        std::lock_guard<std::mutex> guard(g.m);
        g.input[GetCurrentThreadId()].active = nullptr;
        if (g.foreground == hwnd) g.foreground = nullptr;
      }
      return visible;
    }
    case SW_MAXIMIZE: {
      if (!visible) SendMessage(hwnd, WM_SHOWWINDOW, 1, 0);
      // An already minimised window sits at its parked place, so its current rectangle is not
      // saved as the one to restore.
      if (!zoomed) setStateBits(hwnd, WS_MAXIMIZE, WS_MINIMIZE, !keepRestore && !iconic);
      RECT r = maximizedRect(hwnd);
      setWindowPosOwn(hwnd, nullptr, r.left, r.top, r.right - r.left, r.bottom - r.top,
                      SWP_SHOWWINDOW | SWP_FRAMECHANGED | noActivate);
      return visible;
    }
    case SW_SHOWNORMAL:
    case SW_RESTORE:
    case SW_SHOWDEFAULT:
    case SW_SHOWNOACTIVATE: {
      UINT na = cmd == SW_SHOWNOACTIVATE ? SWP_NOACTIVATE : noActivate;
      if (!visible) SendMessage(hwnd, WM_SHOWWINDOW, 1, 0);
      // Only SW_RESTORE returns to the maximised state; the other commands in this group go
      // straight to the normal rectangle.
      if (iconic && restoreToMax && cmd == SW_RESTORE) {
        setStateBits(hwnd, WS_MAXIMIZE, WS_MINIMIZE, false);
        RECT r = maximizedRect(hwnd);
        setWindowPosOwn(hwnd, nullptr, r.left, r.top, r.right - r.left, r.bottom - r.top,
                        SWP_SHOWWINDOW | SWP_FRAMECHANGED | na);
      } else if (iconic || zoomed) {
        // The bits are cleared before the move, so the window is sized as a normal one and the
        // rectangle is kept up to date as its restore place.
        setStateBits(hwnd, 0, WS_MINIMIZE | WS_MAXIMIZE, false);
        setWindowPosOwn(hwnd, nullptr, restore.left, restore.top, restore.right - restore.left,
                        restore.bottom - restore.top, SWP_SHOWWINDOW | SWP_FRAMECHANGED | na);
      } else {
        setWindowPosOwn(hwnd, nullptr, 0, 0, 0, 0,
                        SWP_SHOWWINDOW | SWP_NOMOVE | SWP_NOSIZE | SWP_NOZORDER | na);
      }
      return visible;
    }
    case SW_SHOW:
    // Neither command changes a minimised or maximised state; they just make the window visible
    // where it is. SW_SHOW on a visible top-level window comes down to activating it.
    case SW_SHOWNA:
      if (!visible) {
        SendMessage(hwnd, WM_SHOWWINDOW, 1, 0);
        setWindowPosOwn(hwnd, nullptr, 0, 0, 0, 0,
                        SWP_SHOWWINDOW | SWP_NOMOVE | SWP_NOSIZE | SWP_NOZORDER |
                            (cmd == SW_SHOWNA ? SWP_NOACTIVATE : noActivate));
      } else if (cmd == SW_SHOW && !child) {
        activate(hwnd, true);
      }
      return visible;
    default: SetLastError(ERROR_INVALID_PARAMETER); return visible;
  }
}

}  // namespace
}  // namespace detail

using namespace detail;

BOOL ShowWindow(HWND hwnd, int cmd) {
  // showOwn has a case for SW_MAXIMIZE, so the other name is folded into it first.
  if (cmd == SW_SHOWMAXIMIZED) cmd = SW_MAXIMIZE;
  LRESULT r = 0;
  if (!runOnOwner(hwnd, [&]() -> LRESULT { return showOwn(hwnd, cmd, false) ? 1 : 0; }, &r))
    return 0;
  return r ? 1 : 0;
}

// The window counts as visible when it and each ancestor have WS_VISIBLE. A hidden parent
// therefore hides a child whose own bit is set.
BOOL IsWindowVisible(HWND hwnd) {
  std::lock_guard<std::mutex> guard(globals().m);
  auto w = findLocked(hwnd);
  while (w) {
    if (!(w->style & WS_VISIBLE)) return 0;
    if (!w->parent) return 1;
    w = findLocked(w->parent);
  }
  return 0;
}

BOOL IsIconic(HWND hwnd) {
  auto w = find(hwnd);
  if (!w) return 0;
  std::lock_guard<std::mutex> guard(globals().m);
  return (w->style & WS_MINIMIZE) ? 1 : 0;
}

BOOL IsZoomed(HWND hwnd) {
  auto w = find(hwnd);
  if (!w) return 0;
  std::lock_guard<std::mutex> guard(globals().m);
  return (w->style & WS_MAXIMIZE) ? 1 : 0;
}

BOOL GetWindowPlacement(HWND hwnd, WINDOWPLACEMENT* placement) {
  if (!placement) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  auto [guard, w] = lockWindow(hwnd);
  if (!w) return 0;
  placement->length = sizeof(WINDOWPLACEMENT);
  // The flag is reported for a minimised window, where it says that restoring leads back to
  // maximised.
  placement->flags = ((w->style & WS_MINIMIZE) && w->restoreToMaximized) ? WPF_RESTORETOMAXIMIZED
                                                                          : 0;
  placement->showCmd = (w->style & WS_MINIMIZE)   ? SW_SHOWMINIMIZED
                       : (w->style & WS_MAXIMIZE) ? SW_SHOWMAXIMIZED
                                                  : SW_SHOWNORMAL;
  placement->ptMinPosition = w->minPos;
  placement->ptMaxPosition = w->maxPos;
  // In the normal state the current rectangle is the normal one; otherwise it is the rectangle
  // saved for restoring.
  placement->rcNormalPosition = (w->style & (WS_MINIMIZE | WS_MAXIMIZE)) ? w->restore : w->rc;
  return 1;
}

BOOL SetWindowPlacement(HWND hwnd, const WINDOWPLACEMENT* placement) {
  // The length must match exactly, so a caller has to fill it in before the call.
  if (!placement || placement->length != sizeof(WINDOWPLACEMENT)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  WINDOWPLACEMENT p = *placement;
  LRESULT r = 0;
  bool ok = runOnOwner(hwnd, [&]() -> LRESULT {
    Globals& g = globals();
    DWORD style;
    {
      std::lock_guard<std::mutex> guard(g.m);
      auto w = findLocked(hwnd);
      if (!w) return 0;
      style = w->style;
      // Stored before any state change. The calls to showOwn below pass keepRestore so that the
      // old position does not replace it.
      w->restore = p.rcNormalPosition;
      w->minPos = p.ptMinPosition;
      w->maxPos = p.ptMaxPosition;
    }
    RECT n = p.rcNormalPosition;
    switch (p.showCmd) {
      case SW_SHOWMINIMIZED:
      case SW_MINIMIZE:
      case SW_SHOWMINNOACTIVE:
        showOwn(hwnd, p.showCmd, true);
        {
          std::lock_guard<std::mutex> guard(g.m);
          // Set after showOwn, because minimising writes this field from the window's previous
          // style and would undo the caller's choice.
          if (auto w = findLocked(hwnd))
            w->restoreToMaximized = (p.flags & WPF_RESTORETOMAXIMIZED) != 0;
        }
        break;
      case SW_SHOWMAXIMIZED:
        showOwn(hwnd, SW_MAXIMIZE, true);
        break;
      case SW_HIDE:
        // A window left hidden still takes the normal state and rectangle, so the next show finds
        // it there.
        if (style & (WS_MINIMIZE | WS_MAXIMIZE)) setStateBits(hwnd, 0, WS_MINIMIZE | WS_MAXIMIZE, false);
        setWindowPosOwn(hwnd, nullptr, n.left, n.top, n.right - n.left, n.bottom - n.top,
                        SWP_NOZORDER | SWP_NOACTIVATE | SWP_FRAMECHANGED);
        showOwn(hwnd, SW_HIDE, true);
        break;
      default: {
        if (style & (WS_MINIMIZE | WS_MAXIMIZE))
          setStateBits(hwnd, 0, WS_MINIMIZE | WS_MAXIMIZE, false);
        // Placed first and shown second, so it appears directly at its new position. This move
        // does not activate; the show that follows decides that.
        setWindowPosOwn(hwnd, nullptr, n.left, n.top, n.right - n.left, n.bottom - n.top,
                        SWP_NOZORDER | SWP_NOACTIVATE | SWP_FRAMECHANGED);
        showOwn(hwnd, p.showCmd == SW_SHOWNOACTIVATE ? SW_SHOWNOACTIVATE : SW_SHOWNORMAL, true);
        break;
      }
    }
    return 1;
  }, &r);
  return ok && r ? 1 : 0;
}

}  // namespace desk
