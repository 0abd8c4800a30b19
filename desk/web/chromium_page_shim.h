// The scripts that run first in every document of a Chromium page. The page shim gives the page
// `window.chrome.webview` (page messages both ways) and reports the document's title and the
// file: navigations it stopped, all through one binding. The dialog script asks the page's alert,
// confirm and prompt of the engine, over a request the engine answers itself.
#pragma once

#include <string>

#include "desk/web/devtools_pipe.h"
#include "desk/web/engine.h"

namespace desk::web {

// The name of the binding behind the shim; the shim removes it from the page.
inline constexpr char kShimBinding[] = "__deskWebPost";
// The shim's source (it names the binding above).
extern const char kPageShim[];

// What one call of the binding reported.
struct ShimReport {
  enum class Kind { none, message, title, fileNavigation };
  Kind kind = Kind::none;
  WebMessage message;  // kind message
  std::string text;    // the title, or the URL of the stopped navigation
};
ShimReport readShimReport(const std::string& payload);

// The path a page's alert, confirm and prompt ask the engine on (a synchronous request the
// engine answers itself, on the document's origin): the browser then shows no dialog of its
// own. No request to it ever reaches the owner's request handling. Documents without an origin
// of their own ask on `kDialogOrigin`, a host that never resolves.
inline constexpr const char* kDialogPath = "/.desk-script-dialog";
inline constexpr const char* kDialogOrigin = "https://desk-script-dialog.invalid";

// The dialog script's source, with its path and host.
std::string dialogScript();
// The interception of the dialog script's questions, on every origin.
devtools::json dialogPattern();
// Whether a request is a dialog script's question: its path is the dialog path.
bool isDialogRequest(const std::string& url);
// Reads a dialog script's question (a POST of JSON with its kind, message, text and document);
// false for anything else.
bool readDialogQuestion(const Request& request, ScriptDialogOpening& opening);
// The answer to a dialog script's question: what the page's function returns.
std::string dialogAnswer(bool accept, const std::string& text);
// Headers of every reply to a dialog script's request, read by documents of any origin (those
// without one ask the engine's own host).
Headers dialogHeaders(const char* type);

}  // namespace desk::web
