// A program that writes the descriptors it was started with, one a line ("<fd> <what it is>", as
// /proc names it), into the file its first argument names (written beside it and renamed into
// place, so the file appears whole). Tests start it down the roads the program starts programs by.
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  std::string listing;
  DIR* open = ::opendir("/proc/self/fd");
  if (open == nullptr) return 3;
  while (const dirent* entry = ::readdir(open)) {
    if (entry->d_name[0] == '.' || std::atoi(entry->d_name) == ::dirfd(open)) continue;
    char target[4096];
    const std::string link = std::string("/proc/self/fd/") + entry->d_name;
    const ssize_t n = ::readlink(link.c_str(), target, sizeof target);
    listing += std::string(entry->d_name) + " " + std::string(target, n > 0 ? static_cast<size_t>(n) : 0) + "\n";
  }
  ::closedir(open);
  const std::string part = std::string(argv[1]) + ".part";
  FILE* out = std::fopen(part.c_str(), "we");
  if (out == nullptr) return 4;
  const bool written = std::fwrite(listing.data(), 1, listing.size(), out) == listing.size();
  if (std::fclose(out) != 0 || !written) return 5;
  return std::rename(part.c_str(), argv[1]) == 0 ? 0 : 6;
}
