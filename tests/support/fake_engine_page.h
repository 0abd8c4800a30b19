// A page's webview over the fake engine, standing as the engine-facing webview does: the fake
// engine with its environment and one engine webview (filtering the hosts "zrk.test" and
// ".zrk.test"), and a webview of a window of the test's application (`App`, which makes windows
// with addWindow(label) and outlives them) that owns its request dispatch, which the engine
// webview's requests reach. A test fixture derives from it and calls openPage in its SetUp.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "desk/web/fake_engine.h"
#include "libdispatch/src/dispatch.h"
#include "support/fake_webview.h"
#include "support/pump.h"
#include "zrkwebview/webview/request-dispatch.h"
#include "zrkwebview/webview/webview-delegate.h"
#include "zrkwebview/window/window.h"

namespace pel::test {

template <class App>
class FakeEnginePage {
 public:
  // The webview of the page: owns its dispatch, as the engine-facing webview does.
  class PageWebview : public FakeWebview {
   public:
    using FakeWebview::FakeWebview;
    std::shared_ptr<zrk::RequestDispatch> dispatch;
  };

  // Makes the engine, its environment and webview, and the page's webview ("main_webview") in a
  // new window of the application; a fatal failure when the engine does not answer.
  void openPage(const std::string& windowLabel = "main") {
    using namespace std::chrono_literals;
    environment = nullptr;
    engineView = nullptr;
    engine = desk::web::FakeEngine::create();
    auto executor = [](std::function<void()> work) {
      dispatch_async(dispatch_get_main_queue(), std::move(work));
    };
    engine->createEnvironment({}, executor,
                              [this](desk::web::Result, std::shared_ptr<desk::web::Environment> e,
                                     const std::string&) { environment = e; });
    ASSERT_TRUE(pumpUntilWoken([&] { return environment != nullptr; }, 20s));
    std::shared_ptr<desk::web::Webview> made;
    environment->createWebview(
        [&](desk::web::Result, std::shared_ptr<desk::web::Webview> w) { made = std::move(w); });
    ASSERT_TRUE(pumpUntilWoken([&] { return made != nullptr; }, 20s));
    engineView = engine->webviews().at(0);
    engineView->addRequestFilter("zrk.test");
    engineView->addRequestFilter(".zrk.test");

    window = app.addWindow(windowLabel);
    webview = std::make_shared<PageWebview>("main_webview", window.get());
    webview->setDelegate(std::make_shared<zrk::Webview2Delegate>(window, webview));
    webview->dispatch = zrk::RequestDispatch::create(webview);
    window->addWebview(webview, true);
    dispatch = webview->dispatch;
    desk::web::WebviewEvents events;
    std::weak_ptr<zrk::RequestDispatch> weak = dispatch;
    events.resourceRequested = [weak](desk::web::ResourceRequestedEvent& event) {
      if (auto d = weak.lock()) d->onResourceRequested(event);
    };
    engineView->setEvents(events);
  }

  // Waits (up to 20 s) until no request of the page is pending.
  void drainPage() {
    using namespace std::chrono_literals;
    if (dispatch) pumpUntilWoken([&] { return dispatch->pendingCount() == 0; }, 20s);
  }

  App app;
  std::shared_ptr<desk::web::FakeEngine> engine;
  std::shared_ptr<desk::web::Environment> environment;
  std::shared_ptr<desk::web::FakeWebview> engineView;
  std::shared_ptr<zrk::Window> window;
  std::shared_ptr<PageWebview> webview;
  std::shared_ptr<zrk::RequestDispatch> dispatch;
};

}  // namespace pel::test
