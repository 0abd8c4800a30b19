// The exports the front passes on, each made a call in a worker process (workers.h): the same C
// signatures as the library's own, so that the front hands a call on without knowing where it
// runs. Each one writes its arguments in the order rastcore/worker/worker_main.cpp reads them.
#include "rastcore/front/remote.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <algorithm>
#include <climits>
#include <memory>
#include <nlohmann/json.hpp>
#include <mutex>
#include <set>

#include "rastcore/front/workers.h"
#include "rastcore/base/internal.h"

namespace rastcore::front {

namespace {

using wire::Op;

// A buffer of the caller's, carried to the worker in a memory file as long as the caller says it
// is (-1: null). Only the bytes the call can use are copied (`usable`: what the library reads at
// most of such a call); the rest of the file reads as zeros. A length the library refuses is
// refused there before anything is read, and the caller's buffer is never read past what is used.
void giveBuffer(Request& request, const void* data, int64_t length, uint64_t usable) {
  if (!data || length < 0) {
    request.args.u64(uint64_t(-1));
    return;
  }
  const size_t copied = size_t(std::min<uint64_t>(uint64_t(length), usable));
  const int fd = wire::memoryFileWith(data, copied);
  if (fd < 0 || ftruncate(fd, off_t(length)) != 0) {
    if (fd >= 0) close(fd);
    fail("the codec library cannot hand pixels to its worker: %s", strerror(errno));
  }
  request.fds.push_back(fd);
  request.args.u64(uint64_t(length));
}

// The bytes of the pixels a writer's spec describes (all of the buffer where it does not parse:
// the library then refuses the spec before it reads anything).
uint64_t specBytes(const char* spec) {
  if (!spec) return 0;
  const nlohmann::json j = nlohmann::json::parse(spec, nullptr, false);
  if (!j.is_object()) return 0;
  auto number = [&](const char* key, int64_t fallback) -> int64_t {
    return j.contains(key) && j[key].is_number_integer() ? j[key].get<int64_t>() : fallback;
  };
  const int64_t w = number("width", 0), h = number("height", 0), n = number("nchannels", 0);
  if (w <= 0 || h <= 0 || n <= 0 || w > INT32_MAX || h > INT32_MAX || n > 64) return 0;
  const std::string format = j.contains("format") && j["format"].is_string() ? j["format"].get<std::string>() : "uint8";
  const uint64_t value = format == "float" ? 4 : format == "uint16" || format == "half" ? 2 : 1;
  return uint64_t(w) * uint64_t(h) * uint64_t(n) * value;
}

void giveOut(Request& request, const int32_t* out) {
  request.args.flag(out != nullptr);
  request.args.i32(out ? *out : 0);
}

// A file the caller's process may not read is not read for it by a worker (which may have started
// with other rights): refused here, with the system's reason.
void checkReadable(const char* path) {
  if (!path || !*path) return;  // the library says what is wrong
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) {
    if (errno == EACCES || errno == EPERM) fail("cannot open %s: %s", path, strerror(errno));
    return;  // the library says what is wrong, as it always has
  }
  ::close(fd);
}

// Runs the request and takes its reply's error as this thread's last error (a warning after a
// success).
Answer run(Request& request, Worker* bound = nullptr) {
  Answer a = call(request, bound);
  if (a.reply.error.empty()) clearLastError();
  else setLastError(a.reply.error);
  return a;
}

template <typename T>
T* bufferOf(Answer& a) {
  return static_cast<T*>(a.buffer);
}

void setOut(int32_t* out, int32_t value) {
  if (out) *out = value;
}

// A write handle as the caller holds it: the worker kept for it and the worker's own handle.
struct Handle {
  KeptWorker worker;
  uint64_t remote = 0;
  std::string what;
  std::string path;
};

// The handles given out and not closed: any other pointer is refused, never followed.
std::mutex g_handlesLock;
std::set<Handle*>& handles() {
  static auto* all = new std::set<Handle*>();
  return *all;
}

Handle* handleOf(void* handle) {
  std::lock_guard<std::mutex> lock(g_handlesLock);
  auto it = handles().find(static_cast<Handle*>(handle));
  if (it == handles().end()) fail("unknown write handle");
  return *it;
}

// The handle taken out of the list: it is the caller's to close, once.
std::unique_ptr<Handle> takeHandle(void* handle) {
  std::lock_guard<std::mutex> lock(g_handlesLock);
  auto it = handles().find(static_cast<Handle*>(handle));
  if (it == handles().end()) fail("unknown write handle");
  std::unique_ptr<Handle> taken(*it);
  handles().erase(it);
  return taken;
}

}  // namespace

void remoteSetMaxImageSize(int32_t) {
  // Each call carries the limit in force (maxPixels()).
}

const char* remoteLastError() { return lastError(); }

char* remoteImageInfo(const char* path, int32_t* length, int32_t subimage, int32_t miplevel) {
  checkReadable(path);
  Request q(Op::Info, partFor(path, false));
  q.args.text(path);
  q.args.i32(subimage);
  q.args.i32(miplevel);
  giveOut(q, length);
  Answer a = run(q);
  setOut(length, a.reply.outs[0]);
  return bufferOf<char>(a);
}

unsigned char* remoteThumbnail(const char* path, int32_t* length, int32_t* width, int32_t* height,
                               int32_t option, int32_t subimage, int32_t level) {
  checkReadable(path);
  Request q(Op::Thumbnail, partFor(path, false));
  q.args.text(path);
  giveOut(q, length);
  giveOut(q, width);
  giveOut(q, height);
  q.args.i32(option);
  q.args.i32(subimage);
  q.args.i32(level);
  Answer a = run(q);
  setOut(length, a.reply.outs[0]);
  setOut(width, a.reply.outs[1]);
  setOut(height, a.reply.outs[2]);
  return bufferOf<unsigned char>(a);
}

unsigned char* remoteImageRgba(const char* path, int32_t* length, int32_t subimage,
                               int32_t miplevel, int32_t width, int32_t height,
                               bool fixOrientation) {
  checkReadable(path);
  Request q(Op::Rgba, partFor(path, false));
  q.args.text(path);
  giveOut(q, length);
  q.args.i32(subimage);
  q.args.i32(miplevel);
  q.args.i32(width);
  q.args.i32(height);
  q.args.flag(fixOrientation);
  Answer a = run(q);
  setOut(length, a.reply.outs[0]);
  return bufferOf<unsigned char>(a);
}

unsigned char* remoteImageRegion(const char* path, int32_t* length, int32_t subimage, int32_t left,
                                 int32_t top, int32_t width, int32_t height, int32_t* outWidth,
                                 int32_t* outHeight, bool fixOrientation) {
  checkReadable(path);
  Request q(Op::Region, partFor(path, false));
  q.args.text(path);
  giveOut(q, length);
  q.args.i32(subimage);
  q.args.i32(left);
  q.args.i32(top);
  q.args.i32(width);
  q.args.i32(height);
  giveOut(q, outWidth);
  giveOut(q, outHeight);
  q.args.flag(fixOrientation);
  Answer a = run(q);
  setOut(length, a.reply.outs[0]);
  setOut(outWidth, a.reply.outs[1]);
  setOut(outHeight, a.reply.outs[2]);
  return bufferOf<unsigned char>(a);
}

char* remoteFormatSupports(const char* path, const char* features, bool reading) {
  Request q(Op::Supports, partFor(path, !reading));
  q.args.text(path);
  q.args.text(features);
  q.args.flag(reading);
  Answer a = run(q);
  return bufferOf<char>(a);
}

bool remoteOutputImage(const char* path, const char* spec, const unsigned char* data,
                       int32_t length, const char* config) {
  Request q(Op::Output, partFor(path, true));
  q.writes = path ? path : "";
  q.args.text(path);
  q.args.text(spec);
  q.args.i32(length);
  giveBuffer(q, data, length, specBytes(spec));
  q.args.text(config);
  return run(q).reply.value != 0;
}

unsigned char* remoteEncodeImage(const char* extension, const char* spec,
                                 const unsigned char* data, int32_t length, int32_t* outLength) {
  const std::string named = std::string("x.") + (extension && *extension == '.' ? extension + 1
                                                 : extension ? extension : "");
  Request q(Op::Encode, partFor(named.c_str(), true));
  q.args.text(extension);
  q.args.text(spec);
  q.args.i32(length);
  giveBuffer(q, data, length, specBytes(spec));
  giveOut(q, outLength);
  Answer a = run(q);
  setOut(outLength, a.reply.outs[0]);
  return bufferOf<unsigned char>(a);
}

void* remoteOpenForWrite(const char* path, int32_t subimages, const char** specs,
                         int32_t specCount) {
  auto handle = std::make_unique<Handle>();
  handle->what = partFor(path, true);
  handle->path = path ? path : "";
  Request q(Op::Open, handle->what);
  q.writes = handle->path;
  q.args.text(path);
  q.args.i32(subimages);
  q.args.i32(specCount);
  q.args.flag(specs != nullptr);
  for (int32_t i = 0; specs && i < specCount; ++i) q.args.text(specs[i]);
  Answer a = run(q, handle->worker.get());
  if (!a.reply.value) return nullptr;
  handle->remote = a.reply.value;
  std::lock_guard<std::mutex> lock(g_handlesLock);
  handles().insert(handle.get());
  return handle.release();
}

bool remoteWriteSubimage(void* handle, int32_t subimage, const char* spec,
                         const unsigned char* data, int32_t length) {
  Handle* h = handleOf(handle);
  Request q(Op::WriteSubimage, h->what);
  q.writes = h->path;
  q.args.u64(h->remote);
  q.args.i32(subimage);
  q.args.text(spec);
  q.args.i32(length);
  giveBuffer(q, data, length, specBytes(spec));
  return run(q, h->worker.get()).reply.value != 0;
}

bool remoteCloseForWrite(void* handle) {
  // The handle goes whatever the worker answers: its worker with it.
  std::unique_ptr<Handle> h = takeHandle(handle);
  Request q(Op::Close, h->what);
  q.writes = h->path;
  q.args.u64(h->remote);
  return run(q, h->worker.get()).reply.value != 0;
}

bool remoteCopyImageTo(const char* src, const char* dst, const char* config,
                       uint64_t configLength, rastcore_quit_fn shouldQuit,
                       const char* callbackArgument) {
  checkReadable(src);
  Request q(Op::Copy, partFor(src, false));
  q.writes = dst ? dst : "";
  q.args.text(src);
  q.args.text(dst);
  if (config) q.args.bytes(config, size_t(configLength));
  else q.args.text(nullptr);
  q.args.u64(configLength);
  q.args.flag(shouldQuit != nullptr);
  q.quit = shouldQuit;
  q.quitArgument = callbackArgument;
  return run(q).reply.value != 0;
}

bool remoteIndexedPng(const char* dst, int32_t width, int32_t height, int32_t colors,
                      const unsigned char* palette, int32_t paletteLength,
                      const unsigned char* pixels, int32_t pixelLength) {
  Request q(Op::IndexedPng, partFor(dst, true));
  q.writes = dst ? dst : "";
  q.args.text(dst);
  q.args.i32(width);
  q.args.i32(height);
  q.args.i32(colors);
  q.args.i32(paletteLength);
  // (The library takes a palette of 3 or 4 bytes a colour, and refuses any other length unread.)
  const bool paletteTaken = colors >= 1 && colors <= 256 &&
                            (paletteLength == colors * 3 || paletteLength == colors * 4);
  giveBuffer(q, palette, paletteLength, paletteTaken ? uint64_t(paletteLength) : 0);
  q.args.i32(pixelLength);
  giveBuffer(q, pixels, pixelLength,
             width > 0 && height > 0 ? uint64_t(width) * uint64_t(height) : 0);
  return run(q).reply.value != 0;
}

int32_t remoteImageCount(const char* path) {
  checkReadable(path);
  Request q(Op::Count, partFor(path, false));
  q.args.text(path);
  return int32_t(uint32_t(run(q).reply.value));
}

bool remoteTransform(const char* source, const char* dest, int32_t transform) {
  checkReadable(source);
  Request q(Op::Transform, partFor(source, false));
  q.writes = dest ? dest : "";
  q.args.text(source);
  q.args.text(dest);
  q.args.i32(transform);
  return run(q).reply.value != 0;
}

bool remoteModifyOrientation(const char* source, const char* dest, int32_t orientation) {
  checkReadable(source);
  Request q(Op::ModifyOrientation, partFor(source, false));
  q.writes = dest ? dest : "";
  q.args.text(source);
  q.args.text(dest);
  q.args.i32(orientation);
  return run(q).reply.value != 0;
}

bool remoteModifyJpegOrientation(const char* path, int32_t orientation) {
  checkReadable(path);
  Request q(Op::ModifyJpegOrientation, partFor(path, false));
  q.writes = path ? path : "";
  q.args.text(path);
  q.args.i32(orientation);
  return run(q).reply.value != 0;
}

}  // namespace rastcore::front
