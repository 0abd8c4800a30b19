// The main window as a folder browser, in the real program and Chromium, started as `pelmora
// FOLDER`: the grid shows sub-folders first and each picture's thumbnail (its pixels looked at in
// the window's capture), keys move the selection and open a folder or a viewer, a picture added
// by another program appears, Delete moves the selection to the trash of a private XDG home, and
// a file dropped on the window opens in a viewer.
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "browser_helpers.h"
#include "desk/testing/test_services.h"
#include "src/codec-library.h"
#include "src/startup.h"
#include "src/thumbnail-cache.h"

namespace {

using namespace pel::test::pages;

struct Rgb {
  int r, g, b;
};

// A w by h picture of one colour.
void solid(const std::string& path, int w, int h, Rgb c) {
  std::vector<unsigned char> pixels(static_cast<size_t>(w) * h * 3);
  for (size_t i = 0; i < pixels.size(); i += 3) {
    pixels[i] = static_cast<unsigned char>(c.r);
    pixels[i + 1] = static_cast<unsigned char>(c.g);
    pixels[i + 2] = static_cast<unsigned char>(c.b);
  }
  const std::string spec = json{{"width", w}, {"height", h}, {"nchannels", 3}, {"format", "uint8"}}.dump();
  auto& codec = zrk::CodecLibrary::instance();
  ASSERT_TRUE(codec.outputImage(path.c_str(), spec.c_str(), pixels.data(), static_cast<int32_t>(pixels.size()), "{}"))
      << codec.getLastError();
}

// The colour at the middle of each shown thumbnail, from the window's capture: name -> colour.
std::map<std::string, Rgb> thumbnailColours(const std::string& png, const json& boxes, const std::string& scratch) {
  std::map<std::string, Rgb> out;
  const std::string shot = scratch + "/grid.png";
  std::ofstream(shot, std::ios::binary) << png;
  auto& codec = zrk::CodecLibrary::instance();
  int32_t length = 0;
  char* infoText = codec.getImageInfo(shot.c_str(), &length, 0, 0);
  if (infoText == nullptr) return out;
  const json info = json::parse(std::string(infoText, static_cast<size_t>(length)));
  codec.freeResource(infoText);
  const int width = info["width"], height = info["height"];
  unsigned char* rgba = codec.readImageRgba(shot.c_str(), &length, 0, 0, 0, 0, false);
  if (rgba == nullptr) return out;
  for (const json& box : boxes) {
    const int x = static_cast<int>(box["x"].get<double>()), y = static_cast<int>(box["y"].get<double>());
    if (x < 0 || y < 0 || x >= width || y >= height) continue;
    const unsigned char* p = rgba + (static_cast<size_t>(y) * width + x) * 4;
    out[box["name"].get<std::string>()] = Rgb{p[0], p[1], p[2]};
  }
  codec.freeResource(rgba);
  return out;
}

const char* const kNames = "JSON.stringify([...document.querySelectorAll('.cell')]"
                           ".sort((a, b) => a.dataset.index - b.dataset.index)"
                           ".map(c => c.querySelector('.name').textContent))";
const char* const kFocus = "Pelmora.browser.grid.focus";

std::string key(const std::string& name, const std::string& extra = "") {
  return "document.dispatchEvent(new KeyboardEvent('keydown', {key: '" + name + "'" + extra + "})); 1";
}

TEST(StartupFolderBrowser, AFolderShowsThumbnailsKeysMoveAndOpenChangesShowAndDeleteTrashes) {
  std::string folder = "/tmp/pel-browse-XXXXXX";
  ASSERT_TRUE(pel::test::makeRunFolders(folder));
  ::setenv("XDG_CONFIG_HOME", (folder + "/config").c_str(), 1);
  ThumbCache::reset();
  const std::string pics = folder + "/pics";
  fs::create_directories(pics + "/sub folder");
  solid(pics + "/1 red.png", 300, 200, {220, 0, 0});
  solid(pics + "/2 green.jpg", 200, 300, {0, 200, 0});
  solid(pics + "/10 blue.png", 240, 240, {0, 0, 220});
  solid(pics + "/sub folder/inside.png", 50, 50, {200, 200, 200});
  { std::ofstream(pics + "/notes.txt") << "not a picture\n"; }

  std::string names, png, boxes, afterDown, afterEnd, inside, back, opened, viewerFile, viewerTitle, added,
      afterDelete, dropped, droppedFile, gridSeen;
  std::string step = "listed";  // where the drive is, told as it goes and at the end
  auto at = [&](const char* name) {
    step = name;
    std::fprintf(stderr, "drive: %s\n", name);
  };
  // One deadline for the whole drive, well inside the test's time: a step that never comes ends
  // the drive with its name instead of reaching the test's timeout.
  const auto deadline = std::chrono::steady_clock::now() + 190s;
  auto wait = [&](const std::string& script, std::initializer_list<const char*> values, std::chrono::seconds limit,
                  const std::string& label = "mainwindow") {
    const auto rest = std::chrono::duration_cast<std::chrono::seconds>(deadline - std::chrono::steady_clock::now());
    return waitForValue(script, values, std::max(std::chrono::seconds(1), std::min(limit, rest)), label);
  };
  std::thread driver([&] {
    wait("document.body.dataset.folder || ''", {json(pics).dump().c_str()}, 90s);
    at("names");
    names = wait(kNames, {json(json::array({"sub folder", "1 red.png", "2 green.jpg", "10 blue.png"}).dump()).dump().c_str()}, 20s);
    gridSeen = evaluate("JSON.stringify([document.getElementById('grid').clientWidth,"
                        " document.getElementById('grid').clientHeight, Pelmora.browser.grid.items.length,"
                        " document.visibilityState, document.body.dataset.state])");
    at("thumbnails");
    wait("document.body.dataset.thumbs || ''", {"\"3\""}, 30s);
    boxes = evaluate("JSON.stringify([...document.querySelectorAll('.cell img')].map(i => {"
                     " const r = i.getBoundingClientRect(), d = window.devicePixelRatio || 1;"
                     " return {name: i.closest('.cell').dataset.tip, x: (r.left + r.width / 2) * d, y: (r.top + r.height / 2) * d}; }))");
    png = pel::test::capture();
    at("keys");
    // Keys: the first movement selects the first cell; Right, Down within the grid; End.
    evaluate(key("ArrowRight"));
    evaluate(key("ArrowRight"));
    afterDown = evaluate(kFocus);
    evaluate(key("End"));
    afterEnd = evaluate(kFocus);
    // Home, Enter: into the sub-folder; Backspace: back, the sub-folder selected.
    evaluate(key("Home") + ";" + key("Enter"));
    at("into the sub-folder");
    inside = wait("document.body.dataset.folder", {json(pics + "/sub folder").dump().c_str()}, 20s);
    wait(kNames, {"\"[\\\"inside.png\\\"]\""}, 20s);
    evaluate(key("Backspace"));
    at("back up");
    back = wait("document.body.dataset.folder", {json(pics).dump().c_str()}, 20s);
    wait(kFocus, {"0"}, 20s);
    // Enter on a picture: a viewer on it, named by it.
    evaluate(key("ArrowRight") + ";" + key("Enter"));
    at("viewer opened");
    opened = wait("document.body.dataset.opened || ''", {"\"viewer_1\""}, 20s);
    at("viewer loaded");
    viewerFile = wait("document.body && document.body.dataset.state === 'loaded' && document.body.dataset.file || ''",
                              {json(pics + "/1 red.png").dump().c_str()}, 60s, "viewer_1");
    viewerTitle = evaluate("document.title", "viewer_1");
    // Another program adds a picture: it shows without a reload.
    fs::copy_file(pics + "/1 red.png", pics + "/3 new.png");
    at("a file added");
    added = wait(kNames, {json(json::array({"sub folder", "1 red.png", "2 green.jpg", "3 new.png", "10 blue.png"}).dump()).dump().c_str()}, 20s);
    // Delete, answered yes: to the trash.
    evaluate("window.confirm = () => true; Pelmora.browser.grid.selectIndex(4); 1");
    evaluate(key("Delete"));
    at("deleted");
    afterDelete = wait(kNames, {json(json::array({"sub folder", "1 red.png", "2 green.jpg", "3 new.png"}).dump()).dump().c_str()}, 20s);
    // A file dropped on the window opens in a viewer.
    dispatch_async(dispatch_get_main_queue(), [pics] {
      if (auto window = zrk::App::instance()->findWindow("mainwindow")) {
        if (auto webview = std::dynamic_pointer_cast<zrk::ZrkWebview>(window->webviewAt(0))) {
          webview->emitDropEvent(webview->label(), {pics + "/2 green.jpg"}, {"page"}, desk::POINT{50, 50});
        }
      }
    });
    at("dropped");
    dropped = wait("document.body.dataset.opened || ''", {"\"viewer_2\""}, 20s);
    at("dropped file shown");
    droppedFile = wait("document.body && document.body.dataset.state === 'loaded' && document.body.dataset.file || ''",
                               {json(pics + "/2 green.jpg").dump().c_str()}, 60s, "viewer_2");
    at("done");
    zrk::App::instance()->quit(0);
  });
  const int code = pel::test::runProgram({"pelmora", pics}, pel::test::PagesRead::ThisCommandLine);
  driver.join();
  EXPECT_EQ(code, 0);
  EXPECT_EQ(step, "done");

  EXPECT_EQ(names, json(json::array({"sub folder", "1 red.png", "2 green.jpg", "10 blue.png"}).dump()).dump())
      << gridSeen;
  ASSERT_FALSE(png.empty());
  const auto colours = thumbnailColours(png, json::parse(json::parse(boxes).get<std::string>()), folder);
  const std::map<std::string, Rgb> expected = {
      {"1 red.png", {220, 0, 0}}, {"2 green.jpg", {0, 200, 0}}, {"10 blue.png", {0, 0, 220}}};
  for (const auto& [name, want] : expected) {
    EXPECT_TRUE(colours.count(name)) << name;
    if (!colours.count(name)) continue;
    const Rgb got = colours.at(name);
    EXPECT_NEAR(got.r, want.r, 40) << name;
    EXPECT_NEAR(got.g, want.g, 40) << name;
    EXPECT_NEAR(got.b, want.b, 40) << name;
  }
  EXPECT_EQ(afterDown, "1");
  EXPECT_EQ(afterEnd, "3");
  EXPECT_EQ(inside, json(pics + "/sub folder").dump());
  EXPECT_EQ(back, json(pics).dump());
  EXPECT_EQ(opened, "\"viewer_1\"");
  EXPECT_EQ(viewerFile, json(pics + "/1 red.png").dump());
  EXPECT_EQ(viewerTitle, "\"1 red.png - Pelmora\"");
  EXPECT_EQ(added, json(json::array({"sub folder", "1 red.png", "2 green.jpg", "3 new.png", "10 blue.png"}).dump()).dump());
  EXPECT_EQ(afterDelete, json(json::array({"sub folder", "1 red.png", "2 green.jpg", "3 new.png"}).dump()).dump());
  EXPECT_FALSE(fs::exists(pics + "/10 blue.png"));
  EXPECT_TRUE(fs::exists(folder + "/data/Trash/files/10 blue.png"));
  EXPECT_EQ(dropped, "\"viewer_2\"");
  EXPECT_EQ(droppedFile, json(pics + "/2 green.jpg").dump());

  if (auto env = zrk::currentWebEnvironment()) env->close();
  ThumbCache::reset();
  std::error_code ignored;
  fs::remove_all(folder, ignored);
}

}  // namespace
