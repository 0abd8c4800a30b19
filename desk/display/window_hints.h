// What a desk window is besides its place, text and frame, shown on its browser window through the
// window manager's hints: whether it takes input (a disabled window's page gets no mouse or key
// events), its icons (_NET_WM_ICON, every size), which of resize, minimise, maximise and close the
// window manager offers (_MOTIF_WM_HINTS functions, and a fixed size in WM_NORMAL_HINTS for a
// window without sizing border, asserted again whenever the browser rewrites them), the bottom
// band (_NET_WM_STATE_BELOW), a dark frame (_GTK_THEME_VARIANT "dark"), a request for the
// user's attention (the urgency hint and _NET_WM_STATE_DEMANDS_ATTENTION, until the window is
// activated or the request is taken back) and the window's role (WM_WINDOW_ROLE, as the program
// names it: asserted again whenever the browser rewrites it).
//
// The desk window is read whole each time (its state and the attributes its frame and taskbar
// keep); only what differs from what the display was last given is sent. Safe from any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <memory>
#include <mutex>
#include <vector>

#include "desk/display/x11_connection.h"
#include "desk/types.h"
#include "desk/web/app_window.h"
#include "desk/window/window.h"

namespace desk::display {

// What the window manager should offer for a window, from its style and system menu.
struct WindowAbilities {
  bool enabled = true;
  bool resizable = true;
  bool minimizable = true;
  bool maximizable = true;
  bool closable = true;
  bool frameless = false;
  bool operator==(const WindowAbilities&) const = default;
};
WindowAbilities abilitiesOf(const WindowSnapshot& s);
// _MOTIF_WM_HINTS functions for them; a window the program put in a state keeps the function of
// that state (a window manager refuses to minimise a window that cannot be minimised).
unsigned long motifFunctionsFor(const WindowAbilities& a, bool minimized, bool maximized);
// _NET_WM_ICON's entries (width, height, pixels; one after the other) for the window's icons:
// the big one first, the small one when it differs. Empty without icons.
std::vector<uint32_t> iconEntries(HICON big, HICON small);

class WindowHints {
 public:
  explicit WindowHints(std::shared_ptr<X11Connection> x) : x_(std::move(x)) {}
  // Brings the browser window `xid` (0 while it is not found: only the page's input is set) and
  // the page of `window` to what the desk window `hwnd` now is. `active` is the display's active
  // window (an activated window's request for attention ends). True when the window wants a
  // sizing border of the program's own (no title bar, sizable, in its normal state).
  bool show(HWND hwnd, XWindowId xid, web::AppWindow* window, XWindowId active);
  // The program placed the window in the z-order: a move to the bottom (or back to the top) is
  // kept as the window's band.
  void placedInZOrder(HWND hwnd, HWND insertAfter);
  // Where each window's role is read (once it names one); null: no role of the program's.
  void setRoles(std::function<std::string(HWND)> roleOf);
  // Told (on the thread that brought the window, without a lock held) of each window whose page
  // was given its input back, once that went to the browser; null: nobody.
  void whenInputBack(std::function<void(HWND)> told);
  void forget(HWND hwnd);

 private:
  // What `show` does once the role is known, under the lock; `inputBack` when the page was given
  // its input back.
  bool apply(HWND hwnd, XWindowId xid, web::AppWindow* window, XWindowId active, const std::string& role,
             bool& inputBack);

  struct Shown {
    XWindowId xid = 0;
    bool haveInput = false;
    bool input = true;
    bool haveMotif = false;
    bool frameless = false;
    unsigned long functions = 0;
    int fixedWidth = -1;  // -1: never set; 0: no fixed size
    int fixedHeight = -1;
    bool haveIcons = false;
    HICON bigIcon = nullptr;
    HICON smallIcon = nullptr;
    unsigned long iconItems = 0;  // what was written: items, and the first entry's size
    unsigned long iconWidth = 0;
    unsigned long iconHeight = 0;
    bool below = false;       // wanted (from the z-order)
    bool belowShown = false;
    bool haveBelow = false;
    bool dark = false;
    bool haveDark = false;
    int flashCalls = 0;
    bool urgent = false;
    bool wasActive = false;
    std::string role;  // the program's name for the window, once it gave one
  };
  std::shared_ptr<X11Connection> x_;
  std::mutex mutex_;
  std::function<std::string(HWND)> roleOf_;
  std::function<void(HWND)> inputBack_;
  std::map<HWND, Shown> windows_;
};

}  // namespace desk::display
