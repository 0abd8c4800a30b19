// The program's button on a taskbar or dock: its progress bar and its call for attention, sent as
// the com.canonical.Unity.LauncherEntry "Update" signal for the program's desktop entry on the
// session bus (read by docks and taskbars that show launcher progress: Ubuntu's dock, Plank,
// KDE's task manager, Dash to Dock). The button is the application's, not a window's: the
// display backend sends the progress of the program's active window.
//
// Nobody may listen: the signal is sent all the same and nothing waits for an answer. Without a
// session bus nothing is sent (and the progress stays in the window model). Safe from any thread.
#pragma once

#include <memory>
#include <string>

namespace desk::display {

// The program's desktop entry, as the signal names it ("application://" and this).
inline constexpr const char* kDesktopEntryId = "pelmora.desktop";

class LauncherEntry {
 public:
  // `address` names the bus; empty: the session bus of the environment
  // (DBUS_SESSION_BUS_ADDRESS, else $XDG_RUNTIME_DIR/bus), never one started on demand.
  explicit LauncherEntry(std::string desktopId = kDesktopEntryId, std::string address = std::string());
  ~LauncherEntry();
  LauncherEntry(const LauncherEntry&) = delete;
  LauncherEntry& operator=(const LauncherEntry&) = delete;

  // Sends the state when it differs from the last one (progress from 0 to 1). False when it could
  // not be sent (no bus); it is tried again when the state changes.
  bool update(double progress, bool visible, bool urgent);

  struct State;

 private:
  std::unique_ptr<State> state_;
};

}  // namespace desk::display
