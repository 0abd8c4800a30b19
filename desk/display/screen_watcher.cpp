/*
 * Turns X events about monitors and the work area into calls of one callback. start() finds
 * RandR's event base, interns the two root properties, selects the events and only then registers
 * a listener on the shared connection. Each batch the connection delivers goes through events(),
 * which calls back at most once. Destroying the watcher ends the listening through Impl's
 * destructor.
 */
#include "desk/display/screen_watcher.h"

// Xlib's macros (None, Bool, Status ...) come last.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/Xrandr.h>

namespace desk::display {

struct ScreenWatcher::Impl {
  std::shared_ptr<X11Connection> connection;
  int randrEvents = 0;
  Atom workArea = 0;
  Atom currentDesktop = 0;
  std::function<void()> changed;
  int listener = 0;

  // Zero means start() gave up before registering. Otherwise the listener holds a bare pointer to
  // this object and has to go with it.
  ~Impl() {
    if (listener) connection->unlisten(listener);
  }

  // Whether the event says the screen's monitors or work area may have changed.
  bool relevant(const XEvent& e) const {
    // The server assigns RandR's event base, so these numbers are known only at run time; RRNotify
    // carries the CRTC and output changes selected in start().
    if (e.type == randrEvents + RRScreenChangeNotify || e.type == randrEvents + RRNotify) return true;
    return e.type == PropertyNotify && e.xproperty.window == connection->root() &&
           (e.xproperty.atom == workArea || e.xproperty.atom == currentDesktop);
  }

  void events(XEvent* batch, size_t count) {
    bool any = false;
    for (size_t i = 0; i < count; ++i) any = relevant(batch[i]) || any;
    // One refresh for a burst: a mode change brings several notifications at once.
    if (any && changed && !connection->lost()) changed();
  }
};

std::unique_ptr<ScreenWatcher> ScreenWatcher::start(std::shared_ptr<X11Connection> connection,
                                                    std::function<void()> changed, std::string& error) {
  if (!connection || connection->lost()) {
    error = "the X server went away";
    return nullptr;
  }
  auto impl = std::make_unique<Impl>();
  impl->connection = std::move(connection);
  {
    X11Connection::Call call(*impl->connection);
    if (call.dead()) {
      error = "the X server went away";
      return nullptr;
    }
    Display* d = call.display();
    int errorBase = 0;
    if (!XRRQueryExtension(d, &impl->randrEvents, &errorBase)) {
      error = "the X server has no RandR";
      return nullptr;
    }
    Window root = DefaultRootWindow(d);
    impl->workArea = XInternAtom(d, "_NET_WORKAREA", False);
    impl->currentDesktop = XInternAtom(d, "_NET_CURRENT_DESKTOP", False);
    XRRSelectInput(d, root, RRScreenChangeNotifyMask | RRCrtcChangeNotifyMask | RROutputChangeNotifyMask);
    // The root's property changes are this connection's only interest in the root window.
    XSelectInput(d, root, PropertyChangeMask);
    const bool selected = !call.dead() && call.ok();
    if (!selected || call.dead()) {
      error = "the X server went away";
      return nullptr;
    }
  }
  // Set before listen(), since the event thread may deliver a batch as soon as the listener is
  // registered.
  impl->changed = std::move(changed);
  // Moving the unique_ptr into the watcher leaves the Impl at the same address, so the pointer the
  // listener captures stays good.
  Impl* raw = impl.get();
  impl->listener = impl->connection->listen([raw](XEvent* batch, size_t count) { raw->events(batch, count); });
  return std::unique_ptr<ScreenWatcher>(new ScreenWatcher(std::move(impl)));
}

ScreenWatcher::ScreenWatcher(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

ScreenWatcher::~ScreenWatcher() = default;

}  // namespace desk::display
