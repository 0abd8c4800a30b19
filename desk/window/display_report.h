// The one way back in: what a display reports a person did to its windows enters the window model
// here, as the messages a window gets when a person does it, so the window procedure runs as usual
// and tests (through the test controller's input) and real users take the same road.
//
// Safe from any thread, and never waits for a window's thread: what must run there is posted.
#pragma once

#include "desk/types.h"
#include "desk/window/window.h"

namespace desk::display {

struct Report {
  enum class Kind {
    Input,        // pointer, wheel, key or character: `input`, as the test controller injects it
    Activated,    // the display made `hwnd` the active window (a click, the window manager)
    Deactivated,  // the display activated a window of another program while `hwnd` was ours
    Moved,        // the display moved or sized `hwnd` to `rect` (screen coordinates)
    Command,      // a show state the display put `hwnd` in: SC_MINIMIZE, SC_MAXIMIZE, SC_RESTORE
    Close,        // the display's close button (or WM_DELETE_WINDOW) for `hwnd`
  };
  Kind kind = Kind::Input;
  HWND hwnd = nullptr;
  InputEvent input{};
  RECT rect{};
  WPARAM command = 0;
};

// False when nothing received it (no such window, input swallowed or with no target).
bool report(const Report& what);

// The message that carries an activation report to the window's own thread, where the model
// activates it (wParam 1) or lets the foreground go to another program (wParam 0).
UINT activationReportMessage();

}  // namespace desk::display
