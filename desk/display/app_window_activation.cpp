// Activation both ways: the window the program activates is activated on the display, and the
// window the display makes active (a click, a pager, another program) is followed by the desk
// windows, as a click on their own frame would activate them.
#include "desk/display/app_window_state.h"
#include "desk/window/display_report.h"

#include <unistd.h>

#include <algorithm>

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
  bool owed = false;
  {
    std::lock_guard lock(mutex);
    entry = byHwnd(hwnd);
    if (entry) xid = entry->xid;
    if (entry && entry->xid && entry->xid != lastActive) {
      activations.push_back(entry->xid);
      if (activations.size() > appwin::kAsksKept) activations.erase(activations.begin());
    }
    owed = entry && entry->keyboardOwed && IsWindowEnabled(hwnd);
  }
  if (!entry) return;
  {
    // The window manager has been asked to activate it (present): its answer shows it.
    std::lock_guard lock(mutex);
    if (entry->presenting && !owed) return;
  }
  // The window the display has active already is not asked for again, unless its page is owed
  // the keyboard (inputBack).
  if (!owed && xid && !x->lost() && x->activeWindow(x->hasWindowManager()) == xid) return;
  if (owed) {
    std::lock_guard lock(mutex);
    entry->keyboardOwed = false;
  }
  entry->window->activate();
}

// The browser takes an activation of its window that comes while the window's page takes no
// input as one that leaves the page without the keyboard, and taking input again does not give
// it back: keys typed reach nothing (the page's document has no focus) until the window is left
// and activated again, while the display shows the window active with the keyboard. A modal
// window's end races so: the owner's page takes input again as the window manager hands the
// activation back to the owner's window, and the browser may hear of the activation first. The
// page given its input back is owed the keyboard: once the display has its window active (now or
// later), the browser activates the window, after the input went back.
void AppWindows::State::inputBack(HWND hwnd) {
  {
    std::lock_guard lock(mutex);
    auto entry = byHwnd(hwnd);
    if (!entry) return;
    entry->keyboardOwed = true;
  }
  giveOwedKeyboard();
}

void AppWindows::State::giveOwedKeyboard() {
  {
    std::lock_guard lock(mutex);
    if (std::none_of(entries.begin(), entries.end(), [](auto& e) { return e->keyboardOwed; })) return;
  }
  if (x->lost()) return;
  const XWindowId active = x->activeWindow(x->hasWindowManager());
  std::shared_ptr<Entry> due;
  {
    std::lock_guard lock(mutex);
    for (auto& e : entries) {
      // Not while a modal window keeps it disabled again: it is owed the keyboard after that one.
      if (!e->keyboardOwed || !e->primary || !e->xid || e->xid != active || !e->hwnd || !IsWindowEnabled(e->hwnd))
        continue;
      e->keyboardOwed = false;
      due = e;
    }
  }
  if (due) due->window->activate();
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
  {
    // The window manager has been asked to bring it forward (present): its answer shows it.
    std::lock_guard lock(mutex);
    if (entry->presenting) return;
  }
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

void AppWindows::State::endPresenting(const std::shared_ptr<Entry>& e, bool shownThere) {
  HWND hwnd;
  {
    std::lock_guard lock(mutex);
    if (!e->presenting || !shownThere || !e->xid || e->xid != lastActive) return;
    hwnd = e->hwnd;
  }
  if (!hwnd || IsIconic(hwnd) || !IsWindowVisible(hwnd)) return;
  std::lock_guard lock(mutex);
  e->presenting = false;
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
  // The window that the window manager was asked to bring forward is active on the display: shown
  // there, as the window manager activates only a window it shows.
  std::shared_ptr<Entry> presented;
  bool asked = false;
  {
    std::lock_guard lock(mutex);
    if (active == lastActive) return;
    lastActive = active;
    for (auto& e : entries) {
      if (e->presenting && e->xid == active) presented = e;
    }
    if (auto at = std::find(activations.begin(), activations.end(), active); at != activations.end()) {
      activations.erase(activations.begin(), at + 1);
      asked = true;
    } else {
      // The user's choice: what the program asked before it is overtaken.
      activations.clear();
      for (auto& e : entries) {
        if (e->xid != active) e->presenting = false;
      }
      for (auto& e : entries) {
        if (!e->xid || !e->window) continue;
        if (e->xid == active) {
          ours = true;
          if (e->primary) target = e->hwnd;
        }
      }
    }
  }
  if (presented) endPresenting(presented, true);
  if (asked) return;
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
