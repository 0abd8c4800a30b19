// A window owned by another shown window stays with it on the display (transient-for): the
// window manager keeps it above its owner and may place it over it.
#include "desk/display/app_window_state.h"

#include "desk/window/window.h"

namespace desk::display {

void AppWindows::State::keepWithOwner(const std::shared_ptr<Entry>& e, HWND hwnd, XWindowId xid) {
  HWND owner = GetWindow(hwnd, GW_OWNER);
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
