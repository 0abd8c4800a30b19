// The host of webviews in windows of their own (app_window.h): the engine tells it of every
// browser app window it opens, so whatever shows them finds the window, places it and hands its
// webview over. The engine declares what it needs here and knows nothing of who implements it; on
// a display the display backend's AppWindows is the one host.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "desk/types.h"
#include "desk/web/app_window.h"

namespace desk::web {

// What the engine calls. `opened` may run on any engine thread; `handOver` runs on the owner's thread.
class AppWindowHost {
 public:
  virtual ~AppWindowHost() = default;
  // Where the window the engine is about to open will be placed (screen pixels), when the host
  // can tell: the browser then makes it there, and it shows there from the start.
  virtual std::optional<Rect> nextWindowBounds() { return std::nullopt; }
  // A window was opened and shows the marker as its title. The host finds it on the display and
  // then calls `ready` (once, from any thread; also when it gave up). The webview reaches its
  // owner only after that.
  virtual void opened(std::shared_ptr<AppWindow> window, std::function<void()> ready) = 0;
  // The window's first page of the program's (not the browser's blank page it opens on) painted:
  // what the window shows is that page's from now on. Any engine thread.
  virtual void painted(const std::shared_ptr<AppWindow>& window) { (void)window; }
  // That page's first picture (an image, its largest paint) is on the screen. Any engine thread.
  virtual void picturePainted(const std::shared_ptr<AppWindow>& window) { (void)window; }
  // Runs `deliver`, which hands the window's webview to its owner: the windows the owner makes
  // meanwhile host it.
  virtual void handOver(const std::shared_ptr<AppWindow>& window, const std::function<void()>& deliver) = 0;
  // The user closed the window on the display. The page still runs when the browser asked it
  // before unloading it (the usual road); otherwise the browser has ended it already. The window
  // stays until its owner's close handling decides.
  virtual void closeRequested(const std::shared_ptr<AppWindow>& window) = 0;
  // The window is gone (its webview was closed, or the browser ended).
  virtual void closed(const std::shared_ptr<AppWindow>& window) = 0;
  // The desk window that shows the browser window of the target `targetId` (null when none does):
  // where what the user does to that window's page is answered (its menus, its drops). Any thread.
  virtual HWND hostOf(const std::string& targetId) const { (void)targetId; return nullptr; }
};

// Set before environments are created; null goes back to headless. Environments keep the host
// they started with. Inline: the engine reads it without linking whatever implements it.
namespace hosting {
inline std::mutex appWindowHostMutex;
inline std::shared_ptr<AppWindowHost> currentAppWindowHost;
}  // namespace hosting

inline void setAppWindowHost(std::shared_ptr<AppWindowHost> host) {
  std::lock_guard lock(hosting::appWindowHostMutex);
  hosting::currentAppWindowHost = std::move(host);
}

inline std::shared_ptr<AppWindowHost> appWindowHost() {
  std::lock_guard lock(hosting::appWindowHostMutex);
  return hosting::currentAppWindowHost;
}

}  // namespace desk::web
