/*
 * Supplies reply bodies from a short message, a string in memory or a file on disk. Each class
 * keeps a readOffset_ that seek sets and read advances, and isEnd compares it with the length, so
 * a caller can seek once and read until the end. Past the end the classes differ: the memory body
 * throws, the other two return an empty string. A file response settles its status and length in
 * the constructor, and later reads stay within that length.
 */
#include "zrkwebview/http/http-responses.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <stdexcept>
#include <vector>

namespace http {

namespace {

constexpr const char* kPlainText = "text/plain";
constexpr const char* kPlainTextUtf8 = "text/plain; charset=utf-8";

bool isFailure(int status) { return status < 200 || status > 399; }

}  // namespace

// --- status ---------------------------------------------------------------------------------

HttpStatusResponse::HttpStatusResponse(int status) {
  status_ = status;
  addHeader("Content-Type", kPlainText);
}

HttpStatusResponse::HttpStatusResponse(int status, const char* format, ...) {
  status_ = status;
  std::string message;
  if (format != nullptr) {
    va_list args;
    va_start(args, format);
    va_list copy;
    va_copy(copy, args);
    // The first pass only measures. It works on a copy because a va_list cannot be used again
    // after vsnprintf has walked it, and the second pass still needs args. For "No %s" with "disk"
    // it returns 7, and the buffer gets 8 bytes to hold the terminating null. A negative result,
    // meaning a formatting error, leaves the message empty.
    const int needed = std::vsnprintf(nullptr, 0, format, copy);
    va_end(copy);
    if (needed > 0) {
      std::vector<char> buffer(static_cast<size_t>(needed) + 1);
      if (std::vsnprintf(buffer.data(), buffer.size(), format, args) == needed) {
        message.assign(buffer.data(), static_cast<size_t>(needed));
      }
    }
    va_end(args);
  }
  setMessage(std::move(message));
}

HttpStatusResponse::HttpStatusResponse(int status, const std::string& message) {
  status_ = status;
  setMessage(message);
}

// status_ must be set before this call, since it decides whether the message also becomes the
// body. The body is copied first because the last line moves the message away.
void HttpStatusResponse::setMessage(std::string message) {
  if (!message.empty() && isFailure(status_)) {
    body_ = message;
    addHeader("Content-Type", kPlainTextUtf8);
  } else {
    addHeader("Content-Type", kPlainText);
  }
  statusMessage_ = std::move(message);
}

std::string HttpStatusResponse::read(size_t maxBytes) {
  if (readOffset_ >= body_.size()) return std::string();
  const size_t n = std::min<uint64_t>(maxBytes, body_.size() - readOffset_);
  std::string piece = body_.substr(static_cast<size_t>(readOffset_), n);
  readOffset_ += n;
  return piece;
}

// Clamping to the size makes a seek past the end behave like the end itself: isEnd is true and
// read returns nothing.
void HttpStatusResponse::seek(uint64_t offset) { readOffset_ = std::min<uint64_t>(offset, body_.size()); }

// --- MIME -----------------------------------------------------------------------------------

HttpMimeResponse::HttpMimeResponse(std::string body, const char* mimeType)
    : body_(std::move(body)), mimeType_(mimeType != nullptr ? mimeType : "") {
  addHeader("Content-Type", mimeType_);
}

std::string HttpMimeResponse::read(size_t maxBytes) {
  // A position exactly at the end is allowed and reads as empty: with a 10-byte body, offset 10
  // gives an empty string and 11 throws. Without this check the unsigned subtraction below would
  // wrap.
  if (readOffset_ > body_.size()) {
    throw std::out_of_range("HttpMimeResponse::read: read position beyond the end of the body");
  }
  const size_t n = std::min<uint64_t>(maxBytes, body_.size() - readOffset_);
  std::string piece = body_.substr(static_cast<size_t>(readOffset_), n);
  readOffset_ += n;
  return piece;
}

// --- file -----------------------------------------------------------------------------------

HttpFileResponse::HttpFileResponse(const std::string& path) : path_(path) {
  status_ = 200;
  if (path_.empty()) {
    status_ = 400;
    return;
  }
  struct stat info {};
  if (::stat(path_.c_str(), &info) != 0) {
    // Only a missing file counts as 404; other stat errors, such as a denied directory, become
    // 403.
    status_ = errno == ENOENT ? 404 : 403;
    return;
  }
  // Directories, devices and pipes are not served: a pipe would block the open, a directory
  // would promise a length and deliver nothing.
  if (!S_ISREG(info.st_mode) || !open()) {
    status_ = 403;
    return;
  }
  size_ = static_cast<int64_t>(info.st_size);
  modified_ = static_cast<int64_t>(info.st_mtime);
}

HttpFileResponse::HttpFileResponse(const std::string& path, const char* mimeType)
    : HttpFileResponse(path) {
  if (mimeType != nullptr) addHeader("Content-Type", mimeType);
}

HttpFileResponse::~HttpFileResponse() {
  // Closing the stream also closes the descriptor that fdopen attached to it.
  if (file_ != nullptr) std::fclose(file_);
}

bool HttpFileResponse::open() {
  if (file_ != nullptr) return true;
  if (path_.empty()) return false;
  // Non-blocking so that a path swapped for a pipe after the check cannot stall the open.
  const int fd = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return false;
  struct stat info {};
  // Checks the descriptor rather than the path, so the answer concerns the very file that was
  // opened.
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    ::close(fd);
    return false;
  }
  file_ = ::fdopen(fd, "rb");
  // fdopen takes over the descriptor only on success; after a failure it still has to be closed
  // here.
  if (file_ == nullptr) {
    ::close(fd);
    return false;
  }
  return true;
}

std::string HttpFileResponse::read(size_t maxBytes) {
  if (maxBytes == 0 || !open()) return std::string();
  const uint64_t size = static_cast<uint64_t>(size_);
  if (readOffset_ >= size) return std::string();
  // With size_ 1000, readOffset_ 900 and maxBytes 512, this asks for 100 bytes. Bytes appended to
  // the file after construction are therefore not sent.
  const size_t n = static_cast<size_t>(std::min<uint64_t>(maxBytes, size - readOffset_));
  std::string buffer;
  size_t got = 0;
#if defined(__cpp_lib_string_resize_and_overwrite)
  // Lets fread fill the string without zeroing it first; the returned count becomes its length, as
  // the second resize does in the other branch.
  buffer.resize_and_overwrite(n, [&](char* data, size_t) {
    got = std::fread(data, 1, n, file_);
    return got;
  });
#else
  buffer.resize(n);
  got = std::fread(buffer.data(), 1, n, file_);
  buffer.resize(got);
#endif
  if (got == 0) return std::string();
  readOffset_ += got;
  return buffer;
}

void HttpFileResponse::seek(uint64_t offset) {
  if (!open()) return;
  readOffset_ = offset;
  // A larger offset does not fit off_t, so the stream stays put. readOffset_ is then beyond any
  // possible size_, and read returns before touching the file.
  if (offset <= static_cast<uint64_t>(INT64_MAX)) {
    ::fseeko(file_, static_cast<off_t>(offset), SEEK_SET);
  }
}

}  // namespace http
