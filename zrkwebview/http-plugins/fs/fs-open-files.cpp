// The open-file registry and the commands on open files and line readers.
#include "zrkwebview/http-plugins/fs/fs-open-files.h"

#include <sys/stat.h>

#include <cerrno>
#include <map>
#include <memory>
#include <mutex>

#include <Poco/Exception.h>
#include <nlohmann/json.hpp>

#include "zrkwebview/http-plugins/fs/fs-lines.h"
#include "zrkwebview/http-plugins/fs/fs-plugin.h"
#include "zrkwebview/http-plugins/fs/fs-support.h"
#include "zrkwebview/util/id-pool.h"

namespace zrk::plugin {

using namespace fs;

// Runs when the last shared_ptr to the wrapper goes. fclose also flushes, so bytes a page wrote
// may reach the file only here; its result is not looked at.
FileWrapper::~FileWrapper() {
  if (file != nullptr) {
    std::fclose(file);
    file = nullptr;
  }
}

namespace {

// The wrappers are held by shared_ptr so that removeOpenFile can take one out of the map under the
// mutex and let it die after the unlock.
struct Registry {
  std::mutex mutex;
  std::map<uint64_t, std::shared_ptr<FileWrapper>> files;
  IdPool ids;
};

Registry& registry() {
  // Built on the first call. At a normal program exit it is destroyed, which closes the streams
  // that pages left open.
  static Registry instance;
  return instance;
}

std::string cantOpen(int error) {
  // kNotRegularFile is no system error: openRegularFile puts it in errno for things such as pipes
  // and devices. Other numbers are shown as they are, so a missing file (ENOENT, 2 on Linux) reads
  // "Can't open file. (2)".
  if (error == kNotRegularFile) return "Can't open file. (not a regular file)";
  return "Can't open file. (" + std::to_string(error) + ")";
}

}  // namespace

uint64_t addOpenFile(std::FILE* file, const std::string& path) {
  Registry& r = registry();
  // The wrapper owns the stream from here on: if a later step throws, its destructor closes the
  // file.
  auto wrapper = std::make_shared<FileWrapper>(file, path);
  const uint64_t id = r.ids.acquire();
  std::lock_guard<std::mutex> lock(r.mutex);
  r.files[id] = std::move(wrapper);
  return id;
}

std::FILE* findOpenFile(uint64_t id) {
  Registry& r = registry();
  std::lock_guard<std::mutex> lock(r.mutex);
  auto it = r.files.find(id);
  return it == r.files.end() ? nullptr : it->second->file;
}

int removeOpenFile(uint64_t id) {
  Registry& r = registry();
  // Declared outside the locked block so that it outlives the lock. fclose may have to flush to a
  // slow disk, and other lookups should not wait for that.
  std::shared_ptr<FileWrapper> closing;
  {
    std::lock_guard<std::mutex> lock(r.mutex);
    auto it = r.files.find(id);
    if (it == r.files.end()) return -1;
    // Reached only for an id found in the map, so a second close of the same id returns above and
    // cannot free the id twice.
    r.ids.release(id, true);
    closing = std::move(it->second);
    r.files.erase(it);
  }
  return 0;  // `closing` closes the stream here, outside the lock
}

std::shared_ptr<http::HttpResponse> FSPlugin::open(const json& payload, FSPlugin*, uint64_t,
                                                   http::HttpRequest*) {
  try {
    const std::string path = payload::pathOr(payload, "path");
    if (path.empty()) return replies::error(400, "Path not specified.");
    const int32_t mode = payload::integerOr<int32_t>(payload, "mode", 0);
    if (mode == 0) return replies::error(400, "Open mode not specified.");
    std::string text;
    // The bits are tested in this order and the first one set decides: 1 reads, 2 writes from
    // empty, 8 appends. Mode 3 therefore opens as "r" and keeps the file's content, and mode 4
    // alone is refused with EINVAL.
    if (mode & 1) {
      text = "r";
    } else if (mode & 2) {
      text = "w";
    } else if (mode & 8) {
      text = "a";
    } else {
      return replies::error(400, cantOpen(EINVAL));
    }
    // Streams stay binary whatever bit 4 says, so positions are byte offsets.
    std::FILE* file = openRegularFile(path, (text + "b+").c_str());
    // Only a plain read request falls back. With bit 2 also set (mode 3) the page asked to write
    // as well, so the permission error is reported instead of handing out a stream that cannot be
    // written.
    if (file == nullptr && (mode & 1) && !(mode & 2) && (errno == EACCES || errno == EROFS)) {
      // Reading was asked for; a file that may not be written is opened for reading alone.
      file = openRegularFile(path, "rb");
    }
    if (file == nullptr) return replies::error(400, cantOpen(errno));
    // The reply is the bare id as a JSON number; the page sends it back as "rid" in later
    // commands.
    return replies::jsonText(std::to_string(addOpenFile(file, path)));
  } catch (const std::exception& e) {
    return replies::error(400, libraryErrorText(e));
  }
}

std::shared_ptr<http::HttpResponse> FSPlugin::read(const json& payload, FSPlugin*, uint64_t rid,
                                                   http::HttpRequest*) {
  if (rid == 0) return replies::error(400, "Resource id was not specified.");
  const uint64_t length = payload::integerOr<uint64_t>(payload, "len", 0);
  if (length == 0) return replies::error(400, "Length was not specified");
  std::FILE* file = findOpenFile(rid);
  if (file == nullptr) return replies::error(400, "File not open. (" + std::to_string(rid) + ")");
  std::string bytes;
  // An earlier read that met the end leaves this flag set, and the reply is then empty until a
  // successful seek clears it.
  if (std::feof(file)) return replies::bytes(std::move(bytes));
  // The buffer grows with what was read, never to the length asked for up front.
  constexpr uint64_t kPiece = 1 << 20;
  uint64_t left = length;
  while (left > 0) {
    // A length of 2.5 MiB is read as 1, 1 and 0.5 MiB. For a 300-byte file and a length of 1 GiB
    // the buffer grows to 1 MiB once and is cut back to 300 bytes.
    const size_t piece = static_cast<size_t>(std::min(left, kPiece));
    const size_t old = bytes.size();
    bytes.resize(old + piece);
    const size_t got = std::fread(bytes.data() + old, 1, piece, file);
    bytes.resize(old + got);
    left -= got;
    // A short count means the end of the file or a read error. Both end the loop, and the reply
    // holds the bytes read so far.
    if (got < piece) break;
  }
  return replies::bytes(std::move(bytes));
}

std::shared_ptr<http::HttpResponse> FSPlugin::write(const json& payload, FSPlugin*, uint64_t rid,
                                                    http::HttpRequest* request) {
  if (request == nullptr || request->header("zrk-payload-options").empty()) {
    return replies::error(400, "Missing payload options");
  }
  try {
    // An id in the payload wins over the one passed in; without it the argument stays in force.
    if (const auto given = payload::integer<uint64_t>(payload, "rid")) rid = *given;
    std::FILE* file = rid == 0 ? nullptr : findOpenFile(rid);
    if (file == nullptr) return replies::error(400, "File not opened.");
    const std::string body = payload::readRequestBody(request, fs::kBodyPiece);
    size_t written = 0;
    if (!body.empty()) {
      // The count is what the stream took in, which may still sit in its buffer. An error from the
      // disk can therefore show up at a later write, seek or close.
      written = std::fwrite(body.data(), 1, body.size(), file);
      if (written < body.size()) return replies::error(400, systemErrorText(errno));
    }
    return replies::jsonText(std::to_string(written));
  } catch (const std::exception& e) {
    return replies::error(400, std::string("Failed to parse payload options (") + e.what() + ")");
  }
}

std::shared_ptr<http::HttpResponse> FSPlugin::seek(const json& payload, FSPlugin*, uint64_t rid,
                                                   http::HttpRequest*) {
  const int64_t offset = payload::integerOr<int64_t>(payload, "offset", 0);
  const int32_t whence = payload::integerOr<int32_t>(payload, "whence", 0);
  std::FILE* file = rid == 0 ? nullptr : findOpenFile(rid);
  // Stays -1 for a file that is not open, an unknown whence or a failed seek; these are answered
  // with the number -1 and not with a 400.
  int64_t result = -1;
  if (file != nullptr && whence >= 0 && whence <= 2) {
    // Whence 0 counts from the start, 1 from the current position, 2 from the end. Offset -10 with
    // whence 2 in a 100-byte file gives position 90.
    const int origin = whence == 0 ? SEEK_SET : whence == 1 ? SEEK_CUR : SEEK_END;
    if (fseeko(file, static_cast<off_t>(offset), origin) == 0) result = ftello(file);
  }
  return replies::jsonText(std::to_string(result));
}

std::shared_ptr<http::HttpResponse> FSPlugin::close(const json&, FSPlugin*, uint64_t rid,
                                                    http::HttpRequest*) {
  if (rid == 0) return replies::error(400, "Invalid resouce id (0)");
  // The result is ignored, so closing an id that is no longer open also answers true.
  removeOpenFile(rid);
  return replies::jsonText("true");
}

std::shared_ptr<http::HttpResponse> FSPlugin::readlineClose(const json& payload, FSPlugin* plugin,
                                                            uint64_t rid,
                                                            http::HttpRequest* request) {
  // Line readers live in the same registry as files from "open", so one close serves both.
  return close(payload, plugin, rid, request);
}

std::shared_ptr<http::HttpResponse> FSPlugin::readlineOpen(const json& payload, FSPlugin*,
                                                           uint64_t, http::HttpRequest*) {
  try {
    const std::string path = payload::pathOr(payload, "path");
    if (path.empty()) return replies::error(400, "Path not specified.");
    std::FILE* file = openTextStream(path);
    if (file == nullptr) return replies::error(400, cantOpen(errno));
    return replies::jsonText(std::to_string(addOpenFile(file, path)));
  } catch (const std::exception& e) {
    return replies::error(400, libraryErrorText(e));
  }
}

namespace {

// The length of the UTF-8 sequence a lead byte starts; 1 for anything else.
size_t sequenceLength(unsigned char lead) {
  // 0xC0, 0xC1 and everything above 0xF4 never start a valid sequence; they count as single bytes,
  // as stray continuation bytes do.
  if (lead >= 0xC2 && lead <= 0xDF) return 2;
  if (lead >= 0xE0 && lead <= 0xEF) return 3;
  if (lead >= 0xF0 && lead <= 0xF4) return 4;
  return 1;
}

}  // namespace

std::shared_ptr<http::HttpResponse> FSPlugin::readlineNext(const json& payload, FSPlugin*,
                                                           uint64_t rid, http::HttpRequest*) {
  if (rid == 0) return replies::error(400, "Invalid resouce id (0)");
  const json& options = optionsOf(payload);
  uint64_t maxCharacters = payload::integerOr<uint64_t>(options, "maxCharacters", 4096);
  if (maxCharacters == 0) maxCharacters = 4096;
  const bool includeLineBreak = payload::boolOr(options, "includeLineBreak", false);
  std::FILE* file = findOpenFile(rid);
  if (file == nullptr) return replies::error(400, "Could not find resouce (" + std::to_string(rid) + ")");

  std::string line;
  // The limit counts bytes, not characters. A line longer than that comes back in pieces over
  // several calls.
  while (line.size() < maxCharacters) {
    const int c = std::getc(file);
    if (c == EOF) break;
    if (c == '\n') {
      if (includeLineBreak) line += '\n';
      break;
    }
    const size_t length = sequenceLength(static_cast<unsigned char>(c));
    // With a limit of 4, "abc" followed by a two-byte character returns "abc", since 3 + 2 > 4. On
    // an empty line the character is taken even if it is longer than the limit; otherwise the
    // reader would never get past it.
    if (length > 1 && !line.empty() && line.size() + length > maxCharacters) {
      // The character does not fit: it starts the next piece.
      std::ungetc(c, file);
      break;
    }
    line += static_cast<char>(c);
    for (size_t i = 1; i < length; ++i) {
      const int next = std::getc(file);
      if (next == EOF) break;
      // Not a continuation byte, so the sequence is broken off. The byte is pushed back and judged
      // on its own: after 0xE2 0x0A the line keeps 0xE2, and the newline still ends it.
      if ((next & 0xC0) != 0x80) {
        std::ungetc(next, file);
        break;
      }
      line += static_cast<char>(next);
    }
  }
  // The flag is set only once a read has run into the end. A file "ab" gives ["ab",1]; a file
  // "ab\n" gives ["ab",0] and then ["",1].
  const int atEnd = std::feof(file) ? 1 : 0;
  // The last piece closes the reader by itself. The page must drop the id after a 1, because the
  // registry may give it to another file.
  if (atEnd) removeOpenFile(rid);
  return replies::jsonText(replies::compactJson(json::array({line, atEnd})));
}

std::shared_ptr<http::HttpResponse> FSPlugin::readNLines(const json& payload, FSPlugin*, uint64_t,
                                                         http::HttpRequest*) {
  const std::string path = payload::pathOr(payload, "path");
  const int32_t count = payload::integerOr<int32_t>(payload, "lines", 0);
  if (count == 0) return replies::jsonText("[]");
  LineFilterOptions options;
  options.skipBlankLine = payload::boolOr(payload, "skip_blank_line", false);
  options.crlf2lf = payload::boolOr(payload, "crlf2lf", true);
  options.trimWhitespaces = payload::boolOr(payload, "trim_whitespaces", false);
  const bool fromEnd = payload::boolOr(payload, "from_end", false);
  // Nothing is caught here: an exception goes up to invoke, which answers 400 with its what().
  const auto lines = readLines(path, count, fromEnd, options.skipBlankLine,
                               options.trimWhitespaces, options.crlf2lf);
  return replies::jsonText(replies::compactJson(json(lines)));
}

}  // namespace zrk::plugin
