// Helpers the files of the window table share with each other (the table itself is desk/detail/window_internals.h).
#pragma once

#include <memory>
#include <string>

#include "desk/detail/window_internals.h"

namespace desk::detail {

inline bool contains(const RECT& r, POINT p) {
  return p.x >= r.left && p.x < r.right && p.y >= r.top && p.y < r.bottom;
}

// The class of that name (any case) or atom, under globals().m; null when there is none.
std::shared_ptr<ClassInfo> findClassLocked(const char16_t* name);

// Copies `text` into the caller's buffer, cut to fit with its terminator; the count copied.
int copyText(const std::u16string& text, char16_t* buffer, int maxCount);

// The thread has ended: its windows, and their children wherever those were made, leave the table
// with no messages.
void endThreadWindows(DWORD threadId);

// The rectangle around every monitor, under globals().m.
RECT unionOfMonitorsLocked();

// The origin of the parent's client area in screen coordinates (0,0 for top-level windows), under
// globals().m.
POINT originLocked(const Win& w);

// Places the window in the z-order, under globals().m; returns whether the order changed.
bool reorderLocked(Win& w, HWND after, bool owned);

// The SetWindowPos sequence, on the window's own thread.
bool setWindowPosOwn(HWND hwnd, HWND after, int x, int y, int cx, int cy, UINT flags);

}  // namespace desk::detail
