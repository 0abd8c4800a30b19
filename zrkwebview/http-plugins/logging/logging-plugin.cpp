#include "zrkwebview/http-plugins/logging/logging-plugin.h"

#include <cstdint>
#include <cstdio>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>

#include <Poco/URI.h>
#include <nlohmann/json.hpp>

#include "vesk/log.h"
#include "zrkwebview/http-plugins/payload.h"
#include "zrkwebview/http-plugins/replies.h"

namespace zrk::plugin {

namespace {

using json = nlohmann::json;

// "level": the low 32 bits of a whole number, read as signed (a page's -1 and 4294967295 agree).
int32_t levelOf(const json& body, int32_t fallback) {
  return payload::wrappedInt32(body, "level").value_or(fallback);
}

// The categories pages have used, which are the loggers made for them.
struct Categories {
  std::mutex mutex;
  std::set<std::string> names;
};
Categories& pageCategories() {
  static Categories categories;
  return categories;
}

// Whether the category may have (or already has) a logger of its own.
bool admitCategory(const std::string& category) {
  Categories& c = pageCategories();
  std::lock_guard<std::mutex> lock(c.mutex);
  if (c.names.count(category) != 0) return true;
  if (category.size() > LoggingPlugin::kMaxCategoryLength ||
      c.names.size() >= LoggingPlugin::kMaxCategories) {
    return false;
  }
  c.names.insert(category);
  return true;
}

}  // namespace

LoggingPlugin::LoggingPlugin() {
  name_ = "logging";
  description_ = "logging plugin";
  version_ = "1.0.0";
}

replies::Reply LoggingPlugin::log(const json& body) {
  const std::string category = payload::stringOr(body, "category");
  const int32_t level = levelOf(body, 0);
  std::optional<std::string> given = payload::stringOf(body, "message");
  if (!given) throw std::runtime_error("Invalid payload, missing message.");
  std::string message = std::move(*given);
  if (message.find('%') != std::string::npos) {
    std::string decoded;
    Poco::URI::decode(message, decoded, false);
    message = std::move(decoded);
  }
  if (message.empty()) return replies::ok();
  if (category.empty()) {
    zrk::log(nullptr, 0, level, "%s", message.c_str());
  } else if (admitCategory(category)) {
    zrk::logTo(category.c_str(), nullptr, 0, level, "%s", message.c_str());
  } else {
    zrk::log(nullptr, 0, level, "[%s] %s", category.c_str(), message.c_str());
  }
  return replies::ok();
}

replies::Reply LoggingPlugin::config(const json& body) {
  // A NUL would end the name early, and the log would go to another file.
  const std::string file = payload::pathOr(body, "file");
  const uint32_t rotate = payload::wrapped32(body, "rotate").value_or(0);
  const bool async = payload::boolOr(body, "async", false);
  const bool utc = payload::boolOr(body, "utc", false);
  // The file layer opens the file only for the first record; a file that cannot be opened would
  // silence the log of the whole process from then on.
  std::FILE* probe = file.empty() ? nullptr : std::fopen(file.c_str(), "ae");
  if (probe == nullptr) {
    ZRK_LOG_WARN("the log stays where it is: cannot append to \"%s\"", file.c_str());
    return replies::ok();
  }
  std::fclose(probe);
  configureLogging(file, static_cast<int>(rotate), async, !utc);
  return replies::ok();
}

replies::Reply LoggingPlugin::setlevel(const json& body) {
  setLogLevel(levelOf(body, 5));
  return replies::ok();
}

std::shared_ptr<Vesk::TObject> LoggingPlugin::invoke(const std::string& command,
                                                     zrk::Webview* webview,
                                                     http::HttpResponseConnection* connection,
                                                     http::HttpRequest* request,
                                                     const json& body) {
  (void)connection;
  const CommandTable table{
      {"log", [](const json& b, zrk::Webview*, http::HttpRequest*) { return log(b); }},
      {"config", [](const json& b, zrk::Webview*, http::HttpRequest*) { return config(b); }},
      {"setlevel", [](const json& b, zrk::Webview*, http::HttpRequest*) { return setlevel(b); }},
  };
  return runCommandOr400(table, command, body, webview, request);
}

void registerLoggingPlugin() { registerPluginOnce<LoggingPlugin>(); }

}  // namespace zrk::plugin
