// What the program told a browser window (its place and show state) against what the X server
// shows of it: a change on the way to something the browser was told and has not shown yet is
// the browser catching up; any other change is the user's doing. No time decides it.
#pragma once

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
// one are done with (passed), and that one too when `now` is it. False leaves `asks` as they were.
bool catchingUp(std::vector<Placement>& asks, const Placement& before, const Placement& now);

// The first sight of a window: the asks up to the first one it shows already are done with.
void firstSight(std::vector<Placement>& asks, const Placement& now);

}  // namespace desk::display
