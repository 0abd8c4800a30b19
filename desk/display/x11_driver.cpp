/*
 * Passes window events on to the attached parts in the order they attached, and reads or moves the
 * cursor through one shared X connection. Events go through each(), which holds mutex_ while the
 * parts run. The cursor calls bypass the parts and use pointer_ under a lock of its own, so a part
 * busy with an event does not hold them up.
 */
#include "desk/display/x11_driver.h"

#include <algorithm>

namespace desk::display {

X11Driver& X11Driver::instance() {
  // Lives as long as the process: the model may still be handing it an entry while the last part
  // detaches.
  static X11Driver* d = new X11Driver();
  return *d;
}

namespace {
// The model holds the driver through a shared pointer that never frees the one instance.
std::shared_ptr<Driver> sharedInstance() {
  return std::shared_ptr<Driver>(&X11Driver::instance(), [](Driver*) {});
}
}  // namespace

void X11Driver::attach(Driver* part) {
  bool first;
  {
    std::lock_guard lock(mutex_);
    first = parts_.empty();
    parts_.push_back(part);
  }
  // Only the step from no parts to one installs the driver; a second part just joins the list.
  if (first) setDriver(sharedInstance());
}

void X11Driver::detach(Driver* part) {
  bool last;
  {
    std::lock_guard lock(mutex_);
    // Takes out every entry equal to `part`, so a part attached twice is gone after one detach. On
    // another thread, the lock above is granted only once a running each() has finished.
    parts_.erase(std::remove(parts_.begin(), parts_.end(), part), parts_.end());
    last = parts_.empty();
  }
  if (last) setDriver(nullptr);
}

template <typename F>
void X11Driver::each(F&& f) {
  // The mutex is recursive, so a part can call attach or detach on this same thread while its
  // entry runs.
  std::lock_guard lock(mutex_);
  // A part may attach or detach another from inside an entry: the list is walked as it was.
  std::vector<Driver*> parts = parts_;
  for (Driver* p : parts) {
    // Looked up again in the live list before each call: with parts A and B, if A detaches B
    // during its entry, B is skipped. A part attached during the walk is first called for the next
    // event.
    if (std::find(parts_.begin(), parts_.end(), p) != parts_.end()) f(*p);
  }
}

void X11Driver::created(const WindowSnapshot& w) { each([&](Driver& p) { p.created(w); }); }
void X11Driver::destroyed(const WindowSnapshot& w) { each([&](Driver& p) { p.destroyed(w); }); }
void X11Driver::positionChanged(const WindowSnapshot& w, const RECT& before, const RECT& after) {
  each([&](Driver& p) { p.positionChanged(w, before, after); });
}
void X11Driver::styleChanged(const WindowSnapshot& w, DWORD style, DWORD exStyle) {
  each([&](Driver& p) { p.styleChanged(w, style, exStyle); });
}
void X11Driver::textChanged(const WindowSnapshot& w) { each([&](Driver& p) { p.textChanged(w); }); }
void X11Driver::shown(const WindowSnapshot& w, bool visible) { each([&](Driver& p) { p.shown(w, visible); }); }
void X11Driver::zOrderChanged(HWND hwnd, HWND after, bool activate, const std::vector<HWND>& order) {
  each([&](Driver& p) { p.zOrderChanged(hwnd, after, activate, order); });
}
void X11Driver::layeredFrameChanged(const WindowSnapshot& w) { each([&](Driver& p) { p.layeredFrameChanged(w); }); }
void X11Driver::activated(HWND hwnd) { each([&](Driver& p) { p.activated(hwnd); }); }
void X11Driver::painted(HWND hwnd) { each([&](Driver& p) { p.painted(hwnd); }); }
void X11Driver::decorationsChanged(const WindowSnapshot& w) { each([&](Driver& p) { p.decorationsChanged(w); }); }
void X11Driver::systemCommand(HWND hwnd, WPARAM command) { each([&](Driver& p) { p.systemCommand(hwnd, command); }); }
void X11Driver::captureChanged(HWND hwnd) { each([&](Driver& p) { p.captureChanged(hwnd); }); }
void X11Driver::monitorsChanged() { each([&](Driver& p) { p.monitorsChanged(); }); }

void X11Driver::offerPointer(std::shared_ptr<X11Connection> connection, bool over) {
  std::lock_guard lock(pointerMutex_);
  // With `over` the connection replaces whatever is there; without it, it only fills an empty
  // slot.
  if (over || !pointer_) pointer_ = std::move(connection);
}

void X11Driver::releasePointer(const std::shared_ptr<X11Connection>& connection) {
  std::lock_guard lock(pointerMutex_);
  // If A was offered first and B then took over, a late release by A leaves B in place. After a
  // matching release the slot stays empty until the next offer.
  if (pointer_ == connection) pointer_ = nullptr;
}

bool X11Driver::cursorPosition(POINT& at) {
  std::shared_ptr<X11Connection> x;
  {
    std::lock_guard lock(pointerMutex_);
    // The copy keeps the connection alive once the lock is dropped, so the server is asked without
    // holding pointerMutex_.
    x = pointer_;
  }
  int px = 0, py = 0;
  bool down = false;
  // On failure `at` is left as the caller had it. The button state is read but not used.
  if (!x || x->lost() || !x->pointer(px, py, down)) return false;
  at = POINT{px, py};
  return true;
}

bool X11Driver::moveCursor(POINT at) {
  std::shared_ptr<X11Connection> x;
  {
    std::lock_guard lock(pointerMutex_);
    x = pointer_;
  }
  return x && !x->lost() && x->warpPointer(at.x, at.y);
}

}  // namespace desk::display
