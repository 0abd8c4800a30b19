// What the Chromium tests of the program share: the main window's page, reached from a thread
// beside the UI thread, and the names every such test uses (`using namespace pel::test::pages;`).
#pragma once

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "desk/testing/test_services.h"
#include "desk/web/engine.h"
#include "src/codec-library.h"
#include "libdispatch/src/dispatch.h"
#include "src/startup.h"
#include "zrkwebview/app/app.h"
#include "zrkwebview/webview/zrk-webview.h"
#include "zrkwebview/window/window.h"

namespace pel::test {

using namespace std::chrono_literals;

// What the pages read of the command line (the `app` plugin's get_args) while runProgram runs.
enum class PagesRead { TheTestsOwn, ThisCommandLine };

// Runs the program as `commandLine` starts it, until a test's driver thread has it quit; its exit
// code.
inline int runProgram(const std::vector<std::string>& commandLine, PagesRead pagesRead = PagesRead::TheTestsOwn) {
  const bool pagesReadIt = pagesRead == PagesRead::ThisCommandLine;
  if (pagesReadIt) desk::test::setCommandLineArguments(commandLine);
  const int code = runApplication([](zrk::WindowOptions&) { return configureApplication(); },
                                  [](std::shared_ptr<zrk::App> app) { app->clearWindows(); },
                                  [&] { return commandLine; });
  if (pagesReadIt) desk::test::setCommandLineArguments(std::nullopt);
  return code;
}

// The engine view of a window (the main window's unless named), once there is one.
inline std::shared_ptr<desk::web::Webview> engineView(const std::string& label = "mainwindow") {
  auto window = zrk::App::instance()->findWindow(label);
  if (!window) return nullptr;
  auto webview = std::dynamic_pointer_cast<zrk::ZrkWebview>(window->webviewAt(0));
  return webview ? webview->engineView() : nullptr;
}

// Runs a script in the page of a window (the main window's unless named), on the UI thread; its
// value as JSON, "" on failure.
inline std::string evaluate(const std::string& script, const std::string& label = "mainwindow") {
  auto done = std::make_shared<std::promise<std::string>>();
  auto result = done->get_future();
  dispatch_async(dispatch_get_main_queue(), [script, label, done] {
    auto view = engineView(label);
    if (!view) return done->set_value("");
    view->executeScript(script, [done](desk::web::Result r, const std::string& value) {
      done->set_value(r == desk::web::Result::ok ? value : "");
    });
  });
  if (result.wait_for(20s) != std::future_status::ready) return "";
  return result.get();
}

inline std::string capture() {
  auto done = std::make_shared<std::promise<std::string>>();
  auto result = done->get_future();
  dispatch_async(dispatch_get_main_queue(), [done] {
    auto view = engineView();
    if (!view) return done->set_value("");
    view->capturePng([done](desk::web::Result r, const std::string& png) {
      done->set_value(r == desk::web::Result::ok ? png : "");
    });
  });
  if (result.wait_for(30s) != std::future_status::ready) return "";
  return result.get();
}

// Polls the page (the main window's unless named) until `script` gives one of the values (JSON
// texts); the last value seen.
inline std::string waitForValue(const std::string& script, std::initializer_list<const char*> values,
                                std::chrono::seconds limit = std::chrono::seconds(120),
                                const std::string& label = "mainwindow") {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  std::string value;
  while (std::chrono::steady_clock::now() < deadline) {
    if (dispatch_get_main_queue() && engineView(label)) {
      value = evaluate(script, label);
      for (const char* v : values) {
        if (value == v) return value;
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  return value;
}

// Makes the run's own folder from `pattern` (ending in XXXXXX, filled in) with the program's
// runtime folder (owner only) and data folder under it, and points the program at them; false
// when no folder could be made.
inline bool makeRunFolders(std::string& pattern) {
  if (::mkdtemp(pattern.data()) == nullptr) return false;
  std::filesystem::create_directory(pattern + "/run");
  std::filesystem::permissions(pattern + "/run", std::filesystem::perms::owner_all);
  ::setenv("XDG_RUNTIME_DIR", (pattern + "/run").c_str(), 1);
  ::setenv("XDG_DATA_HOME", (pattern + "/data").c_str(), 1);
  return true;
}

// The page's state as its body names it ("" before there is a body).
inline constexpr char kState[] = "document.body && document.body.dataset.state || ''";

// Writes a w by h RGB picture with a pattern of its own size through the codec library.
inline void makePicture(const std::string& path, int w, int h) {
  std::vector<unsigned char> pixels(static_cast<size_t>(w) * h * 3);
  for (size_t i = 0; i < pixels.size(); ++i) pixels[i] = static_cast<unsigned char>(i * 7);
  const std::string spec =
      nlohmann::json{{"width", w}, {"height", h}, {"nchannels", 3}, {"format", "uint8"}}.dump();
  auto& codec = zrk::CodecLibrary::instance();
  ASSERT_TRUE(codec.outputImage(path.c_str(), spec.c_str(), pixels.data(),
                                static_cast<int32_t>(pixels.size()), "{}"))
      << codec.getLastError();
}

// What a shell command prints on its standard output.
inline std::string commandOutput(const std::string& command) {
  std::string out;
  if (FILE* pipe = ::popen(command.c_str(), "r")) {
    char buffer[4096];
    size_t n = 0;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
    ::pclose(pipe);
  }
  return out;
}

// `text` as one word of a shell command.
inline std::string shellQuoted(const std::string& text) {
  std::string q = "'";
  for (char c : text) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

// The names a test of the program's pages writes with: `using namespace pel::test::pages;`.
namespace pages {
using json = nlohmann::json;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using pel::test::commandOutput;
using pel::test::evaluate;
using pel::test::kState;
using pel::test::shellQuoted;
using pel::test::waitForValue;
}  // namespace pages

}  // namespace pel::test
