/*
 * Creates native windows and their webviews, routes window messages to the object behind each
 * window, and turns notifications into calls and events. createWindow chooses the label, creates
 * the window and lists it as one task on the main thread. create fills the fields, makes the
 * native window, stores the object pointer in its user data and then registers the observers. From
 * then on dispatchMessage finds the object through that pointer. The destructor undoes this,
 * removing the observers and clearing the pointer before the members go.
 */
#include "zrkwebview/http-plugins/menu/win-menu.h"
#include "zrkwebview/window/win-window.h"

#include <algorithm>
#include <cstdio>
#include <stdexcept>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "desk/services/sysinfo.h"
#include "desk/window/attributes.h"
#include "desk/window/gdi.h"
#include "desk/window/icons.h"
#include "desk/window/message.h"
#include "desk/window/thread.h"
#include "libdispatch/src/dispatch.h"
#include "vesk/log.h"
#include "vesk/strings.h"
#include "vesk/tdictionary.h"
#include "vesk/tnumber.h"
#include "vesk/tstring.h"
#include "zrkwebview/app/app.h"
#include "zrkwebview/app/configuration.h"
#include "zrkwebview/util/timers.h"
#include "zrkwebview/webview/webview-maker.h"
#include "zrkwebview/window/window-animator.h"
#include "zrkwebview/window/window-frame.h"

namespace zrk {

namespace {

Vesk::TNotificationCenter* notifications() { return Vesk::TNotificationCenter::defaultCenter(); }

// The object under which a window's notifications are posted and observed.
void* notificationObject(WinWindow* window) { return static_cast<Window*>(window); }

// The found flag tells a missing entry from an empty string, as both return empty text. A null
// notification, absent user info and a value of another type count as missing.
std::string textEntry(const std::shared_ptr<Vesk::TNotification>& notification, const char* key,
                      bool* found) {
  *found = false;
  if (!notification || !notification->userInfo()) return {};
  auto text = std::dynamic_pointer_cast<Vesk::TString>(notification->userInfo()->objectForKey(key));
  if (!text) return {};
  *found = true;
  return text->utf8String();
}

std::shared_ptr<Vesk::TNumber> numberEntry(
    const std::shared_ptr<Vesk::TNotification>& notification, const char* key) {
  if (!notification || !notification->userInfo()) return nullptr;
  return std::dynamic_pointer_cast<Vesk::TNumber>(notification->userInfo()->objectForKey(key));
}

desk::LRESULT dispatchMessage(desk::HWND hwnd, desk::UINT message, desk::WPARAM wParam,
                              desk::LPARAM lParam) {
  // CreateWindowEx sends WM_CREATE before create can store the object pointer, so for that message
  // it comes from the creation parameter, and otherwise from the user data. A message that finds
  // no pointer, such as one sent before WM_CREATE or after the destructor has cleared it, gets the
  // default handling.
  WinWindow* window = nullptr;
  if (message == desk::WM_CREATE) {
    if (lParam == 0) return desk::DefWindowProc(hwnd, message, wParam, lParam);
    auto* create = reinterpret_cast<desk::CREATESTRUCT*>(lParam);
    window = static_cast<WinWindow*>(create->lpCreateParams);
  } else {
    window = reinterpret_cast<WinWindow*>(desk::GetWindowLongPtr(hwnd, desk::GWLP_USERDATA));
  }
  if (window == nullptr) return desk::DefWindowProc(hwnd, message, wParam, lParam);
  return window->handleMessage(hwnd, message, wParam, lParam);
}

const char16_t* registerClass(const char16_t* name, desk::WNDPROC proc, desk::HICON large,
                              desk::HICON small) {
  desk::WNDCLASSEX wc;
  wc.style = 0;
  wc.lpfnWndProc = proc;
  wc.hInstance = nullptr;
  wc.hIcon = large;
  wc.hIconSm = small;
  wc.hCursor = nullptr;  // the layer's default arrow
  wc.hbrBackground = reinterpret_cast<desk::HBRUSH>(desk::GetStockObject(desk::WHITE_BRUSH));
  wc.lpszMenuName = u"MainMenu";
  wc.lpszClassName = name;
  // The name is returned after a failure too; the missing class then shows as a failed
  // CreateWindowEx, which create reports as -1.
  if (desk::RegisterClassEx(&wc) == 0) {
    ZRK_LOG_ERROR("registering the window class failed: %s",
                  Vesk::TString::fromSystemError(0).utf8String().c_str());
  }
  return name;
}

// The executable's first large icon, extracted once per process; null when it has none.
desk::HICON windowIcon() {
  static dispatch_once_t once;
  static desk::HICON icon = nullptr;
  dispatch_once(&once, [] {
    // One element more than the length passed below, so the zeroed last one still ends the string
    // when the path is cut at 260.
    char16_t path[261] = {};
    if (desk::GetModuleFileNameW(nullptr, path, 260) == 0) return;
    desk::HICON large = nullptr;
    if (desk::ExtractIconExW(path, 0, &large, nullptr, 1) == 1) icon = large;
  });
  return icon;
}

// A label free in the application: the wanted one when no window has it, else a generated one
// drawn again until no window has it either.
std::string chooseLabel(WindowDelegate* app, const std::string& wanted) {
  auto taken = [app](const std::string& label) {
    return app != nullptr && app->findWindow(label) != nullptr;
  };
  if (!wanted.empty() && !taken(wanted)) return wanted;
  std::string label;
  do {
    label = makeUniqueId("window_");
  } while (taken(label));
  return label;
}

}  // namespace

// ---- classes and procedures

const char16_t* registerWindowClass(int iconId) {
  // Registration happens once per process, so the iconId of the first call sets the class icons
  // and later values have no effect. create gives the window the executable's icon afterwards, if
  // there is one.
  static std::once_flag once;
  std::call_once(once, [iconId] {
    desk::HICON large = nullptr;
    desk::HICON small = nullptr;
    if (iconId != 0) {
      const char16_t* resource = desk::MAKEINTRESOURCEW(iconId);
      large = static_cast<desk::HICON>(
          desk::LoadImageW(nullptr, resource, desk::IMAGE_ICON, 32, 32, desk::LR_DEFAULTCOLOR));
      small = static_cast<desk::HICON>(
          desk::LoadImageW(nullptr, resource, desk::IMAGE_ICON, 16, 16, desk::LR_DEFAULTCOLOR));
    } else {
      large = small = desk::LoadIconW(nullptr, desk::IDI_APPLICATION);
    }
    registerClass(kWindowClassName, windowProc, large, small);
  });
  return kWindowClassName;
}

const char16_t* registerRoundedWindowClass() {
  static std::once_flag once;
  std::call_once(once, [] {
    desk::HICON icon = desk::LoadIconW(nullptr, desk::IDI_APPLICATION);
    registerClass(kRoundedWindowClassName, roundedWindowProc, icon, icon);
  });
  return kRoundedWindowClassName;
}

desk::LRESULT windowProc(desk::HWND hwnd, desk::UINT message, desk::WPARAM wParam,
                         desk::LPARAM lParam) {
  return dispatchMessage(hwnd, message, wParam, lParam);
}

desk::LRESULT roundedWindowProc(desk::HWND hwnd, desk::UINT message, desk::WPARAM wParam,
                                desk::LPARAM lParam) {
  return dispatchMessage(hwnd, message, wParam, lParam);
}

// ---- factories

std::shared_ptr<Window> createWindow(WindowDelegate* app, const std::string& label,
                                     const std::string& url, WindowOptions options) {
  plugin::initMenuSupport();
  // The label is chosen, the window made and listed in one task on the UI thread, so two callers
  // wanting the same label get two labels, and a window is listed before the next task looks.
  std::shared_ptr<Window> result;
  // Capturing by reference works because both paths finish the task before this function returns:
  // a direct call, or dispatch_sync, which waits.
  auto task = [&] {
    auto window = std::make_shared<WinWindow>();
    window->setLabel(chooseLabel(app, label));
    // A nonzero code drops the new object here and leaves result null. It also covers a null app,
    // for which create returns -3, so addWindow is reached with a non-null one.
    if (window->create(app, url, options) != 0) return;
    app->addWindow(window, true);
    result = window;
  };
  // On the main thread the task has to run directly: dispatch_sync to the main queue from there
  // would deadlock.
  if (isMainThread()) {
    task();
    return result;
  }
  dispatch_queue_t main = dispatch_get_main_queue();
  if (main == nullptr) {
    ZRK_LOG_ERROR("createWindow from another thread without a main dispatch queue");
    return nullptr;
  }
  dispatch_sync(main, task);
  return result;
}

std::shared_ptr<Webview> createWebviewInWindow(const std::string& windowLabel,
                                               const std::string& webviewLabel,
                                               WebviewOptions options) {
  if (!isMainThread()) {
    std::shared_ptr<Webview> result;
    dispatch_queue_t main = dispatch_get_main_queue();
    if (main == nullptr) {
      ZRK_LOG_ERROR("createWebviewInWindow from another thread without a main dispatch queue");
      return nullptr;
    }
    dispatch_sync(main, [&] { result = createWebviewInWindow(windowLabel, webviewLabel, options); });
    return result;
  }
  std::shared_ptr<Window> window = App::instance()->findWindow(windowLabel);
  if (!window) return nullptr;
  // Copied into the callback by value, since the callback may run after this function and its
  // options are gone.
  const std::string url = options.url;
  auto webview = makeWebview(webviewLabel, window.get(), options,
                             [url](Webview* created, bool succeeded) {
                               if (succeeded && created != nullptr) created->navigate(url);
                             });
  if (webview) window->addWebview(webview, false);
  return webview;
}

// ---- WinWindow

WinWindow::WinWindow() = default;

WinWindow::~WinWindow() {
  // Every observer goes, not only the closed-webview one: a window destroyed without its
  // WM_NCDESTROY (its thread ended) must not be reached by a later notification.
  removeObservers();
  // A native window that outlives its object must not reach it any more.
  if (isUIThread() && desk::IsWindow(nativeHandle_)) {
    // From now on dispatchMessage finds no object and passes messages to DefWindowProc.
    desk::SetWindowLongPtr(nativeHandle_, desk::GWLP_USERDATA, 0);
  }
  ZRK_LOG_INFO("~WinWindow destructor called");
  // The window owns the animator through a raw pointer, and cancels it before the delete so that
  // it is not freed in mid-run.
  if (animator_ != nullptr) {
    animator_->cancel();
    delete animator_;
    animator_ = nullptr;
  }
  frameAutosave_.reset();
  webviewClosedHandler_.reset();
}

bool WinWindow::isRoundedFrameless() const {
  // A missing radius or one of 0 gives an ordinary window. This reads options_, so create must
  // have stored them before it picks the window class.
  return options_.hiddenTitle && options_.cornerRadius && *options_.cornerRadius > 0;
}

// Returns 0 on success, -3 without a delegate and -1 when the native window cannot be made. The
// object must already be held by a shared_ptr, as in createWindow, because createMainWebview takes
// a weak pointer to it.
int WinWindow::create(WindowDelegate* delegate, const std::string& url, WindowOptions options) {
  if (delegate == nullptr) return -3;
  // These fields are filled before CreateWindowEx, which sends WM_CREATE to this object before it
  // returns. creatorThread_ also makes the setMaximized calls below run inline.
  options_ = options;
  creatorThread_ = desk::GetCurrentThreadId();
  url_ = url;
  parentLabel_ = options.parent;
  delegate_ = delegate;
  darkTheme_ = systemUsesDarkTheme();

  const int x = options.x.value_or(0);
  const int y = options.y.value_or(0);
  const int width = options.width.value_or(desk::CW_USEDEFAULT);
  const int height = options.height.value_or(desk::CW_USEDEFAULT);
  setMinSize({static_cast<float>(options.minWidth.value_or(0)),
              static_cast<float>(options.minHeight.value_or(0))});
  setMaxSize({static_cast<float>(options.maxWidth.value_or(0)),
              static_cast<float>(options.maxHeight.value_or(0))});

  std::shared_ptr<Window> parent;
  // An unknown parent label gives a window without an owner, though parentLabel_ keeps the label.
  if (!options.parent.empty()) parent = delegate->findWindow(options.parent);

  desk::DWORD style = desk::WS_POPUP | desk::WS_CAPTION | desk::WS_SYSMENU;
  // The optional bits are the ones isResizable, isMinimizable and isMaximizable read back later,
  // and setFullscreen takes off and restores.
  if (options.resizable) style |= desk::WS_THICKFRAME;
  if (options.minimizable) style |= desk::WS_MINIMIZEBOX;
  if (options.maximizable) style |= desk::WS_MAXIMIZEBOX;

  const Vesk::WString title =
      toUtf16(options.title.empty() ? std::string(kDefaultWindowTitle) : options.title);
  const char16_t* className = isRoundedFrameless()
                                  ? registerRoundedWindowClass()
                                  : registerWindowClass(options.iconId.value_or(0));
  desk::HWND owner = parent ? parent->nativeHandle() : nullptr;

  // The last argument is the creation parameter, from which dispatchMessage takes the object
  // during WM_CREATE.
  desk::HWND hwnd = desk::CreateWindowEx(0, className, title.c_str(), style, x, y, width, height,
                                         owner, nullptr, nullptr, static_cast<void*>(this));
  if (!desk::IsWindow(hwnd)) {
    // Read at once, before logging or another call can replace it.
    const desk::DWORD error = desk::GetLastError();
    ZRK_LOG_ERROR("failed to create window (%d): %s", static_cast<int>(error),
                  Vesk::TString::fromSystemError(error).utf8String().c_str());
    return -1;
  }
  if (!options.closable) {
    desk::EnableMenuItem(desk::GetSystemMenu(hwnd, 0), static_cast<desk::UINT>(desk::SC_CLOSE),
                         desk::MF_BYCOMMAND | desk::MF_GRAYED);
    desk::DrawMenuBar(hwnd);
  }
  // Without this pointer dispatchMessage would give later messages the default handling, and
  // handleMessage would not be reached.
  desk::SetWindowLongPtr(hwnd, desk::GWLP_USERDATA, reinterpret_cast<desk::LONG_PTR>(this));
  // showModal looks for this mark on a parent before it disables it.
  desk::SetProp(hwnd, kWindowBrowserProp, reinterpret_cast<desk::HANDLE>(1));
  if (parent && parent->nativeHandle() != nullptr) {
    desk::SetProp(hwnd, kParentWindowProp, reinterpret_cast<desk::HANDLE>(parent->nativeHandle()));
  }
  if (options.hiddenTitle) {
    if (isRoundedFrameless()) {
      const auto ex = static_cast<desk::DWORD>(desk::GetWindowLongPtr(hwnd, desk::GWL_EXSTYLE));
      const desk::DWORD cleared = ex & ~(desk::WS_EX_DLGMODALFRAME | desk::WS_EX_WINDOWEDGE |
                                         desk::WS_EX_CLIENTEDGE | desk::WS_EX_STATICEDGE);
      desk::SetWindowLongPtr(hwnd, desk::GWL_EXSTYLE, static_cast<desk::LONG_PTR>(cleared));
    }
    desk::MARGINS margins;
    margins.cxLeftWidth = desk::GetSystemMetrics(desk::SM_CXEDGE);
    margins.cxRightWidth = desk::GetSystemMetrics(desk::SM_CYEDGE);
    margins.cyTopHeight = desk::GetSystemMetrics(desk::SM_CXEDGE);
    margins.cyBottomHeight = desk::GetSystemMetrics(desk::SM_CYEDGE);
    extendFrameIntoClientArea(hwnd, margins);
  }
  // Set before the steps below, as attachFrameAutosave and setMaximized work on nativeHandle_.
  nativeHandle_ = hwnd;
  if (desk::HICON icon = windowIcon()) {
    desk::SendMessage(hwnd, desk::WM_SETICON, desk::ICON_SMALL, reinterpret_cast<desk::LPARAM>(icon));
    desk::SendMessage(hwnd, desk::WM_SETICON, desk::ICON_BIG, reinterpret_cast<desk::LPARAM>(icon));
  }
  if (!options.closable) {
    desk::EnableMenuItem(desk::GetSystemMenu(hwnd, 0), static_cast<desk::UINT>(desk::SC_CLOSE),
                         desk::MF_BYCOMMAND | desk::MF_DISABLED | desk::MF_GRAYED);
  }
  desk::SetWindowPos(hwnd, nullptr, 0, 0, 0, 0,
                     desk::SWP_NOSIZE | desk::SWP_NOMOVE | desk::SWP_NOZORDER |
                         desk::SWP_FRAMECHANGED | desk::SWP_NOOWNERZORDER);
  desk::ShowWindow(hwnd, options.visible ? desk::SW_SHOW : desk::SW_HIDE);
  // A window made hidden gets its saved frame later, when show or showModal calls this.
  if (options.visible) attachFrameAutosave();
  desk::UpdateWindow(hwnd);
  // Maximizing wins over centring, and so does a restored frame. setMaximized ignores a window
  // without a maximize box, so the maximized option has no effect when maximizable is off.
  if (options.center) {
    if (options.maximized) {
      setMaximized(true);
    } else if (!isRestored()) {
      center(false);
    }
  } else if (options.maximized) {
    setMaximized(true);
  }
  desk::SendMessage(hwnd, kCreateMainWebviewMessage, 0, 0);

  // The handlers capture a bare this, so they have to be unregistered before the object dies; the
  // destructor does that through removeObservers, which checks these members to see what was
  // registered.
  webviewClosedHandler_ = std::make_shared<Vesk::TNotificationCenter::Handler>(
      [this](const std::shared_ptr<Vesk::TNotification>& n) { onWebviewClosed(n); });
  commandHandler_ = std::make_shared<Vesk::TNotificationCenter::Handler>(
      [this](const std::shared_ptr<Vesk::TNotification>& n) { onCommand(n); });
  notifications()->addObserver(kWebviewClosedNotification, webviewClosedHandler_, notificationObject(this));
  notifications()->addObserver(kCommandNotification, commandHandler_, nullptr);

  // The replace handler turns invalid UTF-8 in the label into U+FFFD, where the default would
  // throw.
  delegate->emit("zrk://window-created", nlohmann::json({{"label", label()}}).dump(
                     -1, ' ', false, nlohmann::json::error_handler_t::replace),
                 "", "");

  loadedHandler_ = std::make_shared<Vesk::TNotificationCenter::Handler>(
      [this](const std::shared_ptr<Vesk::TNotification>& n) { onWebviewLoaded(n); });
  titleHandler_ = std::make_shared<Vesk::TNotificationCenter::Handler>(
      [this](const std::shared_ptr<Vesk::TNotification>& n) { onTitleChanged(n); });
  notifications()->addObserver(kWebviewLoadedNotification, loadedHandler_, notificationObject(this));
  notifications()->addObserver(kWebviewTitleChangedNotification, titleHandler_, notificationObject(this));
  return 0;
}

void WinWindow::createMainWebview() {
  WebviewOptions options;
  options.resizingMask = 18;
  std::weak_ptr<Window> weak = weak_from_this();
  auto webview = makeWebview(kMainWebviewLabel, this, options,
                             [this, weak](Webview* created, bool succeeded) {
                               // The callback may come after the window is gone. The weak pointer
                               // shows that, and the locked one keeps the window alive while the
                               // captured this is used.
                               auto self = weak.lock();
                               if (!self) return;
                               if (!succeeded) {
                                 ZRK_LOG_ERROR("Failed to create webview");
                                 return;
                               }
                               initPageMetadata();
                               postResized();
                               if (created != nullptr) created->navigate(url_);
                             });
  if (webview) addWebview(webview, true);
}

void WinWindow::onWebviewClosed(const std::shared_ptr<Vesk::TNotification>& notification) {
  bool found = false;
  const std::string label = textEntry(notification, "webview_id", &found);
  if (found) removeWebview(label);
}

void WinWindow::onCommand(const std::shared_ptr<Vesk::TNotification>& notification) {
  auto cmd = numberEntry(notification, "cmd");
  auto calls = numberEntry(notification, "calls");
  bool found = false;
  const std::string handler = textEntry(notification, "handler", &found);
  // All three entries are required; an empty handler still counts as present, since textEntry
  // reports it as found.
  if (!cmd || !calls || !found) {
    ZRK_LOG_WARN("missing paramters! cmd, calls, handler ??");
    return;
  }
  sendChannelMessageJson(handler, {{"command", cmd->unsignedShortValue()}},
                         static_cast<int>(calls->unsignedIntValue()), "");
}

void WinWindow::onWebviewLoaded(const std::shared_ptr<Vesk::TNotification>& notification) {
  bool found = false;
  const std::string label = textEntry(notification, "label", &found);
  if (!found) return;
  if (delegate_ != nullptr) {
    delegate_->emit("zrk://webview-created",
                    nlohmann::json({{"label", label}}).dump(-1, ' ', false,
                                                            nlohmann::json::error_handler_t::replace),
                    "", "");
  }
  updatePageAttributes(label);
}

void WinWindow::onTitleChanged(const std::shared_ptr<Vesk::TNotification>& notification) {
  bool found = false;
  const std::string title = textEntry(notification, "title", &found);
  // The page title reaches the window when the options ask for it; an empty title entry is passed
  // on as well.
  if (found && options_.useDocumentTitle) setTitle(title);
}

void WinWindow::removeObservers() {
  void* object = notificationObject(this);
  // A handler is null when create failed before making it, and then there is nothing to remove.
  if (webviewClosedHandler_) notifications()->removeObserver(kWebviewClosedNotification, object);
  // Other windows register their command observers under the null object too, so the handler
  // itself must say which one goes.
  if (commandHandler_) notifications()->removeObserver(kCommandNotification, commandHandler_, nullptr);
  if (loadedHandler_) notifications()->removeObserver(kWebviewLoadedNotification, object);
  if (titleHandler_) notifications()->removeObserver(kWebviewTitleChangedNotification, object);
}

void WinWindow::postResized() { notifications()->postNotification(kWindowResizedNotification, notificationObject(this)); }

void WinWindow::attachFrameAutosave() {
  // A second call does nothing, so create, show and showModal can each make it. Without an
  // identifier there is no key to save under, and isRestored stays false.
  if (frameAutosave_ || options_.identifier.empty()) return;
  frameAutosave_ = std::make_shared<WindowFrameAutosave>(
      nativeHandle_, frameAutosaveKey(applicationIdentifier(), options_.identifier));
  frameAutosave_->restore();
}

}  // namespace zrk
