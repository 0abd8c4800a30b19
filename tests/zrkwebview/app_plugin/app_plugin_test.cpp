// The app plugin: the readers over injected version blocks (missing parts, translations, empty
// and non-ASCII entries), "quit" delays, the command line, the dialog attributes' set/clear rules
// and static-file locations.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "desk/services/sysinfo.h"
#include "desk/testing/test_services.h"
#include "zrkwebview/app/app.h"
#include "zrkwebview/app/configuration.h"
#include "zrkwebview/handlers/static-path-table.h"
#include "zrkwebview/http-plugins/app/app-plugin.h"
#include "zrkwebview/http/http-responses.h"

namespace {

using nlohmann::json;

// Records the delays "quit" asks for instead of ending anything.
class RecordingApp : public zrk::App {
 public:
  // The returned number does not reach the page: the "quit" answer is expected to have an empty
  // body.
  uint32_t quit(uint32_t delayMs) override {
    delays.push_back(delayMs);
    return 6000;
  }
  // The list grows over the life of the application object, so a test clears it before the call it
  // wants to examine.
  std::vector<uint32_t> delays;
};

struct Answer {
  int status = -1;  // -1: the plugin had no such command
  std::string message;
  std::string body;
  std::string type;
};

// Each call uses a new plugin object, so whatever carries over from one command to the next, such
// as the dialog attributes, is kept outside the plugin. The three null arguments mean that the
// commands used here must work without that context.
Answer call(const std::string& command, const json& body = json::object()) {
  zrk::plugin::AppPlugin plugin;
  Answer a;
  auto response = std::dynamic_pointer_cast<http::HttpResponse>(
      plugin.invoke(command, nullptr, nullptr, nullptr, body));
  // A null result and a response of another type both end here, leaving the status at -1.
  if (!response) return a;
  a.status = response->status();
  a.message = response->statusMessage();
  // The body is read in pieces of up to 4096 until an empty one marks its end, so its length does
  // not matter.
  for (std::string piece; !(piece = response->read(4096)).empty();) a.body += piece;
  for (const auto& [name, value] : response->headers()) {
    if (name == "Content-Type") a.type = value;
  }
  return a;
}

desk::VS_FIXEDFILEINFO fileVersion(uint16_t a, uint16_t b, uint16_t c, uint16_t d) {
  desk::VS_FIXEDFILEINFO info;
  info.dwFileVersionMS = (static_cast<uint32_t>(a) << 16) | b;
  info.dwFileVersionLS = (static_cast<uint32_t>(c) << 16) | d;
  // The product version differs on purpose: it is never read.
  info.dwProductVersionMS = 9 << 16;
  return info;
}

desk::VersionBlock fullBlock() {
  desk::VersionBlock block;
  block.translations = {{0x0409, 0x04B0}};
  // The order matters: the reader test changes the product name as entry 0 and the product version
  // as entry 1.
  block.strings = {
      {"040904b0\\ProductName", u"Pelm\u00f6ra"},
      {"040904b0\\ProductVersion", u"3.2"},
      {"040904b0\\Company", u"Pelmora Software"},
      {"040904b0\\LegalCopyright", u"(C) 2026"},
      {"040904b0\\Email", u"a@b.c"},
      {"040904b0\\Website", u"https://pelmora.example"},
      {"040904b0\\Identifier", u"Pelmora"},
      // Upper-case digits are not the key the readers build.
      {"040904B0\\CompanyName", u"not read"},
  };
  block.fixed = fileVersion(3, 2, 1, 0);
  return block;
}

class AppPluginTest : public ::testing::Test {
 protected:
  // The factory must be set before the first use of the application, because app() casts the
  // instance to RecordingApp without a check.
  static void SetUpTestSuite() {
    zrk::App::setFactory([] { return std::make_shared<RecordingApp>(); });
  }
  void TearDown() override {
    desk::test::resetSystemFacts();
    // The attributes are global to the program, so a colour set in one test would otherwise show
    // up in the next.
    zrk::setDialogAttributes({});
  }
  static RecordingApp& app() { return static_cast<RecordingApp&>(*zrk::App::instance()); }

  // The nine text readers' answers, in command order.
  static std::vector<std::string> texts() {
    // The positions are part of the contract with the expected lists: index 7 is the identifier,
    // which the reader test also compares with readVersionIdentifier().
    std::vector<std::string> out;
    for (const char* c : {"name", "version", "bundle_version", "company", "copyright", "email",
                          "url", "identifier", "zrk_version"}) {
      const Answer a = call(c);
      EXPECT_EQ(a.status, 200) << c;
      EXPECT_EQ(a.type, "text/plain") << c;
      out.push_back(a.body);
    }
    return out;
  }
};

TEST_F(AppPluginTest, RegistrationAndCommandNames) {
  zrk::plugin::registerAppPlugin();
  auto first = zrk::plugin::PluginRegistry::find("app");
  zrk::plugin::registerAppPlugin();
  ASSERT_NE(first, nullptr);
  // The same pointer after a second registration shows that the first object stays registered and
  // is not replaced.
  EXPECT_EQ(zrk::plugin::PluginRegistry::find("app"), first);
  EXPECT_STREQ(first->className(), "AppPlugin");
  EXPECT_EQ(first->description(), "app plugin");
  EXPECT_EQ(first->version(), "1.0.0");
  // Command names match exactly: case, a trailing space and the missing "s" of "get_args" each
  // make the name unknown.
  for (const char* name : {"NAME", "quit ", "", "get_arg"}) EXPECT_EQ(call(name).status, -1) << name;
}

TEST_F(AppPluginTest, ReadersOverVersionBlocks) {
  desk::VersionBlock noProductVersion = fullBlock();
  // Removes ProductVersion, the second entry, so that "version" has to fall back to the fixed
  // part. The next variant keeps the entry but empties it and expects the same fallback.
  noProductVersion.strings.erase(noProductVersion.strings.begin() + 1);
  desk::VersionBlock emptyProductVersion = fullBlock();
  emptyProductVersion.strings[1].second = u"";
  desk::VersionBlock secondTranslation = fullBlock();
  secondTranslation.translations = {{0x0407, 0x04E4}, {0x0409, 0x04B0}};
  desk::VersionBlock noTable = fullBlock();
  noTable.hasTranslationTable = false;
  noTable.fixed.reset();
  desk::VersionBlock badText = fullBlock();
  // 0xD800 is half of a surrogate pair and has no UTF-8 form by itself. Only the name is lost; the
  // other entries still convert.
  badText.strings[0].second = std::u16string(1, static_cast<char16_t>(0xD800));

  struct Case {
    const char* label;
    std::optional<desk::VersionBlock> block;
    bool readFails;
    std::vector<std::string> texts;
  };
  // The answers when nothing can be read. The two version commands give "1.0.0." with its closing
  // dot, while "zrk_version" gives "1.0.0" here as in every other case.
  const std::vector<std::string> none = {"", "1.0.0.", "1.0.0.", "", "", "", "", "", "1.0.0"};
  const Case cases[] = {
      {"full", fullBlock(), false,
       {"Pelm\xc3\xb6ra", "3.2", "3.2.1.0", "Pelmora Software", "(C) 2026", "a@b.c",
        "https://pelmora.example", "Pelmora", "1.0.0"}},
      {"no ProductVersion", noProductVersion, false,
       {"Pelm\xc3\xb6ra", "3.2.1.0", "3.2.1.0", "Pelmora Software", "(C) 2026", "a@b.c",
        "https://pelmora.example", "Pelmora", "1.0.0"}},
      {"empty ProductVersion", emptyProductVersion, false,
       {"Pelm\xc3\xb6ra", "3.2.1.0", "3.2.1.0", "Pelmora Software", "(C) 2026", "a@b.c",
        "https://pelmora.example", "Pelmora", "1.0.0"}},
      // Only the first translation is consulted, found or not.
      {"entries under the second translation", secondTranslation, false,
       {"", "3.2.1.0", "3.2.1.0", "", "", "", "", "", "1.0.0"}},
      {"no translation table, no fixed part", noTable, false, none},
      {"no block", std::nullopt, false, none},
      {"unreadable block", fullBlock(), true, none},
      {"invalid UTF-16", badText, false,
       {"", "3.2", "3.2.1.0", "Pelmora Software", "(C) 2026", "a@b.c", "https://pelmora.example",
        "Pelmora", "1.0.0"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // Both facts are set on every pass, so the read failure of one case does not carry into the
    // next.
    desk::test::setVersionBlock(c.block);
    desk::test::failVersionRead(c.readFails);
    EXPECT_EQ(texts(), c.texts);
    EXPECT_EQ(zrk::readVersionIdentifier(), c.texts[7]);
  }
  // Without the executable's path nothing is read, not even the default.
  desk::test::setVersionBlock(fullBlock());
  // With no path the version is empty, unlike the "no block" case, where the default "1.0.0."
  // appears. "zrk_version" still answers because it takes nothing from the executable's block.
  desk::test::failModuleFileName(true);
  EXPECT_EQ(call("bundle_version").body, "");
  EXPECT_EQ(call("zrk_version").body, "1.0.0");
}

TEST_F(AppPluginTest, QuitDelays) {
  struct Case {
    json body;
    uint32_t delay;
  };
  // Fractions are cut off, negative numbers become 0 and large ones stop at the 32-bit maximum; a
  // missing or non-numeric delay counts as 0. The limits have to apply before the conversion,
  // since converting an out-of-range double to uint32_t is undefined. Wrapped around, -5 would be
  // 4294967291 ms, the 49 days meant below.
  const Case cases[] = {
      {json::object(), 0},
      {json::array(), 0},
      {{{"delay", 0}}, 0},
      {{{"delay", 500}}, 500},
      {{{"delay", 2500.9}}, 2500},
      {{{"delay", "2500"}}, 0},
      {{{"delay", -5}}, 0},  // not 49 days
      {{{"delay", -0.5}}, 0},
      {{{"delay", 4294967296.0}}, std::numeric_limits<uint32_t>::max()},
      {{{"delay", 1e300}}, std::numeric_limits<uint32_t>::max()},
  };
  for (const Case& c : cases) {
    // After the clear, comparing with a one-element list checks both the delay and that the
    // command called quit() exactly once.
    app().delays.clear();
    const Answer a = call("quit", c.body);
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.message, "OK");
    EXPECT_EQ(a.body, "");
    EXPECT_EQ(app().delays, std::vector<uint32_t>{c.delay}) << c.body.dump();
  }
}

TEST_F(AppPluginTest, ArgumentsAsAJsonArray) {
  desk::test::setCommandLineArguments(std::vector<std::string>{
      "/opt/pelmora/pelmora", "-view", "C:\\My Photos\\a \"b\".jpg", "\xc3\xa4", "bad \xff"});
  const Answer a = call("get_args");
  EXPECT_EQ(a.type, "application/json");
  // The expected text joins raw and ordinary literals, because \x escapes work only in the
  // ordinary ones. The backslashes and quotes in the raw parts are the JSON escapes themselves.
  // U+EFFF is EE BF BF in UTF-8, which keeps the answer valid text where a bare 0xFF byte would
  // not.
  EXPECT_EQ(a.body,
            R"(["/opt/pelmora/pelmora","-view","C:\\My Photos\\a \"b\".jpg",")"
            "\xc3\xa4"
            R"(","bad )" "\xEE\xBF\xBF" R"("])");  // 0xFF as U+EFFF: the file's own name
  desk::test::setCommandLineArguments(std::vector<std::string>{});
  // No arguments must give an empty array; a default-constructed json value would print as "null".
  EXPECT_EQ(call("get_args").body, "[]");
}

TEST_F(AppPluginTest, DialogAttributesSetClearAndKeep) {
  struct Step {
    json body;
    std::function<void(const zrk::DialogAttributes&)> check;
  };
  // The steps build on each other, so their order matters: each check sees what the earlier bodies
  // left. A colour that is present but not a number is cleared, while an absent key keeps its
  // value. A body that is an array changes nothing.
  const Step steps[] = {
      {{{"textColor", 16711680}}, [](const auto& d) { EXPECT_EQ(d.textColor, 0xFF0000u); }},
      {{{"fontSize", 12}, {"fontFace", "Noto Sans"}},
       [](const auto& d) {
         EXPECT_EQ(d.textColor, 0xFF0000u);
         EXPECT_EQ(d.fontSize, 12);
         EXPECT_EQ(d.fontFace, "Noto Sans");
       }},
      {{{"textColor", nullptr}, {"fontFace", 3}, {"fontSize", "14"}},
       [](const auto& d) {
         // Null clears the colour, but the font members ignore values of the wrong type and keep
         // what step two stored.
         EXPECT_FALSE(d.textColor.has_value());
         EXPECT_EQ(d.fontFace, "Noto Sans");
         EXPECT_EQ(d.fontSize, 12);
       }},
      {{{"animationDuration", 300}, {"borderColor", 1.9}, {"controlBorderColor", -1}},
       [](const auto& d) {
         EXPECT_EQ(d.animationDuration, 300u);
         // Colours are cut to whole numbers, so 1.9 gives 1, and -1 wraps to all 32 bits set. This
         // differs from the "quit" delay, where a negative number becomes 0.
         EXPECT_EQ(d.borderColor, 1u);
         EXPECT_EQ(d.controlBorderColor, 0xFFFFFFFFu);
       }},
      {{{"animationDuration", nullptr}, {"borderColor", "red"}, {"fontSize", 65536 + 12}},
       [](const auto& d) {
         // The duration follows the font rule, not the colour rule: null leaves 300 in place,
         // while the text "red" clears the border colour.
         EXPECT_EQ(d.animationDuration, 300u);
         EXPECT_FALSE(d.borderColor.has_value());
         EXPECT_EQ(d.fontSize, 12);
         EXPECT_EQ(d.controlBorderColor, 0xFFFFFFFFu);
       }},
      {json::array({{"backgroundColor", 1}}),
       [](const auto& d) { EXPECT_FALSE(d.backgroundColor.has_value()); }},
      {{{"backgroundColor", 1}, {"controlBackgroundColor", 2}, {"controlTextColor", 3}},
       [](const auto& d) {
         EXPECT_EQ(d.backgroundColor, 1u);
         EXPECT_EQ(d.controlBackgroundColor, 2u);
         EXPECT_EQ(d.controlTextColor, 3u);
         // The separate accessor must see the same stored attributes; 300 comes from the fourth
         // step and has survived the three bodies since.
         EXPECT_EQ(zrk::animationDuration(), 300u);
       }},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.body.dump());
    const Answer a = call("set_dialog_attributes", s.body);
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.message, "OK");
    s.check(zrk::dialogAttributes());
  }
}

TEST_F(AppPluginTest, HostLocations) {
  // No members, no path, a path that is not a string and an empty location all get the same
  // answer, so a wrong type counts as missing.
  for (const json& body : {json::object(), json{{"location", "/extra"}},
                           json{{"location", "/extra"}, {"path", 5}},
                           json{{"location", ""}, {"path", "/srv"}}}) {
    const Answer a = call("add_host_location", body);
    EXPECT_EQ(a.status, 400) << body.dump();
    EXPECT_EQ(a.message, "Missing location or path.") << body.dump();
  }
  http::StaticPathTable::Entry entry;
  // A NUL would serve files out of the folder named before it.
  const std::string nul("\0", 1);
  for (const json& body : {json{{"location", "/cut"}, {"path", "/srv" + nul + "/elsewhere"}},
                           json{{"location", "/cut" + nul + "x"}, {"path", "/srv"}}}) {
    const Answer a = call("add_host_location", body);
    EXPECT_EQ(a.status, 400) << body.dump();
    EXPECT_EQ(a.message, "Invalid location or path: it holds a NUL character.") << body.dump();
  }
  // The refused calls must leave no entry behind, not even one cut short at the NUL. The next line
  // makes sure that the later match comes from the call that follows it.
  EXPECT_FALSE(http::StaticPathTable::match("/cut/photo.jpg", entry));
  EXPECT_FALSE(http::StaticPathTable::match("/added-by-page/photo.jpg", entry));
  // The location is tidied before it is stored: outer spaces go, the two leading slashes become
  // one and a closing slash is added, so " //added-by-page " ends up as "/added-by-page/". The
  // directory is kept as given.
  const Answer a = call("add_host_location", {{"location", " //added-by-page "}, {"path", "/srv/p"}});
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.message, "OK");
  ASSERT_TRUE(http::StaticPathTable::match("/added-by-page/photo.jpg", entry));
  EXPECT_EQ(entry.directory, "/srv/p");
  EXPECT_EQ(entry.prefix, "/added-by-page/");
}

}  // namespace
