/*
 * Checks images held as resources of a webview, first through free functions and then through the
 * plugin's commands. Pixels, encoded bytes or a file path go in, and a resource id (rid) comes
 * out, with 0 for failure; later calls pass that rid back to ask for size, type or pixels. The
 * plugin wraps the same operations in JSON payloads and answers with a status and a text. The
 * resource manager of the fake webview is the shared state, so steps in a test build on the rids
 * that earlier ones registered. The kinds are numbers: 0 named, 1 icon, 2 bitmap, 3 png and 4
 * native, and the last two cannot be created.
 */
#include <gdk-pixbuf/gdk-pixbuf.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/fake_webview.h"
#include "support/http_fakes.h"
#include "support/pixbuf_pictures.h"
#include "support/plugin_reply.h"
#include "zrkwebview/http-plugins/image/image-plugin.h"
#include "zrkwebview/http-plugins/image/image-resource.h"
#include "zrkwebview/http/http-responses.h"
#include "zrkwebview/webview/resource.h"

namespace zrk::plugin {
namespace {

using nlohmann::json;
using Bytes = std::vector<uint8_t>;
namespace fs = std::filesystem;

// Encodes a w x h image (opaque red left half, half-transparent blue right half) as `type`.
Bytes encode(const char* type, int w, int h) {
  return pel::test::encodedPixbuf(pel::test::halfRedHalfBlue(w, h), type);
}

// A scratch folder removed with the object. Its name comes from the process id, so test processes
// running side by side stay apart, but two objects alive in one process would share the folder and
// the first to go would delete it.
class Files {
 public:
  Files() {
    dir_ = fs::temp_directory_path() / ("pel_image_test_" + std::to_string(::getpid()));
    fs::create_directories(dir_);
  }
  ~Files() {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  // An existing file of the same name is replaced, and the file is closed before the path is
  // returned.
  std::string write(const std::string& name, const Bytes& bytes) {
    const std::string path = (dir_ / name).string();
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    return path;
  }

 private:
  fs::path dir_;
};

// RGBA bytes with straight alpha, 4 for each pixel: an opaque red one, then a blue one with alpha
// 128. The 8 bytes fit exactly 2 x 1.
const Bytes kTwoPixels = {255, 0, 0, 255, 0, 0, 255, 128};

class ImageResources : public ::testing::Test {
 protected:
  std::shared_ptr<pel::test::FakeWebview> webview = std::make_shared<pel::test::FakeWebview>();
  Files files;
  // The result is null when the resource is not an image, so tests check the rid before they
  // follow the pointer.
  std::shared_ptr<ImageResource> image(uint32_t rid) {
    return std::dynamic_pointer_cast<ImageResource>(webview->resourceManager()->find(rid));
  }
  int count() {
    int n = 0;
    webview->resourceManager()->forEach([&n](const auto&, bool&) { ++n; });
    return n;
  }
};

TEST_F(ImageResources, PixelsBackgroundsAndKinds) {
  // Named and icon images keep the straight alpha; a bitmap is flattened over its background.
  struct Case {
    const char* what;
    int kind;  // 0 named, 1 icon, 2 bitmap
    int32_t background;
    desk::gfx::Argb first, second;
  };
  // For the blue pixel with alpha 128, the background adds its share of 127/255. White gives red
  // and green 127 (7F) and blue 128 + 127 = 255, hence FF7F7FFF. Black adds nothing, so blue stays
  // at 128 (80). Over blue the two shares add up to full blue.
  const Case cases[] = {
      {"named", 0, -1, 0xFFFF0000, 0x800000FF},
      {"icon", 1, -1, 0xFFFF0000, 0x800000FF},
      {"bitmap over white (no background)", 2, -1, 0xFFFF0000, 0xFF7F7FFF},
      {"bitmap over blue", 2, 0x0000FF, 0xFFFF0000, 0xFF0000FF},
      {"high byte ignored", 2, 0x7F0000FF, 0xFFFF0000, 0xFF0000FF},
      {"bitmap over black", 2, 0, 0xFFFF0000, 0xFF000080},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Named images are made by a function of their own that takes a name and no background; the
    // other kinds pass their number as the type.
    const uint32_t rid =
        c.kind == 0 ? createNamedImageFromRgba(webview.get(), kTwoPixels, 2, 1, "a")
                    : createImageFromRgba(webview.get(), kTwoPixels, 2, 1, c.kind, c.background);
    ASSERT_NE(rid, 0u);
    auto bitmap = image(rid)->image();
    ASSERT_TRUE(bitmap);
    EXPECT_EQ(bitmap->width(), 2);
    EXPECT_EQ(bitmap->height(), 1);
    EXPECT_EQ(bitmap->pixel(0, 0), c.first);
    EXPECT_EQ(bitmap->pixel(1, 0), c.second);
  }
  // -1 gives white with alpha 0, which keeps "no background" apart from a chosen white. Other
  // values keep their low 24 bits and get alpha FF, so 0x120000FF and 0x340000FF mean the same
  // blue.
  EXPECT_EQ(backgroundArgb(-1), 0x00FFFFFFu);
  EXPECT_EQ(backgroundArgb(255), 0xFF0000FFu);
  EXPECT_EQ(backgroundArgb(0x120000FF), backgroundArgb(0x340000FF));
}

TEST_F(ImageResources, FilesIconsBitmapsAndReuseByPath) {
  const std::string ico = files.write("app.ico", encode("ico", 32, 32));
  const std::string png1 = files.write("one.png", encode("png", 20, 10));
  const std::string png2 = files.write("two.png", encode("png", 20, 10));
  float w = 0, h = 0;

  const uint32_t icon = loadImageResource(webview.get(), ico, 1, -1);
  ASSERT_NE(icon, 0u);
  EXPECT_TRUE(getImageSize(webview.get(), icon, w, h));
  EXPECT_EQ(w, 64.0f);  // icon files always come in at 64 x 64
  EXPECT_EQ(h, 64.0f);

  // The two PNG loads need two files: with a single path, the second load would return the first
  // rid and its type.
  const uint32_t asIcon = loadImageResource(webview.get(), png1, 1, -1);
  const uint32_t asBitmap = loadImageResource(webview.get(), png2, 2, -1);
  ASSERT_NE(asIcon, 0u);
  ASSERT_NE(asBitmap, 0u);
  EXPECT_EQ(getImageType(webview.get(), asIcon), 1);
  EXPECT_EQ(getImageType(webview.get(), asBitmap), 2);
  for (uint32_t rid : {asIcon, asBitmap}) {
    EXPECT_TRUE(getImageSize(webview.get(), rid, w, h));
    EXPECT_EQ(w, 20.0f);
    EXPECT_EQ(h, 10.0f);
  }
  // Column 19 lies in the half-transparent blue right half, so it shows the same blend as the
  // two-pixel case.
  EXPECT_EQ(image(asBitmap)->image()->pixel(19, 0), 0xFF7F7FFFu);  // flattened over white

  // Reuse by path, whatever the type asked for now: the file is not read again.
  const int before = count();
  // With the file gone, a rid other than 0 can only come from the image already registered under
  // this path.
  fs::remove(png1);
  EXPECT_EQ(loadImageResource(webview.get(), png1, 1, -1), asIcon);
  EXPECT_EQ(loadImageResource(webview.get(), png1, 2, -1), asIcon);
  EXPECT_EQ(getImageType(webview.get(), asIcon), 1);
  EXPECT_EQ(count(), before);

  // Unsupported types and missing files register nothing.
  EXPECT_EQ(loadImageResource(webview.get(), png2 + ".missing", 1, -1), 0u);
  // This path has not been loaded before, so reuse by path cannot answer in place of the type
  // check.
  EXPECT_EQ(loadImageResource(webview.get(), ico + "x", 3, -1), 0u);
  EXPECT_EQ(loadImageResource(webview.get(), ico + "x", 4, -1), 0u);
  EXPECT_EQ(count(), before);

  // Closed, the path is loaded afresh; a holder of the image keeps it.
  auto kept = image(asBitmap)->image();
  webview->resourceManager()->close(asBitmap);
  EXPECT_FALSE(getImageSize(webview.get(), asBitmap, w, h));
  EXPECT_EQ(kept->width(), 20);
  const uint32_t again = loadImageResource(webview.get(), png2, 2, -1);
  EXPECT_NE(again, 0u);
  // The rid of a closed resource is not handed out again here, so an old rid does not lead to the
  // new image.
  EXPECT_NE(again, asBitmap);
}

TEST_F(ImageResources, LimitsAndBadBytesAnswerZeroAndConsumeNoRid) {
  // nextId itself takes a rid. If the failing calls below take none, the next call returns exactly
  // first + 1.
  const uint32_t first = webview->resourceManager()->nextId();
  EXPECT_EQ(createImageFromRgba(webview.get(), kTwoPixels, 0, 1, 1, -1), 0u);
  EXPECT_EQ(createImageFromRgba(webview.get(), kTwoPixels, 2, 0, 1, -1), 0u);
  // 3 x 1 pixels need 12 bytes and only 8 are there.
  EXPECT_EQ(createImageFromRgba(webview.get(), kTwoPixels, 3, 1, 1, -1), 0u);        // too short
  // 2^30 x 2 x 4 is 2^33, which in 32 bits wraps to 0 and would pass a check of the buffer's
  // length. The size has to be computed in a wider type.
  EXPECT_EQ(createImageFromRgba(webview.get(), kTwoPixels, 0x40000000, 2, 2, -1), 0u);  // 2^33 bytes
  // Here the pixel count alone, 2^32, already wraps to 0 in 32 bits.
  EXPECT_EQ(createNamedImageFromRgba(webview.get(), kTwoPixels, 65536, 65536, "big"), 0u);
  EXPECT_EQ(createImageFromRgba(webview.get(), kTwoPixels, 2, 1, 3, -1), 0u);  // png
  EXPECT_EQ(createImageFromRgba(webview.get(), kTwoPixels, 2, 1, 4, -1), 0u);  // native
  EXPECT_EQ(createImageFromBytes(webview.get(), {}, 1, -1), 0u);
  EXPECT_EQ(createNamedImageFromBytes(webview.get(), {}, "x"), 0u);

  // Corrupt and truncated files and bytes: 0, never a crash.
  Bytes png = encode("png", 20, 10);
  Bytes truncated(png.begin(), png.begin() + static_cast<long>(png.size() / 2));
  Bytes garbage = png;
  // The first 16 bytes stay intact: the PNG signature, then the length and name of the first
  // chunk. The bytes are therefore still recognised as PNG, and the decoder itself has to refuse
  // the damage that follows.
  for (size_t i = 16; i < garbage.size(); i += 7) garbage[i] ^= 0x5A;
  for (const Bytes& bad : {truncated, garbage, Bytes{'G', 'I', 'F', '8', '9', 'a'}}) {
    EXPECT_EQ(createImageFromBytes(webview.get(), bad, 2, -1), 0u);
    // The same file name serves each round, so a failed load must not leave anything registered
    // under its path.
    EXPECT_EQ(loadImageResource(webview.get(), files.write("bad", bad), 1, -1), 0u);
    // write is called again only for the path it returns; it empties the file, which is then
    // deleted.
    fs::remove(files.write("bad", {}));
  }
  EXPECT_EQ(count(), 0);
  EXPECT_EQ(webview->resourceManager()->nextId(), first + 1);

  // Extra bytes beyond width x height x 4 are ignored.
  Bytes longer = kTwoPixels;
  // The 8 pixel bytes grow to 100, and the added ones all hold 7.
  longer.resize(100, 7);
  EXPECT_NE(createImageFromRgba(webview.get(), longer, 2, 1, 1, -1), 0u);
}

// Icons for windows, menus and trays, and the image plugin, load files by a page's path: what is
// not a regular file registers nothing, at once. A FIFO blocked the open for ever (and every
// plugin call behind it); a NUL cut the path to another file's name.
TEST_F(ImageResources, PathsThatAreNotPlainFilesRegisterNothingAtOnce) {
  // A real PNG, so a path cut at its NUL would name a loadable file and the load would wrongly
  // succeed.
  const std::string png = files.write("plain.png", encode("png", 4, 4));
  const std::string fifo = png + ".fifo.png";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // The explicit length 5 keeps the NUL and the ".ico" after it in the path; without it the
  // literal would end at once. The FIFO's name ends in ".png", so its extension gives no reason to
  // refuse it.
  const struct {
    const char* name;
    std::string path;
  } rows[] = {
      {"a FIFO", fifo},
      {"a NUL after a PNG's name", png + std::string("\0.ico", 5)},
      {"a folder", fs::path(png).parent_path().string()},
      {"a character device", "/dev/null"},
  };
  for (const auto& row : rows) {
    for (ImageType type : {0, 1, 2}) {
      SCOPED_TRACE(std::string(row.name) + ", type " + std::to_string(type));
      // The load runs on its own thread so that a blocked open cannot hang the test itself. The
      // captured references stay valid because a future from std::async waits in its destructor
      // for the thread to finish.
      auto loaded = std::async(std::launch::async, [&] { return loadImageResource(webview.get(), row.path, type, -1); });
      if (loaded.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
        // The destructor of the future would wait for ever on a blocked load, so the load has to
        // be released before the loop moves on.
        ADD_FAILURE() << "the load blocked";
        // Let every blocked open through, so the test can end.
        while (loaded.wait_for(std::chrono::milliseconds(100)) != std::future_status::ready) {
          // Without a reader, a non-blocking open for writing fails at once. When the load is
          // waiting in its open, this succeeds and lets it go on, and the close then gives it the
          // end of the file.
          const int writer = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
          if (writer >= 0) ::close(writer);
        }
        continue;
      }
      EXPECT_EQ(loaded.get(), 0u);
    }
  }
  EXPECT_EQ(count(), 0);
  // The same PNG loads afterwards, so the refusals above come from the paths and not from the file
  // or the webview.
  EXPECT_NE(loadImageResource(webview.get(), png, 1, -1), 0u);
}

TEST_F(ImageResources, NamedLookupsAndQueries) {
  // Both images are registered under the name "a". A name need not be unique: the lookup gives the
  // lower rid until that one is closed, then the next.
  const uint32_t low = createNamedImageFromRgba(webview.get(), kTwoPixels, 2, 1, "a");
  const uint32_t high = createNamedImageFromBytes(webview.get(), encode("png", 4, 2), "a");
  ASSERT_NE(low, 0u);
  ASSERT_NE(high, 0u);
  EXPECT_EQ(findNamedImage(webview.get(), "a")->id(), low);
  webview->resourceManager()->close(low);
  EXPECT_EQ(findNamedImage(webview.get(), "a")->id(), high);
  EXPECT_EQ(findNamedImage(webview.get(), "b"), nullptr);

  // Starting from -1 shows that a refused query leaves its output as it was; 0 could pass for a
  // written size.
  float w = -1, h = -1;
  EXPECT_FALSE(getImageSize(webview.get(), high, w, h));  // named images are not sized
  EXPECT_EQ(w, -1);
  EXPECT_EQ(getImageType(webview.get(), high), 0);
  // An unknown rid gets the same 0 as a named image, so the type alone does not tell whether a
  // resource exists.
  EXPECT_EQ(getImageType(webview.get(), 424242), 0);
  EXPECT_EQ(getImageRgba(webview.get(), high), nullptr);

  // Kind tests: a named image is an image but neither icon nor bitmap.
  auto named = webview->resourceManager()->find(high);
  EXPECT_TRUE(named->isKindOfClass(&ImageResource::classDescriptor));
  EXPECT_FALSE(named->isKindOfClass(&BmpResource::classDescriptor));
  EXPECT_FALSE(named->isKindOfClass(&IcoResource::classDescriptor));
  EXPECT_EQ(parseImageType("png"), 3);
  // Names are matched with their case, and an unknown one falls back to 0 rather than failing.
  EXPECT_EQ(parseImageType("PNG"), 0);
  EXPECT_EQ(parseImageType("native"), 4);
}

// ---- the plugin ----------------------------------------------------------------------------

using Reply = pel::test::PluginReply;

// Sends one command through the plugin and unpacks the result. A single plugin object serves every
// call, so what separates the tests is the webview they pass, whose manager holds the images.
Reply call(Webview* webview, const std::string& command, const json& payload) {
  static ImagePlugin plugin;
  pel::test::FakeRequest request("POST", "https://pelma/plugin?name=image");
  auto result = plugin.invoke(command, webview, nullptr, &request, payload);
  return pel::test::replyOf(result);
}

TEST(ImagePlugin, CommandsAnswerStatusTextAndBody) {
  auto webview = std::make_shared<pel::test::FakeWebview>();
  Webview* w = webview.get();
  const json pixels = {{"width", 2}, {"height", 1}, {"rgba", {255, 0, 0, 255, 0, 0, 255, 128}}};
  // Copies the base payload and replaces or adds top-level keys, so a case spells out only what
  // differs from a valid request.
  auto with = [&pixels](json extra) {
    json p = pixels;
    p.update(extra);
    return p;
  };

  const Reply icon = call(w, "new", pixels);
  ASSERT_EQ(icon.status, 200);
  EXPECT_EQ(icon.mime, "application/json");
  // The answer's text is a bare JSON number. Parsed, it goes back as the "rid" of later payloads;
  // left as a string it would be refused as an invalid id.
  const json rid = json::parse(icon.text);
  EXPECT_EQ(call(w, "type", {{"rid", rid}}).text, "ico");
  const Reply size = call(w, "size", {{"rid", rid}});
  // The JSON library sorts object keys, so height comes before width, and the sizes are floats,
  // hence 1.0 and 2.0.
  EXPECT_EQ(size.text, R"({"height":1.0,"width":2.0})");
  EXPECT_EQ(size.mime, "application/json");
  EXPECT_EQ(call(w, "type", {{"rid", json::parse(call(w, "new", with({{"type", "bmp"}})).text)}}).text,
            "bmp");
  // The name decides over the type: "png" is refused without a name, as the table below shows, but
  // a named image is created all the same.
  const Reply logo = call(w, "new", with({{"name", "logo"}, {"type", "png"}}));
  ASSERT_EQ(logo.status, 200);
  EXPECT_EQ(call(w, "find_byname", {{"name", "logo"}}).text, logo.text);
  // A name that is not found is answered with "0", not with an error text, unlike a rid that
  // cannot be sized or typed.
  EXPECT_EQ(call(w, "find_byname", {{"name", "nobody"}}).text, "0");
  EXPECT_EQ(call(w, "size", {{"rid", json::parse(logo.text)}}).text, "Could not get size of the resource.");
  EXPECT_EQ(call(w, "type", {{"rid", json::parse(logo.text)}}).text, "Could not get type of the resource.");

  struct Case {
    const char* command;
    json payload;
    int status;
    const char* text;
  };
  // The text tells how far a request got. A zero width or an rgba that is empty, null included,
  // fails the payload check. A string or an object is not empty but fails as rgba data. An array
  // that is too short for the size passes both and is refused only when the image is made.
  const Case cases[] = {
      {"new", with({{"type", "png"}}), 400, "Failed to create image"},
      {"new", with({{"type", "native"}}), 400, "Failed to create image"},
      {"new", with({{"width", 0}}), 400, "Invalid payload"},
      {"new", with({{"rgba", json::array()}}), 400, "Invalid payload"},
      {"new", with({{"rgba", nullptr}}), 400, "Invalid payload"},
      {"new", with({{"rgba", "abc"}}), 400, "Invalid rgba data"},
      {"new", with({{"rgba", {{"a", 1}}}}), 400, "Invalid rgba data"},
      {"new", with({{"width", 3}}), 400, "Failed to create image"},  // array too short
      {"new", with({{"width", 65536}, {"height", 65536}}), 400, "Failed to create image"},
      {"from_bytes", {{"bytes", json::array()}}, 400, "Failed to create image"},
      {"from_bytes", {{"bytes", {1, 2, 3}}}, 400, "Failed to create image"},
      {"from_bytes", json::object(), 400, "Invalid bytes data"},
      {"from_path", json::object(), 400, "Invalid path"},
      {"from_path", {{"path", "/nonexistent/x.png"}}, 400, "Failed to create image"},
      {"rgba", {{"rid", rid}}, 400, "Could not get data of the resource."},
      {"rgba", {{"rid", "5"}}, 400, "Invalid resource id"},
      {"size", json::object(), 400, "Invalid resource id"},
      {"type", {{"rid", 1}}, 400, "Could not get type of the resource."},
      {"find_byname", {{"name", 5}}, 400, "Invalid resource name."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.command) + " " + c.payload.dump());
    const Reply r = call(w, c.command, c.payload);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.text, c.text);
  }
  // An unknown command gives no reply at all, which is different from a 400.
  EXPECT_TRUE(call(w, "resize", json::object()).none);
}

TEST(ImagePlugin, BytesPathsMasksAndElementConversion) {
  auto webview = std::make_shared<pel::test::FakeWebview>();
  Webview* w = webview.get();
  Files files;
  // Elements 256 and -1 become 0 and 255, true becomes 1, a float is truncated.
  const Reply made = call(w, "new", {{"width", 1}, {"height", 1}, {"rgba", {256, -1, true, 254.9}}});
  ASSERT_EQ(made.status, 200);
  auto bitmap = std::dynamic_pointer_cast<ImageResource>(
                    w->resourceManager()->find(json::parse(made.text).get<uint32_t>()))
                    ->image();
  // argb takes alpha first, so the elements 0, 255, 1 and 254 (cut from 254.9) appear here as 254,
  // 0, 255, 1.
  EXPECT_EQ(bitmap->pixel(0, 0), desk::gfx::argb(254, 0, 255, 1));
  // A mask read as unsigned: 0xFF (blue) flattens the half-transparent pixel over blue.
  const Reply masked = call(w, "new", {{"width", 1}, {"height", 1}, {"rgba", {0, 0, 0, 0}}, {"type", "bmp"}, {"mask", 255}});
  // The pixel's own alpha is 0, so nothing of its colour remains and the result is the background
  // with alpha FF.
  EXPECT_EQ(std::dynamic_pointer_cast<ImageResource>(
                w->resourceManager()->find(json::parse(masked.text).get<uint32_t>()))
                ->image()
                ->pixel(0, 0),
            0xFF0000FFu);
  // The JSON type error is not a refusal: it leaves the command.
  EXPECT_THROW(call(w, "new", {{"width", 1}, {"height", 1}, {"rgba", {1, 2, 3, "x"}}}),
               nlohmann::json::type_error);

  const Bytes png = encode("png", 20, 10);
  // A byte vector becomes a JSON array of numbers, the form in which the command takes its bytes.
  const json bytes(png);
  const Reply fromBytes = call(w, "from_bytes", {{"bytes", bytes}, {"type", "bmp"}});
  EXPECT_EQ(call(w, "type", {{"rid", json::parse(fromBytes.text)}}).text, "bmp");
  EXPECT_EQ(call(w, "size", {{"rid", json::parse(fromBytes.text)}}).text, R"({"height":10.0,"width":20.0})");
  const Reply named = call(w, "from_bytes", {{"bytes", bytes}, {"name", "pic"}});
  EXPECT_EQ(call(w, "find_byname", {{"name", "pic"}}).text, named.text);

  const std::string path = files.write("p.png", png);
  const Reply once = call(w, "from_path", {{"path", path}});
  ASSERT_EQ(once.status, 200);
  // The path is already registered, so the same rid comes back although "bmp" is asked for, and
  // its type below is still "ico".
  EXPECT_EQ(call(w, "from_path", {{"path", path}, {"type", "bmp"}}).text, once.text);
  EXPECT_EQ(call(w, "type", {{"rid", json::parse(once.text)}}).text, "ico");

  // A webview of another manager does not see these rids.
  auto other = std::make_shared<pel::test::FakeWebview>("other");
  EXPECT_EQ(call(other.get(), "type", {{"rid", json::parse(once.text)}}).text,
            "Could not get type of the resource.");
}

}  // namespace
}  // namespace zrk::plugin
