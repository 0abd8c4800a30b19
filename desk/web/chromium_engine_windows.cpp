// The environment's webviews and their windows: a new webview takes a spare page target, the
// browser's window for it is paired with its app window on the display, and the page is set up.
#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstring>

#include "desk/web/chromium_engine.h"
#include "desk/web/chromium_environment.h"
#include "desk/web/chromium_webview.h"

namespace desk::web {

using namespace devtools;

namespace {
// Asks before the page of a window of its own is unloaded (see onWindowPageEvent in
// chromium_engine.cpp).
constexpr const char* kCloseGuard = R"JS((() => {
  if (window !== window.top) return;
  addEventListener('beforeunload', (event) => { event.preventDefault(); event.returnValue = ''; });
})();)JS";
}  // namespace

// ===== ChromiumAppWindow =====

class ChromiumAppWindow final : public AppWindow {
 public:
  ChromiumAppWindow(std::weak_ptr<EnvironmentImpl> env, int pid, std::string targetId, std::string marker)
      : env_(std::move(env)), pid_(pid), targetId_(std::move(targetId)), marker_(std::move(marker)) {}
  int browserProcessId() const override { return pid_; }
  const std::string& targetId() const override { return targetId_; }
  const std::string& marker() const override { return marker_; }

  void place(const Rect& bounds, WindowState state) override {
    withWindow([bounds, state, order = startOrder()](EnvironmentImpl& env, int windowId) {
      // A state other than normal cannot carry bounds; bounds apply to a normal window only.
      env.send("Browser.setWindowBounds", {{"windowId", windowId}, {"bounds", {{"windowState", windowStateName(state)}}}},
               "", [order](const Reply&) {});
      if (state != WindowState::normal || bounds.width <= 0 || bounds.height <= 0) return;
      env.send("Browser.setWindowBounds",
               {{"windowId", windowId},
                {"bounds", {{"left", bounds.x}, {"top", bounds.y}, {"width", bounds.width}, {"height", bounds.height}}}},
               "", [order](const Reply&) {});
    });
  }

  void activate() override {
    auto env = env_.lock();
    if (!env) return;
    // The page brought to the front: its window activated and the keyboard given to the page in
    // it. The target's activation alone only activates the window, and a window the browser
    // took the activation of while its page ignored input (setInputEnabled) then keeps the
    // keyboard away from the page: keys typed reach nothing until the window is left and
    // activated again.
    const std::string session = env->sessionOfTarget(targetId_);
    if (session.empty()) {
      env->send("Target.activateTarget", {{"targetId", targetId_}}, "", [order = startOrder()](const Reply&) {});
      return;
    }
    env->send("Page.bringToFront", json::object(), session, [order = startOrder()](const Reply&) {});
  }

  bool carryingOut() const override { return unanswered_->load() > 0; }

  void pressKeys(const std::vector<KeyStroke>& keys) override {
    auto env = env_.lock();
    if (!env) return;
    const std::string session = env->sessionOfTarget(targetId_);
    if (session.empty()) return;
    // In order on the page's session: the page takes them as keys typed.
    for (const KeyStroke& k : keys) {
      json down = {{"type", k.text.empty() ? "rawKeyDown" : "keyDown"}, {"key", k.key},
                   {"windowsVirtualKeyCode", k.virtualKey}, {"nativeVirtualKeyCode", k.virtualKey},
                   {"modifiers", k.modifiers}};
      if (!k.text.empty()) down["text"] = down["unmodifiedText"] = k.text;
      env->send("Input.dispatchKeyEvent", down, session, [](const Reply&) {});
      env->send("Input.dispatchKeyEvent",
                {{"type", "keyUp"}, {"key", k.key}, {"windowsVirtualKeyCode", k.virtualKey},
                 {"nativeVirtualKeyCode", k.virtualKey}, {"modifiers", k.modifiers}},
                session, [](const Reply&) {});
    }
  }

  void setInputEnabled(bool enabled) override {
    auto env = env_.lock();
    if (!env) return;
    std::string session = env->sessionOfTarget(targetId_);
    if (session.empty()) return;
    env->send("Input.setIgnoreInputEvents", {{"ignore", !enabled}}, session, [](const Reply&) {});
  }

 private:
  // One order to the browser, outstanding until the last copy of what this returns goes: each
  // step of the order holds one until the browser answered it (or is gone).
  struct Order {
    std::shared_ptr<std::atomic<int>> unanswered;
    explicit Order(std::shared_ptr<std::atomic<int>> count) : unanswered(std::move(count)) { unanswered->fetch_add(1); }
    ~Order() { unanswered->fetch_sub(1); }
  };
  std::shared_ptr<Order> startOrder() { return std::make_shared<Order>(unanswered_); }

  // Runs `work` with the browser's id of this window, asked once and kept.
  void withWindow(std::function<void(EnvironmentImpl&, int)> work) {
    auto env = env_.lock();
    if (!env) return;
    int known = windowId_->load();
    if (known != 0) return work(*env, known);
    std::weak_ptr<EnvironmentImpl> weak = env_;
    std::shared_ptr<std::atomic<int>> cache = windowId_;
    env->send("Browser.getWindowForTarget", {{"targetId", targetId_}}, "",
              [weak, cache, work = std::move(work)](const Reply& r) {
                auto e = weak.lock();
                if (!e || !r.ok) return;
                auto id = r.result->find("windowId");
                if (id == r.result->end() || !id->is_number_integer()) return;
                cache->store(id->get<int>());
                work(*e, id->get<int>());
              });
  }

  std::weak_ptr<EnvironmentImpl> env_;
  const int pid_;
  const std::string targetId_;
  const std::string marker_;
  std::shared_ptr<std::atomic<int>> windowId_ = std::make_shared<std::atomic<int>>(0);
  std::shared_ptr<std::atomic<int>> unanswered_ = std::make_shared<std::atomic<int>>(0);
};

// ===== webviews =====

void EnvironmentImpl::createWebview(std::function<void(Result, std::shared_ptr<Webview>)> done) {
  auto self = shared_from_this();
  auto fail = [self, done](Result r) {
    self->post([done, r] {
      if (done) done(r, nullptr);
    });
  };
  if (!alive_ || closing_) return fail(goneResult());
  if (host_) {
    {
      std::lock_guard lock(mutex_);
      waiting_.push_back(std::move(done));
    }
    return pairWindows();
  }
  send("Target.createTarget", {{"url", "about:blank"}, {"newWindow", true}}, "",
       [self, done, fail](const Reply& r) {
         if (!r.ok) return fail(r.code);
         std::string targetId = stringOr(*r.result, "targetId");
         self->send("Target.attachToTarget", {{"targetId", targetId}, {"flatten", true}}, "",
                    [self, done, fail, targetId](const Reply& r2) {
                      if (!r2.ok) {
                        self->closeTarget(targetId);
                        return fail(r2.code);
                      }
                      self->setUpWebview(targetId, stringOr(*r2.result, "sessionId"), done, nullptr);
                    });
       });
}

void EnvironmentImpl::windowCreated(const json& params) {
  auto info = params.find("targetInfo");
  if (info == params.end() || !info->is_object() || stringOr(*info, "type") != "page") return;
  const std::string targetId = stringOr(*info, "targetId"), url = stringOr(*info, "url");
  if (targetId.empty()) return;
  // The browser's developer tools stay where a page allows them.
  if (url.rfind("devtools://", 0) == 0 && devToolsAllowed()) return;
  bool ours, tabbed;
  {
    std::lock_guard lock(mutex_);
    seenWindows_.insert(targetId);
    // The launch window, or the one this environment opened; a page's own popups are not.
    ours = windowCount_ == 0 || (opening_ && stringOr(*info, "openerId") == openerTarget_);
    if (ours) {
      if (windowCount_ > 0) {
        opening_ = false;
        ++openSerial_;
      }
      ++windowCount_;
      ++attaching_;
    }
    // A first window on a browser page (a new tab) is a tabbed browser window, never shown as
    // a webview: the browser is ended and every webview asked for fails.
    tabbed = ours && windowCount_ == 1 && url.rfind("chrome", 0) == 0;
  }
  if (tabbed) {
    failWaiting("the browser opened a tabbed window instead of an app window");
    send("Browser.close", json::object(), "", [](const Reply&) {});
    return;
  }
  if (!ours) {
    // Not a window of the program's (a key or click the page did not stop made it: a new tab or
    // browser window, a page's own popup): closed at birth, so only the program's windows show.
    closeTarget(targetId);
    return;
  }
  std::weak_ptr<EnvironmentImpl> weak = weak_from_this();
  send("Target.attachToTarget", {{"targetId", targetId}, {"flatten", true}}, "", [weak, targetId](const Reply& r) {
    auto self = weak.lock();
    if (!self) return;
    if (!r.ok) {
      // Gone before it could be attached; a request waiting for it opens another.
      {
        std::lock_guard lock(self->mutex_);
        --self->attaching_;
      }
      self->closeTarget(targetId);
      self->pairWindows();
      return;
    }
    self->windowAttached(Spare{targetId, stringOr(*r.result, "sessionId")});
  });
}

void EnvironmentImpl::recycleWindow(const std::string& targetId, const std::string& sessionId) {
  {
    std::lock_guard lock(mutex_);
    ++attaching_;  // no window is opened for a request meanwhile: this one serves it
  }
  std::weak_ptr<EnvironmentImpl> weak = weak_from_this();
  send("Page.navigate", {{"url", kAppLaunchPage}}, sessionId, [weak, targetId, sessionId](const Reply& r) {
    auto self = weak.lock();
    if (!self) return;
    if (r.ok) return self->windowAttached(Spare{targetId, sessionId});
    {
      std::lock_guard lock(self->mutex_);
      --self->attaching_;
    }
    self->closeTarget(targetId);
    self->pairWindows();
  });
}

void EnvironmentImpl::windowAttached(const Spare& spare) {
  {
    std::lock_guard lock(mutex_);
    --attaching_;
    spares_.push_back(spare);
  }
  pairWindows();
}

void EnvironmentImpl::pairWindows() {
  std::vector<std::pair<Spare, WebviewDone>> pairs;
  std::string opener;
  {
    std::lock_guard lock(mutex_);
    while (!waiting_.empty() && !spares_.empty()) {
      pairs.emplace_back(spares_.front(), std::move(waiting_.front()));
      spares_.pop_front();
      waiting_.pop_front();
    }
  }
  for (auto& [spare, done] : pairs) {
    std::string marker = kWindowMarkerPrefix + std::to_string(process_.pid()) + "-" + spare.targetId;
    auto window = std::make_shared<ChromiumAppWindow>(weak_from_this(), process_.pid(), spare.targetId, marker);
    setUpWebview(spare.targetId, spare.sessionId, std::move(done), std::move(window));
  }
  std::vector<WebviewDone> orphans;
  {
    std::lock_guard lock(mutex_);
    // One more window is opened from a page that has one, while requests wait for one (and no
    // window is still being attached: it serves them first).
    if (!waiting_.empty() && !opening_ && windowCount_ > 0 && attaching_ == 0) {
      for (auto& [target, session] : targets_) {
        auto live = sessions_.find(session);
        if (live != sessions_.end() && !live->second.expired()) opener = target;
      }
      if (!opener.empty()) {
        opening_ = true;
        openerTarget_ = opener;
      } else {
        // No window is left to open one from: the browser cannot make an app window.
        for (auto& d : waiting_) orphans.push_back(std::move(d));
        waiting_.clear();
      }
    }
  }
  for (auto& d : orphans) {
    post([d] {
      if (d) d(Result::failed, nullptr);
    });
  }
  if (opener.empty()) return;
  std::string session;
  bool retry;
  unsigned serial;
  {
    std::lock_guard lock(mutex_);
    session = targets_[opener];
    retry = openRetries_ > 0;
    serial = openSerial_;
  }
  // An app window's page opens a popup: another app window of the same browser, with no tab
  // strip and no address bar. It starts on a blank page and waits to be attached; where the
  // display knows the window it will show, it is made in that window's place (asked once per
  // window, not again when the opening is tried again).
  std::optional<Rect> where = retry || !host_ ? std::nullopt : host_->nextWindowBounds();
  {
    std::lock_guard lock(mutex_);
    if (retry) where = openBounds_;
    openBounds_ = where;
  }
  std::string features = "popup,width=640,height=480";
  if (where) {
    features = "popup,left=" + std::to_string(where->x) + ",top=" + std::to_string(where->y) +
               ",width=" + std::to_string(where->width) + ",height=" + std::to_string(where->height);
  }
  send("Runtime.evaluate",
       {{"expression", "void window.open('about:blank', '', '" + features + "')"}, {"userGesture", true}},
       session, [this, serial](const Reply& r) {
         bool came = false, navigated = false;
         {
           std::lock_guard lock(mutex_);
           if (r.ok) {
             openRetries_ = 0;
             return;
           }
           // Its window came before the answer: the call opened it, and then the page went.
           came = serial != openSerial_;
           if (came) openRetries_ = 0;
           navigated = r.error.find("navigated or closed") != std::string::npos;
           if (!came && !navigated) opening_ = false;
         }
         if (came) return pairWindows();
         // The opener's document was being replaced (its first page committing, say). The call
         // may have opened its window all the same, and the browser can answer before it tells of
         // the window: asked again at once, a second window would open and show until closed.
         if (navigated) return openedOrAgain(serial);
         failWaiting("the page could not open another window: " + r.error);
       });
}

void EnvironmentImpl::openedOrAgain(unsigned serial) {
  send("Target.getTargets", json::object(), "", [this, serial](const Reply& r) {
    bool again = false;
    {
      std::lock_guard lock(mutex_);
      if (serial != openSerial_) {
        again = true;  // its window has come meanwhile
      } else {
        // A page the opener opened that the browser has not told of yet is the window on its
        // way: it is taken when it is told of.
        if (r.ok && r.result->contains("targetInfos") && (*r.result)["targetInfos"].is_array()) {
          for (const json& t : (*r.result)["targetInfos"]) {
            if (!t.is_object() || stringOr(t, "type") != "page" || stringOr(t, "openerId") != openerTarget_) continue;
            if (!seenWindows_.count(stringOr(t, "targetId"))) return;
          }
        }
        opening_ = false;
        // None came of it: the window is asked for again from the page that is there now.
        again = ++openRetries_ <= 100;
        if (!again) openRetries_ = 0;
      }
    }
    if (again) return pairWindows();
    failWaiting("the page could not open another window: its page kept changing");
  });
}

void EnvironmentImpl::failWaiting(const std::string& why) {
  std::vector<WebviewDone> failed;
  {
    std::lock_guard lock(mutex_);
    for (auto& d : waiting_) failed.push_back(std::move(d));
    waiting_.clear();
  }
  if (!failed.empty() && !why.empty()) std::fprintf(stderr, "Pelmora cannot show a window: %s\n", why.c_str());
  Result r = closing_ ? Result::closed : alive_ ? Result::failed : Result::browserGone;
  for (auto& d : failed) {
    post([d, r] {
      if (d) d(r, nullptr);
    });
  }
}

void EnvironmentImpl::setUpWebview(const std::string& targetId, const std::string& session, WebviewDone done,
                                   std::shared_ptr<ChromiumAppWindow> window) {
  auto self = shared_from_this();
  auto webview = std::make_shared<WebviewImpl>(self, targetId, session);
  if (window) webview->setAppWindow(window);
  {
    std::lock_guard lock(mutex_);
    sessions_[session] = webview;
    targets_[targetId] = session;
  }
  // Pages in windows without focus still behave as focused (optional: not checked).
  send("Emulation.setFocusEmulationEnabled", {{"enabled", true}}, session, [](const Reply&) {});
  // Set the page up; the webview is ready once every step has answered.
  struct Setup {
    std::atomic<int> left{0};
    std::atomic<bool> failed{false};
    Result why = Result::ok;
    std::mutex m;
  };
  auto setup = std::make_shared<Setup>();
  std::vector<std::pair<std::string, json>> steps = WebviewImpl::setupCommands();
  if (window) {
    // The window starts once it is set up, and names itself with its marker so the display
    // finds it.
    webview->startGuard();
    steps.push_back({"Page.addScriptToEvaluateOnNewDocument", {{"source", kCloseGuard}}});
    // The page's paints are told (its first one shows the window: onWindowPageEvent).
    steps.push_back({"Page.setLifecycleEventsEnabled", {{"enabled", true}}});
    // And its picture's (onWindowPageEvent). Its answer is not waited for: a browser without the
    // domain never tells, and a window waiting for its page's picture shows when its veil runs out.
    send("PerformanceTimeline.enable", {{"eventTypes", json::array({"largest-contentful-paint"})}}, session,
         [](const Reply&) {});
    steps.push_back({"Runtime.runIfWaitingForDebugger", json::object()});
    steps.push_back({"Runtime.evaluate", {{"expression", "document.title = " + json(window->marker()).dump()}}});
  }
  setup->left = static_cast<int>(steps.size());
  // The webview is held weakly here: an owner who never sees it must not keep it.
  auto holder = std::make_shared<std::shared_ptr<WebviewImpl>>(webview);
  for (auto& [method, params] : steps) {
    send(method, params, session, [self, done, setup, holder, window](const Reply& r3) {
      if (!r3.ok) {
        std::lock_guard lock(setup->m);
        if (!setup->failed.exchange(true)) setup->why = r3.code;
      }
      if (--setup->left > 0) return;
      std::shared_ptr<WebviewImpl> w = std::move(*holder);
      if (setup->failed) {
        Result why = setup->why == Result::ok ? Result::failed : setup->why;
        self->post([done, why, w]() mutable {
          w->close();
          w.reset();
          if (done) done(why, nullptr);
        });
        return;
      }
      auto deliver = [self, done, w, window]() mutable {
        self->post([self, done, w, window]() mutable {
          if (w->closed()) {
            Result why = Result::browserGone;
            w.reset();
            if (done) done(why, nullptr);
            return;
          }
          if (!window || !self->host_) {
            if (done) done(Result::ok, std::move(w));
            return;
          }
          std::shared_ptr<AppWindow> shown = window;
          self->host_->handOver(shown, [&] {
            if (done) done(Result::ok, std::move(w));
          });
        });
      };
      if (!window || !self->host_) return deliver();
      self->host_->opened(window, std::move(deliver));
    });
  }
}

}  // namespace desk::web
