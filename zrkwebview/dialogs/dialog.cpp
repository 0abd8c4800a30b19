/*
 * Builds a dialog template in memory, creates a modeless dialog from it and makes it act as a
 * modal one by disabling its owner. The window procedure ties the window to its object through a
 * window property on WM_INITDIALOG and from then on forwards messages to it. A dialog ends either
 * through the object's own close, which reports a result, or by being destroyed from elsewhere,
 * which counts as a cancel. A process-wide count of open dialogs per owner, behind a mutex,
 * decides when the owner is enabled again.
 */
#include "zrkwebview/dialogs/dialog.h"

#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <new>
#include <stdexcept>

#include "desk/services/sysinfo.h"
#include "desk/window/attributes.h"
#include "desk/window/dialog.h"
#include "desk/window/gdi.h"
#include "desk/window/icons.h"
#include "desk/window/message.h"
#include "desk/window/thread.h"
#include "desk/window/window.h"
#include "libdispatch/src/dispatch.h"
#include "vesk/log.h"
#include "vesk/tstring.h"
#include "vesk/utf.h"
#include "zrkwebview/app/configuration.h"
#include "zrkwebview/dialogs/layout.h"
#include "zrkwebview/util/timers.h"

namespace zrk {

using namespace desk;

// ---- the template --------------------------------------------------------------------------------

void DialogTemplateBuilder::appendBytes(const void* bytes, size_t length) {
  if (length == 0) return;
  if (buffer_.size() - position_ < length) {
    try {
      // Grows in whole blocks of 1024 and by more than `length`: 1500 bytes give 1024 + 1024 =
      // 2048, and exactly 1024 also give 2048.
      const size_t grow = (length / 1024) * 1024 + 1024;
      buffer_.resize(buffer_.size() + grow, 0);
    } catch (const std::bad_alloc&) {
      throw std::runtime_error("not enough memory to copy");
    } catch (const std::length_error&) {
      throw std::runtime_error("not enough memory to copy");
    }
    // For a length within 1024 of the size_t limit `grow` wraps to 0 and the resize adds nothing;
    // this second test stops the copy from running past the buffer.
    if (buffer_.size() - position_ < length) throw std::runtime_error("not enough memory to copy");
  }
  // A null source asks for `length` zero bytes, which is how the padding before an item is
  // written.
  if (bytes) {
    std::memcpy(buffer_.data() + position_, bytes, length);
  } else {
    std::memset(buffer_.data() + position_, 0, length);
  }
  position_ += length;
}

void DialogTemplateBuilder::appendWord(uint16_t v) {
  // The low byte goes first, whatever the host's byte order: 0x1234 is stored as 34 12. Double
  // words follow the same order, low word first.
  const uint8_t b[2] = {static_cast<uint8_t>(v & 0xFF), static_cast<uint8_t>(v >> 8)};
  appendBytes(b, 2);
}

void DialogTemplateBuilder::appendDword(uint32_t v) {
  appendWord(static_cast<uint16_t>(v & 0xFFFF));
  appendWord(static_cast<uint16_t>(v >> 16));
}

void DialogTemplateBuilder::appendString(const std::u16string& text) {
  for (char16_t c : text) appendWord(static_cast<uint16_t>(c));
  // The terminator is written for an empty text too, so an empty string takes one zero word and
  // the fields after it stay in place.
  appendWord(0);
}

void DialogTemplateBuilder::beginDialog(const std::u16string& title, int16_t x, int16_t y,
                                        int16_t cx, int16_t cy, uint32_t style, uint32_t exStyle,
                                        const char16_t* faceName, uint16_t pointSize) {
  const bool font = faceName != nullptr;
  // The flag has to agree with the font fields written at the end. If it were set without them,
  // the dialog manager would read the first item as a font; if it were missing, it would read the
  // font as an item.
  style = font ? (style | DS_SETFONT) : (style & ~DS_SETFONT);
  appendDword(style);
  appendDword(exStyle);
  // Kept as an offset, not a pointer, because a growing buffer moves. Each added item raises the
  // count stored here.
  header_ = position_;
  appendWord(0);  // item count
  appendWord(static_cast<uint16_t>(x));
  appendWord(static_cast<uint16_t>(y));
  appendWord(static_cast<uint16_t>(cx));
  appendWord(static_cast<uint16_t>(cy));
  // A zero word in each of these two places means no menu and the standard dialog class.
  appendWord(0);  // menu
  appendWord(0);  // window class
  appendString(title);
  if (font) {
    appendWord(pointSize);
    appendString(faceName);
  }
}

void DialogTemplateBuilder::addItem(uint16_t classAtom, int id, int16_t x, int16_t y, int16_t cx,
                                    int16_t cy, uint32_t style, uint32_t exStyle,
                                    const std::u16string& text, const void* creationData,
                                    uint16_t creationDataLength) {
  ids_.push_back(id);
  // Each item has to start on a multiple of four bytes. At position 70 the pad is 2; at 72 the
  // inner term is 4 and the outer remainder makes it 0.
  const size_t pad = (4 - position_ % 4) % 4;
  appendBytes(nullptr, pad);
  if (header_ != SIZE_MAX) {
    uint16_t count = static_cast<uint16_t>(buffer_[header_] | (buffer_[header_ + 1] << 8));
    ++count;
    buffer_[header_] = static_cast<uint8_t>(count & 0xFF);
    buffer_[header_ + 1] = static_cast<uint8_t>(count >> 8);
  }
  appendDword(style);
  appendDword(exStyle);
  appendWord(static_cast<uint16_t>(x));
  appendWord(static_cast<uint16_t>(y));
  appendWord(static_cast<uint16_t>(cx));
  appendWord(static_cast<uint16_t>(cy));
  appendWord(static_cast<uint16_t>(id));
  // This word says that the class is given as an atom in the next word instead of as a name.
  appendWord(0xFFFF);
  appendWord(classAtom);
  appendString(text);
  appendWord(creationData ? creationDataLength : 0);
  if (creationData && creationDataLength) appendBytes(creationData, creationDataLength);
}

// ---- owners ------------------------------------------------------------------------------------

namespace {

std::mutex& ownersMutex() {
  static std::mutex m;
  return m;
}
std::map<HWND, int>& owners() {
  // The map is allocated and never destroyed, so it outlasts the destruction of static objects at
  // process exit.
  static std::map<HWND, int>* m = new std::map<HWND, int>();
  return *m;
}

HICON& dialogIcon() {
  static HICON icon = nullptr;
  return icon;
}

void loadDialogIcon() {
  char16_t path[260] = {};
  // Any failure here leaves the icon null, and dialogs are then shown without setting one.
  if (GetModuleFileNameW(nullptr, path, 260) == 0) return;
  HICON large = nullptr;
  if (ExtractIconExW(path, 0, &large, nullptr, 1) > 0 && large) dialogIcon() = large;
}

COLORREF colorOf(const std::optional<uint32_t>& value, uint32_t fallback) {
  const uint32_t v = value.value_or(fallback);
  // The configured colour is 0xRRGGBB while a COLORREF keeps red in the lowest byte: 0xFF8000
  // becomes 0x000080FF.
  return RGB((v >> 16) & 0xFF, (v >> 8) & 0xFF, v & 0xFF);
}

BOOL ownerDrawButtons(HWND child, LPARAM) {
  char16_t cls[16] = {};
  GetClassName(child, cls, 16);
  if (std::u16string_view(cls) != u"Button") return 1;
  const LONG_PTR style = GetWindowLongPtr(child, GWL_STYLE);
  // Check boxes keep their own drawing: as owner-drawn buttons they could no longer be checked.
  const LONG_PTR type = style & BS_TYPEMASK;
  if (type == BS_CHECKBOX || type == BS_AUTOCHECKBOX) return 1;
  // The type is a number in the low bits, not a set of flags. Push buttons (0) and default push
  // buttons (1) both become 0xB by the OR, and the other style bits stay.
  SetWindowLongPtr(child, GWL_STYLE, style | 0xB);
  return 1;
}

std::u16string systemMessageFace() {
  NONCLIENTMETRICSW metrics;
  if (!SystemParametersInfoW(SPI_GETNONCLIENTMETRICS, sizeof metrics, &metrics, 0)) return {};
  const char16_t* face = metrics.lfMessageFont.lfFaceName;
  // The search stops after 32 characters, so a name that fills the array without a terminator is
  // not read past its end.
  return std::u16string(face, std::find(face, face + 32, u'\0'));
}

ModalDialog* objectOf(HWND dialog) {
  return static_cast<ModalDialog*>(GetProp(dialog, "kszThis"));
}

HBRUSH cachedBrush(HWND dialog, const char* name, COLORREF color) {
  // The brush is made on first use and kept with the dialog, so a colour changed later does not
  // reach a dialog that already has its brush. WM_DESTROY deletes it; a new brush for each colour
  // message would leak.
  if (HANDLE h = GetProp(dialog, name)) return static_cast<HBRUSH>(h);
  HBRUSH brush = CreateSolidBrush(color);
  SetProp(dialog, name, static_cast<HANDLE>(brush));
  return brush;
}

}  // namespace

int openDialogsOf(HWND owner) {
  std::lock_guard<std::mutex> lock(ownersMutex());
  auto it = owners().find(owner);
  return it == owners().end() ? 0 : it->second;
}

// ---- the dialog ----------------------------------------------------------------------------------

ModalDialog::ModalDialog(const std::string& title, const std::string& message,
                         const std::string& defaultButtonText)
    : title(title), message(message), defaultButtonText(defaultButtonText) {}

ModalDialog::~ModalDialog() { ZRK_LOG_INFO("ModalDialog destructor~~~"); }

// Returns once the dialog is on screen; the answer comes later through `done`. The window holds a
// plain pointer to this object, so the object has to live until the window is destroyed.
void ModalDialog::show(HWND owner, Completion done, int dark) {
  styled = dark == 1;
  completion = std::move(done);
  closing_ = false;
  if (title.empty()) title.push_back(' ');
  const DialogAttributes attributes = dialogAttributes();
  const uint16_t pointSize = attributes.fontSize != 0 ? attributes.fontSize : 11;
  std::u16string face = attributes.fontFace.empty() ? systemMessageFace()
                                                     : Vesk::utf::fromUtf8(attributes.fontFace);
  DialogTemplateBuilder builder;
  builder.beginDialog(Vesk::utf::fromUtf8(title), 0, 0, 269, 71, kDialogStyle, 0,
                      face.empty() ? nullptr : face.c_str(), pointSize);
  buildTemplate(builder);
  // Stored before the window is created, because messages that arrive during creation are already
  // handled by this object and may need the ids.
  controlIds = builder.ids();

  HWND dialog = CreateDialogIndirectParamW(nullptr, builder.data(), builder.size(), owner,
                                           modalDialogProc, reinterpret_cast<LPARAM>(this));
  if (dialog == nullptr) {
    // The error code is read before anything else, since a later system call could overwrite it.
    const DWORD code = GetLastError();
    ZRK_LOG_ERROR("Failed to create dialog(%d): %s", static_cast<int>(code),
                  Vesk::TString::fromSystemError(code).utf8String().c_str());
    // The cancel runs while `completion` is still set, so that it can answer the caller; only then
    // is the function dropped.
    onCancel();
    completion = nullptr;
    return;
  }
  static dispatch_once_t once;
  // The first dialog loads the icon and later ones reuse it, even if the load failed.
  dispatch_once(&once, loadDialogIcon);
  if (HICON icon = dialogIcon()) {
    SendMessage(dialog, WM_SETICON, ICON_BIG, reinterpret_cast<LPARAM>(icon));
    SendMessage(dialog, WM_SETICON, ICON_SMALL, reinterpret_cast<LPARAM>(icon));
  }
  layoutDialog(dialog, controlIds);
  if (owner != nullptr && IsWindow(owner)) {
    SetProp(dialog, "kszOwner", static_cast<HANDLE>(owner));
    SetWindowLongPtr(dialog, GWLP_HWNDPARENT, reinterpret_cast<LONG_PTR>(owner));
    {
      std::lock_guard<std::mutex> lock(ownersMutex());
      // Counted once per dialog. `ownerHeld_` records that this dialog owes one count, so that it
      // is given back exactly once.
      ++owners()[owner];
    }
    ownerHeld_ = true;
    EnableWindow(owner, 0);
  }
  if (styled) {
    const BOOL on = 1;
    DwmSetWindowAttribute(dialog, DWMWA_USE_IMMERSIVE_DARK_MODE, &on, sizeof on);
    // Done before the dialog is shown, so that the buttons are painted by WM_DRAWITEM from the
    // start.
    EnumChildWindows(dialog, ownerDrawButtons, 0);
  }
  ShowWindow(dialog, SW_SHOWNORMAL);

  RECT reference{};
  RECT own{};
  GetWindowRect(dialog, &own);
  HWND parent = GetParent(dialog);
  MONITORINFO info;
  // The branch is empty because the test itself fills `reference` with the parent's rectangle.
  // Without a parent the monitor's work area is used, and failing that the primary screen.
  if (parent && GetWindowRect(parent, &reference)) {
  } else if (HMONITOR monitor = MonitorFromWindow(dialog, MONITOR_DEFAULTTONEAREST);
             monitor && GetMonitorInfo(monitor, &info)) {
    reference = info.rcWork;
  } else {
    reference = RECT{0, 0, GetSystemMetrics(SM_CXSCREEN), GetSystemMetrics(SM_CYSCREEN)};
  }
  const int width = own.right - own.left;
  const int height = own.bottom - own.top;
  // A parent from 100 to 900 and a dialog 300 wide give 100 + (800 - 300) / 2 = 350. The size must
  // be final by now, so this follows the layout.
  const int left = reference.left + (reference.right - reference.left - width) / 2;
  const int top = reference.top + (reference.bottom - reference.top - height) / 2;
  SetWindowPos(dialog, nullptr, left, top, 0, 0, SWP_SHOWWINDOW | SWP_NOZORDER | SWP_NOSIZE);
  UpdateWindow(dialog);
}

void ModalDialog::close(HWND dialog) {
  // Set before the message, or WM_DESTROY would take this for an outside close and cancel.
  // SendMessage returns after the window is gone and the owner is enabled again, so the result is
  // reported with no dialog left.
  closing_ = true;
  SendMessage(dialog, WM_CLOSE, 0, 0);
  if (completion) onResult();
}

void ModalDialog::releaseOwner(HWND dialog) {
  HWND owner = static_cast<HWND>(GetProp(dialog, "kszOwner"));
  // WM_CLOSE and WM_DESTROY both come here; the flag makes the second call do nothing, so the
  // count is not lowered twice.
  if (!ownerHeld_) return;
  ownerHeld_ = false;
  int left = 0;
  {
    std::lock_guard<std::mutex> lock(ownersMutex());
    auto it = owners().find(owner);
    if (it != owners().end()) {
      // With two dialogs on one owner, the first release leaves 1 and the owner stays disabled;
      // the second leaves 0, removes the entry and enables it.
      left = --it->second;
      if (left <= 0) owners().erase(it);
    }
  }
  // The owner stays disabled while another of its dialogs is open.
  if (left <= 0 && owner && IsWindow(owner)) {
    EnableWindow(owner, 1);
    SetActiveWindow(owner);
  }
}

void ModalDialog::drawButton(const void* item) {
  const auto* dis = static_cast<const DRAWITEMSTRUCT*>(item);
  const DialogAttributes a = dialogAttributes();
  HDC dc = dis->hDC;
  HBRUSH fill = CreateSolidBrush(colorOf(a.controlBackgroundColor, 0x2D2D2D));
  FillRect(dc, &dis->rcItem, fill);
  if (HPEN pen = CreatePen(PS_SOLID, 1, colorOf(a.controlBorderColor, 0x555555))) {
    HGDIOBJ oldPen = SelectObject(dc, pen);
    // The empty brush makes Rectangle draw the border alone and keep the background filled above.
    HGDIOBJ oldBrush = SelectObject(dc, GetStockObject(NULL_BRUSH));
    Rectangle(dc, dis->rcItem.left, dis->rcItem.top, dis->rcItem.right, dis->rcItem.bottom);
    if (dis->itemState & ODS_FOCUS) {
      RECT focus{dis->rcItem.left + 4, dis->rcItem.top + 3, dis->rcItem.right - 4,
                 dis->rcItem.bottom - 3};
      DrawFocusRect(dc, &focus);
    }
    // The old objects go back first, because a pen must not be deleted while it is selected into a
    // device context.
    SelectObject(dc, oldPen);
    SelectObject(dc, oldBrush);
    DeleteObject(pen);
  }
  SetTextColor(dc, colorOf(a.textColor, 0xFFFFFF));
  SetBkMode(dc, TRANSPARENT);
  char16_t text[100] = {};
  GetWindowText(dis->hwndItem, text, 99);
  RECT rc = dis->rcItem;
  DrawTextW(dc, text, -1, &rc, DT_CENTER | DT_VCENTER | DT_SINGLELINE);
  DeleteObject(fill);
}

// The result follows the dialog procedure's rules: 0 leaves a message to the dialog manager,
// nonzero says it was handled, colour messages return a brush, and WM_INITDIALOG returns whether
// the manager should set the focus.
LRESULT ModalDialog::handleMessage(HWND dialog, UINT msg, WPARAM wParam, LPARAM lParam) {
  switch (msg) {
    case WM_INITDIALOG: {
      PostMessage(HWND_BROADCAST, wmAddDialog(), 0, reinterpret_cast<LPARAM>(dialog));
      onInitDialog(dialog);
      // A dialog that put the focus on one of its controls keeps it there; otherwise the dialog
      // manager gives it to the first control that takes it.
      HWND focus = GetFocus();
      return focus != nullptr && IsChild(dialog, focus) ? 0 : 1;
    }
    case WM_COMMAND: onCommand(dialog, static_cast<int>(LOWORD(wParam)), wParam); return 1;
    case WM_SYSCOMMAND:
      // The system uses the low four bits of this value itself, so they are masked off before the
      // comparison. Closing from the title bar thus becomes an ordinary command, and returning 1
      // keeps the default WM_CLOSE from following.
      if ((wParam & 0xFFF0) == SC_CLOSE) {
        onCommand(dialog, IDCLOSE, wParam);
        return 1;
      }
      return 0;
    case WM_CTLCOLORDLG:
    case WM_CTLCOLORSTATIC:
    case WM_CTLCOLORBTN:
    case WM_CTLCOLOREDIT: {
      if (!styled) return 0;
      const DialogAttributes a = dialogAttributes();
      HDC dc = reinterpret_cast<HDC>(wParam);
      SetTextColor(dc, colorOf(a.textColor, 0xFFFFFF));
      // Edit fields have their own background and the other controls share the dialog's, hence two
      // brushes under two property names.
      if (msg == WM_CTLCOLOREDIT) {
        const COLORREF bg = colorOf(a.controlBackgroundColor, 0x2D2D2D);
        SetBkColor(dc, bg);
        return reinterpret_cast<LRESULT>(cachedBrush(dialog, "editbgcolor", bg));
      }
      const COLORREF bg = colorOf(a.backgroundColor, 0x000000);
      SetBkColor(dc, bg);
      return reinterpret_cast<LRESULT>(cachedBrush(dialog, "ctrlbgcolor", bg));
    }
    case WM_DRAWITEM: {
      const auto* dis = reinterpret_cast<const DRAWITEMSTRUCT*>(lParam);
      if (!styled || dis == nullptr || dis->CtlType != ODT_BUTTON) return 0;
      drawButton(dis);
      return 1;
    }
    case WM_DPICHANGED: {
      const auto* suggested = reinterpret_cast<const RECT*>(lParam);
      if (suggested) {
        std::printf("width: %d\theight: %d  dpi behavior: %d\n",
                    suggested->right - suggested->left, suggested->bottom - suggested->top, 0);
        std::fflush(stdout);
        // The window takes the suggested size first; the controls are then laid out again inside
        // it.
        SetWindowPos(dialog, nullptr, suggested->left, suggested->top,
                     suggested->right - suggested->left, suggested->bottom - suggested->top,
                     SWP_NOZORDER | SWP_NOACTIVATE);
      }
      layoutDialog(dialog, controlIds);
      return 1;
    }
    default: return 0;
  }
}

LRESULT modalDialogProc(HWND dialog, UINT msg, WPARAM wParam, LPARAM lParam) {
  ModalDialog* self = objectOf(dialog);
  switch (msg) {
    case WM_DESTROY: {
      // Removed first, so that messages arriving after this one no longer find the object; `self`
      // still serves the rest of this case. The owner property must stay until the owner is
      // released, which reads it.
      RemoveProp(dialog, "kszThis");
      if (self) self->releaseOwner(dialog);
      RemoveProp(dialog, "kszOwner");
      for (const char* name : {"editbgcolor", "ctrlbgcolor"}) {
        if (HANDLE brush = RemoveProp(dialog, name)) DeleteObject(brush);
      }
      PostMessage(HWND_BROADCAST, wmRemoveDialog(), 0, reinterpret_cast<LPARAM>(dialog));
      // Gone without a button (closed or destroyed by other code, or with its owner): the
      // caller still gets an answer. This may release the object: it is not used afterwards.
      if (self && !self->closing_ && self->completion) {
        self->closing_ = true;
        self->onCancel();
      }
      return 0;
    }
    case WM_CLOSE:
      // The owner is enabled before the window goes; otherwise the system, finding it disabled,
      // could activate another application's window.
      if (self) self->releaseOwner(dialog);
      return DestroyWindow(dialog);
    case WM_SETFONT:
      if (wParam) {
        LOGFONTW lf;
        if (GetObjectW(reinterpret_cast<HGDIOBJ>(wParam), sizeof lf, &lf)) {
          const char16_t* face = lf.lfFaceName;
          std::printf("Dialog font: %s\n",
                      Vesk::utf::toUtf8(std::u16string(face, std::find(face, face + 32, u'\0')))
                          .c_str());
          std::fflush(stdout);
        }
      }
      break;
    case WM_INITDIALOG:
      self = reinterpret_cast<ModalDialog*>(lParam);
      // Stored before the message is forwarded, so that messages sent while the dialog initializes
      // already find the object.
      SetProp(dialog, "kszThis", static_cast<HANDLE>(self));
      break;
    default: break;
  }
  if (self) return self->handleMessage(dialog, msg, wParam, lParam);
  // Reached while no object is attached: before WM_INITDIALOG, as with WM_SETFONT, and after
  // WM_DESTROY.
  return 1;
}

}  // namespace zrk
