#include "vesk/log.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <Poco/AsyncChannel.h>
#include <Poco/AutoPtr.h>
#include <Poco/FormattingChannel.h>
#include <Poco/Logger.h>
#include <Poco/Message.h>
#include <Poco/PatternFormatter.h>
#include <Poco/SimpleFileChannel.h>
#include <Poco/SplitterChannel.h>
#include <Poco/Thread.h>

#ifndef ZRK_SOURCE_ROOT
#define ZRK_SOURCE_ROOT ""
#endif

namespace zrk {
namespace {

constexpr const char* kLoggerName = "zrk";
constexpr const char* kPattern = "@%s [%p]-%b/%e/%Y %H:%M:%S(%Z) >: %t";
constexpr const char* kPriorityNames = "FATAL,CRIT,ERROR,WARN,NOTICE,INFO,DEBUG,TRACE";

std::atomic<int>& threshold() {
  static std::atomic<int> value{5};
  return value;
}

// The end of the process. The logging library makes its loggers' registry, and the object that
// frees it at exit, when the first logger is asked for: after this file's own objects, so it is
// freed before them. A thread still logging then (a detached worker saying it stopped) would use
// freed loggers. The watch below is made just after that first logger, so it runs before the
// library's end: from then on a log call writes nothing, and the end waits for the calls already
// inside the library to leave it. A call counts itself in before it looks at the flag, and the
// end sets the flag before it looks at the count: one of the two always sees the other.
std::atomic<bool> processEnding{false};
std::atomic<int> callsInside{0};

// Counts a log call in for its lifetime; `entered()` is false once the process is ending.
class InsideCall {
 public:
  InsideCall() { callsInside.fetch_add(1); }
  ~InsideCall() { callsInside.fetch_sub(1); }
  InsideCall(const InsideCall&) = delete;
  InsideCall& operator=(const InsideCall&) = delete;
  bool entered() const { return !processEnding.load(); }
};

struct EndingWatch {
  ~EndingWatch() {
    processEnding.store(true);
    // A call inside the library ends in microseconds (the file writes go to the background
    // writer's queue); the bound only keeps a thread stopped inside one, by a debugger or a
    // signal, from holding up the end for ever.
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while (callsInside.load() != 0 && std::chrono::steady_clock::now() < giveUp) {
      std::this_thread::yield();
    }
  }
};

// Called after the library has made a logger: the first call makes the watch, after the library's
// registry and its end-of-process object.
void watchTheEnd() { static EndingWatch watch; }

struct LogState {
  std::mutex configMutex;
  bool configured = false;
  Poco::AutoPtr<Poco::SplitterChannel> splitter;
  Poco::AutoPtr<Poco::FormattingChannel> current;
  Poco::AutoPtr<Poco::AsyncChannel> currentAsync;
};

LogState& state() {
  static LogState s;
  return s;
}

Poco::AutoPtr<Poco::PatternFormatter>& logPatternFormatter() {
  static Poco::AutoPtr<Poco::PatternFormatter> formatter = [] {
    Poco::AutoPtr<Poco::PatternFormatter> f(new Poco::PatternFormatter(kPattern));
    f->setProperty("priorityNames", kPriorityNames);
    return f;
  }();
  return formatter;
}

// The descriptors open on either file (the library opens its log file without close-on-exec) are
// made close-on-exec.
void closeOnExecWhereOpen(const std::string& first, const std::string& second) {
  std::vector<std::pair<dev_t, ino_t>> files;
  for (const std::string* file : {&first, &second}) {
    struct stat st;
    if (::stat(file->c_str(), &st) == 0) files.emplace_back(st.st_dev, st.st_ino);
  }
  DIR* open = files.empty() ? nullptr : ::opendir("/proc/self/fd");
  if (open == nullptr) return;
  while (const dirent* entry = ::readdir(open)) {
    const int fd = std::atoi(entry->d_name);
    struct stat st;
    if (entry->d_name[0] == '.' || fd == ::dirfd(open) || ::fstat(fd, &st) != 0) continue;
    for (const auto& [device, inode] : files) {
      if (st.st_dev != device || st.st_ino != inode) continue;
      const int flags = ::fcntl(fd, F_GETFD);
      if (flags >= 0 && (flags & FD_CLOEXEC) == 0) ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
      break;
    }
  }
  ::closedir(open);
}

// The log file and the one it alternates with are for the user alone (0600), whatever the umask:
// the library makes each with the umask's mode as it opens it or switches to it. The first record
// written, and any record that begins a file, tighten both, and make the library's descriptor of
// the file close-on-exec.
class PrivateFileChannel final : public Poco::SimpleFileChannel {
 public:
  explicit PrivateFileChannel(const std::string& path) : Poco::SimpleFileChannel(path) {}

  void log(const Poco::Message& message) override {
    // One record at a time (the library's own writing is one at a time too): the size read after
    // a write is that write's file.
    std::lock_guard<std::mutex> lock(mutex_);
    Poco::SimpleFileChannel::log(message);
    if (!tightened_ || size() <= message.getText().size() + 1) {
      tightened_ = true;
      for (const std::string& file : {path(), secondaryPath()}) {
        struct stat st;
        if (::stat(file.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 077) != 0) {
          ::chmod(file.c_str(), st.st_mode & 0700);
        }
      }
      closeOnExecWhereOpen(path(), secondaryPath());
    }
  }

 private:
  std::mutex mutex_;
  bool tightened_ = false;
};

int toPocoPriority(int level) {
  switch (level) {
    case 1: return Poco::Message::PRIO_ERROR;
    case 2: return Poco::Message::PRIO_WARNING;
    case 4: return Poco::Message::PRIO_DEBUG;
    case 5: return Poco::Message::PRIO_TRACE;
    default: return Poco::Message::PRIO_INFORMATION;
  }
}

void replaceAllInPlace(std::string& text, const std::string& from, const std::string& to) {
  if (from.empty()) return;
  size_t pos = 0;
  while ((pos = text.find(from, pos)) != std::string::npos) {
    text.replace(pos, from.size(), to);
    pos += to.size();
  }
}

// Takes the current destination out of the splitter and stops its writer thread after it has
// written what it holds. Called with the configuration mutex held.
void detachCurrent(LogState& s) {
  if (!s.current) return;
  s.splitter->removeChannel(s.current);
  if (s.currentAsync) s.currentAsync->close();
  s.current = nullptr;
  s.currentAsync = nullptr;
}

}  // namespace

std::string normalizeSourcePath(const std::string& path) {
  std::string out = path;
  for (char& c : out) {
    if (c == '\\') c = '/';
  }
  return out;
}

static int logv(const char* loggerName, const char* file, int line, int level, const char* format,
                va_list args) __attribute__((format(printf, 5, 0)));

static int logv(const char* loggerName, const char* file, int line, int level, const char* format,
                va_list args) {
  if (threshold().load() < level) return 0;

  std::string text;
  if (std::strchr(format, '%') == nullptr) {
    text = format;
  } else {
    va_list countArgs;
    va_copy(countArgs, args);
    int count = std::vsnprintf(nullptr, 0, format, countArgs);
    va_end(countArgs);
    if (count < 0) return 0;
    std::vector<char> buffer(static_cast<size_t>(count) + 1);
    va_list writeArgs;
    va_copy(writeArgs, args);
    int written = std::vsnprintf(buffer.data(), buffer.size(), format, writeArgs);
    va_end(writeArgs);
    if (written < 0) return 0;
    text.assign(buffer.data(), static_cast<size_t>(count));
  }

  if (file != nullptr && *file != '\0') {
    std::string path = normalizeSourcePath(file);
    replaceAllInPlace(path, normalizeSourcePath(ZRK_SOURCE_ROOT), "");
    text = path + ":" + std::to_string(line) + " - " + text;
  }

  const InsideCall inside;
  if (!inside.entered()) return 0;
  // A line that cannot be written is lost, never the caller's work: logging does not throw.
  try {
    Poco::Logger& logger = Poco::Logger::get(loggerName);
    watchTheEnd();
    if (threshold().load() < level) return 0;
    logger.log(Poco::Message(logger.name(), text, static_cast<Poco::Message::Priority>(toPocoPriority(level))));
  } catch (...) {
  }
  return 0;
}

int log(const char* file, int line, int level, const char* format, ...) {
  if (format == nullptr || *format == '\0') return 0;
  va_list args;
  va_start(args, format);
  int result = logv(kLoggerName, file, line, level, format, args);
  va_end(args);
  return result;
}

int logTo(const char* loggerName, const char* file, int line, int level, const char* format, ...) {
  if (format == nullptr || *format == '\0') return 0;
  va_list args;
  va_start(args, format);
  int result = logv(loggerName ? loggerName : "", file, line, level, format, args);
  va_end(args);
  return result;
}

void configureLogging(const std::string& path, int rotationSize, bool async, bool localTimes) {
  LogState& s = state();
  std::lock_guard<std::mutex> lock(s.configMutex);

  if (!s.configured) {
    Poco::Logger::root();
    watchTheEnd();
    Poco::Logger::setLevel("", toPocoPriority(threshold().load()));
    s.splitter = new Poco::SplitterChannel;
    s.configured = true;
  }
  Poco::Logger::setChannel("", s.splitter);

  Poco::AutoPtr<Poco::SimpleFileChannel> file(new PrivateFileChannel(path));
  file->setProperty("secondaryPath", path + ".0");
  if (rotationSize != 0) {
    file->setProperty("rotation", std::to_string(static_cast<unsigned int>(rotationSize)));
  }

  Poco::AutoPtr<Poco::PatternFormatter>& formatter = logPatternFormatter();
  formatter->setProperty("times", localTimes ? "local" : "UTC");

  detachCurrent(s);

  Poco::AutoPtr<Poco::FormattingChannel> formatting;
  if (async) {
    Poco::AutoPtr<Poco::AsyncChannel> asyncChannel(
        new Poco::AsyncChannel(file, Poco::Thread::PRIO_LOWEST));
    formatting = new Poco::FormattingChannel(formatter, asyncChannel);
    s.currentAsync = asyncChannel;
  } else {
    formatting = new Poco::FormattingChannel(formatter, file);
  }
  s.splitter->addChannel(formatting);
  s.current = formatting;
}

void setLogLevel(int level) {
  threshold().exchange(level);
  Poco::Logger::setLevel("", toPocoPriority(level));
}

int logLevel() { return threshold().load(); }

void shutdownLogging() {
  LogState& s = state();
  std::lock_guard<std::mutex> lock(s.configMutex);
  if (!s.configured) return;
  detachCurrent(s);
}

}  // namespace zrk
