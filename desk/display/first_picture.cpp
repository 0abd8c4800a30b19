#include "desk/display/first_picture.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <cmath>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <utility>

#include "desk/display/app_window_times.h"
#include "desk/display/program_icon.h"

namespace desk::display {

struct FirstPicture::Inner {
  std::shared_ptr<X11Connection> x;
  std::string title;
  PictureStage stage;
  PictureReader read;

  mutable std::mutex mutex;
  mutable std::condition_variable changed;
  bool asked = false;
  bool ended = false;
  bool settled = false;  // shown, or given up
  XWindowId xid = 0;
  // Where the start's window is, the latest told: the picture follows it until it goes.
  XRect target;
  unsigned dpi = 96;
  int told = 0;
  std::thread thread;

  void run();
  // The window made (0 when it cannot be) or `w` brought to the place and pixels given.
  XWindowId show(XWindowId w, const XRect& window, ScreenPicture& pixels);
  void destroy(XWindowId w);
};

XRect stageOf(int width, int height, double scale, const PictureStage& stage) {
  auto px = [scale](int css) { return static_cast<int>(std::lround(css * scale)); };
  XRect r;
  r.x = std::min(px(stage.left), width);
  r.y = std::min(px(stage.top), height);
  r.width = std::max(0, width - r.x - px(stage.right));
  r.height = std::max(0, height - r.y - px(stage.bottom));
  return r;
}

ScreenPicture composeFirstPicture(int width, int height, double scale, const PictureStage& stage,
                                  const ScreenPicture& picture) {
  const XRect s = stageOf(width, height, scale, stage);
  if (s.width <= 0 || s.height <= 0 || picture.width > s.width || picture.height > s.height) return {};
  ScreenPicture all;
  all.width = width;
  all.height = height;
  all.pixels.assign(size_t(width) * height, stage.windowColour);
  for (int y = s.y; y < s.y + s.height; ++y) {
    std::fill_n(&all.pixels[size_t(y) * width + s.x], s.width, stage.stageColour);
  }
  // Centred as the page centres it (its fractional corner rounded).
  const int left = s.x + static_cast<int>(std::lround((s.width - picture.width) / 2.0));
  const int top = s.y + static_cast<int>(std::lround((s.height - picture.height) / 2.0));
  for (int y = 0; y < picture.height; ++y) {
    std::copy_n(&picture.pixels[size_t(y) * picture.width], picture.width, &all.pixels[size_t(top + y) * width + left]);
  }
  return all;
}

FirstPicture::FirstPicture(std::shared_ptr<X11Connection> connection, std::string title, PictureStage stage,
                           PictureReader read)
    : inner_(std::make_shared<Inner>()) {
  inner_->x = std::move(connection);
  inner_->title = std::move(title);
  inner_->stage = stage;
  inner_->read = std::move(read);
}

FirstPicture::~FirstPicture() {
  end();
  if (inner_->thread.joinable()) inner_->thread.join();
}

void FirstPicture::showFor(const XRect& window, unsigned dpi) {
  std::lock_guard lock(inner_->mutex);
  if (inner_->ended) return;
  inner_->target = window;
  inner_->dpi = dpi;
  ++inner_->told;
  inner_->changed.notify_all();
  if (inner_->asked) return;
  inner_->asked = true;
  inner_->thread = std::thread([inner = inner_.get()] { inner->run(); });
}

void FirstPicture::end() {
  std::lock_guard lock(inner_->mutex);
  // Its thread takes the window down (at once: it only waits, unless it is reading the picture).
  inner_->ended = true;
  inner_->changed.notify_all();
}

XWindowId FirstPicture::window() const {
  std::lock_guard lock(inner_->mutex);
  return inner_->xid;
}

void FirstPicture::waitShown() const {
  std::unique_lock lock(inner_->mutex);
  inner_->changed.wait(lock, [&] { return inner_->settled || inner_->ended; });
}

void FirstPicture::Inner::run() {
  XWindowId w = 0;
  int shown = 0;  // the place last shown, as told
  std::optional<std::chrono::steady_clock::time_point> until;
  try {
    for (;;) {
      XRect window;
      double scale;
      {
        std::unique_lock lock(mutex);
        // Not for ever: a browser that never shows its window leaves the program's own say.
        auto due = [&] { return ended || told != shown; };
        if (until) changed.wait_until(lock, *until, due);
        else changed.wait(lock, due);
        if (ended || told == shown) break;
        shown = told;
        window = target;
        scale = std::max(dpi, 1u) / 96.0;
      }
      const XRect s = stageOf(window.width, window.height, scale, stage);
      std::optional<ScreenPicture> picture;
      if (s.width > 0 && s.height > 0 && read) picture = read(s.width, s.height, stage.stageColour);
      ScreenPicture all;
      if (picture) all = composeFirstPicture(window.width, window.height, scale, stage, *picture);
      {
        std::lock_guard lock(mutex);
        if (ended || all.pixels.empty()) break;
        if (told != shown) continue;  // moved meanwhile (the window is placed as it shows)
      }
      const XWindowId made = show(w, window, all);
      std::lock_guard lock(mutex);
      w = made;
      xid = ended ? 0 : w;
      settled = true;
      changed.notify_all();
      if (!w) break;
      if (!until) until = std::chrono::steady_clock::now() + kFirstPictureFor;
    }
  } catch (...) {
    // No picture: the page shows it.
  }
  {
    std::lock_guard lock(mutex);
    ended = true;
    xid = 0;
    settled = true;
    changed.notify_all();
  }
  if (w) destroy(w);
}

XWindowId FirstPicture::Inner::show(XWindowId shown, const XRect& window, ScreenPicture& all) {
  Window w = shown;
  {
    X11Connection::Call call(*x);
    if (call.dead()) return 0;
    Display* d = call.display();
    const int screen = DefaultScreen(d);
    Visual* visual = DefaultVisual(d, screen);
    // Pixels as they are kept: 8 bits each of red, green and blue.
    if (DefaultDepth(d, screen) != 24 || visual->red_mask != 0xFF0000 || visual->green_mask != 0xFF00 ||
        visual->blue_mask != 0xFF)
      return 0;
    const Window root = RootWindow(d, screen);
    const auto width = static_cast<unsigned>(all.width), height = static_cast<unsigned>(all.height);
    // The server paints the window from its background: no expose to answer.
    const Pixmap background = XCreatePixmap(d, root, width, height, 24);
    XImage* image = XCreateImage(d, visual, 24, ZPixmap, 0, reinterpret_cast<char*>(all.pixels.data()), width,
                                 height, 32, all.width * 4);
    if (!image) {
      XFreePixmap(d, background);
      return 0;
    }
    image->byte_order = LSBFirst;  // 0x00RRGGBB in this machine's order
    GC gc = XCreateGC(d, background, 0, nullptr);
    XPutImage(d, background, gc, image, 0, 0, 0, 0, width, height);
    XFreeGC(d, gc);
    image->data = nullptr;  // the pixels are ours
    XDestroyImage(image);
    if (w) {
      XSetWindowBackgroundPixmap(d, w, background);
      XFreePixmap(d, background);
      XMoveResizeWindow(d, w, window.x, window.y, width, height);
      XClearWindow(d, w);
      return call.ok() ? w : 0;
    }
    XSetWindowAttributes a{};
    a.background_pixmap = background;
    w = XCreateWindow(d, root, window.x, window.y, width, height, 0, 24, InputOutput, visual, CWBackPixmap, &a);
    XFreePixmap(d, background);
    const long pid = static_cast<long>(::getpid());
    XChangeProperty(d, w, XInternAtom(d, "_NET_WM_PID", False), XA_CARDINAL, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(&pid), 1);
    // What the program shows as it starts: a splash screen, to the window manager (no taskbar
    // button of its own, no frame).
    const Atom splash = XInternAtom(d, "_NET_WM_WINDOW_TYPE_SPLASH", False);
    XChangeProperty(d, w, XInternAtom(d, "_NET_WM_WINDOW_TYPE", False), XA_ATOM, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(&splash), 1);
    char name[] = "pelmora", klass[] = "Pelmora";
    XClassHint hint{name, klass};
    XSetClassHint(d, w, &hint);
    // Where the program puts it, not where the window manager would; the keyboard stays where it
    // is until the page's window comes.
    XSizeHints size{};
    size.flags = USPosition | USSize | PPosition | PSize;
    size.x = window.x, size.y = window.y, size.width = all.width, size.height = all.height;
    XSetWMNormalHints(d, w, &size);
    // Closed by the window manager (Alt+F4 on it), it asks and is not answered: without the
    // protocol the window manager would end the program's connection to the display.
    Atom deleteWindow = XInternAtom(d, "WM_DELETE_WINDOW", False);
    XSetWMProtocols(d, w, &deleteWindow, 1);
    XWMHints wm{};
    wm.flags = InputHint;
    wm.input = False;
    XSetWMHints(d, w, &wm);
    const std::vector<uint32_t>& icons = programIconEntries();
    std::vector<long> items(icons.begin(), icons.end());  // format 32 travels as longs
    if (!items.empty())
      XChangeProperty(d, w, XInternAtom(d, "_NET_WM_ICON", False), XA_CARDINAL, 32, PropModeReplace,
                      reinterpret_cast<const unsigned char*>(items.data()), static_cast<int>(items.size()));
    if (!call.ok()) return 0;
  }
  x->setTitle(w, title);
  x->setMotifHints(w, true, X11Connection::kMotifAll);
  X11Connection::Call call(*x);
  if (call.dead()) return 0;
  XMapWindow(call.display(), w);
  XFlush(call.display());
  return w;
}

void FirstPicture::Inner::destroy(XWindowId w) {
  X11Connection::Call call(*x);
  if (call.dead()) return;
  XDestroyWindow(call.display(), w);
  XFlush(call.display());
}

}  // namespace desk::display
