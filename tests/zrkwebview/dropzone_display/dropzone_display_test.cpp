// A drop zone of a page on a desktop: another program's drag (XDND) of a file onto the zone of a
// page shown in a browser app window reaches the page as its drop-zone event, with the file's
// real path; a drop beside the zone reaches no zone, and nothing navigates or opens.
#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include "desk/display/app_windows.h"
#include "desk/display/backend.h"
#include "desk/web/app_window.h"
#include "zrkwebview/page-input/app-window-input.h"
#include "zrkwebview/plugins_browser/plugins_browser.h"
#include "desk/x11/xvfb_server.h"

// Xlib's macros come last.
#include "desk/x11/xdnd_source.h"

namespace {

namespace fs = std::filesystem;
using plugins_browser::json;
using plugins_browser::page;
using pel::chromium::pumpFor;
using pel::chromium::pumpUntil;
using namespace std::chrono_literals;

const char* const kZoneBody =
    "<div id=drop style='position:absolute;left:100px;top:100px;width:100px;height:50px'></div>";
const char* const kZoneScript = R"JS(
window.drops = [];
window.zone = (command, payload) => window.__zrk_internals__.invoke("plugin:dropzone|" + command, payload);
window.startListening = () => __zrk__.webview.getCurrent().listen("zrk://dropzone", e => drops.push(e.payload))
    .then(unlisten => { window.stopListening = unlisten; });
)JS";

class DropZoneOnDisplay : public plugins_browser::PluginsBrowserTest {
 protected:
  static void SetUpTestSuite() {
    server_ = new pel_test::XvfbServer();
    std::string error;
    if (!server_->start(error) || !server_->startWindowManager(error)) {
      failure_ = "no display: " + error;
      return;
    }
    ::setenv("DISPLAY", server_->display().c_str(), 1);
    if (!desk::display::startBackend(desk::display::chooseBackend(server_->display().c_str(), nullptr), error)) {
      failure_ = "no display backend: " + error;
      return;
    }
    // As the program starts on a display: every webview is a browser app window, and what the
    // user drops there reaches the window's drop target.
    host_ = desk::display::AppWindows::start(desk::display::activeConnection());
    desk::web::setAppWindowHost(host_);
    zrk::installAppWindowInput(host_);
    PluginsBrowserTest::SetUpTestSuite();
  }
  static void TearDownTestSuite() {
    if (host_) PluginsBrowserTest::TearDownTestSuite();
    zrk::installAppWindowInput(nullptr);
    desk::web::setAppWindowHost(nullptr);
    if (host_) host_->stop();
    host_.reset();
    desk::display::stopBackend();
    delete server_;
    server_ = nullptr;
  }
  void SetUp() override { ASSERT_TRUE(failure_.empty()) << failure_; }

  // A window of the program's kind (its page draws its own title bar), at (x, y) in 400x300,
  // showing `html`; its webview once the page's script ran.
  std::shared_ptr<zrk::ZrkWebview> openFrameless(const std::string& label, const std::string& html, int x, int y) {
    BundleStore::put("tests/" + label + ".w", html);
    zrk::WindowOptions options;
    options.x = x;
    options.y = y;
    options.width = 400;
    options.height = 300;
    options.hiddenTitle = true;
    window_ = zrk::createWindow(zrk::App::instance().get(), label,
                                std::string("https://") + zrk::kAppDomain + "/tests/" + label + ".w", options);
    if (!window_) return nullptr;
    opened_.push_back(window_);
    std::shared_ptr<zrk::ZrkWebview> webview;
    pumpUntil([&] {
      webview = std::dynamic_pointer_cast<zrk::ZrkWebview>(window_->findWebview("main_webview"));
      return webview && webview->evaluateScriptSync("window.pageReady === true && !!window.__zrk__") == "true";
    });
    if (webview && webview->evaluateScriptSync("window.pageReady === true") != "true") return nullptr;
    desk::ShowWindow(window_->nativeHandle(), desk::SW_SHOW);
    return webview;
  }
  void TearDown() override {
    for (auto& window : opened_) {
      if (window && desk::IsWindow(window->nativeHandle())) window->destroy();
    }
    opened_.clear();
    window_.reset();
    PluginsBrowserTest::TearDown();
  }

  static inline pel_test::XvfbServer* server_ = nullptr;
  static inline std::shared_ptr<desk::display::AppWindows> host_;
  static inline std::string failure_;
  std::shared_ptr<zrk::Window> window_;  // the last one opened
  std::vector<std::shared_ptr<zrk::Window>> opened_;
};

TEST_F(DropZoneOnDisplay, AFileDraggedFromAnotherProgramOntoAZoneReachesThePageWithItsPath) {
  auto a = openFrameless("xdnd", page(kZoneBody, kZoneScript), 60, 80);
  ASSERT_TRUE(a);
  await(*a, "startListening().then(() => null)");
  EXPECT_EQ(await(*a, "zone('add', {id: 'z1', selector: '#drop', filter: {exts: ['png']}})"), "");
  const fs::path png = fs::path(folder()) / "dropped picture.png";
  std::ofstream(png) << "\x89PNG";

  // The browser window that shows the page, and where the page's (150, 125) is on the screen.
  unsigned long xid = 0;
  ASSERT_TRUE(pumpUntil([&] { return (xid = host_->xWindowOf(window_->nativeHandle())) != 0; }, 30s));
  Display* d = XOpenDisplay(server_->display().c_str());
  ASSERT_NE(d, nullptr);
  auto screenOf = [&](int px, int py) {
    int x = 0, y = 0;
    Window child = 0;
    XTranslateCoordinates(d, xid, DefaultRootWindow(d), px, py, &x, &y, &child);
    return std::pair{x, y};
  };
  auto viewable = [&] {
    XWindowAttributes at{};
    return XGetWindowAttributes(d, xid, &at) && at.map_state == IsViewable;
  };
  ASSERT_TRUE(pumpUntil(viewable, 30s));

  // On the zone: the page hears the zone's event with the file's real path and the point.
  auto [zx, zy] = screenOf(150, 125);
  pel_test::XdndSource onZone{server_->display(), png.string()};
  ASSERT_TRUE(onZone.drag(xid, zx, zy, [] { pumpFor(5ms); })) << "the browser did not take part in the drag";
  EXPECT_TRUE(onZone.accepted);
  ASSERT_TRUE(pumpUntil([&] { return !read(*a, "drops").empty(); }, 20s));
  const json first = read(*a, "drops");
  ASSERT_EQ(first.size(), 1u) << first.dump();
  EXPECT_EQ(first[0]["paths"], json::array({png.string()}));
  EXPECT_EQ(first[0]["targets"], json::array({"z1"}));
  // Where it was dropped, in the page's pixels (the browser rounds the drag's last position).
  EXPECT_NEAR(first[0].value("x", -100), 150, 3);
  EXPECT_NEAR(first[0].value("y", -100), 125, 3);

  // Beside the zone, then on it again: only the second reaches a zone (drops arrive in order).
  a->evaluateScriptSync("window.drops = []; 0");
  auto [bx, by] = screenOf(30, 30);
  pel_test::XdndSource beside{server_->display(), png.string()};
  beside.drag(xid, bx, by, [] { pumpFor(5ms); });
  pel_test::XdndSource again{server_->display(), png.string()};
  ASSERT_TRUE(again.drag(xid, zx, zy, [] { pumpFor(5ms); }));
  ASSERT_TRUE(pumpUntil([&] { return !read(*a, "drops").empty(); }, 20s));
  const json drops = read(*a, "drops");
  ASSERT_EQ(drops.size(), 1u) << drops.dump();
  EXPECT_EQ(drops[0]["targets"], json::array({"z1"}));

  // Nothing navigated, and the browser shows no window of its own.
  EXPECT_EQ(read(*a, "location.pathname"), "/tests/xdnd.w");
  EXPECT_EQ(read(*a, "typeof window.zone"), "function");
  XCloseDisplay(d);
}

// A display and a browser of their own: the browser ends with the last window a test closed.
class DropZoneWindowsOnDisplay : public DropZoneOnDisplay {};

// Every window's first webview bears the same label: closing one window leaves the zones of the
// others hearing their drops, and the source is told the drop was taken. A drop on a zone that no
// listener of the page hears is refused to its source, never reported copied.
TEST_F(DropZoneWindowsOnDisplay, AWindowTakesDropsAfterAnotherClosedAndRefusesDropsNobodyHears) {
  auto viewer = openFrameless("viewer", page(kZoneBody, kZoneScript), 500, 80);
  ASSERT_TRUE(viewer);
  auto viewerWindow = window_;
  auto browser = openFrameless("browser", page(kZoneBody, kZoneScript), 60, 80);
  ASSERT_TRUE(browser);
  for (auto* p : {viewer.get(), browser.get()}) {
    await(*p, "startListening().then(() => null)");
    EXPECT_EQ(await(*p, "zone('add', {id: 'z1', selector: '#drop'})"), "");
  }
  const fs::path png = fs::path(folder()) / "after close.png";
  std::ofstream(png) << "\x89PNG";
  unsigned long xid = 0;
  ASSERT_TRUE(pumpUntil([&] { return (xid = host_->xWindowOf(window_->nativeHandle())) != 0; }, 30s));
  Display* d = XOpenDisplay(server_->display().c_str());
  ASSERT_NE(d, nullptr);
  auto viewable = [&] {
    XWindowAttributes at{};
    return XGetWindowAttributes(d, xid, &at) && at.map_state == IsViewable;
  };
  ASSERT_TRUE(pumpUntil(viewable, 30s));
  int zx = 0, zy = 0;
  Window child = 0;
  XTranslateCoordinates(d, xid, DefaultRootWindow(d), 150, 125, &zx, &zy, &child);
  XCloseDisplay(d);

  viewerWindow->destroy();
  ASSERT_TRUE(pumpUntil([&] { return !desk::IsWindow(viewerWindow->nativeHandle()); }, 20s));
  pel_test::XdndSource afterClose{server_->display(), png.string()};
  ASSERT_TRUE(afterClose.drag(xid, zx, zy, [] { pumpFor(5ms); }));
  EXPECT_TRUE(afterClose.accepted);
  EXPECT_TRUE(afterClose.taken);
  ASSERT_TRUE(pumpUntil([&] { return !read(*browser, "drops").empty(); }, 20s));
  EXPECT_EQ(read(*browser, "drops")[0]["paths"], json::array({png.string()}));

  // The zone stays, its page stops listening: the drop reaches nobody, and the source hears so.
  await(*browser, "stopListening().then(() => null)");
  browser->evaluateScriptSync("window.drops = []; 0");
  pel_test::XdndSource unheard{server_->display(), png.string()};
  ASSERT_TRUE(unheard.drag(xid, zx, zy, [] { pumpFor(5ms); }));
  EXPECT_TRUE(unheard.finished);
  EXPECT_FALSE(unheard.taken);
}

}  // namespace
