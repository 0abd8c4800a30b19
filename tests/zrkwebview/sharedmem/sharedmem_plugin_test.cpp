/*
 * Drives the shared-memory plugin the way a page would: a block goes in as the body of a "write"
 * request, the reply's body is its uid, and later commands name the block by that uid. One plugin
 * object serves all the tests and the blocks outlive it in static storage, so the fixture has to
 * empty the store before each test. Replies are flattened to status, MIME type, message and body,
 * which is what the tests compare.
 */
#include "zrkwebview/http-plugins/sharedmem/sharedmem-plugin.h"

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/http_fakes.h"
#include "support/plugin_reply.h"
#include "zrkwebview/app/shared-data-store.h"
#include "zrkwebview/http/http-responses.h"

namespace {

using nlohmann::json;

using Reply = pel::test::PluginReply;

// Only "write" passes a request, because its data is the request body; the other commands get
// everything from the payload. A command the plugin does not know shows up here as status 0.
Reply call(const std::string& command, const json& payload, http::HttpRequest* request = nullptr) {
  static zrk::plugin::SharedMemPlugin plugin;
  auto response = std::dynamic_pointer_cast<http::HttpResponse>(
      plugin.invoke(command, nullptr, nullptr, request, payload));
  return pel::test::replyOf(response);
}

// "write" of a body that arrives in the given pieces; returns the uid.
std::string write(std::vector<std::string> pieces, const json& options = json::object()) {
  pel::test::FakeRequest request("POST", "https://app.local/plugin");
  request.withHeader("Content-Type", "application/octet-stream");
  request.withBodyPieces(std::move(pieces));
  const Reply reply = call("write", options, &request);
  // EXPECT and not ASSERT: a fatal assertion needs a function that returns void, so after a failed
  // write the test goes on with whatever body came back.
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.mime, "text/plain");
  return reply.body;
}

class SharedMem : public ::testing::Test {
 protected:
  // Without this, blocks left by an earlier test would still be listed, and the empty listing that
  // ListDeleteAndClear starts with would fail.
  void SetUp() override { zrk::SharedDataStore::clear(); }
};

TEST_F(SharedMem, WriteKeepsTheWholeBodyWhateverItsPieces) {
  const std::string big(3000, 'x');
  // The bodies come to 3000, 2048, 5101 (100 + 5000 + 1) and 0 bytes. The empty one still gets a
  // uid and reads back as an empty block with status 200, not as a missing one.
  const std::vector<std::vector<std::string>> bodies = {
      {big},
      {std::string(1024, 'a'), std::string(1024, 'b')},  // exactly 2048 bytes
      {std::string(100, 'p'), std::string(5000, 'q'), "r"},  // a short piece is not the end
      {},
  };
  for (const auto& pieces : bodies) {
    std::string whole;
    for (const auto& piece : pieces) whole += piece;
    const std::string uid = write(pieces);
    EXPECT_EQ(uid.size(), 36u) << uid;
    const Reply read = call("read", json{{"uid", uid}});
    EXPECT_EQ(read.status, 200);
    EXPECT_EQ(read.mime, "application/octet-stream");
    EXPECT_EQ(read.body, whole);
  }
}

TEST_F(SharedMem, OnceBlocksGoWithTheirFirstRead) {
  const std::string once = write({"mask"}, json{{"once", true}});
  const std::string kept = write({"pixels"}, json{{"once", "true"}});  // text is not a boolean
  EXPECT_EQ(call("read", json{{"uid", once}}).body, "mask");
  const Reply again = call("read", json{{"uid", once}});
  EXPECT_EQ(again.status, 404);
  EXPECT_EQ(again.message, "Could not find data for: `" + once + "`");
  EXPECT_EQ(call("read", json{{"uid", kept}}).body, "pixels");
  EXPECT_EQ(call("read", json{{"uid", kept}}).body, "pixels");
}

// If finding the block and removing it were two separate steps, both readers could get it and
// `delivered` would reach 2. Such a race shows only now and then, hence the 50 rounds.
TEST_F(SharedMem, AOnceBlockReadFromTwoThreadsIsDeliveredOnce) {
  for (int round = 0; round < 50; ++round) {
    const std::string uid = write({"block"}, json{{"once", true}});
    std::atomic<int> delivered{0}, missing{0};
    auto reader = [&] {
      const Reply reply = call("read", json{{"uid", uid}});
      if (reply.status == 200 && reply.body == "block") ++delivered;
      if (reply.status == 404) ++missing;
    };
    std::thread a(reader), b(reader);
    // Both joins must come before the counters are read, and before the locals that the lambda
    // holds by reference go out of scope.
    a.join();
    b.join();
    EXPECT_EQ(delivered.load(), 1);
    EXPECT_EQ(missing.load(), 1);
  }
}

TEST_F(SharedMem, ListDeleteAndClear) {
  // An empty store lists as JSON null, not as an empty array.
  EXPECT_EQ(call("list", json()).body, "null");
  const std::string a = write({"12345"}, json{{"once", true}});
  const std::string b = write({"1"});
  const Reply list = call("list", json());
  EXPECT_EQ(list.mime, "application/json");
  json expected = json::array({json{{"id", a}, {"size", 5}, {"once", true}},
                               json{{"id", b}, {"size", 1}, {"once", false}}});
  // The uids are not known beforehand, so the expectation is turned round when the second block
  // happens to sort first.
  if (b < a) std::swap(expected[0], expected[1]);  // in uid order
  EXPECT_EQ(json::parse(list.body), expected);
  EXPECT_EQ(call("list", json()).body, list.body);  // listing consumes nothing

  const Reply removed = call("delete", json{{"uid", a}});
  EXPECT_EQ(removed.status, 200);
  EXPECT_EQ(removed.message, "OK");
  EXPECT_EQ(removed.body, "");
  EXPECT_EQ(call("read", json{{"uid", a}}).status, 404);
  const Reply unknown = call("delete", json{{"uid", a}});
  EXPECT_EQ(unknown.status, 404);
  EXPECT_EQ(unknown.message, "Could not find data for: `" + a + "`");
  // The block is already gone; "silent" turns the 404 of the call above into a 200.
  EXPECT_EQ(call("delete", json{{"uid", a}, {"silent", true}}).status, 200);

  const Reply cleared = call("clear", json());
  EXPECT_EQ(cleared.status, 200);
  EXPECT_EQ(cleared.message, "OK");
  EXPECT_EQ(call("read", json{{"uid", b}}).status, 404);
  EXPECT_EQ(call("list", json()).body, "null");
  EXPECT_EQ(call("clear", json()).status, 200);
}

TEST_F(SharedMem, UidErrorsAndUnknownCommands) {
  for (const char* command : {"read", "delete"}) {
    // No uid, a number, an empty string and a null payload all count as a missing uid: a 400,
    // where a well-formed but unknown uid gives 404.
    for (const json& payload : {json::object(), json{{"uid", 5}}, json{{"uid", ""}}, json()}) {
      const Reply reply = call(command, payload);
      EXPECT_EQ(reply.status, 400) << command << payload.dump();
      EXPECT_EQ(reply.message, "missing `uid`") << command << payload.dump();
    }
  }
  // The uid is quoted as the page sent it, never read as a format.
  const Reply reply = call("read", json{{"uid", "%s%n"}});
  EXPECT_EQ(reply.status, 404);
  EXPECT_EQ(reply.message, "Could not find data for: `%s%n`");
  // Command names are case-sensitive, so "Read" matches no command.
  EXPECT_EQ(call("Read", json{{"uid", "x"}}).status, 0);
}

}  // namespace
