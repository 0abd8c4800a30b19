// The filter a codec worker runs under. The libraries it calls read files and make pictures; a
// damaged or hostile file that takes one of them over still finds no way to start a program or
// to talk to a network. What is refused, and why the rest stays:
// - execve and execveat (EPERM): no program is started, nor a shell;
// - fork, vfork, and clone without CLONE_THREAD (EPERM); clone3 answers ENOSYS, so that the C
//   library makes its threads through clone, whose flags the filter can read (OpenImageIO and
//   libheif start threads of their own, which must stay possible);
// - socket for any family but AF_UNIX (EACCES), and socketpair likewise: no network connection,
//   no netlink. The worker's own socket was made before and came with its start; a local socket
//   stays, as the C library's name service and logging may open one and fail politely;
// - ptrace and process_vm_readv/writev (EPERM): no reaching into another process;
// - everything else is allowed: files are what the libraries read and write (the front decides
//   which), and memory, threads, time and signals are what any decoder needs.
#include "rastcore/worker/sandbox.h"

#include <linux/sched.h>
#include <seccomp.h>
#include <sys/socket.h>

#include <cerrno>

namespace rastcore {

const char* enterSandbox() {
  scmp_filter_ctx ctx = seccomp_init(SCMP_ACT_ALLOW);
  if (!ctx) return "the sandbox cannot be made";
  bool ok = true;
  auto deny = [&](int err, int call, unsigned count = 0, scmp_arg_cmp cmp = {}) {
    if (!ok) return;
    ok = (count ? seccomp_rule_add(ctx, SCMP_ACT_ERRNO(err), call, 1, cmp)
                : seccomp_rule_add(ctx, SCMP_ACT_ERRNO(err), call, 0)) == 0;
  };
  deny(EPERM, SCMP_SYS(execve));
  deny(EPERM, SCMP_SYS(execveat));
  deny(EPERM, SCMP_SYS(fork));
  deny(EPERM, SCMP_SYS(vfork));
  deny(EPERM, SCMP_SYS(clone), 1, SCMP_A0(SCMP_CMP_MASKED_EQ, CLONE_THREAD, 0));
  deny(ENOSYS, SCMP_SYS(clone3));
  deny(EACCES, SCMP_SYS(socket), 1, SCMP_A0(SCMP_CMP_NE, AF_UNIX));
  deny(EACCES, SCMP_SYS(socketpair), 1, SCMP_A0(SCMP_CMP_NE, AF_UNIX));
  deny(EPERM, SCMP_SYS(ptrace));
  deny(EPERM, SCMP_SYS(process_vm_readv));
  deny(EPERM, SCMP_SYS(process_vm_writev));
  if (ok) ok = seccomp_load(ctx) == 0;
  seccomp_release(ctx);
  return ok ? nullptr : "the sandbox cannot be entered";
}

}  // namespace rastcore
