// The program's side of the GTK choosers (gtk_chooser.h): the module beside the executable is
// loaded with the first question and answers them.
#include <dlfcn.h>
#include <unistd.h>

#include <cstdlib>
#include <mutex>
#include <string>

#include <gio/gio.h>

#include "desk/services/bus.h"
#include "desk/services/choosers/gtk_chooser.h"

// Xlib's macros come last.
#include <X11/Xlib.h>

namespace desk::choosers {

namespace {

// Whether a session bus answers: its address is known and a connection to it is taken. Never a
// bus started on demand.
bool sessionBusAnswers() {
  std::string error;
  GDBusConnection* connection = services::connectBus(std::string(), error);
  if (connection == nullptr) return false;
  g_dbus_connection_close_sync(connection, nullptr, nullptr);
  g_object_unref(connection);
  return true;
}

// Whether the desktop says where its accessibility bus is without the session bus: in the
// environment, or on the root window of GTK's display (where the accessibility bus's launcher
// writes it).
bool accessibilityBusKnown() {
  const char* address = std::getenv("AT_SPI_BUS_ADDRESS");
  if (address != nullptr && address[0] != '\0') return true;
  Display* display = XOpenDisplay(nullptr);
  if (display == nullptr) return false;
  bool known = false;
  const Atom property = XInternAtom(display, "AT_SPI_BUS", True);
  if (property != None) {
    Atom type = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(display, DefaultRootWindow(display), property, 0, 1024, False, AnyPropertyType, &type,
                           &format, &count, &after, &data) == Success) {
      known = type != None && count > 0;
    }
    if (data != nullptr) XFree(data);
  }
  XCloseDisplay(display);
  return known;
}

struct Module {
  bool (*available)() = nullptr;
  void (*file)(const FileRequest*, const std::function<bool()>*, FileAnswer*) = nullptr;
  void (*font)(const std::string*, const FontRequest*, const std::function<bool()>*, FontAnswer*) = nullptr;
};

// The module's entries, loaded once (and kept: the dialogs run its code); null entries when it
// cannot be loaded.
const Module& module() {
  static Module loaded;
  static std::once_flag once;
  std::call_once(once, [] {
    std::string exe(4096, '\0');
    const ssize_t n = ::readlink("/proc/self/exe", exe.data(), exe.size());
    if (n <= 0) return;
    exe.resize(static_cast<size_t>(n));
    const std::string path = exe.substr(0, exe.rfind('/') + 1) + kGtkModule;
    void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) return;
    Module m;
    m.available = reinterpret_cast<decltype(m.available)>(::dlsym(handle, "pelmora_gtk_available"));
    m.file = reinterpret_cast<decltype(m.file)>(::dlsym(handle, "pelmora_gtk_file_chooser"));
    m.font = reinterpret_cast<decltype(m.font)>(::dlsym(handle, "pelmora_gtk_font_chooser"));
    auto desktop = reinterpret_cast<void (*)(bool, bool)>(::dlsym(handle, "pelmora_gtk_desktop"));
    if (!m.available || !m.file || !m.font || !desktop) return;
    // Told before GTK starts (with the first chooser): what GTK would look for on a session bus.
    const bool bus = sessionBusAnswers();
    desktop(bus, bus || accessibilityBusKnown());
    loaded = m;
  });
  return loaded;
}

}  // namespace

bool gtkAvailable() {
  const Module& m = module();
  return m.available && m.available();
}

FileAnswer runGtkFileChooser(const FileRequest& request, const std::function<bool()>& pump) {
  FileAnswer answer;
  const Module& m = module();
  if (!m.file) {
    answer.outcome = Outcome::Failed;
    answer.error = "GTK cannot show a chooser here";
    return answer;
  }
  m.file(&request, &pump, &answer);
  return answer;
}

FontAnswer runGtkFontChooser(const std::string& title, const FontRequest& request,
                             const std::function<bool()>& pump) {
  FontAnswer answer;
  const Module& m = module();
  if (!m.font) {
    answer.outcome = Outcome::Failed;
    return answer;
  }
  m.font(&title, &request, &pump, &answer);
  return answer;
}

}  // namespace desk::choosers
