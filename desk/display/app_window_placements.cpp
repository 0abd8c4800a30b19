#include "desk/display/app_window_placements.h"

namespace desk::display {

namespace {

bool shows(const Placement& ask, const Placement& now) {
  return now.state == ask.state && (now.state != web::WindowState::normal || now.rect == ask.rect);
}

}  // namespace

bool catchingUp(std::vector<Placement>& asks, const Placement& before, const Placement& now) {
  const bool stateChanged = now.state != before.state;
  for (size_t i = 0; i < asks.size(); ++i) {
    const Placement& ask = asks[i];
    bool onTheWay;
    if (stateChanged) {
      onTheWay = ask.state == now.state;
    } else if (ask.state == web::WindowState::maximized || ask.state == web::WindowState::fullscreen) {
      // The window manager's geometry for the state may come before the state itself.
      onTheWay = true;
    } else if (ask.state != web::WindowState::normal) {
      onTheWay = false;
    } else {
      // The place and the size may come one after the other: each part that changed is the
      // asked one.
      const web::Rect& r = now.rect;
      const web::Rect& b = before.rect;
      const bool moved = r.x != b.x || r.y != b.y;
      const bool sized = r.width != b.width || r.height != b.height;
      onTheWay = (!moved || (r.x == ask.rect.x && r.y == ask.rect.y)) &&
                 (!sized || (r.width == ask.rect.width && r.height == ask.rect.height));
    }
    if (!onTheWay) continue;
    asks.erase(asks.begin(), asks.begin() + static_cast<long>(i) + (shows(ask, now) ? 1 : 0));
    return true;
  }
  return false;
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
