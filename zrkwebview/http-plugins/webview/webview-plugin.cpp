/*
 * Answers page commands that create a webview in a labelled window or act on one that already
 * exists. invoke resolves both labels first, then runs the command from a table of lambdas built
 * for that one call, which work on the resolved webview and turn its answers into replies. Helpers
 * read the request values and throw when a position or size is unusable; invoke turns that into a
 * 400. Closing a webview and asking whether its developer tools are enabled go through onUiThread,
 * which blocks until the work is done.
 */
#include "zrkwebview/http-plugins/webview/webview-plugin.h"

#include <cmath>
#include <cstdint>
#include <exception>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "libdispatch/src/dispatch.h"
#include "zrkwebview/app/app.h"
#include "zrkwebview/http-plugins/payload.h"
#include "zrkwebview/http-plugins/replies.h"
#include "zrkwebview/util/timers.h"
#include "zrkwebview/webview/webview.h"
#include "zrkwebview/window/win-window.h"
#include "zrkwebview/window/window.h"

namespace zrk::plugin {

namespace {

using json = nlohmann::json;

// Runs `work` on the UI thread and waits for it (inline on the UI thread itself). Without a main
// queue the work runs on the calling thread.
void onUiThread(const std::function<void()>& work) {
  // A synchronous dispatch to the main queue from the main thread would wait for itself and
  // deadlock, so the work runs inline there.
  if (isMainThread()) {
    work();
    return;
  }
  dispatch_queue_t main = dispatch_get_main_queue();
  if (main == nullptr) {
    work();
    return;
  }
  // The wait lets callers pass lambdas that capture locals by reference: the work has ended before
  // those locals go away, and a result it wrote can be read right after.
  dispatch_sync(main, work);
}

// The member "Logical", else "Physical", of a position or size value; throws `missing` without a
// value and "Invalid position type" with neither member.
std::pair<float, float> pairOf(const json& body, const char* missing, const char* first,
                               const char* second) {
  const json* value = payload::member(body, "value");
  if (value == nullptr) throw std::invalid_argument(missing);
  // Logical wins when a page sends both members. The choice decides where the two numbers are read
  // from; no scale factor is applied here.
  const json* chosen = payload::member(*value, "Logical");
  if (chosen == nullptr) chosen = payload::member(*value, "Physical");
  if (chosen == nullptr) throw std::invalid_argument("Invalid position type");
  // A missing coordinate counts as 0 and is no error: a value of {"Physical": {"x": 10}} gives the
  // pair 10 and 0.
  return {payload::coordinate(*chosen, first).value_or(0.0f),
          payload::coordinate(*chosen, second).value_or(0.0f)};
}

// A float of the webview's bounds as a signed whole number (a fraction cut off).
int64_t wholeOf(float value) {
  // Converting NaN to an integer is undefined, so it is answered as 0 before the cast.
  if (std::isnan(value)) return 0;
  // The cut goes toward zero on both sides: 12.7 becomes 12 and -7.9 becomes -7.
  return static_cast<int64_t>(std::trunc(static_cast<double>(value)));
}

// This is the one command that runs without an existing webview, so an empty webview label is not
// refused by invoke and is passed on as it is.
replies::Reply create(const json& body, const std::string& windowLabel, const std::string& label) {
  const json* options = payload::member(body, "options");
  WebviewOptions record = WebviewPlugin::optionsFrom(options != nullptr ? *options : json());
  std::shared_ptr<Webview> made = createWebviewInWindow(windowLabel, label, std::move(record));
  if (!made) return replies::error(400, "Failed to create webview in window: " + windowLabel);
  // The label is read back from the new webview instead of echoing the request, so the page learns
  // the name the webview really has.
  return replies::json(made->label());
}

replies::Reply cancelRequests(const json& body, Webview& webview) {
  if (payload::arrayOf(body, "urls") != nullptr) {
    webview.cancelRequests(payload::stringsOf(body, "urls"));
  }
  // The answer says nothing about what was cancelled; pages do not read it.
  return replies::json(false);
}

}  // namespace

WebviewPlugin::WebviewPlugin() {
  name_ = "webview";
  description_ = "webview plugin";
  version_ = "1.0";
}

WebviewOptions WebviewPlugin::optionsFrom(const json& options) {
  WebviewOptions record;
  // Set before the page's value is read, so that a resizingMask in the options can replace it
  // further down.
  record.resizingMask = 18;
  // Fills one of two fields: a whole number goes to the numeric one, and text is tried when there
  // is no number. A width of 400 sets width, "50%" sets widthText, and with neither both keep
  // their defaults.
  auto place = [&](const char* key, std::optional<int32_t>& number, std::string& text) {
    if (auto n = payload::integer<int32_t>(options, key)) {
      number = *n;
    } else if (auto t = payload::stringOf(options, key)) {
      text = *t;
    }
  };
  place("x", record.x, record.xText);
  place("y", record.y, record.yText);
  place("width", record.width, record.widthText);
  place("height", record.height, record.heightText);
  record.transparent = payload::boolOr(options, "transparent", record.transparent);
  record.dragDropEnabled = payload::boolOr(options, "dragDropEnabled", record.dragDropEnabled);
  record.userAgent = payload::stringOr(options, "userAgent", record.userAgent);
  record.url = payload::stringOr(options, "url", record.url);
  if (auto mask = payload::integer<int32_t>(options, "resizingMask")) record.resizingMask = *mask;
  return record;
}

uint32_t WebviewPlugin::argbOf(const json& body) {
  // Wrapping keeps the bits of a colour sent as a signed number: -1 becomes 4294967295, where a
  // clamp to the unsigned range would give 0.
  return payload::wrapped32(body, "argb").value_or(0);
}

std::shared_ptr<Vesk::TObject> WebviewPlugin::invoke(const std::string& command,
                                                     zrk::Webview* caller,
                                                     http::HttpResponseConnection* connection,
                                                     http::HttpRequest* request,
                                                     const json& body) {
  (void)caller;
  (void)connection;
  const std::string windowLabel = payload::stringOr(body, "windowLabel");
  const std::string label = payload::stringOr(body, "label");
  if (windowLabel.empty()) return replies::error(400, "Parent window not specified.");
  try {
    std::shared_ptr<Window> window = App::instance()->findWindow(windowLabel);
    if (!window) return replies::error(400, "Window not found.");
    std::shared_ptr<Webview> webview;
    // The webview that create names need not exist yet, so the lookup is skipped and webview stays
    // null.
    if (command != "create") {
      if (label.empty()) return replies::error(400, "the given label of webview was empty.");
      webview = window->findWebview(label);
      if (!webview) return replies::error(400, "the given label of webview was not found.");
    }
    // The found webview stays alive for the whole call through this reference.
    Webview* target = webview.get();
    // The lambdas capture target and the labels by reference, so the table must not outlive this
    // call. For create target is null and its entry does not touch it; the other entries belong to
    // commands for which the lookup above succeeded.
    const CommandTable table{
        {"create", [&](const json& b, Webview*, http::HttpRequest*) {
           return create(b, windowLabel, label);
         }},
        {"close", [&](const json&, Webview*, http::HttpRequest*) {
           // The engine view is released on the UI thread, and the webview has left its
           // window's list when the page gets the answer.
           onUiThread([&] { target->close(); });
           return replies::yes();
         }},
        {"is_devtools_enabled", [&](const json&, Webview*, http::HttpRequest*) {
           bool enabled = false;
           onUiThread([&] { enabled = target->isDevToolsEnabled(); });
           return replies::json(enabled);
         }},
        {"show_devtools", [&](const json&, Webview*, http::HttpRequest*) {
           target->showDevTools();
           return replies::yes();
         }},
        {"close_devtools", [&](const json&, Webview*, http::HttpRequest*) {
           target->closeDevTools();
           return replies::yes();
         }},
        {"is_devtools_visible", [&](const json&, Webview*, http::HttpRequest*) {
           return replies::json(target->isDevToolsVisible());
         }},
        {"cancel_requests", [&](const json& b, Webview*, http::HttpRequest*) {
           return cancelRequests(b, *target);
         }},
        {"get_position", [&](const json&, Webview*, http::HttpRequest*) {
           const FloatPoint p = target->position();
           return replies::json({{"x", wholeOf(p.x)}, {"y", wholeOf(p.y)}});
         }},
        {"get_size", [&](const json&, Webview*, http::HttpRequest*) {
           const FloatSize s = target->size();
           return replies::json({{"width", wholeOf(s.width)}, {"height", wholeOf(s.height)}});
         }},
        {"set_position", [&](const json& b, Webview*, http::HttpRequest*) {
           // pairOf throws before the webview is touched, so a bad body leaves the position as it
           // was.
           const auto [x, y] = pairOf(b, "Invalid position", "x", "y");
           target->setPosition({x, y});
           return replies::ok();
         }},
        {"set_size", [&](const json& b, Webview*, http::HttpRequest*) {
           const auto [width, height] = pairOf(b, "Invalid size", "width", "height");
           target->setSize({width, height});
           return replies::ok();
         }},
        {"set_background_color", [&](const json& b, Webview*, http::HttpRequest*) {
           target->setBackgroundColor(argbOf(b));
           return replies::ok();
         }},
        {"get_background_color", [&](const json&, Webview*, http::HttpRequest*) {
           return replies::json(target->backgroundColor());
         }},
    };
    return runCommand(table, command, body, caller, request);
  } catch (const std::exception& e) {
    // A set_size without a value, for instance, ends here as a 400 with the text "Invalid size".
    return replies::error(400, e.what());
  }
}

void registerWebviewPlugin() { registerPluginOnce<WebviewPlugin>(); }

}  // namespace zrk::plugin
