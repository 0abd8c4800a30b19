/*
 * Drives HttpPluginHandler through the real router with a fake request and a connection that
 * records the reply. A request names a plugin and a command in its query; the handler builds the
 * JSON payload from the body or a header, calls the plugin found in the registry, and turns its
 * response, its exception or the lack of either into a status. EchoPlugin reports what reached it,
 * so the reply body shows both the payload and what was left of the request body. Plugins must be
 * registered before a request is routed, and the registry is shared by the tests here.
 */
#include <gtest/gtest.h>

#include <Poco/Base64Encoder.h>
#include <nlohmann/json.hpp>

#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/http_fakes.h"
#include "zrkwebview/handlers/http-plugin-handler.h"
#include "zrkwebview/http-plugins/payload.h"
#include "zrkwebview/http/http-responses.h"
#include "zrkwebview/http/request-router.h"
#include "zrkwebview/plugin/plugin.h"

namespace {

using pel::test::FakeRequest;
using pel::test::RecordingConnection;

// Lends its address to kWebview as a recognisable pointer. There is no Webview behind it, so the
// tests may compare the pointer but must not call through it.
int webviewTag = 0;
zrk::Webview* const kWebview = reinterpret_cast<zrk::Webview*>(&webviewTag);

// "payload=<the payload the command got>|body=<what the command could still read of the body>".
class EchoPlugin : public zrk::plugin::Plugin {
 public:
  // Answers "other" and "loose" before the table is consulted, so those two cases test the handler
  // alone, while the remaining commands go through runCommand.
  std::shared_ptr<Vesk::TObject> invoke(const std::string& command, zrk::Webview* webview,
                                        http::HttpResponseConnection*, http::HttpRequest* request,
                                        const nlohmann::json& payload) override {
    // A different pointer yields a reply body that no case expects, so each echo case also proves
    // that the webview given to the router arrives unchanged.
    if (webview != kWebview) return std::make_shared<http::HttpMimeResponse>("wrong webview", "text/plain");
    zrk::plugin::CommandTable table = {
        {"echo",
         [](const nlohmann::json& p, zrk::Webview*, http::HttpRequest* r) {
           // Asks for up to 1048576 bytes, a size the handler does not use, so this read stands
           // out as the last entry in the recorded read sizes. After a JSON body was parsed it
           // finds nothing left.
           return std::make_shared<http::HttpMimeResponse>("payload=" + p.dump() + "|body=" + r->read(1 << 20),
                                                           "text/plain");
         }},
        {"throw",
         [](const nlohmann::json&, zrk::Webview*, http::HttpRequest*) -> std::shared_ptr<http::HttpResponse> {
           // The percent sign shows that the message is not used as a format string. The two bytes
           // of the last character become one ? in the reason, while the reply body keeps them.
           throw std::runtime_error("disk full 100% \xc3\xa9");
         }},
        {"jsonerr",
         [](const nlohmann::json& p, zrk::Webview*, http::HttpRequest*) -> std::shared_ptr<http::HttpResponse> {
           // at() throws the JSON library's own exception when the key is absent. That is answered
           // with 400 as a payload problem, unlike the runtime_error above, which gives 410.
           return std::make_shared<http::HttpMimeResponse>(std::to_string(p.at("missing").get<int>()), "");
         }},
        {"none", [](const nlohmann::json&, zrk::Webview*, http::HttpRequest*) { return nullptr; }},
        {"byte",
         [](const nlohmann::json& p, zrk::Webview*, http::HttpRequest*) {
           // An absent n counts as 0. The fraction is cut before the range check, so 255.5 gives
           // 255, while 256 is refused.
           const int n = zrk::plugin::payload::integerOr<uint8_t>(p, "n", 0);
           return std::make_shared<http::HttpMimeResponse>(std::to_string(n), "text/plain");
         }},
        {"nonstd",
         [](const nlohmann::json&, zrk::Webview*, http::HttpRequest*) -> std::shared_ptr<http::HttpResponse> {
           // An int is not a std::exception, so a handler for that type cannot catch it; the
           // expected answer is a plain 500 without any detail.
           throw 42;
         }},
    };
    // A valid object that is not an HTTP response; the handler has to notice this and answer 420
    // as it does for a null result.
    if (command == "other") return std::make_shared<Vesk::TNull>();
    // A refusal of the payload reader outside any command table.
    if (command == "loose") zrk::plugin::payload::integer<uint8_t>(payload, "n");
    return zrk::plugin::runCommand(table, command, payload, webview, request);
  }
};

const http::RouteConfig kConfig{"https", "app.local", {".app.local"}};

// Safe to call before each request: the static is initialised on the first call only, so the
// plugin is added to the registry once per process.
void registerEcho() {
  static const bool done = [] {
    // Whatever constructing the plugin prints is captured and dropped, which keeps it out of the
    // test output.
    testing::internal::CaptureStdout();
    auto plugin = std::make_shared<EchoPlugin>();
    testing::internal::GetCapturedStdout();
    plugin->setName("echo");
    zrk::plugin::PluginRegistry::add(plugin);
    return true;
  }();
  (void)done;
}

std::string base64(const std::string& text) {
  std::ostringstream out;
  Poco::Base64Encoder encoder(out);
  encoder << text;
  // The encoder holds back an incomplete group of three bytes until it is closed. For "[1,2]" the
  // last two bytes would be missing without this call; with it the result is WzEsMl0=.
  encoder.close();
  return out.str();
}

// One request and the reply expected for it. run() uses only the headers and the body; the caller
// builds the URI from the query and checks the rest.
struct Call {
  const char* name;
  std::string query;
  http::HeaderList headers;
  std::vector<std::string> body;
  int status;
  std::string reason;  // empty: none expected (200)
  std::string replyBody;
  // Left empty, the reads are not compared at all, so a case cannot use it to state that nothing
  // was read.
  std::vector<size_t> reads = {};  // what the handler (and command) asked of the body, when checked
};

// The caller owns the request and the connection, so it can inspect both afterwards. Headers and
// body have to be in place before routeRequest, which handles the whole exchange in that call.
void run(const Call& c, FakeRequest& request, RecordingConnection& connection) {
  registerEcho();
  const http::HandlerArray handlers = {std::make_shared<http::HttpPluginHandler>()};
  for (const auto& [name, value] : c.headers) request.withHeader(name, value);
  request.withBodyPieces(c.body);
  http::routeRequest(kConfig, handlers, nullptr, &request, &connection, kWebview);
}

TEST(HttpPluginHandler, Table) {
  // The keys are in alphabetical order and without spaces because nlohmann::json prints objects
  // that way; otherwise the echoed payload would differ from the text sent.
  const std::string json = R"({"label":"main","width":800})";
  // Takes two full reads of 1024 and a third that returns the remaining 952 bytes; the short piece
  // ends the reading.
  const std::string big = "[\"" + std::string(2996, 'x') + "\"]";  // 3000 bytes
  // Exactly two full pieces, so the end of the body shows only when a third read comes back empty.
  const std::string exact = "[\"" + std::string(2044, 'y') + "\"]";  // 2048 bytes
  const std::string bigPayload = "payload=" + big + "|body=";
  // Printing or copying a value recurses once per level: 100000 levels overran the stack of the
  // command that printed it.
  const auto nested = [](size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  // The deepest payload still accepted. Wrapping the same arrays in an object makes 513 levels,
  // which is refused.
  const std::string deepest = nested(512);
  // Real depth is 1. The 2000 brackets are text, and so is the brace after the escaped quote,
  // since that quote does not end the string; a count that ignored strings would exceed 512.
  const std::string bracketsInText = "[\"" + std::string(2000, '[') + "\\\"{\"]";
  // Names are decoded twice: %2565cho becomes %65cho and then echo, while %25zz becomes %zz, which
  // is malformed. Byte positions in parse errors count from 1, so the lone surrogate is reported
  // at 17, the closing quote where its second half was due. An unusable header payload becomes
  // null and the command still runs, whereas an unusable JSON body is answered with 400 before the
  // command is reached.
  const Call cases[] = {
      {"JSON body", "name=echo&event=echo", {{"Content-Type", "application/json"}}, {json}, 200, "",
       "payload=" + json + "|body="},
      {"keys in other case, charset", "NAME=echo&Event=echo", {{"Content-Type", "application/json; charset=utf-8"}},
       {json}, 200, "", "payload=" + json + "|body="},
      {"names encoded twice", "name=%2565cho&event=ec%2568o", {{"Content-Type", "application/json"}}, {"1"}, 200, "",
       "payload=1|body="},
      {"repeated keys add up", "name=ec&name=ho&event=echo", {{"Content-Type", "application/json"}}, {"2"}, 200, "",
       "payload=2|body="},
      {"body read in 1024-byte pieces", "name=echo&event=echo", {{"Content-Type", "application/json"}}, {big}, 200,
       "", bigPayload, {1024, 1024, 1024, 1 << 20}},
      {"a full last piece costs one empty read", "name=echo&event=echo", {{"Content-Type", "application/json"}},
       {exact}, 200, "", "payload=" + exact + "|body=", {1024, 1024, 1024, 1 << 20}},
      {"text leaves the payload null and the body unread", "name=echo&event=echo",
       {{"Content-Type", "text/plain"}}, {"raw text"}, 200, "", "payload=null|body=raw text", {1 << 20}},
      {"no content type", "name=echo&event=echo", {}, {"raw"}, 200, "", "payload=null|body=raw"},
      {"octet stream takes the payload from the header", "name=echo&event=echo",
       {{"Content-Type", "application/octet-stream"}, {"zrk-payload-options", base64(R"({"path":"/tmp/a b"})")}},
       {"\x01\x02"}, 200, "", "payload={\"path\":\"/tmp/a b\"}|body=\x01\x02", {1 << 20}},
      {"zrk-request takes the payload from the header", "name=echo&event=echo",
       {{"Content-Type", "application/json"}, {"zrk-request", "1"}, {"zrk-payload-options", base64("[1,2]")}},
       {"{not read}"}, 200, "", "payload=[1,2]|body={not read}"},
      {"bad Base64 gives a null payload", "name=echo&event=echo",
       {{"Content-Type", "application/octet-stream"}, {"zrk-payload-options", "@@@not base64@@@"}}, {"b"}, 200,
       "", "payload=null|body=b"},
      {"Base64 of no JSON gives a null payload", "name=echo&event=echo",
       {{"Content-Type", "application/octet-stream"}, {"zrk-payload-options", base64("{broken")}}, {"b"}, 200, "",
       "payload=null|body=b"},
      // A payload that cannot be read is named as such: the plugin exists.
      {"bad JSON body", "name=echo&event=echo", {{"Content-Type", "application/json"}}, {"{broken"}, 400,
       "malformed JSON payload (at byte 2)", "malformed JSON payload (at byte 2)"},
      {"empty JSON body", "name=echo&event=echo", {{"Content-Type", "application/json"}}, {}, 400,
       "malformed JSON payload (at byte 1)", "malformed JSON payload (at byte 1)"},
      {"lone surrogate escape", "name=echo&event=echo", {{"Content-Type", "application/json"}},
       {R"({"path":"a\ud800"})"}, 400, "malformed JSON payload (at byte 17)",
       "malformed JSON payload (at byte 17)"},
      {"nested past the limit", "name=echo&event=echo", {{"Content-Type", "application/json"}}, {nested(100000)},
       400, "JSON payload nested deeper than 512 levels", "JSON payload nested deeper than 512 levels"},
      {"nested one past the limit", "name=echo&event=echo", {{"Content-Type", "application/json"}},
       {"{\"a\":" + nested(512) + "}"}, 400, "JSON payload nested deeper than 512 levels",
       "JSON payload nested deeper than 512 levels"},
      {"nested to the limit", "name=echo&event=echo", {{"Content-Type", "application/json"}}, {deepest}, 200, "",
       "payload=" + deepest + "|body="},
      {"brackets inside a string are text", "name=echo&event=echo", {{"Content-Type", "application/json"}},
       {bracketsInText}, 200, "", "payload=" + bracketsInText + "|body="},
      {"a header payload nested past the limit is unusable", "name=echo&event=echo",
       {{"Content-Type", "application/octet-stream"}, {"zrk-payload-options", base64(nested(100000))}}, {"b"}, 200,
       "", "payload=null|body=b"},
      {"no name", "event=echo", {{"Content-Type", "application/json"}}, {"1"}, 400, "plugin not found",
       "plugin not found"},
      {"no query at all", "", {}, {}, 400, "plugin not found", "plugin not found"},
      {"malformed escape never escapes", "name=%25zz&event=echo", {}, {}, 400, "malformed query", "malformed query"},
      {"name without event", "name=echo", {}, {}, 420, "plugin invoke failed", "plugin invoke failed"},
      {"unknown plugin", "name=nobody&event=echo", {}, {}, 420, "plugin invoke failed", "plugin invoke failed"},
      {"unknown command", "name=echo&event=fly", {}, {}, 420, "plugin invoke failed", "plugin invoke failed"},
      {"command without response", "name=echo&event=none", {}, {}, 420, "plugin invoke failed",
       "plugin invoke failed"},
      {"command answering no response object", "name=echo&event=other", {}, {}, 420, "plugin invoke failed",
       "plugin invoke failed"},
      {"command that throws", "name=echo&event=throw", {}, {}, 410, "disk full 100% ?",
       "disk full 100% \xc3\xa9"},
      {"JSON error inside the command", "name=echo&event=jsonerr", {{"Content-Type", "application/json"}}, {"{}"},
       400, "invalid payload: key 'missing' not found", "invalid payload: key 'missing' not found"},
      {"command that throws something else", "name=echo&event=nonstd", {}, {}, 500, "Internal Server Error",
       "Internal Server Error"},
      // A value the payload reader refuses is the page's to mend: 400 naming the key, whether the
      // command table's run or the handler meets it.
      {"a number the reader takes", "name=echo&event=byte", {{"Content-Type", "application/json"}},
       {R"({"n": 255.5})"}, 200, "", "255"},
      {"a number the reader refuses", "name=echo&event=byte", {{"Content-Type", "application/json"}},
       {R"({"n": 256})"}, 400, "Number out of range: \"n\"", "Number out of range: \"n\""},
      {"a refusal outside a command table", "name=echo&event=loose",
       {{"Content-Type", "application/json"}}, {R"({"n": -1})"}, 400, "Number out of range: \"n\"",
       "Number out of range: \"n\""},
      // Origins: the application's own hosts pass, any other is refused before the plugin runs.
      {"own origin", "name=echo&event=echo", {{"Origin", "https://.app.local"}}, {}, 200, "", "payload=null|body="},
      {"virtual host origin", "name=echo&event=echo", {{"Origin", "https://app.local"}}, {}, 200, "",
       "payload=null|body="},
      {"foreign origin", "name=echo&event=echo", {{"Origin", "https://evil.example"}}, {}, 403,
       "origin not allowed", "origin not allowed"},
      {"opaque origin", "name=echo&event=echo", {{"Origin", "null"}}, {}, 403, "origin not allowed",
       "origin not allowed"},
      {"look-alike origin", "name=echo&event=echo", {{"Origin", "https://app.local.evil.example"}}, {}, 403,
       "origin not allowed", "origin not allowed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The question mark is added only for a non-empty query, so "no query at all" really requests
    // the bare path.
    FakeRequest request("POST", "https://app.local/plugin" + (c.query.empty() ? "" : "?" + c.query));
    RecordingConnection connection;
    run(c, request, connection);
    EXPECT_EQ(connection.protocolErrors(), "");
    EXPECT_EQ(connection.status, c.status);
    // A successful reply must carry a null reason, not an empty one. A failure repeats its reason
    // in x-status-error.
    if (c.reason.empty()) {
      EXPECT_TRUE(connection.reasonIsNull);
    } else {
      EXPECT_EQ(connection.reason, c.reason);
      EXPECT_EQ(connection.header("x-status-error"), c.reason);
    }
    EXPECT_EQ(connection.body, c.replyBody);
    // Expected on refusals as well, including the 403 for a foreign origin.
    EXPECT_EQ(connection.header("Access-Control-Allow-Origin"), "*");
    if (!c.reads.empty()) {
      EXPECT_EQ(request.readSizes, c.reads);
    }
  }
}

// The same URI is served as a POST, so the method alone makes the handler decline, and with no
// other handler in the list the router answers 404.
TEST(HttpPluginHandler, GetIsNotServed) {
  FakeRequest request("GET", "https://app.local/plugin?name=echo&event=echo");
  RecordingConnection connection;
  // The URI is already in the request; the query, status and reply fields here are fillers that
  // run() does not look at.
  run(Call{"get", "", {}, {}, 0, "", ""}, request, connection);
  EXPECT_EQ(connection.status, 404);
  EXPECT_EQ(connection.protocolErrors(), "");
}

TEST(HttpPluginHandler, FailureWhileWritingTheResponseEndsTheReplyOnce) {
  // A command's response that fails half-way through its body: the reply already under way is
  // ended, never followed by a second status.
  class Failing : public http::HttpMimeResponse {
   public:
    Failing() : HttpMimeResponse(std::string(5000, 'a'), "text/plain") {}
    std::string read(size_t) override {
      // The first call sees 0 and delivers a piece, the second sees 1 and throws. By then the
      // status and 1024 of the 5000 bytes have gone out.
      if (reads_++ > 0) throw std::runtime_error("disk gone");
      return std::string(1024, 'a');
    }
    int reads_ = 0;
  };
  class FailingPlugin : public zrk::plugin::Plugin {
   public:
    std::shared_ptr<Vesk::TObject> invoke(const std::string&, zrk::Webview*, http::HttpResponseConnection*,
                                          http::HttpRequest*, const nlohmann::json&) override {
      return std::make_shared<Failing>();
    }
  };
  testing::internal::CaptureStdout();
  auto plugin = std::make_shared<FailingPlugin>();
  testing::internal::GetCapturedStdout();
  // Needs a name of its own, since the registry still holds the echo plugin if the table test ran
  // earlier in the process.
  plugin->setName("failing-writer");
  zrk::plugin::PluginRegistry::add(plugin);

  FakeRequest request("POST", "https://app.local/plugin?name=failing-writer&event=x");
  // Matches the 1024 bytes that read() returns regardless of the size it is asked for, so the
  // first piece is exactly one chunk.
  request.withHeader("X-ChunkSize", "1024");
  RecordingConnection connection;
  run(Call{"", "", {}, {}, 0, "", ""}, request, connection);
  EXPECT_EQ(connection.protocolErrors(), "");
  // The 200 stands because it was sent before the failure, and the body stops after the one piece
  // that was read, with no error text added to it.
  EXPECT_EQ(connection.status, 200);
  EXPECT_EQ(connection.body, std::string(1024, 'a'));
}

}  // namespace
