#include "desk/web/chromium_webview.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "desk/web/base64.h"
#include "desk/web/chromium_environment.h"

namespace desk::web {

using namespace devtools;

namespace {

// The name of the binding behind the page-message shim; the shim removes it from the page.
const char kBinding[] = "__deskWebPost";

// Gives pages window.chrome.webview: postMessage (a string, or any JSON value) and "message"
// listeners. Runs first in every document, top frame only.
const char kShim[] = R"JS((() => {
  const name = '__deskWebPost';
  let post = globalThis[name];
  if (typeof post === 'function') {
    try { delete globalThis[name]; } catch (e) {}
  } else {
    post = (text) => globalThis[name](text);
  }
  if (window !== window.top) return;
  const target = new EventTarget();
  const webview = {
    postMessage(message) {
      if (typeof message === 'string') return void post('s' + message);
      const text = JSON.stringify(message);
      post('j' + (text === undefined ? 'null' : text));
    },
    addEventListener(type, listener, options) { target.addEventListener(type, listener, options); },
    removeEventListener(type, listener, options) { target.removeEventListener(type, listener, options); },
  };
  Object.defineProperty(webview, '__deskWebDeliver', {
    value: (data) => { target.dispatchEvent(new MessageEvent('message', { data })); },
  });
  const chrome = globalThis.chrome || (globalThis.chrome = {});
  Object.defineProperty(chrome, 'webview', { value: webview, enumerable: true });
  // The document's title, reported when it is first known and whenever it changes.
  let title = null;
  const report = () => {
    const now = document.title;
    if (now !== title) { title = now; post('t' + now); }
  };
  new MutationObserver(report).observe(document, { subtree: true, childList: true, characterData: true });
  document.addEventListener('DOMContentLoaded', report);
  // The browser does not load file: URLs into a page of the web, but it replaces the page with a
  // blank one instead of keeping it; such navigations are stopped here and reported.
  if (globalThis.navigation) {
    navigation.addEventListener('navigate', (e) => {
      if (e.cancelable && /^file:/i.test(e.destination.url)) {
        e.preventDefault();
        post('n' + e.destination.url);
      }
    });
  }
})();)JS";

// Reads a body source whole, for a reply that travels inside a DevTools message.
bool readWhole(BodySource& source, std::string& out) {
  uint64_t size = source.size();
  out.clear();
  out.resize(static_cast<size_t>(size));
  uint64_t got = 0;
  while (got < size) {
    int64_t n = source.read(out.data() + got, static_cast<size_t>(size - got));
    if (n <= 0) return false;
    got += static_cast<uint64_t>(n);
  }
  return true;
}

// The origin a document or worker loaded from this URL has, where the URL alone decides it:
// scheme://host[:port] for http(s), that of the inner URL for blob:, else "null" (opaque).
std::string originOfUrl(const std::string& url) {
  if (url.rfind("blob:", 0) == 0) return originOfUrl(url.substr(5));
  size_t colon = url.find("://");
  if (colon == std::string::npos) return "null";
  std::string scheme = url.substr(0, colon);
  for (char& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (scheme != "http" && scheme != "https") return "null";
  size_t end = url.find_first_of("/?#", colon + 3);
  std::string authority = url.substr(colon + 3, end == std::string::npos ? std::string::npos : end - colon - 3);
  if (authority.empty() || authority.find('@') != std::string::npos) return "null";
  for (char& c : authority) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  const std::string defaultPort = scheme == "https" ? ":443" : ":80";
  if (authority.size() > defaultPort.size() &&
      authority.compare(authority.size() - defaultPort.size(), defaultPort.size(), defaultPort) == 0) {
    authority.resize(authority.size() - defaultPort.size());
  }
  return scheme + "://" + authority;
}

class ChromiumDeferral final : public Deferral {
 public:
  // With a `loopbackGroup` (the webview's), a reply over `kInlineReplyLimit` is not carried over
  // DevTools: it is handed to the loopback server and the request sent on to it.
  ChromiumDeferral(std::shared_ptr<Paused> paused, std::weak_ptr<EnvironmentImpl> env,
                   std::weak_ptr<WebviewImpl> webview, uint64_t loopbackGroup = 0)
      : paused_(std::move(paused)), env_(std::move(env)), webview_(std::move(webview)),
        loopbackGroup_(loopbackGroup) {}
  ~ChromiumDeferral() override {
    // Released without a reply: the request fails, so the page does not wait for ever.
    if (paused_->claim()) sendFail();
  }

  bool done() const override { return paused_->done; }
  bool cancelled() const override { return paused_->cancelled; }

 protected:
  Result completeImpl(Response response) override {
    if (!paused_->claim()) return settled();
    if (loopbackGroup_ != 0) {
      uint64_t size = response.bodySource ? response.bodySource->size() : response.body.size();
      if (size > kInlineReplyLimit) return sendOnLoopback(std::move(response));
    }
    if (response.bodySource && !readWhole(*response.bodySource, response.body)) {
      sendFail();
      return Result::failed;
    }
    response.bodySource.reset();
    auto env = env_.lock();
    forget();
    if (!env || !env->browserAlive()) return Result::browserGone;
    json headers = json::array();
    for (auto& [name, value] : response.headers) headers.push_back({{"name", name}, {"value", value}});
    json head = {{"requestId", paused_->requestId},
                 {"responseCode", response.status},
                 {"responsePhrase", response.reason},
                 {"responseHeaders", std::move(headers)}};
    // The body goes in as base64 text, which needs no escaping: append it to the JSON directly.
    std::string params = dumpJson(head);
    params.pop_back();
    params += ",\"body\":\"";
    params += base64Encode(response.body);
    params += "\"}";
    response.body.clear();
    std::weak_ptr<EnvironmentImpl> weakEnv = env;
    std::string requestId = paused_->requestId, session = paused_->sessionId;
    env->sendText("Fetch.fulfillRequest", params, session,
              [weakEnv, requestId, session](const Reply& r) {
                // Chromium refused the reply: fail the request rather than leave it paused.
                if (r.ok) return;
                if (auto e = weakEnv.lock()) {
                  e->send("Fetch.failRequest", {{"requestId", requestId}, {"errorReason", "Failed"}},
                          session, [](const Reply&) {});
                }
              });
    return Result::ok;
  }

  Result failImpl() override {
    if (!paused_->claim()) return settled();
    sendFail();
    return Result::ok;
  }

 public:
  // A navigation its owner stopped: ended as aborted, which keeps the current document.
  void abort() {
    if (!paused_->claim()) return;
    forget();
    if (auto env = env_.lock()) {
      env->send("Fetch.failRequest", {{"requestId", paused_->requestId}, {"errorReason", "Aborted"}},
                paused_->sessionId, [](const Reply&) {});
    }
  }
  // Lets the request go on to the network untouched.
  void pass() {
    if (!paused_->claim()) return;
    forget();
    if (auto env = env_.lock()) {
      env->send("Fetch.continueRequest", {{"requestId", paused_->requestId}}, paused_->sessionId,
                [](const Reply&) {});
    }
  }

 private:
  Result settled() const {
    Result r = paused_->endedWith;
    return r == Result::failed ? Result::failed : r;
  }
  void forget() {
    if (auto w = webview_.lock()) w->forgetPaused(paused_->requestId);
  }
  void sendFail() {
    forget();
    if (auto env = env_.lock()) {
      env->send("Fetch.failRequest", {{"requestId", paused_->requestId}, {"errorReason", "Failed"}},
                paused_->sessionId, [](const Reply&) {});
    }
  }
  // The reply waits on the loopback server, and the request goes on to it there: the body is
  // streamed from where it lies, never copied into a message.
  Result sendOnLoopback(Response response) {
    auto env = env_.lock();
    forget();
    if (!env || !env->browserAlive()) return Result::browserGone;
    auto webview = webview_.lock();
    if (!webview || webview->closed()) {
      sendFail();
      return Result::closed;
    }
    std::string token;
    std::string url = env->loopback().expectReply(std::move(response), loopbackGroup_, &token);
    if (url.empty()) {
      sendFail();
      return Result::failed;
    }
    std::weak_ptr<EnvironmentImpl> weakEnv = env;
    std::string requestId = paused_->requestId, session = paused_->sessionId;
    env->send("Fetch.continueRequest", {{"requestId", requestId}, {"url", url}}, session,
              [weakEnv, token, requestId, session](const Reply& r) {
                if (r.ok) return;
                // Not sent on: nobody will fetch the reply, and the request must still end.
                if (auto e = weakEnv.lock()) {
                  e->loopback().forget(token);
                  e->send("Fetch.failRequest", {{"requestId", requestId}, {"errorReason", "Failed"}},
                          session, [](const Reply&) {});
                }
              });
    return Result::ok;
  }

  std::shared_ptr<Paused> paused_;
  std::weak_ptr<EnvironmentImpl> env_;
  std::weak_ptr<WebviewImpl> webview_;
  const uint64_t loopbackGroup_;
};

class ChromiumDialogDeferral final : public ScriptDialogDeferral {
 public:
  ChromiumDialogDeferral(ScriptDialogKind kind, std::weak_ptr<EnvironmentImpl> env,
                         std::weak_ptr<WebviewImpl> webview, std::string sessionId)
      : kind_(kind), env_(std::move(env)), webview_(std::move(webview)), sessionId_(std::move(sessionId)) {}
  ~ChromiumDialogDeferral() override {
    // Nobody answered: the engine's own answer, so the page goes on.
    if (!done_.exchange(true)) {
      send(kind_ == ScriptDialogKind::alert || kind_ == ScriptDialogKind::beforeunload, "");
    }
  }
  Result accept(const std::string& text) override { return answer(true, text); }
  Result dismiss() override { return answer(false, ""); }
  bool done() const override { return done_; }

 private:
  Result answer(bool accept, const std::string& text) {
    if (done_.exchange(true)) return Result::failed;
    return send(accept, text);
  }
  Result send(bool accept, const std::string& text) {
    auto env = env_.lock();
    if (!env || !env->browserAlive()) return Result::browserGone;
    auto webview = webview_.lock();
    if (!webview || webview->closed()) return Result::closed;
    json params = {{"accept", accept}};
    if (accept && kind_ == ScriptDialogKind::prompt) params["promptText"] = text;
    env->send("Page.handleJavaScriptDialog", std::move(params), sessionId_, [](const Reply&) {});
    return Result::ok;
  }
  ScriptDialogKind kind_;
  std::weak_ptr<EnvironmentImpl> env_;
  std::weak_ptr<WebviewImpl> webview_;
  std::string sessionId_;
  std::atomic<bool> done_{false};
};

}  // namespace

// ===== WebviewImpl =====

WebviewImpl::WebviewImpl(std::shared_ptr<EnvironmentImpl> env, std::string targetId, std::string sessionId)
    : env_(std::move(env)), targetId_(std::move(targetId)), sessionId_(std::move(sessionId)) {
  static std::atomic<uint64_t> next{1};
  group_ = next++;
}

std::vector<std::pair<std::string, json>> WebviewImpl::setupCommands() {
  return {
      {"Page.enable", json::object()},
      {"Runtime.enable", json::object()},
      // Only for hearing of requests the page gives up: no bodies are kept or sent along.
      // (A post data limit of 0 would mean none: every body would be copied into the events.)
      {"Network.enable", {{"maxTotalBufferSize", 0}, {"maxResourceBufferSize", 0}, {"maxPostDataSize", 1}}},
      {"Runtime.addBinding", {{"name", kBinding}}},
      {"Page.addScriptToEvaluateOnNewDocument", {{"source", kShim}}},
      // Top-frame documents pause at the request stage, so a starting navigation can be stopped.
      {"Fetch.enable", {{"patterns", json::array({{{"urlPattern", "*"}, {"resourceType", "Document"},
                                                   {"requestStage", "Request"}}})}}},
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

void WebviewImpl::endPaused(const std::shared_ptr<Paused>& p, Result why) {
  p->endedWith = why;
  if (!p->claim()) return;
  env_->send("Fetch.failRequest", {{"requestId", p->requestId}, {"errorReason", "Aborted"}}, p->sessionId,
             [](const Reply&) {});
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

void WebviewImpl::died(Result why, const std::string& reason) {
  WebviewEvents events;
  {
    std::lock_guard lock(mutex_);
    if (dead_) return;
    dead_ = true;
    events = events_;
  }
  endEverything(why);
  env_->forgetWebview(sessionId_, targetId_);
  // A page whose window the browser closed while it runs on was closed by the user (its close
  // button, the window manager): the window that showed it gets the close as from its own frame.
  if (appWindow_ && why == Result::closed && reason == kClosedByBrowser && env_->browserAlive()) {
    if (auto& host = env_->host()) host->closeRequested(appWindow_);
  }
  windowGone();
  if (!reason.empty()) {
    deliver([reason](const WebviewEvents& e) {
      if (e.processFailed) e.processFailed(reason);
    });
  }
}

Result WebviewImpl::closeImpl() {
  bool wasDead;
  {
    std::lock_guard lock(mutex_);
    if (ownerClosed_) return Result::ok;
    ownerClosed_ = true;
    wasDead = dead_;
  }
  endEverything(Result::closed);
  if (!wasDead) env_->forgetWebview(sessionId_, targetId_);
  // A page that ended on its own may still be there (its process crashed, its session was let
  // go): the owner's close takes it away too.
  if (env_->browserAlive()) env_->closeTarget(targetId_);
  windowGone();
  return Result::ok;
}

void WebviewImpl::windowGone() {
  if (!appWindow_ || windowGone_.exchange(true)) return;
  if (auto& host = env_->host()) host->closed(appWindow_);
}

void WebviewImpl::onRequestPaused(const json& params, const std::string& sessionId) {
  auto paused = std::make_shared<Paused>();
  paused->requestId = stringOr(params, "requestId");
  paused->networkId = stringOr(params, "networkId");
  paused->sessionId = sessionId;
  static const json emptyObject = json::object();
  auto rit = params.find("request");
  const json& req = rit != params.end() && rit->is_object() ? *rit : emptyObject;
  Request request;
  request.method = stringOr(req, "method");
  request.url = stringOr(req, "url") + stringOr(req, "urlFragment");
  request.origin = senderOrigin(stringOr(params, "frameId"));
  bool filtered = hostFiltered(request.url);
  bool document = stringOr(params, "resourceType") == "Document";
  bool topDocument = document && sessionId == sessionId_ && stringOr(params, "frameId") == targetId_;
  if (!filtered && !topDocument) {
    // A document of another host in a frame: only top-frame documents are the owner's business.
    env_->send("Fetch.continueRequest", {{"requestId", paused->requestId}}, sessionId, [](const Reply&) {});
    return;
  }
  auto hit = req.find("headers");
  if (hit != req.end() && hit->is_object()) {
    for (auto& [name, value] : hit->items()) {
      request.headers.emplace_back(name, value.is_string() ? value.get<std::string>() : value.dump());
    }
  }
  // A body the message does not hold whole (too large to be carried in it, or a part without
  // bytes) comes over the loopback road, as do the paths marked as large-content.
  bool bodyMissing = false;
  auto eit = req.find("postDataEntries");
  if (eit != req.end() && eit->is_array()) {
    for (auto& entry : *eit) {
      const std::string* bytes = entry.is_object() ? stringAt(entry, "bytes") : nullptr;
      if (bytes) request.body += base64Decode(*bytes);
      else bodyMissing = true;
    }
  } else if (auto has = req.find("hasPostData"); has != req.end() && has->is_boolean() && has->get<bool>()) {
    bodyMissing = true;
  }
  bool closedAlready;
  {
    std::lock_guard lock(mutex_);
    closedAlready = ownerClosed_ || dead_;
    if (!closedAlready) paused_[paused->requestId] = paused;
  }
  if (closedAlready) {
    endPaused(paused, Result::closed);
    return;
  }
  if (topDocument) {
    startNavigation(paused, std::move(request), bodyMissing);
    return;
  }
  answerPaused(paused, std::move(request), bodyMissing);
}

bool WebviewImpl::sendsOnLoopback(const Request& request, bool bodyMissing) const {
  return bodyMissing || (!request.body.empty() && env_->largeContent(request.url));
}

uint64_t WebviewImpl::largeReplyGroup(const Request&) const {
  // Every reply may be large (a file read whole, a plugin's answer): one over the limit of a
  // DevTools message would cut the connection to the browser for good.
  return group_;
}

void WebviewImpl::answerPaused(const std::shared_ptr<Paused>& paused, Request request, bool bodyMissing) {
  if (sendsOnLoopback(request, bodyMissing)) {
    request.body.clear();
    redirect(paused, std::move(request));
    return;
  }
  uint64_t group = largeReplyGroup(request);
  raise(env_->executor(), weak_from_this(), std::move(request),
        std::make_shared<ChromiumDeferral>(paused, env_, weak_from_this(), group));
}

void WebviewImpl::startNavigation(const std::shared_ptr<Paused>& paused, Request request, bool bodyMissing) {
  uint64_t id;
  {
    std::lock_guard lock(mutex_);
    id = navigationId_;
    announced_ = id;
  }
  std::weak_ptr<WebviewImpl> weak = weak_from_this();
  // The deferral goes with the work: work that never runs fails the request rather than leave
  // the navigation hanging.
  auto deferral = std::make_shared<ChromiumDeferral>(paused, env_, weak, largeReplyGroup(request));
  env_->post([weak, paused, deferral, id, request = std::move(request), bodyMissing]() mutable {
    auto self = weak.lock();
    if (!self || paused->done) return;
    WebviewEvents events;
    {
      std::lock_guard lock(self->mutex_);
      if (self->ownerClosed_) return;
      events = self->events_;
    }
    NavigationStarting start{id, request.url};
    if (events.navigationStarting) events.navigationStarting(start);
    if (start.cancel) return deferral->abort();
    if (!self->hostFiltered(request.url)) return deferral->pass();
    if (self->sendsOnLoopback(request, bodyMissing)) {
      request.body.clear();
      self->redirect(paused, std::move(request));
      return;
    }
    raise(self->env_->executor(), weak, std::move(request), std::move(deferral));
  });
}

void WebviewImpl::redirect(const std::shared_ptr<Paused>& paused, Request request) {
  std::weak_ptr<WebviewImpl> weak = weak_from_this();
  std::string token;
  std::string url = env_->loopback().expect(
      std::move(request), group_,
      [weak, executor = env_->executor()](Request r, std::shared_ptr<Deferral> deferral) {
        // The browser's request arrived with its body; the owner answers it as any other. No
        // strong reference is taken here: the last one must never be let go on a server thread.
        raise(executor, weak, std::move(r), std::move(deferral));
      },
      &token);
  forgetPaused(paused->requestId);
  if (url.empty()) {
    endPaused(paused, Result::failed);
    return;
  }
  // From here the loopback transfer answers the request; the paused one is done with.
  if (!paused->claim()) {
    env_->loopback().forget(token);
    return;
  }
  auto env = env_;
  env_->send("Fetch.continueRequest", {{"requestId", paused->requestId}, {"url", url}}, paused->sessionId,
             [env, token, paused](const Reply& r) {
               if (r.ok) return;
               // Not sent on: nobody will use the token, and the request must still end.
               env->loopback().forget(token);
               env->send("Fetch.failRequest", {{"requestId", paused->requestId}, {"errorReason", "Failed"}},
                         paused->sessionId, [](const Reply&) {});
             });
}

void WebviewImpl::raise(const Executor& executor, std::weak_ptr<WebviewImpl> weak, Request request,
                        std::shared_ptr<Deferral> deferral) {
  executor([weak, request = std::move(request), deferral = std::move(deferral)]() mutable {
    auto self = weak.lock();
    if (!self) return;  // the deferral goes with this closure: the request fails
    WebviewEvents events;
    {
      std::lock_guard lock(self->mutex_);
      if (self->ownerClosed_) return;
      events = self->events_;
    }
    if (!events.resourceRequested) return;
    ResourceRequestedEvent event(std::move(request), std::move(deferral));
    events.resourceRequested(event);
  });
}

void WebviewImpl::noteFrame(const json& params) {
  auto fit = params.find("frame");
  if (fit == params.end() || !fit->is_object()) return;
  std::string id = stringOr(*fit, "id");
  if (id.empty()) return;
  std::string origin = stringOr(*fit, "securityOrigin");
  if (origin.empty() || origin == "://" || origin == "null") {
    // The origin of its URL, which for about:srcdoc and about:blank is none: such a document
    // has its creator's origin, or an opaque one when sandboxed, which only its script context
    // tells. Until then (and for every other document without one) it counts as opaque.
    if (stringOr(*fit, "url").rfind("about:", 0) == 0) return;
    origin = "null";
  }
  std::lock_guard lock(mutex_);
  frameOrigins_[id] = origin;
}

void WebviewImpl::noteContext(const json& params) {
  auto cit = params.find("context");
  if (cit == params.end() || !cit->is_object()) return;
  auto aux = cit->find("auxData");
  if (aux == cit->end() || !aux->is_object()) return;
  auto isDefault = aux->find("isDefault");
  if (isDefault == aux->end() || !isDefault->is_boolean() || !isDefault->get<bool>()) return;
  std::string frame = stringOr(*aux, "frameId");
  if (frame.empty()) return;
  // The document's own security origin: "null" for a sandboxed or data: document.
  std::string origin = stringOr(*cit, "origin");
  if (origin.empty() || origin == "://") origin = "null";
  std::lock_guard lock(mutex_);
  frameOrigins_[frame] = origin;
}

std::string WebviewImpl::senderOrigin(const std::string& frameId) const {
  std::lock_guard lock(mutex_);
  auto it = frameOrigins_.find(frameId);
  return it != frameOrigins_.end() ? it->second : "null";
}

void WebviewImpl::onEvent(const std::string& method, const json& params, const std::string& sessionId) {
  if (method == "Fetch.requestPaused") {
    onRequestPaused(params, sessionId);
    return;
  }
  // Every frame's origin, from the page's session and from those of its frames in other
  // processes; a frame gone is forgotten.
  if (method == "Page.frameNavigated") {
    noteFrame(params);
  } else if (method == "Runtime.executionContextCreated") {
    noteContext(params);
  } else if (method == "Page.frameDetached") {
    std::lock_guard lock(mutex_);
    frameOrigins_.erase(stringOr(params, "frameId"));
  } else if (method == "Network.loadingFailed") {
    // A request the page gave up (aborted, or its document went away) while the owner works on
    // it: the work can stop, and no reply is sent.
    auto canceled = params.find("canceled");
    if (canceled == params.end() || !canceled->is_boolean() || !canceled->get<bool>()) return;
    std::string networkId = stringOr(params, "requestId");
    std::shared_ptr<Paused> gone;
    {
      std::lock_guard lock(mutex_);
      for (auto& [id, weak] : paused_) {
        auto p = weak.lock();
        if (p && !networkId.empty() && p->networkId == networkId) {
          gone = std::move(p);
          break;
        }
      }
    }
    if (gone) {
      gone->cancelled = true;
      endPaused(gone, Result::failed);
      forgetPaused(gone->requestId);
    }
    return;
  }
  if (method == "Target.attachedToTarget") {
    attachChild(params);
    return;
  }
  if (method == "Target.detachedFromTarget") {
    std::string child = stringOr(params, "sessionId");
    env_->forgetChild(child);
    std::lock_guard lock(mutex_);
    children_.erase(std::remove(children_.begin(), children_.end(), child), children_.end());
    return;
  }
  // Everything else comes from the page itself.
  if (sessionId != sessionId_) return;
  if (method == "Page.frameStartedNavigating") {
    if (stringOr(params, "frameId") != targetId_) return;
    if (stringOr(params, "navigationType") == "sameDocument") return;
    std::string url = stringOr(params, "url");
    uint64_t id;
    {
      // Whether the navigation failed is left to what it commits: the start of a navigation may
      // be reported after the error page it ends in has committed, and must not undo that.
      std::lock_guard lock(mutex_);
      id = ++navigationId_;
    }
    // Documents loaded over the network are announced from the request stage, where they can
    // still be stopped; the others (about:, data:, blob: ...) only here.
    std::string scheme = url.substr(0, url.find(':'));
    for (char& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (scheme == "http" || scheme == "https") return;
    deliver([id, url](const WebviewEvents& e) {
      NavigationStarting start{id, url, false, false};
      if (e.navigationStarting) e.navigationStarting(start);
    });
  } else if (method == "Page.frameNavigated") {
    auto fit = params.find("frame");
    if (fit == params.end() || !fit->is_object() || fit->contains("parentId")) return;
    // The document committed decides how the navigation ended: the browser's error page
    // (its own URL, the failed one as "unreachableUrl"), or the document asked for.
    std::lock_guard lock(mutex_);
    std::string url = stringOr(*fit, "url");
    if (const std::string* unreachable = stringAt(*fit, "unreachableUrl")) {
      failedUrl_ = *unreachable;
    } else if (url.rfind("chrome-error:", 0) == 0) {
      failedUrl_ = url;
    } else {
      failedUrl_.clear();
      source_ = url + stringOr(*fit, "urlFragment");
    }
  } else if (method == "Page.loadEventFired") {
    NavigationCompleted done;
    {
      std::lock_guard lock(mutex_);
      done.navigationId = navigationId_;
      done.success = failedUrl_.empty();
      done.url = done.success ? source_ : failedUrl_;
      if (!done.success) {
        done.errorText = navigationError_.empty() ? "net::ERR_FAILED" : navigationError_;
        source_ = failedUrl_;
      }
      failedUrl_.clear();
      navigationError_.clear();
    }
    deliver([done](const WebviewEvents& e) {
      if (e.navigationCompleted) e.navigationCompleted(done);
    });
  } else if (method == "Runtime.bindingCalled") {
    if (stringOr(params, "name") == kGuardBinding) return onGuardReport(stringOr(params, "payload"));
    if (stringOr(params, "name") != kBinding) return;
    std::string payload = stringOr(params, "payload");
    WebMessage m;
    if (!payload.empty() && payload[0] == 's') {
      m.isString = true;
      m.text = payload.substr(1);
      m.json = dumpJson(json(m.text));
    } else if (!payload.empty() && payload[0] == 'j') {
      m.json = payload.substr(1);
    } else if (!payload.empty() && payload[0] == 't') {
      onTitle(payload.substr(1));
      return;
    } else if (!payload.empty() && payload[0] == 'n') {
      // A file: navigation the page tried and the shim stopped: the owner hears of it, stopped.
      std::string url = payload.substr(1);
      deliver([url](const WebviewEvents& e) {
        NavigationStarting start{0, url, true, false};
        if (e.navigationStarting) e.navigationStarting(start);
      });
      return;
    } else {
      return;
    }
    deliver([m](const WebviewEvents& e) {
      if (e.webMessageReceived) e.webMessageReceived(m);
    });
  } else if (method == "Page.javascriptDialogOpening") {
    onScriptDialog(params);
  } else if (method == "Inspector.targetCrashed") {
    died(Result::closed, "the page's process crashed");
  } else if (method == "Inspector.detached") {
    died(Result::closed, kClosedByBrowser);
  }
}

void WebviewImpl::onTitle(const std::string& title) {
  {
    std::lock_guard lock(mutex_);
    if (title == title_) return;
    title_ = title;
  }
  deliver([title](const WebviewEvents& e) {
    if (e.titleChanged) e.titleChanged(title);
  });
}

void WebviewImpl::applyMetrics() {
  Rect b;
  double scale, zoom;
  {
    std::lock_guard lock(mutex_);
    b = bounds_;
    scale = scale_;
    zoom = zoom_;
  }
  // Page zoom is what the browser does with it: more device pixels per CSS pixel, and a viewport
  // that many times smaller in CSS pixels.
  double factor = scale * zoom;
  if (appWindow_) {
    // A page in a window of its own has the window's size; only a scale other than the
    // display's changes its metrics.
    if (factor == 1.0) {
      env_->send("Emulation.clearDeviceMetricsOverride", json::object(), sessionId_, [](const Reply&) {});
    } else {
      env_->send("Emulation.setDeviceMetricsOverride",
                 {{"width", 0}, {"height", 0}, {"deviceScaleFactor", factor}, {"mobile", false}}, sessionId_,
                 [](const Reply&) {});
    }
    return;
  }
  int width = b.width > 0 && b.height > 0 ? std::max(1, static_cast<int>(std::lround(b.width / factor))) : 0;
  int height = b.width > 0 && b.height > 0 ? std::max(1, static_cast<int>(std::lround(b.height / factor))) : 0;
  env_->send("Emulation.setDeviceMetricsOverride",
             {{"width", width}, {"height", height}, {"deviceScaleFactor", factor}, {"mobile", false}},
             sessionId_, [](const Reply&) {});
}

Result WebviewImpl::setBoundsImpl(Rect bounds) {
  {
    std::lock_guard lock(mutex_);
    bounds_ = bounds;
  }
  applyMetrics();
  return Result::ok;
}

Result WebviewImpl::setDeviceScaleFactorImpl(double scale) {
  {
    std::lock_guard lock(mutex_);
    scale_ = scale;
  }
  applyMetrics();
  return Result::ok;
}

Result WebviewImpl::setZoomFactorImpl(double zoom) {
  {
    std::lock_guard lock(mutex_);
    zoom_ = zoom;
  }
  applyMetrics();
  return Result::ok;
}

Result WebviewImpl::setBackgroundColorImpl(Color color) {
  {
    std::lock_guard lock(mutex_);
    background_ = color;
  }
  env_->send("Emulation.setDefaultBackgroundColorOverride",
             {{"color", {{"r", color.r}, {"g", color.g}, {"b", color.b}, {"a", color.a / 255.0}}}},
             sessionId_, [](const Reply&) {});
  return Result::ok;
}

Result WebviewImpl::setVisibleImpl(bool visible) {
  std::lock_guard lock(mutex_);
  visible_ = visible;
  return Result::ok;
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

json WebviewImpl::filterPatterns(bool page) const {
  json patterns = json::array();
  std::lock_guard lock(mutex_);
  for (auto& host : filters_) {
    patterns.push_back({{"urlPattern", "*://" + host + "/*"}, {"requestStage", "Request"}});
    patterns.push_back({{"urlPattern", "*://" + host + ":*/*"}, {"requestStage", "Request"}});
  }
  if (page) patterns.push_back({{"urlPattern", "*"}, {"resourceType", "Document"}, {"requestStage", "Request"}});
  return patterns;
}

bool WebviewImpl::hostFiltered(const std::string& url) const {
  size_t p = url.find("://");
  if (p == std::string::npos) return false;
  size_t end = url.find_first_of(":/?#", p + 3);
  std::string host = url.substr(p + 3, end == std::string::npos ? std::string::npos : end - p - 3);
  std::lock_guard lock(mutex_);
  return std::find(filters_.begin(), filters_.end(), host) != filters_.end();
}

void WebviewImpl::sendFilters() {
  std::vector<std::string> children;
  {
    std::lock_guard lock(mutex_);
    children = children_;
  }
  env_->send("Fetch.enable", {{"patterns", filterPatterns(true)}}, sessionId_, [](const Reply&) {});
  json childPatterns = filterPatterns(false);
  for (auto& child : children) {
    env_->send("Fetch.enable", {{"patterns", childPatterns}}, child, [](const Reply&) {});
  }
}

void WebviewImpl::attachChild(const json& params) {
  std::string child = stringOr(params, "sessionId");
  if (child.empty()) return;
  {
    std::lock_guard lock(mutex_);
    if (ownerClosed_ || dead_) return;
    children_.push_back(child);
  }
  env_->adoptChild(child, sessionId_, weak_from_this());
  // A worker's origin is its script's (a blob: one's is its creator's); a frame in another
  // process reports its own once it commits, until then its URL's stands.
  static const json none = json::object();
  auto info = params.find("targetInfo");
  const json& target = info != params.end() && info->is_object() ? *info : none;
  std::string type = stringOr(target, "type");
  std::string targetId = stringOr(target, "targetId");
  if (!targetId.empty()) {
    std::lock_guard lock(mutex_);
    frameOrigins_[targetId] = type == "iframe" ? "null" : originOfUrl(stringOr(target, "url"));
  }
  if (type == "iframe") {
    env_->send("Page.enable", json::object(), child, [](const Reply&) {});
    env_->send("Runtime.enable", json::object(), child, [](const Reply&) {});
  }
  auto env = env_;
  auto resume = [env, child](const Reply&) {
    env->send("Runtime.runIfWaitingForDebugger", json::object(), child, [](const Reply&) {});
  };
  // Its own workers are attached the same way (a worker that cannot have any refuses: it still
  // runs). Only then does it start, with its requests filtered.
  auto nested = [env, child, resume](const Reply&) {
    env->send("Target.setAutoAttach", {{"autoAttach", true}, {"waitForDebuggerOnStart", true}, {"flatten", true}},
              child, resume);
  };
  json patterns = filterPatterns(false);
  if (patterns.empty()) {
    nested(Reply{});
    return;
  }
  env_->send("Fetch.enable", {{"patterns", std::move(patterns)}}, child, nested);
}

void WebviewImpl::onScriptDialog(const json& params) {
  std::string type = stringOr(params, "type");
  ScriptDialogOpening opening;
  opening.kind = type == "confirm"        ? ScriptDialogKind::confirm
                 : type == "prompt"       ? ScriptDialogKind::prompt
                 : type == "beforeunload" ? ScriptDialogKind::beforeunload
                                          : ScriptDialogKind::alert;
  opening.message = stringOr(params, "message");
  opening.defaultText = stringOr(params, "defaultPrompt");
  opening.url = stringOr(params, "url");
  // The deferral answers as the engine always did when nobody takes it, or nobody answers it.
  opening.deferral = std::make_shared<ChromiumDialogDeferral>(opening.kind, env_, weak_from_this(), sessionId_);
  auto holder = std::make_shared<ScriptDialogOpening>(std::move(opening));
  deliver([holder](const WebviewEvents& e) {
    if (e.scriptDialogOpening) e.scriptDialogOpening(*holder);
  });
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
      self->navigationError_ = *error;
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

Result WebviewImpl::capturePngImpl(std::function<void(Result, const std::string&)> done) {
  call("Page.captureScreenshot", {{"format", "png"}, {"fromSurface", true}},
       [done](Result r2, const json& result) {
         if (!done) return;
         if (r2 != Result::ok) return done(r2, std::string());
         auto data = result.find("data");
         if (data == result.end() || !data->is_string()) return done(Result::failed, std::string());
         done(Result::ok, base64Decode(data->get<std::string>()));
       });
  return Result::ok;
}

// --- printing to PDF

// One print to PDF: the temporary file beside the target, filled from the browser's stream.
struct PdfTransfer {
  std::string path;
  std::string part;
  FILE* file = nullptr;
  std::string stream;
  std::function<void(Result, const std::string&)> done;
  bool finished = false;

  // Dropped unfinished (its completion never came back): no partial file stays.
  ~PdfTransfer() {
    if (finished) return;
    if (file != nullptr) std::fclose(file);
    if (!part.empty()) ::unlink(part.c_str());
  }
  void finish(Result r, const std::string& error) {
    if (finished) return;
    finished = true;
    if (file != nullptr && std::fclose(file) != 0 && r == Result::ok) {
      r = Result::failed;
    }
    file = nullptr;
    std::string reason = error;
    if (r == Result::ok && std::rename(part.c_str(), path.c_str()) != 0) {
      r = Result::failed;
      reason = "cannot rename the PDF to " + path;
    }
    if (r != Result::ok && !part.empty()) ::unlink(part.c_str());
    auto f = std::move(done);
    done = nullptr;
    if (f) f(r, reason);
  }
};

Result WebviewImpl::printToPdfImpl(const PdfSettings& s, const std::string& path,
                                   std::function<void(Result, const std::string&)> done) {
  auto transfer = std::make_shared<PdfTransfer>();
  transfer->path = path;
  transfer->done = std::move(done);
  // The file is made now, beside its final place, so a folder that cannot take it fails at once.
  std::string name = path + ".XXXXXX";
  int fd = ::mkstemp(name.data());
  if (fd < 0) {
    transfer->finished = true;
    return Result::failed;
  }
  ::fchmod(fd, 0644);
  transfer->part = name;
  transfer->file = ::fdopen(fd, "wb");
  if (transfer->file == nullptr) {
    ::close(fd);
    ::unlink(name.c_str());
    transfer->finished = true;
    return Result::failed;
  }
  json params = {
      {"landscape", s.landscape},
      {"displayHeaderFooter", s.displayHeaderFooter},
      {"printBackground", s.printBackground},
      {"scale", std::clamp(s.scale, 0.1, 2.0)},
      {"paperWidth", s.paperWidth},
      {"paperHeight", s.paperHeight},
      {"marginTop", s.marginTop},
      {"marginBottom", s.marginBottom},
      {"marginLeft", s.marginLeft},
      {"marginRight", s.marginRight},
      {"preferCSSPageSize", false},
      {"transferMode", "ReturnAsStream"},
  };
  if (s.displayHeaderFooter) {
    params["headerTemplate"] = pdfHeaderTemplate(s.headerTitle);
    params["footerTemplate"] = pdfFooterTemplate(s.footerUri);
  }
  std::weak_ptr<WebviewImpl> weak = weak_from_this();
  call("Page.printToPDF", std::move(params), [weak, transfer](Result r, const json& result) {
    if (r != Result::ok) return transfer->finish(r, std::string("the page could not be printed: ") + resultName(r));
    auto self = weak.lock();
    if (!self) return transfer->finish(Result::closed, "the webview is gone");
    transfer->stream = stringOr(result, "stream");
    if (transfer->stream.empty()) {
      // An engine that answers with the whole document at once.
      const std::string bytes = base64Decode(stringOr(result, "data"));
      if (bytes.empty()) return transfer->finish(Result::failed, "the browser gave no PDF");
      if (std::fwrite(bytes.data(), 1, bytes.size(), transfer->file) != bytes.size()) {
        return transfer->finish(Result::failed, "cannot write the PDF");
      }
      return transfer->finish(Result::ok, "");
    }
    self->readPdfStream(transfer);
  });
  return Result::ok;
}

void WebviewImpl::readPdfStream(const std::shared_ptr<PdfTransfer>& transfer) {
  std::weak_ptr<WebviewImpl> weak = weak_from_this();
  call("IO.read", {{"handle", transfer->stream}, {"size", 1 << 20}}, [weak, transfer](Result r, const json& result) {
    auto self = weak.lock();
    auto closeStream = [&] {
      if (self) self->env_->send("IO.close", {{"handle", transfer->stream}}, self->sessionId_, [](const Reply&) {});
    };
    if (r != Result::ok) {
      closeStream();
      return transfer->finish(r, std::string("the PDF could not be read: ") + resultName(r));
    }
    std::string data = stringOr(result, "data");
    auto encoded = result.find("base64Encoded");
    if (encoded != result.end() && encoded->is_boolean() && encoded->get<bool>()) data = base64Decode(data);
    if (!data.empty() && std::fwrite(data.data(), 1, data.size(), transfer->file) != data.size()) {
      closeStream();
      return transfer->finish(Result::failed, "cannot write the PDF");
    }
    auto eof = result.find("eof");
    if (eof != result.end() && eof->is_boolean() && eof->get<bool>()) {
      closeStream();
      return transfer->finish(Result::ok, "");
    }
    if (!self) return transfer->finish(Result::closed, "the webview is gone");
    self->readPdfStream(transfer);
  });
}

}  // namespace desk::web
