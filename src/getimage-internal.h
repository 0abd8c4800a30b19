// What the sources of "/getimage" share among themselves and no one else uses: the picture
// budget's reservations for its actions (src/getimage-budget.cpp), and the values a request
// carries, its query's and its options' and its body (src/getimage-request.cpp). The actions
// themselves are in src/getimage-handler.cpp, the job registry and the write handles in
// src/getimage-jobs.cpp.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "src/getimage-handler.h"
#include "src/codec-grant.h"
#include "src/image-budget.h"
#include "zrkwebview/http/http-body-buffer.h"
#include "zrkwebview/http/http-message.h"

namespace http::getimage {

// --- the picture budget (getimage-budget.cpp) ------------------------------------------------

// A codec buffer as a reply body: the reply holds it until the last byte is sent, then gives it
// back to the library, and its share of the picture budget with it.
class CodecBodyBuffer : public HttpBodyBuffer {
 public:
  CodecBodyBuffer(void* p, size_t size, zrk::ImageBudget::Reservation share);
  ~CodecBodyBuffer() override;
  CodecBodyBuffer(const CodecBodyBuffer&) = delete;
  CodecBodyBuffer& operator=(const CodecBodyBuffer&) = delete;
  const char* data() const override { return static_cast<const char*>(p_); }
  size_t size() const override { return size_; }

 private:
  void* p_;
  size_t size_;
  zrk::ImageBudget::Reservation share_;
};

// Waits for `bytes` of the picture budget (nothing for 0); nullopt when the request is cancelled
// meanwhile, or the conversion job `jobId` (when given) is.
std::optional<zrk::ImageBudget::Reservation> reserveFor(HttpRequest* request, uint64_t bytes,
                                                        const std::string& jobId = std::string());

// The facts of the picture at `path`, for an estimate; nullopt when its info cannot be read (the
// road then reserves nothing and fails as it would).
std::optional<zrk::PictureFacts> factsOf(const std::string& path, HttpRequest* request = nullptr);
// The request's cancel (its page gave it up), and the conversion job's when given.
zrk::CancelCheck cancelOf(HttpRequest* request, const std::string& jobId = std::string());
// Runs one codec call within `reserved` in its worker (zrk::runGranted): again with `whole`
// reserved (0: not known, more each run) where the worker needed more; the request's cancel
// stops it.
template <typename Call>
auto runWithin(HttpRequest* request, zrk::ImageBudget::Reservation& reserved, uint64_t whole,
               Call&& call, const std::string& jobId = std::string()) -> decltype(call()) {
  return zrk::runGranted(zrk::CodecLibrary::instance(), reserved, whole, cancelOf(request, jobId),
                         std::forward<Call>(call));
}

// What the writers make of the pixels a page hands them for a file named `target`, with the
// body's own copy (`length` bytes). Nothing for a body that is not as long as it says, or shorter
// than its spec's pixels: it is refused before anything is made of it.
uint64_t pagePixelsBytes(HttpRequest* request, const std::string& spec, uint64_t length,
                         const std::string& target);

// --- a request's values (getimage-request.cpp) ------------------------------------------------

// C atoi without its undefined overflow: leading blanks and a sign, digits up to the first other
// character, 0 without any, clamped to 32 bits.
int32_t atoiValue(const std::string& text);

// A parameter of the map: its atoi value, or `fallback` when it is absent or empty.
int32_t paramInt(const GetImageQuery& query, const char* name, int32_t fallback);

// "config": a string as it is, an object as compact JSON (keys sorted), anything else empty.
std::string optConfig(const nlohmann::json& options);

// Reads the body in pieces of 16384 bytes until a shorter piece, or until it has grown past
// `length` (then it cannot match and the rest is not read). True when it is exactly `length`.
bool readBody(HttpRequest* request, uint64_t length, std::string& body);

}  // namespace http::getimage
