#include "desk/web/chromium_deferrals.h"

#include "desk/web/base64.h"
#include "desk/web/chromium_environment.h"
#include "desk/web/chromium_page_shim.h"

namespace desk::web {

using namespace devtools;

namespace {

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

}  // namespace

bool ChromiumDeferral::cancelled() const {
  if (paused_->cancelled) return true;
  if (paused_->done || steadyNs() < paused_->probeAt || paused_->probing.exchange(true)) return false;
  auto env = env_.lock();
  if (!env || !env->browserAlive()) {
    paused_->probing = false;
    return false;
  }
  // A request stopped before it was sent has no response body to give: the browser refuses the
  // question either way, and says the id is unknown only of a request it no longer holds.
  std::shared_ptr<Paused> paused = paused_;
  std::weak_ptr<WebviewImpl> webview = webview_;
  env->send("Fetch.getResponseBody", {{"requestId", paused->requestId}}, paused->sessionId,
            [paused, webview](const Reply& r) {
              if (!r.ok && r.error.find("Invalid InterceptionId") != std::string::npos && paused->claim()) {
                paused->cancelled = true;
                if (auto w = webview.lock()) w->forgetPaused(paused->requestId);
              }
              paused->probeAt = steadyNs() + kCancelProbeGap;
              paused->probing = false;
            });
  return paused_->cancelled;
}

Result ChromiumDeferral::completeImpl(Response response) {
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

void ChromiumDeferral::abort() {
  if (!paused_->claim()) return;
  forget();
  if (auto env = env_.lock()) {
    env->send("Fetch.failRequest", {{"requestId", paused_->requestId}, {"errorReason", "Aborted"}},
              paused_->sessionId, [](const Reply&) {});
  }
}

void ChromiumDeferral::pass() {
  if (!paused_->claim()) return;
  forget();
  if (auto env = env_.lock()) {
    env->send("Fetch.continueRequest", {{"requestId", paused_->requestId}}, paused_->sessionId,
              [](const Reply&) {});
  }
}

void ChromiumDeferral::sendFail() {
  forget();
  if (auto env = env_.lock()) {
    env->send("Fetch.failRequest", {{"requestId", paused_->requestId}, {"errorReason", "Failed"}},
              paused_->sessionId, [](const Reply&) {});
  }
}

Result ChromiumDeferral::sendOnLoopback(Response response) {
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

void fulfilDialog(EnvironmentImpl& env, const Paused& paused, const std::string& answer) {
  json headers = json::array();
  for (auto& [name, value] : dialogHeaders("application/json")) headers.push_back({{"name", name}, {"value", value}});
  env.send("Fetch.fulfillRequest",
           {{"requestId", paused.requestId}, {"responseCode", 200}, {"responseHeaders", std::move(headers)},
            {"body", base64Encode(answer)}},
           paused.sessionId, [](const Reply&) {});
}

Result ChromiumDialogDeferral::send(bool accept, const std::string& text) {
  if (reply_) {
    // No reference to the webview or the browser is taken: this may run on a server thread. A
    // page that went meanwhile has had its question ended with it.
    Response response;
    response.headers = dialogHeaders("application/json");
    response.body = dialogAnswer(accept, accept && kind_ == ScriptDialogKind::prompt ? text : "");
    Result r = reply_->complete(std::move(response));
    return r == Result::failed ? Result::ok : r;
  }
  auto env = env_.lock();
  if (!env || !env->browserAlive()) return Result::browserGone;
  auto webview = webview_.lock();
  if (!webview || webview->closed()) return Result::closed;
  if (paused_) {
    // A question the page gave up (its document went) is over already.
    if (!paused_->claim()) return Result::ok;
    webview->forgetPaused(paused_->requestId);
    fulfilDialog(*env, *paused_, dialogAnswer(accept, accept && kind_ == ScriptDialogKind::prompt ? text : ""));
    return Result::ok;
  }
  json params = {{"accept", accept}};
  if (accept && kind_ == ScriptDialogKind::prompt) params["promptText"] = text;
  env->send("Page.handleJavaScriptDialog", std::move(params), sessionId_, [](const Reply&) {});
  return Result::ok;
}

}  // namespace desk::web
