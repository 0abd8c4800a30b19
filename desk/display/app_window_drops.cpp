#include "desk/display/app_window_drops.h"

#include "desk/display/app_windows.h"
#include "desk/web/app_window.h"
#include "desk/window/dragdrop.h"
#include "desk/window/window.h"

namespace desk::display {

void receiveAppWindowDrops(const std::shared_ptr<AppWindows>& host) {
  if (!host) {
    web::setDropReceiver(nullptr);
    return;
  }
  std::weak_ptr<AppWindows> weak = host;
  web::setDropReceiver([weak](const std::shared_ptr<web::AppWindow>& window, const std::vector<std::string>& paths,
                              int32_t x, int32_t y) {
    auto h = weak.lock();
    if (!h || !window) return;
    HWND hwnd = h->hostOf(window->targetId());
    if (hwnd == nullptr || !IsWindow(hwnd)) return;
    // The browser window, and the page in it, fill the window's whole rectangle on the display
    // (one CSS pixel to one pixel there). The drop is this window's, whichever of the program's
    // windows the desk takes to lie at that point: the display showed it in this one.
    RECT r{};
    GetWindowRect(hwnd, &r);
    POINT pt{r.left + x, r.top + y};
    dropFilesOn(hwnd, paths, pt, DROPEFFECT_COPY);
  });
}

}  // namespace desk::display
