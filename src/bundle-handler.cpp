/*
 * Turns a request URL into the name of a bundle entry and answers with that entry's bytes.
 * canHandle and handleGet both derive the name through bundleName and each look it up in
 * BundleStore, so no state passes between them. The extension decides the MIME type, which
 * together with the absence of a folder decides whether the security headers are added.
 */
#include "src/bundle-handler.h"

#include <Poco/URI.h>

#include <exception>
#include <memory>

#include "src/resource-bundle.h"
#include "zrkwebview/app/app.h"
#include "zrkwebview/http/handler-list.h"
#include "zrkwebview/http/http-response-writer.h"
#include "zrkwebview/http/http-responses.h"
#include "zrkwebview/util/mime-types.h"

namespace http {

std::string HttpBundleHandler::bundleName(const std::string& url) {
  std::string path = Poco::URI(url).getPath();
  if (!path.empty() && path.front() == '/') path.erase(0, 1);
  return path;
}

std::string HttpBundleHandler::mimeTypeFor(const std::string& name) {
  // The last segment is cut out first, so a dot in a folder name is not taken for an extension:
  // "v1.2/readme" has none.
  size_t segment = name.rfind('/');
  std::string last = segment == std::string::npos ? name : name.substr(segment + 1);
  size_t dot = last.rfind('.');
  std::string extension = dot == std::string::npos ? std::string() : last.substr(dot + 1);
  // Null falls through to the "w" rule below, while an empty type ends here as
  // "application/octet-stream".
  if (const char* type = mimeTypeForExtension(extension.c_str())) {
    return *type != '\0' ? type : "application/octet-stream";
  }
  // Pages carry the extension "w", which the table does not know; the rule is case-sensitive.
  return extension == "w" ? "text/html" : "application/octet-stream";
}

std::string HttpBundleHandler::pagePolicy(const std::string& pluginOrigin) {
  // The origin is inserted unescaped in two directives, so it must hold no semicolon, which would
  // end the directive early.
  return "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; "
         "img-src 'self' " + pluginOrigin + " blob: data:; connect-src 'self' " + pluginOrigin + "; "
         "object-src 'none'; frame-src 'self'; "
         "child-src 'self'; worker-src 'self'; frame-ancestors 'self'; base-uri 'self'; "
         "form-action 'self'";
}

bool HttpBundleHandler::isProgramPage(const std::string& name) {
  return name.find('/') == std::string::npos && mimeTypeFor(name) == "text/html";
}

bool HttpBundleHandler::canHandle(const char* path) {
  if (path == nullptr) return false;
  try {
    std::string name = bundleName(path);
    // Refused before the lookup, so even a bundle entry of that name would not be served.
    if (name == "plugin") return false;
    return BundleStore::get(name) != nullptr;
  } catch (...) {
    // A URL that does not parse names no entry; the next handler may still take it.
    return false;
  }
}

bool HttpBundleHandler::handleGet(HttpRequest* request, HttpResponseConnection* connection) {
  std::unique_ptr<HttpResponse> response;
  try {
    std::string name = bundleName(request->uri());
    if (const auto bytes = BundleStore::get(name)) {
      response = std::make_unique<HttpMimeResponse>(*bytes, mimeTypeFor(name).c_str());
      if (isProgramPage(name)) {
        response->addHeader("Content-Security-Policy",
                            pagePolicy(std::string("https://") + zrk::kAppDomain));
        response->addHeader("X-Content-Type-Options", "nosniff");
      }
    } else {
      response = std::make_unique<HttpStatusResponse>(404, name + " not found");
    }
  } catch (const std::exception& e) {
    response = std::make_unique<HttpStatusResponse>(444, std::string(e.what()));
  }
  sendResponse(connection, request, response.get());
  // True for the 404 and 444 answers too, since a response was sent.
  return true;
}

bool HttpBundleHandler::handlePost(HttpRequest* request, HttpResponseConnection* connection) {
  (void)request;
  (void)connection;
  return false;
}

void registerBundleHandler() {
  // A function-local static is built on the first call only, so repeated calls register nothing
  // more.
  static const HandlerWrapper wrapper(std::make_shared<HttpBundleHandler>(), true);
  (void)wrapper;
}

}  // namespace http
