/*
 * Builds dialogs from packed templates and gives them their default behaviour. A template is
 * parsed completely before any window exists; then its font yields the base units that turn its
 * measures into pixels, the controls are made in template order, and the dialog procedure gets
 * WM_INITDIALOG. One mutex-guarded table keeps a record per dialog, which message handling,
 * EndDialog and dialogResult share until WM_NCDESTROY removes it. A message posted at the end of
 * creation later hands the dialog to a presenter, leaves it on screen or closes it. The mutex is
 * not held while messages are sent or a dialog procedure runs, because both can come back for it.
 */
#include "desk/window/dialog.h"

#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>

#include "desk/detail/codec.h"
#include "desk/detail/display_model.h"
#include "desk/window/message.h"
#include "desk/window/msgbox.h"
#include "desk/window/thread.h"
#include "desk/window/window.h"

namespace desk {

namespace {

// Entered in the table once the dialog window exists and removed at WM_NCDESTROY.
struct DialogRecord {
  DLGPROC proc = nullptr;
  HFONT font = nullptr;  // made from the template; deleted with the dialog
  int baseX = 6;         // pixels per 4 horizontal dialog units
  int baseY = 13;        // pixels per 8 vertical dialog units
  // The creating thread, by which threadDialogs picks its own dialogs.
  DWORD thread = 0;
  // Grows with each dialog made. The table is sorted by handle, so this alone tells which dialog
  // is older.
  uint64_t order = 0;
  // Kept apart from result because 0 is a valid result too.
  bool ended = false;
  intptr_t result = 0;
};

// The mutex guards every field, the presenter and answerer included.
struct Dialogs {
  std::mutex mutex;
  std::map<HWND, DialogRecord> records;
  uint64_t next = 0;
  std::shared_ptr<DialogPresenter> presenter;  // none in the program
  DialogAnswerer answerer = DialogAnswerer::Nobody;
};

Dialogs& dialogs() {
  static Dialogs* d = new Dialogs();
  return *d;
}

// Returns a copy that stays usable if the dialog is destroyed meanwhile. Changing it does not
// change the dialog; writers must go to the table under the lock, as EndDialog does.
std::optional<DialogRecord> recordOf(HWND hwnd) {
  Dialogs& d = dialogs();
  std::lock_guard<std::mutex> lock(d.mutex);
  auto it = d.records.find(hwnd);
  if (it == d.records.end()) return std::nullopt;
  return it->second;
}

UINT presentMessage() {
  static const UINT m = RegisterWindowMessage(u"deskDialogPresent");
  return m;
}

// Reads a packed template, refusing anything past `end`.
class Reader {
 public:
  Reader(const uint8_t* start, const uint8_t* end) : start_(start), p_(start), end_(end) {}
  bool ok() const { return ok_; }
  // Little-endian: bytes 34 12 give 0x1234. Past the end it returns 0 and the failure sticks, so a
  // caller can read a run of fields and check ok() once afterwards.
  uint16_t word() {
    if (!need(2)) return 0;
    uint16_t v = static_cast<uint16_t>(p_[0] | (p_[1] << 8));
    p_ += 2;
    return v;
  }
  uint32_t dword() {
    // Two separate statements fix the order: the low word is stored first.
    uint32_t lo = word();
    uint32_t hi = word();
    return lo | (hi << 16);
  }
  // Positions can be negative: 0xFFFB reads as -5.
  int16_t shortValue() { return static_cast<int16_t>(word()); }
  std::u16string string() {
    std::u16string s;
    for (;;) {
      // A string cut off by the end returns what it has so far, with ok() now false.
      if (!need(2)) return s;
      uint16_t c = word();
      if (c == 0) return s;
      s.push_back(static_cast<char16_t>(c));
    }
  }
  // A menu, class or title field: 0 none, 0xFFFF then an ordinal, else a string.
  void sz_or_ord(std::u16string* text, uint16_t* ordinal) {
    // Only looks at the first word without moving on, since for a string that word is its first
    // character and string() has to read it again.
    if (!need(2)) return;
    uint16_t first = static_cast<uint16_t>(p_[0] | (p_[1] << 8));
    if (first == 0) {
      word();
    } else if (first == 0xFFFF) {
      word();
      *ordinal = word();
    } else {
      *text = string();
    }
  }
  // Pads by the offset from the template's start, not by the memory address: offset 18 skips 2
  // bytes, offset 20 none. Padding cut short by the end is no failure in itself; the next read
  // fails if something was still expected.
  void align4() {
    size_t offset = static_cast<size_t>(p_ - start_);
    size_t pad = (4 - offset % 4) % 4;
    if (static_cast<size_t>(end_ - p_) < pad) {
      p_ = end_;
      return;
    }
    p_ += pad;
  }
  void skip(size_t n) {
    if (need(n)) p_ += n;
  }

 private:
  // Compares with the bytes left instead of computing p_ + n, which could run past the address
  // range for a large n. After one failure all later requests fail too.
  bool need(size_t n) {
    if (!ok_ || static_cast<size_t>(end_ - p_) < n) {
      ok_ = false;
      return false;
    }
    return true;
  }
  const uint8_t* start_;
  const uint8_t* p_;
  const uint8_t* end_;
  bool ok_ = true;
};

// The class is either a name or an atom; an empty className means that classAtom counts. Positions
// and sizes are in dialog units.
struct ItemTemplate {
  DWORD style = 0;
  DWORD exStyle = 0;
  int x = 0, y = 0, cx = 0, cy = 0;
  int id = 0;
  std::u16string className;
  uint16_t classAtom = 0;
  std::u16string text;
};

struct DialogTemplate {
  DWORD style = 0;
  DWORD exStyle = 0;
  int x = 0, y = 0, cx = 0, cy = 0;
  std::u16string title;
  bool hasFont = false;
  int pointSize = 0;
  std::u16string face;
  std::vector<ItemTemplate> items;
};

// Reads the header, then as many items as it announces; nothing is returned for a template that
// ends too early. Menu, window class and item title ordinals are read only to get past them.
std::optional<DialogTemplate> parse(const uint8_t* data, size_t length) {
  Reader r(data, data + length);
  DialogTemplate t;
  t.style = r.dword();
  t.exStyle = r.dword();
  const uint16_t count = r.word();
  t.x = r.shortValue();
  t.y = r.shortValue();
  t.cx = r.shortValue();
  t.cy = r.shortValue();
  std::u16string menuName, className;
  uint16_t menuOrdinal = 0, classOrdinal = 0;
  r.sz_or_ord(&menuName, &menuOrdinal);
  r.sz_or_ord(&className, &classOrdinal);
  t.title = r.string();
  // The font fields exist only with this style bit. Reading them without it would eat into the
  // first item.
  if (t.style & DS_SETFONT) {
    t.hasFont = true;
    t.pointSize = r.word();
    t.face = r.string();
  }
  if (!r.ok()) return std::nullopt;
  for (uint16_t i = 0; i < count; ++i) {
    // Each item starts on a 4-byte boundary, whatever the length of the strings before it.
    r.align4();
    ItemTemplate item;
    item.style = r.dword();
    item.exStyle = r.dword();
    item.x = r.shortValue();
    item.y = r.shortValue();
    item.cx = r.shortValue();
    item.cy = r.shortValue();
    item.id = r.word();
    r.sz_or_ord(&item.className, &item.classAtom);
    uint16_t titleOrdinal = 0;
    r.sz_or_ord(&item.text, &titleOrdinal);
    // The item's creation data, a byte count and then that many bytes, is skipped.
    const uint16_t extra = r.word();
    r.skip(extra);
    // Checked for each item, so a count of 65535 in a short template stops at the first item that
    // does not fit instead of filling the list with empty ones.
    if (!r.ok()) return std::nullopt;
    t.items.push_back(std::move(item));
  }
  return t;
}

// Null for an unknown atom, which makes creation fail before a window is made.
const char16_t* classForAtom(uint16_t atom) {
  switch (atom) {
    case kButtonAtom: return u"Button";
    case kEditAtom: return u"Edit";
    case kStaticAtom: return u"Static";
    default: return nullptr;
  }
}

// The dialog base units of a font: the average width of the Latin letters and the line height.
void baseUnits(HFONT font, int* baseX, int* baseY) {
  HDC dc = GetDC(nullptr);
  HGDIOBJ old = SelectObject(dc, font ? static_cast<HGDIOBJ>(font) : GetStockObject(DEFAULT_GUI_FONT));
  static const char16_t letters[] = u"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
  SIZE s;
  // The width of all 52 letters over 26 is twice the average, and adding 1 before halving rounds
  // it: a width of 338 gives 13, then 7 for an average of 6.5. Both units are kept at 1 or more.
  GetTextExtentPoint32W(dc, letters, 52, &s);
  TEXTMETRICW tm;
  GetTextMetricsW(dc, &tm);
  // The font must be out of the DC before the caller may delete it.
  SelectObject(dc, old);
  ReleaseDC(nullptr, dc);
  *baseX = std::max(1, (s.cx / 26 + 1) / 2);
  *baseY = std::max(1, static_cast<int>(tm.tmHeight));
}

std::u16string windowText(HWND hwnd) {
  const int n = GetWindowTextLength(hwnd);
  std::u16string s(static_cast<size_t>(std::max(n, 0)) + 1, u'\0');
  const int got = GetWindowText(hwnd, s.data(), static_cast<int>(s.size()));
  s.resize(static_cast<size_t>(std::max(got, 0)));
  return s;
}

// Called for each child window, with the string to extend in lParam; returning nonzero keeps the
// enumeration going. Buttons Yes and No add " | Yes | No".
BOOL collectTexts(HWND child, LPARAM lParam) {
  auto* out = reinterpret_cast<std::string*>(lParam);
  const std::u16string text = windowText(child);
  if (!text.empty()) {
    *out += " | ";
    *out += detail::utf16ToUtf8(text);
  }
  return 1;
}

void present(HWND dialog) {
  std::shared_ptr<DialogPresenter> presenter;
  DialogAnswerer answerer = DialogAnswerer::Nobody;
  {
    // Copied under the lock and used after it is released: a presenter may end the dialog or
    // install another presenter, which takes the same mutex. The copied pointer also keeps the
    // presenter alive if it is replaced meanwhile.
    Dialogs& d = dialogs();
    std::lock_guard<std::mutex> lock(d.mutex);
    presenter = d.presenter;
    answerer = d.answerer;
  }
  if (presenter) {
    presenter->present(dialog);
    return;
  }
  // On screen the dialog waits for the person in front of it.
  if (answerer == DialogAnswerer::Person) return;
  std::string texts;
  EnumChildWindows(dialog, collectTexts, reinterpret_cast<LPARAM>(&texts));
  // Leaves a trace of what was asked, for example: dialog "Save" | Yes | No (no answer: closed).
  std::fprintf(stderr, "dialog \"%s\"%s (no answer: closed)\n",
               detail::utf16ToUtf8(windowText(dialog)).c_str(), texts.c_str());
  // Closing first gives the dialog procedure its IDCANCEL command, so it can react as to a cancel.
  // EndDialog only hides the window, so one that still exists afterwards is destroyed.
  SendMessage(dialog, WM_CLOSE, 0, 0);
  if (IsWindow(dialog)) DestroyWindow(dialog);
}

bool isCtlColor(UINT message) {
  return message == WM_CTLCOLOREDIT || message == WM_CTLCOLORBTN || message == WM_CTLCOLORDLG ||
         message == WM_CTLCOLORSTATIC;
}

HWND firstTabStop(HWND dialog) { return GetNextDlgTabItem(dialog, nullptr, 0); }

}  // namespace

void registerControlClasses();  // controls.cpp

// Creation calls this each time; the once flag makes the registration happen a single time even
// with several threads creating dialogs.
void registerDialogClasses() {
  static std::once_flag once;
  std::call_once(once, [] {
    registerControlClasses();
    WNDCLASSEX wc;
    wc.lpfnWndProc = DefDlgProc;
    wc.lpszClassName = u"#32770";
    RegisterClassEx(&wc);
  });
}

HWND CreateDialogIndirectParamW(HINSTANCE instance, const void* dialogTemplate, HWND owner,
                                DLGPROC proc, LPARAM initParam) {
  // Without a length the template is trusted to be whole (as the platform does).
  return CreateDialogIndirectParamW(instance, dialogTemplate, SIZE_MAX / 2, owner, proc,
                                    initParam);
}

// Returns null with the last error set if the template is cut short, names an unknown class atom
// or one of its controls cannot be made; no half-built dialog is left behind. The result is also
// null if the dialog procedure destroys the dialog during WM_INITDIALOG.
HWND CreateDialogIndirectParamW(HINSTANCE instance, const void* dialogTemplate, size_t length,
                                HWND owner, DLGPROC proc, LPARAM initParam) {
  if (dialogTemplate == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  const auto* bytes = static_cast<const uint8_t*>(dialogTemplate);
  // A length that would overflow the end pointer is cut to what the address space allows.
  const size_t room = static_cast<size_t>(UINTPTR_MAX - reinterpret_cast<uintptr_t>(bytes));
  std::optional<DialogTemplate> t = parse(bytes, std::min(length, room));
  if (!t) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  // Checks all the atoms before anything is created. A class given by name is tested only when its
  // control is made.
  for (const ItemTemplate& item : t->items) {
    if (item.className.empty() && classForAtom(item.classAtom) == nullptr) {
      SetLastError(ERROR_CANNOT_FIND_WND_CLASS);
      return nullptr;
    }
  }
  registerDialogClasses();

  HFONT font = nullptr;
  if (t->hasFont) {
    LOGFONTW lf;
    // Points to pixels: 9 points at 96 DPI give 9 * 96 / 72 = 12. The minus sign asks for that
    // character height rather than the height of the whole cell.
    lf.lfHeight = -MulDiv(t->pointSize, static_cast<int>(GetDpiForSystem()), 72);
    lf.lfWeight = FW_NORMAL;
    lf.lfCharSet = DEFAULT_CHARSET;
    // The face name field holds 32 units including the terminator, so at most 31 are copied.
    const size_t n = std::min<size_t>(t->face.size(), 31);
    std::memcpy(lf.lfFaceName, t->face.data(), n * sizeof(char16_t));
    font = CreateFontIndirectW(&lf);
  }
  int baseX = 6, baseY = 13;
  baseUnits(font, &baseX, &baseY);
  // With baseX 7 and baseY 15, an item of 50 by 14 units becomes 88 by 26 pixels (87.5 and 26.25,
  // rounded).
  auto px = [&](int v) { return MulDiv(v, baseX, 4); };
  auto py = [&](int v) { return MulDiv(v, baseY, 8); };

  // Visibility is held back until the controls exist and WM_INITDIALOG has run, so the dialog does
  // not appear half built.
  const DWORD style = t->style & ~WS_VISIBLE;
  // The template gives the size of the client area; the frame and caption are added around it.
  RECT frame{0, 0, px(t->cx), py(t->cy)};
  AdjustWindowRectEx(&frame, style, 0, t->exStyle);
  HWND dialog = CreateWindowEx(t->exStyle | WS_EX_CONTROLPARENT, u"#32770", t->title.c_str(),
                               style, px(t->x), py(t->y), frame.right - frame.left,
                               frame.bottom - frame.top, owner, nullptr, instance, nullptr);
  if (dialog == nullptr) {
    // No record owns the font yet, so it has to be deleted here.
    if (font) DeleteObject(font);
    return nullptr;
  }
  {
    // From here on the record owns the font and WM_NCDESTROY deletes it, so later failures need
    // only destroy the window. It also connects the dialog procedure: messages sent during
    // CreateWindowEx did not reach it, while WM_SETFONT below does, ahead of WM_INITDIALOG.
    Dialogs& d = dialogs();
    std::lock_guard<std::mutex> lock(d.mutex);
    DialogRecord rec;
    rec.proc = proc;
    rec.font = font;
    rec.baseX = baseX;
    rec.baseY = baseY;
    rec.thread = GetCurrentThreadId();
    rec.order = d.next++;
    d.records[dialog] = rec;
  }
  if (font) SendMessage(dialog, WM_SETFONT, reinterpret_cast<WPARAM>(font), 0);
  for (const ItemTemplate& item : t->items) {
    const char16_t* cls = item.className.empty() ? classForAtom(item.classAtom)
                                                 : item.className.c_str();
    // For a child window the menu argument carries the control id, which GetDlgItem later looks
    // for.
    HWND child = CreateWindowEx(item.exStyle, cls, item.text.c_str(), item.style | WS_CHILD,
                                px(item.x), py(item.y), px(item.cx), py(item.cy), dialog,
                                reinterpret_cast<HMENU>(static_cast<uintptr_t>(item.id)),
                                instance, nullptr);
    if (child == nullptr) {
      // Destroying the dialog also removes its record and font. The error is set afterwards so
      // that the destruction cannot overwrite it.
      DestroyWindow(dialog);
      SetLastError(ERROR_CANNOT_FIND_WND_CLASS);
      return nullptr;
    }
    // Template order is tab order: each control goes below the ones made before it.
    SetWindowPos(child, HWND_BOTTOM, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE | SWP_NOACTIVATE);
    if (font) SendMessage(child, WM_SETFONT, reinterpret_cast<WPARAM>(font), 0);
  }
  HWND focus = firstTabStop(dialog);
  // A nonzero answer asks for the default focus; 0 means the procedure has placed the focus
  // itself. Without a procedure the default applies.
  LRESULT init = proc ? proc(dialog, WM_INITDIALOG, reinterpret_cast<WPARAM>(focus), initParam)
                      : 1;
  // The procedure may have destroyed the dialog, or just the control meant to get the focus, so
  // both handles are tested again.
  if (!IsWindow(dialog)) return nullptr;
  if (init && focus && IsWindow(focus)) SetFocus(focus);
  if (t->style & WS_VISIBLE) ShowWindow(dialog, SW_SHOWNORMAL);
  // Posted, not sent: the caller gets the handle back first, and the dialog is presented once the
  // thread handles its messages.
  PostMessage(dialog, presentMessage(), 0, 0);
  return dialog;
}

// The dialog procedure sees each message first, and its nonzero return value becomes the result as
// it is, so a brush returned for a colour message reaches the control. On 0 the defaults below
// apply. WM_NCDESTROY goes on in either case, or the record and font would remain.
LRESULT DefDlgProc(HWND dialog, UINT message, WPARAM wParam, LPARAM lParam) {
  std::optional<DialogRecord> rec = recordOf(dialog);
  if (rec && rec->proc) {
    const LRESULT r = rec->proc(dialog, message, wParam, lParam);
    if (r != 0 && message != WM_NCDESTROY) return r;
    // The procedure may have destroyed the dialog while handling the message; the defaults must
    // not work on a dead handle.
    if (!IsWindow(dialog) && message != WM_NCDESTROY) return 0;
  }
  // Registration gives 0 on failure, which is also the number of WM_NULL; the second test keeps
  // such a message from presenting the dialog.
  if (message == presentMessage() && presentMessage() != 0) {
    if (rec) present(dialog);
    return 0;
  }
  switch (message) {
    // With the record gone dialogResult returns false, so a result has to be read before the
    // dialog is destroyed. The font is deleted after the lock is released.
    case WM_NCDESTROY: {
      HFONT font = nullptr;
      {
        Dialogs& d = dialogs();
        std::lock_guard<std::mutex> lock(d.mutex);
        auto it = d.records.find(dialog);
        if (it != d.records.end()) {
          font = it->second.font;
          d.records.erase(it);
        }
      }
      if (font) DeleteObject(font);
      return DefWindowProc(dialog, message, wParam, lParam);
    }
    case WM_CLOSE: {
      // Closing counts as pressing Cancel, even when the dialog has no such button and the handle
      // is null. The window is not destroyed here; that is up to whoever handles the command.
      HWND cancel = GetDlgItem(dialog, IDCANCEL);
      SendMessage(dialog, WM_COMMAND, MAKEWPARAM(IDCANCEL, BN_CLICKED),
                  reinterpret_cast<LPARAM>(cancel));
      return 0;
    }
    case WM_NCLBUTTONUP:
      if (static_cast<LRESULT>(wParam) == HTCLOSE) SendMessage(dialog, WM_SYSCOMMAND, SC_CLOSE, 0);
      return 0;
    // Answers the controls' parentBrush when the dialog procedure did not: the DC gets its colours
    // and the result is a system colour index plus 1, which stands for a brush. Edit fields get
    // the window colour below instead of the button face.
    case WM_CTLCOLORDLG:
    case WM_CTLCOLORSTATIC:
    case WM_CTLCOLORBTN: {
      HDC dc = reinterpret_cast<HDC>(wParam);
      SetTextColor(dc, GetSysColor(COLOR_WINDOWTEXT));
      SetBkColor(dc, GetSysColor(COLOR_BTNFACE));
      return static_cast<LRESULT>(COLOR_BTNFACE + 1);
    }
    case WM_CTLCOLOREDIT: {
      HDC dc = reinterpret_cast<HDC>(wParam);
      SetTextColor(dc, GetSysColor(COLOR_WINDOWTEXT));
      SetBkColor(dc, GetSysColor(COLOR_WINDOW));
      return static_cast<LRESULT>(COLOR_WINDOW + 1);
    }
    case WM_PAINT: {
      PAINTSTRUCT ps;
      HDC dc = BeginPaint(dialog, &ps);
      if (dc) {
        // Sent to the dialog itself, so its procedure can choose the background before the default
        // does.
        LRESULT brush = SendMessage(dialog, WM_CTLCOLORDLG, reinterpret_cast<WPARAM>(dc),
                                    reinterpret_cast<LPARAM>(dialog));
        if (brush == 0) brush = static_cast<LRESULT>(COLOR_BTNFACE + 1);
        RECT rc;
        GetClientRect(dialog, &rc);
        FillRect(dc, &rc, reinterpret_cast<HBRUSH>(brush));
        EndPaint(dialog, &ps);
      }
      return DefWindowProc(dialog, message, wParam, lParam);
    }
    case WM_ACTIVATE:
      if (LOWORD(wParam) != WA_INACTIVE) {
        HWND focus = GetFocus();
        // A child that already has the focus keeps it; otherwise it goes to the first tab stop, or
        // to the dialog if there is none.
        if (!IsChild(dialog, focus)) {
          HWND first = firstTabStop(dialog);
          SetFocus(first ? first : dialog);
        }
      }
      return 0;
    // The id goes in the low word and DC_HASDEFID in the high word. Without a default button the
    // answer is IDOK, whether or not such a control exists.
    case DM_GETDEFID: {
      for (HWND c = GetWindow(dialog, GW_CHILD); c; c = GetWindow(c, GW_HWNDNEXT)) {
        char16_t cls[16] = {};
        GetClassName(c, cls, 16);
        const DWORD s = static_cast<DWORD>(GetWindowLongPtr(c, GWL_STYLE));
        // The class is compared too, because the low style bits mean something else in other
        // classes.
        if (std::u16string_view(cls) == u"Button" && (s & BS_TYPEMASK) == BS_DEFPUSHBUTTON)
          return MAKELPARAM(GetDlgCtrlID(c), static_cast<int>(DC_HASDEFID));
      }
      return MAKELPARAM(IDOK, static_cast<int>(DC_HASDEFID));
    }
    default: break;
  }
  if (isCtlColor(message)) return 0;
  return DefWindowProc(dialog, message, wParam, lParam);
}

// Records the result and hides the dialog but does not destroy it; the code waiting for the dialog
// polls dialogResult. A second call replaces the result. The lock ends before ShowWindow, whose
// messages look up the record again.
BOOL EndDialog(HWND dialog, intptr_t result) {
  {
    Dialogs& d = dialogs();
    std::lock_guard<std::mutex> lock(d.mutex);
    auto it = d.records.find(dialog);
    if (it == d.records.end()) {
      SetLastError(ERROR_INVALID_WINDOW_HANDLE);
      return 0;
    }
    it->second.ended = true;
    it->second.result = result;
  }
  ShowWindow(dialog, SW_HIDE);
  return 1;
}

// False while the dialog is still open and also once its record is gone; *result is then left
// untouched.
bool dialogResult(HWND dialog, intptr_t* result) {
  std::optional<DialogRecord> rec = recordOf(dialog);
  if (!rec || !rec->ended) return false;
  if (result) *result = rec->result;
  return true;
}

bool isDialogWindow(HWND hwnd) { return recordOf(hwnd).has_value() && IsWindow(hwnd); }

// Searches direct children from the top of the z-order, which creation makes the template order,
// so of several controls with the same id the earliest in the template is found.
HWND GetDlgItem(HWND dialog, int id) {
  if (!IsWindow(dialog)) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return nullptr;
  }
  for (HWND c = GetWindow(dialog, GW_CHILD); c; c = GetWindow(c, GW_HWNDNEXT)) {
    if (GetWindowLongPtr(c, GWLP_ID) == id) return c;
  }
  SetLastError(ERROR_CONTROL_ID_NOT_FOUND);
  return nullptr;
}

int GetDlgCtrlID(HWND control) { return static_cast<int>(GetWindowLongPtr(control, GWLP_ID)); }

UINT GetDlgItemTextW(HWND dialog, int id, char16_t* buffer, int maxCount) {
  // Emptied before the lookup, so the caller has a valid empty string even when the control does
  // not exist.
  if (buffer && maxCount > 0) buffer[0] = 0;
  HWND c = GetDlgItem(dialog, id);
  if (c == nullptr || buffer == nullptr || maxCount <= 0) return 0;
  return static_cast<UINT>(SendMessage(c, WM_GETTEXT, static_cast<WPARAM>(maxCount),
                                       reinterpret_cast<LPARAM>(buffer)));
}

BOOL SetDlgItemTextW(HWND dialog, int id, const char16_t* text) {
  HWND c = GetDlgItem(dialog, id);
  if (c == nullptr) return 0;
  // A null text clears the control.
  return SendMessage(c, WM_SETTEXT, 0, reinterpret_cast<LPARAM>(text ? text : u"")) != 0;
}

// A missing control gives 0, the same as an unchecked one; the last error set by GetDlgItem tells
// them apart.
UINT IsDlgButtonChecked(HWND dialog, int id) {
  HWND c = GetDlgItem(dialog, id);
  return c ? static_cast<UINT>(SendMessage(c, BM_GETCHECK, 0, 0)) : 0;
}

BOOL CheckDlgButton(HWND dialog, int id, UINT check) {
  HWND c = GetDlgItem(dialog, id);
  if (c == nullptr) return 0;
  SendMessage(c, BM_SETCHECK, check, 0);
  return 1;
}

// Collects the visible, enabled tab stops in z-order and steps from control to its neighbour,
// wrapping at both ends. If control is null or no such stop, the result is the first stop, or the
// last when going backwards.
HWND GetNextDlgTabItem(HWND dialog, HWND control, BOOL previous) {
  std::vector<HWND> stops;
  for (HWND c = GetWindow(dialog, GW_CHILD); c; c = GetWindow(c, GW_HWNDNEXT)) {
    const DWORD s = static_cast<DWORD>(GetWindowLongPtr(c, GWL_STYLE));
    if ((s & WS_TABSTOP) && IsWindowVisible(c) && IsWindowEnabled(c)) stops.push_back(c);
  }
  if (stops.empty()) return nullptr;
  size_t at = stops.size();
  for (size_t i = 0; i < stops.size(); ++i) {
    if (stops[i] == control) at = i;
  }
  if (at == stops.size()) return previous ? stops.back() : stops.front();
  // Adding the size first keeps the unsigned index from going below 0: of 3 stops, going back from
  // 0 gives (0 + 3 - 1) % 3 = 2.
  if (previous) return stops[(at + stops.size() - 1) % stops.size()];
  return stops[(at + 1) % stops.size()];
}

// Converts dialog units to pixels in place, with the units measured from this dialog's own font at
// creation: with baseX 6, a left of 8 becomes 12.
BOOL MapDialogRect(HWND dialog, RECT* rect) {
  std::optional<DialogRecord> rec = recordOf(dialog);
  if (!rec || rect == nullptr) return 0;
  rect->left = MulDiv(rect->left, rec->baseX, 4);
  rect->right = MulDiv(rect->right, rec->baseX, 4);
  rect->top = MulDiv(rect->top, rec->baseY, 8);
  rect->bottom = MulDiv(rect->bottom, rec->baseY, 8);
  return 1;
}

// Read only when a dialog is presented, so a change also applies to dialogs already created whose
// posted message is still waiting.
void setDialogAnswerer(DialogAnswerer answerer) {
  Dialogs& d = dialogs();
  std::lock_guard<std::mutex> lock(d.mutex);
  d.answerer = answerer;
}

DialogAnswerer dialogAnswerer() {
  Dialogs& d = dialogs();
  std::lock_guard<std::mutex> lock(d.mutex);
  return d.answerer;
}

namespace {
// Copies the window's own pixels to (ox, oy), then draws its visible children over them, each with
// its whole subtree.
void compose(HWND hwnd, gfx::Bitmap& out, int ox, int oy) {
  if (std::optional<gfx::Bitmap> own = detail::windowBitmap(hwnd)) {
    for (int y = 0; y < own->height(); ++y) {
      for (int x = 0; x < own->width(); ++x) out.setPixel(ox + x, oy + y, own->pixel(x, y));
    }
  }
  std::vector<HWND> children;
  for (HWND c = GetWindow(hwnd, GW_CHILD); c; c = GetWindow(c, GW_HWNDNEXT)) children.push_back(c);
  // The first child is the top of the z-order: draw from the bottom up.
  for (auto it = children.rbegin(); it != children.rend(); ++it) {
    if (!IsWindowVisible(*it)) continue;
    POINT p{0, 0};
    // Gives the child's origin in its parent's client area; the offsets add up on the way down, so
    // a window at (10, 20) inside one at (5, 5) lands at (15, 25).
    MapWindowPoints(*it, hwnd, &p, 1);
    compose(*it, out, ox + p.x, oy + p.y);
  }
}
}  // namespace

std::optional<gfx::Bitmap> paintedClientArea(HWND hwnd) {
  RECT rc;
  // A window that is gone or has no client area gives no picture.
  if (!GetClientRect(hwnd, &rc) || rc.right <= 0 || rc.bottom <= 0) return std::nullopt;
  std::optional<gfx::Bitmap> out = gfx::Bitmap::make(rc.right, rc.bottom);
  if (out) compose(hwnd, *out, 0, 0);
  return out;
}

namespace detail {
// The calling thread's dialogs, oldest first, so the newest is at the back. Order numbers are not
// repeated, so the handles never decide the sorting.
std::vector<HWND> threadDialogs() {
  const DWORD self = GetCurrentThreadId();
  std::vector<std::pair<uint64_t, HWND>> found;
  {
    Dialogs& d = dialogs();
    std::lock_guard<std::mutex> lock(d.mutex);
    for (const auto& [hwnd, rec] : d.records) {
      if (rec.thread == self) found.emplace_back(rec.order, hwnd);
    }
  }
  std::sort(found.begin(), found.end());
  std::vector<HWND> out;
  for (const auto& f : found) out.push_back(f.second);
  return out;
}
}  // namespace detail

// Passing null removes the presenter, and the answerer setting decides again.
void setDialogPresenter(std::shared_ptr<DialogPresenter> presenter) {
  Dialogs& d = dialogs();
  std::lock_guard<std::mutex> lock(d.mutex);
  d.presenter = std::move(presenter);
}

}  // namespace desk
