#include "src/startup.h"

#include <Poco/URI.h>

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <future>
#include <filesystem>
#include <memory>
#include <system_error>
#include <thread>

#include "desk/display/backend.h"
#include "desk/display/desktop.h"
#include "desk/services/process.h"
#include "desk/services/registry.h"
#include "desk/services/single_instance.h"
#include "desk/services/sysinfo.h"
#include "desk/window/message.h"
#include "desk/window/msgbox.h"
#include "desk/window/window.h"
#include "libdispatch/src/dispatch.h"
#include "src/appdata-handler.h"
#include "src/bundle-handler.h"
#include "src/clipboard-codec.h"
#include "src/codec-library.h"
#include "rastcore/load_tables.h"
#include "src/first-picture.h"
#include "src/getimage-handler.h"
#include "src/plugins/imaging/imaging-plugin.h"
#include "src/plugins/ocr/ocr-plugin.h"
#include "src/resource-bundle.h"
#include "src/thumbnail-cache.h"
#include "src/update-handler.h"
#include "vesk/log.h"
#include "vesk/utf.h"
#include "zrkwebview/app/app-paths.h"
#include "zrkwebview/app/app.h"
#include "zrkwebview/app/configuration.h"
#include "zrkwebview/http-plugins/defaults/defaults-plugin.h"
#include "zrkwebview/http-plugins/shell/shell-plugin.h"
#include "zrkwebview/http-plugins/sqlite/sqlite-plugin.h"
#include "zrkwebview/http-plugins/window/system-menu.h"
#include "zrkwebview/http-plugins/window/window-plugin.h"
#include "zrkwebview/page-input/app-window-input.h"
#include "zrkwebview/util/timers.h"
#include "zrkwebview/webview/webview.h"
#include "zrkwebview/window/win-window.h"
#include "zrkwebview/window/window.h"

std::string appBaseUrl;
uint64_t fileWindowCounter = 0;

namespace {
// The display's app windows while the program runs on one: a window a later start hands over is
// awaited there as the start's.
std::weak_ptr<desk::display::AppWindows> shownWindows;
}  // namespace
const char kInstanceId[] = "4c1f6d2a-9b3e-4e57-a8d0-6f2b71c9e5a3";

namespace {

constexpr char kMainPage[] = "main.w";
constexpr char kMainLabel[] = "mainwindow";
constexpr char kMainIdentifier[] = "main-window";
constexpr char kFileQuery[] = "?file=";
constexpr char kStartupIdField[] = "DESKTOP_STARTUP_ID=";

struct FileKind {
  const char* action;
  const char* page;  // the start page's name; "?file=" follows it
  const char* identifier;
  const char* labelPrefix;
};

constexpr FileKind kFileKinds[] = {
    {"view", "viewer.w", "photo-viewer", "viewer"},
    {"edit", "editor.w", "editor", "editor"},
    {"print", "print.w", "print-dialog", "print"},
};

const FileKind* kindForAction(const std::string& action) {
  for (const FileKind& kind : kFileKinds) {
    if (action == kind.action) return &kind;
  }
  return nullptr;
}

bool startsWith(const std::string& text, const char* prefix) {
  return text.rfind(prefix, 0) == 0;
}

// The options every page window shares: 1024 x 900, centred, the drawn 40-px title bar.
zrk::WindowOptions pageWindowOptions(const char* title) {
  zrk::WindowOptions options;
  options.title = title;
  options.width = 1024;
  options.height = 900;
  options.center = true;
  options.resizable = true;
  options.visible = true;
  options.maximizable = true;
  options.minimizable = true;
  options.closable = true;
  options.useDocumentTitle = false;
  options.hiddenTitle = true;
  options.titleBarRect = zrk::FloatRect{0, 0, 0, 40.0f};
  return options;
}

// `path` made absolute against the current folder (as written, when that fails).
std::string absolutePath(const std::string& path) {
  if (path.empty() || path.front() == '/') return path;
  std::error_code error;
  const std::filesystem::path absolute = std::filesystem::absolute(path, error);
  return error ? path : absolute.lexically_normal().string();
}

[[noreturn]] void failStartup(const char* text) {
  desk::MessageBoxA(nullptr, text, "Error", desk::MB_OK | desk::MB_ICONERROR);
  throw StartupFailure(text, 1);
}

// Whether a file can be made in `folder`: "" when it can, else why not.
std::string whyNotWritable(const std::string& folder) {
  std::string name = folder + "/.pelmora-write-XXXXXX";
  const int fd = ::mkostemp(name.data(), O_CLOEXEC);
  if (fd < 0) return std::strerror(errno);
  ::close(fd);
  ::unlink(name.c_str());
  return {};
}

// What a page window is, as the desktop names it (its role, WM_WINDOW_ROLE): after its page,
// "browser" for the main page, the file windows' kinds for theirs, else the page's own name.
std::string pageRole(const std::string& url) {
  const std::string path = url.substr(0, url.find_first_of("?#"));
  const std::string page = path.substr(path.rfind('/') + 1);
  if (page.empty()) return std::string();
  if (page == kMainPage) return "browser";
  for (const FileKind& kind : kFileKinds) {
    if (page == kind.page) return kind.labelPrefix;
  }
  return page.substr(0, page.rfind('.'));
}

// The role of the program's window that `hwnd` is (empty for none of its page windows).
std::string windowRole(desk::HWND hwnd) {
  std::string url;
  zrk::App::instance()->forEachWindow([&](const std::shared_ptr<zrk::Window>& window) {
    if (url.empty() && window && window->nativeHandle() == hwnd) url = window->url();
  });
  return pageRole(url);
}

// A bounded copy of a handed text for the log.
std::string logExcerpt(const std::string& text) {
  std::string excerpt = text.substr(0, 256);
  for (char& c : excerpt) {
    if (static_cast<unsigned char>(c) < 0x20) c = '?';
  }
  return excerpt;
}

}  // namespace

std::string encodeFilePath(const std::string& path) {
  // The page reads the path as text: a name that is no UTF-8 goes escaped (vesk/utf.h).
  std::string encoded;
  Poco::URI::encode(Vesk::utf::bytesToText(path), "+", encoded);
  return encoded;
}

bool decodeFilePath(const std::string& encoded, std::string* path) {
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  out.reserve(encoded.size());
  for (size_t i = 0; i < encoded.size(); ++i) {
    char c = encoded[i];
    if (c == '%') {
      if (i + 2 >= encoded.size()) return false;
      const int high = hex(encoded[i + 1]);
      const int low = hex(encoded[i + 2]);
      if (high < 0 || low < 0) return false;
      c = static_cast<char>(high * 16 + low);
      i += 2;
    }
    if (c == '\0') return false;
    out.push_back(c);
  }
  *path = Vesk::utf::textToBytes(out);
  return true;
}

StartChoice chooseStartPage(const std::vector<std::string>& arguments) {
  StartChoice choice;
  zrk::WindowOptions& options = choice.options;
  options = pageWindowOptions("Pelmora");
  choice.startPage = kMainPage;
  if (arguments.size() < 3) {
    options.visible = false;
  } else {
    // A relative path is made absolute here, so a hand-over names the same file whatever the
    // running instance's current folder is.
    const std::string path = absolutePath(arguments[2]);
    // A file that is not there still gets its page, which tells the user so.
    if (!path.empty()) {
      const std::string& option = arguments[1];
      const FileKind* kind = nullptr;
      if (option == "-view") kind = kindForAction("view");
      if (option == "-edit") kind = kindForAction("edit");
      if (option == "-print") kind = kindForAction("print");
      if (kind != nullptr) {
        choice.startPage = std::string(kind->page) + kFileQuery + encodeFilePath(path);
        options.title = fileWindowTitle(kind->action, path);
        options.identifier = kind->identifier;
      }
    }
  }
  if (options.identifier.empty()) options.identifier = kMainIdentifier;
  options.label = kMainLabel;
  options.url = choice.startPage;
  return choice;
}

std::string handedStartPage(const StartChoice& choice, const std::vector<std::string>& commandLine) {
  // `pelmora PATH` (the main page takes the first argument when it is no option): the main page
  // and the path, which the running instance's own command line does not have.
  if (choice.startPage != kMainPage || commandLine.size() < 2) return choice.startPage;
  std::string path = commandLine[1];
  if (path.empty() || path.front() == '-') return choice.startPage;
  if (startsWith(path, "file:")) {
    try {
      const Poco::URI address(path);
      if (address.getScheme() == "file" && !address.getPath().empty()) path = address.getPath();
    } catch (const std::exception&) {
      // Not an address after all: taken as a name.
    }
  }
  path = absolutePath(path);
  if (path.empty()) return choice.startPage;
  return std::string(kMainPage) + kFileQuery + encodeFilePath(path);
}

std::string baseUrlFrom(const std::string& configured) {
  if (configured.empty()) return std::string("https://") + zrk::kAppDomain + "/";
  if (configured.back() == '/') return configured;
  return configured + "/";
}

const std::vector<StartupRegistration>& startupRegistrations() {
  static const std::vector<StartupRegistration> list = {
      {"thumbnail", &http::registerThumbnailHandler},
      {"getimage", &http::registerGetImageHandler},
      {"appdata", &http::registerAppDataHandler},
      {"bundle", &http::registerBundleHandler},
      {"update", &http::registerUpdateHandler},
      {"sqlite", &zrk::plugin::registerSqlitePlugin},
      {"ocr", &zrk::plugin::registerOcrPlugin},
      // The shell plugin's children and the single-instance socket write to pipes whose reader
      // may be gone: such a write must fail, not end the program.
      {"ignore-broken-pipes", &desk::ignoreBrokenPipes},
      {"shell", &zrk::plugin::registerShellPlugin},
      {"imaging", &zrk::plugin::registerImagingPlugin},
      // The clipboard's copies of picture files read and encode through the codec library.
      {"clipboard-pictures", &zrk::registerClipboardPictures},
  };
  return list;
}

void registerStartupServices() {
  for (const StartupRegistration& row : startupRegistrations()) row.call();
}

std::string unwritableDataFolder(const std::string& dataFolder) {
  std::string folder = dataFolder;
  while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
  std::error_code error;
  const std::string unmade = zrk::makeDataDirectory(folder);
  if (!unmade.empty()) return unmade;
  std::string why = whyNotWritable(folder);
  if (!why.empty()) return folder + ": " + why;
  // The browser's profile: a browser that cannot write it never shows a page.
  const std::string profile = folder + "/WebData";
  if (std::filesystem::is_directory(std::filesystem::path(profile), error)) {
    why = whyNotWritable(profile);
    if (!why.empty()) return profile + ": " + why;
  }
  return {};
}

std::string configureApplication() {
  const std::string path = zrk::executableDirectory() + "/resource.dat";
  std::error_code error;
  if (!std::filesystem::is_regular_file(std::filesystem::path(path), error)) {
    failStartup("resource.dat not found");
  }
  // Without its pages the program would only keep a hidden window that every later start hands
  // over to.
  if (!loadResourceBundle(path, "morapel")) {
    failStartup("resource.dat is damaged and cannot be loaded");
  }
  zrk::setBrowserArguments(" --disable-features=msEdgeEnclavePrefsBasic ");
  const std::string pagesHost = std::string(".") + zrk::kAppDomain;
  zrk::addWebResourceDomain(pagesHost);
  return "https://" + pagesHost + "/";
}

int runApplication(ConfigCallback configure, ExitCallback onExit, ArgumentsProvider arguments) {
  // The callables end with this call, whichever way it returns.
  const ConfigCallback configureCall = std::move(configure);
  const ExitCallback exitCall = std::move(onExit);
  const ArgumentsProvider argumentsCall = std::move(arguments);

  registerStartupServices();

  // The data folder holds every browsed picture's thumbnail and path: for the user alone (one the
  // program cannot make or write is reported below, once the start knows it is the first).
  const std::string dataFolder = zrk::dataDirectory();
  if (zrk::makeDataDirectory(dataFolder).empty()) ::mkdir((dataFolder + "WebData").c_str(), 0700);
  zrk::configureLogging(dataFolder + "log.txt", 0x200000, true, true);
  zrk::setLogLevel(1);

  installSignatureVerifier();

  std::shared_ptr<zrk::App> app = zrk::App::instance();
  // The arguments' own bytes: a file named by a name that is no UTF-8 is still that file.
  const std::vector<std::string> commandLine =
      argumentsCall ? argumentsCall() : desk::commandLineArguments();
  StartChoice choice = chooseStartPage(commandLine);
  // On a display, the window the start is for shows only once its page has painted its picture,
  // and the picture, read from now on while the start goes on, shows in its place until then.
  std::optional<StartWindow> startWindow;
  std::shared_ptr<StartPicture> startPicture;
  if (desk::display::chooseBackendFromEnvironment().backend == desk::display::Backend::X11) {
    startWindow = startWindowOf(choice, commandLine);
    if (startWindow) {
      startPicture = StartPicture::readFor(*startWindow, choice.options.width.value_or(1024),
                                           choice.options.height.value_or(900));
    }
  }

  std::string configured;
  if (configureCall) {
    try {
      configured = configureCall(choice.options);
    } catch (const StartupFailure& failure) {
      return failure.exitCode;
    }
  }
  const std::string baseUrl = baseUrlFrom(configured);

  desk::SingleInstance instance("pelmora", kInstanceId);
  switch (instance.acquire()) {
    case desk::SingleInstance::Role::Failed:
      std::fprintf(stderr, "Pelmora cannot start: %s\n", instance.error().c_str());
      return 1;
    case desk::SingleInstance::Role::Later:
      // The launcher's startup id goes with the page: the running program completes that start
      // and brings its window forward as of its time.
      if (!instance.handOver(
              handOverText(handedStartPage(choice, commandLine), std::getenv("DESKTOP_STARTUP_ID")))) {
        std::fprintf(stderr, "Pelmora cannot reach its running instance: %s\n",
                     instance.error().c_str());
        return 1;
      }
      return 0;
    case desk::SingleInstance::Role::First:
      // Ended by the session or from a terminal, the program leaves no socket behind either.
      instance.removeSocketOnTermination();
      break;
  }
  // A data folder the program cannot write (a read-only mount, another user's folder) would leave
  // the browser without its profile, waiting for ever: the start ends here and says why.
  const std::string unwritable = unwritableDataFolder(dataFolder);
  if (!unwritable.empty()) {
    std::fprintf(stderr, "Pelmora cannot start: it cannot write its data folder %s\n",
                 unwritable.c_str());
    return 1;
  }

  appBaseUrl = baseUrl;
  // The main queue exists before the loop runs, so a hand-over arriving during the start waits in
  // it; the application's run finds it made.
  dispatch_init();
  // A page asking for a print window of a picture that has one brings that one up.
  zrk::plugin::setWindowReuse(
      [](const std::string& url, const zrk::WindowOptions&) { return printWindowToReuse(url); });
  const bool listening = instance.startListener([](std::string text) {
    dispatch_async(dispatch_get_main_queue(), [text = std::move(text)] {
      try {
        handleStartPage(text);
      } catch (const std::exception& e) {
        ZRK_LOG_ERROR("A handed-over start page failed: %s", e.what());
      } catch (...) {
        ZRK_LOG_ERROR("A handed-over start page failed");
      }
    });
  });
  if (!listening) {
    std::fprintf(stderr, "Pelmora cannot start: %s\n", instance.error().c_str());
    return 1;
  }

  // Windows appear on the desktop when DISPLAY names an X server (PELMORA_HEADLESS forces the
  // headless model); a display that cannot be reached leaves the program headless, and says so.
  // Should the display go away under the windows (the session ended, the X server stopped), the
  // windows and the browser went with it: the program ends as the display's other programs do,
  // rather than live on without a window and take every later start for itself.
  // The desktop's own services (tray, clipboard, reveal) start once the first window is made, at
  // the main queue's first turn: the start's window does not wait for their connections.
  desk::display::Desktop desktop = desk::display::startDesktop(
      [] {
        dispatch_async(dispatch_get_main_queue(), [] {
          ZRK_LOG_INFO("the display went away: the program ends");
          desk::PostQuitMessage(0);
        });
      },
      false);
  dispatch_async(dispatch_get_main_queue(), [] { desk::display::startDesktopServices(); });
  if (!desktop.error.empty()) {
    std::fprintf(stderr, "Pelmora runs without windows on screen: %s\n", desktop.error.c_str());
  }
  ZRK_LOG_INFO("windows: %s (%s)", desktop.windows.c_str(), desktop.reason.c_str());
  // On a display every webview is a browser app window shown for its window: its input and its
  // system menu are the program's.
  if (desktop.appWindows) {
    shownWindows = desktop.appWindows;
    zrk::installAppWindowInput(desktop.appWindows);
    desktop.appWindows->nameWindows(windowRole);
    zrk::plugin::showSystemMenusOnDisplay();
    // The file viewed shows at once, while the browser starts.
    if (startWindow) awaitStartWindow(*startWindow, std::move(startPicture), *desktop.appWindows);
    // Once the first window shows, the start is done: the code and constant data it ran, which
    // idle never runs again, are let go of (load_tables.h), some 10 MB of the program's own.
    // (On a thread of its own: reading the process's map takes some 25 ms.)
    desktop.appWindows->whenFirstShown([] { std::thread([] { rastcore::releaseStartLeftovers(); }).detach(); });
  }

  // The codec library is loaded while the browser starts, so the first page that shows an image
  // does not wait for it (the part of it over OpenImageIO, with a few hundred shared libraries,
  // loads only when a file needs it: rastcore/front/front.cpp). The load holds the dynamic
  // loader's lock, and no thread of the process can start (nor register a thread-local's
  // destructor) meanwhile: it waits for the main queue's first turn, by when the first window has
  // made its threads and started its browser. A load that fails here is tried again, and
  // reported, by the first request that needs the library.
  auto codecWarmUp = std::make_shared<std::jthread>();
  dispatch_async(dispatch_get_main_queue(), [weak = std::weak_ptr<std::jthread>(codecWarmUp)] {
    if (auto thread = weak.lock()) {
      *thread = std::jthread([] {
        try {
          zrk::CodecLibrary::instance().load();
        } catch (const std::exception&) {
        }
      });
    }
  });
  // What the program keeps in the registry (window placements among it) outlives the run: the
  // registry's file, the one the defaults plugin names, is named before the first window is made.
  if (desk::registryPath().empty()) {
    const std::string store = zrk::plugin::DefaultsPlugin::storeName();
    desk::useRegistryFile(store.empty() ? zrk::plugin::kDefaultsFallbackStore : store);
  }
  const int code = app->run(baseUrl + choice.startPage, choice.options);
  shownWindows.reset();
  zrk::plugin::setWindowReuse(nullptr);
  zrk::installAppWindowInput(nullptr);
  zrk::plugin::stopSystemMenusOnDisplay();
  desk::display::stopDesktop(desktop);
  instance.stopListener();
  if (exitCall) exitCall(app);
  return code;
}

std::string handOverText(const std::string& startPage, const char* startupId) {
  std::string text = startPage;
  if (startupId == nullptr) return text;
  const std::string id = startupId;
  const bool usable = !id.empty() && id.size() <= 512 &&
                      std::all_of(id.begin(), id.end(), [](char c) { return c > ' ' && c < 0x7F; });
  if (usable) text += std::string("\n") + kStartupIdField + id;
  return text;
}

HandedPage parseStartPage(const std::string& handed) {
  HandedPage page;
  // The start page, then what the later start knew of its start, a line each.
  const size_t lineEnd = handed.find('\n');
  const std::string text = handed.substr(0, lineEnd);
  for (size_t at = lineEnd; at != std::string::npos;) {
    const size_t next = handed.find('\n', at + 1);
    const std::string line = handed.substr(at + 1, next == std::string::npos ? std::string::npos : next - at - 1);
    if (startsWith(line, kStartupIdField)) page.startupId = line.substr(sizeof(kStartupIdField) - 1);
    at = next;
  }
  if (handed.find('\0') != std::string::npos) {
    page.kind = HandedPage::Kind::Invalid;
    return page;
  }
  const size_t query = text.find(kFileQuery);
  const std::string encoded =
      query == std::string::npos ? std::string() : text.substr(query + sizeof(kFileQuery) - 1);
  if (startsWith(text, kMainPage)) {
    page.kind = decodeFilePath(encoded, &page.path) ? HandedPage::Kind::Main : HandedPage::Kind::Invalid;
    return page;
  }
  for (const FileKind& kind : kFileKinds) {
    if (startsWith(text, kind.page)) {
      page.action = kind.action;
      break;
    }
  }
  if (page.action.empty()) return page;  // Ignored
  if (!decodeFilePath(encoded, &page.path)) {
    page.kind = HandedPage::Kind::Invalid;
    page.action.clear();
    return page;
  }
  page.kind = HandedPage::Kind::File;
  return page;
}

void handleStartPage(const std::string& text) {
  const HandedPage page = parseStartPage(text);
  switch (page.kind) {
    case HandedPage::Kind::Main: {
      if (!page.path.empty()) {
        showHandedPath(page.path, page.startupId);
        return;
      }
      int counter = 0;
      zrk::App::instance()->forEachWindow(
          [&counter, &page](const std::shared_ptr<zrk::Window>& window) {
            activateMainWindow(window, counter, page.startupId);
          });
      return;
    }
    case HandedPage::Kind::File:
      openWindowForFile(page.action, page.path, [startupId = page.startupId](std::shared_ptr<zrk::Window> window) {
        if (window) raiseWindow(window, startupId);
      });
      return;
    case HandedPage::Kind::Invalid:
      ZRK_LOG_ERROR("Skipped a handed-over start page with a bad escape or a NUL byte: %s",
                    logExcerpt(text).c_str());
      return;
    case HandedPage::Kind::Ignored:
      return;
  }
}

namespace {

// Whether a window has a dialog or another child open over it: such a window is left to it.
bool covered(const std::shared_ptr<zrk::Window>& kept) {
  bool over = false;
  zrk::App::instance()->forEachWindow([&](const std::shared_ptr<zrk::Window>& window) {
    if (!window || window == kept) return;
    if (window->parentWindow() == kept || window->ownerWindow() == kept) over = true;
  });
  return over;
}

// How long the pages are given to say where they are before a hand-over is decided without those
// that did not answer (a page busy with a long script, a page process that hangs).
constexpr uint32_t kAddressWait = 2000;

}  // namespace

std::string fileOfAddress(const std::string& address, const std::string& page) {
  // The address's page is the last name before its query.
  const size_t query = address.find(kFileQuery);
  if (query == std::string::npos) return {};
  const size_t name = address.rfind('/', query);
  const std::string own = address.substr(name == std::string::npos ? 0 : name + 1);
  if (own.compare(0, page.size(), page) != 0 || own.compare(page.size(), sizeof(kFileQuery) - 1, kFileQuery) != 0)
    return {};
  std::string path;
  if (!decodeFilePath(own.substr(page.size() + sizeof(kFileQuery) - 1), &path)) return {};
  return path;
}

void findWindowHolding(const std::string& page, const std::string& path,
                       std::function<void(std::shared_ptr<zrk::Window>)> done) {
  // The windows of that page, in the application's order, and what each holds as far as the
  // program knows it before asking: the file of its start page.
  struct Holder {
    std::shared_ptr<zrk::Window> window;
    std::string file;
    bool answered = false;
  };
  struct Search {
    std::vector<Holder> holders;
    size_t left = 0;
    bool decided = false;
    uint32_t timer = 0;
    std::function<void(std::shared_ptr<zrk::Window>)> done;
  };
  auto search = std::make_shared<Search>();
  search->done = std::move(done);
  zrk::App::instance()->forEachWindow([&](const std::shared_ptr<zrk::Window>& window) {
    if (!window) return;
    const std::string start = window->url();
    const size_t query = start.find(kFileQuery);
    const std::string name = start.substr(0, query).substr(start.substr(0, query).rfind('/') + 1);
    if (query == std::string::npos || name != page) return;
    search->holders.push_back({window, fileOfAddress(start, page)});
  });
  auto decide = [search, path] {
    if (search->decided) return;
    search->decided = true;
    if (search->timer) zrk::clearTimer(search->timer);
    std::shared_ptr<zrk::Window> kept;
    for (const Holder& holder : search->holders) {
      if (holder.file == path && !covered(holder.window)) {
        kept = holder.window;
        break;
      }
    }
    auto call = std::move(search->done);
    if (call) call(kept);
  };
  // Each page keeps its address on the file it holds (an editor's Save as, Open… and drops, a
  // viewer's walk, a print window's drop): it is asked for it, as the file may have changed since
  // the window was made.
  std::vector<std::pair<size_t, std::shared_ptr<zrk::Webview>>> asked;
  for (size_t i = 0; i < search->holders.size(); ++i) {
    if (auto webview = search->holders[i].window->webviewAt(0)) asked.emplace_back(i, webview);
  }
  search->left = asked.size();
  if (asked.empty()) return decide();
  search->timer = zrk::setTimeout(kAddressWait, [search, decide] {
    search->timer = 0;
    decide();
  });
  for (auto& [index, webview] : asked) {
    webview->evaluateScript("location.href", [search, decide, page, index = index](const zrk::EvalCallbackContext& context) {
      if (search->decided) return;
      if (context.succeeded) {
        try {
          const nlohmann::json address = nlohmann::json::parse(context.result);
          if (address.is_string()) {
            search->holders[index].file = fileOfAddress(address.get<std::string>(), page);
            search->holders[index].answered = true;
          }
        } catch (const std::exception&) {
          // Not an address: the file of its start page stands.
        }
      }
      if (--search->left == 0) decide();
    }, false);
  }
}

std::shared_ptr<zrk::Window> printWindowToReuse(const std::string& url) {
  if (pageRole(url) != "print") return nullptr;
  HandedPage page = parseStartPage(url.substr(url.rfind('/', url.find(kFileQuery)) + 1));
  if (page.kind != HandedPage::Kind::File) return nullptr;
  // Asked on a request's thread: the pages answer on the UI thread.
  if (zrk::isMainThread()) return nullptr;
  auto found = std::make_shared<std::promise<std::shared_ptr<zrk::Window>>>();
  std::future<std::shared_ptr<zrk::Window>> kept = found->get_future();
  dispatch_async(dispatch_get_main_queue(), [found, path = page.path] {
    findWindowHolding("print.w", path, [found](std::shared_ptr<zrk::Window> window) {
      if (window) raiseWindow(window);
      found->set_value(window);
    });
  });
  if (kept.wait_for(std::chrono::milliseconds(kAddressWait * 2)) != std::future_status::ready) return nullptr;
  return kept.get();
}

void showHandedPath(const std::string& path, const std::string& startupId) {
  std::error_code error;
  const std::filesystem::file_status status = std::filesystem::status(path, error);
  if (std::filesystem::exists(status) && !std::filesystem::is_directory(status)) {
    openWindowForFile("view", path, [startupId](std::shared_ptr<zrk::Window> window) {
      if (window) raiseWindow(window, startupId);
    });
    return;
  }
  // The main window's page shows the folder of its address (or says there is nothing there).
  const std::string url = appBaseUrl + kMainPage + kFileQuery + encodeFilePath(path);
  std::shared_ptr<zrk::App> app = zrk::App::instance();
  // The main window is the one showing the main page (a start with -view FILE made its first
  // window, labelled as the main window, a viewer).
  std::shared_ptr<zrk::Window> main;
  app->forEachWindow([&](const std::shared_ptr<zrk::Window>& window) {
    if (!main && window && pageRole(window->url()) == "browser") main = window;
  });
  if (main) {
    if (auto webview = main->webviewAt(0)) webview->navigate(url);
    // A main window its page has still to show shows itself, with the folder on it.
    if (main->isVisible() || main->isMinimized()) raiseWindow(main, startupId);
    return;
  }
  // Closed: made again as a start makes it, unshown until its page has the folder on it.
  zrk::WindowOptions options = pageWindowOptions("Pelmora");
  options.visible = false;
  options.identifier = kMainIdentifier;
  options.label = kMainLabel;
  options.url = url;
  if (!zrk::createWindow(app.get(), kMainLabel, url, options)) {
    ZRK_LOG_ERROR("Failed to make the main window again for %s", path.c_str());
  }
}

std::string fileWindowTitle(const std::string& action, const std::string& path) {
  // As the pages name their windows (pages/pelmora.js): the viewer after its file, the editor and
  // the print window saying first what they are for; the name as a caption shows it.
  const std::string name = Vesk::utf::visibleText(Vesk::utf::bytesToText(path.substr(path.rfind('/') + 1)));
  const char* purpose = action == "edit" ? "Edit " : action == "print" ? "Print " : "";
  return purpose + name + " - Pelmora";
}

zrk::WindowOptions fileWindowOptions(const std::string& action, const std::string& path) {
  const FileKind* kind = kindForAction(action);
  // Named after its file from the start: the window manager never shows another name for it.
  zrk::WindowOptions options = pageWindowOptions(kind ? fileWindowTitle(action, path).c_str() : "");
  if (kind != nullptr) options.identifier = kind->identifier;
  return options;
}

void openWindowForFile(const std::string& action, const std::string& path,
                       std::function<void(std::shared_ptr<zrk::Window>)> done) {
  const FileKind* kind = kindForAction(action);
  // A missing file gets its window too: the page says what is wrong.
  if (kind == nullptr || path.empty() || path.front() != '/') {
    if (done) done(nullptr);
    return;
  }
  // The window that holds the file now is its window; one that moved on to another file is not.
  findWindowHolding(kind->page, path, [action, path, done](std::shared_ptr<zrk::Window> kept) {
    std::shared_ptr<zrk::Window> window = kept ? kept : makeWindowForFile(action, path);
    if (done) done(window);
  });
}

std::shared_ptr<zrk::Window> makeWindowForFile(const std::string& action, const std::string& path) {
  const FileKind* kind = kindForAction(action);
  if (kind == nullptr || path.empty() || path.front() != '/') return nullptr;
  const zrk::WindowOptions options = fileWindowOptions(action, path);
  const std::string url = appBaseUrl + kind->page + kFileQuery + encodeFilePath(path);
  std::shared_ptr<zrk::App> app = zrk::App::instance();
  ++fileWindowCounter;
  const std::string label = std::string(kind->labelPrefix) + "_" + std::to_string(fileWindowCounter);
  // On a display the new window shows as the program's own start window does: once its page has
  // painted its picture, the picture read here in its place meanwhile.
  std::shared_ptr<desk::display::AppWindows> shown = shownWindows.lock();
  if (shown) {
    awaitHandedWindow(StartWindow{options.title, kind->action, path}, options.width.value_or(1024),
                      options.height.value_or(900), *shown);
  }
  std::shared_ptr<zrk::Window> window = zrk::createWindow(app.get(), label, url, options);
  if (!window) {
    if (shown) shown->stopAwaitingStartWindow();
    ZRK_LOG_ERROR("Failed to create the window %s for %s", label.c_str(), path.c_str());
    return nullptr;
  }
  window->show(0);
  return window;
}

void raiseWindow(const std::shared_ptr<zrk::Window>& window, const std::string& startupId) {
  if (!window) return;
  // A minimised window comes back first; then it goes on top and takes the keyboard, so the
  // user sees the start did something. On the display it is brought forward as the window
  // manager lets a running program do it for the person who started it again, whatever the
  // program takes for active: another program's window may cover it without having taken the
  // activation. That ask goes first, so that the window's restore and activation that follow
  // are the window manager's to show, asked once: also asked of the browser, they could be
  // carried out after the person minimised the window again, and show it once more.
  const desk::HWND hwnd = window->nativeHandle();
  if (desk::IsWindow(hwnd)) desk::display::presentWindow(hwnd, startupId);
  if (window->isMinimized()) window->setMinimized(false);
  window->bringToTop();
  if (!desk::IsWindow(hwnd)) return;
  desk::SetForegroundWindow(hwnd);
}

void activateMainWindow(const std::shared_ptr<zrk::Window>& window, int& counter,
                        const std::string& startupId) {
  if (counter > 0 || !window) return;
  if (window->isVisible()) {
    raiseWindow(window, startupId);
    ++counter;
  }
}
