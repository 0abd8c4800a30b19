// Small pieces every command of the file-system plugin (and the path, shared-memory and shell
// plugins) uses beside the shared payload reads (http-plugins/payload.h, paths and numbers
// included) and reply kinds (http-plugins/replies.h): the options object, the opening of regular
// files and the errno-to-exception mapping.
#pragma once

#include <cerrno>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "zrkwebview/http-plugins/payload.h"
#include "zrkwebview/http-plugins/replies.h"
#include "zrkwebview/http/http-message.h"
#include "zrkwebview/http/http-responses.h"

namespace zrk::plugin::fs {

using json = nlohmann::json;

// body["options"] when that is an object, else an empty object.
inline const json& optionsOf(const json& body) {
  static const json empty = json::object();
  const json* options = payload::member(body, "options");
  return options != nullptr && options->is_object() ? *options : empty;
}

// The piece size in which commands read a request body whole (payload::readRequestBody).
inline constexpr size_t kBodyPiece = 64 * 1024;

// The error an open that met something other than a regular file or folder (a FIFO, a device, a
// socket) fails with.
inline constexpr int kNotRegularFile = ENODEV;

// Opens a file as std::fopen does with `mode` ("r", "w", "a", with "+" and "b"; always
// close-on-exec), without ever waiting: a FIFO, device or socket is refused with
// `kNotRegularFile` before anything is read or written, and a folder with EISDIR. "w" truncates
// only once the file is known to be a regular one. Null with errno set on failure.
std::FILE* openRegularFile(const std::string& path, const char* mode);

// Throws the utility library's exception that matches the error number, with the path as its
// message ("File not found", "Access to file denied", "Directory not empty", ...).
[[noreturn]] void throwFileError(const std::string& path, int error);

// Why a path is refused when it is longer than the system allows, in the words the image
// endpoints use for it too.
inline constexpr const char* kPathTooLongText = "its path is longer than the system allows";

// Why a path could not be looked at (stat failed with the error number): "File not found" for a
// path that is not there, `kPathTooLongText` for one too long, else the system's text ("Permission
// denied", "Too many levels of symbolic links").
std::string lookupErrorText(int error);

// "name (message)", the text of a utility library exception caught by a command.
std::string libraryErrorText(const std::exception& e);

// The system's text for an error number.
std::string systemErrorText(int error);

}  // namespace zrk::plugin::fs
