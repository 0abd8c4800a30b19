/*
 * Passes a page's zone declarations on to the webview that sent them. invoke() looks the command
 * up in a table, and both add() and remove() end in forward(), which checks the id and runs the
 * matching webview command with the whole payload. No state is kept between calls.
 */
#include "zrkwebview/http-plugins/dropzone/dropzone-plugin.h"

#include <stdexcept>

#include <nlohmann/json.hpp>

#include "zrkwebview/http-plugins/commands.h"
#include "zrkwebview/http-plugins/payload.h"
#include "zrkwebview/http/http-responses.h"
#include "zrkwebview/webview/webview.h"

namespace zrk::plugin {
namespace {

std::shared_ptr<http::HttpResponse> forward(const char* webviewCommand,
                                            const nlohmann::json& payload, zrk::Webview* webview) {
  // A missing id and an empty one are refused alike. The check stands before the webview command,
  // so a refused payload changes nothing there.
  if (payload::stringOr(payload, "id").empty()) {
    throw std::runtime_error("Invalid payload, missing id.");
  }
  // A null webview is accepted: the command is skipped and the answer is still 200.
  if (webview != nullptr) webview->runCommand(webviewCommand, payload);
  return std::make_shared<http::HttpStatusResponse>(200, std::string("OK"));
}

}  // namespace

DropzonePlugin::DropzonePlugin() {
  name_ = "dropzone";
  description_ = "dropzone plugin";
  version_ = "1.0.0";
}

std::shared_ptr<Vesk::TObject> DropzonePlugin::invoke(const std::string& command,
                                                      zrk::Webview* webview,
                                                      http::HttpResponseConnection* connection,
                                                      http::HttpRequest* request,
                                                      const nlohmann::json& payload) {
  (void)connection;
  // The table's keys are the command names pages use; forward() is given the webview's own, longer
  // names.
  const CommandTable table{
      {"add", handlerOf(&DropzonePlugin::add)},
      {"remove", handlerOf(&DropzonePlugin::remove)},
  };
  return runCommandOr400(table, command, payload, webview, request);
}

std::shared_ptr<http::HttpResponse> DropzonePlugin::add(const nlohmann::json& payload,
                                                        zrk::Webview* webview) {
  return forward("add_dropzone", payload, webview);
}

std::shared_ptr<http::HttpResponse> DropzonePlugin::remove(const nlohmann::json& payload,
                                                           zrk::Webview* webview) {
  return forward("remove_dropzone", payload, webview);
}

void registerDropzonePlugin() {
  registerPluginOnce<DropzonePlugin>();
}

}  // namespace zrk::plugin
