// The editor's keys while a save runs, in the real program and Chromium: Save as into JPEG 2000
// of a picture large enough to take its share of the picture budget, the whole budget held by the
// test so that the conversion waits for it; Ctrl+Shift+S pressed meanwhile (the editor showing
// "Saving …") neither starts at once nor is lost: the save chooser opens for it once the held
// save has ended and the editor goes on with the file it wrote, and the second Save as writes too.
#include <unistd.h>

#include <gtest/gtest.h>

#include <deque>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "browser_helpers.h"
#include "editor_pictures.h"
#include "src/image-budget.h"
#include "src/startup.h"

namespace {

using namespace pel::test::pages;
using pel::test::pressKey;

constexpr char kStatus[] = "document.getElementById('status').textContent";

// The save chooser answered in turn; each time it is asked, whether the first file was written.
struct Choosers {
  std::mutex mutex;
  std::deque<std::string> answers;
  std::vector<bool> firstWritten;
  std::string first;

  size_t asked() {
    std::lock_guard lock(mutex);
    return firstWritten.size();
  }
};

TEST(StartupEditorKeys, SaveAsPressedWhileASaveRunsOpensTheChooserOnceItHasEnded) {
  std::string folder = "/tmp/pel-savekeys-XXXXXX";
  ASSERT_TRUE(pel::test::makeRunFolders(folder));
  const std::string picture = folder + "/large.png";
  // 18 MB of pixels: above the budget's floor, so its conversion reserves and waits.
  pel::test::makeTestPicture(picture, 3000, 2000, 0);
  Choosers choosers;
  choosers.first = folder + "/first.jp2";
  const std::string second = folder + "/second.bmp";
  choosers.answers = {choosers.first, second};
  desk::test::setFileDialogScript([&choosers](const desk::FileDialogRecord&) {
    std::lock_guard lock(choosers.mutex);
    choosers.firstWritten.push_back(fs::exists(choosers.first));
    desk::test::FileDialogAnswer answer;
    if (!choosers.answers.empty()) {
      answer.kind = desk::test::FileDialogAnswer::Kind::Choose;
      answer.paths = {choosers.answers.front()};
      choosers.answers.pop_front();
    }
    return answer;
  });

  auto& budget = zrk::ImageBudget::instance();
  std::optional<zrk::ImageBudget::Reservation> hold;
  std::string loaded, stateHeld, stateAfterKey, finalState, finalStatus, address;
  size_t askedWhileHeld = 0;
  bool saveHeld = false, chooserAgain = false;
  std::thread driver([&] {
    auto done = [&] {
      hold.reset();
      zrk::App::instance()->quit(0);
    };
    loaded = waitForValue(kState, {"\"loaded\"", "\"error\""});
    if (loaded != "\"loaded\"") return done();
    hold = budget.reserve(budget.total());
    // Save as: the chooser answers first.jp2 (a format without options) and the conversion waits.
    evaluate(pressKey("s", true, true));
    saveHeld = budget.waitFor([](const zrk::ImageBudget::Counts& c) { return c.waiting >= 1; }, 120s);
    if (!saveHeld) return done();
    stateHeld = evaluate(kState);
    // The key is handled as it is dispatched: a Save as acting at once would be choosing by now.
    stateAfterKey = evaluate(pressKey("s", true, true) + "; " + kState);
    askedWhileHeld = choosers.asked();
    hold.reset();
    for (auto until = std::chrono::steady_clock::now() + 120s; std::chrono::steady_clock::now() < until;) {
      if ((chooserAgain = choosers.asked() >= 2)) break;
      std::this_thread::sleep_for(100ms);
    }
    if (!chooserAgain) return done();
    finalState = waitForValue("document.getElementById('status').textContent.includes('second.bmp') ? "
                              "document.body.dataset.state : ''",
                              {"\"saved\""}, 120s);
    finalStatus = evaluate(kStatus);
    address = evaluate("decodeURIComponent(location.search)");
    done();
  });
  const int code = pel::test::runProgram({"pelmora", "-edit", picture});
  driver.join();
  desk::test::setFileDialogScript(nullptr);
  EXPECT_EQ(code, 0);
  ASSERT_EQ(loaded, "\"loaded\"");
  ASSERT_TRUE(saveHeld) << "the conversion never waited for the budget";
  EXPECT_EQ(stateHeld, "\"saving\"");
  EXPECT_EQ(stateAfterKey, "\"saving\"") << "Save as pressed during a save did not wait for it";
  EXPECT_EQ(askedWhileHeld, 1u);
  ASSERT_TRUE(chooserAgain) << "Save as pressed during a save was lost";
  {
    std::lock_guard lock(choosers.mutex);
    EXPECT_EQ(choosers.firstWritten, (std::vector<bool>{false, true})) << "the second chooser came before the save ended";
  }
  EXPECT_EQ(finalState, "\"saved\"") << finalStatus;
  EXPECT_EQ(pel::test::pictureInfo(choosers.first)["width"], 3000);
  EXPECT_EQ(pel::test::pictureInfo(second)["width"], 3000);
  EXPECT_EQ(address, json("?file=" + second).dump());

  if (auto env = zrk::currentWebEnvironment()) env->close();
  std::error_code ignored;
  fs::remove_all(folder, ignored);
}

}  // namespace
