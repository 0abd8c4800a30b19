/*
 * Answers a page's questions about paths, mostly by text alone. Path text is parsed into a form of
 * an absolute flag, normalised directory pieces and a last name; commands edit that form and print
 * it back, so separators and dot pieces are treated alike throughout. A smaller group goes to the
 * system: it looks up well-known folders by number, reads the current folder, or asks the desktop
 * to show an item. Failures thrown by a command are turned into a 400 reply at the dispatch point.
 * No state is kept between calls.
 */
#include "zrkwebview/http-plugins/path/path-plugin.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstring>
#include <functional>
#include <map>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "desk/services/file_manager.h"
#include "desk/services/folders.h"
#include "desk/services/shell.h"
#include "desk/window/window.h"
#include "vesk/strings.h"
#include "vesk/utf.h"
#include "zrkwebview/app/app-paths.h"
#include "zrkwebview/http-plugins/fs/fs-support.h"

namespace zrk::plugin {

namespace path {

namespace {

// The backslash counts as a separator too, so input may mix both, while printing writes "/" alone.
bool isSeparator(char c) { return c == '/' || c == '\\'; }

// Adds one directory piece under the normalising rules.
void pushDirectory(PathForm& path, const std::string& piece) {
  // Drops the empty pieces that doubled or leading separators produce: "/a//b" yields "", "a" and
  // "" before the name b, and just "a" is kept.
  if (piece.empty() || piece == ".") return;
  if (piece == "..") {
    // A ".." removes the piece before it. With none to remove, an absolute path drops it, as
    // nothing lies above the root, while a relative path keeps it. A kept ".." is never removed by
    // the next one, so "../../x" retains both.
    if (!path.directories.empty() && path.directories.back() != "..") {
      path.directories.pop_back();
    } else if (!path.absolute) {
      path.directories.push_back(piece);
    }
    return;
  }
  path.directories.push_back(piece);
}

}  // namespace

// Every piece that ends in a separator becomes a directory and what is left is the name:
// "/a/./b/../c" gives the directory a and the name c, printed as "/a/c". The name is stored as it
// stands, so a final ".." is not resolved here. Text ending in a separator has an empty name. A
// NUL is refused because system calls would stop reading there.
PathForm parse(const std::string& text) {
  if (text.find('\0') != std::string::npos) throw std::invalid_argument("Bad path syntax");
  PathForm path;
  if (text.empty()) return path;
  path.absolute = isSeparator(text[0]);
  size_t start = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    if (isSeparator(text[i])) {
      pushDirectory(path, text.substr(start, i - start));
      start = i + 1;
    }
  }
  path.name = text.substr(start);
  return path;
}

// Each directory is followed by "/", so a form without a name prints with a trailing slash, and an
// empty relative form prints as "".
std::string print(const PathForm& path) {
  std::string out = path.absolute ? "/" : "";
  for (const std::string& piece : path.directories) {
    out += piece;
    out += '/';
  }
  out += path.name;
  return out;
}

// The name of a first becomes a directory, under the normalising rules, so "a/b" plus "c" is
// "a/b/c". The pieces of b are added unchanged and its absolute flag is ignored; callers deal with
// an absolute b beforehand.
void append(PathForm& a, const PathForm& b) {
  pushDirectory(a, a.name);
  a.directories.insert(a.directories.end(), b.directories.begin(), b.directories.end());
  a.name = b.name;
}

namespace {

// Asks the desktop to open `folder`; with `mustBeFolder`, only when it is a folder.
bool openFolder(const std::string& folder, bool mustBeFolder) {
  // The check uses stat, so a link to a folder passes as a folder. The result tells whether the
  // launch succeeded, not whether a window appeared.
  struct stat info {};
  if (folder.empty()) return false;
  if (mustBeFolder && (::stat(folder.c_str(), &info) != 0 || !S_ISDIR(info.st_mode))) return false;
  desk::LaunchRequest request;
  request.argv = {"xdg-open", folder};
  return desk::currentLauncher()->launch(request) == desk::ERROR_SUCCESS;
}

}  // namespace

// Tries the most precise view first. An existing "/home/u/a.txt" is selected in the file manager,
// or else "/home/u" is opened. A path that is relative, ends in a separator or does not exist is
// opened as a folder, and if that fails its parent is tried.
void revealPath(const std::string& path) {
  if (path.empty()) return;
  struct stat info {};
  // lstat looks at the item itself, so a link whose target is missing can still be shown.
  if (!isSeparator(path.back()) && path.front() == '/' && ::lstat(path.c_str(), &info) == 0) {
    // A file manager on the session bus shows the item selected; without one, its folder opens.
    if (!desk::services::showItemInFileManager(path)) {
      const size_t slash = path.rfind('/');
      // For an item directly under the root the slash is at 0 and the substring would be empty,
      // hence the explicit "/".
      openFolder(slash == 0 ? "/" : path.substr(0, slash), false);
    }
    return;
  }
  if (openFolder(path, true)) return;
  // The folder the item would be in.
  const size_t slash = path.find_last_of('/');
  // Without any slash there is no parent to name; the empty string makes openFolder return at
  // once.
  openFolder(slash == std::string::npos ? std::string() : path.substr(0, slash), true);
}

}  // namespace path

namespace {

using fs::json;
using path::PathForm;

// The path argument: the payload's "path" when it is a string, else "".
std::string pathArgument(const json& payload) { return payload::stringOr(payload, "path"); }

std::shared_ptr<http::HttpResponse> plain(std::string text) { return replies::text(std::move(text)); }

// The size test keeps the root: "/tmp//" becomes "/tmp", but "/" stays "/".
std::string withoutTrailingSlash(std::string folder) {
  while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
  return folder;
}

// The current folder as a directory (its last piece a directory piece, not a name).
PathForm currentFolder() {
  // getcwd writes a NUL-terminated string into a fixed-size buffer, so the text is cut to its real
  // length before use; a leftover NUL would make parse throw.
  std::string buffer(PATH_MAX, '\0');
  if (::getcwd(buffer.data(), buffer.size()) == nullptr) {
    throw std::runtime_error(std::string("Cannot get current directory: ") + std::strerror(errno));
  }
  buffer.resize(std::strlen(buffer.c_str()));
  // The added slash turns the last folder into a directory piece: "/home/u" parses to home and u
  // with an empty name, ready for append.
  return path::parse(payload::pathText(buffer) + "/");
}

// The "directory" member as a 32-bit id: a number keeps the low 32 bits of its whole part (a
// fraction dropped; refused beyond 64 bits), booleans are 0 and 1. Other types raise the JSON
// library's own type error.
int32_t directoryId(const json& value) {
  // With the low 32 bits kept, 4294967297 counts as 1 and 4294967295 as -1, which has no folder.
  if (std::optional<uint32_t> bits = payload::wrapped32Of(value, "directory")) {
    return static_cast<int32_t>(*bits);
  }
  return value.get<int32_t>();  // booleans; anything else throws the library's type error
}

// The folder of a directory id, or "" when the id has no entry or its folder is not known.
std::string folderOf(int32_t id) {
  const auto known = [](const desk::KNOWNFOLDERID& folder) { return desk::knownFolderPath(folder); };
  const auto appData = [] { return withoutTrailingSlash(zrk::dataDirectory()); };
  const auto programFolder = [] { return zrk::programDirectory(); };
  // The entries are functions, so a call looks up just the folder asked for. They capture the
  // helpers above by reference, which holds because the table does not outlive this call.
  const std::map<int32_t, std::function<std::string()>> table{
      {1, [&] { return known(desk::FOLDERID_Music); }},
      {2, [&] { return known(desk::FOLDERID_Documents); }},
      {3, [&] { return known(desk::FOLDERID_Downloads); }},
      {4, [&] { return known(desk::FOLDERID_Pictures); }},
      {5, [&] { return known(desk::FOLDERID_Public); }},
      {6, [&] { return known(desk::FOLDERID_Videos); }},
      {7, [] { return path::print([] {
         // The slash keeps the program's own folder as a directory, and "Resources" becomes the
         // name, so the result has no trailing slash.
         PathForm folder = path::parse(zrk::executableDirectory() + "/");
         path::append(folder, path::parse("Resources"));
         return folder;
       }()); }},
      {8, [] { return withoutTrailingSlash(desk::tempFolder()); }},
      {9, [&] { return known(desk::FOLDERID_LocalAppData); }},
      {10, [&] { return known(desk::FOLDERID_RoamingAppData); }},
      {11, [&] { return known(desk::FOLDERID_RoamingAppData); }},
      {12, [&] { return known(desk::FOLDERID_LocalAppData); }},
      {13, appData},
      {14, appData},
      {15, appData},
      {16, appData},
      {17, appData},
      {18, [&] { return known(desk::FOLDERID_Desktop); }},
      {19, [] { return zrk::executableName(true); }},
      {20, programFolder},
      {21, [&] { return known(desk::FOLDERID_Fonts); }},
      {22, [&] { return known(desk::FOLDERID_Profile); }},
      {23, programFolder},
      {24, [&] { return known(desk::FOLDERID_Templates); }},
  };
  const auto it = table.find(id);
  return it == table.end() ? std::string() : payload::pathText(it->second());
}

// A missing member, an unlisted id and a folder the system does not know all end in a 400; a
// member of the wrong type throws and gets its 400 in invoke.
std::shared_ptr<http::HttpResponse> resolveDirectory(const json& payload) {
  const json* directory = payload::member(payload, "directory");
  if (directory == nullptr) return replies::error(400, "Missing parameters.");
  const int32_t id = directoryId(*directory);
  std::string folder = folderOf(id);
  if (folder.empty()) return replies::error(400, "Could not find path for (" + std::to_string(id) + ")");
  return plain(std::move(folder));
}

// Replies with the path as it was received, whether or not anything could be shown.
std::shared_ptr<http::HttpResponse> reveal(const json& payload) {
  const std::string text = pathArgument(payload);
  try {
    path::revealPath(Vesk::utf::textToBytes(text));
  } catch (...) {
    // Failures of the file manager are not reported.
  }
  return plain(text);
}

// The "paths" array, or nothing when it is missing or not an array.
const json* pathList(const json& payload) { return payload::arrayOf(payload, "paths"); }

// Joins the elements as text and parses the whole once, so a ".." can cancel a piece of an earlier
// element: ["a", "../b"] becomes "a/../b", then "b", placed under the current folder. An empty
// array yields the current folder with a trailing slash. A non-string left of an absolute element
// goes unnoticed, as the loop has stopped by then.
std::shared_ptr<http::HttpResponse> resolve(const json& payload) {
  const json* paths = pathList(payload);
  if (paths == nullptr) return replies::error(400, "Incorrect paths");
  // From the last element to the first, stopping at an absolute one: elements to its left are
  // never looked at.
  std::string joined;
  for (auto it = paths->rbegin(); it != paths->rend(); ++it) {
    if (!it->is_string()) return replies::error(400, "Incorrect paths");
    const PathForm element = path::parse(it->get<std::string>());
    // The slash is added without checking for one already there; a doubled slash gives an empty
    // piece, which the parse below drops.
    if (!joined.empty()) joined.insert(joined.begin(), '/');
    joined.insert(0, path::print(element));
    if (element.absolute) break;
  }
  const PathForm relative = path::parse(joined);
  if (relative.absolute) return plain(path::print(relative));
  PathForm result = currentFolder();
  path::append(result, relative);
  return plain(path::print(result));
}

// Works from left to right and never consults the current folder. An absolute element discards
// what came before: ["/a", "b", "/c", "d"] gives "/c/d". Unlike in resolve, every element must be
// a string, even one that is later discarded.
std::shared_ptr<http::HttpResponse> join(const json& payload) {
  const json* paths = pathList(payload);
  if (paths == nullptr) return replies::error(400, "Incorrect paths");
  PathForm result;
  for (const json& element : *paths) {
    if (!element.is_string()) return replies::error(400, "Incorrect paths");
    const PathForm next = path::parse(element.get<std::string>());
    if (next.absolute) {
      result = next;
    } else {
      path::append(result, next);
    }
  }
  return plain(path::print(result));
}

std::shared_ptr<http::HttpResponse> normalize(const json& payload) {
  return plain(path::print(path::parse(pathArgument(payload))));
}

// Clearing the name leaves the trailing slash: "/a/b.txt" gives "/a/", and a bare "b.txt" gives
// "".
std::shared_ptr<http::HttpResponse> dirname(const json& payload) {
  PathForm parsed = path::parse(pathArgument(payload));
  parsed.name.clear();
  return plain(path::print(parsed));
}

// Cuts at the last dot, so "archive.tar.gz" gives "archive.tar". A dot in first place belongs to
// the name, so ".profile" stays whole. A path ending in a separator gives "".
std::shared_ptr<http::HttpResponse> basename(const json& payload) {
  const std::string name = path::parse(pathArgument(payload)).name;
  const size_t dot = name.rfind('.');
  return plain(dot == std::string::npos || dot == 0 ? name : name.substr(0, dot));
}

// The counterpart of basename, without the dot: "archive.tar.gz" gives "gz", while ".profile" and
// "file." give "".
std::shared_ptr<http::HttpResponse> extname(const json& payload) {
  const std::string name = path::parse(pathArgument(payload)).name;
  const size_t dot = name.rfind('.');
  return plain(dot == std::string::npos || dot == 0 ? std::string() : name.substr(dot + 1));
}

// Looks at the first character alone, so a leading backslash counts as absolute and a drive letter
// does not.
std::shared_ptr<http::HttpResponse> isAbsolute(const json& payload) {
  return replies::jsonText(path::parse(pathArgument(payload)).absolute ? "true" : "false");
}

}  // namespace

PathPlugin::PathPlugin() {
  setName("path");
  setVersion("1.0");
  setDescription("common paths");
}

// The script expects the bridge's plugins object to exist when it runs. The property is defined
// without flags, so a page can neither reassign nor delete it.
std::string PathPlugin::initScript() {
  std::string script =
      "Object.defineProperty(window.__zrk_internals__.plugins, 'path', { value: { sep: "
      "'PATH_SEPARATOR', delimiter: 'PATH_DELIMITER', } });";
  replaceAll(script, "PATH_SEPARATOR", "/");
  replaceAll(script, "PATH_DELIMITER", ":");
  return script;
}

std::shared_ptr<Vesk::TObject> PathPlugin::invoke(const std::string& command, zrk::Webview* webview,
                                                  http::HttpResponseConnection* connection,
                                                  http::HttpRequest* request,
                                                  const nlohmann::json& payload) {
  (void)webview;
  (void)connection;
  (void)request;
  using Command = std::shared_ptr<http::HttpResponse> (*)(const json&);
  const std::map<std::string, Command> table{
      {"resolve_directory", &resolveDirectory},
      {"reveal", &reveal},
      {"resolve", &resolve},
      {"normalize", &normalize},
      {"join", &join},
      {"dirname", &dirname},
      {"extname", &extname},
      {"basename", &basename},
      {"isAbsolute", &isAbsolute},
  };
  const auto it = table.find(command);
  // An unknown command returns no response object, unlike a known one that fails, which answers
  // 400.
  if (it == table.end()) return nullptr;
  try {
    return it->second(payload);
  } catch (const std::exception& e) {
    return replies::error(400, e.what());
  }
}

void registerPathPlugin() {
  registerPluginOnce<PathPlugin>();
}

}  // namespace zrk::plugin
