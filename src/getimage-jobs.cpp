// The work of "/getimage" that outlives a request: the write handles a file is written through
// subimage by subimage ("open", "write", "close"), and the conversion jobs a page may cancel.
#include <algorithm>
#include <Poco/RandomStream.h>

#include <chrono>
#include <map>
#include <mutex>
#include <string>

#include "src/codec-library.h"
#include "src/getimage-handler.h"
#include "src/image-budget.h"
#include "vesk/log.h"

using zrk::CodecLibrary;
using zrk::ImageBudget;

namespace {

// --- job registry state ----------------------------------------------------------------------

struct JobEntry {
  int32_t count = 0;
  bool cancelled = false;
};

std::mutex& jobsMutex() {
  static std::mutex m;
  return m;
}
std::map<std::string, JobEntry>& jobs() {
  static std::map<std::string, JobEntry> m;
  return m;
}

}  // namespace

// --- ImageWriteHandles -----------------------------------------------------------------------

// The codec library is reached before the table exists, so the table (a later static) is gone
// before the library's object when the process ends, and can still close what is open.
ImageWriteHandles::ImageWriteHandles() { (void)CodecLibrary::instance(); }

ImageWriteHandles::~ImageWriteHandles() { closeAll(); }

ImageWriteHandles& ImageWriteHandles::instance() {
  static ImageWriteHandles handles;
  return handles;
}

std::string ImageWriteHandles::add(void* handle) {
  std::string id;
  do {
    const auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::steady_clock::now().time_since_epoch())
                            .count();
    id = makeHandleId() + std::to_string(millis);
  } while (handles_.count(id) != 0);
  handles_[id] = handle;
  return id;
}

void* ImageWriteHandles::find(const std::string& id) const {
  auto it = handles_.find(id);
  return it == handles_.end() ? nullptr : it->second;
}

void* ImageWriteHandles::take(const std::string& id, uint64_t* largestFrame) {
  auto it = handles_.find(id);
  if (it == handles_.end()) return nullptr;
  void* handle = it->second;
  handles_.erase(it);
  auto frame = largestFrames_.find(id);
  if (largestFrame) *largestFrame = frame == largestFrames_.end() ? 0 : frame->second;
  if (frame != largestFrames_.end()) largestFrames_.erase(frame);
  return handle;
}

void ImageWriteHandles::noteFrame(const std::string& id, uint64_t bytes) {
  if (handles_.count(id) == 0) return;
  uint64_t& largest = largestFrames_[id];
  largest = std::max(largest, bytes);
}

void ImageWriteHandles::closeAll() {
  std::lock_guard<std::mutex> lock(mutex_);
  for (auto& [id, handle] : handles_) {
    try {
      CodecLibrary::instance().closeImageForWrite(handle);
    } catch (...) {
      // The library could not be reached: nothing more can be done for the handle.
    }
  }
  handles_.clear();
  largestFrames_.clear();
}

size_t ImageWriteHandles::size() {
  std::lock_guard<std::mutex> lock(mutex_);
  return handles_.size();
}

std::string makeHandleId() {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  Poco::RandomInputStream random;
  std::string id(10, 'A');
  for (char& c : id) {
    unsigned char byte = 0;
    random.read(reinterpret_cast<char*>(&byte), 1);
    c = kAlphabet[byte % 62];
  }
  return id;
}

// --- ImageJobRegistry ------------------------------------------------------------------------

void ImageJobRegistry::add(const std::string& jobId) {
  std::lock_guard<std::mutex> lock(jobsMutex());
  JobEntry& entry = jobs()[jobId];
  ++entry.count;
}

bool ImageJobRegistry::isCancelled(const std::string& jobId) {
  std::lock_guard<std::mutex> lock(jobsMutex());
  auto it = jobs().find(jobId);
  return it != jobs().end() && it->second.cancelled;
}

void ImageJobRegistry::remove(const std::string& jobId) {
  std::lock_guard<std::mutex> lock(jobsMutex());
  auto it = jobs().find(jobId);
  if (it == jobs().end()) return;
  if (--it->second.count <= 0) jobs().erase(it);
}

void ImageJobRegistry::cancel(const std::string& jobId) {
  {
    std::lock_guard<std::mutex> lock(jobsMutex());
    auto it = jobs().find(jobId);
    if (it == jobs().end()) return;
    it->second.cancelled = true;
  }
  // A conversion of the job may be waiting for memory.
  ImageBudget::instance().wakeWaiters();
}

int32_t ImageJobRegistry::count(const std::string& jobId) {
  std::lock_guard<std::mutex> lock(jobsMutex());
  auto it = jobs().find(jobId);
  return it == jobs().end() ? 0 : it->second.count;
}

bool shouldQuitCallback(const char* jobId) {
  if (jobId == nullptr) return false;
  const bool quit = ImageJobRegistry::isCancelled(jobId);
  if (quit) ZRK_LOG_INFO("%s", "it's true to quit");
  return quit;
}
