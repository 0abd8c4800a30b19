// The layer's input from the X server for the windows it draws: keys as virtual keys and typed
// characters, pointer events as the model's input.
#include <X11/keysym.h>

#include "desk/display/x11_native_windows.h"
#include "desk/window/keys.h"
#include "vesk/utf.h"

namespace desk::display::native {

// Three stateless translations from X events to the model's input. A key press goes through two of
// them: its unmodified keysym gives the virtual key here, then that key and the modified keysym
// decide in typedCharacter whether a character follows. Zero means none in both, so a key with no
// virtual key can still type. Pointer events take the third, which returns false when there is
// nothing to report.
int virtualKeyOf(unsigned long keysym) {
  if (keysym >= XK_a && keysym <= XK_z) return static_cast<int>('A' + (keysym - XK_a));
  if (keysym >= XK_A && keysym <= XK_Z) return static_cast<int>(keysym);
  if (keysym >= XK_0 && keysym <= XK_9) return static_cast<int>(keysym);
  if (keysym >= XK_F1 && keysym <= XK_F24) return VK_F1 + static_cast<int>(keysym - XK_F1);
  // Keypad digits get codes apart from the top row's: XK_KP_5 gives 0x65, XK_5 gives 0x35.
  if (keysym >= XK_KP_0 && keysym <= XK_KP_9) return 0x60 + static_cast<int>(keysym - XK_KP_0);
  switch (keysym) {
    case XK_BackSpace: return VK_BACK;
    case XK_Tab:
    case XK_ISO_Left_Tab: return VK_TAB;
    case XK_Return:
    case XK_KP_Enter: return VK_RETURN;
    case XK_Escape: return VK_ESCAPE;
    case XK_space: return VK_SPACE;
    case XK_Shift_L: case XK_Shift_R: return VK_SHIFT;
    case XK_Control_L: case XK_Control_R: return VK_CONTROL;
    case XK_Alt_L: case XK_Alt_R: case XK_Meta_L: case XK_Meta_R: return VK_MENU;
    case XK_Super_L: return VK_LWIN;
    case XK_Super_R: return VK_RWIN;
    case XK_Left: case XK_KP_Left: return VK_LEFT;
    case XK_Up: case XK_KP_Up: return VK_UP;
    case XK_Right: case XK_KP_Right: return VK_RIGHT;
    case XK_Down: case XK_KP_Down: return VK_DOWN;
    case XK_Prior: case XK_KP_Prior: return VK_PRIOR;
    case XK_Next: case XK_KP_Next: return VK_NEXT;
    case XK_Home: case XK_KP_Home: return VK_HOME;
    case XK_End: case XK_KP_End: return VK_END;
    case XK_Insert: case XK_KP_Insert: return VK_INSERT;
    case XK_Delete: case XK_KP_Delete: return VK_DELETE;
    default: return 0;
  }
}

// The virtual key is tested before the keysym, so a key TranslateMessage handles never yields a
// second character here: Shift+1 may type '!', but its key is '1' and the result is 0.
char16_t typedCharacter(int virtualKey, unsigned long keysym, bool control) {
  if (control) return 0;
  // TranslateMessage makes these from the virtual key.
  if ((virtualKey >= 'A' && virtualKey <= 'Z') || (virtualKey >= '0' && virtualKey <= '9') || virtualKey == VK_SPACE ||
      virtualKey == VK_RETURN || virtualKey == VK_BACK || virtualKey == VK_TAB || virtualKey == VK_ESCAPE) {
    return 0;
  }
  // Latin-1 keysyms are their code points; Unicode keysyms carry theirs below 0x01000000.
  if ((keysym >= 0x20 && keysym <= 0x7E) || (keysym >= 0xA0 && keysym <= 0xFF)) return static_cast<char16_t>(keysym);
  // The upper bound keeps the code within one char16_t: 0x01000416 gives 0x0416, and anything past
  // 0x0100FFFF types nothing.
  if (keysym >= 0x01000100 && keysym <= 0x0100FFFF) {
    const unsigned long code = keysym - 0x01000000;
    if (Vesk::utf::isSurrogate(static_cast<char32_t>(code))) return 0;
    return static_cast<char16_t>(code);
  }
  return 0;
}

// x and y are relative to the window and origin is its place on the screen, so out.pt is in screen
// coordinates. out is overwritten even when the result is false.
bool pointerInput(PointerKind kind, unsigned button, POINT origin, int x, int y, InputEvent& out) {
  out = InputEvent{};
  out.pt = POINT{origin.x + x, origin.y + y};
  if (kind == PointerKind::Motion || kind == PointerKind::Enter) {
    out.kind = InputEvent::Kind::MouseMove;
    return true;
  }
  const bool down = kind == PointerKind::Press;
  switch (button) {
    // X counts left, middle, right as 1, 2, 3; the model has right as 1 and middle as 2, hence the
    // swap.
    case 1: out.button = 0; break;
    case 2: out.button = 2; break;
    case 3: out.button = 1; break;
    case 4:
    case 5:
      // The wheel turns once per press; its release means nothing.
      if (!down) return false;
      out.kind = InputEvent::Kind::Wheel;
      // One notch is 120, positive for button 4 (away from the user).
      out.wheelDelta = button == 4 ? 120 : -120;
      return true;
    default: return false;
  }
  out.kind = InputEvent::Kind::MouseButton;
  out.down = down;
  return true;
}

}  // namespace desk::display::native
