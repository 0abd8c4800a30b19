// Files dropped on the page of a browser app window reach the drop target of the window that
// shows it (desk::dropFiles at the point of the drop), as a drag onto that window would.
#pragma once

#include <memory>

namespace desk::display {

class AppWindows;

// From now on, with `host` finding the window of each browser window; null stops it.
void receiveAppWindowDrops(const std::shared_ptr<AppWindows>& host);

}  // namespace desk::display
