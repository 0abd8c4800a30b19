// The webview plugin over the application's real windows, with engine webviews on the fake
// engine: the order of the label checks, "create" and its options, bounds and colour in both
// directions (also before a webview's engine view exists), closing, and a pending request that
// "cancel_requests" reaches. The test's main thread is the UI thread.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "desk/testing/test.h"
#include "desk/web/fake_engine.h"
#include "desk/window/window.h"
#include "libdispatch/src/dispatch.h"
#include "support/plugin_reply.h"
#include "support/pump.h"
#include "zrkwebview/app/app.h"
#include "zrkwebview/http-plugins/webview/webview-plugin.h"
#include "zrkwebview/http/handler-list.h"
#include "zrkwebview/http/http-message.h"
#include "zrkwebview/http/http-responses.h"
#include "zrkwebview/plugin/plugin.h"
#include "zrkwebview/webview/webview-maker.h"
#include "zrkwebview/webview/zrk-webview.h"
#include "zrkwebview/window/win-window.h"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// What a command answered: `none` when the plugin has no such command.
using Answer = pel::test::PluginReply;
using pel::test::replyOf;

// A new plugin object for each call, so the commands can share state only through the
// application's windows and webviews.
Answer call(const std::string& command, const json& body) {
  zrk::plugin::WebviewPlugin plugin;
  return replyOf(plugin.invoke(command, nullptr, nullptr, nullptr, body));
}

// Keeps the queued UI work running until the condition holds or the limit is reached, and returns
// whether it held. A condition that is constantly false turns it into a plain pumping pause.
bool pumpUntil(const std::function<bool()>& done, std::chrono::milliseconds limit = 20s) {
  return pel::test::pumpUntil(done, limit);
}

// A plugin whose one command waits until the test lets it go, then says whether its request was
// cancelled meanwhile.
class GatePlugin : public zrk::plugin::Plugin {
 public:
  std::shared_ptr<Vesk::TObject> invoke(const std::string&, zrk::Webview*,
                                        http::HttpResponseConnection*, http::HttpRequest* request,
                                        const json&) override {
    // This blocks its thread until release(), so it has to run away from the UI thread, which
    // meanwhile pumps, sends "cancel_requests" and opens the gate.
    std::unique_lock<std::mutex> lock(mutex);
    // Counted under the lock before the wait begins, so a test that reads 1 knows the handler has
    // been entered and its request is still held.
    ++waiting;
    cv.notify_all();
    // The predicate covers both a spurious wake-up and a release() that came before the wait.
    cv.wait(lock, [&] { return open; });
    // Read after the gate opens, so a cancellation made during the wait is seen. A null request
    // counts as not cancelled.
    const bool cancelled = request != nullptr && request->isCancelled();
    return std::make_shared<http::HttpMimeResponse>(cancelled ? "cancelled" : "not cancelled",
                                                    "text/plain");
  }
  void release() {
    std::lock_guard<std::mutex> lock(mutex);
    // The gate is not closed again: later commands on the same object pass straight through.
    open = true;
    cv.notify_all();
  }
  int waitingNow() {
    std::lock_guard<std::mutex> lock(mutex);
    return waiting;
  }

  // Guards both waiting and open, which the handler's thread and the test's thread share.
  std::mutex mutex;
  std::condition_variable cv;
  int waiting = 0;
  bool open = false;
};

class WebviewPluginTest : public ::testing::Test {
 protected:
  // The order matters: the dispatch queues and the fake desktop come first, then the engine and
  // the maker, and the window last, because creating it already makes a webview through both of
  // them.
  void SetUp() override {
    dispatch_init();
    desk::test::reset();
    engine = desk::web::FakeEngine::create();
    zrk::setWebEngine(engine);
    made.clear();
    // Records the options and then hands over to the real createWebview, so the tests see what the
    // plugin parsed while the webview is still built normally. The lambda holds this, so it must
    // be taken out again before the fixture dies.
    zrk::setWebviewMaker([this](const std::string& label, zrk::Window* w,
                                const zrk::WebviewOptions& options,
                                zrk::Webview::CreateCompletion completion) {
      made.push_back(options);
      return zrk::createWebview(label, w, options, std::move(completion));
    });
    zrk::WindowOptions options;
    options.x = 0;
    options.y = 0;
    options.width = 800;
    options.height = 600;
    window = zrk::createWindow(zrk::App::instance().get(), "main", "", options);
    ASSERT_TRUE(window);
    // Waiting here lets the tests fetch "main_webview" with find() and use its engine view at
    // once.
    ASSERT_TRUE(ready("main", "main_webview"));
  }
  void TearDown() override {
    auto app = zrk::App::instance();
    // Native windows are destroyed while the application still lists them. After that the list and
    // the fixture's own reference are dropped, and the pause runs what this queued. Maker and
    // engine go last, so that queued work still finds them.
    app->forEachWindow([](const std::shared_ptr<zrk::Window>& w) {
      if (desk::IsWindow(w->nativeHandle())) desk::DestroyWindow(w->nativeHandle());
    });
    app->clearWindows();
    window.reset();
    pumpUntil([] { return false; }, 30ms);
    zrk::setWebviewMaker(nullptr);
    zrk::setWebEngine(nullptr);
  }

  static std::shared_ptr<zrk::ZrkWebview> find(const std::string& windowLabel,
                                               const std::string& label) {
    auto w = zrk::App::instance()->findWindow(windowLabel);
    // Null stands for three cases: no such window, no such webview, or a webview of another type.
    return w ? std::dynamic_pointer_cast<zrk::ZrkWebview>(w->findWebview(label)) : nullptr;
  }
  // The webview once its engine view exists.
  std::shared_ptr<zrk::ZrkWebview> ready(const std::string& windowLabel, const std::string& label) {
    std::shared_ptr<zrk::ZrkWebview> webview;
    pumpUntil([&] {
      webview = find(windowLabel, label);
      return webview && webview->engineView() != nullptr;
    });
    // Checked again because the pump may have timed out with the webview found but its engine view
    // still missing. Callers get either a usable webview or null.
    return webview && webview->engineView() ? webview : nullptr;
  }
  // Matches by pointer identity: the engine view behind the webview is one of the objects the fake
  // engine lists, and that object exposes what the webview did to it.
  std::shared_ptr<desk::web::FakeWebview> fakeOf(const zrk::ZrkWebview& webview) {
    auto view = webview.engineView();
    for (auto& f : engine->webviews()) {
      if (f == view) return f;
    }
    return nullptr;
  }
  static json target(const std::string& label = "main_webview") {
    return {{"windowLabel", "main"}, {"label", label}};
  }
  // body is a copy, and update() adds the keys of more, replacing those of the same name.
  static json with(json body, const json& more) {
    body.update(more);
    return body;
  }

  std::shared_ptr<desk::web::FakeEngine> engine;
  std::shared_ptr<zrk::Window> window;
  // The main window's own webview is entry 0, so the first "create" of a test is entry 1 and
  // back() is the latest.
  std::vector<zrk::WebviewOptions> made;
};

TEST_F(WebviewPluginTest, RegistrationAndIdentity) {
  zrk::plugin::registerWebviewPlugin();
  auto first = zrk::plugin::PluginRegistry::find("webview");
  // Registering again must not replace the plugin: pointers handed out earlier stay the registered
  // one.
  zrk::plugin::registerWebviewPlugin();
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(zrk::plugin::PluginRegistry::find("webview"), first);
  EXPECT_STREQ(first->className(), "WebviewPlugin");
  EXPECT_TRUE(first->isKindOfClass(&zrk::plugin::Plugin::classDescriptor));
  EXPECT_EQ(first->description(), "webview plugin");
  EXPECT_EQ(first->version(), "1.0");
}

// The window label, then the webview label, then the command: a command that does not exist is
// still answered with the first label error.
TEST_F(WebviewPluginTest, LabelErrorsComeBeforeTheCommandLookup) {
  const std::string parent = "Parent window not specified.";
  const std::string noWindow = "Window not found.";
  const std::string empty = "the given label of webview was empty.";
  const std::string notFound = "the given label of webview was not found.";
  struct Case {
    const char* command;
    json body;
    int status;  // kNone: no reply, the plugin has no such command
    std::string message;
  };
  // Not a possible HTTP status, so "no reply" cannot be confused with an answered error.
  constexpr int kNone = -1;
  // A label of the wrong type, a body that is not an object and an empty string all count as a
  // missing label. Comparison is case-sensitive, so "Main" does not find "main". The last two rows
  // pass both label checks and so are the ones that reach the command lookup, where "Get_size" is
  // unknown as well.
  const Case cases[] = {
      {"create", json::object(), 400, parent},
      {"get_size", {{"windowLabel", 5}, {"label", "main_webview"}}, 400, parent},
      {"no_such", json::array({"main"}), 400, parent},
      {"no_such", {{"windowLabel", ""}}, 400, parent},
      {"create", {{"windowLabel", "Main"}}, 400, noWindow},
      {"no_such", {{"windowLabel", "nowhere"}, {"label", "x"}}, 400, noWindow},
      {"no_such", {{"windowLabel", "main"}}, 400, empty},
      {"get_size", {{"windowLabel", "main"}, {"label", 7}}, 400, empty},
      {"get_size", {{"windowLabel", "main"}, {"label", "MAIN_WEBVIEW"}}, 400, notFound},
      {"close", {{"windowLabel", "main"}, {"label", "%s%n"}}, 400, notFound},
      {"no_such", target(), kNone, ""},
      {"Get_size", target(), kNone, ""},
  };
  for (const Case& c : cases) {
    const Answer a = call(c.command, c.body);
    EXPECT_EQ(a.none ? kNone : a.status, c.status) << c.command << " " << c.body.dump();
    EXPECT_EQ(a.message, c.message) << c.command << " " << c.body.dump();
  }
}

TEST_F(WebviewPluginTest, CreateFillsTheOptionsAndTheWebviewLoadsItsUrl) {
  // The options mix usable values with ones of the wrong type. A wrong type must not fail the
  // command: that option is passed over and the rest still count.
  const Answer a = call("create", {{"windowLabel", "main"},
                                   {"label", "side"},
                                   {"options", {{"x", 10.7},
                                                {"y", -3.9},
                                                {"width", "50%"},
                                                {"height", true},
                                                {"transparent", "yes"},
                                                {"dragDropEnabled", false},
                                                {"userAgent", "ua"},
                                                {"url", "https://pelma/side.html"},
                                                {"resizingMask", 2.5},
                                                {"skip", true}}}});
  EXPECT_EQ(a.status, 200) << a.message;
  EXPECT_EQ(a.body, "\"side\"");
  EXPECT_EQ(a.mime, "application/json");
  // One entry for the window's own webview from SetUp and one for this command.
  ASSERT_EQ(made.size(), 2u);
  const zrk::WebviewOptions& o = made.back();
  // Fractions are cut towards zero: 10.7 gives 10 and -3.9 gives -3, where rounding down would
  // give -4.
  EXPECT_EQ(o.x, 10);
  EXPECT_EQ(o.y, -3);
  // A string size is kept as text and leaves the number unset, so "50%" lands in widthText. The
  // height was true, neither number nor string, so both of its forms stay empty.
  EXPECT_FALSE(o.width.has_value());
  EXPECT_EQ(o.widthText, "50%");
  EXPECT_FALSE(o.height.has_value());
  EXPECT_EQ(o.heightText, "");
  EXPECT_FALSE(o.transparent);
  EXPECT_FALSE(o.dragDropEnabled);
  EXPECT_EQ(o.userAgent, "ua");
  EXPECT_EQ(o.resizingMask, 2);
  auto side = ready("main", "side");
  ASSERT_TRUE(side);
  auto fake = fakeOf(*side);
  ASSERT_TRUE(fake);
  // The load follows the creation through the queue, so the list of navigations is polled, and its
  // last entry is the page finally asked for.
  EXPECT_TRUE(pumpUntil([&] {
    auto n = fake->navigations();
    return !n.empty() && n.back() == "https://pelma/side.html";
  }, 5s));

  // Without options: the defaults; without a label: the generated label is the answer, and it
  // finds the webview.
  const Answer b = call("create", {{"windowLabel", "main"}, {"options", "none"}});
  ASSERT_EQ(b.status, 200) << b.message;
  // The answer is a JSON string, so it is parsed to get rid of the quotes before it serves as a
  // label.
  const std::string label = json::parse(b.body).get<std::string>();
  EXPECT_EQ(label.rfind("webview_", 0), 0u) << label;
  EXPECT_NE(find("main", label), nullptr);
  const zrk::WebviewOptions& d = made.back();
  // All four are optionals, so this checks that none was set; a 0 sent by the page would count as
  // set.
  EXPECT_FALSE(d.x || d.y || d.width || d.height);
  EXPECT_FALSE(d.transparent);
  EXPECT_TRUE(d.dragDropEnabled);
  EXPECT_EQ(d.resizingMask, 18);
  EXPECT_EQ(d.url, "");
  EXPECT_EQ(call("get_size", target(label)).status, 200);
}

// Bounds inside the window: "Logical" before "Physical", no scaling, a number that is not one
// counts as 0, and negative coordinates come back signed.
TEST_F(WebviewPluginTest, PositionAndSizeRoundTrip) {
  desk::test::setMonitors({{u"one", {0, 0, 3840, 2160}, {0, 0, 3840, 2100}, 144, true}});
  auto webview = find("main", "main_webview");
  auto fake = fakeOf(*webview);
  ASSERT_TRUE(fake);
  struct Case {
    const char* command;
    json value;
    int status;
    std::string message;
    desk::web::Rect after;  // x and y, or width and height
  };
  // The rows run in order on one webview, so a refused row expects the values left by the row
  // before it, as with {-10, 5}. In the first row both kinds are present and "Logical" wins. "10"
  // is a string and counts as 0, 7.9 is cut to 7, and the missing height becomes 0. A wrong kind
  // gives the position message for sizes too.
  const Case cases[] = {
      {"set_position", {{"Logical", {{"x", 10}, {"y", 20}}}, {"Physical", {{"x", 1}, {"y", 2}}}},
       200, "OK", {10, 20, 0, 0}},
      {"set_position", {{"Physical", {{"x", "10"}, {"y", 7.9}}}}, 200, "OK", {0, 7, 0, 0}},
      {"set_position", {{"Logical", {{"x", -10}, {"y", 5}}}}, 200, "OK", {-10, 5, 0, 0}},
      {"set_position", json::object(), 400, "Invalid position type", {-10, 5, 0, 0}},
      {"set_position", "Logical", 400, "Invalid position type", {-10, 5, 0, 0}},
      {"set_size", {{"Physical", {{"width", 400}, {"height", 300}}}}, 200, "OK", {0, 0, 400, 300}},
      {"set_size", {{"Logical", {{"width", 50.9}}}}, 200, "OK", {0, 0, 50, 0}},
      {"set_size", {{"Other", 1}}, 400, "Invalid position type", {0, 0, 50, 0}},
  };
  for (const Case& c : cases) {
    const Answer a = call(c.command, with(target(), {{"value", c.value}}));
    EXPECT_EQ(a.status, c.status) << c.command << " " << c.value.dump();
    EXPECT_EQ(a.message, c.message) << c.command << " " << c.value.dump();
    const desk::web::Rect b = fake->bounds();
    // Each command is checked on its own pair; the other two numbers of the row are fillers.
    if (std::string(c.command) == "set_position") {
      EXPECT_EQ(b.x, c.after.x) << c.value.dump();
      EXPECT_EQ(b.y, c.after.y) << c.value.dump();
    } else {
      EXPECT_EQ(b.width, c.after.width) << c.value.dump();
      EXPECT_EQ(b.height, c.after.height) << c.value.dump();
    }
  }
  // A missing "value" has its own message, different from a value of an unknown kind.
  EXPECT_EQ(call("set_position", target()).message, "Invalid position");
  EXPECT_EQ(call("set_size", target()).message, "Invalid size");

  // Sets known bounds first, since the table left the webview at 50 by 0.
  call("set_position", with(target(), {{"value", {{"Physical", {{"x", -10}, {"y", 5}}}}}}));
  call("set_size", with(target(), {{"value", {{"Physical", {{"width", 400}, {"height", 300}}}}}}));
  const Answer p = call("get_position", target());
  EXPECT_EQ(p.body, R"({"x":-10,"y":5})");
  EXPECT_EQ(p.mime, "application/json");
  // The library's json objects keep their keys sorted, so height comes before width whatever order
  // they were set in.
  EXPECT_EQ(call("get_size", target()).body, R"({"height":300,"width":400})");
}

TEST_F(WebviewPluginTest, BackgroundColourIgnoresAlphaAndAcceptsSignedNumbers) {
  auto webview = find("main", "main_webview");
  auto fake = fakeOf(*webview);
  ASSERT_TRUE(fake);
  struct Case {
    json argb;
    const char* read;
  };
  // The number is cut to an integer, its low 32 bits are taken and the alpha byte becomes 255. For
  // 0x00123456, which is 1193046, the reading is 4278190080 + 1193046 = 4279383126. For -1.9 it is
  // -1, all bits set, so 4294967295.
  const Case cases[] = {
      {-16777216, "4278190080"},       // signed opaque black
      {4278190080u, "4278190080"},      // the same bits unsigned
      {0x00123456, "4279383126"},      // alpha 0 still shows opaque
      {-1.9, "4294967295"},            // -1: white
      {"red", "4278190080"},           // not a number: 0
      {json(), "4278190080"},
      {0x1FF00FF00LL, "4278255360"},   // only the low 32 bits
  };
  for (const Case& c : cases) {
    json body = target();
    // The null row sends no "argb" at all, which must read like a value that is not a number:
    // opaque black.
    if (!c.argb.is_null()) body["argb"] = c.argb;
    const Answer set = call("set_background_color", body);
    EXPECT_EQ(set.status, 200);
    EXPECT_EQ(set.message, "OK");
    EXPECT_EQ(set.body, "");
    EXPECT_EQ(fake->backgroundColor().a, 255) << c.argb.dump();
    const Answer got = call("get_background_color", target());
    EXPECT_EQ(got.body, c.read) << c.argb.dump();
  }
}

// A webview whose engine view is still being made: nothing is coloured or moved, the colour reads
// as 16777215 and the position as (0, 0); once it exists, commands reach it.
TEST_F(WebviewPluginTest, AWebviewWithoutItsEngineViewYet) {
  ASSERT_EQ(call("create", {{"windowLabel", "main"}, {"label", "young"}}).status, 200);
  auto young = find("main", "young");
  ASSERT_TRUE(young);
  // Nothing pumps between "create" and this line. A wait here could let the engine view appear,
  // and the checks below would no longer test the state before it.
  ASSERT_EQ(young->engineView(), nullptr);
  EXPECT_EQ(call("set_background_color", with(target("young"), {{"argb", 0xFF0000FF}})).status, 200);
  EXPECT_EQ(call("get_background_color", target("young")).body, "16777215");
  // The command still answers 200 although there is nothing to move, so the next line has to read
  // the position back: x is 0, not 3.
  EXPECT_EQ(call("set_position", with(target("young"), {{"value", {{"Physical", {{"x", 3}}}}}})).status, 200);
  EXPECT_EQ(call("get_position", target("young")).body, R"({"x":0,"y":0})");
  EXPECT_EQ(call("is_devtools_enabled", target("young")).body, "false");
  // From here on the same commands take effect: 0xFF0000FF is read back as 4278190335.
  ASSERT_TRUE(ready("main", "young"));
  young->setDevToolsEnabled(true);
  EXPECT_EQ(call("is_devtools_enabled", target("young")).body, "true");
  EXPECT_EQ(call("set_background_color", with(target("young"), {{"argb", 0xFF0000FF}})).status, 200);
  EXPECT_EQ(call("get_background_color", target("young")).body, "4278190335");
}

TEST_F(WebviewPluginTest, DevtoolsAndClose) {
  ASSERT_EQ(call("create", {{"windowLabel", "main"}, {"label", "side"}}).status, 200);
  auto side = ready("main", "side");
  ASSERT_TRUE(side);
  auto fake = fakeOf(*side);
  side->setDevToolsEnabled(true);
  // The order of the rows matters: the tools are shown, then closed, and only then asked for their
  // visibility. "cancel_requests" has no "urls" here and answers false.
  const struct {
    const char* command;
    const char* body;
  } answers[] = {{"is_devtools_enabled", "true"}, {"show_devtools", "true"},
                 {"close_devtools", "true"},      {"is_devtools_visible", "false"},
                 {"cancel_requests", "false"}};
  for (const auto& c : answers) {
    const Answer a = call(c.command, target("side"));
    EXPECT_EQ(a.status, 200) << c.command;
    EXPECT_EQ(a.body, c.body) << c.command;
    EXPECT_EQ(a.mime, "application/json") << c.command;
  }
  side->setDevToolsEnabled(false);
  EXPECT_EQ(call("is_devtools_enabled", target("side")).body, "false");

  // "close" from a request thread: the engine view is closed on the UI thread, and once the
  // answer is there the label no longer resolves.
  Answer closed;
  bool done = false;
  std::thread request([&] {
    closed = call("close", target("side"));
    done = true;
  });
  EXPECT_TRUE(pumpUntil([&] { return done; }));
  // Joined after the pumping, not before: the close needs the UI thread, and a join at once would
  // block that thread while the request waits for it.
  request.join();
  EXPECT_EQ(closed.body, "true");
  // The local pointer keeps the fake alive, so its state can still be read after the window has
  // let go of the webview.
  EXPECT_TRUE(fake->closed());
  EXPECT_EQ(find("main", "side"), nullptr);
  EXPECT_EQ(call("close", target("side")).message, "the given label of webview was not found.");
  EXPECT_NE(find("main", "main_webview"), nullptr);
}

// A request held by its handler is flagged by "cancel_requests" with its path; the handler sees
// the flag when it goes on. Strings only count: other elements and a "urls" that is not an array
// cancel nothing.
TEST_F(WebviewPluginTest, CancelRequestsReachesAPendingRequest) {
  // A function-local static is initialised once per process, so repeating the test does not
  // register the handler again.
  static const bool registered = [] {
    http::registerPluginHandler();
    return true;
  }();
  (void)registered;
  auto gate = std::make_shared<GatePlugin>();
  // The name has to be set before the plugin is added, since the request's name=gate is what leads
  // to it.
  gate->setName("gate");
  zrk::plugin::PluginRegistry::add(gate);
  auto fake = fakeOf(*find("main", "main_webview"));
  ASSERT_TRUE(fake);
  const std::string url = "https://pelma/plugin?name=gate&event=wait";
  auto record = fake->raiseRequest(
      {"POST", url, {{"Content-Type", "application/json"}}, "{}"});
  // Cancelling before the handler has been entered could find nothing pending, so the test waits
  // for the gate to report one request.
  ASSERT_TRUE(pumpUntil([&] { return gate->waitingNow() == 1; }));
  EXPECT_EQ(call("cancel_requests", with(target(), {{"urls", "/plugin"}})).body, "false");
  // The number and the null are passed over, and "/elsewhere" matches no pending request.
  EXPECT_EQ(call("cancel_requests", with(target(), {{"urls", {3, "/elsewhere", nullptr}}})).body,
            "false");
  // Here the 7 is passed over and "/plugin" equals the path of the request's address without its
  // query. The answer is "false" for a match too, so it proves nothing by itself; the flag shows
  // in the response checked at the end.
  EXPECT_EQ(call("cancel_requests", with(target(), {{"urls", {7, "/plugin"}}})).body, "false");
  gate->release();
  // The handler finishes on its own thread, so the response is read once the record has left the
  // pending state.
  ASSERT_TRUE(pumpUntil([&] {
    return record->state() != desk::web::FakeRequestRecord::State::pending;
  }));
  EXPECT_EQ(record->response().body, "cancelled");
}

}  // namespace
