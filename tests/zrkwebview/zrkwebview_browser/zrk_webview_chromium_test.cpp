// The engine webview on the real Chromium, with a window of its own and a delegate that serves
// the pages itself.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>

#include "support/chromium_suite.h"
#include "support/webview_fixtures.h"
#include "zrkwebview/http/http-message.h"
#include "zrkwebview/webview/webview-delegate.h"
#include "zrkwebview/webview/zrk-webview.h"
#include "zrkwebview/window/window.h"

using namespace std::chrono_literals;

namespace {

using pel::chromium::pumpFor;
using pel::chromium::pumpUntil;

using pel::test::TestWindow;
using PageDelegate = pel::test::PageServingDelegate;

// Drives the webview in a real Chromium: create, navigate, evaluate scripts, and answer page
// requests from a map kept in the delegate. The browser suite begins and ends once, while window,
// webview and delegate are new for each test. A test calls create() before load(), and both pump
// the message loop until a callback or counter shows that the engine has answered.
class ZrkWebviewChromiumTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { pel::chromium::Suite::begin("zrkwebview"); }
  static void TearDownTestSuite() { pel::chromium::Suite::end(); }
  void SetUp() override {
    window = std::make_shared<TestWindow>();
    window->inner = {900, 600};
    window->setDelegate(&app);
    webview = zrk::ZrkWebview::make("main_webview", window.get());
    delegate = std::make_shared<PageDelegate>(window, webview);
    webview->setDelegate(delegate);
  }
  bool create() {
    bool done = false, ok = false;
    webview->create({}, [&](zrk::Webview*, bool r) { done = true, ok = r; });
    // A separate done flag ends the wait at once when creation fails, instead of running into the
    // time limit.
    return pumpUntil([&] { return done; }) && ok;
  }
  bool load(const std::string& url) {
    // The count is taken before navigating, so a second load waits for its own completion and not
    // an earlier one.
    int before = delegate->completed;
    webview->navigate(url);
    return pumpUntil([&] { return delegate->completed > before; });
  }
  void TearDown() override {
    if (webview) webview->close();
    pumpFor(50ms);
  }

  pel::test::TestDomains app{"pelmora"};
  std::shared_ptr<TestWindow> window;
  std::shared_ptr<zrk::ZrkWebview> webview;
  std::shared_ptr<PageDelegate> delegate;
};

TEST_F(ZrkWebviewChromiumTest, APageLoadsItsTitleArrivesAndTheDpiIsFollowed) {
  delegate->pages["/main.w"] = "<!doctype html><title>Main page</title><p>main</p>";
  ASSERT_TRUE(create());
  // Document scripts run in the order added, before the page's own.
  webview->addScriptOnDocumentCreated("window.__order = ['a'];", nullptr);
  webview->addScriptOnDocumentCreated("window.__order.push('b');", nullptr);
  delegate->pages["/main.w"] += "<script>window.__order.push('page')</script>";
  ASSERT_TRUE(load("https://.pelmora/main.w"));
  EXPECT_EQ(webview->evaluateScriptSync("window.__order"), "[\"a\",\"b\",\"page\"]");
  ASSERT_TRUE(pumpUntil([&] {
    std::lock_guard lock(delegate->mutex);
    return !delegate->titles.empty() && delegate->titles.back() == "Main page";
  }));
  // At scale 1 the 900 pixel wide window gives 900 page pixels.
  EXPECT_EQ(webview->evaluateScriptSync("[innerWidth, devicePixelRatio]"), "[900,1]");
  // The monitor goes from 96 to 144 DPI.
  window->scale = 1.5;
  // This notification makes the webview follow the new scale: 900 / 1.5 = 600 page pixels.
  Vesk::TNotificationCenter::defaultCenter()->postNotification(zrk::kWindowResizedNotification,
                                                               static_cast<zrk::Window*>(window.get()));
  EXPECT_EQ(webview->evaluateScriptSync("[innerWidth, devicePixelRatio]"), "[600,1.5]");
}

TEST_F(ZrkWebviewChromiumTest, AFailedDocumentShowsTheErrorPageAndAHostileUrlRunsNothing) {
  ASSERT_TRUE(create());
  // Put unescaped into the error page, the quotes and the tag would become an image whose failing
  // load posts a message.
  const std::string hostile = "https://.pelmora/x'\"><img src=x onerror=\"chrome.webview.postMessage('pwned')\">";
  webview->navigate(hostile);
  ASSERT_TRUE(pumpUntil([&] { return webview->evaluateScriptSync("document.body && document.body.innerText || ''").find("Erro occurred") != std::string::npos; }));
  // An onerror handler would run late, so the empty message list counts only after this wait.
  pumpFor(300ms);
  EXPECT_TRUE(delegate->messages.empty());
  EXPECT_EQ(webview->evaluateScriptSync("document.images.length"), "0");
  // Only the error page's own load is reported, not the failed one.
  EXPECT_EQ(delegate->completed, 1);
}

TEST_F(ZrkWebviewChromiumTest, LinksToOtherHostsOrFilesLeaveThePage) {
  // The marker lives in the document: leaving the page would lose it along with the address.
  delegate->pages["/links.w"] =
      "<!doctype html><title>links</title><a id=o href='https://elsewhere.example/'>o</a>"
      "<a id=f href='file:///etc/hostname'>f</a><script>window.marker = 7</script>";
  ASSERT_TRUE(create());
  ASSERT_TRUE(load("https://.pelmora/links.w"));
  for (const char* click : {"document.getElementById('o').click()", "document.getElementById('f').click()"}) {
    SCOPED_TRACE(click);
    webview->evaluateScriptSync(click);
    // Nothing signals a navigation that did not happen, so the wait is a fixed time.
    pumpFor(500ms);
    EXPECT_EQ(webview->evaluateScriptSync("[location.href, window.marker]"), "[\"https://.pelmora/links.w\",7]");
  }
}

}  // namespace
