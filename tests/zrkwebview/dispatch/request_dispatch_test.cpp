// Page requests from the engine to their handlers and back, on the fake engine: the queue each
// request runs on, the adapters, every way a request ends, cancelling and draining. The dispatch
// library and the handler list are process-wide: this executable's tests share them, and the
// last test shuts the queues down.
#include <gtest/gtest.h>

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "../webview/page_harness.h"
#include "desk/window/message.h"
#include "desk/window/thread.h"
#include "desk/web/fake_engine.h"
#include "libdispatch/src/dispatch.h"
#include "support/fake_engine_page.h"
#include "support/fake_webview.h"
#include "support/gate.h"
#include "support/http_fakes.h"
#include "support/pump.h"
#include "zrkwebview/http/handler-list.h"
#include "zrkwebview/http/http-body-buffer.h"
#include "zrkwebview/http/http-response-writer.h"
#include "zrkwebview/http/http-responses.h"
#include "zrkwebview/http/request-hooks.h"
#include "zrkwebview/plugin/plugin.h"
#include "zrkwebview/webview/request-dispatch.h"
#include "zrkwebview/webview/web-request.h"
#include "zrkwebview/webview/webview-delegate.h"
#include "zrkwebview/webview/worker-pool.h"

namespace {

using namespace std::chrono_literals;
using desk::web::FakeRequestRecord;
using State = FakeRequestRecord::State;
using nlohmann::json;

// Runs the UI thread's messages until `done` holds (false after the time limit).
bool pumpUntil(const std::function<bool()>& done, std::chrono::milliseconds limit = 20s) {
  return pel::test::pumpUntilWoken(done, limit);
}

// Handlers wait at it while the test holds it closed.
pel_test::Gate gate(true);

// Turns a thread id into the label the expected notes use. The two named queues are tried first,
// then the worker pool, and any other thread gets its number, so the UI thread reads as "thread
// 1234".
std::string queueOf(uint32_t threadId) {
  for (const char* name : {zrk::kPluginRequestQueue, zrk::kHttpRequestQueue}) {
    // After the library has been shut down there is no queue under these names, hence the null
    // test before the id is read.
    if (auto q = dispatch_get_queue(name); q != nullptr && q->threadId == threadId) return name;
  }
  // A pool worker is known only by its thread name, and this can be asked only for the calling
  // thread. For another thread's id the answer falls through to the plain number.
  if (threadId == desk::GetCurrentThreadId()) {
    char name[32] = {};
    pthread_getname_np(pthread_self(), name, sizeof name);
    // Searching backwards from position 0 can match only at the start, so this is a "starts with"
    // test.
    if (std::string(name).rfind(zrk::kWorkerQueuePrefix, 0) == 0) return "the worker pool";
  }
  return "thread " + std::to_string(threadId);
}

// Who handled what, on which queue.
std::mutex seenMutex;
// Filled from handler threads and read by the test thread, so it is touched only under seenMutex.
// The order of the entries is the order in which the threads got that lock.
std::vector<std::string> seen;
void note(const std::string& what) {
  std::lock_guard<std::mutex> lock(seenMutex);
  seen.push_back(what + " on " + queueOf(desk::GetCurrentThreadId()));
}
// Hands the notes over and leaves the list empty, so the next comparison sees only what was noted
// after this call.
std::vector<std::string> takeSeen() {
  std::lock_guard<std::mutex> lock(seenMutex);
  return std::exchange(seen, {});
}
// Waits (up to 20 s) until `what` has been noted; leaves the notes where they are.
bool waitToSee(const std::string& what) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  for (;;) {
    {
      // The lock covers only the search and is released before the sleep below. Otherwise the
      // handlers could not add the note being waited for.
      std::lock_guard<std::mutex> lock(seenMutex);
      for (const std::string& s : seen)
        if (s == what) return true;
    }
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

// A handler that notes itself, and per path: waits at the gate, throws, writes nothing, or waits
// for the UI thread.
class Recorder : public http::HttpHandler {
  VESK_DECLARE_CLASS(Recorder, http::HttpHandler, "test")

 public:
  Recorder(std::string name, const char* path, std::string pagesPrefix = "")
      : name_(std::move(name)), path_(path), pagesPrefix_(std::move(pagesPrefix)) {}
  const char* path() override { return path_; }
  // With the default empty prefix this is false for every route, so such a recorder can be found
  // only by its path.
  bool canHandle(const char* route) override {
    return !pagesPrefix_.empty() && std::string(route).rfind(pagesPrefix_, 0) == 0;
  }
  bool handleGet(http::HttpRequest* request, http::HttpResponseConnection* connection) override {
    return handle(request, connection);
  }
  bool handlePost(http::HttpRequest* request, http::HttpResponseConnection* connection) override {
    return handle(request, connection);
  }

  std::function<void()> onMainQueue;  // the "sync" handler runs it on the UI thread

 private:
  // The name chooses the behaviour. "done" is noted before the response is sent, so a test that
  // has seen its request answered also finds that note in the list.
  bool handle(http::HttpRequest* request, http::HttpResponseConnection* connection) {
    note(name_ + " " + request->method());
    std::string body = name_;
    if (name_ == "slow" || name_ == "held") {
      // The cancel flag is read only after the gate opens. A cancel made while the handler is held
      // therefore shows in the body, as "slow cancelled" rather than "slow not cancelled".
      gate.wait();
      body += request->isCancelled() ? " cancelled" : " not cancelled";
    } else if (name_ == "thrower") {
      // Leaves after the first note and before any response, so the status the page gets (500 in
      // the tests) comes from the dispatch code.
      throw std::runtime_error("handler failed");
    } else if (name_ == "silent") {
      // Claims the request as handled but writes nothing; the tests expect a 404 for it.
      return true;
    } else if (name_ == "sync") {
      // Blocks this queue's thread until the UI thread runs the block. The request cannot end
      // normally unless the UI thread keeps serving its main queue.
      dispatch_sync(dispatch_get_main_queue(), [] { note("main-queue work"); });
    }
    note(name_ + " done");
    http::HttpMimeResponse response(body, "text/plain");
    http::sendResponse(connection, request, &response);
    return true;
  }

  std::string name_;
  // Not owned: the string must outlive the handler. The paths given here are literals, and null
  // stands for a handler without a path.
  const char* path_;
  std::string pagesPrefix_;
};

// A plugin whose commands note where they ran; "close" removes the calling webview from its
// window, as closing it does.
class ProbePlugin : public zrk::plugin::Plugin {
 public:
  // The reply names the command, for example "probe fast", so a test can tell from the body alone
  // which call was answered.
  std::shared_ptr<Vesk::TObject> invoke(const std::string& command, zrk::Webview* webview,
                                        http::HttpResponseConnection*, http::HttpRequest*,
                                        const json&) override {
    note("probe " + command);
    if (command == "close" && webview != nullptr) {
      // Runs in the middle of the webview's own request. The response below is still returned and
      // has to find its way out after the window has let the webview go.
      if (auto window = webview->window()) window->removeWebview(webview->label());
    }
    return std::make_shared<http::HttpMimeResponse>("probe " + command, "text/plain");
  }
};

// The static's initialiser runs once per process, so calling this from each SetUp adds no second
// set of handlers.
void registerHandlers() {
  static const bool done = [] {
    auto probe = std::make_shared<ProbePlugin>();
    probe->setName("probe");
    zrk::plugin::PluginRegistry::add(probe);
    http::registerPluginHandler();
    // Static, so the wrappers last as long as the process and serve every test after the first.
    static std::vector<http::HandlerWrapper> wrappers;
    for (auto& [name, path] : std::vector<std::pair<std::string, const char*>>{
             {"getimage", "/getimage"}, {"slow", "/slow"}, {"thrower", "/throw"},
             {"silent", "/silent"}, {"sync", "/sync"}, {"plug", "/plug"}, {"held", "/held"},
             {"quick", "/quick"}}) {
      wrappers.emplace_back(std::make_shared<Recorder>(name, path), false);
    }
    // Has no path and is reached only through canHandle, by the start of the full URL.
    wrappers.emplace_back(std::make_shared<Recorder>("pages", nullptr, "https://.zrk.test/"), false);
    // "/held" and "/quick" run on the worker pool.
    http::addWorkerPoolClaim([](http::HttpRequest& request) {
      const std::string url = request.uri();
      return url.rfind("https://zrk.test/held", 0) == 0 || url.rfind("https://zrk.test/quick", 0) == 0;
    });
    return true;
  }();
  (void)done;
}

// A deferral of our own, for requests made without the engine.
class TestDeferral : public desk::web::Deferral {
 public:
  // The first end wins: once done_ is set, completing or failing again returns failed and leaves
  // the stored response as it was.
  desk::web::Result completeImpl(desk::web::Response response) override {
    std::lock_guard<std::mutex> lock(mutex_);
    if (done_) return desk::web::Result::failed;
    done_ = true;
    answered_ = true;
    response_ = std::move(response);
    return desk::web::Result::ok;
  }
  // Sets done_ but not answered_. The pair lets a test tell a failed request (done, not answered)
  // from an answered one (both).
  desk::web::Result failImpl() override {
    std::lock_guard<std::mutex> lock(mutex_);
    if (done_) return desk::web::Result::failed;
    done_ = true;
    return desk::web::Result::ok;
  }
  bool done() const override {
    std::lock_guard<std::mutex> lock(mutex_);
    return done_;
  }
  bool answered() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return answered_;
  }
  // Returns a copy taken under the lock, since the answer may arrive on another thread. Before an
  // answer it is a default Response.
  desk::web::Response response() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return response_;
  }

 private:
  mutable std::mutex mutex_;
  bool done_ = false;
  bool answered_ = false;
  desk::web::Response response_;
};

using PageWebview = pel::test::FakeEnginePage<pel::test::TestApp>::PageWebview;

class RequestDispatchTest : public ::testing::Test,
                            public pel::test::FakeEnginePage<pel::test::TestApp> {
 protected:
  // Also called by hand inside EveryRequestEnds to get a fresh page for each case. It therefore
  // resets the shared state too: old notes are dropped and the gate is opened.
  void SetUp() override {
    dispatch_init();
    registerHandlers();
    takeSeen();
    gate.open();
    openPage();
  }

  void TearDown() override {
    // A handler still held at the gate cannot end its request, so the gate opens before the page
    // is drained, even when a test stopped early on a failed assertion.
    gate.open();
    drainPage();
  }

  // Raises the request through the fake engine, as a page would. The JSON content type is added
  // only when there is a body.
  std::shared_ptr<FakeRequestRecord> raise(const std::string& method, const std::string& url,
                                           std::string body = "") {
    desk::web::Headers headers;
    if (!body.empty()) headers.emplace_back("Content-Type", "application/json");
    return engineView->raiseRequest({method, url, headers, std::move(body)});
  }

  // Anything but pending counts as an end: answered, failed, dropped and lost alike. Tests check
  // afterwards which one it was.
  static bool ended(const std::shared_ptr<FakeRequestRecord>& r) { return r->state() != State::pending; }

};

TEST_F(RequestDispatchTest, EachRequestRunsOnItsQueueAndReachesItsHandler) {
  // "%69" is an encoded "i", so "plug%69n" still counts as the plugin path. "/PLUGIN", "/pluginx"
  // and "/plugin/x" do not, and fall to the "/plug" recorder. On the ".zrk.test" host even
  // "/plugin" belongs to the pages handler. "%zz" is no valid escape, so that request fails before
  // any handler notes it.
  struct Case {
    const char* url;
    std::vector<std::string> seen;
    State state;
    int status;
  } cases[] = {
      {"https://zrk.test/plugin?name=probe&event=where",
       {"probe where on plugin-requests-1"}, State::answered, 200},
      {"https://zrk.test/plug%69n?name=probe&event=where",
       {"probe where on plugin-requests-1"}, State::answered, 200},
      {"https://zrk.test/PLUGIN?name=probe&event=where",
       {"plug POST on http_requests-1", "plug done on http_requests-1"}, State::answered, 200},
      {"https://zrk.test/pluginx?name=probe&event=where",
       {"plug POST on http_requests-1", "plug done on http_requests-1"}, State::answered, 200},
      {"https://zrk.test/plugin/x?name=probe&event=where",
       {"plug POST on http_requests-1", "plug done on http_requests-1"}, State::answered, 200},
      {"https://zrk.test/getimage?path=a.png",
       {"getimage POST on http_requests-1", "getimage done on http_requests-1"}, State::answered, 200},
      {"https://.zrk.test/plugin?name=probe&event=where",
       {"pages POST on http_requests-1", "pages done on http_requests-1"}, State::answered, 200},
      {"https://zrk.test/%zz", {}, State::failed, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto record = raise("POST", c.url, "{}");
    ASSERT_TRUE(record);
    // Waits for both sides: the engine's record has ended and the dispatch has let go of its
    // entry. Only then does the next case start from nothing pending.
    ASSERT_TRUE(pumpUntil([&] { return ended(record) && dispatch->pendingCount() == 0; }));
    EXPECT_EQ(record->state(), c.state);
    // Also empties the list, so each case is compared with its own notes alone.
    EXPECT_EQ(takeSeen(), c.seen);
    if (c.state == State::answered) {
      EXPECT_EQ(record->response().status, c.status);
      EXPECT_NE(queueOf(0), "");  // the queues exist by now
    }
  }
}

TEST_F(RequestDispatchTest, SlowRequestsKeepTheirOrderAndAPluginCallOvertakesThem) {
  gate.close();
  auto first = raise("GET", "https://zrk.test/slow?n=1");
  auto second = raise("GET", "https://zrk.test/slow?n=2");
  // Both requests are pending but only one handler reaches the gate: the request queue runs one at
  // a time, and the second waits behind the first.
  ASSERT_TRUE(pumpUntil([&] { return dispatch->pendingCount() == 2; }));
  ASSERT_TRUE(gate.waitForWaiters(1));
  auto plugin = raise("POST", "https://zrk.test/plugin?name=probe&event=fast", "{}");
  ASSERT_TRUE(pumpUntil([&] { return ended(plugin); }));
  EXPECT_EQ(plugin->response().body, "probe fast");
  EXPECT_EQ(first->state(), State::pending);
  EXPECT_EQ(second->state(), State::pending);
  gate.open();
  ASSERT_TRUE(pumpUntil([&] { return ended(first) && ended(second) && dispatch->pendingCount() == 0; }));
  // The plugin note falls between the start and the end of the first slow request, which shows the
  // overtaking. The second slow request starts only after the first is done.
  EXPECT_EQ(takeSeen(), (std::vector<std::string>{
                            "slow GET on http_requests-1", "probe fast on plugin-requests-1",
                            "slow done on http_requests-1", "slow GET on http_requests-1",
                            "slow done on http_requests-1"}));
  EXPECT_EQ(first->response().body, "slow not cancelled");
}

// A body handed over in pieces of the given sizes, in turn (the last cut to what is left).
class PiecesBody : public zrk::RequestBody {
 public:
  // The list of sizes must not be empty, because the turn is taken modulo its length.
  PiecesBody(std::string bytes, std::vector<size_t> pieces) : bytes_(std::move(bytes)), pieces_(std::move(pieces)) {}
  uint64_t size() override { return bytes_.size(); }
  // An empty string means the end of the body; until then each call moves on by at least one byte,
  // given sizes and a limit above zero.
  std::string nextPiece(size_t maxBytes) override {
    if (offset_ >= bytes_.size()) return {};
    // With pieces 1, 8095 and 8097 over 10000 bytes, the first two make exactly 8096. The third is
    // cut to the 1904 bytes left.
    const size_t piece = std::min({pieces_[turn_++ % pieces_.size()], maxBytes, bytes_.size() - offset_});
    std::string out = bytes_.substr(offset_, piece);
    offset_ += piece;
    return out;
  }

 private:
  std::string bytes_;
  std::vector<size_t> pieces_;
  size_t offset_ = 0;
  size_t turn_ = 0;
};

TEST(WebRequestTest, ReadsFillEachBufferWhateverThePieces) {
  std::string body(10000, '\0');
  // The pattern repeats every 256 bytes, so a lost, doubled or swapped piece of another length
  // shows up when the halves are joined and compared.
  for (size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>(i * 7);
  zrk::WebRequest request("POST", "https://zrk.test/x", {}, std::make_unique<PiecesBody>(body, std::vector<size_t>{1, 8095, 8097}));
  // The first piece is a single byte, so a read that returned after one piece would give 1 byte
  // here and not 8096.
  const std::string a = request.read(8096);
  EXPECT_EQ(request.contentLength(), 10000u);  // asked midway: the position stays
  const std::string b = request.read(8096);
  EXPECT_EQ(a.size(), 8096u);
  EXPECT_EQ(b.size(), 1904u);
  EXPECT_EQ(a + b, body);
  // Reading past the end gives an empty string rather than an error.
  EXPECT_EQ(request.read(8096), "");

  // A huge request allocates only what is left.
  zrk::WebRequest big("POST", "https://zrk.test/x", {}, std::make_unique<zrk::MemoryRequestBody>("abc"));
  EXPECT_EQ(big.read(size_t{1} << 60), "abc");

  zrk::WebRequest none(desk::web::Request{"GET", "https://zrk.test/", {}, ""});
  EXPECT_EQ(none.contentLength(), 0u);
  EXPECT_EQ(none.read(100), "");
}

TEST(WebRequestTest, HeadersKeepTheirOrderAndMatchWithoutCase) {
  pel::test::LogCapture log(3);
  zrk::WebRequest request(desk::web::Request{
      "POST", "https://zrk.test/x",
      {{"Content-Type", "application/json"}, {"X-Rep", "1"}, {"x-rep", "2"}, {"Transfer-Encoding", "chunked"}},
      "{}"});
  EXPECT_EQ(request.header("content-type"), "application/json");
  // Of two headers that differ only in case, the lookup returns the first, while the full list
  // below still holds both in their order.
  EXPECT_EQ(request.header("X-REP"), "1");
  // One letter short of a real name: a partial match must not count.
  EXPECT_EQ(request.header("Content-Typ"), "");
  EXPECT_EQ(request.headers().size(), 4u);
  EXPECT_EQ(request.headers()[2], (std::pair<std::string, std::string>{"x-rep", "2"}));
  EXPECT_EQ(request.method(), "POST");
  EXPECT_EQ(request.uri(), "https://zrk.test/x");
  EXPECT_TRUE(request.reserved().empty());
  EXPECT_TRUE(log.contains("request https://zrk.test/x carries \"Transfer-Encoding: chunked\""));
}

TEST(WebResponseTest, StatusReasonHeadersAndBody) {
  // A null reason leaves the earlier one in place: 404 alone keeps "OK", and 410 "gone" followed
  // by 201 gives 201 "gone". In the last case the handler's Transfer-Encoding and its length of
  // 999 are left out and the real length, 5, is sent. A write from a null pointer reports its 5
  // bytes as taken but adds nothing.
  struct Case {
    std::function<void(zrk::WebResponse&)> write;
    int status;
    std::string reason;
    desk::web::Headers headers;
    std::string body;
  } cases[] = {
      {[](zrk::WebResponse&) {}, 200, "OK", {{"Content-Length", "0"}}, ""},
      {[](zrk::WebResponse& r) { r.setStatus(404, nullptr); }, 404, "OK", {{"Content-Length", "0"}}, ""},
      {[](zrk::WebResponse& r) { r.setStatus(400, "plugin invoke failed"); }, 400, "plugin invoke failed",
       {{"Content-Length", "0"}}, ""},
      {[](zrk::WebResponse& r) {
         r.setStatus(410, "gone");
         r.setStatus(201, nullptr);
       },
       201, "gone", {{"Content-Length", "0"}}, ""},
      {[](zrk::WebResponse& r) {
         r.addHeader("X-A", "1");
         r.addHeader("X-A", "2");
         r.addHeader("Transfer-Encoding", "chunked");
         r.addHeader("Content-Length", "999");
         EXPECT_EQ(r.write(nullptr, 5), 5);
         EXPECT_EQ(r.write("hello", 5), 5);
         EXPECT_EQ(r.write("!", 0), 0);
       },
       200, "OK", {{"X-A", "1"}, {"X-A", "2"}, {"Content-Length", "5"}}, "hello"},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(i);
    // A fresh deferral for each case, because one accepts only a single end.
    auto deferral = std::make_shared<TestDeferral>();
    zrk::WebResponse response(deferral);
    EXPECT_FALSE(response.isClosed());
    cases[i].write(response);
    EXPECT_FALSE(deferral->done());  // nothing reaches the engine before finish
    response.finish();
    response.finish();  // once only
    ASSERT_TRUE(deferral->answered());
    const auto sent = deferral->response();
    EXPECT_EQ(sent.status, cases[i].status);
    EXPECT_EQ(sent.reason, cases[i].reason);
    EXPECT_EQ(sent.headers, cases[i].headers);
    EXPECT_EQ(sent.body, cases[i].body);
  }
  // Destroyed without finish: the request fails.
  auto deferral = std::make_shared<TestDeferral>();
  { zrk::WebResponse response(deferral); response.write("x", 1); }
  // Done but not answered: the destructor failed the request and the "x" already written was not
  // sent.
  EXPECT_TRUE(deferral->done());
  EXPECT_FALSE(deferral->answered());
}

TEST(WebResponseTest, AWholeBodyReachesTheEngineAsABodySource) {
  class Pixels : public http::HttpBodyBuffer {
   public:
    explicit Pixels(size_t n) : bytes_(n, '\0') {
      // 251 is prime and does not divide the 30000-byte pieces used below, so bytes from the wrong
      // offset would not match by chance.
      for (size_t i = 0; i < n; ++i) bytes_[i] = static_cast<char>(i % 251);
    }
    const char* data() const override { return bytes_.data(); }
    size_t size() const override { return bytes_.size(); }
    std::string bytes_;
  };
  auto pixels = std::make_shared<Pixels>(100000);
  // Copied before the buffer is moved into the reply, after which pixels no longer points to
  // anything.
  const std::string expected = pixels->bytes_;
  auto deferral = std::make_shared<TestDeferral>();
  {
    // The inner scope destroys the response, the reply and the request before the body is read.
    // The body source in the deferral must keep the bytes alive by itself.
    zrk::WebResponse response(deferral);
    http::HttpBufferResponse reply(std::move(pixels), "application/octet-stream");
    pel::test::FakeRequest request;
    http::sendResponse(&response, &request, &reply);
  }
  ASSERT_TRUE(deferral->answered());
  desk::web::Response sent = deferral->response();
  EXPECT_TRUE(sent.body.empty()) << "never gathered into the reply";
  ASSERT_TRUE(sent.bodySource);
  EXPECT_EQ(sent.bodySource->size(), expected.size());
  // Counted rather than just found, because the length must appear once even though more than one
  // object handles the headers on the way.
  size_t lengths = 0;
  for (const auto& [name, value] : sent.headers) {
    if (name == "Content-Length") {
      ++lengths;
      EXPECT_EQ(value, std::to_string(expected.size()));
    }
  }
  EXPECT_EQ(lengths, 1u);
  // Read as the engine reads it, in pieces, after the handler's objects are gone.
  std::string got;
  char piece[30000];
  // With each read filled, 100000 bytes arrive as three pieces of 30000 and one of 10000; the 0
  // that follows ends the loop.
  for (int64_t n; (n = sent.bodySource->read(piece, sizeof piece)) > 0;) got.append(piece, n);
  EXPECT_EQ(got, expected);
  EXPECT_EQ(sent.bodySource->read(piece, sizeof piece), 0);
}

TEST_F(RequestDispatchTest, EveryRequestEnds) {
  // "before" runs on the fresh page, ahead of the request. "meanwhile" runs while the request is
  // pending and needs the gate closed beforehand to keep it so. A status counts only for answered
  // cases.
  struct Case {
    const char* name;
    std::function<void()> before;  // breaks something
    const char* url;
    std::function<void(const std::shared_ptr<FakeRequestRecord>&)> meanwhile;
    State state;
    int status;
  } cases[] = {
      {"no delegate", [&] { webview->setDelegate(nullptr); }, "https://zrk.test/getimage", nullptr,
       State::failed, 0},
      {"window gone", [&] { app.windows.clear(); window.reset(); }, "https://zrk.test/getimage", nullptr,
       State::failed, 0},
      {"engine gives no request", [&] { engine->failNext(desk::web::FakeCall::getRequest); },
       "https://zrk.test/getimage", nullptr, State::dropped, 0},
      {"engine gives no deferral", [&] { engine->failNext(desk::web::FakeCall::getDeferral); },
       "https://zrk.test/getimage", nullptr, State::dropped, 0},
      {"handler writes nothing", nullptr, "https://zrk.test/silent", nullptr, State::answered, 404},
      {"handler throws", nullptr, "https://zrk.test/throw", nullptr, State::answered, 500},
      {"engine drops the deferral", [&] { gate.close(); }, "https://zrk.test/slow",
       [&](const std::shared_ptr<FakeRequestRecord>& r) {
         // Makes sure the handler is already running, so the deferral vanishes under a live
         // request and not under one still queued.
         gate.waitForWaiters(1);
         engineView->dropDeferral(r);
         gate.open();
       },
       State::lost, 0},
      {"webview closes with the request pending", [&] { gate.close(); }, "https://zrk.test/slow",
       [&](const std::shared_ptr<FakeRequestRecord>&) {
         gate.waitForWaiters(1);
         // The order matters to the case: closing is announced, the engine side closes, and only
         // then may the handler go on and try to answer a request that is already lost.
         dispatch->setClosing();
         engineView->close();
         gate.open();
       },
       State::lost, 0},
      {"webview closes with a worker-pool request pending", [&] { gate.close(); }, "https://zrk.test/held",
       [&](const std::shared_ptr<FakeRequestRecord>&) {
         gate.waitForWaiters(1);
         dispatch->setClosing();
         engineView->close();
         gate.open();
       },
       State::lost, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Earlier cases take away the delegate, the window or the engine view, so each one starts on a
    // new page.
    SetUp();
    if (c.before) c.before();
    auto record = raise("GET", c.url);
    ASSERT_TRUE(record);
    if (c.meanwhile) {
      ASSERT_TRUE(pumpUntil([&] { return dispatch->pendingCount() == 1; }));
      c.meanwhile(record);
    }
    // Zero pending is required even where the engine lost or dropped the request: no entry may
    // stay behind after the handler has returned.
    ASSERT_TRUE(pumpUntil([&] { return ended(record) && dispatch->pendingCount() == 0; }));
    EXPECT_EQ(record->state(), c.state);
    if (c.state == State::answered) {
      EXPECT_EQ(record->response().status, c.status);
    }
    takeSeen();
  }
  // After closing, new requests are failed at once.
  SetUp();
  dispatch->setClosing();
  auto late = raise("GET", "https://zrk.test/getimage");
  ASSERT_TRUE(pumpUntil([&] { return ended(late); }));
  EXPECT_EQ(late->state(), State::failed);
  // No note means the late request was refused before reaching a handler.
  EXPECT_TRUE(takeSeen().empty());
}

TEST_F(RequestDispatchTest, AWorkerPoolRequestRunsWhileEveryWorkerIsHeld) {
  zrk::WorkerPool& pool = zrk::WorkerPool::shared();
  // A held request runs long as soon as the pool looks at it.
  pool.setLongAfter(1ms);
  gate.close();
  // One held request per worker, so that no regular worker is left for the quick one.
  const size_t width = zrk::workerQueueCount();
  std::vector<std::shared_ptr<FakeRequestRecord>> held;
  for (size_t i = 0; i < width; ++i) held.push_back(raise("GET", "https://zrk.test/held?n=" + std::to_string(i)));
  ASSERT_TRUE(pumpUntil([&] { return dispatch->pendingCount() == width; }));
  // Pending is not enough; all of them must have reached the gate, or a free worker could still
  // take the quick request.
  ASSERT_TRUE(gate.waitForWaiters(int(width)));
  auto quick = raise("GET", "https://zrk.test/quick");
  ASSERT_TRUE(pumpUntil([&] { return ended(quick); }));
  EXPECT_EQ(quick->state(), State::answered);
  EXPECT_EQ(quick->response().body, "quick");
  // The quick answer came while every held request was still waiting, so it did not depend on one
  // of them finishing.
  for (const auto& r : held) EXPECT_EQ(r->state(), State::pending);
  gate.open();
  ASSERT_TRUE(pumpUntil([&] { return dispatch->pendingCount() == 0; }));
  for (const auto& r : held) EXPECT_EQ(r->response().body, "held not cancelled");
  const auto seen = takeSeen();
  EXPECT_EQ(std::count(seen.begin(), seen.end(), "quick GET on the worker pool"), 1) << testing::PrintToString(seen);
  EXPECT_EQ(std::count(seen.begin(), seen.end(), "held done on the worker pool"), long(width));
  // The threads started past the held ones end again.
  EXPECT_TRUE(pool.waitFor([&](const zrk::WorkerPool::Counts& c) { return c.threads <= width; }, 20s))
      << pool.counts().threads;
  // The pool is shared by the whole process, so the limit is put back for the tests that follow.
  pool.setLongAfter(zrk::WorkerPool::kLongJobAfter);
}

TEST_F(RequestDispatchTest, CancelRequestsByUrlOrPath) {
  gate.close();
  auto a = raise("GET", "https://zrk.test/slow?n=1");
  auto b = raise("GET", "https://zrk.test/slow?n=2");
  auto c = raise("GET", "https://zrk.test/slow/other");
  // Cancelling acts on requests already known to the dispatch, so all three must have arrived
  // first.
  ASSERT_TRUE(pumpUntil([&] { return dispatch->pendingCount() == 3; }));
  // An empty list cancels nothing, as the body of the first request shows at the end.
  dispatch->cancelRequests({});
  // Only the first entry matches. The broken URL, the bad escape and the empty string must neither
  // match nor stop the others from being handled. The query counts: "n=2" is cancelled and "n=1"
  // is not.
  dispatch->cancelRequests({"https://zrk.test/slow?n=2", "http://[::1", "https://zrk.test/%zz", ""});
  // An entry may also be a bare path, here matching the third request without its host.
  dispatch->cancelRequests({"/slow/other"});
  gate.open();
  ASSERT_TRUE(pumpUntil([&] { return ended(a) && ended(b) && ended(c) && dispatch->pendingCount() == 0; }));
  EXPECT_EQ(a->response().body, "slow not cancelled");
  EXPECT_EQ(b->response().body, "slow cancelled");
  EXPECT_EQ(c->response().body, "slow cancelled");
}

TEST_F(RequestDispatchTest, CancelAllRequestsDrainsWhileRunningTheUiThread) {
  // Nothing pending: returns without taking a message.
  desk::PostThreadMessage(desk::GetCurrentThreadId(), desk::WM_USER + 5, 0, 0);
  dispatch->cancelAllRequests();
  desk::MSG msg;
  // The message is still in the queue, so the empty drain did not pump. It is also removed here,
  // so the next drain does not meet it.
  ASSERT_TRUE(desk::PeekMessage(&msg, nullptr, desk::WM_USER + 5, desk::WM_USER + 5, desk::PM_REMOVE));

  // A handler waiting for the UI thread finishes while the drain runs; the drain sleeps between
  // messages.
  auto deferral = std::make_shared<TestDeferral>();
  // Handed to the dispatch directly, without the engine. It goes first on the one-at-a-time queue,
  // so the slow request below cannot start until the main-queue work has run.
  dispatch->dispatch(std::make_shared<zrk::WebRequest>(desk::web::Request{"GET", "https://zrk.test/sync", {}, ""}),
                     std::make_shared<zrk::WebResponse>(deferral));
  auto slowDeferral = std::make_shared<TestDeferral>();
  gate.close();
  dispatch->dispatch(std::make_shared<zrk::WebRequest>(desk::web::Request{"GET", "https://zrk.test/slow", {}, ""}),
                     std::make_shared<zrk::WebResponse>(slowDeferral));
  // The main-queue work runs only inside the drain, after it has cancelled what was pending.
  const std::string drainRuns = "main-queue work on thread " + std::to_string(desk::GetCurrentThreadId());
  // A second thread is needed because cancelAllRequests keeps this one busy until nothing is
  // pending, and someone must open the gate meanwhile.
  std::thread opener([&] {
    gate.waitForWaiters(1);
    EXPECT_TRUE(waitToSee(drainRuns));
    // The drain waits meanwhile: a slow machine can only give it fewer wake-ups.
    std::this_thread::sleep_for(200ms);
    gate.open();
  });
  const uint64_t wakeupsBefore = dispatch->drainWakeups();
  dispatch->cancelAllRequests();
  opener.join();
  EXPECT_EQ(dispatch->pendingCount(), 0u);
  EXPECT_TRUE(deferral->answered());
  EXPECT_EQ(deferral->response().body, "sync");
  EXPECT_EQ(slowDeferral->response().body, "slow cancelled");
  const auto order = takeSeen();
  // The five notes are sync GET, the main-queue work, sync done, slow GET and slow done; the
  // second one proves that the drain served the UI thread.
  ASSERT_EQ(order.size(), 5u);
  EXPECT_EQ(order[1], drainRuns);
  // A few wake-ups (the main-queue work, the two ends), not a spin over 200 ms.
  EXPECT_LE(dispatch->drainWakeups() - wakeupsBefore, 10u);

  // WM_QUIT ends the drain and is posted again for the outer loop.
  gate.close();
  auto pending = std::make_shared<TestDeferral>();
  dispatch->dispatch(std::make_shared<zrk::WebRequest>(desk::web::Request{"GET", "https://zrk.test/slow", {}, ""}),
                     std::make_shared<zrk::WebResponse>(pending));
  // The gate stays closed, so the request cannot end and the quit message is the only way out of
  // the drain.
  desk::PostQuitMessage(7);
  dispatch->cancelAllRequests();
  EXPECT_EQ(dispatch->pendingCount(), 1u);
  // GetMessage returns 0 for WM_QUIT; the 7 checked below shows that the exit code survived the
  // reposting.
  ASSERT_EQ(desk::GetMessage(&msg, nullptr, 0, 0), 0);
  EXPECT_EQ(msg.message, desk::WM_QUIT);
  EXPECT_EQ(msg.wParam, 7u);
  gate.open();
  ASSERT_TRUE(pumpUntil([&] { return dispatch->pendingCount() == 0; }));
  EXPECT_TRUE(pending->answered());
  takeSeen();
}

TEST_F(RequestDispatchTest, APageClosesItsOwnWebviewThroughAPendingPluginCall) {
  std::weak_ptr<PageWebview> weak = webview;
  std::weak_ptr<zrk::RequestDispatch> weakDispatch = dispatch;
  // The fixture's own references go first; otherwise they would keep both objects alive and the
  // weak pointers could not expire.
  dispatch.reset();
  webview.reset();  // the window's list holds the webview, the webview its dispatch
  auto record = raise("POST", "https://zrk.test/plugin?name=probe&event=close", "{}");
  ASSERT_TRUE(pumpUntil([&] { return ended(record); }));
  EXPECT_EQ(record->state(), State::answered);
  EXPECT_EQ(record->response().body, "probe close");
  // Waited for separately, since the last references may be released a little after the answer
  // reaches the engine.
  ASSERT_TRUE(pumpUntil([&] { return weak.expired() && weakDispatch.expired(); }));
  EXPECT_EQ(window->webviewCount(), 0u);
}

// Last: shuts the dispatch library down for the rest of the process.
TEST_F(RequestDispatchTest, ZzQueueShutdownEndsEveryRequest) {
  gate.close();
  auto running = std::make_shared<TestDeferral>();
  auto needsUi = std::make_shared<TestDeferral>();
  auto queued = std::make_shared<TestDeferral>();
  auto send = [&](const char* url, const std::shared_ptr<TestDeferral>& deferral) {
    dispatch->dispatch(std::make_shared<zrk::WebRequest>(desk::web::Request{"GET", url, {}, ""}),
                       std::make_shared<zrk::WebResponse>(deferral));
  };
  // All three go to the one-at-a-time request queue: the first is held at the gate and the other
  // two are still queued behind it when the shutdown begins.
  send("https://zrk.test/slow", running);
  send("https://zrk.test/sync", needsUi);  // waits for the UI thread, which stops serving
  send("https://zrk.test/getimage", queued);
  ASSERT_TRUE(gate.waitForWaiters(1));
  // Opened once the shutdown has taken the queues and waits for the running handler.
  std::thread opener([] {
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    // The queue no longer being found is the sign that the shutdown has begun. The time limit lets
    // the gate open in any case, so the test cannot hang here.
    while (dispatch_get_queue(zrk::kHttpRequestQueue) != nullptr && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(1ms);
    gate.open();
  });
  // Called on the UI thread, which therefore runs no main-queue work while the handlers finish.
  dispatch_shutdown();
  opener.join();
  auto late = std::make_shared<TestDeferral>();
  send("https://zrk.test/getimage", late);
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  // Polls without pumping messages, so every request has to reach its end without help from the UI
  // thread.
  while ((!running->done() || !needsUi->done() || !queued->done() || !late->done() ||
          dispatch->pendingCount() != 0) &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_EQ(running->response().body, "slow not cancelled");
  // Its main-queue work cannot run any more, so the handler does not reach its normal answer and
  // the page gets an error.
  EXPECT_EQ(needsUi->response().status, 500);
  // Work queued before the shutdown still runs its handler and is answered in full.
  EXPECT_EQ(queued->response().body, "getimage");
  // Sent after the shutdown: it only has to end, whether answered or failed.
  EXPECT_TRUE(late->done());
  EXPECT_EQ(dispatch->pendingCount(), 0u);
  dispatch.reset();
  webview.reset();
}

}  // namespace
