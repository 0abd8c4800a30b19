// The viewer's zoom steps on a large picture of each kind in the real Chromium: from 1:1, the
// steps to 0.8 (its key), 0.5 and 0.25 (the wheel) each show, once the view's tiles came, the
// file's own pixels at their scale at the middle of the stage, never the fitted picture enlarged,
// and the page shows that they are coming meanwhile. One program run walks the table of kinds.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "viewer_tiles_pattern.h"

namespace {

using namespace pel::test::pages;
using namespace pel::test::tiles;

// The file's own pixels around a place, as its reader makes them at their own size (for a JPEG
// the decoded picture, not the pattern it was made of).
class Own {
 public:
  Own(const std::string& path, int left, int top, int width, int height) : left_(left), top_(top) {
    auto& codec = zrk::CodecLibrary::instance();
    int32_t length = 0;
    width_ = width;
    height_ = height;
    unsigned char* p = codec.readImageRegion(path.c_str(), &length, 0, left, top, width, height, &width_, &height_, true);
    if (p != nullptr && length == width_ * height_ * 4) pixels_.assign(p, p + length);
    if (p != nullptr) codec.freeResource(p);
  }
  bool read() const { return !pixels_.empty(); }
  int at(int x, int y, int channel) const {
    x = std::clamp(x - left_, 0, width_ - 1);
    y = std::clamp(y - top_, 0, height_ - 1);
    return pixels_[(static_cast<size_t>(y) * width_ + x) * 4 + channel];
  }
  // The mean over the picture's rectangle [x0, x1) by [y0, y1), each pixel weighed by the part of
  // it inside: the picture made smaller by averaging, as the region reads make it.
  double meanOver(double x0, double y0, double x1, double y1, int channel) const {
    double sum = 0, area = 0;
    for (int y = static_cast<int>(std::floor(y0)); y < y1; ++y) {
      const double hy = std::min<double>(y + 1, y1) - std::max<double>(y, y0);
      for (int x = static_cast<int>(std::floor(x0)); x < x1; ++x) {
        const double wx = std::min<double>(x + 1, x1) - std::max<double>(x, x0);
        sum += wx * hy * at(x, y, channel);
        area += wx * hy;
      }
    }
    return area > 0 ? sum / area : 0;
  }

 private:
  int left_, top_;
  int32_t width_ = 0, height_ = 0;
  std::vector<unsigned char> pixels_;
};

// The 9 by 9 device pixels at the middle of the canvas, and where the picture's corner lies on it
// (device pixels, not rounded).
json readZoomedMiddle() {
  const std::string read = evaluate(R"JS((() => {
    const canvas = document.getElementById('tiles');
    const dpr = window.devicePixelRatio || 1;
    const stage = document.getElementById('stage').getBoundingClientRect();
    const corner = document.getElementById('image').getBoundingClientRect();
    const cx = Math.floor(canvas.width / 2) - 4, cy = Math.floor(canvas.height / 2) - 4;
    const data = canvas.getContext('2d').getImageData(cx, cy, 9, 9).data;
    return JSON.stringify({ hidden: canvas.hidden, scale: Number(document.body.dataset.scale), cx: cx, cy: cy,
      ox: (corner.left - stage.left) * dpr, oy: (corner.top - stage.top) * dpr, pixels: Array.from(data) });
  })())JS");
  if (read.empty()) return json();
  return json::parse(json::parse(read).get<std::string>(), nullptr, false);
}

// How many of the 81 pixels `seen` shows are not the file's own at its scale: each is compared
// with the mean of the part of the picture it covers, placed as the canvas may round it (within
// half a device pixel).
int pixelsNotOwn(const json& seen, const std::string& path) {
  const double s = seen["scale"].get<double>();
  const double left = (seen["cx"].get<int>() - seen["ox"].get<double>()) / s;
  const double top = (seen["cy"].get<int>() - seen["oy"].get<double>()) / s;
  const Own own(path, static_cast<int>(left) - 16, static_cast<int>(top) - 16, static_cast<int>(10 / s) + 32,
                static_cast<int>(10 / s) + 32);
  if (!own.read()) return 81;
  const auto& px = seen["pixels"];
  int wrong = 0;
  for (int j = 0; j < 9; ++j) {
    for (int i = 0; i < 9; ++i) {
      const size_t at = (static_cast<size_t>(j) * 9 + i) * 4;
      double best = 1e9;
      for (const double dx : {-0.5, 0.0, 0.5}) {
        for (const double dy : {-0.5, 0.0, 0.5}) {
          const double x0 = left + (i + dx) / s;
          const double y0 = top + (j + dy) / s;
          double worst = 0;
          for (int c = 0; c < 3; ++c) {
            worst = std::max(worst, std::abs(px[at + c].get<int>() - own.meanOver(x0, y0, x0 + 1 / s, y0 + 1 / s, c)));
          }
          best = std::min(best, worst);
        }
      }
      if (best > 32 || px[at + 3].get<int>() != 255) ++wrong;
    }
  }
  return wrong;
}

struct Step {
  double scale;
  bool wheel;  // by the wheel over the middle of the stage, else by the key "-"
};

struct Seen {
  std::string kind;
  double scale;
  bool signShown;   // the sign that the view's tiles are coming, at once after the step
  std::string tiles;
  json middle;
};

TEST(StartupViewerTilesZoomBrowser, EachZoomStepShowsTheFilesOwnPixelsAtItsScale) {
  std::string folder = "/tmp/pel-tiles-zoom-XXXXXX";
  ASSERT_TRUE(pel::test::makeRunFolders(folder));
  // 25 million pixels: past what the viewer zooms whole, so every step below 1:1 is made of tiles.
  const int w = 5000;
  const int h = 5000;
  struct Kind {
    std::string name;
    const char* config;
  };
  const std::vector<Kind> kinds = {{"a.jpg", "{\"quality\":100}"},
                                   {"b.png", "{\"compression\":\"zip:1\"}"},
                                   {"c.tif", "{\"compression\":\"zip:1\"}"}};
  for (const Kind& k : kinds) writePicture(folder + "/" + k.name, w, h, zoomPatternAt, k.config);
  const std::vector<Step> steps = {{0.8, false}, {0.5, true}, {0.25, true}};

  std::vector<Seen> seen;
  std::string failure;
  std::thread driver([&] {
    for (size_t k = 0; k < kinds.size() && failure.empty(); ++k) {
      if (k > 0) pressKey("ArrowRight");
      const std::string shown = waitForValue(
          "document.body.dataset.file.split('/').pop() + ' ' + document.body.dataset.state",
          {json(kinds[k].name + " loaded").dump().c_str(), json(kinds[k].name + " error").dump().c_str()}, 120s);
      if (shown != json(kinds[k].name + " loaded").dump()) {
        failure = kinds[k].name + " was not shown: " + shown + " " +
                  evaluate("document.getElementById('status').textContent");
        break;
      }
      pressKey("1");
      waitForValue("document.body.dataset.scale + ' ' + document.body.dataset.tiles", {"\"1 complete\"", "\"1 failed\""},
                   120s);
      for (const Step& step : steps) {
        const std::string target = json(step.scale).dump();
        // The step, and at once after it whether the sign shows.
        const std::string zoom =
            step.wheel ? "(() => { const st = document.getElementById('stage'); const r = st.getBoundingClientRect();"
                         " const notches = Math.log(Number(document.body.dataset.scale) / " + target + ") / Math.log(1.25);"
                         " st.dispatchEvent(new WheelEvent('wheel', { deltaY: notches * 100, deltaMode: 0,"
                         " clientX: r.left + r.width / 2, clientY: r.top + r.height / 2, bubbles: true, cancelable: true }));"
                         " return !document.getElementById('coming').hidden; })()"
                       : "document.dispatchEvent(new KeyboardEvent('keydown', { key: '-' }));"
                         " !document.getElementById('coming').hidden";
        Seen one{kinds[k].name, step.scale, evaluate(zoom) == "true", "", json()};
        one.tiles = waitForValue("(Math.abs(Number(document.body.dataset.scale) - " + target +
                                     ") < 1e-6 ? 'at ' : 'off ') + document.body.dataset.tiles",
                                 {"\"at complete\"", "\"at failed\""}, 120s);
        one.middle = readZoomedMiddle();
        seen.push_back(one);
      }
    }
    zrk::App::instance()->quit(0);
  });
  const int code = pel::test::runProgram({"pelmora", "-view", folder + "/" + kinds[0].name});
  driver.join();
  EXPECT_EQ(code, 0);
  EXPECT_EQ(failure, "");
  EXPECT_EQ(seen.size(), kinds.size() * steps.size());
  for (const Seen& one : seen) {
    SCOPED_TRACE(one.kind + " at " + std::to_string(one.scale));
    EXPECT_TRUE(one.signShown) << "nothing showed that the view's tiles were coming";
    ASSERT_EQ(one.tiles, "\"at complete\"");
    ASSERT_TRUE(one.middle.is_object()) << "the canvas could not be read";
    EXPECT_FALSE(one.middle["hidden"].get<bool>());
    EXPECT_NEAR(one.middle["scale"].get<double>(), one.scale, 1e-6);
    // Where the view looks: the picture's middle, which the zooms keep.
    EXPECT_NEAR((one.middle["cx"].get<int>() - one.middle["ox"].get<double>()) / one.scale, w / 2, 32);
    EXPECT_NEAR((one.middle["cy"].get<int>() - one.middle["oy"].get<double>()) / one.scale, h / 2, 32);
    EXPECT_LE(pixelsNotOwn(one.middle, folder + "/" + one.kind), 8)
        << "the middle does not show the file's own pixels at the step's scale: "
                                           << one.middle["pixels"].dump();
  }
  if (auto env = zrk::currentWebEnvironment()) env->close();
  std::error_code ignored;
  std::filesystem::remove_all(folder, ignored);
}

}  // namespace
