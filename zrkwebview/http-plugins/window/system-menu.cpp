/*
 * Shows a window's system menu as a ZrkMenu popup and gives the chosen command back to the window
 * layer, which calls the chooser while it is installed. Item ids are the command numbers as
 * decimal text, so the chosen id converts straight back.
 */
#include "zrkwebview/http-plugins/window/system-menu.h"

#include <memory>
#include <string>

#include "desk/window/window.h"
#include "zrkmenu/zrkmenu.h"

namespace zrk::plugin {

namespace {

struct Row {
  desk::WPARAM command;
  const char* text;
};
// In the order of the window's system menu; a separator before Close.
constexpr Row kRows[] = {{desk::SC_RESTORE, "Restore"},   {desk::SC_MOVE, "Move"},
                         {desk::SC_SIZE, "Size"},         {desk::SC_MINIMIZE, "Minimize"},
                         {desk::SC_MAXIMIZE, "Maximize"}, {desk::SC_CLOSE, "Close"}};

desk::UINT_PTR chooseFromSystemMenu(desk::HMENU menu, desk::HWND owner, desk::POINT at) {
  // A menu that is not the owner's own system menu is dismissed with 0, the answer for nothing
  // chosen.
  if (!menu || !desk::IsWindow(owner) || desk::GetSystemMenu(owner, 0) != menu) return 0;
  auto shown = std::make_shared<zrkmenu::ZrkMenu>();
  for (const Row& row : kRows) {
    const desk::UINT state = desk::GetMenuState(menu, static_cast<desk::UINT>(row.command), desk::MF_BYCOMMAND);
    // All bits set means the menu lacks this command; its row is left out instead of shown
    // disabled.
    if (state == 0xFFFFFFFFu) continue;
    // Added after the check above, so a menu without Close gets no trailing separator.
    if (row.command == desk::SC_CLOSE) {
      zrkmenu::ZrkMenuItem separator;
      separator.separator = true;
      shown->appendItem(separator);
    }
    zrkmenu::ZrkMenuItem item;
    item.text = row.text;
    item.id = std::to_string(row.command);
    item.disabled = (state & (desk::MF_GRAYED | desk::MF_DISABLED)) != 0;
    shown->appendItem(item);
  }
  std::string chosen;
  shown->trackPopup(chosen, at.x, at.y, owner, zrkmenu::TPM_RETURNCMD, 0);
  if (chosen.empty()) return 0;
  try {
    return static_cast<desk::UINT_PTR>(std::stoul(chosen));
  } catch (...) {
    return 0;
  }
}

}  // namespace

void showSystemMenusOnDisplay() { desk::setDisplayMenuChooser(chooseFromSystemMenu); }

void stopSystemMenusOnDisplay() { desk::setDisplayMenuChooser(nullptr); }

}  // namespace zrk::plugin
