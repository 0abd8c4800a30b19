#include "zrkwebview/webview/zrk-webview-parts.h"
#include "zrkwebview/webview/zrk-webview.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>

#include <stdlib.h>
#include <unistd.h>

#include "desk/services/spooler.h"
#include "desk/web/chromium_engine.h"
#include "desk/web/engine.h"
#include "desk/window/clock.h"
#include "desk/window/message.h"
#include "desk/window/msgbox.h"
#include "desk/window/window.h"
#include "libdispatch/src/dispatch.h"
#include "vesk/html.h"
#include "vesk/log.h"
#include "vesk/strings.h"
#include "zrkwebview/app/app-paths.h"
#include "zrkwebview/app/app.h"
#include "zrkwebview/app/configuration.h"
#include "zrkwebview/app/event-dispatcher.h"
#include "zrkwebview/dialogs/script-dialogs.h"
#include "zrkwebview/page-input/mouse-messages.h"
#include "zrkwebview/printing/print-settings.h"
#include "zrkwebview/util/timers.h"
#include "zrkwebview/webview/request-dispatch.h"
#include "zrkwebview/webview/webview-delegate.h"
#include "zrkwebview/webview/webview-maker.h"
#include "zrkwebview/window/window.h"

namespace zrk {

namespace web = desk::web;

// --- the hop to the UI thread

bool onUiSync(const std::function<void()>& work) {
  if (isMainThread()) {
    work();
    return true;
  }
  bool ran = false;
  try {
    dispatch_sync(dispatch_get_main_queue(), [&] {
      ran = true;
      work();
    });
  } catch (...) {
    // Work that ran passes its failure on; work dropped unrun (the UI thread is shutting down)
    // reports that it did not run, as a missing main queue does.
    if (ran) throw;
  }
  return ran;
}

void onUiAsync(std::function<void()> work) {
  if (isMainThread()) {
    work();
    return;
  }
  dispatch_async(dispatch_get_main_queue(), std::move(work));
}

namespace {

// The engine's executor: the UI thread's main queue. Each piece of work catches its own failures.
web::Executor mainQueueExecutor() {
  return [](std::function<void()> work) {
    dispatch_async(dispatch_get_main_queue(), [work = std::move(work)] {
      try {
        work();
      } catch (const std::exception& e) {
        ZRK_LOG_ERROR("browser engine work failed: %s", e.what());
      } catch (...) {
        ZRK_LOG_ERROR("browser engine work failed");
      }
    });
  };
}

// --- the process's environment (UI thread only)

struct EngineState {
  std::shared_ptr<web::Engine> engine;  // null: Chromium
  std::shared_ptr<web::Environment> environment;
  bool starting = false;
  uint64_t generation = 0;
  std::vector<std::function<void(std::shared_ptr<web::Environment>)>> waiting;
  // The browser that ended last (its end is decided once, whoever hears of it first), when the
  // browser was last started again for it, and whether the program gave up on its browser.
  std::weak_ptr<web::Environment> lost;
  std::optional<uint64_t> restartedAt;
  bool givenUp = false;
};

EngineState& engineState() {
  static EngineState* state = new EngineState();
  return *state;
}

// Calls `ready` with the process's environment: at once when one is alive, else when the one
// being made is ready (null when it failed). Early callers share one start; a failed or dead
// environment is not kept.
void withEnvironment(std::function<void(std::shared_ptr<web::Environment>)> ready) {
  EngineState& state = engineState();
  if (state.givenUp) return ready(nullptr);  // the program is ending without its browser
  if (state.environment && state.environment->browserAlive()) return ready(state.environment);
  state.environment.reset();
  state.waiting.push_back(std::move(ready));
  if (state.starting) return;
  state.starting = true;
  if (!state.engine) state.engine = web::ChromiumEngine::create();
  web::EnvironmentOptions options;
  options.userDataFolder = Vesk::TString::joinPath(dataDirectory(), "WebData").utf8String();
  options.browserArguments = std::string(kBaseBrowserArguments) + " " + browserArguments();
  uint64_t generation = state.generation;
  state.engine->createEnvironment(
      options, mainQueueExecutor(),
      [generation](web::Result result, std::shared_ptr<web::Environment> environment, const std::string& error) {
        EngineState& s = engineState();
        if (generation != s.generation) return;  // the engine was replaced meanwhile
        s.starting = false;
        if (result != web::Result::ok) {
          ZRK_LOG_ERROR("the browser could not be started: %s %s", web::resultName(result), error.c_str());
          environment.reset();
        }
        s.environment = environment;
        auto waiting = std::move(s.waiting);
        s.waiting.clear();
        for (auto& f : waiting) f(environment);
      });
}

// The program cannot go on without its browser: it says so where the person looks (standard
// error, the log, a message box on the desktop) and ends with a failure, so that the next start
// is a program of its own rather than a hand-over to this one.
void giveUpOnBrowser(const std::string& reason) {
  EngineState& state = engineState();
  if (state.givenUp) return;
  state.givenUp = true;
  const std::string message = "The browser that shows Pelmora's windows ended again right after it was started again (" +
                              reason + "). Pelmora has to close; start it again.";
  std::fprintf(stderr, "Pelmora: %s\n", message.c_str());
  std::fflush(stderr);
  ZRK_LOG_ERROR("%s", message.c_str());
  desk::MessageBoxA(nullptr, message.c_str(), "Pelmora", desk::MB_OK | desk::MB_ICONERROR);
  desk::PostQuitMessage(kBrowserLostExitCode);
}

// Decides, once for each browser that ended under the program's webviews (each of them tells
// of it; a browser that ends once its last page was closed is no loss), whether it is started
// again: true when the
// program's webviews are to be made again (in a new browser), false when the program ends (the
// browser before it ended less than kBrowserRestartGraceMs after it was started again). UI thread.
bool browserLost(const std::shared_ptr<web::Environment>& environment, const std::string& reason) {
  EngineState& state = engineState();
  if (state.givenUp) return false;
  if (!environment || state.lost.lock() == environment) return true;  // decided already
  state.lost = environment;
  if (state.environment == environment) state.environment.reset();
  const uint64_t now = desk::currentClock()->now();
  if (state.restartedAt && now - *state.restartedAt < kBrowserRestartGraceMs) {
    giveUpOnBrowser(reason);
    return false;
  }
  state.restartedAt = now;
  ZRK_LOG_ERROR("the browser ended (%s): it is started again", reason.c_str());
  std::fprintf(stderr, "Pelmora: the browser ended (%s); it is started again\n", reason.c_str());
  return true;
}

void substituteAll(std::string& text, const std::string& from, const std::string& to) {
  for (size_t p = text.find(from); p != std::string::npos; p = text.find(from, p + to.size())) {
    text.replace(p, from.size(), to);
  }
}

const char* const kKeptMenuItems[] = {"cut", "copy", "paste", "selectAll"};

desk::LRESULT contentProc(desk::HWND hwnd, desk::UINT message, desk::WPARAM wParam, desk::LPARAM lParam) {
  return desk::DefWindowProc(hwnd, message, wParam, lParam);
}

void registerContentClass() {
  static dispatch_once_t once;
  dispatch_once(&once, [] {
    desk::WNDCLASSEX wc;
    wc.lpfnWndProc = contentProc;
    wc.lpszClassName = kBrowserContentClass;
    if (desk::RegisterClassEx(&wc) == 0) ZRK_LOG_ERROR("registering the browser content class failed");
  });
}

}  // namespace

// The creator's completion, called once.
struct CreateOnce {
  Webview::CreateCompletion completion;
  std::atomic<bool> done{false};
  // On the UI thread: (webview, ok), or (null, false) when the webview is gone.
  void finish(const std::weak_ptr<Webview>& weak, bool ok) {
    if (done.exchange(true)) return;
    auto f = std::move(completion);
    onUiAsync([weak, f, ok] {
      auto webview = weak.lock();
      if (f) f(webview.get(), webview ? ok : false);
    });
  }
};

// --- colours and error page

web::Color colorFromAbgr(uint32_t c) {
  return web::Color{static_cast<uint8_t>(c >> 24), static_cast<uint8_t>(c & 0xFF), static_cast<uint8_t>((c >> 8) & 0xFF),
                    static_cast<uint8_t>((c >> 16) & 0xFF)};
}

web::Color colorFromRgb(uint32_t c) {
  return web::Color{255, static_cast<uint8_t>((c >> 16) & 0xFF), static_cast<uint8_t>((c >> 8) & 0xFF),
                    static_cast<uint8_t>(c & 0xFF)};
}

uint32_t argbFromColor(const web::Color& c) {
  return static_cast<uint32_t>(c.a) << 24 | static_cast<uint32_t>(c.r) << 16 | static_cast<uint32_t>(c.g) << 8 | c.b;
}

std::string makeErrorPage(const std::string& errorMessage, const std::string& failedUrl) {
  const std::string pad12(12, ' '), pad16(16, ' '), pad20(20, ' ');
  std::string page = "\n" + pad12 + "<head>\n" + pad16 + "<title></title>\n" + pad12 + "</head>\n" + pad12 +
                     "<body style=\"position:relative;\">\n" + pad16 +
                     "<div style=\"position:absolute;left:50%;top:50%;transform:translate(-50%,-50%);\">\n" + pad20 +
                     "%error_message%\n" + pad16 + "</div>\n" + pad12 + "</body>\n" + pad12;
  substituteAll(page, "%error_message%", errorMessage);
  // The URL lands in text, in attributes and inside script strings within attributes: escaped
  // for script first, then for HTML, it is inert in each.
  substituteAll(page, "%URL%", Vesk::escapeHtml(escapeJsString(failedUrl)));
  return page;
}

ZrkWebviewHooks& zrkWebviewHooks() {
  static ZrkWebviewHooks* hooks = new ZrkWebviewHooks();
  return *hooks;
}

// --- process-wide

void setWebEngine(std::shared_ptr<web::Engine> engine) {
  onUiSync([&] {
    EngineState& state = engineState();
    state.engine = std::move(engine);
    state.environment.reset();
    state.lost.reset();
    state.restartedAt.reset();
    state.givenUp = false;
    state.starting = false;
    ++state.generation;
    auto waiting = std::move(state.waiting);
    state.waiting.clear();
    for (auto& f : waiting) f(nullptr);
  });
}

std::shared_ptr<web::Environment> currentWebEnvironment() {
  std::shared_ptr<web::Environment> env;
  onUiSync([&] { env = engineState().environment; });
  return env;
}

std::shared_ptr<Webview> createWebview(const std::string& label, Window* window, const WebviewOptions& options,
                                       Webview::CreateCompletion completion) {
  auto webview = ZrkWebview::make(label, window);
  // The window must still be there (std::bad_weak_ptr otherwise, as for any webview).
  std::shared_ptr<Window> owner = window != nullptr ? window->shared_from_this() : nullptr;
  webview->setDelegate(std::make_shared<Webview2Delegate>(owner, webview));
  webview->create(options, std::move(completion));
  return webview;
}

void installZrkWebviewMaker() { setWebviewMaker(createWebview); }

// --- the webview

std::shared_ptr<ZrkWebview> ZrkWebview::make(const std::string& label, Window* window) {
  auto webview = std::make_shared<ZrkWebview>(label, window);
  webview->dispatch_ = RequestDispatch::create(webview);
  return webview;
}

ZrkWebview::ZrkWebview(const std::string& label, Window* window) : Webview(label, window) {
  options_.resizingMask = 18;
}

ZrkWebview::~ZrkWebview() {
  // Only this webview's own observer goes; its siblings keep theirs.
  if (resizeHandler_ && observedWindow_ != nullptr) {
    Vesk::TNotificationCenter::defaultCenter()->removeObserver(kWindowResizedNotification, resizeHandler_,
                                                               observedWindow_);
  }
  if (dispatch_) dispatch_->setClosing();
  // Engine objects and the child window belong to the UI thread.
  auto view = std::move(view_);
  auto environment = std::move(environment_);
  desk::HWND content = content_;
  if (!view && !environment && content == nullptr) return;
  auto release = [view, environment, content]() mutable {
    if (view) {
      view->setEvents({});
      view->close();
    }
    if (content != nullptr && desk::IsWindow(content)) desk::DestroyWindow(content);
    view.reset();
    environment.reset();
  };
  if (isMainThread()) release();
  else dispatch_async(dispatch_get_main_queue(), release);
}

std::shared_ptr<web::Webview> ZrkWebview::engineView() const {
  std::shared_ptr<web::Webview> view;
  onUiSync([&] { view = view_; });
  return view;
}

void ZrkWebview::observeWindowResize(Window& window) {
  std::weak_ptr<Webview> weak = weak_from_this();
  auto handler = std::make_shared<Vesk::TNotificationCenter::Handler>(
      [weak](const std::shared_ptr<Vesk::TNotification>&) {
        auto self = std::dynamic_pointer_cast<ZrkWebview>(weak.lock());
        if (self) self->applyAutoResizing();
      });
  auto* center = Vesk::TNotificationCenter::defaultCenter();
  if (resizeHandler_ && observedWindow_ != nullptr) {
    center->removeObserver(kWindowResizedNotification, resizeHandler_, observedWindow_);
  }
  resizeHandler_ = handler;
  observedWindow_ = &window;
  center->addObserver(kWindowResizedNotification, handler, &window);
}

bool ZrkWebview::create(const WebviewOptions& options, CreateCompletion completion) {
  auto once = std::make_shared<CreateOnce>();
  once->completion = std::move(completion);
  std::weak_ptr<Webview> weak = weak_from_this();
  auto window = this->window();
  if (!window) {
    once->finish(weak, false);
    return false;
  }
  bool started = false;
  onUiSync([&] {
    observeWindowResize(*window);
    options_ = options;
    FloatSize inner = window->innerSize();
    FloatPoint origin = window->innerPosition();
    const float w = inner.width, h = inner.height;
    frameX_ = options.x ? static_cast<float>(*options.x) : origin.x;
    frameY_ = options.y ? static_cast<float>(*options.y) : origin.y;
    frameWidth_ = options.width ? static_cast<float>(*options.width) : w;
    frameHeight_ = options.height ? static_cast<float>(*options.height) : h;
    // The margins to the far edges of the inner area, kept as they are at creation.
    rightMargin_ = origin.x + w - frameX_ - frameWidth_;
    bottomMargin_ = origin.y + h - frameY_ - frameHeight_;
    if (options.resizingMask) setResizingMask(*options.resizingMask);
    const int mask = resizingMask();
    leftRatio_.reset(), rightRatio_.reset(), topRatio_.reset(), bottomRatio_.reset();
    if ((mask & 1) && w != 0) leftRatio_ = frameX_ / w;
    if ((mask & 4) && w != 0) rightRatio_ = (w - frameX_ - frameWidth_) / w;
    if ((mask & 32) && h != 0) topRatio_ = frameY_ / h;
    if ((mask & 8) && h != 0) bottomRatio_ = (h - frameY_ - frameHeight_) / h;
    started = true;
    withEnvironment([weak, once](std::shared_ptr<web::Environment> environment) {
      auto self = std::dynamic_pointer_cast<ZrkWebview>(weak.lock());
      if (!self) return once->finish(weak, false);
      self->onEnvironmentReady(std::move(environment), once);
    });
  });
  if (!started) once->finish(weak, false);
  return started;
}

void ZrkWebview::onEnvironmentReady(std::shared_ptr<web::Environment> environment, Completion completion) {
  std::weak_ptr<Webview> weak = weak_from_this();
  if (!environment) return completion->finish(weak, false);
  environment_ = environment;
  environment->createWebview([weak, completion](web::Result result, std::shared_ptr<web::Webview> view) {
    auto self = std::dynamic_pointer_cast<ZrkWebview>(weak.lock());
    if (!self) {
      if (view) view->close();
      return completion->finish(weak, false);
    }
    self->onControllerCreated(result, std::move(view), completion);
  });
}

void ZrkWebview::onControllerCreated(web::Result result, std::shared_ptr<web::Webview> view, Completion completion) {
  if (result != web::Result::ok || !view) {
    ZRK_LOG_ERROR("the webview %s could not be created: %s", label().c_str(), web::resultName(result));
    return setUpController(false, completion);
  }
  if (closing_) {
    view->close();
    return setUpController(false, completion);
  }
  view_ = view;
  // The page's own window inside the program's window.
  auto window = this->window();
  desk::HWND parent = window ? window->nativeHandle() : nullptr;
  if (parent != nullptr && desk::IsWindow(parent)) {
    registerContentClass();
    content_ = desk::CreateWindowEx(0, kBrowserContentClass, u"", desk::WS_CHILD | desk::WS_VISIBLE, 0, 0, 0, 0,
                                    parent, nullptr, nullptr, nullptr);
  }
  web::Settings settings = view->settings();
  settings.devToolsEnabled = true;
  settings.zoomControlEnabled = false;
  settings.statusBarEnabled = false;
  settings.defaultScriptDialogsEnabled = false;
  settings.builtInErrorPageEnabled = false;
  settings.browserAcceleratorKeysEnabled = false;
  settings.externalDropAllowed = false;
  if (web::Result r = view->setSettings(settings); r != web::Result::ok) {
    ZRK_LOG_ERROR("the webview %s refused its settings: %s", label().c_str(), web::resultName(r));
    return setUpController(false, completion);
  }
  setUpController(true, completion);
}

void ZrkWebview::setUpController(bool ok, Completion completion) {
  auto window = this->window();
  if (ok && view_) {
    view_->setEvents(makeEvents());
    std::vector<std::string> hosts;
    if (window && window->delegate()) {
      hosts.push_back(window->delegate()->uriDomain());
      for (auto& h : window->delegate()->webResourceDomains()) hosts.push_back(h);
    }
    for (auto& host : hosts) {
      if (web::Result r = view_->addRequestFilter(host); r != web::Result::ok) {
        ZRK_LOG_ERROR("request filter for %s refused: %s", host.c_str(), web::resultName(r));
      }
    }
    if (rebuilding_) {
      // A webview made again gets what the lost one had: its settings and every script.
      view_->setSettings(rebuilding_->settings);
      for (auto& script : documentScripts_) view_->addScriptOnDocumentCreated(script, nullptr);
    } else if (auto d = delegate()) {
      d->injectScripts();
    }
    // The page's drop zones: drags onto the content window reach them.
    std::weak_ptr<Webview> weak = weak_from_this();
    auto target = CDropTarget::create(
        content_,
        [weak](const std::string& label, const std::vector<std::string>& paths,
               const std::vector<std::string>& targets, desk::POINT point) {
          auto self = std::dynamic_pointer_cast<ZrkWebview>(weak.lock());
          return self && self->emitDropEvent(label, paths, targets, point);
        },
        [weak](desk::POINT point, const std::string& selector) {
          auto self = std::dynamic_pointer_cast<ZrkWebview>(weak.lock());
          return self && self->testElementAtPoint(point, selector);
        },
        label());
    std::lock_guard lock(dropMutex_);
    dropTarget_ = std::move(target);
  }
  if (view_ && window) {
    view_->setZoomFactor(rebuilding_ ? rebuilding_->zoom : 1.0);
    view_->setVisible(true);
    web::Color background{255, 255, 255, 255};
    if (rebuilding_) background = rebuilding_->background;
    else if (options_.backgroundColor) background = colorFromAbgr(*options_.backgroundColor);
    else if (window->theme() == 1) background = web::Color{0, 0, 0, 0};
    if (web::Result r = view_->setBackgroundColor(background); r != web::Result::ok) {
      ZRK_LOG_WARN("background colour refused: %s", web::resultName(r));
    }
    double scale = window->deviceScaleFactor();
    if (scale > 0) view_->setDeviceScaleFactor(scale);
    focus();
    // Every webview has its bounds from the start, not only after the window's next resize.
    applyAutoResizing();
  }
  completion->finish(weak_from_this(), ok && view_ != nullptr);
}

web::WebviewEvents ZrkWebview::makeEvents() {
  std::weak_ptr<Webview> weak = weak_from_this();
  auto self = [weak] { return std::dynamic_pointer_cast<ZrkWebview>(weak.lock()); };
  web::WebviewEvents events;
  events.resourceRequested = [self](web::ResourceRequestedEvent& event) {
    if (auto s = self(); s && s->dispatch_) s->dispatch_->onResourceRequested(event);
  };
  events.titleChanged = [self](const std::string& title) {
    auto s = self();
    if (!s) return;
    if (auto d = s->delegate()) d->onTitleChanged(title);
  };
  events.navigationStarting = [self](web::NavigationStarting& start) {
    if (auto s = self()) s->navigationStarting(start);
  };
  events.navigationCompleted = [self](const web::NavigationCompleted& done) {
    if (auto s = self()) s->navigationCompleted(done);
  };
  events.webMessageReceived = [self](const web::WebMessage& message) {
    if (auto s = self()) s->handleWebMessage(message.isString ? message.text : message.json);
  };
  events.contextMenuRequested = [](web::ContextMenuRequested& menu) {
    std::vector<web::ContextMenuItem> kept;
    for (auto& item : menu.items) {
      ZRK_LOG_DEBUG("Name: %s", item.name.c_str());
      for (const char* name : kKeptMenuItems) {
        if (item.name == name) kept.push_back(item);
      }
    }
    menu.items = std::move(kept);
    // Plain page content gets no menu at all; a selection or a field gets the editing items.
    if (menu.kind != web::ContextMenuTargetKind::selectedText && !menu.isEditable) menu.handled = true;
  };
  events.scriptDialogOpening = [self](web::ScriptDialogOpening& opening) {
    if (auto s = self()) s->scriptDialogOpening(opening);
  };
  events.processFailed = [self](const web::ProcessFailed& failure) {
    auto s = self();
    ZRK_LOG_ERROR("the page of webview %s ended (%s): %s", s ? s->label().c_str() : "?",
                  web::processFailedKindName(failure.kind), failure.reason.c_str());
    if (s) s->processFailed(failure);
  };
  return events;
}

// --- a page or a browser that ended

void ZrkWebview::processFailed(const web::ProcessFailed& failure) {
  if (closing_ || closed_ || !view_) return;
  switch (failure.kind) {
    case web::ProcessFailedKind::pageClosed: {
      // The browser closed the page itself (its own question answered, or none asked): nobody is
      // left to answer the window's close handling, and the window that showed it goes with it.
      auto window = this->window();
      if (window && (window->webviewCount() == 0 || window->webviewAt(0).get() == this)) {
        window->destroyBecause("the browser closed its page");
      }
      return;
    }
    case web::ProcessFailedKind::renderProcessExited:
      return rebuild(true);
    case web::ProcessFailedKind::browserProcessExited:
      if (browserLost(environment_, failure.reason)) rebuild(false);
      return;
  }
}

void ZrkWebview::rebuild(bool showErrorPage) {
  auto window = this->window();
  if (!window || closing_ || closed_) return;
  Carried carried;
  if (view_) {
    carried.settings = view_->settings();
    carried.zoom = view_->zoomFactor();
    carried.background = view_->backgroundColor();
    if (pageUrl_.empty() && view_->source() != "about:blank") pageUrl_ = view_->source();
    view_->setEvents({});
    view_->close();
    view_.reset();
  }
  rebuilding_ = carried;
  dismissScriptDialogs();
  {
    std::shared_ptr<CDropTarget> target;
    {
      std::lock_guard lock(dropMutex_);
      target = std::move(dropTarget_);
    }
    if (target) target->revoke();
  }
  // The new page gets a content window of its own: on the desktop, the browser's window for it
  // is found by that window's making, and takes the place of the program's window.
  if (content_ != nullptr && desk::IsWindow(content_)) desk::DestroyWindow(content_);
  content_ = nullptr;
  auto once = std::make_shared<CreateOnce>();
  once->completion = [showErrorPage](Webview* webview, bool ok) {
    if (auto* self = dynamic_cast<ZrkWebview*>(webview)) self->rebuilt(ok, showErrorPage);
  };
  std::weak_ptr<Webview> weak = weak_from_this();
  withEnvironment([weak, once](std::shared_ptr<web::Environment> environment) {
    auto self = std::dynamic_pointer_cast<ZrkWebview>(weak.lock());
    if (!self) return once->finish(weak, false);
    self->onEnvironmentReady(std::move(environment), once);
  });
}

void ZrkWebview::rebuilt(bool ok, bool showErrorPage) {
  rebuilding_.reset();
  if (closing_ || closed_) return;
  if (!ok || !view_) {
    if (environment_ && !environment_->browserAlive()) {
      // No browser could be started in place of the lost one: the program cannot go on.
      if (engineState().lost.lock() == environment_) return giveUpOnBrowser("no browser could be started again");
      // The new browser ended while the webview was being made: decided as any end of it.
      if (browserLost(environment_, "the browser process ended")) rebuild(showErrorPage);
      return;
    }
    ZRK_LOG_ERROR("the webview %s could not be made again", label().c_str());
    return;
  }
  if (pageUrl_.empty()) return;
  auto window = this->window();
  web::Result r = showErrorPage && window ? view_->navigateToString(makeErrorPage(window->errorPage(), pageUrl_))
                                          : view_->navigate(pageUrl_);
  if (r != web::Result::ok) ZRK_LOG_ERROR("the webview %s could not show its page again: %s", label().c_str(), web::resultName(r));
}

}  // namespace zrk
