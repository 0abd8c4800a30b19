// The system menu of a window on a desktop: the window layer asks the display for its popup
// menus, and a window's system menu (restore, move, size, minimise, maximise, close, each enabled
// as the window's menu has it) is shown as the program's own popup menu. Other menus of the layer
// are dismissed, as without a display.
#pragma once

namespace zrk::plugin {

// From start-up, once the program runs on a display.
void showSystemMenusOnDisplay();
// Back to none (at the end of the run).
void stopSystemMenusOnDisplay();

}  // namespace zrk::plugin
