// What a window keeps in its thread's queue: paints waiting and timers.
#include <algorithm>

#include "desk/detail/display_model.h"
#include "desk/detail/queue.h"
#include "desk/detail/window_internals.h"
#include "desk/window/message.h"
#include "desk/window/thread.h"
#include "desk/window/window_parts.h"

namespace desk {

using namespace detail;

// ---- paints ------------------------------------------------------------------------------------

BOOL InvalidateRect(HWND hwnd, const RECT* rect, BOOL erase) {
  (void)rect;
  (void)erase;
  // A null handle is accepted and reported as success, with no paint queued.
  if (!hwnd) return 1;
  auto window = findWindow(hwnd);
  if (!window) return 0;
  DWORD t = window->thread;
  // The paint is queued for the window's own thread, which need not be the caller's. The rectangle
  // plays no part: the window is marked as a whole.
  invalidate(t, hwnd);
  return 1;
}

BOOL ValidateRect(HWND hwnd, const RECT* rect) {
  (void)rect;
  auto window = findWindow(hwnd);
  if (!window) return 0;
  DWORD t = window->thread;
  validate(t, hwnd);
  return 1;
}

BOOL UpdateWindow(HWND hwnd) {
  auto window = findWindow(hwnd);
  if (!window) return 0;
  DWORD t = window->thread;
  // The waiting paint is taken off the queue first, and its result decides whether WM_PAINT is
  // sent. A window with nothing waiting gets no message and the call still succeeds.
  if (validate(t, hwnd)) SendMessage(hwnd, WM_PAINT, 0, 0);
  return 1;
}

// ---- timers --------------------------------------------------------------------------------------

UINT_PTR SetTimer(HWND hwnd, UINT_PTR id, UINT elapse, TIMERPROC proc) {
  // A timer without a window belongs to the calling thread; one with a window goes to that
  // window's thread.
  DWORD t = GetCurrentThreadId();
  if (hwnd) {
    auto window = findWindow(hwnd);
    if (!window) return 0;
    t = window->thread;
  }
  return setTimer(t, hwnd, id, elapse, proc);
}

BOOL KillTimer(HWND hwnd, UINT_PTR id) {
  // The thread must be picked as in SetTimer, or the timer would be looked for in the wrong queue.
  DWORD t = GetCurrentThreadId();
  if (hwnd) {
    auto window = findWindow(hwnd);
    if (!window) return 0;
    t = window->thread;
  }
  if (!killTimer(t, hwnd, id)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  return 1;
}

}  // namespace desk
