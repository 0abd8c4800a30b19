// The viewer in the real Chromium, started on a file that is not there and then walked through a
// folder as a user would: files it cannot show (a text file named .jpg, a JPEG with nothing after
// its header, a file that is not there) say why in plain words, a cut-off JPEG shows the part it
// holds and says it is damaged, the walk goes on past them both ways, a picture zoomed out
// below the window's size sits centred, and a folder given instead of a file shows its first
// image (or says it holds none).
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "browser_helpers.h"
#include "src/codec-library.h"
#include "src/startup.h"

namespace {

using namespace pel::test::pages;
using pel::test::makePicture;

// What the viewer shows: state, name in the tool bar, status, whether Previous/Next work, and
// whether the picture's place is shown.
std::string seen() {
  return evaluate(
      "[document.body.dataset.state, document.getElementById('name').textContent,"
      " document.getElementById('status').textContent,"
      " !document.getElementById('previous').disabled, !document.getElementById('next').disabled,"
      " getComputedStyle(document.getElementById('image')).visibility]"
      ".join(' | ')");
}

TEST(StartupViewerBrowser, UnreadableFilesSayWhyAndTheWalkGoesOnBothWays) {
  std::string folder = "/tmp/pel-view-XXXXXX";
  ASSERT_TRUE(pel::test::makeRunFolders(folder));
  const std::string pics = folder + "/pics";
  fs::create_directory(pics);
  makePicture(pics + "/1 first.png", 120, 80);
  { std::ofstream(pics + "/2 text.jpg") << "this is only text, not a picture\n"; }
  makePicture(pics + "/3 cut.jpg", 640, 480);
  fs::resize_file(pics + "/3 cut.jpg", fs::file_size(pics + "/3 cut.jpg") / 3);
  {
    // A JPEG broken off where its picture's data begins: its header reads, nothing else does.
    makePicture(pics + "/4 header only.jpg", 64, 48);
    std::ifstream in(pics + "/4 header only.jpg", std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const size_t scan = bytes.find("\xFF\xDA");
    ASSERT_NE(scan, std::string::npos);
    fs::resize_file(pics + "/4 header only.jpg",
                    scan + 2 + (size_t(uint8_t(bytes[scan + 2])) << 8 | uint8_t(bytes[scan + 3])));
  }
  makePicture(pics + "/5 last.png", 90, 60);
  const std::string empty = folder + "/empty";
  fs::create_directory(empty);

  std::vector<std::string> walk;
  std::string centre;
  std::thread driver([&] {
    auto key = [&](const char* name) {
      evaluate("document.body.dataset.state = 'walking'; document.dispatchEvent(new KeyboardEvent("
               "'keydown', {key: '" + std::string(name) + "'})); 1");
      waitForValue(kState, {"\"loaded\"", "\"error\""}, 20s);
      walk.push_back(seen());
    };
    // Started on a file that is not there.
    waitForValue(kState, {"\"loaded\"", "\"error\""}, 90s);
    walk.push_back(seen());
    evaluate("document.body.dataset.state = 'walking'; location.href = 'viewer.w?file=' + "
             "Pelmora.encodePath(" + json(pics + "/1 first.png").dump() + "); 1");
    waitForValue(kState, {"\"loaded\"", "\"error\""}, 20s);
    walk.push_back(seen());
    // Zoomed out: smaller than the stage, centred in it (on whole pixels: half a pixel off where
    // the margins are odd).
    evaluate("document.getElementById('zoomOut').click(); 1");
    waitForValue("document.body.dataset.scale", {"\"0.8\""}, 20s);
    waitForValue(kState, {"\"loaded\""}, 20s);
    centre = evaluate(
        "(() => { const s = document.getElementById('stage').getBoundingClientRect();"
        " const i = document.getElementById('image').getBoundingClientRect();"
        " return Math.floor(Math.abs((i.left + i.right) - (s.left + s.right)) / 2) + ','"
        " + Math.floor(Math.abs((i.top + i.bottom) - (s.top + s.bottom)) / 2); })()");
    for (int i = 0; i < 4; ++i) key("ArrowRight");
    for (int i = 0; i < 4; ++i) key("ArrowLeft");
    // Started on a folder: its first image, or what is wrong when it holds none.
    for (const std::string& start : {pics, empty}) {
      evaluate("document.body.dataset.state = 'walking'; location.href = 'viewer.w?file=' + "
               "Pelmora.encodePath(" + json(start).dump() + "); 1");
      waitForValue(kState, {"\"loaded\"", "\"error\""}, 20s);
      walk.push_back(seen());
    }
    zrk::App::instance()->quit(0);
  });
  const int code = pel::test::runProgram({"pelmora", "-view", pics + "/gone.jpg"});
  driver.join();
  EXPECT_EQ(code, 0);

  EXPECT_EQ(centre, "\"0,0\"");
  const std::string cut = "loaded | 3 cut.jpg | 3 cut.jpg is damaged: only part of its picture could be read. | true | true | visible";
  const std::string headerOnly =
      "error | 4 header only.jpg | 4 header only.jpg is damaged: its picture cannot be read. | true | true | hidden";
  const std::string text = "error | 2 text.jpg | 2 text.jpg is not an image Pelmora can read. | true | true | hidden";
  const std::vector<std::string> expected = {
      "error | gone.jpg | There is no file " + pics + "/gone.jpg. | false | false | hidden",
      "loaded | 1 first.png |  | false | true | visible",
      text,
      cut,
      headerOnly,
      "loaded | 5 last.png |  | true | false | visible",
      headerOnly,
      cut,
      text,
      "loaded | 1 first.png |  | false | true | visible",
      "loaded | 1 first.png |  | false | true | visible",
      "error |  | The folder holds no images. | false | false | hidden",
  };
  ASSERT_EQ(walk.size(), expected.size());
  for (size_t i = 0; i < walk.size(); ++i) EXPECT_EQ(walk[i], json(expected[i]).dump()) << "step " << i;

  if (auto env = zrk::currentWebEnvironment()) env->close();
  std::error_code ignored;
  fs::remove_all(folder, ignored);
}

}  // namespace
