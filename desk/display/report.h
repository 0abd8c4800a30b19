// Forwards to the window model's report until app_windows.cpp names it there.
#pragma once

#include "desk/window/display_report.h"
