// The Chromium environment: the browser started over its DevTools pipe, its events, its page
// targets and its end; the engine that makes environments.
#include "desk/web/chromium_engine.h"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>

#include "desk/web/chromium_environment.h"
#include "desk/web/chromium_webview.h"

namespace desk::web {

using namespace devtools;

// ===== EnvironmentImpl =====

EnvironmentImpl::~EnvironmentImpl() {
  close();
  if (reader_.joinable()) {
    if (reader_.get_id() == std::this_thread::get_id()) {
      reader_.detach();  // the last owner let go inside a completion on the reader thread
    } else {
      reader_.join();
    }
  }
}

void EnvironmentImpl::start(EnvironmentCompletion done) {
  // A write to a browser that just died must give EPIPE, not end the program.
  struct sigaction current {};
  if (::sigaction(SIGPIPE, nullptr, &current) == 0 && current.sa_handler == SIG_DFL) {
    ::signal(SIGPIPE, SIG_IGN);
  }
  std::string why;
  if (!pipe_.init(why) || !loopback_.start(why)) {
    post([done, why] { done(Result::failed, nullptr, why); });
    return;
  }
  // The reader thread starts the browser, so the browser's parent-death signal is tied to a
  // thread that lives exactly as long as this environment.
  reader_ = std::thread([this, d = std::move(done)]() mutable { readerMain(std::move(d)); });
}

void EnvironmentImpl::readerMain(EnvironmentCompletion done) {
  std::string error;
  int toBrowser = -1, fromBrowser = -1;
  // The window the browser starts with is the first webview's: where the display knows the
  // window asking for it (the program makes a window, then its webview), it is made in its place.
  const std::vector<std::string> flags = host_ ? ChromiumEngine::windowFlags(::geteuid() == 0, host_->nextWindowBounds())
                                               : ChromiumEngine::defaultFlags();
  if (!process_.spawn(options_, flags, toBrowser, fromBrowser, error)) {
    loopback_.stop(Result::failed);
    {
      std::lock_guard lock(finishMutex_);
      readerFinished_ = true;
    }
    finishCv_.notify_all();
    post([done, error] { done(Result::failed, nullptr, error); });
    return;
  }
  pipe_.attach(toBrowser, fromBrowser);
  alive_ = true;
  std::weak_ptr<EnvironmentImpl> weak = weak_from_this();
  // The version and the target discovery are asked at once: the browser answers both as soon as
  // it reads its pipe, and the launch window is reported from then on. The environment is ready
  // once both have answered; the first failure is the one reported.
  struct Start {
    std::mutex m;
    int left = 2;
    std::string why;
  };
  auto start = std::make_shared<Start>();
  auto answered = [this, weak, done, start](const std::string& failure) {
    std::string why;
    {
      std::lock_guard lock(start->m);
      if (start->why.empty()) start->why = failure;
      if (--start->left > 0) return;
      why = start->why;
    }
    auto self = weak.lock();
    if (why.empty() && !self) why = "the browser refused target discovery: ";
    if (!why.empty()) {
      post([done, why] { done(Result::failed, nullptr, why); });
      return;
    }
    post([done, self] { done(Result::ok, self, ""); });
  };
  send("Browser.getVersion", json::object(), "", [this, answered](const Reply& r) {
    if (r.ok) {
      std::lock_guard lock(mutex_);
      version_ = stringOr(*r.result, "product");
    }
    answered(r.ok ? std::string() : "the browser did not answer: " + r.error);
  });
  // With windows, every page window (the first app window and those opened from it) is attached
  // as the browser reports it, from its discovery. Not by the browser-wide auto-attach: a window
  // opened while that is on starts held for the debugger (whatever it is told), and every window
  // of its renderer shows the browser's "Debugger paused" banner and dims until it runs. The
  // program's windows start on a blank page and get their requests filtered and their scripts
  // before the owner navigates them; any other page is closed as it comes.
  send("Target.setDiscoverTargets", {{"discover", true}}, "", [answered](const Reply& r) {
    answered(r.ok ? std::string() : "the browser refused target discovery: " + r.error);
  });

  pipe_.run([this](const std::string& method, const json& params, const std::string& sessionId) {
    onEvent(method, params, sessionId);
  });
  // The browser is reaped (and what it left in its temporary folder goes) before anyone hears
  // of its end: a browser started in its place uses the same folder.
  process_.reap();
  browserEnded();
  {
    std::lock_guard lock(finishMutex_);
    readerFinished_ = true;
  }
  finishCv_.notify_all();
}

void EnvironmentImpl::onEvent(const std::string& method, const json& params, const std::string& sessionId) {
  if (!sessionId.empty()) {
    std::shared_ptr<WebviewImpl> webview;
    {
      std::lock_guard lock(mutex_);
      auto it = sessions_.find(sessionId);
      if (it != sessions_.end()) {
        webview = it->second.lock();
      } else if (auto c = children_.find(sessionId); c != children_.end()) {
        webview = c->second.page.lock();
      }
    }
    if (webview) {
      if (webview->appWindow() && sessionId == webview->sessionId() &&
          onWindowPageEvent(webview, method, params, sessionId)) {
        return;
      }
      webview->onEvent(method, params, sessionId);
    } else if (method == "Page.javascriptDialogOpening" && stringOr(params, "type") == "beforeunload") {
      // A window page the owner closed asks to stay: it goes, without a word to anyone.
      send("Page.handleJavaScriptDialog", {{"accept", true}}, sessionId, [](const Reply&) {});
    } else if (method == "Fetch.requestPaused") {
      // A page nobody owns any more: end the request rather than leave it paused.
      send("Fetch.failRequest", {{"requestId", stringOr(params, "requestId")}, {"errorReason", "Failed"}},
           sessionId, [](const Reply&) {});
    }
    return;
  }
  if (method == "Fetch.requestPaused") {
    onBrowserRequestPaused(params);
    return;
  }
  if (method == "Target.attachedToTarget") return;  // the windows are attached by their discovery
  if (method == "Target.targetCreated") {
    if (host_) windowCreated(params);
    // A worker started by a worker: its parent is not a frame, but it serves its page's frame.
    auto info = params.find("targetInfo");
    if (info == params.end() || !info->is_object() || stringOr(*info, "type") != "worker") return;
    std::string parent = stringOr(*info, "parentId"), frame = stringOr(*info, "parentFrameId");
    if (parent.empty() || frame.empty() || parent == frame) return;
    std::lock_guard lock(mutex_);
    nestedWorkers_[stringOr(*info, "targetId")] = frame;
    return;
  }
  if (method == "Target.targetInfoChanged") {
    // A page being closed that changes still (a document it was loading committed after the
    // close, which the browser then drops with the page it was meant for) is closed again.
    auto info = params.find("targetInfo");
    if (info == params.end() || !info->is_object()) return;
    const std::string target = stringOr(*info, "targetId");
    bool closing;
    {
      std::lock_guard lock(mutex_);
      closing = closingTargets_.count(target) > 0;
    }
    if (closing) sendClose(target);
    return;
  }
  if (method == "Target.targetDestroyed") {
    std::lock_guard lock(mutex_);
    nestedWorkers_.erase(stringOr(params, "targetId"));
    closingTargets_.erase(stringOr(params, "targetId"));
    seenWindows_.erase(stringOr(params, "targetId"));
  }
  if (method == "Target.detachedFromTarget" || method == "Target.targetDestroyed" ||
      method == "Target.targetCrashed") {
    std::shared_ptr<WebviewImpl> webview;
    {
      std::lock_guard lock(mutex_);
      std::string session = stringOr(params, "sessionId");
      if (session.empty()) {
        auto t = targets_.find(stringOr(params, "targetId"));
        if (t != targets_.end()) session = t->second;
      }
      auto s = sessions_.find(session);
      if (s != sessions_.end()) webview = s->second.lock();
    }
    if (webview) {
      if (method == "Target.targetCrashed") {
        webview->died(Result::closed, "the page's process crashed", ProcessFailedKind::renderProcessExited);
      } else {
        webview->died(Result::closed, kClosedByBrowser, ProcessFailedKind::pageClosed);
      }
    }
  }
}

// A page in a window of its own is asked before it is unloaded: the guard below (the first
// script of every document) holds every unload, the browser then reports a "beforeunload"
// question and waits, and the question is answered here, on the reader thread, before the
// browser paints its own question on the window.
// - A navigation of the page (the owner's, the page's own, a reload by the user) is announced
//   before its question: it goes on at once.
// - Otherwise the browser is closing the window (the user closed it on the desktop): the page
//   stays, and the window that shows it is asked to close as from its own frame; its close
//   handling decides, and the page is asked (its will-close road) while it still runs. The
//   program's own close of the page (Target.closeTarget) asks nothing.
// The browser asks only for a page the user has used (pressed, typed in) since it loaded: each
// new document of such a page is marked as used (a script run as a user's gesture) as soon as
// its main world exists, so a page is asked however it was used, through the program's own
// menus and dialogs too. (That mark also lets the document do for a few seconds what a fresh
// gesture allows, such as opening a popup.) A close in the instant before the mark lands ends
// the page first; its window then hears of the close from the page's end, as before.
// The browser also paints a question of its own as it asks ("Leave app?", Leave by default) and
// takes the first answer: this one, unless the machine is so busy that a person answers the
// browser's first. A page let go that way ends with its window (the webview host closes a window
// whose page the browser closed), and the program's output says so.
// (The guard is set up with each window's page: kCloseGuard in chromium_engine_windows.cpp.)

bool EnvironmentImpl::onWindowPageEvent(const std::shared_ptr<WebviewImpl>& webview, const std::string& method,
                                        const json& params, const std::string& sessionId) {
  auto topFrame = [&] {
    std::string frame = stringOr(params, "frameId");
    if (frame.empty()) {
      auto f = params.find("frame");
      if (f != params.end() && f->is_object()) frame = stringOr(*f, "id");
    }
    return frame == webview->targetId();
  };
  if (method == "Runtime.executionContextCreated") {
    auto context = params.find("context");
    if (context == params.end() || !context->is_object()) return false;
    auto aux = context->find("auxData");
    auto id = context->find("id");
    if (aux == context->end() || !aux->is_object() || id == context->end() || !id->is_number_integer()) return false;
    auto isDefault = aux->find("isDefault");
    if (isDefault == aux->end() || !isDefault->is_boolean() || !isDefault->get<bool>() ||
        stringOr(*aux, "frameId") != webview->targetId()) {
      return false;
    }
    send("Runtime.evaluate", {{"expression", "void 0"}, {"contextId", id->get<int>()}, {"userGesture", true}},
         sessionId, [](const Reply&) {});
    return false;
  }
  if (method == "Page.frameStartedNavigating" || method == "Page.frameRequestedNavigation" ||
      method == "Page.frameScheduledNavigation") {
    if (topFrame()) {
      std::lock_guard lock(mutex_);
      navigating_.insert(sessionId);
    }
    return false;
  }
  if (method == "Page.lifecycleEvent") {
    // The page's first paint with something of its own in it (text, an image): its very first
    // may be its background alone, a blank window.
    if (stringOr(params, "name") != "firstContentfulPaint" || !topFrame()) return false;
    bool tell = false;
    {
      std::lock_guard lock(mutex_);
      auto awaited = firstPaintOf_.find(sessionId);
      if (awaited != firstPaintOf_.end() && awaited->second == stringOr(params, "loaderId")) {
        firstPaintOf_.erase(awaited);
        tell = paintTold_.insert(sessionId).second;
      }
    }
    if (tell && host_) host_->painted(webview->appWindow());
    return false;
  }
  // The page's largest paint so far, told once it is on the screen: the first that is an image
  // is its picture (the browser's "first image paint" comes as the page paints, before its window
  // shows it, and counts images a page never shows as its picture).
  if (method == "PerformanceTimeline.timelineEventAdded") {
    auto event = params.find("event");
    if (event == params.end() || !event->is_object() || stringOr(*event, "type") != "largest-contentful-paint" ||
        stringOr(*event, "frameId") != webview->targetId())
      return false;
    auto details = event->find("lcpDetails");
    if (details == event->end() || !details->is_object() || stringOr(*details, "url").empty()) return false;
    bool tell = false;
    {
      std::lock_guard lock(mutex_);
      if (pictureAwaited_.erase(sessionId)) tell = pictureTold_.insert(sessionId).second;
    }
    if (tell && host_) host_->picturePainted(webview->appWindow());
    return false;
  }
  if (method == "Page.frameNavigated" && topFrame()) {
    // The window's first page of the program's: its first paint shows the window.
    const json& frame = params.contains("frame") && params["frame"].is_object() ? params["frame"] : params;
    const std::string url = stringOr(frame, "url");
    if (!url.empty() && url != kAppLaunchPage && url != "about:blank") {
      std::lock_guard lock(mutex_);
      if (!paintTold_.count(sessionId)) firstPaintOf_[sessionId] = stringOr(frame, "loaderId");
      if (!pictureTold_.count(sessionId)) pictureAwaited_.insert(sessionId);
    }
  }
  if (method == "Page.frameNavigated" || method == "Page.navigatedWithinDocument" ||
      method == "Page.frameStoppedLoading" || method == "Page.frameClearedScheduledNavigation") {
    if (topFrame()) {
      std::lock_guard lock(mutex_);
      navigating_.erase(sessionId);
    }
    return false;
  }
  if (method == "Page.javascriptDialogClosed") {
    // The browser paints its own question as it asks, and takes whichever answer comes first:
    // on a machine so busy that the engine's is late, a person's (or its dialogs turned off for
    // the page, which lets every close go unasked) lets the page go with its window.
    bool kept;
    {
      std::lock_guard lock(mutex_);
      kept = closesKept_.erase(sessionId) > 0;
    }
    auto result = params.find("result");
    if (kept && result != params.end() && result->is_boolean() && result->get<bool>()) {
      std::fprintf(stderr, "Pelmora: the browser's own question on closing a window was answered before the program's:"
                           " the page goes\n");
    }
    return false;
  }
  if (method != "Page.javascriptDialogOpening" || stringOr(params, "type") != "beforeunload") return false;
  bool navigation;
  {
    std::lock_guard lock(mutex_);
    navigation = navigating_.erase(sessionId) > 0;
    if (!navigation) closesKept_.insert(sessionId);
  }
  // Answered at once, on this thread: until the answer reaches the browser its own question is
  // on the window, and any key would answer it.
  send("Page.handleJavaScriptDialog", {{"accept", navigation}}, sessionId, [](const Reply&) {});
  if (!navigation && host_) host_->closeRequested(webview->appWindow());
  return true;
}

void EnvironmentImpl::onBrowserRequestPaused(const json& params) {
  std::shared_ptr<WebviewImpl> webview;
  {
    std::lock_guard lock(mutex_);
    auto worker = nestedWorkers_.find(stringOr(params, "frameId"));
    if (worker != nestedWorkers_.end()) {
      auto target = targets_.find(worker->second);
      if (target != targets_.end()) {
        auto session = sessions_.find(target->second);
        if (session != sessions_.end()) webview = session->second.lock();
      }
    }
  }
  if (webview) {
    webview->onEvent("Fetch.requestPaused", params, "");
    return;
  }
  // A page's own requests (its filter answers them), or a worker no page owns (shared workers):
  // on they go.
  send("Fetch.continueRequest", {{"requestId", stringOr(params, "requestId")}}, "", [](const Reply&) {});
}

void EnvironmentImpl::addBrowserFilter(const std::string& host) {
  json patterns = json::array();
  {
    std::lock_guard lock(mutex_);
    if (std::find(browserHosts_.begin(), browserHosts_.end(), host) != browserHosts_.end()) return;
    browserHosts_.push_back(host);
    for (auto& h : browserHosts_) {
      patterns.push_back({{"urlPattern", "*://" + h + "/*"}, {"requestStage", "Request"}});
      patterns.push_back({{"urlPattern", "*://" + h + ":*/*"}, {"requestStage", "Request"}});
    }
  }
  send("Fetch.enable", {{"patterns", std::move(patterns)}}, "", [](const Reply&) {});
}

void EnvironmentImpl::browserEnded() {
  std::vector<std::shared_ptr<WebviewImpl>> webviews;
  std::function<void(const std::string&)> exited;
  {
    std::lock_guard lock(mutex_);
    alive_ = false;
    for (auto& [session, weak] : sessions_) {
      if (auto w = weak.lock()) webviews.push_back(w);
    }
    exited = exitedHandler_;
  }
  for (auto& w : webviews) w->died(goneResult(), "the browser process ended", ProcessFailedKind::browserProcessExited);
  failWaiting("the browser ended");
  loopback_.stop(goneResult());
  if (!closing_ && exited) post([exited] { exited("the browser process ended"); });
}

void EnvironmentImpl::close() {
  if (closing_.exchange(true)) return;
  pipe_.setGoneResult(Result::closed);
  std::vector<std::shared_ptr<WebviewImpl>> webviews;
  {
    std::lock_guard lock(mutex_);
    for (auto& [session, weak] : sessions_) {
      if (auto w = weak.lock()) webviews.push_back(w);
    }
  }
  for (auto& w : webviews) w->died(Result::closed, "");
  failWaiting("");
  if (!reader_.joinable()) {
    loopback_.stop(Result::closed);
    return;
  }
  if (reader_.get_id() == std::this_thread::get_id()) {
    process_.kill();
    pipe_.wake();
    return;
  }
  if (alive_) send("Browser.close", json::object(), "", [](const Reply&) {});
  {
    std::unique_lock lock(finishMutex_);
    bool ended = finishCv_.wait_for(lock, std::chrono::seconds(5), [&] { return readerFinished_.load(); });
    if (!ended) {
      process_.kill();
      pipe_.wake();
    }
  }
  loopback_.stop(Result::closed);
}

void EnvironmentImpl::closeTarget(const std::string& targetId) {
  if (targetId.empty()) return;
  {
    std::lock_guard lock(mutex_);
    closingTargets_.insert(targetId);
  }
  sendClose(targetId);
}

void EnvironmentImpl::sendClose(const std::string& targetId) {
  std::weak_ptr<EnvironmentImpl> weak = weak_from_this();
  send("Target.closeTarget", {{"targetId", targetId}}, "", [weak, targetId](const Reply& r) {
    if (r.ok) return;  // it goes; its end is reported as the target destroyed
    // No such target any more: nothing is left to close.
    if (auto self = weak.lock()) {
      std::lock_guard lock(self->mutex_);
      self->closingTargets_.erase(targetId);
    }
  });
}

void EnvironmentImpl::listPages(std::function<void(std::vector<std::string>)> done) {
  // The executor, not the environment, goes with the continuation: the last reference to the
  // environment must never be let go on the reader thread.
  Executor executor = executor_;
  send("Target.getTargets", json::object(), "", [executor, done](const Reply& r) {
    std::vector<std::string> pages;
    auto infos = r.ok ? r.result->find("targetInfos") : json::const_iterator();
    if (r.ok && infos != r.result->end() && infos->is_array()) {
      for (auto& info : *infos) {
        if (info.is_object() && stringOr(info, "type") == "page") {
          pages.push_back(stringOr(info, "targetId") + " " + stringOr(info, "url"));
        }
      }
    }
    executor([done, pages] {
      if (done) done(pages);
    });
  });
}

Result EnvironmentImpl::addLargeContentPathImpl(const std::string& lower) {
  std::lock_guard lock(mutex_);
  if (std::find(largePaths_.begin(), largePaths_.end(), lower) == largePaths_.end()) largePaths_.push_back(lower);
  return Result::ok;
}

bool EnvironmentImpl::largeContent(const std::string& url) const {
  size_t p = url.find("://");
  p = p == std::string::npos ? 0 : url.find('/', p + 3);
  if (p == std::string::npos) return false;
  std::string path = url.substr(p, url.find_first_of("?#", p) - p);
  for (char& c : path) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  std::lock_guard lock(mutex_);
  for (auto& prefix : largePaths_) {
    if (path.compare(0, prefix.size(), prefix) == 0) return true;
  }
  return false;
}

bool EnvironmentImpl::devToolsAllowed() const {
  std::vector<std::weak_ptr<WebviewImpl>> pages;
  {
    std::lock_guard lock(mutex_);
    for (auto& [session, weak] : sessions_) pages.push_back(weak);
  }
  // No strong reference is taken under the lock: the last one must not go there.
  for (auto& weak : pages) {
    if (auto w = weak.lock(); w && w->guard().devToolsAllowed()) return true;
  }
  return false;
}

void EnvironmentImpl::forgetWebview(const std::string& sessionId, const std::string& targetId) {
  std::lock_guard lock(mutex_);
  sessions_.erase(sessionId);
  targets_.erase(targetId);
  navigating_.erase(sessionId);
  closesKept_.erase(sessionId);
  firstPaintOf_.erase(sessionId);
  paintTold_.erase(sessionId);
  pictureAwaited_.erase(sessionId);
  pictureTold_.erase(sessionId);
  // No strong reference is taken under the lock: the last one must not go here.
  for (auto it = children_.begin(); it != children_.end();) {
    if (it->second.pageSession == sessionId) it = children_.erase(it);
    else ++it;
  }
}

void EnvironmentImpl::adoptChild(const std::string& sessionId, const std::string& pageSession,
                                 std::weak_ptr<WebviewImpl> page) {
  std::lock_guard lock(mutex_);
  children_[sessionId] = Child{pageSession, std::move(page)};
}

std::string EnvironmentImpl::sessionOfTarget(const std::string& targetId) {
  std::lock_guard lock(mutex_);
  auto it = targets_.find(targetId);
  return it == targets_.end() ? std::string() : it->second;
}

void EnvironmentImpl::forgetChild(const std::string& sessionId) {
  std::lock_guard lock(mutex_);
  children_.erase(sessionId);
}

// ===== ChromiumEngine =====

std::shared_ptr<ChromiumEngine> ChromiumEngine::create() {
  return std::shared_ptr<ChromiumEngine>(new ChromiumEngine());
}

void ChromiumEngine::createEnvironment(EnvironmentOptions options, Executor executor,
                                       EnvironmentCompletion done) {
  if (!executor) {
    if (done) done(Result::invalidArgument, nullptr, "no executor");
    return;
  }
  auto env = std::make_shared<EnvironmentImpl>(std::move(options), executor);
  // The completion holds the environment until it runs: a caller that drops it meanwhile ends
  // the browser then.
  env->start([env, done](Result r, std::shared_ptr<Environment> e, const std::string& error) mutable {
    env.reset();
    if (done) done(r, std::move(e), error);
  });
}

}  // namespace desk::web
