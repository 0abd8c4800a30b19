// A window owned by another shown window stays with it on the display (transient-for): the
// window manager keeps it above its owner and may place it over it. A hidden window has no owner
// there: the browser hides it by minimising it, and the window manager minimises a transient
// window's owner along with it.
#include "desk/display/app_window_state.h"

#include "desk/window/window.h"

namespace desk::display {

void AppWindows::State::keepWithOwner(const std::shared_ptr<Entry>& e, HWND hwnd, XWindowId xid) {
  HWND owner = IsWindowVisible(hwnd) ? GetWindow(hwnd, GW_OWNER) : nullptr;
  XWindowId ownerXid = 0;
  {
    std::lock_guard lock(mutex);
    if (owner) {
      if (auto o = byHwnd(GetAncestor(owner, GA_ROOT)); o && o != e) ownerXid = o->xid;
    }
    if (ownerXid == e->ownerXid) return;
    e->ownerXid = ownerXid;
  }
  x->setTransientFor(xid, ownerXid);
}

}  // namespace desk::display
