/*
 * Drives the resource plugin as a page would, by command name and JSON payload, against fake
 * webviews that each have their own resource manager. The helper call() runs one command and
 * flattens the result into a Reply with a status, a text and a flag for no response. The tests
 * then compare that reply with the state of the managers and the close counts, so a reply that
 * claims a close which never happened is caught.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <stdexcept>
#include <string>

#include <nlohmann/json.hpp>

#include "support/fake_webview.h"
#include "support/http_fakes.h"
#include "support/plugin_reply.h"
#include "zrkwebview/http-plugins/resource/resource-plugin.h"
#include "zrkwebview/http/http-responses.h"
#include "zrkwebview/webview/resource.h"

namespace {

using nlohmann::json;

// Counts closes without calling the base class or any manager, so a vanished entry must be the
// manager's doing and a second close would show as 2.
class CountedResource : public zrk::Resource {
 public:
  void close() override { ++closes; }
  int closes = 0;
};

using Reply = pel::test::PluginReply;

Reply call(zrk::Webview* webview, const std::string& command, const json& payload) {
  // One plugin serves every call in the program and is built on the first, so no test may count on
  // a fresh one.
  static zrk::plugin::ResourcePlugin plugin;
  pel::test::FakeRequest request("POST", "https://pelma/plugin?name=resource");
  auto result = plugin.invoke(command, webview, nullptr, &request, payload);
  return pel::test::replyOf(result);
}

TEST(ResourcePluginTest, CloseReleasesOnlyTheRequestingWebviewsResource) {
  auto mine = std::make_shared<pel::test::FakeWebview>("mine");
  auto other = std::make_shared<pel::test::FakeWebview>("other");
  auto held = std::make_shared<CountedResource>();
  auto foreign = std::make_shared<CountedResource>();
  const uint32_t id = mine->resourceManager()->add(held);
  const uint32_t foreignId = other->resourceManager()->add(foreign);

  // An id filed only with another webview gets the same "false" as an unknown id, and the foreign
  // resource stays open and filed.
  EXPECT_EQ(call(mine.get(), "close", {{"rid", foreignId}}).text, "false");
  EXPECT_EQ(foreign->closes, 0);
  EXPECT_NE(other->resourceManager()->find(foreignId), nullptr);

  EXPECT_EQ(call(mine.get(), "close", {{"rid", id}}).text, "true");
  EXPECT_EQ(held->closes, 1);
  EXPECT_EQ(mine->resourceManager()->find(id), nullptr);
  EXPECT_EQ(call(mine.get(), "close", {{"rid", id}}).text, "false");
  EXPECT_EQ(held->closes, 1);

  // A fraction is dropped; anything that is no number is no id, and a number beyond 0 to 2^32-1
  // is refused by name.
  auto seven = std::make_shared<CountedResource>();
  // set() files under a chosen id, so that 7.9 cut to 7 has something to hit.
  mine->resourceManager()->set(7, seven);
  EXPECT_EQ(call(mine.get(), "close", {{"rid", 7.9}}).text, "true");
  EXPECT_EQ(seven->closes, 1);
  for (const json& rid : {json("7"), json(true), json(nullptr), json::array({7})}) {
    const Reply r = call(mine.get(), "close", {{"rid", rid}});
    EXPECT_EQ(r.status, 400) << rid.dump();
    EXPECT_EQ(r.text, "Invalid resource id") << rid.dump();
  }
  // The edges of the range: -0.5e1 is -5.0, a negative given as a float, and 4294967296 is 2^32,
  // one past the largest id.
  for (const json& rid : {json(-1), json(-0.5e1), json(1e20), json(4294967296)}) {
    const Reply r = call(mine.get(), "close", {{"rid", rid}});
    EXPECT_EQ(r.status, 400) << rid.dump();
    EXPECT_EQ(r.text, "Number out of range: \"rid\"") << rid.dump();
  }
  EXPECT_EQ(call(mine.get(), "close", json::object()).text, "Invalid resource id");
  // The largest id, 2^32-1, passes the range check and merely finds nothing.
  EXPECT_EQ(call(mine.get(), "close", {{"rid", 4294967295u}}).text, "false");
}

TEST(ResourcePluginTest, ListWritesTheWebviewsResources) {
  auto webview = std::make_shared<pel::test::FakeWebview>("lister");
  call(webview.get(), "none", json());  // the plugin is made (and announces itself) before the capture
  testing::internal::CaptureStdout();
  Reply empty = call(webview.get(), "list", json());
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(empty.status, 200);
  EXPECT_EQ(empty.text, "");

  webview->resourceManager()->add(std::make_shared<CountedResource>());
  testing::internal::CaptureStdout();
  EXPECT_EQ(call(webview.get(), "list", json()).status, 200);
  const std::string out = testing::internal::GetCapturedStdout();
  // rfind with position 0 can match only at the start, so this is a prefix test.
  EXPECT_EQ(out.rfind("RES:  ", 0), 0u) << out;
  EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1) << out;
}

TEST(ResourcePluginTest, NoWebviewOrNoCommandGivesNoResponse) {
  auto webview = std::make_shared<pel::test::FakeWebview>();
  EXPECT_TRUE(call(nullptr, "close", {{"rid", 1}}).none);
  EXPECT_TRUE(call(webview.get(), "open", {{"rid", 1}}).none);
  // A webview no longer under shared ownership (being destroyed) lets the error through.
  pel::test::FakeWebview loose;
  // An object on the stack has no shared_ptr owner, so asking it for one throws.
  EXPECT_THROW(call(&loose, "list", json()), std::bad_weak_ptr);
}

}  // namespace
