// The viewer on a large picture in the real Chromium, `1` pressed before the page knows the
// picture: the program shows the start's picture in the window's place at once, before the page
// has read the file's header, and a person zooms what they see. The header's read is held in the
// program (by handlers of the test's own, asked before the program's) until the key was pressed,
// and the fitted picture's until the view's tiles came: the zoom comes with the header, the tiles
// do not wait for the fitted picture, and the middle shows the file's own pixels. One program run
// per process, so a file of its own.
#include <unistd.h>

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

#include "browser_helpers.h"
#include "src/getimage-handler.h"
#include "src/startup.h"
#include "src/thumbnail-cache.h"
#include "viewer_tiles_pattern.h"
#include "zrkwebview/http/handler-list.h"

namespace {

using namespace pel::test::pages;
using namespace pel::test::tiles;

// Holds the requests whose address holds `needle` until the test lets them go or the page aborts
// them; every other request passes as it would.
struct Hold {
  explicit Hold(std::string n) : needle(std::move(n)) {}
  const std::string needle;
  std::mutex mutex;
  std::condition_variable changed;
  bool open = false;
  int waiting = 0;

  void pass(http::HttpRequest* request) {
    if (request->uri().find(needle) == std::string::npos) return;
    std::unique_lock<std::mutex> lock(mutex);
    ++waiting;
    changed.notify_all();
    while (!open && !request->isCancelled()) changed.wait_for(lock, 20ms);
    --waiting;
  }
  bool waitForOne() {
    std::unique_lock<std::mutex> lock(mutex);
    return changed.wait_for(lock, 60s, [&] { return waiting > 0; });
  }
  void release() {
    std::lock_guard<std::mutex> lock(mutex);
    open = true;
    changed.notify_all();
  }
};

Hold& infoHold() {
  static Hold hold("/getimage?action=info&");
  return hold;
}

Hold& pictureHold() {
  static Hold hold("/thumbnail?");
  return hold;
}

class HoldingInfoHandler : public http::HttpGetImageHandler {
  VESK_DECLARE_CLASS(HoldingInfoHandler, http::HttpGetImageHandler, "test")

 public:
  bool handleGet(http::HttpRequest* request, http::HttpResponseConnection* connection) override {
    infoHold().pass(request);
    return http::HttpGetImageHandler::handleGet(request, connection);
  }
};

class HoldingPictureHandler : public http::HttpThumbnailHandler {
  VESK_DECLARE_CLASS(HoldingPictureHandler, http::HttpThumbnailHandler, "test")

 public:
  bool handleGet(http::HttpRequest* request, http::HttpResponseConnection* connection) override {
    pictureHold().pass(request);
    return http::HttpThumbnailHandler::handleGet(request, connection);
  }
};

TEST(StartupViewerTilesEarlyBrowser, OneToOneAskedBeforeThePageKnowsThePictureShowsTheFilesOwnPixels) {
  std::string folder = "/tmp/pel-tiles-early-XXXXXX";
  ASSERT_TRUE(pel::test::makeRunFolders(folder));
  // 25 million pixels: past what the viewer zooms whole.
  const int w = 5000;
  const int h = 5000;
  const std::string picture = folder + "/checker.png";
  writePattern(picture, w, h);
  http::HandlerWrapper(std::make_shared<HoldingInfoHandler>(), true);
  http::HandlerWrapper(std::make_shared<HoldingPictureHandler>(), true);
  Hold& info = infoHold();
  Hold& fitted = pictureHold();

  bool held = false;
  std::string before;
  bool fittedHeld = false;
  std::string tiles;
  std::string status;
  json seen;
  std::thread driver([&] {
    // The page has set its keys up and asked for the file's header: it knows no picture yet.
    held = info.waitForOne();
    before = evaluate("document.body.dataset.width || 'none'");
    pressKey("1");
    info.release();
    // The fitted picture is asked for, and held while the view's tiles come.
    fittedHeld = fitted.waitForOne();
    tiles = waitForValue("document.body.dataset.tiles || ''", {"\"complete\"", "\"failed\""}, 90s);
    status = evaluate("document.getElementById('status').textContent");
    seen = readMiddle();
    fitted.release();
    zrk::App::instance()->quit(0);
  });
  const int code = pel::test::runProgram({"pelmora", "-view", picture});
  info.release();
  fitted.release();
  driver.join();
  EXPECT_EQ(code, 0);
  ASSERT_TRUE(held) << "the page never asked for the picture's header";
  EXPECT_EQ(before, "\"none\"") << "the page knew the picture before the key";
  EXPECT_TRUE(fittedHeld) << "the fitted picture was never asked for";
  ASSERT_EQ(tiles, "\"complete\"") << "the view's tiles never all came: " << status;
  expectOwnPixelsAtMiddle(seen, w, h);
  if (auto env = zrk::currentWebEnvironment()) env->close();
  std::error_code ignored;
  fs::remove_all(folder, ignored);
}

}  // namespace
