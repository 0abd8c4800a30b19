// The viewer walks on while a picture is being copied, in the real program and Chromium on a
// private X server with a window manager: Ctrl+C on a large photo, then the Right key. The copy's
// encoding (the program's own, through the codec library) is held behind a gate that the test
// opens only once the page has answered the copy and shown the next photo, so a viewer or an
// answer that waited for the copy would never come; another program (xclip) that asks for the
// picture meanwhile gets it whole once the gate opens. The order of the events is the verdict.
// Then a copy of a file that went after it was shown is refused with the reason in the page's
// words, the picture copied before left on the clipboard.
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "browser_helpers.h"
#include "desk/x11/xvfb_server.h"
#include "src/codec-library.h"
#include "src/startup.h"
#include "src/thumbnail-cache.h"
#include "zrkwebview/http-plugins/clipboard/clipboard-pictures.h"

using json = nlohmann::json;
using namespace std::chrono_literals;

namespace {

namespace fs = std::filesystem;
using pel::test::evaluate;
using pel::test::kState;
using pel::test::waitForValue;

std::string quoted(const std::string& text) {
  std::string q = "'";
  for (char c : text) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

std::string key(const std::string& name, const std::string& extra = "") {
  return "document.dispatchEvent(new KeyboardEvent('keydown', {key: '" + name + "'" + extra + "})); 1";
}

// The program's own reader of pictures, its encoding held until the gate opens; `began` is
// called as the encoding begins.
class GatedPictures final : public zrk::plugin::ClipboardPictures {
 public:
  GatedPictures(std::shared_ptr<ClipboardPictures> real, std::function<void()> began)
      : real_(std::move(real)), began_(std::move(began)) {}
  Kind inspect(const std::string& path) override { return real_->inspect(path); }
  std::string png(const std::string& path, const std::function<bool()>& stop) override {
    began_();
    {
      std::unique_lock<std::mutex> lock(mutex_);
      // Bounded only so that a fault cannot hang the run.
      opened_.wait_for(lock, 120s, [&] { return open_; });
    }
    return real_->png(path, stop);
  }
  void open() {
    std::lock_guard<std::mutex> lock(mutex_);
    open_ = true;
    opened_.notify_all();
  }

 private:
  std::shared_ptr<ClipboardPictures> real_;
  std::function<void()> began_;
  std::mutex mutex_;
  std::condition_variable opened_;
  bool open_ = false;
};

TEST(StartupViewerCopyDisplay, TheViewerWalksOnWhileAPictureIsCopied) {
  pel_test::XvfbServer server;
  std::string error;
  ASSERT_TRUE(server.start(error) && server.startWindowManager(error)) << error;
  ::setenv("DISPLAY", server.display().c_str(), 1);
  ::unsetenv("PELMORA_HEADLESS");
  std::string folder = "/tmp/pel-vc-XXXXXX";
  ASSERT_TRUE(pel::test::makeRunFolders(folder));
  ::setenv("XDG_CONFIG_HOME", (folder + "/config").c_str(), 1);
  ThumbCache::reset();
  const std::string pics = folder + "/pics";
  fs::create_directory(pics);
  const std::string large = pics + "/1 large.jpg";
  const std::string next = pics + "/2 next.jpg";
  pel::test::makePicture(large, 3000, 2000);
  pel::test::makePicture(next, 300, 200);
  const std::string gone = pics + "/3 gone.jpg";
  pel::test::makePicture(gone, 300, 200);
  const std::string clip = folder + "/clip.png";

  // The events in the order they happened: 'e' the copy's encoding begun, 'a' the page's answer
  // to Ctrl+C, 'n' the next photo shown, 's' the copy served whole to xclip.
  std::mutex orderMutex;
  std::string order;
  const auto happened = [&](char event) {
    std::lock_guard<std::mutex> lock(orderMutex);
    order += event;
  };
  std::shared_ptr<GatedPictures> gate;
  std::string copied, shown, refused, kept;
  std::thread driver([&] {
    waitForValue(kState, {"\"loaded\"", "\"error\""}, 90s);
    gate = std::make_shared<GatedPictures>(zrk::plugin::clipboardPictures(), [&] { happened('e'); });
    zrk::plugin::setClipboardPictures(gate);
    // What the page says of the copy is kept: the next photo's status soon replaces it.
    evaluate("(() => { const set = window.Pelmora.setState; window.Pelmora.setState = function (state, text) {"
             " if (String(text).includes('copied')) window.copyStatus = String(text);"
             " return set.apply(this, arguments); }; return 1; })()");
    evaluate(key("c", ", ctrlKey: true"));
    evaluate(key("ArrowRight"));
    // Another program asks for the picture from the key press on, until it gets it.
    std::thread paster([&] {
      const std::string command = "timeout 150 xclip -selection clipboard -t image/png -o > " + quoted(clip);
      for (auto until = std::chrono::steady_clock::now() + 150s; std::chrono::steady_clock::now() < until;) {
        if (std::system(command.c_str()) == 0 && fs::file_size(clip) > 0) {
          happened('s');
          return;
        }
        std::this_thread::sleep_for(50ms);
      }
    });
    copied = waitForValue("window.copyStatus || ''", {"\"The picture was copied.\""}, 60s);
    if (copied == "\"The picture was copied.\"") happened('a');
    shown = waitForValue("document.body.dataset.state === 'loaded' && document.body.dataset.file || ''",
                         {json(next).dump().c_str()}, 60s);
    if (shown == json(next).dump()) happened('n');
    gate->open();
    paster.join();
    // A file that went after it was shown: the copy is refused with the reason, and the
    // clipboard keeps the picture copied before.
    evaluate(key("ArrowRight"));
    waitForValue("document.body.dataset.state === 'loaded' && document.body.dataset.file || ''",
                 {json(gone).dump().c_str()}, 60s);
    fs::remove(gone);
    evaluate("window.copyStatus = ''; 1");
    evaluate(key("c", ", ctrlKey: true"));
    refused = waitForValue("window.copyStatus || ''",
                           {json("The picture could not be copied: There is no file " + gone + ".").dump().c_str()}, 60s);
    kept = std::to_string(std::system(("timeout 60 xclip -selection clipboard -t image/png -o > " + quoted(clip)).c_str()));
    zrk::App::instance()->quit(0);
  });
  const int code = pel::test::runProgram({"pelmora", "-view", large});
  driver.join();
  EXPECT_EQ(code, 0);
  EXPECT_EQ(copied, "\"The picture was copied.\"");
  EXPECT_EQ(shown, json(next).dump());
  // Begun, answered and walked on (in any order) while the copy was held; served after.
  ASSERT_EQ(order.size(), 4u) << order;
  EXPECT_EQ(order.back(), 's') << order;
  for (char event : {'e', 'a', 'n'}) EXPECT_NE(order.find(event), std::string::npos) << order;
  EXPECT_EQ(refused, json("The picture could not be copied: There is no file " + gone + ".").dump());
  EXPECT_EQ(kept, "0");
  // The whole picture reached the other program (and was still there after the refusal).
  auto& codec = zrk::CodecLibrary::instance();
  int32_t length = 0;
  char* info = codec.getImageInfo(clip.c_str(), &length, 0, 0);
  ASSERT_NE(info, nullptr) << "no picture reached xclip";
  const json i = json::parse(std::string(info, static_cast<size_t>(length)));
  codec.freeResource(info);
  EXPECT_EQ(i["format"], "png");
  EXPECT_EQ(i["width"], 3000);
  EXPECT_EQ(i["height"], 2000);

  if (auto env = zrk::currentWebEnvironment()) env->close();
  ThumbCache::reset();
  std::error_code ignored;
  fs::remove_all(folder, ignored);
}

}  // namespace
