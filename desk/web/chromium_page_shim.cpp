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

ShimReport readShimReport(const std::string& payload) {
  ShimReport report;
  if (payload.empty()) return report;
  const std::string rest = payload.substr(1);
  switch (payload[0]) {
    case 's':
      report.kind = ShimReport::Kind::message;
      report.message.isString = true;
      report.message.text = rest;
      report.message.json = devtools::dumpJson(devtools::json(rest));
      break;
    case 'j':
      report.kind = ShimReport::Kind::message;
      report.message.json = rest;
      break;
    case 't':
      report.kind = ShimReport::Kind::title;
      report.text = rest;
      break;
    case 'n':
      report.kind = ShimReport::Kind::fileNavigation;
      report.text = rest;
      break;
    default:
      break;
  }
  return report;
}

}  // namespace desk::web
