// A Chromium webview's paused requests: which the owner sees, on which road (DevTools or the
// loopback server), the request filters of the page and of its workers and frames, the origin
// each request is judged by, and the dialog script's questions, which the engine answers itself.
#include "desk/web/chromium_webview.h"

#include <algorithm>
#include <cctype>

#include "desk/web/base64.h"
#include "desk/web/chromium_deferrals.h"
#include "desk/web/chromium_environment.h"
#include "desk/web/chromium_page_shim.h"

namespace desk::web {

using namespace devtools;

namespace {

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

}  // namespace

void WebviewImpl::onRequestPaused(const json& params, const std::string& sessionId) {
  auto paused = std::make_shared<Paused>();
  paused->requestId = stringOr(params, "requestId");
  paused->probeAt = steadyNs() + kCancelProbeGap;
  paused->sessionId = sessionId;
  static const json emptyObject = json::object();
  auto rit = params.find("request");
  const json& req = rit != params.end() && rit->is_object() ? *rit : emptyObject;
  Request request;
  request.method = stringOr(req, "method");
  request.url = stringOr(req, "url") + stringOr(req, "urlFragment");
  request.origin = senderOrigin(stringOr(params, "frameId"));
  bool dialog = isDialogRequest(request.url);
  bool filtered = hostFiltered(request.url);
  bool document = stringOr(params, "resourceType") == "Document";
  bool topDocument = document && sessionId == sessionId_ && stringOr(params, "frameId") == targetId_;
  if (!filtered && !topDocument && !dialog) {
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
  paused->dialog = dialog;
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
  if (dialog) {
    onDialogRequest(paused, std::move(request), bodyMissing);
    return;
  }
  if (topDocument) {
    startNavigation(paused, std::move(request), bodyMissing);
    return;
  }
  answerPaused(paused, std::move(request), bodyMissing);
}

void WebviewImpl::endPaused(const std::shared_ptr<Paused>& p, Result why) {
  p->endedWith = why;
  if (!p->claim()) return;
  if (p->dialog) {
    // The page's dialog ends dismissed (it must not fall back to the browser's own).
    fulfilDialog(*env_, *p, dialogAnswer(false, ""));
    return;
  }
  env_->send("Fetch.failRequest", {{"requestId", p->requestId}, {"errorReason", "Aborted"}}, p->sessionId,
             [](const Reply&) {});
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
    id = navigation_.current();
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
  sendOnToLoopback(paused, url, token, [](EnvironmentImpl& env, const Paused& p) {
    // The request must still end.
    env.send("Fetch.failRequest", {{"requestId", p.requestId}, {"errorReason", "Failed"}}, p.sessionId,
             [](const Reply&) {});
  });
}

void WebviewImpl::sendOnToLoopback(const std::shared_ptr<Paused>& paused, const std::string& url,
                                   const std::string& token,
                                   std::function<void(EnvironmentImpl&, const Paused&)> notSent) {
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
             [env, token, paused, notSent = std::move(notSent)](const Reply& r) {
               if (r.ok) return;
               // Not sent on: nobody will use the token.
               env->loopback().forget(token);
               notSent(*env, *paused);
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

void WebviewImpl::onDialogRequest(const std::shared_ptr<Paused>& paused, Request request, bool bodyMissing) {
  if (bodyMissing && request.method == "POST") {
    // A question too large for a DevTools message (a message of a megabyte): it is read whole
    // where the loopback road receives it, and answered there.
    askOnLoopback(paused, std::move(request));
    return;
  }
  ScriptDialogOpening opening;
  if (bodyMissing || !readDialogQuestion(request, opening)) {
    // Not a question of the dialog script: refused, and the page's function falls back to the
    // browser's own.
    forgetPaused(paused->requestId);
    if (!paused->claim()) return;
    json headers = json::array();
    for (auto& [name, value] : dialogHeaders("text/plain")) headers.push_back({{"name", name}, {"value", value}});
    env_->send("Fetch.fulfillRequest",
               {{"requestId", paused->requestId}, {"responseCode", 400}, {"responseHeaders", std::move(headers)},
                {"body", base64Encode("not a question")}},
               paused->sessionId, [](const Reply&) {});
    return;
  }
  opening.deferral =
      std::make_shared<ChromiumDialogDeferral>(opening.kind, env_, weak_from_this(), paused->sessionId, paused);
  auto holder = std::make_shared<ScriptDialogOpening>(std::move(opening));
  deliver([holder](const WebviewEvents& e) {
    if (e.scriptDialogOpening) e.scriptDialogOpening(*holder);
  });
}

void WebviewImpl::askOnLoopback(const std::shared_ptr<Paused>& paused, Request request) {
  request.body.clear();
  std::weak_ptr<WebviewImpl> weak = weak_from_this();
  std::weak_ptr<EnvironmentImpl> weakEnv = env_;
  std::string token;
  std::string url = env_->loopback().expect(
      std::move(request), group_,
      [weak, weakEnv, executor = env_->executor()](Request r, std::shared_ptr<Deferral> reply) {
        // A server thread: no strong reference to the webview is taken here.
        ScriptDialogOpening opening;
        if (!readDialogQuestion(r, opening)) {
          Response refused;
          refused.status = 400;
          refused.reason = "Bad Request";
          refused.headers = dialogHeaders("text/plain");
          refused.body = "not a question";
          reply->complete(std::move(refused));
          return;
        }
        opening.deferral =
            std::make_shared<ChromiumDialogDeferral>(opening.kind, weakEnv, weak, std::string(), nullptr, reply);
        auto holder = std::make_shared<ScriptDialogOpening>(std::move(opening));
        executor([weak, holder] {
          auto self = weak.lock();
          if (!self) return;  // the question's deferral answers it as nobody did
          WebviewEvents events;
          {
            std::lock_guard lock(self->mutex_);
            if (self->ownerClosed_) return;
            events = self->events_;
          }
          if (events.scriptDialogOpening) events.scriptDialogOpening(*holder);
        });
      },
      &token);
  sendOnToLoopback(paused, url, token, [](EnvironmentImpl& env, const Paused& p) {
    // The question ends dismissed, as one whose page went does.
    fulfilDialog(env, p, dialogAnswer(false, ""));
  });
}

json WebviewImpl::filterPatterns(bool page) const {
  json patterns = json::array();
  std::lock_guard lock(mutex_);
  for (auto& host : filters_) {
    patterns.push_back({{"urlPattern", "*://" + host + "/*"}, {"requestStage", "Request"}});
    patterns.push_back({{"urlPattern", "*://" + host + ":*/*"}, {"requestStage", "Request"}});
  }
  if (page) patterns.push_back({{"urlPattern", "*"}, {"resourceType", "Document"}, {"requestStage", "Request"}});
  patterns.push_back(dialogPattern());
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
    // The frame's document may be made already: a frame that needs no request (srcdoc,
    // about:blank) commits without waiting for its attach. The script then runs in it at once
    // too; a question that document asked before it (in its first script) goes to the
    // browser's own dialog, as nothing of the engine's was in it yet.
    env_->send("Page.addScriptToEvaluateOnNewDocument", {{"source", dialogScript()}, {"runImmediately", true}}, child,
               [](const Reply&) {});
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

}  // namespace desk::web
