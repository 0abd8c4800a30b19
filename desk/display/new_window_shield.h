// The browser makes the window it starts with where and as it likes (framed, named after its
// start page, at a place of its own) and shows it at once; the program finds that window only
// later, as its first webview's, and then places, frames and names it. Between the two the user
// would see a window that is not the program's, the largest and longest of the browser's.
//
// The shield keeps that window out of sight: the first top-level window of a watched process
// that is the size of a page is taken into a hidden window of the shield's own before the
// browser shows it, so the browser shows it in there and the window manager never sees it. The
// program finds it there, places, frames and names it, and then releases it: handed to the
// window manager, it shows for the first time as the program made it. The windows the browser
// makes after it are left alone, and so is a window the browser had shown already.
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

  // The first window `pid` makes from now on is held until released.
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
