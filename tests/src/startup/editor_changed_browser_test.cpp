// The editor's Save when another program wrote the picture since the editor read it, in the real
// Chromium: asked first, Enter keeps what is there; opening another picture over unsaved edits
// keeps them on Enter; a file that is no picture leaves the edit buttons off. The program's
// question boxes are answered by the test.
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "browser_helpers.h"
#include "editor_pictures.h"
#include "editor_questions.h"
#include "src/startup.h"

namespace {

using namespace pel::test::pages;
using namespace pel::test::questions;

constexpr char kStatus[] = "document.getElementById('status').textContent";

// Another program writes the picture while the editor has it turned: Save asks, and Enter (the
// default) goes to Save as, whose chooser closed writes nothing; only "Replace it" makes the
// edit to the new picture. Opening another picture with the edits unsaved keeps them on Enter.
// A file that is no picture leaves every edit button off, under a title that names the file.
TEST(StartupEditorChanged, SaveAsksBeforeWritingOverAPictureAnotherProgramWrote) {
  std::string folder = "/tmp/pel-changed-XXXXXX";
  ASSERT_TRUE(pel::test::makeRunFolders(folder));
  const std::string png = folder + "/red.png", blue = folder + "/blue.png", other = folder + "/other.png";
  const std::string notes = folder + "/notes.txt";
  makePicture(png, {230, 20, 20});
  makePicture(blue, {20, 20, 230});
  makePicture(other);
  { std::ofstream(notes) << "not a picture"; }
  const std::string blueBytes = bytesOf(blue);

  Questions questions;
  questions.install();
  pel::test::ChooserAnswers choosers;
  choosers.install();
  std::vector<std::string> states, statuses;
  std::string afterDefault, fileAfterOpen, notesTitle, notesButtons;
  size_t asked[3] = {};
  std::thread driver([&] {
    auto record = [&](const std::string& action, const char* until) {
      if (!action.empty()) evaluate("document.body.dataset.state = ''; " + action);
      states.push_back(waitForValue(kState, {until, "\"error\""}, 30s));
      statuses.push_back(evaluate(kStatus));
    };
    record("", "\"loaded\"");
    record("document.getElementById('rotateRight').click(); 1", "\"edited\"");
    // Another program writes its picture in place: one of the same size, within the second.
    { std::ofstream(png, std::ios::binary | std::ios::trunc) << blueBytes; }
    // Save, answered as Enter answers: Save as, its chooser closed.
    questions.answer = kEnter;
    choosers.chooseFile("");
    record(pel::test::pressKey("s", true), "\"edited\"");
    asked[0] = questions.count();
    afterDefault = bytesOf(png);
    // Open… another picture, answered as Enter answers: the edits are kept.
    choosers.chooseFile(other);
    evaluate("document.getElementById('open').click(); 1");
    asked[1] = waitFor([&] { return questions.count() > asked[0]; }) ? questions.count() : 0;
    std::this_thread::sleep_for(500ms);  // an open that was not held would be under way by now
    fileAfterOpen = evaluate("Pelmora.fileFromAddress(location.href) + ' ' + document.body.dataset.state");
    // Save again, "Replace it": the new picture is turned.
    questions.answer = kOk;
    record(pel::test::pressKey("s", true), "\"saved\"");
    asked[2] = questions.count();
    // A file that is no picture.
    record("location.href = 'editor.w?file=' + Pelmora.encodePath(" + json(notes).dump() + "); 1", "\"error\"");
    notesTitle = evaluate("document.title");
    notesButtons = evaluate("['rotateLeft', 'rotateRight', 'flipHorizontal', 'flipVertical', 'resize', 'saveAs', 'save']"
                            ".filter(id => !document.getElementById(id).disabled).join(' ')");
    zrk::App::instance()->quit(0);
  });
  const int code = pel::test::runProgram({"pelmora", "-edit", png});
  driver.join();
  desk::test::setDialogScript(nullptr);
  pel::test::ChooserAnswers::uninstall();
  EXPECT_EQ(code, 0);

  const std::vector<std::string> expected = {"\"loaded\"", "\"edited\"", "\"edited\"", "\"saved\"", "\"error\""};
  ASSERT_EQ(states, expected) << ::testing::PrintToString(statuses);
  // Enter: nothing written over the other program's picture; the edit is still there to save.
  EXPECT_EQ(asked[0], 1u);
  EXPECT_EQ(afterDefault, blueBytes);
  EXPECT_EQ(statuses[2], "\"Not saved.\"");
  {
    std::lock_guard lock(choosers.mutex);
    ASSERT_GE(choosers.asked.size(), 2u);
    EXPECT_TRUE(choosers.asked[0].save) << "Enter did not lead to Save as";
  }
  EXPECT_EQ(asked[1], 2u);
  EXPECT_EQ(fileAfterOpen, json(png + " edited").dump());
  // "Replace it": the other program's picture, turned.
  EXPECT_EQ(asked[2], 3u);
  const json info = pel::test::pictureInfo(png);
  EXPECT_EQ(info.value("width", 0), 40);
  const auto rgba = pel::test::pictureRgba(png);
  ASSERT_GE(rgba.size(), 4u);
  EXPECT_GT(rgba[2], 200);
  EXPECT_LT(rgba[0], 50);
  {
    std::lock_guard lock(questions.mutex);
    ASSERT_EQ(questions.texts.size(), 3u);
    EXPECT_NE(questions.texts[0].find("red.png was changed by another program"), std::string::npos) << questions.texts[0];
    EXPECT_NE(questions.texts[1].find("not saved"), std::string::npos) << questions.texts[1];
  }
  // Nothing to edit: every edit button off, the title names the file.
  EXPECT_EQ(notesButtons, "\"\"");
  EXPECT_EQ(notesTitle, json("Edit notes.txt - Pelmora").dump());

  if (auto env = zrk::currentWebEnvironment()) env->close();
  std::error_code ignored;
  fs::remove_all(folder, ignored);
}

}  // namespace
