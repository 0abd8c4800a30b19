// The desktop's file manager over the session bus (org.freedesktop.FileManager1, offered by
// Nautilus, Dolphin, Nemo, Thunar, Caja and others): it shows an item in its folder, selected.
// Start-up chooses it once, where a session bus exists; headless there is none.
#pragma once

#include <memory>
#include <string>

typedef struct _GDBusConnection GDBusConnection;

namespace desk::services {

class FileManager {
 public:
  // A connection to the bus at the address (empty: the session's); null when there is no bus.
  static std::shared_ptr<FileManager> connect(const std::string& address = std::string());
  ~FileManager();
  FileManager(const FileManager&) = delete;
  FileManager& operator=(const FileManager&) = delete;

  // ShowItems for the absolute path; false when no file manager offers it (none owns the name
  // and none can be started for it) or the call fails.
  bool showItem(const std::string& path);

 private:
  FileManager() = default;
  GDBusConnection* connection_ = nullptr;
};

// The file manager that reveal uses (null: none, the folder is opened instead).
void setFileManager(std::shared_ptr<FileManager> manager);
// Shows the item selected in the chosen file manager; false when there is none or it failed.
bool showItemInFileManager(const std::string& path);

}  // namespace desk::services
