/*
 * Keeps two process-wide callbacks, one that shows a context menu and one that takes dropped
 * files, and gives window states their names. A setter stores its callback under hostMutex; the
 * matching call copies it out under the lock and runs it after release, so a callback may set a
 * new one without deadlock. With no presenter set, the chosen function is dropped without being
 * run.
 */
#include "desk/web/app_window.h"

#include <mutex>

namespace desk::web {

namespace {
std::mutex hostMutex;
ContextMenuPresenter currentPresenter;
DropReceiver currentReceiver;
}  // namespace

const char* windowStateName(WindowState state) {
  switch (state) {
    case WindowState::minimized: return "minimized";
    case WindowState::maximized: return "maximized";
    case WindowState::fullscreen: return "fullscreen";
    // Breaks to the final return, so a value outside the enum also reads as "normal"; with no
    // default label, compilers can warn of a new state left out.
    case WindowState::normal: break;
  }
  return "normal";
}

void setContextMenuPresenter(ContextMenuPresenter presenter) {
  std::lock_guard lock(hostMutex);
  currentPresenter = std::move(presenter);
}

void presentContextMenu(const std::shared_ptr<AppWindow>& window, const std::vector<ContextMenuItem>& items,
                        std::function<void(const std::string& chosen)> chosen) {
  ContextMenuPresenter presenter;
  {
    std::lock_guard lock(hostMutex);
    presenter = currentPresenter;
  }
  if (presenter) presenter(window, items, std::move(chosen));
}

void setDropReceiver(DropReceiver receiver) {
  std::lock_guard lock(hostMutex);
  currentReceiver = std::move(receiver);
}

void dropOnWindow(const std::shared_ptr<AppWindow>& window, const std::vector<std::string>& paths, int32_t x,
                  int32_t y) {
  DropReceiver receiver;
  {
    std::lock_guard lock(hostMutex);
    receiver = currentReceiver;
  }
  if (receiver) receiver(window, paths, x, y);
}

}  // namespace desk::web
