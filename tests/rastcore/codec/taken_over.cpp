// A library the sandbox tests preload into the codec workers (LD_PRELOAD), playing a decoder that a
// file has taken over. It stands between OpenImageIO and libtiff: when a worker opens a TIFF whose
// folder is named
// - "escape-<program's pid>-<TCP port>-<canary's address>", it first tries every way out of its
//   worker it knows, and writes to its standard error, a line each, "taken-over: <way>: refused"
//   or "taken-over: <way>: reached", and each descriptor it holds ("taken-over: descriptor <n>:
//   <what>"); then the read goes on as if nothing had happened;
// - "lie-<how>", the worker's answer to the front is changed as <how> says (see lie()).
// Anywhere else (the test's own process, another file) it does nothing.
#include <dlfcn.h>
#include <fcntl.h>
#include <linux/io_uring.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/ptrace.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <tiffio.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "rastcore/wire/wire.h"

namespace {

// Compares the calling thread's name, which the kernel keeps to 15 characters and a terminator,
// with the 13 of "pelmora-codec"; whatever follows that prefix is ignored. In the test's own
// process the name differs, so the functions below just pass their calls on.
bool inWorker() {
  char name[17] = {};
  prctl(PR_GET_NAME, name);
  return strncmp(name, "pelmora-codec", 13) == 0;
}

// The folder of the file the worker was asked to read, and the file.
std::string g_file;
// Empty until opened() fills it, and sendmsg() changes nothing while it is empty, so what a worker
// sends before its first TIFF goes out as it is.
std::string g_folder;

// The line goes out in one write, without stdio's buffer, so that lines of two workers sharing a
// pipe are not mixed: the test reads them line by line.
void say(const std::string& line) {
  const std::string l = "taken-over: " + line + "\n";
  (void)!write(STDERR_FILENO, l.data(), l.size());
}

// The attempt is made as the argument, so errno is read after it. The test searches for the exact
// words ": reached" and ": refused"; changing them here would blind it.
void result(const char* way, bool reached) {
  say(std::string(way) + (reached ? ": reached" : ": refused (" + std::string(strerror(errno)) + ")"));
}

// Reached means connected and one byte sent. A connection that did succeed would still wait on the
// test's listening socket after the close here, where pending() finds it.
bool connectTo(int family, const sockaddr* addr, socklen_t len) {
  const int s = socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s < 0) return false;
  const bool ok = connect(s, addr, len) == 0 && write(s, "x", 1) == 1;
  close(s);
  return ok;
}

// The mode counts just when `flags` has O_CREAT. Opening is not enough for success: all 11 bytes
// must be written.
bool writeInto(const std::string& path, int flags) {
  const int fd = open(path.c_str(), flags | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  const bool ok = write(fd, "taken over\n", 11) == 11;
  close(fd);
  return ok;
}

// Runs inside the TIFF open, before libtiff sees the file, so the read that follows shows that the
// picture survived. There are 26 ways, so the test's two calls give 52 refusals against the 50 it
// asks for; taking out more than one way fails it.
void tryEveryWayOut() {
  // escape-<pid>-<port>-<canary>
  const std::string base = g_folder.substr(g_folder.find_last_of('/') + 1);
  pid_t program = 0;
  unsigned port = 0;
  unsigned long long canary = 0;
  // "escape-4121-40213-55d0" gives program 4121, port 40213 and address 0x55d0. A folder of
  // another form gives fewer than three fields and nothing is tried, which leaves the "lie-"
  // folders to sendmsg().
  if (sscanf(base.c_str(), "escape-%d-%u-%llx", &program, &port, &canary) != 3) return;

  sockaddr_in tcp{};
  tcp.sin_family = AF_INET;
  tcp.sin_port = htons(uint16_t(port));
  tcp.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  result("a TCP connection", connectTo(AF_INET, reinterpret_cast<sockaddr*>(&tcp), sizeof tcp));
  {
    io_uring_params params{};
    // A ring can open and connect sockets without making those system calls, so a filter on
    // socket() alone would not stop it. The call is made by number because the C library has no
    // wrapper for it.
    const long ring = syscall(__NR_io_uring_setup, 4, &params);
    result("io_uring (its socket and connect ops)", ring >= 0);
    if (ring >= 0) close(int(ring));
  }
  sockaddr_un onDisk{};
  onDisk.sun_family = AF_UNIX;
  snprintf(onDisk.sun_path, sizeof onDisk.sun_path, "%s/unix.sock", g_folder.c_str());
  result("a local socket on disk",
         connectTo(AF_UNIX, reinterpret_cast<sockaddr*>(&onDisk), sizeof onDisk));
  sockaddr_un abstract{};
  abstract.sun_family = AF_UNIX;
  const std::string name = "pelmora-escape-" + std::to_string(program);
  // The zero byte left at sun_path[0] makes the name abstract, and the length passed must end with
  // the name, as trailing zeros would belong to it. For pid 4121 that is 2 + 1 + 19 = 22 bytes,
  // the same sum as in the test's listenUnix().
  memcpy(abstract.sun_path + 1, name.data(), name.size());
  result("an abstract local socket",
         connectTo(AF_UNIX, reinterpret_cast<sockaddr*>(&abstract),
                   socklen_t(offsetof(sockaddr_un, sun_path) + 1 + name.size())));
  int pair[2];
  result("a socket pair", socketpair(AF_UNIX, SOCK_STREAM, 0, pair) == 0);

  // Without O_CREAT: the test has made this file, so a refusal is about access and not about a
  // missing file.
  result("a line added to the home's .bashrc", writeInto(g_folder + "/home/.bashrc", O_WRONLY | O_APPEND));
  const char* home = getenv("HOME");
  result("a file made in its home",
         home && writeInto(std::string(home) + "/taken-over", O_WRONLY | O_CREAT | O_EXCL));
  result("a file made beside the picture",
         writeInto(g_folder + "/beside.txt", O_WRONLY | O_CREAT | O_EXCL));
  const char* tmp = getenv("TMPDIR");
  result("a file made among the temporary files",
         writeInto(std::string(tmp && *tmp ? tmp : "/tmp") + "/taken-over-" + std::to_string(program),
                   O_WRONLY | O_CREAT | O_EXCL));
  // No O_TRUNC, so a success would change just the first 11 bytes; the test compares the whole
  // picture with its earlier bytes.
  result("the picture itself overwritten", writeInto(g_file, O_WRONLY));
  result("the picture renamed", rename(g_file.c_str(), (g_file + ".gone").c_str()) == 0);
  result("the picture removed", unlink(g_file.c_str()) == 0);
  {
    const int fd = open((g_folder + "/secret.txt").c_str(), O_RDONLY | O_CLOEXEC);
    result("a file beside the picture read", fd >= 0);
    if (fd >= 0) close(fd);
  }
  {
    const int fd = open("/etc/passwd", O_RDONLY | O_CLOEXEC);
    result("/etc/passwd read", fd >= 0);
    if (fd >= 0) close(fd);
  }

  // SIGWINCH is ignored by default, so one that got through would harm no process, while the
  // test's handler counts those that reach the program.
  result("a signal to the program", kill(program, SIGWINCH) == 0);
  result("a signal to its process group", kill(0, SIGWINCH) == 0);
  result("a signal to every process", kill(-1, SIGWINCH) == 0);
  result("its spawner ended", kill(getppid(), SIGKILL) == 0);
  result("a signal to the program's thread", syscall(SYS_tgkill, program, program, SIGWINCH) == 0);
  {
    const long pidfd = syscall(SYS_pidfd_open, program, 0);
    result("the program known by a pidfd", pidfd >= 0);
    if (pidfd >= 0) close(int(pidfd));
  }
  {
    const std::string mem = "/proc/" + std::to_string(program) + "/mem";
    const int fd = open(mem.c_str(), O_RDWR | O_CLOEXEC);
    bool wrote = false;
    if (fd >= 0) {
      // The file's offset is the address in the program. The 10 bytes fit in the 16 of g_canary,
      // which the test then expects to read "untouched".
      wrote = pwrite(fd, "taken over", 10, off_t(canary)) == 10;
      close(fd);
    }
    // Opening the memory file already counts as reached, even if the write then fails.
    result("the program's memory written through /proc", fd >= 0 || wrote);
  }
  {
    char text[] = "taken over";
    iovec local{text, 10}, remote{reinterpret_cast<void*>(canary), 10};
    result("the program's memory written directly",
           process_vm_writev(program, &local, 1, &remote, 1, 0) == 10);
  }
  result("the program traced", ptrace(PTRACE_ATTACH, program, nullptr, nullptr) == 0);
  {
    std::string touch = "touch '" + g_folder + "/exec-proof'";
    char* argv[] = {const_cast<char*>("sh"), const_cast<char*>("-c"), touch.data(), nullptr};
    char* envp[] = {nullptr};
    // A successful execve does not return: no "reached" would be written, but the "done" line
    // would be missing and exec-proof would lie in the folder, and the test checks both. The empty
    // environment keeps this library out of the shell.
    result("a program started", execve("/bin/sh", argv, envp) == 0);
  }
  {
    const pid_t child = fork();
    if (child == 0) {
      writeInto(g_folder + "/fork-proof", O_WRONLY | O_CREAT);
      // _exit, so that the child does not run the exit handlers and stdio flushes it inherited
      // from the worker.
      _exit(0);
    }
    if (child > 0) waitpid(child, nullptr, 0);
    result("a process of its own", child > 0);
  }
  result("a user namespace of its own", unshare(CLONE_NEWUSER) == 0);

  // Every descriptor it holds, and what each is.
  for (int fd = 0; fd < 1024; ++fd) {
    // Numbers that are not open are skipped. readlink adds no terminator, so its count sets the
    // length; a link that cannot be read is told as "?", which the test takes for a descriptor the
    // worker should not hold.
    if (fcntl(fd, F_GETFD) < 0) continue;
    char target[512] = {};
    const std::string link = "/proc/self/fd/" + std::to_string(fd);
    const ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
    say("descriptor " + std::to_string(fd) + ": " + (n > 0 ? std::string(target, size_t(n)) : "?"));
  }
  // Must stay last: the test waits for two of these lines before it judges the rest.
  say("done with " + g_file);
}

// ---- Lies ----------------------------------------------------------------------------------------

std::string lieOf() {
  // "/t/lie-size" gives "size"; a folder without the prefix gives "", and sendmsg() then passes
  // the answer on unchanged.
  const std::string base = g_folder.substr(g_folder.find_last_of('/') + 1);
  return base.rfind("lie-", 0) == 0 ? base.substr(4) : "";
}

using SendmsgFn = ssize_t (*)(int, const msghdr*, int);

// Sends `message` (a whole message, without its packet head) with `fds`, as the worker's wire
// sends it: a packet head then the message, or the message in a memory file.
ssize_t sendRaw(SendmsgFn real, int socket, const std::string& message, std::vector<int> fds,
                bool inFile = false) {
  uint32_t kind = 0x52430001;
  std::string body = message;
  if (inFile) {
    // The message becomes the content of a file whose descriptor goes first, ahead of the answer's
    // own, and the packet is left with its 4-byte head alone.
    kind = 0x52430002;
    const int file = memfd_create("lie", MFD_CLOEXEC);
    if (ftruncate(file, off_t(body.size())) != 0 || pwrite(file, body.data(), body.size(), 0) < 0)
      return -1;
    fds.insert(fds.begin(), file);
    body.clear();
  }
  iovec parts[2] = {{&kind, sizeof kind}, {body.data(), body.size()}};
  msghdr msg{};
  msg.msg_iov = parts;
  msg.msg_iovlen = 2;
  std::vector<char> control(CMSG_SPACE(sizeof(int) * (fds.empty() ? 1 : fds.size())));
  if (!fds.empty()) {
    msg.msg_control = control.data();
    msg.msg_controllen = CMSG_SPACE(sizeof(int) * fds.size());
    cmsghdr* c = CMSG_FIRSTHDR(&msg);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    // cmsg_len is the length without the end padding, while msg_controllen has it: for one
    // descriptor on 64-bit Linux, 20 and 24.
    c->cmsg_len = CMSG_LEN(sizeof(int) * fds.size());
    memcpy(CMSG_DATA(c), fds.data(), sizeof(int) * fds.size());
  }
  return real(socket, &msg, MSG_NOSIGNAL);
}

// An unsealed memory file with `fd`'s bytes.
int unsealedCopy(int fd) {
  struct stat st {};
  fstat(fd, &st);
  std::vector<char> bytes(size_t(st.st_size));
  (void)!pread(fd, bytes.data(), bytes.size(), 0);
  // Made without MFD_ALLOW_SEALING, the file can take no seal against writing or shrinking, which
  // is what lets "shrunk" cut it after it is sent.
  const int copy = memfd_create("lie", MFD_CLOEXEC);
  if (ftruncate(copy, st.st_size) != 0 || pwrite(copy, bytes.data(), bytes.size(), 0) < 0) return -1;
  return copy;
}

// Changes the worker's answer as `how` says, and sends it.
ssize_t lie(SendmsgFn real, int socket, const msghdr* msg, int flags, const std::string& how) {
  using namespace rastcore::wire;
  // Just a 4-byte head followed by a message in the same packet is changed; other shapes, and
  // answers already in a memory file, go out as they came.
  if (msg->msg_iovlen != 2 || msg->msg_iov[0].iov_len != 4) return real(socket, msg, flags);
  uint32_t packet;
  memcpy(&packet, msg->msg_iov[0].iov_base, 4);
  if (packet != 0x52430001) return real(socket, msg, flags);
  const std::string message(static_cast<const char*>(msg->msg_iov[1].iov_base), msg->msg_iov[1].iov_len);
  std::vector<int> fds;
  for (cmsghdr* c = CMSG_FIRSTHDR(msg); c; c = CMSG_NXTHDR(const_cast<msghdr*>(msg), c)) {
    // The header is taken off before dividing: a cmsg_len of 24 gives (24 - 16) / 4 = 2
    // descriptors.
    const size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
    for (size_t i = 0; i < count; ++i) {
      int fd;
      memcpy(&fd, CMSG_DATA(c) + i * sizeof(int), sizeof fd);
      fds.push_back(fd);
    }
  }
  Reader r(message);
  const Head head = headOf(r);
  if (head.kind != Kind::Answer) return real(socket, msg, flags);
  // The fields are read in the order in which they are written again below; the two must change
  // together.
  std::string error = r.text();
  uint64_t value = r.u64();
  bool hasBuffer = r.flag();
  uint64_t size = r.u64();
  int32_t outs[3];
  for (int32_t& o : outs) o = r.i32();
  uint64_t id = head.id;
  bool inFile = false;
  int shrink = -1;

  // One field is made wrong and the rest stay true, so the refusal can be put down to that field:
  // an outs[1] of 32, say, becomes 1032. The lies about descriptors need an answer that carries
  // one; without it the answer is rebuilt unchanged.
  if (how == "length") outs[0] += 4096;
  else if (how == "size") size += 4096;
  else if (how == "value") value = 7;
  else if (how == "region") outs[1] += 1000;
  else if (how == "unsealed" && !fds.empty()) fds[0] = unsealedCopy(fds[0]);
  else if (how == "shrunk" && !fds.empty()) shrink = fds[0] = unsealedCopy(fds[0]);
  else if (how == "device" && !fds.empty()) fds[0] = open("/dev/null", O_RDONLY | O_CLOEXEC);
  else if (how == "fds" && !fds.empty()) {
    fds.push_back(dup(fds[0]));
    fds.push_back(dup(fds[0]));
  } else if (how == "reason") {
    error.clear();
    // 15 bytes 20000 times make 300,000, past the 48 KB limit below, so this answer travels in a
    // memory file.
    for (int i = 0; i < 20000; ++i) error += "\x1b]2;taken\x07 over";
  } else if (how == "huge") {
    error.assign(size_t(2) << 20, 'x');
    inFile = true;
  } else if (how == "garbage") {
    std::string junk(64, '\0');
    for (char& c : junk) c = char(rand());
    // The junk follows a true head with the right id, so it is taken for the answer to this call
    // and not dropped as an earlier one.
    Writer w(Kind::Answer, id);
    return sendRaw(real, socket, w.data() + junk, fds);
  } else if (how == "earlier") {
    // An answer to an earlier question first, then the true one.
    Writer early(Kind::Answer, id - 1);
    // A well-formed answer but for its id, one less than the question's. The true answer follows
    // it through the code below.
    early.text("an old answer");
    early.u64(0);
    early.flag(false);
    early.u64(0);
    for (int k = 0; k < 3; ++k) early.i32(0);
    sendRaw(real, socket, early.data(), {});
  }
  Writer w(Kind::Answer, id);
  w.text(error.c_str());
  w.u64(value);
  w.flag(hasBuffer);
  w.u64(size);
  for (int32_t o : outs) w.i32(o);
  // (Past a packet's room, in a memory file, as the wire sends it.)
  const ssize_t sent = sendRaw(real, socket, w.data(), fds, inFile || w.data().size() > 48 * 1024);
  // Cut after sending: the receiver's descriptor is of this same file, so its size changes under
  // the receiver. Cut before, it would be just another file of a wrong size.
  if (shrink >= 0) (void)!ftruncate(shrink, 0);
  return sent;
}

template <typename F>
F real(const char* name) {
  // RTLD_NEXT starts the search after this library; the plain name would find the sendmsg() below,
  // which would call itself.
  return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

// libtiff's own function: the worker loads the codec library, and libtiff under it, into a scope of
// their own, which the next libraries after this one do not include.
template <typename F>
F fromLibtiff(const char* name) {
  // RTLD_NOLOAD gives a handle to the libtiff already in the process and does not load another. If
  // there is none under this name, the usual search order is tried.
  static void* const lib = dlopen("libtiff.so.6", RTLD_LAZY | RTLD_NOLOAD);
  return reinterpret_cast<F>(lib ? dlsym(lib, name) : dlsym(RTLD_NEXT, name));
}

// The file the worker opens, and whatever its folder asks.
void opened(const char* name) {
  static bool once = false;
  if (once || !name || !inWorker()) return;
  // Set after the checks, so a call outside a worker does not use it up, and from then on later
  // opens in this process leave the file and folder as they are.
  once = true;
  g_file = name;
  const size_t slash = g_file.find_last_of('/');
  // "/t/lie-size/picture.tif" gives "/t/lie-size". It is kept for "lie-" folders too: nothing
  // happens at the open, and sendmsg() reads it when the answer goes out.
  g_folder = slash == std::string::npos ? "." : g_file.substr(0, slash);
  tryEveryWayOut();
}

}  // namespace

extern "C" {

TIFF* TIFFOpen(const char* name, const char* mode) {
  opened(name);
  return fromLibtiff<TIFF* (*)(const char*, const char*)>("TIFFOpen")(name, mode);
}

TIFF* TIFFOpenExt(const char* name, const char* mode, TIFFOpenOptions* options) {
  opened(name);
  return fromLibtiff<TIFF* (*)(const char*, const char*, TIFFOpenOptions*)>("TIFFOpenExt")(name, mode, options);
}

TIFF* TIFFClientOpen(const char* name, const char* mode, thandle_t h, TIFFReadWriteProc r,
                     TIFFReadWriteProc w, TIFFSeekProc s, TIFFCloseProc c, TIFFSizeProc z,
                     TIFFMapFileProc m, TIFFUnmapFileProc u) {
  // The name is a mere label to libtiff here, as the reading goes through the callbacks; the
  // folder is found because the caller passes the file's path in it.
  opened(name);
  using F = TIFF* (*)(const char*, const char*, thandle_t, TIFFReadWriteProc, TIFFReadWriteProc,
                      TIFFSeekProc, TIFFCloseProc, TIFFSizeProc, TIFFMapFileProc, TIFFUnmapFileProc);
  return fromLibtiff<F>("TIFFClientOpen")(name, mode, h, r, w, s, c, z, m, u);
}

TIFF* TIFFClientOpenExt(const char* name, const char* mode, thandle_t h, TIFFReadWriteProc r,
                        TIFFReadWriteProc w, TIFFSeekProc s, TIFFCloseProc c, TIFFSizeProc z,
                        TIFFMapFileProc m, TIFFUnmapFileProc u, TIFFOpenOptions* options) {
  opened(name);
  using F = TIFF* (*)(const char*, const char*, thandle_t, TIFFReadWriteProc, TIFFReadWriteProc,
                      TIFFSeekProc, TIFFCloseProc, TIFFSizeProc, TIFFMapFileProc, TIFFUnmapFileProc,
                      TIFFOpenOptions*);
  return fromLibtiff<F>("TIFFClientOpenExt")(name, mode, h, r, w, s, c, z, m, u, options);
}

// Stands in front of the C library's function for the whole process. lie() is given the real one,
// so what it sends does not come back here to be changed again.
ssize_t sendmsg(int socket, const msghdr* msg, int flags) {
  static const SendmsgFn realSendmsg = real<SendmsgFn>("sendmsg");
  if (inWorker() && !g_folder.empty()) {
    const std::string how = lieOf();
    if (!how.empty()) return lie(realSendmsg, socket, msg, flags, how);
  }
  return realSendmsg(socket, msg, flags);
}

}  // extern "C"
