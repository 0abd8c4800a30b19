#include "desk/display/new_window_shield.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <map>
#include <set>
#include <thread>
#include <vector>

#include "desk/log.h"

// Xlib's macros come last.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace desk::display {

namespace {
// The largest side of a window the browser makes for its own use and never shows.
constexpr int kHelperSize = 32;
}  // namespace

struct NewWindowShield::State {
  std::shared_ptr<X11Connection> x;
  Display* d = nullptr;
  Window root = 0;
  Window holder = 0;  // never mapped: what it holds is out of sight
  Atom pidAtom = 0, netName = 0, utf8 = 0;
  int wake = -1;  // an eventfd: calls from other threads have read events into Xlib's queue
  std::mutex mutex;  // every Xlib call on `d`, and the sets below
  std::set<int> watched;
  std::set<Window> candidates;  // new top-level windows whose process is not known yet
  std::set<Window> held;
  std::map<Window, XSizeHints> restoring;  // released windows: the size hints of their own, until shown
  std::set<Window> released;  // shown by the shield, until destroyed
  bool stopping = false;
  std::thread thread;

  int pidOf(Window w) {
    Atom type = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    int pid = 0;
    if (XGetWindowProperty(d, w, pidAtom, 0, 1, False, XA_CARDINAL, &type, &format, &count, &after, &data) ==
            Success &&
        data && format == 32 && count == 1) {
      pid = static_cast<int>(*reinterpret_cast<unsigned long*>(data));
    }
    if (data) XFree(data);
    return pid;
  }

  std::string nameOf(Window w) {
    std::string text;
    for (Atom property : {netName, static_cast<Atom>(XA_WM_NAME)}) {
      Atom type = None;
      int format = 0;
      unsigned long count = 0, after = 0;
      unsigned char* data = nullptr;
      if (XGetWindowProperty(d, w, property, 0, 1024, False, AnyPropertyType, &type, &format, &count, &after,
                             &data) == Success &&
          data && format == 8) {
        text.assign(reinterpret_cast<char*>(data), count);
      }
      if (data) XFree(data);
      if (!text.empty()) break;
    }
    return text;
  }

  // A new top-level window whose process may be known now: the first window of a watched
  // process that can show a page is taken into the holder while it is still unmapped and a child
  // of the root (the window manager has not taken it), atomically. The browser's small helper
  // windows (its client leader, its event windows; 10x10 and never shown) are not it.
  void consider(Window w) {
    const int pid = pidOf(w);
    if (pid == 0) return;  // asked again when the browser names its process
    candidates.erase(w);
    if (!watched.count(pid)) {
      XSelectInput(d, w, NoEventMask);
      return;
    }
    XGrabServer(d);
    XWindowAttributes a{};
    Window rootReturn = 0, parent = 0, *children = nullptr;
    unsigned count = 0;
    const bool known = XGetWindowAttributes(d, w, &a);
    const bool helper = known && a.width <= kHelperSize && a.height <= kHelperSize;
    const bool fresh = known && !helper && a.map_state == IsUnmapped && !a.override_redirect &&
                       XQueryTree(d, w, &rootReturn, &parent, &children, &count) && parent == root;
    if (children) XFree(children);
    // The holder lies on the root's origin: the window keeps its coordinates on the screen.
    if (fresh) {
      XReparentWindow(d, w, holder, a.x, a.y);
      // Should this connection end first, the server gives the window back to the root rather
      // than destroying it with the holder.
      XAddToSaveSet(d, w);
    }
    XUngrabServer(d);
    XSync(d, False);
    if (known && !helper) watched.erase(pid);  // held or not, the launch window was this one
    if (fresh) held.insert(w);
    if (!fresh) XSelectInput(d, w, NoEventMask);
  }

  bool releaseLocked(Window w, bool iconic) {
    if (!held.erase(w)) return false;
    XGrabServer(d);
    XWindowAttributes a{};
    Window rootReturn = 0, parent = 0, *children = nullptr;
    unsigned count = 0;
    const bool inside = XGetWindowAttributes(d, w, &a) &&
                        XQueryTree(d, w, &rootReturn, &parent, &children, &count) && parent == holder;
    if (children) XFree(children);
    if (inside) {
      XRemoveFromSaveSet(d, w);
      if (iconic) {
        XWMHints* hints = XGetWMHints(d, w);
        XWMHints fresh{};
        XWMHints* h = hints ? hints : &fresh;
        h->flags |= StateHint;
        h->initial_state = IconicState;
        XSetWMHints(d, w, h);
        if (hints) XFree(hints);
      }
      // Where the program put it is where the window manager shows it: a position the user
      // chose (no placement policy moves it), of the window itself (a frame goes around it,
      // not at it). The browser's own hints come back once it is shown.
      XSizeHints own{};
      long supplied = 0;
      if (!XGetWMNormalHints(d, w, &own, &supplied)) own.flags = 0;
      XSizeHints size = own;
      size.flags |= USPosition | PPosition | PWinGravity;
      size.x = a.x;
      size.y = a.y;
      size.win_gravity = StaticGravity;
      XSetWMNormalHints(d, w, &size);
      restoring[w] = own;
      released.insert(w);
      // Mapped in the holder: the server unmaps it, and maps it again on the root, which the
      // window manager takes as the window being shown.
      XReparentWindow(d, w, root, a.x, a.y);
    }
    XUngrabServer(d);
    if (!inside) XSelectInput(d, w, NoEventMask);
    XSync(d, False);
    return inside;
  }

  void handle(XEvent& e) {
    switch (e.type) {
      case CreateNotify: {
        const auto& c = e.xcreatewindow;
        if (c.parent != root || c.override_redirect || c.window == holder || watched.empty()) return;
        // Its properties are read once they are watched, so none is missed.
        XSelectInput(d, c.window, PropertyChangeMask | StructureNotifyMask);
        candidates.insert(c.window);
        consider(c.window);
        return;
      }
      case PropertyNotify: {
        const Window w = e.xproperty.window;
        if (candidates.count(w) && e.xproperty.atom == pidAtom) return consider(w);
        // The browser's developer tools are not a window the program places: shown as they come.
        if (held.count(w) && (e.xproperty.atom == netName || e.xproperty.atom == XA_WM_NAME) &&
            nameOf(w).rfind("DevTools", 0) == 0) {
          releaseLocked(w, false);
        }
        return;
      }
      case MapNotify: {
        const Window w = e.xmap.window;
        if (e.xmap.event != w) return;
        // Shown before its process was known: the window manager has it; nothing to hold.
        if (candidates.erase(w)) XSelectInput(d, w, NoEventMask);
        auto r = restoring.find(w);
        if (r == restoring.end() || held.count(w)) return;
        // Released and shown: the browser's hints again, unless it wrote hints of its own since.
        XSizeHints now{};
        long supplied = 0;
        if (XGetWMNormalHints(d, w, &now, &supplied) && (now.flags & PWinGravity) && now.win_gravity == StaticGravity) {
          XSetWMNormalHints(d, w, &r->second);
        }
        restoring.erase(r);
        XSelectInput(d, w, NoEventMask);
        return;
      }
      case DestroyNotify:
        candidates.erase(e.xdestroywindow.window);
        held.erase(e.xdestroywindow.window);
        restoring.erase(e.xdestroywindow.window);
        released.erase(e.xdestroywindow.window);
        return;
      default:
        return;
    }
  }

  void run() {
    const int fd = ConnectionNumber(d);
    for (;;) {
      {
        std::lock_guard lock(mutex);
        if (stopping || x->lost()) return;
        while (XPending(d)) {
          XEvent e;
          XNextEvent(d, &e);
          handle(e);
        }
      }
      pollfd fds[2] = {{fd, POLLIN, 0}, {wake, POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0 && errno != EINTR) return;
      if (fds[1].revents & POLLIN) {
        uint64_t n = 0;
        (void)!::read(wake, &n, sizeof n);
      }
      if (fds[0].revents & (POLLERR | POLLHUP)) return;
    }
  }

  void nudge() {
    const uint64_t one = 1;
    (void)!::write(wake, &one, sizeof one);
  }
};

std::unique_ptr<NewWindowShield> NewWindowShield::start(const std::string& displayName, std::string& error) {
  auto x = X11Connection::open(displayName, error);
  if (!x) return nullptr;
  std::unique_ptr<NewWindowShield> self(new NewWindowShield());
  self->state_ = std::make_unique<State>();
  State& s = *self->state_;
  s.x = std::move(x);
  s.d = s.x->display();
  s.root = DefaultRootWindow(s.d);
  s.wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (s.wake < 0) {
    error = "no eventfd for the window shield";
    return nullptr;
  }
  s.pidAtom = XInternAtom(s.d, "_NET_WM_PID", False);
  s.netName = XInternAtom(s.d, "_NET_WM_NAME", False);
  s.utf8 = XInternAtom(s.d, "UTF8_STRING", False);
  XSetWindowAttributes attributes{};
  attributes.override_redirect = True;
  s.holder = XCreateWindow(s.d, s.root, 0, 0, 1, 1, 0, CopyFromParent, InputOutput, CopyFromParent,
                           CWOverrideRedirect, &attributes);
  XSelectInput(s.d, s.root, SubstructureNotifyMask);
  XSync(s.d, False);
  s.thread = std::thread([&s] { s.run(); });
  return self;
}

NewWindowShield::~NewWindowShield() {
  if (!state_) return;
  {
    std::lock_guard lock(state_->mutex);
    state_->stopping = true;
  }
  state_->nudge();
  if (state_->thread.joinable()) state_->thread.join();
  {
    // What is still held was never placed: it goes back to the root unseen, so it does not go
    // with the holder.
    std::lock_guard lock(state_->mutex);
    if (!state_->x->lost()) {
      for (Window w : state_->held) {
        XRemoveFromSaveSet(state_->d, w);
        XUnmapWindow(state_->d, w);
        XReparentWindow(state_->d, w, state_->root, 0, 0);
      }
      state_->held.clear();
      XDestroyWindow(state_->d, state_->holder);
      XSync(state_->d, False);
    }
  }
  ::close(state_->wake);
}

void NewWindowShield::watch(int pid) {
  if (pid <= 0) return;
  std::lock_guard lock(state_->mutex);
  state_->watched.insert(pid);
}

XWindowId NewWindowShield::find(int pid, const std::string& marker) {
  std::lock_guard lock(state_->mutex);
  if (state_->x->lost()) return 0;
  XWindowId found = 0;
  for (Window w : state_->held) {
    if (state_->pidOf(w) == pid && state_->nameOf(w).find(marker) != std::string::npos) found = w;
  }
  state_->nudge();
  return found;
}

bool NewWindowShield::holds(XWindowId window) {
  std::lock_guard lock(state_->mutex);
  return state_->held.count(window) != 0;
}

void NewWindowShield::activate(XWindowId window) {
  {
    std::lock_guard lock(state_->mutex);
    if (state_->x->lost() || !state_->released.count(window)) return;
    XEvent e{};
    e.xclient.type = ClientMessage;
    e.xclient.window = window;
    e.xclient.message_type = XInternAtom(state_->d, "_NET_ACTIVE_WINDOW", False);
    e.xclient.format = 32;
    e.xclient.data.l[0] = 2;  // as a pager or taskbar asks for the user
    e.xclient.data.l[1] = CurrentTime;
    XSendEvent(state_->d, state_->root, False, SubstructureRedirectMask | SubstructureNotifyMask, &e);
    XFlush(state_->d);
  }
  state_->nudge();
}

bool NewWindowShield::release(XWindowId window, bool iconic) {
  bool released;
  {
    std::lock_guard lock(state_->mutex);
    if (state_->x->lost()) return false;
    released = state_->releaseLocked(window, iconic);
  }
  state_->nudge();
  return released;
}

}  // namespace desk::display
