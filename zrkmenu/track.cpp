/*
 * Runs a popup menu from its opening to the choice: low-level hooks feed it keys and outside
 * clicks, the window procedure turns messages into hovering, scrolling and choosing, and the
 * result goes back to the caller. trackPopup() either blocks in a nested loop and returns the
 * chosen id (TPM_RETURNCMD) or returns at once and reports later through a handler or WM_COMMAND.
 * A choice climbs from submenu to parent as MENU_MSG_CHOSEN until the top-level menu ends the
 * tracking. The tracked menu, the hooks and the row being chosen are shared in g, so a new
 * tracking must first dismiss the earlier one.
 */
#include <cstdio>
#include <exception>

#include "desk/log.h"
#include "desk/window/gdi.h"
#include "desk/window/message.h"
#include "desk/window/nested_loop.h"
#include "desk/window/thread.h"
#include "zrkmenu/zrkmenu.h"

namespace zrkmenu {

using namespace desk;

namespace {

// The tracking of the process: one at a time, on the UI thread.
struct Tracking {
  HHOOK mouseHook = nullptr;
  HHOOK keyboardHook = nullptr;
  HWND activeWindow = nullptr;  // the window of the tracked top-level menu
  ZrkMenu* active = nullptr;    // that menu while its tracking runs
  // Copied from TPM_RETURNCMD by trackPopup(), because the hook procedures have no menu argument
  // to ask.
  bool modal = false;
  HACCEL keptTable = nullptr;   // a non-modal tracking's accelerator table
  // The row of the choice on its way up to the top-level menu.
  ZrkMenu* choiceMenu = nullptr;
  int choiceRow = -1;
  // Shared ownership keeps the row alive while its id climbs, even if the menu drops the row
  // meanwhile.
  std::shared_ptr<ZrkMenuItem> choiceItem;
};
Tracking g;

bool isMenuWindow(HWND w) {
  char16_t name[261] = {};
  // Compares the class name without regard to ASCII case; a window that is gone or has no readable
  // class name is no menu.
  if (!IsWindow(w) || GetClassName(w, name, 260) <= 0) return false;
  std::u16string a(name), b(kMenuClassName);
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    auto low = [](char16_t c) { return (c >= 'A' && c <= 'Z') ? char16_t(c + 32) : c; };
    if (low(a[i]) != low(b[i])) return false;
  }
  return true;
}

struct DeepestSearch {
  HWND current;
};
BOOL deepestStep(HWND w, LPARAM lParam) {
  auto* search = reinterpret_cast<DeepestSearch*>(lParam);
  // A submenu's window is owned by its parent's, since showAt() gets the parent's handle as owner,
  // so owner links lead from a menu to its open submenu. Hidden submenu windows still exist and
  // are skipped.
  if (GetWindow(w, GW_OWNER) == search->current && IsWindowVisible(w)) search->current = w;
  return 1;
}

bool selectable(const ZrkMenuItem& item) { return !item.separator && !item.disabled; }
constexpr UINT kMouseLeave = 0x02A3;  // WM_MOUSELEAVE

}  // namespace

bool hooksInstalled() { return g.mouseHook != nullptr || g.keyboardHook != nullptr; }

void removeHooks() {
  // Also frees the kept accelerator table, whose life ends with the hooks. The handles are nulled,
  // so a second call does nothing.
  if (g.mouseHook) UnhookWindowsHookEx(g.mouseHook);
  if (g.keyboardHook) UnhookWindowsHookEx(g.keyboardHook);
  g.mouseHook = nullptr;
  g.keyboardHook = nullptr;
  if (g.keptTable) DestroyAcceleratorTable(g.keptTable);
  g.keptTable = nullptr;
}

HWND deepestOpenMenu(HWND start) {
  DeepestSearch search{start};
  // Each pass follows the owner chain one step further, whatever the z-order.
  for (;;) {
    HWND before = search.current;
    EnumWindows(&deepestStep, reinterpret_cast<LPARAM>(&search));
    if (search.current == before) break;
  }
  return search.current;
}

// The tracked top-level menu's window. The hooks hear input from the moment the menu shows, which
// is before its tracking has noted the window.
HWND trackedWindow() {
  if (IsWindow(g.activeWindow)) return g.activeWindow;
  return g.active && IsWindow(g.active->hwnd) ? g.active->hwnd : nullptr;
}

LRESULT mouseHookProc(int code, WPARAM wParam, LPARAM lParam) {
  if (code >= 0 && (wParam == WM_LBUTTONDOWN || wParam == WM_RBUTTONDOWN)) {
    const auto* data = reinterpret_cast<const MSLLHOOKSTRUCT*>(lParam);
    HWND w = WindowFromPoint(data->pt);
    HWND target = trackedWindow();
    // A press on a menu window, submenus included, is left to that window; a press anywhere else
    // dismisses the tracked menu. The press is passed on in both cases, so the window under the
    // pointer still gets it.
    if (!isMenuWindow(w) && target) {
      const bool modal = g.modal;
      SendMessage(target, MENU_MSG_DISMISS, 0, 0);
      if (!modal) removeHooks();
    }
  }
  return CallNextHookEx(nullptr, code, wParam, lParam);
}

LRESULT keyboardHookProc(int code, WPARAM wParam, LPARAM lParam) {
  if (code >= 0) {
    const auto* data = reinterpret_cast<const KBDLLHOOKSTRUCT*>(lParam);
    HWND tracked = trackedWindow();
    // The menu windows are not activated and so get no keys by focus; the hook hands them to the
    // innermost open submenu instead.
    HWND target = tracked ? deepestOpenMenu(tracked) : nullptr;
    if (target) {
      const LPARAM lp = static_cast<LPARAM>(static_cast<uint64_t>(data->scanCode) << 16);
      // Builds the lParam of a key message: repeat count 1, scan code from bit 16, bit 24 for an
      // extended key, and bits 30 and 31 set. An extended key with scan code 0x50 gives
      // 0xC1500001; the posted, non-modal form carries just 0x00500000.
      LPARAM full = lp | 1 | static_cast<LPARAM>(0xC0000000u);
      if (data->flags & 0x01) full |= LPARAM{1} << 24;
      const UINT message = static_cast<UINT>(wParam);
      if (message == WM_KEYDOWN || message == WM_SYSKEYDOWN) {
        if (g.modal) {
          SendMessage(target, message, data->vkCode, full);
        } else {
          PostMessage(target, message, data->vkCode, lp);
        }
      } else if ((message == WM_KEYUP || message == WM_SYSKEYUP) && g.modal) {
        SendMessage(target, message, data->vkCode, full);
      }
    }
  }
  return CallNextHookEx(nullptr, code, wParam, lParam);
}

void collectAccelerators(ZrkMenu* menu, std::map<unsigned, std::string>& map,
                         std::vector<ACCEL>& list, unsigned& counter) {
  for (auto& item : menu->items) {
    // A row with an accelerator is not searched further, even if it has a submenu;
    // findAcceleratorRow() walks the same way and must stay in step.
    if (item->accelerator) {
      ACCEL a;
      a.fVirt = item->accelerator->fVirt;
      a.key = item->accelerator->key;
      a.cmd = static_cast<WORD>(counter);
      list.push_back(a);
      // WM_COMMAND brings the number back in a 16-bit word, so the key is cut to 16 bits.
      // Numbering starts at 1001: the first accelerator found is 1001, the next 1002, across
      // submenus.
      map[counter & 0xFFFF] = item->id;
      ++counter;
    } else if (item->submenu && item->submenu.get() != menu) {
      collectAccelerators(item->submenu.get(), map, list, counter);
    }
  }
}

// ---- lifetime --------------------------------------------------------------------------------

ZrkMenu::~ZrkMenu() {
  // The hooks reach the menu through g, so its pointers are cleared before the object goes.
  if (g.active == this) {
    removeHooks();
    g.active = nullptr;
    g.activeWindow = nullptr;
  }
  if (g.choiceMenu == this) g.choiceMenu = nullptr;
  if (modalLoop_) modalLoop_->end(0);
  if (IsWindow(hwnd)) {
    // Cleared first, so the messages sent during DestroyWindow() go to DefWindowProc instead of a
    // menu that is being destroyed.
    SetWindowLongPtr(hwnd, GWLP_USERDATA, 0);
    DestroyWindow(hwnd);
  }
}

void ZrkMenu::setDone() {
  // Marks the end and wakes the modal loop, if there is one. Hiding and releasing are left to
  // trackPopup() for a modal menu and to the calling handler for a non-modal one.
  done = true;
  if (modalLoop_) modalLoop_->end(0);
}

// Releases what a tracking holds: hooks, tables, timers, the animation frame.
void ZrkMenu::endTracking() {
  if (IsWindow(hwnd)) {
    KillTimer(hwnd, ANIMATION_TIMER);
    KillTimer(hwnd, SUBMENU_TIMER);
  }
  releaseAnimationFrame();
  // A menu that is no longer the active one must not take down the hooks of the tracking that
  // replaced it.
  if (g.active == this) {
    removeHooks();
    g.active = nullptr;
  }
}

void ZrkMenu::reportCommand(const std::string& chosen) {
  if (commandHandler) {
    // A handler serves one report. It is moved out before the call, so it may install a new
    // handler or start another tracking without destroying the function that is running.
    auto handler = std::move(commandHandler);
    commandHandler = nullptr;
    handler(chosen);
  } else if (commandWindow) {
    // The pointer is valid during the send; a receiver that wants the id later has to copy it. An
    // empty id stands for a dismissal.
    SendMessage(commandWindow, WM_COMMAND, 0, reinterpret_cast<LPARAM>(chosen.c_str()));
  }
}

std::string ZrkMenu::trackPopup(std::string& out, int px, int py, HWND owner, int trackFlags,
                                int ms) {
  const bool modal = (trackFlags & TPM_RETURNCMD) != 0;
  if (modalLoop_) {
    // This menu's own modal loop is still running below us: the request is a dismissal.
    logText(2, "popup menu " + id + " is already being tracked");
    out.clear();
    if (!modal) reportCommand("");
    return out;
  }
  // One tracking at a time: the active one is dismissed first.
  if (ZrkMenu* earlier = g.active) {
    // Cleared before hide(), so code that runs during the hiding no longer sees the earlier menu
    // as active.
    g.active = nullptr;
    earlier->result.clear();
    earlier->chosenRow_ = -1;
    earlier->chosenMenu_ = nullptr;
    earlier->chosenItem_.reset();
    earlier->hide();
    earlier->endTracking();
    if (earlier->modalLoop_) {
      earlier->setDone();
    } else if (!earlier->done) {
      earlier->done = true;
      // When the same menu is tracked again it is not told of its own dismissal, which leaves its
      // handler in place for the new tracking.
      if (earlier != this) earlier->reportCommand("");
    }
  }
  // Needed even after a dismissal above: endTracking() skipped the hooks because g.active was
  // already null.
  removeHooks();

  UINT monitorDpi = 96;
  if (HMONITOR monitor = MonitorFromPoint(POINT{px, py}, MONITOR_DEFAULTTONEAREST)) {
    UINT dx = 0, dy = 0;
    if (GetDpiForMonitor(monitor, MDT_EFFECTIVE_DPI, &dx, &dy) == S_OK && dx != 0) monitorDpi = dx;
  }
  // Set before showAt(), so the scaled sizes are those of the monitor nearest the point. 96 is the
  // fallback when the monitor or its DPI cannot be read.
  setDpi(static_cast<int>(monitorDpi));
  flags = trackFlags;
  g.modal = modal;
  animationMs = ms > 0 ? ms : 0;
  done = false;
  result.clear();
  chosenRow_ = -1;
  chosenMenu_ = nullptr;
  chosenItem_.reset();

  unsigned counter = 1001;
  std::vector<ACCEL> list;
  collectAccelerators(this, acceleratorCommands, list, counter);
  HACCEL table = list.empty() ? nullptr
                              : CreateAcceleratorTable(list.data(), static_cast<int>(list.size()));
  g.mouseHook = SetWindowsHookEx(WH_MOUSE_LL, &mouseHookProc, nullptr, 0);
  g.keyboardHook = SetWindowsHookEx(WH_KEYBOARD_LL, &keyboardHookProc, nullptr, 0);
  // Set before the showing, so that trackedWindow() can find the window through the menu as soon
  // as it exists.
  g.active = this;
  commandWindow = owner;
  try {
    showAt(px, py, owner, trackFlags, nullptr, 0);
  } catch (const std::exception& e) {
    logText(1, std::string("popup menu ") + id + ": " + e.what());
    // showAt() throws when the window cannot be created or the frame is too large. The steps taken
    // so far are undone, and a non-modal caller hears of it like a dismissal, with an empty id.
    if (table) DestroyAcceleratorTable(table);
    hide();
    endTracking();
    done = true;
    out.clear();
    if (!modal) reportCommand("");
    return out;
  }
  g.activeWindow = hwnd;

  if (modal) {
    NestedLoop loop;
    // An accelerator that matches is turned into WM_COMMAND for the top-level window, where
    // onCommand() looks up its row; the filter then reports the message as consumed.
    loop.setMessageFilter([this, table](const MSG& msg) {
      return table && IsWindow(hwnd) && TranslateAccelerator(hwnd, table, &msg) != 0;
    });
    modalLoop_ = &loop;
    // The menu can end while it is being shown, when modalLoop_ is still null and setDone() has no
    // loop to stop; then just the flag tells, and the loop must not start.
    if (!done) loop.run(0);
    modalLoop_ = nullptr;
    if (loop.quitReceived() || !done) {
      // WM_QUIT (posted again by the loop) ends the tracking as a dismissal.
      result.clear();
      chosenRow_ = -1;
      chosenMenu_ = nullptr;
      chosenItem_.reset();
    }
    // Freed after the loop, because the filter uses the table until the last message.
    if (table) DestroyAcceleratorTable(table);
    hide();
    endTracking();
  } else {
    // A non-modal call returns while the menu is still open, so the table outlives this function;
    // onSysKeyDown() uses it and removeHooks() frees it.
    g.keptTable = table;
  }
  out = result;
  return out;
}

// ---- choosing ----------------------------------------------------------------------------------

void ZrkMenu::choose(const std::string& chosen, int row) {
  // The message carries just the id, so the menu and row travel beside it in g. Row -1 leaves the
  // item empty, which makes onChosen() record no row.
  g.choiceMenu = this;
  g.choiceRow = row;
  g.choiceItem = (row >= 0 && static_cast<size_t>(row) < items.size()) ? items[row] : nullptr;
  SendMessage(isSubmenu ? parentWindow : hwnd, MENU_MSG_CHOSEN, 0,
              reinterpret_cast<LPARAM>(chosen.c_str()));
}

void ZrkMenu::finish(bool accept) {
  // A hovered row that has a submenu is not a choice and sends nothing. On a dismissal the hovered
  // row sends an empty id with row -1.
  if (hoverIndex != -1 && static_cast<size_t>(hoverIndex) < items.size() &&
      !items[hoverIndex]->submenu) {
    result = accept ? items[hoverIndex]->id : std::string();
    const std::string chosen = result;
    choose(chosen, accept ? hoverIndex : -1);
  }
  if (!isSubmenu) {
    setDone();
    // Covers a dismissal with no row hovered. If the send above already ended the tracking,
    // onChosen() finds done set and the menu no longer active, so no second report is made.
    if (!accept && !(flags & TPM_RETURNCMD)) {
      result.clear();
      choose("", -1);
    }
  }
}

// ---- geometry ----------------------------------------------------------------------------------

RECT ZrkMenu::upArrowRect() const {
  if (scrolling && firstVisible > 0) return RECT{0, 0, width, arrowHeight};
  return RECT{0, 0, 0, 0};
}

int ZrkMenu::visibleHeight() {
  RECT wr;
  // During the opening animation the window can be shorter than the menu, so the smaller of the
  // two counts.
  if (hwnd && GetWindowRect(hwnd, &wr)) return std::min(height, wr.bottom - wr.top);
  return height;
}

RECT ZrkMenu::downArrowRect() {
  if (!scrolling) return RECT{0, 0, 0, 0};
  int top = upArrowRect().bottom;
  const int vh = visibleHeight();
  const int n = static_cast<int>(items.size());
  for (int i = firstVisible; i < n; ++i) {
    top += rowHeight(i);
    if (top > vh - arrowHeight) {
      // The last row needs no arrow below it. The empty rectangle returned here makes scrollDown()
      // refuse. With a visible height of 300, an arrow of 20 and rows of 30 starting at 20, the
      // ninth row ends at 290, past 280: if more rows follow, the arrow takes 280 to 300.
      if (i == n - 1) return RECT{0, vh, width, vh};
      return RECT{0, vh - arrowHeight, width, vh};
    }
  }
  return RECT{0, 0, 0, 0};
}

RECT ZrkMenu::itemRect(int index) {
  const int n = static_cast<int>(items.size());
  if (index < 0 || index >= n) return RECT{0, 0, 0, 0};
  int top = 0;
  if (!scrolling) {
    for (int i = 0; i < index; ++i) top += rowHeight(i);
  } else {
    top = upArrowRect().bottom;
    if (index >= firstVisible) {
      for (int i = firstVisible; i < index; ++i) top += rowHeight(i);
    } else {
      // A row scrolled off the top gets a position above the arrow, which moveUp() tests for. With
      // firstVisible 3, an arrow of 20 and rows of 30, row 1 has its top at 20 - 60 = -40.
      for (int i = index; i < firstVisible; ++i) top -= rowHeight(i);
    }
  }
  return RECT{0, top, width, top + rowHeight(index)};
}

int ZrkMenu::hitTest(int px, int py, bool includeDisabled) {
  if (items.empty() || px < 1 || px > width || py < 0 || py > height) return -1;
  int top = scrolling ? upArrowRect().bottom : 0;
  const int n = static_cast<int>(items.size());
  for (int i = std::max(firstVisible, 0); i < n; ++i) {
    const int bottom = top + rowHeight(i);
    // Both edges count, so a shared edge belongs to the upper row: with rows of 30, y 30 is row 0.
    // A point on the up arrow lies above the first row's top and gives -1.
    if (top <= py && py <= bottom) return (includeDisabled || !items[i]->disabled) ? i : -1;
    top = bottom;
  }
  return -1;
}

bool ZrkMenu::scrollUp() {
  if (!scrolling || firstVisible == 0) return false;
  // Steps over separators, so that a scroll brings a real row to the top; row 0 ends the search
  // whatever it is.
  --firstVisible;
  while (firstVisible > 0 && items[firstVisible]->separator) --firstVisible;
  return true;
}

bool ZrkMenu::scrollDown() {
  if (!scrolling) return false;
  const RECT down = downArrowRect();
  if (down.bottom - down.top == 0) return false;
  const int last = static_cast<int>(items.size()) - 1;
  if (firstVisible >= last) return false;
  ++firstVisible;
  while (firstVisible < last && items[firstVisible]->separator) ++firstVisible;
  return true;
}

// ---- keys ------------------------------------------------------------------------------------

void ZrkMenu::moveUp() {
  const int n = static_cast<int>(items.size());
  const int h = hoverIndex;
  int found = -1;
  if (h > 0) {
    // Looks upwards first and then wraps from the bottom, past separators and disabled rows. The
    // wrap includes the current row, so a lone selectable row stays hovered.
    for (int i = std::min(h, n) - 1; i >= 0 && found < 0; --i)
      if (selectable(*items[i])) found = i;
    for (int i = n - 1; i >= 0 && found < 0; --i)
      if (selectable(*items[i])) found = i;
    if (found >= 0) {
      hoverIndex = found;
      if (scrolling && itemRect(hoverIndex).top < upArrowRect().bottom) firstVisible = hoverIndex;
    }
  } else {
    for (int i = n - 1; i >= 0 && found < 0; --i)
      if (selectable(*items[i])) found = i;
    if (found >= 0) {
      hoverIndex = found;
      if (scrolling) {
        // Show the end of the menu: the first row that still fits below the up arrow.
        int remaining = visibleHeight();
        const int upBottom = scrolling ? arrowHeight : 0;
        // With a visible height of 200, an arrow of 20 and ten rows of 30, rows 9 to 4 bring
        // remaining down to 20, and row 3 makes it -10. So firstVisible becomes 4, and six rows
        // fill the 180 below the arrow.
        for (int i = n - 1; i >= 0; --i) {
          remaining -= rowHeight(i);
          if (remaining < upBottom) {
            firstVisible = std::min(i + 1, n - 1);
            break;
          }
        }
      }
    }
  }
  InvalidateRect(hwnd, nullptr, 1);
}

void ZrkMenu::moveDown() {
  const int n = static_cast<int>(items.size());
  const int h = hoverIndex;
  int found = -1;
  // With nothing hovered, or the last row hovered, the search starts from the top in the other
  // branch.
  if (h >= 0 && h < n - 1) {
    for (int i = h + 1; i < n && found < 0; ++i)
      if (selectable(*items[i])) found = i;
    for (int i = 0; i < n && found < 0; ++i)
      if (selectable(*items[i])) found = i;
    if (found >= 0) {
      hoverIndex = found;
      if (scrolling) {
        if (found < firstVisible) {
          firstVisible = found;  // wrapped to the top
        } else {
          const RECT down = downArrowRect();
          // The new row touches the down arrow, so one scroll step uncovers it.
          if (down.bottom - down.top > 0 && itemRect(hoverIndex).bottom >= down.top) scrollDown();
        }
      }
    }
  } else {
    for (int i = 0; i < n && found < 0; ++i)
      if (selectable(*items[i])) found = i;
    if (found >= 0) {
      hoverIndex = found;
      if (scrolling) firstVisible = hoverIndex;
    }
  }
  InvalidateRect(hwnd, nullptr, 1);
}

void ZrkMenu::openSubmenuFromTimer() {
  // A window timer repeats until killed; this one is meant to fire once. The hovered row is
  // checked again, as it may have changed during the delay.
  KillTimer(hwnd, SUBMENU_TIMER);
  const int i = hoverIndex;
  if (i < 0 || static_cast<size_t>(i) >= items.size() || !items[i]->submenu || openSubmenu)
    return;
  ZrkMenu* sub = items[i]->submenu.get();
  if (sub == this) return;
  const RECT r = itemRect(i);
  sub->animationMs = animationMs;
  sub->commandWindow = commandWindow;
  sub->setDpi(dpi_);
  try {
    openSubmenu = sub;
    // place() uses this menu's left edge to put the submenu on the other side when the right side
    // has no room.
    const int anchor = x;
    sub->showAt(x + width, y + r.top, hwnd, 0, &anchor, r.bottom - r.top);
  } catch (const std::exception& e) {
    logText(1, std::string("submenu ") + sub->id + " stays closed: " + e.what());
    openSubmenu = nullptr;
    sub->hide();
  }
}

// ---- window procedure --------------------------------------------------------------------------
// One handler a message. A handler's result is the window procedure's; without one the message
// goes on to DefWindowProc.

std::optional<LRESULT> ZrkMenu::onPaint(HWND h, UINT, WPARAM, LPARAM) {
  const int s = shadowSize();
  PAINTSTRUCT ps;
  // BeginPaint and EndPaint mark the window as painted; without them WM_PAINT would keep coming.
  // The pixels themselves are pushed as a layered frame.
  BeginPaint(h, &ps);
  if (animationFrame_) {
    // Mid-animation the window shows the top of the kept frame, as tall as it is now.
    RECT wr;
    GetWindowRect(h, &wr);
    presentAnimationFrame(width + 2 * s, wr.bottom - wr.top);
  } else {
    present(width + 2 * s, height + 2 * s);
  }
  EndPaint(h, &ps);
  return 0;
}

// Reports the background as erased, since the pushed frame covers the whole window.
std::optional<LRESULT> ZrkMenu::onEraseBackground(HWND, UINT, WPARAM, LPARAM) { return 1; }

std::optional<LRESULT> ZrkMenu::onMouseActivate(HWND, UINT, WPARAM, LPARAM) {
  return 3;  // MA_NOACTIVATE
}

// A non-modal tracking's accelerators reach the top-level menu as Alt keys; any other is a key.
std::optional<LRESULT> ZrkMenu::onSysKeyDown(HWND h, UINT message, WPARAM wParam, LPARAM lParam) {
  if (g.keptTable && !isSubmenu) {
    MSG msg;
    msg.hwnd = h;
    msg.message = message;
    msg.wParam = wParam;
    msg.lParam = lParam;
    if (TranslateAccelerator(h, g.keptTable, &msg)) return 0;
  }
  return onKeyDown(h, message, wParam, lParam);
}

std::optional<LRESULT> ZrkMenu::onKeyDown(HWND h, UINT, WPARAM wParam, LPARAM) {
  const int key = static_cast<int>(wParam);
  if (key != VK_LMENU && key != VK_RMENU) {
    // Alt pressed since the last look, then another key: the tracking ends.
    const bool left = GetAsyncKeyState(VK_LMENU) & 1;
    const bool right = GetAsyncKeyState(VK_RMENU) & 1;
    if (left || right) {
      finish(false);
      return 0;
    }
  }
  switch (key) {
    case VK_RETURN:
      // Enter on a row with a submenu opens it; on another row it chooses.
      if (!openHoveredSubmenuSoon(h)) finish(true);
      break;
    case VK_ESCAPE:
    case VK_DELETE:
    case VK_LWIN:
    case VK_RWIN: finish(false); break;
    case VK_LEFT:
      // The parent closes this submenu; a top-level menu has nothing to go back to.
      if (isSubmenu && IsWindow(parentWindow))
        SendMessage(parentWindow, MENU_MSG_CLOSE_SUBMENU, 0, 0);
      break;
    case VK_UP: moveUp(); break;
    case VK_RIGHT: openHoveredSubmenuSoon(h); break;
    case VK_DOWN: moveDown(); break;
    default: break;
  }
  return std::nullopt;
}

bool ZrkMenu::openHoveredSubmenuSoon(HWND h) {
  if (hoverIndex < 0 || static_cast<size_t>(hoverIndex) >= items.size() ||
      !items[hoverIndex]->submenu)
    return false;
  // openSubmenuFromTimer() does nothing while a submenu is open, so the open one has to close
  // first.
  closeOpenSubmenu();
  SetTimer(h, SUBMENU_TIMER, SUBMENU_DELAY_MS, nullptr);
  return true;
}

void ZrkMenu::closeOpenSubmenu() {
  if (openSubmenu) {
    openSubmenu->hide();
    openSubmenu = nullptr;
  }
}

namespace {

// The row whose accelerator chooses `id`, in the menu or a submenu below it (a row with an
// accelerator is not looked into); false when there is none.
bool findAcceleratorRow(ZrkMenu* menu, const std::string& id, ZrkMenu*& holder, int& row) {
  for (size_t i = 0; i < menu->items.size(); ++i) {
    const auto& item = menu->items[i];
    if (item->accelerator) {
      if (item->id == id) {
        holder = menu;
        row = static_cast<int>(i);
        return true;
      }
    } else if (item->submenu && item->submenu.get() != menu &&
               findAcceleratorRow(item->submenu.get(), id, holder, row)) {
      return true;
    }
  }
  return false;
}

}  // namespace

// An accelerator's command: the top-level menu chooses the row it belongs to.
std::optional<LRESULT> ZrkMenu::onCommand(HWND h, UINT, WPARAM wParam, LPARAM) {
  if (isSubmenu) return std::nullopt;
  const unsigned number = LOWORD(wParam);
  // A number missing from the map yields an empty id.
  result = acceleratorCommands[number];
  int row = -1;
  ZrkMenu* holder = nullptr;
  findAcceleratorRow(this, result, holder, row);
  g.choiceMenu = holder;
  g.choiceRow = row;
  g.choiceItem = holder ? holder->items[row] : nullptr;
  const std::string chosen = result;
  // Sent straight to this top-level window instead of through choose(), since the row may belong
  // to a submenu that is not open.
  SendMessage(h, MENU_MSG_CHOSEN, 0, reinterpret_cast<LPARAM>(chosen.c_str()));
  return std::nullopt;
}

std::optional<LRESULT> ZrkMenu::onTimer(HWND h, UINT, WPARAM wParam, LPARAM) {
  if (wParam == SUBMENU_TIMER) {
    openSubmenuFromTimer();
    return std::nullopt;
  }
  if (wParam != ANIMATION_TIMER) return std::nullopt;
  if (done) {
    // The tracking ended during the animation: the timer goes with it.
    KillTimer(h, ANIMATION_TIMER);
    releaseAnimationFrame();
    return 0;
  }
  animationTick();
  return 0;
}

namespace {

// The point of a mouse message in content coordinates (the shadow's strip left out).
POINT contentPoint(LPARAM lParam) {
  const int s = shadowSize();
  // Points in the left or top shadow come out negative: with a shadow of 14, window x 10 becomes
  // -4.
  return POINT{GET_X_LPARAM(lParam) - s, GET_Y_LPARAM(lParam) - s};
}

bool contains(const RECT& r, int px, int py) {
  return px >= r.left && px < r.right && py >= r.top && py < r.bottom;
}

}  // namespace

std::optional<LRESULT> ZrkMenu::onMouseMove(HWND h, UINT, WPARAM, LPARAM lParam) {
  const auto [px, py] = contentPoint(lParam);
  if (scrolling && (contains(upArrowRect(), px, py) || contains(downArrowRect(), px, py)))
    InvalidateRect(h, nullptr, 1);
  const int hit = hitTest(px, py, false);
  // Moving within one row must not restart the submenu delay or close the open submenu.
  if (hit == hoverIndex) return std::nullopt;
  hoverIndex = hit;
  closeOpenSubmenu();
  // Setting the same timer again restarts the delay, so passing quickly over rows opens nothing. A
  // timer left from an earlier row finds the new hoverIndex when it fires.
  if (hit >= 0 && items[hit]->submenu) SetTimer(h, SUBMENU_TIMER, SUBMENU_DELAY_MS, nullptr);
  InvalidateRect(h, nullptr, 0);
  return std::nullopt;
}

// A press on a scroll arrow scrolls by one row; its release then chooses nothing.
std::optional<LRESULT> ZrkMenu::onLeftButtonDown(HWND h, UINT, WPARAM, LPARAM lParam) {
  pressedOnArrow = false;
  if (!scrolling) return std::nullopt;
  const auto [px, py] = contentPoint(lParam);
  bool scrolled = false;
  if (contains(downArrowRect(), px, py)) {
    scrolled = scrollDown();
    pressedOnArrow = true;
  } else if (contains(upArrowRect(), px, py)) {
    scrolled = scrollUp();
    pressedOnArrow = true;
  }
  if (scrolled) InvalidateRect(h, nullptr, 0);
  return std::nullopt;
}

std::optional<LRESULT> ZrkMenu::onLeftButtonUp(HWND, UINT, WPARAM, LPARAM lParam) {
  if (pressedOnArrow) return std::nullopt;
  const auto [px, py] = contentPoint(lParam);
  // Disabled rows are included here to tell them from a point outside the rows: a release on one
  // is ignored, not taken as a dismissal.
  const int hit = hitTest(px, py, true);
  if (hit >= 0) {
    const ZrkMenuItem& item = *items[hit];
    if (item.submenu || item.disabled) return std::nullopt;
    result = item.id;
    std::printf("item by left button: %s\n", result.c_str());
    const std::string chosen = result;
    choose(chosen, hit);
  }
  // After a choice onChosen() has already set done, so this handles a release outside the rows of
  // a menu that does not scroll.
  if (!isSubmenu && !scrolling && !done) {
    setDone();
    if (hit < 0 && !(flags & TPM_RETURNCMD)) {
      // A release outside the rows of a non-modal menu dismisses it.
      result.clear();
      hide();
      endTracking();
      reportCommand("");
    }
  }
  return std::nullopt;
}

std::optional<LRESULT> ZrkMenu::onMouseWheel(HWND h, UINT, WPARAM wParam, LPARAM) {
  // The cast restores the sign: a high word of 0xFF88 is -120 and scrolls down. One message moves
  // one step, however large the delta.
  const int delta = static_cast<int16_t>(HIWORD(wParam));
  bool scrolled = false;
  if (delta < 0) scrolled = scrollDown();
  if (delta > 0) scrolled = scrollUp();
  if (scrolled) InvalidateRect(h, nullptr, 0);
  return std::nullopt;
}

std::optional<LRESULT> ZrkMenu::onMouseLeave(HWND h, UINT, WPARAM, LPARAM) {
  // An open submenu stays open, because the pointer leaves this window on its way into the
  // submenu.
  hoverIndex = -1;
  InvalidateRect(h, nullptr, 0);
  return std::nullopt;
}

// A chosen id: a submenu passes it up; the top-level menu ends its tracking with it.
std::optional<LRESULT> ZrkMenu::onChosen(HWND, UINT, WPARAM, LPARAM lParam) {
  const std::string chosen = lParam ? reinterpret_cast<const char*>(lParam) : "";
  if (isSubmenu) {
    if (IsWindow(parentWindow))
      SendMessage(parentWindow, MENU_MSG_CHOSEN, 0, reinterpret_cast<LPARAM>(chosen.c_str()));
    return 0;
  }
  result = chosen;
  // The row noted in g counts if its id matches the one received; otherwise the id is kept without
  // a row.
  if (g.choiceItem && g.choiceItem->id == chosen) {
    chosenMenu_ = g.choiceMenu;
    chosenRow_ = g.choiceRow;
    chosenItem_ = g.choiceItem;
  } else {
    chosenMenu_ = nullptr;
    chosenRow_ = -1;
    chosenItem_.reset();
  }
  g.choiceMenu = nullptr;
  g.choiceItem.reset();
  const bool wasDone = done;
  setDone();
  // finish() sets done before it sends, so being the active menu also counts as still open. A
  // modal menu stops at setDone(), and trackPopup() cleans up after its loop.
  if (!(flags & TPM_RETURNCMD) && (!wasDone || g.active == this)) {
    hide();
    endTracking();
    // Reported last, when the hooks are gone and the menu is hidden, so the handler can open
    // another menu at once.
    reportCommand(result);
  }
  return 0;
}

std::optional<LRESULT> ZrkMenu::onCloseSubmenu(HWND, UINT, WPARAM, LPARAM) {
  closeOpenSubmenu();
  return 0;
}

std::optional<LRESULT> ZrkMenu::onDismiss(HWND, UINT, WPARAM, LPARAM) {
  // Read before the end, so that a second dismissal of the same tracking reports nothing.
  const bool wasTracked = g.active == this;
  setDone();
  if (!(flags & TPM_RETURNCMD) && wasTracked) {
    result.clear();
    chosenRow_ = -1;
    chosenMenu_ = nullptr;
    chosenItem_.reset();
    hide();
    endTracking();
    reportCommand(result);
  }
  return 0;
}

LRESULT ZrkMenu::wndProc(HWND h, UINT message, WPARAM wParam, LPARAM lParam) {
  using Handler = std::optional<LRESULT> (ZrkMenu::*)(HWND, UINT, WPARAM, LPARAM);
  static constexpr std::pair<UINT, Handler> kHandlers[] = {
      {WM_PAINT, &ZrkMenu::onPaint},
      {WM_ERASEBKGND, &ZrkMenu::onEraseBackground},
      {WM_MOUSEACTIVATE, &ZrkMenu::onMouseActivate},
      {WM_SYSKEYDOWN, &ZrkMenu::onSysKeyDown},
      {WM_KEYDOWN, &ZrkMenu::onKeyDown},
      {WM_COMMAND, &ZrkMenu::onCommand},
      {WM_TIMER, &ZrkMenu::onTimer},
      {WM_MOUSEMOVE, &ZrkMenu::onMouseMove},
      {WM_LBUTTONDOWN, &ZrkMenu::onLeftButtonDown},
      {WM_LBUTTONUP, &ZrkMenu::onLeftButtonUp},
      {WM_MOUSEWHEEL, &ZrkMenu::onMouseWheel},
      {kMouseLeave, &ZrkMenu::onMouseLeave},
      {MENU_MSG_CHOSEN, &ZrkMenu::onChosen},
      {MENU_MSG_CLOSE_SUBMENU, &ZrkMenu::onCloseSubmenu},
      {MENU_MSG_DISMISS, &ZrkMenu::onDismiss},
  };
  // Exceptions must not travel out through the window system that called this procedure; they are
  // logged and the message counts as handled.
  try {
    for (const auto& [handled, handler] : kHandlers) {
      if (handled != message) continue;
      const std::optional<LRESULT> answer = (this->*handler)(h, message, wParam, lParam);
      if (answer) return *answer;
      break;
    }
  } catch (const std::exception& e) {
    logText(1, std::string("popup menu ") + id + ": " + e.what());
    return 0;
  } catch (...) {
    logText(1, "popup menu " + id + ": unknown exception");
    return 0;
  }
  return DefWindowProc(h, message, wParam, lParam);
}

}  // namespace zrkmenu
