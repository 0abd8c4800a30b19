// How windows stand to each other: parents, owners, siblings and ancestors, enumeration, finding
// windows by class and text, and the window under a point.
#include <algorithm>

#include "desk/detail/window_internals.h"
#include "desk/window/thread.h"
#include "desk/window/window_parts.h"

namespace desk {

using namespace detail;

// ---- relations ---------------------------------------------------------------------------------

HWND GetParent(HWND hwnd) {
  auto [guard, w] = lockWindow(hwnd);
  if (!w) return nullptr;
  // WS_CHILD is tested first, so it decides when both bits are set. A window with neither bit gets
  // null even if it has an owner.
  if (w->style & WS_CHILD) return w->parent;
  if (w->style & WS_POPUP) return w->owner;
  return nullptr;
}

// Answers from the window's sibling list, front to back: the parent's children, or the top-level
// list when there is no parent. The guard from lockWindow stays held to the end, so the list
// cannot change during the lookup.
HWND GetWindow(HWND hwnd, UINT cmd) {
  Globals& g = globals();
  auto [guard, w] = lockWindow(hwnd);
  if (!w) return nullptr;
  const std::vector<HWND>* siblings = &g.top;
  if (w->parent) {
    auto p = findLocked(w->parent);
    // The pointer outlives `p`, which is sound because the held lock keeps the parent in the
    // table. A missing parent leaves no siblings.
    siblings = p ? &p->children : nullptr;
  }
  switch (cmd) {
    case GW_OWNER: return w->owner;
    case GW_CHILD: return w->children.empty() ? nullptr : w->children.front();
    case GW_HWNDFIRST: return siblings && !siblings->empty() ? siblings->front() : nullptr;
    case GW_HWNDLAST: return siblings && !siblings->empty() ? siblings->back() : nullptr;
    case GW_HWNDNEXT:
    case GW_HWNDPREV: {
      if (!siblings) return nullptr;
      auto it = std::find(siblings->begin(), siblings->end(), hwnd);
      if (it == siblings->end()) return nullptr;
      // Next means one further back. In the list A, B, C the next of B is C and the previous is A;
      // past either end the answer is null.
      if (cmd == GW_HWNDNEXT) return (it + 1) == siblings->end() ? nullptr : *(it + 1);
      return it == siblings->begin() ? nullptr : *(it - 1);
    }
    default: SetLastError(ERROR_INVALID_GW_COMMAND); return nullptr;
  }
}

// A fixed handle rather than a table lookup; GetAncestor gives it as the parent of a top-level
// window.
HWND GetDesktopWindow() { return reinterpret_cast<HWND>(0x10010); }

HWND GetAncestor(HWND hwnd, UINT flags) {
  auto [guard, w] = lockWindow(hwnd);
  if (!w) return nullptr;
  switch (flags) {
    case GA_PARENT: return w->parent ? w->parent : GetDesktopWindow();
    case GA_ROOT: {
      while (w->parent) w = findLocked(w->parent);
      return w->hwnd;
    }
    // Climbs the parents to the top-level window first, then follows owners from there. An owner
    // that is no longer in the table ends the climb at the last window found.
    case GA_ROOTOWNER: {
      while (w->parent) w = findLocked(w->parent);
      while (w->owner) {
        auto o = findLocked(w->owner);
        if (!o) break;
        w = o;
      }
      return w->hwnd;
    }
    default: SetLastError(ERROR_INVALID_PARAMETER); return nullptr;
  }
}

namespace detail {
// Walks up from `hwnd` until it meets `parent`, so descendants at any depth count but a window is
// not its own child. The caller holds globals().m.
bool isChildLocked(HWND parent, HWND hwnd) {
  if (!parent || !hwnd) return false;
  auto w = findLocked(hwnd);
  while (w && w->parent) {
    if (w->parent == parent) return true;
    w = findLocked(w->parent);
  }
  return false;
}
}  // namespace detail

BOOL IsChild(HWND parent, HWND hwnd) {
  std::lock_guard<std::mutex> guard(globals().m);
  return isChildLocked(parent, hwnd) ? 1 : 0;
}

namespace {
// Works on its own copy of the handles with the table unlocked, so the callback may call window
// functions. Windows destroyed by an earlier callback are skipped; a zero result stops the walk.
bool enumerate(std::vector<HWND> list, WNDENUMPROC proc, LPARAM lParam) {
  for (HWND h : list) {
    if (!IsWindow(h)) continue;
    if (!proc(h, lParam)) return false;
  }
  return true;
}

// Depth first, each child before its own children: A with child A1, then B, gives A, A1, B.
void descendantsLocked(const Win& w, std::vector<HWND>& out) {
  for (HWND c : w.children) {
    out.push_back(c);
    if (auto cw = findLocked(c)) descendantsLocked(*cw, out);
  }
}
}  // namespace

BOOL EnumWindows(WNDENUMPROC proc, LPARAM lParam) {
  if (!proc) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  // The list is filled under the lock and walked after it is released. The mutex is not recursive,
  // so a callback that queried a window with it held would deadlock.
  std::vector<HWND> list;
  {
    std::lock_guard<std::mutex> guard(globals().m);
    list = globals().top;
  }
  enumerate(list, proc, lParam);
  return 1;
}

BOOL EnumChildWindows(HWND parent, WNDENUMPROC proc, LPARAM lParam) {
  if (!proc) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  if (!parent) return EnumWindows(proc, lParam);
  std::vector<HWND> list;
  {
    auto [guard, w] = lockWindow(parent);
    if (!w) return 0;
    descendantsLocked(*w, list);
  }
  enumerate(list, proc, lParam);
  return 1;
}

BOOL EnumThreadWindows(DWORD threadId, WNDENUMPROC proc, LPARAM lParam) {
  if (!proc) return 0;
  std::vector<HWND> list;
  {
    std::lock_guard<std::mutex> guard(globals().m);
    // Looks through the top-level list, so a thread's child windows are not reported.
    for (HWND h : globals().top)
      if (auto w = findLocked(h); w && w->thread == threadId) list.push_back(h);
  }
  return enumerate(list, proc, lParam) ? 1 : 0;
}

// Picks a candidate list, then returns the first entry after `childAfter` that matches both class
// and text. A null class or text matches anything.
HWND FindWindowEx(HWND parent, HWND childAfter, const char16_t* className,
                  const char16_t* windowName) {
  Globals& g = globals();
  std::lock_guard<std::mutex> guard(g.m);
  std::vector<HWND> list;
  if (parent == HWND_MESSAGE) {
    for (auto& [id, w] : g.windows)
      if (w->messageOnly) list.push_back(w->hwnd);
    // Message-only windows have no z-order, so sorting by handle gives a repeatable order, which
    // continuing from `childAfter` depends on.
    std::sort(list.begin(), list.end());
  } else if (parent) {
    auto p = findLocked(parent);
    if (!p) {
      SetLastError(ERROR_INVALID_WINDOW_HANDLE);
      return nullptr;
    }
    list = p->children;
  } else {
    list = g.top;
  }
  std::shared_ptr<ClassInfo> cls;
  if (className) {
    cls = findClassLocked(className);
    // An unknown class can match no window, so the search ends before it starts.
    if (!cls) return nullptr;
  }
  // Entries up to and including `childAfter` are skipped. If it is not in the list, matching does
  // not begin and the result is null.
  bool started = childAfter == nullptr;
  for (HWND h : list) {
    if (!started) {
      started = h == childAfter;
      continue;
    }
    auto w = findLocked(h);
    if (!w) continue;
    if (cls && w->cls != cls) continue;
    // The whole text must be equal, with case counting.
    if (windowName && w->text != windowName) continue;
    return h;
  }
  return nullptr;
}

HWND FindWindow(const char16_t* className, const char16_t* windowName) {
  return FindWindowEx(nullptr, nullptr, className, windowName);
}

namespace {

// The deepest visible child under the point, starting at `w`; a disabled child is passed over
// (its parent answers for it).
HWND deepestLocked(const std::shared_ptr<Win>& w, POINT pt) {
  for (HWND c : w->children) {
    auto cw = findLocked(c);
    if (!cw || !(cw->style & WS_VISIBLE) || !contains(cw->rc, pt)) continue;
    // This ends the search: siblings behind the disabled child are not tried, even if they also
    // lie under the point.
    if (cw->style & WS_DISABLED) return w->hwnd;
    return deepestLocked(cw, pt);
  }
  return w->hwnd;
}
}  // namespace

HWND WindowFromPoint(POINT point) {
  Globals& g = globals();
  std::lock_guard<std::mutex> guard(g.m);
  for (HWND h : g.top) {
    auto w = findLocked(h);
    if (!w || !(w->style & WS_VISIBLE) || !contains(w->rc, point)) continue;
    // A transparent window lets the point through to whatever top-level window lies behind it.
    if (w->exStyle & WS_EX_TRANSPARENT) continue;
    return deepestLocked(w, point);
  }
  return nullptr;
}

// Looks at direct children in front-to-back order, whether or not they are visible or enabled.
// Outside the parent the answer is null; inside it but over no child, the parent itself.
HWND ChildWindowFromPoint(HWND parent, POINT point) {
  Globals& g = globals();
  std::lock_guard<std::mutex> guard(g.m);
  auto p = findLocked(parent);
  if (!p) return nullptr;
  // Children are stored in screen coordinates, so the client point is moved there first: (10, 5)
  // with the client area at (100, 50) becomes (110, 55).
  POINT screen{point.x + p->client.left, point.y + p->client.top};
  if (!contains(p->rc, screen)) return nullptr;
  for (HWND c : p->children) {
    auto cw = findLocked(c);
    if (cw && contains(cw->rc, screen)) return c;
  }
  return parent;
}

}  // namespace desk
