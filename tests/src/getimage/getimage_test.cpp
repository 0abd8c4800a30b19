// "/getimage" against the fake codec library: the GET and POST frames, the option and body rules,
// every action's replies, write handles and conversion jobs.
#include "src/getimage-handler.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <set>
#include <thread>

#include "src/codec-library.h"
#include "zrkwebview/http/http-body-buffer.h"
#include "support/fake_rastcore/fake_rastcore.h"
#include "vesk/log.h"
#include "tests/src/getimage/endpoint_support.h"
#include "zrkwebview/http/handler-list.h"
#include "zrkwebview/http/request-hooks.h"
#include "zrkwebview/app/shared-data-store.h"

using endpoint::Reply;
using nlohmann::json;
using pel::test::FakeRequest;

namespace {

// Base address of the requests the fixture builds. The registration test at the end also varies
// the letter case and the path, to see which addresses are claimed.
const std::string kUrl = "https://app.local/getimage";

// gtest builds a new fixture for each test, but the write handles, the job registry and the shared
// data store are reached through statics and outlive it. Tests that leave entries there have to
// clear them or allow for what earlier tests left.
class GetImageTest : public ::testing::Test {
 protected:
  // The tests compare the call log as a whole text, so calls logged by an earlier test must be
  // gone before the next one starts.
  void SetUp() override { fake.reset(); }

  // The query goes into the URL as given: percent-encoding is up to the test, which lets it send
  // broken escapes too. An empty query also leaves out the "?".
  Reply get(const std::string& query) {
    FakeRequest request("GET", kUrl + (query.empty() ? "" : "?" + query));
    return endpoint::get(handler, request);
  }
  // The options travel in the "zrk-image-options" header and the body apart from them, as a list
  // of pieces, so a test can decide where one read ends and the next begins.
  Reply post(const json& options, std::vector<std::string> body = {}) {
    FakeRequest request("POST", kUrl);
    request.withHeader("zrk-image-options", endpoint::options(options)).withBodyPieces(body);
    return endpoint::post(handler, request);
  }
  // For tests that need the request itself: to leave out or spoil the header, to cancel it, or to
  // look at its readSizes afterwards.
  Reply postRequest(FakeRequest& request) { return endpoint::post(handler, request); }

  http::HttpGetImageHandler handler;
  FakeRastcore fake{endpoint::programFolder() + "/librastcore.so"};
};

// Ten of A-Z, a-z, 0-9, then `digits` that are only digits (at least one when it is true).
bool handleShaped(const std::string& id, bool digits) {
  // Compares with the ASCII ranges directly: std::isalnum depends on the locale and must not be
  // given a negative char, which a byte above 0x7F can be.
  auto alnum = [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
  };
  // With digits at least 11 characters are needed, without them exactly 10: "Ab3dEf7hIj" passes
  // only for false, "Ab3dEf7hIj12" only for true.
  if (id.size() < 10 || (digits ? id.size() == 10 : id.size() != 10)) return false;
  for (size_t i = 0; i < id.size(); ++i) {
    // Position alone decides the rule: indexes 0 to 9 may be letters or digits, from index 10 on a
    // letter fails.
    if (i < 10 ? !alnum(id[i]) : (id[i] < '0' || id[i] > '9')) return false;
  }
  return true;
}

// --- the GET frame -----------------------------------------------------------------------------

TEST_F(GetImageTest, GetFrameRejectsWhatItCannotServe) {
  // An empty reason marks the case whose wording comes from the URI decoder; it is matched loosely
  // below.
  struct Case {
    std::string query;
    int status;
    std::string reason;
  };
  // The rows also fix the order of the checks. "action=getcount" without a path reports the path,
  // so the path comes before the action's own work. Action names match by exact case, and the
  // refused name is not echoed after the colon. "x" has no digits to read, while 99999999999 is a
  // number but does not fit 32 bits, hence two different texts.
  const std::vector<Case> cases = {
      {"", 400, "Missing path."},
      {"action=info&path=", 400, "Missing path."},
      {"action=getcount", 400, "Missing path."},
      {"path=/a.png", 400, "Bad request, unknown action: "},
      {"path=/a.png&action=", 400, "Bad request, unknown action: "},
      {"path=/a.png&action=Info", 400, "Bad request, unknown action: "},
      {"path=/a.png&action=info&subimage=x", 400, "Invalid number for \"subimage\": x"},
      {"path=/a.png&action=info&miplevel=99999999999", 400,
       "Number out of range for \"miplevel\": 99999999999"},
      {"path=/a%zz.png&action=info", 400, ""},  // the decoder's own text
      {"path=/a.png&action=supports", 400, "Missing features."},
  };
  for (const auto& c : cases) {
    const Reply r = get(c.query);
    EXPECT_EQ(r.status, c.status) << c.query;
    if (!c.reason.empty()) {
      EXPECT_EQ(r.reason, c.reason) << c.query;
      // The reason is sent twice, as the status text and in this header, and the two must stay
      // equal.
      EXPECT_EQ(r.header("x-status-error"), c.reason) << c.query;
    } else {
      EXPECT_NE(r.reason.find("URI"), std::string::npos) << r.reason;
    }
    // A refusal must still go through the connection's calls in a valid way, which the recording
    // connection keeps track of.
    EXPECT_EQ(r.connection->protocolErrors(), "") << c.query;
  }
  // The log is not reset inside the loop, so this one check covers all the cases: each was refused
  // before the library was called.
  EXPECT_EQ(fake.calls(), "");
}

TEST_F(GetImageTest, CancelledRequestIsAnsweredWithoutTheCodec) {
  FakeRequest request("GET", kUrl + "?action=info&path=/a.png");
  request.cancel();
  pel::test::RecordingConnection connection;
  // The handler still returns true for a cancelled request: it counts as handled, and no HTTP
  // status is set, as the 0 below shows.
  EXPECT_TRUE(handler.handleGet(&request, &connection));
  EXPECT_EQ(connection.status, 0);
  const Reply r = endpoint::get(handler, request);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.reason, "request is cancelled");
  EXPECT_EQ(fake.calls(), "");
}

TEST_F(GetImageTest, QueryValuesReachTheCodecAsDecoded) {
  fake.script("c_get_image_info", 1, "{}");
  fake.script("c_read_image_rgba", 1, "px");
  fake.script("c_get_image_count", 2);
  struct Case {
    std::string query;
    std::string call;
  };
  // Worked bytes for the escaped names: %EE%BF%BF is U+EFFF, which is U+EF00 + 0xFF, so the codec
  // gets the single byte 0xFF. %EF%BF%BD is a genuine U+FFFD and passes as its own three bytes. In
  // the getdata rows, "abc" for width and an empty fixorientation fall back to the defaults 0 and
  // 1 instead of being refused.
  const std::vector<Case> cases = {
      // "+" is a blank; a plus of the path arrives percent-encoded.
      {"action=info&path=/a+b.png", "c_get_image_info path=\"/a b.png\" subimage=0 miplevel=0"},
      {"action=info&path=/a%2Bb.png", "c_get_image_info path=\"/a+b.png\" subimage=0 miplevel=0"},
      // The frame takes the last of a name, the actions' own parameters the first.
      {"action=info&action=getcount&path=/a.png", "c_get_image_count path=\"/a.png\""},
      {"action=info&path=/a.png&subimage=1&subimage=2",
       "c_get_image_info path=\"/a.png\" subimage=2 miplevel=0"},
      {"action=getdata&path=/a.png&subimage=1&subimage=2",
       "c_read_image_rgba path=\"/a.png\" subimage=1 miplevel=0 width=0 height=0 "
       "fixOrientation=1"},
      // "2x" reads as 2 for the frame and the actions alike.
      {"action=info&path=/a.png&subimage=2x&miplevel=+1",
       "c_get_image_info path=\"/a.png\" subimage=2 miplevel=1"},
      {"action=getdata&path=/a.png&subimage=2x&miplevel=3&width=640&height=480&fixorientation=0",
       "c_read_image_rgba path=\"/a.png\" subimage=2 miplevel=3 width=640 height=480 "
       "fixOrientation=0"},
      {"action=getdata&path=/a.png&width=abc&fixorientation=",
       "c_read_image_rgba path=\"/a.png\" subimage=0 miplevel=0 width=0 height=0 "
       "fixOrientation=1"},
      // A name that is no UTF-8 travels as its page text, each stray byte b as U+EF00 + b: the
      // codec gets the bytes, never the name's twin with U+FFFD.
      {"action=info&path=/x%EE%BF%BF.png", "c_get_image_info path=\"/x\xFF.png\" subimage=0 miplevel=0"},
      {"action=info&path=/x%EF%BF%BD.png",
       "c_get_image_info path=\"/x\xEF\xBF\xBD.png\" subimage=0 miplevel=0"},
  };
  for (const auto& c : cases) {
    // Each case starts with an empty log, so a call left by the case before cannot satisfy this
    // one; the answers are scripted again after it.
    fake.reset();
    fake.script("c_get_image_info", 1, "{}");
    fake.script("c_read_image_rgba", 1, "px");
    fake.script("c_get_image_count", 2);
    const Reply r = get(c.query);
    EXPECT_EQ(r.status, 200) << c.query << " " << r.reason;
    // The call of the action's export (a read's comes after the picture's info, read for the
    // memory it takes).
    const std::string calls = fake.calls();
    // The export's name is the text before the first blank of the expected call, so the table
    // needs no separate column for it.
    const std::string name = c.call.substr(0, c.call.find(' '));
    // Searching from the end finds the action's own call when another precedes it. The added blank
    // keeps the name from matching inside a longer export name.
    const size_t at = calls.rfind(name + " ");
    // A missing call gives "" here instead of an out-of-range substr, so the failure shows the
    // expected text next to nothing. Otherwise the line is cut just before its newline.
    EXPECT_EQ(at == std::string::npos ? "" : calls.substr(at, calls.find('\n', at) - at), c.call)
        << c.query;
  }
}

// The codec's JSON is answered byte for byte, without being parsed and printed again, which could
// change the order of its keys.
TEST_F(GetImageTest, SupportsHandsTheReadingFlagAndPassesTheTextThrough) {
  const std::string answer = R"({"format":"tiff","reading":true,"multiimage":true})";
  struct Case {
    std::string output;
    int reading;
  };
  // "reading" is 1 unless "output" reads as a number other than zero. Missing, "0" and the
  // unreadable "abc" all count as zero, while -3 is not zero and so asks about writing.
  for (const Case& c : std::vector<Case>{{"", 1}, {"&output=0", 1}, {"&output=abc", 1},
                                         {"&output=1", 0}, {"&output=-3", 0}}) {
    fake.reset();
    fake.script("c_check_format_supports", 1, answer);
    const Reply r = get("action=supports&path=/x.tif&features=multiimage,alpha" + c.output);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.type, "application/json");
    EXPECT_EQ(r.body, answer);
    // The whole log is compared, so the text must have been given back exactly once, after the
    // check and before the reply is looked at.
    EXPECT_EQ(fake.calls(), "c_check_format_supports path=\"/x.tif\" features=\"multiimage,alpha\" "
                            "reading=" + std::to_string(c.reading) + "\nc_free_resource\n")
        << c.output;
  }
  EXPECT_EQ(fake.outstanding(), 0);
}

TEST_F(GetImageTest, GetdataHandsTheCodecsBufferOverAndGivesItBackOnce) {
  // A connection that keeps whole bodies, as the engine's does until the last byte is sent.
  class Keeping : public pel::test::RecordingConnection, public http::HttpBodyTaker {
   public:
    // Returning true tells the handler that the body now belongs to the connection, so it must not
    // be sent through write as well. The shared pointer keeps the codec's buffer alive from here
    // on.
    bool takeBody(std::shared_ptr<const http::HttpBodyBuffer> whole) override {
      kept = std::move(whole);
      return true;
    }
    // Once the handler has returned, this is the last owner of the buffer; clearing it is what
    // releases the codec's memory.
    std::shared_ptr<const http::HttpBodyBuffer> kept;
  };
  const std::string pixels("\x10\x20\x30\x40\x50\x60\x70\x80", 8);
  fake.script("c_read_image_rgba", 1, pixels);
  Keeping connection;
  {
    // The request lives only in this inner block, so the kept body has to stay valid after the
    // request is gone.
    FakeRequest request("GET", kUrl + "?action=getdata&path=/a.png");
    EXPECT_TRUE(handler.handleGet(&request, &connection));
  }
  EXPECT_EQ(connection.status, 200);
  // The length comes from the buffer's size, as no bytes pass through write from which it could be
  // counted.
  EXPECT_EQ(connection.header("Content-Length"), "8");
  EXPECT_EQ(connection.writes, 0u) << "nothing copied through write";
  ASSERT_TRUE(connection.kept);
  EXPECT_EQ(std::string(connection.kept->data(), connection.kept->size()), pixels);
  // One buffer is still out while the connection holds the body. Had the handler copied the pixels
  // and freed the original, this would be 0 already.
  EXPECT_EQ(fake.outstanding(), 1) << "the codec's own buffer travels";
  connection.kept.reset();
  EXPECT_EQ(fake.outstanding(), 0);
}

TEST_F(GetImageTest, ReadActionsAnswerTheCodecsBytesOrItsError) {
  const std::string info = R"({"format":"png","width":2})";
  // The length is given because the second byte is NUL; a plain C string would stop after one
  // byte, and the test would miss a body cut short there.
  const std::string pixels("\x01\x00\x02\xff", 4);
  fake.script("c_get_image_info", 1, info);
  fake.script("c_read_image_rgba", 1, pixels);
  fake.script("c_get_image_count", 0);

  Reply r = get("action=info&path=/a.png");
  EXPECT_EQ(r.status, 200);
  // The info is JSON but goes out as text/plain, unlike the answers of supports and getcount,
  // which are application/json.
  EXPECT_EQ(r.type, "text/plain");
  EXPECT_EQ(r.body, info);
  r = get("action=getdata&path=/a.png");
  EXPECT_EQ(r.type, "application/octet-stream");
  EXPECT_EQ(r.body, pixels);
  // The count is not checked: 0 and negative numbers are answered like any other.
  r = get("action=getcount&path=/unreadable.png");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.type, "application/json");
  EXPECT_EQ(r.body, "0");
  fake.script("c_get_image_count", -4);
  EXPECT_EQ(get("action=getcount&path=/a.png").body, "-4");
  EXPECT_EQ(fake.outstanding(), 0);

  struct Case {
    std::string action, export_, reason;
  };
  // The first field is pasted in after "action=", so the supports row can bring its required
  // "features" along with it. Without that it would be refused with 400 before reaching the codec.
  for (const Case& c : std::vector<Case>{
           {"info", "c_get_image_info", "Failed to get image info: no such file"},
           {"supports&features=alpha", "c_check_format_supports",
            "Failed to check features: no such file"},
           {"getdata", "c_read_image_rgba", "Failed to read image data. Error: no such file"}}) {
    fake.script(c.export_, 0, "", "no such file");
    r = get("action=" + c.action + "&path=/a.png");
    // A codec failure on these GET actions is 420, apart from the 400 of a bad request. The POST
    // actions output and encode answer 500 for the same kind of failure.
    EXPECT_EQ(r.status, 420);
    EXPECT_EQ(r.reason, c.reason);
    EXPECT_EQ(r.body, c.reason);  // the message also travels as the text body
  }
}

// The viewer asks again for the picture it walks back to: the info of a file that has not changed
// since is answered from what the codec said of it; a changed file, or another image of it, is
// asked of the codec.
TEST_F(GetImageTest, AnUnchangedFilesInfoIsAskedOfTheCodecOnce) {
  // The file has to exist, since whether it changed is judged from the file on disk. The process
  // id in its name keeps parallel runs from rewriting each other's file.
  const std::string path = ::testing::TempDir() + "getimage-kept-" + std::to_string(::getpid()) + ".png";
  std::ofstream(path) << "pixels";
  const std::string told = R"({"format":"png","width":4,"height":3})";
  // Counts over the whole log, which keeps growing during the test; the expected numbers 1, 2 and
  // 3 are therefore running totals.
  auto infoCalls = [&] {
    const std::string calls = fake.calls();
    size_t n = 0;
    for (size_t at = calls.find("c_get_image_info"); at != std::string::npos;
         at = calls.find("c_get_image_info", at + 1))
      ++n;
    return n;
  };
  fake.script("c_get_image_info", 1, told);
  EXPECT_EQ(get("action=info&path=" + path).body, told);
  EXPECT_EQ(get("action=info&path=" + path).body, told);
  EXPECT_EQ(infoCalls(), 1u);

  // A different answer is scripted, so the reply shows where it came from: width 5 can only be the
  // codec's new answer for image 1, not the kept width 4 of image 0.
  fake.script("c_get_image_info", 1, R"({"format":"png","width":5,"height":3})");
  Reply r = get("action=info&path=" + path + "&subimage=1");
  EXPECT_EQ(r.body, R"({"format":"png","width":5,"height":3})");
  EXPECT_EQ(infoCalls(), 2u);

  // The new text is 12 bytes instead of 6, so the change shows in the size even when both writes
  // fall within one tick of the file clock. The temporary stream closes at the end of the
  // statement, before the next request looks at the file.
  std::ofstream(path) << "other pixels";
  const std::string now = R"({"format":"png","width":6,"height":3})";
  fake.script("c_get_image_info", 1, now);
  EXPECT_EQ(get("action=info&path=" + path).body, now);
  EXPECT_EQ(get("action=info&path=" + path).body, now);
  // Two requests after the change add one call: the new info replaces the kept one and then serves
  // the repeat.
  EXPECT_EQ(infoCalls(), 3u);
  std::remove(path.c_str());
}

// --- the POST frame and the option rule ---------------------------------------------------------

TEST_F(GetImageTest, PostFrameRejectsBadOptions) {
  FakeRequest noHeader("POST", kUrl);
  noHeader.withBody("abc");
  pel::test::RecordingConnection connection;
  // The same request goes through the bare handler first, to check its return value and the
  // connection's rules, and then through the helper, which collects the reason.
  EXPECT_TRUE(handler.handlePost(&noHeader, &connection));
  EXPECT_EQ(connection.status, 400);
  EXPECT_EQ(connection.protocolErrors(), "");
  Reply r = postRequest(noHeader);
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.reason, "Bad request, missing zrk-image-options");
  // Without options there is nothing the body could belong to, so it is refused with the body
  // unread.
  EXPECT_TRUE(noHeader.readSizes.empty());

  // Valid JSON sent without base64. The header is decoded before it is parsed, so what reaches the
  // parser is no JSON, and the parser's own error becomes the reason.
  FakeRequest plain("POST", kUrl);
  plain.withHeader("zrk-image-options", R"({"action":"cancel","jid":"j"})");
  r = postRequest(plain);
  EXPECT_EQ(r.status, 400);
  EXPECT_NE(r.reason.find("parse_error"), std::string::npos) << r.reason;

  FakeRequest cancelled("POST", kUrl);
  cancelled.withHeader("zrk-image-options", endpoint::options({{"action", "cancel"}}));
  cancelled.cancel();
  r = postRequest(cancelled);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.reason, "request is cancelled");

  // An array, a number as action, no action, wrong letter case and an empty name are all answered
  // alike. In particular, options that are no object must not make the lookup of "action" throw
  // its way out of the handler.
  for (const json& options : {json::array({"output"}), json{{"action", 3}}, json{{"path", "/a"}},
                              json{{"action", "Output"}}, json{{"action", ""}}}) {
    r = post(options);
    EXPECT_EQ(r.status, 400) << options;
    EXPECT_EQ(r.reason, "Bad request, unknown action") << options;
  }
  EXPECT_EQ(fake.calls(), "");
}

// Every option that names a file is one of the listed keys, read once by the frame: a NUL or a
// FIFO under any of them is refused by the key's name before any action runs, whatever the action.
TEST_F(GetImageTest, EveryPathKeyIsCheckedBeforeTheAction) {
  const std::string dir = ::testing::TempDir() + "getimage-paths-" + std::to_string(::getpid());
  std::filesystem::create_directories(dir);
  const std::string fifo = dir + "/pipe";
  // Opening a FIFO for reading blocks until a writer appears, and none does here. It must
  // therefore be refused by its file type before anything opens it, or the test would hang.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // The list is spelled out so that a key added to or taken from PostPaths makes this test fail
  // and gets looked at here too.
  ASSERT_EQ(std::vector<std::string>(PostPaths::kKeys.begin(), PostPaths::kKeys.end()),
            (std::vector<std::string>{"path", "src", "dst", "source", "dest"}));
  for (const char* key : PostPaths::kKeys) {
    for (const char* action : {"convert", "transform", "output", "open", "save_indexed_png"}) {
      // Holds all five keys for every action, including those an action has no use for. It is
      // never posted as it is: each pass spoils one key of a copy.
      const json good = {{"action", action}, {"src", "/a.png"}, {"dst", "/b.png"},
                         {"source", "/a.png"}, {"dest", "/b.png"}, {"path", "/b.png"}};
      json cut = good;
      // The 11 bytes are "/a.png", one NUL and ".txt". Read as a C string it would name "/a.png",
      // another file than the full text says.
      cut[key] = std::string("/a.png\0.txt", 11);
      Reply r = post(cut);
      EXPECT_EQ(r.status, 400) << key << " " << action;
      EXPECT_EQ(r.reason, std::string("Invalid ") + key + ": it holds a NUL character.") << key;
      json piped = good;
      piped[key] = fifo;
      r = post(piped);
      EXPECT_EQ(r.status, 400) << key << " " << action;
      // The reason names the option, not the file, so the path itself is not repeated in the
      // reply.
      EXPECT_EQ(r.reason, std::string("Not a regular file: ") + key + ".") << key;
    }
  }
  EXPECT_EQ(fake.calls(), "");
  // A text that is no path still may not be cut short.
  const Reply r = post({{"action", "cancel"}, {"jid", std::string("j\0k", 3)}});
  EXPECT_EQ(r.reason, "Invalid jid: it holds a NUL character.");
  std::filesystem::remove_all(dir);
}

TEST_F(GetImageTest, OutputReadsItsOptionsByKind) {
  fake.script("c_output_image", 1);
  struct Case {
    json options;
    std::string body;
    int status;
    std::string reason;
    std::string call;  // the codec call, empty for none
  };
  const std::string four = "abcd";
  // A "length" that is text or 0 and a "spec" that is no string count as missing. 4.9 is cut to 4
  // and then matches the four bytes sent. An object as config is printed compactly with sorted
  // keys, as nlohmann::json stores them, so b, a becomes a, b. A string passes unchanged, and any
  // other kind, like 5, gives an empty config. A missing path reaches the codec as "".
  const std::vector<Case> cases = {
      {{{"spec", "{}"}, {"length", "4"}}, four, 400, "Bad request, missing spec or length.", ""},
      {{{"spec", "{}"}, {"length", 0}}, four, 400, "Bad request, missing spec or length.", ""},
      {{{"spec", 7}, {"length", 4}}, four, 400, "Bad request, missing spec or length.", ""},
      {{{"spec", "{}"}, {"length", 4}, {"path", "/o.png"}}, "abc", 400, "Data length mismatch.",
       ""},
      {{{"spec", "{}"}, {"length", 4}, {"path", "/o.png"}}, "abcde", 400,
       "Data length mismatch.", ""},
      {{{"spec", "S"}, {"length", 4.9}, {"path", "/o.png"}, {"config", {{"b", 1}, {"a", "x"}}}},
       four, 200, "OK.",
       "c_output_image path=\"/o.png\" spec=\"S\" length=4 config=\"{\"a\":\"x\",\"b\":1}\""},
      {{{"spec", "S"}, {"length", 4}, {"config", 5}}, four, 200, "OK.",
       "c_output_image path=\"\" spec=\"S\" length=4 config=\"\""},
      {{{"spec", "S"}, {"length", 4}, {"config", "q=1"}}, four, 200, "OK.",
       "c_output_image path=\"\" spec=\"S\" length=4 config=\"q=1\""},
  };
  for (const auto& c : cases) {
    fake.reset();
    fake.script("c_output_image", 1);
    json options = c.options;
    options["action"] = "output";
    const Reply r = post(options, {c.body});
    EXPECT_EQ(r.status, c.status) << options;
    EXPECT_EQ(r.message, c.reason) << options;
    const std::string calls = fake.calls();
    // The log ends a call with a newline, which is cut off here. A second call would leave extra
    // text and fail the comparison, so this also proves there was at most one.
    EXPECT_EQ(calls.substr(0, calls.empty() ? 0 : calls.size() - 1), c.call) << options;
  }
  // A "config" nested so deep that printing it for the codec overran the stack is refused whole;
  // 512 levels in all still pass. (Written as text: the test's own JSON values would recurse.)
  for (const size_t depth : {size_t(510), size_t(100000)}) {
    SCOPED_TRACE(depth);
    fake.reset();
    fake.script("c_output_image", 1);
    const std::string config = std::string(depth, '[') + std::string(depth, ']');
    std::string header;
    for (char c : Vesk::base64Encode(R"({"action":"output","spec":"S","length":4,"config":{"a":)" + config + "}}")) {
      // The encoder may break its output into lines, and a header value cannot hold line breaks,
      // so both break characters are dropped.
      if (c != '\n' && c != '\r') header += c;
    }
    FakeRequest request("POST", kUrl);
    // The body matches "length":4, so that at depth 510 nothing but the nesting could cause a
    // refusal.
    request.withHeader("zrk-image-options", header).withBody(four);
    const Reply deep = postRequest(request);
    if (depth == 510) {
      EXPECT_EQ(deep.status, 200) << deep.reason;
      EXPECT_NE(fake.calls(), "");
    } else {
      EXPECT_EQ(deep.status, 400);
      EXPECT_EQ(deep.reason, "Bad request, options nested deeper than 512 levels");
      // The depth is checked while the options are read, so the codec is not reached at all.
      EXPECT_EQ(fake.calls(), "");
    }
  }
  fake.reset();
  fake.script("c_output_image", 0, "", "disk full");
  const Reply r = post({{"action", "output"}, {"spec", "S"}, {"length", 4}}, {four});
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.reason, "Failed to output image: disk full");
}

TEST_F(GetImageTest, BodyIsReadInPiecesAndNotPastItsLength) {
  fake.script("c_output_image", 1);
  const json options = {{"action", "output"}, {"spec", "S"}, {"length", 16384}};
  // Exactly 16384 bytes: two reads, the second one empty.
  FakeRequest exact("POST", kUrl);
  exact.withHeader("zrk-image-options", endpoint::options(options))
      .withBody(std::string(16384, 'x'));
  EXPECT_EQ(postRequest(exact).status, 200);
  // The first read came back full, so the end is not known yet; only the second, empty one shows
  // it. A body whose size is a multiple of 16384 costs one read more for that reason.
  EXPECT_EQ(exact.readSizes, (std::vector<size_t>{16384, 16384}));

  // A short piece ends the body even when more would follow.
  FakeRequest shortPiece("POST", kUrl);
  shortPiece.withHeader("zrk-image-options", endpoint::options(options))
      .withBodyPieces({std::string(100, 'x'), std::string(16284, 'y')});
  EXPECT_EQ(postRequest(shortPiece).reason, "Data length mismatch.");
  // The two pieces add up to the 16384 bytes announced, yet the reply is a mismatch: only the
  // first 100 were read.
  EXPECT_EQ(shortPiece.readSizes.size(), 1u);

  // A body that passes its length is not read further.
  FakeRequest tooLong("POST", kUrl);
  tooLong.withHeader("zrk-image-options",
                     endpoint::options({{"action", "output"}, {"spec", "S"}, {"length", 10}}))
      .withBody(std::string(16384 * 8, 'x'));
  EXPECT_EQ(postRequest(tooLong).reason, "Data length mismatch.");
  // The first piece of 16384 bytes is already past the 10 announced, so the remaining seven pieces
  // are not fetched.
  EXPECT_EQ(tooLong.readSizes.size(), 1u);

  // A length beyond what the codec can take, or no unsigned 64-bit number at all, is refused
  // before any read.
  const std::string optionsHeader = "zrk-image-options";
  for (const char* action : {"output", "encode", "write"}) {
    // 2147483648 is a valid unsigned number but one more than a 32-bit int holds, so it is too
    // large. -1 and 1e20 do not fit an unsigned 64-bit number, whose top is about 1.8e19, so they
    // are out of range.
    for (const auto& [length, reason] :
         std::vector<std::pair<json, std::string>>{
             {json(uint64_t(INT32_MAX) + 1), "Data too large."},
             {json(-1), "Number out of range: \"length\""},
             {json(1e20), "Number out of range: \"length\""}}) {
      // Carries what any of the three actions requires, so only the length can be at fault. The
      // handle "h" was never opened, yet write reports the length: that check comes before the
      // handle is looked up.
      const std::string options =
          endpoint::options({{"action", action}, {"spec", "S"}, {"extension", "png"},
                             {"handle", "h"}, {"specxml", "S"}, {"length", length}});
      FakeRequest huge("POST", kUrl);
      huge.withHeader(optionsHeader, options).withBody("abc");
      const Reply r = postRequest(huge);
      EXPECT_EQ(r.status, 400) << action << " " << length;
      EXPECT_EQ(r.reason, reason) << action << " " << length;
      EXPECT_TRUE(huge.readSizes.empty()) << action;
    }
  }
}

TEST_F(GetImageTest, EncodeAnswersTheEncodedBytes) {
  // Only the extension is missing; the reason lists all three required options whichever one is
  // absent.
  Reply r = post({{"action", "encode"}, {"spec", "S"}, {"length", 3}}, {"abc"});
  EXPECT_EQ(r.reason, "Bad request, missing spec or length or extension.");
  // The bytes include line breaks and one that is no valid UTF-8 start, so the reply must carry
  // them untouched as binary.
  const std::string png("\x89PNG\r\n\x1a\n", 8);
  fake.script("c_encode_image", 1, png);
  r = post({{"action", "encode"}, {"spec", "S"}, {"extension", "png"}, {"length", 3}}, {"abc"});
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.type, "application/octet-stream");
  EXPECT_EQ(r.body, png);
  // The encoded bytes were the codec's memory and have been given back once the reply is complete.
  EXPECT_EQ(fake.outstanding(), 0);
  fake.script("c_encode_image", 0, "", "bad spec");
  r = post({{"action", "encode"}, {"spec", "S"}, {"extension", "png"}, {"length", 3}}, {"abc"});
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.reason, "Failed to encode image: bad spec");
}

TEST_F(GetImageTest, SaveIndexedPngChecksInOrderAndReadsTheStore) {
  // Two colours of three bytes each. The last argument true makes the entry good for one read,
  // which the checks below use to tell whether a request has read it.
  const std::string palette = zrk::SharedDataStore::write("\0\0\0\xff\xff\xff", 6, true);
  // One index byte for each pixel of the 2 by 2 picture, each below the two colours of the
  // palette.
  const std::string pixels = zrk::SharedDataStore::write("\0\1\1\0", 4, true);
  const json good = {{"action", "save_indexed_png"}, {"dst", "/p.png"}, {"width", 2},
                     {"height", 2}, {"colors", 2}, {"duid", pixels}, {"puid", palette}};
  // The patch overwrites single keys of the good options, so a row shows just what it breaks.
  struct Case {
    json patch;
    std::string reason;
  };
  // The first row breaks both dst and colors and gets the dst text, which fixes their order. A
  // width given as text and a height of 2147483648 are invalid numbers, while a negative width
  // already fails when read as unsigned and gets another text. None of these rows may touch the
  // store, since both entries can be read only once.
  for (const Case& c : std::vector<Case>{
           {{{"dst", ""}, {"colors", 0}}, "missing dst path"},
           {{{"colors", 0}}, "invalid number values"},
           {{{"width", "2"}}, "invalid number values"},
           {{{"height", uint64_t(INT32_MAX) + 1}}, "invalid number values"},
           {{{"width", -2}}, "Number out of range: \"width\""},
           {{{"duid", ""}}, "missing data uid"},
       }) {
    json options = good;
    options.update(c.patch);
    const Reply r = post(options);
    EXPECT_EQ(r.status, 400) << c.patch;
    EXPECT_EQ(r.reason, c.reason) << c.patch;
  }
  EXPECT_EQ(fake.calls(), "");

  // A palette id the store lacks: the pixel entry is not read (still there afterwards).
  json options = good;
  options["puid"] = "no-such-id";
  // The palette is looked up before the pixels, so a failure here leaves the pixel entry in place
  // for the successful lookup further down.
  EXPECT_EQ(post(options).reason, "missing palette data");
  std::string out;
  // A pixel id the store lacks: the palette entry, stored for one read, is gone.
  options = good;
  options["duid"] = "no-such-id";
  // That the pixels are reported, and not the palette, shows that the palette entry outlived all
  // the refusals above and was first read by this request.
  EXPECT_EQ(post(options).reason, "missing pixels data");
  EXPECT_FALSE(zrk::SharedDataStore::read(palette, out));

  // Stored with false, so it stays after a read: both of the following requests use this same id.
  const std::string palette2 = zrk::SharedDataStore::write("\0\0\0\xff\xff\xff", 6, false);
  options = good;
  options["puid"] = palette2;
  fake.script("c_write_indexed_png_file", 0, "", "index out of range");
  Reply r = post(options);
  EXPECT_EQ(r.status, 200);
  // A failed write is still a 200 with the body "false". Unlike transform, this action sends no
  // X-Error-Reason, so the codec's text does not reach the page.
  EXPECT_EQ(r.body, "false");
  EXPECT_EQ(r.header("X-Error-Reason"), "");
  // The pixel length of 4 comes from the one-read entry of the start, which proves that no earlier
  // request had read it.
  EXPECT_EQ(fake.calls(),
            "c_write_indexed_png_file dst=\"/p.png\" width=2 height=2 colors=2 palette=set "
            "paletteLength=6 pixels=set pixelLength=4\n");

  fake.script("c_write_indexed_png_file", 1);
  // The request before has used up the pixel entry, so the second write needs a new one; the
  // palette is still there.
  options["duid"] = zrk::SharedDataStore::write("\0\1\1\0", 4, false);
  r = post(options);
  EXPECT_EQ(r.body, "true");
  EXPECT_EQ(r.type, "application/json");
}

TEST_F(GetImageTest, TransformAndOrientationAnswerABooleanAndTheReason) {
  Reply r = post({{"action", "transform"}, {"source", "/a.jpg"}});
  EXPECT_EQ(r.reason, "missing source or dest path");
  fake.script("c_transform", 0, "", "unknown transform 9");
  r = post({{"action", "transform"}, {"source", "/a.jpg"}, {"dest", "/b.jpg"}, {"transform", 9}});
  // The request itself succeeded, so the status is 200. Callers have to look at the body for the
  // outcome and at the header for the cause.
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "false");
  EXPECT_EQ(r.header("X-Error-Reason"), "unknown transform 9");
  fake.script("c_transform", 1);
  r = post({{"action", "transform"}, {"source", "/a.jpg"}, {"dest", "/b.jpg"}, {"transform", 1}});
  EXPECT_EQ(r.body, "true");
  EXPECT_EQ(r.header("X-Error-Reason"), "");

  // Zero, a number written as text and no value at all. The null only stands for leaving the key
  // out; it is not sent.
  for (const json& orientation : {json(0), json("6"), json(nullptr)}) {
    json options = {{"action", "modify_orientation"}, {"source", "/a.jpg"}};
    if (!orientation.is_null()) options["orientation"] = orientation;
    EXPECT_EQ(post(options).reason, "Invalid orientation value.") << orientation;
  }
  // 6 is a valid orientation, so the missing source is what remains to be reported.
  EXPECT_EQ(post({{"action", "modify_orientation"}, {"orientation", 6}}).reason,
            "missing source path");

  fake.reset();
  // Without a dest, or with an empty one, the file is changed in place by the JPEG export; with a
  // dest the general one writes a new file. Giving them opposite results shows by the reply alone
  // which was called.
  fake.script("c_modify_jpeg_orientation", 1);
  fake.script("c_modify_orientation", 0, "", "not an image\r\nX: y");
  EXPECT_EQ(post({{"action", "modify_orientation"}, {"orientation", 6}, {"source", "/a.jpg"},
                  {"dest", ""}})
                .body,
            "true");
  r = post({{"action", "modify_orientation"}, {"orientation", -2}, {"source", "/a.jpg"},
            {"dest", "/b.jpg"}});
  EXPECT_EQ(r.body, "false");
  // CR and LF each become a blank, hence two blanks. Left in, they would end the header line, and
  // "X: y" would be read as a header of its own.
  EXPECT_EQ(r.header("X-Error-Reason"), "not an image  X: y");
  // A rewrite into another file reads the picture's info first, for the memory it takes.
  EXPECT_EQ(fake.calls(),
            "c_modify_jpeg_orientation path=\"/a.jpg\" orientation=6\n"
            "c_get_image_info path=\"/a.jpg\" subimage=0 miplevel=0\n"
            "c_modify_orientation source=\"/a.jpg\" dest=\"/b.jpg\" orientation=-2\n");
}

// --- write handles -----------------------------------------------------------------------------

TEST_F(GetImageTest, WriteHandleLifecycle) {
  fake.script("c_open_image_forwrite", 1);
  fake.script("c_write_image_subimage", 1);
  fake.script("c_close_image_forwrite", 1);
  Reply r = post({{"action", "open"},
                  {"path", "/out.tif"},
                  {"subimages", 2},
                  {"specsxml", {"A", "B"}}});
  // Stops the test here on failure, as parsing the body of an error reply below would throw and
  // hide the real reason.
  ASSERT_EQ(r.status, 200) << r.reason;
  EXPECT_EQ(r.type, "application/json");
  const json answer = json::parse(r.body);
  ASSERT_EQ(answer.size(), 1u);
  const std::string id = answer.at("handle");
  // A handle from open has digits after its ten characters, unlike what makeHandleId alone
  // returns, which a later test checks.
  EXPECT_TRUE(handleShaped(id, true)) << id;

  for (int sub : {0, 1}) {
    r = post({{"action", "write"}, {"handle", id}, {"subimage", sub}, {"specxml", "S"},
              {"length", 3}},
             {"abc"});
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.message, "Subimage written successfully.");
    // On success no reason is handed to the connection, so the message must not be expected in the
    // status text.
    EXPECT_TRUE(r.connection->reasonIsNull);
  }
  r = post({{"action", "close"}, {"handle", id}});
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.message, "OK.");
  // The log is read before the requests on the closed handle, and shows one close after both
  // writes, with no further codec call in between.
  EXPECT_EQ(fake.calls(),
            "c_open_image_forwrite path=\"/out.tif\" subimages=2 specs=[\"A\",\"B\"]\n"
            "c_write_image_subimage handle=set subimage=0 spec=\"S\" length=3\n"
            "c_write_image_subimage handle=set subimage=1 spec=\"S\" length=3\n"
            "c_close_image_forwrite handle=set\n");

  r = post({{"action", "close"}, {"handle", id}});
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.reason, "Could not find handle.");
  // Sends a complete, matching body, because missing options and a wrong length are reported
  // before the handle is looked up. Write and close word the unknown handle differently, though
  // both answer 404.
  r = post({{"action", "write"}, {"handle", id}, {"specxml", "S"}, {"length", 3}}, {"abc"});
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.reason, "Handle not found.");
}

TEST_F(GetImageTest, OpenCountsStringSpecsAgainstSubimages) {
  fake.script("c_open_image_forwrite", 1);
  fake.script("c_close_image_forwrite", 1);
  // One string and one number: one spec, as "subimages" (1 when absent) wants.
  Reply r = post({{"action", "open"}, {"path", "/a.png"}, {"specsxml", json::array({"A", 5})}});
  ASSERT_EQ(r.status, 200);
  post({{"action", "close"}, {"handle", json::parse(r.body).at("handle")}});
  // Two specs against the default of one subimage. The missing path is not what gets reported, as
  // open does not require one.
  r = post({{"action", "open"}, {"specsxml", {"A", "B"}}});
  EXPECT_EQ(r.reason, "Subimages and specsxml mismatch.");
  // Zero subimages and no specs agree, so this reaches the codec and opens a handle. The id is not
  // read from the reply, which is why the test has to end with closeAll.
  r = post({{"action", "open"}, {"subimages", 0}});
  fake.script("c_open_image_forwrite", 0, "", "no writer");
  r = post({{"action", "open"}, {"specsxml", {"A"}}});
  EXPECT_EQ(r.status, 420);
  // The codec's "no writer" is left out of the reason, and the status is 420, where a failed write
  // or close gives 500 with the codec's text.
  EXPECT_EQ(r.reason, "Failed to open image for write.");
  // The mismatched request has no line here: the count is compared before the codec is called.
  EXPECT_EQ(fake.calls(),
            "c_open_image_forwrite path=\"/a.png\" subimages=1 specs=[\"A\"]\n"
            "c_close_image_forwrite handle=set\n"
            "c_open_image_forwrite path=\"\" subimages=0 specs=[]\n"
            "c_open_image_forwrite path=\"\" subimages=1 specs=[\"A\"]\n");
  // The handle table outlives the test, so what is left open here would show up in later tests.
  ImageWriteHandles::instance().closeAll();
}

TEST_F(GetImageTest, WriteReadsTheWholeBodyBeforeCheckingAndFailuresKeepOrDropTheHandle) {
  fake.script("c_open_image_forwrite", 1);
  const std::string id = json::parse(post({{"action", "open"}, {"specsxml", {"A"}}}).body)["handle"];

  // 20000 bytes take two reads, 16384 and then the remaining 3616, which is short and ends the
  // body. Both having happened shows the missing specxml was reported only afterwards.
  FakeRequest noSpec("POST", kUrl);
  noSpec.withHeader("zrk-image-options",
                    endpoint::options({{"action", "write"}, {"handle", id}, {"length", 20000}}))
      .withBody(std::string(20000, 'x'));
  Reply r = postRequest(noSpec);
  EXPECT_EQ(r.reason, "Missing specxml parameter.");
  EXPECT_EQ(noSpec.readSizes.size(), 2u);
  EXPECT_EQ(post({{"action", "write"}, {"specxml", "S"}, {"length", 1}}, {"x"}).reason,
            "Missing handle parameter.");
  EXPECT_EQ(post({{"action", "write"}, {"handle", id}, {"specxml", "S"}, {"length", 2}}, {"x"})
                .reason,
            "Data length mismatch.");
  EXPECT_EQ(post({{"action", "close"}}).reason, "Missing handle parameter.");

  // A failed write keeps the handle; a failed close has dropped it.
  fake.script("c_write_image_subimage", 0, "", "short data");
  // After a failed write the caller may try again or close; the close below still finds the
  // handle.
  r = post({{"action", "write"}, {"handle", id}, {"specxml", "S"}, {"length", 1}}, {"x"});
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.reason, "Failed to write subimage: short data");
  fake.script("c_close_image_forwrite", 0, "", "incomplete");
  r = post({{"action", "close"}, {"handle", id}});
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.reason, "Failed to close image write handle: incomplete");
  // The 404 proves the id was dropped although the codec reported a failure, so a failed close
  // cannot be repeated.
  EXPECT_EQ(post({{"action", "close"}, {"handle", id}}).status, 404);
}

TEST_F(GetImageTest, HandlesLeftOpenAreClosedAtTheEnd) {
  fake.script("c_open_image_forwrite", 1);
  fake.script("c_close_image_forwrite", 1);
  ImageWriteHandles& handles = ImageWriteHandles::instance();
  // Handles left by earlier tests are counted first, so the sums hold whatever order the tests run
  // in.
  const size_t before = handles.size();
  ASSERT_EQ(post({{"action", "open"}, {"specsxml", {"A"}}}).status, 200);
  ASSERT_EQ(post({{"action", "open"}, {"specsxml", {"A"}}}).status, 200);
  EXPECT_EQ(handles.size(), before + 2);
  // Closes every open handle through the codec and empties the table, including those whose ids
  // nobody kept.
  handles.closeAll();
  EXPECT_EQ(handles.size(), 0u);
  const std::string calls = fake.calls();
  size_t closes = 0;
  for (size_t at = calls.find("c_close_image_forwrite"); at != std::string::npos;
       at = calls.find("c_close_image_forwrite", at + 1)) {
    ++closes;
  }
  // The log was emptied at the start of the test, so it holds just the closes of closeAll: one for
  // each handle, none twice.
  EXPECT_EQ(closes, before + 2);
}

TEST_F(GetImageTest, HandleIdsAreTenAlphanumericsAndDistinct) {
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    const std::string id = makeHandleId();
    ASSERT_TRUE(handleShaped(id, false)) << id;
    seen.insert(id);
  }
  // Random ids could repeat in theory, so up to nine repeats among the 200 are let through; a
  // generator stuck on a few values still fails.
  EXPECT_GT(seen.size(), 190u);
}

// --- conversion jobs ---------------------------------------------------------------------------

TEST_F(GetImageTest, ConvertOptionRules) {
  fake.script("c_copy_image_to", 1);
  struct Case {
    json options;
    int status;
    std::string reason;
    std::string call;
  };
  // The first row lacks src and dst as well but gets the jid text, so the job rules come before
  // the paths. Only a cancelable conversion gets a callback, with the jid as its argument;
  // otherwise both are null. The config length is that of the printed text: {"quality":80} has 14
  // characters.
  const std::vector<Case> cases = {
      {{{"cancelable", true}}, 400, "\"jid\" is required if cancelable is true.", ""},
      {{{"src", "/a.png"}, {"cancelable", true}, {"jid", ""}}, 400,
       "\"jid\" is required if cancelable is true.", ""},
      {{{"src", "/a.png"}}, 400, "src and dst must be specified.", ""},
      // "true" as a string is not a boolean: no job, no jid needed.
      {{{"src", "/a.png"}, {"dst", "/b.jpg"}, {"cancelable", "true"}}, 200, "OK.",
       "c_copy_image_to src=\"/a.png\" dst=\"/b.jpg\" config=\"\" configLength=0 callback=null "
       "argument=null"},
      {{{"src", "/a.png"}, {"dst", "/b.jpg"}, {"config", {{"quality", 80}}}, {"cancelable", true},
        {"jid", "job-7"}},
       200, "OK.",
       "c_copy_image_to src=\"/a.png\" dst=\"/b.jpg\" config=\"{\"quality\":80}\" "
       "configLength=14 callback=set argument=\"job-7\""},
  };
  for (const auto& c : cases) {
    fake.reset();
    fake.script("c_copy_image_to", 1);
    json options = c.options;
    options["action"] = "convert";
    const Reply r = post(options);
    EXPECT_EQ(r.status, c.status) << options;
    EXPECT_EQ(r.message, c.reason) << options;
    // (Past the source's info, read for the memory the conversion takes.)
    std::string calls = fake.calls();
    // Removes the info line only when it is the first one, so a case without that call is compared
    // unchanged.
    if (calls.rfind("c_get_image_info ", 0) == 0) calls.erase(0, calls.find('\n') + 1);
    EXPECT_EQ(calls.substr(0, calls.empty() ? 0 : calls.size() - 1), c.call);
  }
  // The conversion has let go of its registry entry by the time the reply is there; one left
  // behind would keep the id, and any cancel of it, alive for the next job.
  EXPECT_EQ(ImageJobRegistry::count("job-7"), 0);
  // Paths in the options name the files' bytes, a name that is no UTF-8 escaped in them.
  fake.reset();
  fake.script("c_copy_image_to", 1);
  // The escapes are U+EFFF and U+EF80, which turn back into the bytes 0xFF and 0x80 in the two
  // names.
  EXPECT_EQ(post({{"action", "convert"}, {"src", "/x\xEE\xBF\xBF.png"}, {"dst", "/y\xEE\xBE\x80.webp"}})
                .status,
            200);
  EXPECT_NE(fake.calls().find("src=\"/x\xFF.png\" dst=\"/y\x80.webp\""), std::string::npos)
      << fake.calls();
  fake.script("c_copy_image_to", 0, "", "cannot write webp");
  const Reply r = post({{"action", "convert"}, {"src", "/a"}, {"dst", "/b"}});
  EXPECT_EQ(r.status, 500);
  // The codec's text is the whole reason here, without the prefix that output and encode put
  // before it.
  EXPECT_EQ(r.reason, "cannot write webp");
}

TEST_F(GetImageTest, CancelBeforeTheConversionChangesNothing) {
  Reply r = post({{"action", "cancel"}});
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.reason, "missing jid");
  // Cancelling an id that no job holds is answered as a success and leaves no mark that a later
  // job could pick up.
  r = post({{"action", "cancel"}, {"jid", "early"}});
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.message, "OK");
  fake.script("c_copy_image_to", 1);
  // Makes the fake ask the callback while it converts, so a cancel remembered from before would
  // end the conversion as "cancelled" instead of "OK.".
  fake.quitPolls(3);
  r = post({{"action", "convert"}, {"src", "/a"}, {"dst", "/b"}, {"cancelable", true},
            {"jid", "early"}});
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.message, "OK.");
}

TEST_F(GetImageTest, CancelFromAnotherThreadStopsTheConversion) {
  // mkdtemp writes the final name over the X characters, so this has to be a writable array and
  // not a pointer to a literal.
  char folder[] = "/tmp/getimage-log-XXXXXX";
  ASSERT_NE(mkdtemp(folder), nullptr);
  const std::string logPath = std::string(folder) + "/log.txt";
  zrk::configureLogging(logPath, 0, false, false);
  zrk::setLogLevel(3);
  fake.script("c_copy_image_to", 1);
  // 20000 polls with a pause of 1 ms between them last about 20 seconds or more, longer than the
  // 10 second wait below, so both conversions are still running when the cancel comes.
  fake.quitPolls(20000);
  fake.quitPauseMs(1);
  // The test holds an entry of its own under the id, so the flag can still be read once the
  // cancelled conversions have ended and let go of theirs.
  ImageJobRegistry::add("J");
  // A future from std::async waits for its thread when destroyed. Should an ASSERT below leave the
  // test early, the conversions still finish before the fixture they use is gone.
  auto conversion = std::async(std::launch::async, [&] {
    return post({{"action", "convert"}, {"src", "/a"}, {"dst", "/b"}, {"cancelable", true},
                 {"jid", "J"}});
  });
  auto second = std::async(std::launch::async, [&] {
    return post({{"action", "convert"}, {"src", "/c"}, {"dst", "/d"}, {"cancelable", true},
                 {"jid", "J"}});
  });
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // Waits for three holders of the id, the test and both conversions. Cancelling earlier could
  // miss a conversion that has not joined the entry yet; the deadline keeps a failure from hanging
  // the run.
  while (ImageJobRegistry::count("J") < 3 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_EQ(ImageJobRegistry::count("J"), 3);
  EXPECT_FALSE(shouldQuitCallback("J"));
  // One cancel stops both conversions, as they share the entry under "J" and with it the flag.
  EXPECT_EQ(post({{"action", "cancel"}, {"jid", "J"}}).message, "OK");
  EXPECT_TRUE(shouldQuitCallback("J"));
  const Reply first = conversion.get();
  const Reply other = second.get();
  EXPECT_EQ(first.status, 500);
  EXPECT_EQ(first.reason, "cancelled");
  EXPECT_EQ(other.reason, "cancelled");
  // Both conversions have removed their hold, also on the cancelled path, and the one left is the
  // test's own.
  EXPECT_EQ(ImageJobRegistry::count("J"), 1);
  ImageJobRegistry::remove("J");
  EXPECT_EQ(ImageJobRegistry::count("J"), 0);
  // Without an entry the callback answers false, so a finished id does not go on asking codecs to
  // quit.
  EXPECT_FALSE(shouldQuitCallback("J"));

  // The log is closed before the file is read, so that lines still waiting to be written are in
  // it.
  zrk::shutdownLogging();
  std::ifstream in(logPath);
  std::stringstream log;
  log << in.rdbuf();
  EXPECT_NE(log.str().find("it's true to quit"), std::string::npos) << log.str();
  std::filesystem::remove_all(folder);
}

TEST(ImageJobRegistryTest, EntriesAreSharedAndCounted) {
  // Nothing is created for an unknown id; otherwise the check below would see a flag that no job
  // owns.
  ImageJobRegistry::cancel("none");
  EXPECT_FALSE(ImageJobRegistry::isCancelled("none"));
  ImageJobRegistry::add("k");
  ImageJobRegistry::add("k");
  EXPECT_EQ(ImageJobRegistry::count("k"), 2);
  ImageJobRegistry::cancel("k");
  ImageJobRegistry::remove("k");
  // One of the two holders is gone, but the flag belongs to the entry and stays for the other.
  EXPECT_TRUE(ImageJobRegistry::isCancelled("k"));
  ImageJobRegistry::add("k");  // joins the flagged entry
  EXPECT_TRUE(ImageJobRegistry::isCancelled("k"));
  ImageJobRegistry::remove("k");
  ImageJobRegistry::remove("k");
  EXPECT_EQ(ImageJobRegistry::count("k"), 0);
  // The last remove drops the entry together with its flag, so a new job under the same id starts
  // without it.
  EXPECT_FALSE(ImageJobRegistry::isCancelled("k"));
  ImageJobRegistry::remove("k");  // an absent id is ignored
  EXPECT_EQ(ImageJobRegistry::count("k"), 0);
}

// --- registration and the plugin-queue claim ---------------------------------------------------

TEST(GetImageRegistration, ClaimsCancelsForThePluginQueue) {
  struct Case {
    std::string method, url;
    json options;
    bool claimed;
  };
  // The method and the path match in any letter case, and the query does not matter. The second
  // row has no jid and is claimed all the same: that fault is left for the action to answer.
  // Options that are an array, even one holding "cancel", are not claimed.
  const std::vector<Case> cases = {
      {"POST", kUrl, {{"action", "cancel"}, {"jid", "j"}}, true},
      {"post", "https://app.local/GetImage?x=1", {{"action", "cancel"}}, true},
      {"GET", kUrl, {{"action", "cancel"}}, false},
      {"POST", kUrl, {{"action", "convert"}}, false},
      {"POST", kUrl, json::array({"cancel"}), false},
      {"POST", "https://app.local/thumbnail", {{"action", "cancel"}}, false},
      {"POST", "https://app.local/plugin", {{"action", "cancel"}}, false},
  };
  for (const auto& c : cases) {
    FakeRequest request(c.method, c.url);
    request.withHeader("zrk-image-options", endpoint::options(c.options));
    EXPECT_EQ(http::HttpGetImageHandler::claimsCancel(request), c.claimed) << c.method << c.url;
  }
  FakeRequest plain("POST", kUrl);
  plain.withHeader("zrk-image-options", "{not base64 json");
  // A header that cannot be decoded gives a plain false, not an exception, so the request takes
  // the usual way and is refused there.
  EXPECT_FALSE(http::HttpGetImageHandler::claimsCancel(plain));

  FakeRequest cancel("POST", kUrl);
  cancel.withHeader("zrk-image-options", endpoint::options({{"action", "cancel"}}));
  // Counted first, as other handlers may be registered already. The exact sum below needs this
  // handler not to be among them yet.
  const size_t handlers = http::handlerList()->size();
  http::registerGetImageHandler();
  http::registerGetImageHandler();
  // Registering twice adds one entry, so a repeated call is harmless.
  EXPECT_EQ(http::handlerList()->size(), handlers + 1);
  EXPECT_STREQ(http::handlerList()->back()->className(), "HttpGetImageHandler");
  // Registration also installs the claim: the queue's general question now answers true for this
  // cancel without naming the handler.
  EXPECT_TRUE(http::isClaimedForPluginQueue(cancel));
  const auto large = http::largeContentPaths();
  // The path is listed in lower case and without host or query, as the consumers of the list will
  // see it.
  EXPECT_NE(std::find(large.begin(), large.end(), "/getimage"), large.end());
}

}  // namespace
