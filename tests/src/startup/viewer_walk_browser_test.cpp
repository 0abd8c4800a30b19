// The viewer walking onto a picture that is slow to come, in the real Chromium: the picture's read
// is held in the program (deterministically, by a handler of the test's own asked before the
// program's), and the walk answers at once (name, position, the picture before leaves the stage),
// takes the next key meanwhile, and lets go of the read of the picture walked past. One program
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

#include <nlohmann/json.hpp>

#include "browser_helpers.h"
#include "src/codec-library.h"
#include "src/startup.h"
#include "src/thumbnail-cache.h"
#include "zrkwebview/http/handler-list.h"

namespace {

using namespace pel::test::pages;
using pel::test::makePicture;

void pressKey(const char* key) {
  evaluate("document.dispatchEvent(new KeyboardEvent('keydown', {key: " + json(key).dump() + "})); 1");
}

// Holds the viewer's picture of one file (its "/thumbnail" road; its header reads at once) until
// the test lets it go or the page aborts it; every other request passes as it would.
struct PictureHold {
  std::mutex mutex;
  std::condition_variable changed;
  std::string name;  // the held file's name ("" holds nothing)
  bool open = false;
  int waiting = 0;
  int aborted = 0;

  template <class Done>
  bool waitFor(Done done) {
    std::unique_lock<std::mutex> lock(mutex);
    return changed.wait_for(lock, 60s, done);
  }
};

PictureHold& pictureHold() {
  static PictureHold hold;
  return hold;
}

class HoldingThumbnailHandler : public http::HttpThumbnailHandler {
  VESK_DECLARE_CLASS(HoldingThumbnailHandler, http::HttpThumbnailHandler, "test")

 public:
  bool handleGet(http::HttpRequest* request, http::HttpResponseConnection* connection) override {
    PictureHold& hold = pictureHold();
    {
      std::unique_lock<std::mutex> lock(hold.mutex);
      if (!hold.name.empty() && request->uri().find("%252F" + hold.name + "&") != std::string::npos) {
        ++hold.waiting;
        hold.changed.notify_all();
        while (!hold.open && !request->isCancelled()) hold.changed.wait_for(lock, 20ms);
        if (!hold.open) ++hold.aborted;
        --hold.waiting;
        hold.changed.notify_all();
      }
    }
    return http::HttpThumbnailHandler::handleGet(request, connection);
  }
};

TEST(StartupViewerWalkBrowser, AWalkOntoAPictureStillBeingReadAnswersAtOnceAndTakesTheNextKey) {
  std::string folder = "/tmp/pel-slow-XXXXXX";
  ASSERT_TRUE(pel::test::makeRunFolders(folder));
  const std::string pics = folder + "/pics";
  fs::create_directory(pics);
  makePicture(pics + "/1.png", 120, 80);
  makePicture(pics + "/2.png", 140, 90);
  makePicture(pics + "/3.png", 160, 100);
  makePicture(pics + "/4.png", 90, 60);
  // Asked before the program registers its own handlers: the holding one is asked first.
  http::HandlerWrapper(std::make_shared<HoldingThumbnailHandler>(), true);
  PictureHold& hold = pictureHold();
  {
    std::lock_guard<std::mutex> lock(hold.mutex);
    hold.name = "2.png";
  }

  bool held = false;
  std::string onSlow;
  std::string afterKey;
  bool aborted = false;
  std::thread driver([&] {
    waitForValue(kState, {"\"loaded\"", "\"error\""}, 90s);
    // The look ahead asks for 2.png's picture once 1.png came: it is held.
    held = hold.waitFor([&] { return hold.waiting > 0; });
    pressKey("ArrowRight");
    // At once: the name and the position of 2.png, and 1.png no longer on the stage.
    onSlow = waitForValue("[document.getElementById('position').textContent, document.body.dataset.state,"
                          " document.body.dataset.file.split('/').pop(),"
                          " getComputedStyle(document.getElementById('image')).visibility].join(' ')",
                          {"\"2 / 4 loading 2.png hidden\""}, 20s);
    pressKey("ArrowRight");
    afterKey = waitForValue("[document.getElementById('position').textContent, document.body.dataset.state,"
                            " document.body.dataset.file.split('/').pop(), document.body.dataset.width,"
                            " getComputedStyle(document.getElementById('image')).visibility].join(' ')",
                            {"\"3 / 4 loaded 3.png 160 visible\""}, 30s);
    // The picture of 2.png, walked past before it came, is no longer asked for.
    aborted = hold.waitFor([&] { return hold.aborted > 0; });
    {
      std::lock_guard<std::mutex> lock(hold.mutex);
      hold.open = true;
      hold.name.clear();
      hold.changed.notify_all();
    }
    zrk::App::instance()->quit(0);
  });
  const int code = pel::test::runProgram({"pelmora", "-view", pics + "/1.png"});
  driver.join();
  EXPECT_EQ(code, 0);
  EXPECT_TRUE(held) << "2.png's picture was never asked for";
  EXPECT_EQ(onSlow, "\"2 / 4 loading 2.png hidden\"");
  EXPECT_EQ(afterKey, "\"3 / 4 loaded 3.png 160 visible\"");
  EXPECT_TRUE(aborted) << "the read of the picture walked past went on";
  if (auto env = zrk::currentWebEnvironment()) env->close();
  std::error_code ignored;
  fs::remove_all(folder, ignored);
}

}  // namespace
