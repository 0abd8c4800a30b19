/*
 * Keeps eight invisible child windows, the grips, around the inside of a browser window and turns
 * a left press on one into a sizing request to the window manager. Starting makes the cursors and
 * the atom, then subscribes to the connection's events. Callers create, move or remove grips
 * through set(), while the event thread looks up the pressed one. Both share the maps in State
 * under its mutex, which is taken before a connection call is opened; mixing that order could
 * deadlock.
 */
#include "desk/display/edge_grips.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/cursorfont.h>

#include <algorithm>
#include <array>
#include <map>
#include <mutex>

namespace desk::display {

namespace {

constexpr int kGrips = 8;
// In _NET_WM_MOVERESIZE's order of directions: top-left, top, top-right, right, bottom-right,
// bottom, bottom-left, left.
constexpr unsigned kCursorShapes[kGrips] = {XC_top_left_corner,     XC_top_side,    XC_top_right_corner,
                                            XC_right_side,          XC_bottom_right_corner,
                                            XC_bottom_side,         XC_bottom_left_corner, XC_left_side};

// The strip or corner for one direction, in the browser window's coordinates. At 800 x 600, index
// 4 is 8 x 8 at (792, 592) and index 1 is 784 x 8 at (8, 0). Lengths stay at least 1 because X
// refuses a window of zero size; below 16 pixels the grips simply overlap.
XRectangle gripRect(int index, int width, int height) {
  const int b = EdgeGrips::kBorder;
  const int innerW = std::max(1, width - 2 * b), innerH = std::max(1, height - 2 * b);
  const int right = std::max(0, width - b), bottom = std::max(0, height - b);
  int x = 0, y = 0, w = b, h = b;
  switch (index) {
    case 0: break;
    case 1: x = b; w = innerW; break;
    case 2: x = right; break;
    case 3: x = right; y = b; h = innerH; break;
    case 4: x = right; y = bottom; break;
    case 5: x = b; y = bottom; w = innerW; break;
    case 6: y = bottom; break;
    default: y = b; h = innerH; break;
  }
  return XRectangle{static_cast<short>(x), static_cast<short>(y), static_cast<unsigned short>(w),
                    static_cast<unsigned short>(h)};
}

}  // namespace

struct EdgeGrips::State {
  std::shared_ptr<X11Connection> x;
  int listener = 0;
  std::array<Cursor, kGrips> cursors{};
  Atom moveResize = 0;

  // Under `mutex`, then (for the server) inside a call of the connection.
  std::mutex mutex;
  struct Made {
    std::array<Window, kGrips> grips{};
    int width = 0;
    int height = 0;
  };
  // Grips by browser window, with the size they were last laid out for.
  std::map<XWindowId, Made> made;
  // The way back from a grip to its browser window and direction index. It changes together with
  // `made`, so a press never finds a grip whose window was dropped.
  std::map<Window, std::pair<XWindowId, int>> byGrip;

  void remove(Display* d, XWindowId window) {
    auto it = made.find(window);
    if (it == made.end()) return;
    for (Window g : it->second.grips) {
      byGrip.erase(g);
      // The browser's window may be gone with its children: the error fails this request only.
      if (g) XDestroyWindow(d, g);
    }
    made.erase(it);
  }

  // Brings one window's grips to the wanted state. The caller holds the mutex and an open call; an
  // empty size counts as off.
  void apply(Display* d, XWindowId window, bool on, int width, int height) {
    if (!on || width <= 0 || height <= 0) {
      remove(d, window);
      return;
    }
    auto it = made.find(window);
    if (it == made.end()) {
      Made m;
      for (int i = 0; i < kGrips; ++i) {
        XRectangle r = gripRect(i, width, height);
        XSetWindowAttributes a{};
        a.event_mask = ButtonPressMask | ButtonReleaseMask;
        a.cursor = cursors[i];
        // Keeps a grip's offset from the top-left corner when the browser window is resized, until
        // the next set() moves it.
        a.win_gravity = NorthWestGravity;
        // An input-only window draws nothing, so the page shows through; X requires its depth and
        // border to be 0.
        m.grips[i] = XCreateWindow(d, window, r.x, r.y, r.width, r.height, 0, 0, InputOnly, CopyFromParent,
                                   CWEventMask | CWCursor | CWWinGravity, &a);
        byGrip[m.grips[i]] = {window, i};
        XMapRaised(d, m.grips[i]);
      }
      m.width = width;
      m.height = height;
      made[window] = m;
      return;
    }
    Made& m = it->second;
    if (m.width == width && m.height == height) return;
    for (int i = 0; i < kGrips; ++i) {
      XRectangle r = gripRect(i, width, height);
      XMoveResizeWindow(d, m.grips[i], r.x, r.y, r.width, r.height);
      // Raised again, since a sibling stacked above it would take the presses.
      XRaiseWindow(d, m.grips[i]);
    }
    m.width = width;
    m.height = height;
  }

  // On the connection's event thread.
  void events(XEvent* batch, size_t count) {
    for (size_t i = 0; i < count; ++i) {
      if (batch[i].type == ButtonPress) pressed(batch[i].xbutton);
    }
  }

  void pressed(const XButtonEvent& e) {
    if (e.button != Button1) return;
    std::lock_guard lock(mutex);
    auto it = byGrip.find(e.window);
    if (it == byGrip.end()) return;
    X11Connection::Call call(*x);
    if (call.dead()) return;
    Display* d = call.display();
    // The press's grab is this connection's: it goes, so the window manager can take the pointer.
    XUngrabPointer(d, CurrentTime);
    XEvent m{};
    m.xclient.type = ClientMessage;
    m.xclient.window = it->second.first;
    m.xclient.message_type = moveResize;
    m.xclient.format = 32;
    m.xclient.data.l[0] = e.x_root;
    m.xclient.data.l[1] = e.y_root;
    // The grip's index is sent as the direction itself, so kCursorShapes, gripRect and the
    // protocol must keep one order.
    m.xclient.data.l[2] = it->second.second;
    m.xclient.data.l[3] = static_cast<long>(e.button);
    m.xclient.data.l[4] = 1;  // a normal application
    // Goes to the root window with these masks because that is where a window manager listens for
    // such requests.
    XSendEvent(d, DefaultRootWindow(d), False, SubstructureRedirectMask | SubstructureNotifyMask, &m);
    XFlush(d);
  }
};

std::unique_ptr<EdgeGrips> EdgeGrips::start(std::shared_ptr<X11Connection> connection, std::string& error) {
  if (!connection || connection->lost()) {
    error = "the X server went away";
    return nullptr;
  }
  std::unique_ptr<EdgeGrips> self(new EdgeGrips());
  self->state_ = std::make_unique<State>();
  State* s = self->state_.get();
  s->x = std::move(connection);
  {
    X11Connection::Call call(*s->x);
    if (call.dead()) {
      error = "the X server went away";
      return nullptr;
    }
    Display* d = call.display();
    for (int i = 0; i < kGrips; ++i) s->cursors[i] = XCreateFontCursor(d, kCursorShapes[i]);
    s->moveResize = XInternAtom(d, "_NET_WM_MOVERESIZE", False);
    XFlush(d);
  }
  // Subscribed last: presses may arrive on the event thread from here on and need the atom. The
  // handler holds a bare pointer to the state.
  s->listener = s->x->listen([s](XEvent* batch, size_t count) { s->events(batch, count); });
  return self;
}

EdgeGrips::~EdgeGrips() {
  if (!state_) return;
  // Ends the listening before the state is torn down, and before the mutex is taken, as the
  // handler locks it too.
  state_->x->unlisten(state_->listener);
  std::lock_guard lock(state_->mutex);
  X11Connection::Call call(*state_->x);
  if (!call.dead()) {
    Display* d = call.display();
    for (auto& [window, m] : state_->made) {
      for (Window g : m.grips) XDestroyWindow(d, g);
    }
    for (Cursor c : state_->cursors) XFreeCursor(d, c);
    // Waits for the server to handle the requests, so errors from grips already gone with their
    // window arrive inside this call.
    XSync(d, False);
  }
  state_->made.clear();
  state_->byGrip.clear();
}

void EdgeGrips::set(XWindowId window, bool on, int width, int height) {
  if (!window) return;
  std::lock_guard lock(state_->mutex);
  // A window that never had grips has none to take away.
  auto it = state_->made.find(window);
  if (!on && it == state_->made.end()) return;
  // An unchanged size returns before the connection is touched, so repeating a call costs no
  // request.
  if (on && it != state_->made.end() && it->second.width == width && it->second.height == height) return;
  X11Connection::Call call(*state_->x);
  if (call.dead()) return;
  state_->apply(call.display(), window, on, width, height);
  XFlush(call.display());
}

// Takes the path for off, which drops the map entries even if the server has already destroyed the
// grips with their parent.
void EdgeGrips::forget(XWindowId window) { set(window, false, 0, 0); }

}  // namespace desk::display
