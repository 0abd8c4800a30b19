// The program's display, started once at start-up: the backend the environment chooses (the X
// server DISPLAY names, unless PELMORA_HEADLESS forces the headless model) and, on a display, the
// desktop's own services (tray, clipboard, reveal) and the browser app windows that show the
// webviews. Start-up learns only what it logs and the app windows' host it hands on.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "desk/display/app_windows.h"

namespace desk::display {

struct Desktop {
  std::string windows;  // where windows show, for the log: "X11" or "headless"
  std::string reason;   // why, in words a log line can carry
  std::string error;    // why a display named could not be reached (the program is then headless)
  // The host of the browser app windows while they show on a display; null headless.
  std::shared_ptr<AppWindows> appWindows;
};

// Starts what the environment asks for. A display that cannot be reached leaves everything
// headless and says why in `error`. `displayLost` is called once, on the display's event thread,
// should the X server go away while the program shows its windows on it. Without `withServices`
// the desktop's own services wait for startDesktopServices.
Desktop startDesktop(std::function<void()> displayLost = {}, bool withServices = true);
// Starts the desktop's own services (tray, clipboard, reveal: connections of their own to the
// display and to the session bus) where startDesktop left them for later: a start shows its
// first window without waiting for them. Nothing headless (also once stopDesktop has run), nor a
// second time.
void startDesktopServices();
// Ends what startDesktop started, in the reverse order, and returns to headless (also at exit).
void stopDesktop(Desktop& desktop);

// The window `hwnd` comes to the front on the display, as AppWindows::present says; headless,
// nothing happens.
void presentWindow(HWND hwnd, const std::string& startupId);

}  // namespace desk::display
