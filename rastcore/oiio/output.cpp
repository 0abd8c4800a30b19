// The temporary file a writer of OpenImageIO's writes: through a proxy of ours that checks every
// write, or into memory and then into the file (see OutputTarget in oiio_util.h).
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "rastcore/oiio/oiio_util.h"

namespace rastcore {

namespace {

// The temporary file through a descriptor of its own, the writer's small writes gathered (some
// writers write a byte at a time). The first failure is kept, and nothing is written after it:
// the writer is told of the bytes not taken, the caller of the reason. Closing it (as a writer
// may when it closes) only writes out what is gathered: the file is closed, checked, by end().
class WriteProxy final : public OIIO::Filesystem::IOProxy {
 public:
  explicit WriteProxy(const std::string& path) : IOProxy(path, Write) {
    fd_ = ::open(path.c_str(), O_RDWR | O_TRUNC | O_CLOEXEC);
    if (fd_ < 0) {
      error_ = errno;
      m_mode = Closed;
    }
  }
  ~WriteProxy() override {
    if (fd_ >= 0) ::close(fd_);
  }
  const char* proxytype() const override { return "rastcore"; }
  void close() override {
    std::lock_guard<std::mutex> lock(mutex_);
    flushLocked();
  }
  void flush() const override {
    std::lock_guard<std::mutex> lock(mutex_);
    flushLocked();
  }
  bool seek(int64_t offset) override {
    if (offset < 0) return false;
    m_pos = offset;
    return true;
  }
  size_t read(void* buf, size_t size) override {
    const size_t n = pread(buf, size, m_pos);
    m_pos += int64_t(n);
    return n;
  }
  size_t write(const void* buf, size_t size) override {
    const size_t n = pwrite(buf, size, m_pos);
    m_pos += int64_t(n);
    return n;
  }
  size_t pread(void* buf, size_t size, int64_t offset) override {
    std::lock_guard<std::mutex> lock(mutex_);
    if (fd_ < 0 || offset < 0 || !flushLocked()) return 0;
    size_t got = 0;
    while (got < size) {
      const ssize_t n =
          ::pread(fd_, static_cast<char*>(buf) + got, size - got, off_t(offset) + off_t(got));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      got += size_t(n);
    }
    return got;
  }
  size_t pwrite(const void* buf, size_t size, int64_t offset) override {
    std::lock_guard<std::mutex> lock(mutex_);
    if (fd_ < 0 || error_ || offset < 0 || size == 0) return 0;
    const auto* p = static_cast<const unsigned char*>(buf);
    const uint64_t at = uint64_t(offset);
    if (!gathered_.empty() && at >= gatheredAt_ && at <= gatheredAt_ + gathered_.size() &&
        at - gatheredAt_ + size <= kGathered) {
      // Within or right after the bytes gathered.
      const size_t from = size_t(at - gatheredAt_);
      if (from + size > gathered_.size()) gathered_.resize(from + size);
      memcpy(gathered_.data() + from, p, size);
    } else {
      if (!flushLocked()) return 0;
      if (size >= kGathered) {
        if (int err = writeAt(fd_, p, size, at)) {
          error_ = err;
          return 0;
        }
      } else {
        gatheredAt_ = at;
        gathered_.assign(p, p + size);
      }
    }
    end_ = std::max(end_, at + size);
    return size;
  }
  size_t size() const override {
    std::lock_guard<std::mutex> lock(mutex_);
    return size_t(end_);
  }

  // The first failure's error number, 0 if none.
  int error() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return error_;
  }
  // Writes out what is gathered and closes the file: the error number of a failure, or 0.
  int end() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (fd_ >= 0) {
      flushLocked();
      // (EINTR: the descriptor is let go of all the same, and what it wrote stays written.)
      if (::close(fd_) != 0 && errno != EINTR && !error_) error_ = errno;
      fd_ = -1;
    }
    m_mode = Closed;
    return error_;
  }

 private:
  static constexpr size_t kGathered = 1 << 20;

  bool flushLocked() const {
    if (error_) return false;
    if (gathered_.empty()) return true;
    error_ = writeAt(fd_, gathered_.data(), gathered_.size(), gatheredAt_);
    gathered_.clear();
    return error_ == 0;
  }

  mutable std::mutex mutex_;
  int fd_ = -1;
  mutable int error_ = 0;
  mutable std::vector<unsigned char> gathered_;
  uint64_t gatheredAt_ = 0;
  uint64_t end_ = 0;
};

}  // namespace

OutputTarget::OutputTarget(std::unique_ptr<OIIO::ImageOutput> out, const TempFile& tmp)
    : tmp_(tmp), out_(std::move(out)) {
  if (out_->supports("ioproxy") && strcmp(out_->format_name(), "tiff") != 0) {
    auto proxy = std::make_unique<WriteProxy>(tmp.path());
    if (int err = proxy->error()) tmp.failed(err);
    if (out_->set_ioproxy(proxy.get())) {
      proxy_ = std::move(proxy);
      name_ = tmp.path();
      return;
    }
  }
  // Without files in memory, or without /proc to name one by, the writer writes the temporary
  // file by its name.
  name_ = tmp.path();
  memory_ = memfd_create("rastcore-output", MFD_CLOEXEC);
  if (memory_ < 0) return;
  const std::string inMemory = "/proc/self/fd/" + std::to_string(memory_);
  if (access(inMemory.c_str(), W_OK) != 0) {
    ::close(memory_);
    memory_ = -1;
    return;
  }
  name_ = inMemory;
}

namespace {

// The HEIF writer encodes what its compression names, and without one chooses by its file's
// name, which for a file in memory says nothing: it is told by the target's extension (AV1 for
// .avif, HEVC for the others), as a compression the config sets would.
OIIO::ImageSpec withCodec(const OIIO::ImageOutput& out, const TempFile& tmp,
                          const OIIO::ImageSpec& spec) {
  OIIO::ImageSpec s = spec;
  if (strcmp(out.format_name(), "heif") == 0 && s.get_string_attribute("Compression").empty())
    s.attribute("Compression", extensionOf(tmp.target()) == "avif" ? "avif" : "heic");
  return s;
}

}  // namespace

bool OutputTarget::open(const OIIO::ImageSpec& spec, OIIO::ImageOutput::OpenMode mode) {
  opened_ = true;
  return out_->open(name_, withCodec(*out_, tmp_, spec), mode);
}

bool OutputTarget::open(int subimages, const OIIO::ImageSpec* specs) {
  opened_ = true;
  std::vector<OIIO::ImageSpec> all(specs, specs + std::max(subimages, 0));
  for (OIIO::ImageSpec& s : all) s = withCodec(*out_, tmp_, s);
  return out_->open(name_, subimages, all.data());
}

OutputTarget::~OutputTarget() {
  // The writer first, while the proxy it was given is there: it closes itself as it goes (an
  // unfinished one is closed here, its error let go).
  if (opened_ && !finished_) {
    out_->close();
    (void)out_->geterror();
  }
  out_.reset();
  if (proxy_) static_cast<WriteProxy&>(*proxy_).end();
  proxy_.reset();
  if (memory_ >= 0) ::close(memory_);
}

void OutputTarget::check() {
  if (!proxy_) return;
  if (int err = static_cast<WriteProxy&>(*proxy_).error()) tmp_.failed(err);
}

void OutputTarget::finish() {
  finished_ = true;
  if (proxy_) {
    if (int err = static_cast<WriteProxy&>(*proxy_).end()) tmp_.failed(err);
    return;
  }
  if (memory_ < 0) return;
  FileWriter file(tmp_);
  std::vector<unsigned char> chunk(1 << 20);
  for (off_t at = 0;;) {
    const ssize_t n = ::pread(memory_, chunk.data(), chunk.size(), at);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) fail("cannot write %s: %s", tmp_.target().c_str(), strerror(errno));
    if (n == 0) break;
    file.write(chunk.data(), size_t(n));
    at += n;
  }
  file.close();
}

}  // namespace rastcore
