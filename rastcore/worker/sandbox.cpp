#include "rastcore/worker/sandbox.h"

#include <linux/sched.h>
#include <linux/seccomp.h>
#include <sched.h>
#include <seccomp.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <thread>

#ifndef PR_SET_VMA
#define PR_SET_VMA 0x53564d41
#endif

namespace rastcore::sandbox {

namespace {

// What of a call's arguments a rule looks at.
enum class Only {
  Any,
  Threads,        // clone: a thread of the process's own (CLONE_THREAD)
  Self,           // the first argument is the process's own pid
  OwnLimitsRead,  // prlimit64: the process's own limits, read, never set
  Options,        // prctl: the options below
  TerminalAsks,   // ioctl: whether a descriptor is a terminal, and its size
  SpawnerOptions, // prctl: the options below and what a worker's start sets
};

struct Rule {
  const char* name;
  Only only;
  const char* why;
};

// clang-format off
const Rule kWorker[] = {
  // Memory: the allocators, the libraries' buffers and threads' stacks.
  {"brk", Only::Any, "the C library's allocator"},
  {"mmap", Only::Any, "memory, and the memory files of a call's buffers"},
  {"munmap", Only::Any, "memory"},
  {"mremap", Only::Any, "the C library's allocator growing a block"},
  {"mprotect", Only::Any, "threads' stacks' guard pages"},
  {"madvise", Only::Any, "memory given back after a call"},
  {"mincore", Only::Any, "the address sanitizer's walk of the stack"},
  // Descriptors it holds: its socket, its call's files once opened, the memory files.
  {"read", Only::Any, "files and its socket"},
  {"write", Only::Any, "files, and its standard error"},
  {"pread64", Only::Any, "files read at an offset (libtiff, OpenImageIO's proxies)"},
  {"pwrite64", Only::Any, "the temporary file written at an offset"},
  {"readv", Only::Any, "the C library's streams"},
  {"writev", Only::Any, "the C library's streams"},
  {"lseek", Only::Any, "files"},
  {"close", Only::Any, "descriptors"},
  {"fstat", Only::Any, "a file's size"},
  {"newfstatat", Only::Any, "a file's size and kind"},
  {"statx", Only::Any, "a file's size and kind"},
  {"fstatfs", Only::Any, "a folder's longest name"},
  {"statfs", Only::Any, "a folder's longest name"},
  {"fcntl", Only::Any, "descriptor flags, and the seals of the memory file it answers in"},
  {"dup", Only::Any, "libraries that read a file through two streams"},
  {"dup2", Only::Any, "libraries that read a file through two streams"},
  {"dup3", Only::Any, "libraries that read a file through two streams"},
  {"ftruncate", Only::Any, "the temporary file and the memory files sized"},
  {"fallocate", Only::Any, "the temporary file's room taken before it is written"},
  {"fsync", Only::Any, "the temporary file on the disk"},
  {"fdatasync", Only::Any, "the temporary file on the disk"},
  {"getdents64", Only::Any, "a folder listed (which Landlock lets it list)"},
  // Files by name: which ones it reaches, Landlock decides (the call's, and the system's libraries).
  {"open", Only::Any, "files by name"},
  {"openat", Only::Any, "files by name"},
  {"access", Only::Any, "whether a file is there"},
  {"faccessat", Only::Any, "whether a file is there"},
  {"faccessat2", Only::Any, "whether a file is there"},
  {"readlink", Only::Any, "its own executable's folder, links"},
  {"readlinkat", Only::Any, "links"},
  {"stat", Only::Any, "a file's kind"},
  {"lstat", Only::Any, "a link"},
  {"getcwd", Only::Any, "names made whole"},
  // Threads of its own: OpenImageIO's and libheif's pools.
  {"clone", Only::Threads, "threads (and nothing else: no process)"},
  {"futex", Only::Any, "threads waiting for each other"},
  {"set_robust_list", Only::Any, "a new thread's locks"},
  {"rseq", Only::Any, "a new thread's registration with the kernel"},
  {"set_tid_address", Only::Any, "a new thread's end"},
  {"gettid", Only::Any, "a thread's own id"},
  {"exit", Only::Any, "a thread's end"},
  {"exit_group", Only::Any, "its end"},
  {"sched_yield", Only::Any, "threads' spin locks"},
  {"sched_getaffinity", Only::Any, "how many processors it may use"},
  {"sched_getparam", Only::Any, "a thread's priority, read"},
  {"sched_getscheduler", Only::Any, "a thread's priority, read"},
  // Signals, to itself alone.
  {"rt_sigaction", Only::Any, "its signal handlers (the sanitizers')"},
  {"rt_sigprocmask", Only::Any, "signals blocked by threads"},
  {"rt_sigreturn", Only::Any, "the end of a signal handler"},
  {"sigaltstack", Only::Any, "the sanitizers' handler stacks"},
  {"restart_syscall", Only::Any, "a wait the kernel restarts"},
  {"kill", Only::Self, "abort(): a signal to itself, and to no other process"},
  {"tgkill", Only::Self, "raise(): a signal to a thread of its own"},
  // Time.
  {"clock_gettime", Only::Any, "time"},
  {"clock_getres", Only::Any, "time"},
  {"clock_nanosleep", Only::Any, "waits"},
  {"nanosleep", Only::Any, "waits"},
  {"gettimeofday", Only::Any, "time"},
  {"time", Only::Any, "time"},
  // What it is.
  {"getpid", Only::Any, "its own pid"},
  {"getppid", Only::Any, "its spawner's pid"},
  {"getuid", Only::Any, "its user, read"},
  {"geteuid", Only::Any, "its user, read"},
  {"getgid", Only::Any, "its group, read"},
  {"getegid", Only::Any, "its group, read"},
  {"getresuid", Only::Any, "its user, read"},
  {"getresgid", Only::Any, "its group, read"},
  {"getgroups", Only::Any, "its groups, read"},
  {"uname", Only::Any, "the kernel's version, read"},
  {"sysinfo", Only::Any, "the machine's memory, read (OpenImageIO)"},
  {"getrusage", Only::Any, "its processor time, read"},
  {"times", Only::Any, "its processor time, read"},
  {"getrlimit", Only::Any, "its limits, read"},
  {"prlimit64", Only::OwnLimitsRead, "its own limits, read"},
  {"umask", Only::Any, "the mode of files made, read"},
  // Its socket to the front, and the memory file each answer goes in.
  {"sendmsg", Only::Any, "its socket to the front"},
  {"recvmsg", Only::Any, "its socket to the front"},
  {"sendto", Only::Any, "its socket to the front"},
  {"recvfrom", Only::Any, "its socket to the front"},
  {"poll", Only::Any, "its socket to the front"},
  {"ppoll", Only::Any, "its socket to the front"},
  {"memfd_create", Only::Any, "the memory file its answer goes in"},
  {"getrandom", Only::Any, "random numbers (the allocator, file names)"},
  {"prctl", Only::Options, "a thread's name, read and set"},
  {"ioctl", Only::TerminalAsks, "whether its standard error is a terminal"},
  // Its files, set as its call comes: Landlock only ever takes rights away.
  {"landlock_create_ruleset", Only::Any, "its files, as its call comes"},
  {"landlock_add_rule", Only::Any, "its files, as its call comes"},
  {"landlock_restrict_self", Only::Any, "its files, as its call comes"},
};

// What the spawner needs besides: forking workers, knowing them by pidfd, hearing their ends.
const Rule kSpawner[] = {
  {"clone", Only::Any, "a worker forked"},
  {"kill", Only::Any, "a worker it could not give a pidfd to, ended"},
  {"wait4", Only::Any, "a worker reaped"},
  {"waitid", Only::Any, "a worker reaped"},
  {"pidfd_open", Only::Any, "a worker known by its pidfd"},
  {"signalfd4", Only::Any, "its workers' ends heard"},
  {"close_range", Only::Any, "a worker's descriptors but its own closed"},
  {"seccomp", Only::Any, "a worker's own filter loaded"},
  {"prctl", Only::SpawnerOptions, "a worker's end with its spawner's"},
};
// clang-format on

std::atomic<int> g_listener{-1};

// Learning: lets every call through, and writes the first arguments of each refused one (once)
// to `log`. Runs on a thread started before the filter, which the filter does not hold.
void supervise(int log, bool everything) {
  int fd;
  while ((fd = g_listener.load()) < 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  seccomp_notif* req = nullptr;
  seccomp_notif_resp* resp = nullptr;
  if (seccomp_notify_alloc(&req, &resp) != 0) return;
  std::set<std::string> seen;
  for (;;) {
    if (seccomp_notify_receive(fd, req) != 0) {
      if (errno == EINTR || errno == ENOENT) continue;
      return;
    }
    char* name = seccomp_syscall_resolve_num_arch(SCMP_ARCH_NATIVE, req->data.nr);
    char line[256];
    if (everything)
      snprintf(line, sizeof line, "%s\n", name ? name : "?");
    else
      snprintf(line, sizeof line, "%s 0x%llx 0x%llx 0x%llx\n", name ? name : "?",
               (unsigned long long)req->data.args[0], (unsigned long long)req->data.args[1],
               (unsigned long long)req->data.args[2]);
    free(name);
    if (seen.size() < 4096 && seen.insert(line).second) (void)!write(log, line, strlen(line));
    resp->id = req->id;
    resp->val = 0;
    resp->error = 0;
    resp->flags = SECCOMP_USER_NOTIF_FLAG_CONTINUE;
    (void)seccomp_notify_respond(fd, resp);
  }
}

bool add(scmp_filter_ctx ctx, const Rule& r, pid_t self) {
  const int nr = seccomp_syscall_resolve_name(r.name);
  if (nr == __NR_SCMP_ERROR) return true;  // a call this kernel's headers do not know
  const uint32_t allow = SCMP_ACT_ALLOW;
  auto one = [&](unsigned count, const scmp_arg_cmp* cmps) {
    return seccomp_rule_add_array(ctx, allow, nr, count, cmps) == 0;
  };
  switch (r.only) {
    case Only::Any:
      return one(0, nullptr);
    case Only::Threads: {
      const scmp_arg_cmp c = SCMP_A0(SCMP_CMP_MASKED_EQ, CLONE_THREAD, CLONE_THREAD);
      return one(1, &c);
    }
    case Only::Self: {
      const scmp_arg_cmp c = SCMP_A0(SCMP_CMP_EQ, scmp_datum_t(self));
      return one(1, &c);
    }
    case Only::OwnLimitsRead: {
      const scmp_arg_cmp c[2] = {SCMP_A0(SCMP_CMP_EQ, 0), SCMP_A2(SCMP_CMP_EQ, 0)};
      return one(2, c);
    }
    case Only::Options:
    case Only::SpawnerOptions: {
      const scmp_datum_t options[] = {PR_SET_NAME, PR_GET_NAME, PR_GET_DUMPABLE, PR_SET_VMA,
                                      PR_SET_PDEATHSIG, PR_SET_NO_NEW_PRIVS};
      const size_t count = r.only == Only::Options ? 4 : 6;
      for (size_t i = 0; i < count; ++i) {
        const scmp_arg_cmp c = SCMP_A0(SCMP_CMP_EQ, options[i]);
        if (!one(1, &c)) return false;
      }
      return true;
    }
    case Only::TerminalAsks: {
      for (scmp_datum_t request : {scmp_datum_t(TCGETS), scmp_datum_t(TIOCGWINSZ)}) {
        const scmp_arg_cmp c = SCMP_A1(SCMP_CMP_EQ, request);
        if (!one(1, &c)) return false;
      }
      return true;
    }
  }
  return false;
}

// A filter that refuses (EPERM) every call the lists do not name, and clone3 with ENOSYS, so
// that the C library makes its threads through clone, whose flags a filter can read.
const char* load(bool spawner, pid_t self, int log, bool everything) {
  const bool learn = log >= 0;
  scmp_filter_ctx ctx = seccomp_init(learn ? SCMP_ACT_NOTIFY : SCMP_ACT_ERRNO(EPERM));
  if (!ctx) return "the sandbox cannot be made";
  bool ok = true;
  if (!everything) {
    for (const Rule& r : kWorker) ok = ok && add(ctx, r, self);
    if (spawner)
      for (const Rule& r : kSpawner) ok = ok && add(ctx, r, self);
    ok = ok && seccomp_rule_add(ctx, SCMP_ACT_ERRNO(ENOSYS), SCMP_SYS(clone3), 0) == 0;
  }
  if (ok) ok = seccomp_load(ctx) == 0;
  if (ok && learn) g_listener = seccomp_notify_fd(ctx);
  seccomp_release(ctx);
  return ok ? nullptr : "the sandbox cannot be entered";
}

}  // namespace

const std::vector<Allowed>& workerCalls() {
  static const std::vector<Allowed> calls = [] {
    std::vector<Allowed> all;
    for (const Rule& r : kWorker) all.push_back({r.name, r.why});
    return all;
  }();
  return calls;
}

Learning learning() {
  Learning l;
  const char* v = getenv("RASTCORE_SANDBOX_LEARN");
  if (!v || !*v) return l;
  l.on = true;
  std::string file = v;
  if (file.rfind("all:", 0) == 0) {
    l.everything = true;
    file = file.substr(4);
  }
  l.file = file;
  return l;
}

const char* filterSpawner() { return load(true, getpid(), -1, false); }

const char* filterWorker(pid_t self, int log) {
  if (log >= 0) {
    const bool everything = learning().everything;
    std::thread([log, everything] { supervise(log, everything); }).detach();
  }
  return load(false, self, log, log >= 0 && learning().everything);
}

}  // namespace rastcore::sandbox
