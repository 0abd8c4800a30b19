// Finding a browser window the engine opened: by the marker its page shows in the window's name
// at first, by the launch page it may still show, or as the browser's one window nobody has.
#include "desk/display/app_window_state.h"
#include "desk/display/app_window_times.h"

#include "desk/log.h"
#include "desk/web/app_window.h"

namespace desk::display {

// The one shown window of the browser that no entry has (0 when there are none or several):
// the page may have replaced the marker with its own title before it was seen.
XWindowId AppWindows::State::soleUnclaimedWindow(int pid, const std::string& title) {
  std::vector<XWindowId> free;
  for (XWindowId w : x->windowsOfProcess(pid)) {
    if (!x->mapped(w)) continue;
    if (!title.empty() && x->title(w) != title) continue;
    std::lock_guard lock(mutex);
    bool claimed = std::any_of(entries.begin(), entries.end(), [&](auto& e) { return e->xid == w; });
    if (!claimed) free.push_back(w);
  }
  return free.size() == 1 ? free.front() : 0;
}

bool AppWindows::State::findOnDisplay(const std::shared_ptr<Entry>& e, Clock::time_point now) {
  std::function<void()> ready;
  bool shownPainted = false;  // found now, after its page painted (painted() shows a window found)
  XWindowId xid;
  {
    std::lock_guard lock(mutex);
    xid = e->xid;
  }
  if (!xid) {
    int pid = e->window->browserProcessId();
    xid = x->findWindow(pid, e->window->marker());
    // The browser's launch window may load its launch page over the marker: still showing
    // that page, it is the first webview's.
    if (!xid) xid = soleUnclaimedWindow(pid, web::kAppLaunchPage);
    if (!xid && now - e->openedAt > kMarkerFor) xid = soleUnclaimedWindow(pid);
    if (xid) x->nameAfterClass(xid);
    // Another program's drag onto it comes to the display backend.
    if (xid && drops) drops->take(xid);
    std::lock_guard lock(mutex);
    if (xid) e->xid = xid;
    shownPainted = xid && showsWhenPainted(*e);
    if (xid || now - e->openedAt > kFindFor) {
      ready = std::move(e->ready);
      e->ready = nullptr;
    }
    if (!xid && ready) {
      logFormat(2, "display backend: the browser window %s was not found on the display",
                e->window->targetId().c_str());
    }
  }
  if (shownPainted) unveil(xid);
  // Found (or given up on): the webview goes to its owner now, and the window is read back from
  // the next check on.
  if (ready) {
    ready();
    return false;
  }
  return xid != 0;
}

}  // namespace desk::display
