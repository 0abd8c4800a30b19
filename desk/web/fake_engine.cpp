/*
 * Plays a browser's part in memory for tests. The raise methods create an event, often with a
 * record the test can watch, and post a handler call to the owner's executor, while the owner's
 * own calls are stored for the test to read back. A paused request or dialog is shared by a record
 * and a deferral, and the first settle() out of pending is final. Planned failures are counted in
 * the engine and used up by the calls they name. State is copied out under a mutex and handlers
 * run after it is released, so a handler may call back into the webview.
 */
#include "desk/web/fake_engine.h"

#include <algorithm>
#include <cstdio>
#include <fstream>

#include <nlohmann/json.hpp>

namespace desk::web {

namespace {

// Changes ASCII letters only, whatever the locale; other bytes, such as those of UTF-8 text, pass
// through.
std::string lower(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

// The host of an absolute URL, lower-cased ("" when there is none).
std::string hostOf(const std::string& url) {
  size_t p = url.find("://");
  if (p == std::string::npos) return {};
  p += 3;
  size_t e = url.find_first_of("/?#", p);
  std::string authority = url.substr(p, e == std::string::npos ? std::string::npos : e - p);
  // User info has to go before the port is looked for: in "me:pw@host" the last colon belongs to
  // the password, and cutting there would lose the host.
  size_t at = authority.rfind('@');
  if (at != std::string::npos) authority = authority.substr(at + 1);
  size_t colon = authority.rfind(':');
  // A bracketed IPv6 literal is left alone, because its last colon may be part of the address.
  if (colon != std::string::npos && authority.find(']') == std::string::npos) authority.resize(colon);
  return lower(authority);
}

}  // namespace

// --- FakeRequestRecord ---

FakeRequestRecord::State FakeRequestRecord::state() const {
  std::lock_guard lock(mutex_);
  return state_;
}

Response FakeRequestRecord::response() const {
  std::lock_guard lock(mutex_);
  return response_;
}

std::thread::id FakeRequestRecord::thread() const {
  std::lock_guard lock(mutex_);
  return thread_;
}

Result FakeRequestRecord::lostWith() const {
  std::lock_guard lock(mutex_);
  return lostWith_;
}

// Moves the record out of pending once and tells the caller whether it won. Replies, failures,
// drops and engine-side endings may race from different threads; the check and the write share one
// lock, so a loser changes nothing, not even the thread or lostWith_.
bool FakeRequestRecord::settle(State s, const Response* response, Result lostWith) {
  std::lock_guard lock(mutex_);
  if (state_ != State::pending) return false;
  state_ = s;
  lostWith_ = lostWith;
  if (response) response_ = *response;
  thread_ = std::this_thread::get_id();
  return true;
}

// --- FakeDeferral ---

class FakeDeferral final : public Deferral {
 public:
  // The deferral shares ownership of the record, so the outcome can still be written after the
  // webview is gone, but it does not keep the engine alive.
  FakeDeferral(std::shared_ptr<FakeRequestRecord> record, std::weak_ptr<FakeEngine> engine)
      : record_(std::move(record)), engine_(std::move(engine)) {}
  // A deferral released without a reply marks the request dropped. After a reply this settle()
  // finds the record no longer pending and does nothing.
  ~FakeDeferral() override { record_->settle(FakeRequestRecord::State::dropped, nullptr); }

  bool done() const override { return record_->state() != FakeRequestRecord::State::pending; }

 protected:
  Result completeImpl(Response response) override {
    // Checked before consumeFailure(), so that a late reply does not use up a failure planned for
    // another request.
    if (record_->state() != FakeRequestRecord::State::pending) return settledResult();
    auto engine = engine_.lock();
    if (engine && engine->consumeFailure(FakeCall::complete)) {
      record_->settle(FakeRequestRecord::State::failed, nullptr);
      return Result::failed;
    }
    if (response.bodySource) {
      // The recorded reply holds the source's bytes, as the page would see them.
      std::string body;
      // The source is read in pieces of 65536 bytes until read() gives 0; a negative count is an
      // error.
      std::vector<char> chunk(1 << 16);
      for (;;) {
        int64_t n = response.bodySource->read(chunk.data(), chunk.size());
        // A read error fails the whole request, and the bytes gathered so far are thrown away. If
        // the request was settled during the read, the caller gets the result of that earlier
        // ending instead.
        if (n < 0) return record_->settle(FakeRequestRecord::State::failed, nullptr) ? Result::failed : settledResult();
        if (n == 0) break;
        body.append(chunk.data(), static_cast<size_t>(n));
      }
      response.body = std::move(body);
      response.bodySource.reset();
    }
    // The record may have been settled while the body was read without a lock, so the result
    // depends on settle() and not on the check at the top.
    return record_->settle(FakeRequestRecord::State::answered, &response) ? Result::ok : settledResult();
  }

  Result failImpl() override {
    return record_->settle(FakeRequestRecord::State::failed, nullptr) ? Result::ok : settledResult();
  }

 private:
  // Explains a lost race to the caller: a request ended by the engine gives the stored closed or
  // browserGone, and one already answered, failed or dropped gives failed.
  Result settledResult() const {
    return record_->state() == FakeRequestRecord::State::lost ? record_->lostWith() : Result::failed;
  }
  std::shared_ptr<FakeRequestRecord> record_;
  std::weak_ptr<FakeEngine> engine_;
};

// --- FakeDialogRecord, FakeDialogDeferral ---

FakeDialogRecord::State FakeDialogRecord::state() const {
  std::lock_guard lock(mutex_);
  return state_;
}
std::string FakeDialogRecord::text() const {
  std::lock_guard lock(mutex_);
  return text_;
}
std::thread::id FakeDialogRecord::thread() const {
  std::lock_guard lock(mutex_);
  return thread_;
}
bool FakeDialogRecord::defaultAccepted() const {
  std::lock_guard lock(mutex_);
  return defaultAccepted_;
}
// Same rule as for requests: the first answer wins and later ones leave the text and thread as
// they were.
bool FakeDialogRecord::settle(State s, const std::string& text) {
  std::lock_guard lock(mutex_);
  if (state_ != State::pending) return false;
  state_ = s;
  text_ = text;
  thread_ = std::this_thread::get_id();
  return true;
}

// The owner's handle on a raised dialog. Accepting, dismissing and releasing it all go through the
// record's settle(), so only the first of them counts.
class FakeDialogDeferral final : public ScriptDialogDeferral {
 public:
  explicit FakeDialogDeferral(std::shared_ptr<FakeDialogRecord> record) : record_(std::move(record)) {}
  // Releasing the handle unanswered stands for the engine's own answer; defaultAccepted() on the
  // record tells which one that is.
  ~FakeDialogDeferral() override { record_->settle(FakeDialogRecord::State::defaulted, ""); }
  Result accept(const std::string& text) override { return answer(FakeDialogRecord::State::accepted, text); }
  Result dismiss() override { return answer(FakeDialogRecord::State::dismissed, ""); }
  bool done() const override { return record_->state() != FakeDialogRecord::State::pending; }

 private:
  // When the dialog was settled before, closed means the webview ended first and failed means it
  // already had an answer.
  Result answer(FakeDialogRecord::State s, const std::string& text) {
    if (record_->settle(s, text)) return Result::ok;
    return record_->state() == FakeDialogRecord::State::lost ? Result::closed : Result::failed;
  }
  std::shared_ptr<FakeDialogRecord> record_;
};

// --- FakeWebview ---

FakeWebview::FakeWebview(std::shared_ptr<FakeEngine> engine, Executor executor)
    : engine_(engine), executor_(std::move(executor)) {}

// Uses up one planned failure of this kind when there is one. Once the engine is gone, nothing is
// planned and the call goes ahead.
bool FakeWebview::shouldFail(FakeCall call) {
  auto engine = engine_.lock();
  return engine && engine->consumeFailure(call);
}

// Posts a call that looks up the handlers when it runs, not when it is posted. An event queued
// before close() is therefore discarded, and handlers replaced in the meantime are the ones
// called. The weak pointer keeps a queued event from prolonging the webview's life.
void FakeWebview::deliver(std::function<void(const WebviewEvents&)> call) {
  std::weak_ptr<FakeWebview> weak = weak_from_this();
  executor_([weak, call = std::move(call)] {
    auto self = weak.lock();
    if (!self) return;
    WebviewEvents events;
    {
      std::lock_guard lock(self->mutex_);
      if (self->closed_) return;
      // Copied so that the handler runs without mutex_ held; the mutex is not recursive, and a
      // handler that calls a webview method would deadlock on it.
      events = self->events_;
    }
    call(events);
  });
}

std::shared_ptr<FakeRequestRecord> FakeWebview::raiseRequest(Request request) {
  std::string host = hostOf(request.url);
  // Planned failures are used up when the request is raised, not when the handler runs, and also
  // when the closed or filter check below then returns null.
  bool requestFails = shouldFail(FakeCall::getRequest);
  bool deferralFails = shouldFail(FakeCall::getDeferral);
  std::shared_ptr<FakeRequestRecord> record;
  {
    std::lock_guard lock(mutex_);
    if (closed_) return nullptr;
    bool filtered = std::any_of(filters_.begin(), filters_.end(),
                                [&](const std::string& f) { return lower(f) == host; });
    if (!filtered) return nullptr;
    // Uses new because the record's constructor is private: this class is a friend, but
    // std::make_shared is not.
    record.reset(new FakeRequestRecord(request));
    requests_.push_back(record);
  }
  // From here on the request has an answer even if nobody gives one, since the deferral's
  // destructor settles the record.
  auto deferral = std::make_shared<FakeDeferral>(record, engine_);
  std::weak_ptr<FakeWebview> weak = weak_from_this();
  // The closure is mutable so that it can move the request and the deferral into the event; it is
  // meant to run once.
  executor_([weak, request = std::move(request), deferral = std::move(deferral), requestFails,
             deferralFails]() mutable {
    auto self = weak.lock();
    if (!self) return;  // the deferral goes with this closure: the request fails
    WebviewEvents events;
    {
      std::lock_guard lock(self->mutex_);
      if (self->closed_) return;
      events = self->events_;
    }
    // With no handler set, the deferral stays in the closure and the request ends as dropped when
    // the closure is destroyed.
    if (!events.resourceRequested) return;
    ResourceRequestedEvent event(std::move(request), std::move(deferral), requestFails, deferralFails);
    events.resourceRequested(event);
  });
  return record;
}

// The log has its own mutex, so it can be written before mutex_ is taken. Callers log before they
// test for a planned failure, so refused calls are listed too.
void FakeWebview::note(const char* call) const {
  std::lock_guard lock(callsMutex_);
  calls_.emplace_back(call, std::this_thread::get_id());
}

std::vector<std::pair<std::string, std::thread::id>> FakeWebview::calls() const {
  std::lock_guard lock(callsMutex_);
  return calls_;
}

// Does its own posting instead of using deliver(), because a webview that is closed or gone must
// still turn the record to lost; deliver() would leave it pending for good.
std::shared_ptr<FakeNavigationRecord> FakeWebview::raiseNavigationStarting(const std::string& url, bool cancellable) {
  auto record = std::make_shared<FakeNavigationRecord>();
  record->url = url;
  {
    std::lock_guard lock(mutex_);
    // Ids count up from 1, and raiseNavigationCompleted() relies on the latest one being
    // nextNavigationId_ - 1.
    record->navigationId = nextNavigationId_++;
  }
  std::weak_ptr<FakeWebview> weak = weak_from_this();
  executor_([weak, record, cancellable] {
    auto self = weak.lock();
    WebviewEvents events;
    bool open = false;
    if (self) {
      std::lock_guard lock(self->mutex_);
      open = !self->closed_;
      events = self->events_;
    }
    if (!open) {
      record->state = FakeNavigationRecord::State::lost;
      return;
    }
    NavigationStarting start{record->navigationId, record->url, false, cancellable};
    if (events.navigationStarting) events.navigationStarting(start);
    // A cancel on a navigation that is not cancellable is ignored and recorded as allowed. With no
    // handler set the navigation is allowed as well.
    record->state = start.cancel && cancellable ? FakeNavigationRecord::State::cancelled
                                                : FakeNavigationRecord::State::allowed;
  });
  return record;
}

// The handler edits the closure's own copy of the menu, and the result is copied back into the
// record. If the webview closes before delivery, done stays false and the record keeps the items
// as raised.
std::shared_ptr<FakeMenuRecord> FakeWebview::raiseContextMenu(ContextMenuRequested menu) {
  auto record = std::make_shared<FakeMenuRecord>();
  record->items = menu.items;
  deliver([record, menu](const WebviewEvents& e) mutable {
    if (e.contextMenuRequested) e.contextMenuRequested(menu);
    record->items = menu.items;
    record->shown = !menu.handled;
    // Set last: the atomic store publishes items and shown, so a reader on another thread should
    // see done as true before it reads them.
    record->done = true;
  });
  return record;
}

std::shared_ptr<FakeDialogRecord> FakeWebview::raiseScriptDialog(ScriptDialogKind kind, const std::string& message,
                                                                const std::string& defaultText) {
  auto record = std::make_shared<FakeDialogRecord>();
  // The default answer accepts an alert or a beforeunload dialog and is false for the other kinds.
  // It is set before anyone else can see the record, so it needs no lock.
  record->defaultAccepted_ = kind == ScriptDialogKind::alert || kind == ScriptDialogKind::beforeunload;
  {
    std::lock_guard lock(mutex_);
    // A closed webview gives a record that is already lost, not null, so the caller can read its
    // state without a null check.
    if (closed_) {
      record->settle(FakeDialogRecord::State::lost, "");
      return record;
    }
    dialogs_.push_back(record);
  }
  auto opening = std::make_shared<ScriptDialogOpening>();
  opening->kind = kind;
  opening->message = message;
  opening->defaultText = defaultText;
  // source() locks mutex_ itself, so it has to be called after the block above has released it.
  opening->url = source();
  opening->deferral = std::make_shared<FakeDialogDeferral>(record);
  // The closure shares the opening and its deferral. If there is no handler, or the handler keeps
  // neither of them, destroying the closure settles the dialog as defaulted.
  deliver([opening](const WebviewEvents& e) {
    if (e.scriptDialogOpening) e.scriptDialogOpening(*opening);
  });
  return record;
}

// Completes the navigation that was started last: after one raiseNavigationStarting() the counter
// is 2 and the id is 1, and with no start at all the id is 0. The source changes at once, before
// the event is delivered, and for a failed navigation too.
void FakeWebview::raiseNavigationCompleted(bool success, const std::string& url,
                                           const std::string& errorText) {
  uint64_t id;
  {
    std::lock_guard lock(mutex_);
    id = nextNavigationId_ - 1;
    source_ = url;
  }
  deliver([=](const WebviewEvents& e) {
    if (e.navigationCompleted) e.navigationCompleted(NavigationCompleted{id, success, url, errorText});
  });
}

void FakeWebview::raiseTitleChanged(const std::string& title) {
  {
    std::lock_guard lock(mutex_);
    title_ = title;
  }
  deliver([title](const WebviewEvents& e) {
    if (e.titleChanged) e.titleChanged(title);
  });
}

void FakeWebview::raiseWebMessageJson(const std::string& json) {
  deliver([json](const WebviewEvents& e) {
    if (e.webMessageReceived) e.webMessageReceived(WebMessage{json, false, {}});
  });
}

void FakeWebview::raiseWebMessageString(const std::string& text) {
  // Turns the text into a JSON string, so hi becomes "hi" with its quotes. Invalid UTF-8 is
  // replaced in the JSON form, where the default handler would throw; the plain text is passed on
  // unchanged.
  std::string json = nlohmann::json(text).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  deliver([json, text](const WebviewEvents& e) {
    if (e.webMessageReceived) e.webMessageReceived(WebMessage{json, true, text});
  });
}

// Settles with the default lostWith of closed, which a later reply then gets. A request that is
// already settled keeps its outcome.
void FakeWebview::dropDeferral(const std::shared_ptr<FakeRequestRecord>& record) {
  if (record) record->settle(FakeRequestRecord::State::lost, nullptr);
}

// Takes the waiting answers out under the lock but posts them after it. An executor may run work
// at once, and a script runner or completion that uses this webview would then block on mutex_.
void FakeWebview::holdScriptResults(bool hold) {
  std::vector<std::function<void()>> release;
  {
    std::lock_guard lock(mutex_);
    holdScripts_ = hold;
    if (!hold) release.swap(heldScripts_);
  }
  for (auto& f : release) executor_(f);
}

// Applies to scripts executed from now on; answers already queued or held keep the runner they
// were created with.
void FakeWebview::setScriptRunner(std::function<std::string(const std::string&)> runner) {
  std::lock_guard lock(mutex_);
  runner_ = std::move(runner);
}

std::vector<std::string> FakeWebview::navigations() const {
  std::lock_guard lock(mutex_);
  return navigations_;
}
std::vector<std::pair<std::string, std::string>> FakeWebview::documentScripts() const {
  std::lock_guard lock(mutex_);
  return scripts_;
}
std::vector<std::string> FakeWebview::executedScripts() const {
  std::lock_guard lock(mutex_);
  return executed_;
}
std::vector<std::string> FakeWebview::postedMessages() const {
  std::lock_guard lock(mutex_);
  return posted_;
}
std::vector<std::string> FakeWebview::requestFilters() const {
  std::lock_guard lock(mutex_);
  return filters_;
}
std::vector<std::shared_ptr<FakeRequestRecord>> FakeWebview::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}
// Takes each record's lock while holding mutex_. Keep that order: settle() never takes the
// webview's lock, so the two cannot deadlock.
size_t FakeWebview::pendingRequests() const {
  std::lock_guard lock(mutex_);
  return std::count_if(requests_.begin(), requests_.end(), [](const auto& r) {
    return r->state() == FakeRequestRecord::State::pending;
  });
}

// Setters share one shape: fail when asked to, store. The contract checked the rest.
#define FAKE_SETTER_GUARD(call)                  \
  note(#call + sizeof("FakeCall::") - 1);        \
  if (shouldFail(call)) return Result::failed;   \
  std::lock_guard lock(mutex_)

// Tells the two kinds of closed apart: browserGone when the browser process died, closed for an
// owner's close, a dead page process or a page closed by the browser.
Result FakeWebview::openState() const {
  std::lock_guard lock(mutex_);
  if (!closed_) return Result::ok;
  return browserGone_ ? Result::browserGone : Result::closed;
}

Result FakeWebview::setBoundsImpl(Rect bounds) {
  // The macro turns its argument into "FakeCall::setBounds" and skips 11 - 1 = 10 characters, so
  // the log reads "setBounds". The lock it declares lasts to the end of the method and covers the
  // store below.
  FAKE_SETTER_GUARD(FakeCall::setBounds);
  bounds_ = bounds;
  return Result::ok;
}
Rect FakeWebview::bounds() const {
  std::lock_guard lock(mutex_);
  return bounds_;
}
Result FakeWebview::setDeviceScaleFactorImpl(double scale) {
  FAKE_SETTER_GUARD(FakeCall::setDeviceScaleFactor);
  scale_ = scale;
  return Result::ok;
}
double FakeWebview::deviceScaleFactor() const {
  std::lock_guard lock(mutex_);
  return scale_;
}
Result FakeWebview::setZoomFactorImpl(double zoom) {
  FAKE_SETTER_GUARD(FakeCall::setZoomFactor);
  zoom_ = zoom;
  return Result::ok;
}
double FakeWebview::zoomFactor() const {
  std::lock_guard lock(mutex_);
  return zoom_;
}
Result FakeWebview::setBackgroundColorImpl(Color color) {
  FAKE_SETTER_GUARD(FakeCall::setBackgroundColor);
  background_ = color;
  return Result::ok;
}
Color FakeWebview::backgroundColor() const {
  std::lock_guard lock(mutex_);
  return background_;
}
Result FakeWebview::setVisibleImpl(bool visible) {
  FAKE_SETTER_GUARD(FakeCall::setVisible);
  visible_ = visible;
  return Result::ok;
}
bool FakeWebview::visible() const {
  std::lock_guard lock(mutex_);
  return visible_;
}
Result FakeWebview::setSettingsImpl(const Settings& settings) {
  FAKE_SETTER_GUARD(FakeCall::setSettings);
  settings_ = settings;
  return Result::ok;
}
Settings FakeWebview::settings() const {
  std::lock_guard lock(mutex_);
  return settings_;
}
// Hosts are kept as given, duplicates included; case is ignored only when raiseRequest() compares
// them.
Result FakeWebview::addRequestFilterImpl(const std::string& host) {
  FAKE_SETTER_GUARD(FakeCall::addRequestFilter);
  filters_.push_back(host);
  return Result::ok;
}
// Only records the URL. No event follows and source() stays the same until the test raises the
// navigation's events itself.
Result FakeWebview::navigateImpl(const std::string& url) {
  FAKE_SETTER_GUARD(FakeCall::navigate);
  navigations_.push_back(url);
  return Result::ok;
}
Result FakeWebview::navigateToStringImpl(const std::string& html) {
  FAKE_SETTER_GUARD(FakeCall::navigateToString);
  navigations_.push_back("html:" + html);
  return Result::ok;
}
Result FakeWebview::removeScriptOnDocumentCreatedImpl(const std::string& id) {
  FAKE_SETTER_GUARD(FakeCall::removeScript);
  auto it = std::find_if(scripts_.begin(), scripts_.end(), [&](const auto& s) { return s.first == id; });
  // An unknown id, or one removed before, changes nothing and is reported as invalidArgument.
  if (it == scripts_.end()) return Result::invalidArgument;
  scripts_.erase(it);
  return Result::ok;
}
// Shares one FakeCall and one log name with the string form, so a single
// failNext(FakeCall::postWebMessage) hits whichever comes first. The prefix in posted_ tells them
// apart.
Result FakeWebview::postWebMessageAsJsonImpl(const std::string& json) {
  FAKE_SETTER_GUARD(FakeCall::postWebMessage);
  posted_.push_back("json:" + json);
  return Result::ok;
}
Result FakeWebview::postWebMessageAsStringImpl(const std::string& text) {
  FAKE_SETTER_GUARD(FakeCall::postWebMessage);
  posted_.push_back("string:" + text);
  return Result::ok;
}
#undef FAKE_SETTER_GUARD

// Stays in force for later prints until it is set again, unlike failNext(), which is used up.
void FakeWebview::setPrintResult(Result result) {
  std::lock_guard lock(mutex_);
  printResult_ = result;
}

std::vector<std::pair<PdfSettings, std::string>> FakeWebview::pdfPrints() const {
  std::lock_guard lock(mutex_);
  return pdfPrints_;
}

// There are two stages: the return value tells only whether the print was taken on, and done gets
// its outcome in a later turn. The result is read now, so a later setPrintResult() does not change
// a print already queued.
Result FakeWebview::printToPdfImpl(const PdfSettings& settings, const std::string& path,
                                   std::function<void(Result, const std::string&)> done) {
  note("printToPdf");
  if (shouldFail(FakeCall::printToPdf)) return Result::failed;
  Result result;
  {
    std::lock_guard lock(mutex_);
    pdfPrints_.emplace_back(settings, path);
    result = printResult_;
  }
  // The document "prints" in a later turn, whole or not at all.
  std::weak_ptr<FakeWebview> weak = weak_from_this();
  executor_([weak, done, result, path, settings] {
    Result r = result;
    std::string error;
    auto self = weak.lock();
    // A webview closed or released while the print waited overrides the planned result, and no
    // file is written.
    if (!self || self->closed()) r = Result::closed;
    if (r == Result::ok) {
      // The text goes to a side file that is renamed at the end, so a failed write never leaves a
      // partial document at the target path.
      const std::string part = path + ".part";
      {
        // The inner block closes the stream before the rename, because Windows does not rename a
        // file that is still open this way.
        std::ofstream out(part, std::ios::binary | std::ios::trunc);
        out << "%PDF-1.4\n% fake " << settings.paperWidth << "x" << settings.paperHeight
            << (settings.landscape ? " landscape" : "") << "\n%%EOF\n";
        // Pushes out buffered bytes so that a write error shows in the stream state tested next.
        out.flush();
        if (!out) r = Result::failed, error = "cannot write " + part;
      }
      if (r == Result::ok && std::rename(part.c_str(), path.c_str()) != 0) {
        r = Result::failed, error = "cannot rename to " + path;
      }
      // Covers both a failed write and a failed rename, so the side file does not stay behind.
      if (r != Result::ok) std::remove(part.c_str());
    } else {
      error = resultName(r);
    }
    if (done) done(r, error);
  });
  return Result::ok;
}

std::string FakeWebview::source() const {
  std::lock_guard lock(mutex_);
  return source_;
}
std::string FakeWebview::documentTitle() const {
  std::lock_guard lock(mutex_);
  return title_;
}

// Replaces the whole set of handlers. Events already queued through the executor look it up when
// they run and so reach the new ones.
void FakeWebview::setEventsImpl(WebviewEvents events) {
  note("setEvents");
  std::lock_guard lock(mutex_);
  events_ = std::move(events);
}

Result FakeWebview::addScriptOnDocumentCreatedImpl(const std::string& script,
                                                   std::function<void(Result, const std::string&)> done) {
  note("addScript");
  if (shouldFail(FakeCall::addScript)) return Result::failed;
  std::string id;
  {
    std::lock_guard lock(mutex_);
    // Tested under the same lock as the store, so a close on another thread cannot come between
    // the two.
    if (closed_) return Result::closed;
    // Ids are "1", "2" and so on, and are not reused after a script is removed.
    id = std::to_string(nextScriptId_++);
    scripts_.emplace_back(id, script);
  }
  // Completions go through the executor like every engine completion.
  executor_([done, id] { done(Result::ok, id); });
  return Result::ok;
}

// The script is recorded at once, but the runner is called only when the answer runs, and not at
// all when done is empty.
Result FakeWebview::executeScriptImpl(const std::string& script,
                                      std::function<void(Result, const std::string&)> done) {
  note("executeScript");
  if (shouldFail(FakeCall::executeScript)) return Result::failed;
  std::function<std::string(const std::string&)> runner;
  {
    std::lock_guard lock(mutex_);
    if (closed_) return Result::closed;
    executed_.push_back(script);
    runner = runner_;
  }
  if (done) {
    // The script "runs" on the owner's thread, as a page would answer later.
    auto answer = [done, runner, script] { done(Result::ok, runner ? runner(script) : std::string("null")); };
    // The flag is tested and the answer stored under one lock. Otherwise holdScriptResults(false)
    // could empty the list in between and leave this answer waiting for another release.
    std::unique_lock lock(mutex_);
    if (holdScripts_) {
      heldScripts_.push_back(answer);
    } else {
      // Released first because the executor may run the answer at once, and the runner or done may
      // call back into this webview.
      lock.unlock();
      executor_(answer);
    }
  }
  return Result::ok;
}

// The common end for an owner's close, a crash and a page closed by the browser. Only the first
// one acts: killBrowser() after close() neither reports a failure for this webview nor changes
// what late replies get.
void FakeWebview::endAll(FakeRequestRecord::State state, const std::optional<ProcessFailed>& failure) {
  std::vector<std::shared_ptr<FakeRequestRecord>> requests;
  std::vector<std::shared_ptr<FakeDialogRecord>> dialogs;
  WebviewEvents events;
  {
    std::lock_guard lock(mutex_);
    if (closed_) return;
    closed_ = true;
    browserGone_ = failure && failure->kind == ProcessFailedKind::browserProcessExited;
    requests = requests_;
    dialogs = dialogs_;
    events = events_;
  }
  const Result lostWith = browserGone_ ? Result::browserGone : Result::closed;
  // Settled outside the webview's lock. Requests that already have an outcome ignore this.
  for (auto& r : requests) r->settle(state, nullptr, lostWith);
  for (auto& d : dialogs) d->settle(FakeDialogRecord::State::lost, "");
  // Posted directly and not through deliver(), which would discard the event because closed_ is
  // already true. The copied callback also works if the webview is gone by then.
  if (failure && events.processFailed) {
    executor_([cb = events.processFailed, f = *failure] { cb(f); });
  }
}

Result FakeWebview::closeImpl() {
  note("close");
  // A planned failure leaves the webview open with its requests still paused, so the owner can try
  // again.
  if (shouldFail(FakeCall::close)) return Result::failed;
  endAll(FakeRequestRecord::State::lost, std::nullopt);
  return Result::ok;
}

bool FakeWebview::closed() const {
  std::lock_guard lock(mutex_);
  return closed_;
}

// --- FakeEnvironment ---

class FakeEnvironment final : public Environment {
 public:
  // The environment keeps the engine alive, while the engine holds its environments weakly, so
  // they do not form a cycle.
  FakeEnvironment(std::shared_ptr<FakeEngine> engine, Executor executor)
      : engine_(std::move(engine)), executor_(std::move(executor)) {}

  void createWebview(std::function<void(Result, std::shared_ptr<Webview>)> done) override {
    std::shared_ptr<FakeWebview> webview;
    Result result = Result::ok;
    // A dead environment is recognised first, so the attempt does not use up a planned
    // createWebview failure.
    if (!alive_) {
      result = Result::browserGone;
    } else if (engine_->consumeFailure(FakeCall::createWebview)) {
      result = Result::failed;
    } else {
      webview = std::make_shared<FakeWebview>(engine_, executor_);
      std::lock_guard lock(engine_->mutex_);
      // The engine keeps only a weak pointer. Until done stores the webview, the posted closure is
      // what keeps it alive; with an empty done it is destroyed on return.
      engine_->webviews_.push_back(webview);
    }
    if (done) executor_([done, result, webview] { done(result, webview); });
  }

  void setBrowserExitedHandler(std::function<void(const std::string&)> handler) override {
    std::lock_guard lock(mutex_);
    exited_ = std::move(handler);
  }
  bool browserAlive() const override { return alive_; }
  std::string browserVersion() const override { return "FakeEngine/1.0"; }
  // The owner flag is set before alive_ is cleared, so a browserDied() that runs in between sees
  // it and does not report an exit the owner asked for. Webviews are not closed here.
  void close() override { closedByOwner_ = true; alive_ = false; }

  void browserDied() {
    // The exchange lets a single caller through, so the exit is reported at most once.
    if (!alive_.exchange(false) || closedByOwner_) return;
    std::function<void(const std::string&)> handler;
    {
      std::lock_guard lock(mutex_);
      handler = exited_;
    }
    if (handler) executor_([handler] { handler("the browser process ended"); });
  }

 protected:
  Result addLargeContentPathImpl(const std::string&) override {
    return Result::ok;  // one road only: every body is carried the same way
  }

 private:
  std::shared_ptr<FakeEngine> engine_;
  Executor executor_;
  std::mutex mutex_;
  std::function<void(const std::string&)> exited_;
  std::atomic<bool> alive_{true};
  std::atomic<bool> closedByOwner_{false};
};

// --- FakeEngine ---

std::shared_ptr<FakeEngine> FakeEngine::create() {
  // The constructor is private, which rules out std::make_shared. Shared ownership is required
  // because createEnvironment() calls shared_from_this().
  return std::shared_ptr<FakeEngine>(new FakeEngine());
}

void FakeEngine::createEnvironment(EnvironmentOptions options, Executor executor,
                                   EnvironmentCompletion done) {
  if (!executor) {
    // With no executor to post to, this completion runs at once on the caller's thread; the others
    // in this method are posted.
    if (done) done(Result::invalidArgument, nullptr, "no executor");
    return;
  }
  if (consumeFailure(FakeCall::createEnvironment)) {
    if (done) executor([done] { done(Result::failed, nullptr, "the browser could not be started"); });
    return;
  }
  auto env = std::make_shared<FakeEnvironment>(shared_from_this(), executor);
  {
    std::lock_guard lock(mutex_);
    envs_.push_back(env);
    // Options are recorded only for environments that were created, not for refused or failed
    // attempts.
    options_.push_back(std::move(options));
  }
  if (done) executor([done, env] { done(Result::ok, env, ""); });
}

void FakeEngine::failNext(FakeCall call) {
  std::lock_guard lock(mutex_);
  // Counts add up per kind: two failNext(FakeCall::navigate) calls make the next two navigations
  // fail and the third succeed.
  ++failures_[call];
}

bool FakeEngine::consumeFailure(FakeCall call) {
  std::lock_guard lock(mutex_);
  auto it = failures_.find(call);
  if (it == failures_.end() || it->second == 0) return false;
  --it->second;
  return true;
}

// Collects strong pointers first and then works without mutex_, since an executor that runs work
// at once may bring a handler back into the engine.
void FakeEngine::killBrowser() {
  std::vector<std::shared_ptr<FakeWebview>> views = webviews();
  std::vector<std::shared_ptr<FakeEnvironment>> envs;
  {
    std::lock_guard lock(mutex_);
    for (auto& w : envs_) {
      if (auto e = w.lock()) envs.push_back(e);
    }
  }
  for (auto& v : views) {
    v->endAll(FakeRequestRecord::State::lost,
              ProcessFailed{ProcessFailedKind::browserProcessExited, "the browser process ended"});
  }
  // Environments come after the webviews, so the page failures are posted before the browser's
  // exit.
  for (auto& e : envs) e->browserDied();
}

// Ends this one webview. As the failure is not a browser exit, late replies to its requests get
// closed and not browserGone, and the environment stays alive.
void FakeEngine::killRenderer(const std::shared_ptr<FakeWebview>& webview) {
  if (webview) {
    webview->endAll(FakeRequestRecord::State::lost,
                    ProcessFailed{ProcessFailedKind::renderProcessExited, "the page's process crashed"});
  }
}

void FakeEngine::closePage(const std::shared_ptr<FakeWebview>& webview) {
  if (webview) {
    webview->endAll(FakeRequestRecord::State::lost,
                    ProcessFailed{ProcessFailedKind::pageClosed, "the page was closed by the browser"});
  }
}

// Returns strong pointers to the webviews still in existence, in creation order. Closed ones are
// included for as long as somebody holds them.
std::vector<std::shared_ptr<FakeWebview>> FakeEngine::webviews() const {
  std::lock_guard lock(mutex_);
  std::vector<std::shared_ptr<FakeWebview>> out;
  for (auto& w : webviews_) {
    if (auto v = w.lock()) out.push_back(v);
  }
  return out;
}

// The options outlive their environments, so this still lists those that have been released.
std::vector<EnvironmentOptions> FakeEngine::environments() const {
  std::lock_guard lock(mutex_);
  return options_;
}

}  // namespace desk::web
