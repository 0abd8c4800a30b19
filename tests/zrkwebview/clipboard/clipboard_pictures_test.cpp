// "set_image" given a picture file's path: answered once the clipboard holds the copy, the
// picture made on a thread of its own (a reader that holds it until the test lets it go) and given
// out as the picture alone (no metadata), the clipboard untouched when the file cannot be copied,
// the older copy's work stopped by a newer one, and the end of the run: later copies refused, and
// a copy held across it never finding its objects destroyed by the process's exit.
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "desk/services/clipboard.h"
#include "desk/services/clipboard_formats.h"
#include "desk/testing/test_services.h"
#include "support/fake_webview.h"
#include "support/http_fakes.h"
#include "support/plugin_reply.h"
#include "zrkwebview/http-plugins/clipboard/clipboard-pictures.h"
#include "zrkwebview/http-plugins/clipboard/clipboard-plugin.h"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using zrk::plugin::ClipboardPictures;
using Reply = pel::test::PluginReply;

Reply call(const std::string& command, const json& payload = json::object()) {
  static zrk::plugin::ClipboardPlugin plugin;
  static auto webview = std::make_shared<pel::test::FakeWebview>();
  pel::test::FakeRequest request("POST", "https://pelma/plugin?name=clipboard&event=" + command);
  return pel::test::replyOf(plugin.invoke(command, webview.get(), nullptr, &request, payload));
}

// A 2x1 picture: opaque red, then blue at half alpha.
desk::services::RgbaImage picture() {
  desk::services::RgbaImage image;
  image.width = 2;
  image.height = 1;
  image.pixels = {255, 0, 0, 255, 0, 0, 255, 128};
  return image;
}

// A PNG chunk: its length, type, data and CRC.
std::string chunk(const std::string& type, const std::string& data) {
  std::string body = type + data;
  uint32_t crc = 0xFFFFFFFFu;
  for (unsigned char byte : body) {
    crc ^= byte;
    for (int bit = 0; bit < 8; ++bit) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
  }
  crc ^= 0xFFFFFFFFu;
  const auto be = [](uint32_t v) {
    return std::string{static_cast<char>(v >> 24), static_cast<char>(v >> 16),
                       static_cast<char>(v >> 8), static_cast<char>(v)};
  };
  return be(static_cast<uint32_t>(data.size())) + body + be(crc);
}

// The PNG with these chunks put right after its header (IHDR: 8 + 25 bytes).
std::string withChunks(const std::string& png, const std::string& chunks) {
  return png.substr(0, 33) + chunks + png.substr(33);
}

// What a camera and a phone leave in a picture: where and when it was taken, and with what.
const std::string kWhereTaken =
    chunk("tEXt", std::string("GPS:Latitude\0") + "48 51 29.59") +
    chunk("eXIf", std::string("MM\0*\0\0\0\x08") + "GPS 48N 2E SecretCam") +
    chunk("iTXt", std::string("XML:com.adobe.xmp\0\0\0\0\0") + "<x:xmpmeta>Paris</x:xmpmeta>") +
    chunk("zTXt", std::string("Comment\0\0") + "x") + chunk("tIME", std::string(7, '\1')) +
    chunk("pHYs", std::string(9, '\0'));

// Reads and encodes as the test says: the kind of each path, and a PNG (`made`) that is held until
// the test lets it go (or the copy is abandoned).
class HeldPictures final : public ClipboardPictures {
 public:
  Kind inspect(const std::string& path) override {
    std::lock_guard<std::mutex> lock(mutex);
    ++inspected;
    auto it = kinds.find(path);
    if (it == kinds.end()) throw std::runtime_error("There is no file " + path + ".");
    return it->second;
  }
  std::string png(const std::string& path, const std::function<bool()>& stop) override {
    std::unique_lock<std::mutex> lock(mutex);
    encoded.push_back(path);
    changed.notify_all();
    // The test lets it go; the wait is bounded only so that a fault cannot hang the run.
    const auto giveUp = std::chrono::steady_clock::now() + 30s;
    while (!letGo && !stop() && std::chrono::steady_clock::now() < giveUp) {
      changed.wait_for(lock, 2ms);
    }
    ++finished;
    if (!letGo) {
      ++stopped;
      changed.notify_all();
      throw std::runtime_error("cancelled");
    }
    if (failure) throw std::runtime_error(*failure);
    return made;
  }
  void release() {
    std::lock_guard<std::mutex> lock(mutex);
    letGo = true;
    changed.notify_all();
  }
  // Waits until `done` holds (bounded, as above).
  bool waitUntil(const std::function<bool()>& done) {
    std::unique_lock<std::mutex> lock(mutex);
    return changed.wait_for(lock, 30s, done);
  }

  std::mutex mutex;
  std::condition_variable changed;
  std::map<std::string, Kind> kinds;
  std::vector<std::string> encoded;
  std::string made = desk::services::pngFromImage(picture());
  int inspected = 0;
  int stopped = 0;
  int finished = 0;  // encodings that have ended, whichever way
  bool letGo = false;
  std::optional<std::string> failure;
};

class ClipboardPicturesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    desk::test::resetClipboard();
    folder = std::filesystem::temp_directory_path() / ("pel-clip-pictures-" + std::to_string(::getpid()));
    std::filesystem::create_directories(folder);
    pictures = std::make_shared<HeldPictures>();
    zrk::plugin::setClipboardPictures(pictures);
  }
  void TearDown() override {
    pictures->release();
    zrk::plugin::stopPictureCopies(0ms);
    zrk::plugin::setClipboardPictures(nullptr);
    desk::test::resetClipboard();
    std::filesystem::remove_all(folder);
  }

  // A file of these bytes in the test's folder, known to the reader as `kind`.
  std::string file(const std::string& name, const std::string& bytes, ClipboardPictures::Kind kind) {
    const std::string path = (folder / name).string();
    std::ofstream(path, std::ios::binary) << bytes;
    std::lock_guard<std::mutex> lock(pictures->mutex);
    pictures->kinds[path] = std::move(kind);
    return path;
  }

  // The block under a format, read as a page's reader would (waiting for one being made).
  static std::optional<std::string> read(desk::UINT format) {
    if (!desk::OpenClipboard(nullptr)) return std::nullopt;
    std::optional<std::string> out;
    if (desk::HANDLE data = desk::GetClipboardData(format)) {
      out = std::string(static_cast<const char*>(desk::GlobalLock(data)), desk::GlobalSize(data));
      desk::GlobalUnlock(data);
    }
    desk::CloseClipboard();
    return out;
  }

  std::filesystem::path folder;
  std::shared_ptr<HeldPictures> pictures;
  const desk::UINT png = desk::RegisterClipboardFormatW(u"PNG");
  const desk::UINT jfif = desk::RegisterClipboardFormatW(u"JFIF");
};

TEST_F(ClipboardPicturesTest, TheAnswerComesOnceTheClipboardIsTakenThePictureLater) {
  const std::string photo = file("photo.jpg", "JPEG", {"jpeg", false});
  const Reply reply = call("set_image", {{"path", photo}});
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.text, "OK");
  // Answered while the picture is still held by its reader: it is made on another thread.
  {
    std::lock_guard<std::mutex> lock(pictures->mutex);
    EXPECT_EQ(pictures->finished, 0);
  }
  EXPECT_EQ(desk::test::clipboardFormats(),
            (std::vector<desk::UINT>{png, desk::CF_DIBV5, desk::CF_DIB}));
  EXPECT_EQ(call("is_available", {{"type", 4}}).text, "true");
  ASSERT_TRUE(pictures->waitUntil([&] { return pictures->encoded.size() == 1; }));
  EXPECT_EQ(pictures->encoded[0], photo);

  pictures->release();
  // The page's own reading of the copy still gives its pixels.
  const Reply image = call("get_image");
  EXPECT_EQ(image.status, 200);
  const std::string header("\x02\x00\x00\x00\x01\x00\x00\x00", 8);
  const std::string pixels("\xff\x00\x00\xff\x00\x00\xff\x80", 8);
  EXPECT_TRUE(image.body == header + pixels);
  EXPECT_TRUE(read(png) == desk::services::pngFromImage(picture()));
}

// Every kind of file goes out as a PNG of its picture alone: an upright PNG with its own pixel
// data, any other picture encoded by the reader; neither with where the photo was taken, and never
// the file's own bytes (a JPEG's EXIF and GPS).
TEST_F(ClipboardPicturesTest, EachKindOfFileGoesOutAsThePictureAlone) {
  pictures->release();
  const std::string plain = desk::services::pngFromImage(picture());
  // The reader's PNG carries what the file had: only the picture of it may go out.
  pictures->made = withChunks(plain, kWhereTaken);
  struct Case {
    const char* name;
    const char* format;  // what the file holds, as the reader names it
    bool upright;
    std::string bytes;
    bool encoded;  // through the reader, or with its own pixel data
  };
  const std::vector<Case> cases = {
      {"upright.png", "png", true, plain, false},
      {"located.png", "png", true, withChunks(plain, kWhereTaken) + "trailing bytes", false},
      {"turned.png", "png", false, withChunks(plain, kWhereTaken), true},
      // Chunks that run past the file: the reader makes the picture.
      {"cut.png", "png", true, plain.substr(0, 40), true},
      {"photo.jpg", "jpeg", true, "JPEG with EXIF: GPS 48N 2E SecretCam", true},
      {"scan.tif", "tiff", true, "TIFF bytes", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = file(c.name, c.bytes, ClipboardPictures::Kind{c.format, c.upright});
    {
      std::lock_guard<std::mutex> lock(pictures->mutex);
      pictures->encoded.clear();
    }
    ASSERT_EQ(call("set_image", {{"path", path}}).status, 200);
    EXPECT_EQ(desk::test::clipboardFormats(),
              (std::vector<desk::UINT>{png, desk::CF_DIBV5, desk::CF_DIB}));
    EXPECT_TRUE(read(png) == plain);
    EXPECT_EQ(read(jfif), std::nullopt);
    std::lock_guard<std::mutex> lock(pictures->mutex);
    EXPECT_EQ(pictures->encoded.size(), c.encoded ? 1u : 0u);
  }
}

TEST(PngPictureOnly, KeepsTheChunksOfThePictureAndNothingElse) {
  const std::string signature = "\x89PNG\r\n\x1a\n";
  const std::string header = chunk("IHDR", std::string(13, '\1'));
  const std::string colours = chunk("PLTE", "abc") + chunk("tRNS", "a") + chunk("gAMA", "gggg") +
                              chunk("cHRM", std::string(32, 'c')) + chunk("sRGB", "s") +
                              chunk("iCCP", std::string("icc\0\0", 5) + "p") + chunk("sBIT", "bbb");
  const std::string data = chunk("IDAT", "pixels") + chunk("IDAT", "more");
  const std::string end = chunk("IEND", "");
  const std::string picture = signature + header + colours + data + end;
  // Animation, private and every other chunk goes.
  const std::string others = chunk("acTL", std::string(8, '\0')) + chunk("prVt", "mine") +
                             chunk("bKGD", "bb") + chunk("oFFs", std::string(9, '\0'));
  struct Case {
    const char* what;
    std::string png;
    std::optional<std::string> out;
  };
  const Case cases[] = {
      {"only the picture", picture, picture},
      {"metadata among it", signature + header + kWhereTaken + colours + others + data.substr(0, 18) +
                                chunk("tEXt", "late\0x") + data.substr(18) + end + chunk("tEXt", "after\0x"),
       picture},
      {"bytes after its end", picture + "junk", picture},
      {"no signature", picture.substr(8), std::nullopt},
      {"another signature", "\x89PNG\r\n\x1a\r" + picture.substr(8), std::nullopt},
      {"no header first", signature + colours + header + data + end, std::nullopt},
      {"no end", signature + header + data, std::nullopt},
      {"a chunk past the file", picture.substr(0, picture.size() - 13), std::nullopt},
      {"a length past any file", signature + header + "\xff\xff\xff\xf0IDAT" + end, std::nullopt},
      {"nothing", "", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(zrk::plugin::pngPictureOnly(c.png), c.out);
  }
}

TEST_F(ClipboardPicturesTest, AFileThatCannotBeCopiedLeavesTheClipboardAsItWas) {
  const std::string photo = file("photo.jpg", "JPEG", {"jpeg", false});
  struct Case {
    const char* what;
    json payload;
    std::string reason;
    std::function<void()> before;
  };
  const Case cases[] = {
      {"a file that is gone", {{"path", (folder / "gone.jpg").string()}},
       "There is no file " + (folder / "gone.jpg").string() + ".", {}},
      {"a NUL in the path", {{"path", photo + std::string(1, '\0') + "x"}},
       "Invalid path: it holds a NUL character.", {}},
      {"the clipboard held by another program", {{"path", photo}}, "Failed to open clipboard.",
       [] { desk::test::holdClipboardOpen(true); }},
      {"nothing that reads pictures", {{"path", photo}},
       "Pictures cannot be copied by their path here", [] { zrk::plugin::setClipboardPictures(nullptr); }},
      // A path of another type counts as none: the pixels' road, which has no size.
      {"a path that is no text", {{"path", 7}}, "Invalid image data", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(call("set_text", {{"text", "before"}}).status, 200);
    if (c.before) c.before();
    const Reply reply = call("set_image", c.payload);
    desk::test::holdClipboardOpen(false);
    zrk::plugin::setClipboardPictures(pictures);
    EXPECT_EQ(reply.status, 400);
    EXPECT_EQ(reply.text, c.reason);
    EXPECT_EQ(call("get_text").text, json({{"text", "before"}}).dump());
    EXPECT_EQ(desk::test::clipboardFormats(),
              (std::vector<desk::UINT>{desk::CF_UNICODETEXT, desk::CF_TEXT, desk::CF_LOCALE}));
  }
  std::lock_guard<std::mutex> lock(pictures->mutex);
  EXPECT_TRUE(pictures->encoded.empty());
}

TEST_F(ClipboardPicturesTest, ANewerCopyStopsTheWorkOfTheOlderOne) {
  const std::string first = file("first.jpg", "1", {"jpeg", false});
  const std::string second = file("second.jpg", "2", {"jpeg", false});
  ASSERT_EQ(call("set_image", {{"path", first}}).status, 200);
  ASSERT_TRUE(pictures->waitUntil([&] { return pictures->encoded.size() == 1; }));
  // Text copied over it: the picture's work stops.
  ASSERT_EQ(call("set_text", {{"text", "newer"}}).status, 200);
  ASSERT_TRUE(pictures->waitUntil([&] { return pictures->stopped == 1; }));
  // Another picture over it: the same.
  ASSERT_EQ(call("set_image", {{"path", second}}).status, 200);
  ASSERT_TRUE(pictures->waitUntil([&] { return pictures->encoded.size() == 2; }));
  ASSERT_EQ(call("set_image", {{"path", first}}).status, 200);
  ASSERT_TRUE(pictures->waitUntil([&] { return pictures->stopped == 2; }));
  // The end of the run abandons what is still being made and waits for it: with nothing that
  // would keep the copy after the program, at once.
  ASSERT_TRUE(pictures->waitUntil([&] { return pictures->encoded.size() == 3; }));
  zrk::plugin::stopPictureCopies(30s);
  std::lock_guard<std::mutex> lock(pictures->mutex);
  EXPECT_EQ(pictures->stopped, 3);
}

// A desktop whose clipboard manager keeps the program's copy after it ends.
class ManagedDesktop final : public desk::ClipboardBridge {
 public:
  void publish(std::vector<desk::ClipboardContent>) override {}
  void settle() override {}
  std::optional<std::string> render(uint64_t, desk::UINT) override { return std::nullopt; }
  bool keptAtExit() override { return true; }
};

TEST_F(ClipboardPicturesTest, AtTheEndACopyUnderWayMayFinishForAClipboardManager) {
  desk::setClipboardBridge(std::make_shared<ManagedDesktop>());
  const std::string photo = file("photo.jpg", "JPEG", {"jpeg", false});
  ASSERT_EQ(call("set_image", {{"path", photo}}).status, 200);
  ASSERT_TRUE(pictures->waitUntil([&] { return pictures->encoded.size() == 1; }));
  std::thread finisher([&] { pictures->release(); });
  zrk::plugin::stopPictureCopies(30s);
  finisher.join();
  desk::setClipboardBridge(nullptr);
  {
    std::lock_guard<std::mutex> lock(pictures->mutex);
    EXPECT_EQ(pictures->stopped, 0);
  }
  EXPECT_TRUE(read(png) == desk::services::pngFromImage(picture()));
}

TEST_F(ClipboardPicturesTest, APictureThatCannotBeMadeGivesReadersNothing) {
  pictures->failure = "damaged in the middle";
  pictures->release();
  const std::string photo = file("photo.jpg", "JPEG", {"jpeg", false});
  ASSERT_EQ(call("set_image", {{"path", photo}}).status, 200);
  const Reply image = call("get_image");
  EXPECT_EQ(image.status, 200);
  EXPECT_EQ(image.body, "");
  EXPECT_EQ(read(png), std::nullopt);
}

TEST_F(ClipboardPicturesTest, AfterTheEndOfTheRunACopyIsRefusedAndStartsNothing) {
  const std::string photo = file("photo.jpg", "JPEG", {"jpeg", false});
  ASSERT_EQ(call("set_text", {{"text", "before"}}).status, 200);
  // The end of the run, while a "set_image" is still on its way.
  zrk::plugin::stopPictureCopies(0ms);
  const Reply reply = call("set_image", {{"path", photo}});
  EXPECT_EQ(reply.status, 400);
  EXPECT_EQ(reply.text, zrk::plugin::kCopiesStopped);
  EXPECT_EQ(call("get_text").text, json({{"text", "before"}}).dump());
  std::lock_guard<std::mutex> lock(pictures->mutex);
  EXPECT_EQ(pictures->inspected, 0);
  EXPECT_TRUE(pictures->encoded.empty());
}

// What a copy's thread reaches that the process's exit destroys, as the codec library's objects:
// a static object made on first use. `reachedGone` outlives everything, so the thread can tell it
// went.
std::atomic<bool>* const reachedGone = new std::atomic<bool>(false);
struct Reached {
  ~Reached() { reachedGone->store(true); }
};

// Holds a copy in its encoding whatever the stop asks, until the test or the exit opens it; made
// before the object the copy reaches, so the exit destroys that first.
struct Gate {
  std::mutex mutex;
  std::condition_variable changed;
  bool began = false;
  bool open = false;
  bool ended = false;
  ~Gate() {
    std::unique_lock<std::mutex> lock(mutex);
    open = true;
    changed.notify_all();
    // Bounded only so that a fault cannot hang the run.
    changed.wait_for(lock, 30s, [&] { return ended; });
  }
};

class UnstoppablePictures final : public ClipboardPictures {
 public:
  explicit UnstoppablePictures(Gate& gate) : gate_(gate) {}
  Kind inspect(const std::string&) override { return {"jpeg", false}; }
  std::string png(const std::string&, const std::function<bool()>&) override {
    std::unique_lock<std::mutex> lock(gate_.mutex);
    gate_.began = true;
    gate_.changed.notify_all();
    gate_.changed.wait_for(lock, 30s, [&] { return gate_.open; });
    if (reachedGone->load()) {
      std::fputs("the copy's objects were destroyed under it\n", stderr);
      ::_exit(3);
    }
    gate_.ended = true;
    gate_.changed.notify_all();
    return desk::services::pngFromImage(picture());
  }

 private:
  Gate& gate_;
};

TEST_F(ClipboardPicturesTest, ACopyHeldAcrossTheEndOfTheRunNeverSeesItsObjectsGo) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        // Made in this order, so the exit would destroy what the copy reaches first.
        static Gate gate;
        static Reached reached;
        (void)reached;
        std::filesystem::remove_all(folder);  // this process ends without its tear-down
        zrk::plugin::setClipboardPictures(std::make_shared<UnstoppablePictures>(gate));
        if (call("set_image", {{"path", "/photo.jpg"}}).status != 200) ::_exit(1);
        {
          std::unique_lock<std::mutex> lock(gate.mutex);
          if (!gate.changed.wait_for(lock, 30s, [] { return gate.began; })) ::_exit(2);
        }
        // The stop abandons the copy and waits no longer; the program's end follows.
        zrk::plugin::stopPictureCopies(0ms, 0ms);
        std::exit(0);
      },
      testing::ExitedWithCode(0), "");
}

}  // namespace
