#include "src/plugins/ocr/ocr-plugin.h"

#include <sys/stat.h>

#include <cstdint>
#include <iterator>
#include <limits>
#include <stdexcept>
#include <vector>

#include <nlohmann/json.hpp>

#include "desk/descriptors.h"
#include "src/codec-grant.h"
#include "src/codec-library.h"
#include "src/image-budget.h"
#include "src/plugins/ocr/ocr-engine.h"
#include "vesk/log.h"
#include "zrkwebview/http/http-message.h"
#include "zrkwebview/http-plugins/payload.h"
#include "zrkwebview/http-plugins/replies.h"
#include "zrkwebview/http/http-responses.h"

namespace zrk::plugin {

namespace image_input {

uint32_t dimension(const nlohmann::json& payload, const char* key) {
  return payload::integerOr<uint32_t>(payload, key, 0);
}

void checkRecognizableSize(uint64_t width, uint64_t height) {
  constexpr uint64_t kMaxSide = 32767;
  constexpr uint64_t kMaxPixels = 100000000;
  if (width > kMaxSide || height > kMaxSide || width * height > kMaxPixels) {
    throw std::invalid_argument("[" + std::to_string(zrk::ocr::kInvalidArgument) +
                                "] image too large for text recognition (" +
                                std::to_string(width) + " x " + std::to_string(height) + ")");
  }
}

std::string readPixelBody(const nlohmann::json& payload, http::HttpRequest* request,
                          uint32_t& width, uint32_t& height, bool checkRecognizable) {
  width = dimension(payload, "width");
  height = dimension(payload, "height");
  if (width == 0 || height == 0) {
    throw std::invalid_argument("width and height must be specified");
  }
  if (checkRecognizable) checkRecognizableSize(width, height);
  // The product is taken in 64 bits: in 32 bits large sizes wrap and a short body would pass.
  const uint64_t expected = uint64_t(width) * uint64_t(height) * 4u;
  std::string body = request ? readRequestBody(request) : std::string();
  if (uint64_t(body.size()) != expected) {
    throw std::invalid_argument("image data size must be equal to width * height * 4");
  }
  return body;
}

void checkImagePath(const std::string& path) {
  payload::checkedPath(path);
  struct stat info {};
  if (::stat(path.c_str(), &info) == 0 && !S_ISREG(info.st_mode)) {
    throw std::invalid_argument("Not a regular file: path.");
  }
}

std::string readEncodedImage(zrk::CodecLibrary& codec, const std::string& path) {
  checkImagePath(path);
  int32_t length = 0;
  int32_t width = 0;
  int32_t height = 0;
  unsigned char* buffer = codec.readThumbnail(path.c_str(), &length, &width, &height, 19, 0, 0);
  if (buffer == nullptr) {
    const char* reason = codec.getLastError();
    ZRK_LOG_WARN("Cannot read %s: %s", path.c_str(), reason ? reason : "");
    throw std::runtime_error("Failed to read image");
  }
  std::string bytes(reinterpret_cast<const char*>(buffer), size_t(length > 0 ? length : 0));
  codec.freeResource(buffer);
  return bytes;
}

}  // namespace image_input

std::string readRequestBody(http::HttpRequest* request) {
  return payload::readRequestBody(request, 8096);
}

namespace {

// What the recognizer makes of a picture of `pixels` pixels: Leptonica's picture of it (four bytes
// a pixel), its grey and black-and-white copies and Tesseract's page analysis. The tesseract
// command took at most 5 bytes a pixel beside its model on pages of text of 2 to 35 megapixels.
uint64_t recognitionBytes(uint64_t pixels) { return pixels * 8; }

nlohmann::json jsonOfLines(const std::vector<zrk::RecognizedLine>& lines) {
  nlohmann::json array = nlohmann::json::array();
  for (const zrk::RecognizedLine& line : lines) {
    nlohmann::json anchors = nlohmann::json::array();
    for (const zrk::RecognizedLine::Point& p : line.anchors) {
      anchors.push_back({{"x", double(p.x)}, {"y", double(p.y)}});
    }
    array.push_back({{"confidence", line.confidence},
                     {"text", line.text},
                     {"bounds",
                      {{"x", double(line.x)},
                       {"y", double(line.y)},
                       {"width", double(line.width)},
                       {"height", double(line.height)}}},
                     {"anchors", std::move(anchors)}});
  }
  return array;
}

// The oriented size of the image at path, from the codec's info text; the info text parsed.
nlohmann::json checkFileRecognizable(zrk::CodecLibrary& codec, const std::string& path) {
  image_input::checkImagePath(path);
  int32_t length = 0;
  char* info = codec.getImageInfo(path.c_str(), &length, 0, 0);
  if (info == nullptr) {
    const char* reason = codec.getLastError();
    ZRK_LOG_WARN("Cannot read %s: %s", path.c_str(), reason ? reason : "");
    throw std::runtime_error("Failed to read image");
  }
  nlohmann::json parsed =
      nlohmann::json::parse(std::string(info, size_t(length > 0 ? length : 0)), nullptr, false);
  codec.freeResource(info);
  auto side = [&](const char* oriented, const char* plain) -> uint64_t {
    for (const char* key : {oriented, plain}) {
      if (parsed.is_object() && parsed.contains(key) && parsed[key].is_number_unsigned()) {
        return parsed[key].get<uint64_t>();
      }
    }
    return 0;
  };
  image_input::checkRecognizableSize(side("orientedWidth", "width"),
                                     side("orientedHeight", "height"));
  return parsed;
}

uint32_t bigEndian32(const std::string& bytes, size_t at) {
  return uint32_t(uint8_t(bytes[at])) << 24 | uint32_t(uint8_t(bytes[at + 1])) << 16 |
         uint32_t(uint8_t(bytes[at + 2])) << 8 | uint32_t(uint8_t(bytes[at + 3]));
}

// Whether the file's own bytes give the recognizer the very pixels the codec's full-size PNG of it
// would: a PNG of 8-bit grey, grey and alpha, RGB or RGBA samples (no palette, no transparent
// colour), shown as stored. The recognizer's reader and the codec's both decode it with libpng;
// decoding it here, encoding it again and decoding that once more took an A4 page at 300 dpi
// about 55 ms where the recognizer's reading of the file alone takes about 30.
bool storedPngIsAsDecoded(const nlohmann::json& info, const std::string& bytes) {
  auto is = [&](const char* key, const auto& value) {
    return info.is_object() && info.contains(key) && info[key] == value;
  };
  if (!is("format", "png") || !is("pixelformat", "uint8") || !is("orientation", 1) ||
      !is("subimages", 1)) {
    return false;
  }
  static const char kSignature[] = "\x89PNG\r\n\x1a\n";
  if (bytes.size() < 33 || bytes.compare(0, 8, kSignature, 8) != 0 ||
      bytes.compare(12, 4, "IHDR") != 0) {
    return false;
  }
  const uint8_t depth = uint8_t(bytes[24]);
  const uint8_t colourType = uint8_t(bytes[25]);
  if (depth != 8 || (colourType != 0 && colourType != 2 && colourType != 4 && colourType != 6)) {
    return false;
  }
  // The chunks before the pixels: a transparent colour (tRNS) would become alpha in the codec's
  // reading and not in the recognizer's.
  for (size_t at = 8; bytes.size() - at >= 12;) {
    const uint32_t length = bigEndian32(bytes, at);
    const std::string type = bytes.substr(at + 4, 4);
    if (type == "IDAT") return true;
    if (type == "tRNS" || type == "IEND" || length > bytes.size() - at - 12) return false;
    at += size_t(length) + 12;
  }
  return false;
}

// The image at path as the recognizer decodes it: the file itself where that gives the same
// pixels, or else the codec's full-size PNG of it, oriented. The file is read whole only once its
// first chunks (64 KB at most) show it can go as it is.
std::string encodedForRecognition(zrk::CodecLibrary& codec, const nlohmann::json& info,
                                  const std::string& path, bool& stored) {
  stored = false;
  if (info.is_object() && info.contains("format") && info["format"] == "png") {
    desk::InputFile file(path);
    std::string bytes(64 * 1024, '\0');
    file.read(bytes.data(), std::streamsize(bytes.size()));
    bytes.resize(size_t(file.gcount()));
    if (storedPngIsAsDecoded(info, bytes)) {
      if (file) bytes.append(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
      if (!file.bad()) {
        stored = true;
        return bytes;
      }
    }
  }
  return image_input::readEncodedImage(codec, path);
}

}  // namespace

OcrPlugin::OcrPlugin(zrk::CodecLibrary* codec) : codec_(codec) {}

zrk::CodecLibrary& OcrPlugin::codec() {
  return codec_ ? *codec_ : zrk::CodecLibrary::instance();
}

std::shared_ptr<Vesk::TObject> OcrPlugin::invoke(const std::string& command, zrk::Webview* webview,
                                                 http::HttpResponseConnection* connection,
                                                 http::HttpRequest* request,
                                                 const nlohmann::json& payload) {
  (void)connection;
  CommandTable table{
      {"is_supported",
       [](const nlohmann::json&, zrk::Webview*, http::HttpRequest*) {
         return replies::json(zrk::ocr::isSupported());
       }},
      {"supports_auto_language",
       [](const nlohmann::json&, zrk::Webview*, http::HttpRequest*) {
         return replies::json(zrk::ocr::supportsAutoLanguage());
       }},
      {"supported_languages",
       [](const nlohmann::json&, zrk::Webview*, http::HttpRequest*) {
         nlohmann::json list;  // null when there is no language
         for (const zrk::ocr::Language& language : zrk::ocr::supportedLanguages()) {
           list.push_back({{"name", language.displayName}, {"tag", language.tag}});
         }
         return replies::json(list);
       }},
      {"recognize_text",
       [this](const nlohmann::json& options, zrk::Webview*, http::HttpRequest* req) {
         return recognize(options, req);
       }},
  };
  try {
    return runCommand(table, command, payload, webview, request);
  } catch (const std::exception& e) {
    return replies::error(400, e.what());
  }
}

std::shared_ptr<http::HttpResponse> OcrPlugin::recognize(const nlohmann::json& payload,
                                                         http::HttpRequest* request) {
  const std::optional<std::string> pathValue = payload::pathOf(payload, "path");
  const std::string path = pathValue.value_or(std::string());
  const std::vector<std::string> languages = payload::stringsOf(payload, "languages");
  zrk::ocr::CancelCheck cancelled;
  if (request != nullptr) cancelled = [request] { return request->isCancelled(); };
  // The whole picture is held from its reading to the recognizer's end: the page's pixels (the
  // body, and the copy handed on) or the file read as a PNG, and what the recognizer makes of it.
  nlohmann::json info;
  uint64_t bytes = 0;
  if (!pathValue) {
    // (A size the recognizer refuses, or a body not of the size it says, reserves nothing: it is
    // refused as the body is read.)
    const uint64_t width = image_input::dimension(payload, "width");
    const uint64_t height = image_input::dimension(payload, "height");
    try {
      image_input::checkRecognizableSize(width, height);
      if (request != nullptr && request->contentLength() == 4 * width * height) {
        bytes = 2 * 4 * width * height + recognitionBytes(width * height);
      }
    } catch (const std::invalid_argument&) {
    }
  } else if (!path.empty()) {
    info = checkFileRecognizable(codec(), path);
    if (const auto facts = zrk::pictureFactsOf(info.dump())) {
      bytes = zrk::estimate::fullThumbnail(*facts) + zrk::estimate::encodedPicture(*facts) +
              recognitionBytes(uint64_t(facts->pixels()));
    }
  }
  const auto reserved = zrk::ImageBudget::instance().reserve(bytes, cancelled);
  if (!reserved) {
    throw std::runtime_error("[" + std::to_string(zrk::ocr::kCancelled) +
                             "] The operation was canceled");
  }
  // The codec calls of the recognition take what was reserved, and stop with a cancel.
  const zrk::CodecGrant grant(codec(), zrk::grantOf(reserved->bytes()), cancelled);
  uint32_t width = 0;
  uint32_t height = 0;
  std::string body;
  if (!pathValue) body = image_input::readPixelBody(payload, request, width, height, true);

  std::vector<zrk::RecognizedLine> lines;
  if (!path.empty()) {
    bool stored = false;
    try {
      lines = zrk::recognizeText(
          [&] { return encodedForRecognition(codec(), info, path, stored); }, languages, cancelled);
    } catch (const std::runtime_error& e) {
      // A file the recognizer's own reader refuses goes the codec's way, as every other does.
      const std::string undecodable =
          "[" + std::to_string(zrk::ocr::kInvalidArgument) + "] " + zrk::ocr::kUndecodable;
      if (!stored || e.what() != undecodable) throw;
      lines = zrk::recognizeText([&] { return image_input::readEncodedImage(codec(), path); },
                                 languages, cancelled);
    }
  } else {
    lines = zrk::recognizeText(std::vector<uint8_t>(body.begin(), body.end()), int32_t(width),
                               int32_t(height), languages, cancelled);
  }
  return replies::json(jsonOfLines(lines));
}

void registerOcrPlugin() {
  static const bool registered = [] {
    auto plugin = std::make_shared<OcrPlugin>();
    plugin->setName("ocr");
    plugin->setDescription("OCR Plugin");
    plugin->setVersion("1.0.0");
    PluginRegistry::add(plugin);
    return true;
  }();
  (void)registered;
}

}  // namespace zrk::plugin
