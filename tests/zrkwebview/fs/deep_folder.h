// A folder deeper than the system lets one path name, for the tests of paths too long (the fs
// plugin's commands, and the main window's path bar).
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

namespace pel::test {

// A folder below `base` whose path is at least `length` bytes, made one name below the last (no
// call is handed the whole path, which the system would refuse as too long); "" when it could not
// be made. `rm -rf` removes it; std::filesystem::remove_all cannot.
inline std::string makeDeepFolder(const std::string& base, size_t length) {
  const std::string name(200, 'n');
  std::string path = base;
  int fd = ::open(base.c_str(), O_DIRECTORY | O_RDONLY | O_CLOEXEC);
  while (fd >= 0 && path.size() < length) {
    ::mkdirat(fd, name.c_str(), 0755);
    const int next = ::openat(fd, name.c_str(), O_DIRECTORY | O_RDONLY | O_CLOEXEC);
    ::close(fd);
    fd = next;
    path += "/" + name;
  }
  if (fd < 0) return std::string();
  ::close(fd);
  return path;
}

}  // namespace pel::test
