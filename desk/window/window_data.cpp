// What a window holds for its users: its longs (styles, procedure, user data, extra bytes), its
// properties and its text.
#include <cstring>

#include "desk/detail/codec.h"
#include "desk/detail/window_internals.h"
#include "desk/window/message.h"
#include "desk/window/thread.h"
#include "desk/window/window_parts.h"

namespace desk {
namespace detail {

// Always terminates what it writes and returns the length without the terminator. "hello" with
// maxCount 3 copies min(5, 2) = 2 characters, giving "he". With no buffer or no room it writes
// nothing and returns 0.
int copyText(const std::u16string& text, char16_t* buffer, int maxCount) {
  if (!buffer || maxCount <= 0) return 0;
  int n = std::min<int>(static_cast<int>(text.size()), maxCount - 1);
  std::copy(text.begin(), text.begin() + n, buffer);
  buffer[n] = 0;
  return n;
}

namespace {

std::u16string fromUtf8(const char* s) { return detail::utf8ToUtf16(s); }

}  // namespace

}  // namespace detail

using namespace detail;

// ---- window data -------------------------------------------------------------------------------

LONG_PTR GetWindowLongPtr(HWND hwnd, int index) {
  // The guard holds the global lock until the function returns, so the fields are read in a
  // consistent state.
  auto [guard, w] = lockWindow(hwnd);
  if (!w) return 0;
  switch (index) {
    // Goes through int32_t so the 32-bit style is sign-extended: WS_POPUP, 0x80000000, comes back
    // negative. Casting the result to DWORD restores the same bits.
    case GWL_STYLE: return static_cast<LONG_PTR>(static_cast<int32_t>(w->style));
    case GWL_EXSTYLE: return static_cast<LONG_PTR>(static_cast<int32_t>(w->exStyle));
    case GWLP_USERDATA: return w->userData;
    case GWLP_WNDPROC: return reinterpret_cast<LONG_PTR>(w->proc);
    case GWLP_HINSTANCE: return reinterpret_cast<LONG_PTR>(w->instance);
    // A child reports its parent, a top-level window its owner.
    case GWLP_HWNDPARENT: return reinterpret_cast<LONG_PTR>(w->parent ? w->parent : w->owner);
    case GWLP_ID: return w->id;
    default: break;
  }
  // The whole value must fit in the extra bytes. With 16 bytes and an 8-byte LONG_PTR, index 8 is
  // the last accepted, as 9 + 8 exceeds 16. The sign is tested before the cast, and memcpy is used
  // since the index need not be aligned.
  if (index >= 0 && static_cast<size_t>(index) + sizeof(LONG_PTR) <= w->extra.size()) {
    LONG_PTR v;
    std::memcpy(&v, w->extra.data() + index, sizeof v);
    return v;
  }
  SetLastError(ERROR_INVALID_INDEX);
  return 0;
}

LONG_PTR SetWindowLongPtr(HWND hwnd, int index, LONG_PTR value) {
  Globals& g = globals();
  if (index == GWL_STYLE || index == GWL_EXSTYLE) {
    // Style changes tell the window: they run on its thread.
    LRESULT previous = 0;
    bool ok = runOnOwner(hwnd, [&]() -> LRESULT {
      STYLESTRUCT ss;
      {
        std::lock_guard<std::mutex> guard(g.m);
        auto w = findLocked(hwnd);
        if (!w) return 0;
        ss.styleOld = index == GWL_STYLE ? w->style : w->exStyle;
      }
      ss.styleNew = static_cast<DWORD>(value);
      // Sent without the lock, as the handler may call back into functions that take it. It gets a
      // pointer to ss and may alter styleNew, which is why the new value is read from ss only
      // afterwards.
      send(hwnd, WM_STYLECHANGING, static_cast<WPARAM>(index), reinterpret_cast<LPARAM>(&ss));
      {
        std::lock_guard<std::mutex> guard(g.m);
        // Looked up again because the handler may have destroyed the window while the lock was
        // free.
        auto w = findLocked(hwnd);
        if (!w) return 0;
        DWORD& field = index == GWL_STYLE ? w->style : w->exStyle;
        // Visible, minimized and maximized cannot be changed through this call: their current bits
        // are carried over. Setting WS_POPUP on a visible captioned window stores WS_POPUP |
        // WS_VISIBLE. Extended styles have no such bits and are replaced whole.
        DWORD keep = index == GWL_STYLE ? (field & (WS_VISIBLE | WS_MINIMIZE | WS_MAXIMIZE)) : 0;
        DWORD next = ss.styleNew;
        if (index == GWL_STYLE) next = (next & ~(WS_VISIBLE | WS_MINIMIZE | WS_MAXIMIZE)) | keep;
        field = next;
      }
      send(hwnd, WM_STYLECHANGED, static_cast<WPARAM>(index), reinterpret_cast<LPARAM>(&ss));
      emitChanged(hwnd, [index, before = ss.styleOld](display::Driver& d, const WindowEvent& e) {
        // The display gets the new state plus both previous values; the style that wasn't touched
        // is passed as it is now.
        d.styleChanged(*e.state, index == GWL_STYLE ? before : e.state->style,
                       index == GWL_EXSTYLE ? before : e.state->exStyle);
      });
      return static_cast<LRESULT>(static_cast<int32_t>(ss.styleOld));
    }, &previous);
    if (!ok) return 0;
    SetLastError(ERROR_SUCCESS);
    return previous;
  }
  LONG_PTR old = 0;
  {
    auto [guard, w] = lockWindow(hwnd);
    if (!w) return 0;
    switch (index) {
      case GWLP_USERDATA:
        old = w->userData;
        w->userData = value;
        break;
      case GWLP_WNDPROC:
        old = reinterpret_cast<LONG_PTR>(w->proc);
        w->proc = reinterpret_cast<WNDPROC>(value);
        break;
      case GWLP_HINSTANCE:
        old = reinterpret_cast<LONG_PTR>(w->instance);
        w->instance = reinterpret_cast<HINSTANCE>(value);
        break;
      case GWLP_ID:
        old = w->id;
        w->id = value;
        break;
      case GWLP_HWNDPARENT: {
        // For a top-level window: its owner.
        old = reinterpret_cast<LONG_PTR>(w->parent ? w->parent : w->owner);
        // A child's parent is not changed here: the value is ignored and the current parent
        // returned.
        if (w->parent) break;
        HWND owner = reinterpret_cast<HWND>(value);
        if (owner) {
          auto o = findLocked(owner);
          if (!o) {
            SetLastError(ERROR_INVALID_WINDOW_HANDLE);
            return 0;
          }
          while (o->parent) o = findLocked(o->parent);
          // A window may not own itself, directly or through a chain.
          for (auto c = o; c; c = c->owner ? findLocked(c->owner) : nullptr) {
            // Walks from the proposed owner up its chain of owners. If A is owned by B, making A
            // the owner of B visits A, then B, and is refused. Without this, code following owners
            // could loop forever.
            if (c->hwnd == hwnd) {
              SetLastError(ERROR_INVALID_PARAMETER);
              return 0;
            }
          }
          // What is stored is the top-level window above the given one, so naming a button inside
          // a dialog makes the dialog the owner.
          owner = o->hwnd;
        }
        w->owner = owner;
        break;
      }
      default:
        if (index >= 0 && static_cast<size_t>(index) + sizeof(LONG_PTR) <= w->extra.size()) {
          // The old bytes are read out before being overwritten, under the same bounds as in
          // GetWindowLongPtr.
          std::memcpy(&old, w->extra.data() + index, sizeof old);
          std::memcpy(w->extra.data() + index, &value, sizeof value);
          break;
        }
        SetLastError(ERROR_INVALID_INDEX);
        return 0;
    }
  }
  // The previous value may itself be 0, which is also the failure result; clearing the last error
  // lets the caller tell the two apart.
  SetLastError(ERROR_SUCCESS);
  emitChanged(hwnd, [index](display::Driver& d, const WindowEvent& e) {
    if (index == GWLP_HWNDPARENT) d.decorationsChanged(*e.state);  // its owner
  });
  return old;
}

BOOL SetProp(HWND hwnd, const char16_t* name, HANDLE data) {
  if (!name) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  {
    auto [guard, w] = lockWindow(hwnd);
    if (!w) return 0;
    // An existing property of the same name is replaced. Storing null is allowed, but GetProp then
    // answers just as it does for a missing name.
    w->props[name] = data;
  }
  // Done after the block above has released the lock. The display is told on every set, even if
  // the value is the same.
  emitChanged(hwnd, [](display::Driver& d, const WindowEvent& e) { d.decorationsChanged(*e.state); });
  return 1;
}

HANDLE GetProp(HWND hwnd, const char16_t* name) {
  if (!name) return nullptr;
  auto [guard, w] = lockWindow(hwnd);
  if (!w) return nullptr;
  auto it = w->props.find(name);
  return it == w->props.end() ? nullptr : it->second;
}

HANDLE RemoveProp(HWND hwnd, const char16_t* name) {
  if (!name) return nullptr;
  HANDLE out = nullptr;
  {
    auto [guard, w] = lockWindow(hwnd);
    if (!w) return nullptr;
    auto it = w->props.find(name);
    if (it == w->props.end()) return nullptr;
    // The handle is given back to the caller; nothing here frees what it refers to.
    out = it->second;
    w->props.erase(it);
  }
  emitChanged(hwnd, [](display::Driver& d, const WindowEvent& e) { d.decorationsChanged(*e.state); });
  return out;
}

BOOL SetProp(HWND hwnd, const char* name, HANDLE data) {
  // Forwarded rather than returned at once, so the UTF-16 overload sets the error. The cast
  // selects that overload.
  if (!name) return SetProp(hwnd, static_cast<const char16_t*>(nullptr), data);
  // The converted string is a temporary that lives until the call returns, so its pointer is good
  // for that long.
  return SetProp(hwnd, fromUtf8(name).c_str(), data);
}
HANDLE GetProp(HWND hwnd, const char* name) {
  if (!name) return nullptr;
  return GetProp(hwnd, fromUtf8(name).c_str());
}
HANDLE RemoveProp(HWND hwnd, const char* name) {
  if (!name) return nullptr;
  return RemoveProp(hwnd, fromUtf8(name).c_str());
}

BOOL SetWindowText(HWND hwnd, const char16_t* text) {
  if (!findWindow(hwnd)) return 0;
  // Goes through WM_SETTEXT so the window's own procedure handles the change, and its answer
  // decides the result. Null text is sent as an empty string.
  return SendMessage(hwnd, WM_SETTEXT, 0, reinterpret_cast<LPARAM>(text ? text : u"")) ? 1 : 0;
}

int GetWindowText(HWND hwnd, char16_t* buffer, int maxCount) {
  // The stored text is read directly, from any thread.
  auto w = findWindow(hwnd);
  if (!w) {
    // A caller that ignores the result still finds an empty string, not whatever the buffer held
    // before.
    if (buffer && maxCount > 0) buffer[0] = 0;
    return 0;
  }
  // The text is copied under the lock and written to the caller's buffer after it is released. No
  // WM_GETTEXT is sent, so a window that answers that message itself is not consulted.
  std::u16string text;
  {
    std::lock_guard<std::mutex> guard(globals().m);
    text = w->text;
  }
  return copyText(text, buffer, maxCount);
}

int GetWindowTextLength(HWND hwnd) {
  auto w = findWindow(hwnd);
  if (!w) return 0;
  std::lock_guard<std::mutex> guard(globals().m);
  // Counts UTF-16 units without the terminator, so a buffer for GetWindowText needs one more.
  return static_cast<int>(w->text.size());
}

}  // namespace desk
