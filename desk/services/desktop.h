// The desktop's own services for a program whose windows show on a display: tray icons as
// StatusNotifierItems and the file manager on the session bus, the X11 CLIPBOARD on the display.
// Start-up starts them once, after the display backend; headless nothing is started and the
// models stay. A service that cannot start leaves its model in place and says why in one log line.
#pragma once

#include <string>

namespace desk::services {

// `busAddress` empty: the session bus of the environment.
void startDesktopServices(const std::string& displayName,
                          const std::string& busAddress = std::string());
// Hands the clipboard to a clipboard manager where one runs, takes the tray icons off the bus
// and puts the models back (also at exit).
void stopDesktopServices();

}  // namespace desk::services
