// Paths typed into the main window's path bar, in the real program and Chromium: a folder with
// links that lead nowhere shows its pictures and takes the keys; a folder whose path is longer
// than the system allows, and a link that goes round in a circle, say so, and no viewer opens.
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "browser_helpers.h"
#include "src/startup.h"
#include "tests/zrkwebview/fs/deep_folder.h"

namespace {

using namespace pel::test::pages;

// Types `path` into the focused path bar and presses Enter; the state the page comes to.
std::string typeIntoPathBar(const std::string& path) {
  evaluate("(() => { document.body.dataset.state = 'typed'; const f = document.getElementById('path'); f.focus();"
           " f.value = " + json(path).dump() + ";"
           " f.dispatchEvent(new KeyboardEvent('keydown', {key: 'Enter', bubbles: true})); return 1; })()");
  return waitForValue(kState, {"\"ready\"", "\"error\"", "\"opened\""}, 30s);
}

const char* const kStatus = "document.getElementById('status').textContent";

TEST(StartupPathBar, OddLinksHideNothingAndPathsThatCannotBeLookedAtSayWhy) {
  std::string folder = "/tmp/pel-pathbar-XXXXXX";
  ASSERT_TRUE(pel::test::makeRunFolders(folder));
  ::setenv("XDG_CONFIG_HOME", (folder + "/config").c_str(), 1);
  const std::string start = folder + "/start";
  const std::string odd = folder + "/odd";
  fs::create_directories(start);
  fs::create_directories(odd + "/sub");
  fs::create_directories(folder + "/deep");
  pel::test::makePicture(start + "/0.png", 30, 20);
  pel::test::makePicture(odd + "/1.png", 30, 20);
  pel::test::makePicture(odd + "/2.png", 20, 30);
  fs::create_symlink("self.jpg", odd + "/self.jpg");
  fs::create_symlink("pong.jpg", odd + "/ping.jpg");
  fs::create_symlink("ping.jpg", odd + "/pong.jpg");
  fs::create_symlink("missing.jpg", odd + "/gone.jpg");
  const std::string deep = pel::test::makeDeepFolder(folder + "/deep", 5258);
  ASSERT_FALSE(deep.empty());

  std::string started, oddState, oddNames, oddStatus, focused, afterEnd, longState, longStatus, loopState,
      loopStatus, opened;
  std::thread driver([&] {
    started = waitForValue("document.body.dataset.folder || ''", {json(start).dump().c_str()}, 90s);
    oddState = typeIntoPathBar(odd);
    oddNames = waitForValue("JSON.stringify(Pelmora.browser.grid.items.map(e => e.name))",
                            {json(json::array({"sub", "1.png", "2.png"}).dump()).dump().c_str()}, 20s);
    oddStatus = evaluate(kStatus);
    focused = evaluate("document.activeElement && document.activeElement.id");
    evaluate("document.activeElement.dispatchEvent(new KeyboardEvent('keydown', {key: 'End', bubbles: true})); 1");
    afterEnd = evaluate("Pelmora.browser.grid.focus");
    longState = typeIntoPathBar(deep);
    longStatus = evaluate(kStatus);
    loopState = typeIntoPathBar(odd + "/self.jpg");
    loopStatus = evaluate(kStatus);
    opened = evaluate("document.body.dataset.opened || ''");
    zrk::App::instance()->quit(0);
  });
  const int code = pel::test::runProgram({"pelmora", start}, pel::test::PagesRead::ThisCommandLine);
  driver.join();
  EXPECT_EQ(code, 0);

  EXPECT_EQ(started, json(start).dump());
  EXPECT_EQ(oddState, "\"ready\"") << oddStatus;
  EXPECT_EQ(oddNames, json(json::array({"sub", "1.png", "2.png"}).dump()).dump());
  EXPECT_EQ(oddStatus, "\"2 pictures, 1 folder\"");
  EXPECT_EQ(focused, "\"grid\"");
  EXPECT_EQ(afterEnd, "2");
  EXPECT_EQ(longState, "\"error\"");
  EXPECT_EQ(longStatus, json("The path of " + std::string(200, 'n') + " is longer than the system allows.").dump());
  EXPECT_EQ(loopState, "\"error\"");
  EXPECT_EQ(loopStatus, json(odd + "/self.jpg cannot be opened: its links lead round in a circle.").dump());
  EXPECT_EQ(opened, "\"\"");  // no viewer for any of them

  if (auto env = zrk::currentWebEnvironment()) env->close();
  pel::test::commandOutput("rm -rf " + pel::test::shellQuoted(folder));
}

}  // namespace
