// The kinds of reply the plugins' commands give, made one way for every plugin: a status with its
// message, or a body with its MIME type.
#pragma once

#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "vesk/utf.h"
#include "zrkwebview/http/http-responses.h"

namespace zrk::plugin::replies {

using Reply = std::shared_ptr<http::HttpResponse>;

// Compact JSON (no white space, members in ascending key order, non-ASCII written as UTF-8);
// invalid UTF-8 in a text is replaced by U+FFFD instead of raising.
inline std::string compactJson(const nlohmann::json& value) {
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// A value as "application/json" (compactJson).
inline Reply json(const nlohmann::json& value) {
  return std::make_shared<http::HttpMimeResponse>(compactJson(value), "application/json");
}
// JSON text the command made itself, as it stands, "application/json".
inline Reply jsonText(std::string body) {
  return std::make_shared<http::HttpMimeResponse>(std::move(body), "application/json");
}
// The four bytes "true" as "application/json": the answer of every action.
inline Reply yes() { return jsonText("true"); }
// A text as it stands, "text/plain".
inline Reply text(std::string body) {
  return std::make_shared<http::HttpMimeResponse>(std::move(body), "text/plain");
}
// Bytes as they stand, "application/octet-stream".
inline Reply bytes(std::string body) {
  return std::make_shared<http::HttpMimeResponse>(std::move(body), "application/octet-stream");
}
// Status 200 with the message "OK" and no body.
inline Reply ok() { return std::make_shared<http::HttpStatusResponse>(200, std::string("OK")); }
// A status without a body, its message taken as it stands (page data in it is never a format):
// a failure, or status 0 for a request the page cancelled. A path it names is the name's bytes,
// which reach the page as its text (Vesk::utf::bytesToText; valid UTF-8 is unchanged).
inline Reply error(int status, const std::string& message) {
  return std::make_shared<http::HttpStatusResponse>(status, Vesk::utf::bytesToText(message));
}
// 400 Missing parameter: "key".
inline Reply missingParameter(const std::string& key) {
  return error(400, "Missing parameter: \"" + key + "\"");
}

}  // namespace zrk::plugin::replies
