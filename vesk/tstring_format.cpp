// The directive engine behind TString::format: printf directives with the wide-text meanings of
// the object library ("%s" is UTF-16 text, "%S" UTF-8 text). Numbers go through snprintf one
// directive at a time.
#include <cstdarg>
#include <cstddef>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>

#include "vesk/tstring.h"
#include "vesk/utf.h"

namespace Vesk {

namespace {

enum class Length { None, hh, h, l, ll, L, z, j, t, I64, I32 };

void appendAscii(WString& out, const char* text, size_t n) {
  for (size_t i = 0; i < n; ++i) out.push_back(static_cast<unsigned char>(text[i]));
}

// Formats one numeric directive through the C library. spec holds flags, width and precision
// already resolved (no '*'), conv the conversion letter.
template <typename T>
bool appendNumber(WString& out, const std::string& spec, const char* lengthText, char conv, T value) {
  std::string fmt = "%" + spec + lengthText + conv;
  char small[128];
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
  int n = std::snprintf(small, sizeof small, fmt.c_str(), value);
  if (n < 0) return false;
  if (static_cast<size_t>(n) < sizeof small) {
    appendAscii(out, small, static_cast<size_t>(n));
    return true;
  }
  std::string big(static_cast<size_t>(n) + 1, '\0');
  std::snprintf(big.data(), big.size(), fmt.c_str(), value);
#pragma GCC diagnostic pop
  appendAscii(out, big.data(), static_cast<size_t>(n));
  return true;
}

void appendPadded(WString& out, std::u16string_view text, bool leftAlign, int width) {
  size_t pad = width > 0 && static_cast<size_t>(width) > text.size() ? static_cast<size_t>(width) - text.size() : 0;
  if (!leftAlign) out.append(pad, u' ');
  out.append(text);
  if (leftAlign) out.append(pad, u' ');
}

// The arguments of one format call, read in order by the directives.
struct Arguments {
  va_list list;
};

// One directive, read from after its '%' up to and with its conversion letter.
struct Directive {
  std::string flags;  // as written, with '-' added for a negative '*' width
  bool leftAlign = false;
  int width = -1;      // -1: none
  int precision = -1;  // -1: none
  Length length = Length::None;
  bool forceNarrow = false;  // "h": %s and %c take narrow text
  bool forceWide = false;    // "l" and "w": %S and %C take wide text
  WChar conv = 0;

  // Flags, width and precision as snprintf reads them.
  std::string spec() const {
    std::string out = flags;
    if (width >= 0) out += std::to_string(width);
    if (precision >= 0) {
      out += '.';
      out += std::to_string(precision);
    }
    return out;
  }
};

bool isDigit(WChar c) { return c >= u'0' && c <= u'9'; }

// A written number of a width or precision; false when it is beyond any sensible size.
bool readCount(const WChar*& p, int& count) {
  count = 0;
  while (isDigit(*p)) {
    count = count * 10 + (*p++ - u'0');
    if (count > 1000000) return false;
  }
  return true;
}

void readFlags(const WChar*& p, Directive& d) {
  while (*p == u'-' || *p == u'+' || *p == u' ' || *p == u'#' || *p == u'0') {
    if (*p == u'-') d.leftAlign = true;
    d.flags.push_back(static_cast<char>(*p++));
  }
}

bool readWidth(const WChar*& p, Directive& d, Arguments& args) {
  if (*p == u'*') {
    ++p;
    d.width = va_arg(args.list, int);
    if (d.width < 0) {
      // A negative width read from the arguments aligns left.
      d.leftAlign = true;
      d.flags.push_back('-');
      d.width = -d.width;
    }
    return true;
  }
  return !isDigit(*p) || readCount(p, d.width);
}

bool readPrecision(const WChar*& p, Directive& d, Arguments& args) {
  if (*p != u'.') return true;
  ++p;
  if (*p == u'*') {
    ++p;
    d.precision = va_arg(args.list, int);
    return true;
  }
  return readCount(p, d.precision);
}

// The length prefixes, the longer of two that begin alike first.
struct LengthPrefix {
  std::u16string_view text;
  Length length;
  bool forceNarrow;
  bool forceWide;
};
constexpr LengthPrefix kLengthPrefixes[] = {
    {u"hh", Length::hh, false, false}, {u"h", Length::h, true, false},
    {u"ll", Length::ll, false, false}, {u"l", Length::l, false, true},
    {u"w", Length::None, false, true}, {u"L", Length::L, false, false},
    {u"z", Length::z, false, false},   {u"j", Length::j, false, false},
    {u"t", Length::t, false, false},   {u"I64", Length::I64, false, false},
    {u"I32", Length::I32, false, false}, {u"I", Length::z, false, false},
};

// Whether the text at p begins with the prefix (the text's NUL ends the comparison).
bool startsWith(const WChar* p, std::u16string_view prefix) {
  for (size_t i = 0; i < prefix.size(); ++i)
    if (p[i] != prefix[i]) return false;
  return true;
}

void readLength(const WChar*& p, Directive& d) {
  for (const LengthPrefix& prefix : kLengthPrefixes) {
    if (!startsWith(p, prefix.text)) continue;
    p += prefix.text.size();
    d.length = prefix.length;
    d.forceNarrow = prefix.forceNarrow;
    d.forceWide = prefix.forceWide;
    return;
  }
}

// The directive at p (just after its '%'), p moved past it; none when it cannot be applied.
std::optional<Directive> readDirective(const WChar*& p, Arguments& args) {
  Directive d;
  readFlags(p, d);
  if (!readWidth(p, d, args) || !readPrecision(p, d, args)) return std::nullopt;
  readLength(p, d);
  d.conv = *p;
  if (d.conv == 0) return std::nullopt;
  ++p;
  return d;
}

bool appendSigned(WString& out, const Directive& d, Arguments& args) {
  const std::string spec = d.spec();
  switch (d.length) {
    case Length::hh:
      return appendNumber(out, spec, "hh", 'd', static_cast<signed char>(va_arg(args.list, int)));
    case Length::h:
      return appendNumber(out, spec, "h", 'd', static_cast<short>(va_arg(args.list, int)));
    case Length::l: case Length::I32: case Length::None:
      // A "long" of the wide formats is 32 bits.
      return appendNumber(out, spec, "", 'd', va_arg(args.list, int));
    case Length::ll: case Length::I64: case Length::j:
      return appendNumber(out, spec, "ll", 'd', va_arg(args.list, long long));
    case Length::z: case Length::t:
      return appendNumber(out, spec, "t", 'd', va_arg(args.list, ptrdiff_t));
    case Length::L: return false;
  }
  return false;
}

bool appendUnsigned(WString& out, const Directive& d, Arguments& args) {
  const std::string spec = d.spec();
  const char c = static_cast<char>(d.conv);
  switch (d.length) {
    case Length::hh:
      return appendNumber(out, spec, "hh", c, static_cast<unsigned char>(va_arg(args.list, unsigned)));
    case Length::h:
      return appendNumber(out, spec, "h", c, static_cast<unsigned short>(va_arg(args.list, unsigned)));
    case Length::l: case Length::I32: case Length::None:
      return appendNumber(out, spec, "", c, va_arg(args.list, unsigned));
    case Length::ll: case Length::I64: case Length::j:
      return appendNumber(out, spec, "ll", c, va_arg(args.list, unsigned long long));
    case Length::z: case Length::t:
      return appendNumber(out, spec, "z", c, va_arg(args.list, size_t));
    case Length::L: return false;
  }
  return false;
}

bool appendFloating(WString& out, const Directive& d, Arguments& args) {
  const char c = static_cast<char>(d.conv);
  if (d.length == Length::L)
    return appendNumber(out, d.spec(), "L", c, va_arg(args.list, long double));
  return appendNumber(out, d.spec(), "", c, va_arg(args.list, double));
}

bool appendPointer(WString& out, const Directive& d, Arguments& args) {
  return appendNumber(out, d.spec(), "", 'p', va_arg(args.list, void*));
}

// %c takes a UTF-16 unit and %C a byte, unless the length says otherwise.
bool appendCharacter(WString& out, const Directive& d, Arguments& args) {
  const bool wide = d.conv == u'c' ? !d.forceNarrow : d.forceWide;
  const int value = va_arg(args.list, int);
  const WChar unit =
      wide ? static_cast<WChar>(value) : static_cast<WChar>(static_cast<unsigned char>(value));
  appendPadded(out, std::u16string_view(&unit, 1), d.leftAlign, d.width);
  return true;
}

// %s takes UTF-16 text and %S UTF-8 text, unless the length says otherwise.
bool appendText(WString& out, const Directive& d, Arguments& args) {
  const bool wide = d.conv == u's' ? !d.forceNarrow : d.forceWide;
  WString text;
  if (wide) {
    const WChar* s = va_arg(args.list, const WChar*);
    text = s ? WString(s) : WString(u"(null)");
  } else {
    const char* s = va_arg(args.list, const char*);
    text = s ? utf::fromUtf8(s) : WString(u"(null)");
  }
  std::u16string_view view(text);
  if (d.precision >= 0 && static_cast<size_t>(d.precision) < view.size())
    view = view.substr(0, static_cast<size_t>(d.precision));
  appendPadded(out, view, d.leftAlign, d.width);
  return true;
}

using Conversion = bool (*)(WString& out, const Directive& d, Arguments& args);

// The conversion letters; "%n" and any other letter cannot be applied.
struct ConversionRow {
  WChar letter;
  Conversion convert;
};
constexpr ConversionRow kConversions[] = {
    {u'd', appendSigned},   {u'i', appendSigned},   {u'u', appendUnsigned}, {u'o', appendUnsigned},
    {u'x', appendUnsigned}, {u'X', appendUnsigned}, {u'f', appendFloating}, {u'F', appendFloating},
    {u'e', appendFloating}, {u'E', appendFloating}, {u'g', appendFloating}, {u'G', appendFloating},
    {u'a', appendFloating}, {u'A', appendFloating}, {u'p', appendPointer},  {u'c', appendCharacter},
    {u'C', appendCharacter}, {u's', appendText},    {u'S', appendText},
};

Conversion conversionOf(WChar letter) {
  for (const ConversionRow& row : kConversions)
    if (row.letter == letter) return row.convert;
  return nullptr;
}

std::optional<WString> formatWith(const WChar* format, Arguments& args) {
  WString out;
  for (const WChar* p = format; *p != 0;) {
    if (*p != u'%') {
      out.push_back(*p++);
      continue;
    }
    ++p;
    if (*p == u'%') {
      out.push_back(u'%');
      ++p;
      continue;
    }
    const std::optional<Directive> directive = readDirective(p, args);
    if (!directive) return std::nullopt;
    const Conversion convert = conversionOf(directive->conv);
    if (convert == nullptr || !convert(out, *directive, args)) return std::nullopt;
  }
  return out;
}

std::optional<WString> formatDirectives(const WChar* format, va_list list) {
  if (format == nullptr) return std::nullopt;
  Arguments args;
  va_copy(args.list, list);
  std::optional<WString> out = formatWith(format, args);
  va_end(args.list);
  return out;
}

}  // namespace

int TString::format(const WChar* format, ...) {
  va_list args;
  va_start(args, format);
  std::optional<WString> result = formatDirectives(format, args);
  va_end(args);
  if (!result) {
    text_.clear();
    return -1;
  }
  text_ = std::move(*result);
  return static_cast<int>(text_.size());
}

int TString::formatShort(const WChar* format, ...) {
  constexpr size_t kLimit = 63;
  va_list args;
  va_start(args, format);
  std::optional<WString> result = formatDirectives(format, args);
  va_end(args);
  if (!result) {
    text_.clear();
    return -1;
  }
  if (result->size() > kLimit) {
    text_ = result->substr(0, kLimit);
    return -1;
  }
  text_ = std::move(*result);
  return static_cast<int>(text_.size());
}

}  // namespace Vesk
