#include "rastcore/worker/confine.h"

#include <fcntl.h>
#include <linux/capability.h>
#include <sched.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

namespace rastcore::confine {

namespace {

// Landlock's interface, as the kernel takes it (its newer parts are named here, since the headers
// of an older system lack them; the kernel takes a shorter structure from a program that knows
// less, and refuses what it does not know).
struct RulesetAttr {
  uint64_t handledFs;
  uint64_t handledNet;   // from version 4
  uint64_t scoped;       // from version 6
};
struct PathBeneath {
  uint64_t allowed;
  int32_t parentFd;
} __attribute__((packed));

constexpr uint32_t kCreateRulesetVersion = 1;
constexpr int kRulePathBeneath = 1;

constexpr uint64_t kWriteFile = 1ull << 1, kReadFile = 1ull << 2,
                   kReadDir = 1ull << 3, kRefer = 1ull << 13, kTruncate = 1ull << 14,
                   kIoctlDev = 1ull << 15;
constexpr uint64_t kBindTcp = 1ull << 0, kConnectTcp = 1ull << 1;
constexpr uint64_t kScopeAbstractUnix = 1ull << 0, kScopeSignal = 1ull << 1;

int createRuleset(const RulesetAttr* attr, size_t size, uint32_t flags) {
  return int(syscall(SYS_landlock_create_ruleset, attr, size, flags));
}
int addRule(int ruleset, const PathBeneath* rule) {
  return int(syscall(SYS_landlock_add_rule, ruleset, kRulePathBeneath, rule, 0));
}
int restrictSelf(int ruleset) { return int(syscall(SYS_landlock_restrict_self, ruleset, 0)); }

// Every file right this version knows: none of them is allowed but where a rule says.
uint64_t fileRights(int version) {
  uint64_t all = (1ull << 13) - 1;  // version 1: execute to make links
  if (version >= 2) all |= kRefer;
  if (version >= 3) all |= kTruncate;
  if (version >= 5) all |= kIoctlDev;
  return all;
}

bool writeFile(const char* path, const std::string& text) {
  const int fd = open(path, O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool ok = write(fd, text.data(), text.size()) == ssize_t(text.size());
  close(fd);
  return ok;
}

}  // namespace

bool namespacesWork() {
  const pid_t child = fork();
  if (child < 0) return false;
  if (child == 0) _exit(enterNamespaces().empty() ? 1 : 0);
  int status = 0;
  while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

std::string enterNamespaces() {
  // Root may have a network namespace of its own without a user namespace.
  if (geteuid() == 0 && unshare(CLONE_NEWNET) == 0) return "network";
  const uid_t uid = geteuid();
  const gid_t gid = getegid();
  if (unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0) return "";
  // The user and group stay what they were (files are read as the person's), mapped to themselves.
  if (!writeFile("/proc/self/setgroups", "deny") ||
      !writeFile("/proc/self/uid_map", std::to_string(uid) + " " + std::to_string(uid) + " 1") ||
      !writeFile("/proc/self/gid_map", std::to_string(gid) + " " + std::to_string(gid) + " 1"))
    return "";
  return "user, network";
}

void dropPrivileges(bool inOwnUserNamespace) {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[2] = {};
  syscall(SYS_capget, &header, data);
  // What root keeps to read the person's files by their names (Landlock bounds which); in a user
  // namespace of its own those reach no file of another user anyway.
  uint32_t kept = 0;
  if (!inOwnUserNamespace)
    kept = (1u << CAP_DAC_OVERRIDE | 1u << CAP_DAC_READ_SEARCH) & data[0].effective;
  for (int cap = 0; cap < 64; ++cap)
    if (cap >= 32 || !(kept & (1u << cap))) (void)prctl(PR_CAPBSET_DROP, cap, 0, 0, 0);
  (void)prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_CLEAR_ALL, 0, 0, 0);
  __user_cap_data_struct none[2] = {};
  none[0].effective = none[0].permitted = kept;
  (void)syscall(SYS_capset, &header, none);
  (void)prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0);
  const rlimit noCore{0, 0};
  (void)setrlimit(RLIMIT_CORE, &noCore);
  (void)!chdir("/");
}

int landlockVersion() {
  const int v = createRuleset(nullptr, 0, kCreateRulesetVersion);
  return v > 0 ? v : 0;
}

const char* bindToFiles(const std::vector<CallFile>& files) {
  const int version = landlockVersion();
  if (version == 0) return "this kernel has no Landlock";
  RulesetAttr attr{};
  attr.handledFs = fileRights(version);
  size_t size = sizeof attr.handledFs;
  if (version >= 4) {
    attr.handledNet = kBindTcp | kConnectTcp;  // no rule: no TCP at all
    size = offsetof(RulesetAttr, scoped);
  }
  if (version >= 6) {
    attr.scoped = kScopeAbstractUnix | kScopeSignal;
    size = sizeof attr;
  }
  const int ruleset = createRuleset(&attr, size, 0);
  if (ruleset < 0) return "its Landlock rules cannot be made";
  bool ok = true;
  auto allow = [&](int fd, uint64_t rights) {
    if (!ok || fd < 0) return;
    PathBeneath rule{rights & attr.handledFs, fd};
    ok = addRule(ruleset, &rule) == 0;
  };
  // The system's libraries and data, read (a library may load another as it reads a file); the
  // few files of /etc the C library reads; the processors' count; its own /proc folder; the
  // devices every program takes for granted.
  struct System {
    const char* path;
    uint64_t rights;
  };
  const System system[] = {
      {"/usr", kReadFile | kReadDir},
      {"/etc/ld.so.cache", kReadFile},
      {"/etc/localtime", kReadFile},
      {"/sys/devices/system/cpu", kReadFile | kReadDir},
      {"/proc/self", kReadFile | kReadDir},
      {"/dev/null", kReadFile | kWriteFile},
      {"/dev/urandom", kReadFile},
  };
  for (const System& s : system) {
    const int fd = open(s.path, O_PATH | O_CLOEXEC);
    if (fd < 0) continue;  // not on this machine
    struct stat st {};
    uint64_t rights = s.rights;
    if (fstat(fd, &st) == 0 && !S_ISDIR(st.st_mode)) rights &= kReadFile | kWriteFile;
    allow(fd, rights);
    close(fd);
  }
  for (const CallFile& f : files)
    allow(f.fd, f.writes ? kReadFile | kWriteFile | kTruncate : kReadFile);
  if (ok) ok = restrictSelf(ruleset) == 0;
  close(ruleset);
  return ok ? nullptr : "its Landlock rules cannot be put in force";
}

}  // namespace rastcore::confine
