// Last error, limits, buffers handed out and files written through a temporary name.
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "rastcore/huge_pages.h"
#include "rastcore/internal.h"

namespace rastcore {

namespace {
// One per thread, so a failure in one thread does not replace the text another is about to read.
thread_local std::string t_lastError;
std::atomic<int64_t> g_maxPixels{400000000};
constexpr int64_t kMaxFileBytes = int64_t(1) << 31;  // 2 GiB
}  // namespace

// Does not return: the message, cut to 1023 characters, is thrown as a Failure. Callers holding a
// bare descriptor must close it before calling.
void fail(const char* fmt, ...) {
  char text[1024];
  va_list args;
  va_start(args, fmt);
  vsnprintf(text, sizeof text, fmt, args);
  va_end(args);
  throw Failure(text);
}

// An empty text is replaced, so that a recorded failure can be told from the cleared state.
void setLastError(const std::string& text) { t_lastError = text.empty() ? "unknown error" : text; }
void clearLastError() { t_lastError.clear(); }
// Points into this thread's string, so it must be used or copied before the thread sets or clears
// the error again.
const char* lastError() { return t_lastError.c_str(); }

void requireText(const char* text, const char* what) {
  if (!text || !*text) fail("%s is missing", what);
}

// Relaxed order is enough: the limit stands alone and no other data is published with it.
int64_t maxPixels() { return g_maxPixels.load(std::memory_order_relaxed); }
void setMaxPixels(int64_t limit) { g_maxPixels.store(limit, std::memory_order_relaxed); }

void checkPixelCount(int64_t w, int64_t h) {
  if (w <= 0 || h <= 0) fail("invalid image size %lldx%lld", (long long)w, (long long)h);
  // The sides are bounded before they are multiplied, so the product stays below 2^62 and cannot
  // overflow 64 bits.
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
  // Reserving first lets preferHugePages see the memory before resize() writes zeros into it. A
  // vector already large enough keeps its memory and skips this.
  if (bytes.capacity() < size) {
    bytes.reserve(size);
    preferHugePages(bytes.data(), size);
  }
  bytes.resize(size);
}

// The copy comes from malloc because c_free_resource gives it back with free(). An empty buffer
// still gets one byte, so the pointer is never null.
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
  // At most `most` bytes are read: a limit of 3 reads just enough for looksLikeJpeg. A shorter
  // file gives a shorter vector, which callers must check.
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
  // A dot before the last slash belongs to a folder: "/a.b/file" has no extension, while
  // "/a.b/file.PNG" gives "png".
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return {};
  std::string ext = path.substr(dot + 1);
  for (char& c : ext) c = char(tolower((unsigned char)c));
  return ext;
}

namespace {

// Whether `name` is of the form ".NAME.part-XXXXXX" or ".NAME.part-XXXXXX.EXT", as TempFile names
// its files.
bool isPartName(const char* name) {
  if (name[0] != '.') return false;
  const std::string n = name;
  // Each ".part-" is tried in turn, since the target's own name may contain one. Once fewer than
  // six characters follow, later matches have even less room and the search ends.
  for (size_t at = n.find(".part-", 1); at != std::string::npos; at = n.find(".part-", at + 1)) {
    const size_t tail = at + 6;
    if (tail + 6 > n.size()) return false;
    bool random = true;
    for (size_t i = tail; i < tail + 6; ++i) random = random && isalnum((unsigned char)n[i]);
    const size_t rest = tail + 6;
    // After the six characters comes the end or one last extension: ".cat.png.part-a1B2c3.png"
    // matches, and a further dot would not.
    if (random && (rest == n.size() ||
                   (n[rest] == '.' && n.find('.', rest + 1) == std::string::npos)))
      return true;
  }
  return false;
}

// Removes the temporary files in `folder` whose writer is gone: a writer holds a lock on its file
// until it is renamed or removed, and the lock ends with the writer's process, however it ends.
void removeLeftovers(const std::string& folder) {
  int dirFd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dirFd < 0) return;
  DIR* dir = fdopendir(dirFd);
  if (!dir) {
    close(dirFd);
    return;
  }
  while (const dirent* e = readdir(dir)) {
    if (!isPartName(e->d_name)) continue;
    // O_NOFOLLOW refuses a symbolic link, and O_NONBLOCK keeps a pipe of such a name from stalling
    // the open.
    int fd = openat(dirFd, e->d_name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) continue;
    struct stat held {}, named {};
    // The lock is refused at once while the writer lives. With it held, the name is looked up
    // again: the writer may have renamed its file since the open, and the name must still mean the
    // file that was locked.
    if (fstat(fd, &held) == 0 && S_ISREG(held.st_mode) && flock(fd, LOCK_EX | LOCK_NB) == 0 &&
        fstatat(dirFd, e->d_name, &named, AT_SYMLINK_NOFOLLOW) == 0 &&
        named.st_ino == held.st_ino && named.st_dev == held.st_dev)
      unlinkat(dirFd, e->d_name, 0);
    close(fd);
  }
  // Closes dirFd too, which fdopendir took over.
  closedir(dir);
}

}  // namespace

TempFile::TempFile(const std::string& target, const std::string& dir) : target_(target) {
  const size_t slash = target.find_last_of('/');
  const std::string base = slash == std::string::npos ? target : target.substr(slash + 1);
  std::string folder;
  if (!dir.empty()) folder = dir;
  else if (slash == std::string::npos) folder.assign(1, '.');
  else if (slash == 0) folder.assign(1, '/');
  else folder = target.substr(0, slash);
  removeLeftovers(folder);
  std::string ext = extensionOf(base);
  std::string suffix = ext.empty() ? "" : "." + ext;
  std::string templ;
  templ.reserve(folder.size() + base.size() + suffix.size() + 16);
  // For "/x/cat.PNG" this gives "/x/.cat.PNG.part-XXXXXX.png". isPartName must keep recognising
  // this form, or leftovers would stay.
  templ.append(folder).append("/.").append(base).append(".part-XXXXXX").append(suffix);
  // The file is locked as long as it is ours (see removeLeftovers). Another writer's clean-up may
  // take it between its making and its locking: it is made anew then.
  for (int attempt = 0; lock_ < 0; ++attempt) {
    // mkstemps overwrites the X's in place, so each attempt needs a fresh copy of the template.
    std::vector<char> name(templ.begin(), templ.end());
    name.push_back('\0');
    int fd = mkstemps(name.data(), int(suffix.size()));
    if (fd < 0) fail("cannot create a file in %s: %s", folder.c_str(), strerror(errno));
    struct stat held {}, named {};
    // This lock waits for a clean-up that holds it. If the clean-up removed the file meanwhile,
    // the name is gone or means another file, and the comparison sends the loop round again.
    if (flock(fd, LOCK_EX) == 0 && fstat(fd, &held) == 0 && stat(name.data(), &named) == 0 &&
        held.st_ino == named.st_ino && held.st_dev == named.st_dev) {
      lock_ = fd;
      path_ = name.data();
    } else {
      close(fd);
      if (attempt == 8) fail("cannot create a file in %s", folder.c_str());
    }
  }
  // Keep the target's permissions, or the usual ones for a new file.
  struct stat st {};
  mode_t mode = 0644;
  // mkstemps makes the file readable by its owner alone, so the mode has to be set explicitly.
  if (stat(target.c_str(), &st) == 0) mode = st.st_mode & 07777;
  if (fchmod(lock_, mode) != 0) { /* the file stays private; not worth failing for */ }
}

TempFile::~TempFile() { discard(); }

// Opens the file again by its name and empties it; lock_ stays open on the same file, so the lock
// holds throughout. A second call replaces what the first wrote.
void TempFile::write(const void* bytes, size_t size) {
  FILE* f = fopen(path_.c_str(), "wb");
  if (!f) fail("cannot write %s: %s", path_.c_str(), strerror(errno));
  size_t n = size ? fwrite(bytes, 1, size, f) : 0;
  bool ok = n == size && fflush(f) == 0;
  // fclose stands first so that it runs even after a failed write; it can itself report an error.
  ok = (fclose(f) == 0) && ok;
  if (!ok) fail("cannot write %s", target_.c_str());
}

// The rename puts the finished file in the target's place in one step. The lock is released only
// afterwards, so no clean-up can take the file while it still has its temporary name.
void TempFile::commit() {
  if (done_) fail("internal error: file already finished");
  if (rename(path_.c_str(), target_.c_str()) != 0) {
    // Saved because discard() makes calls that may change errno.
    int err = errno;
    discard();
    fail("cannot write %s: %s", target_.c_str(), strerror(err));
  }
  done_ = true;
  unlock();
}

void TempFile::unlock() {
  // Closing the descriptor ends the lock.
  if (lock_ >= 0) close(lock_);
  lock_ = -1;
}

// Runs from the destructor too. After commit() done_ is set, so nothing is unlinked; otherwise the
// temporary file goes, still locked until it is removed.
void TempFile::discard() {
  if (!done_) {
    unlink(path_.c_str());
    done_ = true;
  }
  unlock();
}

// Gives a name for the formats it lists and null for others. The comparison is exact, so the text
// must be in lower case, as extensionOf returns it.
const char* unsafeFormat(const std::string& formatOrExtension) {
  const std::string& f = formatOrExtension;
  if (f == "iff" || f == "z") return "IFF";
  if (f == "rla") return "RLA";
  return nullptr;
}

}  // namespace rastcore
