// The processes of a running Chromium, read from /proc: tests kill its page processes (renderers)
// the way a crash or a person with `kill -9` would.
#pragma once

#include <dirent.h>

#include <cstdlib>
#include <iterator>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace pel::test {

// The parent of `pid` (0 when it cannot be read).
inline int parentProcess(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(in, line);
  const auto close = line.rfind(')');
  if (close == std::string::npos || close + 2 > line.size()) return 0;
  std::istringstream rest(line.substr(close + 2));
  char state = 0;
  int parent = 0;
  rest >> state >> parent;
  return parent;
}

// The command line of `pid`, its arguments separated by NULs (empty when it cannot be read).
inline std::string commandLine(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/cmdline", std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Whether `ancestor` is `pid` or one of its ancestors.
inline bool descendsFrom(int pid, int ancestor) {
  for (int p = pid, hops = 0; p > 1 && hops < 64; p = parentProcess(p), ++hops) {
    if (p == ancestor) return true;
  }
  return false;
}

// The page processes (--type=renderer) below the process `root` (the browser, or the program
// that started it).
inline std::vector<int> rendererProcesses(int root) {
  std::vector<int> out;
  DIR* dir = ::opendir("/proc");
  if (!dir) return out;
  while (dirent* entry = ::readdir(dir)) {
    const int pid = std::atoi(entry->d_name);
    if (pid <= 0) continue;
    const std::string cmdline = commandLine(pid);
    if (cmdline.find("--type=renderer") == std::string::npos) continue;
    if (cmdline.find("--extension-process") != std::string::npos) continue;
    if (descendsFrom(pid, root)) out.push_back(pid);
  }
  ::closedir(dir);
  return out;
}

// The browser process (the Chromium child without --type) among the children of `parent`.
inline int browserProcessOf(int parent) {
  int found = 0;
  DIR* dir = ::opendir("/proc");
  if (!dir) return 0;
  while (dirent* entry = ::readdir(dir)) {
    const int pid = std::atoi(entry->d_name);
    if (pid <= 0 || parentProcess(pid) != parent) continue;
    const std::string cmdline = commandLine(pid);
    if (cmdline.find("chromium") != std::string::npos && cmdline.find("--type=") == std::string::npos) found = pid;
  }
  ::closedir(dir);
  return found;
}

}  // namespace pel::test
