/*
 * Reads the first or last N lines of a text file and returns them as UTF-8 strings in file order.
 * readLines checks that the path exists and holds text, works out the encoding from the first four
 * bytes, then runs the forward or the backward reader. The text test, the detection and the
 * reading each open the file anew, so they share no handle or position. Both readers split UTF-8
 * byte by byte and UTF-16 or UTF-32 by whole code units. Lines dropped by the filter do not count
 * towards N.
 */
#include "zrkwebview/http-plugins/fs/fs-lines.h"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <iostream>
#include <memory>
#include <optional>

#include "vesk/utf.h"
#include "zrkwebview/http-plugins/fs/fs-support.h"

namespace zrk::plugin {
using fs::openRegularFile;
namespace {

// unique_ptr runs its deleter only on a non-null pointer, so fclose never gets the null of a
// failed open.
struct FileCloser {
  void operator()(std::FILE* file) const { std::fclose(file); }
};
using FileHandle = std::unique_ptr<std::FILE, FileCloser>;

// A regular file opened for binary reading; null otherwise (a FIFO or device is never waited on).
FileHandle openForReading(const std::string& path) {
  return FileHandle(openRegularFile(path, "rb"));
}

bool isPrintableAscii(unsigned char b) {
  return (b >= 0x20 && b <= 0x7E) || b == 0x09 || b == 0x0A || b == 0x0D;
}

// The UTF-32LE mark FF FE 00 00 needs no test of its own, as it begins with the UTF-16LE mark FF
// FE.
bool hasBom(const unsigned char* b, size_t n) {
  return (n >= 3 && b[0] == 0xEF && b[1] == 0xBB && b[2] == 0xBF) ||
         (n >= 2 && ((b[0] == 0xFE && b[1] == 0xFF) || (b[0] == 0xFF && b[1] == 0xFE))) ||
         (n >= 4 && b[0] == 0 && b[1] == 0 && b[2] == 0xFE && b[3] == 0xFF);
}

// Trimming comes first, so the blank test sees the line as it would be returned. nullopt means the
// line is dropped, which differs from an empty line that is kept.
std::optional<std::string> filtered(std::string line, const LineFilterOptions& options) {
  if (options.trimWhitespaces) line = trimLine(line);
  if (options.skipBlankLine && isBlankLine(line, options.crlf2lf, options.trimWhitespaces)) {
    return std::nullopt;
  }
  return line;
}

// Builds the number from the most significant byte down: 0A 00 in little endian and 00 0A in big
// endian both give 10.
uint32_t unitValue(const unsigned char* p, const TextEncodingInfo& encoding) {
  uint32_t value = 0;
  if (encoding.littleEndian) {
    for (int i = encoding.unit - 1; i >= 0; --i) value = (value << 8) | p[i];
  } else {
    for (int i = 0; i < encoding.unit; ++i) value = (value << 8) | p[i];
  }
  return value;
}

void dropOneTrailingCr(std::string& line) {
  if (!line.empty() && line.back() == '\r') line.pop_back();
}

}  // namespace

// Without trimming, a line of spaces is not blank. With it, isspace also accepts form feed and
// vertical tab, which trimLine leaves in place, so a line holding only those still counts as
// blank.
bool isBlankLine(const std::string& line, bool crlf2lf, bool trimWhitespaces) {
  if (line.empty()) return true;
  if (trimWhitespaces) {
    // The cast matters because isspace is undefined for negative values, which a plain char above
    // 0x7F can have.
    return std::all_of(line.begin(), line.end(),
                       [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; });
  }
  // Of the readers here, only the backward one for code units passes on lines that still end in a
  // carriage return; an empty line of a CRLF file arrives from it as a lone "\r".
  return crlf2lf && line == "\r";
}

std::string trimLine(const std::string& line) {
  static const char* const kBlanks = " \t\r\n";
  const size_t first = line.find_first_not_of(kBlanks);
  if (first == std::string::npos) return std::string();
  const size_t last = line.find_last_not_of(kBlanks);
  // For " a b\r", first is 1 and last is 3, so three characters are kept: "a b". Once first is
  // found, last is sure to exist.
  return line.substr(first, last - first + 1);
}

std::string decodeLine(const std::string& bytes, const TextEncodingInfo& encoding) {
  if (encoding.unit != 2 && encoding.unit != 4) return bytes;
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  // The division drops an incomplete unit at the end.
  const size_t units = bytes.size() / static_cast<size_t>(encoding.unit);
  std::string text;
  const auto append = [&text](char32_t c) {
    if (c > 0x10FFFF || Vesk::utf::isSurrogate(c)) {
      text += '?';
    } else {
      Vesk::utf::appendUtf8(text, c);
    }
  };
  if (encoding.unit == 4) {
    for (size_t i = 0; i < units; ++i) append(unitValue(p + i * 4, encoding));
    return text;
  }
  std::u16string wide(units, u'\0');
  for (size_t i = 0; i < units; ++i) wide[i] = static_cast<char16_t>(unitValue(p + i * 2, encoding));
  // The loop has no step of its own: nextCodePoint moves i on, by two units for a surrogate pair.
  for (size_t i = 0; i < wide.size();) append(Vesk::utf::nextCodePoint(wide, i));
  return text;
}

// Counts characters, not bytes, and asks that more than 80 percent be printable, so 10 positions
// need at least 9. An empty sample counts as text.
bool isTextSample(const unsigned char* b, size_t n) {
  if (n == 0) return true;
  // This has to precede the scan, which would refuse bytes such as FE or FF as invalid UTF-8.
  if (hasBom(b, n)) return true;
  size_t positions = 0, zeros = 0, printable = 0;
  size_t i = 0;
  while (i < n && i < 1024) {
    const unsigned char c = b[i];
    ++positions;
    if (c == 0) {
      ++zeros;
      ++i;
    } else if (isPrintableAscii(c)) {
      ++printable;
      ++i;
    } else if (c < 0x80) {
      ++i;
    } else {
      // The lead byte tells how many continuation bytes must follow. E2 82 AC has follow 2, counts
      // as one printable position and moves i by 3. A stray continuation byte, or a sequence cut
      // off by the end of the sample, makes the whole sample binary.
      size_t follow = 0;
      if ((c & 0xE0) == 0xC0) {
        follow = 1;
      } else if ((c & 0xF0) == 0xE0) {
        follow = 2;
      } else if ((c & 0xF8) == 0xF0) {
        follow = 3;
      } else {
        return false;
      }
      for (size_t k = 1; k <= follow; ++k) {
        if (i + k >= n || (b[i + k] & 0xC0) != 0x80) return false;
      }
      ++printable;
      i += follow + 1;
    }
  }
  const double share = 0.8 * static_cast<double>(positions);
  if (zeros == 0) return static_cast<double>(printable) > share;
  // Zeros may come from UTF-16 without a BOM, so pairs of one zero and one printable ASCII byte
  // are counted over the first 100 bytes. Eleven such pairs, or 22 bytes of plain ASCII text in
  // UTF-16, are enough.
  size_t pairs = 0;
  for (size_t l = 0; l < std::min<size_t>(n, 100) && l + 1 < n; l += 2) {
    const bool ascii1 = b[l + 1] >= 0x20 && b[l + 1] <= 0x7E;
    const bool ascii0 = b[l] >= 0x20 && b[l] <= 0x7E;
    if ((b[l] == 0 && ascii1) || (ascii0 && b[l + 1] == 0)) ++pairs;
  }
  if (pairs > 10) return true;
  if (static_cast<double>(zeros) > 0.1 * static_cast<double>(positions)) return false;
  return static_cast<double>(printable) > share;
}

bool isTextFile(const std::string& path) {
  FileHandle file = openForReading(path);
  if (!file) return false;
  unsigned char sample[4096];
  const size_t n = std::fread(sample, 1, sizeof sample, file.get());
  // A failed read may leave n at 0, which isTextSample would take for an empty text.
  if (std::ferror(file.get())) return false;
  return isTextSample(sample, n);
}

TextEncodingInfo detectTextEncoding(const unsigned char* b, size_t n) {
  TextEncodingInfo info;
  // The order matters: FF FE 00 00 must be tried before FF FE, or UTF-32LE would be taken for
  // UTF-16LE.
  if (n >= 3 && b[0] == 0xEF && b[1] == 0xBB && b[2] == 0xBF) {
    info.bomLength = 3;
  } else if (n >= 4 && b[0] == 0xFF && b[1] == 0xFE && b[2] == 0 && b[3] == 0) {
    info = {"UTF-32LE", 4, 4, true};
  } else if (n >= 2 && b[0] == 0xFE && b[1] == 0xFF) {
    info = {"UTF-16BE", 2, 2, false};
  } else if (n >= 2 && b[0] == 0xFF && b[1] == 0xFE) {
    info = {"UTF-16LE", 2, 2, true};
  } else if (n >= 4 && b[0] == 0 && b[1] == 0 && b[2] == 0xFE && b[3] == 0xFF) {
    info = {"UTF-32BE", 4, 4, false};
  } else {
    // Without a BOM, the zero bytes of the complete pairs decide. A sample without a complete
    // pair says nothing and stays UTF-8.
    size_t pairs = 0;
    bool evenZero = true, oddZero = true;
    // Looks at two pairs at most: 00 41 00 42 gives UTF-16BE and 41 00 42 00 gives UTF-16LE.
    // bomLength stays 0, so the readers skip nothing.
    for (size_t l = 0; l + 1 < n && l <= 2; l += 2) {
      ++pairs;
      evenZero = evenZero && b[l] == 0;
      oddZero = oddZero && b[l + 1] == 0;
    }
    if (pairs > 0 && evenZero) {
      info = {"UTF-16BE", 0, 2, false};
    } else if (pairs > 0 && oddZero) {
      info = {"UTF-16LE", 0, 2, true};
    }
  }
  return info;
}

TextEncodingInfo detectTextEncoding(const std::string& path) {
  FileHandle file = openForReading(path);
  if (!file) return TextEncodingInfo();
  unsigned char sample[4];
  const size_t n = std::fread(sample, 1, sizeof sample, file.get());
  return detectTextEncoding(sample, n);
}

std::vector<std::string> readFirstLines(const std::string& path, int32_t count,
                                        const TextEncodingInfo& encoding,
                                        const LineFilterOptions& options) {
  std::vector<std::string> lines;
  if (count <= 0) return lines;
  // The cast relies on the check above; a negative count would turn into a huge size.
  const size_t wanted = static_cast<size_t>(count);
  FileHandle file = openForReading(path);
  if (!file) return lines;
  // Starts behind the BOM, which would otherwise become part of the first line.
  if (fseeko(file.get(), encoding.bomLength, SEEK_SET) != 0) return lines;
  std::FILE* f = file.get();

  if (encoding.unit != 2 && encoding.unit != 4) {
    std::string current;
    // An int, so that EOF stays distinct from the byte 0xFF.
    int c;
    while ((c = getc_unlocked(f)) != EOF) {
      // In UTF-8 the byte 0x0A never occurs inside a longer sequence, so splitting on bytes cannot
      // cut a character.
      if (c == '\n') {
        if (auto line = filtered(std::move(current), options)) {
          lines.push_back(std::move(*line));
          if (lines.size() >= wanted) return lines;
        }
        // Needed because the move into filtered leaves the string in an unspecified state.
        current.clear();
      } else if (c != '\r') {
        current += static_cast<char>(c);
      }
    }
    // After a final line feed current is empty, so "a\nb\n" gives two lines, not three.
    if (!current.empty() && lines.size() < wanted) {
      if (auto line = filtered(std::move(current), options)) lines.push_back(std::move(*line));
    }
    return lines;
  }

  // Code units: every line, the last unterminated piece included (even when empty), goes
  // through the filter.
  const size_t unit = static_cast<size_t>(encoding.unit);
  bool moreInput = true;
  while (moreInput && lines.size() < wanted) {
    std::string units;
    unsigned char buffer[4];
    for (;;) {
      if (std::fread(buffer, 1, unit, f) != unit) {
        moreInput = false;
        break;
      }
      const uint32_t value = unitValue(buffer, encoding);
      // The whole unit is compared, not its bytes: U+010A contains the byte 0x0A but has the value
      // 266.
      if (value == 10) break;
      if (value == 13) continue;
      units.append(reinterpret_cast<const char*>(buffer), unit);
    }
    if (auto line = filtered(decodeLine(units, encoding), options)) {
      lines.push_back(std::move(*line));
    }
  }
  return lines;
}

std::vector<std::string> readLastLines(const std::string& path, int32_t count,
                                       const TextEncodingInfo& encoding,
                                       const LineFilterOptions& options) {
  // Lines are found last to first; adding each at the front keeps file order.
  std::deque<std::string> found;
  if (count <= 0) return {};
  const size_t wanted = static_cast<size_t>(count);
  FileHandle file = openForReading(path);
  if (!file) return {};
  std::FILE* f = file.get();
  if (fseeko(f, 0, SEEK_END) != 0) return {};
  const int64_t size = ftello(f);
  const int64_t bom = encoding.bomLength;
  // Also catches a failed ftello, which returns -1, as long as the BOM length is not negative.
  if (size <= bom) return {};
  constexpr int64_t kBlock = 8192;
  std::string block;

  // Fills the shared block and returns false on a failed seek or a short read, which stops the
  // backward scan.
  auto readAt = [&](int64_t position, int64_t length) {
    block.resize(static_cast<size_t>(length));
    if (fseeko(f, position, SEEK_SET) != 0) return false;
    block.resize(std::fread(block.data(), 1, block.size(), f));
    return static_cast<int64_t>(block.size()) == length;
  };

  if (encoding.unit != 2 && encoding.unit != 4) {
    int64_t position = size;
    // Bytes are collected back to front across block borders, so a multibyte character split
    // between two blocks is whole again once the line is reversed.
    std::string current;  // reversed
    while (position > bom && found.size() < wanted) {
      const int64_t length = std::min(kBlock, position - bom);
      position -= length;
      if (!readAt(position, length)) break;
      for (int64_t i = length - 1; i >= 0 && found.size() < wanted; --i) {
        const char c = block[static_cast<size_t>(i)];
        if (c == '\n') {
          if (!current.empty()) {
            std::reverse(current.begin(), current.end());
            if (auto line = filtered(std::move(current), options)) {
              found.push_front(std::move(*line));
            }
            current.clear();
          } else if (!options.skipBlankLine) {
            // Nothing lies between this line feed and the next one, so the line is empty: "a\n\nb"
            // gives "b", then "", then "a". It needs no filter, as trimming would not change it.
            found.emplace_front();
          }
        } else if (c != '\r') {
          current += c;
        }
      }
    }
    // The first line of the file has no line feed before it, so the loop leaves it in current.
    if (!current.empty() && found.size() < wanted) {
      std::reverse(current.begin(), current.end());
      if (auto line = filtered(std::move(current), options)) found.push_front(std::move(*line));
    }
    return {found.begin(), found.end()};
  }

  const int64_t unit = encoding.unit;
  auto isLineFeed = [&](const std::string& bytes, size_t at) {
    return unitValue(reinterpret_cast<const unsigned char*>(bytes.data()) + at, encoding) == 10;
  };
  auto keep = [&](const std::string& bytes) {
    if (auto line = filtered(decodeLine(bytes, encoding), options)) {
      // The backward scan keeps carriage returns, so "a\r" becomes "a" here unless trimming has
      // already removed it.
      if (options.crlf2lf) dropOneTrailingCr(*line);
      found.push_front(std::move(*line));
    }
  };
  // A trailing partial unit is not part of the text.
  int64_t position = bom + (size - bom) / unit * unit;
  std::string carried;
  while (position > bom && found.size() < wanted) {
    // Block lengths are multiples of the unit, so each read starts on a unit border.
    const int64_t length = std::min(kBlock / unit * unit, position - bom);
    position -= length;
    if (!readAt(position, length)) break;
    // carried is the start of a line whose beginning lies further back, so the earlier block goes
    // in front of it.
    std::string segment = block + carried;
    carried.clear();
    size_t end = segment.size();
    for (int64_t at = static_cast<int64_t>(segment.size()) - unit; at >= 0; at -= unit) {
      const size_t u = static_cast<size_t>(at);
      if (!isLineFeed(segment, u)) continue;
      const size_t start = u + static_cast<size_t>(unit);
      if (end > start) keep(segment.substr(start, end - start));
      end = u;
      if (found.size() >= wanted) break;
    }
    carried = segment.substr(0, end);
  }
  // What is left is the text before the first line feed of the file.
  if (!carried.empty() && found.size() < wanted) keep(carried);
  return {found.begin(), found.end()};
}

std::vector<std::string> readLines(const std::string& path, int32_t count, bool fromEnd,
                                   bool skipBlankLine, bool trimWhitespaces, bool crlf2lf) {
  if (count <= 0) return {};
  if (!std::filesystem::exists(std::filesystem::path(path))) {
    std::cerr << "File does not exist: " << path << std::endl;
    return {};
  }
  // A path that cannot be opened or read as a regular file gets this message too, since isTextFile
  // answers false for it.
  if (!isTextFile(path)) {
    std::cerr << "File appears to be binary: " << path << std::endl;
    return {};
  }
  const TextEncodingInfo encoding = detectTextEncoding(path);
  // The values are matched by position, and the order in the struct differs from that of the
  // parameters. All three are bool, so a swap would still compile.
  const LineFilterOptions options{skipBlankLine, crlf2lf, trimWhitespaces};
  return fromEnd ? readLastLines(path, count, encoding, options)
                 : readFirstLines(path, count, encoding, options);
}

}  // namespace zrk::plugin
