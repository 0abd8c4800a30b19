// What shows the window model's windows: one table of entries, in the model's own words. The model
// owns the table and calls it at the point its state changes, with what changed and the window as
// it is now; a display driver (the display backend's) implements it and does what that means on
// its screen, the null driver (the headless run, and every test without a display) does nothing.
//
// The entries are called in the order the changes were made, one at a time, with no lock of the
// model held, on the thread that made the change (or one delivering for several). An entry may
// read the model but must not wait for another thread; what the display reports back enters the
// model through `desk::display::report` (display_report.h), never through the entries.
//
// The driver is chosen once at start-up, when the display backend starts; nothing outside the
// display backend asks which one runs.
#pragma once

#include <memory>
#include <vector>

#include "desk/types.h"
#include "desk/window/window.h"

namespace desk::display {

class Driver {
 public:
  virtual ~Driver() = default;

  // A window was made, before its first message.
  virtual void created(const WindowSnapshot& window) { (void)window; }
  // A window is gone (after WM_NCDESTROY); `last` is how it was.
  virtual void destroyed(const WindowSnapshot& last) { (void)last; }
  // The window's rectangle moved or changed size (screen coordinates), or its client area within it.
  virtual void positionChanged(const WindowSnapshot& window, const RECT& before, const RECT& after) {
    (void)window, (void)before, (void)after;
  }
  // Its style or extended style changed, the minimised, maximised and disabled bits among them.
  virtual void styleChanged(const WindowSnapshot& window, DWORD styleBefore, DWORD exStyleBefore) {
    (void)window, (void)styleBefore, (void)exStyleBefore;
  }
  virtual void textChanged(const WindowSnapshot& window) { (void)window; }
  // It was shown (`visible`) or hidden.
  virtual void shown(const WindowSnapshot& window, bool visible) { (void)window, (void)visible; }
  // The program placed `hwnd` in the z-order after `insertAfter` (HWND_TOP, HWND_BOTTOM, ...),
  // activating it too when `activate`. `order` is the top-level windows front to back now.
  virtual void zOrderChanged(HWND hwnd, HWND insertAfter, bool activate, const std::vector<HWND>& order) {
    (void)hwnd, (void)insertAfter, (void)activate, (void)order;
  }
  // A layered window has a new frame or new alpha.
  virtual void layeredFrameChanged(const WindowSnapshot& window) { (void)window; }
  // The window became the active one.
  virtual void activated(HWND hwnd) { (void)hwnd; }
  // The window was painted: what it drew is in its bitmap now.
  virtual void painted(HWND hwnd) { (void)hwnd; }
  // What the window's frame and taskbar button show besides the above: owner, icons, system menu,
  // DPI, properties, and the attributes kept for its frame (dark mode, attention, progress).
  virtual void decorationsChanged(const WindowSnapshot& window) { (void)window; }
  // The window procedure passed on a system command the display carries out (SC_MOVE, SC_SIZE).
  virtual void systemCommand(HWND hwnd, WPARAM command) { (void)hwnd, (void)command; }
  // The mouse is captured by `hwnd` (null: released).
  virtual void captureChanged(HWND hwnd) { (void)hwnd; }
  // The screen's monitors or work areas changed (the model has taken the new ones).
  virtual void monitorsChanged() {}

  // The pointer, asked and moved by the model at once (GetCursorPos, SetCursorPos; called
  // directly, not in the order of the changes). False when the display cannot: the model's own
  // cursor stands.
  virtual bool cursorPosition(POINT& at) {
    (void)at;
    return false;
  }
  virtual bool moveCursor(POINT at) {
    (void)at;
    return false;
  }
};

// The headless run: nothing is on a screen.
class NullDriver final : public Driver {};

// The driver that runs (the null driver until start-up sets another). Setting null goes back to
// the null driver.
void setDriver(std::shared_ptr<Driver> driver);
std::shared_ptr<Driver> driver();
// Whether a driver other than the null one runs: the model then describes its changes to it.
bool driving();

}  // namespace desk::display
