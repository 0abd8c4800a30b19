// Many pictures converted through the page's batch road, timed: the real program in Chromium, its
// editor page opening pages/convert.js, WebP at a quality (or any other format the dialog offers,
// named as its list names it, "png", "targa", ..., with the dialog's own options), resized to fit a
// box, every conversion a "/getimage" convert job on the request workers.
//   image_endpoints_convert_bench <out folder> <picture>... [--size 1920] [--quality 80] [--format webp]
// Prints the time from Convert to the last file written (and how many were written). run.sh
// times vipsthumbnail and mogrify over the same files beside it. Build without sanitizers (see
// run.sh); librastcore.so and resource.dat must lie beside the executable.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "desk/web/engine.h"
#include "libdispatch/src/dispatch.h"
#include "src/startup.h"
#include "zrkwebview/app/app.h"
#include "zrkwebview/webview/zrk-webview.h"
#include "zrkwebview/window/window.h"

using json = nlohmann::json;
using namespace std::chrono_literals;

namespace {

// The main window's page script's value as JSON ("" on failure), run on the UI thread.
std::string evaluate(const std::string& script) {
  auto done = std::make_shared<std::promise<std::string>>();
  auto result = done->get_future();
  dispatch_async(dispatch_get_main_queue(), [script, done] {
    auto window = zrk::App::instance()->findWindow("mainwindow");
    auto webview = window ? std::dynamic_pointer_cast<zrk::ZrkWebview>(window->webviewAt(0)) : nullptr;
    auto view = webview ? webview->engineView() : nullptr;
    if (!view) return done->set_value("");
    view->executeScript(script, [done](desk::web::Result r, const std::string& value) {
      done->set_value(r == desk::web::Result::ok ? value : "");
    });
  });
  if (result.wait_for(20s) != std::future_status::ready) return "";
  return result.get();
}

std::string waitForValue(const std::string& script, std::initializer_list<const char*> values,
                         std::chrono::seconds limit = 120s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  std::string value;
  while (std::chrono::steady_clock::now() < deadline) {
    if (dispatch_get_main_queue() && zrk::App::instance() && zrk::App::instance()->findWindow("mainwindow")) {
      value = evaluate(script);
      for (const char* v : values) {
        if (value == v) return value;
      }
    }
    std::this_thread::sleep_for(50ms);
  }
  return value;
}

}  // namespace

int main(int argc, char** argv) {
  std::string out;
  std::vector<std::string> files;
  int size = 1920, quality = 80;
  std::string format = "webp";
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--size" && i + 1 < argc) {
      size = std::atoi(argv[++i]);
    } else if (a == "--quality" && i + 1 < argc) {
      quality = std::atoi(argv[++i]);
    } else if (a == "--format" && i + 1 < argc) {
      format = argv[++i];
    } else if (out.empty()) {
      out = std::filesystem::absolute(a).string();
    } else {
      files.push_back(std::filesystem::absolute(a).string());
    }
  }
  if (out.empty() || files.empty() || format.empty() ||
      format.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789") != std::string::npos) {
    std::fprintf(stderr, "usage: %s <out folder> <picture>... [--size N] [--quality Q] [--format webp]\n", argv[0]);
    return 2;
  }
  std::filesystem::remove_all(out);
  std::filesystem::create_directories(out);
  std::string run = "/tmp/pel-convert-bench-XXXXXX";
  if (::mkdtemp(run.data()) == nullptr) return 1;
  std::filesystem::create_directory(run + "/run");
  std::filesystem::permissions(run + "/run", std::filesystem::perms::owner_all);
  ::setenv("XDG_RUNTIME_DIR", (run + "/run").c_str(), 1);
  ::setenv("XDG_DATA_HOME", (run + "/data").c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", (run + "/config").c_str(), 1);

  double ms = -1;
  std::string state, result;
  std::thread driver([&] {
    waitForValue("document.body && document.body.dataset.state || ''", {"\"loaded\"", "\"error\""});
    evaluate("import('./convert.js').then(m => m.openConvert({ paths: " + json(files).dump() + ", folder: " +
             json(out).dump() + " })); 1");
    const char* dialogState = "(document.getElementById('pelmora-convert') || {dataset: {}}).dataset.state || ''";
    waitForValue(dialogState, {"\"ready\""}, 120s);
    evaluate("(() => { const d = document.getElementById('pelmora-convert'); const f = d.querySelector('.format');"
             " f.value = '" + format + "'; f.dispatchEvent(new Event('change')); return 1; })()");
    // WebP's options are its quality; PNG's its compression, left at the dialog's own; others
    // have none, or keep the dialog's own.
    if (format == "webp" || format == "png") {
      const std::string option = format == "webp" ? ".quality" : ".compression";
      waitForValue("!!document.querySelector('#pelmora-convert " + option + "')", {"true"}, 60s);
    } else {
      std::this_thread::sleep_for(500ms);  // (the options of the format chosen, read as it comes)
    }
    const std::string setQuality =
        format == "webp" ? " d.querySelector('.quality').value = '" + std::to_string(quality) + "';" : "";
    const auto start = std::chrono::steady_clock::now();
    evaluate("(() => { const d = document.getElementById('pelmora-convert');" + setQuality +
             " d.querySelector('.resize').checked = true;"
             " d.querySelector('.width').value = d.querySelector('.height').value = '" + std::to_string(size) + "';"
             " d.querySelector('.start').click(); return 1; })()");
    state = waitForValue(dialogState, {"\"finished\"", "\"cancelled\""}, 3600s);
    ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    result = evaluate("document.querySelector('#pelmora-convert .result').textContent");
    zrk::App::instance()->quit(0);
  });
  const int code = runApplication([](zrk::WindowOptions&) { return configureApplication(); },
                                  [](std::shared_ptr<zrk::App> app) { app->clearWindows(); },
                                  [&] { return std::vector<std::string>{"pelmora", "-edit", files[0]}; });
  driver.join();
  if (auto env = zrk::currentWebEnvironment()) env->close();
  std::error_code ignored;
  std::filesystem::remove_all(run, ignored);
  const std::string what = format == "webp" ? "WebP Q" + std::to_string(quality) : format;
  std::printf("page batch: %zu files to %s fitting %dx%d: %.0f ms (%s %s)\n", files.size(), what.c_str(), size, size,
              ms, state.c_str(), result.c_str());
  return code == 0 && state == "\"finished\"" ? 0 : 1;
}
