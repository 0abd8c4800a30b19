// The X11 display backend against private X servers: a bare Xvfb for what the backend itself
// writes and reads, openbox on it for what only a window manager does.
#include <gtest/gtest.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <future>
#include <mutex>
#include <set>
#include <thread>
#include <utility>
#include <vector>

#include "desk/display/backend.h"
#include "desk/display/x11_connection.h"
#include "desk/window/window.h"
#include "tests/desk/x11/wm_requests.h"
#include "tests/desk/x11/xvfb_server.h"

// Xlib's macros (None, Bool, Status ...) come last.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/extensions/Xrandr.h>

namespace {

using desk::display::X11Connection;
using desk::display::XRect;
using desk::display::XWindowId;

bool waitFor(const std::function<bool()>& done, int ms = 10000) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (std::chrono::steady_clock::now() < deadline) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return done();
}

// A client of the test's own: makes top-level windows the way a browser would (with its pid)
// and sees what the window manager sends them.
class Client {
 public:
  explicit Client(const std::string& display) : d_(XOpenDisplay(display.c_str())) {}
  ~Client() {
    if (d_ != nullptr) XCloseDisplay(d_);
  }
  Display* d() const { return d_; }

  Window make(const std::string& title, int x, int y, int w, int h, bool map = true, long pid = ::getpid()) {
    XSetWindowAttributes a{};
    a.background_pixel = 0x336699;
    a.event_mask = StructureNotifyMask;
    Window win = XCreateWindow(d_, DefaultRootWindow(d_), x, y, static_cast<unsigned>(w), static_cast<unsigned>(h), 0,
                               CopyFromParent, InputOutput, CopyFromParent, CWBackPixel | CWEventMask, &a);
    XStoreName(d_, win, title.c_str());
    XChangeProperty(d_, win, XInternAtom(d_, "_NET_WM_PID", False), XA_CARDINAL, 32, PropModeReplace,
                    reinterpret_cast<unsigned char*>(&pid), 1);
    Atom del = XInternAtom(d_, "WM_DELETE_WINDOW", False);
    XSetWMProtocols(d_, win, &del, 1);
    // Ask for the position given (a manager may otherwise place the window itself).
    XSizeHints hints{};
    hints.flags = USPosition | PPosition;
    hints.x = x;
    hints.y = y;
    XSetWMNormalHints(d_, win, &hints);
    if (map) XMapWindow(d_, win);
    XSync(d_, False);
    return win;
  }

  // Whether a WM_DELETE_WINDOW request reached `win` within the time.
  bool sawDelete(Window win, int ms = 5000) {
    Atom protocols = XInternAtom(d_, "WM_PROTOCOLS", False), del = XInternAtom(d_, "WM_DELETE_WINDOW", False);
    return waitFor(
        [&] {
          while (XPending(d_) > 0) {
            XEvent e;
            XNextEvent(d_, &e);
            if (e.type == ClientMessage && e.xclient.window == win && e.xclient.message_type == protocols &&
                static_cast<Atom>(e.xclient.data.l[0]) == del) {
              return true;
            }
          }
          return false;
        },
        ms);
  }

 private:
  Display* d_;
};

// A window of another process, as a browser's would be: made by a forked child that keeps it
// until it is asked to close it (WM_DELETE_WINDOW: the child then exits with 0) or is killed.
class ForeignWindow {
 public:
  ForeignWindow(const std::string& display, const std::string& title, int x, int y, int w, int h) {
    int fds[2];
    if (::pipe(fds) != 0) return;
    child_ = ::fork();
    if (child_ == 0) {
      ::close(fds[0]);
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      Client c(display);
      if (c.d() == nullptr) ::_exit(3);
      Window win = c.make(title, x, y, w, h);
      (void)!::write(fds[1], &win, sizeof win);
      ::_exit(c.sawDelete(win, 60000) ? 0 : 4);
    }
    ::close(fds[1]);
    if (child_ > 0 && ::read(fds[0], &window_, sizeof window_) != sizeof window_) window_ = 0;
    ::close(fds[0]);
  }
  ~ForeignWindow() {
    if (child_ > 0) {
      ::kill(child_, SIGKILL);
      ::waitpid(child_, nullptr, 0);
    }
  }
  Window window() const { return window_; }
  pid_t pid() const { return child_; }
  // Whether the child saw the close request (and so ended with 0) within the time.
  bool closedByRequest(int ms = 10000) {
    int status = 0;
    bool ended = waitFor([&] { return ::waitpid(child_, &status, WNOHANG) == child_; }, ms);
    if (ended) child_ = 0;
    return ended && WIFEXITED(status) && WEXITSTATUS(status) == 0;
  }

 private:
  pid_t child_ = 0;
  Window window_ = 0;
};

class X11Test : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    ASSERT_TRUE(server_.start(error)) << error;
    connection_ = X11Connection::open(server_.display(), error);
    ASSERT_TRUE(connection_) << error;
    client_ = std::make_unique<Client>(server_.display());
    ASSERT_NE(client_->d(), nullptr);
  }
  void TearDown() override {
    client_.reset();
    connection_.reset();
  }
  void startWindowManager() {
    std::string error;
    ASSERT_TRUE(server_.startWindowManager(error)) << error;
    // The manager announces itself before its loop runs, and a window mapped in between may stay
    // unmanaged: probe until one is framed.
    Display* d = client_->d();
    bool framed = false;
    Window probed = 0;
    for (int attempt = 0; attempt < 8 && !framed; ++attempt) {
      ForeignWindow probe(server_.display(), "probe", 0, 0, 10, 10);
      ASSERT_NE(probe.window(), 0u);
      framed = waitFor([&] {
        Window root = 0, parent = 0, *children = nullptr;
        unsigned n = 0;
        if (!XQueryTree(d, probe.window(), &root, &parent, &children, &n)) return false;
        if (children) XFree(children);
        return parent != root;
      }, 2500);
      if (framed) {
        // Its client keeps it until the probe goes: it is there to be watched.
        XSelectInput(d, probe.window(), StructureNotifyMask);
        XSync(d, False);
        probed = probe.window();
      }
    }
    ASSERT_TRUE(framed) << "the window manager never framed a window";
    // The next client the server takes in gets the probe's client's ids back: the test's first
    // window has the probe window's id. A manager that has not yet let the probe go takes the new
    // window for it, puts it where the probe sat at the probe's size and moves it from there. Go
    // on once the probe window is gone and the manager has handled its end: it answers a request
    // sent after the window went only once it has read that the window went.
    XEvent event;
    ASSERT_TRUE(waitFor([&] { return XCheckTypedWindowEvent(d, probed, DestroyNotify, &event) == True; }))
        << "the probe window outlived its client";
    Window asking = XCreateSimpleWindow(d, DefaultRootWindow(d), 0, 0, 1, 1, 0, 0, 0);
    XSelectInput(d, asking, PropertyChangeMask);
    pel_test::askWindowManager(d, asking, "_NET_REQUEST_FRAME_EXTENTS", {});
    XSync(d, False);
    const Atom extents = XInternAtom(d, "_NET_FRAME_EXTENTS", False);
    const bool answered = waitFor([&] {
      while (XCheckTypedWindowEvent(d, asking, PropertyNotify, &event)) {
        if (event.xproperty.atom == extents) return true;
      }
      return false;
    });
    XDestroyWindow(d, asking);
    XSync(d, False);
    ASSERT_TRUE(answered) << "the window manager never answered";
  }

  pel_test::XvfbServer server_;
  std::shared_ptr<X11Connection> connection_;
  std::unique_ptr<Client> client_;
};

TEST_F(X11Test, FindsABrowserWindowByProcessAndMarkerAndRetitlesIt) {
  Window other = client_->make("some other page", 0, 0, 100, 100, true, 999999);
  Window unmarked = client_->make("viewer", 0, 0, 100, 100);
  Window marked = client_->make("pelmora-window-7f3a", 10, 10, 200, 150);
  (void)other;
  (void)unmarked;
  EXPECT_EQ(connection_->findWindow(::getpid(), "pelmora-window-7f3a"), marked);
  EXPECT_EQ(connection_->findWindow(::getpid(), "no-such-marker"), 0u);
  EXPECT_EQ(connection_->findWindow(999999, "pelmora-window-7f3a"), 0u);
  EXPECT_EQ(connection_->windowsOfProcess(::getpid()).size(), 2u);

  const std::string title = "Fotó — über.jpg";  // UTF-8 beyond Latin-1
  ASSERT_TRUE(connection_->setTitle(marked, title));
  EXPECT_EQ(connection_->title(marked), title);
  EXPECT_EQ(connection_->findWindow(::getpid(), "über"), marked);
}

TEST_F(X11Test, PropertiesAreWrittenAndReadBackWithoutAWindowManager) {
  ASSERT_FALSE(connection_->hasWindowManager());
  Window w = client_->make("props", 0, 0, 64, 64);
  EXPECT_TRUE(connection_->mapped(w));

  EXPECT_FALSE(connection_->frameless(w));
  ASSERT_TRUE(connection_->setFrameless(w, true));
  EXPECT_TRUE(connection_->frameless(w));
  ASSERT_TRUE(connection_->setFrameless(w, false));
  EXPECT_FALSE(connection_->frameless(w));

  ASSERT_TRUE(connection_->setKeepAbove(w, true));
  EXPECT_TRUE(connection_->keepAbove(w));
  ASSERT_TRUE(connection_->setKeepAbove(w, true));  // twice: still one entry, still above
  ASSERT_TRUE(connection_->setKeepAbove(w, false));
  EXPECT_FALSE(connection_->keepAbove(w));

  std::vector<uint32_t> pixels{0xFFFF0000u, 0x8000FF00u, 0x000000FFu, 0xFFFFFFFFu};
  ASSERT_TRUE(connection_->setIcon(w, 2, 2, pixels));
  std::vector<uint32_t> expected{2, 2};
  expected.insert(expected.end(), pixels.begin(), pixels.end());
  EXPECT_EQ(connection_->icon(w), expected);
  EXPECT_FALSE(connection_->setIcon(w, 3, 2, pixels)) << "pixel count must match the size";

  // Without a manager nobody can move a window interactively.
  EXPECT_FALSE(connection_->startMove(w, 5, 5, 1));

  XRect rect;
  ASSERT_TRUE(connection_->moveResize(w, {40, 30, 300, 200}));
  ASSERT_TRUE(connection_->geometry(w, rect));
  EXPECT_EQ(rect, (XRect{40, 30, 300, 200}));
}

TEST_F(X11Test, AWindowThatWentAwayFailsTheCallNotTheProcess) {
  Window w = client_->make("gone", 0, 0, 64, 64);
  XDestroyWindow(client_->d(), w);
  XSync(client_->d(), False);
  EXPECT_FALSE(connection_->setTitle(w, "x"));
  EXPECT_FALSE(connection_->setFrameless(w, true));
  XRect rect;
  EXPECT_FALSE(connection_->geometry(w, rect));
  EXPECT_EQ(connection_->title(w), "");
  // The connection stays good for other windows.
  Window alive = client_->make("alive", 0, 0, 64, 64);
  EXPECT_TRUE(connection_->setTitle(alive, "still here"));
}

TEST_F(X11Test, TheServerGoingAwayMarksTheConnectionLostAndEndsNothingElse) {
  bool told = false;
  connection_->setLostHandler([&told] { told = true; });
  client_.reset();
  server_.stop(/*kill=*/true);
  connection_->sync();  // notices the dead socket
  EXPECT_TRUE(connection_->lost());
  EXPECT_TRUE(told);
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(connection_->setTitle(1, "x"));
  EXPECT_TRUE(connection_->monitors().empty());
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
}

// A window's icons as the window manager reads them (width, height, pixels), many times the
// size of Xlib's output buffer.
std::vector<uint32_t> bigIcons() {
  std::vector<uint32_t> entries{256, 256};
  entries.resize(2 + 256 * 256, 0xFF3366CCu);
  return entries;
}

// The server gone before the connection noticed, and the call that meets it first carries a
// window's icons: Xlib would copy them into a buffer that no longer empties, for ever. The call
// fails instead, the connection is lost and says so, and the calls after it return at once.
TEST_F(X11Test, AnIconWrittenAsTheServerGoesFailsAndTheConnectionIsLost) {
  const std::vector<uint32_t> icons = bigIcons();
  const std::vector<uint32_t> pixels(icons.begin() + 2, icons.end());
  const std::vector<std::pair<const char*, std::function<bool(X11Connection&, XWindowId)>>> writes = {
      {"setIcons", [&](X11Connection& x, XWindowId w) { return x.setIcons(w, icons); }},
      {"setIcon", [&](X11Connection& x, XWindowId w) { return x.setIcon(w, 256, 256, pixels); }},
  };
  for (const auto& [name, write] : writes) {
    SCOPED_TRACE(name);
    if (!connection_) {
      std::string error;
      ASSERT_TRUE(server_.start(error)) << error;
      connection_ = X11Connection::open(server_.display(), error);
      ASSERT_TRUE(connection_) << error;
      client_ = std::make_unique<Client>(server_.display());
    }
    const Window w = client_->make("icons", 0, 0, 64, 64);
    // Written while the server is there, the icons read back whole.
    ASSERT_TRUE(write(*connection_, w));
    EXPECT_EQ(connection_->icon(w), icons);
    bool told = false;
    connection_->setLostHandler([&told] { told = true; });
    client_.reset();
    server_.stop(/*kill=*/true);
    auto written = std::async(std::launch::async, [&] { return write(*connection_, w); });
    if (written.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
      std::fprintf(stderr, "%s spun on the dead server\n", name);
      std::_Exit(1);
    }
    EXPECT_FALSE(written.get());
    EXPECT_TRUE(connection_->lost());
    EXPECT_TRUE(told);
    EXPECT_FALSE(connection_->setIcons(w, icons));
    connection_.reset();
  }
}

// The server killed while several threads are in calls: each call ends, failed, and the
// connection then closes without waiting on the dead server.
TEST_F(X11Test, AServerLostDuringCallsFromSeveralThreadsEndsThemAndTheConnectionCloses) {
  const Window w = client_->make("busy", 0, 0, 64, 64);
  client_.reset();
  std::atomic<bool> stop{false};
  std::atomic<int> calls{0};
  std::vector<std::thread> callers;
  for (int i = 0; i < 3; ++i) {
    callers.emplace_back([&, i] {
      while (!stop) {
        if (i == 0) connection_->setTitle(w, "t");
        else if (i == 1) connection_->monitors();
        else connection_->keepAbove(w);
        ++calls;
      }
    });
  }
  ASSERT_TRUE(waitFor([&] { return calls > 30; }));
  server_.stop(/*kill=*/true);
  EXPECT_TRUE(waitFor([&] { return connection_->lost(); }));
  stop = true;
  auto ended = std::async(std::launch::async, [&] {
    for (auto& t : callers) t.join();
    connection_.reset();
  });
  if (ended.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
    std::fprintf(stderr, "a call or the closing waited for ever on the dead server\n");
    std::_Exit(1);
  }
}

TEST_F(X11Test, MonitorsComeFromRandrAndWorkAreasFromTheWindowManager) {
  auto bare = connection_->monitors();
  ASSERT_EQ(bare.size(), 1u);
  EXPECT_EQ(bare[0].rect, (XRect{0, 0, 1280, 800}));
  EXPECT_EQ(bare[0].work, bare[0].rect) << "no manager publishes a work area";
  EXPECT_EQ(bare[0].dpi, 96u);
  EXPECT_TRUE(bare[0].primary);

  startWindowManager();
  // A panel along the bottom reserves 40 pixels; the manager takes them off the work area.
  ForeignWindow panelWindow(server_.display(), "panel", 0, 760, 1280, 40);
  Window panel = panelWindow.window();
  long strut[12] = {0, 0, 0, 40, 0, 0, 0, 0, 0, 0, 0, 1279};
  XChangeProperty(client_->d(), panel, XInternAtom(client_->d(), "_NET_WM_STRUT_PARTIAL", False), XA_CARDINAL, 32,
                  PropModeReplace, reinterpret_cast<unsigned char*>(strut), 12);
  XSync(client_->d(), False);
  ASSERT_TRUE(waitFor([&] { return connection_->monitors().at(0).work.height == 760; }))
      << connection_->monitors().at(0).work.height;
  EXPECT_EQ(connection_->monitors().at(0).work, (XRect{0, 0, 1280, 760}));
}

TEST_F(X11Test, TheBackendHandsTheServersMonitorsToTheWindowModel) {
  std::string error;
  ASSERT_TRUE(desk::display::startBackend(desk::display::chooseBackend(server_.display().c_str(), nullptr), error))
      << error;
  EXPECT_EQ(desk::display::activeBackend(), desk::display::Backend::X11);
  desk::HMONITOR monitor = desk::MonitorFromPoint(desk::POINT{10, 10}, 0);
  desk::MONITORINFO info;
  info.cbSize = sizeof info;
  ASSERT_TRUE(desk::GetMonitorInfo(monitor, &info));
  EXPECT_EQ(info.rcMonitor.right, 1280);
  EXPECT_EQ(info.rcMonitor.bottom, 800);
  desk::display::stopBackend();
  EXPECT_EQ(desk::display::activeBackend(), desk::display::Backend::Headless);
}

// The screen changes under the running backend: the output takes a smaller mode, as a user's
// display settings would set it. The window model follows, and a window on it hears of the DPI.
TEST_F(X11Test, AScreenChangedWhileRunningReachesTheWindowModel) {
  std::string error;
  ASSERT_TRUE(desk::display::startBackend(desk::display::chooseBackend(server_.display().c_str(), nullptr), error))
      << error;
  auto monitorRect = [] {
    desk::MONITORINFO info;
    info.cbSize = sizeof info;
    if (!desk::GetMonitorInfo(desk::MonitorFromPoint(desk::POINT{10, 10}, 0), &info)) return desk::RECT{};
    return info.rcMonitor;
  };
  EXPECT_EQ(monitorRect(), (desk::RECT{0, 0, 1280, 800}));

  Display* d = client_->d();
  Window root = DefaultRootWindow(d);
  XRRScreenResources* res = XRRGetScreenResources(d, root);
  ASSERT_NE(res, nullptr);
  ASSERT_GE(res->noutput, 1);
  ASSERT_GE(res->ncrtc, 1);
  XRRModeInfo mode{};
  char name[] = "pel1024";
  mode.width = 1024;
  mode.height = 768;
  mode.dotClock = 63500000;
  mode.hSyncStart = 1072;
  mode.hSyncEnd = 1176;
  mode.hTotal = 1328;
  mode.vSyncStart = 771;
  mode.vSyncEnd = 775;
  mode.vTotal = 798;
  mode.name = name;
  mode.nameLength = sizeof name - 1;
  RRMode id = XRRCreateMode(d, root, &mode);
  XRRAddOutputMode(d, res->outputs[0], id);
  EXPECT_EQ(XRRSetCrtcConfig(d, res, res->crtcs[0], CurrentTime, 0, 0, id, RR_Rotate_0, &res->outputs[0], 1), 0);
  XRRFreeScreenResources(res);
  XRRSetScreenSize(d, root, 1024, 768, 271, 203);
  XSync(d, False);

  EXPECT_TRUE(waitFor([&] { return monitorRect() == desk::RECT{0, 0, 1024, 768}; }))
      << monitorRect().right << "x" << monitorRect().bottom;
  desk::display::stopBackend();
}

// Records what reaches a listener of the connection's events: the PropertyNotify of one window
// (by property name) and the thread it came on.
class PropertyListener {
 public:
  PropertyListener(X11Connection& x, Window window) : x_(x), window_(window) {
    id_ = x.listen(
        [this](XEvent* events, size_t count) {
          std::lock_guard lock(mutex_);
          for (size_t i = 0; i < count; ++i) {
            if (events[i].type != PropertyNotify || events[i].xproperty.window != window_) continue;
            atoms_.insert(events[i].xproperty.atom);
            threads_.insert(std::this_thread::get_id());
          }
        },
        [this] { lost_ = true; });
  }
  ~PropertyListener() { stop(); }
  void stop() {
    if (id_) x_.unlisten(id_);
    id_ = 0;
  }
  bool saw(Atom atom) {
    std::lock_guard lock(mutex_);
    return atoms_.count(atom) != 0;
  }
  std::set<std::thread::id> threads() {
    std::lock_guard lock(mutex_);
    return threads_;
  }
  std::atomic<bool> lost_{false};

 private:
  X11Connection& x_;
  Window window_;
  int id_ = 0;
  std::mutex mutex_;
  std::set<Atom> atoms_;
  std::set<std::thread::id> threads_;
};

// The display's parts share one connection: one thread reads its events and hands each to every
// listener, whoever's call brought them in.
TEST_F(X11Test, OneThreadHandsTheConnectionsEventsToEveryListener) {
  Window w = client_->make("watched", 0, 0, 64, 64);
  Atom first = XInternAtom(client_->d(), "PEL_FIRST", False), second = XInternAtom(client_->d(), "PEL_SECOND", False),
       third = XInternAtom(client_->d(), "PEL_THIRD", False);
  {
    X11Connection::Call call(*connection_);
    ASSERT_FALSE(call.dead());
    XSelectInput(call.display(), w, PropertyChangeMask);
    ASSERT_TRUE(call.ok());
  }
  PropertyListener a(*connection_, w), b(*connection_, w);
  auto set = [&](Display* d, Atom property) {
    long v = 1;
    XChangeProperty(d, w, property, XA_CARDINAL, 32, PropModeReplace, reinterpret_cast<unsigned char*>(&v), 1);
  };

  // Another client's change: the socket wakes the thread.
  set(client_->d(), first);
  XSync(client_->d(), False);
  EXPECT_TRUE(waitFor([&] { return a.saw(first) && b.saw(first); }));

  // A change of the connection's own, synced inside a call: its event comes in with the sync's
  // reply and sits in Xlib's queue, where the socket says nothing more of it.
  {
    X11Connection::Call call(*connection_);
    ASSERT_FALSE(call.dead());
    set(call.display(), second);
    ASSERT_TRUE(call.ok());
  }
  EXPECT_TRUE(waitFor([&] { return a.saw(second) && b.saw(second); }));
  auto threads = a.threads();
  ASSERT_EQ(threads.size(), 1u);
  EXPECT_EQ(b.threads(), threads);
  EXPECT_NE(*threads.begin(), std::this_thread::get_id());

  // A listener gone hears nothing more; the other goes on.
  a.stop();
  set(client_->d(), third);
  XSync(client_->d(), False);
  EXPECT_TRUE(waitFor([&] { return b.saw(third); }));
  EXPECT_FALSE(a.saw(third));

  // The server going away is told to the listener still there, and the connection closes.
  client_.reset();
  server_.stop(/*kill=*/true);
  EXPECT_TRUE(waitFor([&] { return b.lost_.load(); }));
  EXPECT_FALSE(a.lost_.load());
  b.stop();
  connection_.reset();
}

// An error of a request one part made without waiting is not charged to the next call of
// another part, which waits for its own reply and reads that error on the way.
TEST_F(X11Test, ACallFailsForItsOwnErrorsOnlyOnASharedConnection) {
  Window alive = client_->make("alive", 0, 0, 64, 64);
  {
    X11Connection::Call call(*connection_);
    ASSERT_FALSE(call.dead());
    XMapWindow(call.display(), 0x7fffff);  // no such window: BadWindow, not waited for
    XFlush(call.display());
  }
  EXPECT_TRUE(connection_->setTitle(alive, "still fine"));
  EXPECT_EQ(connection_->title(alive), "still fine");
  EXPECT_FALSE(connection_->setTitle(0x7fffff, "x"));
}

namespace {
// What this process holds: its threads and its sockets.
size_t count(const char* dir, bool socketsOnly) {
  size_t n = 0;
  std::error_code ec;
  for (auto& e : std::filesystem::directory_iterator(dir, ec)) {
    if (!socketsOnly) {
      ++n;
      continue;
    }
    std::error_code linkError;
    auto target = std::filesystem::read_symlink(e.path(), linkError);
    if (!linkError && target.string().rfind("socket:", 0) == 0) ++n;
  }
  return n;
}
}  // namespace

// The display backend talks to the server over one connection and reads it on one thread: the
// screen watcher and the windows the layer draws listen there.
TEST_F(X11Test, TheBackendHasOneConnectionAndOneEventThread) {
  const size_t sockets = count("/proc/self/fd", true), threads = count("/proc/self/task", false);
  std::string error;
  ASSERT_TRUE(desk::display::startBackend(desk::display::chooseBackend(server_.display().c_str(), nullptr), error))
      << error;
  EXPECT_EQ(count("/proc/self/fd", true), sockets + 1);
  EXPECT_EQ(count("/proc/self/task", false), threads + 1);
  desk::display::stopBackend();
  EXPECT_EQ(count("/proc/self/fd", true), sockets);
  EXPECT_EQ(count("/proc/self/task", false), threads);
}

// A state asked for while the window manager is taking the window in still reaches it: the
// manager has read the window's state property already (and writes its own over it) when the
// program, seeing the window not yet mapped, writes the property. The test plays that manager.
TEST_F(X11Test, AStateAskedWhileTheManagerTakesTheWindowInStillReachesIt) {
  Display* wm = XOpenDisplay(server_.display().c_str());
  ASSERT_NE(wm, nullptr);
  const Window root = DefaultRootWindow(wm);
  // Announced as a manager the way the conventions have it, and redirecting the maps.
  const Window check = XCreateSimpleWindow(wm, root, 0, 0, 1, 1, 0, 0, 0);
  const Atom checkAtom = XInternAtom(wm, "_NET_SUPPORTING_WM_CHECK", False);
  XChangeProperty(wm, check, checkAtom, XA_WINDOW, 32, PropModeReplace, reinterpret_cast<const unsigned char*>(&check), 1);
  XChangeProperty(wm, root, checkAtom, XA_WINDOW, 32, PropModeReplace, reinterpret_cast<const unsigned char*>(&check), 1);
  XSelectInput(wm, root, SubstructureRedirectMask | SubstructureNotifyMask);
  XSync(wm, False);
  ASSERT_TRUE(connection_->hasWindowManager());

  const Window w = client_->make("taken in", 10, 10, 100, 80);
  XEvent e{};
  ASSERT_TRUE(waitFor([&] {
    while (XPending(wm)) {
      XNextEvent(wm, &e);
      if (e.type == MapRequest && e.xmaprequest.window == w) return true;
    }
    return false;
  })) << "no map request";
  // The manager has read the (empty) state; the window is not mapped yet when it is asked for.
  ASSERT_FALSE(connection_->mapped(w));
  ASSERT_TRUE(connection_->setState(w, "_NET_WM_STATE_FULLSCREEN", true));
  ASSERT_TRUE(connection_->setKeepAbove(w, true));
  connection_->sync();
  // It maps the window with the state it read.
  const Atom state = XInternAtom(wm, "_NET_WM_STATE", False);
  XChangeProperty(wm, w, state, XA_ATOM, 32, PropModeReplace, nullptr, 0);
  XMapWindow(wm, w);
  XSync(wm, False);

  std::set<std::string> asked;
  waitFor([&] {
    while (XPending(wm)) {
      XNextEvent(wm, &e);
      if (e.type == ClientMessage && e.xclient.window == w && e.xclient.message_type == state &&
          e.xclient.data.l[0] == 1) {
        char* name = XGetAtomName(wm, static_cast<Atom>(e.xclient.data.l[1]));
        if (name) asked.insert(name);
        if (name) XFree(name);
      }
    }
    return asked.size() == 2;
  }, 3000);
  EXPECT_EQ(asked, (std::set<std::string>{"_NET_WM_STATE_FULLSCREEN", "_NET_WM_STATE_ABOVE"}));
  XCloseDisplay(wm);
}

class X11ManagedTest : public X11Test {
 protected:
  void SetUp() override {
    X11Test::SetUp();
    if (!HasFatalFailure()) startWindowManager();
  }
};

TEST_F(X11ManagedTest, KeepAboveAndFramelessGoThroughTheWindowManager) {
  ForeignWindow window(server_.display(), "managed", 100, 100, 300, 200);
  Window w = window.window();
  ASSERT_TRUE(waitFor([&] { return connection_->mapped(w); }));
  ASSERT_TRUE(connection_->setKeepAbove(w, true));
  EXPECT_TRUE(waitFor([&] { return connection_->keepAbove(w); })) << "the manager records the state";
  ASSERT_TRUE(connection_->setKeepAbove(w, false));
  EXPECT_TRUE(waitFor([&] { return !connection_->keepAbove(w); }));

  // Without decorations the manager's frame extents drop to nothing.
  auto extents = [&] {
    Atom type;
    int format;
    unsigned long n = 0, after;
    unsigned char* data = nullptr;
    long top = -1;
    if (XGetWindowProperty(client_->d(), w, XInternAtom(client_->d(), "_NET_FRAME_EXTENTS", False), 0, 4, False,
                           XA_CARDINAL, &type, &format, &n, &after, &data) == Success &&
        n == 4) {
      top = reinterpret_cast<long*>(data)[2];
    }
    if (data) XFree(data);
    return top;
  };
  ASSERT_TRUE(waitFor([&] { return extents() > 0; })) << "a decorated window has a title bar";
  ASSERT_TRUE(connection_->setFrameless(w, true));
  EXPECT_TRUE(waitFor([&] { return extents() == 0; }));
}

// With a window manager a process's windows come from its list of managed windows: the
// manager's frames, an unmapped window and another process's window are not among them, and a
// window found before is no longer once its client withdraws it. With none of the process's
// windows on the list (a manager starting or being replaced), every top-level window is walked.
TEST_F(X11ManagedTest, AProcesssWindowsAreTheOnesTheManagerLists) {
  Window marked = client_->make("pelmora-window-launch", 10, 10, 200, 150);
  Window plain = client_->make("viewer", 300, 10, 200, 150);
  Window unmapped = client_->make("pelmora-window-unmapped", 0, 0, 100, 100, false);
  client_->make("pelmora-window-launch", 0, 300, 100, 100, true, 999999);
  auto mine = [&] {
    auto found = connection_->windowsOfProcess(::getpid());
    std::sort(found.begin(), found.end());
    return found;
  };
  std::vector<XWindowId> both{marked, plain};
  std::sort(both.begin(), both.end());
  ASSERT_TRUE(waitFor([&] { return mine() == both; })) << mine().size() << " windows listed";
  EXPECT_EQ(connection_->findWindow(::getpid(), "pelmora-window-launch"), marked);
  EXPECT_EQ(connection_->findWindow(::getpid(), "pelmora-window-unmapped"), 0u);

  XUnmapWindow(client_->d(), marked);
  XSync(client_->d(), False);
  EXPECT_TRUE(waitFor([&] { return mine() == std::vector<XWindowId>{plain}; }));
  EXPECT_EQ(connection_->findWindow(::getpid(), "pelmora-window-launch"), 0u);

  XUnmapWindow(client_->d(), plain);
  XSync(client_->d(), False);
  std::vector<XWindowId> walked{marked, plain, unmapped};
  std::sort(walked.begin(), walked.end());
  EXPECT_TRUE(waitFor([&] { return mine() == walked; })) << mine().size() << " windows listed";
  EXPECT_EQ(connection_->findWindow(::getpid(), "pelmora-window-unmapped"), unmapped);
}

TEST_F(X11ManagedTest, ADragStartedFromThePageMovesTheWindow) {
  ForeignWindow window(server_.display(), "frameless", 100, 100, 300, 200);
  Window w = window.window();
  ASSERT_TRUE(connection_->setFrameless(w, true));
  Display* d = client_->d();
  // The window sits where it asked to be before the manager has framed it as well: wait until the
  // manager has taken it in, with no frame around it, and it sits there.
  XRect before;
  auto framelessInPlace = [&] {
    Atom type = None;
    int format = 0;
    unsigned long n = 0, after = 0;
    unsigned char* data = nullptr;
    bool none = false;
    if (XGetWindowProperty(d, w, XInternAtom(d, "_NET_FRAME_EXTENTS", False), 0, 4, False, XA_CARDINAL, &type,
                           &format, &n, &after, &data) == Success &&
        n == 4) {
      const long* sides = reinterpret_cast<long*>(data);
      none = sides[0] == 0 && sides[1] == 0 && sides[2] == 0 && sides[3] == 0;
    }
    if (data) XFree(data);
    return none && connection_->takenIn(w) && connection_->geometry(w, before) && before.x == 100 &&
           before.y == 100;
  };
  ASSERT_TRUE(waitFor(framelessInPlace)) << "at " << before.x << "," << before.y;
  // The user presses in the page's title bar and the page asks for a move. The manager takes the
  // pointer once it has read the request, and moves before that do not reach it: the pointer goes
  // on once it has left the window for the manager's grab.
  int x = before.x + 50, y = before.y + 10;
  XSelectInput(d, w, LeaveWindowMask);
  XTestFakeMotionEvent(d, -1, x, y, 0);
  XTestFakeButtonEvent(d, 1, True, 0);
  XSync(d, False);
  ASSERT_TRUE(connection_->startMove(w, x, y, 1));
  XEvent event;
  ASSERT_TRUE(waitFor([&] {
    while (XCheckTypedWindowEvent(d, w, LeaveNotify, &event)) {
      if (event.xcrossing.mode == NotifyGrab) return true;
    }
    return false;
  })) << "the window manager never took the pointer";
  for (int step = 1; step <= 10; ++step) XTestFakeMotionEvent(d, -1, x + step * 20, y + step * 15, 0);
  XTestFakeButtonEvent(d, 1, False, 0);
  XSync(d, False);
  XRect after;
  EXPECT_TRUE(waitFor([&] {
    return connection_->geometry(w, after) && after.x == before.x + 200 && after.y == before.y + 150;
  })) << "moved to " << after.x << "," << after.y << " from " << before.x << "," << before.y;
}

TEST_F(X11ManagedTest, ACloseAsTheManagerSendsItReachesTheWindow) {
  ForeignWindow window(server_.display(), "closable", 100, 100, 300, 200);
  ASSERT_TRUE(connection_->requestClose(window.window()));
  EXPECT_TRUE(window.closedByRequest());
}

}  // namespace
