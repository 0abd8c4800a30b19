// A page's tray icons in the real Chromium, shown as StatusNotifierItems on a private session bus:
// the desktop's host clicks them through the bus, and the page's own tray listener hears each
// click; the right click of a tray with a menu pops the menu up at the host's point, and the row
// chosen there runs the page's action.
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "desk/window/clock.h"
#include "desk/window/message.h"
#include "desk/services/sni_tray.h"
#include "desk/testing/test.h"
#include "desk/services/tray.h"
#include "support/private_bus.h"
#include "support/ui_ticker.h"
#include "tests/desk/tray_sni/sni_host.h"
#include "zrkmenu/zrkmenu.h"
#include "zrkwebview/http-plugins/menu/win-menu.h"
#include "zrkwebview/http-plugins/tray/tray-resource.h"
#include "zrkwebview/plugins_browser/plugins_browser.h"

namespace plugins_browser {
namespace {

using pel::test::FakeWatcher;
using pel::test::PrivateBus;
using pel::test::SniHost;
using pel::test::UiTicker;

// Two trays of the page, "bg" with a menu of two rows and "plain" without one. Every message of
// a tray's channel and every menu action lands in window.heard.
const char* const kTrayScript = R"JS(
window.heard = [];
const listen = () => "__channel__:" + __zrk_internals__.makeCallback(
    response => heard.push(response.message), false);
window.makeTrays = async function () {
  const { Submenu } = __zrk__.menu;
  const menu = await Submenu.new({ id: "traymenu", text: "Tray", items: [
    { id: "show", text: "Show", action: m => heard.push({ menu: m }) },
    { id: "quit", text: "Quit", action: m => heard.push({ menu: m }) } ] });
  const bg = await __zrk_internals__.invoke("plugin:tray|new", { handler: listen(),
      options: { id: "bg", tooltip: "Pelmora", title: "Viewer", menu: [menu.rid, "Submenu"] } });
  const plain = await __zrk_internals__.invoke("plugin:tray|new", { handler: listen(),
      options: { id: "plain", tooltip: "Plain" } });
  return { menu: menu.rid, bg: bg[0], plain: plain[0] };
};
)JS";

class TrayChromiumTest : public PluginsBrowserTest {
 protected:
  void SetUp() override {
    ASSERT_FALSE(bus_.address().empty()) << "dbus-daemon did not start";
    watcher_ = std::make_unique<FakeWatcher>(bus_.address());
    ASSERT_TRUE(watcher_->ready());
    tray_ = desk::services::SniTray::start(bus_.address());
    ASSERT_TRUE(tray_);
    desk::setTrayHost(tray_);
  }
  void TearDown() override {
    PluginsBrowserTest::TearDown();
    desk::setTrayHost(nullptr);
    if (tray_) tray_->stop();
    watcher_.reset();
  }

  // The bus name of a tray of the page, once its item is on the bus.
  std::string itemOf(zrk::ZrkWebview& webview, uint32_t rid) {
    auto tray = std::dynamic_pointer_cast<zrk::plugin::WinTrayResource>(webview.resourceManager()->find(rid));
    if (!tray) return {};
    std::string name;
    pumpUntil([&] { return !(name = tray_->itemName(tray->hwnd(), tray->id())).empty(); }, 10s);
    return name;
  }

  PrivateBus bus_;
  std::unique_ptr<FakeWatcher> watcher_;
  std::shared_ptr<desk::services::SniTray> tray_;
};

// The messages the UI thread takes from its queue for the tray's window and the menu's (timers and
// paints aside), and any WM_QUIT, with the desk clock's time: a menu that went before its time says
// by which posted message. The hook passes every message on to the hooks below it.
class TakenMessages {
 public:
  TakenMessages(std::function<desk::HWND()> menu, desk::HWND tray) : menu_(std::move(menu)), tray_(tray) {
    current() = this;
    hook_ = desk::SetWindowsHookEx(desk::WH_GETMESSAGE, &TakenMessages::proc, nullptr, desk::GetCurrentThreadId());
  }
  ~TakenMessages() {
    if (hook_) desk::UnhookWindowsHookEx(hook_);
    current() = nullptr;
  }
  TakenMessages(const TakenMessages&) = delete;
  TakenMessages& operator=(const TakenMessages&) = delete;
  std::string text() const { return text_.empty() ? " none" : text_; }

 private:
  static TakenMessages*& current() {
    static TakenMessages* slot = nullptr;
    return slot;
  }
  static desk::LRESULT proc(int code, desk::WPARAM removed, desk::LPARAM data) {
    TakenMessages* self = current();
    if (self == nullptr) return 0;
    const auto* m = reinterpret_cast<const desk::MSG*>(data);
    if (code >= 0 && removed == desk::PM_REMOVE && m != nullptr) {
      const bool quiet = m->message == desk::WM_TIMER || m->message == desk::WM_PAINT;
      const char* who = m->message == desk::WM_QUIT                     ? "thread"
                        : !quiet && m->hwnd && m->hwnd == self->tray_   ? "tray"
                        : !quiet && m->hwnd && m->hwnd == self->menu_() ? "menu"
                                                                        : nullptr;
      if (who != nullptr) {
        char line[96];
        std::snprintf(line, sizeof line, " %s:%#x(%#llx) at %llu", who, m->message,
                      static_cast<unsigned long long>(m->lParam),
                      static_cast<unsigned long long>(desk::currentClock()->now()));
        self->text_ += line;
      }
    }
    return desk::CallNextHookEx(self->hook_, code, removed, data);
  }

  std::function<desk::HWND()> menu_;
  desk::HWND tray_;
  desk::HHOOK hook_ = nullptr;
  std::string text_;
};

// The host knows nothing of the icon's rectangle: the page gets the all-zero one that stands for
// "not known", and the host's point as the cursor's.
json click(const char* id, const char* state, const char* button, int x, int y) {
  return {{"click",
           {{"id", id},
            {"x", x},
            {"y", y},
            {"rect", {{"x", 0}, {"y", 0}, {"width", 0}, {"height", 0}}},
            {"button_state", state},
            {"button", button}}}};
}

TEST_F(TrayChromiumTest, TheHostsClicksReachThePagesTrayListener) {
  auto webview = open("tray", page("", kTrayScript));
  ASSERT_TRUE(webview);
  const json made = await(*webview, "makeTrays()");
  ASSERT_TRUE(made.is_object()) << made;
  const std::string plain = itemOf(*webview, made["plain"].get<uint32_t>());
  ASSERT_FALSE(plain.empty());
  SniHost host(bus_.address());
  EXPECT_EQ(host.text(plain, "ToolTip"), "('', @a(iiay) [], 'Plain', '')");

  struct Case {
    const char* method;
    int x, y;
    std::vector<json> expected;
  };
  const std::vector<Case> cases = {
      {"Activate", 1500, 1060, {click("plain", "Down", "Left", 1500, 1060), click("plain", "Up", "Left", 1500, 1060)}},
      {"SecondaryActivate", 12, 34, {click("plain", "Down", "Middle", 12, 34), click("plain", "Up", "Middle", 12, 34)}},
      // Without a menu the right click is only the two clicks.
      {"ContextMenu", 700, 500, {click("plain", "Down", "Right", 700, 500), click("plain", "Up", "Right", 700, 500)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method);
    webview->evaluateScriptSync("window.heard = []; 0");
    ASSERT_TRUE(host.call(plain, c.method, c.x, c.y));
    ASSERT_TRUE(pumpUntil([&] { return read(*webview, "heard.length") == c.expected.size(); }, 15s))
        << read(*webview, "heard");
    pumpFor(200ms);
    EXPECT_EQ(read(*webview, "heard"), json(c.expected));
  }
}

TEST_F(TrayChromiumTest, TheHostsContextMenuPopsTheTraysMenuUpAtItsPoint) {
  auto webview = open("traymenu", page("", kTrayScript));
  ASSERT_TRUE(webview);
  const json made = await(*webview, "makeTrays()");
  ASSERT_TRUE(made.is_object()) << made;
  const std::string bg = itemOf(*webview, made["bg"].get<uint32_t>());
  ASSERT_FALSE(bg.empty());
  auto submenu = std::dynamic_pointer_cast<zrk::plugin::WinSubmenu>(
      webview->resourceManager()->find(made["menu"].get<uint32_t>()));
  ASSERT_TRUE(submenu);
  auto bgTray = std::dynamic_pointer_cast<zrk::plugin::WinTrayResource>(
      webview->resourceManager()->find(made["bg"].get<uint32_t>()));
  ASSERT_TRUE(bgTray);
  const desk::HWND trayWindow = bgTray->hwnd();
  SniHost host(bus_.address());
  const auto menuShown = [&] {
    std::shared_ptr<zrkmenu::ZrkMenu> shown = submenu->popupMenu();
    return shown && shown->hwnd && desk::IsWindowVisible(shown->hwnd);
  };

  // A left click never opens the menu.
  webview->evaluateScriptSync("window.heard = []; 0");
  ASSERT_TRUE(host.call(bg, "Activate", 800, 600));
  ASSERT_TRUE(pumpUntil([&] { return read(*webview, "heard.length") == 2; }, 15s));
  pumpFor(200ms);
  EXPECT_FALSE(menuShown());

  // The right click at two points: the menu's bottom-right corner sits at each, so it moves with
  // the point; the row chosen the second time runs its action in the page.
  struct Case {
    int x, y;
    int row;  // -1: dismissed with Escape
    json menuEvent;
  };
  const Case cases[] = {{900, 700, -1, nullptr}, {1000, 760, 1, json{{"menu", "quit"}}}};
  desk::POINT first{};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.x);
    webview->evaluateScriptSync("window.heard = []; 0");
    desk::POINT at{};
    bool clicked = false;
    // Each change of the menu's visibility the step saw, with the desk clock's time: a failure
    // then says whether the menu never came, or came and went before it settled.
    std::string seen;
    bool wasVisible = false;
    TakenMessages taken(
        [&] {
          std::shared_ptr<zrkmenu::ZrkMenu> menu = submenu->popupMenu();
          return menu ? menu->hwnd : nullptr;
        },
        trayWindow);
    UiTicker ticker([&] {
      std::shared_ptr<zrkmenu::ZrkMenu> shown = submenu->popupMenu();
      const bool visible = shown && shown->hwnd && desk::IsWindowVisible(shown->hwnd);
      if (visible != wasVisible) {
        seen += (visible ? " shown at " : " hidden at ") + std::to_string(desk::currentClock()->now());
        wasVisible = visible;
      }
      // Settled: the opening animation is over and the window has the menu's full frame.
      const int s = zrkmenu::shadowSize();
      desk::RECT wr{};
      if (!visible || shown->hasAnimationFrame() || !desk::GetWindowRect(shown->hwnd, &wr) ||
          wr.right - wr.left != shown->width + 2 * s || wr.bottom - wr.top != shown->height + 2 * s) {
        return false;
      }
      at = desk::POINT{shown->x, shown->y};
      EXPECT_LT(shown->x + shown->width / 2, c.x);
      EXPECT_LT(shown->y + shown->height / 2, c.y);
      if (c.row < 0) {
        clicked = desk::test::keyPress(desk::VK_ESCAPE);
        return true;
      }
      const desk::RECT r = shown->itemRect(c.row);
      clicked = desk::test::click(desk::POINT{shown->x + s + 10, shown->y + s + (r.top + r.bottom) / 2});
      return true;
    });
    const uint64_t called = desk::currentClock()->now();
    ASSERT_TRUE(host.call(bg, "ContextMenu", c.x, c.y));
    std::vector<json> expected = {click("bg", "Down", "Right", c.x, c.y), click("bg", "Up", "Right", c.x, c.y)};
    if (!c.menuEvent.is_null()) expected.push_back(c.menuEvent);
    EXPECT_TRUE(pumpUntil([&] { return ticker.finished() && read(*webview, "heard.length") == expected.size(); }, 20s))
        << "heard " << read(*webview, "heard") << "; the menu, called at "
        << std::to_string(called) << ":" << (seen.empty() ? " never shown" : seen)
        << (ticker.finished() ? "" : "; never seen settled") << "; taken:" << taken.text();
    EXPECT_TRUE(clicked);
    pumpFor(200ms);
    EXPECT_EQ(read(*webview, "heard"), json(expected));
    EXPECT_FALSE(menuShown());
    if (c.row < 0) {
      first = at;
    } else {
      EXPECT_EQ(at.x - first.x, 100);
      EXPECT_EQ(at.y - first.y, 60);
    }
  }
}

}  // namespace
}  // namespace plugins_browser
