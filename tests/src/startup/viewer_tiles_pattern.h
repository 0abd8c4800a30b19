// What the viewer's tiles' browser tests share: a large picture whose every pixel says where it
// is, and the device pixels the page shows at the middle of its stage compared with the file's.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "browser_helpers.h"
#include "src/codec-grant.h"
#include "src/codec-library.h"
#include "src/startup.h"

namespace pel::test::tiles {

using nlohmann::json;

// The pattern of the large picture: a one-pixel checker in blue, and each pixel's place in red and
// green, so that a smear, a shift by one and a wrong tile all show.
inline unsigned char patternAt(int x, int y, int channel) {
  if (channel == 0) return static_cast<unsigned char>(x & 255);
  if (channel == 1) return static_cast<unsigned char>(y & 255);
  return ((x ^ y) & 1) ? 255 : 0;
}


// The pattern of the zoom steps: squares of 8 pixels in blue, sharp at each step and an even grey
// in the fitted picture, and each pixel's place in steps of 16 pixels in red and green, so that a
// tile in the wrong place shows too.
inline unsigned char zoomPatternAt(int x, int y, int channel) {
  if (channel == 0) return static_cast<unsigned char>((x >> 4) & 255);
  if (channel == 1) return static_cast<unsigned char>((y >> 4) & 255);
  return (((x >> 3) ^ (y >> 3)) & 1) ? 255 : 0;
}

// Writes a w by h picture of `at` (patternAt's form) through the codec library, its format by the
// extension and its options by `config`.
template <typename At>
inline void writePicture(const std::string& path, int w, int h, At at, const char* config) {
  std::vector<unsigned char> pixels(static_cast<size_t>(w) * h * 3);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      for (int c = 0; c < 3; ++c) pixels[(static_cast<size_t>(y) * w + x) * 3 + c] = at(x, y, c);
    }
  }
  const std::string spec = json{{"width", w}, {"height", h}, {"nchannels", 3}, {"format", "uint8"}}.dump();
  auto& codec = zrk::CodecLibrary::instance();
  // A writer may hold the picture several times over (JPEG and TIFF do).
  const zrk::CodecGrant grant(codec, pixels.size() * 8, nullptr);
  ASSERT_TRUE(codec.outputImage(path.c_str(), spec.c_str(), pixels.data(), static_cast<int32_t>(pixels.size()), config))
      << codec.getLastError();
}

inline void writePattern(const std::string& path, int w, int h) {
  writePicture(path, w, h, patternAt, "{\"compression\":\"zip:1\"}");
}

inline void pressKey(const char* key) {
  pel::test::pages::evaluate("document.dispatchEvent(new KeyboardEvent('keydown', {key: " + json(key).dump() +
                             "})); 1");
}

// The 9 by 9 device pixels at the middle of the stage as the canvas over the picture shows them,
// and the picture's pixel its first one should show (at 1:1 a picture pixel a device pixel, from
// the picture's corner on whole device pixels). Read on the page's thread (the test's driver).
inline json readMiddle() {
  const std::string read = pel::test::pages::evaluate(R"JS((() => {
    const canvas = document.getElementById('tiles');
    const dpr = window.devicePixelRatio || 1;
    const stage = document.getElementById('stage').getBoundingClientRect();
    const corner = document.getElementById('image').getBoundingClientRect();
    const cx = Math.floor(canvas.width / 2) - 4, cy = Math.floor(canvas.height / 2) - 4;
    const data = canvas.getContext('2d').getImageData(cx, cy, 9, 9).data;
    return JSON.stringify({ hidden: canvas.hidden, scale: document.body.dataset.scale,
      x: cx - Math.round((corner.left - stage.left) * dpr), y: cy - Math.round((corner.top - stage.top) * dpr),
      pixels: Array.from(data) });
  })())JS");
  if (read.empty()) return json();
  return json::parse(json::parse(read).get<std::string>(), nullptr, false);
}

// `seen` (readMiddle's) shows the file's own pixels at the middle of a w by h picture at 1:1.
inline void expectOwnPixelsAtMiddle(const json& seen, int w, int h) {
  ASSERT_TRUE(seen.is_object()) << "the canvas could not be read";
  EXPECT_FALSE(seen["hidden"].get<bool>());
  EXPECT_EQ(seen["scale"], "1");
  const int x0 = seen["x"].get<int>();
  const int y0 = seen["y"].get<int>();
  // Where the view looks: the picture's middle, which 1 zooms about from the fitted picture.
  EXPECT_NEAR(x0, w / 2, 16);
  EXPECT_NEAR(y0, h / 2, 16);
  const auto& px = seen["pixels"];
  ASSERT_EQ(px.size(), 9u * 9u * 4u);
  int wrong = 0;
  for (int j = 0; j < 9; ++j) {
    for (int i = 0; i < 9; ++i) {
      const size_t at = (static_cast<size_t>(j) * 9 + i) * 4;
      for (int c = 0; c < 3; ++c) {
        if (px[at + c].get<int>() != patternAt(x0 + i, y0 + j, c)) ++wrong;
      }
      if (px[at + 3].get<int>() != 255) ++wrong;
    }
  }
  EXPECT_EQ(wrong, 0) << "the pixels at the middle are not the file's own: " << px.dump();
}

// The program started on a w by h pattern in a folder of `folderTemplate` (mkdtemp's form), taken
// to 1:1 by its key: the view's tiles all come and show the file's own pixels at the middle.
inline void expectOneToOneShowsOwnPixels(std::string folderTemplate, int w, int h) {
  using namespace std::chrono_literals;
  ASSERT_TRUE(pel::test::makeRunFolders(folderTemplate));
  const std::string picture = folderTemplate + "/checker.png";
  writePattern(picture, w, h);

  std::string width;
  std::string tiles;
  std::string status;
  json seen;
  std::thread driver([&] {
    pel::test::pages::waitForValue(pel::test::kState, {"\"loaded\"", "\"error\""}, 90s);
    width = pel::test::pages::evaluate("document.body.dataset.width || ''");
    pressKey("1");
    tiles = pel::test::pages::waitForValue("document.body.dataset.tiles || ''", {"\"complete\"", "\"failed\""}, 90s);
    status = pel::test::pages::evaluate("document.getElementById('status').textContent");
    seen = readMiddle();
    zrk::App::instance()->quit(0);
  });
  const int code = pel::test::runProgram({"pelmora", "-view", picture});
  driver.join();
  EXPECT_EQ(code, 0);
  EXPECT_EQ(width, json(std::to_string(w)).dump());
  ASSERT_EQ(tiles, "\"complete\"") << "the view's tiles never all came: " << status;
  expectOwnPixelsAtMiddle(seen, w, h);
  if (auto env = zrk::currentWebEnvironment()) env->close();
  std::error_code ignored;
  std::filesystem::remove_all(folderTemplate, ignored);
}

}  // namespace pel::test::tiles
