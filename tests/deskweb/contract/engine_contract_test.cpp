// The engine contract, one table of cases run on both engines: the in-process fake and the real
// Chromium. Whatever the webview host may rely on from an engine is a row here, so the two
// cannot drift apart again.
#include <gtest/gtest.h>
#include <signal.h>

#include <cmath>
#include <limits>
#include <map>
#include <type_traits>

#include <nlohmann/json.hpp>

#include "deskweb/browser/test_host.h"
#include "desk/web/fake_engine.h"

using namespace deskweb_test;
using nlohmann::json;

namespace {

// NaN compares false with everything, so a range check of the form "below the minimum or above the
// maximum" lets it through. The rows that pass it hold both engines to a check that catches it
// anyway.
const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();
// One character over the limit, the smallest length that must be refused. The rows also use it for
// HTML, messages and the URL, so those paths are held to refuse that length too.
const std::string kOversized(kMaxScriptLength + 1, 'x');

// The request filters every page gets; the mixed case is part of the contract (hosts match
// without regard to letter case, as the browser writes them in lower case).
const char* const kFilters[] = {"PelMora", ".pelmora"};

// One webview with the means to make its page ask the other host, and to see what the page got.
class Page {
 public:
  // The fixture holds its page as a Page pointer, so the destructor must be virtual for
  // ChromiumPage to close its webview.
  virtual ~Page() = default;
  // The page asks "https://pelmora/contract?<n>"; gives the deferral the owner was handed (null
  // when none came).
  virtual std::shared_ptr<Deferral> request(int n) = 0;
  // What the page saw of request n: "network error", or "<status> <reason> <body> x-ok=<value>".
  virtual std::string outcome(int n) = 0;
  // Set by the constructor of each derived page. The fixture keeps a second reference to the same
  // webview.
  std::shared_ptr<Webview> webview;
};

// Opens webviews on one engine and can kill its browser.
class Side {
 public:
  virtual ~Side() = default;
  // Called once for the suite and again after a test has killed the browser, so an implementation
  // must replace whatever an earlier start left behind.
  virtual bool start() = 0;
  // Gives null when no webview could be made or a filter was refused; the fixture turns that into
  // a failed test.
  virtual std::unique_ptr<Page> open() = 0;
  virtual void killBrowser() = 0;
  virtual Environment& environment() = 0;
  // Kept in the base class so that it outlives the engine, environment and browser members of the
  // derived sides, which are destroyed first.
  TestLoop loop;
  // Filled by ChromiumSide from its browser and printed when an assertion fails; FakeSide leaves
  // it empty.
  std::string error;
};

// Makes a webview through the environment and sets the contract's filters on it.
std::shared_ptr<Webview> makeWebview(TestLoop& loop, Environment& env) {
  std::shared_ptr<Webview> webview;
  // A flag of its own, because a failed creation also calls back, with a null webview. Waiting for
  // the pointer alone would not notice that answer.
  bool done = false;
  env.createWebview([&](Result, std::shared_ptr<Webview> w) {
    webview = std::move(w);
    done = true;
  });
  loop.runUntil([&] { return done; });
  if (!webview) return nullptr;
  // The filters go on before any page handler or navigation, so the first request to these hosts
  // is already covered. One refused filter gives up the whole webview, since every later request
  // would depend on it.
  for (const char* host : kFilters) {
    if (webview->addRequestFilter(host) != Result::ok) return nullptr;
  }
  return webview;
}

// --- the fake engine

class FakePage final : public Page {
 public:
  // Both pointers lead to the same webview: the interface type goes to the tests, the fake type is
  // needed for raiseRequest, which plays the part of a page's fetch.
  FakePage(TestLoop& loop, std::shared_ptr<Webview> w, std::shared_ptr<FakeWebview> fake)
      : loop_(loop), fake_(std::move(fake)) {
    webview = std::move(w);
    WebviewEvents events;
    // Taking the deferral keeps the request open after the handler returns, so that the test can
    // answer it later.
    events.resourceRequested = [this](ResourceRequestedEvent& e) { deferral_ = e.getDeferral(); };
    webview->setEvents(events);
  }
  std::shared_ptr<Deferral> request(int n) override {
    // Clears what an earlier request left, or the wait below would end at once with the old
    // deferral.
    deferral_.reset();
    auto record = fake_->raiseRequest(Request{"GET", "https://pelmora/contract?" + std::to_string(n), {}, {}});
    if (!record) return nullptr;
    // Kept under n so that outcome can look up how this request ended, after the deferral has gone
    // to the caller.
    records_[n] = record;
    loop_.runUntil([&] { return deferral_ != nullptr; });
    // Moving leaves the member null, so the caller holds the page's only reference. The case of a
    // deferral let go without a reply depends on this: a copy kept here would hold the request
    // open.
    return std::move(deferral_);
  }
  std::string outcome(int n) override {
    // An unknown n inserts a null record, which the next line reports as not raised.
    auto record = records_[n];
    if (!record) return "not raised";
    loop_.runUntil([&] { return record->state() != FakeRequestRecord::State::pending; });
    // The text must be the one ChromiumPage gives for a rejected fetch, because both are compared
    // with the same expected string.
    if (record->state() != FakeRequestRecord::State::answered) return "network error";
    Response r = record->response();
    // The word stands for a missing header, matching what ChromiumPage writes when the page's
    // headers.get gives null.
    std::string xok = "null";
    for (auto& [name, value] : r.headers) {
      if (name == "X-Ok" || name == "x-ok") xok = value;
    }
    return std::to_string(r.status) + " " + r.reason + " " + r.body + " x-ok=" + xok;
  }

 private:
  TestLoop& loop_;
  std::shared_ptr<FakeWebview> fake_;
  std::shared_ptr<Deferral> deferral_;
  std::map<int, std::shared_ptr<FakeRequestRecord>> records_;
};

// Runs the contract on the in-process engine. Engine and environment are held together: the
// environment opens webviews, the engine is what killBrowser acts on.
class FakeSide final : public Side {
 public:
  bool start() override {
    engine_ = FakeEngine::create();
    // Drops the environment of an earlier start. Otherwise the wait below would be satisfied by
    // the old one before the new engine had answered.
    env_.reset();
    engine_->createEnvironment({}, loop.executor(), [&](Result, std::shared_ptr<Environment> e, const std::string&) {
      env_ = std::move(e);
    });
    loop.runUntil([&] { return env_ != nullptr; });
    return env_ != nullptr;
  }
  std::unique_ptr<Page> open() override {
    auto webview = makeWebview(loop, *env_);
    if (!webview) return nullptr;
    // The cast is unchecked and holds because this environment came from FakeEngine. Opening a
    // webview of another engine here would be undefined behaviour.
    return std::make_unique<FakePage>(loop, webview, std::static_pointer_cast<FakeWebview>(webview));
  }
  void killBrowser() override { engine_->killBrowser(); }
  Environment& environment() override { return *env_; }

 private:
  std::shared_ptr<FakeEngine> engine_;
  std::shared_ptr<Environment> env_;
};

// --- Chromium

// The page on the leading-dot host: ask(n) fetches the other host and posts what it got.
const char kContractPage[] = R"HTML(<!doctype html><title>contract</title><script>
window.ask = (n) => {
  fetch('https://pelmora/contract?' + n).then(
    async (r) => chrome.webview.postMessage({ n, status: r.status, statusText: r.statusText,
                                              body: await r.text(), xok: r.headers.get('x-ok') }),
    () => chrome.webview.postMessage({ n, error: true }));
  return n;
};
</script>)HTML";

// Drives a real page through script. request runs ask(n) in the page, the fetch comes back as a
// resourceRequested event whose deferral goes to the test, and the page posts the result as a web
// message that outcome reads from answers_. The same handler also serves the page itself.
class ChromiumPage final : public Page {
 public:
  ChromiumPage(TestLoop& loop, std::shared_ptr<Webview> w) : loop_(loop) {
    webview = std::move(w);
    WebviewEvents events;
    events.resourceRequested = [this](ResourceRequestedEvent& e) {
      Request r;
      if (!e.getRequest(r)) return;
      // Taken before the URL is looked at, since both paths need it: the contract request hands it
      // to the test, the others complete it at once.
      auto deferral = e.getDeferral();
      if (r.url.find("/contract?") != std::string::npos) {
        deferral_ = std::move(deferral);
        return;
      }
      Response page;
      if (r.url.find("/contract.w") != std::string::npos) {
        page.headers = {{"Content-Type", "text/html; charset=utf-8"}};
        page.body = kContractPage;
      } else {
        page.status = 404;  // the browser's own asks (an icon)
      }
      deferral->complete(page);
    };
    events.webMessageReceived = [this](const WebMessage& m) {
      // With exceptions turned off, text that does not parse gives a discarded value, which is not
      // an object, so the next line ignores it.
      json v = json::parse(m.json, nullptr, false);
      // The page sends n back with each answer, so answers are stored by request and not by order
      // of arrival.
      if (v.is_object() && v.contains("n")) answers_[v["n"].get<int>()] = v;
    };
    // Set for a failed navigation as well, so that the constructor's wait ends either way.
    events.navigationCompleted = [this](const NavigationCompleted&) { loaded_ = true; };
    // The handlers must be in place before navigate, because the document itself is served by
    // resourceRequested.
    webview->setEvents(events);
    webview->navigate("https://.pelmora/contract.w");
    // Waits for the document, since window.ask exists only once its script has run; a request sent
    // earlier would call an undefined function.
    loop_.runUntil([&] { return loaded_; });
  }
  // The handlers hold this object's address, so the webview is closed before the object goes. A
  // test may have closed it already; closing again is part of the contract and gives ok.
  ~ChromiumPage() override { webview->close(); }

  std::shared_ptr<Deferral> request(int n) override {
    deferral_.reset();
    // For n = 7 the page runs "ask(7)". The script's own result is not needed, as the answer
    // arrives as a web message. A refused script gives null at once, without waiting for a request
    // that cannot come.
    if (webview->executeScript("ask(" + std::to_string(n) + ")", nullptr) != Result::ok) return nullptr;
    loop_.runUntil([&] { return deferral_ != nullptr; });
    return std::move(deferral_);
  }
  std::string outcome(int n) override {
    loop_.runUntil([&] { return answers_.count(n) != 0; });
    // Kept apart from a network error, so that a page which never reported back cannot pass a case
    // that expects the request to fail.
    if (!answers_.count(n)) return "no answer";
    const json& a = answers_[n];
    if (a.contains("error")) return "network error";
    // headers.get gives null for a missing header, which arrives as JSON null and not as a string.
    std::string xok = a["xok"].is_string() ? a["xok"].get<std::string>() : "null";
    // The layout must stay identical to FakePage::outcome, spaces included, since one expected
    // string serves both engines.
    return std::to_string(a["status"].get<int>()) + " " + a["statusText"].get<std::string>() + " " +
           a["body"].get<std::string>() + " x-ok=" + xok;
  }

 private:
  TestLoop& loop_;
  bool loaded_ = false;
  std::shared_ptr<Deferral> deferral_;
  std::map<int, json> answers_;
};

// Runs the contract on a real browser process, started by Browser on the side's loop.
class ChromiumSide final : public Side {
 public:
  bool start() override {
    // On a restart the new Browser is constructed first and the old one destroyed by the
    // assignment, before start is called.
    browser_ = std::make_unique<Browser>();
    bool ok = browser_->start(loop);
    error = browser_->error;
    return ok;
  }
  std::unique_ptr<Page> open() override {
    // SetUpTestSuite does not look at the result of start, so a browser that failed to launch is
    // noticed here and each test fails with the error text.
    if (!browser_ || !browser_->env) return nullptr;
    auto webview = makeWebview(loop, *browser_->env);
    if (!webview) return nullptr;
    return std::make_unique<ChromiumPage>(loop, webview);
  }
  void killBrowser() override {
    bool exited = false;
    // Set before the signal, so that the exit cannot be missed.
    browser_->env->setBrowserExitedHandler([&](const std::string&) { exited = true; });
    // The check matters because kill treats 0 as the caller's own process group and -1 as every
    // process it may signal. SIGKILL cannot be caught, so the browser gets no chance to shut down
    // in order.
    if (browser_->pid() > 0) ::kill(browser_->pid(), SIGKILL);
    loop.runUntil([&] { return exited; });
    // The handler refers to a local variable and must not stay behind when this function returns.
    browser_->env->setBrowserExitedHandler(nullptr);
  }
  Environment& environment() override { return *browser_->env; }
  ~ChromiumSide() override {
    // Closes the environment while its Browser still exists; the member is destroyed only after
    // this body.
    if (browser_ && browser_->env) browser_->env->close();
  }

 private:
  std::unique_ptr<Browser> browser_;
};

// --- the suite

template <typename S>
class EngineContract : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // One engine serves all tests of a type, which spares a browser launch for each test. State
    // set on the environment therefore stays for the tests that follow, while webviews are new for
    // each.
    side = new S();
    side->start();
  }
  static void TearDownTestSuite() {
    delete side;
    side = nullptr;
  }
  void SetUp() override {
    page = side->open();
    // A fatal failure in SetUp makes the test framework skip the test body, so the tests may use
    // page and webview without checking them.
    ASSERT_NE(page, nullptr) << "no webview: " << side->error;
    webview = page->webview;
  }
  // Ends the page while the side is alive: a page keeps a reference to the side's loop, and
  // closing a Chromium webview needs its browser connection.
  void TearDown() override { page.reset(); }

  // Static because the framework makes a new fixture object for each test. The template gives each
  // engine type its own copy.
  static S* side;
  std::unique_ptr<Page> page;
  std::shared_ptr<Webview> webview;
};
template <typename S>
S* EngineContract<S>::side = nullptr;

// Gives the typed suites readable names, such as EngineContract/Fake instead of EngineContract/0.
// A third engine would need a branch of its own here, as all but FakeSide are called Chromium.
struct SideNames {
  template <typename S>
  static std::string GetName(int) {
    return std::is_same_v<S, FakeSide> ? "Fake" : "Chromium";
  }
};
using Sides = ::testing::Types<FakeSide, ChromiumSide>;
TYPED_TEST_SUITE(EngineContract, Sides, SideNames);

// One call and the result both engines must give. The rule text is printed when they differ, so it
// should identify the row by itself.
struct Row {
  const char* rule;
  std::function<Result(Webview&)> call;
  Result expected;
};

// Starts from the default settings and changes what the caller names, so a refusal can be put down
// to that one field.
PdfSettings pdfWith(std::function<void(PdfSettings&)> change) {
  PdfSettings s;
  change(s);
  return s;
}

// Every call with a rule on its arguments, on an open webview.
std::vector<Row> argumentRows() {
  // The inner lambda copies settings and path because it runs long after this call has returned.
  auto pdf = [](PdfSettings s, const std::string& path = "/tmp/contract.pdf") {
    return [s, path](Webview& w) { return w.printToPdf(s, path, nullptr); };
  };
  // The rows run from top to bottom on one webview, and the last accepted row of a setting leaves
  // the value that EveryArgumentRuleHolds reads at the end: scale 1.5, zoom 1, bounds 5, 5, 640,
  // 480. A new accepted row belongs before that last one. The oversized JSON is quoted so that it
  // is valid JSON and its length alone is at fault. "other" and "OTHER" are one host, and adding
  // it twice is no error.
  return {
      {"bounds may not be negative", [](Webview& w) { return w.setBounds({0, 0, -1, 10}); }, Result::invalidArgument},
      {"bounds of zero keep the viewport", [](Webview& w) { return w.setBounds({0, 0, 0, 0}); }, Result::ok},
      {"bounds", [](Webview& w) { return w.setBounds({5, 5, 640, 480}); }, Result::ok},
      {"scale 0", [](Webview& w) { return w.setDeviceScaleFactor(0); }, Result::invalidArgument},
      {"scale negative", [](Webview& w) { return w.setDeviceScaleFactor(-1.5); }, Result::invalidArgument},
      {"scale NaN", [](Webview& w) { return w.setDeviceScaleFactor(kNaN); }, Result::invalidArgument},
      {"scale infinite", [](Webview& w) { return w.setDeviceScaleFactor(kInf); }, Result::invalidArgument},
      {"scale over the top", [](Webview& w) { return w.setDeviceScaleFactor(kMaxDeviceScaleFactor * 2); },
       Result::invalidArgument},
      {"scale 1.5", [](Webview& w) { return w.setDeviceScaleFactor(1.5); }, Result::ok},
      {"zoom 0", [](Webview& w) { return w.setZoomFactor(0); }, Result::invalidArgument},
      {"zoom NaN", [](Webview& w) { return w.setZoomFactor(kNaN); }, Result::invalidArgument},
      {"zoom infinite", [](Webview& w) { return w.setZoomFactor(kInf); }, Result::invalidArgument},
      {"zoom below the range", [](Webview& w) { return w.setZoomFactor(kMinZoomFactor / 2); }, Result::invalidArgument},
      {"zoom above the range", [](Webview& w) { return w.setZoomFactor(kMaxZoomFactor + 1); }, Result::invalidArgument},
      {"zoom at the bottom", [](Webview& w) { return w.setZoomFactor(kMinZoomFactor); }, Result::ok},
      {"zoom at the top", [](Webview& w) { return w.setZoomFactor(kMaxZoomFactor); }, Result::ok},
      {"zoom back to 1", [](Webview& w) { return w.setZoomFactor(1.0); }, Result::ok},
      {"half-transparent background", [](Webview& w) { return w.setBackgroundColor({128, 1, 2, 3}); },
       Result::invalidArgument},
      {"transparent background", [](Webview& w) { return w.setBackgroundColor({0, 0, 0, 0}); }, Result::ok},
      {"opaque background", [](Webview& w) { return w.setBackgroundColor({255, 9, 8, 7}); }, Result::ok},
      {"visible", [](Webview& w) { return w.setVisible(true); }, Result::ok},
      {"settings", [](Webview& w) { return w.setSettings(Settings{}); }, Result::ok},
      {"empty host", [](Webview& w) { return w.addRequestFilter(""); }, Result::invalidArgument},
      {"host with a path", [](Webview& w) { return w.addRequestFilter("a/b"); }, Result::invalidArgument},
      {"host with a blank", [](Webview& w) { return w.addRequestFilter("a b"); }, Result::invalidArgument},
      {"host with a line break", [](Webview& w) { return w.addRequestFilter("a\nb"); }, Result::invalidArgument},
      {"host with a wildcard", [](Webview& w) { return w.addRequestFilter("*.x"); }, Result::invalidArgument},
      {"host with a query", [](Webview& w) { return w.addRequestFilter("a?b"); }, Result::invalidArgument},
      {"host with a fragment", [](Webview& w) { return w.addRequestFilter("a#b"); }, Result::invalidArgument},
      {"host with user info", [](Webview& w) { return w.addRequestFilter("u@h"); }, Result::invalidArgument},
      {"host with a backslash", [](Webview& w) { return w.addRequestFilter("a\\b"); }, Result::invalidArgument},
      {"another host", [](Webview& w) { return w.addRequestFilter("other"); }, Result::ok},
      {"the same host again", [](Webview& w) { return w.addRequestFilter("OTHER"); }, Result::ok},
      {"empty URL", [](Webview& w) { return w.navigate(""); }, Result::invalidArgument},
      {"oversized URL", [](Webview& w) { return w.navigate("data:text/plain," + kOversized); }, Result::invalidArgument},
      {"oversized HTML", [](Webview& w) { return w.navigateToString(kOversized); }, Result::invalidArgument},
      {"empty document script", [](Webview& w) { return w.addScriptOnDocumentCreated("", nullptr); },
       Result::invalidArgument},
      {"oversized document script", [](Webview& w) { return w.addScriptOnDocumentCreated(kOversized, nullptr); },
       Result::invalidArgument},
      {"an id never given", [](Webview& w) { return w.removeScriptOnDocumentCreated("no such id"); },
       Result::invalidArgument},
      // Chromium's own first script (the page-message shim) has id "1": no guess removes it.
      {"the engine's own first script id", [](Webview& w) { return w.removeScriptOnDocumentCreated("1"); },
       Result::invalidArgument},
      {"empty script id", [](Webview& w) { return w.removeScriptOnDocumentCreated(""); }, Result::invalidArgument},
      {"empty script", [](Webview& w) { return w.executeScript("", nullptr); }, Result::invalidArgument},
      {"oversized script", [](Webview& w) { return w.executeScript(kOversized, nullptr); }, Result::invalidArgument},
      {"a script", [](Webview& w) { return w.executeScript("1 + 1", nullptr); }, Result::ok},
      {"message that is not JSON", [](Webview& w) { return w.postWebMessageAsJson("{not json"); },
       Result::invalidArgument},
      {"empty JSON message", [](Webview& w) { return w.postWebMessageAsJson(""); }, Result::invalidArgument},
      {"oversized JSON message", [](Webview& w) { return w.postWebMessageAsJson("\"" + kOversized + "\""); },
       Result::invalidArgument},
      {"JSON message", [](Webview& w) { return w.postWebMessageAsJson("{\"a\":[1,\"x\"]}"); }, Result::ok},
      {"oversized string message", [](Webview& w) { return w.postWebMessageAsString(kOversized); },
       Result::invalidArgument},
      {"string message", [](Webview& w) { return w.postWebMessageAsString("hi"); }, Result::ok},
      {"PDF without a path", pdf(PdfSettings{}, ""), Result::invalidArgument},
      {"PDF paper of width 0", pdf(pdfWith([](PdfSettings& s) { s.paperWidth = 0; })), Result::invalidArgument},
      {"PDF paper of NaN height", pdf(pdfWith([](PdfSettings& s) { s.paperHeight = kNaN; })), Result::invalidArgument},
      {"PDF infinite paper", pdf(pdfWith([](PdfSettings& s) { s.paperWidth = kInf; })), Result::invalidArgument},
      {"PDF negative margin", pdf(pdfWith([](PdfSettings& s) { s.marginLeft = -0.1; })), Result::invalidArgument},
      {"PDF NaN margin", pdf(pdfWith([](PdfSettings& s) { s.marginBottom = kNaN; })), Result::invalidArgument},
      {"PDF NaN scale", pdf(pdfWith([](PdfSettings& s) { s.scale = kNaN; })), Result::invalidArgument},
      {"developer tools without a window", [](Webview& w) { return w.openDevTools(); }, Result::failed},
  };
}

// Every call that changes something, on a webview that is closed (`gone` says how), with
// arguments that are otherwise wrong: the state is judged first.
std::vector<Row> closedRows(Result gone) {
  // A NaN zoom or an empty script gives invalidArgument on an open webview, so getting `gone` here
  // proves the order of the checks. Close is the exception: it gives ok however the webview ended.
  return {
      {"setBounds", [](Webview& w) { return w.setBounds({0, 0, -1, 1}); }, gone},
      {"setDeviceScaleFactor", [](Webview& w) { return w.setDeviceScaleFactor(2); }, gone},
      {"setZoomFactor", [](Webview& w) { return w.setZoomFactor(kNaN); }, gone},
      {"setBackgroundColor", [](Webview& w) { return w.setBackgroundColor({255, 0, 0, 0}); }, gone},
      {"setVisible", [](Webview& w) { return w.setVisible(false); }, gone},
      {"setSettings", [](Webview& w) { return w.setSettings(Settings{}); }, gone},
      {"addRequestFilter", [](Webview& w) { return w.addRequestFilter("late"); }, gone},
      {"navigate", [](Webview& w) { return w.navigate("https://.pelmora/x"); }, gone},
      {"navigateToString", [](Webview& w) { return w.navigateToString("<p>x"); }, gone},
      {"addScriptOnDocumentCreated", [](Webview& w) { return w.addScriptOnDocumentCreated("1", nullptr); }, gone},
      {"removeScriptOnDocumentCreated", [](Webview& w) { return w.removeScriptOnDocumentCreated("1"); }, gone},
      {"executeScript", [](Webview& w) { return w.executeScript("", nullptr); }, gone},
      {"postWebMessageAsJson", [](Webview& w) { return w.postWebMessageAsJson("{"); }, gone},
      {"postWebMessageAsString", [](Webview& w) { return w.postWebMessageAsString("x"); }, gone},
      {"capturePng", [](Webview& w) { return w.capturePng(nullptr); }, gone},
      {"openDevTools", [](Webview& w) { return w.openDevTools(); }, gone},
      {"printToPdf", [](Webview& w) { return w.printToPdf(PdfSettings{}, "/tmp/contract.pdf", nullptr); }, gone},
      {"close again", [](Webview& w) { return w.close(); }, Result::ok},
  };
}

TYPED_TEST(EngineContract, EveryArgumentRuleHolds) {
  for (const Row& row : argumentRows()) {
    // EXPECT, not ASSERT, so one broken rule does not hide the rows after it.
    EXPECT_EQ(row.call(*this->webview), row.expected) << row.rule;
  }
  // What was refused left the stored state as it was.
  EXPECT_EQ(this->webview->zoomFactor(), 1.0);
  // Left by the row "scale 1.5", the last accepted scale.
  EXPECT_EQ(this->webview->deviceScaleFactor(), 1.5);
  EXPECT_EQ(this->webview->bounds(), (Rect{5, 5, 640, 480}));
  EXPECT_EQ(this->webview->backgroundColor(), (Color{255, 9, 8, 7}));
}

TYPED_TEST(EngineContract, AClosedWebviewRefusesEverythingButClose) {
  ASSERT_EQ(this->webview->close(), Result::ok);
  // Read without running the loop: a close takes effect before the call returns.
  EXPECT_TRUE(this->webview->closed());
  for (const Row& row : closedRows(Result::closed)) {
    EXPECT_EQ(row.call(*this->webview), row.expected) << row.rule;
  }
}

// A refused call with a completion still calls it, once, later, through the executor; a refused
// print never does (its result says it).
TYPED_TEST(EngineContract, RefusedCallsAnswerTheirCompletionOnceAndLater) {
  auto& loop = this->side->loop;
  struct Calls {
    int count = 0;
    // Starts as ok, which no case in this test expects, so a completion that never came cannot
    // pass for the right one.
    Result result = Result::ok;
    std::string value;
  };
  // Makes one refused call and checks both answers, the returned result and the completion, which
  // must carry the same result. The value differs by call: "null", a JSON text, for executeScript
  // and an empty string for the others.
  auto run = [&](const char* what, Result expected, const std::string& expectedValue,
                 const std::function<Result(std::function<void(Result, const std::string&)>)>& call) {
    SCOPED_TRACE(what);
    // Shared with the completion, so a call that comes after this helper has returned still has a
    // valid place to write.
    auto calls = std::make_shared<Calls>();
    Result r = call([calls](Result result, const std::string& value) {
      ++calls->count;
      calls->result = result;
      calls->value = value;
    });
    EXPECT_EQ(r, expected);
    // The loop has not run yet, so any count here means the engine called back from inside the
    // call and could re-enter its caller.
    EXPECT_EQ(calls->count, 0) << "called before the call returned";
    loop.runUntil([&] { return calls->count > 0; });
    // runUntil stops at the first call; draining runs what is still queued, so a second call would
    // show in the count.
    loop.drain();
    EXPECT_EQ(calls->count, 1);
    EXPECT_EQ(calls->result, expected);
    EXPECT_EQ(calls->value, expectedValue);
  };
  Webview& w = *this->webview;
  run("empty script", Result::invalidArgument, "null", [&](auto done) { return w.executeScript("", done); });
  run("empty document script", Result::invalidArgument, "",
      [&](auto done) { return w.addScriptOnDocumentCreated("", done); });
  // Outlives both print calls, one refused for its empty path and one for the closed webview, and
  // is read only after the last drain.
  bool printed = false;
  EXPECT_EQ(w.printToPdf(PdfSettings{}, "", [&](Result, const std::string&) { printed = true; }),
            Result::invalidArgument);

  ASSERT_EQ(w.close(), Result::ok);
  // The script is valid this time, so only the closed state can be the reason for the refusal.
  run("script after close", Result::closed, "null", [&](auto done) { return w.executeScript("1", done); });
  run("document script after close", Result::closed, "",
      [&](auto done) { return w.addScriptOnDocumentCreated("1", done); });
  run("capture after close", Result::closed, "", [&](auto done) { return w.capturePng(done); });
  EXPECT_EQ(w.printToPdf(PdfSettings{}, "/tmp/contract.pdf", [&](Result, const std::string&) { printed = true; }),
            Result::closed);
  loop.drain();
  EXPECT_FALSE(printed);
}

// The paths whose bodies may be large are checked alike, whatever the engine does with them.
TYPED_TEST(EngineContract, LargeContentPathsAreCheckedAlike) {
  // An accepted path begins with a slash and holds no query, fragment, blank or tab. Letter case
  // is free: "/getimage" and "/GetImage" are both taken.
  const struct {
    const char* prefix;
    Result expected;
  } cases[] = {
      {"", Result::invalidArgument},          {"getimage", Result::invalidArgument},
      {"/a?b", Result::invalidArgument},      {"/a#b", Result::invalidArgument},
      {"/a b", Result::invalidArgument},      {"/a\tb", Result::invalidArgument},
      {"/getimage", Result::ok},              {"/GetImage", Result::ok},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(this->side->environment().addLargeContentPath(c.prefix), c.expected) << c.prefix;
  }
}

// A document script can be removed with the id its completion gave, once.
TYPED_TEST(EngineContract, ADocumentScriptIsRemovedByItsOwnIdOnce) {
  auto& loop = this->side->loop;
  std::string id;
  Result added = Result::failed;
  ASSERT_EQ(this->webview->addScriptOnDocumentCreated("window.__contract = 1", [&](Result r, const std::string& i) {
    added = r;
    id = i;
  }), Result::ok);
  // The id arrives only with the completion. Without one the test stops here, as removing an empty
  // id would be refused for another reason.
  ASSERT_TRUE(loop.runUntil([&] { return !id.empty(); }));
  EXPECT_EQ(added, Result::ok);
  EXPECT_EQ(this->webview->removeScriptOnDocumentCreated(id), Result::ok);
  // A used id is treated like one that was never given.
  EXPECT_EQ(this->webview->removeScriptOnDocumentCreated(id), Result::invalidArgument);
}

// What a reply may be, and what the page sees of it.
TYPED_TEST(EngineContract, AReplyIsCheckedAndCleanedOnce) {
  Page& page = *this->page;
  struct Case {
    const char* rule;
    std::function<Result(Deferral&)> answer;
    Result expected;
    std::string seen;
    // The result shows how a spent deferral answers: it is `failed` in each case, also where the
    // first answer was refused.
    Result again;  // a second complete
  };
  auto reply = [](int status, std::string reason, Headers headers, std::string body) {
    // Captures by copy, because the arguments are gone by the time the table's cases run.
    return [=](Deferral& d) { return d.complete(Response{status, reason, headers, body, nullptr}); };
  };
  // Statuses 100 to 999 are real replies; 0 is accepted as a wish to fail the request; 42 and 1000
  // are refused, yet still end it, so the page is not left waiting. CR and LF become one space
  // each: "a\r\nb" is seen as "a  b" with two spaces, and "Fine\r\nX-Injected: 1" stays within the
  // reason. A header with a blank in its name does not spoil the rest of the reply.
  const Case cases[] = {
      {"a reply", reply(200, "OK", {{"X-Ok", "yes"}}, "body"), Result::ok, "200 OK body x-ok=yes", Result::failed},
      {"CR and LF in the reason and the headers become spaces",
       reply(202, "Fine\r\nX-Injected: 1", {{"X-Ok", "a\r\nb"}, {"Bad Name", "x"}}, "b"), Result::ok,
       "202 Fine  X-Injected: 1 b x-ok=a  b", Result::failed},
      {"an empty reason becomes the usual one", reply(404, "", {}, "nf"), Result::ok, "404 Not Found nf x-ok=null",
       Result::failed},
      {"status 0 fails the request", reply(0, "cancelled", {}, ""), Result::ok, "network error", Result::failed},
      {"a status under 100 fails it and is refused", reply(42, "odd", {}, "x"), Result::invalidArgument,
       "network error", Result::failed},
      {"a status over 999 fails it and is refused", reply(1000, "odd", {}, "x"), Result::invalidArgument,
       "network error", Result::failed},
      {"fail", [](Deferral& d) { return d.fail(); }, Result::ok, "network error", Result::failed},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rule);
    // Each case takes a new number, so its outcome cannot be confused with an earlier one on the
    // same page.
    auto deferral = page.request(++n);
    ASSERT_NE(deferral, nullptr);
    EXPECT_FALSE(deferral->done());
    EXPECT_EQ(c.answer(*deferral), c.expected);
    // Holds for refused replies too: a deferral is used up by its first answer, good or bad.
    EXPECT_TRUE(deferral->done());
    EXPECT_EQ(page.outcome(n), c.seen);
    EXPECT_EQ(deferral->complete(Response{}), c.again);
    EXPECT_EQ(deferral->fail(), Result::failed);
  }
  {
    SCOPED_TRACE("a deferral let go without a reply");
    // The returned deferral is a temporary that dies at the end of this statement, and that
    // release is what fails the request.
    ASSERT_NE(page.request(++n), nullptr);
    EXPECT_EQ(page.outcome(n), "network error");
  }
  // A request the webview's close ended answers a late reply with `closed`.
  auto late = page.request(++n);
  ASSERT_NE(late, nullptr);
  ASSERT_EQ(this->webview->close(), Result::ok);
  // Closing settles the open request itself, before the loop runs again. The late answers then
  // report the closed webview and not a spent deferral.
  EXPECT_TRUE(late->done());
  EXPECT_EQ(late->complete(Response{}), Result::closed);
  EXPECT_EQ(late->fail(), Result::closed);
}

// After the browser died, every call answers `browserGone`, and so does a late reply. The
// browser is started again for the cases after this one.
TYPED_TEST(EngineContract, AfterTheBrowserDiedEveryCallAnswersBrowserGone) {
  // Asked before the kill, so that a request is still open when the browser dies.
  auto late = this->page->request(1);
  ASSERT_NE(late, nullptr);
  this->side->killBrowser();
  // FakeSide's killBrowser does not wait, and ChromiumSide waits for the environment's exit event,
  // not for this webview, so the test waits for the webview to learn of it.
  this->side->loop.runUntil([&] { return this->webview->closed(); });
  EXPECT_TRUE(this->webview->closed());
  for (const Row& row : closedRows(Result::browserGone)) {
    EXPECT_EQ(row.call(*this->webview), row.expected) << row.rule;
  }
  EXPECT_EQ(late->complete(Response{}), Result::browserGone);
  // Both references go before the restart, so the dead webview is released while its old
  // environment still exists. TearDown then finds no page and does nothing.
  this->page.reset();
  this->webview.reset();
  ASSERT_TRUE(this->side->start()) << this->side->error;
}

}  // namespace
