// The program as a user starts it, in the real Chromium: `-view` on a JPEG whose orientation says
// "turn right" shows the picture turned, each colour where the turned picture puts it. The test
// runs beside the packed pages and the codec library, as the program does.
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "desk/web/engine.h"
#include "libdispatch/src/dispatch.h"
#include "src/codec-library.h"
#include "src/startup.h"
#include "zrkwebview/app/app.h"
#include "zrkwebview/webview/zrk-webview.h"
#include "zrkwebview/window/window.h"
#include "browser_helpers.h"

namespace {

using namespace pel::test::pages;
using pel::test::capture;
using pel::test::engineView;

struct Rgb {
  int r, g, b;
};

// A 200 x 100 JPEG: red, green over blue, yellow, stored with orientation 6.
void makeQuadrants(const std::string& path) {
  // The same size stands in the spec text below, so the two must change together.
  const int w = 200, h = 100;
  std::vector<unsigned char> pixels(static_cast<size_t>(w) * h * 3);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      const bool right = x >= w / 2, bottom = y >= h / 2;
      const Rgb c = !bottom ? (right ? Rgb{0, 200, 0} : Rgb{220, 0, 0})
                            : (right ? Rgb{230, 230, 0} : Rgb{0, 0, 220});
      // Rows follow each other with no padding, three bytes to a pixel: x = 150, y = 75 starts at
      // byte (75 * 200 + 150) * 3 = 45450.
      unsigned char* p = &pixels[(static_cast<size_t>(y) * w + x) * 3];
      p[0] = static_cast<unsigned char>(c.r);
      p[1] = static_cast<unsigned char>(c.g);
      p[2] = static_cast<unsigned char>(c.b);
    }
  }
  const std::string spec = R"({"width":200,"height":100,"nchannels":3,"format":"uint8"})";
  zrk::CodecLibrary& codec = zrk::CodecLibrary::instance();
  ASSERT_TRUE(codec.outputImage(path.c_str(), spec.c_str(), pixels.data(),
                                static_cast<int32_t>(pixels.size()), R"({"quality":95})"))
      << codec.getLastError();
  // Orientation 6 asks the reader to turn the stored 200 x 100 pixels a quarter clockwise, so the
  // page must show 100 x 200.
  ASSERT_TRUE(codec.modifyJpegOrientation(path.c_str(), 6)) << codec.getLastError();
}

TEST(StartupProgramBrowser, ViewShowsAJpegTurnedAsItsOrientationSays) {
  // Found from the running executable, so the working directory does not matter.
  const fs::path bin = fs::canonical("/proc/self/exe").parent_path();
  ASSERT_TRUE(fs::exists(bin / "resource.dat"));
  // Under /tmp whatever TMPDIR says: the socket's path must stay short.
  std::string folder = "/tmp/pel-view-XXXXXX";
  ASSERT_TRUE(pel::test::makeRunFolders(folder));
  // The space and the '#' are deliberate tests of the address: an unescaped '#' would start a
  // URL's fragment and cut the name short. The check of rect["file"] compares the whole path.
  const std::string photo = folder + "/turn me #1.jpg";
  makeQuadrants(photo);
  // Its folder, as "read_dir" lists it: the viewer walks it in name order.
  fs::copy_file(photo, folder + "/a first.jpg");
  fs::copy_file(photo, folder + "/z last.jpg");
  // In name order this falls between "a first.jpg" and the photo, so Previous reaches "a
  // first.jpg" only if the file is passed over.
  std::ofstream(folder + "/notes.txt") << "not an image";

  std::atomic<bool> finished{false};
  // Filled by the driver thread and read here only after join(), which is why they need no lock.
  std::string state, box, png;
  std::vector<std::string> walks, files;
  // The pages are driven from a second thread because runProgram holds this one until quit(0) is
  // called.
  std::thread driver([&] {
    const auto deadline = std::chrono::steady_clock::now() + 120s;
    while (std::chrono::steady_clock::now() < deadline) {
      // Neither the main queue nor the view need exist yet while the program starts, so the page
      // is asked only once both do.
      if (dispatch_get_main_queue() && engineView()) {
        state = evaluate("document.body && document.body.dataset.state || ''");
        // evaluate gives JSON text, hence the quotes inside the compared strings. An error ends
        // the wait too, rather than using up the 120 seconds.
        if (state == "\"loaded\"" || state == "\"error\"") break;
      }
      std::this_thread::sleep_for(200ms);
    }
    if (state == "\"loaded\"") {
      // The picture decoded and a frame drawn with it before the capture.
      evaluate("document.getElementById('image').decode().then(() => requestAnimationFrame(() =>"
               " requestAnimationFrame(() => { window.__painted = true; }))); 1");
      // An animation frame callback runs before its own frame is painted, so the flag is set in a
      // second, nested one, after the first frame's turn.
      pel::test::waitForValue("window.__painted === true", {"true"}, 30s);
      // The page measures in CSS pixels and the capture is sampled in device pixels: with a ratio
      // of 2, a left edge at 50 becomes x = 100. The dataset values are strings, so the size is
      // compared with "100" and "200" later.
      box = evaluate(
          "(() => { const r = document.getElementById('image').getBoundingClientRect();"
          " const d = window.devicePixelRatio || 1;"
          " return {x: r.left * d, y: r.top * d, w: r.width * d, h: r.height * d,"
          " file: document.body.dataset.file, nw: document.body.dataset.width,"
          " nh: document.body.dataset.height}; })()");
      // Taken before the walk below, which replaces the picture.
      png = capture();
      // Previous and next, offered because read_dir answered.
      const std::string file = "document.body.dataset.file";
      const std::string walk =
          "[document.getElementById('previous').hidden, document.getElementById('previous').disabled,"
          " document.getElementById('next').disabled]";
      walks.push_back(evaluate(walk));
      evaluate("document.getElementById('next').click(); 1");
      // Waiting for the new file name first keeps the button states from being read for the
      // picture just left.
      files.push_back(pel::test::waitForValue(file, {json(folder + "/z last.jpg").dump().c_str()}, 30s));
      walks.push_back(evaluate(walk));
      evaluate("document.getElementById('previous').click(); 1");
      files.push_back(pel::test::waitForValue(file, {json(photo).dump().c_str()}, 30s));
      evaluate("document.getElementById('previous').click(); 1");
      files.push_back(pel::test::waitForValue(file, {json(folder + "/a first.jpg").dump().c_str()}, 30s));
      walks.push_back(evaluate(walk));
    } else {
      // On failure this holds the page's status text, which the check of the state prints; it must
      // therefore stop the test before box is parsed as a rectangle.
      box = evaluate("document.getElementById('status') && document.getElementById('status').textContent");
    }
    finished = true;
    zrk::App::instance()->quit(0);
  });

  const int code = pel::test::runProgram({"pelmora", "-view", photo});
  driver.join();
  EXPECT_EQ(code, 0);
  ASSERT_TRUE(finished);
  ASSERT_EQ(state, "\"loaded\"") << box;

  const json rect = json::parse(box);
  EXPECT_EQ(rect["file"], photo);
  EXPECT_EQ(rect["nw"], "100");  // turned: 100 wide, 200 high
  EXPECT_EQ(rect["nh"], "200");
  ASSERT_FALSE(png.empty());
  const std::string shot = (bin / "startup_view_capture.png").string();  // kept for a look
  // The temporary stream closes at the end of this statement, so the file is complete when the
  // codec reads it.
  std::ofstream(shot, std::ios::binary) << png;

  zrk::CodecLibrary& codec = zrk::CodecLibrary::instance();
  int32_t length = 0;
  char* infoText = codec.getImageInfo(shot.c_str(), &length, 0, 0);
  ASSERT_NE(infoText, nullptr);
  // The text is taken by its reported length, not up to a terminator, and copied before the buffer
  // is freed.
  const json info = json::parse(std::string(infoText, static_cast<size_t>(length)));
  codec.freeResource(infoText);
  const int width = info["width"], height = info["height"];
  const int channels = info["nchannels"];
  unsigned char* rgba = codec.readImageRgba(shot.c_str(), &length, 0, 0, 0, 0, false);
  ASSERT_NE(rgba, nullptr);
  // The sampling below steps four bytes a pixel over the whole capture, so a shorter buffer must
  // stop the test here.
  ASSERT_GE(length, width * height * 4);
  (void)channels;
  // Turns a fraction of the picture's box into a pixel of the capture: with the box at x = 300 and
  // 100 wide, fx = 0.25 reads column 325.
  auto at = [&](double fx, double fy) {
    const int x = static_cast<int>(rect["x"].get<double>() + rect["w"].get<double>() * fx);
    const int y = static_cast<int>(rect["y"].get<double>() + rect["h"].get<double>() * fy);
    const unsigned char* p = rgba + (static_cast<size_t>(y) * width + x) * 4;
    return Rgb{p[0], p[1], p[2]};
  };
  // Turned right: blue comes to the top left, red to the top right, green to the bottom right,
  // yellow to the bottom left.
  struct Expected {
    double fx, fy;
    Rgb colour;
    const char* name;
  };
  // Each point is the middle of a quadrant, far from the edges where scaling and JPEG blend
  // colours. The tolerance of 40 cannot confuse two of them, as any pair differs by at least 200
  // in some channel. An unturned picture would fail at once, with red at the top left.
  for (const Expected& e : {Expected{0.25, 0.25, {0, 0, 220}, "blue"},
                            Expected{0.75, 0.25, {220, 0, 0}, "red"},
                            Expected{0.75, 0.75, {0, 200, 0}, "green"},
                            Expected{0.25, 0.75, {230, 230, 0}, "yellow"}}) {
    const Rgb got = at(e.fx, e.fy);
    EXPECT_NEAR(got.r, e.colour.r, 40) << e.name;
    EXPECT_NEAR(got.g, e.colour.g, 40) << e.name;
    EXPECT_NEAR(got.b, e.colour.b, 40) << e.name;
  }
  codec.freeResource(rgba);

  // Each entry is previous hidden, previous disabled, next disabled: at the photo both ways are
  // open, at the last file Next is off, at the first Previous is off.
  EXPECT_EQ(walks, (std::vector<std::string>{"[false,false,false]", "[false,false,true]",
                                             "[false,true,false]"}));
  EXPECT_EQ(files, (std::vector<std::string>{json(folder + "/z last.jpg").dump(), json(photo).dump(),
                                             json(folder + "/a first.jpg").dump()}));
  if (auto env = zrk::currentWebEnvironment()) env->close();
  // With an error code remove_all does not throw, so a leftover file cannot fail the test.
  std::error_code ignored;
  fs::remove_all(folder, ignored);
}

}  // namespace
