// The scripts a window runs in its pages: channel messages, the window list, the page attributes
// and the clean-up when a window closes. Their text is checked here and their effect in Node,
// after the real scripts every document starts with.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/fake_webview.h"
#include "zrkwebview/app/event-dispatcher.h"
#include "zrkwebview/webview/page_harness.h"
#include "zrkwebview/webview/webview-delegate.h"
#include "zrkwebview/window/test_app.h"
#include "zrkwebview/window/window.h"

namespace {

using nlohmann::json;
using pel::test::FakeWebview;
using pel::test::PageRun;
using pel::test::RecordingApp;

// A window whose state the test chooses.
class StateWindow : public zrk::Window {
 public:
  // The getters answer from the public fields below, so a test puts a window into any state
  // without a native window behind it.
  bool isMaximized() override { return maximized; }
  bool isMinimized() override { return minimized; }
  bool isMaximizable() override { return maximizable; }
  bool isMinimizable() override { return minimizable; }
  bool isClosable() override { return closable; }
  // Writes the inherited state directly, without a create call, and keeps options_.parent and
  // parentLabel_ equal. Each call replaces the options whole: calling it again with options that
  // name no parent also clears the parent label.
  void setOptions(const zrk::WindowOptions& options) {
    options_ = options;
    parentLabel_ = options.parent;
  }

  // The defaults describe an ordinary window, neither maximized nor minimized and with all three
  // buttons, so a test sets only what differs.
  bool maximized = false;
  bool minimized = false;
  bool maximizable = true;
  bool minimizable = true;
  bool closable = true;
};

// A page's root element, its events and a marker that hostile text would call.
const char kDomStub[] =
    "globalThis.__attrs = {}; globalThis.__events = []; globalThis.__hacked = false;"
    "globalThis.alert = () => { globalThis.__hacked = true; };"
    "globalThis.hacked = () => { globalThis.__hacked = true; };"
    "globalThis.document = { documentElement: {"
    "  setAttribute(k, v) { __attrs[k] = String(v); }, removeAttribute(k) { delete __attrs[k]; } },"
    "  addEventListener() {} };"
    "globalThis.Event = class { constructor(type) { this.type = type; } };"
    "globalThis.dispatchEvent = (e) => { __events.push(e.type); return true; };";

// Each test gets its own list of windows, but the event dispatcher is one instance for the whole
// process. A test therefore has to end its listeners itself, by closing the windows that hold them
// or by unlisten.
class WindowBridgeTest : public ::testing::Test {
 protected:
  // Makes a window with no native handle. The label has to be set before the window is listed
  // under it, since the application removes windows by comparing labels. The window gets a plain
  // pointer to the fixture's app and must not be used once the fixture is gone.
  std::shared_ptr<StateWindow> addWindow(const std::string& label, const std::string& parent = "") {
    auto window = std::make_shared<StateWindow>();
    window->setLabel(label);
    window->setDelegate(&app);
    zrk::WindowOptions options;
    options.parent = parent;
    window->setOptions(options);
    // With false the application appends without looking for a duplicate, which is right here
    // because the window was just made.
    app.addWindow(window, false);
    return window;
  }
  // The order of these calls decides the number a page sees as its "vid": the first webview added
  // to a window reads 0, the second 1.
  static std::shared_ptr<FakeWebview> addWebview(const std::shared_ptr<zrk::Window>& window,
                                                 const std::string& label) {
    auto webview = std::make_shared<FakeWebview>(label, window.get());
    window->addWebview(webview, true);
    return webview;
  }
  // The scripts every document of that webview starts with (then forgotten by the fake).
  static std::vector<std::string> injected(const std::shared_ptr<zrk::Window>& window,
                                           const std::shared_ptr<FakeWebview>& webview) {
    // The copy has to be taken before clearRecords, which empties the fake. From then on
    // documentScripts() holds only what the test itself causes, so its counts start from zero.
    auto delegate = std::make_shared<zrk::Webview2Delegate>(window, webview);
    webview->setDelegate(delegate);
    delegate->injectScripts();
    auto scripts = webview->documentScripts();
    webview->clearRecords();
    return scripts;
  }
  // Runs the scripts as one page in Node and gives back that page's errors and the value of the
  // probe expression. When the run does not yield exactly one result the answer is a null json,
  // which is why the tests assert is_object() before they read a key.
  static json runPage(std::vector<std::string> scripts, const std::string& probe) {
    PageRun page;
    page.scripts = std::move(scripts);
    page.probe = probe;
    const auto results = pel::test::runPages({page});
    if (results.size() != 1) return json();
    return results[0];
  }
  // Keeps the order, a's scripts first and then b's. That matters to callers: the prelude comes
  // first, then the stubs and callbacks, then the scripts that use them. Taking a by value lets a
  // braced list be passed and extended in place.
  static std::vector<std::string> concat(std::vector<std::string> a,
                                         const std::vector<std::string>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  }

  // The delegate of every window addWindow makes. It also holds them alive through its list until
  // they are closed or the test ends.
  RecordingApp app;
};

// Six messages are sent and five scripts result, of which three reach the callback. What is
// dropped is dropped in two places: a foreign webview label before any script is made, an unknown
// channel inside the page.
TEST_F(WindowBridgeTest, ChannelMessagesReachOnlyTheirCallback) {
  auto window = addWindow("main");
  auto webview = addWebview(window, "main_webview");
  const auto prelude = injected(window, webview);

  // The channel id "__channel__:42" ends up as a call of the page's function _42. The payload
  // holds escaped quotes, a backslash and an apostrophe, which must all survive being written into
  // a script literal and parsed again as JSON.
  window->sendChannelMessage("__channel__:42", R"({"text":"it's \"quoted\" \\ done"})", 3, "");
  // A payload that holds the script's own placeholders keeps them as they are.
  window->sendChannelMessage("__channel__:42", R"({"text":"{calls} {func} {payload}"})", 6, "");
  // A callback the page no longer has; a channel id trying to leave its literal.
  window->sendChannelMessage("__channel__:77", "{}", 1, "");
  // The quote and bracket would end the lookup of the callback, the call would then run, and the
  // two slashes would hide the rest of the line. Kept as text, the whole string is just the name
  // of a callback that does not exist.
  window->sendChannelMessageJson("__channel__:42'];hacked();//", json{{"x", 1}}, 2, "");
  // Text that is not UTF-8 is replaced, not thrown.
  EXPECT_NO_THROW(window->sendChannelMessageJson("__channel__:42", json("bad \xff"), 4, ""));
  // Another webview's label reaches nothing here.
  window->sendChannelMessage("__channel__:42", "{}", 5, "elsewhere");
  const auto scripts = webview->scripts();
  // The message for "elsewhere" is the one without a script. Those for channel 77 and for the odd
  // channel id are still sent, since only the page knows which callbacks it has.
  ASSERT_EQ(scripts.size(), 5u);
  EXPECT_EQ(webview->flags(), std::vector<bool>(5, false));

  // The callback _42 and a hacked() that reports itself are defined before the messages run. There
  // is no _77 here, so an empty error list also shows that a missing callback is passed over
  // without throwing.
  const json result = runPage(
      concat(prelude, concat({"globalThis.seen = []; window._42 = (m) => seen.push(m);"
                              "globalThis.hacked = () => seen.push('HACKED');"},
                             scripts)),
      "seen");
  ASSERT_TRUE(result.is_object()) << "is node installed?";
  EXPECT_EQ(result["errors"], json::array());
  // Ids 3, 6 and 4 arrive in the order they were sent, while 1 and 2 found no callback. The byte
  // 0xFF, which cannot occur in UTF-8, arrives as U+FFFD.
  EXPECT_EQ(result["probe"],
            json::parse(R"([{"message": {"text": "it's \"quoted\" \\ done"}, "id": 3},
                            {"message": {"text": "{calls} {func} {payload}"}, "id": 6},
                            {"message": "bad \ufffd", "id": 4}])"));
}

// The two windows' webviews share one label on purpose: the list has to reach both, although they
// cannot be told apart by name.
TEST_F(WindowBridgeTest, WindowListNamesEveryWindowWithItsParent) {
  auto main = addWindow("main");
  auto child = addWindow("child", "main");
  auto mainView = addWebview(main, "main_webview");
  auto childView = addWebview(child, "main_webview");
  const auto prelude = injected(main, mainView);
  // This view did not go through injected(), so its records are emptied here to let both views
  // count from zero.
  childView->clearRecords();

  // Called on the child only, yet the main window's page has to learn of it too. Calling it twice
  // shows that a repeat sends the script again but does not list the window again.
  child->initPageMetadata();
  child->initPageMetadata();
  // Listed once however often it runs; the script goes to every webview of every window.
  EXPECT_EQ(app.listed(child), 1u);
  // Two calls give two document scripts in each view, the view of the other window included.
  ASSERT_EQ(mainView->documentScripts().size(), 2u);
  ASSERT_EQ(childView->documentScripts().size(), 2u);
  // The text is the same for both, so the list does not depend on which window receives it.
  EXPECT_EQ(mainView->documentScripts()[1], childView->documentScripts()[1]);

  // The DOM stub has to run before the list script, which sets an attribute on the root element
  // and dispatches an event. One of the two equal scripts is enough for the page.
  const json result =
      runPage(concat(prelude, {kDomStub, mainView->documentScripts()[1]}),
              "({ windows: __zrk_internals__.metadata.windows, attrs: __attrs, events: __events })");
  ASSERT_TRUE(result.is_object()) << "is node installed?";
  EXPECT_EQ(result["errors"], json::array());
  // A window without parent has no "parent" key at all, rather than an empty one. A page may thus
  // test for the key itself.
  EXPECT_EQ(result["probe"]["windows"],
            json::parse(R"([{"label": "main"}, {"label": "child", "parent": "main"}])"));
  EXPECT_EQ(result["probe"]["attrs"]["platform"], "windows");
  EXPECT_EQ(result["probe"]["events"], json::array({"_$updatePageAttribute_ready"}));
}

// The second webview is used so that its number, "vid" 1, differs from the default, and so that
// the first can prove that a script for one label leaves its neighbours alone.
TEST_F(WindowBridgeTest, PageAttributesOfTheSecondWebview) {
  auto window = addWindow("main");
  zrk::WindowOptions options;
  // The title-bar rectangle is told to the page only when the title is hidden and a rectangle is
  // set, so both are needed here. The width 812.7 shows the cut to a whole number: 812.
  options.hiddenTitle = true;
  options.titleBarRect = zrk::FloatRect{0, 0, 812.7f, 40};
  window->setOptions(options);
  window->maximized = true;
  window->closable = false;
  auto first = addWebview(window, "first");
  auto second = addWebview(window, "second");
  const auto prelude = injected(window, first);
  window->initPageMetadata();
  // The list script is kept before clearRecords drops it. The page needs it ahead of the attribute
  // scripts, and the "platform" attribute expected below comes from it.
  const std::string listScript = first->documentScripts().back();
  first->clearRecords();
  second->clearRecords();

  window->updatePageAttributes("second");
  window->updatePageAttributes("none such");
  EXPECT_TRUE(first->scripts().empty());
  const auto scripts = second->scripts();
  // Only the call for "second" counts, since no webview is named "none such". That one call gives
  // two scripts, the rectangle by itself and then the remaining attributes.
  ASSERT_EQ(scripts.size(), 2u);
  EXPECT_EQ(scripts[0], "_$updatePageAttribute('tbrect', '[0, 0, 812, 40]')");

  const json result = runPage(concat(prelude, concat({kDomStub, listScript}, scripts)),
                              "({ attrs: __attrs, events: __events })");
  ASSERT_TRUE(result.is_object()) << "is node installed?";
  EXPECT_EQ(result["errors"], json::array());
  // The comparison is exact, so it also shows what is left out: "maximizable" and "minimizable"
  // are absent because both are true. Values are strings throughout, as the stub stores String(v).
  EXPECT_EQ(result["probe"]["attrs"], json::parse(R"({"platform": "windows",
      "tbrect": "[0, 0, 812, 40]", "vlabel": "second", "vid": "1", "state": "maximized",
      "closable": "0"})"));
  EXPECT_EQ(result["probe"]["events"].back(), "zrk-page-updated");
}

// Which pieces the attribute script carries for each state, and the title-bar rectangle's
// numbers (clamped to int32 before truncation).
TEST_F(WindowBridgeTest, AttributeScriptPieces) {
  const float inf = std::numeric_limits<float>::infinity();
  // Each row lists texts that must occur in the joined scripts and texts that must not. In the
  // "clamped" row 3e9 becomes 2147483647, -3e9 becomes -2147483648, NaN becomes 0 and infinity the
  // largest int32. In "toward zero" -0.9 becomes 0 and -812.7 becomes -812. When a window claims
  // to be both maximized and minimized, only 'maximized' is sent.
  const struct Case {
    const char* name;
    bool maximized, minimized, maximizable, minimizable, closable, hiddenTitle;
    std::optional<zrk::FloatRect> rect;
    std::vector<std::string> present;
    std::vector<std::string> absent;
  } cases[] = {
      {"plain", false, false, true, true, true, false, std::nullopt, {},
       {"'state'", "'maximizable'", "'minimizable'", "'closable'", "tbrect"}},
      {"minimized", false, true, true, true, true, false, std::nullopt,
       {"_$updatePageAttribute('state', 'minimized');"}, {"'maximized'"}},
      {"maximized wins", true, true, true, true, true, false, std::nullopt,
       {"_$updatePageAttribute('state', 'maximized');"}, {"'minimized'"}},
      {"no buttons", false, false, false, false, true, false, std::nullopt,
       {"_$updatePageAttribute('maximizable', '0');", "_$updatePageAttribute('minimizable', '0');"},
       {"'closable'"}},
      {"title bar: no tbrect", false, false, true, true, true, false,
       zrk::FloatRect{0, 0, 100, 40}, {}, {"tbrect"}},
      {"no rectangle: no tbrect", false, false, true, true, true, true, std::nullopt, {},
       {"tbrect"}},
      {"clamped", false, false, true, true, true, true,
       zrk::FloatRect{3e9f, -3e9f, std::nanf(""), inf},
       {"_$updatePageAttribute('tbrect', '[2147483647, -2147483648, 0, 2147483647]')"}, {}},
      {"toward zero", false, false, true, true, true, true,
       zrk::FloatRect{-0.9f, 1.9f, -812.7f, 40.0f},
       {"_$updatePageAttribute('tbrect', '[0, 1, -812, 40]')"}, {}},
  };
  for (const auto& c : cases) {
    // A new window for each row, neither listed nor given a delegate, so nothing carries over and
    // its one webview always has number 0.
    auto window = std::make_shared<StateWindow>();
    window->maximized = c.maximized;
    window->minimized = c.minimized;
    window->maximizable = c.maximizable;
    window->minimizable = c.minimizable;
    window->closable = c.closable;
    zrk::WindowOptions options;
    options.hiddenTitle = c.hiddenTitle;
    options.titleBarRect = c.rect;
    window->setOptions(options);
    auto webview = addWebview(window, "v");
    window->updatePageAttributes("v");
    // The rectangle and the other attributes come in separate scripts. Joining them lets a row
    // look for a piece without knowing which script carries it.
    std::string all;
    for (const auto& s : webview->scripts()) all += s + "\n";
    // The label and number are expected for every row, whatever the state, and directly after one
    // another.
    EXPECT_NE(all.find("_$updatePageAttribute('vlabel','v');_$updatePageAttribute('vid','0');"),
              std::string::npos)
        << c.name;
    for (const auto& p : c.present) EXPECT_NE(all.find(p), std::string::npos) << c.name << ": " << p;
    for (const auto& a : c.absent) EXPECT_EQ(all.find(a), std::string::npos) << c.name << ": " << a;
  }
}

// Pages choose window and webview labels: whatever they hold arrives as text and runs nothing.
TEST_F(WindowBridgeTest, HostileLabelsArriveIntact) {
  // Each label aims at a different layer: quote and backslash at the script literal, the closing
  // call at the statement, quote with brackets at the JSON, and the line breaks at the literal's
  // single line, U+2028 being a line terminator in JavaScript too. The last holds an end tag and a
  // word in braces that a template could take for its own placeholder.
  const std::vector<std::string> labels = {"a'b\\c", "');alert(1);('", "\"]}'); hacked(); //",
                                           "line\nbreak\u2028sep", "</script>{windows}"};
  auto host = addWindow("host");
  auto hostView = addWebview(host, "main_webview");
  const auto prelude = injected(host, hostView);
  for (const auto& label : labels) {
    // The windows of earlier rounds stay listed, so the list grows by one each time and the label
    // under test is its last entry.
    auto window = addWindow(label);
    auto webview = addWebview(window, label);
    window->initPageMetadata();
    window->updatePageAttributes(label);
    const auto scripts = webview->scripts();
    // One script only, because these windows keep their title and so send no rectangle.
    ASSERT_EQ(scripts.size(), 1u);
    // The label travels two ways, in the host's window list and in the window's own attribute
    // script, and the page runs both.
    const json result =
        runPage(concat(prelude, {kDomStub, hostView->documentScripts().back(), scripts[0]}),
                "({ windows: __zrk_internals__.metadata.windows.map((w) => w.label),"
                " vlabel: __attrs.vlabel, hacked: __hacked })");
    ASSERT_TRUE(result.is_object()) << "is node installed?";
    EXPECT_EQ(result["errors"], json::array()) << label;
    EXPECT_EQ(result["probe"]["windows"].back(), label);
    EXPECT_EQ(result["probe"]["vlabel"], label);
    EXPECT_EQ(result["probe"]["hacked"], false) << label;
  }
}

// The closing window's label is itself a piece of script, so the messages sent to the remaining
// page have to carry it as plain text.
TEST_F(WindowBridgeTest, ClosingOneWindowTellsTheOthersAndTheLastQuits) {
  const std::string closedLabel = "');alert(1);('";
  auto keep = addWindow("keep");
  auto closing = addWindow(closedLabel);
  auto keepView = addWebview(keep, "kv");
  auto closingView = addWebview(closing, "cv");
  const auto prelude = injected(keep, keepView);

  auto& dispatcher = zrk::EventDispatcher::instance();
  // The first argument is the number of the page's callback: 9 is answered by window._9 below. A
  // listener for a window needs two steps, listen for the id and addEventListener to tie that id
  // to the window.
  const uint64_t keepListener = dispatcher.listen(9, "zrk://destroyed", "Window", "keep");
  keep->addEventListener(keepListener, "zrk://destroyed");
  const uint64_t closedWindowListener = dispatcher.listen(10, "zrk://resize", "Window", closedLabel);
  closing->addEventListener(closedWindowListener, "zrk://resize");
  // A listener on the webview, known to the dispatcher by label alone. It is not added to the
  // window, so closing has to find it by way of the window's webviews.
  const uint64_t closedViewListener = dispatcher.listen(11, "zrk://focus", "Webview", "cv");

  keep->initPageMetadata();
  // Taken while both windows are open, so the page starts out knowing two windows and the close
  // has one to remove.
  const std::string listScript = keepView->documentScripts().back();
  keepView->clearRecords();

  // Called directly, as these windows have no native handle whose destruction would lead here.
  closing->onClosed();
  EXPECT_EQ(closingView->closeCount(), 1);
  EXPECT_EQ(keepView->closeCount(), 0);
  EXPECT_EQ(app.windows(), std::vector<std::shared_ptr<zrk::Window>>{keep});
  EXPECT_EQ(dispatcher.find(closedWindowListener), nullptr);
  EXPECT_EQ(dispatcher.find(closedViewListener), nullptr);
  EXPECT_NE(dispatcher.find(keepListener), nullptr);
  // A window is left, so no quit is asked for yet.
  EXPECT_TRUE(app.quits().empty());
  EXPECT_TRUE(closingView->scripts().empty());
  const auto scripts = keepView->scripts();
  ASSERT_EQ(scripts.size(), 2u);

  const json result = runPage(
      concat(prelude, concat({kDomStub, listScript, "globalThis.got = []; window._9 = (e) => got.push(e);"},
                             scripts)),
      "({ windows: __zrk_internals__.metadata.windows.map((w) => w.label), got, hacked: __hacked })");
  ASSERT_TRUE(result.is_object()) << "is node installed?";
  EXPECT_EQ(result["errors"], json::array());
  EXPECT_EQ(result["probe"]["windows"], json::array({"keep"}));
  ASSERT_EQ(result["probe"]["got"].size(), 1u);
  EXPECT_EQ(result["probe"]["got"][0]["event"], "zrk://destroyed");
  EXPECT_EQ(result["probe"]["got"][0]["payload"], json({{"label", closedLabel}}));
  EXPECT_EQ(result["probe"]["hacked"], false);

  // Now the list becomes empty, and the application is asked to quit with a delay of 0. Closing
  // also drops the last listener, so none is left in the dispatcher for later tests.
  keep->onClosed();
  EXPECT_EQ(app.quits(), std::vector<uint32_t>{0});
  EXPECT_EQ(dispatcher.find(keepListener), nullptr);
}

// Every window's first webview bears the same label: closing one window takes its own pages'
// listeners, never those its namesakes in the other windows registered (their drop zones would go
// deaf).
TEST_F(WindowBridgeTest, ClosingAWindowKeepsTheListenersOfSameNamedWebviewsElsewhere) {
  // Both pages are called "main_webview", so the label cannot decide whose listener is whose. The
  // page handed to listen() as last argument does.
  auto viewer = addWindow("viewer");
  auto browser = addWindow("browser");
  auto viewerPage = addWebview(viewer, "main_webview");
  auto browserPage = addWebview(browser, "main_webview");
  auto& dispatcher = zrk::EventDispatcher::instance();
  const uint64_t viewerDrop = dispatcher.listen(1, "zrk://dropzone", "Webview", "main_webview", viewerPage);
  const uint64_t browserDrop = dispatcher.listen(2, "zrk://dropzone", "Webview", "main_webview", browserPage);
  const uint64_t browserOther = dispatcher.listen(3, "zrk://focus", "Webview", "main_webview", browserPage);
  // Registered without a page. As no page claims it, the first close of a webview with that label
  // removes it.
  const uint64_t nobodys = dispatcher.listen(4, "zrk://dropzone", "Webview", "main_webview");

  viewer->onClosed();
  EXPECT_EQ(dispatcher.find(viewerDrop), nullptr);
  EXPECT_EQ(dispatcher.find(nobodys), nullptr);  // no live page holds it
  EXPECT_NE(dispatcher.find(browserDrop), nullptr);
  EXPECT_NE(dispatcher.find(browserOther), nullptr);

  // The browser's listeners lasted only as long as their own page.
  browser->onClosed();
  EXPECT_EQ(dispatcher.find(browserDrop), nullptr);
  EXPECT_EQ(dispatcher.find(browserOther), nullptr);
}

// The listener belongs to the window, not to a webview, so the label given to emit alone decides
// which pages get the event.
TEST_F(WindowBridgeTest, EmitReachesTheWindowsListenersInTheNamedWebview) {
  auto window = addWindow("main");
  auto a = addWebview(window, "a");
  auto b = addWebview(window, "b");
  auto& dispatcher = zrk::EventDispatcher::instance();
  const uint64_t id = dispatcher.listen(5, "zrk://move", "Window", "main");
  window->addEventListener(id, "zrk://move");
  window->emit("zrk://move", json{{"x", 1}}, "b");
  EXPECT_TRUE(a->scripts().empty());
  EXPECT_EQ(b->scripts().size(), 1u);
  // An empty label means all webviews of the window: a gets its first script and b its second.
  window->emit("zrk://move", json{{"x", 2}}, "");
  EXPECT_EQ(a->scripts().size(), 1u);
  EXPECT_EQ(b->scripts().size(), 2u);
  // The window has no listener for this event, so no script is made even though the label is
  // empty.
  window->emit("zrk://other", json{{"x", 3}}, "");
  EXPECT_EQ(a->scripts().size(), 1u);
  // The window is not closed in this test, so the listener would otherwise stay in the dispatcher,
  // which outlives the fixture.
  dispatcher.unlisten(id);
}

}  // namespace
