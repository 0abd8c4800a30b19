// On a display: what the user does to a page that the browser would answer itself reaches the
// program instead. A page's context menu is the program's own popup menu, at the mouse over the
// window that shows the page (the engine's app-window host names that window). Files dropped on a
// page go to that window's drop target, which the display backend sees to itself.
#pragma once

#include <memory>

namespace desk::web {
class AppWindowHost;
}

namespace zrk {

// Set once the display's host of app windows runs; `nullptr` takes the menus away again.
void installAppWindowInput(const std::shared_ptr<desk::web::AppWindowHost>& host);

}  // namespace zrk
