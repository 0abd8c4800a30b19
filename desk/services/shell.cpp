#include "desk/services/shell.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <vector>

#include "desk/descriptors.h"
#include "desk/detail/codec.h"
#include "desk/log.h"
#include "desk/services/folders.h"
#include "desk/window/thread.h"

namespace desk {

namespace {

DWORD fromErrno(int e) {
  switch (e) {
    case 0: return ERROR_SUCCESS;
    case ENOENT: return ERROR_FILE_NOT_FOUND;
    case ENOTDIR: return ERROR_PATH_NOT_FOUND;
    case EACCES:
    case EPERM:
    case EROFS: return ERROR_ACCESS_DENIED;
    case ENOMEM: return ERROR_NOT_ENOUGH_MEMORY;
    case EXDEV: return ERROR_NOT_SAME_DEVICE;
    case EEXIST: return ERROR_ALREADY_EXISTS;
    default: return ERROR_INVALID_PARAMETER;
  }
}

bool fail(std::string* error, DWORD code, const std::string& text) {
  SetLastError(code);
  if (error) *error = text;
  return false;
}

std::string absolutePath(const std::string& path) {
  if (!path.empty() && path[0] == '/') return path;
  char cwd[4096];
  if (getcwd(cwd, sizeof cwd) == nullptr) return std::string();
  return std::string(cwd) + "/" + path;
}

// The parent folder of an absolute path without a trailing "/".
std::string parentOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos || slash == 0) return "/";
  return path.substr(0, slash);
}

// A folder of the trash (made with 0700 when missing), refused when it is a link or not a folder
// (ENOTDIR), or not the user's (EACCES).
bool trashFolder(const std::string& path) {
  if (mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) return false;
  struct stat st;
  if (lstat(path.c_str(), &st) != 0) return false;
  if (!S_ISDIR(st.st_mode)) {
    errno = ENOTDIR;
    return false;
  }
  if (st.st_uid != getuid()) {
    errno = EACCES;
    return false;
  }
  return true;
}

bool trashFolders(const std::string& trash) {
  return trashFolder(trash) && trashFolder(trash + "/files") && trashFolder(trash + "/info");
}

// The path with its links followed, or the path itself when that cannot be read.
std::string resolvedPath(const std::string& path) {
  char* resolved = realpath(path.c_str(), nullptr);
  if (resolved == nullptr) return path;
  std::string out = resolved;
  std::free(resolved);
  return out;
}

// The mount top: walk up while the device stays the same (the path itself when it is a mount
// point). Only where the mount table cannot be read: a bind mount of the same device is not told
// apart this way.
std::string topFolderByDevice(const std::string& path, dev_t device) {
  std::string top = path;
  for (;;) {
    if (top == "/") return top;
    const std::string up = parentOf(top);
    struct stat st;
    if (stat(up.c_str(), &st) != 0 || st.st_dev != device) return top;
    top = up;
  }
}

struct MountEntry {
  uint64_t id = 0;
  std::string point;
};

// The mount table's fields escape a blank, tab, newline and backslash as three octal digits.
std::string unescapeMountField(const std::string& field) {
  std::string out;
  for (size_t i = 0; i < field.size(); ++i) {
    const auto octal = [&](size_t k, char top) { return field[k] >= '0' && field[k] <= top; };
    if (field[i] == '\\' && i + 3 < field.size() && octal(i + 1, '3') && octal(i + 2, '7') &&
        octal(i + 3, '7')) {
      out.push_back(static_cast<char>((field[i + 1] - '0') * 64 + (field[i + 2] - '0') * 8 +
                                      (field[i + 3] - '0')));
      i += 3;
    } else {
      out.push_back(field[i]);
    }
  }
  return out;
}

// This process's mounts, in the order of the mount table (a later mount covers an earlier one at
// the same point); empty when the table cannot be read.
std::vector<MountEntry> readMounts() {
  std::vector<MountEntry> mounts;
  const int fd = open("/proc/self/mountinfo", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return mounts;
  std::string text;
  char buffer[8192];
  ssize_t n;
  while ((n = read(fd, buffer, sizeof buffer)) > 0 || (n < 0 && errno == EINTR)) {
    if (n > 0) text.append(buffer, static_cast<size_t>(n));
  }
  close(fd);
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    // "id parent major:minor root mount-point options ..."
    std::vector<std::string> fields;
    size_t i = start;
    while (i < end && fields.size() < 5) {
      const size_t blank = std::min(text.find(' ', i), end);
      fields.push_back(text.substr(i, blank - i));
      i = blank + 1;
    }
    if (fields.size() == 5) {
      MountEntry entry;
      entry.id = std::strtoull(fields[0].c_str(), nullptr, 10);
      entry.point = unescapeMountField(fields[4]);
      mounts.push_back(std::move(entry));
    }
    start = end + 1;
  }
  return mounts;
}

// The mount `path` lies on (for a mount point, the mount on it; a link is not followed): the
// kernel's mount id where it tells it, else the longest mount point that holds the path, which
// must then be free of links. False when the table does not name it.
bool mountOf(const std::vector<MountEntry>& mounts, const std::string& path, MountEntry& found) {
  struct statx sx {};
  const int flags = AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT;
  if (statx(AT_FDCWD, path.c_str(), flags, STATX_MNT_ID, &sx) == 0 &&
      (sx.stx_mask & STATX_MNT_ID) != 0) {
    for (auto it = mounts.rbegin(); it != mounts.rend(); ++it) {
      if (it->id == sx.stx_mnt_id) {
        found = *it;
        return true;
      }
    }
  }
  const MountEntry* best = nullptr;
  for (const MountEntry& m : mounts) {
    const bool holds = m.point == "/" || path == m.point ||
                       (path.size() > m.point.size() && path[m.point.size()] == '/' &&
                        path.compare(0, m.point.size(), m.point) == 0);
    if (holds && (best == nullptr || m.point.size() >= best->point.size())) best = &m;
  }
  if (best == nullptr) return false;
  found = *best;
  return true;
}

// Percent-encodes a path for the info file (everything but unreserved characters and "/").
std::string encodePath(const std::string& path) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : path) {
    if (isalnum(c) || c == '/' || c == '-' || c == '_' || c == '.' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

constexpr char kInfoSuffix[] = ".trashinfo";

// The `n`th name an item may take in the trash: its own, then "photo.2.jpg", "photo.3.jpg", ...
// Its info file is the name followed by ".trashinfo", which must fit the file system's longest
// name (`nameMax`): a longer name is cut short before its number and extension, never inside a
// character (its info file keeps the whole original path).
std::string trashName(const std::string& name, int n, size_t nameMax) {
  const size_t limit = nameMax > sizeof kInfoSuffix ? nameMax - (sizeof kInfoSuffix - 1) : 1;
  const size_t dot = name.rfind('.');
  std::string stem = name, extension;
  if (dot != std::string::npos && dot != 0) {
    stem = name.substr(0, dot);
    extension = name.substr(dot);
  }
  std::string number;
  if (n != 1) number.append(".").append(std::to_string(n));
  if (stem.size() + number.size() + extension.size() <= limit) return stem + number + extension;
  // An extension that leaves the name little room is part of what is cut.
  if (number.size() + extension.size() > limit / 2) {
    stem = name;
    extension.clear();
  }
  size_t keep = limit - number.size() - extension.size();
  while (keep > 0 && (static_cast<unsigned char>(stem[keep]) & 0xC0) == 0x80) --keep;
  return stem.substr(0, keep) + number + extension;
}

// Why an item cannot go to the trash, in a person's words, from the system's error number.
std::string trashCause(int e) {
  switch (e) {
    case ENOENT:
    case ENOTDIR: return "it is no longer there.";
    case ENAMETOOLONG: return "its path is longer than the system allows.";
    case EACCES:
    case EPERM: return "you do not have permission to move it.";
    case EROFS: return "it is on a read-only drive.";
    case ENOSPC:
    case EDQUOT: return "there is no room left on its drive.";
    case EBUSY: return "it is in use.";
    case ELOOP: return "a link on its path leads round in a circle.";
    case EXDEV: return "it cannot be moved from its drive into the trash.";
    default: {
      std::string text = std::strerror(e);
      if (!text.empty()) {
        text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
      }
      return "the system says: " + text + ".";
    }
  }
}

class RenamingTrashMover final : public TrashMover {
 public:
  int move(const std::string& from, const std::string& to) override {
    return rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
  }
};

std::mutex& trashMoverMutex() {
  static std::mutex m;
  return m;
}

std::shared_ptr<TrashMover>& trashMoverSlot() {
  static auto* slot = new std::shared_ptr<TrashMover>(std::make_shared<RenamingTrashMover>());
  return *slot;
}

std::mutex& launcherMutex() {
  static std::mutex m;
  return m;
}

class RealLauncher final : public Launcher {
 public:
  DWORD launch(const LaunchRequest& request) override {
    if (request.argv.empty() || request.argv[0].empty()) return ERROR_INVALID_PARAMETER;
    const std::string program = findProgram(request.argv[0]);
    if (program.empty()) {
      logFormat(2, "launcher: %s not found", request.argv[0].c_str());
      return ERROR_FILE_NOT_FOUND;
    }
    if (access(program.c_str(), X_OK) != 0) return ERROR_ACCESS_DENIED;
    // Everything the children need is made before the fork: after it they only call
    // async-signal-safe functions.
    std::vector<char*> argv;
    for (const std::string& a : request.argv) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    const char* folder = request.workingFolder.empty() ? nullptr : request.workingFolder.c_str();
    const int limit = descriptorLimit();
    int report[2];
    if (pipe2(report, O_CLOEXEC) != 0) return fromErrno(errno);
    const pid_t child = fork();
    if (child < 0) {
      const int e = errno;
      close(report[0]);
      close(report[1]);
      return fromErrno(e);
    }
    if (child == 0) {
      // The intermediate child: start the program and leave, so init adopts it.
      close(report[0]);
      const pid_t grandchild = fork();
      if (grandchild == 0) {
        setsid();
        // The program gets its standard streams and nothing else of ours (the report pipe
        // closes with the exec).
        closeDescriptorsFrom(3, report[1], limit);
        int e = 0;
        if (folder && chdir(folder) != 0) {
          e = errno;
        } else {
          execv(program.c_str(), argv.data());
          e = errno;
        }
        (void)!write(report[1], &e, sizeof e);
        _exit(127);
      }
      if (grandchild < 0) {
        const int e = errno;
        (void)!write(report[1], &e, sizeof e);
      }
      _exit(0);
    }
    close(report[1]);
    int status = 0;
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    // The pipe closes at the exec (or with the grandchild); an error number arrives otherwise.
    int e = 0;
    ssize_t n;
    while ((n = read(report[0], &e, sizeof e)) < 0 && errno == EINTR) {
    }
    close(report[0]);
    if (n == sizeof e && e != 0) {
      logFormat(2, "launcher: cannot start %s: %s", program.c_str(), std::strerror(e));
      return e == ENOENT && folder ? ERROR_PATH_NOT_FOUND : fromErrno(e);
    }
    return ERROR_SUCCESS;
  }

 private:
  static std::string findProgram(const std::string& name) {
    if (name.find('/') != std::string::npos) {
      return access(name.c_str(), F_OK) == 0 ? name : std::string();
    }
    const char* pathVariable = std::getenv("PATH");
    const std::string path = pathVariable ? pathVariable : "/usr/local/bin:/usr/bin:/bin";
    size_t start = 0;
    while (start <= path.size()) {
      size_t end = path.find(':', start);
      if (end == std::string::npos) end = path.size();
      const std::string folder = end > start ? path.substr(start, end - start) : ".";
      const std::string candidate = folder + "/" + name;
      struct stat st;
      if (stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
          access(candidate.c_str(), X_OK) == 0) {
        return candidate;
      }
      start = end + 1;
    }
    return std::string();
  }
};

std::shared_ptr<Launcher>& launcherSlot() {
  static std::shared_ptr<Launcher> slot = std::make_shared<RealLauncher>();
  return slot;
}

// Splits parameters at blanks; double quotes group, a backslash before a quote escapes it.
std::vector<std::string> splitParameters(const std::string& text) {
  std::vector<std::string> out;
  std::string current;
  bool inWord = false, quoted = false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '\\' && i + 1 < text.size() && text[i + 1] == '"') {
      current.push_back('"');
      inWord = true;
      ++i;
    } else if (c == '"') {
      quoted = !quoted;
      inWord = true;
    } else if ((c == ' ' || c == '\t') && !quoted) {
      if (inWord) out.push_back(current);
      current.clear();
      inWord = false;
    } else {
      current.push_back(c);
      inWord = true;
    }
  }
  if (inWord) out.push_back(current);
  return out;
}

bool isUrl(const std::string& text) {
  const size_t colon = text.find(':');
  if (colon == std::string::npos || colon < 2) return false;
  for (size_t i = 0; i < colon; ++i) {
    const char c = text[i];
    if (!isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') return false;
  }
  return true;
}

// The shared work of ShellExecute and ShellExecuteEx: 0 or a system error code.
DWORD execute(const std::string& verb, const std::string& file, const std::string& parameters,
              const std::string& folder) {
  if (file.empty()) return ERROR_FILE_NOT_FOUND;
  if (!folder.empty()) {
    struct stat st;
    if (stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return ERROR_PATH_NOT_FOUND;
  }
  LaunchRequest request;
  request.workingFolder = folder;
  const bool url = isUrl(file) && file[0] != '/';
  struct stat st;
  const bool exists = url || stat(file.c_str(), &st) == 0;
  if (verb.empty() || verb == "open") {
    if (!parameters.empty()) {
      request.argv.push_back(file);
      for (std::string& p : splitParameters(parameters)) request.argv.push_back(std::move(p));
    } else {
      if (!exists) return ERROR_FILE_NOT_FOUND;
      request.argv = {"xdg-open", file};
    }
  } else if (verb == "explore") {
    if (!exists || url) return ERROR_FILE_NOT_FOUND;
    if (!S_ISDIR(st.st_mode)) return ERROR_FILE_NOT_FOUND;
    request.argv = {"xdg-open", file};
  } else {
    return ERROR_NO_ASSOCIATION;
  }
  return currentLauncher()->launch(request);
}

int smallError(DWORD code) {
  switch (code) {
    case ERROR_FILE_NOT_FOUND: return SE_ERR_FNF;
    case ERROR_PATH_NOT_FOUND: return SE_ERR_PNF;
    case ERROR_ACCESS_DENIED: return SE_ERR_ACCESSDENIED;
    case ERROR_NOT_ENOUGH_MEMORY: return SE_ERR_OOM;
    case ERROR_NO_ASSOCIATION: return SE_ERR_NOASSOC;
    default: return SE_ERR_FNF;
  }
}

std::string narrow(const char16_t* text) { return detail::utf16ToUtf8(detail::wideView(text)); }

}  // namespace

bool moveToTrash(const std::string& given, std::string* error) {
  std::string path = absolutePath(given);
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  const std::string name = path.substr(path.rfind('/') + 1);
  if (given.empty() || path.empty() || name.empty() || name == "." || name == "..") {
    return fail(error, ERROR_INVALID_PARAMETER, "it cannot go to the trash.");
  }
  struct stat item;
  if (lstat(path.c_str(), &item) != 0) {
    const int e = errno;
    return fail(error, fromErrno(e),
                e == EACCES ? "you do not have permission to open the folder it is in."
                            : trashCause(e));
  }
  // The folder it is in, free of links: the mount it lies on is read from it.
  char* resolved = realpath(parentOf(path).c_str(), nullptr);
  if (resolved == nullptr) {
    const int e = errno;
    return fail(error, fromErrno(e), trashCause(e));
  }
  const std::string folder = resolved;
  std::free(resolved);
  const std::string real = (folder == "/" ? std::string() : folder) + "/" + name;
  // Moving an item out of its folder changes the folder.
  if (faccessat(AT_FDCWD, folder.c_str(), W_OK, AT_EACCESS) != 0) {
    const int e = errno;
    if (e == EROFS) {
      return fail(error, ERROR_ACCESS_DENIED, "the folder it is in is on a read-only drive.");
    }
    if (e == EACCES || e == EPERM) {
      return fail(error, ERROR_ACCESS_DENIED, "the folder it is in is read-only for you.");
    }
    return fail(error, fromErrno(e), trashCause(e));
  }

  // The home trash serves the items of its own mount; an item on another mount (a bind mount of
  // the same device among them: a rename never crosses mounts) goes to that mount's trash.
  const std::vector<MountEntry> mounts = readMounts();
  const std::string data = knownFolderPath(FOLDERID_LocalAppData);
  if (!data.empty()) mkdir(data.c_str(), 0700);  // no home data folder: only a mount's trash serves
  MountEntry itemMount, homeMount;
  bool sameMount = false;
  std::string top;
  const std::string mountPoint = "it is where a drive is mounted, which cannot go to the trash.";
  if (!mounts.empty() && mountOf(mounts, real, itemMount)) {
    if (itemMount.point == real) return fail(error, ERROR_ACCESS_DENIED, mountPoint);
    sameMount = !data.empty() && mountOf(mounts, resolvedPath(data), homeMount) &&
                homeMount.id == itemMount.id;
    top = itemMount.point;
  } else {
    struct stat home;
    sameMount = !data.empty() && stat(data.c_str(), &home) == 0 && home.st_dev == item.st_dev;
    top = topFolderByDevice(real, item.st_dev);
    if (top == real) return fail(error, ERROR_ACCESS_DENIED, mountPoint);
  }
  std::string trash;
  // The info file's Path: absolute for the home trash, relative to the top for a mount's.
  std::string infoPath;
  if (sameMount) {
    trash = data + "/Trash";
    infoPath = path;
    if (!trashFolders(trash)) {
      const int e = errno;
      return fail(error, ERROR_NOT_SAME_DEVICE,
                  "the trash folder " + trash +
                      (e == ENOTDIR               ? " is not a folder."
                       : e == EACCES || e == EPERM ? " is not yours."
                       : e == EROFS                ? " is on a read-only drive."
                                                   : " cannot be used: " + trashCause(e)));
    }
  } else {
    const std::string base = top == "/" ? std::string() : top;
    const std::string uid = std::to_string(getuid());
    // "$top/.Trash/$uid" where the administrator made a shared ".Trash" (a real folder, sticky);
    // else "$top/.Trash-$uid".
    struct stat shared;
    const std::string sharedTrash = base + "/.Trash";
    if (lstat(sharedTrash.c_str(), &shared) == 0 && S_ISDIR(shared.st_mode) &&
        (shared.st_mode & S_ISVTX) && trashFolders(sharedTrash + "/" + uid)) {
      trash = sharedTrash + "/" + uid;
    } else if (trashFolders(base + "/.Trash-" + uid)) {
      trash = base + "/.Trash-" + uid;
    } else {
      const int e = errno;
      std::string why = e == EROFS                 ? "it is read-only"
                        : e == EACCES || e == EPERM ? "you may not make one there"
                        : e == ENOTDIR              ? "something else has its name there"
                                                    : trashCause(e);
      if (!why.empty() && why.back() == '.') why.pop_back();
      return fail(error, ERROR_NOT_SAME_DEVICE,
                  "the drive it is on has no trash, and none can be made at its top folder " +
                      (top.empty() ? std::string("/") : top) + " (" + why + ").");
    }
    const bool under = real.compare(0, base.size() + 1, base + "/") == 0;
    infoPath = under ? real.substr(base.size() + 1) : real;
  }

  // Claim a name: the info file first, exclusively, then a free place in files/.
  const long nameMax = pathconf((trash + "/info").c_str(), _PC_NAME_MAX);
  const size_t limit = nameMax > 0 ? static_cast<size_t>(nameMax) : 255;
  std::string claimed, infoFile;
  int fd = -1;
  for (int n = 1; n < 10000 && fd < 0; ++n) {
    claimed = trashName(name, n, limit);
    infoFile = trash + "/info/" + claimed + kInfoSuffix;
    fd = open(infoFile.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
      if (errno != EEXIST) {
        const int e = errno;
        return fail(error, fromErrno(e), "the trash cannot take it: " + trashCause(e));
      }
      continue;
    }
    struct stat taken;
    if (lstat((trash + "/files/" + claimed).c_str(), &taken) == 0) {
      // A stray entry without its info file: leave it, try the next name.
      close(fd);
      unlink(infoFile.c_str());
      fd = -1;
    }
  }
  if (fd < 0) return fail(error, ERROR_ALREADY_EXISTS, "the trash has no free name for it.");
  char date[32];
  const time_t now = time(nullptr);
  struct tm local;
  localtime_r(&now, &local);
  strftime(date, sizeof date, "%Y-%m-%dT%H:%M:%S", &local);
  const std::string info =
      "[Trash Info]\nPath=" + encodePath(infoPath) + "\nDeletionDate=" + date + "\n";
  errno = 0;
  const bool written = write(fd, info.data(), info.size()) == static_cast<ssize_t>(info.size());
  const int writeError = written ? 0 : (errno != 0 ? errno : ENOSPC);  // a short write: no room
  close(fd);
  const int moved =
      written ? currentTrashMover()->move(path, trash + "/files/" + claimed) : writeError;
  if (moved != 0) {
    unlink(infoFile.c_str());
    return fail(error, fromErrno(moved), trashCause(moved));
  }
  SetLastError(ERROR_SUCCESS);
  return true;
}

int SHFileOperationW(SHFILEOPSTRUCTW* operation) {
  if (operation == nullptr || operation->pFrom == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return static_cast<int>(ERROR_INVALID_PARAMETER);
  }
  if (operation->wFunc != FO_DELETE || !(operation->fFlags & FOF_ALLOWUNDO)) {
    SetLastError(ERROR_NOT_SUPPORTED);
    return static_cast<int>(ERROR_NOT_SUPPORTED);
  }
  for (const char16_t* p = operation->pFrom; *p; p += std::char_traits<char16_t>::length(p) + 1) {
    std::string error;
    const std::string path = narrow(p);
    if (!moveToTrash(path, &error)) {
      const DWORD code = GetLastError();
      logText(2, path + " could not be moved to the trash: " + error);
      operation->fAnyOperationsAborted = 1;
      SetLastError(code);
      return static_cast<int>(code);
    }
  }
  return 0;
}

void setLauncher(std::shared_ptr<Launcher> launcher) {
  std::lock_guard<std::mutex> lock(launcherMutex());
  launcherSlot() = launcher ? std::move(launcher) : std::make_shared<RealLauncher>();
}

void setTrashMover(std::shared_ptr<TrashMover> mover) {
  std::lock_guard<std::mutex> lock(trashMoverMutex());
  trashMoverSlot() = mover ? std::move(mover) : std::make_shared<RenamingTrashMover>();
}

std::shared_ptr<TrashMover> currentTrashMover() {
  std::lock_guard<std::mutex> lock(trashMoverMutex());
  return trashMoverSlot();
}

std::shared_ptr<Launcher> currentLauncher() {
  std::lock_guard<std::mutex> lock(launcherMutex());
  return launcherSlot();
}

HINSTANCE ShellExecuteW(HWND, const char16_t* verb, const char16_t* file,
                        const char16_t* parameters, const char16_t* folder, int) {
  const DWORD code = execute(narrow(verb), narrow(file), narrow(parameters), narrow(folder));
  SetLastError(code);
  return reinterpret_cast<HINSTANCE>(static_cast<intptr_t>(code == ERROR_SUCCESS ? 42 : smallError(code)));
}

BOOL ShellExecuteExW(SHELLEXECUTEINFOW* info) {
  if (info == nullptr || info->cbSize != sizeof(SHELLEXECUTEINFOW)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  info->hProcess = nullptr;
  const DWORD code = execute(narrow(info->lpVerb), narrow(info->lpFile),
                             narrow(info->lpParameters), narrow(info->lpDirectory));
  info->hInstApp = reinterpret_cast<HINSTANCE>(
      static_cast<intptr_t>(code == ERROR_SUCCESS ? 42 : smallError(code)));
  SetLastError(code);
  return code == ERROR_SUCCESS;
}

struct ITEMIDLIST {
  char path[1];
};

HRESULT SHParseDisplayName(const char16_t* name, void*, ITEMIDLIST** list, DWORD,
                           DWORD* attributesOut) {
  if (attributesOut) *attributesOut = 0;
  if (list == nullptr) return E_INVALIDARG;
  *list = nullptr;
  const std::string path = narrow(name);
  struct stat st;
  if (path.empty() || path[0] != '/' || lstat(path.c_str(), &st) != 0) {
    return static_cast<HRESULT>(0x80070002);  // the file was not found
  }
  auto* block = static_cast<ITEMIDLIST*>(std::malloc(path.size() + 1));
  if (block == nullptr) return E_OUTOFMEMORY;
  std::memcpy(block->path, path.c_str(), path.size() + 1);
  *list = block;
  return S_OK;
}

HRESULT SHOpenFolderAndSelectItems(const ITEMIDLIST* folder, UINT, const ITEMIDLIST**, DWORD) {
  if (folder == nullptr) return E_INVALIDARG;
  std::string path = folder->path;
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  LaunchRequest request;
  request.argv = {"xdg-open", parentOf(path)};
  const DWORD code = currentLauncher()->launch(request);
  return code == ERROR_SUCCESS ? S_OK : static_cast<HRESULT>(0x80070000 | (code & 0xFFFF));
}

void ILFree(ITEMIDLIST* list) { std::free(list); }

}  // namespace desk
