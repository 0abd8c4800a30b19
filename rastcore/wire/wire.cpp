#include "rastcore/wire/wire.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "rastcore/base/internal.h"

#ifndef MADV_POPULATE_READ
#define MADV_POPULATE_READ 22
#endif

namespace rastcore::wire {

namespace {

// A packet: its kind, then the message (kInline) or nothing, the message being in the first
// descriptor's memory file (kInFile).
constexpr uint32_t kInline = 0x52430001;
constexpr uint32_t kInFile = 0x52430002;
// Messages up to this size travel in the packet itself (paths, specs, configs, info texts).
constexpr size_t kMostInline = 48 * 1024;

constexpr int kAllSeals = F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL;

}  // namespace

void Writer::text(const char* s) {
  if (!s) {
    u64(UINT64_MAX);
    return;
  }
  bytes(s, strlen(s));
}

void Writer::bytes(const void* p, size_t n) {
  u64(n);
  put(p, n);
}

void Reader::take(void* p, size_t n) {
  if (n > data_.size() - at_) fail("the message ends early");
  memcpy(p, data_.data() + at_, n);
  at_ += n;
}

uint32_t Reader::u32() {
  uint32_t v;
  take(&v, sizeof v);
  return v;
}

int32_t Reader::i32() {
  int32_t v;
  take(&v, sizeof v);
  return v;
}

uint64_t Reader::u64() {
  uint64_t v;
  take(&v, sizeof v);
  return v;
}

int64_t Reader::i64() {
  int64_t v;
  take(&v, sizeof v);
  return v;
}

bool Reader::flag() {
  const uint32_t v = u32();
  if (v > 1) fail("the message holds a flag of %u", v);
  return v != 0;
}

std::string Reader::text(bool* isNull) {
  const uint64_t n = u64();
  if (isNull) *isNull = n == UINT64_MAX;
  if (n == UINT64_MAX) return {};
  if (n > data_.size() - at_) fail("the message ends early");
  std::string s = data_.substr(at_, size_t(n));
  at_ += size_t(n);
  return s;
}

std::string Reader::bytes() { return text(); }

Head headOf(Reader& r) {
  Head h;
  h.kind = Kind(r.u32());
  h.id = r.u64();
  return h;
}

namespace {

int memoryFile(const void* bytes, size_t size, unsigned flags) {
  const int fd = memfd_create("rastcore", MFD_CLOEXEC | flags);
  if (fd < 0) return -1;
  if (size > 0) {
    // Written rather than mapped: the pages then count against no process until one maps them.
    if (ftruncate(fd, off_t(size)) != 0) {
      const int err = errno;
      close(fd);
      errno = err;
      return -1;
    }
    if (int err = writeAt(fd, bytes, size, 0)) {
      close(fd);
      errno = err;
      return -1;
    }
  }
  return fd;
}

}  // namespace

int memoryFileWith(const void* bytes, size_t size) { return memoryFile(bytes, size, 0); }

int sealedMemoryFileWith(const void* bytes, size_t size) {
  const int fd = memoryFile(bytes, size, MFD_ALLOW_SEALING);
  if (fd < 0) return -1;
  if (fcntl(fd, F_ADD_SEALS, kAllSeals) != 0) {
    const int err = errno;
    close(fd);
    errno = err;
    return -1;
  }
  return fd;
}

void* mapMemoryFile(int fd, size_t size) {
  struct stat st {};
  if (fstat(fd, &st) != 0) return nullptr;
  if (!S_ISREG(st.st_mode) || uint64_t(st.st_size) < size) {
    errno = EPROTO;
    return nullptr;
  }
  // Populated at once: one call instead of a page fault for every page the caller touches.
  void* p = mmap(nullptr, size ? size : 1, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_POPULATE, fd, 0);
  return p == MAP_FAILED ? nullptr : p;
}

void* mapSealedMemoryFile(int fd, size_t size, std::string& why) {
  // Only a memory file takes seals; once they are on, its size and bytes are what they are for
  // as long as it lives, whatever the side that made it does next.
  const int seals = fcntl(fd, F_GET_SEALS);
  if (seals < 0) {
    why = "its result is not a memory file";
    return nullptr;
  }
  if ((seals & (F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE)) !=
      (F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE)) {
    why = "its result could still change";
    return nullptr;
  }
  struct stat st {};
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || uint64_t(st.st_size) != size) {
    why = "its result is not as long as it says";
    return nullptr;
  }
  // Private: the caller may write into the buffer it is given, which makes those pages its own;
  // the pages it only reads stay the file's. (A shared writable map of a sealed file is refused.)
  void* p = mmap(nullptr, size ? size : 1, PROT_READ | PROT_WRITE, MAP_PRIVATE, fd, 0);
  if (p == MAP_FAILED) {
    why = std::string("its result cannot be mapped: ") + strerror(errno);
    return nullptr;
  }
  // One call instead of a page fault for every page read (a kernel without it faults them in).
  if (size) (void)madvise(p, size, MADV_POPULATE_READ);
  return p;
}

bool send(int socket, const std::string& message, const std::vector<int>& fds) {
  std::vector<int> all;
  int file = -1;
  uint32_t kind = kInline;
  if (message.size() > kMostInline) {
    file = sealedMemoryFileWith(message.data(), message.size());
    if (file < 0) return false;
    all.push_back(file);
    kind = kInFile;
  }
  all.insert(all.end(), fds.begin(), fds.end());
  if (all.size() > kMostFds) {
    if (file >= 0) close(file);
    errno = E2BIG;
    return false;
  }
  iovec parts[2] = {{&kind, sizeof kind},
                    {const_cast<char*>(message.data()), kind == kInline ? message.size() : 0}};
  msghdr msg{};
  msg.msg_iov = parts;
  msg.msg_iovlen = 2;
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * kMostFds)] = {};
  if (!all.empty()) {
    msg.msg_control = control;
    msg.msg_controllen = CMSG_SPACE(sizeof(int) * all.size());
    cmsghdr* c = CMSG_FIRSTHDR(&msg);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    c->cmsg_len = CMSG_LEN(sizeof(int) * all.size());
    memcpy(CMSG_DATA(c), all.data(), sizeof(int) * all.size());
  }
  ssize_t n;
  do n = sendmsg(socket, &msg, MSG_NOSIGNAL);
  while (n < 0 && errno == EINTR);
  const int err = errno;
  if (file >= 0) close(file);
  errno = err;
  return n >= 0;
}

bool receive(int socket, std::string& message, std::vector<int>& fds, size_t most,
             size_t mostFds) {
  message.assign(sizeof(uint32_t) + kMostInline, '\0');
  iovec part{message.data(), message.size()};
  msghdr msg{};
  msg.msg_iov = &part;
  msg.msg_iovlen = 1;
  // Room for more descriptors than any message may carry: one past the bound is seen, not cut.
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * (kMostFds + 1))];
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;
  ssize_t n;
  do n = recvmsg(socket, &msg, MSG_CMSG_CLOEXEC);
  while (n < 0 && errno == EINTR);
  fds.clear();
  for (cmsghdr* c = CMSG_FIRSTHDR(&msg); n > 0 && c; c = CMSG_NXTHDR(&msg, c)) {
    if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
    const size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
    for (size_t i = 0; i < count; ++i) {
      int fd;
      memcpy(&fd, CMSG_DATA(c) + i * sizeof(int), sizeof fd);
      fds.push_back(fd);
    }
  }
  if (n < ssize_t(sizeof(uint32_t)) || (msg.msg_flags & (MSG_TRUNC | MSG_CTRUNC))) {
    closeAll(fds);
    if (n >= 0) errno = n == 0 ? ECONNRESET : EPROTO;
    return false;
  }
  uint32_t kind;
  memcpy(&kind, message.data(), sizeof kind);
  const size_t inFile = kind == kInFile ? 1 : 0;
  if ((kind != kInline && kind != kInFile) || fds.size() < inFile ||
      fds.size() - inFile > mostFds) {
    closeAll(fds);
    errno = EPROTO;
    return false;
  }
  if (kind == kInline) {
    if (size_t(n) - sizeof kind > most) {
      closeAll(fds);
      errno = EPROTO;
      return false;
    }
    message = message.substr(sizeof kind, size_t(n) - sizeof kind);
    return true;
  }
  // The message is the first descriptor's file: read once, here, whatever becomes of the file.
  struct stat st {};
  const int file = fds.front();
  fds.erase(fds.begin());
  bool ok = fstat(file, &st) == 0 && S_ISREG(st.st_mode) && uint64_t(st.st_size) <= most;
  if (ok) {
    message.assign(size_t(st.st_size), '\0');
    size_t got = 0;
    while (ok && got < message.size()) {
      const ssize_t k = pread(file, message.data() + got, message.size() - got, off_t(got));
      if (k < 0 && errno == EINTR) continue;
      if (k <= 0) ok = false;
      else got += size_t(k);
    }
  }
  close(file);
  if (!ok) {
    closeAll(fds);
    errno = EPROTO;
  }
  return ok;
}

void closeAll(std::vector<int>& fds) {
  for (int fd : fds)
    if (fd >= 0) close(fd);
  fds.clear();
}

}  // namespace rastcore::wire
