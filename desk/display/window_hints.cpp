#include "desk/display/window_hints.h"

#include "desk/display/fullscreen.h"
#include "desk/display/program_icon.h"
#include "desk/gfx/bitmap.h"
#include "desk/window/attributes.h"
#include "desk/window/icons.h"

namespace desk::display {

WindowAbilities abilitiesOf(const WindowSnapshot& s) {
  WindowAbilities a;
  a.enabled = s.enabled;
  a.resizable = (s.style & WS_THICKFRAME) != 0;
  a.minimizable = (s.style & WS_MINIMIZEBOX) != 0;
  a.maximizable = (s.style & WS_MAXIMIZEBOX) != 0;
  auto close = s.systemMenu.find(static_cast<UINT>(SC_CLOSE));
  a.closable = close == s.systemMenu.end() || (close->second & (MF_GRAYED | MF_DISABLED)) == 0;
  // No caption, or a client area over the whole window (a window without title bar draws its own).
  a.frameless = (s.style & WS_CAPTION) != WS_CAPTION ||
                (s.client.left == s.window.left && s.client.top == s.window.top &&
                 s.client.right == s.window.right && s.client.bottom == s.window.bottom &&
                 s.window.right > s.window.left);
  return a;
}

unsigned long motifFunctionsFor(const WindowAbilities& a, bool minimized, bool maximized) {
  unsigned long f = X11Connection::kMotifMove;
  if (a.resizable || maximized) f |= X11Connection::kMotifResize;
  if (a.minimizable || minimized) f |= X11Connection::kMotifMinimize;
  if (a.maximizable || maximized) f |= X11Connection::kMotifMaximize;
  if (a.closable) f |= X11Connection::kMotifClose;
  return f;
}

std::vector<uint32_t> iconEntries(HICON big, HICON small) {
  std::vector<uint32_t> out;
  auto add = [&](HICON icon) {
    const gfx::Bitmap* b = icon ? iconBitmap(icon) : nullptr;
    if (!b || b->empty() || b->width() <= 0 || b->height() <= 0) return;
    out.push_back(static_cast<uint32_t>(b->width()));
    out.push_back(static_cast<uint32_t>(b->height()));
    for (gfx::Argb p : b->pixels()) out.push_back(static_cast<uint32_t>(p));
  };
  add(big);
  if (small != big) add(small);
  return out;
}

bool WindowHints::show(HWND hwnd, XWindowId xid, web::AppWindow* window, XWindowId active) {
  // The window's role, asked of the program until it names one (without a lock held: the program
  // looks up its own windows).
  std::function<std::string(HWND)> roleOf;
  {
    std::lock_guard lock(mutex_);
    if (windows_[hwnd].role.empty()) roleOf = roleOf_;
  }
  const std::string role = roleOf ? roleOf(hwnd) : std::string();
  bool inputBack = false;
  const bool sizingBorder = apply(hwnd, xid, window, active, role, inputBack);
  if (inputBack) {
    std::function<void(HWND)> told;
    {
      std::lock_guard lock(mutex_);
      told = inputBack_;
    }
    if (told) told(hwnd);
  }
  return sizingBorder;
}

bool WindowHints::apply(HWND hwnd, XWindowId xid, web::AppWindow* window, XWindowId active, const std::string& role,
                        bool& inputBack) {
  // The window is read with the lock held: the display's thread and the program's both bring a
  // window here, and a reading taken before the other's change would be sent after it (a page
  // left without input under a window enabled again, until something else changed).
  std::lock_guard lock(mutex_);
  auto s = windowSnapshot(hwnd);
  if (!s) return false;
  const WindowAbilities a = abilitiesOf(*s);
  const bool minimized = !s->visible || s->iconic;
  // A full-screen window is sized by the window manager, as a maximised one is.
  const bool maximized = s->zoomed || fullScreenShape(*s);
  const WindowAttributes attributes = windowAttributes(hwnd);
  auto dwm = [&](DWORD which) {
    auto it = attributes.dwm.find(which);
    return it != attributes.dwm.end() && it->second != 0;
  };
  const bool dark = dwm(DWMWA_USE_IMMERSIVE_DARK_MODE) || dwm(DWMWA_USE_IMMERSIVE_DARK_MODE_OLD);

  Shown& w = windows_[hwnd];
  if (w.role.empty()) w.role = role;
  // The page first: it needs no X window.
  if (window && (!w.haveInput || w.input != a.enabled)) {
    inputBack = w.haveInput && a.enabled;
    window->setInputEnabled(a.enabled);
    w.haveInput = true;
    w.input = a.enabled;
  }
  const bool sizingBorder = a.frameless && a.resizable && !minimized && !maximized;
  if (!xid || x_->lost()) return sizingBorder;
  if (w.xid != xid) {
    // Another browser window: everything goes again.
    Shown fresh;
    fresh.haveInput = w.haveInput;
    fresh.input = w.input;
    fresh.below = w.below;
    fresh.role = w.role;
    fresh.flashCalls = attributes.flashCalls;
    w = fresh;
    w.xid = xid;
  }

  const unsigned long functions = motifFunctionsFor(a, minimized, maximized);
  if (!w.haveMotif || w.frameless != a.frameless || w.functions != functions) {
    x_->setMotifHints(xid, a.frameless, functions);
    w.haveMotif = true;
    w.frameless = a.frameless;
    w.functions = functions;
  }

  // A window without sizing border keeps its size: the browser writes its own size hints on
  // every change of its bounds, so they are looked at each time.
  int fixedW = 0, fixedH = 0;
  if (!a.resizable && !minimized && !maximized) {
    fixedW = s->window.right - s->window.left;
    fixedH = s->window.bottom - s->window.top;
    if (fixedW <= 0 || fixedH <= 0) fixedW = fixedH = 0;
  }
  if (fixedW != w.fixedWidth || fixedH != w.fixedHeight || (fixedW > 0 && !x_->hasFixedSize(xid, fixedW, fixedH))) {
    if (fixedW > 0 || w.fixedWidth > 0) x_->setFixedSize(xid, fixedW, fixedH);
    w.fixedWidth = fixedW;
    w.fixedHeight = fixedH;
  }

  // The browser writes its page's icon over the window's: the window's own icons win.
  bool iconsRewritten = false;
  if (w.haveIcons && w.iconItems > 0) {
    unsigned long width = 0, height = 0, items = 0;
    iconsRewritten = x_->iconShape(xid, width, height, items) &&
                     (width != w.iconWidth || height != w.iconHeight || items != w.iconItems);
  }
  if (!w.haveIcons || iconsRewritten || w.bigIcon != s->bigIcon || w.smallIcon != s->smallIcon) {
    std::vector<uint32_t> icons = iconEntries(s->bigIcon, s->smallIcon);
    // A window without icons of its own carries the program's; without those either, it keeps
    // what the browser gave it.
    if (icons.empty()) icons = programIconEntries();
    if (!icons.empty() || w.haveIcons) x_->setIcons(xid, icons);
    w.haveIcons = true;
    w.bigIcon = s->bigIcon;
    w.smallIcon = s->smallIcon;
    w.iconItems = icons.size();
    w.iconWidth = icons.empty() ? 0 : icons[0];
    w.iconHeight = icons.empty() ? 0 : icons[1];
  }

  if (!w.haveBelow || w.belowShown != w.below) {
    if (w.below || w.haveBelow) x_->setState(xid, "_NET_WM_STATE_BELOW", w.below);
    w.haveBelow = true;
    w.belowShown = w.below;
  }

  if (!w.haveDark || w.dark != dark) {
    if (dark || w.haveDark) x_->setThemeVariant(xid, dark ? "dark" : "");
    w.haveDark = true;
    w.dark = dark;
  }

  // The browser names its app windows' role itself ("pop-up"), at times again: the program's
  // name for the window wins.
  if (!w.role.empty() && x_->role(xid) != w.role) x_->setRole(xid, w.role);

  // Attention: asked for by a flash, it lasts until the window is activated (from not being
  // active) or the flash is stopped.
  const bool isActive = active != 0 && active == xid;
  bool wantUrgent = w.urgent;
  if (attributes.flashCalls != w.flashCalls) {
    w.flashCalls = attributes.flashCalls;
    wantUrgent = attributes.flash.has_value();
  } else if (!attributes.flash.has_value()) {
    wantUrgent = false;
  }
  if (isActive && !w.wasActive) wantUrgent = false;
  w.wasActive = isActive;
  if (wantUrgent != w.urgent) {
    x_->setUrgent(xid, wantUrgent);
    x_->setState(xid, "_NET_WM_STATE_DEMANDS_ATTENTION", wantUrgent);
    w.urgent = wantUrgent;
  }
  return sizingBorder;
}

void WindowHints::placedInZOrder(HWND hwnd, HWND insertAfter) {
  std::lock_guard lock(mutex_);
  Shown& w = windows_[hwnd];
  if (insertAfter == HWND_BOTTOM) w.below = true;
  else if (insertAfter == HWND_TOP || insertAfter == HWND_TOPMOST) w.below = false;
}

void WindowHints::setRoles(std::function<std::string(HWND)> roleOf) {
  std::lock_guard lock(mutex_);
  roleOf_ = std::move(roleOf);
}

void WindowHints::whenInputBack(std::function<void(HWND)> told) {
  std::lock_guard lock(mutex_);
  inputBack_ = std::move(told);
}

void WindowHints::forget(HWND hwnd) {
  std::lock_guard lock(mutex_);
  windows_.erase(hwnd);
}

}  // namespace desk::display
