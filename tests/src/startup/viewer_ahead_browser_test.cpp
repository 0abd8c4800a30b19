// The viewer asks for its neighbours in a folder ahead of the key that shows them, in the real
// Chromium: a neighbour changed after its picture was made shows as it is now, not as it was
// asked for, and nothing the viewer shows is kept in the thumbnail cache (one program run per
// process, so a file of its own).
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "browser_helpers.h"
#include "src/codec-library.h"
#include "src/startup.h"
#include "src/thumbnail-cache.h"

namespace {

using namespace pel::test::pages;
using pel::test::makePicture;

TEST(StartupViewerBrowser, ANeighbourChangedAfterItWasAskedAheadShowsAsItIsNow) {
  std::string folder = "/tmp/pel-ahead-XXXXXX";
  ASSERT_TRUE(pel::test::makeRunFolders(folder));
  ThumbCache::reset();
  const std::string pics = folder + "/pics";
  fs::create_directory(pics);
  makePicture(pics + "/1.png", 120, 80);
  makePicture(pics + "/2.png", 160, 100);
  makePicture(pics + "/3.png", 90, 60);
  makePicture(pics + "/4.png", 100, 50);

  std::vector<std::string> sizes;
  bool askedAhead = false;
  std::string infoAskedLoaded;
  std::thread driver([&] {
    auto size = [] {
      return evaluate("document.body.dataset.file.split('/').pop() + ' ' +"
                      " document.body.dataset.width + 'x' + document.body.dataset.height");
    };
    auto key = [&](const char* name) {
      evaluate("document.body.dataset.state = 'walking'; document.dispatchEvent(new KeyboardEvent("
               "'keydown', {key: '" + std::string(name) + "'})); 1");
      waitForValue(kState, {"\"loaded\"", "\"error\""}, 20s);
      sizes.push_back(size());
    };
    waitForValue(kState, {"\"loaded\"", "\"error\""}, 90s);
    sizes.push_back(size());
    // The neighbours' pictures are made before any key.
    askedAhead = waitForValue("document.body.dataset.ahead || ''", {"\"2\""}, 30s) == "\"2\"";
    // From here each info request is noted with whether the shown picture had loaded: the
    // neighbours are asked for only once it has (their reads would take the processors from its
    // paint).
    evaluate("window.infoAskedLoaded = []; const given = window.fetch;"
             "window.fetch = function (url) {"
             "  if (String(url).includes('action=info'))"
             "    window.infoAskedLoaded.push(document.getElementById('image').complete);"
             "  return given.apply(this, arguments); }; 1");
    // 2 changes after its picture was made: another size, a later time.
    makePicture(pics + "/2.png", 200, 40);
    fs::last_write_time(pics + "/2.png", fs::last_write_time(pics + "/2.png") + 10s);
    key("ArrowRight");
    key("ArrowRight");
    key("ArrowLeft");
    // Each step's new neighbours were asked for (two, one and two), and 2's own info again.
    waitForValue("window.infoAskedLoaded.length >= 6", {"true"}, 30s);
    infoAskedLoaded = evaluate("JSON.stringify(window.infoAskedLoaded)");
    zrk::App::instance()->quit(0);
  });
  const int code = pel::test::runProgram({"pelmora", "-view", pics + "/1.png"});
  driver.join();
  EXPECT_EQ(code, 0);
  EXPECT_TRUE(askedAhead);
  // (Evaluated as a JSON text of a JSON text.)
  const json asked = json::parse(json::parse(infoAskedLoaded.empty() ? "\"[]\"" : infoAskedLoaded).get<std::string>());
  EXPECT_FALSE(asked.empty()) << infoAskedLoaded;
  for (const json& loaded : asked) EXPECT_TRUE(loaded.get<bool>()) << infoAskedLoaded;
  const std::vector<std::string> expected = {"1.png 120x80", "2.png 200x40", "3.png 90x60",
                                             "2.png 200x40"};
  ASSERT_EQ(sizes.size(), expected.size());
  for (size_t i = 0; i < sizes.size(); ++i) EXPECT_EQ(sizes[i], json(expected[i]).dump()) << "step " << i;

  // What the viewer showed and asked ahead was made for it alone: nothing of it is kept in the
  // thumbnail cache.
  for (const char* name : {"1.png", "2.png", "3.png", "4.png"}) {
    EXPECT_FALSE(ThumbCache::get(pics + "/" + name, 1, 1, 1)) << name;
  }
  if (auto env = zrk::currentWebEnvironment()) env->close();
  ThumbCache::reset();
  std::error_code ignored;
  fs::remove_all(folder, ignored);
}

}  // namespace
