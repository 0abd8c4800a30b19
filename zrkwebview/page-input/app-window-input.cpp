/*
 * Installs a callback that builds a popup menu from a page's context menu items, shows it at the
 * mouse and passes the chosen item's name back.
 */
#include "zrkwebview/page-input/app-window-input.h"

#include "desk/web/app_window.h"
#include "desk/web/app_window_host.h"
#include "desk/window/window.h"
#include "zrkmenu/zrkmenu.h"

namespace zrk {

void installAppWindowInput(const std::shared_ptr<desk::web::AppWindowHost>& host) {
  if (!host) {
    desk::web::setContextMenuPresenter(nullptr);
    return;
  }
  // The presenter outlives this call, so it holds the host weakly: it does not keep the host
  // alive, and shows no menu once the host is gone.
  std::weak_ptr<desk::web::AppWindowHost> weak = host;
  desk::web::setContextMenuPresenter(
      [weak](const std::shared_ptr<desk::web::AppWindow>& window, const std::vector<desk::web::ContextMenuItem>& items,
             std::function<void(const std::string&)> chosen) {
        auto h = weak.lock();
        if (!h || !window || items.empty()) return;
        auto menu = std::make_shared<zrkmenu::ZrkMenu>();
        for (auto& item : items) {
          zrkmenu::ZrkMenuItem row;
          row.id = item.name;
          row.text = item.label;
          menu->appendItem(row);
        }
        desk::POINT at{};
        desk::GetCursorPos(&at);
        std::string result;
        std::string id =
            menu->trackPopup(result, at.x, at.y, h->hostOf(window->targetId()), zrkmenu::TPM_RETURNCMD, 100);
        // An empty id is not reported, so the callback may never run.
        if (!id.empty() && chosen) chosen(id);
      });
}

}  // namespace zrk
