// Typed reads of a command's JSON payload and the reader of a page request's raw body, shared by
// the plugins. A key whose value has another JSON type than the one asked for counts as missing.
// Two ways with a number out of range: integerOf refuses it, the window-facing reads (int32Of,
// floatOf) clamp it.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include <nlohmann/json.hpp>

#include "zrkwebview/http/http-message.h"

namespace zrk::plugin::payload {

// The member of an object, or null when `value` is not an object or lacks the key.
inline const nlohmann::json* member(const nlohmann::json& value, const char* key) {
  if (!value.is_object()) return nullptr;
  auto it = value.find(key);
  return it == value.end() ? nullptr : &*it;
}

inline std::string stringOr(const nlohmann::json& value, const char* key,
                            std::string fallback = {}) {
  const nlohmann::json* m = member(value, key);
  return m != nullptr && m->is_string() ? m->get<std::string>() : fallback;
}

inline bool boolOr(const nlohmann::json& value, const char* key, bool fallback) {
  const nlohmann::json* m = member(value, key);
  return m != nullptr && m->is_boolean() ? m->get<bool>() : fallback;
}

// A JSON number as T, a fraction cut off. Empty for a value that is not a number, not finite, or
// out of T's range (a negative one for an unsigned T).
template <typename T>
std::optional<T> integerOf(const nlohmann::json& number) {
  static_assert(std::is_integral_v<T>);
  using Limits = std::numeric_limits<T>;
  if (number.is_number_unsigned()) {
    const uint64_t v = number.get<uint64_t>();
    if (v > static_cast<uint64_t>(Limits::max())) return std::nullopt;
    return static_cast<T>(v);
  }
  if (number.is_number_integer()) {
    const int64_t v = number.get<int64_t>();
    if constexpr (std::is_unsigned_v<T>) {
      if (v < 0 || static_cast<uint64_t>(v) > static_cast<uint64_t>(Limits::max())) {
        return std::nullopt;
      }
    } else {
      if (v < static_cast<int64_t>(Limits::min()) || v > static_cast<int64_t>(Limits::max())) {
        return std::nullopt;
      }
    }
    return static_cast<T>(v);
  }
  if (!number.is_number_float()) return std::nullopt;
  const double d = std::trunc(number.get<double>());
  if (!std::isfinite(d)) return std::nullopt;
  // max() + 1 is a power of two, exact as a double.
  const double upper = std::ldexp(1.0, Limits::digits);
  const double lower = Limits::is_signed ? -upper : 0.0;
  if (d < lower || d >= upper) return std::nullopt;
  return static_cast<T>(d);
}

inline std::optional<std::string> stringOf(const nlohmann::json& value, const char* key) {
  const nlohmann::json* m = member(value, key);
  if (m == nullptr || !m->is_string()) return std::nullopt;
  return m->get<std::string>();
}

inline std::optional<bool> boolOf(const nlohmann::json& value, const char* key) {
  const nlohmann::json* m = member(value, key);
  if (m == nullptr || !m->is_boolean()) return std::nullopt;
  return m->get<bool>();
}

// A double as a 32-bit float, the nearest one; values beyond the float range become the largest
// finite float of that sign, NaN stays NaN (the window layer turns it into 0).
inline float toFloat(double value) {
  constexpr double kMax = std::numeric_limits<float>::max();
  if (value > kMax) return std::numeric_limits<float>::max();
  if (value < -kMax) return std::numeric_limits<float>::lowest();
  return static_cast<float>(value);
}

// A double truncated toward zero and clamped to the 32-bit signed range; NaN gives 0.
inline int32_t clampToInt32(double value) {
  if (std::isnan(value)) return 0;
  const double t = std::trunc(value);
  if (t >= 2147483647.0) return std::numeric_limits<int32_t>::max();
  if (t <= -2147483648.0) return std::numeric_limits<int32_t>::min();
  return static_cast<int32_t>(t);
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
inline std::optional<float> floatOf(const nlohmann::json& value, const char* key) {
  const nlohmann::json* m = member(value, key);
  if (m == nullptr || !m->is_number()) return std::nullopt;
  return toFloat(clampCoordinate(m->get<double>()));
}

// The member as a whole 32-bit number (fraction cut off, clamped) when it is a JSON number.
inline std::optional<int32_t> int32Of(const nlohmann::json& value, const char* key) {
  const nlohmann::json* m = member(value, key);
  if (m == nullptr || !m->is_number()) return std::nullopt;
  if (m->is_number_unsigned()) {
    const uint64_t v = m->get<uint64_t>();
    return v > 2147483647u ? std::numeric_limits<int32_t>::max() : static_cast<int32_t>(v);
  }
  if (m->is_number_integer()) {
    const int64_t v = m->get<int64_t>();
    if (v > std::numeric_limits<int32_t>::max()) return std::numeric_limits<int32_t>::max();
    if (v < std::numeric_limits<int32_t>::min()) return std::numeric_limits<int32_t>::min();
    return static_cast<int32_t>(v);
  }
  return clampToInt32(m->get<double>());
}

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
// back empty (a short piece is not the end; a slow body arrives in pieces of any size).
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
