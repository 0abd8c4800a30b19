#include "desk/display/screen_watcher.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <thread>

#include "desk/display/x11_connection.h"

// Xlib's macros (None, Bool, Status ...) come last.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/Xrandr.h>

namespace desk::display {

struct ScreenWatcher::Impl {
  std::shared_ptr<X11Connection> connection;
  Display* display = nullptr;
  int randrEvents = 0;
  Atom workArea = 0;
  Atom currentDesktop = 0;
  int wakeFd = -1;
  std::atomic<bool> stopping{false};
  std::function<void()> changed;
  std::thread thread;

  ~Impl() {
    stopping = true;
    if (wakeFd >= 0) {
      uint64_t one = 1;
      (void)!::write(wakeFd, &one, sizeof one);
    }
    if (thread.joinable()) thread.join();
    if (wakeFd >= 0) ::close(wakeFd);
  }


  // Whether the event says the screen's monitors or work area may have changed.
  bool relevant(XEvent& e) {
    if (e.type == randrEvents + RRScreenChangeNotify || e.type == randrEvents + RRNotify) {
      XRRUpdateConfiguration(&e);  // keeps Xlib's idea of the screen size current
      return true;
    }
    return e.type == PropertyNotify && (e.xproperty.atom == workArea || e.xproperty.atom == currentDesktop);
  }

  void run() {
    const int xfd = ConnectionNumber(display);
    while (!stopping.load()) {
      pollfd fds[2] = {{xfd, POLLIN, 0}, {wakeFd, POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (stopping.load()) return;
      // A closed socket is seen here, before Xlib meets the dead server.
      if ((fds[0].revents & (POLLHUP | POLLERR)) || socketClosed(xfd)) return;
      bool any = false;
      while (!connection->lost() && XPending(display) > 0) {
        XEvent e;
        XNextEvent(display, &e);
        any = relevant(e) || any;
      }
      if (connection->lost()) return;
      // One refresh for a burst: a mode change brings several notifications at once.
      if (any && changed) changed();
    }
  }
};

std::unique_ptr<ScreenWatcher> ScreenWatcher::start(const std::string& displayName, std::function<void()> changed,
                                                    std::string& error) {
  auto impl = std::make_unique<Impl>();
  impl->connection = X11Connection::open(displayName, error);
  if (!impl->connection) return nullptr;
  impl->display = impl->connection->display();
  int errorBase = 0;
  if (!XRRQueryExtension(impl->display, &impl->randrEvents, &errorBase)) {
    error = "the X server has no RandR";
    return nullptr;
  }
  impl->wakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (impl->wakeFd < 0) {
    error = "cannot make the screen watcher's wake-up";
    return nullptr;
  }
  Window root = DefaultRootWindow(impl->display);
  impl->workArea = XInternAtom(impl->display, "_NET_WORKAREA", False);
  impl->currentDesktop = XInternAtom(impl->display, "_NET_CURRENT_DESKTOP", False);
  XRRSelectInput(impl->display, root, RRScreenChangeNotifyMask | RRCrtcChangeNotifyMask | RROutputChangeNotifyMask);
  XSelectInput(impl->display, root, PropertyChangeMask);
  XSync(impl->display, False);
  if (impl->connection->lost()) {
    error = "the X server went away";
    return nullptr;
  }
  impl->changed = std::move(changed);
  Impl* raw = impl.get();
  impl->thread = std::thread([raw] { raw->run(); });
  return std::unique_ptr<ScreenWatcher>(new ScreenWatcher(std::move(impl)));
}

ScreenWatcher::ScreenWatcher(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

ScreenWatcher::~ScreenWatcher() = default;

}  // namespace desk::display
