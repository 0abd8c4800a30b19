// Start-up: the program's bootstrap (handlers and plugins, the log, the bundle, the start page
// from the command line, the first window), the single running instance that later starts hand
// their start page to, and the windows that show a file.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "zrkwebview/window/window-options.h"

namespace zrk {
class App;
class Window;
}  // namespace zrk

// Gets the first window's options (it may change them) and returns the base URL of the pages.
using ConfigCallback = std::function<std::string(zrk::WindowOptions&)>;
// Runs once after the application's run has returned.
using ExitCallback = std::function<void(std::shared_ptr<zrk::App>)>;
// The command line, the program first; empty: the application's own arguments.
using ArgumentsProvider = std::function<std::vector<std::string>()>;

// A start-up that cannot go on: the user has been told; the process ends with `exitCode`.
class StartupFailure : public std::runtime_error {
 public:
  StartupFailure(const std::string& what, int exitCode)
      : std::runtime_error(what), exitCode(exitCode) {}
  int exitCode;
};

// The bootstrap. The first instance runs the application until its loop ends, then the exit
// callback; a later one hands its start page to the first and returns. The process's exit code:
// 0, or 1 when the bundle is missing or damaged, the single-instance set-up fails or the data
// folder cannot be written.
int runApplication(ConfigCallback configure, ExitCallback onExit, ArgumentsProvider arguments);

// Loads resource.dat from the executable's folder, sets the browser arguments and the pages' host
// name, and returns the pages' base URL. A missing or damaged bundle shows an error box and
// throws StartupFailure (exit code 1).
std::string configureApplication();

// Makes the data folder when missing and tries a file in it and in the browser's profile folder
// ("WebData") within it: "" when both can be written, else the folder that cannot and why.
std::string unwritableDataFolder(const std::string& dataFolder);

// The pages' base URL, set once by the first instance before its application runs.
extern std::string appBaseUrl;

// Percent-encodes a path (the bytes of a name) as the pages' "?file=" value: its page text
// (Vesk::utf::bytesToText: a name that is no UTF-8 escaped) in POCO's URI encoding with "+"
// reserved ("/tmp/a b+c.png" -> "/tmp/a%20b%2Bc.png").
std::string encodeFilePath(const std::string& path);
// The inverse: every "%" with two hexadecimal digits becomes its byte, "+" stays, and the text is
// turned back into the name's bytes. False for a "%" without two hexadecimal digits after it and
// for a NUL byte.
bool decodeFilePath(const std::string& encoded, std::string* path);

// The first window: its start page (relative to the base URL) and options.
struct StartChoice {
  std::string startPage;
  zrk::WindowOptions options;
};
// Decides the start page from the command line (element 1 the option, element 2 the file; a
// relative file is made absolute first; a missing file still gets its page, which says so).
StartChoice chooseStartPage(const std::vector<std::string>& arguments);
// "https://" + the application's host + "/" unless `configured` is not empty; then `configured`,
// with a "/" appended when it does not end in one.
std::string baseUrlFrom(const std::string& configured);

// The application's handlers and plugins, in the order the bootstrap registers them.
struct StartupRegistration {
  const char* name;
  void (*call)();
};
const std::vector<StartupRegistration>& startupRegistrations();
// Calls every registration of the list in order (each is once per process).
void registerStartupServices();

// --- The single instance.
// The name of the lock file and socket: "pelmora-" + this id.
extern const char kInstanceId[];

// What a later start hands over: its start page and, on lines of their own after it, what it
// knows of its start: "DESKTOP_STARTUP_ID=" and the launcher's startup id, when it was given a
// usable one (printable ASCII without blanks, at most 512 bytes). A start page has no line
// break of its own (its path is percent-encoded).
std::string handOverText(const std::string& startPage, const char* startupId);

// What a start hands to the running instance: its start page, but for `pelmora PATH` (a folder or
// a file named without an option) "main.w?file=" and the encoded absolute path, so the running
// instance shows what the start was given (a "file:" address is taken as its path).
std::string handedStartPage(const StartChoice& choice, const std::vector<std::string>& commandLine);

// A hand-over taken apart.
struct HandedPage {
  enum class Kind { Main, File, Ignored, Invalid };
  Kind kind = Kind::Ignored;
  std::string action;  // "view", "edit", "print" for a file
  std::string path;    // decoded; for the main page, the folder or file it was given (or empty)
  std::string startupId;  // the launcher's, when the later start carried one
};
HandedPage parseStartPage(const std::string& text);
// On the UI thread: raises the first visible window ("main.w"), shows a path given to the main
// page (showHandedPath), or opens or raises the file's window. Bad texts are logged and skipped.
void handleStartPage(const std::string& text);
// A path a later start was given: a file opens in its viewer (or brings its viewer up); anything
// else goes to the main window, which shows that folder (or says there is nothing there), made
// again when it was closed.
void showHandedPath(const std::string& path, const std::string& startupId = {});

// --- Windows for files (UI thread).
// Labels of file windows run viewer_1, editor_2, ...; shared by the three kinds.
extern uint64_t fileWindowCounter;
// The title of the window of a file for "view", "edit" or "print", as its page names it:
// "name - Pelmora", "Edit name - Pelmora", "Print name - Pelmora".
std::string fileWindowTitle(const std::string& action, const std::string& path);
// The options of a file window for "view", "edit" or "print" on `path`.
zrk::WindowOptions fileWindowOptions(const std::string& action, const std::string& path);
// The file a page's address names, for a page named `page` ("editor.w"); empty for an address of
// another page, or without a file.
std::string fileOfAddress(const std::string& address, const std::string& page);
// On the UI thread: calls `done` with the first window of `page` that holds `path` now (its page's
// address names it; a page that does not answer within two seconds is taken to hold the file of
// its start page), unless a window has it as parent or owner (a dialog open over it); null for
// none. Each page is asked, so `done` runs later.
void findWindowHolding(const std::string& page, const std::string& path,
                       std::function<void(std::shared_ptr<zrk::Window>)> done);
// On the UI thread: calls `done` with the window of the file for that action: the one that holds
// the file now (findWindowHolding), else a new shown one, also for a file that is not there (its
// page says so). Null when the path is not absolute, the action is unknown or the window cannot be
// made (logged).
void openWindowForFile(const std::string& action, const std::string& path,
                       std::function<void(std::shared_ptr<zrk::Window>)> done);
// A new shown window of the file for that action (null as for openWindowForFile).
std::shared_ptr<zrk::Window> makeWindowForFile(const std::string& action, const std::string& path);
// What a page's request for a window on `url` gets instead of a new window: the print window that
// holds that picture, when there is one, brought up; null otherwise. Off the UI thread.
std::shared_ptr<zrk::Window> printWindowToReuse(const std::string& url);
// Brings a window back from the taskbar, to the top and to the keyboard, on the display too (with
// the launcher's startup id of the start that asked for it; empty: none).
void raiseWindow(const std::shared_ptr<zrk::Window>& window, const std::string& startupId = {});
// One step of the walk that raises the first visible window; `counter` starts at 0.
void activateMainWindow(const std::shared_ptr<zrk::Window>& window, int& counter,
                        const std::string& startupId = {});
