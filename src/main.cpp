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

constexpr char kUsage[] =
    "Usage: pelmora [-view | -edit | -print] FILE\n"
    "       pelmora [--help | --version]\n"
    "\n"
    "Views, edits, converts and prints pictures.\n"
    "\n"
    "  -view FILE    show FILE in the viewer\n"
    "  -edit FILE    open FILE in the editor\n"
    "  -print FILE   open the print dialog for FILE\n"
    "  --help        show this help and exit\n"
    "  --version     show the version and exit\n"
    "\n"
    "Without a flag and a file it opens its main window. A start while the program runs\n"
    "hands the file to the running program, which shows it.\n"
    "See pelmora(1) for the files it keeps and the environment it reads.\n";

// "--help" and "--version" are answered before anything starts (no display, no browser, no
// single-instance hand-over); true when the argument was one of them.
bool answeredAtOnce(int argc, char** argv) {
  if (argc != 2) return false;
  if (std::strcmp(argv[1], "--help") == 0) {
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
  if (answeredAtOnce(argc, argv)) return std::fflush(stdout) == 0 ? 0 : 1;
  zrk::keepLittleFreedMemory();
  // Every other command line is read through the application object.
  const int code = runApplication(
      [](zrk::WindowOptions&) { return configureApplication(); },
      [](std::shared_ptr<zrk::App> app) { app->clearWindows(); }, {});
  zrk::shutdownLogging();
  return code;
}
