// The taskbar button is the program's: it shows the progress (and the call for attention) of the
// program's window last active on the display.
#include "desk/display/app_window_state.h"

#include "desk/window/attributes.h"
#include "desk/window/window.h"

namespace desk::display {

void AppWindows::State::showLauncherProgress() {
  HWND hwnd;
  {
    std::lock_guard lock(mutex);
    for (auto& e : entries) {
      if (e->xid && e->xid == lastActive && e->primary && e->hwnd) progressOf = e->hwnd;
    }
    if (progressOf && !IsWindow(progressOf)) progressOf = nullptr;
    hwnd = progressOf;
  }
  WindowAttributes a = hwnd ? windowAttributes(hwnd) : WindowAttributes{};
  const bool visible = a.progressState != TBPF_NOPROGRESS;
  const double progress = visible && a.progressTotal > 0
                              ? static_cast<double>(a.progressCompleted) / static_cast<double>(a.progressTotal)
                              : 0.0;
  launcher.update(progress, visible, a.flash.has_value());
}

}  // namespace desk::display
