// Finding a browser window the engine opened: by the marker its page shows in the window's name
// at first, by the launch page it may still show, or as the browser's one window nobody has.
#include "desk/display/app_window_state.h"
#include "desk/display/app_window_times.h"

#include <algorithm>

#include "desk/detail/codec.h"
#include "desk/log.h"
#include "desk/window/window.h"
#include "desk/web/app_window.h"

namespace desk::display {

// The one shown window of the browser that no entry has (0 when there are none or several):
// the page may have replaced the marker with its own title before it was seen.
XWindowId AppWindows::State::soleUnclaimedWindow(int pid, const std::string& title) {
  std::vector<XWindowId> free;
  for (XWindowId w : x->windowsOfProcess(pid)) {
    if (!x->mapped(w)) continue;
    if (!title.empty() && browserName(w) != title) continue;
    std::lock_guard lock(mutex);
    bool claimed = std::any_of(entries.begin(), entries.end(), [&](auto& e) { return e->xid == w; });
    if (!claimed) free.push_back(w);
  }
  return free.size() == 1 ? free.front() : 0;
}

XWindowId AppWindows::State::markedWindow(int pid, const std::string& marker) {
  for (XWindowId w : x->windowsOfProcess(pid)) {
    {
      std::lock_guard lock(mutex);
      auto named = markersNamed.find(w);
      if (named != markersNamed.end() && named->second.find(marker) != std::string::npos) return w;
    }
    if (x->title(w).find(marker) != std::string::npos) return w;
  }
  return 0;
}

std::string AppWindows::State::browserName(XWindowId w) {
  {
    std::lock_guard lock(mutex);
    auto named = browserNames.find(w);
    if (named != browserNames.end()) return named->second;
  }
  return x->title(w);
}

void AppWindows::State::browserNamed(XWindowId w) {
  std::string own;
  HWND shows = nullptr;  // found, its properties not written yet
  {
    std::lock_guard lock(mutex);
    for (auto& e : entries) {
      if (e->xid != w || !e->primary) continue;
      if (e->haveProperties) own = e->title;
      else shows = e->hwnd;
    }
    if (own.empty() && !shows) {
      auto worn = std::find_if(framesWorn.begin(), framesWorn.end(), [&](const auto& f) { return f.first == w; });
      if (worn != framesWorn.end()) own = worn->second.title;
    }
  }
  if (shows) {
    if (auto snapshot = windowSnapshot(shows)) own = detail::utf16ToUtf8(snapshot->text);
  }
  // Another program's window is none of this one's business.
  if (own.empty()) {
    const int pid = x->processOf(w);
    if (pid <= 0 || !appwin::childOfThisProcess(pid)) return;
  }
  // The browser's name is read before the window's own goes over it (a write of the program's
  // own name is heard here too, and read as its own).
  const std::string named = x->title(w);
  if (!own.empty() && named == own && x->namedAs(w, own)) return;
  {
    std::lock_guard lock(mutex);
    // Only while the window is sought: a found window needs neither.
    const bool sought = std::none_of(entries.begin(), entries.end(), [&](auto& e) { return e->xid == w; });
    if (sought && named != own) {
      browserNames[w] = named;
      if (named.find(web::kWindowMarkerPrefix) != std::string::npos) markersNamed[w] = named;
    }
  }
  if (!own.empty()) x->setTitle(w, own);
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
    xid = markedWindow(pid, e->window->marker());
    // The browser's launch window may load its launch page over the marker: still showing
    // that page, it is the first webview's.
    if (!xid) xid = soleUnclaimedWindow(pid, web::kAppLaunchPage);
    if (!xid && now - e->openedAt > kMarkerFor) xid = soleUnclaimedWindow(pid);
    if (xid) x->nameAfterClass(xid);
    // Another program's drag onto it comes to the display backend.
    if (xid && drops) drops->take(xid);
    std::lock_guard lock(mutex);
    if (xid) {
      e->xid = xid;
      browserNames.erase(xid);
      markersNamed.erase(xid);
    }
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
