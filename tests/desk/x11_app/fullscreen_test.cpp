// A page's window made full screen (no caption or sizing frame, over its whole monitor) is full
// screen for the window manager (openbox) on a private X server: _NET_WM_STATE_FULLSCREEN on its
// browser window, gone again when the window leaves that shape, and a full screen the window
// manager leaves on its own is followed by the window. The browser window is a plain X window of
// this process that does what it is told at once, so these tests need no browser.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "desk/detail/display_model.h"
#include "desk/display/app_windows.h"
#include "desk/display/x11_connection.h"
#include "desk/web/app_window.h"
#include "desk/window/message.h"
#include "desk/window/window.h"
#include "tests/desk/x11/xvfb_server.h"

// Xlib's macros come last.
#include <X11/Xatom.h>
#include <X11/Xlib.h>

namespace {

using namespace desk;
using desk::display::AppWindows;
using desk::display::X11Connection;
using desk::display::XRect;
using desk::display::XWindowId;

constexpr RECT kScreen{0, 0, 1024, 768};

// A browser window that does at once what it is told: a plain X window of this process.
class PlainBrowserWindow final : public web::AppWindow {
 public:
  PlainBrowserWindow(const std::string& display, int serial) {
    marker_ = "pelmora-window-full-" + std::to_string(::getpid()) + "-" + std::to_string(serial);
    d_ = XOpenDisplay(display.c_str());
    if (!d_) return;
    xid_ = XCreateSimpleWindow(d_, DefaultRootWindow(d_), 100, 100, 300, 200, 0, 0, 0x404040);
    long pid = ::getpid();
    XChangeProperty(d_, xid_, XInternAtom(d_, "_NET_WM_PID", False), XA_CARDINAL, 32, PropModeReplace,
                    reinterpret_cast<unsigned char*>(&pid), 1);
    XStoreName(d_, xid_, marker_.c_str());
    XMapWindow(d_, xid_);
    XSync(d_, False);
    // Taken in by the window manager (WM_STATE) before anything is asked of it.
    Atom wmState = XInternAtom(d_, "WM_STATE", False);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
      Atom type = 0;
      int format = 0;
      unsigned long count = 0, after = 0;
      unsigned char* data = nullptr;
      XGetWindowProperty(d_, xid_, wmState, 0, 2, False, AnyPropertyType, &type, &format, &count, &after, &data);
      if (data) XFree(data);
      if (type != None) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  ~PlainBrowserWindow() override {
    if (d_) XCloseDisplay(d_);
  }
  bool made() const { return d_ && xid_; }
  int browserProcessId() const override { return ::getpid(); }
  const std::string& targetId() const override { return marker_; }
  const std::string& marker() const override { return marker_; }
  void place(const web::Rect& bounds, web::WindowState state) override {
    std::lock_guard lock(mutex_);
    states_.push_back(state);
    if (state == web::WindowState::normal && bounds.width > 0 && bounds.height > 0) {
      XMoveResizeWindow(d_, xid_, bounds.x, bounds.y, static_cast<unsigned>(bounds.width),
                        static_cast<unsigned>(bounds.height));
    }
    XSync(d_, False);
  }
  void activate() override {}
  // The states the window was told, in order.
  std::vector<web::WindowState> states() {
    std::lock_guard lock(mutex_);
    return states_;
  }

 private:
  std::string marker_;
  Display* d_ = nullptr;
  Window xid_ = 0;
  std::mutex mutex_;
  std::vector<web::WindowState> states_;
};

bool pump(const std::function<bool()>& done, int ms = 10000) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    MSG msg;
    while (PeekMessage(&msg, nullptr, 0, 0, PM_REMOVE)) DispatchMessage(&msg);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

bool same(const RECT& a, const RECT& b) {
  return a.left == b.left && a.top == b.top && a.right == b.right && a.bottom == b.bottom;
}

class FullScreenOnDisplay : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    ASSERT_TRUE(server_.start(error, "1024x768x24")) << error;
    ASSERT_TRUE(server_.startWindowManager(error)) << error;
    x_ = X11Connection::open(server_.display(), error);
    ASSERT_TRUE(x_) << error;
    d_ = XOpenDisplay(server_.display().c_str());
    ASSERT_NE(d_, nullptr);
    // The model's screen is the server's.
    detail::replaceMonitors({detail::MonitorSpec{u"", kScreen, kScreen, 96, true}});
    host_ = AppWindows::start(x_);
    static bool registered = [] {
      WNDCLASSEX wc{};
      wc.lpfnWndProc = DefWindowProc;
      wc.lpszClassName = u"PelFullScreenHost";
      RegisterClassEx(&wc);
      return true;
    }();
    (void)registered;
  }

  void TearDown() override {
    for (HWND w : windows_) DestroyWindow(w);
    if (host_) {
      for (auto& b : browsers_) host_->closed(b);
      host_->stop();
    }
    browsers_.clear();
    x_.reset();
    if (d_) XCloseDisplay(d_);
  }

  // A shown desk window of `style` at `r` hosting a new plain browser window; its X window in `xid`.
  HWND show(DWORD style, RECT r, XWindowId& xid) {
    auto browser = std::make_shared<PlainBrowserWindow>(server_.display(), static_cast<int>(browsers_.size()));
    if (!browser->made()) return nullptr;
    std::atomic<bool> found{false};
    host_->opened(browser, [&] { found = true; });
    if (!pump([&] { return found.load(); })) return nullptr;
    HWND top = nullptr;
    host_->handOver(browser, [&] {
      top = CreateWindowEx(0, u"PelFullScreenHost", u"Page", style, r.left, r.top, r.right - r.left,
                           r.bottom - r.top, nullptr, nullptr, nullptr, nullptr);
      ShowWindow(top, SW_SHOWNORMAL);
    });
    browsers_.push_back(browser);
    windows_.push_back(top);
    xid = host_->xWindowOf(top);
    // Of its size only: a window manager's frame shifts a framed one.
    pump([&] {
      const XRect g = geometry(xid);
      return g.width == r.right - r.left && g.height == r.bottom - r.top;
    });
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

  XRect geometry(XWindowId w) {
    XRect g;
    x_->geometry(w, g);
    return g;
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
    XEvent e{};
    e.xclient.type = ClientMessage;
    e.xclient.window = w;
    e.xclient.message_type = XInternAtom(d_, "_NET_WM_STATE", False);
    e.xclient.format = 32;
    e.xclient.data.l[0] = 0;  // remove
    e.xclient.data.l[1] = static_cast<long>(XInternAtom(d_, "_NET_WM_STATE_FULLSCREEN", False));
    e.xclient.data.l[3] = 2;  // a pager or the person
    XSendEvent(d_, DefaultRootWindow(d_), False, SubstructureRedirectMask | SubstructureNotifyMask, &e);
    XSync(d_, False);
  }
  // Everything the model did so far has reached the display: a new text of `hwnd` shows on its
  // X window (the entries are handled in order).
  bool settled(HWND hwnd, XWindowId xid) {
    static int serial = 0;
    const std::string text = "settled " + std::to_string(++serial);
    SetWindowText(hwnd, std::u16string(text.begin(), text.end()).c_str());
    return pump([&] { return x_->title(xid) == text; });
  }

  pel_test::XvfbServer server_;
  std::shared_ptr<X11Connection> x_;
  Display* d_ = nullptr;
  std::shared_ptr<AppWindows> host_;
  std::vector<std::shared_ptr<PlainBrowserWindow>> browsers_;
  std::vector<HWND> windows_;
};

TEST_F(FullScreenOnDisplay, EnteringAndLeavingSetAndTakeTheWindowManagersState) {
  const RECT place{100, 100, 500, 400};
  XWindowId xid = 0;
  HWND hwnd = show(kPage, place, xid);
  ASSERT_TRUE(hwnd && xid);
  EXPECT_FALSE(fullScreen(xid));

  enter(hwnd);
  EXPECT_TRUE(pump([&] { return fullScreen(xid); })) << "no _NET_WM_STATE_FULLSCREEN";
  EXPECT_TRUE(pump([&] { return geometry(xid) == XRect{0, 0, 1024, 768}; }));
  // The browser is never asked for a full screen of its own.
  for (web::WindowState s : browsers_[0]->states()) EXPECT_NE(s, web::WindowState::fullscreen);

  leave(hwnd, place);
  EXPECT_TRUE(pump([&] { return !fullScreen(xid); })) << "_NET_WM_STATE_FULLSCREEN stayed";
  EXPECT_TRUE(pump([&] { return geometry(xid) == XRect{100, 100, 400, 300}; }));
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
  ASSERT_TRUE(pump([&] { return fullScreen(xid) && geometry(xid) == XRect{0, 0, 1024, 768}; }));

  // The window manager puts the window back where it was before: the window follows it there.
  leaveAsUser(xid);
  EXPECT_TRUE(pump([&] {
    RECT r;
    return GetWindowRect(hwnd, &r) && same(r, place);
  })) << "the window stayed over the monitor";
  ASSERT_TRUE(settled(hwnd, xid));
  EXPECT_FALSE(fullScreen(xid));
  EXPECT_EQ(geometry(xid), (XRect{100, 100, 400, 300}));

  // The program's full screen, asked again, is shown again.
  enter(hwnd);
  EXPECT_TRUE(pump([&] { return fullScreen(xid); }));
}

TEST_F(FullScreenOnDisplay, AFullScreenLeftOverTheMonitorIsNotTakenAgainUntilTheWindowChanges) {
  // Over the monitor before its frame went: the window manager leaves it there.
  XWindowId xid = 0;
  HWND hwnd = show(kPage, kScreen, xid);
  ASSERT_TRUE(hwnd && xid);
  enter(hwnd);
  ASSERT_TRUE(pump([&] { return fullScreen(xid); }));
  leaveAsUser(xid);
  ASSERT_TRUE(pump([&] { return !fullScreen(xid); }));
  // A later change of the window (its text) does not make it full screen again.
  ASSERT_TRUE(settled(hwnd, xid));
  ASSERT_TRUE(settled(hwnd, xid));
  EXPECT_FALSE(fullScreen(xid)) << "the person's choice was overridden";

  // Once the program changes its shape, it is judged afresh.
  leave(hwnd, RECT{100, 100, 500, 400});
  ASSERT_TRUE(settled(hwnd, xid));
  enter(hwnd);
  EXPECT_TRUE(pump([&] { return fullScreen(xid); }));
}

}  // namespace
