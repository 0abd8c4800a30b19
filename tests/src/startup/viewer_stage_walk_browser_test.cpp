// The viewer's stage is never empty, in the real Chromium: a quick walk with `1` pressed on each
// picture, whose pictures and tiles are held in the program (by handlers of the test's own, asked
// before the program's), shows in every frame the picture's thumbnail as the folder grid keeps it
// (or its tiles, or its picture), or says why a file cannot be shown; the reads of the pictures
// walked past are given up (the program sees their requests cancelled); once let go, the last
// picture's tiles at 1:1 come. One program run per process, so a file of its own.
#include <unistd.h>

#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include <Poco/URI.h>

#include "browser_helpers.h"
#include "src/getimage-handler.h"
#include "src/thumbnail-cache.h"
#include "support/http_fakes.h"
#include "viewer_tiles_pattern.h"
#include "zrkwebview/http/handler-list.h"

namespace {

using namespace pel::test::pages;
using namespace pel::test::tiles;

// Holds the fitted pictures and the tiles of the files whose names begin with "held-" until the
// test lets them go or the page gives them up; counts those given up by kind.
struct Hold {
  std::mutex mutex;
  std::condition_variable changed;
  bool open = false;
  std::map<std::string, int> waiting;    // "picture" or "tile" + the file's name -> requests held
  std::map<std::string, int> cancelled;  // the same, given up by the page

  static std::string fileOf(const std::string& uri) {
    const size_t at = uri.find("held-");
    if (at == std::string::npos) return "";
    const size_t end = uri.find_first_of("&%", at);
    return uri.substr(at, end == std::string::npos ? std::string::npos : end - at);
  }

  void pass(http::HttpRequest* request, const std::string& kind) {
    const std::string file = fileOf(request->uri());
    if (file.empty()) return;
    std::unique_lock<std::mutex> lock(mutex);
    const std::string key = kind + " " + file;
    ++waiting[key];
    changed.notify_all();
    while (!open && !request->isCancelled()) changed.wait_for(lock, 20ms);
    if (!open) ++cancelled[key];
    --waiting[key];
    changed.notify_all();
  }
  template <class Done>
  bool waitFor(Done done) {
    std::unique_lock<std::mutex> lock(mutex);
    return changed.wait_for(lock, 30s, done);
  }
  void release() {
    std::lock_guard<std::mutex> lock(mutex);
    open = true;
    changed.notify_all();
  }
};

Hold& hold() {
  static Hold h;
  return h;
}

class HoldingPictureHandler : public http::HttpThumbnailHandler {
  VESK_DECLARE_CLASS(HoldingPictureHandler, http::HttpThumbnailHandler, "test")

 public:
  bool handleGet(http::HttpRequest* request, http::HttpResponseConnection* connection) override {
    // The viewer's pictures are made for it alone ("nocache"); the grid's thumbnails pass.
    if (request->uri().find("nocache") != std::string::npos) hold().pass(request, "picture");
    return http::HttpThumbnailHandler::handleGet(request, connection);
  }
};

class HoldingTileHandler : public http::HttpGetImageHandler {
  VESK_DECLARE_CLASS(HoldingTileHandler, http::HttpGetImageHandler, "test")

 public:
  bool handleGet(http::HttpRequest* request, http::HttpResponseConnection* connection) override {
    if (request->uri().find("action=getregion") != std::string::npos) hold().pass(request, "tile");
    return http::HttpGetImageHandler::handleGet(request, connection);
  }
};

// Stores the thumbnail of `path` as the folder grid asks for it (its cell's size, PNG for a kind
// that may be see-through).
void storeGridThumbnail(const std::string& path, bool png) {
  std::string once, twice;
  Poco::URI::encode(path, "/?#&=+%", once);
  Poco::URI::encode(once, "/?#&=+%", twice);
  pel::test::FakeRequest request("GET", "https://app.local/thumbnail?path=" + twice +
                                            "&width=160&height=160&option=" + (png ? "3" : "1"));
  auto reply = http::HttpThumbnailHandler::answerGet(&request);
  ASSERT_TRUE(reply && reply->status() == 200) << path;
}

// Watches every frame of the page from now on: whether the stage shows something of the file
// shown (its picture, its tiles, or its thumbnail), else words (why it cannot be shown, or the
// sign that it is coming), else nothing; counted by file.
constexpr char kWatchFrames[] = R"JS((() => {
  window.stageFrames = {};
  const visible = (e) => e && !e.hidden && getComputedStyle(e).visibility !== 'hidden' && e.complete !== false &&
    (e.naturalWidth === undefined || e.naturalWidth > 0) && e.getBoundingClientRect().width > 0;
  const look = () => {
    const name = document.body.dataset.file.split('/').pop();
    const counts = window.stageFrames[name] || (window.stageFrames[name] = { picture: 0, words: 0, nothing: 0, sign: 0 });
    const image = document.getElementById('image');
    const picture = (visible(image) && image.getAttribute('src')) || visible(document.getElementById('standin')) ||
      !document.getElementById('tiles').hidden;
    const sign = !document.getElementById('coming').hidden;
    const said = document.body.dataset.state === 'error' && document.getElementById('status').textContent.length > 0;
    if (picture) ++counts.picture; else if (said || sign) ++counts.words; else ++counts.nothing;
    if (sign) ++counts.sign;
    requestAnimationFrame(look);
  };
  requestAnimationFrame(look);
  return true;
})())JS";

TEST(StartupViewerStageWalkBrowser, AQuickWalkWithOneToOneNeverLeavesTheStageEmpty) {
  std::string folder = "/tmp/pel-stage-walk-XXXXXX";
  ASSERT_TRUE(pel::test::makeRunFolders(folder));
  const std::string first = folder + "/1.png";
  writePicture(first, 1200, 900, patternAt, "{}");
  writePicture(folder + "/2-held-a.tif", 1500, 1000, patternAt, "{}");
  writePicture(folder + "/3-held-b.jpg", 1400, 1000, patternAt, "{}");
  std::ofstream(folder + "/4-damaged.png") << "\x89PNG\r\n\x1a\n but nothing of a picture after it";
  // The folder grid showed them before.
  storeGridThumbnail(folder + "/2-held-a.tif", true);
  storeGridThumbnail(folder + "/3-held-b.jpg", false);
  http::HandlerWrapper(std::make_shared<HoldingPictureHandler>(), true);
  http::HandlerWrapper(std::make_shared<HoldingTileHandler>(), true);
  Hold& held = hold();

  std::string aheadThumbnails;
  std::string onLast;
  std::string tiles;
  std::string status;
  json frames;
  bool tilesHeld = false;
  bool walkedPastGivenUp = false;
  std::string damaged;
  std::thread driver([&] {
    // Each step waits for what comes of the one before; one that never comes ends the walk.
    [&] {
      waitForValue(kState, {"\"loaded\"", "\"error\""}, 90s);
      // The look ahead has the two neighbours' thumbnails (their pictures are held).
      aheadThumbnails = waitForValue("document.body.dataset.aheadThumbnails || ''", {"\"2\""}, 30s);
      if (aheadThumbnails != "\"2\"") return;
      evaluate(kWatchFrames);
      // Quickly: on to the first held picture, 1, on to the next, 1.
      evaluate("document.dispatchEvent(new KeyboardEvent('keydown', { key: 'ArrowRight' }));"
               "document.dispatchEvent(new KeyboardEvent('keydown', { key: '1' })); 1");
      tilesHeld = held.waitFor([&] { return held.waiting["tile held-a.tif"] > 0; });
      if (!tilesHeld) return;
      evaluate("document.dispatchEvent(new KeyboardEvent('keydown', { key: 'ArrowRight' }));"
               "document.dispatchEvent(new KeyboardEvent('keydown', { key: '1' })); 1");
      // What was asked for the picture walked past is given up, in the program too.
      walkedPastGivenUp = held.waitFor([&] {
        return held.cancelled["tile held-a.tif"] > 0 && held.cancelled["picture held-a.tif"] > 0 &&
               held.waiting["tile held-a.tif"] == 0 && held.waiting["picture held-a.tif"] == 0;
      });
      // The last one stays held a while (some frames), then comes.
      if (!held.waitFor([&] { return held.waiting["tile held-b.jpg"] > 0; })) return;
      waitForValue("(window.stageFrames['3-held-b.jpg'] || {}).picture > 30", {"true"}, 30s);
      held.release();
      onLast = waitForValue("document.body.dataset.scale + ' ' + document.body.dataset.state", {"\"1 loaded\""}, 60s);
      tiles = waitForValue("document.body.dataset.tiles", {"\"complete\"", "\"failed\""}, 60s);
      status = evaluate("document.getElementById('status').textContent");
      // A file that cannot be shown says why.
      pressKey("ArrowRight");
      damaged = waitForValue(kState, {"\"error\""}, 30s);
      waitForValue("(window.stageFrames['4-damaged.png'] || {}).words > 10", {"true"}, 30s);
    }();
    const std::string counted = evaluate("JSON.stringify(window.stageFrames || {})");
    if (!counted.empty()) frames = json::parse(json::parse(counted).get<std::string>(), nullptr, false);
    // Nothing stays held while the program ends.
    held.release();
    zrk::App::instance()->quit(0);
  });
  const int code = pel::test::runProgram({"pelmora", "-view", first});
  driver.join();
  EXPECT_EQ(code, 0);
  EXPECT_EQ(aheadThumbnails, "\"2\"") << "the look ahead never had the neighbours' thumbnails";
  EXPECT_TRUE(tilesHeld) << "the first held picture's tiles at 1:1 were never asked for";
  EXPECT_TRUE(walkedPastGivenUp) << "the reads of the picture walked past went on";
  EXPECT_EQ(onLast, "\"1 loaded\"") << "1, pressed before the picture was known, was lost";
  EXPECT_EQ(tiles, "\"complete\"") << status;
  EXPECT_EQ(damaged, "\"error\"");
  ASSERT_TRUE(frames.is_object());
  for (const std::string name : {"2-held-a.tif", "3-held-b.jpg"}) {
    SCOPED_TRACE(name);
    ASSERT_TRUE(frames.contains(name)) << frames.dump();
    // Its thumbnail from the first frame on, and the sign that more is coming.
    EXPECT_GT(frames[name]["picture"].get<int>(), 0);
    EXPECT_EQ(frames[name]["words"].get<int>(), 0) << frames.dump();
    EXPECT_EQ(frames[name]["nothing"].get<int>(), 0) << frames.dump();
    EXPECT_GT(frames[name]["sign"].get<int>(), 0) << frames.dump();
  }
  ASSERT_TRUE(frames.contains("4-damaged.png")) << frames.dump();
  EXPECT_EQ(frames["4-damaged.png"]["nothing"].get<int>(), 0) << frames.dump();
  if (auto env = zrk::currentWebEnvironment()) env->close();
  std::error_code ignored;
  std::filesystem::remove_all(folder, ignored);
}

}  // namespace
