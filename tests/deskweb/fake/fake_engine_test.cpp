// Contract tests of the fake engine: what the webview host may rely on from any engine, checked
// on the in-process one.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <future>
#include <optional>
#include <thread>

#include "deskweb/test_loop.h"
#include "desk/web/fake_engine.h"

using namespace desk::web;
using deskweb_test::TestLoop;
using State = FakeRequestRecord::State;

namespace {

// Fixture that gives each test a running engine with one webview, seen from both ends. Tests act
// as the host through `webview` and `env`, and as the browser through `fake`, whose raise calls
// only queue work. That work runs when a test drains `loop`, so a check on a handler's effect
// belongs after a drain.
class FakeEngineTest : public ::testing::Test {
 protected:
  // Builds the chain engine, environment, webview. Each step waits on the loop for the previous
  // completion, because the pointers are filled in by callbacks. An ASSERT inside a callback
  // leaves only that callback, so the pointer stays null and the wait below it fails as well; a
  // fatal failure here keeps the test body from running.
  void SetUp() override {
    engine = FakeEngine::create();
    EnvironmentOptions options;
    options.userDataFolder = "/tmp/x/WebData";
    // Two arguments in one string. The first test checks that the environment keeps the string
    // exactly as given, neither split nor reordered.
    options.browserArguments = "--disable-web-security --lang=de";
    engine->createEnvironment(options, loop.executor(),
                              [this](Result r, std::shared_ptr<Environment> e, const std::string&) {
                                ASSERT_EQ(r, Result::ok);
                                env = e;
                              });
    ASSERT_TRUE(loop.runUntil([&] { return env != nullptr; }));
    env->createWebview([this](Result r, std::shared_ptr<Webview> w) {
      ASSERT_EQ(r, Result::ok);
      webview = w;
    });
    ASSERT_TRUE(loop.runUntil([&] { return webview != nullptr; }));
    // The engine's side of the webview just created. It is the first and only one so far, hence
    // index 0.
    fake = engine->webviews().at(0);
    // Both hosts are registered because filters compare the whole host: "pelmora" does not cover
    // ".pelmora", and the leading dot is no wildcard for subdomains. No event handlers are set
    // here, which the test of paused requests relies on for its first case.
    ASSERT_EQ(webview->addRequestFilter("pelmora"), Result::ok);
    ASSERT_EQ(webview->addRequestFilter(".pelmora"), Result::ok);
  }

  // Sets a resource handler that keeps every deferral it is given.
  void keepDeferrals() {
    // Storing the deferral is what keeps a request paused: letting the last reference go
    // unanswered would end it as dropped. A test that calls setEvents again afterwards still holds
    // the deferrals taken so far.
    WebviewEvents events;
    events.resourceRequested = [this](ResourceRequestedEvent& e) {
      Request r;
      // A failure here returns from the handler before either vector grows, so `seen` and
      // `deferrals` stay in step.
      ASSERT_TRUE(e.getRequest(r));
      seen.push_back(r);
      deferrals.push_back(e.getDeferral());
    };
    webview->setEvents(events);
  }

  // A bare GET: no headers and an empty body.
  static Request get(const std::string& url) { return Request{"GET", url, {}, {}}; }

  // Declared first so that it is destroyed last: the engine, environment and webview below were
  // given its executor and must not outlive it.
  TestLoop loop;
  std::shared_ptr<FakeEngine> engine;
  std::shared_ptr<Environment> env;
  std::shared_ptr<Webview> webview;
  std::shared_ptr<FakeWebview> fake;
  // Filled together by keepDeferrals: seen[i] and deferrals[i] belong to the same request, in the
  // order the loop delivered them.
  std::vector<Request> seen;
  std::vector<std::shared_ptr<Deferral>> deferrals;
};

TEST_F(FakeEngineTest, CompletionsAndEventsRunOnlyThroughTheExecutorInOrder) {
  EXPECT_EQ(engine->environments().at(0).browserArguments, "--disable-web-security --lang=de");
  // One log shared by the handlers and the script completion, so a single comparison checks both
  // the contents and the order across different kinds of event. The handlers refer to this local,
  // so the loop must not run them after the test body ends.
  std::vector<std::string> log;
  WebviewEvents events;
  events.navigationStarting = [&](const NavigationStarting& n) { log.push_back("start " + n.url); };
  events.navigationCompleted = [&](const NavigationCompleted& n) {
    log.push_back(std::string(n.success ? "done " : "failed ") + n.url + " " + n.errorText);
  };
  events.titleChanged = [&](const std::string& t) { log.push_back("title " + t); };
  events.webMessageReceived = [&](const WebMessage& m) {
    log.push_back("message " + m.json + (m.isString ? " string " + m.text : ""));
  };
  webview->setEvents(events);

  fake->raiseNavigationStarting("https://.pelmora/a.w");
  fake->raiseTitleChanged("A");
  // A string message reaches the handler in two forms: `json` is the quoted JSON literal, with the
  // inner quotes and the newline escaped, and `text` is the original string. The JSON message
  // below sets only the first form and leaves isString false.
  fake->raiseWebMessageString("he said \"hi\"\n");
  fake->raiseWebMessageJson("{\"k\":1}");
  fake->raiseNavigationCompleted(false, "https://.pelmora/b.w", "net::ERR_FAILED");
  // With no script runner set, the fake evaluates nothing: the completion gets ok and "null", not
  // "2".
  webview->executeScript("1+1", [&](Result r, const std::string& json) {
    log.push_back("script " + std::string(resultName(r)) + " " + json);
  });
  EXPECT_TRUE(log.empty()) << "nothing may run before the owner's loop runs it";

  loop.drain();
  EXPECT_EQ(log, (std::vector<std::string>{
                     "start https://.pelmora/a.w", "title A",
                     "message \"he said \\\"hi\\\"\\n\" string he said \"hi\"\n",
                     "message {\"k\":1}", "failed https://.pelmora/b.w net::ERR_FAILED",
                     "script ok null"}));
  EXPECT_EQ(webview->documentTitle(), "A");
  // The source follows the completed navigation even though it failed: b.w was never announced as
  // starting, yet it replaces a.w.
  EXPECT_EQ(webview->source(), "https://.pelmora/b.w");
}

TEST_F(FakeEngineTest, RequestsPassOnlyTheFilteredHostsWithEveryPartIntact) {
  keepDeferrals();
  // The explicit length matters: built from the literal alone, the string would end at the first
  // NUL and hold just "a". The six bytes are a, NUL, b, 0xff, NUL, z.
  const std::string binary("a\0b\xff\x00z", 6);
  // The name zrk-a appears twice with another header between, so a map or a merge of equal names
  // would lose the second value or the order.
  Request post{"POST", "https://pelmora/plugin?x=1", {{"zrk-a", "1"}, {"Content-Type", "x/y"}, {"zrk-a", "2"}},
               binary};
  EXPECT_NE(fake->raiseRequest(post), nullptr);
  // The host matches whatever its case, and the port and fragment play no part: ".PELMORA:8443"
  // still meets the filter ".pelmora". The method is not restricted either.
  EXPECT_NE(fake->raiseRequest(Request{"PROPFIND", "https://.PELMORA:8443/a.w#f", {}, {}}), nullptr);
  // Hosts no filter names: not raised at all.
  EXPECT_EQ(fake->raiseRequest(get("https://pelmora.evil/x")), nullptr);
  // Ends in ".pelmora", but the whole host is "x.pelmora", so neither filter takes it. The null
  // comes back at once, before the loop has run.
  EXPECT_EQ(fake->raiseRequest(get("https://x.pelmora/x")), nullptr);
  EXPECT_EQ(fake->raiseRequest(get("data:text/plain,pelmora")), nullptr);
  loop.drain();

  // The refused requests left nothing in the queue: the drain delivered just the two that returned
  // a record.
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].url, post.url);
  EXPECT_EQ(seen[0].headers, post.headers);
  EXPECT_EQ(seen[0].body, binary);
  EXPECT_EQ(seen[1].method, "PROPFIND");
}

TEST_F(FakeEngineTest, RepliesFromAnyThreadAreRecordedSanitisedWithTheirThread) {
  keepDeferrals();
  auto record = fake->raiseRequest(get("https://pelmora/a"));
  loop.drain();
  ASSERT_EQ(deferrals.size(), 1u);

  // Written by the worker and read after join(), which orders the accesses, so neither variable
  // needs a lock.
  std::thread::id worker;
  Result result = Result::failed;
  std::thread t([&] {
    worker = std::this_thread::get_id();
    Response r;
    r.status = 420;
    // CR and LF each become one blank, hence two blanks in the expected reason, while the two
    // bytes of the accented letter become a single "?".
    r.reason = "plugin invoke\r\nfailed\xc3\xa9";
    // A bad value is repaired and its header kept, but a name with a blank in it is no valid
    // token, so that header goes entirely. The repeated zrk-a must survive as two entries.
    r.headers = {{"x-status-error", "bad\nvalue"}, {"bad name", "dropped"}, {"zrk-a", "1"}, {"zrk-a", "2"}};
    r.body = std::string("\0\1\2", 3);
    result = deferrals[0]->complete(r);
  });
  t.join();
  EXPECT_EQ(result, Result::ok);
  // No drain is needed: complete() settles the record before it returns, on the calling thread.
  EXPECT_EQ(record->state(), State::answered);
  EXPECT_EQ(record->thread(), worker);
  Response sent = record->response();
  EXPECT_EQ(sent.status, 420);
  // Made safe as the response writer makes them: the words stay apart.
  EXPECT_EQ(sent.reason, "plugin invoke  failed?");
  EXPECT_EQ(sent.headers, (Headers{{"x-status-error", "bad value"}, {"zrk-a", "1"}, {"zrk-a", "2"}}));
  EXPECT_EQ(sent.body, std::string("\0\1\2", 3));
  // Once answered, a deferral stays answered.
  EXPECT_EQ(deferrals[0]->complete(Response{}), Result::failed);
  // The other way of ending a request is refused too, with `failed`. The result `closed` is kept
  // for deferrals the engine ended itself.
  EXPECT_EQ(deferrals[0]->fail(), Result::failed);
  EXPECT_TRUE(deferrals[0]->done());
}

TEST_F(FakeEngineTest, NoRequestStaysPausedWhateverTheOwnerDoes) {
  // No handler at all, a handler that never takes the deferral, a deferral released unanswered,
  // status 0, and an explicit fail: each ends its request.
  auto noHandler = fake->raiseRequest(get("https://pelmora/0"));
  loop.drain();
  EXPECT_EQ(noHandler->state(), State::dropped);

  WebviewEvents ignoring;
  // Neither answers nor takes the deferral, so the request ends as dropped once the handler has
  // returned.
  ignoring.resourceRequested = [](ResourceRequestedEvent&) {};
  webview->setEvents(ignoring);
  auto ignored = fake->raiseRequest(get("https://pelmora/1"));
  loop.drain();
  EXPECT_EQ(ignored->state(), State::dropped);

  keepDeferrals();
  auto released = fake->raiseRequest(get("https://pelmora/2"));
  auto zero = fake->raiseRequest(get("https://pelmora/3"));
  auto failed = fake->raiseRequest(get("https://pelmora/4"));
  loop.drain();
  ASSERT_EQ(deferrals.size(), 3u);
  // Moving the pointer into the thread makes the worker drop the last reference, so the release
  // happens off the test's thread. The vector keeps an empty slot 0, which leaves the indices 1
  // and 2 used below valid. The lambda is mutable because reset() changes its captured copy.
  std::thread([d = std::move(deferrals[0])]() mutable { d.reset(); }).join();
  Response r;
  // Status 0 is taken as a request to fail: the call itself reports ok, but the record ends as
  // failed, the same as after fail().
  r.status = 0;
  EXPECT_EQ(deferrals[1]->complete(r), Result::ok);
  EXPECT_EQ(deferrals[2]->fail(), Result::ok);
  EXPECT_EQ(released->state(), State::dropped);
  EXPECT_NE(released->thread(), std::this_thread::get_id());
  EXPECT_EQ(zero->state(), State::failed);
  EXPECT_EQ(failed->state(), State::failed);
  // The count must agree with the single records: none of the five requests is still waiting.
  EXPECT_EQ(fake->pendingRequests(), 0u);
}

TEST_F(FakeEngineTest, ClosingEndsPausedRequestsAndStopsEvents) {
  keepDeferrals();
  // Delivered and held in deferrals[0] before the close. `queued` below is raised but not
  // delivered, so the two cover both stages a request can be in when the webview closes.
  auto pending = fake->raiseRequest(get("https://pelmora/slow"));
  loop.drain();
  int titles = 0;
  WebviewEvents events;
  events.titleChanged = [&](const std::string&) { ++titles; };
  events.resourceRequested = [&](ResourceRequestedEvent&) { ADD_FAILURE() << "event after close"; };
  webview->setEvents(events);
  fake->raiseTitleChanged("queued before close");
  auto queued = fake->raiseRequest(get("https://pelmora/queued"));

  EXPECT_EQ(webview->close(), Result::ok);
  // Closing again is harmless and reports ok, so an owner need not remember whether it has closed
  // already.
  EXPECT_EQ(webview->close(), Result::ok);
  // The title event and the second request were queued before the close. Draining now shows that
  // their handlers are skipped at delivery, not merely late.
  loop.drain();
  EXPECT_EQ(titles, 0);
  EXPECT_EQ(pending->state(), State::lost);
  EXPECT_EQ(queued->state(), State::lost);
  EXPECT_EQ(deferrals[0]->complete(Response{}), Result::closed);
  EXPECT_EQ(webview->navigate("https://pelmora/"), Result::closed);
  // Compare with `queued`: a request raised before the close gets a record that ends as lost, one
  // raised after it gets no record at all.
  EXPECT_EQ(fake->raiseRequest(get("https://pelmora/late")), nullptr);
}

TEST_F(FakeEngineTest, ADeadBrowserFailsWhatIsPausedAndReportsIt) {
  keepDeferrals();
  auto pending = fake->raiseRequest(get("https://pelmora/slow"));
  loop.drain();
  // The death of the browser is reported on two paths, to the webview's processFailed and to the
  // environment's exit handler. Both arrive through the loop, so both are checked after the drain.
  std::string exited;
  std::optional<ProcessFailed> failure;
  WebviewEvents events;
  events.processFailed = [&](const ProcessFailed& f) { failure = f; };
  webview->setEvents(events);
  env->setBrowserExitedHandler([&](const std::string& why) { exited = why; });

  engine->killBrowser();
  loop.drain();
  EXPECT_EQ(pending->state(), State::lost);
  ASSERT_TRUE(failure.has_value());
  EXPECT_EQ(failure->kind, ProcessFailedKind::browserProcessExited);
  EXPECT_FALSE(exited.empty());
  EXPECT_FALSE(env->browserAlive());
  // Starts as ok, so the browserGone expected below can come only from the completion having run.
  Result created = Result::ok;
  env->createWebview([&](Result r, std::shared_ptr<Webview>) { created = r; });
  loop.drain();
  EXPECT_EQ(created, Result::browserGone);
}

TEST_F(FakeEngineTest, ADeadPageProcessEndsThatWebviewAloneAndIsReported) {
  keepDeferrals();
  auto pending = fake->raiseRequest(get("https://pelmora/slow"));
  loop.drain();
  std::optional<ProcessFailed> failure;
  // Must stay false: losing one page process is not the end of the browser, so the environment's
  // handler is not called.
  bool exited = false;
  WebviewEvents events = {};
  events.processFailed = [&](const ProcessFailed& f) { failure = f; };
  webview->setEvents(events);
  env->setBrowserExitedHandler([&](const std::string&) { exited = true; });

  engine->killRenderer(fake);
  loop.drain();
  EXPECT_EQ(pending->state(), State::lost);
  ASSERT_TRUE(failure.has_value());
  EXPECT_EQ(failure->kind, ProcessFailedKind::renderProcessExited);
  EXPECT_FALSE(exited);
  EXPECT_TRUE(env->browserAlive());
  // The webview whose page died answers as a closed one does, though nobody called close().
  EXPECT_EQ(webview->navigate("https://pelmora/"), Result::closed);
  // The browser makes a new page in its place.
  std::shared_ptr<Webview> again;
  env->createWebview([&](Result r, std::shared_ptr<Webview> w) {
    EXPECT_EQ(r, Result::ok);
    again = w;
  });
  // The same environment is used on purpose: it must still be able to create webviews after one of
  // them has died.
  ASSERT_TRUE(loop.runUntil([&] { return again != nullptr; }));
  EXPECT_EQ(again->navigate("https://pelmora/"), Result::ok);
}

TEST_F(FakeEngineTest, TheEngineCanDropADeferralOnItsSide) {
  keepDeferrals();
  auto a = fake->raiseRequest(get("https://pelmora/a"));
  auto b = fake->raiseRequest(get("https://pelmora/b"));
  loop.drain();
  // Ends `a` without the owner having done anything. Its late answer gets `closed`, while the
  // deferral of `b`, raised on the same webview, still works.
  fake->dropDeferral(a);
  EXPECT_EQ(deferrals[0]->complete(Response{}), Result::closed);
  EXPECT_EQ(deferrals[1]->complete(Response{}), Result::ok);
  EXPECT_EQ(a->state(), State::lost);
  EXPECT_EQ(b->state(), State::answered);
}

TEST_F(FakeEngineTest, AnySingleCallCanBeMadeToFailOnce) {
  // Pairs a call's failure switch with a valid use of that call, so a failure in the first run can
  // come only from the switch.
  struct Case {
    FakeCall call;
    std::function<Result()> run;
  };
  std::vector<Case> cases = {
      {FakeCall::setBounds, [&] { return webview->setBounds({0, 0, 800, 600}); }},
      {FakeCall::setDeviceScaleFactor, [&] { return webview->setDeviceScaleFactor(1.5); }},
      {FakeCall::setZoomFactor, [&] { return webview->setZoomFactor(1.25); }},
      {FakeCall::setBackgroundColor, [&] { return webview->setBackgroundColor({0, 0, 0, 0}); }},
      {FakeCall::setVisible, [&] { return webview->setVisible(false); }},
      {FakeCall::setSettings, [&] { return webview->setSettings(Settings{}); }},
      {FakeCall::addRequestFilter, [&] { return webview->addRequestFilter("other"); }},
      {FakeCall::navigate, [&] { return webview->navigate("https://.pelmora/main.w"); }},
      {FakeCall::navigateToString, [&] { return webview->navigateToString("<p>x</p>"); }},
      {FakeCall::postWebMessage, [&] { return webview->postWebMessageAsJson("{}"); }},
      {FakeCall::addScript, [&] { return webview->addScriptOnDocumentCreated("1", nullptr); }},
      {FakeCall::executeScript, [&] { return webview->executeScript("1", nullptr); }},
  };
  // Each switch works once: the first run fails, the second succeeds with the same arguments. The
  // enum's number is printed to tell which case broke.
  for (auto& c : cases) {
    engine->failNext(c.call);
    EXPECT_EQ(c.run(), Result::failed) << static_cast<int>(c.call);
    EXPECT_EQ(c.run(), Result::ok) << static_cast<int>(c.call);
  }
  // Clears whatever the successful calls queued, so that the checks below see only their own
  // completions.
  loop.drain();

  // Asynchronous calls report the failure through their completion.
  engine->failNext(FakeCall::createWebview);
  // Starts as ok, like `evaluated` below, so the failures expected after the drain prove that the
  // completions ran.
  Result created = Result::ok;
  env->createWebview([&](Result r, std::shared_ptr<Webview> w) {
    created = r;
    EXPECT_EQ(w, nullptr);
  });
  engine->failNext(FakeCall::executeScript);
  Result evaluated = Result::ok;
  std::string json;
  // A failed script still hands over valid JSON, "null", so the receiver can parse the result
  // without a special case.
  webview->executeScript("1", [&](Result r, const std::string& j) { evaluated = r, json = j; });
  loop.drain();
  EXPECT_EQ(created, Result::failed);
  EXPECT_EQ(evaluated, Result::failed);
  EXPECT_EQ(json, "null");

  // The request-side calls.
  std::vector<std::pair<bool, bool>> got;
  WebviewEvents events;
  events.resourceRequested = [&](ResourceRequestedEvent& e) {
    Request r;
    got.emplace_back(e.getRequest(r), e.getDeferral() != nullptr);
  };
  webview->setEvents(events);
  // Both switches are set before the drain that runs the two handlers, yet each hits a different
  // request. That works only if raiseRequest takes the armed failure for the request it raises, so
  // keep each failNext directly before its raise.
  engine->failNext(FakeCall::getRequest);
  auto r1 = fake->raiseRequest(get("https://pelmora/1"));
  engine->failNext(FakeCall::getDeferral);
  auto r2 = fake->raiseRequest(get("https://pelmora/2"));
  loop.drain();
  EXPECT_EQ(got, (std::vector<std::pair<bool, bool>>{{false, true}, {true, false}}));
  EXPECT_EQ(r1->state(), State::dropped);
  EXPECT_EQ(r2->state(), State::dropped);

  keepDeferrals();
  auto r3 = fake->raiseRequest(get("https://pelmora/3"));
  loop.drain();
  // Armed after the drain, just before the call it is meant for. The caller is told `failed` and
  // the request ends as well, so no second answer is needed.
  engine->failNext(FakeCall::complete);
  EXPECT_EQ(deferrals.at(0)->complete(Response{}), Result::failed);
  EXPECT_EQ(r3->state(), State::failed) << "a failing reply must not leave the request paused";

  // A close that fails must leave the webview open, not half closed.
  engine->failNext(FakeCall::close);
  EXPECT_EQ(webview->close(), Result::failed);
  EXPECT_FALSE(webview->closed());
}

TEST_F(FakeEngineTest, ControllerStateIsCheckedAndStored) {
  // Refused because of its first component; the all-zero colour on the next line is accepted and
  // read back unchanged. Zero zoom, a negative scale and a negative size are refused in the same
  // way.
  EXPECT_EQ(webview->setBackgroundColor({128, 1, 2, 3}), Result::invalidArgument);
  EXPECT_EQ(webview->setBackgroundColor({0, 0, 0, 0}), Result::ok);
  EXPECT_EQ(webview->backgroundColor(), (Color{0, 0, 0, 0}));
  EXPECT_EQ(webview->setZoomFactor(0), Result::invalidArgument);
  EXPECT_EQ(webview->setDeviceScaleFactor(-1), Result::invalidArgument);
  EXPECT_EQ(webview->setBounds({0, 0, -5, 10}), Result::invalidArgument);
  EXPECT_EQ(webview->setBounds({10, 20, 300, 200}), Result::ok);
  EXPECT_EQ(webview->bounds(), (Rect{10, 20, 300, 200}));
  // Two fields are changed from their defaults, so a setSettings that stored nothing would be
  // caught by the comparison.
  Settings s;
  s.defaultScriptDialogsEnabled = false;
  s.devToolsEnabled = false;
  EXPECT_EQ(webview->setSettings(s), Result::ok);
  EXPECT_EQ(webview->settings(), s);
}

TEST_F(FakeEngineTest, DocumentScriptsKeepTheirOrderAndIds) {
  std::vector<std::string> ids;
  for (const char* s : {"a()", "b()", "c()"}) {
    // The id is known only in the completion. Completions run in the order of the calls, so
    // ids[0], ids[1] and ids[2] belong to a(), b() and c().
    webview->addScriptOnDocumentCreated(s, [&](Result r, const std::string& id) {
      EXPECT_EQ(r, Result::ok);
      ids.push_back(id);
    });
  }
  loop.drain();
  ASSERT_EQ(ids.size(), 3u);
  EXPECT_NE(ids[0], ids[1]);
  // Removing the middle script shows that the others keep both their order and their ids. A second
  // removal finds no such id and is an invalid argument, not a silent success.
  EXPECT_EQ(webview->removeScriptOnDocumentCreated(ids[1]), Result::ok);
  EXPECT_EQ(webview->removeScriptOnDocumentCreated(ids[1]), Result::invalidArgument);
  auto scripts = fake->documentScripts();
  ASSERT_EQ(scripts.size(), 2u);
  EXPECT_EQ(scripts[0], (std::pair<std::string, std::string>{ids[0], "a()"}));
  EXPECT_EQ(scripts[1], (std::pair<std::string, std::string>{ids[2], "c()"}));

  // The runner returns JSON text, which reaches the completion unchanged: a number is "2", while a
  // string carries its own quotes.
  fake->setScriptRunner([](const std::string& s) { return s == "1+1" ? "2" : "\"x\""; });
  std::vector<std::string> results;
  webview->executeScript("1+1", [&](Result, const std::string& j) { results.push_back(j); });
  webview->executeScript("'x'", [&](Result, const std::string& j) { results.push_back(j); });
  loop.drain();
  EXPECT_EQ(results, (std::vector<std::string>{"2", "\"x\""}));
}

// --- helpers shared by the engines ---

// The loop the engine tests wait on. A wait whose condition waits on the loop itself (a poll
// that asks the page and waits for its answer) ends at its deadline, and work posted from other
// threads meanwhile still gets in: the condition never runs under the loop's lock, which would
// leave the wait and every thread that posts stuck for good.
TEST(TestLoopWait, AConditionThatRunsTheLoopItselfEndsAtTheDeadline) {
  TestLoop loop;
  // Copied into each posting thread, so those threads need no access to the loop object itself.
  auto post = loop.executor();
  std::atomic<int> ran{0};
  // The wait runs on a thread of its own, so that a deadlock shows up as a timeout below instead
  // of hanging the whole test program.
  auto outcome = std::async(std::launch::async, [&] {
    int asked = 0;
    bool reached = loop.runUntil(
        [&] {
          ++asked;
          // Posts from another thread and waits for it while the condition is still being
          // evaluated. If the condition ran under the loop's lock, the post would wait for that
          // lock and join() would never return.
          std::thread([post, &ran] { post([&ran] { ++ran; }); }).join();
          // Runs the loop from inside its own wait. This condition is never true, so the inner
          // wait lasts its 20 ms and runs the task just posted; the outer limit of 200 ms leaves
          // room for several rounds.
          loop.runUntil([] { return false; }, std::chrono::milliseconds(20));
          return false;
        },
        std::chrono::milliseconds(200));
    return std::make_pair(reached, asked);
  });
  if (outcome.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
    ADD_FAILURE() << "the wait never ended";
    // Returning is no way out: the destructor of a future from std::async waits for its task,
    // which would block here again. _Exit skips destructors.
    std::_Exit(1);  // its thread is stuck for good: nothing else can run
  }
  auto [reached, asked] = outcome.get();
  EXPECT_FALSE(reached);
  EXPECT_GE(asked, 2);  // asked once more at the deadline
  // One task was posted per round, before that round's inner wait, so an equal count means that
  // none was lost.
  EXPECT_EQ(ran.load(), asked);
}

// The engines and the framework's response writer make a reply's texts safe with one function
// and one table of phrases. The engine used to drop what it could not send (and had a table of
// its own): `before` keeps what it sent then, to show where the two differed.
TEST(SanitizeResponse, ReasonsAndHeadersBecomeValidHttpAsTheWriterMakesThem) {
  // `before` appears only in the failure trace and is not compared.
  struct Case {
    int status;
    std::string reason;
    std::string expected;
    const char* before;
  };
  for (const Case& c : std::vector<Case>{
           {200, "OK", "OK", "OK"},
           {420, "plugin invoke failed", "plugin invoke failed", "plugin invoke failed"},
           {0, "request is cancelled", "request is cancelled", "request is cancelled"},
           {404, "", "Not Found", "Not Found"},
           {500, "\r\n", "Internal Server Error", "Internal Server Error"},
           {404, "  padded\t", "padded", "padded"},
           // Line breaks keep the words apart instead of joining them.
           {400, "bad\r\nSet-Cookie: x=1", "bad  Set-Cookie: x=1", "badSet-Cookie: x=1"},
           // A character that cannot be sent leaves a "?" instead of nothing.
           {400, "caf\xc3\xa9 \x7f\x01", "caf?", "caf"},
           {400, "\xe6\x97\xa5\xe6\x9c\xac", "??", "Bad Request"},
           // Codes without a phrase of their own get their class's; RFC 2616's spellings.
           {420, "", "Bad Request", "Status"},
           {299, "", "OK", "Status"},
           {308, "", "Multiple Choices", "Permanent Redirect"},
           {413, "", "Request Entity Too Large", "Content Too Large"},
           {408, "", "Request Time-out", "Request Timeout"},
       }) {
    SCOPED_TRACE(testing::Message() << c.status << " \"" << c.reason << "\" (was \"" << c.before
                                    << "\")");
    Response r;
    r.status = c.status;
    r.reason = c.reason;
    sanitizeResponse(r);
    EXPECT_EQ(r.reason, c.expected);
  }
  Response r;
  // Three names are invalid and take their headers with them: the empty one, one with a colon and
  // one with a line break. In the zrk-tab value the tab, CR and LF each become a blank and the
  // stray byte 0x80 a "?", giving "a b  c?". An empty value is allowed and stays.
  r.headers = {{"Content-Type", "text/plain"}, {"", "x"}, {"a:b", "x"}, {"x\r\ny", "x"},
               {"zrk-tab", "a\tb\r\nc\x80"}, {"X-Ok", ""}};
  sanitizeResponse(r);
  // Header values as reasons (before: "a\tbc"); names that are not tokens still go.
  EXPECT_EQ(r.headers, (Headers{{"Content-Type", "text/plain"}, {"zrk-tab", "a b  c?"}, {"X-Ok", ""}}));
}

TEST(SplitArguments, BlanksSeparateAndQuotesGroup) {
  EXPECT_EQ(splitArguments(""), std::vector<std::string>{});
  // Leading, trailing and repeated blanks yield no empty arguments.
  EXPECT_EQ(splitArguments("  --a   --b=1 "), (std::vector<std::string>{"--a", "--b=1"}));
  // Quotes may open in the middle of an argument; they are removed and the blanks inside them
  // kept. A lone pair of quotes is the way to pass an empty argument.
  EXPECT_EQ(splitArguments("--x=\"MAP * ~NOTFOUND\" \"\" y"),
            (std::vector<std::string>{"--x=MAP * ~NOTFOUND", "", "y"}));
}

}  // namespace

namespace {

// The owner's decision on a starting navigation, a trimmed menu and a dialog answered late are
// all recorded as the owner left them; a dialog nobody answers gets the engine's own answer.
TEST_F(FakeEngineTest, NavigationMenuAndDialogEventsRecordTheOwnersDecision) {
  WebviewEvents events;
  events.navigationStarting = [](NavigationStarting& n) { n.cancel = n.url.find("evil") != std::string::npos; };
  events.contextMenuRequested = [](ContextMenuRequested& m) {
    std::erase_if(m.items, [](const ContextMenuItem& i) { return i.name != "copy"; });
    // Handled means that the engine shows no menu of its own. `menu` is raised as editable and so
    // is shown, with its one remaining item; `plain` is not editable and stays hidden.
    m.handled = !m.isEditable;
  };
  std::shared_ptr<ScriptDialogDeferral> held;
  events.scriptDialogOpening = [&](ScriptDialogOpening& d) {
    // Only the prompt is taken over. The confirm dialog gets neither an answer nor a deferral, so
    // it falls to the engine's default, which is not accepted.
    if (d.kind == ScriptDialogKind::prompt) held = d.getDeferral();
  };
  webview->setEvents(events);
  using Nav = FakeNavigationRecord::State;
  auto away = fake->raiseNavigationStarting("https://evil.example/");
  auto home = fake->raiseNavigationStarting("https://.pelmora/a.w");
  auto forced = fake->raiseNavigationStarting("data:text/html,evil", false);
  auto menu = fake->raiseContextMenu({{{"copy", "Copy"}, {"back", "Back"}}, ContextMenuTargetKind::page, true});
  auto plain = fake->raiseContextMenu({{{"copy", "Copy"}}, ContextMenuTargetKind::page, false});
  auto prompt = fake->raiseScriptDialog(ScriptDialogKind::prompt, "name?", "x");
  auto confirm = fake->raiseScriptDialog(ScriptDialogKind::confirm, "sure?");
  // The record exists at once, but the decision is made only when the handler runs in the drain.
  EXPECT_EQ(away->state, Nav::pending);
  loop.drain();
  EXPECT_EQ(away->state, Nav::cancelled);
  EXPECT_EQ(home->state, Nav::allowed);
  EXPECT_EQ(forced->state, Nav::allowed);  // not cancellable: the handler's wish is not followed
  EXPECT_TRUE(menu->done);
  EXPECT_TRUE(menu->shown);
  ASSERT_EQ(menu->items.size(), 1u);
  EXPECT_EQ(menu->items[0].name, "copy");
  EXPECT_FALSE(plain->shown);
  EXPECT_EQ(confirm->state(), FakeDialogRecord::State::defaulted);
  EXPECT_FALSE(confirm->defaultAccepted());
  ASSERT_NE(held, nullptr);
  EXPECT_EQ(prompt->state(), FakeDialogRecord::State::pending);
  // The prompt is answered after its handler has returned and from another thread; the record
  // keeps the text and that thread. A second answer is refused.
  std::thread([&] { EXPECT_EQ(held->accept("me"), Result::ok); }).join();
  EXPECT_EQ(prompt->state(), FakeDialogRecord::State::accepted);
  EXPECT_EQ(prompt->text(), "me");
  EXPECT_NE(prompt->thread(), std::this_thread::get_id());
  EXPECT_EQ(held->dismiss(), Result::failed);
  // Closing ends a dialog still open; its late answer is told so.
  auto late = fake->raiseScriptDialog(ScriptDialogKind::alert, "bye");
  std::shared_ptr<ScriptDialogDeferral> lateDeferral;
  // The alert was raised before these handlers were set, yet they receive it: handlers are looked
  // up at delivery. The earlier one would have ignored an alert and left it to the default.
  events.scriptDialogOpening = [&](ScriptDialogOpening& d) { lateDeferral = d.getDeferral(); };
  webview->setEvents(events);
  loop.drain();
  ASSERT_NE(lateDeferral, nullptr);
  // The dialog is lost as soon as close() returns, with no drain in between.
  webview->close();
  EXPECT_EQ(late->state(), FakeDialogRecord::State::lost);
  EXPECT_EQ(lateDeferral->accept(), Result::closed);
}

// Every call on the webview is recorded with its thread, so the host's thread hops can be checked.
TEST_F(FakeEngineTest, CallsAreRecordedWithTheirThread) {
  // Joined before navigate() is called, which fixes the order of the two records.
  std::thread([&] { webview->setZoomFactor(2.0); }).join();
  webview->navigate("https://.pelmora/a.w");
  auto calls = fake->calls();
  ASSERT_GE(calls.size(), 2u);
  // Counted from the end, so calls recorded during SetUp do not shift the two of interest.
  auto zoom = calls[calls.size() - 2], nav = calls.back();
  EXPECT_EQ(zoom.first, "setZoomFactor");
  EXPECT_NE(zoom.second, std::this_thread::get_id());
  EXPECT_EQ(nav.first, "navigate");
  EXPECT_EQ(nav.second, std::this_thread::get_id());
}

}  // namespace
