#include "desk/display/backend.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "desk/display/screen_watcher.h"
#include "desk/display/x11_connection.h"
#include "desk/display/x11_driver.h"
#include "desk/display/x11_native_windows.h"
#include "desk/log.h"
#include "desk/services/choosers/chooser.h"
#include "desk/services/system_dialogs.h"
#include "desk/window/display_driver.h"

namespace desk::display {

namespace {
std::atomic<Backend> active{Backend::Headless};
std::mutex startMutex;
std::shared_ptr<X11Connection> connection;
std::unique_ptr<X11NativeWindows> nativeWindows;  // the windows the layer draws, on screen
std::unique_ptr<ScreenWatcher> screenWatcher;
std::mutex monitorsMutex;
std::vector<XMonitor> appliedMonitors;  // what the window model was last given

bool sameMonitors(const std::vector<XMonitor>& a, const std::vector<XMonitor>& b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](const XMonitor& x, const XMonitor& y) {
    return x.name == y.name && x.rect == y.rect && x.work == y.work && x.dpi == y.dpi && x.primary == y.primary;
  });
}

// The screen changed: the model takes the monitors again when they really differ (a new set
// means new monitor handles and a DPI check of every window).
void refreshMonitors(X11Connection& x) {
  if (x.lost()) return;
  std::vector<XMonitor> now = x.monitors();
  if (now.empty() || x.lost()) return;
  {
    std::lock_guard lock(monitorsMutex);
    if (sameMonitors(now, appliedMonitors)) return;
  }
  logFormat(3, "display backend: the screen changed; %zu monitor(s) now", now.size());
  applyMonitors(now);
}
}  // namespace

BackendChoice chooseBackend(const char* display, const char* forceHeadless) {
  BackendChoice choice;
  if (forceHeadless != nullptr && *forceHeadless != '\0' && std::strcmp(forceHeadless, "0") != 0) {
    choice.reason = "PELMORA_HEADLESS is set";
    return choice;
  }
  if (display == nullptr || *display == '\0') {
    choice.reason = "no DISPLAY";
    return choice;
  }
  choice.backend = Backend::X11;
  choice.display = display;
  choice.reason = std::string("DISPLAY is ") + display;
  return choice;
}

BackendChoice chooseBackendFromEnvironment() {
  return chooseBackend(std::getenv("DISPLAY"), std::getenv("PELMORA_HEADLESS"));
}

Backend activeBackend() { return active.load(); }

const char* backendName(Backend backend) {
  return backend == Backend::X11 ? "X11" : "headless";
}

std::vector<desk::detail::MonitorSpec> monitorSpecs(const std::vector<XMonitor>& monitors) {
  std::vector<desk::detail::MonitorSpec> specs;
  for (const XMonitor& m : monitors) {
    desk::detail::MonitorSpec spec;
    spec.name.assign(m.name.begin(), m.name.end());
    spec.rect = RECT{m.rect.x, m.rect.y, m.rect.x + m.rect.width, m.rect.y + m.rect.height};
    spec.work = RECT{m.work.x, m.work.y, m.work.x + m.work.width, m.work.y + m.work.height};
    spec.dpi = m.dpi;
    spec.primary = m.primary;
    // The primary monitor comes first, as the model's enumeration expects.
    if (spec.primary) specs.insert(specs.begin(), spec);
    else specs.push_back(spec);
  }
  return specs;
}

void applyMonitors(const std::vector<XMonitor>& monitors) {
  std::lock_guard lock(monitorsMutex);
  auto specs = monitorSpecs(monitors);
  if (specs.empty()) return;
  desk::detail::replaceMonitors(specs);
  appliedMonitors = monitors;
  driver()->monitorsChanged();
}

bool startBackend(const BackendChoice& choice, std::string& error) {
  std::lock_guard lock(startMutex);
  if (choice.backend == Backend::Headless) return true;
  auto made = X11Connection::open(choice.display, error);
  if (!made) {
    logFormat(2, "display backend: %s; staying headless", error.c_str());
    return false;
  }
  connection = std::move(made);
  active = Backend::X11;
  applyMonitors(connection->monitors());
  // The cursor is the display's pointer: read and moved there.
  X11Driver::instance().offerPointer(connection, true);
  // The display's parts share its one connection and its one event thread.
  std::string watchError;
  X11Connection* x = connection.get();  // lives as long as the watcher, which holds it
  screenWatcher = ScreenWatcher::start(connection, [x] { refreshMonitors(*x); }, watchError);
  if (!screenWatcher) logFormat(2, "display backend: screen changes will not be seen: %s", watchError.c_str());
  std::string nativeError;
  nativeWindows = X11NativeWindows::start(connection, nativeError);
  if (!nativeWindows) logFormat(2, "display backend: dialogs and menus stay off screen: %s", nativeError.c_str());
  // A person sits at the screen: dialogs without a script go to the desktop's own choosers, each
  // shown over the window that asked.
  choosers::setParentWindows([](HWND hwnd) -> unsigned long {
    std::lock_guard lock(startMutex);
    return shownWindowOf(nativeWindows.get(), hwnd);
  });
  setChoosersOnScreen(true);
  logFormat(3, "display backend: X11 on %s", choice.display.c_str());
  return true;
}

void stopBackend() {
  std::shared_ptr<X11Connection> ending;
  std::unique_ptr<X11NativeWindows> endingNative;
  std::unique_ptr<ScreenWatcher> endingWatcher;
  {
    std::lock_guard lock(startMutex);
    endingWatcher = std::move(screenWatcher);
    endingNative = std::move(nativeWindows);
    ending = std::move(connection);
    active = Backend::Headless;
  }
  setChoosersOnScreen(false);
  choosers::setParentWindows(nullptr);
  X11Driver::instance().releasePointer(ending);
  endingWatcher.reset();
  endingNative.reset();
  ending.reset();
}

std::shared_ptr<X11Connection> activeConnection() {
  std::lock_guard lock(startMutex);
  return connection;
}

}  // namespace desk::display
