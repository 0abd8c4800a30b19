// Processes as /proc tells them: tests of process starting check that every child that ended was
// reaped, and find the children a library started.
#pragma once

#include <dirent.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace pel::test {

// What /proc/<pid>/stat says of a process: its state ('R', 'S', 'T', 'Z' ...), its parent and the
// processor time it has used (user and system, in ticks).
struct ProcessStat {
  char state = 0;
  pid_t parent = 0;
  uint64_t ticks = 0;
};

// Nothing once the process is gone.
inline std::optional<ProcessStat> processStat(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(in, line)) return std::nullopt;
  // pid (comm) state ppid ...: the command may hold blanks, so read after the last ")".
  const size_t close = line.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream rest(line.substr(close + 1));
  ProcessStat stat;
  std::string skipped;
  uint64_t user = 0, system = 0;
  rest >> stat.state >> stat.parent;
  // pgrp, session, tty, tpgid, flags, minflt, cminflt, majflt, cmajflt; then utime and stime.
  for (int i = 0; i < 9; ++i) rest >> skipped;
  rest >> user >> system;
  if (!rest) return std::nullopt;
  stat.ticks = user + system;
  return stat;
}

// The processor time `pid` has used, in ticks (0 once it is gone).
inline uint64_t ticksOf(pid_t pid) {
  const std::optional<ProcessStat> stat = processStat(pid);
  return stat ? stat->ticks : 0;
}

// The processes whose parent is `parent`: its living children, or with `zombies` those that ended
// and that nobody has waited for.
inline std::vector<pid_t> childrenOf(pid_t parent, bool zombies = false) {
  std::vector<pid_t> found;
  DIR* proc = opendir("/proc");
  if (proc == nullptr) return found;
  while (dirent* entry = readdir(proc)) {
    const pid_t pid = static_cast<pid_t>(std::atoi(entry->d_name));
    if (pid <= 0) continue;
    const std::optional<ProcessStat> stat = processStat(pid);
    if (stat && stat->parent == parent && (stat->state == 'Z') == zombies) found.push_back(pid);
  }
  closedir(proc);
  return found;
}

// Children of this process that have ended but were never reaped.
inline std::vector<pid_t> zombieChildren() { return childrenOf(getpid(), true); }

// Waits (up to 10 s) until this process has no zombie children.
inline bool noZombiesSoon() {
  for (int i = 0; i < 1000; ++i) {
    if (zombieChildren().empty()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

}  // namespace pel::test
