// The viewer on a large picture in the real Chromium, `1` pressed before the page knows the
// picture: the program shows the start's picture in the window's place at once, before the page
// has read the file's header, and a person zooms what they see. The header's read is held in the
// program (by a handler of the test's own, asked before the program's) until the key was pressed;
// the zoom then comes with the picture, and the middle shows the file's own pixels. One program
// run per process, so a file of its own.
#include <unistd.h>

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "browser_helpers.h"
#include "src/getimage-handler.h"
#include "src/startup.h"
#include "viewer_tiles_pattern.h"
#include "zrkwebview/http/handler-list.h"

namespace {

using namespace pel::test::pages;
using namespace pel::test::tiles;

// Holds "/getimage?action=info" of every file until the test lets it go or the page aborts it;
// every other request passes as it would.
struct InfoHold {
  std::mutex mutex;
  std::condition_variable changed;
  bool open = false;
  int waiting = 0;

  template <class Done>
  bool waitFor(Done done) {
    std::unique_lock<std::mutex> lock(mutex);
    return changed.wait_for(lock, 60s, done);
  }
  void release() {
    std::lock_guard<std::mutex> lock(mutex);
    open = true;
    changed.notify_all();
  }
};

InfoHold& infoHold() {
  static InfoHold hold;
  return hold;
}

class HoldingInfoHandler : public http::HttpGetImageHandler {
  VESK_DECLARE_CLASS(HoldingInfoHandler, http::HttpGetImageHandler, "test")

 public:
  bool handleGet(http::HttpRequest* request, http::HttpResponseConnection* connection) override {
    InfoHold& hold = infoHold();
    if (request->uri().find("action=info&") != std::string::npos) {
      std::unique_lock<std::mutex> lock(hold.mutex);
      ++hold.waiting;
      hold.changed.notify_all();
      while (!hold.open && !request->isCancelled()) hold.changed.wait_for(lock, 20ms);
      --hold.waiting;
    }
    return http::HttpGetImageHandler::handleGet(request, connection);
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
  InfoHold& hold = infoHold();

  bool held = false;
  std::string before;
  std::string tiles;
  std::string status;
  json seen;
  std::thread driver([&] {
    // The page has set its keys up and asked for the file's header: it knows no picture yet.
    held = hold.waitFor([&] { return hold.waiting > 0; });
    before = evaluate("document.body.dataset.width || 'none'");
    pressKey("1");
    hold.release();
    tiles = waitForValue("document.body.dataset.tiles || ''", {"\"complete\"", "\"failed\""}, 90s);
    status = evaluate("document.getElementById('status').textContent");
    seen = readMiddle();
    zrk::App::instance()->quit(0);
  });
  const int code = pel::test::runProgram({"pelmora", "-view", picture});
  hold.release();
  driver.join();
  EXPECT_EQ(code, 0);
  ASSERT_TRUE(held) << "the page never asked for the picture's header";
  EXPECT_EQ(before, "\"none\"") << "the page knew the picture before the key";
  ASSERT_EQ(tiles, "\"complete\"") << "the view's tiles never all came: " << status;
  expectOwnPixelsAtMiddle(seen, w, h);
  if (auto env = zrk::currentWebEnvironment()) env->close();
  std::error_code ignored;
  fs::remove_all(folder, ignored);
}

}  // namespace
