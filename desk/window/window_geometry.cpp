// Where windows are: the SetWindowPos sequence (moves, sizes, showing and hiding, z-order),
// window and client rectangles, and client and screen coordinates.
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

RECT offsetRect(RECT r, int dx, int dy) {
  return RECT{r.left + dx, r.top + dy, r.right + dx, r.bottom + dy};
}

// Window rectangles are kept in screen coordinates, so when a client area moves, the whole tree
// below must be shifted by the same amount, restore rectangles included. The caller holds the
// lock.
void offsetDescendantsLocked(const Win& w, int dx, int dy) {
  for (HWND c : w.children) {
    auto cw = findLocked(c);
    if (!cw) continue;
    cw->rc = offsetRect(cw->rc, dx, dy);
    cw->client = offsetRect(cw->client, dx, dy);
    cw->restore = offsetRect(cw->restore, dx, dy);
    offsetDescendantsLocked(*cw, dx, dy);
  }
}

}  // namespace

// The origin of the parent's client area in screen coordinates (0,0 for top-level windows).
POINT originLocked(const Win& w) {
  if (!w.parent) return POINT{0, 0};
  auto p = findLocked(w.parent);
  return p ? POINT{p->client.left, p->client.top} : POINT{0, 0};
}

// Runs on the window's own thread: takes a snapshot, asks the window, works out the client area,
// stores the result, then reports it. No lock is held while messages go out, so the window is
// checked again after them. If it is destroyed before the result is stored the call fails; later
// it still counts as a success.
bool setWindowPosOwn(HWND hwnd, HWND after, int x, int y, int cx, int cy, UINT flags) {
  Globals& g = globals();
  WINDOWPOS wp;
  wp.hwnd = hwnd;
  wp.hwndInsertAfter = after;
  wp.flags = flags;
  RECT oldRc, oldClient;
  POINT origin;
  bool wasVisible;
  bool topLevel;
  {
    auto [guard, w] = lockWindow(hwnd);
    if (!w) return false;
    origin = originLocked(*w);
    oldRc = w->rc;
    oldClient = w->client;
    wasVisible = (w->style & WS_VISIBLE) != 0;
    topLevel = !w->parent && !w->messageOnly;
  }
  // Positions are relative to the parent's client area. Parts the caller left out are filled with
  // current values, so the handler sees a complete request.
  wp.x = (flags & SWP_NOMOVE) ? oldRc.left - origin.x : x;
  wp.y = (flags & SWP_NOMOVE) ? oldRc.top - origin.y : y;
  wp.cx = (flags & SWP_NOSIZE) ? oldRc.right - oldRc.left : std::max(cx, 0);
  wp.cy = (flags & SWP_NOSIZE) ? oldRc.bottom - oldRc.top : std::max(cy, 0);
  // A show or hide that changes nothing is dropped, so later tests of wp.flags mean a real change.
  if (wasVisible && (flags & SWP_SHOWWINDOW)) wp.flags &= ~SWP_SHOWWINDOW;
  if (!wasVisible && (flags & SWP_HIDEWINDOW)) wp.flags &= ~SWP_HIDEWINDOW;
  // The handler may edit wp, and the edited values are used from here on. Tests of the plain flags
  // below still follow what the caller asked for.
  if (!(flags & SWP_NOSENDCHANGING))
    SendMessage(hwnd, WM_WINDOWPOSCHANGING, 0, reinterpret_cast<LPARAM>(&wp));
  if (!IsWindow(hwnd)) return false;
  // Sizes are clamped again because the handler may have written negative ones.
  RECT newRc{origin.x + wp.x, origin.y + wp.y, origin.x + wp.x + std::max(wp.cx, 0),
             origin.y + wp.y + std::max(wp.cy, 0)};
  bool sized = (newRc.right - newRc.left) != (oldRc.right - oldRc.left) ||
               (newRc.bottom - newRc.top) != (oldRc.bottom - oldRc.top);
  RECT newClient;
  if (sized || (wp.flags & SWP_FRAMECHANGED)) {
    NCCALCSIZE_PARAMS p;
    // The message carries parent-relative rectangles: with an origin of 100,50, a window at 110,60
    // is given as 10,10. The answer in the first one is shifted back to screen coordinates.
    p.rgrc[0] = offsetRect(newRc, -origin.x, -origin.y);
    p.rgrc[1] = offsetRect(oldRc, -origin.x, -origin.y);
    p.rgrc[2] = offsetRect(oldClient, -origin.x, -origin.y);
    p.lppos = &wp;
    SendMessage(hwnd, WM_NCCALCSIZE, 1, reinterpret_cast<LPARAM>(&p));
    newClient = offsetRect(p.rgrc[0], origin.x, origin.y);
  } else {
    // A plain move keeps the frame, so the client area shifts with the window and the window is
    // not asked.
    newClient = offsetRect(oldClient, newRc.left - oldRc.left, newRc.top - oldRc.top);
  }
  if (!IsWindow(hwnd)) return false;
  bool zChanged = false;
  bool nowVisible;
  {
    std::lock_guard<std::mutex> guard(g.m);
    auto w = findLocked(hwnd);
    if (!w) return false;
    // Measured from the client area stored now, not from the earlier snapshot, since a handler may
    // have moved the window in the meantime.
    int dx = newClient.left - w->client.left;
    int dy = newClient.top - w->client.top;
    w->rc = newRc;
    w->client = newClient;
    // The restore rectangle keeps the normal place, so it must not take on a minimized or
    // maximized one.
    if (!(w->style & (WS_MINIMIZE | WS_MAXIMIZE))) w->restore = newRc;
    // Children follow the client origin, so a frame change that shifts only the client area moves
    // them too.
    if (dx || dy) offsetDescendantsLocked(*w, dx, dy);
    if (wp.flags & SWP_SHOWWINDOW) w->style |= WS_VISIBLE;
    if (wp.flags & SWP_HIDEWINDOW) w->style &= ~WS_VISIBLE;
    nowVisible = (w->style & WS_VISIBLE) != 0;
    if (!(wp.flags & SWP_NOZORDER)) zChanged = reorderLocked(*w, wp.hwndInsertAfter, true);
  }
  // Tells the WM_WINDOWPOSCHANGED default which of WM_MOVE and WM_SIZE to leave out.
  if (newClient.left == oldClient.left && newClient.top == oldClient.top)
    wp.flags |= SWP_NOCLIENTMOVE;
  if ((newClient.right - newClient.left) == (oldClient.right - oldClient.left) &&
      (newClient.bottom - newClient.top) == (oldClient.bottom - oldClient.top))
    wp.flags |= SWP_NOCLIENTSIZE;
  emitChanged(hwnd, [oldRc, newRc, wasVisible, nowVisible](display::Driver& d, const WindowEvent& e) {
    d.positionChanged(*e.state, oldRc, newRc);
    if (wasVisible != nowVisible) d.shown(*e.state, nowVisible);
  });
  if (zChanged) emitZOrder();
  if (!(flags & SWP_NOZORDER)) {
    drive(hwnd, [after, activates = !(flags & SWP_NOACTIVATE)](display::Driver& d, const WindowEvent& e) {
      d.zOrderChanged(e.hwnd, after, activates, zOrder());
    });
  }
  // Activation comes before the window hears of its new position, as on the platform.
  if (topLevel && nowVisible && !(flags & SWP_NOACTIVATE) &&
      ((wp.flags & SWP_SHOWWINDOW) || !(flags & SWP_NOZORDER))) {
    DWORD ex = static_cast<DWORD>(GetWindowLongPtr(hwnd, GWL_EXSTYLE));
    if (!(ex & WS_EX_NOACTIVATE)) activate(hwnd, true);
    if (!IsWindow(hwnd)) return true;
  }
  SendMessage(hwnd, WM_WINDOWPOSCHANGED, 0, reinterpret_cast<LPARAM>(&wp));
  if (!IsWindow(hwnd)) return true;
  // A move alone does not repaint; a new size, a new frame or being shown does.
  if ((sized || (wp.flags & SWP_SHOWWINDOW) || (wp.flags & SWP_FRAMECHANGED)) &&
      !(flags & SWP_NOREDRAW) && nowVisible)
    invalidate(GetCurrentThreadId(), hwnd);
  if (topLevel && (wp.flags & SWP_HIDEWINDOW)) {
    // A hidden active window hands activation on.
    HWND next = nullptr;
    bool wasActive = false;
    {
      std::lock_guard<std::mutex> guard(g.m);
      ThreadInput& in = g.input[GetCurrentThreadId()];
      // Active windows are kept per thread, so activation is handed on only if this one was active
      // on its own thread.
      if (in.active == hwnd) {
        wasActive = true;
        auto w = findLocked(hwnd);
        HWND owner = w ? w->owner : nullptr;
        auto o = owner ? findLocked(owner) : nullptr;
        // A visible owner comes first, so hiding a dialog returns to its owner. Otherwise the
        // first visible, enabled top-level window of this thread in g.top is taken.
        if (o && (o->style & WS_VISIBLE)) next = owner;
        for (HWND t : g.top) {
          if (next) break;
          auto c = findLocked(t);
          if (c && t != hwnd && (c->style & WS_VISIBLE) && !(c->style & WS_DISABLED) &&
              c->thread == GetCurrentThreadId())
            next = t;
        }
      }
    }
    if (wasActive) {
      if (next) {
        activate(next, true);
      } else {
        {
          // With no successor the state is cleared first, so handlers of the two deactivation
          // messages already see no active window for this thread.
          std::lock_guard<std::mutex> guard(g.m);
          ThreadInput& in = g.input[GetCurrentThreadId()];
          in.active = nullptr;
          if (g.foreground == hwnd) g.foreground = nullptr;
        }
        SendMessage(hwnd, WM_NCACTIVATE, 0, 0);
        SendMessage(hwnd, WM_ACTIVATE, WA_INACTIVE, 0);
      }
    }
  }
  // Done last, once the new place is stored and announced, since the move may have brought the
  // window under another DPI.
  if (topLevel && (!(flags & SWP_NOMOVE) || !(flags & SWP_NOSIZE))) refreshDpiAfterMove(hwnd);
  return true;
}

}  // namespace detail

using namespace detail;

// ---- geometry ----------------------------------------------------------------------------------

BOOL SetWindowPos(HWND hwnd, HWND insertAfter, int x, int y, int cx, int cy, UINT flags) {
  LRESULT r = 0;
  // The sequence uses the current thread's input state and sends messages directly, so it has to
  // run on the thread that owns the window. Failure to run there and failure of the sequence both
  // give 0.
  if (!runOnOwner(hwnd, [&]() -> LRESULT {
        return setWindowPosOwn(hwnd, insertAfter, x, y, cx, cy, flags) ? 1 : 0;
      }, &r))
    return 0;
  return r ? 1 : 0;
}

BOOL MoveWindow(HWND hwnd, int x, int y, int width, int height, BOOL repaint) {
  return SetWindowPos(hwnd, nullptr, x, y, width, height,
                      SWP_NOZORDER | SWP_NOACTIVATE | (repaint ? 0 : SWP_NOREDRAW));
}

namespace {

// Writes the rectangle `of` reads from the window, under the window's lock.
template <typename Of>
BOOL readRect(HWND hwnd, RECT* rect, Of of) {
  if (!rect) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  // The guard returned with the window lives until the function ends, so the rectangle is copied
  // under the lock.
  auto [guard, w] = lockWindow(hwnd);
  if (!w) return 0;
  *rect = of(*w);
  return 1;
}

}  // namespace

BOOL GetWindowRect(HWND hwnd, RECT* rect) {
  return readRect(hwnd, rect, [](const auto& w) { return w.rc; });
}

BOOL GetClientRect(HWND hwnd, RECT* rect) {
  // Client coordinates start at the client area's own corner, so left and top are 0 and the other
  // two are the size.
  return readRect(hwnd, rect, [](const auto& w) {
    return RECT{0, 0, w.client.right - w.client.left, w.client.bottom - w.client.top};
  });
}

BOOL ClientToScreen(HWND hwnd, POINT* point) {
  if (!point) return 0;
  auto [guard, w] = lockWindow(hwnd);
  if (!w) return 0;
  point->x += w->client.left;
  point->y += w->client.top;
  return 1;
}

BOOL ScreenToClient(HWND hwnd, POINT* point) {
  if (!point) return 0;
  auto [guard, w] = lockWindow(hwnd);
  if (!w) return 0;
  point->x -= w->client.left;
  point->y -= w->client.top;
  return 1;
}

// A null handle stands for the screen, with offset 0,0. One lock covers both lookups, so the two
// origins belong to the same moment.
int MapWindowPoints(HWND from, HWND to, POINT* points, UINT count) {
  std::lock_guard<std::mutex> guard(globals().m);
  POINT a{0, 0}, b{0, 0};
  if (from) {
    auto w = findLocked(from);
    if (!w) {
      SetLastError(ERROR_INVALID_WINDOW_HANDLE);
      return 0;
    }
    a = POINT{w->client.left, w->client.top};
  }
  if (to) {
    auto w = findLocked(to);
    if (!w) {
      SetLastError(ERROR_INVALID_WINDOW_HANDLE);
      return 0;
    }
    b = POINT{w->client.left, w->client.top};
  }
  // From a client area at 100,100 to one at 30,40 the offset is 70,60, so the point 5,5 becomes
  // 75,65.
  int dx = a.x - b.x, dy = a.y - b.y;
  for (UINT i = 0; points && i < count; ++i) {
    points[i].x += dx;
    points[i].y += dy;
  }
  // An offset of 0,0 also returns 0, so clearing the last error lets a caller tell it from a
  // failure.
  SetLastError(ERROR_SUCCESS);
  return MAKELPARAM(dx, dy);
}

}  // namespace desk
