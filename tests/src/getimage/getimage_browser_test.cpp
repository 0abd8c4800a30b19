// The image endpoints as pages use them, in the real Chromium and on the real codec library: a
// thumbnail in an <img>, a camera-size "getdata" into an ArrayBuffer, "output" of pixels the page
// made, and a conversion the page cancels. Requests run on two queues as in the webview host: the
// cancel is claimed for the plugin queue, everything else waits on the request queue.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include <nlohmann/json.hpp>

#include "deskweb/browser/test_host.h"
#include "src/getimage-handler.h"
#include "src/thumbnail-cache.h"
#include "tests/src/getimage/endpoint_support.h"
#include "zrkwebview/webview/web-request.h"

using namespace deskweb_test;
using nlohmann::json;

namespace {

namespace fs = std::filesystem;

// Pixels different in every row and column, RGB.
std::string gradient(int width, int height) {
  // The cast comes first so that the whole product is computed as size_t; 6000 x 4000 pixels need
  // 72,000,000 bytes.
  std::string pixels(static_cast<size_t>(width) * height * 3, '\0');
  size_t i = 0;
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      // Multiplying before dividing keeps the slope: with width 6000, x = 3000 gives 127 and x =
      // 5999 gives 254. Dividing first would give 0 everywhere.
      pixels[i++] = static_cast<char>(x * 255 / width);
      pixels[i++] = static_cast<char>(y * 255 / height);
      pixels[i++] = static_cast<char>((x ^ y) & 255);
    }
  }
  return pixels;
}

// The page's helpers: its requests, a digest of what came back, and a report per step.
const char* kPageHead = R"HTML(<!doctype html><html><body><script>
const base = 'https://pelmora/getimage';
function fnv(bytes) {
  let h = 0x811c9dc5;
  for (let i = 0; i < bytes.length; i++) { h ^= bytes[i]; h = Math.imul(h, 0x01000193) >>> 0; }
  return h.toString(16);
}
function post(options, body) {
  return fetch(base, {method: 'POST', cache: 'no-store', body: body || '',
                      headers: {'zrk-image-options': btoa(JSON.stringify(options))}});
}
function report(step, value) { chrome.webview.postMessage(Object.assign({step}, value)); }
)HTML";

// Each test gets its own folder, browser, handlers and queues. Files are made by calling the
// endpoint directly, and the page then reaches the same handlers through the routes set in
// serve().
class ImageEndpointsInChromium : public ::testing::Test {
 protected:
  void SetUp() override {
    // An array rather than a pointer to a literal, because mkdtemp writes the final name into it.
    char pattern[] = "/tmp/getimage-browser-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    root = pattern;
    // Moves the user data folder under the test's own one, ahead of the cache reset and the
    // browser start.
    setenv("XDG_DATA_HOME", (root + "/data").c_str(), 1);
    ThumbCache::reset();
    // The environment used below is there only after a successful start, so a failure ends SetUp
    // here.
    ASSERT_TRUE(browser.start(loop)) << browser.error;
    // The replies of both endpoints go to the page without the engine's size limit.
    ASSERT_EQ(browser.env->addLargeContentPath("/getimage"), Result::ok);
    ASSERT_EQ(browser.env->addLargeContentPath("/thumbnail"), Result::ok);
  }
  void TearDown() override {
    // TearDown also runs when SetUp stopped early, in which case there may be no environment to
    // close.
    if (browser.env) browser.env->close();
    ThumbCache::reset();
    // Comes last, after the browser is closed and the cache is reset.
    fs::remove_all(root);
  }

  // Writes width x height pixels as `name` through the endpoint; returns the path.
  std::string make(const std::string& name, int width, int height) {
    // The options name no file type, so the extension in the path is what tells a JPEG from a PNG.
    const std::string path = root + "/" + name;
    const std::string pixels = gradient(width, height);
    pel::test::FakeRequest request("POST", "https://app.local/getimage");
    // The spec travels as JSON text inside the options' JSON, hence its own dump() below; the page
    // does the same with a second JSON.stringify.
    const json spec = {{"width", width}, {"height", height}, {"nchannels", 3}, {"format", "uint8"}};
    request
        .withHeader("zrk-image-options",
                    endpoint::options({{"action", "output"}, {"path", path}, {"spec", spec.dump()},
                                       {"length", pixels.size()}}))
        .withBody(pixels);
    const endpoint::Reply reply = endpoint::post(getimage, request);
    // ASSERT can't be used in a function that returns a value, so the path comes back even if
    // writing failed.
    EXPECT_EQ(reply.status, 200) << reply.reason;
    return path;
  }

  // Serves both endpoints the way the webview host queues them.
  void serve(Host& host) {
    host.route("/getimage", [this](const Request& request, std::shared_ptr<Deferral> deferral) {
      // The handler runs later on another thread, so the request is held by a shared pointer and
      // the lambda keeps the deferral with it until the reply is written.
      auto webRequest = std::make_shared<zrk::WebRequest>(request);
      // A cancel placed on the request queue would wait behind the very conversion it is meant to
      // stop, and would run only once that was over.
      Worker& queue = http::HttpGetImageHandler::claimsCancel(*webRequest) ? pluginQueue : httpQueue;
      queue.post([this, webRequest, deferral] {
        zrk::WebResponse response(deferral);
        if (webRequest->method() == "POST") {
          getimage.handlePost(webRequest.get(), &response);
        } else {
          getimage.handleGet(webRequest.get(), &response);
        }
      });
    });
    host.route("/thumbnail", [this](const Request& request, std::shared_ptr<Deferral> deferral) {
      auto webRequest = std::make_shared<zrk::WebRequest>(request);
      // Shares the request queue with "/getimage", so a thumbnail waits while a long "getdata" or
      // conversion is running.
      httpQueue.post([this, webRequest, deferral] {
        zrk::WebResponse response(deferral);
        thumbnails.handleGet(webRequest.get(), &response);
      });
    });
  }

  // The message of the given step, parsed; waits long enough for a sanitizer build's decoding.
  json waitStep(Host& host, const std::string& step) {
    // Every round searches all messages from the start, so steps can be asked for in another order
    // than they arrived. After 20 rounds without a match it gives up.
    for (int round = 0; round < 20; ++round) {
      for (const WebMessage& m : host.messages) {
        // With exceptions off, text that doesn't parse becomes a discarded value, which fails the
        // is_object() test and is skipped.
        json message = json::parse(m.json, nullptr, false);
        if (message.is_object() && message.value("step", "") == step) return message;
      }
      host.waitMessage(host.messages.size());
    }
    // A null value; callers test is_object() before reading fields from it.
    return json();
  }

  std::string root;
  TestLoop loop;
  // Declared after the loop it is started with, and so destroyed before it.
  Browser browser;
  http::HttpGetImageHandler getimage;
  http::HttpThumbnailHandler thumbnails;
  // Declared last: their threads end before the handlers they use go.
  Worker httpQueue;
  Worker pluginQueue;
};

TEST_F(ImageEndpointsInChromium, ThumbnailAndCameraSizeDataReachThePage) {
  const std::string photo = make("photo.jpg", 6000, 4000);
  // What the endpoint gives natively, to compare with what the page receives.
  pel::test::FakeRequest native("GET", "https://app.local/getimage?action=getdata&path=" + photo);
  const endpoint::Reply expected = endpoint::get(getimage, native);
  ASSERT_EQ(expected.status, 200) << expected.reason;
  // Four bytes per pixel although the photo was written with three channels: 96,000,000 bytes in
  // all.
  ASSERT_EQ(expected.body.size(), 6000u * 4000 * 4);

  // Goes into the URLs without escaping, which works because the folder and file names hold no
  // characters special in a query.
  const std::string query = "path=" + photo;
  // The image and the fetch start together, so their reports may come in either order.
  const std::string page = std::string(kPageHead) + R"HTML(
const img = new Image();
img.onload = () => report('thumbnail', {width: img.naturalWidth, height: img.naturalHeight});
img.onerror = () => report('thumbnail', {error: true});
img.src = 'https://pelmora/thumbnail?width=120&height=120&)HTML" + query + R"HTML(';
(async () => {
  const reply = await fetch(base + '?action=getdata&)HTML" + query + R"HTML(', {cache: 'no-store'});
  const data = new Uint8Array(await reply.arrayBuffer());
  report('getdata', {status: reply.status, length: data.length, digest: fnv(data)});
})();
</script></body></html>)HTML";

  Host host(loop, *browser.env);
  ASSERT_NE(host.webview, nullptr);
  host.page("/images.w", page);
  // The page and the routes must be set before navigating, since the page sends its requests as
  // soon as it loads.
  serve(host);
  ASSERT_EQ(host.webview->navigate("https://.pelmora/images.w"), Result::ok);

  const json thumbnail = waitStep(host, "thumbnail");
  ASSERT_TRUE(thumbnail.is_object()) << "no thumbnail report";
  EXPECT_FALSE(thumbnail.contains("error"));
  EXPECT_EQ(thumbnail["width"], 120);
  // The 120 x 120 box keeps the proportions: 6000 to 120 is a factor of 50, and 4000 / 50 is 80.
  EXPECT_EQ(thumbnail["height"], 80);

  const json data = waitStep(host, "getdata");
  ASSERT_TRUE(data.is_object()) << "no getdata report";
  EXPECT_EQ(data["status"], 200);
  EXPECT_EQ(data["length"], expected.body.size());
  // Compares the content by digest, so the 96 MB needn't travel back in a message. Both sides must
  // write the hash alike: lower-case hex without leading zeros.
  EXPECT_EQ(data["digest"], fnv(expected.body));
}

TEST_F(ImageEndpointsInChromium, APageWritesConvertsAndCancels) {
  // The size matters for the last step: the conversion must still be running when a cancel reaches
  // it, and 24 million pixels keep it busy.
  const std::string source = make("source.jpg", 6000, 4000);
  const std::string written = root + "/made.png";
  const std::string converted = root + "/converted.tif";
  const std::string cancelled = root + "/cancelled.png";
  // JSON is also valid script, so the paths go into the page as an object with their quoting done.
  const json paths = {{"written", written}, {"source", source}, {"converted", converted},
                      {"cancelled", cancelled}};
  // The first two steps are awaited one after the other. The third request is left pending while
  // the loop sends a cancel, waits for its answer, pauses 20 ms and tries again; only cancels
  // answered with 200 are counted, and the loop ends when the conversion itself has been answered.
  const std::string page = std::string(kPageHead) + "const paths = " + paths.dump() + ";\n" +
                           R"HTML(
(async () => {
  // 16 x 8 RGBA pixels made here, written as a PNG.
  const pixels = new Uint8Array(16 * 8 * 4);
  for (let i = 0; i < pixels.length; i++) pixels[i] = (i * 7) & 255;
  const spec = JSON.stringify({width: 16, height: 8, nchannels: 4, format: 'uint8'});
  let reply = await post({action: 'output', path: paths.written, spec, length: pixels.length}, pixels);
  report('output', {status: reply.status});

  reply = await post({action: 'convert', src: paths.source, dst: paths.converted});
  report('convert', {status: reply.status});

  // A cancelable conversion, cancelled again and again until it answers: the first cancel may
  // come before the job is registered.
  let settled = false;
  const job = post({action: 'convert', src: paths.source, dst: paths.cancelled, cancelable: true,
                    jid: 'page-job'}).then(r => { settled = true; return r; });
  let cancels = 0;
  while (!settled) {
    const c = await post({action: 'cancel', jid: 'page-job'});
    if (c.status === 200) cancels++;
    await new Promise(resolve => setTimeout(resolve, 20));
  }
  reply = await job;
  report('cancel', {status: reply.status, reason: reply.statusText, cancels});
})();
</script></body></html>)HTML";

  Host host(loop, *browser.env);
  ASSERT_NE(host.webview, nullptr);
  host.page("/convert.w", page);
  serve(host);
  ASSERT_EQ(host.webview->navigate("https://.pelmora/convert.w"), Result::ok);

  const json output = waitStep(host, "output");
  ASSERT_TRUE(output.is_object()) << "no output report";
  EXPECT_EQ(output["status"], 200);
  // Asks the endpoint directly about the file the page wrote, so the check doesn't depend on what
  // the page reports.
  pel::test::FakeRequest info("GET", "https://app.local/getimage?action=info&path=" + written);
  const endpoint::Reply written_info = endpoint::get(getimage, info);
  ASSERT_EQ(written_info.status, 200) << written_info.reason;
  const json facts = json::parse(written_info.body);
  EXPECT_EQ(facts["width"], 16);
  EXPECT_EQ(facts["height"], 8);
  EXPECT_EQ(facts["format"], "png");

  const json convert = waitStep(host, "convert");
  ASSERT_TRUE(convert.is_object()) << "no convert report";
  EXPECT_EQ(convert["status"], 200);
  pel::test::FakeRequest count("GET", "https://app.local/getimage?action=info&path=" + converted);
  const endpoint::Reply converted_info = endpoint::get(getimage, count);
  ASSERT_EQ(converted_info.status, 200) << converted_info.reason;
  // The full width shows that the conversion kept the picture's size.
  EXPECT_EQ(json::parse(converted_info.body)["width"], 6000);

  const json cancel = waitStep(host, "cancel");
  ASSERT_TRUE(cancel.is_object()) << "no cancel report";
  // At least one cancel must have found the job; without this, a conversion that failed by itself
  // could pass for a cancelled one.
  EXPECT_GE(cancel["cancels"].get<int>(), 1);
  EXPECT_EQ(cancel["status"], 500) << cancel.dump();
  // The reason is read from the page's statusText, so it has come all the way through the browser.
  EXPECT_EQ(cancel["reason"], "cancelled");
  // A cancelled conversion must leave nothing at its destination, not even a partly written file.
  EXPECT_FALSE(fs::exists(cancelled));
}

}  // namespace
