/*
 * Routes the commands of the "fs" plugin to their handlers and holds the helpers that the handlers
 * share. A call enters at invoke, which looks the command up in a table, reads the resource id and
 * turns an escaped exception into a 400 reply. The helpers open regular files and turn errno
 * values into exceptions or texts for those replies. Apart from commands, watch events travel from
 * the watchers' threads to the windows by way of the UI thread. Registration connects that path
 * and the hook that stops the watchers, and the recycle bin works through a replaceable function
 * guarded by a mutex.
 */
#include "zrkwebview/http-plugins/fs/fs-plugin.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <stdexcept>

#include <Poco/Exception.h>
#include <nlohmann/json.hpp>

#include "desk/services/shell.h"
#include "libdispatch/src/dispatch.h"
#include "zrkwebview/app/app.h"
#include "zrkwebview/http-plugins/fs/fs-support.h"
#include "zrkwebview/http-plugins/fs/fs-watch.h"
#include "zrkwebview/util/timers.h"
#include "zrkwebview/window/window.h"

namespace zrk::plugin {

namespace fs {

std::FILE* openRegularFile(const std::string& path, const char* mode) {
  // c_str() would end at the zero byte and name another file: "a/b", a zero byte and ".txt" would
  // open "a/b".
  if (path.find('\0') != std::string::npos) {
    errno = EINVAL;
    return nullptr;
  }
  const std::string m(mode);
  const bool plus = m.find('+') != std::string::npos;
  // Without O_NONBLOCK, opening a pipe that has no writer would hang before its type could be
  // checked. O_NOCTTY keeps a terminal from becoming the controlling one.
  int flags = O_CLOEXEC | O_NOCTTY | O_NONBLOCK;
  bool truncate = false;
  switch (m.empty() ? 'r' : m[0]) {
    case 'w':
      flags |= (plus ? O_RDWR : O_WRONLY) | O_CREAT;
      // O_TRUNC is not passed to open; the file is emptied only after the checks below have
      // accepted it.
      truncate = true;
      break;
    case 'a':
      flags |= (plus ? O_RDWR : O_WRONLY) | O_CREAT | O_APPEND;
      break;
    default:
      flags |= plus ? O_RDWR : O_RDONLY;
      break;
  }
  const int fd = ::open(path.c_str(), flags, 0666);
  if (fd < 0) return nullptr;
  struct stat info {};
  int error = 0;
  // Asking the descriptor and not the path judges the very file that was opened, even if the name
  // points elsewhere by now.
  if (::fstat(fd, &info) != 0) {
    error = errno;
  } else if (S_ISDIR(info.st_mode)) {
    // A folder opened for reading alone gets this far, because open allows it; opening one for
    // writing already fails with EISDIR.
    error = EISDIR;
  } else if (!S_ISREG(info.st_mode)) {
    error = kNotRegularFile;
  } else if (::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK) != 0 ||
             (truncate && ::ftruncate(fd, 0) != 0)) {
    error = errno;
  }
  std::string fdMode;
  for (char c : m) {
    if (c != 'e' && c != 'x') fdMode += c;
  }
  std::FILE* file = error == 0 ? ::fdopen(fd, fdMode.c_str()) : nullptr;
  if (file == nullptr) {
    // No error so far means that fdopen itself failed. The code is kept in a variable because
    // close may overwrite errno, and callers read errno after a null result. On success the stream
    // owns the descriptor.
    if (error == 0) error = errno;
    ::close(fd);
    errno = error;
  }
  return file;
}

void throwFileError(const std::string& path, int error) {
  // Every branch throws, so control never returns to the caller. The exceptions carry the path and
  // the errno value.
  switch (error) {
    case EISDIR:
      throw Poco::FileException("is a directory", path, error);
    case EROFS:
      throw Poco::FileReadOnlyException(path, error);
    case EACCES:
    case EPERM:
      throw Poco::FileAccessDeniedException(path, error);
    case ENOENT:
      throw Poco::FileNotFoundException(path, error);
    case ENOTDIR:
      throw Poco::OpenFileException("not a directory", path, error);
    case EEXIST:
      throw Poco::FileExistsException(path, error);
    case ENOTEMPTY:
      throw Poco::DirectoryNotEmptyException(path, error);
    case ENAMETOOLONG:
      throw Poco::PathSyntaxException(kPathTooLongText, path, error);
    case ENFILE:
    case EMFILE:
      throw Poco::FileException("too many open files", path, error);
    default:
      throw Poco::FileException(systemErrorText(error), path, error);
  }
}

std::string lookupErrorText(int error) {
  // ENOTDIR means that a part of the path before the last is not a folder, as in "a.txt/b"; for a
  // lookup that is the same as a missing file.
  if (error == ENOENT || error == ENOTDIR) return "File not found";
  if (error == ENAMETOOLONG) return kPathTooLongText;
  return systemErrorText(error);
}

std::string libraryErrorText(const std::exception& e) {
  // what() of a Poco exception gives only the name of its class of error; the details are in
  // message(). Joined, a missing file reads "File not found (/tmp/a)".
  if (const auto* poco = dynamic_cast<const Poco::Exception*>(&e)) {
    return std::string(poco->name()) + " (" + poco->message() + ")";
  }
  return e.what();
}

std::string systemErrorText(int error) {
  char buffer[256];
  // The GNU strerror_r returns the text, which may or may not be in the buffer.
  return strerror_r(error, buffer, sizeof buffer);
}

}  // namespace fs

using fs::json;

FSPlugin::FSPlugin() {
  setName("fs");
  setVersion("1.0");
  setDescription("file system");
}

std::shared_ptr<Vesk::TObject> FSPlugin::invoke(const std::string& command, zrk::Webview* webview,
                                                http::HttpResponseConnection* connection,
                                                http::HttpRequest* request,
                                                const nlohmann::json& payload) {
  (void)webview;
  (void)connection;
  const std::map<std::string, Handler> table{
      {"read", &FSPlugin::read},
      {"seek", &FSPlugin::seek},
      {"write", &FSPlugin::write},
      {"open", &FSPlugin::open},
      {"close", &FSPlugin::close},
      {"write_file", &FSPlugin::writeFile},
      {"exists", &FSPlugin::exists},
      {"realpath", &FSPlugin::realpath},
      {"stat", &FSPlugin::stat},
      {"move", &FSPlugin::move},
      {"rename", &FSPlugin::rename},
      {"copy_file", &FSPlugin::copyFile},
      {"remove", &FSPlugin::remove},
      {"read_file", &FSPlugin::readFile},
      {"read_dir", &FSPlugin::readDir},
      {"mkdir", &FSPlugin::mkdir},
      {"readline_open", &FSPlugin::readlineOpen},
      {"readline_next", &FSPlugin::readlineNext},
      {"readline_close", &FSPlugin::readlineClose},
      {"read_n_lines", &FSPlugin::readNLines},
      {"watch", &FSPlugin::watch},
      {"is_watched", &FSPlugin::isWatched},
      {"unwatch", &FSPlugin::unwatch},
      {"unwatch_all", &FSPlugin::unwatchAll},
      {"watched_directories", &FSPlugin::watchedDirectories},
      {"digest", &FSPlugin::digest},
      {"set_readonly", &FSPlugin::setReadonly},
      {"set_modification", &FSPlugin::setModification},
      {"create_link", &FSPlugin::createLink},
  };
  const auto it = table.find(command);
  // A null reply tells the caller that this plugin has no such command, which differs from a
  // command that failed.
  if (it == table.end()) return nullptr;
  try {
    const uint64_t rid = payload::integerOr<uint64_t>(payload, "rid", 0);
    return it->second(payload, this, rid, request);
  } catch (const std::exception& e) {
    // For a Poco exception this text is only the general name. Commands that want the details in
    // their reply catch it themselves and use libraryErrorText.
    return replies::error(400, e.what());
  }
}

void emitToEveryWindow(const std::string& event, const nlohmann::json& payload) {
  std::shared_ptr<App> app = App::instance();
  // Without an application there are no windows, and the event is dropped.
  if (!app) return;
  // A watcher's thread hands its event to the UI thread and goes on. Waiting there until the
  // pages had it, it could wait on a UI thread that waits for the watcher to end (the watchers
  // stop as the program ends, or as a page unwatches): neither would ever go on.
  if (!isMainThread()) {
    // The block keeps its own copies, since the caller's event and payload may be gone when it
    // runs. The second call is on the main thread and goes straight to the windows.
    dispatch_async(dispatch_get_main_queue(), [event, payload] { emitToEveryWindow(event, payload); });
    return;
  }
  app->forEachWindow([&](const std::shared_ptr<Window>& window) {
    if (window) window->emit(event, payload, "");
  });
}

void registerFSPlugin() {
  // The initialiser of a local static runs once, even when several threads call together, and the
  // pointer keeps the plugin alive.
  static const std::shared_ptr<FSPlugin> plugin = [] {
    auto made = std::make_shared<FSPlugin>();
    PluginRegistry::add(made);
    // Watch events go to the pages of every window.
    setDirectoryEventSink(&emitToEveryWindow);
    // The watchers stop while the queues their events go through still run.
    addStopHook(StopPhase::windowGone, "fs", &stopAllWatchers);
    return made;
  }();
  (void)plugin;
}

bool isDirectoryWritable(const std::string& path) {
  if (path.find('\0') != std::string::npos) return false;
  const std::string folder = path.empty() ? std::string(".") : path;
  // Creating a file for real takes permissions, read-only mounts and the like into account at
  // once. The file has no name, so closing it leaves nothing behind.
  const int fd = ::open(folder.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
  if (fd >= 0) {
    ::close(fd);
    return true;
  }
  // File systems without unnamed temporary files (overlays of older kernels) answer one of
  // these; a missing or forbidden folder answers otherwise.
  if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) return false;
  std::string name = folder + "/___test_write_" + std::to_string(::getpid()) + "_XXXXXX.tmp";
  // The 4 is the length of ".tmp", the part after the X's. The X's are replaced inside `name`, so
  // the unlink below gets the real file name.
  const int named = ::mkostemps(name.data(), 4, O_CLOEXEC);
  if (named < 0) return false;
  ::unlink(name.c_str());
  ::close(named);
  return true;
}

namespace {

std::mutex& moverMutex() {
  static std::mutex mutex;
  return mutex;
}

RecycleBinMover& installedMover() {
  static RecycleBinMover mover;
  return mover;
}

// The freedesktop trash of the platform layer.
void platformRecycle(const std::string& path) {
  std::string error;
  if (!desk::moveToTrash(path, &error)) {
    // A failure always carries some text, even when the platform layer gave no reason.
    throw std::runtime_error(error.empty() ? std::string("Cannot move to the trash: ") + path
                                           : error);
  }
}

}  // namespace

void setRecycleBinMover(RecycleBinMover mover) {
  std::lock_guard<std::mutex> lock(moverMutex());
  installedMover() = std::move(mover);
}

void moveToRecycleBin(const std::string& path) {
  // The function is copied under the lock and called after it. A long move then blocks nobody, and
  // a mover that calls setRecycleBinMover does not lock itself out.
  RecycleBinMover mover;
  {
    std::lock_guard<std::mutex> lock(moverMutex());
    mover = installedMover();
  }
  if (mover) {
    mover(path);
  } else {
    platformRecycle(path);
  }
}

}  // namespace zrk::plugin
