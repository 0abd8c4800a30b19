// The program's editor in the real Chromium, driven as a user would: rotate and Save on a PNG
// (its pixels turned) and on a JPEG (its orientation tag changed, the picture not re-encoded),
// then Save as WebP through the save chooser; every file read back through the codec library. A Save as to a type no writer
// takes, and of a JPEG that ends early (shown in part), fail in the user's words.
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "browser_helpers.h"
#include "editor_pictures.h"
#include "src/codec-library.h"
#include "src/startup.h"

namespace {

using namespace pel::test::pages;

struct Rgb {
  int r, g, b;
};
constexpr Rgb kRed{220, 0, 0}, kGreen{0, 200, 0}, kBlue{0, 0, 220}, kYellow{230, 230, 0};

// 60 x 40: red, green over blue, yellow.
void makeQuadrants(const std::string& path) {
  const int w = 60, h = 40;
  std::vector<unsigned char> pixels(static_cast<size_t>(w) * h * 3);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      const Rgb c = y < h / 2 ? (x < w / 2 ? kRed : kGreen) : (x < w / 2 ? kBlue : kYellow);
      unsigned char* p = &pixels[(static_cast<size_t>(y) * w + x) * 3];
      p[0] = static_cast<unsigned char>(c.r);
      p[1] = static_cast<unsigned char>(c.g);
      p[2] = static_cast<unsigned char>(c.b);
    }
  }
  const std::string spec = R"({"width":60,"height":40,"nchannels":3,"format":"uint8"})";
  auto& codec = zrk::CodecLibrary::instance();
  ASSERT_TRUE(codec.outputImage(path.c_str(), spec.c_str(), pixels.data(),
                                static_cast<int32_t>(pixels.size()), R"({"quality":95})"))
      << codec.getLastError();
}

json infoOf(const std::string& path) {
  auto& codec = zrk::CodecLibrary::instance();
  int32_t length = 0;
  char* text = codec.getImageInfo(path.c_str(), &length, 0, 0);
  if (text == nullptr) return json();
  json info = json::parse(std::string(text, static_cast<size_t>(length)));
  codec.freeResource(text);
  return info;
}

// The colour at the centre of each quadrant of the picture as shown (orientation applied):
// top left, top right, bottom right, bottom left.
std::vector<Rgb> quadrants(const std::string& path) {
  const json info = infoOf(path);
  const int w = info.value("orientedWidth", 0), h = info.value("orientedHeight", 0);
  auto& codec = zrk::CodecLibrary::instance();
  int32_t length = 0;
  unsigned char* rgba = codec.readImageRgba(path.c_str(), &length, 0, 0, 0, 0, true);
  std::vector<Rgb> result;
  if (rgba == nullptr || length < w * h * 4) return result;
  for (auto [fx, fy] : {std::pair{0.25, 0.25}, {0.75, 0.25}, {0.75, 0.75}, {0.25, 0.75}}) {
    const unsigned char* p =
        rgba + (static_cast<size_t>(h * fy) * w + static_cast<size_t>(w * fx)) * 4;
    result.push_back({p[0], p[1], p[2]});
  }
  codec.freeResource(rgba);
  return result;
}

void expectColours(const std::vector<Rgb>& got, const std::vector<Rgb>& expected,
                   const std::string& what) {
  ASSERT_EQ(got.size(), expected.size()) << what;
  for (size_t i = 0; i < got.size(); ++i) {
    EXPECT_NEAR(got[i].r, expected[i].r, 40) << what << " quadrant " << i;
    EXPECT_NEAR(got[i].g, expected[i].g, 40) << what << " quadrant " << i;
    EXPECT_NEAR(got[i].b, expected[i].b, 40) << what << " quadrant " << i;
  }
}

constexpr char kStatus[] = "document.getElementById('status').textContent";

TEST(StartupEditorBrowser, RotateAndSaveThenSaveAsAnotherFormat) {
  // Under /tmp whatever TMPDIR says: the socket's path must stay short.
  std::string folder = "/tmp/pel-edit-XXXXXX";
  ASSERT_TRUE(pel::test::makeRunFolders(folder));
  const std::string png = folder + "/edit me.png";
  const std::string jpeg = folder + "/edit+me.jpg";
  const std::string webp = folder + "/saved as.webp";
  makeQuadrants(png);
  makeQuadrants(jpeg);
  const std::string cut = folder + "/cut.jpg";
  makeQuadrants(cut);
  {
    // Broken off halfway through the picture's data.
    std::ifstream in(cut, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const size_t scan = bytes.find("\xFF\xDA");
    ASSERT_NE(scan, std::string::npos);
    const size_t data = scan + 2 + (size_t(uint8_t(bytes[scan + 2])) << 8 | uint8_t(bytes[scan + 3]));
    fs::resize_file(cut, data + (bytes.size() - data) / 2);
  }

  pel::test::ChooserAnswers choosers;
  choosers.install();
  std::vector<std::string> states, statuses;
  std::thread driver([&] {
    auto step = [&](const std::string& action, const char* until) {
      // The state of the step before is cleared first, so only the state this action leads to
      // ends the wait (a Save as looks at the files before it says it is saving).
      if (!action.empty()) evaluate("document.body.dataset.state = ''; " + action);
      states.push_back(waitForValue(kState, {until, "\"error\""}));
      statuses.push_back(evaluate(kStatus));
    };
    // Save as: the chooser answers `path`; a format with options is written with the ones shown.
    auto saveAs = [&](const std::string& path, const char* until) {
      choosers.chooseFile(path);
      evaluate("document.body.dataset.state = ''; document.getElementById('saveAs').click(); 1");
      const std::string seen = waitForValue(kState, {"\"options\"", until, "\"error\""});
      if (seen == "\"options\"") {
        evaluate("document.body.dataset.state = ''; document.getElementById('optionsOk').click(); 1");
        states.push_back(waitForValue(kState, {until, "\"error\""}));
      } else {
        states.push_back(seen);
      }
      statuses.push_back(evaluate(kStatus));
    };
    step("", "\"loaded\"");
    step("document.getElementById('rotateRight').click(); document.getElementById('save').click(); 1",
         "\"saved\"");
    step("location.href = 'editor.w?file=' + Pelmora.encodePath(" + json(jpeg).dump() + "); 1",
         "\"loaded\"");
    step("document.getElementById('rotateRight').click(); document.getElementById('save').click(); 1",
         "\"saved\"");
    saveAs(webp, "\"saved\"");
    // A type no writer takes: said in the user's words, without the codec's own text.
    saveAs(folder + "/saved as.xyz", "\"error\"");
    // A JPEG that ends early: its part is shown and it is said to be damaged; it is not converted.
    step("location.href = 'editor.w?file=' + Pelmora.encodePath(" + json(cut).dump() + "); 1", "\"loaded\"");
    saveAs(folder + "/from cut.png", "\"error\"");
    zrk::App::instance()->quit(0);
  });
  const int code = pel::test::runProgram({"pelmora", "-edit", png});
  driver.join();
  pel::test::ChooserAnswers::uninstall();
  EXPECT_EQ(code, 0);
  const std::vector<std::string> expected = {"\"loaded\"", "\"saved\"", "\"loaded\"", "\"saved\"",
                                             "\"saved\"", "\"error\"", "\"loaded\"", "\"error\""};
  ASSERT_EQ(states, expected) << ::testing::PrintToString(statuses);
  EXPECT_EQ(statuses[5], json("Pelmora cannot save pictures as .xyz. Choose a name ending in .jpg, .png, "
                              ".webp, .tif or .bmp.").dump());
  EXPECT_FALSE(fs::exists(folder + "/saved as.xyz"));
  EXPECT_EQ(statuses[6], json("cut.jpg is damaged: only part of its picture could be read.").dump());
  EXPECT_EQ(statuses[7], json("cut.jpg is damaged (it ends early), so it cannot be saved as another file.").dump());
  EXPECT_FALSE(fs::exists(folder + "/from cut.png"));

  // The PNG's pixels were turned: 40 x 60, blue now at the top left.
  json info = infoOf(png);
  EXPECT_EQ(info["width"], 40);
  EXPECT_EQ(info["height"], 60);
  expectColours(quadrants(png), {kBlue, kRed, kGreen, kYellow}, "png");

  // The JPEG keeps its stored picture and says "turn right".
  info = infoOf(jpeg);
  EXPECT_EQ(info["width"], 60);
  EXPECT_EQ(info["orientation"], 6);
  expectColours(quadrants(jpeg), {kBlue, kRed, kGreen, kYellow}, "jpeg");

  // The WebP shows what the JPEG shows.
  info = infoOf(webp);
  EXPECT_EQ(info["format"], "webp");
  EXPECT_EQ(info["orientedWidth"], 40);
  EXPECT_EQ(info["orientedHeight"], 60);
  expectColours(quadrants(webp), {kBlue, kRed, kGreen, kYellow}, "webp");

  if (auto env = zrk::currentWebEnvironment()) env->close();
  std::error_code ignored;
  fs::remove_all(folder, ignored);
}

}  // namespace
