// The browser makes each of its windows where and as it likes (framed, named after its start
// page, at a place of its own) and shows it at once; the program finds the window only later and
// then places, frames and names it. Between the two the user would see a window that is not the
// program's.
//
// The shield keeps those windows out of sight: each new top-level window of a watched process is
// taken into a hidden window of the shield's own before the browser shows it, so the browser
// shows it in there and the window manager never sees it. The program finds it there, places,
// frames and names it, and then releases it: handed to the window manager, it shows for the
// first time as the program made it. A window the browser had shown already is left alone.
#pragma once

#include <memory>
#include <string>

#include "desk/display/x11_connection.h"

namespace desk::display {

class NewWindowShield {
 public:
  // Null, with `error` saying why, when the display cannot be reached.
  static std::unique_ptr<NewWindowShield> start(const std::string& displayName, std::string& error);
  ~NewWindowShield();
  NewWindowShield(const NewWindowShield&) = delete;
  NewWindowShield& operator=(const NewWindowShield&) = delete;

  // The top-level windows `pid` makes from now on are held until released.
  void watch(int pid);
  // A held window of `pid` whose name holds `marker` (0 when none).
  XWindowId find(int pid, const std::string& marker);
  bool holds(XWindowId window);
  // Hands a held window to the window manager where it stands, minimised when `iconic`. False
  // when the window is not held (any more).
  bool release(XWindowId window, bool iconic);
  // Asks the window manager to activate a window the shield released, as the user's choice: the
  // browser's own request can be refused as focus stealing while the window manager still counts
  // a window it showed moments ago as the one in use.
  void activate(XWindowId window);

  struct State;

 private:
  NewWindowShield() = default;
  std::unique_ptr<State> state_;
};

}  // namespace desk::display
