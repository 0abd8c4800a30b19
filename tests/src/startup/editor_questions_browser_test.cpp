// The editor's questions in the real Chromium: Save as onto the file itself without an edit writes
// nothing, onto another existing file leaves the question to the save chooser (which is told to
// ask), a chooser closed writes nothing, an edit after a save is not taken as saved, and
// closing with unsaved edits asks first whichever way the close comes (the title bar's button,
// Ctrl+W, Alt+F4); Save of a picture another program wrote meanwhile asks first, and Enter keeps
// what is there. The program's question boxes are answered by the test.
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

// kEnter answers as Enter does: the box's default button.
constexpr int kOk = 1, kCancel = 2, kEnter = -1;
constexpr char kStatus[] = "document.getElementById('status').textContent";

// A 60 x 40 picture of one colour (grey by default).
void makePicture(const std::string& path, std::vector<unsigned char> rgb = {90, 90, 90}) {
  const int w = 60, h = 40;
  std::vector<unsigned char> pixels(static_cast<size_t>(w) * h * 3);
  for (size_t i = 0; i < pixels.size(); ++i) pixels[i] = rgb[i % 3];
  const std::string spec = R"({"width":60,"height":40,"nchannels":3,"format":"uint8"})";
  auto& codec = zrk::CodecLibrary::instance();
  ASSERT_TRUE(codec.outputImage(path.c_str(), spec.c_str(), pixels.data(),
                                static_cast<int32_t>(pixels.size()), "{}"))
      << codec.getLastError();
}

std::string bytesOf(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The question boxes shown, and the answer the next one gets.
struct Questions {
  std::mutex mutex;
  std::vector<std::string> texts;
  std::atomic<int> answer{kCancel};
  size_t count() {
    std::lock_guard lock(mutex);
    return texts.size();
  }
  std::string last() {
    std::lock_guard lock(mutex);
    return texts.empty() ? std::string() : texts.back();
  }
  // The program's question boxes are answered here from now on.
  void install() {
    desk::test::setDialogScript([this](desk::HWND d) {
      char16_t buffer[1024] = {};
      desk::GetDlgItemTextW(d, zrk::kMessageId, buffer, 1024);
      {
        std::lock_guard lock(mutex);
        texts.push_back(zrk::toUtf8(Vesk::WString(buffer, std::char_traits<char16_t>::length(buffer))));
      }
      int id = answer.load();
      if (id == kEnter) id = static_cast<int>(desk::LOWORD(static_cast<uintptr_t>(desk::SendMessage(d, desk::DM_GETDEFID, 0, 0))));
      desk::PostMessage(d, desk::WM_COMMAND, static_cast<desk::WPARAM>(id), 0);
    });
  }
};

bool waitFor(const std::function<bool()>& done, std::chrono::seconds limit = 20s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (done()) return true;
    std::this_thread::sleep_for(100ms);
  }
  return done();
}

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

// Another program writes the picture while the editor has it turned: Save asks, and Enter (the
// default) goes to Save as, whose chooser closed writes nothing; only "Replace it" makes the
// edit to the new picture. Opening another picture with the edits unsaved keeps them on Enter.
// A file that is no picture leaves every edit button off, under a title that names the file.
TEST(StartupEditorQuestions, SaveAsksBeforeWritingOverAPictureAnotherProgramWrote) {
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
