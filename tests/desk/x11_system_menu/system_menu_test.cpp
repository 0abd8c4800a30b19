// A window's system menu on a private Xvfb: TrackPopupMenuEx shows it as the program's own popup
// menu on the display, with the window's rows enabled as its menu has them, and gives back the
// command the person clicked; other menus of the layer are dismissed, as without a display.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

#include "desk/display/x11_connection.h"
#include "desk/display/x11_native_windows.h"
#include "desk/testing/test.h"
#include "desk/window/message.h"
#include "desk/window/window.h"
#include "tests/desk/x11/xvfb_server.h"
#include "zrkmenu/zrkmenu.h"
#include "zrkwebview/http-plugins/window/system-menu.h"

// Xlib's macros come last.
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

namespace {

using desk::display::X11Connection;
using desk::display::X11NativeWindows;
using desk::display::XRect;
using desk::display::XWindowId;

bool waitFor(const std::function<bool()>& done, int ms = 15000) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (std::chrono::steady_clock::now() < deadline) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return done();
}

class SystemMenuOnDisplay : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    ASSERT_TRUE(server_.start(error, "1280x800x24")) << error;
    desk::test::reset();
    look_ = XOpenDisplay(server_.display().c_str());
    ASSERT_NE(look_, nullptr);
    query_ = X11Connection::open(server_.display(), error);
    ASSERT_TRUE(query_) << error;
    driver_ = X11NativeWindows::start(server_.display(), error);
    ASSERT_TRUE(driver_) << error;
    desk::WNDCLASSEX wc;
    wc.lpfnWndProc = desk::DefWindowProc;
    wc.lpszClassName = u"SystemMenuOwner";
    desk::RegisterClassEx(&wc);
    owner_ = desk::CreateWindowEx(0, u"SystemMenuOwner", u"owner", desk::WS_OVERLAPPEDWINDOW | desk::WS_VISIBLE, 0,
                                  0, 400, 300, nullptr, nullptr, nullptr, nullptr);
    desk::SetForegroundWindow(owner_);
    zrk::plugin::showSystemMenusOnDisplay();
  }
  void TearDown() override {
    zrk::plugin::stopSystemMenusOnDisplay();
    if (owner_) desk::DestroyWindow(owner_);
    zrkmenu::removeHooks();
    driver_.reset();
    query_.reset();
    if (look_) XCloseDisplay(look_);
    desk::test::reset();
  }

  // The shown popup menu's window (null while none is shown).
  static desk::HWND shownMenu() {
    for (desk::HWND h : desk::zOrder()) {
      auto s = desk::windowSnapshot(h);
      if (s && s->visible && s->className == zrkmenu::kMenuClassName) return h;
    }
    return nullptr;
  }

  // Tracks `menu` at (500, 400) while `person` acts on the menu's X11 window; the command.
  desk::UINT_PTR track(desk::HMENU menu, const std::function<void(XWindowId)>& person) {
    std::atomic<bool> stop{false};
    std::thread other([&] {
      XWindowId window = 0;
      if (waitFor([&] {
            desk::HWND h = shownMenu();
            window = h ? driver_->windowOf(h) : 0;
            XWindowAttributes a{};
            return stop || (window && XGetWindowAttributes(look_, window, &a) && a.map_state == IsViewable);
          }) && !stop) {
        shown_ = true;
        person(window);
      }
      if (!waitFor([&] { return stop || !shownMenu(); }, 10000)) {
        forced_ = true;
        desk::PostMessage(shownMenu(), zrkmenu::MENU_MSG_DISMISS, 0, 0);
      }
    });
    desk::UINT_PTR chosen = static_cast<desk::UINT_PTR>(desk::TrackPopupMenuEx(
        menu, desk::TPM_RETURNCMD | desk::TPM_NONOTIFY | desk::TPM_RIGHTBUTTON, 500, 400, owner_, nullptr));
    stop = true;
    other.join();
    return chosen;
  }

  void clickAt(int x, int y) {
    XTestFakeMotionEvent(look_, -1, x, y, CurrentTime);
    XTestFakeButtonEvent(look_, 1, True, CurrentTime);
    XTestFakeButtonEvent(look_, 1, False, CurrentTime);
    XSync(look_, False);
  }

  pel_test::XvfbServer server_;
  Display* look_ = nullptr;
  std::shared_ptr<X11Connection> query_;
  std::unique_ptr<X11NativeWindows> driver_;
  desk::HWND owner_ = nullptr;
  std::atomic<bool> shown_{false};
  std::atomic<bool> forced_{false};
};

TEST_F(SystemMenuOnDisplay, TheSystemMenuShowsItsRowsAndAClickChoosesOne) {
  desk::HMENU system = desk::GetSystemMenu(owner_, 0);
  ASSERT_NE(system, nullptr);
  desk::EnableMenuItem(system, static_cast<desk::UINT>(desk::SC_MINIMIZE), desk::MF_BYCOMMAND | desk::MF_GRAYED);
  // The same rows in a menu of the test's own: where each one is drawn.
  zrkmenu::ZrkMenu twin;
  for (const char* text : {"Restore", "Move", "Size", "Minimize", "Maximize", "", "Close"}) {
    zrkmenu::ZrkMenuItem item;
    item.text = text;
    item.separator = *text == '\0';
    twin.appendItem(item);
  }
  desk::UINT_PTR chosen = track(system, [&](XWindowId window) {
    const desk::RECT row = twin.itemRect(4);  // Maximize
    const int s = zrkmenu::shadowSize();
    XRect g;
    query_->geometry(window, g);
    clickAt(g.x + s + 20, g.y + s + (row.top + row.bottom) / 2);
  });
  EXPECT_TRUE(shown_) << "no menu on the display";
  EXPECT_FALSE(forced_) << "the click did not end the menu";
  EXPECT_EQ(chosen, desk::SC_MAXIMIZE);

  // The greyed row cannot be chosen: a click on it leaves the menu open (it is then dismissed).
  chosen = track(system, [&](XWindowId window) {
    const desk::RECT row = twin.itemRect(3);  // Minimize, greyed
    const int s = zrkmenu::shadowSize();
    XRect g;
    query_->geometry(window, g);
    clickAt(g.x + s + 20, g.y + s + (row.top + row.bottom) / 2);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    clickAt(1200, 750);  // elsewhere: dismissed
  });
  EXPECT_EQ(chosen, 0u);
  EXPECT_FALSE(forced_);
}

TEST_F(SystemMenuOnDisplay, AnotherMenuOfTheLayerIsDismissedAtOnce) {
  desk::HMENU other = desk::CreatePopupMenu();
  desk::AppendMenu(other, desk::MF_STRING, 7, u"Seven");
  EXPECT_EQ(track(other, [](XWindowId) {}), 0u);
  EXPECT_FALSE(shown_);
  desk::DestroyMenu(other);
}

}  // namespace
