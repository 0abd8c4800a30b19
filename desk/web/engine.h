// The browser engine behind the webviews.
//
// An `Engine` makes environments; an environment is one browser (one user-data folder, one set
// of browser arguments) and makes webviews; a `Webview` is one page: its controller side (bounds,
// DPI, zoom, background colour, visibility, close) and its core side (settings, request filters,
// navigation, scripts, page messages and events).
//
// Threads. Every call on an environment or a webview is made on the owner's thread (the UI
// thread), except `Deferral::complete` / `Deferral::fail` and the destruction of a deferral, which
// any thread may do. Engine events and the completions of asynchronous calls never run on an
// engine thread: each is handed, in the order it arose, to the `Executor` the owner gave with the
// environment, which runs it on the owner's thread.
//
// Nothing waits for ever: a paused request is answered by its deferral, or failed when its
// deferral is dropped without a reply, when its webview closes and when the browser dies; every
// completion is called once, with `Result::closed` or `Result::browserGone` when the webview or
// the browser went away first.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "desk/web/http_text.h"

namespace desk::web {

enum class Result {
  ok,
  failed,           // the engine refused or could not do it
  invalidArgument,  // the arguments make no sense (an alpha other than 0 or 255, an empty script)
  notReady,         // the webview is not ready for this yet
  closed,           // the webview was closed first
  browserGone,      // the browser process ended first
};

const char* resultName(Result r);

// Runs the given work on the owner's thread, in the order of the calls. May be called from any
// thread; must never run the work inline on an engine thread.
using Executor = std::function<void(std::function<void()>)>;

using Headers = std::vector<std::pair<std::string, std::string>>;

struct Request {
  std::string method;
  std::string url;
  Headers headers;   // in the order the engine gives them
  std::string body;  // raw bytes, empty without a body
  // The origin of the document that sent the request, as the browser reports it for the frame
  // (or worker) the request belongs to; "null" for an opaque origin (a sandboxed frame, a data:
  // document) and for a sender the engine cannot place. Empty only from engines that know no
  // frames (the fake). Never taken from the request's headers.
  std::string origin{};
};

// A reply body read piece by piece from where it lies (a file, a buffer the owner keeps), so a
// large body is never copied whole. Read on one engine thread at a time, in order, at most once.
class BodySource {
 public:
  virtual ~BodySource() = default;
  // The body's length in bytes, fixed before the first read.
  virtual uint64_t size() const = 0;
  // Fills up to `max` bytes; returns how many (0 at the end), or -1 when the source fails (the
  // request then fails).
  virtual int64_t read(char* buffer, size_t max) = 0;
};

// The file's bytes as a body source, opened now; null (and `error` says why) when the file
// cannot be opened or is not a regular file.
std::shared_ptr<BodySource> fileBody(const std::string& path, std::string* error = nullptr);

struct Response {
  int status = 200;
  std::string reason = "OK";
  Headers headers;   // repeated names give repeated headers
  std::string body;  // the whole body, raw bytes
  // When set, the body comes from here and `body` is not used.
  std::shared_ptr<BodySource> bodySource;
};

// The right to answer one paused request. Thread-safe: complete or fail it from any thread, once.
// A deferral released without a reply fails its request, so no page waits for ever.
//
// The rules of a reply are kept here, once, for every engine and road: an engine's deferral only
// carries out `completeImpl` and `failImpl`.
class Deferral {
 public:
  virtual ~Deferral() = default;
  // Answers the request. Status 0 fails it instead (the page sees a network error); a status
  // outside 100..999 fails it too and answers `invalidArgument`. The reason phrase and the headers
  // are made valid for HTTP first (see `sanitizeResponse`). Returns `closed` / `browserGone` when
  // the request is gone, `failed` when already answered.
  Result complete(Response response);
  // Fails the request (the page sees a network error); the same results as `complete`.
  Result fail();
  virtual bool done() const = 0;
  // True once the page gave the request up (it aborted it, or its document went away): work for
  // it can stop, and a reply goes nowhere.
  virtual bool cancelled() const { return false; }

 protected:
  // A reply with a status in 100..999, already made valid for HTTP.
  virtual Result completeImpl(Response response) = 0;
  virtual Result failImpl() = 0;
};

// What a resource-requested handler receives. The handler takes the deferral to answer later, on
// any thread; when nobody takes it, the request fails once the handler has returned.
class ResourceRequestedEvent {
 public:
  ResourceRequestedEvent(Request request, std::shared_ptr<Deferral> deferral,
                         bool requestUnavailable = false, bool deferralUnavailable = false);
  // False when the engine cannot give the request (the fake can make it so).
  bool getRequest(Request& out) const;
  const Request& request() const { return request_; }
  // Null when the engine cannot give a deferral; the request is then failed.
  std::shared_ptr<Deferral> getDeferral();

 private:
  Request request_;
  std::shared_ptr<Deferral> deferral_;
  bool requestUnavailable_;
  bool deferralUnavailable_;
};

struct Rect {
  int32_t x = 0;
  int32_t y = 0;
  int32_t width = 0;
  int32_t height = 0;
  bool operator==(const Rect&) const = default;
};

struct Color {
  uint8_t a = 255;
  uint8_t r = 255;
  uint8_t g = 255;
  uint8_t b = 255;
  bool operator==(const Color&) const = default;
};

// Stored settings; the engine keeps them and answers them back.
struct Settings {
  bool devToolsEnabled = true;
  bool zoomControlEnabled = true;
  bool statusBarEnabled = true;
  bool defaultScriptDialogsEnabled = true;
  bool builtInErrorPageEnabled = true;
  bool browserAcceleratorKeysEnabled = true;
  bool externalDropAllowed = true;
  bool operator==(const Settings&) const = default;
};

// A top-frame navigation about to start. The handler may set `cancel`: the navigation is then
// dropped and the current document stays. Navigations the browser makes to schemes it does not
// load over the network (about:, data:) are reported too, but cannot be cancelled. A page's own
// navigation to a file: URL is always stopped by the engine (the browser would put a blank page
// in its place): it is reported with `cancel` set and `cancellable` false, and id 0.
struct NavigationStarting {
  uint64_t navigationId = 0;
  std::string url;
  bool cancel = false;
  bool cancellable = true;
};

struct NavigationCompleted {
  uint64_t navigationId = 0;
  bool success = false;
  std::string url;        // the document's URL; the failed URL after a failure
  std::string errorText;  // the engine's reason after a failure
};

struct WebMessage {
  std::string json;     // the message as JSON text (a string message is quoted)
  bool isString = false;
  std::string text;     // the string itself when isString
};

// What a context menu is opened on.
enum class ContextMenuTargetKind { page, image, selectedText, audio, video };

struct ContextMenuItem {
  std::string name;   // the engine's stable name ("cut", "copy", "back", "inspectElement" ...)
  std::string label;  // the text shown
};

// A context menu about to be shown. The handler may remove items, or set `handled` so that no
// menu is shown at all.
struct ContextMenuRequested {
  std::vector<ContextMenuItem> items;
  ContextMenuTargetKind kind = ContextMenuTargetKind::page;
  bool isEditable = false;
  int32_t x = 0;  // where, in CSS pixels of the page
  int32_t y = 0;
  bool handled = false;
};

// How a document is printed to PDF. Lengths in inches.
struct PdfSettings {
  double paperWidth = 8.5;
  double paperHeight = 11.0;
  double marginTop = 0, marginBottom = 0, marginLeft = 0, marginRight = 0;
  double scale = 1.0;  // 0.1 .. 2
  bool landscape = false;
  bool printBackground = false;
  // With header and footer: the title at the top (with the date), the address text and the page
  // numbers at the bottom. Both texts are plain text, shown as they are.
  bool displayHeaderFooter = false;
  std::string headerTitle;
  std::string footerUri;
};

// The header and footer templates the browser prints with: the texts HTML-escaped.
std::string pdfHeaderTemplate(const std::string& title);
std::string pdfFooterTemplate(const std::string& uri);

enum class ScriptDialogKind { alert, confirm, prompt, beforeunload };

// The right to answer one script dialog, once, from any thread. Released without an answer, the
// dialog gets the engine's own answer (alerts and beforeunload accepted, the others declined), so
// the page never waits for ever.
class ScriptDialogDeferral {
 public:
  virtual ~ScriptDialogDeferral() = default;
  // Accepts the dialog; `text` is a prompt's answer. Returns `failed` when already answered,
  // `closed` / `browserGone` when the page is gone.
  virtual Result accept(const std::string& text = std::string()) = 0;
  virtual Result dismiss() = 0;
  virtual bool done() const = 0;
};

// A page opened alert(), confirm(), prompt() or a beforeunload question. The handler takes the
// deferral to answer later; when nobody takes it, the engine answers as said above.
struct ScriptDialogOpening {
  ScriptDialogKind kind = ScriptDialogKind::alert;
  std::string message;
  std::string defaultText;  // a prompt's default answer
  std::string url;          // the document that opened it
  std::shared_ptr<ScriptDialogDeferral> deferral;
  // Takes the deferral (null when already taken).
  std::shared_ptr<ScriptDialogDeferral> getDeferral() { return std::move(deferral); }
};

const char* scriptDialogKindName(ScriptDialogKind kind);

// Why a webview's page ended without its owner closing it.
enum class ProcessFailedKind {
  renderProcessExited,   // the page's own process ended (crashed, killed); the browser lives on
  browserProcessExited,  // the whole browser ended: every webview of its environment is gone
  pageClosed,            // the browser closed the page itself (its window closed on the desktop)
};

const char* processFailedKindName(ProcessFailedKind kind);

struct ProcessFailed {
  ProcessFailedKind kind = ProcessFailedKind::renderProcessExited;
  std::string reason;  // the engine's words, for the log
};

// The handlers a webview's owner sets. Each runs on the owner's thread (through the executor),
// never after the webview was closed.
struct WebviewEvents {
  std::function<void(ResourceRequestedEvent&)> resourceRequested;
  std::function<void(NavigationStarting&)> navigationStarting;
  std::function<void(const NavigationCompleted&)> navigationCompleted;
  std::function<void(const std::string& title)> titleChanged;
  std::function<void(const WebMessage&)> webMessageReceived;
  // The page's process or the whole browser ended, or the browser closed the page; the webview
  // is dead afterwards (its paused requests and pending completions failed), and a new one is
  // made in its place (in the same environment after a page's process ended, in a new one after
  // the browser's).
  std::function<void(const ProcessFailed&)> processFailed;
  // Headless Chromium shows no context menus: only the fake engine raises this one.
  std::function<void(ContextMenuRequested&)> contextMenuRequested;
  std::function<void(ScriptDialogOpening&)> scriptDialogOpening;
};

// The limits the contract puts on what a webview is given.
// Page zoom, as the browser's own zoom allows it.
inline constexpr double kMinZoomFactor = 0.25;
inline constexpr double kMaxZoomFactor = 5.0;
// Physical pixels per CSS pixel of a monitor.
inline constexpr double kMinDeviceScaleFactor = 0.25;
inline constexpr double kMaxDeviceScaleFactor = 8.0;
// The longest script, page message or HTML text (in bytes). Each travels inside one DevTools
// message, which the browser refuses, cutting the connection of every page, over 100 MB; 12 MiB
// stays below that even when every byte needs a six-byte JSON escape.
inline constexpr size_t kMaxScriptLength = 12u << 20;

// One page of the engine.
//
// The public operations are the contract, checked here once for every engine: the webview must
// be open (`closed` after the owner's close or the page's end, `browserGone` after the browser's),
// the arguments must make sense (`invalidArgument`); only then does the engine's `*Impl` run.
// The engine does its own work only, and answers for what only it can know (a failed call, an
// unknown script id).
//
// Completions: an operation with a completion that returns other than `ok` has its completion
// called once with that result, through the executor, unless said otherwise; after `ok`, the
// engine calls it once, through the executor.
class Webview {
 public:
  Webview();
  virtual ~Webview();
  Webview(const Webview&) = delete;
  Webview& operator=(const Webview&) = delete;

  // --- controller side: bounds, DPI, zoom, background colour, visibility, close ---

  // In physical pixels; width and height >= 0. A zero width or height leaves the viewport as the
  // engine has it.
  Result setBounds(Rect bounds);
  virtual Rect bounds() const = 0;
  // Physical pixels per CSS pixel of the monitor (1.0, 1.5, 2.0 ...): finite, in
  // kMinDeviceScaleFactor..kMaxDeviceScaleFactor.
  Result setDeviceScaleFactor(double scale);
  virtual double deviceScaleFactor() const = 0;
  // Page zoom: finite, in kMinZoomFactor..kMaxZoomFactor.
  Result setZoomFactor(double zoom);
  virtual double zoomFactor() const = 0;
  // Alpha must be 0 (transparent) or 255 (opaque).
  Result setBackgroundColor(Color color);
  virtual Color backgroundColor() const = 0;
  Result setVisible(bool visible);
  virtual bool visible() const = 0;
  // Ends the page: fails its paused requests and pending completions (with `closed`), stops its
  // events. Closing again, or after the page ended on its own, is harmless and answers `ok`.
  Result close();
  virtual bool closed() const = 0;

  // --- core side: settings, request filters, navigation, scripts, page messages, events ---

  void setEvents(WebviewEvents events);

  virtual Settings settings() const = 0;
  Result setSettings(const Settings& settings);

  // Requests to this host name (any scheme, any path) raise resource-requested. Host names are
  // matched whole and, as in URLs, without regard to ASCII letter case, so ".pelmora" is its own
  // host. A host is not empty and holds no blank, control character, "/", "\\", "?", "#", "@"
  // or "*". Adding a host twice is harmless.
  Result addRequestFilter(const std::string& host);

  // A URL is not empty and at most kMaxScriptLength.
  Result navigate(const std::string& url);
  // HTML text up to kMaxScriptLength (empty is an empty document).
  Result navigateToString(const std::string& html);
  virtual std::string source() const = 0;         // the current document's URL
  virtual std::string documentTitle() const = 0;

  // The script (not empty, up to kMaxScriptLength) runs at every new document, before its own
  // scripts, in the order added. The completion receives the script's id.
  Result addScriptOnDocumentCreated(const std::string& script,
                                    std::function<void(Result, const std::string& id)> done);
  // Only an id this webview gave (and has not removed yet) can be removed: any other answers
  // `invalidArgument`, so the engine's own scripts cannot be removed by a guessed id.
  Result removeScriptOnDocumentCreated(const std::string& id);

  // Runs the script (not empty, up to kMaxScriptLength) in the current document. The completion
  // receives its value as JSON text ("null" when refused); undefined, values JSON cannot hold and
  // thrown exceptions give "null".
  Result executeScript(const std::string& script,
                       std::function<void(Result, const std::string& json)> done);

  // Messages to the page: they reach `window.chrome.webview`'s "message" listeners with the
  // value (JSON) or the string as `event.data`. The JSON must parse; either text is at most
  // kMaxScriptLength.
  Result postWebMessageAsJson(const std::string& json);
  Result postWebMessageAsString(const std::string& text);

  // The page's pixels as they are shown, as PNG bytes (device pixels). Engines that cannot show
  // pixels answer `failed`.
  Result capturePng(std::function<void(Result, const std::string& png)> done);

  // Opens the browser's developer tools for the page in a window of their own, where the engine
  // shows windows and the settings allow them (`devToolsEnabled`); `failed` otherwise.
  Result openDevTools();

  // Prints the current document to a PDF file at `path` (not empty). Paper sizes are finite and
  // > 0, margins finite and >= 0, the scale finite (used within 0.1 .. 2). The file appears whole
  // or not at all: it is written beside `path` under a temporary name and renamed at the end; on
  // any failure the temporary file is removed and `path` is left as it was. The completion
  // receives ok, or the failure (`closed` / `browserGone` when the page or the browser went
  // first) with a reason. A refused call (any result other than `ok`) never calls the completion:
  // the result says it.
  Result printToPdf(const PdfSettings& settings, const std::string& path,
                    std::function<void(Result, const std::string& error)> done);

 protected:
  // `ok` while the webview takes calls; else `closed`, or `browserGone` once the browser ended.
  virtual Result openState() const = 0;
  // Runs work on the owner's thread, through the executor, after the current call returns.
  virtual void post(std::function<void()> work) const = 0;

  // The engine's work, once the contract's rules hold. An Impl with a completion that returns
  // other than `ok` must not have called it: the caller does.
  virtual Result setBoundsImpl(Rect bounds) = 0;
  virtual Result setDeviceScaleFactorImpl(double scale) = 0;
  virtual Result setZoomFactorImpl(double zoom) = 0;
  virtual Result setBackgroundColorImpl(Color color) = 0;
  virtual Result setVisibleImpl(bool visible) = 0;
  // Called once (again only after it failed).
  virtual Result closeImpl() = 0;
  virtual void setEventsImpl(WebviewEvents events) = 0;
  virtual Result setSettingsImpl(const Settings& settings) = 0;
  // A host not filtered yet, lower-cased.
  virtual Result addRequestFilterImpl(const std::string& host) = 0;
  virtual Result navigateImpl(const std::string& url) = 0;
  virtual Result navigateToStringImpl(const std::string& html) = 0;
  // The completion gets the engine's id for the script.
  virtual Result addScriptOnDocumentCreatedImpl(const std::string& script,
                                                std::function<void(Result, const std::string& id)> done) = 0;
  // An id the engine gave and not removed yet.
  virtual Result removeScriptOnDocumentCreatedImpl(const std::string& id) = 0;
  virtual Result executeScriptImpl(const std::string& script,
                                   std::function<void(Result, const std::string& json)> done) = 0;
  // JSON that parses.
  virtual Result postWebMessageAsJsonImpl(const std::string& json) = 0;
  virtual Result postWebMessageAsStringImpl(const std::string& text) = 0;
  virtual Result capturePngImpl(std::function<void(Result, const std::string& png)>) { return Result::failed; }
  virtual Result openDevToolsImpl() { return Result::failed; }
  virtual Result printToPdfImpl(const PdfSettings& settings, const std::string& path,
                                std::function<void(Result, const std::string& error)> done) = 0;

 private:
  struct Ledger;
  // What the contract keeps of its own: whether the owner closed the webview, the hosts filtered
  // and the ids of the document-created scripts handed out. Shared with completions in flight.
  std::shared_ptr<Ledger> ledger_;
};

struct EnvironmentOptions {
  std::string userDataFolder;    // made when missing
  std::string browserArguments;  // one text, split like a command line (double quotes group)
  std::string browserPath = "/usr/bin/chromium";
  std::string browserLog;        // where the browser's own output goes; empty: discarded
};

class Environment {
 public:
  virtual ~Environment() = default;
  // Makes a webview; the completion gets it ready for use (or a failure and null).
  virtual void createWebview(std::function<void(Result, std::shared_ptr<Webview>)> done) = 0;
  // Called (through the executor) when the browser ends without being asked to.
  virtual void setBrowserExitedHandler(std::function<void(const std::string& reason)> handler) = 0;
  virtual bool browserAlive() const = 0;
  virtual std::string browserVersion() const = 0;
  // Marks a path prefix ("/getimage") whose requests may carry large bodies either way, on every
  // host the webviews filter. The owner's request and reply objects are the same for them; the
  // engine may carry them on another road. Letter case is ignored; the prefix starts with "/" and
  // holds no "?", "#", blank or control character (`invalidArgument` otherwise).
  Result addLargeContentPath(const std::string& prefix);
  // Ends the browser and everything in it. The destructor does the same.
  virtual void close() = 0;

 protected:
  // A valid prefix, lower-cased.
  virtual Result addLargeContentPathImpl(const std::string& prefix) = 0;
};

using EnvironmentCompletion =
    std::function<void(Result, std::shared_ptr<Environment>, const std::string& error)>;

class Engine {
 public:
  virtual ~Engine() = default;
  virtual void createEnvironment(EnvironmentOptions options, Executor executor,
                                 EnvironmentCompletion done) = 0;
};

// --- helpers shared by the engines ---

// Makes a reply valid for HTTP: a status of 0 stays 0 (a failure); the reason phrase and the
// header values are made safe (`httpSafeText`: control characters become spaces, non-ASCII
// characters "?") and lose the blanks at both ends; an empty reason becomes the standard phrase
// of the code (`statusReasonPhrase`); header names that are not HTTP tokens are dropped.
void sanitizeResponse(Response& response);
// Splits a command line: blanks separate, double quotes group and are removed.
std::vector<std::string> splitArguments(const std::string& text);

}  // namespace desk::web
