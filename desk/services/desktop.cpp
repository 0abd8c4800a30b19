/*
 * Connects the program's clipboard, tray and file manager models to the desktop and disconnects
 * them again. One record under a mutex holds the running clipboard and tray, so a repeated start
 * tries only the ones that are absent. The file manager is not recorded there: each start connects
 * it anew.
 */
#include "desk/services/desktop.h"

#include <memory>
#include <mutex>

#include "desk/log.h"
#include "desk/services/clipboard.h"
#include "desk/services/file_manager.h"
#include "desk/services/sni_tray.h"
#include "desk/services/tray.h"
#include "desk/services/x11_clipboard.h"

namespace desk::services {
namespace {

struct Running {
  std::mutex mutex;
  std::shared_ptr<SniTray> tray;
  std::shared_ptr<X11Clipboard> clipboard;
};

Running& running() {
  // Never freed, so the mutex and pointers are still there for a stop that runs during exit.
  static auto* r = new Running;
  return *r;
}

}  // namespace

void startDesktopServices(const std::string& displayName, const std::string& busAddress) {
  Running& r = running();
  std::lock_guard<std::mutex> lock(r.mutex);
  if (!r.clipboard) {
    std::string error;
    r.clipboard = X11Clipboard::start(displayName, error);
    if (r.clipboard) {
      setClipboardBridge(r.clipboard);
    } else {
      logFormat(2, "clipboard: the desktop's clipboard is out of reach (%s); copies stay inside "
                   "the program",
                error.c_str());
    }
  }
  if (!r.tray) {
    r.tray = SniTray::start(busAddress);  // says itself why when it cannot
    if (r.tray) setTrayHost(r.tray);
  }
  if (auto manager = FileManager::connect(busAddress)) setFileManager(std::move(manager));
}

void stopDesktopServices() {
  Running& r = running();
  std::lock_guard<std::mutex> lock(r.mutex);
  setFileManager(nullptr);
  if (r.tray) {
    // Unhooked first; the record's own pointer keeps the tray alive for stop().
    setTrayHost(nullptr);
    r.tray->stop();
    r.tray.reset();
  }
  if (r.clipboard) {
    setClipboardBridge(nullptr);
    r.clipboard->stop();
    r.clipboard.reset();
  }
}

}  // namespace desk::services
