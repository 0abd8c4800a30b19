// What a plugin command answered, read the way the page reads it, for the plugin tests:
//
//   const pel::test::PluginReply reply = pel::test::replyOf(plugin.invoke(...));
//   EXPECT_EQ(reply.status, 400);
//   EXPECT_EQ(reply.text, "Missing key");
//
// Header-only: link the test with zrkbrowser.
#pragma once

#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "vesk/tobject.h"
#include "zrkwebview/http/http-message.h"
#include "zrkwebview/http/http-responses.h"

namespace pel::test {

struct PluginReply {
  // The command gave no reply (a command the plugin does not know).
  bool none = true;
  int status = 0;
  // The status message: the reason phrase, and "x-status-error" for a failure.
  std::string message;
  // The body of a reply that is not a status reply, read whole, and its type.
  std::string body;
  std::string mime;
  bool chunked = false;
  // What the page's callback receives: the body of a reply with one, the message of a status
  // reply.
  std::string text;

  nlohmann::json value() const { return nlohmann::json::parse(body); }
};

inline PluginReply replyOf(const std::shared_ptr<Vesk::TObject>& result) {
  PluginReply reply;
  auto response = std::dynamic_pointer_cast<http::HttpResponse>(result);
  if (!response) return reply;
  reply.none = false;
  reply.status = response->status();
  reply.message = response->statusMessage();
  reply.chunked = response->isChunked();
  if (std::dynamic_pointer_cast<http::HttpStatusResponse>(response)) {
    reply.text = reply.message;
    return reply;
  }
  if (auto mime = std::dynamic_pointer_cast<http::HttpMimeResponse>(response)) {
    reply.mime = mime->mimeType();
  } else {
    for (const auto& [name, value] : response->headers()) {
      if (http::equalsIgnoringCase(name, "Content-Type")) reply.mime = value;
    }
  }
  while (!response->isEnd()) {
    const std::string piece = response->read(64 * 1024);
    if (piece.empty()) break;
    reply.body += piece;
  }
  reply.text = reply.body;
  return reply;
}

}  // namespace pel::test
