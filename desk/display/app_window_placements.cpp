#include "desk/display/app_window_placements.h"

namespace desk::display {

namespace {

bool shows(const Placement& ask, const Placement& now) {
  return now.state == ask.state && (now.state != web::WindowState::normal || now.rect == ask.rect);
}

}  // namespace

bool catchingUp(std::vector<Placement>& asks, const Placement& before, const Placement& now) {
  const bool stateChanged = now.state != before.state;
  // The place and the size may come one after the other: each part that changed is the asked one.
  auto towards = [&](const web::Rect& asked) {
    const web::Rect& r = now.rect;
    const web::Rect& b = before.rect;
    const bool moved = r.x != b.x || r.y != b.y;
    const bool sized = r.width != b.width || r.height != b.height;
    return (!moved || (r.x == asked.x && r.y == asked.y)) &&
           (!sized || (r.width == asked.width && r.height == asked.height));
  };
  auto pass = [&](size_t i) {
    // The asks before this one are passed; this one and the same asked again after it are done
    // with when shown.
    size_t passed = i;
    while (passed < asks.size() && shows(asks[passed], now)) ++passed;
    asks.erase(asks.begin(), asks.begin() + static_cast<long>(passed));
    return true;
  };
  for (size_t i = 0; i < asks.size(); ++i) {
    const Placement& ask = asks[i];
    if (stateChanged ? ask.state == now.state : ask.state == web::WindowState::normal && towards(ask.rect)) {
      return pass(i);
    }
  }
  if (stateChanged) return false;
  // The window manager's geometry for a maximised or full-screen state may come before the state.
  for (size_t i = 0; i < asks.size(); ++i) {
    if (asks[i].state == web::WindowState::maximized || asks[i].state == web::WindowState::fullscreen) return pass(i);
  }
  return false;
}

UsersDoing usersDoing(const Placement& before, const Placement& now, const Placement& program) {
  UsersDoing doing;
  if (program.state == web::WindowState::fullscreen && before.state == web::WindowState::fullscreen &&
      (now.state == web::WindowState::normal || now.state == web::WindowState::maximized)) {
    doing.leftFullScreen = true;
    if (now.state == web::WindowState::maximized) doing.state = now.state;
    else if (now.rect.width > 0 && now.rect.height > 0) doing.place = leftFullScreenTo(program.rect, now.rect);
    return doing;
  }
  if (now.state != before.state && now.state != program.state && now.state != web::WindowState::fullscreen) {
    doing.state = now.state;
  } else if (now.state == web::WindowState::normal && program.state == web::WindowState::normal &&
             now.rect != program.rect && now.rect.width > 0 && now.rect.height > 0) {
    doing.place = now.rect;
  }
  return doing;
}

web::Rect leftFullScreenTo(const web::Rect& was, const web::Rect& now) {
  if (was.width <= 0 || was.height <= 0) return now;
  const bool placed = now.x == was.x && now.y == was.y;
  const bool sized = now.width == was.width && now.height == was.height;
  return placed != sized ? was : now;
}

void firstSight(std::vector<Placement>& asks, const Placement& now) {
  for (size_t i = 0; i < asks.size(); ++i) {
    if (shows(asks[i], now)) {
      asks.erase(asks.begin(), asks.begin() + static_cast<long>(i) + 1);
      return;
    }
  }
}

}  // namespace desk::display
