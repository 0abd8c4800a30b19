/*
 * Turns what a display reports into a posted message, an injected input event or a window move. It
 * also keeps a per-thread marker of the window whose reported activation is being carried out,
 * which FollowingDisplay sets for a scope and followingDisplay reads on that same thread.
 */
#include "desk/window/display_report.h"

#include "desk/window/message.h"

namespace desk::display {

namespace {
thread_local HWND t_following = nullptr;
}  // namespace

bool followingDisplay(HWND hwnd) { return hwnd && t_following == hwnd; }

FollowingDisplay::FollowingDisplay(HWND hwnd) : before_(t_following) { t_following = hwnd; }

// Puts back the value saved at construction, so nested scopes have to end in reverse order of
// their start.
FollowingDisplay::~FollowingDisplay() { t_following = before_; }

UINT activationReportMessage() {
  static const UINT message = RegisterWindowMessage(u"PelmoraDisplayActivation");
  return message;
}

bool report(const Report& what) {
  switch (what.kind) {
    case Report::Kind::Input:
      return injectInput(what.input);
    case Report::Kind::Activated:
    case Report::Kind::Deactivated:
      return PostMessage(what.hwnd, activationReportMessage(), what.kind == Report::Kind::Activated ? 1 : 0, 0) != 0;
    case Report::Kind::Moved:
      return SetWindowPos(what.hwnd, nullptr, what.rect.left, what.rect.top, what.rect.right - what.rect.left,
                          what.rect.bottom - what.rect.top, SWP_NOZORDER | SWP_NOACTIVATE) != 0;
    case Report::Kind::Command:
      return PostMessage(what.hwnd, WM_SYSCOMMAND, what.command, 0) != 0;
    case Report::Kind::Close:
      return PostMessage(what.hwnd, WM_SYSCOMMAND, SC_CLOSE, 0) != 0;
  }
  return false;
}

}  // namespace desk::display
