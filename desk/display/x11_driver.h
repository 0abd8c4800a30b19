// The X11 display driver: the windows the layer draws itself (x11_native_windows.h) and the browser
// app windows that show pages (app_windows.h) are its two parts. Each part fills the entries it
// needs; the driver hands every entry to each part in turn. It runs while a part is attached: the
// first part attached sets it as the model's driver, the last one detached sets the null driver
// back.
#pragma once

#include <memory>
#include <mutex>
#include <vector>

#include "desk/display/x11_connection.h"
#include "desk/window/display_driver.h"

namespace desk::display {

class X11Driver final : public Driver {
 public:
  static X11Driver& instance();
  // `part` is given the entries from now on; after `detach` returns no entry of it runs any more.
  void attach(Driver* part);
  void detach(Driver* part);
  // The connection the pointer is read and moved through: the display backend's while it runs,
  // else the first part's that offers one. `release` gives it up only if it is still `connection`.
  void offerPointer(std::shared_ptr<X11Connection> connection, bool over);
  void releasePointer(const std::shared_ptr<X11Connection>& connection);

  void created(const WindowSnapshot& window) override;
  void destroyed(const WindowSnapshot& last) override;
  void positionChanged(const WindowSnapshot& window, const RECT& before, const RECT& after) override;
  void styleChanged(const WindowSnapshot& window, DWORD styleBefore, DWORD exStyleBefore) override;
  void textChanged(const WindowSnapshot& window) override;
  void shown(const WindowSnapshot& window, bool visible) override;
  void zOrderChanged(HWND hwnd, HWND insertAfter, bool activate, const std::vector<HWND>& order) override;
  void layeredFrameChanged(const WindowSnapshot& window) override;
  void activated(HWND hwnd) override;
  void painted(HWND hwnd) override;
  void decorationsChanged(const WindowSnapshot& window) override;
  void systemCommand(HWND hwnd, WPARAM command) override;
  void captureChanged(HWND hwnd) override;
  void monitorsChanged() override;
  bool cursorPosition(POINT& at) override;
  bool moveCursor(POINT at) override;

 private:
  X11Driver() = default;
  template <typename F>
  void each(F&& f);
  // Held while an entry runs: a part detached waits for the entry it is in.
  std::recursive_mutex mutex_;
  std::vector<Driver*> parts_;
  std::mutex pointerMutex_;
  std::shared_ptr<X11Connection> pointer_;
};

}  // namespace desk::display
