// The webview plugin in the real Chromium: a second webview made by "create" loads its page out of
// a folder the app plugin added, shows its background colour, and is gone after "close".
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "desk/gfx/bitmap.h"
#include "desk/gfx/image_file.h"
#include "desk/window/window.h"
#include "support/chromium_suite.h"
#include "support/plugin_reply.h"
#include "zrkwebview/app/app.h"
#include "zrkwebview/http-plugins/app/app-plugin.h"
#include "zrkwebview/http-plugins/webview/webview-plugin.h"
#include "zrkwebview/http/http-responses.h"
#include "zrkwebview/webview/zrk-webview.h"
#include "zrkwebview/window/win-window.h"

using namespace std::chrono_literals;
using nlohmann::json;

namespace {

using pel::chromium::pumpFor;
using pel::chromium::pumpUntil;

// What a command answered: `none` when the plugin has no such command.
using Answer = pel::test::PluginReply;
using pel::test::replyOf;

// Each call uses a new plugin object, so what one command leaves for the next has to live in the
// window and its webviews, not in the plugin.
Answer webviewCall(const std::string& command, json body) {
  zrk::plugin::WebviewPlugin plugin;
  return replyOf(plugin.invoke(command, nullptr, nullptr, nullptr, body));
}

// The pixel of the webview's page at (x, y), as it is shown; nothing when it cannot be captured.
std::optional<desk::gfx::Argb> shownPixel(zrk::ZrkWebview& webview, int x, int y) {
  // No engine view, a failed capture and a point outside the picture all give nullopt, which a
  // polling caller treats as "not yet".
  auto view = webview.engineView();
  if (!view) return std::nullopt;
  bool done = false;
  std::string png;
  view->capturePng([&](desk::web::Result r, const std::string& bytes) {
    if (r == desk::web::Result::ok) png = bytes;
    done = true;
  });
  if (!pumpUntil([&] { return done; }, 30s) || png.empty()) return std::nullopt;
  auto bitmap = desk::gfx::decodeImage(reinterpret_cast<const uint8_t*>(png.data()), png.size());
  // Coordinates count from 0, so x equal to the width is already outside: in a picture 200 wide
  // the last column is 199.
  if (!bitmap || x >= bitmap->width() || y >= bitmap->height()) return std::nullopt;
  return bitmap->pixel(x, y);
}

class WebviewPluginChromiumTest : public ::testing::Test {
 protected:
  // Runs once for both tests. The suite is begun before its folder is read, and the webview maker
  // is installed before either test creates a window.
  static void SetUpTestSuite() {
    pel::chromium::Suite::begin("zrkwvplugin");
    folder = pel::chromium::Suite::folder();
    // The stream is a temporary, so the file is flushed and closed at the end of the statement and
    // the page is complete before a webview asks for it.
    std::ofstream(folder + "/main.html") << "<!doctype html><title>main</title><p>main</p>";
    std::ofstream(folder + "/side.html") << "<!doctype html><title>side</title>";
    zrk::installZrkWebviewMaker();
  }
  static void TearDownTestSuite() {
    pel::chromium::endApp();
    pel::chromium::Suite::end();
  }
  void TearDown() override {
    // The window is null when a test stopped before creating it, and its handle may already be
    // gone, so both are checked. The pumping afterwards gives work queued by the destruction time
    // to run before the next test.
    if (window && desk::IsWindow(window->nativeHandle())) window->destroy();
    pumpFor(50ms);
  }

  // The folder is shared by the suite, while googletest builds a new fixture, and so a new window
  // pointer, for each test.
  static inline std::string folder;
  std::shared_ptr<zrk::Window> window;
};

TEST_F(WebviewPluginChromiumTest, ASecondWebviewLoadsShowsItsColourAndCloses) {
  ASSERT_FALSE(folder.empty());
  zrk::plugin::AppPlugin app;
  // Maps the path /wvpages of the app's host to the folder, so base + "side.html" is answered from
  // folder/side.html. This has to succeed before the window is created, because its first page
  // already comes from there.
  ASSERT_EQ(replyOf(app.invoke("add_host_location", nullptr, nullptr, nullptr,
                               {{"location", "/wvpages"}, {"path", folder}}))
                .status,
            200);
  const std::string base = std::string("https://") + zrk::kAppDomain + "/wvpages/";
  zrk::WindowOptions options;
  options.width = 640;
  options.height = 480;
  window = zrk::createWindow(zrk::App::instance().get(), "main", base + "main.html", options);
  ASSERT_TRUE(window);

  const Answer made = webviewCall("create", {{"windowLabel", "main"},
                                             {"label", "side"},
                                             {"options", {{"url", base + "side.html"},
                                                          {"x", 0},
                                                          {"y", 0},
                                                          {"width", 200},
                                                          {"height", 150},
                                                          {"resizingMask", 0}}}});
  ASSERT_EQ(made.status, 200) << made.message;
  EXPECT_EQ(made.body, "\"side\"");
  std::shared_ptr<zrk::ZrkWebview> side;
  // Three stages have to be reached: the label resolves, the engine view exists, and the script
  // sees the page's own title. The result is JSON text, hence the quotes inside the expected
  // string. The title proves that side.html itself was loaded, not just that a webview exists.
  ASSERT_TRUE(pumpUntil([&] {
    side = std::dynamic_pointer_cast<zrk::ZrkWebview>(window->findWebview("side"));
    return side && side->engineView() && side->evaluateScriptSync("document.title") == "\"side\"";
  }));

  const json target = {{"windowLabel", "main"}, {"label", "side"}};
  // A copy, so that target stays a plain label pair for the calls that follow.
  json colour = target;
  colour["argb"] = -16744448;  // 0xFF008000, as a page's signed arithmetic gives it
  ASSERT_EQ(webviewCall("set_background_color", colour).message, "OK");
  // The same 32 bits read as unsigned: 4294967296 - 16744448 = 4278222848.
  EXPECT_EQ(webviewCall("get_background_color", target).body, "4278222848");
  std::optional<desk::gfx::Argb> pixel;
  // Setting the colour does not mean it is painted yet, so captures are repeated until it shows.
  // side.html sets no background of its own, and (20, 20) lies inside the 200 by 150 webview. On
  // failure the last pixel seen is printed, or 0 if there was none.
  EXPECT_TRUE(pumpUntil([&] {
    pixel = shownPixel(*side, 20, 20);
    return pixel && *pixel == desk::gfx::argb(255, 0, 128, 0);
  }, 30s)) << (pixel ? *pixel : 0u);

  EXPECT_EQ(webviewCall("close", target).body, "true");
  EXPECT_EQ(webviewCall("get_size", target).message, "the given label of webview was not found.");
  // Closing one webview must leave the window's first one in place.
  EXPECT_NE(window->findWebview("main_webview"), nullptr);
}

}  // namespace

namespace {

// A child webview placed by its creation options keeps that place and size, with the default
// resizing mask as with none, and follows the window by its mask afterwards.
TEST_F(WebviewPluginChromiumTest, AChildWebviewReportsThePlaceItWasCreatedAt) {
  zrk::WindowOptions options;
  options.width = 600;
  options.height = 450;
  window = zrk::createWindow(zrk::App::instance().get(), "main", "about:blank", options);
  ASSERT_TRUE(window);
  struct Case {
    const char* label;
    json mask;  // null: the default
  };
  const Case cases[] = {{"v1", nullptr}, {"v2", 0}, {"v3", 18}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    json made = {{"x", 10}, {"y", 20}, {"width", 200}, {"height", 100}, {"url", "about:blank"}};
    // For v1 the key is left out altogether, so the plugin's default mask applies; a JSON null is
    // not sent.
    if (!c.mask.is_null()) made["resizingMask"] = c.mask;
    const Answer created = webviewCall("create", {{"windowLabel", "main"}, {"label", c.label}, {"options", made}});
    ASSERT_EQ(created.status, 200) << created.message;
    std::shared_ptr<zrk::ZrkWebview> webview;
    ASSERT_TRUE(pumpUntil([&] {
      webview = std::dynamic_pointer_cast<zrk::ZrkWebview>(window->findWebview(c.label));
      return webview && webview->engineView();
    }));
    // The condition is never true, so this pumps for the full 200 ms. Late layout work would
    // otherwise go unnoticed and could still move the webview after the checks.
    pumpUntil([] { return false; }, 200ms);  // whatever the creation still queued has run
    const json target = {{"windowLabel", "main"}, {"label", c.label}};
    EXPECT_EQ(json::parse(webviewCall("get_position", target).body), json({{"x", 10}, {"y", 20}}));
    EXPECT_EQ(json::parse(webviewCall("get_size", target).body), json({{"width", 200}, {"height", 100}}));
  }
  // Mask 18 (width and height sizable): a wider window widens the webview by as much, in place.
  const desk::HWND hwnd = window->nativeHandle();
  desk::RECT frame{};
  desk::GetWindowRect(hwnd, &frame);
  // Because of SWP_NOMOVE the two zeros are ignored and the top left corner stays put. The sizes
  // are those of the whole frame; its borders do not change, so the inside grows by the same 100
  // and 50.
  desk::SetWindowPos(hwnd, nullptr, 0, 0, frame.right - frame.left + 100, frame.bottom - frame.top + 50,
                     desk::SWP_NOMOVE | desk::SWP_NOZORDER);
  pumpUntil([] { return false; }, 200ms);
  const json v3 = {{"windowLabel", "main"}, {"label", "v3"}};
  EXPECT_EQ(json::parse(webviewCall("get_position", v3).body), json({{"x", 10}, {"y", 20}}));
  // The growth is added to the created size: 200 + 100 = 300 and 100 + 50 = 150.
  EXPECT_EQ(json::parse(webviewCall("get_size", v3).body), json({{"width", 300}, {"height", 150}}));
  // Same window, same resize, but mask 0: v2 keeps its 200 by 100.
  const json v2 = {{"windowLabel", "main"}, {"label", "v2"}};
  EXPECT_EQ(json::parse(webviewCall("get_size", v2).body), json({{"width", 200}, {"height", 100}}));
}

}  // namespace
