// The driver's entries of the display's app windows: what the program does to a window that hosts
// a webview (its place, show state, text, frame, "topmost") is applied to its browser window.
#include "desk/display/app_window_state.h"
#include "desk/display/app_window_times.h"
#include "desk/window/display_report.h"

#include "desk/detail/codec.h"
#include "desk/window/attributes.h"
#include "desk/window/window.h"

namespace desk::display {

void AppWindows::State::created(const WindowSnapshot& window) {
  if (!(window.style & WS_CHILD) && !window.messageOnly) {
    std::lock_guard lock(mutex);
    newcomers.push_back({window.hwnd, Clock::now()});
  }
  bindHandedOver(window);
}

void AppWindows::State::destroyed(const WindowSnapshot& last) {
  hints->forget(last.hwnd);
  bool started;
  {
    std::lock_guard lock(mutex);
    started = startAwaited && startWindow && last.hwnd == startWindow;
  }
  if (started) endFirstPicture();
  std::lock_guard lock(mutex);
  std::erase_if(newcomers, [&](const Newcomer& n) { return n.hwnd == last.hwnd; });
  for (auto& e : entries) {
    if (e->hwnd == last.hwnd) e->hwnd = nullptr;
  }
}

void AppWindows::State::zOrderChanged(HWND hwnd, HWND insertAfter, bool activate, const std::vector<HWND>&) {
  hints->placedInZOrder(hwnd, insertAfter);
  if (activate) broughtForward(hwnd);
  // Kept below the others or not: the display's hints are looked at again.
  recheckWindows();
}

void AppWindows::State::modelChanged(const WindowSnapshot& window) {
  std::shared_ptr<Entry> entry;
  {
    std::lock_guard lock(mutex);
    entry = byHwnd(window.hwnd);
  }
  if (!entry) return showFirstPictureFor(window);
  applyToBrowser(entry, window);
  // What the display shows besides (owner, hints, progress) is looked at again.
  recheckWindows();
}

void AppWindows::State::applyToBrowser(const std::shared_ptr<Entry>& entry, const WindowSnapshot& s) {
  web::Rect rect = appwin::toRect(s.window);
  web::WindowState state = !s.visible || s.iconic ? web::WindowState::minimized
                           : s.zoomed             ? web::WindowState::maximized
                                                  : web::WindowState::normal;
  std::string title = detail::utf16ToUtf8(s.text);
  bool frameless = appwin::frameless(s);
  bool above = (s.exStyle & WS_EX_TOPMOST) != 0;
  const bool fullShape = fullScreenShape(s);
  bool setTitle = false, setAbove = false, setFull = false;
  // Full screen is the display's to show: the browser is told the normal place (a minimised
  // window is shown there first), never a full screen of its own.
  bool placeBrowser = false;
  web::Rect browserRect = rect;
  web::WindowState browserState = state;
  XWindowId xid;
  // The browser was told nothing of the window yet, nor its properties written: it has what it
  // was made with (or it was left so while its window was hidden).
  bool firstTold = false, firstProperties = false, wasHeld = false, unveilNow = false, restoredByDisplay = false;
  {
    std::lock_guard lock(mutex);
    firstTold = !entry->placed;
    firstProperties = !entry->haveProperties;
    wasHeld = entry->heldHidden;
    const bool wasHidden = entry->placed && entry->state == web::WindowState::minimized;
    if (!entry->primary) state = web::WindowState::minimized;
    else if (state != web::WindowState::minimized && entry->fullScreen.wanted(fullShape)) {
      state = web::WindowState::fullscreen;
    }
    const bool leaving = entry->fullScreen.shown && state != web::WindowState::fullscreen && entry->xid;
    if (!entry->placed || state != entry->state || (state == web::WindowState::normal && rect != entry->rect)) {
      placeBrowser = state != web::WindowState::fullscreen && !leaving && !entry->placeWhenLeft;
      browserState = state;
      if (!placeBrowser && entry->state == web::WindowState::minimized && entry->placed) {
        placeBrowser = true;
        browserState = web::WindowState::normal;
        browserRect = entry->rect;
        entry->asks.push_back({browserState, browserRect});
      }
      // A new window still veiled that the program hides (the main window, until its page shows
      // it with its folder) stays as the browser made it, veiled, instead of minimised: restored
      // as it shows, the browser would set its shape anew and lift the veil over the page's last
      // frame before the page drew its shown window. Once its veil's time runs out it is minimised.
      if (placeBrowser && state == web::WindowState::minimized && entry->primary && !s.iconic &&
          (firstTold || wasHeld) && isVeiled(entry->xid)) {
        placeBrowser = false;
        entry->heldHidden = true;
        entry->rect = rect;  // where the browser made it (a hidden window is placed there once shown)
      }
      entry->placed = true;
      entry->state = state;
      if (state == web::WindowState::normal) entry->rect = rect;
      if (placeBrowser || state == web::WindowState::fullscreen) entry->asks.push_back({state, rect});
      while (entry->asks.size() > appwin::kAsksKept) entry->asks.erase(entry->asks.begin());
      // Restored as the window manager brings the window forward (present): the window manager
      // shows it, and the browser follows the display. Minimised, it is the browser's again.
      if (state == web::WindowState::minimized) entry->presenting = false;
      else if (entry->presenting && wasHidden && state != web::WindowState::fullscreen) restoredByDisplay = true;
    }
    if (leaving) {
      entry->placeWhenLeft = true;
      entry->leaveHeardBy = Clock::now() + kLeaveHeardWithin;
    }
    setTitle = title != entry->title;
    entry->title = title;
    setAbove = !entry->haveProperties || above != entry->above;
    entry->frameless = frameless;
    entry->above = above;
    xid = entry->xid;
    if (xid) entry->haveProperties = true;
    // Shown while still veiled: its page may have painted while it was hidden.
    if (state != web::WindowState::minimized) entry->heldHidden = false;
    unveilNow = wasHidden && state != web::WindowState::minimized && showsWhenPainted(*entry) && isVeiled(xid);
    // Its page is given the veil's whole time from when the program shows it: a page draws what
    // its shown window shows once shown (the main window's folder), which the veil's time, run
    // while the window was hidden, may have left too little time for on a busy machine.
    if ((wasHeld || wasHidden) && state != web::WindowState::minimized && !unveilNow) {
      for (auto& [veiled, until] : veils) {
        if (veiled == xid) until = std::max(until, Clock::now() + kVeilFor);
      }
    }
    const bool full = state == web::WindowState::fullscreen;
    if (xid && full != entry->fullScreen.shown) {
      entry->fullScreen.shown = full;
      setFull = true;
    }
  }
  // The window manager's hints first: a window that could not be minimised, maximised or
  // sized is let be so before the browser is told to.
  XWindowId active;
  HWND hwnd;
  {
    std::lock_guard lock(mutex);
    active = lastActive;
    hwnd = entry->primary ? entry->hwnd : nullptr;
  }
  if (hwnd) hints->show(hwnd, xid, entry->window.get(), active);
  if (setFull) {
    // What the server says of the window from the request on is its answer: noted before the
    // request goes.
    const unsigned long serial = x->nextSerial();
    {
      std::lock_guard lock(mutex);
      FullScreen& f = entry->fullScreen;
      if (state == web::WindowState::fullscreen) {
        f.enteredAt = serial;
        f.width = rect.width;
        f.height = rect.height;
        f.fullSizeSeen = false;
        f.leftAt = 0;
      } else {
        f.enteredAt = 0;
        f.leftAt = serial;
        f.leaveHeard = false;
      }
    }
    showFullScreen(*x, xid, state == web::WindowState::fullscreen);
  }
  // The owner on the display first: a window hidden (and so minimised by the browser) is let go
  // of its owner before, as the window manager would minimise the owner with it.
  if (hwnd && xid && !x->lost()) keepWithOwner(entry, hwnd, xid);
  // A new window kept veiled is not told the place and state it was made with, nor a "topmost"
  // it has already: the browser would set its shape anew and lift the veil (newcomers.cpp).
  if (placeBrowser && (firstTold || wasHeld) && browserState == web::WindowState::normal && madeAsTold(xid, browserRect))
    placeBrowser = false;
  if (placeBrowser && !restoredByDisplay) entry->window->place(browserRect, browserState);
  if (!xid) return;
  if (setTitle) x->setTitle(xid, title);
  if (setAbove && firstProperties && veiledAbove(xid, above)) setAbove = false;
  if (setAbove) x->setKeepAbove(xid, above);
  if (unveilNow) unveil(xid);
}

}  // namespace desk::display
