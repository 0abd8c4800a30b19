// Webviews shown as the real browser's app windows on a private X server: the desk windows that
// host them are placed, titled and framed on the display, and what happens to the browser window
// there comes back to the desk window.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <ostream>
#include <set>
#include <thread>

#include "desk/display/app_window_drops.h"
#include "desk/display/app_window_placements.h"
#include "desk/display/app_windows.h"
#include "desk/display/x11_connection.h"
#include "desk/web/app_window.h"
#include "desk/web/chromium_engine.h"
#include "desk/window/dragdrop.h"
#include "desk/window/message.h"
#include "desk/window/window.h"
#include "tests/desk/x11/xvfb_server.h"

#include <nlohmann/json.hpp>

// Xlib's macros come last.
#include "tests/desk/x11/x_properties.h"
#include "tests/desk/x11/xdnd_source.h"
#include <X11/Xlib.h>
#include <X11/Xatom.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>

namespace {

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

std::vector<UINT> closeMessages;
LRESULT hostProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
  if (message == WM_CLOSE) {
    closeMessages.push_back(message);
    return 0;  // the page's road decides; these tests keep the window
  }
  return DefWindowProc(hwnd, message, wParam, lParam);
}

// A window whose close handling asks its page (as the will-close road does): every WM_CLOSE
// runs `askPage`, which lets the page decide whether the window goes.
int closesAsked = 0;
std::function<void(HWND)> askPage;
LRESULT askingProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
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
} drag;
LRESULT dragProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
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
std::map<HWND, std::vector<std::pair<UINT, WPARAM>>> activations;
LRESULT activationProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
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
    display::setAppWindowHost(host_);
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
    display::setAppWindowHost(nullptr);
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
  void activateAsUser(XWindowId xid) {
    Display* d = raw_;
    XEvent e{};
    e.xclient.type = ClientMessage;
    e.xclient.window = xid;
    e.xclient.message_type = XInternAtom(d, "_NET_ACTIVE_WINDOW", False);
    e.xclient.format = 32;
    e.xclient.data.l[0] = 2;  // from a pager: the user's choice
    e.xclient.data.l[1] = CurrentTime;
    XSendEvent(d, DefaultRootWindow(d), False, SubstructureRedirectMask | SubstructureNotifyMask, &e);
    XFlush(d);
  }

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

TEST(AppWindowFlags, NoHeadlessAndTheSandboxOffOnlyForRoot) {
  for (bool root : {false, true}) {
    auto flags = web::ChromiumEngine::windowFlags(root);
    auto has = [&](const std::string& f) { return std::find(flags.begin(), flags.end(), f) != flags.end(); };
    EXPECT_FALSE(has("--headless"));
    EXPECT_TRUE(has(std::string("--app=") + web::kAppLaunchPage));
    EXPECT_TRUE(has("--remote-debugging-pipe"));
    EXPECT_EQ(has("--no-sandbox"), root);
    // The launch window is made where nobody asked only when nobody could say.
    EXPECT_FALSE(std::any_of(flags.begin(), flags.end(), [](auto& f) { return f.rfind("--window-position", 0) == 0; }));
  }
  struct Case {
    std::optional<web::Rect> place;
    std::vector<std::string> wanted;  // the flags that place it, in order
  };
  const std::vector<Case> cases = {
      {web::Rect{150, -20, 400, 300}, {"--window-position=150,-20", "--window-size=400,300"}},
      {web::Rect{150, 120, 0, 300}, {}},
      {std::nullopt, {}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> placing;
    for (auto& f : web::ChromiumEngine::windowFlags(false, c.place)) {
      if (f.rfind("--window-position", 0) == 0 || f.rfind("--window-size", 0) == 0) placing.push_back(f);
    }
    EXPECT_EQ(placing, c.wanted);
  }
  auto headless = web::ChromiumEngine::defaultFlags();
  EXPECT_NE(std::find(headless.begin(), headless.end(), "--headless"), headless.end());
}

// The program loads its codec library (a few hundred libraries with their constructors) on a
// thread of its own while its first window is made. Making a window that the display hosts must
// not need the dynamic loader: here a library's constructor holds the loader until a window has
// been made and destroyed on another thread, and lets go after 30 s otherwise.
TEST(AppWindowHosting, AWindowIsMadeWhileALibraryIsBeingLoaded) {
  pel_test::XvfbServer server;
  std::string error;
  ASSERT_TRUE(server.start(error)) << error;
  auto x = X11Connection::open(server.display(), error);
  ASSERT_TRUE(x) << error;
  WNDCLASSEX wc{};
  wc.lpfnWndProc = DefWindowProc;
  wc.lpszClassName = u"PelAppLoading";
  RegisterClassEx(&wc);

  // The window's thread starts, and uses the window system once, before anything is held.
  std::atomic<int> step{0};
  std::atomic<bool> made{false};
  int entered[2], release[2];
  ASSERT_EQ(::pipe(entered), 0);
  ASSERT_EQ(::pipe(release), 0);
  std::thread maker([&] {
    HWND first = CreateWindowEx(0, u"PelAppLoading", u"", WS_OVERLAPPEDWINDOW, 0, 0, 100, 100, nullptr, nullptr,
                                nullptr, nullptr);
    DestroyWindow(first);
    step = 1;
    while (step != 2) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    HWND window = CreateWindowEx(0, u"PelAppLoading", u"Loading", WS_OVERLAPPEDWINDOW, 10, 10, 200, 200, nullptr,
                                 nullptr, nullptr, nullptr);
    DestroyWindow(window);
    made = window != nullptr;
    char byte = 1;
    (void)!::write(release[1], &byte, 1);
  });
  while (step != 1) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  auto host = AppWindows::start(x);

  std::string fds = std::to_string(entered[1]) + " " + std::to_string(release[0]);
  ::setenv("PEL_HELD_LIBRARY_FDS", fds.c_str(), 1);
  void* library = nullptr;
  std::thread loader([&] { library = dlopen(PEL_HELD_LIBRARY, RTLD_NOW | RTLD_LOCAL); });
  char byte = 0;
  ASSERT_EQ(::read(entered[0], &byte, 1), 1);  // the constructor runs: the loader is held
  step = 2;
  maker.join();
  loader.join();
  ::unsetenv("PEL_HELD_LIBRARY_FDS");
  ASSERT_NE(library, nullptr) << dlerror();
  auto released = reinterpret_cast<int (*)()>(dlsym(library, "held_library_released"));
  ASSERT_NE(released, nullptr);
  EXPECT_TRUE(made);
  EXPECT_EQ(released(), 1) << "the window waited for the library to be loaded";
  dlclose(library);
  host->stop();
  for (int fd : {entered[0], entered[1], release[0], release[1]}) ::close(fd);
}

// A browser window that takes its time: a plain X window of this process that does what it is
// told a while later, on its own connection, as a browser under heavy load does.
class SlowBrowserWindow final : public web::AppWindow {
 public:
  explicit SlowBrowserWindow(const std::string& display) {
    d_ = XOpenDisplay(display.c_str());
    if (!d_) return;
    xid_ = XCreateSimpleWindow(d_, DefaultRootWindow(d_), 100, 100, 300, 200, 0, 0, 0x404040);
    long pid = ::getpid();
    XChangeProperty(d_, xid_, XInternAtom(d_, "_NET_WM_PID", False), XA_CARDINAL, 32, PropModeReplace,
                    reinterpret_cast<unsigned char*>(&pid), 1);
    XStoreName(d_, xid_, marker_.c_str());
    XMapWindow(d_, xid_);
    XSync(d_, False);
    worker_ = std::thread([this] { run(); });
  }
  ~SlowBrowserWindow() override {
    {
      std::lock_guard lock(mutex_);
      stop_ = true;
    }
    wake_.notify_all();
    if (worker_.joinable()) worker_.join();
    if (d_) XCloseDisplay(d_);
  }
  bool made() const { return d_ && xid_; }
  // From now on, every placement is carried out `lag` after it was asked for.
  void setLag(std::chrono::milliseconds lag) {
    std::lock_guard lock(mutex_);
    lag_ = lag;
  }
  int browserProcessId() const override { return ::getpid(); }
  const std::string& targetId() const override { return marker_; }
  const std::string& marker() const override { return marker_; }
  void place(const web::Rect& bounds, web::WindowState state) override {
    std::lock_guard lock(mutex_);
    orders_.push_back({std::chrono::steady_clock::now() + lag_, bounds, state});
    wake_.notify_all();
  }
  void activate() override {}

 private:
  struct Order {
    std::chrono::steady_clock::time_point due;
    web::Rect bounds;
    web::WindowState state;
  };
  void run() {
    std::unique_lock lock(mutex_);
    while (!stop_) {
      if (orders_.empty() || orders_.front().due > std::chrono::steady_clock::now()) {
        wake_.wait_for(lock, std::chrono::milliseconds(10));
        continue;
      }
      Order o = orders_.front();
      orders_.pop_front();
      lock.unlock();
      carryOut(o);
      lock.lock();
    }
  }
  void maximize(bool on) {
    XEvent e{};
    e.xclient.type = ClientMessage;
    e.xclient.window = xid_;
    e.xclient.message_type = XInternAtom(d_, "_NET_WM_STATE", False);
    e.xclient.format = 32;
    e.xclient.data.l[0] = on ? 1 : 0;
    e.xclient.data.l[1] = static_cast<long>(XInternAtom(d_, "_NET_WM_STATE_MAXIMIZED_VERT", False));
    e.xclient.data.l[2] = static_cast<long>(XInternAtom(d_, "_NET_WM_STATE_MAXIMIZED_HORZ", False));
    e.xclient.data.l[3] = 1;
    XSendEvent(d_, DefaultRootWindow(d_), False, SubstructureRedirectMask | SubstructureNotifyMask, &e);
  }
  void carryOut(const Order& o) {
    if (o.state == web::WindowState::minimized) {
      XIconifyWindow(d_, xid_, DefaultScreen(d_));
    } else {
      XMapRaised(d_, xid_);
      maximize(o.state == web::WindowState::maximized);
      if (o.state == web::WindowState::normal)
        XMoveResizeWindow(d_, xid_, o.bounds.x, o.bounds.y, static_cast<unsigned>(o.bounds.width),
                          static_cast<unsigned>(o.bounds.height));
    }
    XSync(d_, False);
  }

  std::chrono::milliseconds lag_{0};
  const std::string marker_ = "pelmora-window-slow-" + std::to_string(::getpid());
  Display* d_ = nullptr;
  Window xid_ = 0;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<Order> orders_;
  bool stop_ = false;
  std::thread worker_;
};

// The system commands a window got (what the display reports as the user's doing), and where
// it was moved to.
std::vector<WPARAM> systemCommands;
std::vector<std::pair<int, int>> movedTo;
LRESULT commandCountingProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
  if (message == WM_SYSCOMMAND) systemCommands.push_back(wParam & 0xFFF0);
  if (message == WM_MOVE) movedTo.push_back({GET_X_LPARAM(lParam), GET_Y_LPARAM(lParam)});
  return DefWindowProc(hwnd, message, wParam, lParam);
}

// What the X server shows of a browser window, told apart from state alone: the browser on its way
// to what it was told, or the user. Each row: the placements asked and not shown yet, what was
// shown, what is shown now; whether that is the browser catching up, and the asks left after it.
TEST(AppWindowPlacements, AChangeOnTheWayToWhatWasAskedIsTheBrowsersAnyOtherTheUsers) {
  using desk::display::Placement;
  using S = web::WindowState;
  auto normal = [](int x, int y, int w, int h) { return Placement{S::normal, web::Rect{x, y, w, h}}; };
  const Placement maximized{S::maximized, {}}, minimized{S::minimized, {}};
  struct Row {
    const char* name;
    std::vector<Placement> asks;
    Placement before, now;
    bool catchingUp;
    std::vector<Placement> left;
  };
  const Placement a = normal(0, 0, 100, 100), r = normal(10, 20, 300, 200), r2 = normal(400, 20, 300, 200);
  const std::vector<Row> rows = {
      {"the asked place shown", {r}, a, r, true, {}},
      {"the place first, the size after", {r}, a, normal(10, 20, 100, 100), true, {r}},
      {"the size first, the place after", {r}, a, normal(0, 0, 300, 200), true, {r}},
      {"an older ask shown on the way to a newer one", {r, r2}, a, r, true, {r2}},
      {"the newer ask shown, the older one skipped", {r, r2}, a, r2, true, {}},
      {"a move elsewhere", {r}, a, normal(50, 60, 100, 100), false, {r}},
      {"a move to the asked place with another size", {r}, a, normal(10, 20, 120, 100), false, {r}},
      {"nothing asked", {}, a, r, false, {}},
      {"restored where the window manager had it, the asked place to come", {r}, minimized, a, true, {r}},
      {"a state nobody asked", {r}, a, minimized, false, {r}},
      {"the maximised state asked and shown", {maximized}, a, maximized, true, {}},
      {"the window manager's geometry before the maximised state", {maximized}, a, normal(0, 0, 1024, 740), true,
       {maximized}},
      {"a move while a minimise is asked", {minimized}, a, normal(50, 60, 100, 100), false, {minimized}},
      {"the asked place shown after the window manager's: the minimise before it passed", {minimized, r},
       normal(362, 284, 300, 200), r, true, {}},
      {"the same place asked twice in a row, shown once", {minimized, a, a, r}, minimized, a, true, {r}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::vector<Placement> asks = row.asks;
    EXPECT_EQ(desk::display::catchingUp(asks, row.before, row.now), row.catchingUp);
    ASSERT_EQ(asks.size(), row.left.size());
    for (size_t i = 0; i < asks.size(); ++i) {
      EXPECT_EQ(asks[i].state, row.left[i].state);
      EXPECT_EQ(asks[i].rect, row.left[i].rect);
    }
  }
  // What a change the browser was not on its way to tells of the user: each row the display's
  // before and now, the window as the program has it; the state the user chose, the place.
  using Doing = std::pair<std::optional<S>, std::optional<web::Rect>>;
  struct DoingRow {
    const char* name;
    Placement before, now, program;
    Doing doing;
  };
  const web::Rect moved{50, 60, 100, 100};
  const std::vector<DoingRow> doings = {
      {"minimised on the display", a, minimized, a, {S::minimized, std::nullopt}},
      {"restored on the display", minimized, r, minimized, {S::normal, std::nullopt}},
      {"maximised on the display", a, maximized, a, {S::maximized, std::nullopt}},
      {"moved on the display", a, normal(50, 60, 100, 100), a, {std::nullopt, moved}},
      // A browser under load: its window placed by the window manager while the window is
      // minimised and the browser has not shown it yet (the place was taken for a restore).
      {"moved while the window is minimised: no restore", a, normal(362, 284, 100, 100), minimized, {}},
      {"full screen of the display's own", a, {S::fullscreen, {}}, a, {}},
      {"the state the window has already", a, minimized, minimized, {}},
      {"an empty place", a, normal(50, 60, 0, 0), a, {}},
  };
  for (const DoingRow& row : doings) {
    SCOPED_TRACE(row.name);
    const auto doing = desk::display::usersDoing(row.before, row.now, row.program);
    EXPECT_EQ(doing.state, row.doing.first);
    EXPECT_EQ(doing.place, row.doing.second);
  }
  // The first sight of a window already where it was asked to be ends that ask and those before.
  std::vector<Placement> asks = {r, r2, normal(1, 1, 50, 50)};
  desk::display::firstSight(asks, r2);
  ASSERT_EQ(asks.size(), 1u);
  EXPECT_EQ(asks[0].rect, (web::Rect{1, 1, 50, 50}));
  desk::display::firstSight(asks, a);
  EXPECT_EQ(asks.size(), 1u);
}

// A browser that takes longer to follow the program than the display usually gives it: the state
// it still shows meanwhile is its lag, and does not come back to the window as the user's doing.
// What the user does once it has followed still comes back.
TEST(AppWindowHosting, ABrowserSlowToFollowIsNotTakenForTheUser) {
  pel_test::XvfbServer server;
  std::string error;
  ASSERT_TRUE(server.start(error, "1024x768x24")) << error;
  ASSERT_TRUE(server.startWindowManager(error)) << error;
  auto x = X11Connection::open(server.display(), error);
  ASSERT_TRUE(x) << error;
  WNDCLASSEX wc{};
  wc.lpfnWndProc = commandCountingProc;
  wc.lpszClassName = u"PelAppSlowHost";
  RegisterClassEx(&wc);
  auto host = AppWindows::start(x);
  auto browser = std::make_shared<SlowBrowserWindow>(server.display());
  ASSERT_TRUE(browser->made());
  auto pump = [](const std::function<bool()>& done, int ms) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!done() && std::chrono::steady_clock::now() < deadline) {
      MSG msg;
      while (PeekMessage(&msg, nullptr, 0, 0, PM_REMOVE)) DispatchMessage(&msg);
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return done();
  };
  std::atomic<bool> found{false};
  host->opened(browser, [&] { found = true; });
  ASSERT_TRUE(pump([&] { return found.load(); }, 10000));
  HWND top = nullptr;
  host->handOver(browser, [&] {
    // Without a frame, the browser window's place on the display is the window's own.
    top = CreateWindowEx(0, u"PelAppSlowHost", u"Slow", WS_POPUP, 100, 100, 300, 200, nullptr, nullptr, nullptr,
                         nullptr);
    ShowWindow(top, SW_SHOWNORMAL);
  });
  ASSERT_NE(top, nullptr);
  XWindowId xid = host->xWindowOf(top);
  ASSERT_NE(xid, 0u);
  auto hidden = [&] {
    auto states = x->states(xid);
    return std::find(states.begin(), states.end(), "_NET_WM_STATE_HIDDEN") != states.end();
  };
  pump([] { return false; }, 1500);  // shown where it was made
  browser->setLag(std::chrono::milliseconds(2000));

  ShowWindow(top, SW_MINIMIZE);
  ASSERT_TRUE(pump(hidden, 10000));
  pump([] { return false; }, 300);
  // Restored: for two seconds the browser window still shows minimised.
  ShowWindow(top, SW_RESTORE);
  EXPECT_TRUE(pump([&] { return !hidden(); }, 10000));
  pump([] { return false; }, 1000);
  EXPECT_FALSE(IsIconic(top));
  EXPECT_FALSE(hidden());
  // Moved and sized: for two seconds the browser window is still where it was.
  movedTo.clear();
  SetWindowPos(top, nullptr, 250, 180, 400, 260, SWP_NOZORDER);
  EXPECT_TRUE(pump([&] {
    XRect g;
    return x->geometry(xid, g) && g == XRect{250, 180, 400, 260};
  }, 10000));
  pump([] { return false; }, 1000);
  RECT r{};
  GetWindowRect(top, &r);
  EXPECT_EQ((std::vector<long>{r.left, r.top, r.right, r.bottom}), (std::vector<long>{250, 180, 650, 440}));
  EXPECT_EQ(movedTo, (std::vector<std::pair<int, int>>{{250, 180}})) << "the browser's lag moved the window back";
  EXPECT_EQ(systemCommands, std::vector<WPARAM>{}) << "the browser's lag came back as the user's doing";

  // The user minimises it on the display: the window follows.
  Display* d = XOpenDisplay(server.display().c_str());
  ASSERT_NE(d, nullptr);
  XIconifyWindow(d, xid, DefaultScreen(d));
  XFlush(d);
  EXPECT_TRUE(pump([&] { return IsIconic(top) != 0; }, 10000));
  EXPECT_EQ(systemCommands, std::vector<WPARAM>{SC_MINIMIZE});
  XCloseDisplay(d);
  DestroyWindow(top);
  host->stop();
}

TEST_F(AppWindowTest, EachWebviewIsAnAppWindowOfOneBrowserPlacedAndPaintedWithoutBrowserBars) {
  HWND first = showPage(u"Pelmora \u00e9t\u00e9", WS_OVERLAPPEDWINDOW, 0, {40, 50, 440, 350}, "#00c800");
  ASSERT_NE(first, nullptr);
  HWND second = showPage(u"Second", WS_POPUP, WS_EX_TOPMOST, {500, 100, 800, 400}, "#0000ff");
  ASSERT_NE(second, nullptr);

  XWindowId a = host_->xWindowOf(first), b = host_->xWindowOf(second);
  ASSERT_NE(a, 0u);
  ASSERT_NE(b, 0u);
  EXPECT_NE(a, b);
  // One browser process shows both.
  EXPECT_TRUE(loop_.runUntil([&] { return x_->findWindow(pid_, "Second") == b; }));

  EXPECT_TRUE(loop_.runUntil([&] { return geometryIs(a, {40, 50, 400, 300}) && geometryIs(b, {500, 100, 300, 300}); }));
  // The window's own text, not the page's, even after the page set its title.
  EXPECT_TRUE(loop_.runUntil([&] { return x_->title(a) == "Pelmora \xc3\xa9t\xc3\xa9" && x_->title(b) == "Second"; }));
  EXPECT_FALSE(x_->frameless(a));
  EXPECT_TRUE(x_->frameless(b));
  EXPECT_FALSE(x_->keepAbove(a));
  EXPECT_TRUE(x_->keepAbove(b));

  // Painted from the top edge down: no tab strip, address bar or warning bar above the page.
  EXPECT_TRUE(loop_.runUntil([&] {
    return pixel(45, 53) == 0x00c800 && pixel(240, 200) == 0x00c800 && pixel(435, 345) == 0x00c800 &&
           pixel(505, 103) == 0x0000ff && pixel(790, 390) == 0x0000ff;
  })) << std::hex << pixel(45, 53) << " " << pixel(240, 200) << " " << pixel(505, 103);
}

TEST_F(AppWindowTest, MovesBothWays) {
  HWND top = showPage(u"Moving", WS_OVERLAPPEDWINDOW, 0, {100, 100, 400, 300}, "#c80000");
  ASSERT_NE(top, nullptr);
  XWindowId xid = host_->xWindowOf(top);
  ASSERT_NE(xid, 0u);
  ASSERT_TRUE(loop_.runUntil([&] { return geometryIs(xid, {100, 100, 300, 200}); }));

  // The program moves and sizes its window: the browser window follows.
  SetWindowPos(top, nullptr, 200, 150, 500, 350, SWP_NOZORDER);
  EXPECT_TRUE(loop_.runUntil([&] { return geometryIs(xid, {200, 150, 500, 350}); }));

  // Someone else moves the browser window (a user, its window manager): the window follows.
  ASSERT_TRUE(x_->moveResize(xid, {20, 30, 360, 240}));
  EXPECT_TRUE(loop_.runUntil([&] {
    RECT r{};
    GetWindowRect(top, &r);
    return r.left == 20 && r.top == 30 && r.right == 380 && r.bottom == 270;
  }));
  // And stays there: the window's change does not send it back (a send-back would come from the
  // loop, so it runs meanwhile; a slow machine can only make this pass).
  loop_.runUntil([] { return false; }, 1000);
  EXPECT_TRUE(geometryIs(xid, {20, 30, 360, 240}));
}

TEST_F(AppWindowTest, AClosedWebviewTakesItsWindowAway) {
  HWND top = showPage(u"Closing", WS_OVERLAPPEDWINDOW, 0, {100, 100, 400, 300}, "#c80000");
  ASSERT_NE(top, nullptr);
  XWindowId xid = host_->xWindowOf(top);
  ASSERT_NE(xid, 0u);
  ASSERT_TRUE(x_->mapped(xid));
  webviews_.front()->close();
  DestroyWindow(top);
  EXPECT_TRUE(loop_.runUntil([&] { return !x_->mapped(xid); }));
  EXPECT_EQ(host_->xWindowOf(top), 0u);
}

TEST_F(AppWindowTest, AUsersCloseOfTheBrowserWindowReachesTheWindowsCloseHandling) {
  HWND top = showPage(u"Closed by the user", WS_OVERLAPPEDWINDOW, 0, {100, 100, 400, 300}, "#c80000");
  ASSERT_NE(top, nullptr);
  XWindowId xid = host_->xWindowOf(top);
  ASSERT_NE(xid, 0u);
  closeMessages.clear();
  // As a window manager's close button does.
  ASSERT_TRUE(x_->requestClose(xid));
  EXPECT_TRUE(loop_.runUntil([&] { return !closeMessages.empty(); }));
  // The window's procedure kept it: only its own close handling decides.
  EXPECT_TRUE(IsWindow(top));
}

TEST_F(AppWindowTest, AWindowOwnedByAnotherIsTransientForItsBrowserWindow) {
  HWND owner = showPage(u"Owner", WS_OVERLAPPEDWINDOW, 0, {50, 50, 450, 350}, "#c80000");
  ASSERT_NE(owner, nullptr);
  HWND owned = showPage(u"Owned", WS_POPUP | WS_CAPTION, 0, {100, 100, 400, 300}, "#0000c8");
  ASSERT_NE(owned, nullptr);
  XWindowId xOwner = host_->xWindowOf(owner), xOwned = host_->xWindowOf(owned);
  ASSERT_NE(xOwner, 0u);
  ASSERT_NE(xOwned, 0u);
  auto transientFor = [&](XWindowId w) {
    Window to = 0;
    return XGetTransientForHint(raw_, w, &to) ? to : Window(0);
  };
  loop_.runUntil([] { return false; }, 500);
  EXPECT_EQ(transientFor(xOwned), 0u);

  // The program gives the window an owner, then takes it away again.
  SetWindowLongPtr(owned, GWLP_HWNDPARENT, reinterpret_cast<LONG_PTR>(owner));
  EXPECT_TRUE(loop_.runUntil([&] { return transientFor(xOwned) == xOwner; }));
  EXPECT_EQ(transientFor(xOwner), 0u);
  SetWindowLongPtr(owned, GWLP_HWNDPARENT, 0);
  EXPECT_TRUE(loop_.runUntil([&] { return transientFor(xOwned) == 0u; }));
}

// The browser's own list of its pages: what lives in the browser whatever the program believes.
class AppWindowTargetsTest : public AppWindowTest {
 protected:
  // The ids and URLs of the browser's page targets; null when the browser did not say.
  nlohmann::json pages() {
    bool done = false;
    nlohmann::json found;
    static_cast<web::ChromiumEnvironment&>(*env_).listPages([&](std::vector<std::string> list) {
      done = true;
      found = list;
    });
    loop_.runUntil([&] { return done; }, 10000);
    return done ? found : nlohmann::json();
  }
};

// Windows made and closed in every rhythm a program has (closed as soon as they are handed over,
// while their page loads, after it ran, and the next asked for before the last close is answered)
// leave exactly the live windows' pages in the browser.
TEST_F(AppWindowTargetsTest, ClosedWebviewsLeaveNoPageInTheBrowser) {
  HWND main = showPage(u"Main", WS_OVERLAPPEDWINDOW, 0, {40, 40, 340, 240}, "#00c800");
  ASSERT_NE(main, nullptr);
  nlohmann::json left = pages();
  ASSERT_TRUE(left.is_array() && left.size() == 1) << left;
  // As the webview host does: the page's own window inside the program's window.
  auto create = [&](HWND top) -> std::shared_ptr<web::Webview> {
    std::shared_ptr<web::Webview> view;
    bool done = false;
    env_->createWebview([&, top](web::Result r, std::shared_ptr<web::Webview> w) {
      done = true;
      EXPECT_EQ(r, web::Result::ok) << web::resultName(r);
      view = std::move(w);
      if (view) CreateWindowEx(0, u"PelAppContent", u"", WS_CHILD | WS_VISIBLE, 0, 0, 0, 0, top, nullptr, nullptr, nullptr);
    });
    loop_.runUntil([&] { return done; });
    return view;
  };
  for (int cycle = 0; cycle < 12; ++cycle) {
    SCOPED_TRACE(cycle);
    HWND top = CreateWindowEx(0, u"PelAppHost", u"Cycle", WS_OVERLAPPEDWINDOW, 400, 100, 300, 200, nullptr, nullptr,
                              nullptr, nullptr);
    ShowWindow(top, SW_SHOWNORMAL);
    std::shared_ptr<web::Webview> view = create(top);
    ASSERT_TRUE(view);
    switch (cycle % 4) {
      case 0:  // closed as soon as it is there
        break;
      case 1:  // closed while its page loads
        view->navigateToString("<html><body style='background:#0000c8'>loading</body></html>");
        break;
      case 2:  // closed after its page ran
        view->navigateToString("<html><body><script>window.ran = 1</script></body></html>");
        ASSERT_TRUE(loop_.runUntil([&] { return evaluate(view, "window.ran") == "1"; }));
        break;
      case 3: {  // the next window is asked for in the same turn as this one's close
        view->close();
        view = create(top);
        ASSERT_TRUE(view);
        break;
      }
    }
    view->close();
    DestroyWindow(top);
  }
  EXPECT_TRUE(loop_.runUntil([&] {
    left = pages();
    return left.is_array() && left.size() == 1;
  }, 20000)) << "the browser still has " << left;
  // The live window still answers, and one more window can be made from it.
  EXPECT_EQ(evaluate(webviews_.front(), "1 + 1"), "2");
  HWND last = showPage(u"Last", WS_OVERLAPPEDWINDOW, 0, {400, 100, 700, 300}, "#0000c8");
  EXPECT_NE(last, nullptr);
  EXPECT_TRUE(loop_.runUntil([&] {
    left = pages();
    return left.is_array() && left.size() == 2;
  }, 20000)) << left;
}

// What only a window manager does: show states.
class AppWindowManagedTest : public AppWindowTest {
 protected:
  void SetUp() override {
    windowManager_ = true;
    AppWindowTest::SetUp();
  }
};

TEST_F(AppWindowManagedTest, ShowStatesGoBothWays) {
  HWND top = showPage(u"States", WS_OVERLAPPEDWINDOW, 0, {100, 100, 500, 400}, "#c80000");
  ASSERT_NE(top, nullptr);
  XWindowId xid = host_->xWindowOf(top);
  ASSERT_NE(xid, 0u);
  const char* kVert = "_NET_WM_STATE_MAXIMIZED_VERT";
  const char* kHidden = "_NET_WM_STATE_HIDDEN";

  // The program's show states reach the browser window.
  ShowWindow(top, SW_MAXIMIZE);
  EXPECT_TRUE(loop_.runUntil([&] { return hasState(xid, kVert); }));
  ShowWindow(top, SW_MINIMIZE);
  EXPECT_TRUE(loop_.runUntil([&] { return hasState(xid, kHidden); }));
  // Restored from minimised it is maximised again, as it was; restored once more it is normal.
  ShowWindow(top, SW_RESTORE);
  EXPECT_TRUE(loop_.runUntil([&] { return !hasState(xid, kHidden) && hasState(xid, kVert); }));
  ShowWindow(top, SW_RESTORE);
  EXPECT_TRUE(loop_.runUntil([&] { return !hasState(xid, kHidden) && !hasState(xid, kVert); }));

  // What the user does through the window manager reaches the window.
  loop_.runUntil([] { return false; }, 1200);  // past the time the browser is given to follow
  Display* d = raw_;
  XEvent e{};
  e.xclient.type = ClientMessage;
  e.xclient.window = xid;
  e.xclient.message_type = XInternAtom(d, "_NET_WM_STATE", False);
  e.xclient.format = 32;
  e.xclient.data.l[0] = 1;  // add
  e.xclient.data.l[1] = static_cast<long>(XInternAtom(d, kVert, False));
  e.xclient.data.l[2] = static_cast<long>(XInternAtom(d, "_NET_WM_STATE_MAXIMIZED_HORZ", False));
  e.xclient.data.l[3] = 1;
  XSendEvent(d, DefaultRootWindow(d), False, SubstructureRedirectMask | SubstructureNotifyMask, &e);
  XFlush(d);
  EXPECT_TRUE(loop_.runUntil([&] { return IsZoomed(top) != 0; }));
  loop_.runUntil([] { return false; }, 1200);
  XIconifyWindow(d, xid, DefaultScreen(d));
  XFlush(d);
  EXPECT_TRUE(loop_.runUntil([&] { return IsIconic(top) != 0; }));
}

TEST_F(AppWindowManagedTest, ADragOnThePagesTitleBarMovesTheFramelessWindow) {
  // The page forwards its left presses and releases to the window, as the mouse forwarding does.
  const std::string forwarding =
      "<div style='height:30px;background:#202020'></div><script>"
      "for (const t of ['mousedown', 'mouseup']) document.addEventListener(t, e => { if (e.button === 0) "
      "chrome.webview.postMessage({type: t, x: e.clientX, y: e.clientY}); });</script>";
  HWND top = showPage(u"Dragged", WS_POPUP, 0, {100, 100, 500, 400}, "#00c800", u"PelAppDragHost", forwarding);
  ASSERT_NE(top, nullptr);
  web::WebviewEvents events;
  events.webMessageReceived = [top](const web::WebMessage& m) {
    auto number = [&](const char* key) {
      auto at = m.json.find(std::string("\"") + key + "\":");
      return at == std::string::npos ? 0 : std::atoi(m.json.c_str() + at + std::strlen(key) + 3);
    };
    UINT message = m.json.find("mousedown") != std::string::npos ? WM_LBUTTONDOWN : WM_LBUTTONUP;
    PostMessage(top, message, 0, MAKELPARAM(number("x"), number("y")));
  };
  webviews_.back()->setEvents(events);
  XWindowId xid = host_->xWindowOf(top);
  ASSERT_NE(xid, 0u);
  EXPECT_TRUE(x_->frameless(xid));
  ASSERT_TRUE(loop_.runUntil([&] { return geometryIs(xid, {100, 100, 400, 300}) && pixel(300, 300) == 0x00c800; }));
  loop_.runUntil([] { return false; }, 1000);  // the page's script is in place

  // Press on the bar, hold, move in steps, release: as a person drags it.
  Display* d = raw_;
  auto pointerTo = [&](int px, int py) {
    XTestFakeMotionEvent(d, -1, px, py, CurrentTime);
    XFlush(d);
  };
  pointerTo(150, 110);
  loop_.runUntil([] { return false; }, 100);
  XTestFakeButtonEvent(d, 1, True, CurrentTime);
  XFlush(d);
  loop_.runUntil([] { return false; }, 400);
  for (int step = 1; step <= 10; ++step) {
    pointerTo(150 + 12 * step, 110 + 8 * step);
    loop_.runUntil([] { return false; }, 60);
  }
  loop_.runUntil([] { return false; }, 300);
  XTestFakeButtonEvent(d, 1, False, CurrentTime);
  XFlush(d);

  // The X window, under the window manager, and the desk window are where the drag left them.
  EXPECT_TRUE(loop_.runUntil([&] { return geometryIs(xid, {220, 180, 400, 300}); }, 10000));
  RECT r{};
  GetWindowRect(top, &r);
  EXPECT_EQ(r.left, 220);
  EXPECT_EQ(r.top, 180);
  EXPECT_GT(drag.moves, 1);
  EXPECT_TRUE(loop_.runUntil([&] { return GetCapture() == nullptr; }));
  EXPECT_TRUE(loop_.runUntil([&] { return pixel(225, 185) == 0x202020 && pixel(500, 400) == 0x00c800; }));

  // Moves of the pointer after the release leave the window where it is.
  pointerTo(600, 600);
  loop_.runUntil([] { return false; }, 500);
  EXPECT_TRUE(geometryIs(xid, {220, 180, 400, 300}));
}

// A modal window over a viewer: the viewer's page takes no click and no key while the modal
// window keeps its owner disabled, and takes them again once the owner is enabled.
TEST_F(AppWindowManagedTest, AModalWindowKeepsClicksAndKeysFromItsOwnersPage) {
  const std::string counting =
      "<script>window.got = []; for (const t of ['mousedown', 'keydown']) "
      "document.addEventListener(t, () => got.push(t));</script>";
  HWND viewer = showPage(u"Viewer", WS_OVERLAPPEDWINDOW, 0, {40, 60, 440, 360}, "#c80000", u"PelAppHost", counting);
  ASSERT_NE(viewer, nullptr);
  auto viewerPage = webviews_.back();
  ASSERT_TRUE(loop_.runUntil([&] { return pixel(240, 220) == 0xc80000; }));
  // As a modal window is shown: the owner disabled, the dialog owned by it.
  EnableWindow(viewer, 0);
  HWND dialog = showPage(u"Dialog", WS_OVERLAPPEDWINDOW, 0, {560, 60, 860, 360}, "#0000c8", u"PelAppHost", counting);
  ASSERT_NE(dialog, nullptr);
  SetWindowLongPtr(dialog, GWLP_HWNDPARENT, reinterpret_cast<LONG_PTR>(viewer));
  auto dialogPage = webviews_.back();
  ASSERT_TRUE(loop_.runUntil([&] { return pixel(700, 220) == 0x0000c8; }));
  auto got = [&](const std::shared_ptr<web::Webview>& page) { return evaluate(page, "got.slice().sort().join()"); };
  ASSERT_EQ(got(viewerPage), "\"\"");

  // A click and a key on the viewer, then on the dialog: only the dialog's reach its page.
  clickAt(240, 220);
  typeKey(XK_a);
  loop_.runUntil([] { return false; }, 200);
  clickAt(700, 220);
  // The window manager gives the clicked window the keyboard: a key typed before it did would go
  // to the window that had it, as it would for a person typing that fast.
  EXPECT_TRUE(loop_.runUntil([&] { return focusIsIn(host_->xWindowOf(dialog)); }, 10000));
  typeKey(XK_b);
  // The key typed over the viewer may reach the dialog, the active window, as it would on any
  // desktop; what matters is that the viewer's page has none of it.
  auto kinds = [&](const std::shared_ptr<web::Webview>& page) {
    return evaluate(page, "[...new Set(got)].sort().join()");
  };
  EXPECT_TRUE(loop_.runUntil([&] { return kinds(dialogPage) == "\"keydown,mousedown\""; }, 10000))
      << got(dialogPage);
  EXPECT_EQ(got(viewerPage), "\"\"");

  // The modal window ends: the viewer's page takes input again.
  EnableWindow(viewer, 1);
  DestroyWindow(dialog);
  loop_.runUntil([] { return false; }, 300);
  clickAt(240, 220);
  EXPECT_TRUE(loop_.runUntil([&] { return focusIsIn(host_->xWindowOf(viewer)); }, 10000));
  typeKey(XK_a);
  EXPECT_TRUE(loop_.runUntil([&] { return got(viewerPage) == "\"keydown,mousedown\""; }, 10000))
      << got(viewerPage);
}

// The browser writes its own size hints whenever its bounds change: a window without sizing
// border keeps its fixed size on the display all the same.
TEST_F(AppWindowManagedTest, AWindowThatCannotBeResizedStaysFixedWhenTheBrowserRewritesItsHints) {
  HWND fixed = showPage(u"Fixed", WS_OVERLAPPEDWINDOW & ~WS_THICKFRAME, 0, {100, 100, 500, 400}, "#00c800");
  ASSERT_NE(fixed, nullptr);
  XWindowId xid = host_->xWindowOf(fixed);
  ASSERT_NE(xid, 0u);
  auto limits = [&] {
    XSizeHints h{};
    long supplied = 0;
    XGetWMNormalHints(raw_, xid, &h, &supplied);
    return std::vector<int>{h.flags & PMinSize ? h.min_width : 0, h.flags & PMinSize ? h.min_height : 0,
                            h.flags & PMaxSize ? h.max_width : 0, h.flags & PMaxSize ? h.max_height : 0};
  };
  EXPECT_TRUE(loop_.runUntil([&] { return limits() == std::vector<int>{400, 300, 400, 300}; }, 10000));
  // Moved and sized by the program: the browser takes its new bounds and rewrites its hints.
  SetWindowPos(fixed, nullptr, 150, 120, 420, 320, SWP_NOZORDER);
  EXPECT_TRUE(loop_.runUntil([&] { return geometryIs(xid, {150, 120, 420, 320}); }, 10000));
  EXPECT_TRUE(loop_.runUntil([&] { return limits() == std::vector<int>{420, 320, 420, 320}; }, 10000));
  loop_.runUntil([] { return false; }, 500);
  EXPECT_EQ(limits(), (std::vector<int>{420, 320, 420, 320}));
}

TEST_F(AppWindowManagedTest, TheUsersActivationOnTheDisplayReachesTheWindows) {
  HWND a = showPage(u"First", WS_OVERLAPPEDWINDOW, 0, {50, 50, 400, 350}, "#c80000", u"PelAppActivationHost");
  HWND b = showPage(u"Second", WS_OVERLAPPEDWINDOW, 0, {450, 50, 800, 350}, "#0000c8", u"PelAppActivationHost");
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  XWindowId xa = host_->xWindowOf(a), xb = host_->xWindowOf(b);
  ASSERT_NE(xa, 0u);
  ASSERT_NE(xb, 0u);
  SetForegroundWindow(a);
  loop_.runUntil([] { return false; }, 1500);  // past the time the display is given to follow
  ASSERT_EQ(GetForegroundWindow(), a);
  activations.clear();

  // The user picks the second window: it is activated, the first deactivated.
  activateAsUser(xb);
  EXPECT_TRUE(loop_.runUntil([&] { return GetForegroundWindow() == b; }, 10000));
  using Seen = std::vector<std::pair<UINT, WPARAM>>;
  auto has = [](const Seen& seen, UINT message, WPARAM w) {
    return std::find(seen.begin(), seen.end(), std::make_pair(message, w)) != seen.end();
  };
  EXPECT_TRUE(has(activations[b], WM_ACTIVATE, WA_ACTIVE));
  EXPECT_TRUE(has(activations[b], WM_NCACTIVATE, 1));
  EXPECT_TRUE(has(activations[a], WM_ACTIVATE, WA_INACTIVE));
  EXPECT_TRUE(has(activations[a], WM_NCACTIVATE, 0));
  // And it stays so: the program's answer does not bring the first one back.
  loop_.runUntil([] { return false; }, 1500);
  EXPECT_EQ(GetForegroundWindow(), b);

  // Another program's window takes the activation: none of the program's windows is active.
  // (The window manager may already activate it when it is mapped.)
  Display* d = raw_;
  activations.clear();
  Window other = XCreateSimpleWindow(d, DefaultRootWindow(d), 300, 400, 200, 150, 0, 0, 0xffffff);
  XMapWindow(d, other);
  XFlush(d);
  loop_.runUntil([] { return false; }, 300);
  activateAsUser(other);
  EXPECT_TRUE(loop_.runUntil([&] { return GetForegroundWindow() == nullptr; }, 10000));
  EXPECT_TRUE(has(activations[b], WM_NCACTIVATE, 0));
  EXPECT_TRUE(has(activations[b], WM_ACTIVATE, WA_INACTIVE));

  // Back to the first window from the display.
  activateAsUser(xa);
  EXPECT_TRUE(loop_.runUntil([&] { return GetForegroundWindow() == a; }, 10000));
  XDestroyWindow(d, other);
  XFlush(d);
}

// A page the user typed into, in a window whose close handling asks the page.
class AppWindowCloseTest : public AppWindowManagedTest {
 protected:
  void SetUp() override {
    AppWindowManagedTest::SetUp();
    closesAsked = 0;
    askPage = nullptr;
  }
  void TearDown() override {
    askPage = nullptr;
    AppWindowManagedTest::TearDown();
  }

  // Shows the editor page; with `used`, the user clicks into its field and types.
  HWND showEditor(XWindowId& xid, bool used = true) {
    const std::string editor =
        "<input id=text style='width:300px;height:40px;font-size:20px'><script>window.keepOpen = true; "
        "window.asked = 0;</script>";
    HWND top = showPage(u"Editor", WS_OVERLAPPEDWINDOW, 0, {100, 100, 500, 400}, "#00c800", u"PelAppAskingHost",
                        editor);
    if (!top) return nullptr;
    xid = host_->xWindowOf(top);
    if (!xid || !loop_.runUntil([&] { return x_->geometry(xid, geometry_) && evaluate(view(), "window.asked") == "0"; }))
      return nullptr;
    if (used) use("unsaved");
    return top;
  }

  // The user clicks into the field and types `text` at its end (again, from where the field
  // was, when the keys went nowhere: the window may take the keyboard a moment after the click).
  void use(const std::string& text) {
    std::string before;
    for (int attempt = 0; attempt < 5; ++attempt) {
      clickAt(geometry_.x + 100, geometry_.y + 20);
      if (!loop_.runUntil([&] { return evaluate(view(), "document.activeElement.id") == "\"text\""; }, 2000)) continue;
      if (attempt == 0) before = evaluate(view(), "text.value");
      if (before.size() < 2) before = "\"\"";
      else evaluate(view(), "text.value = " + before);
      for (char c : text) typeKey(XStringToKeysym(std::string(1, c).c_str()));
      std::string want = before.substr(0, before.size() - 1) + text + "\"";
      if (loop_.runUntil([&] { return evaluate(view(), "text.value") == want; }, 3000)) return;
    }
  }

  std::shared_ptr<web::Webview> view() { return webviews_.back(); }
  XRect geometry_;
};

TEST_F(AppWindowCloseTest, TheUsersCloseAsksThePageWhileItRunsAndTheWindowGoesOnlyWhenThePageLetsIt) {
  XWindowId xid = 0;
  HWND top = showEditor(xid);
  ASSERT_NE(top, nullptr);
  ASSERT_TRUE(loop_.runUntil([&] { return evaluate(view(), "text.value") == "\"unsaved\""; }));
  // The page's will-close listener: it is told, and keeps the window while `keepOpen` holds.
  std::shared_ptr<web::Webview> page = view();
  askPage = [this, page](HWND hwnd) {
    page->executeScript("++window.asked; window.keepOpen", [this, page, hwnd](web::Result, const std::string& keep) {
      if (keep != "false") return;
      page->close();
      webviews_.clear();
      DestroyWindow(hwnd);
    });
  };

  // Closed on the desktop while the page holds unsaved text: the page is asked and keeps it all.
  // Where the browser would put its own question, the page shows: the question is answered as
  // soon as it is asked (on a heavily loaded machine the browser may paint it for a moment
  // before the answer reaches it, never for longer).
  const int midX = geometry_.x + geometry_.width / 2, questionY = geometry_.y + 60;
  ASSERT_EQ(pixel(midX, questionY), 0x00c800u);
  int covered = 0;
  auto lastCovered = std::chrono::steady_clock::now() - std::chrono::hours(1);
  auto look = [&] {
    if (pixel(midX, questionY) != 0x00c800u) {
      ++covered;
      lastCovered = std::chrono::steady_clock::now();
    }
    return false;
  };
  ASSERT_TRUE(x_->requestClose(xid));
  ASSERT_TRUE(loop_.runUntil([&] { return look() || evaluate(page, "window.asked") == "1"; }));
  loop_.runUntil(look, 1500);
  EXPECT_LT(lastCovered, std::chrono::steady_clock::now() - std::chrono::milliseconds(1000))
      << "the browser's own question stayed over the page (" << covered << " looks)";
  EXPECT_EQ(pixel(midX, questionY), 0x00c800u);
  EXPECT_EQ(closesAsked, 1);
  EXPECT_TRUE(IsWindow(top));
  EXPECT_FALSE(page->closed());
  EXPECT_TRUE(x_->mapped(xid));
  EXPECT_EQ(evaluate(page, "text.value"), "\"unsaved\"");

  // Asked once more, the page keeps it again; then it lets the window go.
  ASSERT_TRUE(x_->requestClose(xid));
  ASSERT_TRUE(loop_.runUntil([&] { return evaluate(page, "window.asked") == "2"; }));
  EXPECT_TRUE(IsWindow(top));
  ASSERT_EQ(evaluate(page, "window.keepOpen = false"), "false");
  ASSERT_TRUE(x_->requestClose(xid));
  EXPECT_TRUE(loop_.runUntil([&] { return !IsWindow(top); }));
  EXPECT_EQ(closesAsked, 3);
  EXPECT_TRUE(loop_.runUntil([&] { return !x_->mapped(xid); }));
  EXPECT_EQ(host_->xWindowOf(top), 0u);
}

TEST_F(AppWindowCloseTest, APageTheUserNeverTouchedIsAskedToo) {
  XWindowId xid = 0;
  HWND top = showEditor(xid, false);
  ASSERT_NE(top, nullptr);
  std::shared_ptr<web::Webview> page = view();
  askPage = [page](HWND) { page->executeScript("++window.asked", nullptr); };
  ASSERT_TRUE(x_->requestClose(xid));
  EXPECT_TRUE(loop_.runUntil([&] { return evaluate(page, "window.asked") == "1"; }));
  EXPECT_EQ(closesAsked, 1);
  EXPECT_TRUE(IsWindow(top));
  EXPECT_FALSE(page->closed());
  EXPECT_TRUE(x_->mapped(xid));
}

TEST_F(AppWindowCloseTest, ReloadsAndNavigationsOfAUsedPageGoOnWithoutAskingTheWindow) {
  XWindowId xid = 0;
  HWND top = showEditor(xid);
  ASSERT_NE(top, nullptr);
  struct Case {
    const char* name;
    std::function<void()> leave;
    bool green = true;  // the page it leaves for
  };
  const std::vector<Case> cases = {
      {"the owner navigates", [&] { view()->navigateToString(
                                      "<body style='margin:0;background:#00c800'><input id=text "
                                      "style='width:300px;height:40px'><script>window.asked = 0</script>"); }},
      {"the user presses F5", [&] { typeKey(XK_F5); }},
      // Last: the blank page has no field for another case.
      {"the page leaves for another document", [&] { view()->executeScript("location.href = 'about:blank'", nullptr); }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(loop_.runUntil([&] { return evaluate(view(), "!!window.text && window.asked === 0") == "true"; }));
    use("x");
    ASSERT_TRUE(loop_.runUntil([&] { return evaluate(view(), "text.value").find('x') != std::string::npos; }));
    ASSERT_EQ(evaluate(view(), "window.mark = 1"), "1");
    c.leave();
    // A new document, with nothing held and nothing shown.
    EXPECT_TRUE(loop_.runUntil([&] { return evaluate(view(), "window.mark === undefined") == "true"; }));
    EXPECT_EQ(closesAsked, 0);
    EXPECT_FALSE(view()->closed());
    EXPECT_TRUE(IsWindow(top));
    // No question of the browser's on the window: the new page shows as it is.
    if (c.green) {
      EXPECT_TRUE(loop_.runUntil([&] { return pixel(geometry_.x + geometry_.width / 2, geometry_.y + 60) == 0x00c800u; }));
    }
  }
}

}  // namespace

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

TEST_F(SealedWindowTest, BrowserKeysReachThePageAndNothingOfTheBrowserOpensOrCloses) {
  HWND top = showSealed(u"Keys", {100, 100, 600, 450}, "<input id=field>");
  ASSERT_NE(top, nullptr);
  HWND other = showSealed(u"Other", {620, 100, 900, 400});
  ASSERT_NE(other, nullptr);
  auto view = webviews_.front();
  XWindowId xid = host_->xWindowOf(top), xOther = host_->xWindowOf(other);
  ASSERT_NE(xid, 0u);
  ASSERT_NE(xOther, 0u);
  XRect g;
  ASSERT_TRUE(x_->geometry(xid, g));
  clickAt(g.x + 200, g.y + 200);
  ASSERT_TRUE(loop_.runUntil([&] { return evaluate(view, "document.hasFocus()") == "true"; }));
  watchMaps();
  closeMessages.clear();

  struct Row {
    const char* name;
    std::vector<KeySym> keys;
    // Chromium keeps the key for itself before any page sees it (a reserved accelerator): the
    // page may miss it; nothing of the browser's may follow all the same.
    bool browserFirst = false;
  };
  const std::vector<Row> table = {
      {"quit", {XK_Control_L, XK_Shift_L, XK_q}, true},
      {"new tab", {XK_Control_L, XK_t}},
      {"new window", {XK_Control_L, XK_n}},
      {"incognito window", {XK_Control_L, XK_Shift_L, XK_n}},
      {"reopen tab", {XK_Control_L, XK_Shift_L, XK_t}},
      {"save page", {XK_Control_L, XK_s}},
      {"print", {XK_Control_L, XK_p}},
      {"find", {XK_Control_L, XK_f}},
      {"find next", {XK_F3}},
      {"history", {XK_Control_L, XK_h}},
      {"downloads", {XK_Control_L, XK_j}},
      {"open file", {XK_Control_L, XK_o}},
      {"bookmark", {XK_Control_L, XK_d}},
      {"bookmarks manager", {XK_Control_L, XK_Shift_L, XK_o}},
      {"address bar", {XK_Control_L, XK_l}},
      {"search", {XK_Control_L, XK_k}},
      {"reload", {XK_Control_L, XK_r}},
      {"reload key", {XK_F5}},
      {"hard reload", {XK_Control_L, XK_F5}},
      {"full screen", {XK_F11}},
      {"help", {XK_F1}},
      {"caret browsing", {XK_F7}},
      {"menu", {XK_F10}},
      {"toolbar focus", {XK_F6}},
      {"developer tools", {XK_F12}},
      {"inspector", {XK_Control_L, XK_Shift_L, XK_i}},
      {"console", {XK_Control_L, XK_Shift_L, XK_j}},
      {"inspect element", {XK_Control_L, XK_Shift_L, XK_c}},
      {"page source", {XK_Control_L, XK_u}},
      {"zoom in", {XK_Control_L, XK_equal}},
      {"zoom in with plus", {XK_Control_L, XK_Shift_L, XK_plus}},
      {"zoom in on the keypad", {XK_Control_L, XK_KP_Add}},
      {"zoom out", {XK_Control_L, XK_minus}},
      {"zoom reset", {XK_Control_L, XK_0}},
      {"back", {XK_Alt_L, XK_Left}},
      {"home", {XK_Alt_L, XK_Home}},
      {"app menu", {XK_Alt_L, XK_f}},
      {"next tab", {XK_Control_L, XK_Tab}},
      {"tab by number", {XK_Control_L, XK_1}},
      {"clear browsing data", {XK_Control_L, XK_Shift_L, XK_Delete}},
      {"bookmarks bar", {XK_Control_L, XK_Shift_L, XK_b}},
      {"task manager", {XK_Shift_L, XK_Escape}},
  };
  const std::vector<XWindowId> ours{xid, xOther};
  for (const Row& row : table) {
    SCOPED_TRACE(row.name);
    size_t before = seenCount(view);
    chord(row.keys);
    const bool seen = loop_.runUntil([&] { return seenCount(view) >= before + row.keys.size(); }, 10000);
    EXPECT_TRUE(seen || row.browserFirst) << "the page did not see the keys";
    EXPECT_EQ(foreignMaps(ours), std::vector<Window>{});
    ASSERT_TRUE(env_->browserAlive());
    ASSERT_TRUE(geometryIs(xid, g) || x_->geometry(xid, g)) << "the window is gone";
    ASSERT_EQ(evaluate(view, "window.sentinel"), "1") << "the page was reloaded or left";
  }
  // Ctrl+wheel does not zoom either.
  XTestFakeKeyEvent(raw_, XKeysymToKeycode(raw_, XK_Control_L), True, CurrentTime);
  XTestFakeButtonEvent(raw_, 4, True, CurrentTime);
  XTestFakeButtonEvent(raw_, 4, False, CurrentTime);
  XTestFakeKeyEvent(raw_, XKeysymToKeycode(raw_, XK_Control_L), False, CurrentTime);
  XFlush(raw_);
  EXPECT_TRUE(loop_.runUntil([&] { return evaluate(view, "seen.includes('wheel')") == "true"; }));
  // A round trip through the browser: whatever a key started has shown by now.
  HWND late = showSealed(u"Late", {300, 300, 500, 500});
  ASSERT_NE(late, nullptr);
  EXPECT_EQ(foreignMaps({xid, xOther, host_->xWindowOf(late)}), std::vector<Window>{});
  EXPECT_EQ(evaluate(view, "String(devicePixelRatio)"), "\"1\"");
  EXPECT_EQ(evaluate(view, "document.fullscreenElement === null && innerHeight < screen.height"), "true");
  EXPECT_TRUE(IsWindow(top) && IsWindow(other));
  EXPECT_TRUE(closeMessages.empty());

  // Ctrl+W and Alt+F4 go through the window's close handling, which keeps it here.
  for (auto keys : {std::vector<KeySym>{XK_Control_L, XK_w}, std::vector<KeySym>{XK_Alt_L, XK_F4}}) {
    closeMessages.clear();
    chord(keys);
    EXPECT_TRUE(loop_.runUntil([&] { return !closeMessages.empty(); }));
    EXPECT_TRUE(IsWindow(top));
    EXPECT_EQ(evaluate(view, "window.sentinel"), "1");
  }
}

TEST_F(SealedWindowTest, TheWindowsCarryTheProgramsClass) {
  // The browser's launch window, and one it opened for the program.
  HWND first = showSealed(u"Class", {100, 100, 400, 300});
  ASSERT_NE(first, nullptr);
  HWND second = showSealed(u"Second", {500, 100, 800, 300});
  ASSERT_NE(second, nullptr);
  for (HWND top : {first, second}) {
    XClassHint hint{};
    ASSERT_TRUE(XGetClassHint(raw_, host_->xWindowOf(top), &hint));
    EXPECT_STREQ(hint.res_name, "pelmora");
    EXPECT_STREQ(hint.res_class, "Pelmora");
    XFree(hint.res_name);
    XFree(hint.res_class);
  }
}

// The browser's own context menu never shows. On a selection or in a field the program is asked
// for its menu with the editing items, and the item chosen does its job in the page; elsewhere,
// or when the page turns the menu off, nothing is asked.
TEST_F(SealedWindowTest, RightClicksAskTheProgramsMenuWithTheEditingItemsOnly) {
  struct Asked {
    std::vector<std::string> items;
    std::string choose;
  };
  std::vector<Asked> asked;
  std::string choose;
  web::setContextMenuPresenter([&](const std::shared_ptr<web::AppWindow>&,
                                   const std::vector<web::ContextMenuItem>& items,
                                   std::function<void(const std::string&)> chosen) {
    Asked a;
    for (auto& i : items) a.items.push_back(i.name);
    a.choose = choose;
    asked.push_back(a);
    if (!choose.empty()) chosen(choose);
  });
  HWND top = showSealed(u"Menu", {100, 100, 600, 450},
                        "<p id=text style='font-size:30px;margin:0'>Pelmora words</p>"
                        "<input id=field value='typed' style='position:absolute;left:20px;top:200px'>"
                        "<div id=off style='position:absolute;left:300px;top:200px;width:100px;height:50px'></div>"
                        "<script>off.addEventListener('contextmenu', e => e.preventDefault());"
                        "document.addEventListener('contextmenu', e => seen.push('menu'));</script>");
  ASSERT_NE(top, nullptr);
  auto view = webviews_.back();
  XWindowId xid = host_->xWindowOf(top);
  XRect g;
  ASSERT_TRUE(x_->geometry(xid, g));
  // The user clicks what the window shows: a click before the page's first frame is on the
  // display can be lost in the browser (seen on a loaded machine).
  ASSERT_TRUE(loop_.runUntil([&] {
    XImage* image = XGetImage(raw_, DefaultRootWindow(raw_), g.x, g.y, 220, 40, AllPlanes, ZPixmap);
    if (!image) return false;
    bool dark = false;
    for (int y = 0; y < 40 && !dark; ++y) {
      for (int x = 0; x < 220 && !dark; ++x) dark = (XGetPixel(image, x, y) & 0xFFFFFF) < 0x404040;
    }
    XDestroyImage(image);
    return dark;
  })) << "the page's words never showed";
  watchMaps();
  auto rightClick = [&](int px, int py) {
    XTestFakeMotionEvent(raw_, -1, g.x + px, g.y + py, CurrentTime);
    XTestFakeButtonEvent(raw_, 3, True, CurrentTime);
    XTestFakeButtonEvent(raw_, 3, False, CurrentTime);
    XFlush(raw_);
  };
  auto menusSeen = [&] { return evaluate(view, "seen.filter(k => k === 'menu').length"); };

  struct Case {
    const char* name;
    const char* prepare;  // a script run first
    int x, y;
    std::vector<std::string> items;  // empty: no menu asked
  };
  const std::vector<Case> cases = {
      {"plain content", "getSelection().removeAllRanges()", 400, 100, {}},
      {"selected text", "getSelection().selectAllChildren(text)", 40, 15, {"copy"}},
      {"a field", "field.focus(); field.setSelectionRange(0, 0)", 40, 210, {"paste", "selectAll"}},
      {"selected text in a field", "field.focus(); field.select()", 40, 210, {"cut", "copy", "paste", "selectAll"}},
      {"where the page turns the menu off", "getSelection().selectAllChildren(text)", 320, 210, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    asked.clear();
    evaluate(view, c.prepare);
    std::string before = menusSeen();
    rightClick(c.x, c.y);
    EXPECT_TRUE(loop_.runUntil([&] { return menusSeen() != before; })) << "the page saw no menu: " << before;
    if (c.items.empty()) {
      // A selection read back after the click: the page's menu event is over, and nothing asked.
      loop_.runUntil([&] { return evaluate(view, "1") == "1" && !asked.empty(); }, 500);
      EXPECT_TRUE(asked.empty());
    } else {
      ASSERT_TRUE(loop_.runUntil([&] { return !asked.empty(); }));
      EXPECT_EQ(asked.front().items, c.items);
    }
    EXPECT_EQ(foreignMaps({xid}), std::vector<Window>{}) << "a menu of the browser's showed";
  }

  // "Copy" on a selection puts it on the desktop's clipboard.
  evaluate(view, "getSelection().selectAllChildren(text)");
  choose = "copy";
  asked.clear();
  rightClick(40, 15);
  ASSERT_TRUE(loop_.runUntil([&] { return !asked.empty(); }));
  std::string clip;
  EXPECT_TRUE(loop_.runUntil([&] {
    std::string cmd = "DISPLAY=" + server_.display() + " timeout 5 xclip -o -selection clipboard 2>/dev/null";
    FILE* p = ::popen(cmd.c_str(), "r");
    if (!p) return false;
    char buf[256];
    clip.clear();
    while (size_t n = std::fread(buf, 1, sizeof buf, p)) clip.append(buf, n);
    ::pclose(p);
    return clip == "Pelmora words";
  }, 10000)) << clip;
  web::setContextMenuPresenter(nullptr);
}

// What a drop zone's window target is told.
struct RecordingTarget : IDropTarget {
  std::vector<std::vector<std::string>> drops;
  POINT at{};
  HRESULT DragEnter(const DropData&, DWORD, POINT, DWORD* effect) override {
    *effect = DROPEFFECT_COPY;
    return S_OK;
  }
  HRESULT DragOver(DWORD, POINT, DWORD* effect) override {
    *effect = DROPEFFECT_COPY;
    return S_OK;
  }
  HRESULT DragLeave() override { return S_OK; }
  HRESULT Drop(const DropData& data, DWORD, POINT pt, DWORD* effect) override {
    drops.push_back(data.files);
    at = pt;
    *effect = DROPEFFECT_COPY;
    return S_OK;
  }
};

TEST_F(SealedWindowTest, AFileDraggedFromAnotherProgramReachesTheWindowsDropTargetAndOpensNothing) {
  display::receiveAppWindowDrops(host_);
  HWND top = showSealed(u"Drops", {100, 100, 500, 400},
                        "<script>addEventListener('drop', e => seen.push('drop:' + e.dataTransfer.files.length));"
                        "</script>");
  ASSERT_NE(top, nullptr);
  auto view = webviews_.back();
  auto target = std::make_shared<RecordingTarget>();
  ASSERT_EQ(RegisterDragDrop(top, target), S_OK);
  XWindowId xid = host_->xWindowOf(top);
  XRect g;
  ASSERT_TRUE(x_->geometry(xid, g));
  std::string file = folder_ + "/dropped picture.png";
  { FILE* f = std::fopen(file.c_str(), "w"); ASSERT_NE(f, nullptr); std::fputs("x", f); std::fclose(f); }
  watchMaps();

  pel_test::XdndSource source{server_.display(), file};
  ASSERT_TRUE(source.drag(xid, g.x + 150, g.y + 120, [&] { loop_.runUntil([] { return true; }); }))
      << "the browser did not take part in the drag";
  EXPECT_TRUE(source.asked);
  EXPECT_TRUE(source.accepted);
  // The page saw its drop event; the window's drop target got the file's real path at the point.
  EXPECT_TRUE(loop_.runUntil([&] { return evaluate(view, "seen.includes('drop:1')") == "true"; }));
  ASSERT_TRUE(loop_.runUntil([&] { return !target->drops.empty(); }));
  EXPECT_EQ(target->drops.front(), std::vector<std::string>{file});
  EXPECT_NEAR(target->at.x, g.x + 150, 3);
  EXPECT_NEAR(target->at.y, g.y + 120, 3);
  // Nothing navigated, nothing opened.
  EXPECT_EQ(evaluate(view, "window.sentinel"), "1");
  EXPECT_EQ(evaluate(view, "location.protocol"), "\"data:\"");
  EXPECT_EQ(foreignMaps({xid}), std::vector<Window>{});
  display::receiveAppWindowDrops(nullptr);
}

// The developer tools open on the program's request only, and only where the page allows them.
TEST_F(SealedWindowTest, DeveloperToolsOpenOnlyWhereThePageAllowsThem) {
  HWND top = showSealed(u"Tools", {100, 100, 500, 400});
  ASSERT_NE(top, nullptr);
  auto view = webviews_.back();
  XWindowId xid = host_->xWindowOf(top);
  watchMaps();
  EXPECT_EQ(view->openDevTools(), web::Result::failed);
  web::Settings s = view->settings();
  s.devToolsEnabled = true;
  ASSERT_EQ(view->setSettings(s), web::Result::ok);
  ASSERT_EQ(view->openDevTools(), web::Result::ok);
  std::vector<Window> shown;
  ASSERT_TRUE(loop_.runUntil([&] {
    for (Window w : foreignMaps({xid})) shown.push_back(w);
    return !shown.empty();
  })) << "no developer tools window";
  // It stays: the guard closes only what nobody asked for.
  loop_.runUntil([] { return false; }, 1000);
  XWindowAttributes a{};
  EXPECT_TRUE(XGetWindowAttributes(raw_, shown.front(), &a) && a.map_state == IsViewable);
}

// The page's picture dragged with the mouse starts no drag of the browser's (no XDND selection
// is taken), unless the page marks it draggable.
TEST_F(SealedWindowTest, APictureDraggedOutStartsNoBrowserDragUnlessThePageAsksForOne) {
  const std::string picture =
      "data:image/svg+xml;utf8,<svg xmlns='http://www.w3.org/2000/svg' width='120' height='120'>"
      "<rect width='120' height='120' fill='green'/></svg>";
  HWND top = showSealed(u"Picture", {100, 100, 600, 450},
                        "<img id=plain src=\"" + picture + "\" style='position:absolute;left:20px;top:20px'>"
                        "<img id=asked draggable=true src=\"" + picture +
                            "\" style='position:absolute;left:250px;top:20px'>"
                            "<script>addEventListener('dragstart', e => seen.push('drag:' + e.target.id));"
                            "addEventListener('mousedown', e => seen.push('down:' + e.target.id));</script>");
  ASSERT_NE(top, nullptr);
  auto view = webviews_.back();
  // Where it was placed, once the window manager and the browser agree on it.
  const XRect g{100, 100, 500, 350};
  ASSERT_TRUE(loop_.runUntil([&] { return geometryIs(host_->xWindowOf(top), g); }));
  ASSERT_TRUE(loop_.runUntil([&] { return evaluate(view, "plain.complete && asked.complete") == "true"; }));
  // Both pictures are on the display where they are pressed, as a person sees them before
  // pressing: the browser may drop input that reaches a page before it first shows.
  ASSERT_TRUE(loop_.runUntil([&] { return pixel(g.x + 60, g.y + 60) == 0x008000 && pixel(g.x + 290, g.y + 60) == 0x008000; }))
      << "the pictures did not show";
  Atom xdnd = XInternAtom(raw_, "XdndSelection", False);
  // Presses on the picture and moves away; true when the browser took the XDND selection for a
  // drag of its own (waited for up to `wait` ms once the page saw the drag start).
  auto dragFrom = [&](int px, int py, const char* id, int wait) {
    XSetSelectionOwner(raw_, xdnd, None, CurrentTime);
    // Nobody holds the pointer (the window manager takes it for a moment as it maps and focuses
    // a window), so the press goes to the page.
    EXPECT_TRUE(loop_.runUntil([&] {
      const int r = XGrabPointer(raw_, DefaultRootWindow(raw_), False, 0, GrabModeAsync, GrabModeAsync, None, None,
                                 CurrentTime);
      if (r == GrabSuccess) XUngrabPointer(raw_, CurrentTime);
      XSync(raw_, False);
      return r == GrabSuccess;
    }));
    XTestFakeMotionEvent(raw_, -1, g.x + px, g.y + py, CurrentTime);
    XTestFakeButtonEvent(raw_, 1, True, CurrentTime);
    XFlush(raw_);
    // The page has the press before the pointer moves away, as a person's hand gives it.
    EXPECT_TRUE(loop_.runUntil([&] { return evaluate(view, std::string("seen.includes('down:") + id + "')") == "true"; }))
        << id << ": the page saw no press";
    for (int step = 1; step <= 30; ++step) {
      XTestFakeMotionEvent(raw_, -1, g.x + px + step * 4, g.y + py + step * 3, CurrentTime);
      XFlush(raw_);
      loop_.runUntil([] { return false; }, 10);
    }
    EXPECT_TRUE(loop_.runUntil([&] { return evaluate(view, std::string("seen.includes('drag:") + id + "')") == "true"; }))
        << id << ": the page saw no drag start";
    bool taken = loop_.runUntil([&] { return XGetSelectionOwner(raw_, xdnd) != None; }, wait);
    XTestFakeButtonEvent(raw_, 1, False, CurrentTime);
    XTestFakeKeyEvent(raw_, XKeysymToKeycode(raw_, XK_Escape), True, CurrentTime);
    XTestFakeKeyEvent(raw_, XKeysymToKeycode(raw_, XK_Escape), False, CurrentTime);
    XFlush(raw_);
    return taken;
  };
  EXPECT_FALSE(dragFrom(60, 60, "plain", 1000));
  // The control: the drag the page asks for is the browser's to carry, and shows so.
  EXPECT_TRUE(dragFrom(290, 60, "asked", 5000));
}

using pel_test::textProperty;

// While a window is made, the pages of the others keep running: none is held for the debugger,
// so no other window dims under the browser's "Debugger paused" banner.
TEST_F(SealedWindowTest, AWindowMadeBesideAnotherDimsNoOther) {
  HWND first = showPage(u"Birth one", WS_OVERLAPPEDWINDOW, 0, {100, 100, 500, 400}, "#00c800");
  ASSERT_NE(first, nullptr);
  const XWindowId a = host_->xWindowOf(first);
  ASSERT_NE(a, 0u);
  XRect ga;
  ASSERT_TRUE(loop_.runUntil([&] {
    return x_->geometry(a, ga) && ga.width > 100 && pixel(ga.x + ga.width / 2, ga.y + ga.height / 2) == 0x00c800;
  }));
  // The first page's colour, sampled all the while the second window is made: a dimmed page
  // shows a darker green (another window passing over it shows anything else).
  std::vector<unsigned long> dimmed;
  auto sample = [&] {
    for (auto [px, py] : {std::pair{ga.x + 10, ga.y + 10}, std::pair{ga.x + ga.width / 2, ga.y + 40},
                          std::pair{ga.x + ga.width / 2, ga.y + ga.height / 2}}) {
      const unsigned long c = pixel(px, py);
      const unsigned long r = c >> 16, g = (c >> 8) & 0xff, b = c & 0xff;
      if (r == b && r < 0x40 && g > 0x20 && g < 0xc8 && g > r + 0x20) dimmed.push_back(c);
    }
  };
  HWND second = CreateWindowEx(0, u"PelAppHost", u"Birth two", WS_POPUP, 550, 120, 300, 250, nullptr, nullptr,
                               nullptr, nullptr);
  ShowWindow(second, SW_SHOWNORMAL);
  std::shared_ptr<web::Webview> view;
  bool done = false;
  env_->createWebview([&](web::Result r, std::shared_ptr<web::Webview> w) {
    done = true;
    EXPECT_EQ(r, web::Result::ok);
    view = std::move(w);
    if (view) CreateWindowEx(0, u"PelAppContent", u"", WS_CHILD | WS_VISIBLE, 0, 0, 0, 0, second, nullptr, nullptr, nullptr);
  });
  ASSERT_TRUE(loop_.runUntil([&] {
    sample();
    return done;
  }));
  ASSERT_TRUE(view);
  webviews_.push_back(view);
  view->navigateToString("<html><body style='margin:0;background:#0000ff'></body></html>");
  ASSERT_TRUE(loop_.runUntil([&] {
    sample();
    return pixel(700, 245) == 0x0000ff;
  })) << "the second window did not show its page";
  EXPECT_EQ(dimmed, std::vector<unsigned long>{}) << "the first window's page dimmed";
  EXPECT_TRUE(loop_.runUntil([&] { return pixel(ga.x + ga.width / 2, ga.y + ga.height / 2) == 0x00c800; }));

  // The window's text is its name on the display (both names the taskbar may read), whatever the
  // page calls itself, before and after the text changes.
  const XWindowId b = host_->xWindowOf(second);
  ASSERT_NE(b, 0u);
  auto named = [&](XWindowId w, const std::string& text) {
    return textProperty(raw_, w, "_NET_WM_NAME") == text && textProperty(raw_, w, "WM_NAME") == text;
  };
  auto view1 = webviews_.front();
  evaluate(view1, "document.title = 'the page'");
  ASSERT_TRUE(loop_.runUntil([&] { return evaluate(view1, "document.title") == "\"the page\""; }));
  EXPECT_TRUE(loop_.runUntil([&] { return named(a, "Birth one"); }));
  SetWindowText(first, u"Renamed \u00e9t\u00e9");
  EXPECT_TRUE(loop_.runUntil([&] { return named(a, "Renamed \xc3\xa9t\xc3\xa9"); }));
  evaluate(view1, "document.title = 'the page again'");
  ASSERT_TRUE(loop_.runUntil([&] { return evaluate(view1, "document.title") == "\"the page again\""; }));
  EXPECT_TRUE(loop_.runUntil([&] { return named(a, "Renamed \xc3\xa9t\xc3\xa9") && named(b, "Birth two"); }));
}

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

// A page's confirm and prompt ask the program alone: while a question is open the window shows
// the page and nothing else (no box of the browser's over it), and the program's answer is what
// the waiting page gets.
TEST_F(SealedWindowTest, APagesQuestionShowsNoBoxOfTheBrowsersAndWaitsForTheProgramsAnswer) {
  HWND top = showPage(u"Question", WS_OVERLAPPEDWINDOW, 0, {100, 100, 600, 450}, "#00c800", u"PelAppHost",
                      "<script>window.sentinel = 1;</script>");
  ASSERT_NE(top, nullptr);
  auto view = webviews_.back();
  // Another window, repainted on demand: once it shows a new colour, the browser has painted
  // well past the moment the question was asked.
  HWND other = showPage(u"Other", WS_OVERLAPPEDWINDOW, 0, {620, 100, 900, 400}, "#0000c8", u"PelAppHost",
                        "<script>window.sentinel = 1;</script>");
  ASSERT_NE(other, nullptr);
  auto painter = webviews_.back();
  ASSERT_TRUE(loop_.runUntil([&] { return evaluate(view, "window.sentinel") == "1"; }));
  ASSERT_TRUE(loop_.runUntil([&] { return evaluate(painter, "window.sentinel") == "1"; }));
  XRect g, o;
  ASSERT_TRUE(x_->geometry(host_->xWindowOf(top), g));
  ASSERT_TRUE(x_->geometry(host_->xWindowOf(other), o));
  // The points of the window (a grid over it) not in the page's colour.
  auto foreign = [&] {
    int count = 0;
    for (int y = g.y + 4; y < g.y + g.height - 4; y += 8) {
      for (int x = g.x + 4; x < g.x + g.width - 4; x += 8) count += pixel(x, y) != 0x00c800u;
    }
    return count;
  };
  ASSERT_TRUE(loop_.runUntil([&] { return foreign() == 0; })) << "the page never showed whole";

  std::shared_ptr<web::ScriptDialogDeferral> held;
  std::vector<web::ScriptDialogOpening> asked;
  web::WebviewEvents events;
  events.scriptDialogOpening = [&](web::ScriptDialogOpening& d) {
    asked.push_back(d);
    asked.back().deferral.reset();
    held = d.getDeferral();
  };
  view->setEvents(events);

  struct Case {
    const char* script;
    web::ScriptDialogKind kind;
    bool accept;
    const char* typed;
    const char* answer;  // what the page got, and its type
  };
  const std::vector<Case> cases = {
      {"confirm('[TITLE=Pelmora][OK=Close][CANCEL=Keep editing]:Leave?')", web::ScriptDialogKind::confirm, true, "",
       "true:boolean"},
      {"confirm('Leave?')", web::ScriptDialogKind::confirm, false, "", "false:boolean"},
      {"prompt('Name?', 'pic')", web::ScriptDialogKind::prompt, true, "holiday", "holiday:string"},
      {"prompt('Name?', 'pic')", web::ScriptDialogKind::prompt, false, "", "null:object"},
  };
  int round = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.script);
    held.reset();
    asked.clear();
    evaluate(view, "window.answer = 'waiting'");
    evaluate(view, std::string("setTimeout(() => { window.answer = ") + c.script + "; }, 0)");
    ASSERT_TRUE(loop_.runUntil([&] { return held != nullptr; }));
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0].kind, c.kind);
    for (unsigned long colour : {0xc80000ul, 0x0000c8ul}) {
      char css[16];
      std::snprintf(css, sizeof css, "#%06lx", colour);
      evaluate(painter, std::string("document.body.style.background = '") + css + "'; " + std::to_string(++round));
      EXPECT_TRUE(loop_.runUntil([&] { return pixel(o.x + o.width / 2, o.y + o.height / 2) == colour; }));
    }
    EXPECT_EQ(foreign(), 0) << "something showed over the page while it asked";
    // The page waits for the program.
    EXPECT_FALSE(held->done());
    EXPECT_EQ(c.accept ? held->accept(c.typed) : held->dismiss(), web::Result::ok);
    const std::string answer = "String(window.answer) + ':' + typeof window.answer";
    EXPECT_TRUE(loop_.runUntil([&] { return evaluate(view, answer) == std::string("\"") + c.answer + "\""; }))
        << evaluate(view, answer);
    EXPECT_EQ(foreign(), 0);
  }
}
