// Recognition on the real Tesseract with the English model: a line of known text rendered here,
// given as RGBA pixels and as a file; the language list of a data folder; inputs it must refuse.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include <nlohmann/json.hpp>

#include "src/codec-library.h"
#include "src/plugins/ocr/ocr-engine.h"
#include "src/plugins/ocr/ocr-plugin.h"
#include "tests/support/http_fakes.h"
#include "zrkwebview/http/http-responses.h"

namespace fs = std::filesystem;
using nlohmann::json;
using pel::test::FakeRequest;
using pel::test::RecordingConnection;

namespace {

// Handed to the recognizer as its data folder by the fixture; the language test links single
// models out of it.
const char* kPackageModels = "/usr/share/tesseract-ocr/5/tessdata";
const char* kText = "Pelmora reads this line";

// Owns one temporary folder from construction to destruction. It must not be copied, since each
// copy would remove the same folder.
class Scratch {
 public:
  Scratch() {
    // mkdtemp replaces the six X characters in place, so the template has to be a writable string
    // that ends with them.
    std::string templ = fs::temp_directory_path().string() + "/ocr-real-XXXXXX";
    path_ = mkdtemp(templ.data());
  }
  // remove_all deletes symbolic links without following them, so the linked models of the language
  // test survive the clean-up.
  ~Scratch() { fs::remove_all(path_); }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// Follows Linux's link to the running executable, which makes the codec's folder independent of
// the working directory.
std::string programFolder() {
  return fs::read_symlink("/proc/self/exe").parent_path().string();
}

// Renders text in black DejaVu Sans on white with ImageMagick.
void render(const std::string& path, const std::string& size, const std::string& text) {
  // The shell sees the text in single quotes and the path bare, so the text may hold no apostrophe
  // and the path no space. The text starts at x 30 with its baseline at y 70.
  const std::string command = "/usr/bin/convert -size " + size +
                              " xc:white -font /usr/share/fonts/truetype/dejavu/DejaVuSans.ttf"
                              " -pointsize 40 -fill black -annotate +30+70 '" + text + "' " + path;
  // A fatal assertion leaves only this helper; the caller carries on after it.
  ASSERT_EQ(std::system(command.c_str()), 0) << command;
}

// The rendered line is shared by the whole suite, while the recognizer is installed afresh for
// each test.
class Tesseract : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    scratch_ = new Scratch;
    render(scratch_->file("line.png"), "800x110", kText);
  }
  static void TearDownTestSuite() { delete scratch_; }
  void SetUp() override {
    // setRecognizer hands back the one it replaces. TearDown reinstalls that one even after a
    // failed assertion or when the test body has set recognizers of its own.
    previous_ = zrk::ocr::setRecognizer(zrk::ocr::makeTesseractRecognizer(kPackageModels));
  }
  void TearDown() override { zrk::ocr::setRecognizer(previous_); }

  static Scratch* scratch_;
  std::shared_ptr<zrk::ocr::Recognizer> previous_;
};
Scratch* Tesseract::scratch_ = nullptr;

void expectTheLine(const std::vector<zrk::RecognizedLine>& lines, float width, float height) {
  // Ends the check here on an empty result, before the first element is touched.
  ASSERT_EQ(lines.size(), 1u);
  const zrk::RecognizedLine& line = lines[0];
  EXPECT_EQ(line.text, kText);
  EXPECT_GT(line.x, 0);
  EXPECT_GT(line.y, 0);
  EXPECT_LT(line.x + line.width, width);
  EXPECT_LT(line.y + line.height, height);
  ASSERT_EQ(line.anchors.size(), 2u);
  // The anchors sit at the ends of the line: the box's left edge and its right edge.
  EXPECT_FLOAT_EQ(line.anchors[0].x, line.x);
  EXPECT_FLOAT_EQ(line.anchors[1].x, line.x + line.width);
  // The box starts at the highest word and the left anchor at the top of the first word, so they
  // need not agree: word tops of 20 and 18 put the anchor at 20 and the box at 18.
  EXPECT_NEAR(line.anchors[0].y, line.y, 12);
}

TEST_F(Tesseract, RecognizesPixelsAndFiles) {
  zrk::CodecLibrary codec(programFolder());
  int32_t length = 0;
  unsigned char* rgba =
      codec.readImageRgba(scratch_->file("line.png").c_str(), &length, 0, 0, 800, 110, true);
  ASSERT_NE(rgba, nullptr) << codec.getLastError();
  // The pixels are copied so that the codec's buffer can go back through freeResource at once,
  // before a later assertion could leave the test.
  std::vector<uint8_t> pixels(rgba, rgba + length);
  codec.freeResource(rgba);
  ASSERT_EQ(pixels.size(), 800u * 110u * 4u);
  expectTheLine(zrk::recognizeText(pixels, 800, 110, {"en-US"}), 800, 110);

  // The same file through the plugin's "path": the codec's oriented PNG.
  zrk::plugin::OcrPlugin plugin(&codec);
  auto result = plugin.invoke("recognize_text", nullptr, nullptr, nullptr,
                              json{{"path", scratch_->file("line.png")}});
  // A result of another type casts to null, which the next assertion catches.
  auto response = std::dynamic_pointer_cast<http::HttpResponse>(result);
  ASSERT_TRUE(response);
  ASSERT_EQ(response->status(), 200) << response->statusMessage();
  const json lines = json::parse(response->read(1 << 20));
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0]["text"], kText);
  // A tag without a model here falls back to the profile, which is English.
  expectTheLine(zrk::recognizeText(pixels, 800, 110, {"de-DE"}), 800, 110);
}

// A page of two blocks, of three lines and two: every line comes back once, whole and in order,
// with its words left to right, and its text is its words' texts joined by a space.
TEST_F(Tesseract, LinesOfAPageOfTwoBlocks) {
  const std::vector<std::string> texts = {"Quarterly figures rose again", "Shipping costs fell by half",
                                          "Orders from abroad doubled", "Notes for the board",
                                          "Meeting on Friday morning"};
  const std::string path = scratch_->file("columns.png");
  std::string command = "/usr/bin/convert -size 1000x700 xc:white -font "
                        "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf -pointsize 36 -fill black";
  // Baselines lie 70 pixels apart within a block and 280 between the blocks. Entries pair with the
  // texts by index, so both lists need the same length and order.
  const char* places[] = {"+40+80", "+40+150", "+40+220", "+40+500", "+40+570"};
  for (size_t i = 0; i < texts.size(); ++i) {
    command += std::string(" -annotate ") + places[i] + " '" + texts[i] + "'";
  }
  ASSERT_EQ(std::system((command + " " + path).c_str()), 0);
  std::ifstream file(path, std::ios::binary);
  // The extra parentheses keep this from being parsed as a function declaration.
  const std::string bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  std::shared_ptr<zrk::ocr::Recognizer> engine = zrk::ocr::recognizer();
  auto bitmap =
      engine->bitmapFromEncoded(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
  // Calls the recognizer directly with a model name instead of a language tag, which gives the raw
  // words before any boxes are shaped.
  const zrk::ocr::RawResult raw = engine->recognize(*bitmap, "eng", nullptr);
  std::vector<std::string> found;
  for (const zrk::ocr::RawLine& line : raw.lines) {
    found.push_back(line.text);
    std::string joined;
    // Starting at -1 lets a first word at x 0 pass.
    float right = -1;
    for (const zrk::ocr::WordBox& word : line.words) {
      joined += (joined.empty() ? "" : " ") + word.text;
      EXPECT_GT(word.x, right) << line.text;
      // The last pixel column inside the word: x 10 with width 50 covers 10 to 59, so the next
      // word may start at 60 but not at 59.
      right = word.x + word.width - 1;
    }
    EXPECT_EQ(joined, line.text);
  }
  EXPECT_EQ(found, texts);
}

TEST_F(Tesseract, LanguagesOfTheDataFolder) {
  Scratch folder;
  fs::create_symlink(std::string(kPackageModels) + "/eng.traineddata", folder.file("eng.traineddata"));
  // The osd model is present to show that it is not listed as a language: the expected answer
  // names English alone.
  fs::create_symlink(std::string(kPackageModels) + "/osd.traineddata", folder.file("osd.traineddata"));
  // An empty name yields the folder's path with a trailing slash.
  zrk::ocr::setRecognizer(zrk::ocr::makeTesseractRecognizer(folder.file("")));
  zrk::plugin::OcrPlugin plugin;
  auto answer = [&](const char* command) {
    auto response = std::dynamic_pointer_cast<http::HttpResponse>(
        plugin.invoke(command, nullptr, nullptr, nullptr, json()));
    return response->read(1 << 16);
  };
  EXPECT_EQ(answer("supported_languages"), R"([{"name":"English","tag":"en"}])");
  EXPECT_EQ(answer("is_supported"), "true");

  Scratch empty;
  // The same plugin object has to answer from the new recognizer, so it may not keep results or a
  // recognizer from the earlier commands. Without models the list is null, not an empty array.
  zrk::ocr::setRecognizer(zrk::ocr::makeTesseractRecognizer(empty.file("")));
  EXPECT_EQ(answer("supported_languages"), "null");
  EXPECT_EQ(answer("is_supported"), "false");
}

TEST_F(Tesseract, RefusedInputs) {
  zrk::CodecLibrary codec(programFolder());
  zrk::plugin::OcrPlugin plugin(&codec);
  // Too wide for ImageMagick's default limits: written through the codec library.
  const std::vector<unsigned char> white(size_t(40000) * 100 * 4, 255);
  ASSERT_TRUE(codec.outputImage(scratch_->file("wide.png").c_str(),
                                R"({"width":40000,"height":100,"nchannels":4,"format":"uint8"})",
                                white.data(), int32_t(white.size()), nullptr))
      << codec.getLastError();
  std::ofstream(scratch_->file("notes.txt")) << "not an image\n";
  struct Row {
    json payload;
    std::string message;
  };
  // A bracketed number marks an error that carries a code; the unreadable file fails with a plain
  // message. An empty path is refused for its bitmap size, not as a file that cannot be read.
  const Row rows[] = {
      {{{"path", scratch_->file("wide.png")}},
       "[2147942487] image too large for text recognition (40000 x 100)"},
      {{{"path", scratch_->file("notes.txt")}}, "Failed to read image"},
      {{{"path", ""}}, "[2147942487] The bitmap size is not valid"},
  };
  for (const Row& row : rows) {
    auto response = std::dynamic_pointer_cast<http::HttpResponse>(
        plugin.invoke("recognize_text", nullptr, nullptr, nullptr, row.payload));
    ASSERT_TRUE(response);
    EXPECT_EQ(response->status(), 400);
    EXPECT_EQ(response->statusMessage(), row.message);
  }
  // Bytes no decoder reads.
  try {
    // This overload takes a function that returns the encoded image, so the four bytes get as far
    // as the decoder.
    zrk::recognizeText([] { return std::string("nope"); }, {"en"});
    ADD_FAILURE();
  } catch (const std::exception& e) {
    EXPECT_STREQ(e.what(), "[2147942487] The image cannot be decoded");
  }
}

TEST_F(Tesseract, StopsWhenTheRequestIsCancelled) {
  zrk::CodecLibrary codec(programFolder());
  int32_t length = 0;
  unsigned char* rgba =
      codec.readImageRgba(scratch_->file("line.png").c_str(), &length, 0, 0, 800, 110, true);
  ASSERT_NE(rgba, nullptr);
  std::vector<uint8_t> pixels(rgba, rgba + length);
  codec.freeResource(rgba);
  try {
    // The cancel check answers true from its first call, so the outcome does not depend on how
    // fast recognition runs.
    zrk::recognizeText(pixels, 800, 110, {"en"}, [] { return true; });
    ADD_FAILURE();
  } catch (const std::exception& e) {
    EXPECT_STREQ(e.what(), "[2147943623] The operation was canceled");
  }
}

}  // namespace
