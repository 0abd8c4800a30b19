// The viewer on a large picture in the real Chromium: at 1:1 a picture larger than an ordinary one
// shows the file's own pixels at the point looked at (its tiles, read as regions, not the fitted
// picture blown up). One program run per process, so a file of its own.
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include "browser_helpers.h"
#include "src/startup.h"
#include "viewer_tiles_pattern.h"

namespace {

using namespace pel::test::pages;
using namespace pel::test::tiles;

TEST(StartupViewerTilesBrowser, OneToOneOnALargePictureShowsTheFilesOwnPixelsWhereTheViewLooks) {
  std::string folder = "/tmp/pel-tiles-XXXXXX";
  ASSERT_TRUE(pel::test::makeRunFolders(folder));
  // 25 million pixels: past what the viewer zooms whole.
  const int w = 5000;
  const int h = 5000;
  const std::string picture = folder + "/checker.png";
  writePattern(picture, w, h);

  std::string width;
  std::string tiles;
  std::string status;
  json seen;
  std::thread driver([&] {
    waitForValue(kState, {"\"loaded\"", "\"error\""}, 90s);
    width = evaluate("document.body.dataset.width || ''");
    pressKey("1");
    tiles = waitForValue("document.body.dataset.tiles || ''", {"\"complete\"", "\"failed\""}, 90s);
    status = evaluate("document.getElementById('status').textContent");
    seen = readMiddle();
    zrk::App::instance()->quit(0);
  });
  const int code = pel::test::runProgram({"pelmora", "-view", picture});
  driver.join();
  EXPECT_EQ(code, 0);
  EXPECT_EQ(width, json(std::to_string(w)).dump());
  ASSERT_EQ(tiles, "\"complete\"") << "the view's tiles never all came: " << status;
  expectOwnPixelsAtMiddle(seen, w, h);
  if (auto env = zrk::currentWebEnvironment()) env->close();
  std::error_code ignored;
  fs::remove_all(folder, ignored);
}

}  // namespace
