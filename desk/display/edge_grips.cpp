#include "desk/display/edge_grips.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/cursorfont.h>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <map>
#include <mutex>
#include <thread>

namespace desk::display {

namespace {

constexpr int kGrips = 8;
// In _NET_WM_MOVERESIZE's order of directions: top-left, top, top-right, right, bottom-right,
// bottom, bottom-left, left.
constexpr unsigned kCursorShapes[kGrips] = {XC_top_left_corner,     XC_top_side,    XC_top_right_corner,
                                            XC_right_side,          XC_bottom_right_corner,
                                            XC_bottom_side,         XC_bottom_left_corner, XC_left_side};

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
  std::shared_ptr<X11Connection> x;  // this object's own connection
  Display* d = nullptr;
  int wake[2] = {-1, -1};
  std::thread thread;

  std::mutex mutex;
  struct Want {
    bool on = false;
    int width = 0;
    int height = 0;
  };
  std::map<XWindowId, Want> pending;  // what the thread has still to do
  std::map<XWindowId, Want> asked;    // what was last asked for each window
  bool stopping = false;

  // The thread's own.
  struct Made {
    std::array<Window, kGrips> grips{};
    int width = 0;
    int height = 0;
  };
  std::map<XWindowId, Made> made;
  std::map<Window, std::pair<XWindowId, int>> byGrip;
  std::array<Cursor, kGrips> cursors{};

  void poke() {
    char c = 1;
    [[maybe_unused]] ssize_t n = ::write(wake[1], &c, 1);
  }

  void remove(XWindowId window, bool destroy) {
    auto it = made.find(window);
    if (it == made.end()) return;
    for (Window g : it->second.grips) {
      byGrip.erase(g);
      if (destroy && g) XDestroyWindow(d, g);
    }
    made.erase(it);
  }

  void apply(XWindowId window, const Want& want) {
    if (!want.on || want.width <= 0 || want.height <= 0) {
      remove(window, true);
      return;
    }
    auto it = made.find(window);
    if (it == made.end()) {
      Made m;
      for (int i = 0; i < kGrips; ++i) {
        XRectangle r = gripRect(i, want.width, want.height);
        XSetWindowAttributes a{};
        a.event_mask = ButtonPressMask | ButtonReleaseMask;
        a.cursor = cursors[i];
        a.win_gravity = NorthWestGravity;
        m.grips[i] = XCreateWindow(d, window, r.x, r.y, r.width, r.height, 0, 0, InputOnly, CopyFromParent,
                                   CWEventMask | CWCursor | CWWinGravity, &a);
        byGrip[m.grips[i]] = {window, i};
        XMapRaised(d, m.grips[i]);
      }
      m.width = want.width;
      m.height = want.height;
      made[window] = m;
      return;
    }
    Made& m = it->second;
    if (m.width == want.width && m.height == want.height) return;
    for (int i = 0; i < kGrips; ++i) {
      XRectangle r = gripRect(i, want.width, want.height);
      XMoveResizeWindow(d, m.grips[i], r.x, r.y, r.width, r.height);
      XRaiseWindow(d, m.grips[i]);
    }
    m.width = want.width;
    m.height = want.height;
  }

  void pressed(const XButtonEvent& e) {
    auto it = byGrip.find(e.window);
    if (it == byGrip.end() || e.button != Button1) return;
    // The press's grab is this connection's: it goes, so the window manager can take the pointer.
    XUngrabPointer(d, CurrentTime);
    XEvent m{};
    m.xclient.type = ClientMessage;
    m.xclient.window = it->second.first;
    m.xclient.message_type = XInternAtom(d, "_NET_WM_MOVERESIZE", False);
    m.xclient.format = 32;
    m.xclient.data.l[0] = e.x_root;
    m.xclient.data.l[1] = e.y_root;
    m.xclient.data.l[2] = it->second.second;
    m.xclient.data.l[3] = static_cast<long>(e.button);
    m.xclient.data.l[4] = 1;  // a normal application
    XSendEvent(d, DefaultRootWindow(d), False, SubstructureRedirectMask | SubstructureNotifyMask, &m);
    XFlush(d);
  }

  void run() {
    for (int i = 0; i < kGrips; ++i) cursors[i] = XCreateFontCursor(d, kCursorShapes[i]);
    XFlush(d);
    while (true) {
      std::map<XWindowId, Want> work;
      {
        std::lock_guard lock(mutex);
        if (stopping) break;
        work.swap(pending);
      }
      if (x->lost()) break;
      for (auto& [window, want] : work) apply(window, want);
      if (!work.empty()) XSync(d, False);
      while (!x->lost() && XPending(d) > 0) {
        XEvent e;
        XNextEvent(d, &e);
        if (e.type == ButtonPress) pressed(e.xbutton);
      }
      if (x->lost()) break;
      pollfd fds[2] = {{ConnectionNumber(d), POLLIN, 0}, {wake[0], POLLIN, 0}};
      ::poll(fds, 2, 500);
      if (fds[1].revents & POLLIN) {
        char buffer[64];
        while (::read(wake[0], buffer, sizeof buffer) > 0) {
        }
      }
      if ((fds[0].revents & (POLLHUP | POLLERR)) || socketClosed(ConnectionNumber(d))) break;
    }
    if (!x->lost()) {
      for (auto& [window, m] : made) {
        for (Window g : m.grips) XDestroyWindow(d, g);
      }
      for (Cursor c : cursors) XFreeCursor(d, c);
      XSync(d, False);
    }
    made.clear();
    byGrip.clear();
  }
};

std::unique_ptr<EdgeGrips> EdgeGrips::start(const std::string& displayName, std::string& error) {
  auto x = X11Connection::open(displayName, error);
  if (!x) return nullptr;
  std::unique_ptr<EdgeGrips> self(new EdgeGrips());
  self->state_ = std::make_unique<State>();
  State* s = self->state_.get();
  s->x = std::move(x);
  s->d = s->x->display();
  if (::pipe2(s->wake, O_CLOEXEC | O_NONBLOCK) != 0) {
    error = "no pipe for the sizing border's thread";
    return nullptr;
  }
  s->thread = std::thread([s] { s->run(); });
  return self;
}

EdgeGrips::~EdgeGrips() {
  if (!state_) return;
  {
    std::lock_guard lock(state_->mutex);
    state_->stopping = true;
  }
  if (state_->wake[1] >= 0) state_->poke();
  if (state_->thread.joinable()) state_->thread.join();
  for (int fd : state_->wake) {
    if (fd >= 0) ::close(fd);
  }
}

void EdgeGrips::set(XWindowId window, bool on, int width, int height) {
  if (!window) return;
  {
    std::lock_guard lock(state_->mutex);
    State::Want want{on, width, height};
    auto it = state_->asked.find(window);
    const bool had = it != state_->asked.end();
    if (had && on && it->second.width == width && it->second.height == height) return;
    // A window that never had grips has none to take away.
    if (!on && !had) return;
    if (on) state_->asked[window] = want;
    else state_->asked.erase(window);
    state_->pending[window] = want;
  }
  state_->poke();
}

void EdgeGrips::forget(XWindowId window) { set(window, false, 0, 0); }

}  // namespace desk::display
