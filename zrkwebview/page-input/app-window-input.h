// On a display: what the user does to a page that the browser would answer itself reaches the
// program instead. A page's context menu is the program's own popup menu, at the mouse over the
// window; files dropped on a page go to the drop target of the window that shows it (its drop
// zones), as a drag onto that window would.
#pragma once

#include <memory>

namespace desk::display {
class AppWindows;
}

namespace zrk {

// Set once the display host runs; `nullptr` takes both away again.
void installAppWindowInput(const std::shared_ptr<desk::display::AppWindows>& host);

}  // namespace zrk
