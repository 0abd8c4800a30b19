/*
 * Picks one handler for a request, runs it behind a connection wrapper that records how far the
 * reply got, and supplies a reply where the handler left none. routeRequest drives the rest: it
 * cuts the URL down to a route path, asks the handlers in list order, settles the method and the
 * sender's origin, and only then calls the handler. Its fallback replies go through one helper
 * that looks at the wrapper first, so a reply already begun is ended, not written twice. The path
 * matching is a recursive pattern matcher that keeps no state between calls.
 */
#include "zrkwebview/http/request-router.h"

#include <cctype>
#include <cstdio>
#include <cstring>
#include <exception>
#include <string_view>

#include <Poco/URI.h>

#include "vesk/log.h"
#include "zrkwebview/handlers/http-plugin-handler.h"
#include "zrkwebview/handlers/http-static-file-handler.h"
#include "zrkwebview/http/http-response-writer.h"
#include "zrkwebview/http/http-responses.h"
#include "zrkwebview/http/tracking-connection.h"

namespace http {

namespace {

// Splits at the first bar before reading anything else, so alternatives bind loosest. "/a|/b" on
// "/b/x" fails the first half with -1 and returns 2 from the second.
long matchPattern(std::string_view pattern, std::string_view text) {
  const size_t bar = pattern.find('|');
  if (bar != std::string_view::npos) {
    const long first = matchPattern(pattern.substr(0, bar), text);
    // An empty match does not win here: for "*|/b" on "/b" the star covers 0 characters, so the
    // second alternative is tried and gives 2.
    if (first > 0) return first;
    return matchPattern(pattern.substr(bar + 1), text);
  }
  size_t i = 0;
  size_t j = 0;
  while (i < pattern.size()) {
    const char p = pattern[i];
    if (p == '?') {
      if (j >= text.size()) return -1;
      ++i;
      ++j;
    } else if (p == '$') {
      return j == text.size() ? static_cast<long>(j) : -1;
    } else if (p == '*') {
      size_t covered;
      if (i + 1 < pattern.size() && pattern[i + 1] == '*') {
        covered = text.size() - j;
        i += 2;
      } else {
        const size_t slash = text.find('/', j);
        // A single star stops before the next slash: on "/api/x" with j at 1 the slash is at 4, so
        // it covers 3 characters.
        covered = (slash == std::string_view::npos ? text.size() : slash) - j;
        i += 1;
      }
      if (i == pattern.size()) return static_cast<long>(j + covered);
      const std::string_view rest = pattern.substr(i);
      // Tries the longest run first and backs off to an empty one. "*.js" on "a.js.js" starts at k
      // = 7 and succeeds at k = 4, giving 4 + 3 = 7. Starting one above and decrementing in the
      // test lets the unsigned counter reach 0 without wrapping.
      for (size_t k = covered + 1; k-- > 0;) {
        const long r = matchPattern(rest, text.substr(j + k));
        if (r != -1) return static_cast<long>(j + k) + r;
      }
      return -1;
    } else {
      // The casts matter: tolower is undefined for a negative char, which bytes above 127 can be.
      if (j >= text.size() ||
          std::tolower(static_cast<unsigned char>(p)) != std::tolower(static_cast<unsigned char>(text[j]))) {
        return -1;
      }
      ++i;
      ++j;
    }
  }
  // The pattern ran out first. Text may be left over, so this is a prefix match: "/api" on "/apix"
  // returns 4.
  return static_cast<long>(j);
}

std::shared_ptr<HttpHandler> makeStaticFileHandler() { return std::make_shared<HttpStaticFileHandler>(); }

// Headers alone do not count as started, so the header added at the beginning of routeRequest does
// not stop a full reply from being sent here.
void reply(TrackingConnection& connection, HttpRequest* request, HttpResponse& response) {
  if (connection.started()) {
    connection.finish();
  } else {
    sendResponse(&connection, request, &response);
  }
}

// The origin of a page of the application: scheme://host for one of its host names.
bool isOwnOrigin(const RouteConfig& config, const std::string& origin) {
  const std::string prefix = config.scheme + "://";
  if (origin.compare(0, prefix.size(), prefix) != 0) return false;
  const std::string host = origin.substr(prefix.size());
  if (host == config.domain) return true;
  for (const auto& extra : config.extraDomains) {
    if (host == extra) return true;
  }
  return false;
}

// Clears the calling thread's webview slot when the call ends, however it ends.
struct WebviewScope {
  explicit WebviewScope(HttpHandler& handler, zrk::Webview* webview) : handler(handler) {
    handler.setWebview(webview);
  }
  ~WebviewScope() { handler.setWebview(nullptr); }
  HttpHandler& handler;
};

}  // namespace

long matchPathPattern(const char* pattern, size_t n, const std::string& text) {
  if (pattern == nullptr) return -1;
  return matchPattern(std::string_view(pattern, n), text);
}

bool matchHandlerPath(const std::string& routePath, const char* handlerPath) {
  if (handlerPath == nullptr) return false;
  const std::string_view handler(handlerPath);
  if (routePath == handler) return true;
  // Compares as plain text, so a handler path that contains pattern characters such as "$" still
  // claims what lies below it.
  if (routePath != "/" && handler.size() < routePath.size() && routePath[handler.size()] == '/' &&
      routePath.compare(0, handler.size(), handler) == 0) {
    return true;
  }
  return matchPathPattern(handlerPath, handler.size(), routePath) > 0;
}

bool isPluginCall(const std::string& uri, const std::string& domain) {
  try {
    const Poco::URI parsed(uri);
    return equalsIgnoringCase(parsed.getHost(), domain) && parsed.getPath() == "/plugin";
  } catch (...) {
    return false;
  }
}

std::string routePath(const std::string& uri, const std::string& hostPrefix) {
  if (hostPrefix.empty() || uri.compare(0, hostPrefix.size(), hostPrefix) != 0) return uri;
  // "https://app" must not cut "https://apple/x" into "le/x": the host has to end there.
  if (uri.size() > hostPrefix.size()) {
    const char next = uri[hostPrefix.size()];
    if (next != '/' && next != '?' && next != '#' && next != ':') return uri;
  }
  return uri.substr(hostPrefix.size());
}

bool routeRequest(const RouteConfig& config, const HandlerArray& handlers,
                  FallbackHandlerFactory fallback, HttpRequest* request,
                  HttpResponseConnection* rawConnection, zrk::Webview* webview) {
  // The wrapper lives on this call's stack, so a handler must finish its reply before returning
  // and must not keep the pointer.
  TrackingConnection connection(rawConnection);
  // First, so that every reply, an error reply too, is readable by the page.
  connection.addHeader("Access-Control-Allow-Origin", "*");
  try {
    const std::string path = routePath(request->uri(), config.scheme + "://" + config.domain);
    const std::string method = request->method();

    // The plugin handler takes exactly the plugin calls, the requests the plugin queue runs.
    const bool pluginCall = isPluginCall(request->uri(), config.domain);
    std::shared_ptr<HttpHandler> handler;
    for (const auto& entry : handlers) {
      auto candidate = std::dynamic_pointer_cast<HttpHandler>(entry);
      if (!candidate) continue;
      if (candidate->isKindOfClass(&HttpPluginHandler::classDescriptor)) {
        // The plugin handler's path and canHandle are not consulted. List order still counts: an
        // earlier handler that matches takes a plugin call first.
        if (!pluginCall) continue;
        handler = std::move(candidate);
        break;
      }
      if (matchHandlerPath(path, candidate->path()) || candidate->canHandle(path.c_str())) {
        handler = std::move(candidate);
        break;
      }
    }
    if (!handler) handler = (fallback != nullptr ? fallback : makeStaticFileHandler)();

    if (equalsIgnoringCase(method, "OPTIONS")) {
      std::puts("handle options");
      std::fflush(stdout);
      HttpMimeResponse response("", "");
      response.setStatus(204);
      response.addHeader("Access-Control-Allow-Methods", "GET, POST, OPTIONS");
      // Echoes the header names the browser asked for. The handler itself is not called for a
      // preflight, and the answer may be cached for up to 86400 seconds, one day.
      const std::string asked = request->header("Access-Control-Request-Headers");
      response.addHeader("Access-Control-Allow-Headers", asked.empty() ? "*" : asked);
      response.addHeader("Access-Control-Max-Age", "86400");
      reply(connection, request, response);
      return true;
    }
    const bool get = equalsIgnoringCase(method, "GET");
    const bool post = equalsIgnoringCase(method, "POST");
    if (!get && !post) {
      HttpStatusResponse response(405, "method not allowed");
      response.addHeader("Allow", "GET, POST, OPTIONS");
      reply(connection, request, response);
      return true;
    }

    // Only the application's own pages reach the plugins and the native endpoints. The sender
    // is judged by the origin the browser reports for the requesting frame; the Origin header
    // counts only where the transport reports none (it is absent from most requests a page
    // sends, and a transport that knows frames always reports one).
    if (handler->isKindOfClass(&HttpPluginHandler::classDescriptor) || handler->ownPagesOnly()) {
      std::string origin = request->senderOrigin();
      if (origin.empty()) origin = request->header("Origin");
      if (!origin.empty() && !isOwnOrigin(config, origin)) {
        // Logs the path without its query; when there is no "?", find gives npos and substr keeps
        // everything.
        ZRK_LOG_WARN("%s refused for the origin %s", path.substr(0, path.find('?')).c_str(),
                     origin.c_str());
        HttpStatusResponse response(403, "origin not allowed");
        reply(connection, request, response);
        return true;
      }
    }

    {
      // The inner block clears the webview before the 404 check below, and unwinding clears it
      // before a catch block replies.
      WebviewScope scope(*handler, webview);
      if (get) {
        handler->handleGet(request, &connection);
      } else {
        handler->handlePost(request, &connection);
      }
    }
    // Tests finished, not started: a handler that wrote something but never ended it also comes
    // here, and reply then just ends it.
    if (!connection.finished()) {
      HttpStatusResponse response(404);
      reply(connection, request, response);
    }
  } catch (const std::exception& e) {
    ZRK_LOG_ERROR("request failed: %s", e.what());
    HttpStatusResponse response(500, std::string(e.what()));
    // The connection may be what threw in the first place, so a second failure is swallowed to
    // keep it from leaving the router.
    try {
      reply(connection, request, response);
    } catch (...) {
    }
  } catch (...) {
    ZRK_LOG_ERROR("request failed: %s", "unknown exception");
    HttpStatusResponse response(500, "Internal Server Error");
    try {
      reply(connection, request, response);
    } catch (...) {
    }
  }
  return true;
}

}  // namespace http
