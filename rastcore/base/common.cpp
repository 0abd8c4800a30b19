// Last error, limits, buffers handed out and files written through a temporary name.
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>

#include "rastcore/base/huge_pages.h"
#include "rastcore/base/internal.h"

namespace rastcore {

namespace {
thread_local std::string t_lastError;
std::atomic<int64_t> g_maxPixels{400000000};
constexpr int64_t kMaxFileBytes = int64_t(1) << 31;  // 2 GiB
}  // namespace

void fail(const char* fmt, ...) {
  char text[1024];
  va_list args;
  va_start(args, fmt);
  vsnprintf(text, sizeof text, fmt, args);
  va_end(args);
  throw Failure(text);
}

void setLastError(const std::string& text) { t_lastError = text.empty() ? "unknown error" : text; }
void clearLastError() { t_lastError.clear(); }
const char* lastError() { return t_lastError.c_str(); }

void requireText(const char* text, const char* what) {
  if (!text || !*text) fail("%s is missing", what);
}

int64_t maxPixels() { return g_maxPixels.load(std::memory_order_relaxed); }
void setMaxPixels(int64_t limit) { g_maxPixels.store(limit, std::memory_order_relaxed); }

void checkPixelCount(int64_t w, int64_t h) {
  if (w <= 0 || h <= 0) fail("invalid image size %lldx%lld", (long long)w, (long long)h);
  if (w > INT32_MAX || h > INT32_MAX || w * h > maxPixels())
    fail("image too large (%lldx%lld, limit %lld pixels)", (long long)w, (long long)h,
         (long long)maxPixels());
}

int32_t checkedLength(int64_t bytes) {
  if (bytes < 0 || bytes > INT32_MAX)
    fail("image too large for a buffer (%lld bytes)", (long long)bytes);
  return int32_t(bytes);
}

void sizeForPixels(std::vector<unsigned char>& bytes, size_t size) {
  if (bytes.capacity() < size) {
    bytes.reserve(size);
    preferHugePages(bytes.data(), size);
  }
  bytes.resize(size);
}

unsigned char* handOut(const void* bytes, size_t size) {
  auto* p = static_cast<unsigned char*>(malloc(size ? size : 1));
  if (!p) throw std::bad_alloc();
  preferHugePages(p, size);
  if (size) memcpy(p, bytes, size);
  return p;
}

char* handOutText(const std::string& text) {
  auto* p = reinterpret_cast<char*>(handOut(text.c_str(), text.size() + 1));
  return p;
}

std::vector<unsigned char> readFile(const std::string& path, size_t most) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) fail("cannot open %s: %s", path.c_str(), strerror(errno));
  struct stat st {};
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(fd);
    fail("not a regular file: %s", path.c_str());
  }
  if (st.st_size > kMaxFileBytes) {
    close(fd);
    fail("file too large: %s", path.c_str());
  }
  std::vector<unsigned char> bytes(std::min(size_t(st.st_size), most));
  size_t got = 0;
  while (got < bytes.size()) {
    ssize_t n = read(fd, bytes.data() + got, bytes.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += size_t(n);
  }
  close(fd);
  bytes.resize(got);
  return bytes;
}

bool looksLikeJpeg(const unsigned char* p, size_t n) {
  return n >= 3 && p[0] == 0xFF && p[1] == 0xD8 && p[2] == 0xFF;
}

std::string extensionOf(const std::string& path) {
  size_t slash = path.find_last_of('/');
  size_t dot = path.find_last_of('.');
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return {};
  std::string ext = path.substr(dot + 1);
  for (char& c : ext) c = char(tolower((unsigned char)c));
  return ext;
}

namespace {

// The folder a path names its file in.
std::string folderOf(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

constexpr char kBase62[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
constexpr size_t kRandomChars = 8;  // after ".part-"
constexpr size_t kMarkChars = 11;   // then the mark: 62^11 > 2^64
const char kPart[] = ".part-";

// The mark of a temporary file's name: a hash of the rest of the name (everything but the mark),
// keyed with a constant of this library's own and spelt in kMarkChars letters and digits.
std::string markOf(const std::string& rest) {
  uint64_t h = 0x9E3779B97F4A7C15u ^ 0x70656C6D6F7261u;  // the key
  for (unsigned char c : rest) h = (h ^ c) * 0x100000001B3u;
  // The bits mixed through (splitmix64's finish), so that every letter of the name moves all.
  h ^= h >> 30;
  h *= 0xBF58476D1CE4E5B9u;
  h ^= h >> 27;
  h *= 0x94D049BB133111EBu;
  h ^= h >> 31;
  std::string mark(kMarkChars, 'A');
  for (size_t i = 0; i < kMarkChars; ++i, h /= 62) mark[i] = kBase62[h % 62];
  return mark;
}

bool isBase62(char c) { return isalnum((unsigned char)c) != 0; }

}  // namespace

// Removes the temporary files of ours in `folder` whose writer is gone: a writer holds a lock on
// its file until it is renamed or removed, and the lock ends with the writer's process, however
// it ends. A link of ours (earlier versions made them) goes once what it names is gone. A file
// without our mark is never touched, whatever its name looks like.
void removeLeftovers(const std::string& folder) {
  int dirFd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dirFd < 0) return;
  DIR* dir = fdopendir(dirFd);
  if (!dir) {
    close(dirFd);
    return;
  }
  while (const dirent* e = readdir(dir)) {
    if (!isTempFileName(e->d_name)) continue;
    struct stat link {};
    if (fstatat(dirFd, e->d_name, &link, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(link.st_mode)) {
      if (fstatat(dirFd, e->d_name, &link, 0) != 0 && errno == ENOENT)
        unlinkat(dirFd, e->d_name, 0);
      continue;
    }
    int fd = openat(dirFd, e->d_name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) continue;
    struct stat held {}, named {};
    if (fstat(fd, &held) == 0 && S_ISREG(held.st_mode) && flock(fd, LOCK_EX | LOCK_NB) == 0 &&
        fstatat(dirFd, e->d_name, &named, AT_SYMLINK_NOFOLLOW) == 0 &&
        named.st_ino == held.st_ino && named.st_dev == held.st_dev)
      unlinkat(dirFd, e->d_name, 0);
    close(fd);
  }
  closedir(dir);
}


std::string tempFolder() {
  const char* dir = getenv("TMPDIR");
  return dir && *dir ? dir : "/tmp";
}

std::string randomText(size_t n) {
  std::vector<unsigned char> bytes(n);
  size_t got = 0;
  while (got < n) {
    const ssize_t k = getrandom(bytes.data() + got, n - got, 0);
    if (k < 0 && errno == EINTR) continue;
    if (k <= 0) break;
    got += size_t(k);
  }
  if (got < n) {  // no random source: the clock, the process and a count, mixed
    static std::atomic<uint64_t> counter{0};
    timespec now {};
    clock_gettime(CLOCK_MONOTONIC, &now);
    uint64_t v = uint64_t(now.tv_nsec) ^ uint64_t(now.tv_sec) << 30 ^ uint64_t(getpid()) << 48 ^
                 counter.fetch_add(0x9E3779B97F4A7C15u);
    for (size_t i = got; i < n; ++i) {
      v = v * 6364136223846793005u + 1442695040888963407u;
      bytes[i] = uint8_t(v >> 56);
    }
  }
  std::string out(n, 'A');
  for (size_t i = 0; i < n; ++i) out[i] = kBase62[bytes[i] % 62];
  return out;
}

std::string writeFailureText(const std::string& target, int err) {
  if (err == ENOSPC) return "cannot write " + target + ": no space left in " + folderOf(target);
  if (err == EDQUOT)
    return "cannot write " + target + ": no space left in " + folderOf(target) +
           " (the disk quota is used up)";
  return "cannot write " + target + ": " + strerror(err);
}

void failWriting(const std::string& target, int err) {
  throw Failure(writeFailureText(target, err));
}

int writeAt(int fd, const void* bytes, size_t size, uint64_t offset) {
  const auto* p = static_cast<const unsigned char*>(bytes);
  size_t done = 0;
  while (done < size) {
    const ssize_t n = ::pwrite(fd, p + done, size - done, off_t(offset + done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    if (n == 0) return EIO;
    done += size_t(n);
  }
  return 0;
}

// ".NAME.part-" + random + mark, with ".EXT" or without.
bool isTempFileName(const std::string& name) {
  if (name.size() < 2 || name[0] != '.') return false;
  for (size_t at = name.find(kPart, 1); at != std::string::npos; at = name.find(kPart, at + 1)) {
    const size_t random = at + sizeof kPart - 1, mark = random + kRandomChars,
                 rest = mark + kMarkChars;
    if (rest > name.size()) return false;
    if (!std::all_of(name.begin() + long(random), name.begin() + long(rest), isBase62)) continue;
    const bool oneExtension = rest + 1 < name.size() && name[rest] == '.' &&
                              name.find('.', rest + 1) == std::string::npos;
    if (rest != name.size() && !oneExtension) continue;
    if (name.compare(mark, kMarkChars, markOf(name.substr(0, mark) + name.substr(rest))) == 0)
      return true;
  }
  return false;
}

namespace {

// What a name of ours adds to the name it is made from: the dot before it, ".part-", the random
// part and the mark.
constexpr size_t kAdded = 1 + sizeof kPart - 1 + kRandomChars + kMarkChars;

// The longest name, in bytes, that `folder`'s file system takes (255 where it does not say).
size_t mostNameIn(const std::string& folder) {
  const long most = pathconf(folder.c_str(), _PC_NAME_MAX);
  return most > 0 ? size_t(most) : 255;
}

// A name of ours in `folder` for a file named `base` (see TempFile): the name shortened to what
// the folder takes, a random part, the mark, the extension. Empty where the folder takes no name
// that long.
std::string markedName(const std::string& folder, std::string base) {
  const std::string ext = extensionOf(base);
  std::string suffix = ext.empty() ? "" : "." + ext;
  // Within the longest name the folder takes: the name is shortened (at a character's start), and
  // an extension that leaves no room dropped.
  const size_t most = mostNameIn(folder);
  if (kAdded > most) return {};
  if (kAdded + suffix.size() > most) suffix.clear();
  if (kAdded + suffix.size() + base.size() > most) {
    size_t keep = most - kAdded - suffix.size();
    while (keep > 0 && (static_cast<unsigned char>(base[keep]) & 0xC0) == 0x80) --keep;
    base.resize(keep);
  }
  const std::string stem = "." + base + kPart + randomText(kRandomChars);
  return folder + "/" + stem + markOf(stem + suffix) + suffix;
}

}  // namespace


namespace {

// The process's umask, read without changing it where the kernel tells it (Linux 4.7 and later).
// Elsewhere it is set and put back: another thread's file made in between gets the stricter 077.
mode_t currentUmask() {
  if (FILE* f = fopen("/proc/self/status", "re")) {
    char line[256];
    unsigned mask = 0;
    bool found = false;
    while (!found && fgets(line, sizeof line, f)) found = sscanf(line, "Umask: %o", &mask) == 1;
    fclose(f);
    if (found) return mode_t(mask & 0777);
  }
  static std::mutex mutex;
  std::lock_guard<std::mutex> lock(mutex);
  const mode_t mask = umask(077);
  umask(mask);
  return mask;
}

}  // namespace

namespace {

// As many links as the kernel follows in a path before it gives up.
constexpr int kMostLinks = 40;

// The file a write into `target` replaces or makes: `target` itself, or, where it is a symbolic
// link, the file its chain of links ends in, as the desktop's own replace of a file does; the
// links stay. A link whose file is missing makes that file where its folder is there. Fails where
// the chain loops or goes on too long, ends in a missing folder, or ends in something other than
// a regular file (a folder, a device, a pipe), which a rename would put a picture in the place of.
std::string fileWrittenFor(const std::string& target) {
  std::string at = target;
  for (int hops = 0;; ++hops) {
    struct stat st {};
    if (lstat(at.c_str(), &st) != 0) {
      const int err = errno;
      if (hops == 0) return at;  // a new file (or a failure the write itself reports)
      if (err == ENOENT) {
        const std::string folder = folderOf(at);
        struct stat f {};
        if (stat(folder.c_str(), &f) != 0 || !S_ISDIR(f.st_mode))
          fail("cannot write %s: it is a link to %s, whose folder %s is missing", target.c_str(),
               at.c_str(), folder.c_str());
        return at;
      }
      fail("cannot write %s: it is a link to %s: %s", target.c_str(), at.c_str(), strerror(err));
    }
    if (S_ISREG(st.st_mode)) return at;
    if (!S_ISLNK(st.st_mode)) {
      const char* what = S_ISDIR(st.st_mode) ? "a folder" : "not a regular file";
      if (hops == 0) fail("cannot write %s: it is %s", target.c_str(), what);
      fail("cannot write %s: it is a link to %s, which is %s", target.c_str(), at.c_str(), what);
    }
    if (hops == kMostLinks) fail("cannot write %s: %s", target.c_str(), strerror(ELOOP));
    std::string to(size_t(st.st_size > 0 ? st.st_size : 255) + 1, '\0');
    ssize_t n;
    while ((n = readlink(at.c_str(), to.data(), to.size())) >= ssize_t(to.size()))
      to.resize(to.size() * 2);  // the link changed since it was looked at
    if (n < 0) fail("cannot write %s: %s", target.c_str(), strerror(errno));
    to.resize(size_t(n));
    if (to.empty()) fail("cannot write %s: it is an empty link", target.c_str());
    if (to[0] != '/') {
      const std::string folder = folderOf(at);
      to = (folder == "/" ? "" : folder) + "/" + to;
    }
    at = to;
  }
}

}  // namespace

namespace {

// The file a worker's call was granted to write. The worker's program and the library it loads
// each have their own copy of this code, so the grant goes through the process's environment, and
// is taken only in the worker's program.
constexpr const char* kGrantedOutput = "RASTCORE_GRANTED_OUTPUT";
std::mutex g_grantLock;
bool g_grantTaken = false;

const char* grantedOutput() {
  if (strcmp(program_invocation_short_name, "pelmora-codec-worker") != 0) return nullptr;
  const char* path = getenv(kGrantedOutput);
  return path && *path ? path : nullptr;
}

}  // namespace

void grantOutput(const std::string& path) { setenv(kGrantedOutput, path.c_str(), 1); }

TempFile::TempFile(const std::string& target, const std::string& dir) : target_(target) {
  if (const char* granted = grantedOutput()) {
    std::lock_guard<std::mutex> lock(g_grantLock);
    if (g_grantTaken) fail("cannot write %s: a call writes one file", target.c_str());
    g_grantTaken = true;
    written_ = target;
    path_ = granted;
    granted_ = true;
    return;
  }
  // The temporary file takes the name given, for its extension, in the folder of the file written.
  const size_t slash = target.find_last_of('/');
  const std::string base = slash == std::string::npos ? target : target.substr(slash + 1);
  written_ = dir.empty() ? fileWrittenFor(target) : target;
  const std::string folder = dir.empty() ? folderOf(written_) : dir;
  removeLeftovers(folder);
  // The file is locked as long as it is ours (see removeLeftovers). Another writer's clean-up may
  // take it between its making and its locking: it is made anew then.
  for (int attempt = 0; lock_ < 0; ++attempt) {
    const std::string name = markedName(folder, base);
    if (name.empty())
      fail("cannot write %s: its folder takes names of at most %zu bytes, and a temporary file's "
           "takes %zu",
           target.c_str(), mostNameIn(folder), kAdded);
    int fd = open(name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) {
      if (errno == EEXIST && attempt < 100) continue;
      if (errno == ENOSPC || errno == EDQUOT) failed(errno);
      fail("cannot create a file in %s: %s", folder.c_str(), strerror(errno));
    }
    struct stat held {}, named {};
    if (flock(fd, LOCK_EX) == 0 && fstat(fd, &held) == 0 && stat(name.c_str(), &named) == 0 &&
        held.st_ino == named.st_ino && held.st_dev == named.st_dev) {
      lock_ = fd;
      path_ = name;
    } else {
      close(fd);
      if (attempt >= 8) fail("cannot create a file in %s", folder.c_str());
    }
  }
  // The file stays private (0600) while it is written; commit() gives it its mode.
}

TempFile::~TempFile() { discard(); }

void TempFile::write(const void* bytes, size_t size) const {
  FileWriter file(*this);
  file.write(bytes, size);
  file.close();
}

void TempFile::commit() {
  if (done_) fail("internal error: file already finished");
  if (granted_) {  // the front renames it
    done_ = true;
    return;
  }
  // The target's permissions, or those a new file of the person's gets (0666 less the umask).
  struct stat old {};
  const mode_t mode =
      stat(written_.c_str(), &old) == 0 ? old.st_mode & 07777 : 0666 & ~currentUmask();
  if (fchmod(lock_, mode) != 0) { /* the file stays private; not worth failing for */ }
  // A file that replaces another is on the disk before it takes the other's name: a file system
  // that writes the data after the rename (XFS, ext4 without auto_da_alloc) could otherwise leave
  // the picture empty after a power loss, and some failed writes (a btrfs out of room, an I/O
  // error) show only here. A new file needs none: what it was made from is still there.
  struct stat st {};
  if (lstat(written_.c_str(), &st) == 0) {
    while (fdatasync(lock_) != 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      discard();
      failed(err);
    }
  }
  if (rename(path_.c_str(), written_.c_str()) != 0) {
    int err = errno;
    discard();
    failed(err);
  }
  done_ = true;
  unlock();
}

void TempFile::unlock() {
  if (lock_ >= 0) close(lock_);
  lock_ = -1;
}

void TempFile::discard() {
  if (granted_) {  // the front removes it
    done_ = true;
    return;
  }
  if (!done_) {
    unlink(path_.c_str());
    done_ = true;
  }
  unlock();
}

namespace {
constexpr size_t kGathered = 64 << 10;
}  // namespace

FileWriter::FileWriter(const TempFile& tmp) : tmp_(tmp) {
  fd_ = open(tmp.path().c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
  if (fd_ < 0) tmp.failed(errno);
}

FileWriter::~FileWriter() {
  if (fd_ >= 0) ::close(fd_);
}

void FileWriter::flush() {
  if (gathered_.empty()) return;
  if (int err = writeAt(fd_, gathered_.data(), gathered_.size(), at_)) tmp_.failed(err);
  at_ += gathered_.size();
  gathered_.clear();
}

void FileWriter::write(const void* bytes, size_t size) {
  if (fd_ < 0) fail("internal error: file already closed");
  if (gathered_.size() + size <= kGathered) {
    const auto* p = static_cast<const unsigned char*>(bytes);
    gathered_.insert(gathered_.end(), p, p + size);
    return;
  }
  flush();
  if (int err = writeAt(fd_, bytes, size, at_)) tmp_.failed(err);
  at_ += size;
}

void FileWriter::close() {
  if (fd_ < 0) return;
  flush();
  const int fd = fd_;
  fd_ = -1;
  // (EINTR: the descriptor is let go of all the same, and what it wrote stays written.)
  if (::close(fd) != 0 && errno != EINTR) tmp_.failed(errno);
}

const char* unsafeFormat(const std::string& formatOrExtension) {
  const std::string& f = formatOrExtension;
  if (f == "iff" || f == "z") return "IFF";
  if (f == "rla") return "RLA";
  return nullptr;
}

}  // namespace rastcore
