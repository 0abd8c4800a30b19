// A browser started while the test watches the X server: its windows show first where the
// program's windows are, with their frames, and no other window of the browser shows.
#include "tests/desk/x11_app/app_window_fixture.h"

#include <ostream>
#include <set>

#include "tests/desk/x11/x_properties.h"

namespace {

using namespace pel_test::app_windows;
using pel_test::textProperty;

// What a browser window looks like on the display the first time it shows: its name, its place
// and whether the window manager frames it.
struct FirstShown {
  Window window = 0;
  std::string name;
  XRect rect;
  bool frameless = false;
  bool operator==(const FirstShown&) const = default;
};
std::ostream& operator<<(std::ostream& out, const FirstShown& f) {
  return out << std::hex << "0x" << f.window << std::dec << " '" << f.name << "' " << f.rect.width << "x"
             << f.rect.height << "+" << f.rect.x << "+" << f.rect.y << (f.frameless ? " frameless" : " framed");
}

// The X server watched from before a browser starts: every top-level window made, and each time
// one of them is mapped and can be seen, as it looks then, with the process it names; and which
// of them the window manager ever framed with a title bar.
class ShownWindows {
 public:
  ShownWindows() = default;
  ShownWindows(const ShownWindows&) = delete;
  ShownWindows& operator=(const ShownWindows&) = delete;
  void open(const std::string& display) {
    d_ = XOpenDisplay(display.c_str());
    if (!d_) return;
    XSelectInput(d_, DefaultRootWindow(d_), SubstructureNotifyMask);
    frameExtents_ = XInternAtom(d_, "_NET_FRAME_EXTENTS", False);
    XSync(d_, False);
  }
  ~ShownWindows() {
    if (d_) XCloseDisplay(d_);
  }
  bool ok() const { return d_ != nullptr; }

  FirstShown look(Window w) {
    FirstShown f;
    f.window = w;
    f.name = textProperty(d_, w, "_NET_WM_NAME");
    if (f.name.empty()) f.name = textProperty(d_, w, "WM_NAME");
    XWindowAttributes a{};
    Window child = 0;
    if (XGetWindowAttributes(d_, w, &a)) {
      f.rect.width = a.width, f.rect.height = a.height;
      XTranslateCoordinates(d_, w, DefaultRootWindow(d_), 0, 0, &f.rect.x, &f.rect.y, &child);
    }
    std::vector<long> motif = pel_test::longsProperty(d_, w, "_MOTIF_WM_HINTS");
    f.frameless = motif.size() >= 3 && (motif[0] & 2) && motif[2] == 0;
    return f;
  }
  // Reads what the server reported so far.
  void drain() {
    while (XPending(d_)) {
      XEvent e;
      XNextEvent(d_, &e);
      if (e.type == CreateNotify && e.xcreatewindow.parent == DefaultRootWindow(d_) &&
          !e.xcreatewindow.override_redirect) {
        XSelectInput(d_, e.xcreatewindow.window, StructureNotifyMask | PropertyChangeMask);
      } else if (e.type == PropertyNotify && e.xproperty.state == PropertyNewValue &&
                 e.xproperty.atom == frameExtents_) {
        // left, right, top, bottom: the window manager's decorations around the window
        std::vector<long> extents = pel_test::longsProperty(d_, e.xproperty.window, "_NET_FRAME_EXTENTS");
        if (extents.size() == 4 && extents[2] > 0) titled_.insert(e.xproperty.window);
      } else if (e.type == MapNotify && e.xmap.event == e.xmap.window) {
        XWindowAttributes a{};
        std::vector<long> pid = pel_test::longsProperty(d_, e.xmap.window, "_NET_WM_PID");
        if (pid.size() == 1 && XGetWindowAttributes(d_, e.xmap.window, &a) && a.map_state == IsViewable) {
          shown_.emplace_back(pid[0], look(e.xmap.window));
        }
      }
    }
  }
  // The first look of each window of `pid` that was seen, in the order they were first seen.
  std::vector<FirstShown> firstOf(long pid) {
    drain();
    std::vector<FirstShown> first;
    std::set<Window> seen;
    for (const auto& [owner, f] : shown_) {
      if (owner == pid && seen.insert(f.window).second) first.push_back(f);
    }
    return first;
  }
  // Whether the window manager ever gave the window a title bar.
  bool everTitled(Window w) {
    drain();
    return titled_.count(w) > 0;
  }

 private:
  Display* d_ = nullptr;
  std::set<Window> titled_;
  Atom frameExtents_ = None;
  std::vector<std::pair<long, FirstShown>> shown_;
};

// A browser started while the test watches the X server; its windows are made as the webview
// host makes them: the window first, then its webview.
class BrowserStartTest : public SealedWindowTest {
 protected:
  void SetUp() override {
    SealedWindowTest::SetUp();
    if (!HasFatalFailure()) watch_.open(server_.display());
  }
  void startBrowser() {
    web::EnvironmentOptions options;
    options.userDataFolder = folder_ + "/SecondWebData";
    bool started = false;
    web::ChromiumEngine::create()->createEnvironment(
        options, loop_.executor(), [&](web::Result, std::shared_ptr<web::Environment> e, const std::string&) {
          started = true;
          env2_ = e;
        });
    ASSERT_TRUE(loop_.runUntil([&] {
      watch_.drain();
      return started;
    })) << "the browser did not start";
    ASSERT_TRUE(env2_);
    browser_ = static_cast<web::ChromiumEnvironment&>(*env2_).browserProcessId();
  }
  void TearDown() override {
    webviews_.clear();
    if (env2_) env2_->close();
    env2_.reset();
    SealedWindowTest::TearDown();
  }

  HWND makeWindow(const char16_t* title, DWORD style, RECT r) {
    HWND top = CreateWindowEx(0, u"PelAppHost", title, style, r.left, r.top, r.right - r.left, r.bottom - r.top,
                              nullptr, nullptr, nullptr, nullptr);
    ShowWindow(top, SW_SHOWNORMAL);
    return top;
  }
  // Gives the window its webview with a page of one colour; false when the window did not show
  // where it was placed.
  bool addWebview(HWND top, const char* colour) {
    std::shared_ptr<web::Webview> view;
    bool done = false;
    env2_->createWebview([&](web::Result, std::shared_ptr<web::Webview> w) {
      done = true;
      view = std::move(w);
      if (view) CreateWindowEx(0, u"PelAppContent", u"", WS_CHILD | WS_VISIBLE, 0, 0, 0, 0, top, nullptr, nullptr, nullptr);
    });
    if (!loop_.runUntil([&] {
          watch_.drain();
          return done;
        }) || !view) {
      return false;
    }
    view->navigateToString(std::string("<html><body style='margin:0;background:") + colour + "'></body></html>");
    webviews_.push_back(view);
    RECT r{};
    GetWindowRect(top, &r);
    const XRect want{static_cast<int>(r.left), static_cast<int>(r.top), static_cast<int>(r.right - r.left),
                     static_cast<int>(r.bottom - r.top)};
    return loop_.runUntil([&] {
      watch_.drain();
      XWindowId xid = host_->xWindowOf(top);
      XWindowAttributes a{};
      return xid && XGetWindowAttributes(raw_, xid, &a) && a.map_state == IsViewable && geometryIs(xid, want);
    });
  }
  // Waits for the window's page painted and its name on the display; what it looks like then.
  FirstShown settled(HWND top, const std::string& name, int px, int py, unsigned long colour) {
    const XWindowId xid = host_->xWindowOf(top);
    EXPECT_TRUE(loop_.runUntil([&] {
      watch_.drain();
      return pixel(px, py) == colour && watch_.look(xid).name == name;
    })) << "the window did not settle: " << watch_.look(xid);
    return watch_.look(xid);
  }

  ShownWindows watch_;
  std::shared_ptr<web::Environment> env2_;
  int browser_ = 0;
};

// The browser started for a window the program has made already (as the program starts): the
// first window of the browser anyone sees shows first in the place of that window, never where
// the browser would put it (over most of the screen); it is the only window of the browser that
// shows, and without the window manager's frame, as the program's window has none.
TEST_F(BrowserStartTest, TheFirstBrowserWindowShowsFirstInThePlaceOfTheProgramsWindow) {
  ASSERT_TRUE(watch_.ok());
  HWND first = makeWindow(u"First window", WS_POPUP, {150, 120, 550, 420});
  ASSERT_NO_FATAL_FAILURE(startBrowser());
  ASSERT_TRUE(addWebview(first, "#00c800")) << "the first window did not show where it was placed";
  const FirstShown placed = settled(first, "First window", 350, 270, 0x00c800);
  EXPECT_TRUE(placed.frameless);
  EXPECT_FALSE(watch_.everTitled(placed.window)) << "the window manager framed the window before the program found it";
  EXPECT_EQ(placed.rect, (XRect{150, 120, 400, 300}));
  const std::vector<FirstShown> shown = watch_.firstOf(browser_);
  ASSERT_FALSE(shown.empty());
  EXPECT_EQ(shown.front().window, placed.window);
  EXPECT_EQ(shown.front().rect, placed.rect) << "the browser's first window first showed elsewhere: " << shown.front();
  for (const FirstShown& f : shown) {
    EXPECT_EQ(f.window, placed.window) << "a window the program did not place showed: " << f;
  }
}

// A browser started before the program has a window for it: a later window shows first in the
// place of the window it is for, with that window's frame and name; no window of the browser
// shows but the program's two. (The window the
// browser starts with shows where the browser puts it until the program has placed it: nobody
// could tell its place when it was made.)
TEST_F(BrowserStartTest, ALaterBrowserWindowShowsFirstInThePlaceOfItsWindow) {
  ASSERT_TRUE(watch_.ok());
  ASSERT_NO_FATAL_FAILURE(startBrowser());
  HWND first = makeWindow(u"First window", WS_POPUP, {150, 120, 550, 420});
  ASSERT_TRUE(addWebview(first, "#00c800")) << "the first window did not show where it was placed";
  HWND second = makeWindow(u"Second window", WS_OVERLAPPEDWINDOW, {600, 150, 900, 450});
  ASSERT_TRUE(addWebview(second, "#0000ff")) << "the second window did not show where it was placed";
  // Settled: both pages painted, each window as the program has it now; the browser names each
  // window after its page as it loads, the window's own text wins.
  const FirstShown a = settled(first, "First window", 350, 270, 0x00c800);
  const FirstShown b = settled(second, "Second window", 750, 300, 0x0000ff);
  EXPECT_TRUE(a.frameless);
  EXPECT_FALSE(b.frameless);

  std::set<Window> seen;
  for (const FirstShown& f : watch_.firstOf(browser_)) {
    seen.insert(f.window);
    if (f.window == b.window) {
      EXPECT_EQ(f.rect, (XRect{600, 150, 300, 300})) << "the second window first showed elsewhere: " << f;
    } else if (f.window != a.window) {
      ADD_FAILURE() << "a window the program did not place showed: " << f;
    }
  }
  EXPECT_EQ(seen, (std::set<Window>{a.window, b.window}));
}

}  // namespace
