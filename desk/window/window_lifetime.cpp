// Windows made and destroyed: the creation sequence, destruction (owned windows, children),
// and the windows that go with a thread when it ends.
#include <algorithm>

#include "desk/detail/queue.h"
#include "desk/detail/window_internals.h"
#include "desk/window/display_driver.h"
#include "desk/window/message.h"
#include "desk/window/thread.h"
#include "desk/window/window_parts.h"

namespace desk {
namespace detail {

namespace {

// Removes a window from the table and every list, with no messages (its thread is gone, or its
// WM_NCDESTROY has been sent). Returns the last snapshot when observed.
std::shared_ptr<WindowSnapshot> unlinkLocked(const std::shared_ptr<Win>& w) {
  Globals& g = globals();
  std::shared_ptr<WindowSnapshot> last = observed() ? snapshotLocked(*w) : nullptr;
  removeFromZLocked(w->hwnd);
  if (w->parent) {
    if (auto p = findLocked(w->parent)) {
      auto& c = p->children;
      c.erase(std::remove(c.begin(), c.end(), w->hwnd), c.end());
    }
  }
  dropWindowInputLocked(w->hwnd);
  if (w->sysMenu) g.menus.erase(reinterpret_cast<uintptr_t>(w->sysMenu));
  g.windows.erase(reinterpret_cast<uintptr_t>(w->hwnd));
  return last;
}

void emitDestroyed(HWND hwnd, DWORD thread, std::shared_ptr<WindowSnapshot> last) {
  if (!observed()) return;
  WindowEvent e;
  e.kind = WindowEvent::Kind::Destroyed;
  e.hwnd = hwnd;
  e.threadId = thread;
  e.state = std::move(last);
  emit(std::move(e), [](display::Driver& d, const WindowEvent& e) {
    if (e.state) d.destroyed(*e.state);
  });
}

}  // namespace

void endThreadWindows(DWORD threadId) {
  std::vector<std::pair<HWND, std::shared_ptr<WindowSnapshot>>> gone;
  std::vector<std::pair<HWND, DWORD>> others;
  {
    Globals& g = globals();
    std::lock_guard<std::mutex> guard(g.m);
    // The thread's windows, and their children wherever those were made.
    std::vector<std::shared_ptr<Win>> mine;
    for (auto& [id, w] : g.windows)
      if (w->thread == threadId) mine.push_back(w);
    for (size_t i = 0; i < mine.size(); ++i) {
      for (HWND c : mine[i]->children) {
        auto cw = findLocked(c);
        if (cw && cw->thread != threadId) mine.push_back(cw);
      }
    }
    for (auto it = mine.rbegin(); it != mine.rend(); ++it) {
      others.emplace_back((*it)->hwnd, (*it)->thread);
      gone.emplace_back((*it)->hwnd, unlinkLocked(*it));
    }
    g.input.erase(threadId);
  }
  for (auto& [hwnd, thread] : others)
    if (thread != threadId) purgeWindow(thread, hwnd);
  for (auto& [hwnd, last] : gone) emitDestroyed(hwnd, threadId, last);
  if (!gone.empty()) emitZOrder();
}

namespace {

// Sends WM_DESTROY to the window and then its children, depth first.
void sendDestroy(HWND hwnd) {
  send(hwnd, WM_DESTROY, 0, 0);
  std::vector<HWND> children;
  if (auto w = find(hwnd)) children = w->children;
  for (HWND c : children) sendDestroy(c);
}

// Sends WM_NCDESTROY to the children first, then the window, and unlinks each.
void sendNcDestroy(HWND hwnd) {
  std::vector<HWND> children;
  if (auto w = find(hwnd)) children = w->children;
  for (HWND c : children) sendNcDestroy(c);
  DWORD thread = threadOf(hwnd);
  if (!thread) return;
  send(hwnd, WM_NCDESTROY, 0, 0);
  std::shared_ptr<WindowSnapshot> last;
  {
    Globals& g = globals();
    std::lock_guard<std::mutex> guard(g.m);
    auto w = findLocked(hwnd);
    if (!w) return;
    last = unlinkLocked(w);
  }
  purgeWindow(thread, hwnd);
  emitDestroyed(hwnd, thread, last);
}

// What one CreateWindowEx call asks for, and the window it makes.
struct Creation {
  DWORD exStyle;
  const char16_t* className;
  const char16_t* windowName;
  DWORD style;
  int x, y, width, height;
  HWND parent;
  HMENU menu;
  HINSTANCE instance;
  void* param;
  bool messageOnly;
  bool child;
  std::shared_ptr<Win> w;
};

// The window a new window hangs from, under the lock: its parent for a child, else the top-level
// window that owns it (none for an unowned or message-only window). False, with the last error,
// when the window cannot be made under it.
bool findParentLocked(const Creation& c, std::shared_ptr<Win>& p) {
  if (c.parent && !c.messageOnly) {
    p = findLocked(c.parent);
    if (!p) {
      SetLastError(ERROR_INVALID_WINDOW_HANDLE);
      return false;
    }
  }
  if (c.child && !p) {
    SetLastError(ERROR_TLW_WITH_WSCHILD);
    return false;
  }
  if (!c.child && p) {
    // The owner of a top-level window is always a top-level window.
    while (p->parent) p = findLocked(p->parent);
  }
  return true;
}

// The new window's rectangle in screen coordinates, under the lock. CW_USEDEFAULT cascades
// top-level windows over the primary work area; a child's is in its parent's client area.
RECT initialRectLocked(const Creation& c, const std::shared_ptr<Win>& p) {
  Globals& g = globals();
  const Monitor* prim = primaryLocked();
  RECT work = prim ? prim->work : RECT{0, 0, 1920, 1040};
  int x = c.x, y = c.y, cx = c.width, cy = c.height;
  if (c.child) {
    if (x == CW_USEDEFAULT) x = y = 0;
    if (c.width == CW_USEDEFAULT) cx = cy = 0;
  } else {
    if (x == CW_USEDEFAULT) {
      int step = 26 * (g.cascade++ % 8);
      x = work.left + step;
      y = work.top + step;
    }
    if (c.width == CW_USEDEFAULT) {
      cx = (work.right - work.left) * 3 / 4;
      cy = (work.bottom - work.top) * 3 / 4;
    }
  }
  cx = std::max(cx, 0);
  cy = std::max(cy, 0);
  POINT origin{0, 0};
  if (c.child) origin = POINT{p->client.left, p->client.top};
  return RECT{origin.x + x, origin.y + y, origin.x + x + cx, origin.y + y + cy};
}

// Puts the window in the table, among its parent's children or at the top of its band.
void insertLocked(const Creation& c, const std::shared_ptr<Win>& p) {
  Globals& g = globals();
  g.windows[reinterpret_cast<uintptr_t>(c.w->hwnd)] = c.w;
  if (c.child) {
    p->children.insert(p->children.begin(), c.w->hwnd);
  } else if (!c.messageOnly) {
    auto pos = g.top.begin();
    if (!(c.exStyle & WS_EX_TOPMOST)) {
      while (pos != g.top.end()) {
        auto o = findLocked(*pos);
        if (!o || !(o->exStyle & WS_EX_TOPMOST)) break;
        ++pos;
      }
    }
    g.top.insert(pos, c.w->hwnd);
  }
}

// Makes the window's record of the class asked for and lists it; a top-level window that is no
// popup gets a caption. False, with the last error, when the window cannot be made.
bool makeRecord(Creation& c) {
  Globals& g = globals();
  std::lock_guard<std::mutex> guard(g.m);
  auto cls = findClassLocked(c.className);
  if (!cls) {
    SetLastError(ERROR_CANNOT_FIND_WND_CLASS);
    return false;
  }
  std::shared_ptr<Win> p;
  if (!findParentLocked(c, p)) return false;
  Win& w = *c.w;
  // The desktop's own handle is never a window's: a walk up the windows ends at it.
  if (reinterpret_cast<HWND>(g.nextHandle) == GetDesktopWindow()) g.nextHandle += 2;
  w.hwnd = reinterpret_cast<HWND>(g.nextHandle);
  g.nextHandle += 2;
  w.thread = GetCurrentThreadId();
  w.cls = cls;
  w.proc = cls->wc.lpfnWndProc;
  w.instance = c.instance;
  w.extra.assign(static_cast<size_t>(cls->wc.cbWndExtra), 0);
  w.messageOnly = c.messageOnly;
  if (!c.child && !c.messageOnly && !(c.style & WS_POPUP))
    c.style |= WS_CAPTION | WS_CLIPSIBLINGS;
  if (c.child) {
    w.parent = p->hwnd;
    w.id = reinterpret_cast<LONG_PTR>(c.menu);
  } else if (p) {
    w.owner = p->hwnd;
  }
  // Shown, minimised and maximised come from the show sequence at the end (showAsCreated).
  w.style = c.style & ~(WS_VISIBLE | WS_MINIMIZE | WS_MAXIMIZE);
  w.exStyle = c.exStyle;
  if ((c.style & WS_CAPTION) == WS_CAPTION || (c.exStyle & WS_EX_DLGMODALFRAME) ||
      (c.style & WS_THICKFRAME))
    w.exStyle |= WS_EX_WINDOWEDGE;
  w.rc = initialRectLocked(c, p);
  w.client = w.rc;
  w.restore = w.rc;
  const Monitor* mon = monitorForRectLocked(w.rc, MONITOR_DEFAULTTONEAREST);
  w.dpi = c.child ? p->dpi : (mon ? mon->dpi : 96);
  insertLocked(c, p);
  return true;
}

// Tells the recorder and the display of the new window.
void announceCreated(const Creation& c) {
  if (!observed()) return;
  WindowEvent e;
  e.kind = WindowEvent::Kind::Created;
  e.hwnd = c.w->hwnd;
  e.threadId = c.w->thread;
  {
    std::lock_guard<std::mutex> guard(globals().m);
    e.state = snapshotLocked(*c.w);
  }
  emit(std::move(e), [](display::Driver& d, const WindowEvent& e) { d.created(*e.state); });
  if (!c.child && !c.messageOnly) emitZOrder();
}

CREATESTRUCT createStructOf(const Creation& c) {
  CREATESTRUCT cs;
  cs.lpCreateParams = c.param;
  cs.hInstance = c.instance;
  cs.hMenu = c.menu;
  cs.hwndParent = c.messageOnly ? HWND_MESSAGE : c.parent;
  cs.x = c.w->rc.left;
  cs.y = c.w->rc.top;
  cs.cx = c.w->rc.right - c.w->rc.left;
  cs.cy = c.w->rc.bottom - c.w->rc.top;
  cs.style = static_cast<int32_t>(c.style);
  cs.lpszName = c.windowName;
  cs.lpszClass = c.className;
  cs.dwExStyle = c.exStyle;
  return cs;
}

// A top-level window is no larger than its procedure's WM_GETMINMAXINFO allows.
void fitTrackLimits(HWND hwnd, CREATESTRUCT& cs) {
  MINMAXINFO mmi = minMaxInfo(hwnd);
  std::lock_guard<std::mutex> guard(globals().m);
  if (auto cur = findLocked(hwnd)) {
    int cw = std::clamp<int>(cur->rc.right - cur->rc.left, 0, mmi.ptMaxTrackSize.x);
    int ch = std::clamp<int>(cur->rc.bottom - cur->rc.top, 0, mmi.ptMaxTrackSize.y);
    cur->rc.right = cur->rc.left + cw;
    cur->rc.bottom = cur->rc.top + ch;
    cs.cx = cw;
    cs.cy = ch;
  }
}

// The origin of the parent's client area in screen coordinates (0, 0 for a top-level window),
// under the lock.
POINT parentClientOriginLocked(const Win& w) {
  if (w.parent)
    if (auto p = findLocked(w.parent)) return POINT{p->client.left, p->client.top};
  return POINT{0, 0};
}

// The client area from WM_NCCALCSIZE, in the parent's client coordinates. False when the window
// went meanwhile.
bool calculateClient(HWND hwnd) {
  Globals& g = globals();
  RECT r;
  POINT origin;
  {
    std::lock_guard<std::mutex> guard(g.m);
    auto cur = findLocked(hwnd);
    if (!cur) return false;
    origin = parentClientOriginLocked(*cur);
    r = cur->rc;
  }
  RECT rel{r.left - origin.x, r.top - origin.y, r.right - origin.x, r.bottom - origin.y};
  send(hwnd, WM_NCCALCSIZE, 0, reinterpret_cast<LPARAM>(&rel));
  std::lock_guard<std::mutex> guard(g.m);
  if (auto cur = findLocked(hwnd))
    cur->client = RECT{rel.left + origin.x, rel.top + origin.y, rel.right + origin.x,
                       rel.bottom + origin.y};
  return true;
}

// The display places the window; its procedure hears its first size and place. False when the
// window went meanwhile.
bool sendFirstSizeAndMove(HWND hwnd) {
  RECT client;
  POINT origin;
  {
    std::lock_guard<std::mutex> guard(globals().m);
    auto cur = findLocked(hwnd);
    if (!cur) return false;
    client = cur->client;
    origin = parentClientOriginLocked(*cur);
  }
  emitChanged(hwnd, [](display::Driver& d, const WindowEvent& e) {
    d.positionChanged(*e.state, e.state->window, e.state->window);
  });
  send(hwnd, WM_SIZE, SIZE_RESTORED,
       MAKELPARAM(client.right - client.left, client.bottom - client.top));
  send(hwnd, WM_MOVE, 0, MAKELPARAM(client.left - origin.x, client.top - origin.y));
  return true;
}

// A window whose procedure refused its creation goes again: destroyed after WM_CREATE, only
// unlinked after WM_NCCREATE.
HWND failCreation(HWND hwnd, bool created) {
  if (!IsWindow(hwnd)) return nullptr;
  if (created) DestroyWindow(hwnd);
  else sendNcDestroy(hwnd);
  emitZOrder();
  SetLastError(ERROR_INVALID_PARAMETER);
  return nullptr;
}

// The show state the style asks for: maximised, minimised or shown, hidden again without
// WS_VISIBLE.
void showAsCreated(HWND hwnd, DWORD style) {
  if (style & WS_MAXIMIZE) {
    ShowWindow(hwnd, (style & WS_VISIBLE) ? SW_SHOWMAXIMIZED : SW_MAXIMIZE);
    if (!(style & WS_VISIBLE)) ShowWindow(hwnd, SW_HIDE);
  } else if (style & WS_MINIMIZE) {
    ShowWindow(hwnd, SW_SHOWMINNOACTIVE);
    if (!(style & WS_VISIBLE)) ShowWindow(hwnd, SW_HIDE);
  } else if (style & WS_VISIBLE) {
    ShowWindow(hwnd, SW_SHOW);
  }
}

}  // namespace

}  // namespace detail

using namespace detail;

// ---- creation and destruction ------------------------------------------------------------------

// The creation sequence: the record, WM_GETMINMAXINFO (top-level windows), WM_NCCREATE,
// WM_NCCALCSIZE, WM_CREATE, WM_SIZE and WM_MOVE, the parent's WM_PARENTNOTIFY (children), then
// the show state the style asks for. A procedure may destroy the window at any step: the call
// then returns null.
HWND CreateWindowEx(DWORD exStyle, const char16_t* className, const char16_t* windowName,
                    DWORD style, int x, int y, int width, int height, HWND parent, HMENU menu,
                    HINSTANCE instance, void* param) {
  ensureQueue();
  const bool messageOnly = parent == HWND_MESSAGE;
  Creation c{.exStyle = exStyle,
             .className = className,
             .windowName = windowName,
             .style = style,
             .x = x,
             .y = y,
             .width = width,
             .height = height,
             .parent = parent,
             .menu = menu,
             .instance = instance,
             .param = param,
             .messageOnly = messageOnly,
             .child = (style & WS_CHILD) != 0 && !messageOnly,
             .w = std::make_shared<Win>()};
  if (!makeRecord(c)) return nullptr;
  const HWND hwnd = c.w->hwnd;
  announceCreated(c);
  CREATESTRUCT cs = createStructOf(c);
  if (!c.child && !c.messageOnly) fitTrackLimits(hwnd, cs);
  c.w->created = true;
  if (!send(hwnd, WM_NCCREATE, 0, reinterpret_cast<LPARAM>(&cs))) return failCreation(hwnd, false);
  if (!IsWindow(hwnd) || !calculateClient(hwnd)) return nullptr;
  if (send(hwnd, WM_CREATE, 0, reinterpret_cast<LPARAM>(&cs)) == -1)
    return failCreation(hwnd, true);
  if (!IsWindow(hwnd) || !sendFirstSizeAndMove(hwnd)) return nullptr;
  if (c.child && !(exStyle & WS_EX_NOPARENTNOTIFY) && IsWindow(hwnd)) {
    send(parent, WM_PARENTNOTIFY, MAKEWPARAM(WM_CREATE, static_cast<int>(c.w->id)),
         reinterpret_cast<LPARAM>(hwnd));
  }
  if (!IsWindow(hwnd)) return nullptr;
  showAsCreated(hwnd, c.style);
  return IsWindow(hwnd) ? hwnd : nullptr;
}

BOOL DestroyWindow(HWND hwnd) {
  Globals& g = globals();
  std::vector<HWND> owned;
  HWND parent = nullptr;
  LONG_PTR id = 0;
  bool notifyParent = false;
  {
    auto [guard, w] = lockWindow(hwnd);
    if (!w) return 0;
    if (w->thread != GetCurrentThreadId()) {
      SetLastError(ERROR_ACCESS_DENIED);
      return 0;
    }
    if (w->destroying) return 1;  // already on its way
    w->destroying = true;
    for (auto& [key, o] : g.windows)
      if (o->owner == hwnd && !o->destroying) owned.push_back(o->hwnd);
    parent = w->parent;
    id = w->id;
    notifyParent = parent && !(w->exStyle & WS_EX_NOPARENTNOTIFY);
  }
  if (notifyParent) send(parent, WM_PARENTNOTIFY, MAKEWPARAM(WM_DESTROY, static_cast<int>(id)),
                         reinterpret_cast<LPARAM>(hwnd));
  // Owned windows go first; one of another thread is destroyed on its own thread.
  for (HWND o : owned) {
    DWORD t = threadOf(o);
    if (t == GetCurrentThreadId()) {
      DestroyWindow(o);
    } else if (t) {
      runOnOwner(o, [o] { return static_cast<LRESULT>(DestroyWindow(o)); }, nullptr);
    }
  }
  // Hidden, and no longer active, focused or captured.
  bool wasVisible = false;
  {
    std::lock_guard<std::mutex> guard(g.m);
    if (auto w = findLocked(hwnd)) {
      wasVisible = (w->style & WS_VISIBLE) != 0;
      w->style &= ~WS_VISIBLE;
    }
  }
  if (wasVisible) emitChanged(hwnd, [](display::Driver& d, const WindowEvent& e) { d.shown(*e.state, false); });
  HWND nextActive = nullptr;
  bool wasActive = false;
  {
    std::lock_guard<std::mutex> guard(g.m);
    ThreadInput& in = g.input[GetCurrentThreadId()];
    wasActive = in.active == hwnd;
    if (wasActive) {
      in.active = nullptr;
      // The owner, else the next visible top-level window of this thread, takes over.
      auto w = findLocked(hwnd);
      HWND owner = w ? w->owner : nullptr;
      auto o = owner ? findLocked(owner) : nullptr;
      if (o && (o->style & WS_VISIBLE) && !o->destroying) {
        nextActive = owner;
      } else {
        for (HWND t : g.top) {
          auto c = findLocked(t);
          if (c && c->hwnd != hwnd && !c->destroying && (c->style & WS_VISIBLE) &&
              !(c->style & WS_DISABLED) && c->thread == GetCurrentThreadId()) {
            nextActive = t;
            break;
          }
        }
      }
    }
    if (g.foreground == hwnd) g.foreground = nullptr;
    if (in.focus == hwnd || isChildLocked(hwnd, in.focus)) in.focus = nullptr;
    if (g.capture == hwnd) g.capture = nullptr;
  }
  if (wasActive) {
    send(hwnd, WM_NCACTIVATE, 0, 0);
    send(hwnd, WM_ACTIVATE, WA_INACTIVE, reinterpret_cast<LPARAM>(nextActive));
    if (nextActive) activate(nextActive, true);
  }
  sendDestroy(hwnd);
  sendNcDestroy(hwnd);
  emitZOrder();
  return 1;
}

BOOL IsWindow(HWND hwnd) { return find(hwnd) ? 1 : 0; }

DWORD GetWindowThreadProcessId(HWND hwnd, DWORD* processId) {
  auto w = findWindow(hwnd);
  if (!w) return 0;
  if (processId) *processId = 1;
  return w->thread;
}

}  // namespace desk

namespace desk::detail {
void resetWindows() {
  std::vector<std::pair<HWND, DWORD>> gone;
  {
    Globals& g = globals();
    std::lock_guard<std::mutex> guard(g.m);
    std::vector<std::shared_ptr<Win>> all;
    for (auto& [id, w] : g.windows) all.push_back(w);
    for (auto& w : all) {
      gone.emplace_back(w->hwnd, w->thread);
      unlinkLocked(w);
    }
    g.input.clear();
    g.foreground = nullptr;
    g.capture = nullptr;
    g.cursor = POINT{0, 0};
    g.monitors.clear();
    Monitor m;
    m.id = g.nextMonitor++;
    m.name = u"\\\\.\\DISPLAY1";
    m.rect = RECT{0, 0, 1920, 1080};
    m.work = RECT{0, 0, 1920, 1040};
    m.dpi = 96;
    m.primary = true;
    g.monitors.push_back(m);
    g.perMonitorOff = false;
    g.systemDpi = 96;
    g.cascade = 0;
  }
  for (auto& [h, t] : gone) purgeWindow(t, h);
}
}  // namespace desk::detail
