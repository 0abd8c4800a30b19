/*
 * Answers the page's "features" and "person_mask" commands through a table of handlers built on
 * each call. A mask request first works out how many bytes its picture will take, reserves them
 * from the shared budget, makes a codec grant from that reservation and only then reads the
 * picture and calls the engine. Exceptions that reach invoke become a 400 reply with their text.
 */
#include "src/plugins/imaging/imaging-plugin.h"

#include <stdexcept>

#include <nlohmann/json.hpp>

#include "src/codec-grant.h"
#include "src/codec-library.h"
#include "src/image-budget.h"
#include "src/plugins/ocr/ocr-plugin.h"
#include "zrkwebview/app/shared-data-store.h"
#include "zrkwebview/http-plugins/payload.h"
#include "zrkwebview/http-plugins/replies.h"
#include "zrkwebview/http/http-message.h"
#include "zrkwebview/http/http-responses.h"

namespace zrk::plugin {

std::vector<std::string> ImagingEngine::supportedFeatures() { return {}; }

PersonMask ImagingEngine::personMask(const std::vector<uint8_t>& image, int32_t quality) {
  (void)image;
  (void)quality;
  // The empty mask is what makes describeMask answer {}.
  return PersonMask{};
}

// The codec is borrowed, so it must outlive the plugin. With null, the shared instance is looked
// up at each invoke, not here, so registering the plugin does not touch it.
ImagingPlugin::ImagingPlugin(zrk::CodecLibrary* codec) : codec_(codec) {}

nlohmann::json ImagingPlugin::describeMask(const PersonMask& mask) {
  nlohmann::json answer = nlohmann::json::object();
  // Returns before the store is written, so an empty mask leaves no entry behind and the answer
  // has no "uid".
  if (mask.mask.empty()) return answer;
  answer["uid"] = zrk::SharedDataStore::write(reinterpret_cast<const char*>(mask.mask.data()),
                                              mask.mask.size(), true);
  answer["size"] = uint64_t(mask.mask.size());
  answer["width"] = mask.width;
  answer["height"] = mask.height;
  answer["stride"] = mask.stride;
  return answer;
}

std::shared_ptr<Vesk::TObject> ImagingPlugin::invoke(const std::string& command,
                                                     zrk::Webview* webview,
                                                     http::HttpResponseConnection* connection,
                                                     http::HttpRequest* request,
                                                     const nlohmann::json& payload) {
  (void)connection;
  zrk::CodecLibrary& codec = codec_ ? *codec_ : zrk::CodecLibrary::instance();
  CommandTable table{
      {"features",
       [](const nlohmann::json&, zrk::Webview*, http::HttpRequest*) {
         nlohmann::json list = nlohmann::json::array();
         for (const std::string& feature : ImagingEngine::supportedFeatures()) {
           list.push_back(feature);
         }
         return replies::json(list);
       }},
      {"person_mask",
       [&codec](const nlohmann::json& options, zrk::Webview*, http::HttpRequest* req) {
         const int32_t quality = payload::integerOr<int32_t>(options, "quality", 0);
         // A missing path and an empty one differ: without a path the pixels come from the
         // request's body, while an empty path skips both reads below and hands the engine an
         // empty image.
         const std::optional<std::string> pathValue = payload::pathOf(options, "path");
         const std::string path = pathValue.value_or(std::string());
         // The picture is held twice: as read (the page's pixels, or the file as a PNG) and as
         // handed to the engine.
         uint64_t bytes = 0;
         if (!pathValue) {
           // (A body not of the size it says is refused as it is read.)
           const uint64_t pixels = 4 * uint64_t(image_input::dimension(options, "width")) *
                                   image_input::dimension(options, "height");
           // Four bytes a pixel, held twice: 4000 x 3000 gives 48,000,000 bytes of pixels and asks
           // for 96,000,000. With no request or another body length the figure stays 0, so a false
           // size in the options cannot tie up the budget.
           if (req != nullptr && req->contentLength() == pixels) bytes = 2 * pixels;
         } else if (!path.empty()) {
           // (A FIFO, device or folder is refused before anything opens it.)
           image_input::checkImagePath(path);
           if (const auto facts = zrk::readPictureFacts(codec, path)) {
             bytes = zrk::estimate::fullThumbnail(*facts) + zrk::estimate::encodedPicture(*facts);
           }
         }
         // Declared before the image and the mask's input so that it is destroyed after them: the
         // bytes go back to the budget only once the picture's memory is free.
         const auto reserved = zrk::ImageBudget::instance().reserve(
             bytes, [req] { return req != nullptr && req->isCancelled(); });
         // The reservation is empty only when the cancel check turned true; waiting for room is
         // not a failure.
         if (!reserved) throw std::runtime_error("request is cancelled");
         const zrk::CancelCheck cancelled = [req] { return req != nullptr && req->isCancelled(); };
         // Made from what was reserved, which can be less than was asked for: a request below the
         // budget's floor holds nothing.
         const zrk::CodecGrant grant(codec, zrk::grantOf(reserved->bytes()), cancelled);
         std::string image;
         uint32_t width = 0;
         uint32_t height = 0;
         if (!pathValue) image = image_input::readPixelBody(options, req, width, height, false);
         if (!path.empty()) image = image_input::readEncodedImage(codec, path);
         // This copy is the second holding counted above; the string it is made from lives on
         // until the handler returns.
         const PersonMask mask =
             ImagingEngine::personMask(std::vector<uint8_t>(image.begin(), image.end()), quality);
         return replies::json(describeMask(mask));
       }},
  };
  try {
    return runCommand(table, command, payload, webview, request);
  } catch (const std::exception& e) {
    return replies::error(400, e.what());
  }
}

void registerImagingPlugin() {
  // A function's static is initialized once, even when threads arrive together, so repeated calls
  // do not add the plugin again.
  static const bool registered = [] {
    auto plugin = std::make_shared<ImagingPlugin>();
    plugin->setName("imaging");
    plugin->setDescription("image processing Plugin");
    plugin->setVersion("1.0.0");
    PluginRegistry::add(plugin);
    return true;
  }();
  (void)registered;
}

}  // namespace zrk::plugin
