#include "desk/services/file_manager.h"

#include <mutex>

#include <gio/gio.h>

#include "desk/log.h"
#include "desk/services/bus.h"

namespace desk::services {
namespace {

// A file manager that does not answer does not hold the page's request for long.
constexpr int kCallTimeoutMs = 3000;

std::mutex& slotMutex() {
  static std::mutex* m = new std::mutex;
  return *m;
}

std::shared_ptr<FileManager>& slot() {
  static auto* s = new std::shared_ptr<FileManager>;
  return *s;
}

}  // namespace

std::shared_ptr<FileManager> FileManager::connect(const std::string& address) {
  std::string error;
  GDBusConnection* connection = connectBus(address, error);
  if (connection == nullptr) return nullptr;
  std::shared_ptr<FileManager> manager(new FileManager());
  manager->connection_ = connection;
  return manager;
}

FileManager::~FileManager() {
  if (connection_ == nullptr) return;
  g_dbus_connection_close_sync(connection_, nullptr, nullptr);
  g_object_unref(connection_);
}

bool FileManager::showItem(const std::string& path) {
  gchar* uri = g_filename_to_uri(path.c_str(), nullptr, nullptr);
  if (uri == nullptr) return false;
  const gchar* uris[] = {uri, nullptr};
  GError* error = nullptr;
  // Auto-start allowed: a file manager that is installed but not running is started for it.
  GVariant* reply = g_dbus_connection_call_sync(
      connection_, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
      "org.freedesktop.FileManager1", "ShowItems", g_variant_new("(^ass)", uris, ""), nullptr,
      G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr, &error);
  g_free(uri);
  if (reply == nullptr) {
    // No file manager offers it: quietly the folder instead. Anything else is worth a line.
    if (!g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_SERVICE_UNKNOWN) &&
        !g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_NAME_HAS_NO_OWNER)) {
      logFormat(2, "reveal: the file manager failed to show the item: %s",
                error != nullptr ? error->message : "unknown error");
    }
    g_clear_error(&error);
    return false;
  }
  g_variant_unref(reply);
  return true;
}

void setFileManager(std::shared_ptr<FileManager> manager) {
  std::lock_guard<std::mutex> lock(slotMutex());
  slot() = std::move(manager);
}

bool showItemInFileManager(const std::string& path) {
  std::shared_ptr<FileManager> manager;
  {
    std::lock_guard<std::mutex> lock(slotMutex());
    manager = slot();
  }
  return manager && manager->showItem(path);
}

}  // namespace desk::services
