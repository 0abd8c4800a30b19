// "/getimage": how pages read, write and convert image files through the image-codec library.
//
// GET reads; its parameters travel in the query ("action" = "info", "supports", "getdata",
// "getregion", "getcount"). "getregion" answers the pixels of a rectangle of the picture as shown
// ("left", "top", "width", "height", made "outwidth" x "outheight"; c_read_image_region), their
// size in the headers "x-image-width" and "x-image-height". POST writes, converts and changes files; its options travel as Base64 JSON in the
// header "zrk-image-options" ("action" = "output", "encode", "open", "write", "close",
// "convert", "save_indexed_png", "cancel", "transform", "modify_orientation") and pixel data in
// the body. The handler passes the codec's texts and bytes on unchanged (rastcore/rastcore_api.h
// describes them).
//
// Two kinds of work outlive a request: write handles (a file written subimage by subimage,
// "open" / "write" / "close") and cancelable conversion jobs ("convert" under a job id, "cancel").
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "zrkwebview/http/http-message.h"

// What a GET action is given, built once per request.
struct GetImageQuery {
  int32_t subimage = 0;
  int32_t miplevel = 0;
  std::string path;
  std::string features;
  // Every query parameter; the first of each name.
  std::map<std::string, std::string> params;
};

// The options of a POST that name files, read once by the POST frame through the payload reader
// (a path holding a NUL is refused, naming its key) and checked to be no FIFO, device or socket
// (refused "Not a regular file: <key>."), for the actions to use as read. A key that is absent or
// not a string is the empty path. A new action finds its paths here, never in the options.
struct PostPaths {
  static const std::array<const char*, 5> kKeys;  // "path", "src", "dst", "source", "dest"
  std::string path;
  std::string src;
  std::string dst;
  std::string source;
  std::string dest;
  // Throws payload::Refused or std::invalid_argument with the reply's text.
  static PostPaths read(const nlohmann::json& options);
};

namespace http {

class HttpGetImageHandler : public HttpHandler {
  VESK_DECLARE_CLASS(HttpGetImageHandler, HttpHandler, "http")

 public:
  using Response = std::shared_ptr<HttpResponse>;

  const char* path() override { return "/getimage"; }
  bool ownPagesOnly() override { return true; }
  bool handleGet(HttpRequest* request, HttpResponseConnection* connection) override;
  bool handlePost(HttpRequest* request, HttpResponseConnection* connection) override;

  // The reply a GET or POST gets (what handleGet and handlePost send).
  static Response answerGet(HttpRequest* request);
  static Response answerPost(HttpRequest* request);

  // GET actions.
  static Response infoAction(const nlohmann::json& options, HttpRequest* request,
                             const GetImageQuery& query);
  static Response supportsAction(const nlohmann::json& options, HttpRequest* request,
                                 const GetImageQuery& query);
  static Response getdataAction(const nlohmann::json& options, HttpRequest* request,
                                const GetImageQuery& query);
  static Response getregionAction(const nlohmann::json& options, HttpRequest* request,
                                  const GetImageQuery& query);
  static Response getcountAction(const nlohmann::json& options, HttpRequest* request,
                                 const GetImageQuery& query);

  // POST actions.
  static Response outputAction(const nlohmann::json& options, HttpRequest* request,
                               const PostPaths& paths);
  static Response encodeAction(const nlohmann::json& options, HttpRequest* request,
                               const PostPaths& paths);
  static Response openAction(const nlohmann::json& options, HttpRequest* request,
                             const PostPaths& paths);
  static Response writeAction(const nlohmann::json& options, HttpRequest* request,
                              const PostPaths& paths);
  static Response closeAction(const nlohmann::json& options, HttpRequest* request,
                              const PostPaths& paths);
  static Response convertAction(const nlohmann::json& options, HttpRequest* request,
                                const PostPaths& paths);
  static Response saveIndexedPngAction(const nlohmann::json& options, HttpRequest* request,
                                       const PostPaths& paths);
  static Response cancelAction(const nlohmann::json& options, HttpRequest* request,
                               const PostPaths& paths);
  static Response transformAction(const nlohmann::json& options, HttpRequest* request,
                                  const PostPaths& paths);
  static Response modifyOrientationAction(const nlohmann::json& options, HttpRequest* request,
                                          const PostPaths& paths);

  // True for a POST to "/getimage" whose options name the action "cancel": such a request is
  // served on the plugin queue, so it reaches a conversion that holds the request queue.
  static bool claimsCancel(HttpRequest& request);
  // True for a GET to "/getimage" and for a POST whose options name the action "convert": every
  // GET action only reads a file, so a page's reads (a viewer's picture and the neighbours it asks
  // for ahead) run beside one another, and so do the conversions of a batch.
  static bool claimsWorkerPool(HttpRequest& request);
};

}  // namespace http

// The write handles open between "open" and "close": handle id to the codec's handle, under one
// mutex. Handles still open when the process ends are closed then (closeAll), so a file left
// unfinished never appears.
class ImageWriteHandles {
 public:
  static ImageWriteHandles& instance();
  ~ImageWriteHandles();

  std::mutex& mutex() { return mutex_; }
  // Under mutex(): stores `handle` under a new id that is not in use, and returns the id.
  std::string add(void* handle);
  // Under mutex(): the handle of `id`, or null.
  void* find(const std::string& id) const;
  // Under mutex(): removes `id` and returns its handle, or null; `largestFrame`, when given, gets
  // the largest reservation a frame of it was written under (noteFrame).
  void* take(const std::string& id, uint64_t* largestFrame = nullptr);
  // Under mutex(): a frame of `id` was written under a reservation of `bytes`. Its close (which
  // may encode every frame at once) runs under the largest.
  void noteFrame(const std::string& id, uint64_t bytes);
  // Closes every handle still open (the codec discards what they wrote). Takes the mutex.
  void closeAll();
  size_t size();

 private:
  ImageWriteHandles();
  std::mutex mutex_;
  std::map<std::string, void*> handles_;
  std::map<std::string, uint64_t> largestFrames_;
};

// Ten characters of A-Z, a-z, 0-9 from a fresh random stream.
std::string makeHandleId();

// Why the system will not let `path` be read, in words a page can tell apart, where that is the
// reason an image cannot be read: "the file may not be read (permission denied)" or "its path is
// longer than the system allows"; "" when it may be read (or fails for another reason). The
// image endpoints answer it in place of the codec library's text, which names only what it tried.
std::string unreadableFileText(const std::string& path);

// Conversion jobs by the page's job id; a job may be cancelled while its conversion runs.
class ImageJobRegistry {
 public:
  static void add(const std::string& jobId);
  static bool isCancelled(const std::string& jobId);
  static void remove(const std::string& jobId);
  static void cancel(const std::string& jobId);
  // The number of conversions registered under the id (0: no entry).
  static int32_t count(const std::string& jobId);
};

// The codec library's quit callback for a cancelable conversion; the argument is the job id.
bool shouldQuitCallback(const char* jobId);

// A query value read as a decimal 32-bit integer: leading blanks and a sign allowed, reading
// stops at the first other character ("2x" is 2). No digits, or a value beyond 32 bits, throws
// std::invalid_argument or std::out_of_range naming the parameter.
int32_t parseInt32(const std::string& text, const char* name);

namespace http {

// Appends the handler to the handler list once per process, claims "/getimage" cancels for the
// plugin queue and its GETs for the worker pool, and marks the path as large-content.
void registerGetImageHandler();

}  // namespace http
