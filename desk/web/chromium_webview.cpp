// A Chromium webview: its set-up, its owner's calls and its end.
#include "desk/web/chromium_webview.h"

#include <atomic>

#include "desk/web/base64.h"
#include "desk/web/chromium_environment.h"
#include "desk/web/chromium_page_shim.h"

namespace desk::web {

using namespace devtools;

WebviewImpl::WebviewImpl(std::shared_ptr<EnvironmentImpl> env, std::string targetId, std::string sessionId)
    : env_(std::move(env)), targetId_(std::move(targetId)), sessionId_(std::move(sessionId)) {
  static std::atomic<uint64_t> next{1};
  group_ = next++;
}

std::vector<std::pair<std::string, json>> WebviewImpl::setupCommands() {
  return {
      {"Page.enable", json::object()},
      {"Runtime.enable", json::object()},
      // No Network domain: it sent four events for every request (and one more for each piece of
      // a large reply) only so a request the page gave up could be heard of. That is asked of the
      // browser instead, while the owner works on the request (see `ChromiumDeferral::cancelled`).
      {"Runtime.addBinding", {{"name", kShimBinding}}},
      {"Page.addScriptToEvaluateOnNewDocument", {{"source", std::string(kPageShim)}}},
      {"Page.addScriptToEvaluateOnNewDocument", {{"source", dialogScript()}}},
      // Top-frame documents pause at the request stage, so a starting navigation can be stopped.
      {"Fetch.enable", {{"patterns", json::array({{{"urlPattern", "*"}, {"resourceType", "Document"},
                                                   {"requestStage", "Request"}},
                                                  dialogPattern()})}}},
      // Workers (and frames in other processes) are attached as they start, paused until their
      // requests are filtered like the page's.
      {"Target.setAutoAttach", {{"autoAttach", true}, {"waitForDebuggerOnStart", true}, {"flatten", true}}},
  };
}

Result WebviewImpl::openState() const {
  std::lock_guard lock(mutex_);
  if (ownerClosed_) return Result::closed;
  if (dead_) return env_->browserAlive() ? Result::closed : Result::browserGone;
  return Result::ok;
}

void WebviewImpl::post(std::function<void()> work) const { env_->post(std::move(work)); }

void WebviewImpl::deliver(std::function<void(const WebviewEvents&)> fn) {
  std::weak_ptr<WebviewImpl> weak = weak_from_this();
  env_->post([weak, fn = std::move(fn)] {
    auto self = weak.lock();
    if (!self) return;
    WebviewEvents events;
    {
      std::lock_guard lock(self->mutex_);
      if (self->ownerClosed_) return;
      events = self->events_;
    }
    fn(events);
  });
}

void WebviewImpl::call(const std::string& method, json params,
                       std::function<void(Result, const json&)> finish) {
  uint64_t id;
  {
    std::lock_guard lock(mutex_);
    id = nextCall_++;
    calls_[id] = std::move(finish);
  }
  std::weak_ptr<WebviewImpl> weak = weak_from_this();
  auto env = env_;
  env_->send(method, std::move(params), sessionId_, [weak, env, id](const Reply& r) {
    auto self = weak.lock();
    if (!self) return;
    std::function<void(Result, const json&)> f;
    {
      std::lock_guard lock(self->mutex_);
      auto it = self->calls_.find(id);
      if (it == self->calls_.end()) return;  // already answered by close or death
      f = std::move(it->second);
      self->calls_.erase(it);
    }
    if (!f) return;
    json result = r.ok ? *r.result : json(nullptr);
    Result code = r.ok ? Result::ok : r.code;
    env->post([f, code, result] { f(code, result); });
  });
}

void WebviewImpl::endEverything(Result why) {
  std::map<std::string, std::weak_ptr<Paused>> paused;
  std::map<uint64_t, std::function<void(Result, const json&)>> calls;
  {
    std::lock_guard lock(mutex_);
    paused.swap(paused_);
    calls.swap(calls_);
  }
  // Requests on the loopback road: those not arrived yet are forgotten, those under way fail.
  env_->loopback().cancelGroup(group_, why);
  for (auto& [id, weak] : paused) {
    if (auto p = weak.lock()) endPaused(p, why);
  }
  for (auto& [id, f] : calls) {
    if (f) env_->post([f, why] { f(why, json(nullptr)); });
  }
}

void WebviewImpl::died(Result why, const std::string& reason, ProcessFailedKind kind) {
  WebviewEvents events;
  {
    std::lock_guard lock(mutex_);
    if (dead_) return;
    dead_ = true;
    events = events_;
  }
  endEverything(why);
  env_->forgetWebview(sessionId_, targetId_);
  // A window whose page's process died stays on the desktop: it is given a new process and
  // shows the next webview asked for (the owner makes one in its place), as the browser cannot
  // open a window without a page left to open it from.
  if (appWindow_ && kind == ProcessFailedKind::renderProcessExited && env_->browserAlive() && env_->host()) {
    {
      std::lock_guard lock(mutex_);
      recycled_ = true;
    }
    env_->recycleWindow(targetId_, sessionId_);
  }
  // A page whose window the browser closed while it runs on was closed by the user (its close
  // button, the window manager): the window that showed it gets the close as from its own frame.
  if (appWindow_ && why == Result::closed && kind == ProcessFailedKind::pageClosed && env_->browserAlive()) {
    if (auto& host = env_->host()) host->closeRequested(appWindow_);
  }
  windowGone();
  if (!reason.empty()) {
    deliver([failure = ProcessFailed{kind, reason}](const WebviewEvents& e) {
      if (e.processFailed) e.processFailed(failure);
    });
  }
}

Result WebviewImpl::closeImpl() {
  bool wasDead, recycled;
  {
    std::lock_guard lock(mutex_);
    if (ownerClosed_) return Result::ok;
    ownerClosed_ = true;
    wasDead = dead_;
    recycled = recycled_;
  }
  endEverything(Result::closed);
  if (!wasDead) env_->forgetWebview(sessionId_, targetId_);
  // A page that ended on its own may still be there (its process crashed, its session was let
  // go): the owner's close takes it away too.
  if (env_->browserAlive() && !recycled) env_->closeTarget(targetId_);
  windowGone();
  return Result::ok;
}

void WebviewImpl::windowGone() {
  if (!appWindow_ || windowGone_.exchange(true)) return;
  if (auto& host = env_->host()) host->closed(appWindow_);
}

Result WebviewImpl::setSettingsImpl(const Settings& settings) {
  {
    std::lock_guard lock(mutex_);
    settings_ = settings;
  }
  // Headless, the browser has no keys, menus or drops of its own: the settings are only kept.
  if (appWindow_) {
    auto env = env_;
    std::string session = sessionId_;
    guard_.apply(settings, [env, session](const std::string& method, json params, Continuation done) {
      env->send(method, std::move(params), session, std::move(done));
    });
  }
  return Result::ok;
}

Result WebviewImpl::addRequestFilterImpl(const std::string& host) {
  {
    std::lock_guard lock(mutex_);
    filters_.push_back(host);
  }
  // Fetch.enable replaces the pattern list, so every filter goes again.
  sendFilters();
  env_->addBrowserFilter(host);
  return Result::ok;
}

Result WebviewImpl::navigateImpl(const std::string& url) {
  std::weak_ptr<WebviewImpl> weak = weak_from_this();
  env_->send("Page.navigate", {{"url", url}}, sessionId_, [weak](const Reply& r) {
    auto self = weak.lock();
    if (!self || !r.ok) return;
    if (const std::string* error = stringAt(*r.result, "errorText")) {
      std::lock_guard lock(self->mutex_);
      self->navigation_.refused(*error);
    }
  });
  return Result::ok;
}

Result WebviewImpl::navigateToStringImpl(const std::string& html) {
  return navigateImpl("data:text/html;charset=utf-8;base64," + base64Encode(html));
}

Result WebviewImpl::addScriptOnDocumentCreatedImpl(const std::string& script,
                                                   std::function<void(Result, const std::string&)> done) {
  call("Page.addScriptToEvaluateOnNewDocument", {{"source", script}},
       [done](Result r2, const json& result) {
         if (done) done(r2, r2 == Result::ok ? stringOr(result, "identifier") : std::string());
       });
  return Result::ok;
}

Result WebviewImpl::removeScriptOnDocumentCreatedImpl(const std::string& id) {
  env_->send("Page.removeScriptToEvaluateOnNewDocument", {{"identifier", id}}, sessionId_,
             [](const Reply&) {});
  return Result::ok;
}

Result WebviewImpl::executeScriptImpl(const std::string& script,
                                      std::function<void(Result, const std::string&)> done) {
  call("Runtime.evaluate", {{"expression", script}, {"returnByValue", true}, {"awaitPromise", false}},
       [done](Result r2, const json& result) {
         if (!done) return;
         if (r2 != Result::ok) return done(r2, "null");
         // A thrown exception, undefined and values JSON cannot hold all read as null.
         if (result.contains("exceptionDetails")) return done(Result::ok, "null");
         auto value = result.find("result");
         if (value == result.end() || !value->is_object()) return done(Result::ok, "null");
         auto v = value->find("value");
         if (v == value->end()) return done(Result::ok, "null");
         done(Result::ok, dumpJson(*v));
       });
  return Result::ok;
}

Result WebviewImpl::postWebMessageAsJsonImpl(const std::string& text) {
  // Parsed again, so the page gets exactly one value, written out by us.
  json value = json::parse(text, nullptr, false);
  if (value.is_discarded()) return Result::invalidArgument;
  std::string expression = "globalThis.chrome?.webview?.__deskWebDeliver?.(" + dumpJson(value) + ")";
  env_->send("Runtime.evaluate", {{"expression", expression}}, sessionId_, [](const Reply&) {});
  return Result::ok;
}

Result WebviewImpl::postWebMessageAsStringImpl(const std::string& text) {
  return postWebMessageAsJsonImpl(dumpJson(json(text)));
}

}  // namespace desk::web
