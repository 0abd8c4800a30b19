// What a display driver feeds into the window model and reads back from it: the screen's monitors,
// the foreground moving to another program, and what the layer drew into a window. The headless
// model is driven the same way by the test controller (desk/testing/test.h).
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "desk/types.h"

namespace desk::gfx {
class Bitmap;
}

namespace desk::detail {

struct MonitorSpec {
  std::u16string name;
  RECT rect;
  RECT work;
  UINT dpi = 96;
  bool primary = false;
};
// Replaces the monitors (in EnumDisplayMonitors order); their handles are new. An empty name
// becomes "\\.\DISPLAYn", an empty work area the monitor's rectangle; without a primary one, the
// first is primary. Windows whose monitor now has another DPI get WM_DPICHANGED.
std::vector<HMONITOR> replaceMonitors(const std::vector<MonitorSpec>& monitors);
// Every top-level window takes its monitor's DPI again, on its own thread.
void refreshWindowDpi();

// Another program took the foreground: ours loses it (WM_NCACTIVATE, WM_ACTIVATE WA_INACTIVE,
// WM_ACTIVATEAPP and the focus), on the window's own thread.
void foregroundLeftProgram();

// The model's cursor taken from where the display's pointer is (nothing moves on screen).
void takeCursorPosition(int x, int y);

// The bitmap a window's DCs drew into (nullopt before the first drawing).
std::optional<gfx::Bitmap> windowBitmap(HWND hwnd);

}  // namespace desk::detail
