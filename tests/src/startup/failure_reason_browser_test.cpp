// A failed plugin call tells the person its reason, in the real program and Chromium: the viewer
// asked to move a picture to the trash that another program has already removed says why it
// could not, in the fs plugin's own words, after the name it shows (outside ASCII, kept whole),
// never the bytes of the reply.
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "browser_helpers.h"
#include "src/startup.h"

using json = nlohmann::json;
using namespace std::chrono_literals;

namespace {

namespace fs = std::filesystem;
using pel::test::evaluate;
using pel::test::kState;
using pel::test::waitForValue;

TEST(StartupFailureReason, ATrashThatFailsSaysWhyInThePluginsWords) {
  std::string folder = "/tmp/pel-reason-XXXXXX";
  ASSERT_TRUE(pel::test::makeRunFolders(folder));
  const std::string pics = folder + "/pics";
  fs::create_directory(pics);
  const std::string picture = pics + "/caf\xc3\xa9.png";
  pel::test::makePicture(picture, 60, 40);

  std::string loaded, state, status, reason;
  std::thread driver([&] {
    loaded = waitForValue(kState, {"\"loaded\"", "\"error\""}, 90s);
    // Another program removes the file; the person then asks for it to go to the trash.
    fs::remove(picture);
    evaluate("window.confirm = () => true; document.body.dataset.state = 'asked';"
             " document.dispatchEvent(new KeyboardEvent('keydown', {key: 'Delete'})); 1");
    state = waitForValue(kState, {"\"error\""}, 20s);
    status = evaluate("document.getElementById('status').textContent");
    // The same command, straight through the bridge: what the page is given as the reason.
    evaluate("window.__reason = null; __zrk_internals__.invoke('plugin:fs|remove', { path: " + json(picture).dump() +
             " }).then(() => { window.__reason = 'removed'; },"
             " (e) => { window.__reason = typeof e + ': ' + String(e); }); 1");
    waitForValue("window.__reason !== null", {"true"}, 20s);
    reason = evaluate("window.__reason");
    zrk::App::instance()->quit(0);
  });
  const int code = pel::test::runProgram({"pelmora", "-view", picture});
  driver.join();
  EXPECT_EQ(code, 0);

  EXPECT_EQ(loaded, "\"loaded\"");
  EXPECT_EQ(state, "\"error\"");
  // The reply's body, read as text: as bytes it was "[object ArrayBuffer]".
  const std::string why = "it is no longer there.";
  EXPECT_EQ(reason, json("string: " + why).dump());
  EXPECT_EQ(status, json("caf\xc3\xa9.png could not be moved to the trash: " + why).dump());

  if (auto env = zrk::currentWebEnvironment()) env->close();
  std::error_code ignored;
  fs::remove_all(folder, ignored);
}

}  // namespace
