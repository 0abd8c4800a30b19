// From main.w in the real Chromium: "set_size" then "outer_size" on the page's own window, beside
// two calls of a no-op plugin command on the same road (a fetch of "/plugin" from the page, the
// plugin request queue, the registry, the reply). The two sides alternate in rounds inside one
// page script, so both meet the same load.
//
//   build/bin/window_plugin_bench [pairs per round] [rounds] [same]
// "same" asks for the size the window already has, to tell the call's cost from the resize's.
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "desk/types.h"
#include "desk/window/message.h"
#include "desk/window/thread.h"
#include "desk/window/window.h"
#include "libdispatch/src/dispatch.h"
#include "src/bundle-handler.h"
#include "src/resource-bundle.h"
#include "zrkwebview/app/app.h"
#include "zrkwebview/app/configuration.h"
#include "zrkwebview/http/http-responses.h"
#include "zrkwebview/plugin/plugin.h"
#include "zrkwebview/webview/zrk-webview.h"
#include "zrkwebview/window/win-window.h"

using namespace std::chrono_literals;
using nlohmann::json;

namespace {

// Serves the UI thread's queue without sleeping between messages, so a call that crosses to the
// UI thread is answered as soon as it is posted.
bool pumpUntil(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  // The condition is tested before any waiting, then again after each batch of messages. The limit
  // is looked at only between batches, so a slow condition or handler can overrun it.
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    // No handles are waited for, only messages. The 20 ms timeout makes the condition get another
    // look even when no message comes.
    desk::MsgWaitForMultipleObjects(0, nullptr, 0, 20, desk::QS_ALLINPUT);
    desk::MSG msg;
    // The queue is emptied before the next wait, so no message that has already arrived is left
    // lying until another one comes.
    while (desk::PeekMessage(&msg, nullptr, 0, 0, desk::PM_REMOVE)) {
      desk::TranslateMessage(&msg);
      desk::DispatchMessage(&msg);
    }
  }
  return true;
}

// The least a plugin command can be: an empty JSON answer.
class NoopPlugin : public zrk::plugin::Plugin {
 public:
  std::shared_ptr<Vesk::TObject> invoke(const std::string&, zrk::Webview*,
                                        http::HttpResponseConnection*, http::HttpRequest*,
                                        const json&) override {
    // The event name and body are ignored, so the script's events "a" and "b" cost the same.
    return std::make_shared<http::HttpMimeResponse>("{}", "application/json");
  }
};

std::string benchScript(const std::string& label, int pairs, int rounds, bool sameSize) {
  // The script leaves its result in window.__bench, which stays null until the rounds end or a
  // call fails. Calls are awaited one by one, and each round's time is divided by the pairs: 500
  // ms for 200 pairs gives 2.5 ms. The width is 800 + (i & 1), so 800 and 801 take turns within a
  // round and each step is a real resize; with sameSize the mask is 0 and the width stays 800. The
  // closing 0 makes the script's own value a plain number instead of a promise.
  return R"JS(
window.__bench = null;
(async () => {
  const call = (name, event, body) => fetch('/plugin?name=' + name + '&event=' + event, {
      method: 'POST', headers: {'Content-Type': 'application/json'}, body: JSON.stringify(body)})
    .then(r => { if (!r.ok) throw new Error(name + ' ' + event + ': ' + r.status); return r.text(); });
  const label = )JS" + json(label).dump() + R"JS(;
  const window2 = async (i) => {
    await call('window', 'set_size', {label, value: {Physical: {width: 800 + (i & )JS" + std::string(sameSize ? "0" : "1") + R"JS(), height: 600}}});
    await call('window', 'outer_size', {label});
  };
  const noop2 = async () => { await call('noop', 'a', {label}); await call('noop', 'b', {label}); };
  try {
    for (let i = 0; i < 20; ++i) { await window2(i); await noop2(); }  // warm-up
    const ours = [], peer = [];
    for (let r = 0; r < )JS" + std::to_string(rounds) + R"JS(; ++r) {
      let t = performance.now();
      for (let i = 0; i < )JS" + std::to_string(pairs) + R"JS(; ++i) await window2(i);
      ours.push((performance.now() - t) / )JS" + std::to_string(pairs) + R"JS();
      t = performance.now();
      for (let i = 0; i < )JS" + std::to_string(pairs) + R"JS(; ++i) await noop2();
      peer.push((performance.now() - t) / )JS" + std::to_string(pairs) + R"JS();
    }
    window.__bench = {ours, peer};
  } catch (e) { window.__bench = {error: String(e)}; }
})();
0)JS";
}

// Works on its own copy, so the caller's rounds keep their order. An even count gives the upper of
// the two middle values: 1, 2, 3, 4 gives 3. An empty list gives 0.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  // Text that is not a number reads as 0 and is raised to 1, so the divisions by pairs in the
  // script never divide by zero.
  const int pairs = argc > 1 ? std::max(1, atoi(argv[1])) : 200;
  const int rounds = argc > 2 ? std::max(1, atoi(argv[2])) : 7;
  const bool sameSize = argc > 3 && std::string(argv[3]) == "same";
  // This thread is the one that runs pumpUntil, so it is named as the UI thread before any window
  // exists.
  desk::setUiThreadId(desk::GetCurrentThreadId());
  dispatch_init();
  const char* tmp = getenv("TMPDIR");
  std::string folder = std::string(tmp && *tmp ? tmp : "/tmp") + "/window-plugin-bench-XXXXXX";
  // mkdtemp replaces the X's inside the string itself, so from here on folder holds the real path.
  if (!mkdtemp(folder.data())) return 1;
  setenv("XDG_DATA_HOME", folder.c_str(), 1);
  installSignatureVerifier();
  if (!loadResourceBundle(PEL_BUNDLE_FILE, "morapel")) return fprintf(stderr, "no bundle\n"), 1;
  http::registerBundleHandler();
  zrk::registerBuiltinPlugins();
  auto noop = std::make_shared<NoopPlugin>();
  // Must match the name that the script's fetch puts in its query.
  noop->setName("noop");
  zrk::plugin::PluginRegistry::add(noop);
  zrk::setWebEngine(nullptr);
  zrk::installZrkWebviewMaker();

  const std::string label = "bench";
  auto window = zrk::createWindow(zrk::App::instance().get(), label,
                                  std::string("https://") + zrk::kAppDomain + "/main.w", {});
  if (!window) return fprintf(stderr, "no window\n"), 1;
  std::shared_ptr<zrk::ZrkWebview> webview;
  // The result comes back as JSON, so the page's word ready is compared with its quotes. Until the
  // webview is found the test stops short of using it.
  if (!pumpUntil([&] {
        webview = std::dynamic_pointer_cast<zrk::ZrkWebview>(window->findWebview("main_webview"));
        return webview && webview->evaluateScriptSync("document.body && document.body.dataset.state") ==
                              "\"ready\"";
      }, 60s))
    return fprintf(stderr, "main.w did not load\n"), 1;

  // This only starts the rounds: the async function goes on after the call returns, and the loop
  // below watches for its result.
  webview->evaluateScriptSync(benchScript(label, pairs, rounds, sameSize));
  std::string value = "null";
  auto lastLook = std::chrono::steady_clock::now();
  pumpUntil([&] {
    // Looks at most four times a second, so that the polling itself adds little load to the calls
    // being timed.
    if (std::chrono::steady_clock::now() - lastLook < 250ms) return false;
    lastLook = std::chrono::steady_clock::now();
    value = webview->evaluateScriptSync("JSON.stringify(window.__bench)");
    // Unfinished rounds show up as the text null, with or without the quotes of a JSON string.
    return value != "null" && value != "\"null\"" && !value.empty();
  }, 300s);
  int rc = 0;
  try {
    json outer = json::parse(value);
    // JSON.stringify makes a string and the evaluation encodes it once more, so a string is parsed
    // a second time to reach the object.
    json result = outer.is_string() ? json::parse(outer.get<std::string>()) : outer;
    if (result.contains("error")) {
      fprintf(stderr, "%s\n", result["error"].dump().c_str());
      rc = 1;
    } else {
      const auto ours = result["ours"].get<std::vector<double>>();
      const auto peer = result["peer"].get<std::vector<double>>();
      for (size_t i = 0; i < ours.size(); ++i)
        printf("round %zu: set_size + outer_size %.3f ms, two no-op calls %.3f ms\n", i + 1, ours[i], peer[i]);
      const double o = median(ours), p = median(peer);
      printf("median of %d rounds of %d pairs: set_size + outer_size %.3f ms, two no-op calls %.3f ms\n",
             rounds, pairs, o, p);
      // The floor of 1e-9 avoids a division by zero. For example, 2.6 ms against 2.0 ms prints
      // 1.30x. The ratio is only printed; it does not change the exit code.
      printf("ratio: %.2fx (target <= 1.3x)\n", o / std::max(p, 1e-9));
    }
  } catch (const std::exception& e) {
    // A timeout ends here too: value still holds null, which has no "ours" list, so reading it as
    // a vector throws.
    fprintf(stderr, "no result (%s): %s\n", e.what(), value.c_str());
    rc = 1;
  }
  zrk::App::instance()->clearWindows();
  // The condition is never true, so this serves the queue for the full 100 ms, letting messages
  // from the closing windows run before the environment is closed.
  pumpUntil([] { return false; }, 100ms);
  if (auto env = zrk::currentWebEnvironment()) env->close();
  zrk::setWebEngine(nullptr);
  std::error_code ec;
  // Removed last, after the environment was told to close. The error code form does not throw, so
  // a failed removal leaves the result as it was.
  std::filesystem::remove_all(folder, ec);
  return rc;
}
