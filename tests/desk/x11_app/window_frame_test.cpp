// A frame changed around a browser window, as a window manager changes one: in steps, the frame
// first, then the window in it. Read between two steps, the window shows somewhere else on the
// screen without anybody having moved it. Here the test frames a plain X window of this process
// itself, on a private X server without window manager, and waits for the program to read the
// window back after each step.
#include <gtest/gtest.h>
#include <unistd.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "desk/display/app_windows.h"
#include "desk/display/x11_connection.h"
#include "desk/web/app_window.h"
#include "desk/window/window.h"
#include "tests/desk/x11/xvfb_server.h"
#include "tests/desk/x11_app/plain_browser_window.h"

// Xlib's macros come last.
#include <X11/Xatom.h>
#include <X11/Xlib.h>

namespace {

using pel_test::pump;

// A browser window that leaves its place to the test: what it is told is only noted.
class FramedBrowserWindow final : public desk::web::AppWindow {
 public:
  explicit FramedBrowserWindow(Display* d)
      : marker_("pelmora-window-framed-" + std::to_string(::getpid())), xid_(pel_test::makeBrowserLikeWindow(d, marker_)) {}
  Window xid() const { return xid_; }
  int browserProcessId() const override { return ::getpid(); }
  const std::string& targetId() const override { return marker_; }
  const std::string& marker() const override { return marker_; }
  void place(const desk::web::Rect&, desk::web::WindowState) override {}
  void activate() override {}

 private:
  const std::string marker_;
  const Window xid_;
};

// The browser window (100, 100, 300 x 200 on the screen) hosted by a desk window without title bar,
// then put in a frame of the test's, first without border; a frame with border has a border of 1
// and a title bar of 20 above the window.
class FrameChangedAroundTheWindow : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    ASSERT_TRUE(server_.start(error, "1024x768x24")) << error;
    x_ = desk::display::X11Connection::open(server_.display(), error);
    ASSERT_TRUE(x_) << error;
    d_ = XOpenDisplay(server_.display().c_str());
    ASSERT_NE(d_, nullptr);
    static const bool registered = [] {
      desk::WNDCLASSEX wc{};
      wc.lpfnWndProc = desk::DefWindowProc;
      wc.lpszClassName = u"PelFramedHost";
      return desk::RegisterClassEx(&wc) != 0;
    }();
    ASSERT_TRUE(registered);
    host_ = desk::display::AppWindows::start(x_);
    browser_ = std::make_shared<FramedBrowserWindow>(d_);
    ASSERT_NE(browser_->xid(), 0u);
    bool found = false;
    host_->opened(browser_, [&] { found = true; });
    ASSERT_TRUE(pump([&] { return found; }, 10000));
    host_->handOver(browser_, [&] {
      top_ = desk::CreateWindowEx(0, u"PelFramedHost", u"Framed", desk::WS_POPUP, 100, 100, 300, 200, nullptr,
                                  nullptr, nullptr, nullptr);
      desk::ShowWindow(top_, desk::SW_SHOWNORMAL);
    });
    ASSERT_NE(top_, nullptr);
    ASSERT_EQ(host_->xWindowOf(top_), browser_->xid());
    ASSERT_TRUE(readBack());
    // Found on the screen, it is put in a frame of its size at its place.
    XSetWindowAttributes attributes{};
    attributes.override_redirect = True;
    attributes.background_pixel = 0x808080;
    frame_ = XCreateWindow(d_, DefaultRootWindow(d_), 100, 100, 300, 200, 0, CopyFromParent, InputOutput,
                           CopyFromParent, CWOverrideRedirect | CWBackPixel, &attributes);
    XMapWindow(d_, frame_);
    XReparentWindow(d_, browser_->xid(), frame_, 0, 0);
    XSync(d_, False);
    ASSERT_TRUE(readBack());
    ASSERT_EQ(deskRect(), (std::vector<long>{100, 100, 400, 300}));
  }

  void TearDown() override {
    if (top_) desk::DestroyWindow(top_);
    if (host_) {
      if (browser_) host_->closed(browser_);
      host_->stop();
    }
    if (d_) XCloseDisplay(d_);
  }

  // The program has read the browser window back whole since the last change: a title written over
  // the window's text (as the browser writes its page's) is put back as a reading begins, so the
  // second one put back was put back by a reading that began after the first ended.
  bool readBack() {
    const std::string page = "the page's title";
    for (int i = 0; i < 2; ++i) {
      XChangeProperty(d_, browser_->xid(), XInternAtom(d_, "_NET_WM_NAME", False),
                      XInternAtom(d_, "UTF8_STRING", False), 8, PropModeReplace,
                      reinterpret_cast<const unsigned char*>(page.data()), static_cast<int>(page.size()));
      XSync(d_, False);
      if (!pump([&] { return x_->title(browser_->xid()) == "Framed"; }, 10000)) return false;
    }
    return true;
  }

  std::vector<long> deskRect() {
    desk::RECT r{};
    desk::GetWindowRect(top_, &r);
    return {r.left, r.top, r.right, r.bottom};
  }

  pel_test::XvfbServer server_;
  std::shared_ptr<desk::display::X11Connection> x_;
  Display* d_ = nullptr;  // the test's own connection: it plays the window manager
  std::shared_ptr<desk::display::AppWindows> host_;
  std::shared_ptr<FramedBrowserWindow> browser_;
  Window frame_ = 0;
  desk::HWND top_ = nullptr;
};

TEST_F(FrameChangedAroundTheWindow, IsNobodysMoveAndAPersonsMoveStillIs) {
  // Each step is read back before the next; the window shows at (99, 80) after the first and at
  // (101, 120) after the third.
  struct Step {
    const char* what;
    int frameX, frameY, frameWidth, frameHeight;  // the frame after the step
    int inX, inY;                                 // and the window in it
  };
  const Step steps[] = {
      {"a frame put on: the frame first", 99, 80, 302, 221, 0, 0},
      {"a frame put on: then the window in it", 99, 80, 302, 221, 1, 20},
      {"the frame taken off: the frame first", 100, 100, 300, 200, 1, 20},
      {"the frame taken off: then the window in it", 100, 100, 300, 200, 0, 0},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    XMoveResizeWindow(d_, frame_, step.frameX, step.frameY, static_cast<unsigned>(step.frameWidth),
                      static_cast<unsigned>(step.frameHeight));
    XMoveWindow(d_, browser_->xid(), step.inX, step.inY);
    XSync(d_, False);
    ASSERT_TRUE(readBack());
    EXPECT_EQ(deskRect(), (std::vector<long>{100, 100, 400, 300})) << "taken for a move of the person's";
  }

  // A person moves the window: its frame moves, as it is.
  XMoveWindow(d_, frame_, 200, 150);
  XSync(d_, False);
  ASSERT_TRUE(readBack());
  EXPECT_TRUE(pump([&] { return deskRect() == std::vector<long>{200, 150, 500, 350}; }, 10000))
      << "the person's move did not reach the window: " << deskRect()[0] << ", " << deskRect()[1];
}

}  // namespace
