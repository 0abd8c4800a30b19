/*
 * Answers a page's resource commands by looking the command name up in a table and running the
 * matching static handler. The handlers reach native objects through the resource manager of the
 * webview they are given, and keep nothing in the plugin between calls.
 */
#include "zrkwebview/http-plugins/resource/resource-plugin.h"

#include <nlohmann/json.hpp>

#include "zrkwebview/http-plugins/commands.h"
#include "zrkwebview/http-plugins/payload.h"
#include "zrkwebview/http/http-responses.h"
#include "zrkwebview/webview/resource.h"
#include "zrkwebview/webview/webview.h"

namespace zrk::plugin {

ResourcePlugin::ResourcePlugin() {
  name_ = "resource";
  description_ = "resource plugin";
  version_ = "1.0";
}

std::shared_ptr<Vesk::TObject> ResourcePlugin::invoke(const std::string& command,
                                                      zrk::Webview* webview,
                                                      http::HttpResponseConnection* connection,
                                                      http::HttpRequest* request,
                                                      const nlohmann::json& payload) {
  (void)connection;
  const CommandTable table{
      {"close", handlerOf(&ResourcePlugin::close)},
      {"list", handlerOf(&ResourcePlugin::list)},
  };
  return runWebviewCommand(table, command, payload, webview, request);
}

std::shared_ptr<http::HttpResponse> ResourcePlugin::close(const nlohmann::json& payload,
                                                          zrk::Webview* webview) {
  const std::optional<uint32_t> id = payload::integer<uint32_t>(payload, "rid");
  // The test is on the optional, not on the number, so a rid of 0 passes and is looked up like any
  // other.
  if (!id) return std::make_shared<http::HttpStatusResponse>(400, std::string("Invalid resource id"));
  // Looked up before closing because the reply reports whether the id was held. An unknown id
  // skips close() and gets "false", not the 400 of a malformed one.
  const bool held = webview->resourceManager()->find(*id) != nullptr;
  if (held) webview->resourceManager()->close(*id);
  return std::make_shared<http::HttpMimeResponse>(held ? "true" : "false", "application/json");
}

std::shared_ptr<http::HttpResponse> ResourcePlugin::list(const nlohmann::json& payload,
                                                         zrk::Webview* webview) {
  (void)payload;
  webview->resourceManager()->dump();
  // The reply carries just the status; the listing itself does not go back to the page.
  return std::make_shared<http::HttpStatusResponse>(200);
}

void registerResourcePlugin() {
  registerPluginOnce<ResourcePlugin>();
}

}  // namespace zrk::plugin
