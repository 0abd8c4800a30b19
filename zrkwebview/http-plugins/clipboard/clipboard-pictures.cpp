#include "zrkwebview/http-plugins/clipboard/clipboard-pictures.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string_view>
#include <thread>
#include <vector>

#include "desk/services/clipboard.h"
#include "desk/services/clipboard_formats.h"
#include "vesk/log.h"

namespace zrk::plugin {
namespace {

constexpr char kOpenFailedImage[] = "Failed to open clipboard.";
// A PNG given out with its own pixel data is held in memory whole: no larger than a reply may be.
constexpr uint64_t kMaxStoredBytes = uint64_t{1} << 30;

struct Copies {
  std::mutex mutex;
  std::condition_variable ended;
  std::shared_ptr<ClipboardPictures> pictures;
  int running = 0;  // copies under way: from before the clipboard is taken to their thread's end
  bool stopped = false;     // the run is ending: no new copy
  bool abandoning = false;  // and what is still being made is abandoned
  // The copies' PNGs, abandoned at the end of the run.
  std::vector<std::weak_ptr<desk::ClipboardPending>> pending;
};

Copies& copies() {
  static auto* c = new Copies;  // copy threads may outlive static destruction
  return *c;
}

// At the process's exit, before the static objects made so far are destroyed (exit calls its
// handlers in the reverse order they were added, and this one is added at the end of the run):
// a copy still running may be inside the codec library, whose objects must not go under it, so
// the process ends here, with the status it exits with.
void endBeforeStaticObjectsGo(int status, void*) {
  Copies& c = copies();
  {
    std::lock_guard<std::mutex> lock(c.mutex);
    if (c.running == 0) return;
  }
  std::fflush(nullptr);
  ::_exit(status);
}

void guardTheExit() {
  static std::once_flag once;
  std::call_once(once, [] { ::on_exit(&endBeforeStaticObjectsGo, nullptr); });
}

// One copy counted among those under way until its thread ends, or until it is given up before
// its thread starts (the stop waits for every copy counted).
class Counted {
 public:
  // Refused once the run is ending.
  Counted() {
    Copies& c = copies();
    std::lock_guard<std::mutex> lock(c.mutex);
    if (c.stopped) throw std::runtime_error(kCopiesStopped);
    ++c.running;
  }
  ~Counted() {
    if (handedOver_) return;
    Copies& c = copies();
    std::lock_guard<std::mutex> lock(c.mutex);
    --c.running;
    c.ended.notify_all();
  }
  Counted(const Counted&) = delete;
  Counted& operator=(const Counted&) = delete;
  // The thread now ends the count.
  void handOver() { handedOver_ = true; }

 private:
  bool handedOver_ = false;
};

// The bytes of the file as stored (never waiting on a FIFO put in its place meanwhile).
std::string storedBytes(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) throw std::runtime_error(path + ": " + std::strerror(errno));
  std::string bytes;
  struct stat info {};
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) ||
      static_cast<uint64_t>(info.st_size) > kMaxStoredBytes) {
    ::close(fd);
    throw std::runtime_error(path + ": not a file that can be copied as it is stored");
  }
  bytes.resize(static_cast<size_t>(info.st_size));
  size_t got = 0;
  while (got < bytes.size()) {
    const ssize_t n = ::read(fd, bytes.data() + got, bytes.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  ::close(fd);
  if (got != bytes.size()) throw std::runtime_error(path + ": the file could not be read whole");
  return bytes;
}

// A bitmap block (CF_DIBV5 or CF_DIB) made from the copy's PNG when a reader asks for one.
desk::ClipboardConversion bitmapOfPng(bool v5) {
  return [v5](const std::string& png) -> std::optional<std::string> {
    std::optional<desk::services::RgbaImage> image = desk::services::imageFromFile(png);
    if (!image) return std::nullopt;
    return desk::services::dibFromImage(*image, v5);
  };
}

// The copy's thread: the PNG, given to its pending data. A PNG upright already keeps its own
// pixel data (no decoding); every other picture is encoded from its pixels.
void make(const std::shared_ptr<ClipboardPictures>& pictures, const std::string& path,
          const ClipboardPictures::Kind& kind, const std::shared_ptr<desk::ClipboardPending>& png) {
  try {
    std::optional<std::string> picture;
    if (kind.format == "png" && kind.upright) picture = pngPictureOnly(storedBytes(path));
    if (png->abandoned()) return;
    if (!picture) picture = pngPictureOnly(pictures->png(path, [png] { return png->abandoned(); }));
    if (!picture) throw std::runtime_error("the picture made is no PNG");
    png->fulfil(std::move(*picture));
  } catch (const std::exception& e) {
    if (!png->abandoned()) {
      ZRK_LOG_WARN("clipboard: the picture of \"%s\" could not be made: %s", path.c_str(), e.what());
    }
    png->fail(e.what());
  } catch (...) {
    png->fail("the picture could not be made");
  }
}

// Keeps the copy's PNG among those the end of the run abandons (at once when it has begun).
void follow(const std::shared_ptr<desk::ClipboardPending>& png) {
  Copies& c = copies();
  bool late = false;
  {
    std::lock_guard<std::mutex> lock(c.mutex);
    std::erase_if(c.pending, [](const auto& weak) { return weak.expired(); });
    c.pending.push_back(png);
    late = c.abandoning;
  }
  if (late) png->abandon();
}

void startMaking(Counted& counted, const std::shared_ptr<ClipboardPictures>& pictures,
                 const std::string& path, const ClipboardPictures::Kind& kind,
                 const std::shared_ptr<desk::ClipboardPending>& png) {
  std::thread([pictures, path, kind, png] {
    make(pictures, path, kind, png);
    Copies& c = copies();
    std::lock_guard<std::mutex> lock(c.mutex);
    --c.running;
    c.ended.notify_all();
  }).detach();
  counted.handOver();
}

}  // namespace

namespace {

// The chunks of `png` that pngPictureOnly keeps (place and size), and whether any is left out;
// nullopt when the bytes are no sound PNG chunk stream.
struct PictureChunks {
  std::vector<std::pair<size_t, size_t>> kept;
  bool dropped = false;
};

std::optional<PictureChunks> pictureChunks(std::string_view png) {
  static constexpr char kSignature[] = "\x89PNG\r\n\x1a\n";
  // What makes the picture and its colours; everything else is left out.
  static constexpr const char* kKept[] = {"IHDR", "PLTE", "tRNS", "gAMA", "cHRM", "sRGB",
                                          "iCCP", "sBIT", "cICP", "IDAT", "IEND"};
  if (png.size() < 8 || png.compare(0, 8, std::string_view(kSignature, 8)) != 0) return std::nullopt;
  PictureChunks chunks;
  bool ended = false;
  for (size_t at = 8; at < png.size() && !ended;) {
    if (png.size() - at < 12) return std::nullopt;
    const auto* p = reinterpret_cast<const unsigned char*>(png.data() + at);
    const uint64_t length = uint64_t{p[0]} << 24 | uint64_t{p[1]} << 16 | uint64_t{p[2]} << 8 | p[3];
    if (length > png.size() - at - 12) return std::nullopt;
    const std::string_view type(png.data() + at + 4, 4);
    if (at == 8 && type != "IHDR") return std::nullopt;
    const size_t size = static_cast<size_t>(length) + 12;
    bool keep = false;
    for (const char* name : kKept) keep = keep || type == name;
    if (keep) {
      chunks.kept.emplace_back(at, size);
    } else {
      chunks.dropped = true;
    }
    ended = type == "IEND";
    at += size;
  }
  if (!ended) return std::nullopt;
  return chunks;
}

std::string joined(std::string_view png, const PictureChunks& chunks) {
  std::string out(png.substr(0, 8));
  size_t total = 8;
  for (const auto& [at, size] : chunks.kept) total += size;
  out.reserve(total);
  for (const auto& [at, size] : chunks.kept) out.append(png.substr(at, size));
  return out;
}

}  // namespace

std::optional<std::string> pngPictureOnly(std::string png) {
  const std::optional<PictureChunks> chunks = pictureChunks(png);
  if (!chunks) return std::nullopt;
  if (!chunks->dropped) {
    png.resize(chunks->kept.back().first + chunks->kept.back().second);  // whatever trails the end goes too
    return png;
  }
  return joined(png, *chunks);
}

std::optional<std::string> pngPictureOnlyOf(std::string_view png) {
  const std::optional<PictureChunks> chunks = pictureChunks(png);
  if (!chunks) return std::nullopt;
  return joined(png, *chunks);
}

void setClipboardPictures(std::shared_ptr<ClipboardPictures> pictures) {
  Copies& c = copies();
  std::lock_guard<std::mutex> lock(c.mutex);
  if (pictures) {
    c.stopped = false;
    c.abandoning = false;
  }
  c.pictures = std::move(pictures);
}

std::shared_ptr<ClipboardPictures> clipboardPictures() {
  Copies& c = copies();
  std::lock_guard<std::mutex> lock(c.mutex);
  return c.pictures;
}

void copyPictureFile(const std::string& path) {
  if (path.find('\0') != std::string::npos) {
    throw std::runtime_error("Invalid path: it holds a NUL character.");
  }
  std::shared_ptr<ClipboardPictures> pictures = clipboardPictures();
  if (!pictures) throw std::runtime_error("Pictures cannot be copied by their path here");
  // Counted from here: the end of the run waits for this copy, or refuses it.
  Counted counted;
  const ClipboardPictures::Kind kind = pictures->inspect(path);

  auto png = std::make_shared<desk::ClipboardPending>();
  follow(png);
  if (!desk::OpenClipboard(nullptr)) {
    png->fail(kOpenFailedImage);
    throw std::runtime_error(kOpenFailedImage);
  }
  desk::EmptyClipboard();
  desk::SetClipboardPending(desk::RegisterClipboardFormatW(kPngFormatName), png);
  desk::SetClipboardPending(desk::CF_DIBV5, png, bitmapOfPng(true));
  desk::SetClipboardPending(desk::CF_DIB, png, bitmapOfPng(false));
  try {
    startMaking(counted, pictures, path, kind, png);
  } catch (const std::exception& e) {
    png->fail(e.what());
    desk::CloseClipboard();
    throw;
  }
  // Hands the copy to the desktop: another program that pastes from now on waits for it.
  desk::CloseClipboard();
}

void stopPictureCopies(std::chrono::milliseconds grace, std::chrono::milliseconds settle) {
  // Only something that keeps the copy after the program ends is worth waiting for.
  if (grace.count() > 0 && !desk::clipboardKeptAtExit()) grace = std::chrono::milliseconds(0);
  Copies& c = copies();
  std::unique_lock<std::mutex> lock(c.mutex);
  c.stopped = true;
  if (c.ended.wait_for(lock, grace, [&] { return c.running == 0; })) return;
  c.abandoning = true;
  std::vector<std::shared_ptr<desk::ClipboardPending>> live;
  for (const auto& weak : c.pending) {
    if (auto p = weak.lock()) live.push_back(std::move(p));
  }
  lock.unlock();
  for (const auto& p : live) p->abandon();
  lock.lock();
  // A copy stops between the steps of its encoding; one stuck in a step is left to the exit.
  if (c.ended.wait_for(lock, settle, [&] { return c.running == 0; })) return;
  const int left = c.running;
  lock.unlock();
  ZRK_LOG_WARN("clipboard: %d picture cop%s did not stop; the program ends without waiting for it",
               left, left == 1 ? "y" : "ies");
  guardTheExit();
}

}  // namespace zrk::plugin
