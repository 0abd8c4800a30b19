/*
 * Answers "/getimage": a GET reads from a picture as its query string says, a POST writes,
 * converts or cancels as a JSON header says, with any pixels in the body. answerGet and answerPost
 * check the input, look the action's name up in a table and call it through guarded, which turns
 * an exception into a 400 reply. An action that handles pixels first estimates its bytes, then
 * reserves them, and calls the codec under that reservation. Open, write and close share the
 * ImageWriteHandles table under its mutex; convert and cancel meet in ImageJobRegistry. The two
 * claims functions at the end sort requests onto queues before they are answered.
 */
#include "src/getimage-handler.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <Poco/Exception.h>
#include <Poco/URI.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <optional>
#include <utility>
#include <vector>

#include "src/codec-library.h"
#include "src/getimage-internal.h"
#include "src/image-budget.h"
#include "vesk/crypto.h"
#include "vesk/utf.h"
#include "zrkwebview/handlers/file-serving.h"
#include "zrkwebview/http/handler-list.h"
#include "zrkwebview/http/http-body-buffer.h"
#include "zrkwebview/http/http-response-writer.h"
#include "zrkwebview/http/http-responses.h"
#include "zrkwebview/http/request-hooks.h"
#include "zrkwebview/http-plugins/payload.h"
#include "zrkwebview/http/request-router.h"
#include "zrkwebview/app/shared-data-store.h"

using nlohmann::json;
using zrk::CodecLibrary;
using zrk::ImageBudget;

namespace http {

namespace {

using Response = HttpGetImageHandler::Response;

// Holds a POST's options as base64 of a JSON text. This leaves the body to raw pixels, and lets
// the claims functions see the action without reading the body.
constexpr const char* kOptionsHeader = "zrk-image-options";

Response status(int code, std::string message) {
  return std::make_shared<HttpStatusResponse>(code, message);
}

Response mime(std::string body, const char* type) {
  return std::make_shared<HttpMimeResponse>(std::move(body), type);
}

// Gives an empty string when the library has no text; getdata and getregion take that as "no
// warning".
std::string lastError() {
  const char* text = CodecLibrary::instance().getLastError();
  return text != nullptr ? std::string(text) : std::string();
}

// Why a read of `path` failed: the system's refusal of the file, else the codec library's text.
std::string readError(const std::string& path) {
  // Asked only after a read has failed. It is empty for a file that may be read and for one that
  // is not there, and both then get the codec's own text.
  const std::string refused = unreadableFileText(path);
  return refused.empty() ? lastError() : refused;
}

// A codec buffer, given back to the library when the scope ends.
class CodecBuffer {
 public:
  // Takes over `p`, which may be null: the actions wrap the codec's result first and test bytes()
  // for null afterwards.
  explicit CodecBuffer(void* p) : p_(p) {}
  ~CodecBuffer() {
    if (p_ != nullptr) CodecLibrary::instance().freeResource(p_);
  }
  // Two copies would each give the same pointer back to the library, so there are none.
  CodecBuffer(const CodecBuffer&) = delete;
  CodecBuffer& operator=(const CodecBuffer&) = delete;
  const char* bytes() const { return static_cast<const char*>(p_); }
  // `length` bytes of the buffer (a negative length counts as none).
  std::string copy(int32_t length) const {
    // A length of -1 cast to size_t would become a huge count, so the sign is tested before the
    // cast.
    return length > 0 ? std::string(bytes(), static_cast<size_t>(length)) : std::string();
  }

 private:
  void* p_;
};

// Code 0 is no HTTP status; it marks a request that was given up, as distinct from one that
// failed.
Response cancelledReply() { return status(0, "request is cancelled"); }

namespace payload = zrk::plugin::payload;

// The codec takes lengths as int32_t. 2147483647 still passes; 2147483648 is refused here, before
// a cast could make it negative.
bool tooLarge(uint64_t length) { return length > uint64_t(INT32_MAX); }

Response dataTooLarge() { return status(400, "Data too large."); }

// The outcome of the call is told by the body, not by the status; transform and modify_orientation
// add a reason in a header when it is false.
Response jsonBool(bool value) {
  return mime(value ? "true" : "false", "application/json");
}

// An exception turned into the reply text: POCO's display text, else the message.
template <typename F>
Response guarded(F&& action) {
  // The order of the handlers matters: Poco::Exception derives from std::exception, whose handler
  // would catch it first and give only what(), which lacks the details displayText() adds.
  try {
    return action();
  } catch (const Poco::Exception& e) {
    return status(400, e.displayText());
  } catch (const std::exception& e) {
    return status(400, e.what());
  } catch (...) {
    return status(400, "unknown error");
  }
}

// sendResponse only borrows the reply; the caller's shared pointer keeps it alive until the call
// returns.
bool send(HttpResponseConnection* connection, HttpRequest* request, const Response& response) {
  return sendResponse(connection, request, response.get()) == 0;
}

}  // namespace

// --- GET ---------------------------------------------------------------------------------------

Response HttpGetImageHandler::answerGet(HttpRequest* request) {
  using GetAction = Response (*)(const json&, HttpRequest*, const GetImageQuery&);
  GetImageQuery query;
  std::string action;
  try {
    const Poco::URI uri(request->uri());
    // The raw query still has its percent escapes, so an escaped "&" or "=" in a file name is not
    // taken for a separator. Poco's getQuery() would have decoded it too early.
    const auto pairs = fileserving::parseQuery(uri.getRawQuery());
    std::string subimage, miplevel;
    bool hasSubimage = false, hasMiplevel = false;
    for (const auto& [name, value] : pairs) {
      query.params.emplace(name, value);
      // Each match overwrites the one before, so for these names the last value given counts.
      if (name == "action") {
        action = value;
      } else if (name == "path") {
        query.path = value;
      } else if (name == "features") {
        query.features = value;
      } else if (name == "subimage") {
        subimage = value;
        hasSubimage = true;
      } else if (name == "miplevel") {
        miplevel = value;
        hasMiplevel = true;
      }
    }
    // The flags tell a parameter that is absent, which leaves the field as GetImageQuery set it,
    // from one given empty, which parseInt32 has to judge. Parsing after the loop means only the
    // last value is judged.
    if (hasSubimage) query.subimage = parseInt32(subimage, "subimage");
    if (hasMiplevel) query.miplevel = parseInt32(miplevel, "miplevel");
  } catch (const Poco::Exception& e) {
    return status(400, e.displayText());
  } catch (const std::exception& e) {
    return status(400, e.what());
  }

  if (query.path.empty()) return status(400, "Missing path.");
  // The path goes on to stat and the codec as a C string, which ends at the first NUL: "a.png", a
  // NUL and ".txt" would open "a.png", another file than the one named.
  if (query.path.find('\0') != std::string::npos) return status(400, "Invalid path: it holds a NUL character.");
  // The page's text of the path names the file's bytes (a name that is no UTF-8 stands escaped).
  query.path = Vesk::utf::textToBytes(query.path);
  if (request->isCancelled()) return status(0, "request is cancelled");
  // A FIFO, device or socket would block the reader (and every request behind it) for ever.
  if (action != "supports") {
    struct stat info {};
    // stat follows links, so a link to a regular file passes. A stat that fails is no refusal
    // here: a missing file goes on to its action, whose error text says more.
    if (::stat(query.path.c_str(), &info) == 0 && !S_ISREG(info.st_mode)) {
      return status(400, "Not a regular file.");
    }
  }

  const std::map<std::string, GetAction> actions = {
      {"info", &HttpGetImageHandler::infoAction},
      {"supports", &HttpGetImageHandler::supportsAction},
      {"getdata", &HttpGetImageHandler::getdataAction},
      {"getregion", &HttpGetImageHandler::getregionAction},
      {"getcount", &HttpGetImageHandler::getcountAction},
  };
  auto it = actions.find(action);
  if (it == actions.end()) return status(400, "Bad request, unknown action: ");
  // The GET actions have a JSON options parameter like the POST actions', but leave it unnamed;
  // this null value fills it.
  const json none;
  return guarded([&] { return it->second(none, request, query); });
}

bool HttpGetImageHandler::handleGet(HttpRequest* request, HttpResponseConnection* connection) {
  return send(connection, request, answerGet(request));
}

// Replies with the codec's text about one subimage and mip level, from the kept copy when the
// file's stamp still matches, else by asking the codec and remembering the answer.
Response HttpGetImageHandler::infoAction(const json&, HttpRequest* request,
                                         const GetImageQuery& query) {
  CodecLibrary& codec = CodecLibrary::instance();
  int32_t length = 0;
  // Some readers decode the whole picture to tell its size: the small grant first, then the whole
  // budget.
  ImageBudget::Reservation none;
  // Taken before the codec reads. If the file is replaced during the read, the text is remembered
  // under the old stamp and not under that of the new file.
  const std::optional<zrk::FileStamp> stamp = zrk::fileStampOf(query.path);
  // The kept text is filed by path and stamp alone, with no subimage or mip level. Without this
  // test the text of subimage 2 could be handed out as that of the first picture.
  const bool first = query.subimage == 0 && query.miplevel == 0;
  // The viewer asks again for the picture it walks back to, and for the one it looks ahead to.
  if (stamp && first) {
    if (std::optional<std::string> kept = zrk::keptPictureInfo(query.path, *stamp))
      return mime(std::move(*kept), "text/plain");
  }
  CodecBuffer info(getimage::runWithin(request, none, 0, [&] {
    return codec.getImageInfo(query.path.c_str(), &length, query.subimage, query.miplevel);
  }));
  // A null buffer is the codec's sign of failure. The GET actions answer it with 420, which sets
  // it apart from the 400 of a malformed request.
  if (info.bytes() == nullptr) {
    return status(420, "Failed to get image info: " + readError(query.path));
  }
  std::string text = info.copy(length);
  // The roads that reserve for this picture next (its fitted read, its tiles) need not read it
  // again.
  if (stamp && first) zrk::rememberPictureFacts(query.path, *stamp, text);
  return mime(std::move(text), "text/plain");
}

Response HttpGetImageHandler::supportsAction(const json&, HttpRequest*,
                                             const GetImageQuery& query) {
  // `output` missing or 0 asks what can be read; any other number asks about writing.
  const bool reading = getimage::paramInt(query, "output", 0) == 0;
  if (query.features.empty()) return status(400, "Missing features.");
  CodecLibrary& codec = CodecLibrary::instance();
  CodecBuffer text(codec.checkFormatSupports(query.path.c_str(), query.features.c_str(), reading));
  if (text.bytes() == nullptr) return status(420, "Failed to check features: " + lastError());
  // This call gives no length, so the text is taken up to its closing NUL, unlike the other
  // buffers, which are copied by length.
  return mime(std::string(text.bytes()), "application/json");
}

Response HttpGetImageHandler::getdataAction(const json&, HttpRequest* request,
                                           const GetImageQuery& query) {
  const int32_t subimage = getimage::paramInt(query, "subimage", 0);
  const int32_t miplevel = getimage::paramInt(query, "miplevel", 0);
  const int32_t width = getimage::paramInt(query, "width", 0);
  const int32_t height = getimage::paramInt(query, "height", 0);
  const bool fixOrientation = getimage::paramInt(query, "fixorientation", 1) != 0;
  // Without facts both estimates stay 0 and the read goes ahead all the same, so that the codec
  // itself delivers the pixels or the reason it cannot.
  uint64_t bytes = 0, whole = 0;
  if (const std::optional<zrk::PictureFacts> facts = getimage::factsOf(query.path, request)) {
    // With neither side above 0 the whole picture is counted. One side is enough for the fitted
    // estimate: width=800 without a height is counted as 800 and 0, and a negative side as 0.
    bytes = width <= 0 && height <= 0 ? zrk::estimate::fullRead(*facts)
                                      : zrk::estimate::fittedRead(*facts, std::max(width, 0),
                                                                  std::max(height, 0));
    whole = zrk::estimate::fullRead(*facts);
  }
  std::optional<ImageBudget::Reservation> reserved = getimage::reserveFor(request, bytes);
  // reserveFor passes on a check of the request's cancellation, so a wait that ends with no share
  // is answered as a cancelled request.
  if (!reserved) return cancelledReply();
  CodecLibrary& codec = CodecLibrary::instance();
  int32_t length = 0;
  void* pixels = getimage::runWithin(request, *reserved, whole, [&] {
    return codec.readImageRgba(query.path.c_str(), &length, subimage, miplevel, width, height,
                               fixOrientation);
  });
  // Tested before the general failure, so that a null result on a cancelled request is not
  // reported as a fault of the file. Pixels that did arrive are sent without this test.
  if (pixels == nullptr && request != nullptr && request->isCancelled()) return cancelledReply();
  if (pixels == nullptr) {
    return status(420, "Failed to read image data. Error: " + readError(query.path));
  }
  // A picture read only in part (a file that ends early) comes with the codec's warning.
  const std::string warning = lastError();
  // The pixels go out of the codec's own buffer, never copied into the reply; they keep their
  // share of the budget until they have gone.
  const size_t size = length > 0 ? static_cast<size_t>(length) : 0;
  // From here the share is for the reply's bytes, no longer for the estimated read. It must come
  // before the next line, which moves the reservation into the body.
  reserved->keep(size);
  // The body now owns the pixels, and its destructor gives them back to the library. For that
  // reason no CodecBuffer holds them above: it would free them while they are still being sent.
  auto body = std::make_shared<getimage::CodecBodyBuffer>(pixels, size, std::move(*reserved));
  auto reply = std::make_shared<HttpBufferResponse>(std::move(body), "application/octet-stream");
  if (!warning.empty()) reply->addHeader(CodecLibrary::kImageWarningHeader, warning);
  return reply;
}

Response HttpGetImageHandler::getregionAction(const json&, HttpRequest* request,
                                             const GetImageQuery& query) {
  const int32_t subimage = getimage::paramInt(query, "subimage", 0);
  const int32_t left = getimage::paramInt(query, "left", 0);
  const int32_t top = getimage::paramInt(query, "top", 0);
  const int32_t width = getimage::paramInt(query, "width", 0);
  const int32_t height = getimage::paramInt(query, "height", 0);
  // Not const, unlike the other numbers: the codec gets the size asked for in these two and leaves
  // the size it made in them.
  int32_t outWidth = getimage::paramInt(query, "outwidth", 0);
  int32_t outHeight = getimage::paramInt(query, "outheight", 0);
  const bool fixOrientation = getimage::paramInt(query, "fixorientation", 1) != 0;
  uint64_t bytes = 0, whole = 0;
  if (const std::optional<zrk::PictureFacts> facts = getimage::factsOf(query.path, request)) {
    bytes = zrk::estimate::regionRead(*facts, width, height, outWidth, outHeight, subimage);
    whole = zrk::estimate::fullRead(*facts);
  }
  std::optional<ImageBudget::Reservation> reserved = getimage::reserveFor(request, bytes);
  if (!reserved) return cancelledReply();
  CodecLibrary& codec = CodecLibrary::instance();
  int32_t length = 0;
  // runWithin may run the read again under a larger grant, so each run must start from the sizes
  // asked for. If a first run had turned 256 x 256 into 256 x 100, the second would otherwise ask
  // for 256 x 100.
  const int32_t askedWidth = outWidth, askedHeight = outHeight;
  void* pixels = getimage::runWithin(request, *reserved, whole, [&] {
    outWidth = askedWidth;
    outHeight = askedHeight;
    return codec.readImageRegion(query.path.c_str(), &length, subimage, left, top, width, height,
                                 &outWidth, &outHeight, fixOrientation);
  });
  if (pixels == nullptr && request != nullptr && request->isCancelled()) return cancelledReply();
  if (pixels == nullptr) {
    return status(420, "Failed to read the image region. Error: " + readError(query.path));
  }
  // Taken before anything else is asked of the codec, since lastError() tells of its latest call.
  const std::string warning = lastError();
  // As getdata's: out of the codec's own buffer, keeping their share of the budget.
  const size_t size = length > 0 ? static_cast<size_t>(length) : 0;
  reserved->keep(size);
  auto body = std::make_shared<getimage::CodecBodyBuffer>(pixels, size, std::move(*reserved));
  auto reply = std::make_shared<HttpBufferResponse>(std::move(body), "application/octet-stream");
  // The body is bare pixels, so the page learns the size from these headers. They hold what the
  // codec made, which can differ from what was asked.
  reply->addHeader("x-image-width", std::to_string(outWidth));
  reply->addHeader("x-image-height", std::to_string(outHeight));
  if (!warning.empty()) reply->addHeader(CodecLibrary::kImageWarningHeader, warning);
  return reply;
}

Response HttpGetImageHandler::getcountAction(const json&, HttpRequest* request,
                                             const GetImageQuery& query) {
  // Some readers make every frame to count them: the small grant first, then the whole budget.
  ImageBudget::Reservation none;
  // The empty reservation and the 0 say that nothing was estimated beforehand, as in infoAction.
  const int32_t count = getimage::runWithin(request, none, 0, [&] {
    return CodecLibrary::instance().getImageCount(query.path.c_str());
  });
  return mime(json(count).dump(), "application/json");
}

// --- POST --------------------------------------------------------------------------------------

Response HttpGetImageHandler::answerPost(HttpRequest* request) {
  using PostAction = Response (*)(const json&, HttpRequest*, const PostPaths&);
  const std::string header = request->header(kOptionsHeader);
  if (header.empty()) return status(400, "Bad request, missing zrk-image-options");
  if (request->isCancelled()) return status(0, "request is cancelled");

  json options;
  try {
    // The nesting is measured on the text, before the parser builds a value from it.
    const std::string text = Vesk::base64Decode(header);
    // "config" is printed for the codec, which recurses once per level of it.
    if (zrk::plugin::payload::nestsDeeperThan(text)) {
      return status(400, "Bad request, options nested deeper than " +
                             std::to_string(zrk::plugin::payload::kMaxJsonDepth) + " levels");
    }
    // No callback, exceptions on, comments not allowed: a syntax error throws, and the parser's
    // message becomes the reply. The claims functions parse the same header with exceptions off.
    options = json::parse(text, nullptr, true, false);
  } catch (const std::exception& e) {
    return status(400, e.what());
  }
  const std::string action = payload::stringOr(options, "action");
  PostPaths paths;
  try {
    // The paths are read once, here, and the actions take them from PostPaths and not from the
    // options. A path refused with an exception ends the request with its text.
    paths = PostPaths::read(options);
  } catch (const std::exception& e) {
    return status(400, e.what());
  }
  // The other texts go to the codec as C strings too: one with a NUL would be cut short.
  if (options.is_object()) {
    // The JSON may just as well be an array or a number, and only an object has named items to
    // walk.
    for (const auto& [key, value] : options.items()) {
      if (value.is_string() && value.get_ref<const std::string&>().find('\0') != std::string::npos) {
        return status(400, "Invalid " + key + ": it holds a NUL character.");
      }
    }
  }

  const std::map<std::string, PostAction> actions = {
      {"output", &HttpGetImageHandler::outputAction},
      {"encode", &HttpGetImageHandler::encodeAction},
      {"open", &HttpGetImageHandler::openAction},
      {"write", &HttpGetImageHandler::writeAction},
      {"close", &HttpGetImageHandler::closeAction},
      {"convert", &HttpGetImageHandler::convertAction},
      {"save_indexed_png", &HttpGetImageHandler::saveIndexedPngAction},
      {"cancel", &HttpGetImageHandler::cancelAction},
      {"transform", &HttpGetImageHandler::transformAction},
      {"modify_orientation", &HttpGetImageHandler::modifyOrientationAction},
  };
  auto it = actions.find(action);
  if (it == actions.end()) return status(400, "Bad request, unknown action");
  return guarded([&] { return it->second(options, request, paths); });
}

bool HttpGetImageHandler::handlePost(HttpRequest* request, HttpResponseConnection* connection) {
  return send(connection, request, answerPost(request));
}

Response HttpGetImageHandler::outputAction(const json& options, HttpRequest* request,
                                           const PostPaths& paths) {
  const std::string& path = paths.path;
  const std::string spec = payload::stringOr(options, "spec");
  const uint64_t length = payload::integerOr<uint64_t>(options, "length", 0);
  const std::string config = getimage::optConfig(options);
  if (spec.empty() || length == 0) return status(400, "Bad request, missing spec or length.");
  if (tooLarge(length)) return dataTooLarge();
  // The share covers the body and its encoding: 4,000,000 bytes of pixels with an encoding
  // estimated at 1,000,000 reserve 5,000,000. pagePixelsBytes gives 0 when `length` is not the
  // request's content length, so a length merely claimed reserves nothing.
  std::optional<ImageBudget::Reservation> reserved =
      getimage::reserveFor(request, getimage::pagePixelsBytes(request, spec, length, path));
  if (!reserved) return cancelledReply();
  // Filled only once the share is granted, so that a request still waiting does not hold this copy
  // of its pixels.
  std::string body;
  if (!getimage::readBody(request, length, body)) return status(400, "Data length mismatch.");
  CodecLibrary& codec = CodecLibrary::instance();
  if (getimage::runWithin(request, *reserved, 0, [&] {
        return codec.outputImage(path.c_str(), spec.c_str(),
                                 reinterpret_cast<const unsigned char*>(body.data()),
                                 static_cast<int32_t>(length), config.c_str());
      })) {
    return status(200, "OK.");
  }
  return status(500, "Failed to output image: " + lastError());
}

Response HttpGetImageHandler::encodeAction(const json& options, HttpRequest* request,
                                           const PostPaths&) {
  const std::string spec = payload::stringOr(options, "spec");
  const std::string extension = payload::stringOr(options, "extension");
  const uint64_t length = payload::integerOr<uint64_t>(options, "length", 0);
  if (spec.empty() || extension.empty() || length == 0) {
    return status(400, "Bad request, missing spec or length or extension.");
  }
  if (tooLarge(length)) return dataTooLarge();
  // The estimate goes by the target's name. Nothing is written to a file here, so a name made of a
  // dot and the extension, such as ".png", takes its place.
  std::optional<ImageBudget::Reservation> reserved = getimage::reserveFor(
      request, getimage::pagePixelsBytes(request, spec, length, "." + extension));
  if (!reserved) return cancelledReply();
  std::string body;
  if (!getimage::readBody(request, length, body)) return status(400, "Data length mismatch.");
  CodecLibrary& codec = CodecLibrary::instance();
  int32_t outLength = 0;
  CodecBuffer encoded(getimage::runWithin(request, *reserved, 0, [&] {
    return codec.encodeImage(extension.c_str(), spec.c_str(),
                             reinterpret_cast<const unsigned char*>(body.data()),
                             static_cast<int32_t>(length), &outLength);
  }));
  if (encoded.bytes() == nullptr) return status(500, "Failed to encode image: " + lastError());
  // A copy, unlike getdata's reply: `encoded` gives the codec's buffer back when this function
  // returns.
  std::string bytes = encoded.copy(outLength);
  return mime(std::move(bytes), "application/octet-stream");
}

Response HttpGetImageHandler::saveIndexedPngAction(const json& options, HttpRequest* request,
                                                   const PostPaths& paths) {
  const std::string& dst = paths.dst;
  // Unsigned 32-bit numbers; the codec takes them as signed ones, so a value beyond that range is
  // refused with the others below rather than handed on negative.
  const uint32_t width = payload::integerOr<uint32_t>(options, "width", 0);
  const uint32_t height = payload::integerOr<uint32_t>(options, "height", 0);
  const uint32_t colors = payload::integerOr<uint32_t>(options, "colors", 0);
  const std::string duid = payload::stringOr(options, "duid");
  const std::string puid = payload::stringOr(options, "puid");
  if (dst.empty()) return status(400, "missing dst path");
  // 3000000000 fits a uint32_t but would reach the codec as -1294967296.
  if (width == 0 || height == 0 || colors == 0 || tooLarge(width) || tooLarge(height) ||
      tooLarge(colors)) {
    return status(400, "invalid number values");
  }
  if (duid.empty() || puid.empty()) return status(400, "missing data uid");
  // The pixels read out of the store, and the PNG the library makes of them in memory (written
  // twice: once to learn its size) before it writes the file.
  const std::optional<ImageBudget::Reservation> reserved =
      getimage::reserveFor(request, uint64_t(width) * height * 3);
  // The product was made in 64 bits: 50000 x 50000 x 3 is 7500000000, more than 32 bits hold. The
  // share is held until the function returns, so it covers the write as well.
  if (!reserved) return cancelledReply();
  std::string palette, pixels;
  // `puid` names the palette and `duid` the pixels. Their sizes are known only once they are read,
  // so the length test follows.
  if (!zrk::SharedDataStore::read(puid, palette)) return status(400, "missing palette data");
  if (!zrk::SharedDataStore::read(duid, pixels)) return status(400, "missing pixels data");
  if (tooLarge(palette.size()) || tooLarge(pixels.size())) return dataTooLarge();
  const bool ok = CodecLibrary::instance().writeIndexedPngFile(
      dst.c_str(), static_cast<int32_t>(width), static_cast<int32_t>(height),
      static_cast<int32_t>(colors), reinterpret_cast<const unsigned char*>(palette.data()),
      static_cast<int32_t>(palette.size()), reinterpret_cast<const unsigned char*>(pixels.data()),
      static_cast<int32_t>(pixels.size()));
  return jsonBool(ok);
}

Response HttpGetImageHandler::transformAction(const json& options, HttpRequest* request,
                                              const PostPaths& paths) {
  const int32_t transform = payload::integerOr<int32_t>(options, "transform", 0);
  const std::string& source = paths.source;
  const std::string& dest = paths.dest;
  if (source.empty() || dest.empty()) return status(400, "missing source or dest path");
  const std::optional<zrk::PictureFacts> facts = getimage::factsOf(source, request);
  // Without facts about the source 0 bytes are reserved, and the codec's call below tells what is
  // wrong with the file.
  std::optional<ImageBudget::Reservation> reserved =
      getimage::reserveFor(request, facts ? zrk::estimate::rewrite(*facts, dest, true) : 0);
  if (!reserved) return cancelledReply();
  CodecLibrary& codec = CodecLibrary::instance();
  const bool ok = getimage::runWithin(request, *reserved, 0, [&] {
    return codec.transform(source.c_str(), dest.c_str(), transform);
  });
  Response reply = jsonBool(ok);
  // A line break would end the header early, so the codec's text goes through httpSafeText first.
  if (!ok) reply->addHeader("X-Error-Reason", httpSafeText(lastError()));
  return reply;
}

Response HttpGetImageHandler::modifyOrientationAction(const json& options, HttpRequest* request,
                                                      const PostPaths& paths) {
  const int32_t orientation = payload::integerOr<int32_t>(options, "orientation", 0);
  // 0 is also what a missing or unusable value becomes, so one test refuses them all. Other
  // numbers are left to the codec.
  if (orientation == 0) return status(400, "Invalid orientation value.");
  const std::string& source = paths.source;
  const std::string& dest = paths.dest;
  if (source.empty()) return status(400, "missing source path");
  // A JPEG gets its tag changed in its bytes; any other picture is read and written again.
  uint64_t bytes = 0;
  if (!dest.empty()) {
    const std::optional<zrk::PictureFacts> facts = getimage::factsOf(source, request);
    // Only a JPEG going to a JPEG name keeps the 0. From JPEG to "b.png", or from PNG to "b.jpg",
    // the pixels are decoded and encoded, and both are counted.
    if (facts && !(facts->format == "jpeg" && zrk::estimate::isJpegName(dest))) {
      bytes = zrk::estimate::rewrite(*facts, dest, false);
    }
  }
  std::optional<ImageBudget::Reservation> reserved = getimage::reserveFor(request, bytes);
  if (!reserved) return cancelledReply();
  CodecLibrary& codec = CodecLibrary::instance();
  const bool ok = getimage::runWithin(request, *reserved, 0, [&] {
    // Without a `dest` the source file itself is changed, which is offered for JPEG only; with
    // one, the result goes to `dest`.
    return dest.empty() ? codec.modifyJpegOrientation(source.c_str(), orientation)
                        : codec.modifyOrientation(source.c_str(), dest.c_str(), orientation);
  });
  Response reply = jsonBool(ok);
  if (!ok) reply->addHeader("X-Error-Reason", httpSafeText(lastError()));
  return reply;
}

// --- write handles -------------------------------------------------------------------------

Response HttpGetImageHandler::openAction(const json& options, HttpRequest*,
                                         const PostPaths& paths) {
  const std::string& path = paths.path;
  const int32_t subimages = payload::integerOr<int32_t>(options, "subimages", 1);
  const std::vector<std::string> specs = payload::stringsOf(options, "specsxml");
  // A missing `subimages` counts as 1, so exactly one spec must then be given. The comparison is
  // made in signed 64 bits, where -1 cannot turn into a large unsigned number.
  if (static_cast<int64_t>(specs.size()) != subimages) {
    return status(400, "Subimages and specsxml mismatch.");
  }
  std::vector<const char*> texts;
  // These pointers borrow from `specs`, which must stay unchanged until openImageForWrite returns.
  for (const auto& spec : specs) texts.push_back(spec.c_str());
  CodecLibrary& codec = CodecLibrary::instance();
  void* handle = codec.openImageForWrite(path.c_str(), subimages,
                                         texts.empty() ? nullptr : texts.data(),
                                         static_cast<int32_t>(texts.size()));
  if (handle == nullptr) return status(420, "Failed to open image for write.");
  ImageWriteHandles& handles = ImageWriteHandles::instance();
  // Guards the table only; the file was opened before the lock was taken, so a slow open holds up
  // no other handle.
  std::lock_guard<std::mutex> lock(handles.mutex());
  // The page gets an id, not the pointer. Write and close look it up, so an unknown or already
  // closed id ends in a 404 and never reaches the codec.
  const std::string id = handles.add(handle);
  return mime(json{{"handle", id}}.dump(), "application/json");
}

Response HttpGetImageHandler::writeAction(const json& options, HttpRequest* request,
                                          const PostPaths&) {
  const uint64_t length = payload::integerOr<uint64_t>(options, "length", 0);
  const int32_t subimage = payload::integerOr<int32_t>(options, "subimage", 0);
  const std::string id = payload::stringOr(options, "handle");
  const std::string spec = payload::stringOr(options, "specxml");
  if (tooLarge(length)) return dataTooLarge();
  // Taken before the handles' lock, which no wait may hold. (The handle's file name is the
  // writer's; the estimate takes the dearest.)
  const std::optional<ImageBudget::Reservation> reserved = getimage::reserveFor(
      request, getimage::pagePixelsBytes(request, spec, length, std::string()));
  if (!reserved) return cancelledReply();
  std::string body;
  if (!getimage::readBody(request, length, body)) return status(400, "Data length mismatch.");
  if (id.empty()) return status(400, "Missing handle parameter.");
  if (spec.empty()) return status(400, "Missing specxml parameter.");
  ImageWriteHandles& handles = ImageWriteHandles::instance();
  // Held until the codec has written, so that a close on another thread cannot take the handle
  // away in the middle. As one mutex serves the whole table, writes to different handles wait for
  // each other too.
  std::lock_guard<std::mutex> lock(handles.mutex());
  void* handle = handles.find(id);
  if (handle == nullptr) return status(404, "Handle not found.");
  CodecLibrary& codec = CodecLibrary::instance();
  // The handle's worker may take what was reserved; one that takes more ends, and its handle with
  // it (no second run: the frames before are in that worker).
  handles.noteFrame(id, reserved->bytes());
  // Must stay in scope during the call below. The frame size noted just before comes back to
  // closeAction as `largestFrame`.
  const zrk::CodecGrant grant(codec, zrk::grantOf(reserved->bytes()), getimage::cancelOf(request));
  if (codec.writeImageSubimage(handle, subimage, spec.c_str(),
                               reinterpret_cast<const unsigned char*>(body.data()),
                               static_cast<int32_t>(length))) {
    return status(200, "Subimage written successfully.");
  }
  return status(500, "Failed to write subimage: " + lastError());
}

Response HttpGetImageHandler::closeAction(const json& options, HttpRequest*, const PostPaths&) {
  const std::string id = payload::stringOr(options, "handle");
  if (id.empty()) return status(400, "Missing handle parameter.");
  ImageWriteHandles& handles = ImageWriteHandles::instance();
  void* handle = nullptr;
  uint64_t largestFrame = 0;
  {
    std::lock_guard<std::mutex> lock(handles.mutex());
    // Finding and removing are one step under the lock: of two closes with the same id, the second
    // gets null and a 404. The handle then belongs to this call alone, so the slow close can run
    // without the lock.
    handle = handles.take(id, &largestFrame);
  }
  if (handle == nullptr) return status(404, "Could not find handle.");
  // A writer may encode every frame as it closes (an animation): its worker may take what the
  // largest frame was written under. (A close is never given up: a page that went away still
  // ends with a finished file or none.)
  const std::optional<ImageBudget::Reservation> reserved =
      getimage::reserveFor(nullptr, largestFrame);
  // With no request and no job id, the check that reserveFor makes stays false. Should there be no
  // share even so, the close still runs, under the grant for 0 bytes.
  CodecLibrary& codec = CodecLibrary::instance();
  const zrk::CodecGrant grant(codec, zrk::grantOf(reserved ? reserved->bytes() : 0),
                              zrk::CancelCheck());
  if (codec.closeImageForWrite(handle)) return status(200, "OK.");
  return status(500, "Failed to close image write handle: " + lastError());
}

// --- conversion jobs -----------------------------------------------------------------------

Response HttpGetImageHandler::convertAction(const json& options, HttpRequest* request,
                                            const PostPaths& paths) {
  const std::string& src = paths.src;
  const std::string& dst = paths.dst;
  const bool cancelable = payload::boolOr(options, "cancelable", false);
  std::string jobId;
  if (cancelable) {
    jobId = payload::stringOr(options, "jid");
    // The id is the one thing a later cancel request has to find the job by.
    if (jobId.empty()) return status(400, "\"jid\" is required if cancelable is true.");
  }
  const std::string config = getimage::optConfig(options);
  if (src.empty() || dst.empty()) return status(400, "src and dst must be specified.");

  CodecLibrary& codec = CodecLibrary::instance();
  // What the conversion makes: the picture fitted into the config's box, if it gives one.
  uint64_t bytes = 0;
  if (const std::optional<zrk::PictureFacts> facts = getimage::factsOf(src, request)) {
    // With exceptions off, a config that does not parse gives a discarded value, which is no
    // object. The box then counts as absent, and the codec still gets the text as it came.
    const json box = json::parse(config.empty() ? std::string("{}") : config, nullptr, false);
    // Gives 0 for a side that is missing, not an integer or negative: {"width": 800, "height": -5}
    // yields 800 and 0.
    auto side = [&](const char* key) -> int64_t {
      return box.is_object() && box.contains(key) && box[key].is_number_integer()
                 ? std::max<int64_t>(box[key].get<int64_t>(), 0)
                 : 0;
    };
    const bool orient = box.is_object() && box.contains("orient") && box["orient"].is_boolean() &&
                        box["orient"].get<bool>();
    bytes = zrk::estimate::conversion(*facts, dst, side("width"), side("height"), orient);
  }
  bool ok;
  if (cancelable) {
    // Known to the job registry before it waits, so that the batch's cancel reaches the wait.
    ImageJobRegistry::add(jobId);
    // Once the id is added, every way out must remove it: no share, an exception, or the end of
    // the conversion. Otherwise the registry would go on listing a job that is over.
    try {
      std::optional<ImageBudget::Reservation> reserved =
          getimage::reserveFor(request, bytes, jobId);
      // Two things end the wait: the request went away, answered with code 0, or the job was
      // cancelled by its id, answered with 500.
      if (!reserved) {
        ImageJobRegistry::remove(jobId);
        // As the library says of a conversion cancelled while it runs.
        return request->isCancelled() ? cancelledReply() : status(500, "cancelled");
      }
      ok = getimage::runWithin(
          request, *reserved, 0,
          [&] {
            // The callback gets the characters of `jobId` as its argument; they must stay valid
            // until copyImageTo returns, as those of this local do.
            return codec.copyImageTo(src.c_str(), dst.c_str(), config.c_str(), config.size(),
                                     &shouldQuitCallback, jobId.c_str());
          },
          jobId);
    } catch (...) {
      ImageJobRegistry::remove(jobId);
      // Goes on to guarded in answerPost, which makes the reply of it.
      throw;
    }
    ImageJobRegistry::remove(jobId);
  } else {
    std::optional<ImageBudget::Reservation> reserved = getimage::reserveFor(request, bytes);
    if (!reserved) return cancelledReply();
    // Without a job id there is no callback, so a cancel action cannot reach this conversion; only
    // the request's own cancellation can.
    ok = getimage::runWithin(request, *reserved, 0, [&] {
      return codec.copyImageTo(src.c_str(), dst.c_str(), config.c_str(), config.size(), nullptr,
                               nullptr);
    });
  }
  if (ok) return status(200, "OK.");
  return status(500, lastError());
}

Response HttpGetImageHandler::cancelAction(const json& options, HttpRequest*, const PostPaths&) {
  const std::string jobId = payload::stringOr(options, "jid");
  if (jobId.empty()) return status(400, "missing jid");
  // The answer is OK whether or not a job of that id is registered, so a cancel that comes after
  // the job's end is no error.
  ImageJobRegistry::cancel(jobId);
  return status(200, "OK");
}

// True for a POST to "/getimage" whose action is "cancel". Whatever cannot be made out gives
// false; the request then goes the usual way, and answerPost reports what is wrong with it.
bool HttpGetImageHandler::claimsCancel(HttpRequest& request) {
  if (!equalsIgnoringCase(request.method(), "POST")) return false;
  try {
    const std::string path = Poco::URI(request.uri()).getPath();
    if (!matchHandlerPath(path, "/getimage")) return false;
    const std::string header = request.header(kOptionsHeader);
    if (header.empty()) return false;
    // Bad JSON gives a discarded value here and no exception; the try is still needed for the URI
    // and the base64 text.
    const json options = json::parse(Vesk::base64Decode(header), nullptr, false, false);
    return payload::stringOr(options, "action") == "cancel";
  } catch (...) {
    return false;
  }
}

// Takes the GETs and the conversions. claimsCancel takes a different action, so no request is
// claimed by both.
bool HttpGetImageHandler::claimsWorkerPool(HttpRequest& request) {
  const bool get = equalsIgnoringCase(request.method(), "GET");
  if (!get && !equalsIgnoringCase(request.method(), "POST")) return false;
  try {
    if (!matchHandlerPath(Poco::URI(request.uri()).getPath(), "/getimage")) return false;
    // The GET actions only read picture files, so they need not keep an order among themselves.
    if (get) return true;
    // A conversion reads one file and writes another through a file of its own: a batch's jobs
    // run side by side. The other writes (open, write and close a handle in turn) keep their order
    // on the request queue.
    const std::string header = request.header(kOptionsHeader);
    if (header.empty()) return false;
    const json options = json::parse(Vesk::base64Decode(header), nullptr, false, false);
    return payload::stringOr(options, "action") == "convert";
  } catch (...) {
    return false;
  }
}

}  // namespace http

void http::registerGetImageHandler() {
  // Statics in a function are initialised once, even with several threads, so a second call
  // registers nothing again. The wrapper then lives until the program ends.
  static const http::HandlerWrapper wrapper(std::make_shared<http::HttpGetImageHandler>(), false);
  static const bool hooks = [] {
    http::addPluginQueueClaim(&http::HttpGetImageHandler::claimsCancel);
    http::addWorkerPoolClaim(&http::HttpGetImageHandler::claimsWorkerPool);
    http::addLargeContentPath("/getimage");
    return true;
  }();
  (void)wrapper;
  (void)hooks;
}

// Gives a text only when the system refuses the file for a reason known here. Empty means "nothing
// to say", not "readable": a missing file gives it too.
std::string unreadableFileText(const std::string& path) {
  // Such a path has no file to test: with a NUL inside, c_str() would name a different one.
  if (path.empty() || path.find('\0') != std::string::npos) return {};
  // AT_EACCESS tests with the effective user and group, which opening the file goes by; without it
  // the real ones would be tested.
  if (::faccessat(AT_FDCWD, path.c_str(), R_OK, AT_EACCESS) == 0) return {};
  // errno is read at once, before another call can change it.
  switch (errno) {
    case EACCES:
    case EPERM: return "the file may not be read (permission denied)";
    case ENAMETOOLONG: return "its path is longer than the system allows";
    // A missing file (ENOENT) ends here, and readError falls back on the codec's text.
    default: return {};
  }
}
