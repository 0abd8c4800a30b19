#include "zrkwebview/http-plugins/shell/shell-plugin.h"

#include <sys/stat.h>

#include <cstdio>
#include <functional>
#include <stdexcept>
#include <thread>

#include <Poco/Exception.h>

#include "desk/errors.h"
#include "desk/services/shell.h"
#include "desk/window/thread.h"
#include "desk/window/window.h"
#include "vesk/utf.h"
#include "zrkwebview/http-plugins/shell/shell-support.h"
#include "zrkwebview/http-plugins/shell/utf8-stream.h"
#include "zrkwebview/webview/webview.h"

namespace zrk::plugin {

namespace shell {

std::vector<std::string> argsFromJson(const json& value) {
  return payload::stringElementsOf(value);
}

std::map<std::string, std::string> envFromJson(const json& value) {
  std::map<std::string, std::string> env;
  if (!value.is_object()) return env;
  for (auto it = value.begin(); it != value.end(); ++it) {
    if (it.value().is_string()) env[it.key()] = it.value().get<std::string>();
  }
  return env;
}

std::optional<desk::ChildSpec> childSpecOf(const json& payload) {
  std::optional<std::string> program = payload::stringOf(payload, "program");
  if (!program) return std::nullopt;
  desk::ChildSpec spec;
  spec.program = std::move(*program);
  spec.args = payload::stringsOf(payload, "args");
  const json& options = fs::optionsOf(payload);
  // A folder's page text: its bytes, a name that is no UTF-8 escaped in it (a NUL is refused below).
  spec.cwd = Vesk::utf::textToBytes(payload::stringOr(options, "cwd"));
  if (const json* env = payload::member(options, "env")) spec.env = envFromJson(*env);
  return spec;
}

std::shared_ptr<http::HttpResponse> refuseNul(const desk::ChildSpec& spec) {
  auto holds = [](const std::string& text) { return text.find('\0') != std::string::npos; };
  const char* what = nullptr;
  if (holds(spec.program)) {
    what = "program";
  } else if (holds(spec.cwd)) {
    what = "cwd";
  } else {
    for (const auto& arg : spec.args) {
      if (holds(arg)) what = "args";
    }
    for (const auto& [name, value] : spec.env) {
      if (holds(name) || holds(value)) what = "env";
    }
  }
  if (what == nullptr) return nullptr;
  return replies::error(400, std::string("Bad Request (") + what + " holds a NUL character)");
}

std::string launchErrorText(const std::exception& e) {
  if (const auto* poco = dynamic_cast<const Poco::Exception*>(&e)) return poco->message();
  return e.what();
}

namespace {

// The result of a finished child, as the page callback receives it.
json executeResult(int code, const std::string& out, const std::string& err) {
  return json{{"code", code}, {"stdout", toValidUtf8(out)}, {"stderr", toValidUtf8(err)}};
}

// The waiter of a non-detached "execute": both pipes are read at once until they end and the
// child is reaped, then the result goes to the page callback (when there is one).
void collectExecuteResult(const std::shared_ptr<desk::Child>& child,
                          const ShellPlugin::WebviewRef& webview,
                          std::optional<uint32_t> handler) {
  try {
    std::string out, err;
    desk::pumpChild(
        *child, 64 * 1024,
        [&](int stream, std::string bytes) { (stream == 1 ? out : err) += bytes; }, nullptr);
    const int code = child->wait();
    if (handler && webview) webview->sendChannelData(*handler, executeResult(code, out, err));
  } catch (...) {
    // Nothing more can reach the page.
  }
}

// The system's words for the layer's error codes.
std::string systemMessage(desk::DWORD code) {
  switch (code) {
    case desk::ERROR_FILE_NOT_FOUND: return "The system cannot find the file specified.";
    case desk::ERROR_PATH_NOT_FOUND: return "The system cannot find the path specified.";
    case desk::ERROR_ACCESS_DENIED: return "Access is denied.";
    case desk::ERROR_NO_ASSOCIATION:
      return "No application is associated with the specified file for this operation.";
    default: return "The operation failed (system error " + std::to_string(code) + ").";
  }
}

// Opens the path with its application, or with `with` when that names a program on PATH (which
// then gets the path as its one argument). Throws std::runtime_error with the system's message.
void openWithShell(const std::string& path, const std::string& with) {
  if (!with.empty() && !desk::resolveProgram(with, std::string(), nullptr).empty()) {
    desk::LaunchRequest request;
    request.argv = {with, path};
    const desk::DWORD code = desk::currentLauncher()->launch(request);
    if (code != 0) throw std::runtime_error(systemMessage(code));
    return;
  }
  // A name that is no UTF-8 would not survive the shell's wide text: it goes to the desktop's
  // opener as the bytes it is.
  if (Vesk::utf::bytesToText(path) != path) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) {
      throw std::runtime_error(systemMessage(desk::ERROR_FILE_NOT_FOUND));
    }
    desk::LaunchRequest request;
    request.argv = {"xdg-open", path};
    const desk::DWORD code = desk::currentLauncher()->launch(request);
    if (code != 0) throw std::runtime_error(systemMessage(code));
    return;
  }
  const std::u16string file = Vesk::utf::fromUtf8(path);
  desk::SHELLEXECUTEINFOW info;
  info.lpVerb = u"open";
  info.lpFile = file.c_str();
  info.nShow = desk::SW_SHOWNORMAL;
  if (!desk::ShellExecuteExW(&info)) throw std::runtime_error(systemMessage(desk::GetLastError()));
}

}  // namespace

}  // namespace shell

ShellPlugin::ShellPlugin() {
  setName("shell");
  setVersion("1.0");
  setDescription("shell wrapper");
}

ShellPlugin::~ShellPlugin() {
  std::printf("ShellPlugin destructor: %p\n", static_cast<void*>(this));
}

std::shared_ptr<Vesk::TObject> ShellPlugin::invoke(const std::string& command,
                                                   zrk::Webview* webview,
                                                   http::HttpResponseConnection* connection,
                                                   http::HttpRequest* request,
                                                   const nlohmann::json& payload) {
  (void)connection;
  (void)request;
  if (webview == nullptr) return nullptr;
  const WebviewRef self = webview->shared_from_this();
  using Handler = std::shared_ptr<http::HttpResponse> (*)(const nlohmann::json&, const WebviewRef&);
  const std::map<std::string, Handler> table{
      {"execute", &ShellPlugin::execute}, {"spawn", &ShellPlugin::spawn},
      {"stdin_write", &ShellPlugin::stdinWrite}, {"kill", &ShellPlugin::kill},
      {"open", &ShellPlugin::open},
  };
  const auto it = table.find(command);
  if (it == table.end()) return nullptr;
  try {
    return it->second(payload, self);
  } catch (const payload::Refused& e) {
    return replies::error(400, e.what());
  }
}

std::shared_ptr<http::HttpResponse> ShellPlugin::execute(const nlohmann::json& payload,
                                                         const WebviewRef& webview) {
  std::optional<desk::ChildSpec> spec = shell::childSpecOf(payload);
  if (!spec) return replies::error(400, "Bad Request (missing program)");
  if (auto refused = shell::refuseNul(*spec)) return refused;
  const std::optional<uint32_t> handler = payload::integer<uint32_t>(payload, "handler");
  const bool detach = payload::boolOr(fs::optionsOf(payload), "detach", false);
  try {
    if (detach) {
      spec->env.clear();  // a detached child gets the environment as it is
      // Its pid goes to the background reaper when the handle is dropped: the child runs on.
      desk::launchChild(*spec);
      if (handler && webview) webview->sendChannelData(*handler, shell::executeResult(0, "", ""));
      return replies::yes();
    }
    spec->pipeOutput = true;
    spec->pipeError = true;
    std::shared_ptr<desk::Child> child = desk::launchChild(*spec);
    std::thread([child, webview, handler] {
      shell::collectExecuteResult(child, webview, handler);
    }).detach();
    return replies::yes();
  } catch (const std::exception& e) {
    return replies::error(400, shell::launchErrorText(e));
  }
}

std::shared_ptr<http::HttpResponse> ShellPlugin::open(const nlohmann::json& payload,
                                                      const WebviewRef& webview) {
  (void)webview;
  std::optional<std::string> path;
  std::string with;
  try {
    path = payload::pathOf(payload, "path");
    with = payload::pathOr(payload, "with");
  } catch (const payload::Refused&) {
    return replies::error(400, "Bad Request (path holds a NUL character)");
  }
  if (!path) return replies::error(400, "Bad Request (missing path)");
  try {
    shell::openWithShell(*path, with);
    return replies::yes();
  } catch (const std::exception& e) {
    return replies::error(400, e.what());
  }
}

void registerShellPlugin() {
  static const bool registered = [] {
    desk::ignoreBrokenPipes();
    PluginRegistry::add(std::make_shared<ShellPlugin>());
    return true;
  }();
  (void)registered;
}

}  // namespace zrk::plugin
