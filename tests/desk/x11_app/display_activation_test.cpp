// The display's activation of a window, followed by a program busy elsewhere: what the person did
// on the display in the meantime stays done.
#include <chrono>
#include <thread>

#include "desk/display/x11_connection.h"
#include "desk/window/display_report.h"
#include "tests/desk/x11_app/plain_browser_window.h"

namespace {

using desk::HWND;
using desk::display::XWindowId;

class DisplayActivation : public pel_test::PlainWindowsOnDisplay {
 protected:
  DisplayActivation() : PlainWindowsOnDisplay(u"PelDisplayActivationHost") {}

  // Waits for `done` without serving the UI thread's messages: the program is busy.
  static bool busyUntil(const std::function<bool()>& done, int ms) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!done()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
  }

  // Whether the display's report of an activation of `hwnd` waits in the UI thread's queue.
  static bool reportWaits(HWND hwnd) {
    const desk::UINT report = desk::display::activationReportMessage();
    desk::MSG msg;
    return desk::PeekMessage(&msg, hwnd, report, report, desk::PM_NOREMOVE) != 0;
  }

  bool viewable(Window w) {
    XWindowAttributes a{};
    return XGetWindowAttributes(d_, w, &a) && a.map_state == IsViewable;
  }
};

// The person activates the second window on the display and minimises it before the program has
// taken the activation in. The program then follows the display (the window is its active one)
// without asking the browser to activate the window again: carried out now, that would show the
// minimised window again.
TEST_F(DisplayActivation, AMinimiseBeforeTheProgramFollowsStaysMinimised) {
  HWND b = hostWindow(u"Second", desk::WS_OVERLAPPEDWINDOW, {450, 50, 800, 350});
  ASSERT_NE(b, nullptr);
  const XWindowId xb = host_->xWindowOf(b);
  ASSERT_NE(xb, 0u);
  // Another program's window is the active one, and the program has followed that: none of its
  // windows is active.
  desk::SetForegroundWindow(b);
  Window other = XCreateSimpleWindow(d_, DefaultRootWindow(d_), 300, 400, 200, 150, 0, 0, 0xffffff);
  XMapWindow(d_, other);
  XSync(d_, False);
  ASSERT_TRUE(busyUntil([&] { return viewable(other); }, 10000));
  pel_test::activateAsUser(d_, other);
  ASSERT_TRUE(pel_test::pump([&] { return desk::GetForegroundWindow() == nullptr; }, 10000));
  const int asked = browsers_.at(0)->activations();

  pel_test::activateAsUser(d_, xb);
  ASSERT_TRUE(busyUntil([&] { return reportWaits(b); }, 10000)) << "the display's activation was not reported";
  XIconifyWindow(d_, xb, DefaultScreen(d_));
  XSync(d_, False);
  ASSERT_TRUE(busyUntil([&] { return !viewable(xb) && x_->activeWindow(true) != xb; }, 10000));

  // The program takes the report in (and the minimise after it).
  ASSERT_TRUE(pel_test::pump([&] { return !reportWaits(b); }, 10000));
  EXPECT_EQ(browsers_.at(0)->activations(), asked) << "the browser was asked to activate the window again";
  EXPECT_FALSE(viewable(xb));
  XDestroyWindow(d_, other);
  XSync(d_, False);
}

}  // namespace
