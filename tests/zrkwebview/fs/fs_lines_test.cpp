// The text-file reader ("read_n_lines") over byte fixtures, and the line readers
// ("readline_open", "readline_next", "readline_close").
#include "fs_test_support.h"
#include "zrkwebview/http-plugins/fs/fs-lines.h"

namespace {

using namespace fstest;
using Lines = std::vector<std::string>;

// Checks how text files are cut into lines, from the raw bytes up to the commands. Small encoders
// build UTF-16 and UTF-32 bytes, a table runs them through readLines from either end, and the
// sample and encoding checks that tell text from binary are also tried alone. The command tests
// then go through call(), where the lines come back as JSON. A line reader keeps its place between
// calls: opening gives an id, each step returns a piece with an end flag, and the step that
// reports the end also closes the reader.
std::string utf16le(const std::u16string& text, bool bom) {
  std::string out = bom ? "\xFF\xFE" : "";
  for (char16_t c : text) {
    out += static_cast<char>(c & 0xFF);
    out += static_cast<char>(c >> 8);
  }
  return out;
}

std::string utf16be(const std::u16string& text, bool bom) {
  std::string out = bom ? "\xFE\xFF" : "";
  for (char16_t c : text) {
    // The high byte goes first: "h" becomes 00 68, where the little-endian writer gives 68 00.
    out += static_cast<char>(c >> 8);
    out += static_cast<char>(c & 0xFF);
  }
  return out;
}

std::string utf32(const std::u32string& text, bool little) {
  // The lengths are given because these marks hold NUL bytes, at which a plain literal would be
  // cut off.
  std::string out = little ? std::string("\xFF\xFE\0\0", 4) : std::string("\0\0\xFE\xFF", 4);
  for (char32_t c : text) {
    for (int i = 0; i < 4; ++i) {
      // The shift picks the byte for place i: 0, 8, 16, 24 for little-endian and the reverse for
      // big-endian. U+1F600 gives 00 F6 01 00 and 00 01 F6 00.
      const int shift = little ? 8 * i : 8 * (3 - i);
      out += static_cast<char>((c >> shift) & 0xFF);
    }
  }
  return out;
}

// One call of readLines: the fields from count to crlf2lf are its arguments in order, and the name
// appears when a row fails.
struct Fixture {
  const char* name;
  std::string bytes;
  int count;
  // Takes the last lines instead of the first, but they still come in the order of the file: two
  // from the end of 1 to 5 are "4", "5".
  bool fromEnd;
  // Looks at the line as it will be returned, so a line of spaces is blank only if trim is set as
  // well.
  bool skipBlank;
  bool trim;
  // In these rows it matters for UTF-16 read from the end, where a line keeps its CR without it.
  // The one-byte rows lose the CR either way.
  bool crlf2lf;
  Lines lines;
};

class FsLines : public TempFolder {};

TEST_F(FsLines, FixturesFromEitherEnd) {
  const std::string five = "1\n2\n3\n4\n5";
  // The bytes 00 D8 are the unit D800, the first half of a pair with no second half; it comes back
  // as "?". The rest is written without a mark, since it continues the same text.
  const std::string lone = utf16le(u"a", true) + std::string("\x00\xD8", 2) + utf16le(u"b\n", false);
  // A line end at the close of the file is treated differently by each path. One-byte text gives
  // an extra empty line when read from the end and none from the start; the UTF-16 rows with CR LF
  // do the reverse. That empty line counts towards the limit, so two lines from the end of "five
  // lf end" are "5" and "". Binary content and a negative count give no lines at all.
  const Fixture fixtures[] = {
      {"lf start", "a\nb\n", 10, false, false, false, true, {"a", "b"}},
      {"lf end", "a\nb\n", 10, true, false, false, true, {"a", "b", ""}},
      {"lf end skip", "a\nb\n", 10, true, true, false, true, {"a", "b"}},
      {"crlf start", "a\r\nb", 10, false, false, false, false, {"a", "b"}},
      {"crlf end", "a\r\nb", 10, true, false, false, false, {"a", "b"}},
      {"crlf end crlf2lf", "a\r\nb", 10, true, false, false, true, {"a", "b"}},
      {"five start", five, 2, false, false, false, true, {"1", "2"}},
      {"five end", five, 2, true, false, false, true, {"4", "5"}},
      {"five lf end", five + "\n", 2, true, false, false, true, {"5", ""}},
      {"utf-8 bom start", "\xEF\xBB\xBFhi\nthere", 10, false, false, false, true, {"hi", "there"}},
      {"utf-8 bom end", "\xEF\xBB\xBFhi\nthere", 10, true, false, false, true, {"hi", "there"}},
      {"blanks skipped when trimmed", "   \nx", 10, false, true, true, true, {"x"}},
      {"blanks kept untrimmed", "   \nx", 10, false, true, false, true, {"   ", "x"}},
      {"trim", " \tx \r\n y", 10, true, false, true, true, {"x", "y"}},
      {"one byte", "a", 10, false, false, false, true, {"a"}},
      {"one byte end", "a", 10, true, false, false, true, {"a"}},
      {"two bytes", "a\n", 10, false, false, false, true, {"a"}},
      {"three bytes end", "ab\n", 10, true, false, false, true, {"ab", ""}},
      {"three bytes start", "ab\n", 10, false, false, false, true, {"ab"}},
      {"empty", "", 10, false, false, false, true, {}},
      {"empty end", "", 10, true, false, false, true, {}},
      {"negative count", "a\nb", -1, false, false, false, true, {}},
      {"utf-16le crlf end", utf16le(u"x\r\ny\r\n", true), 10, true, false, false, true, {"x", "y"}},
      {"utf-16le crlf end kept", utf16le(u"x\r\ny\r\n", true), 10, true, false, false, false,
       {"x\r", "y\r"}},
      {"utf-16le crlf start", utf16le(u"x\r\ny\r\n", true), 10, false, false, false, true,
       {"x", "y", ""}},
      {"utf-16be bom", utf16be(u"h\u00e9\nw", true), 10, false, false, false, true, {"h\xC3\xA9", "w"}},
      {"utf-16be no bom", utf16be(u"abcdefghijkl\ncd", false), 10, false, false, false, true,
       {"abcdefghijkl", "cd"}},
      {"utf-16le no bom end", utf16le(u"abcdefghijkl\ncd", false), 10, true, false, false, true,
       {"abcdefghijkl", "cd"}},
      {"short utf-16 without bom is binary", utf16le(u"ab\ncd", false), 10, false, false, false,
       true, {}},
      {"utf-16 pair start", utf16le(u"\U0001F600\n", true), 1, false, false, false, true,
       {"\xF0\x9F\x98\x80"}},
      {"utf-16 pair end", utf16le(u"\U0001F600\n", true), 1, true, false, false, true,
       {"\xF0\x9F\x98\x80"}},
      {"lone surrogate start", lone, 1, false, false, false, true, {"a?b"}},
      {"lone surrogate end", lone, 1, true, false, false, true, {"a?b"}},
      {"utf-32le", utf32(U"ab\nc", true), 10, false, false, false, true, {"ab", "c"}},
      {"utf-32be end", utf32(U"ab\nc\U0001F600", false), 10, true, false, false, true,
       {"ab", "c\xF0\x9F\x98\x80"}},
      {"utf-32 beyond range", utf32(std::u32string(1, char32_t(0x110000)) + U"x", true), 10, false,
       false, false, true, {"?x"}},
      {"binary", "\xC3" "A plain text", 10, false, false, false, true, {}},
      {"controls", std::string("ab\x01\x02\x03\x04\x05\x06\x07\x08\x0B\x0C" "abcdefghijklmnopqrstuvwxyzabcd"), 10, false,
       false, false, true, {}},
  };
  for (const auto& f : fixtures) {
    writeAll(at("f"), f.bytes);
    EXPECT_EQ(zrk::plugin::readLines(at("f"), f.count, f.fromEnd, f.skipBlank, f.trim, f.crlf2lf),
              f.lines)
        << f.name;
  }
}

TEST_F(FsLines, LongFilesAcrossBlocks) {
  std::string text;
  // Lines of changing length, 53890 bytes in all, so that block borders fall at different places
  // within them.
  for (int i = 0; i < 5000; ++i) text += "line " + std::to_string(i) + "\r\n";
  writeAll(at("long"), text);
  // Blank lines are skipped because the empty one after the last CR LF would otherwise take one of
  // the two places.
  EXPECT_EQ(zrk::plugin::readLines(at("long"), 2, true, true, false, true),
            (Lines{"line 4998", "line 4999"}));
  // Asking for exactly as many lines as there are shows that none is lost or counted twice on the
  // way back to the start.
  EXPECT_EQ(zrk::plugin::readLines(at("long"), 5000, true, true, false, true).front(), "line 0");
  std::u16string wide;
  // Each line has 5 units, 10 bytes, and ends in its number modulo 10, so the last three, 2997 to
  // 2999, end in 7, 8 and 9.
  for (int i = 0; i < 3000; ++i) wide += u"w\u00e9 " + std::u16string(1, char16_t(u'0' + i % 10)) + u"\n";
  writeAll(at("wide"), utf16le(wide, true));
  const Lines last = zrk::plugin::readLines(at("wide"), 3, true, true, false, true);
  EXPECT_EQ(last, (Lines{"w\xC3\xA9 7", "w\xC3\xA9 8", "w\xC3\xA9 9"}));
  EXPECT_EQ(zrk::plugin::readLines(at("wide"), 3000, true, true, false, true).size(), 3000u);
}

TEST(FsTextTest, SamplesAndEncodings) {
  auto text = [](const std::string& s) {
    return zrk::plugin::isTextSample(reinterpret_cast<const unsigned char*>(s.data()), s.size());
  };
  EXPECT_TRUE(text(""));
  EXPECT_TRUE(text("\xFF\xFE"));
  EXPECT_TRUE(text("caf\xC3\xA9"));
  EXPECT_FALSE(text("caf\xC3"));  // the sequence runs past the sample
  // E9 announces a longer character, but the space after it cannot continue one.
  EXPECT_FALSE(text("caf\xE9 au lait"));
  EXPECT_FALSE(text(std::string("\x01\x02\x03" "abcdefghijk")));
  EXPECT_TRUE(text(utf16le(u"plain ascii text as utf-16", false)));
  EXPECT_FALSE(text(std::string(20, '\0') + "ab"));

  auto detect = [](const std::string& s) {
    return zrk::plugin::detectTextEncoding(reinterpret_cast<const unsigned char*>(s.data()), s.size());
  };
  EXPECT_EQ(detect("a").name, "UTF-8");
  EXPECT_EQ(detect("").name, "UTF-8");
  EXPECT_EQ(detect("ab\n").name, "UTF-8");
  // Without a mark, the place of the NUL tells the order: before the letter it is the high byte of
  // big-endian text, after it that of little-endian.
  EXPECT_EQ(detect(std::string("\0a", 2)).name, "UTF-16BE");
  EXPECT_EQ(detect(std::string("a\0b\0", 4)).name, "UTF-16LE");
  // This mark begins with FF FE, which is the whole mark of UTF-16LE, so the longer one has to be
  // recognised first.
  EXPECT_EQ(detect(std::string("\xFF\xFE\0\0", 4)).name, "UTF-32LE");
  EXPECT_EQ(detect(std::string("\0\0\xFE\xFF", 4)).name, "UTF-32BE");
  EXPECT_EQ(detect("\xEF\xBB\xBF").bomLength, 3);
}

TEST_F(FsLines, ReadNLinesCommand) {
  writeAll(at("f"), "a\r\n\r\nb\r\n");
  // A missing file gives an empty list and not an error, unlike read_file and readline_open.
  EXPECT_EQ(call("read_n_lines", {{"path", at("missing")}}).body, "[]");
  EXPECT_EQ(call("read_n_lines", {{"path", at("missing")}, {"lines", 5}}).body, "[]");
  EXPECT_EQ(call("read_n_lines", {{"path", at("f")}, {"lines", -1}}).body, "[]");
  // The count does not fit in 32 bits and is refused, not wrapped round to some other number.
  EXPECT_EQ(call("read_n_lines", {{"path", at("f")}, {"lines", 5000000000ll}}).text,
            "Number out of range: \"lines\"");
  EXPECT_EQ(call("read_n_lines", {{"path", at("f")}, {"lines", 10}}).body, R"(["a","","b"])");
  EXPECT_EQ(call("read_n_lines", {{"path", at("f")}, {"lines", 10}, {"skip_blank_line", true}}).body,
            R"(["a","b"])");
  // 2.9 is cut to 2. The empty line after the last line end is one of the two, as when readLines
  // reads from the end.
  EXPECT_EQ(call("read_n_lines", {{"path", at("f")}, {"lines", 2.9}, {"from_end", true}}).body,
            R"(["b",""])");
  EXPECT_EQ(call("read_n_lines", {{"path", at("f")}, {"lines", 10}}).mime, "application/json");
  // Bytes that are not UTF-8 past the binary test's sample come back as U+FFFD.
  writeAll(at("latin"), std::string(1100, 'a') + "\ncaf\xE9\n");
  // The 1100 letters push the odd byte past the sample, so the file passes as text, and E9 is
  // replaced by EF BF BD so that the JSON stays valid.
  EXPECT_EQ(call("read_n_lines", {{"path", at("latin")}, {"lines", 1}, {"from_end", true},
                                  {"skip_blank_line", true}})
                .body,
            "[\"caf\xEF\xBF\xBD\"]");
  // Latin-1 at the start is judged binary.
  writeAll(at("latin-start"), "caf\xE9\n");
  EXPECT_EQ(call("read_n_lines", {{"path", at("latin-start")}, {"lines", 1}}).body, "[]");
}

class FsReadline : public TempFolder {
 protected:
  // Each call rewrites the same file and opens a new reader on it. A failed open is reported here
  // and gives 0.
  uint64_t open(const std::string& bytes) {
    writeAll(at("r"), bytes);
    const Reply reply = call("readline_open", {{"path", at("r")}});
    EXPECT_EQ(reply.status, 200) << reply.text;
    return reply.status == 200 ? std::stoull(reply.body) : 0;
  }
  // Steps a reader to its end and returns the pieces, with "|end" added to the one that carried
  // the end flag. A refusal becomes the last entry, so a test can compare it like a line.
  Lines drain(uint64_t id, const json& options) {
    Lines out;
    // The bound stops the test if a reader never reports its end.
    for (int i = 0; i < 100; ++i) {
      const Reply reply = call("readline_next", {{"rid", id}, {"options", options}});
      if (reply.status != 200) {
        out.push_back("error: " + reply.text);
        break;
      }
      const json step = json::parse(reply.body);
      out.push_back(step[0].get<std::string>() + (step[1] == 1 ? "|end" : ""));
      if (step[1] == 1) break;
    }
    return out;
  }
};

TEST_F(FsReadline, LinesAndPieces) {
  const std::string hello = "hello\nworld";
  // A last line without a line end carries the end flag itself. If the file closes with a line
  // end, as in "x\r\ny\r\n" below, an empty piece follows with the flag.
  EXPECT_EQ(drain(open(hello), json::object()), (Lines{"hello", "world|end"}));
  EXPECT_EQ(drain(open(hello), {{"includeLineBreak", true}}), (Lines{"hello\n", "world|end"}));
  // A piece also stops at a line end, so "lo" is not filled up from the next line.
  EXPECT_EQ(drain(open(hello), {{"maxCharacters", 3}}), (Lines{"hel", "lo", "wor", "ld|end"}));
  // Zero means no limit, while a negative number is refused at the first step.
  EXPECT_EQ(drain(open(hello), {{"maxCharacters", 0}}), (Lines{"hello", "world|end"}));
  EXPECT_EQ(drain(open(hello), {{"maxCharacters", -3}}),
            (Lines{"error: Number out of range: \"maxCharacters\""}));
  EXPECT_EQ(drain(open("x\r\ny\r\n"), json::object()), (Lines{"x", "y", "|end"}));
  // A lone CR is not a line end, and it stays in the text even at the close of the file.
  EXPECT_EQ(drain(open("lone\rcr\r"), json::object()), (Lines{"lone\rcr\r|end"}));
  EXPECT_EQ(drain(open(std::string("a\x1A" "b\n", 4)), json::object()), (Lines{"a\x1A" "b", "|end"}));
  // A two-byte character never splits across pieces.
  EXPECT_EQ(drain(open("a\xC3\xA9z\nb"), {{"maxCharacters", 2}}),
            (Lines{"a", "\xC3\xA9", "z", "b|end"}));
  // The limit is smaller than the character, which is then given whole; holding it back would keep
  // the reader in place for ever.
  EXPECT_EQ(drain(open("\xC3\xA9\xC3\xA9"), {{"maxCharacters", 1}}),
            (Lines{"\xC3\xA9", "\xC3\xA9", "|end"}));
  // The limit counts bytes: "ab" and the two bytes of the next character would make 4, so the
  // piece ends at 2.
  EXPECT_EQ(drain(open("ab\xC3\xA9"), {{"maxCharacters", 3}}), (Lines{"ab", "\xC3\xA9|end"}));
  // Bytes that are not UTF-8 come back replaced, and the reader goes on.
  EXPECT_EQ(drain(open("a\xFF" "b\nc"), json::object()), (Lines{"a\xEF\xBF\xBD" "b", "c|end"}));
}

TEST_F(FsReadline, TheEndClosesTheReader) {
  const uint64_t id = open("only");
  EXPECT_EQ(call("readline_next", {{"rid", id}}).body, R"(["only",1])");
  // The step that answered with 1 has dropped the reader, so its id is unknown now and a caller
  // need not close it.
  EXPECT_EQ(call("readline_next", {{"rid", id}}).text,
            "Could not find resouce (" + std::to_string(id) + ")");
  const uint64_t again = open("x\ny");
  EXPECT_EQ(again, id);  // the id came back
  EXPECT_EQ(call("readline_close", {{"rid", again}}).body, "true");
  // Closing a reader that is already closed also answers true, so a caller may close without
  // keeping track.
  EXPECT_EQ(call("readline_close", {{"rid", again}}).body, "true");
  // An id that is not given is read as 0, which gets its own refusal.
  EXPECT_EQ(call("readline_next", json::object()).text, "Invalid resouce id (0)");
}

TEST_F(FsReadline, OpenFailures) {
  EXPECT_EQ(call("readline_open", json::object()).text, "Path not specified.");
  // The refusals are the same as those of read_file, with the system's error number in brackets.
  EXPECT_EQ(call("readline_open", {{"path", at("missing")}}).text, "Can't open file. (2)");
  EXPECT_EQ(call("readline_open", {{"path", root}}).text, "Can't open file. (21)");
}

}  // namespace
