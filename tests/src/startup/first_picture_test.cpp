// The window a start is for and its picture: which start has one (its page's file window, or the
// viewer `pelmora FILE` opens), and the picture read as the start goes on, fitted to the window's
// stage: the read one when it covers the stage, read again when the window is larger than it
// covers, never a picture smaller than the stage needs.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "src/first-picture.h"
#include "src/startup.h"
#include "tests/support/solid_bmp.h"
#include "tests/support/two_colour_jpeg.h"

namespace {

namespace fs = std::filesystem;

class FirstPictureTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "pel-first-picture-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    folder_ = pattern;
    photo_ = folder_ / "a photo.bmp";
    pel_test::writeSolidBmp(photo_, 400, 300, 0x1EA0DC);
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(folder_, ec);
  }
  fs::path folder_, photo_;
};

TEST_F(FirstPictureTest, TheWindowAStartIsForIsItsFilePageOrTheViewerOfAFileGivenAlone) {
  const std::string photo = photo_.string(), missing = (folder_ / "gone.bmp").string();
  struct Case {
    std::vector<std::string> args;
    std::optional<StartWindow> expected;
  } cases[] = {
      {{"pelmora", "-view", photo}, StartWindow{"a photo.bmp - Pelmora", "view", photo}},
      {{"pelmora", "-edit", photo}, StartWindow{"Edit a photo.bmp - Pelmora", "edit", photo}},
      {{"pelmora", "-print", photo}, StartWindow{"Print a photo.bmp - Pelmora", "print", photo}},
      // A file given alone: the main page opens a viewer for it, named after the file.
      {{"pelmora", photo}, StartWindow{"a photo.bmp - Pelmora", "view", photo}},
      // Nothing to await: the page says at once that the file is not there; a folder, an option
      // alone, nothing.
      {{"pelmora", "-view", missing}, std::nullopt},
      {{"pelmora", missing}, std::nullopt},
      {{"pelmora", folder_.string()}, std::nullopt},
      {{"pelmora", "-view"}, std::nullopt},
      {{"pelmora"}, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.back());
    const std::optional<StartWindow> got = startWindowOf(chooseStartPage(c.args), c.args);
    ASSERT_EQ(got.has_value(), c.expected.has_value());
    if (!got) continue;
    EXPECT_EQ(got->title, c.expected->title);
    EXPECT_EQ(got->action, c.expected->action);
    EXPECT_EQ(got->path, c.expected->path);
  }
  // A file named from the current folder is the main page's absolute path.
  const fs::path before = fs::current_path();
  fs::current_path(folder_);
  const std::vector<std::string> relative = {"pelmora", "./sub/../a photo.bmp"};
  const std::optional<StartWindow> got = startWindowOf(chooseStartPage(relative), relative);
  fs::current_path(before);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->path, photo);
}

TEST_F(FirstPictureTest, ThePictureIsFittedToTheStageAndReadAgainWhenTheWindowNeedsMore) {
  // Only the viewer and the editor lay a picture out.
  EXPECT_EQ(StartPicture::readFor(StartWindow{"Print Image", "print", photo_.string()}, 1024, 900), nullptr);
  // A photo larger than the window's stage: read made smaller, to that stage.
  const fs::path large = folder_ / "large.bmp";
  pel_test::writeSolidBmp(large, 4000, 3000, 0x1EA0DC);
  auto picture = StartPicture::readFor(StartWindow{"Pelmora - Viewer", "view", large.string()}, 1024, 900);
  ASSERT_NE(picture, nullptr);
  // The stage of the window as it opens (1024 x 765): fitted as it was read, then given as it is.
  auto first = picture->fittedTo(1024, 765, 0xC4C4C4);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->width, 1020);
  EXPECT_EQ(first->height, 765);
  auto again = picture->fittedTo(1024, 765, 0xC4C4C4);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->pixels.get(), first->pixels.get()) << "fitted again for the same stage";
  EXPECT_EQ((*again->pixels)[size_t(again->width) * 300 + 500], 0x1EA0DCu);
  // A smaller stage, and one larger than the read covers (a window the user made larger): each
  // at its own size, the larger from the file read again.
  struct Case {
    int width, height, fittedWidth, fittedHeight;
  } cases[] = {{400, 400, 400, 300}, {3000, 2500, 3000, 2250}, {5000, 5000, 4000, 3000}};
  for (const Case& c : cases) {
    auto fitted = picture->fittedTo(c.width, c.height, 0xC4C4C4);
    ASSERT_TRUE(fitted) << c.width;
    EXPECT_EQ(fitted->width, c.fittedWidth);
    EXPECT_EQ(fitted->height, c.fittedHeight);
    EXPECT_EQ(fitted->pixels->size(), size_t(c.fittedWidth) * c.fittedHeight);
  }
  // A photo decoded whole (at three quarters, the smallest of its scales that covers the stage as
  // it opens): fitted once to the stage it shows on, a smaller one than it was read for (the
  // screen holds the window smaller); a stage the fitting no longer covers reads the file again.
  const fs::path photo = folder_ / "photo.jpg";
  const std::vector<unsigned char> bytes = pel_test::redOverBlueJpeg(1600, 1200);
  ASSERT_FALSE(bytes.empty());
  std::ofstream(photo, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
  auto decoded = StartPicture::readFor(StartWindow{"photo.jpg - Pelmora", "view", photo.string()}, 1024, 900);
  ASSERT_NE(decoded, nullptr);
  auto shown = decoded->fittedTo(1024, 722, 0x262626);
  ASSERT_TRUE(shown);
  EXPECT_EQ(shown->width, 963);
  EXPECT_EQ(shown->height, 722);
  auto pixel = [](const desk::display::ScreenPicture& p, int x, int y) { return (*p.pixels)[size_t(y) * p.width + x]; };
  EXPECT_NEAR(double(pixel(*shown, 480, 100) >> 16), 255, 24) << "red on top";
  EXPECT_NEAR(double(pixel(*shown, 480, 600) & 0xFF), 255, 24) << "blue below";
  EXPECT_EQ(decoded->fittedTo(1024, 722, 0x262626)->pixels.get(), shown->pixels.get());
  auto larger = decoded->fittedTo(1100, 900, 0x262626);
  ASSERT_TRUE(larger);
  EXPECT_EQ(larger->width, 1100);
  EXPECT_EQ(larger->height, 825);
  EXPECT_NEAR(double(pixel(*larger, 550, 700) & 0xFF), 255, 24);

  // A file it cannot read here: nothing (the page shows it, or says why not).
  const fs::path text = folder_ / "notes.jpg";
  std::ofstream(text) << "not a picture";
  auto unreadable = StartPicture::readFor(StartWindow{"Pelmora - Viewer", "view", text.string()}, 1024, 900);
  ASSERT_NE(unreadable, nullptr);
  EXPECT_FALSE(unreadable->fittedTo(1024, 765, 0xC4C4C4));
}

}  // namespace
