/*
 * Answers questions about a process from the text files under /proc. Each call opens its file or
 * folder afresh and closes it before returning, so no state is shared between calls. Failure is
 * never thrown: a process that is gone or unreadable gives zero, false or an empty list. The
 * checks for being stopped or runnable both go through stateOf(), which takes a thread's id as
 * well as a process's.
 */
#include "rastcore/base/processes.h"

#include <dirent.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace rastcore {

namespace {

// A stat file of /proc (a process's or one of its threads'); state 0 when it cannot be read.
ProcessState readStat(const char* path) {
  FILE* f = fopen(path, "re");
  if (!f) return {};
  char line[1024];
  const bool read = fgets(line, sizeof line, f) != nullptr;
  fclose(f);
  if (!read) return {};
  const char* p = strrchr(line, ')');  // the name may hold anything
  ProcessState s;
  unsigned long long user = 0, system = 0;
  // Two characters past the last ')' is the state letter. The ten starred fields are skipped and
  // not counted by sscanf, so 3 means the letter and both times were read.
  if (!p || sscanf(p + 2, "%c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %llu %llu", &s.state, &user,
                   &system) != 3)
    return {};
  s.ticks = user + system;
  return s;
}

}  // namespace

uint64_t residentBytes(pid_t pid) {
  char path[64];
  snprintf(path, sizeof path, "/proc/%d/statm", int(pid));
  FILE* f = fopen(path, "re");
  if (!f) return 0;
  unsigned long long size = 0, resident = 0;
  const int got = fscanf(f, "%llu %llu", &size, &resident);
  fclose(f);
  // statm counts in pages: 250 resident pages of 4096 bytes give 1024000.
  return got == 2 ? resident * uint64_t(sysconf(_SC_PAGESIZE)) : 0;
}

ProcessState stateOf(pid_t pid) {
  char path[64];
  snprintf(path, sizeof path, "/proc/%d/stat", int(pid));
  return readStat(path);
}

uint64_t statusKb(pid_t pid, const char* key) {
  char path[64];
  snprintf(path, sizeof path, "/proc/%d/status", int(pid));
  FILE* f = fopen(path, "re");
  if (!f) return 0;
  char line[256];
  unsigned long long kb = 0;
  const size_t n = strlen(key);
  // The colon makes the key match a whole name: "Vm" does not match "VmHWM:". strtoull skips the
  // blanks before the number and stops at the unit.
  while (fgets(line, sizeof line, f))
    if (strncmp(line, key, n) == 0 && line[n] == ':') {
      kb = strtoull(line + n + 1, nullptr, 10);
      break;
    }
  fclose(f);
  return kb;
}

bool stopped(pid_t pid) {
  const char s = stateOf(pid).state;
  return s == 'T' || s == 't';
}

std::vector<pid_t> threadsOf(pid_t pid) {
  std::vector<pid_t> threads;
  char path[64];
  snprintf(path, sizeof path, "/proc/%d/task", int(pid));
  DIR* tasks = opendir(path);
  if (!tasks) return threads;
  while (const dirent* e = readdir(tasks)) {
    // "." and ".." give 0 here and are dropped.
    const long task = atol(e->d_name);
    if (task > 0) threads.push_back(pid_t(task));
  }
  closedir(tasks);
  return threads;
}

bool waitsForAProcessor(pid_t pid) {
  for (pid_t thread : threadsOf(pid))
    if (stateOf(thread).state == 'R') return true;
  return false;
}

}  // namespace rastcore
