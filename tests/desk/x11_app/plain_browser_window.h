// What the display tests of app windows share when they need no browser: a private X server with a
// window manager, the display's app windows started on it, and plain X windows of this process
// standing for the browser's windows; the UI thread's wait.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "desk/display/app_windows.h"
#include "desk/display/x11_connection.h"
#include "desk/web/app_window.h"
#include "desk/window/message.h"
#include "desk/window/window.h"
#include "tests/desk/x11/wm_requests.h"
#include "tests/desk/x11/xvfb_server.h"

// Xlib's macros come last.
#include <X11/Xatom.h>
#include <X11/Xlib.h>

namespace pel_test {

// Serves the UI thread's messages until `done` holds; false when `ms` ran out first.
inline bool pump(const std::function<bool()>& done, int ms) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    desk::MSG msg;
    while (desk::PeekMessage(&msg, nullptr, 0, 0, desk::PM_REMOVE)) desk::DispatchMessage(&msg);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// A top-level window of this process as the browser makes one: its process named, the marker in
// its name, mapped.
inline Window makeBrowserLikeWindow(Display* d, const std::string& marker) {
  Window w = XCreateSimpleWindow(d, DefaultRootWindow(d), 100, 100, 300, 200, 0, 0, 0x404040);
  long pid = ::getpid();
  XChangeProperty(d, w, XInternAtom(d, "_NET_WM_PID", False), XA_CARDINAL, 32, PropModeReplace,
                  reinterpret_cast<unsigned char*>(&pid), 1);
  XStoreName(d, w, marker.c_str());
  XMapWindow(d, w);
  XSync(d, False);
  return w;
}

// Asks the window manager to activate `w` as a pager or taskbar does for the user.
inline void activateAsUser(Display* d, Window w) {
  pel_test::askWindowManager(d, w, "_NET_ACTIVE_WINDOW", {2 /* from a pager: the user's choice */, CurrentTime});
  XSync(d, False);
}

// A browser window that does at once what it is told: a plain X window of this process, taken in
// by the window manager before anything is asked of it.
class PlainBrowserWindow final : public desk::web::AppWindow {
 public:
  // Activation is the window manager's when `activates` (as the browser asks it); else nothing.
  PlainBrowserWindow(const std::string& display, int serial, bool activates = true) : activates_(activates) {
    marker_ = "pelmora-window-plain-" + std::to_string(::getpid()) + "-" + std::to_string(serial);
    d_ = XOpenDisplay(display.c_str());
    if (!d_) return;
    xid_ = makeBrowserLikeWindow(d_, marker_);
    // Managed by the window manager (it wrote WM_STATE) before anything is asked of it: a window
    // manager slow to take a new window would otherwise place it after the program did.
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
  Window xid() const { return xid_; }
  int browserProcessId() const override { return ::getpid(); }
  const std::string& targetId() const override { return marker_; }
  const std::string& marker() const override { return marker_; }
  void place(const desk::web::Rect& bounds, desk::web::WindowState state) override {
    std::lock_guard lock(mutex_);
    states_.push_back(state);
    if (state == desk::web::WindowState::normal && bounds.width > 0 && bounds.height > 0) {
      XMoveResizeWindow(d_, xid_, bounds.x, bounds.y, static_cast<unsigned>(bounds.width),
                        static_cast<unsigned>(bounds.height));
    }
    XSync(d_, False);
  }
  void activate() override {
    ++activations_;
    std::lock_guard lock(mutex_);
    calls_.push_back("activate");
    if (!activates_) return;
    pel_test::askWindowManager(d_, xid_, "_NET_ACTIVE_WINDOW", {1});
    XSync(d_, False);
  }
  void setInputEnabled(bool enabled) override {
    std::lock_guard lock(mutex_);
    inputs_.push_back(enabled);
    calls_.push_back(enabled ? "input on" : "input off");
  }
  // The states the window was told, in order.
  std::vector<desk::web::WindowState> states() {
    std::lock_guard lock(mutex_);
    return states_;
  }
  // How many times it was asked to activate its window.
  int activations() const { return activations_.load(); }
  // Whether its input was enabled, each time it was told.
  std::vector<bool> inputs() {
    std::lock_guard lock(mutex_);
    return inputs_;
  }
  // Its input and activation orders, in the order told ("input on", "input off", "activate").
  std::vector<std::string> calls() {
    std::lock_guard lock(mutex_);
    return calls_;
  }

 private:
  const bool activates_;
  std::string marker_;
  Display* d_ = nullptr;
  Window xid_ = 0;
  std::mutex mutex_;
  std::vector<desk::web::WindowState> states_;
  std::vector<bool> inputs_;
  std::vector<std::string> calls_;
  std::atomic<int> activations_{0};
};

// A private X server (1024x768) with a window manager, the display's app windows on it, the
// test's own connection for what a user does or reads back, and desk windows of the class given
// that host plain browser windows.
class PlainWindowsOnDisplay : public ::testing::Test {
 protected:
  explicit PlainWindowsOnDisplay(const char16_t* windowClass) : windowClass_(windowClass) {}

  void SetUp() override {
    std::string error;
    ASSERT_TRUE(server_.start(error, "1024x768x24")) << error;
    ASSERT_TRUE(server_.startWindowManager(error)) << error;
    x_ = desk::display::X11Connection::open(server_.display(), error);
    ASSERT_TRUE(x_) << error;
    d_ = XOpenDisplay(server_.display().c_str());
    ASSERT_NE(d_, nullptr);
    host_ = desk::display::AppWindows::start(x_);
    static std::set<std::u16string> registered;  // a class stays for the process
    if (registered.insert(windowClass_).second) {
      desk::WNDCLASSEX wc{};
      wc.lpfnWndProc = desk::DefWindowProc;
      wc.lpszClassName = windowClass_;
      desk::RegisterClassEx(&wc);
    }
  }

  void TearDown() override {
    for (desk::HWND w : windows_) desk::DestroyWindow(w);
    if (host_) {
      for (auto& b : browsers_) host_->closed(b);
      host_->stop();
    }
    browsers_.clear();
    x_.reset();
    if (d_) XCloseDisplay(d_);
  }

  // A shown desk window hosting a new plain browser window (null when that window could not be
  // made or was not found); the window is not waited for on the display.
  desk::HWND hostWindow(const char16_t* title, desk::DWORD style, desk::RECT r, desk::HWND owner = nullptr,
                        bool activates = true) {
    auto browser = std::make_shared<PlainBrowserWindow>(server_.display(), static_cast<int>(browsers_.size()),
                                                        activates);
    if (!browser->made()) return nullptr;
    std::atomic<bool> found{false};
    host_->opened(browser, [&] { found = true; });
    if (!pump([&] { return found.load(); }, 10000)) return nullptr;
    desk::HWND top = nullptr;
    host_->handOver(browser, [&] {
      top = desk::CreateWindowEx(0, windowClass_, title, style, r.left, r.top, r.right - r.left, r.bottom - r.top,
                                 owner, nullptr, nullptr, nullptr);
      desk::ShowWindow(top, desk::SW_SHOWNORMAL);
    });
    browsers_.push_back(browser);
    windows_.push_back(top);
    return top;
  }

  desk::display::XRect geometry(desk::display::XWindowId w) {
    desk::display::XRect g;
    x_->geometry(w, g);
    return g;
  }

  const char16_t* windowClass_;
  XvfbServer server_;
  std::shared_ptr<desk::display::X11Connection> x_;
  Display* d_ = nullptr;
  std::shared_ptr<desk::display::AppWindows> host_;
  std::vector<std::shared_ptr<PlainBrowserWindow>> browsers_;
  std::vector<desk::HWND> windows_;
};

}  // namespace pel_test
