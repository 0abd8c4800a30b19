/*
 * Sends commands to the tray plugin and checks the reply, the record in the simulated notification
 * area and the messages that reach the page. A command runs through the shared plugin instance and
 * acts on a resource held by the fake webview; a callback raised on that resource's window returns
 * as a broadcast, which the page window's procedure collects for the test to drain. Queued
 * messages are handled only while the test pumps, so the order is to raise, pump and then read.
 * The last tests also attach a private D-Bus and look at the tray as a desktop would.
 */
#include <atomic>
#include <fstream>
#include <tuple>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gio/gio.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "../menu_plugin/menu_support.h"
#include "desk/window/icons.h"
#include "desk/services/sni_tray.h"
#include "desk/window/message.h"
#include "desk/testing/test.h"
#include "desk/testing/test_services.h"
#include "desk/services/tray.h"
#include "libdispatch/src/dispatch.h"
#include "support/private_bus.h"
#include "support/pump.h"
#include "support/plugin_reply.h"
#include "support/step_script.h"
#include "vesk/tstring.h"
#include "zrkmenu/common.h"
#include "zrkwebview/http-plugins/image/image-resource.h"
#include "zrkwebview/http-plugins/tray/tray-plugin.h"
#include "zrkwebview/http-plugins/tray/tray-resource.h"
#include "zrkwebview/util/timers.h"

namespace zrk::plugin {
namespace {

using nlohmann::json;
namespace dt = desk::test;
using desk::POINT;

using Reply = pel::test::PluginReply;

// Built on the first call and shared by all tests in the process, so whatever the plugin keeps
// carries over from one test to the next.
TrayPlugin& trayPlugin() {
  static TrayPlugin instance;
  return instance;
}

// The request lives only for this call, so the result is turned into a plain reply before
// returning. Exceptions are not caught here, which lets a test expect the ones that leave invoke.
Reply tray(Webview* webview, const std::string& command, const json& payload) {
  pel::test::FakeRequest request("POST", "https://pelma/plugin?name=tray");
  auto result = trayPlugin().invoke(command, webview, nullptr, &request, payload);
  return pel::test::replyOf(result);
}

// Every channel message broadcast to the framework windows, as (channel, parsed text).
std::vector<std::pair<std::string, json>>& broadcasts() {
  // A function static, because the window procedure has no pointer to the fixture. It outlives
  // each test, so SetUp has to clear it.
  static std::vector<std::pair<std::string, json>> list;
  return list;
}

desk::LRESULT pageWindowProc(desk::HWND h, desk::UINT m, desk::WPARAM w, desk::LPARAM l) {
  // Both parameters carry pointers to strings, so they are checked for null before use. The text
  // is copied and parsed while the message is being handled, and nothing keeps the pointers
  // afterwards.
  if (m == wmBroadcastChannel() && w != 0 && l != 0) {
    broadcasts().emplace_back(reinterpret_cast<const Vesk::TString*>(w)->utf8String(),
                              json::parse(reinterpret_cast<const Vesk::TString*>(l)->utf8String()));
    return 0;
  }
  return desk::DefWindowProc(h, m, w, l);
}

void registerClass(const char16_t* name, desk::WNDPROC proc) {
  desk::WNDCLASSEX wc;
  wc.lpfnWndProc = proc;
  wc.lpszClassName = name;
  desk::RegisterClassEx(&wc);
}

// Looks through all windows in the z-order by class name. The failure tests use it to find a
// window left behind by a creation that did not finish, where no resource is there to ask.
int trayWindowCount() {
  int n = 0;
  for (desk::HWND h : desk::zOrder()) {
    char16_t name[64] = {};
    desk::GetClassName(h, name, 64);
    if (std::u16string(name) == u"__trayWndClass") ++n;
  }
  return n;
}

// A 4x4 opaque icon image of the webview; its rid.
uint32_t iconImage(Webview* webview) {
  // 64 bytes of 0xFF are 16 white, fully opaque pixels; a desktop host later reads the first one
  // back as 0xFFFFFFFF.
  std::vector<uint8_t> rgba(4 * 4 * 4, 0xFF);
  return createImageFromRgba(webview, rgba, 4, 4, kImageTypeIco, -1);
}

// Each test gets its own page window, step script and webview, while the window class, the plugins
// and the broadcast list are shared by the process. Trays belong to the webview's resource
// manager, so letting go of the webview in TearDown also ends those a test left open.
class Tray : public zrkmenu::testing::MenuTest {
 protected:
  void SetUp() override {
    MenuTest::SetUp();
    useFixedText();
    dispatch_init();
    testing::plugin();  // the menu plugin routes "wm_command"
    // Static, so the class is registered in the first test only and the later ones reuse it.
    static bool registered = false;
    if (!registered) {
      registerClass(u"TrayTestPage", &pageWindowProc);
      registered = true;
    }
    page = desk::CreateWindowEx(0, u"TrayTestPage", u"", 0, 0, 0, 10, 10, nullptr, nullptr,
                                nullptr, nullptr);
    script = std::make_unique<pel::test::StepScript>();
    broadcasts().clear();
    webview = std::make_shared<pel::test::FakeWebview>("tray");
  }
  void TearDown() override {
    // Pumped first, so that work still in the queue is handled while the script and the webview
    // exist.
    dt::pump();
    script.reset();
    webview.reset();
    MenuTest::TearDown();
    // A leak check for every test: the body has returned and its tray pointers are gone, the
    // webview has been released, and no icon handle may remain.
    EXPECT_EQ(dt::liveIconCount(), 0u);
  }
  void runSteps(std::vector<std::function<void()>> steps) { script->run(std::move(steps)); }
  // The reply is [rid, id], and the rid leads to the resource. Returns null after a recorded
  // failure, so callers assert on the result. The returned pointer is a second owner beside the
  // resource manager: a test that wants to see the tray destroyed has to reset it. Channel 7 in
  // the default handler is the one events() insists on.
  std::shared_ptr<WinTrayResource> make(const json& options, const std::string& handler = "__channel__:7") {
    const Reply r = tray(webview.get(), "new", {{"handler", handler}, {"options", options}});
    EXPECT_EQ(r.status, 200) << r.text;
    if (r.status != 200) return nullptr;
    return std::dynamic_pointer_cast<WinTrayResource>(
        webview->resourceManager()->find(r.value()[0].get<uint32_t>()));
  }
  // Empty when the area holds no icon for this window and rid. The result is a copy taken at the
  // time of the call, so it must be read again after each change.
  std::optional<dt::NotifyIcon> record(const WinTrayResource& t) {
    return dt::notifyIcon(t.hwnd(), t.id());
  }
  // Raises a callback at the point and handles it.
  void callback(const WinTrayResource& t, desk::UINT event, POINT at) {
    // An ASSERT in a helper leaves only the helper; the test goes on and fails at its next check
    // of the events.
    ASSERT_TRUE(dt::trayCallback(t.hwnd(), t.id(), event, at));
    dt::pump();
  }
  // Takes the messages out as it reads them, so a second call returns only what came in between.
  // An empty result therefore means that nothing was sent since the last call.
  std::vector<json> events() {
    std::vector<json> out;
    for (auto& [channel, message] : broadcasts()) {
      EXPECT_EQ(channel, "__channel__:7");
      out.push_back(message);
    }
    broadcasts().clear();
    return out;
  }

  desk::HWND page = nullptr;
  std::unique_ptr<pel::test::StepScript> script;
  std::shared_ptr<pel::test::FakeWebview> webview;
};

TEST_F(Tray, RecordsFollowEachChange) {
  auto t = make({{"id", "a"}, {"tooltip", "first"}});
  ASSERT_TRUE(t);
  auto rec = record(*t);
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->tip, u"first");
  // No NIF_ICON here, as the options named no icon. The tray is in the area all the same, and the
  // icon is null until set_icon gives one.
  EXPECT_EQ(rec->flags, desk::NIF_MESSAGE | desk::NIF_TIP | desk::NIF_SHOWTIP);
  EXPECT_EQ(rec->version, 4u);
  EXPECT_EQ(rec->callbackMessage, wmTray());
  EXPECT_EQ(rec->icon, nullptr);
  // The tooltip option is shown but not stored.
  EXPECT_EQ(t->tooltip(), "");

  struct Case {
    std::string tooltip;
    std::u16string tip;
    bool shown;
  };
  // The tip holds 127 UTF-16 units plus the terminator, so 200 letters are cut to 127. The emoji
  // needs units 127 and 128; a cut at 127 would split the pair, so it is dropped whole and 126
  // remain. The rows run in order on one tray: the empty text expects the 126 letters of the row
  // before it.
  const Case cases[] = {
      {std::string(200, 'x'), std::u16string(127, u'x'), true},
      {"eleven char", u"eleven char", true},
      {"ab", u"ab", true},                                              // nothing of the longer one
      {std::string(126, 'y') + "\xF0\x9F\x98\x80", std::u16string(126, u'y'), true},  // no half pair
      {"", std::u16string(126, u'y'), false},                           // text kept, tip off
  };
  for (const Case& c : cases) {
    const Reply r = tray(webview.get(), "set_tooltip", {{"rid", t->id()}, {"tooltip", c.tooltip}});
    ASSERT_EQ(r.status, 200) << r.text;
    EXPECT_EQ(r.value(), json::array({t->id(), "a"}));
    rec = record(*t);
    EXPECT_EQ(rec->tip, c.tip) << c.tooltip;
    EXPECT_EQ(rec->showTip, c.shown) << c.tooltip;
    EXPECT_EQ((rec->flags & desk::NIF_TIP) != 0, c.shown) << c.tooltip;
  }

  // The title is stored and shown nowhere.
  ASSERT_EQ(tray(webview.get(), "set_title", {{"rid", t->id()}, {"title", "T"}}).status, 200);
  EXPECT_EQ(t->title(), "T");

  // An icon given later shows; a new one replaces it and the tray's old handle goes.
  const uint32_t image = iconImage(webview.get());
  ASSERT_NE(image, 0u);
  ASSERT_EQ(tray(webview.get(), "set_icon", {{"rid", t->id()}, {"icon", image}}).text, "true");
  rec = record(*t);
  ASSERT_TRUE(rec->image);
  EXPECT_EQ(rec->image->width(), 4);
  EXPECT_EQ(dt::liveIconCount(), 1u);
  ASSERT_EQ(tray(webview.get(), "set_icon", {{"rid", t->id()}, {"icon", image}}).text, "true");
  // Setting the same image again makes a new handle and destroys the old one, so the count stays
  // at one. `rec` still holds the copy from before, which is why the handles can be compared.
  EXPECT_EQ(dt::liveIconCount(), 1u);
  EXPECT_NE(record(*t)->icon, rec->icon);
  // Null, an unknown rid, a missing file: true, and the icon stays.
  for (const json& icon : {json(nullptr), json(99999), json("/nonexistent/icon.png"), json(true)}) {
    ASSERT_EQ(tray(webview.get(), "set_icon", {{"rid", t->id()}, {"icon", icon}}).text, "true");
  }
  EXPECT_NE(record(*t)->icon, nullptr);

  ASSERT_EQ(tray(webview.get(), "set_visible", {{"rid", t->id()}, {"visible", false}}).text, "true");
  EXPECT_EQ(record(*t)->state & desk::NIS_HIDDEN, desk::NIS_HIDDEN);
  ASSERT_EQ(tray(webview.get(), "set_visible", {{"rid", t->id()}, {"visible", true}}).text, "true");
  EXPECT_EQ(record(*t)->state & desk::NIS_HIDDEN, 0u);

  // Closed through the manager (the resource plugin's way): icon, window and handles gone.
  const desk::HWND window = t->hwnd();
  // `t` still owns the resource at this point, so the cleanup checked below comes from closing it
  // and not from its destructor.
  webview->resourceManager()->close(t->id());
  EXPECT_FALSE(dt::notifyIcon(window, t->id()));
  EXPECT_FALSE(desk::IsWindow(window));
  EXPECT_EQ(dt::liveIconCount(), 0u);
  EXPECT_EQ(webview->resourceManager()->find(t->id()), nullptr);
}

TEST_F(Tray, HoverEntersOnceAndLeavesOnTheVirtualClock) {
  auto t = make({{"id", "h"}});
  ASSERT_TRUE(t);
  // The icon covers x 1896 to 1920 and y 1040 to 1080, so (1900, 1050) and (1901, 1051) are
  // inside. The second move finds the tray already hovered and sends no second enter.
  const POINT inside{1900, 1050};
  callback(*t, desk::WM_MOUSEMOVE, POINT{100, 100});  // not over the icon
  EXPECT_TRUE(events().empty());
  callback(*t, desk::WM_MOUSEMOVE, inside);
  callback(*t, desk::WM_MOUSEMOVE, POINT{1901, 1051});
  const json rect = {{"x", 1896}, {"y", 1040}, {"width", 24}, {"height", 40}};
  EXPECT_EQ(events(), (std::vector<json>{{{"enter", {{"id", "h"}, {"x", 1900}, {"y", 1050}, {"rect", rect}}}}}));
  dt::advance(400);
  EXPECT_TRUE(events().empty());
  // Moving the cursor raises no callback; the tray finds out by its timer. After 400 ms of
  // hovering the next check comes 200 ms later, so 199 ms show nothing and one more brings the
  // leave. The event carries the cursor's position, not that of the last callback.
  desk::SetCursorPos(500, 500);
  dt::advance(199);
  EXPECT_TRUE(events().empty());
  dt::advance(1);
  EXPECT_EQ(events(), (std::vector<json>{{{"leave", {{"id", "h"}, {"x", 500}, {"y", 500}, {"rect", rect}}}}}));
  dt::advance(1000);
  EXPECT_TRUE(events().empty());

  // A rectangle the area cannot give: no enter.
  dt::failNotifyIconGetRect(true);
  callback(*t, desk::WM_MOUSEMOVE, inside);
  EXPECT_TRUE(events().empty());
  dt::failNotifyIconGetRect(false);

  // Closed while hovering: the timer ends with it, no leave.
  callback(*t, desk::WM_MOUSEMOVE, inside);
  EXPECT_EQ(events().size(), 1u);
  ASSERT_EQ(tray(webview.get(), "remove_by_id", {{"id", "h"}}).status, 200);
  desk::SetCursorPos(10, 10);
  // Long enough for several timer checks with the cursor away from the icon, each of which would
  // have sent a leave if the timer were still running.
  dt::advance(1000);
  EXPECT_TRUE(events().empty());
}

TEST_F(Tray, ClickPayloadsOfTheButtonMessages) {
  auto t = make(json(5));  // no identifier: "click" carries it empty, "enter" not at all
  ASSERT_TRUE(t);
  struct Case {
    desk::UINT event;
    const char* state;
    const char* button;
  };
  const Case cases[] = {
      {desk::WM_LBUTTONDOWN, "Down", "Left"},   {desk::WM_LBUTTONUP, "Up", "Left"},
      {desk::WM_RBUTTONDOWN, "Down", "Right"},  {desk::WM_RBUTTONUP, "Up", "Right"},
      {desk::WM_MBUTTONDOWN, "Down", "Middle"}, {desk::WM_MBUTTONUP, "Up", "Middle"},
  };
  // The rectangle is that of the icon in the area and is the same for every click, even though the
  // click point (12, 34) lies far outside it.
  const json rect = {{"x", 1896}, {"y", 1040}, {"width", 24}, {"height", 40}};
  for (const Case& c : cases) {
    callback(*t, c.event, POINT{12, 34});  // no containment test
    EXPECT_EQ(events(), (std::vector<json>{{{"click", {{"id", ""}, {"x", 12}, {"y", 34}, {"rect", rect},
                                                        {"button_state", c.state}, {"button", c.button}}}}}))
        << c.event;
  }
  // Double clicks and a context menu without a menu add nothing.
  for (desk::UINT event : {desk::UINT{desk::WM_LBUTTONDBLCLK}, desk::UINT{0x206}, desk::WM_CONTEXTMENU}) {
    callback(*t, event, POINT{1900, 1050});
  }
  EXPECT_TRUE(events().empty());
  // Shows that the tray still reports after the ignored messages, so the silence above was not
  // that of a dead tray.
  callback(*t, desk::WM_MOUSEMOVE, POINT{1900, 1050});
  EXPECT_EQ(events(), (std::vector<json>{{{"enter", {{"x", 1900}, {"y", 1050}, {"rect", rect}}}}}));
}

TEST_F(Tray, AMenuChoiceReachesItsEntryAlsoAboveSixteenBits) {
  // Webviews until one hands out rids above 65535.
  std::vector<std::shared_ptr<pel::test::FakeWebview>> spare;
  uint32_t sub = 0;
  // Stops at the first submenu whose rid no longer fits in 16 bits, or after 20 webviews, which
  // the assert below turns into a failure. The earlier webviews are kept so that they can be
  // checked for messages sent to the wrong one.
  for (int i = 0; i < 20 && sub <= 65535; ++i) {
    spare.push_back(std::make_shared<pel::test::FakeWebview>("w"));
    const auto r = testing::call(spare.back().get(), "new",
        {{"kind", "Submenu"}, {"options", {{"text", "S"}, {"items", {
            {{"id", "open"}, {"text", "Open"}, {"handler", "__channel__:11"}},
            {{"id", "open"}, {"text", "Open again"}, {"handler", "__channel__:12"}}}}}}});
    ASSERT_EQ(r.status, 200) << r.text;
    sub = r.value()[0];
  }
  ASSERT_GT(sub, 65535u);
  // make() and the later commands go through the fixture's webview, and the submenu's rid belongs
  // to this one.
  webview = spare.back();
  auto t = make({{"menu", {sub}}});
  ASSERT_TRUE(t);
  ASSERT_TRUE(t->menu());
  auto popup = t->menu();
  // Row rectangles are relative to the popup's content, so the shadow margin is added on both
  // axes. The point lies 10 pixels into the row and halfway down it.
  auto rowPoint = [popup](int index) {
    const desk::RECT r = popup->itemRect(index);
    const int s = zrkmenu::shadowSize();
    return POINT{popup->x + s + 10, popup->y + s + (r.top + r.bottom) / 2};
  };
  testing::sent(*webview);
  // The second "open" shares its page id with the first: its own entry answers.
  runSteps({[] {}, [] { dt::advance(150); }, [&] { dt::click(rowPoint(1)); }});
  callback(*t, desk::WM_CONTEXTMENU, POINT{1900, 1050});
  using Sent = std::vector<std::pair<uint32_t, json>>;
  EXPECT_EQ(testing::sent(*webview), (Sent{{12, json{{"message", "open"}, {"id", -1}}}}));
  for (auto& other : spare) {
    if (other != webview) {
      EXPECT_TRUE(testing::sent(*other).empty());
    }
  }

  // A menu of another kind or a plain entry: the menu stays.
  const auto entry = testing::call(webview.get(), "new", {{"kind", "MenuItem"}, {"options", {{"text", "x"}}}});
  // The pair names a kind along with the rid. Here the rid is a plain entry's and the kind says
  // Submenu; the mismatch is ignored and the reply is still "true".
  ASSERT_EQ(tray(webview.get(), "set_menu", {{"rid", t->id()}, {"menu", {entry.value()[0], "Submenu"}}}).text, "true");
  ASSERT_EQ(tray(webview.get(), "set_menu", {{"rid", t->id()}, {"menu", {sub}}}).text, "true");
  EXPECT_EQ(t->menu(), popup);
  // A rid that is not a number, or a kind that is not a string, makes the JSON conversion throw,
  // and set_menu lets that pass out of invoke. While a tray is being created, a bad menu value
  // ends in a 400 reply instead.
  EXPECT_THROW(tray(webview.get(), "set_menu", {{"rid", t->id()}, {"menu", {"x", "Submenu"}}}),
               nlohmann::json::type_error);
  EXPECT_THROW(tray(webview.get(), "set_menu", {{"rid", t->id()}, {"menu", {sub, 3}}}),
               nlohmann::json::type_error);
  t.reset();
  for (auto& other : spare) other.reset();
  spare.clear();
}

TEST_F(Tray, FailingCallsAndCreations) {
  // The icon cannot be added: the tray still exists.
  dt::failNotifyIcon(desk::NIM_ADD, desk::ERROR_TIMEOUT);
  auto t = make({{"id", "x"}});
  ASSERT_TRUE(t);
  EXPECT_FALSE(record(*t));
  dt::failNotifyIcon(desk::NIM_ADD, desk::ERROR_SUCCESS);
  webview->resourceManager()->close(t->id());
  t.reset();

  // A bad menu value fails the creation after the window exists: no window is left behind.
  EXPECT_EQ(trayWindowCount(), 0);
  const Reply r = tray(webview.get(), "new", {{"handler", "__channel__:1"}, {"options", {{"menu", {"x"}}}}});
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.text, "Failed to create tray");
  EXPECT_EQ(trayWindowCount(), 0);

  // Without a webview: the creation's own error, and again no window.
  auto orphan = std::make_shared<WinTrayResource>(1, "", "__channel__:1");
  // A try block instead of EXPECT_THROW, because the message has to be checked as well as the
  // type.
  try {
    orphan->create(json::object());
    ADD_FAILURE() << "no error";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Failed to get webview");
  }
  EXPECT_EQ(trayWindowCount(), 0);
  orphan.reset();

  // Made from a request thread while the UI thread pumps; the change runs on the UI thread.
  std::atomic<bool> done{false};
  Reply made;
  std::thread request([&] {
    made = tray(webview.get(), "new", {{"handler", "__channel__:1"}, {"options", {{"id", "bg"}, {"tooltip", "t"}}}});
    if (made.status == 200) tray(webview.get(), "set_tooltip", {{"rid", made.value()[0]}, {"tooltip", "u"}});
    done = true;
  });
  // Pump before joining: the request thread waits for the UI thread, which is this one, so joining
  // first would leave both waiting. `made` is a plain object and is read only after the join.
  ASSERT_TRUE(dt::pumpUntil([&] { return done.load(); }));
  request.join();
  ASSERT_EQ(made.status, 200);
  auto bg = std::dynamic_pointer_cast<WinTrayResource>(webview->resourceManager()->find(made.value()[0]));
  ASSERT_TRUE(bg);
  EXPECT_EQ(record(*bg)->tip, u"u");

  // The webview goes without closing its trays: their icons leave the area.
  const desk::HWND window = bg->hwnd();
  const uint32_t rid = bg->id();
  // The test's own reference goes first, so that releasing the webview really destroys the tray.
  // Window and rid were saved because there is no resource left to ask afterwards.
  bg.reset();
  webview.reset();
  EXPECT_FALSE(dt::notifyIcon(window, rid));
  EXPECT_FALSE(desk::IsWindow(window));
}

TEST_F(Tray, CommandTable) {
  // Two trays may share an identifier. Lookups take the first, so get_by_id answers with `a`; the
  // first removal takes `a`, the second `b`, and the third finds none and gets 404.
  auto a = make({{"id", "same"}});
  auto b = make({{"id", "same"}});
  ASSERT_TRUE(a && b);
  // A live resource that is not a tray. Its rid passes the "Invalid rid" check, so the commands
  // fail one step later, when they look for the tray.
  const uint32_t menuRid =
      testing::call(webview.get(), "new", {{"kind", "Menu"}, {"options", json::object()}}).value()[0];
  const json handleA = json::array({a->id(), "same"});
  struct Case {
    const char* command;
    json payload;
    int status;
    std::string text;
  };
  // The rows share the two trays and must stay in this order, with the removals last. A fractional
  // rid is cut to its whole part: the tray's rid plus 0.7 still finds it, while 12.7 is accepted
  // as a rid and then finds no tray. Rids given as 0, as a string or not at all are refused at
  // once.
  const Case cases[] = {
      {"new", {{"handler", ""}}, 400, "Invalid handler"},
      {"new", {{"handler", 5}, {"options", {}}}, 400, "Invalid handler"},
      {"new", {{"handler", "__channel__:1"}}, 400, "Invalid options"},
      {"set_tooltip", {{"rid", 0}, {"tooltip", "x"}}, 400, "Invalid rid"},
      {"set_tooltip", {{"rid", std::to_string(a->id())}}, 400, "Invalid rid"},
      {"set_tooltip", {{"tooltip", "x"}}, 400, "Invalid rid"},
      {"set_tooltip", {{"rid", a->id()}}, 400, "Invalid tooltip"},
      {"set_tooltip", {{"rid", a->id() + 0.7}, {"tooltip", "x"}}, 200, handleA.dump()},
      {"set_tooltip", {{"rid", 12.7}, {"tooltip", "x"}}, 400, "Failed to set tooltip"},
      {"set_title", {{"rid", a->id()}, {"title", 1}}, 400, "Invalid title"},
      {"set_title", {{"rid", menuRid}, {"title", "t"}}, 400, "Failed to set ttitle"},
      {"set_title", {{"rid", a->id()}, {"title", "t"}}, 200, handleA.dump()},
      {"set_icon", {{"rid", a->id()}}, 400, "Invalid icon"},
      {"set_icon", {{"rid", menuRid}, {"icon", 1}}, 400, "Failed to set icon"},
      {"set_icon", {{"rid", a->id()}, {"icon", nullptr}}, 200, "true"},
      {"set_menu", {{"rid", menuRid}}, 400, "Failed to set menu"},
      {"set_menu", {{"rid", a->id()}}, 200, "true"},
      {"set_menu", {{"rid", a->id()}, {"menu", "x"}}, 200, "true"},
      {"set_visible", {{"rid", a->id()}, {"visible", 1}}, 400, "Invalid visible"},
      {"set_visible", {{"rid", menuRid}, {"visible", true}}, 400, "Failed to set visible"},
      {"set_visible", {{"rid", a->id()}, {"visible", true}}, 200, "true"},
      {"set_icon_as_template", json(3), 200, ""},
      {"set_menu_on_left_click", nullptr, 200, ""},
      {"get_by_id", {{"id", ""}}, 400, "Invalid id"},
      {"get_by_id", {{"id", "same"}}, 200, handleA.dump()},
      {"get_by_id", {{"id", "none"}}, 200, "null"},
      {"remove_by_id", {{"id", 3}}, 400, "Invalid id"},
      {"remove_by_id", {{"id", "same"}}, 200, ""},
      {"remove_by_id", {{"id", "same"}}, 200, ""},
      {"remove_by_id", {{"id", "same"}}, 404, "Not found"},
  };
  for (const Case& c : cases) {
    const Reply r = tray(webview.get(), c.command, c.payload);
    EXPECT_EQ(r.status, c.status) << c.command << " " << c.payload.dump();
    EXPECT_EQ(r.text, c.text) << c.command << " " << c.payload.dump();
  }
  // From the row with the fractional rid, which shows that it reached this tray. Unlike the
  // creation option, set_tooltip does store the text. The trays were removed by now, but the
  // test's own pointers keep the objects readable.
  EXPECT_EQ(a->tooltip(), "x");
  EXPECT_FALSE(record(*a));
  EXPECT_FALSE(record(*b));
  // An unknown command, like a call without a webview, gives no response object at all instead of
  // an error status.
  EXPECT_TRUE(tray(webview.get(), "nothing", json::object()).none);
  EXPECT_TRUE(trayPlugin().invoke("new", nullptr, nullptr, nullptr, json::object()) == nullptr);
  EXPECT_EQ(trayPlugin().name(), "tray");
  EXPECT_EQ(trayPlugin().description(), "tray plugin");
  EXPECT_EQ(trayPlugin().version(), "1.0");
}

}  // namespace
}  // namespace zrk::plugin

namespace zrk::plugin {
namespace {

// The desktop's host side of a StatusNotifierItem: property reads and clicks over the bus.
class BusHost {
 public:
  // Connects as a bus client of its own. The message-bus flag makes GIO say hello to the bus,
  // without which calls to other names would not be routed.
  explicit BusHost(const std::string& address) {
    connection_ = g_dbus_connection_new_for_address_sync(
        address.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
    // With exit-on-close set, GIO would end the whole test process when the bus drops the
    // connection.
    g_dbus_connection_set_exit_on_close(connection_, FALSE);
  }
  ~BusHost() {
    g_dbus_connection_close_sync(connection_, nullptr, nullptr);
    g_object_unref(connection_);
  }
  std::string text(const std::string& item, const char* property) {
    GVariant* reply = g_dbus_connection_call_sync(
        connection_, item.c_str(), "/StatusNotifierItem", "org.freedesktop.DBus.Properties", "Get",
        g_variant_new("(ss)", "org.kde.StatusNotifierItem", property), G_VARIANT_TYPE("(v)"),
        G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
    if (reply == nullptr) return "<none>";
    GVariant* value = nullptr;
    // The "v" format hands out a new reference, so the value and the reply are each released; the
    // printed text belongs to the caller as well.
    g_variant_get(reply, "(v)", &value);
    gchar* printed = g_variant_print(value, FALSE);
    std::string out = printed;
    g_free(printed);
    g_variant_unref(value);
    g_variant_unref(reply);
    return out;
  }
  // Each entry of IconPixmap: its size and its first pixel (ARGB, from network byte order).
  std::vector<std::tuple<int, int, uint32_t>> pixmaps(const std::string& item) {
    std::vector<std::tuple<int, int, uint32_t>> out;
    GVariant* reply = g_dbus_connection_call_sync(
        connection_, item.c_str(), "/StatusNotifierItem", "org.freedesktop.DBus.Properties", "Get",
        g_variant_new("(ss)", "org.kde.StatusNotifierItem", "IconPixmap"), G_VARIANT_TYPE("(v)"),
        G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
    if (reply == nullptr) return out;
    GVariant* value = nullptr;
    g_variant_get(reply, "(v)", &value);
    for (gsize i = 0; i < g_variant_n_children(value); ++i) {
      GVariant* entry = g_variant_get_child_value(value, i);
      gint32 w = 0, h = 0;
      GVariant* bytes = nullptr;
      g_variant_get(entry, "(ii@ay)", &w, &h, &bytes);
      gsize n = 0;
      // Points into `bytes` without copying, so the first pixel has to be read before that variant
      // is released.
      const auto* data = static_cast<const uint8_t*>(g_variant_get_fixed_array(bytes, &n, 1));
      uint32_t first = 0;
      // The bytes FF FF 00 00 become 0xFFFF0000, opaque red. An array shorter than one pixel
      // leaves the value at 0.
      if (n >= 4) first = uint32_t{data[0]} << 24 | uint32_t{data[1]} << 16 | uint32_t{data[2]} << 8 | data[3];
      // Four bytes for each pixel: a 16x16 entry has to carry 1024.
      EXPECT_EQ(n, static_cast<gsize>(w) * static_cast<gsize>(h) * 4);
      out.emplace_back(w, h, first);
      g_variant_unref(bytes);
      g_variant_unref(entry);
    }
    g_variant_unref(value);
    g_variant_unref(reply);
    return out;
  }
  // An error is not reported here; a click that failed shows up as missing events in the caller.
  void click(const std::string& item, const char* method, int x, int y) {
    GVariant* reply = g_dbus_connection_call_sync(
        connection_, item.c_str(), "/StatusNotifierItem", "org.kde.StatusNotifierItem", method,
        g_variant_new("(ii)", x, y), nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
    if (reply != nullptr) g_variant_unref(reply);
  }

 private:
  GDBusConnection* connection_ = nullptr;
};

// A page's tray on a desktop: the item shows what the page gave, and the host's clicks reach the
// page's channel as "click" events at the host's point; the rectangle is unknown there.
TEST_F(Tray, OnADesktopTheHostsClicksReachThePage) {
  pel::test::PrivateBus bus;
  ASSERT_FALSE(bus.address().empty());
  auto host = desk::services::SniTray::start(bus.address());
  ASSERT_TRUE(host);
  // In place before the tray is made, so that the icon is passed on from its creation.
  desk::setTrayHost(host);
  auto t = make({{"id", "bg"}, {"tooltip", "Pelmora"}, {"title", "Viewer"}});
  ASSERT_TRUE(t);
  std::string item;
  // The name stays empty until the item is on the bus, which takes some turns of the loop. The
  // predicate stores it in `item`, so it is ready for use once the wait succeeds.
  ASSERT_TRUE(pel::test::pumpUntil([&] { return !(item = host->itemName(t->hwnd(), t->id())).empty(); },
                                   std::chrono::seconds(5)));
  BusHost desktop(bus.address());
  EXPECT_EQ(desktop.text(item, "Title"), "'Viewer'");
  // The four parts are icon name, pixmaps, title and text. The page's tooltip goes into the title
  // and the last part stays empty.
  EXPECT_EQ(desktop.text(item, "ToolTip"), "('', [], 'Pelmora', '')");
  EXPECT_EQ(tray(webview.get(), "set_title", {{"rid", t->id()}, {"title", "Editor"}}).status, 200);
  EXPECT_TRUE(pel::test::pumpUntil([&] { return desktop.text(item, "Title") == "'Editor'"; },
                                   std::chrono::seconds(5)));

  const json zero = {{"x", 0}, {"y", 0}, {"width", 0}, {"height", 0}};
  const auto click = [&](const char* state, const char* button, int x, int y) {
    return json{{"click", {{"id", "bg"}, {"x", x}, {"y", y}, {"rect", zero},
                           {"button_state", state}, {"button", button}}}};
  };
  struct Case {
    const char* method;
    std::vector<json> expected;
  };
  const std::vector<Case> cases = {
      {"Activate", {click("Down", "Left", 30, 40), click("Up", "Left", 30, 40)}},
      {"SecondaryActivate", {click("Down", "Middle", 30, 40), click("Up", "Middle", 30, 40)}},
      {"ContextMenu", {click("Down", "Right", 30, 40), click("Up", "Right", 30, 40)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method);
    desktop.click(item, c.method, 30, 40);
    // Waits for the expected number of events, then pumps once more and compares the whole list,
    // so an event too many fails the test as well as one missing.
    ASSERT_TRUE(pel::test::pumpUntil([&] { return broadcasts().size() >= c.expected.size(); },
                                     std::chrono::seconds(5)));
    dt::pump();
    EXPECT_EQ(events(), c.expected);
  }

  EXPECT_EQ(tray(webview.get(), "remove_by_id", {{"id", "bg"}}).status, 200);
  EXPECT_TRUE(pel::test::pumpUntil([&] { return desktop.text(item, "Title") == "<none>"; },
                                   std::chrono::seconds(5)));
  // Detached before it is stopped, so that no later icon is sent to a stopped host.
  desk::setTrayHost(nullptr);
  host->stop();
}

// An icon file of square pictures, each one colour (ARGB): 32-bit entries as icon files keep them
// (the colour bottom-up, then an empty mask). `broken` entries point past the file's end.
std::vector<uint8_t> iconFile(const std::vector<std::pair<int, uint32_t>>& pictures, size_t broken = 0) {
  std::vector<uint8_t> out;
  // Both helpers write the low byte first and address `out` by index, so they stay valid when the
  // vector grows.
  const auto put16 = [&](size_t at, uint32_t v) {
    out[at] = static_cast<uint8_t>(v);
    out[at + 1] = static_cast<uint8_t>(v >> 8);
  };
  const auto put32 = [&](size_t at, uint32_t v) {
    put16(at, v & 0xFFFF);
    put16(at + 2, v >> 16);
  };
  const size_t count = pictures.size() + broken;
  // The header and the whole directory are laid out first, since each picture's offset is the
  // file's length when it is appended. With four entries the first picture starts at 6 + 16 * 4 =
  // 70.
  out.resize(6 + 16 * count);
  put16(2, 1);
  put16(4, static_cast<uint32_t>(count));
  for (size_t i = 0; i < count; ++i) {
    const size_t entry = 6 + 16 * i;
    // An 8x8 entry that claims 4096 bytes at offset 2^30. Such entries come after the real ones
    // and have no data behind them.
    if (i >= pictures.size()) {
      out[entry] = out[entry + 1] = 8;
      put16(entry + 4, 1);
      put16(entry + 6, 32);
      put32(entry + 8, 4096);
      put32(entry + 12, 1u << 30);
      continue;
    }
    const auto [side, colour] = pictures[i];
    // Mask rows hold one bit per pixel, padded to 4 bytes: a side of 16 gives 4 bytes a row, a
    // side of 33 would give 8.
    const size_t maskRow = ((side + 31) / 32) * 4;
    std::vector<uint8_t> dib(40);
    const auto dput = [&](size_t at, uint32_t v, int bytes) {
      for (int b = 0; b < bytes; ++b) dib[at + b] = static_cast<uint8_t>(v >> (8 * b));
    };
    dput(0, 40, 4);
    dput(4, side, 4);
    // The height in an icon's bitmap header counts the colour rows and the mask rows together, so
    // it is twice the side.
    dput(8, side * 2, 4);
    dput(12, 1, 2);
    dput(14, 32, 2);
    // Low byte first turns ARGB into the blue, green, red, alpha order of the format. The picture
    // is a single colour, so the order of the rows does not show.
    for (int p = 0; p < side * side; ++p) {
      dib.push_back(static_cast<uint8_t>(colour));
      dib.push_back(static_cast<uint8_t>(colour >> 8));
      dib.push_back(static_cast<uint8_t>(colour >> 16));
      dib.push_back(static_cast<uint8_t>(colour >> 24));
    }
    // Zero bits mask nothing out. A side of 16 comes to 40 + 1024 + 64 = 1128 bytes.
    dib.resize(dib.size() + maskRow * side, 0);
    out[entry] = static_cast<uint8_t>(side);
    out[entry + 1] = static_cast<uint8_t>(side);
    put16(entry + 4, 1);
    put16(entry + 6, 32);
    put32(entry + 8, static_cast<uint32_t>(dib.size()));
    // Has to be taken before the insert below, while the end of the file is still where this
    // picture will begin.
    put32(entry + 12, static_cast<uint32_t>(out.size()));
    out.insert(out.end(), dib.begin(), dib.end());
  }
  return out;
}

std::string writeFile(const std::string& name, const std::vector<uint8_t>& bytes) {
  const std::string path = ::testing::TempDir() + name;
  // The stream is a temporary and closes at the end of this statement, so the file is complete
  // when the path is returned.
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                              static_cast<std::streamsize>(bytes.size()));
  return path;
}

// An icon file's every size reaches the desktop's host; the record's own icon is the one picked
// for the notification area, and an icon without a file has its own size alone.
TEST_F(Tray, AnIconFileGivesTheDesktopEachOfItsSizes) {
  // Two sizes, a second picture of the first size (the first one counts) and an entry whose data
  // lies past the end of the file.
  const std::string ico = writeFile(
      "tray-sizes.ico", iconFile({{16, 0xFFFF0000}, {32, 0xFF00FF00}, {16, 0xFF0000FF}}, 1));
  using Sizes = std::vector<std::tuple<int, int, uint32_t>>;
  // Of the two 16x16 pictures the red one comes first in the file and wins over the blue one. The
  // entry without data is left out, so four entries give two sizes.
  const Sizes both = {{16, 16, 0xFFFF0000}, {32, 32, 0xFF00FF00}};
  struct Read {
    std::string path;
    size_t count;
  };
  // Files that cannot be read as icons give an empty list, not an error. The cut one has a valid
  // header that announces 9 entries and then ends.
  const Read reads[] = {
      {ico, 2},
      {writeFile("tray-garbage.ico", std::vector<uint8_t>(64, 0x41)), 0},
      {writeFile("tray-cut.ico", std::vector<uint8_t>{0, 0, 1, 0, 9, 0}), 0},
      {"/nonexistent/tray.ico", 0},
  };
  for (const Read& r : reads) EXPECT_EQ(iconFileSizes(r.path).size(), r.count) << r.path;

  pel::test::PrivateBus bus;
  ASSERT_FALSE(bus.address().empty());
  auto host = desk::services::SniTray::start(bus.address());
  ASSERT_TRUE(host);
  desk::setTrayHost(host);
  auto t = make({{"id", "sizes"}, {"icon", ico}});
  ASSERT_TRUE(t);
  auto rec = record(*t);
  ASSERT_TRUE(rec && rec->image);
  EXPECT_EQ(rec->sizes.size(), 2u);
  std::string item;
  ASSERT_TRUE(pel::test::pumpUntil([&] { return !(item = host->itemName(t->hwnd(), t->id())).empty(); },
                                   std::chrono::seconds(5)));
  BusHost desktop(bus.address());
  EXPECT_EQ(desktop.pixmaps(item), both);

  // An image of the page, made from pixels: its own size only.
  const uint32_t image = iconImage(webview.get());
  ASSERT_EQ(tray(webview.get(), "set_icon", {{"rid", t->id()}, {"icon", image}}).text, "true");
  // The sizes of the earlier file must go when an icon made from pixels replaces it, or the
  // desktop would go on showing the old pictures.
  EXPECT_TRUE(record(*t)->sizes.empty());
  EXPECT_TRUE(pel::test::pumpUntil([&] { return desktop.pixmaps(item) == Sizes{{4, 4, 0xFFFFFFFF}}; },
                                   std::chrono::seconds(5)));
  // The file again, by its image's rid this time.
  const uint32_t fromFile = loadImageResource(webview.get(), ico, kImageTypeIco, -1);
  ASSERT_NE(fromFile, 0u);
  ASSERT_EQ(tray(webview.get(), "set_icon", {{"rid", t->id()}, {"icon", fromFile}}).text, "true");
  EXPECT_TRUE(pel::test::pumpUntil([&] { return desktop.pixmaps(item) == both; }, std::chrono::seconds(5)));

  EXPECT_EQ(tray(webview.get(), "remove_by_id", {{"id", "sizes"}}).status, 200);
  desk::setTrayHost(nullptr);
  host->stop();
}

}  // namespace
}  // namespace zrk::plugin
