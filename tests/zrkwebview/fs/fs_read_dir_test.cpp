// "read_dir": listings compared as sets (the file system's order is not sorted) plus the two
// ordering rules, and the folder-filter matcher as a pure table.
#include <algorithm>
#include <set>

#include "fs_test_support.h"
#include "zrkwebview/http-plugins/fs/fs-read-dir.h"

namespace {

using namespace fstest;
using Names = std::set<std::string>;

// Checks what "read_dir" puts in a listing and what it leaves out. The folder-filter matcher is
// tested directly; the rest goes through call() against small trees built by the fixtures, and the
// JSON records are reduced to sets of names for comparison. Separate fixtures cover names that are
// not valid UTF-8 and links that cannot be followed. The link checks live in oddLinkChecks, so
// that the same expectations serve both root and a user who may not enter one of the folders.
TEST(FsFolderFilter, Matcher) {
  struct Case {
    const char* path;
    const char* filter;
    bool caseSensitive;
    bool matches;
  } cases[] = {
      {"/src/app/node_modules", "**/node_modules", false, true},
      {"/node_modules", "**/node_modules", false, true},
      {"/src/node_modules/x", "**/node_modules", false, false},
      {"/src/node_modules/x", "**/node_modules/**", false, true},
      {"/src/a", "/src/*", false, true},
      {"/src/a/b", "/src/*", false, false},
      {"/src/a", "/src/?", false, true},
      {"/src/ab", "/src/?", false, false},
      {"/src/Build", "**/build", false, true},
      {"/src/Build", "**/build", true, false},
      {"/src/x.tmp", "**/*.TMP", false, true},
      {"/src//a/", "/src/a", false, true},
      {"/src/./a", "/src/b/../a", false, true},
      {"\\src\\a", "/src/a", false, true},
      {"/src/a", "a", false, false},
      {"a", "a", false, true},
      {"/src/a", "**", false, true},
      {"/src/abcabc", "/src/*abc", false, true},
      {"/src/abcab", "/src/a*c*b", false, true},
      {"/src/abc", "/src/a*d", false, false},
      {"/", "**", false, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(zrk::plugin::matchAnyFolderFilter(c.path, {c.filter}, c.caseSensitive), c.matches)
        << c.path << " ~ " << c.filter;
  }
  // With no filters nothing matches; with several, one match is enough.
  EXPECT_FALSE(zrk::plugin::matchAnyFolderFilter("/src/a", {}, false));
  EXPECT_TRUE(zrk::plugin::matchAnyFolderFilter("/src/a", {"/x", "/src/a"}, false));
  // Traced: the first ".." has nothing to cancel and stays, "a" is removed by the next "..", the
  // third finds only a ".." before it and stays too, "b" is kept and "." dropped.
  EXPECT_EQ(zrk::plugin::normalizePathComponents({"..", "a", "..", "..", "b", "."}),
            (std::vector<std::string>{"..", "..", "b"}));
}

class FsReadDir : public TempFolder {
 protected:
  void SetUp() override {
    // GoogleTest calls only the most derived SetUp, so the base's has to be called by hand, and
    // before at() is used.
    TempFolder::SetUp();
    // top: a.JPG, b.jpg, archive.tar.gz, .hidden, sub/ (c.jpg, deeper/ (d.jpg)),
    // node_modules/ (e.jpg), link -> a.JPG, broken -> missing
    writeAll(at("a.JPG"), "12");
    // The sizes matter: two bytes in a.JPG and three here are what the default listing must
    // report.
    writeAll(at("b.jpg"), "123");
    writeAll(at("archive.tar.gz"), "");
    writeAll(at(".hidden"), "");
    stdfs::create_directories(at("sub/deeper"));
    writeAll(at("sub/c.jpg"), "");
    writeAll(at("sub/deeper/d.jpg"), "");
    stdfs::create_directory(at("node_modules"));
    writeAll(at("node_modules/e.jpg"), "");
    stdfs::create_symlink(at("a.JPG"), at("link"));
    stdfs::create_symlink(at("missing"), at("broken"));
  }

  // An empty path stands for root, because a default argument cannot name a non-static member.
  // After a failed call it gives an empty array, so the caller's comparison fails in the ordinary
  // way instead of json::parse throwing on an error reply.
  json list(const json& options, std::string path = "") {
    const Reply reply = call("read_dir", {{"path", path.empty() ? root : path}, {"options", options}});
    EXPECT_EQ(reply.status, 200) << reply.text;
    EXPECT_EQ(reply.mime, "application/json");
    return reply.status == 200 ? json::parse(reply.body) : json::array();
  }
  // The key must be present in each record; "path" is there only when the listing asked for
  // includePath.
  static Names names(const json& records, const char* key = "name") {
    Names out;
    for (const auto& record : records) out.insert(record[key].get<std::string>());
    return out;
  }
};

TEST_F(FsReadDir, DefaultsListTheFirstLevel) {
  const json records = list(json::object());
  // "broken" is missing because its target does not exist, while "link" is listed.
  EXPECT_EQ(names(records), (Names{"a.JPG", "b.jpg", "archive.tar.gz", ".hidden", "sub",
                                   "node_modules", "link"}));
  for (const auto& record : records) {
    EXPECT_FALSE(record.contains("path"));
    const std::string name = record["name"];
    if (name == "sub") {
      EXPECT_EQ(record["isDirectory"], true);
      EXPECT_EQ(record["isFile"], false);
      EXPECT_FALSE(record.contains("size"));
    } else if (name == "link") {
      // The record of a link describes its target: it is a file, and its size 2 is that of a.JPG.
      // Only isSymblink and symblinkTarget tell it apart.
      EXPECT_EQ(record["isFile"], true);
      EXPECT_EQ(record["isSymblink"], true);
      EXPECT_EQ(record["size"], 2);
      EXPECT_EQ(record["symblinkTarget"], at("a.JPG"));
    } else if (name == "b.jpg") {
      EXPECT_EQ(record["size"], 3);
      EXPECT_EQ(record["isSymblink"], false);
      EXPECT_FALSE(record.contains("symblinkTarget"));
      EXPECT_TRUE(record["mtime"].is_number_unsigned());
      EXPECT_TRUE(record["btime"].is_number());
      // Times are in milliseconds, so dividing by 1000 gives seconds to compare with the clock; 60
      // seconds leave room for a slow run.
      EXPECT_NEAR(record["mtime"].get<double>() / 1000, static_cast<double>(::time(nullptr)), 60);
    }
  }
}

TEST_F(FsReadDir, ExtensionsCompareWithoutCase) {
  EXPECT_EQ(names(list({{"extensions", {"JPG"}}, {"includeFolder", false}})),
            (Names{"a.JPG", "b.jpg"}));
  // A leading dot is accepted, and an entry that is no string is passed over without failing the
  // call.
  EXPECT_EQ(names(list({{"extensions", {".jpg", 5}}, {"includeFolder", false}})),
            (Names{"a.JPG", "b.jpg"}));
  // Only the part after the last dot counts, so "archive.tar.gz" has the extension "gz".
  EXPECT_EQ(names(list({{"extensions", {"gz"}}, {"includeFolder", false}})), (Names{"archive.tar.gz"}));
  // The dot of ".hidden" starts the name and does not begin an extension, so nothing matches.
  EXPECT_EQ(names(list({{"extensions", {"hidden"}}, {"includeFolder", false}})), Names{});
  // Folders are not filtered by extension.
  EXPECT_EQ(names(list({{"extensions", {"gz"}}, {"includeFile", false}})), (Names{"sub", "node_modules"}));
}

TEST_F(FsReadDir, RecursiveListingsAndTheirOrder) {
  // In a recursive listing "name" holds the full path unless relativePath or includePath changes
  // it. The filter removes node_modules together with e.jpg inside it.
  const json records = list({{"recursive", true}, {"folderFilters", {"**/node_modules"}}});
  EXPECT_EQ(names(records),
            (Names{at("a.JPG"), at("b.jpg"), at("archive.tar.gz"), at(".hidden"), at("link"), at("sub"),
                   at("sub/c.jpg"), at("sub/deeper"), at("sub/deeper/d.jpg")}));
  // Every top-level file comes before the subfolder's block; the block is in pre-order.
  std::vector<std::string> order;
  for (const auto& record : records) order.push_back(record["name"]);
  // A name that is not found gives order.size(), which would let a "comes before" check pass
  // wrongly on its right side; the set comparison above has already shown that the names are
  // present.
  auto position = [&](const std::string& name) {
    return std::find(order.begin(), order.end(), name) - order.begin();
  };
  for (const char* top : {"a.JPG", "b.jpg", "archive.tar.gz", ".hidden", "link"}) {
    EXPECT_LT(position(at(top)), position(at("sub")));
  }
  EXPECT_LT(position(at("sub/deeper")), position(at("sub/deeper/d.jpg")));

  const json relative = list({{"recursive", true}, {"relativePath", true}, {"includeFolder", false}});
  EXPECT_EQ(names(relative), (Names{"a.JPG", "b.jpg", "archive.tar.gz", ".hidden", "link", "sub/c.jpg",
                                    "sub/deeper/d.jpg", "node_modules/e.jpg"}));
  // A base written with a trailing "/" loses nothing more than itself.
  EXPECT_EQ(names(list({{"recursive", true}, {"relativePath", true}, {"includeFolder", false}},
                       root + "/")),
            names(relative));
  const json withPath = list({{"recursive", true}, {"includePath", true}, {"relativePath", true},
                              {"includeFile", false}});
  // With includePath the name is the bare last part again, and "path" carries the location:
  // "deeper" is found at "sub/deeper".
  EXPECT_EQ(names(withPath), (Names{"sub", "deeper", "node_modules"}));
  EXPECT_EQ(names(withPath, "path"), (Names{"sub", "sub/deeper", "node_modules"}));
}

TEST_F(FsReadDir, FolderFiltersCutTopLevelSubtreesAndDeeperRecordsOnly) {
  const json records = list({{"recursive", true}, {"relativePath", true},
                             {"folderFilters", {"**/node_modules", "**/deeper"}}});
  const Names found = names(records);
  // How deep the match lies decides its effect. node_modules is directly below the listed folder,
  // so its contents go as well; "sub/deeper" loses only its own record, and d.jpg below it is
  // still listed.
  EXPECT_FALSE(found.count("node_modules/e.jpg"));
  EXPECT_FALSE(found.count("sub/deeper"));
  EXPECT_TRUE(found.count("sub/deeper/d.jpg"));
  EXPECT_EQ(names(list({{"folderFilters", {"**/SUB"}}, {"caseSensitive", true}})).count("sub"), 1u);
  EXPECT_EQ(names(list({{"folderFilters", {"**/SUB"}}})).count("sub"), 0u);
}

// A name that is no UTF-8 beside its U+FFFD twin: each is listed as a text of its own (its bytes
// escaped), and that text leads every file command back to exactly its own file.
class FsNames : public TempFolder {};

TEST_F(FsNames, NamesThatAreNoUtf8LeadBackToTheirOwnFiles) {
  // Each byte that is not valid UTF-8 becomes the character U+EF00 plus its value: 0xFF gives
  // U+EFFF, written EE BF BF, and 0xE9 below gives U+EFE9, written EE BF A9. Replacing such bytes
  // with U+FFFD instead would make this name equal to its twin.
  const std::string bytesName = "x\xFF.jpg";           // on disk: a lone 0xFF
  const std::string twinName = "x\xEF\xBF\xBD.jpg";  // on disk: a real U+FFFD
  const std::string bytesText = "x\xEE\xBF\xBF.jpg";  // what a page gets for the first: U+EFFF
  writeAll(at(bytesName), "red");
  writeAll(at(twinName), "blue!");
  stdfs::create_directory(at("d\xE9"));
  writeAll(at("d\xE9/in\xFE"), "1");

  const Reply listed = call("read_dir", {{"path", root}});
  ASSERT_EQ(listed.status, 200) << listed.text;
  std::set<std::string> names;
  for (const json& entry : listed.value()) names.insert(entry["name"].get<std::string>());
  EXPECT_EQ(names, (std::set<std::string>{bytesText, twinName, "d\xEE\xBF\xA9"}));
  const json deep = call("read_dir", {{"path", root}, {"options", {{"recursive", true},
                                                                    {"relativePath", true},
                                                                    {"includeFolder", false}}}}).value();
  // The two pictures and the file in the subfolder. Its name shows that each part of a path is
  // escaped, the folder as well as the file.
  ASSERT_EQ(deep.size(), 3u) << deep;
  EXPECT_TRUE(std::any_of(deep.begin(), deep.end(), [](const json& e) {
    return e["name"] == "d\xEE\xBF\xA9/in\xEE\xBF\xBE";
  })) << deep;

  // Each text reaches its own file: its size, its real path, and the trash.
  EXPECT_EQ(call("stat", {{"path", root + "/" + bytesText}}).value()["size"], 3);
  // The contents differ in length, 3 and 5 bytes, so a mix-up of the two files would show in the
  // size.
  EXPECT_EQ(call("stat", {{"path", root + "/" + twinName}}).value()["size"], 5);
  // The root is made canonical because the temporary folder may itself lie behind a link. The
  // answer is escaped again, so it can be used in a further command.
  EXPECT_EQ(call("realpath", {{"path", root + "/" + bytesText}}).body,
            stdfs::canonical(root).string() + "/" + bytesText);
  stdfs::create_directories(at("xdg-data"));
  EXPECT_EQ(call("remove", {{"path", root + "/" + bytesText}}).body, "true");
  EXPECT_FALSE(stdfs::exists(at(bytesName)));
  EXPECT_EQ(readAll(at(twinName)), "blue!");
  // The trashed file keeps its raw bytes as its name; the escaped form is only what the page sees.
  EXPECT_EQ(readAll(at("xdg-data/Trash/files/" + bytesName)), "red");
  // A refusal that names the file names it as the page wrote it.
  EXPECT_EQ(call("read_dir", {{"path", root + "/" + bytesText}}).text,
            "\"" + root + "/" + bytesText + "\" not exists.");
}

// A folder with links that lead nowhere beside its pictures: one that points at itself, two that
// point at each other, one at nothing, one past a folder only root may enter (peek.jpg),
// and the same in a subfolder. Each such link is left out; everything else is listed.
class FsOddLinks : public TempFolder {
 protected:
  void SetUp() override {
    TempFolder::SetUp();
    writeAll(at("a.jpg"), "1");
    stdfs::create_directories(at("sub"));
    writeAll(at("sub/b.jpg"), "2");
    stdfs::create_directories(at("private"));
    // Written before the folder's mode is set to 0, since afterwards an ordinary user could not
    // create a file in it.
    writeAll(at("private/secret.jpg"), "3");
    ::chmod(at("private").c_str(), 0);
    // The targets are relative, and a link's target is resolved from the folder that holds the
    // link: "sub/self.jpg" points at itself, and "sub/up" goes out of sub and back to itself.
    for (const auto& [link, target] : std::vector<std::pair<std::string, std::string>>{
             {"self.jpg", "self.jpg"}, {"ping.jpg", "pong.jpg"}, {"pong.jpg", "ping.jpg"},
             {"gone.jpg", "missing.jpg"}, {"peek.jpg", "private/secret.jpg"},
             {"sub/self.jpg", "self.jpg"}, {"sub/up", "../sub/up"}}) {
      stdfs::create_symlink(target, at(link));
    }
  }
};

void oddLinkChecks(const std::string& base, bool mayEnterPrivate) {
  const Reply top = call("read_dir", {{"path", base}});
  ASSERT_EQ(top.status, 200) << top.text;
  Names names;
  for (const json& e : top.value()) names.insert(e["name"].get<std::string>());
  // "private" is listed for both users, because naming a folder needs rights on its parent, not on
  // the folder itself. The link through it can be resolved only by someone who may enter.
  Names expected{"a.jpg", "sub", "private"};
  if (mayEnterPrivate) expected.insert("peek.jpg");
  EXPECT_EQ(names, expected);

  const Reply deep = call("read_dir", {{"path", base}, {"options", {{"recursive", true},
                                                                     {"relativePath", true}}}});
  ASSERT_EQ(deep.status, 200) << deep.text;
  names.clear();
  for (const json& e : deep.value()) names.insert(e["name"].get<std::string>());
  // Going deeper is different: for a user who may not enter "private", the folder's own record is
  // left out along with its contents, and the listing still succeeds.
  expected = {"a.jpg", "sub", "sub/b.jpg"};
  if (mayEnterPrivate) expected.insert({"peek.jpg", "private", "private/secret.jpg"});
  EXPECT_EQ(names, expected);

  if (!mayEnterPrivate) {
    // For a path it cannot look into, "exists" reports an error, which keeps "not allowed to know"
    // apart from "not there".
    EXPECT_EQ(call("exists", {{"path", base + "/peek.jpg"}}).text, "Error occurred. (Permission denied)");
  }
}

TEST_F(FsOddLinks, LinksThatLeadNowhereAreLeftOutAndTheRestIsListed) {
  oddLinkChecks(root, true);
}

// Root may enter every folder: the link past the private one is checked as another user.
TEST_F(FsOddLinks, ALinkPastAFolderThatMayNotBeEnteredIsLeftOut) {
  if (::geteuid() == 0) {
    EXPECT_EQ(runAsOtherUser("FsOddLinksOtherUser.*", root), 0);
  } else {
    oddLinkChecks(root, false);
  }
}

// Uses no fixture, because the folder with mode 0 has to be made by the root process that starts
// this one; a folder made here would belong to this user. Without the variable, as in an ordinary
// run, it skips.
TEST(FsOddLinksOtherUser, Checks) {
  const char* root = std::getenv("PEL_FS_OTHER_USER_ROOT");
  if (root == nullptr || ::geteuid() == 0) GTEST_SKIP() << "runs from ALinkPastAFolderThatMayNotBeEnteredIsLeftOut";
  oddLinkChecks(root, false);
}

TEST_F(FsReadDir, Failures) {
  EXPECT_EQ(call("read_dir", json::object()).text, "Path not specified.");
  // The "%s" in the path must come back unchanged in the message, which would fail if the text
  // were used as a format string.
  EXPECT_EQ(call("read_dir", {{"path", at("100%s")}}).text, "\"" + at("100%s") + "\" not exists.");
  EXPECT_EQ(call("read_dir", {{"path", at("b.jpg")}}).text, "\"" + at("b.jpg") + "\" is not directory.");
  stdfs::create_directory(at("empty"));
  // An empty folder gives an empty array, so a page can loop over the answer without a special
  // case.
  EXPECT_EQ(call("read_dir", {{"path", at("empty")}}).body, "[]");
}

}  // namespace
