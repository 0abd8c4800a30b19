// The native window's operations on its state: the hop to the UI thread they share, showing and
// hiding, enabling, the frame's buttons, focus and activation, full screen, minimizing and
// maximizing, the stacking order, the theme, the user's attention, the taskbar progress, the
// title, the owner, and closing.
#include "zrkwebview/window/win-window.h"

#include <functional>
#include <mutex>
#include <stdexcept>

#include "desk/window/message.h"
#include "desk/window/thread.h"
#include "libdispatch/src/dispatch.h"
#include "vesk/log.h"
#include "vesk/strings.h"
#include "zrkwebview/util/timers.h"
#include "zrkwebview/window/window-frame.h"

namespace zrk {

bool WinWindow::isUIThread() { return desk::GetCurrentThreadId() == creatorThread_; }

// Runs the work at once on the creating or main thread; otherwise dispatch_sync blocks the caller
// until the main thread has run it. Since the work is over when this returns, lambdas may capture
// locals by reference, as isFocused, theme and setTitle do. The direct branch is needed for nested
// calls too: dispatch_sync to the main queue from the main thread would deadlock.
void WinWindow::onUIThread(const std::function<void()>& work) {
  if (isUIThread() || isMainThread()) {
    work();
    return;
  }
  dispatch_queue_t main = dispatch_get_main_queue();
  // Without a main queue the work is dropped, so a setter has no effect and a getter returns the
  // value it started with: false from isFocused, 0 from theme.
  if (main == nullptr) {
    ZRK_LOG_ERROR("window operation from another thread without a main dispatch queue: ignored");
    return;
  }
  dispatch_sync(main, work);
}

void WinWindow::hide() {
  onUIThread([this] {
    if (desk::IsWindow(nativeHandle_)) desk::ShowWindow(nativeHandle_, desk::SW_HIDE);
  });
}

void WinWindow::bringToTop() {
  onUIThread([this] {
    if (desk::IsWindow(nativeHandle_)) desk::BringWindowToTop(nativeHandle_);
  });
}

bool WinWindow::isAtTop() { return desk::GetForegroundWindow() == nativeHandle_; }

bool WinWindow::showModal() {
  onUIThread([this] {
    desk::HWND hwnd = nativeHandle_;
    if (!desk::IsWindow(hwnd)) return;
    attachFrameAutosave();
    desk::HWND parent = findParentHandle();
    // A parent is blocked when it carries the property that create puts on its windows. It is
    // disabled before this window appears and becomes its owner, so this window stays above it.
    // With another parent, or none, the window is shown without blocking anything.
    if (parent != nullptr && desk::GetProp(parent, kWindowBrowserProp) != nullptr) {
      desk::SetProp(hwnd, kIsModalProp, reinterpret_cast<desk::HANDLE>(1));
      desk::EnableWindow(parent, 0);
      desk::SetWindowLongPtr(hwnd, desk::GWLP_HWNDPARENT, reinterpret_cast<desk::LONG_PTR>(parent));
      desk::ShowWindow(hwnd, desk::SW_SHOW);
    } else {
      desk::ShowWindow(hwnd, desk::SW_SHOW);
      desk::SetWindowPos(hwnd, nullptr, 0, 0, 0, 0,
                         desk::SWP_NOACTIVATE | desk::SWP_NOMOVE | desk::SWP_NOSIZE);
    }
    if (options_.center && !isRestored()) center(false);
  });
  return true;
}

void WinWindow::setEnabled(bool enabled) {
  onUIThread([this, enabled] { desk::EnableWindow(nativeHandle_, enabled ? 1 : 0); });
}

bool WinWindow::isEnabled() { return desk::IsWindowEnabled(nativeHandle_); }

void WinWindow::setVisible(bool visible) {
  onUIThread([this, visible] {
    desk::ShowWindow(nativeHandle_, visible ? desk::SW_SHOW : desk::SW_HIDE);
  });
}

namespace {
void changeStyle(desk::HWND hwnd, desk::DWORD bits, bool on) {
  if (!desk::IsWindow(hwnd)) return;
  // The whole style word is read, changed and written back, so other bits survive: from style
  // 0b0110, switching off 0b0010 leaves 0b0100.
  auto style = static_cast<desk::DWORD>(desk::GetWindowLongPtr(hwnd, desk::GWL_STYLE));
  style = on ? (style | bits) : (style & ~bits);
  desk::SetWindowLongPtr(hwnd, desk::GWL_STYLE, static_cast<desk::LONG_PTR>(style));
}
}  // namespace

void WinWindow::setClosable(bool closable) {
  onUIThread([this, closable] {
    desk::HWND hwnd = nativeHandle_;
    if (!desk::IsWindow(hwnd)) return;
    // Passing 0 yields the window's own copy of the system menu, where a nonzero value would reset
    // it. Greying SC_CLOSE is the state isClosable reads back.
    if (desk::HMENU menu = desk::GetSystemMenu(hwnd, 0)) {
      desk::EnableMenuItem(menu, static_cast<desk::UINT>(desk::SC_CLOSE),
                           desk::MF_BYCOMMAND | (closable ? desk::MF_ENABLED : desk::MF_GRAYED));
    }
    // WS_SYSMENU is added when closing is allowed, since without it there is no close button. It
    // is not removed otherwise, because that would take the system menu and the minimize and
    // maximize buttons with it.
    if (closable) changeStyle(hwnd, desk::WS_SYSMENU, true);
  });
}

void WinWindow::setMinimizable(bool on) {
  onUIThread([this, on] { changeStyle(nativeHandle_, desk::WS_MINIMIZEBOX, on); });
}

void WinWindow::setMaximizable(bool on) {
  onUIThread([this, on] { changeStyle(nativeHandle_, desk::WS_MAXIMIZEBOX, on); });
}

void WinWindow::setResizable(bool on) {
  onUIThread([this, on] { changeStyle(nativeHandle_, desk::WS_THICKFRAME, on); });
}

bool WinWindow::isFocused() {
  bool focused = false;
  // GetFocus answers for the calling thread's message queue, so the question has to be asked on
  // the UI thread.
  onUIThread([&] {
    if (!desk::IsWindow(nativeHandle_)) return;
    // The keyboard focus inside one of the window's webviews counts as the window's.
    const desk::HWND focus = desk::GetFocus();
    focused = focus == nativeHandle_ || (focus != nullptr && desk::IsChild(nativeHandle_, focus));
  });
  return focused;
}

void WinWindow::setFocus(bool focus) {
  onUIThread([this, focus] {
    if (desk::IsWindow(nativeHandle_)) desk::SetFocus(focus ? nativeHandle_ : nullptr);
  });
}

bool WinWindow::isActivated() {
  bool active = false;
  onUIThread([&] { active = desk::IsWindow(nativeHandle_) && desk::GetActiveWindow() == nativeHandle_; });
  return active;
}

void WinWindow::activate() {
  onUIThread([this] {
    if (desk::IsWindow(nativeHandle_)) desk::SetForegroundWindow(nativeHandle_);
  });
}

void WinWindow::setFullscreen(bool fullscreen) {
  onUIThread([this, fullscreen] {
    desk::HWND hwnd = nativeHandle_;
    if (!desk::IsWindow(hwnd)) return;
    // The bits that full screen strips. isMinimizable, isMaximizable and isResizable read some of
    // them, so they answer false while the bits are gone, and setMinimized and setMaximized then
    // do nothing.
    const desk::DWORD frameBits = desk::WS_CAPTION | desk::WS_SYSMENU | desk::WS_THICKFRAME |
                                  desk::WS_MINIMIZEBOX | desk::WS_MAXIMIZEBOX;
    const auto style = static_cast<desk::DWORD>(desk::GetWindowLongPtr(hwnd, desk::GWL_STYLE));
    if (fullscreen) {
      // A second entry must not go on: it would save the full-screen placement and the stripped
      // style over the ones needed for leaving.
      if (fullscreen_.load()) return;
      enteringFullscreen_.store(true);
      {
        std::lock_guard<std::mutex> lock(savedPlacementMutex_);
        savedPlacement_.length = sizeof(desk::WINDOWPLACEMENT);
        desk::GetWindowPlacement(hwnd, &savedPlacement_);
      }
      desk::MONITORINFO info;
      desk::HMONITOR monitor = desk::MonitorFromWindow(hwnd, desk::MONITOR_DEFAULTTONEAREST);
      if (monitor != nullptr && desk::GetMonitorInfo(monitor, &info)) {
        // Only the bits the window had are cleared, and only those come back.
        savedStyleBits_ = style & frameBits;
        desk::SetWindowLongPtr(hwnd, desk::GWL_STYLE, static_cast<desk::LONG_PTR>(style & ~frameBits));
        const desk::RECT& m = info.rcMonitor;
        // Monitor coordinates may be negative, so the size comes from differences: left -1920 and
        // right 0 give x -1920 and width 1920.
        desk::SetWindowPos(hwnd, desk::HWND_TOP, m.left, m.top, m.right - m.left, m.bottom - m.top,
                           desk::SWP_FRAMECHANGED | desk::SWP_NOACTIVATE);
        fullscreen_.store(true);
        // Repeats the frame calculation with fullscreen_ already true: SWP_FRAMECHANGED sends
        // WM_NCCALCSIZE again, while the other flags leave position, size and stacking alone.
        desk::SetWindowPos(hwnd, nullptr, 0, 0, 0, 0,
                           desk::SWP_FRAMECHANGED | desk::SWP_NOMOVE | desk::SWP_NOSIZE |
                               desk::SWP_NOZORDER | desk::SWP_NOACTIVATE);
      }
      enteringFullscreen_.store(false);
      return;
    }
    if (!fullscreen_.load()) return;
    fullscreen_.store(false);
    desk::SetWindowLongPtr(hwnd, desk::GWL_STYLE,
                           static_cast<desk::LONG_PTR>((style & ~frameBits) | savedStyleBits_));
    desk::WINDOWPLACEMENT placement;
    {
      // Copied under the lock and used after it: SetWindowPlacement sends messages to this window,
      // and a handler taking the same mutex would deadlock.
      std::lock_guard<std::mutex> lock(savedPlacementMutex_);
      placement = savedPlacement_;
    }
    desk::SetWindowPlacement(hwnd, &placement);
    desk::SetWindowPos(hwnd, nullptr, 0, 0, 0, 0,
                       desk::SWP_FRAMECHANGED | desk::SWP_NOACTIVATE | desk::SWP_NOMOVE |
                           desk::SWP_NOSIZE | desk::SWP_NOZORDER);
    // The window was maximized before full screen. Dropping WS_MAXIMIZE makes the next call
    // maximize it afresh instead of finding it already zoomed; the second SetWindowPlacement then
    // puts back the saved normal rectangle, which that maximize may have overwritten.
    if (desk::IsZoomed(hwnd)) {
      changeStyle(hwnd, desk::WS_MAXIMIZE, false);
      desk::ShowWindow(hwnd, desk::SW_SHOWMAXIMIZED);
      desk::SetWindowPlacement(hwnd, &placement);
    }
  });
}

void WinWindow::setMinimized(bool minimized) {
  onUIThread([this, minimized] {
    if (!isMinimizable()) return;
    desk::ShowWindow(nativeHandle_, minimized ? desk::SW_MINIMIZE : desk::SW_RESTORE);
  });
}

void WinWindow::excludeFromTaskbar(bool) { throw std::runtime_error("not implemented"); }

bool WinWindow::isExcludedFromTaskbar() { throw std::runtime_error("not implemented"); }

void WinWindow::toggleMaximize() { setMaximized(!isMaximized()); }

void WinWindow::setAlwaysOnTop(bool onTop) {
  onUIThread([this, onTop] {
    if (!desk::IsWindow(nativeHandle_)) return;
    desk::SetWindowPos(nativeHandle_, onTop ? desk::HWND_TOPMOST : desk::HWND_NOTOPMOST, 0, 0, 0, 0,
                       desk::SWP_NOMOVE | desk::SWP_NOSIZE);
  });
}

void WinWindow::setAlwaysAtBottom(bool atBottom) {
  onUIThread([this, atBottom] {
    if (!desk::IsWindow(nativeHandle_)) return;
    desk::SetWindowPos(nativeHandle_, atBottom ? desk::HWND_BOTTOM : desk::HWND_TOP, 0, 0, 0, 0,
                       desk::SWP_NOMOVE | desk::SWP_NOSIZE);
  });
}

void WinWindow::setContentProtected(bool contentProtected) {
  onUIThread([this, contentProtected] {
    if (!desk::IsWindow(nativeHandle_)) return;
    desk::SetWindowDisplayAffinity(nativeHandle_,
                                   contentProtected ? desk::WDA_EXCLUDEFROMCAPTURE : desk::WDA_NONE);
  });
}

std::shared_ptr<Window> WinWindow::ownerWindow() {
  desk::HWND owner = desk::GetWindow(nativeHandle_, desk::GW_OWNER);
  if (!desk::IsWindow(owner) || delegate_ == nullptr) return nullptr;
  std::shared_ptr<Window> found;
  // Maps the native owner back to its object by comparing handles. The walk goes on after a match,
  // but found keeps the first one; an unlisted owner gives null.
  delegate_->forEachWindow([&](const std::shared_ptr<Window>& window) {
    if (!found && std::dynamic_pointer_cast<WinWindow>(window) && window->nativeHandle() == owner) {
      found = window;
    }
  });
  return found;
}

void WinWindow::runOnWindowThread(std::function<void()> work) {
  // The function travels as a raw pointer in wParam, so a successful post hands ownership to the
  // message's handler, which has to run and delete it. Unlike onUIThread, the caller does not wait
  // for the work.
  auto* heap = new std::function<void()>(std::move(work));
  if (!desk::PostMessage(nativeHandle_, kRunOnWindowThreadMessage,
                         reinterpret_cast<desk::WPARAM>(heap), 0)) {
    delete heap;  // the window is gone: the work is dropped, not leaked
  }
}

void WinWindow::close() {
  // Reset first because SendMessage returns after the handler has run: WM_CLOSE handling then sees
  // the value for this call and not one left by an earlier destroy.
  forcedClose_.store(false);
  desk::SendMessage(nativeHandle_, desk::WM_CLOSE, 0, 0);
}

void WinWindow::destroy() {
  forcedClose_.store(true);
  desk::SendMessage(nativeHandle_, desk::WM_CLOSE, 0, 0);
}

int WinWindow::theme() {
  int dark = 0;
  onUIThread([&] { dark = isImmersiveDarkMode(nativeHandle_) != 0 ? 1 : 0; });
  return dark;
}

void WinWindow::setTheme(int theme) {
  onUIThread([this, theme] {
    setImmersiveDarkMode(nativeHandle_, theme == 1 ? 1 : 0);
    desk::InvalidateRect(nativeHandle_, nullptr, 1);
  });
}

void WinWindow::requestUserAttention(int type) {
  onUIThread([this, type] {
    desk::HWND hwnd = nativeHandle_;
    if (!desk::IsWindow(hwnd)) return;
    desk::FLASHWINFO info;
    info.hwnd = hwnd;
    info.dwTimeout = 0;
    // Type 1 flashes the caption and the taskbar button, type 2 the button alone, both until the
    // window comes to the foreground. Another value, such as 0, stops the flashing, even for the
    // active window, which the early return does not cover.
    if (type == 1 || type == 2) {
      // Attention is asked for a window the user is not looking at.
      if (desk::GetActiveWindow() == hwnd) return;
      info.dwFlags = type == 1 ? (desk::FLASHW_ALL | desk::FLASHW_TIMERNOFG)
                               : (desk::FLASHW_TRAY | desk::FLASHW_TIMERNOFG);
      info.uCount = 4294967294u;
    } else {
      info.dwFlags = desk::FLASHW_STOP;
      info.uCount = 0;
    }
    desk::FlashWindowEx(&info);
  });
}

void WinWindow::setProgressBar(ProgressBarState state) {
  onUIThread([this, state] {
    desk::ITaskbarList3* taskbar = nullptr;
    if (desk::CoCreateInstance(desk::CLSID_TaskbarList, nullptr, desk::CLSCTX_INPROC_SERVER,
                               desk::IID_ITaskbarList3,
                               reinterpret_cast<void**>(&taskbar)) != desk::S_OK ||
        taskbar == nullptr) {
      return;
    }
    desk::TBPFLAG flag = desk::TBPF_NOPROGRESS;
    switch (state.status.value_or(0)) {
      case 1: flag = desk::TBPF_NORMAL; break;
      case 2: flag = desk::TBPF_INDETERMINATE; break;
      case 3: flag = desk::TBPF_PAUSED; break;
      case 4: flag = desk::TBPF_ERROR; break;
      default: break;
    }
    taskbar->SetProgressState(nativeHandle_, flag);
    if (state.progress) {
      // Clamped to 0-100 (NaN counts as 0): a negative value wrapped round as unsigned.
      double value = *state.progress;
      // The comparison is negated because comparisons with NaN are false, so NaN lands here as
      // well. The cast below truncates: 42.9 gives 42, 250 gives 100 and -5 gives 0.
      if (!(value > 0)) value = 0;
      if (value > 100) value = 100;
      taskbar->SetProgressValue(nativeHandle_, static_cast<uint64_t>(value), 100);
    }
    taskbar->Release();
  });
}

void WinWindow::show(int command) {
  onUIThread([this, command] {
    if (!desk::IsWindow(nativeHandle_)) return;
    // The saved frame is applied first, so the window appears in its final place.
    attachFrameAutosave();
    // As a ShowWindow command 0 is SW_HIDE; here it selects the default, SW_SHOW, and hide does
    // the hiding.
    desk::ShowWindow(nativeHandle_, command == 0 ? desk::SW_SHOW : command);
  });
}

bool WinWindow::isVisible() {
  return desk::IsWindow(nativeHandle_) && desk::IsWindowVisible(nativeHandle_);
}

bool WinWindow::isClosable() {
  if (!desk::IsWindow(nativeHandle_)) return false;
  const auto style = static_cast<desk::DWORD>(desk::GetWindowLongPtr(nativeHandle_, desk::GWL_STYLE));
  if ((style & desk::WS_SYSMENU) == 0) return false;
  desk::HMENU menu = desk::GetSystemMenu(nativeHandle_, 0);
  if (menu == nullptr) return true;
  const desk::UINT state =
      desk::GetMenuState(menu, static_cast<desk::UINT>(desk::SC_CLOSE), desk::MF_BYCOMMAND);
  // GetMenuState returns all bits set when the menu has no such item, so a missing SC_CLOSE also
  // reads as not closable.
  return (state & desk::MF_GRAYED) == 0;
}

namespace {
bool hasStyle(desk::HWND hwnd, desk::DWORD bits) {
  if (!desk::IsWindow(hwnd)) return false;
  return (static_cast<desk::DWORD>(desk::GetWindowLongPtr(hwnd, desk::GWL_STYLE)) & bits) != 0;
}
}  // namespace

bool WinWindow::isMinimizable() { return hasStyle(nativeHandle_, desk::WS_MINIMIZEBOX); }
bool WinWindow::isMaximizable() { return hasStyle(nativeHandle_, desk::WS_MAXIMIZEBOX); }
bool WinWindow::isResizable() { return hasStyle(nativeHandle_, desk::WS_THICKFRAME); }

bool WinWindow::isMaximized() {
  return desk::IsWindow(nativeHandle_) && desk::IsZoomed(nativeHandle_);
}

bool WinWindow::isMinimized() {
  return desk::IsWindow(nativeHandle_) && desk::IsIconic(nativeHandle_);
}

void WinWindow::setMaximized(bool maximized) {
  onUIThread([this, maximized] {
    if (!isMaximizable()) return;
    desk::ShowWindow(nativeHandle_, maximized ? desk::SW_MAXIMIZE : desk::SW_RESTORE);
  });
}

// False until attachFrameAutosave has created the object, so it has to be asked after that call.
bool WinWindow::isRestored() { return frameAutosave_ && frameAutosave_->restored(); }

bool WinWindow::hasTitleBar() { return !options_.hiddenTitle; }

void WinWindow::setTitle(const std::string& title) {
  Window::setTitle(title);
  const Vesk::WString text = toUtf16(title);
  onUIThread([this, &text] {
    if (desk::IsWindow(nativeHandle_)) desk::SetWindowText(nativeHandle_, text.c_str());
  });
}

}  // namespace zrk
