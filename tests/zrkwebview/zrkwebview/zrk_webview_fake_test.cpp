// The engine webview against the fake engine: the creation roads, the set-up, the placement
// rules, thread hops, and the events it answers.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "desk/window/clock.h"
#include "desk/window/message.h"
#include "desk/web/fake_engine.h"
#include "desk/window/window.h"
#include "libdispatch/src/dispatch.h"
#include "support/pump.h"
#include "support/webview_fixtures.h"
#include "zrkwebview/util/timers.h"
#include "zrkwebview/webview/request-dispatch.h"
#include "zrkwebview/webview/webview-delegate.h"
#include "zrkwebview/webview/zrk-webview.h"
#include "zrkwebview/window/window.h"

using namespace std::chrono_literals;
using desk::web::FakeCall;
using desk::web::FakeEngine;
using desk::web::FakeWebview;
namespace web = desk::web;

namespace {

// Gives up after 10 s unless told otherwise. Callers that put the result in EXPECT_TRUE or
// ASSERT_TRUE turn a completion that never comes into a failed check instead of a hang.
bool pumpUntil(const std::function<bool()>& done, std::chrono::milliseconds limit = 10s) {
  return pel::test::pumpUntil(done, limit);
}
// Runs the UI thread's work for a fixed 30 ms. Used where there is no condition to wait for: to
// let queued tasks finish, or to give an unwanted second event time to show up.
void pump() { pel::test::pumpFor(30ms); }

using pel::test::TestWindow;

// Records what the webview hands its delegate.
class RecordingDelegate : public zrk::Webview2Delegate {
 public:
  using Webview2Delegate::Webview2Delegate;
  void onNavigationStarting(zrk::Webview*) override { log.push_back("starting"); }
  void onNavigationCompleted(zrk::Webview*) override { log.push_back("completed"); }
  void onTitleChanged(const std::string& title) override { log.push_back("title " + title); }
  void onWebMessage(const std::string& message) override { log.push_back("message " + message); }
  // Adds exactly one script, so a freshly made page should hold one document script and its call
  // list one "addScript". The pointer is checked because the webview may already be gone.
  void injectScripts() override {
    if (auto w = webview()) w->addScriptOnDocumentCreated("/* injected */", nullptr);
  }
  // One entry per callback in order of arrival, so that comparing the whole vector checks order,
  // payload and the absence of extra calls together.
  std::vector<std::string> log;
};

class ZrkWebviewFakeTest : public ::testing::Test {
 protected:
  // The fake engine is put in place before a test can create a webview, since creation takes
  // whichever engine is set at that moment.
  void SetUp() override {
    dispatch_init();
    engine = FakeEngine::create();
    zrk::setWebEngine(engine);
    window = newWindow();
  }
  // The hooks go first because tests install lambdas that capture their own locals by reference,
  // and those locals are dead by now. The pump then runs leftover tasks while the engine is still
  // set, and only after that is the engine taken away.
  void TearDown() override {
    zrk::zrkWebviewHooks() = {};
    pump();
    zrk::setWebEngine(nullptr);
  }
  // Each window starts with a 1000 x 800 inner area, the size the placement tests count from. It
  // is given the address of the fixture's app, so it must not be used after the fixture is gone.
  std::shared_ptr<TestWindow> newWindow() {
    auto w = std::make_shared<TestWindow>();
    w->inner = {1000, 800};
    w->setDelegate(&app);
    return w;
  }

  // Filled in by the creation callback, which shares ownership of it. A completion can therefore
  // land at any later time, even after the test has dropped the webview.
  struct Made {
    std::shared_ptr<zrk::ZrkWebview> webview;
    int calls = 0;
    bool ok = false;
    zrk::Webview* reported = nullptr;
  };
  // Makes a webview the way the window code does (without waiting for it).
  std::shared_ptr<Made> start(const std::shared_ptr<TestWindow>& w, zrk::WebviewOptions options = {},
                              const std::string& label = "main_webview") {
    auto made = std::make_shared<Made>();
    auto webview = zrk::ZrkWebview::make(label, w.get());
    // The fixture keeps only the delegate of the latest start. After two creations, delegate
    // belongs to the second webview.
    delegate = std::make_shared<RecordingDelegate>(w, webview);
    webview->setDelegate(delegate);
    webview->create(options, [made](zrk::Webview* v, bool ok) {
      ++made->calls;
      made->ok = ok;
      made->reported = v;
    });
    made->webview = webview;
    return made;
  }
  // Starts a webview and pumps until its completion. The checks are EXPECT because ASSERT cannot
  // be used in a function that returns a value, so after a failed creation the test goes on, and
  // callers guard the page they look up with ASSERT_NE where they need it.
  std::shared_ptr<Made> ready(const std::shared_ptr<TestWindow>& w, zrk::WebviewOptions options = {},
                              const std::string& label = "main_webview") {
    auto made = start(w, options, label);
    EXPECT_TRUE(pumpUntil([&] { return made->calls > 0; }));
    EXPECT_TRUE(made->ok);
    return made;
  }
  // Finds the fake behind a webview by comparing pointers with the engine's list, which gives the
  // test the FakeWebview type with its raise and inspect calls. Returns null when the webview has
  // no page in this engine.
  std::shared_ptr<FakeWebview> fakeOf(const zrk::ZrkWebview& webview) {
    auto view = webview.engineView();
    for (auto& f : engine->webviews()) {
      if (f == view) return f;
    }
    return nullptr;
  }
  // The new size is stored before the notification is posted, because observers read it from the
  // window. Tests check the bounds straight afterwards without pumping, so the placement has to
  // happen inside the post.
  void resize(TestWindow& w, zrk::FloatSize inner) {
    w.inner = inner;
    Vesk::TNotificationCenter::defaultCenter()->postNotification(zrk::kWindowResizedNotification,
                                                                 static_cast<zrk::Window*>(&w));
  }

  // Declared first and so destroyed last, after the windows that hold its address. Its domain is
  // where the expected request filters "zrk.test" and ".zrk.test" come from, and it decides which
  // navigations are allowed.
  pel::test::TestDomains app{"zrk.test"};
  std::shared_ptr<FakeEngine> engine;
  std::shared_ptr<TestWindow> window;
  std::shared_ptr<RecordingDelegate> delegate;
};

// Every road ends in exactly one completion on the UI thread.
TEST_F(ZrkWebviewFakeTest, CreationRoadsEachCompleteOnce) {
  struct Case {
    const char* name;
    std::function<void()> arrange;
    bool ok;
  };
  // Each failing row breaks a later step than the one before: the browser start, then the page,
  // then its settings. The outcome must be the same for each: one completion with false that still
  // names the webview.
  const Case cases[] = {
      {"ready", [] {}, true},
      {"the browser refuses to start", [&] { engine->failNext(FakeCall::createEnvironment); }, false},
      {"the page cannot be made", [&] { engine->failNext(FakeCall::createWebview); }, false},
      {"the settings are refused", [&] { engine->failNext(FakeCall::setSettings); }, false},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    zrk::setWebEngine(engine);  // a fresh start each time
    c.arrange();
    auto made = start(window);
    EXPECT_EQ(made->calls, 0) << "the completion never runs inside create";
    pumpUntil([&] { return made->calls > 0; });
    // Waiting stops at the first completion. This extra turn gives a wrong second one the chance
    // to arrive before the count is checked.
    pump();
    EXPECT_EQ(made->calls, 1);
    EXPECT_EQ(made->ok, c.ok);
    EXPECT_EQ(made->reported, made->webview.get());
  }
  // A failed start is not kept: the next creation starts the browser again and succeeds.
  size_t before = engine->environments().size();
  engine->failNext(FakeCall::createEnvironment);
  zrk::setWebEngine(engine);
  auto failed = start(window);
  pumpUntil([&] { return failed->calls > 0; });
  EXPECT_FALSE(failed->ok);
  // The engine is not set again between the failure and this creation, so success here shows that
  // the failed start itself was forgotten. The list grows by one because the refused browser never
  // enters it.
  auto next = ready(window);
  EXPECT_EQ(engine->environments().size(), before + 1);  // the fake lists the browsers that started
}

// The first two creations are asked for before any pumping, so the second arrives while the
// browser is still starting and has to join that start. The third comes when the browser is
// already running. The result is one browser with three pages.
TEST_F(ZrkWebviewFakeTest, EarlyCreationsShareOneBrowserAndLateOnesReuseIt) {
  auto first = start(window, {}, "a");
  auto second = start(window, {}, "b");
  ASSERT_TRUE(pumpUntil([&] { return first->calls && second->calls; }));
  EXPECT_TRUE(first->ok && second->ok);
  EXPECT_EQ(engine->environments().size(), 1u);
  auto options = engine->environments()[0];
  // Eight is the length of "/WebData", so this compares the end of the path and leaves the folder
  // above it open.
  EXPECT_EQ(options.userDataFolder.substr(options.userDataFolder.size() - 8), "/WebData");
  // Searching backwards from position 0 can only match at the very start, which makes this a
  // prefix test. The added space requires further arguments after the base ones.
  EXPECT_EQ(options.browserArguments.rfind(std::string(zrk::kBaseBrowserArguments) + " ", 0), 0u);
  auto third = ready(window, {}, "c");
  EXPECT_EQ(engine->environments().size(), 1u);
  EXPECT_EQ(engine->webviews().size(), 3u);
}

TEST_F(ZrkWebviewFakeTest, AGoneWindowOrADroppedWebviewStillGetsItsOneCompletion) {
  // The window goes before create runs.
  {
    auto w = newWindow();
    // The webview is handed a plain pointer, which does not keep the window alive. create must
    // notice that the window has gone, return false and still deliver the completion.
    auto webview = zrk::ZrkWebview::make("x", w.get());
    w.reset();
    int calls = 0;
    bool ok = true;
    EXPECT_FALSE(webview->create({}, [&](zrk::Webview* v, bool r) { ++calls, ok = r, (void)v; }));
    pump();
    EXPECT_EQ(calls, 1);
    EXPECT_FALSE(ok);
  }
  // The webview is let go while its page is being made: (null, false), and its page is closed.
  {
    auto made = start(window);
    std::weak_ptr<zrk::ZrkWebview> weak = made->webview;
    // Drops the test's own reference, and the next line the fixture's delegate. The pending
    // creation must not keep the webview alive, which the expired weak pointer confirms at the
    // end.
    made->webview.reset();
    delegate.reset();
    ASSERT_TRUE(pumpUntil([&] { return made->calls > 0; }));
    pump();
    EXPECT_EQ(made->calls, 1);
    EXPECT_FALSE(made->ok);
    EXPECT_EQ(made->reported, nullptr);
    EXPECT_TRUE(weak.expired());
    // A page that finishes after its webview has gone has no owner left, so it has to be closed
    // rather than left running in the engine.
    for (auto& f : engine->webviews()) EXPECT_TRUE(f->closed());
  }
}

TEST_F(ZrkWebviewFakeTest, SetUpRunsInOrderWithFiltersScriptsAndABackgroundPerTheme) {
  struct Case {
    int theme;
    std::optional<uint32_t> color;
    web::Color expected;
  };
  // The expected colours are listed as alpha, red, green, blue. For 0xFF0000FF the bytes are alpha
  // FF, blue 00, green 00, red FF, giving {255, 255, 0, 0}. Without a colour, theme 0 gives opaque
  // white and theme 1 full transparency. The last row shows that a given colour wins even when it
  // is zero: presence counts, not value.
  const Case cases[] = {
      {0, std::nullopt, {255, 255, 255, 255}},
      {1, std::nullopt, {0, 0, 0, 0}},
      {1, 0xFF0000FFu, {255, 255, 0, 0}},  // 0xAABBGGRR: opaque red
      {0, 0x00000000u, {0, 0, 0, 0}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.theme);
    window->themeValue = c.theme;
    window->scale = 1.5;
    zrk::WebviewOptions options;
    options.backgroundColor = c.color;
    auto made = ready(window, options);
    auto fake = fakeOf(*made->webview);
    ASSERT_NE(fake, nullptr);
    EXPECT_EQ(fake->backgroundColor(), c.expected);
    EXPECT_EQ(fake->requestFilters(), (std::vector<std::string>{"zrk.test", ".zrk.test"}));
    EXPECT_EQ(fake->documentScripts().size(), 1u);
    EXPECT_EQ(fake->deviceScaleFactor(), 1.5);
    web::Settings s = fake->settings();
    EXPECT_TRUE(s.devToolsEnabled);
    EXPECT_FALSE(s.zoomControlEnabled || s.statusBarEnabled || s.defaultScriptDialogsEnabled ||
                 s.builtInErrorPageEnabled || s.browserAcceleratorKeysEnabled || s.externalDropAllowed);
    std::vector<std::string> order;
    // Each recorded call carries the thread it came from, so one loop collects the order and
    // checks that set-up stayed on the UI thread.
    for (auto& [call, thread] : fake->calls()) {
      order.push_back(call);
      EXPECT_EQ(thread, std::this_thread::get_id()) << call;
    }
    // The comparison is exact, so an added, missing or moved set-up call fails here. The two
    // filters are the two forms of the app's domain, and "addScript" comes from the delegate's
    // injectScripts.
    EXPECT_EQ(order, (std::vector<std::string>{"setSettings", "setEvents", "addRequestFilter", "addRequestFilter",
                                               "addScript", "setZoomFactor", "setVisible", "setBackgroundColor",
                                               "setDeviceScaleFactor", "setBounds"}));
  }
}

// The view's bounds after the window's inner area changes, as (x, y, width, height).
TEST_F(ZrkWebviewFakeTest, AutoResizingFollowsTheWindowByTheMask) {
  struct Case {
    const char* name;
    zrk::FloatPoint origin;
    zrk::WebviewOptions options;
    web::Rect atCreation;
    web::Rect afterResize;  // to 1200 x 900 (ratios: 2000 x 1600)
    // Last and with a default, so that only the ratio rows need to name another target size.
    zrk::FloatSize to{1200, 900};
  };
  // An empty mask leaves the choice to the webview, while mask 0 is a real value meaning that
  // nothing follows the window.
  auto opts = [](std::optional<int> mask, int x, int y, int w, int h) {
    zrk::WebviewOptions o;
    o.resizingMask = mask;
    o.x = x, o.y = y, o.width = w, o.height = h;
    return o;
  };
  // As the rows show, bit 2 stretches the width and bit 16 the height; 1 and 4 scale horizontally,
  // 8 and 32 vertically. Mask 18 keeps margins: the right one is 1000 - 10 - 900 = 90 and stays 90
  // as the width becomes 1200 - 10 - 90 = 1100. With ratios, x = 100 of 1000 becomes 200 of 2000.
  // With 1 | 2 | 4 the width doubles too, but the height stays 800 because bit 16 is not set.
  const Case cases[] = {
      {"default", {0, 0}, {}, {0, 0, 1000, 800}, {0, 0, 1200, 900}},
      {"inset", {3, 2}, {}, {3, 2, 1000, 800}, {3, 2, 1200, 900}},
      {"mask 0 keeps its place", {0, 0}, opts(0, 10, 10, 100, 100), {10, 10, 100, 100}, {10, 10, 100, 100}},
      {"margins kept", {0, 0}, opts(18, 10, 20, 900, 700), {10, 20, 900, 700}, {10, 20, 1100, 800}},
      {"ratios", {0, 0}, opts(1 | 4 | 8 | 32, 100, 100, 100, 100), {100, 100, 100, 100}, {200, 200, 100, 100},
       {2000, 1600}},
      {"left and right ratios", {0, 0}, opts(1 | 2 | 4, 100, 0, 100, 800), {100, 0, 100, 800}, {200, 0, 200, 800},
       {2000, 1600}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto w = newWindow();
    // Set before creation because the first bounds already include it. The origin moves the view
    // without shrinking it: in the inset row the width is still the full 1000.
    w->origin = c.origin;
    auto made = ready(w, c.options);
    auto fake = fakeOf(*made->webview);
    ASSERT_NE(fake, nullptr);
    EXPECT_EQ(fake->bounds(), c.atCreation);
    resize(*w, c.to);
    EXPECT_EQ(fake->bounds(), c.afterResize);
    // The page follows the window's scale on every resize.
    w->scale = 2.0;
    // The size is the same as before, so only the scale differs. It must be read again on each
    // notification even when the bounds do not change.
    resize(*w, c.to);
    EXPECT_EQ(fake->deviceScaleFactor(), 2.0);
  }
}

// Both webviews watch the same notification from the same window. When one goes, only its own
// observer may be removed, or the other would stay at its old size.
TEST_F(ZrkWebviewFakeTest, DestroyingAWebviewKeepsItsSiblingsFollowingTheWindow) {
  auto a = ready(window, {}, "a");
  auto b = ready(window, {}, "b");
  auto fakeB = fakeOf(*b->webview);
  a->webview.reset();
  delegate.reset();
  pump();
  resize(*window, {640, 480});
  EXPECT_EQ(fakeB->bounds(), (web::Rect{0, 0, 640, 480}));
}

// Calls from a queue thread hop to the UI thread; the engine sees every call there.
TEST_F(ZrkWebviewFakeTest, GeometryColourAndZoomRoundTripFromAnotherThread) {
  // Mask 0 and a fixed frame keep the window out of the picture, so the final bounds can come only
  // from the calls made on the other thread.
  auto made = ready(window, [] {
    zrk::WebviewOptions o;
    o.resizingMask = 0;
    o.x = 0, o.y = 0, o.width = 300, o.height = 200;
    return o;
  }());
  auto fake = fakeOf(*made->webview);
  auto& webview = *made->webview;
  struct Seen {
    zrk::FloatPoint position;
    zrk::FloatSize size;
    uint32_t color = 0;
    double zoomBefore = 0, zoomAfter = 0;
    bool done = false;
  };
  Seen seen;
  std::thread queue([&] {
    // Fractions are cut off, not rounded: 10.7 becomes 10 and 20.2 becomes 20.
    webview.setPosition({10.7f, 20.2f});
    seen.position = webview.position();
    webview.setSize({640, 480});
    seen.size = webview.size();
    // This colour has no alpha byte, and the setter fills it in: 0x336699 reads back as
    // 0xFF336699. A zero alpha is thus not kept here, unlike in the creation options.
    webview.setBackgroundColor(0x336699);
    seen.color = webview.backgroundColor();
    // Returns the factor that was in force before the call, hence 1.0 here and 2.0 from the next
    // line.
    seen.zoomBefore = webview.setZoomFactor(2.0);
    seen.zoomAfter = webview.setZoomFactor(1.0);
    webview.setDevToolsEnabled(false);
    webview.navigate("https://zrk.test/next.w");
    seen.done = true;
  });
  // The pumping has to come before the join. The getters wait for an answer from the UI thread,
  // which is this one, so joining first would leave the two threads waiting for each other.
  ASSERT_TRUE(pumpUntil([&] { return seen.done; }));
  queue.join();
  // The last calls return nothing, so they may still be queued when the thread ends. This turn
  // lets them reach the engine before it is inspected.
  pump();
  EXPECT_EQ(seen.position.x, 10);
  EXPECT_EQ(seen.position.y, 20);
  EXPECT_EQ(seen.size.width, 640);
  EXPECT_EQ(seen.size.height, 480);
  EXPECT_EQ(fake->bounds(), (web::Rect{10, 20, 640, 480}));
  EXPECT_EQ(seen.color, 0xFF336699u);
  EXPECT_EQ(seen.zoomBefore, 1.0);
  EXPECT_EQ(seen.zoomAfter, 2.0);
  EXPECT_FALSE(fake->settings().devToolsEnabled);
  EXPECT_EQ(fake->navigations(), std::vector<std::string>{"https://zrk.test/next.w"});
  for (auto& [call, thread] : fake->calls()) EXPECT_EQ(thread, std::this_thread::get_id()) << call;
}

// Without a page, calls must neither fail hard nor wait. The callbacks run before the call
// returns, as the missing pump shows, with an empty result. Size and position come from the
// window, and the zoom reports 1.0 whatever was asked for.
TEST_F(ZrkWebviewFakeTest, BeforeCreationTheWebviewAnswersNeutrally) {
  auto webview = zrk::ZrkWebview::make("early", window.get());
  int called = 0;
  std::string result = "unset";
  EXPECT_EQ(webview->evaluateScript("1", [&](const zrk::EvalCallbackContext& c) { ++called, result = c.result; }, true),
            -3);
  EXPECT_EQ(called, 1);
  EXPECT_EQ(result, "");
  std::string id = "unset";
  EXPECT_FALSE(webview->addScriptOnDocumentCreated("x", [&](const std::string& i) { id = i; }));
  EXPECT_EQ(id, "");
  EXPECT_EQ(webview->size().width, 1000);
  EXPECT_EQ(webview->position().x, 0);
  EXPECT_EQ(webview->setZoomFactor(3.0), 1.0);
  EXPECT_EQ(webview->backgroundColor(), 0xFFFFFFu);
  EXPECT_EQ(webview->browserWindowHandle(), nullptr);
  EXPECT_EQ(webview->evaluateScriptSync("1+1"), "");
}

TEST_F(ZrkWebviewFakeTest, EvaluateScriptSyncAnswersAndTimesOutOnTheClock) {
  auto made = ready(window);
  auto fake = fakeOf(*made->webview);
  // Answers are script values in their JSON form, so a string result keeps its quotes. The
  // synchronous call passes them on unchanged.
  fake->setScriptRunner([](const std::string& s) { return s == "1+1" ? "2" : "\"text\""; });
  EXPECT_EQ(made->webview->evaluateScriptSync("1+1"), "2");
  EXPECT_EQ(made->webview->evaluateScriptSync("'text'"), "\"text\"");

  // The answer does not come: the wait ends after 3000 ms of the platform clock.
  auto clock = std::make_shared<desk::VirtualClock>();
  // The virtual clock must be in place before the evaluation starts, so that its time limit is
  // measured on it.
  desk::setClock(clock);
  fake->holdScriptResults(true);
  // The evaluation blocks this thread, so another one has to move the clock. It first waits for a
  // registered waiter, because time advanced earlier would not count towards the limit. The steps
  // add up to 2999 + 1 = 3000 ms, and as nothing else moves this clock, a longer limit would never
  // run out.
  std::thread advancer([&] {
    while (clock->waiters() == 0) std::this_thread::sleep_for(1ms);
    clock->advance(2999);
    std::this_thread::sleep_for(20ms);
    clock->advance(1);
  });
  std::string late = "unset";
  late = made->webview->evaluateScriptSync("1+1");
  advancer.join();
  // Done only after the join, as the advancing thread is still using the virtual clock until then.
  // The null clock ends the override for later tests.
  desk::setClock(nullptr);
  EXPECT_EQ(late, "");
  // The late answer arrives after the caller left: it touches nothing of the caller's.
  fake->holdScriptResults(false);
  pump();
  EXPECT_EQ(late, "");
}

// Once the UI thread's queue has shut down, an evaluation asked from another thread cannot run:
// -1 and exactly one (empty) completion, never an exception. Shutdown is for the whole process,
// so it happens in a child.
TEST_F(ZrkWebviewFakeTest, EvaluateScriptWhoseTaskCannotRunAnswersMinusOneAndCallsBackOnce) {
  // In this style the child starts the test program anew and runs this test from its beginning,
  // instead of forking a process whose queue threads would not come along.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto made = ready(window);
  // Exit code 0 stands for all four conditions at once. The child leaves through _Exit so that no
  // destructors run after the queue has been shut down.
  EXPECT_EXIT(
      {
        dispatch_shutdown();
        int result = 0;
        int calls = 0;
        bool succeeded = true;
        bool threw = false;
        std::thread other([&] {
          try {
            // The counters are read right after the join, so the completion must have run by then.
            // The starting values differ from the expected ones, which keeps a call that does
            // nothing from passing.
            result = made->webview->evaluateScript("1+1", [&](const zrk::EvalCallbackContext& c) {
              ++calls;
              succeeded = c.succeeded;
            }, false);
          } catch (...) {
            threw = true;
          }
        });
        other.join();
        std::_Exit(!threw && result == -1 && calls == 1 && !succeeded ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST_F(ZrkWebviewFakeTest, CloseFromAQueueThreadHopsAndTellsTheWindowOnce) {
  auto made = ready(window);
  auto fake = fakeOf(*made->webview);
  int closedNotes = 0;
  std::string closedLabel;
  // Kept in a variable because the same pointer is needed to remove the observer again.
  auto handler = std::make_shared<Vesk::TNotificationCenter::Handler>([&](const std::shared_ptr<Vesk::TNotification>& n) {
    ++closedNotes;
    if (auto info = n->userInfo()) {
      if (auto label = std::dynamic_pointer_cast<Vesk::TString>(info->objectForKey("webview_id"))) {
        closedLabel = label->utf8String();
      }
    }
  });
  Vesk::TNotificationCenter::defaultCenter()->addObserver(zrk::kWebviewClosedNotification, handler,
                                                          static_cast<zrk::Window*>(window.get()));
  // Joined without pumping, so close has to return before the UI thread has done the work. A close
  // that waited for it would hang here.
  std::thread([&] { made->webview->close(); }).join();
  EXPECT_FALSE(fake->closed()) << "the close waits for the UI thread";
  pump();
  // A second close, this time on the UI thread, must not send a second notification.
  made->webview->close();
  pump();
  // The notification centre outlives this test, and the handler refers to its locals, so it has to
  // be taken out before they go.
  Vesk::TNotificationCenter::defaultCenter()->removeObserver(zrk::kWebviewClosedNotification, handler,
                                                             static_cast<zrk::Window*>(window.get()));
  EXPECT_TRUE(fake->closed());
  EXPECT_EQ(closedNotes, 1);
  EXPECT_EQ(closedLabel, "main_webview");
  EXPECT_TRUE(made->webview->requestDispatch()->closing());
  for (auto& [call, thread] : fake->calls()) EXPECT_EQ(thread, std::this_thread::get_id()) << call;
}

TEST_F(ZrkWebviewFakeTest, NavigationsAwayAreStoppedAndFailuresShowTheEscapedErrorPage) {
  auto made = ready(window);
  auto fake = fakeOf(*made->webview);
  using Nav = desk::web::FakeNavigationRecord::State;
  struct Case {
    const char* url;
    bool cancellable;
    Nav expected;
  };
  // The host is compared as a whole, ignoring case and the default port. A leading dot is
  // accepted, but a host that merely begins with the domain is not: "zrk.test.evil.example" is
  // stopped.
  const Case cases[] = {
      {"https://zrk.test/main.w", true, Nav::allowed},
      {"https://.zrk.test/viewer.w", true, Nav::allowed},
      {"https://ZRK.test:443/x", true, Nav::allowed},
      {"about:blank", false, Nav::allowed},
      {"https://evil.example/", true, Nav::cancelled},
      {"https://zrk.test.evil.example/", true, Nav::cancelled},
      {"file:///etc/passwd", true, Nav::cancelled},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.url);
    delegate->log.clear();
    auto record = fake->raiseNavigationStarting(c.url, c.cancellable);
    pump();
    // A cancelled navigation also stays hidden from the delegate, so its log is empty for those
    // rows.
    EXPECT_EQ(record->state, c.expected);
    EXPECT_EQ(delegate->log, c.expected == Nav::allowed ? std::vector<std::string>{"starting"}
                                                        : std::vector<std::string>{});
  }
  // A failed load: no completion for the delegate, the error page instead, the URL inert.
  delegate->log.clear();
  // Carries both kinds of quote and a tag, the characters that could end an attribute or open an
  // element in the error page.
  const std::string hostile = "https://zrk.test/x'\"><script>alert(1)</script>";
  fake->raiseNavigationCompleted(false, hostile, "net::ERR_FAILED");
  pump();
  EXPECT_TRUE(delegate->log.empty());
  ASSERT_EQ(fake->navigations().size(), 1u);
  // The error page is itself loaded as a navigation. The URL must still be readable in it, but as
  // entities: "<script>" appears only as "&lt;script&gt;", and the quote after the x is replaced
  // as well.
  const std::string page = fake->navigations()[0];
  EXPECT_NE(page.find("Erro occurred"), std::string::npos);
  EXPECT_EQ(page.find("<script>"), std::string::npos);
  EXPECT_EQ(page.find("x'"), std::string::npos);
  EXPECT_NE(page.find("&lt;script&gt;"), std::string::npos);
  fake->raiseNavigationCompleted(true, "https://zrk.test/main.w");
  fake->raiseTitleChanged("Main");
  // String and JSON messages reach the delegate through the same callback, the JSON as its plain
  // text.
  fake->raiseWebMessageString("plain");
  fake->raiseWebMessageJson("{\"a\":1}");
  pump();
  EXPECT_EQ(delegate->log, (std::vector<std::string>{"completed", "title Main", "message plain", "message {\"a\":1}"}));
  // Without its window the failed load gets no error page.
  window.reset();
  // The count stays at 1, which is the page from the earlier failure.
  fake->raiseNavigationCompleted(false, "https://zrk.test/y", "net::ERR_FAILED");
  pump();
  EXPECT_EQ(fake->navigations().size(), 1u);
}

TEST_F(ZrkWebviewFakeTest, ErrorPageTakesTheWindowsMessageWithTheUrl) {
  // Only the text put in for %URL% is escaped, so "a&b" becomes "a&amp;b" while the window's own
  // <p> markup stays as written.
  window->setErrorPage("<p>failed: %URL%</p>");
  auto made = ready(window);
  auto fake = fakeOf(*made->webview);
  fake->raiseNavigationCompleted(false, "https://zrk.test/a&b", "x");
  pump();
  ASSERT_EQ(fake->navigations().size(), 1u);
  EXPECT_NE(fake->navigations()[0].find("<p>failed: https://zrk.test/a&amp;b</p>"), std::string::npos);
}

TEST_F(ZrkWebviewFakeTest, ContextMenusKeepOnlyTheEditingItems) {
  auto made = ready(window);
  auto fake = fakeOf(*made->webview);
  // Names are compared exactly, including case: "Copy" and "cutx" are dropped while "copy" and
  // "cut" stay. The kept items remain in the order offered.
  const std::vector<web::ContextMenuItem> offered = {{"back", "Back"}, {"cut", "Cut"}, {"Copy", "Copy"},
                                                     {"copy", "Copy"}, {"paste", "Paste"}, {"inspectElement", "I"},
                                                     {"selectAll", "Select all"}, {"cutx", "?"}};
  struct Case {
    web::ContextMenuTargetKind kind;
    bool editable;
    bool shown;
  };
  // A menu is shown when text is selected or the target is editable. The items are filtered in
  // either case, so the expected names are the same for hidden menus.
  const Case cases[] = {
      {web::ContextMenuTargetKind::page, false, false},
      {web::ContextMenuTargetKind::image, false, false},
      {web::ContextMenuTargetKind::selectedText, false, true},
      {web::ContextMenuTargetKind::page, true, true},
  };
  for (auto& c : cases) {
    auto record = fake->raiseContextMenu({offered, c.kind, c.editable});
    pump();
    ASSERT_TRUE(record->done);
    EXPECT_EQ(record->shown, c.shown);
    std::vector<std::string> names;
    for (auto& i : record->items) names.push_back(i.name);
    EXPECT_EQ(names, (std::vector<std::string>{"cut", "copy", "paste", "selectAll"}));
  }
}

TEST_F(ZrkWebviewFakeTest, ScriptDialogsAreHandedOverAfterTheEvent) {
  auto made = ready(window);
  auto fake = fakeOf(*made->webview);
  using D = desk::web::FakeDialogRecord::State;
  // The program's own dialogs: headless and unanswered, each is cancelled (an alert is never
  // accepted), from a later turn.
  auto alert = fake->raiseScriptDialog(web::ScriptDialogKind::alert, "hi");
  auto confirm = fake->raiseScriptDialog(web::ScriptDialogKind::confirm, "sure?");
  // Still unanswered when the event returns, because the answer is given from a later turn through
  // the deferral.
  EXPECT_EQ(alert->state(), D::pending);
  EXPECT_TRUE(pumpUntil([&] { return alert->state() != D::pending && confirm->state() != D::pending; }));
  EXPECT_EQ(alert->state(), D::dismissed);
  EXPECT_EQ(confirm->state(), D::dismissed);
  // A presenter put in its place gets the dialog, the owner window and the deferral.
  std::vector<std::string> shown;
  zrk::zrkWebviewHooks().scriptDialog = [&](const std::shared_ptr<zrk::ZrkWebview>& w, desk::HWND owner,
                                            const web::ScriptDialogOpening& d,
                                            std::shared_ptr<web::ScriptDialogDeferral> deferral) {
    EXPECT_EQ(w, made->webview);
    EXPECT_EQ(owner, w->browserWindowHandle());
    shown.push_back(d.message);
    // The text passed here replaces the prompt's default "x", as the final check shows.
    deferral->accept("answer");
  };
  auto prompt = fake->raiseScriptDialog(web::ScriptDialogKind::prompt, "name?", "x");
  pump();
  EXPECT_EQ(shown, std::vector<std::string>{"name?"});
  EXPECT_EQ(prompt->state(), D::accepted);
  EXPECT_EQ(prompt->text(), "answer");
}

TEST_F(ZrkWebviewFakeTest, EachWebviewHasItsOwnContentWindowThatGoesWithIt) {
  desk::WNDCLASSEX wc;
  wc.lpfnWndProc = desk::DefWindowProc;
  wc.lpszClassName = u"ZrkWebviewTestTop";
  desk::RegisterClassEx(&wc);
  desk::HWND top = desk::CreateWindowEx(0, u"ZrkWebviewTestTop", u"", 0, 0, 0, 800, 600, nullptr, nullptr, nullptr,
                                        nullptr);
  ASSERT_NE(top, nullptr);
  // The native window is in place before the webviews are made, so that their content windows have
  // a parent to live in.
  window->setNative(top);
  auto a = ready(window, {}, "a");
  auto b = ready(window, {}, "b");
  desk::HWND ha = a->webview->browserWindowHandle(), hb = b->webview->browserWindowHandle();
  ASSERT_NE(ha, nullptr);
  ASSERT_NE(hb, nullptr);
  EXPECT_NE(ha, hb);
  char16_t name[64] = {};
  desk::GetClassName(ha, name, 64);
  EXPECT_EQ(std::u16string(name), std::u16string(zrk::kBrowserContentClass));
  // The sibling has a window of the same class under the same parent, so the search must return
  // this webview's own and not just the first match.
  EXPECT_EQ(a->webview->findBrowserContentWindow(), ha);
  a->webview->close();
  pump();
  EXPECT_FALSE(desk::IsWindow(ha));
  EXPECT_TRUE(desk::IsWindow(hb));
  b->webview->close();
  pump();
  // The handle is cleared before the native window is destroyed, so the test window does not hold
  // on to a dead one.
  window->setNative(nullptr);
  desk::DestroyWindow(top);
}

TEST_F(ZrkWebviewFakeTest, PrintAndCommandsAreHandedToTheirHooks) {
  auto made = ready(window);
  std::vector<std::string> seen;
  zrk::zrkWebviewHooks().print = [&](zrk::ZrkWebview&, const nlohmann::json& o) {
    seen.push_back("print " + o.dump());
    EXPECT_TRUE(zrk::isMainThread());
  };
  zrk::zrkWebviewHooks().dropZoneCommand = [&](zrk::ZrkWebview&, const std::string& c,
                                               const std::optional<nlohmann::json>&) { seen.push_back(c); };
  // The thread is joined with no pumping in between, so print must queue its work and return at
  // once.
  std::thread([&] { made->webview->print({{"copies", 2}}); }).join();
  EXPECT_TRUE(seen.empty()) << "printing waits for the UI thread";
  pump();
  // Called on the UI thread, a command reaches its hook without a pump. The drop zone hook sees
  // only its own command: "open_devtools" leaves no entry.
  made->webview->runCommand("add_dropzone", nlohmann::json::object());
  made->webview->runCommand("open_devtools", std::nullopt);
  EXPECT_EQ(seen, (std::vector<std::string>{"print {\"copies\":2}", "add_dropzone"}));
}

}  // namespace
