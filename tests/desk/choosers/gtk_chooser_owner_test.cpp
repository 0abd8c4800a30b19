// GTK's choosers over the window that asked, on a private X server (Xvfb) with a window manager
// (openbox): each chooser (open, save, folder, font) is transient for the X window of the dialog's
// owner, centred on it, and modal to it alone (not kept above every other window of the desktop).
// The owner's window here is a plain X window of the test, as a browser app window is another
// program's window to GTK.
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "desk/services/choosers/chooser.h"
#include "desk/services/system_dialogs.h"
#include "desk/testing/test.h"
#include "desk/window/message.h"
#include "desk/window/window.h"
#include "tests/desk/x11/wm_requests.h"
#include "tests/desk/x11/x_properties.h"
#include "tests/desk/x11/xvfb_server.h"

// Xlib's macros come last.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

// What GTK, GLib and the font stack load once and keep for the life of the process.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libgtk-3.so\nleak:libgdk-3.so\nleak:libglib-2.0.so\nleak:libgobject-2.0.so\n"
         "leak:libgio-2.0.so\nleak:libfontconfig.so\nleak:libpango-1.0.so\nleak:libpangoft2-1.0.so\n"
         "leak:libpangocairo-1.0.so\nleak:libharfbuzz.so\nleak:libcairo.so\nleak:libX11.so\n"
         "leak:libgdk_pixbuf-2.0.so\nleak:libepoxy.so\nleak:libatk-1.0.so\nleak:libatk-bridge-2.0.so\n"
         "leak:librsvg-2.so\nleak:libxkbcommon.so\n";
}

namespace {

namespace dt = desk::test;
using Clock = std::chrono::steady_clock;

// One X server with its window manager for the whole binary: GTK opens its display once per
// process.
pel_test::XvfbServer* server = nullptr;

class ScreenWithWindowManager : public ::testing::Environment {
 public:
  void SetUp() override {
    static pel_test::XvfbServer xvfb;
    std::string error;
    ASSERT_TRUE(xvfb.start(error, "1600x1000x24")) << error;
    ASSERT_TRUE(xvfb.startWindowManager(error)) << error;
    server = &xvfb;
    ::setenv("DISPLAY", xvfb.display().c_str(), 1);
    ::setenv("NO_AT_BRIDGE", "1", 1);
    ::setenv("GSETTINGS_BACKEND", "memory", 1);
    ::setenv("GDK_BACKEND", "x11", 1);
    // No session bus: no portal, GTK answers.
    ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/pel-bus", 1);
  }
};
const auto* const environment = ::testing::AddGlobalTestEnvironment(new ScreenWithWindowManager);

bool waitFor(const std::function<bool()>& done, int ms = 30000) {
  const auto deadline = Clock::now() + std::chrono::milliseconds(ms);
  while (!done()) {
    if (Clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
  }
  return true;
}

struct Placed {
  int x = 0, y = 0, width = 0, height = 0;
  int centreX() const { return x + width / 2; }
  int centreY() const { return y + height / 2; }
};

// Where a client window lies on the screen.
Placed where(Display* d, Window w) {
  XWindowAttributes a{};
  XGetWindowAttributes(d, w, &a);
  int x = 0, y = 0;
  Window child = 0;
  XTranslateCoordinates(d, w, DefaultRootWindow(d), 0, 0, &x, &y, &child);
  return {x, y, a.width, a.height};
}

// The person's side, on a thread of its own with its own connection: what the chooser titled
// `title` looks like once it shows, then its close from the window manager (a cancel).
struct Seen {
  bool shown = false;
  Window transientFor = 0;
  bool modal = false;
  bool above = false;
  Placed chooser;
};

Seen lookAndClose(const std::string& title) {
  Seen seen;
  Display* d = XOpenDisplay(server->display().c_str());
  if (d == nullptr) return seen;
  Window found = 0;
  seen.shown = waitFor([&] {
    for (long w : pel_test::longsProperty(d, DefaultRootWindow(d), "_NET_CLIENT_LIST")) {
      XWindowAttributes a{};
      if (pel_test::textProperty(d, static_cast<Window>(w), "_NET_WM_NAME") == title &&
          XGetWindowAttributes(d, static_cast<Window>(w), &a) && a.map_state == IsViewable) {
        found = static_cast<Window>(w);
      }
    }
    return found != 0;
  });
  if (seen.shown) {
    // Placed by then: the window manager has taken it in.
    waitFor([&] { return !pel_test::longsProperty(d, found, "_NET_FRAME_EXTENTS").empty(); }, 5000);
    XGetTransientForHint(d, found, &seen.transientFor);
    const long modal = static_cast<long>(XInternAtom(d, "_NET_WM_STATE_MODAL", False));
    const long above = static_cast<long>(XInternAtom(d, "_NET_WM_STATE_ABOVE", False));
    for (long state : pel_test::longsProperty(d, found, "_NET_WM_STATE")) {
      seen.modal = seen.modal || state == modal;
      seen.above = seen.above || state == above;
    }
    seen.chooser = where(d, found);
    pel_test::askToClose(d, found);
    XSync(d, False);
  }
  XCloseDisplay(d);
  return seen;
}

class GtkChooserOverItsOwner : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(server, nullptr);
    dt::reset();
    dt::useRealChoosers(std::string());
    // The window that asks: an X window the window manager frames, standing in for a browser app
    // window, and the desk window it shows.
    display_ = XOpenDisplay(server->display().c_str());
    ASSERT_NE(display_, nullptr);
    shown_ = XCreateSimpleWindow(display_, DefaultRootWindow(display_), 300, 150, 900, 700, 0, 0, 0x808080);
    XSizeHints hints{};
    hints.flags = USPosition | PPosition;
    hints.x = 300;
    hints.y = 150;
    XSetWMNormalHints(display_, shown_, &hints);
    XStoreName(display_, shown_, "Editor");
    XMapWindow(display_, shown_);
    XSync(display_, False);
    ASSERT_TRUE(waitFor([&] { return !pel_test::longsProperty(display_, shown_, "_NET_FRAME_EXTENTS").empty(); }));
    desk::WNDCLASSEX wc;
    wc.lpfnWndProc = desk::DefWindowProc;
    wc.lpszClassName = u"GtkOwnerTestWindow";
    desk::RegisterClassEx(&wc);
    owner_ = desk::CreateWindowEx(0, u"GtkOwnerTestWindow", u"Editor", desk::WS_OVERLAPPEDWINDOW | desk::WS_VISIBLE,
                                  300, 150, 900, 700, nullptr, nullptr, nullptr, nullptr);
    const Window xid = shown_;
    const desk::HWND owner = owner_;
    desk::choosers::setParentWindows([xid, owner](desk::HWND hwnd) -> unsigned long { return hwnd == owner ? xid : 0; });
  }
  void TearDown() override {
    desk::choosers::setParentWindows(nullptr);
    dt::reset();
    if (display_) {
      XDestroyWindow(display_, shown_);
      XCloseDisplay(display_);
    }
  }

  Display* display_ = nullptr;
  Window shown_ = 0;
  desk::HWND owner_ = nullptr;
};

TEST_F(GtkChooserOverItsOwner, EachChooserIsTransientForTheWindowThatAskedCentredAndModalToItAlone) {
  struct Case {
    const char* title;
    std::function<void(desk::HWND)> ask;  // on this thread, until the chooser is closed
  };
  const Case cases[] = {
      {"Open over",
       [](desk::HWND owner) {
         std::unique_ptr<desk::FileDialog> dialog;
         ASSERT_EQ(desk::createFileDialog(false, &dialog), desk::S_OK);
         dialog->SetTitle(u"Open over");
         EXPECT_EQ(dialog->Show(owner), desk::HRESULT_CANCELLED);
       }},
      {"Save over",
       [](desk::HWND owner) {
         std::unique_ptr<desk::FileDialog> dialog;
         ASSERT_EQ(desk::createFileDialog(true, &dialog), desk::S_OK);
         dialog->SetTitle(u"Save over");
         EXPECT_EQ(dialog->Show(owner), desk::HRESULT_CANCELLED);
       }},
      {"Browse For Folder",
       [](desk::HWND owner) {
         desk::BROWSEINFOW info;
         info.hwndOwner = owner;
         EXPECT_EQ(desk::SHBrowseForFolderW(&info), nullptr);
       }},
      {"Font",
       [](desk::HWND owner) {
         desk::LOGFONTW font;
         const std::u16string face = u"DejaVu Sans";
         std::copy(face.begin(), face.end(), font.lfFaceName);
         font.lfHeight = -16;
         desk::CHOOSEFONTW choice;
         choice.hwndOwner = owner;
         choice.lpLogFont = &font;
         choice.Flags = desk::CF_SCREENFONTS | desk::CF_INITTOLOGFONTSTRUCT;
         EXPECT_EQ(desk::ChooseFontW(&choice), 0);
       }},
  };
  const Placed owner = where(display_, shown_);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.title);
    Seen seen;
    std::thread person([&] { seen = lookAndClose(c.title); });
    c.ask(owner_);
    person.join();
    ASSERT_TRUE(seen.shown);
    EXPECT_EQ(seen.transientFor, shown_);
    EXPECT_TRUE(seen.modal);
    EXPECT_FALSE(seen.above) << "kept above every window of the desktop";
    EXPECT_LE(std::abs(seen.chooser.centreX() - owner.centreX()), 40)
        << "at " << seen.chooser.x << "," << seen.chooser.y << " " << seen.chooser.width << "x" << seen.chooser.height;
    EXPECT_LE(std::abs(seen.chooser.centreY() - owner.centreY()), 40)
        << "at " << seen.chooser.x << "," << seen.chooser.y << " " << seen.chooser.width << "x" << seen.chooser.height;
    EXPECT_TRUE(desk::IsWindowEnabled(owner_));
  }
}

}  // namespace
