// The editor's questions in the real Chromium: Save as onto the file itself without an edit writes
// nothing, onto another existing file leaves the question to the save chooser (which is told to
// ask), a chooser closed writes nothing, an edit after a save is not taken as saved, and
// closing with unsaved edits asks first whichever way the close comes (the title bar's button,
// Ctrl+W, Alt+F4). The program's question boxes are answered by the test.
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "browser_helpers.h"
#include "editor_pictures.h"
#include "editor_questions.h"
#include "desk/services/system_dialogs.h"
#include "desk/window/dialog.h"
#include "desk/window/message.h"
#include "desk/window/window.h"
#include "src/codec-library.h"
#include "src/startup.h"
#include "vesk/strings.h"
#include "zrkwebview/dialogs/modal-dialogs.h"

namespace {

using namespace pel::test::pages;
using namespace pel::test::questions;

constexpr char kStatus[] = "document.getElementById('status').textContent";

TEST(StartupEditorQuestions, SaveAsAsksBeforeReplacingAndClosingAsksBeforeLosingEdits) {
  std::string folder = "/tmp/pel-ask-XXXXXX";
  ASSERT_TRUE(pel::test::makeRunFolders(folder));
  const std::string png = folder + "/mine.png";
  const std::string other = folder + "/other.png";
  makePicture(png);
  { std::ofstream(other) << "kept"; }
  const std::string original = bytesOf(png);

  Questions questions;
  questions.install();

  pel::test::ChooserAnswers choosers;
  choosers.install();
  std::vector<std::string> states, statuses;
  std::string sameAfter, otherAfterNo, editAfterSave, savedBytes;
  size_t asked[6] = {};
  bool stillOpen[3] = {};
  std::atomic<bool> runEnded{false};
  std::thread driver([&] {
    auto record = [&](const char* until) {
      states.push_back(waitForValue(kState, {until, "\"error\""}, 30s));
      statuses.push_back(evaluate(kStatus));
    };
    // Save as: the chooser answers `path` ("" closes it); a format's options are taken as shown.
    auto saveAs = [&](const std::string& path) {
      choosers.chooseFile(path);
      evaluate("document.body.dataset.state = 'asking'; document.getElementById('saveAs').click(); 1");
      if (waitForValue(kState, {"\"options\"", "\"saved\"", "\"loaded\"", "\"error\""}, 30s) == "\"options\"") {
        evaluate("document.body.dataset.state = 'asking'; document.getElementById('optionsOk').click(); 1");
      }
    };
    record("\"loaded\"");
    // Onto itself, nothing edited: nothing is written.
    saveAs(png);
    record("\"saved\"");
    sameAfter = bytesOf(png);
    asked[0] = questions.count();
    // The chooser closed: nothing is written, nobody else asks.
    saveAs("");
    record("\"loaded\"");
    asked[1] = questions.count();
    otherAfterNo = bytesOf(other);
    // Onto another file: the chooser asked before it; the page asks nothing more and writes it.
    saveAs(other);
    record("\"saved\"");
    asked[2] = questions.count();
    // The editor went on with the other file; back to the first.
    evaluate("document.body.dataset.state = ''; location.href = 'editor.w?file=' + Pelmora.encodePath(" +
             json(png).dump() + "); 1");
    record("\"loaded\"");
    // An edit: the status no longer says it is saved.
    evaluate("document.getElementById('rotateRight').click(); 1");
    record("\"edited\"");
    // Saved, and turned again as soon as the buttons take clicks once more: the new edit is kept
    // and, once the saved picture has loaded, the status still says it is not saved.
    evaluate(
        "(() => { const b = document.getElementById('rotateRight');"
        " window.__loads = 0; document.getElementById('image').addEventListener('load', () => { window.__loads += 1; });"
        " new MutationObserver(() => { if (!b.disabled && !window.__again) { window.__again = true; b.click(); } })"
        ".observe(b, {attributes: true});"
        " document.getElementById('save').click(); return 1; })()");
    waitForValue("window.__loads > 0 && window.__again === true", {"true"}, 30s);
    states.push_back(evaluate(kState));
    statuses.push_back(evaluate(kStatus));
    editAfterSave = evaluate("document.body.dataset.edit");
    savedBytes = bytesOf(png);
    // The title bar's close button, then Ctrl+W: asked, "Keep editing" keeps the window.
    questions.answer = kCancel;
    evaluate("__zrk__.window.Window.getCurrent().close(); 1");
    asked[3] = waitFor([&] { return questions.count() > asked[2]; }) ? questions.count() : 0;
    std::this_thread::sleep_for(500ms);  // a close that was not held would be under way by now
    stillOpen[0] = evaluate("document.body.dataset.state") == "\"edited\"";
    evaluate("document.dispatchEvent(new KeyboardEvent('keydown', {key: 'w', ctrlKey: true})); 1");
    asked[4] = waitFor([&] { return questions.count() > asked[3]; }) ? questions.count() : 0;
    std::this_thread::sleep_for(500ms);
    stillOpen[1] = evaluate("document.body.dataset.state") == "\"edited\"";
    // Alt+F4, "Close": the window goes, and with it the program.
    questions.answer = kOk;
    evaluate("document.dispatchEvent(new KeyboardEvent('keydown', {key: 'F4', altKey: true})); 1");
    asked[5] = waitFor([&] { return questions.count() > asked[4]; }) ? questions.count() : 0;
    stillOpen[2] = !waitFor([&] { return runEnded.load(); }, 30s);
    if (stillOpen[2]) zrk::App::instance()->quit(0);
  });
  const int code = pel::test::runProgram({"pelmora", "-edit", png});
  runEnded = true;
  driver.join();
  desk::test::setDialogScript(nullptr);
  pel::test::ChooserAnswers::uninstall();
  EXPECT_EQ(code, 0);

  const std::vector<std::string> expected = {"\"loaded\"", "\"saved\"", "\"loaded\"", "\"saved\"",
                                             "\"loaded\"", "\"edited\"", "\"edited\""};
  ASSERT_EQ(states, expected) << ::testing::PrintToString(statuses);
  // The file itself: not re-encoded, and nobody asked.
  EXPECT_EQ(sameAfter, original);
  EXPECT_EQ(asked[0], 0u);
  EXPECT_NE(statuses[1].find("Nothing changed"), std::string::npos) << statuses[1];
  // The other file: kept while the chooser was closed, replaced once chosen; the page asked
  // nothing, the save chooser was told to.
  EXPECT_EQ(asked[1], 0u);
  EXPECT_EQ(otherAfterNo, "kept");
  EXPECT_EQ(asked[2], 0u);
  EXPECT_NE(bytesOf(other), "kept");
  EXPECT_EQ(bytesOf(other).substr(1, 3), "PNG");
  {
    std::lock_guard lock(choosers.mutex);
    ASSERT_EQ(choosers.asked.size(), 3u);
    for (const auto& record : choosers.asked) EXPECT_TRUE(record.save && (record.options & desk::FOS_OVERWRITEPROMPT));
  }
  EXPECT_EQ(statuses[5], "\"Not saved.\"");
  EXPECT_EQ(statuses[6], "\"Not saved.\"");
  EXPECT_EQ(editAfterSave, "\"6\"") << "the edit made while the saved picture loaded was lost";
  EXPECT_NE(savedBytes, original);
  // Closing: asked each way; kept open on "Keep editing", closed on "Close".
  EXPECT_EQ(asked[3], 1u);
  EXPECT_TRUE(stillOpen[0]);
  EXPECT_EQ(asked[4], 2u);
  EXPECT_TRUE(stillOpen[1]);
  EXPECT_EQ(asked[5], 3u);
  EXPECT_FALSE(stillOpen[2]) << "the window did not close on \"Close\"";
  {
    std::lock_guard lock(questions.mutex);
    ASSERT_EQ(questions.texts.size(), 3u);
    EXPECT_NE(questions.texts[0].find("not saved"), std::string::npos) << questions.texts[0];
  }
  EXPECT_EQ(bytesOf(png), savedBytes);  // the unsaved rotation was dropped

  if (auto env = zrk::currentWebEnvironment()) env->close();
  std::error_code ignored;
  fs::remove_all(folder, ignored);
}

}  // namespace
