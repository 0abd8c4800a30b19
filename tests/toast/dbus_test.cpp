/*
 * Runs DBusPlatform against a FakeNotificationServer on a PrivateBus and checks both directions:
 * what a toast document turns into as a notify call, and what the server's signals turn into at
 * the toast's sink. A toast goes from a ToastTemplate through buildDocument into a Notification,
 * then through addHandlers and show to the server, where waitForCalls reads it back. The
 * platformId that show fills in links the two sides: emitted signals and hide refer to it. Signals
 * reach the sinks on another thread, so the sinks synchronise with the test thread. The last tests
 * cover a missing server, a killed bus, and stopping while a sink waits.
 */
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <thread>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "desk/window/thread.h"
#include "libdispatch/src/dispatch.h"
#include "support/fake_notification_server.h"
#include "support/private_bus.h"
#include "toast/dbus_platform.h"
#include "vesk/strings.h"

namespace {

using pel::test::FakeNotificationServer;
using pel::test::PrivateBus;
using toast::DBusPlatform;
using toast::ToastTemplate;

// Turns sink calls into strings such as "activated:yes" or "dismissed:2", so that one comparison
// checks kind, argument and order. The mutex guards events, which the signal thread fills while
// the test thread reads.
struct Recorder : toast::EventSink {
  std::mutex mutex;
  std::condition_variable cv;
  std::vector<std::string> events;
  void add(std::string e) {
    {
      std::lock_guard<std::mutex> lock(mutex);
      events.push_back(std::move(e));
    }
    // Notified after the lock is released, so the woken waiter doesn't run straight into a held
    // mutex.
    cv.notify_all();
  }
  void activated(const std::optional<std::u16string>& a) override {
    // No argument gives plain "activated", which stays distinct from an empty argument's
    // "activated:".
    add(a ? "activated:" + zrk::toUtf8(*a) : "activated");
  }
  void dismissed(int32_t reason) override { add("dismissed:" + std::to_string(reason)); }
  void failed() override { add("failed"); }
  // Returns a copy of all events so far, which can be more than count, or fewer once five seconds
  // have passed. It reports no timeout itself, so the caller has to check the size or contents.
  std::vector<std::string> waitFor(size_t count) {
    std::unique_lock<std::mutex> lock(mutex);
    cv.wait_for(lock, std::chrono::seconds(5), [&] { return events.size() >= count; });
    return events;
  }
};

// Builds the notification around a document of the template's own kind. The id is 1 each time, so
// toasts alive together are told apart by the platformId they get from show.
toast::Notification notification(const ToastTemplate& t, std::shared_ptr<Recorder> sink) {
  toast::Notification n;
  n.id = 1;
  n.document = toast::Document::base(t.kind());
  EXPECT_EQ(toast::buildDocument(t, n.document), toast::S_OK);
  n.appName = u"Pelmora";
  n.appUserModelId = u"Pelmora.Test";
  n.sink = std::move(sink);
  return n;
}

// The parts of a document that no bus is needed for: lines, attribution, scenario, sound.
TEST(NotifyRequest, DocumentFields) {
  struct Case {
    const char* name;
    std::function<void(ToastTemplate&)> set;
    std::string summary, body, soundFile;
    int urgency;
  };
  const std::vector<Case> cases = {
      {"three lines and an attribution",
       [](ToastTemplate& t) {
         t.setThirdLine(u"Line 3");
         t.setAttribution(u"via Build");
       },
       "Head", "Line 2\nLine 3\nvia Build", "", 1},
      {"alarm", [](ToastTemplate& t) { t.setScenario(ToastTemplate::ScenarioAlarm); }, "Head",
       "Line 2", "", 2},
      {"reminder", [](ToastTemplate& t) { t.setScenario(ToastTemplate::ScenarioReminder); },
       "Head", "Line 2", "", 2},
      {"incoming call",
       [](ToastTemplate& t) { t.setScenario(ToastTemplate::ScenarioIncomingCall); }, "Head",
       "Line 2", "", 2},
      {"a sound file", [](ToastTemplate& t) { t.setSoundPath(u"file:///sounds/ping.wav"); },
       "Head", "Line 2", "file:///sounds/ping.wav", 1},
      {"a system sound has no counterpart", [](ToastTemplate& t) { t.setSystemSound(1); },
       "Head", "Line 2", "", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new template for each case, so that no setting carries over from the one before.
    ToastTemplate t(ToastTemplate::Text04);
    t.setFirstLine(u"Head");
    t.setSecondLine(u"Line 2");
    c.set(t);
    toast::Document document = toast::Document::base(t.kind());
    ASSERT_EQ(toast::buildDocument(t, document), toast::S_OK);
    const auto request = toast::notifyRequestFromDocument(document, "Pelmora", "Pelmora", false);
    EXPECT_EQ(request.summary, c.summary);
    EXPECT_EQ(request.body, c.body);
    EXPECT_EQ(request.soundFile, c.soundFile);
    EXPECT_EQ(request.urgency, c.urgency);
    // No case sets a duration, and -1 leaves the expiry to the server.
    EXPECT_EQ(request.expireTimeout, -1);
  }
}

// GoogleTest makes a new fixture for each test, so a test may kill its bus without harming the
// next. As a member, bus_ outlives the servers and platforms local to a test body.
class DBusTest : public ::testing::Test {
 protected:
  // A fatal failure here keeps the test body from running without a bus.
  void SetUp() override { ASSERT_FALSE(bus_.address().empty()) << "dbus-daemon did not start"; }
  PrivateBus bus_;
};

TEST_F(DBusTest, DocumentsBecomeNotifyCalls) {
  for (const bool markup : {false, true}) {
    SCOPED_TRACE(markup);
    // The two passes differ in the capabilities the server declares. The body is escaped just when
    // "body-markup" is among them; the summary goes out as written in both.
    FakeNotificationServer server(bus_.address(), markup ? std::vector<std::string>{"body",
                                                                                   "body-markup",
                                                                                   "actions"}
                                                         : std::vector<std::string>{"body"});
    ASSERT_TRUE(server.ready());
    DBusPlatform platform(bus_.address());
    ASSERT_TRUE(platform.isCompatible());

    ToastTemplate t(ToastTemplate::ImageAndText02);
    t.setFirstLine(u"Build <done>");
    t.setSecondLine(u"A & <B> 'x'");
    t.setImage(u"/icons/app.png", ToastTemplate::Square);
    t.addAction(u"Open", u"open");
    t.setDuration(ToastTemplate::Short);
    t.setSoundMode(ToastTemplate::Silent);
    auto n = notification(t, std::make_shared<Recorder>());
    ASSERT_TRUE(platform.addHandlers(n));
    ASSERT_TRUE(platform.show(n));
    const auto calls = server.waitForCalls(1);
    ASSERT_EQ(calls.size(), 1u);
    const auto& c = calls[0];
    EXPECT_EQ(c.appName, "Pelmora");
    EXPECT_EQ(c.appIcon, "/icons/app.png");
    EXPECT_EQ(c.summary, "Build <done>");
    EXPECT_EQ(c.body, markup ? "A &amp; &lt;B&gt; &#39;x&#39;" : "A & <B> 'x'");
    // Pairs of key and label: "default" with no label stands for a click on the toast itself, then
    // the added action, key first although addAction takes the label first.
    EXPECT_EQ(c.actions, (std::vector<std::string>{"default", "", "open", "Open"}));
    EXPECT_EQ(c.expireTimeout, 7000);
    // Hints are compared in printed form: a string keeps its single quotes, a boolean has none.
    EXPECT_EQ(c.hints.at("desktop-entry"), "'Pelmora'");
    EXPECT_EQ(c.hints.at("suppress-sound"), "true");
    EXPECT_EQ(n.platformId, c.id);
  }
}

TEST_F(DBusTest, DurationsAndHeroImage) {
  FakeNotificationServer server(bus_.address(), {"body"});
  ASSERT_TRUE(server.ready());
  DBusPlatform platform(bus_.address());
  struct Case {
    int32_t duration;
    int32_t timeout;
  };
  size_t count = 0;
  // System leaves the timeout to the server as -1; Short and Long become 7 and 25 seconds, in
  // milliseconds.
  for (const Case& c : {Case{ToastTemplate::System, -1}, Case{ToastTemplate::Short, 7000},
                        Case{ToastTemplate::Long, 25000}}) {
    ToastTemplate t(ToastTemplate::ImageAndText01);
    t.setFirstLine(u"T");
    t.setHeroImage(u"/pictures/hero.png", false);
    t.setDuration(c.duration);
    auto n = notification(t, std::make_shared<Recorder>());
    ASSERT_TRUE(platform.show(n));
    // One server collects the calls of all three passes, so the wait is for the running total and
    // the newest call is the one to check.
    const auto calls = server.waitForCalls(++count);
    ASSERT_EQ(calls.size(), count);
    EXPECT_EQ(calls.back().expireTimeout, c.timeout);
    EXPECT_EQ(calls.back().hints.at("image-path"), "'/pictures/hero.png'");
    EXPECT_EQ(calls.back().appIcon, "");  // no empty logo
  }
}

TEST_F(DBusTest, SignalsBecomeEventsAndHideCloses) {
  FakeNotificationServer server(bus_.address(), {"body", "actions"});
  ASSERT_TRUE(server.ready());
  DBusPlatform platform(bus_.address());
  ASSERT_TRUE(platform.isCompatible());
  ToastTemplate t(ToastTemplate::Text01);
  t.setFirstLine(u"T");
  // One recorder for three toasts: the signals come on one thread in the order sent, so what
  // was dropped would show up in front of the later toasts' events.
  auto recorder = std::make_shared<Recorder>();
  auto pressed = notification(t, recorder);
  auto clicked = notification(t, recorder);
  auto closed = notification(t, recorder);
  // Pointers rather than copies, because show writes platformId into the notification and the
  // signals below are sent with it.
  for (auto* n : {&pressed, &clicked, &closed}) {
    ASSERT_TRUE(platform.addHandlers(*n));
    ASSERT_TRUE(platform.show(*n));
  }
  // An activation is a toast's last event: the server's closing after it, and anything later,
  // is not a dismissal by the user.
  server.emitAction(pressed.platformId, "yes");
  server.emitClosed(pressed.platformId, 2);
  server.emitAction(pressed.platformId, "default");
  server.emitAction(clicked.platformId, "default");
  server.emitClosed(clicked.platformId, 2);
  // The server's close reasons are translated: 1 (expired) arrives as 2, 2 (dismissed by the user)
  // as 0, and 3 (closed by a call) as 1. Unlike an activation, a dismissal doesn't end the
  // reporting, so all three closings of this toast are heard.
  server.emitClosed(closed.platformId, 1);
  server.emitClosed(closed.platformId, 2);
  server.emitClosed(closed.platformId, 3);
  server.emitClosed(closed.platformId + 100, 2);  // not ours
  // Nine signals, five events: the three that follow an activation and the one with a foreign id
  // are dropped.
  EXPECT_EQ(recorder->waitFor(5), (std::vector<std::string>{"activated:yes", "activated",
                                                            "dismissed:2", "dismissed:0",
                                                            "dismissed:1"}));
  EXPECT_TRUE(platform.hide(closed));
  EXPECT_EQ(server.closed(), std::vector<uint32_t>{closed.platformId});

  // Once its registration is removed, the toast hears nothing more: a later toast's event, sent
  // after its signals, comes with nothing of theirs in front of it.
  platform.removeHandlers(closed);
  server.emitClosed(closed.platformId, 2);
  server.emitAction(closed.platformId, "yes");
  auto later = notification(t, recorder);
  ASSERT_TRUE(platform.addHandlers(later));
  ASSERT_TRUE(platform.show(later));
  server.emitClosed(later.platformId, 1);
  // Five events from before plus the later toast's one. Had the removed toast still been heard,
  // its "dismissed:0" would be sixth, and the size or the last event would not match.
  const auto events = recorder->waitFor(6);
  ASSERT_EQ(events.size(), 6u);
  EXPECT_EQ(events.back(), "dismissed:2");
}

TEST_F(DBusTest, NoServerOrNoBus) {
  {
    DBusPlatform platform(bus_.address());
    EXPECT_FALSE(platform.isCompatible());  // the bus answers, nobody owns the name
  }
  // An address with no socket behind it: construction still succeeds, and the failure shows as
  // false from the calls.
  DBusPlatform nowhere("unix:path=/nonexistent/pel-bus");
  EXPECT_FALSE(nowhere.isCompatible());
  ToastTemplate t(ToastTemplate::Text01);
  auto n = notification(t, std::make_shared<Recorder>());
  EXPECT_FALSE(nowhere.show(n));
}

TEST_F(DBusTest, BusKilledMidToast) {
  // Held by pointer so that it can be destroyed after the bus is killed but before the platform
  // stops.
  auto server = std::make_unique<FakeNotificationServer>(bus_.address(),
                                                         std::vector<std::string>{"body"});
  ASSERT_TRUE(server->ready());
  DBusPlatform platform(bus_.address());
  ToastTemplate t(ToastTemplate::Text01);
  t.setFirstLine(u"T");
  auto n = notification(t, std::make_shared<Recorder>());
  ASSERT_TRUE(platform.addHandlers(n));
  ASSERT_TRUE(platform.show(n));
  bus_.kill();
  // With the connection gone, these calls have to return false rather than hang or throw, and stop
  // has to return as well.
  EXPECT_FALSE(platform.hide(n));
  EXPECT_FALSE(platform.show(n));
  EXPECT_FALSE(platform.isCompatible());
  server.reset();
  platform.stop();
}

// A sink that, like a page's webview, waits for the UI thread to deliver what it heard.
struct UiBoundSink : toast::EventSink {
  // Atomic because the signal thread sets entered and the UI thread sets delivered, while the test
  // polls without a lock.
  std::atomic<bool> entered{false};
  std::atomic<bool> delivered{false};
  void activated(const std::optional<std::u16string>&) override {}
  void failed() override {}
  void dismissed(int32_t) override {
    // Set before the blocking call, so the test can tell that the signal thread has got this far.
    entered = true;
    try {
      // Returns once the main queue has run the block, so capturing this is sound while the sink
      // is alive.
      dispatch_sync(dispatch_get_main_queue(), [this] { delivered = true; });
    } catch (const std::exception&) {
      // Dropped by a closing main queue: nothing to deliver.
    }
  }
};

TEST_F(DBusTest, StoppedOnTheUiThreadWhileAnEventWaitsForIt) {
  // Makes the test's own thread the UI thread, the one that the sink's block has to run on.
  desk::setUiThreadId(desk::GetCurrentThreadId());
  dispatch_init();
  FakeNotificationServer server(bus_.address(), {"body"});
  ASSERT_TRUE(server.ready());
  DBusPlatform platform(bus_.address());
  ToastTemplate t(ToastTemplate::Text01);
  t.setFirstLine(u"T");
  auto sink = std::make_shared<UiBoundSink>();
  // Filled in by hand because notification() takes a Recorder.
  toast::Notification n;
  n.document = toast::Document::base(t.kind());
  ASSERT_EQ(toast::buildDocument(t, n.document), toast::S_OK);
  n.appName = u"Pelmora";
  n.sink = sink;
  ASSERT_TRUE(platform.addHandlers(n));
  ASSERT_TRUE(platform.show(n));
  server.emitClosed(n.platformId, 2);
  // The signal thread is now inside the sink, waiting for this (the UI) thread.
  for (int i = 0; i < 500 && !sink->entered; ++i) {
    // Up to 500 waits of 10 ms, about five seconds. Sleeping doesn't serve the main queue, so the
    // sink's block stays undelivered, as checked below.
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(sink->entered);
  EXPECT_FALSE(sink->delivered);
  // Stopping serves the UI thread's queue until the signal thread is done: no deadlock.
  platform.stop();
  EXPECT_TRUE(sink->delivered);
  EXPECT_FALSE(platform.show(n));  // a stopped platform shows nothing
}

}  // namespace
