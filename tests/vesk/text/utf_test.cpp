// The codec under both policies.
#include <gtest/gtest.h>

#include <cstdint>
#include <ios>
#include <string>
#include <utility>

#include "vesk/strings.h"
#include "vesk/tstring.h"
#include "vesk/utf.h"

using Vesk::WString;
using namespace std::string_literals;

namespace {

struct DecodeCase {
  const char* what;
  std::string bytes;
  WString replaced;  // the replace policy's result
  bool valid;        // strict succeeds (and then gives `replaced`)
};

const DecodeCase kDecodeCases[] = {
    {"ascii", "abc", u"abc", true},
    {"two, three and four bytes", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", u"\u00E9\u20AC\U0001F600", true},
    {"embedded NUL", "a\0b"s, u"a\0b"s, true},
    {"lone 0xFF", "\xFF", u"\uFFFD", false},
    {"lone continuation", "a\x80" "b", u"a\uFFFDb", false},
    {"truncated at end", "ab\xC3", u"ab\uFFFD", false},
    {"truncated three-byte then ascii", "\xE2\x82z", u"\uFFFDz", false},
    {"overlong two-byte", "\xC0\xAF", u"\uFFFD\uFFFD", false},
    {"overlong three-byte", "\xE0\x80\xAF", u"\uFFFD\uFFFD\uFFFD", false},
    {"encoded surrogate", "\xED\xA0\x80", u"\uFFFD\uFFFD\uFFFD", false},
    {"above U+10FFFF", "\xF4\x90\x80\x80", u"\uFFFD\uFFFD\uFFFD\uFFFD", false},
    {"bad lead F5", "\xF5\x80", u"\uFFFD\uFFFD", false},
    {"four-byte cut by ascii", "\xF0\x9F\x98" "A", u"\uFFFD" "A", false},
};

TEST(Utf, DecodeTable) {
  for (const auto& c : kDecodeCases) {
    SCOPED_TRACE(c.what);
    WString replaced;
    EXPECT_TRUE(Vesk::utf::utf8ToUtf16(c.bytes, replaced, Vesk::utf::Policy::Replace));
    EXPECT_EQ(replaced, c.replaced);
    WString strict = u"stale";
    EXPECT_EQ(Vesk::utf::utf8ToUtf16(c.bytes, strict, Vesk::utf::Policy::Strict), c.valid);
    EXPECT_EQ(strict, c.valid ? c.replaced : WString());
    // The strict helper gives nothing at all for invalid input, never a partial text.
    EXPECT_EQ(zrk::toUtf16(c.bytes), c.valid ? c.replaced : WString());
  }
}

struct EncodeCase {
  const char* what;
  WString units;
  std::string replaced;
  bool valid;
};

const EncodeCase kEncodeCases[] = {
    {"ascii", u"abc", "abc", true},
    {"BMP and pair", u"\u00E9\u20AC\U0001F600", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", true},
    {"embedded NUL", u"a\0b"s, "a\0b"s, true},
    {"lone high surrogate", u"\xD800", "\xEF\xBF\xBD", false},
    {"lone low surrogate", u"x\xDC00y", "x\xEF\xBF\xBDy", false},
    {"high then non-low", u"\xD83D" "a", "\xEF\xBF\xBD" "a", false},
    {"reversed pair", u"\xDC00\xD800", "\xEF\xBF\xBD\xEF\xBF\xBD", false},
};

TEST(Utf, EncodeTable) {
  for (const auto& c : kEncodeCases) {
    SCOPED_TRACE(c.what);
    std::string replaced;
    EXPECT_TRUE(Vesk::utf::utf16ToUtf8(c.units, replaced, Vesk::utf::Policy::Replace));
    EXPECT_EQ(replaced, c.replaced);
    EXPECT_EQ(zrk::toUtf8(c.units), c.valid ? c.replaced : std::string());
  }
}

TEST(Utf, AppendUtf8OfOneCodePoint) {
  const std::pair<char32_t, std::string> cases[] = {
      {U'\0', "\0"s},
      {U'A', "A"},
      {0x7F, "\x7F"},
      {0x80, "\xC2\x80"},
      {0x7FF, "\xDF\xBF"},
      {0x800, "\xE0\xA0\x80"},
      {0xFFFF, "\xEF\xBF\xBF"},
      {0x10000, "\xF0\x90\x80\x80"},
      {0x10FFFF, "\xF4\x8F\xBF\xBF"},
      {0xD800, "\xED\xA0\x80"},     // a surrogate keeps its own form
      {0x110000, "\xEF\xBF\xBD"},   // beyond Unicode: U+FFFD
      {0xFFFFFFFF, "\xEF\xBF\xBD"},
  };
  for (const auto& [codePoint, bytes] : cases) {
    std::string out = "x";
    Vesk::utf::appendUtf8(out, codePoint);
    EXPECT_EQ(out, "x" + bytes) << std::hex << static_cast<uint32_t>(codePoint);
  }
}

TEST(Utf, SurrogateUnits) {
  static_assert(!Vesk::utf::isSurrogate(0xD7FF) && !Vesk::utf::isSurrogate(0xE000));
  static_assert(Vesk::utf::isHighSurrogate(0xD800) && Vesk::utf::isHighSurrogate(0xDBFF));
  static_assert(!Vesk::utf::isHighSurrogate(0xDC00) && !Vesk::utf::isLowSurrogate(0xDBFF));
  static_assert(Vesk::utf::isLowSurrogate(0xDC00) && Vesk::utf::isLowSurrogate(0xDFFF));
  static_assert(Vesk::utf::combineSurrogates(0xD800, 0xDC00) == 0x10000);
  static_assert(Vesk::utf::combineSurrogates(0xD83D, 0xDE00) == 0x1F600);
  static_assert(Vesk::utf::combineSurrogates(0xDBFF, 0xDFFF) == 0x10FFFF);
}

struct CodePointCase {
  const char* what;
  WString units;
  std::u32string walked;    // nextCodePoint, unit after unit: an unpaired surrogate as itself
  std::u32string replaced;  // toUtf32: an unpaired surrogate as U+FFFD
  bool wellFormed;
};

const CodePointCase kCodePointCases[] = {
    {"empty", u"", U"", U"", true},
    {"BMP with NUL", u"a\0\u20AC"s, U"a\0\u20AC"s, U"a\0\u20AC"s, true},
    {"pairs, first and last", u"\U00010000x\U0010FFFF", U"\U00010000x\U0010FFFF", U"\U00010000x\U0010FFFF", true},
    {"high at the end", u"a\xD83D", U"a\xD83D", U"a\uFFFD", false},
    {"high then not low", u"\xD83D" "b", U"\xD83D" "b", U"\uFFFD" "b", false},
    {"two highs then low", u"\xD83D\xD83D\xDE00", U"\xD83D\U0001F600", U"\uFFFD\U0001F600", false},
    {"low alone", u"\xDC00", U"\xDC00", U"\uFFFD", false},
    {"reversed pair", u"\xDE00\xD83D", U"\xDE00\xD83D", U"\uFFFD\uFFFD", false},
};

TEST(Utf, CodePointsOfUtf16Table) {
  for (const auto& c : kCodePointCases) {
    SCOPED_TRACE(c.what);
    std::u32string walked;
    for (size_t i = 0; i < c.units.size();) walked.push_back(Vesk::utf::nextCodePoint(c.units, i));
    EXPECT_EQ(walked, c.walked);
    EXPECT_EQ(Vesk::utf::toUtf32(c.units), c.replaced);
    EXPECT_EQ(Vesk::utf::isWellFormed(c.units), c.wellFormed);
    // The strict encoder agrees on what is well-formed.
    std::string bytes;
    EXPECT_EQ(Vesk::utf::utf16ToUtf8(c.units, bytes, Vesk::utf::Policy::Strict), c.wellFormed);
  }
}

TEST(Utf, UnitsWithinALimitNeverSplitAPair) {
  struct Case {
    WString units;
    size_t limit;
    size_t kept;
  };
  const Case cases[] = {
      {u"abc", 5, 3},
      {u"abc", 3, 3},
      {u"abc", 2, 2},
      {u"abc", 0, 0},
      {u"", 0, 0},
      {u"a\U0001F600", 3, 3},  // the pair fits
      {u"a\U0001F600", 2, 1},  // the cut falls inside the pair: it goes whole
      {u"\U0001F600", 1, 0},
      {u"\U0001F600" "b", 2, 2},
      {u"a\xD800" "b", 2, 1},  // a lone high surrogate at the cut goes too
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Vesk::utf::unitsWithin(c.units, c.limit), c.kept)
        << c.units.size() << " units within " << c.limit;
  }
}

TEST(Utf, RoundTripOfEveryScalarValue) {
  std::string utf8;
  WString utf16;
  for (char32_t cp = 0; cp <= 0x10FFFF; ++cp) {
    if (cp >= 0xD800 && cp <= 0xDFFF) continue;
    if (cp < 0x10000) {
      utf16.push_back(static_cast<char16_t>(cp));
    } else {
      utf16.push_back(static_cast<char16_t>(0xD800 + ((cp - 0x10000) >> 10)));
      utf16.push_back(static_cast<char16_t>(0xDC00 + ((cp - 0x10000) & 0x3FF)));
    }
  }
  ASSERT_TRUE(Vesk::utf::utf16ToUtf8(utf16, utf8, Vesk::utf::Policy::Strict));
  WString back;
  ASSERT_TRUE(Vesk::utf::utf8ToUtf16(utf8, back, Vesk::utf::Policy::Strict));
  EXPECT_EQ(back, utf16);
}

TEST(Utf, TStringUsesReplacePolicyAndNulRules) {
  EXPECT_EQ(*Vesk::TString("\xFF").storage(), u"\uFFFD");
  EXPECT_EQ(Vesk::TString(WString(u"\xD800")).utf8String(), "\xEF\xBF\xBD");
  // Empty input, and input whose first byte or unit is NUL, give the empty text.
  EXPECT_TRUE(Vesk::TString("").isEmpty());
  EXPECT_TRUE(Vesk::TString("\0ab"s).isEmpty());
  EXPECT_TRUE(Vesk::TString("abc", 0).isEmpty());
  EXPECT_EQ(Vesk::TString(WString(u"\0a"s)).utf8String(), "");
  // Later NULs survive both directions.
  Vesk::TString withNul("a\0b"s);
  EXPECT_EQ(withNul.length(), 3u);
  EXPECT_EQ(withNul.utf8String(), "a\0b"s);
  EXPECT_EQ(Vesk::TString("abcdef", 3), u"abc");
}

}  // namespace

namespace {

// ---- file-system names and page text ----

struct NameCase {
  const char* what;
  std::string bytes;  // the name on disk
  std::string text;   // what a page gets
  std::string shown;  // what a person sees
};

// U+EF80 + b for each byte b that is not part of valid UTF-8.
const NameCase kNameCases[] = {
    {"plain UTF-8 is left as it is", "x \xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80.jpg",
     "x \xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80.jpg", "x \xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80.jpg"},
    {"a real U+FFFD is a character like any", "x\xEF\xBF\xBD.jpg", "x\xEF\xBF\xBD.jpg",
     "x\xEF\xBF\xBD.jpg"},
    {"a lone 0xFF", "x\xFF.jpg", "x\xEE\xBF\xBF.jpg", "x\xEF\xBF\xBD.jpg"},
    {"Latin-1", "caf\xE9", "caf\xEE\xBF\xA9", "caf\xEF\xBF\xBD"},
    {"a truncated sequence: each byte", "\xE2\x82z", "\xEE\xBF\xA2\xEE\xBE\x82z",
     "\xEF\xBF\xBD\xEF\xBF\xBDz"},
    {"overlong", "\xC0\xAF", "\xEE\xBF\x80\xEE\xBE\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},
    {"an encoded surrogate", "\xED\xA0\x80", "\xEE\xBF\xAD\xEE\xBE\xA0\xEE\xBE\x80",
     "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
    // A name that spells an escape itself is escaped byte by byte: no two names share a text.
    {"a valid U+EFFF in a name", "\xEE\xBF\xBF", "\xEE\xBF\xAE\xEE\xBE\xBF\xEE\xBE\xBF",
     "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
    {"U+EF7F and U+F000 are no escapes", "\xEE\xBD\xBF\xEF\x80\x80", "\xEE\xBD\xBF\xEF\x80\x80",
     "\xEE\xBD\xBF\xEF\x80\x80"},
    {"a NUL stays", "a\0b"s, "a\0b"s, "a\0b"s},
    {"empty", "", "", ""},
};

TEST(UtfNames, EveryNameHasItsOwnTextAndComesBack) {
  for (const NameCase& c : kNameCases) {
    SCOPED_TRACE(c.what);
    const std::string text = Vesk::utf::bytesToText(c.bytes);
    EXPECT_EQ(text, c.text);
    WString units;
    EXPECT_TRUE(Vesk::utf::utf8ToUtf16(text, units, Vesk::utf::Policy::Strict)) << "not UTF-8";
    EXPECT_EQ(Vesk::utf::textToBytes(text), c.bytes);
    EXPECT_EQ(Vesk::utf::displayText(text), c.shown);
  }
  // The twins a replacing conversion made one: distinct texts, each back to its own bytes.
  EXPECT_NE(Vesk::utf::bytesToText("x\xFF.jpg"), Vesk::utf::bytesToText("x\xEF\xBF\xBD.jpg"));
}

TEST(UtfNames, EveryByteAloneAndInPairsComesBack) {
  for (int a = 0; a < 256; ++a) {
    for (int b = 0; b < 256; b += (a < 0x80 ? 17 : 1)) {
      const std::string bytes{static_cast<char>(a), static_cast<char>(b), 'z'};
      const std::string text = Vesk::utf::bytesToText(bytes);
      WString units;
      ASSERT_TRUE(Vesk::utf::utf8ToUtf16(text, units, Vesk::utf::Policy::Strict)) << a << " " << b;
      ASSERT_EQ(Vesk::utf::textToBytes(text), bytes) << a << " " << b;
    }
  }
}

// Text from outside written where a person reads it shows what would act on a terminal or change
// how it reads as the pages show names: terminal escapes, controls and direction characters by
// their code points; bytes that are no UTF-8, and the escapes of a name's such bytes, as U+FFFD
// (a stray 0x9B is a control sequence's start to a terminal that reads bytes as Latin-1).
TEST(UtfNames, VisibleTextShowsEveryHiddenCharacter) {
  const struct {
    std::string text, shown;
  } cases[] = {
      {"holiday\u202Egpj.exe", "holiday<U+202E>gpj.exe"},
      {"two\nlines\r.png", "two<U+000A>lines<U+000D>.png"},
      {std::string("tab\tnul\0del\x7F.png", 16), "tab<U+0009>nul<U+0000>del<U+007F>.png"},
      {"c1\u0085 \u200E\u200F\u061C\u2028\u2029.png",
       "c1<U+0085> <U+200E><U+200F><U+061C><U+2028><U+2029>.png"},
      {"\u202A\u202B\u202C\u202D\u2066\u2067\u2068\u2069",
       "<U+202A><U+202B><U+202C><U+202D><U+2066><U+2067><U+2068><U+2069>"},
      {"\x1B[2J\x1B]0;owned\x07\x1B[31mred", "<U+001B>[2J<U+001B>]0;owned<U+0007><U+001B>[31mred"},
      {"x\xEE\xBF\xBF.png", "x\uFFFD.png"},
      {"raw \x9B" "31m \xFF\xC3", "raw \uFFFD" "31m \uFFFD\uFFFD"},
      {"caf\u00E9 \U0001F600 \u200D\u00A0\u00A9.png", "caf\u00E9 \U0001F600 \u200D\u00A0\u00A9.png"},
      {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.shown);
    EXPECT_EQ(Vesk::utf::visibleText(c.text), c.shown);
  }
}

TEST(UtfNames, TextThatIsNoUtf8IsKeptOnItsWayBack) {
  // Text from elsewhere than bytesToText: an escape turns into its byte, anything else stays.
  EXPECT_EQ(Vesk::utf::textToBytes("a\xEE\xBE\x80" "b\xFF"), "a\x80" "b\xFF");
}

}  // namespace
