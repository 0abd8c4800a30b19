// The bundle handler over a filled store: which URLs it claims, what GET answers, and its place in
// the handler list.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>

#include "src/bundle-handler.h"
#include "support/http_fakes.h"
#include "tests/src/bundle/bundle_fixture.h"
#include "zrkwebview/http/handler-list.h"
#include "zrkwebview/util/mime-types.h"

namespace {

using bundletest::BundleFixture;

// The handler is built together with the fixture object, before SetUp empties the store and before
// a test fills it, so these tests count on it looking entries up when it is asked, not when it is
// constructed. A test that needs entries calls fill() itself.
class BundleHandlerTest : public BundleFixture {
 protected:
  void fill() {
    // Each content is made from its own name, so a body served from the wrong entry fails the
    // comparison. The names cover both cases of letters, a space, a missing extension, a trailing
    // dot and a dot that belongs to the folder.
    for (const char* name : {"main.w", "viewer.w", "a b.css", "style.CSS", "upper.W", "plugin",
                             "noext", "dot.", "dir.x/file", "js/app.js", "img/logo.png", "./x.w"}) {
      BundleStore::put(name, std::string("bytes of ") + name);
    }
  }
  http::HttpBundleHandler handler;
};

TEST_F(BundleHandlerTest, ClaimsAndServesWhatItsUrlPathNames) {
  fill();
  // The assertion below must come before the table: building the std::string member of a case from
  // a null pointer would be undefined.
  const char* js = mimeTypeForExtension("js");
  ASSERT_NE(js, nullptr);
  struct Case {
    std::string url;
    const char* entry;  // null: not claimed, and GET answers 404
    std::string type;
  } cases[] = {
      {"https://.pelmora.local/viewer.w?file=%2Fhome%2Fu%2Fa%20b.png", "viewer.w", "text/html"},
      {"/viewer.w?file=x#top", "viewer.w", "text/html"},
      {"/main.w", "main.w", "text/html"},
      {"main.w", "main.w", "text/html"},
      {"/a%20b.css", "a b.css", "text/css"},
      {"/style.CSS", "style.CSS", "text/css"},
      {"/upper.W", "upper.W", "application/octet-stream"},
      {"/noext", "noext", "application/octet-stream"},
      {"/dot.", "dot.", "application/octet-stream"},
      {"/dir.x/file", "dir.x/file", "application/octet-stream"},
      {"/js/app.js?v=3", "js/app.js", js},
      {"https://pelmora.local/img/logo.png", "img/logo.png", "image/png"},
      {"/./x.w", "./x.w", "text/html"},
      {"/Main.w", nullptr, ""},
      {"/missing.w", nullptr, ""},
      {"/", nullptr, ""},
      {"//main.w", nullptr, ""},
  };
  // The GET is sent even when canHandle has said no, because the two must agree: "/Main.w" is not
  // claimed, and asking for it anyway gives one finished 404 answer, for which handleGet still
  // returns true.
  for (const auto& c : cases) {
    EXPECT_EQ(handler.canHandle(c.url.c_str()), c.entry != nullptr) << c.url;
    pel::test::FakeRequest request("GET", c.url);
    pel::test::RecordingConnection connection;
    EXPECT_TRUE(handler.handleGet(&request, &connection)) << c.url;
    EXPECT_EQ(connection.finishCount, 1) << c.url;
    if (c.entry != nullptr) {
      EXPECT_EQ(connection.status, 200) << c.url;
      EXPECT_EQ(connection.body, std::string("bytes of ") + c.entry) << c.url;
      EXPECT_EQ(connection.header("Content-Type"), c.type) << c.url;
    } else {
      EXPECT_EQ(connection.status, 404) << c.url;
      // The expected text goes through bundleName, so this checks the wording only; how a URL
      // becomes an entry name is checked by the bodies of the claimed cases.
      EXPECT_EQ(connection.reason,
                http::HttpBundleHandler::bundleName(c.url) + " not found") << c.url;
    }
  }
}

TEST_F(BundleHandlerTest, NeverClaimsPluginNorUnparsableUrlsNorAnythingFromAnEmptyStore) {
  fill();
  // fill() did store an entry called "plugin", so these refusals come from the name and not from a
  // lookup that found nothing.
  for (const char* url : {"/plugin", "/plugin?name=hello&event=x", "https://pelmora.local/plugin"}) {
    EXPECT_FALSE(handler.canHandle(url)) << url;
  }
  EXPECT_FALSE(handler.canHandle(nullptr));
  // A broken escape: not claimed (nothing escapes to the router), and a GET answers 444.
  EXPECT_FALSE(handler.canHandle("/main%zz.w"));
  pel::test::FakeRequest bad("GET", "/main%zz.w");
  pel::test::RecordingConnection badConnection;
  EXPECT_TRUE(handler.handleGet(&bad, &badConnection));
  EXPECT_EQ(badConnection.status, 444);
  EXPECT_FALSE(badConnection.reason.empty());

  BundleStore::clear();
  // The first two pages were there to be claimed until the clear, so the answer has to follow what
  // the store holds now.
  for (const char* url : {"/main.w", "/viewer.w?file=a", "/"}) EXPECT_FALSE(handler.canHandle(url)) << url;
}

// Pages are served while the entry they name is replaced (a reload of the bundle, a test's put):
// every answer is one of the contents whole, never bytes already given back.
TEST_F(BundleHandlerTest, APageReplacedWhileServedIsAnsweredWholeOrNotAtAll) {
  // The two contents differ in length and in every byte, so a mixture or a shortened copy equals
  // neither.
  const std::string small(4 * 1024, 's');
  const std::string large(64 * 1024, 'L');
  BundleStore::put("swap.w", small);
  std::atomic<bool> done{false};
  std::thread writer([&] {
    for (int i = 0; i < 20000; ++i) {
      // Odd rounds put the large content, even ones the small. The last round, i = 19999, does not
      // clear (19999 % 3 is 1) and ends in replaceAll, so the small content is what remains.
      BundleStore::put("swap.w", i % 2 ? large : small);
      if (i % 3 == 0) BundleStore::clear();
      if (i % 100 == 99) BundleStore::replaceAll({{"swap.w", small}});
    }
    done = true;
  });
  int served = 0;
  int torn = 0;
  // The second condition gives at least one round of reading even if the writer is done before the
  // loop starts.
  while (!done || served == 0) {
    if (const auto bytes = BundleStore::get("swap.w")) {
      // What get returned must stay whole while it is copied, although the writer may replace or
      // clear the entry in the meantime.
      const std::string copy = *bytes;
      if (copy != small && copy != large) ++torn;
    }
    pel::test::FakeRequest request("GET", "/swap.w");
    pel::test::RecordingConnection connection;
    handler.handleGet(&request, &connection);
    // A 404 is a proper answer here, since the writer also clears the store; only a 200 with
    // foreign bytes counts as torn.
    if (connection.status == 200 && connection.body != small && connection.body != large) ++torn;
    ++served;
  }
  // The writer uses small, large and done by reference, so it must end before they go out of
  // scope. An ASSERT added between its start and this join could return with the thread still
  // joinable, which terminates the program.
  writer.join();
  EXPECT_EQ(torn, 0) << "of " << served;
}

TEST_F(BundleHandlerTest, PostIsLeftUnanswered) {
  fill();
  pel::test::FakeRequest request("POST", "/main.w");
  request.withBody("x");
  pel::test::RecordingConnection connection;
  // A GET for this entry would be served, so the refusal is due to the method. False has to go
  // with an untouched connection, as the checks below require.
  EXPECT_FALSE(handler.handlePost(&request, &connection));
  EXPECT_TRUE(connection.calls.empty());
  EXPECT_EQ(connection.finishCount, 0);
}

TEST_F(BundleHandlerTest, ABundledFolderIsServedThroughTheHandlerAtTheFrontOfTheList) {
  http::registerPluginHandler();
  http::registerBundleHandler();
  // The second registration must add nothing: the count below stays at 1, and the handler stands
  // ahead of the plugin handler although that one was registered first.
  http::registerBundleHandler();
  auto& list = *http::handlerList();
  ASSERT_GE(list.size(), 2u);
  EXPECT_STREQ(list[0]->className(), "HttpBundleHandler");
  EXPECT_STREQ(list[0]->classInfo()->superclass->name, "HttpHandler");
  size_t bundles = 0;
  for (const auto& h : list) bundles += std::string(h->className()) == "HttpBundleHandler" ? 1 : 0;
  EXPECT_EQ(bundles, 1u);

  auto* front = dynamic_cast<http::HttpBundleHandler*>(list[0].get());
  ASSERT_NE(front, nullptr);
  EXPECT_EQ(front->path(), nullptr);
  const std::string page = "<!DOCTYPE html><html><body>editor</body></html>";
  // This goes the whole way: writeBundle signs with the test key, load verifies against the key
  // installed by SetUpTestSuite and fills the store, and the handler from the list serves what
  // arrived there.
  ASSERT_TRUE(load(writeBundle("ui.dat", {{"editor.w", page}, {"css/e.css", "p{}"}})));
  ASSERT_TRUE(front->canHandle("/editor.w?file=%2Ftmp%2Fx.png"));
  pel::test::FakeRequest request("GET", "https://.pelmora.local/editor.w?file=%2Ftmp%2Fx.png");
  pel::test::RecordingConnection connection;
  EXPECT_TRUE(front->handleGet(&request, &connection));
  EXPECT_EQ(connection.status, 200);
  EXPECT_EQ(connection.body, page);
  EXPECT_EQ(connection.header("Content-Type"), "text/html");
}

}  // namespace
