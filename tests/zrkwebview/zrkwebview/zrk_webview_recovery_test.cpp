// The engine webview when its page's process or its browser dies under it (the fake engine kills
// them): the page comes back, or the window's error page with its way back; a browser that dies
// again right after its restart ends the program with a failure.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "desk/testing/test_services.h"
#include "desk/web/fake_engine.h"
#include "desk/window/clock.h"
#include "desk/window/message.h"
#include "desk/window/msgbox.h"
#include "libdispatch/src/dispatch.h"
#include "support/pump.h"
#include "support/webview_fixtures.h"
#include "zrkwebview/webview/webview-delegate.h"
#include "zrkwebview/webview/zrk-webview.h"
#include "zrkwebview/window/window.h"

using namespace std::chrono_literals;
using desk::web::FakeEngine;
using desk::web::FakeRequestRecord;
using desk::web::FakeWebview;
namespace web = desk::web;

namespace {

using pel::test::TestWindow;

class InjectingDelegate : public zrk::Webview2Delegate {
 public:
  using Webview2Delegate::Webview2Delegate;
  void injectScripts() override {
    if (auto w = webview()) w->addScriptOnDocumentCreated("/* injected */", nullptr);
  }
};

class ZrkWebviewRecoveryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dispatch_init();
    clock = std::make_shared<desk::VirtualClock>(1000000);
    desk::setClock(clock);
    engine = FakeEngine::create();
    zrk::setWebEngine(engine);
    desk::test::clearMessageBoxes();
    desk::test::setMessageBoxChooser([](const desk::MessageBoxRequest&, std::function<void(int)> answer) {
      answer(desk::IDOK);
    });
  }
  void TearDown() override {
    pump();
    zrk::setWebEngine(nullptr);
    desk::test::setMessageBoxChooser(nullptr);
    desk::setClock(nullptr);
  }

  // Serves the thread's messages for a moment, noting a quit of the loop.
  void pump() {
    const auto until = std::chrono::steady_clock::now() + 50ms;
    while (std::chrono::steady_clock::now() < until) {
      desk::MSG msg;
      while (desk::PeekMessage(&msg, nullptr, 0, 0, desk::PM_REMOVE)) {
        if (msg.message == desk::WM_QUIT) quitCode = static_cast<int>(msg.wParam);
        desk::TranslateMessage(&msg);
        desk::DispatchMessage(&msg);
      }
      std::this_thread::sleep_for(1ms);
    }
  }

  struct Shown {
    std::shared_ptr<TestWindow> window;
    std::shared_ptr<zrk::ZrkWebview> webview;
  };
  // A window whose webview shows `url`, loaded (in `window` when given, as its webview `label`).
  Shown show(const std::string& url, std::shared_ptr<TestWindow> window = nullptr,
             const std::string& label = "main_webview") {
    Shown s;
    s.window = window ? std::move(window) : std::make_shared<TestWindow>();
    s.window->inner = {1000, 800};
    s.window->setDelegate(&app);
    s.webview = zrk::ZrkWebview::make(label, s.window.get());
    s.webview->setDelegate(std::make_shared<InjectingDelegate>(s.window, s.webview));
    bool made = false;
    s.webview->create({}, [&](zrk::Webview*, bool ok) { made = ok; });
    EXPECT_TRUE(pel::test::pumpUntil([&] { return made; }, 10s));
    s.webview->navigate(url);
    pump();
    if (auto fake = fakeOf(*s.webview)) fake->raiseNavigationCompleted(true, url);
    pump();
    return s;
  }
  std::shared_ptr<FakeWebview> fakeOf(const zrk::ZrkWebview& webview) {
    auto view = webview.engineView();
    for (auto& f : engine->webviews()) {
      if (f == view) return f;
    }
    return nullptr;
  }

  pel::test::TestDomains app{"zrk.test"};
  std::shared_ptr<desk::VirtualClock> clock;
  std::shared_ptr<FakeEngine> engine;
  int quitCode = -1;
};

TEST_F(ZrkWebviewRecoveryTest, APageWhoseProcessDiedShowsTheErrorPageWithItsWayBack) {
  const std::string url = "https://.zrk.test/viewer.w?file=1";
  Shown s = show(url);
  s.webview->addScriptOnDocumentCreated("/* window list */", nullptr);
  s.webview->setZoomFactor(1.5);
  pump();
  auto lost = fakeOf(*s.webview);
  ASSERT_NE(lost, nullptr);
  auto pending = lost->raiseRequest({"GET", "https://.zrk.test/slow", {}, {}, ""});

  engine->killRenderer(lost);
  pump();
  pump();

  // Nothing was left waiting, the browser lives on, and a new page stands in the old one's place.
  ASSERT_NE(pending, nullptr);
  EXPECT_NE(pending->state(), FakeRequestRecord::State::pending);
  EXPECT_EQ(engine->environments().size(), 1u);
  auto again = fakeOf(*s.webview);
  ASSERT_NE(again, nullptr);
  EXPECT_NE(again, lost);
  EXPECT_TRUE(lost->closed());
  // It has what the lost one had: every script in order, its filters, its zoom and its place.
  std::vector<std::string> scripts;
  for (auto& [id, script] : again->documentScripts()) scripts.push_back(script);
  EXPECT_EQ(scripts, (std::vector<std::string>{"/* injected */", "/* window list */"}));
  EXPECT_EQ(again->requestFilters(), lost->requestFilters());
  EXPECT_EQ(again->zoomFactor(), 1.5);
  EXPECT_EQ(again->bounds(), lost->bounds());
  // It shows the window's error page for the page, whose "Refresh" goes back to it.
  ASSERT_FALSE(again->navigations().empty());
  const std::string page = again->navigations().back();
  EXPECT_EQ(page.rfind("html:", 0), 0u) << page;
  EXPECT_NE(page.find("Erro occurred"), std::string::npos) << page;
  EXPECT_NE(page.find("onclick=\"window.location.href='" + url + "'\">Refresh"), std::string::npos) << page;

  // The error page shown and its process dying again: the page it stands for is still the one.
  again->raiseNavigationCompleted(true, "data:text/html,error");
  engine->killRenderer(again);
  pump();
  auto third = fakeOf(*s.webview);
  ASSERT_NE(third, nullptr);
  ASSERT_FALSE(third->navigations().empty());
  EXPECT_NE(third->navigations().back().find(url), std::string::npos);
  EXPECT_EQ(quitCode, -1) << "a page's process is no reason to end";
}

TEST_F(ZrkWebviewRecoveryTest, ADeadBrowserIsStartedAgainAndEveryWebviewComesBackAtItsPage) {
  Shown main = show("https://.zrk.test/main.w");
  Shown viewer = show("https://.zrk.test/viewer.w?file=2");
  auto lostMain = fakeOf(*main.webview);
  auto pending = lostMain->raiseRequest({"GET", "https://.zrk.test/plugin", {}, {}, ""});
  ASSERT_EQ(engine->environments().size(), 1u);

  engine->killBrowser();
  pump();
  pump();

  EXPECT_EQ(pending->state(), FakeRequestRecord::State::lost);
  EXPECT_EQ(engine->environments().size(), 2u) << "one new browser for every webview";
  for (auto* s : {&main, &viewer}) {
    auto now = fakeOf(*s->webview);
    ASSERT_NE(now, nullptr);
    EXPECT_FALSE(now->closed());
    ASSERT_FALSE(now->navigations().empty());
    EXPECT_EQ(now->bounds(), (web::Rect{0, 0, 1000, 800}));
  }
  EXPECT_EQ(fakeOf(*main.webview)->navigations().back(), "https://.zrk.test/main.w");
  EXPECT_EQ(fakeOf(*viewer.webview)->navigations().back(), "https://.zrk.test/viewer.w?file=2");
  EXPECT_EQ(quitCode, -1);
  EXPECT_TRUE(desk::test::messageBoxes().empty());
}

// A browser that dies within 10 s of being started again ends the program; one that lived
// longer is started again like the first.
TEST_F(ZrkWebviewRecoveryTest, ABrowserThatDiesAgainSoonAfterItsRestartEndsTheProgram) {
  Shown s = show("https://.zrk.test/main.w");
  engine->killBrowser();
  pump();
  ASSERT_EQ(engine->environments().size(), 2u);

  clock->advance(zrk::kBrowserRestartGraceMs + 1);  // lived long enough: started again
  engine->killBrowser();
  pump();
  ASSERT_EQ(engine->environments().size(), 3u);
  EXPECT_EQ(fakeOf(*s.webview)->navigations().back(), "https://.zrk.test/main.w");
  EXPECT_EQ(quitCode, -1);

  clock->advance(zrk::kBrowserRestartGraceMs - 1000);  // died too soon: the program ends
  engine->killBrowser();
  pump();
  pump();
  EXPECT_EQ(engine->environments().size(), 3u) << "no further browser is started";
  EXPECT_EQ(quitCode, zrk::kBrowserLostExitCode);
  auto boxes = desk::test::messageBoxes();
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_NE(boxes[0].type & desk::MB_ICONERROR, 0u);
  EXPECT_NE(std::string(boxes[0].text.begin(), boxes[0].text.end()).find("Pelmora has to close"), std::string::npos);
}

// The browser ends on its own once its last window closed (as Chromium does): nothing was lost,
// however soon after a restart.
TEST_F(ZrkWebviewRecoveryTest, ABrowserThatEndsAfterItsLastPageClosedIsNoLoss) {
  Shown s = show("https://.zrk.test/main.w");
  engine->killBrowser();
  pump();
  ASSERT_EQ(engine->environments().size(), 2u);
  s.webview->close();
  pump();
  engine->killBrowser();
  pump();
  EXPECT_EQ(engine->environments().size(), 2u);
  EXPECT_EQ(quitCode, -1);
  EXPECT_TRUE(desk::test::messageBoxes().empty());
}

// The browser closes a window's page itself (its own question on the window's close answered
// before the program's, or none asked): nobody is left to answer the window's close handling, and
// the window that showed the page goes with it, saying why (it used to stay, asking a page that
// was gone, and the program ran on with nothing on the screen). A page the window holds besides
// the one it shows takes nothing with it.
TEST_F(ZrkWebviewRecoveryTest, APageTheBrowserClosedTakesTheWindowThatShowedItWithIt) {
  // A window that notes each end it is given without its pages' answer, and why.
  class EndingWindow : public TestWindow {
   public:
    void destroy() override { ends.push_back(endReason()); }
    std::vector<std::string> ends;
  };
  for (const bool shownOne : {true, false}) {
    SCOPED_TRACE(shownOne ? "the page it shows" : "a page it holds besides");
    auto window = std::make_shared<EndingWindow>();
    Shown shown = show("https://.zrk.test/editor.w?file=1", window);
    Shown besides = show("https://.zrk.test/viewer.w?file=2", window, "second");
    window->addWebview(shown.webview, true);
    window->addWebview(besides.webview, true);

    engine->closePage(fakeOf(shownOne ? *shown.webview : *besides.webview));
    pump();
    EXPECT_EQ(window->ends, shownOne ? std::vector<std::string>{"the browser closed its page"}
                                     : std::vector<std::string>{});
    // Nothing of it is made again: the page is gone for good.
    EXPECT_EQ(engine->environments().size(), 1u);
    EXPECT_EQ(quitCode, -1);
  }
}

}  // namespace
