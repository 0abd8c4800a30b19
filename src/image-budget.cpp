#include "src/image-budget.h"

#include "desk/descriptors.h"
#include "src/codec-grant.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <list>
#include <mutex>
#include <utility>
#include <sstream>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "rastcore/screen/screen_picture.h"
#include "src/codec-library.h"
#include "vesk/log.h"
#include "zrkwebview/webview/worker-pool.h"

namespace zrk {

namespace {

// How often a waiting reservation looks at its cancel check when nothing wakes it: a request's
// cancel sets a flag that nobody tells the budget of.
constexpr std::chrono::milliseconds kCancelLook{50};

// A limit file's number; nullopt for "max", a missing file or anything else.
std::optional<uint64_t> limitIn(const std::string& file) {
  desk::InputFile in(file);
  std::string text;
  if (!(in >> text) || text.empty() || text.find_first_not_of("0123456789") != std::string::npos) {
    return std::nullopt;
  }
  try {
    return std::stoull(text);
  } catch (...) {
    return std::nullopt;
  }
}

// The lowest limit of `file` in `folder` and the folders above it, up to `root`.
std::optional<uint64_t> lowestLimit(const std::string& root, std::string group, const char* file) {
  std::optional<uint64_t> lowest;
  for (;;) {
    if (auto limit = limitIn(root + group + "/" + file)) {
      lowest = lowest ? std::min(*lowest, *limit) : *limit;
    }
    if (group.empty() || group == "/") break;
    const size_t slash = group.find_last_of('/');
    group = slash == std::string::npos ? "" : group.substr(0, slash);
  }
  return lowest;
}

std::optional<uint64_t> controlGroupLimit() {
  desk::InputFile groups("/proc/self/cgroup");
  std::optional<uint64_t> lowest;
  auto take = [&](std::optional<uint64_t> limit) {
    if (limit) lowest = lowest ? std::min(*lowest, *limit) : *limit;
  };
  // Lines "id:controllers:path": "0::/path" for cgroup v2, "4:memory:/path" for v1's memory.
  for (std::string line; std::getline(groups, line);) {
    const size_t first = line.find(':');
    const size_t second = first == std::string::npos ? first : line.find(':', first + 1);
    if (second == std::string::npos) continue;
    const std::string controllers = line.substr(first + 1, second - first - 1);
    const std::string path = line.substr(second + 1);
    if (line.compare(0, first, "0") == 0 && controllers.empty()) {
      take(lowestLimit("/sys/fs/cgroup", path, "memory.max"));
      take(lowestLimit("/sys/fs/cgroup/unified", path, "memory.max"));
    } else {
      std::stringstream list(controllers);
      for (std::string name; std::getline(list, name, ',');) {
        if (name == "memory") take(lowestLimit("/sys/fs/cgroup/memory", path, "memory.limit_in_bytes"));
      }
    }
  }
  return lowest;
}

}  // namespace

uint64_t machineMemory() {
  const long pages = ::sysconf(_SC_PHYS_PAGES);
  const long pageSize = ::sysconf(_SC_PAGESIZE);
  uint64_t memory = pages > 0 && pageSize > 0 ? uint64_t(pages) * uint64_t(pageSize) : 0;
  if (std::optional<uint64_t> limit = controlGroupLimit()) {
    if (memory == 0 || (*limit > 0 && *limit < memory)) memory = *limit;
  }
  // A machine that tells nothing is taken for a small one.
  return memory > 0 ? memory : uint64_t(2) << 30;
}

// --- the budget ----------------------------------------------------------------------------

std::optional<uint64_t> memoryLimitOf(const char* text) {
  if (!text || !*text) return std::nullopt;
  char* end = nullptr;
  errno = 0;
  const double number = strtod(text, &end);
  if (errno != 0 || end == text || !(number > 0)) return std::nullopt;
  double scale = 1;
  std::string unit(end);
  for (char& c : unit) c = char(toupper((unsigned char)c));
  if (unit == "K" || unit == "KB" || unit == "KIB") scale = 1024.0;
  else if (unit == "M" || unit == "MB" || unit == "MIB") scale = 1024.0 * 1024;
  else if (unit == "G" || unit == "GB" || unit == "GIB") scale = 1024.0 * 1024 * 1024;
  else if (unit == "T" || unit == "TB" || unit == "TIB") scale = 1024.0 * 1024 * 1024 * 1024;
  else if (!unit.empty() && unit != "B") return std::nullopt;
  const double bytes = number * scale;
  if (bytes >= 18e18) return std::nullopt;
  return uint64_t(bytes);
}

uint64_t budgetFor(uint64_t memory, std::optional<uint64_t> limit) {
  if (limit && *limit < memory) {
    // The whole of what the program's processes may take: the program itself and its codec
    // workers at rest keep their share, the pictures have the rest.
    const uint64_t kept = std::min(*limit / 4, ImageBudget::kProgramShare);
    return *limit - kept;
  }
  return memory / 2;
}

ImageBudget& ImageBudget::instance() {
  static ImageBudget* const budget = [] {
    const uint64_t memory = machineMemory();
    const char* asked = getenv("PELMORA_MEMORY_LIMIT");
    const std::optional<uint64_t> limit = memoryLimitOf(asked);
    if (asked && *asked && !limit)
      ZRK_LOG_WARN("PELMORA_MEMORY_LIMIT=%s is not a size (such as 2G or 512M): left out", asked);
    auto* made = new ImageBudget(budgetFor(memory, limit));
    ZRK_LOG_INFO("pictures may take %llu MB at once (of %llu MB)",
                 (unsigned long long)(made->total() >> 20),
                 (unsigned long long)((limit && *limit < memory ? *limit : memory) >> 20));
    return made;
  }();
  return *budget;
}

ImageBudget::ImageBudget(uint64_t total, uint64_t floor) : total_(total), floor_(floor) {}

ImageBudget::Reservation::Reservation(Reservation&& other) noexcept
    : budget_(std::exchange(other.budget_, nullptr)), bytes_(std::exchange(other.bytes_, 0)) {}

ImageBudget::Reservation& ImageBudget::Reservation::operator=(Reservation&& other) noexcept {
  if (this != &other) {
    release();
    budget_ = std::exchange(other.budget_, nullptr);
    bytes_ = std::exchange(other.bytes_, 0);
  }
  return *this;
}

void ImageBudget::Reservation::keep(uint64_t bytes) {
  if (budget_ == nullptr || bytes >= bytes_) return;
  const uint64_t given = bytes_ - bytes;
  bytes_ = bytes;
  ImageBudget* budget = budget_;
  if (bytes_ == 0) budget_ = nullptr;
  budget->give(given, bytes_ == 0);
}

bool ImageBudget::fits(uint64_t bytes) const {
  return reserved_ == 0 || (reserved_ < total_ && bytes <= total_ - reserved_);
}

void ImageBudget::grantWaiting() {
  bool granted = false;
  for (auto it = waiting_.begin(); it != waiting_.end();) {
    Waiter* waiter = *it;
    if (fits(waiter->bytes)) {
      waiter->granted = true;
      reserved_ += waiter->bytes;
      ++holders_;
      for (auto before = waiting_.begin(); before != it; ++before) {
        (*before)->passedBy += waiter->bytes;
      }
      it = waiting_.erase(it);
      granted = true;
      continue;
    }
    // Passed by as much as it asks for: nothing goes ahead of it any more.
    if (waiter->passedBy >= waiter->bytes) break;
    ++it;
  }
  if (granted) changed_.notify_all();
}

void ImageBudget::give(uint64_t bytes, bool last) {
  std::lock_guard<std::mutex> lock(mutex_);
  reserved_ -= std::min(bytes, reserved_);
  if (last && holders_ > 0) --holders_;
  grantWaiting();
  changed_.notify_all();
}

std::optional<ImageBudget::Reservation> ImageBudget::reserve(
    uint64_t bytes, const std::function<bool()>& cancelled) {
  if (bytes < floor_ || bytes == 0) return Reservation();
  Waiter me;
  me.bytes = bytes;
  std::unique_lock<std::mutex> lock(mutex_);
  waiting_.push_back(&me);
  grantWaiting();
  changed_.notify_all();
  if (!me.granted) {
    // The wait may be long: on the worker pool, the next request starts meanwhile.
    lock.unlock();
    WorkerPool::currentJobRunsLong();
    lock.lock();
  }
  while (!me.granted) {
    changed_.wait_for(lock, kCancelLook);
    if (me.granted || !cancelled) continue;
    lock.unlock();
    const bool stop = cancelled();
    lock.lock();
    if (stop && !me.granted) {
      waiting_.remove(&me);
      // It may have held back those behind it.
      grantWaiting();
      changed_.notify_all();
      return std::nullopt;
    }
  }
  return Reservation(this, bytes);
}

void ImageBudget::wakeWaiters() {
  std::lock_guard<std::mutex> lock(mutex_);
  changed_.notify_all();
}

ImageBudget::Counts ImageBudget::counts() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return Counts{reserved_, holders_, waiting_.size()};
}

bool ImageBudget::waitFor(const std::function<bool(const Counts&)>& done,
                          std::chrono::milliseconds limit) {
  std::unique_lock<std::mutex> lock(mutex_);
  return changed_.wait_for(lock, limit,
                           [&] { return done(Counts{reserved_, holders_, waiting_.size()}); });
}

// --- what a picture is ---------------------------------------------------------------------

std::optional<PictureFacts> pictureFactsOf(std::string_view info) {
  const nlohmann::json j = nlohmann::json::parse(info.begin(), info.end(), nullptr, false);
  if (!j.is_object()) return std::nullopt;
  auto number = [&](const char* key, int64_t fallback) {
    auto it = j.find(key);
    return it != j.end() && it->is_number_integer() ? it->get<int64_t>() : fallback;
  };
  PictureFacts facts;
  facts.format = j.value("format", std::string());
  facts.width = number("width", 0);
  facts.height = number("height", 0);
  facts.channels = std::max<int64_t>(number("nchannels", 4), 1);
  facts.subimages = std::max<int64_t>(number("subimages", 1), 1);
  facts.orientation = number("orientation", 1);
  const std::string type = j.value("pixelformat", std::string("uint8"));
  if (type == "uint8" || type == "int8") {
    facts.valueBytes = 1;
  } else if (type == "uint16" || type == "int16" || type == "half") {
    facts.valueBytes = 2;
  } else if (type == "double" || type == "uint64" || type == "int64") {
    facts.valueBytes = 8;
  } else {
    facts.valueBytes = 4;
  }
  if (facts.width <= 0 || facts.height <= 0) return std::nullopt;
  return facts;
}

namespace {

// What was learnt of the pictures asked for last (T), most recent first, given again while the
// file stays as it was (its FileStamp).
template <typename T>
class KeptByFile {
 public:
  std::optional<T> find(const std::string& path, const FileStamp& stamp) {
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto it = kept_.begin(); it != kept_.end(); ++it) {
      if (it->path != path) continue;
      if (it->stamp != stamp) {
        kept_.erase(it);
        return std::nullopt;
      }
      kept_.splice(kept_.begin(), kept_, it);
      return it->value;
    }
    return std::nullopt;
  }

  void keep(const std::string& path, const FileStamp& stamp, T value) {
    std::lock_guard<std::mutex> lock(mutex_);
    kept_.remove_if([&](const Kept& k) { return k.path == path; });
    kept_.push_front(Kept{path, stamp, std::move(value)});
    if (kept_.size() > kMost) kept_.pop_back();
  }

 private:
  static constexpr size_t kMost = 64;
  struct Kept {
    std::string path;
    FileStamp stamp;
    T value;
  };
  std::mutex mutex_;
  std::list<Kept> kept_;
};

KeptByFile<PictureFacts>& keptFacts() {
  static auto* kept = new KeptByFile<PictureFacts>();
  return *kept;
}

// The info texts the page was given last (the viewer asks again for a picture it walks back to).
// One of more than this is not kept.
constexpr size_t kMostKeptInfo = 64 * 1024;

KeptByFile<std::string>& keptInfo() {
  static auto* kept = new KeptByFile<std::string>();
  return *kept;
}

}  // namespace

std::optional<FileStamp> fileStampOf(const std::string& path) {
  struct stat st {};
  if (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  FileStamp stamp;
  stamp.device = uint64_t(st.st_dev);
  stamp.inode = uint64_t(st.st_ino);
  stamp.size = uint64_t(st.st_size);
  stamp.modified = int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  stamp.changed = int64_t(st.st_ctim.tv_sec) * 1000000000 + st.st_ctim.tv_nsec;
  return stamp;
}

void rememberPictureFacts(const std::string& path, const FileStamp& stamp, std::string_view info) {
  std::optional<PictureFacts> facts;
  try {
    facts = pictureFactsOf(info);
  } catch (...) {
  }
  if (!facts || fileStampOf(path) != stamp) return;
  keptFacts().keep(path, stamp, *facts);
  if (info.size() <= kMostKeptInfo) keptInfo().keep(path, stamp, std::string(info));
}

std::optional<std::string> keptPictureInfo(const std::string& path, const FileStamp& stamp) {
  return keptInfo().find(path, stamp);
}

std::optional<PictureFacts> readPictureFacts(CodecLibrary& codec, const std::string& path,
                                             const std::function<bool()>& cancelled) {
  // (Taken before the read: a file changed meanwhile is read again next time.)
  const std::optional<FileStamp> stamp = fileStampOf(path);
  if (stamp) {
    if (std::optional<PictureFacts> kept = keptFacts().find(path, *stamp)) return kept;
  }
  // A JPEG's lie in its header, read here: no worker is started for them (a folder's grid and a
  // batch ask them of every photo).
  if (const std::optional<rastcore::screen::JpegFacts> jpeg = stamp ? rastcore::screen::jpegFacts(path)
                                                                       : std::nullopt) {
    PictureFacts facts;
    facts.format = "jpeg";
    facts.width = jpeg->width;
    facts.height = jpeg->height;
    facts.channels = jpeg->channels;
    facts.orientation = jpeg->orientation;
    if (fileStampOf(path) == stamp) keptFacts().keep(path, *stamp, facts);
    return facts;
  }
  int32_t length = 0;
  // Some readers decode the whole picture to tell its size (HEIF, AVIF, GIF): an info read runs in
  // its worker with the small grant, and again with more (nextGrant) while it needs more.
  char* info = runGranted(codec, 0, cancelled, [&] {
    return codec.getImageInfo(path.c_str(), &length, 0, 0);
  });
  if (info == nullptr) return std::nullopt;
  std::optional<PictureFacts> facts;
  try {
    facts = pictureFactsOf(std::string_view(info, size_t(std::max(length, 0))));
  } catch (...) {
  }
  codec.freeResource(info);
  if (facts && stamp) keptFacts().keep(path, *stamp, *facts);
  return facts;
}

// --- estimates ------------------------------------------------------------------------------
//
// Each road's peak, as the codec library makes it: the phases of a call (reading, changing,
// writing) hold different buffers, and the estimate is the dearest phase plus what the codecs
// keep beside the pictures. The coefficients were measured with tests/src/budget/peak_probe on
// pictures of 1 to 24 megapixels (noise, so that no encoder has it easy); each is at least the
// dearest it was seen to take, rounded up. The budget's test keeps them above what the library
// takes on representative files.

namespace estimate {

namespace {

constexpr uint64_t kMB = uint64_t(1) << 20;
// What the codecs hold beside the pictures whatever their size: OpenEXR's line buffers and
// threads, a conversion's tables, the threads a decode starts (up to 28 MB seen, for OpenEXR).
constexpr uint64_t kBeside = 32 * kMB;
// OpenImageIO converts a picture read as another type than it is stored in through a buffer of
// up to 64 MB.
constexpr uint64_t kConversionBuffer = 64 * kMB;

std::string lower(std::string text) {
  for (char& c : text) c = char(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

std::string extensionOf(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  const size_t dot = path.find_last_of('.');
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return "";
  return lower(path.substr(dot + 1));
}

uint64_t u(int64_t v) { return v > 0 ? uint64_t(v) : 0; }

// The sizes of a picture's buffers.
struct Buffers {
  uint64_t pixels = 0;
  uint64_t stored = 0;  // as stored: every channel, at its value type
  uint64_t bytes8 = 0;  // read as 8 bits, at most four channels
  uint64_t rgba = 0;
  bool alpha = false;
  bool converted = false;  // read as another type than stored

  explicit Buffers(const PictureFacts& f)
      : pixels(u(f.width) * u(f.height)),
        stored(pixels * u(f.channels) * u(f.valueBytes)),
        bytes8(pixels * std::min<uint64_t>(u(f.channels), 4)),
        rgba(pixels * 4),
        alpha(f.channels == 2 || f.channels >= 4),
        converted(f.valueBytes > 1 || f.channels > 4) {}
};

// What the reader of a format holds beside the pixels it hands over while it reads, in the
// picture's bytes as stored: the whole file of a JPEG (never more than its pixels, but for a
// picture of noise about as much), the decoders that make a whole picture of their own first
// (twice for WebP, HEIF, GIF and Targa, five times for JPEG 2000, whose decoder keeps four bytes
// a sample); others read as they go.
uint64_t readerHolds(const std::string& format, uint64_t stored) {
  static const char* const kAsTheyGo[] = {"png", "tiff", "bmp",  "dpx", "cineon",    "pnm",  "sgi",
                                          "hdr", "fits", "rla",  "iff", "softimage", "zfile"};
  // OpenEXR reads through a buffer of the picture as stored, up to 64 MB.
  if (format == "openexr") return std::min(stored, kConversionBuffer);
  for (const char* name : kAsTheyGo) {
    if (format == name) return 0;
  }
  if (format == "jpeg") return stored;
  if (format == "jpeg2000") return 5 * stored;
  return 2 * stored;
}

// A picture read whole, at 8 bits or as stored: the pixels and what the reader holds meanwhile.
uint64_t reading(const PictureFacts& f, const Buffers& b, uint64_t into) {
  uint64_t bytes = into + readerHolds(f.format, b.stored);
  if (b.converted && into != b.stored) bytes += b.stored + std::min(b.stored, kConversionBuffer);
  return bytes;
}

// The size a fitted read makes, in the frame that is shown: both sides given, exactly them; one,
// that side and the other in proportion; none, the picture's own.
std::pair<uint64_t, uint64_t> fittedSize(const PictureFacts& f, int64_t width, int64_t height) {
  const bool turned = f.orientation >= 5 && f.orientation <= 8;
  const double w = double(turned ? f.height : f.width), h = double(turned ? f.width : f.height);
  double ow = double(width), oh = double(height);
  if (width <= 0 && height <= 0) {
    ow = w;
    oh = h;
  } else if (width <= 0) {
    ow = std::max(1.0, w * oh / h + 1);
  } else if (height <= 0) {
    oh = std::max(1.0, h * ow / w + 1);
  }
  return {uint64_t(ow), uint64_t(oh)};
}

}  // namespace

bool isJpegName(const std::string& path) {
  const std::string e = extensionOf(path);
  return e == "jpg" || e == "jpeg" || e == "jpe" || e == "jif" || e == "jfif" || e == "jfi";
}

uint64_t encoding(int64_t width, int64_t height, int64_t channels, int64_t valueBytes,
                  const std::string& target) {
  const uint64_t pixels = u(width) * u(height);
  const uint64_t given = pixels * u(channels) * u(valueBytes);
  const bool alpha = channels == 2 || channels >= 4;
  const std::string e = extensionOf(target);
  // The writers OpenImageIO drives take the pixels a strip at a time, through a buffer of at most
  // 64 MB to convert them into their own type (and libjpeg's 8-bit rows, or the PNG writer's
  // bands, through one more of that size); the others encode the whole picture in their own
  // formats first, several bytes a pixel (most of all WebP's alpha channel, encoded apart).
  const uint64_t chunk = std::min(given, kConversionBuffer);
  uint64_t bytes = 0;
  if (isJpegName(target)) {
    bytes = chunk + std::min(pixels * 3, kConversionBuffer);
  } else if (e == "png") {
    bytes = chunk + std::min(pixels * 2, kConversionBuffer);
  } else if (e == "tif" || e == "tiff" || e == "bmp" || e == "dib" || e == "tga" || e == "ppm" ||
             e == "pgm" || e == "pbm" || e == "pnm" || e == "sgi" || e == "rgb" || e == "bw" ||
             e == "hdr" || e == "rgbe" || e == "fits" || e == "ico" || e == "iff") {
    bytes = chunk + pixels;
  } else if (e == "dpx" || e == "cin") {
    bytes = chunk + pixels * 4;
  } else if (e == "exr") {
    bytes = pixels * 4 * std::min<uint64_t>(u(channels), 4);
  } else if (e == "heic" || e == "heif" || e == "hif" || e == "avif") {
    bytes = pixels * (alpha ? 36 : 24);
  } else if (e == "gif") {
    bytes = pixels * 24;
  } else if (e == "jp2" || e == "j2k" || e == "j2c") {
    bytes = pixels * 28;
  } else {
    // WebP, and the dearest for a writer not known by its name.
    bytes = pixels * (alpha || e != "webp" ? 48 : 18);
  }
  return bytes + kBeside;
}

namespace {

// A spec's width, height, channels and bytes a value; nullopt for one that does not parse.
struct SpecSize {
  int64_t width = 0, height = 0, channels = 0, value = 1;
};
std::optional<SpecSize> specSize(std::string_view spec) {
  const nlohmann::json j = nlohmann::json::parse(spec.begin(), spec.end(), nullptr, false);
  if (!j.is_object()) return std::nullopt;
  auto number = [&](const char* key) -> int64_t {
    auto it = j.find(key);
    return it != j.end() && it->is_number_integer() ? it->get<int64_t>() : 0;
  };
  auto format = j.find("format");
  const std::string type =
      format != j.end() && format->is_string() ? format->get<std::string>() : "uint8";
  SpecSize size{number("width"), number("height"), number("nchannels"),
                type == "float" ? 4 : type == "uint16" || type == "half" ? 2 : 1};
  if (size.width <= 0 || size.height <= 0 || size.channels <= 0) return std::nullopt;
  return size;
}

}  // namespace

std::optional<uint64_t> pixelBytes(std::string_view spec) {
  const std::optional<SpecSize> s = specSize(spec);
  if (!s) return std::nullopt;
  return u(s->width) * u(s->height) * u(s->channels) * u(s->value);
}

std::optional<uint64_t> encoding(std::string_view spec, const std::string& target) {
  const std::optional<SpecSize> s = specSize(spec);
  if (!s) return std::nullopt;
  // The file of an encode is read back whole and handed out.
  const uint64_t made = u(s->width) * u(s->height) * u(s->channels) * u(s->value);
  return encoding(s->width, s->height, s->channels, s->value, target) + 2 * made;
}

uint64_t encodedPicture(const PictureFacts& f) {
  const Buffers b(f);
  return b.bytes8 + b.bytes8 / 16 + kMB;
}

uint64_t fullRead(const PictureFacts& f) {
  const Buffers b(f);
  // The codec's worker hands the pixels over in a memory file the program maps: a copy of them
  // beside what the read itself takes.
  const uint64_t handedOver = b.rgba;
  // An upright JPEG is decoded straight into the buffer handed out, with its file.
  if (f.format == "jpeg" && f.orientation <= 1) return b.rgba + b.stored + kBeside + handedOver;
  const uint64_t turning = f.orientation > 1 ? 2 * b.bytes8 : 0;
  const uint64_t widening = b.bytes8 < b.rgba ? b.bytes8 + b.rgba : 0;
  const uint64_t handing = 2 * b.rgba;  // the pixels, and the copy handed out
  return std::max({reading(f, b, b.bytes8), turning, widening, handing}) + kBeside + handedOver;
}

uint64_t fullThumbnail(const PictureFacts& f) {
  const Buffers b(f);
  // A JPEG's file stays for the whole call; the PNG made and its copy handed out.
  const uint64_t file = f.format == "jpeg" ? b.stored : 0;
  const uint64_t turning = f.orientation > 1 ? 2 * b.bytes8 : 0;
  const uint64_t encoded = b.bytes8 + b.bytes8 / 16;
  const uint64_t writing = b.bytes8 + 2 * encoded;
  return std::max({reading(f, b, b.bytes8) - file, turning, writing}) + file + kBeside;
}

bool holdsWholePicture(const PictureFacts& f) {
  // See the readers listed beside readPixels8For (rastcore/oiio/oiio_util.h): DDS textures, HEIF and
  // AVIF, camera RAW, and PNM of 16 bits are decoded whole whatever is asked of them. (The others
  // that may be, which the facts cannot tell apart, are caught by their worker's grant.)
  return f.format == "dds" || f.format == "heif" || f.format == "raw" ||
         (f.format == "pnm" && f.valueBytes > 1);
}

uint64_t fittedRead(const PictureFacts& f, int64_t width, int64_t height) {
  if (width <= 0 && height <= 0) return fullRead(f);
  if (holdsWholePicture(f)) return fullRead(f);
  const Buffers b(f);
  const auto [ow, oh] = fittedSize(f, width, height);
  // The output (its pixels, resized, turned, encoded and handed out) and the band of source rows
  // it is averaged from as they are read: twice the rows an output row takes, and a strip's.
  const uint64_t rowsPerOutputRow = u(std::max(f.width, f.height)) / std::max<uint64_t>(1, std::min(ow, oh)) + 1;
  const uint64_t band = u(std::max(f.width, f.height)) * u(f.channels) * u(f.valueBytes) *
                        (2 * rowsPerOutputRow + 16);
  return ow * oh * 4 * 3 + std::min(band, b.stored);
}

uint64_t regionRead(const PictureFacts& f, int64_t width, int64_t height, int64_t outWidth,
                    int64_t outHeight, int64_t subimage) {
  const Buffers b(f);
  const uint64_t w = std::min(u(std::max<int64_t>(width, 1)), u(std::max(f.width, f.height)));
  const uint64_t h = std::min(u(std::max<int64_t>(height, 1)), u(std::max(f.width, f.height)));
  // Never larger than the region.
  const uint64_t ow = outWidth > 0 ? std::min(u(outWidth), w) : w;
  const uint64_t oh = outHeight > 0 ? std::min(u(outHeight), h) : h;
  const uint64_t channels8 = std::min<uint64_t>(u(f.channels), 4);
  // The region itself where it is not averaged, its pixels turned, resized and handed out.
  const uint64_t region = (ow * 2 > w || oh * 2 > h) ? w * h * channels8 : 0;
  const uint64_t output = region + ow * oh * 4 * 3;
  // A band of rows: the JPEG reader's are cropped to the region's blocks (a few rows of them);
  // the others' as wide as the picture, a strip or 16 rows, read as stored and made 8-bit.
  const uint64_t side = u(std::max(f.width, f.height));
  const uint64_t rowStored = side * u(f.channels) * u(f.valueBytes);
  const uint64_t band = f.format == "jpeg" ? (w + 64) * 3 * 64
                                           : std::min(b.stored, rowStored * 64) * (b.converted ? 2 : 1);
  // The readers that hold the whole picture themselves (not the JPEG reader: its file is read
  // as it goes; nor a GIF's first frame, read a row at a time, the region kept at its own size
  // while an interlaced frame's passes put it together).
  const bool gifFirstFrame = f.format == "gif" && subimage == 0;
  const uint64_t holds = f.format == "jpeg" ? 0
                         : gifFirstFrame   ? w * h * 4
                                           : readerHolds(f.format, b.stored);
  return output + band + holds + kBeside;
}

namespace {

// Whether a file of this name holds one picture alone (its writer takes no more).
bool holdsOnePicture(const std::string& target) {
  const std::string e = extensionOf(target);
  return isJpegName(target) || e == "png" || e == "bmp" || e == "dib" || e == "tga" ||
         e == "ppm" || e == "pgm" || e == "pbm" || e == "pnm" || e == "sgi" || e == "rgb" ||
         e == "hdr";
}

}  // namespace

uint64_t conversion(const PictureFacts& f, const std::string& target, int64_t maxWidth,
                    int64_t maxHeight, bool orient) {
  const Buffers b(f);
  const bool turned = f.orientation >= 5 && f.orientation <= 8;
  const int64_t w = orient && turned ? f.height : f.width, h = orient && turned ? f.width : f.height;
  // Fitted into the box, never enlarged.
  double scale = 1;
  if (maxWidth > 0) scale = std::min(scale, double(maxWidth) / double(w));
  if (maxHeight > 0) scale = std::min(scale, double(maxHeight) / double(h));
  const int64_t ow = std::max<int64_t>(1, int64_t(double(w) * scale + 1));
  const int64_t oh = std::max<int64_t>(1, int64_t(double(h) * scale + 1));
  const bool fitted = scale < 1;
  const uint64_t out = std::min(b.pixels, u(ow) * u(oh));
  const uint64_t outStored = out * u(f.channels) * u(f.valueBytes);
  uint64_t read = 0, change = 0;
  // A picture made smaller is read at the size the fit needs, averaged down by blocks k times
  // the fitted size or more (twice it each way at least, three times at most) as its rows come.
  const uint64_t k =
      fitted ? u(std::min(w / std::max<int64_t>(1, 2 * ow), h / std::max<int64_t>(1, 2 * oh))) : 0;
  const uint64_t channels8 = std::min<uint64_t>(u(f.channels), 4);
  const uint64_t rowsStored = u(std::max(f.width, f.height)) * u(f.channels) * u(f.valueBytes);
  if (f.format == "jpeg" && (f.channels == 1 || f.channels == 3)) {
    // Decoded with its file, at the smallest scale that covers the box (at most twice each way),
    // then fitted and turned.
    const uint64_t decoded = fitted ? std::min(b.stored, 4 * outStored) : b.stored;
    read = b.stored + decoded;
    change = (fitted || (orient && f.orientation > 1)) ? decoded + 2 * outStored : 0;
  } else if (fitted && f.valueBytes == 1 && f.channels <= 4 && !holdsWholePicture(f)) {
    // Of 8 bits: averaged as a fitted read is (a GIF's frame or a PNM alone in its file read
    // before its reader is opened), resized and turned; the whole 8-bit picture where it is not
    // many times the fitted size.
    const uint64_t shrunk = k >= 2 ? (u(f.width) / k) * (u(f.height) / k) * channels8 : b.bytes8;
    const bool before = (f.format == "gif" || f.format == "pnm") && holdsOnePicture(target);
    read = shrunk + std::min(b.stored, rowsStored * 64) +
           (before ? 0 : readerHolds(f.format, b.stored));
    change = shrunk + 2 * out * channels8;
  } else if (fitted && k >= 2) {
    // Of more bits: every channel averaged as floats, resized and turned by OpenImageIO, and
    // given back its type.
    const uint64_t shrunk = (u(f.width) / k) * (u(f.height) / k) * u(f.channels) * 4;
    read = shrunk + std::min(b.stored, rowsStored * 64) * 3 + readerHolds(f.format, b.stored);
    change = shrunk + 3 * out * u(f.channels) * 4 + outStored;
  } else {
    read = reading(f, b, b.stored);
    // A turn copies the picture (upright too); a fit makes the fitted one beside it.
    change = b.stored + (orient ? b.stored : 0) + (fitted ? outStored : 0);
  }
  const uint64_t write =
      outStored + encoding(ow, oh, f.channels, f.valueBytes, target) - kBeside;
  return std::max({read, change, write}) + kBeside;
}

uint64_t rewrite(const PictureFacts& f, const std::string& target, bool turns) {
  const Buffers b(f);
  const uint64_t read = f.format == "jpeg" ? 2 * b.stored : reading(f, b, b.stored);
  // Turned upright, then turned as asked: three pictures at once.
  const uint64_t change = turns ? 3 * b.stored : 0;
  const uint64_t write = b.stored + encoding(f.width, f.height, f.channels, f.valueBytes, target) - kBeside;
  return std::max({read, change, write}) + kBeside;
}

}  // namespace estimate

}  // namespace zrk
