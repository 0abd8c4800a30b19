// A new browser window shows nothing until its page has painted: the display veils it as the
// browser makes it (framed, not mapped yet), keeps it veiled when the browser sets its shape again
// (it does as it sizes its window), and shows it whole once told its page painted, or after a few
// seconds when it never is. Plain X windows of this process stand for the browser's, named after a
// child process as the browser's windows are, on a private X server with a window manager. (A
// window the window manager frames is not veiled: its frame would show around nothing.)
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "desk/display/app_window_times.h"
#include "desk/display/first_picture.h"
#include "desk/display/x11_connection.h"
#include "desk/web/app_window.h"
#include "desk/window/message.h"
#include "desk/window/window.h"
#include "tests/desk/x11_app/plain_browser_window.h"

// Xlib's macros come last.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/extensions/shape.h>
#include <X11/keysym.h>

namespace {

using namespace desk;
using pel_test::pump;

constexpr unsigned long kPageColour = 0x00c800;

// The browser's app window as the engine hands it to the display: its process and its marker.
class ChildsWindow final : public web::AppWindow {
 public:
  ChildsWindow(int pid, std::string marker) : pid_(pid), marker_(std::move(marker)) {}
  int browserProcessId() const override { return pid_; }
  const std::string& targetId() const override { return marker_; }
  const std::string& marker() const override { return marker_; }
  void place(const web::Rect&, web::WindowState state) override {
    std::lock_guard lock(mutex_);
    placements.push_back(state);
  }
  // What shows the browser's window, minimised or not (its page brought to the front).
  void activate() override { ++activations; }
  std::atomic<int> activations{0};
  // The states the browser was told, in order, with a place each.
  std::vector<web::WindowState> told() const {
    std::lock_guard lock(mutex_);
    return placements;
  }

 private:
  const int pid_;
  const std::string marker_;
  mutable std::mutex mutex_;
  std::vector<web::WindowState> placements;
};

class WindowVeilOnDisplay : public pel_test::PlainWindowsOnDisplay {
 protected:
  WindowVeilOnDisplay() : PlainWindowsOnDisplay(u"PelVeilHost") {}

  void SetUp() override {
    PlainWindowsOnDisplay::SetUp();
    // The browser's process: a child of this one that does nothing.
    child_ = ::fork();
    if (child_ == 0) {
      ::pause();
      ::_exit(0);
    }
    ASSERT_GT(child_, 0);
  }

  void TearDown() override {
    for (auto& w : childsWindows_) host_->closed(w);
    if (child_ > 0) {
      ::kill(child_, SIGKILL);
      ::waitpid(child_, nullptr, 0);
    }
    PlainWindowsOnDisplay::TearDown();
  }

  // The program makes its window (without title bar: its page draws one) and asks for a webview;
  // the browser makes the window for it:
  // its process named, its marker as its name, its frame written, not mapped yet (its background
  // is the page's colour).
  // `shown`: the program's window is shown as it is made (the main window is made hidden, and
  // shown by its page later).
  Window browserWindowFor(const std::string& marker, const char16_t* title = u"Veiled", bool shown = true) {
    HWND top = CreateWindowEx(0, windowClass_, title, WS_POPUP | WS_THICKFRAME, 200, 150, 400, 300, nullptr,
                              nullptr, nullptr, nullptr);
    if (shown) ShowWindow(top, SW_SHOWNORMAL);
    windows_.push_back(top);
    if (!pump([&] { return host_->nextWindowBounds().has_value(); }, 5000)) return 0;
    Window w = XCreateSimpleWindow(d_, DefaultRootWindow(d_), 200, 150, 400, 300, 0, 0, kPageColour);
    long pid = child_;
    XChangeProperty(d_, w, XInternAtom(d_, "_NET_WM_PID", False), XA_CARDINAL, 32, PropModeReplace,
                    reinterpret_cast<unsigned char*>(&pid), 1);
    XStoreName(d_, w, marker.c_str());
    Atom motif = XInternAtom(d_, "_MOTIF_WM_HINTS", False);
    long hints[5] = {2, 0, 1, 0, 0};  // decorations: the browser's own frame
    XChangeProperty(d_, w, motif, motif, 32, PropModeReplace, reinterpret_cast<unsigned char*>(hints), 5);
    XSync(d_, False);
    return w;
  }

  // That window as the browser maps it, veiled by the display before (0, and a failure, when it
  // was not).
  Window mappedAfterVeiled(const std::string& marker) {
    Window w = browserWindowFor(marker);
    if (!w || !pump([&] { return x_->veiled(w); }, 5000)) {
      ADD_FAILURE() << "the new window was not veiled before it was mapped";
      return 0;
    }
    XMapWindow(d_, w);
    XSync(d_, False);
    return w;
  }

  // The engine tells the display of the browser's window; true once the display found it. Its
  // webview then goes to the desk window `host` (when given), as the engine hands it to its owner.
  std::shared_ptr<ChildsWindow> opened(const std::string& marker, HWND host = nullptr) {
    auto window = std::make_shared<ChildsWindow>(child_, marker);
    std::atomic<bool> found{false};
    host_->opened(window, [&] { found = true; });
    childsWindows_.push_back(window);
    if (!pump([&] { return found.load(); }, 10000)) return nullptr;
    if (host) {
      host_->handOver(window, [&] {
        windows_.push_back(CreateWindowEx(0, windowClass_, u"", WS_CHILD | WS_VISIBLE, 0, 0, 10, 10, host, nullptr,
                                          nullptr, nullptr));
      });
    }
    return window;
  }

  // The colour of the screen at a root point.
  unsigned long screenAt(int x, int y) {
    XImage* image = XGetImage(d_, DefaultRootWindow(d_), x, y, 1, 1, AllPlanes, ZPixmap);
    if (!image) return ~0ul;
    const unsigned long value = XGetPixel(image, 0, 0) & 0xFFFFFF;
    XDestroyImage(image);
    return value;
  }

  // Whether the window's middle shows on the screen, once its client drew it (the browser draws
  // its page; a veiled window has no background the server would paint).
  bool showing(Window w) {
    XWindowAttributes a{};
    if (!XGetWindowAttributes(d_, w, &a) || a.map_state != IsViewable) return false;
    GC gc = XCreateGC(d_, w, 0, nullptr);
    XSetForeground(d_, gc, kPageColour);
    XFillRectangle(d_, w, gc, 0, 0, static_cast<unsigned>(a.width), static_cast<unsigned>(a.height));
    XFreeGC(d_, gc);
    XSync(d_, False);
    Window child = 0;
    int x = 0, y = 0;
    XTranslateCoordinates(d_, w, DefaultRootWindow(d_), a.width / 2, a.height / 2, &x, &y, &child);
    XImage* image = XGetImage(d_, DefaultRootWindow(d_), x, y, 1, 1, AllPlanes, ZPixmap);
    if (!image) return false;
    const unsigned long value = XGetPixel(image, 0, 0) & 0xFFFFFF;
    XDestroyImage(image);
    return value == kPageColour;
  }

  // The start's picture of one colour, square and fitted inside the stage, awaited for the next
  // page window shown; `asked` counts its readings.
  std::shared_ptr<display::FirstPicture> awaitSquarePicture(const std::string& title, const display::PictureStage& stage,
                                                            uint32_t colour, std::atomic<int>* asked = nullptr) {
    auto picture = std::make_shared<display::FirstPicture>(
        x_, title, stage, [colour, asked](int width, int height, uint32_t) -> std::optional<display::ScreenPicture> {
          if (asked) ++*asked;
          const int side = std::min(width, height);
          return display::ScreenPicture{side, side, std::make_shared<const std::vector<uint32_t>>(size_t(side) * side, colour)};
        });
    host_->awaitStartWindow("", picture);
    return picture;
  }

  pid_t child_ = -1;
  std::vector<std::shared_ptr<ChildsWindow>> childsWindows_;
};

TEST_F(WindowVeilOnDisplay, ANewWindowShowsOnlyOnceItsPagePaintedWhateverShapeTheBrowserGivesIt) {
  // The program hears once that its first window showed.
  std::atomic<int> firstShown{0};
  host_->whenFirstShown([&] { ++firstShown; });
  const std::string marker = "pelmora-window-veil-1";
  // Veiled as the display framed it, before the browser maps it.
  Window w = mappedAfterVeiled(marker);
  ASSERT_NE(w, 0u);
  auto window = opened(marker);
  ASSERT_NE(window, nullptr);
  EXPECT_FALSE(pump([&] { return showing(w); }, 500)) << "the blank window showed before its page painted";
  EXPECT_EQ(firstShown, 0);
  // The browser sets its window's shape again as it sizes it: veiled again.
  XShapeCombineMask(d_, w, ShapeBounding, 0, 0, None, ShapeSet);
  XSync(d_, False);
  EXPECT_TRUE(pump([&] { return x_->veiled(w); }, 5000));
  // Its page painted: the window shows, and stays shown when the browser shapes it again.
  host_->painted(window);
  EXPECT_TRUE(pump([&] { return !x_->veiled(w) && showing(w); }, 5000));
  XShapeCombineMask(d_, w, ShapeBounding, 0, 0, None, ShapeSet);
  XSync(d_, False);
  EXPECT_FALSE(pump([&] { return x_->veiled(w); }, 300));
  EXPECT_EQ(firstShown, 1);
  host_->painted(window);
  EXPECT_EQ(firstShown, 1);
}

TEST_F(WindowVeilOnDisplay, AWindowWhosePageNeverPaintsShowsAfterAFewSeconds) {
  const std::string marker = "pelmora-window-veil-2";
  Window w = mappedAfterVeiled(marker);
  ASSERT_NE(w, 0u);
  ASSERT_NE(opened(marker), nullptr);
  const int limit = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(display::kVeilFor).count());
  EXPECT_TRUE(pump([&] { return !x_->veiled(w) && showing(w); }, limit + 5000));
}

// A window painted before the display found it shows as it is found.
TEST_F(WindowVeilOnDisplay, AWindowPaintedBeforeItWasFoundShowsWhenFound) {
  const std::string marker = "pelmora-window-veil-3";
  Window w = mappedAfterVeiled(marker);
  ASSERT_NE(w, 0u);
  auto window = std::make_shared<ChildsWindow>(child_, marker);
  childsWindows_.push_back(window);
  std::atomic<bool> found{false};
  host_->opened(window, [&] { found = true; });
  host_->painted(window);
  ASSERT_TRUE(pump([&] { return found.load(); }, 10000));
  EXPECT_TRUE(pump([&] { return !x_->veiled(w) && showing(w); }, 2000));
}

// The picture a start is for shows in its window's place, as its page will show it, from the
// moment the program shows that window; the browser's window made for it stays veiled until its
// page painted its own picture, and then takes the picture's place.
TEST_F(WindowVeilOnDisplay, TheStartsPictureStandsInForItsWindowUntilThePageShowsItsOwnPicture) {
  constexpr unsigned long kPicture = 0x3050d0, kStage = 0xc4c4c4, kWindow = 0xffffff;
  display::PictureStage stage;
  stage.top = 40, stage.bottom = 20, stage.windowColour = kWindow, stage.stageColour = kStage;
  std::atomic<int> asked{0};
  auto picture = awaitSquarePicture("start.jpg - Pelmora", stage, kPicture, &asked);
  const std::string marker = "pelmora-window-veil-4";
  Window w = browserWindowFor(marker);
  ASSERT_NE(w, 0u);
  const HWND start = windows_.back();
  // The browser window is asked for once the picture is on the screen: the browser's start does
  // not take the processor from it.
  EXPECT_NE(picture->window(), 0u) << "the browser window was asked for before the picture showed";
  // The window (200, 150, 400 x 300): its stage below 40 px and above 20, the picture centred.
  EXPECT_TRUE(pump([&] { return screenAt(400, 300) == kPicture; }, 5000)) << "the picture did not show";
  EXPECT_EQ(screenAt(400, 170), kWindow);
  EXPECT_EQ(screenAt(205, 300), kStage);
  EXPECT_EQ(screenAt(400, 440), kWindow);
  // It follows the program's window as the program places it.
  SetWindowPos(start, nullptr, 300, 200, 400, 300, SWP_NOZORDER | SWP_NOACTIVATE);
  EXPECT_TRUE(pump([&] { return screenAt(305, 350) == kStage && screenAt(500, 350) == kPicture; }, 5000));
  // The browser's window over it shows only once its page painted its picture.
  XMoveWindow(d_, w, 300, 200);
  XMapWindow(d_, w);
  XSync(d_, False);
  auto window = opened(marker, start);
  ASSERT_NE(window, nullptr);
  host_->painted(window);
  EXPECT_FALSE(pump([&] { return !x_->veiled(w); }, 500)) << "the page showed without its picture";
  EXPECT_EQ(screenAt(500, 350), kPicture);
  host_->picturePainted(window);
  EXPECT_TRUE(pump([&] { return !x_->veiled(w) && showing(w); }, 5000));
  EXPECT_TRUE(pump([&] { return picture->window() == 0; }, 5000)) << "the start's picture stayed";
  EXPECT_GE(asked.load(), 1);
}

// A page slower than the veil's time (a busy machine): the start's window stays veiled while the
// start's picture shows in its place, and the picture stays, until the page painted its own.
TEST_F(WindowVeilOnDisplay, TheStartsPictureAndItsWindowsVeilOutlastASlowPage) {
  constexpr unsigned long kPicture = 0x3050d0;
  display::PictureStage stage;
  stage.top = 40, stage.windowColour = 0xffffff, stage.stageColour = 0xc4c4c4;
  auto picture = awaitSquarePicture("slow.jpg - Pelmora", stage, kPicture);
  const std::string marker = "pelmora-window-veil-slow";
  Window w = browserWindowFor(marker);
  ASSERT_NE(w, 0u);
  const HWND start = windows_.back();
  ASSERT_TRUE(pump([&] { return screenAt(400, 320) == kPicture; }, 5000)) << "the picture did not show";
  XMapWindow(d_, w);
  XSync(d_, False);
  auto window = opened(marker, start);
  ASSERT_NE(window, nullptr);
  host_->painted(window);
  // Well past the veil's time: the picture, not the page without it.
  const int limit = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(display::kVeilFor).count());
  EXPECT_FALSE(pump([&] { return !x_->veiled(w); }, limit + 1500)) << "the page showed without its picture";
  EXPECT_NE(picture->window(), 0u) << "the start's picture went before the page showed it";
  EXPECT_EQ(screenAt(400, 320), kPicture);
  host_->picturePainted(window);
  EXPECT_TRUE(pump([&] { return !x_->veiled(w) && showing(w); }, 5000));
  EXPECT_TRUE(pump([&] { return picture->window() == 0; }, 5000)) << "the start's picture stayed";
}

// The start's picture is made once, for the place its window settles at: the places the window
// passes through on its way (shown where it was made, then centred or put back where it was) make
// nothing, which on a slow machine cost the picture's time twice over. Once shown, it follows.
TEST_F(WindowVeilOnDisplay, TheStartsPictureIsMadeOnceForItsWindowsSettledPlace) {
  std::mutex asking;
  std::vector<std::pair<int, int>> asked;  // the stages it was made for
  display::PictureStage stage;
  stage.top = 40, stage.windowColour = 0xffffff, stage.stageColour = 0xc4c4c4;
  display::FirstPicture picture(
      x_, "settled.jpg - Pelmora", stage, [&](int width, int height, uint32_t) -> std::optional<display::ScreenPicture> {
        std::lock_guard lock(asking);
        asked.emplace_back(width, height);
        return display::ScreenPicture{width / 2, height / 2,
                                      std::make_shared<const std::vector<uint32_t>>(size_t(width / 2) * (height / 2), 0x3050d0)};
      });
  picture.showFor(display::XRect{100, 100, 1024, 816}, 96);
  EXPECT_FALSE(picture.waitShown(std::chrono::milliseconds(300))) << "shown before its place was settled";
  picture.showFor(display::XRect{128, 0, 1024, 800}, 96);
  picture.placed();
  ASSERT_TRUE(picture.waitShown(std::chrono::seconds(10)));
  {
    std::lock_guard lock(asking);
    EXPECT_EQ(asked, (std::vector<std::pair<int, int>>{{1024, 760}}));
  }
  picture.showFor(display::XRect{0, 0, 600, 500}, 96);
  EXPECT_TRUE(pump(
      [&] {
        std::lock_guard lock(asking);
        return asked.size() == 2 && asked.back() == std::make_pair(600, 460);
      },
      5000))
      << "a place told once it showed was not followed";
  picture.end();
}

// The window a start is for is known by its text as the program makes it: the page windows shown
// before it (the main window of `pelmora FILE`, which opens the file's viewer) show as their pages
// paint, and the start's picture waits for the one awaited. While the start's picture stands in
// for it, and for a start without a picture (a page the program cannot lay one out for), that
// window shows only once its page painted its picture. A start's picture the program cannot read
// (a GIF: the codec library reads it, the program's own reader does not) leaves nothing in its
// place: its window shows as soon as its page painted (the page says that its picture is coming),
// whether the picture went before that paint or after it.
TEST_F(WindowVeilOnDisplay, TheStartsWindowIsThePageWindowOfItsTextAndWaitsForItsPictureWhileOneStandsIn) {
  constexpr unsigned long kPicture = 0x3050d0;
  enum class Picture { readable, none, unreadable, unreadableAfterThePaint };
  struct Case {
    const char* name;
    Picture picture;
    bool waitsForPicture;  // shown only once its page painted its picture
  } cases[] = {
      {"with the start's picture", Picture::readable, true},
      {"without a picture", Picture::none, true},
      {"with a picture that cannot be read", Picture::unreadable, false},
      {"with a picture found unreadable after the page painted", Picture::unreadableAfterThePaint, false},
  };
  int serial = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::atomic<int> asked{0};
    // The reading of the late case ends only once the page painted (and whatever happens).
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    struct Releases {
      std::promise<void>& p;
      bool done = false;
      void now() {
        if (!std::exchange(done, true)) p.set_value();
      }
      ~Releases() { now(); }
    } releases{release};
    std::shared_ptr<display::FirstPicture> picture;
    if (c.picture != Picture::none) {
      display::PictureStage stage;
      stage.windowColour = 0xffffff, stage.stageColour = 0xc4c4c4;
      const Picture kind = c.picture;
      picture = std::make_shared<display::FirstPicture>(
          x_, "start.jpg - Pelmora", stage,
          [&asked, kind, released, colour = kPicture](int width, int height,
                                                      uint32_t) -> std::optional<display::ScreenPicture> {
            ++asked;
            if (kind == Picture::unreadableAfterThePaint) released.wait();
            if (kind != Picture::readable) return std::nullopt;
            return display::ScreenPicture{width, height,
                                          std::make_shared<const std::vector<uint32_t>>(size_t(width) * height, colour)};
          });
    }
    host_->awaitStartWindow("start.jpg - Pelmora", picture);
    // Another page window first: shown as soon as its page painted; no picture in its place.
    const std::string other = "pelmora-window-veil-other-" + std::to_string(++serial);
    Window first = mappedAfterVeiled(other);
    ASSERT_NE(first, 0u);
    auto firstWindow = opened(other, windows_.back());
    ASSERT_NE(firstWindow, nullptr);
    EXPECT_NE(screenAt(400, 300), kPicture);
    host_->painted(firstWindow);
    EXPECT_TRUE(pump([&] { return !x_->veiled(first); }, 5000)) << "a window not awaited waited for a picture";
    // The window awaited.
    const std::string marker = "pelmora-window-veil-start-" + std::to_string(serial);
    Window w = browserWindowFor(marker, u"start.jpg - Pelmora");
    ASSERT_NE(w, 0u);
    const HWND start = windows_.back();
    if (c.picture == Picture::readable) {
      EXPECT_TRUE(pump([&] { return screenAt(400, 300) == kPicture; }, 5000)) << "the picture did not show";
    }
    if (c.picture == Picture::unreadable) {
      // Read, and gone, before the page is up.
      EXPECT_TRUE(pump([&] { return asked.load() > 0; }, 5000)) << "the start's picture was not read";
    }
    XMapWindow(d_, w);
    XSync(d_, False);
    auto window = opened(marker, start);
    ASSERT_NE(window, nullptr);
    host_->painted(window);
    if (c.picture == Picture::unreadableAfterThePaint) {
      // The picture may still come: the window waits for it or for its page's picture.
      EXPECT_FALSE(pump([&] { return !x_->veiled(w); }, 500)) << "the page showed while its picture was read";
      releases.now();
    }
    if (c.waitsForPicture) {
      EXPECT_FALSE(pump([&] { return !x_->veiled(w); }, 500)) << "the page showed without its picture";
      host_->picturePainted(window);
    }
    EXPECT_TRUE(pump([&] { return !x_->veiled(w); }, 5000)) << "the page did not show";
    if (c.picture != Picture::none) {
      EXPECT_TRUE(pump([&] { return picture->window() == 0; }, 5000)) << "the start's picture stayed";
      EXPECT_GE(asked.load(), 1);
    }
    // Off the screen for the next case. The start's picture leaves it too: its own thread takes
    // its window down a moment after it ended, on a busy machine later than the test goes on.
    XDestroyWindow(d_, w);
    XDestroyWindow(d_, first);
    XSync(d_, False);
    if (c.picture == Picture::readable) {
      EXPECT_TRUE(pump([&] { return screenAt(400, 300) != kPicture; }, 5000)) << "the start's picture stayed on the screen";
    }
  }
}

// The browser sets its window's shape anew whenever it is placed or its state changes, which lifts
// the veil until the display puts it back (a busy machine showed a blank window for that moment):
// a window still veiled is told nothing it is already. Made where its window is, it is not told
// that place, nor a "topmost" it does not have; hidden by the program (the main window, until its
// page shows it), it stays veiled where it was made, not minimised to be restored later, and shows
// as its window shows once its page painted. What the browser was told after that is told
// whatever the server shows meanwhile: the browser may not have done the last thing it was told
// yet (a window hidden and shown again before the browser minimised it).
TEST_F(WindowVeilOnDisplay, AVeiledWindowIsToldOnlyWhatItIsNotAlready) {
  using State = web::WindowState;
  struct Case {
    const char* name;
    int x, y;                 // where the browser makes its window (its window is at 200, 150)
    bool shown;               // the program's window shows as it is made; else once its page painted
    bool hiddenAgain;         // then hidden and shown again
    std::vector<State> told;  // what the browser is told while its window is veiled
  } cases[] = {
      {"made in its place", 200, 150, true, false, {}},
      {"made elsewhere", 260, 180, true, false, {State::normal}},
      {"hidden until its page painted", 200, 150, false, false, {}},
      {"hidden and shown again before the browser minimised it", 200, 150, true, true, {State::minimized, State::normal}},
  };
  // The requests to the window manager the display sends (a state asked is one).
  XSelectInput(d_, DefaultRootWindow(d_), SubstructureNotifyMask);
  const Atom netState = XInternAtom(d_, "_NET_WM_STATE", False);
  int serial = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string marker = "pelmora-window-veil-told-" + std::to_string(++serial);
    Window w = browserWindowFor(marker, u"Veiled", c.shown);
    ASSERT_NE(w, 0u);
    const HWND top = windows_.back();
    ASSERT_TRUE(pump([&] { return x_->veiled(w); }, 5000));
    // Made where the browser was told, as the browser makes it: a place the window manager keeps.
    XMoveWindow(d_, w, c.x, c.y);
    XSizeHints hints{};
    hints.flags = USPosition | USSize;
    XSetWMNormalHints(d_, w, &hints);
    XMapWindow(d_, w);
    XSync(d_, False);
    ASSERT_TRUE(pump([&] { return x_->takenIn(w); }, 5000));
    XEvent drop;
    while (XCheckTypedEvent(d_, ClientMessage, &drop)) {
    }
    auto window = opened(marker, top);
    ASSERT_NE(window, nullptr);
    ASSERT_TRUE(pump([&] { return x_->title(w) == "Veiled"; }, 5000)) << "the window's properties were not written";
    if (!c.shown) {
      host_->painted(window);
      EXPECT_FALSE(pump([&] { return !x_->veiled(w); }, 300)) << "a hidden window showed as its page painted";
      ShowWindow(top, SW_SHOWNORMAL);
      EXPECT_TRUE(pump([&] { return !x_->veiled(w); }, 5000)) << "shown once its page painted, it stayed veiled";
    }
    // This browser never minimises its window: the server still shows it where it was made, in
    // the normal state.
    if (c.hiddenAgain) {
      ShowWindow(top, SW_HIDE);
      ShowWindow(top, SW_SHOWNORMAL);
    }
    pump([] { return false; }, 300);
    EXPECT_EQ(window->told(), c.told);
    bool stateAsked = false;
    XEvent e;
    while (XCheckTypedEvent(d_, ClientMessage, &e)) {
      stateAsked = stateAsked || (e.xclient.window == w && e.xclient.message_type == netState);
    }
    EXPECT_FALSE(stateAsked) << "a state the window has already was asked of the window manager";
    // Shown, it follows its window.
    host_->painted(window);
    ASSERT_TRUE(pump([&] { return !x_->veiled(w); }, 5000));
    const size_t before = window->told().size();
    SetWindowPos(top, nullptr, 230, 170, 400, 300, SWP_NOZORDER | SWP_NOACTIVATE);
    EXPECT_TRUE(pump([&] { return window->told().size() > before; }, 5000)) << "a shown window was not placed";
    XDestroyWindow(d_, w);
    XSync(d_, False);
  }
  XSelectInput(d_, DefaultRootWindow(d_), NoEventMask);
}

// A window held hidden is minimised once its veil's time runs out, as any hidden window is, and
// veiled on; shown after that, it shows at once when its page painted meanwhile.
TEST_F(WindowVeilOnDisplay, AWindowHeldHiddenIsMinimisedOnceItsVeilRunsOut) {
  const std::string marker = "pelmora-window-veil-held";
  Window w = browserWindowFor(marker, u"Veiled", false);
  ASSERT_NE(w, 0u);
  const HWND top = windows_.back();
  ASSERT_TRUE(pump([&] { return x_->veiled(w); }, 5000));
  XMapWindow(d_, w);
  XSync(d_, False);
  auto window = opened(marker, top);
  ASSERT_NE(window, nullptr);
  host_->painted(window);
  const int limit = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(display::kVeilFor).count());
  EXPECT_TRUE(pump([&] { return window->told() == std::vector<web::WindowState>{web::WindowState::minimized}; }, limit + 5000));
  EXPECT_TRUE(x_->veiled(w)) << "the hidden window showed as it was minimised";
  ShowWindow(top, SW_SHOWNORMAL);
  EXPECT_TRUE(pump([&] { return window->told().size() == 2 && window->told().back() == web::WindowState::normal; }, 5000))
      << "the window minimised was not shown";
  EXPECT_TRUE(pump([&] { return !x_->veiled(w); }, 5000)) << "shown, its painted page stayed veiled";
}

// A hidden window is not activated on the display (the browser would show its window there and
// then, minimised or not) until it shows: the main window the page shows itself once it has
// painted its folder.
TEST_F(WindowVeilOnDisplay, AHiddenWindowIsNotActivatedOnTheDisplay) {
  const std::string marker = "pelmora-window-veil-hidden";
  HWND top = CreateWindowEx(0, windowClass_, u"Pelmora", WS_POPUP | WS_THICKFRAME, 200, 150, 400, 300, nullptr,
                            nullptr, nullptr, nullptr);
  windows_.push_back(top);
  Window w = XCreateSimpleWindow(d_, DefaultRootWindow(d_), 200, 150, 400, 300, 0, 0, kPageColour);
  long pid = child_;
  XChangeProperty(d_, w, XInternAtom(d_, "_NET_WM_PID", False), XA_CARDINAL, 32, PropModeReplace,
                  reinterpret_cast<unsigned char*>(&pid), 1);
  XStoreName(d_, w, marker.c_str());
  XMapWindow(d_, w);
  XSync(d_, False);
  auto window = opened(marker, top);
  ASSERT_NE(window, nullptr);
  // The model's activation reaches the display by the time the call returns.
  SetActiveWindow(top);
  ASSERT_EQ(GetActiveWindow(), top);
  EXPECT_EQ(window->activations.load(), 0) << "the hidden window was shown on the display";
}

// While the start's picture shows it holds the keyboard: the keys pressed meanwhile reach its page
// once it went, in order and once each, also when it went by itself before its page was up (they
// wait for the page). Its end never waits for the display's events, which may be held up by
// whoever waits for it to end: a page window awaited while the last start's picture still showed
// ended that picture under the display's lock, while the events waited for that lock.
TEST_F(WindowVeilOnDisplay, TheStartsPictureKeepsTheKeysPressedOnItForItsPageAndEndsWhateverTheEventsWait) {
  auto type = [&](KeySym key) {
    XTestFakeKeyEvent(d_, XKeysymToKeycode(d_, key), True, CurrentTime);
    XTestFakeKeyEvent(d_, XKeysymToKeycode(d_, key), False, CurrentTime);
    XSync(d_, False);
  };
  auto shownPicture = [&] {
    auto picture = std::make_shared<display::FirstPicture>(
        x_, "keys.jpg - Pelmora", display::PictureStage{},
        [](int width, int height, uint32_t) -> std::optional<display::ScreenPicture> {
          return display::ScreenPicture{width, height,
                                        std::make_shared<const std::vector<uint32_t>>(size_t(width) * height, 0x3050d0)};
        });
    picture->showFor(display::XRect{100, 100, 400, 300}, 96);
    picture->placed();
    return picture;
  };
  struct Pressed {
    std::mutex mutex;
    std::vector<std::string> keys;
    int times = 0;  // handed over
    std::vector<std::string> read() {
      std::lock_guard lock(mutex);
      return keys;
    }
  };
  auto to = [](Pressed& pressed) {
    return [&pressed](std::vector<web::KeyStroke> keys) {
      std::lock_guard lock(pressed.mutex);
      ++pressed.times;
      for (auto& k : keys) pressed.keys.push_back(k.key);
    };
  };

  {
    SCOPED_TRACE("ended while the events are held");
    auto picture = shownPicture();
    ASSERT_TRUE(picture->waitShown(std::chrono::seconds(10)));
    type(XK_a);
    // The display's events held up by a part that waits for a lock the test holds.
    std::mutex held;
    std::unique_lock holding(held);
    std::atomic<bool> waiting{false};
    const int listening = x_->listen([&](XEvent*, size_t) {
      waiting = true;
      std::lock_guard wait(held);
    });
    type(XK_b);
    ASSERT_TRUE(pump([&] { return waiting.load(); }, 10000));
    Pressed pressed;
    picture->keysTo(to(pressed));
    picture->end();
    auto gone = std::async(std::launch::async, [&] { picture.reset(); });
    const bool ended = gone.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
    holding.unlock();
    gone.wait();
    x_->unlisten(listening);
    EXPECT_TRUE(ended) << "the picture's end waited for the display's events";
    EXPECT_TRUE(pump([&] { return pressed.read().size() >= 2; }, 10000)) << "the keys did not reach the page";
    EXPECT_EQ(pressed.read(), (std::vector<std::string>{"a", "b"}));
    std::lock_guard lock(pressed.mutex);
    EXPECT_EQ(pressed.times, 1);
  }
  {
    SCOPED_TRACE("gone by itself before its page was up");
    auto picture = shownPicture();
    ASSERT_TRUE(picture->waitShown(std::chrono::seconds(10)));
    const display::XWindowId shown = picture->window();
    type(XK_c);
    picture->end();
    // Its window gone (the display has heard of its end).
    ASSERT_TRUE(pump([&] {
      XWindowAttributes a{};
      return picture->window() == 0 && !XGetWindowAttributes(d_, shown, &a);
    }, 10000));
    type(XK_d);  // after it went: not its
    Pressed pressed;
    picture->keysTo(to(pressed));
    EXPECT_TRUE(pump([&] { return !pressed.read().empty(); }, 10000)) << "the key was lost";
    EXPECT_EQ(pressed.read(), (std::vector<std::string>{"c"}));
  }
}

// Where the start's picture window puts the page's stage, and the picture centred in it.
TEST(FirstPictureLayout, ThePictureSitsCentredInTheStage) {
  display::PictureStage stage;
  stage.top = 10, stage.right = 2, stage.bottom = 4, stage.left = 2, stage.windowColour = 1, stage.stageColour = 2;
  struct Case {
    double scale;
    int width, height;
    display::XRect stage;
  } cases[] = {{1.0, 40, 30, {2, 10, 36, 16}}, {2.0, 80, 60, {4, 20, 72, 32}}, {1.0, 3, 8, {2, 8, 0, 0}}};
  for (const Case& c : cases) {
    EXPECT_EQ(display::stageOf(c.width, c.height, c.scale, stage), c.stage) << c.scale << " " << c.width;
  }
  // The stage 36 x 16 at (2, 10): a 4 x 2 picture from (18, 17).
  EXPECT_EQ(display::placeFirstPicture(40, 30, 1.0, stage, 4, 2), (display::XRect{18, 17, 4, 2}));
  EXPECT_EQ(display::placeFirstPicture(40, 30, 1.0, stage, 36, 16), (display::XRect{2, 10, 36, 16}));
  // A picture larger than the stage, or no stage: nowhere.
  EXPECT_EQ(display::placeFirstPicture(40, 30, 1.0, stage, 37, 2).width, 0);
  EXPECT_EQ(display::placeFirstPicture(3, 8, 1.0, stage, 1, 1).width, 0);
}

}  // namespace
