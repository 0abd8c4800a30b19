// Webviews in windows of their own: when the program runs on a display, the browser is started
// with windows (no --headless) and every webview is one app window of it (no tab strip, no
// address bar), all in one browser process. The engine knows nothing of the display: a host set
// at start-up (app_window_host.h; the display backend is the one) is told of every such window
// and moves, sizes and titles it. Without a host the engine runs headless, as it always did.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "desk/web/engine.h"

namespace desk::web {

enum class WindowState { normal, minimized, maximized, fullscreen };

// The blank page the browser's first app window starts on: a window still showing it is the one
// the first webview gets (its page has not put the marker in its name yet).
inline constexpr const char* kAppLaunchPage = "data:text/html,";
// How every window's marker begins (AppWindow::marker).
inline constexpr const char* kWindowMarkerPrefix = "pelmora-window-";

const char* windowStateName(WindowState state);

// A key pressed for a page: its DOM key ("ArrowRight", "a", "+"), the Windows virtual key, the
// text it types (empty for a key that types nothing, or one pressed with Ctrl or Alt) and the
// modifiers held (Alt 1, Ctrl 2, Meta 4, Shift 8).
struct KeyStroke {
  std::string key;
  int virtualKey = 0;
  std::string text;
  int modifiers = 0;
  bool operator==(const KeyStroke&) const = default;
};

// One webview's browser window. Thread-safe; every call returns at once (the browser answers
// later, or not at all once it is gone).
class AppWindow {
 public:
  virtual ~AppWindow() = default;
  virtual int browserProcessId() const = 0;
  virtual const std::string& targetId() const = 0;
  // The text the window's title held while it was set up (it finds the window on the display).
  virtual const std::string& marker() const = 0;
  // Puts the window at `bounds` (screen pixels) in `state`; the bounds are used when the state
  // is normal.
  virtual void place(const Rect& bounds, WindowState state) = 0;
  // Brings the window to the front with the keyboard focus in its page.
  virtual void activate() = 0;
  // The browser has a placement or an activation of this window still to carry out: asked for,
  // not answered yet.
  virtual bool carryingOut() const { return false; }
  // A disabled window's page takes no mouse or key input; enabling gives it back. An activation
  // of the window the browser takes while its page takes no input leaves the page without the
  // keyboard: the window is activated again (`activate`) once its page takes input.
  virtual void setInputEnabled(bool enabled) { (void)enabled; }
  // Presses the keys, one after the other, in the window's page as the keyboard would (each key
  // down, then up).
  virtual void pressKeys(const std::vector<KeyStroke>& keys) { (void)keys; }
};

// The program's side of what the user does to a page that the browser would otherwise answer
// itself. Each is set once at start-up by a part of the program that can show menus and reach
// drop targets; unset, nothing happens (no browser menu, no browser drop either way).
//
// Shows the program's own context menu with `items` at the mouse, over `window`; `chosen` runs
// on the owner's thread with the name of the item chosen (never when the menu is dismissed).
using ContextMenuPresenter = std::function<void(const std::shared_ptr<AppWindow>& window,
                                                const std::vector<ContextMenuItem>& items,
                                                std::function<void(const std::string& chosen)> chosen)>;
void setContextMenuPresenter(ContextMenuPresenter presenter);
void presentContextMenu(const std::shared_ptr<AppWindow>& window, const std::vector<ContextMenuItem>& items,
                        std::function<void(const std::string& chosen)> chosen);
// Files dropped on the page of `window` at (x, y), CSS pixels of its top frame, with their paths
// on disk; runs on the owner's thread.
using DropReceiver = std::function<void(const std::shared_ptr<AppWindow>& window,
                                        const std::vector<std::string>& paths, int32_t x, int32_t y)>;
void setDropReceiver(DropReceiver receiver);
void dropOnWindow(const std::shared_ptr<AppWindow>& window, const std::vector<std::string>& paths, int32_t x,
                  int32_t y);

}  // namespace desk::web
