// "read_dir": one folder, or the whole tree below it, as an array of entry records.
#include "zrkwebview/http-plugins/fs/fs-read-dir.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <filesystem>
#include <system_error>

#include <Poco/Exception.h>
#include <nlohmann/json.hpp>

#include "vesk/log.h"
#include "vesk/utf.h"
#include "zrkwebview/http-plugins/fs/fs-plugin.h"
#include "zrkwebview/http-plugins/fs/fs-support.h"

namespace zrk::plugin {

using namespace fs;
namespace stdfs = std::filesystem;

// Empty parts vanish, so "/home//me/" gives "home", "me". The leading slash is lost too: absolute
// and relative paths compare alike from here on.
std::vector<std::string> splitPathComponents(const std::string& text) {
  std::vector<std::string> parts;
  std::string current;
  for (const char c : text) {
    if (c == '/' || c == '\\') {
      if (!current.empty()) parts.push_back(std::move(current));
      // A moved-from string has an unspecified value; clear() makes it empty for certain before
      // the next part is gathered.
      current.clear();
    } else {
      current += c;
    }
  }
  if (!current.empty()) parts.push_back(std::move(current));
  return parts;
}

std::vector<std::string> normalizePathComponents(const std::vector<std::string>& components) {
  std::vector<std::string> out;
  for (const auto& part : components) {
    if (part == ".") continue;
    if (part == "..") {
      // ".." removes the part before it, but one with nothing left to remove is kept: "a/../../b"
      // becomes "..", "b". No file system is asked, so links play no part.
      if (!out.empty() && out.back() != "..") {
        out.pop_back();
      } else {
        out.push_back(part);
      }
      continue;
    }
    out.push_back(part);
  }
  return out;
}

bool matchComponent(const std::string& pattern, const std::string& text, bool caseSensitive) {
  auto same = [caseSensitive](char a, char b) {
    // Works byte by byte: without case sensitivity std::tolower folds single bytes as the C locale
    // says. In the same way '?' stands for one byte, not for a whole multi-byte character.
    if (caseSensitive) return a == b;
    return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
  };
  size_t p = 0, t = 0;
  size_t star = std::string::npos, resume = 0;
  while (t < text.size()) {
    if (p < pattern.size() && (pattern[p] == '?' || same(pattern[p], text[t]))) {
      ++p;
      ++t;
    } else if (p < pattern.size() && pattern[p] == '*') {
      // The star first stands for nothing; `star` and `resume` remember where to come back to when
      // the rest does not fit.
      star = p;
      resume = t;
      ++p;
    } else if (star != std::string::npos) {
      // The last star takes one more byte and the rest is tried again. With "a*c" and "abcc" the
      // star takes "b", then the pattern ends while a "c" is left, so it takes "bc" and the last
      // "c" matches.
      ++resume;
      p = star + 1;
      t = resume;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  // Stars left at the end stand for nothing; anything else left in the pattern means the text was
  // too short.
  return p == pattern.size();
}

bool matchPathComponents(const std::vector<std::string>& pattern, size_t i,
                         const std::vector<std::string>& path, size_t j, bool caseSensitive) {
  while (i < pattern.size()) {
    if (pattern[i] == "**") {
      for (size_t k = j; k <= path.size(); ++k) {
        if (matchPathComponents(pattern, i + 1, path, k, caseSensitive)) return true;
      }
      return false;
    }
    if (j == path.size()) return false;
    if (!matchComponent(pattern[i], path[j], caseSensitive)) return false;
    ++i;
    ++j;
  }
  return j == path.size();
}

bool matchAnyFolderFilter(const std::string& path, const std::vector<std::string>& filters,
                          bool caseSensitive) {
  // The path is split once, and each filter is brought into the same form before the two are
  // compared. One matching filter is enough.
  const auto pathParts = normalizePathComponents(splitPathComponents(path));
  for (const auto& filter : filters) {
    const auto patternParts = normalizePathComponents(splitPathComponents(filter));
    if (matchPathComponents(patternParts, 0, pathParts, 0, caseSensitive)) return true;
  }
  return false;
}

namespace {

// parseOptions names the same defaults again when it reads the payload, so a change has to be made
// in both places. `caseSensitive` governs the folder filters only; extensions are compared without
// regard to ASCII case.
struct ReadDirOptions {
  bool recursive = false;
  bool includeFile = true;
  bool includeFolder = true;
  bool includePath = false;
  bool relativePath = false;
  bool caseSensitive = false;
  std::vector<std::string> extensions;  // ".jpg", lower-case
  std::vector<std::string> folderFilters;
};

std::string lowerAscii(std::string text) {
  for (char& c : text) {
    // Only A to Z change, whatever the locale; the bytes of multi-byte characters stay as they
    // are.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

ReadDirOptions parseOptions(const json& payload) {
  const json& o = optionsOf(payload);
  ReadDirOptions options;
  options.recursive = payload::boolOr(o, "recursive", false);
  options.includeFile = payload::boolOr(o, "includeFile", true);
  options.includeFolder = payload::boolOr(o, "includeFolder", true);
  options.includePath = payload::boolOr(o, "includePath", false);
  options.relativePath = payload::boolOr(o, "relativePath", false);
  options.caseSensitive = payload::boolOr(o, "caseSensitive", false);
  // Both are compared with the names' bytes.
  for (std::string extension : payload::stringsOf(o, "extensions")) {
    // "JPG" and ".jpg" both end up as ".jpg". Only the last extension of a name is compared later,
    // so an entry such as "tar.gz" matches no file.
    if (extension.empty() || extension[0] != '.') extension = "." + extension;
    options.extensions.push_back(lowerAscii(Vesk::utf::textToBytes(extension)));
  }
  for (const std::string& filter : payload::stringsOf(o, "folderFilters")) {
    if (!filter.empty()) options.folderFilters.push_back(Vesk::utf::textToBytes(filter));
  }
  return options;
}

// The extension as the standard path library defines it: from the last dot of the name, the
// dot included; none for a name whose only dot is its first character.
std::string extensionOf(const std::string& name) {
  if (name == "." || name == "..") return std::string();
  const size_t dot = name.rfind('.');
  // "a.tar.gz" gives ".gz", while ".bashrc" has no extension.
  if (dot == std::string::npos || dot == 0) return std::string();
  return name.substr(dot);
}

bool extensionAccepted(const std::string& name, const ReadDirOptions& options) {
  // No list accepts every name. With a list, a name without an extension is refused, because each
  // stored extension starts with a dot.
  if (options.extensions.empty()) return true;
  const std::string extension = lowerAscii(extensionOf(name));
  return std::find(options.extensions.begin(), options.extensions.end(), extension) !=
         options.extensions.end();
}

// For a link, all the facts but `isLink` describe its target. `mtimeMs` is whole milliseconds,
// while `btimeMs` keeps microseconds as a fraction.
struct EntryFacts {
  bool isDirectory = false;
  bool isFile = false;
  bool isLink = false;
  uint64_t size = 0;
  uint64_t mtimeMs = 0;
  double btimeMs = 0;
};

// statx of the entry, links followed; `isLink` from the entry itself. Returns errno.
int entryFacts(int dirFd, const char* name, bool knownLink, bool typeUnknown, EntryFacts& facts) {
  struct statx info {};
  if (::statx(dirFd, name, AT_STATX_SYNC_AS_STAT, STATX_TYPE | STATX_SIZE | STATX_MTIME | STATX_BTIME,
              &info) != 0) {
    return errno;
  }
  facts.isDirectory = S_ISDIR(info.stx_mode);
  facts.isFile = S_ISREG(info.stx_mode);
  facts.size = info.stx_size;
  // 5 s and 250,000,000 ns give 5250. The seconds are widened to 64 bits before they are
  // multiplied.
  const int64_t mtimeMs =
      static_cast<int64_t>(info.stx_mtime.tv_sec) * 1000 + info.stx_mtime.tv_nsec / 1000000;
  // Times before 1970 are negative and would wrap to huge numbers in the unsigned field, so they
  // become 0.
  facts.mtimeMs = mtimeMs < 0 ? 0 : static_cast<uint64_t>(mtimeMs);
  // Not every file system records a birth time; the mask tells whether it was filled in, and if
  // not the modification time stands in.
  const auto& birth = (info.stx_mask & STATX_BTIME) ? info.stx_btime : info.stx_mtime;
  // 1 s and 234,567,000 ns give 1,234,567 microseconds, and so 1234.567 ms.
  const int64_t micros = static_cast<int64_t>(birth.tv_sec) * 1000000 + birth.tv_nsec / 1000;
  facts.btimeMs = static_cast<double>(micros) / 1000.0;
  facts.isLink = knownLink;
  // Some file systems do not tell the entry type while the folder is read. Only then is a second
  // call spent on the entry itself.
  if (typeUnknown) {
    struct stat own {};
    facts.isLink = ::fstatat(dirFd, name, &own, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(own.st_mode);
  }
  return 0;
}

// Appends a name or path as a JSON string: plain ASCII is copied, anything else goes through the
// JSON library as page text (payload::pathText: bytes that are not UTF-8 stay the bytes they are,
// escaped, so the name leads back to its own file).
void appendJsonString(std::string& out, const std::string& text) {
  const bool plain = std::all_of(text.begin(), text.end(), [](char c) {
    const auto b = static_cast<unsigned char>(c);
    // Control characters, quotes and backslashes must be escaped in JSON, so a single one of them
    // sends the whole text the slower way.
    return b >= 0x20 && b < 0x80 && c != '"' && c != '\\';
  });
  if (plain) {
    out += '"';
    out += text;
    out += '"';
  } else {
    out += replies::compactJson(json(payload::pathText(text)));
  }
}

// Writes the records straight as JSON text, keys in the order the JSON library sorts them:
// one object of maps per entry costs more than the listing itself.
struct Lister {
  // The members are references: path, options and output buffer belong to the caller and must
  // outlive the lister.
  const std::string& base;
  const ReadDirOptions& options;
  std::string& out;  // the records, each followed by ","

  std::string written(const std::string& full) const {
    if (!options.relativePath || base.empty() || full.compare(0, base.size(), base) != 0) {
      return full;
    }
    size_t cut = base.size();
    // The slash after the base is cut as well, unless the base already ends in one. Base
    // "/home/me" and "/home/me/a/b" give "a/b", and so does base "/home/me/".
    if (cut < full.size() && full[cut] == '/' && base.back() != '/') ++cut;
    return full.substr(cut);
  }

  void record(const std::string& full, const std::string& name, const EntryFacts& facts,
              bool recursive) {
    const std::string shown = written(full);
    out += "{\"btime\":";
    out += replies::compactJson(json(facts.btimeMs));
    out += facts.isDirectory ? ",\"isDirectory\":true" : ",\"isDirectory\":false";
    out += facts.isFile ? ",\"isFile\":true" : ",\"isFile\":false";
    out += facts.isLink ? ",\"isSymblink\":true" : ",\"isSymblink\":false";
    out += ",\"mtime\":";
    out += std::to_string(facts.mtimeMs);
    out += ",\"name\":";
    // In a recursive listing without a separate "path" key, the name carries the path; otherwise
    // equal names from different folders could not be told apart.
    appendJsonString(out, recursive && !options.includePath ? shown : name);
    if (options.includePath) {
      out += ",\"path\":";
      appendJsonString(out, shown);
    }
    if (!facts.isDirectory) {
      out += ",\"size\":";
      out += std::to_string(facts.size);
    }
    if (facts.isLink) {
      std::error_code error;
      const stdfs::path target = stdfs::read_symlink(full, error);
      // A link that can no longer be read, for instance because it was removed since the status
      // call, ends the listing with this exception.
      if (error) throw stdfs::filesystem_error("read_symlink", full, error);
      out += ",\"symblinkTarget\":";
      appendJsonString(out, target.string());
    }
    out += "},";
  }
};

// Whether an entry whose status could not be taken (links followed) is left out of the listing:
// one gone since the folder was read, and a link whose target cannot be looked at (it is missing,
// the link goes round in a circle, or a folder on its way may not be entered), which is a link
// that leads nowhere. Anything else that cannot be looked at ends the listing with its reason.
bool leftOut(int dirFd, const char* name, int error) {
  if (error == ENOENT) return true;
  struct stat own {};
  if (::fstatat(dirFd, name, &own, AT_SYMLINK_NOFOLLOW) != 0) return errno == ENOENT;
  return S_ISLNK(own.st_mode);
}

std::string joined(const std::string& folder, const char* name) {
  // A folder that already ends in a slash gets no second one: "/" and "etc" give "/etc".
  std::string full = folder;
  if (full.empty() || full.back() != '/') full += '/';
  full += name;
  return full;
}

bool isReadableDirectory(const std::string& path) {
  // Opening the folder is the test itself. A subfolder that may not be read is then passed over
  // with a log line, where the iterator in listSubfolder would throw and end the whole listing.
  DIR* dir = ::opendir(path.c_str());
  if (dir == nullptr) {
    ZRK_LOG_DEBUG("Access error: %s", systemErrorText(errno).c_str());
    return false;
  }
  ::closedir(dir);
  return true;
}

// One subfolder of a recursive listing: the folder itself, then its tree in pre-order.
void listSubfolder(Lister& lister, const std::string& folder) {
  const ReadDirOptions& options = lister.options;
  if (!isReadableDirectory(folder)) return;
  std::string block;
  // The local lister shares base and options but writes to `block`, which joins the main output
  // after the walk is through.
  Lister local{lister.base, options, block};
  if (options.includeFolder) {
    EntryFacts facts;
    struct stat own {};
    // The folder comes here as a path only, so whether it is itself a link has to be asked again.
    const bool isLink = ::lstat(folder.c_str(), &own) == 0 && S_ISLNK(own.st_mode);
    if (entryFacts(AT_FDCWD, folder.c_str(), isLink, false, facts) == 0) {
      local.record(folder, stdfs::path(folder).filename().string(), facts, true);
    }
  }
  // The iterator does not follow links to folders it meets below, so a link back up cannot make it
  // go round for ever. The starting folder is entered even when it is a link.
  for (stdfs::recursive_directory_iterator it(folder), end; it != end; ++it) {
    const std::string full = it->path().string();
    const std::string name = it->path().filename().string();
    EntryFacts facts;
    const int error = entryFacts(AT_FDCWD, full.c_str(), it->is_symlink(), false, facts);
    if (error != 0 && leftOut(AT_FDCWD, full.c_str(), error)) continue;
    if (error != 0) {
      throw stdfs::filesystem_error("directory_entry::status", full,
                                    std::error_code(error, std::generic_category()));
    }
    // Sockets, pipes and devices are neither file nor folder and get no record.
    if (options.includeFile && facts.isFile && extensionAccepted(name, options)) {
      local.record(full, name, facts, true);
    }
    if (options.includeFolder && facts.isDirectory &&
        !matchAnyFolderFilter(full, options.folderFilters, options.caseSensitive)) {
      local.record(full, name, facts, true);
    }
  }
  lister.out += block;
}

std::shared_ptr<http::HttpResponse> listFolder(const std::string& path,
                                               const ReadDirOptions& options) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) {
    const int error = errno;
    // A missing folder is an expected answer with its own wording. Errors not handled here are
    // thrown, and readDir turns them into a 400 with the library's text.
    if (error == ENOENT || error == ENOTDIR) return replies::error(400, "\"" + path + "\" not exists.");
    if (error == ENAMETOOLONG) {
      return replies::error(400, "\"" + path + "\" cannot be read: " + kPathTooLongText + ".");
    }
    throw stdfs::filesystem_error("exists", path, std::error_code(error, std::generic_category()));
  }
  if (!S_ISDIR(info.st_mode)) return replies::error(400, "\"" + path + "\" is not directory.");

  std::string out = "[";
  Lister lister{path, options, out};
  // Subfolders are only noted while the top folder is read; its handle is closed at the end of the
  // block, before the walk below them starts.
  std::vector<std::string> pending;
  {
    DIR* dir = ::opendir(path.c_str());
    if (dir == nullptr) {
      throw stdfs::filesystem_error("directory_iterator::directory_iterator", path,
                                    std::error_code(errno, std::generic_category()));
    }
    // Closes the folder on every way out, including the exceptions thrown in the loop.
    std::unique_ptr<DIR, int (*)(DIR*)> guard(dir, &::closedir);
    const int dirFd = ::dirfd(dir);
    for (;;) {
      // readdir returns null both at the end and on an error, and only errno tells them apart.
      // Calls in the loop body may leave a value there, so it is cleared before each read and
      // checked after the loop.
      errno = 0;
      const dirent* item = ::readdir(dir);
      if (item == nullptr) break;
      const char* name = item->d_name;
      if (name[0] == '.' && (name[1] == 0 || (name[1] == '.' && name[2] == 0))) continue;
      EntryFacts facts;
      // Looking the name up relative to the open folder saves building the full path for entries
      // that are left out.
      const int error = entryFacts(dirFd, name, item->d_type == DT_LNK, item->d_type == DT_UNKNOWN,
                                   facts);
      if (error != 0 && leftOut(dirFd, name, error)) continue;
      if (error != 0) {
        throw stdfs::filesystem_error("directory_entry::status", joined(path, name),
                                      std::error_code(error, std::generic_category()));
      }
      if (facts.isDirectory) {
        const std::string full = joined(path, name);
        // A filtered folder is dropped before it is noted as pending, so neither it nor anything
        // below it is listed.
        if (matchAnyFolderFilter(full, options.folderFilters, options.caseSensitive)) continue;
        if (options.recursive) {
          // listSubfolder writes the folder's own record, so none is made here.
          pending.push_back(full);
        } else if (options.includeFolder) {
          lister.record(full, name, facts, false);
        }
      } else if (facts.isFile && options.includeFile && extensionAccepted(name, options)) {
        lister.record(joined(path, name), name, facts, options.recursive);
      }
    }
    if (errno != 0) {
      throw stdfs::filesystem_error("directory_iterator::operator++", path,
                                    std::error_code(errno, std::generic_category()));
    }
  }
  // Every top-level file first, then each subfolder's block in the order the folders came.
  for (const auto& folder : pending) listSubfolder(lister, folder);
  // Each record ends in a comma, and the last one has to go before the bracket. With no records
  // the text is still "[", which gives "[]".
  if (out.back() == ',') out.pop_back();
  out += ']';
  return replies::jsonText(std::move(out));
}

}  // namespace

std::shared_ptr<http::HttpResponse> FSPlugin::readDir(const json& payload, FSPlugin*, uint64_t,
                                                      http::HttpRequest*) {
  const std::string path = payload::pathOr(payload, "path");
  if (path.empty()) return replies::error(400, "Path not specified.");
  // Runs outside the try block, so an exception while the options are read goes to invoke instead.
  const ReadDirOptions options = parseOptions(payload);
  try {
    return listFolder(path, options);
  } catch (const std::exception& e) {
    return replies::error(400, libraryErrorText(e));
  }
}

}  // namespace zrk::plugin
