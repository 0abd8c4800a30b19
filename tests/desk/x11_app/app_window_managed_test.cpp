// What only a window manager does to a browser window, both ways: show states, a page dragging its
// frameless window by its drawn title bar, and a window that cannot be resized.
#include "tests/desk/x11_app/app_window_fixture.h"

#include <signal.h>

#include <cstring>

#include "tests/desk/x11/wm_requests.h"

namespace {

using namespace pel_test::app_windows;

TEST_F(AppWindowManagedTest, ShowStatesGoBothWays) {
  HWND top = showPage(u"States", WS_OVERLAPPEDWINDOW, 0, {100, 100, 500, 400}, "#c80000");
  ASSERT_NE(top, nullptr);
  XWindowId xid = host_->xWindowOf(top);
  ASSERT_NE(xid, 0u);
  const char* kVert = "_NET_WM_STATE_MAXIMIZED_VERT";
  const char* kHidden = "_NET_WM_STATE_HIDDEN";

  // The program's show states reach the browser window.
  ShowWindow(top, SW_MAXIMIZE);
  EXPECT_TRUE(loop_.runUntil([&] { return hasState(xid, kVert); }));
  ShowWindow(top, SW_MINIMIZE);
  EXPECT_TRUE(loop_.runUntil([&] { return hasState(xid, kHidden); }));
  // Restored from minimised it is maximised again, as it was; restored once more it is normal.
  ShowWindow(top, SW_RESTORE);
  EXPECT_TRUE(loop_.runUntil([&] { return !hasState(xid, kHidden) && hasState(xid, kVert); }));
  ShowWindow(top, SW_RESTORE);
  EXPECT_TRUE(loop_.runUntil([&] { return !hasState(xid, kHidden) && !hasState(xid, kVert); }));

  // What the user does through the window manager reaches the window.
  loop_.runUntil([] { return false; }, 1200);  // past the time the browser is given to follow
  Display* d = raw_;
  pel_test::askWindowState(d, xid, true, kVert, "_NET_WM_STATE_MAXIMIZED_HORZ", 1);
  XFlush(d);
  EXPECT_TRUE(loop_.runUntil([&] { return IsZoomed(top) != 0; }));
  loop_.runUntil([] { return false; }, 1200);
  XIconifyWindow(d, xid, DefaultScreen(d));
  XFlush(d);
  EXPECT_TRUE(loop_.runUntil([&] { return IsIconic(top) != 0; }));
}

TEST_F(AppWindowManagedTest, ADragOnThePagesTitleBarMovesTheFramelessWindow) {
  // The page forwards its left presses and releases to the window, as the mouse forwarding does.
  const std::string forwarding =
      "<div style='height:30px;background:#202020'></div><script>"
      "for (const t of ['mousedown', 'mouseup']) document.addEventListener(t, e => { if (e.button === 0) "
      "chrome.webview.postMessage({type: t, x: e.clientX, y: e.clientY}); }); window.forwarding = 1;</script>";
  HWND top = showPage(u"Dragged", WS_POPUP, 0, {100, 100, 500, 400}, "#00c800", u"PelAppDragHost", forwarding);
  ASSERT_NE(top, nullptr);
  web::WebviewEvents events;
  events.webMessageReceived = [top](const web::WebMessage& m) {
    auto number = [&](const char* key) {
      auto at = m.json.find(std::string("\"") + key + "\":");
      return at == std::string::npos ? 0 : std::atoi(m.json.c_str() + at + std::strlen(key) + 3);
    };
    UINT message = m.json.find("mousedown") != std::string::npos ? WM_LBUTTONDOWN : WM_LBUTTONUP;
    PostMessage(top, message, 0, MAKELPARAM(number("x"), number("y")));
  };
  webviews_.back()->setEvents(events);
  XWindowId xid = host_->xWindowOf(top);
  ASSERT_NE(xid, 0u);
  EXPECT_TRUE(x_->frameless(xid));
  ASSERT_TRUE(loop_.runUntil([&] { return geometryIs(xid, {100, 100, 400, 300}) && pixel(300, 300) == 0x00c800; }));
  ASSERT_TRUE(loop_.runUntil([&] { return evaluate(webviews_.back(), "window.forwarding") == "1"; }))
      << "the page's script is not in place";

  // Press on the bar, hold, move in steps, release: as a person drags it. Each step waits for what
  // it leads to: the pointer there, the window holding the mouse, the window following.
  Display* d = raw_;
  auto pointerTo = [&](int px, int py) {
    XTestFakeMotionEvent(d, -1, px, py, CurrentTime);
    XFlush(d);
    return loop_.runUntil([&] {
      Window root = 0, child = 0;
      int rx = 0, ry = 0, wx = 0, wy = 0;
      unsigned mask = 0;
      return XQueryPointer(d, DefaultRootWindow(d), &root, &child, &rx, &ry, &wx, &wy, &mask) && rx == px && ry == py;
    });
  };
  auto deskAt = [&](int left, int upper) {
    RECT r{};
    GetWindowRect(top, &r);
    return r.left == left && r.top == upper;
  };
  ASSERT_TRUE(pointerTo(150, 110));
  XTestFakeButtonEvent(d, 1, True, CurrentTime);
  XFlush(d);
  ASSERT_TRUE(loop_.runUntil([&] { return GetCapture() == top; })) << "the press did not reach the window";
  for (int step = 1; step <= 10; ++step) {
    ASSERT_TRUE(pointerTo(150 + 12 * step, 110 + 8 * step));
    EXPECT_TRUE(loop_.runUntil([&] { return deskAt(100 + 12 * step, 100 + 8 * step); }, 10000)) << "step " << step;
  }
  XTestFakeButtonEvent(d, 1, False, CurrentTime);
  XFlush(d);

  // The X window, under the window manager, and the desk window are where the drag left them.
  EXPECT_TRUE(loop_.runUntil([&] { return geometryIs(xid, {220, 180, 400, 300}); }, 10000));
  RECT r{};
  GetWindowRect(top, &r);
  EXPECT_EQ(r.left, 220);
  EXPECT_EQ(r.top, 180);
  EXPECT_GT(drag.moves, 1);
  EXPECT_TRUE(loop_.runUntil([&] { return GetCapture() == nullptr; }));
  EXPECT_TRUE(loop_.runUntil([&] { return pixel(225, 185) == 0x202020 && pixel(500, 400) == 0x00c800; }));

  // Moves of the pointer after the release leave the window where it is.
  ASSERT_TRUE(pointerTo(600, 600));
  EXPECT_FALSE(loop_.runUntil([&] { return !geometryIs(xid, {220, 180, 400, 300}) || !deskAt(220, 180); }, 500));
}

// The browser writes its own size hints whenever its bounds change: a window without sizing
// border keeps its fixed size on the display all the same.
TEST_F(AppWindowManagedTest, AWindowThatCannotBeResizedStaysFixedWhenTheBrowserRewritesItsHints) {
  HWND fixed = showPage(u"Fixed", WS_OVERLAPPEDWINDOW & ~WS_THICKFRAME, 0, {100, 100, 500, 400}, "#00c800");
  ASSERT_NE(fixed, nullptr);
  XWindowId xid = host_->xWindowOf(fixed);
  ASSERT_NE(xid, 0u);
  auto limits = [&] {
    XSizeHints h{};
    long supplied = 0;
    XGetWMNormalHints(raw_, xid, &h, &supplied);
    return std::vector<int>{h.flags & PMinSize ? h.min_width : 0, h.flags & PMinSize ? h.min_height : 0,
                            h.flags & PMaxSize ? h.max_width : 0, h.flags & PMaxSize ? h.max_height : 0};
  };
  EXPECT_TRUE(loop_.runUntil([&] { return limits() == std::vector<int>{400, 300, 400, 300}; }, 10000));
  // Moved and sized by the program: the browser takes its new bounds and rewrites its hints.
  SetWindowPos(fixed, nullptr, 150, 120, 420, 320, SWP_NOZORDER);
  EXPECT_TRUE(loop_.runUntil([&] { return geometryIs(xid, {150, 120, 420, 320}); }, 10000));
  EXPECT_TRUE(loop_.runUntil([&] { return limits() == std::vector<int>{420, 320, 420, 320}; }, 10000));
  loop_.runUntil([] { return false; }, 500);
  EXPECT_EQ(limits(), (std::vector<int>{420, 320, 420, 320}));
}

// A window manager minimises a transient window's owner along with it, and the browser hides a
// window by minimising it: an owned window hidden (a dialog that ends) leaves its owner shown, and
// is transient for it again once shown again.
TEST_F(AppWindowManagedTest, HidingAnOwnedWindowLeavesItsOwnerShown) {
  HWND owner = showPage(u"Owner", WS_OVERLAPPEDWINDOW, 0, {40, 60, 440, 360}, "#c80000");
  ASSERT_NE(owner, nullptr);
  HWND owned = showPage(u"Owned", WS_OVERLAPPEDWINDOW, 0, {560, 60, 860, 360}, "#0000c8");
  ASSERT_NE(owned, nullptr);
  XWindowId xOwner = host_->xWindowOf(owner), xOwned = host_->xWindowOf(owned);
  ASSERT_NE(xOwner, 0u);
  ASSERT_NE(xOwned, 0u);
  auto transientFor = [&](XWindowId w) {
    Window to = 0;
    return XGetTransientForHint(raw_, w, &to) ? to : Window(0);
  };
  SetWindowLongPtr(owned, GWLP_HWNDPARENT, reinterpret_cast<LONG_PTR>(owner));
  ASSERT_TRUE(loop_.runUntil([&] { return transientFor(xOwned) == xOwner; }, 10000));
  const char* kHidden = "_NET_WM_STATE_HIDDEN";

  ShowWindow(owned, SW_HIDE);
  // The window manager minimises the two together, when it does, in one go.
  ASSERT_TRUE(loop_.runUntil([&] { return hasState(xOwned, kHidden); }, 10000));
  EXPECT_FALSE(hasState(xOwner, kHidden));
  EXPECT_EQ(transientFor(xOwned), 0u);
  EXPECT_FALSE(IsIconic(owner));
  ShowWindow(owned, SW_SHOWNORMAL);
  EXPECT_TRUE(loop_.runUntil([&] { return !hasState(xOwned, kHidden) && transientFor(xOwned) == xOwner; }, 10000));
}

// A later start brings the minimised window back as the hand-over does it: the window manager is
// asked to bring it forward, then the window is restored, raised and activated. The browser is
// held (its process stopped, as on a machine too busy to run it) meanwhile, and the person
// minimises the window again once the window manager has shown it. Let go, the browser has
// nothing of the hand-over left to carry out that would show the window once more: the person's
// minimise stands, on the display and for the window.
TEST_F(AppWindowManagedTest, AMinimiseAfterTheWindowWasBroughtForwardStands) {
  HWND top = showPage(u"Brought back", WS_OVERLAPPEDWINDOW, 0, {100, 100, 500, 400}, "#c80000");
  ASSERT_NE(top, nullptr);
  const XWindowId xid = host_->xWindowOf(top);
  ASSERT_NE(xid, 0u);
  const char* kHidden = "_NET_WM_STATE_HIDDEN";
  auto viewable = [&] {
    XWindowAttributes a{};
    return XGetWindowAttributes(raw_, xid, &a) && a.map_state == IsViewable;
  };
  auto minimiseAsUser = [&] {
    XIconifyWindow(raw_, xid, DefaultScreen(raw_));
    XFlush(raw_);
  };
  // The browser stopped until this goes (also when the test ends early).
  struct Held {
    int pid;
    ~Held() { let(); }
    void let() {
      if (pid > 0) ::kill(pid, SIGCONT);
      pid = 0;
    }
  };
  // The program has read the window back whole since the display last changed: a text written
  // over the window's (as the browser writes its page's) is put back as a reading begins, so the
  // second one put back was put back by a reading that began after the first one ended.
  auto readBack = [&] {
    const std::string page = "the page's title";
    for (int i = 0; i < 2; ++i) {
      XChangeProperty(raw_, xid, XInternAtom(raw_, "_NET_WM_NAME", False), XInternAtom(raw_, "UTF8_STRING", False), 8,
                      PropModeReplace, reinterpret_cast<const unsigned char*>(page.data()), static_cast<int>(page.size()));
      XSync(raw_, False);
      if (!loop_.runUntil([&] { return x_->title(xid) == "Brought back"; }, 10000)) return false;
    }
    return true;
  };
  // Minimised by the person once the program has the window as the browser shows it.
  ASSERT_TRUE(readBack());
  minimiseAsUser();
  ASSERT_TRUE(loop_.runUntil([&] { return IsIconic(top) && hasState(xid, kHidden); }))
      << "iconic " << IsIconic(top) << ", hidden on the display " << hasState(xid, kHidden);

  // Twice: the second time after a hand-over that went through whole.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    // The browser is done with what it was told before (the minimise it may have been told after
    // orders of the program's the person's minimise overtook): a page's answer comes after.
    ASSERT_EQ(evaluate(webviews_.back(), "1 + 1"), "2");
    ::kill(pid_, SIGSTOP);
    Held held{pid_};
    host_->present(top, "");
    if (IsIconic(top)) ShowWindow(top, SW_RESTORE);
    BringWindowToTop(top);
    SetForegroundWindow(top);
    ASSERT_TRUE(loop_.runUntil([&] { return viewable() && x_->activeWindow(true) == xid && !IsIconic(top); }))
        << "the window manager did not bring the window back";
    minimiseAsUser();
    ASSERT_TRUE(loop_.runUntil([&] { return !viewable() && IsIconic(top); }));
    // Every showing of the window from now on, if only for a moment.
    XSelectInput(raw_, xid, StructureNotifyMask);
    XSync(raw_, False);
    XEvent drained;
    while (XCheckTypedWindowEvent(raw_, xid, MapNotify, &drained)) {
    }

    held.let();
    // The browser has dealt with all it was told before a page's answer comes, and the window
    // manager with what the browser asked of it before its answer to a later ask of the test's.
    ASSERT_EQ(evaluate(webviews_.back(), "1 + 1"), "2");
    // (A window of the test's own, never mapped, is one the window manager answers that ask for.)
    const Window probe = XCreateSimpleWindow(raw_, DefaultRootWindow(raw_), 0, 0, 10, 10, 0, 0, 0);
    XSelectInput(raw_, probe, PropertyChangeMask);
    pel_test::askWindowManager(raw_, probe, "_NET_REQUEST_FRAME_EXTENTS", {});
    XFlush(raw_);
    const Atom extents = XInternAtom(raw_, "_NET_FRAME_EXTENTS", False);
    const bool answered = loop_.runUntil([&] {
      XEvent e;
      while (XCheckWindowEvent(raw_, probe, PropertyChangeMask, &e)) {
        if (e.xproperty.atom == extents) return true;
      }
      return false;
    }, 10000);
    XDestroyWindow(raw_, probe);
    ASSERT_TRUE(answered) << "the window manager did not answer";
    // The program has read the display since.
    ASSERT_TRUE(readBack());
    XSync(raw_, False);
    EXPECT_FALSE(XCheckTypedWindowEvent(raw_, xid, MapNotify, &drained)) << "the window showed again on the display";
    EXPECT_TRUE(hasState(xid, kHidden) && !viewable()) << "the window shows again on the display";
    EXPECT_TRUE(IsIconic(top)) << "the window is no longer minimised";
    XSelectInput(raw_, xid, NoEventMask);
    if (!IsIconic(top)) ShowWindow(top, SW_MINIMIZE);
    ASSERT_TRUE(loop_.runUntil([&] { return IsIconic(top) && hasState(xid, kHidden); }));
  }
}

}  // namespace
