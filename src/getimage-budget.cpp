// "/getimage"'s share of the picture budget: what its actions reserve before they read or write a
// picture, and the reply body that keeps its share until the pixels have gone.
#include <optional>
#include <string>
#include <utility>

#include "src/codec-library.h"
#include "src/getimage-internal.h"
#include "src/image-budget.h"

namespace http::getimage {

CodecBodyBuffer::CodecBodyBuffer(void* p, size_t size, zrk::ImageBudget::Reservation share)
    : p_(p), size_(size), share_(std::move(share)) {}

CodecBodyBuffer::~CodecBodyBuffer() {
  try {
    zrk::CodecLibrary::instance().freeResource(p_);
  } catch (...) {
  }
}

zrk::CancelCheck cancelOf(HttpRequest* request, const std::string& jobId) {
  return [request, jobId] {
    return (request != nullptr && request->isCancelled()) ||
           (!jobId.empty() && ImageJobRegistry::isCancelled(jobId));
  };
}

std::optional<zrk::ImageBudget::Reservation> reserveFor(HttpRequest* request, uint64_t bytes,
                                                        const std::string& jobId) {
  return zrk::ImageBudget::instance().reserve(bytes, cancelOf(request, jobId));
}

std::optional<zrk::PictureFacts> factsOf(const std::string& path, HttpRequest* request) {
  return zrk::readPictureFacts(zrk::CodecLibrary::instance(), path, cancelOf(request));
}

uint64_t pagePixelsBytes(HttpRequest* request, const std::string& spec, uint64_t length,
                         const std::string& target) {
  if (request == nullptr || request->contentLength() != length) return 0;
  const std::optional<uint64_t> pixels = zrk::estimate::pixelBytes(spec);
  if (!pixels || *pixels > length) return 0;
  return length + zrk::estimate::encoding(spec, target).value_or(0);
}

}  // namespace http::getimage
