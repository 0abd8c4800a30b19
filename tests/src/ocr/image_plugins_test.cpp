// The "ocr" and "imaging" plugins with a scripted recognizer and the fake codec library: option
// kinds, the pixel body rules, languages, sizes, and the replies.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include <nlohmann/json.hpp>

#include "src/codec-library.h"
#include "src/plugins/imaging/imaging-plugin.h"
#include "src/plugins/ocr/ocr-plugin.h"
#include "tests/src/ocr/fake_recognizer.h"
#include "tests/support/fake_rastcore/fake_rastcore.h"
#include "tests/support/http_fakes.h"
#include "tests/support/plugin_reply.h"
#include "vesk/crypto.h"
#include "zrkwebview/app/shared-data-store.h"
#include "zrkwebview/handlers/http-plugin-handler.h"
#include "zrkwebview/http/http-responses.h"

namespace fs = std::filesystem;
using nlohmann::json;
using pel::test::FakeRequest;
using pel::test::RecordingConnection;

namespace {

// Drives the OCR and imaging plugins through invoke, and once through the HTTP plugin handler,
// with the codec and the recognizer replaced by scripted fakes. Each test gets a temporary folder
// holding its own copy of the fake codec library; the plugins load it through CodecLibrary, while
// FakeRastcore scripts and records the calls made to that same file. A test sets the fakes'
// answers, runs a command with a JSON payload and sometimes a request body, then compares the
// reply with what the fakes saw. The recognizer is installed globally, so it has to be put back
// after each test.
class FakeCodecFolder {
 public:
  FakeCodecFolder() {
    // mkdtemp replaces the X's in place, so it needs a writable buffer rather than a literal.
    std::string templ = fs::temp_directory_path().string() + "/ocr-plugin-XXXXXX";
    path_ = mkdtemp(templ.data());
    // The copy takes the file name CodecLibrary looks for, so handing it the folder alone is
    // enough to load the fake.
    fs::copy_file(FAKE_RASTCORE, path_ + "/" + zrk::CodecLibrary::kFileName);
  }
  ~FakeCodecFolder() { fs::remove_all(path_); }
  std::string library() const { return path_ + "/" + zrk::CodecLibrary::kFileName; }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

using Reply = pel::test::PluginReply;

// Runs one command and turns its response into status, message and body.
Reply run(zrk::plugin::Plugin& plugin, const std::string& command, const json& payload,
          FakeRequest* request = nullptr) {
  // Stands in for commands that get no request of their own. It is a local, so the reply is taken
  // from the result before this function returns.
  FakeRequest empty("POST");
  auto result = plugin.invoke(command, nullptr, nullptr, request ? request : &empty, payload);
  return pel::test::replyOf(result);
}

class ImagePlugins : public testing::Test {
 protected:
  // Members are built in the order of their declaration: folder_ has to come first, because codec_
  // and fake_ use the file it creates, and it is destroyed last. scope_ comes last, so the
  // previous recognizer is back in place before anything else goes. The tests keep changing
  // recognizer_ after it is installed, which works because both pointers share one object.
  ImagePlugins()
      : codec_(folder_.path()), fake_(folder_.library()), recognizer_(new FakeRecognizer),
        scope_(recognizer_) {
    fake_.reset();
    // The line's text is longer than its only word, so a reply with "Hi there" must have taken the
    // text from the line and not joined it from the words.
    recognizer_->result.lines.push_back(
        zrk::ocr::RawLine{"Hi there", {zrk::ocr::WordBox{"Hi", 1, 2, 3, 4}}});
  }
  FakeCodecFolder folder_;
  zrk::CodecLibrary codec_;
  FakeRastcore fake_;
  std::shared_ptr<FakeRecognizer> recognizer_;
  RecognizerScope scope_;
};

// Runs pixel requests through the option and size checks. Each row's body is sized to reach one
// particular check, so changing a body can make a different error come first.
TEST_F(ImagePlugins, OptionKinds) {
  zrk::plugin::OcrPlugin ocr(&codec_);
  const std::string kMissing = "width and height must be specified";
  const std::string kSize = "image data size must be equal to width * height * 4";
  struct Row {
    const char* name;
    json payload;
    std::string body;
    int status;
    std::string message;
  };
  // A valid body holds width * height * 4 bytes, so 2 x 2 needs 16, and a width of 2.9 is cut to
  // 2. 65536 x 16384 x 4 is 2^32, which is 0 in 32 bits and would match the empty body if the
  // product were not taken wider. With an empty path, the missing sizes count as 0 and agree with
  // the empty body, so it is the fake's bitmapFromPixels that refuses them. The number in brackets
  // is the recognizer error's code in decimal.
  const Row rows[] = {
      {"width as a string", {{"width", "2"}, {"height", 2}}, std::string(16, 'x'), 400, kMissing},
      {"width 2.9 counts as 2", {{"width", 2.9}, {"height", 2}}, std::string(16, 'x'), 200, ""},
      {"path as a number is missing", {{"path", 5}, {"height", 2}}, "", 400, kMissing},
      {"15 bytes for 2x2", {{"width", 2}, {"height", 2}}, std::string(15, 'x'), 400, kSize},
      {"16 bytes for 2x2", {{"width", 2}, {"height", 2}}, std::string(16, 'x'), 200, ""},
      {"negative width", {{"width", -2}, {"height", 2}}, std::string(16, 'x'), 400,
       "Number out of range: \"width\""},
      {"height beyond 32 bits", {{"width", 2}, {"height", 4294967296.0}}, "", 400,
       "Number out of range: \"height\""},
      {"empty path: pixel branch with nothing",
       {{"path", ""}},
       "",
       400,
       "[2147942487] The bitmap size is not valid"},
      {"product wraps in 32 bits", {{"width", 65536}, {"height", 16384}}, "", 400,
       "[2147942487] image too large for text recognition (65536 x 16384)"},
      {"over 100 megapixels", {{"width", 20000}, {"height", 20000}}, "", 400,
       "[2147942487] image too large for text recognition (20000 x 20000)"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    FakeRequest request("POST");
    request.withBody(row.body);
    const Reply reply = run(ocr, "recognize_text", row.payload, &request);
    EXPECT_EQ(reply.status, row.status);
    if (row.status != 200) {
      EXPECT_EQ(reply.message, row.message);
    }
  }
  EXPECT_EQ(fake_.calls(), "");  // no row read a file
}

TEST_F(ImagePlugins, TooLargeIsRefusedBeforeTheBodyIsRead) {
  zrk::plugin::OcrPlugin ocr(&codec_);
  FakeRequest request("POST");
  request.withBody(std::string(100, 'x'));
  // 40000 x 100 is only 4 million pixels, so this is refused for the length of a side and not for
  // the area. An empty readSizes then shows that the body was not even asked for.
  run(ocr, "recognize_text", {{"width", 40000}, {"height", 100}}, &request);
  EXPECT_TRUE(request.readSizes.empty());
}

TEST_F(ImagePlugins, RecognizesPixelsAndAnswersSortedJson) {
  zrk::plugin::OcrPlugin ocr(&codec_);
  FakeRequest request("POST");
  request.withBody("0123456789abcdef");
  // The number 5 among the languages is no error. "de-DE" has no model in the fake, so the lookup
  // moves on to the profile's "en-US" and "en-US" from the request is passed over.
  const Reply reply = run(
      ocr, "recognize_text",
      {{"width", 2}, {"height", 2}, {"languages", {"de-DE", 5, "en-US"}}, {"custom_words", {"a"}}},
      &request);
  ASSERT_EQ(reply.status, 200) << reply.message;
  // The word box is x 1, y 2, width 3, height 4, so the anchors are its top corners: x = 1 and x =
  // 1 + 3 = 4, both at y = 2. Keys come in alphabetical order and coordinates as floating-point
  // numbers; the text is compared as a whole, so either detail matters.
  EXPECT_EQ(reply.body,
            R"([{"anchors":[{"x":1.0,"y":2.0},{"x":4.0,"y":2.0}],)"
            R"("bounds":{"height":4.0,"width":3.0,"x":1.0,"y":2.0},"confidence":1.0,"text":"Hi there"}])");
  EXPECT_EQ(recognizer_->pixelsSeen, "0123456789abcdef");
  // Only the first requested tag is tried, then the profile.
  EXPECT_EQ(recognizer_->asked, (std::vector<std::string>{"de-DE", "en-US"}));
}

TEST_F(ImagePlugins, ReadsTheBodyInPiecesOf8096) {
  zrk::plugin::OcrPlugin ocr(&codec_);
  FakeRequest request("POST");
  // 46 * 44 * 4 is exactly 8096, so the first read takes the whole body and a second one is needed
  // to find its end. That is why two sizes are recorded.
  request.withBody(std::string(8096, '\x7f'));  // 46 x 44 pixels
  const Reply reply = run(ocr, "recognize_text", {{"width", 46}, {"height", 44}}, &request);
  EXPECT_EQ(reply.status, 200) << reply.message;
  EXPECT_EQ(request.readSizes, (std::vector<size_t>{8096, 8096}));

  FakeRequest pieces("POST");
  // Pieces are joined until the body ends, the short last one included: 8096 + 8096 + 8 = 16200.
  pieces.withBodyPieces({std::string(8096, 'a'), std::string(8096, 'b'), std::string(8, 'c')});
  EXPECT_EQ(zrk::plugin::readRequestBody(&pieces).size(), 16200u);
}

TEST_F(ImagePlugins, PathGoesThroughTheThumbnailReader) {
  zrk::plugin::OcrPlugin ocr(&codec_);
  fake_.script("c_get_image_info", 1, R"({"width":100,"height":50,"orientedWidth":50,"orientedHeight":100})");
  fake_.script("c_read_thumbnail", 1, "PNGBYTES");
  FakeRequest request("POST");
  request.withBody(std::string(16, 'x'));
  // The body and sizes would be valid pixels on their own, so this shows that a path takes
  // precedence over them.
  const Reply reply =
      run(ocr, "recognize_text", {{"path", "/tmp/a.png"}, {"width", 2}, {"height", 2}}, &request);
  EXPECT_EQ(reply.status, 200) << reply.message;
  EXPECT_TRUE(request.readSizes.empty());  // width, height and the body are not used
  EXPECT_EQ(recognizer_->encodedSeen, "PNGBYTES");
  EXPECT_NE(fake_.calls().find("c_read_thumbnail path=\"/tmp/a.png\""), std::string::npos)
      << fake_.calls();
  EXPECT_NE(fake_.calls().find("option=19"), std::string::npos) << fake_.calls();
  EXPECT_EQ(fake_.outstanding(), 0);

  // A file the codec cannot read, and one too large, are refused before the recognizer.
  fake_.script("c_get_image_info", 0, "", "not an image");
  EXPECT_EQ(run(ocr, "recognize_text", {{"path", "/tmp/b.txt"}}).message, "Failed to read image");
  // The stored size is 100 x 40000 and the oriented size 40000 x 100. The message names the
  // latter, so the limit is checked on the picture as it is shown.
  fake_.script("c_get_image_info", 1, R"({"width":100,"height":40000,"orientedWidth":40000,"orientedHeight":100})");
  EXPECT_EQ(run(ocr, "recognize_text", {{"path", "/tmp/c.png"}}).message,
            "[2147942487] image too large for text recognition (40000 x 100)");
  EXPECT_EQ(fake_.outstanding(), 0);
}

// A PNG file's header and chunks as far as its pixels (CRCs zero: the fake recognizer never
// decodes): `depth` bits, colour type `colour`, and `extra` chunk types before IDAT.
std::string pngFile(uint8_t depth, uint8_t colour, const std::vector<std::string>& extra = {}) {
  // A chunk is a 4-byte big-endian length, the type, the data and a 4-byte CRC. The length counts
  // the data alone: "abc" gives 0, 0, 0, 3.
  auto chunk = [](const std::string& type, const std::string& data) {
    const uint32_t n = uint32_t(data.size());
    std::string out{char(n >> 24), char(n >> 16), char(n >> 8), char(n)};
    return out + type + data + std::string(4, '\0');
  };
  // The 13 bytes of IHDR: width 2 and height 2 as big-endian 32-bit numbers, depth, colour type,
  // then compression, filter and interlace, all zero.
  std::string ihdr = {0, 0, 0, 2, 0, 0, 0, 2, char(depth), char(colour), 0, 0, 0};
  std::string file = std::string("\x89PNG\r\n\x1a\n", 8) + chunk("IHDR", ihdr);
  for (const std::string& type : extra) file += chunk(type, "abc");
  return file + chunk("IDAT", "pixels") + chunk("IEND", "");
}

// A PNG whose own bytes decode to what the codec's full-size PNG of it would is handed to the
// recognizer as it is; any other goes through the codec's thumbnail reader as before.
TEST_F(ImagePlugins, APlainPngFileReachesTheRecognizerAsStored) {
  zrk::plugin::OcrPlugin ocr(&codec_);
  const std::string path = folder_.path() + "/page.png";
  const std::string plainInfo =
      R"({"format":"png","pixelformat":"uint8","orientation":1,"subimages":1,"width":2,"height":2})";
  struct Case {
    const char* what;
    std::string file;
    std::string info;
    bool stored;
  };
  // A file is passed on as stored only if the codec's info and the file's own bytes both allow it:
  // the JPEG row has PNG bytes but another format in its info, and the GIF row the reverse. The
  // signature and IHDR chunk take 8 + 25 = 33 bytes, so a cut at 40 leaves the next chunk's length
  // and three letters of "IDAT"; the pixels are never reached, and the file goes to the codec.
  const std::vector<Case> cases = {
      {"8-bit grey", pngFile(8, 0), plainInfo, true},
      {"8-bit RGB", pngFile(8, 2, {"gAMA", "pHYs", "tEXt"}), plainInfo, true},
      {"8-bit grey and alpha", pngFile(8, 4), plainInfo, true},
      {"8-bit RGBA", pngFile(8, 6), plainInfo, true},
      {"palette", pngFile(8, 3), plainInfo, false},
      {"16-bit", pngFile(16, 2), plainInfo, false},
      {"2-bit grey", pngFile(2, 0), plainInfo, false},
      {"a transparent colour", pngFile(8, 2, {"tRNS"}), plainInfo, false},
      {"turned by its EXIF", pngFile(8, 2, {"eXIf"}),
       R"({"format":"png","pixelformat":"uint8","orientation":6,"subimages":1,"width":2,"height":2})", false},
      {"not a PNG inside", "GIF89a and more bytes than a PNG header holds", plainInfo, false},
      {"cut before its pixels", pngFile(8, 2).substr(0, 40), plainInfo, false},
      {"a JPEG", pngFile(8, 2),
       R"({"format":"jpeg","pixelformat":"uint8","orientation":1,"subimages":1,"width":2,"height":2})", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before the plugin opens it. Opening it also truncates what the row before wrote.
    std::ofstream(path, std::ios::binary) << c.file;
    fake_.reset();
    fake_.script("c_get_image_info", 1, c.info);
    // No row's file equals "PNGBYTES", so the bytes the recognizer saw tell which way the picture
    // came.
    if (!c.stored) fake_.script("c_read_thumbnail", 1, "PNGBYTES");
    const Reply reply = run(ocr, "recognize_text", {{"path", path}});
    EXPECT_EQ(reply.status, 200) << reply.message;
    EXPECT_EQ(recognizer_->encodedSeen, c.stored ? c.file : "PNGBYTES");
    EXPECT_EQ(fake_.outstanding(), 0) << fake_.calls();
  }

  // One the recognizer's own reader refuses is read by the codec after all.
  std::ofstream(path, std::ios::binary) << pngFile(8, 0);
  // The fake refuses only these exact bytes, so the first try fails and the codec's "PNGBYTES"
  // gets through on the second. encodedSeen keeps the last try.
  recognizer_->undecodable = pngFile(8, 0);
  fake_.reset();
  fake_.script("c_get_image_info", 1, plainInfo);
  fake_.script("c_read_thumbnail", 1, "PNGBYTES");
  const Reply reply = run(ocr, "recognize_text", {{"path", path}});
  EXPECT_EQ(reply.status, 200) << reply.message;
  EXPECT_EQ(recognizer_->encodedSeen, "PNGBYTES");
  EXPECT_EQ(fake_.outstanding(), 0) << fake_.calls();

  // Other failures of the recognizer are not hidden by a second try.
  recognizer_->undecodable.clear();
  // This is thrown by recognize, after the bitmap was accepted, and with another code and text
  // than the undecodable case. The error has to come out as it is.
  recognizer_->failure = [] { throw zrk::ocr::RecognizerError(zrk::ocr::kFail, "Text recognition failed"); };
  fake_.reset();
  fake_.script("c_get_image_info", 1, plainInfo);
  EXPECT_EQ(run(ocr, "recognize_text", {{"path", path}}).message, "[2147500037] Text recognition failed");
  EXPECT_EQ(fake_.outstanding(), 0) << fake_.calls();
}

// Paths the codec would misread never reach it: one cut by a NUL named the file before it, and a
// FIFO (or device) blocked the codec's open, and every plugin call behind it, for ever.
TEST_F(ImagePlugins, PathsThatAreNotPlainFilesNeverReachTheCodec) {
  zrk::plugin::OcrPlugin ocr(&codec_);
  zrk::plugin::ImagingPlugin imaging(&codec_);
  const std::string fifo = folder_.path() + "/pipe.png";
  // Without the FIFO its row would test a missing file instead, so the test stops here if it
  // cannot be made.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string png = folder_.path() + "/a.png";
  std::ofstream(png) << "png";
  // The NUL row needs its explicit length of 5 to keep the NUL. The part before it names a real
  // file, so a path cut there would be accepted.
  const struct {
    const char* name;
    std::string path;
    std::string message;
  } rows[] = {
      {"a NUL after a file's name", png + std::string("\0.txt", 5), "Invalid path: it holds a NUL character."},
      {"a FIFO", fifo, "Not a regular file: path."},
      {"a device", "/dev/zero", "Not a regular file: path."},
      {"a folder", folder_.path(), "Not a regular file: path."},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    fake_.reset();
    // The codec is scripted to succeed for both calls, so a refusal can only come from the
    // plugin's own check of the path.
    fake_.script("c_get_image_info", 1, R"({"width":10,"height":10})");
    fake_.script("c_read_thumbnail", 1, "PNG");
    // The casts give both pointers one type, which the braced list needs. The check has to hold in
    // both plugins, each through its own command.
    for (zrk::plugin::Plugin* plugin : {static_cast<zrk::plugin::Plugin*>(&ocr), static_cast<zrk::plugin::Plugin*>(&imaging)}) {
      const Reply reply = run(*plugin, plugin == &ocr ? "recognize_text" : "person_mask", {{"path", row.path}});
      EXPECT_EQ(reply.status, 400);
      EXPECT_EQ(reply.message, row.message);
    }
    EXPECT_EQ(fake_.calls(), "");
  }
}

TEST_F(ImagePlugins, LanguagesAndSupport) {
  zrk::plugin::OcrPlugin ocr(&codec_);
  // The reply keeps the order of the recognizer's list; only the keys inside each entry are
  // sorted, "name" before "tag".
  recognizer_->languages = {{"de", "German"}, {"en", "English"}};
  EXPECT_EQ(run(ocr, "supported_languages", json()).body,
            R"([{"name":"German","tag":"de"},{"name":"English","tag":"en"}])");
  EXPECT_EQ(run(ocr, "is_supported", json()).body, "true");
  EXPECT_EQ(run(ocr, "supports_auto_language", json()).body, "false");
  // With no languages the list is answered as null and not as an empty array, and is_supported
  // turns false with it.
  recognizer_->languages.clear();
  EXPECT_EQ(run(ocr, "supported_languages", json()).body, "null");
  EXPECT_EQ(run(ocr, "is_supported", json()).body, "false");
  // An unknown command gives an empty result instead of an error reply, so it is tested directly
  // and not through run, which expects a response to unpack.
  EXPECT_FALSE(ocr.invoke("no_such_command", nullptr, nullptr, nullptr, json()));
}

TEST_F(ImagePlugins, ImagingAnswersEmptyResults) {
  zrk::plugin::ImagingPlugin imaging(&codec_);
  EXPECT_EQ(run(imaging, "features", json()).body, "[]");
  fake_.script("c_read_thumbnail", 1, "PNG");
  // A picture that can be read still gives an empty object here; person_mask has no mask to
  // describe.
  EXPECT_EQ(run(imaging, "person_mask", {{"path", "/tmp/a.png"}, {"quality", "high"}}).body, "{}");
  EXPECT_EQ(run(imaging, "person_mask", json::object()).message,
            "width and height must be specified");
  FakeRequest request("POST");
  // 4 x 4 pixels need 64 bytes, so 63 is one short.
  request.withBody(std::string(63, 'x'));
  EXPECT_EQ(run(imaging, "person_mask", {{"width", 4}, {"height", 4}}, &request).message,
            "image data size must be equal to width * height * 4");
  fake_.script("c_read_thumbnail", 0, "", "cannot");
  EXPECT_EQ(run(imaging, "person_mask", {{"path", "/tmp/x.png"}}).message, "Failed to read image");
  EXPECT_EQ(fake_.outstanding(), 0);
}

TEST_F(ImagePlugins, AMaskWithBytesIsHandedOverOnce) {
  // Builds a mask by hand, since the command's answers above are empty, and checks how
  // describeMask hands over its bytes.
  zrk::plugin::PersonMask mask;
  mask.width = 2;
  mask.height = 1;
  mask.stride = 2;
  mask.mask = {7, 9};
  const json answer = zrk::plugin::ImagingPlugin::describeMask(mask);
  EXPECT_EQ(answer["size"], 2);
  EXPECT_EQ(answer["stride"], 2);
  std::string bytes;
  // The JSON carries only the uid; the mask's bytes wait in the shared store as a once entry. This
  // read takes them, which is why the same uid fails right after.
  ASSERT_TRUE(zrk::SharedDataStore::read(answer["uid"].get<std::string>(), bytes));
  EXPECT_EQ(bytes, std::string("\x07\x09", 2));
  EXPECT_FALSE(zrk::SharedDataStore::read(answer["uid"].get<std::string>(), bytes));
}

TEST_F(ImagePlugins, RegisteredUnderTheirNames) {
  // Registration has to come before the lookup, as find returns the plugin registered under the
  // name.
  zrk::plugin::registerOcrPlugin();
  zrk::plugin::registerImagingPlugin();
  auto ocr = zrk::plugin::PluginRegistry::find("ocr");
  auto imaging = zrk::plugin::PluginRegistry::find("imaging");
  ASSERT_TRUE(ocr && imaging);
  EXPECT_STREQ(ocr->className(), "OcrPlugin");
  EXPECT_EQ(ocr->description(), "OCR Plugin");
  EXPECT_EQ(imaging->description(), "image processing Plugin");
  EXPECT_EQ(imaging->version(), "1.0.0");
}

}  // namespace

namespace {

// Follows a request through the HTTP handler to the registered plugin. That plugin is not given
// codec_, so only pixel requests are sent; the scripted recognizer still reaches it because the
// fixture installs it globally. The test registers the plugin itself and does not rely on the one
// before.
TEST_F(ImagePlugins, ThroughThePluginEndpoint) {
  zrk::plugin::registerOcrPlugin();
  http::HttpPluginHandler handler;
  auto call = [&](const std::string& event, const std::string& body) {
    FakeRequest request("POST", "https://app.local/plugin?name=ocr&event=" + event);
    // The JSON options travel base64-encoded in a header, which leaves the body free for the raw
    // pixels.
    request.withHeader("Content-Type", "application/octet-stream")
        .withHeader("zrk-payload-options", Vesk::base64Encode(std::string(R"({"width":2,"height":2})")))
        .withBody(body);
    RecordingConnection connection;
    handler.handlePost(&request, &connection);
    // The connection ends with this call, so its status and body are copied out.
    return std::make_pair(connection.status, connection.body);
  };
  const auto ok = call("recognize_text", std::string(16, 'x'));
  EXPECT_EQ(ok.first, 200);
  EXPECT_NE(ok.second.find("\"text\":\"Hi there\""), std::string::npos) << ok.second;
  // The plugin's own 400 for a wrong body size passes through the handler unchanged, while a
  // command the plugin does not know becomes the handler's 420.
  EXPECT_EQ(call("recognize_text", std::string(15, 'x')).first, 400);
  EXPECT_EQ(call("no_such_command", "").first, 420);
}

}  // namespace
