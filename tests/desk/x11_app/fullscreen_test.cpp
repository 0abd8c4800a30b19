// A page's window made full screen (no caption or sizing frame, over its whole monitor) is full
// screen for the window manager (openbox) on a private X server: _NET_WM_STATE_FULLSCREEN on its
// browser window, gone again when the window leaves that shape, and a full screen the window
// manager leaves on its own is followed by the window. The browser window is a plain X window of
// this process that does what it is told at once, so these tests need no browser.
#include <gtest/gtest.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "desk/detail/display_model.h"
#include "desk/display/fullscreen.h"
#include "desk/display/x11_connection.h"
#include "desk/web/app_window.h"
#include "desk/window/message.h"
#include "desk/window/window.h"
#include "tests/desk/x11/wm_requests.h"
#include "tests/desk/x11_app/plain_browser_window.h"

// Xlib's macros come last.
#include <X11/Xatom.h>
#include <X11/Xlib.h>

namespace {

using namespace desk;
using desk::display::XRect;
using desk::display::XWindowId;
using pel_test::pump;

constexpr RECT kScreen{0, 0, 1024, 768};

bool same(const RECT& a, const RECT& b) {
  return a.left == b.left && a.top == b.top && a.right == b.right && a.bottom == b.bottom;
}

class FullScreenOnDisplay : public pel_test::PlainWindowsOnDisplay {
 protected:
  FullScreenOnDisplay() : PlainWindowsOnDisplay(u"PelFullScreenHost") {}

  void SetUp() override {
    // The model's screen is the server's.
    detail::replaceMonitors({detail::MonitorSpec{u"", kScreen, kScreen, 96, true}});
    PlainWindowsOnDisplay::SetUp();
  }

  // A shown desk window of `style` at `r` hosting a new plain browser window; its X window in `xid`.
  // (Its browser window leaves activation alone: these tests are about the full screen only.)
  HWND show(DWORD style, RECT r, XWindowId& xid) {
    HWND top = hostWindow(u"Page", style, r, nullptr, false);
    if (!top) return nullptr;
    xid = host_->xWindowOf(top);
    // Of its size only: a window manager's frame shifts a framed one.
    pump([&] {
      const XRect g = geometry(xid);
      return g.width == r.right - r.left && g.height == r.bottom - r.top;
    }, 10000);
    return top;
  }

  // What a page's full-screen mode does to its window, and how it undoes it. (The windows here
  // draw their own title bar: the window manager frames none of them.)
  static constexpr DWORD kPage = WS_POPUP | WS_THICKFRAME | WS_MINIMIZEBOX | WS_MAXIMIZEBOX;
  static void enter(HWND hwnd) {
    SetWindowLongPtr(hwnd, GWL_STYLE, GetWindowLongPtr(hwnd, GWL_STYLE) & ~static_cast<LONG_PTR>(WS_OVERLAPPEDWINDOW));
    SetWindowPos(hwnd, HWND_TOP, kScreen.left, kScreen.top, kScreen.right - kScreen.left, kScreen.bottom - kScreen.top,
                 SWP_NOACTIVATE | SWP_FRAMECHANGED);
  }
  static void leave(HWND hwnd, RECT r) {
    SetWindowLongPtr(hwnd, GWL_STYLE, GetWindowLongPtr(hwnd, GWL_STYLE) | kPage);
    SetWindowPos(hwnd, nullptr, r.left, r.top, r.right - r.left, r.bottom - r.top,
                 SWP_NOZORDER | SWP_NOACTIVATE | SWP_FRAMECHANGED);
  }

  bool fullScreen(XWindowId w) {
    Atom want = XInternAtom(d_, "_NET_WM_STATE_FULLSCREEN", False);
    Atom type = 0;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    bool on = false;
    if (XGetWindowProperty(d_, w, XInternAtom(d_, "_NET_WM_STATE", False), 0, 64, False, XA_ATOM, &type, &format,
                           &count, &after, &data) == Success &&
        data && format == 32) {
      auto* atoms = reinterpret_cast<long*>(data);
      for (unsigned long i = 0; i < count; ++i) on = on || static_cast<Atom>(atoms[i]) == want;
    }
    if (data) XFree(data);
    return on;
  }
  // Asks the window manager to leave full screen, as its key binding would for the person.
  void leaveAsUser(Window w) {
    pel_test::askWindowState(d_, w, false, "_NET_WM_STATE_FULLSCREEN");
    XSync(d_, False);
  }
  // Everything the model did so far has reached the display: a new text of `hwnd` shows on its
  // X window (the entries are handled in order).
  bool settled(HWND hwnd, XWindowId xid) {
    static int serial = 0;
    const std::string text = "settled " + std::to_string(++serial);
    SetWindowText(hwnd, std::u16string(text.begin(), text.end()).c_str());
    return pump([&] { return x_->title(xid) == text; }, 10000);
  }

};

// A full screen the window manager entered and left again before the window was read full
// screen (the person left it at once, the program was slow to look) is told by what the server
// said meanwhile: the window took the monitor's size after the request to enter, and is neither
// full screen nor of that size now. Without that size seen, the window manager has not got there.
TEST(FullScreenRecord, ALeaveBeforeTheEnterWasReadIsToldByWhatTheServerSaidMeanwhile) {
  struct Row {
    const char* what;
    bool shown, asked, fullSizeSeen, fullNow;
    int width, height;
    bool left;
  };
  const Row rows[] = {
      {"entered and left", true, true, true, false, 400, 300, true},
      {"not there yet", true, true, false, false, 400, 300, false},
      {"on its way: the size first, the state next", true, true, true, false, 1024, 768, false},
      {"full screen now", true, true, true, true, 1024, 768, false},
      {"not asked", true, false, true, false, 400, 300, false},
      {"not shown full screen", false, true, true, false, 400, 300, false},
  };
  for (const Row& r : rows) {
    desk::display::FullScreen f;
    f.shown = r.shown;
    f.enteredAt = r.asked ? 7 : 0;
    f.width = 1024;
    f.height = 768;
    f.fullSizeSeen = r.fullSizeSeen;
    EXPECT_EQ(desk::display::leftUnseen(f, r.fullNow, r.width, r.height), r.left) << r.what;
  }
}

TEST_F(FullScreenOnDisplay, EnteringAndLeavingSetAndTakeTheWindowManagersState) {
  const RECT place{100, 100, 500, 400};
  XWindowId xid = 0;
  HWND hwnd = show(kPage, place, xid);
  ASSERT_TRUE(hwnd && xid);
  EXPECT_FALSE(fullScreen(xid));

  enter(hwnd);
  EXPECT_TRUE(pump([&] { return fullScreen(xid); }, 10000)) << "no _NET_WM_STATE_FULLSCREEN";
  EXPECT_TRUE(pump([&] { return geometry(xid) == XRect{0, 0, 1024, 768}; }, 10000));
  // The browser is never asked for a full screen of its own.
  for (web::WindowState s : browsers_[0]->states()) EXPECT_NE(s, web::WindowState::fullscreen);

  leave(hwnd, place);
  EXPECT_TRUE(pump([&] { return !fullScreen(xid); }, 10000)) << "_NET_WM_STATE_FULLSCREEN stayed";
  EXPECT_TRUE(pump([&] { return geometry(xid) == XRect{100, 100, 400, 300}; }, 10000));
  ASSERT_TRUE(settled(hwnd, xid));
  EXPECT_FALSE(fullScreen(xid));
  RECT r;
  GetWindowRect(hwnd, &r);
  const XRect g = geometry(xid);
  EXPECT_TRUE(same(r, place)) << r.left << "," << r.top << "," << r.right << "," << r.bottom << " shown at " << g.x
                              << "," << g.y << " " << g.width << "x" << g.height;
}

TEST_F(FullScreenOnDisplay, OnlyAWindowWithoutFrameOverAWholeMonitorIsFullScreen) {
  struct Case {
    const char* what;
    DWORD style;
    RECT rect;
  };
  // Each is one step short of full screen.
  const Case cases[] = {
      {"a caption over the whole monitor", WS_OVERLAPPEDWINDOW, kScreen},
      {"a sizing frame over the whole monitor", WS_POPUP | WS_THICKFRAME, kScreen},
      {"no frame, a pixel short of the monitor", WS_POPUP, RECT{0, 0, 1024, 767}},
  };
  for (const Case& c : cases) {
    XWindowId xid = 0;
    HWND hwnd = show(c.style, RECT{100, 100, 500, 400}, xid);
    ASSERT_TRUE(hwnd && xid) << c.what;
    SetWindowPos(hwnd, nullptr, c.rect.left, c.rect.top, c.rect.right - c.rect.left, c.rect.bottom - c.rect.top,
                 SWP_NOZORDER | SWP_NOACTIVATE);
    ASSERT_TRUE(settled(hwnd, xid)) << c.what;
    EXPECT_FALSE(fullScreen(xid)) << c.what;
  }
}

TEST_F(FullScreenOnDisplay, AFullScreenTheWindowManagerLeavesIsFollowedAndNotTakenAgain) {
  const RECT place{100, 100, 500, 400};
  XWindowId xid = 0;
  HWND hwnd = show(kPage, place, xid);
  ASSERT_TRUE(hwnd && xid);
  enter(hwnd);
  ASSERT_TRUE(pump([&] { return fullScreen(xid) && geometry(xid) == XRect{0, 0, 1024, 768}; }, 10000));
  // A person leaves a full screen they have seen: a round trip through the program first lets it
  // take in the window manager's answer (a leave before it has is one it may never see entered).
  ASSERT_TRUE(settled(hwnd, xid));

  // The window manager puts the window back where it was before: the window follows it there.
  leaveAsUser(xid);
  EXPECT_TRUE(pump([&] {
    RECT r;
    return GetWindowRect(hwnd, &r) && same(r, place);
  }, 10000)) << "the window stayed over the monitor";
  ASSERT_TRUE(settled(hwnd, xid));
  EXPECT_FALSE(fullScreen(xid));
  EXPECT_EQ(geometry(xid), (XRect{100, 100, 400, 300}));

  // The program's full screen, asked again, is shown again.
  enter(hwnd);
  EXPECT_TRUE(pump([&] { return fullScreen(xid); }, 10000));
}

TEST_F(FullScreenOnDisplay, AFullScreenLeftOverTheMonitorIsNotTakenAgainUntilTheWindowChanges) {
  // Over the monitor before its frame went: the window manager leaves it there.
  XWindowId xid = 0;
  HWND hwnd = show(kPage, kScreen, xid);
  ASSERT_TRUE(hwnd && xid);
  enter(hwnd);
  ASSERT_TRUE(pump([&] { return fullScreen(xid); }, 10000));
  leaveAsUser(xid);
  ASSERT_TRUE(pump([&] { return !fullScreen(xid); }, 10000));
  // A later change of the window (its text) does not make it full screen again.
  ASSERT_TRUE(settled(hwnd, xid));
  ASSERT_TRUE(settled(hwnd, xid));
  EXPECT_FALSE(fullScreen(xid)) << "the person's choice was overridden";

  // Once the program changes its shape, it is judged afresh.
  leave(hwnd, RECT{100, 100, 500, 400});
  ASSERT_TRUE(settled(hwnd, xid));
  enter(hwnd);
  EXPECT_TRUE(pump([&] { return fullScreen(xid); }, 10000));
}

}  // namespace
