/*
 * Sends fake requests through http::routeRequest and checks which handlers were called, in what
 * order, and what reached the connection. RecordingHandler writes each call to the global list
 * seen and then answers, declines or throws according to its Behaviour; RecordingConnection keeps
 * the status, headers and body for comparison. The globals seen, webviewSeen and fallbacksMade
 * outlive a test, so whoever compares them resets them first. The last test checks isPluginCall,
 * which judges a URL without any handlers.
 */
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/http_fakes.h"
#include "zrkwebview/http/http-response-writer.h"
#include "zrkwebview/http/http-responses.h"
#include "zrkwebview/http/request-router.h"

namespace {

using pel::test::FakeRequest;
using pel::test::RecordingConnection;

// What the handlers of one routing saw, in order: "asset GET", "bundle canHandle <path>", ...
std::vector<std::string> seen;
// The webview() of the handler that acted last, read during the call; it stays null when no
// handler method ran.
zrk::Webview* webviewSeen = nullptr;

// What act() does once it has recorded the call. ThrowOther throws something that is not a
// std::exception, and StartThenThrow fails after part of the reply was sent.
enum class Behaviour { Answer, Nothing, Throw, ThrowOther, StartThenThrow };

class RecordingHandler : public http::HttpHandler {
  VESK_DECLARE_CLASS(RecordingHandler, http::HttpHandler, "test")

 public:
  // A null path leaves canHandle() as the handler's only way to claim a request. Without a claims
  // function it refuses every such question.
  RecordingHandler(std::string name, const char* path, std::function<bool(const char*)> claims = {},
                   Behaviour behaviour = Behaviour::Answer)
      : name_(std::move(name)), path_(path), claims_(std::move(claims)), behaviour_(behaviour) {}

  const char* path() override { return path_; }
  // Handlers without claims refuse silently, so the expected lists name only "bundle" here.
  bool canHandle(const char* path) override {
    if (!claims_) return false;
    seen.push_back(name_ + " canHandle " + path);
    return claims_(path);
  }
  bool handleGet(http::HttpRequest* request, http::HttpResponseConnection* connection) override {
    return act("GET", request, connection);
  }
  bool handlePost(http::HttpRequest* request, http::HttpResponseConnection* connection) override {
    return act("POST", request, connection);
  }

 private:
  bool act(const char* method, http::HttpRequest* request, http::HttpResponseConnection* connection) {
    // Recorded before acting, so that handlers which decline or throw show up in seen too.
    seen.push_back(name_ + " " + method);
    webviewSeen = webview();
    switch (behaviour_) {
      case Behaviour::Answer: {
        // The body is the handler's own name, which lets a test tell from the reply who answered.
        http::HttpMimeResponse response(name_, "text/plain");
        http::sendResponse(connection, request, &response);
        return true;
      }
      case Behaviour::Nothing:
        // A handler that was chosen but declines ends in a 404 with an empty body, as the
        // "/silent" case expects.
        return false;
      case Behaviour::Throw:
        // The percent sign and the two-byte UTF-8 character must arrive in the 500 body unchanged,
        // which would fail if the text were used as a format string.
        throw std::runtime_error("boom: 100% \xc3\xa9");
      case Behaviour::ThrowOther:
        // A char16_t pointer has no what(), so the reply falls back to the fixed text "Internal
        // Server Error".
        throw u"Not implemented";
      case Behaviour::StartThenThrow:
        // Status 200 and four bytes are already out when the exception comes, so the case expects
        // 200 and "part" instead of a 500.
        connection->setStatus(200, nullptr);
        connection->write("part", 4);
        throw std::runtime_error("disk gone");
    }
    return false;
  }

  std::string name_;
  // The pointer is kept, not the text, so the string must outlive the handler; the literals used
  // here do.
  const char* path_;
  std::function<bool(const char*)> claims_;
  Behaviour behaviour_;
};

// Counts the factory's calls, to show that a fallback is made only for requests that no handler
// claims.
int fallbacksMade = 0;
std::shared_ptr<http::HttpHandler> makeFallback() {
  ++fallbacksMade;
  return std::make_shared<RecordingHandler>("fallback", nullptr);
}

const http::RouteConfig kConfig{"https", "app.local", {".app.local"}};

// The order matters. "bundle" comes first and is therefore asked in every case, and of the two
// "/plugin" handlers only the earlier one answers. A path matches as a prefix regardless of case,
// so "/asset" takes "/assets/x" and "/ASSET/img.png"; a closing $ demands the whole path, so
// "/exact$" refuses "/exact/more".
http::HandlerArray standardList() {
  auto pagesOnly = [](const char* path) { return std::string(path).rfind("https://.app.local/", 0) == 0; };
  return {
      std::make_shared<RecordingHandler>("bundle", nullptr, pagesOnly),
      std::make_shared<RecordingHandler>("asset", "/asset"),
      std::make_shared<RecordingHandler>("exact", "/exact$"),
      std::make_shared<RecordingHandler>("plugin", "/plugin"),
      std::make_shared<RecordingHandler>("late-plugin", "/plugin"),
      std::make_shared<RecordingHandler>("silent", "/silent", nullptr, Behaviour::Nothing),
      std::make_shared<RecordingHandler>("thrower", "/throw", nullptr, Behaviour::Throw),
      std::make_shared<RecordingHandler>("other-thrower", "/other-throw", nullptr, Behaviour::ThrowOther),
      std::make_shared<RecordingHandler>("half", "/half", nullptr, Behaviour::StartThenThrow),
      std::make_shared<Vesk::TNull>(),  // not a handler: skipped
  };
}

TEST(RouteRequest, Table) {
  struct Case {
    const char* uri;
    const char* method;
    // The expected calls, complete and in order. OPTIONS, HEAD and DELETE end with a canHandle
    // entry because no handler method runs for them.
    std::vector<std::string> seen;
    int status;
    // HEAD and DELETE both get 405, but only DELETE has text, since a reply to HEAD carries no
    // body.
    std::string body;
  } cases[] = {
      {"https://app.local/plugin?name=window&event=create", "POST",
       {"bundle canHandle /plugin?name=window&event=create", "plugin POST"}, 200, "plugin"},
      {"https://app.local/asset/img.png", "GET", {"bundle canHandle /asset/img.png", "asset GET"}, 200, "asset"},
      {"https://app.local/assets/x", "GET", {"bundle canHandle /assets/x", "asset GET"}, 200, "asset"},
      {"https://app.local/ASSET/img.png", "get", {"bundle canHandle /ASSET/img.png", "asset GET"}, 200, "asset"},
      {"https://app.local/asset/img.png", "Post", {"bundle canHandle /asset/img.png", "asset POST"}, 200, "asset"},
      {"https://app.local/exact", "GET", {"bundle canHandle /exact", "exact GET"}, 200, "exact"},
      // Not claimed: each handler that has a second chance is asked with the route path.
      {"https://app.local/exact/more", "GET", {"bundle canHandle /exact/more", "fallback GET"}, 200, "fallback"},
      {"https://app.local/x?u=https://app.local/asset", "GET",
       {"bundle canHandle /x?u=https://app.local/asset", "fallback GET"}, 200, "fallback"},
      // The pages' host keeps its whole URL and is claimed through canHandle.
      {"https://.app.local/index.html", "GET", {"bundle canHandle https://.app.local/index.html", "bundle GET"},
       200, "bundle"},
      {"https://app.localhost/asset/x", "GET", {"bundle canHandle https://app.localhost/asset/x", "fallback GET"},
       200, "fallback"},
      // Every request leaves answered.
      {"https://app.local/asset/x", "OPTIONS", {"bundle canHandle /asset/x"}, 204, ""},
      {"https://app.local/asset/x", "HEAD", {"bundle canHandle /asset/x"}, 405, ""},
      {"https://app.local/asset/x", "DELETE", {"bundle canHandle /asset/x"}, 405, "method not allowed"},
      {"https://app.local/plugin?name=x", "GET", {"bundle canHandle /plugin?name=x", "plugin GET"}, 200, "plugin"},
      {"https://app.local/silent", "GET", {"bundle canHandle /silent", "silent GET"}, 404, ""},
      {"https://app.local/throw", "POST", {"bundle canHandle /throw", "thrower POST"}, 500, "boom: 100% \xc3\xa9"},
      {"https://app.local/other-throw", "GET", {"bundle canHandle /other-throw", "other-thrower GET"}, 500,
       "Internal Server Error"},
      // Part of a reply went out before the failure: that reply is ended, not replaced.
      {"https://app.local/half", "GET", {"bundle canHandle /half", "half GET"}, 200, "part"},
  };
  int webviewTag = 0;
  // Only an address to compare with; there is no webview behind it, so nothing may dereference it.
  auto* webview = reinterpret_cast<zrk::Webview*>(&webviewTag);
  const http::HandlerArray handlers = standardList();
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.uri);
    seen.clear();
    webviewSeen = nullptr;
    FakeRequest request(c.method, c.uri);
    RecordingConnection connection;
    testing::internal::CaptureStdout();
    // True is expected even where the handler declined or threw, because the router has answered
    // the request itself.
    EXPECT_TRUE(http::routeRequest(kConfig, handlers, makeFallback, &request, &connection, webview));
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(seen, c.seen);
    EXPECT_EQ(connection.protocolErrors(), "");
    EXPECT_EQ(connection.status, c.status);
    EXPECT_EQ(connection.body, c.body);
    // The header must come first and exactly once, on error replies as well as on successful ones.
    EXPECT_EQ(connection.headers.at(0), (std::pair<std::string, std::string>("Access-Control-Allow-Origin", "*")));
    EXPECT_EQ(connection.headerCount("Access-Control-Allow-Origin"), 1u);
    if (c.status >= 400) {
      EXPECT_EQ(connection.header("x-status-error"), connection.reason);
    }
    EXPECT_EQ(out, std::string(c.method) == "OPTIONS" ? "handle options\n" : "");
    // Only when the last entry is a GET or POST did a handler run and record its webview.
    if (c.seen.size() > 0 && c.seen.back().find("canHandle") == std::string::npos) {
      EXPECT_EQ(webviewSeen, webview);
    }
  }
  // The webview is handed to each call only: nothing of it stays with the thread or the handlers.
  EXPECT_EQ(std::dynamic_pointer_cast<http::HttpHandler>(handlers[1])->webview(), nullptr);
}

TEST(RouteRequest, OptionsGetsThePreflightAnswer) {
  FakeRequest request("OPTIONS", "https://app.local/plugin?name=fs&event=read");
  request.withHeader("Access-Control-Request-Headers", "content-type,zrk-request");
  RecordingConnection connection;
  testing::internal::CaptureStdout();
  http::routeRequest(kConfig, standardList(), makeFallback, &request, &connection, nullptr);
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(connection.status, 204);
  EXPECT_EQ(connection.header("Access-Control-Allow-Methods"), "GET, POST, OPTIONS");
  // The header names the request asked for come back as they were sent.
  EXPECT_EQ(connection.header("Access-Control-Allow-Headers"), "content-type,zrk-request");
  EXPECT_EQ(connection.header("Content-Length"), "0");
}

// "/a/b" goes to "broad" although "narrow" matches it exactly, because the first match in the list
// wins.
TEST(RouteRequest, EarlierHandlerWinsAndUnclaimedRequestsGetTheirOwnFallback) {
  const http::HandlerArray handlers = {
      std::make_shared<RecordingHandler>("broad", "/a"),
      std::make_shared<RecordingHandler>("narrow", "/a/b$"),
      std::make_shared<RecordingHandler>("everything-below-root", ""),
  };
  struct Case {
    const char* uri;
    const char* answeredBy;
  } cases[] = {
      {"https://app.local/a/b", "broad"},
      {"https://app.local/zzz", "everything-below-root"},
      {"https://app.local/", "fallback"},
      {"https://app.local", "everything-below-root"},  // the empty route path equals ""
      {"https://other.host/a", "fallback"},
  };
  // Tests that ran earlier in this process may have raised the count.
  fallbacksMade = 0;
  for (const auto& c : cases) {
    FakeRequest request("GET", c.uri);
    RecordingConnection connection;
    http::routeRequest(kConfig, handlers, makeFallback, &request, &connection, nullptr);
    EXPECT_EQ(connection.body, c.answeredBy) << c.uri;
  }
  // Two of the five requests, "/" and the one to the other host, were left unclaimed.
  EXPECT_EQ(fallbacksMade, 2);

  // Without a fallback of the caller's, the static-file handler answers: no file is mapped here.
  for (const char* method : {"GET", "POST"}) {
    FakeRequest request(method, "https://app.local/");
    RecordingConnection connection;
    http::routeRequest(kConfig, handlers, nullptr, &request, &connection, nullptr);
    // The exact error status is left open; what counts is that a well-formed error reply goes out
    // for both methods.
    EXPECT_GE(connection.status, 400) << method;
    EXPECT_EQ(connection.protocolErrors(), "") << method;
  }
}

// This test is stricter than handler matching: "/PLUGIN" and "/pluginx" do not count, while the
// host may be in any case. Escapes are decoded before the comparison, so "plug%69n" becomes
// "plugin" and counts, whereas "plugin%2Fx" becomes "plugin/x" and does not. A malformed escape or
// a URL without a host gives false.
TEST(RouteRequest, PluginCallsAreTheExactDecodedPluginPathOfTheVirtualHost) {
  const struct {
    const char* uri;
    bool pluginCall;
  } cases[] = {
      {"https://app.local/plugin?name=window&event=create", true},
      {"https://app.local/plug%69n?name=window", true},
      {"https://APP.LOCAL/plugin", true},
      {"https://app.local/plugin#top", true},
      {"https://app.local/PLUGIN?name=window", false},
      {"https://app.local/pluginx", false},
      {"https://app.local/plugin/x", false},
      {"https://app.local/plugin%2Fx", false},
      {"https://.app.local/plugin", false},
      {"https://app.localhost/plugin", false},
      {"https://app.local/%zz", false},
      {"/plugin", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(http::isPluginCall(c.uri, "app.local"), c.pluginCall) << c.uri;
  }
}

}  // namespace
