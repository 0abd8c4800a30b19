// Follows the X server's screen after start-up: a RandR change (a monitor added, removed, resized
// or turned) or a new work area (_NET_WORKAREA, _NET_CURRENT_DESKTOP on the root window) hands
// the monitors to the window model again, so windows and pages see the screen as it is now.
// It listens on the display's connection (the connection's event thread reads for it); a server
// that goes away ends its listening.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "desk/display/x11_connection.h"

namespace desk::display {

class ScreenWatcher {
 public:
  // `changed` runs on the connection's event thread after each burst of changes. Null, with
  // `error` saying why, when the server is gone or has no RandR.
  static std::unique_ptr<ScreenWatcher> start(std::shared_ptr<X11Connection> connection, std::function<void()> changed,
                                              std::string& error);
  ~ScreenWatcher();
  ScreenWatcher(const ScreenWatcher&) = delete;
  ScreenWatcher& operator=(const ScreenWatcher&) = delete;

  struct Impl;

 private:
  explicit ScreenWatcher(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace desk::display
