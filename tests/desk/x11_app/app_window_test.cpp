// Webviews shown as the real browser's app windows on a private X server: the desk windows that
// host them are placed, titled and framed on the display, and what happens to the browser window
// there comes back to the desk window. The tests of one job each are beside this file
// (app_window_*_test.cpp, sealed_window*_test.cpp); their fixtures are in app_window_fixture.h.
#include "tests/desk/x11_app/app_window_fixture.h"

#include <dlfcn.h>

#include <atomic>
#include <optional>

#include <nlohmann/json.hpp>

namespace {

using namespace pel_test::app_windows;

TEST(AppWindowFlags, NoHeadlessAndTheSandboxOffOnlyForRoot) {
  for (bool root : {false, true}) {
    auto flags = web::ChromiumEngine::windowFlags(root);
    auto has = [&](const std::string& f) { return std::find(flags.begin(), flags.end(), f) != flags.end(); };
    EXPECT_FALSE(has("--headless"));
    EXPECT_TRUE(has(std::string("--app=") + web::kAppLaunchPage));
    EXPECT_TRUE(has("--remote-debugging-pipe"));
    EXPECT_EQ(has("--no-sandbox"), root);
    // No bar about the flags shows over a page, for root or anyone.
    EXPECT_TRUE(has("--test-type"));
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

// The display hears that a window's page painted once, for the program's page, never for the
// blank page the browser opens the window on (the display shows the window when it hears it); and
// once that the page's first picture is on the screen.
class PaintedWindows final : public web::AppWindowHost {
 public:
  explicit PaintedWindows(std::shared_ptr<AppWindows> display) : display_(std::move(display)) {}
  std::optional<web::Rect> nextWindowBounds() override { return display_->nextWindowBounds(); }
  void opened(std::shared_ptr<web::AppWindow> window, std::function<void()> ready) override {
    display_->opened(std::move(window), std::move(ready));
  }
  void painted(const std::shared_ptr<web::AppWindow>& window) override {
    {
      std::lock_guard lock(mutex_);
      told_.push_back(window->targetId());
    }
    display_->painted(window);
  }
  void picturePainted(const std::shared_ptr<web::AppWindow>& window) override {
    {
      std::lock_guard lock(mutex_);
      pictures_.push_back(window->targetId());
    }
    display_->picturePainted(window);
  }
  void handOver(const std::shared_ptr<web::AppWindow>& window, const std::function<void()>& deliver) override {
    display_->handOver(window, deliver);
  }
  void closeRequested(const std::shared_ptr<web::AppWindow>& window) override { display_->closeRequested(window); }
  void closed(const std::shared_ptr<web::AppWindow>& window) override { display_->closed(window); }
  std::vector<std::string> told() {
    std::lock_guard lock(mutex_);
    return told_;
  }
  std::vector<std::string> pictures() {
    std::lock_guard lock(mutex_);
    return pictures_;
  }

 private:
  std::shared_ptr<AppWindows> display_;
  std::mutex mutex_;
  std::vector<std::string> told_;
  std::vector<std::string> pictures_;
};

class AppWindowPaintTest : public AppWindowTest {
 protected:
  AppWindowPaintTest() {
    wrapHost_ = [this](std::shared_ptr<AppWindows> display) {
      painted_ = std::make_shared<PaintedWindows>(std::move(display));
      return painted_;
    };
  }
  // A window of the program's (100, 100, 300 x 200) and the webview the browser shows in it, on
  // its blank page.
  std::shared_ptr<web::Webview> blankWebview(HWND& top) {
    top = CreateWindowEx(0, u"PelAppHost", u"Painted", WS_POPUP, 100, 100, 300, 200, nullptr, nullptr, nullptr,
                         nullptr);
    ShowWindow(top, SW_SHOWNORMAL);
    std::shared_ptr<web::Webview> view;
    bool done = false;
    env_->createWebview([&](web::Result, std::shared_ptr<web::Webview> w) {
      done = true;
      view = std::move(w);
      // As the webview host does: the page's own window inside the program's window.
      if (view) CreateWindowEx(0, u"PelAppContent", u"", WS_CHILD | WS_VISIBLE, 0, 0, 0, 0, top, nullptr, nullptr, nullptr);
    });
    if (!loop_.runUntil([&] { return done; }) || !view) return nullptr;
    webviews_.push_back(view);
    return view;
  }
  std::shared_ptr<PaintedWindows> painted_;
};

TEST_F(AppWindowPaintTest, TheDisplayHearsAWindowPaintedOnceForItsPageNotForItsBlankPage) {
  HWND top = nullptr;
  std::shared_ptr<web::Webview> view = blankWebview(top);
  ASSERT_NE(view, nullptr);
  // On the blank page its window opens on: nothing is told.
  loop_.runUntil([] { return false; }, 1500);
  EXPECT_TRUE(painted_->told().empty());
  view->navigateToString("<html><body style='margin:0;background:#00c800'>page</body></html>");
  EXPECT_TRUE(loop_.runUntil([&] { return painted_->told().size() == 1; }));
  XWindowId xid = host_->xWindowOf(top);
  EXPECT_TRUE(loop_.runUntil([&] { return xid && !x_->veiled(xid) && pixel(250, 200) == 0x00c800; }));
  // The next page of the same window: told no more.
  view->navigateToString("<html><body style='margin:0;background:#0000ff'>next</body></html>");
  EXPECT_TRUE(loop_.runUntil([&] { return pixel(250, 200) == 0x0000ff; }));
  EXPECT_EQ(painted_->told().size(), 1u);
}

// A page's first picture (an image, its largest paint) is told once it is on the screen: not for
// the text it showed first, nor again for a later picture.
TEST_F(AppWindowPaintTest, TheDisplayHearsOfAPagesFirstPictureOnceItShows) {
  HWND top = nullptr;
  std::shared_ptr<web::Webview> view = blankWebview(top);
  ASSERT_NE(view, nullptr);
  view->navigateToString("<html><body style='margin:0;background:#00c800'><p>text</p>"
                         "<img id='picture' style='display:block;width:200px;height:120px'></body></html>");
  ASSERT_TRUE(loop_.runUntil([&] { return painted_->told().size() == 1; }));
  loop_.runUntil([] { return false; }, 1000);
  EXPECT_TRUE(painted_->pictures().empty()) << "told of a picture before the page showed one";
  // The page shows its picture, as the viewer does once it has it: a blob of a photo's entropy
  // (the browser does not count a flat picture as the page's largest paint), a square of the
  // colour in its middle.
  auto picture = [](const char* colour) {
    return std::string(
               "(function () { const c = document.createElement('canvas'); c.width = 200; c.height = 120;"
               " const g = c.getContext('2d'); const d = g.createImageData(200, 120);"
               " for (let i = 0; i < d.data.length; i++) d.data[i] = i % 4 == 3 ? 255 : Math.random() * 255 | 0;"
               " g.putImageData(d, 0, 0); g.fillStyle = '#") +
           colour +
           "'; g.fillRect(60, 30, 80, 60);"
           " c.toBlob(function (b) { document.getElementById('picture').src = URL.createObjectURL(b); }); })()";
  };
  view->executeScript(picture("0000ff"), nullptr);
  EXPECT_TRUE(loop_.runUntil([&] { return painted_->pictures().size() == 1; }));
  EXPECT_TRUE(loop_.runUntil([&] { return pixel(200, 200) == 0x0000ff; }));
  view->executeScript(picture("ff0000"), nullptr);
  EXPECT_TRUE(loop_.runUntil([&] { return pixel(200, 200) == 0xff0000; }));
  loop_.runUntil([] { return false; }, 500);
  EXPECT_EQ(painted_->pictures().size(), 1u);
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

}  // namespace
