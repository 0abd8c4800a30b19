// Follows the X server's screen after start-up: a RandR change (a monitor added, removed, resized
// or turned) or a new work area (_NET_WORKAREA, _NET_CURRENT_DESKTOP on the root window) hands
// the monitors to the window model again, so windows and pages see the screen as it is now.
// It has a connection of its own and one thread that sleeps in poll(); it ends by itself when the
// server goes away.
#pragma once

#include <functional>
#include <memory>
#include <string>

namespace desk::display {

class ScreenWatcher {
 public:
  // `changed` runs on the watcher's thread after each burst of changes. Null, with `error` saying
  // why, when the server cannot be reached or has no RandR.
  static std::unique_ptr<ScreenWatcher> start(const std::string& displayName, std::function<void()> changed,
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
