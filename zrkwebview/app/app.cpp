/*
 * Creates the process's single application object on demand, keeps its list of top-level windows
 * and runs the UI thread from start to shutdown. Control enters through run, which makes the main
 * window, starts the queues, stays in runMessageLoop until a quit message arrives, then destroys
 * the window before it stops the queues. Page events go from emit or emitToWebview into deliver,
 * which gathers the matching listeners first and then hands each page the ids meant for it. The
 * window list sits behind a shared mutex; the main window pointer is kept apart from it, without a
 * lock.
 */
#include "zrkwebview/app/app.h"

#include <algorithm>
#include <cstdio>

#include <nlohmann/json.hpp>

#include "desk/window/dialog_message.h"
#include "desk/window/message.h"
#include "desk/window/thread.h"
#include "desk/window/window.h"
#include "libdispatch/src/dispatch.h"
#include "vesk/log.h"
#include "vesk/tstring.h"
#include "zrkwebview/app/app-paths.h"
#include "zrkwebview/app/configuration.h"
#include "zrkwebview/app/event-dispatcher.h"
#include "zrkwebview/plugin/plugin.h"
#include "zrkwebview/util/timers.h"
#include "zrkwebview/webview/webview-delegate.h"
#include "zrkwebview/webview/webview-maker.h"
#include "zrkwebview/webview/webview.h"
#include "zrkwebview/webview/zrk-webview.h"
#include "zrkwebview/window/win-window.h"

namespace zrk {

namespace {

// A function-local static is built on first use, so the application can be asked for during
// another file's static initialization.
std::mutex& instanceMutex() {
  static std::mutex m;
  return m;
}
std::shared_ptr<App>& instanceSlot() {
  static std::shared_ptr<App> app;
  return app;
}
App::Factory& factorySlot() {
  static App::Factory factory;
  return factory;
}

}  // namespace

App::App() { ZRK_LOG_INFO("%s", "App constructor called."); }

App::~App() = default;

// The lock is held while the factory runs, so two threads asking at once get the same object. The
// mutex is not recursive: a factory must not call instance or setFactory itself.
std::shared_ptr<App> App::instance() {
  std::lock_guard<std::mutex> lock(instanceMutex());
  auto& slot = instanceSlot();
  if (!slot) {
    auto& factory = factorySlot();
    // A factory that returns null leaves the slot empty, and the next call runs it again. The
    // object has to be owned by a shared_ptr for weak_from_this in lastWindowClosed to yield
    // anything.
    slot = factory ? factory() : std::make_shared<App>();
  }
  return slot;
}

void App::setFactory(Factory factory) {
  std::lock_guard<std::mutex> lock(instanceMutex());
  factorySlot() = std::move(factory);
}

void App::onWindowClosed(Window* window) {
  // As with the Windows call of that name, PostQuitMessage ends the loop of the calling thread, so
  // this has to run on the UI thread.
  if (window != nullptr && mainWindow_ && mainWindow_.get() == window) desk::PostQuitMessage(0);
}

std::shared_ptr<Window> App::mainWindow() { return mainWindow_; }

void App::addWindow(const std::shared_ptr<Window>& window, bool unique) {
  std::unique_lock<std::shared_mutex> lock(windowsMutex_);
  // Pointers are compared, not labels: two windows of one label can both be listed, and the label
  // searches then find the earlier one.
  if (unique && std::find(windows_.begin(), windows_.end(), window) != windows_.end()) return;
  windows_.push_back(window);
}

void App::removeWindow(const std::shared_ptr<Window>& window) {
  if (!window) return;
  std::shared_ptr<Window> removed;  // released after the lock
  std::unique_lock<std::shared_mutex> lock(windowsMutex_);
  auto it = std::find(windows_.begin(), windows_.end(), window);
  if (it == windows_.end()) return;
  // Moved out rather than just erased, so that a window whose last reference is here is destroyed
  // after the unlock. A destructor that used the window list would otherwise wait for a mutex its
  // own thread holds.
  removed = std::move(*it);
  windows_.erase(it);
  lock.unlock();
}

void App::removeAllWindows() {
  std::vector<std::shared_ptr<Window>> removed;
  std::unique_lock<std::shared_mutex> lock(windowsMutex_);
  // The swap empties the list in one step, so another thread sees either the full list or none of
  // it.
  removed.swap(windows_);
  lock.unlock();
}

void App::removeWindowByLabel(const std::string& label) {
  std::shared_ptr<Window> removed;
  std::unique_lock<std::shared_mutex> lock(windowsMutex_);
  // The null test is needed because addWindow accepts an empty pointer. label() runs under the
  // exclusive lock here, so it must not use the window list.
  auto it = std::find_if(windows_.begin(), windows_.end(),
                         [&](const auto& w) { return w && w->label() == label; });
  if (it == windows_.end()) return;
  removed = std::move(*it);
  windows_.erase(it);
  lock.unlock();
}

bool App::containsWindow(const std::shared_ptr<Window>& window) {
  std::shared_lock<std::shared_mutex> lock(windowsMutex_);
  return std::find(windows_.begin(), windows_.end(), window) != windows_.end();
}

std::shared_ptr<Window> App::findWindow(const std::string& label) {
  std::shared_lock<std::shared_mutex> lock(windowsMutex_);
  for (const auto& w : windows_) {
    // The returned copy keeps the window alive even if another thread takes it off the list right
    // afterwards.
    if (w && w->label() == label) return w;
  }
  return nullptr;
}

std::shared_ptr<Webview> App::findWebview(const std::string& windowLabel,
                                          const std::string& webviewLabel) {
  auto window = findWindow(windowLabel);
  return window ? window->findWebview(webviewLabel) : nullptr;
}

void App::forEachWindow(const WindowVisitor& visitor) {
  if (!visitor) return;
  std::vector<std::shared_ptr<Window>> copy;
  {
    std::shared_lock<std::shared_mutex> lock(windowsMutex_);
    // A window removed after this copy is still visited, and one added after it is not.
    copy = windows_;
  }
  for (const auto& w : copy) visitor(w);
}

uint32_t App::windowCount() {
  std::shared_lock<std::shared_mutex> lock(windowsMutex_);
  return static_cast<uint32_t>(windows_.size());
}

uint32_t App::quit(uint32_t delayMs) {
  // A delay of 200 becomes 1000, while 3000 stays as it is. The template argument is spelled out
  // because uint32_t and the int literal would not deduce to one type.
  return setTimeout(std::max<uint32_t>(delayMs, 1000), [] { desk::PostQuitMessage(0); });
}

// The timer holds only a weak pointer, so it does not keep the application alive. If the
// application is gone when it fires, there is no list to ask and the quit is posted anyway.
void App::lastWindowClosed() {
  std::weak_ptr<App> weak = weak_from_this();
  setTimeout(1000, [weak] {
    auto self = weak.lock();
    if (self && self->windowCount() > 0) return;
    desk::PostQuitMessage(0);
  });
}

// An empty label belongs everywhere, whatever the kind; an unknown kind with a label belongs
// nowhere. Label "a" with kind "AnyLabel" fits the webview "a" of a window "b" and also every
// webview of a window "a"; with kind "Window" it fits only the latter.
bool listenerBelongs(const std::string& kind, const std::string& label,
                     const std::string& windowLabel, const std::string& webviewLabel) {
  if (label.empty()) return true;
  if (kind.empty() || kind == "Any" || kind == "App") return true;
  if (kind == "Window") return label == windowLabel;
  if (kind == "Webview") return label == webviewLabel;
  if (kind == "AnyLabel") return label == webviewLabel || label == windowLabel;
  return false;
}

void App::emit(const std::string& event, const std::string& payload,
               const std::string& targetLabel, const std::string& targetKind) {
  deliver(event, payload, targetLabel, targetKind, nullptr);
}

bool App::emitToWebview(const std::shared_ptr<Webview>& webview, const std::string& event,
                        const std::string& payload, const std::string& targetLabel,
                        const std::string& targetKind) {
  // The null test must come first: deliver takes a null `only` to mean every webview, so an empty
  // pointer would turn into a broadcast.
  return webview && deliver(event, payload, targetLabel, targetKind, webview.get());
}

bool App::deliver(const std::string& event, const std::string& payload,
                  const std::string& targetLabel, const std::string& targetKind,
                  const Webview* only) {
  std::vector<std::shared_ptr<EventItem>> listeners;
  // The listeners are copied out because forEachListener calls back with the dispatcher's mutex
  // held; delivering from inside the callback would run window and delegate code under it.
  EventDispatcher::instance().forEachListener(
      event, targetLabel, targetKind,
      [&](const std::shared_ptr<EventItem>& item) { listeners.push_back(item); });
  if (listeners.empty()) return false;
  bool heard = false;
  forEachWindow([&](const std::shared_ptr<Window>& window) {
    if (!window) return;
    const std::string windowLabel = window->label();
    window->forEachWebview([&](const std::shared_ptr<Webview>& webview) {
      if (!webview || (only != nullptr && webview.get() != only)) return;
      nlohmann::json ids = nlohmann::json::array();
      for (const auto& item : listeners) {
        // An event for one webview is heard by its own page's handlers only: a listener that a
        // namesake in another window registered has no handler in this page.
        if (only != nullptr) {
          // A listener whose owner is gone, or was never given, passes this test, and kind and
          // label alone decide.
          auto holder = item->owner.lock();
          if (holder && holder.get() != only) continue;
        }
        // The dispatcher compared the listener with the event's target; this compares it with the
        // place, the window and webview being visited. Both must agree.
        if (listenerBelongs(item->kind, item->label, windowLabel, webview->label()))
          ids.push_back(item->id);
      }
      if (ids.empty()) return;
      auto delegate = webview->delegate();
      if (!delegate) return;
      // One call serves all matching listeners of the page: ids 3 and 7 travel as the text [3,7].
      // `heard` records that a delegate was given the event, not that a handler has run.
      delegate->emit(event, payload, ids.dump());
      heard = true;
    });
  });
  return heard;
}

// The zrk:: prefix picks the free functions; without it each of these members would call itself
// without end.
std::vector<std::string> App::webResourceDomains() const { return zrk::webResourceDomains(); }
std::vector<std::string> App::documentScripts() const { return zrk::documentScripts(); }
std::string App::documentScript() const { return zrk::documentScript(); }

void App::clearWindows() {
  mainWindow_.reset();
  removeAllWindows();
}

std::vector<std::string> App::arguments() { return zrk::arguments(); }

WindowOptions App::mainWindowOptions(const std::optional<WindowOptions>& given) {
  WindowOptions defaults;
  defaults.hiddenTitle = true;
  defaults.titleBarRect = FloatRect{0, 0, 0, 40.0f};
  defaults.x = 100;
  defaults.y = 100;
  defaults.width = 1800;
  defaults.height = 1600;
  if (!given) return defaults;
  // Given options with only a width of 800 get x 100, y 100 and height 1600, but keep their own
  // hiddenTitle and titleBarRect rather than the defaults above.
  WindowOptions options = *given;
  if (!options.x) options.x = defaults.x;
  if (!options.y) options.y = defaults.y;
  if (!options.width) options.width = defaults.width;
  if (!options.height) options.height = defaults.height;
  return options;
}

int App::run(const std::string& url, const std::optional<WindowOptions>& given) {
  // The thread that runs the application is the UI thread from here on, so the factory and every
  // "on the UI thread" test already agree while the main window is made.
  desk::setUiThreadId(desk::GetCurrentThreadId());
  std::shared_ptr<App> app = App::instance();
  registerBuiltinPlugins();
  // Webviews come from the engine unless a maker was installed before (tests install their own).
  if (WebviewMaker installed = setWebviewMaker({})) {
    setWebviewMaker(std::move(installed));
  } else {
    installZrkWebviewMaker();
  }
  const WindowOptions options = mainWindowOptions(given);
  const std::string label = options.label.value_or("mainwindow");
  std::shared_ptr<Window> main = createWindow(app.get(), label, url, options);
  // Set before the loop starts, because onWindowClosed recognizes the main window by this pointer.
  app->setMainWindow(main);
  // Failure leaves before retainDelegate and dispatch_init, so neither has to be undone.
  if (!main) {
    ZRK_LOG_ERROR("Faield to create main window: %s",
                  Vesk::TString::fromSystemError(0).utf8String().c_str());
    return -1;
  }
  // Paired with releaseDelegate further down, which comes only after the window has been
  // destroyed.
  main->retainDelegate(app);
  dispatch_init();
  // The loop's end says how the program ends: 0, or the code of a failure that ended it.
  const int code = runMessageLoop();
  // Plugins stop what they run of their own: first while the main window and the queues still
  // run (toasts still shown, say), then, once the window is gone, while the queues still do.
  plugin::runStopHooks(plugin::StopPhase::loopEnded);
  // The loop ended on WM_QUIT: the main window goes without asking its page.
  main->destroyBecause("the program ends");
  main->releaseDelegate(app.get());
  plugin::runStopHooks(plugin::StopPhase::windowGone);
  dispatch_shutdown();
  return code;
}

// The dialog list is local and fed by messages this loop fetches. An announcement must therefore
// be posted: a sent message goes straight to a window procedure and is not returned by GetMessage.
int runMessageLoop(const DialogMessageFilter& isDialogMessage) {
  const desk::UINT addDialog = wmAddDialog();
  const desk::UINT removeDialog = wmRemoveDialog();
  std::vector<desk::HWND> dialogs;
  desk::MSG msg;
  for (;;) {
    // The result has three cases, not two: 0 for WM_QUIT, -1 for a failure, anything else for a
    // fetched message.
    desk::BOOL got = desk::GetMessage(&msg, nullptr, 0, 0);
    if (got == 0) break;
    if (got == -1) {
      std::printf("error occurred: %lu\n", static_cast<unsigned long>(desk::GetLastError()));
      std::fflush(stdout);
      continue;
    }
    const auto lparamWindow = reinterpret_cast<desk::HWND>(msg.lParam);
    // lParam carries the dialog's handle. A dialog destroyed before its announcement is read is
    // not listed; removal makes no such check, as the window may be gone by then.
    if (msg.message == addDialog && desk::IsWindow(lparamWindow)) {
      dialogs.push_back(lparamWindow);
    } else if (msg.message == removeDialog) {
      auto it = std::find(dialogs.begin(), dialogs.end(), lparamWindow);
      if (it != dialogs.end()) dialogs.erase(it);
    }
    bool taken = false;
    // A copy: a dialog's handling may announce or remove dialogs.
    const std::vector<desk::HWND> offered = dialogs;
    for (desk::HWND dialog : offered) {
      desk::BOOL took = isDialogMessage ? isDialogMessage(dialog, &msg)
                                        : desk::IsDialogMessage(dialog, &msg);
      if (took) {
        taken = true;
        break;
      }
    }
    // A message a dialog has taken is already processed; dispatching it as well would handle it
    // twice.
    if (!taken) {
      desk::TranslateMessage(&msg);
      desk::DispatchMessage(&msg);
    }
  }
  // For WM_QUIT, wParam holds the number given to PostQuitMessage, such as the 0 posted by quit.
  return static_cast<int>(msg.wParam);
}

}  // namespace zrk
