/*
 * Runs a table of commands through one DropzonePlugin and checks each reply together with what
 * reached the webview. A fake webview records the commands it is given, which lets a row tell a
 * forwarded payload from a refused one. The plugin and the webview are shared by the whole table,
 * so the record is emptied before each row.
 */
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/fake_webview.h"
#include "support/http_fakes.h"
#include "zrkwebview/http-plugins/dropzone/dropzone-plugin.h"
#include "zrkwebview/http/http-responses.h"

namespace {

using nlohmann::json;

// Records the webview commands; like the real drop target, an "exts" element that is not a
// string makes "add_dropzone" throw the JSON library's type error.
class CommandWebview : public pel::test::FakeWebview {
 public:
  // Converts first and records last: when the conversion throws, no entry is left, so the row with
  // exts of "png" and 3 expects an empty record.
  void runCommand(const std::string& command, const std::optional<json>& payload) override {
    // Each check guards the next, since operator[] on a const json requires the key to exist; a
    // zone without a filter or exts is simply recorded.
    if (command == "add_dropzone" && payload && payload->is_object() && payload->contains("filter") &&
        (*payload)["filter"].is_object() && (*payload)["filter"].contains("exts")) {
      (void)(*payload)["filter"]["exts"].get<std::vector<std::string>>();
    }
    commands.emplace_back(command, payload.value_or(json()));
  }
  std::vector<std::pair<std::string, json>> commands;
};

TEST(DropzonePluginTest, ForwardsZonesWithAnIdAndRefusesTheRest) {
  zrk::plugin::DropzonePlugin plugin;
  EXPECT_EQ(plugin.name(), "dropzone");
  EXPECT_EQ(plugin.version(), "1.0.0");
  auto webview = std::make_shared<CommandWebview>();
  const json zone = {{"id", "drop-1"},
                     {"selector", "div[data-x=\"a'b\"] > #drop"},
                     {"filter", {{"exts", {"png", "jpg"}}, {"single", true}}}};
  // An id that is a non-empty string is enough to be forwarded: a zone with no selector, a
  // repeated add and the removal of an unknown id all expect 200.
  struct Case {
    const char* command;
    json payload;
    int status;  // 0: no response
    const char* text;
    const char* forwarded;  // the webview command, or null for none
  } cases[] = {
      {"add", zone, 200, "OK", "add_dropzone"},
      {"add", zone, 200, "OK", "add_dropzone"},  // again: the drop target keeps the first
      {"remove", {{"id", "never-added"}}, 200, "OK", "remove_dropzone"},
      {"remove", {{"id", "drop-1"}, {"extra", 1}}, 200, "OK", "remove_dropzone"},
      {"add", {{"id", "no selector"}}, 200, "OK", "add_dropzone"},
      {"add", {{"id", ""}}, 400, "Invalid payload, missing id.", nullptr},
      {"add", {{"id", 5}}, 400, "Invalid payload, missing id.", nullptr},
      {"add", {{"selector", "#drop"}}, 400, "Invalid payload, missing id.", nullptr},
      {"add", json("drop-1"), 400, "Invalid payload, missing id.", nullptr},
      {"remove", {{"id", nullptr}}, 400, "Invalid payload, missing id.", nullptr},
      {"add", {{"id", "z"}, {"filter", {{"exts", {"png", 3}}}}}, 400, "[json.exception.type_error.302]*", nullptr},
      {"drop", zone, 0, "", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.command) + " " + c.payload.dump());
    webview->commands.clear();
    pel::test::FakeRequest request("POST", "https://pelma/plugin?name=dropzone");
    auto result = plugin.invoke(c.command, webview.get(), nullptr, &request, c.payload);
    if (c.status == 0) {
      EXPECT_EQ(result, nullptr);
      continue;
    }
    auto reply = std::dynamic_pointer_cast<http::HttpStatusResponse>(result);
    // The cast gives null for a missing reply as well as for one of another type, and the checks
    // below dereference it.
    ASSERT_NE(reply, nullptr);
    EXPECT_EQ(reply->status(), c.status);
    const std::string text = c.text;
    // A trailing * marks a prefix, for messages whose remaining wording belongs to the JSON
    // library. Rows that expect a reply need a non-empty text, because back() is undefined on an
    // empty string.
    if (text.back() == '*') {
      // Searching backwards from position 0 can match only at the start, so this is a starts-with
      // test.
      EXPECT_EQ(reply->statusMessage().rfind(text.substr(0, text.size() - 1), 0), 0u)
          << reply->statusMessage();
    } else {
      EXPECT_EQ(reply->statusMessage(), text);
    }
    if (c.forwarded == nullptr) {
      EXPECT_TRUE(webview->commands.empty());
    } else {
      // Must stop the test on failure, as the next lines index the first entry.
      ASSERT_EQ(webview->commands.size(), 1u);
      EXPECT_EQ(webview->commands[0].first, c.forwarded);
      // The whole payload, unchanged: the selector's quotes included.
      EXPECT_EQ(webview->commands[0].second, c.payload);
    }
  }
}

}  // namespace
