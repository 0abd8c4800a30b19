// What a "/getimage" request carries, read for its actions: the query's integers, the files a
// POST's options name, its "config" and its body.
#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <optional>
#include <stdexcept>
#include <string>

#include "src/getimage-handler.h"
#include "src/getimage-internal.h"
#include "zrkwebview/http-plugins/payload.h"

namespace http::getimage {

namespace {

// readBody takes a piece shorter than this as the end of the body.
constexpr size_t kBodyChunk = 16384;

}  // namespace

// Lenient, unlike parseInt32: text without a leading number gives 0, and a value outside 32 bits
// is clamped, so "3000000000" gives 2147483647.
int32_t atoiValue(const std::string& text) {
  const long long v = std::strtoll(text.c_str(), nullptr, 10);
  if (v > INT32_MAX) return INT32_MAX;
  if (v < INT32_MIN) return INT32_MIN;
  return static_cast<int32_t>(v);
}

// An empty value counts as a missing one, but "abc" gives 0, not the fallback.
int32_t paramInt(const GetImageQuery& query, const char* name, int32_t fallback) {
  auto it = query.params.find(name);
  if (it == query.params.end() || it->second.empty()) return fallback;
  return atoiValue(it->second);
}

// A string is handed on as it stands, an object as its JSON text; anything else gives an empty
// string.
std::string optConfig(const nlohmann::json& options) {
  namespace payload = zrk::plugin::payload;
  if (std::optional<std::string> text = payload::stringOf(options, "config")) return *text;
  if (const nlohmann::json* object = payload::objectOf(options, "config")) return object->dump();
  return std::string();
}

bool readBody(HttpRequest* request, uint64_t length, std::string& body) {
  const uint64_t announced = request->contentLength();
  // The smaller of the two sizes, so that a large number in one of them alone reserves nothing.
  body.reserve(static_cast<size_t>(std::min<uint64_t>(length, announced)));
  for (;;) {
    const std::string piece = request->read(kBodyChunk);
    body += piece;
    // Checked after each piece, so an overlong body is given up at the first piece that passes
    // length.
    if (body.size() > length) return false;
    // A body of exactly 16384 bytes takes a second, empty read to end.
    if (piece.size() < kBodyChunk) break;
  }
  return body.size() == length;
}

}  // namespace http::getimage

// --- query integers --------------------------------------------------------------------------

int32_t parseInt32(const std::string& text, const char* name) {
  const char* begin = text.c_str();
  char* end = nullptr;
  // strtoll sets errno only on failure, so an older ERANGE would otherwise be taken for this
  // call's.
  errno = 0;
  const long long v = std::strtoll(begin, &end, 10);
  // No digits were read. Text after a number is let through: "12px" gives 12.
  if (end == begin) {
    throw std::invalid_argument(std::string("Invalid number for \"") + name + "\": " + text);
  }
  if (errno == ERANGE || v > INT32_MAX || v < INT32_MIN) {
    throw std::out_of_range(std::string("Number out of range for \"") + name + "\": " + text);
  }
  return static_cast<int32_t>(v);
}

// --- the paths of a POST ----------------------------------------------------------------------

const std::array<const char*, 5> PostPaths::kKeys = {"path", "src", "dst", "source", "dest"};

PostPaths PostPaths::read(const nlohmann::json& options) {
  PostPaths paths;
  // In the order of kKeys, since both are indexed by the same i.
  std::string* fields[] = {&paths.path, &paths.src, &paths.dst, &paths.source, &paths.dest};
  for (size_t i = 0; i < kKeys.size(); ++i) {
    std::string& field = *fields[i];
    field = zrk::plugin::payload::pathOr(options, kKeys[i]);
    // A FIFO, device or socket would block the codec's open (and the queue behind it).
    struct stat info {};
    // A path that stat cannot find passes, as a file still to be written would; a directory is
    // refused too.
    if (!field.empty() && ::stat(field.c_str(), &info) == 0 && !S_ISREG(info.st_mode)) {
      throw std::invalid_argument(std::string("Not a regular file: ") + kKeys[i] + ".");
    }
  }
  return paths;
}
