#include "vesk/strings.h"

#include <time.h>

#include <cstdio>
#include <mutex>
#include <random>
#include <thread>

#include "vesk/utf.h"

namespace zrk {

std::string toUtf8(const Vesk::WString& text) {
  std::string out;
  if (!text.empty()) Vesk::utf::utf16ToUtf8(text, out, Vesk::utf::Policy::Strict);
  return out;
}

Vesk::WString toUtf16(const std::string& text) {
  Vesk::WString out;
  if (!text.empty()) Vesk::utf::utf8ToUtf16(text, out, Vesk::utf::Policy::Strict);
  return out;
}

void toLowerInPlace(std::string& text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  }
}
void toUpperInPlace(std::string& text) {
  for (char& c : text) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
  }
}
std::string toLower(const std::string& text) {
  std::string copy(text);
  toLowerInPlace(copy);
  return copy;
}
std::string toUpper(const std::string& text) {
  std::string copy(text);
  toUpperInPlace(copy);
  return copy;
}

void replaceAll(std::string& text, std::string from, std::string to) {
  if (from.empty()) return;
  size_t hit = text.find(from);
  if (hit == std::string::npos) return;
  // Built once, left to right: moving the rest of the text at every hit costs the square of its
  // length on a long text with many hits.
  std::string out;
  out.reserve(to.size() > from.size() ? text.size() + (to.size() - from.size()) * 4 : text.size());
  size_t pos = 0;
  do {
    out.append(text, pos, hit - pos);
    out += to;
    pos = hit + from.size();
    hit = text.find(from, pos);
  } while (hit != std::string::npos);
  out.append(text, pos, std::string::npos);
  text = std::move(out);
}

std::string replaceAllCopy(const std::string& text, const std::string& from, const std::string& to) {
  std::string copy(text);
  replaceAll(copy, from, to);
  return copy;
}

namespace {

// What one byte of the text becomes inside a script string literal: its escape, or null when it
// stays. U+2028 and U+2029 are recognised by their last byte, after E2 80.
const char* escapeOf(const std::string& text, size_t i) {
  switch (text[i]) {
    case '\\': return "\\\\";
    case '"': return "\\\"";
    case '\'': return "\\'";
    case '\n': return "\\n";
    case '\r': return "\\r";
    case '\f': return "\\f";
    case '\xA8':
    case '\xA9':
      if (i >= 2 && text[i - 2] == '\xE2' && text[i - 1] == '\x80') {
        return text[i] == '\xA8' ? "u2028" : "u2029";
      }
      return nullptr;
    default: return nullptr;
  }
}

// The text escaped into `out`, built once at its final length; false (and `out` untouched) when
// nothing in it needs an escape.
bool escapeInto(const std::string& text, std::string& out) {
  // One pass gives what replacing backslashes first, then each of the other characters, gives:
  // no escape inserts a character (or part of a line or paragraph separator) that another one
  // replaces. A separator's first two bytes are already out when its last is seen: they turn
  // into the backslash of "\u2028" and nothing else.
  size_t length = 0;
  bool any = false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char* e = escapeOf(text, i);
    if (e == nullptr) {
      ++length;
    } else {
      any = true;
      length += std::char_traits<char>::length(e) - (e[0] == 'u' ? 1 : 0);
    }
  }
  if (!any) return false;
  out.clear();
  out.reserve(length);
  for (size_t i = 0; i < text.size(); ++i) {
    const char* e = escapeOf(text, i);
    if (e == nullptr) {
      out += text[i];
    } else if (e[0] == 'u') {
      out.resize(out.size() - 2);  // E2 80
      out += '\\';
      out += e;
    } else {
      out += e;
    }
  }
  return true;
}

}  // namespace

void escapeJsStringInPlace(std::string& text) {
  std::string out;
  if (escapeInto(text, out)) text = std::move(out);
}

std::string escapeJsString(const std::string& text) {
  std::string out;
  return escapeInto(text, out) ? out : text;
}

namespace {

uint64_t monotonicMilliseconds() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1000000u;
}

// The ids of one tick differ in their random part: within a tick the parts are a random start
// stepped by an odd stride modulo 2^15, a permutation, so the first 32768 are all distinct; the
// 32769th waits for the next tick.
struct UniqueIdState {
  std::mutex mutex;
  std::mt19937 generator{std::random_device{}()};
  uint64_t tick = 0;
  uint32_t usedInTick = 0;
  uint32_t start = 0;
  uint32_t stride = 1;
};

}  // namespace

std::string makeUniqueId(const std::string& prefix) {
  static UniqueIdState state;
  uint64_t tick;
  uint32_t part;
  {
    std::unique_lock<std::mutex> lock(state.mutex);
    for (;;) {
      tick = monotonicMilliseconds();
      if (tick != state.tick) {
        state.tick = tick;
        state.usedInTick = 0;
        state.start = state.generator() & 0x7FFF;
        state.stride = (state.generator() & 0x7FFF) | 1;
      }
      if (state.usedInTick < 0x8000) break;
      lock.unlock();
      std::this_thread::sleep_for(std::chrono::microseconds(200));
      lock.lock();
    }
    part = (state.start + state.usedInTick * state.stride) & 0x7FFF;
    ++state.usedInTick;
  }
  return prefix + std::to_string(tick) + "_" + std::to_string(100000 + part);
}

bool checkHResult(HRESULT result, const Vesk::WChar* message, bool showMessage) {
  if (result >= 0) return true;
  if (!showMessage) return false;
  // Without a message box at this level the text goes to standard error.
  std::string text = message && *message ? Vesk::utf::toUtf8(message) : std::string("something wrong");
  std::fprintf(stderr, "%s\n", text.c_str());
  std::fflush(stderr);
  return true;
}

void checkFailure(HRESULT result, const Vesk::WString& message) {
  if (result >= 0) return;
  std::string line = Vesk::utf::toUtf8(message);
  char code[32];
  std::snprintf(code, sizeof code, ": 0x%8x\n", static_cast<uint32_t>(result));
  line += code;
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

}  // namespace zrk
