// The editor's Save onto a picture opened through a symbolic link, in the real Chromium: the link
// stays a link, and the file it leads to is the one that gets the edit.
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

constexpr char kStatus[] = "document.getElementById('status').textContent";

// A picture kept in a folder of its own, opened through a link beside the others: turned and
// saved with Ctrl+S, the link still leads to it and the kept picture is the turned one (Save
// once left a plain file in the link's place and the kept picture as it was).
TEST(StartupEditorLink, SaveOntoALinkWritesTheFileItLeadsTo) {
  std::string folder = "/tmp/pel-link-XXXXXX";
  ASSERT_TRUE(pel::test::makeRunFolders(folder));
  fs::create_directory(folder + "/kept");
  const std::string real = folder + "/kept/picture.png", link = folder + "/picture.png";
  pel::test::makeTestPicture(real, 60, 40, 0);
  fs::create_symlink("kept/picture.png", link);

  std::vector<std::string> states, statuses;
  std::thread driver([&] {
    auto step = [&](const std::string& action, const char* until) {
      if (!action.empty()) evaluate("document.body.dataset.state = ''; " + action);
      states.push_back(waitForValue(kState, {until, "\"error\""}));
      statuses.push_back(evaluate(kStatus));
    };
    step("", "\"loaded\"");
    step("document.getElementById('rotateRight').click(); 1", "\"edited\"");
    step(pel::test::pressKey("s", true), "\"saved\"");
    zrk::App::instance()->quit(0);
  });
  const int code = pel::test::runProgram({"pelmora", "-edit", link});
  driver.join();
  EXPECT_EQ(code, 0);
  const std::vector<std::string> expected = {"\"loaded\"", "\"edited\"", "\"saved\""};
  ASSERT_EQ(states, expected) << ::testing::PrintToString(statuses);

  ASSERT_TRUE(fs::is_symlink(link)) << "the link was replaced by a file";
  EXPECT_EQ(fs::read_symlink(link), "kept/picture.png");
  const nlohmann::json info = pel::test::pictureInfo(real);
  EXPECT_EQ(info.value("width", 0), 40) << info.dump();
  EXPECT_EQ(info.value("height", 0), 60) << info.dump();
  std::vector<std::string> kept;
  for (const auto& entry : fs::directory_iterator(folder + "/kept")) kept.push_back(entry.path().filename());
  EXPECT_EQ(kept, std::vector<std::string>{"picture.png"}) << "a temporary file was left";

  if (auto env = zrk::currentWebEnvironment()) env->close();
  std::error_code ignored;
  fs::remove_all(folder, ignored);
}

}  // namespace
