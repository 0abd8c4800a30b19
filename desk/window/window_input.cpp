// Input injection, layered windows and menus.
#include <algorithm>

#include "desk/detail/display_model.h"
#include "desk/detail/queue.h"
#include "desk/detail/window_internals.h"
#include "desk/window/clock.h"
#include "desk/window/message.h"
#include "desk/window/thread.h"

namespace desk {
namespace detail {
namespace {

// Guards both choosers. It is held only to store or copy one, never while a chooser runs.
std::mutex g_chooserMutex;
MenuChooser g_chooser;
MenuChooser g_displayChooser;  // a display's menus, when no test decides

// One running popup menu. It lives on the stack of its TrackPopupMenuEx call, which takes it off
// t_menus before returning.
struct MenuSession {
  uint64_t id;
  bool ended = false;
  UINT_PTR chosen = 0;
};
// The menus running on this thread, innermost last; EndMenu acts on the last one.
thread_local std::vector<MenuSession*> t_menus;
// Each menu gets its own number, so a nested menu's loop does not mistake another menu's choose
// message for its own.
std::atomic<uint64_t> g_nextSession{1};

WPARAM mouseKeys() {
  WPARAM k = 0;
  if (GetKeyState(VK_LBUTTON) & 0x8000) k |= MK_LBUTTON;
  if (GetKeyState(VK_RBUTTON) & 0x8000) k |= MK_RBUTTON;
  if (GetKeyState(VK_MBUTTON) & 0x8000) k |= MK_MBUTTON;
  if (GetKeyState(VK_SHIFT) & 0x8000) k |= MK_SHIFT;
  if (GetKeyState(VK_CONTROL) & 0x8000) k |= MK_CONTROL;
  return k;
}

// Buttons 0, 1 and 2 are left, right and middle; numbers outside that range are clamped, so 7
// counts as middle.
UINT clientMouseMessage(const InputEvent& e) {
  if (e.kind == InputEvent::Kind::MouseMove) return WM_MOUSEMOVE;
  if (e.kind == InputEvent::Kind::Wheel) return WM_MOUSEWHEEL;
  static const UINT down[] = {WM_LBUTTONDOWN, WM_RBUTTONDOWN, WM_MBUTTONDOWN};
  static const UINT up[] = {WM_LBUTTONUP, WM_RBUTTONUP, WM_MBUTTONUP};
  int b = std::clamp(e.button, 0, 2);
  return e.down ? down[b] : up[b];
}

// The middle button and the wheel have no entry and give 0, on which injectMouse drops an event
// outside the client area.
UINT nonClientMessage(UINT client) {
  switch (client) {
    case WM_MOUSEMOVE: return WM_NCMOUSEMOVE;
    case WM_LBUTTONDOWN: return WM_NCLBUTTONDOWN;
    case WM_LBUTTONUP: return WM_NCLBUTTONUP;
    case WM_RBUTTONDOWN: return WM_NCRBUTTONDOWN;
    case WM_RBUTTONUP: return WM_NCRBUTTONUP;
    default: return 0;
  }
}

// A window takes no mouse input if it or any ancestor is disabled. A missing window also counts as
// disabled, so nothing is sent to it.
bool disabledChain(HWND hwnd) {
  std::lock_guard<std::mutex> guard(globals().m);
  auto w = findLocked(hwnd);
  while (w) {
    if (w->style & WS_DISABLED) return true;
    if (!w->parent) return false;
    w = findLocked(w->parent);
  }
  return true;
}

void emitInput(HWND target, UINT message, WPARAM wParam, LPARAM lParam) {
  if (!recorded()) return;
  WindowEvent e;
  e.kind = WindowEvent::Kind::Input;
  e.hwnd = target;
  e.threadId = threadOf(target);
  e.message = message;
  e.wParam = wParam;
  e.lParam = lParam;
  emit(std::move(e));
}

// A thread of 0 means there is no window to post to. The event is recorded before it is queued, so
// the record is made before the target thread can act on it.
bool post(HWND target, UINT message, WPARAM wParam, LPARAM lParam) {
  DWORD t = threadOf(target);
  if (!t) return false;
  MSG m;
  m.hwnd = target;
  m.message = message;
  m.wParam = wParam;
  m.lParam = lParam;
  emitInput(target, message, wParam, lParam);
  return postInput(t, m);
}

// Follows the platform's order: hooks, cursor and button state, target, activation, hit test, then
// the posted message. False means a hook swallowed the event or no window could take it.
bool injectMouse(const InputEvent& e) {
  UINT message = clientMouseMessage(e);
  MSLLHOOKSTRUCT data;
  data.pt = e.pt;
  // The wheel delta goes in the high word: 120 gives 0x00780000 and -120 gives 0xFF880000.
  data.mouseData = e.kind == InputEvent::Kind::Wheel
                       ? static_cast<DWORD>(static_cast<uint32_t>(e.wheelDelta) << 16)
                       : 0;
  data.time = GetTickCount();
  // Hooks run before any state changes, so a swallowed event leaves the cursor and button state as
  // they were.
  if (callLowLevelHooks(WH_MOUSE_LL, message, reinterpret_cast<LPARAM>(&data))) return false;
  HWND capture;
  {
    std::lock_guard<std::mutex> guard(globals().m);
    globals().cursor = e.pt;
    capture = globals().capture;
  }
  if (e.kind == InputEvent::Kind::MouseButton) {
    static const int vks[] = {VK_LBUTTON, VK_RBUTTON, VK_MBUTTON};
    // Done before mouseKeys is read below, which builds the message's key flags from the current
    // key state.
    setKeyDown(vks[std::clamp(e.button, 0, 2)], e.down);
  }
  HWND target = capture ? capture : WindowFromPoint(e.pt);
  if (!target) return false;
  // A window that holds the capture gets the mouse even when it is disabled.
  if (!capture && disabledChain(target)) return false;
  if (e.kind == InputEvent::Kind::MouseButton && e.down && !capture) {
    HWND root = GetAncestor(target, GA_ROOT);
    DWORD ex = static_cast<DWORD>(GetWindowLongPtr(root, GWL_EXSTYLE));
    // The click brings its top-level window forward before the hit test, so the window is already
    // in front when it is asked.
    if (root && GetForegroundWindow() != root && !(ex & WS_EX_NOACTIVATE))
      SetForegroundWindow(root);
  }
  // Under capture the window is not asked for a hit test and the event counts as client input.
  LRESULT hit = HTCLIENT;
  if (e.forceNonClient) {
    hit = e.hitTest;
  } else if (!capture) {
    hit = SendMessage(target, WM_NCHITTEST, 0, MAKELPARAM(e.pt.x, e.pt.y));
  }
  if (e.kind == InputEvent::Kind::Wheel) {
    // Wheel messages carry screen coordinates, unlike the client messages below, and go out
    // whatever the hit test said.
    return post(target, WM_MOUSEWHEEL, MAKEWPARAM(static_cast<int>(mouseKeys()), e.wheelDelta),
                MAKELPARAM(e.pt.x, e.pt.y));
  }
  if (hit == HTCLIENT || capture) {
    POINT c = e.pt;
    // Under capture the point may lie outside the window, so the client coordinates can be
    // negative.
    ScreenToClient(target, &c);
    // A negative keys value means the event names none, so the current key state is used.
    const WPARAM keys = e.keys >= 0 ? static_cast<WPARAM>(e.keys) : mouseKeys();
    return post(target, message, keys, MAKELPARAM(c.x, c.y));
  }
  UINT nc = nonClientMessage(message);
  if (!nc || hit == HTNOWHERE || hit == HTTRANSPARENT || hit == HTERROR) return false;
  return post(target, nc, static_cast<WPARAM>(hit), MAKELPARAM(e.pt.x, e.pt.y));
}

// Keys go to the focus window of the foreground window's thread, or to the foreground window
// itself when that thread has no focus. With no foreground window there is no target and the key
// is not posted.
HWND keyTarget() {
  std::lock_guard<std::mutex> guard(globals().m);
  HWND fg = globals().foreground;
  if (!fg) return nullptr;
  auto w = findLocked(fg);
  if (!w) return nullptr;
  auto it = globals().input.find(w->thread);
  if (it != globals().input.end() && it->second.focus) return it->second.focus;
  return fg;
}

bool injectKey(const InputEvent& e) {
  KBDLLHOOKSTRUCT data;
  data.vkCode = static_cast<DWORD>(e.vk);
  data.flags = e.down ? 0 : 0x80;
  data.time = GetTickCount();
  UINT message = e.down ? WM_KEYDOWN : WM_KEYUP;
  // Read before the key state changes, and Alt itself counts, so releasing Alt is still a system
  // key. With Alt down, F4 arrives as WM_SYSKEYDOWN, which DefWindowProc turns into a close.
  bool alt = (GetKeyState(VK_MENU) & 0x8000) != 0 || e.vk == VK_MENU;
  if (alt) message = e.down ? WM_SYSKEYDOWN : WM_SYSKEYUP;
  if (callLowLevelHooks(WH_KEYBOARD_LL, message, reinterpret_cast<LPARAM>(&data))) return false;
  setKeyDown(e.vk, e.down);
  HWND target = keyTarget();
  if (!target) return false;
  // The low part is a repeat count of 1. A release also sets the two top bits, for a key that was
  // down and is now going up, giving 0xC0000001; the Alt bit is added below.
  LPARAM lParam = 1 | (e.down ? 0 : static_cast<LPARAM>(0xC0000000u));
  if (alt) lParam |= 0x20000000;
  return post(target, message, static_cast<WPARAM>(e.vk), lParam);
}

}  // namespace

void setMenuChooser(MenuChooser chooser) {
  std::lock_guard<std::mutex> guard(g_chooserMutex);
  g_chooser = std::move(chooser);
}

}  // namespace detail

using namespace detail;

// Used only while no chooser is set through setMenuChooser.
void setDisplayMenuChooser(std::function<UINT_PTR(HMENU menu, HWND owner, POINT pt)> chooser) {
  std::lock_guard<std::mutex> guard(g_chooserMutex);
  g_displayChooser = std::move(chooser);
}

bool injectInput(const InputEvent& event) {
  switch (event.kind) {
    case InputEvent::Kind::MouseMove:
    case InputEvent::Kind::MouseButton:
    case InputEvent::Kind::Wheel: return injectMouse(event);
    case InputEvent::Kind::Key: return injectKey(event);
    case InputEvent::Kind::Char: {
      // Characters go straight to the focus window, past the hooks and without changing key state.
      HWND target = keyTarget();
      return target && post(target, WM_CHAR, event.ch, 1);
    }
  }
  return false;
}

// ---- layered windows ---------------------------------------------------------------------------

BOOL UpdateLayeredWindowFrame(HWND hwnd, const LayeredFrame& frame) {
  {
    auto [guard, w] = lockWindow(hwnd);
    if (!w) return 0;
    // The pixel count must match the size exactly: a 4x3 frame needs 12. A negative side counts as
    // 0, and the sides are widened before multiplying so the product does not overflow an int.
    if (!(w->exStyle & WS_EX_LAYERED) ||
        frame.pixels.size() != static_cast<size_t>(std::max(frame.width, 0)) *
                                   static_cast<size_t>(std::max(frame.height, 0))) {
      SetLastError(ERROR_INVALID_PARAMETER);
      return 0;
    }
    // A new read-only copy replaces the old one, so code still holding the earlier frame can go on
    // reading it unchanged.
    w->frame = std::make_shared<const LayeredFrame>(frame);
    w->alpha = frame.alpha;
  }
  emitChanged(hwnd, [](display::Driver& d, const WindowEvent& e) { d.layeredFrameChanged(*e.state); });
  return 1;
}

BOOL SetLayeredWindowAttributes(HWND hwnd, COLORREF key, BYTE alpha, DWORD flags) {
  {
    auto [guard, w] = lockWindow(hwnd);
    if (!w) return 0;
    if (!(w->exStyle & WS_EX_LAYERED)) {
      SetLastError(ERROR_INVALID_PARAMETER);
      return 0;
    }
    w->colorKey = key;
    // Without LWA_ALPHA the earlier alpha stays. The color key is stored either way, and the saved
    // flags tell which of the two applies.
    if (flags & LWA_ALPHA) w->alpha = alpha;
    w->layeredFlags = flags;
  }
  emitChanged(hwnd, [](display::Driver& d, const WindowEvent& e) { d.layeredFrameChanged(*e.state); });
  return 1;
}

BOOL GetLayeredWindowAttributes(HWND hwnd, COLORREF* key, BYTE* alpha, DWORD* flags) {
  std::lock_guard<std::mutex> guard(globals().m);
  auto w = findLocked(hwnd);
  if (!w || !(w->exStyle & WS_EX_LAYERED)) {
    // A missing window and a window without the layered style give different errors. Output
    // pointers may be null and are then skipped.
    SetLastError(w ? ERROR_INVALID_PARAMETER : ERROR_INVALID_WINDOW_HANDLE);
    return 0;
  }
  if (key) *key = w->colorKey;
  if (alpha) *alpha = w->alpha;
  if (flags) *flags = w->layeredFlags;
  return 1;
}

// Shows or hides at once, with no animation; the time is ignored. It fails if the window is
// already in the wanted state.
BOOL AnimateWindow(HWND hwnd, DWORD time, DWORD flags) {
  (void)time;
  if (!findWindow(hwnd)) return 0;
  bool visible = IsWindowVisible(hwnd) != 0;
  if (flags & AW_HIDE) {
    if (!visible) return 0;
    ShowWindow(hwnd, SW_HIDE);
  } else {
    if (visible) return 0;
    ShowWindow(hwnd, (flags & AW_ACTIVATE) ? SW_SHOW : SW_SHOWNA);
  }
  return 1;
}

// ---- menus -------------------------------------------------------------------------------------

namespace {
std::shared_ptr<Menu> findMenuLocked(HMENU menu) {
  auto it = globals().menus.find(reinterpret_cast<uintptr_t>(menu));
  return it == globals().menus.end() ? nullptr : it->second;
}

// Numbers go up by two and are not handed out again here, so the handle of a destroyed menu does
// not come to name a newer one. The caller holds the lock.
HMENU newMenuLocked(std::shared_ptr<Menu> m) {
  Globals& g = globals();
  uintptr_t id = g.nextMenu;
  g.nextMenu += 2;
  g.menus[id] = std::move(m);
  return reinterpret_cast<HMENU>(id);
}

// Clears the list first, so filling an existing menu again undoes the program's changes to it.
void fillSystemMenu(Menu& m) {
  m.items.clear();
  m.items.push_back(MenuItem{SC_RESTORE, MF_GRAYED, u"Restore"});
  m.items.push_back(MenuItem{SC_MOVE, 0, u"Move"});
  m.items.push_back(MenuItem{SC_SIZE, 0, u"Size"});
  m.items.push_back(MenuItem{SC_MINIMIZE, 0, u"Minimize"});
  m.items.push_back(MenuItem{SC_MAXIMIZE, 0, u"Maximize"});
  m.items.push_back(MenuItem{0, MF_SEPARATOR, u""});
  m.items.push_back(MenuItem{SC_CLOSE, 0, u"Close"});
}

// Finds an item by index or by id. Separators are skipped in an id search, as their id is not a
// command. The pointer goes into the item list, so it holds only under the lock and until the list
// changes.
MenuItem* itemLocked(Menu& m, UINT item, UINT flags) {
  if (flags & MF_BYPOSITION) return item < m.items.size() ? &m.items[item] : nullptr;
  for (MenuItem& i : m.items)
    if (!(i.state & MF_SEPARATOR) && i.id == item) return &i;
  return nullptr;
}
}  // namespace

// The menu is made the first time it is asked for and kept on the window. With revert set it gets
// its default items back and the result is null, as on the platform.
HMENU GetSystemMenu(HWND hwnd, BOOL revert) {
  HMENU out = nullptr;
  {
    auto [guard, w] = lockWindow(hwnd);
    if (!w) return nullptr;
    if (!(w->style & WS_SYSMENU)) return nullptr;
    std::shared_ptr<Menu> m = w->sysMenu ? findMenuLocked(w->sysMenu) : nullptr;
    if (!m) {
      m = std::make_shared<Menu>();
      m->system = true;
      m->owner = hwnd;
      fillSystemMenu(*m);
      w->sysMenu = newMenuLocked(m);
    } else if (revert) {
      fillSystemMenu(*m);
    }
    out = revert ? nullptr : w->sysMenu;
  }
  if (revert) emitChanged(hwnd, [](display::Driver& d, const WindowEvent& e) { d.decorationsChanged(*e.state); });
  return out;
}

HMENU CreatePopupMenu() {
  std::lock_guard<std::mutex> guard(globals().m);
  return newMenuLocked(std::make_shared<Menu>());
}

HMENU CreateMenu() { return CreatePopupMenu(); }

BOOL AppendMenu(HMENU menu, UINT flags, UINT_PTR id, const char16_t* text) {
  std::lock_guard<std::mutex> guard(globals().m);
  auto m = findMenuLocked(menu);
  if (!m) {
    SetLastError(ERROR_INVALID_MENU_HANDLE);
    return 0;
  }
  MenuItem item;
  item.id = id;
  // Only these bits are kept as state; other flags passed in are dropped.
  item.state = flags & (MF_GRAYED | MF_DISABLED | MF_CHECKED | MF_SEPARATOR | MF_POPUP);
  if (text && !(flags & MF_SEPARATOR)) item.text = text;
  m->items.push_back(item);
  return 1;
}

BOOL DestroyMenu(HMENU menu) {
  std::lock_guard<std::mutex> guard(globals().m);
  auto m = findMenuLocked(menu);
  // A system menu belongs to its window, which still holds the handle, so it cannot be destroyed
  // here.
  if (!m || m->system) {
    SetLastError(ERROR_INVALID_MENU_HANDLE);
    return 0;
  }
  globals().menus.erase(reinterpret_cast<uintptr_t>(menu));
  return 1;
}

DWORD EnableMenuItem(HMENU menu, UINT item, UINT flags) {
  HWND owner = nullptr;
  DWORD previous;
  {
    std::lock_guard<std::mutex> guard(globals().m);
    auto m = findMenuLocked(menu);
    if (!m) {
      SetLastError(ERROR_INVALID_MENU_HANDLE);
      return static_cast<DWORD>(-1);
    }
    MenuItem* i = itemLocked(*m, item, flags);
    if (!i) return static_cast<DWORD>(-1);
    previous = i->state & (MF_GRAYED | MF_DISABLED);
    // Both bits are cleared before the new ones are set, so flags with neither of them enable the
    // item.
    i->state = (i->state & ~(MF_GRAYED | MF_DISABLED)) | (flags & (MF_GRAYED | MF_DISABLED));
    if (m->system) owner = m->owner;
  }
  // A change to a system menu is reported as a change to its window's decorations. Other menus
  // have no owner set here and report nothing.
  if (owner) emitChanged(owner, [](display::Driver& d, const WindowEvent& e) { d.decorationsChanged(*e.state); });
  return previous;
}

DWORD CheckMenuItem(HMENU menu, UINT item, UINT flags) {
  std::lock_guard<std::mutex> guard(globals().m);
  auto m = findMenuLocked(menu);
  if (!m) return static_cast<DWORD>(-1);
  MenuItem* i = itemLocked(*m, item, flags);
  if (!i) return static_cast<DWORD>(-1);
  DWORD previous = i->state & MF_CHECKED;
  i->state = (i->state & ~MF_CHECKED) | (flags & MF_CHECKED);
  return previous;
}

UINT GetMenuState(HMENU menu, UINT item, UINT flags) {
  std::lock_guard<std::mutex> guard(globals().m);
  auto m = findMenuLocked(menu);
  if (!m) {
    SetLastError(ERROR_INVALID_MENU_HANDLE);
    return 0xFFFFFFFF;
  }
  MenuItem* i = itemLocked(*m, item, flags);
  // A missing item gives all bits set, since 0 is a valid state: enabled and unchecked.
  return i ? i->state : 0xFFFFFFFF;
}

int GetMenuItemCount(HMENU menu) {
  std::lock_guard<std::mutex> guard(globals().m);
  auto m = findMenuLocked(menu);
  if (!m) {
    SetLastError(ERROR_INVALID_MENU_HANDLE);
    return -1;
  }
  return static_cast<int>(m->items.size());
}

// Windows keep no menu bar here, so the answer is null even after SetMenu, which only checks the
// window handle.
HMENU GetMenu(HWND hwnd) {
  findWindow(hwnd);  // the last error when the handle names no window
  return nullptr;
}

BOOL SetMenu(HWND hwnd, HMENU menu) {
  (void)menu;
  if (!findWindow(hwnd)) return 0;
  return 1;
}

BOOL DrawMenuBar(HWND hwnd) {
  if (!findWindow(hwnd)) return 0;
  return 1;
}

// Runs a message loop of its own until an item is chosen, EndMenu is called or the thread is told
// to quit. Other windows of the thread keep getting their messages meanwhile.
BOOL TrackPopupMenuEx(HMENU menu, UINT flags, int x, int y, HWND hwnd, const TPMPARAMS* params) {
  (void)params;
  {
    std::lock_guard<std::mutex> guard(globals().m);
    if (!findMenuLocked(menu)) {
      SetLastError(ERROR_INVALID_MENU_HANDLE);
      return 0;
    }
  }
  if (!findWindow(hwnd)) return 0;
  static const UINT kChoose = RegisterWindowMessage("desk.popup-menu.choose");
  bool notify = !(flags & TPM_NONOTIFY);
  if (notify) {
    SendMessage(hwnd, WM_ENTERMENULOOP, 1, 0);
    SendMessage(hwnd, WM_INITMENUPOPUP, reinterpret_cast<WPARAM>(menu), 0);
  }
  MenuSession session;
  session.id = g_nextSession.fetch_add(1);
  t_menus.push_back(&session);
  // The choice is asked for by a posted message, so it is made inside the loop, once that message
  // comes off the queue.
  PostThreadMessage(GetCurrentThreadId(), kChoose, 0, static_cast<LPARAM>(session.id));
  MSG msg;
  while (!session.ended) {
    if (!PeekMessage(&msg, nullptr, 0, 0, PM_REMOVE)) {
      WaitMessage();
      continue;
    }
    if (msg.message == WM_QUIT) {
      // This loop has taken the quit message off the queue, so it is posted again for the outer
      // loop to end as well.
      PostQuitMessage(static_cast<int>(msg.wParam));
      session.ended = true;
      session.chosen = 0;
      break;
    }
    if (msg.message == kChoose && msg.hwnd == nullptr &&
        static_cast<uint64_t>(msg.lParam) == session.id) {
      MenuChooser chooser;
      {
        std::lock_guard<std::mutex> guard(g_chooserMutex);
        // Copied under the mutex and called after its release, so a chooser that takes long or
        // sets another chooser does not block.
        chooser = g_chooser ? g_chooser : g_displayChooser;
      }
      UINT_PTR chosen = chooser ? chooser(menu, hwnd, POINT{x, y}) : 0;
      // The chooser may have called EndMenu, and then its answer is ignored and nothing is chosen.
      if (!session.ended) {
        // Only an enabled item of the menu can be chosen.
        std::lock_guard<std::mutex> guard(globals().m);
        // Looked up again because the menu may have been destroyed or changed while the chooser
        // ran; a missing menu, or an id it does not hold, means no choice.
        auto m = findMenuLocked(menu);
        MenuItem* item = m && chosen ? itemLocked(*m, static_cast<UINT>(chosen), MF_BYCOMMAND)
                                     : nullptr;
        session.chosen = item && !(item->state & (MF_GRAYED | MF_DISABLED)) ? chosen : 0;
        session.ended = true;
      }
      continue;
    }
    TranslateMessage(&msg);
    DispatchMessage(&msg);
  }
  // The list holds a pointer to this stack object, so it must go before the return. It also goes
  // before the closing messages, so an EndMenu called from their handlers does not reach this
  // session.
  t_menus.erase(std::remove(t_menus.begin(), t_menus.end(), &session), t_menus.end());
  if (notify && IsWindow(hwnd)) {
    SendMessage(hwnd, WM_UNINITMENUPOPUP, reinterpret_cast<WPARAM>(menu), 0);
    SendMessage(hwnd, WM_EXITMENULOOP, 1, 0);
  }
  // With TPM_RETURNCMD the id itself is the result and no WM_COMMAND is sent. Otherwise the
  // command is posted, so the window handles it after this call returns.
  if (flags & TPM_RETURNCMD) return static_cast<BOOL>(session.chosen);
  if (session.chosen && notify && IsWindow(hwnd))
    PostMessage(hwnd, WM_COMMAND, session.chosen, 0);
  return session.chosen ? 1 : 0;
}

BOOL TrackPopupMenu(HMENU menu, UINT flags, int x, int y, int reserved, HWND hwnd,
                    const RECT* rect) {
  (void)reserved;
  (void)rect;
  return TrackPopupMenuEx(menu, flags, x, y, hwnd, nullptr);
}

// Only sets a flag on this thread's innermost menu. Its loop ends when control comes back to it,
// so a handler that calls this still runs to its end.
BOOL EndMenu() {
  if (t_menus.empty()) return 0;
  MenuSession* s = t_menus.back();
  s->chosen = 0;
  s->ended = true;
  return 1;
}

}  // namespace desk
