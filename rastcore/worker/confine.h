// What keeps a codec worker to its call besides its filter (sandbox.h):
// - the spawner, once its libraries are loaded, enters a network namespace of its own (no network
//   at all, no abstract socket of the desktop's: the X server's, the session bus's), within a user
//   namespace of its own where an ordinary user's kernel allows one; it holds no capability but,
//   for a program run by root, the two that let root read any file (which Landlock still bounds);
//   it writes no core file; its folder is /;
// - each worker, as its call comes, is bound by Landlock to the files of that call: the file it
//   reads, the temporary file it writes (both handed over by the front as descriptors that can do
//   nothing themselves), the system's libraries and data read-only, its own /proc folder; TCP
//   connections, abstract sockets and signals to other processes refused where the kernel's
//   Landlock knows them. A worker serves one call (or one write handle), so what a file did to it
//   never reaches another call's files.
#ifndef RASTCORE_WORKER_CONFINE_H
#define RASTCORE_WORKER_CONFINE_H

#include <string>
#include <vector>

namespace rastcore::confine {

// Whether a user and network namespace of the spawner's own can be entered (tried in a child, so
// that a kernel that half allows it leaves the spawner as it was).
bool namespacesWork();
// Enters them; "" when it could not (then none holds).
std::string enterNamespaces();
// Lets go of every capability but, where the process runs as root outside a user namespace of
// its own, those that read any file; no core files, the root folder as its own, no new
// privileges through exec (which its filter refuses anyway).
void dropPrivileges(bool inOwnUserNamespace);

// The Landlock version this kernel offers; 0 when none.
int landlockVersion();

// A file of a call: read (its grant a descriptor of the file) or written (the temporary file).
struct CallFile {
  int fd;
  bool writes;
};
// Binds this process (single-threaded, before its call's work) to the call's files and the
// system's. Null once in force, or why it could not be (a kernel without Landlock: then the
// worker is bound by its filter alone, which the README tells).
const char* bindToFiles(const std::vector<CallFile>& files);

}  // namespace rastcore::confine

#endif
