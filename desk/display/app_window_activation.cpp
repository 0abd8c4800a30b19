// Activation both ways: the window the program activates is activated on the display, and the
// window the display makes active (a click, a pager, another program) is followed by the desk
// windows, as a click on their own frame would activate them.
#include "desk/display/app_window_state.h"
#include "desk/window/display_report.h"

#include <unistd.h>

#include "desk/window/window.h"

namespace desk::display {

void AppWindows::State::activated(HWND hwnd) {
  // The program follows the display's activation of the window: the display made it, and asking
  // the browser again could only undo what the person did since (carried out after a minimise of
  // theirs, it would show the window again).
  if (followingDisplay(hwnd)) return;
  // A hidden window is activated on the display once it shows: the browser would show its window
  // at once, before its page asked for it.
  if (!IsWindowVisible(hwnd)) return;
  std::shared_ptr<Entry> entry;
  XWindowId xid = 0;
  {
    std::lock_guard lock(mutex);
    entry = byHwnd(hwnd);
    if (entry) xid = entry->xid;
    if (entry && entry->xid && entry->xid != lastActive) {
      activations.push_back(entry->xid);
      if (activations.size() > appwin::kAsksKept) activations.erase(activations.begin());
    }
  }
  if (!entry) return;
  // The window the display has active already is not asked for again.
  if (xid && !x->lost() && x->activeWindow(x->hasWindowManager()) == xid) return;
  entry->window->activate();
}

// The program brought a shown window to the top and activated it (a later start handed over
// to this one, a page asked for its window): the display shows it too. A minimise of the
// user's that the watch has not taken yet, or a restore the browser has not followed yet, would
// otherwise leave it minimised on the display while the window counts as shown.
void AppWindows::State::broughtForward(HWND hwnd) {
  std::shared_ptr<Entry> entry;
  XWindowId xid = 0;
  {
    std::lock_guard lock(mutex);
    entry = byHwnd(hwnd);
    if (entry) xid = entry->xid;
  }
  if (!entry || !xid || x->lost() || IsIconic(hwnd) || !IsWindowVisible(hwnd)) return;
  if (appwin::stateFromX(x->states(xid)) != web::WindowState::minimized) return;
  auto snapshot = windowSnapshot(hwnd);
  if (!snapshot) return;
  {
    std::lock_guard lock(mutex);
    entry->state = web::WindowState::minimized;  // as the display shows it: placed afresh below
  }
  applyToBrowser(entry, *snapshot);
  entry->window->activate();
}

// The window the display made active: when it changed to one of these windows (or away from
// them to a window of another program), the desk windows follow, as a click would activate
// them. A change to a window the program activated itself is the display catching up.
void AppWindows::State::takeDisplayActivation() {
  if (x->lost()) return;
  bool managed = x->hasWindowManager();
  XWindowId active = x->activeWindow(managed);
  HWND target = nullptr, current = GetForegroundWindow();
  bool ours = false;
  {
    std::lock_guard lock(mutex);
    if (active == lastActive) return;
    lastActive = active;
    if (auto asked = std::find(activations.begin(), activations.end(), active); asked != activations.end()) {
      activations.erase(activations.begin(), asked + 1);
      return;
    }
    // The user's choice: what the program asked before it is overtaken.
    activations.clear();
    for (auto& e : entries) {
      if (!e->xid || !e->window) continue;
      if (e->xid == active) {
        ours = true;
        if (e->primary) target = e->hwnd;
      }
    }
  }
  if (target && !IsWindowEnabled(target)) {
    // A disabled window is not activated: its enabled popup (a modal window over it) is, as a
    // click on the owner of a modal dialog brings the dialog forward.
    std::shared_ptr<Entry> popup;
    {
      std::lock_guard lock(mutex);
      for (auto& e : entries) {
        if (!e->primary || !e->hwnd || e->hwnd == target) continue;
        if (GetWindow(e->hwnd, GW_OWNER) == target && IsWindowEnabled(e->hwnd) && IsWindowVisible(e->hwnd)) popup = e;
      }
    }
    if (popup) {
      popup->window->activate();
      report(Report{Report::Kind::Activated, popup->hwnd});
    }
    return;
  }
  if (target) {
    if (target != current) report(Report{Report::Kind::Activated, target});
    return;
  }
  if (ours || !current || !active) return;
  // Another program's window took the activation; this process's own windows (dialogs, menus)
  // and its browser's do not count. The window's own process is read: the window manager's list
  // of windows can lag a window it has just activated.
  const int pid = x->processOf(active);
  if (pid > 0 && (pid == ::getpid() || appwin::childOfThisProcess(pid))) return;
  bool shown;
  {
    std::lock_guard lock(mutex);
    shown = byHwnd(current) != nullptr;
  }
  if (shown) report(Report{Report::Kind::Deactivated, current});
}

}  // namespace desk::display
