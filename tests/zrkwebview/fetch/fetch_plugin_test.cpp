// The "fetch" plugin against a local HTTP/HTTPS server: "fetch" replies written through the
// response writer, the body kinds, redirects, time-outs, broken bodies, a proxy, bounded memory,
// and "request"/"get"/"cancel".
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <Poco/Base64Encoder.h>
#include <Poco/Net/SSLManager.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/http_fakes.h"
#include "support/local_http_server.h"
#include "zrkwebview/http-plugins/fetch/fetch-plugin.h"
#include "zrkwebview/http/http-response-writer.h"

// The HTTP client library keeps a few small objects of its own to the end of the process (its
// shared thread pool and what hangs off it); they are not ours to free.
extern "C" const char* __lsan_default_suppressions() { return "leak:libcpprest.so\n"; }

// Freed memory goes back to use at once, so the process's size shows what is held (after the
// build's own defaults, cmake/sanitizer_defaults.c, which this definition takes the place of).
extern "C" const char* __asan_default_options() {
  // A small quarantine matters to the memory test: blocks that are freed but held back by the
  // sanitizer would still count in the resident size it compares.
  return "intercept_tls_get_addr=0:quarantine_size_mb=4";
}

namespace {

using json = nlohmann::json;
using pel::test::LocalHttpServer;
using pel::test::RecordedRequest;
using Response = Poco::Net::HTTPServerResponse;

// What a page would see of a reply. The status stays 0 if the plugin gave no HTTP response, so a
// check of the status then fails by itself.
struct Sent {
  int status = 0;
  std::string reason;
  http::HeaderList headers;
  std::string body;
  // Gives the first match in the exact letter case, and an empty string for an absent header, so
  // it can't tell absent from empty; has() can, and it ignores case.
  std::string header(const std::string& name) const {
    for (const auto& [k, v] : headers) {
      if (k == name) return v;
    }
    return "";
  }
  bool has(const std::string& name) const {
    for (const auto& h : headers) {
      if (http::equalsIgnoringCase(h.first, name)) return true;
    }
    return false;
  }
};

// Each test gets a plugin and a plain HTTP server of its own, so the recorded requests start
// empty. fetch() builds on invoke() and also runs the reply through the writer; tests that need
// the response object itself call invoke().
class FetchTest : public ::testing::Test {
 protected:
  // Runs once, before the first test, because the redirect test also starts a TLS server.
  static void SetUpTestSuite() { Poco::Net::initializeSSL(); }

  // The result is null both when the plugin returns nothing and when it returns something that is
  // not an HttpResponse. Without a page the plugin sees an empty POST request that lives only for
  // this call.
  std::shared_ptr<http::HttpResponse> invoke(const std::string& command, const json& payload,
                                             pel::test::FakeRequest* page = nullptr) {
    pel::test::FakeRequest empty("POST", "https://app.local/plugin");
    auto result = plugin_.invoke(command, nullptr, nullptr, page ? page : &empty, payload);
    return std::dynamic_pointer_cast<http::HttpResponse>(result);
  }

  // Runs "fetch" and writes its reply through the response writer.
  Sent fetch(const std::string& url, const json& options = json::object(),
             pel::test::FakeRequest* page = nullptr) {
    auto response = invoke("fetch", {{"url", url}, {"options", options}}, page);
    Sent sent;
    if (!response) return sent;
    // The writer gets a fresh request instead of the page, so headers and body that a test put on
    // the page affect only what goes upstream, not how the reply is written.
    pel::test::FakeRequest pageRequest("POST", "https://app.local/plugin");
    pel::test::RecordingConnection connection;
    http::sendResponse(&connection, &pageRequest, response.get());
    sent.status = connection.status;
    sent.reason = connection.reason;
    sent.headers = connection.headers;
    sent.body = connection.body;
    // Checked here so that every reply written through fetch() is also tested for correct use of
    // the connection, whatever else the test looks at.
    EXPECT_EQ(connection.protocolErrors(), "");
    return sent;
  }

  // Sends a whole reply with a known length. Extra headers must be set on the response before this
  // call, since send() writes the header block.
  static void reply(Response& response, int status, const std::string& body,
                    const std::string& type = "text/plain") {
    response.setStatus(static_cast<Poco::Net::HTTPResponse::HTTPStatus>(status));
    response.setContentType(type);
    response.setContentLength(static_cast<std::streamsize>(body.size()));
    response.send() << body;
  }

  zrk::plugin::FetchPlugin plugin_;
  LocalHttpServer server_;
};

TEST_F(FetchTest, StatusHeadersAndBodyPassOn) {
  server_.on("/ok", [](const RecordedRequest&, Response& r) {
    r.set("X-One", "1");
    reply(r, 200, "hello", "text/x-test");
  });
  server_.on("/missing", [](const RecordedRequest&, Response& r) { reply(r, 404, "not here"); });
  server_.on("/echo", [](const RecordedRequest& q, Response& r) {
    // The fields are joined by single spaces even when they are empty, so a missing header shows
    // up as two spaces in a row.
    reply(r, 201, q.method + " " + q.header("Accept") + " " + q.header("Content-Type") + " " + q.body);
  });

  Sent ok = fetch(server_.url("/ok"));
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.body, "hello");
  EXPECT_EQ(ok.header("Content-Type"), "text/x-test");
  EXPECT_EQ(ok.header("X-One"), "1");
  EXPECT_EQ(ok.header("Content-Length"), "5");  // the writer's own, once
  EXPECT_EQ(ok.header("Connection"), "");

  // An upstream failure status comes with its headers and no body.
  Sent missing = fetch(server_.url("/missing"));
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.header("Content-Type"), "text/plain");
  // Upstream sent the 8 bytes of "not here"; the page gets a length of 0, so the length must
  // follow the dropped body and not the upstream header.
  EXPECT_EQ(missing.header("Content-Length"), "0");
  EXPECT_EQ(missing.body, "");

  // Headers of one name, in two letter cases, merge; unlisted methods send GET.
  Sent merged = fetch(server_.url("/echo"),
                      {{"method", "post"}, {"headers", {{"Accept", "a"}, {"accept", "b"}}}, {"body", "x"}});
  EXPECT_EQ(merged.status, 201);
  // The lower-case method goes out as POST, and a text body without a Content-Type of its own gets
  // the plain text one.
  EXPECT_EQ(merged.body, "POST a, b text/plain; charset=utf-8 x");
  // The three spaces are the echo's separators around an empty Accept, Content-Type and body.
  EXPECT_EQ(fetch(server_.url("/echo"), {{"method", "MERGE"}}).body, "GET   ");

  // With explicitHeaders every upstream header keeps its value under the prefixed name.
  Sent prefixed = fetch(server_.url("/ok"), {{"explicitHeaders", true}});
  EXPECT_EQ(prefixed.header("--ZRK-Middleware-Content-Type"), "text/x-test");
  EXPECT_EQ(prefixed.header("--ZRK-Middleware-Content-Length"), "5");
  // The prefixed name replaces the plain one; the header does not come twice.
  EXPECT_EQ(prefixed.header("X-One"), "");
  EXPECT_EQ(prefixed.body, "hello");

  // A HEAD request: no length and no body.
  Sent head = fetch(server_.url("/ok"), {{"method", "head"}});
  EXPECT_EQ(head.status, 200);
  // The handler still declares 5 bytes for this path, so the 0 shows that the upstream length is
  // not handed to the page.
  EXPECT_EQ(head.header("Content-Length"), "0");
  EXPECT_EQ(head.body, "");
}

// Each row holds a payload that must fail before any request reaches the server. The rows use the
// server's real address, so an option that slipped through would show up in its record at the end.
TEST_F(FetchTest, RefusalsAndNumbers) {
  struct Case {
    json payload;
    int status;
    std::string text;  // empty: only non-empty
  };
  const std::string x = server_.url("/x");
  auto with = [&](const char* options) { return json{{"url", x}, {"options", json::parse(options)}}; };
  const std::vector<Case> cases = {
      {json::parse(R"({"options": {}})"), 400, "Missing url"},
      {json::parse(R"({"url": 5})"), 400, "Missing url"},
      {json::parse(R"({"url": "ftp://127.0.0.1/x"})"), 400, ""},
      {json::parse(R"({"url": "http://127.0.0.1:1/refused"})"), 440, ""},
      {with(R"({"headers": {"A": 1}})"), 400,
       "[json.exception.type_error.302] type must be string, but is number"},
      {with(R"({"timeout": 1e300})"), 400, "Number out of range: \"timeout\""},
      {with(R"({"timeout": -1})"), 400, "Number out of range: \"timeout\""},
      {with(R"({"redirects": {"max_redirects": -1}})"), 400, "Number out of range: \"max_redirects\""},
      {with(R"({"redirects": {"follow_https_to_http": 1}})"), 400,
       "[json.exception.type_error.302] type must be boolean, but is number"},
      {with(R"({"body": [1, 2, 1e300]})"), 400, "Number out of range: \"body\""},
      {with(R"({"body": [1, "2"]})"), 400,
       "[json.exception.type_error.302] type must be number, but is string"},
      {with(R"({"body": {"path": "/tmp"}})"), 400, "\"/tmp\" is not a file."},
      {with(R"({"body": {"path": "/no/such/file", "filename": "f"}})"), 400,
       "\"/no/such/file\" is not a file."},
      // Parts of a list are files too: a FIFO or device was read (a FIFO blocked every call
      // behind it); and a NUL cut a path to another file's name, which was sent.
      {with(R"({"body": [{"path": "/dev/null", "filename": "f"}]})"), 400, "\"/dev/null\" is not a file."},
      {with(R"({"body": [{"name": "a"}, {"path": "/tmp"}]})"), 400, "\"/tmp\" is not a file."},
      {with(R"({"body": {"path": "/etc/hostname\u0000.png"}})"), 400, "Invalid path: it holds a NUL character."},
      {with(R"({"body": [{"path": "/etc/hostname\u0000.png", "filename": "f"}]})"), 400,
       "Invalid path: it holds a NUL character."},
  };
  {
    // Binary values have no form in JSON text, so this case is built by hand and stands outside
    // the table.
    json binary{{"url", x}, {"options", {{"body", json::binary({1})}}}};
    auto r = invoke("fetch", binary);
    EXPECT_EQ(r->status(), 400);
    EXPECT_EQ(r->statusMessage(), "binary body [NOT SUPPORTED]");
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.payload.dump());
    auto r = invoke("fetch", c.payload);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->status(), c.status);
    if (c.text.empty()) {
      EXPECT_FALSE(r->statusMessage().empty());
    } else {
      EXPECT_EQ(r->statusMessage(), c.text);
    }
  }
  EXPECT_TRUE(server_.requests().empty());  // nothing was sent for any of them
  // An unknown command yields no response at all, unlike the refusals above, which are responses
  // with a status and a message.
  EXPECT_EQ(invoke("nothing", json::object()), nullptr);
}

// Every kind of "body", as the server received it.
TEST_F(FetchTest, BodyKinds) {
  char pattern[] = "/tmp/pel-fetch-body-XXXXXX";
  const std::string dir = mkdtemp(pattern);
  const std::string one = dir + "/one.txt", two = dir + "/two.bin";
  std::ofstream(one, std::ios::binary) << "first file";
  // The explicit length of 7 keeps the leading NUL, which would otherwise end the literal at once.
  // The bytes also hold a line break with two dashes, like the start of a multipart delimiter, to
  // show that a part's content is copied unchanged.
  std::ofstream(two, std::ios::binary) << std::string("\0\r\n--x\xff", 7);
  server_.on("/b", [](const RecordedRequest&, Response& r) { reply(r, 200, "ok"); });

  struct Case {
    json options;
    std::string body;  // exact; for multipart the parts are checked below
    std::string type;  // "multipart" for a multipart type
  };
  // A list of numbers becomes bytes, keeping the low 8 bits: 300 is 0x12c and goes out as 0x2c,
  // and true becomes 1. An empty list or null sends neither body nor type. An object with only a
  // path sends the file raw, but a filename turns it into multipart. In a list with file objects
  // the 7 adds no part, and the caller's text/plain gives way to the multipart type.
  const std::vector<Case> cases = {
      {{{"method", "POST"}, {"body", ""}}, "", "text/plain; charset=utf-8"},
      {{{"method", "POST"}, {"body", "é"}, {"headers", {{"Content-Type", "application/json"}}}}, "é",
       "application/json"},
      {{{"method", "POST"}, {"body", {{"a", 1}}}}, "{\"a\":1}", "text/plain; charset=utf-8"},
      {{{"method", "POST"}, {"body", {1, 2, 300, true}}}, std::string("\x01\x02\x2c\x01", 4),
       "application/octet-stream"},
      {{{"method", "POST"}, {"body", json::array()}}, "", ""},
      {{{"method", "POST"}, {"body", nullptr}}, "", ""},
      {{{"method", "PUT"}, {"body", {{"path", one}}}}, "first file", "application/octet-stream"},
      {{{"method", "POST"},
        {"body", {{{"path", one}}, 7, {{"path", two}, {"name", "second"}, {"mime", "x/y"}}}},
        {"headers", {{"Content-Type", "text/plain"}}}},
       "", "multipart"},
      {{{"method", "POST"}, {"body", {{"path", one}, {"filename", "renamed.txt"}}}}, "", "multipart"},
  };
  // The server's record covers the whole test, so the wait is for a running total and the newest
  // entry belongs to the current row.
  size_t expectedRequests = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.options.dump());
    Sent sent = fetch(server_.url("/b"), c.options);
    ASSERT_EQ(sent.status, 200) << sent.reason;
    ASSERT_TRUE(server_.waitForRequests(++expectedRequests));
    const RecordedRequest got = server_.requests().back();
    if (c.type != "multipart") {
      EXPECT_EQ(got.body, c.body);
      EXPECT_EQ(got.header("Content-Type"), c.type);
      continue;
    }
    const std::string type = got.header("Content-Type");
    ASSERT_EQ(type.rfind("multipart/form-data; boundary=", 0), 0u) << type;
    // The boundary is random for each body, so the expected text is built from the one the header
    // announces: all that follows the first equals sign.
    const std::string b = type.substr(type.find('=') + 1);
    if (c.options["body"].is_array()) {
      // The first part shows the defaults: the name "file", the last component of the path as
      // filename, and a type taken from the .txt ending. The second overrides name and type but
      // still takes its filename from the path.
      EXPECT_EQ(got.body,
                "--" + b + "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"one.txt\"\r\n"
                "Content-Type: text/plain\r\n\r\nfirst file\r\n--" + b +
                "\r\nContent-Disposition: form-data; name=\"second\"; filename=\"two.bin\"\r\n"
                "Content-Type: x/y\r\n\r\n" + std::string("\0\r\n--x\xff", 7) + "\r\n--" + b + "--\r\n");
    } else {
      EXPECT_NE(got.body.find("filename=\"renamed.txt\""), std::string::npos);
    }
  }
  // A missing file among the parts: 400 and nothing sent.
  const size_t before = server_.requests().size();
  // The first part's file exists, so this shows that one bad part refuses the whole call instead
  // of sending the good ones.
  auto r = invoke("fetch", {{"url", server_.url("/b")},
                            {"options", {{"method", "POST"}, {"body", {{{"path", one}}, {{"path", dir + "/gone"}}}}}}});
  EXPECT_EQ(r->status(), 400);
  // There is no event to wait for when nothing should arrive, so a request sent by mistake gets a
  // moment to show up.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(server_.requests().size(), before);

  // Without "body" the page's own body passes through, read to its end in pieces.
  pel::test::FakeRequest page("POST", "https://app.local/plugin");
  // The body is 70003 bytes in three uneven pieces, so it arrives whole only if the plugin keeps
  // reading after short pieces and keeps their order. With no headers in the options, the page's
  // Content-Type goes along.
  page.withHeader("Content-Type", "application/x-page").withBodyPieces({"ab", "c", std::string(70000, 'd')});
  Sent passed = fetch(server_.url("/b"), {{"method", "PATCH"}}, &page);
  EXPECT_EQ(passed.status, 200);
  // One more than before is the right total, since the refused call above added nothing.
  ASSERT_TRUE(server_.waitForRequests(before + 1));
  EXPECT_EQ(server_.requests().back().method, "PATCH");
  EXPECT_EQ(server_.requests().back().body, "abc" + std::string(70000, 'd'));
  EXPECT_EQ(server_.requests().back().header("Content-Type"), "application/x-page");
  std::filesystem::remove_all(dir);
}

TEST_F(FetchTest, Redirects) {
  // Answers with the method and body it received, so the text shows whether a redirect kept them.
  server_.on("/target", [](const RecordedRequest& q, Response& r) { reply(r, 200, q.method + ":" + q.body); });
  // The status and location are captured by value because the returned handler runs long after
  // this lambda has returned.
  auto redirect = [](int status, std::string location) {
    return [status, location](const RecordedRequest&, Response& r) {
      r.set("Location", location);
      reply(r, status, "moved");
    };
  };
  server_.on("/302", redirect(302, "/target"));
  server_.on("/307", redirect(307, "/target"));
  // This hop gives a relative location and the next an absolute one, so following both covers the
  // two forms. Their statuses differ on purpose: the result tells at which hop a limited call
  // stopped.
  server_.on("/hop1", redirect(301, "/hop2"));
  server_.on("/hop2", redirect(302, server_.url("/target")));
  server_.on("/loopA", redirect(302, "/loopB"));
  server_.on("/loopB", redirect(302, "/loopA"));
  LocalHttpServer secure(true);
  secure.on("/down", redirect(302, server_.url("/target")));
  secure.on("/ok", [](const RecordedRequest&, Response& r) { reply(r, 200, "secure"); });

  // After a 302 the POST goes on as a GET without its body; a 307 repeats the method and the body.
  EXPECT_EQ(fetch(server_.url("/302"), {{"method", "POST"}, {"body", "data"}}).body, "GET:");
  EXPECT_EQ(fetch(server_.url("/307"), {{"method", "POST"}, {"body", "data"}}).body, "POST:data");
  EXPECT_EQ(fetch(server_.url("/hop1")).body, "GET:");
  // With one redirect allowed, /hop1's 301 is followed and /hop2's 302 is returned as it is. A 301
  // here would mean that none was followed.
  Sent stopped = fetch(server_.url("/hop1"), {{"redirects", {{"max_redirects", 1}}}});
  EXPECT_EQ(stopped.status, 302);
  Sent none = fetch(server_.url("/302"), {{"redirects", {{"max_redirects", 0}}}});
  EXPECT_EQ(none.status, 302);
  EXPECT_EQ(none.header("Location"), "/target");
  // A loop ends as a failure with a message, whereas reaching an explicit max_redirects hands the
  // last redirect to the page.
  auto loop = invoke("fetch", {{"url", server_.url("/loopA")}});
  EXPECT_EQ(loop->status(), 440);
  EXPECT_FALSE(loop->statusMessage().empty());

  EXPECT_EQ(fetch(secure.url("/ok")).body, "secure");
  EXPECT_EQ(fetch(secure.url("/down")).status, 302);  // https to http is not followed by default
  EXPECT_EQ(fetch(secure.url("/down"), {{"redirects", {{"follow_https_to_http", true}}}}).body, "GET:");
}

// Upstream bodies whose length is declared, chunked or marked only by the closing connection. The
// reply to the page must be framed to fit what is known when its headers are written.
TEST_F(FetchTest, FramingOfUpstreamBodies) {
  server_.on("/chunked", [](const RecordedRequest&, Response& r) {
    r.setChunkedTransferEncoding(true);
    std::ostream& out = r.send();
    out << "piece one,";
    // Pushes the first piece out before the second is written, so the body does not leave as a
    // single block.
    out.flush();
    out << "piece two";
  });
  server_.on("/nolength", [](const RecordedRequest&, Response& r) {
    // With neither a length nor chunks, closing the connection is the only mark of the body's end,
    // so it must not be kept alive.
    r.setKeepAlive(false);
    r.setContentType("text/plain");
    r.send() << "until the connection closes";
  });
  server_.on("/gzipchunked", [](const RecordedRequest&, Response& r) {
    r.set("Transfer-Encoding", "gzip, chunked");
    r.setKeepAlive(false);
    // The chunk framing is written by hand: a chunk of 5 bytes and then the closing empty one. The
    // server library frames a body only when the encoding is exactly "chunked". The content is not
    // really compressed.
    r.send() << "5\r\nhello\r\n0\r\n\r\n";
  });
  server_.on("/ten", [](const RecordedRequest&, Response& r) { reply(r, 200, "0123456789"); });

  Sent chunked = fetch(server_.url("/chunked"));
  EXPECT_EQ(chunked.body, "piece one,piece two");
  EXPECT_EQ(chunked.header("Transfer-Encoding"), "chunked");
  EXPECT_EQ(chunked.header("Content-Length"), "");

  Sent open = fetch(server_.url("/nolength"));
  EXPECT_EQ(open.body, "until the connection closes");
  EXPECT_EQ(open.header("Transfer-Encoding"), "chunked");  // never a length of 0 with a body

  Sent gzip = fetch(server_.url("/gzipchunked"));
  EXPECT_EQ(gzip.status, 200);
  // Leaves open what the body becomes; it only rules out a non-empty body under a length of 0,
  // which a client would cut off.
  EXPECT_FALSE(gzip.has("Content-Length") && gzip.header("Content-Length") == "0" && !gzip.body.empty());

  // Pieces never exceed what the writer asks for; isEnd right after the last byte.
  auto response = invoke("fetch", {{"url", server_.url("/ten")}});
  ASSERT_EQ(response->status(), 200);
  EXPECT_FALSE(response->supportsRanges());
  EXPECT_EQ(response->contentLength(), 10u);
  std::string all;
  while (!response->isEnd()) {
    std::string piece = response->read(4);
    ASSERT_LE(piece.size(), 4u);
    // An empty piece means isEnd() was still false with nothing left to read, or that the body
    // failed; stopping here also keeps the loop from spinning.
    ASSERT_FALSE(piece.empty());
    all += piece;
  }
  EXPECT_EQ(all, "0123456789");
}

// The three handlers fail at different points: before the headers, in the middle of the body by
// silence, and in the middle of the body by leaving. Only the first can still change the status;
// after the headers a failure can show only as a short body.
TEST_F(FetchTest, TimeOutsStallsAndDrops) {
  server_.on("/slow", [this](const RecordedRequest&, Response& r) {
    // Longer than the client's time-out of 1, so the client gives up first.
    server_.waitUnlessStopping(std::chrono::seconds(3));
    reply(r, 200, "late");
  });
  server_.on("/stall", [this](const RecordedRequest&, Response& r) {
    r.setContentLength(100);
    std::ostream& out = r.send();
    out << "0123456789";
    out.flush();
    server_.waitUnlessStopping(std::chrono::seconds(4));
  });
  server_.on("/drop", [](const RecordedRequest&, Response& r) {
    r.setContentLength(100);
    std::ostream& out = r.send();
    out << "0123456789";
    out.flush();
    // Leaves the handler with 10 of the 100 announced bytes written, so the body can't be
    // completed.
    throw std::runtime_error("dropped");
  });
  auto slow = invoke("fetch", {{"url", server_.url("/slow")}, {"options", {{"timeout", 1}}}});
  EXPECT_EQ(slow->status(), 440);
  EXPECT_FALSE(slow->statusMessage().empty());

  const auto start = std::chrono::steady_clock::now();
  Sent stalled = fetch(server_.url("/stall"), {{"timeout", 1}});
  EXPECT_EQ(stalled.status, 200);
  EXPECT_LT(stalled.body.size(), 100u);  // the reply ends short
  // The handler holds the connection for 4 seconds, so an end before that comes from the client's
  // time-out and not from the server.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(4));

  Sent dropped = fetch(server_.url("/drop"));
  EXPECT_EQ(dropped.status, 200);
  EXPECT_LT(dropped.body.size(), 100u);
  // Lets handlers that are still waiting return now instead of sitting out their full time.
  server_.release();
}

TEST_F(FetchTest, ProxyWithCredentials) {
  server_.on("/via", [](const RecordedRequest&, Response& r) { reply(r, 200, "proxied"); });
  // Names under .invalid are reserved and never resolve, so this body can only have come through
  // the proxy.
  Sent sent = fetch("http://origin.invalid/via",
                    {{"proxy", {{"address", server_.origin()}, {"username", "user"}, {"password", "pw"}}}});
  EXPECT_EQ(sent.body, "proxied");
  ASSERT_TRUE(server_.waitForRequests(1));
  const RecordedRequest got = server_.requests().back();
  // A proxy gets the full URL in the request line, where an origin server would get only the path.
  EXPECT_EQ(got.target, "http://origin.invalid/via");
  // Basic credentials are the user name and password joined by a colon and encoded in Base64.
  EXPECT_EQ(got.header("Proxy-Authorization"), "Basic dXNlcjpwdw==");
  // Credentials without an address: no proxy (and origin.invalid cannot be reached).
  auto direct = invoke("fetch", {{"url", "http://origin.invalid/via"},
                                 {"options", {{"proxy", {{"username", "user"}, {"password", "pw"}}}}}});
  EXPECT_EQ(direct->status(), 440);
}

// The sockets of this process connected to a port of 127.0.0.1.
std::vector<int> socketsConnectedTo(uint16_t port) {
  std::vector<int> out;
  DIR* open = ::opendir("/proc/self/fd");
  // The null test in the loop condition also covers a failed opendir(), which gives an empty
  // result.
  while (open != nullptr) {
    const dirent* entry = ::readdir(open);
    if (entry == nullptr) break;
    const int fd = std::atoi(entry->d_name);
    struct stat st;
    sockaddr_in peer{};
    socklen_t length = sizeof peer;
    // Names with a dot are skipped first because atoi() turns them into 0, a real descriptor; the
    // one used for this listing is left out too. getpeername() fails for listening sockets, and
    // the family is checked before the port is read as IPv4. The server's ends live in this
    // process as well, but their peer port is the client's, so only the client's ends match.
    if (entry->d_name[0] != '.' && fd != ::dirfd(open) && ::fstat(fd, &st) == 0 && S_ISSOCK(st.st_mode) &&
        ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &length) == 0 && peer.sin_family == AF_INET &&
        ntohs(peer.sin_port) == port) {
      out.push_back(fd);
    }
  }
  if (open != nullptr) ::closedir(open);
  return out;
}

// The library makes its connection's socket without close-on-exec: it is made so before the body
// comes, so a program started meanwhile does not take the connection.
TEST_F(FetchTest, TheConnectionIsCloseOnExecWhileItsBodyComes) {
  server_.on("/held", [this](const RecordedRequest&, Response& r) {
    r.setContentLength(10);
    std::ostream& out = r.send();
    out << "01234";
    out.flush();
    // Holds back the second half, so the connection is surely in use while the test looks at its
    // descriptor.
    server_.waitUnlessStopping(std::chrono::seconds(20));
    out << "56789";
  });
  auto response = invoke("fetch", {{"url", server_.url("/held")}});
  ASSERT_EQ(response->status(), 200);
  const std::vector<int> connection = socketsConnectedTo(server_.port());
  EXPECT_EQ(connection.size(), 1u);
  for (int fd : connection) EXPECT_NE(::fcntl(fd, F_GETFD) & FD_CLOEXEC, 0) << fd;
  // Must come before the reading loop, which would otherwise wait for the second half until the
  // handler's 20 seconds are over.
  server_.release();
  std::string body;
  while (!response->isEnd()) {
    const std::string piece = response->read(10);
    // An empty piece ends the loop, so a failed body shows up as a wrong text below and not as a
    // hang.
    if (piece.empty()) break;
    body += piece;
  }
  EXPECT_EQ(body, "0123456789");
}

// A body far larger than memory should hold goes through a slow reader with the buffer bounded.
TEST_F(FetchTest, LargeBodyThroughASlowReaderStaysBounded) {
  constexpr size_t kSize = 100u << 20;
  server_.on("/big", [](const RecordedRequest&, Response& r) {
    r.setContentLength64(kSize);
    std::ostream& out = r.send();
    const std::string block(1 << 20, 'z');
    // 100 blocks of 1 MiB. The stream is tested each time, so the handler stops if the client goes
    // away.
    for (size_t i = 0; i < kSize / block.size() && out; ++i) out.write(block.data(), block.size());
  });
  // The resident size in bytes. The kernel reports it in kB after the label; stoul() skips the
  // blanks and stops at the unit. The result is 0 if the line is not found.
  auto rss = [] {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
      if (line.rfind("VmRSS:", 0) == 0) return std::stoul(line.substr(6)) * 1024;
    }
    return 0ul;
  };
  const size_t before = rss();
  auto response = invoke("fetch", {{"url", server_.url("/big")}});
  ASSERT_EQ(response->status(), 200);
  // Counts the bytes and drops them, so the body is not gathered in the test's own memory. The
  // pauses make it slower than the server: at 65536 bytes a write, 100 MiB is 1600 writes and 200
  // pauses.
  struct Counting : http::HttpResponseConnection {
    uint64_t bytes = 0;
    size_t writes = 0;
    int write(const void*, size_t n) override {
      bytes += n;
      if (++writes % 8 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      return static_cast<int>(n);
    }
    void addHeader(const std::string&, const std::string&) override {}
    void setStatus(int, const char*) override {}
    void finish() override {}
  } connection;
  pel::test::FakeRequest pageRequest("POST", "https://app.local/plugin");
  pageRequest.withHeader("X-ChunkSize", "65536");
  http::sendResponse(&connection, &pageRequest, response.get());
  EXPECT_EQ(connection.bytes, kSize);
  auto* fetched = dynamic_cast<zrk::plugin::FetchResponse*>(response.get());
  ASSERT_NE(fetched, nullptr);
  // The direct check on the buffer: at most 2 MiB of the 100 were waiting at one time. The
  // resident size below also catches copies held elsewhere.
  EXPECT_LE(fetched->bufferHighWaterMark(), 2u << 20);
  const size_t after = rss();
  // Growth must stay below 25 MiB, and that includes the server, which runs in this process. The
  // comparison comes first because the sizes are unsigned and a shrunken process would wrap to a
  // huge number.
  EXPECT_LT(after > before ? after - before : 0, kSize / 4) << "RSS grew from " << before << " to " << after;
}

// The life of a stored download: "request" starts it and returns its uid and upstream headers,
// "get" takes the body in pieces until a remote status marks the end, and "cancel" drops it. A
// finished item goes by itself, but a failed one stays until it is cancelled.
TEST_F(FetchTest, RequestGetCancel) {
  server_.on("/data", [](const RecordedRequest&, Response& r) {
    r.set("X-Kind", "data");
    reply(r, 200, "0123456789");
  });
  server_.on("/gone", [](const RecordedRequest&, Response& r) { reply(r, 404, "nope"); });
  auto request = [&](const std::string& path, json options = json::object()) {
    auto r = invoke("request", {{"url", server_.url(path)}, {"options", options}});
    auto* mime = dynamic_cast<http::HttpMimeResponse*>(r.get());
    EXPECT_NE(mime, nullptr) << r->statusMessage();
    return mime ? json::parse(mime->body()) : json();
  };
  auto get = [&](const std::string& uid, json length) {
    json payload{{"uid", uid}};
    // A null length leaves the field out of the payload, which is how the test asks without one.
    if (!length.is_null()) payload["length"] = length;
    return invoke("get", payload);
  };
  auto bodyOf = [](const std::shared_ptr<http::HttpResponse>& r) {
    auto* mime = dynamic_cast<http::HttpMimeResponse*>(r.get());
    return mime ? mime->body() : std::string("<not a body>");
  };
  // An empty result means the download has not been reported as ended, so more pieces may follow.
  auto remoteStatus = [](const std::shared_ptr<http::HttpResponse>& r) {
    for (const auto& [k, v] : r->headers()) {
      if (k == "zrk-remote-status") return v;
    }
    return std::string();
  };

  json reply = request("/data");
  const std::string uid = reply["uid"];
  EXPECT_EQ(uid.size(), 32u);
  EXPECT_EQ(uid.rfind("dl-", 0), 0u);
  bool kind = false;
  for (const auto& h : reply["headers"]) kind = kind || (h[0] == "X-Kind" && h[1] == "data");
  EXPECT_TRUE(kind);

  EXPECT_EQ(get(uid, nullptr)->statusMessage(), "uid is required");
  EXPECT_EQ(get(uid, -1)->status(), 400);
  std::string all;
  // At 4 bytes a call the 10 bytes need at least three replies and one more for the end. The limit
  // leaves room for short pieces and still stops if the end never comes.
  for (int i = 0; i < 20; ++i) {
    auto piece = get(uid, 4);
    ASSERT_EQ(piece->status(), 200);
    // The body of the closing reply is not added to the text, so the comparison below holds only
    // if all the data came in earlier replies. A remote status of 0 stands for success.
    if (!remoteStatus(piece).empty()) {
      EXPECT_EQ(remoteStatus(piece), "0");
      break;
    }
    EXPECT_LE(bodyOf(piece).size(), 4u);
    all += bodyOf(piece);
  }
  EXPECT_EQ(all, "0123456789");
  // Reporting the successful end removed the item, so its uid is unknown from then on.
  EXPECT_EQ(get(uid, 4)->statusMessage(), "item not found: " + uid);

  const std::string failed = request("/gone")["uid"];
  // Asked twice because a failure, unlike a success, does not remove the item: the upstream status
  // is reported again. A length of 0 is allowed, while a negative one was refused above.
  for (int i = 0; i < 2; ++i) EXPECT_EQ(remoteStatus(get(failed, 0)), "404");
  EXPECT_EQ(invoke("cancel", {{"uid", failed}})->status(), 200);
  // Cancelling a uid that is already gone still succeeds, so a page may cancel without knowing the
  // state.
  EXPECT_EQ(invoke("cancel", {{"uid", failed}})->statusMessage(), "ok");
  EXPECT_EQ(get(failed, 0)->status(), 400);
  EXPECT_EQ(invoke("cancel", json::object())->statusMessage(), "uid is required");

  auto post = invoke("request", {{"url", server_.url("/data")}, {"options", {{"method", "post"}}}});
  EXPECT_EQ(post->statusMessage(), "Unsupported method: post");
  // A refused connection gives 400 here, while "fetch" answers the same failure with 440.
  EXPECT_EQ(invoke("request", {{"url", "http://127.0.0.1:1/x"}})->status(), 400);
}

// A stored body larger than the buffer, left unread longer than the time-out: the client gives
// up on it and a later "get" answers 440.
TEST_F(FetchTest, StoredBodyLeftUnreadTimesOut) {
  // Far more than the pipe and the sockets' buffers hold: the server is still writing when the
  // client gives up, and sees it go.
  constexpr uint64_t kBody = 64u << 20;
  // The handler runs on a server thread, so the flag it shares with the test is guarded by this
  // mutex.
  std::mutex mutex;
  std::condition_variable changed;
  bool clientLeft = false;
  server_.on("/large", [&](const RecordedRequest&, Response& r) {
    r.setContentLength64(kBody);
    std::ostream& out = r.send();
    const std::string block(1 << 20, 'y');
    try {
      for (uint64_t i = 0; i < kBody / block.size() && out; ++i) out.write(block.data(), block.size());
      out.flush();
    } catch (const std::exception&) {
      // A lost client may show as an exception or as a bad stream; this turns the first into the
      // second, so one test below covers both.
      out.setstate(std::ios::badbit);
    }
    // A stream that is still good took the whole body, which means the client did not leave, and
    // the test is left to run into its wait limit.
    if (out) return;
    std::lock_guard<std::mutex> lock(mutex);
    clientLeft = true;
    changed.notify_all();
  });
  auto r = invoke("request", {{"url", server_.url("/large")}, {"options", {{"timeout", 1}}}});
  auto* mime = dynamic_cast<http::HttpMimeResponse*>(r.get());
  ASSERT_NE(mime, nullptr) << r->statusMessage();
  const std::string uid = json::parse(mime->body())["uid"];
  {
    std::unique_lock<std::mutex> lock(mutex);
    // The condition is tested before waiting, so a client that left before this line is not
    // missed. Nothing is read until then; an earlier "get" would make room and let the download go
    // on.
    ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(60), [&] { return clientLeft; }))
        << "the client never gave up the unread body";
  }
  int status = 200;
  uint64_t got = 0;
  // The bytes that were buffered before the client gave up still come with status 200, and only
  // then the 440. 200 calls of up to 1 MiB are more than the 64 MiB body needs, so the loop ends
  // either way.
  for (int i = 0; i < 200 && status == 200; ++i) {
    auto piece = invoke("get", {{"uid", uid}, {"length", 1 << 20}});
    status = piece->status();
    if (auto* m = dynamic_cast<http::HttpMimeResponse*>(piece.get())) got += m->body().size();
    bool ended = false;
    // A remote status would mean that the download was reported as ended, which must not happen to
    // a body that was given up.
    for (const auto& [k, v] : piece->headers()) ended = ended || k == "zrk-remote-status";
    ASSERT_FALSE(ended) << "the whole body arrived after " << got << " bytes";
  }
  EXPECT_EQ(status, 440);
  EXPECT_LT(got, kBody);
  // The failed item is still stored, so it is dropped here and not left behind for later tests.
  invoke("cancel", {{"uid", uid}});
}

TEST(FetchRegistration, RegistersOnceUnderItsName) {
  zrk::plugin::registerFetchPlugin();
  auto first = zrk::plugin::PluginRegistry::find("fetch");
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first->description(), "fetch middleware plugin");
  EXPECT_EQ(first->version(), "1.0");
  EXPECT_STREQ(first->className(), "FetchPlugin");
  zrk::plugin::registerFetchPlugin();
  // Compares the pointers: a second registration must keep the first plugin, so whoever already
  // holds it shares the same object with later callers.
  EXPECT_EQ(zrk::plugin::PluginRegistry::find("fetch"), first);
}

}  // namespace
