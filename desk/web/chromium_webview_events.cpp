// A Chromium webview's events: what the browser reports of the page, routed to the owner.
#include "desk/web/chromium_webview.h"

#include <algorithm>
#include <cctype>

#include "desk/web/chromium_deferrals.h"
#include "desk/web/chromium_environment.h"
#include "desk/web/chromium_page_shim.h"

namespace desk::web {

using namespace devtools;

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
      std::lock_guard lock(mutex_);
      id = navigation_.started();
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
    std::lock_guard lock(mutex_);
    navigation_.committed(stringOr(*fit, "url"), stringOr(*fit, "urlFragment"), stringAt(*fit, "unreachableUrl"));
  } else if (method == "Page.loadEventFired") {
    NavigationCompleted done;
    {
      std::lock_guard lock(mutex_);
      done = navigation_.loaded();
    }
    deliver([done](const WebviewEvents& e) {
      if (e.navigationCompleted) e.navigationCompleted(done);
    });
  } else if (method == "Runtime.bindingCalled") {
    if (stringOr(params, "name") == kGuardBinding) return onGuardReport(stringOr(params, "payload"));
    if (stringOr(params, "name") != kShimBinding) return;
    ShimReport report = readShimReport(stringOr(params, "payload"));
    switch (report.kind) {
      case ShimReport::Kind::message:
        deliver([m = std::move(report.message)](const WebviewEvents& e) {
          if (e.webMessageReceived) e.webMessageReceived(m);
        });
        break;
      case ShimReport::Kind::title:
        onTitle(report.text);
        break;
      case ShimReport::Kind::fileNavigation:
        // A file: navigation the page tried and the shim stopped: the owner hears of it, stopped.
        deliver([url = std::move(report.text)](const WebviewEvents& e) {
          NavigationStarting start{0, url, true, false};
          if (e.navigationStarting) e.navigationStarting(start);
        });
        break;
      case ShimReport::Kind::none:
        break;
    }
  } else if (method == "Page.javascriptDialogOpening") {
    onScriptDialog(params);
  } else if (method == "Inspector.targetCrashed") {
    died(Result::closed, "the page's process crashed", ProcessFailedKind::renderProcessExited);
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

}  // namespace desk::web
