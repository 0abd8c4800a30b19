// The dialog controls: push buttons and check boxes, single-line (or multi-line) edit fields and
// static text. Their text is the window text; the rest of their state lives here by handle.
#include <map>
#include <mutex>

#include "desk/window/dialog.h"
#include "desk/window/message.h"
#include "desk/window/window.h"
#include "vesk/utf.h"

namespace desk {

namespace {

// What a control must remember besides its window text. A window with no entry counts as having
// these defaults, and the entry is dropped at WM_NCDESTROY.
struct ControlState {
  HFONT font = nullptr;
  UINT check = BST_UNCHECKED;
  bool pressed = false;  // the left button went down on it
};

struct Controls {
  std::mutex mutex;
  std::map<HWND, ControlState> states;
};

// Allocated once and not deleted, so a control destroyed while the process shuts down still finds
// the map and its mutex.
Controls& controls() {
  static Controls* c = new Controls();
  return *c;
}

// Returns a copy, so the caller holds no lock while it draws or sends messages. Looking up with
// find instead of [] means that reading a handle adds no entry for it.
ControlState stateOf(HWND hwnd) {
  Controls& c = controls();
  std::lock_guard<std::mutex> lock(c.mutex);
  auto it = c.states.find(hwnd);
  return it == c.states.end() ? ControlState{} : it->second;
}

// Runs f under the lock on the window's state, making a default entry first if there is none. The
// mutex is not recursive: f must not call stateOf or update, nor send a message that could reach a
// control.
template <typename F>
void update(HWND hwnd, F f) {
  Controls& c = controls();
  std::lock_guard<std::mutex> lock(c.mutex);
  f(c.states[hwnd]);
}

DWORD styleOf(HWND hwnd) { return static_cast<DWORD>(GetWindowLongPtr(hwnd, GWL_STYLE)); }

// The buffer has one unit more than the reported length, for the terminator: 5 characters need 6
// units. The final resize goes by what was really copied, which drops the terminator and copes
// with a text that changed between the two calls.
std::u16string textOf(HWND hwnd) {
  const int n = GetWindowTextLength(hwnd);
  std::u16string s(static_cast<size_t>(std::max(n, 0)) + 1, u'\0');
  const int got = GetWindowText(hwnd, s.data(), static_cast<int>(s.size()));
  s.resize(static_cast<size_t>(std::max(got, 0)));
  return s;
}

// Asks the parent for the colours: it sets the DC's text colour and returns the background brush.
HBRUSH parentBrush(HWND hwnd, HDC dc, UINT message, int fallbackColor) {
  HWND parent = GetParent(hwnd);
  LRESULT brush = parent ? SendMessage(parent, message, reinterpret_cast<WPARAM>(dc),
                                       reinterpret_cast<LPARAM>(hwnd))
                         : 0;
  // Zero means there is no parent or it left the colours to the control. The fallback brush is a
  // system colour index plus 1, the platform's way of passing a colour as a brush; the 1 keeps
  // index 0 apart from a null brush.
  if (brush == 0) {
    SetTextColor(dc, GetSysColor(COLOR_WINDOWTEXT));
    brush = static_cast<LRESULT>(fallbackColor + 1);
  }
  return reinterpret_cast<HBRUSH>(brush);
}

void selectFont(HWND hwnd, HDC dc) {
  HFONT font = stateOf(hwnd).font;
  SelectObject(dc, font ? static_cast<HGDIOBJ>(font) : GetStockObject(DEFAULT_GUI_FONT));
}

// Answers WM_PAINT: `draw` gets the control's DC, with its font selected, and its client rectangle.
void paintControl(HWND hwnd, void (*draw)(HWND hwnd, HDC dc, RECT rc)) {
  PAINTSTRUCT ps;
  HDC dc = BeginPaint(hwnd, &ps);
  // Without a DC nothing was begun, so there is no EndPaint to match.
  if (dc == nullptr) return;
  RECT rc;
  GetClientRect(hwnd, &rc);
  selectFont(hwnd, dc);
  draw(hwnd, dc, rc);
  EndPaint(hwnd, &ps);
}

// Draws a rectangle outlined with the pen and filled with the brush, then puts the DC's own pen and
// brush back.
void outlinedRect(HDC dc, HGDIOBJ brush, HPEN pen, int left, int top, int right, int bottom) {
  // Callers delete their pen, and some their brush, right after this returns. A GDI object must
  // not be deleted while a DC has it selected, so the old ones have to go back first.
  HGDIOBJ oldBrush = SelectObject(dc, brush);
  HGDIOBJ oldPen = SelectObject(dc, pen);
  Rectangle(dc, left, top, right, bottom);
  SelectObject(dc, oldBrush);
  SelectObject(dc, oldPen);
}

// Each control procedure calls this first and returns its result at once when *handled is true.
// When it is false the result means nothing and the procedure goes on with the message itself.
LRESULT commonMessage(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam, bool* handled) {
  *handled = true;
  switch (message) {
    case WM_SETFONT:
      // The control only borrows the font. Nothing here deletes it, so whoever sent it must keep
      // it alive while the control may still paint.
      update(hwnd, [&](ControlState& s) { s.font = reinterpret_cast<HFONT>(wParam); });
      if (LOWORD(static_cast<uintptr_t>(lParam))) InvalidateRect(hwnd, nullptr, 1);
      return 0;
    case WM_GETFONT: return reinterpret_cast<LRESULT>(stateOf(hwnd).font);
    case WM_SETTEXT: {
      // The default procedure stores the text first; the repaint then reads it back through
      // textOf.
      LRESULT r = DefWindowProc(hwnd, message, wParam, lParam);
      InvalidateRect(hwnd, nullptr, 1);
      return r;
    }
    // These change how a control looks (focus rectangle, grey text), so it is repainted whole.
    case WM_SETFOCUS:
    case WM_KILLFOCUS:
    case WM_ENABLE: InvalidateRect(hwnd, nullptr, 1); return 0;
    // Nonzero says the background needs no erasing: painting covers it with the parent's brush or
    // the button face, and an owner-drawn button leaves it to its parent.
    case WM_ERASEBKGND: return 1;
    // Drops the state but stays unhandled, so the default procedure sees the message too. An entry
    // left behind could pass its font and check mark to a later window given the same handle
    // value.
    case WM_NCDESTROY: {
      Controls& c = controls();
      std::lock_guard<std::mutex> lock(c.mutex);
      c.states.erase(hwnd);
      break;
    }
    default: break;
  }
  *handled = false;
  return 0;
}

// WM_COMMAND carries the control's id in the low word of wParam, the code in the high word and the
// control's handle in lParam.
void notifyParent(HWND hwnd, UINT code) {
  HWND parent = GetParent(hwnd);
  if (parent == nullptr) return;
  SendMessage(parent, WM_COMMAND, MAKEWPARAM(GetDlgCtrlID(hwnd), static_cast<int>(code)),
              reinterpret_cast<LPARAM>(hwnd));
}

// ---- button ----

void clickButton(HWND hwnd) {
  // Mouse, space bar and BM_CLICK all end up here, so this one test keeps a disabled button from
  // acting.
  if (!IsWindowEnabled(hwnd)) return;
  // Only the automatic kind flips itself; a BS_CHECKBOX waits for its parent to send BM_SETCHECK.
  // The flip comes before the notification, so a parent that asks for the state while handling
  // BN_CLICKED gets the new one.
  if ((styleOf(hwnd) & BS_TYPEMASK) == BS_AUTOCHECKBOX) {
    update(hwnd, [](ControlState& s) { s.check = s.check == BST_CHECKED ? BST_UNCHECKED : BST_CHECKED; });
    InvalidateRect(hwnd, nullptr, 1);
  }
  // Comes last because the parent handles it before the call returns and may destroy this button;
  // hwnd is not used after it.
  notifyParent(hwnd, BN_CLICKED);
}

void paintButton(HWND hwnd, HDC dc, RECT rc) {
  const DWORD type = styleOf(hwnd) & BS_TYPEMASK;
  const bool focused = GetFocus() == hwnd;
  const std::u16string text = textOf(hwnd);
  if (type == BS_OWNERDRAW) {
    DRAWITEMSTRUCT dis;
    dis.CtlType = ODT_BUTTON;
    dis.CtlID = static_cast<UINT>(GetDlgCtrlID(hwnd));
    dis.itemAction = ODA_DRAWENTIRE;
    dis.itemState = (focused ? ODS_FOCUS : 0) | (IsWindowEnabled(hwnd) ? 0 : ODS_DISABLED) |
                    (stateOf(hwnd).pressed ? ODS_SELECTED : 0);
    dis.hwndItem = hwnd;
    dis.hDC = dc;
    dis.rcItem = rc;
    // The message is sent, not posted, so the local structure and the DC are still valid while the
    // parent draws. Without a parent the button stays undrawn.
    if (HWND parent = GetParent(hwnd))
      SendMessage(parent, WM_DRAWITEM, dis.CtlID, reinterpret_cast<LPARAM>(&dis));
  } else if (type == BS_CHECKBOX || type == BS_AUTOCHECKBOX) {
    HBRUSH bg = parentBrush(hwnd, dc, WM_CTLCOLORSTATIC, COLOR_BTNFACE);
    FillRect(dc, &rc, bg);
    const int box = 13;
    // Centres the box vertically: a client area 23 high gives (23 - 13) / 2 = 5, so the box covers
    // rows 5 to 17.
    const int top = (rc.bottom - box) / 2;
    HBRUSH white = CreateSolidBrush(GetSysColor(COLOR_WINDOW));
    HPEN pen = CreatePen(PS_SOLID, 1, RGB(0x33, 0x33, 0x33));
    outlinedRect(dc, white, pen, 0, top, box, top + box);
    DeleteObject(pen);
    DeleteObject(white);
    if (stateOf(hwnd).check == BST_CHECKED) {
      // Three pixels in from each edge of the 13-pixel box leaves a filled square of 7 by 7.
      RECT mark{3, top + 3, box - 3, top + box - 3};
      FillRect(dc, &mark, reinterpret_cast<HBRUSH>(COLOR_WINDOWTEXT + 1));
    }
    RECT tr{box + 4, 0, rc.right, rc.bottom};
    SetBkMode(dc, TRANSPARENT);
    DrawTextW(dc, text.c_str(), -1, &tr, DT_LEFT | DT_VCENTER | DT_SINGLELINE | DT_NOPREFIX);
    if (focused) {
      RECT fr{box + 2, 0, rc.right, rc.bottom};
      DrawFocusRect(dc, &fr);
    }
  } else {
    parentBrush(hwnd, dc, WM_CTLCOLORBTN, COLOR_BTNFACE);
    HBRUSH face = CreateSolidBrush(GetSysColor(COLOR_BTNFACE));
    HPEN pen = CreatePen(PS_SOLID, type == BS_DEFPUSHBUTTON ? 2 : 1,
                         type == BS_DEFPUSHBUTTON ? RGB(0, 120, 215) : RGB(0xAD, 0xAD, 0xAD));
    outlinedRect(dc, face, pen, rc.left, rc.top, rc.right, rc.bottom);
    DeleteObject(pen);
    DeleteObject(face);
    // Set after the parent was asked, so a disabled button is grey whatever text colour the parent
    // chose.
    SetTextColor(dc, GetSysColor(IsWindowEnabled(hwnd) ? COLOR_BTNTEXT : COLOR_GRAYTEXT));
    SetBkMode(dc, TRANSPARENT);
    DrawTextW(dc, text.c_str(), -1, &rc, DT_CENTER | DT_VCENTER | DT_SINGLELINE | DT_NOPREFIX);
    if (focused) {
      RECT fr{rc.left + 3, rc.top + 3, rc.right - 3, rc.bottom - 3};
      DrawFocusRect(dc, &fr);
    }
  }
}

LRESULT buttonProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
  bool handled = false;
  LRESULT r = commonMessage(hwnd, message, wParam, lParam, &handled);
  if (handled) return r;
  const DWORD type = styleOf(hwnd) & BS_TYPEMASK;
  switch (message) {
    // Tells dialog keyboard handling which buttons can take over the default role. Check boxes
    // answer plain DLGC_BUTTON and so are left out of it.
    case WM_GETDLGCODE:
      if (type == BS_DEFPUSHBUTTON) return DLGC_BUTTON | DLGC_DEFPUSHBUTTON;
      if (type == BS_PUSHBUTTON || type == BS_OWNERDRAW) return DLGC_BUTTON | DLGC_UNDEFPUSHBUTTON;
      return DLGC_BUTTON;
    case WM_LBUTTONDOWN:
      SetFocus(hwnd);
      // With the capture the button also gets the release when the pointer has left it, and can
      // tell that it was no click.
      SetCapture(hwnd);
      update(hwnd, [](ControlState& s) { s.pressed = true; });
      InvalidateRect(hwnd, nullptr, 1);
      return 0;
    case WM_LBUTTONUP: {
      // Read before it is cleared: a release counts only if the press began on this button.
      const bool was = stateOf(hwnd).pressed;
      update(hwnd, [](ControlState& s) { s.pressed = false; });
      if (GetCapture() == hwnd) ReleaseCapture();
      RECT rc;
      GetClientRect(hwnd, &rc);
      const int x = GET_X_LPARAM(lParam), y = GET_Y_LPARAM(lParam);
      // The right and bottom edges are outside: on a button 80 wide, a release at x = 79 clicks
      // and one at x = 80 does not. The capture is already released here, so the parent's handler
      // does not run with it held.
      if (was && x >= rc.left && x < rc.right && y >= rc.top && y < rc.bottom) clickButton(hwnd);
      return 0;
    }
    case WM_KEYDOWN:
      if (wParam == static_cast<WPARAM>(VK_SPACE)) clickButton(hwnd);
      return 0;
    case BM_CLICK: clickButton(hwnd); return 0;
    case BM_GETCHECK: return stateOf(hwnd).check;
    case BM_SETCHECK:
      // Values other than BST_CHECKED are stored as unchecked. The parent is not notified, so it
      // can set a box from its own BN_CLICKED handler without a loop.
      update(hwnd, [&](ControlState& s) { s.check = wParam == BST_CHECKED ? BST_CHECKED : BST_UNCHECKED; });
      InvalidateRect(hwnd, nullptr, 1);
      return 0;
    case WM_PAINT:
      paintControl(hwnd, paintButton);
      return DefWindowProc(hwnd, message, wParam, lParam);
    default: return DefWindowProc(hwnd, message, wParam, lParam);
  }
}

// ---- edit field ----

void paintEdit(HWND hwnd, HDC dc, RECT rc) {
  HBRUSH bg = parentBrush(hwnd, dc, WM_CTLCOLOREDIT, COLOR_WINDOW);
  FillRect(dc, &rc, bg);
  HPEN pen = CreatePen(PS_SOLID, 1, RGB(0x7A, 0x7A, 0x7A));
  // The null brush leaves the background just filled as it is and draws only the border.
  outlinedRect(dc, GetStockObject(NULL_BRUSH), pen, rc.left, rc.top, rc.right, rc.bottom);
  DeleteObject(pen);
  // Must follow parentBrush, which has set the text colour for an enabled field.
  if (!IsWindowEnabled(hwnd)) SetTextColor(dc, GetSysColor(COLOR_GRAYTEXT));
  SetBkMode(dc, TRANSPARENT);
  const std::u16string text = textOf(hwnd);
  RECT tr{rc.left + 2, rc.top + 1, rc.right - 2, rc.bottom - 1};
  // DT_VCENTER works only together with DT_SINGLELINE, so wrapped text starts at the top instead.
  const UINT format = (styleOf(hwnd) & ES_MULTILINE) ? (DT_WORDBREAK | DT_NOPREFIX)
                                                      : (DT_SINGLELINE | DT_VCENTER | DT_NOPREFIX);
  DrawTextW(dc, text.c_str(), -1, &tr, format);
}

// Typing works on the end of the text only: WM_CHAR appends there or removes the last character.
LRESULT editProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
  bool handled = false;
  LRESULT r = commonMessage(hwnd, message, wParam, lParam, &handled);
  if (handled) return r;
  switch (message) {
    case WM_GETDLGCODE: {
      LRESULT code = DLGC_WANTCHARS | DLGC_HASSETSEL | DLGC_WANTARROWS;
      const DWORD s = styleOf(hwnd);
      // Only a multi-line field that wants Return claims all keys; in others Return stays with the
      // dialog, for its default button.
      if ((s & ES_MULTILINE) && (s & ES_WANTRETURN)) code |= DLGC_WANTALLKEYS;
      return code;
    }
    case WM_LBUTTONDOWN: SetFocus(hwnd); return 0;
    case WM_CHAR: {
      if (!IsWindowEnabled(hwnd)) return 0;
      std::u16string text = textOf(hwnd);
      // One UTF-16 unit per message; a character made of a surrogate pair arrives as two messages,
      // appended one after the other.
      const char16_t c = static_cast<char16_t>(wParam);
      if (c == 8) {
        if (text.empty()) return 0;
        // A surrogate pair goes as one character.
        text.pop_back();
        // For "a" followed by D83D DE00, the first pop removes DE00 and this one D83D, leaving
        // "a".
        if (!text.empty() && Vesk::utf::isHighSurrogate(text.back())) text.pop_back();
      } else if (c == u'\r') {
        const DWORD s = styleOf(hwnd);
        if (!((s & ES_MULTILINE) && (s & ES_WANTRETURN))) return 0;
        text += u"\r\n";
      } else if (c < 0x20 && c != u'\t') {
        // Drops the remaining control characters, such as Escape (27); tab is let through as text.
        return 0;
      } else {
        text.push_back(c);
      }
      // Goes through WM_SETTEXT so that commonMessage both stores the text and asks for the
      // repaint.
      SendMessage(hwnd, WM_SETTEXT, 0, reinterpret_cast<LPARAM>(text.c_str()));
      return 0;
    }
    case WM_PAINT:
      paintControl(hwnd, paintEdit);
      return DefWindowProc(hwnd, message, wParam, lParam);
    default: return DefWindowProc(hwnd, message, wParam, lParam);
  }
}

// ---- static text ----

void paintStatic(HWND hwnd, HDC dc, RECT rc) {
  HBRUSH bg = parentBrush(hwnd, dc, WM_CTLCOLORSTATIC, COLOR_BTNFACE);
  FillRect(dc, &rc, bg);
  SetBkMode(dc, TRANSPARENT);
  const std::u16string text = textOf(hwnd);
  // The text is drawn as the dialogs measured it: no "&" prefixes.
  DrawTextW(dc, text.c_str(), -1, &rc, DT_LEFT | DT_WORDBREAK | DT_NOPREFIX);
}

LRESULT staticProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
  bool handled = false;
  LRESULT r = commonMessage(hwnd, message, wParam, lParam, &handled);
  if (handled) return r;
  switch (message) {
    case WM_GETDLGCODE: return DLGC_STATIC;
    case WM_PAINT:
      paintControl(hwnd, paintStatic);
      return DefWindowProc(hwnd, message, wParam, lParam);
    default: return DefWindowProc(hwnd, message, wParam, lParam);
  }
}

}  // namespace

// The names must stay the ones classForAtom in dialog.cpp returns; DM_GETDEFID there also compares
// against "Button".
void registerControlClasses() {
  struct Entry {
    const char16_t* name;
    WNDPROC proc;
  };
  for (const Entry& e : {Entry{u"Button", buttonProc}, Entry{u"Edit", editProc},
                         Entry{u"Static", staticProc}}) {
    WNDCLASSEX wc;
    wc.lpfnWndProc = e.proc;
    wc.lpszClassName = e.name;
    RegisterClassEx(&wc);
  }
}

}  // namespace desk
