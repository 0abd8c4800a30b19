// Building and running the built-in plugins' command tables: entries for the commands that take
// only part of (payload, webview, request), and the run of a plugin that works on the calling
// webview.
#pragma once

#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "zrkwebview/http/http-message.h"
#include "zrkwebview/plugin/plugin.h"
#include "zrkwebview/webview/webview.h"

namespace zrk::plugin {

// A table entry for a command that reads the payload and the page request.
inline CommandHandler handlerOf(std::shared_ptr<http::HttpResponse> (*handler)(
    const nlohmann::json& payload, http::HttpRequest* request)) {
  return [handler](const nlohmann::json& p, zrk::Webview*, http::HttpRequest* r) {
    return handler(p, r);
  };
}

// A table entry for a command that reads the payload and acts on the webview.
inline CommandHandler handlerOf(std::shared_ptr<http::HttpResponse> (*handler)(
    const nlohmann::json& payload, zrk::Webview* webview)) {
  return [handler](const nlohmann::json& p, zrk::Webview* w, http::HttpRequest*) {
    return handler(p, w);
  };
}

// runCommand for a plugin whose commands act on the calling webview: empty without one, and the
// webview is held while the command runs (std::bad_weak_ptr escapes for one being destroyed).
inline std::shared_ptr<Vesk::TObject> runWebviewCommand(const CommandTable& table,
                                                        const std::string& command,
                                                        const nlohmann::json& payload,
                                                        zrk::Webview* webview,
                                                        http::HttpRequest* request) {
  if (webview == nullptr) return nullptr;
  const std::shared_ptr<zrk::Webview> held = webview->shared_from_this();
  return runCommand(table, command, payload, held.get(), request);
}

}  // namespace zrk::plugin
