/*
 * Works out the program's paths, version texts, command line and theme preference from the
 * environment, the executable and the session bus, asking anew on each call. The data folder takes
 * two calls: dataDirectory() composes the path, for which an App instance must exist, and
 * makeDataDirectory() creates it and narrows its modes. The identifier in that path comes from the
 * executable's version block, which is loaded again for each entry read. Missing answers come back
 * as empty values, an error text or a fallback.
 */
#include "zrkwebview/app/app-paths.h"

#include <dirent.h>
#include <fcntl.h>
#include <gio/gio.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "desk/services/bus.h"
#include "desk/services/registry.h"
#include "desk/services/sysinfo.h"
#include "desk/window/thread.h"
#include "vesk/log.h"
#include "vesk/utf.h"
#include "zrkwebview/app/app.h"

namespace zrk {

namespace {

// An empty HOME counts as unset and the password database is asked instead; the result is empty
// when neither names a folder.
std::string homeDirectory() {
  const char* home = std::getenv("HOME");
  if (home && *home) return home;
  if (const passwd* pw = getpwuid(getuid()); pw && pw->pw_dir && *pw->pw_dir) return pw->pw_dir;
  return std::string();
}

std::string lastComponent(const std::string& path) {
  auto slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// "/opt/x/app" gives "/opt/x", "/app" gives "/" and a bare "app" gives an empty string.
std::string withoutLastComponent(const std::string& path) {
  auto slash = path.rfind('/');
  if (slash == std::string::npos) return std::string();
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// The version block of the executable, read into `block`; false (logged with `log`) when there
// is none or it cannot be read.
bool readVersionBlock(std::vector<unsigned char>& block, bool log) {
  std::u16string path = Vesk::utf::fromUtf8(desk::executablePath());
  desk::DWORD handle = 0;
  desk::DWORD size = desk::GetFileVersionInfoSizeW(path.c_str(), &handle);
  if (size == 0) return false;
  block.assign(size, 0);
  if (!desk::GetFileVersionInfoW(path.c_str(), handle, size, block.data())) {
    if (log)
      ZRK_LOG_ERROR("Error getting version info: %lu\n",
                    static_cast<unsigned long>(desk::GetLastError()));
    return false;
  }
  return true;
}

std::optional<unsigned> unpackScheme(GVariant* value) {
  // Unwrap nested variants ("Read" answers v(v(u)), "ReadOne" v(u)).
  GVariant* inner = g_variant_ref(value);
  while (g_variant_is_of_type(inner, G_VARIANT_TYPE_VARIANT)) {
    // The inner value comes with its own reference, so the wrapper can be released before moving
    // on. The reference taken at the start keeps the caller's own out of this.
    GVariant* next = g_variant_get_variant(inner);
    g_variant_unref(inner);
    inner = next;
  }
  std::optional<unsigned> result;
  if (g_variant_is_of_type(inner, G_VARIANT_TYPE_UINT32)) result = g_variant_get_uint32(inner);
  g_variant_unref(inner);
  return result;
}

}  // namespace

std::string executableDirectory() { return withoutLastComponent(desk::executablePath()); }
std::string programDirectory() { return executableDirectory(); }

std::string executableName(bool fullPath) {
  std::string path = desk::executablePath();
  return fullPath ? path : lastComponent(path);
}

std::string dataDirectory() {
  std::string override = App::instance()->dataPath();
  if (!override.empty()) return override;
  std::string base;
  const char* xdg = std::getenv("XDG_DATA_HOME");
  if (xdg && xdg[0] == '/') {
    base = xdg;
  } else {
    std::string home = homeDirectory();
    if (home.empty()) return "./";
    base = home + "/.local/share";
  }
  while (!base.empty() && base.back() == '/') base.pop_back();
  // Trailing slashes are gone by now, so "/srv/data/" and the identifier "Demo" give
  // "/srv/data/Demo/". A missing identifier is not logged because the fallback covers it.
  std::string identifier = versionString("Identifier", false);
  return base + "/" + (identifier.empty() ? std::string("zrk") : identifier) + "/";
}

std::string makeDataDirectory(const std::string& given) {
  std::string folder = given;
  while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
  if (folder.empty()) return "the data folder has no name";
  // Makes one level per round, starting past the leading "/": "/a/b" tries "/a", then, with no
  // slash left, the whole "/a/b", and stops there.
  for (size_t slash = folder.find('/', 1); ; slash = folder.find('/', slash + 1)) {
    const std::string part = folder.substr(0, slash);
    if (::mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) {
      // A parent that is there but may not be written is fine; the folder itself must be made.
      if (slash == std::string::npos) return folder + ": " + std::strerror(errno);
    }
    if (slash == std::string::npos) break;
  }
  // An existing plain file passes the mkdir above as EEXIST and is caught here by O_DIRECTORY. The
  // descriptor also ties the later steps to this one folder, even if its path changes.
  const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return folder + ": " + std::strerror(errno);
  // The current folder, where there is no home (dataDirectory's "./"), is the user's, not the
  // program's: it is left as it is.
  if (folder.front() != '/') {
    ::close(dir);
    return {};
  }
  // Only what is the user's own is tightened (and a read-only drive refuses it: the start then
  // says the folder cannot be written).
  const uid_t user = ::geteuid();
  struct stat st;
  // 077 covers the rights of group and others, and the mask only removes bits: 0755 becomes 0700,
  // while 0500 is left as it is.
  if (::fstat(dir, &st) == 0 && st.st_uid == user && (st.st_mode & 077) != 0) {
    ::fchmod(dir, st.st_mode & 0700);
  }
  // closedir() closes the descriptor given to fdopendir(), so the listing gets a duplicate and
  // `dir` stays usable for the calls by name.
  const int listing = ::fcntl(dir, F_DUPFD_CLOEXEC, 0);
  DIR* entries = listing >= 0 ? ::fdopendir(listing) : nullptr;
  // A failed fdopendir() does not take over the duplicate. The loop is then skipped and the folder
  // still counts as made.
  if (entries == nullptr && listing >= 0) ::close(listing);
  while (entries != nullptr) {
    const dirent* entry = ::readdir(entries);
    if (entry == nullptr) break;
    const std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    // Without following links, a link is seen as itself and drops out at the type test below.
    if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (!(S_ISREG(st.st_mode) || S_ISDIR(st.st_mode)) || st.st_uid != user) continue;
    // The owner's bits stay as they were: 0644 becomes 0600, and an executable's 0755 becomes
    // 0700.
    if ((st.st_mode & 077) != 0) ::fchmodat(dir, name.c_str(), st.st_mode & 0700, 0);
  }
  if (entries != nullptr) ::closedir(entries);
  ::close(dir);
  return {};
}

std::string versionString(const std::string& key, bool logFailures) {
  std::vector<unsigned char> block;
  if (!readVersionBlock(block, logFailures)) return {};
  void* value = nullptr;
  desk::UINT length = 0;
  if (!desk::VerQueryValueW(block.data(), u"\\VarFileInfo\\Translation", &value, &length) ||
      value == nullptr || length < 4) {
    if (logFailures)
      ZRK_LOG_ERROR("Error querying translation: %lu\n",
                    static_cast<unsigned long>(desk::GetLastError()));
    return {};
  }
  // The entry is two 16-bit numbers, hence the 4 bytes asked for above; they are copied because
  // the pointer need not be aligned for them. 0x0409 and 0x04b0 lead to
  // "\StringFileInfo\040904b0\" and the key.
  uint16_t pair[2];
  std::memcpy(pair, value, sizeof(pair));
  char query[256];
  std::snprintf(query, sizeof(query), "\\StringFileInfo\\%04x%04x\\%s", pair[0], pair[1],
                key.c_str());
  std::u16string wideQuery = Vesk::utf::fromUtf8(query);
  value = nullptr;
  length = 0;
  if (!desk::VerQueryValueW(block.data(), wideQuery.c_str(), &value, &length) || length == 0 ||
      value == nullptr)
    return {};
  // `length` is used as a count of UTF-16 units and may include the closing zero, which the next
  // loop removes.
  std::u16string text(static_cast<const char16_t*>(value), length);
  while (!text.empty() && text.back() == 0) text.pop_back();
  return Vesk::utf::toUtf8(text);
}

std::string productName() { return versionString("ProductName", true); }

std::string fileVersion() {
  std::vector<unsigned char> block;
  if (!readVersionBlock(block, true)) return {};
  void* value = nullptr;
  desk::UINT length = 0;
  if (!desk::VerQueryValueW(block.data(), u"\\", &value, &length) || value == nullptr) return {};
  desk::VS_FIXEDFILEINFO info;
  std::memcpy(&info, value, sizeof(info));
  char text[64];
  std::snprintf(text, sizeof(text), "%u.%u.%u.%u", info.dwFileVersionMS >> 16,
                info.dwFileVersionMS & 0xFFFF, info.dwFileVersionLS >> 16,
                info.dwFileVersionLS & 0xFFFF);
  return text;
}

std::optional<unsigned> desktopColorScheme() {
  std::string unreachable;
  GDBusConnection* bus = desk::services::connectBus("", unreachable);
  if (bus == nullptr) return std::nullopt;
  GError* error = nullptr;
  std::optional<unsigned> scheme;
  // ReadOne is the newer portal method and Read the older one, tried when the first fails or gives
  // no number. Each call waits up to 1000 ms, so a silent portal can block the caller for about
  // two seconds.
  for (const char* method : {"ReadOne", "Read"}) {
    GVariant* reply = g_dbus_connection_call_sync(
        bus, "org.freedesktop.portal.Desktop", "/org/freedesktop/portal/desktop",
        "org.freedesktop.portal.Settings", method,
        g_variant_new("(ss)", "org.freedesktop.appearance", "color-scheme"), G_VARIANT_TYPE("(v)"),
        G_DBUS_CALL_FLAGS_NO_AUTO_START, 1000, nullptr, &error);
    // GLib requires an empty error at the start of the next call.
    g_clear_error(&error);
    if (reply == nullptr) continue;
    GVariant* value = g_variant_get_child_value(reply, 0);
    scheme = unpackScheme(value);
    g_variant_unref(value);
    g_variant_unref(reply);
    if (scheme) break;
  }
  // This ends the connection itself and not just this reference, so it must not be one that other
  // code is using.
  g_dbus_connection_close_sync(bus, nullptr, nullptr);
  g_object_unref(bus);
  return scheme;
}

bool isSystemDarkTheme() {
  // An answer of 0 or 2 is final and means not dark; the stored value is read only when the portal
  // gave nothing.
  if (auto scheme = desktopColorScheme()) return *scheme == 1;
  desk::HKEY key = nullptr;
  if (desk::RegOpenKeyW(desk::HKEY_CURRENT_USER,
                        u"Software\\Microsoft\\Windows\\CurrentVersion\\Themes\\Personalize",
                        &key) != desk::ERROR_SUCCESS)
    return false;
  unsigned char data[4] = {0, 0, 0, 0};
  desk::DWORD size = sizeof(data);
  desk::LSTATUS status = desk::RegQueryValueExW(key, u"AppsUseLightTheme", nullptr, nullptr, data,
                                                &size);
  desk::RegCloseKey(key);
  if (status != desk::ERROR_SUCCESS) return false;
  // Put together low byte first, whatever the machine's byte order: bytes 1, 0, 0, 0 make 1, which
  // is light.
  uint32_t light = static_cast<uint32_t>(data[0]) | (static_cast<uint32_t>(data[1]) << 8) |
                   (static_cast<uint32_t>(data[2]) << 16) | (static_cast<uint32_t>(data[3]) << 24);
  return light == 0;
}

std::vector<std::string> arguments() {
  std::vector<std::string> result;
  for (const std::string& argument : desk::commandLineArguments()) {
    std::u16string check;
    // The empty entry put in for a rejected argument keeps the later ones at their positions.
    if (Vesk::utf::utf8ToUtf16(argument, check, Vesk::utf::Policy::Strict))
      result.push_back(argument);
    else
      result.emplace_back();
  }
  return result;
}

}  // namespace zrk
