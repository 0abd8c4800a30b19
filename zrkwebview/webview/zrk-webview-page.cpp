// The webview's page: which addresses are the program's, navigation, script dialogs, page
// messages, drop zones, scripts, the page's commands and printing.
#include "zrkwebview/webview/zrk-webview-parts.h"
#include "zrkwebview/webview/zrk-webview.h"

#include <cmath>
#include <mutex>

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include "desk/services/spooler.h"
#include "desk/window/message.h"
#include "libdispatch/src/dispatch.h"
#include "vesk/log.h"
#include "zrkwebview/app/app.h"
#include "zrkwebview/app/event-dispatcher.h"
#include "zrkwebview/dialogs/script-dialogs.h"
#include "zrkwebview/page-input/mouse-messages.h"
#include "zrkwebview/printing/print-settings.h"
#include "zrkwebview/util/timers.h"
#include "zrkwebview/webview/webview-delegate.h"
#include "zrkwebview/window/window.h"

namespace zrk {

namespace web = desk::web;

namespace {

std::string hostOf(const std::string& url) {
  size_t p = url.find("://");
  if (p == std::string::npos) return {};
  size_t end = url.find_first_of(":/?#", p + 3);
  std::string host = url.substr(p + 3, end == std::string::npos ? std::string::npos : end - p - 3);
  // The cast keeps bytes above 127 from reaching std::tolower as negative values, for which its
  // behaviour is undefined.
  for (char& c : host) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return host;
}

std::string lowerCase(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

}  // namespace

// Decides for navigationStarting whether an address belongs to the program. Only the listed forms
// pass; whatever matches none of them ends as foreign.
bool ZrkWebview::programUrl(const std::string& url) const {
  std::string lower = lowerCase(url);
  // The '#' belongs to the test: "about:blank#top" passes, "about:blankpage" does not.
  if (lower == "about:blank" || lower.rfind("about:blank#", 0) == 0) return true;
  // Pages cannot open data: documents in the top frame; only the host's own error page is one.
  if (lower.rfind("data:", 0) == 0) return true;
  if (lower.rfind("http://", 0) != 0 && lower.rfind("https://", 0) != 0) return false;
  auto window = this->window();
  // The program's hosts are known only through the window's delegate, so without one each http or
  // https address counts as foreign.
  if (!window || !window->delegate()) return false;
  std::string host = hostOf(url);
  if (host == lowerCase(window->delegate()->uriDomain())) return true;
  // A further domain must equal the whole host, case aside. Subdomains do not match, and neither
  // does an entry written with a port, because hostOf ends the host at the ':'.
  for (auto& h : window->delegate()->webResourceDomains()) {
    if (host == lowerCase(h)) return true;
  }
  return false;
}

// A stopped navigation returns before anything is torn down, so the page that stays keeps its
// dialogs and drop zones. One that goes ahead loses both before the delegate hears of it.
void ZrkWebview::navigationStarting(web::NavigationStarting& start) {
  if (!programUrl(start.url)) {
    if (start.cancellable) start.cancel = true;
    // Tests cancel, not cancellable: a start that arrives already cancelled stops here too, while
    // a foreign one that cannot be cancelled is logged and then treated like any other navigation.
    if (start.cancel) {
      ZRK_LOG_WARN("navigation of webview %s to a foreign address stopped: %s", label().c_str(), start.url.c_str());
      return;
    }
    ZRK_LOG_WARN("webview %s navigates to a foreign address: %s", label().c_str(), start.url.c_str());
  }
  dismissScriptDialogs();
  if (auto& clear = zrkWebviewHooks().clearDropZones) clear(*this);
  else clearDropZones();
  if (auto d = delegate()) d->onNavigationStarting(this);
}

// On success this records the address reached and tells the delegate. On failure pageUrl_ stays as
// it was, the delegate is not called, and the window's error page is loaded into the view.
void ZrkWebview::navigationCompleted(const web::NavigationCompleted& done) {
  if (done.success) {
    // The error page (a data: document) is shown for a page, never instead of it.
    if (lowerCase(done.url).rfind("data:", 0) != 0 && done.url != "about:blank") pageUrl_ = done.url;
    if (auto d = delegate()) d->onNavigationCompleted(this);
    return;
  }
  auto window = this->window();
  if (!window || !view_) return;  // no window, no error page of its
  ZRK_LOG_WARN("navigation of webview %s failed: %s %s", label().c_str(), done.url.c_str(), done.errorText.c_str());
  view_->navigateToString(makeErrorPage(window->errorPage(), done.url));
}

// Only takes what the answer needs and returns. The deferral keeps the script's dialog open until
// accept or dismiss is called on it, which happens once the user has answered.
void ZrkWebview::scriptDialogOpening(web::ScriptDialogOpening& opening) {
  auto deferral = opening.getDeferral();
  if (!deferral) return;
  // Read now for the scriptDialog hook; presentScriptDialog works out its own owner when it runs.
  desk::HWND owner = browserWindowHandle();
  auto self = std::dynamic_pointer_cast<ZrkWebview>(shared_from_this());
  web::ScriptDialogOpening copy = opening;
  // The dialog opens in a later turn of the UI thread, after this handler has returned.
  dispatch_async(dispatch_get_main_queue(), [self, owner, copy, deferral]() mutable {
    // Exceptions end here, so none runs out of the block into the main queue.
    try {
      if (auto& present = zrkWebviewHooks().scriptDialog) return present(self, owner, copy, std::move(deferral));
      self->presentScriptDialog(copy, std::move(deferral));
    } catch (...) {
      ZRK_LOG_ERROR("script dialog failed");
    }
  });
}

// Shows the dialog and ties three things to its answer: the page's deferral, the list of open
// dialogs and this webview, which may be gone by then.
void ZrkWebview::presentScriptDialog(const web::ScriptDialogOpening& opening,
                                     std::shared_ptr<web::ScriptDialogDeferral> deferral) {
  ScriptDialogKind kind = ScriptDialogKind::Alert;
  switch (opening.kind) {
    case web::ScriptDialogKind::alert: kind = ScriptDialogKind::Alert; break;
    case web::ScriptDialogKind::confirm: kind = ScriptDialogKind::Confirm; break;
    case web::ScriptDialogKind::prompt: kind = ScriptDialogKind::Prompt; break;
    case web::ScriptDialogKind::beforeunload: kind = ScriptDialogKind::BeforeUnload; break;
  }
  std::optional<std::string> defaultText;
  // Left unset for the other kinds, so that a prompt with an empty default can still be told from
  // a dialog without a text field.
  if (kind == ScriptDialogKind::Prompt) defaultText = opening.defaultText;
  // The owner is the webview's own content window while that exists, else the native window around
  // it, else none.
  desk::HWND owner = content_ != nullptr && desk::IsWindow(content_) ? content_ : nullptr;
  if (owner == nullptr) {
    if (auto window = this->window()) owner = window->nativeHandle();
  }
  // The answer callback has to be handed over before the dialog's handle is known, so both share
  // this cell, which is filled in below. While it is still null, the erase in the callback finds
  // nothing to remove.
  auto answered = std::make_shared<desk::HWND>(nullptr);
  std::weak_ptr<Webview> weak = weak_from_this();
  desk::HWND dialog = zrk::presentScriptDialog(
      owner, kind, opening.message, defaultText, [deferral, weak, answered](const ScriptDialogAnswer& answer) {
        // The deferral is answered before the webview is looked for, so the page's script goes on
        // even when the webview object is gone. An accepted dialog without text answers with an
        // empty string.
        if (answer.accept) deferral->accept(answer.text.value_or(std::string()));
        else deferral->dismiss();
        if (auto self = std::dynamic_pointer_cast<ZrkWebview>(weak.lock())) {
          std::erase(self->scriptDialogs_, *answered);
        }
      });
  // The answer may have come already (a beforeunload, a dialog that could not be made).
  if (dialog != nullptr && desk::IsWindow(dialog) && !deferral->done()) {
    *answered = dialog;
    // Listed only while unanswered. An answer that has already come ran its erase with a null
    // handle, so a dialog added after it would stay in the list.
    scriptDialogs_.push_back(dialog);
  }
}

// Cancels whatever dialogs are open, before a new page loads and when the webview closes.
void ZrkWebview::dismissScriptDialogs() {
  // The list is taken out first because each destroyed dialog runs its answer callback, which
  // erases from scriptDialogs_; a loop over the member itself would have its iterators
  // invalidated.
  auto open = std::move(scriptDialogs_);
  scriptDialogs_.clear();
  // Destroying a dialog answers it as cancelled.
  for (desk::HWND dialog : open) {
    if (desk::IsWindow(dialog)) desk::DestroyWindow(dialog);
  }
}

// Splits the page's messages in two: mouse messages go on to the native window, all others to the
// delegate.
void ZrkWebview::handleWebMessage(const std::string& message) {
  auto window = this->window();
  if (!window) return;  // the window is gone: nothing to route to
  std::optional<PageMouseMessage> mouse = readPageMouseMessage(message);
  if (!mouse) {
    if (auto d = delegate()) d->onWebMessage(message);
    return;
  }
  desk::HWND native = window->nativeHandle();
  // A mouse message whose code is 0 was recognised but has nothing to post. It ends here and does
  // not reach the delegate.
  if (mouse->message != 0 && native != nullptr && desk::IsWindow(native)) {
    // Posted, not sent: the handler returns without waiting for the window to act on it.
    desk::PostMessage(native, mouse->message, 0, mouse->lParam);
  }
}

// --- drop zones

std::shared_ptr<CDropTarget> ZrkWebview::dropTarget() const {
  // The lock covers only the copying of the pointer. Callers work on their own shared_ptr after it
  // is released, so the target stays alive even if the member changes meanwhile.
  std::lock_guard lock(dropMutex_);
  return dropTarget_;
}

// Removes both halves of a drop zone, the areas held by the target and the event listeners
// registered for this webview, so the next page starts with neither.
void ZrkWebview::clearDropZones() {
  if (auto target = dropTarget()) target->clearZones();
  EventDispatcher::instance().removeListeners("zrk://dropzone", "Webview", label(), this);
}

bool ZrkWebview::testElementAtPoint(desk::POINT point, const std::string& selector) {
  auto window = this->window();
  if (!window) return false;
  double scale = window->deviceScaleFactor();
  // Written as a negation so that a NaN scale becomes 1 as well, along with zero and negative
  // ones.
  if (!(scale > 0)) scale = 1;
  // From device pixels to the page's units: at scale 1.5 the point (301, 100) becomes (200, 66),
  // the fractions cut off.
  const double x = std::trunc(point.x / scale), y = std::trunc(point.y / scale);
  const std::string script = elementAtPointScript(static_cast<int>(x), static_cast<int>(y), selector);
  // The script's result arrives as JSON text, so a boolean reads "true". A failed or timed-out
  // evaluation gives an empty string and counts as no match.
  return evaluateScriptSync(script) == "true";
}

bool ZrkWebview::emitDropEvent(const std::string& label, const std::vector<std::string>& paths,
                               const std::vector<std::string>& targets, desk::POINT point) {
  auto window = this->window();
  const double scale = window ? window->deviceScaleFactor() : 1.0;
  const std::string payload = dropEventPayload(paths, targets, point, scale);
  // Only this webview's page: every window's first webview bears the same label.
  auto app = App::instance();
  return app && app->emitToWebview(shared_from_this(), "zrk://dropzone", payload, label, "Webview");
}

// --- lifecycle and scripts

void ZrkWebview::navigate(const std::string& url) {
  auto self = shared_from_this();
  onUiAsync([self, url] {
    auto& me = static_cast<ZrkWebview&>(*self);
    if (!me.view_) return;
    // Set before the view is asked, so the address wanted is on record at once.
    // navigationCompleted replaces it with the one actually reached.
    me.pageUrl_ = url;
    if (web::Result r = me.view_->navigate(url); r != web::Result::ok) {
      ZRK_LOG_ERROR("navigate: %s", web::resultName(r));
    }
  });
}

// The return value says only whether the view took the script; its id comes through the callback.
// An empty id means that there was no view or that the work never ran on the UI thread.
bool ZrkWebview::addScriptOnDocumentCreated(const std::string& script, ScriptIdCallback callback) {
  bool accepted = false;
  bool ran = onUiSync([&] {
    if (!view_) {
      if (callback) callback("");
      return;
    }
    documentScripts_.push_back(script);
    accepted = view_->addScriptOnDocumentCreated(script, [callback](web::Result r, const std::string& id) {
                 if (r == web::Result::ok && callback) callback(id);
               }) == web::Result::ok;
  });
  if (!ran && callback) callback("");
  return accepted;
}

// Returns 0 when the view took the script, -3 when there is no view, and -1 when the view refused
// it or the UI thread never ran the work. The completion is called in each of these cases, with an
// empty context unless a result came.
int ZrkWebview::evaluateScript(const std::string& script, EvalCompletion completion, bool flag) {
  (void)flag;  // both completions behave alike
  // The caller's callback, called once whichever road ends the evaluation.
  struct Once {
    EvalCompletion f;
    std::atomic<bool> done{false};
    void call(const EvalCallbackContext& context) {
      // exchange sets the flag and returns its old value in one step, so of two calls, even from
      // two threads, only the first reaches f.
      if (!done.exchange(true) && f) f(context);
    }
  };
  // Shared, because the view may report the result after this function has returned.
  auto once = std::make_shared<Once>();
  once->f = std::move(completion);
  int result = -1;
  bool ran = onUiSync([&] {
    if (!view_) {
      once->call({});
      result = -3;
      return;
    }
    web::Result r = view_->executeScript(script, [once](web::Result code, const std::string& json) {
      EvalCallbackContext context;
      context.succeeded = code == web::Result::ok;
      if (context.succeeded) context.result = json;
      once->call(context);
    });
    result = r == web::Result::ok ? 0 : -1;
    if (r != web::Result::ok) once->call({});
  });
  if (!ran) {
    once->call({});
    return -1;
  }
  return result;
}

// Turns evaluateScript into a blocking call: the work goes to the main queue and this thread waits
// on an event, handling its window messages meanwhile. No view, a failure and a timeout all give
// an empty string.
std::string ZrkWebview::evaluateScriptSync(const std::string& script) {
  bool created = false;
  onUiSync([&] { created = view_ != nullptr; });
  if (!created) return {};
  // The answer lands here, never in the caller's storage: a late one finds nobody waiting.
  struct Answer {
    std::mutex mutex;
    bool done = false;
    std::string result;
  };
  auto answer = std::make_shared<Answer>();
  // Manual reset and not yet signalled, so an answer that comes before the wait begins is not
  // missed.
  desk::HANDLE event = desk::CreateEvent(nullptr, true, false, nullptr);
  // Each side owns a handle of its own to the same event. The waiter may give up and close its
  // handle while a late answer can still signal, and then close, the duplicate.
  desk::HANDLE signal = nullptr;
  desk::DuplicateHandle(desk::GetCurrentProcess(), event, desk::GetCurrentProcess(), &signal, 0, false,
                        desk::DUPLICATE_SAME_ACCESS);
  auto self = shared_from_this();
  dispatch_async(dispatch_get_main_queue(), [self, script, answer, signal] {
    auto finish = [answer, signal](const std::string& result) {
      {
        std::lock_guard lock(answer->mutex);
        // Makes a second call harmless: the duplicate handle is signalled and closed only once.
        if (answer->done) return;
        answer->done = true;
        answer->result = result;
      }
      desk::SetEvent(signal);
      desk::CloseHandle(signal);
    };
    int r = self->evaluateScript(script, [finish](const EvalCallbackContext& c) { finish(c.result); }, false);
    // On its failing paths evaluateScript has already called the completion, so this call then
    // finds the answer done and returns.
    if (r != 0) finish("");
  });
  for (;;) {
    // The 3000 ms apply to each wait and start again after every batch of messages.
    desk::DWORD w = desk::MsgWaitForMultipleObjects(1, &event, false, 3000, desk::QS_ALLINPUT);
    if (w == desk::WAIT_OBJECT_0) break;
    if (w == desk::WAIT_OBJECT_0 + 1) {
      desk::MSG msg;
      // The queue is emptied completely, since the next wait reports only input that is new since
      // the last look.
      while (desk::PeekMessage(&msg, nullptr, 0, 0, desk::PM_REMOVE)) {
        desk::TranslateMessage(&msg);
        desk::DispatchMessage(&msg);
      }
      continue;
    }
    if (w == desk::WAIT_TIMEOUT || w == desk::WAIT_FAILED) break;
  }
  desk::CloseHandle(event);
  // After a timeout the block on the main queue may be writing its result at this very moment,
  // hence the lock.
  std::lock_guard lock(answer->mutex);
  return answer->done ? answer->result : std::string();
}

void ZrkWebview::runCommand(const std::string& command, const std::optional<nlohmann::json>& payload) {
  if (command != "add_dropzone" && command != "remove_dropzone") return;
  // A hook, when set, takes over both commands entirely.
  if (auto& hook = zrkWebviewHooks().dropZoneCommand) return hook(*this, command, payload);
  auto target = dropTarget();
  const nlohmann::json* p = payload ? &*payload : nullptr;
  if (command == "add_dropzone") {
    if (target) target->addZoneCommand(p);  // a webview still being made takes no zones
    return;
  }
  if (!target) {
    // The id may be the payload itself or its "id" member. contains has to come before the []
    // because on a const object [] requires the key to exist.
    if (p == nullptr || (!p->is_string() && !(p->is_object() && p->contains("id") && (*p)["id"].is_string()))) {
      ZRK_LOG_WARN("remove_dropzone requires a payload with dropzone id");
    }
    return;
  }
  target->removeZoneCommand(p);
}

// --- printing

void ZrkWebview::print(const nlohmann::json& options) {
  // The strong reference and the copied options keep both valid when the work runs in a later turn
  // of the main thread.
  auto self = std::dynamic_pointer_cast<ZrkWebview>(shared_from_this());
  auto run = [self, options] {
    if (auto& print = zrkWebviewHooks().print) print(*self, options);
    else self->printWithSettings(options);
  };
  if (isMainThread()) run();
  else dispatch_async(dispatch_get_main_queue(), run);
}

// Checks the view and the settings, then has the view write a PDF: either to the file asked for,
// or to a temporary one that is handed to the spooler and followed by watchPrintJob.
void ZrkWebview::printWithSettings(const nlohmann::json& options) {
  const PrintSettings settings = readPrintSettings(options);
  std::weak_ptr<Webview> weak = weak_from_this();
  const std::optional<uint32_t> handler = settings.handler;
  // The one outcome of this print; without a handler nobody waits for it.
  auto send = [weak, handler](const nlohmann::json& outcome) {
    if (!handler) return;
    if (auto self = weak.lock()) self->sendChannelData(*handler, outcome);
  };
  if (!view_ || closing_) return send(printFailed(1, "Failed to query ICoreWebView2_16"));
  if (auto refused = checkPrintSettings(settings)) return send(*refused);
  const web::PdfSettings pdf = pdfSettingsOf(settings);
  if (!settings.pdfFile.empty()) {
    web::Result r = view_->printToPdf(pdf, settings.pdfFile, [send](web::Result result, const std::string& error) {
      if (result != web::Result::ok) ZRK_LOG_WARN("print to PDF failed: %s %s", web::resultName(result), error.c_str());
      send(pdfOutcome(result, false));
    });
    if (r != web::Result::ok) send(printFailed(1, "Failed to call \"Print\" to pdf"));
    return;
  }
  // A printer gets the same PDF through the spooler; the job names its printer.
  std::shared_ptr<desk::PrintSpooler> spooler = desk::currentSpooler();
  // An empty name means the default printer. If there is none either, state stays empty and the
  // print is reported as unavailable.
  const std::string printer = settings.printer.empty() ? spooler->defaultPrinter() : settings.printer;
  std::optional<desk::PrinterState> state = printer.empty() ? std::nullopt : spooler->printer(printer);
  if (!state || state->state == desk::PrinterState::Kind::Stopped || !state->accepting) {
    return send(printFailed(3, "Printer is unavailable."));
  }
  // A TMPDIR that is set but empty counts as not set.
  const char* tmp = getenv("TMPDIR");
  std::string file = std::string(tmp && *tmp ? tmp : "/tmp") + "/pelmora-print-XXXXXX.pdf";
  // The 4 is the length of ".pdf", which must stay behind the X's. The call writes the chosen name
  // into file itself, so the later steps use the real path.
  int fd = mkostemps(file.data(), 4, O_CLOEXEC);
  if (fd < 0) return send(printFailed(1, "Failed to call \"Print\""));
  ::close(fd);
  // The job carries the printer settled on above, so a default that changes while the PDF is being
  // made does not redirect it.
  PrintSettings job = settings;
  job.printer = printer;
  web::Result r = view_->printToPdf(pdf, file, [weak, send, spooler, job, file](web::Result result, const std::string& error) {
    if (result != web::Result::ok) {
      ZRK_LOG_WARN("printing failed: %s %s", web::resultName(result), error.c_str());
      ::unlink(file.c_str());
      return send(pdfOutcome(result, true));
    }
    PrintStart start = startPrintJob(job, file, *spooler);
    ::unlink(file.c_str());  // the spooler has its own copy
    // An outcome at this point means there is no job to follow. Otherwise the outcome comes from
    // watchPrintJob.
    if (start.outcome) return send(*start.outcome);
    auto self = std::dynamic_pointer_cast<ZrkWebview>(weak.lock());
    if (!self) return;
    self->watchPrintJob(spooler, start.printer, start.jobId, send);
  });
  if (r != web::Result::ok) {
    ::unlink(file.c_str());
    send(printFailed(1, "Failed to call \"Print\""));
  }
}

// Looks at the job once and, while it has no outcome, sets a timer that calls this method again
// 250 ms later. A webview that is closing or gone ends the chain without sending.
void ZrkWebview::watchPrintJob(std::shared_ptr<desk::PrintSpooler> spooler, const std::string& printer, int jobId,
                               std::function<void(const nlohmann::json&)> send) {
  if (std::optional<nlohmann::json> outcome = jobOutcome(spooler->jobState(printer, jobId))) return send(*outcome);
  std::weak_ptr<Webview> weak = weak_from_this();
  // Looked at again while the page is there to hear it.
  uint32_t timer = setTimeout(250, [weak, spooler, printer, jobId, send] {
    auto self = std::dynamic_pointer_cast<ZrkWebview>(weak.lock());
    if (self && !self->closing_) self->watchPrintJob(spooler, printer, jobId, send);
  });
  // Without a timer nothing would look at the job again, and a waiting caller would never hear.
  // The job is already with the spooler, so success is reported.
  if (timer == 0) {
    ZRK_LOG_WARN("print job %d on %s cannot be followed; reported as sent", jobId, printer.c_str());
    send(printSucceeded());
  }
}

}  // namespace zrk
