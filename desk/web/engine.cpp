/*
 * Stands between callers and a browser engine. Public calls on Webview, Deferral and Environment
 * check what they are given, then hand the work to a matching Impl method. Most Webview calls ask
 * openState() first and look at arguments second, so a view that is not open answers with its
 * state even when the argument is bad too. What must be remembered between calls sits in the
 * Ledger under its mutex, which is released before an Impl method or a completion runs. The free
 * functions supply file bodies, enum names, argument splitting and PDF margin markup.
 */
#include "desk/web/engine.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>

#include <nlohmann/json.hpp>

#include "vesk/html.h"

namespace desk::web {

namespace {

// Owns the descriptor from construction and closes it on destruction. The length is fixed at
// construction, and read() holds to it whatever happens to the file later.
class FileBody final : public BodySource {
 public:
  FileBody(int fd, uint64_t size) : fd_(fd), size_(size) {}
  ~FileBody() override { ::close(fd_); }
  uint64_t size() const override { return size_; }
  // Gives the number of bytes read, 0 once the whole length was delivered, or -1 on failure. A
  // call may give fewer than max, so callers must loop. With size_ 10 and done_ 8, a request for
  // 4096 is cut to 2; done_ thus never passes size_ and the unsigned subtraction cannot wrap.
  int64_t read(char* buffer, size_t max) override {
    // Never more than the length announced, even when the file grew meanwhile.
    if (max > size_ - done_) max = static_cast<size_t>(size_ - done_);
    // Must come before the read: a read of zero bytes returns 0, which below counts as a file that
    // shrank. An empty file ends here on its first call.
    if (max == 0) return 0;
    for (;;) {
      ssize_t n = ::read(fd_, buffer, max);
      if (n < 0 && errno == EINTR) continue;
      // A file that shrank after its length was announced cannot give the body it promised.
      if (n <= 0) return -1;
      done_ += static_cast<uint64_t>(n);
      return n;
    }
  }

 private:
  int fd_;
  uint64_t size_;
  uint64_t done_ = 0;
};

}  // namespace

// Returns null on failure, with the reason in error when one is given. The length is taken from
// the open descriptor, not the path, so it belongs to the file that will be read even if the path
// is replaced meanwhile.
std::shared_ptr<BodySource> fileBody(const std::string& path, std::string* error) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  struct stat st {};
  // The order matters: fstat runs only on a valid descriptor, and st_mode is read only after fstat
  // filled it. The type test is needed because a directory can be opened read-only too.
  if (fd < 0 || ::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    if (error) *error = "cannot read " + path + ": " + (fd < 0 ? std::strerror(errno) : "not a regular file");
    if (fd >= 0) ::close(fd);
    return nullptr;
  }
  return std::make_shared<FileBody>(fd, static_cast<uint64_t>(st.st_size));
}

const char* resultName(Result r) {
  switch (r) {
    case Result::ok: return "ok";
    case Result::failed: return "failed";
    case Result::invalidArgument: return "invalidArgument";
    case Result::notReady: return "notReady";
    case Result::closed: return "closed";
    case Result::browserGone: return "browserGone";
  }
  // Reached only by a value that is none of the enumerators. Without a default case, a compiler
  // that checks enum switches can point out one that was forgotten.
  return "unknown";
}

const char* processFailedKindName(ProcessFailedKind kind) {
  switch (kind) {
    case ProcessFailedKind::renderProcessExited: return "renderProcessExited";
    case ProcessFailedKind::browserProcessExited: return "browserProcessExited";
    case ProcessFailedKind::pageClosed: return "pageClosed";
  }
  return "pageClosed";
}

const char* scriptDialogKindName(ScriptDialogKind kind) {
  switch (kind) {
    case ScriptDialogKind::alert: return "alert";
    case ScriptDialogKind::confirm: return "confirm";
    case ScriptDialogKind::prompt: return "prompt";
    case ScriptDialogKind::beforeunload: return "beforeunload";
  }
  return "alert";
}

ResourceRequestedEvent::ResourceRequestedEvent(Request request, std::shared_ptr<Deferral> deferral,
                                               bool requestUnavailable, bool deferralUnavailable)
    : request_(std::move(request)),
      deferral_(std::move(deferral)),
      requestUnavailable_(requestUnavailable),
      deferralUnavailable_(deferralUnavailable) {}

// When this returns false, out is left untouched; otherwise it receives a copy, so changing it
// does not alter the event.
bool ResourceRequestedEvent::getRequest(Request& out) const {
  if (requestUnavailable_) return false;
  out = request_;
  return true;
}

std::shared_ptr<Deferral> ResourceRequestedEvent::getDeferral() {
  if (deferralUnavailable_) return nullptr;
  return deferral_;
}

namespace {

// Tells the characters HTTP allows in a header name. Setting bit 0x20 folds capitals onto small
// letters: 'A' (0x41) becomes 'a' (0x61), while '@' becomes 0x60 and stays outside the range.
// Blanks, colons, control characters and bytes from 0x80 up are refused.
bool isTokenChar(unsigned char c) {
  if (c >= '0' && c <= '9') return true;
  if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') return true;
  switch (c) {
    case '!': case '#': case '$': case '%': case '&': case '\'': case '*': case '+': case '-':
    case '.': case '^': case '_': case '`': case '|': case '~':
      return true;
    default:
      return false;
  }
}

// The text made safe for HTTP, without the blanks at both ends.
std::string cleanText(const std::string& in) {
  std::string out = httpSafeText(in);
  const size_t b = out.find_first_not_of(' ');
  if (b == std::string::npos) return {};
  return out.substr(b, out.find_last_not_of(' ') - b + 1);
}

}  // namespace

// A header with a bad name is dropped whole, while a bad value is only cleaned: "X Foo" goes
// because of its blank. Order and repeated names are kept.
void sanitizeResponse(Response& response) {
  response.reason = cleanText(response.reason);
  if (response.reason.empty() && response.status != 0) {
    response.reason = statusReasonPhrase(response.status);
  }
  Headers kept;
  kept.reserve(response.headers.size());
  for (auto& [name, value] : response.headers) {
    if (name.empty()) continue;
    bool token = true;
    for (unsigned char c : name) token = token && isTokenChar(c);
    if (!token) continue;
    kept.emplace_back(name, cleanText(value));
  }
  response.headers = std::move(kept);
}

// Quotes group text and are not kept: --a="b c" "" gives two arguments, --a=b c and an empty one.
// Backslash has no special meaning, and an unclosed quote runs to the end of the text.
std::vector<std::string> splitArguments(const std::string& text) {
  std::vector<std::string> out;
  std::string cur;
  bool inQuotes = false;
  bool have = false;
  for (char c : text) {
    if (c == '"') {
      inQuotes = !inQuotes;
      // Marks an argument as begun even if nothing follows in the quotes; without it "" would
      // vanish instead of giving an empty argument.
      have = true;
    } else if (!inQuotes && (c == ' ' || c == '\t' || c == '\n' || c == '\r')) {
      if (have) out.push_back(cur);
      cur.clear();
      have = false;
    } else {
      cur.push_back(c);
      have = true;
    }
  }
  if (have) out.push_back(cur);
  return out;
}

}  // namespace desk::web

namespace desk::web {

namespace {
const char kPdfMarginalStyle[] =
    "font-size:8px;font-family:sans-serif;width:100%;margin:0 0.4in;"
    "display:flex;justify-content:space-between";
}

// The empty last span is a third flex item, so the title sits between the two ends rather than at
// the right edge. The title is escaped so that its characters cannot become markup.
std::string pdfHeaderTemplate(const std::string& title) {
  return std::string("<div style=\"") + kPdfMarginalStyle + "\"><span class=\"date\"></span><span>" +
         Vesk::escapeHtml(title) + "</span><span></span></div>";
}

std::string pdfFooterTemplate(const std::string& uri) {
  return std::string("<div style=\"") + kPdfMarginalStyle + "\"><span>" + Vesk::escapeHtml(uri) +
         "</span><span><span class=\"pageNumber\"></span>/<span class=\"totalPages\"></span></span></div>";
}

}  // namespace desk::web

// --- the contract, checked once for every engine ---

namespace desk::web {

// Status 0 asks for a failure. Another status outside 100 to 999 also fails the request, so it is
// still answered: 42 gives invalidArgument if the failing itself went well, otherwise that call's
// own result.
Result Deferral::complete(Response response) {
  if (response.status == 0) return failImpl();
  if (response.status < 100 || response.status > 999) {
    Result r = failImpl();
    return r == Result::ok ? Result::invalidArgument : r;
  }
  sanitizeResponse(response);
  return completeImpl(std::move(response));
}

Result Deferral::fail() { return failImpl(); }

// Held through a shared_ptr so that a script completion can keep a weak reference and find out
// whether the view still exists. The filters are in lower case; scriptIds holds the ids that may
// still be removed.
struct Webview::Ledger {
  std::mutex mutex;
  bool closed = false;
  std::vector<std::string> filters;
  std::vector<std::string> scriptIds;
};

Webview::Webview() : ledger_(std::make_shared<Ledger>()) {}
Webview::~Webview() = default;

namespace {

bool inRange(double v, double lo, double hi) { return std::isfinite(v) && v >= lo && v <= hi; }

// Refuses wildcards and anything that would make the text more than a host, such as a path, query
// or user part. The first test also keeps a zero byte from strchr, which would match it against
// the terminator. Bytes from 0x80 up pass.
bool validHost(const std::string& host) {
  if (host.empty()) return false;
  for (unsigned char c : host) {
    if (c <= 0x20 || c == 0x7f) return false;
    if (std::strchr("/\\?#@*", c) != nullptr) return false;
  }
  return true;
}

std::string lowerAscii(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

// Finiteness is tested apart from the sign because infinity would pass a plain "greater than 0".
bool validPdf(const PdfSettings& s, const std::string& path) {
  auto finite = [](double v) { return std::isfinite(v); };
  return !path.empty() && finite(s.paperWidth) && finite(s.paperHeight) && s.paperWidth > 0 &&
         s.paperHeight > 0 && finite(s.scale) && finite(s.marginTop) && finite(s.marginBottom) &&
         finite(s.marginLeft) && finite(s.marginRight) && s.marginTop >= 0 && s.marginBottom >= 0 &&
         s.marginLeft >= 0 && s.marginRight >= 0;
}

}  // namespace

// Returns from the calling method. addScriptOnDocumentCreated, executeScript and capturePng call
// openState() themselves, since an early return would skip their completion.
#define WEBVIEW_OPEN()                                  \
  if (Result open = openState(); open != Result::ok) return open

Result Webview::setBounds(Rect bounds) {
  WEBVIEW_OPEN();
  if (bounds.width < 0 || bounds.height < 0) return Result::invalidArgument;
  return setBoundsImpl(bounds);
}

Result Webview::setDeviceScaleFactor(double scale) {
  WEBVIEW_OPEN();
  if (!inRange(scale, kMinDeviceScaleFactor, kMaxDeviceScaleFactor)) return Result::invalidArgument;
  return setDeviceScaleFactorImpl(scale);
}

Result Webview::setZoomFactor(double zoom) {
  WEBVIEW_OPEN();
  if (!inRange(zoom, kMinZoomFactor, kMaxZoomFactor)) return Result::invalidArgument;
  return setZoomFactorImpl(zoom);
}

Result Webview::setBackgroundColor(Color color) {
  WEBVIEW_OPEN();
  if (color.a != 0 && color.a != 255) return Result::invalidArgument;
  return setBackgroundColorImpl(color);
}

Result Webview::setVisible(bool visible) {
  WEBVIEW_OPEN();
  return setVisibleImpl(visible);
}

// The flag is set before closeImpl, so a second call made meanwhile, even from inside it, returns
// ok without closing twice. A failed close clears the flag, which lets the caller try again.
Result Webview::close() {
  {
    std::lock_guard lock(ledger_->mutex);
    if (ledger_->closed) return Result::ok;
    ledger_->closed = true;
  }
  Result r = closeImpl();
  if (r != Result::ok) {
    std::lock_guard lock(ledger_->mutex);
    ledger_->closed = false;
  }
  return r;
}

void Webview::setEvents(WebviewEvents events) { setEventsImpl(std::move(events)); }

Result Webview::setSettings(const Settings& settings) {
  WEBVIEW_OPEN();
  return setSettingsImpl(settings);
}

Result Webview::addRequestFilter(const std::string& given) {
  WEBVIEW_OPEN();
  if (!validHost(given)) return Result::invalidArgument;
  // Lowered before the comparison, so Example.com and example.com count as one filter and the
  // second is accepted without asking the engine again.
  std::string host = lowerAscii(given);
  {
    std::lock_guard lock(ledger_->mutex);
    auto& filters = ledger_->filters;
    if (std::find(filters.begin(), filters.end(), host) != filters.end()) return Result::ok;
  }
  Result r = addRequestFilterImpl(host);
  // Noted only once the engine took it; a refused filter can be added again later.
  if (r == Result::ok) {
    std::lock_guard lock(ledger_->mutex);
    ledger_->filters.push_back(host);
  }
  return r;
}

Result Webview::navigate(const std::string& url) {
  WEBVIEW_OPEN();
  if (url.empty() || url.size() > kMaxScriptLength) return Result::invalidArgument;
  return navigateImpl(url);
}

Result Webview::navigateToString(const std::string& html) {
  WEBVIEW_OPEN();
  if (html.size() > kMaxScriptLength) return Result::invalidArgument;
  return navigateToStringImpl(html);
}

// A refusal is both returned and handed to done through post(), not called from here. This relies
// on the Impl method not running its completion when it returns anything but ok, or done would run
// twice.
Result Webview::addScriptOnDocumentCreated(const std::string& script,
                                           std::function<void(Result, const std::string&)> done) {
  Result r = openState();
  if (r == Result::ok && (script.empty() || script.size() > kMaxScriptLength)) r = Result::invalidArgument;
  if (r == Result::ok) {
    // The id is noted before the owner hears of it, so it can be removed from its completion on.
    std::weak_ptr<Ledger> ledger = ledger_;
    r = addScriptOnDocumentCreatedImpl(script, [ledger, done](Result result, const std::string& id) {
      if (result == Result::ok && !id.empty()) {
        if (auto l = ledger.lock()) {
          std::lock_guard lock(l->mutex);
          l->scriptIds.push_back(id);
        }
      }
      // Runs after the ledger's lock is released, so done may call removeScriptOnDocumentCreated
      // without deadlock. It runs even when the view is gone.
      if (done) done(result, result == Result::ok ? id : std::string());
    });
    if (r == Result::ok) return r;
  }
  if (done) post([done, r] { done(r, std::string()); });
  return r;
}

Result Webview::removeScriptOnDocumentCreated(const std::string& id) {
  WEBVIEW_OPEN();
  {
    std::lock_guard lock(ledger_->mutex);
    auto& ids = ledger_->scriptIds;
    auto it = std::find(ids.begin(), ids.end(), id);
    if (id.empty() || it == ids.end()) return Result::invalidArgument;
    // Erased before the engine is asked, so of two calls with the same id only one reaches it and
    // the other gets invalidArgument.
    ids.erase(it);
  }
  return removeScriptOnDocumentCreatedImpl(id);
}

Result Webview::executeScript(const std::string& script,
                              std::function<void(Result, const std::string&)> done) {
  Result r = openState();
  if (r == Result::ok && (script.empty() || script.size() > kMaxScriptLength)) r = Result::invalidArgument;
  if (r == Result::ok) {
    // Passed as a copy, not moved, because a refusal still needs done below.
    r = executeScriptImpl(script, done);
    if (r == Result::ok) return r;
  }
  if (done) post([done, r] { done(r, "null"); });
  return r;
}

Result Webview::postWebMessageAsJson(const std::string& json) {
  WEBVIEW_OPEN();
  // The size is tested first, so an overlong text is never parsed. accept() only checks the
  // syntax, and the text goes on unchanged.
  if (json.size() > kMaxScriptLength || !nlohmann::json::accept(json)) return Result::invalidArgument;
  return postWebMessageAsJsonImpl(json);
}

Result Webview::postWebMessageAsString(const std::string& text) {
  WEBVIEW_OPEN();
  if (text.size() > kMaxScriptLength) return Result::invalidArgument;
  return postWebMessageAsStringImpl(text);
}

Result Webview::capturePng(std::function<void(Result, const std::string&)> done) {
  Result r = openState();
  if (r == Result::ok) {
    r = capturePngImpl(done);
    if (r == Result::ok) return r;
  }
  if (done) post([done, r] { done(r, std::string()); });
  return r;
}

Result Webview::openDevTools() {
  WEBVIEW_OPEN();
  return openDevToolsImpl();
}

// When the checks here refuse, the return value alone tells it and done is not called.
Result Webview::printToPdf(const PdfSettings& settings, const std::string& path,
                           std::function<void(Result, const std::string&)> done) {
  WEBVIEW_OPEN();
  if (!validPdf(settings, path)) return Result::invalidArgument;
  return printToPdfImpl(settings, path, std::move(done));
}

#undef WEBVIEW_OPEN

// The prefix must be a plain path from the root, without query or fragment. It is handed on in
// lower case: /Upload becomes /upload.
Result Environment::addLargeContentPath(const std::string& prefix) {
  if (prefix.empty() || prefix[0] != '/') return Result::invalidArgument;
  for (unsigned char c : prefix) {
    if (c <= 0x20 || c == 0x7f || c == '?' || c == '#') return Result::invalidArgument;
  }
  return addLargeContentPathImpl(lowerAscii(prefix));
}

}  // namespace desk::web
