/*
 * Keeps process-wide settings in function-local statics behind small accessors, and runs the fixed
 * table of built-in registrations. Most settings are a value paired with its own mutex: setters
 * change it under the lock, and getters return a copy made by copyOf, so callers hold no reference
 * into shared data. The browser arguments are the exception, with no mutex and a getter that
 * returns the slot itself. The settings are independent of each other, and no function here holds
 * two of the locks at once.
 */
#include "zrkwebview/app/configuration.h"

#include <algorithm>
#include <mutex>

#include "zrkwebview/app/app-paths.h"
#include "zrkwebview/handlers/static-path-table.h"
#include "zrkwebview/http-plugins/app/app-plugin.h"
#include "zrkwebview/http-plugins/clipboard/clipboard-plugin.h"
#include "zrkwebview/http-plugins/defaults/defaults-plugin.h"
#include "zrkwebview/http-plugins/dialog/dialog-plugin.h"
#include "zrkwebview/http-plugins/dropzone/dropzone-plugin.h"
#include "zrkwebview/http-plugins/event/event-plugin.h"
#include "zrkwebview/http-plugins/fetch/fetch-plugin.h"
#include "zrkwebview/http-plugins/fs/fs-plugin.h"
#include "zrkwebview/http-plugins/image/image-plugin.h"
#include "zrkwebview/http-plugins/ipc/ipc-plugin.h"
#include "zrkwebview/http-plugins/logging/logging-plugin.h"
#include "zrkwebview/http-plugins/menu/menu-plugin.h"
#include "zrkwebview/http-plugins/notification/notification-plugin.h"
#include "zrkwebview/http-plugins/path/path-plugin.h"
#include "zrkwebview/http-plugins/printer/printer-plugin.h"
#include "zrkwebview/http-plugins/resource/resource-plugin.h"
#include "zrkwebview/http-plugins/sharedmem/sharedmem-plugin.h"
#include "zrkwebview/http-plugins/system/system-plugin.h"
#include "zrkwebview/http-plugins/tray/tray-plugin.h"
#include "zrkwebview/http-plugins/webview/webview-plugin.h"
#include "zrkwebview/http-plugins/window/window-plugin.h"
#include "zrkwebview/http/handler-list.h"

namespace zrk {

// These strings are built during static initialization, unlike the function-local slots below, so
// the constructor of a global in another file must not rely on them.
const std::string kInternalListenersFunctionId = "__internal_listeners_function_id__";
const std::string kInternalListenersObjectId = "__internal_listeners_object_id";
const std::string kMiddlewareHeaderPrefix = "--ZRK-Middleware-";
const std::string kRemoteStatusHeader = "zrk-remote-status";

namespace {

// Plain pointers only, so that the table can be constexpr and is ready before any code runs.
struct Registration {
  const char* name;  // the handler's path or the plugin's name
  void (*call)();    // null while this build does not have it
};

// The built-in handlers and plugins in registration order. A row without a call is a plugin this
// build does not have yet.
constexpr Registration kBuiltins[] = {
    {"/asset", &http::registerAssetHandler},
    {"/localfile", &http::registerLocalfileHandler},
    {"/plugin", &http::registerPluginHandler},
    {"app", &plugin::registerAppPlugin},
    {"defaults", &plugin::registerDefaultsPlugin},
    {"dialog", &plugin::registerDialogPlugin},
    {"event", &plugin::registerEventPlugin},
    {"fetch", &plugin::registerFetchPlugin},
    {"fs", &plugin::registerFSPlugin},
    {"image", &plugin::registerImagePlugin},
    {"__zrk_channel__", &plugin::registerIpcPlugin},
    {"menu", &plugin::registerMenuPlugin},
    {"notification", &plugin::registerNotificationPlugin},
    {"path", &plugin::registerPathPlugin},
    {"resource", &plugin::registerResourcePlugin},
    {"tray", &plugin::registerTrayPlugin},
    {"webview", &plugin::registerWebviewPlugin},
    {"window", &plugin::registerWindowPlugin},
    {"system", &plugin::registerSystemPlugin},
    {"printer", &plugin::registerPrinterPlugin},
    {"clipboard", &plugin::registerClipboardPlugin},
    {"sharedmem", &plugin::registerSharedMemPlugin},
    {"logging", &plugin::registerLoggingPlugin},
    {"dropzone", &plugin::registerDropzonePlugin},
};

// value{} makes an int start at 0 instead of an undefined number. The mutex has to stay the first
// member, because corsSlot initializes the two by position.
template <typename T>
struct Guarded {
  std::mutex mutex;
  T value{};
};

// The slots are handed out by reference because a mutex can be neither copied nor moved.
Guarded<std::vector<std::string>>& filterDomains() {
  static Guarded<std::vector<std::string>> v;
  return v;
}
std::string& browserArgumentsSlot() {
  static std::string v;
  return v;
}
Guarded<int>& workerCountSlot() {
  static Guarded<int> v;
  return v;
}
Guarded<std::vector<std::string>>& documentScriptList() {
  static Guarded<std::vector<std::string>> v;
  return v;
}
Guarded<std::string>& documentScriptSlot() {
  static Guarded<std::string> v;
  return v;
}
Guarded<HeaderList>& corsSlot() {
  // The first pair of braces is the mutex, the second the default header list. The leading space
  // in each value is part of the stored text and is returned with it.
  static Guarded<HeaderList> v{{},
                               {{"Access-Control-Allow-Origin", " *"},
                                {"Access-Control-Allow-Methods", " GET,HEAD,POST"},
                                {"Access-Control-Allow-Headers",
                                 " ACCEPT, Content-Type, Range, Content-Length"},
                                {"Access-Control-Expose-Headers", " *"},
                                {"Access-Control-Allow-Credentials", " true"}}};
  return v;
}
Guarded<DialogAttributes>& dialogSlot() {
  static Guarded<DialogAttributes> v;
  return v;
}

// Search and append share one lock, so two threads adding the same text cannot both append it. The
// order of first additions is kept, and "a" and "A" count as different.
void addOnce(Guarded<std::vector<std::string>>& list, const std::string& text) {
  std::lock_guard<std::mutex> lock(list.mutex);
  if (std::find(list.value.begin(), list.value.end(), text) == list.value.end())
    list.value.push_back(text);
}

// The return value is built before the lock guard is destroyed, so the whole copy is made under
// the mutex.
template <typename T>
T copyOf(Guarded<T>& slot) {
  std::lock_guard<std::mutex> lock(slot.mutex);
  return slot.value;
}

}  // namespace

void registerBuiltinPlugins() {
  for (const auto& row : kBuiltins) {
    // builtinRegistrations skips rows by the same test, so its names match what is called here.
    if (row.call != nullptr) row.call();
  }
}

std::vector<std::string> builtinRegistrations() {
  std::vector<std::string> names;
  for (const auto& row : kBuiltins) {
    if (row.call != nullptr) names.emplace_back(row.name);
  }
  return names;
}

void addWebResourceDomain(const std::string& domain) { addOnce(filterDomains(), domain); }
std::vector<std::string> webResourceDomains() { return copyOf(filterDomains()); }

void setBrowserArguments(const std::string& text) { browserArgumentsSlot() = text; }
// A later setBrowserArguments changes the text under anyone still holding this reference.
const std::string& browserArguments() { return browserArgumentsSlot(); }

void setWorkerCount(int count) {
  auto& slot = workerCountSlot();
  std::lock_guard<std::mutex> lock(slot.mutex);
  slot.value = count;
}
int workerCount() { return copyOf(workerCountSlot()); }

// The script list and the single document script are separate stores: a script added here does not
// show up in documentScript().
void addDocumentScript(const std::string& script) { addOnce(documentScriptList(), script); }
std::vector<std::string> documentScripts() { return copyOf(documentScriptList()); }

// The separator also goes before the first piece: appending "a" and then "b" gives "; a; b". It
// ends a piece that has no semicolon of its own.
void appendDocumentScript(const std::string& text) {
  auto& slot = documentScriptSlot();
  std::lock_guard<std::mutex> lock(slot.mutex);
  slot.value += "; ";
  slot.value += text;
}
std::string documentScript() { return copyOf(documentScriptSlot()); }

// Replaces the whole list, defaults included, so a caller who wants to change one header has to
// pass the others too.
void setCorsHeaders(const HeaderList& headers) {
  auto& slot = corsSlot();
  std::lock_guard<std::mutex> lock(slot.mutex);
  if (&headers != &slot.value) slot.value = headers;
}
HeaderList corsHeaders() { return copyOf(corsSlot()); }

void setDialogAttributes(const DialogAttributes& attributes) {
  auto& slot = dialogSlot();
  std::lock_guard<std::mutex> lock(slot.mutex);
  // Nothing is merged: attributes with only a font size clear an animation duration set earlier,
  // and animationDuration() is back at 200.
  slot.value = attributes;
}
DialogAttributes dialogAttributes() { return copyOf(dialogSlot()); }

// Only an unset value falls back to 200; an explicit 0 stays 0.
uint32_t animationDuration() { return dialogAttributes().animationDuration.value_or(200); }

void addHostLocation(const std::string& location, const std::string& folder) {
  http::StaticPathTable::add(location, folder);
}

std::string applicationIdentifier() { return versionString("Identifier", false); }

}  // namespace zrk
