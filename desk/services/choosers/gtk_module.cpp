// The program's side of the GTK choosers (gtk_chooser.h): the module beside the executable is
// loaded with the first question and answers them.
#include <dlfcn.h>
#include <unistd.h>

#include <mutex>
#include <string>

#include "desk/services/choosers/gtk_chooser.h"

namespace desk::choosers {

namespace {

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
    if (m.available && m.file && m.font) loaded = m;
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
