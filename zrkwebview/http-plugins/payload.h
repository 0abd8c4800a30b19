// The one reader of what a page sends: the typed reads of a command's JSON payload (every plugin,
// and the options of "/getimage" and of the small JSON endpoints), and the reader of a request's
// raw body. A key whose value has another JSON type than the one asked for counts as missing.
//
// Numbers. A JSON number of any kind (signed, unsigned or floating point) is read as a whole
// number, its fraction cut off toward zero. What becomes of a value beyond the type asked for is
// the reader's name:
//   integer<T>    refuses it: payload::Refused "Number out of range: \"key\"" (the rule of every
//                 key whose conversion nothing else fixes)
//   clamped<T>    takes the nearest end of the range
//   wrapped32     keeps the low 32 bits of the whole part, as a cast to 32 bits does (keys that
//                 pages compute with 32-bit arithmetic: colours, flags); wrappedInt32 reads those
//                 bits as signed
//   coordinate    a pixel number of the window-facing commands: a float within +-kMaxCoordinate
// Each has a form for a member of an object (`key`) and one for a value met elsewhere, an array's
// element (`...Of`, named for the refusal's text).
//
// Paths. pathOf reads a file path a page gave, as the bytes of the name it stands for: a path
// holding a NUL byte is refused (every system call would cut it short and reach another file).
// pathText is the other way: a name's bytes as the text a page gets (vesk/utf.h).
//
// A refusal is payload::Refused, a std::invalid_argument whose text names the key: the plugins'
// guards answer it with status 400 and that text.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <nlohmann/json.hpp>

#include "vesk/utf.h"
#include "zrkwebview/http/http-message.h"

namespace zrk::plugin::payload {

// A value a command cannot take; the text names the key.
class Refused : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

// The member of an object, or null when `value` is not an object or lacks the key.
inline const nlohmann::json* member(const nlohmann::json& value, const char* key) {
  if (!value.is_object()) return nullptr;
  auto it = value.find(key);
  return it == value.end() ? nullptr : &*it;
}

// ---- strings and booleans -------------------------------------------------------------------

inline std::optional<std::string> stringOf(const nlohmann::json& value, const char* key) {
  const nlohmann::json* m = member(value, key);
  if (m == nullptr || !m->is_string()) return std::nullopt;
  return m->get<std::string>();
}

inline std::string stringOr(const nlohmann::json& value, const char* key,
                            std::string fallback = {}) {
  std::optional<std::string> text = stringOf(value, key);
  return text ? std::move(*text) : std::move(fallback);
}

inline std::optional<bool> boolOf(const nlohmann::json& value, const char* key) {
  const nlohmann::json* m = member(value, key);
  if (m == nullptr || !m->is_boolean()) return std::nullopt;
  return m->get<bool>();
}

inline bool boolOr(const nlohmann::json& value, const char* key, bool fallback) {
  return boolOf(value, key).value_or(fallback);
}

// The member when it is an object (or an array), else null.
inline const nlohmann::json* objectOf(const nlohmann::json& value, const char* key) {
  const nlohmann::json* m = member(value, key);
  return m != nullptr && m->is_object() ? m : nullptr;
}
inline const nlohmann::json* arrayOf(const nlohmann::json& value, const char* key) {
  const nlohmann::json* m = member(value, key);
  return m != nullptr && m->is_array() ? m : nullptr;
}

// The string elements of an array, in order; other elements are skipped, and anything but an
// array gives none.
inline std::vector<std::string> stringElementsOf(const nlohmann::json& array) {
  std::vector<std::string> texts;
  if (!array.is_array()) return texts;
  for (const nlohmann::json& element : array) {
    if (element.is_string()) texts.push_back(element.get<std::string>());
  }
  return texts;
}

// stringElementsOf the member `key`.
inline std::vector<std::string> stringsOf(const nlohmann::json& value, const char* key) {
  const nlohmann::json* list = member(value, key);
  return list != nullptr ? stringElementsOf(*list) : std::vector<std::string>();
}

// ---- paths ----------------------------------------------------------------------------------

// A path `name` holds, checked: a NUL byte is refused.
inline const std::string& checkedPath(const std::string& path, std::string_view name = "path") {
  if (path.find('\0') != std::string::npos) {
    throw Refused("Invalid " + std::string(name) + ": it holds a NUL character.");
  }
  return path;
}

// The file path under `key` when it is a string: the page's text turned into the name's bytes
// (Vesk::utf::textToBytes, so that a name that is no UTF-8 comes back as it was listed), checked
// as checkedPath does.
inline std::optional<std::string> pathOf(const nlohmann::json& value, const char* key) {
  std::optional<std::string> text = stringOf(value, key);
  if (!text) return text;
  checkedPath(*text, key);
  return Vesk::utf::textToBytes(*text);
}

// A path on its way to a page: the name's bytes as page text (Vesk::utf::bytesToText).
inline std::string pathText(std::string_view bytes) { return Vesk::utf::bytesToText(bytes); }

// pathOf, or the empty path when the key is missing.
inline std::string pathOr(const nlohmann::json& value, const char* key) {
  return pathOf(value, key).value_or(std::string());
}

// ---- numbers --------------------------------------------------------------------------------

namespace detail {

// The whole part of a JSON number (its fraction cut off toward zero): where it lies against the
// 64-bit ranges and, when it lies within, its two's complement bits.
struct Whole {
  enum Place { Within, Below, Above, NotANumber } place = Within;
  bool negative = false;
  uint64_t bits = 0;
};

inline Whole wholeOf(const nlohmann::json& number) {
  Whole w;
  if (number.is_number_unsigned()) {
    w.bits = number.get<uint64_t>();
  } else if (number.is_number_integer()) {
    const int64_t v = number.get<int64_t>();
    w.negative = v < 0;
    w.bits = static_cast<uint64_t>(v);
  } else {
    const double d = std::trunc(number.get<double>());
    if (std::isnan(d)) {
      w.place = Whole::NotANumber;
    } else if (d >= 18446744073709551616.0) {  // 2^64
      w.place = Whole::Above;
    } else if (d < -9223372036854775808.0) {  // -2^63
      w.place = Whole::Below;
    } else if (d < 0) {
      w.negative = true;
      w.bits = static_cast<uint64_t>(static_cast<int64_t>(d));
    } else {
      w.bits = static_cast<uint64_t>(d);
    }
  }
  return w;
}

// The whole part as T when T holds it.
template <typename T>
std::optional<T> fitting(const Whole& w) {
  static_assert(std::is_integral_v<T>);
  using Limits = std::numeric_limits<T>;
  if (w.place != Whole::Within) return std::nullopt;
  if (w.negative) {
    if constexpr (std::is_unsigned_v<T>) {
      return std::nullopt;
    } else {
      const int64_t v = static_cast<int64_t>(w.bits);
      if (v < static_cast<int64_t>(Limits::min())) return std::nullopt;
      return static_cast<T>(v);
    }
  }
  if (w.bits > static_cast<uint64_t>(Limits::max())) return std::nullopt;
  return static_cast<T>(w.bits);
}

[[noreturn]] inline void refuseNumber(std::string_view name) {
  throw Refused("Number out of range: \"" + std::string(name) + "\"");
}

}  // namespace detail

// A value as T; empty when it is not a number, Refused (naming `name`) when its whole part lies
// beyond T.
template <typename T>
std::optional<T> integerOf(const nlohmann::json& value, std::string_view name) {
  if (!value.is_number()) return std::nullopt;
  std::optional<T> v = detail::fitting<T>(detail::wholeOf(value));
  if (!v) detail::refuseNumber(name);
  return v;
}

template <typename T>
std::optional<T> integer(const nlohmann::json& value, const char* key) {
  const nlohmann::json* m = member(value, key);
  return m != nullptr ? integerOf<T>(*m, key) : std::nullopt;
}

template <typename T>
T integerOr(const nlohmann::json& value, const char* key, T fallback) {
  return integer<T>(value, key).value_or(fallback);
}

// A value as T, beyond T's range the nearest end of it (not a number at all: 0); empty when it
// is not a JSON number.
template <typename T>
std::optional<T> clampedOf(const nlohmann::json& value) {
  using Limits = std::numeric_limits<T>;
  if (!value.is_number()) return std::nullopt;
  const detail::Whole w = detail::wholeOf(value);
  if (std::optional<T> v = detail::fitting<T>(w)) return v;
  switch (w.place) {
    case detail::Whole::NotANumber:
      return T{0};
    case detail::Whole::Below:
      return Limits::min();
    case detail::Whole::Above:
      return Limits::max();
    case detail::Whole::Within:
      break;
  }
  return w.negative ? Limits::min() : Limits::max();
}

template <typename T>
std::optional<T> clamped(const nlohmann::json& value, const char* key) {
  const nlohmann::json* m = member(value, key);
  return m != nullptr ? clampedOf<T>(*m) : std::nullopt;
}

// A value's low 32 bits (of its whole part); empty when it is not a number, Refused (naming
// `name`) when the whole part lies beyond 64 bits, where there are no bits to keep.
inline std::optional<uint32_t> wrapped32Of(const nlohmann::json& value, std::string_view name) {
  if (!value.is_number()) return std::nullopt;
  const detail::Whole w = detail::wholeOf(value);
  if (w.place != detail::Whole::Within) detail::refuseNumber(name);
  return static_cast<uint32_t>(w.bits);
}

inline std::optional<uint32_t> wrapped32(const nlohmann::json& value, const char* key) {
  const nlohmann::json* m = member(value, key);
  return m != nullptr ? wrapped32Of(*m, key) : std::nullopt;
}

// The same bits read as a signed 32-bit number (-1 and 4294967295 are the same).
inline std::optional<int32_t> wrappedInt32(const nlohmann::json& value, const char* key) {
  std::optional<uint32_t> bits = wrapped32(value, key);
  if (!bits) return std::nullopt;
  return static_cast<int32_t>(*bits);
}

// The elements of a byte array, one byte each: a number keeps the low 8 bits of its whole part
// (refused, naming `name`, beyond 64 bits), a boolean gives 1 or 0, and any other element raises
// the JSON library's type error 302 ("type must be number, but is ...").
inline std::vector<uint8_t> wrappedBytesOf(const nlohmann::json& array, std::string_view name) {
  std::vector<uint8_t> bytes;
  bytes.reserve(array.size());
  for (const nlohmann::json& element : array) {
    if (element.is_boolean()) {
      bytes.push_back(element.get<bool>() ? 1 : 0);
    } else if (std::optional<uint32_t> bits = wrapped32Of(element, name)) {
      bytes.push_back(static_cast<uint8_t>(*bits & 0xFFu));
    } else {
      bytes.push_back(static_cast<uint8_t>(element.get<int64_t>()));  // the type error
    }
  }
  return bytes;
}

// A JSON number as a double as it stands (no rule applies to a real number); empty for anything
// else.
inline std::optional<double> realOf(const nlohmann::json& value, const char* key) {
  const nlohmann::json* m = member(value, key);
  if (m == nullptr || !m->is_number()) return std::nullopt;
  return m->get<double>();
}

// A double as a 32-bit float, the nearest one; values beyond the float range become the largest
// finite float of that sign, NaN stays NaN (the window layer turns it into 0).
inline float toFloat(double value) {
  constexpr double kMax = std::numeric_limits<float>::max();
  if (value > kMax) return std::numeric_limits<float>::max();
  if (value < -kMax) return std::numeric_limits<float>::lowest();
  return static_cast<float>(value);
}

// The largest distance in pixels a window command passes on: far beyond any screen, and small
// enough that the window layer's sums of a position and a size never overflow 32 bits.
inline constexpr double kMaxCoordinate = 16777216.0;

// A pixel number limited to +-kMaxCoordinate; NaN gives 0.
inline double clampCoordinate(double value) {
  if (std::isnan(value)) return 0.0;
  if (value > kMaxCoordinate) return kMaxCoordinate;
  if (value < -kMaxCoordinate) return -kMaxCoordinate;
  return value;
}

// The member as a pixel number (a float, limited as clampCoordinate does) when it is a JSON
// number (integer or floating point), else empty. Text such as "400" is not a number.
inline std::optional<float> coordinate(const nlohmann::json& value, const char* key) {
  std::optional<double> v = realOf(value, key);
  if (!v) return std::nullopt;
  return toFloat(clampCoordinate(*v));
}

// ---- structure and bodies -------------------------------------------------------------------

// The deepest nesting of arrays and objects a page's JSON may have. Copying, printing and
// comparing a JSON value recurse once per level, so a value nested thousands deep would overrun
// the stack of whoever handles it; no command takes anything near this deep.
constexpr size_t kMaxJsonDepth = 512;

// Whether the JSON text opens more than `limit` arrays and objects inside one another, counted
// on the text itself (brackets inside strings are not counted), so that it can be refused before
// it is parsed. Text that is not JSON is left to the parser.
inline bool nestsDeeperThan(std::string_view text, size_t limit = kMaxJsonDepth) {
  size_t depth = 0;
  bool inString = false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (inString) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        inString = false;
      }
    } else if (c == '"') {
      inString = true;
    } else if (c == '[' || c == '{') {
      if (++depth > limit) return true;
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return false;
}

// The page request's body to its end: pieces of at most `piece` bytes are read until one comes
// back empty (a request hands out a shorter piece only where its body ends, so the empty one that
// follows costs one call).
inline std::string readRequestBody(http::HttpRequest* request, size_t piece = 8096) {
  std::string body;
  if (request == nullptr) return body;
  for (;;) {
    std::string part = request->read(piece);
    if (part.empty()) break;
    body += part;
  }
  return body;
}

}  // namespace zrk::plugin::payload
