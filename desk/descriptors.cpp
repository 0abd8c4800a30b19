/*
 * Keeps file descriptors from reaching programs this one starts. A file is opened with
 * close-on-exec set in the same call, descriptors made elsewhere are given the flag afterwards,
 * and a forked child closes what is left by number, whatever the flags. descriptorLimit() is read
 * before the fork and bounds the last of these.
 */
#include "desk/descriptors.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include <ext/stdio_filebuf.h>

namespace desk {

namespace {

using FileBuffer = __gnu_cxx::stdio_filebuf<char>;

}  // namespace

InputFile::InputFile(const std::string& path) : std::istream(nullptr) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  auto buffer = fd >= 0 ? std::make_unique<FileBuffer>(fd, std::ios::in | std::ios::binary)
                        : std::make_unique<FileBuffer>();
  const bool opened = buffer->is_open();
  if (fd >= 0 && !opened) ::close(fd);
  buffer_ = std::move(buffer);
  rdbuf(buffer_.get());
  // rdbuf() clears the stream's state, so the failure is set after it; set earlier it would be
  // lost.
  if (!opened) setstate(std::ios::failbit);
}

InputFile::~InputFile() = default;

bool setCloseOnExec(int fd) {
  const int flags = ::fcntl(fd, F_GETFD);
  return flags >= 0 && ((flags & FD_CLOEXEC) != 0 || ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC) == 0);
}

void setCloseOnExecOfSockets() {
  DIR* open = ::opendir("/proc/self/fd");
  if (open == nullptr) return;
  while (const dirent* entry = ::readdir(open)) {
    const int fd = std::atoi(entry->d_name);
    if (entry->d_name[0] == '.' || fd == ::dirfd(open)) continue;
    struct stat st;
    const int flags = ::fcntl(fd, F_GETFD);
    if (flags >= 0 && (flags & FD_CLOEXEC) == 0 && ::fstat(fd, &st) == 0 && S_ISSOCK(st.st_mode)) {
      ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
    }
  }
  ::closedir(open);
}

int descriptorLimit() {
  rlimit limit{};
  // An unlimited or huge limit is cut to 1,048,576, which keeps the one-by-one loop in
  // closeDescriptorsFrom() bounded.
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY ||
      limit.rlim_cur > 1u << 20) {
    return 1 << 20;
  }
  return static_cast<int>(limit.rlim_cur);
}

void closeDescriptorsFrom(int lowest, int keep, int limit) {
  if (keep < lowest) keep = -1;
  const auto closeRange = [](unsigned first, unsigned last) {
    return first > last || ::close_range(first, last, 0) == 0;
  };
  const auto low = static_cast<unsigned>(lowest);
  // With `lowest` 3 and `keep` 5 this closes 3 to 4, then 6 and up; with `keep` 3 the first range,
  // 3 to 2, is empty and counts as done.
  const bool closed = keep < 0 ? closeRange(low, ~0u)
                               : closeRange(low, static_cast<unsigned>(keep) - 1) &&
                                     closeRange(static_cast<unsigned>(keep) + 1, ~0u);
  if (closed) return;
  // A kernel without close_range (before 5.9): one at a time, up to the limit.
  for (int fd = lowest; fd < limit; ++fd) {
    if (fd != keep) ::close(fd);
  }
}

}  // namespace desk
