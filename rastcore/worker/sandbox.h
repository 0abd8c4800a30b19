// The system calls a codec worker may make: an allow-list (every call not named is refused), loaded
// as a seccomp filter. The spawner's list is the workers' and what forking them takes; a worker's
// own filter, stacked on it as it is forked, leaves it threads of its own and signals to itself
// alone.
//
// Each call is named with why the libraries (or the worker's own code, or the sanitizers) need it.
// A test runs every kind of file, damaged and hostile ones among them, through workers whose
// filter logs what it would refuse instead of refusing it (RASTCORE_SANDBOX_LEARN, below), so that
// the list neither breaks a reader nor grows past what they call.
#ifndef RASTCORE_WORKER_SANDBOX_H
#define RASTCORE_WORKER_SANDBOX_H

#include <sys/types.h>

#include <string>
#include <vector>

namespace rastcore::sandbox {

// A call of the list, with why it is there and what of its arguments is looked at.
struct Allowed {
  const char* name;
  const char* why;
};
// The calls a worker's filter lets through.
const std::vector<Allowed>& workerCalls();

// Learning: with RASTCORE_SANDBOX_LEARN=<file> a worker's filter lets every call through and
// appends to the file each call (with its first arguments) that it would have refused, once; with
// RASTCORE_SANDBOX_LEARN=all:<file>, every call it makes. The spawner then loads no filter of its
// own. For tests, never for a person's use.
struct Learning {
  bool on = false;
  bool everything = false;
  std::string file;
};
Learning learning();

// Loads the spawner's filter. Null once in force, or why it could not be.
const char* filterSpawner();
// Loads a worker's filter, in the worker just forked (`self` its pid). In learning, `log` is the
// descriptor the refused calls go to. Null once in force, or why it could not be.
const char* filterWorker(pid_t self, int log);

}  // namespace rastcore::sandbox

#endif
