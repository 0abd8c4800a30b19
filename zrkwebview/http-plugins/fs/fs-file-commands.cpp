// The commands on one file or folder named by its path.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <stdexcept>

#include <Poco/Exception.h>
#include <Poco/File.h>
#include <nlohmann/json.hpp>

#include "vesk/crypto.h"
#include "vesk/tdata.h"
#include "zrkwebview/http-plugins/fs/fs-open-files.h"
#include "zrkwebview/http-plugins/fs/fs-plugin.h"
#include "zrkwebview/http-plugins/fs/fs-support.h"

namespace zrk::plugin {

using namespace fs;
namespace stdfs = std::filesystem;

namespace {

// Callers pass errno here straight after a failed open, so nothing that may change errno can stand
// in between. kNotRegularFile travels the same way and gets words of its own; other codes appear
// as their number, so ENOENT gives "Can't open file. (2)".
std::string cantOpen(int error) {
  if (error == kNotRegularFile) return "Can't open file. (not a regular file)";
  return "Can't open file. (" + std::to_string(error) + ")";
}

// A window of a file streamed from disk: `length` bytes from the stream's position, or fewer
// when the file ends first. Chunked when the length of what comes out is not known in advance
// (text mode).
class FileWindowResponse : public http::HttpResponse {
  VESK_DECLARE_CLASS(FileWindowResponse, http::HttpResponse, "zrk::plugin")

 public:
  // Takes over `file`, which must already stand at the first byte of the window. With a length of
  // 0 the reply is at its end from the start, and the destructor closes the file.
  FileWindowResponse(std::FILE* file, uint64_t length, bool chunked)
      : file_(file), left_(length), chunked_(chunked) {
    addHeader("Content-Type", "application/octet-stream");
  }
  ~FileWindowResponse() override {
    if (file_ != nullptr) std::fclose(file_);
  }

  bool isChunked() override { return chunked_; }
  bool supportsRanges() override { return false; }
  bool isEnd() override { return left_ == 0; }
  // Counts down as the body is read, so it is the full length only before the first read.
  uint64_t contentLength() override { return left_; }
  std::string read(size_t maxBytes) override {
    std::string bytes;
    if (left_ == 0 || file_ == nullptr) return bytes;
    // Never asks for more than the window holds: with 100000 bytes left and pieces of 65536, the
    // first read takes 65536 and the second the remaining 34464.
    bytes.resize(static_cast<size_t>(std::min<uint64_t>(maxBytes, left_)));
    const size_t got = std::fread(bytes.data(), 1, bytes.size(), file_);
    if (got < bytes.size()) {
      // A short read is either an error or the end of the file. Without this test a failing disk
      // would pass for a file that ended early, and the reply would look complete.
      if (std::ferror(file_)) throw std::runtime_error(systemErrorText(errno));
      left_ = 0;  // the file ended early (it shrank, or text mode took CRs out)
    } else {
      left_ -= got;
    }
    bytes.resize(got);
    // Closes the file with the last byte instead of waiting for the reply to be destroyed.
    // Clearing the pointer keeps the destructor from closing it a second time.
    if (left_ == 0) {
      std::fclose(file_);
      file_ = nullptr;
    }
    return bytes;
  }
  void seek(uint64_t offset) override { (void)offset; }

 private:
  // Owned; null once the window has been read to its end, and `left_` is 0 by then.
  std::FILE* file_;
  uint64_t left_;
  bool chunked_;
};

// stat(2) facts of a path, links followed, with the creation time where the file system keeps
// one (else the modification time), and the file's identity: its device and inode, the same for
// every path that names it.
struct PathFacts {
  mode_t mode = 0;
  uint64_t size = 0;
  uint64_t device = 0;
  uint64_t inode = 0;
  int64_t mtimeSec = 0;
  int64_t btimeSec = 0;
};

// Returns 0 and fills `facts`, or returns errno and leaves `facts` as it was.
int factsOf(const std::string& path, PathFacts& facts) {
  struct statx info {};
  if (::statx(AT_FDCWD, path.c_str(), AT_STATX_SYNC_AS_STAT, STATX_BASIC_STATS | STATX_BTIME,
              &info) != 0) {
    return errno;
  }
  facts.mode = info.stx_mode;
  facts.size = info.stx_size;
  // statx gives the device as two numbers; makedev joins them into the single value that stat(2)
  // reports.
  facts.device = makedev(info.stx_dev_major, info.stx_dev_minor);
  facts.inode = info.stx_ino;
  facts.mtimeSec = info.stx_mtime.tv_sec;
  // The call succeeds even when the file system keeps no creation time; only the bit in the
  // returned mask tells whether that field was filled.
  facts.btimeSec = (info.stx_mask & STATX_BTIME) ? info.stx_btime.tv_sec : info.stx_mtime.tv_sec;
  return 0;
}

// Runs a standard file-system call, turning its error into the utility library's exception
// that names the path.
template <typename F>
void fsCall(const std::string& path, F&& f) {
  // Only filesystem_error is translated. Anything else, such as what throwFileError raises inside
  // `f`, passes through unchanged and keeps the path it already names.
  try {
    f();
  } catch (const stdfs::filesystem_error& e) {
    throwFileError(e.path1().empty() ? path : e.path1().string(), e.code().value());
  }
}

// A relative XDG_DATA_HOME is ignored like an unset one. With HOME=/home/u and no XDG_DATA_HOME
// the result is /home/u/.local/share/Trash. FSPlugin::remove compares against it to keep the
// folder itself from being removed.
std::string trashFolder() {
  const char* data = std::getenv("XDG_DATA_HOME");
  std::string base;
  if (data != nullptr && data[0] == '/') {
    base = data;
  } else {
    const char* home = std::getenv("HOME");
    base = std::string(home != nullptr ? home : "") + "/.local/share";
  }
  return base + "/Trash";
}

// Resolves links in the part of the path that exists and tidies the rest by its text alone, so a
// destination not yet made can be compared too. When resolving fails, the given path comes back
// with only its dots and doubled slashes tidied.
stdfs::path canonicalOrSelf(const stdfs::path& path) {
  std::error_code error;
  stdfs::path canonical = stdfs::weakly_canonical(stdfs::absolute(path, error), error);
  return error ? path.lexically_normal() : canonical;
}

// Where a move or copy of `from` to `to` lands: inside `to` when that is an existing folder.
std::string effectiveDestination(const std::string& from, const std::string& to) {
  // A link to a folder counts as a folder here, because stat follows it. A destination that is
  // missing or is a file comes back unchanged.
  struct stat info {};
  if (::stat(to.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) {
    stdfs::path name = stdfs::path(from).lexically_normal().filename();
    // A trailing slash leaves the file name empty, so the name is taken one level up: "/a/b/"
    // moved to the existing folder "/c" lands at "/c/b".
    if (name.empty()) name = stdfs::path(from).lexically_normal().parent_path().filename();
    return (stdfs::path(to) / name).string();
  }
  return to;
}

// The reasons a move or copy must not start: the same file on both ends, or a folder into itself.
std::string refusalOf(const std::string& from, const std::string& to) {
  struct stat source {}, target {};
  if (::stat(from.c_str(), &source) != 0) return std::string();  // the operation reports it
  // Device and inode are compared, not the texts, so two hard links or a link and its target also
  // count as the same file. rename(2) on two hard links would do nothing and still report success.
  if (::stat(to.c_str(), &target) == 0 && source.st_dev == target.st_dev &&
      source.st_ino == target.st_ino) {
    return "Source and destination are the same file.";
  }
  if (S_ISDIR(source.st_mode)) {
    const std::string base = canonicalOrSelf(from).string();
    const std::string dest = canonicalOrSelf(to).string();
    // The added slash keeps siblings apart: "/a/bc" does not lie inside "/a/b", while "/a/b/c"
    // does. The root needs its own test, since its prefix would become "//".
    if (dest == base || dest.rfind(base + "/", 0) == 0 || base == "/") {
      return "Cannot move or copy a folder into itself.";
    }
  }
  return std::string();
}

void copyItem(const std::string& from, const std::string& to, bool overwrite) {
  struct stat source {};
  if (::stat(from.c_str(), &source) != 0) throwFileError(from, errno);
  fsCall(from, [&] {
    if (S_ISDIR(source.st_mode)) {
      // Links inside the folder are copied as links, not followed. A destination folder that
      // exists is merged into; without `overwrite`, a file already present there ends the copy
      // with an error.
      auto options = stdfs::copy_options::recursive | stdfs::copy_options::copy_symlinks;
      if (overwrite) options |= stdfs::copy_options::overwrite_existing;
      stdfs::copy(from, to, options);
    } else {
      struct stat target {};
      // Tested by hand so that the error names the destination. Left to copy_file, fsCall would
      // report the error's first path, which is the source.
      if (!overwrite && ::stat(to.c_str(), &target) == 0) throwFileError(to, EEXIST);
      stdfs::copy_file(from, to,
                       overwrite ? stdfs::copy_options::overwrite_existing
                                 : stdfs::copy_options::none);
    }
  });
}

// rename(2), refusing to replace an existing item unless `overwrite`. Returns errno, 0 on success.
int renameItem(const std::string& from, const std::string& to, bool overwrite) {
  if (overwrite) return ::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
  // The kernel checks and renames in one step, so an item that appears at `to` at the last moment
  // is not replaced.
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
  // EINVAL can also mean a folder renamed into itself. The plain rename below then fails with the
  // same code, so that error is not lost.
  if (errno != EINVAL && errno != ENOSYS) return errno;
  // A file system without the no-replace flag.
  struct stat info {};
  // lstat, not stat: a link whose target is gone still occupies the name, and rename would replace
  // it.
  if (::lstat(to.c_str(), &info) == 0) return EEXIST;
  return ::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
}

// Takes single files as well as folders. Links are removed without being followed, and a path that
// is already gone is no error.
void removeTree(const std::string& path) {
  fsCall(path, [&] { stdfs::remove_all(path); });
}

}  // namespace

std::shared_ptr<http::HttpResponse> FSPlugin::writeFile(const json& payload, FSPlugin*, uint64_t,
                                                        http::HttpRequest* request) {
  const std::string path = payload::pathOr(payload, "path");
  if (path.empty()) return replies::error(400, "Path not specified.");
  const bool append = payload::boolOr(optionsOf(payload), "append", false);
  // The whole body first: a body that fails to arrive leaves the old content untouched.
  const std::string body = payload::readRequestBody(request, fs::kBodyPiece);
  std::FILE* file = openRegularFile(path, append ? "ab" : "wb");
  if (file == nullptr) return replies::error(400, cantOpen(errno));
  // An empty body skips the write but still opens and closes the file; the answer is then 0.
  size_t written = 0;
  int error = 0;
  if (!body.empty()) {
    written = std::fwrite(body.data(), 1, body.size(), file);
    if (written < body.size()) error = errno;
  }
  // Buffered bytes may reach the disk only at fclose, so a full disk can show up here after fwrite
  // reported success. An earlier write error is kept, since it came first.
  if (std::fclose(file) != 0 && error == 0) error = errno;
  if (error != 0) return replies::error(400, systemErrorText(error));
  return replies::jsonText(std::to_string(written));
}

std::shared_ptr<http::HttpResponse> FSPlugin::exists(const json& payload, FSPlugin*, uint64_t,
                                                     http::HttpRequest*) {
  const std::string path = payload::pathOr(payload, "path");
  if (path.empty()) return replies::error(400, "Path not specified");
  try {
    struct stat info {};
    // stat follows links, so a link whose target is gone is answered as not existing.
    if (::stat(path.c_str(), &info) != 0) {
      // Only a path that is not there is answered false: one too long, a link that goes round
      // in a circle or a folder on the way that may not be entered says why it cannot be told.
      const int error = errno;
      if (error == ENOENT || error == ENOTDIR) return replies::jsonText(R"({"exists":false})");
      return replies::error(400, "Error occurred. (" + lookupErrorText(error) + ")");
    }
    return replies::jsonText(replies::compactJson({{"exists", true}, {"isdir", S_ISDIR(info.st_mode)}}));
  } catch (const std::exception& e) {
    return replies::error(400, std::string("Error occurred. (") + e.what() + ")");
  }
}

std::shared_ptr<http::HttpResponse> FSPlugin::mkdir(const json& payload, FSPlugin*, uint64_t,
                                                    http::HttpRequest*) {
  const std::string path = payload::pathOr(payload, "path");
  if (path.empty()) return replies::error(400, "Path not specified.");
  const bool recursive = payload::boolOr(optionsOf(payload), "recursive", false);
  try {
    struct stat info {};
    // A regular file in the way is answered with false rather than an error. A folder that is
    // already there gives true, because the library does not treat it as a failure.
    if (::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode)) return replies::jsonText("false");
    Poco::File folder(path);
    if (recursive) {
      folder.createDirectories();
    } else {
      folder.createDirectory();
    }
    return replies::jsonText("true");
  } catch (const std::exception& e) {
    return replies::error(400, libraryErrorText(e));
  }
}

std::shared_ptr<http::HttpResponse> FSPlugin::remove(const json& payload, FSPlugin*, uint64_t,
                                                     http::HttpRequest*) {
  const std::string path = payload::pathOr(payload, "path");
  if (path.empty()) return replies::error(400, "Path not specified.");
  const json& options = optionsOf(payload);
  const bool recursive = payload::boolOr(options, "recursive", false);
  const bool permanent = payload::boolOr(options, "permanent", false);
  try {
    // Links and ".." are resolved before comparing, so "/tmp/.." or a link to the root is refused
    // too. The test stands ahead of both ways of removing, so `permanent` does not get past it.
    const stdfs::path target = canonicalOrSelf(path);
    if (target == "/" || target == canonicalOrSelf(trashFolder())) {
      return replies::error(400, "Refused to remove \"" + path + "\".");
    }
    // `recursive` counts only for permanent removal; the recycle bin takes a full folder without
    // it.
    if (!permanent) {
      moveToRecycleBin(path);
      return replies::jsonText("true");
    }
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0) throwFileError(path, errno);
    // A link is removed itself, never what it points to.
    if (S_ISDIR(info.st_mode)) {
      if (recursive) {
        removeTree(path);
      } else if (::rmdir(path.c_str()) != 0) {
        // For a folder that is not empty rmdir may report either code, so both are turned into the
        // one that says so.
        throwFileError(path, errno == EEXIST ? ENOTEMPTY : errno);
      }
    } else if (::unlink(path.c_str()) != 0) {
      throwFileError(path, errno);
    }
    return replies::jsonText("true");
  } catch (const std::exception& e) {
    return replies::error(400, libraryErrorText(e));
  }
}

std::shared_ptr<http::HttpResponse> FSPlugin::rename(const json& payload, FSPlugin*, uint64_t,
                                                     http::HttpRequest*) {
  const std::string from = payload::pathOr(payload, "from");
  const std::string to = payload::pathOr(payload, "to");
  if (from.empty() || to.empty()) return replies::error(400, "Missing parameters.");
  const bool overwrite = payload::boolOr(optionsOf(payload), "overwrite", false);
  try {
    // `to` is taken literally, even when it names an existing folder, and another file system is
    // an error; moveOrCopy treats both cases differently.
    const int error = renameItem(from, to, overwrite);
    if (error != 0) throwFileError(error == EEXIST ? to : from, error);
    return replies::jsonText("true");
  } catch (const std::exception& e) {
    return replies::error(400, libraryErrorText(e));
  }
}

namespace {

std::shared_ptr<http::HttpResponse> moveOrCopy(const json& payload, bool move) {
  const std::string from = payload::pathOr(payload, "from");
  const std::string given = payload::pathOr(payload, "to");
  if (from.empty() || given.empty()) return replies::error(400, "Missing parameters.");
  const bool overwrite = payload::boolOr(optionsOf(payload), "overwrite", false);
  try {
    // The landing place must be known before the refusal test. Moving "/a/x" to the folder "/a"
    // becomes "/a/x" to "/a/x" and is refused as the same file; copying "/a" into its subfolder
    // "/a/b" becomes "/a/b/a" and is refused as lying inside itself.
    const std::string to = effectiveDestination(from, given);
    const std::string refusal = refusalOf(from, to);
    if (!refusal.empty()) return replies::error(400, refusal);
    if (move) {
      const int error = renameItem(from, to, overwrite);
      if (error == EXDEV) {
        // Another file system: copy, then take the source away.
        copyItem(from, to, overwrite);
        // Reached only after the whole copy succeeded, since copyItem throws otherwise; a failed
        // copy leaves the source in place.
        removeTree(from);
      } else if (error != 0) {
        throwFileError(error == EEXIST ? to : from, error);
      }
    } else {
      copyItem(from, to, overwrite);
    }
    return replies::jsonText("true");
  } catch (const std::exception& e) {
    return replies::error(400, libraryErrorText(e));
  }
}

}  // namespace

std::shared_ptr<http::HttpResponse> FSPlugin::move(const json& payload, FSPlugin*, uint64_t,
                                                   http::HttpRequest*) {
  return moveOrCopy(payload, true);
}

std::shared_ptr<http::HttpResponse> FSPlugin::copyFile(const json& payload, FSPlugin*, uint64_t,
                                                       http::HttpRequest*) {
  return moveOrCopy(payload, false);
}

std::shared_ptr<http::HttpResponse> FSPlugin::readFile(const json& payload, FSPlugin*, uint64_t,
                                                       http::HttpRequest*) {
  const std::string path = payload::pathOr(payload, "path");
  if (path.empty()) return replies::error(400, "Path not specified.");
  const json& options = optionsOf(payload);
  const int32_t mode = payload::integerOr<int32_t>(options, "mode", 0);
  // A negative offset is read as 0.
  const int64_t offset = std::max<int64_t>(0, payload::integerOr<int64_t>(options, "offset", 0));
  uint64_t length = payload::integerOr<uint64_t>(options, "len", 0);
  try {
    const bool binary = (mode & 4) != 0;
    // Closes the file on the early returns below, until release() hands it to the reply.
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(
        binary ? openRegularFile(path, "rb") : openTextStream(path), &std::fclose);
    if (!file) return replies::error(400, cantOpen(errno));
    int64_t size = 0;
    if (binary) {
      struct stat info {};
      if (::fstat(fileno(file.get()), &info) != 0) return replies::error(400, cantOpen(errno));
      // A folder can be opened for reading and would fail only at the first read, so it is turned
      // away here while an error reply is still possible.
      if (S_ISDIR(info.st_mode)) return replies::error(400, cantOpen(EISDIR));
      size = info.st_size;
    } else {
      // The text stream's size is found by going to its end; the seek further down brings it back
      // to the start of the window.
      if (fseeko(file.get(), 0, SEEK_END) != 0) return replies::error(400, cantOpen(errno));
      size = ftello(file.get());
    }
    // With a size of 1000, offset 900 and len 500, 100 bytes are left and the length becomes 100.
    // A len of 0 means up to the end. An offset at or past the end gives an empty reply, not an
    // error.
    const uint64_t left = offset >= size ? 0 : static_cast<uint64_t>(size - offset);
    if (length == 0 || length > left) length = left;
    if (length > http::maxHeldReplyBytes()) {
      return replies::error(400, "File too large to read at once (" + std::to_string(length) +
                     " bytes, at most " + std::to_string(http::maxHeldReplyBytes()) +
                     "): read it in parts with offset and len.");
    }
    if (fseeko(file.get(), std::min<int64_t>(offset, size), SEEK_SET) != 0) {
      return replies::error(400, cantOpen(errno));
    }
    // Text mode turns CR LF into LF, so how many bytes come out is known only at the end.
    return std::make_shared<FileWindowResponse>(file.release(), length, !binary);
  } catch (const std::exception& e) {
    return replies::error(400, libraryErrorText(e));
  }
}

std::shared_ptr<http::HttpResponse> FSPlugin::stat(const json& payload, FSPlugin*, uint64_t,
                                                   http::HttpRequest*) {
  const std::string path = payload::pathOr(payload, "path");
  if (path.empty()) return replies::error(400, "Path not specified.");
  try {
    PathFacts facts;
    if (const int error = factsOf(path, facts)) {
      return replies::error(400, "Error occurred. (" + lookupErrorText(error) + ")");
    }
    // The facts above describe what a link points to; only isSymlink comes from the link itself. A
    // link whose target is gone has already been answered with an error.
    struct stat linkInfo {};
    const bool isLink = ::lstat(path.c_str(), &linkInfo) == 0 && S_ISLNK(linkInfo.st_mode);
    const bool isDirectory = S_ISDIR(facts.mode);
    const std::string name = stdfs::path(path).lexically_normal().filename().string();
    const bool readonlyBits = (facts.mode & 0222) == 0;
    // Adds 4 for readable, 2 for writable and 1 for executable. Reading asks the system about this
    // process, while writing looks only at the permission bits, so a user's own file with 0644
    // gives 6 and one with 0444 gives 4.
    int mode = 0;
    if (::access(path.c_str(), R_OK) == 0) mode |= 4;
    if (!readonlyBits) mode |= 2;
    // The bits are checked as well, because the superuser may be granted access where no execute
    // bit is set.
    if (::access(path.c_str(), X_OK) == 0 && (facts.mode & 0111) != 0) mode |= 1;
    // Times are whole seconds multiplied by 1000, so their milliseconds are zero.
    json out = {
        {"btime", facts.btimeSec * 1000},
        // As decimal texts: a page's numbers hold 53 bits, and inodes may have 64.
        {"dev", std::to_string(facts.device)},
        {"hidden", !name.empty() && name[0] == '.' && name != "." && name != ".."},
        {"ino", std::to_string(facts.inode)},
        {"isDirectory", isDirectory},
        {"isFile", S_ISREG(facts.mode)},
        {"isSymlink", isLink},
        {"mode", mode},
        {"mtime", facts.mtimeSec * 1000},
        {"readonly", isDirectory ? !isDirectoryWritable(path) : readonlyBits},
        {"size", facts.size},
    };
    return replies::jsonText(replies::compactJson(out));
  } catch (const std::exception& e) {
    return replies::error(400, std::string("Error occurred. (") + e.what() + ")");
  }
}

std::shared_ptr<http::HttpResponse> FSPlugin::realpath(const json& payload, FSPlugin*, uint64_t,
                                                       http::HttpRequest*) {
  const std::string path = payload::pathOr(payload, "path");
  if (path.empty()) return replies::error(400, "Path is empty");
  struct stat info {};
  // Looked up first so that a missing path gets its own message; realpath below would report it
  // only as a number.
  if (::stat(path.c_str(), &info) != 0) {
    const int error = errno;
    if (error == ENOENT || error == ENOTDIR) return replies::error(400, "Path doesn't exist");
    return replies::error(400, lookupErrorText(error));
  }
  // With a null buffer realpath allocates the result, which has to be released with free once its
  // text has been taken over.
  char* resolved = ::realpath(path.c_str(), nullptr);
  if (resolved == nullptr) {
    return replies::error(400, "Could not open file. Error: " + std::to_string(errno));
  }
  std::string text = payload::pathText(resolved);
  std::free(resolved);
  return replies::text(std::move(text));
}

std::shared_ptr<http::HttpResponse> FSPlugin::setReadonly(const json& payload, FSPlugin*,
                                                          uint64_t, http::HttpRequest*) {
  const std::string path = payload::pathOr(payload, "path");
  const std::optional<bool> readonly = payload::boolOf(payload, "readonly");
  // A missing `readonly` is an error and is kept apart from false, which makes the file writable
  // again.
  if (path.empty() || !readonly) return replies::error(400, "Missing required field.");
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) throwFileError(path, errno);
  // Setting takes the write bit from owner, group and others, but clearing gives it back to the
  // owner only: 0664 becomes 0444 and then 0644.
  const mode_t mode = *readonly ? (info.st_mode & ~static_cast<mode_t>(0222))
                                            : (info.st_mode | S_IWUSR);
  // st_mode also holds the file type; the mask keeps just the permission, set-id and sticky bits.
  // A failure leaves this method as an exception, not as an error reply.
  if (::chmod(path.c_str(), mode & 07777) != 0) throwFileError(path, errno);
  return replies::text("true");
}

std::shared_ptr<http::HttpResponse> FSPlugin::setModification(const json& payload, FSPlugin*,
                                                              uint64_t, http::HttpRequest*) {
  const std::string path = payload::pathOr(payload, "path");
  const auto ms = payload::integer<int64_t>(payload, "ms");
  // Negative times are refused, as their remainder would give negative nanoseconds, which the
  // system does not accept.
  if (path.empty() || !ms || *ms < 0) return replies::error(400, "Missing required field.");
  struct timespec times[2];
  // 1500 ms becomes 1 s and 500000000 ns. The access time is set to the same moment as the
  // modification time.
  times[0].tv_sec = static_cast<time_t>(*ms / 1000);
  times[0].tv_nsec = static_cast<long>(*ms % 1000) * 1000000L;
  times[1] = times[0];
  if (::utimensat(AT_FDCWD, path.c_str(), times, 0) != 0) throwFileError(path, errno);
  return replies::text("true");
}

std::shared_ptr<http::HttpResponse> FSPlugin::createLink(const json& payload, FSPlugin*, uint64_t,
                                                         http::HttpRequest*) {
  const std::string path = payload::pathOr(payload, "path");
  const std::string dest = payload::pathOr(payload, "dest");
  const std::string mode = payload::stringOr(payload, "mode");
  if (path.empty() || dest.empty() || (mode != "hard" && mode != "symbolic")) {
    return replies::error(400, "Missing required field.");
  }
  // `path` is what the link refers to and `dest` is the new name; neither call replaces an
  // existing `dest`. A symbolic link stores `path` as text without checking it, and a relative one
  // is later resolved from the folder that holds the link.
  const int result = mode == "hard" ? ::link(path.c_str(), dest.c_str())
                                    : ::symlink(path.c_str(), dest.c_str());
  if (result != 0) throwFileError(dest, errno);
  return replies::text("true");
}

std::shared_ptr<http::HttpResponse> FSPlugin::digest(const json& payload, FSPlugin*, uint64_t,
                                                     http::HttpRequest*) {
  const std::string path = payload::pathOr(payload, "path");
  const std::string method = payload::stringOr(payload, "method");
  const bool binary = payload::boolOr(payload, "binary", false);
  Vesk::HashType type;
  // Names are compared exactly, so "md5" is refused.
  if (method == "MD5") {
    type = Vesk::HashType::MD5;
  } else if (method == "SHA1") {
    type = Vesk::HashType::SHA1;
  } else if (method == "SHA224") {
    type = Vesk::HashType::SHA224;
  } else if (method == "SHA384") {
    type = Vesk::HashType::SHA384;
  } else if (method == "SHA512") {
    type = Vesk::HashType::SHA512;
  } else {
    return replies::error(400, "Unsupported method: " + method);
  }
  if (binary) {
    const auto data = Vesk::hashFile(path, type);
    if (!data || data->length() == 0) return replies::error(400, "Failed to calcuate digest");
    // The length is passed along because a raw digest may contain zero bytes, which would cut a
    // plain C string short.
    return replies::bytes(std::string(reinterpret_cast<const char*>(data->bytes()), data->length()));
  }
  std::string hex = Vesk::hashFileHex(path, type);
  // No digest is empty, so an empty text can only mean failure.
  if (hex.empty()) return replies::error(400, "Failed to calcuate digest");
  return replies::text(std::move(hex));
}

}  // namespace zrk::plugin
