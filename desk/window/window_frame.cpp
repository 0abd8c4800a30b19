// The frame model: system metrics, frame insets and size limits at a DPI, the hit test, and what
// DefWindowProc does.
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
int scale(int v, UINT dpi) { return MulDiv(v, static_cast<int>(dpi), 96); }

}  // namespace

// The caller must hold the globals lock: this reads the monitor list without locking, and
// minMaxInfo and hitTest call it with that non-recursive mutex already held. An index not listed
// gives 0. Screen sizes and the monitor count ignore dpi.
int metricForDpi(int index, UINT dpi) {
  Globals& g = globals();
  const Monitor* prim = primaryLocked();
  // With no primary monitor, a 1920x1080 screen stands in and its work area is the whole of it.
  RECT pr = prim ? prim->rect : RECT{0, 0, 1920, 1080};
  RECT pw = prim ? prim->work : pr;
  // The same two-part sum as the WS_THICKFRAME case in frameInsets, so the maximized and largest
  // sizes here agree with the real frame.
  int frame = scale(4, dpi) + scale(4, dpi);
  switch (index) {
    case SM_CXSCREEN: return pr.right - pr.left;
    case SM_CYSCREEN: return pr.bottom - pr.top;
    case SM_CXVSCROLL:
    case SM_CYHSCROLL: return scale(17, dpi);
    case SM_CYCAPTION: return scale(23, dpi);
    case SM_CXBORDER:
    case SM_CYBORDER: return 1;
    case SM_CXFIXEDFRAME:
    case SM_CYFIXEDFRAME: return scale(3, dpi);
    case SM_CXICON:
    case SM_CYICON: return scale(32, dpi);
    case SM_CYMENU: return scale(20, dpi);
    case SM_CXFULLSCREEN: return pw.right - pw.left;
    // The height left for a client area under a caption: a work area 1040 high gives 1017 at 96
    // DPI.
    case SM_CYFULLSCREEN: return pw.bottom - pw.top - scale(23, dpi);
    case SM_CXMIN: return scale(136, dpi);
    case SM_CYMIN: return scale(39, dpi);
    case SM_CXSIZE:
    case SM_CYSIZE: return scale(36, dpi);
    case SM_CXSIZEFRAME:
    case SM_CYSIZEFRAME: return scale(4, dpi);
    case SM_CXMINTRACK: return scale(136, dpi);
    case SM_CYMINTRACK: return scale(39, dpi);
    case SM_CXEDGE:
    case SM_CYEDGE: return scale(2, dpi);
    case SM_CXSMICON:
    case SM_CYSMICON: return scale(16, dpi);
    case SM_CXMAXTRACK: {
      // A window may cover every monitor with its frame just outside: a union 1920 wide gives 1920
      // + 2 * 8 = 1936 at 96 DPI.
      RECT u = unionOfMonitorsLocked();
      return u.right - u.left + 2 * frame;
    }
    case SM_CYMAXTRACK: {
      RECT u = unionOfMonitorsLocked();
      return u.bottom - u.top + 2 * frame;
    }
    case SM_CXMAXIMIZED: return pw.right - pw.left + 2 * frame;
    case SM_CYMAXIMIZED: return pw.bottom - pw.top + 2 * frame;
    case SM_XVIRTUALSCREEN: return unionOfMonitorsLocked().left;
    case SM_YVIRTUALSCREEN: return unionOfMonitorsLocked().top;
    case SM_CXVIRTUALSCREEN: {
      RECT u = unionOfMonitorsLocked();
      return u.right - u.left;
    }
    case SM_CYVIRTUALSCREEN: {
      RECT u = unionOfMonitorsLocked();
      return u.bottom - u.top;
    }
    case SM_CMONITORS: return static_cast<int>(g.monitors.size());
    case SM_CXPADDEDBORDER: return scale(4, dpi);
    default: return 0;
  }
}

// The non-client insets of a window with these styles at this DPI: left, top, right and bottom
// frame widths.
RECT frameInsets(DWORD style, DWORD exStyle, bool menu, UINT dpi) {
  // Edge styles add to the frame, but only one of the frame styles below counts, tested from
  // thickest to thinnest.
  int b = 0;
  if (exStyle & WS_EX_CLIENTEDGE) b += scale(2, dpi);
  if (exStyle & WS_EX_STATICEDGE) b += 1;
  if (style & WS_THICKFRAME) {
    b += scale(4, dpi) + scale(4, dpi);
  } else if ((style & WS_CAPTION) == WS_DLGFRAME || (style & WS_CAPTION) == WS_CAPTION ||
             (exStyle & WS_EX_DLGMODALFRAME)) {
    // WS_CAPTION is WS_BORDER and WS_DLGFRAME together, so the masked comparisons leave WS_BORDER
    // alone to the one-pixel case below.
    b += scale(3, dpi);
  } else if (style & WS_BORDER) {
    b += 1;
  }
  int top = b;
  // Both caption bits must be set, or a plain border would gain a caption. A sizable captioned
  // window at 96 DPI gets 8 + 23 = 31 at the top and 8 on the other sides; a menu makes the top
  // 51.
  if ((style & WS_CAPTION) == WS_CAPTION)
    top += (exStyle & WS_EX_TOOLWINDOW) ? scale(15, dpi) : scale(23, dpi);
  if (menu) top += scale(20, dpi);
  return RECT{b, top, b, b};
}

// Works out default limits under the lock, then lets the window change them through
// WM_GETMINMAXINFO; callers get whatever the handler left. An unknown window gives all zeros and
// no message is sent.
MINMAXINFO minMaxInfo(HWND hwnd) {
  MINMAXINFO mmi{};
  {
    Globals& g = globals();
    std::lock_guard<std::mutex> guard(g.m);
    auto w = findLocked(hwnd);
    if (!w) return mmi;
    // A minimized or maximized window's current rectangle does not show where it normally lives,
    // so its restore rectangle picks the monitor.
    RECT basis = (w->style & (WS_MINIMIZE | WS_MAXIMIZE)) ? w->restore : w->rc;
    const Monitor* mon = monitorForRectLocked(basis, MONITOR_DEFAULTTONEAREST);
    RECT work = mon ? mon->work : RECT{0, 0, 1920, 1040};
    RECT mrect = mon ? mon->rect : work;
    UINT dpi = w->dpi;
    // The client edge is left out because only the outer frame should hang over the work area when
    // the window is maximized.
    RECT in = frameInsets(w->style & ~WS_CAPTION, w->exStyle & ~WS_EX_CLIENTEDGE, false, dpi);
    if ((w->style & WS_CAPTION) == WS_CAPTION) {
      RECT f = frameInsets(w->style, w->exStyle & ~WS_EX_CLIENTEDGE, false, dpi);
      in.left = f.left;
      in.right = f.right;
      in.bottom = f.bottom;
      // The top overhang equals the side frame, not the full top inset, so the caption stays on
      // screen. At 96 DPI a sizable window over a 1920x1040 work area gets a size of 1936x1056.
      in.top = f.left;
    }
    mmi.ptMaxSize = POINT{work.right - work.left + in.left + in.right,
                          work.bottom - work.top + in.top + in.bottom};
    // The position is relative to the monitor, not the screen: on a monitor starting at x = 1920
    // with no side bar, a frame of 8 gives -8 rather than 1912.
    mmi.ptMaxPosition = POINT{work.left - mrect.left - in.left, work.top - mrect.top - in.top};
    mmi.ptMinTrackSize = POINT{metricForDpi(SM_CXMINTRACK, dpi), metricForDpi(SM_CYMINTRACK, dpi)};
    mmi.ptMaxTrackSize = POINT{metricForDpi(SM_CXMAXTRACK, dpi), metricForDpi(SM_CYMAXTRACK, dpi)};
  }
  // Sent after the lock is released, since a handler may call functions that take the same mutex,
  // which would deadlock.
  SendMessage(hwnd, WM_GETMINMAXINFO, 0, reinterpret_cast<LPARAM>(&mmi));
  return mmi;
}

namespace {

// Takes a point in screen coordinates and tests from the inside out: client area, then sizing
// frame, then caption, with HTBORDER for what is left. An unknown window or a point outside gives
// HTNOWHERE.
LRESULT hitTest(HWND hwnd, POINT pt) {
  Globals& g = globals();
  std::lock_guard<std::mutex> guard(g.m);
  auto w = findLocked(hwnd);
  if (!w) return HTNOWHERE;
  if (!contains(w->rc, pt)) return HTNOWHERE;
  if (contains(w->client, pt)) return HTCLIENT;
  // Minimized and maximized windows give no sizing codes; their frame falls through to the caption
  // and border tests.
  if ((w->style & WS_THICKFRAME) && !(w->style & (WS_MAXIMIZE | WS_MINIMIZE))) {
    int b = scale(4, w->dpi) + scale(4, w->dpi);
    // Corners reach further along an edge than the frame is thick. At 96 DPI the frame is 8 and
    // the reach 31, so on the top edge 20 pixels from the left is HTTOPLEFT and 40 pixels is HTTOP
    // on a wide window.
    int corner = metricForDpi(SM_CYCAPTION, w->dpi) + b;
    bool left = pt.x < w->rc.left + b, right = pt.x >= w->rc.right - b;
    bool top = pt.y < w->rc.top + b, bottom = pt.y >= w->rc.bottom - b;
    bool nearLeft = pt.x < w->rc.left + corner, nearRight = pt.x >= w->rc.right - corner;
    bool nearTop = pt.y < w->rc.top + corner, nearBottom = pt.y >= w->rc.bottom - corner;
    // Corners are tested before plain edges, which would otherwise claim them. In a window so
    // small that the corner zones overlap, the earlier test wins.
    if ((top && nearLeft) || (left && nearTop)) return HTTOPLEFT;
    if ((top && nearRight) || (right && nearTop)) return HTTOPRIGHT;
    if ((bottom && nearLeft) || (left && nearBottom)) return HTBOTTOMLEFT;
    if ((bottom && nearRight) || (right && nearBottom)) return HTBOTTOMRIGHT;
    if (left) return HTLEFT;
    if (right) return HTRIGHT;
    if (top) return HTTOP;
    if (bottom) return HTBOTTOM;
  }
  // In a sizable window the top rows have already returned a sizing code, so this catches the rest
  // of the strip above the client area.
  if ((w->style & WS_CAPTION) == WS_CAPTION && pt.y < w->client.top) return HTCAPTION;
  return HTBORDER;
}

}  // namespace

}  // namespace detail

using namespace detail;

// ---- DefWindowProc -------------------------------------------------------------------------------

LRESULT DefWindowProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
  // The cases below hold the lock only while they touch window state, and release it before they
  // send messages or tell the display.
  Globals& g = globals();
  switch (message) {
    case WM_NCCREATE: {
      auto* cs = reinterpret_cast<CREATESTRUCT*>(lParam);
      // By platform convention a value below 0x10000 is a resource number in pointer form, so it
      // must not be read as text.
      if (cs && cs->lpszName && reinterpret_cast<uintptr_t>(cs->lpszName) >= 0x10000) {
        std::lock_guard<std::mutex> guard(g.m);
        if (auto w = findLocked(hwnd)) w->text = cs->lpszName;
      }
      return 1;
    }
    case WM_NCCALCSIZE: {
      // With wParam set, lParam points to NCCALCSIZE_PARAMS and the first rectangle counts;
      // otherwise it is a bare RECT. Either way the window rectangle is turned into the client
      // rectangle in place.
      RECT* r = wParam ? &reinterpret_cast<NCCALCSIZE_PARAMS*>(lParam)->rgrc[0]
                       : reinterpret_cast<RECT*>(lParam);
      if (!r) return 0;
      std::lock_guard<std::mutex> guard(g.m);
      auto w = findLocked(hwnd);
      if (!w) return 0;
      if (w->style & WS_MINIMIZE) {
        r->right = r->left;
        r->bottom = r->top;
        return 0;
      }
      // At 96 DPI a sizable captioned window at 0,0,800,600 ends up with the client area
      // 8,31,792,592.
      RECT in = frameInsets(w->style, w->exStyle, false, w->dpi);
      r->left += in.left;
      r->top += in.top;
      r->right -= in.right;
      r->bottom -= in.bottom;
      // A window smaller than its frame gets an empty client area, not an inverted one: width 10
      // with insets of 8 gives left 8 and right 2, so right becomes 8.
      if (r->right < r->left) r->right = r->left;
      if (r->bottom < r->top) r->bottom = r->top;
      return 0;
    }
    // The macros keep the sign, so points on monitors left of or above the primary one still work.
    case WM_NCHITTEST: return hitTest(hwnd, POINT{GET_X_LPARAM(lParam), GET_Y_LPARAM(lParam)});
    case WM_CLOSE: DestroyWindow(hwnd); return 0;
    case WM_SYSCOMMAND:
      // The platform uses the low four bits of the command itself, so 0xF012 must still match
      // SC_MOVE, which is 0xF010.
      switch (wParam & 0xFFF0) {
        // Goes through WM_CLOSE rather than destroying directly, so a window's own handler can
        // refuse.
        case SC_CLOSE: SendMessage(hwnd, WM_CLOSE, 0, 0); break;
        case SC_MINIMIZE: ShowWindow(hwnd, SW_MINIMIZE); break;
        case SC_MAXIMIZE: ShowWindow(hwnd, SW_MAXIMIZE); break;
        case SC_RESTORE: ShowWindow(hwnd, SW_RESTORE); break;
        case SC_MOVE:
        case SC_SIZE:
          // Moving and sizing by the keys is the display's to do.
          drive(hwnd, [command = wParam & 0xFFF0](display::Driver& d, const WindowEvent& e) {
            d.systemCommand(e.hwnd, command);
          });
          break;
        default: break;
      }
      return 0;
    case WM_SYSKEYDOWN:
      if (wParam == static_cast<WPARAM>(VK_F4)) {
        HWND root = GetAncestor(hwnd, GA_ROOT);
        // Sent to the root, so Alt+F4 pressed in a focused child closes the whole top-level window
        // by way of SC_CLOSE and WM_CLOSE.
        if (root) SendMessage(root, WM_SYSCOMMAND, SC_CLOSE, 0);
      }
      return 0;
    case WM_WINDOWPOSCHANGING: {
      auto* wp = reinterpret_cast<WINDOWPOS*>(lParam);
      if (!wp || (wp->flags & SWP_NOSIZE)) return 0;
      DWORD style;
      {
        std::lock_guard<std::mutex> guard(g.m);
        auto w = findLocked(hwnd);
        if (!w || w->parent) return 0;
        style = w->style;
      }
      if (style & WS_MINIMIZE) return 0;
      // Popups without a sizing frame keep any size they ask for. Overlapped windows are limited
      // even when they have no sizing frame.
      if (!(style & WS_THICKFRAME) && (style & (WS_POPUP | WS_CHILD))) return 0;
      MINMAXINFO mmi = minMaxInfo(hwnd);
      // The minimum is applied last, so it wins if a handler sets it above the maximum. At 96 DPI
      // a requested width of 50 becomes 136 by default.
      wp->cx = std::max(std::min(wp->cx, mmi.ptMaxTrackSize.x), mmi.ptMinTrackSize.x);
      wp->cy = std::max(std::min(wp->cy, mmi.ptMaxTrackSize.y), mmi.ptMinTrackSize.y);
      return 0;
    }
    case WM_WINDOWPOSCHANGED: {
      auto* wp = reinterpret_cast<WINDOWPOS*>(lParam);
      if (!wp) return 0;
      RECT client;
      POINT origin;
      DWORD style;
      {
        std::lock_guard<std::mutex> guard(g.m);
        auto w = findLocked(hwnd);
        if (!w) return 0;
        client = w->client;
        origin = originLocked(*w);
        style = w->style;
      }
      // setWindowPosOwn sets these two flags when the client area kept its place or size. WM_MOVE
      // and WM_SIZE for such a change are sent from here, so a window that handles
      // WM_WINDOWPOSCHANGED without passing it on misses them.
      if (!(wp->flags & SWP_NOCLIENTMOVE))
        SendMessage(hwnd, WM_MOVE, 0, MAKELPARAM(client.left - origin.x, client.top - origin.y));
      if (!(wp->flags & SWP_NOCLIENTSIZE)) {
        WPARAM type = (style & WS_MINIMIZE)   ? SIZE_MINIMIZED
                      : (style & WS_MAXIMIZE) ? SIZE_MAXIMIZED
                                              : SIZE_RESTORED;
        SendMessage(hwnd, WM_SIZE, type,
                    MAKELPARAM(client.right - client.left, client.bottom - client.top));
      }
      return 0;
    }
    case WM_ACTIVATE:
      if (LOWORD(wParam) != WA_INACTIVE && !IsIconic(hwnd)) {
        HWND focus = GetFocus();
        // Focus already on the window or one of its children is left alone, so a choice made
        // earlier in the activation is not overwritten.
        if (focus != hwnd && !IsChild(hwnd, focus)) SetFocus(hwnd);
      }
      return 0;
    case WM_SETTEXT: {
      auto* text = reinterpret_cast<const char16_t*>(lParam);
      {
        std::lock_guard<std::mutex> guard(g.m);
        auto w = findLocked(hwnd);
        if (!w) return 0;
        w->text = text ? text : u"";
      }
      emitChanged(hwnd, [](display::Driver& d, const WindowEvent& e) { d.textChanged(*e.state); });
      return 1;
    }
    case WM_GETTEXT: {
      auto* buffer = reinterpret_cast<char16_t*>(lParam);
      return GetWindowText(hwnd, buffer, static_cast<int>(wParam));
    }
    case WM_GETTEXTLENGTH: return GetWindowTextLength(hwnd);
    case WM_PAINT: validate(GetCurrentThreadId(), hwnd); return 0;
    case WM_ERASEBKGND: return 1;
    case WM_NCACTIVATE: return 1;
    case WM_MOUSEACTIVATE: return MA_ACTIVATE;
    case WM_CANCELMODE:
      if (GetCapture() == hwnd) ReleaseCapture();
      return 0;
    case WM_SETICON: {
      HICON previous;
      {
        std::lock_guard<std::mutex> guard(g.m);
        auto w = findLocked(hwnd);
        if (!w) return 0;
        // Any wParam other than ICON_BIG means the small icon; WM_GETICON below follows the same
        // rule.
        HICON& slot = wParam == ICON_BIG ? w->bigIcon : w->smallIcon;
        previous = slot;
        slot = reinterpret_cast<HICON>(lParam);
      }
      emitChanged(hwnd, [](display::Driver& d, const WindowEvent& e) { d.decorationsChanged(*e.state); });
      // The replaced icon goes back to the caller and is not destroyed here.
      return reinterpret_cast<LRESULT>(previous);
    }
    case WM_GETICON: {
      std::lock_guard<std::mutex> guard(g.m);
      auto w = findLocked(hwnd);
      if (!w) return 0;
      return reinterpret_cast<LRESULT>(wParam == ICON_BIG ? w->bigIcon : w->smallIcon);
    }
    default: return 0;
  }
}

// The reverse of WM_NCCALCSIZE: grows a wanted client rectangle into the window rectangle. At 96
// DPI, 0,0,800,600 with a sizing frame and caption becomes -8,-31,808,608. A null rectangle or
// zero DPI fails and leaves everything unchanged.
BOOL AdjustWindowRectExForDpi(RECT* rect, DWORD style, BOOL menu, DWORD exStyle, UINT dpi) {
  if (!rect || dpi == 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  RECT in = frameInsets(style, exStyle, menu != 0, dpi);
  rect->left -= in.left;
  rect->top -= in.top;
  rect->right += in.right;
  rect->bottom += in.bottom;
  return 1;
}

// Uses the system DPI, so the result can be wrong for a window on a monitor with another DPI; the
// ForDpi form covers that.
BOOL AdjustWindowRectEx(RECT* rect, DWORD style, BOOL menu, DWORD exStyle) {
  return AdjustWindowRectExForDpi(rect, style, menu, exStyle, GetDpiForSystem());
}

// Takes the lock that metricForDpi expects its caller to hold.
int GetSystemMetrics(int index) {
  std::lock_guard<std::mutex> guard(globals().m);
  return metricForDpi(index, globals().systemDpi);
}

int GetSystemMetricsForDpi(int index, UINT dpi) {
  std::lock_guard<std::mutex> guard(globals().m);
  return metricForDpi(index, dpi);
}

}  // namespace desk
