// The one reader of what a page sends (zrkwebview/http-plugins/payload.h): every number rule,
// paths and arrays as a table of values and what each reader makes of them.
#include "zrkwebview/http-plugins/payload.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

namespace {

using nlohmann::json;
namespace payload = zrk::plugin::payload;

// What a reader gave for {"n": value}: the number, "missing", or "refused: <text>".
template <typename T>
std::string outcome(const std::function<std::optional<T>()>& read) {
  try {
    const std::optional<T> v = read();
    if (!v) return "missing";
    if constexpr (std::is_floating_point_v<T>) {
      return std::to_string(static_cast<double>(*v));
    } else {
      return std::to_string(*v);
    }
  } catch (const payload::Refused& e) {
    return std::string("refused: ") + e.what();
  }
}

struct Row {
  const char* reader;
  json value;
  std::string expected;
};

std::string read(const Row& row) {
  const json body = {{"n", row.value}};
  const std::string reader = row.reader;
  if (reader == "integer<int32>") {
    return outcome<int32_t>([&] { return payload::integer<int32_t>(body, "n"); });
  }
  if (reader == "integer<uint32>") {
    return outcome<uint32_t>([&] { return payload::integer<uint32_t>(body, "n"); });
  }
  if (reader == "integer<uint64>") {
    return outcome<uint64_t>([&] { return payload::integer<uint64_t>(body, "n"); });
  }
  if (reader == "integer<int64>") {
    return outcome<int64_t>([&] { return payload::integer<int64_t>(body, "n"); });
  }
  if (reader == "clamped<int32>") {
    return outcome<int32_t>([&] { return payload::clamped<int32_t>(body, "n"); });
  }
  if (reader == "clamped<uint32>") {
    return outcome<uint32_t>([&] { return payload::clamped<uint32_t>(body, "n"); });
  }
  if (reader == "wrapped32") {
    return outcome<uint32_t>([&] { return payload::wrapped32(body, "n"); });
  }
  if (reader == "wrappedInt32") {
    return outcome<int32_t>([&] { return payload::wrappedInt32(body, "n"); });
  }
  if (reader == "coordinate") {
    return outcome<float>([&] { return payload::coordinate(body, "n"); });
  }
  return "no such reader";
}

const std::string kRefused = "refused: Number out of range: \"n\"";

TEST(PayloadNumbers, EachRuleOverTheValuesAPageCanSend) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const std::vector<Row> rows = {
      // Every rule cuts a fraction toward zero and takes any kind of JSON number.
      {"integer<int32>", 7, "7"},
      {"integer<int32>", 7.9, "7"},
      {"integer<int32>", -7.9, "-7"},
      {"integer<int32>", 7u, "7"},
      // Anything else is no number: missing, never refused.
      {"integer<int32>", "7", "missing"},
      {"integer<int32>", true, "missing"},
      {"integer<int32>", nullptr, "missing"},
      {"integer<int32>", json::array({7}), "missing"},
      {"wrapped32", "7", "missing"},
      {"clamped<int32>", json::object(), "missing"},
      // integer<T>: the type's ends are in, one past them is refused, naming the key.
      {"integer<int32>", 2147483647, "2147483647"},
      {"integer<int32>", -2147483648LL, "-2147483648"},
      {"integer<int32>", 2147483648u, kRefused},
      {"integer<int32>", -2147483649LL, kRefused},
      {"integer<int32>", 2147483647.9, "2147483647"},
      {"integer<int32>", 1e20, kRefused},
      {"integer<int32>", nan, kRefused},
      {"integer<uint32>", 4294967295u, "4294967295"},
      {"integer<uint32>", 4294967296u, kRefused},
      {"integer<uint32>", -1, kRefused},
      {"integer<uint32>", -0.5, "0"},  // its whole part is 0
      {"integer<uint64>", 18446744073709551615u, "18446744073709551615"},
      {"integer<uint64>", 1.8446744073709552e19, kRefused},  // 2^64
      {"integer<uint64>", -1, kRefused},
      {"integer<int64>", -9.3e18, kRefused},
      {"integer<int64>", 9223372036854775808u, kRefused},
      // clamped<T>: the nearest end; no number at all is 0.
      {"clamped<int32>", 1e20, "2147483647"},
      {"clamped<int32>", -1e20, "-2147483648"},
      {"clamped<int32>", 2147483648u, "2147483647"},
      {"clamped<int32>", -2147483649LL, "-2147483648"},
      {"clamped<int32>", nan, "0"},
      {"clamped<uint32>", -5, "0"},
      {"clamped<uint32>", 18446744073709551615u, "4294967295"},
      // wrapped32: the low 32 bits of the whole part, as a cast keeps them; beyond 64 bits there
      // are none to keep.
      {"wrapped32", -1, "4294967295"},
      {"wrapped32", -16777216, "4278190080"},
      {"wrapped32", 4294967297u, "1"},
      {"wrapped32", 18446744073709551615u, "4294967295"},
      {"wrapped32", -1.9, "4294967295"},
      {"wrapped32", 4294967298.5, "2"},
      {"wrapped32", 1e20, kRefused},
      {"wrapped32", nan, kRefused},
      {"wrappedInt32", 4294967295u, "-1"},
      {"wrappedInt32", 2147483648u, "-2147483648"},
      // coordinate: a float within +-2^24 pixels.
      {"coordinate", 12.5, "12.500000"},
      {"coordinate", 1e300, "16777216.000000"},
      {"coordinate", -1e300, "-16777216.000000"},
      {"coordinate", nan, "0.000000"},
      {"coordinate", "12", "missing"},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(read(row), row.expected) << row.reader << " of " << row.value.dump();
  }
}

TEST(PayloadNumbers, AKeyOnlyCountsInAnObject) {
  for (const json& body : {json(), json::array({7}), json("n"), json(7), json::object()}) {
    EXPECT_FALSE(payload::integer<int32_t>(body, "n")) << body.dump();
    EXPECT_EQ(payload::integerOr<int32_t>(body, "n", -3), -3) << body.dump();
    EXPECT_FALSE(payload::wrapped32(body, "n")) << body.dump();
  }
  // The refusal of an element read by itself names what the caller calls it.
  try {
    payload::integerOf<uint8_t>(json(300), "item");
    ADD_FAILURE() << "300 is no byte";
  } catch (const payload::Refused& e) {
    EXPECT_STREQ(e.what(), "Number out of range: \"item\"");
  }
}

TEST(PayloadArrays, BytesKeepTheirLowBitsAndStringsSkipTheRest) {
  EXPECT_EQ(payload::wrappedBytesOf(json::array({256, -1, 1.9, 300u, true, false}), "rgba"),
            (std::vector<uint8_t>{0, 255, 1, 44, 1, 0}));
  EXPECT_TRUE(payload::wrappedBytesOf(json::array(), "rgba").empty());
  try {
    payload::wrappedBytesOf(json::array({1, 1e20}), "rgba");
    ADD_FAILURE() << "1e20 has no low bits";
  } catch (const payload::Refused& e) {
    EXPECT_STREQ(e.what(), "Number out of range: \"rgba\"");
  }
  // Any other element is the JSON library's type error, as the commands' Parts have it.
  for (const json& element : {json("x"), json(nullptr), json::array(), json::object()}) {
    EXPECT_THROW(payload::wrappedBytesOf(json::array({1, element}), "rgba"),
                 nlohmann::json::type_error)
        << element.dump();
  }

  const json body = {{"list", {"a", 1, "b", nullptr, ""}}, {"text", "a"}};
  EXPECT_EQ(payload::stringsOf(body, "list"), (std::vector<std::string>{"a", "b", ""}));
  EXPECT_TRUE(payload::stringsOf(body, "text").empty());
  EXPECT_TRUE(payload::stringsOf(body, "none").empty());
}

TEST(PayloadPaths, ANulIsRefusedByTheKeysName) {
  const json body = {{"src", "/a/b.jpg"},
                     {"dst", std::string("/a/b.jpg\0.txt", 13)},
                     {"number", 5}};
  EXPECT_EQ(payload::pathOf(body, "src"), std::optional<std::string>("/a/b.jpg"));
  EXPECT_FALSE(payload::pathOf(body, "number"));
  EXPECT_FALSE(payload::pathOf(body, "missing"));
  EXPECT_EQ(payload::pathOr(body, "missing"), "");
  try {
    payload::pathOf(body, "dst");
    ADD_FAILURE() << "a path cut at a NUL was taken";
  } catch (const payload::Refused& e) {
    EXPECT_STREQ(e.what(), "Invalid dst: it holds a NUL character.");
  }
  // A refusal is a std::invalid_argument: a plugin's own guard answers it like its other refusals.
  EXPECT_THROW(payload::pathOr(body, "dst"), std::invalid_argument);
}

}  // namespace
