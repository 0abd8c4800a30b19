// The editor's Save as by keys alone, in the real program and Chromium on a private X server with a
// window manager and no session bus (so GTK's chooser shows, in the program): Ctrl+Shift+S, a name
// of each writable format typed into the chooser, Enter, then Enter in the box of the format's
// options (none for BMP). When the chooser goes, the window manager hands the activation back to
// the editor's window as its page takes input again, and the browser may take the activation
// first: in every other round the test holds the editor disabled, as another dialog of the window
// would, until the window manager has activated it, so that the page surely takes input only
// after. Either way the editor's page has the keyboard: the box answers Enter and the next
// Ctrl+Shift+S opens the chooser.
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "browser_helpers.h"
#include "desk/display/app_windows.h"
#include "desk/services/system_dialogs.h"
#include "desk/web/app_window_host.h"
#include "desk/x11/xvfb_server.h"
#include "src/startup.h"
#include "src/thumbnail-cache.h"
#include "tests/desk/x11/x_properties.h"

// Xlib's macros come last.
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

// What GTK and the libraries under it load once and keep for the life of the process.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libgtk-3.so\nleak:libgdk-3.so\nleak:libglib-2.0.so\nleak:libgobject-2.0.so\n"
         "leak:libgio-2.0.so\nleak:libfontconfig.so\nleak:libpango-1.0.so\nleak:libpangoft2-1.0.so\n"
         "leak:libpangocairo-1.0.so\nleak:libharfbuzz.so\nleak:libcairo.so\nleak:libX11.so\n"
         "leak:libgdk_pixbuf-2.0.so\nleak:libepoxy.so\nleak:libatk-1.0.so\nleak:libatk-bridge-2.0.so\n"
         "leak:librsvg-2.so\nleak:libxkbcommon.so\nleak:libtesseract.so\n";
}

namespace {

using namespace pel::test::pages;

// The display as a person's hands and eyes: XTest keys, and what the screen shows.
class Screen {
 public:
  explicit Screen(const std::string& display) : d_(XOpenDisplay(display.c_str())) {}
  ~Screen() {
    if (d_) XCloseDisplay(d_);
  }
  bool open() const { return d_ != nullptr; }

  void key(KeySym key, KeySym modifier = NoSymbol, KeySym second = NoSymbol) {
    std::vector<KeyCode> held;
    for (KeySym m : {modifier, second}) {
      if (m != NoSymbol) held.push_back(XKeysymToKeycode(d_, m));
    }
    for (KeyCode m : held) XTestFakeKeyEvent(d_, m, True, CurrentTime);
    const KeyCode k = XKeysymToKeycode(d_, key);
    XTestFakeKeyEvent(d_, k, True, CurrentTime);
    XTestFakeKeyEvent(d_, k, False, CurrentTime);
    for (auto m = held.rbegin(); m != held.rend(); ++m) XTestFakeKeyEvent(d_, *m, False, CurrentTime);
    XSync(d_, False);
  }
  // Letters, digits and dots.
  void type(const std::string& text) {
    for (char c : text) {
      key(c == '.' ? XK_period : XStringToKeysym(std::string(1, c).c_str()));
      std::this_thread::sleep_for(20ms);  // a person's pace: GTK's entry completes as it goes
    }
  }

  // A viewable window of the window manager's list named `name`, 0 when none shows.
  Window named(const std::string& name) {
    for (long item : pel_test::longsProperty(d_, DefaultRootWindow(d_), "_NET_CLIENT_LIST")) {
      const Window w = Window(item);
      XWindowAttributes a{};
      if (pel_test::textProperty(d_, w, "_NET_WM_NAME") == name && XGetWindowAttributes(d_, w, &a) && a.map_state == IsViewable) return w;
    }
    return 0;
  }
  // Whether the keyboard's focus is `w` or inside it.
  bool focusIn(Window w) {
    Window f = 0;
    int revert = 0;
    XGetInputFocus(d_, &f, &revert);
    while (f != 0 && f != PointerRoot && f != DefaultRootWindow(d_)) {
      if (f == w) return true;
      Window root = 0, parent = 0, *children = nullptr;
      unsigned count = 0;
      if (!XQueryTree(d_, f, &root, &parent, &children, &count)) return false;
      if (children) XFree(children);
      f = parent;
    }
    return false;
  }
  // Brings `w` to the front with the keyboard, as a task bar does.
  void activate(Window w) {
    XEvent e{};
    e.xclient.type = ClientMessage;
    e.xclient.window = w;
    e.xclient.message_type = XInternAtom(d_, "_NET_ACTIVE_WINDOW", False);
    e.xclient.format = 32;
    e.xclient.data.l[0] = 2;  // from a pager
    e.xclient.data.l[1] = CurrentTime;
    XSendEvent(d_, DefaultRootWindow(d_), False, SubstructureRedirectMask | SubstructureNotifyMask, &e);
    XSync(d_, False);
  }

 private:
  Display* d_;
};

bool waitUntil(const std::function<bool()>& done, std::chrono::seconds limit) {
  for (auto until = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < until;) {
    if (done()) return true;
    std::this_thread::sleep_for(50ms);
  }
  return done();
}

// The program's window of the page labelled `label`, read on the UI thread.
desk::HWND windowOf(const std::string& label) {
  auto found = std::make_shared<std::promise<desk::HWND>>();
  auto answer = found->get_future();
  dispatch_async(dispatch_get_main_queue(), [label, found] {
    auto window = zrk::App::instance()->findWindow(label);
    found->set_value(window ? window->nativeHandle() : nullptr);
  });
  return answer.wait_for(20s) == std::future_status::ready ? answer.get() : nullptr;
}

TEST(StartupSaveAsKeysDisplay, TheEditorTakesTheKeysAfterEachChooserOverEveryFormat) {
  pel_test::XvfbServer server;
  std::string error;
  ASSERT_TRUE(server.start(error) && server.startWindowManager(error)) << error;
  ::setenv("DISPLAY", server.display().c_str(), 1);
  ::unsetenv("PELMORA_HEADLESS");
  // No session bus: no portal, GTK's chooser shows in the program.
  ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/pel-bus", 1);
  ::setenv("NO_AT_BRIDGE", "1", 1);
  ::setenv("GSETTINGS_BACKEND", "memory", 1);
  ::setenv("GDK_BACKEND", "x11", 1);
  std::string folder = "/tmp/pel-saveaskeys-XXXXXX";
  ASSERT_TRUE(pel::test::makeRunFolders(folder));
  ::setenv("XDG_CONFIG_HOME", (folder + "/config").c_str(), 1);
  ThumbCache::reset();
  const std::string pics = folder + "/pics";
  fs::create_directory(pics);
  const std::string picture = pics + "/a.png";
  pel::test::makePicture(picture, 300, 200);

  struct Round {
    const char* name;
    bool options;  // a box of the format's options follows the chooser
    bool held;     // the editor's input is given back only once its window is active again
  };
  const Round rounds[] = {{"saved1.tif", true, true},  {"saved2.png", true, false}, {"saved3.bmp", false, true},
                          {"saved4.jpg", true, true},  {"saved5.webp", true, false}};
  std::string step = "the editor";
  std::vector<std::string> written;
  std::thread driver([&] {
    auto at = [&](const std::string& what) {
      step = what;
      std::fprintf(stderr, "drive: %s\n", what.c_str());
    };
    Screen screen(server.display());
    auto quit = [] { zrk::App::instance()->quit(0); };
    if (!screen.open() || waitForValue(kState, {"\"loaded\""}, 120s) != "\"loaded\"") return quit();
    const desk::HWND editor = windowOf("mainwindow");
    auto host = std::dynamic_pointer_cast<desk::display::AppWindows>(desk::web::appWindowHost());
    const Window shown = editor && host ? host->xWindowOf(editor) : 0;
    if (!shown) return quit();
    if (!waitUntil([&] { return screen.focusIn(shown); }, 10s)) screen.activate(shown);
    if (!waitUntil([&] { return screen.focusIn(shown); }, 20s)) return quit();

    for (const Round& round : rounds) {
      const std::string name = round.name;
      at(name + ": Ctrl+Shift+S");
      screen.key(XK_s, XK_Control_L, XK_Shift_L);
      if (!waitUntil([&] { return screen.named("Save as") != 0; }, 30s)) return quit();
      if (round.held) desk::holdOwner(editor);
      at(name + ": typed into the chooser");
      screen.key(XK_a, XK_Control_L);
      screen.type(name);
      screen.key(XK_Return);
      const bool gone = waitUntil([&] { return screen.named("Save as") == 0; }, 30s);
      if (round.held) {
        // The window manager activates the editor's window again while its page takes no input;
        // the browser is given a moment to take that in before the input goes back.
        if (gone) waitUntil([&] { return screen.focusIn(shown); }, 20s);
        std::this_thread::sleep_for(500ms);
        desk::releaseOwner(editor);
      }
      if (!gone) return quit();
      if (round.options) {
        if (waitForValue("document.getElementById('optionsDialog').open", {"true"}, 30s) != "true") return quit();
        at(name + ": Enter in the options box");
        screen.key(XK_Return);
      }
      if (!waitUntil([&] { return fs::exists(pics + "/" + name); }, 60s)) return quit();
      written.push_back(name);
      if (waitForValue(kState, {"\"saved\"", "\"error\""}, 60s) != "\"saved\"") return quit();
    }
    // The last chooser, too, gave the keyboard back: the next one opens, and Escape closes it.
    at("Ctrl+Shift+S after the last round");
    screen.key(XK_s, XK_Control_L, XK_Shift_L);
    if (!waitUntil([&] { return screen.named("Save as") != 0; }, 30s)) return quit();
    screen.key(XK_Escape);
    if (!waitUntil([&] { return screen.named("Save as") == 0; }, 30s)) return quit();
    at("done");
    quit();
  });
  const int code = pel::test::runProgram({"pelmora", "-edit", picture});
  driver.join();
  EXPECT_EQ(code, 0);
  // A step that did not end: the keys it sent reached nothing.
  EXPECT_EQ(step, "done");
  std::vector<std::string> all;
  for (const Round& round : rounds) all.push_back(round.name);
  EXPECT_EQ(written, all);

  if (auto env = zrk::currentWebEnvironment()) env->close();
  ThumbCache::reset();
  std::error_code ignored;
  fs::remove_all(folder, ignored);
}

}  // namespace
