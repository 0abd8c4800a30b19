#include "rastcore/wire/wire.h"

#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "rastcore/base/internal.h"

namespace rastcore::wire {

namespace {

// A packet: its kind, then the message (kInline) or nothing, the message being in the first
// descriptor's memory file (kInFile).
constexpr uint32_t kInline = 0x52430001;
constexpr uint32_t kInFile = 0x52430002;
// Messages up to this size travel in the packet itself (paths, specs, configs, info texts).
constexpr size_t kMostInline = 48 * 1024;
// Descriptors a message carries at most.
constexpr size_t kMostFds = 8;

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
  if (n > data_.size() - at_) fail("the codec worker's message ends early");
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

std::string Reader::text(bool* isNull) {
  const uint64_t n = u64();
  if (isNull) *isNull = n == UINT64_MAX;
  if (n == UINT64_MAX) return {};
  if (n > data_.size() - at_) fail("the codec worker's message ends early");
  std::string s = data_.substr(at_, size_t(n));
  at_ += size_t(n);
  return s;
}

std::string Reader::bytes() { return text(); }

int memoryFileWith(const void* bytes, size_t size) {
  const int fd = memfd_create("rastcore", MFD_CLOEXEC);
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

void* mapMemoryFile(int fd, size_t size) {
  struct stat st {};
  if (fstat(fd, &st) != 0) return nullptr;
  if (uint64_t(st.st_size) < size) {
    errno = EPROTO;
    return nullptr;
  }
  // Populated at once: one call instead of a page fault for every page the caller touches.
  void* p = mmap(nullptr, size ? size : 1, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_POPULATE, fd, 0);
  return p == MAP_FAILED ? nullptr : p;
}

bool send(int socket, const std::string& message, const std::vector<int>& fds) {
  std::vector<int> all;
  int file = -1;
  uint32_t kind = kInline;
  if (message.size() > kMostInline) {
    file = memoryFileWith(message.data(), message.size());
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

bool receive(int socket, std::string& message, std::vector<int>& fds) {
  message.assign(sizeof(uint32_t) + kMostInline, '\0');
  iovec part{message.data(), message.size()};
  msghdr msg{};
  msg.msg_iov = &part;
  msg.msg_iovlen = 1;
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * kMostFds)];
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
  if (kind == kInline) {
    message = message.substr(sizeof kind, size_t(n) - sizeof kind);
    return true;
  }
  if (kind != kInFile || fds.empty()) {
    closeAll(fds);
    errno = EPROTO;
    return false;
  }
  // The message is the first descriptor's file.
  struct stat st {};
  const int file = fds.front();
  fds.erase(fds.begin());
  bool ok = fstat(file, &st) == 0;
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
