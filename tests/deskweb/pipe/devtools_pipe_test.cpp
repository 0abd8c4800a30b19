// What the browser writes reaches its reader whatever the strings in it hold: a message the JSON
// parser refuses never vanishes without the command or request it belongs to being answered.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "desk/web/base64.h"
#include "desk/web/devtools_pipe.h"

namespace {

using namespace std::chrono_literals;
using desk::web::devtools::json;
using desk::web::devtools::Pipe;
using desk::web::devtools::Reply;

// A pipe whose browser end is this fixture: what the program sends is read back, and what the
// "browser" writes goes to the reader thread.
class PipeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    ASSERT_TRUE(pipe_.init(error)) << error;
    ASSERT_EQ(::pipe2(toBrowser_, O_CLOEXEC), 0);
    ASSERT_EQ(::pipe2(fromBrowser_, O_CLOEXEC), 0);
    pipe_.attach(toBrowser_[1], fromBrowser_[0]);
    reader_ = std::thread([this] {
      pipe_.run([this](const std::string& method, const json& params, const std::string& session) {
        std::lock_guard lock(mutex_);
        events_.push_back({{"method", method}, {"params", params}, {"session", session}});
        cv_.notify_all();
      });
    });
  }
  void TearDown() override {
    pipe_.wake();
    reader_.join();
    for (int fd : {toBrowser_[0], fromBrowser_[1]}) ::close(fd);
  }
  void browserWrites(const std::string& message) {
    std::string text = message + '\0';
    ASSERT_EQ(::write(fromBrowser_[1], text.data(), text.size()), static_cast<ssize_t>(text.size()));
  }
  // The next message the program sent, parsed.
  json programSent() {
    std::string text;
    char c;
    while (::read(toBrowser_[0], &c, 1) == 1 && c != '\0') text += c;
    return json::parse(text);
  }
  bool waitEvents(size_t n) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, 10s, [&] { return events_.size() >= n; });
  }

  Pipe pipe_;
  int toBrowser_[2] = {-1, -1};
  int fromBrowser_[2] = {-1, -1};
  std::thread reader_;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<json> events_;
};

TEST_F(PipeTest, AStringWithAnUnpairedSurrogateNeverLosesItsMessage) {
  // The body's bytes ED A0 80 (a lone surrogate's UTF-8-like form): the browser gives the text
  // copy with the escape the parser refuses, and the exact bytes in base64.
  const std::string body = std::string("A\xed\xa0\x80" "B", 5);
  struct Case {
    const char* name;
    std::string postData;
  } cases[] = {
      {"high alone", R"(A\ud800B)"},
      {"low alone", R"(A\udc00B)"},
      {"high at the end", R"(A\udbff)"},
      {"two highs", R"(\ud800\ud800\udc00)"},
      {"escaped backslash before", R"(\\ud800)"},
  };
  size_t n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    browserWrites(R"({"method":"Fetch.requestPaused","params":{"requestId":"r)" + std::to_string(n) +
                  R"(","request":{"url":"https://a/plugin","method":"POST","postData":")" + c.postData +
                  R"(","postDataEntries":[{"bytes":")" + desk::web::base64Encode(body) +
                  R"("}]}},"sessionId":"S"})");
    ASSERT_TRUE(waitEvents(++n));
    std::lock_guard lock(mutex_);
    const json& e = events_.back();
    EXPECT_EQ(e["method"], "Fetch.requestPaused");
    EXPECT_EQ(e["session"], "S");
    EXPECT_EQ(e["params"]["requestId"], "r" + std::to_string(n - 1));
    EXPECT_EQ(desk::web::base64Decode(e["params"]["request"]["postDataEntries"][0]["bytes"].get<std::string>()),
              body);
  }
  // Any other message with one (a page's string in a binding call) arrives with U+FFFD in its place;
  // a pair that belongs together stays the character it is.
  browserWrites(R"({"method":"Runtime.bindingCalled","params":{"payload":"s\ud800x\ud83d\ude00"},"sessionId":"S"})");
  ASSERT_TRUE(waitEvents(++n));
  std::lock_guard lock(mutex_);
  EXPECT_EQ(events_.back()["params"]["payload"], "s\xef\xbf\xbdx\xf0\x9f\x98\x80");
}

TEST_F(PipeTest, AMessageThatCannotBeReadFailsWhatItBelongsTo) {
  // A reply that does not parse fails its command instead of leaving it waiting.
  std::mutex m;
  std::condition_variable cv;
  bool answered = false;
  Reply got;
  std::string error;
  pipe_.send("X.y", json::object(), "", [&](const Reply& r) {
    std::lock_guard lock(m);
    answered = true;
    got.ok = r.ok;
    error = r.error;
    cv.notify_all();
  });
  const json sent = programSent();
  browserWrites(R"({"id":)" + std::to_string(sent["id"].get<int64_t>()) + R"(,"result":{"x":tru})");
  {
    std::unique_lock lock(m);
    ASSERT_TRUE(cv.wait_for(lock, 10s, [&] { return answered; }));
    EXPECT_FALSE(got.ok);
    EXPECT_FALSE(error.empty());
  }
  // A paused request that does not parse is failed, in its session.
  browserWrites(R"({"method":"Fetch.requestPaused","params":{"requestId":"interception-7","request":{"url":)"
                R"("x"[}},"sessionId":"S1"})");
  const json fail = programSent();
  EXPECT_EQ(fail["method"], "Fetch.failRequest");
  EXPECT_EQ(fail["params"]["requestId"], "interception-7");
  EXPECT_EQ(fail["sessionId"], "S1");
}

}  // namespace
