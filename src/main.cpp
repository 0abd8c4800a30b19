// Pelmora: an image viewer, editor and converter.
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "pelmora/version.h"
#include "src/heap-settings.h"
#include "src/startup.h"
#include "vesk/log.h"
#include "zrkwebview/app/app.h"

namespace {

// -h, --help and --version here must match the strings answeredAtOnce compares. The other forms
// are read through the application object, so a change to them has to be made there as well as in
// this text.
constexpr char kUsage[] =
    "Usage: pelmora [FOLDER | FILE]\n"
    "       pelmora [-view | -edit | -print] FILE\n"
    "       pelmora [-h | --help | --version]\n"
    "\n"
    "Views, edits, converts and prints pictures.\n"
    "\n"
    "  FOLDER        open the main window on FOLDER\n"
    "  FILE          open the main window on FILE's folder and show FILE in the viewer\n"
    "  -view FILE    show FILE in the viewer\n"
    "  -edit FILE    open FILE in the editor\n"
    "  -print FILE   open the print dialog for FILE\n"
    "  -h, --help    show this help and exit\n"
    "  --version     show the version and exit\n"
    "\n"
    "Without arguments it opens its main window on the folder shown last. A start while the\n"
    "program runs hands what it was given to the running program, which does what a first\n"
    "start would: FILE opens in a viewer, FOLDER shows in the main window (made again if it\n"
    "was closed), and -view, -edit or -print FILE opens, or brings up, that file's window.\n"
    "Without arguments the running program's first window on screen comes to the front.\n"
    "See pelmora(1) for the files it keeps and the environment it reads.\n";

// "-h", "--help" and "--version" are answered before anything starts (no display, no browser, no
// single-instance hand-over); true when the argument was one of them.
bool answeredAtOnce(int argc, char** argv) {
  // argc counts the program's name, so this means exactly one argument: "pelmora --help FILE" is
  // not answered here and goes on to the application.
  if (argc != 2) return false;
  if (std::strcmp(argv[1], "-h") == 0 || std::strcmp(argv[1], "--help") == 0) {
    // fputs adds no newline; the text brings its own last one.
    std::fputs(kUsage, stdout);
    return true;
  }
  if (std::strcmp(argv[1], "--version") == 0) {
    const pelmora::VersionInfo& info = pelmora::versionInfo();
    std::printf("%s %s\n%s\n", info.productName, info.productVersion, info.legalCopyright);
    return true;
  }
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  // Output to a pipe or file may sit in the buffer until this flush, so a full disk can show only
  // here. Exit code 1 then tells a script that the text did not arrive.
  if (answeredAtOnce(argc, argv)) return std::fflush(stdout) == 0 ? 0 : 1;
  // Stands before runApplication so that it comes ahead of the application's own work; the early
  // answers above do without it.
  zrk::keepLittleFreedMemory();
  // Every other command line is read through the application object.
  const int code = runApplication(
      [](zrk::WindowOptions&) { return configureApplication(); },
      [](std::shared_ptr<zrk::App> app) { app->clearWindows(); }, {});
  // The exit code is held in a variable so that logging is shut down after the application has
  // returned, and its last messages still find it open.
  zrk::shutdownLogging();
  return code;
}
