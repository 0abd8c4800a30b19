/*
 * Answers the page commands of the image plugin. invoke builds a table from command word to
 * handler; the chosen handler reads its arguments from the JSON payload, calls the image resource
 * functions with the calling webview and wraps the outcome in an HTTP reply. A handler that makes
 * an image replies with its rid, and a refused request gets status 400 with a short text. Rid 0 is
 * the resource layer's failure value, so the creating handlers test for it before they reply.
 */
#include "zrkwebview/http-plugins/image/image-plugin.h"

#include <nlohmann/json.hpp>

#include "zrkwebview/http-plugins/commands.h"
#include "zrkwebview/http-plugins/image/image-resource.h"
#include "zrkwebview/http-plugins/payload.h"
#include "zrkwebview/http/http-responses.h"
#include "zrkwebview/webview/webview.h"

namespace zrk::plugin {

namespace {

using Reply = std::shared_ptr<http::HttpResponse>;

Reply refuse(const char* text) {
  return std::make_shared<http::HttpStatusResponse>(400, std::string(text));
}

// A decimal number is already valid JSON, so the text needs no serializer: rid 7 is sent as the
// body 7.
Reply ridReply(uint32_t rid) {
  return std::make_shared<http::HttpMimeResponse>(std::to_string(rid), "application/json");
}

const nlohmann::json* member(const nlohmann::json& payload, const char* key) {
  return payload::member(payload, key);
}

// "mask": the low 32 bits of a number, so that a page's -1 is 0xFFFFFFFF (no background).
int32_t maskOf(const nlohmann::json& payload) {
  // When no mask can be read, the fallback casts to -1, which backgroundArgb takes as no
  // background. A page's 0xFF0000 stays positive and means opaque red.
  return static_cast<int32_t>(payload::wrapped32(payload, "mask").value_or(0xFFFFFFFFu));
}

// "rid" as a signed 32-bit value; empty when missing or not a number.
std::optional<int32_t> ridOf(const nlohmann::json& payload) {
  return payload::integer<int32_t>(payload, "rid");
}

// A non-empty name selects a named image, for which type and mask are not used. Without a name,
// the type word chooses between an icon and a bitmap.
Reply newImage(const nlohmann::json& payload, Webview* webview) {
  const uint32_t width = payload::integerOr<uint32_t>(payload, "width", 0);
  const uint32_t height = payload::integerOr<uint32_t>(payload, "height", 0);
  const int32_t mask = maskOf(payload);
  const nlohmann::json* rgba = member(payload, "rgba");
  const std::string type = payload::stringOr(payload, "type");
  const std::string name = payload::stringOr(payload, "name");
  // Sizes fall back to 0, so one test covers missing and zero values. For the JSON library null,
  // [] and {} are empty, while a string or a number is not and goes on to the array check.
  if (width == 0 || height == 0 || rgba == nullptr || rgba->empty()) {
    return refuse("Invalid payload");
  }
  if (!rgba->is_array()) return refuse("Invalid rgba data");
  const std::vector<uint8_t> bytes = payload::wrappedBytesOf(*rgba, "rgba");
  const uint32_t rid =
      name.empty()
          ? createImageFromRgba(webview, bytes, width, height, parseImageType(type), mask)
          : createNamedImageFromRgba(webview, bytes, width, height, name);
  // The words "png" and "native" parse to types that cannot be made and end here, as does an array
  // too short for the size. An unknown word parses to 0 and makes an icon.
  if (rid == 0) return refuse("Failed to create image");
  return ridReply(rid);
}

// An empty array passes the check in this handler; bitmapFromEncodedBytes then returns no image,
// and the page sees the creation failure.
Reply fromBytes(const nlohmann::json& payload, Webview* webview) {
  const int32_t mask = maskOf(payload);
  const nlohmann::json* encoded = member(payload, "bytes");
  const std::string type = payload::stringOr(payload, "type");
  const std::string name = payload::stringOr(payload, "name");
  if (encoded == nullptr || !encoded->is_array()) return refuse("Invalid bytes data");
  const std::vector<uint8_t> bytes = payload::wrappedBytesOf(*encoded, "bytes");
  const uint32_t rid = name.empty()
                           ? createImageFromBytes(webview, bytes, parseImageType(type), mask)
                           : createNamedImageFromBytes(webview, bytes, name);
  if (rid == 0) return refuse("Failed to create image");
  return ridReply(rid);
}

// The path also becomes the name of the resource, so loading the same path again can return a rid
// that already exists.
Reply fromPath(const nlohmann::json& payload, Webview* webview) {
  const std::string path = payload::pathOr(payload, "path");
  const int32_t mask = maskOf(payload);
  const std::string type = payload::stringOr(payload, "type");
  if (path.empty()) return refuse("Invalid path");
  const uint32_t rid = loadImageResource(webview, path, parseImageType(type), mask);
  if (rid == 0) return refuse("Failed to create image");
  return ridReply(rid);
}

Reply rgbaOf(const nlohmann::json& payload, Webview* webview) {
  const std::optional<int32_t> rid = ridOf(payload);
  if (!rid) return refuse("Invalid resource id");
  std::shared_ptr<std::vector<uint8_t>> data = getImageRgba(webview, static_cast<uint32_t>(*rid));
  if (!data) return refuse("Could not get data of the resource.");
  return std::make_shared<http::HttpMimeResponse>(std::string(data->begin(), data->end()),
                                                  "application/octet-stream");
}

Reply sizeOf(const nlohmann::json& payload, Webview* webview) {
  const std::optional<int32_t> rid = ridOf(payload);
  if (!rid) return refuse("Invalid resource id");
  float width = 0;
  float height = 0;
  // The lookup accepts only icon and bitmap images, so the rid of a named image is refused too.
  if (!getImageSize(webview, static_cast<uint32_t>(*rid), width, height)) {
    return refuse("Could not get size of the resource.");
  }
  // The values are written as floating-point numbers, so a 64 x 64 image gives 64.0 for both
  // members.
  nlohmann::json size = {{"height", static_cast<double>(height)},
                         {"width", static_cast<double>(width)}};
  return std::make_shared<http::HttpMimeResponse>(size.dump(), "application/json");
}

Reply typeOf(const nlohmann::json& payload, Webview* webview) {
  const std::optional<int32_t> rid = ridOf(payload);
  if (!rid) return refuse("Invalid resource id");
  // Indexed by the image type code. The range test below keeps 0, whose slot is null, and codes
  // past the end away from the array.
  static const char* const kWords[] = {nullptr, "ico", "bmp", "png", "native"};
  const ImageType type = getImageType(webview, static_cast<uint32_t>(*rid));
  if (type <= 0 || type > 4) return refuse("Could not get type of the resource.");
  return std::make_shared<http::HttpMimeResponse>(kWords[type], "text/plain");
}

// An unknown name is not an error: the page gets rid 0 with a normal reply and has to test for it.
Reply findByName(const nlohmann::json& payload, Webview* webview) {
  const std::string name = payload::stringOr(payload, "name");
  if (name.empty()) return refuse("Invalid resource name.");
  std::shared_ptr<NamedImageResource> found = findNamedImage(webview, name);
  return ridReply(found ? found->id() : 0);
}

}  // namespace

ImagePlugin::ImagePlugin() {
  name_ = "image";
  description_ = "image plugin";
  version_ = "1.0";
}

std::shared_ptr<Vesk::TObject> ImagePlugin::invoke(const std::string& command,
                                                   zrk::Webview* webview,
                                                   http::HttpResponseConnection* connection,
                                                   http::HttpRequest* request,
                                                   const nlohmann::json& payload) {
  (void)connection;
  // The keys are the words pages send, so renaming one breaks its callers.
  const CommandTable table{
      {"new", handlerOf(&newImage)},
      {"from_bytes", handlerOf(&fromBytes)},
      {"from_path", handlerOf(&fromPath)},
      {"rgba", handlerOf(&rgbaOf)},
      {"size", handlerOf(&sizeOf)},
      {"type", handlerOf(&typeOf)},
      {"find_byname", handlerOf(&findByName)},
  };
  return runWebviewCommand(table, command, payload, webview, request);
}

void registerImagePlugin() {
  registerPluginOnce<ImagePlugin>();
}

}  // namespace zrk::plugin
