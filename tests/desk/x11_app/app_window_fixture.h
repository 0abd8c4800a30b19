// The fixtures of the display tests of app windows in the real browser: a private X server (with a
// window manager where a test needs one), the display's app windows on it, one browser started
// for the test, and desk windows whose webviews are that browser's app windows. The tests that
// need no browser use plain_browser_window.h.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "desk/display/app_windows.h"
#include "desk/display/x11_connection.h"
#include "desk/web/app_window.h"
#include "desk/web/chromium_engine.h"
#include "desk/window/message.h"
#include "desk/window/window.h"
#include "tests/desk/x11/xvfb_server.h"
#include "tests/desk/x11_app/plain_browser_window.h"

// Xlib's macros come last.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>

namespace pel_test::app_windows {

using namespace desk;
using desk::display::AppWindows;
using desk::display::X11Connection;
using desk::display::XRect;
using desk::display::XWindowId;

// The UI thread of these tests: engine work queued here, and the desk windows' messages.
class Loop {
 public:
  web::Executor executor() {
    return [this](std::function<void()> work) {
      std::lock_guard lock(mutex_);
      queue_.push_back(std::move(work));
    };
  }
  bool runUntil(const std::function<bool()>& done, int ms = 30000) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!done()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      MSG msg;
      while (PeekMessage(&msg, nullptr, 0, 0, PM_REMOVE)) DispatchMessage(&msg);
      std::deque<std::function<void()>> work;
      {
        std::lock_guard lock(mutex_);
        work.swap(queue_);
      }
      for (auto& w : work) w();
      if (work.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
  }

 private:
  std::mutex mutex_;
  std::deque<std::function<void()>> queue_;
};

inline std::vector<UINT> closeMessages;
inline LRESULT hostProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
  if (message == WM_CLOSE) {
    closeMessages.push_back(message);
    return 0;  // the page's road decides; these tests keep the window
  }
  return DefWindowProc(hwnd, message, wParam, lParam);
}

// A window whose close handling asks its page (as the will-close road does): every WM_CLOSE
// runs `askPage`, which lets the page decide whether the window goes.
inline int closesAsked = 0;
inline std::function<void(HWND)> askPage;
inline LRESULT askingProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
  if (message == WM_CLOSE) {
    ++closesAsked;
    if (askPage) askPage(hwnd);
    return 0;
  }
  return DefWindowProc(hwnd, message, wParam, lParam);
}

// A window without title bar that its page drags, as the window procedure does it: a left press
// in the top 30 pixels arms the drag, the mouse is taken 100 ms later, and moves with the left
// button down move the window by what the cursor moved since the press.
struct Drag {
  bool armed = false;
  POINT cursor{};
  POINT origin{};
  int moves = 0;
};
inline Drag drag;
inline LRESULT dragProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
  switch (message) {
    case WM_LBUTTONDOWN:
      if (GET_Y_LPARAM(lParam) < 30) {
        GetCursorPos(&drag.cursor);
        RECT r{};
        GetWindowRect(hwnd, &r);
        drag.origin = {r.left, r.top};
        drag.armed = true;
        SetTimer(hwnd, 1, 100, nullptr);
      }
      return 0;
    case WM_TIMER:
      KillTimer(hwnd, 1);
      if (drag.armed) SetCapture(hwnd);
      return 0;
    case WM_MOUSEMOVE:
      if ((wParam & MK_LBUTTON) && drag.armed && GetCapture() == hwnd) {
        POINT c{};
        GetCursorPos(&c);
        ++drag.moves;
        SetWindowPos(hwnd, nullptr, drag.origin.x + c.x - drag.cursor.x, drag.origin.y + c.y - drag.cursor.y, 0, 0,
                     SWP_NOSIZE | SWP_NOZORDER);
      }
      return 0;
    case WM_LBUTTONUP:
      drag.armed = false;
      KillTimer(hwnd, 1);
      if (GetCapture() == hwnd) ReleaseCapture();
      return 0;
    default:
      return DefWindowProc(hwnd, message, wParam, lParam);
  }
}

// The activation messages each window got, in order: WM_ACTIVATE's low word (WA_INACTIVE or
// not) and WM_NCACTIVATE's flag, as the window procedure turns them into the page's "inactive".
inline std::map<HWND, std::vector<std::pair<UINT, WPARAM>>> activations;
inline LRESULT activationProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
  if (message == WM_ACTIVATE) activations[hwnd].push_back({message, LOWORD(wParam)});
  if (message == WM_NCACTIVATE) activations[hwnd].push_back({message, wParam});
  return DefWindowProc(hwnd, message, wParam, lParam);
}

class AppWindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    ASSERT_TRUE(server_.start(error, "1024x768x24")) << error;
    if (windowManager_) {
      ASSERT_TRUE(server_.startWindowManager(error)) << error;
    }
    ::setenv("DISPLAY", server_.display().c_str(), 1);
    x_ = X11Connection::open(server_.display(), error);
    ASSERT_TRUE(x_) << error;
    raw_ = XOpenDisplay(server_.display().c_str());
    ASSERT_NE(raw_, nullptr);
    host_ = AppWindows::start(x_);
    web::setAppWindowHost(wrapHost_ ? wrapHost_(host_) : host_);
    static bool registered = [] {
      auto add = [](WNDPROC proc, const char16_t* name) {
        WNDCLASSEX wc{};
        wc.lpfnWndProc = proc;
        wc.lpszClassName = name;
        RegisterClassEx(&wc);
      };
      add(hostProc, u"PelAppHost");
      add(DefWindowProc, u"PelAppContent");
      add(dragProc, u"PelAppDragHost");
      add(askingProc, u"PelAppAskingHost");
      add(activationProc, u"PelAppActivationHost");
      return true;
    }();
    (void)registered;
    char folder[] = "/tmp/pel-appwin-XXXXXX";
    ASSERT_NE(::mkdtemp(folder), nullptr);
    folder_ = folder;
    web::EnvironmentOptions options;
    options.userDataFolder = folder_ + "/WebData";
    if (const char* log = std::getenv("DESKWEB_BROWSER_LOG")) options.browserLog = log;
    bool done = false;
    web::ChromiumEngine::create()->createEnvironment(
        options, loop_.executor(), [&](web::Result r, std::shared_ptr<web::Environment> e, const std::string& why) {
          done = true;
          env_ = e;
          error = why;
          (void)r;
        });
    ASSERT_TRUE(loop_.runUntil([&] { return done; })) << "the browser did not start";
    ASSERT_TRUE(env_) << error;
    pid_ = static_cast<web::ChromiumEnvironment&>(*env_).browserProcessId();
  }

  void TearDown() override {
    webviews_.clear();
    if (env_) env_->close();
    env_.reset();
    web::setAppWindowHost(nullptr);
    if (host_) host_->stop();
    x_.reset();
    if (raw_) XCloseDisplay(raw_);
    std::error_code ec;
    if (!folder_.empty()) std::filesystem::remove_all(folder_, ec);
  }

  // A shown top-level window whose webview shows a page of one colour.
  HWND showPage(const char16_t* title, DWORD style, DWORD exStyle, RECT r, const char* colour,
               const char16_t* windowClass = u"PelAppHost", const std::string& body = std::string()) {
    HWND top = CreateWindowEx(exStyle, windowClass, title, style, r.left, r.top, r.right - r.left,
                              r.bottom - r.top, nullptr, nullptr, nullptr, nullptr);
    ShowWindow(top, SW_SHOWNORMAL);
    std::shared_ptr<web::Webview> view;
    bool done = false;
    env_->createWebview([&](web::Result r, std::shared_ptr<web::Webview> w) {
      done = true;
      if (r != web::Result::ok) ADD_FAILURE() << "createWebview: " << web::resultName(r);
      view = std::move(w);
      // As the webview host does: the page's own window inside the program's window.
      if (view) CreateWindowEx(0, u"PelAppContent", u"", WS_CHILD | WS_VISIBLE, 0, 0, 0, 0, top, nullptr, nullptr, nullptr);
    });
    if (!loop_.runUntil([&] { return done; }) || !view) return nullptr;
    view->navigateToString(std::string("<html><body style='margin:0;background:") + colour + "'>" + body +
                           "</body></html>");
    webviews_.push_back(view);
    // Shown: the browser window is on the screen, and active there when it is the program's
    // active window.
    if (!loop_.runUntil([&] {
          XWindowId xid = host_->xWindowOf(top);
          XWindowAttributes a{};
          return xid && XGetWindowAttributes(raw_, xid, &a) && a.map_state == IsViewable &&
                 (!windowManager_ || GetForegroundWindow() != top || x_->activeWindow(true) == xid);
        })) {
      ADD_FAILURE() << "the window did not show";
    }
    return top;
  }

  // The colour at a point of the root window, as 0xRRGGBB.
  unsigned long pixel(int px, int py) {
    Display* d = raw_;
    XImage* image = XGetImage(d, DefaultRootWindow(d), px, py, 1, 1, AllPlanes, ZPixmap);
    if (!image) return 0xFFFFFFFF;
    unsigned long value = XGetPixel(image, 0, 0) & 0xFFFFFF;
    XDestroyImage(image);
    return value;
  }

  bool geometryIs(XWindowId xid, XRect want) {
    XRect g;
    return x_->geometry(xid, g) && g == want;
  }

  bool hasState(XWindowId xid, const char* name) {
    auto states = x_->states(xid);
    return std::find(states.begin(), states.end(), name) != states.end();
  }

  // Asks the window manager to activate `xid` as a pager or taskbar does for the user.
  void activateAsUser(XWindowId xid) { pel_test::activateAsUser(raw_, xid); }

  // The page's answer to `script` (JSON text; empty when it did not answer).
  std::string evaluate(const std::shared_ptr<web::Webview>& view, const std::string& script) {
    // The answer may come after the wait gave up: it is kept where it can still land.
    struct Answer {
      std::string value;
      bool done = false;
    };
    auto answer = std::make_shared<Answer>();
    if (view->executeScript(script, [answer](web::Result, const std::string& json) {
          answer->value = json;
          answer->done = true;
        }) != web::Result::ok) {
      return std::string();
    }
    loop_.runUntil([&] { return answer->done; }, 10000);
    return answer->value;
  }

  // A person clicks at a point of the screen (the page has then been used).
  void clickAt(int px, int py) {
    Display* d = raw_;
    XTestFakeMotionEvent(d, -1, px, py, CurrentTime);
    XTestFakeButtonEvent(d, 1, True, CurrentTime);
    XTestFakeButtonEvent(d, 1, False, CurrentTime);
    XFlush(d);
  }

  // Whether the X input focus is on `xid` or inside it: keys typed now reach that window.
  bool focusIsIn(XWindowId xid) {
    Display* d = raw_;
    Window w = 0;
    int revert = 0;
    XGetInputFocus(d, &w, &revert);
    while (w != 0 && w != PointerRoot && w != DefaultRootWindow(d)) {
      if (w == xid) return true;
      Window root = 0, parent = 0, *children = nullptr;
      unsigned count = 0;
      if (!XQueryTree(d, w, &root, &parent, &children, &count)) return false;
      if (children) XFree(children);
      w = parent;
    }
    return false;
  }

  void typeKey(KeySym key) {
    Display* d = raw_;
    KeyCode code = XKeysymToKeycode(d, key);
    XTestFakeKeyEvent(d, code, True, CurrentTime);
    XTestFakeKeyEvent(d, code, False, CurrentTime);
    XFlush(d);
  }

  bool windowManager_ = false;
  // Set by a test's constructor: the host the engine is given, standing in front of the display's.
  std::function<std::shared_ptr<web::AppWindowHost>(std::shared_ptr<AppWindows>)> wrapHost_;
  Display* raw_ = nullptr;  // the test's own connection, for what a user or screenshot does
  pel_test::XvfbServer server_;
  std::shared_ptr<X11Connection> x_;
  std::shared_ptr<AppWindows> host_;
  Loop loop_;
  std::string folder_;
  std::shared_ptr<web::Environment> env_;
  std::vector<std::shared_ptr<web::Webview>> webviews_;
  int pid_ = 0;
};

// What only a window manager does: show states.
class AppWindowManagedTest : public AppWindowTest {
 protected:
  void SetUp() override {
    windowManager_ = true;
    AppWindowTest::SetUp();
  }
};

// Windows sealed as the webview host sets them: nothing of the browser shows through.
class SealedWindowTest : public AppWindowManagedTest {
 protected:
  // A page with the host's settings that records every key, wheel and context menu it sees.
  HWND showSealed(const char16_t* title, RECT r, const std::string& body = std::string()) {
    HWND top = showPage(title, WS_OVERLAPPEDWINDOW, 0, r, "#ffffff", u"PelAppHost",
                        body + "<script>window.seen = []; window.sentinel = 1;"
                               "addEventListener('keydown', e => seen.push(e.code));"
                               "addEventListener('wheel', e => seen.push('wheel'));</script>");
    if (!top) return nullptr;
    auto view = webviews_.back();
    web::Settings s = view->settings();
    s.zoomControlEnabled = false;
    s.statusBarEnabled = false;
    s.browserAcceleratorKeysEnabled = false;
    s.devToolsEnabled = false;
    s.externalDropAllowed = false;
    view->setSettings(s);
    // The page is the one navigated to, with the guard in it.
    if (!loop_.runUntil([&] { return evaluate(view, "window.sentinel") == "1"; })) return nullptr;
    // And the window is where it was placed, once the window manager and the browser agree on it
    // (the tests press and click at places in it).
    const XRect want{static_cast<int>(r.left), static_cast<int>(r.top), static_cast<int>(r.right - r.left),
                     static_cast<int>(r.bottom - r.top)};
    loop_.runUntil([&] { return geometryIs(host_->xWindowOf(top), want); });
    return top;
  }

  // Every window mapped on the display from now on (frames of the window manager included).
  void watchMaps() {
    XSelectInput(raw_, DefaultRootWindow(raw_), SubstructureNotifyMask);
    XSync(raw_, False);
    while (XPending(raw_)) {
      XEvent e;
      XNextEvent(raw_, &e);
    }
  }
  // The windows mapped since `watchMaps` that do not show one of `ours` (or their frames).
  std::vector<Window> foreignMaps(const std::vector<XWindowId>& ours) {
    std::vector<Window> foreign;
    XSync(raw_, False);
    while (XPending(raw_)) {
      XEvent e;
      XNextEvent(raw_, &e);
      if (e.type != MapNotify) continue;
      if (holds(e.xmap.window, ours, 3)) continue;
      foreign.push_back(e.xmap.window);
      XWindowAttributes a{};
      char* name = nullptr;
      if (XGetWindowAttributes(raw_, e.xmap.window, &a) ) {
        XFetchName(raw_, e.xmap.window, &name);
        std::fprintf(stderr, "foreign window %lx: %dx%d+%d+%d override %d name %s\n", e.xmap.window, a.width,
                     a.height, a.x, a.y, a.override_redirect, name ? name : "-");
        if (name) XFree(name);
      }
    }
    return foreign;
  }
  bool holds(Window w, const std::vector<XWindowId>& ours, int depth) {
    if (std::find(ours.begin(), ours.end(), w) != ours.end()) return true;
    if (depth == 0) return false;
    Window root = 0, parent = 0, *children = nullptr;
    unsigned count = 0;
    if (!XQueryTree(raw_, w, &root, &parent, &children, &count)) return false;
    bool found = false;
    for (unsigned i = 0; i < count && !found; ++i) found = holds(children[i], ours, depth - 1);
    if (children) XFree(children);
    return found;
  }

  void chord(const std::vector<KeySym>& keys) {
    for (KeySym k : keys) XTestFakeKeyEvent(raw_, XKeysymToKeycode(raw_, k), True, CurrentTime);
    for (auto it = keys.rbegin(); it != keys.rend(); ++it) {
      XTestFakeKeyEvent(raw_, XKeysymToKeycode(raw_, *it), False, CurrentTime);
    }
    XFlush(raw_);
  }
  size_t seenCount(const std::shared_ptr<web::Webview>& view) {
    std::string n = evaluate(view, "seen.length");
    return n.empty() || n == "null" ? 0 : std::stoul(n);
  }
};

}  // namespace pel_test::app_windows
