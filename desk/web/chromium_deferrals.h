// The Chromium engine's deferrals: the right to answer one paused request (over DevTools, or on
// the loopback road when its reply is large), and the right to answer one script dialog (the
// browser's own, or a question of the page's dialog script).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "desk/web/chromium_webview.h"
#include "desk/web/engine.h"

namespace desk::web {

class EnvironmentImpl;

// The steady clock in nanoseconds.
inline int64_t steadyNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}
// How long a request is with the owner before the browser is first asked whether the page still
// waits for it, and the least time between two such questions.
inline constexpr int64_t kCancelProbeGap = 50'000'000;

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
  // Whether the page gave the request up (aborted it, or its document went). The browser does
  // not say so of a paused request by itself: while the owner keeps asking, the browser is asked
  // in turn (at most one question at a time, `kCancelProbeGap` apart), and a request it no
  // longer knows is one the page gave up. A request answered at once costs no question.
  bool cancelled() const override;

  // A navigation its owner stopped: ended as aborted, which keeps the current document.
  void abort();
  // Lets the request go on to the network untouched.
  void pass();

 protected:
  Result completeImpl(Response response) override;
  Result failImpl() override {
    if (!paused_->claim()) return settled();
    sendFail();
    return Result::ok;
  }

 private:
  Result settled() const {
    Result r = paused_->endedWith;
    return r == Result::failed ? Result::failed : r;
  }
  void forget() {
    if (auto w = webview_.lock()) w->forgetPaused(paused_->requestId);
  }
  void sendFail();
  // The reply waits on the loopback server, and the request goes on to it there: the body is
  // streamed from where it lies, never copied into a message.
  Result sendOnLoopback(Response response);

  std::shared_ptr<Paused> paused_;
  std::weak_ptr<EnvironmentImpl> env_;
  std::weak_ptr<WebviewImpl> webview_;
  const uint64_t loopbackGroup_;
};

// Ends a dialog script's question with `answer` (the request is claimed already).
void fulfilDialog(EnvironmentImpl& env, const Paused& paused, const std::string& answer);

class ChromiumDialogDeferral final : public ScriptDialogDeferral {
 public:
  // Answered with Page.handleJavaScriptDialog; with `paused`, by ending the page's question; with
  // `reply`, by answering the page's question where it arrived whole (the loopback road).
  ChromiumDialogDeferral(ScriptDialogKind kind, std::weak_ptr<EnvironmentImpl> env,
                         std::weak_ptr<WebviewImpl> webview, std::string sessionId,
                         std::shared_ptr<Paused> paused = nullptr, std::shared_ptr<Deferral> reply = nullptr)
      : kind_(kind), env_(std::move(env)), webview_(std::move(webview)), sessionId_(std::move(sessionId)),
        paused_(std::move(paused)), reply_(std::move(reply)) {}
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
  Result send(bool accept, const std::string& text);

  ScriptDialogKind kind_;
  std::weak_ptr<EnvironmentImpl> env_;
  std::weak_ptr<WebviewImpl> webview_;
  std::string sessionId_;
  std::shared_ptr<Paused> paused_;
  std::shared_ptr<Deferral> reply_;
  std::atomic<bool> done_{false};
};

}  // namespace desk::web
