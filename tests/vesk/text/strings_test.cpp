// The framework's shared text helpers and the HTML escaper.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "vesk/html.h"
#include "vesk/strings.h"

using namespace std::string_literals;

namespace {

// Bytes from 0x80 up pass through, so UTF-8 sequences survive. The literals are split after an
// escape such as \x9F because a following "e" would be read as another hex digit.
TEST(Strings, CaseMappingTouchesOnlyAscii) {
  EXPECT_EQ(zrk::toUpper("gr\xC3\xBC\xC3\x9F" "e 1z"), "GR\xC3\xBC\xC3\x9F" "E 1Z");
  EXPECT_EQ(zrk::toLower("\xC3\x9C" "BER-Ab"), "\xC3\x9C" "ber-ab");
  std::string s = "MiX";
  zrk::toLowerInPlace(s);
  EXPECT_EQ(s, "mix");
  zrk::toUpperInPlace(s);
  EXPECT_EQ(s, "MIX");
}

// Matches are taken from the left and do not overlap: in "aaa" the first two letters become "b"
// and the last one stays, giving "ba". An empty search text changes nothing, and an embedded NUL
// is matched like another byte, which is why those literals carry the s suffix.
TEST(Strings, ReplaceAllNeverRescansInsertedText) {
  struct Case {
    std::string text, from, to, expected;
  };
  for (const auto& c : {Case{"aaa", "a", "aa", "aaaaaa"}, Case{"aaa", "aa", "b", "ba"}, Case{"abc", "", "x", "abc"},
                        Case{"{p}-{p}", "{p}", "{p}{p}", "{p}{p}-{p}{p}"}, Case{"xyz", "q", "r", "xyz"},
                        Case{"a\0b"s, "\0"s, "0", "a0b"}}) {
    std::string text = c.text;
    zrk::replaceAll(text, c.from, c.to);
    EXPECT_EQ(text, c.expected) << c.text;
    EXPECT_EQ(zrk::replaceAllCopy(c.text, c.from, c.to), c.expected);
  }
}

TEST(Strings, EscapeJsStringReplacements) {
  struct Case {
    std::string text, expected;
  };
  for (const auto& c : {Case{"it's\"\n", "it\\'s\\\"\\n"}, Case{"\\n", "\\\\n"}, Case{"\r\f", "\\r\\f"},
                        Case{"a\xE2\x80\xA8" "b\xE2\x80\xA9", "a\\u2028b\\u2029"}, Case{"?</\t", "?</\t"},
                        Case{"\\'", "\\\\\\'"}}) {
    EXPECT_EQ(zrk::escapeJsString(c.text), c.expected) << c.text;
  }
  std::string inPlace = "\"";
  zrk::escapeJsStringInPlace(inPlace);
  EXPECT_EQ(inPlace, "\\\"");
}

// The escaping as the eight replacements applied one after the other, backslashes first, with a
// plain search-and-replace of its own.
std::string escapedStepByStep(std::string text) {
  const std::pair<std::string, std::string> steps[] = {
      {"\\", "\\\\"}, {"\"", "\\\""}, {"'", "\\'"}, {"\n", "\\n"}, {"\r", "\\r"}, {"\f", "\\f"},
      {"\xE2\x80\xA8", "\\u2028"}, {"\xE2\x80\xA9", "\\u2029"}};
  // The order matters because later steps insert backslashes. If the backslash step ran after the
  // quote step, the one added before a quote would itself be doubled.
  for (const auto& [from, to] : steps) {
    // Moving on by the length of the inserted text keeps the loop from matching it again. Without
    // that, the backslash step would find its own output and never end.
    for (size_t pos = 0; (pos = text.find(from, pos)) != std::string::npos; pos += to.size()) {
      text.replace(pos, from.size(), to);
    }
  }
  return text;
}

// The reference function serves as the oracle. The hand-picked texts aim at what a single pass can
// get wrong, such as a separator cut short, one that starts again halfway (E2 80 E2 80 A9), or one
// broken up by a character that is itself escaped.
TEST(Strings, OnePassEscapeEqualsTheEightReplacementsInOrder) {
  const std::vector<std::string> tricky = {
      "", "plain", "\\", "\\\\\\", "\\\"", "\\'", "\\n", "\"\\'\\\n", "\n\r\f\\\f",
      // separators, split ones, and the bytes around them
      "\xE2\x80\xA8", "\xE2\x80\xA9\xE2\x80\xA8", "\xE2\x80", "\x80\xA8", "\xA8\xA9", "\xE2\xE2\x80\xA8",
      "\xE2\x80\xE2\x80\xA9", "\\\xE2\x80\xA8", "\xE2\x80\\\xA8", "\xE2\x80\n\xA9", "x\xE2\x80\xA8'",
      "a\0\"b\0"s, "\xE2\x80\xAA\xE2\x80\xA7", "{\"paths\":[\"/home/x/it's \\\"a\\\".png\"]}"};
  for (const std::string& text : tricky) {
    EXPECT_EQ(zrk::escapeJsString(text), escapedStepByStep(text)) << testing::PrintToString(text);
  }
  // Random texts over the bytes that matter.
  const char alphabet[] = {'\\', '"', '\'', '\n', '\r', '\f', '\xE2', '\x80', '\xA8', '\xA9', 'u', 'n', 'a', '\0'};
  // A fixed seed makes each run produce the same texts, so a failure can be repeated.
  uint32_t seed = 12345;
  for (int round = 0; round < 2000; ++round) {
    std::string text;
    seed = seed * 1103515245u + 12345u;
    // Lengths run from 0 to 23. The upper bits are used because the low bits of such a generator
    // repeat after short cycles.
    const size_t length = (seed >> 16) % 24;
    for (size_t i = 0; i < length; ++i) {
      seed = seed * 1103515245u + 12345u;
      // The alphabet is a plain char array without an added terminator, so sizeof counts just the
      // listed bytes, including the deliberate NUL.
      text += alphabet[(seed >> 16) % sizeof alphabet];
    }
    std::string inPlace = text;
    zrk::escapeJsStringInPlace(inPlace);
    ASSERT_EQ(inPlace, escapedStepByStep(text)) << testing::PrintToString(text);
  }
}

// Existing entities get no special treatment: "&amp;" becomes "&amp;amp;". The ampersands added by
// the escaping itself are not escaped again, so "<" gives "&lt;".
TEST(Strings, EscapeHtmlTable) {
  struct Case {
    std::string text, expected;
  };
  for (const auto& c : {Case{"", ""}, Case{"plain \xC3\xA9", "plain \xC3\xA9"},
                        Case{"<a href=\"x\">it's & so</a>", "&lt;a href=&quot;x&quot;&gt;it&#39;s &amp; so&lt;/a&gt;"},
                        Case{"&amp;", "&amp;amp;"}, Case{"a\0<"s, "a\0&lt;"s}}) {
    EXPECT_EQ(Vesk::escapeHtml(c.text), c.expected) << c.text;
  }
}

// The escaped texts, placed inside single- and double-quoted literals, must read back as the
// original text in a real script engine.
TEST(Strings, EscapedTextsAreValidScriptLiterals) {
  const std::vector<std::string> texts = {
      "plain", "it's \"quoted\"", "back\\slash\\n", "lines\n\r\f\tend", "sep\xE2\x80\xA8par\xE2\x80\xA9",
      "\xC3\xA9\xF0\x9F\x98\x80", "</script>", "\\", "'\"'\"\\\\'",
  };
  // mkdtemp writes the chosen name over the X characters, so the pattern has to be a writable
  // array.
  char dirPattern[] = "/tmp/vesk_js_XXXXXX";
  ASSERT_NE(mkdtemp(dirPattern), nullptr);
  const std::string dir = dirPattern;
  const std::string script = dir + "/check.js";
  const std::string expectedFile = dir + "/expected.json";
  {
    // The enclosing block closes the stream at its end, so the script is fully on disk before node
    // reads it.
    std::ofstream out(script);
    out << "const fs = require('fs');\n"
        << "const expected = JSON.parse(fs.readFileSync(process.argv[2], 'utf8'));\n"
        << "const got = [\n";
    for (const auto& t : texts) {
      std::string e = zrk::escapeJsString(t);
      // The same escaped text goes into both kinds of quotes, since the escaper has to serve
      // either without knowing which one will surround it.
      out << "  ['" << e << "', \"" << e << "\"],\n";
    }
    out << "];\n"
        << "let bad = 0;\n"
        << "got.forEach((pair, i) => { if (pair[0] !== expected[i] || pair[1] !== expected[i]) { bad++; "
           "console.log('mismatch ' + i); } });\n"
        << "process.exit(bad ? 1 : 0);\n";
  }
  {
    // The expected values as a JSON array of strings, each character written as \uXXXX.
    std::ofstream out(expectedFile);
    out << "[";
    for (size_t i = 0; i < texts.size(); ++i) {
      out << (i ? "," : "") << "\"";
      std::u16string units;
      const std::string& t = texts[i];
      for (size_t k = 0; k < t.size();) {
        unsigned char b = static_cast<unsigned char>(t[k]);
        char32_t cp;
        // The lead byte gives the sequence length, which holds here because the texts are valid
        // UTF-8. For C3 A9, n is 2, the lead contributes 3, and (3 << 6) | 0x29 gives U+00E9.
        int n = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
        cp = n == 1 ? b : n == 2 ? (b & 0x1F) : n == 3 ? (b & 0x0F) : (b & 0x07);
        for (int j = 1; j < n; ++j) cp = (cp << 6) | (static_cast<unsigned char>(t[k + j]) & 0x3F);
        k += static_cast<size_t>(n);
        // JSON escapes hold one UTF-16 unit, so larger code points are split into a surrogate
        // pair. For U+1F600 the offset is 0xF600, whose upper part 0x3D gives D83D and whose low
        // ten bits 0x200 give DE00.
        if (cp >= 0x10000) {
          units.push_back(static_cast<char16_t>(0xD800 + ((cp - 0x10000) >> 10)));
          units.push_back(static_cast<char16_t>(0xDC00 + ((cp - 0x10000) & 0x3FF)));
        } else {
          units.push_back(static_cast<char16_t>(cp));
        }
      }
      for (char16_t u : units) {
        // Room for six characters and the terminator.
        char buf[8];
        std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned>(u));
        out << buf;
      }
      out << "\"";
    }
    out << "]";
  }
  // Sending stderr into the pipe puts node's own errors, such as a syntax error from a badly
  // escaped text, into the failure message. The test needs node on the path.
  const std::string command = "node " + script + " " + expectedFile + " 2>&1";
  FILE* pipe = popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::string output;
  char buf[256];
  while (size_t n = fread(buf, 1, sizeof buf, pipe)) output.append(buf, n);
  // The pipe has been read to its end first, so the script cannot block on a full pipe. A mismatch
  // makes it exit with 1, which shows up as a non-zero status.
  const int status = pclose(pipe);
  EXPECT_EQ(status, 0) << output;
  std::remove(script.c_str());
  std::remove(expectedFile.c_str());
  // rmdir removes only empty directories, so both files have to go first.
  rmdir(dir.c_str());
}

// Accepts the prefix, one or more digits, an underscore and a number from 100000 to 132767. With
// the prefix "window_", "window_12_100005" passes, while "window__100005" fails for its missing
// digits.
bool hasIdShape(const std::string& id, const std::string& prefix) {
  if (id.compare(0, prefix.size(), prefix) != 0) return false;
  const std::string rest = id.substr(prefix.size());
  const size_t underscore = rest.find('_');
  if (underscore == std::string::npos || underscore == 0) return false;
  // The first non-digit must be the underscore itself, which rejects letters mixed into the
  // leading number.
  if (rest.find_first_not_of("0123456789") != underscore) return false;
  const std::string part = rest.substr(underscore + 1);
  // The length and digit checks come before std::stoi, so it is never given text on which it would
  // throw.
  return part.size() == 6 && part[0] == '1' && part.find_first_not_of("0123456789") == std::string::npos &&
         std::stoi(part) <= 132767;
}

TEST(Strings, MakeUniqueIdKeepsItsShapeAndNeverRepeatsAcrossThreads) {
  constexpr int kThreads = 8;
  constexpr int kPerThread = 5000;
  // The outer vector gets its full size before the threads start and is not resized later, so each
  // thread can fill its own slot without a lock.
  std::vector<std::vector<std::string>> made(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&made, t] {
      made[t].reserve(kPerThread);
      for (int i = 0; i < kPerThread; ++i) made[t].push_back(zrk::makeUniqueId("window_"));
    });
  }
  // Joining first makes the threads' results visible here and ends their writes before the lists
  // are read.
  for (auto& th : threads) th.join();
  std::set<std::string> all;
  for (const auto& list : made) {
    for (const auto& id : list) {
      ASSERT_TRUE(hasIdShape(id, "window_")) << id;
      all.insert(id);
    }
  }
  // The set drops duplicates, so a single repeated id would make it smaller than 40000.
  EXPECT_EQ(all.size(), static_cast<size_t>(kThreads * kPerThread));
  EXPECT_TRUE(hasIdShape(zrk::makeUniqueId(""), ""));
}

// The top bit marks a failure, so 1 passes just as 0 does.
TEST(Strings, ResultChecks) {
  constexpr zrk::HRESULT kFail = static_cast<zrk::HRESULT>(0x80004005u);
  constexpr zrk::HRESULT kAccessDenied = static_cast<zrk::HRESULT>(0x80070005u);
  EXPECT_FALSE(zrk::checkHResult(kFail, u"navigate", false));
  EXPECT_TRUE(zrk::checkHResult(1, u"navigate", false));  // S_FALSE is a success
  EXPECT_TRUE(zrk::checkHResult(0, nullptr, true));

  testing::internal::CaptureStderr();
  // With the last argument true, a failing code still returns true, and with no text given the
  // message is "something wrong".
  EXPECT_TRUE(zrk::checkHResult(kFail, nullptr, true));
  // A success code writes nothing, so this text must be absent from the captured output.
  zrk::checkFailure(0, u"not written");
  zrk::checkFailure(kAccessDenied, u"navigate");
  zrk::checkFailure(kFail, u"Failure at \"/src/w\u00E9b.cpp\"(12)");
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "something wrong\nnavigate: 0x80070005\nFailure at \"/src/w\xC3\xA9" "b.cpp\"(12): 0x80004005\n");
}

}  // namespace
