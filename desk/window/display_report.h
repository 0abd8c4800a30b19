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

// While the model carries out an activation the display reported, on the thread that carries it
// out: the display has that window active already. The model's activation is then not asked of
// the display again; asked late (the person minimised the window or went to another meanwhile),
// it would undo what the person did after.
bool followingDisplay(HWND hwnd);
class FollowingDisplay {
 public:
  // `hwnd` null: nothing followed (a scope taken as it may or may not be).
  explicit FollowingDisplay(HWND hwnd);
  ~FollowingDisplay();
  FollowingDisplay(const FollowingDisplay&) = delete;
  FollowingDisplay& operator=(const FollowingDisplay&) = delete;

 private:
  HWND before_;
};

}  // namespace desk::display
