// A file named with a byte that is no UTF-8 ("x" 0xFF ".png") beside its twin named with a real
// U+FFFD ("x\uFFFD.png"), in the real program and Chromium, started as `pelmora FOLDER`: through
// the pages' own roads each leads to its own file. The grid lists both, shown alike but each with
// its own thumbnail; the viewer opens each, shows its own picture and size and passes both when
// walking; the properties show the name as a person reads it; the path copied is that text; and
// Delete in the grid moves exactly the one chosen to the trash.
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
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

using json = nlohmann::json;
using namespace std::chrono_literals;

namespace {

namespace fs = std::filesystem;
using pel::test::evaluate;
using pel::test::waitForValue;

// A w by h picture of one colour.
void solid(const std::string& path, int w, int h, int r, int g, int b) {
  std::vector<unsigned char> pixels(static_cast<size_t>(w) * h * 3);
  for (size_t i = 0; i < pixels.size(); i += 3) {
    pixels[i] = static_cast<unsigned char>(r);
    pixels[i + 1] = static_cast<unsigned char>(g);
    pixels[i + 2] = static_cast<unsigned char>(b);
  }
  const std::string spec =
      json{{"width", w}, {"height", h}, {"nchannels", 3}, {"format", "uint8"}}.dump();
  auto& codec = zrk::CodecLibrary::instance();
  ASSERT_TRUE(codec.outputImage(path.c_str(), spec.c_str(), pixels.data(),
                                static_cast<int32_t>(pixels.size()), "{}"))
      << codec.getLastError();
}

// The red share of the middle of each thumbnail in the window's capture, by grid index.
std::map<int, int> thumbnailReds(const std::string& png, const json& boxes,
                                 const std::string& scratch) {
  std::map<int, int> out;
  const std::string shot = scratch + "/grid.png";
  { std::ofstream(shot, std::ios::binary) << png; }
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
    const int x = static_cast<int>(box["x"].get<double>());
    const int y = static_cast<int>(box["y"].get<double>());
    if (x < 0 || y < 0 || x >= width || y >= height) continue;
    out[box["i"].get<int>()] = rgba[(static_cast<size_t>(y) * width + x) * 4];
  }
  codec.freeResource(rgba);
  return out;
}

std::string key(const std::string& name, const std::string& extra = "") {
  return "document.dispatchEvent(new KeyboardEvent('keydown', {key: '" + name + "'" + extra +
         "})); 1";
}

TEST(StartupNamesBrowser, ANameThatIsNoUtf8AndItsTwinEachLeadToTheirOwnFile) {
  std::string folder = "/tmp/pel-names-XXXXXX";
  ASSERT_TRUE(pel::test::makeRunFolders(folder));
  ::setenv("XDG_CONFIG_HOME", (folder + "/config").c_str(), 1);
  ThumbCache::reset();
  const std::string pics = folder + "/pics";
  fs::create_directories(pics);
  const std::string bytesFile = pics + "/x\xFF.png";            // red, 300 x 200
  const std::string twinFile = pics + "/x\xEF\xBF\xBD.png";     // blue, 200 x 300
  const std::string bytesText = pics + "/x\xEE\xBF\xBF.png";    // the page's text of the first
  solid(pics + "/a.png", 90, 60, 0, 200, 0);
  solid(bytesFile, 300, 200, 230, 0, 0);
  solid(twinFile, 200, 300, 0, 0, 230);
  solid(pics + "/z.png", 100, 100, 0, 200, 0);

  std::string items, shown, boxes, png, opened, viewerTitle, viewerName, copied, properties,
      afterDelete;
  std::vector<std::string> walk;  // the viewer's file and picture width at each step
  std::string step = "listed";
  std::thread driver([&] {
    auto at = [&](const char* name) {
      step = name;
      std::fprintf(stderr, "drive: %s\n", name);
    };
    waitForValue("document.body.dataset.folder || ''", {json(pics).dump().c_str()}, 90s);
    at("names");
    waitForValue("Pelmora.browser.grid.items.length", {"4"}, 20s);
    items = evaluate("JSON.stringify(Pelmora.browser.grid.items.map(i => i.path))");
    shown = evaluate("JSON.stringify([...document.querySelectorAll('.cell')]"
                     ".sort((a, b) => a.dataset.index - b.dataset.index)"
                     ".map(c => [c.querySelector('.name').textContent, c.dataset.tip]))");
    at("thumbnails");
    waitForValue("document.body.dataset.thumbs || ''", {"\"4\""}, 30s);
    boxes = evaluate(
        "JSON.stringify([...document.querySelectorAll('.cell img')].map(img => {"
        " const r = img.getBoundingClientRect(), d = window.devicePixelRatio || 1;"
        " return {i: Number(img.closest('.cell').dataset.index),"
        " x: (r.left + r.width / 2) * d, y: (r.top + r.height / 2) * d}; }))");
    png = pel::test::capture();
    at("viewer");
    // The first of the twins in the grid's order: Enter opens it in a viewer.
    evaluate("Pelmora.browser.grid.selectIndex(1); 1");
    evaluate(key("Enter"));
    opened = waitForValue("document.body.dataset.opened || ''", {"\"viewer_1\""}, 20s);
    // What the viewer shows once it has shown another file than `before`.
    auto shownAfter = [&](const std::string& before) {
      waitForValue("document.body && document.body.dataset.state === 'loaded' &&"
                   " document.body.dataset.file !== " + json(before).dump() + " ? 'shown' : ''",
                   {"\"shown\""}, 60s, "viewer_1");
      return evaluate("JSON.stringify([document.body.dataset.file, document.body.dataset.width])",
                      "viewer_1");
    };
    walk.push_back(shownAfter(""));
    viewerTitle = evaluate("document.title", "viewer_1");
    viewerName = evaluate("document.getElementById('name').textContent", "viewer_1");
    at("copy the path");
    evaluate(key("C", ", ctrlKey: true, shiftKey: true"), "viewer_1");
    waitForValue("document.getElementById('status').textContent", {"\"The path was copied.\""},
                 20s, "viewer_1");
    evaluate("Pelmora.plugin('clipboard', 'get_text', {}).then(t => document.body.dataset.clip ="
             " t.text); 1", "viewer_1");
    waitForValue("document.body.dataset.clip !== undefined ? 'read' : ''", {"\"read\""}, 20s,
                 "viewer_1");
    copied = evaluate("document.body.dataset.clip", "viewer_1");
    at("properties");
    evaluate(key("i"), "viewer_1");
    const std::string rows = "[...document.querySelectorAll('#properties table tr')]"
                             ".map(r => r.textContent)";
    waitForValue(rows + ".some(t => t.startsWith('Name')) ? 'filled' : ''", {"\"filled\""}, 20s,
                 "viewer_1");
    properties = evaluate("JSON.stringify(" + rows + ")", "viewer_1");
    at("walk");
    for (int i = 0; i < 2; ++i) {
      const std::string before = json::parse(json::parse(walk.back()).get<std::string>())[0];
      evaluate("document.body.dataset.state = 'walking'; " + key("ArrowRight"), "viewer_1");
      walk.push_back(shownAfter(before));
    }
    at("trash");
    evaluate("window.confirm = () => true; Pelmora.browser.grid.selectIndex(" +
             std::string("Pelmora.browser.grid.items.findIndex(i => i.path === ") +
             json(bytesText).dump() + ")); 1");
    evaluate(key("Delete"));
    afterDelete = waitForValue("JSON.stringify(Pelmora.browser.grid.items.map(i => i.path))",
                               {json(json(std::vector<std::string>{pics + "/a.png", twinFile,
                                                                   pics + "/z.png"})
                                         .dump())
                                    .dump()
                                    .c_str()},
                               20s);
    at("done");
    zrk::App::instance()->quit(0);
  });
  const int code = pel::test::runProgram({"pelmora", pics}, pel::test::PagesRead::ThisCommandLine);
  driver.join();
  EXPECT_EQ(code, 0);
  EXPECT_EQ(step, "done");

  // Both listed, each by its own text; both shown as a person reads them.
  ASSERT_FALSE(items.empty());
  const std::vector<std::string> order = json::parse(json::parse(items).get<std::string>());
  ASSERT_EQ(order.size(), 4u) << items;
  EXPECT_EQ(order.front(), pics + "/a.png");
  EXPECT_EQ(order.back(), pics + "/z.png");
  EXPECT_TRUE((order[1] == bytesText && order[2] == twinFile) ||
              (order[1] == twinFile && order[2] == bytesText))
      << items;
  const std::string twinName = "x\xEF\xBF\xBD.png";
  EXPECT_EQ(shown, json(json::array({json::array({"a.png", "a.png"}),
                                     json::array({twinName, twinName}),
                                     json::array({twinName, twinName}),
                                     json::array({"z.png", "z.png"})})
                            .dump())
                       .dump());

  // Each twin's thumbnail is its own picture: red for the byte's, blue for the other.
  ASSERT_FALSE(png.empty());
  const auto reds = thumbnailReds(png, json::parse(json::parse(boxes).get<std::string>()), folder);
  for (int i : {1, 2}) {
    ASSERT_TRUE(reds.count(i)) << i;
    if (order[static_cast<size_t>(i)] == bytesText) {
      EXPECT_GT(reds.at(i), 150) << "index " << i;
    } else {
      EXPECT_LT(reds.at(i), 80) << "index " << i;
    }
  }

  // The viewer shows the file chosen, then walks past both twins to the last picture.
  const std::map<std::string, std::string> widths = {
      {pics + "/a.png", "90"}, {bytesText, "300"}, {twinFile, "200"}, {pics + "/z.png", "100"}};
  EXPECT_EQ(opened, "\"viewer_1\"");
  ASSERT_EQ(walk.size(), 3u);
  for (size_t i = 0; i < walk.size(); ++i) {
    const std::string& file = order[i + 1];
    EXPECT_EQ(walk[i], json(json::array({file, widths.at(file)}).dump()).dump()) << "step " << i;
  }
  // Whichever twin it is, it reads alike.
  EXPECT_EQ(viewerTitle, json(twinName + " - Pelmora").dump());
  EXPECT_EQ(viewerName, json(twinName).dump());
  // The path copied is text: a byte that is no UTF-8 as U+FFFD.
  EXPECT_EQ(copied, json(pics + "/" + twinName).dump());
  ASSERT_FALSE(properties.empty());
  const std::vector<std::string> rows = json::parse(json::parse(properties).get<std::string>());
  EXPECT_NE(std::find(rows.begin(), rows.end(), "Name" + twinName), rows.end()) << properties;

  // Delete moved the chosen file, not its twin, to the trash.
  EXPECT_EQ(afterDelete, json(json(std::vector<std::string>{pics + "/a.png", twinFile,
                                                           pics + "/z.png"})
                                  .dump())
                             .dump());
  EXPECT_FALSE(fs::exists(bytesFile));
  EXPECT_TRUE(fs::exists(twinFile));
  EXPECT_TRUE(fs::exists(folder + "/data/Trash/files/x\xFF.png"));

  if (auto env = zrk::currentWebEnvironment()) env->close();
  ThumbCache::reset();
  std::error_code ignored;
  fs::remove_all(folder, ignored);
}

}  // namespace
