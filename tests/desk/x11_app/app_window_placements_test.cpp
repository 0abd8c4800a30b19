// Where a browser window is and in which state, told apart as the browser's own lag or the user's
// doing: the rules on their own, and a browser slow to follow on a private X server (a plain X
// window of this process stands for it).
#include "tests/desk/x11_app/app_window_fixture.h"

#include <atomic>
#include <condition_variable>
#include <deque>
#include <optional>

#include "desk/display/app_window_placements.h"
#include "tests/desk/x11/wm_requests.h"
#include "tests/desk/x11/x_properties.h"

namespace {

using namespace pel_test::app_windows;
using pel_test::pump;

// A browser window that takes its time: a plain X window of this process that does what it is
// told a while later, on its own connection, as a browser under heavy load does.
class SlowBrowserWindow final : public web::AppWindow {
 public:
  explicit SlowBrowserWindow(const std::string& display) {
    d_ = XOpenDisplay(display.c_str());
    if (!d_) return;
    xid_ = pel_test::makeBrowserLikeWindow(d_, marker_);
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
  // While held, nothing asked is carried out; let go, what was asked meanwhile is, in order.
  void hold(bool held) {
    {
      std::lock_guard lock(mutex_);
      held_ = held;
    }
    wake_.notify_all();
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
  bool carryingOut() const override {
    std::lock_guard lock(mutex_);
    return !orders_.empty() || busy_;
  }
  // The states of the placements carried out, in order.
  std::vector<web::WindowState> carriedOut() {
    std::lock_guard lock(mutex_);
    return carried_;
  }

 private:
  struct Order {
    std::chrono::steady_clock::time_point due;
    web::Rect bounds;
    web::WindowState state;
  };
  void run() {
    std::unique_lock lock(mutex_);
    while (!stop_) {
      if (held_ || orders_.empty() || orders_.front().due > std::chrono::steady_clock::now()) {
        wake_.wait_for(lock, std::chrono::milliseconds(10));
        continue;
      }
      Order o = orders_.front();
      orders_.pop_front();
      busy_ = true;
      lock.unlock();
      carryOut(o);
      lock.lock();
      busy_ = false;
      carried_.push_back(o.state);
    }
  }
  void maximize(bool on) {
    pel_test::askWindowState(d_, xid_, on, "_NET_WM_STATE_MAXIMIZED_VERT", "_NET_WM_STATE_MAXIMIZED_HORZ", 1);
  }
  // The window manager shows the window minimised (its WM_STATE says Iconic).
  bool iconic() {
    const std::vector<long> state = pel_test::longsProperty(d_, xid_, "WM_STATE");
    return !state.empty() && state[0] == IconicState;
  }
  void carryOut(const Order& o) {
    if (o.state == web::WindowState::minimized) {
      XIconifyWindow(d_, xid_, DefaultScreen(d_));
      // As a browser does, it knows its window minimised before it shows it again: mapped while
      // the window manager has still to minimise it, the window would stay minimised.
      const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
      while (!iconic() && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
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
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<Order> orders_;
  bool held_ = false;
  bool busy_ = false;  // carrying one out
  std::vector<web::WindowState> carried_;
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
// The time a launcher's startup id names, which a window brought forward for that start carries
// to the window manager.
TEST(AppWindowPresenting, AStartupIdNamesItsTimeAtItsEnd) {
  const std::pair<std::string, unsigned long> rows[] = {
      {"launcher-12-host-pelmora-0_TIME4242", 4242},
      {"a_TIME1_TIME99", 99},
      {"_TIME4294967295", 4294967295UL},
      {"_TIME4294967296", 0},
      {"launcher-12-host-pelmora-0", 0},
      {"x_TIME", 0},
      {"x_TIME12ab", 0},
      {"x_TIME-3", 0},
      {"", 0},
  };
  for (const auto& [id, time] : rows) EXPECT_EQ(desk::display::startupTime(id), time) << id;
}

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
  const Placement full{S::fullscreen, {0, 0, 1024, 768}};
  auto fullFrom = [](const Placement& p) { return Placement{S::fullscreen, p.rect}; };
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
      // A full screen of the program's the window manager left: it puts the window back where it
      // was, and may be read half-way there.
      {"out of full screen, back where it was", full, r, fullFrom(r), {std::nullopt, r.rect}},
      {"out of full screen, moved and not sized yet", full, normal(10, 20, 1024, 768), fullFrom(r),
       {std::nullopt, r.rect}},
      {"out of full screen, sized and not moved yet", full, normal(0, 0, 300, 200), fullFrom(r),
       {std::nullopt, r.rect}},
      {"out of full screen, put elsewhere", full, normal(50, 60, 640, 480), fullFrom(r),
       {std::nullopt, web::Rect{50, 60, 640, 480}}},
      {"out of full screen, left over the monitor", full, normal(0, 0, 1024, 768), fullFrom(r),
       {std::nullopt, web::Rect{0, 0, 1024, 768}}},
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

// A window hosting a slow browser window on a private X server with a window manager: without a
// frame, the browser window's place on the display is the window's own (100, 100, 300 x 200). It
// has a minimise box: the window manager lets the user minimise it.
class SlowBrowserOnDisplay : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    ASSERT_TRUE(server_.start(error, "1024x768x24")) << error;
    ASSERT_TRUE(server_.startWindowManager(error)) << error;
    x_ = X11Connection::open(server_.display(), error);
    ASSERT_TRUE(x_) << error;
    static const bool registered = [] {
      WNDCLASSEX wc{};
      wc.lpfnWndProc = commandCountingProc;
      wc.lpszClassName = u"PelAppSlowHost";
      return RegisterClassEx(&wc) != 0;
    }();
    ASSERT_TRUE(registered);
    systemCommands.clear();
    movedTo.clear();
    host_ = AppWindows::start(x_);
    browser_ = std::make_shared<SlowBrowserWindow>(server_.display());
    ASSERT_TRUE(browser_->made());
    std::atomic<bool> found{false};
    host_->opened(browser_, [&] { found = true; });
    ASSERT_TRUE(pump([&] { return found.load(); }, 10000));
    host_->handOver(browser_, [&] {
      top_ = CreateWindowEx(0, u"PelAppSlowHost", u"Slow", WS_POPUP | WS_MINIMIZEBOX, 100, 100, 300, 200, nullptr,
                            nullptr, nullptr, nullptr);
      ShowWindow(top_, SW_SHOWNORMAL);
    });
    ASSERT_NE(top_, nullptr);
    xid_ = host_->xWindowOf(top_);
    ASSERT_NE(xid_, 0u);
    user_ = XOpenDisplay(server_.display().c_str());
    ASSERT_NE(user_, nullptr);
  }

  void TearDown() override {
    if (user_) XCloseDisplay(user_);
    if (top_) DestroyWindow(top_);
    if (host_) host_->stop();
  }

  // The window manager shows the browser window minimised.
  bool hidden(XWindowId xid = 0) {
    auto states = x_->states(xid ? xid : xid_);
    return std::find(states.begin(), states.end(), "_NET_WM_STATE_HIDDEN") != states.end();
  }

  // The program has read the browser window back whole since the display last changed: a title
  // written over the window's `text` (as the browser writes its page's) is put back as a reading
  // begins, so the second one put back was put back by a reading that began after the first ended.
  bool readBack(XWindowId xid, const std::string& text) {
    const std::string page = "the page's title";
    for (int i = 0; i < 2; ++i) {
      XChangeProperty(user_, xid, XInternAtom(user_, "_NET_WM_NAME", False), XInternAtom(user_, "UTF8_STRING", False),
                      8, PropModeReplace, reinterpret_cast<const unsigned char*>(page.data()),
                      static_cast<int>(page.size()));
      XSync(user_, False);
      if (!pump([&] { return x_->title(xid) == text; }, 10000)) return false;
    }
    return true;
  }

  // The user minimises the browser window on the display.
  void minimiseAsUser() {
    XIconifyWindow(user_, xid_, DefaultScreen(user_));
    XFlush(user_);
  }

  pel_test::XvfbServer server_;
  std::shared_ptr<X11Connection> x_;
  std::shared_ptr<AppWindows> host_;
  std::shared_ptr<SlowBrowserWindow> browser_;
  HWND top_ = nullptr;
  XWindowId xid_ = 0;
  Display* user_ = nullptr;  // the user's connection
};

// A browser that takes longer to follow the program than the display usually gives it: the state
// it still shows meanwhile is its lag, and does not come back to the window as the user's doing.
// What the user does once it has followed still comes back.
TEST_F(SlowBrowserOnDisplay, ABrowserSlowToFollowIsNotTakenForTheUser) {
  pump([] { return false; }, 1500);  // shown where it was made
  browser_->setLag(std::chrono::milliseconds(2000));

  ShowWindow(top_, SW_MINIMIZE);
  ASSERT_TRUE(pump([&] { return hidden(); }, 10000));
  pump([] { return false; }, 300);
  // Restored: for two seconds the browser window still shows minimised.
  ShowWindow(top_, SW_RESTORE);
  EXPECT_TRUE(pump([&] { return !hidden(); }, 10000));
  pump([] { return false; }, 1000);
  EXPECT_FALSE(IsIconic(top_));
  EXPECT_FALSE(hidden());
  // Moved and sized: for two seconds the browser window is still where it was.
  movedTo.clear();
  SetWindowPos(top_, nullptr, 250, 180, 400, 260, SWP_NOZORDER);
  EXPECT_TRUE(pump([&] {
    XRect g;
    return x_->geometry(xid_, g) && g == XRect{250, 180, 400, 260};
  }, 10000));
  pump([] { return false; }, 1000);
  RECT r{};
  GetWindowRect(top_, &r);
  EXPECT_EQ((std::vector<long>{r.left, r.top, r.right, r.bottom}), (std::vector<long>{250, 180, 650, 440}));
  EXPECT_EQ(movedTo, (std::vector<std::pair<int, int>>{{250, 180}})) << "the browser's lag moved the window back";
  EXPECT_EQ(systemCommands, std::vector<WPARAM>{}) << "the browser's lag came back as the user's doing";

  // The user minimises it on the display: the window follows.
  minimiseAsUser();
  EXPECT_TRUE(pump([&] { return IsIconic(top_) != 0; }, 10000));
  EXPECT_EQ(systemCommands, std::vector<WPARAM>{SC_MINIMIZE});
}

// A later start brings a minimised window back on the display at once, while the browser, busy,
// has still to carry out the restore it was told; the user minimises the window again meanwhile.
// The restore the browser carries out after that does not leave the window shown: the user's
// minimise stands, on the display and for the window.
TEST_F(SlowBrowserOnDisplay, AMinimiseOfTheUsersOutlastsARestoreTheBrowserCarriesOutLate) {
  auto readBack = [&] { return SlowBrowserOnDisplay::readBack(xid_, "Slow"); };
  // Moved by the program and shown there: what the browser was told as the window was made is
  // behind it.
  SetWindowPos(top_, nullptr, 140, 120, 300, 200, SWP_NOZORDER);
  ASSERT_TRUE(pump([&] {
    XRect g;
    return x_->geometry(xid_, g) && g == XRect{140, 120, 300, 200};
  }, 10000));
  // Minimised by the user, the browser done with all it was told.
  ASSERT_TRUE(pump([&] { return !browser_->carryingOut(); }, 10000));
  ASSERT_TRUE(readBack());
  minimiseAsUser();
  ASSERT_TRUE(pump([&] { return IsIconic(top_) != 0; }, 10000));

  // Brought back as a later start does, the browser busy: restored, and shown on the display at
  // once; the browser has still to carry the restore out when the user minimises the window again.
  const size_t earlier = browser_->carriedOut().size();
  browser_->hold(true);
  ShowWindow(top_, SW_RESTORE);
  host_->present(top_, "");
  ASSERT_TRUE(pump([&] { return !hidden(); }, 10000));
  ASSERT_TRUE(readBack());
  minimiseAsUser();
  EXPECT_TRUE(pump([&] { return IsIconic(top_) != 0; }, 10000));

  // The browser carries the restore out, and then the minimise it was told after it.
  browser_->hold(false);
  EXPECT_TRUE(pump([&] {
    const auto done = browser_->carriedOut();
    return !browser_->carryingOut() && done.size() > earlier && done.back() == web::WindowState::minimized &&
           std::find(done.begin() + static_cast<long>(earlier), done.end(), web::WindowState::normal) != done.end();
  }, 20000)) << "carried out since the restore: " << [&] {
    std::string told;
    const auto done = browser_->carriedOut();
    for (size_t i = earlier; i < done.size(); ++i) told += std::string(web::windowStateName(done[i])) + " ";
    return told;
  }();
  EXPECT_TRUE(pump([&] { return hidden() && IsIconic(top_); }, 10000));
}

// A browser window the window manager mapped before the program first read it, minimised at that
// first reading, its window shown by the program while the browser has still to follow: that map
// is no news of a restore shown, and the window stays shown, not taken for minimised by the user.
TEST_F(SlowBrowserOnDisplay, AMapBeforeTheFirstReadingIsNoRestoreShown) {
  auto browser = std::make_shared<SlowBrowserWindow>(server_.display());
  ASSERT_TRUE(browser->made());
  std::atomic<bool> found{false};
  host_->opened(browser, [&] { found = true; });
  ASSERT_TRUE(pump([&] { return found.load(); }, 10000));
  // Before the program has a window for it, the browser minimises its window, shows it and
  // minimises it again.
  const web::Rect place{400, 100, 300, 200};
  for (web::WindowState s : {web::WindowState::minimized, web::WindowState::normal, web::WindowState::minimized})
    browser->place(place, s);
  ASSERT_TRUE(pump([&] { return !browser->carryingOut() && browser->carriedOut().size() == 3; }, 20000));
  // Made and shown at once, the browser busy: the program's first readings find it minimised.
  browser->hold(true);
  HWND top = nullptr;
  host_->handOver(browser, [&] {
    top = CreateWindowEx(0, u"PelAppSlowHost", u"Second", WS_POPUP | WS_MINIMIZEBOX, place.x, place.y, place.width,
                         place.height, nullptr, nullptr, nullptr, nullptr);
    ShowWindow(top, SW_SHOWNORMAL);
  });
  ASSERT_NE(top, nullptr);
  const XWindowId xid = host_->xWindowOf(top);
  ASSERT_NE(xid, 0u);
  ASSERT_TRUE(readBack(xid, "Second"));
  ASSERT_TRUE(hidden(xid));
  EXPECT_FALSE(IsIconic(top)) << "taken for minimised by the user";
  EXPECT_EQ(systemCommands, std::vector<WPARAM>{});

  // The browser follows.
  browser->hold(false);
  EXPECT_TRUE(pump([&] { return !hidden(xid); }, 10000));
  EXPECT_TRUE(IsWindowVisible(top) && !IsIconic(top));
  DestroyWindow(top);
}

}  // namespace
