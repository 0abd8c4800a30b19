// Forwards to the engine's host interface until app_windows.h and its test name it there.
#pragma once

#include "desk/web/app_window_host.h"

namespace desk::display {
using web::AppWindowHost;
using web::appWindowHost;
using web::setAppWindowHost;
}  // namespace desk::display
