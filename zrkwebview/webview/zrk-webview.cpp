#include "zrkwebview/webview/zrk-webview-parts.h"
#include "zrkwebview/webview/zrk-webview.h"

#include <cmath>
#include <cstring>
#include <limits>

#include <stdlib.h>
#include <unistd.h>

#include "desk/services/spooler.h"
#include "desk/web/chromium_engine.h"
#include "desk/web/engine.h"
#include "desk/window/message.h"
#include "desk/window/window.h"
#include "libdispatch/src/dispatch.h"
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
  substituteAll(page, "%URL%", web::escapeHtml(escapeJsString(failedUrl)));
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
    if (auto d = delegate()) d->injectScripts();
    // The page's drop zones: drags onto the content window reach them.
    std::weak_ptr<Webview> weak = weak_from_this();
    auto target = CDropTarget::create(
        content_,
        [weak](const std::string& label, const std::vector<std::string>& paths,
               const std::vector<std::string>& targets, desk::POINT point) {
          if (auto self = std::dynamic_pointer_cast<ZrkWebview>(weak.lock())) {
            self->emitDropEvent(label, paths, targets, point);
          }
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
    view_->setZoomFactor(1.0);
    view_->setVisible(true);
    web::Color background{255, 255, 255, 255};
    if (options_.backgroundColor) background = colorFromAbgr(*options_.backgroundColor);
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
  events.processFailed = [self](const std::string& reason) {
    auto s = self();
    ZRK_LOG_ERROR("the page of webview %s ended: %s", s ? s->label().c_str() : "?", reason.c_str());
  };
  return events;
}

}  // namespace zrk
