// The static path table is process-wide and never shrinks: every test maps prefixes of its own.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "support/http_fakes.h"
#include "zrkwebview/handlers/http-static-file-handler.h"
#include "zrkwebview/handlers/static-path-table.h"

namespace fs = std::filesystem;
using http::StaticPathTable;
using pel::test::FakeRequest;
using pel::test::RecordingConnection;

namespace {

// Missing parent folders are made first. The stream is a temporary, so the file is flushed and
// closed when the statement ends and can be read at once.
void writeFile(const fs::path& path, const std::string& content) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << content;
}

// A scratch folder with a site, a picture folder and a secret beside them (never reachable):
//   root/site/index.html, root/site/page.qqq, root/site/a b.txt, root/site/sub/b.css, root/pics/a.png,
//   root/secret.txt, root/site/out -> root (link out), root/site/secret-link -> root/secret.txt,
//   root/site/inner -> root/site/sub (link that stays inside)
class StaticFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test name keep parallel runs and neighbouring tests apart.
    root_ = fs::temp_directory_path() /
            ("pelmora-static-" + std::to_string(::getpid()) + "-" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // A run that ended early may have left a folder under the same name, and its links would make
    // the link calls below fail.
    fs::remove_all(root_);
    writeFile(site() / "index.html", "<p>home</p>");
    writeFile(site() / "page.qqq", "odd");
    writeFile(site() / "a b.txt", "spaced");
    writeFile(site() / "sub/b.css", "b{}");
    writeFile(pics() / "a.png", "PNGDATA");
    writeFile(root_ / "secret.txt", "secret");
    // This link makes a loop, since root contains site and site/out leads back to root. The folder
    // site must already exist, which the writes above ensure.
    fs::create_directory_symlink(root_, site() / "out");
    fs::create_symlink(root_ / "secret.txt", site() / "secret-link");
    fs::create_directory_symlink(site() / "sub", site() / "inner");
  }
  // remove_all deletes links without following them, so the loop through site/out does no harm.
  void TearDown() override { fs::remove_all(root_); }

  fs::path site() const { return root_ / "site"; }
  fs::path pics() const { return root_ / "pics"; }

  // Sends one request straight to a handler and hands the recorded reply to the caller. The
  // request is a local, and the finish count is read as soon as the handler returns, so the reply
  // must be complete within the call. Error replies count as handled too, and exactly one finish
  // is expected. Any method other than "GET" goes to handlePost.
  static std::unique_ptr<RecordingConnection> get(http::HttpHandler& handler, const std::string& url,
                                                   const std::string& method = "GET") {
    FakeRequest request(method, url);
    auto connection = std::make_unique<RecordingConnection>();
    const bool handled = method == "GET" ? handler.handleGet(&request, connection.get())
                                         : handler.handlePost(&request, connection.get());
    EXPECT_TRUE(handled) << url;
    EXPECT_EQ(connection->finishCount, 1) << url;
    return connection;
  }

  fs::path root_;
};

TEST(StaticPathTable, NormalisesPrefixesAndPicksTheDeepestEntry) {
  // Outer blanks are trimmed, repeated slashes collapse and a closing slash is added, which gives
  // "/tbl/img/".
  StaticPathTable::add(" //tbl//img \t", "/d/pics");
  StaticPathTable::add("/tbl", "/d/site");
  StaticPathTable::add("/tbl", "/d/site");   // the same pair again changes nothing
  StaticPathTable::add("/tbl/", "/d/other");  // a second folder never wins
  StaticPathTable::add("/", "/d/root");
  // An empty or blank prefix must not become a mapping of everything, or the rows below that
  // expect no match would find one.
  StaticPathTable::add("", "/d/none");
  StaticPathTable::add(" \n ", "/d/none");

  // Stored prefixes end in a slash and match whole segments. So "/tbl/img" without its slash falls
  // back to "/tbl/", and "/tblx/a" matches nothing. The depth counts segments: 2 for "/tbl/img/",
  // 1 for "/tbl/".
  struct Case {
    const char* path;
    const char* prefix;  // null: no match
    const char* directory;
    uint16_t depth;
  } cases[] = {
      {"/tbl/img/a.png", "/tbl/img/", "/d/pics", 2},
      {"//tbl///img//a.png", "/tbl/img/", "/d/pics", 2},
      {"/tbl/index.html", "/tbl/", "/d/site", 1},
      {"/tbl/img", "/tbl/", "/d/site", 1},
      {"/tbl/", "/tbl/", "/d/site", 1},
      {"/Tbl/index.html", nullptr, nullptr, 0},  // byte comparison
      {"/tblx/a", nullptr, nullptr, 0},
      {"/nothing/a.png", nullptr, nullptr, 0},  // only "/" covers it, and "/" is never chosen
      {"", nullptr, nullptr, 0},
      {" \t", nullptr, nullptr, 0},
  };
  for (const Case& c : cases) {
    // The entry is new for each row, so no fields of an earlier match can carry over.
    StaticPathTable::Entry entry;
    const bool matched = StaticPathTable::match(c.path, entry);
    ASSERT_EQ(matched, c.prefix != nullptr) << c.path;
    // Rows without a match hold null pointers, which must not reach the string comparisons below.
    if (!matched) continue;
    EXPECT_EQ(entry.prefix, c.prefix) << c.path;
    EXPECT_EQ(entry.directory, c.directory) << c.path;
    EXPECT_EQ(entry.depth, c.depth) << c.path;
  }
}

TEST_F(StaticFiles, ServesMappedFilesWithTheirTypes) {
  StaticPathTable::add("/web", site().string());
  // This prefix lies inside the first one. The site folder has no img folder in this test, so
  // a.png is found only if the deeper entry wins.
  StaticPathTable::add("/web/img/", pics().string());
  http::HttpStaticFileHandler handler;
  EXPECT_EQ(handler.path(), nullptr);
  // The handler claims no URL by itself, not even a mapped one, so the test calls it directly.
  EXPECT_FALSE(handler.canHandle("/web/index.html"));

  // The query is dropped and the path decoded twice: "a%2520b.txt" becomes "a%20b.txt" and then "a
  // b.txt", while "%25zz" becomes "%zz", which can't be decoded further. A folder URL gives 404,
  // as no index page is looked up.
  struct Case {
    const char* url;
    int status;
    const char* type;
    const char* body;
  } cases[] = {
      {"https://app.local/web/img/a.png", 200, "image/png", "PNGDATA"},
      {"https://app.local/web/index.html?v=3", 200, "text/html", "<p>home</p>"},
      {"https://app.local/web/sub/b.css", 200, "text/css", "b{}"},
      {"https://app.local/web/page.qqq", 200, "application/octet-stream", "odd"},
      {"https://app.local/web/inner/b.css", 200, "text/css", "b{}"},  // a link that stays inside
      {"https://app.local/web/%69ndex.html", 200, "text/html", "<p>home</p>"},
      {"https://app.local/web/a%20b.txt", 200, "text/plain", "spaced"},
      {"https://app.local/web/a%2520b.txt", 200, "text/plain", "spaced"},  // decoded twice
      {"https://app.local/web/", 404, nullptr, nullptr},
      {"https://app.local/web/missing.html", 404, nullptr, nullptr},
      {"https://app.local/Web/index.html", 404, nullptr, nullptr},
      {"https://app.local/unmapped/index.html", 404, nullptr, nullptr},
      {"https://app.local/web/%25zz", 404, nullptr, nullptr},  // malformed once decoded
  };
  for (const Case& c : cases) {
    auto connection = get(handler, c.url);
    EXPECT_EQ(connection->status, c.status) << c.url;
    if (c.status == 200) {
      EXPECT_EQ(connection->header("Content-Type"), c.type) << c.url;
      EXPECT_EQ(connection->body, c.body) << c.url;
    } else {
      // The same text is sent as the status reason and in a header, and both are checked.
      EXPECT_EQ(connection->reason, "File not found") << c.url;
      EXPECT_EQ(connection->header("x-status-error"), "File not found") << c.url;
    }
  }
}

TEST_F(StaticFiles, NeverLeavesTheMappedFolder) {
  StaticPathTable::add("/guarded", site().string());
  // This shows that the prefix is mapped and resolves, so the 404s below come from the paths
  // themselves and not from a missing entry.
  ASSERT_EQ(http::HttpStaticFileHandler::resolvePath("/guarded/index.html"), (site() / "index.html").string());
  const char* urls[] = {
      "https://app.local/guarded/../secret.txt",
      "https://app.local/guarded/sub/../../secret.txt",
      "https://app.local/guarded/%2e%2e/secret.txt",
      "https://app.local/guarded/%2E%2E%2Fsecret.txt",
      "https://app.local/guarded/%252e%252e/secret.txt",  // decoded twice on the way
      "https://app.local/guarded/sub/..%2f..%2fsecret.txt",
      "https://app.local/guarded/..",
      "https://app.local/guarded/out/secret.txt",  // a folder link pointing out
      "https://app.local/guarded/secret-link",     // a file link pointing out
      "https://app.local/guarded/index.html%00.txt",
  };
  http::HttpStaticFileHandler handler;
  for (const char* url : urls) {
    auto connection = get(handler, url);
    EXPECT_EQ(connection->status, 404) << url;
    // The scratch file holds the word "secret", and each URL is answered without that word in the
    // body.
    EXPECT_EQ(connection->body.find("secret"), std::string::npos) << url;
  }
  EXPECT_EQ(http::HttpStaticFileHandler::resolvePath("/guarded/out/secret.txt"), "");
}

TEST_F(StaticFiles, AnEntryWithoutFolderMapsNothing) {
  StaticPathTable::add("/empty", "");
  EXPECT_EQ(http::HttpStaticFileHandler::resolvePath("/empty/index.html"), "");
}

TEST_F(StaticFiles, PostGetsAReply) {
  StaticPathTable::add("/posted", site().string());
  http::HttpStaticFileHandler handler;
  // The file exists and is mapped, so the 405 is about the method alone. The helper also checks
  // that the reply is finished, so the caller isn't left waiting.
  auto connection = get(handler, "https://app.local/posted/index.html", "POST");
  EXPECT_EQ(connection->status, 405);
  // The folder comes from a callback that captures the fixture, so the handler must not outlive
  // the test.
  http::HttpAssetHandler assets([this] { return site().string(); });
  auto assetReply = get(assets, "https://app.local/asset/index.html", "POST");
  EXPECT_EQ(assetReply->status, 405);
}

TEST_F(StaticFiles, AssetsComeFromTheAssetFolder) {
  writeFile(site() / "img/logo.png", "LOGO");
  http::HttpAssetHandler handler([this] { return site().string(); });
  EXPECT_STREQ(handler.path(), "/asset");

  // Unlike the mapped files above, asset names are neither percent-decoded nor cut at the query,
  // but a backslash counts as a slash. A URL without "/asset/" at the front gets 400; a name that
  // isn't found in the folder gets 404.
  struct Case {
    const char* url;
    int status;
    const char* body;
  } cases[] = {
      {"https://app.local/asset/img/logo.png", 200, "LOGO"},
      {"https://app.local/asset/img\\logo.png", 200, "LOGO"},
      {"https://app.local/asset//img//logo.png", 200, "LOGO"},
      {"https://app.local/asset/inner/b.css", 200, "b{}"},
      {"https://app.local/asset/img/logo.png?v=2", 404, nullptr},  // the query stays in the name
      {"https://app.local/asset/img/missing.png", 404, nullptr},
      {"https://app.local/asset", 400, nullptr},
      {"https://app.local/assets/img/logo.png", 400, nullptr},
      {"https://app.local/asset/../secret.txt", 404, nullptr},
      {"https://app.local/asset/img/../../secret.txt", 404, nullptr},
      {"https://app.local/asset/..\\secret.txt", 404, nullptr},
      {"https://app.local/asset/%2e%2e/secret.txt", 404, nullptr},  // a literal name, not found
      {"https://app.local/asset/out/secret.txt", 404, nullptr},
      {"https://app.local/asset/secret-link", 404, nullptr},
  };
  for (const Case& c : cases) {
    auto connection = get(handler, c.url);
    EXPECT_EQ(connection->status, c.status) << c.url;
    if (c.status == 200) {
      EXPECT_EQ(connection->body, c.body) << c.url;
      // This handler sends no content type, whereas the mapped files carry one.
      EXPECT_EQ(connection->headerCount("Content-Type"), 0u) << c.url;
    } else {
      EXPECT_EQ(connection->body.find("secret"), std::string::npos) << c.url;
    }
  }
}

TEST_F(StaticFiles, AssetsWithoutFolderComeFromTheWorkingFolder) {
  writeFile(site() / "img/logo.png", "LOGO");
  const fs::path previous = fs::current_path();
  // The working folder belongs to the whole process. The statuses are collected first and checked
  // only after it is restored, which also happens before TearDown deletes this folder.
  fs::current_path(site());
  http::HttpAssetHandler handler;
  const int found = get(handler, "https://app.local/asset/img/logo.png")->status;
  // The file's full path follows "/asset/", giving a doubled slash. Joining an absolute path with
  // std::filesystem would replace the base folder, so the name must be treated as relative.
  const int absolute = get(handler, ("https://app.local/asset/" + (root_ / "secret.txt").string()).c_str())->status;
  const int up = get(handler, "https://app.local/asset/../secret.txt")->status;
  fs::current_path(previous);
  EXPECT_EQ(found, 200);
  EXPECT_EQ(absolute, 404);
  EXPECT_EQ(up, 404);
}

}  // namespace
