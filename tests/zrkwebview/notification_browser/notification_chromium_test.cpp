// A page's `new Notification(...)` goes through the bridge and the notification plugin to the
// UI thread's notifier, which shows it on a private session bus where a fake server of ours
// records it; an action pressed there comes back to the page's handler as JSON text.
#include <memory>
#include <string>
#include <vector>

#include "pelmora/version.h"
#include "vesk/strings.h"
#include "zrkwebview/plugins_browser/plugins_browser.h"
#include "support/fake_notification_server.h"
#include "support/private_bus.h"
#include "toast/dbus_platform.h"
#include "toast/notifier.h"

namespace plugins_browser {
namespace {

using pel::test::FakeNotificationServer;
using pel::test::PrivateBus;

class NotificationChromiumTest : public PluginsBrowserTest {
 protected:
  void SetUp() override {
    ASSERT_FALSE(bus_.address().empty()) << "dbus-daemon did not start";
    server_ = std::make_unique<FakeNotificationServer>(
        bus_.address(), std::vector<std::string>{"body", "actions"});
    ASSERT_TRUE(server_->ready());
    // The UI thread's notifier (this thread's) talks to the private bus only.
    const std::string address = bus_.address();
    toast::Notifier::setPlatformFactory(
        [address] { return std::make_shared<toast::DBusPlatform>(address); });
    // The plugin sets the notifier up once a process; a later test's notifier is a new one.
    toast::Notifier& notifier = toast::Notifier::instance();
    const auto& info = pelmora::versionInfo();
    notifier.setAppName(zrk::toUtf16(info.productName));
    notifier.setAppUserModelId(toast::Notifier::makeAppUserModelId(
        zrk::toUtf16(info.company), zrk::toUtf16(info.productName), zrk::toUtf16(info.identifier),
        zrk::toUtf16(info.productVersion)));
    ASSERT_TRUE(notifier.initialize());
  }
  void TearDown() override {
    PluginsBrowserTest::TearDown();
    toast::Notifier::setPlatformFactory(nullptr);
    server_.reset();
  }

  // The Notify calls the server has recorded, pumping the UI thread (which shows the toasts)
  // until there are `count` of them.
  std::vector<FakeNotificationServer::Call> callsOnceThere(size_t count) {
    pumpUntil([&] { return server_->calls().size() >= count; }, std::chrono::seconds(30));
    return server_->calls();
  }

  void pressAnActionAndClose(bool holdTheFirstMessage);

  PrivateBus bus_;
  std::unique_ptr<FakeNotificationServer> server_;
};

// The page's own handler keeps everything it is called with.
const char* const kPageScript = R"JS(
window.heard = [];
window.notifyWithActions = () => {
  new Notification("Build finished", {
    id: "build-7",
    body: "All <tests> passed",
    actions: [{ id: "open", title: "Open" }, { id: "rerun", title: "Run again" }],
    handler: value => window.heard.push(value),
  });
  return true;
};
// Holds back the page's next fetch of channel data, as a busy network or server may: a message
// sent after it then arrives first.
window.holdNextChannelFetch = () => {
  const original = window.fetch;
  window.fetch = function (url, init) {
    if (init && init.headers && init.headers["zrk-channel-id"] !== undefined) {
      window.fetch = original;
      return new Promise(resolve => setTimeout(resolve, 500)).then(() => original(url, init));
    }
    return original(url, init);
  };
  return true;
};
)JS";

// The page asks for a notification with two actions; the user presses "Run again" and the server
// then closes the notification, as servers do. The page's handler, made for one call, hears the
// action and nothing after it.
void NotificationChromiumTest::pressAnActionAndClose(bool holdTheFirstMessage) {
  auto webview = open("notification", page("", kPageScript));
  ASSERT_TRUE(webview);
  // The plugin's page script swaps the page's Notification for the bridge's once it can.
  ASSERT_TRUE(pumpUntil([&] {
    return read(*webview, "typeof Notification === 'function' && "
                          "String(Notification).includes('plugin:notification|notify')") == true;
  }));
  EXPECT_EQ(await(*webview, "Notification.requestPermission()"), "granted");
  EXPECT_EQ(read(*webview, "Notification.permission"), "granted");

  ASSERT_EQ(read(*webview, "window.notifyWithActions()"), true);
  const auto calls = callsOnceThere(1);
  ASSERT_EQ(calls.size(), 1u);
  const auto& call = calls[0];
  EXPECT_EQ(call.appName, "Pelmora");
  EXPECT_EQ(call.summary, "Build finished");
  EXPECT_EQ(call.body, "All <tests> passed");  // the server takes no markup
  EXPECT_EQ(call.actions,
            (std::vector<std::string>{"default", "", "open", "Open", "rerun", "Run again"}));
  EXPECT_EQ(call.hints.at("desktop-entry"), "'Pelmora'");

  if (holdTheFirstMessage) {
    ASSERT_EQ(read(*webview, "window.holdNextChannelFetch()"), true);
  }
  server_->emitAction(call.id, "rerun");
  server_->emitClosed(call.id, 2);
  ASSERT_TRUE(pumpUntil([&] { return read(*webview, "window.heard.length") == 1; }));
  const json heard = read(*webview, "window.heard[0]");
  EXPECT_EQ(heard.value("message", json()),
            "{\"actionId\":\"rerun\",\"event\":\"activated\",\"id\":\"build-7\"}");
  pumpFor(std::chrono::milliseconds(holdTheFirstMessage ? 800 : 300));
  EXPECT_EQ(read(*webview, "window.heard.length"), 1);
}

TEST_F(NotificationChromiumTest, ActionPressedOnTheServerReachesThePage) {
  pressAnActionAndClose(false);
}

// Each message reaches the page by a fetch of its own, and fetches may finish in any order: the
// action must still be what the page hears when its fetch is the slow one.
TEST_F(NotificationChromiumTest, ASlowActionMessageIsNotOvertaken) {
  pressAnActionAndClose(true);
}

}  // namespace
}  // namespace plugins_browser
