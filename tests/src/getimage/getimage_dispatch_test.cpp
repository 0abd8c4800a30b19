// A cancel reaches a running conversion through the real request dispatch on the fake engine:
// the conversion holds "http_requests-1", the cancel is claimed for "plugin-requests-1". Reads
// (thumbnails, an image's info or pixels) are claimed for the worker pool and pass it by.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "../../zrkwebview/webview/page_harness.h"
#include "desk/web/fake_engine.h"
#include "libdispatch/src/dispatch.h"
#include "src/getimage-handler.h"
#include "src/image-budget.h"
#include "src/thumbnail-cache.h"
#include "support/fake_engine_page.h"
#include "support/fake_rastcore/fake_rastcore.h"
#include "support/fake_webview.h"
#include "support/pump.h"
#include "vesk/crypto.h"
#include "tests/src/getimage/endpoint_support.h"
#include "zrkwebview/http/request-hooks.h"
#include "zrkwebview/webview/request-dispatch.h"
#include "zrkwebview/webview/webview-delegate.h"

namespace {

using namespace std::chrono_literals;
using desk::web::FakeRequestRecord;
using State = FakeRequestRecord::State;
using nlohmann::json;

// A wait that times out comes back false, so the tests wrap it in ASSERT_TRUE. The default of 20 s
// is about as long as the slowest scripted conversion polls; waits that must show something
// happening well before that end pass a shorter limit.
bool pumpUntil(const std::function<bool()>& done, std::chrono::milliseconds limit = 20s) {
  return pel::test::pumpUntilWoken(done, limit);
}

// Each test gets a new fixture, so the page and the fake codec library are built anew for it.
// Requests go in through the engine's view and are only answered while the test pumps, hence the
// pattern of raising a request and then waiting in pumpUntil().
class GetImageDispatchTest : public ::testing::Test,
                              public pel::test::FakeEnginePage<pel::test::TestApp> {
 protected:
  // The dispatcher and the handler are in place before the page opens, so the first request a test
  // raises already finds its endpoint. Only the getimage handler is registered here; tests that
  // ask for thumbnails register that one themselves.
  void SetUp() override {
    dispatch_init();
    http::registerGetImageHandler();
    fake.reset();
    openPage();
  }
  // gtest calls this before the fixture is destroyed, so the page is drained while `fake` and the
  // engine view still exist.
  void TearDown() override { drainPage(); }

  // All of the action travels in the options header and the body stays empty. The record comes
  // back at once, normally still pending; the caller has to pump until ended() holds before
  // reading its response.
  std::shared_ptr<FakeRequestRecord> post(const json& options) {
    desk::web::Headers headers{{"zrk-image-options", endpoint::options(options)}};
    return engineView->raiseRequest({"POST", "https://zrk.test/getimage", headers, ""});
  }
  // True for a failed request as much as for an answered one, so a test that cares which it was
  // checks the state as well.
  static bool ended(const std::shared_ptr<FakeRequestRecord>& r) {
    return r->state() != State::pending;
  }

  FakeRastcore fake{endpoint::programFolder() + "/librastcore.so"};
};

TEST_F(GetImageDispatchTest, CancelFromThePageStopsARunningConversion) {
  // 20000 polls with a pause of 1 ms each keep the conversion busy for about 20 s, far beyond the
  // limits below, so an early end can only come from the cancel.
  fake.script("c_copy_image_to", 1);
  fake.quitPolls(20000);  // about 20 s of polling unless cancelled
  fake.quitPauseMs(1);
  const json convert = {{"action", "convert"}, {"src", "/a.png"}, {"dst", "/b.jpg"},
                        {"cancelable", true}, {"jid", "job"}};
  auto conversion = post(convert);
  // The cancel may only be sent once the job is registered: one that arrives earlier finds nothing
  // to stop, as the next test shows, and the conversion would run to its end.
  ASSERT_TRUE(pumpUntil([&] { return ImageJobRegistry::count("job") == 1; }, 10s));
  const auto sent = std::chrono::steady_clock::now();
  auto cancel = post({{"action", "cancel"}, {"jid", "job"}});
  ASSERT_TRUE(pumpUntil([&] { return ended(conversion) && ended(cancel); }, 10s));
  EXPECT_LT(std::chrono::steady_clock::now() - sent, 5s);
  EXPECT_EQ(cancel->state(), State::answered);
  EXPECT_EQ(cancel->response().status, 200);
  // A conversion stopped by its job id still gets a proper answer, a 500 with the reason
  // "cancelled". That differs from a request the page itself aborts, which ends as State::failed.
  EXPECT_EQ(conversion->state(), State::answered);
  EXPECT_EQ(conversion->response().status, 500);
  EXPECT_EQ(conversion->response().reason, "cancelled");
  // The conversion took its job out of the registry on the cancelled path too, so a later job may
  // use the same id.
  EXPECT_EQ(ImageJobRegistry::count("job"), 0);
}

TEST_F(GetImageDispatchTest, ACancelBeforeTheConversionChangesNothing) {
  // No job "early" exists yet; the cancel is answered 200 all the same.
  auto cancel = post({{"action", "cancel"}, {"jid", "early"}});
  ASSERT_TRUE(pumpUntil([&] { return ended(cancel); }));
  EXPECT_EQ(cancel->response().status, 200);
  fake.script("c_copy_image_to", 1);
  // A few polls give a remembered cancel the chance to show itself. The conversion below uses the
  // same id, so if the earlier cancel had left a mark it would end with 500 instead of 200.
  fake.quitPolls(3);
  auto conversion = post({{"action", "convert"}, {"src", "/a.png"}, {"dst", "/b.jpg"},
                          {"cancelable", true}, {"jid", "early"}});
  ASSERT_TRUE(pumpUntil([&] { return ended(conversion); }));
  EXPECT_EQ(conversion->response().status, 200);
}

TEST_F(GetImageDispatchTest, ReadsAreServedWhileAConversionHoldsTheRequestQueue) {
  http::registerThumbnailHandler();
  // mkdtemp writes the folder's name over the X's, so this has to be a writable array and not a
  // pointer to a literal.
  char pattern[] = "/tmp/getimage-dispatch-XXXXXX";
  ASSERT_NE(::mkdtemp(pattern), nullptr);
  const std::string root = pattern;
  ::setenv("XDG_DATA_HOME", (root + "/data").c_str(), 1);
  ThumbCache::reset();
  std::vector<std::string> photos;
  // The files only have to exist under different names; their text is no picture, as the scripted
  // library supplies the results.
  for (int i = 0; i < 12; ++i) {
    photos.push_back(root + "/p" + std::to_string(i) + ".jpg");
    std::ofstream(photos.back()) << "photo " << i;
  }
  fake.script("c_set_max_imagesize", 1);
  fake.script("c_read_thumbnail", 1, "\xFF\xD8 thumb");
  fake.script("c_get_image_info", 1, "{\"width\":4}");
  fake.script("c_copy_image_to", 1);
  fake.quitPolls(20000);  // about 20 s of polling unless cancelled
  fake.quitPauseMs(1);
  auto conversion = post({{"action", "convert"}, {"src", "/a.png"}, {"dst", "/b.jpg"},
                          {"cancelable", true}, {"jid", "held"}});
  // Without this wait the reads could be served before the conversion starts, and the test would
  // prove nothing about serving them beside it.
  ASSERT_TRUE(pumpUntil([&] { return ImageJobRegistry::count("held") == 1; }, 10s));

  // A folder's thumbnails at once, then the same again from the cache, and an image's info.
  std::vector<std::shared_ptr<FakeRequestRecord>> reads;
  // The second pass starts only when the first has ended completely, so its twelve requests can
  // find the thumbnails that the first one stored.
  for (int pass = 0; pass < 2; ++pass) {
    for (const auto& photo : photos) {
      reads.push_back(engineView->raiseRequest(
          {"GET", "https://zrk.test/thumbnail?path=" + photo, {}, ""}));
    }
    // Looks through all requests raised so far: 12 after the first pass, 24 after the second. The
    // info request added later brings the list to 25.
    ASSERT_TRUE(pumpUntil([&] {
      for (const auto& r : reads) {
        if (!ended(r)) return false;
      }
      return true;
    }));
  }
  reads.push_back(
      engineView->raiseRequest({"GET", "https://zrk.test/getimage?action=info&path=" + photos[0],
                                {}, ""}));
  ASSERT_TRUE(pumpUntil([&] { return ended(reads.back()); }));
  // Every read was answered while the conversion still ran.
  EXPECT_FALSE(ended(conversion));
  for (size_t i = 0; i < reads.size(); ++i) {
    ASSERT_EQ(reads[i]->state(), State::answered) << i;
    EXPECT_EQ(reads[i]->response().status, 200) << i;
  }
  EXPECT_EQ(reads.back()->response().body, "{\"width\":4}");
  EXPECT_EQ(reads.front()->response().body, "\xFF\xD8 thumb");
  // The second pass came from the cache.
  for (const auto& photo : photos) EXPECT_NE(ThumbCache::get(photo, 300, 300), nullptr) << photo;

  // The conversion would otherwise go on polling for many seconds. Both requests are waited for
  // before the folder is deleted, so nothing is still running when the test cleans up.
  auto cancel = post({{"action", "cancel"}, {"jid", "held"}});
  ASSERT_TRUE(pumpUntil([&] { return ended(conversion) && ended(cancel); }));
  EXPECT_EQ(conversion->response().status, 500);
  ThumbCache::reset();
  std::filesystem::remove_all(root);
}

TEST_F(GetImageDispatchTest, PicturesThatWaitForMemoryEndAsCancelsAndSmallOnesPassThem) {
  http::registerThumbnailHandler();
  char pattern[] = "/tmp/getimage-budget-XXXXXX";
  ASSERT_NE(::mkdtemp(pattern), nullptr);
  const std::string root = pattern;
  ::setenv("XDG_DATA_HOME", (root + "/data").c_str(), 1);
  ThumbCache::reset();
  // The file's content is never decoded. Its size comes from the scripted image info: 8000 x 8000
  // pixels of 4 one-byte channels, 256,000,000 bytes once decoded.
  const std::string photo = root + "/giant.png";
  std::ofstream(photo) << "giant";
  // A picture of 64 megapixels; the whole budget is held meanwhile.
  fake.script("c_set_max_imagesize", 1);
  fake.script("c_get_image_info", 1,
              R"({"format":"png","width":8000,"height":8000,"nchannels":4,"pixelformat":"uint8"})");
  fake.script("c_read_thumbnail", 1, "\xFF\xD8 thumb");
  fake.script("c_copy_image_to", 1);
  fake.script("c_read_image_rgba", 1, "px");
  zrk::ImageBudget& budget = zrk::ImageBudget::instance();
  // With the total reserved, a request that needs budget has to wait. The optional gives it back
  // on leaving the test, also when an ASSERT returns early; the budget is shared by the whole
  // process, so later tests depend on that.
  std::optional<zrk::ImageBudget::Reservation> full = budget.reserve(budget.total());
  ASSERT_TRUE(full);

  auto conversion = post({{"action", "convert"}, {"src", photo}, {"dst", root + "/b.jpg"},
                          {"cancelable", true}, {"jid", "waits"}});
  // Kept as a string because cancelRequests() below picks the request by its exact URL.
  const std::string readUrl = "https://zrk.test/getimage?action=getdata&path=" + photo;
  auto read = engineView->raiseRequest({"GET", readUrl, {}, ""});
  // Both giants have to be in the queue before the thumbnail is raised, or its quick answer would
  // not show that it passed them.
  ASSERT_TRUE(pumpUntil([&] { return budget.counts().waiting == 2; }));
  // A thumbnail takes little beside its output: it goes while the giants wait.
  auto thumb = engineView->raiseRequest(
      {"GET", "https://zrk.test/thumbnail?path=" + photo + "&nocache", {}, ""});
  ASSERT_TRUE(pumpUntil([&] { return ended(thumb); }));
  EXPECT_EQ(thumb->response().status, 200);
  EXPECT_FALSE(ended(conversion));
  EXPECT_FALSE(ended(read));

  // The batch's cancel reaches the conversion's wait, the page's abort the read's.
  auto cancel = post({{"action", "cancel"}, {"jid", "waits"}});
  ASSERT_TRUE(pumpUntil([&] { return ended(conversion) && ended(cancel); }));
  EXPECT_EQ(conversion->response().status, 500);
  EXPECT_EQ(conversion->response().reason, "cancelled");
  // The read has no job id, so the only way to end it is by its URL, as a page does when it drops
  // a request.
  dispatch->cancelRequests({readUrl});
  ASSERT_TRUE(pumpUntil([&] { return ended(read); }));
  EXPECT_EQ(read->state(), State::failed);  // as a cancelled request ends
  EXPECT_EQ(budget.counts().waiting, 0u);
  // The library's own call log shows that both were stopped while waiting: neither the conversion
  // nor the pixel read was ever started.
  const std::string calls = fake.calls();
  EXPECT_EQ(calls.find("c_copy_image_to"), std::string::npos) << calls;
  EXPECT_EQ(calls.find("c_read_image_rgba"), std::string::npos) << calls;
  EXPECT_EQ(ImageJobRegistry::count("waits"), 0);

  // Let go of, the budget takes the next read at once.
  full.reset();
  // The same URL as the aborted read: neither the abort nor the cancelled wait leaves anything
  // behind that would block it.
  auto again = engineView->raiseRequest({"GET", readUrl, {}, ""});
  ASSERT_TRUE(pumpUntil([&] { return ended(again); }));
  EXPECT_EQ(again->response().body, "px");
  ThumbCache::reset();
  std::filesystem::remove_all(root);
}

// Asks for the claim directly and runs no request, so it needs no page. Being outside the fixture,
// it registers both handlers itself.
TEST(WorkerPoolClaims, ReadsOfBothEndpointsOnly) {
  http::registerGetImageHandler();
  http::registerThumbnailHandler();
  struct Case {
    const char* method;
    const char* url;
    bool pooled;
    std::string options = "";  // the POST's options header, as JSON
  };
  // The method and a trailing slash are compared loosely, the path is not: "/other/thumbnail"
  // stays out. For a POST the action decides, and only "convert" on getimage is pooled; options
  // that do not parse and a URL that does not parse are simply not claimed.
  const std::vector<Case> cases = {
      {"GET", "https://zrk.test/thumbnail?path=/a.jpg&width=80", true},
      {"get", "https://zrk.test/thumbnail/?path=/a.jpg", true},
      {"GET", "https://zrk.test/getimage?action=getdata&path=/a.jpg", true},
      {"GET", "https://zrk.test/getimage?action=info&path=/a.jpg", true},
      {"POST", "https://zrk.test/thumbnail", false},  // remove
      {"POST", "https://zrk.test/getimage", false},   // no options
      // Conversions run beside one another; the handle writes keep their order.
      {"POST", "https://zrk.test/getimage", true, R"({"action":"convert","src":"/a.jpg","dst":"/a.webp"})"},
      {"post", "https://zrk.test/getimage/", true, R"({"action":"convert"})"},
      {"POST", "https://zrk.test/getimage", false, R"({"action":"write","handle":"1"})"},
      {"POST", "https://zrk.test/getimage", false, R"({"action":"transform"})"},
      {"POST", "https://zrk.test/getimage", false, R"({"action":"cancel","jid":"j"})"},
      {"POST", "https://zrk.test/getimage", false, "not json"},
      {"PUT", "https://zrk.test/getimage", false, R"({"action":"convert"})"},
      {"POST", "https://zrk.test/thumbnail", false, R"({"action":"convert"})"},
      {"GET", "https://zrk.test/viewer.w", false},
      {"GET", "https://zrk.test/other/thumbnail", false},
      {"GET", "https://zrk.test/plugin", false},
      {"GET", "not a url %zz", false},
  };
  for (const Case& c : cases) {
    pel::test::FakeRequest request(c.method, c.url);
    // Encoded here by hand rather than through endpoint::options(), which the other tests give a
    // JSON object, because one case needs text that is not JSON.
    if (!c.options.empty()) request.withHeader("zrk-image-options", Vesk::base64Encode(c.options));
    EXPECT_EQ(http::isClaimedForWorkerPool(request), c.pooled) << c.method << " " << c.url << " " << c.options;
  }
  // With two queues or more, one long task cannot hold up all the pooled work.
  EXPECT_GE(zrk::workerQueueCount(), 2u);
}

}  // namespace
