// One budget of bytes for the whole pictures the program makes, taken from the machine's memory
// once. The roads that make a picture whole (a full-size read, a conversion, a transform, the
// pixels a page hands to a writer, the clipboard's copy, the text recognizer's read) reserve what
// they are about to make before calling the codec library and give it back when the call
// returns; a picture that stays after the call (the pixels a reply sends) keeps its share until
// it goes. Without it every request worker and batch lane was free to make a picture's whole
// buffers at once: five pictures of 20000 x 20000 took 2.7 GB on two workers, three conversions of
// them passed 5.5 GB.
//
// The rules of a reservation:
// - one that fits what is free goes ahead at once; one that does not waits, and never fails for
//   the wait;
// - one larger than the whole budget waits until nothing else is reserved, then goes alone;
// - a later reservation that fits goes ahead of earlier ones that wait (a small picture never
//   queues behind a large one), but only until the reservations granted past a waiting one add
//   up to as many bytes as it asks for: from then on nothing goes ahead of it, and it goes as
//   soon as the memory held before it has been given back (no waiting one is starved);
// - a wait ends at once, with nothing reserved, when the caller's cancel check turns true (looked
//   at when the budget changes or is woken, and every 50 ms);
// - below the floor (kFloor) nothing is reserved and nothing waits: a picture of a few megabytes
//   is not worth a lock, and all the threads that may hold one at once cannot add up to much.
// A wait for the budget on a worker-pool thread counts as running long there
// (WorkerPool::currentJobRunsLong), so the next request starts meanwhile.
//
// The estimates of what each road makes come from the picture's info (its size, channels, value
// type) and were measured against the codec library's peaks (tests/src/budget); a file whose info
// cannot be read reserves nothing (its call fails the same way).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace zrk {

class CodecLibrary;

class ImageBudget {
 public:
  static constexpr uint64_t kFloor = uint64_t(16) << 20;
  // Under a limit set from the environment, what the program's processes keep at rest beside the
  // pictures (the program itself, its codec workers and their libraries): a quarter of the
  // limit, at most this.
  static constexpr uint64_t kProgramShare = uint64_t(384) << 20;

  // The process's budget: half of machineMemory(). The other half is for what the pictures
  // become once made (the browser's copy of the pixels a page is sent lives in its own process),
  // for the rest of the program and for the other programs of the desktop. PELMORA_MEMORY_LIMIT
  // (a size: "2G", "512M", bytes) sets a lower limit for the program's own processes together
  // (the program and its codec workers, not the browser): the budget is then that limit less
  // kProgramShare (a quarter of it when smaller).
  static ImageBudget& instance();

  explicit ImageBudget(uint64_t total, uint64_t floor = kFloor);
  ImageBudget(const ImageBudget&) = delete;
  ImageBudget& operator=(const ImageBudget&) = delete;

  // Bytes held against the budget, given back when it is destroyed or released.
  class Reservation {
   public:
    Reservation() = default;
    Reservation(Reservation&& other) noexcept;
    Reservation& operator=(Reservation&& other) noexcept;
    ~Reservation() { release(); }
    uint64_t bytes() const { return bytes_; }
    // Gives back all but `bytes` of it: what the call made and the caller still holds.
    void keep(uint64_t bytes);
    void release() { keep(0); }

   private:
    friend class ImageBudget;
    Reservation(ImageBudget* budget, uint64_t bytes) : budget_(budget), bytes_(bytes) {}
    ImageBudget* budget_ = nullptr;
    uint64_t bytes_ = 0;
  };

  // Reserves `bytes` under the rules above, waiting as long as they say; nullopt when `cancelled`
  // (may be empty) turned true first.
  std::optional<Reservation> reserve(uint64_t bytes,
                                     const std::function<bool()>& cancelled = nullptr);
  // Has every waiting reservation look at its cancel check now (a job was cancelled).
  void wakeWaiters();

  uint64_t total() const { return total_; }
  uint64_t floor() const { return floor_; }
  struct Counts {
    uint64_t reserved = 0;  // bytes held
    size_t holders = 0;     // reservations held
    size_t waiting = 0;     // reservations waiting
  };
  Counts counts() const;
  // Waits until `done(counts())` holds, looked at whenever they change; false after `limit`.
  bool waitFor(const std::function<bool(const Counts&)>& done, std::chrono::milliseconds limit);

 private:
  struct Waiter {
    uint64_t bytes = 0;
    uint64_t passedBy = 0;  // bytes granted to later reservations while this one waited
    bool granted = false;
  };

  // Takes back bytes of a reservation (`last`: all it had left).
  void give(uint64_t bytes, bool last);
  // Grants every waiting reservation the rules let go now. Under the lock.
  void grantWaiting();
  bool fits(uint64_t bytes) const;

  const uint64_t total_;
  const uint64_t floor_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  uint64_t reserved_ = 0;
  size_t holders_ = 0;
  std::list<Waiter*> waiting_;  // in the order they came
};

// The memory this process may use: the machine's physical memory, or its control group's limit
// (cgroup v2 memory.max, v1 memory.limit_in_bytes, its own or an ancestor's) when that is lower.
uint64_t machineMemory();

// What the estimates need of a picture (its first subimage, as c_get_image_info gives it).
struct PictureFacts {
  std::string format;
  int64_t width = 0;
  int64_t height = 0;
  int64_t channels = 0;
  int64_t valueBytes = 1;  // bytes of one channel value: uint8 1, uint16 and half 2, float 4...
  int64_t subimages = 1;
  int64_t orientation = 1;

  int64_t pixels() const { return width * height; }
};

// The facts of an info text; nullopt for one without a positive size.
std::optional<PictureFacts> pictureFactsOf(std::string_view info);
// The facts of the file at `path` through the codec library; nullopt when its info cannot be read
// (or `cancelled` turned true meanwhile). Those of the last few pictures are kept and given again
// while their file stays as it was (its FileStamp): the viewer's every tile, its look ahead and
// the thumbnails ask again and again for the same picture's, and some readers decode the whole
// picture to tell them (GIF, HEIF, AVIF).
std::optional<PictureFacts> readPictureFacts(CodecLibrary& codec, const std::string& path,
                                             const std::function<bool()>& cancelled = nullptr);
// What a file is as its facts are kept: device, inode, size and the times of its last change.
struct FileStamp {
  uint64_t device = 0, inode = 0, size = 0;
  int64_t modified = 0, changed = 0;  // nanoseconds
  bool operator==(const FileStamp&) const = default;
};
// The stamp of the file at `path`; nullopt where it cannot be read.
std::optional<FileStamp> fileStampOf(const std::string& path);
// Keeps the facts of `info` (what c_get_image_info gave for the first subimage of `path`, read by
// another road: the page's info request) for readPictureFacts, and the text itself for the next
// info request, if the file still has `stamp` (taken before the read).
void rememberPictureFacts(const std::string& path, const FileStamp& stamp, std::string_view info);
// The info text remembered so for `path` while the file still has `stamp`.
std::optional<std::string> keptPictureInfo(const std::string& path, const FileStamp& stamp);
// A size such as "2G", "512M", "300k" or a number of bytes; nullopt for anything else.
std::optional<uint64_t> memoryLimitOf(const char* text);
// The budget of a machine of `memory` bytes under a limit from the environment (nullopt: none).
uint64_t budgetFor(uint64_t memory, std::optional<uint64_t> limit);

// What each road of the codec library makes at most of a picture, in bytes.
namespace estimate {
// c_read_image_rgba at the picture's own size.
uint64_t fullRead(const PictureFacts& facts);
// c_read_image_rgba fitted to a size (width or height 0: that side follows), c_read_thumbnail
// fitting a box: bounded by the output, plus a band of the source as it is read.
uint64_t fittedRead(const PictureFacts& facts, int64_t width, int64_t height);
// Whether the library's reader of such a picture decodes all of it whatever is asked of it (a
// fitted read of it then takes what a full read takes).
bool holdsWholePicture(const PictureFacts& facts);
// c_read_image_region of a rectangle of width x height (in the picture as shown; clipped to it)
// made outWidth x outHeight (0: as c_read_image_region makes it): the output, the region where it
// is not averaged, a band of source rows as wide as the picture (the JPEG reader's as wide as
// the region's blocks), plus the whole picture for the readers that hold it (oiio_util.h), or
// the region at its own size for a GIF's first frame (`subimage` 0).
uint64_t regionRead(const PictureFacts& facts, int64_t width, int64_t height, int64_t outWidth,
                    int64_t outHeight, int64_t subimage = 0);
// c_read_thumbnail with no size: the whole picture, encoded.
uint64_t fullThumbnail(const PictureFacts& facts);
// c_copy_image_to into a file named `target`, fitted into maxWidth x maxHeight (0: free) and
// turned upright when `orient` (its config's "width", "height" and "orient").
uint64_t conversion(const PictureFacts& facts, const std::string& target, int64_t maxWidth,
                    int64_t maxHeight, bool orient);
// The rewrites of a file into `target`: c_transform (`turns`: the pixels are turned) and
// c_modify_orientation when it rewrites the picture (not turned).
uint64_t rewrite(const PictureFacts& facts, const std::string& target, bool turns);
// What a writer makes of the pixels it is given (their own bytes not counted) for a file named
// `target` (its extension tells the writer; none: the dearest), including the file's bytes where
// it makes them in memory.
uint64_t encoding(int64_t width, int64_t height, int64_t channels, int64_t valueBytes,
                  const std::string& target);
// The same for a picture of `spec` (the writers' spec text) that a page hands to c_output_image,
// c_encode_image or a write handle; nullopt for a spec that does not parse.
std::optional<uint64_t> encoding(std::string_view spec, const std::string& target);
// The bytes of the pixels of `spec` (the writers' spec text); nullopt for a spec that does not
// parse.
std::optional<uint64_t> pixelBytes(std::string_view spec);
// The bytes of the picture once encoded, at worst: an encoder gains nothing on noise.
uint64_t encodedPicture(const PictureFacts& facts);
// Whether a file of this name is written as a JPEG (c_modify_orientation then patches a JPEG's
// tag in its bytes, making no picture).
bool isJpegName(const std::string& path);
}  // namespace estimate

}  // namespace zrk
