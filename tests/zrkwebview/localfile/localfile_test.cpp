/*
 * Drives the /localfile handler with fake requests against real files in a temporary folder. A GET
 * decodes the path from the query, serves the file with protective headers and, if cache_control
 * asks for it, passes through a cache step that sets validators and may turn the reply into a 304.
 * That step is also called on its own with a substitute for the file lookup. POST replies with an
 * empty body and prints what it received to standard output, which the last tests capture.
 */
#include <Poco/URI.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "support/http_fakes.h"
#include "vesk/log.h"
#include "zrkwebview/handlers/http-localfile-handler.h"
#include "zrkwebview/http/http-responses.h"

namespace fs = std::filesystem;
using http::HttpLocalfileHandler;
using pel::test::FakeRequest;
using pel::test::RecordingConnection;

namespace {

// Sixteen bytes, each one the hex digit of its own offset, so a range such as 4-7 must read
// "4567".
constexpr const char* kContent = "0123456789abcdef";
// 2023-11-14 22:13:20.700 UTC: a modification time with a fraction of a second.
constexpr time_t kModified = 1700000000;
// HTTP dates carry whole seconds, so the .7 is cut off and not rounded up to 22:13:21.
constexpr const char* kModifiedText = "Tue, 14 Nov 2023 22:13:20 GMT";

// The listed characters are escaped as well, because a raw "&" or "#" in a path would end the
// value early and a raw "+" would be read as a space. Slashes stay as they are.
std::string encode(const std::string& text) {
  std::string out;
  Poco::URI::encode(text, "&=+?#%", out);
  return out;
}

// An MD5 digest is 16 bytes, hence 32 hex digits; uppercase is rejected because the tag is
// compared as text.
bool isLowerHex32(const std::string& text) {
  if (text.size() != 32) return false;
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// Each test gets its own folder, named after the process id and the test, so parallel runs don't
// share files. SetUp removes leftovers first, since a process id can come round again.
class LocalFile : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("pelmora-localfile-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    file_ = (dir_ / "a.png").string();
    writeFile(file_, kContent);
    setModified(file_, kModified, 700000000);
  }
  void TearDown() override { fs::remove_all(dir_); }

  static void writeFile(const std::string& path, const std::string& content) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
  }
  // Must follow writeFile, because writing sets the modification time to now. The ASSERT leaves
  // just this helper, so the calling test goes on after a failure.
  static void setModified(const std::string& path, time_t seconds, long nanoseconds) {
    const timespec times[2] = {{seconds, nanoseconds}, {seconds, nanoseconds}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  }

  // Also checks for every request that the handler accepted it and finished the connection exactly
  // once. These are EXPECTs because gtest's ASSERT macros need a function returning void.
  std::unique_ptr<RecordingConnection> get(const std::string& query,
                                           std::initializer_list<std::pair<std::string, std::string>> headers = {}) {
    FakeRequest request("GET", "https://app.local/localfile?" + query);
    for (const auto& [name, value] : headers) request.withHeader(name, value);
    auto connection = std::make_unique<RecordingConnection>();
    EXPECT_TRUE(handler_.handleGet(&request, connection.get())) << query;
    EXPECT_EQ(connection->finishCount, 1) << query;
    return connection;
  }
  std::string pathQuery() const { return "path=" + encode(file_); }

  HttpLocalfileHandler handler_;
  fs::path dir_;
  std::string file_;
};

TEST_F(LocalFile, ServesTheFileWithItsType) {
  EXPECT_STREQ(handler_.path(), "/localfile");
  auto reply = get(pathQuery());
  EXPECT_EQ(reply->status, 200);
  EXPECT_EQ(reply->body, kContent);
  EXPECT_EQ(reply->header("Content-Type"), "image/png");
  EXPECT_EQ(reply->header("Content-Length"), "16");
  EXPECT_EQ(reply->header("Cache-Control"), "no-cache");
  EXPECT_EQ(reply->headerCount("ETag"), 0u);

  // Backslashes and doubled separators are normalised; "+" in the query is a space.
  writeFile((dir_ / "b c.txt").string(), "spaced");
  // Sent without encoding: two literal backslashes must become one separator, and the "+" must
  // become the space in "b c.txt".
  const std::string messy = dir_.string() + "\\\\b+c.txt";
  reply = get("path=" + messy);
  EXPECT_EQ(reply->status, 200) << messy;
  EXPECT_EQ(reply->body, "spaced");
  EXPECT_EQ(reply->header("Content-Type"), "text/plain");

  // The path is decoded twice: %2520 arrives as a space.
  reply = get("path=" + encode(dir_.string()) + "/b%2520c.txt");
  EXPECT_EQ(reply->body, "spaced");

  // A name that is no UTF-8 comes as the page's text of it (0xFF as U+EFFF) and is served as its
  // own file, not as its twin with a real U+FFFD.
  writeFile((dir_ / "x\xFF.png").string(), "mine");
  writeFile((dir_ / "x\xEF\xBF\xBD.png").string(), "twin");
  reply = get("path=" + encode(dir_.string()) + "/x%EE%BF%BF.png");
  EXPECT_EQ(reply->body, "mine");
  // The two names differ on disk in bytes FF and EF BF BD. Had the first been decoded with the
  // usual replacement character, both requests would reach the twin.
  reply = get("path=" + encode(dir_.string()) + "/x%EF%BF%BD.png");
  EXPECT_EQ(reply->body, "twin");
}

// A file of the disk never runs in a window: every reply keeps its type as it stands and is
// sandboxed; only a picture is shown in place, an HTML page, an SVG or a file of no known type is a
// download (an SVG keeps its type, so an image element still shows it).
TEST_F(LocalFile, OnlyAPictureIsShownInPlaceAndNothingRuns) {
  struct Case {
    const char* name;
    const char* type;  // "" for none
    bool download;
  } cases[] = {
      {"a.jpg", "image/jpeg", false},
      {"page.html", "text/html", true},
      {"page.htm", "text/html", true},
      {"drawing.svg", "image/svg+xml", true},
      {"page.xhtml", "application/xhtml+xml", true},
      {"data.xml", "application/xml", true},
      {"notes.txt", "text/plain", true},
      {"file.unknownext", "", true},
  };
  // All files hold the same script text, so the type can come from nothing but the extension:
  // a.jpg stays image/jpeg in spite of its content, and nosniff tells the browser not to decide
  // otherwise.
  for (const Case& c : cases) {
    writeFile((dir_ / c.name).string(), "<script>1</script>");
    auto reply = get("path=" + encode((dir_ / c.name).string()) + "&cache_control=1");
    EXPECT_EQ(reply->status, 200) << c.name;
    EXPECT_EQ(reply->header("Content-Type"), c.type) << c.name;
    EXPECT_EQ(reply->header("X-Content-Type-Options"), "nosniff") << c.name;
    EXPECT_EQ(reply->header("Content-Security-Policy"), "sandbox") << c.name;
    EXPECT_EQ(reply->header("Content-Disposition"), c.download ? "attachment" : "") << c.name;
  }
  // A missing file's reply says the same.
  auto reply = get("path=" + encode((dir_ / "gone.html").string()));
  EXPECT_EQ(reply->status, 404);
  EXPECT_EQ(reply->header("X-Content-Type-Options"), "nosniff");
}

TEST_F(LocalFile, FailuresHaveTheirStatus) {
  // "%25zz" passes the first decoding as "%zz" and fails in the second, while "%zz" fails at once.
  // The last row shows that a malformed value elsewhere in the query spoils the request even when
  // the path is good. The 404 and 403 rows ask for caching, yet must get no tag.
  struct Case {
    std::string query;
    int status;
  } cases[] = {
      {"", 400},
      {"cache_control=1", 400},
      {"path=" + encode((dir_ / "missing.png").string()) + "&cache_control=1", 404},
      {"path=" + encode(dir_.string()) + "&cache_control=1", 403},  // a folder
      {"path=%25zz", 400},                                         // malformed once decoded
      {"path=%zz", 400},
      {pathQuery() + "&cache_control=%", 400},
  };
  for (const Case& c : cases) {
    auto reply = get(c.query);
    EXPECT_EQ(reply->status, c.status) << c.query;
    EXPECT_FALSE(reply->header("x-status-error").empty()) << c.query;
    EXPECT_EQ(reply->headerCount("ETag"), 0u) << c.query;
  }
}

TEST_F(LocalFile, CacheStepSetsValidatorsAndAge) {
  // Ages that are not usable numbers, negative or empty fall back to 86400 seconds, one day.
  // "1,200" is read as 1200, so the comma groups digits instead of ending the number at 1. An age
  // of 0 gives "no-cache" but keeps the step on, with tag and date still sent.
  struct Case {
    const char* extra;
    const char* cacheControl;
  } cases[] = {
      {"&cache_control=1", "max-age=86400, public"},
      {"&cache_control=1&cache_age=600", "max-age=600, public"},
      {"&cache_control=1&CACHE_AGE=600&cache_age=1,200", "max-age=1200, public"},
      {"&cache_control=yes&cache_age=0", "no-cache"},
      {"&cache_control=1&cache_age=abc", "max-age=86400, public"},
      {"&cache_control=1&cache_age=-5", "max-age=86400, public"},
      {"&cache_control=1&cache_age=", "max-age=86400, public"},
      {"&cache_control=1&cache_control=", nullptr},  // the last value wins: the step is off
  };
  for (const Case& c : cases) {
    auto reply = get(pathQuery() + c.extra);
    EXPECT_EQ(reply->status, 200) << c.extra;
    EXPECT_EQ(reply->body, kContent) << c.extra;
    // A null expectation marks the row where the step is off: "no-cache" is then the handler's own
    // default, and the missing tag tells it apart from the age 0 row.
    if (c.cacheControl == nullptr) {
      EXPECT_EQ(reply->header("Cache-Control"), "no-cache") << c.extra;
      EXPECT_EQ(reply->headerCount("ETag"), 0u) << c.extra;
      continue;
    }
    // The step has to replace the default "no-cache"; adding its value beside it would leave two
    // contradicting headers.
    EXPECT_EQ(reply->headerCount("Cache-Control"), 1u) << c.extra;
    EXPECT_EQ(reply->header("Cache-Control"), c.cacheControl) << c.extra;
    EXPECT_EQ(reply->header("Last-Modified"), kModifiedText) << c.extra;
    EXPECT_TRUE(isLowerHex32(reply->header("ETag"))) << reply->header("ETag");
    EXPECT_EQ(reply->header("Pragma"), "public") << c.extra;
  }
}

TEST_F(LocalFile, ConditionalRequestsGet304) {
  const std::string query = pathQuery() + "&cache_control=1";
  const std::string tag = get(query)->header("ETag");
  // An empty tag would mean "send no header" in the table below, so the tag rows would test
  // nothing.
  ASSERT_FALSE(tag.empty());

  // The file time is 22:13:20.7 but is compared in whole seconds: the date 22:13:20 counts as
  // unchanged, and 22:13:19 as older than the file. When a tag is sent it decides alone, in both
  // directions: a matching tag gives 304 even beside an earlier date.
  struct Case {
    const char* what;
    std::string ifNoneMatch;
    std::string ifModifiedSince;
    int status;
  } cases[] = {
      {"same tag", tag, "", 304},
      {"other tag", "0123", "", 200},
      {"the date sent, file time has a fraction", "", kModifiedText, 304},
      {"a later date", "", "Wed, 15 Nov 2023 08:00:00 GMT", 304},
      {"one second earlier", "", "Tue, 14 Nov 2023 22:13:19 GMT", 200},
      // A tag that differs is not overruled by the date.
      {"other tag, same date", "0123", kModifiedText, 200},
      {"same tag, earlier date", tag, "Tue, 14 Nov 2023 22:13:19 GMT", 304},
  };
  for (const Case& c : cases) {
    FakeRequest request("GET", "https://app.local/localfile?" + query);
    if (!c.ifNoneMatch.empty()) request.withHeader("If-None-Match", c.ifNoneMatch);
    if (!c.ifModifiedSince.empty()) request.withHeader("If-Modified-Since", c.ifModifiedSince);
    RecordingConnection reply;
    handler_.handleGet(&request, &reply);
    EXPECT_EQ(reply.status, c.status) << c.what;
    EXPECT_EQ(reply.body, c.status == 304 ? "" : kContent) << c.what;
    // The validators and the age accompany the 304 as well as the 200, so a client can refresh its
    // stored copy from either.
    EXPECT_EQ(reply.header("ETag"), tag) << c.what;
    EXPECT_EQ(reply.header("Cache-Control"), "max-age=86400, public") << c.what;
    EXPECT_EQ(reply.header("Last-Modified"), kModifiedText) << c.what;
    EXPECT_EQ(reply.header("Pragma"), "public") << c.what;
  }
}

TEST_F(LocalFile, NoCacheRequestAndBadDatesGetAPlainReply) {
  // The log lies inside the test folder, so logging has to be shut down before TearDown removes
  // it.
  const std::string logPath = (dir_ / "log.txt").string();
  zrk::configureLogging(logPath, 0, false, false);
  zrk::setLogLevel(2);

  // The request's own "no-cache" switches the step off although the query asks for it, which
  // leaves the default header and no tag.
  auto plain = get(pathQuery() + "&cache_control=1", {{"Cache-Control", "no-cache"}});
  EXPECT_EQ(plain->status, 200);
  EXPECT_EQ(plain->headerCount("ETag"), 0u);
  EXPECT_EQ(plain->header("Cache-Control"), "no-cache");

  // Four ways to miss the date format: no date at all, cut off before the seconds, an unknown
  // month, and text after a complete date. Each one makes the step give up without setting any of
  // its headers, and the file is still sent in full.
  for (const char* date : {"yesterday-ish", "Tue, 14 Nov 2023 22:13", "Tue, 14 Xyz 2023 22:13:20 GMT",
                           "Tue, 14 Nov 2023 22:13:20 GMT trailing"}) {
    auto badDate = get(pathQuery() + "&cache_control=1", {{"If-Modified-Since", date}});
    EXPECT_EQ(badDate->status, 200) << date;
    EXPECT_EQ(badDate->body, kContent) << date;
    EXPECT_EQ(badDate->headerCount("ETag"), 0u) << date;
    EXPECT_EQ(badDate->headerCount("Pragma"), 0u) << date;
  }

  // Logging is stopped before the file is read, so that no record is still waiting to be written.
  zrk::shutdownLogging();
  std::ifstream in(logPath);
  std::stringstream log;
  log << in.rdbuf();
  EXPECT_NE(log.str().find("If-Modified-Since is not an HTTP date: yesterday-ish"), std::string::npos) << log.str();
  EXPECT_NE(log.str().find("month"), std::string::npos) << log.str();
}

TEST_F(LocalFile, TagFollowsSizeAndTimeNotContent) {
  const std::string query = pathQuery() + "&cache_control=1";
  const std::string first = get(query)->header("ETag");
  writeFile(file_, "fedcba9876543210");  // same size, other bytes
  // Both 0.7 seconds and 100 nanoseconds fall in second 1700000000, and the size is still 16, so
  // the tag must not change although every input the client could see in the body did.
  setModified(file_, kModified, 100);
  EXPECT_EQ(get(query)->header("ETag"), first);
  setModified(file_, kModified + 1, 0);
  const std::string later = get(query)->header("ETag");
  EXPECT_NE(later, first);
  writeFile(file_, "longer content here");
  // The time is put back to that of the previous tag, leaving the size, now 19 instead of 16, as
  // the only difference.
  setModified(file_, kModified + 1, 0);
  EXPECT_NE(get(query)->header("ETag"), later);
}

TEST_F(LocalFile, RangesGoThroughTheWriter) {
  // Both ends of a range are inclusive, so 4-7 is four bytes. The cache step must not get in the
  // way: the partial reply still carries its tag.
  auto reply = get(pathQuery() + "&cache_control=1", {{"Range", "bytes=4-7"}});
  EXPECT_EQ(reply->status, 206);
  EXPECT_EQ(reply->body, "4567");
  EXPECT_EQ(reply->header("Content-Range"), "bytes 4-7/16");
  EXPECT_FALSE(reply->header("ETag").empty());
}

TEST_F(LocalFile, ApplyCacheHeadersForOtherCallers) {
  // A caller with its own size and time source, forcing the step past "no-cache".
  auto stat = [](const char* path, size_t length, uint64_t* size, int64_t* micros, void* user) {
    // The path arrives as pointer and length, so the string is built from both without relying on
    // a terminating NUL. It names no real file, which means that size and time can come from this
    // callback alone; returning 0 reports success.
    EXPECT_EQ(std::string(path, length), "/virtual/thumb.png");
    *size = 1234;
    *micros = int64_t(1700000000) * 1000000 + 999999;
    // The user pointer comes back unchanged and counts the lookups.
    ++*static_cast<int*>(user);
    return 0;
  };
  int calls = 0;
  FakeRequest request("GET", "https://app.local/thumb?x=1");
  request.withHeader("Cache-Control", "no-cache");
  auto response = std::make_shared<http::HttpMimeResponse>("img", "image/png");
  // The query has no cache_control, so a direct call doesn't depend on it. The callback's time is
  // 1700000000.999999 seconds; it must be cut down, because rounding up would give 22:13:21 and
  // another tag.
  HttpLocalfileHandler::applyCacheHeaders("/virtual/thumb.png", &request, response, 60, true, stat, &calls);
  EXPECT_EQ(calls, 1);
  const http::HeaderList expected = {{"Content-Type", "image/png"},
                                     {"Cache-Control", "max-age=60, public"},
                                     {"Last-Modified", kModifiedText},
                                     {"ETag", "da24065b9d01bc09ec32dc4f91ea6b02"},  // md5 of "/virtual/thumb.png-1234-1700000000"
                                     {"Pragma", "public"}};
  EXPECT_EQ(response->headers(), expected);

  // Without force the request's "no-cache" wins; a failed response is left alone.
  auto untouched = std::make_shared<http::HttpMimeResponse>("img", "image/png");
  HttpLocalfileHandler::applyCacheHeaders("/virtual/thumb.png", &request, untouched, 60, false, stat, &calls);
  auto failed = std::make_shared<http::HttpStatusResponse>(500, "boom");
  const http::HeaderList failedHeaders = failed->headers();
  // This request has no "no-cache" and the call forces the step, so the 500 status is the one
  // thing left that can stop it.
  FakeRequest plainRequest("GET", "https://app.local/thumb");
  HttpLocalfileHandler::applyCacheHeaders("/virtual/thumb.png", &plainRequest, failed, 60, true, stat, &calls);
  EXPECT_EQ(untouched->headers().size(), 1u);
  EXPECT_EQ(failed->headers(), failedHeaders);
  // Still one lookup after three calls: both skipped cases are decided before the callback is
  // asked for size and time.
  EXPECT_EQ(calls, 1);
}

TEST_F(LocalFile, PostEchoesTheBody) {
  FakeRequest request("POST", "https://app.local/localfile");
  // The body is 1503 bytes, more than one read of 1024, so the output must show a second read of
  // 479. The tail "end" proves that the pieces are joined completely.
  request.withHeader("Content-Type", "text/plain").withBody(std::string(1500, 'x') + "end");
  RecordingConnection reply;
  ::testing::internal::CaptureStdout();
  EXPECT_TRUE(handler_.handlePost(&request, &reply));
  const std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(reply.status, 200);
  // The echo goes to standard output; the client gets an empty 200.
  EXPECT_EQ(reply.body, "");
  EXPECT_EQ(reply.finishCount, 1);
  EXPECT_NE(out.find("read 1024 bytes\nRead more data...\nread 479 bytes\n"), std::string::npos) << out;
  EXPECT_NE(out.find("post data: " + std::string(1500, 'x') + "end\n"), std::string::npos);
}

// A page's body reaches the terminal as text to read, never as escapes it acts on (a title set,
// the screen cleared, a line rewritten): controls and direction characters written as their code
// points, on the one line of the echo, whatever follows a NUL included.
TEST_F(LocalFile, PostEchoShowsControlCharactersVisibly) {
  FakeRequest request("POST", "https://app.local/localfile");
  // The length is given because the text holds a NUL, at which a plain literal would end; U+202E
  // counts as three of the 43 bytes. The literal is split after \x9B because the hex escape would
  // otherwise swallow the "1" that follows.
  const std::string body("\x1B]0;owned\x07\x1B[2J\rok\nnext\0after \u202Egpj.exe \x9B" "1m", 43);
  request.withBody(body);
  RecordingConnection reply;
  ::testing::internal::CaptureStdout();
  EXPECT_TRUE(handler_.handlePost(&request, &reply));
  const std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(reply.status, 200);
  // U+202E would make a terminal show "gpj.exe" reversed as "exe.jpg", so it is spelled out. The
  // lone byte 9B is not valid UTF-8 and comes out as the replacement character. The body's line
  // feed is spelled out too, so the only line breaks left are the echo's own.
  EXPECT_EQ(out, "Read more data...\nread 43 bytes\npost data: <U+001B>]0;owned<U+0007><U+001B>[2J"
                 "<U+000D>ok<U+000A>next<U+0000>after <U+202E>gpj.exe \uFFFD" "1m\n");
}

}  // namespace
