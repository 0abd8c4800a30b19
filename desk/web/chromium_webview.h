// A webview of the Chromium engine: one page target attached as a flattened session.
//
// Its events come from the reader thread (`onEvent`); everything the owner sees goes through the
// environment's executor. A paused request is answered over DevTools (`Fetch.fulfillRequest`) or,
// when its body is large, or its path is marked as large-content and it has a body, sent on to
// the loopback server and answered there. A request to a large-content path without a body is
// answered first: a reply of at most `kInlineReplyLimit` bytes goes over DevTools, a larger one is
// handed to the loopback server and the request sent on to it. The owner gets the same request
// and deferral on every road.
//
// Its code lies by concern: chromium_webview.cpp (set-up, the owner's calls, the end),
// chromium_webview_requests.cpp (paused requests, their roads and filters, the page's dialog
// questions), _events.cpp (what the browser reports), _metrics.cpp (bounds, scale, zoom, colour),
// _capture.cpp (PNG and PDF), chromium_webview_guard.cpp (the input guard), with
// chromium_deferrals.h and chromium_page_shim.h (the page shim and the dialog script) beside it.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "desk/web/app_window.h"
#include "desk/web/chromium_input_guard.h"
#include "desk/web/navigation_record.h"
#include "desk/web/devtools_pipe.h"
#include "desk/web/engine.h"

namespace desk::web {

class EnvironmentImpl;

// Why a page ended when the browser closed it (its window was closed).
inline constexpr const char* kClosedByBrowser = "the page was closed by the browser";

// One paused request: answered once, by its deferral or by the engine when it ends it.
struct Paused {
  std::string requestId;
  std::string sessionId;
  std::atomic<bool> done{false};
  std::atomic<Result> endedWith{Result::failed};
  std::atomic<bool> cancelled{false};  // the page gave it up
  // Whether the page still waits is asked of the browser only while the owner works on the
  // request and asks itself (see `ChromiumDeferral::cancelled`): one question at a time, the
  // next no sooner than `probeAt` (steady clock, in nanoseconds).
  std::atomic<int64_t> probeAt{0};
  std::atomic<bool> probing{false};
  // A script dialog's question (see `kDialogPath` in chromium_page_shim.h): ended with the
  // dialog dismissed, never failed, so the page never falls back to the browser's own dialog.
  bool dialog = false;
  // Claims the right to end the request; false when it had ended already.
  bool claim() { return !done.exchange(true); }
};

class WebviewImpl final : public Webview, public std::enable_shared_from_this<WebviewImpl> {
 public:
  WebviewImpl(std::shared_ptr<EnvironmentImpl> env, std::string targetId, std::string sessionId);

  // The commands that set a new page up, in order; the webview is ready once all have answered.
  static std::vector<std::pair<std::string, devtools::json>> setupCommands();
  ~WebviewImpl() override { close(); }

  // The browser window the page is shown in, when the browser shows windows (set before use).
  void setAppWindow(std::shared_ptr<AppWindow> window) { appWindow_ = std::move(window); }
  const std::shared_ptr<AppWindow>& appWindow() const { return appWindow_; }

  const std::string& sessionId() const { return sessionId_; }
  const std::string& targetId() const { return targetId_; }

  // In a window of its own: the input guard goes into the page (before its first document of
  // the owner's), with the settings it has.
  void startGuard();
  const InputGuard& guard() const { return guard_; }

  // Reader thread. `sessionId` is the page's own session or one of its child targets' (workers,
  // frames in other processes).
  void onEvent(const std::string& method, const devtools::json& params, const std::string& sessionId);
  void onTitle(const std::string& title);
  // The page ended without its owner: `why` is what its pending work gets; with a reason, the
  // owner hears of it as a process failure of that kind.
  void died(Result why, const std::string& reason, ProcessFailedKind kind = ProcessFailedKind::pageClosed);

  // The engine's side of the contract (the checks are the base's).
  Rect bounds() const override { return lockedGet(bounds_); }
  double deviceScaleFactor() const override { return lockedGet(scale_); }
  double zoomFactor() const override { return lockedGet(zoom_); }
  Color backgroundColor() const override { return lockedGet(background_); }
  bool visible() const override { return lockedGet(visible_); }
  bool closed() const override {
    std::lock_guard lock(mutex_);
    return ownerClosed_ || dead_;
  }
  Settings settings() const override { return lockedGet(settings_); }
  std::string source() const override {
    std::lock_guard lock(mutex_);
    return navigation_.source();
  }
  std::string documentTitle() const override { return lockedGet(title_); }

  // Ends a paused request on the engine's side (reader or owner thread).
  void endPaused(const std::shared_ptr<Paused>& p, Result why);
  void forgetPaused(const std::string& requestId) {
    std::lock_guard lock(mutex_);
    paused_.erase(requestId);
  }

 protected:
  // `closed` once the owner closed it or the page ended, `browserGone` once the browser did.
  Result openState() const override;
  void post(std::function<void()> work) const override;
  Result setBoundsImpl(Rect bounds) override;
  Result setDeviceScaleFactorImpl(double scale) override;
  Result setZoomFactorImpl(double zoom) override;
  Result setBackgroundColorImpl(Color color) override;
  Result setVisibleImpl(bool visible) override;
  Result closeImpl() override;
  void setEventsImpl(WebviewEvents events) override {
    std::lock_guard lock(mutex_);
    events_ = std::move(events);
  }
  Result setSettingsImpl(const Settings& settings) override;
  Result addRequestFilterImpl(const std::string& host) override;
  Result navigateImpl(const std::string& url) override;
  Result navigateToStringImpl(const std::string& html) override;
  Result addScriptOnDocumentCreatedImpl(const std::string& script,
                                        std::function<void(Result, const std::string&)> done) override;
  Result removeScriptOnDocumentCreatedImpl(const std::string& id) override;
  Result executeScriptImpl(const std::string& script,
                           std::function<void(Result, const std::string&)> done) override;
  Result postWebMessageAsJsonImpl(const std::string& json) override;
  Result postWebMessageAsStringImpl(const std::string& text) override;
  Result capturePngImpl(std::function<void(Result, const std::string&)> done) override;
  Result openDevToolsImpl() override;
  Result printToPdfImpl(const PdfSettings& settings, const std::string& path,
                        std::function<void(Result, const std::string& error)> done) override;

 private:
  template <typename T>
  T lockedGet(const T& field) const {
    std::lock_guard lock(mutex_);
    return field;
  }
  // Sends a command whose outcome the owner waits for: `finish` runs through the executor once,
  // with the reply, or with closed / browserGone when the page or browser went first.
  void call(const std::string& method, devtools::json params,
            std::function<void(Result, const devtools::json& result)> finish);
  void deliver(std::function<void(const WebviewEvents&)> fn);
  void applyMetrics();
  // Stores one of the metrics under the lock, then applies them all.
  template <typename T>
  Result storeAndApply(T& field, T value);
  void sendFilters();
  // The request-stage patterns: the filtered hosts, plus top-frame documents on the page itself.
  devtools::json filterPatterns(bool page) const;
  bool hostFiltered(const std::string& url) const;
  void onRequestPaused(const devtools::json& params, const std::string& sessionId);
  // Notes a frame's origin from the browser's report of what it committed.
  void noteFrame(const devtools::json& params);
  // Notes a frame's origin from its document's script context.
  void noteContext(const devtools::json& params);
  // The origin of the frame or worker with this id; "null" when the browser never reported it.
  std::string senderOrigin(const std::string& frameId) const;
  // Whether a paused request goes on to the loopback server before the owner sees it: its body
  // is not in the message, or it has one and its path is large-content.
  bool sendsOnLoopback(const Request& request, bool bodyMissing) const;
  // The group a large reply to the request goes to the loopback server under (0: none, the
  // reply goes over DevTools whatever its size).
  uint64_t largeReplyGroup(const Request& request) const;
  // Hands a paused request to the owner (or to the loopback road).
  void answerPaused(const std::shared_ptr<Paused>& paused, Request request, bool bodyMissing);
  // A top-frame document: the owner's navigation-starting handler decides whether it goes on.
  void startNavigation(const std::shared_ptr<Paused>& paused, Request request, bool bodyMissing);
  // A worker or frame target attached under this page (or under one of its children): its
  // requests get the same patterns, its own children are attached too, then it runs.
  void attachChild(const devtools::json& params);
  void onScriptDialog(const devtools::json& params);
  // A page's alert, confirm or prompt asked through the dialog script; answered when the
  // owner answers the dialog.
  void onDialogRequest(const std::shared_ptr<Paused>& paused, Request request, bool bodyMissing);
  // A question whose body is not in the message: sent on to the loopback server, read and
  // answered there.
  void askOnLoopback(const std::shared_ptr<Paused>& paused, Request request);
  // Sends a paused request on to the loopback server, where it is answered.
  void redirect(const std::shared_ptr<Paused>& paused, Request request);
  // Sends a paused request on to the loopback server at `url` (empty: the server took none);
  // `notSent` ends it where the browser would not send it on.
  void sendOnToLoopback(const std::shared_ptr<Paused>& paused, const std::string& url, const std::string& token,
                        std::function<void(EnvironmentImpl&, const Paused&)> notSent);
  // Hands a request and its deferral to the webview's owner, through the executor.
  static void raise(const Executor& executor, std::weak_ptr<WebviewImpl> weak, Request request,
                    std::shared_ptr<Deferral> deferral);
  void endEverything(Result why);
  // Tells the display host the window is gone (once).
  void windowGone();
  // What the page's input guard reported (reader thread).
  void onGuardReport(const std::string& payload);
  // Runs an editing command of the context menu in the page.
  void runMenuCommand(const std::string& name);
  // Turns the files of the page's last drop into paths, and hands them to the display.
  void resolveDrop(int count, int32_t x, int32_t y);
  // Reads the next piece of a printed PDF's stream into its file (owner thread).
  void readPdfStream(const std::shared_ptr<struct PdfTransfer>& transfer);

  std::shared_ptr<EnvironmentImpl> env_;
  const std::string targetId_;
  const std::string sessionId_;
  uint64_t group_ = 0;
  std::shared_ptr<AppWindow> appWindow_;
  InputGuard guard_;
  std::atomic<bool> windowGone_{false};  // names this webview's transfers on the loopback server

  mutable std::mutex mutex_;
  WebviewEvents events_;
  bool ownerClosed_ = false;
  bool dead_ = false;
  bool recycled_ = false;  // its window's page serves the next webview (its process had died)
  Rect bounds_;
  double scale_ = 1.0;
  double zoom_ = 1.0;
  Color background_;
  bool visible_ = true;
  Settings settings_;
  std::vector<std::string> filters_;
  std::string title_;
  NavigationRecord navigation_;
  std::map<std::string, std::weak_ptr<Paused>> paused_;
  std::map<uint64_t, std::function<void(Result, const devtools::json&)>> calls_;
  std::vector<std::string> children_;  // child sessions
  // The origin of each frame and worker of the page as the browser reported it, by frame or
  // target id: what a request's sender is judged by.
  std::map<std::string, std::string> frameOrigins_;
  uint64_t announced_ = 0;             // the last navigation id raised as starting
  uint64_t nextCall_ = 1;
};

}  // namespace desk::web
