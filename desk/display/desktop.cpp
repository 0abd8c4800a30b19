#include "desk/display/desktop.h"

#include <memory>
#include <mutex>

#include "desk/display/backend.h"
#include "desk/display/x11_connection.h"
#include "desk/log.h"
#include "desk/services/choosers/chooser.h"
#include "desk/services/clipboard.h"
#include "desk/services/file_manager.h"
#include "desk/services/sni_tray.h"
#include "desk/services/tray.h"
#include "desk/services/x11_clipboard.h"
#include "desk/web/app_window_host.h"

namespace desk::display {

namespace {

// The desktop's own services while the windows show on a display: tray icons as
// StatusNotifierItems and the file manager on the session bus, the X11 CLIPBOARD on the display.
// Headless none is started and the models stay. A service that cannot start leaves its model in
// place and says why in one log line.
struct Running {
  std::mutex mutex;
  std::shared_ptr<services::SniTray> tray;
  std::shared_ptr<services::X11Clipboard> clipboard;
};

Running& running() {
  static auto* s = new Running;
  return *s;
}

void startServices(const std::string& displayName) {
  Running& s = running();
  std::lock_guard<std::mutex> lock(s.mutex);
  if (!s.clipboard) {
    std::string error;
    s.clipboard = services::X11Clipboard::start(displayName, error);
    if (s.clipboard) {
      setClipboardBridge(s.clipboard);
    } else {
      logFormat(2, "clipboard: the desktop's clipboard is out of reach (%s); copies stay inside "
                   "the program",
                error.c_str());
    }
  }
  if (!s.tray) {
    s.tray = services::SniTray::start();  // on the session bus; says itself why when it cannot
    if (s.tray) setTrayHost(s.tray);
  }
  if (auto manager = services::FileManager::connect()) services::setFileManager(std::move(manager));
}

// Hands the clipboard to a clipboard manager where one runs, takes the tray icons off the bus and
// puts the models back.
void stopServices() {
  Running& s = running();
  std::lock_guard<std::mutex> lock(s.mutex);
  services::setFileManager(nullptr);
  if (s.tray) {
    setTrayHost(nullptr);
    s.tray->stop();
    s.tray.reset();
  }
  if (s.clipboard) {
    setClipboardBridge(nullptr);
    s.clipboard->stop();
    s.clipboard.reset();
  }
}

}  // namespace

Desktop startDesktop(std::function<void()> displayLost, bool withServices) {
  Desktop desktop;
  const BackendChoice choice = chooseBackendFromEnvironment();
  desktop.reason = choice.reason;
  startBackend(choice, desktop.error);
  desktop.windows = backendName(activeBackend());
  if (activeBackend() != Backend::X11) return desktop;
  // On a display the tray, the clipboard and reveal reach the desktop's own services, and every
  // webview is a browser app window shown for its window.
  if (withServices) startServices(choice.display);
  if (auto connection = activeConnection()) {
    if (displayLost) connection->setLostHandler(std::move(displayLost));
    desktop.appWindows = AppWindows::start(connection);
    web::setAppWindowHost(desktop.appWindows);
    // A chooser shown over a window gives it the keyboard back when it ends.
    choosers::setOwnerReturn([](HWND hwnd) { presentWindow(hwnd, {}); });
  }
  return desktop;
}

void startDesktopServices() {
  if (activeBackend() != Backend::X11) return;
  startServices(chooseBackendFromEnvironment().display);
}

void presentWindow(HWND hwnd, const std::string& startupId) {
  if (auto host = std::dynamic_pointer_cast<AppWindows>(web::appWindowHost())) host->present(hwnd, startupId);
}

void stopDesktop(Desktop& desktop) {
  if (auto connection = activeConnection()) connection->setLostHandler(nullptr);
  choosers::setOwnerReturn(nullptr);
  if (desktop.appWindows) {
    web::setAppWindowHost(nullptr);
    desktop.appWindows->stop();
    desktop.appWindows.reset();
  }
  stopServices();
  stopBackend();
}

}  // namespace desk::display
