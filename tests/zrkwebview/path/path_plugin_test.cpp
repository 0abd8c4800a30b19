/*
 * Tests a path plugin from the outside: a command name and a JSON payload go in, and the reply's
 * status, body, message and sometimes mime type are compared with expected values, mostly from
 * tables. call() turns each result into a plain Reply, and text() folds that into one string. The
 * fixtures swap process-wide state, the working directory or environment variables, and put it
 * back in TearDown. The reveal tests do the same with the launcher and the file manager, so tests
 * in this process must run one after another. The last test runs the plugin's page script in Node.
 */
#include "zrkwebview/http-plugins/path/path-plugin.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "desk/services/file_manager.h"
#include "desk/services/shell.h"
#include "desk/testing/test_services.h"
#include "support/fake_dbus_service.h"
#include "support/node_runner.h"
#include "support/plugin_reply.h"
#include "support/private_bus.h"
#include "zrkwebview/app/app-paths.h"
#include "zrkwebview/http/http-responses.h"

namespace {

using nlohmann::json;
namespace stdfs = std::filesystem;

using Reply = pel::test::PluginReply;

Reply toReply(const std::shared_ptr<Vesk::TObject>& result) {
  return pel::test::replyOf(result);
}

// One plugin instance serves the calls of every test that comes through here. The environment and
// working directory change between those tests, so the expected results hold only if the plugin
// looks them up at each call and does not keep what it found first.
Reply call(const std::string& command, const json& payload) {
  static zrk::plugin::PathPlugin plugin;
  return toReply(plugin.invoke(command, nullptr, nullptr, nullptr, payload));
}

// A successful text reply's body, or a marker with the failure.
std::string text(const std::string& command, const json& payload) {
  const Reply reply = call(command, payload);
  // Status 400 with the message "Incorrect paths" becomes "<400 Incorrect paths>", so one column
  // of a table can hold both bodies and failures, and a failure is not mistaken for an empty body.
  if (reply.status != 200) return "<" + std::to_string(reply.status) + " " + reply.message + ">";
  return reply.body;
}

json paths(const std::vector<json>& elements) {
  // Starting from an explicit array matters for paths({}): a default json would stay null without
  // a push_back, and the commands answer a "paths" that is no array with an error, not with the
  // empty result.
  json list = json::array();
  for (const json& element : elements) list.push_back(element);
  return json{{"paths", list}};
}

TEST(PathArithmetic, NormalizeDirnameBasenameExtnameAndIsAbsolute) {
  struct Case {
    std::string input;
    // These fit together: folder keeps its final "/", base leaves out the extension, and extension
    // comes without its dot. A normalized text that ends in "/" is all folder, with an empty base.
    std::string normalized, folder, base, extension, absolute;
  };
  // The name is split at its last dot, unless that dot is its first character: "archive.tar.gz"
  // gives "archive.tar" and "gz", "a." gives "a" and "", ".profile" stays whole. A final ".."
  // follows the same rule, which is why its base is "." and its extension is empty.
  const std::vector<Case> cases = {
      {"a/./b//c/", "a/b/c/", "a/b/c/", "", "", "false"},
      {"/x/../y", "/y", "/", "y", "", "true"},
      {"a/..", "a/..", "a/", ".", "", "false"},  // a final ".." is the name and stays
      {"../x", "../x", "../", "x", "", "false"},
      {"/../x", "/x", "/", "x", "", "true"},       // nothing above the root
      {"//srv/share", "/srv/share", "/srv/", "share", "", "true"},  // no servers: "//" is "/"
      {"a\\b\\c.txt", "a/b/c.txt", "a/b/", "c", "txt", "false"},  // "\" separates too
      {"~/notes.md", "~/notes.md", "~/", "notes", "md", "false"},  // "~" is a plain name
      {"C:/x/../y", "C:/y", "C:/", "y", "", "false"},             // no drives
      {"/a/archive.tar.gz", "/a/archive.tar.gz", "/a/", "archive.tar", "gz", "true"},
      {".profile", ".profile", "", ".profile", "", "false"},
      {"a.", "a.", "", "a", "", "false"},
      {"/a/", "/a/", "/a/", "", "", "true"},
      {"/", "/", "/", "", "", "true"},
      {"", "", "", "", "", "false"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("input: \"" + c.input + "\"");
    const json payload{{"path", c.input}};
    EXPECT_EQ(text("normalize", payload), c.normalized);
    EXPECT_EQ(text("dirname", payload), c.folder);
    EXPECT_EQ(text("basename", payload), c.base);
    EXPECT_EQ(text("extname", payload), c.extension);
    // isAbsolute replies with JSON, not plain text, so the whole reply is kept here to check the
    // mime type along with the body.
    const Reply absolute = call("isAbsolute", payload);
    EXPECT_EQ(absolute.body, c.absolute);
    EXPECT_EQ(absolute.mime, "application/json");
  }
  // A path that is not a string, or no object at all, is the empty path.
  for (const json& payload : {json{{"path", 5}}, json{{"path", nullptr}}, json("x"), json()}) {
    EXPECT_EQ(call("normalize", payload).status, 200);
    EXPECT_EQ(text("normalize", payload), "");
    EXPECT_EQ(text("isAbsolute", payload), "false");
  }
  // A NUL byte would cut the path short in every system call.
  const json bad{{"path", std::string("a\0b", 3)}};
  // The length 3 passed above keeps the NUL and the "b" after it. Built from the bare literal, the
  // string would end at "a" and be an ordinary path that no command refuses.
  for (const char* command : {"normalize", "dirname", "basename", "extname", "isAbsolute"}) {
    const Reply reply = call(command, bad);
    EXPECT_EQ(reply.status, 400) << command;
    EXPECT_EQ(reply.message, "Bad path syntax") << command;
  }
}

TEST(PathArithmetic, Join) {
  // A "/" goes in before the next element even when that one is empty, so "a" and "" give "a/". A
  // "." is dropped, but ".." survives a join, unlike in resolve, where "/a/b" and "../c" become
  // "/a/c". An empty list is a valid request with an empty result; a missing "paths" is an error.
  const std::vector<std::pair<json, std::string>> cases = {
      {paths({"/a", "b", "c.txt"}), "/a/b/c.txt"},
      {paths({"a", "/b"}), "/b"},  // an absolute element starts over
      {paths({"a", ""}), "a/"},
      {paths({"a/b", "../c"}), "a/b/../c"},  // ".." is not resolved across elements
      {paths({"a/", "./b"}), "a/b"},
      {paths({}), ""},
      {paths({1}), "<400 Incorrect paths>"},
      {paths({"a", nullptr}), "<400 Incorrect paths>"},
      {json{{"paths", "a"}}, "<400 Incorrect paths>"},
      {json::object(), "<400 Incorrect paths>"},
      {paths({std::string("a\0", 2)}), "<400 Bad path syntax>"},
  };
  for (const auto& [payload, expected] : cases) {
    EXPECT_EQ(text("join", payload), expected) << payload.dump();
  }
}

// Gives each test an empty working directory of its own, because resolve falls back to the current
// directory when no element is absolute.
class PathResolve : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = stdfs::current_path();
    // A writable array and not a pointer to a literal, since mkdtemp replaces the X characters in
    // place.
    char pattern[] = "/tmp/pel-path-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    folder_ = pattern;
    stdfs::current_path(folder_);
  }
  void TearDown() override {
    // The process has to leave the folder before it is removed; otherwise later tests would run in
    // a deleted directory, where current_path() throws.
    stdfs::current_path(saved_);
    stdfs::remove_all(folder_);
  }
  stdfs::path saved_;
  std::string folder_;
};

TEST_F(PathResolve, FromTheLastElementBackToTheFirstAbsoluteOne) {
  const std::string w = folder_;
  // The walk goes from the right and stops once the text is absolute. For "/a", "/b", "c" it takes
  // "c", then "/b", and "/a" is not looked at: "/b/c". For "", "a" the empty element turns "a"
  // into "/a", which is already absolute, so the working directory is not added. Type errors
  // depend on the same order: a 5 before "/x" is not reached, a 5 after it is met first and
  // refused.
  const std::vector<std::pair<json, std::string>> cases = {
      {paths({"/a", "b"}), "/a/b"},
      {paths({"/a", "/b", "c"}), "/b/c"},
      {paths({"/a/b", "../c"}), "/a/c"},  // ".." resolves inside the joined text
      {paths({"a"}), w + "/a"},
      {paths({}), w + "/"},
      {paths({"../x"}), w + "/../x"},  // a ".." left over is appended as it is
      {paths({"", "a"}), "/a"},        // an empty element still adds its "/"
      {paths({5, "/x"}), "/x"},        // the walk stops before it reaches the number
      {paths({"/x", 5}), "<400 Incorrect paths>"},
      {json{{"paths", json::object()}}, "<400 Incorrect paths>"},
      {json(), "<400 Incorrect paths>"},
  };
  for (const auto& [payload, expected] : cases) {
    EXPECT_EQ(text("resolve", payload), expected) << payload.dump();
  }
}

// The folders under a chosen environment; the variables are put back afterwards.
class PathFolders : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/pel-folders-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    root_ = pattern;
    for (const char* name : {"HOME", "XDG_DATA_HOME", "XDG_CONFIG_HOME", "TMPDIR"}) {
      const char* value = std::getenv(name);
      // An unset variable is saved as nullopt and not as "", so that TearDown can unset it again;
      // set but empty is a different state for the code that reads it.
      saved_.emplace_back(name, value ? std::optional<std::string>(value) : std::nullopt);
    }
    ::setenv("HOME", (root_ + "/home").c_str(), 1);
    ::setenv("XDG_DATA_HOME", (root_ + "/data").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (root_ + "/config").c_str(), 1);
    ::setenv("TMPDIR", (root_ + "/tmp/").c_str(), 1);
    // Only the config folder is made. The home, data and tmp folders that the variables name are
    // not created here, so the expected paths include folders that SetUp leaves missing.
    stdfs::create_directories(root_ + "/config");
    // Three folders are named and the others left out on purpose: the desktop and music entries
    // need $HOME expanded, the download entry is absolute and taken as it stands, and Documents,
    // Pictures and the rest must fall back to their English names under home. The stream is a
    // temporary, so the file is complete when this statement ends.
    std::ofstream(root_ + "/config/user-dirs.dirs")
        << "# written by xdg-user-dirs-update\n"
           "XDG_DESKTOP_DIR=\"$HOME/Schreibtisch\"\n"
           "XDG_DOWNLOAD_DIR=\"/srv/downloads\"\n"
           "XDG_MUSIC_DIR=\"$HOME/Musik\"\n";
  }
  void TearDown() override {
    for (const auto& [name, value] : saved_) {
      if (value) ::setenv(name.c_str(), value->c_str(), 1); else ::unsetenv(name.c_str());
    }
    stdfs::remove_all(root_);
  }
  std::string root_;
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

TEST_F(PathFolders, EveryDirectoryId) {
  const std::string home = root_ + "/home";
  const std::string data = root_ + "/data";
  std::string appData = zrk::dataDirectory();
  appData.pop_back();  // without its final "/"
  const std::string program = zrk::programDirectory();
  // The position in this list is the directory id, so 9 to 12 are the data folder, 13 to 17 the
  // application's own folder below it, and 24 is Templates. Inserting or removing an entry shifts
  // every id after it.
  const std::vector<std::string> expected = {
      "",  // 0: no entry
      home + "/Musik",
      home + "/Documents",
      "/srv/downloads",
      home + "/Pictures",
      home + "/Public",
      home + "/Videos",
      program + "/Resources",
      root_ + "/tmp",  // without a trailing "/"
      data,
      data,
      data,
      data,
      appData, appData, appData, appData, appData,
      home + "/Schreibtisch",
      zrk::executableName(true),
      program,
      data + "/fonts",
      home,
      program,
      home + "/Templates",
  };
  // Asserted and not just expected, because the loop below indexes up to 24 and would read past
  // the end of a shorter list.
  ASSERT_EQ(expected.size(), 25u);
  // The expected application folder comes from the program's own helper, so this ties it to the
  // chosen XDG_DATA_HOME. rfind with position 0 can match only at the start, which makes it a
  // prefix test.
  EXPECT_EQ(appData.rfind(data + "/", 0), 0u) << appData;
  EXPECT_EQ(stdfs::path(zrk::executableName(true)).parent_path().string(), program);
  for (int id = 1; id <= 24; ++id) {
    const Reply reply = call("resolve_directory", json{{"directory", id}});
    EXPECT_EQ(reply.status, 200) << id;
    EXPECT_EQ(reply.mime, "text/plain") << id;
    EXPECT_EQ(reply.body, expected[static_cast<size_t>(id)]) << id;
  }
  // Other number forms: booleans count as 0 and 1, fractions are dropped, integers keep their
  // low 32 bits.
  EXPECT_EQ(text("resolve_directory", json{{"directory", true}}), expected[1]);
  EXPECT_EQ(text("resolve_directory", json{{"directory", 2.9}}), expected[2]);
  // 4294967297 is 2^32 + 1, so its low 32 bits leave 1.
  EXPECT_EQ(text("resolve_directory", json{{"directory", 4294967297ull}}), expected[1]);
}

TEST_F(PathFolders, DirectoryErrors) {
  // The number in "Could not find path" is the one left after conversion, so false is reported as
  // 0. 25 is the first id past the last entry. A "directory" that is null counts as present and
  // fails on its type, while a payload without the key, or one that is no object, is "Missing
  // parameters."
  const std::vector<std::pair<json, std::string>> cases = {
      {json{{"directory", 0}}, "Could not find path for (0)"},
      {json{{"directory", -1}}, "Could not find path for (-1)"},
      {json{{"directory", 25}}, "Could not find path for (25)"},
      {json{{"directory", false}}, "Could not find path for (0)"},
      {json{{"directory", 1e300}}, "Number out of range: \"directory\""},  // no bits to keep
      {json::object(), "Missing parameters."},
      {json::array({1}), "Missing parameters."},
      {json{{"directory", "1"}}, "[json.exception.type_error.302] type must be number, but is string"},
      {json{{"directory", nullptr}}, "[json.exception.type_error.302] type must be number, but is null"},
  };
  for (const auto& [payload, message] : cases) {
    const Reply reply = call("resolve_directory", payload);
    EXPECT_EQ(reply.status, 400) << payload.dump();
    EXPECT_EQ(reply.message, message) << payload.dump();
  }
  // A folder that cannot be made out (no home, no XDG variables) is "not found" too.
  ::unsetenv("HOME");
  ::unsetenv("XDG_DATA_HOME");
  ::unsetenv("XDG_CONFIG_HOME");
  // With HOME unset, a home may still be found in the password database; id 2 then resolves and
  // there is no failure to check. TearDown puts back the variables unset above.
  if (zrk::dataDirectory() == "./") {  // no password-database home either
    EXPECT_EQ(call("resolve_directory", json{{"directory", 2}}).message, "Could not find path for (2)");
  }
}

TEST(PathPluginTest, UnknownCommandAndIdentity) {
  zrk::plugin::PathPlugin plugin;
  // Command names are case-sensitive: "normalize" exists, "Normalize" does not. An unknown command
  // gives a null result and not an error reply, so it is compared directly and does not go through
  // call().
  EXPECT_EQ(plugin.invoke("Normalize", nullptr, nullptr, nullptr, json::object()), nullptr);
  EXPECT_EQ(plugin.name(), "path");
  EXPECT_EQ(plugin.description(), "common paths");
  EXPECT_EQ(plugin.version(), "1.0");
  EXPECT_STREQ(plugin.className(), "PathPlugin");
}

// Reveal never opens the item: the folder that holds it, or the folder itself.
TEST(PathReveal, OpensTheFolderNeverTheItem) {
  char pattern[] = "/tmp/pel-reveal-XXXXXX";
  ASSERT_NE(::mkdtemp(pattern), nullptr);
  const std::string root = pattern;
  stdfs::create_directories(root + "/sub");
  std::ofstream(root + "/sub/photo.jpg") << "x";
  ::chmod((root + "/sub/photo.jpg").c_str(), 0755);  // even a program is not run
  // A folder whose name is no UTF-8 ("caf" and the byte 0xE9), which a page names by its text
  // (0xE9 as U+EFE9).
  stdfs::create_directories(root + "/caf\xE9");
  std::ofstream(root + "/caf\xE9/photo.jpg") << "x";
  // From here launches are recorded, and the test reads them back through launches(). The launcher
  // is process-wide, so the setLauncher(nullptr) at the end has to undo this for later tests.
  desk::test::recordLaunches();
  struct Case {
    std::string path;
    std::vector<std::string> argv;  // empty: nothing launched
  };
  // The final "/" decides: "/sub/" opens that folder itself, "/sub" is an item and opens its
  // parent. In the "caf" rows the page writes U+EFE9, bytes EE BF A9, while the launched command
  // must carry the real byte E9, or the folder would not be found.
  const std::vector<Case> cases = {
      {root + "/sub/photo.jpg", {"xdg-open", root + "/sub"}},
      {root + "/sub/", {"xdg-open", root + "/sub/"}},
      {root + "/sub", {"xdg-open", root}},
      {root + "/sub/missing.txt", {"xdg-open", root + "/sub"}},  // its folder, by the last "/"
      {root + "/caf\xEE\xBF\xA9/photo.jpg", {"xdg-open", root + "/caf\xE9"}},
      {root + "/caf\xEE\xBF\xA9/", {"xdg-open", root + "/caf\xE9/"}},
      {"", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    // The record grows from case to case, so each case measures the increase and not the total.
    const size_t before = desk::test::launches().size();
    const Reply reply = call("reveal", json{{"path", c.path}});
    EXPECT_EQ(reply.status, 200);
    // The reply repeats the path as the page spelled it, even where the launched command got the
    // converted bytes.
    EXPECT_EQ(reply.body, c.path);
    const auto launches = desk::test::launches();
    if (c.argv.empty()) {
      EXPECT_EQ(launches.size(), before);
    } else {
      // Must hold before back() is used, which is undefined on an empty list.
      ASSERT_EQ(launches.size(), before + 1);
      EXPECT_EQ(launches.back().argv, c.argv);
    }
  }
  // A failing file manager is not the page's concern.
  desk::test::failLaunches(desk::ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(call("reveal", json{{"path", root + "/sub/"}}).status, 200);
  desk::setLauncher(nullptr);
  stdfs::remove_all(root);
}

// A file manager on the session bus (org.freedesktop.FileManager1), as the test writes it.
class FakeFileManager : public pel::test::FakeDbusService {
 public:
  FakeFileManager(const std::string& address, bool failing) : failing_(failing) {
    static const char* xml = R"xml(<node><interface name="org.freedesktop.FileManager1">
      <method name="ShowItems"><arg type="as" direction="in"/><arg type="s" direction="in"/></method>
    </interface></node>)xml";
    static const GDBusInterfaceVTable vtable = {&FakeFileManager::onCall, nullptr, nullptr, {}};
    // Comes last in the constructor because it hands out this: once the service is up, onCall may
    // run, and it needs failing_, mutex_ and shown_ already initialised.
    start(address, xml, "/org/freedesktop/FileManager1", "org.freedesktop.FileManager1", &vtable,
          this);
  }
  // Stopping here and not leaving it to the base class keeps onCall from running after mutex_ and
  // shown_ are destroyed, since members go before the base destructor runs.
  ~FakeFileManager() { stop(); }
  std::vector<std::string> shown() {
    std::lock_guard<std::mutex> lock(mutex_);
    return shown_;
  }

 private:
  static void onCall(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                     GVariant* parameters, GDBusMethodInvocation* invocation, gpointer data) {
    auto* self = static_cast<FakeFileManager*>(data);
    if (self->failing_) {
      // The error path has to answer the invocation as well; without a reply the caller would wait
      // until its call times out.
      g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.Failed",
                                                 "cannot show it");
      return;
    }
    GVariantIter* uris = nullptr;
    const gchar* startup = nullptr;
    // "as" creates an iterator that must be freed below, while "&s" only borrows the string from
    // parameters, so startup must not be freed.
    g_variant_get(parameters, "(as&s)", &uris, &startup);
    const gchar* uri = nullptr;
    {
      // The URIs are stored before the reply is sent, so a test that calls shown() after a
      // finished reveal finds them. The inner scope releases the lock before replying. Each uri is
      // borrowed from the message, and push_back makes the copy that outlives it.
      std::lock_guard<std::mutex> lock(self->mutex_);
      while (g_variant_iter_loop(uris, "&s", &uri)) self->shown_.push_back(uri);
    }
    g_variant_iter_free(uris);
    // A null value stands for an empty result, which fits ShowItems as declared above, with no
    // output arguments.
    g_dbus_method_invocation_return_value(invocation, nullptr);
  }

  // Set once before the service starts and then only read, so it needs no lock; mutex_ guards
  // shown_, which the test and onCall may use from different threads.
  bool failing_;
  std::mutex mutex_;
  std::vector<std::string> shown_;
};

// Where a file manager offers ShowItems the item is shown selected, and no folder is opened;
// where none does, or it fails, the folder opens as before.
TEST(PathReveal, AFileManagerOnTheBusShowsTheItemSelected) {
  // Declared first so that it is destroyed last, after the fake services that are attached to it.
  pel::test::PrivateBus bus;
  ASSERT_FALSE(bus.address().empty());
  char pattern[] = "/tmp/pel-reveal-XXXXXX";
  ASSERT_NE(::mkdtemp(pattern), nullptr);
  const std::string root = pattern;
  stdfs::create_directories(root + "/sub");
  std::ofstream(root + "/sub/a photo.jpg") << "x";
  desk::test::recordLaunches();

  // No file manager on the bus: the folder.
  desk::services::setFileManager(desk::services::FileManager::connect(bus.address()));
  // The file manager connection set above stays in place for the whole test while services appear
  // on and leave the bus, so each reveal has to cope with whatever is there at that moment.
  size_t before = desk::test::launches().size();
  EXPECT_EQ(call("reveal", json{{"path", root + "/sub/a photo.jpg"}}).status, 200);
  ASSERT_EQ(desk::test::launches().size(), before + 1);
  EXPECT_EQ(desk::test::launches().back().argv,
            (std::vector<std::string>{"xdg-open", root + "/sub"}));

  {
    // The block ends this service before the failing one below claims the same bus name.
    FakeFileManager manager(bus.address(), false);
    ASSERT_TRUE(manager.ready());
    before = desk::test::launches().size();
    EXPECT_EQ(call("reveal", json{{"path", root + "/sub/a photo.jpg"}}).status, 200);
    EXPECT_EQ(call("reveal", json{{"path", root + "/sub"}}).status, 200);
    // Items arrive as file URIs, so the space in the name becomes %20. The folder without a final
    // "/" is an item too and is shown in its parent, not opened.
    EXPECT_EQ(manager.shown(), (std::vector<std::string>{"file://" + root + "/sub/a%20photo.jpg",
                                                         "file://" + root + "/sub"}));
    // A folder named with its separator is opened itself; a missing item has its folder.
    EXPECT_EQ(call("reveal", json{{"path", root + "/sub/"}}).status, 200);
    EXPECT_EQ(call("reveal", json{{"path", root + "/sub/missing"}}).status, 200);
    // Still the two items from before: "/sub/" and the missing file went to the launcher instead,
    // which accounts for the two new launches below.
    EXPECT_EQ(manager.shown().size(), 2u);
    EXPECT_EQ(desk::test::launches().size(), before + 2);
  }
  {
    FakeFileManager failing(bus.address(), true);
    ASSERT_TRUE(failing.ready());
    before = desk::test::launches().size();
    EXPECT_EQ(call("reveal", json{{"path", root + "/sub/a photo.jpg"}}).status, 200);
    // The service was there but answered with an error, and exactly one folder launch follows, so
    // the page still gets its 200.
    ASSERT_EQ(desk::test::launches().size(), before + 1);
    EXPECT_EQ(desk::test::launches().back().argv,
              (std::vector<std::string>{"xdg-open", root + "/sub"}));
  }
  // Both settings are process-wide, and this file manager is connected to a bus that ends with the
  // test, so later reveals must not find it.
  desk::services::setFileManager(nullptr);
  desk::setLauncher(nullptr);
  stdfs::remove_all(root);
}

// The page script, run in Node after the environment bootstrap: the page and its workers see the
// POSIX separator and delimiter.
TEST(PathPageScript, PageAndWorkersSeeTheSeparator) {
  zrk::plugin::PathPlugin plugin;
  const std::string script = plugin.initScript();
  ::setenv("PEL_SCRIPTS_DIR", PEL_SCRIPTS_DIR, 1);
  const std::string harness = std::string("file://") + PEL_SOURCE_ROOT + "/tests/scripts/bridge/harness.mjs";
  // dump() turns the harness address and the script into quoted, escaped literals, so they can be
  // spliced into the program as they are. The stub Worker records what is posted to it; the
  // worker's part of the script is cut out after the last bootstrap marker of initstr and run in a
  // fresh context that holds only an empty __zrk_internals__, so nothing can leak in from the
  // page.
  const std::string program = R"JS(
(async () => {
  const vm = await import("node:vm");
  const h = await import()JS" + json(harness).dump() + R"JS();
  class EngineWorker { constructor() { this.posted = []; } postMessage(m) { this.posted.push(m); } }
  const Url = class extends URL {
    static createObjectURL() { return "blob:https://app.test/1"; }
    static revokeObjectURL() {}
  };
  const page = new h.Page({ globals: { Worker: EngineWorker, URL: Url,
    location: { origin: "https://app.test", href: "https://app.test/p.html" },
    document: h.fakeDocument({ baseURI: "https://app.test/p.html" }) } });
  page.run()JS" + json(script).dump() + R"JS();
  const inPage = page.run("JSON.stringify(window.__zrk_internals__.plugins.path)");
  const initstr = page.run('new Worker("w.js")').posted[0].initstr;
  const marker = "__init_env__(globalThis);\n\n";
  const scope = vm.createContext({ __zrk_internals__: {} });
  vm.runInContext(initstr.slice(initstr.lastIndexOf(marker) + marker.length), scope);
  const inWorker = JSON.stringify(scope.__zrk_internals__.plugins.path);
  console.log(JSON.stringify({ page: JSON.parse(inPage), worker: JSON.parse(inWorker) }));
})().catch((e) => console.log("failed: " + e.stack));
)JS";
  const std::string output = pel::test::runNodeScript(program);
  const json expected = {{"sep", "/"}, {"delimiter", ":"}};
  json result;
  // If the program fails it prints "failed: " and a stack, which is no JSON; parsing then throws
  // and the assertion shows that output as the reason.
  ASSERT_NO_THROW(result = json::parse(output)) << output;
  EXPECT_EQ(result["page"], expected);
  EXPECT_EQ(result["worker"], expected);
}

}  // namespace
