/*
 * Implements the Reg* calls on a store of keys and values held in memory and, once a path is set,
 * in a JSON file that several processes may share. The public functions turn names into UTF-8 and
 * pass to openKey(), queryValue(), setValue() or deleteValue(), which work on the single Registry
 * object under its mutex. Reads refresh the memory copy when the file has changed. Changes take
 * the mutex, then the file lock, re-read the file, alter the copy and commit it by replacing the
 * file whole. Handles are numbers that map to a key path and its access rights.
 */
#include "desk/services/registry.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <memory>
#include <unordered_map>

#include "desk/detail/codec.h"
#include "desk/log.h"
#include "desk/services/registry_file.h"

namespace desk {

namespace {

// These types are stored as UTF-16, so the narrow calls convert them; other types pass through
// byte for byte.
bool isText(DWORD type) { return type == REG_SZ || type == REG_EXPAND_SZ || type == REG_MULTI_SZ; }

std::string joinKeyPath(const std::string& base, const std::string& sub) {
  if (base.empty()) return sub;
  if (sub.empty()) return base;
  return base + "\\" + sub;
}

// The change time is compared as well as the modification time, because a program can set the
// latter back but not the former.
bool sameFile(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size &&
         a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec &&
         a.st_ctim.tv_sec == b.st_ctim.tv_sec && a.st_ctim.tv_nsec == b.st_ctim.tv_nsec;
}

// Reads a file of `expected` bytes; one read call when the size holds.
bool readWhole(int fd, size_t expected, std::string& out) {
  // The spare byte shows a file that has grown. For 100 expected bytes the buffer is 101: a read
  // of 100 stops the loop, while a read of 101 fills the buffer, which then doubles until the end
  // of the file. It also keeps the size above 0, so doubling works.
  out.resize(expected + 1);
  size_t done = 0;
  for (;;) {
    if (done == out.size()) out.resize(out.size() * 2);
    const ssize_t n = read(fd, out.data() + done, out.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    done += static_cast<size_t>(n);
    if (n == 0 || done == expected) break;
  }
  out.resize(done);
  return true;
}

// write() may take less than it was given, so the loop goes on from the bytes already written.
bool writeWhole(int fd, const std::string& data) {
  size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

bool makeFolders(const std::string& folder) {
  if (folder.empty()) return true;
  std::string path;
  size_t i = 0;
  while (i < folder.size()) {
    // For "/a/b" the search starts after the leading slash, so the rounds make "/a" and then
    // "/a/b".
    size_t j = folder.find('/', i + 1);
    if (j == std::string::npos) j = folder.size();
    path = folder.substr(0, j);
    if (!path.empty() && mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) return false;
    i = j;
  }
  struct stat st;
  // EEXIST is also what mkdir reports for a plain file of that name, so the end result is checked
  // to be a folder.
  return stat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

struct OpenKey {
  std::string path;  // normalised, as the caller spelled it
  REGSAM access;
};

class Registry {
 public:
  static Registry& instance() {
    static Registry* registry = new Registry();  // never destroyed: handles may outlive statics
    return *registry;
  }

  // Guards everything in this object. The methods below do not take it themselves, so callers must
  // hold it, and keep holding it while they use a pointer from handle() or a reference from
  // store().
  std::mutex mutex;

  // --- handles ---
  HKEY addHandle(std::string path, REGSAM access) {
    const uintptr_t id = nextHandle_;
    // Numbers are not handed out again after a close, so a stale handle is refused instead of
    // reaching another key.
    nextHandle_ += 4;
    handles_[id] = OpenKey{std::move(path), access};
    return reinterpret_cast<HKEY>(id);
  }
  const OpenKey* handle(HKEY key) {
    // The predefined root has an empty path and full access, and takes no entry in the table.
    static const OpenKey root{"", KEY_ALL_ACCESS};
    if (key == HKEY_CURRENT_USER) return &root;
    auto it = handles_.find(reinterpret_cast<uintptr_t>(key));
    return it == handles_.end() ? nullptr : &it->second;
  }
  bool closeHandle(HKEY key) {
    if (key == HKEY_CURRENT_USER) return true;
    return handles_.erase(reinterpret_cast<uintptr_t>(key)) > 0;
  }

  // --- who may open a key ---
  bool openRefused(const std::string& path) { return gate_ && !gate_->mayOpen(foldName(path)); }
  std::shared_ptr<RegistryKeyGate> gate_;

  // --- the store ---
  // Brings the copy in memory up to date with the file (no-op in memory). `locked`: the caller
  // holds the file lock.
  void refresh(bool locked) {
    // In memory mode the store itself is the only copy, so there is nothing to compare it with.
    if (path_.empty()) return;
    struct stat now;
    if (stat(path_.c_str(), &now) != 0) {
      // A file that is gone means an empty registry, not the values last seen.
      loaded_ = false;
      store_.clear();
      return;
    }
    // A reader trusts the copy while the file looks the same. A writer (holding the lock) always
    // reads: a file replaced twice within one clock tick may reuse the inode number, size and
    // times of the copy's file, and a change built on a stale copy would lose another's values.
    if (!locked && loaded_ && sameFile(now, heldStat_)) return;
    // Writers replace the file whole, so reading needs no lock; only a file that does not parse
    // is looked at again under the lock before it is moved aside.
    load(locked);
  }

  // Reads the file. A file that does not parse is moved aside (under the lock).
  void load(bool locked) {
    loaded_ = false;
    store_.clear();
    const int fd = open(path_.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    struct stat st;
    std::string text;
    // The size comes from the opened descriptor, not from the path, which may by now name a newer
    // file.
    if (fstat(fd, &st) != 0 || !readWhole(fd, static_cast<size_t>(st.st_size), text)) {
      logFormat(1, "registry: cannot read %s: %s", path_.c_str(), std::strerror(errno));
      close(fd);
      return;
    }
    try {
      store_ = readRegistryDocument(text);
    } catch (const std::exception& e) {
      close(fd);
      if (!locked) {
        // Another process may have replaced or moved the file since the first read, so it is read
        // again under the lock and moved aside only if it still does not parse.
        FileLock lock(*this);
        load(true);
        return;
      }
      moveAside(e.what());
      return;
    }
    close(fd);
    loaded_ = true;
    // This describes the very file that was read, so a replacement made since refresh() looked at
    // the path shows up as a difference next time.
    heldStat_ = st;
  }

  void moveAside(const char* reason) {
    char stamp[32];
    const time_t t = time(nullptr);
    struct tm tm;
    gmtime_r(&t, &tm);
    strftime(stamp, sizeof stamp, "%Y%m%dT%H%M%SZ", &tm);
    std::string aside = path_ + ".corrupt-" + stamp;
    // If the name for this second is taken, "-1", "-2" and so on are added, so an earlier damaged
    // file is not overwritten by the rename.
    for (int n = 1; access(aside.c_str(), F_OK) == 0; ++n) {
      aside = path_ + ".corrupt-" + stamp + "-" + std::to_string(n);
    }
    if (rename(path_.c_str(), aside.c_str()) == 0) {
      logFormat(1, "registry: %s could not be read (%s); moved aside to %s, starting anew",
                path_.c_str(), reason, aside.c_str());
    } else {
      logFormat(1, "registry: %s could not be read (%s) nor moved aside: %s", path_.c_str(),
                reason, std::strerror(errno));
    }
  }

  // Writes the copy in memory to the file (the caller holds the lock).
  bool commit() {
    if (path_.empty()) return true;
    const std::string text = writeRegistryDocument(store_);
    const std::string temp = tempPath();
    const int fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    // The order matters: the data is flushed to disk before the rename makes it visible, so
    // readers find either the old file or the complete new one.
    bool ok = fd >= 0 && writeWhole(fd, text) && fsync(fd) == 0 &&
              rename(temp.c_str(), path_.c_str()) == 0;
    if (!ok) {
      logFormat(1, "registry: cannot write %s: %s", path_.c_str(), std::strerror(errno));
      if (fd >= 0) close(fd);
      unlink(temp.c_str());
      // The file still holds the values before the change: read them back.
      load(true);
      return false;
    }
    struct stat st;
    // Taken after the rename, which can alter the change time; an earlier reading would make the
    // next refresh() load the file again for nothing.
    loaded_ = fstat(fd, &st) == 0;
    heldStat_ = st;
    close(fd);
    return true;
  }

  // Beside the real file, because rename() cannot cross file systems. The name is the same for
  // every process, so it may be used only under the file lock.
  std::string tempPath() const { return path_ + ".tmp"; }

  // The lock on "<file>.lock", opened afresh each time so that processes forked after the open
  // never share its open file description.
  class FileLock {
   public:
    explicit FileLock(Registry& r) {
      // Memory mode has no file to share, so no lock is taken.
      if (r.path_.empty()) return;
      fd_ = open((r.path_ + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
      if (fd_ < 0) {
        logFormat(2, "registry: cannot open the lock file of %s: %s", r.path_.c_str(),
                  std::strerror(errno));
        return;
      }
      // A signal can interrupt the wait for the lock, which is then simply resumed.
      while (flock(fd_, LOCK_EX) != 0 && errno == EINTR) {
      }
    }
    ~FileLock() {
      if (fd_ >= 0) close(fd_);  // closing releases the lock
    }
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;

   private:
    int fd_ = -1;
  };

  bool usePath(const std::string& path) {
    std::string folder = path.substr(0, path.rfind('/') == std::string::npos ? 0 : path.rfind('/'));
    if (!makeFolders(folder)) {
      logFormat(1, "registry: cannot make the folder %s: %s; values stay in memory",
                folder.c_str(), std::strerror(errno));
      useMemory();
      return false;
    }
    loaded_ = false;
    // Set before the lock is made, since FileLock builds its file name from path_.
    path_ = path;
    FileLock lock(*this);
    // A temporary file left by a writer that died before its rename.
    unlink(tempPath().c_str());
    // The file holds recent files and folders: for the user alone, as every write leaves it, also
    // when an earlier run left it readable by others.
    for (const std::string& file : {path_, path_ + ".lock"}) {
      struct stat st;
      // lstat() does not follow links, so a symbolic link fails the regular-file test and its
      // target keeps its mode.
      if (lstat(file.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == geteuid() &&
          (st.st_mode & 077) != 0) {
        // The mask removes the group and other bits and keeps the owner's: 0644 becomes 0600.
        chmod(file.c_str(), st.st_mode & 0700);
      }
    }
    load(true);
    return true;
  }

  void useMemory() {
    loaded_ = false;
    path_.clear();
    store_.clear();
  }

  const std::string& path() const { return path_; }
  size_t handleCount() const { return handles_.size(); }
  RegStore& store() { return store_; }

 private:
  Registry() = default;
  // References to the entries stay valid when the table grows, and end when that handle is closed.
  std::unordered_map<uintptr_t, OpenKey> handles_;
  uintptr_t nextHandle_ = 0x1000;
  std::string path_;
  RegStore store_;
  bool loaded_ = false;    // the copy matches the file described by heldStat_
  struct stat heldStat_ {};
};

// Names as the store keeps them: UTF-8, normalised through UTF-16.
std::string nameOf(std::u16string_view name) { return detail::utf16ToUtf8(name); }
std::string nameOf(std::string_view name) {
  return detail::utf16ToUtf8(detail::utf8ToUtf16(name));
}

// Shared by the open and create calls. The access rights are not judged here but stored with the
// handle and tested by each later query, set or delete. The gate is asked only here, so a handle
// opened earlier keeps working after the gate changes.
LSTATUS openKey(HKEY key, const std::string& subKey, REGSAM access, HKEY* result, bool create,
                DWORD* disposition) {
  if (result == nullptr) return ERROR_INVALID_PARAMETER;
  *result = nullptr;
  Registry& r = Registry::instance();
  std::lock_guard<std::mutex> guard(r.mutex);
  const OpenKey* parent = r.handle(key);
  if (parent == nullptr) return ERROR_INVALID_HANDLE;
  // The handle's path and the sub key form one full path, so a handle does not depend on its
  // parent staying open.
  const std::string path = joinKeyPath(parent->path, normalizeKeyPath(subKey));
  if (r.openRefused(path)) return ERROR_ACCESS_DENIED;
  const std::string folded = foldName(path);
  if (!create) {
    r.refresh(false);
    // The root counts as existing even when the store is empty.
    if (!path.empty() && r.store().count(folded) == 0) return ERROR_FILE_NOT_FOUND;
    *result = r.addHandle(path, access);
    return ERROR_SUCCESS;
  }
  // Declared after the mutex guard and so released before it: the order is mutex then file lock,
  // and back out in reverse.
  Registry::FileLock lock(r);
  r.refresh(true);
  bool created = false;
  // The key and every key on its way.
  size_t end = 0;
  while (!path.empty()) {
    // For "Software\App\View" the rounds visit "Software", "Software\App" and then the whole path,
    // where the search finds no further separator and the loop ends.
    end = path.find('\\', end + 1);
    const std::string part = path.substr(0, end);
    RegKey& k = r.store()[foldName(part)];
    // An empty path marks an entry that the lookup has just made. Existing entries keep the
    // spelling they were created with, although they are found by the folded name.
    if (k.path.empty()) {
      k.path = part;
      created = true;
    }
    if (end == std::string::npos) break;
  }
  // The file is written only when a key was really added. If that fails no handle is made, and
  // *result stays null.
  if (created && !r.commit()) return ERROR_CANTWRITE;
  if (disposition) *disposition = created ? REG_CREATED_NEW_KEY : REG_OPENED_EXISTING_KEY;
  *result = r.addHandle(path, access);
  return ERROR_SUCCESS;
}

// With null `data` this reports the size needed, and a buffer that is too small gets the same
// number along with ERROR_MORE_DATA. In both cases nothing is copied.
LSTATUS queryValue(HKEY key, const std::string& name, bool narrow, DWORD* type, BYTE* data,
                   DWORD* size) {
  if (data != nullptr && size == nullptr) return ERROR_INVALID_PARAMETER;
  Registry& r = Registry::instance();
  std::string bytes;
  DWORD valueType;
  {
    std::lock_guard<std::mutex> guard(r.mutex);
    const OpenKey* k = r.handle(key);
    if (k == nullptr) return ERROR_INVALID_HANDLE;
    if (!(k->access & KEY_QUERY_VALUE)) return ERROR_ACCESS_DENIED;
    r.refresh(false);
    auto kit = r.store().find(foldName(k->path));
    // A valid handle does not prove that the key still exists, since another process may have
    // replaced the file since it was opened.
    if (kit == r.store().end()) return ERROR_FILE_NOT_FOUND;
    auto vit = kit->second.values.find(foldName(name));
    if (vit == kit->second.values.end()) return ERROR_FILE_NOT_FOUND;
    valueType = vit->second.type;
    // Copied out so that the conversion and the copy to the caller run without the mutex.
    bytes = vit->second.bytes;
  }
  if (narrow && isText(valueType)) {
    // Sizes for narrow callers count the converted bytes: a stored euro sign takes 2 bytes, but 3
    // are reported. An odd last byte is dropped, as it is no whole unit.
    std::u16string wide(bytes.size() / 2, u'\0');
    std::memcpy(wide.data(), bytes.data(), wide.size() * 2);
    bytes = detail::utf16ToUtf8(wide);
  }
  if (type) *type = valueType;
  if (size == nullptr) return ERROR_SUCCESS;
  const DWORD needed = static_cast<DWORD>(bytes.size());
  if (data == nullptr) {
    *size = needed;
    return ERROR_SUCCESS;
  }
  // A buffer of exactly the needed size is accepted.
  if (*size < needed) {
    *size = needed;
    return ERROR_MORE_DATA;
  }
  if (needed) std::memcpy(data, bytes.data(), needed);
  *size = needed;
  return ERROR_SUCCESS;
}

// Writes the value under its folded name, replacing type and bytes together. Arguments are checked
// and converted before any lock is taken.
LSTATUS setValue(HKEY key, const std::string& name, bool narrow, DWORD type, const BYTE* data,
                 DWORD size) {
  if (data == nullptr && size != 0) return ERROR_INVALID_PARAMETER;
  if (size > kMaxRegistryValueSize) return ERROR_INVALID_PARAMETER;
  std::string bytes(reinterpret_cast<const char*>(data), data ? size : 0);
  if (narrow && isText(type)) {
    const std::u16string wide = detail::utf8ToUtf16(bytes);
    bytes.assign(reinterpret_cast<const char*>(wide.data()), wide.size() * 2);
    // Checked again because the conversion can double the size: each ASCII byte becomes two.
    if (bytes.size() > kMaxRegistryValueSize) return ERROR_INVALID_PARAMETER;
  }
  Registry& r = Registry::instance();
  std::lock_guard<std::mutex> guard(r.mutex);
  const OpenKey* k = r.handle(key);
  if (k == nullptr) return ERROR_INVALID_HANDLE;
  if (!(k->access & KEY_SET_VALUE)) return ERROR_ACCESS_DENIED;
  Registry::FileLock lock(r);
  // The whole file is written back at commit, so the change must be built on its current contents
  // or values set by other processes would be lost.
  r.refresh(true);
  // Makes the key again if it has vanished since the handle was opened.
  RegKey& stored = r.store()[foldName(k->path)];
  if (stored.path.empty()) stored.path = k->path;
  RegValue& value = stored.values[foldName(name)];
  // The first spelling of the name is kept when the value is later set in another letter case.
  if (value.name.empty()) value.name = name;
  value.type = type;
  value.bytes = std::move(bytes);
  return r.commit() ? ERROR_SUCCESS : ERROR_CANTWRITE;
}

LSTATUS deleteValue(HKEY key, const std::string& name) {
  Registry& r = Registry::instance();
  std::lock_guard<std::mutex> guard(r.mutex);
  const OpenKey* k = r.handle(key);
  if (k == nullptr) return ERROR_INVALID_HANDLE;
  if (!(k->access & KEY_SET_VALUE)) return ERROR_ACCESS_DENIED;
  Registry::FileLock lock(r);
  r.refresh(true);
  auto kit = r.store().find(foldName(k->path));
  if (kit == r.store().end()) return ERROR_FILE_NOT_FOUND;
  // Returns without a commit when nothing was removed, so the file is left untouched.
  if (kit->second.values.erase(foldName(name)) == 0) return ERROR_FILE_NOT_FOUND;
  return r.commit() ? ERROR_SUCCESS : ERROR_CANTWRITE;
}

// A string_view can carry a NUL inside it, which a terminated string cannot. The overloads taking
// a view refuse such names before they reach the store.
bool hasNul(std::string_view s) { return s.find('\0') != std::string_view::npos; }

}  // namespace

// The unnamed options argument has no effect. A missing key is an error here, whereas
// RegCreateKeyExW makes it.
LSTATUS RegOpenKeyExW(HKEY key, const char16_t* subKey, DWORD, REGSAM access, HKEY* result) {
  return openKey(key, nameOf(detail::wideView(subKey)), access, result, false, nullptr);
}
LSTATUS RegOpenKeyExA(HKEY key, const char* subKey, DWORD options, REGSAM access, HKEY* result) {
  return RegOpenKeyExA(key, detail::narrowView(subKey), options, access, result);
}
LSTATUS RegOpenKeyExA(HKEY key, std::string_view subKey, DWORD, REGSAM access, HKEY* result) {
  if (hasNul(subKey)) return ERROR_INVALID_PARAMETER;
  return openKey(key, nameOf(subKey), access, result, false, nullptr);
}
LSTATUS RegOpenKeyW(HKEY key, const char16_t* subKey, HKEY* result) {
  // The short forms ask for full access, so their handles can both read and change values.
  return RegOpenKeyExW(key, subKey, 0, KEY_ALL_ACCESS, result);
}
LSTATUS RegOpenKeyA(HKEY key, const char* subKey, HKEY* result) {
  return RegOpenKeyExA(key, subKey, 0, KEY_ALL_ACCESS, result);
}

// The class, options and security arguments are accepted but not used. `disposition` may be null;
// otherwise it tells whether a key was added.
LSTATUS RegCreateKeyExW(HKEY key, const char16_t* subKey, DWORD, const char16_t*, DWORD,
                        REGSAM access, const void*, HKEY* result, DWORD* disposition) {
  return openKey(key, nameOf(detail::wideView(subKey)), access, result, true, disposition);
}
LSTATUS RegCreateKeyExA(HKEY key, const char* subKey, DWORD reserved, const char* keyClass,
                        DWORD options, REGSAM access, const void* security, HKEY* result,
                        DWORD* disposition) {
  return RegCreateKeyExA(key, detail::narrowView(subKey), reserved, keyClass, options, access,
                         security, result, disposition);
}
LSTATUS RegCreateKeyExA(HKEY key, std::string_view subKey, DWORD, const char*, DWORD,
                        REGSAM access, const void*, HKEY* result, DWORD* disposition) {
  if (hasNul(subKey)) return ERROR_INVALID_PARAMETER;
  return openKey(key, nameOf(subKey), access, result, true, disposition);
}

// Text comes back as the stored UTF-16 bytes, and `size` counts bytes, not characters.
LSTATUS RegQueryValueExW(HKEY key, const char16_t* name, DWORD*, DWORD* type, BYTE* data,
                         DWORD* size) {
  return queryValue(key, nameOf(detail::wideView(name)), false, type, data, size);
}
LSTATUS RegQueryValueExA(HKEY key, const char* name, DWORD* reserved, DWORD* type, BYTE* data,
                         DWORD* size) {
  return RegQueryValueExA(key, detail::narrowView(name), reserved, type, data, size);
}
LSTATUS RegQueryValueExA(HKEY key, std::string_view name, DWORD*, DWORD* type, BYTE* data,
                         DWORD* size) {
  if (hasNul(name)) return ERROR_INVALID_PARAMETER;
  return queryValue(key, nameOf(name), true, type, data, size);
}

LSTATUS RegSetValueExW(HKEY key, const char16_t* name, DWORD, DWORD type, const BYTE* data,
                       DWORD size) {
  return setValue(key, nameOf(detail::wideView(name)), false, type, data, size);
}
LSTATUS RegSetValueExA(HKEY key, const char* name, DWORD reserved, DWORD type, const BYTE* data,
                       DWORD size) {
  return RegSetValueExA(key, detail::narrowView(name), reserved, type, data, size);
}
LSTATUS RegSetValueExA(HKEY key, std::string_view name, DWORD, DWORD type, const BYTE* data,
                       DWORD size) {
  if (hasNul(name)) return ERROR_INVALID_PARAMETER;
  return setValue(key, nameOf(name), true, type, data, size);
}

LSTATUS RegDeleteValueW(HKEY key, const char16_t* name) {
  return deleteValue(key, nameOf(detail::wideView(name)));
}
LSTATUS RegDeleteValueA(HKEY key, const char* name) {
  return RegDeleteValueA(key, detail::narrowView(name));
}
LSTATUS RegDeleteValueA(HKEY key, std::string_view name) {
  if (hasNul(name)) return ERROR_INVALID_PARAMETER;
  return deleteValue(key, nameOf(name));
}

LSTATUS RegCloseKey(HKEY key) {
  Registry& r = Registry::instance();
  std::lock_guard<std::mutex> guard(r.mutex);
  // Closing the predefined root succeeds and changes nothing; closing another handle twice gives
  // ERROR_INVALID_HANDLE the second time.
  return r.closeHandle(key) ? ERROR_SUCCESS : ERROR_INVALID_HANDLE;
}

bool useRegistryFile(const std::string& identifier) {
  std::string base;
  const char* config = std::getenv("XDG_CONFIG_HOME");
  // The XDG rules require an absolute path here, so a relative one is ignored and the home folder
  // is used.
  if (config && config[0] == '/') {
    base = config;
  } else {
    const char* home = std::getenv("HOME");
    base = std::string(home ? home : "") + "/.config";
  }
  const std::string name = identifier.empty() ? std::string("zrk") : identifier;
  // These names would lead out of the identifier's own folder under the base.
  if (name.find('/') != std::string::npos || name == "." || name == "..") {
    logFormat(1, "registry: unusable identifier; values stay in memory");
    // This takes the registry mutex itself, so the present function must not hold it.
    useMemoryRegistry();
    return false;
  }
  // With HOME set to "/home/u", no XDG folder and the identifier "demo", this is
  // "/home/u/.config/demo/registry.json".
  return useRegistryPath(base + "/" + name + "/registry.json");
}

bool useRegistryPath(const std::string& path) {
  Registry& r = Registry::instance();
  std::lock_guard<std::mutex> guard(r.mutex);
  return r.usePath(path);
}

// Drops the path and the copy in memory. The file stays on disk, and open handles stay valid but
// find no values until some are set.
void useMemoryRegistry() {
  Registry& r = Registry::instance();
  std::lock_guard<std::mutex> guard(r.mutex);
  r.useMemory();
}

// Empty while the values are kept in memory.
std::string registryPath() {
  Registry& r = Registry::instance();
  std::lock_guard<std::mutex> guard(r.mutex);
  return r.path();
}

// Applies to later opens; a null gate lifts the check.
void setRegistryKeyGate(std::shared_ptr<RegistryKeyGate> gate) {
  Registry& r = Registry::instance();
  std::lock_guard<std::mutex> guard(r.mutex);
  r.gate_ = std::move(gate);
}

// Counts handles not yet closed, so two opens of one key count twice and the predefined root is
// not included.
size_t openRegistryKeyCount() {
  Registry& r = Registry::instance();
  std::lock_guard<std::mutex> guard(r.mutex);
  return r.handleCount();
}

}  // namespace desk
