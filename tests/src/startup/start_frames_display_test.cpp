// Every start of the built program, on a private X server with a window manager, as a person sees
// it: from the first change of the screen on, every frame the server shows is the page of a
// window, or the picture of the start in that window's place, never a blank window (a window of
// one colour, the page's white before it has painted, a page without its folder or its picture),
// and the picture of a start stays on the same pixels as the page takes over. The frames are those
// the X server reports (DAMAGE on the root window, read back as each is reported), not samples
// taken on a clock. Every start runs beside busy loops on cores the program runs on, as on a
// machine busy with something else: a start that shows blank only when it is slow shows it here.
#include <fcntl.h>
#include <sched.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "tests/desk/x11/xvfb_server.h"
#include "tests/support/solid_bmp.h"

// Xlib's macros come last.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/Xdamage.h>

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int kScreenWidth = 1280, kScreenHeight = 800;
// The photos' one colour, and the desktop's, far from anything the pages draw.
constexpr uint32_t kPhoto = 0x1EA0DC;
constexpr uint32_t kDesktop = 0x402040;
// A window's area this large (and square) in one colour other than the desktop's and the photo's
// is a blank window: the page's white before it painted, a page without its folder, a viewer's
// stage without its picture. No page of the program shows one once painted: the tool bar, the
// status line and the grid's cells break it up, and a picture fills most of a stage.
constexpr int kBlankSide = 360;

bool nearPhoto(uint32_t p) {
  for (int shift : {0, 8, 16}) {
    if (std::abs(int(p >> shift & 0xFF) - int(kPhoto >> shift & 0xFF)) > 10) return false;
  }
  return true;
}

// A BMP of the photos' colour.
void writeBmp(const std::string& path, int width, int height) { pel_test::writeSolidBmp(path, width, height, kPhoto); }

// What one frame of the screen shows.
struct Frame {
  double at = 0;             // seconds since the start
  long photo = 0;            // pixels of the photos' colour
  int left = 0, top = 0, right = -1, bottom = -1;  // their box
  bool changed = false;      // anything else than the empty desktop
  bool splash = false;       // the program's picture of its start is on the screen
  int blankSide = 0;         // the largest square of one colour (not the desktop's, not the photo's)
  uint32_t blankColour = 0;
};

Frame judge(const std::vector<uint32_t>& shown) {
  Frame f;
  f.left = kScreenWidth, f.top = kScreenHeight;
  // side[x]: the side of the largest square of one colour whose bottom-right corner is (x, y).
  std::vector<int> above(kScreenWidth, 0), side(kScreenWidth, 0);
  for (int y = 0; y < kScreenHeight; ++y) {
    for (int x = 0; x < kScreenWidth; ++x) {
      const size_t i = size_t(y) * kScreenWidth + size_t(x);
      const uint32_t p = shown[i];
      if (p != kDesktop) f.changed = true;
      const bool photo = nearPhoto(p);
      if (photo) {
        ++f.photo;
        f.left = std::min(f.left, x), f.top = std::min(f.top, y);
        f.right = std::max(f.right, x), f.bottom = std::max(f.bottom, y);
      }
      if (photo || p == kDesktop) {
        side[x] = 0;
      } else if (x == 0 || y == 0 || p != shown[i - 1] || p != shown[i - kScreenWidth] ||
                 p != shown[i - kScreenWidth - 1]) {
        side[x] = 1;
      } else {
        side[x] = 1 + std::min({side[x - 1], above[x], above[x - 1]});
      }
      if (side[x] > f.blankSide) f.blankSide = side[x], f.blankColour = p;
    }
    std::swap(above, side);
  }
  return f;
}

// The screen's frames as the X server reports its changes.
class FrameWatch {
 public:
  explicit FrameWatch(const std::string& display) {
    d_ = XOpenDisplay(display.c_str());
    if (!d_) return;
    int error = 0;
    if (!XDamageQueryExtension(d_, &event_, &error)) return;
    // A desktop of one colour no page draws.
    XSetWindowBackground(d_, DefaultRootWindow(d_), kDesktop);
    XClearWindow(d_, DefaultRootWindow(d_));
    damage_ = XDamageCreate(d_, DefaultRootWindow(d_), XDamageReportNonEmpty);
    XSync(d_, False);
    ready_ = true;
  }
  ~FrameWatch() {
    if (damage_) XDamageDestroy(d_, damage_);
    if (d_) XCloseDisplay(d_);
  }
  bool ready() const { return ready_; }

  // Waits up to `ms` until the screen is the bare desktop again (a program ended, its browser's
  // windows go a moment later); true once it is.
  bool bare(int ms) {
    const auto deadline = Clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
      while (XPending(d_)) {
        XEvent e;
        XNextEvent(d_, &e);
      }
      XDamageSubtract(d_, damage_, None, None);
      const std::vector<uint32_t> shown = screen();
      if (!shown.empty() && std::all_of(shown.begin(), shown.end(), [](uint32_t p) { return p == kDesktop; }))
        return true;
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) return false;
      pollfd p{ConnectionNumber(d_), POLLIN, 0};
      ::poll(&p, 1, static_cast<int>(std::min<long long>(left, 1000)));
    }
  }

  // The next frame the server reports within `ms` (false when none came); `program`'s picture of
  // its start is looked for on the screen as it is read.
  bool next(Frame& frame, Clock::time_point since, int ms, pid_t program) {
    const auto deadline = Clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
      while (XPending(d_)) {
        XEvent e;
        XNextEvent(d_, &e);
        if (e.type != event_ + XDamageNotify) continue;
        // Armed again first: a change made while the screen is read is a frame of its own.
        XDamageSubtract(d_, damage_, None, None);
        const std::vector<uint32_t> shown = screen();
        if (shown.empty()) continue;
        frame = judge(shown);
        frame.splash = splashOf(program);
        frame.at = std::chrono::duration<double>(Clock::now() - since).count();
        return true;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) return false;
      pollfd p{ConnectionNumber(d_), POLLIN, 0};
      ::poll(&p, 1, static_cast<int>(std::min<long long>(left, 1000)));
    }
  }

 private:
  std::vector<uint32_t> screen() {
    std::vector<uint32_t> out;
    XImage* image = XGetImage(d_, DefaultRootWindow(d_), 0, 0, kScreenWidth, kScreenHeight, AllPlanes, ZPixmap);
    if (!image) return out;
    out.resize(size_t(kScreenWidth) * kScreenHeight);
    for (int y = 0; y < kScreenHeight; ++y)
      for (int x = 0; x < kScreenWidth; ++x)
        out[size_t(y) * kScreenWidth + size_t(x)] = uint32_t(XGetPixel(image, x, y)) & 0xFFFFFF;
    XDestroyImage(image);
    return out;
  }

  // Whether a splash screen of `program` (a window of the root the window manager does not manage)
  // is mapped.
  bool splashOf(pid_t program) {
    const Atom type = XInternAtom(d_, "_NET_WM_WINDOW_TYPE", False);
    const Atom splash = XInternAtom(d_, "_NET_WM_WINDOW_TYPE_SPLASH", False);
    const Atom pidAtom = XInternAtom(d_, "_NET_WM_PID", False);
    Window root = 0, parent = 0, *children = nullptr;
    unsigned count = 0;
    if (!XQueryTree(d_, DefaultRootWindow(d_), &root, &parent, &children, &count)) return false;
    bool found = false;
    for (unsigned i = 0; i < count && !found; ++i) {
      XWindowAttributes a{};
      if (!XGetWindowAttributes(d_, children[i], &a) || a.map_state != IsViewable) continue;
      auto cardinal = [&](Atom name, Atom kind) -> long {
        Atom actual = 0;
        int format = 0;
        unsigned long n = 0, after = 0;
        unsigned char* data = nullptr;
        long value = 0;
        if (XGetWindowProperty(d_, children[i], name, 0, 1, False, kind, &actual, &format, &n, &after, &data) ==
                Success &&
            data && n == 1)
          value = *reinterpret_cast<long*>(data);
        if (data) XFree(data);
        return value;
      };
      found = cardinal(pidAtom, XA_CARDINAL) == program && Atom(cardinal(type, XA_ATOM)) == splash;
    }
    if (children) XFree(children);
    return found;
  }

  Display* d_ = nullptr;
  int event_ = 0;
  Damage damage_ = 0;
  bool ready_ = false;
};

// Busy loops on two of the cores this process (and so the program it starts) may run on, one
// each, for as long as they live: a machine busy with something else.
class BusyLoops {
 public:
  BusyLoops() {
    cpu_set_t cores;
    CPU_ZERO(&cores);
    if (::sched_getaffinity(0, sizeof cores, &cores) != 0) return;
    for (int core = 0; core < CPU_SETSIZE && loops_.size() < 2; ++core) {
      if (!CPU_ISSET(core, &cores)) continue;
      const pid_t pid = ::fork();
      if (pid == 0) {
        cpu_set_t one;
        CPU_ZERO(&one);
        CPU_SET(core, &one);
        ::sched_setaffinity(0, sizeof one, &one);
        volatile unsigned long spin = 0;
        for (;;) spin = spin + 1;
      }
      if (pid > 0) loops_.push_back(pid);
    }
  }
  ~BusyLoops() {
    for (pid_t pid : loops_) ::kill(pid, SIGKILL);
    for (pid_t pid : loops_) ::waitpid(pid, nullptr, 0);
  }
  BusyLoops(const BusyLoops&) = delete;
  BusyLoops& operator=(const BusyLoops&) = delete;
  size_t count() const { return loops_.size(); }

 private:
  std::vector<pid_t> loops_;
};

std::string readAll(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

class StartFrames : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    ASSERT_TRUE(server_.start(error, std::to_string(kScreenWidth) + "x" + std::to_string(kScreenHeight) + "x24"))
        << error;
    ASSERT_TRUE(server_.startWindowManager(error)) << error;
    std::string pattern = (fs::temp_directory_path() / "pel-start-frames-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    folder_ = pattern;
    // A folder of photos that fills the main window's grid, its home's Pictures among them.
    photos_ = folder_ / "home" / "Pictures";
    fs::create_directories(photos_);
    for (int i = 0; i < 40; ++i) writeBmp((photos_ / ("photo " + std::to_string(100 + i) + ".bmp")).string(), 160, 120);
    photo_ = (photos_ / "the photo.bmp").string();
    writeBmp(photo_, 800, 600);
  }

  void TearDown() override {
    stop();
    std::error_code ec;
    fs::remove_all(folder_, ec);
  }

  // Starts the program with `args`, with the profile named `name` (made at its first start), as
  // from a desktop session. `later`: a start beside the running program, which hands its page to
  // it and ends (its pid is not kept).
  void start(const std::string& name, const std::vector<std::string>& args, bool later = false) {
    const fs::path home = folder_ / "home", profile = folder_ / name;
    for (const char* sub : {"run", "data", "config", "cache"}) fs::create_directories(profile / sub);
    fs::permissions(profile / "run", fs::perms::owner_all);
    if (!later) log_ = profile / "program.log";
    const std::string program = PEL_PELMORA;
    std::vector<std::string> argv{program};
    argv.insert(argv.end(), args.begin(), args.end());
    const pid_t pid = ::fork();
    if (!later) program_ = pid;
    if (pid == 0) {
      ::setenv("DISPLAY", server_.display().c_str(), 1);
      ::unsetenv("PELMORA_HEADLESS");
      ::setenv("HOME", home.c_str(), 1);
      ::setenv("XDG_RUNTIME_DIR", (profile / "run").c_str(), 1);
      ::setenv("XDG_DATA_HOME", (profile / "data").c_str(), 1);
      ::setenv("XDG_CONFIG_HOME", (profile / "config").c_str(), 1);
      ::setenv("XDG_CACHE_HOME", (profile / "cache").c_str(), 1);
      const int fd = ::open(later ? (profile / "later.log").c_str() : log_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      ::dup2(fd, 1);
      ::dup2(fd, 2);
      std::vector<char*> raw;
      for (auto& a : argv) raw.push_back(a.data());
      raw.push_back(nullptr);
      ::execv(program.c_str(), raw.data());
      ::_exit(127);
    }
    if (later) ::waitpid(pid, nullptr, 0);
  }

  void stop() {
    if (program_ <= 0) return;
    ::kill(program_, SIGTERM);
    for (int i = 0; i < 100 && ::waitpid(program_, nullptr, WNOHANG) == 0; ++i) ::usleep(100000);
    ::kill(program_, SIGKILL);
    ::waitpid(program_, nullptr, 0);
    program_ = 0;
  }

  pel_test::XvfbServer server_;
  fs::path folder_, photos_, log_;
  std::string photo_;
  pid_t program_ = 0;
};

TEST_F(StartFrames, EveryStartShowsItsPageOrItsPictureNeverABlankWindow) {
  // Each start, and the screen it ends on: a photo shown large (the start's photo in its window's
  // stage), or the grid of the folder with its thumbnails.
  // A photo of its own for a start handed over to the running program.
  const std::string other = (folder_ / "another photo.bmp").string();
  writeBmp(other, 800, 600);
  struct Case {
    const char* name;
    std::vector<std::string> args;
    long finalPhoto;  // pixels of the photos' colour the final screen shows at least
    bool still;       // the photo stays on the same pixels from its first frame on
    std::vector<std::string> later;  // a later start, watched once the program shows its page
  } cases[] = {
      {"view", {"-view", photo_}, 300000, true, {}},
      {"view", {"-view", photo_}, 300000, true, {}},  // again, with the profile the first start used
      {"edit", {"-edit", photo_}, 300000, true, {}},
      {"print", {"-print", photo_}, 40000, false, {}},
      {"folder", {photos_.string()}, 40 * 5000, false, {}},
      {"file", {photo_}, 300000, false, {}},
      {"nothing", {}, 40 * 5000, false, {}},
      {"handed", {"-view", photo_}, 300000, true, {"-view", other}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FrameWatch watch(server_.display());
    ASSERT_TRUE(watch.ready()) << "the X server reports no damage";
    ASSERT_TRUE(watch.bare(20000)) << "the windows of the start before stayed";
    const BusyLoops busy;
    auto since = Clock::now();
    start(c.name, c.args);
    std::vector<Frame> frames;
    Frame f;
    if (!c.later.empty()) {
      // The program's own start first, until its page shows; then the later start is watched.
      bool shown = false;
      while (!shown && watch.next(f, since, 60000, program_)) shown = f.photo >= c.finalPhoto && !f.splash;
      ASSERT_TRUE(shown) << readAll(log_);
      since = Clock::now();
      start(c.name, c.later, true);
    }
    // Until the page shows the photo (the picture of the start gone), and then a second of its
    // frames: each frame is read as the server reports it.
    std::optional<double> ended;
    // The start's picture showed: where it does, the page's own photo comes after it. (A machine
    // too busy to show it first leaves the page to show it: the screen then settles on the photo
    // without it.)
    bool splashed = false;
    std::optional<double> settling;  // the photo shown without the start's picture since
    for (;;) {
      if (!watch.next(f, since, ended ? 1000 : settling ? 3000 : 60000, program_)) {
        if (!ended && settling) ended = settling;
        break;
      }
      // Nothing of the program yet; once it showed something, a frame of the bare desktop is a
      // window gone blank too.
      if (!f.changed && frames.empty()) continue;
      frames.push_back(f);
      splashed = splashed || f.splash;
      const bool photo = f.photo >= c.finalPhoto && !f.splash;
      if (!photo) settling.reset();
      else if (!settling) settling = f.at;
      if (!ended && photo && (splashed || !c.still)) ended = f.at;
      if (ended && f.at - *ended > 1.0) break;
    }
    // Every frame in a line, for a failure's message.
    std::ostringstream seen;
    for (const Frame& g : frames) {
      seen << g.at << " s: photo " << g.photo << " in " << g.left << "," << g.top << "-" << g.right << "," << g.bottom
           << ", one colour " << g.blankSide << " px (" << std::hex << g.blankColour << std::dec << "), " << (g.splash ? "the start's picture" : "no start's picture") << "\n";
    }
    // Each start's frames, also when it passes: what a person saw of it.
    std::cout << c.name << " (" << busy.count() << " busy loops):\n" << seen.str() << std::flush;
    EXPECT_TRUE(ended) << "the start did not end on its page:\n" << seen.str() << readAll(log_);
    const Frame* firstPhoto = nullptr;
    for (const Frame& g : frames) {
      EXPECT_TRUE(g.changed) << "nothing of the program at " << g.at << " s\n" << seen.str();
      EXPECT_LT(g.blankSide, kBlankSide) << "a blank window at " << g.at << " s: " << g.blankSide
                                         << " px square of colour " << std::hex << g.blankColour << std::dec << "\n"
                                         << seen.str();
      if (!c.still || g.photo == 0) continue;
      if (!firstPhoto) firstPhoto = &g;
      EXPECT_EQ(std::vector<int>({g.left, g.top, g.right, g.bottom}),
                std::vector<int>({firstPhoto->left, firstPhoto->top, firstPhoto->right, firstPhoto->bottom}))
          << "the photo moved at " << g.at << " s\n" << seen.str();
    }
    stop();
  }
}

}  // namespace
