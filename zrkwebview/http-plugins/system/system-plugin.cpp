/*
 * Answers page commands that ask for machine facts or that start something on the machine. A
 * command enters through invoke, which looks it up in a table of handlers; each handler turns a
 * plain C++ result or an error text into an HTTP reply. The system record is put together afresh
 * for each request from the desk queries and the machine identifier. Execution runs in stages: the
 * payload is checked, the target is classified, an argument vector is built, and then it is either
 * handed to the launcher or started as a child and waited for. No state is kept between requests.
 */
#include "zrkwebview/http-plugins/system/system-plugin.h"

#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <cstdlib>
#include <initializer_list>
#include <stdexcept>
#include <utility>

#include "desk/errors.h"
#include "desk/services/process.h"
#include "desk/services/shell.h"
#include "desk/services/sysinfo.h"
#include "vesk/log.h"
#include "vesk/tstring.h"
#include "zrkwebview/http-plugins/payload.h"
#include "zrkwebview/http-plugins/replies.h"
#include "zrkwebview/http-plugins/system/machine-id.h"
#include "zrkwebview/http/http-message.h"
#include "zrkwebview/http/http-responses.h"

namespace zrk::plugin {


namespace {

using json = nlohmann::json;

// "6.1.0-18-amd64" gives 6, 1, 0: the leading digits of the first three dot-separated pieces.
json kernelVersionRecord(const std::string& release) {
  unsigned numbers[3] = {0, 0, 0};
  size_t pos = 0;
  // A piece that has no digits ends the reading, and so does anything but a dot after a number;
  // what was not reached stays 0. "5.15-rc1" gives 5, 15, 0: the "-" after 15 stops the loop
  // before the "1" could be taken for a patch number.
  for (int i = 0; i < 3 && pos < release.size(); ++i) {
    unsigned value = 0;
    bool any = false;
    while (pos < release.size() && release[pos] >= '0' && release[pos] <= '9') {
      value = value * 10 + static_cast<unsigned>(release[pos] - '0');
      ++pos;
      any = true;
    }
    if (!any) break;
    numbers[i] = value;
    if (pos >= release.size() || release[pos] != '.') break;
    ++pos;
  }
  // "extra" holds the Windows service-pack and product fields: none of them exists here.
  return json{{"major", numbers[0]},
              {"minor", numbers[1]},
              {"patch", numbers[2]},
              {"extra",
               {{"platformId", 0u},
                {"spMajor", 0u},
                {"spMinor", 0u},
                {"suiteMask", 0u},
                {"productType", 0u}}}};
}

// --- execute ---

// The program exec would run for a bare name (on PATH); empty when there is none.
std::string findOnPath(const std::string& name) { return desk::resolveProgram(name, "", nullptr); }

// True for text that opens with a scheme of two or more characters and a colon; no "//" is needed,
// so "mailto:x" counts. The minimum length keeps "c:" out. The text alone decides and no file is
// looked for: "ab:c" is an address even when such a file exists, while "./ab:c" is not, because of
// the slash before its colon.
bool isUrl(const std::string& text) {
  const size_t colon = text.find(':');
  if (colon == std::string::npos || colon < 2 || text[0] == '/') return false;
  for (size_t i = 0; i < colon; ++i) {
    const char c = text[i];
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') {
      return false;
    }
  }
  return true;
}

// Missing covers both an empty command and a path that stat cannot reach. Document is what is left
// over: whatever exists and is neither a folder nor a program to run.
enum class TargetKind { Missing, Program, Document, Folder, Address };

struct Target {
  TargetKind kind = TargetKind::Missing;
  // For an address this is the text as the page gave it; for a document or folder it is the path
  // made absolute. It stays empty for Missing.
  std::string path;  // the program's path for a program
};

// The order of the tests decides: address, then a bare name on PATH, then the file system. With
// "ls" the PATH hit wins over a file called "ls" in the current folder; "./ls" contains a slash,
// skips the PATH search and is judged by its file alone.
Target classify(const std::string& cmd) {
  Target t;
  if (cmd.empty()) return t;
  if (isUrl(cmd)) return Target{TargetKind::Address, cmd};
  std::string path = cmd;
  if (path[0] != '/') {
    // The launcher resolves relative paths in the child's folder: hand it an absolute one.
    char here[4096];
    // Relative names are taken from this process's current folder, not from the "workDir" option.
    // With the current folder /home/a, "notes.txt" becomes /home/a/notes.txt. If getcwd fails, the
    // path stays relative.
    if (getcwd(here, sizeof here) != nullptr) path = std::string(here) + "/" + path;
  }
  if (cmd.find('/') == std::string::npos) {
    const std::string onPath = findOnPath(cmd);
    if (!onPath.empty()) return Target{TargetKind::Program, onPath};
  }
  struct stat st;
  // stat follows symbolic links, so a link to a folder is a Folder and a link to an executable can
  // be a Program.
  if (stat(path.c_str(), &st) != 0) return t;
  if (S_ISDIR(st.st_mode)) return Target{TargetKind::Folder, path};
  // A bare name is a program only when found on PATH: one in the current folder is not run.
  if (S_ISREG(st.st_mode) && cmd.find('/') != std::string::npos &&
      access(path.c_str(), X_OK) == 0) {
    return Target{TargetKind::Program, path};
  }
  // A regular file without execute permission ends here, and so does an executable given by its
  // bare name but not found on PATH: both are opened with an application instead of being run.
  return Target{TargetKind::Document, path};
}

// ShellExecute's small values for a launcher's error code.
int32_t smallError(desk::DWORD code) {
  switch (code) {
    case desk::ERROR_FILE_NOT_FOUND: return desk::SE_ERR_FNF;
    case desk::ERROR_PATH_NOT_FOUND: return desk::SE_ERR_PNF;
    case desk::ERROR_ACCESS_DENIED: return desk::SE_ERR_ACCESSDENIED;
    case desk::ERROR_NOT_ENOUGH_MEMORY: return desk::SE_ERR_OOM;
    default: return desk::SE_ERR_NOASSOC;
  }
}

// Starts the program through the process launcher and waits for it: its exit status (128 + the
// signal that ended it), or the error code when it could not be started. A page that gives the
// request up stops the wait, not the program: the child is left to the background reaper.
int32_t runAndWait(const desk::LaunchRequest& request, http::HttpRequest* page) {
  desk::ChildSpec spec;
  spec.program = request.argv[0];
  spec.args.assign(request.argv.begin() + 1, request.argv.end());
  spec.cwd = request.workingFolder;
  std::shared_ptr<desk::Child> child;
  try {
    child = desk::launchChild(spec);
  } catch (const std::exception& e) {
    // The program was found before: what is left is a file that cannot be run.
    ZRK_LOG_WARN("execute: cannot start %s: %s", request.argv[0].c_str(), e.what());
    return static_cast<int32_t>(desk::ERROR_ACCESS_DENIED);
  }
  // Without a page there is nobody to cancel, so a plain blocking wait will do. With one, the loop
  // below has to wake regularly to look at isCancelled.
  if (page == nullptr) return child->wait();
  while (!child->tryReap()) {
    if (page->isCancelled()) return static_cast<int32_t>(desk::ERROR_CANCELLED);
    if (child->pidfd() >= 0) {
      // A pidfd becomes readable when the process ends, so poll returns at once then, and after 50
      // ms at the latest otherwise. That bounds how long a cancellation goes unnoticed. Without a
      // pidfd the loop sleeps 20 ms between checks.
      pollfd end{child->pidfd(), POLLIN, 0};
      ::poll(&end, 1, 50);
    } else {
      ::usleep(20000);
    }
  }
  return child->exitCode();
}

// The first of the texts that holds a NUL, which the system would take as its end: a path or
// program name cut there names another file.
const char* withNul(std::initializer_list<std::pair<const char*, const std::string*>> texts) {
  // The texts are tested in list order and the first hit names the key for the error reply. Only
  // pointers are held, so the strings must outlive the call.
  for (const auto& [name, text] : texts) {
    if (text->find('\0') != std::string::npos) return name;
  }
  return nullptr;
}

}  // namespace

// The exact 64-bit names must come before the "arm" prefix test, or "arm64" would be reported as
// "arm32". The four-character rule takes "i386" to "i686": "i", one free character, then "86".
// "armv7l" falls through to the prefix test and gives "arm32".
std::string architectureNameFor(const std::string& machine) {
  if (machine == "x86_64" || machine == "amd64") return "x64";
  if (machine == "aarch64" || machine == "arm64") return "arm64";
  if (machine.size() == 4 && machine[0] == 'i' && machine.compare(2, 2, "86") == 0) return "x86";
  if (machine.rfind("arm", 0) == 0) return "arm32";
  return "unknown";
}

// The two answers can differ: an x86 build on an x86_64 kernel gives "x64" for native and "x86"
// for the build. The build's answer is fixed by the preprocessor when compiling.
std::string architectureName(bool native) {
  if (native) return architectureNameFor(desk::machineHardwareName());
#if defined(__x86_64__)
  return "x64";
#elif defined(__aarch64__)
  return "arm64";
#elif defined(__i386__)
  return "x86";
#elif defined(__arm__)
  return "arm32";
#else
  return "unknown";
#endif
}

// "en-US" has one inner dash and gives language "en" and region "US". "zh-Hans-CN" has two, so the
// whole tag becomes the language and no region is written. A dash at either end, as in "en-", also
// leaves the tag whole. "script" is left out when no codes are known for the tag.
json localeRecord(const std::string& tag) {
  if (tag.empty()) return json{{"language", "en"}, {"region", "US"}, {"script", "Latn;"}};
  json record;
  // Exactly two pieces: language and region; any other count: the whole tag is the language.
  const size_t dash = tag.find('-');
  if (dash != std::string::npos && dash > 0 && dash + 1 < tag.size() &&
      tag.find('-', dash + 1) == std::string::npos) {
    record["language"] = tag.substr(0, dash);
    record["region"] = tag.substr(dash + 1);
  } else {
    record["language"] = tag;
  }
  const std::string scripts = desk::localeScriptCodes(tag);
  if (!scripts.empty()) record["script"] = scripts;
  return record;
}

// "os_version" and "memory" are left out when the system does not tell them, so a reader of the
// record must allow for their absence. The other keys are set on each call.
json buildSystemInfo() {
  json info = json::object();
  info["platform"] = "linux";
  info["sys_arch"] = architectureName(true);
  info["arch"] = architectureName(false);
  const std::string release = desk::kernelRelease();
  if (!release.empty()) info["os_version"] = kernelVersionRecord(release);
  info["cpu"] = json{{"name", desk::cpuBrandString()}, {"cores", desk::processorCount()}};
  if (const auto memory = desk::totalPhysicalMemory()) info["memory"] = *memory;
  const std::string id = machineId();
  // The prefix is not part of the hashed identifier: the same id is shown behind "VM-" or "W@"
  // depending on the virtual-machine test.
  info["uid"] = (isVirtualMachine() ? "VM-" : "W@") + id;
  info["currentLocale"] = localeRecord(desk::userLocaleTag());
  info["systemLocale"] = localeRecord(desk::systemLocaleTag());
  return info;
}

json listFontFamilies() {
  json result;  // null
  // A null json value turns into an array at the first push_back, so the result is null, not an
  // empty array, when the loop does not run.
  for (const std::string& family : desk::fontFamilies()) result.push_back(family);
  return result;
}

std::vector<std::string> splitShellWords(const std::string& text) {
  std::vector<std::string> words;
  std::string current;
  // Kept apart from current.empty() so that a quoted empty word survives: a '' b gives three
  // words, the middle one empty. Quotes only mark the word as begun and do not end it, so "a b"c
  // gives the single word a bc.
  bool inWord = false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == ' ' || c == '\t' || c == '\n') {
      if (inWord) words.push_back(std::move(current));
      // The string was moved from just before, which leaves its content unspecified; clear makes
      // it a known empty string for the next word.
      current.clear();
      inWord = false;
    } else if (c == '\\') {
      inWord = true;
      if (i + 1 < text.size()) {
        if (text[i + 1] != '\n') current.push_back(text[i + 1]);  // backslash-newline joins
        ++i;
      } else {
        current.push_back('\\');
      }
    } else if (c == '\'') {
      inWord = true;
      const size_t end = text.find('\'', i + 1);
      if (end == std::string::npos) throw std::runtime_error("Unterminated quote in parameters");
      current.append(text, i + 1, end - i - 1);
      // Leaves i on the closing quote, and the loop's own increment steps past it. The
      // double-quote branch does the same with j.
      i = end;
    } else if (c == '"') {
      inWord = true;
      size_t j = i + 1;
      for (; j < text.size() && text[j] != '"'; ++j) {
        // Inside double quotes a backslash only quotes the five characters tested here. Before any
        // other character it is kept as text: "a\tb" yields a, backslash, t, b, whereas outside
        // quotes the backslash would be dropped.
        if (text[j] == '\\' && j + 1 < text.size() &&
            (text[j + 1] == '"' || text[j + 1] == '\\' || text[j + 1] == '$' ||
             text[j + 1] == '`' || text[j + 1] == '\n')) {
          if (text[j + 1] != '\n') current.push_back(text[j + 1]);
          ++j;
        } else {
          current.push_back(text[j]);
        }
      }
      if (j >= text.size()) throw std::runtime_error("Unterminated quote in parameters");
      i = j;
    } else {
      inWord = true;
      current.push_back(c);
    }
  }
  if (inWord) words.push_back(std::move(current));
  return words;
}

int32_t runShellCommand(const std::string& cmd, const std::string& args, const json& options,
                        http::HttpRequest* page) {
  std::string operation = payload::stringOr(options, "operation");
  if (operation.empty()) operation = "open";
  const std::string workDir = payload::pathOr(options, "workDir");
  std::string parameters = payload::stringOr(options, "parameters");
  // The command's own "args" win over the "parameters" option whenever they are not empty; the two
  // are not joined.
  if (!args.empty()) parameters = args;
  const bool sync = payload::boolOr(options, "sync", false);
  // The show command has no meaning for programs here; a negative value counts as absent.
  const int32_t showCmd = std::max(0, payload::integerOr<int32_t>(options, "showCmd", 0));
  ZRK_LOG_DEBUG("execute: %s %s (show %d)", operation.c_str(), cmd.c_str(), showCmd);

  // Each failure has two codes: a system error code for a synchronous call and a small
  // ShellExecute value for the other. A caller must know which mode it asked for to read the
  // number.
  const int32_t noAssociation = sync ? static_cast<int32_t>(desk::ERROR_NO_ASSOCIATION)
                                     : desk::SE_ERR_NOASSOC;
  // Tested before the target, so a bad working folder is reported even when the command is missing
  // too.
  if (!workDir.empty()) {
    struct stat st;
    if (stat(workDir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
      return sync ? static_cast<int32_t>(desk::ERROR_PATH_NOT_FOUND) : desk::SE_ERR_PNF;
    }
  }
  const Target target = classify(cmd);
  if (target.kind == TargetKind::Missing) {
    return sync ? static_cast<int32_t>(desk::ERROR_FILE_NOT_FOUND) : desk::SE_ERR_FNF;
  }
  desk::LaunchRequest request;
  request.workingFolder = workDir;
  if (operation == "open") {
    if (target.kind == TargetKind::Program) {
      request.argv.push_back(target.path);
      // The parameters are split only for a program; for a document, folder or address they are
      // ignored. An unterminated quote throws here, before anything has been started.
      for (std::string& word : splitShellWords(parameters)) request.argv.push_back(std::move(word));
    } else {
      request.argv = {"xdg-open", target.path};
    }
  } else if (operation == "explore" && target.kind == TargetKind::Folder) {
    request.argv = {"xdg-open", target.path};
  } else {
    return noAssociation;
  }

  if (!sync) {
    const desk::DWORD code = desk::currentLauncher()->launch(request);
    // Callers need only a value above 32 to see success; 42 carries no further meaning.
    return code == desk::ERROR_SUCCESS ? 42 : smallError(code);
  }
  if (request.argv[0] == "xdg-open") {
    // The synchronous path starts the child itself and needs the opener's real path, so a system
    // without xdg-open is reported as having no association. The exit status then is that of
    // xdg-open, not of the application it starts.
    const std::string opener = findOnPath("xdg-open");
    if (opener.empty()) return noAssociation;
    request.argv[0] = opener;
  }
  return runAndWait(request, page);
}

// --- the commands ---

std::shared_ptr<http::HttpResponse> SystemPlugin::uuid(const json&, SystemPlugin*) {
  return replies::text(Vesk::TString::uuidString().utf8String());
}

std::shared_ptr<http::HttpResponse> SystemPlugin::getSysInfo(const json&, SystemPlugin*) {
  return replies::json(buildSystemInfo());
}

std::shared_ptr<http::HttpResponse> SystemPlugin::listFontfamilies(const json&, SystemPlugin*) {
  return replies::json(listFontFamilies());
}

std::shared_ptr<http::HttpResponse> SystemPlugin::execute(const json& payload, SystemPlugin*,
                                                          http::HttpRequest* request) {
  const std::optional<std::string> program = payload::pathOf(payload, "cmd");
  if (!program) return replies::error(400, "Missing program");
  const json* options = payload::objectOf(payload, "options");
  // Must live as long as `chosen`, which refers to it when the payload brings no options object.
  const json noOptions = json::object();
  const json& chosen = options != nullptr ? *options : noOptions;
  const std::string args = payload::stringOr(payload, "args");
  payload::pathOf(chosen, "workDir");
  const std::string parameters = payload::stringOr(chosen, "parameters");
  if (const char* name = withNul({{"args", &args}, {"parameters", &parameters}})) {
    return replies::error(400, std::string("Invalid ") + name + ": it holds a NUL character.");
  }
  const int32_t result = runShellCommand(*program, args, chosen, request);
  // The result is dropped for a cancelled request, whatever runAndWait returned, since the page no
  // longer waits for it.
  if (request != nullptr && request->isCancelled()) return replies::error(0, "request is cancelled");
  return replies::json(json(result));
}

std::shared_ptr<http::HttpResponse> SystemPlugin::openSystemPreferencesPanel(const json& payload,
                                                                             SystemPlugin*) {
  if (!payload::stringOf(payload, "panel")) return replies::error(400, "Missing panel");
  // The key is checked first, so a missing panel gets its own message; otherwise the exception is
  // turned into a 400 reply on its way out of the command.
  throw std::runtime_error("macOS only feature");
}

std::shared_ptr<http::HttpResponse> SystemPlugin::executeOsascript(const json& payload,
                                                                   SystemPlugin*) {
  if (!payload::stringOf(payload, "script")) return replies::error(400, "Missing script");
  throw std::runtime_error("macOS only feature");
}

std::shared_ptr<Vesk::TObject> SystemPlugin::invoke(const std::string& command,
                                                    zrk::Webview* webview,
                                                    http::HttpResponseConnection* connection,
                                                    http::HttpRequest* request,
                                                    const json& payload) {
  (void)connection;
  if (webview == nullptr || request == nullptr) return nullptr;
  // Fits the two-argument handlers to the table's three-argument form. `execute` has its own
  // lambda because it also needs the request, to notice a cancellation while it waits.
  auto wrap = [this](std::shared_ptr<http::HttpResponse> (*handler)(const json&, SystemPlugin*)) {
    return [handler, this](const json& p, zrk::Webview*, http::HttpRequest*) {
      return handler(p, this);
    };
  };
  const CommandTable table{
      {"uuid", wrap(&SystemPlugin::uuid)},
      {"get_sys_info", wrap(&SystemPlugin::getSysInfo)},
      {"list_fontfamilies", wrap(&SystemPlugin::listFontfamilies)},
      {"execute", [this](const json& p, zrk::Webview*, http::HttpRequest* r) { return execute(p, this, r); }},
      {"open_system_preferences_panel", wrap(&SystemPlugin::openSystemPreferencesPanel)},
      {"execute_osascript", wrap(&SystemPlugin::executeOsascript)},
  };
  return runCommandOr400(table, command, payload, webview, request);
}

void registerSystemPlugin() {
  registerPluginOnce<SystemPlugin>("system", "system plugin", "1.0");
}

}  // namespace zrk::plugin
