// The editor in the real Chromium as a person uses it: a sequence of turns with undo and redo
// (buttons and keys) saved with Ctrl+S and compared pixel for pixel with ImageMagick's result of
// the same turns; a resize to fit, compared by size and PSNR with ImageMagick's; Save as through
// the save chooser into JPEG at quality 50 and then 95 (the option remembered, the quality in the
// files' quantisation tables), the editor going on with the file it wrote.
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "browser_helpers.h"
#include "editor_pictures.h"
#include "src/startup.h"

namespace {

using namespace pel::test::pages;
using pel::test::pressKey;

constexpr char kStatus[] = "document.getElementById('status').textContent";

TEST(StartupEditorSave, UndoRedoResizeAndSaveAsWithQuality) {
  std::string folder = "/tmp/pel-save-XXXXXX";
  ASSERT_TRUE(pel::test::makeRunFolders(folder));
  const std::string turned = folder + "/turn me.png";
  const std::string original = folder + "/original.png";
  const std::string big = folder + "/big.png";
  const std::string photo = folder + "/photo.png";
  pel::test::makeTestPicture(turned, 60, 40, 0);
  fs::copy_file(turned, original);
  pel::test::makeTestPicture(big, 600, 400, 0);
  fs::copy_file(big, folder + "/big original.png");
  pel::test::makeTestPicture(photo, 320, 240, 1);
  const std::string q50 = folder + "/at 50.jpg", q95 = folder + "/at 95.jpg";

  pel::test::ChooserAnswers choosers;
  choosers.install();
  std::vector<std::string> states, statuses;
  std::string titleEdited, titleSaved, sizeShown, rememberedQuality, titleAfterSaveAs, undoDisabled;
  std::thread driver([&] {
    auto step = [&](const std::string& action, const char* until) {
      if (!action.empty()) evaluate("document.body.dataset.state = ''; " + action);
      states.push_back(waitForValue(kState, {until, "\"error\""}));
      statuses.push_back(evaluate(kStatus));
    };
    auto click = [](const char* id) { return std::string("document.getElementById('") + id + "').click(); 1"; };
    step("", "\"loaded\"");
    // Turns: R, H, R; undo twice (R); redo with Ctrl+Y (R, H) and Ctrl+Shift+Z (R, H, R); V,
    // undone again: R, H, R is saved.
    for (const std::string& action :
         {click("rotateRight"), click("flipHorizontal"), click("rotateRight"), pressKey("z", true),
          pressKey("z", true), pressKey("y", true), pressKey("z", true, true), click("flipVertical"),
          pressKey("z", true)}) {
      evaluate(action);
    }
    states.push_back(waitForValue(kState, {"\"edited\""}));
    titleEdited = evaluate("document.title");
    step(pressKey("s", true), "\"saved\"");
    titleSaved = evaluate("document.title");
    undoDisabled = evaluate("document.getElementById('undo').disabled");

    // Resize to fit 200 x 200 on the big picture, saved.
    step("location.href = 'editor.w?file=' + Pelmora.encodePath(" + json(big).dump() + "); 1", "\"loaded\"");
    evaluate(click("resize"));
    waitForValue(kState, {"\"resizing\""});
    evaluate("document.getElementById('resizeWidth').value = '200'; document.getElementById('resizeHeight').value = '200'; " +
             click("resizeOk"));
    states.push_back(waitForValue(kState, {"\"edited\""}));
    sizeShown = evaluate("document.body.dataset.size");
    step(click("save"), "\"saved\"");

    // Save as JPEG at 50, then at 95: the second time the form starts at the 50 chosen before.
    step("location.href = 'editor.w?file=' + Pelmora.encodePath(" + json(photo).dump() + "); 1", "\"loaded\"");
    for (const auto& [path, quality] : {std::pair{q50, 50}, std::pair{q95, 95}}) {
      choosers.chooseFile(path);
      evaluate("document.body.dataset.state = ''; " + pressKey("s", true, true));
      waitForValue(kState, {"\"options\"", "\"error\""});
      if (quality == 95) rememberedQuality = evaluate("document.querySelector('#optionsForm .quality').value");
      step("document.querySelector('#optionsForm .quality').value = '" + std::to_string(quality) + "'; " +
               click("optionsOk"),
           "\"saved\"");
    }
    titleAfterSaveAs = evaluate("document.title + ' ' + decodeURIComponent(location.search)");
    zrk::App::instance()->quit(0);
  });
  const int code = pel::test::runProgram({"pelmora", "-edit", turned});
  driver.join();
  pel::test::ChooserAnswers::uninstall();
  EXPECT_EQ(code, 0);
  const std::vector<std::string> expected = {"\"loaded\"", "\"edited\"", "\"saved\"", "\"loaded\"", "\"edited\"",
                                             "\"saved\"", "\"loaded\"", "\"saved\"", "\"saved\""};
  ASSERT_EQ(states, expected) << ::testing::PrintToString(statuses);
  EXPECT_EQ(titleEdited, json("Edit turn me.png* - Pelmora").dump());
  EXPECT_EQ(titleSaved, json("Edit turn me.png - Pelmora").dump());
  EXPECT_EQ(undoDisabled, "true");

  // The turns: pixel for pixel ImageMagick's rotate, flop, rotate.
  const std::string expectedTurn = folder + "/expected turn.png";
  ASSERT_TRUE(pel::test::imageMagick(original, "-rotate 90 -flop -rotate 90", expectedTurn));
  const auto ours = pel::test::pictureRgba(turned), theirs = pel::test::pictureRgba(expectedTurn);
  ASSERT_FALSE(ours.empty());
  EXPECT_EQ(pel::test::pictureInfo(turned)["width"], 60);
  EXPECT_TRUE(ours == theirs) << "the turned picture differs from ImageMagick's";

  // The resize: 200 x 133, aspect kept, close to ImageMagick's.
  EXPECT_EQ(sizeShown, json("200x133").dump());
  json info = pel::test::pictureInfo(big);
  EXPECT_EQ(info["width"], 200);
  EXPECT_EQ(info["height"], 133);
  const std::string expectedSize = folder + "/expected size.png";
  ASSERT_TRUE(pel::test::imageMagick(folder + "/big original.png", "-resize 200x200", expectedSize));
  EXPECT_EQ(pel::test::pictureInfo(expectedSize)["height"], 133);
  EXPECT_GT(pel::test::psnr(pel::test::pictureRgba(big), pel::test::pictureRgba(expectedSize)), 30.0);

  // The chooser: a save chooser with a filter per format written, JPEG among them.
  {
    std::lock_guard lock(choosers.mutex);
    ASSERT_EQ(choosers.asked.size(), 2u);
    const auto& record = choosers.asked[0];
    EXPECT_TRUE(record.save);
    bool jpeg = false;
    for (const auto& [name, patterns] : record.fileTypes) jpeg = jpeg || (name == u"JPEG" && patterns.find(u"*.jpg") == 0);
    EXPECT_TRUE(jpeg);
    EXPECT_GE(record.fileTypes.size(), 4u);
  }
  // Quality reaches the files: smaller at 50, with coarser quantisation.
  EXPECT_EQ(rememberedQuality, json("50").dump());
  ASSERT_TRUE(fs::exists(q50) && fs::exists(q95));
  EXPECT_LT(fs::file_size(q50), fs::file_size(q95));
  EXPECT_GT(pel::test::jpegFirstTableSum(q50), 2 * pel::test::jpegFirstTableSum(q95));
  EXPECT_EQ(pel::test::pictureInfo(q95)["width"], 320);
  // The editor goes on with the file it wrote.
  EXPECT_EQ(titleAfterSaveAs, json("Edit at 95.jpg - Pelmora ?file=" + q95).dump());

  if (auto env = zrk::currentWebEnvironment()) env->close();
  std::error_code ignored;
  fs::remove_all(folder, ignored);
}

}  // namespace
