/*
 * Turns a POST request into one answer: the body is collected, parsed as JSON and handed to the
 * action it names, and a std::exception on the way becomes the answer instead.
 */
#include "src/post-actions.h"

#include <stdexcept>

#include <nlohmann/json.hpp>

#include "zrkwebview/http-plugins/payload.h"
#include "zrkwebview/http/http-response-writer.h"
#include "zrkwebview/http/http-responses.h"

namespace http {

std::string readSmallBody(HttpRequest* request) {
  constexpr size_t kPiece = 1024;
  constexpr size_t kLimit = 1024 * 1024;
  std::string body;
  for (;;) {
    const std::string piece = request->read(kPiece);
    body += piece;
    // Checked after the append, so exactly 1 MiB passes and the buffer outgrows the limit by one
    // piece at most.
    if (body.size() > kLimit) throw std::length_error("request body too large");
    // A 2048-byte body needs a third, empty read to end the loop.
    if (piece.size() < kPiece) break;
  }
  return body;
}

void answerPostAction(HttpRequest* request, HttpResponseConnection* connection,
                      const std::map<std::string, PostAction>& actions) {
  std::shared_ptr<HttpResponse> response;
  try {
    // The flags make malformed JSON throw, comments in it included, which leads to the 444 below.
    const nlohmann::json body = nlohmann::json::parse(readSmallBody(request), nullptr, true, false);
    auto found = actions.find(zrk::plugin::payload::stringOr(body, "action"));
    if (found == actions.end()) {
      response = std::make_shared<HttpStatusResponse>(400,
                                                      std::string("Bad request, unknown action: "));
    } else {
      response = found->second(body);
    }
  } catch (const std::exception& e) {
    response = std::make_shared<HttpStatusResponse>(444, std::string(e.what()));
  }
  sendResponse(connection, request, response.get());
}

}  // namespace http
