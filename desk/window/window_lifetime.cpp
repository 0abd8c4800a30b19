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

}  // namespace

}  // namespace detail

using namespace detail;

// ---- creation and destruction ------------------------------------------------------------------

HWND CreateWindowEx(DWORD exStyle, const char16_t* className, const char16_t* windowName,
                    DWORD style, int x, int y, int width, int height, HWND parent, HMENU menu,
                    HINSTANCE instance, void* param) {
  Globals& g = globals();
  ensureQueue();
  DWORD self = GetCurrentThreadId();
  bool messageOnly = parent == HWND_MESSAGE;
  bool child = (style & WS_CHILD) != 0 && !messageOnly;
  auto w = std::make_shared<Win>();
  {
    std::lock_guard<std::mutex> guard(g.m);
    auto cls = findClassLocked(className);
    if (!cls) {
      SetLastError(ERROR_CANNOT_FIND_WND_CLASS);
      return nullptr;
    }
    std::shared_ptr<Win> p;
    if (parent && !messageOnly) {
      p = findLocked(parent);
      if (!p) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return nullptr;
      }
    }
    if (child && !p) {
      SetLastError(ERROR_TLW_WITH_WSCHILD);
      return nullptr;
    }
    if (!child && p) {
      // The owner of a top-level window is always a top-level window.
      while (p->parent) p = findLocked(p->parent);
    }
    w->hwnd = reinterpret_cast<HWND>(g.nextHandle);
    g.nextHandle += 2;
    w->thread = self;
    w->cls = cls;
    w->proc = cls->wc.lpfnWndProc;
    w->instance = instance;
    w->extra.assign(static_cast<size_t>(cls->wc.cbWndExtra), 0);
    w->messageOnly = messageOnly;
    if (!child && !messageOnly && !(style & WS_POPUP)) style |= WS_CAPTION | WS_CLIPSIBLINGS;
    if (child) {
      w->parent = p->hwnd;
      w->id = reinterpret_cast<LONG_PTR>(menu);
    } else if (p) {
      w->owner = p->hwnd;
    }
    // Shown, minimised and maximised come from the show sequence below.
    w->style = style & ~(WS_VISIBLE | WS_MINIMIZE | WS_MAXIMIZE);
    w->exStyle = exStyle;
    if ((style & WS_CAPTION) == WS_CAPTION || (exStyle & WS_EX_DLGMODALFRAME) ||
        (style & WS_THICKFRAME))
      w->exStyle |= WS_EX_WINDOWEDGE;
    // Position: CW_USEDEFAULT cascades top-level windows over the primary work area.
    const Monitor* prim = primaryLocked();
    RECT work = prim ? prim->work : RECT{0, 0, 1920, 1040};
    int cx = width, cy = height;
    if (child) {
      if (x == CW_USEDEFAULT) x = y = 0;
      if (width == CW_USEDEFAULT) cx = cy = 0;
    } else {
      if (x == CW_USEDEFAULT) {
        int step = 26 * (g.cascade++ % 8);
        x = work.left + step;
        y = work.top + step;
      }
      if (width == CW_USEDEFAULT) {
        cx = (work.right - work.left) * 3 / 4;
        cy = (work.bottom - work.top) * 3 / 4;
      }
    }
    cx = std::max(cx, 0);
    cy = std::max(cy, 0);
    POINT origin{0, 0};
    if (child) origin = POINT{p->client.left, p->client.top};
    w->rc = RECT{origin.x + x, origin.y + y, origin.x + x + cx, origin.y + y + cy};
    w->client = w->rc;
    w->restore = w->rc;
    const Monitor* mon = monitorForRectLocked(w->rc, MONITOR_DEFAULTTONEAREST);
    w->dpi = child ? p->dpi : (mon ? mon->dpi : 96);
    g.windows[reinterpret_cast<uintptr_t>(w->hwnd)] = w;
    if (child) {
      p->children.insert(p->children.begin(), w->hwnd);
    } else if (!messageOnly) {
      // New top-level windows go to the top of their band.
      auto pos = g.top.begin();
      if (!(exStyle & WS_EX_TOPMOST)) {
        while (pos != g.top.end()) {
          auto o = findLocked(*pos);
          if (!o || !(o->exStyle & WS_EX_TOPMOST)) break;
          ++pos;
        }
      }
      g.top.insert(pos, w->hwnd);
    }
  }
  HWND hwnd = w->hwnd;
  if (observed()) {
    WindowEvent e;
    e.kind = WindowEvent::Kind::Created;
    e.hwnd = hwnd;
    e.threadId = self;
    {
      std::lock_guard<std::mutex> guard(g.m);
      e.state = snapshotLocked(*w);
    }
    emit(std::move(e), [](display::Driver& d, const WindowEvent& e) { d.created(*e.state); });
    if (!child && !messageOnly) emitZOrder();
  }

  CREATESTRUCT cs;
  cs.lpCreateParams = param;
  cs.hInstance = instance;
  cs.hMenu = menu;
  cs.hwndParent = messageOnly ? HWND_MESSAGE : parent;
  cs.x = w->rc.left;
  cs.y = w->rc.top;
  cs.cx = w->rc.right - w->rc.left;
  cs.cy = w->rc.bottom - w->rc.top;
  cs.style = static_cast<int32_t>(style);
  cs.lpszName = windowName;
  cs.lpszClass = className;
  cs.dwExStyle = exStyle;

  auto fail = [&](bool sendDestroyFirst) -> HWND {
    if (!IsWindow(hwnd)) return nullptr;
    if (sendDestroyFirst) DestroyWindow(hwnd);
    else sendNcDestroy(hwnd);
    emitZOrder();
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  };

  if (!child && !messageOnly) {
    MINMAXINFO mmi = minMaxInfo(hwnd);
    std::lock_guard<std::mutex> guard(g.m);
    if (auto cur = findLocked(hwnd)) {
      int cw = std::clamp<int>(cur->rc.right - cur->rc.left, 0, mmi.ptMaxTrackSize.x);
      int ch = std::clamp<int>(cur->rc.bottom - cur->rc.top, 0, mmi.ptMaxTrackSize.y);
      cur->rc.right = cur->rc.left + cw;
      cur->rc.bottom = cur->rc.top + ch;
      cs.cx = cw;
      cs.cy = ch;
    }
  }
  w->created = true;
  if (!send(hwnd, WM_NCCREATE, 0, reinterpret_cast<LPARAM>(&cs))) return fail(false);
  if (!IsWindow(hwnd)) return nullptr;
  // The client area from WM_NCCALCSIZE, in the parent's client coordinates.
  {
    RECT r;
    POINT origin{0, 0};
    {
      std::lock_guard<std::mutex> guard(g.m);
      auto cur = findLocked(hwnd);
      if (!cur) return nullptr;
      if (cur->parent)
        if (auto p = findLocked(cur->parent)) origin = POINT{p->client.left, p->client.top};
      r = cur->rc;
    }
    RECT rel{r.left - origin.x, r.top - origin.y, r.right - origin.x, r.bottom - origin.y};
    send(hwnd, WM_NCCALCSIZE, 0, reinterpret_cast<LPARAM>(&rel));
    std::lock_guard<std::mutex> guard(g.m);
    if (auto cur = findLocked(hwnd))
      cur->client = RECT{rel.left + origin.x, rel.top + origin.y, rel.right + origin.x,
                         rel.bottom + origin.y};
  }
  if (send(hwnd, WM_CREATE, 0, reinterpret_cast<LPARAM>(&cs)) == -1) return fail(true);
  if (!IsWindow(hwnd)) return nullptr;
  {
    RECT client;
    POINT origin{0, 0};
    {
      std::lock_guard<std::mutex> guard(g.m);
      auto cur = findLocked(hwnd);
      if (!cur) return nullptr;
      client = cur->client;
      if (cur->parent)
        if (auto p = findLocked(cur->parent)) origin = POINT{p->client.left, p->client.top};
    }
    emitChanged(hwnd, [](display::Driver& d, const WindowEvent& e) {
      d.positionChanged(*e.state, e.state->window, e.state->window);
    });
    send(hwnd, WM_SIZE, SIZE_RESTORED,
         MAKELPARAM(client.right - client.left, client.bottom - client.top));
    send(hwnd, WM_MOVE, 0, MAKELPARAM(client.left - origin.x, client.top - origin.y));
  }
  if (child && !(exStyle & WS_EX_NOPARENTNOTIFY) && IsWindow(hwnd)) {
    send(parent, WM_PARENTNOTIFY, MAKEWPARAM(WM_CREATE, static_cast<int>(w->id)),
         reinterpret_cast<LPARAM>(hwnd));
  }
  if (!IsWindow(hwnd)) return nullptr;
  if (style & WS_MAXIMIZE) {
    ShowWindow(hwnd, (style & WS_VISIBLE) ? SW_SHOWMAXIMIZED : SW_MAXIMIZE);
    if (!(style & WS_VISIBLE)) ShowWindow(hwnd, SW_HIDE);
  } else if (style & WS_MINIMIZE) {
    ShowWindow(hwnd, SW_SHOWMINNOACTIVE);
    if (!(style & WS_VISIBLE)) ShowWindow(hwnd, SW_HIDE);
  } else if (style & WS_VISIBLE) {
    ShowWindow(hwnd, SW_SHOW);
  }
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
