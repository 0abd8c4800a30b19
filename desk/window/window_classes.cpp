// Window classes: registration, the class a window was made of, and its class data.
#include <cstdint>

#include "desk/detail/window_internals.h"
#include "desk/window/thread.h"
#include "desk/window/window_parts.h"

namespace desk {
namespace detail {

namespace {

// Folds only A to Z, so "Button" and "BUTTON" share the key "button" while accented letters still
// tell names apart.
std::u16string lowerKey(const std::u16string& s) {
  std::u16string out = s;
  for (char16_t& c : out)
    if (c >= u'A' && c <= u'Z') c = static_cast<char16_t>(c - u'A' + u'a');
  return out;
}

// A pointer value below 0x10000 is a number packed into the pointer, not text, and must not be
// dereferenced. Null passes this test too, so callers rule it out first.
bool isAtom(const char16_t* name) { return reinterpret_cast<uintptr_t>(name) < 0x10000; }

}  // namespace

// Accepts either form of class name: an atom is found by scanning all classes, text by its
// lowercased key. The caller must hold g.m.
std::shared_ptr<ClassInfo> findClassLocked(const char16_t* name) {
  Globals& g = globals();
  if (!name) return nullptr;
  if (isAtom(name)) {
    auto atom = static_cast<ATOM>(reinterpret_cast<uintptr_t>(name));
    for (auto& [key, cls] : g.classes)
      if (cls->atom == atom) return cls;
    return nullptr;
  }
  auto it = g.classes.find(lowerKey(name));
  return it == g.classes.end() ? nullptr : it->second;
}

}  // namespace detail

using namespace detail;

// ---- classes -----------------------------------------------------------------------------------

ATOM RegisterClassEx(const WNDCLASSEX* wc) {
  // The order matters: the name is tested for null and for being an atom before its first
  // character is read. Extra byte counts may be zero but not negative.
  if (!wc || wc->cbSize != sizeof(WNDCLASSEX) || !wc->lpszClassName ||
      isAtom(wc->lpszClassName) || !*wc->lpszClassName || wc->cbWndExtra < 0 ||
      wc->cbClsExtra < 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  Globals& g = globals();
  std::lock_guard<std::mutex> guard(g.m);
  std::u16string name = wc->lpszClassName;
  std::u16string key = lowerKey(name);
  // Names differing only in ASCII case are duplicates. The check and the insertion share one lock,
  // so two threads can't both register the same name.
  if (g.classes.count(key)) {
    SetLastError(ERROR_CLASS_ALREADY_EXISTS);
    return 0;
  }
  auto cls = std::make_shared<ClassInfo>();
  cls->name = name;
  cls->key = key;
  cls->atom = g.nextAtom++;
  cls->wc = *wc;
  if (wc->lpszMenuName && !isAtom(wc->lpszMenuName)) cls->menuName = wc->lpszMenuName;
  // These pointers belong to the caller, who may free the strings after the call. The class keeps
  // its own copies in name and menuName, and GetClassInfoEx fills the pointers in from those.
  cls->wc.lpszClassName = nullptr;
  cls->wc.lpszMenuName = nullptr;
  g.classes[key] = cls;
  return cls->atom;
}

// Copies the fields into the extended structure and leaves name checks, duplicates and atom
// assignment to RegisterClassEx.
ATOM RegisterClass(const WNDCLASS* wc) {
  if (!wc) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  WNDCLASSEX ex;
  ex.style = wc->style;
  ex.lpfnWndProc = wc->lpfnWndProc;
  ex.cbClsExtra = wc->cbClsExtra;
  ex.cbWndExtra = wc->cbWndExtra;
  ex.hInstance = wc->hInstance;
  ex.hIcon = wc->hIcon;
  ex.hCursor = wc->hCursor;
  ex.hbrBackground = wc->hbrBackground;
  ex.lpszMenuName = wc->lpszMenuName;
  ex.lpszClassName = wc->lpszClassName;
  return RegisterClassEx(&ex);
}

BOOL UnregisterClass(const char16_t* className, HINSTANCE instance) {
  (void)instance;
  Globals& g = globals();
  std::lock_guard<std::mutex> guard(g.m);
  auto cls = findClassLocked(className);
  if (!cls) {
    SetLastError(ERROR_CLASS_DOES_NOT_EXIST);
    return 0;
  }
  for (auto& [id, w] : g.windows) {
    // A class still used by any window cannot be removed; windows are matched by the class object
    // itself, not by name.
    if (w->cls == cls) {
      SetLastError(ERROR_CLASS_HAS_WINDOWS);
      return 0;
    }
  }
  // Erased by the stored key, since className may be an atom or be written in another case.
  g.classes.erase(cls->key);
  return 1;
}

BOOL GetClassInfoEx(HINSTANCE instance, const char16_t* className, WNDCLASSEX* out) {
  (void)instance;
  if (!out) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  Globals& g = globals();
  std::lock_guard<std::mutex> guard(g.m);
  auto cls = findClassLocked(className);
  if (!cls) {
    SetLastError(ERROR_CLASS_DOES_NOT_EXIST);
    return 0;
  }
  *out = cls->wc;
  // The strings handed out are the class's own, not copies for the caller, so they must not be
  // freed or used once the class is gone.
  out->lpszClassName = cls->name.c_str();
  out->lpszMenuName = cls->menuName.empty() ? nullptr : cls->menuName.c_str();
  return cls->atom;
}

int GetClassName(HWND hwnd, char16_t* buffer, int maxCount) {
  auto w = findWindow(hwnd);
  if (!w) return 0;
  if (!buffer || maxCount <= 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  // Gives the name in the case it was registered with, cut to fit: "Button" with room for 4 yields
  // "But" and returns 3.
  return copyText(w->cls->name, buffer, maxCount);
}

LONG_PTR GetClassLongPtr(HWND hwnd, int index) {
  auto w = findWindow(hwnd);
  if (!w) return 0;
  constexpr int GCW_ATOM = -32;
  constexpr int GCL_STYLE = -26;
  constexpr int GCLP_WNDPROC = -24;
  switch (index) {
    case GCW_ATOM: return w->cls->atom;
    case GCL_STYLE: return w->cls->wc.style;
    // This is the class's procedure; one set on a single window through GWLP_WNDPROC does not show
    // here.
    case GCLP_WNDPROC: return reinterpret_cast<LONG_PTR>(w->cls->wc.lpfnWndProc);
    default: SetLastError(ERROR_INVALID_INDEX); return 0;
  }
}

}  // namespace desk
