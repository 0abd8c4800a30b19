/*
 * Turns the in-memory store into its JSON text and back. The writer walks the two nested maps in
 * order and picks a text or hexadecimal form for each value. The reader is a recursive descent
 * parser whose only moving state is an index into the caller's text. Folded names are not written:
 * the reader folds the spelled names again to rebuild the map keys. Every parse failure throws,
 * and since the store is local until the end, a caller never receives a half-filled one.
 */
#include "desk/services/registry_file.h"

#include "desk/detail/codec.h"
#include "vesk/utf.h"

#include <array>
#include <cstring>

namespace desk {

namespace {

constexpr char kHex[] = "0123456789abcdef";

void appendJsonString(std::string& out, std::string_view s) {
  out.push_back('"');
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out.push_back(kHex[c >> 4]);
          out.push_back(kHex[c & 15]);
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  out.push_back('"');
}

[[noreturn]] void fail(const char* what) { throw std::runtime_error(what); }

// REG_SZ, REG_EXPAND_SZ and REG_MULTI_SZ, by their numbers in registry.h.
bool isText(uint32_t type) { return type == 1 || type == 2 || type == 7; }

// Text values are written as text when their UTF-16 is well formed (so UTF-8 carries it exactly).
bool asText(const std::string& bytes, std::string& out) {
  // An odd byte count is no whole number of UTF-16 units; refusing it sends the value to the
  // hexadecimal form, which keeps the last byte.
  if (bytes.size() % 2) return false;
  std::u16string wide(bytes.size() / 2, u'\0');
  std::memcpy(wide.data(), bytes.data(), bytes.size());
  return Vesk::utf::utf16ToUtf8(wide, out, Vesk::utf::Policy::Strict);
}

// Parses one document. The view is borrowed, so the text must outlive the reader.
class Reader {
 public:
  explicit Reader(std::string_view text) : s_(text) {}

  // Members may come in any order. "keys" is required; "version" may be absent but must be 1 when
  // present. "format" goes through skipValue, so its content is not compared.
  RegStore document() {
    RegStore store;
    bool sawKeys = false;
    expect('{');
    if (!take('}')) {
      do {
        const std::string member = string();
        expect(':');
        if (member == "keys") {
          sawKeys = true;
          keys(store);
        } else if (member == "version") {
          if (number() != 1) fail("unknown version");
        } else {
          skipValue(0);
        }
      } while (take(','));
      expect('}');
    }
    space();
    if (i_ != s_.size()) fail("text after the document");
    if (!sawKeys) fail("no keys");
    return store;
  }

 private:
  void keys(RegStore& store) {
    expect('{');
    if (take('}')) return;
    do {
      RegKey key;
      key.path = string();
      expect(':');
      expect('{');
      if (!take('}')) {
        do {
          RegValue value;
          value.name = string();
          expect(':');
          expect('[');
          const uint64_t type = number();
          // number() yields 64 bits; without this check the cast below would silently cut a larger
          // type down to some other one.
          if (type > 0xFFFFFFFFu) fail("bad type");
          value.type = static_cast<uint32_t>(type);
          expect(',');
          space();
          // The marker cannot be mistaken for hexadecimal data, as "s" is no hexadecimal digit.
          // The comparison is on raw characters, hence the space() before it.
          if (i_ + 3 < s_.size() && s_.compare(i_, 3, "\"s\"") == 0) {
            // Text: UTF-8 here, UTF-16 in the value.
            i_ += 3;
            expect(',');
            value.bytes = utf16Bytes(string());
          } else {
            value.bytes = hexString();
          }
          expect(']');
          // std::move only casts here; the folded name is computed before the assignment empties
          // the value. A later name that folds the same replaces the earlier one.
          key.values[foldName(value.name)] = std::move(value);
        } while (take(','));
        expect('}');
      }
      // A repeated path replaces the whole earlier key; their values are not merged.
      store[foldName(key.path)] = std::move(key);
    } while (take(','));
    expect('}');
  }

  // A string of hexadecimal digits, decoded straight from the text.
  std::string hexString() {
    // Built once, with an entry for each possible byte, so the loop below can index it without a
    // range check.
    static const auto table = [] {
      std::array<int8_t, 256> t;
      t.fill(-1);
      for (int c = 0; c < 256; ++c) t[c] = static_cast<int8_t>(digit(static_cast<char>(c)));
      return t;
    }();
    expect('"');
    // Escapes need no care: a backslash before the quote falls inside the range and is refused as
    // a non-digit or by the even-length check.
    const size_t end = s_.find('"', i_);
    if (end == std::string_view::npos) fail("unterminated string");
    const size_t n = end - i_;
    if (n % 2) fail("odd hexadecimal");
    std::string out(n / 2, '\0');
    const auto* p = reinterpret_cast<const unsigned char*>(s_.data() + i_);
    for (size_t k = 0; k < out.size(); ++k) {
      const int hi = table[p[2 * k]];
      const int lo = table[p[2 * k + 1]];
      // A non-digit is -1, and OR keeps the sign bit, so one test covers both halves. For "64", 6
      // * 16 + 4 gives byte 100.
      if ((hi | lo) < 0) fail("bad hexadecimal");
      out[k] = static_cast<char>(hi * 16 + lo);
    }
    i_ = end + 1;
    return out;
  }

  // The inverse of asText: both copy the units in the machine's own byte order, so they must
  // change together.
  static std::string utf16Bytes(const std::string& utf8) {
    std::u16string wide = detail::utf8ToUtf16(utf8);
    return std::string(reinterpret_cast<const char*>(wide.data()), wide.size() * 2);
  }

  static int digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  }

  void space() {
    while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\n' || s_[i_] == '\r' || s_[i_] == '\t')) {
      ++i_;
    }
  }

  // Skips whitespace even when the character does not match, leaving the index on the next token
  // for the caller's next test.
  bool take(char c) {
    space();
    if (i_ < s_.size() && s_[i_] == c) {
      ++i_;
      return true;
    }
    return false;
  }

  void expect(char c) {
    if (!take(c)) fail("unexpected character");
  }

  uint64_t number() {
    space();
    const size_t start = i_;
    uint64_t v = 0;
    while (i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '9') {
      // The bound leaves room for any next digit: v * 10 + 9 cannot pass UINT64_MAX.
      if (v > (UINT64_MAX - 9) / 10) fail("number too large");
      v = v * 10 + static_cast<uint64_t>(s_[i_] - '0');
      ++i_;
    }
    if (i_ == start) fail("number expected");
    // "0" alone passes; "04" is refused, as JSON requires.
    if (i_ - start > 1 && s_[start] == '0') fail("leading zero");
    return v;
  }

  unsigned hex4() {
    if (i_ + 4 > s_.size()) fail("short escape");
    unsigned v = 0;
    for (int k = 0; k < 4; ++k) {
      const int d = digit(s_[i_++]);
      if (d < 0) fail("bad escape");
      v = v * 16 + static_cast<unsigned>(d);
    }
    return v;
  }

  std::string string() {
    expect('"');
    std::string out;
    for (;;) {
      // Copy the plain run in one go: the common case.
      const size_t start = i_;
      while (i_ < s_.size() && s_[i_] != '"' && s_[i_] != '\\' &&
             static_cast<unsigned char>(s_[i_]) >= 0x20) {
        ++i_;
      }
      out.append(s_.substr(start, i_ - start));
      if (i_ >= s_.size()) fail("unterminated string");
      const char c = s_[i_++];
      if (c == '"') break;
      if (c != '\\') fail("control character in string");
      if (i_ >= s_.size()) fail("unterminated string");
      const char e = s_[i_++];
      switch (e) {
        case '"': out.push_back('"'); break;
        case '\\': out.push_back('\\'); break;
        case '/': out.push_back('/'); break;
        case 'b': out.push_back('\b'); break;
        case 'f': out.push_back('\f'); break;
        case 'n': out.push_back('\n'); break;
        case 'r': out.push_back('\r'); break;
        case 't': out.push_back('\t'); break;
        case 'u': {
          uint32_t cp = hex4();
          if (Vesk::utf::isHighSurrogate(cp) && i_ + 1 < s_.size() && s_[i_] == '\\' &&
              s_[i_ + 1] == 'u') {
            const size_t back = i_;
            i_ += 2;
            const uint32_t lo = hex4();
            if (Vesk::utf::isLowSurrogate(lo)) {
              cp = Vesk::utf::combineSurrogates(cp, lo);
            } else {
              // The second escape is not the other half, so step back and let the loop decode it
              // on its own.
              i_ = back;
            }
          }
          // An unpaired surrogate has no valid UTF-8 form, so it becomes the replacement
          // character.
          if (Vesk::utf::isSurrogate(cp)) cp = 0xFFFD;
          Vesk::utf::appendUtf8(out, cp);
          break;
        }
        default: fail("bad escape");
      }
    }
    return out;
  }

  void skipValue(int depth) {
    // Bounds the recursion, so deeply nested input throws instead of exhausting the stack.
    if (depth > 64) fail("too deep");
    space();
    if (i_ >= s_.size()) fail("value expected");
    const char c = s_[i_];
    if (c == '"') {
      string();
    } else if (c == '{') {
      ++i_;
      if (take('}')) return;
      do {
        string();
        expect(':');
        skipValue(depth + 1);
      } while (take(','));
      expect('}');
    } else if (c == '[') {
      ++i_;
      if (take(']')) return;
      do skipValue(depth + 1);
      while (take(','));
      expect(']');
    } else if (s_.substr(i_, 4) == "true" || s_.substr(i_, 4) == "null") {
      i_ += 4;
    } else if (s_.substr(i_, 5) == "false") {
      i_ += 5;
    } else {
      // A number: its characters, checked loosely (unknown members only).
      const size_t start = i_;
      while (i_ < s_.size() && std::strchr("+-0123456789.eE", s_[i_]) != nullptr) ++i_;
      if (i_ == start) fail("value expected");
    }
  }

  std::string_view s_;
  size_t i_ = 0;
};

}  // namespace

// Bytes outside A-Z stay as they are, so UTF-8 remains intact and accented letters still differ by
// case.
std::string foldName(std::string_view name) {
  std::string out(name);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Letter case is kept; folding is a separate step. For "A\\B\" the parts found are "A", empty,
// "B", empty, and a separator is added only before a non-empty part that follows another.
std::string normalizeKeyPath(std::string_view path) {
  std::string out;
  size_t i = 0;
  while (i <= path.size()) {
    size_t j = path.find('\\', i);
    if (j == std::string_view::npos) j = path.size();
    if (j > i) {
      if (!out.empty()) out.push_back('\\');
      out.append(path.substr(i, j - i));
    }
    i = j + 1;
  }
  return out;
}

// The maps are ordered, so equal stores give identical text.
std::string writeRegistryDocument(const RegStore& store) {
  // Only a reservation: two digits per byte plus punctuation. Escapes may exceed it, and the
  // string then grows.
  size_t estimate = 64;
  for (const auto& [folded, key] : store) {
    estimate += key.path.size() + 8;
    for (const auto& [n, value] : key.values) estimate += value.name.size() + value.bytes.size() * 2 + 24;
  }
  std::string out;
  out.reserve(estimate);
  out += "{\"format\":\"pelmora-registry\",\"version\":1,\"keys\":{";
  bool firstKey = true;
  for (const auto& [folded, key] : store) {
    if (!firstKey) out.push_back(',');
    firstKey = false;
    out += "\n";
    appendJsonString(out, key.path);
    out += ":{";
    bool firstValue = true;
    for (const auto& [n, value] : key.values) {
      if (!firstValue) out.push_back(',');
      firstValue = false;
      appendJsonString(out, value.name);
      out += ":[";
      out += std::to_string(value.type);
      std::string text;
      if (isText(value.type) && asText(value.bytes, text)) {
        out += ",\"s\",";
        appendJsonString(out, text);
        out += "]";
      } else {
        out += ",\"";
        for (unsigned char b : value.bytes) {
          out.push_back(kHex[b >> 4]);
          out.push_back(kHex[b & 15]);
        }
        out += "\"]";
      }
    }
    out.push_back('}');
  }
  out += "\n}}\n";
  return out;
}

RegStore readRegistryDocument(std::string_view text) { return Reader(text).document(); }

}  // namespace desk
