// The native window's geometry: its outer and inner size and position, moving and resizing
// (animated or not), point conversions, the cursor position, the scale factor, centring on the
// work area or on the parent, and the size limits.
#include "zrkwebview/window/win-window.h"

#include <algorithm>

#include "desk/window/attributes.h"
#include "desk/window/message.h"
#include "libdispatch/src/dispatch.h"
#include "zrkwebview/app/configuration.h"
#include "zrkwebview/util/timers.h"
#include "zrkwebview/window/window-animator.h"
#include "zrkwebview/window/window-frame.h"

namespace zrk {

// Reads and changes the rectangle of one native window. Queries use the handle directly and give
// an empty or neutral value once it is no longer a window. Moves and resizes truncate their floats
// to whole pixels, then hand the work to the UI thread, where the handle is tested again because
// the window may have gone meanwhile. Centring looks up a parent first, then uses either the
// parent's rectangle or a monitor's work area. The size limits are just stored here;
// handleGetMinMaxInfo applies them.
FloatSize WinWindow::outerSize() {
  desk::RECT r{};
  if (!desk::IsWindow(nativeHandle_) || !desk::GetWindowRect(nativeHandle_, &r)) return {};
  return {static_cast<float>(r.right - r.left), static_cast<float>(r.bottom - r.top)};
}

FloatPoint WinWindow::outerPosition() {
  desk::RECT r{};
  if (!desk::IsWindow(nativeHandle_) || !desk::GetWindowRect(nativeHandle_, &r)) return {};
  return {static_cast<float>(r.left), static_cast<float>(r.top)};
}

FloatSize WinWindow::innerSize() {
  desk::RECT r{};
  if (!desk::IsWindow(nativeHandle_) || !desk::GetClientRect(nativeHandle_, &r)) return {};
  float width = static_cast<float>(r.right - r.left);
  float height = static_cast<float>(r.bottom - r.top);
  // Without the system's title bar the client area also covers the frame, so the insets come off:
  // a client area of 800 by 600 gives 794 by 595. In fullscreen, or while entering it, nothing is
  // subtracted.
  if (!fullscreen_.load() && !enteringFullscreen_.load()) {
    const desk::RECT insets = frameInsets();
    width -= static_cast<float>(insets.left + insets.right);
    height -= static_cast<float>(insets.top + insets.bottom);
  }
  return {width, height};
}

FloatPoint WinWindow::innerPosition() {
  desk::RECT r{};
  if (!desk::IsWindow(nativeHandle_) || !desk::GetClientRect(nativeHandle_, &r)) return {};
  // GetClientRect reports left and top as 0, so the result is an offset inside the client area and
  // not a screen position: (3, 2) with the insets of a frameless window, (0, 0) in fullscreen or
  // with a title bar.
  float x = static_cast<float>(r.left);
  float y = static_cast<float>(r.top);
  if (!fullscreen_.load() && !enteringFullscreen_.load()) {
    const desk::RECT insets = frameInsets();
    x += static_cast<float>(insets.left);
    y += static_cast<float>(insets.top);
  }
  return {x, y};
}

namespace {
int animationMs() {
  const auto duration = dialogAttributes().animationDuration;
  return duration ? static_cast<int>(*duration) : 200;
}
}  // namespace

void WinWindow::move(FloatPoint position, FloatSize size, bool animated) {
  const int x = truncateToInt(position.x);
  const int y = truncateToInt(position.y);
  const int w = truncateToInt(size.width);
  const int h = truncateToInt(size.height);
  onUIThread([this, x, y, w, h, animated] {
    if (!desk::IsWindow(nativeHandle_)) return;
    if (!animated) {
      desk::SetWindowPos(nativeHandle_, nullptr, x, y, w, h, desk::SWP_NOZORDER);
      return;
    }
    // The previous animation is cancelled before its animator is freed, so that two of them do not
    // drive the same window.
    if (animator_ != nullptr) {
      animator_->cancel();
      delete animator_;
    }
    animator_ = new WindowAnimator();
    animator_->start(nativeHandle_, x, y, w, h, animationMs(), false);
  });
}

void WinWindow::setSize(FloatSize size, bool animated) {
  const int w = truncateToInt(size.width);
  const int h = truncateToInt(size.height);
  onUIThread([this, w, h, animated] {
    if (!desk::IsWindow(nativeHandle_)) return;
    if (!animated) {
      // SWP_NOMOVE makes Windows ignore the two zeros, so the window keeps its place.
      desk::SetWindowPos(nativeHandle_, nullptr, 0, 0, w, h, desk::SWP_NOZORDER | desk::SWP_NOMOVE);
      return;
    }
    if (animator_ != nullptr) {
      animator_->cancel();
      delete animator_;
    }
    animator_ = new WindowAnimator();
    animator_->resize(nativeHandle_, w, h, animationMs(), true);
  });
}

void WinWindow::setPosition(FloatPoint position) {
  const int x = truncateToInt(position.x);
  const int y = truncateToInt(position.y);
  onUIThread([this, x, y] {
    if (!desk::IsWindow(nativeHandle_)) return;
    desk::SetWindowPos(nativeHandle_, nullptr, x, y, 0, 0, desk::SWP_NOZORDER | desk::SWP_NOSIZE);
  });
}

FloatPoint WinWindow::clientToScreen(FloatPoint point) {
  if (!desk::IsWindow(nativeHandle_)) return point;
  // The content starts just inside the insets; that corner is taken to the screen and the scaled
  // point added to it. The point is truncated before and after scaling: at scale 1.5 an x of 11.9
  // becomes 11, then 16.5, then 16, and with the origin at 103 the result is 119.
  const desk::RECT insets = frameInsets();
  desk::POINT origin{insets.left, insets.top};
  desk::ClientToScreen(nativeHandle_, &origin);
  const double scale = scaleFactor();
  return {static_cast<float>(static_cast<int>(truncateToInt(point.x) * scale) + origin.x),
          static_cast<float>(static_cast<int>(truncateToInt(point.y) * scale) + origin.y)};
}

FloatPoint WinWindow::webviewToWindowPoint(Webview* webview, FloatPoint point) {
  if (webview == nullptr) return point;
  const FloatPoint at = webview->position();
  return {at.x + point.x, at.y + point.y};
}

void WinWindow::setCursorPosition(FloatPoint point) {
  // The block holds a shared pointer, so the window object outlives the wait in the main queue.
  // The native handle may still die meanwhile, hence the test inside the block.
  std::shared_ptr<Window> self = weak_from_this().lock();
  dispatch_queue_t main = dispatch_get_main_queue();
  if (!self || main == nullptr) return;
  dispatch_async(main, [self, point] {
    desk::HWND hwnd = self->nativeHandle();
    if (!desk::IsWindow(hwnd)) return;
    desk::POINT pt{truncateToInt(point.x), truncateToInt(point.y)};
    desk::MapWindowPoints(hwnd, nullptr, &pt, 1);
    desk::SetCursorPos(pt.x, pt.y);
  });
}

double WinWindow::scaleFactor() {
  if (!desk::IsWindow(nativeHandle_)) return 1.0;
  // 96 DPI is the scale 1.0, so 120 DPI gives 1.25.
  return dpiForWindow(nativeHandle_) / 96.0;
}

double WinWindow::deviceScaleFactor() { return scaleFactor(); }

desk::HWND WinWindow::findParentHandle() {
  // The window property wins over the system's own parent and owner links. A handle that is no
  // longer a window falls through to the next source.
  auto parent = static_cast<desk::HWND>(desk::GetProp(nativeHandle_, kParentWindowProp));
  if (desk::IsWindow(parent)) return parent;
  parent = desk::GetParent(nativeHandle_);
  if (desk::IsWindow(parent)) return parent;
  parent = desk::GetWindow(nativeHandle_, desk::GW_OWNER);
  if (desk::IsWindow(parent)) return parent;
  return nullptr;
}

void WinWindow::centerInWorkArea(desk::HWND reference) {
  desk::HWND hwnd = nativeHandle_;
  if (!desk::IsWindow(hwnd)) return;
  desk::RECT rect{};
  desk::GetWindowRect(hwnd, &rect);
  int w = rect.right - rect.left;
  int h = rect.bottom - rect.top;
  desk::HMONITOR monitor =
      desk::MonitorFromWindow(reference != nullptr ? reference : hwnd, desk::MONITOR_DEFAULTTONEAREST);
  desk::MONITORINFO info;
  if (monitor != nullptr && desk::GetMonitorInfo(monitor, &info)) {
    desk::HMONITOR own = desk::MonitorFromWindow(hwnd, desk::MONITOR_DEFAULTTONEAREST);
    if (reference != nullptr && reference != hwnd && own != nullptr) {
      // When the target monitor has another DPI, the size is converted before centring: going from
      // 96 to 144 DPI, a width of 800 counts as 1200.
      const float ratio = static_cast<float>(dpiForMonitor(monitor)) /
                          static_cast<float>(dpiForMonitor(own));
      if (ratio != 1.0f) {
        w = static_cast<int>(static_cast<float>(w) * ratio);
        h = static_cast<int>(static_cast<float>(h) * ratio);
      }
    }
    const desk::RECT& work = info.rcWork;
    // A window larger than the work area is shrunk to it, so none of it is off the monitor.
    const int workW = work.right - work.left;
    const int workH = work.bottom - work.top;
    const bool shrink = (w > workW && workW > 0) || (h > workH && workH > 0);
    if (shrink) {
      if (workW > 0) w = std::min(w, workW);
      if (workH > 0) h = std::min(h, workH);
    }
    // A window of 800 by 600 in a work area of 1920 by 1040 at the origin lands at (560, 220).
    // Unless it was shrunk, SWP_NOSIZE keeps its size, and w and h serve just to find the place.
    const int x = workW / 2 + work.left - w / 2;
    const int y = workH / 2 + work.top - h / 2;
    desk::SetWindowPos(hwnd, nullptr, x, y, w, h,
                       desk::SWP_NOZORDER | (shrink ? 0u : static_cast<desk::UINT>(desk::SWP_NOSIZE)));
    return;
  }
  const int x = desk::GetSystemMetrics(desk::SM_CXSCREEN) / 2 - w / 2;
  const int y = desk::GetSystemMetrics(desk::SM_CYSCREEN) / 2 - h / 2;
  desk::SetWindowPos(hwnd, nullptr, x, y, w, h, desk::SWP_NOZORDER);
}

void WinWindow::center(bool toScreen) {
  if (!isUIThread()) {
    onUIThread([this, toScreen] { center(toScreen); });
    return;
  }
  if (!desk::IsWindow(nativeHandle_)) return;
  desk::HWND parent = findParentHandle();
  if (!toScreen && parent != nullptr) {
    centerToParent();
  } else {
    // The parent still matters here, as it selects the monitor. Without one the window's own
    // monitor is used.
    centerInWorkArea(parent);
  }
}

void WinWindow::centerToParent() {
  if (!isUIThread()) {
    onUIThread([this] { centerToParent(); });
    return;
  }
  desk::HWND hwnd = nativeHandle_;
  if (!desk::IsWindow(hwnd)) return;
  desk::HWND parent = findParentHandle();
  if (parent == nullptr) {
    centerInWorkArea(nullptr);
    return;
  }
  desk::RECT own{};
  desk::RECT outer{};
  desk::GetWindowRect(hwnd, &own);
  desk::GetWindowRect(parent, &outer);
  const int w = own.right - own.left;
  const int h = own.bottom - own.top;
  int x = (outer.left + outer.right) / 2 - w / 2;
  int y = (outer.top + outer.bottom) / 2 - h / 2;
  desk::MONITORINFO info;
  desk::HMONITOR monitor = desk::MonitorFromWindow(parent, desk::MONITOR_DEFAULTTONEAREST);
  if (monitor != nullptr && desk::GetMonitorInfo(monitor, &info)) {
    const desk::RECT& work = info.rcWork;
    // With the parent's centre at x 300, a window 800 wide would start at -100; it is moved to the
    // work area's left edge. A window larger than the work area starts at that edge too.
    if (x < work.left || w > work.right - work.left) x = work.left;
    if (y < work.top || h > work.bottom - work.top) y = work.top;
  }
  desk::SetWindowPos(hwnd, nullptr, x, y, w, h, desk::SWP_NOZORDER);
}

// Takes effect when Windows next asks for the tracking limits; the current size is not changed
// here. A 0 in either dimension leaves that one to the system.
void WinWindow::setMaxSize(FloatSize size) { maxSize_.store(size); }

void WinWindow::setMinSize(FloatSize size) { minSize_.store(size); }

}  // namespace zrk
