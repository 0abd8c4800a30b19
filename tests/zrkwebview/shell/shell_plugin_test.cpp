/*
 * Runs the shell plugin against real child processes and checks both roads by which a page hears
 * back. The direct reply of invoke says whether a command was accepted; results of "execute" and
 * events of "spawn" arrive separately as scripts, which a recording webview parses and keeps.
 * Tests therefore wait on that recorder, or poll for marker files, the process table and zombies,
 * before they assert. "open" is checked against recorded launches, and the UTF-8 decoder for child
 * output is fed directly at the end.
 */
#include "zrkwebview/http-plugins/shell/shell-plugin.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "desk/errors.h"
#include "desk/services/shell.h"
#include "desk/testing/test_services.h"
#include "support/child_processes.h"
#include "support/fake_webview.h"
#include "support/plugin_reply.h"
#include "zrkwebview/http-plugins/shell/utf8-stream.h"
#include "zrkwebview/http/http-responses.h"

namespace {

using nlohmann::json;
using namespace std::chrono_literals;
namespace stdfs = std::filesystem;

// What a page received: the callback, the order of a channel message (-1 for plain data) and
// the value.
struct Delivery {
  uint32_t callback = 0;
  long long order = -1;
  // Tells the events of a channel from the single plain result of "execute"; both are addressed by
  // a callback number.
  bool message = false;
  json data;
};

// A webview that takes every parked value as the page would and keeps it, in arrival order.
class RecordingWebview : public pel::test::FakeWebview {
 public:
  // The numbers are cut out of the script text: each marker is followed by digits, and stoul or
  // stoll stops at the first character that is no digit. The value itself is not in the script; it
  // is parked under the channel id and fetched from there.
  int evaluateScript(const std::string& script, zrk::EvalCompletion completion, bool flag) override {
    Delivery d;
    d.message = script.find("message: response") != std::string::npos;
    d.callback = static_cast<uint32_t>(std::stoul(after(script, "window['_' + ")));
    if (d.message) d.order = std::stoll(after(script, "id: "));
    json value;
    // When nothing is parked under the id, the delivery is still recorded, with null data.
    if (takeChannelData(static_cast<uint32_t>(std::stoul(after(script, "'zrk-channel-id': '"))), value, true)) {
      d.data = value;
    }
    {
      // The lock covers only the append, so a waiter woken by the notification, or a call made by
      // the base class, does not run into a mutex held here.
      std::lock_guard<std::mutex> lock(mutex_);
      deliveries_.push_back(std::move(d));
    }
    changed_.notify_all();
    return FakeWebview::evaluateScript(script, std::move(completion), flag);
  }

  std::vector<Delivery> deliveries() {
    // Returns a copy, so callers can walk it without the lock while more deliveries arrive.
    std::lock_guard<std::mutex> lock(mutex_);
    return deliveries_;
  }
  // Waits (up to 20 s) until `done` holds for the deliveries so far.
  template <typename Predicate>
  bool waitFor(Predicate done) {
    // `done` runs with the mutex held and must not call deliveries() or events(), which would lock
    // it a second time. It is tested before the first wait, so deliveries that came earlier count
    // too; after the timeout the result is false.
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, 20s, [&] { return done(deliveries_); });
  }
  // The events sent to a callback, in order.
  std::vector<json> events(uint32_t callback) {
    std::vector<json> out;
    for (const Delivery& d : deliveries()) {
      if (d.message && d.callback == callback) out.push_back(d.data);
    }
    return out;
  }
  bool waitForTermination(uint32_t callback) {
    return waitFor([callback](const std::vector<Delivery>& all) {
      for (const Delivery& d : all) {
        // json::value throws on anything but an object, so the messages on this callback have to
        // be objects.
        if (d.message && d.callback == callback && d.data.value("event", "") == "Terminated") {
          return true;
        }
      }
      return false;
    });
  }

 private:
  // Gives the rest of the script behind the marker: for "id: " in "id: 12, x" that is "12, x",
  // which parses as 12. A missing marker gives "0", so the number parsers yield 0 and do not
  // throw.
  static std::string after(const std::string& script, const std::string& marker) {
    const size_t at = script.find(marker);
    return at == std::string::npos ? std::string("0") : script.substr(at + marker.size());
  }

  // Guards deliveries_, which is written by evaluateScript while the test thread reads it.
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Delivery> deliveries_;
};

using Reply = pel::test::PluginReply;

using pel::test::noZombiesSoon;
using pel::test::zombieChildren;

// Waits until the pumps have taken every spawned child out of the table.
bool tableEmptySoon() {
  // At most 1000 looks 10 ms apart, about 10 s. The list is not tied to one plugin object, so a
  // child left running by an earlier test would keep it from emptying.
  for (int i = 0; i < 1000; ++i) {
    if (zrk::plugin::shell::spawnedProcessIds().empty()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

bool fileAppearsSoon(const std::string& path) {
  // Up to 2000 looks, about 20 s. Only the name is looked for, not the content.
  for (int i = 0; i < 2000; ++i) {
    if (stdfs::exists(path)) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

class ShellPluginTest : public ::testing::Test {
 protected:
  void SetUp() override {
    webview_ = std::make_shared<RecordingWebview>();
    char pattern[] = "/tmp/pel-shell-XXXXXX";
    // mkdtemp writes the final name over the X characters, so the pattern has to be a writable
    // array and not a string literal.
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    root_ = pattern;
  }
  void TearDown() override { stdfs::remove_all(root_); }

  Reply call(const std::string& command, const json& payload) {
    auto response = std::dynamic_pointer_cast<http::HttpResponse>(
        plugin_.invoke(command, webview_.get(), nullptr, nullptr, payload));
    return pel::test::replyOf(response);
  }

  // "execute" with a callback; returns the result the page got.
  json execute(json payload, uint32_t handler) {
    payload["handler"] = handler;
    const Reply reply = call("execute", payload);
    EXPECT_EQ(reply.status, 200) << reply.message;
    // "true" only says that the program was started; its exit code and output follow as a plain
    // delivery.
    EXPECT_EQ(reply.body, "true");
    EXPECT_TRUE(webview_->waitFor([handler](const std::vector<Delivery>& all) {
      for (const Delivery& d : all) {
        if (!d.message && d.callback == handler) return true;
      }
      return false;
    }));
    // The first plain delivery for the number is returned, so each call within a test needs a
    // handler number of its own, or it would get an earlier result again.
    for (const Delivery& d : webview_->deliveries()) {
      if (!d.message && d.callback == handler) return d.data;
    }
    // Reached only when nothing arrived in time.
    return json();
  }

  // "spawn" of /bin/sh -c script on the callback; returns the pid.
  uint32_t spawn(const std::string& script, uint32_t callback) {
    const Reply reply = call("spawn", json{{"program", "/bin/sh"},
                                           {"args", {"-c", script}},
                                           {"onEvent", "__channel__:" + std::to_string(callback)}});
    EXPECT_EQ(reply.status, 200) << reply.message;
    EXPECT_EQ(reply.mime, "application/json");
    // An empty body becomes pid 0, which is never a child's pid, so stoul does not throw on it.
    return static_cast<uint32_t>(std::stoul(reply.body.empty() ? "0" : reply.body));
  }

  // Everything the child wrote to one stream, joined.
  std::string streamed(uint32_t callback, const std::string& event) {
    std::string text;
    for (const json& e : webview_->events(callback)) {
      // The event name is compared first because the payload of "Terminated" is an array, on which
      // get<std::string> would throw. Joining the pieces makes the result independent of how the
      // output was cut into reads.
      if (e["event"] == event) text += e["payload"].get<std::string>();
    }
    return text;
  }

  zrk::plugin::ShellPlugin plugin_;
  // Must be a shared_ptr: invoke throws std::bad_weak_ptr for a webview that no shared_ptr owns.
  std::shared_ptr<RecordingWebview> webview_;
  std::string root_;
};

TEST_F(ShellPluginTest, ExecuteDeliversCodeAndOutput) {
  // The temporary stream closes the script at the end of the statement. Linux refuses to execute a
  // file that is still open for writing.
  std::ofstream(root_ + "/pel-tool") << "#!/bin/sh\nprintf 'tool:%s' \"$1\"\n";
  ::chmod((root_ + "/pel-tool").c_str(), 0755);
  // 128 KiB is twice the usual 64 KiB capacity of a Linux pipe, so the child cannot finish unless
  // its output is read while it runs.
  const std::string big(131072, 'o');
  struct Case {
    json payload;
    json expected;
  };
  // In the first case the 1 is dropped, so sh gets -c, the script and "zero", which becomes $0:
  // the output is "zero|x". An "args" that is no array counts as no arguments, so echo prints just
  // a newline. A child ended by a signal reports 128 plus its number, here 128 + 9 = 137.
  const std::vector<Case> cases = {
      // Only string arguments count; non-string environment members are skipped.
      {json{{"program", "/bin/sh"},
            {"args", {"-c", 1, "printf '%s|%s' \"$0\" \"$PEL_X\"; exit 3", "zero"}},
            {"options", {{"env", {{"PEL_X", "x"}, {"PEL_N", 1}}}}}},
       json{{"code", 3}, {"stdout", "zero|x"}, {"stderr", ""}}},
      {json{{"program", "/bin/echo"}, {"args", "not an array"}},
       json{{"code", 0}, {"stdout", "\n"}, {"stderr", ""}}},
      {json{{"program", "pwd"}, {"options", {{"cwd", root_}}}},
       json{{"code", 0}, {"stdout", root_ + "\n"}, {"stderr", ""}}},
      {json{{"program", "pwd"}, {"options", {{"cwd", 5}}}},  // not a string: inherited
       json{{"code", 0}, {"stdout", stdfs::current_path().string() + "\n"}, {"stderr", ""}}},
      // The program is looked up on the PATH the child gets.
      {json{{"program", "pel-tool"}, {"args", {"a b"}},
            {"options", {{"env", {{"PATH", root_ + ":/bin:/usr/bin"}}}}}},
       json{{"code", 0}, {"stdout", "tool:a b"}, {"stderr", ""}}},
      {json{{"program", "/bin/sh"}, {"args", {"-c", "kill -9 $$"}}},
       json{{"code", 128 + SIGKILL}, {"stdout", ""}, {"stderr", ""}}},
      // Both pipes at once: 128 KiB to the error first would stall a one-pipe-at-a-time reader.
      {json{{"program", "/bin/sh"},
            {"args", {"-c", "head -c 131072 /dev/zero | tr '\\0' e >&2; head -c 131072 /dev/zero | tr '\\0' o"}}},
       json{{"code", 0}, {"stdout", big}, {"stderr", std::string(131072, 'e')}}},
      // Bytes that are not UTF-8 arrive as U+FFFD.
      {json{{"program", "/bin/sh"}, {"args", {"-c", "printf 'a\\377b'; printf '\\303' >&2"}}},
       json{{"code", 0}, {"stdout", "a\xEF\xBF\xBD" "b"}, {"stderr", "\xEF\xBF\xBD"}}},
  };
  uint32_t handler = 100;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.payload.dump().substr(0, 200));
    // The increment comes first, so the cases use 101, 102 and so on; execute would return the
    // first case's result again if the number stayed the same.
    const json result = execute(c.payload, ++handler);
    EXPECT_EQ(result["code"], c.expected["code"]);
    EXPECT_EQ(result["stdout"], c.expected["stdout"]);
    EXPECT_EQ(result["stderr"], c.expected["stderr"]);
  }
  EXPECT_TRUE(noZombiesSoon());
}

TEST_F(ShellPluginTest, ExecuteFailuresAnswerAndDeliverNothing) {
  struct Case {
    json payload;
    std::string message;
  };
  const std::vector<Case> cases = {
      {json{{"program", "/nonexistent/prog"}}, "Cannot launch process: /nonexistent/prog"},
      {json{{"program", "pel-no-such-program"}}, "Cannot launch process: pel-no-such-program"},
      {json{{"program", "/bin/true"}, {"options", {{"cwd", root_ + "/missing"}}}},
       "Cannot launch process: /bin/true"},
      {json{{"program", 5}}, "Bad Request (missing program)"},
      {json::object(), "Bad Request (missing program)"},
  };
  for (const Case& c : cases) {
    json payload = c.payload;
    // The handler is set so that a result, if one were sent despite the failure, would have a
    // callback to go to and be recorded. A missing working directory is reported under the
    // program's name, like a missing program.
    payload["handler"] = 7;
    const Reply reply = call("execute", payload);
    EXPECT_EQ(reply.status, 400) << payload.dump();
    EXPECT_EQ(reply.message, c.message) << payload.dump();
  }
  EXPECT_TRUE(webview_->deliveries().empty());
}

TEST_F(ShellPluginTest, DetachedAndHandlerlessExecute) {
  // Detached: the empty result at once, whatever the child does; its environment option has no
  // effect, and it is reaped when it ends.
  const std::string marker = root_ + "/detached";
  const json result = execute(
      json{{"program", "/bin/sh"},
           {"args", {"-c", "sleep 0.2; printf '%s' \"${PEL_D-unset}\" > " + marker + "; exit 9"}},
           {"options", {{"detach", true}, {"env", {{"PEL_D", "set"}}}}}},
      11);
  // The child sleeps and then exits with 9, yet the code is 0: the result does not come from the
  // child.
  EXPECT_EQ(result, (json{{"code", 0}, {"stdout", ""}, {"stderr", ""}}));
  ASSERT_TRUE(fileAppearsSoon(marker));
  EXPECT_TRUE(noZombiesSoon());
  std::string written;
  std::ifstream(marker) >> written;
  // ${PEL_D-unset} expands to "unset" only when the variable does not exist, so the option did not
  // reach the child.
  EXPECT_EQ(written, "unset");

  // Without a handler nothing is sent, and the child still runs and is reaped.
  const size_t before = webview_->deliveries().size();
  const std::string second = root_ + "/no-handler";
  EXPECT_EQ(call("execute", json{{"program", "/bin/sh"}, {"args", {"-c", "echo hi; touch " + second}}}).body,
            "true");
  // A handler that is no callback number is refused by name; nothing runs.
  EXPECT_EQ(call("execute", json{{"program", "/bin/true"}, {"handler", -1}}).message,
            "Number out of range: \"handler\"");
  ASSERT_TRUE(fileAppearsSoon(second));
  EXPECT_TRUE(noZombiesSoon());
  // Neither call since `before` added a delivery: not the one without a handler, nor the refused
  // one.
  EXPECT_EQ(webview_->deliveries().size(), before);
}

TEST_F(ShellPluginTest, SpawnStreamsOutputThenTerminated) {
  // Output written just before the end is still delivered, before "Terminated".
  const uint32_t pid = spawn("printf out; printf err >&2; head -c 200000 /dev/zero | tr '\\0' z", 21);
  ASSERT_GT(pid, 0u);
  ASSERT_TRUE(webview_->waitForTermination(21));
  const auto events = webview_->events(21);
  ASSERT_FALSE(events.empty());
  // "Terminated" is the last event, so all output came before it. Its payload is a flat array,
  // ["pid", 123] for pid 123, not an object.
  EXPECT_EQ(events.back(), (json{{"event", "Terminated"}, {"payload", json::array({"pid", pid})}}));
  size_t terminated = 0;
  for (const json& e : events) terminated += e["event"] == "Terminated";
  EXPECT_EQ(terminated, 1u);
  // 200000 bytes are more than a pipe usually holds, so the text has to be collected while the
  // child is still writing.
  EXPECT_EQ(streamed(21, "Stdout"), "out" + std::string(200000, 'z'));
  EXPECT_EQ(streamed(21, "Stderr"), "err");
  for (const Delivery& d : webview_->deliveries()) {
    EXPECT_TRUE(d.message);
    // This is 2^32 - 1, distinct from the -1 that marks plain data.
    EXPECT_EQ(d.order, 4294967295ll);  // events carry no order
  }
  // Gone from the table once announced; nothing is left unreaped.
  EXPECT_TRUE(tableEmptySoon());
  // The pid was valid a moment ago; once its entry is gone it is treated like one that never
  // existed.
  EXPECT_EQ(call("kill", json{{"pid", pid}}).message, "Bad Request (no such process)");
  EXPECT_EQ(call("stdin_write", json{{"pid", pid}, {"buffer", "x"}}).message,
            "Bad Request (no such process)");
  EXPECT_TRUE(noZombiesSoon());
}

TEST_F(ShellPluginTest, ACharacterSplitBetweenReadsArrivesWhole) {
  // Octal 303 251 is C3 A9, one two-byte character. The pause puts its halves into separate reads;
  // decoding each read alone would turn both into U+FFFD. The 377 is valid nowhere in UTF-8 and is
  // replaced.
  spawn("printf 'a\\303'; sleep 0.3; printf '\\251b\\377'", 22);
  ASSERT_TRUE(webview_->waitForTermination(22));
  EXPECT_EQ(streamed(22, "Stdout"), "a\xC3\xA9" "b\xEF\xBF\xBD");
}

TEST_F(ShellPluginTest, StdinWriteQueuesBytesForTheChild) {
  // The child echoes its input, up to 7 bytes, as hex.
  const uint32_t pid = spawn("head -c 7 | od -An -tx1 | tr -d ' \\n'", 23);
  struct Case {
    json buffer;
    std::string message;  // empty: accepted
  };
  // The accepted buffers add up to exactly the seven bytes the child waits for: "hi" is 68 69,
  // [104, 105] the same again, and the last gives 00 (256 mod 256), ff (-1) and 41 (65.9 cut to
  // 65). A byte leaking from a refused buffer, such as the 1 before "2", would shift the hex text
  // checked at the end.
  const std::vector<Case> cases = {
      {"", ""},  // nothing to write
      {json::array({1, "2"}), "Bad Request (invalid data)"},  // and nothing of it is written
      {true, "Bad Request (invalid data)"},
      {json::array({1e300}), "Number out of range: \"buffer\""},
      {"hi", ""},
      {json::array({104, 105}), ""},
      {json::array({256, -1, 65.9}), ""},  // modulo 256, fraction dropped
  };
  for (const Case& c : cases) {
    const Reply reply = call("stdin_write", json{{"pid", pid}, {"buffer", c.buffer}});
    if (c.message.empty()) {
      EXPECT_EQ(reply.status, 200) << c.buffer.dump() << reply.message;
      EXPECT_EQ(reply.body, "true");
    } else {
      EXPECT_EQ(reply.status, 400) << c.buffer.dump();
      EXPECT_EQ(reply.message, c.message) << c.buffer.dump();
    }
  }
  // The child has its seven bytes by now and may be gone, yet these answers concern the payload. A
  // pid given as text counts as missing, while a number too large for the field is refused by the
  // field's name.
  EXPECT_EQ(call("stdin_write", json{{"buffer", "x"}}).message, "Bad Request (missing pid)");
  EXPECT_EQ(call("stdin_write", json{{"pid", "1"}, {"buffer", "x"}}).message, "Bad Request (missing pid)");
  EXPECT_EQ(call("stdin_write", json{{"pid", pid}}).message, "Bad Request (missing data)");
  EXPECT_EQ(call("stdin_write", json{{"pid", 1e30}, {"buffer", "x"}}).message,
            "Number out of range: \"pid\"");
  ASSERT_TRUE(webview_->waitForTermination(23));
  EXPECT_EQ(streamed(23, "Stdout"), "6869686900ff41");
}

TEST_F(ShellPluginTest, LargeWritesNeverBlockAndAreAllOrNothing) {
  // The child reads nothing until the gate file exists, then counts the bytes that are not "a".
  const std::string gate = root_ + "/gate";
  const uint32_t pid = spawn("while [ ! -e " + gate + " ]; do sleep 0.02; done; "
                             "head -c 8388608 | tr -d a | wc -c",
                             24);
  // 32 MiB is refused as a whole. Had even a part been queued, its "b" bytes would survive tr and
  // the final count would not be 0.
  const Reply refused = call("stdin_write", json{{"pid", pid}, {"buffer", std::string(32u << 20, 'b')}});
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(refused.message, "Bad Request (input queue full)");
  // 8 MiB to a child that does not read answers at once; other commands run meanwhile.
  EXPECT_EQ(call("stdin_write", json{{"pid", pid}, {"buffer", std::string(8u << 20, 'a')}}).body, "true");
  // To the system's kill, pid 0 means the caller's whole process group, this test included; the
  // plugin has to answer that there is no such process.
  EXPECT_EQ(call("kill", json{{"pid", 0}}).message, "Bad Request (no such process)");
  // The child is still waiting at the gate, so the accepted write was answered before any of it
  // was consumed.
  EXPECT_TRUE(webview_->events(24).empty());
  // Creating the file opens the gate. The 8 << 20 bytes queued equal the 8388608 that head reads,
  // so the child ends without its input being closed.
  std::ofstream(gate) << "open";
  ASSERT_TRUE(webview_->waitForTermination(24));
  // Every byte arrived and none of the refused ones did.
  EXPECT_EQ(streamed(24, "Stdout"), "0\n");
}

TEST_F(ShellPluginTest, AFailedWriteClosesTheInput) {
  // The child closes its input and waits: writing to it fails (EPIPE, never SIGPIPE).
  const std::string ready = root_ + "/ready";
  // The marker is made after the input is closed, so once it appears writes can only fail. The
  // final exec lets sleep take over the shell's pid, so "kill" reaches sleep itself.
  const uint32_t pid = spawn("exec 0<&-; touch " + ready + "; exec sleep 30", 25);
  ASSERT_TRUE(fileAppearsSoon(ready));
  std::string message;
  // Writes are queued, so the first ones may be accepted before the failure is noticed. The loop
  // goes on until a reply reports it, for about 5 s at most.
  for (int i = 0; i < 500 && message.empty(); ++i) {
    const Reply reply = call("stdin_write", json{{"pid", pid}, {"buffer", "x"}});
    if (reply.status != 200) message = reply.message;
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(message, "Cannot write file");
  // Losing its input does not end the child or drop it from the table: it can still be killed.
  EXPECT_EQ(call("kill", json{{"pid", pid}}).body, "true");
  ASSERT_TRUE(webview_->waitForTermination(25));
}

TEST_F(ShellPluginTest, KillEndsTheChildAndErrorsComeBeforeTheReply) {
  // The sleep outlasts the 20 s wait below, so a "Terminated" seen in time comes from the kill and
  // not from the child's own end.
  const uint32_t pid = spawn("exec sleep 30", 26);
  // The fraction of a pid is dropped, so 1234.5 means process 1234.
  EXPECT_EQ(call("kill", json{{"pid", static_cast<double>(pid) + 0.5}}).body, "true");
  ASSERT_TRUE(webview_->waitForTermination(26));
  EXPECT_EQ(call("kill", json{}).message, "Bad Request (missing pid)");
  EXPECT_TRUE(noZombiesSoon());

  // A child that cannot start: "Error" on the channel, then the 400 with the same text. The
  // channel's prefix is optional and the number ends at its first other character.
  const std::vector<std::pair<std::string, uint32_t>> channels = {
      {"__channel__:17", 17}, {"17", 17}, {"__channel__:18abc", 18}};
  for (const auto& [channel, callback] : channels) {
    const Reply reply =
        call("spawn", json{{"program", "/nonexistent/prog"}, {"onEvent", channel}});
    EXPECT_EQ(reply.status, 400);
    EXPECT_EQ(reply.message, "Cannot launch process: /nonexistent/prog");
    // Read without waiting: the event has to be there by the time the reply returns.
    const auto events = webview_->events(callback);
    ASSERT_FALSE(events.empty()) << channel;
    EXPECT_EQ(events.back(),
              (json{{"event", "Error"}, {"payload", "Cannot launch process: /nonexistent/prog"}}));
  }
  EXPECT_EQ(call("spawn", json{{"onEvent", "1"}}).message, "Bad Request (missing program)");
  EXPECT_EQ(call("spawn", json{{"program", "/bin/true"}}).message, "Bad Request (missing onEvent)");
  // A channel without digits, or with 2^32, one more than a 32-bit number holds, is not answered
  // with a 400: the exception leaves invoke.
  EXPECT_THROW(call("spawn", json{{"program", "/bin/true"}, {"onEvent", "__channel__:"}}),
               std::invalid_argument);
  EXPECT_THROW(call("spawn", json{{"program", "/bin/true"}, {"onEvent", "4294967296"}}),
               std::out_of_range);
  EXPECT_EQ(call("unknown", json{}).status, 0);
  // Spawns that failed leave no entry behind.
  EXPECT_TRUE(tableEmptySoon());
}

TEST_F(ShellPluginTest, OpenLaunchesThroughTheShell) {
  const std::string file = root_ + "/photo.jpg";
  std::ofstream(file) << "x";
  // From here on launches are recorded instead of carried out, so no viewer is started for the
  // file.
  desk::test::recordLaunches();
  struct Case {
    json payload;
    std::vector<std::string> argv;  // empty: refused
    std::string message;
  };
  // "with" counts only when it is text naming a program that can be found; otherwise the file goes
  // to xdg-open. The path is different: when it is missing or not text, the command is refused.
  const std::vector<Case> cases = {
      {json{{"path", file}}, {"xdg-open", file}, ""},
      {json{{"path", file}, {"with", "sh"}}, {"sh", file}, ""},  // a program on PATH
      {json{{"path", file}, {"with", "pel-no-such-program"}}, {"xdg-open", file}, ""},
      {json{{"path", file}, {"with", 5}}, {"xdg-open", file}, ""},
      {json{{"path", root_ + "/missing.jpg"}}, {}, "The system cannot find the file specified."},
      {json{{"path", 5}}, {}, "Bad Request (missing path)"},
      {json::object(), {}, "Bad Request (missing path)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.payload.dump());
    // The record keeps growing over the cases, so each one is judged by what it adds: one launch,
    // or none when refused.
    const size_t before = desk::test::launches().size();
    const Reply reply = call("open", c.payload);
    const auto launches = desk::test::launches();
    if (c.argv.empty()) {
      EXPECT_EQ(reply.status, 400);
      EXPECT_EQ(reply.message, c.message);
      EXPECT_EQ(launches.size(), before);
    } else {
      EXPECT_EQ(reply.body, "true");
      EXPECT_EQ(reply.mime, "application/json");
      ASSERT_EQ(launches.size(), before + 1);
      EXPECT_EQ(launches.back().argv, c.argv);
    }
  }
  desk::test::failLaunches(desk::ERROR_ACCESS_DENIED);
  EXPECT_EQ(call("open", json{{"path", file}}).message, "Access is denied.");
  // The launcher is shared by the whole process; clearing it keeps the failure set above from
  // reaching later tests.
  desk::setLauncher(nullptr);
}

TEST(ShellPluginInvoke, NeedsAWebviewUnderSharedOwnership) {
  zrk::plugin::ShellPlugin plugin;
  // Without a webview the command is not answered at all: the result is a null response, not an
  // error reply.
  EXPECT_EQ(plugin.invoke("execute", nullptr, nullptr, nullptr, json{{"program", "/bin/true"}}), nullptr);
  // Lives on the stack, so no shared_ptr owns it and shared ownership cannot be taken.
  pel::test::FakeWebview unowned;
  EXPECT_THROW(plugin.invoke("execute", &unowned, nullptr, nullptr, json{{"program", "/bin/true"}}),
               std::bad_weak_ptr);
  EXPECT_EQ(plugin.name(), "shell");
  EXPECT_EQ(plugin.description(), "shell wrapper");
  EXPECT_STREQ(plugin.className(), "ShellPlugin");
}

TEST(ShellUtf8Stream, CarriesSplitCharactersAndReplacesBadBytes) {
  using zrk::plugin::shell::Utf8Stream;
  struct Case {
    std::vector<std::string> reads;
    std::string expected;
  };
  // F0 9F 98 80 is one character spread over three reads and must come out whole. The surrogate ED
  // A0 80 gives one U+FFFD for each of its three bytes, as no valid character starts with ED A0,
  // whereas E2 82 is a valid beginning cut short and gives a single one.
  const std::vector<Case> cases = {
      {{"a\xC3", "\xA9" "b"}, "a\xC3\xA9" "b"},
      {{"\xF0\x9F", "\x98", "\x80"}, "\xF0\x9F\x98\x80"},
      {{"\xFF", "x"}, "\xEF\xBF\xBD" "x"},
      {{"\xC3", "x"}, "\xEF\xBF\xBD" "x"},          // a lead byte without its follower
      {{"\xED\xA0\x80"}, "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // no surrogates
      {{"\xC0\xAF"}, "\xEF\xBF\xBD\xEF\xBF\xBD"},   // no overlong forms
      {{"ok\xE2\x82"}, "ok\xEF\xBF\xBD"},           // cut short at the end
  };
  for (const Case& c : cases) {
    Utf8Stream stream;
    std::string text;
    for (const std::string& read : c.reads) text += stream.feed(read);
    // Only finish() can tell that bytes held back for a follower will never be completed; without
    // it the last case would lose its E2 82 silently.
    text += stream.finish();
    EXPECT_EQ(text, c.expected);
    // dump() throws on text that is not valid UTF-8, so this shows that the decoded output can be
    // sent as JSON.
    EXPECT_NO_THROW(json(text).dump());
  }
}

}  // namespace
