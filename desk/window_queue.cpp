// What a window keeps in its thread's queue: paints waiting and timers.
#include <algorithm>

#include "desk/detail/display_model.h"
#include "desk/detail/queue.h"
#include "desk/detail/window_parts.h"
#include "desk/detail/windows.h"
#include "desk/message.h"
#include "desk/thread.h"

namespace desk {

using namespace detail;

// ---- paints ------------------------------------------------------------------------------------

BOOL InvalidateRect(HWND hwnd, const RECT* rect, BOOL erase) {
  (void)rect;
  (void)erase;
  // Without a window there is nothing to queue, and the call reports success.
  if (!hwnd) return 1;
  DWORD t = threadOf(hwnd);
  // threadOf gives 0 for a handle that names no window, so one lookup serves both as the check and
  // as the choice of queue.
  if (!t) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return 0;
  }
  invalidate(t, hwnd);
  return 1;
}

BOOL ValidateRect(HWND hwnd, const RECT* rect) {
  (void)rect;
  DWORD t = threadOf(hwnd);
  if (!t) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return 0;
  }
  validate(t, hwnd);
  return 1;
}

BOOL UpdateWindow(HWND hwnd) {
  DWORD t = threadOf(hwnd);
  if (!t) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return 0;
  }
  // Clearing the waiting paint comes before sending, so the same paint is not left in the queue to
  // arrive again. If none was waiting, no WM_PAINT is sent.
  if (validate(t, hwnd)) SendMessage(hwnd, WM_PAINT, 0, 0);
  return 1;
}

// ---- timers --------------------------------------------------------------------------------------

UINT_PTR SetTimer(HWND hwnd, UINT_PTR id, UINT elapse, TIMERPROC proc) {
  DWORD t = GetCurrentThreadId();
  if (hwnd) {
    // The window's thread replaces the caller's, so the timer is kept with the queue that serves
    // the window.
    t = threadOf(hwnd);
    if (!t) {
      SetLastError(ERROR_INVALID_WINDOW_HANDLE);
      return 0;
    }
  }
  return setTimer(t, hwnd, id, elapse, proc);
}

BOOL KillTimer(HWND hwnd, UINT_PTR id) {
  DWORD t = GetCurrentThreadId();
  if (hwnd) {
    // The same choice of thread as in SetTimer, so the lookup goes to the queue that holds the
    // timer.
    t = threadOf(hwnd);
    if (!t) {
      SetLastError(ERROR_INVALID_WINDOW_HANDLE);
      return 0;
    }
  }
  if (!killTimer(t, hwnd, id)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  return 1;
}

}  // namespace desk
