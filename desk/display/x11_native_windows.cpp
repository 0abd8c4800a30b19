#include "desk/display/x11_native_windows.h"

// Before Xlib, whose macros (None, Status) its names would meet.
#include "desk/display/program_icon.h"
#include "desk/display/window_hints.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/shape.h>
#include <X11/keysym.h>
#include <cairo-xlib.h>
#include <cairo.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>
#include <utility>
#include <vector>

#include "desk/detail/codec.h"
#include "desk/display/native_message_box.h"
#include "desk/display/x11_calls.h"
#include "desk/display/x11_driver.h"
#include "desk/gfx/bitmap.h"
#include "desk/log.h"
#include "desk/window/dialog.h"
#include "desk/window/display_report.h"
#include "desk/window/keys.h"
#include "desk/window/message.h"

namespace desk::display {

// ---- what is shown, and how input comes back -----------------------------------------------------

namespace native {

namespace {
// The class of the dialogs the layer draws: template dialogs, message boxes among them. The
// system dialogs' stand-ins are not shown: on a screen the real choosers answer those, and an
// empty box of the same title beside the chooser would only be in the person's way.
bool dialogClass(const std::u16string& name) { return name == u"#32770"; }
}  // namespace

bool drawnByLayer(const WindowSnapshot& w) {
  if (!w.visible || w.iconic || w.messageOnly || w.parent != nullptr || (w.style & WS_CHILD)) return false;
  if (w.exStyle & WS_EX_LAYERED) return w.layeredFrame && w.layeredFrame->width > 0 && w.layeredFrame->height > 0;
  return dialogClass(w.className);
}

bool overrideRedirect(const WindowSnapshot& w) {
  return (w.style & WS_POPUP) && (w.style & WS_CAPTION) != WS_CAPTION;
}

XRect placement(const WindowSnapshot& w) {
  if (w.exStyle & WS_EX_LAYERED) {
    const int width = w.layeredFrame ? w.layeredFrame->width : w.window.right - w.window.left;
    const int height = w.layeredFrame ? w.layeredFrame->height : w.window.bottom - w.window.top;
    return XRect{w.window.left, w.window.top, width, height};
  }
  return XRect{w.client.left, w.client.top, w.client.right - w.client.left, w.client.bottom - w.client.top};
}

}  // namespace native

// ---- the driver ----------------------------------------------------------------------------------

namespace {

// The X windows of the owners the layer does not draw (browser app windows), while their part runs.
std::mutex ownerWindowsMutex;
std::function<XWindowId(HWND)> ownerWindows;

XWindowId appWindowOf(HWND hwnd) {
  std::function<XWindowId(HWND)> lookup;
  {
    std::lock_guard lock(ownerWindowsMutex);
    lookup = ownerWindows;
  }
  return hwnd && lookup ? lookup(hwnd) : 0;
}

// The most places asked of the server and not shown yet that a window keeps: a server further
// behind has the oldest ones taken as passed.
constexpr size_t kPlacesKept = 16;

// A layered window's pixels at least this opaque show; the fainter ones (a soft shadow, the
// outside of rounded corners) are left out of the window's shape.
constexpr uint32_t kShownAlpha = 0x80;

constexpr long kEventMask = ExposureMask | ButtonPressMask | ButtonReleaseMask | PointerMotionMask | KeyPressMask |
                            KeyReleaseMask | EnterWindowMask | LeaveWindowMask | StructureNotifyMask;

struct Shown {
  HWND hwnd = nullptr;
  Window xid = 0;
  XRect rect;  // where the layer put it last
  // The places the layer asked for and the server has not shown yet, oldest first: a window
  // manager applies the requests it redirects late (in order), and what the window shows on its
  // way to the last one is the layer's own doing, not the person's.
  std::vector<std::pair<int, int>> asked;
  bool overrideRedirect = false;
  bool layered = false;  // shows its layered frame, not its painted bitmaps
  bool grabs = false;  // a menu: keyboard and pointer follow it while it is up
  bool mapped = false;
  bool wantsFocus = false;  // activated before it was mapped
  std::u16string title;
  HWND owner = nullptr;
  Window ownerXid = 0;  // the X window it is transient for
  bool modal = false;   // its owner takes no input while it is up
  // An owned dialog shows at its first paint: by then its maker has put it where it belongs (a
  // question is centred on its owner once it is shown), so it never flashes elsewhere first.
  bool awaitsPaint = false;
  std::shared_ptr<const LayeredFrame> frame;  // the layered frame shown last
  BYTE alpha = 255;
  // What the window shows: premultiplied ARGB, top-down (repainted from here on Expose).
  int width = 0;
  int height = 0;
  std::vector<uint32_t> content;
  // The shape given last (layered windows): the rows' runs of shown pixels.
  std::vector<XRectangle> shape;
  bool shaped = false;
};

}  // namespace

struct X11NativeWindows::Impl final : Driver {
  std::shared_ptr<X11Connection> connection;
  Display* display = nullptr;
  std::shared_ptr<DialogMessageBoxes> boxes = std::make_shared<DialogMessageBoxes>();
  Atom netWmName = 0, utf8String = 0;
  Atom wmProtocols = 0, wmDelete = 0, netWmPid = 0, windowType = 0, typeDialog = 0, typeMenu = 0;
  Atom netWmState = 0, stateModal = 0;

  // The windows shown. Taken before a call on the connection (X11Connection::Call), never
  // while one is held: Xlib on the shared display runs inside such a call only.
  mutable std::mutex mutex;
  std::map<HWND, Shown> onScreen;
  std::map<Window, HWND> byWindow;

  int listener = 0;  // on the connection's event thread
  // A menu's grab was refused and is asked again (see owing); under `mutex`.
  bool grabOwed = false;
  bool shapes = false;  // the server has the shape extension
  cairo_device_t* device = nullptr;  // Cairo's state for the display, released before it closes
  std::atomic<bool> gone{false};

  bool usable() const { return !gone.load() && !connection->lost(); }

  // ---- the driver's entries: a window changed, and its X11 window follows ----

  void created(const WindowSnapshot& window) override { followIfUp(window); }
  void destroyed(const WindowSnapshot& last) override {
    if (usable()) forget(last.hwnd);
  }
  void positionChanged(const WindowSnapshot& window, const RECT&, const RECT&) override { followIfUp(window); }
  void styleChanged(const WindowSnapshot& window, DWORD, DWORD) override { followIfUp(window); }
  void textChanged(const WindowSnapshot& window) override { followIfUp(window); }
  void shown(const WindowSnapshot& window, bool) override { followIfUp(window); }
  void layeredFrameChanged(const WindowSnapshot& window) override { followIfUp(window); }
  void decorationsChanged(const WindowSnapshot& window) override { followIfUp(window); }
  void activated(HWND hwnd) override {
    if (usable()) focus(hwnd);
  }
  void painted(HWND hwnd) override {
    if (usable()) repaint(hwnd);
  }

  void followIfUp(const WindowSnapshot& window) {
    if (usable()) follow(window);
  }

  // A window changed: show, move, retitle, hide or repaint its X11 window.
  void follow(const WindowSnapshot& s) {
    // Read before the calls begin: the model is not asked while the connection is held.
    const bool foreground = GetForegroundWindow() == s.hwnd;
    // A dialog owned by a window the layer does not draw (a page's window) stays with that
    // window's X window; a disabled owner makes it modal.
    const HWND ownerRoot = s.owner ? GetAncestor(s.owner, GA_ROOT) : nullptr;
    const Window appOwner = native::overrideRedirect(s) ? 0 : appWindowOf(ownerRoot ? ownerRoot : s.owner);
    const bool modal = s.owner && !native::overrideRedirect(s) && !IsWindowEnabled(s.owner);
    std::lock_guard lock(mutex);
    X11Connection::Call call(*connection);
    // Checked again inside the call: no Xlib call may follow the server's loss.
    if (call.dead() || !usable()) return;
    auto it = onScreen.find(s.hwnd);
    if (!native::drawnByLayer(s)) {
      if (it != onScreen.end() && it->second.mapped) {
        XUnmapWindow(display, it->second.xid);
        it->second.mapped = false;
        it->second.frame.reset();
        if (it->second.grabs) owing(call, !regrab());
        XFlush(display);
      }
      return;
    }
    if (it == onScreen.end()) it = create(s);
    Shown& w = it->second;
    bool repaint = false;
    const XRect rect = native::placement(s);
    if (!(rect == w.rect)) {
      repaint = true;
      w.rect = rect;
      w.asked.emplace_back(rect.x, rect.y);
      if (w.asked.size() > kPlacesKept) w.asked.erase(w.asked.begin());
      XMoveResizeWindow(display, w.xid, rect.x, rect.y, static_cast<unsigned>(std::max(rect.width, 1)),
                        static_cast<unsigned>(std::max(rect.height, 1)));
      if (!w.overrideRedirect) setSizeHints(w, s);
    }
    if (s.text != w.title) {
      w.title = s.text;
      setTitle(w.xid, s.text);
    }
    w.owner = s.owner;
    keepWithOwner(w, appOwner, modal);
    if ((s.exStyle & WS_EX_LAYERED) && (s.layeredFrame != w.frame || s.layeredAlpha != w.alpha)) {
      w.frame = s.layeredFrame;
      w.alpha = s.layeredAlpha;
      w.width = w.frame->width;
      w.height = w.frame->height;
      w.content = w.frame->pixels;
      reshape(w);
      repaint = true;
    }
    if (!w.mapped && !w.awaitsPaint) {
      repaint = true;
      XMapRaised(display, w.xid);
      w.mapped = true;
      if (w.grabs) owing(call, !grab(w));
      // The window the layer made foreground gets the keyboard (a window manager may do it
      // again; without one nothing else would).
      if (!w.overrideRedirect && (w.wantsFocus || foreground)) {
        XSetInputFocus(display, w.xid, RevertToParent, CurrentTime);
      }
      w.wantsFocus = false;
    }
    if (repaint) draw(w);
    XFlush(display);
    // Replies read meanwhile may have brought events in: the call's end has the event thread look.
  }

  std::map<HWND, Shown>::iterator create(const WindowSnapshot& s) {
    Shown w;
    w.hwnd = s.hwnd;
    w.overrideRedirect = native::overrideRedirect(s);
    w.layered = (s.exStyle & WS_EX_LAYERED) != 0;
    w.grabs = w.overrideRedirect && (s.exStyle & WS_EX_NOACTIVATE);
    w.rect = native::placement(s);
    XSetWindowAttributes a{};
    a.override_redirect = w.overrideRedirect ? True : False;
    a.background_pixel = WhitePixel(display, DefaultScreen(display));
    a.event_mask = kEventMask;
    a.bit_gravity = NorthWestGravity;
    w.xid = XCreateWindow(display, DefaultRootWindow(display), w.rect.x, w.rect.y,
                          static_cast<unsigned>(std::max(w.rect.width, 1)),
                          static_cast<unsigned>(std::max(w.rect.height, 1)), 0, CopyFromParent, InputOutput,
                          CopyFromParent, CWOverrideRedirect | CWBackPixel | CWEventMask | CWBitGravity, &a);
    const long pid = static_cast<long>(::getpid());
    XChangeProperty(display, w.xid, netWmPid, XA_CARDINAL, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(&pid), 1);
    Atom type = w.overrideRedirect ? typeMenu : typeDialog;
    XChangeProperty(display, w.xid, windowType, XA_ATOM, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(&type), 1);
    XClassHint hint;
    char name[] = "pelmora", cls[] = "Pelmora";
    hint.res_name = name;
    hint.res_class = cls;
    XSetClassHint(display, w.xid, &hint);
    // Its icons, or the program's (a menu shows none).
    if (!w.overrideRedirect) {
      std::vector<uint32_t> icons = iconEntries(s.bigIcon, s.smallIcon);
      if (icons.empty()) icons = programIconEntries();
      if (!icons.empty()) {
        changeProperty32(display, w.xid, XInternAtom(display, "_NET_WM_ICON", False), XA_CARDINAL, icons.data(),
                         icons.size());
      }
    }
    XSetWMProtocols(display, w.xid, &wmDelete, 1);
    if (!w.overrideRedirect) setSizeHints(w, s);
    w.title = s.text;
    setTitle(w.xid, s.text);
    w.owner = s.owner;
    w.awaitsPaint = !w.overrideRedirect && !w.layered && s.owner != nullptr;
    byWindow[w.xid] = s.hwnd;
    return onScreen.emplace(s.hwnd, std::move(w)).first;
  }

  // An owned window is transient for its owner's X window (one the layer draws, else `appOwner`),
  // so the window manager keeps it above the owner, also when the owner is clicked, and moves it
  // with it; a modal one says so (_NET_WM_STATE_MODAL). Called with `mutex` held, inside a call.
  void keepWithOwner(Shown& w, Window appOwner, bool modal) {
    Window ownerXid = appOwner;
    if (w.owner) {
      auto owner = onScreen.find(w.owner);
      if (owner != onScreen.end() && owner->second.xid != w.xid) ownerXid = owner->second.xid;
    }
    if (ownerXid != w.ownerXid) {
      w.ownerXid = ownerXid;
      if (ownerXid) XSetTransientForHint(display, w.xid, ownerXid);
      else XDeleteProperty(display, w.xid, XA_WM_TRANSIENT_FOR);
    }
    if (modal == w.modal) return;
    w.modal = modal;
    if (!w.mapped) {
      // Read by the window manager when the window is mapped.
      if (modal) {
        XChangeProperty(display, w.xid, netWmState, XA_ATOM, 32, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(&stateModal), 1);
      } else {
        XDeleteProperty(display, w.xid, netWmState);
      }
      return;
    }
    XEvent e{};
    e.xclient.type = ClientMessage;
    e.xclient.window = w.xid;
    e.xclient.message_type = netWmState;
    e.xclient.format = 32;
    e.xclient.data.l[0] = modal ? 1 : 0;  // _NET_WM_STATE_ADD, _NET_WM_STATE_REMOVE
    e.xclient.data.l[1] = static_cast<long>(stateModal);
    e.xclient.data.l[3] = 1;  // an application's request
    XSendEvent(display, DefaultRootWindow(display), False, SubstructureRedirectMask | SubstructureNotifyMask, &e);
  }

  // _NET_WM_NAME in UTF-8, and WM_NAME for older window managers.
  void setTitle(Window xid, const std::u16string& text) {
    const std::string utf8 = detail::utf16ToUtf8(text);
    XChangeProperty(display, xid, netWmName, utf8String, 8, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(utf8.data()), static_cast<int>(utf8.size()));
    XChangeProperty(display, xid, XA_WM_NAME, utf8String, 8, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(utf8.data()), static_cast<int>(utf8.size()));
  }

  // The window manager keeps the window where the layer put it, and at its size unless it has a
  // sizing frame.
  void setSizeHints(const Shown& w, const WindowSnapshot& s) {
    XSizeHints* hints = XAllocSizeHints();
    if (!hints) return;
    hints->flags = USPosition | PPosition | USSize | PSize;
    hints->x = w.rect.x;
    hints->y = w.rect.y;
    hints->width = std::max(w.rect.width, 1);
    hints->height = std::max(w.rect.height, 1);
    if (!(s.style & WS_THICKFRAME)) {
      hints->flags |= PMinSize | PMaxSize;
      hints->min_width = hints->max_width = hints->width;
      hints->min_height = hints->max_height = hints->height;
    }
    XSetWMNormalHints(display, w.xid, hints);
    XFree(hints);
  }

  // A menu takes the keyboard and the pointer, so keys reach it and a click elsewhere (reported
  // to it, outside its bounds) dismisses it. The grab ends by itself when the window is unmapped.
  // False when the server refused either (another client holds it).
  bool grab(const Shown& w) {
    const int keyboard = XGrabKeyboard(display, w.xid, True, GrabModeAsync, GrabModeAsync, CurrentTime);
    const int pointer = XGrabPointer(display, w.xid, True, ButtonPressMask | ButtonReleaseMask | PointerMotionMask,
                                     GrabModeAsync, GrabModeAsync, None, None, CurrentTime);
    return keyboard == GrabSuccess && pointer == GrabSuccess;
  }

  // After a submenu closes, the menu still up takes the grab back. False when one is up and was
  // refused its grab.
  bool regrab() {
    for (auto& [hwnd, w] : onScreen) {
      if (w.grabs && w.mapped) return grab(w);
    }
    return true;
  }

  // Whether the menu up is owed its grab. A refused grab is asked again each time a button or a
  // key is released anywhere, until the menu has it or is gone: a menu a right-button press opens
  // shows while the button is down, and the pointer belongs to the window pressed (the browser's)
  // until the button is released; without the grab, a click elsewhere would not end the menu.
  // The releases are raw input, heard whoever holds the grab, and only while a grab is owed.
  // Called with `mutex` held, inside `call`.
  void owing(const X11Connection::Call& call, bool owed) {
    if (owed == grabOwed) return;
    grabOwed = owed;
    connection->hearRawInput(call, listener,
                             owed ? X11Connection::kRawButtonRelease | X11Connection::kRawKeyRelease : 0);
  }

  // A button or a key was released: the grab owed is asked for again (on the event thread).
  void released() {
    std::lock_guard lock(mutex);
    if (!grabOwed) return;
    X11Connection::Call call(*connection);
    if (call.dead() || !usable()) return;
    owing(call, !regrab());
    XFlush(display);
  }

  void forget(HWND hwnd) {
    std::lock_guard lock(mutex);
    auto it = onScreen.find(hwnd);
    if (it == onScreen.end()) return;
    X11Connection::Call call(*connection);
    if (call.dead() || !usable()) {
      byWindow.erase(it->second.xid);
      onScreen.erase(it);
      return;
    }
    const bool grabbed = it->second.grabs && it->second.mapped;
    byWindow.erase(it->second.xid);
    XDestroyWindow(display, it->second.xid);
    onScreen.erase(it);
    if (grabbed) owing(call, !regrab());
    XFlush(display);
  }

  // The layer activated the window: the keyboard goes to its X11 window.
  void focus(HWND hwnd) {
    std::lock_guard lock(mutex);
    auto it = onScreen.find(hwnd);
    if (it == onScreen.end() || it->second.overrideRedirect || !usable()) return;
    if (!it->second.mapped) {
      it->second.wantsFocus = true;
      return;
    }
    X11Connection::Call call(*connection);
    if (call.dead()) return;
    XSetInputFocus(display, it->second.xid, RevertToParent, CurrentTime);
    XFlush(display);
  }

  // A window of a shown tree has painted: the tree is composed again.
  void repaint(HWND hwnd) {
    HWND root = GetAncestor(hwnd, GA_ROOT);
    if (root == nullptr) root = hwnd;
    bool firstPaint = false;
    {
      std::lock_guard lock(mutex);
      auto it = onScreen.find(root);
      if (it == onScreen.end() || it->second.layered) return;
      firstPaint = std::exchange(it->second.awaitsPaint, false) && !it->second.mapped;
    }
    if (firstPaint) {
      if (auto s = windowSnapshot(root)) follow(*s);
    }
    flush(root);
  }

  void flush(HWND hwnd) {
    {
      std::lock_guard lock(mutex);
      if (onScreen.find(hwnd) == onScreen.end()) return;
    }
    std::optional<gfx::Bitmap> image = paintedClientArea(hwnd);
    if (!image) return;
    std::lock_guard lock(mutex);
    auto it = onScreen.find(hwnd);
    if (it == onScreen.end() || !usable()) return;
    it->second.width = image->width();
    it->second.height = image->height();
    it->second.content = image->premultipliedPixels();
    X11Connection::Call call(*connection);
    if (!call.dead()) draw(it->second);
  }

  // A layered window shows what it draws and nothing around it: a plain X server has nothing to
  // blend its faint pixels with, and they would show as a white box over what lies beneath (a
  // menu's shadow over the page). Its shape is the rows' runs of pixels opaque enough to show;
  // input outside them goes to what is beneath, as it would through the transparent parts.
  // Inside a call on the connection.
  void reshape(Shown& w) {
    if (!shapes || w.width <= 0 || w.height <= 0 ||
        w.content.size() < static_cast<size_t>(w.width) * static_cast<size_t>(w.height)) {
      return;
    }
    std::vector<XRectangle> runs;
    for (int y = 0; y < w.height; ++y) {
      const uint32_t* row = w.content.data() + static_cast<size_t>(y) * static_cast<size_t>(w.width);
      for (int x = 0; x < w.width;) {
        while (x < w.width && (row[x] >> 24) < kShownAlpha) ++x;
        const int start = x;
        while (x < w.width && (row[x] >> 24) >= kShownAlpha) ++x;
        if (x > start) {
          runs.push_back(XRectangle{static_cast<short>(start), static_cast<short>(y),
                                    static_cast<unsigned short>(x - start), 1});
        }
      }
    }
    const bool whole = runs.size() == static_cast<size_t>(w.height) &&
                       std::all_of(runs.begin(), runs.end(), [&](const XRectangle& r) { return r.width == w.width; });
    // A menu's frame changes with each row the pointer lights; its shape seldom does.
    auto same = [](const XRectangle& a, const XRectangle& b) {
      return a.x == b.x && a.y == b.y && a.width == b.width && a.height == b.height;
    };
    if (w.shaped && std::equal(runs.begin(), runs.end(), w.shape.begin(), w.shape.end(), same)) return;
    if (whole) {
      XShapeCombineMask(display, w.xid, ShapeBounding, 0, 0, None, ShapeSet);  // the whole window
    } else {
      XShapeCombineRectangles(display, w.xid, ShapeBounding, 0, 0, runs.data(), static_cast<int>(runs.size()),
                              ShapeSet, YXBanded);
    }
    w.shape = std::move(runs);
    w.shaped = true;
  }

  // Paints what the window shows over white (there is nothing to blend with on a plain X server).
  // Inside a call on the connection.
  void draw(const Shown& w) {
    if (!w.mapped || w.content.empty() || !usable()) return;
    Visual* visual = DefaultVisual(display, DefaultScreen(display));
    cairo_surface_t* target = cairo_xlib_surface_create(display, w.xid, visual, std::max(w.rect.width, 1),
                                                        std::max(w.rect.height, 1));
    cairo_surface_t* image = cairo_image_surface_create_for_data(
        reinterpret_cast<unsigned char*>(const_cast<uint32_t*>(w.content.data())), CAIRO_FORMAT_ARGB32, w.width,
        w.height, w.width * 4);
    if (!device) device = cairo_device_reference(cairo_surface_get_device(target));
    cairo_t* cr = cairo_create(target);
    cairo_set_source_rgb(cr, 1, 1, 1);
    cairo_paint(cr);
    cairo_set_source_surface(cr, image, 0, 0);
    if (w.alpha == 255) cairo_paint(cr);
    else cairo_paint_with_alpha(cr, w.alpha / 255.0);
    cairo_destroy(cr);
    cairo_surface_flush(target);
    cairo_surface_destroy(image);
    cairo_surface_destroy(target);
    XFlush(display);
  }

  // ---- what the display reports (on the connection's event thread) ----

  void events(XEvent* batch, size_t count) {
    if (!usable()) return;
    bool releases = false;
    for (size_t i = 0; i < count; ++i) {
      const XEvent& e = batch[i];
      if (e.type == GenericEvent) {
        releases = releases || (connection->rawInputOf(e) &
                                (X11Connection::kRawButtonRelease | X11Connection::kRawKeyRelease)) != 0;
        continue;
      }
      // Of a run of pointer motions over one window only the last one counts.
      if (e.type == MotionNotify && i + 1 < count && batch[i + 1].type == MotionNotify &&
          batch[i + 1].xany.window == e.xany.window) {
        continue;
      }
      dispatch(batch[i]);
    }
    if (releases) released();
  }

  void screenGone() {
    if (gone.exchange(true)) return;
    logFormat(2, "display backend: the X server went away; message boxes on it are closed");
    boxes->closeAll();
  }

  void dispatch(XEvent& e) {
    HWND hwnd = nullptr;
    POINT origin;
    {
      std::lock_guard lock(mutex);
      auto found = byWindow.find(e.xany.window);
      if (found == byWindow.end()) return;
      hwnd = found->second;
      auto it = onScreen.find(hwnd);
      if (it == onScreen.end()) return;
      origin = POINT{it->second.rect.x, it->second.rect.y};
      if (e.type == Expose) {
        if (e.xexpose.count == 0) {
          X11Connection::Call call(*connection);
          if (!call.dead() && usable()) draw(it->second);
        }
        return;
      }
    }
    if (e.type == ConfigureNotify) {
      moved(hwnd);
      return;
    }
    InputEvent input;
    switch (e.type) {
      case ButtonPress:
      case ButtonRelease:
        if (native::pointerInput(e.type == ButtonPress ? native::PointerKind::Press : native::PointerKind::Release,
                                 e.xbutton.button, origin, e.xbutton.x, e.xbutton.y, input)) {
          report(Report{Report::Kind::Input, nullptr, input});
        }
        break;
      case MotionNotify:
        native::pointerInput(native::PointerKind::Motion, 0, origin, e.xmotion.x, e.xmotion.y, input);
        report(Report{Report::Kind::Input, nullptr, input});
        break;
      case EnterNotify:
        native::pointerInput(native::PointerKind::Enter, 0, origin, e.xcrossing.x, e.xcrossing.y, input);
        report(Report{Report::Kind::Input, nullptr, input});
        break;
      case KeyPress:
      case KeyRelease: key(e.xkey, e.type == KeyPress); break;
      case ClientMessage:
        // The window manager's close button: the window's own close handling decides.
        if (static_cast<Atom>(e.xclient.message_type) == wmProtocols &&
            static_cast<Atom>(e.xclient.data.l[0]) == wmDelete) {
          report(Report{Report::Kind::Close, hwnd, {}});
        }
        break;
      default: break;
    }
  }

  // The window manager (or the person through it) moved the X11 window: the desk window follows,
  // so its client area is where the screen shows it. A place the layer asked for itself (the one
  // it put the window at last, or one on the way there) is no move of the person's.
  void moved(HWND hwnd) {
    POINT client{0, 0};
    {
      std::lock_guard lock(mutex);
      auto it = onScreen.find(hwnd);
      if (it == onScreen.end() || it->second.overrideRedirect || !usable()) return;
      int x = 0, y = 0;
      Window child = 0;
      X11Connection::Call call(*connection);
      if (call.dead() ||
          !XTranslateCoordinates(display, it->second.xid, DefaultRootWindow(display), 0, 0, &x, &y, &child)) {
        return;
      }
      Shown& w = it->second;
      auto asked = std::find(w.asked.begin(), w.asked.end(), std::make_pair(x, y));
      if (asked != w.asked.end()) {
        w.asked.erase(w.asked.begin(), asked + 1);
        return;
      }
      if (x == w.rect.x && y == w.rect.y) return;
      w.asked.clear();
      w.rect.x = x;
      w.rect.y = y;
      client = POINT{x, y};
    }
    RECT frame;
    POINT origin{0, 0};
    if (!GetWindowRect(hwnd, &frame) || !ClientToScreen(hwnd, &origin)) return;
    const int left = client.x - (origin.x - frame.left), top = client.y - (origin.y - frame.top);
    report(Report{Report::Kind::Moved, hwnd, {},
                  RECT{left, top, left + frame.right - frame.left, top + frame.bottom - frame.top}});
  }

  void key(XKeyEvent& e, bool down) {
    // The key is named without modifiers; the character it types with them. (Xlib may ask the
    // server for the keyboard's mapping the first time.)
    KeySym plain = NoSymbol, typed = NoSymbol;
    {
      X11Connection::Call call(*connection);
      if (call.dead()) return;
      plain = XLookupKeysym(&e, 0);
      char buffer[16];
      XLookupString(&e, buffer, sizeof buffer, &typed, nullptr);
    }
    const int vk = native::virtualKeyOf(plain);
    if (vk != 0) {
      InputEvent input;
      input.kind = InputEvent::Kind::Key;
      input.vk = vk;
      input.down = down;
      report(Report{Report::Kind::Input, nullptr, input});
    }
    if (!down) return;
    const char16_t ch = native::typedCharacter(vk, typed, (e.state & ControlMask) != 0);
    if (ch != 0) {
      InputEvent input;
      input.kind = InputEvent::Kind::Char;
      input.ch = ch;
      report(Report{Report::Kind::Input, nullptr, input});
    }
  }

  ~Impl() {
    X11Driver::instance().detach(this);
    if (listener) connection->unlisten(listener);
    {
      std::lock_guard lock(mutex);
      X11Connection::Call call(*connection);
      if (!call.dead() && usable()) {
        owing(call, false);
        for (auto& [hwnd, w] : onScreen) XDestroyWindow(display, w.xid);
        XSync(display, False);
      }
      onScreen.clear();
      byWindow.clear();
      if (device) {
        // On a server that went away, finishing would free what closing the display frees again.
        // The display stays open after this part ends: what Cairo keeps for it goes now.
        if (!call.dead() && usable()) cairo_device_finish(device);
        cairo_device_destroy(device);
      }
    }
  }
};

std::unique_ptr<X11NativeWindows> X11NativeWindows::start(const std::string& displayName, std::string& error) {
  auto connection = X11Connection::open(displayName, error);
  if (!connection) return nullptr;
  return start(std::move(connection), error);
}

std::unique_ptr<X11NativeWindows> X11NativeWindows::start(std::shared_ptr<X11Connection> connection,
                                                          std::string& error) {
  if (!connection || connection->lost()) {
    error = "the X server went away";
    return nullptr;
  }
  auto impl = std::make_unique<Impl>();
  impl->connection = std::move(connection);
  impl->display = impl->connection->display();
  {
    X11Connection::Call call(*impl->connection);
    if (call.dead()) {
      error = "the X server went away";
      return nullptr;
    }
    Display* d = impl->display;
    impl->netWmName = XInternAtom(d, "_NET_WM_NAME", False);
    impl->utf8String = XInternAtom(d, "UTF8_STRING", False);
    impl->wmProtocols = XInternAtom(d, "WM_PROTOCOLS", False);
    impl->wmDelete = XInternAtom(d, "WM_DELETE_WINDOW", False);
    impl->netWmPid = XInternAtom(d, "_NET_WM_PID", False);
    impl->windowType = XInternAtom(d, "_NET_WM_WINDOW_TYPE", False);
    impl->typeDialog = XInternAtom(d, "_NET_WM_WINDOW_TYPE_DIALOG", False);
    impl->typeMenu = XInternAtom(d, "_NET_WM_WINDOW_TYPE_POPUP_MENU", False);
    impl->netWmState = XInternAtom(d, "_NET_WM_STATE", False);
    impl->stateModal = XInternAtom(d, "_NET_WM_STATE_MODAL", False);
    int shapeEvents = 0, shapeErrors = 0;
    impl->shapes = XShapeQueryExtension(d, &shapeEvents, &shapeErrors);
    // Cairo asks the server about its extensions once per display, on the first surface: asked
    // now, while the server is surely there, a server lost later cannot cut the questions short.
    if (cairo_surface_t* probe =
            cairo_xlib_surface_create(d, DefaultRootWindow(d), DefaultVisual(d, DefaultScreen(d)), 1, 1)) {
      if (cairo_surface_status(probe) == CAIRO_STATUS_SUCCESS) {
        impl->device = cairo_device_reference(cairo_surface_get_device(probe));
      }
      cairo_surface_destroy(probe);
    }
  }
  Impl* raw = impl.get();
  impl->listener = impl->connection->listen([raw](XEvent* batch, size_t count) { raw->events(batch, count); },
                                            [raw] { raw->screenGone(); });
  // On screen, a message box and a dialog wait for the person in front of it.
  setMessageBoxAnswerer(impl->boxes);
  setDialogAnswerer(DialogAnswerer::Person);
  X11Driver::instance().attach(raw);
  // Windows already up are shown now.
  for (HWND hwnd : desk::zOrder()) {
    if (auto s = windowSnapshot(hwnd)) raw->follow(*s);
  }
  return std::unique_ptr<X11NativeWindows>(new X11NativeWindows(std::move(impl)));
}

X11NativeWindows::X11NativeWindows(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

X11NativeWindows::~X11NativeWindows() {
  setMessageBoxAnswerer(nullptr);
  setDialogAnswerer(DialogAnswerer::Nobody);
  impl_.reset();
}

XWindowId X11NativeWindows::windowOf(HWND hwnd) const {
  std::lock_guard lock(impl_->mutex);
  auto it = impl_->onScreen.find(hwnd);
  return it != impl_->onScreen.end() && it->second.mapped ? it->second.xid : 0;
}

bool X11NativeWindows::lost() const { return !impl_->usable(); }

XWindowId shownWindowOf(const X11NativeWindows* windows, HWND hwnd) {
  HWND root = hwnd ? GetAncestor(hwnd, GA_ROOT) : nullptr;
  if (root == nullptr) root = hwnd;
  if (root == nullptr) return 0;
  if (XWindowId drawn = windows ? windows->windowOf(root) : 0) return drawn;
  return appWindowOf(root);
}

void setOwnerWindows(std::function<XWindowId(HWND)> lookup) {
  std::lock_guard lock(ownerWindowsMutex);
  ownerWindows = std::move(lookup);
}

}  // namespace desk::display
