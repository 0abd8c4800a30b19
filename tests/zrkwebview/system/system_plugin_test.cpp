// The "system" plugin through its invoke: the command table and its errors, the system record,
// locale records, running programs and opening documents, and the machine identifier (encoding,
// sources, stability across runs and users, the virtual-machine rules).
#include <gtest/gtest.h>

#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>
#include <chrono>
#include <csignal>
#include <iostream>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "desk/services/shell.h"
#include "desk/services/sysinfo.h"
#include "desk/testing/test_services.h"
#include "support/fake_webview.h"
#include "support/http_fakes.h"
#include "support/plugin_reply.h"
#include "zrkwebview/http-plugins/system/machine-id.h"
#include "zrkwebview/http-plugins/system/system-plugin.h"
#include "zrkwebview/http/http-responses.h"

// fontconfig keeps its configuration, loaded on first use, for the life of the process.
extern "C" const char* __lsan_default_suppressions() { return "leak:libfontconfig.so\n"; }

namespace {

using json = nlohmann::json;
using zrk::plugin::SystemPlugin;

// Set by main before the tests run. idFromChild starts this same path again with
// --print-machine-id to get the identifier from a separate process.
std::string gSelf;        // this executable
// Created and exported by main, and also handed to each child by idFromChild, so parent and child
// look for a kept identifier in the same folder.
std::string gScratchData;  // XDG_DATA_HOME of the whole run

using Reply = pel::test::PluginReply;

// Makes one call to the plugin with fresh fakes and turns the result into a plain reply before
// those fakes go out of scope. Clearing a flag passes a null pointer for the webview or the
// request, which is how the calls that get no reply are made.
Reply run(const std::string& command, const json& payload, bool withWebview = true,
          bool withRequest = true) {
  // One plugin serves every call made through this function, so anything it holds carries over
  // from one test to the next.
  static SystemPlugin plugin;
  pel::test::FakeWebview webview;
  pel::test::FakeRequest request("POST", "https://app.local/plugin");
  auto result = plugin.invoke(command, withWebview ? &webview : nullptr, nullptr,
                              withRequest ? &request : nullptr, payload);
  return pel::test::replyOf(result);
}

// Whether every character of `text` is in `allowed`.
bool allIn(const std::string& text, const std::string& allowed) {
  // Empty text passes as well, so callers that need content check the length themselves.
  return text.find_first_not_of(allowed) == std::string::npos;
}
const std::string kHex = "0123456789abcdef";
// The digits and capital letters without I, L, O and U: 32 characters, each standing for five
// bits.
const std::string kCrockford = "0123456789ABCDEFGHJKMNPQRSTVWXYZ";

// Expects lower-case hex in groups of 8, 4, 4, 4 and 12. The length is tested first because the
// loop indexes up to 23. Exactly 32 characters must be left once every hyphen is erased, which
// rules out hyphens elsewhere. Version and variant digits are not checked.
bool isUuid(const std::string& text) {
  if (text.size() != 36) return false;
  for (size_t i : {8, 13, 18, 23}) {
    if (text[i] != '-') return false;
  }
  std::string digits = text;
  digits.erase(std::remove(digits.begin(), digits.end(), '-'), digits.end());
  return digits.size() == 32 && allIn(digits, kHex);
}

// Accepts "VM-" or "W@" followed by 13 base32 characters, so 16 or 15 in all. With neither prefix
// `rest` stays empty and the length test refuses the text.
bool isUid(const std::string& text) {
  std::string rest;
  if (text.rfind("VM-", 0) == 0) rest = text.substr(3);
  if (text.rfind("W@", 0) == 0) rest = text.substr(2);
  return rest.size() == 13 && allIn(rest, kCrockford);
}

// mkdtemp writes the chosen name over the X's, so the pattern has to be a writable array. The
// caller removes the folder. The check is an EXPECT because a fatal assertion cannot be used in a
// function that returns a value.
std::string makeTempDir() {
  char pattern[] = "/tmp/pel-system-XXXXXX";
  EXPECT_NE(mkdtemp(pattern), nullptr);
  return pattern;
}

// A file that cannot be opened reads as empty text, the same as an empty file.
std::string readAll(const std::string& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Replaces earlier content. The temporary stream is closed at the end of the statement, so the
// text is on file before the next call reads it.
void writeFile(const std::string& path, const std::string& text) {
  std::ofstream(path) << text;
}

// --- the command table ---

TEST(SystemPluginTest, CommandTableAnswersAndRefusals) {
  struct Case {
    const char* command;
    json payload;
    int status;
    const char* text;
  };
  // A value of the wrong type counts as missing, and so does a payload that is an array instead of
  // an object. That check comes before the platform refusal: panel 5 answers "Missing panel",
  // while the string "network" gets as far as "macOS only feature".
  const Case cases[] = {
      {"open_system_preferences_panel", json::object(), 400, "Missing panel"},
      {"open_system_preferences_panel", {{"panel", 5}}, 400, "Missing panel"},
      {"open_system_preferences_panel", {{"panel", "network"}}, 400, "macOS only feature"},
      {"execute_osascript", json::object(), 400, "Missing script"},
      {"execute_osascript", {{"script", json::array()}}, 400, "Missing script"},
      {"execute_osascript", {{"script", "beep"}}, 400, "macOS only feature"},
      {"execute", json::object(), 400, "Missing program"},
      {"execute", {{"cmd", 7}}, 400, "Missing program"},
      {"execute", json::array({"sh"}), 400, "Missing program"},
      // Parameters that cannot be split are refused rather than guessed at.
      {"execute", {{"cmd", "sh"}, {"args", "-c 'exit 1"}}, 400, "Unterminated quote in parameters"},
      {"execute", {{"cmd", "sh"}, {"args", "\"open"}}, 400, "Unterminated quote in parameters"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.command) + " " + c.payload.dump());
    const Reply r = run(c.command, c.payload);
    // Stops the test here, since status and message say nothing about a call that got no reply.
    ASSERT_FALSE(r.none);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.message, c.text);
  }

  // Unknown commands and calls without a webview or request get no reply (the handler's 420).
  EXPECT_TRUE(run("reboot", json::object()).none);
  EXPECT_TRUE(run("uuid", json::object(), false, true).none);
  EXPECT_TRUE(run("uuid", json::object(), true, false).none);

  // Two calls with the same payload must differ: the value is made anew each time and not
  // remembered.
  const Reply a = run("uuid", json::object()), b = run("uuid", json::object());
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.mime, "text/plain");
  EXPECT_TRUE(isUuid(a.body)) << a.body;
  EXPECT_NE(a.body, b.body);
}

TEST(SystemPluginTest, FontFamiliesListTheInstalledFamiliesOnce) {
  // The payload is JSON null, so this command has to work without an object to read from.
  const Reply r = run("list_fontfamilies", nullptr);
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.mime, "application/json");
  const json families = json::parse(r.body);
  ASSERT_TRUE(families.is_array());
  std::set<std::string> seen;
  for (const json& f : families) {
    ASSERT_TRUE(f.is_string());
    // insert reports false in `second` when the name is already in the set, which is how a
    // repeated family shows up.
    EXPECT_TRUE(seen.insert(f.get<std::string>()).second) << "listed twice: " << f;
  }
  // Ties the list to real fonts: the machine running the tests needs DejaVu Sans installed.
  EXPECT_TRUE(seen.count("DejaVu Sans")) << r.body;
}

// --- the system record ---

TEST(SystemPluginTest, SystemRecordKeysAndTypes) {
  // LC_ALL outranks the other locale variables, so it fixes currentLocale whatever the surrounding
  // environment says. It is unset right after the call, before an assertion can leave the test
  // early and let the value leak into later ones.
  setenv("LC_ALL", "en_GB.UTF-8", 1);
  const Reply r = run("get_sys_info", json::object());
  unsetenv("LC_ALL");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.mime, "application/json");
  const json info = json::parse(r.body);
  EXPECT_EQ(info["platform"], "linux");
  const std::set<std::string> names{"x64", "arm64", "x86", "arm32", "unknown"};
  EXPECT_TRUE(names.count(info["sys_arch"].get<std::string>()));
#if defined(__x86_64__)
  EXPECT_EQ(info["arch"], "x64");
#endif
  // The kernel's release, read from uname.
  const std::string release = desk::kernelRelease();
  // The fatal checks on the nested objects come before their keys are read: `info` is const, and
  // operator[] on a const json cannot add a key that is absent.
  ASSERT_TRUE(info["os_version"].is_object());
  EXPECT_TRUE(info["os_version"]["major"].is_number_unsigned());
  // Compares only major and minor. For a release such as "6.8.0-45-generic" the inner find gives
  // 1, the outer one starts at 2 and gives 3, and substr(0, 3) leaves "6.8".
  EXPECT_EQ(std::to_string(info["os_version"]["major"].get<unsigned>()) + "." +
                std::to_string(info["os_version"]["minor"].get<unsigned>()),
            release.substr(0, release.find('.', release.find('.') + 1)));
  EXPECT_TRUE(info["os_version"]["patch"].is_number_unsigned());
  EXPECT_TRUE(info["os_version"]["extra"].is_object());
  ASSERT_TRUE(info["cpu"].is_object());
  EXPECT_TRUE(info["cpu"]["name"].is_string());
  EXPECT_EQ(info["cpu"]["cores"].get<unsigned>(), desk::processorCount());
  EXPECT_GE(info["cpu"]["cores"].get<unsigned>(), 1u);
  ASSERT_TRUE(info["memory"].is_number_unsigned());
  // The bound is 16777216, which suits a count in bytes; a figure given in megabytes would
  // normally fall far below it.
  EXPECT_GT(info["memory"].get<uint64_t>(), 16u * 1024 * 1024);
  EXPECT_TRUE(isUid(info["uid"].get<std::string>())) << info["uid"];
  EXPECT_EQ(info["currentLocale"], (json{{"language", "en"}, {"region", "GB"}, {"script", "Latn;"}}));
  // The system's own locale depends on the host, so only the type is checked, unlike currentLocale
  // above.
  EXPECT_TRUE(info["systemLocale"]["language"].is_string());
  // A name that trims to nothing stays a string; the brand has no blanks at its ends.
  const std::string brand = info["cpu"]["name"];
  // front and back may not be called on an empty string, and an empty brand is allowed.
  if (!brand.empty()) {
    EXPECT_NE(brand.front(), ' ');
    EXPECT_NE(brand.back(), ' ');
  }
}

TEST(SystemPluginTest, LocaleRecordsFromPosixNames) {
  struct Case {
    const char* posix;
    json record;
  };
  const json english{{"language", "en"}, {"region", "US"}, {"script", "Latn;"}};
  // Each name goes through two steps: localeTagFromPosix makes a tag and localeRecord splits it.
  // "en_GB.UTF-8" loses its encoding and becomes "en-GB", then language "en" and region "GB". The
  // modifier "@euro" leaves no trace, while "@latin" puts a script into the tag: "sr-Latn-RS".
  const Case cases[] = {
      {"en_GB.UTF-8", {{"language", "en"}, {"region", "GB"}, {"script", "Latn;"}}},
      {"de_DE@euro", {{"language", "de"}, {"region", "DE"}, {"script", "Latn;"}}},
      // Three pieces: the whole tag is the language, with no region.
      {"sr_RS@latin", {{"language", "sr-Latn-RS"}, {"script", "Latn;"}}},
      {"sr_RS.UTF-8", {{"language", "sr"}, {"region", "RS"}, {"script", "Cyrl;"}}},
      {"ru", {{"language", "ru"}, {"script", "Cyrl;"}}},
      // C and POSIX name no language: the fixed English record.
      {"C.UTF-8", english},
      {"C", english},
      {"POSIX", english},
      {"", english},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.posix);
    EXPECT_EQ(zrk::plugin::localeRecord(desk::localeTagFromPosix(c.posix)), c.record);
  }
  // A language the system cannot name scripts for has no "script".
  EXPECT_EQ(zrk::plugin::localeRecord("zz-QQ"), (json{{"language", "zz"}, {"region", "QQ"}}));
}

TEST(SystemPluginTest, UserAndSystemLocaleSources) {
  // LC_ALL before LC_MESSAGES before LANG; empty values are skipped.
  setenv("LANG", "fr_FR.UTF-8", 1);
  // Set but empty, so the lookup has to move on to LANG and find "fr-FR".
  setenv("LC_MESSAGES", "", 1);
  unsetenv("LC_ALL");
  EXPECT_EQ(desk::userLocaleTag(), "fr-FR");
  setenv("LC_MESSAGES", "it_IT.UTF-8", 1);
  EXPECT_EQ(desk::userLocaleTag(), "it-IT");
  // "C" is a value that was found, not one to skip: it ends the lookup with an empty tag even
  // though LC_MESSAGES still says it_IT.
  setenv("LC_ALL", "C", 1);
  EXPECT_EQ(desk::userLocaleTag(), "");
  unsetenv("LC_ALL");
  unsetenv("LC_MESSAGES");
  unsetenv("LANG");
  EXPECT_EQ(desk::userLocaleTag(), "");

  const std::string dir = makeTempDir();
  const std::string file = dir + "/locale";
  struct Case {
    const char* text;
    const char* tag;
  };
  // The same file is rewritten for each case. Quotes around a value are removed, comments and
  // LANGUAGE do not count, and LC_ALL wins over LANG even when it stands on a later line.
  const Case cases[] = {
      {"#  File generated by update-locale\nLANG=en_GB.UTF-8\n", "en-GB"},
      {"LANG=\"pt_BR.UTF-8\"\nLANGUAGE=\"pt_BR:pt\"\n", "pt-BR"},
      {"LANG=de_DE.UTF-8\nLC_ALL=nl_NL.UTF-8\n", "nl-NL"},
      {"LANG=C.UTF-8\n", ""},
      {"# nothing here\n", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    writeFile(file, c.text);
    EXPECT_EQ(desk::systemLocaleTag(file), c.tag);
  }
  // A file that does not exist gives an empty tag, just like one that names no locale.
  EXPECT_EQ(desk::systemLocaleTag(dir + "/missing"), "");
  std::filesystem::remove_all(dir);
}

// --- execute ---

class ExecuteTest : public ::testing::Test {
 protected:
  void SetUp() override { dir_ = makeTempDir(); }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // For requests that must be accepted: it expects status 200 and reads the body as a single JSON
  // integer. Refusals with status 400 have no such body, so tests for them call run directly.
  int32_t execute(json payload) {
    const Reply r = run("execute", payload);
    EXPECT_EQ(r.status, 200) << r.message;
    EXPECT_EQ(r.mime, "application/json");
    return json::parse(r.body).get<int32_t>();
  }
  std::string dir_;
};

// The closing waitpid answers -1 only when this process has no children at all; 0 would mean one
// is still running, and a process id one that had ended without being waited for.
TEST_F(ExecuteTest, SynchronousRunsAnswerTheExitStatus) {
  const json sync{{"sync", true}};
  struct Case {
    const char* name;
    json payload;
    int32_t result;
  };
  // A program ended by a signal answers 128 plus the signal number: 9 gives 137 and 15 gives 143.
  // When nothing can be started the answer is an error value instead: 2 for a program not found,
  // an empty name included, 3 for a missing working folder and 1155 for an unsupported verb.
  const Case cases[] = {
      {"exit code", {{"cmd", "sh"}, {"args", "-c 'exit 3'"}, {"options", sync}}, 3},
      {"killed", {{"cmd", "sh"}, {"args", "-c 'kill -9 $$'"}, {"options", sync}}, 137},
      {"terminated", {{"cmd", "/bin/sh"}, {"args", "-c 'kill -TERM $$'"}, {"options", sync}}, 143},
      {"parameters of the options",
       {{"cmd", "sh"}, {"args", ""}, {"options", {{"sync", true}, {"parameters", "-c 'exit 4'"}}}},
       4},
      {"args replace the parameters",
       {{"cmd", "sh"},
        {"args", "-c 'exit 5'"},
        {"options", {{"sync", true}, {"parameters", "-c 'exit 4'"}}}},
       5},
      {"missing program", {{"cmd", "pel-no-such-program"}, {"options", sync}}, 2},
      {"missing path", {{"cmd", "/nonexistent/tool"}, {"options", sync}}, 2},
      {"empty name", {{"cmd", ""}, {"options", sync}}, 2},
      {"missing folder",
       {{"cmd", "sh"}, {"options", {{"sync", true}, {"workDir", "/nonexistent/dir"}}}},
       3},
      {"other verb", {{"cmd", "sh"}, {"options", {{"sync", true}, {"operation", "print"}}}}, 1155},
      {"empty verb is open",
       {{"cmd", "sh"}, {"args", "-c 'exit 9'"}, {"options", {{"sync", true}, {"operation", ""}}}},
       9},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(execute(c.payload), c.result);
  }
  // Every child was waited for: none is left behind.
  EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1);
}

TEST_F(ExecuteTest, ParametersAreWordsNotShellText) {
  // The script writes to the relative name "out", so finding the file here also proves that
  // workDir took effect. In the parameters, `x` becomes the script's $0 and the words after it
  // become "$@"; printf ends each with a bar, which makes the word boundaries visible.
  const std::string out = dir_ + "/out";
  // Quotes group and backslashes escape, as in a shell, but nothing is expanded: no shell runs.
  const json payload{{"cmd", "sh"},
                     {"args", "-c 'printf \"%s|\" \"$@\" > out' x \"a b\" 'c d' e\\ f '$HOME' "
                              "\"$(id)\" ';' '*'"},
                     {"options", {{"sync", true}, {"workDir", dir_}}}};
  EXPECT_EQ(execute(payload), 0);
  EXPECT_EQ(readAll(out), "a b|c d|e f|$HOME|$(id)|;|*|");

  using zrk::plugin::splitShellWords;
  EXPECT_EQ(splitShellWords("  one\ttwo  "), (std::vector<std::string>{"one", "two"}));
  // A pair of quotes with nothing inside is still a word, whereas empty text gives no words at
  // all.
  EXPECT_EQ(splitShellWords("''"), (std::vector<std::string>{""}));
  // Inside double quotes a backslash before a quote yields the bare quote, but before `n` the
  // backslash is kept and no newline is made.
  EXPECT_EQ(splitShellWords("\"a\\\"b\\n\""), (std::vector<std::string>{"a\"b\\n"}));
  EXPECT_EQ(splitShellWords(""), (std::vector<std::string>{}));
}

// What a page may send in place of a program: a NUL anywhere the system would stop reading (the
// program, a file or address before it, was run or opened), and a wait the page gives up.
TEST_F(ExecuteTest, NamesCutByANulAreRefusedAndAGivenUpWaitEnds) {
  desk::test::recordLaunches();
  // The length has to be given: built from a C string alone, the text would end at the NUL and be
  // empty.
  const std::string nul("\0", 1);
  // Serves as evidence: the file exists only if one of the refused commands was run after all.
  const std::string mark = dir_ + "/ran";
  const std::string touch = "-c 'touch " + mark + "'";
  struct Case {
    const char* name;
    json payload;
    std::string says;
  };
  // Most of these values would still name something usable if reading stopped at the NUL, such as
  // "/bin/sh" or the test folder. The refusal names the field that holds it: cmd, args, parameters
  // or workDir.
  const Case cases[] = {
      {"a program cut short", {{"cmd", "/bin/sh" + nul + "junk"}, {"args", touch}, {"options", {{"sync", true}}}},
       "Invalid cmd: it holds a NUL character."},
      {"a bare name cut short", {{"cmd", "sh" + nul + "x"}, {"args", touch}, {"options", {{"sync", true}}}},
       "Invalid cmd: it holds a NUL character."},
      {"a document cut short", {{"cmd", dir_ + nul + "/x.txt"}}, "Invalid cmd: it holds a NUL character."},
      {"an address cut short", {{"cmd", "https://example.org/" + nul + "x"}}, "Invalid cmd: it holds a NUL character."},
      {"an argument cut short", {{"cmd", "sh"}, {"args", touch + nul + "x"}, {"options", {{"sync", true}}}},
       "Invalid args: it holds a NUL character."},
      {"parameters cut short",
       {{"cmd", "sh"}, {"options", {{"sync", true}, {"parameters", touch + " " + nul}}}},
       "Invalid parameters: it holds a NUL character."},
      {"a working folder cut short",
       {{"cmd", "sh"}, {"args", touch}, {"options", {{"sync", true}, {"workDir", dir_ + nul + "gone"}}}},
       "Invalid workDir: it holds a NUL character."},
  };
  // Launches recorded earlier stay in the list, so the check compares counts instead of expecting
  // an empty list.
  const size_t before = desk::test::launches().size();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Reply r = run("execute", c.payload);
    EXPECT_EQ(r.status, 400) << r.body;
    EXPECT_EQ(r.message, c.says);
  }
  EXPECT_FALSE(std::filesystem::exists(mark)) << "a program cut at a NUL was run";
  EXPECT_EQ(desk::test::launches().size(), before) << "something cut at a NUL was opened";

  // A program that runs on: the wait ends when the page gives the request up, and the program is
  // left running (it is the user's).
  static SystemPlugin plugin;
  pel::test::FakeWebview webview;
  pel::test::FakeRequest request("POST", "https://app.local/plugin");
  const std::string pidFile = dir_ + "/pid";
  // The shell writes its process id to a ".part" file and then renames it, so the final name never
  // shows up half written. exec then replaces the shell with sleep under the same process id,
  // which keeps the number in the file valid for the kill calls below.
  const json payload{{"cmd", "sh"},
                     {"args", "-c 'echo $$ > " + pidFile + ".part && mv " + pidFile + ".part " + pidFile +
                                  " && exec sleep 60'"},
                     {"options", {{"sync", true}}}};
  // invoke blocks until the program ends or the request is cancelled, so it needs its own thread.
  // The lambda holds references to the locals above; `answer` is declared after them, and its
  // destructor waits for the task, so they outlive it even if an assertion leaves the test early.
  auto answer = std::async(std::launch::async, [&] { return plugin.invoke("execute", &webview, nullptr, &request, payload); });
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  // The request may only be cancelled once the program is known to be running. Checking the
  // deadline as well keeps a failed start from hanging the test.
  while (!std::filesystem::exists(pidFile) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(std::filesystem::exists(pidFile));
  const pid_t pid = std::stoi(readAll(pidFile));
  request.cancel();
  // Twenty seconds is well short of the program's 60, so a wait that merely lasted until sleep
  // finished could not pass.
  ASSERT_EQ(answer.wait_for(std::chrono::seconds(20)), std::future_status::ready)
      << "the wait went on after the page gave the request up";
  const auto answered = answer.get();
  auto* response = dynamic_cast<http::HttpResponse*>(answered.get());
  ASSERT_NE(response, nullptr);
  EXPECT_EQ(response->statusMessage(), "request is cancelled");
  // Signal 0 delivers nothing and only asks whether the process exists. It is killed for real
  // afterwards so that it does not outlive the test.
  EXPECT_EQ(::kill(pid, 0), 0) << "the program was ended with the wait";
  ::kill(pid, SIGKILL);
}

TEST_F(ExecuteTest, AsynchronousRequestsAreHandedToTheLauncher) {
  desk::test::recordLaunches();
  const std::string document = dir_ + "/notes.txt";
  writeFile(document, "hello");

  struct Case {
    const char* name;
    json payload;
    int32_t result;  // 0: any value above 32
    std::vector<std::string> argv;  // empty: nothing launched
  };
  const std::string sh = "/bin/sh";
  // Documents, addresses and folders go to xdg-open as one argument, blanks included, while a
  // program is launched directly with its parameters split into words. Missing targets answer 2
  // and missing working folders 3, as in synchronous runs, but an unsupported verb answers 31 here
  // instead of 1155.
  const Case cases[] = {
      {"document", {{"cmd", document}}, 0, {"xdg-open", document}},
      {"address", {{"cmd", "https://example.org/a b"}}, 0, {"xdg-open", "https://example.org/a b"}},
      {"folder", {{"cmd", dir_}, {"options", {{"operation", "explore"}}}}, 0, {"xdg-open", dir_}},
      {"program with words", {{"cmd", sh}, {"args", "-c 'exit 0' \"x y\""}}, 0,
       {sh, "-c", "exit 0", "x y"}},
      // "sync" that is not a boolean keeps the default: asynchronous.
      {"sync as text", {{"cmd", document}, {"options", {{"sync", "true"}}}}, 0,
       {"xdg-open", document}},
      // Show commands mean nothing here; odd values are not an error.
      {"show command", {{"cmd", document}, {"options", {{"showCmd", 3.7}}}}, 0,
       {"xdg-open", document}},
      {"negative show command", {{"cmd", document}, {"options", {{"showCmd", -12.5}}}}, 0,
       {"xdg-open", document}},
      {"missing", {{"cmd", dir_ + "/gone.txt"}}, 2, {}},
      {"missing folder", {{"cmd", document}, {"options", {{"workDir", dir_ + "/gone"}}}}, 3, {}},
      {"other verb", {{"cmd", document}, {"options", {{"operation", "edit"}}}}, 31, {}},
      {"explore a file", {{"cmd", document}, {"options", {{"operation", "explore"}}}}, 31, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The list of launches keeps growing from case to case, so each one measures from its own
    // starting count.
    const size_t before = desk::test::launches().size();
    const int32_t result = execute(c.payload);
    if (c.result == 0) {
      EXPECT_GT(result, 32);
    } else {
      EXPECT_EQ(result, c.result);
    }
    const auto launches = desk::test::launches();
    if (c.argv.empty()) {
      EXPECT_EQ(launches.size(), before);
    } else {
      // Fatal, because without a new entry back() would show an earlier case's launch or read from
      // an empty list.
      ASSERT_EQ(launches.size(), before + 1);
      EXPECT_EQ(launches.back().argv, c.argv);
    }
  }

  // A launch the launcher refuses answers the shell's small error value.
  desk::test::failLaunches(desk::ERROR_ACCESS_DENIED);
  // The document exists, so the 5 comes from the launcher's refusal and not from a check made
  // before it.
  EXPECT_EQ(execute({{"cmd", document}}), 5);
  // Clears the forced failure so that it does not reach launches made by later tests.
  desk::test::failLaunches(desk::ERROR_SUCCESS);
}

// --- the machine identifier ---

TEST(MachineIdTest, Base32AndFold) {
  using zrk::plugin::encodeBase32;
  struct Case {
    std::vector<uint8_t> bytes;
    const char* text;
  };
  // Five bits make a character, highest bits first, and the last group is filled up with zero
  // bits. 0xF8 is 11111 000, giving "Z" and then 00000, "0". Eight bytes are 64 bits: twelve full
  // characters and four bits over, so 13 in all; with every bit set the last group is 11110, which
  // is "Y".
  const Case cases[] = {
      {{0, 0, 0, 0, 0, 0, 0, 0}, "0000000000000"},
      {{0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07}, "000G40R40M30E"},
      {{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, "ZZZZZZZZZZZZY"},
      {{0xF8}, "Z0"},
      {{}, ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(encodeBase32(c.bytes.data(), c.bytes.size()), c.text);
  }
  // Folding XORs groups of four.
  std::array<uint8_t, 32> digest{};
  EXPECT_EQ(zrk::plugin::foldDigest(digest), (std::array<uint8_t, 8>{}));
  // The first four bytes fold into the first result byte: 0x0F ^ 0xF0 is 0xFF, and ^ 0x01 makes
  // 0xFE. Byte 31 belongs to the last group of four, so its 0x80 comes out in result byte 7.
  digest[0] = 0x0F;
  digest[1] = 0xF0;
  digest[2] = 0x01;
  digest[31] = 0x80;
  EXPECT_EQ(zrk::plugin::foldDigest(digest), (std::array<uint8_t, 8>{0xFE, 0, 0, 0, 0, 0, 0, 0x80}));
  // SHA-256 of "abc", the standard's own example.
  const auto abc = zrk::plugin::sha256Digest("abc");
  EXPECT_EQ(abc[0], 0xBA);
  EXPECT_EQ(abc[31], 0xAD);
  // Thirteen is the length that eight folded bytes have in base32, whatever the length of the
  // input.
  EXPECT_EQ(zrk::plugin::machineIdForInput("abc").size(), 13u);
  EXPECT_NE(zrk::plugin::machineIdForInput("abc"), zrk::plugin::machineIdForInput("abd"));
}

TEST(MachineIdTest, SourcesInOrderWithAKeptFallback) {
  const std::string dir = makeTempDir();
  const std::string good = dir + "/machine-id";
  const std::string other = dir + "/dbus-id";
  writeFile(good, "0123456789abcdef0123456789ABCDEF\n");
  writeFile(other, "ffffffffffffffffffffffffffffffff\n");
  writeFile(dir + "/short", "0123\n");
  // Right length, but the last character is not a hex digit, so the whole file has to be passed
  // over.
  writeFile(dir + "/bad", "0123456789abcdef0123456789abcdeg\n");

  using zrk::plugin::machineIdBytes;
  // Two hex digits make one byte, so 32 digits give 16 bytes. Upper and lower case mean the same:
  // both halves of the good file decode alike.
  const std::string expected("\x01\x23\x45\x67\x89\xab\xcd\xef\x01\x23\x45\x67\x89\xab\xcd\xef", 16);
  EXPECT_EQ(machineIdBytes({{good, other}, ""}), expected);
  // Missing, short and malformed files are skipped in turn until a valid one is found.
  EXPECT_EQ(machineIdBytes({{dir + "/none", dir + "/short", dir + "/bad", good}, ""}), expected);
  EXPECT_EQ(machineIdBytes({{dir + "/none"}, ""}), "");

  // Where no system id exists, one is made once and kept.
  const std::string kept = dir + "/data/app/machine-id";
  // The folders "data/app" do not exist yet, so they are created along with the file. The second
  // call has to read back what the first one stored.
  const std::string first = machineIdBytes({{dir + "/none"}, kept});
  EXPECT_EQ(first.size(), 16u);
  EXPECT_EQ(machineIdBytes({{dir + "/none"}, kept}), first);
  const std::string keptText = readAll(kept);
  // 32 hex digits and a newline, the same form as the system files, so the kept file can be read
  // in the same way.
  EXPECT_EQ(keptText.size(), 33u);
  EXPECT_TRUE(allIn(keptText.substr(0, 32), kHex));
  EXPECT_EQ(keptText.back(), '\n');
  // A different place to keep it gets an id of its own, which shows that the fallback is not
  // derived from the machine.
  EXPECT_NE(machineIdBytes({{dir + "/none"}, dir + "/data/other/machine-id"}), first);
  // A place where nothing can be kept gives no id bytes; the identifier still has 13 characters.
  EXPECT_EQ(machineIdBytes({{dir + "/none"}, "/proc/pel-no-such/machine-id"}), "");

  // Replaces the sources for the whole process. machineId has to follow each change, so an answer
  // computed from earlier sources may not be reused.
  zrk::plugin::setMachineIdSources(zrk::plugin::MachineIdSources{{good}, ""});
  const std::string withGood = zrk::plugin::machineId();
  zrk::plugin::setMachineIdSources(zrk::plugin::MachineIdSources{{other}, ""});
  EXPECT_NE(zrk::plugin::machineId(), withGood);
  zrk::plugin::setMachineIdSources(zrk::plugin::MachineIdSources{{}, ""});
  EXPECT_EQ(zrk::plugin::machineId().size(), 13u);
  // With no id file and nowhere to keep one, the processor signature is all that is left to hash.
  EXPECT_EQ(zrk::plugin::machineHashInput(), zrk::plugin::cpuSignature());
  // Goes back to the default sources. The later comparison with a child process depends on this,
  // because the child uses the defaults.
  zrk::plugin::setMachineIdSources(std::nullopt);
  std::filesystem::remove_all(dir);
}

TEST(MachineIdTest, CpuSignatureShape) {
#if defined(__x86_64__) || defined(__i386__)
  const std::string signature = zrk::plugin::cpuSignature();
  // Searches from the end, so an underscore within the vendor's name would not be taken for the
  // separator.
  const size_t underscore = signature.rfind('_');
  ASSERT_NE(underscore, std::string::npos) << signature;
  EXPECT_GT(underscore, 0u) << "a vendor";
  std::string number = signature.substr(underscore + 1);
  // The number may be negative, so one leading minus is dropped before the digits are checked.
  if (!number.empty() && number[0] == '-') number.erase(0, 1);
  EXPECT_TRUE(!number.empty() && allIn(number, "0123456789")) << signature;
#endif
}

TEST(MachineIdTest, VirtualMachineRules) {
  using zrk::plugin::VirtualMachineFacts;
  struct Case {
    const char* name;
    VirtualMachineFacts facts;
    bool vm;
  };
  // The hypervisor bit or a vendor that is not blank decides at once. Otherwise the firmware
  // strings are searched for known names, ignoring case and accepting a match inside a longer
  // string. A vendor of twelve blanks counts as none, so "LENOVO" stays a real machine while
  // "QEMU" does not.
  const Case cases[] = {
      {"bare", {false, "", {"Dell Inc.", "OptiPlex 7090", "0K3CM7"}}, false},
      {"hypervisor bit", {true, "", {}}, true},
      {"hypervisor vendor", {false, "KVMKVMKVM", {}}, true},
      {"blank vendor does not decide", {false, "            ", {"LENOVO"}}, false},
      {"blank vendor, firmware decides", {false, "            ", {"QEMU", "Standard PC"}}, true},
      {"Microsoft Corporation in any case", {false, "", {"MICROSOFT CORPORATION"}}, true},
      {"VirtualBox", {false, "", {"innotek GmbH", "VirtualBox"}}, true},
      {"name inside a longer string", {false, "", {"Parallels Software International"}}, true},
      {"no firmware strings", {false, "", {}}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(zrk::plugin::isVirtualMachine(c.facts), c.vm);
  }
  // A folder that cannot be read yields no strings, which the rules above treat as a real machine
  // when nothing else speaks against it.
  EXPECT_TRUE(desk::firmwareStrings("/nonexistent").empty());
}

// Runs this executable to print its machine identifier, optionally as another user.
std::string idFromChild(const std::vector<std::string>& prefix) {
  // The prefix goes first, so a tool such as setpriv starts env, and env starts this executable
  // with the scratch folder set. Error output is dropped, leaving only the identifier to be read.
  std::string command;
  for (const std::string& p : prefix) command += p + " ";
  command += "env XDG_DATA_HOME=" + gScratchData + " " + gSelf + " --print-machine-id 2>/dev/null";
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return std::string();
  char buffer[128] = {};
  std::string out;
  while (fgets(buffer, sizeof buffer, pipe) != nullptr) out += buffer;
  // Waits for the child to finish. Its exit status is not looked at: a child that failed to start
  // shows up as an empty result.
  pclose(pipe);
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

TEST(MachineIdTest, OneIdentifierAcrossRunsAndUsers) {
  const std::string first = idFromChild({});
  ASSERT_EQ(first.size(), 13u) << first;
  EXPECT_EQ(idFromChild({}), first);
  // Matches only while this process uses the default sources, as the child does.
  EXPECT_EQ(zrk::plugin::machineId(), first);

  // Looks for a valid id in either system file. Without one the check as another user is skipped,
  // since the identifier would rest on the kept file instead.
  const bool systemId = zrk::plugin::readMachineIdFile("/etc/machine-id") ||
                        zrk::plugin::readMachineIdFile("/var/lib/dbus/machine-id");
  if (getuid() != 0 || access("/usr/bin/setpriv", X_OK) != 0 || !systemId) {
    GTEST_SKIP() << "another user's view needs root, setpriv and a system machine id";
  }
  // 65534 is the customary id of the user nobody. The supplementary groups are cleared too, so the
  // child keeps none of root's group rights.
  const std::string asNobody =
      idFromChild({"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"});
  // The other user may have no access to the folder this executable is in. The child then prints
  // nothing, which is a limit of the setup and not a wrong identifier.
  if (asNobody.empty()) GTEST_SKIP() << "this executable cannot be run as nobody here";
  EXPECT_EQ(asNobody, first);
}

}  // namespace

int main(int argc, char** argv) {
  // This branch comes before any setup: a child must use the XDG_DATA_HOME passed to it and print
  // nothing but the identifier, without making a scratch folder of its own.
  if (argc == 2 && std::string(argv[1]) == "--print-machine-id") {
    std::cout << zrk::plugin::machineId() << std::endl;
    return 0;
  }
  gSelf = desk::executablePath();
  char pattern[] = "/tmp/pel-system-data-XXXXXX";
  if (mkdtemp(pattern) == nullptr) return 1;
  gScratchData = pattern;
  // mkdtemp creates the folder for its owner alone; opening it up lets the child that runs as
  // nobody use it too.
  chmod(pattern, 0777);
  // Whatever the identifier keeps goes to a scratch folder, never the user's data folder.
  setenv("XDG_DATA_HOME", gScratchData.c_str(), 1);
  ::testing::InitGoogleTest(&argc, argv);
  // The result is held back so that the scratch folder can be removed after the last test and
  // before the process ends.
  const int result = RUN_ALL_TESTS();
  std::filesystem::remove_all(gScratchData);
  return result;
}
