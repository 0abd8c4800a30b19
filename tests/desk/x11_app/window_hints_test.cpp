// What a window is besides its place reaches its browser window on a private X server with a
// window manager (openbox): the window manager's hints read back with the test's own connection,
// the sizing border of a window without title bar driven with XTest, and the pointer. The browser
// window here is a plain X window of this process that does what it is told at once, so these
// tests need no browser.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "desk/display/backend.h"
#include "desk/display/x11_connection.h"
#include "desk/display/x11_native_windows.h"
#include "desk/gfx/bitmap.h"
#include "desk/window/attributes.h"
#include "desk/window/dialog.h"
#include "desk/window/icons.h"
#include "desk/window/message.h"
#include "desk/window/window.h"
#include "tests/desk/x11/wm_requests.h"
#include "tests/desk/x11_app/plain_browser_window.h"
#include "tests/support/private_bus.h"

#include <gio/gio.h>

// Xlib's macros come last.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>

namespace {

using namespace desk;
using desk::display::XRect;
using desk::display::XWindowId;
using pel_test::pump;

class WindowHintsOnDisplay : public pel_test::PlainWindowsOnDisplay {
 protected:
  WindowHintsOnDisplay() : PlainWindowsOnDisplay(u"PelHintsHost") {}

  // A shown desk window hosting a new plain browser window; its X window in `xid`.
  HWND show(const char16_t* title, DWORD style, RECT r, XWindowId& xid, HWND owner = nullptr) {
    HWND top = hostWindow(title, style, r, owner);
    if (!top) return nullptr;
    xid = host_->xWindowOf(top);
    // Shown where it was made before the test goes on: its frame's corner there (the window
    // manager's frame extents put the window itself inside it).
    pump([&] {
      std::vector<long> frame = longs(xid, "_NET_FRAME_EXTENTS");
      XRect g;
      return frame.size() == 4 && x_->geometry(xid, g) &&
             g == XRect{r.left + static_cast<int>(frame[0]), r.top + static_cast<int>(frame[2]), r.right - r.left,
                        r.bottom - r.top};
    }, 5000);
    return top;
  }

  std::shared_ptr<pel_test::PlainBrowserWindow> browser(size_t i) { return browsers_.at(i); }

  // ---- reading back, through the test's own connection ----
  std::vector<long> longs(Window w, const char* property) {
    std::vector<long> out;
    Atom type = 0;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(d_, w, XInternAtom(d_, property, False), 0, 1 << 20, False, AnyPropertyType, &type,
                           &format, &count, &after, &data) == Success &&
        data && format == 32) {
      auto* items = reinterpret_cast<long*>(data);
      out.assign(items, items + count);
    }
    if (data) XFree(data);
    return out;
  }
  std::string text(Window w, const char* property) {
    std::string out;
    Atom type = 0;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(d_, w, XInternAtom(d_, property, False), 0, 1024, False, AnyPropertyType, &type, &format,
                           &count, &after, &data) == Success &&
        data && format == 8) {
      out.assign(reinterpret_cast<char*>(data), count);
    }
    if (data) XFree(data);
    return out;
  }
  bool hasState(Window w, const char* name) {
    Atom want = XInternAtom(d_, name, False);
    for (long a : longs(w, "_NET_WM_STATE")) {
      if (static_cast<Atom>(a) == want) return true;
    }
    return false;
  }
  // _MOTIF_WM_HINTS functions (-1 when the property holds none).
  long motifFunctions(Window w) {
    auto h = longs(w, "_MOTIF_WM_HINTS");
    return h.size() >= 2 && (h[0] & 1) ? h[1] : -1;
  }
  bool urgent(Window w) {
    XWMHints* h = XGetWMHints(d_, w);
    bool on = h && (h->flags & XUrgencyHint);
    if (h) XFree(h);
    return on;
  }
  // WM_NORMAL_HINTS' minimum and maximum size, as {minW, minH, maxW, maxH} (zeros where unset).
  std::vector<int> sizeLimits(Window w) {
    XSizeHints h{};
    long supplied = 0;
    if (!XGetWMNormalHints(d_, w, &h, &supplied)) return {0, 0, 0, 0};
    return {h.flags & PMinSize ? h.min_width : 0, h.flags & PMinSize ? h.min_height : 0,
            h.flags & PMaxSize ? h.max_width : 0, h.flags & PMaxSize ? h.max_height : 0};
  }

  // Presses at `from`, moves to `to` and lets go. The window manager takes the pointer once the
  // press has reached the program, and moves before that are lost: when `followed` is given, the
  // pointer is moved to `to` again until it holds. Without it (a drag that must change nothing),
  // the moves wait a while for a taking that must not come; a slow machine can only make that
  // check pass.
  void drag(int fromX, int fromY, int toX, int toY, const std::function<bool()>& followed = nullptr) {
    XTestFakeMotionEvent(d_, -1, fromX, fromY, CurrentTime);
    XSync(d_, False);
    XTestFakeButtonEvent(d_, 1, True, CurrentTime);
    XSync(d_, False);
    if (!followed) std::this_thread::sleep_for(std::chrono::milliseconds(300));
    for (int step = 1; step <= 10; ++step) {
      XTestFakeMotionEvent(d_, -1, fromX + (toX - fromX) * step / 10, fromY + (toY - fromY) * step / 10, CurrentTime);
      XSync(d_, False);
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    for (int i = 0; followed && i < 100 && !pump(followed, 200); ++i) {
      XTestFakeMotionEvent(d_, -1, toX - 1, toY, CurrentTime);
      XTestFakeMotionEvent(d_, -1, toX, toY, CurrentTime);
      XSync(d_, False);
    }
    XTestFakeButtonEvent(d_, 1, False, CurrentTime);
    XSync(d_, False);
  }

};

constexpr long kResize = 2, kMinimize = 8, kMaximize = 16, kClose = 32;

// Each row: what the window plugin's command does to the window, and what the browser window on
// the display must then show (and show no more once the command is taken back).
TEST_F(WindowHintsOnDisplay, EachWindowCommandReachesTheWindowManagersHints) {
  struct Row {
    const char* command;
    std::function<void(HWND)> apply;
    std::function<void(HWND)> undo;
    std::function<bool(Window)> shown;
  };
  auto style = [](HWND h, DWORD off, DWORD on) {
    SetWindowLongPtr(h, GWL_STYLE, (GetWindowLongPtr(h, GWL_STYLE) & ~static_cast<LONG_PTR>(off)) | on);
  };
  auto flash = [](HWND h, DWORD flags) {
    FLASHWINFO f{};
    f.hwnd = h;
    f.dwFlags = flags;
    f.uCount = flags ? 4294967294u : 0;
    FlashWindowEx(&f);
  };
  auto dark = [](HWND h, uint32_t on) { DwmSetWindowAttribute(h, DWMWA_USE_IMMERSIVE_DARK_MODE, &on, 4); };
  XWindowId xid = 0, otherXid = 0;
  HWND other = nullptr;
  const std::vector<Row> rows = {
      {"set_resizable false", [&](HWND h) { style(h, WS_THICKFRAME, 0); }, [&](HWND h) { style(h, 0, WS_THICKFRAME); },
       [&](Window w) { return motifFunctions(w) >= 0 && !(motifFunctions(w) & kResize) &&
                              sizeLimits(w) == std::vector<int>{300, 200, 300, 200}; }},
      {"set_minimizable false", [&](HWND h) { style(h, WS_MINIMIZEBOX, 0); },
       [&](HWND h) { style(h, 0, WS_MINIMIZEBOX); },
       [&](Window w) { return motifFunctions(w) >= 0 && !(motifFunctions(w) & kMinimize); }},
      {"set_maximizable false", [&](HWND h) { style(h, WS_MAXIMIZEBOX, 0); },
       [&](HWND h) { style(h, 0, WS_MAXIMIZEBOX); },
       [&](Window w) { return motifFunctions(w) >= 0 && !(motifFunctions(w) & kMaximize); }},
      {"set_closable false", [](HWND h) { EnableMenuItem(GetSystemMenu(h, 0), SC_CLOSE, MF_BYCOMMAND | MF_GRAYED); },
       [](HWND h) { EnableMenuItem(GetSystemMenu(h, 0), SC_CLOSE, MF_BYCOMMAND | MF_ENABLED); },
       [&](Window w) { return motifFunctions(w) >= 0 && !(motifFunctions(w) & kClose); }},
      {"set_always_at_bottom true", [](HWND h) { SetWindowPos(h, HWND_BOTTOM, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE | SWP_NOACTIVATE); },
       [](HWND h) { SetWindowPos(h, HWND_TOP, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE | SWP_NOACTIVATE); },
       [&](Window w) { return hasState(w, "_NET_WM_STATE_BELOW"); }},
      {"set_theme dark", [&](HWND h) { dark(h, 1); }, [&](HWND h) { dark(h, 0); },
       [&](Window w) { return text(w, "_GTK_THEME_VARIANT") == "dark"; }},
      {"request_user_attention 1",
       [&](HWND h) {
         // Asked while another window is the active one (an active window's request ends as it
         // is made).
         pel_test::activateAsUser(d_, otherXid);
         EXPECT_TRUE(pump([&] { return GetForegroundWindow() == other; }, 5000));
         flash(h, FLASHW_ALL | FLASHW_TIMERNOFG);
       },
       [&](HWND h) { flash(h, FLASHW_STOP); },
       [&](Window w) { return urgent(w) && hasState(w, "_NET_WM_STATE_DEMANDS_ATTENTION"); }},
  };
  HWND top = show(u"Hints", WS_OVERLAPPEDWINDOW, {100, 100, 400, 300}, xid);
  ASSERT_NE(top, nullptr);
  ASSERT_NE(xid, 0u);
  other = show(u"Other", WS_OVERLAPPEDWINDOW, {500, 100, 700, 300}, otherXid);
  ASSERT_NE(other, nullptr);
  // Everything is offered to begin with.
  ASSERT_TRUE(pump([&] { return motifFunctions(xid) == (kResize | 4 | kMinimize | kMaximize | kClose); }, 5000))
      << motifFunctions(xid);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.command);
    EXPECT_FALSE(row.shown(xid)) << "before";
    row.apply(top);
    EXPECT_TRUE(pump([&] { return row.shown(xid); }, 5000)) << "not shown";
    EXPECT_FALSE(row.shown(otherXid)) << "shown on another window";
    row.undo(top);
    EXPECT_TRUE(pump([&] { return !row.shown(xid); }, 5000)) << "not taken back";
  }
  // Taken back, the size is free again.
  EXPECT_EQ(sizeLimits(xid)[2], 0);
}

// The icons the window is given are the browser window's, every size of them, pixel for pixel.
TEST_F(WindowHintsOnDisplay, TheWindowsIconsAreTheBrowserWindowsInEverySize) {
  XWindowId xid = 0;
  HWND top = show(u"Icon", WS_OVERLAPPEDWINDOW, {100, 100, 400, 300}, xid);
  ASSERT_NE(top, nullptr);
  auto big = gfx::Bitmap::make(32, 32, 0xFF336699);
  auto small = gfx::Bitmap::make(16, 16, 0x80CC0000);
  ASSERT_TRUE(big && small);
  big->setPixel(1, 2, 0xFF00FF00);
  HICON bigIcon = createIcon(*big), smallIcon = createIcon(*small);
  SendMessage(top, WM_SETICON, ICON_BIG, reinterpret_cast<LPARAM>(bigIcon));
  SendMessage(top, WM_SETICON, ICON_SMALL, reinterpret_cast<LPARAM>(smallIcon));
  std::vector<long> icon;
  ASSERT_TRUE(pump([&] { return (icon = longs(xid, "_NET_WM_ICON")).size() == 2 + 32 * 32 + 2 + 16 * 16; }, 5000))
      << icon.size();
  EXPECT_EQ(icon[0], 32);
  EXPECT_EQ(icon[1], 32);
  EXPECT_EQ(static_cast<uint32_t>(icon[2]), 0xFF336699u);
  EXPECT_EQ(static_cast<uint32_t>(icon[2 + 2 * 32 + 1]), 0xFF00FF00u);
  EXPECT_EQ(icon[2 + 1024], 16);
  EXPECT_EQ(icon[3 + 1024], 16);
  EXPECT_EQ(static_cast<uint32_t>(icon[4 + 1024]), 0x80CC0000u);
  // The browser writes its page's icon over them: the window's own come back.
  long favicon[3] = {1, 1, static_cast<long>(0xFFFFFFFFu)};
  XChangeProperty(d_, xid, XInternAtom(d_, "_NET_WM_ICON", False), XA_CARDINAL, 32, PropModeReplace,
                  reinterpret_cast<unsigned char*>(favicon), 3);
  XSync(d_, False);
  EXPECT_TRUE(pump([&] { return longs(xid, "_NET_WM_ICON").size() == 2 + 32 * 32 + 2 + 16 * 16; }, 5000));
  // One icon for both: one size.
  SendMessage(top, WM_SETICON, ICON_SMALL, reinterpret_cast<LPARAM>(bigIcon));
  EXPECT_TRUE(pump([&] { return longs(xid, "_NET_WM_ICON").size() == 2 + 32 * 32; }, 5000));
  DestroyWindow(top);
  windows_.clear();
  DestroyIcon(bigIcon);
  DestroyIcon(smallIcon);
}

// Each window carries the role the program names for it (WM_WINDOW_ROLE), and keeps it when the
// browser writes its own ("pop-up", as it does for every app window); a window the program names
// none for keeps the browser's.
TEST_F(WindowHintsOnDisplay, EachWindowCarriesTheRoleTheProgramNamesAndKeepsIt) {
  // The program names a window by what it knows of it from its making on (here its text; the
  // program, by the page it shows), asked on the display's own thread at any moment.
  host_->nameWindows([](HWND hwnd) {
    char16_t text[32] = {};
    GetWindowText(hwnd, text, 32);
    return std::u16string(text) == u"Viewer" ? "viewer" : "";
  });
  XWindowId unnamed = 0;
  ASSERT_NE(show(u"Unnamed", WS_OVERLAPPEDWINDOW, {500, 100, 800, 300}, unnamed), nullptr);
  const Atom role = XInternAtom(d_, "WM_WINDOW_ROLE", False);
  XChangeProperty(d_, unnamed, role, XA_STRING, 8, PropModeReplace, reinterpret_cast<const unsigned char*>("pop-up"), 6);
  XSync(d_, False);
  XWindowId xid = 0;
  // Named from its first showing on (the name is asked for each time until one is given).
  HWND top = hostWindow(u"Viewer", WS_OVERLAPPEDWINDOW, {100, 100, 400, 300});
  ASSERT_NE(top, nullptr);
  xid = host_->xWindowOf(top);
  ASSERT_NE(xid, 0u);
  EXPECT_TRUE(pump([&] { return text(xid, "WM_WINDOW_ROLE") == "viewer"; }, 5000)) << text(xid, "WM_WINDOW_ROLE");
  // The browser writes its own over it.
  XChangeProperty(d_, xid, role, XA_STRING, 8, PropModeReplace, reinterpret_cast<const unsigned char*>("pop-up"), 6);
  XSync(d_, False);
  EXPECT_TRUE(pump([&] { return text(xid, "WM_WINDOW_ROLE") == "viewer"; }, 5000)) << text(xid, "WM_WINDOW_ROLE");
  // The window the program names nothing keeps the browser's.
  SetWindowText(top, u"Viewer again");
  ASSERT_TRUE(pump([&] { return x_->title(xid) == "Viewer again"; }, 5000));
  EXPECT_EQ(text(unnamed, "WM_WINDOW_ROLE"), "pop-up");
  host_->nameWindows(nullptr);
}

// A window without sizing border keeps its size whatever rewrites the size hints, and the window
// manager does not size it for the user.
TEST_F(WindowHintsOnDisplay, AWindowThatCannotBeResizedKeepsItsSize) {
  XWindowId xid = 0;
  HWND top = show(u"Fixed", WS_OVERLAPPEDWINDOW & ~WS_THICKFRAME, {100, 100, 400, 300}, xid);
  ASSERT_NE(top, nullptr);
  ASSERT_TRUE(pump([&] { return sizeLimits(xid) == std::vector<int>{300, 200, 300, 200}; }, 5000));
  // The browser writes its own hints (as it does on every change of its bounds).
  XSizeHints free{};
  free.flags = PMinSize;
  free.min_width = 50;
  free.min_height = 50;
  XSetWMNormalHints(d_, xid, &free);
  XSync(d_, False);
  EXPECT_TRUE(pump([&] { return sizeLimits(xid) == std::vector<int>{300, 200, 300, 200}; }, 5000)) << "not asserted again";
  // The user asks the window manager to size it (as a pager does): it stays.
  // Width and height, from a pager.
  pel_test::askWindowManager(d_, xid, "_NET_MOVERESIZE_WINDOW", {(1 << 10) | (1 << 11) | (2 << 12), 0, 0, 500, 400});
  XSync(d_, False);
  pump([] { return false; }, 500);
  EXPECT_EQ(geometry(xid).width, 300);
  EXPECT_EQ(geometry(xid).height, 200);
  // Made sizable again: the program sizes it, and so may the user.
  SetWindowLongPtr(top, GWL_STYLE, GetWindowLongPtr(top, GWL_STYLE) | WS_THICKFRAME);
  EXPECT_TRUE(pump([&] { return sizeLimits(xid)[2] == 0; }, 5000));
}

// A disabled window's page takes no input; a modal window keeps its owner so, and the owner,
// activated on the display, hands the activation to the modal window.
TEST_F(WindowHintsOnDisplay, ADisabledWindowTakesNoInputAndHandsActivationToItsModalWindow) {
  XWindowId ownerXid = 0, dialogXid = 0;
  HWND owner = show(u"Owner", WS_OVERLAPPEDWINDOW, {50, 50, 450, 350}, ownerXid);
  ASSERT_NE(owner, nullptr);
  EXPECT_TRUE(pump([&] { return browser(0)->inputs() == std::vector<bool>{true}; }, 5000));
  // As a modal window is shown: the owner disabled, the dialog owned by it.
  EnableWindow(owner, 0);
  HWND dialog = show(u"Dialog", WS_OVERLAPPEDWINDOW, {500, 100, 800, 300}, dialogXid, owner);
  ASSERT_NE(dialog, nullptr);
  EXPECT_TRUE(pump([&] { return browser(0)->inputs() == std::vector<bool>{true, false}; }, 5000));
  EXPECT_EQ(browser(1)->inputs(), std::vector<bool>{true});

  // Another program's window is active; the user activates the owner (from a taskbar): the
  // dialog is what becomes active.
  auto active = [&] {
    auto a = longs(DefaultRootWindow(d_), "_NET_ACTIVE_WINDOW");
    return a.empty() ? 0UL : static_cast<unsigned long>(a[0]);
  };
  Window stranger = XCreateSimpleWindow(d_, DefaultRootWindow(d_), 600, 400, 200, 150, 0, 0, 0x808080);
  XMapWindow(d_, stranger);
  XSync(d_, False);
  pel_test::activateAsUser(d_, stranger);
  ASSERT_TRUE(pump([&] { return active() == stranger; }, 5000));
  pel_test::activateAsUser(d_, ownerXid);
  EXPECT_TRUE(pump([&] { return active() == dialogXid; }, 5000)) << "active: " << active();
  EXPECT_NE(GetForegroundWindow(), owner);
  XDestroyWindow(d_, stranger);

  // The modal window ends: the owner takes input again.
  EnableWindow(owner, 1);
  EXPECT_TRUE(pump([&] { return browser(0)->inputs() == std::vector<bool>{true, false, true}; }, 5000));
}

// A page given its input back (its window's modal window ended) is given the keyboard by the
// browser once the display has its window active: at once when it has it active, else as soon as
// it activates it. The browser is asked after the input went back: an activation it took while
// the page took no input left the page without the keyboard.
TEST_F(WindowHintsOnDisplay, APageGivenItsInputBackIsActivatedOnceItsWindowIsActive) {
  XWindowId xid = 0;
  HWND owner = show(u"Owner", WS_OVERLAPPEDWINDOW, {50, 50, 450, 350}, xid);
  ASSERT_NE(owner, nullptr);
  using Calls = std::vector<std::string>;
  auto since = [&](size_t from) {
    Calls c = browser(0)->calls();
    return Calls(c.begin() + static_cast<long>(std::min(from, c.size())), c.end());
  };
  auto shown = [](const Calls& c) {
    std::string out;
    for (const std::string& call : c) out += "[" + call + "]";
    return out;
  };
  pel_test::activateAsUser(d_, xid);
  ASSERT_TRUE(pump([&] { return x_->activeWindow(true) == xid && GetForegroundWindow() == owner; }, 10000));

  // The window kept the activation on the display (a question that never took it).
  size_t mark = browser(0)->calls().size();
  EnableWindow(owner, 0);
  EnableWindow(owner, 1);
  EXPECT_TRUE(pump([&] { return since(mark) == Calls{"input off", "input on", "activate"}; }, 5000))
      << shown(since(mark));

  // A chooser had the activation as the input went back: the window is activated once the display
  // gives it the activation again.
  Window chooser = XCreateSimpleWindow(d_, DefaultRootWindow(d_), 500, 100, 300, 200, 0, 0, 0x808080);
  XMapWindow(d_, chooser);
  XSync(d_, False);
  mark = browser(0)->calls().size();
  EnableWindow(owner, 0);
  pel_test::activateAsUser(d_, chooser);
  ASSERT_TRUE(pump([&] { return x_->activeWindow(true) == chooser; }, 10000));
  EnableWindow(owner, 1);
  EXPECT_EQ(since(mark), (Calls{"input off", "input on"}));
  pel_test::activateAsUser(d_, xid);
  EXPECT_TRUE(pump([&] { return since(mark) == Calls{"input off", "input on", "activate"}; }, 10000))
      << shown(since(mark));
  XDestroyWindow(d_, chooser);
  XSync(d_, False);
}

// The display reads a window while the program enables it again: its page takes input whichever
// of the two reaches the browser window last. (The display's reading waits here in the role
// lookup, which it makes on its own thread.)
TEST_F(WindowHintsOnDisplay, AWindowEnabledWhileTheDisplayReadsItTakesInputAgain) {
  XWindowId xid = 0;
  HWND owner = show(u"Owner", WS_OVERLAPPEDWINDOW, {50, 50, 450, 350}, xid);
  ASSERT_NE(owner, nullptr);
  EnableWindow(owner, 0);
  ASSERT_TRUE(pump([&] { return browser(0)->inputs() == std::vector<bool>{true, false}; }, 5000));

  std::mutex m;
  std::condition_variable changed;
  bool armed = false, held = false, released = false;
  int displayReadings = 0;
  const std::thread::id program = std::this_thread::get_id();
  host_->nameWindows([&](HWND) -> std::string {
    if (std::this_thread::get_id() == program) return "";
    std::unique_lock lock(m);
    ++displayReadings;
    changed.notify_all();
    if (armed && !held) {
      held = true;
      changed.notify_all();
      changed.wait(lock, [&] { return released; });
    }
    return "";
  });
  auto waitFor = [&](const std::function<bool()>& done) {
    std::unique_lock lock(m);
    return changed.wait_for(lock, std::chrono::seconds(10), done);
  };
  {
    std::lock_guard lock(m);
    armed = true;
  }
  // A change that leaves the window disabled has the display read it again.
  SetWindowText(owner, u"Owner, asking");
  ASSERT_TRUE(waitFor([&] { return held; })) << "the display did not read the window";
  EnableWindow(owner, 1);
  ASSERT_EQ(browser(0)->inputs(), (std::vector<bool>{true, false, true}));
  int readings = 0;
  {
    std::lock_guard lock(m);
    released = true;
    readings = displayReadings;
  }
  changed.notify_all();
  // The reading held is over once the display reads the window again.
  SetWindowText(owner, u"Owner");
  ASSERT_TRUE(waitFor([&] { return displayReadings > readings; })) << "the display did not read the window again";
  EXPECT_EQ(browser(0)->inputs(), (std::vector<bool>{true, false, true}));
  host_->nameWindows(nullptr);
}

// A question a page's window asks (a dialog the layer draws, modal over the browser window that
// shows the page) is transient for that browser window and modal, shows centred on it without
// first showing elsewhere, and stays above it when the person clicks the window behind it.
TEST_F(WindowHintsOnDisplay, AModalQuestionStaysAboveItsOwnerAndShowsCentredOnIt) {
  std::string error;
  auto drawn = desk::display::X11NativeWindows::start(x_, error);
  ASSERT_TRUE(drawn) << error;
  XWindowId ownerXid = 0;
  HWND owner = show(u"Editor", WS_OVERLAPPEDWINDOW, {100, 80, 700, 560}, ownerXid);
  ASSERT_NE(owner, nullptr);
  ASSERT_NE(ownerXid, 0u);

  // As the framework's question does: made at the template's place (0, 0), the owner disabled,
  // shown, then centred on the owner.
  std::vector<uint8_t> bytes;
  auto put = [&](uint32_t v, int n) {
    for (int i = 0; i < n; ++i) bytes.push_back(static_cast<uint8_t>(v >> (8 * i)));
  };
  put(WS_POPUP | WS_CAPTION | WS_SYSMENU | DS_MODALFRAME, 4);
  put(0, 4);
  put(0, 2);  // no items
  put(0, 2), put(0, 2), put(160, 2), put(60, 2);
  put(0, 2), put(0, 2);  // no menu, the dialog class
  for (char16_t c : std::u16string(u"Replace?")) put(c, 2);
  put(0, 2);
  HWND dialog = CreateDialogIndirectParamW(nullptr, bytes.data(), bytes.size(), owner, nullptr, 0);
  ASSERT_NE(dialog, nullptr);
  EnableWindow(owner, 0);
  ShowWindow(dialog, SW_SHOWNORMAL);
  RECT own{}, reference{};
  GetWindowRect(dialog, &own);
  GetWindowRect(owner, &reference);
  const int w = own.right - own.left, h = own.bottom - own.top;
  const int left = reference.left + (reference.right - reference.left - w) / 2;
  const int top = reference.top + (reference.bottom - reference.top - h) / 2;
  // Not on screen before its maker has placed it.
  EXPECT_EQ(drawn->windowOf(dialog), 0u);
  SetWindowPos(dialog, nullptr, left, top, 0, 0, SWP_SHOWWINDOW | SWP_NOZORDER | SWP_NOSIZE);
  UpdateWindow(dialog);
  XWindowId dialogXid = 0;
  ASSERT_TRUE(pump([&] { return (dialogXid = drawn->windowOf(dialog)) != 0; }, 5000));

  Window transientFor = 0;
  EXPECT_TRUE(pump([&] { return XGetTransientForHint(d_, dialogXid, &transientFor) && transientFor == ownerXid; }, 5000))
      << "transient for " << transientFor << ", owner " << ownerXid;
  EXPECT_TRUE(pump([&] { return hasState(dialogXid, "_NET_WM_STATE_MODAL"); }, 5000));
  // Centred on the owner: its client area's middle is the owner's (the window manager's frame
  // around it aside).
  RECT client{};
  GetClientRect(dialog, &client);
  EXPECT_TRUE(pump([&] {
    XRect g = geometry(dialogXid);
    const int cx = g.x + g.width / 2, cy = g.y + g.height / 2;
    return std::abs(cx - (reference.left + reference.right) / 2) <= 40 &&
           std::abs(cy - (reference.top + reference.bottom) / 2) <= 40;
  }, 5000)) << "at " << geometry(dialogXid).x << "," << geometry(dialogXid).y;

  // The person clicks the editor beside the question: the window manager raises what it raises,
  // and the question is still above the editor. (Each time from one look at the stacking order:
  // two looks may fall either side of a restack.)
  auto dialogAbove = [&] {
    const std::vector<long> order = longs(DefaultRootWindow(d_), "_NET_CLIENT_LIST_STACKING");
    const auto owner = std::find(order.begin(), order.end(), static_cast<long>(ownerXid));
    return owner != order.end() && std::find(owner, order.end(), static_cast<long>(dialogXid)) != order.end();
  };
  ASSERT_TRUE(pump(dialogAbove, 5000));
  // Another window, activated after each click: once the window manager has done that, it has
  // done what the click asked before it.
  Window marker = XCreateSimpleWindow(d_, DefaultRootWindow(d_), 900, 700, 50, 40, 0, 0, 0x808080);
  XMapWindow(d_, marker);
  XSync(d_, False);
  auto active = [&] {
    auto a = longs(DefaultRootWindow(d_), "_NET_ACTIVE_WINDOW");
    return a.empty() ? 0UL : static_cast<unsigned long>(a[0]);
  };
  for (int i = 0; i < 2; ++i) {
    XTestFakeMotionEvent(d_, -1, reference.left + 30, reference.bottom - 30, CurrentTime);
    XTestFakeButtonEvent(d_, 1, True, CurrentTime);
    XTestFakeButtonEvent(d_, 1, False, CurrentTime);
    XSync(d_, False);
    if (i == 1) pel_test::activateAsUser(d_, ownerXid);  // from a taskbar, the second time
    // Asked again while it is not active: a request that reaches the window manager before the
    // marker is managed is dropped.
    ASSERT_TRUE(pump([&] {
      if (active() == marker) return true;
      pel_test::activateAsUser(d_, marker);
      return false;
    }, 5000)) << "click " << i;
    EXPECT_TRUE(dialogAbove()) << "click " << i;
  }
  XDestroyWindow(d_, marker);

  DestroyWindow(dialog);
  EnableWindow(owner, 1);
}

// A window without title bar that can be sized is sized from its edges and corners on the
// display; one that cannot, or one with the window manager's frame, is not.
TEST_F(WindowHintsOnDisplay, AWindowWithoutTitleBarIsSizedFromItsEdgesAndCorners) {
  XWindowId xid = 0;
  HWND top = show(u"Frameless", WS_POPUP | WS_THICKFRAME, {200, 150, 600, 450}, xid);
  ASSERT_NE(top, nullptr);
  ASSERT_EQ(geometry(xid), (XRect{200, 150, 400, 300}));
  pump([] { return false; }, 300);  // the border is put up

  // The right edge, 3 pixels inside: wider.
  auto wider = [&] { return geometry(xid).width >= 460; };
  drag(200 + 400 - 3, 300, 200 + 400 - 3 + 80, 300, wider);
  EXPECT_TRUE(pump(wider, 5000)) << geometry(xid).width;
  EXPECT_EQ(geometry(xid).x, 200);
  // And the desk window follows.
  EXPECT_TRUE(pump([&] {
    RECT r{};
    GetWindowRect(top, &r);
    return r.right - r.left == geometry(xid).width;
  }, 5000));

  // The top-left corner: larger, to the left and up.
  XRect before = geometry(xid);
  auto larger = [&] {
    XRect g = geometry(xid);
    return g.x <= before.x - 40 && g.y <= before.y - 30 && g.width >= before.width + 40;
  };
  drag(before.x + 2, before.y + 2, before.x + 2 - 50, before.y + 2 - 40, larger);
  EXPECT_TRUE(pump(larger, 5000)) << geometry(xid).x << "," << geometry(xid).y;

  // Not sizable: the same press sizes nothing.
  SetWindowLongPtr(top, GWL_STYLE, WS_POPUP | WS_VISIBLE);
  pump([] { return false; }, 300);
  before = geometry(xid);
  drag(before.x + before.width - 3, before.y + 100, before.x + before.width + 60, before.y + 100);
  pump([] { return false; }, 500);
  EXPECT_EQ(geometry(xid).width, before.width);
}

// The system menu's Move and Size: the window manager moves or sizes the window with the arrow
// keys, and the desk window follows.
TEST_F(WindowHintsOnDisplay, TheSystemMenusMoveAndSizeAreTheWindowManagersKeyboardMoveAndSize) {
  // A framed window, and one without title bar (whose system menu is the program's own popup).
  XWindowId framedXid = 0, framelessXid = 0;
  HWND framed = show(u"Keys", WS_OVERLAPPEDWINDOW, {100, 100, 400, 300}, framedXid);
  ASSERT_NE(framed, nullptr);
  HWND frameless = show(u"Frameless keys", WS_POPUP | WS_THICKFRAME, {500, 350, 800, 550}, framelessXid);
  ASSERT_NE(frameless, nullptr);
  // A person picks Move or Size from the menu of a window the window manager has taken in (it
  // puts its frame's extents on the window then); a request about a window it does not manage
  // yet is lost.
  for (XWindowId xid : {framedXid, framelessXid}) {
    ASSERT_TRUE(pump([&] { return !longs(xid, "_NET_FRAME_EXTENTS").empty(); }, 30000));
  }
  struct Case {
    const char* name;
    HWND top;
    XWindowId xid;
    WPARAM command;
    // Whether the window has done what the keys asked, from where it was.
    std::function<bool(const XRect& before, const XRect& now)> done;
    // Whether the desk window shows the display's outcome.
    std::function<bool(const RECT& desk, const XRect& now)> followed;
  };
  const auto moved = [](const XRect& b, const XRect& g) {
    return g.x > b.x && g.width == b.width && g.height == b.height;
  };
  const auto movedToo = [](const RECT& r, const XRect& g) { return r.left == g.x && r.top == g.y; };
  // The first arrow picks the right edge, the next ones move it out.
  const auto sized = [](const XRect& b, const XRect& g) {
    return g.width > b.width && g.x == b.x && g.height == b.height;
  };
  const auto sizedToo = [](const RECT& r, const XRect& g) { return r.right - r.left == g.width && r.left == g.x; };
  const Case cases[] = {
      {"Move", framed, framedXid, SC_MOVE, moved, movedToo},
      {"Size", framed, framedXid, SC_SIZE, sized, sizedToo},
      {"Size without title bar", frameless, framelessXid, SC_SIZE, sized, sizedToo},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const XRect before = geometry(c.xid);
    SendMessage(c.top, WM_SYSCOMMAND, c.command, 0);
    // Right until the window manager, which acts on the keys once it holds the keyboard, has
    // done it (a key before that goes to the window and does nothing), then Return ends it.
    // Probing for its grab with one of the test's own could make its grab fail.
    const KeyCode right = XKeysymToKeycode(d_, XK_Right);
    EXPECT_TRUE(pump([&] {
      XTestFakeKeyEvent(d_, right, True, CurrentTime);
      XTestFakeKeyEvent(d_, right, False, CurrentTime);
      XSync(d_, False);
      return c.done(before, geometry(c.xid));
    }, 30000)) << "the window manager did not act: " << geometry(c.xid).x << "," << geometry(c.xid).width;
    const KeyCode enter = XKeysymToKeycode(d_, XK_Return);
    XTestFakeKeyEvent(d_, enter, True, CurrentTime);
    XTestFakeKeyEvent(d_, enter, False, CurrentTime);
    XSync(d_, False);
    EXPECT_TRUE(pump([&] { return c.done(before, geometry(c.xid)); }, 5000));
    EXPECT_TRUE(pump([&] {
      RECT r{};
      GetWindowRect(c.top, &r);
      return c.followed(r, geometry(c.xid));
    }, 5000));
  }
}

// The cursor is the display's pointer: moved there, and read from there.
TEST_F(WindowHintsOnDisplay, TheCursorIsTheDisplaysPointer) {
  display::BackendChoice choice;
  choice.backend = display::Backend::X11;
  choice.display = server_.display();
  std::string error;
  ASSERT_TRUE(display::startBackend(choice, error)) << error;
  SetCursorPos(321, 234);
  Window root = 0, child = 0;
  int px = 0, py = 0, wx = 0, wy = 0;
  unsigned mask = 0;
  XQueryPointer(d_, DefaultRootWindow(d_), &root, &child, &px, &py, &wx, &wy, &mask);
  EXPECT_EQ(px, 321);
  EXPECT_EQ(py, 234);
  // The user moves it.
  XTestFakeMotionEvent(d_, -1, 600, 500, CurrentTime);
  XSync(d_, False);
  POINT p{};
  ASSERT_TRUE(GetCursorPos(&p));
  EXPECT_EQ(p.x, 600);
  EXPECT_EQ(p.y, 500);
  display::stopBackend();
  // Headless again: the model's own cursor, the pointer untouched.
  SetCursorPos(10, 10);
  XQueryPointer(d_, DefaultRootWindow(d_), &root, &child, &px, &py, &wx, &wy, &mask);
  EXPECT_EQ(px, 600);
  GetCursorPos(&p);
  EXPECT_EQ(p.x, 10);
}

// The program's taskbar button, on a private session bus: a listener of launcher entries sees
// the progress of the program's active window.
class LauncherOnDisplay : public WindowHintsOnDisplay {
 protected:
  void SetUp() override {
    ASSERT_FALSE(bus_.address().empty()) << "dbus-daemon did not start";
    ::setenv("DBUS_SESSION_BUS_ADDRESS", bus_.address().c_str(), 1);
    context_ = g_main_context_new();
    g_main_context_push_thread_default(context_);
    GError* error = nullptr;
    listener_ = g_dbus_connection_new_for_address_sync(
        bus_.address().c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    ASSERT_NE(listener_, nullptr) << (error ? error->message : "");
    g_dbus_connection_signal_subscribe(listener_, nullptr, "com.canonical.Unity.LauncherEntry", "Update", nullptr,
                                       nullptr, G_DBUS_SIGNAL_FLAGS_NONE, &LauncherOnDisplay::onUpdate, this, nullptr);
    // The bus has the match rule once it answered a later call.
    GVariant* id = g_dbus_connection_call_sync(listener_, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                               "org.freedesktop.DBus", "GetId", nullptr, nullptr,
                                               G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
    if (id) g_variant_unref(id);
    WindowHintsOnDisplay::SetUp();
  }
  void TearDown() override {
    WindowHintsOnDisplay::TearDown();
    if (listener_) g_object_unref(listener_);
    if (context_) {
      g_main_context_pop_thread_default(context_);
      g_main_context_unref(context_);
    }
    ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
  }
  static void onUpdate(GDBusConnection*, const char*, const char*, const char*, const char*, GVariant* parameters,
                       gpointer self) {
    const char* uri = nullptr;
    GVariant* properties = nullptr;
    g_variant_get(parameters, "(&s@a{sv})", &uri, &properties);
    Update u;
    u.uri = uri;
    g_variant_lookup(properties, "progress", "d", &u.progress);
    g_variant_lookup(properties, "progress-visible", "b", &u.visible);
    g_variant_lookup(properties, "urgent", "b", &u.urgent);
    g_variant_unref(properties);
    static_cast<LauncherOnDisplay*>(self)->updates_.push_back(u);
  }
  // Waits, reading the bus, for the last update to be `progress` (visible or not).
  bool lastIs(double progress, bool visible) {
    return pump([&] {
      while (g_main_context_iteration(context_, FALSE)) {
      }
      if (updates_.empty()) return false;
      const Update& u = updates_.back();
      return u.visible == visible && (!visible || (u.progress > progress - 1e-6 && u.progress < progress + 1e-6));
    }, 5000);
  }
  struct Update {
    std::string uri;
    double progress = -1;
    gboolean visible = FALSE;
    gboolean urgent = FALSE;
  };
  pel::test::PrivateBus bus_;
  GMainContext* context_ = nullptr;
  GDBusConnection* listener_ = nullptr;
  std::vector<Update> updates_;
};

TEST_F(LauncherOnDisplay, TheTaskbarButtonShowsTheActiveWindowsProgress) {
  XWindowId aXid = 0, bXid = 0;
  HWND a = show(u"A", WS_OVERLAPPEDWINDOW, {50, 50, 350, 250}, aXid);
  HWND b = show(u"B", WS_OVERLAPPEDWINDOW, {450, 50, 750, 250}, bXid);
  ASSERT_TRUE(a && b);
  ITaskbarList3* taskbar = nullptr;
  ASSERT_EQ(CoCreateInstance(CLSID_TaskbarList, nullptr, CLSCTX_INPROC_SERVER, IID_ITaskbarList3,
                             reinterpret_cast<void**>(&taskbar)),
            S_OK);
  browser(0)->activate();
  ASSERT_TRUE(pump([&] { return GetForegroundWindow() == a; }, 5000));
  taskbar->SetProgressValue(a, 40, 100);
  ASSERT_TRUE(lastIs(0.4, true));
  EXPECT_EQ(updates_.back().uri, "application://pelmora.desktop");
  // Another window's progress shows once that window is the active one.
  taskbar->SetProgressValue(b, 75, 100);
  pump([] { return false; }, 300);
  EXPECT_TRUE(lastIs(0.4, true));
  browser(1)->activate();
  EXPECT_TRUE(lastIs(0.75, true));
  taskbar->SetProgressState(b, TBPF_NOPROGRESS);
  EXPECT_TRUE(lastIs(0, false));
  taskbar->Release();
}

}  // namespace
