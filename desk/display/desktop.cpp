#include "desk/display/desktop.h"

#include "desk/display/backend.h"
#include "desk/display/x11_connection.h"
#include "desk/services/desktop.h"
#include "desk/display/app_window_host.h"

namespace desk::display {

Desktop startDesktop(std::function<void()> displayLost) {
  Desktop desktop;
  const BackendChoice choice = chooseBackendFromEnvironment();
  desktop.reason = choice.reason;
  startBackend(choice, desktop.error);
  desktop.windows = backendName(activeBackend());
  if (activeBackend() != Backend::X11) return desktop;
  // On a display the tray, the clipboard and reveal reach the desktop's own services, and every
  // webview is a browser app window shown for its window.
  services::startDesktopServices(choice.display);
  if (auto connection = activeConnection()) {
    if (displayLost) connection->setLostHandler(std::move(displayLost));
    desktop.appWindows = AppWindows::start(connection);
    setAppWindowHost(desktop.appWindows);
  }
  return desktop;
}

void stopDesktop(Desktop& desktop) {
  if (auto connection = activeConnection()) connection->setLostHandler(nullptr);
  if (desktop.appWindows) {
    setAppWindowHost(nullptr);
    desktop.appWindows->stop();
    desktop.appWindows.reset();
  }
  services::stopDesktopServices();
  stopBackend();
}

}  // namespace desk::display
