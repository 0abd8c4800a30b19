#include "desk/display/first_picture.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/shape.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <optional>
#include <cmath>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <utility>

#include "desk/display/app_window_times.h"
#include "desk/display/x11_native_windows.h"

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
  bool endAsked = false;  // by end(), not by itself
  std::function<void()> went;  // told as it goes by itself
  bool settled = false;  // placed()
  XWindowId revealed = 0;
  XWindowId xid = 0;
  std::optional<std::chrono::steady_clock::time_point> until;  // it goes by itself then, once shown
  // Where the start's window is, the latest told: the picture follows it until it goes.
  XRect target;
  unsigned dpi = 96;
  int told = 0;
  std::thread thread;
  // The keys pressed on its window while it showed, and where they go once the window went. Its
  // window's end, heard among the connection's events, comes after every key pressed on it: the
  // keys are handed over then, by the event thread, which also ends the listening there (the
  // picture's own thread never waits for the event thread: a batch being handed out may wait for
  // a lock held by whoever waits for the picture to end). Kept apart from the picture, which holds
  // the connection: what the connection's handler holds until then must not hold it.
  struct Keys {
    std::mutex mutex;
    XWindowId own = 0;  // its window, from the moment it is made
    std::vector<web::KeyStroke> pressed;
    std::function<void(std::vector<web::KeyStroke>)> to;
    bool gone = false;  // its window's end was heard
    // What the connection's event thread hears: the keys pressed on `own`, and its end.
    void heard(X11Connection& x, XEvent* events, size_t count, int listening);
  };
  std::shared_ptr<Keys> keys = std::make_shared<Keys>();
  bool grabbed = false;

  void run();
  // The window made, or `w` brought to the place given: the page's colours around its stage, the
  // picture at `at` in it. A new window is made unmapped (0 when it cannot be): map() shows it.
  // False when the server failed it (a window made is in `w` all the same, to be taken down).
  bool show(XWindowId& w, const XRect& window, const XRect& stageRect, const XRect& at, ScreenPicture& picture);
  // Maps the new window `w`, its keys heard from then on, and takes the keyboard.
  bool map(XWindowId w);
  // Takes the window `w` down once `revealed` (when given) shows in its place.
  void destroy(XWindowId w, XWindowId revealed);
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

XRect placeFirstPicture(int width, int height, double scale, const PictureStage& stage, int pictureWidth,
                        int pictureHeight) {
  const XRect s = stageOf(width, height, scale, stage);
  if (s.width <= 0 || s.height <= 0 || pictureWidth <= 0 || pictureHeight <= 0 || pictureWidth > s.width ||
      pictureHeight > s.height)
    return {};
  // Centred as the page centres it (its fractional corner rounded).
  return {s.x + static_cast<int>(std::lround((s.width - pictureWidth) / 2.0)),
          s.y + static_cast<int>(std::lround((s.height - pictureHeight) / 2.0)), pictureWidth, pictureHeight};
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

void FirstPicture::placed() {
  std::lock_guard lock(inner_->mutex);
  inner_->settled = true;
  inner_->changed.notify_all();
}

void FirstPicture::keysTo(std::function<void(std::vector<web::KeyStroke>)> to) {
  Inner::Keys& keys = *inner_->keys;
  std::vector<web::KeyStroke> pressed;
  {
    std::lock_guard lock(keys.mutex);
    // Gone already (by itself, before its page was up): its keys go now.
    if (!keys.gone) {
      keys.to = std::move(to);
      return;
    }
    pressed = std::exchange(keys.pressed, {});
  }
  if (to && !pressed.empty()) to(std::move(pressed));
}

std::optional<web::KeyStroke> keyStrokeOf(unsigned long keysym, unsigned state) {
  web::KeyStroke k;
  k.modifiers = ((state & Mod1Mask) ? 1 : 0) | ((state & ControlMask) ? 2 : 0) | ((state & Mod4Mask) ? 4 : 0) |
                ((state & ShiftMask) ? 8 : 0);
  static const struct {
    unsigned long keysym;
    const char* key;
  } named[] = {
      {XK_Left, "ArrowLeft"},   {XK_KP_Left, "ArrowLeft"},   {XK_Right, "ArrowRight"}, {XK_KP_Right, "ArrowRight"},
      {XK_Up, "ArrowUp"},       {XK_KP_Up, "ArrowUp"},       {XK_Down, "ArrowDown"},   {XK_KP_Down, "ArrowDown"},
      {XK_Home, "Home"},        {XK_KP_Home, "Home"},        {XK_End, "End"},          {XK_KP_End, "End"},
      {XK_Prior, "PageUp"},     {XK_KP_Prior, "PageUp"},     {XK_Next, "PageDown"},    {XK_KP_Next, "PageDown"},
      {XK_Escape, "Escape"},    {XK_Return, "Enter"},        {XK_KP_Enter, "Enter"},   {XK_Tab, "Tab"},
      {XK_ISO_Left_Tab, "Tab"}, {XK_BackSpace, "Backspace"}, {XK_Delete, "Delete"},    {XK_KP_Delete, "Delete"},
      {XK_Insert, "Insert"},    {XK_KP_Insert, "Insert"},
  };
  for (const auto& n : named) {
    if (n.keysym == keysym) {
      k.key = n.key;
      k.virtualKey = native::virtualKeyOf(keysym);
      // Enter types a line's end, as a key of the keyboard does in a page.
      if (keysym == XK_Return || keysym == XK_KP_Enter) k.text = (k.modifiers & 3) ? "" : "\r";
      return k;
    }
  }
  if (keysym >= XK_F1 && keysym <= XK_F24) {
    k.key = "F" + std::to_string(keysym - XK_F1 + 1);
    k.virtualKey = native::virtualKeyOf(keysym);
    return k;
  }
  // A character (Latin-1, as the keysym gives it; the keypad's digits and signs too).
  unsigned long c = keysym;
  if (c >= XK_KP_0 && c <= XK_KP_9) c = '0' + (c - XK_KP_0);
  if (c == XK_KP_Add) c = '+';
  if (c == XK_KP_Subtract) c = '-';
  if (c == XK_KP_Multiply) c = '*';
  if (c == XK_KP_Divide) c = '/';
  if (c == XK_KP_Decimal) c = '.';
  if (c == XK_KP_Space) c = ' ';
  if (!((c >= 0x20 && c <= 0x7E) || (c >= 0xA0 && c <= 0xFF))) return std::nullopt;  // a modifier, or unknown
  if (c < 0x80) {
    k.key = std::string(1, static_cast<char>(c));
  } else {
    k.key = {static_cast<char>(0xC0 | (c >> 6)), static_cast<char>(0x80 | (c & 0x3F))};
  }
  // A letter's virtual key is its capital; others as the layer knows them.
  const unsigned long upper = (c >= 'a' && c <= 'z') ? c - 'a' + 'A' : c;
  k.virtualKey = native::virtualKeyOf(upper);
  if (k.virtualKey == 0 && upper >= 0x20 && upper < 0x7F) k.virtualKey = static_cast<int>(upper);
  if (!(k.modifiers & 3)) k.text = k.key;
  return k;
}

void FirstPicture::end(XWindowId revealed) {
  std::lock_guard lock(inner_->mutex);
  // Its thread takes the window down (at once: it only waits, unless it is reading the picture).
  inner_->ended = true;
  inner_->endAsked = true;
  if (revealed) inner_->revealed = revealed;
  inner_->changed.notify_all();
}

void FirstPicture::whenWent(std::function<void()> went) {
  std::lock_guard lock(inner_->mutex);
  inner_->went = std::move(went);
}

bool FirstPicture::waitShown(std::chrono::milliseconds most) {
  std::unique_lock lock(inner_->mutex);
  inner_->changed.wait_for(lock, most, [&] { return inner_->ended || inner_->xid != 0; });
  return inner_->xid != 0;
}

XWindowId FirstPicture::window() const {
  std::lock_guard lock(inner_->mutex);
  return inner_->xid;
}

std::optional<std::chrono::steady_clock::time_point> FirstPicture::showsUntil() const {
  std::lock_guard lock(inner_->mutex);
  if (!inner_->xid) return std::nullopt;
  return inner_->until;
}

void FirstPicture::Inner::run() {
  XWindowId w = 0;
  int shown = 0;  // the place last shown, as told
  try {
    for (;;) {
      XRect window;
      double scale;
      {
        std::unique_lock lock(mutex);
        // Not for ever: a browser that never shows its window leaves the program's own say.
        // The picture is first made for the window's settled place (placed()): the window
        // passes through others on its way, and a picture made for one of those would be made
        // again, in the time it should show.
        auto due = [&] { return ended || (told != shown && (settled || w)); };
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
      XRect at;
      if (picture) at = placeFirstPicture(window.width, window.height, scale, stage, picture->width, picture->height);
      {
        std::unique_lock lock(mutex);
        if (!w) changed.wait(lock, [&] { return ended || told != shown || settled; });
        if (ended || at.width == 0) break;
        if (told != shown) continue;  // moved meanwhile (the window is placed as it shows)
      }
      const bool made = !w;
      bool ok = show(w, window, stageOf(window.width, window.height, scale, stage), at, *picture);
      if (ok && made) ok = map(w);
      std::lock_guard lock(mutex);
      xid = ended || !ok ? 0 : w;
      if (!until) until = std::chrono::steady_clock::now() + kFirstPictureFor;
      changed.notify_all();  // (waitShown)
      if (!ok) break;
    }
  } catch (...) {
    // No picture: the page shows it.
  }
  XWindowId shownInstead = 0;
  {
    std::lock_guard lock(mutex);
    ended = true;
    shownInstead = revealed;
    changed.notify_all();  // (waitShown)
  }
  if (w) destroy(w, shownInstead);
  std::function<void()> byItself;
  {
    std::lock_guard lock(mutex);
    xid = 0;
    changed.notify_all();
    if (!endAsked) byItself = std::move(went);
  }
  // Told without the lock: whoever hears it may ask the picture what it is (window()).
  if (byItself) byItself();
}

void FirstPicture::Inner::Keys::heard(X11Connection& x, XEvent* events, size_t count, int listening) {
  for (size_t i = 0; i < count; ++i) {
    XEvent& e = events[i];
    if (e.type == KeyPress) {
      {
        std::lock_guard lock(mutex);
        if (!own || e.xkey.window != own || gone) continue;
      }
      KeySym typed = 0;
      {
        X11Connection::Call call(x);
        if (call.dead()) return;
        char text[8];
        XLookupString(&e.xkey, text, sizeof text, &typed, nullptr);
      }
      if (std::optional<web::KeyStroke> key = keyStrokeOf(typed, e.xkey.state)) {
        std::lock_guard lock(mutex);
        pressed.push_back(std::move(*key));
      }
    } else if (e.type == DestroyNotify) {
      std::vector<web::KeyStroke> keys;
      std::function<void(std::vector<web::KeyStroke>)> page;
      {
        std::lock_guard lock(mutex);
        if (!own || e.xdestroywindow.window != own || gone) continue;
        gone = true;
        // Without a page to go to yet, they wait for it (keysTo).
        if (to) {
          keys = std::exchange(pressed, {});
          page = std::move(to);
        }
      }
      x.unlisten(listening);
      if (page && !keys.empty()) page(std::move(keys));
      return;
    }
  }
}

bool FirstPicture::Inner::show(XWindowId& w, const XRect& window, const XRect& stageRect, const XRect& at,
                               ScreenPicture& picture) {
  // A picture without all its pixels changes nothing.
  if (!picture.pixels || picture.width <= 0 || picture.height <= 0 ||
      picture.pixels->size() < size_t(picture.width) * size_t(picture.height))
    return w != 0;
  {
    X11Connection::Call call(*x);
    if (call.dead()) return false;
    Display* d = call.display();
    const int screen = DefaultScreen(d);
    Visual* visual = DefaultVisual(d, screen);
    // Pixels as they are kept: 8 bits each of red, green and blue.
    if (DefaultDepth(d, screen) != 24 || visual->red_mask != 0xFF0000 || visual->green_mask != 0xFF00 ||
        visual->blue_mask != 0xFF)
      return false;
    const Window root = RootWindow(d, screen);
    const auto width = static_cast<unsigned>(window.width), height = static_cast<unsigned>(window.height);
    // The server paints the window from its background: no expose to answer. The page's colours
    // are filled in by the server; only the picture's pixels travel.
    const Pixmap background = XCreatePixmap(d, root, width, height, 24);
    // XPutImage only reads the pixels.
    auto* pixels = reinterpret_cast<char*>(const_cast<uint32_t*>(picture.pixels->data()));
    XImage* image = XCreateImage(d, visual, 24, ZPixmap, 0, pixels,
                                 static_cast<unsigned>(picture.width), static_cast<unsigned>(picture.height), 32,
                                 picture.width * 4);
    if (!image) {
      XFreePixmap(d, background);
      return false;
    }
    image->byte_order = LSBFirst;  // 0x00RRGGBB in this machine's order
    GC gc = XCreateGC(d, background, 0, nullptr);
    XSetForeground(d, gc, stage.windowColour);
    XFillRectangle(d, background, gc, 0, 0, width, height);
    XSetForeground(d, gc, stage.stageColour);
    XFillRectangle(d, background, gc, stageRect.x, stageRect.y, static_cast<unsigned>(stageRect.width),
                   static_cast<unsigned>(stageRect.height));
    XPutImage(d, background, gc, image, 0, 0, at.x, at.y, static_cast<unsigned>(at.width), static_cast<unsigned>(at.height));
    XFreeGC(d, gc);
    image->data = nullptr;  // the pixels are ours
    XDestroyImage(image);
    if (w) {
      XSetWindowBackgroundPixmap(d, w, background);
      XFreePixmap(d, background);
      XMoveResizeWindow(d, w, window.x, window.y, width, height);
      XClearWindow(d, w);
      return call.ok();
    }
    // The names it needs, asked of the server at once (one round trip).
    enum { kPid, kType, kSplash, kName, kUtf8, kNames };
    const char* names[kNames] = {"_NET_WM_PID", "_NET_WM_WINDOW_TYPE", "_NET_WM_WINDOW_TYPE_SPLASH", "_NET_WM_NAME",
                                 "UTF8_STRING"};
    Atom atoms[kNames] = {};
    XInternAtoms(d, const_cast<char**>(names), kNames, False, atoms);
    // Not the window manager's to place, frame or stack: it shows where the program puts it the
    // moment it is mapped, above the start's browser window, which shows only once its page has
    // painted its picture (on the same pixels), and takes no input. The window manager's frame
    // and its mapping would come a turn of its own later, and on a loaded machine much later.
    XSetWindowAttributes a{};
    a.background_pixmap = background;
    a.override_redirect = True;
    w = XCreateWindow(d, root, window.x, window.y, width, height, 0, 24, InputOutput, visual,
                      CWBackPixmap | CWOverrideRedirect, &a);
    XFreePixmap(d, background);
    if (!w) return false;
    // Whose it is and what, for the desktop's tools: the program's splash screen, named as its
    // page's window will be.
    const long pid = static_cast<long>(::getpid());
    XChangeProperty(d, w, atoms[kPid], XA_CARDINAL, 32, PropModeReplace, reinterpret_cast<const unsigned char*>(&pid), 1);
    XChangeProperty(d, w, atoms[kType], XA_ATOM, 32, PropModeReplace, reinterpret_cast<const unsigned char*>(&atoms[kSplash]),
                    1);
    char name[] = "pelmora", klass[] = "Pelmora";
    XClassHint hint{name, klass};
    XSetClassHint(d, w, &hint);
    const auto* text = reinterpret_cast<const unsigned char*>(title.data());
    XChangeProperty(d, w, atoms[kName], atoms[kUtf8], 8, PropModeReplace, text, static_cast<int>(title.size()));
    XChangeProperty(d, w, XA_WM_NAME, atoms[kUtf8], 8, PropModeReplace, text, static_cast<int>(title.size()));
    // Its keys, and its end (after which no key of it comes).
    XSelectInput(d, w, KeyPressMask | StructureNotifyMask);
    return call.ok();
  }
}

bool FirstPicture::Inner::map(XWindowId w) {
  {
    std::lock_guard lock(keys->mutex);
    keys->own = w;
  }
  // Heard from before it can take a key, until its end is heard: the keys pressed on it are kept
  // until then, also once the picture itself has gone.
  auto listening = std::make_shared<std::atomic<int>>(0);
  listening->store(x->listen([keys = keys, listening, x = x.get()](XEvent* events, size_t count) {
    keys->heard(*x, events, count, listening->load());
  }));
  X11Connection::Call call(*x);
  if (call.dead()) return false;
  Display* d = call.display();
  // The keyboard is the picture's while it shows (keysTo): the page's window is on its way. It
  // is the picture's from the moment it shows (nothing else is served in between), so a key
  // pressed as soon as it shows is the picture's too.
  XGrabServer(d);
  XMapWindow(d, w);
  grabbed = XGrabKeyboard(d, w, False, GrabModeAsync, GrabModeAsync, CurrentTime) == GrabSuccess;
  XUngrabServer(d);
  return call.ok();
}

void FirstPicture::Inner::destroy(XWindowId w, XWindowId revealed) {
  X11Connection::Call call(*x);
  if (call.dead()) return;
  Display* d = call.display();
  int events = 0, errors = 0;
  if (revealed && XShapeQueryExtension(d, &events, &errors)) {
    // The frame the window manager put the window in: the root's child that holds it.
    Window frame = revealed, root = 0, parent = 0, *children = nullptr;
    unsigned count = 0;
    while (XQueryTree(d, frame, &root, &parent, &children, &count)) {
      if (children) XFree(children);
      children = nullptr;
      if (parent == root || parent == 0) break;
      frame = parent;
    }
    auto shapeless = [&](Window window) {
      int rects = 0, ordering = 0;
      XRectangle* r = XShapeGetRectangles(d, window, ShapeBounding, &rects, &ordering);
      if (r) XFree(r);
      return rects == 0;
    };
    // A frame still as empty as the window was veiled, around a window shown whole: whole too, as
    // its manager makes it once it has heard of the window's shape.
    if (frame != revealed && shapeless(frame) && !shapeless(revealed))
      XShapeCombineMask(d, frame, ShapeBounding, 0, 0, None, ShapeSet);
  }
  if (grabbed) XUngrabKeyboard(d, CurrentTime);
  XDestroyWindow(d, w);
  XFlush(d);
}

}  // namespace desk::display
