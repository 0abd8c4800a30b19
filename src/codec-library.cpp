#include "src/codec-library.h"

#include "src/codec-grant.h"

#include "rastcore/rastcore_api.h"
#include "rastcore/load_tables.h"

#include <unistd.h>

#include <Poco/Exception.h>
#include <Poco/Path.h>
#include <Poco/SharedLibrary.h>
#include <mutex>
#include <set>
#include <stdexcept>
#include <type_traits>

// Each export is looked up by its own name and called with the type its declaration in the
// library's header gives it, so a changed signature fails to build here instead of at run time.
#define CODEC_EXPORT(name) get<decltype(::name)>(#name)

namespace zrk {

static_assert(std::is_same_v<CodecLibrary::QuitCallback, rastcore_quit_fn>);

namespace {

// Held for the whole of every load, so two threads calling at once load the library once.
std::mutex g_loaderMutex;

std::string programFolder() {
  char buf[4096];
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return ".";
  std::string path(buf, size_t(n));
  size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
}

// Whether this thread's calls have their limits: a call made outside any grant (codec-grant.h)
// still runs with the small one, never without a bound.
thread_local bool t_limited = false;

}  // namespace

void CodecLibrary::limitThread() {
  if (t_limited) return;
  t_limited = true;
  if (!insideGrant()) setThreadLimits(smallGrant(), nullptr, nullptr);
}

CodecLibrary& CodecLibrary::instance() {
  static CodecLibrary library(programFolder());
  return library;
}

CodecLibrary::CodecLibrary(std::string directory) : directory_(std::move(directory)) {}

// The library stays loaded until the process ends: buffers and handles it gave out may still be
// held, so the shared-library object is not unloaded here.
CodecLibrary::~CodecLibrary() = default;

Poco::SharedLibrary& CodecLibrary::load() {
  std::set<std::string> before;
  bool loadedNow = false;
  Poco::SharedLibrary* library = nullptr;
  {
    std::lock_guard<std::mutex> lock(g_loaderMutex);
    if (!library_) {
      library_ = std::make_shared<Poco::SharedLibrary>();
      const std::string path = Poco::Path(directory_).append(kFileName).toString();
      before = rastcore::mappedFiles(rastcore::ownMaps());
      try {
        library_->load(path);
      } catch (const Poco::Exception& e) {
        library_.reset();
        throw std::runtime_error(e.displayText());
      }
      if (!library_->isLoaded()) {
        library_.reset();
        throw std::runtime_error(std::string("Failed to load ") + kFileName);
      }
      loadedNow = true;
    }
    library = library_.get();
  }
  // The libraries it brought, and those the program started with, leave their load tables in
  // memory (load_tables.h): let go of by the thread that loaded it (at a start, the warm-up's),
  // without the lock, so calls that need the library go on meanwhile. (The library's own part
  // over OpenImageIO does the same when it loads it.)
  if (loadedNow) rastcore::releaseAfterLoad(before);
  return *library;
}

void* CodecLibrary::symbol(const char* name) {
  Poco::SharedLibrary& library = load();
  void* p = nullptr;
  try {
    p = library.getSymbol(name);
  } catch (const Poco::Exception&) {
    p = nullptr;
  }
  if (!p) throw std::runtime_error(std::string("Failed to get symbol '") + name + "' from rastcore lib");
  return p;
}

void CodecLibrary::setMaxImageSize() { CODEC_EXPORT(c_set_max_imagesize)(kMaxImageSize); }

const char* CodecLibrary::getLastError() { return CODEC_EXPORT(c_get_lasterror)(); }

void CodecLibrary::freeResource(void* buffer) { CODEC_EXPORT(c_free_resource)(buffer); }

char* CodecLibrary::getImageInfo(const char* path, int32_t* length, int32_t subimage,
                                 int32_t miplevel) {
  limitThread();
  return CODEC_EXPORT(c_get_image_info)(path, length, subimage, miplevel);
}

unsigned char* CodecLibrary::readThumbnail(const char* path, int32_t* length, int32_t* width,
                                           int32_t* height, int32_t option, int32_t subimage,
                                           int32_t level) {
  limitThread();
  return CODEC_EXPORT(c_read_thumbnail)(path, length, width, height, option, subimage, level);
}

unsigned char* CodecLibrary::readImageRgba(const char* path, int32_t* length, int32_t subimage,
                                           int32_t miplevel, int32_t width, int32_t height,
                                           bool fixOrientation) {
  limitThread();
  return CODEC_EXPORT(c_read_image_rgba)(path, length, subimage, miplevel, width, height,
                                         fixOrientation);
}

unsigned char* CodecLibrary::readImageRegion(const char* path, int32_t* length, int32_t subimage,
                                             int32_t left, int32_t top, int32_t width,
                                             int32_t height, int32_t* outWidth,
                                             int32_t* outHeight, bool fixOrientation) {
  limitThread();
  return CODEC_EXPORT(c_read_image_region)(path, length, subimage, left, top, width, height,
                                           outWidth, outHeight, fixOrientation);
}

char* CodecLibrary::checkFormatSupports(const char* path, const char* features, bool reading) {
  limitThread();
  return CODEC_EXPORT(c_check_format_supports)(path, features, reading);
}

bool CodecLibrary::outputImage(const char* path, const char* spec, const unsigned char* data,
                               int32_t length, const char* config) {
  limitThread();
  return CODEC_EXPORT(c_output_image)(path, spec, data, length, config);
}

unsigned char* CodecLibrary::encodeImage(const char* extension, const char* spec,
                                         const unsigned char* data, int32_t length,
                                         int32_t* outLength) {
  limitThread();
  return CODEC_EXPORT(c_encode_image)(extension, spec, data, length, outLength);
}

void* CodecLibrary::openImageForWrite(const char* path, int32_t subimages, const char** specs,
                                      int32_t specCount) {
  limitThread();
  return CODEC_EXPORT(c_open_image_forwrite)(path, subimages, specs, specCount);
}

bool CodecLibrary::writeImageSubimage(void* handle, int32_t subimage, const char* spec,
                                      const unsigned char* data, int32_t length) {
  limitThread();
  return CODEC_EXPORT(c_write_image_subimage)(handle, subimage, spec, data, length);
}

bool CodecLibrary::closeImageForWrite(void* handle) {
  limitThread();
  return CODEC_EXPORT(c_close_image_forwrite)(handle);
}

bool CodecLibrary::copyImageTo(const char* src, const char* dst, const char* config,
                               uint64_t configLength, QuitCallback shouldQuit,
                               const char* callbackArgument) {
  limitThread();
  return CODEC_EXPORT(c_copy_image_to)(src, dst, config, configLength, shouldQuit,
                                       callbackArgument);
}

bool CodecLibrary::writeIndexedPngFile(const char* dst, int32_t width, int32_t height,
                                       int32_t colors, const unsigned char* palette,
                                       int32_t paletteLength, const unsigned char* pixels,
                                       int32_t pixelLength) {
  limitThread();
  return CODEC_EXPORT(c_write_indexed_png_file)(dst, width, height, colors, palette, paletteLength,
                                                pixels, pixelLength);
}

int32_t CodecLibrary::getImageCount(const char* path) {
  limitThread();
  return CODEC_EXPORT(c_get_image_count)(path);
}

bool CodecLibrary::transform(const char* source, const char* dest, int32_t transform) {
  limitThread();
  return CODEC_EXPORT(c_transform)(source, dest, transform);
}

bool CodecLibrary::modifyOrientation(const char* source, const char* dest, int32_t orientation) {
  limitThread();
  return CODEC_EXPORT(c_modify_orientation)(source, dest, orientation);
}

void CodecLibrary::setThreadLimits(uint64_t memoryBytes, QuitCallback shouldQuit,
                                   const char* argument) {
  // A library without worker processes (a test's stand-in) has no limits to set.
  Poco::SharedLibrary& library = load();
  if (!library.hasSymbol("c_set_thread_limits")) return;
  CODEC_EXPORT(c_set_thread_limits)(memoryBytes, shouldQuit, argument);
}

bool CodecLibrary::modifyJpegOrientation(const char* path, int32_t orientation) {
  limitThread();
  return CODEC_EXPORT(c_modify_jpeg_orientation)(path, orientation);
}

}  // namespace zrk
