#include "src/clipboard-codec.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>

#include <nlohmann/json.hpp>

#include "src/codec-grant.h"
#include "src/codec-library.h"
#include "src/image-budget.h"
#include "vesk/log.h"

namespace zrk {
namespace {

std::string fileNameOf(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string lastError() {
  const char* text = CodecLibrary::instance().getLastError();
  return text != nullptr ? std::string(text) : std::string();
}

// Asked by the library between the steps of a conversion, with the address of the copy's own
// question as its argument.
bool stopAsked(const char* argument) {
  const auto* stop = reinterpret_cast<const std::function<bool()>*>(argument);
  return stop != nullptr && *stop && (*stop)();
}

// A folder of our own in the temporary folder, removed with the PNG in it when the scope ends.
// The PNG is written to a name that is not there yet: the library syncs a file that replaces
// another to the disk before it takes its name, which a copy that lives a few seconds needs not.
class TemporaryPng {
 public:
  TemporaryPng() {
    const char* folder = ::getenv("TMPDIR");
    folder_ = std::string(folder != nullptr && *folder != '\0' ? folder : "/tmp") +
              "/pelmora-clipboard-XXXXXX";
    if (::mkdtemp(folder_.data()) == nullptr) {
      throw std::runtime_error("no temporary folder for the picture: " +
                               std::string(std::strerror(errno)));
    }
    path_ = folder_ + "/copy.png";
  }
  ~TemporaryPng() {
    ::unlink(path_.c_str());
    ::rmdir(folder_.c_str());
  }
  TemporaryPng(const TemporaryPng&) = delete;
  TemporaryPng& operator=(const TemporaryPng&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string folder_;
  std::string path_;
};

// The PNG at `path` with only the chunks of its picture, read once through a mapping of the file.
std::string pictureOfPngFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  struct stat status {};
  if (fd < 0 || ::fstat(fd, &status) != 0 || status.st_size <= 0) {
    if (fd >= 0) ::close(fd);
    throw std::runtime_error("the copied picture could not be read back");
  }
  const auto size = static_cast<size_t>(status.st_size);
  void* mapped = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE | MAP_POPULATE, fd, 0);
  ::close(fd);
  if (mapped == MAP_FAILED) throw std::runtime_error("the copied picture could not be read back");
  std::optional<std::string> picture =
      plugin::pngPictureOnlyOf(std::string_view(static_cast<const char*>(mapped), size));
  ::munmap(mapped, size);
  if (!picture) throw std::runtime_error("the picture made is no PNG");
  return std::move(*picture);
}

// A buffer of the library's, given back when the scope ends.
struct CodecBuffer {
  void* p = nullptr;
  ~CodecBuffer() {
    if (p != nullptr) CodecLibrary::instance().freeResource(p);
  }
};

// The picture as the viewer reads it (in part, for a file that ends early), turned upright, as
// PNG; nullopt when it cannot be read that way either.
std::optional<std::string> shownPicture(const std::string& path) {
  CodecLibrary& codec = CodecLibrary::instance();
  int32_t length = 0;
  CodecBuffer info{codec.getImageInfo(path.c_str(), &length, 0, 0)};
  if (info.p == nullptr) return std::nullopt;
  const nlohmann::json facts = nlohmann::json::parse(
      static_cast<const char*>(info.p), static_cast<const char*>(info.p) + std::max(length, 0),
      nullptr, false);
  if (!facts.is_object()) return std::nullopt;
  const int64_t width = facts.value("orientedWidth", facts.value("width", int64_t{0}));
  const int64_t height = facts.value("orientedHeight", facts.value("height", int64_t{0}));
  if (width <= 0 || height <= 0) return std::nullopt;
  CodecBuffer pixels{codec.readImageRgba(path.c_str(), &length, 0, 0, 0, 0, true)};
  if (pixels.p == nullptr || int64_t{length} != width * height * 4) return std::nullopt;
  const std::string spec =
      nlohmann::json{{"width", width}, {"height", height}, {"nchannels", 4}, {"format", "uint8"}}.dump();
  int32_t encodedLength = 0;
  CodecBuffer encoded{codec.encodeImage("png", spec.c_str(), static_cast<const unsigned char*>(pixels.p),
                                        length, &encodedLength)};
  if (encoded.p == nullptr || encodedLength <= 0) return std::nullopt;
  return std::string(static_cast<const char*>(encoded.p), static_cast<size_t>(encodedLength));
}

class CodecPictures final : public plugin::ClipboardPictures {
 public:
  Kind inspect(const std::string& path) override {
    struct stat status {};
    if (::stat(path.c_str(), &status) != 0) {
      if (errno == ENOENT || errno == ENOTDIR) throw std::runtime_error("There is no file " + path + ".");
      throw std::runtime_error(fileNameOf(path) + " cannot be read: " + std::strerror(errno) + ".");
    }
    if (!S_ISREG(status.st_mode)) throw std::runtime_error(fileNameOf(path) + " is not a file.");
    CodecLibrary& codec = CodecLibrary::instance();
    int32_t length = 0;
    CodecBuffer info{codec.getImageInfo(path.c_str(), &length, 0, 0)};
    if (info.p == nullptr) {
      // The library's own words stay in the log; the page gets the person's.
      ZRK_LOG_WARN("clipboard: %s cannot be copied: %s", path.c_str(), lastError().c_str());
      throw std::runtime_error(fileNameOf(path) + " is damaged or is not an image Pelmora can read.");
    }
    const auto* text = static_cast<const char*>(info.p);
    const nlohmann::json facts = nlohmann::json::parse(text, text + std::max(length, 0), nullptr, false);
    Kind kind;
    if (facts.is_object()) {
      kind.format = facts.value("format", std::string());
      const nlohmann::json orientation = facts.value("orientation", nlohmann::json(1));
      kind.upright = !orientation.is_number_integer() || orientation.get<int64_t>() <= 1;
    }
    return kind;
  }

  std::string png(const std::string& path, const std::function<bool()>& stop) override {
    CodecLibrary& codec = CodecLibrary::instance();
    // The conversion makes the whole picture, and the PNG it writes is read back whole; the road
    // of a picture the conversion refuses (read, then encoded) makes no more.
    uint64_t bytes = 0;
    if (const std::optional<PictureFacts> facts = readPictureFacts(codec, path)) {
      const uint64_t shown =
          estimate::fullRead(*facts) +
          estimate::encoding(facts->width, facts->height, 4, 1, "copy.png");
      bytes = std::max(estimate::conversion(*facts, "copy.png", 0, 0, true), shown) +
              estimate::encodedPicture(*facts);
    }
    const std::optional<ImageBudget::Reservation> reserved = ImageBudget::instance().reserve(bytes, stop);
    if (!reserved) throw std::runtime_error("cancelled");
    // The conversion's worker may take what was reserved, and stops with a cancel.
    const CodecGrant grant(codec, grantOf(reserved->bytes()), stop);
    TemporaryPng out;
    // Turned upright, deflated at the quickest level: a copy is for pasting, not for keeping.
    const std::string config = R"({"orient":true,"compression":"zip:1"})";
    if (!codec.copyImageTo(path.c_str(), out.path().c_str(), config.c_str(), config.size(),
                           &stopAsked, reinterpret_cast<const char*>(&stop))) {
      const std::string reason = lastError();
      if (stop && stop()) throw std::runtime_error("cancelled");
      // A conversion refuses a JPEG that ends early, which the viewer shows in part (the rest
      // grey): that part is copied, as it is shown.
      if (std::optional<std::string> shown = shownPicture(path)) return *shown;
      throw std::runtime_error(fileNameOf(path) + " could not be copied: " + reason);
    }
    return pictureOfPngFile(out.path());
  }
};

}  // namespace

std::shared_ptr<plugin::ClipboardPictures> codecClipboardPictures() {
  return std::make_shared<CodecPictures>();
}

void registerClipboardPictures() {
  static const bool registered = [] {
    plugin::setClipboardPictures(codecClipboardPictures());
    return true;
  }();
  (void)registered;
}

}  // namespace zrk
