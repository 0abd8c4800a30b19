/*
 * Serves "/appdata": a POST is handed to answerPostAction with a table from action names to static
 * methods, while a GET gets one fixed status. An action either returns a response or throws; the
 * two background-service actions check the id first and then always end in an exception. The
 * handler keeps no state between requests, and it must be registered once before it can be found
 * in the handler list.
 */
#include "src/appdata-handler.h"

#include <stdexcept>

#include <nlohmann/json.hpp>

#include "src/post-actions.h"
#include "zrkwebview/app/app.h"
#include "zrkwebview/webview/webview.h"
#include "zrkwebview/window/window.h"
#include "zrkwebview/http-plugins/payload.h"
#include "zrkwebview/http/handler-list.h"
#include "zrkwebview/http/http-response-writer.h"
#include "zrkwebview/http/http-responses.h"

namespace http {

void daemonStatus(const std::string& bundleId) {
  (void)bundleId;
  throw std::runtime_error("Not supported");
}

void daemonEnable(const std::string& bundleId, bool enable) {
  (void)bundleId;
  (void)enable;
  throw std::runtime_error("Not supported");
}

bool HttpAppDataHandler::handleGet(HttpRequest* request, HttpResponseConnection* connection) {
  HttpStatusResponse response(444, std::string("not implemented yet"));
  sendResponse(connection, request, &response);
  return true;
}

std::shared_ptr<HttpResponse> HttpAppDataHandler::resizeAction() {
  const std::shared_ptr<zrk::App> app = zrk::App::instance();
  const std::shared_ptr<zrk::Window> window = app ? app->mainWindow() : nullptr;
  // Before the loop starts and after it ends there is no main window: answer instead of
  // reaching through a null pointer.
  if (!window) throw std::runtime_error("no main window");
  // The script's outcome is not looked at: the answer is "true" even if the window holds no
  // webviews.
  window->forEachWebview([](const std::shared_ptr<zrk::Webview>& webview) {
    if (webview) webview->evaluateScript("window.dispatchEvent(new Event('resize'))", nullptr, false);
  });
  return std::make_shared<HttpMimeResponse>("true", "application/json");
}

std::shared_ptr<HttpResponse> HttpAppDataHandler::daemonStatusAction(const nlohmann::json& body) {
  const std::string bundleId = zrk::plugin::payload::stringOr(body, "bundleId");
  // Checked first, so an empty id is reported as such and not as "Not supported".
  if (bundleId.empty()) throw std::invalid_argument("BundleId is empty");
  // No return follows because daemonStatus is declared [[noreturn]]; if it ever comes to return
  // normally, that attribute must go and a response must be returned here. The same holds for
  // daemonEnable below.
  daemonStatus(bundleId);
}

std::shared_ptr<HttpResponse> HttpAppDataHandler::daemonEnableAction(const nlohmann::json& body) {
  const std::string bundleId = zrk::plugin::payload::stringOr(body, "bundleId");
  const bool enable = zrk::plugin::payload::boolOr(body, "enable", false);
  if (bundleId.empty()) throw std::invalid_argument("BundleId is empty");
  daemonEnable(bundleId, enable);
}

bool HttpAppDataHandler::handlePost(HttpRequest* request, HttpResponseConnection* connection) {
  // The table's functions take the JSON body; resizeAction needs none, so a lambda drops it.
  answerPostAction(request, connection,
                   {{"resize", [](const nlohmann::json&) { return resizeAction(); }},
                    {"daemon-status", daemonStatusAction},
                    {"daemon-enable", daemonEnableAction}});
  return true;
}

void registerAppDataHandler() {
  // Being a function-local static, the wrapper is built on the first call alone, so repeated calls
  // do not register a second handler.
  static const HandlerWrapper wrapper(std::make_shared<HttpAppDataHandler>(), false);
  (void)wrapper;
}

}  // namespace http
