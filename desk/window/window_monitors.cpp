// Monitors, DPI and the cursor: which monitor holds a rectangle, what a monitor is, a window's DPI
// as it moves between monitors, and the cursor's position.
#include <algorithm>

#include "desk/detail/display_model.h"
#include "desk/detail/queue.h"
#include "desk/detail/window_internals.h"
#include "desk/window/message.h"
#include "desk/window/thread.h"
#include "desk/window/window_parts.h"

namespace desk {
namespace detail {

// Bounding box of the monitors, for callers already holding the lock. The first monitor seeds the
// box instead of being merged with the zero rectangle: a single monitor spanning 1920 to 3840
// would otherwise give a box starting at 0. With no monitors the result is 0, 0, 0, 0.
RECT unionOfMonitorsLocked() {
  Globals& g = globals();
  RECT u{0, 0, 0, 0};
  bool first = true;
  for (const Monitor& m : g.monitors) {
    if (first) {
      u = m.rect;
      first = false;
      continue;
    }
    u.left = std::min(u.left, m.rect.left);
    u.top = std::min(u.top, m.rect.top);
    u.right = std::max(u.right, m.rect.right);
    u.bottom = std::max(u.bottom, m.rect.bottom);
  }
  return u;
}

namespace {

// Shared area of two rectangles. Both sides must be positive before multiplying, since two
// negative gaps would give a positive product; rectangles that merely touch along an edge share 0.
int64_t overlap(const RECT& a, const RECT& b) {
  int64_t w = std::min(a.right, b.right) - std::max(a.left, b.left);
  int64_t h = std::min(a.bottom, b.bottom) - std::max(a.top, b.top);
  return (w > 0 && h > 0) ? w * h : 0;
}

// Squared gap between two rectangles; an axis on which they overlap adds 0. Gaps of 30 across and
// 40 down give 2500. Squares order the same way as the distances, so no root is taken.
int64_t distanceSq(const RECT& a, const RECT& b) {
  int64_t dx = std::max<int64_t>({0, int64_t{b.left} - a.right, int64_t{a.left} - b.right});
  int64_t dy = std::max<int64_t>({0, int64_t{b.top} - a.bottom, int64_t{a.top} - b.bottom});
  return dx * dx + dy * dy;
}

// Above zero while this thread is sending WM_DPICHANGED, so a nested refreshDpiAfterMove returns
// at once instead of starting another DPI change.
thread_local int t_dpiDepth = 0;

}  // namespace

// The first monitor marked primary, else the first in the list, and null when the list is empty.
// The pointer leads into g.monitors, so use it only while the lock is held.
const Monitor* primaryLocked() {
  Globals& g = globals();
  for (const Monitor& m : g.monitors)
    if (m.primary) return &m;
  return g.monitors.empty() ? nullptr : &g.monitors.front();
}

// The largest overlap wins whatever the flags say: a window with 300 columns on one monitor and
// 500 on the next, at equal height, belongs to the second. Equal areas keep the monitor listed
// earlier. The flags matter only when nothing overlaps.
const Monitor* monitorForRectLocked(const RECT& r, DWORD flags) {
  Globals& g = globals();
  const Monitor* best = nullptr;
  int64_t bestArea = 0;
  for (const Monitor& m : g.monitors) {
    int64_t a = overlap(r, m.rect);
    if (a > bestArea) {
      best = &m;
      bestArea = a;
    }
  }
  if (best) return best;
  // An empty rectangle has no area to overlap, so without this step one lying inside a monitor
  // would be treated as off every screen.
  if (r.left == r.right || r.top == r.bottom) {
    // An empty rectangle: the monitor holding its corner.
    for (const Monitor& m : g.monitors)
      if (contains(m.rect, POINT{r.left, r.top})) return &m;
  }
  if (flags == MONITOR_DEFAULTTOPRIMARY) return primaryLocked();
  if (flags != MONITOR_DEFAULTTONEAREST) return nullptr;
  int64_t bestDist = INT64_MAX;
  for (const Monitor& m : g.monitors) {
    int64_t d = distanceSq(r, m.rect);
    if (d < bestDist) {
      best = &m;
      bestDist = d;
    }
  }
  return best;
}

// A handle is the monitor's id cast to a pointer type, so it is looked up by value and never
// dereferenced; an id no longer listed gives null.
const Monitor* monitorByHandleLocked(HMONITOR h) {
  for (const Monitor& m : globals().monitors)
    if (reinterpret_cast<HMONITOR>(m.id) == h) return &m;
  return nullptr;
}

HMONITOR monitorHandle(const Monitor& m) { return reinterpret_cast<HMONITOR>(m.id); }

// Gives a top-level window the DPI of the monitor it now lies on, and offers its procedure a
// rectangle scaled to match. From 96 to 144, an 800 by 600 window is offered 1200 by 900 with the
// same top left corner. The window's own rectangle is not changed here.
void refreshDpiAfterMove(HWND hwnd) {
  Globals& g = globals();
  if (t_dpiDepth > 0) return;
  RECT suggested;
  UINT next;
  {
    std::lock_guard<std::mutex> guard(g.m);
    auto w = findLocked(hwnd);
    if (!w || w->parent || w->messageOnly || g.perMonitorOff) return;
    if (w->style & WS_MINIMIZE) return;
    const Monitor* mon = monitorForRectLocked(w->rc, MONITOR_DEFAULTTONEAREST);
    if (!mon || mon->dpi == w->dpi) return;
    UINT old = w->dpi;
    next = mon->dpi;
    int width = w->rc.right - w->rc.left;
    int height = w->rc.bottom - w->rc.top;
    suggested = RECT{w->rc.left, w->rc.top,
                     w->rc.left + MulDiv(width, static_cast<int>(next), static_cast<int>(old)),
                     w->rc.top + MulDiv(height, static_cast<int>(next), static_cast<int>(old))};
    // Stored before the message goes out, so a procedure asking GetDpiForWindow while handling it
    // already gets the new value.
    w->dpi = next;
    // Walks all descendants with an explicit stack; they take the new DPI without a message of
    // their own.
    std::vector<HWND> stack = w->children;
    while (!stack.empty()) {
      auto c = findLocked(stack.back());
      stack.pop_back();
      if (!c) continue;
      c->dpi = next;
      stack.insert(stack.end(), c->children.begin(), c->children.end());
    }
  }
  emitChanged(hwnd, [](display::Driver& d, const WindowEvent& e) { d.decorationsChanged(*e.state); });
  ++t_dpiDepth;
  // Sent with the lock released, because the procedure may call functions that take the same
  // non-recursive mutex. The suggested rectangle is a local, valid only during this call.
  SendMessage(hwnd, WM_DPICHANGED, MAKEWPARAM(static_cast<int>(next), static_cast<int>(next)),
              reinterpret_cast<LPARAM>(&suggested));
  --t_dpiDepth;
}

}  // namespace detail

using namespace detail;

// ---- monitors and DPI ----------------------------------------------------------------------------

BOOL EnumDisplayMonitors(HDC dc, const RECT* clip, MONITORENUMPROC proc, LPARAM lParam) {
  (void)dc;
  if (!proc) return 0;
  // Collected under the lock and reported after it is released, so the callback may call back into
  // the monitor functions.
  std::vector<std::pair<HMONITOR, RECT>> list;
  {
    std::lock_guard<std::mutex> guard(globals().m);
    for (const Monitor& m : globals().monitors) {
      RECT r = m.rect;
      if (clip) {
        // With a clip, monitors outside it are skipped and the others are reported by their
        // clipped part.
        if (overlap(r, *clip) == 0) continue;
        r = RECT{std::max(r.left, clip->left), std::max(r.top, clip->top),
                 std::min(r.right, clip->right), std::min(r.bottom, clip->bottom)};
      }
      list.emplace_back(monitorHandle(m), r);
    }
  }
  for (auto& [h, r] : list)
    if (!proc(h, nullptr, &r, lParam)) return 0;
  return 1;
}

HMONITOR MonitorFromRect(const RECT* rect, DWORD flags) {
  if (!rect) return nullptr;
  std::lock_guard<std::mutex> guard(globals().m);
  const Monitor* m = monitorForRectLocked(*rect, flags);
  return m ? monitorHandle(*m) : nullptr;
}

HMONITOR MonitorFromPoint(POINT point, DWORD flags) {
  std::lock_guard<std::mutex> guard(globals().m);
  // A one by one rectangle, as right and bottom edges are exclusive: x = 1919 falls on a monitor
  // spanning 0 to 1920, x = 1920 on its right-hand neighbour.
  const Monitor* m = monitorForRectLocked(RECT{point.x, point.y, point.x + 1, point.y + 1}, flags);
  return m ? monitorHandle(*m) : nullptr;
}

HMONITOR MonitorFromWindow(HWND hwnd, DWORD flags) {
  std::lock_guard<std::mutex> guard(globals().m);
  auto w = findLocked(hwnd);
  if (!w) {
    // For an unknown window, nearest has no meaning, so every flag but MONITOR_DEFAULTTONULL gives
    // the primary monitor.
    if (flags == MONITOR_DEFAULTTONULL) return nullptr;
    const Monitor* p = primaryLocked();
    return p ? monitorHandle(*p) : nullptr;
  }
  while (w->parent) w = findLocked(w->parent);
  // A minimised window is judged by the place it will be restored to.
  RECT basis = (w->style & WS_MINIMIZE) ? w->restore : w->rc;
  const Monitor* m = monitorForRectLocked(basis, flags);
  return m ? monitorHandle(*m) : nullptr;
}

BOOL GetMonitorInfo(HMONITOR monitor, MONITORINFO* info) {
  // The caller must set cbSize first: it tells which of the two structures was passed, and so
  // whether the name may be written.
  if (!info || (info->cbSize != sizeof(MONITORINFO) && info->cbSize != sizeof(MONITORINFOEX))) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  std::lock_guard<std::mutex> guard(globals().m);
  const Monitor* m = monitorByHandleLocked(monitor);
  if (!m) {
    SetLastError(ERROR_INVALID_HANDLE);
    return 0;
  }
  info->rcMonitor = m->rect;
  info->rcWork = m->work;
  info->dwFlags = m->primary ? MONITORINFOF_PRIMARY : 0;
  if (info->cbSize == sizeof(MONITORINFOEX)) {
    auto* ex = static_cast<MONITORINFOEX*>(info);
    // At most 31 characters are copied, which leaves room for the terminator.
    size_t n = std::min<size_t>(m->name.size(), 31);
    std::copy(m->name.begin(), m->name.begin() + static_cast<long>(n), ex->szDevice);
    ex->szDevice[n] = 0;
  }
  return 1;
}

HRESULT GetDpiForMonitor(HMONITOR monitor, int type, UINT* dpiX, UINT* dpiY) {
  (void)type;
  std::lock_guard<std::mutex> guard(globals().m);
  // Tested before the arguments, so with per-monitor DPI off even a bad handle gets E_NOTIMPL.
  if (globals().perMonitorOff) return E_NOTIMPL;
  const Monitor* m = monitorByHandleLocked(monitor);
  if (!m || !dpiX || !dpiY) return E_INVALIDARG;
  *dpiX = *dpiY = m->dpi;
  return S_OK;
}

UINT GetDpiForWindow(HWND hwnd) {
  auto [guard, w] = lockWindow(hwnd);
  if (!w) return 0;
  return globals().perMonitorOff ? globals().systemDpi : w->dpi;
}

UINT GetDpiForSystem() {
  std::lock_guard<std::mutex> guard(globals().m);
  return globals().systemDpi;
}

bool PerMonitorDpiAvailable() {
  std::lock_guard<std::mutex> guard(globals().m);
  return !globals().perMonitorOff;
}

int GetDeviceCaps(HDC dc, int index) {
  (void)dc;
  if (index == LOGPIXELSX || index == LOGPIXELSY) return static_cast<int>(GetDpiForSystem());
  return 0;
}

BOOL LogicalToPhysicalPoint(HWND hwnd, POINT* point) {
  return IsWindow(hwnd) && point ? 1 : 0;  // the process is per-monitor aware: no change
}

// ---- cursor ------------------------------------------------------------------------------------

namespace detail {
void takeCursorPosition(int x, int y) {
  std::lock_guard<std::mutex> guard(globals().m);
  RECT u = unionOfMonitorsLocked();
  // The right and bottom edges are exclusive, hence the minus one: on a box 1920 wide the largest
  // x is 1919.
  globals().cursor = POINT{std::clamp(x, u.left, u.right - 1), std::clamp(y, u.top, u.bottom - 1)};
}
}  // namespace detail

BOOL GetCursorPos(POINT* point) {
  if (!point) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  // On a display the pointer is where it really is.
  POINT at{};
  // Must come before the lock below, since takeCursorPosition locks the same mutex. If the driver
  // gives no position, the last stored one is returned.
  if (display::driving() && display::driver()->cursorPosition(at)) detail::takeCursorPosition(at.x, at.y);
  std::lock_guard<std::mutex> guard(globals().m);
  *point = globals().cursor;
  return 1;
}

BOOL SetCursorPos(int x, int y) {
  POINT at;
  {
    std::lock_guard<std::mutex> guard(globals().m);
    RECT u = unionOfMonitorsLocked();
    at = POINT{std::clamp(x, u.left, u.right - 1), std::clamp(y, u.top, u.bottom - 1)};
    globals().cursor = at;
  }
  // The driver gets the clamped point, after the lock is released.
  if (display::driving()) display::driver()->moveCursor(at);
  return 1;
}

}  // namespace desk
