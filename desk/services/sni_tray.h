// Tray icons on a desktop: each record of the notification area (desk/services/tray.h) becomes a
// StatusNotifierItem on the session bus, under the name org.kde.StatusNotifierItem-<pid>-<n> on a
// connection of its own, registered with org.kde.StatusNotifierWatcher. The desktop's host (KDE,
// XFCE, GNOME's AppIndicator support and most panels) shows it, its icon in every size the
// record has (IconPixmap).
//
// The host's clicks come back as the icon's callback messages, at the point the host names:
// Activate as a left press and release, SecondaryActivate as a middle press and release,
// ContextMenu as a right press and release followed by WM_CONTEXTMENU. Pointer moves, separate
// presses and releases and the icon's place have no counterpart on the bus.
//
// Without a watcher the items wait; a watcher that appears later (NameOwnerChanged) gets them all.
#pragma once

#include <memory>
#include <string>

#include "desk/services/tray.h"

namespace desk::services {

class SniTray final : public TrayHost, public std::enable_shared_from_this<SniTray> {
 public:
  // Connects to the bus at the address (empty: the session's). Null, with one log line saying
  // why, when there is no bus: the icons then stay in the records only.
  static std::shared_ptr<SniTray> start(const std::string& address = std::string());
  ~SniTray() override;

  void iconChanged(const TrayHostIcon& icon) override;
  void iconRemoved(HWND hwnd, UINT id) override;

  // Takes every item off the bus; later changes are ignored.
  void stop();
  // The bus name of the icon's item; empty when it has none (yet). Waits for what was asked
  // before.
  std::string itemName(HWND hwnd, UINT id);

  struct State;

 private:
  SniTray();
  std::shared_ptr<State> state_;
};

}  // namespace desk::services
