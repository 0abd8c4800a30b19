// What /proc says of another process: the front watches its workers through it (their memory,
// their processor time, whether they were stopped or wait for a processor).
#ifndef RASTCORE_PROCESSES_H
#define RASTCORE_PROCESSES_H

#include <sys/types.h>

#include <cstdint>
#include <vector>

namespace rastcore {

// Resident bytes of a process, or 0 when it cannot be read.
uint64_t residentBytes(pid_t pid);

// A process's state letter ('R', 'S', 'T' stopped, 'Z'...) and the processor time it has used,
// in clock ticks; state 0 when it cannot be read.
struct ProcessState {
  char state = 0;
  uint64_t ticks = 0;
};
ProcessState stateOf(pid_t pid);

// A line of /proc/<pid>/status ("VmHWM: ... kB") in KB, or 0.
uint64_t statusKb(pid_t pid, const char* key);

// The threads of a process (each a process id of its own to /proc); none when it is gone.
std::vector<pid_t> threadsOf(pid_t pid);

// Stopped by a signal or a debugger.
bool stopped(pid_t pid);

// Whether a thread of `pid` is running or ready to run: on a busy machine, or at a low priority,
// a working process may wait seconds for a processor and use none meanwhile, where a stuck one
// sleeps (on a lock, a read) or is stopped.
bool waitsForAProcessor(pid_t pid);

}  // namespace rastcore

#endif
