// What the program told a browser window (its place and show state) against what the X server
// shows of it: a change on the way to something the browser was told and has not shown yet is
// the browser catching up; any other change is the user's doing. No time decides it.
#pragma once

#include <optional>
#include <vector>

#include "desk/web/app_window.h"

namespace desk::display {

struct Placement {
  web::WindowState state = web::WindowState::normal;
  web::Rect rect;  // for the normal state
};

// `asks` holds the placements the browser was told and has not shown yet, oldest first. The X
// server showed `before` and now shows `now`, a change (of the state, or of the rectangle in the
// normal state). True when it is the browser on its way to one of the asks: the asks before that
// one are done with (passed), and that one too (with the same asked again right after it) when
// `now` is it. A new place in the normal state while a maximised or full-screen state is still to
// come is on the way to that state. False leaves `asks` as they were.
bool catchingUp(std::vector<Placement>& asks, const Placement& before, const Placement& now);

// What the user did by a change the browser was not on its way to, for the program's window in
// `program`: a show state, when the state the display shows changed to another than the window's
// (a full screen of the display's own is not the window's); else a place, when the window is in the
// normal state on both sides and the display shows it elsewhere. A change of the place alone never
// changes the state. A full screen of the program's that the display left (to a normal or maximised
// state) is `leftFullScreen`; the window then takes the place the display gives it in the normal
// state (see leftFullScreenTo).
struct UsersDoing {
  std::optional<web::WindowState> state;
  std::optional<web::Rect> place;
  bool leftFullScreen = false;
};
UsersDoing usersDoing(const Placement& before, const Placement& now, const Placement& program);

// Where a window the display took out of full screen is going, read at `now`: the window manager
// puts it back where it was before (`was`, its place in the normal state), and may be read half-way
// there, moved and not sized yet or sized and not moved; then it is going to `was`. Anywhere else,
// the window manager put it there.
web::Rect leftFullScreenTo(const web::Rect& was, const web::Rect& now);

// The first sight of a window: the asks up to the first one it shows already are done with.
void firstSight(std::vector<Placement>& asks, const Placement& now);

}  // namespace desk::display
