// The native window's message handling: the window procedure's work by message, and the handlers
// of closing, sizing, the frame and its hit test, the background, the theme, the mouse on the
// frame, the system menu and DPI changes.
#include "zrkwebview/window/win-window.h"

#include <algorithm>
#include <cstdio>
#include <memory>
#include <string_view>

#include "desk/window/attributes.h"
#include "desk/window/gdi.h"
#include "desk/window/message.h"
#include "vesk/log.h"
#include "vesk/tdictionary.h"
#include "vesk/tnumber.h"
#include "vesk/tstring.h"
#include "zrkwebview/app/configuration.h"
#include "zrkwebview/util/timers.h"
#include "zrkwebview/window/window-frame.h"

namespace zrk {

desk::LRESULT WinWindow::handleMessage(desk::HWND hwnd, desk::UINT message, desk::WPARAM wParam,
                                       desk::LPARAM lParam) {
  using Handler = desk::LRESULT (WinWindow::*)(desk::HWND, desk::UINT, desk::WPARAM, desk::LPARAM);
  // The member pointers share one signature so that a single loop can call them. One handler may
  // serve several messages, as handleNcMouse does, and then tells them apart by the message
  // argument.
  static constexpr std::pair<desk::UINT, Handler> kHandlers[] = {
      {desk::WM_COMMAND, &WinWindow::handleCommand},
      {desk::WM_CREATE, &WinWindow::handleCreate},
      {desk::WM_DESTROY, &WinWindow::handleDestroy},
      {desk::WM_MOVE, &WinWindow::handleMove},
      {desk::WM_SIZE, &WinWindow::handleSize},
      {desk::WM_SETFOCUS, &WinWindow::handleSetFocus},
      {desk::WM_CLOSE, &WinWindow::handleClose},
      {desk::WM_ERASEBKGND, &WinWindow::handleEraseBackground},
      {desk::WM_SETTINGCHANGE, &WinWindow::handleSettingChange},
      {desk::WM_GETMINMAXINFO, &WinWindow::handleGetMinMaxInfo},
      {desk::WM_NCDESTROY, &WinWindow::handleNcDestroy},
      {desk::WM_NCCALCSIZE, &WinWindow::handleNcCalcSize},
      {desk::WM_NCHITTEST, &WinWindow::handleNcHitTest},
      {desk::WM_NCACTIVATE, &WinWindow::handleNcActivate},
      {desk::WM_NCLBUTTONDOWN, &WinWindow::handleNcMouse},
      {desk::WM_NCRBUTTONDOWN, &WinWindow::handleNcMouse},
      {desk::WM_NCLBUTTONUP, &WinWindow::handleNcMouse},
      {desk::WM_NCRBUTTONUP, &WinWindow::handleNcMouse},
      {desk::WM_TIMER, &WinWindow::handleTimer},
      {desk::WM_MOUSEMOVE, &WinWindow::handleMouseMove},
      {desk::WM_LBUTTONDOWN, &WinWindow::handleLeftButtonDown},
      {desk::WM_LBUTTONUP, &WinWindow::handleLeftButtonUp},
      {desk::WM_RBUTTONUP, &WinWindow::handleRightButtonUp},
      {desk::WM_PARENTNOTIFY, &WinWindow::handleParentNotify},
      {desk::WM_EXITSIZEMOVE, &WinWindow::handleExitSizeMove},
      {desk::WM_DPICHANGED, &WinWindow::handleDpiChanged},
      {kCreateMainWebviewMessage, &WinWindow::handleCreateMainWebview},
      {kRunOnWindowThreadMessage, &WinWindow::handleRunOnWindowThread},
  };
  // The first match returns at once, so a handler that wants the default processing has to call
  // DefWindowProc itself.
  for (const auto& [handled, handler] : kHandlers)
    if (handled == message) return (this->*handler)(hwnd, message, wParam, lParam);
  // The registered messages, whose numbers are known only at run time.
  const std::pair<desk::UINT, Handler> registered[] = {
      {wmBroadcastCommand(), &WinWindow::handleCommand},
      {wmBroadcastChannel(), &WinWindow::handleBroadcastChannel},
      {wmAlertAlternate(), &WinWindow::handleAlertAlternate},
      {wmPerformSelector(), &WinWindow::handlePerformSelector},
  };
  // The broadcast command shares handleCommand with WM_COMMAND, so its sender must also put the
  // command id in the low word of wParam.
  for (const auto& [handled, handler] : registered)
    if (handled == message) return (this->*handler)(hwnd, message, wParam, lParam);
  return desk::DefWindowProc(hwnd, message, wParam, lParam);
}

// A menu or tray command (WM_COMMAND, or broadcast to every window): announced in the process,
// then left to the default handling.
desk::LRESULT WinWindow::handleCommand(desk::HWND hwnd, desk::UINT message, desk::WPARAM wParam,
                                       desk::LPARAM lParam) {
  // The high word of wParam is dropped: it tells where a WM_COMMAND came from, not which command
  // it is. An id of 0 is not announced.
  const desk::UINT command = desk::LOWORD(wParam);
  if (command != 0) {
    auto userInfo = std::make_shared<Vesk::TDictionary>();
    userInfo->set("command", std::make_shared<Vesk::TNumber>(static_cast<unsigned short>(command)));
    // The window is added to the notification just while a shared pointer still owns it, so an
    // observer must cope with a missing "window" entry.
    if (auto self = weak_from_this().lock()) userInfo->set("window", self);
    Vesk::TNotificationCenter::defaultCenter()->postNotification("wm_command", nullptr, userInfo);
  }
  return desk::DefWindowProc(hwnd, message, wParam, lParam);
}

// wParam and lParam: the channel id and the JSON payload, strings of the sending thread.
desk::LRESULT WinWindow::handleBroadcastChannel(desk::HWND, desk::UINT, desk::WPARAM wParam,
                                                desk::LPARAM lParam) {
  // The two strings are borrowed and not freed here. They must stay alive until this handler
  // returns, which holds when the sender waits for the message's result.
  if (wParam != 0 && lParam != 0) {
    const auto* channel = reinterpret_cast<const Vesk::TString*>(wParam);
    const auto* payload = reinterpret_cast<const Vesk::TString*>(lParam);
    sendChannelMessage(channel->utf8String(), payload->utf8String(), -1, "");
  }
  return 0;
}

// An alert's alternate button: lParam its command text (UTF-8), or 0.
desk::LRESULT WinWindow::handleAlertAlternate(desk::HWND, desk::UINT, desk::WPARAM,
                                              desk::LPARAM lParam) {
  std::string event = "zrk://alert-alternate-clicked";
  if (lParam != 0) {
    const std::string text = reinterpret_cast<const char*>(lParam);
    ZRK_LOG_INFO("Alternate button of AlertDialog clicked: %s", text.c_str());
    if (text.rfind("zrk://", 0) != 0) {
      ZRK_LOG_INFO("custom command: %s", text.c_str());
      return 0;
    }
    event = text;
  }
  if (!eventListeners(event).empty()) emit(event, nullptr, "");
  return 0;
}

desk::LRESULT WinWindow::handleCreate(desk::HWND hwnd, desk::UINT message, desk::WPARAM wParam,
                                      desk::LPARAM lParam) {
  // The scale the window starts with; handleDpiChanged replaces it when the DPI changes.
  lastScaleFactor_ = dpiForWindow(hwnd) / 96.0;
  return desk::DefWindowProc(hwnd, message, wParam, lParam);
}

desk::LRESULT WinWindow::handleDestroy(desk::HWND hwnd, desk::UINT message, desk::WPARAM wParam,
                                       desk::LPARAM lParam) {
  frameAutosave_.reset();  // saves the placement while the window still exists
  // A modal window gives its owner back however it is destroyed.
  if (desk::GetProp(hwnd, kIsModalProp) != nullptr) releaseModalOwner(hwnd);
  // The mark goes after the test above, which depends on it. Windows expects a window's properties
  // to be removed before the window is gone.
  desk::RemoveProp(hwnd, kIsModalProp);
  return desk::DefWindowProc(hwnd, message, wParam, lParam);
}

// The new place waits to be announced when the move ends (WM_EXITSIZEMOVE).
desk::LRESULT WinWindow::handleMove(desk::HWND hwnd, desk::UINT message, desk::WPARAM wParam,
                                    desk::LPARAM lParam) {
  // The coordinates are signed 16-bit values, since a monitor left of or above the primary one has
  // negative positions: a low word of 0xFF9C means -100. A later move overwrites the pending
  // place, so just the last one is announced.
  pendingPosition_ = FloatPoint{static_cast<float>(desk::GET_X_LPARAM(lParam)),
                                static_cast<float>(desk::GET_Y_LPARAM(lParam))};
  return desk::DefWindowProc(hwnd, message, wParam, lParam);
}

desk::LRESULT WinWindow::handleSetFocus(desk::HWND hwnd, desk::UINT message, desk::WPARAM wParam,
                                        desk::LPARAM lParam) {
  // The focus is passed on to the first webview so that typing reaches the page. With no webview
  // yet, the native window keeps it.
  if (auto first = webviewAt(0)) first->focus();
  return desk::DefWindowProc(hwnd, message, wParam, lParam);
}

// The tracking limits: the set minimum and maximum sizes, the system's where one is 0.
desk::LRESULT WinWindow::handleGetMinMaxInfo(desk::HWND hwnd, desk::UINT message,
                                             desk::WPARAM wParam, desk::LPARAM lParam) {
  if (auto* info = reinterpret_cast<desk::MINMAXINFO*>(lParam)) {
    const FloatSize minimum = minSize_.load();
    const FloatSize maximum = maxSize_.load();
    // Width and height are decided separately: a minimum of 400 by 0 gives 400 across and the
    // system's minimum track height.
    info->ptMinTrackSize.x = minimum.width != 0 ? truncateToInt(minimum.width)
                                                : desk::GetSystemMetrics(desk::SM_CXMINTRACK);
    info->ptMinTrackSize.y = minimum.height != 0 ? truncateToInt(minimum.height)
                                                 : desk::GetSystemMetrics(desk::SM_CYMINTRACK);
    info->ptMaxTrackSize.x = maximum.width != 0 ? truncateToInt(maximum.width)
                                                : desk::GetSystemMetrics(desk::SM_CXMAXTRACK);
    info->ptMaxTrackSize.y = maximum.height != 0 ? truncateToInt(maximum.height)
                                                 : desk::GetSystemMetrics(desk::SM_CYMAXTRACK);
  }
  return desk::DefWindowProc(hwnd, message, wParam, lParam);
}

// The last message: the window object hears nothing more and leaves the application.
desk::LRESULT WinWindow::handleNcDestroy(desk::HWND hwnd, desk::UINT message, desk::WPARAM wParam,
                                         desk::LPARAM lParam) {
  // The window object may lose its last owner in onClosed: hold it until the end.
  std::shared_ptr<Window> self = weak_from_this().lock();
  // The order matters. The link from the handle to the object is cut first, and onClosed still
  // runs with nativeHandle_ set. Once the handle is null, the geometry queries fail their IsWindow
  // test and give their fallback values.
  desk::SetWindowLongPtr(hwnd, desk::GWLP_USERDATA, 0);
  removeObservers();
  onClosed();
  nativeHandle_ = nullptr;
  return desk::DefWindowProc(hwnd, message, wParam, lParam);
}

desk::LRESULT WinWindow::handleNcActivate(desk::HWND hwnd, desk::UINT message, desk::WPARAM wParam,
                                          desk::LPARAM lParam) {
  // A nonzero wParam means the frame is being drawn as active. The pages are told as well: their
  // 'inactive' attribute gets null on activation and an empty string on deactivation.
  emit(wParam != 0 ? "zrk://focus" : "zrk://blur", nullptr, "");
  evaluateScriptInAll(std::string("_$updatePageAttribute('inactive',") +
                          (wParam != 0 ? "null" : "''") + ");",
                      nullptr, false);
  return desk::DefWindowProc(hwnd, message, wParam, lParam);
}

// Timer 1: the title bar is still pressed, the drag begins. Timer 3: a close without listeners
// is due.
desk::LRESULT WinWindow::handleTimer(desk::HWND hwnd, desk::UINT message, desk::WPARAM wParam,
                                     desk::LPARAM lParam) {
  if (wParam == 1) {
    desk::KillTimer(hwnd, 1);
    // The capture keeps mouse moves coming to this window when the cursor leaves it, and
    // handleMouseMove does not drag without it. A press released within the 100 ms has cleared
    // dragArmed_ and stays a plain click.
    if (dragArmed_) desk::SetCapture(hwnd);
  } else if (wParam == 3) {
    // SetTimer repeats until it is killed, so the timer is stopped before the teardown. The
    // webviews' requests are cancelled while the window still exists.
    desk::KillTimer(hwnd, 3);
    forEachWebview([](const std::shared_ptr<Webview>& webview) { webview->cancelAllRequests(); });
    destroyBecause("nothing on it listens for its close");
    return 0;
  }
  return desk::DefWindowProc(hwnd, message, wParam, lParam);
}

desk::LRESULT WinWindow::handleMouseMove(desk::HWND hwnd, desk::UINT message, desk::WPARAM wParam,
                                         desk::LPARAM lParam) {
  // With a system title bar Windows does the dragging itself, so the move gets the default
  // handling, as does one without the left button held.
  if (hasTitleBar() || (wParam & desk::MK_LBUTTON) == 0)
    return desk::DefWindowProc(hwnd, message, wParam, lParam);
  // Only this window's own drag moves it: armed in the title bar and captured since.
  if (dragArmed_ && desk::GetCapture() == hwnd) {
    // The window goes to its starting corner plus the distance the cursor has travelled. Pressed
    // at (150, 110) with the window at (100, 100), a cursor at (170, 105) puts it at (120, 95).
    // Screen coordinates are used because client ones would shift as the window moves.
    desk::POINT cursor{};
    desk::GetCursorPos(&cursor);
    desk::SetWindowPos(hwnd, nullptr, dragOrigin_.x + cursor.x - dragCursor_.x,
                       dragOrigin_.y + cursor.y - dragCursor_.y, 0, 0,
                       desk::SWP_NOSIZE | desk::SWP_NOZORDER);
  }
  return 0;
}

// A press in the title bar of a window without one of the system's arms its drag.
desk::LRESULT WinWindow::handleLeftButtonDown(desk::HWND hwnd, desk::UINT message,
                                              desk::WPARAM wParam, desk::LPARAM lParam) {
  if (!hasTitleBar()) {
    const desk::RECT title = titleBarHitRect();
    const desk::POINT pt{desk::GET_X_LPARAM(lParam), desk::GET_Y_LPARAM(lParam)};
    if (pt.x >= title.left && pt.x < title.right && pt.y >= title.top && pt.y < title.bottom) {
      // The cursor and the window's corner are both recorded at the press, as handleMouseMove
      // measures from this pair. The 100 ms timer then separates a drag from a click.
      desk::GetCursorPos(&dragCursor_);
      desk::RECT r{};
      desk::GetWindowRect(hwnd, &r);
      dragOrigin_ = {r.left, r.top};
      dragArmed_ = true;
      desk::SetTimer(hwnd, 1, 100, nullptr);
    }
  }
  return desk::DefWindowProc(hwnd, message, wParam, lParam);
}

desk::LRESULT WinWindow::handleLeftButtonUp(desk::HWND hwnd, desk::UINT message,
                                            desk::WPARAM wParam, desk::LPARAM lParam) {
  if (!hasTitleBar()) {
    // KillTimer does not take back a WM_TIMER already in the queue. With dragArmed_ cleared, such
    // a late message no longer starts a capture.
    dragArmed_ = false;
    desk::KillTimer(hwnd, 1);
    if (desk::GetCapture() == hwnd) desk::ReleaseCapture();
  }
  return desk::DefWindowProc(hwnd, message, wParam, lParam);
}

desk::LRESULT WinWindow::handleRightButtonUp(desk::HWND hwnd, desk::UINT message,
                                             desk::WPARAM wParam, desk::LPARAM lParam) {
  if (!hasTitleBar()) showSystemMenu(hwnd, lParam);
  return desk::DefWindowProc(hwnd, message, wParam, lParam);
}

// A child window made: it comes to the top of its siblings.
desk::LRESULT WinWindow::handleParentNotify(desk::HWND hwnd, desk::UINT message,
                                            desk::WPARAM wParam, desk::LPARAM lParam) {
  // The low word names the event. For a creation lParam is the child's handle, but for a mouse
  // press it holds coordinates, so the event has to be checked before the cast.
  if (desk::LOWORD(wParam) == desk::WM_CREATE && lParam != 0) {
    desk::BringWindowToTop(reinterpret_cast<desk::HWND>(lParam));
  }
  return desk::DefWindowProc(hwnd, message, wParam, lParam);
}

// The end of a size change or move: its size is announced first, a new place on the next one.
desk::LRESULT WinWindow::handleExitSizeMove(desk::HWND hwnd, desk::UINT message,
                                            desk::WPARAM wParam, desk::LPARAM lParam) {
  // Dragging the left or top edge changes size and origin together, so both fields can be filled.
  // Each is cleared once emitted, and a further WM_EXITSIZEMOVE does not announce it again.
  if (pendingSize_) {
    emit("zrk://resize", {{"width", pendingSize_->width}, {"height", pendingSize_->height}}, "");
    pendingSize_.reset();
  } else if (pendingPosition_) {
    emit("zrk://move", {{"x", pendingPosition_->x}, {"y", pendingPosition_->y}}, "");
    pendingPosition_.reset();
  }
  return desk::DefWindowProc(hwnd, message, wParam, lParam);
}

desk::LRESULT WinWindow::handleCreateMainWebview(desk::HWND hwnd, desk::UINT message,
                                                 desk::WPARAM wParam, desk::LPARAM lParam) {
  createMainWebview();
  return desk::DefWindowProc(hwnd, message, wParam, lParam);
}

// Work handed over by runOnWindowThread: wParam owns the function, run once and freed here.
desk::LRESULT WinWindow::handleRunOnWindowThread(desk::HWND hwnd, desk::UINT message,
                                                 desk::WPARAM wParam, desk::LPARAM lParam) {
  // The unique_ptr takes ownership before anything else, so the function is freed on each path,
  // including a throw. The sender must not free it after a successful hand-over.
  std::unique_ptr<std::function<void()>> work(reinterpret_cast<std::function<void()>*>(wParam));
  if (!work || !*work) {
    ZRK_LOG_ERROR("window work without a function: ignored");
  } else {
    // An exception must not leave the window procedure, as the frames above it belong to the
    // system. A failure is logged and the message loop goes on.
    try {
      (*work)();
    } catch (const std::exception& e) {
      ZRK_LOG_ERROR("window work failed: %s", e.what());
    } catch (...) {
      ZRK_LOG_ERROR("window work failed");
    }
  }
  return desk::DefWindowProc(hwnd, message, wParam, lParam);
}

desk::LRESULT WinWindow::handlePerformSelector(desk::HWND, desk::UINT, desk::WPARAM wParam,
                                               desk::LPARAM lParam) {
  // The value goes straight back as the message's result, which a waiting sender receives.
  return runPerformSelector(wParam, lParam);
}

// The frame's thickness as left, top, right and bottom: 3, 2, 3 and 3 pixels without a system
// title bar. The inner size, the point conversions, the fullscreen rectangle and the hit test all
// build on these values.
desk::RECT WinWindow::frameInsets() {
  if (hasTitleBar()) return {0, 0, 0, 0};
  return {3, 2, 3, 3};
}

desk::RECT WinWindow::titleBarHitRect() {
  if (hasTitleBar()) return {0, 0, 0, 0};
  FloatRect r = titleBarRect();
  desk::RECT window{};
  desk::GetWindowRect(nativeHandle_, &window);
  // A width or height of 0 stands for the window's full extent: a title rectangle of width 0 and
  // height 32 in a window 800 wide covers 800 by 32. The result is compared with client mouse
  // positions and is empty when the system draws the title bar.
  if (r.width == 0) r.width = static_cast<float>(window.right - window.left);
  if (r.height == 0) r.height = static_cast<float>(window.bottom - window.top);
  return {truncateToInt(r.x), truncateToInt(r.y), truncateToInt(r.x + r.width),
          truncateToInt(r.y + r.height)};
}

void WinWindow::releaseModalOwner(desk::HWND hwnd) {
  // The system's owner link is tried first and the window property second; with neither alive
  // there is nobody to give back to.
  auto owner = reinterpret_cast<desk::HWND>(desk::GetWindowLongPtr(hwnd, desk::GWLP_HWNDPARENT));
  if (!desk::IsWindow(owner)) owner = static_cast<desk::HWND>(desk::GetProp(hwnd, kParentWindowProp));
  if (!desk::IsWindow(owner)) return;
  // The owner is enabled before it is activated, because a disabled window cannot take input.
  // Doing this while the modal window still exists also keeps Windows from activating some other
  // window when it goes.
  desk::EnableWindow(owner, 1);
  desk::SetActiveWindow(owner);
}

// Each window that closes says so in the program's output, once, with the road it went by: a
// window whose page holds unsaved work must never go without its page's answer, and when one
// does, the line tells who let it go.
desk::LRESULT WinWindow::handleClose(desk::HWND hwnd, desk::UINT, desk::WPARAM wParam,
                                     desk::LPARAM lParam) {
  auto going = [this](const std::string& why) {
    std::fprintf(stderr, "Pelmora: window %s closes: %s\n", label().c_str(), why.c_str());
    std::fflush(stderr);
  };
  if (forcedClose_.load()) {
    if (desk::GetProp(hwnd, kIsModalProp) != nullptr) releaseModalOwner(hwnd);
    going(endReason());
    return desk::DefWindowProc(hwnd, desk::WM_CLOSE, wParam, lParam);
  }
  // With a listener the request ends here: the window stays open until the listener's side closes
  // it by another call. No timer is started, so a page that never answers keeps its window.
  if (!eventListeners("zrk://will-close").empty()) {
    emit("zrk://will-close", nullptr, "");
    return 0;
  }
  // A second request during the 100 ms wait does not wait for the timer; the default handling
  // destroys the window at once.
  if (closing_.load()) {
    going("asked twice, and nothing on it listens for its close");
    return desk::DefWindowProc(hwnd, desk::WM_CLOSE, wParam, lParam);
  }
  // The first request without listeners sets the flag and starts timer 3. handleTimer then cancels
  // the webviews' requests and destroys the window.
  closing_.store(true);
  desk::SetTimer(hwnd, 3, 100, nullptr);
  return 0;
}

desk::LRESULT WinWindow::handleSize(desk::HWND hwnd, desk::UINT, desk::WPARAM wParam,
                                    desk::LPARAM lParam) {
  int w = static_cast<int>(desk::LOWORD(static_cast<uintptr_t>(lParam)));
  int h = static_cast<int>(desk::HIWORD(static_cast<uintptr_t>(lParam)));
  // handleNcCalcSize widened the client area of such a window by one edge on each side, and this
  // takes it off again: with edges of 2 pixels, a window 800 wide reports 804 and is announced as
  // 800.
  if (isRoundedFrameless()) {
    const int cx = desk::GetSystemMetrics(desk::SM_CXEDGE);
    const int cy = desk::GetSystemMetrics(desk::SM_CYEDGE);
    w -= 2 * cx;
    h -= 2 * cy;
    const int r = options_.cornerRadius.value_or(0);
    // Windows owns the region after SetWindowRgn succeeds, so it must not be deleted here.
    desk::SetWindowRgn(hwnd, desk::CreateRoundRectRgn(cx, cy, w, h, r, r), 1);
  }
  pendingSize_ = FloatSize{static_cast<float>(w), static_cast<float>(h)};
  postResized();
  const int type = static_cast<int>(wParam);
  // The types 0, 1 and 2 are restored, minimized and maximized. Windows sends WM_EXITSIZEMOVE just
  // after a drag by the user, so it is posted here to get other size changes announced too. Being
  // posted, it runs after this handler has filled pendingSize_.
  if (type >= 0 && type <= 2) desk::PostMessage(hwnd, desk::WM_EXITSIZEMOVE, 0, 0);
  std::string script;
  if (type == 1) {
    script = "_$updatePageAttribute('state', 'minimized')";
  } else if (type == 2) {
    script = "_$updatePageAttribute('state', 'maximized')";
  } else if (type == 0 && lastSizeType_ != 0) {
    // The state is cleared only on a return from another type: 0, 2, 0 sends 'maximized' and then
    // null, while plain resizing keeps type 0 and sends no script.
    script = "_$updatePageAttribute('state', null)";
  }
  lastSizeType_ = type;
  if (!script.empty()) evaluateScriptInAll(script, nullptr, false);
  return desk::DefWindowProc(hwnd, desk::WM_SIZE, wParam, lParam);
}

desk::LRESULT WinWindow::handleNcCalcSize(desk::HWND hwnd, desk::UINT, desk::WPARAM wParam,
                                          desk::LPARAM lParam) {
  auto* rect = reinterpret_cast<desk::RECT*>(lParam);  // rgrc[0] comes first either way
  if (fullscreen_.load()) {
    desk::HMONITOR monitor = desk::MonitorFromWindow(hwnd, desk::MONITOR_DEFAULTTONULL);
    desk::MONITORINFO info;
    // MONITOR_DEFAULTTONULL gives null for a window that touches no monitor. The proposed
    // rectangle then stays as it is, and the client area fills the window.
    if (monitor == nullptr || !desk::GetMonitorInfo(monitor, &info)) return 0;
    const desk::RECT insets = frameInsets();
    if (rect != nullptr) {
      *rect = info.rcMonitor;
      // The left and top edges are pushed out by the insets: without a title bar, a monitor of
      // 1920 by 1080 at the origin gives a rectangle from (-3, -2) to (1920, 1080).
      rect->left -= insets.left;
      rect->top -= insets.top;
    }
    return 0;
  }
  if (hasTitleBar() || wParam == 0) return desk::DefWindowProc(hwnd, desk::WM_NCCALCSIZE, wParam, lParam);
  // Returning 0 with the rectangle untouched makes the whole window client area, which removes the
  // system's frame.
  if (!isRoundedFrameless()) return 0;
  if (rect != nullptr) {
    const int cx = desk::GetSystemMetrics(desk::SM_CXEDGE);
    const int cy = desk::GetSystemMetrics(desk::SM_CYEDGE);
    rect->left -= cx;
    rect->right += cx;
    rect->top -= cy;
    rect->bottom += cy;
  }
  return 0;
}

desk::LRESULT WinWindow::handleNcHitTest(desk::HWND hwnd, desk::UINT, desk::WPARAM wParam,
                                         desk::LPARAM lParam) {
  if (hasTitleBar()) return desk::DefWindowProc(hwnd, desk::WM_NCHITTEST, wParam, lParam);
  const desk::RECT insets = frameInsets();
  // The insets are too thin to grab, so the resize border is at least 8 pixels wide on each side;
  // with insets of 3, 2, 3 and 3 it is 8 all round.
  const int top = std::max<int>(insets.top, 8);
  const int right = std::max<int>(insets.right, 8);
  const int bottom = std::max<int>(insets.bottom, 8);
  const int left = std::max<int>(insets.left, 8);
  desk::RECT r{};
  desk::GetWindowRect(hwnd, &r);
  const int x = desk::GET_X_LPARAM(lParam);
  const int y = desk::GET_Y_LPARAM(lParam);
  const bool inLeft = r.left <= x && x < r.left + left;
  const bool inRight = r.right - right <= x && x < r.right;
  const bool inTop = r.top <= y && y < r.top + top;
  const bool inBottom = r.bottom - bottom <= y && y < r.bottom;
  // Corners are tested before edges, since a point in a corner lies in two borders. With the
  // window at (100, 50), the point (103, 55) is in the left and the top border and gives HTTOPLEFT
  // instead of HTTOP.
  if (inLeft && inTop) return desk::HTTOPLEFT;
  if (inRight && inTop) return desk::HTTOPRIGHT;
  if (inLeft && inBottom) return desk::HTBOTTOMLEFT;
  if (inRight && inBottom) return desk::HTBOTTOMRIGHT;
  if (inTop) return desk::HTTOP;
  if (inBottom) return desk::HTBOTTOM;
  if (inLeft) return desk::HTLEFT;
  if (inRight) return desk::HTRIGHT;
  // Inside the borders the default answer is the client area, so presses on the drawn title bar
  // arrive as WM_LBUTTONDOWN and can arm the drag.
  return desk::DefWindowProc(hwnd, desk::WM_NCHITTEST, wParam, lParam);
}

desk::LRESULT WinWindow::handleEraseBackground(desk::HWND hwnd, desk::UINT, desk::WPARAM wParam,
                                               desk::LPARAM lParam) {
  const int dark = theme();
  if (isRoundedFrameless() || fullscreen_.load() || (isWindows11OrLater() && dark == 0)) {
    return desk::DefWindowProc(hwnd, desk::WM_ERASEBKGND, wParam, lParam);
  }
  auto dc = reinterpret_cast<desk::HDC>(wParam);
  const DialogAttributes attributes = dialogAttributes();
  desk::RECT r{};
  desk::GetWindowRect(hwnd, &r);
  // GetWindowRect gives screen coordinates, while the device context counts from its own corner,
  // so the rectangle is moved to (0, 0).
  r = {0, 0, r.right - r.left, r.bottom - r.top};
  // A COLORREF keeps red in the low byte, the reverse of the configured 0xRRGGBB: 0x112233 becomes
  // 0x332211.
  auto colorRef = [](uint32_t rgb) {
    return static_cast<desk::COLORREF>(((rgb >> 16) & 0xFF) | (rgb & 0xFF00) | ((rgb & 0xFF) << 16));
  };
  desk::COLORREF fill = colorRef(0xFFFFFF);
  desk::COLORREF border = colorRef(0xB4B4B4);
  if (dark == 1) {
    fill = colorRef(attributes.backgroundColor.value_or(0x282828));
    border = colorRef(attributes.borderColor.value_or(0x3C3C3C));
  }
  desk::HBRUSH brush = desk::CreateSolidBrush(fill);
  desk::FillRect(dc, &r, brush);
  desk::HPEN pen = desk::CreatePen(desk::PS_SOLID, 5, border);
  desk::HGDIOBJ previous = desk::SelectObject(dc, pen);
  desk::Rectangle(dc, r.left, r.top, r.right, r.bottom);
  // The old pen goes back first, because GDI objects must not be deleted while selected into a
  // device context.
  desk::SelectObject(dc, previous);
  desk::DeleteObject(pen);
  desk::DeleteObject(brush);
  // A nonzero result tells Windows that the background is done and needs no further erasing.
  return 1;
}

// Only a change of the system's colours ("ImmersiveColorSet") is followed.
desk::LRESULT WinWindow::handleSettingChange(desk::HWND hwnd, desk::UINT message,
                                             desk::WPARAM wParam, desk::LPARAM lParam) {
  // lParam is a UTF-16 section name and may be null, as WM_SETTINGCHANGE is sent for many
  // unrelated settings.
  const auto* area = reinterpret_cast<const char16_t*>(lParam);
  if (area != nullptr && std::u16string_view(area) == u"ImmersiveColorSet") followSystemTheme();
  return desk::DefWindowProc(hwnd, message, wParam, lParam);
}

void WinWindow::followSystemTheme() {
  const bool dark = systemUsesDarkTheme();
  // One change of colours can bring several messages; comparing with the last known theme lets a
  // single event out.
  if (dark == darkTheme_) return;
  darkTheme_ = dark;
  std::printf("dark mode changed: %d\n", dark ? 1 : 0);
  std::fflush(stdout);
  emit("zrk://theme-changed", dark ? "dark" : "light", "");
}

desk::LRESULT WinWindow::handleNcMouse(desk::HWND hwnd, desk::UINT message, desk::WPARAM wParam,
                                       desk::LPARAM lParam) {
  // The event carries its own small codes: 1 for the caption, 2 for the client area, 3 for the
  // border and 99 for anything else, the resize edges included.
  int hit = 99;
  if (wParam == static_cast<desk::WPARAM>(desk::HTCAPTION)) hit = 1;
  if (wParam == static_cast<desk::WPARAM>(desk::HTCLIENT)) hit = 2;
  if (wParam == static_cast<desk::WPARAM>(desk::HTBORDER)) hit = 3;
  desk::POINT pt{desk::GET_X_LPARAM(lParam), desk::GET_Y_LPARAM(lParam)};
  desk::LogicalToPhysicalPoint(hwnd, &pt);
  const bool down = message == desk::WM_NCLBUTTONDOWN || message == desk::WM_NCRBUTTONDOWN;
  const bool left = message == desk::WM_NCLBUTTONDOWN || message == desk::WM_NCLBUTTONUP;
  emit(down ? "zrk://nc-mousedown" : "zrk://nc-mouseup",
       {{"hit", hit}, {"pos", {{"x", pt.x}, {"y", pt.y}}}, {"button", left ? 1 : 2}}, "");
  return desk::DefWindowProc(hwnd, message, wParam, lParam);
}

void WinWindow::showSystemMenu(desk::HWND hwnd, desk::LPARAM lParam) {
  // A height of 0 means no menu here, although titleBarHitRect would read it as the full window
  // height. This test therefore has to come before that call.
  if (titleBarRect().height == 0) return;
  const desk::RECT title = titleBarHitRect();
  const desk::POINT pt{desk::GET_X_LPARAM(lParam), desk::GET_Y_LPARAM(lParam)};
  if (!(pt.x >= title.left && pt.x < title.right && pt.y >= title.top && pt.y < title.bottom)) return;
  const desk::RECT insets = frameInsets();
  desk::POINT origin{insets.left, insets.top};
  desk::ClientToScreen(hwnd, &origin);
  const double scale = scaleFactor();
  const int x = static_cast<int>(pt.x * scale) + origin.x;
  const int y = static_cast<int>(pt.y * scale) + origin.y;
  desk::HMENU menu = desk::GetSystemMenu(hwnd, 0);
  if (menu == nullptr) return;
  // TPM_RETURNCMD makes the call wait and return the chosen item instead of posting it, so the
  // choice is passed on as WM_SYSCOMMAND below. A menu dismissed without a choice returns 0.
  const auto command = static_cast<desk::UINT_PTR>(desk::TrackPopupMenuEx(
      menu, desk::TPM_RETURNCMD | desk::TPM_NONOTIFY | desk::TPM_RIGHTBUTTON, x, y, hwnd, nullptr));
  if (command != 0) desk::SendMessage(hwnd, desk::WM_SYSCOMMAND, command, 0);
}

desk::LRESULT WinWindow::handleDpiChanged(desk::HWND hwnd, desk::UINT, desk::WPARAM wParam,
                                          desk::LPARAM lParam) {
  // The low word of wParam is the new horizontal DPI: 144 gives 1.5.
  lastScaleFactor_ = static_cast<double>(static_cast<float>(desk::LOWORD(wParam)) / 96.0f);
  if (const auto* suggested = reinterpret_cast<const desk::RECT*>(lParam)) {
    // Windows suggests a rectangle that fits the new DPI. It is applied before the monitor is
    // looked up below, so the lookup sees the window in its new place.
    desk::SetWindowPos(hwnd, nullptr, suggested->left, suggested->top,
                       suggested->right - suggested->left, suggested->bottom - suggested->top,
                       desk::SWP_NOZORDER | desk::SWP_NOACTIVATE);
  }
  int width = 0;
  int height = 0;
  desk::MONITORINFO info;
  desk::HMONITOR monitor = desk::MonitorFromWindow(hwnd, desk::MONITOR_DEFAULTTONEAREST);
  if (monitor != nullptr && desk::GetMonitorInfo(monitor, &info)) {
    width = info.rcMonitor.right - info.rcMonitor.left;
    height = info.rcMonitor.bottom - info.rcMonitor.top;
  }
  // Without monitor information the primary screen's size is used. Either way, the size in the
  // event is that of a screen and not of the window.
  if (width == 0) {
    width = desk::GetSystemMetrics(desk::SM_CXSCREEN);
    height = desk::GetSystemMetrics(desk::SM_CYSCREEN);
  }
  emit("zrk://scale-changed",
       {{"scaleFactor", lastScaleFactor_},
        {"size", {{"type", "Physical"}, {"width", width}, {"height", height}}}},
       "");
  return 1;
}

}  // namespace zrk
