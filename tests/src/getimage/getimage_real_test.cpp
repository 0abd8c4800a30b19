// The image endpoints on the real codec library beside the program, with files the tests make
// through the endpoints themselves.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "src/getimage-handler.h"
#include "src/thumbnail-cache.h"
#include "tests/rastcore/small_fs.h"
#include "tests/src/getimage/endpoint_support.h"

namespace fs = std::filesystem;
using endpoint::Reply;
using nlohmann::json;
using pel::test::FakeRequest;

namespace {

const std::string kUrl = "https://app.local/getimage";

// A gradient of width x height RGB pixels, different in every row and column.
std::string gradient(int width, int height) {
  // For a width of 64 the red value runs 0, 3, 7 up to 251. Up to 255 pixels a side neighbouring
  // values differ; beyond that the division starts to repeat them.
  std::string pixels;
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      pixels.push_back(char(x * 255 / width));
      pixels.push_back(char(y * 255 / height));
      pixels.push_back(char(128));
    }
  }
  return pixels;
}

// Has to match what gradient() produces: three channels of one byte, so a 64 x 48 picture is 9216
// bytes. The same number is sent as "length" with the pixels.
json spec(int width, int height) {
  return {{"width", width}, {"height", height}, {"nchannels", 3}, {"format", "uint8"}};
}

// Gives an empty string when the file cannot be opened, so a missing file shows up as a failed
// comparison.
std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Calls the handlers directly, without an engine or a dispatcher, so each reply is there when
// get() or post() returns. Every test works in a temporary folder of its own, which also holds the
// data home.
class RealCodecTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/getimage-real-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    root = pattern;
    // Set before the cache is reset, so whatever is looked up from here on sees the test's own
    // data folder and not that of the person running it.
    setenv("XDG_DATA_HOME", (root + "/data").c_str(), 1);
    ThumbCache::reset();
  }
  void TearDown() override {
    ThumbCache::reset();
    fs::remove_all(root);
  }

  // The query is put in unescaped. That works because the test paths hold only letters, digits and
  // a few plain signs; a path with "&" or "%" would be read differently.
  Reply get(const std::string& query) {
    FakeRequest request("GET", kUrl + "?" + query);
    return endpoint::get(handler, request);
  }
  Reply post(const json& options, const std::string& body = "") {
    FakeRequest request("POST", kUrl);
    request.withHeader("zrk-image-options", endpoint::options(options)).withBody(body);
    return endpoint::post(handler, request);
  }
  // A failed request is recorded here, and an empty object is returned because its body need not
  // be JSON and parsing it could throw.
  json info(const std::string& path) {
    const Reply r = get("action=info&path=" + path);
    EXPECT_EQ(r.status, 200) << r.reason;
    return r.status == 200 ? json::parse(r.body) : json::object();
  }
  // Writes a width x height gradient as `name` (format from its extension); returns its path.
  std::string make(const std::string& name, int width, int height) {
    const std::string path = root + "/" + name;
    const std::string pixels = gradient(width, height);
    // The spec is itself JSON text inside the JSON options, hence the dump(). "length" counts
    // bytes, not pixels.
    const Reply r = post({{"action", "output"}, {"path", path}, {"spec", spec(width, height).dump()},
                          {"length", pixels.size()}},
                         pixels);
    EXPECT_EQ(r.status, 200) << r.reason;
    return path;
  }

  std::string root;
  http::HttpGetImageHandler handler;
};

TEST_F(RealCodecTest, OutputThenReadBack) {
  const std::string png = make("a.png", 64, 48);
  const json i = info(png);
  EXPECT_EQ(i["format"], "png");
  EXPECT_EQ(i["width"], 64);
  EXPECT_EQ(i["height"], 48);

  Reply r = get("action=getdata&path=" + png);
  ASSERT_EQ(r.status, 200) << r.reason;
  // Three channels went in but four come out, 12288 bytes in all: getdata answers RGBA whatever
  // the file holds.
  ASSERT_EQ(r.body.size(), 64u * 48 * 4);
  const std::string source = gradient(64, 48);
  // Pixel p starts at byte 3p in the source and at 4p in the reply; pixel 10, for instance, is
  // compared from 30 with 40. Exact equality can be asked for because PNG is lossless; a JPEG
  // would fail here.
  for (size_t p = 0; p < 64 * 48; ++p) {  // RGB in, RGBA out, alpha 255
    ASSERT_EQ(r.body.substr(p * 4, 3), source.substr(p * 3, 3)) << p;
    ASSERT_EQ(uint8_t(r.body[p * 4 + 3]), 255);
  }
  EXPECT_EQ(get("action=getdata&path=" + png + "&width=32&height=24").body.size(), 32u * 24 * 4);
  EXPECT_EQ(get("action=getcount&path=" + png).body, "1");
  // A missing file counts as no images and is no error, whereas "info" on the same path is refused
  // with 420.
  EXPECT_EQ(get("action=getcount&path=" + root + "/none.png").body, "0");
  r = get("action=info&path=" + root + "/none.png");
  EXPECT_EQ(r.status, 420);
  // rfind with position 0 only tries the very start, so this means "begins with"; the codec's own
  // words follow and are left open.
  EXPECT_EQ(r.reason.rfind("Failed to get image info: ", 0), 0u);
  // The test makes no x.tif; the format is judged by the name.
  r = get("action=supports&path=x.tif&features=multiimage&output=1");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(json::parse(r.body)["multiimage"], true) << r.body;
}

TEST_F(RealCodecTest, EncodeGivesAPng) {
  const std::string pixels = gradient(8, 8);
  const Reply r = post({{"action", "encode"}, {"extension", "png"}, {"spec", spec(8, 8).dump()},
                        {"length", pixels.size()}},
                       pixels);
  ASSERT_EQ(r.status, 200) << r.reason;
  // The eight bytes that start every PNG file. Here the encoded picture is the reply's body; no
  // path is given and the test writes no file.
  EXPECT_EQ(r.body.substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));
}

TEST_F(RealCodecTest, OpenTwoWritesCloseGivesATwoImageTiff) {
  const std::string path = root + "/two.tif";
  // Both specs are announced up front, in subimage order, and the writes below follow with the
  // same sizes. The reply carries the handle that names this file in every later request.
  Reply r = post({{"action", "open"},
                  {"path", path},
                  {"subimages", 2},
                  {"specsxml", {spec(16, 8).dump(), spec(8, 4).dump()}}});
  ASSERT_EQ(r.status, 200) << r.reason;
  const std::string id = json::parse(r.body)["handle"];
  int sub = 0;
  // `sub` goes 0, 1 as the sizes go 16 x 8, 8 x 4, so each write goes to the subimage whose spec
  // was given for it at the open.
  for (const auto& [w, h] : {std::pair{16, 8}, std::pair{8, 4}}) {
    const std::string pixels = gradient(w, h);
    r = post({{"action", "write"}, {"handle", id}, {"subimage", sub++},
              {"specxml", spec(w, h).dump()}, {"length", pixels.size()}},
             pixels);
    ASSERT_EQ(r.status, 200) << r.reason;
  }
  EXPECT_FALSE(fs::exists(path));  // not before the close
  r = post({{"action", "close"}, {"handle", id}});
  ASSERT_EQ(r.status, 200) << r.reason;
  // Subimages count from 0: of the two found here, "subimage=1" is the second, 8 pixels wide.
  EXPECT_EQ(get("action=getcount&path=" + path).body, "2");
  EXPECT_EQ(json::parse(get("action=info&path=" + path + "&subimage=1").body)["width"], 8);
}

TEST_F(RealCodecTest, HandlesLeftOpenLeaveNoFile) {
  const std::string path = root + "/never.tif";
  const Reply r = post({{"action", "open"}, {"path", path}, {"specsxml", {spec(4, 4).dump()}}});
  ASSERT_EQ(r.status, 200) << r.reason;
  // Unlike the "close" action, this gives up the open files: nothing appears under the final name.
  ImageWriteHandles::instance().closeAll();
  EXPECT_FALSE(fs::exists(path));
  // Counts folders as well as files, so the temporary folder must be entirely empty.
  EXPECT_EQ(std::distance(fs::directory_iterator(root), fs::directory_iterator()), 0)
      << "a temporary file was left";
}

TEST_F(RealCodecTest, ConvertJpegToPngAndCancelledConvertLeavesNothing) {
  const std::string jpeg = make("c.jpg", 40, 30);
  const std::string png = root + "/c.png";
  Reply r = post({{"action", "convert"}, {"src", jpeg}, {"dst", png}});
  ASSERT_EQ(r.status, 200) << r.reason;
  EXPECT_EQ(readFile(png).substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));
  EXPECT_EQ(info(png)["width"], 40);

  // A conversion that joins a job already cancelled gives up at the codec's first poll.
  const std::string dst = root + "/cancelled.png";
  // The job has to exist before the cancel, since a cancel for an unknown id leaves no mark. The
  // conversion then joins J1 and finds it already cancelled; the remove() below undoes this add(),
  // so the id does not stay cancelled for others.
  ImageJobRegistry::add("J1");
  ASSERT_EQ(post({{"action", "cancel"}, {"jid", "J1"}}).status, 200);
  r = post({{"action", "convert"}, {"src", jpeg}, {"dst", dst}, {"cancelable", true},
            {"jid", "J1"}});
  ImageJobRegistry::remove("J1");
  EXPECT_EQ(r.status, 500);
  EXPECT_NE(r.reason.find("cancelled"), std::string::npos) << r.reason;
  EXPECT_FALSE(fs::exists(dst));
  size_t files = 0;
  // A bool adds 0 or 1. Folders are left out, so a data folder made under the root would not upset
  // the count, while a leftover temporary file would.
  for (const auto& entry : fs::directory_iterator(root)) files += entry.is_regular_file();
  EXPECT_EQ(files, 2u);  // c.jpg and c.png only
}

TEST_F(RealCodecTest, TransformAndOrientation) {
  const std::string png = make("t.png", 64, 48);
  const std::string turned = root + "/turned.png";
  // This transform turns the picture by a quarter, so 64 x 48 becomes 48 x 64. The action reports
  // its outcome as "true" or "false" in the body and the reason in a header, which is why the
  // checks differ from those for "convert".
  Reply r = post({{"action", "transform"}, {"source", png}, {"dest", turned}, {"transform", 1}});
  ASSERT_EQ(r.body, "true") << r.header("X-Error-Reason");
  EXPECT_EQ(info(turned)["width"], 48);
  EXPECT_EQ(info(turned)["height"], 64);
  r = post({{"action", "transform"}, {"source", png}, {"dest", turned}, {"transform", 99}});
  EXPECT_EQ(r.body, "false");
  EXPECT_NE(r.header("X-Error-Reason"), "");

  // In place on a JPEG, then thumbnails made upright.
  const std::string jpeg = make("o.jpg", 64, 48);
  // Orientation 6 means the picture is to be shown turned by a quarter, so the oriented width is
  // the stored height, 48.
  r = post({{"action", "modify_orientation"}, {"source", jpeg}, {"orientation", 6}});
  ASSERT_EQ(r.body, "true") << r.header("X-Error-Reason");
  const json i = info(jpeg);
  EXPECT_EQ(i["orientation"], 6);
  EXPECT_EQ(i["orientedWidth"], 48);

  http::HttpThumbnailHandler thumbnails;
  FakeRequest request("GET", "https://app.local/thumbnail?path=" + jpeg + "&option=1");
  const Reply thumb = endpoint::get(thumbnails, request);
  ASSERT_EQ(thumb.status, 200) << thumb.reason;
  EXPECT_EQ(thumb.type, "image/jpeg");
  const std::string file = root + "/thumb.jpg";
  // The unnamed stream is closed at the end of this statement, so info() below reads a complete
  // file.
  std::ofstream(file, std::ios::binary) << thumb.body;
  const json t = info(file);
  // The thumbnail itself is upright, 48 x 64, and not a 64 x 48 one that still needs turning.
  EXPECT_EQ(t["width"], 48);
  EXPECT_EQ(t["height"], 64);
}

// Conversions and saves onto a full disk answer a failure that names the folder without room,
// and the files there stay as they were (the JPEG writer once ended the program, others answered
// success over a cut-off file).
TEST_F(RealCodecTest, WritesOntoAFullDiskAnswerWhyTheyFailed) {
  // One mebibyte: room enough for the small photo saved first, and quick to fill afterwards.
  pel::test::SmallFileSystem small(1 << 20);
  // The checks below only make sense where the small file system is in place. Elsewhere the test
  // is skipped if a reason is known, and otherwise just returns.
  if (!small.inside()) {
    if (!small.skipped().empty()) GTEST_SKIP() << small.skipped();
    return;
  }
  const std::string full = small.folder(), photo = full + "/photo.jpg";
  const std::string pixels = gradient(64, 48);
  Reply r = post({{"action", "output"}, {"path", photo}, {"spec", spec(64, 48).dump()},
                  {"length", pixels.size()}},
                 pixels);
  ASSERT_EQ(r.status, 200) << r.reason;
  const std::string before = readFile(photo);
  // Lies in the ordinary temporary folder, so reading it always works and the failures below come
  // from the writing side alone.
  const std::string source = make("source.png", 64, 48);
  small.fill(0);
  const std::string reason = "no space left in " + full;

  // The target already exists, so this covers the case where a failed write could destroy a good
  // picture; its bytes are compared at the end.
  r = post({{"action", "convert"}, {"src", source}, {"dst", photo}});  // Convert, Save as
  EXPECT_EQ(r.status, 500);
  EXPECT_NE(r.reason.find(reason), std::string::npos) << r.reason;
  // The same failure on the path of a cancelable job: the answer has to name the full disk and not
  // a cancel.
  r = post({{"action", "convert"}, {"src", source}, {"dst", full + "/copy.png"},
            {"cancelable", true}, {"jid", "full"}});
  EXPECT_EQ(r.status, 500);
  EXPECT_NE(r.reason.find(reason), std::string::npos) << r.reason;
  r = post({{"action", "output"}, {"path", full + "/new.png"}, {"spec", spec(64, 48).dump()},
            {"length", pixels.size()}},
           pixels);
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.reason.rfind("Failed to output image: ", 0), 0u) << r.reason;
  EXPECT_NE(r.reason.find(reason), std::string::npos) << r.reason;
  // The editor's saves of turns alone.
  r = post({{"action", "modify_orientation"}, {"source", photo}, {"orientation", 6}});
  EXPECT_EQ(r.body, "false");
  EXPECT_NE(r.header("X-Error-Reason").find(reason), std::string::npos)
      << r.header("X-Error-Reason");
  r = post({{"action", "transform"}, {"source", source}, {"dest", full + "/turned.png"},
            {"transform", 1}});
  EXPECT_EQ(r.body, "false");
  EXPECT_NE(r.header("X-Error-Reason").find(reason), std::string::npos)
      << r.header("X-Error-Reason");

  EXPECT_EQ(readFile(photo), before);
  std::vector<std::string> left;
  // The order of a directory listing is unspecified, so the names are sorted before comparing.
  // Besides the photo only the file that fills the disk may be there: no copy.png, new.png or
  // turned.png, and no temporary file.
  for (const auto& entry : fs::directory_iterator(full)) left.push_back(entry.path().filename());
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"filler", "photo.jpg"}));
}

// A JPEG that ends early is shown as far as its data goes: both endpoints answer with the pixels
// and the codec's warning, and a thumbnail of it is not kept (asked again, it warns again). What
// nothing of the picture is left of still fails.
TEST_F(RealCodecTest, AJpegCutShortIsSentWithAWarning) {
  const std::string whole = make("whole.jpg", 120, 80);
  const std::string bytes = readFile(whole);
  // FF DA is the JPEG marker that starts a scan; the picture's compressed data follows the scan's
  // header.
  const size_t scan = bytes.find("\xFF\xDA");
  ASSERT_NE(scan, std::string::npos);
  // The two bytes after the marker give the header's length, high byte first, counting themselves
  // but not the marker. Bytes 00 0C mean 12, so the data starts at scan + 2 + 12. The casts to
  // uint8_t keep a byte above 127 from turning negative.
  const size_t data = scan + 2 + (size_t(uint8_t(bytes[scan + 2])) << 8 | uint8_t(bytes[scan + 3]));
  const std::string cut = root + "/cut.jpg";
  // Keeps all headers and half of the compressed data. The file written next stops exactly where
  // that data would begin: its headers are whole, but there is no picture in it.
  std::ofstream(cut, std::ios::binary) << bytes.substr(0, data + (bytes.size() - data) / 2);
  const std::string empty = root + "/empty.jpg";
  std::ofstream(empty, std::ios::binary) << bytes.substr(0, data);

  Reply r = get("action=getdata&path=" + cut);
  ASSERT_EQ(r.status, 200) << r.reason;
  // The reply has the full size, 38400 bytes, although half the data is missing, so the receiver
  // can rely on width and height.
  EXPECT_EQ(r.body.size(), 120u * 80 * 4);
  EXPECT_NE(r.header("x-image-warning").find("ends early"), std::string::npos);
  EXPECT_EQ(get("action=getdata&path=" + whole).header("x-image-warning"), "");

  http::HttpThumbnailHandler thumbnails;
  auto thumbnail = [&](const std::string& path) {
    FakeRequest request("GET", "https://app.local/thumbnail?path=" + path + "&width=60&height=60&option=1");
    return endpoint::get(thumbnails, request);
  };
  // The second round is the point: a thumbnail kept from the first would be served from the cache.
  // The whole picture is asked for in between to show that the warning does not spill over to it.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    const Reply thumb = thumbnail(cut);
    ASSERT_EQ(thumb.status, 200) << thumb.reason;
    EXPECT_EQ(thumb.type, "image/jpeg");
    EXPECT_NE(thumb.header("x-image-warning").find("ends early"), std::string::npos);
    EXPECT_EQ(thumbnail(whole).header("x-image-warning"), "");
  }
  // Path, size and option are those of the requests above; with other values the lookup would find
  // nothing and prove nothing.
  EXPECT_EQ(ThumbCache::get(cut, 60, 60, 1), nullptr);

  r = get("action=getdata&path=" + empty);
  EXPECT_EQ(r.status, 420);
  EXPECT_NE(r.reason.find("ends before any of its picture"), std::string::npos) << r.reason;
  EXPECT_EQ(thumbnail(empty).status, 410);
}

}  // namespace

namespace {

// A conversion onto a name that is a symbolic link (a picture kept in a folder of its own and
// linked to from where the person works): the link stays, the file it leads to gets the picture;
// a link into a folder that is gone answers why, and makes nothing.
TEST_F(RealCodecTest, ConvertOntoALinkWritesTheFileItLeadsTo) {
  const std::string jpeg = make("photo.jpg", 40, 30);
  fs::create_directory(root + "/store");
  const std::string real = root + "/store/kept.png", link = root + "/shown.png";
  std::ofstream(real, std::ios::binary) << "old";
  // A relative target is resolved from the link's own folder, so this leads to store/kept.png
  // under the root. read_symlink() below gives back the same relative text, which shows the link
  // was not made anew with another path.
  fs::create_symlink("store/kept.png", link);

  Reply r = post({{"action", "convert"}, {"src", jpeg}, {"dst", link}});
  ASSERT_EQ(r.status, 200) << r.reason;
  // Replacing the name with a finished file, as a plain rename would, turns the link into an
  // ordinary file and leaves the old picture in the store.
  ASSERT_TRUE(fs::is_symlink(link));
  EXPECT_EQ(fs::read_symlink(link), "store/kept.png");
  EXPECT_EQ(readFile(real).substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));
  EXPECT_EQ(info(link)["width"], 40);

  const std::string lost = root + "/lost.png";
  // The folder "gone" is never made, so the link leads nowhere and there is no place to write to.
  fs::create_symlink(root + "/gone/kept.png", lost);
  r = post({{"action", "convert"}, {"src", jpeg}, {"dst", lost}});
  EXPECT_EQ(r.status, 500);
  // Compared as a whole, because the message has to name all three: the link that was asked for,
  // the file it leads to and the folder that is missing.
  EXPECT_EQ(r.reason, "cannot write " + lost + ": it is a link to " + root +
                          "/gone/kept.png, whose folder " + root + "/gone is missing");
  // is_symlink() looks at the link itself and so holds although its target does not exist;
  // exists() alone could not tell a kept link from a deleted one.
  EXPECT_TRUE(fs::is_symlink(lost));
  EXPECT_FALSE(fs::exists(root + "/gone"));
}

}  // namespace
