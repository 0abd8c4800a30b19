/*
 * Holds the two scripts a page is given before its own code runs, and the C++ ends that understand
 * what they send. The page shim posts strings through its binding, each led by a one-letter tag
 * that readShimReport turns into a typed report. The dialog script sends a synchronous POST
 * instead: dialogPattern makes the browser pause it, isDialogRequest tells it from other requests,
 * readDialogQuestion decodes its body, and dialogAnswer with dialogHeaders forms the reply the
 * page is blocked on. The functions share no state, but the tags, the JSON field names and the
 * dialog path must agree between script and C++.
 */
#include "desk/web/chromium_page_shim.h"

#include "desk/web/devtools_pipe.h"

namespace desk::web {

// Gives pages window.chrome.webview: postMessage (a string, or any JSON value) and "message"
// listeners. Runs first in every document, top frame only.
const char kPageShim[] = R"JS((() => {
  const name = '__deskWebPost';
  let post = globalThis[name];
  if (typeof post === 'function') {
    try { delete globalThis[name]; } catch (e) {}
  } else {
    post = (text) => globalThis[name](text);
  }
  if (window !== window.top) return;
  const target = new EventTarget();
  const webview = {
    postMessage(message) {
      if (typeof message === 'string') return void post('s' + message);
      const text = JSON.stringify(message);
      post('j' + (text === undefined ? 'null' : text));
    },
    addEventListener(type, listener, options) { target.addEventListener(type, listener, options); },
    removeEventListener(type, listener, options) { target.removeEventListener(type, listener, options); },
  };
  Object.defineProperty(webview, '__deskWebDeliver', {
    value: (data) => { target.dispatchEvent(new MessageEvent('message', { data })); },
  });
  const chrome = globalThis.chrome || (globalThis.chrome = {});
  Object.defineProperty(chrome, 'webview', { value: webview, enumerable: true });
  // The document's title, reported when it is first known and whenever it changes.
  let title = null;
  const report = () => {
    const now = document.title;
    if (now !== title) { title = now; post('t' + now); }
  };
  new MutationObserver(report).observe(document, { subtree: true, childList: true, characterData: true });
  document.addEventListener('DOMContentLoaded', report);
  // The browser does not load file: URLs into a page of the web, but it replaces the page with a
  // blank one instead of keeping it; such navigations are stopped here and reported.
  if (globalThis.navigation) {
    navigation.addEventListener('navigate', (e) => {
      if (e.cancelable && /^file:/i.test(e.destination.url)) {
        e.preventDefault();
        post('n' + e.destination.url);
      }
    });
  }
})();)JS";

// Splits the payload into its tag and the rest, which is taken verbatim. "shi" gives the string
// message hi, while an empty payload or an unknown tag leaves the kind at none.
ShimReport readShimReport(const std::string& payload) {
  ShimReport report;
  // Must come before substr(1), which throws on an empty string.
  if (payload.empty()) return report;
  const std::string rest = payload.substr(1);
  switch (payload[0]) {
    case 's':
      report.kind = ShimReport::Kind::message;
      report.message.isString = true;
      report.message.text = rest;
      // A string message fills both forms: the text hi also becomes "hi" with its quotes, so a
      // reader of json gets a valid value either way.
      report.message.json = devtools::dumpJson(devtools::json(rest));
      break;
    case 'j':
      report.kind = ShimReport::Kind::message;
      // Already JSON text from the page's JSON.stringify, passed on without being parsed here;
      // undefined arrives as null.
      report.message.json = rest;
      break;
    case 't':
      report.kind = ShimReport::Kind::title;
      // May be empty: the shim's remembered title starts as null, so an untitled document still
      // reports a lone "t".
      report.text = rest;
      break;
    case 'n':
      report.kind = ShimReport::Kind::fileNavigation;
      // The shim cancelled this navigation before posting, so the page is still on its old
      // document.
      report.text = rest;
      break;
    default:
      break;
  }
  return report;
}

namespace {

// Runs first in every document: the page's alert, confirm and prompt ask the engine with a
// synchronous request, which the engine holds until the owner answers; the page waits for it as
// for the browser's own dialog. The request goes to the document's own origin, or, for one
// without (data:, sandboxed, file:), to a host that only the engine answers (a request the
// page's rules allow). Where no such request can be made (a document going away, a policy
// that forbids it) the browser's own functions are used.
const char kDialogScript[] = R"JS((() => {
  const key = Symbol.for('desk.scriptDialogs');
  if (window[key]) return;
  Object.defineProperty(window, key, { value: true });
  const apply = Reflect.apply, stringify = JSON.stringify, parse = JSON.parse, Request = XMLHttpRequest;
  const proto = Request.prototype, open = proto.open, send = proto.send;
  const status = Object.getOwnPropertyDescriptor(proto, 'status').get;
  const responseText = Object.getOwnPropertyDescriptor(proto, 'responseText').get;
  const test = RegExp.prototype.test, scheme = /^https?:\/\//;
  const own = { alert: window.alert, confirm: window.confirm, prompt: window.prompt };
  const ask = (kind, message, text) => {
    try {
      const origin = location.origin, url = location.href;
      const base = apply(test, scheme, [origin]) ? origin : '__HOST__';
      const r = new Request();
      apply(open, r, ['POST', base + '__PATH__', false]);
      apply(send, r, [stringify({ kind, message, text, url })]);
      if (apply(status, r, []) !== 200) return null;
      const answer = parse(apply(responseText, r, []));
      return answer && typeof answer === 'object' ? answer : null;
    } catch (e) {
      return null;
    }
  };
  const text = (args, i) => args.length > i && args[i] !== undefined ? `${args[i]}` : '';
  window.alert = function alert() {
    const message = text(arguments, 0);
    if (!ask('alert', message, '')) return apply(own.alert, this, arguments);
  };
  window.confirm = function confirm() {
    const message = text(arguments, 0);
    const answer = ask('confirm', message, '');
    return answer ? answer.accept === true : apply(own.confirm, this, arguments);
  };
  window.prompt = function prompt() {
    const message = text(arguments, 0), value = text(arguments, 1);
    const answer = ask('prompt', message, value);
    if (!answer) return apply(own.prompt, this, arguments);
    return answer.accept === true ? `${answer.text ?? ''}` : null;
  };
})();)JS";

}  // namespace

// Each mark stands once in the source, inside a single-quoted JavaScript string, so the path and
// host must hold no quote or backslash. A mark missing from the source would make replace throw,
// as find would return npos.
std::string dialogScript() {
  std::string script = kDialogScript;
  const std::string mark = "__PATH__";
  script.replace(script.find(mark), mark.size(), kDialogPath);
  const std::string host = "__HOST__";
  script.replace(script.find(host), host.size(), kDialogOrigin);
  return script;
}

devtools::json dialogPattern() {
  // The leading star covers any origin and the trailing one a query. That also matches longer
  // paths that merely contain the dialog path, so a paused request still needs isDialogRequest.
  return {{"urlPattern", std::string("*") + kDialogPath + "*"}, {"requestStage", "Request"}};
}

// Compares the whole path, without query or fragment. For scheme https, host h and query ?x, p is
// 5, start 9 and end 29, so exactly the 20 characters of the dialog path are compared.
bool isDialogRequest(const std::string& url) {
  size_t p = url.find("://");
  if (p == std::string::npos) return false;
  size_t start = url.find('/', p + 3);
  if (start == std::string::npos) return false;
  size_t end = url.find_first_of("?#", start);
  return url.compare(start, end == std::string::npos ? std::string::npos : end - start, kDialogPath) == 0;
}

// The script takes any object as an answer and otherwise falls back to the browser's own dialog.
// With accept false, confirm returns false and prompt returns null; text matters only to an
// accepted prompt.
std::string dialogAnswer(bool accept, const std::string& text) {
  return devtools::dumpJson(devtools::json{{"accept", accept}, {"text", text}});
}

Headers dialogHeaders(const char* type) {
  // Without the allow-origin header, a document asking on kDialogOrigin could not read the reply,
  // and its script would open the browser's own dialog.
  return {{"Content-Type", type}, {"Cache-Control", "no-store"}, {"Access-Control-Allow-Origin", "*"}};
}

bool readDialogQuestion(const Request& request, ScriptDialogOpening& opening) {
  using devtools::json, devtools::stringOr;
  // Parsing with exceptions off yields a discarded value for malformed text; like the null used
  // for other methods, it is no object, so kind stays empty.
  json question = request.method == "POST" ? json::parse(request.body, nullptr, false) : json();
  std::string kind = question.is_object() ? stringOr(question, "kind") : "";
  // Checked before anything is written, so opening is untouched when this returns false.
  if (kind != "alert" && kind != "confirm" && kind != "prompt") return false;
  opening.kind = kind == "confirm"  ? ScriptDialogKind::confirm
                 : kind == "prompt" ? ScriptDialogKind::prompt
                                    : ScriptDialogKind::alert;
  opening.message = stringOr(question, "message");
  opening.defaultText = stringOr(question, "text");
  opening.url = stringOr(question, "url");
  return true;
}

}  // namespace desk::web
