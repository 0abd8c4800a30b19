// The Chromium environment inside the engine: one browser process, its DevTools pipe, its
// loopback server and its webviews. Shared by chromium_engine*.cpp and chromium_webview*.cpp.
#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "desk/web/app_window.h"
#include "desk/web/app_window_host.h"
#include "desk/web/browser_process.h"
#include "desk/web/chromium_engine.h"
#include "desk/web/devtools_pipe.h"
#include "desk/web/loopback_transfer.h"

namespace desk::web {

class WebviewImpl;
class ChromiumAppWindow;

class EnvironmentImpl final : public ChromiumEnvironment,
                              public std::enable_shared_from_this<EnvironmentImpl> {
 public:
  EnvironmentImpl(EnvironmentOptions options, Executor executor)
      : options_(std::move(options)), executor_(std::move(executor)), host_(appWindowHost()) {}
  ~EnvironmentImpl() override;

  void start(EnvironmentCompletion done);

  // Sends a command; the continuation runs on the reader thread (or the sender's when the
  // browser is gone) exactly once. It must only post to the executor or send further commands.
  void send(const std::string& method, devtools::json params, const std::string& sessionId,
            devtools::Continuation k) {
    pipe_.send(method, std::move(params), sessionId, std::move(k));
  }
  void sendText(const std::string& method, const std::string& params, const std::string& sessionId,
                devtools::Continuation k) {
    pipe_.sendText(method, params, sessionId, std::move(k));
  }
  void post(std::function<void()> work) { executor_(std::move(work)); }
  const Executor& executor() const { return executor_; }

  void createWebview(std::function<void(Result, std::shared_ptr<Webview>)> done) override;
  void setBrowserExitedHandler(std::function<void(const std::string&)> handler) override {
    std::lock_guard lock(mutex_);
    exitedHandler_ = std::move(handler);
  }
  bool browserAlive() const override { return alive_; }
  std::string browserVersion() const override {
    std::lock_guard lock(mutex_);
    return version_;
  }
  int browserProcessId() const override { return alive_ ? process_.pid() : 0; }
  int loopbackPort() const override { return loopback_.port(); }
  size_t loopbackTransfers() const override { return loopback_.activeTransfers(); }
  uint64_t loopbackRefusals() const override { return loopback_.refusals(); }
  uint64_t loopbackServed() const override { return loopback_.served(); }
  uint64_t loopbackConnections() const override { return loopback_.connections(); }
  void listPages(std::function<void(std::vector<std::string>)> done) override;
  void close() override;

  void forgetWebview(const std::string& sessionId, const std::string& targetId);
  // A window whose page's process died: the page is loaded again (a new process) and the window
  // waits, as a spare, for the next webview asked for.
  void recycleWindow(const std::string& targetId, const std::string& sessionId);
  // Closes a page target for good: a close the browser drops (a document committing into the page
  // meanwhile) is sent again while the page still changes, until it is reported destroyed.
  void closeTarget(const std::string& targetId);
  // A child target's session (a worker, a frame in another process) belongs to a page.
  void adoptChild(const std::string& sessionId, const std::string& pageSession,
                  std::weak_ptr<WebviewImpl> page);
  void forgetChild(const std::string& sessionId);
  // The session attached to a page target (empty when none is).
  std::string sessionOfTarget(const std::string& targetId);
  // The browser-wide request filter sees what no page's filter does: the scripts and requests
  // of workers started by workers. Each host any webview filters is added.
  void addBrowserFilter(const std::string& host);
  // The display host when the browser shows windows (null: headless).
  const std::shared_ptr<AppWindowHost>& host() const { return host_; }
  // Whether some page allows the browser's developer tools.
  bool devToolsAllowed() const;
  Result goneResult() const { return closing_ ? Result::closed : Result::browserGone; }
  LoopbackServer& loopback() { return loopback_; }
  // Whether the url's path starts with a prefix marked as large-content.
  bool largeContent(const std::string& url) const;

 protected:
  Result addLargeContentPathImpl(const std::string& prefix) override;

 private:
  void readerMain(EnvironmentCompletion done);
  void onEvent(const std::string& method, const devtools::json& params, const std::string& sessionId);
  void onBrowserRequestPaused(const devtools::json& params);
  // Reader thread: the page of a window of its own asks before it is unloaded (see the close
  // guard in chromium_engine.cpp). True when the event was answered here.
  bool onWindowPageEvent(const std::shared_ptr<WebviewImpl>& webview, const std::string& method,
                         const devtools::json& params, const std::string& sessionId);
  void browserEnded();
  void sendClose(const std::string& targetId);
  using WebviewDone = std::function<void(Result, std::shared_ptr<Webview>)>;
  // Sets an attached page up as a webview and hands it over once ready.
  void setUpWebview(const std::string& targetId, const std::string& session, WebviewDone done,
                    std::shared_ptr<ChromiumAppWindow> window);
  // With windows: a page the browser reports is attached (or, when nobody asked for it, closed);
  // pairing waiting requests with attached pages, and opening one more window from a page that
  // has one.
  void windowCreated(const devtools::json& params);
  struct Spare;
  void windowAttached(const Spare& spare);
  void pairWindows();
  void openedOrAgain(unsigned serial);  // after a window.open answered that its page went
  // Fails every request waiting for a window, and says why on stderr.
  void failWaiting(const std::string& why);

  EnvironmentOptions options_;
  Executor executor_;
  mutable std::mutex mutex_;
  std::map<std::string, std::weak_ptr<WebviewImpl>> sessions_;  // by session id
  std::map<std::string, std::string> targets_;                   // target id -> session id
  struct Child {
    std::string pageSession;
    std::weak_ptr<WebviewImpl> page;
  };
  std::map<std::string, Child> children_;  // by child session
  std::map<std::string, std::string> nestedWorkers_;  // worker target -> the page frame it serves
  std::vector<std::string> browserHosts_;
  std::function<void(const std::string&)> exitedHandler_;
  std::string version_;
  std::vector<std::string> largePaths_;  // lower case
  std::set<std::string> navigating_;     // sessions of window pages whose top frame navigates
  // Window pages whose window's close the browser asked about and the engine kept, until the
  // browser says how its question closed (its own one may have been answered first).
  std::set<std::string> closesKept_;
  // Window pages whose first own page (not the blank one a window opens on) committed and has not
  // painted yet: session -> that document's loader. The host is told of its first paint.
  std::map<std::string, std::string> firstPaintOf_;
  std::set<std::string> paintTold_;      // sessions whose window was told painted
  // Window pages whose first own page has not shown its first picture (an image) yet.
  std::set<std::string> pictureAwaited_;
  std::set<std::string> pictureTold_;
  std::set<std::string> closingTargets_; // page targets closed, until reported destroyed

  std::shared_ptr<AppWindowHost> host_;
  struct Spare {
    std::string targetId;
    std::string sessionId;
  };
  std::deque<WebviewDone> waiting_;  // createWebview calls waiting for a window
  std::deque<Spare> spares_;         // windows attached but not yet asked for
  bool opening_ = false;             // a window.open is under way
  int openRetries_ = 0;              // window.opens tried again while the opener's page navigated
  std::optional<Rect> openBounds_;   // where the window being opened goes, kept for those tries
  std::string openerTarget_;         // the page it was opened from
  unsigned openSerial_ = 0;          // counts the later windows taken
  std::set<std::string> seenWindows_;  // page targets the browser has told of, until destroyed
  uint64_t windowCount_ = 0;
  int attaching_ = 0;                // the program's windows being attached

  devtools::Pipe pipe_;
  BrowserProcess process_;
  LoopbackServer loopback_;
  std::thread reader_;
  std::atomic<bool> alive_{false};
  std::atomic<bool> closing_{false};
  std::atomic<bool> readerFinished_{false};
  std::mutex finishMutex_;
  std::condition_variable finishCv_;
};

}  // namespace desk::web
