// The built program started on a private X server with a window manager, as a person starts it on
// a desktop: `pelmora -view <picture>` shows the picture in a window of its own, and the window
// manager's close ends the program.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/desk/x11/xvfb_server.h"
#include "tests/support/child_processes.h"

// Xlib's macros come last.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/extensions/shape.h>
#include <X11/keysym.h>

#include "tests/desk/x11/wm_requests.h"
#include "tests/desk/x11/x_properties.h"
#include "tests/rastcore/codec/giant_files.h"
#include "tests/support/chromium_processes.h"
#include "tests/support/solid_bmp.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// The picture's one colour, far from anything the pages draw.
constexpr int kRed = 30, kGreen = 160, kBlue = 220;

// A BMP of the picture's colour.
void writeBmp(const std::string& path, int width, int height) {
  pel_test::writeSolidBmp(path, width, height, uint32_t(kRed) << 16 | uint32_t(kGreen) << 8 | uint32_t(kBlue));
}

std::string readAll(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

bool waitFor(const std::function<bool()>& done, int ms) {
  const auto deadline = Clock::now() + std::chrono::milliseconds(ms);
  while (!done()) {
    if (Clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return true;
}

// The parent process of `pid` (0 when it cannot be read).
int parentOf(int pid) {
  const std::optional<pel::test::ProcessStat> stat = pel::test::processStat(pid);
  return stat ? stat->parent : 0;
}

// Processes stopped for as long as this lives, as a machine too busy to run them would hold them
// back, and let go on again when it goes (also when the test ends early).
class HeldBack {
 public:
  explicit HeldBack(std::vector<int> pids) : pids_(std::move(pids)) {
    for (int pid : pids_) ::kill(pid, SIGSTOP);
  }
  ~HeldBack() {
    for (int pid : pids_) ::kill(pid, SIGCONT);
  }
  HeldBack(const HeldBack&) = delete;
  HeldBack& operator=(const HeldBack&) = delete;

 private:
  std::vector<int> pids_;
};

struct Placed {
  int x = 0, y = 0, width = 0, height = 0;
  bool operator==(const Placed&) const = default;
};

// Where a client window is on the root window.
Placed where(Display* d, Window w) {
  XWindowAttributes a{};
  XGetWindowAttributes(d, w, &a);
  int x = 0, y = 0;
  Window child = 0;
  XTranslateCoordinates(d, w, DefaultRootWindow(d), 0, 0, &x, &y, &child);
  return {x, y, a.width, a.height};
}

class ProgramOnDisplay : public ::testing::Test {
 protected:
  explicit ProgramOnDisplay(const char* screen = "1280x800x24") : screen_(screen) {}

  void SetUp() override {
    std::string error;
    ASSERT_TRUE(server_.start(error, screen_)) << error;
    ASSERT_TRUE(server_.startWindowManager(error)) << error;
    display_ = XOpenDisplay(server_.display().c_str());
    ASSERT_NE(display_, nullptr);
    // The program's folders lie in a fresh folder of the system's temporary folder, never in the
    // build tree: what the test sees must not hang on how deep the checkout lies.
    std::string pattern = (fs::temp_directory_path() / "pel-program-display-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    folder_ = pattern;
    for (const char* sub : {"run", "data", "config", "cache"}) fs::create_directories(folder_ / sub);
    fs::permissions(folder_ / "run", fs::perms::owner_all);
  }

  void TearDown() override {
    if (program_ > 0) {
      ::kill(program_, SIGKILL);
      ::waitpid(program_, nullptr, 0);
    }
    if (display_) XCloseDisplay(display_);
    std::error_code ec;
    fs::remove_all(folder_, ec);
  }

  // Starts the built program with `args` on the test's display, as from a desktop session.
  void start(const std::vector<std::string>& args) {
    log_ = (folder_ / "program.log").string();
    program_ = launched_ = launch(args, log_);
  }

  // A later start beside the running one (with `env` added to its environment): its exit code
  // once it ended within `ms`, else -1.
  int startLater(const std::vector<std::string>& args, int ms, const std::vector<std::string>& env = {}) {
    const pid_t pid = launch(args, (folder_ / "later.log").string(), env);
    int code = -1;
    waitFor([&] {
      int status = 0;
      if (::waitpid(pid, &status, WNOHANG) != pid) return false;
      code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      return true;
    }, ms);
    if (code < 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
    return code;
  }

  Window activeWindow() {
    Atom type = 0;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    Window w = 0;
    if (XGetWindowProperty(display_, DefaultRootWindow(display_), XInternAtom(display_, "_NET_ACTIVE_WINDOW", False),
                           0, 1, False, XA_WINDOW, &type, &format, &count, &after, &data) == Success &&
        data && count == 1) {
      w = static_cast<Window>(*reinterpret_cast<unsigned long*>(data));
    }
    if (data) XFree(data);
    return w;
  }

  pid_t launch(const std::vector<std::string>& args, const std::string& logFile,
               const std::vector<std::string>& env = {}) {
    const std::string program = PEL_PELMORA;
    std::vector<std::string> argv{program};
    argv.insert(argv.end(), args.begin(), args.end());
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::setenv("DISPLAY", server_.display().c_str(), 1);
      ::unsetenv("PELMORA_HEADLESS");
      ::setenv("XDG_RUNTIME_DIR", (folder_ / "run").c_str(), 1);
      ::setenv("XDG_DATA_HOME", (folder_ / "data").c_str(), 1);
      ::setenv("XDG_CONFIG_HOME", (folder_ / "config").c_str(), 1);
      ::setenv("XDG_CACHE_HOME", (folder_ / "cache").c_str(), 1);
      for (const std::string& e : env) ::putenv(const_cast<char*>(e.c_str()));
      const int fd = ::open(logFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      ::dup2(fd, 1);
      ::dup2(fd, 2);
      std::vector<char*> raw;
      for (auto& a : argv) raw.push_back(a.data());
      raw.push_back(nullptr);
      ::execv(program.c_str(), raw.data());
      ::_exit(127);
    }
    return pid;
  }

  // The program's exit code once it ended within `ms`; -1 while it runs.
  int endedWithin(int ms) {
    int code = -1;
    waitFor([&] {
      int status = 0;
      if (::waitpid(program_, &status, WNOHANG) != program_) return false;
      program_ = 0;
      code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      return true;
    }, ms);
    return code;
  }

  std::vector<Window> clientList() {
    std::vector<Window> out;
    Atom type = 0;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(display_, DefaultRootWindow(display_), XInternAtom(display_, "_NET_CLIENT_LIST", False), 0,
                           1024, False, XA_WINDOW, &type, &format, &count, &after, &data) == Success &&
        data && format == 32) {
      auto* ids = reinterpret_cast<unsigned long*>(data);
      out.assign(ids, ids + count);
    }
    if (data) XFree(data);
    return out;
  }

  int pidOf(Window w) {
    Atom type = 0;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    int pid = 0;
    if (XGetWindowProperty(display_, w, XInternAtom(display_, "_NET_WM_PID", False), 0, 1, False, XA_CARDINAL, &type,
                           &format, &count, &after, &data) == Success &&
        data && count == 1) {
      pid = static_cast<int>(*reinterpret_cast<unsigned long*>(data));
    }
    if (data) XFree(data);
    return pid;
  }

  // What a failed wait shows: the program's output, the later start's, the program's own log and
  // every window the window manager lists, with its process, state and name.
  std::string story() {
    std::string out = readAll(log_);
    out += "\n--- later start:\n" + readAll((folder_ / "later.log").string());
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(folder_ / "data", ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
      if (it->path().filename() == "log.txt") out += "\n--- " + it->path().string() + ":\n" + readAll(it->path().string());
    }
    out += "\n--- windows (program " + std::to_string(launched_) + "):\n";
    for (Window w : clientList()) {
      XWindowAttributes a{};
      const bool known = XGetWindowAttributes(display_, w, &a);
      const int pid = pidOf(w);
      out += std::to_string(w) + " pid " + std::to_string(pid) + " (parent " + std::to_string(pid > 0 ? parentOf(pid) : 0) +
             ") " + (!known ? "gone" : a.map_state == IsViewable ? "viewable" : "unmapped") + " \"" +
             pel_test::textProperty(display_, w, "_NET_WM_NAME") + "\"\n";
    }
    return out;
  }

  // The program's windows on the screen: its browser's, and those it draws (not the picture it
  // shows as it starts, a splash screen until its page's window shows).
  std::vector<Window> programWindows() {
    std::vector<Window> out;
    const long splash = static_cast<long>(XInternAtom(display_, "_NET_WM_WINDOW_TYPE_SPLASH", False));
    for (Window w : clientList()) {
      XWindowAttributes a{};
      if (!XGetWindowAttributes(display_, w, &a) || a.map_state != IsViewable) continue;
      const std::vector<long> type = pel_test::longsProperty(display_, w, "_NET_WM_WINDOW_TYPE");
      if (!type.empty() && type.front() == splash) continue;  // (splashShowing)
      const int pid = pidOf(w);
      if (pid > 0 && (pid == launched_ || parentOf(pid) == launched_)) out.push_back(w);
    }
    return out;
  }

  // How many pixels of the window's area on the screen show the picture's colour, once its page
  // shows it (none while the program's own picture of its start is on the screen there).
  long pictureArea(Window w) { return splashShowing() ? 0 : pictureBox(w).count; }

  // Whether the picture the program shows as it starts (a splash screen, a window of the root the
  // window manager does not manage) is on the screen.
  bool splashShowing() {
    const long splash = static_cast<long>(XInternAtom(display_, "_NET_WM_WINDOW_TYPE_SPLASH", False));
    Window root = 0, parent = 0, *children = nullptr;
    unsigned count = 0;
    if (!XQueryTree(display_, DefaultRootWindow(display_), &root, &parent, &children, &count)) return false;
    bool showing = false;
    for (unsigned i = 0; i < count && !showing; ++i) {
      XWindowAttributes a{};
      if (!XGetWindowAttributes(display_, children[i], &a) || a.map_state != IsViewable ||
          pidOf(children[i]) != launched_)
        continue;
      const std::vector<long> type = pel_test::longsProperty(display_, children[i], "_NET_WM_WINDOW_TYPE");
      showing = !type.empty() && type.front() == splash;
    }
    if (children) XFree(children);
    return showing;
  }

  // Where the picture's colour shows in the window's area on the screen, and how much of it.
  struct Box {
    long count = 0;
    int left = 0, top = 0, right = -1, bottom = -1;
    int width() const { return right - left + 1; }
    int height() const { return bottom - top + 1; }
  };
  Box pictureBox(Window w) { return colourBox(w, kRed, kGreen, kBlue); }
  Box colourBox(Window w, int red, int green, int blue) {
    Box box;
    box.left = box.top = 1 << 30;
    XWindowAttributes a{};
    if (!XGetWindowAttributes(display_, w, &a)) return Box{};
    int x = 0, y = 0;
    Window child = 0;
    XTranslateCoordinates(display_, w, DefaultRootWindow(display_), 0, 0, &x, &y, &child);
    const int screenW = DisplayWidth(display_, DefaultScreen(display_));
    const int screenH = DisplayHeight(display_, DefaultScreen(display_));
    const int left = std::max(0, x), top = std::max(0, y);
    const int right = std::min(screenW, x + a.width), bottom = std::min(screenH, y + a.height);
    if (right <= left || bottom <= top) return Box{};
    XImage* image = XGetImage(display_, DefaultRootWindow(display_), left, top, static_cast<unsigned>(right - left),
                              static_cast<unsigned>(bottom - top), AllPlanes, ZPixmap);
    if (!image) return Box{};
    for (int py = 0; py < bottom - top; ++py) {
      for (int px = 0; px < right - left; ++px) {
        const unsigned long p = XGetPixel(image, px, py);
        const int r = static_cast<int>((p >> 16) & 0xFF), g = static_cast<int>((p >> 8) & 0xFF),
                  b = static_cast<int>(p & 0xFF);
        if (std::abs(r - red) <= 8 && std::abs(g - green) <= 8 && std::abs(b - blue) <= 8) {
          ++box.count;
          box.left = std::min(box.left, px);
          box.right = std::max(box.right, px);
          box.top = std::min(box.top, py);
          box.bottom = std::max(box.bottom, py);
        }
      }
    }
    XDestroyImage(image);
    return box.count ? box : Box{};
  }

  // The window manager's close, as its close button (or a pager's) sends it.
  void closeAsDesktop(Window w) {
    pel_test::askToClose(display_, w);
    XFlush(display_);
  }

  // A click of the mouse at (x, y) of the window's area.
  void click(Window w, int x, int y) {
    int sx = 0, sy = 0;
    Window child = 0;
    XTranslateCoordinates(display_, w, DefaultRootWindow(display_), x, y, &sx, &sy, &child);
    XTestFakeMotionEvent(display_, -1, sx, sy, CurrentTime);
    XTestFakeButtonEvent(display_, 1, True, CurrentTime);
    XTestFakeButtonEvent(display_, 1, False, CurrentTime);
    XFlush(display_);
  }

  // Keys as the person types them (on the keyboard, to whatever has the focus): `held` down
  // while `key` is pressed and let go.
  void typeKeys(std::initializer_list<KeySym> held, KeySym key) {
    for (KeySym k : held) XTestFakeKeyEvent(display_, XKeysymToKeycode(display_, k), True, CurrentTime);
    XTestFakeKeyEvent(display_, XKeysymToKeycode(display_, key), True, CurrentTime);
    XTestFakeKeyEvent(display_, XKeysymToKeycode(display_, key), False, CurrentTime);
    for (KeySym k : held) XTestFakeKeyEvent(display_, XKeysymToKeycode(display_, k), False, CurrentTime);
    XFlush(display_);
  }

  // A key pressed and let go, sent to the window.
  void pressKey(Window w, KeySym key) {
    for (int type : {KeyPress, KeyRelease}) {
      XEvent e{};
      e.xkey.type = type;
      e.xkey.display = display_;
      e.xkey.window = w;
      e.xkey.root = DefaultRootWindow(display_);
      e.xkey.same_screen = True;
      e.xkey.keycode = XKeysymToKeycode(display_, key);
      XSendEvent(display_, w, True, type == KeyPress ? KeyPressMask : KeyReleaseMask, &e);
    }
    XFlush(display_);
  }

  // Where the window lies in the window manager's stacking order (bottom first); -1 when not.
  long stackIndex(Window w) {
    const std::vector<long> order = pel_test::longsProperty(display_, DefaultRootWindow(display_),
                                                            "_NET_CLIENT_LIST_STACKING");
    for (size_t i = 0; i < order.size(); ++i) {
      if (static_cast<Window>(order[i]) == w) return static_cast<long>(i);
    }
    return -1;
  }

  bool viewable(Window w) {
    XWindowAttributes a{};
    return XGetWindowAttributes(display_, w, &a) && a.map_state == IsViewable;
  }

  // The colour on the screen at (x, y) of the window's area, as 0xRRGGBB.
  unsigned long pixelOf(Window w, int x, int y) {
    int sx = 0, sy = 0;
    Window child = 0;
    XTranslateCoordinates(display_, w, DefaultRootWindow(display_), x, y, &sx, &sy, &child);
    XImage* image = XGetImage(display_, DefaultRootWindow(display_), sx, sy, 1, 1, AllPlanes, ZPixmap);
    if (!image) return 0;
    const unsigned long p = XGetPixel(image, 0, 0) & 0xFFFFFF;
    XDestroyImage(image);
    return p;
  }

  // What the program said of its windows' ends (each window that closes says by which road, and
  // a page the browser let go on its own question says so): the lines, or that it said none.
  std::string windowEnds() {
    std::istringstream lines(readAll(log_));
    std::string line, out;
    while (std::getline(lines, line)) {
      if (line.rfind("Pelmora: window ", 0) == 0 || line.find("the browser's own question") != std::string::npos ||
          line.rfind("Pelmora: the browser ended", 0) == 0) {
        out += (out.empty() ? "" : "; ") + line;
      }
    }
    return out.empty() ? "the program told of no window closing" : out;
  }

  // A shown window of the program other than `except`, once there is one within `ms` (0 if not).
  Window otherProgramWindow(Window except, int ms) {
    Window found = 0;
    waitFor([&] {
      for (Window w : programWindows()) {
        if (w != except) found = w;
      }
      return found != 0;
    }, ms);
    return found;
  }

  const char* screen_;
  pel_test::XvfbServer server_;
  Display* display_ = nullptr;
  fs::path folder_;
  std::string log_;
  pid_t program_ = 0;   // while it runs
  pid_t launched_ = 0;  // the last one started
};

// A screen the editor's window (1024 x 900) fits on whole.
class ProgramOnLargeDisplay : public ProgramOnDisplay {
 protected:
  ProgramOnLargeDisplay() : ProgramOnDisplay("1600x1000x24") {}
};

TEST_F(ProgramOnDisplay, AViewerShowsThePictureOnScreenAndTheWindowManagersCloseEndsTheProgram) {
  const std::string picture = (folder_ / "one colour.bmp").string();
  writeBmp(picture, 400, 300);
  start({"-view", picture});

  // The viewer's window, shown by the browser the program started.
  Window viewer = 0;
  ASSERT_TRUE(waitFor([&] {
    for (Window w : programWindows()) viewer = w;
    return viewer != 0;
  }, 60000)) << story();

  // The picture is on screen, inside that window: most of it at least (the viewer scales it to
  // fit and may draw over its edges).
  long area = 0;
  EXPECT_TRUE(waitFor([&] { return (area = pictureArea(viewer)) > 400 * 300 / 3; }, 60000))
      << "pixels of the picture's colour: " << area << "\n" << story();

  // Closed as a window manager's close button does: the program ends, cleanly.
  closeAsDesktop(viewer);
  EXPECT_EQ(endedWithin(60000), 0) << story();
  // Nothing of it stays on screen.
  EXPECT_TRUE(waitFor([&] { return programWindows().empty(); }, 10000));
}

TEST_F(ProgramOnDisplay, AStartWithoutAFileBringsTheRunningProgramsWindowBack) {
  const std::string picture = (folder_ / "one colour.bmp").string();
  writeBmp(picture, 400, 300);
  start({"-view", picture});
  Window viewer = 0;
  ASSERT_TRUE(waitFor([&] {
    for (Window w : programWindows()) viewer = w;
    return viewer != 0;
  }, 60000)) << story();
  // The program has shown its page in it: the window is the program's, not the browser's alone.
  ASSERT_TRUE(waitFor([&] { return pictureArea(viewer) > 400 * 300 / 3; }, 60000)) << story();

  // Minimised to the taskbar, as a person would leave it, and again as soon as it is back.
  // ("pelmora -view" without a file hands over the same start page as "pelmora": the start-up
  // tests hold that.)
  for (const std::vector<std::string>& later : {std::vector<std::string>{}, std::vector<std::string>{"-view"}}) {
    XIconifyWindow(display_, viewer, DefaultScreen(display_));
    XFlush(display_);
    ASSERT_TRUE(waitFor([&] {
      XWindowAttributes a{};
      return XGetWindowAttributes(display_, viewer, &a) && a.map_state != IsViewable;
    }, 10000)) << story();
    // "pelmora" again: it ends at once, and the window is back and active.
    EXPECT_EQ(startLater(later, 60000), 0) << readAll((folder_ / "later.log").string());
    EXPECT_TRUE(waitFor([&] {
      XWindowAttributes a{};
      return XGetWindowAttributes(display_, viewer, &a) && a.map_state == IsViewable && activeWindow() == viewer;
    }, 20000)) << "later start: " << later.size() << " arguments\n" << story();
  }
}

// A later start ("pelmora") brings the running program's window forward on the display, also from
// under another program's window that came over it without taking the keyboard (mapped with a user
// time of 0, as a window that must not take the focus): the program takes its own window for
// active, and the window manager is asked as it lets a running program ask for the person who
// started it again. The launcher that announced the later start (its startup id) is told it is
// done.
TEST_F(ProgramOnDisplay, ALaterStartBringsTheWindowFromUnderAnotherProgramsWindow) {
  const std::string picture = (folder_ / "one colour.bmp").string();
  writeBmp(picture, 400, 300);
  start({"-view", picture});
  Window browser = 0;
  // Its page shows the picture: the program has shown its window.
  ASSERT_TRUE(waitFor([&] {
    for (Window w : programWindows()) browser = w;
    return browser != 0 && activeWindow() == browser && pictureArea(browser) > 400 * 300 / 3;
  }, 60000)) << story();

  const Window root = DefaultRootWindow(display_);
  XSelectInput(display_, root, PropertyChangeMask);
  const Window other = XCreateSimpleWindow(display_, root, 0, 0, 1280, 800, 0, 0, 0x808080);
  const long noTime = 0;
  XChangeProperty(display_, other, XInternAtom(display_, "_NET_WM_USER_TIME", False), XA_CARDINAL, 32,
                  PropModeReplace, reinterpret_cast<const unsigned char*>(&noTime), 1);
  XStoreName(display_, other, "Another program");
  XMapWindow(display_, other);
  XSync(display_, False);
  // Raised by its program once the window manager has it (a window that takes no focus goes under
  // the focused one at first); should the window manager give it the focus all the same, the
  // person clicks the program's window in the taskbar, and the other program raises its window
  // again.
  ASSERT_TRUE(waitFor([&] {
    if (stackIndex(other) > stackIndex(browser) && stackIndex(browser) >= 0 && activeWindow() == browser) return true;
    if (activeWindow() != browser) {
      pel_test::askWindowManager(display_, browser, "_NET_ACTIVE_WINDOW", {2, CurrentTime});
    } else if (stackIndex(other) >= 0) {
      XRaiseWindow(display_, other);
    }
    XSync(display_, False);
    return false;
  }, 20000)) << story();

  const std::string startupId = "pel-launcher-1-host-pelmora-0_TIME4242";
  EXPECT_EQ(startLater({}, 60000, {"DESKTOP_STARTUP_ID=" + startupId}), 0) << story();
  EXPECT_TRUE(waitFor([&] { return stackIndex(browser) > stackIndex(other) && activeWindow() == browser; }, 20000))
      << "the window stays under the other program's (stacked " << stackIndex(browser) << ", the other "
      << stackIndex(other) << ")\n" << story();
  EXPECT_TRUE(waitFor([&] { return pel_test::textProperty(display_, browser, "_NET_STARTUP_ID") == startupId; }, 20000))
      << "the window carries the startup id \"" << pel_test::textProperty(display_, browser, "_NET_STARTUP_ID")
      << "\"\n" << story();
  // The launcher's message, in pieces of 20 bytes: the start it announced is done.
  std::string message;
  const Atom begin = XInternAtom(display_, "_NET_STARTUP_INFO_BEGIN", False);
  const Atom more = XInternAtom(display_, "_NET_STARTUP_INFO", False);
  EXPECT_TRUE(waitFor([&] {
    XEvent e;
    while (XCheckTypedEvent(display_, ClientMessage, &e)) {
      if (e.xclient.message_type == begin) message.clear();
      if (e.xclient.message_type == begin || e.xclient.message_type == more) message.append(e.xclient.data.b, 20);
    }
    return message.find('\0') != std::string::npos;
  }, 20000));
  EXPECT_EQ(message.substr(0, message.find('\0')), "remove: ID=\"" + startupId + "\"");
  XDestroyWindow(display_, other);
}

// A start on a picture the program does not read at once (a GIF: no start's picture stands in for
// its page) shows its window as soon as its page painted, the page's sign that the picture is
// coming in the middle of its stage, and the picture in it once read: a giant GIF, whose picture
// waits for the decode of its whole frame, shows its window with the sign first. A first start,
// and a later one handed over to the program running on a photo.
TEST_F(ProgramOnDisplay, AStartOnAGiantGifShowsItsWindowWithItsSignBeforeItsPicture) {
  // In folders of their own: the running viewer's look ahead never reads the GIF.
  fs::create_directories(folder_ / "giant");
  fs::create_directories(folder_ / "photo");
  const std::string gif = (folder_ / "giant" / "giant.gif").string();
  ASSERT_TRUE(rastcore_giant::writeGiantFile(gif, rastcore_giant::Kind::gifInterlaced, 16000, 16000));
  const std::string photo = (folder_ / "photo" / "one colour.bmp").string();
  writeBmp(photo, 400, 300);
  const unsigned char* red = rastcore_giant::kColours[0];  // a quarter of the GIF
  // The sign: a dark pill (black at 60 % over the stage's #262626) in the middle of the stage.
  auto signShowing = [&](Window w) {
    const Box pill = colourBox(w, 0x0F, 0x0F, 0x0F);
    XWindowAttributes a{};
    if (pill.count < 2000 || !XGetWindowAttributes(display_, w, &a)) return false;
    const int stageTop = 40 + 38;
    return std::abs((pill.left + pill.right) / 2 - a.width / 2) < 40 &&
           std::abs((pill.top + pill.bottom) / 2 - (stageTop + a.height) / 2) < 40;
  };
  // Shown: mapped and not veiled (the display veils a new window until its page is up).
  auto shown = [&](Window w) {
    if (!viewable(w)) return false;
    int count = 0, ordering = 0;
    XRectangle* rects = XShapeGetRectangles(display_, w, ShapeBounding, &count, &ordering);
    if (rects) XFree(rects);
    return count > 0;
  };
  struct Case {
    const char* name;
    bool later;
  } cases[] = {{"a first start", false}, {"a later start", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.later) {
      start({"-view", photo});
      Window viewer = 0;
      ASSERT_TRUE(waitFor([&] {
        for (Window w : programWindows()) viewer = w;
        return viewer != 0 && pictureArea(viewer) > 400 * 300 / 3;
      }, 60000)) << story();
      ASSERT_EQ(startLater({"-view", gif}, 60000), 0) << story();
    } else {
      start({"-view", gif});
    }
    Window window = 0;
    ASSERT_TRUE(waitFor([&] {
      for (Window w : programWindows()) {
        if (pel_test::textProperty(display_, w, "_NET_WM_NAME") == "giant.gif - Pelmora") window = w;
      }
      return window != 0;
    }, 60000)) << story();
    // Each look at the window from then on, until its picture shows: the window showed with the
    // sign before it, from its first frame (a frame's grace: the window may show the moment before
    // the browser put its page's first paint in it).
    bool signFirst = false, pictureShown = false;
    int emptyFirst = 0;  // looks at the window shown with neither
    const auto deadline = Clock::now() + std::chrono::seconds(120);
    while (!pictureShown && Clock::now() < deadline) {
      if (shown(window)) {
        pictureShown = colourBox(window, red[0], red[1], red[2]).count > 1000;
        if (!pictureShown && signShowing(window)) signFirst = true;
        else if (!pictureShown && !signFirst) ++emptyFirst;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(signFirst) << "the window showed only with its picture\n" << story();
    EXPECT_LE(emptyFirst, 1) << "the window showed an empty stage before its sign";
    EXPECT_TRUE(pictureShown) << "the picture never showed\n" << story();
    EXPECT_FALSE(signShowing(window)) << "the sign stayed over the picture";
    closeAsDesktop(window);
    if (c.later) {
      for (Window w : programWindows()) closeAsDesktop(w);
    }
    EXPECT_EQ(endedWithin(60000), 0) << story();
    ASSERT_TRUE(waitFor([&] { return programWindows().empty(); }, 10000)) << story();
  }
}

// Closing an editor with an unsaved edit asks once, whichever way the close comes and however slow
// the page or the program is to answer it: the close button its page draws, Alt+F4 (the window
// manager's key), Ctrl+W (the browser's key, which the program takes) and the desktop's close (a
// pager's), each with the page held back (its processes stopped for a while, as on a machine too
// busy to run them) and the desktop's close with the program itself held back (the browser then
// paints a question of its own meanwhile, whose answer must not be the one taken). Each time the
// question is the editor's (transient for its window), lies centred over it, and keeps the window
// with its edit on Return, as on its own close; only "Close" itself closes the editor, and the file
// stays as it was. When a close goes unasked, the message says by which road the window went.
TEST_F(ProgramOnLargeDisplay, AnEditorWithUnsavedEditsAsksOnceOverItselfAndReturnKeepsTheEdit) {
  const std::string picture = (folder_ / "one colour.bmp").string();
  writeBmp(picture, 400, 300);
  const std::string before = readAll(picture);
  start({"-edit", picture});
  Window editor = 0;
  ASSERT_TRUE(waitFor([&] {
    for (Window w : programWindows()) editor = w;
    return editor != 0;
  }, 60000)) << story();
  // Whether the page's own picture (not the start's, shown in its place until then) stands
  // upright (`upright`) or lies, on the screen.
  auto shows = [&](bool upright) {
    if (splashShowing()) return false;
    const Box box = pictureBox(editor);
    return box.count > 400 * 300 / 2 && (box.height() > box.width()) == upright;
  };
  // The editor's title says its edit is not saved ("name* - Pelmora"). The page sets it after it
  // shows its picture: read together with the picture, it may still be the one before.
  auto unsavedTitle = [&] {
    return pel_test::textProperty(display_, editor, "_NET_WM_NAME").find("* - ") != std::string::npos;
  };
  ASSERT_TRUE(waitFor([&] { return shows(false); }, 60000)) << story();
  // The first edit flips the picture left to right ("Flip left to right", the third button of the
  // tool bar under the page's own title bar; a picture of one colour looks the same), once: from
  // then on the edit is unsaved however often the picture is turned. Turns alone come full circle
  // at the fourth, where the editor rightly has nothing to ask, and the title drops its mark a
  // moment after the turned picture shows: read together in that moment, they told of an unsaved
  // edit the page no longer had, and the desktop's close that followed asked nothing.
  click(editor, 88, 58);
  ASSERT_TRUE(waitFor(unsavedTitle, 60000)) << "the flip was not taken\n" << story();
  // Turns the picture left ("Rotate left", the first button) until it stands the other way: a
  // click the page takes while it is still busy with the last one is lost, and is made again.
  bool upright = false;
  auto turn = [&] {
    upright = !upright;
    auto clicked = Clock::now() - std::chrono::seconds(10);
    return waitFor([&] {
      if (shows(upright) && unsavedTitle()) return true;
      if (Clock::now() - clicked > std::chrono::seconds(8)) {
        click(editor, 30, 58);
        clicked = Clock::now();
      }
      return false;
    }, 60000);
  };
  ASSERT_TRUE(turn()) << "the edit did not show\n" << story();

  // What is held back while a close is on its way: the page (every page process of the
  // program's browser), or the program.
  enum class Held { page, program };
  struct Road {
    const char* what;
    Held held;
    std::function<void()> close;
  };
  const Road roads[] = {
      {"the page's close button", Held::page, [&] { click(editor, where(display_, editor).width - 21, 20); }},
      {"Alt+F4", Held::page, [&] { typeKeys({XK_Alt_L}, XK_F4); }},
      {"Ctrl+W", Held::page, [&] { typeKeys({XK_Control_L}, XK_w); }},
      {"the desktop's close", Held::program, [&] { closeAsDesktop(editor); }},
  };
  for (const Road& road : roads) {
    // The keys go where the person's would: to the active window.
    ASSERT_TRUE(waitFor([&] { return activeWindow() == editor; }, 20000)) << road.what << "\n" << story();
    {
      HeldBack held(road.held == Held::page ? pel::test::rendererProcesses(launched_) : std::vector<int>{launched_});
      road.close();
      if (road.held == Held::program) {
        // Held until the browser shows its own question (white where the page is dark, under its
        // tool bar), or long enough for it to have.
        const int middle = where(display_, editor).width / 2;
        waitFor([&] { return (pixelOf(editor, middle, 150) & 0xF0F0F0) == 0xF0F0F0; }, 10000);
      } else {
        std::this_thread::sleep_for(std::chrono::seconds(3));
      }
    }
    const Window question = otherProgramWindow(editor, 60000);
    ASSERT_NE(question, 0u) << road.what << ": no question; " << windowEnds() << "\n" << story();
    Window owner = 0;
    EXPECT_TRUE(waitFor([&] { return XGetTransientForHint(display_, question, &owner) && owner == editor; }, 10000))
        << road.what << ": transient for " << owner << ", the editor is " << editor;
    Placed asked{}, over{};
    EXPECT_TRUE(waitFor([&] {
      asked = where(display_, question);
      over = where(display_, editor);
      return std::abs(asked.x + asked.width / 2 - (over.x + over.width / 2)) <= 40 &&
             std::abs(asked.y + asked.height / 2 - (over.y + over.height / 2)) <= 40;
    }, 10000)) << road.what << ": the question at " << asked.x << "," << asked.y << " " << asked.width << "x"
               << asked.height << ", the editor at " << over.x << "," << over.y << " " << over.width << "x"
               << over.height << "\n" << story();
    // Return, the question's default; the last one is closed from the desktop instead.
    if (&road == &roads[3]) closeAsDesktop(question);
    else pressKey(question, XK_Return);
    ASSERT_TRUE(waitFor([&] { return otherProgramWindow(editor, 0) == 0; }, 20000))
        << road.what << ": a question is still up (asked twice?)\n" << story();
    ASSERT_TRUE(viewable(editor)) << road.what << ": the editor closed; " << windowEnds() << "\n" << story();
    // One request, one question: the editor takes the next turn of its picture at once (a
    // second question would hold it), and no question comes meanwhile.
    ASSERT_TRUE(turn()) << road.what << ": the editor took no turn after the question\n" << story();
    ASSERT_EQ(otherProgramWindow(editor, 0), 0u) << road.what << ": asked again\n" << story();
  }

  // The desktop's save chooser (Save as, Ctrl+Shift+S) shows over the editor too: transient for
  // it and centred on it. Closed, it saves nothing.
  ASSERT_TRUE(waitFor([&] { return activeWindow() == editor; }, 20000)) << story();
  typeKeys({XK_Control_L, XK_Shift_L}, XK_s);
  // GTK's first chooser in the process loads much of GTK: under the sanitizers on a busy machine it
  // showed after more than 30 s.
  Window chooser = 0;
  ASSERT_TRUE(waitFor([&] {
    for (Window w : clientList()) {
      if (w != editor && viewable(w) && pel_test::textProperty(display_, w, "_NET_WM_NAME") == "Save as") chooser = w;
    }
    return chooser != 0;
  }, 90000)) << "no save chooser\n" << story();
  Window chooserOwner = 0;
  EXPECT_TRUE(waitFor([&] { return XGetTransientForHint(display_, chooser, &chooserOwner) && chooserOwner == editor; },
                      10000))
      << "the chooser is transient for " << chooserOwner << ", the editor is " << editor;
  Placed shownAt{}, over = where(display_, editor);
  EXPECT_TRUE(waitFor([&] {
    shownAt = where(display_, chooser);
    return std::abs(shownAt.x + shownAt.width / 2 - (over.x + over.width / 2)) <= 40 &&
           std::abs(shownAt.y + shownAt.height / 2 - (over.y + over.height / 2)) <= 40;
  }, 10000)) << "the chooser at " << shownAt.x << "," << shownAt.y << " " << shownAt.width << "x" << shownAt.height;
  closeAsDesktop(chooser);
  ASSERT_TRUE(waitFor([&] { return !viewable(chooser); }, 20000));

  // "Close" itself (a Tab away from the default) closes the editor, and the program says its page
  // closed it; nothing was written.
  closeAsDesktop(editor);
  const Window question = otherProgramWindow(editor, 60000);
  ASSERT_NE(question, 0u) << "the kept window no longer asks; " << windowEnds() << "\n" << story();
  pressKey(question, XK_Tab);
  pressKey(question, XK_Return);
  EXPECT_EQ(endedWithin(60000), 0) << story();
  EXPECT_NE(windowEnds().find("closes: its page closed it"), std::string::npos) << windowEnds();
  EXPECT_EQ(readAll(picture), before) << "the unsaved edit was written";
}

}  // namespace

namespace {

// The place the user left a viewer in is where the viewer opens after the program was restarted:
// the program's registry lives in its file from the start.
TEST_F(ProgramOnDisplay, AViewerOpensWhereTheUserLeftItBeforeARestart) {
  const std::string picture = (folder_ / "one colour.bmp").string();
  writeBmp(picture, 400, 300);
  auto viewerWindow = [&] {
    Window viewer = 0;
    waitFor([&] {
      for (Window w : programWindows()) viewer = w;
      return viewer != 0;
    }, 60000);
    return viewer;
  };

  start({"-view", picture});
  Window viewer = viewerWindow();
  ASSERT_NE(viewer, 0u) << story();
  ASSERT_TRUE(waitFor([&] { return pictureArea(viewer) > 0; }, 60000)) << story();
  const Placed first = where(display_, viewer);
  // The user moves and sizes it (as a pager asks the window manager to).
  const Placed left{first.x + 137, first.y + 61, first.width - 90, first.height - 50};
  pel_test::askWindowManager(display_, viewer, "_NET_MOVERESIZE_WINDOW",
                             {StaticGravity | (0xF << 8) | (2 << 12), left.x, left.y, left.width, left.height});
  XFlush(display_);
  ASSERT_TRUE(waitFor([&] { return where(display_, viewer) == left; }, 10000));
  // The program takes the user's place once the browser has settled (under a second).
  std::this_thread::sleep_for(std::chrono::seconds(3));
  closeAsDesktop(viewer);
  ASSERT_NE(endedWithin(60000), -1) << "the program did not end\n" << story();
  bool registryFile = false;
  for (const auto& entry : fs::recursive_directory_iterator(folder_ / "config")) {
    if (entry.path().filename() == "registry.json") registryFile = true;
  }
  EXPECT_TRUE(registryFile) << "the registry was kept in memory only";

  start({"-view", picture});
  viewer = viewerWindow();
  ASSERT_NE(viewer, 0u) << story();
  Placed now{};
  EXPECT_TRUE(waitFor([&] { return (now = where(display_, viewer)) == left; }, 20000))
      << "at " << now.x << "," << now.y << " " << now.width << "x" << now.height << ", left at " << left.x << ","
      << left.y << " " << left.width << "x" << left.height;
  closeAsDesktop(viewer);
  EXPECT_NE(endedWithin(60000), -1);
}

}  // namespace

namespace {

using pel_test::longsProperty;
using pel_test::textProperty;

// Each kind of window the program shows (its main window, a viewer, an editor) carries the
// program's class and icon on the display, a role of its own, and the window's text as its name
// (the viewer's and editor's pages call themselves after the file, the editor's saying what it is
// for; the taskbar shows the window's text).
TEST_F(ProgramOnDisplay, EveryKindOfWindowCarriesTheProgramsClassIconAndText) {
  const std::string picture = (folder_ / "one colour.bmp").string();
  writeBmp(picture, 400, 300);
  start({});
  ASSERT_TRUE(waitFor([&] { return programWindows().size() == 1; }, 60000)) << story();
  EXPECT_EQ(startLater({"-view", picture}, 60000), 0) << story();
  ASSERT_TRUE(waitFor([&] { return programWindows().size() == 2; }, 60000)) << story();
  EXPECT_EQ(startLater({"-edit", picture}, 60000), 0) << story();
  ASSERT_TRUE(waitFor([&] { return programWindows().size() == 3; }, 60000)) << story();

  const std::multiset<std::string> texts{"Pelmora", "one colour.bmp - Pelmora", "Edit one colour.bmp - Pelmora"};
  std::multiset<std::string> names;
  EXPECT_TRUE(waitFor([&] {
    names.clear();
    for (Window w : programWindows()) {
      const std::string name = textProperty(display_, w, "_NET_WM_NAME");
      names.insert(name == textProperty(display_, w, "WM_NAME") ? name : "(two names)");
    }
    return names == texts;
  }, 20000)) << "shown as: " << [&] {
    std::string all;
    for (auto& n : names) all += "\"" + n + "\" ";
    return all;
  }();
  // Each carries the role that names what it is, not the browser's "pop-up".
  std::multiset<std::string> roles;
  EXPECT_TRUE(waitFor([&] {
    roles.clear();
    for (Window w : programWindows()) roles.insert(textProperty(display_, w, "WM_WINDOW_ROLE"));
    return roles == std::multiset<std::string>{"browser", "viewer", "editor"};
  }, 20000)) << "roles: " << [&] {
    std::string all;
    for (auto& r : roles) all += "\"" + r + "\" ";
    return all;
  }();
  for (Window w : programWindows()) {
    XClassHint hint{};
    ASSERT_TRUE(XGetClassHint(display_, w, &hint));
    EXPECT_STREQ(hint.res_name, "pelmora");
    EXPECT_STREQ(hint.res_class, "Pelmora");
    XFree(hint.res_name);
    XFree(hint.res_class);
  }
  // The browser may write its own icon over a new window's; the program puts its own back.
  std::vector<std::vector<long>> icons;
  EXPECT_TRUE(waitFor([&] {
    icons.clear();
    for (Window w : programWindows()) icons.push_back(longsProperty(display_, w, "_NET_WM_ICON"));
    for (const auto& own : icons)
      if (own.size() <= 2 || own != icons.front()) return false;
    return !icons.empty();
  }, 20000)) << "the windows carry different icons, or none";
}

}  // namespace

namespace {

// When the display goes away under the program (the session ended, the X server stopped), the
// program ends with it: a start on the next display shows its window, where it was handed to a
// program left running without one and nothing showed.
TEST_F(ProgramOnDisplay, TheProgramEndsWithItsDisplayAndTheNextStartShowsItsWindow) {
  const std::string picture = (folder_ / "one colour.bmp").string();
  writeBmp(picture, 400, 300);
  start({"-view", picture});
  ASSERT_TRUE(waitFor([&] { return programWindows().size() == 1; }, 60000)) << story();

  XCloseDisplay(display_);
  display_ = nullptr;
  server_.stopWindowManager();
  server_.stop();
  const int code = endedWithin(60000);
  if (code == -1) {
    ::kill(program_, SIGKILL);
    ::waitpid(program_, nullptr, 0);
    program_ = 0;
  }
  ASSERT_NE(code, -1) << "the program lives on without its display\n" << readAll(log_);

  std::string error;
  ASSERT_TRUE(server_.start(error, "1280x800x24")) << error;
  ASSERT_TRUE(server_.startWindowManager(error)) << error;
  display_ = XOpenDisplay(server_.display().c_str());
  ASSERT_NE(display_, nullptr);
  start({"-view", picture});
  EXPECT_TRUE(waitFor([&] { return programWindows().size() == 1; }, 60000)) << story();
}

class ProgramWithItsBrowser : public ProgramOnDisplay {
 protected:
  // The program window that shows most of the picture, once one shows a third of it within `ms`.
  Window withPicture(int ms) {
    Window found = 0;
    waitFor([&] {
      for (Window w : programWindows()) {
        if (pictureArea(w) > 400 * 300 / 3) found = w;
      }
      return found != 0;
    }, ms);
    return found;
  }
  // The browser the program runs now (0 while none).
  int browser() { return pel::test::browserProcessOf(launched_); }
  bool userChromiumFolderUntouched() { return !fs::exists(folder_ / "config" / "chromium"); }
};

// A page's process killed under the window: the window shows its error page, whose "Refresh"
// brings the page back; the browser killed: a new one shows the window again, in its place, with
// its page. Nothing of the browser lands in the user's own Chromium folder.
TEST_F(ProgramWithItsBrowser, AKilledPageProcessOrBrowserBringsTheWindowBackWithItsPage) {
  const std::string picture = (folder_ / "one colour.bmp").string();
  writeBmp(picture, 400, 300);
  start({"-view", picture});
  Window viewer = withPicture(90000);
  ASSERT_NE(viewer, 0u) << story();
  const Placed before = where(display_, viewer);

  const std::vector<int> renderers = pel::test::rendererProcesses(launched_);
  ASSERT_FALSE(renderers.empty()) << story();
  for (int pid : renderers) ::kill(pid, SIGKILL);
  // The error page: its "Refresh" is the window's blue text.
  Window shown = 0;
  Box link;
  ASSERT_TRUE(waitFor([&] {
    for (Window w : programWindows()) {
      link = colourBox(w, 0, 0, 255);
      if (link.count > 20) shown = w;
      if (shown) return true;
    }
    return false;
  }, 60000)) << "no error page\n" << story();
  EXPECT_EQ(pictureArea(shown), 0);
  click(shown, link.left + link.width() / 2, link.top + link.height() / 2);
  viewer = withPicture(60000);
  ASSERT_NE(viewer, 0u) << "the page did not come back\n" << story();

  const int first = browser();
  ASSERT_GT(first, 0) << story();
  ASSERT_EQ(::kill(first, SIGKILL), 0);
  ASSERT_TRUE(waitFor([&] { return browser() != 0 && browser() != first; }, 30000)) << "no new browser\n" << story();
  viewer = withPicture(90000);
  ASSERT_NE(viewer, 0u) << "the window did not come back with its page\n" << story();
  const Placed after = where(display_, viewer);
  EXPECT_TRUE(waitFor([&] { return where(display_, viewer) == before; }, 20000))
      << "at " << after.x << "," << after.y << " " << after.width << "x" << after.height << ", was at " << before.x
      << "," << before.y << " " << before.width << "x" << before.height;
  EXPECT_EQ(programWindows().size(), 1u) << story();
  EXPECT_TRUE(userChromiumFolderUntouched());

  closeAsDesktop(viewer);
  EXPECT_EQ(endedWithin(60000), 0) << story();
}

// The browser killed again right after it was started again: the program says so in a box on the
// desktop and ends with a failure, and the next start is a program of its own that shows its
// window.
TEST_F(ProgramWithItsBrowser, ABrowserKilledTwiceEndsTheProgramAndTheNextStartShowsItsWindow) {
  const std::string picture = (folder_ / "one colour.bmp").string();
  writeBmp(picture, 400, 300);
  start({"-view", picture});
  ASSERT_NE(withPicture(90000), 0u) << story();

  const int first = browser();
  ASSERT_GT(first, 0) << story();
  ASSERT_EQ(::kill(first, SIGKILL), 0);
  int second = 0;
  ASSERT_TRUE(waitFor([&] {
    second = browser();
    return second != 0 && second != first;
  }, 30000)) << "no new browser\n" << story();
  ASSERT_EQ(::kill(second, SIGKILL), 0);

  // The program's own box (a window of the program itself, not of a browser).
  Window box = 0;
  ASSERT_TRUE(waitFor([&] {
    for (Window w : programWindows()) {
      if (pidOf(w) == launched_) box = w;
    }
    return box != 0;
  }, 30000)) << "no message box\n" << story();
  EXPECT_NE(readAll(log_).find("Pelmora has to close"), std::string::npos) << story();
  pressKey(box, XK_Return);
  const int code = endedWithin(30000);
  EXPECT_NE(code, -1) << "the program lives on\n" << story();
  EXPECT_NE(code, 0) << story();
  EXPECT_TRUE(userChromiumFolderUntouched());

  start({"-view", picture});
  EXPECT_NE(withPicture(90000), 0u) << "the next start shows no window\n" << story();
}

}  // namespace

namespace {

using pel_test::textProperty;

// Whether one of `windows` is named `name` ("b.bmp - Pelmora").
bool titled(const std::vector<Window>& windows, Display* d, const std::string& name) {
  for (Window w : windows) {
    if (textProperty(d, w, "_NET_WM_NAME") == name) return true;
  }
  return false;
}

// A Save as moves the editor on to the file it wrote: that editor is the copy's window from then
// on. `pelmora -edit` of the original opens an editor of its own (two editors then, each with its
// file), and `pelmora -edit` of the copy brings the first one up.
TEST_F(ProgramOnLargeDisplay, AnEditorThatSavedAsAnotherFileLeavesTheFirstFileToANewEditor) {
  const std::string picture = (folder_ / "one colour.bmp").string();
  const std::string copy = (folder_ / "copy.bmp").string();
  writeBmp(picture, 400, 300);
  start({"-edit", picture});
  Window editor = 0;
  ASSERT_TRUE(waitFor([&] {
    for (Window w : programWindows()) editor = w;
    return editor != 0 && !splashShowing() && pictureBox(editor).count > 400 * 300 / 2 && activeWindow() == editor;
  }, 60000)) << story();

  // Save as (Ctrl+Shift+S) in the desktop's chooser: the name typed over the one it suggests.
  typeKeys({XK_Control_L, XK_Shift_L}, XK_s);
  Window chooser = 0;
  ASSERT_TRUE(waitFor([&] {
    for (Window w : clientList()) {
      if (w != editor && viewable(w) && textProperty(display_, w, "_NET_WM_NAME") == "Save as") chooser = w;
    }
    return chooser != 0;
  }, 90000)) << "no save chooser\n" << story();
  typeKeys({XK_Control_L}, XK_a);
  for (char c : std::string("copy.bmp")) {
    typeKeys({}, c == '.' ? XK_period : XStringToKeysym(std::string(1, c).c_str()));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));  // a person's pace: GTK completes as it goes
  }
  typeKeys({}, XK_Return);
  ASSERT_TRUE(waitFor([&] {
    return fs::exists(copy) && textProperty(display_, editor, "_NET_WM_NAME") == "Edit copy.bmp - Pelmora";
  }, 60000)) << "the editor did not go on with the copy\n" << story();

  // The original: a new editor of it, brought up (its page showing its picture); the first one
  // stays with the copy.
  EXPECT_EQ(startLater({"-edit", picture}, 60000), 0) << story();
  Window second = 0;
  ASSERT_TRUE(waitFor([&] {
    second = 0;
    for (Window w : programWindows()) {
      if (w != editor && textProperty(display_, w, "_NET_WM_NAME") == "Edit one colour.bmp - Pelmora") second = w;
    }
    return second != 0 && activeWindow() == second && !splashShowing() &&
           pictureBox(second).count > 400 * 300 / 2;
  }, 60000)) << "no editor of the original came up\n" << story();
  EXPECT_EQ(textProperty(display_, editor, "_NET_WM_NAME"), "Edit copy.bmp - Pelmora");

  // The copy: the editor that holds it comes up; no third editor.
  EXPECT_EQ(startLater({"-edit", copy}, 60000), 0) << story();
  EXPECT_TRUE(waitFor([&] { return activeWindow() == editor; }, 30000))
      << "active: " << activeWindow() << ", the copy's editor " << editor << ", the original's " << second << "\n"
      << story();
  EXPECT_EQ(programWindows().size(), 2u) << story();
}

// A key pressed while the start's picture is on the screen (the page on its way) is not lost: it
// acts in the page once the page is up, once. Right walks from a.bmp to b.bmp, not beyond: Left
// pressed after it comes back to a.bmp (a key that acted twice would have walked on to c.bmp,
// and Left would bring b.bmp).
TEST_F(ProgramOnDisplay, AKeyPressedWhileTheStartsPictureShowsActsOnceThePageIsUp) {
  for (const char* name : {"a.bmp", "b.bmp", "c.bmp"}) writeBmp((folder_ / name).string(), 400, 300);
  start({"-view", (folder_ / "a.bmp").string()});
  ASSERT_TRUE(waitFor([&] { return splashShowing(); }, 60000)) << story();
  typeKeys({}, XK_Right);
  ASSERT_TRUE(splashShowing()) << "the page came before the key: nothing held to check";
  EXPECT_TRUE(waitFor([&] { return titled(programWindows(), display_, "b.bmp - Pelmora"); }, 60000))
      << "the key was lost\n" << story();
  Window viewer = 0;
  ASSERT_TRUE(waitFor([&] {
    for (Window w : programWindows()) viewer = w;
    return viewer != 0 && !splashShowing() && activeWindow() == viewer;
  }, 60000)) << story();
  typeKeys({}, XK_Left);
  EXPECT_TRUE(waitFor([&] { return textProperty(display_, viewer, "_NET_WM_NAME") == "a.bmp - Pelmora"; }, 30000))
      << "now \"" << textProperty(display_, viewer, "_NET_WM_NAME") << "\"\n" << story();
}

// The names a window manager shows of each top-level window, both of them (_NET_WM_NAME and
// WM_NAME): read as the window first shows (its frame is mapped, or the window itself when no
// window manager frames it), and again at each change of a name. An X event watcher on its own
// connection reads them as the server reports each, on a thread of its own: the root's events
// tell of each frame and what it holds (the window manager takes a window into its frame before
// it maps the frame), so no first showing is missed however late a window's own events would be
// asked for.
class NameWatch {
 public:
  struct Reading {
    bool map = false;  // read as the window first showed
    std::string net, plain;
  };
  explicit NameWatch(const std::string& display) : d_(XOpenDisplay(display.c_str())) {
    if (!d_) return;
    // A window may go while it is read (Xlib's handler would end the test): set before the
    // thread runs, and put back once it ended.
    before_ = XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
    netName_ = XInternAtom(d_, "_NET_WM_NAME", False);
    plainName_ = XA_WM_NAME;
    XSelectInput(d_, DefaultRootWindow(d_), SubstructureNotifyMask);
    XSync(d_, False);
    thread_ = std::thread([this] { run(); });
  }
  ~NameWatch() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (!d_) return;
    XCloseDisplay(d_);
    XSetErrorHandler(before_);
  }
  bool watching() const { return d_ != nullptr; }
  // Every window's readings, from its first showing on.
  std::map<Window, std::vector<Reading>> readings() {
    std::lock_guard lock(mutex_);
    return readings_;
  }

 private:
  std::string name(Window w, Atom property) {
    Atom type = 0;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    std::string out;
    if (XGetWindowProperty(d_, w, property, 0, 1024, False, AnyPropertyType, &type, &format, &count, &after, &data) ==
            Success &&
        data && format == 8) {
      out.assign(reinterpret_cast<char*>(data), count);
    }
    if (data) XFree(data);
    return out;
  }
  void read(Window w, bool map) {
    Reading r{map, name(w, netName_), name(w, plainName_)};
    std::lock_guard lock(mutex_);
    auto& list = readings_[w];
    const bool shown = !list.empty();
    if (map ? shown : !shown) return;  // the first showing only; changes after it
    list.push_back(r);
  }
  void run() {
    const Window root = DefaultRootWindow(d_);
    std::map<Window, Window> held;  // frame: the window in it
    while (!stop_) {
      while (XPending(d_)) {
        XEvent e;
        XNextEvent(d_, &e);
        if (e.type == CreateNotify && e.xcreatewindow.parent == root) {
          // Its names' changes from now on.
          XSelectInput(d_, e.xcreatewindow.window, PropertyChangeMask);
        } else if (e.type == ReparentNotify && e.xreparent.event == root && e.xreparent.parent != root) {
          // Taken into a frame by the window manager: it shows as the frame maps.
          held[e.xreparent.parent] = e.xreparent.window;
          XSelectInput(d_, e.xreparent.window, PropertyChangeMask);
        } else if (e.type == MapNotify && e.xmap.event == root) {
          auto frame = held.find(e.xmap.window);
          read(frame != held.end() ? frame->second : e.xmap.window, true);
        } else if (e.type == DestroyNotify && e.xdestroywindow.event == root) {
          held.erase(e.xdestroywindow.window);
        } else if (e.type == PropertyNotify && (e.xproperty.atom == netName_ || e.xproperty.atom == plainName_)) {
          read(e.xproperty.window, false);
        }
      }
      pollfd p{ConnectionNumber(d_), POLLIN, 0};
      ::poll(&p, 1, 50);
    }
  }
  Display* d_;
  XErrorHandler before_ = nullptr;
  Atom netName_ = 0, plainName_ = 0;
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  std::map<Window, std::vector<Reading>> readings_;
  std::thread thread_;
};

// Each window of the program carries its own name from its first map on: the main window
// "Pelmora", a viewer "name - Pelmora", an editor "Edit name - Pelmora", a print window "Print
// name - Pelmora"; never what a page calls itself, the marker the program finds its window by or
// a page's address. The program names each new browser window as soon as the browser has made it,
// long before the browser shows it, and writes over each name the browser writes on it later (as
// its page changes): the last one read is the window's own. (The browser writes its own name once
// more as it shows a new window, "about:blank", or "_text/html," for its launch page, and maps it
// a moment later: on a busy machine the window manager may read that name first, before the
// program has written over it.) The starts come one right after the other: a start's window is
// mapped (veiled) before its page has painted, so each later start comes while the last one's
// picture is still on the screen.
TEST_F(ProgramOnDisplay, EveryWindowCarriesItsOwnNameFromItsFirstMap) {
  const std::string picture = (folder_ / "one colour.bmp").string();
  writeBmp(picture, 400, 300);
  NameWatch watch(server_.display());
  ASSERT_TRUE(watch.watching());
  start({});
  ASSERT_TRUE(waitFor([&] { return programWindows().size() == 1; }, 60000)) << story();
  size_t shown = 1;
  for (const char* option : {"-view", "-edit", "-print"}) {
    EXPECT_EQ(startLater({option, picture}, 60000), 0) << story();
    ASSERT_TRUE(waitFor([&] { return programWindows().size() == shown + 1; }, 60000)) << option << "\n" << story();
    ++shown;
  }
  const std::set<std::string> own{"Pelmora", "one colour.bmp - Pelmora", "Edit one colour.bmp - Pelmora",
                                  "Print one colour.bmp - Pelmora"};
  // Settled: each window of the four names, once.
  std::map<Window, std::string> named;
  ASSERT_TRUE(waitFor([&] {
    named.clear();
    std::set<std::string> names;
    for (Window w : programWindows()) names.insert(named[w] = textProperty(display_, w, "_NET_WM_NAME"));
    return names == own && named.size() == own.size();
  }, 30000)) << story();
  // The watch has read them last too (it reads on a thread of its own; the browser may write a
  // name again meanwhile, which the program writes over).
  std::map<Window, std::vector<NameWatch::Reading>> readings;
  waitFor([&] {
    readings = watch.readings();
    return std::all_of(named.begin(), named.end(), [&](const auto& window) {
      auto found = readings.find(window.first);
      return found != readings.end() && !found->second.empty() && found->second.back().net == window.second &&
             found->second.back().plain == window.second;
    });
  }, 20000);
  const std::set<std::string> browsers{"about:blank", "_text/html,", "data:text/html,"};
  for (const auto& [w, name] : named) {
    auto found = readings.find(w);
    ASSERT_TRUE(found != readings.end() && !found->second.empty()) << name << ": its map was not seen";
    const std::vector<NameWatch::Reading>& seen = found->second;
    std::string told;  // what was read, for a failure
    for (const auto& r : seen) told += "\n  \"" + r.net + "\" / \"" + r.plain + "\"";
    // As it showed: its own name, or the one the browser gives a window whose page is not there
    // yet; last, its own.
    for (const std::string& first : {seen.front().net, seen.front().plain}) {
      EXPECT_TRUE(first == name || browsers.count(first)) << name << ": named so as it showed:" << told;
    }
    EXPECT_EQ(seen.back().net, name) << "_NET_WM_NAME last read:" << told;
    EXPECT_EQ(seen.back().plain, name) << "WM_NAME last read:" << told;
  }
  // The pictures of the viewer's and the editor's starts (windows of the program itself) show
  // named as the windows they stand for: each its own.
  std::multiset<std::string> pictures;
  for (const auto& [w, seen] : readings) {
    if (seen.empty() || pidOf(w) != launched_) continue;
    EXPECT_TRUE(own.count(seen.front().net)) << "a window of the program's named \"" << seen.front().net << "\"";
    pictures.insert(seen.front().net);
  }
  for (const std::string& named : pictures) EXPECT_EQ(pictures.count(named), 1u) << "two starts' pictures named " << named;
}

}  // namespace
