// Z-order, activation, focus, capture and enabling.
#include <algorithm>

#include "desk/detail/display_model.h"
#include "desk/detail/queue.h"
#include "desk/detail/window_internals.h"
#include "desk/window/display_report.h"
#include "desk/window/message.h"
#include "desk/window/thread.h"
#include "desk/window/window_parts.h"

namespace desk {
namespace detail {

namespace {

// A handle that no longer resolves counts as not topmost, so callers can pass handles straight
// from g.top.
bool topmostLocked(HWND h) {
  auto w = findLocked(h);
  return w && (w->exStyle & WS_EX_TOPMOST);
}

// Keeps each owned window in front of its owner.
void ownedAboveOwnersLocked() {
  // Index 0 of g.top is the front. An owned window found behind its owner is lifted into the
  // owner's slot, which pushes the owner back one. With B owned by A, [A, B] becomes [B, A]. One
  // move can leave another pair out of order, so the scan repeats until a pass moves nothing, for
  // at most four passes.
  Globals& g = globals();
  for (int pass = 0; pass < 4; ++pass) {
    bool moved = false;
    for (size_t i = 0; i < g.top.size(); ++i) {
      auto w = findLocked(g.top[i]);
      if (!w || !w->owner) continue;
      auto ownerIt = std::find(g.top.begin(), g.top.end(), w->owner);
      if (ownerIt == g.top.end()) continue;
      size_t ownerIndex = static_cast<size_t>(ownerIt - g.top.begin());
      if (i < ownerIndex) continue;
      // The owned window takes on the topmost bit along with the slot; otherwise a non-topmost
      // window would sit inside the topmost band and bandEndLocked would stop at it.
      if (topmostLocked(w->owner)) w->exStyle |= WS_EX_TOPMOST;
      HWND h = g.top[i];
      g.top.erase(g.top.begin() + static_cast<long>(i));
      g.top.insert(g.top.begin() + static_cast<long>(ownerIndex), h);
      moved = true;
    }
    if (!moved) break;
  }
}

// Returns how many topmost windows lead the list, which is also the index where the first ordinary
// window belongs. This relies on the topmost windows being kept together at the front.
size_t bandEndLocked() {
  Globals& g = globals();
  size_t i = 0;
  while (i < g.top.size() && topmostLocked(g.top[i])) ++i;
  return i;
}

}  // namespace

// Places the window in the z-order; returns whether the order changed.
bool reorderLocked(Win& w, HWND after, bool owned) {
  // The caller must hold g.m. A child moves among its parent's children; a top-level window moves
  // in g.top, where topmost windows stay ahead of the others. The result compares the whole list,
  // so it also counts owned windows shifted along, but not a change of WS_EX_TOPMOST that leaves
  // the order as it was.
  Globals& g = globals();
  if (w.messageOnly) return false;
  std::shared_ptr<Win> parent = w.parent ? findLocked(w.parent) : nullptr;
  if (w.parent && !parent) return false;
  std::vector<HWND>& list = parent ? parent->children : g.top;
  std::vector<HWND> before = list;
  auto it = std::find(list.begin(), list.end(), w.hwnd);
  if (it == list.end()) return false;
  // The window is taken out before any position is worked out, so the indexes and the band size
  // below don't count it.
  list.erase(it);
  if (w.parent) {
    if (after == HWND_BOTTOM) {
      list.push_back(w.hwnd);
    } else if (after == HWND_TOP || after == HWND_TOPMOST || after == HWND_NOTOPMOST) {
      // Children have no topmost band: all three values just mean the front, and the style bit is
      // left alone.
      list.insert(list.begin(), w.hwnd);
    } else {
      // If the sibling to follow isn't in the list, the window goes to the front.
      auto a = std::find(list.begin(), list.end(), after);
      list.insert(a == list.end() ? list.begin() : a + 1, w.hwnd);
    }
    return list != before;
  }
  // The bit must be settled before the position is chosen, as it decides which side of the band
  // the window may land on. HWND_TOP and a specific window leave it unchanged.
  if (after == HWND_TOPMOST) w.exStyle |= WS_EX_TOPMOST;
  if (after == HWND_NOTOPMOST || after == HWND_BOTTOM) w.exStyle &= ~WS_EX_TOPMOST;
  size_t band = bandEndLocked();
  size_t pos;
  bool top = (w.exStyle & WS_EX_TOPMOST) != 0;
  if (after == HWND_BOTTOM) {
    pos = list.size();
  } else if (after == HWND_TOP || after == HWND_TOPMOST || after == HWND_NOTOPMOST) {
    // An ordinary window brought to the top stops below the topmost ones. Moving N2 in [T1, T2,
    // N1, N2] gives band 2 and position 2, so the result is [T1, T2, N2, N1].
    pos = top ? 0 : band;
  } else {
    auto a = std::find(list.begin(), list.end(), after);
    pos = a == list.end() ? (top ? 0 : band) : static_cast<size_t>(a - list.begin()) + 1;
    // Keeps the window on its own side of the band whatever it was asked to follow. Placing
    // ordinary N2 after T1 in [T1, T2, N1] gives position 1, raised to 2; a topmost window placed
    // after N1 is pulled back from 3 to 2.
    pos = top ? std::min(pos, band) : std::max(pos, band);
  }
  list.insert(list.begin() + static_cast<long>(std::min(pos, list.size())), w.hwnd);
  (void)owned;
  ownedAboveOwnersLocked();
  return list != before;
}

void removeFromZLocked(HWND hwnd) {
  auto& t = globals().top;
  t.erase(std::remove(t.begin(), t.end(), hwnd), t.end());
}

// Clears the handle from the input state of every thread, as well as from the global foreground
// and capture. It only edits state and sends no messages. The caller must hold g.m.
void dropWindowInputLocked(HWND hwnd) {
  Globals& g = globals();
  for (auto& [t, in] : g.input) {
    if (in.active == hwnd) in.active = nullptr;
    if (in.focus == hwnd) in.focus = nullptr;
  }
  if (g.foreground == hwnd) g.foreground = nullptr;
  if (g.capture == hwnd) g.capture = nullptr;
}

void activate(HWND hwnd, bool foreground) {
  Globals& g = globals();
  // The calling thread's input entry is the one changed, so this has to run on the thread that
  // owns hwnd. State is updated under the lock first and the messages go out afterwards: their
  // handlers may call functions here that take g.m, which is not recursive.
  DWORD self = GetCurrentThreadId();
  HWND old = nullptr;
  HWND prevForeground = nullptr;
  bool zChanged = false;
  {
    std::lock_guard<std::mutex> guard(g.m);
    auto w = findLocked(hwnd);
    if (!w || w->parent || w->messageOnly) return;
    ThreadInput& in = g.input[self];
    old = in.active;
    prevForeground = g.foreground;
    // Nothing to do only if the window is already active and is also the foreground window or
    // wasn't asked to be. An active window can still go on to gain the foreground.
    if (old == hwnd && (!foreground || prevForeground == hwnd)) return;
    in.active = hwnd;
    if (foreground) g.foreground = hwnd;
    zChanged = reorderLocked(*w, HWND_TOP, true);
  }
  if (zChanged) emitZOrder();
  // Foreground coming from another thread (or from outside: none) tells this thread's window with
  // WM_ACTIVATEAPP after the other thread's window has been told it lost it.
  DWORD prevThread = prevForeground ? threadOf(prevForeground) : 0;
  bool appChange = foreground && prevForeground != hwnd && (!prevForeground || prevThread != self);
  // A previous foreground window that is also this thread's old active window is left to the block
  // further down, so it isn't told twice.
  if (appChange && prevForeground && prevThread && prevForeground != old) {
    {
      std::lock_guard<std::mutex> guard(g.m);
      ThreadInput& other = g.input[prevThread];
      // The lock was released in between, so the other thread may have activated another window by
      // now; its entry is cleared only if it still names the one losing the foreground.
      if (other.active == prevForeground) other.active = nullptr;
    }
    SendMessage(prevForeground, WM_NCACTIVATE, 0, 0);
    SendMessage(prevForeground, WM_ACTIVATE, WA_INACTIVE, reinterpret_cast<LPARAM>(hwnd));
    SendMessage(prevForeground, WM_ACTIVATEAPP, 0, static_cast<LPARAM>(self));
  }
  if (appChange) SendMessage(hwnd, WM_ACTIVATEAPP, 1, static_cast<LPARAM>(prevThread));
  // The messages above can run handlers that destroy the old window, so it is checked again.
  if (old && old != hwnd && IsWindow(old)) {
    SendMessage(old, WM_NCACTIVATE, 0, 0);
    SendMessage(old, WM_ACTIVATE, WA_INACTIVE, reinterpret_cast<LPARAM>(hwnd));
  }
  // The window was already active in its thread and only gained the foreground, so WM_ACTIVATEAPP
  // is all it gets.
  if (old == hwnd) return;
  // The display is told, unless this is the display's own activation followed (whichever thread
  // delivers the call).
  const HWND followed = display::followingDisplay(hwnd) ? hwnd : nullptr;
  drive(hwnd, [followed](display::Driver& d, const WindowEvent& e) {
    display::FollowingDisplay following(followed);
    d.activated(e.hwnd);
  });
  SendMessage(hwnd, WM_NCACTIVATE, 1, 0);
  SendMessage(hwnd, WM_ACTIVATE, WA_ACTIVE, reinterpret_cast<LPARAM>(old));
}

}  // namespace detail

using namespace detail;

// ---- z-order, activation, focus, capture -------------------------------------------------------

BOOL BringWindowToTop(HWND hwnd) {
  return SetWindowPos(hwnd, HWND_TOP, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE);
}

BOOL SetForegroundWindow(HWND hwnd) {
  auto w = findWindow(hwnd);
  if (!w) return 0;
  HWND root = GetAncestor(hwnd, GA_ROOT);
  // Carried on to the window's own thread when it is another's.
  const HWND followed = display::followingDisplay(hwnd) ? root : nullptr;
  // activate() works on the calling thread's input entry, so it is run on the root's owner. A
  // child handle activates its top-level window, and the result says only whether the call was run
  // there, not whether anything changed.
  return runOnOwner(root, [root, followed]() -> LRESULT {
    display::FollowingDisplay following(followed);
    activate(root, true);
    return 1;
  }, nullptr) ? 1 : 0;
}

HWND GetForegroundWindow() {
  std::lock_guard<std::mutex> guard(globals().m);
  return globals().foreground;
}

HWND GetActiveWindow() {
  std::lock_guard<std::mutex> guard(globals().m);
  // Uses find rather than operator[], so that merely asking doesn't create an input entry for the
  // thread.
  auto it = globals().input.find(GetCurrentThreadId());
  return it == globals().input.end() ? nullptr : it->second.active;
}

HWND SetActiveWindow(HWND hwnd) {
  auto w = findWindow(hwnd);
  if (!w) return nullptr;
  if (w->thread != GetCurrentThreadId()) return nullptr;
  HWND old = GetActiveWindow();
  // The foreground is taken only if this thread already had it or nobody does. If another thread's
  // window is in front, just this thread's active window changes. The previous handle is read
  // before activate() overwrites it.
  activate(GetAncestor(hwnd, GA_ROOT), GetForegroundWindow() == old || !GetForegroundWindow());
  return old;
}

HWND GetFocus() {
  std::lock_guard<std::mutex> guard(globals().m);
  auto it = globals().input.find(GetCurrentThreadId());
  return it == globals().input.end() ? nullptr : it->second.focus;
}

HWND SetFocus(HWND hwnd) {
  Globals& g = globals();
  DWORD self = GetCurrentThreadId();
  if (hwnd) {
    auto w = findWindow(hwnd);
    if (!w) return nullptr;
    if (w->thread != self) {
      // Focus is per thread: another thread's window cannot take this thread's focus.
      SetLastError(ERROR_ACCESS_DENIED);
      return nullptr;
    }
    if (!IsWindowEnabled(hwnd)) return nullptr;
    HWND root = GetAncestor(hwnd, GA_ROOT);
    // Focus belongs inside the active top-level window, so its root is activated first, taking the
    // foreground too. activate() itself leaves the focus field alone.
    if (GetActiveWindow() != root) activate(root, true);
    // Handlers run during activation may have destroyed the window.
    if (!IsWindow(hwnd)) return nullptr;
  }
  HWND old;
  {
    std::lock_guard<std::mutex> guard(g.m);
    ThreadInput& in = g.input[self];
    // Read after activation, so a focus change made by a handler on the way is the one seen here.
    // The field is set before the messages go out, so GetFocus already reports the new window
    // inside WM_KILLFOCUS.
    old = in.focus;
    if (old == hwnd) return old;
    in.focus = hwnd;
  }
  if (old && IsWindow(old)) SendMessage(old, WM_KILLFOCUS, reinterpret_cast<WPARAM>(hwnd), 0);
  // Checked again because the WM_KILLFOCUS handler could have destroyed the window gaining focus.
  // With a null hwnd only the loser is told.
  if (hwnd && IsWindow(hwnd)) SendMessage(hwnd, WM_SETFOCUS, reinterpret_cast<WPARAM>(old), 0);
  return old;
}

HWND GetCapture() {
  std::lock_guard<std::mutex> guard(globals().m);
  return globals().capture;
}

HWND SetCapture(HWND hwnd) {
  if (!findWindow(hwnd)) return nullptr;
  HWND old;
  {
    // Unlike focus, capture is one value shared by all threads, so this can take it from another
    // thread's window.
    std::lock_guard<std::mutex> guard(globals().m);
    old = globals().capture;
    globals().capture = hwnd;
  }
  // Setting capture to the window that already has it notifies nobody. Otherwise the display hears
  // first, then the loser, which gets the new holder in lParam.
  if (old != hwnd) drive(hwnd, [](display::Driver& d, const WindowEvent& e) { d.captureChanged(e.hwnd); });
  if (old && old != hwnd) SendMessage(old, WM_CAPTURECHANGED, 0, reinterpret_cast<LPARAM>(hwnd));
  return old;
}

BOOL ReleaseCapture() {
  HWND old;
  {
    std::lock_guard<std::mutex> guard(globals().m);
    old = globals().capture;
    globals().capture = nullptr;
  }
  if (old) drive(nullptr, [](display::Driver& d, const WindowEvent&) { d.captureChanged(nullptr); });
  if (old) SendMessage(old, WM_CAPTURECHANGED, 0, 0);
  return 1;
}

BOOL EnableWindow(HWND hwnd, BOOL enable) {
  LRESULT r = 0;
  // Runs on the owner thread because SetFocus(nullptr) below clears the calling thread's focus.
  // The answer is whether the window was disabled before, carried back through r.
  bool ok = runOnOwner(hwnd, [&]() -> LRESULT {
    Globals& g = globals();
    bool wasDisabled;
    bool focusInside = false;
    {
      std::lock_guard<std::mutex> guard(g.m);
      auto w = findLocked(hwnd);
      if (!w) return 0;
      wasDisabled = (w->style & WS_DISABLED) != 0;
      // Already in the requested state: no message and no display call. Enabling an enabled window
      // compares false with false and returns 0.
      if (wasDisabled == !enable) return wasDisabled ? 1 : 0;
      if (enable) w->style &= ~WS_DISABLED;
      else w->style |= WS_DISABLED;
      HWND focus = g.input[w->thread].focus;
      // Disabling a window also takes focus from its descendants. It is only noted here, as
      // SetFocus takes the same lock.
      focusInside = !enable && (focus == hwnd || isChildLocked(hwnd, focus));
    }
    if (focusInside) SetFocus(nullptr);
    if (!enable && GetCapture() == hwnd) ReleaseCapture();
    SendMessage(hwnd, WM_ENABLE, enable ? 1 : 0, 0);
    emitChanged(hwnd, [enable](display::Driver& d, const WindowEvent& e) {
      // The state already holds the new style, so the previous one is rebuilt by flipping
      // WS_DISABLED back: if the window was just enabled, the bit must have been set before.
      d.styleChanged(*e.state, enable ? (e.state->style | WS_DISABLED) : (e.state->style & ~WS_DISABLED),
                     e.state->exStyle);
    });
    return wasDisabled ? 1 : 0;
  }, &r);
  return ok && r ? 1 : 0;
}

// Reads just this window's own bit; a disabled parent does not make it report disabled.
BOOL IsWindowEnabled(HWND hwnd) {
  auto w = find(hwnd);
  if (!w) return 0;
  std::lock_guard<std::mutex> guard(globals().m);
  return (w->style & WS_DISABLED) ? 0 : 1;
}

}  // namespace desk
