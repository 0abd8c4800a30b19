/*
 * Reports changes inside watched folders through inotify and serves the commands that start, query
 * and end such watching. Each watcher owns an inotify descriptor, an eventfd for stopping and a
 * thread that reads events, maps the watch descriptor back to a folder path and calls a handler
 * for the item added, removed or modified. For watchers started by a request, the handlers pass
 * the item on to one process-wide sink. Watchers live in a shared list under its own mutex;
 * destroying one joins its thread, so the functions here take watchers out under the lock and
 * destroy them after releasing it.
 */
#include "zrkwebview/http-plugins/fs/fs-watch.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <stdexcept>

#include <Poco/Exception.h>
#include <nlohmann/json.hpp>

#include "vesk/log.h"
#include "vesk/strings.h"
#include "zrkwebview/http-plugins/fs/fs-plugin.h"
#include "zrkwebview/http-plugins/fs/fs-support.h"

namespace zrk {

namespace {

// The three groups serve twice: inotifyMaskFor() asks the kernel for them and dispatch() sorts
// events by them. A rename inside one watched folder comes as IN_MOVED_FROM and IN_MOVED_TO, so it
// is reported as a removal of the old name and an addition of the new one.
constexpr uint32_t kAddedBits = IN_CREATE | IN_MOVED_TO;
constexpr uint32_t kRemovedBits = IN_DELETE | IN_MOVED_FROM;
constexpr uint32_t kModifiedBits = IN_MODIFY | IN_ATTRIB;

uint32_t inotifyMaskFor(int mask) {
  uint32_t bits = 0;
  if (mask & MyDirectoryWatcher::kItemAdded) bits |= kAddedBits;
  if (mask & MyDirectoryWatcher::kItemRemoved) bits |= kRemovedBits;
  if (mask & MyDirectoryWatcher::kItemModified) bits |= kModifiedBits;
  return bits;
}

// Drops one trailing slash, so "/srv/data/" becomes "/srv/data" and dispatch() can join names with
// a single "/". The root "/" is kept, as removing its slash would leave an empty path.
std::string withoutTrailingSeparator(const std::string& path) {
  if (path.size() > 1 && path.back() == '/') return path.substr(0, path.size() - 1);
  return path;
}

}  // namespace

// Either completes with the thread running or throws with both descriptors closed. Handlers run on
// the watcher's thread and may be called before the constructor has returned.
MyDirectoryWatcher::MyDirectoryWatcher(const std::string& path, int mask, int depth,
                                       Handler onAdded, Handler onRemoved, Handler onModified)
    : path_(withoutTrailingSeparator(path)),
      mask_(mask),
      onAdded_(std::move(onAdded)),
      onRemoved_(std::move(onRemoved)),
      onModified_(std::move(onModified)) {
  plugin::payload::checkedPath(path_);
  struct stat info {};
  if (::stat(path_.c_str(), &info) != 0) {
    if (errno == ENOENT) throw Poco::FileNotFoundException(path_);
    plugin::fs::throwFileError(path_, errno);
  }
  if (!S_ISDIR(info.st_mode)) throw Poco::InvalidArgumentException("not a directory", path_);

  // Non-blocking, because run() reads until nothing is left; a blocking read would hang there and
  // miss the stop signal.
  inotifyFd_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (inotifyFd_ < 0) {
    if (errno == EMFILE) {
      throw std::runtime_error(
          "Too many folder watchers: the system limit fs.inotify.max_user_instances is reached.");
    }
    throw std::runtime_error("Cannot watch folders: " + plugin::fs::systemErrorText(errno));
  }
  try {
    stopFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (stopFd_ < 0) throw std::runtime_error(plugin::fs::systemErrorText(errno));
    addWatch(path_, false);
    if (depth != 0) {
      hasChildren_ = true;
      namespace stdfs = std::filesystem;
      // Watches the subfolders present now. With depth 2, a direct subfolder is level 1, so it is
      // watched and entered; its subfolders are level 2, so they are watched but not entered. A
      // negative depth has no limit. An error while listing throws and fails the whole
      // constructor.
      for (stdfs::recursive_directory_iterator it(path_), end; it != end; ++it) {
        // Symbolic links are tested first because is_directory() follows them and would accept a
        // link to a folder.
        if (it->is_symlink() || !it->is_directory()) continue;
        const int level = it.depth() + 1;
        if (depth < 0 || level <= depth) addWatch(it->path().string(), true);
        if (depth > 0 && level >= depth) it.disable_recursion_pending();
      }
    }
    // Started last: the folder map is filled by then, and nothing after it can throw while a
    // thread is running.
    thread_ = std::thread([this] { run(); });
  } catch (...) {
    // The destructor does not run when a constructor throws, so the descriptors are closed by
    // hand. Closing the inotify one also drops the watches added so far.
    if (stopFd_ >= 0) ::close(stopFd_);
    ::close(inotifyFd_);
    throw;
  }
}

// The thread must have ended before the descriptors are closed, since run() polls and reads them.
MyDirectoryWatcher::~MyDirectoryWatcher() {
  stop();
  ::close(stopFd_);
  ::close(inotifyFd_);
}

// Adds one inotify watch and records its descriptor, by which dispatch() finds the folder again.
// Only children enter the list that hasChild(), childPaths() and removeChild() use, so the
// watcher's own folder cannot be removed as a child.
void MyDirectoryWatcher::addWatch(const std::string& folder, bool child) {
  uint32_t bits = inotifyMaskFor(mask_) | IN_ONLYDIR;
  // A child replaced by a symbolic link since the scan is refused instead of followed. The top
  // folder may itself be a link, as the stat() in the constructor follows it too.
  if (child) bits |= IN_DONT_FOLLOW;
  const int wd = ::inotify_add_watch(inotifyFd_, folder.c_str(), bits);
  if (wd < 0) {
    if (errno == ENOSPC) {
      throw std::runtime_error(
          "Too many watched folders: the system limit fs.inotify.max_user_watches is reached.");
    }
    plugin::fs::throwFileError(folder, errno);
  }
  std::lock_guard<std::mutex> lock(childMutex_);
  folders_[wd] = folder;
  if (child) children_.emplace_back(folder, wd);
}

// Wakes the thread through the eventfd and waits for it to end. A repeated call returns at once,
// because join() leaves the thread no longer joinable; the destructor relies on this after an
// earlier stop. Must not be called from a handler, which runs on the very thread being joined.
void MyDirectoryWatcher::stop() {
  if (!thread_.joinable()) return;
  const uint64_t one = 1;
  ssize_t written;
  do {
    written = ::write(stopFd_, &one, sizeof one);
  } while (written < 0 && errno == EINTR);
  thread_.join();
}

std::vector<std::string> MyDirectoryWatcher::childPaths() const {
  std::lock_guard<std::mutex> lock(childMutex_);
  std::vector<std::string> paths;
  for (const auto& child : children_) paths.push_back(child.first);
  return paths;
}

bool MyDirectoryWatcher::hasChild(const std::string& path) const {
  std::lock_guard<std::mutex> lock(childMutex_);
  return std::any_of(children_.begin(), children_.end(),
                     [&](const auto& child) { return child.first == path; });
}

// Ends the watch on one subfolder, matched by its exact path, while the rest of the watcher goes
// on. Events still queued for it are dropped, since dispatch() no longer finds its descriptor.
bool MyDirectoryWatcher::removeChild(const std::string& path) {
  std::lock_guard<std::mutex> lock(childMutex_);
  auto it = std::find_if(children_.begin(), children_.end(),
                         [&](const auto& child) { return child.first == path; });
  if (it == children_.end()) return false;
  ::inotify_rm_watch(inotifyFd_, it->second);
  folders_.erase(it->second);
  children_.erase(it);
  return true;
}

void MyDirectoryWatcher::run() {
  // Aligned for the event header, because the records are read in place through a cast pointer.
  alignas(struct inotify_event) char buffer[16384];
  for (;;) {
    pollfd fds[2] = {{stopFd_, POLLIN, 0}, {inotifyFd_, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      ZRK_LOG_ERROR("folder watcher: %s", plugin::fs::systemErrorText(errno).c_str());
      return;
    }
    // Checked before the inotify descriptor, so a stop wins over events that are waiting. The
    // eventfd is not read, so it stays signalled.
    if (fds[0].revents != 0) return;
    if ((fds[1].revents & POLLIN) == 0) continue;
    for (;;) {
      const ssize_t got = ::read(inotifyFd_, buffer, sizeof buffer);
      if (got <= 0) break;
      for (ssize_t at = 0; at < got;) {
        const auto* event = reinterpret_cast<const struct inotify_event*>(buffer + at);
        // Records vary in length: a 16-byte header plus the padded name. For "a.txt" the name
        // field takes 16 bytes, so the next record starts 32 bytes on. The step comes before the
        // skips below, which would otherwise loop on the same record.
        at += static_cast<ssize_t>(sizeof(struct inotify_event) + event->len);
        // The kernel sends this once a watch is gone, through removeChild() or because the folder
        // was deleted. After removeChild() the entry is already erased and this does nothing.
        if (event->mask & IN_IGNORED) {
          std::lock_guard<std::mutex> lock(childMutex_);
          folders_.erase(event->wd);
          continue;
        }
        if (event->len == 0) continue;  // about the folder itself
        dispatch(event->wd, event->mask, event->name);
      }
    }
  }
}

// Calls at most one handler per event, testing added, then removed, then modified. The folder path
// is copied so that childMutex_ is free while the handler runs; a handler may therefore call
// childPaths() or hasChild().
void MyDirectoryWatcher::dispatch(int wd, uint32_t bits, const char* name) {
  std::string folder;
  {
    std::lock_guard<std::mutex> lock(childMutex_);
    auto it = folders_.find(wd);
    if (it == folders_.end()) return;
    folder = it->second;
  }
  const Handler* handler = nullptr;
  if ((bits & kAddedBits) && (mask_ & kItemAdded)) {
    handler = &onAdded_;
  } else if ((bits & kRemovedBits) && (mask_ & kItemRemoved)) {
    handler = &onRemoved_;
  } else if ((bits & kModifiedBits) && (mask_ & kItemModified)) {
    handler = &onModified_;
  }
  if (handler == nullptr || !*handler) return;
  // An item "etc" in "/" becomes "/etc", not "//etc".
  const std::string itemPath = (folder == "/" ? folder : folder + "/") + name;
  // An exception leaving the thread's function would end the process, so a failing handler is
  // logged and watching continues.
  try {
    (*handler)(itemPath);
  } catch (const std::exception& e) {
    ZRK_LOG_ERROR("folder watcher handler: %s", e.what());
  } catch (...) {
    ZRK_LOG_ERROR("folder watcher handler failed");
  }
}

namespace plugin {

using namespace fs;

namespace {

struct WatcherList {
  std::mutex mutex;
  std::vector<std::shared_ptr<MyDirectoryWatcher>> watchers;
  ~WatcherList() {
    // The threads end before the process does, even when nobody stopped them.
    for (auto& watcher : watchers) watcher->stop();
  }
};

WatcherList& watcherList() {
  static WatcherList list;
  return list;
}

struct SinkSlot {
  std::mutex mutex;
  DirectoryEventSink sink;
};

// Never destroyed: watcher threads may still emit while the process ends.
SinkSlot& sinkSlot() {
  static SinkSlot* slot = new SinkSlot;
  return *slot;
}

// Runs on watcher threads. The sink is copied under the lock and called without it, so a slow sink
// does not hold up setDirectoryEventSink(). A replaced sink may thus still be running for a moment
// after the change. With no sink set, the event is dropped.
void emitDirectoryChanged(const std::string& itemPath, int kind) {
  DirectoryEventSink sink;
  {
    std::lock_guard<std::mutex> lock(sinkSlot().mutex);
    sink = sinkSlot().sink;
  }
  if (sink) {
    sink("zrk://directory-changed", json{{"event", kind}, {"path", payload::pathText(itemPath)}});
  }
}

}  // namespace

void setDirectoryEventSink(DirectoryEventSink sink) {
  std::lock_guard<std::mutex> lock(sinkSlot().mutex);
  sinkSlot().sink = std::move(sink);
}

// The watcher is built before the list is locked, so a long folder scan does not block other
// commands, and a throwing constructor leaves the list unchanged. Paths are not compared: adding
// the same one twice gives two watchers with separate ids.
std::string addWatcher(const std::string& path, int mask, int depth,
                       MyDirectoryWatcher::Handler onAdded, MyDirectoryWatcher::Handler onRemoved,
                       MyDirectoryWatcher::Handler onModified) {
  auto watcher = std::make_shared<MyDirectoryWatcher>(path, mask, depth, std::move(onAdded),
                                                      std::move(onRemoved), std::move(onModified));
  watcher->id = makeUniqueId("pw_");
  WatcherList& list = watcherList();
  std::lock_guard<std::mutex> lock(list.mutex);
  list.watchers.push_back(watcher);
  return watcher->id;
}

// Looks at the watchers' own folders first and at subfolders only after that, so a path that is
// both counts as watched directly. *subwatch is written only for a subfolder match; the caller
// sets it to false beforehand. With a null pointer subfolders are not considered.
bool isPathWatched(const std::string& path, bool* subwatch) {
  WatcherList& list = watcherList();
  std::lock_guard<std::mutex> lock(list.mutex);
  for (const auto& watcher : list.watchers) {
    if (watcher->path() == path) return true;
  }
  if (subwatch == nullptr) return false;
  for (const auto& watcher : list.watchers) {
    if (watcher->hasChild(path)) {
      *subwatch = true;
      return true;
    }
  }
  return false;
}

// An empty path or id matches everything, so with both given both must match, and with both empty
// all watchers go; unwatch() refuses that case.
bool unwatchPath(const std::string& path, const std::string& id) {
  WatcherList& list = watcherList();
  std::vector<std::shared_ptr<MyDirectoryWatcher>> removed;  // stopped after the lock is gone
  bool childRemoved = false;
  {
    std::lock_guard<std::mutex> lock(list.mutex);
    auto& watchers = list.watchers;
    auto matches = [&](const std::shared_ptr<MyDirectoryWatcher>& watcher) {
      if (!path.empty() && watcher->path() != path) return false;
      return id.empty() || watcher->id == id;
    };
    // The stable form keeps the remaining watchers in the order they were added, which is also the
    // order in which they are listed.
    auto keep = std::stable_partition(watchers.begin(), watchers.end(),
                                      [&](const auto& watcher) { return !matches(watcher); });
    removed.assign(keep, watchers.end());
    watchers.erase(keep, watchers.end());
    // No watcher was removed for this path, so it may be a subfolder of one; the first watcher
    // that has it gives it up.
    if (removed.empty() && !path.empty()) {
      for (const auto& watcher : watchers) {
        if (watcher->removeChild(path)) {
          childRemoved = true;
          break;
        }
      }
    }
  }
  const bool any = childRemoved || !removed.empty();
  // Destroys the watchers and joins their threads. Under the list mutex this would deadlock with a
  // handler waiting for that mutex.
  removed.clear();
  return any;
}

void watchedDirectoriesJson(json& out) {
  WatcherList& list = watcherList();
  std::lock_guard<std::mutex> lock(list.mutex);
  for (const auto& watcher : list.watchers) {
    json children = json::array();
    // Takes the watcher's childMutex_ while the list mutex is held. Keep this order: code holding
    // childMutex_ must not lock the list.
    for (const std::string& child : watcher->childPaths()) {
      children.push_back(payload::pathText(child));
    }
    out.push_back(json{{"id", watcher->id}, {"path", payload::pathText(watcher->path())},
                       {"paths", std::move(children)}});
  }
}

void stopAllWatchers() {
  std::vector<std::shared_ptr<MyDirectoryWatcher>> removed;
  {
    WatcherList& list = watcherList();
    std::lock_guard<std::mutex> lock(list.mutex);
    removed.swap(list.watchers);
  }
  // The threads are joined here, after the list mutex is released, as in unwatchPath().
  removed.clear();
}

std::shared_ptr<http::HttpResponse> FSPlugin::watch(const json& payload, FSPlugin*, uint64_t,
                                                    http::HttpRequest*) {
  const std::string path = payload::pathOr(payload, "path");
  if (path.empty()) return replies::error(400, "Path not specified.");
  const json& options = optionsOf(payload);
  const int depth = payload::integerOr<int32_t>(options, "depth", 0);
  int events = payload::integerOr<int32_t>(options, "events", 7);
  // An explicit 0 counts as not given; a watcher with no event bits would report nothing.
  if (events == 0) events = 7;
  try {
    const std::string id = addWatcher(
        path, events, depth,
        [](const std::string& item) { emitDirectoryChanged(item, MyDirectoryWatcher::kItemAdded); },
        [](const std::string& item) { emitDirectoryChanged(item, MyDirectoryWatcher::kItemRemoved); },
        [](const std::string& item) { emitDirectoryChanged(item, MyDirectoryWatcher::kItemModified); });
    return replies::text(id);
  } catch (const std::exception& e) {
    return replies::error(400, libraryErrorText(e));
  }
}

std::shared_ptr<http::HttpResponse> FSPlugin::isWatched(const json& payload, FSPlugin*, uint64_t,
                                                        http::HttpRequest*) {
  const std::string path = payload::pathOr(payload, "path");
  if (path.empty()) return replies::error(400, "Path not specified.");
  bool subwatch = false;
  const bool watched = isPathWatched(path, &subwatch);
  return replies::jsonText(replies::compactJson({{"subwatch", subwatch}, {"watched", watched}}));
}

// Needs a path or an id. Replies "true" when a watcher or a watched subfolder was removed, "false"
// when nothing matched.
std::shared_ptr<http::HttpResponse> FSPlugin::unwatch(const json& payload, FSPlugin*, uint64_t,
                                                      http::HttpRequest*) {
  const std::string path = payload::pathOr(payload, "path");
  const std::string id = payload::stringOr(payload, "id");
  if (path.empty() && id.empty()) return replies::error(400, "Path or id not specified.");
  return replies::jsonText(unwatchPath(path, id) ? "true" : "false");
}

std::shared_ptr<http::HttpResponse> FSPlugin::unwatchAll(const json&, FSPlugin*, uint64_t,
                                                         http::HttpRequest*) {
  try {
    stopAllWatchers();
    return replies::jsonText("true");
  } catch (const Poco::Exception& e) {
    // Poco::Exception derives from std::exception, so its handler must come first for
    // displayText() to be used.
    return replies::error(400, e.displayText());
  } catch (const std::exception& e) {
    return replies::error(400, e.what());
  }
}

std::shared_ptr<http::HttpResponse> FSPlugin::watchedDirectories(const json&, FSPlugin*, uint64_t,
                                                                 http::HttpRequest*) {
  try {
    json out;  // null when nothing is watched
    watchedDirectoriesJson(out);
    return replies::jsonText(replies::compactJson(out));
  } catch (const Poco::Exception& e) {
    return replies::error(400, e.displayText());
  } catch (const std::exception& e) {
    return replies::error(400, e.what());
  }
}

}  // namespace plugin
}  // namespace zrk
