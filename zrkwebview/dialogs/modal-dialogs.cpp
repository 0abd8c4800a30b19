/*
 * Implements the text input, confirm and alert dialogs on top of the modal base. Each one adds its
 * controls to the template, describes their arrangement through layout properties once the window
 * exists, and turns command ids into result fields before calling `close`. The base then reports
 * through `onResult`, or through `onCancel` when there is no window to show. Both end in one
 * helper that empties the completion slot, so the caller hears back at most once. The ids used in
 * the template and in the properties must match.
 */
#include "zrkwebview/dialogs/modal-dialogs.h"

#include <any>

#include "desk/window/dialog.h"
#include "desk/window/window.h"
#include "vesk/utf.h"
#include "zrkwebview/dialogs/layout.h"

namespace zrk {

using namespace desk;

namespace {

constexpr uint32_t kStatic = 0x50000000;
constexpr uint32_t kButton = 0x50010000;
constexpr uint32_t kDefaultButton = 0x50010001;
constexpr uint32_t kEdit = 0x50010080;
constexpr uint32_t kCheckBox = 0x50000003;

std::u16string u16(const std::string& s) { return Vesk::utf::fromUtf8(s); }

void setProps(HWND dialog, int id,
              std::initializer_list<std::pair<const char16_t*, int>> properties) {
  HWND control = GetDlgItem(dialog, id);
  // Callers also name controls that the template may have left out, such as an alert's check box,
  // so a missing one is simply passed over.
  if (control == nullptr) return;
  for (const auto& [name, value] : properties) setLayoutProperty(control, name, value);
}

// The button properties every dialog shares.
void buttonProps(HWND dialog, int id) {
  // A caption 130 wide gives a button 150 wide; any caption up to 100 gives 120.
  setProps(dialog, id, {{u"kszMinWidth", 120}, {u"kszPaddingX", 10}, {u"kszPaddingY", 8}});
}

void setCaption(HWND dialog, const std::string& title) {
  SetWindowText(dialog, u16(title).c_str());
}

// Runs the completion at most once; it is taken out first, since it may release the dialog.
void complete(ModalDialog::Completion& slot, const std::vector<std::any>& result) {
  ModalDialog::Completion done = std::move(slot);
  // A moved-from std::function has an unspecified state, so the slot is emptied explicitly; a
  // second call then finds nothing to run.
  slot = nullptr;
  if (done) done(result);
}

}  // namespace

// ---- text input ----

TextInputDialog::TextInputDialog(const std::string& title, const std::string& message,
                                 const std::string& promptText, const std::string& initialText,
                                 bool inputDisabled)
    : ModalDialog(title, message, "OK"),
      promptText(promptText),
      initialText(initialText),
      inputDisabled(inputDisabled) {}

TextInputDialog::~TextInputDialog() {
  if (editFont_) DeleteObject(editFont_);
}

void TextInputDialog::buildTemplate(DialogTemplateBuilder& b) {
  b.addItem(kStaticAtom, kMessageId, 7, 7, 255, 14, kStatic,
            0, u16(promptText.empty() ? message : promptText));
  b.addItem(kEditAtom, kAlternateId, 7, 26, 255, 14, kEdit, 0, u16(initialText));
  // Both buttons share one y, so the layout counts their margins as one row. The positions
  // themselves are replaced by the layout.
  b.addItem(kButtonAtom, IDOK, 157, 50, 50, 14, kDefaultButton, 0, u16(defaultButtonText));
  b.addItem(kButtonAtom, IDCANCEL, 212, 50, 50, 14, kButton, 0, u16(secondButtonText));
}

void TextInputDialog::onInitDialog(HWND dialog) {
  setCaption(dialog, title);
  setProps(dialog, kAlternateId, {{u"kszAbove", kMessageId}, {u"kszAnchorEdge", 3}});
  buttonProps(dialog, IDCANCEL);
  // The cancel button sits 40 pixels below the edit field. OK then takes both its row and its
  // horizontal position from the cancel button, so it needs no kszAbove.
  setProps(dialog, IDCANCEL, {{u"kszAnchorEdge", 2}, {u"kszAbove", kAlternateId}, {u"kszRowSpan", 4}});
  buttonProps(dialog, IDOK);
  setProps(dialog, IDOK, {{u"kszRight", IDCANCEL}});
  HWND edit = GetDlgItem(dialog, kAlternateId);
  if (edit == nullptr) return;
  // A font 4 points larger for the edit field.
  if (HFONT font = reinterpret_cast<HFONT>(SendMessage(edit, WM_GETFONT, 0, 0))) {
    LOGFONTW lf;
    if (GetObjectW(font, sizeof lf, &lf)) {
      HDC dc = GetDC(edit);
      const int dpi = GetDeviceCaps(dc, LOGPIXELSY);
      ReleaseDC(edit, dc);
      // A negative height is a character height in pixels. At 96 dpi, -12 is 9 points; 4 more make
      // 13 points, which gives -17.
      lf.lfHeight = -MulDiv(4 - MulDiv(lf.lfHeight, 72, dpi), dpi, 72);
      if (HFONT larger = CreateFontIndirectW(&lf)) {
        SendMessage(edit, WM_SETFONT, reinterpret_cast<WPARAM>(larger), 1);
        // The previous font is deleted only after the control has been given the new one. The
        // control does not own its font, so the dialog keeps the handle and deletes it in the
        // destructor.
        if (editFont_) DeleteObject(editFont_);
        editFont_ = larger;
      }
    }
  }
  SetWindowLongPtr(edit, GWL_STYLE, GetWindowLongPtr(edit, GWL_STYLE) | ES_MULTILINE);
  {
    HDC dc = GetDC(edit);
    // The font is asked for again because the larger one may not have been created; the height
    // then follows the font really in use.
    HFONT font = reinterpret_cast<HFONT>(SendMessage(edit, WM_GETFONT, 0, 0));
    HGDIOBJ old = font ? SelectObject(dc, font) : nullptr;
    TEXTMETRICW tm;
    GetTextMetricsW(dc, &tm);
    if (old) SelectObject(dc, old);
    ReleaseDC(edit, dc);
    RECT r;
    GetWindowRect(edit, &r);
    POINT p{r.left, r.top};
    // GetWindowRect gives screen coordinates, while a child window is positioned in its parent's
    // client coordinates.
    ScreenToClient(dialog, &p);
    SetWindowPos(edit, nullptr, p.x, p.y, r.right - r.left, tm.tmHeight + 6,
                 SWP_NOZORDER | SWP_NOACTIVATE);
  }
  // A disabled field can't be typed into, but OK still reads its text back as the result.
  if (inputDisabled) EnableWindow(edit, 0);
}

void TextInputDialog::onCommand(HWND dialog, int id, WPARAM) {
  if (id == IDOK) {
    // The capacity includes the terminating zero, so longer input is cut to kEditCap - 1 UTF-16
    // units. The fields must be filled before `close`, which destroys the edit field and reports
    // them.
    char16_t buffer[kEditCap] = {};
    const UINT n = GetDlgItemTextW(dialog, kAlternateId, buffer, kEditCap);
    text = Vesk::utf::toUtf8(std::u16string_view(buffer, n));
    accepted = true;
    close(dialog);
  } else if (id == IDCANCEL || id == IDCLOSE || id == 0xF060) {
    // `accepted` and `text` are left alone here, so the completion gets the values they already
    // held.
    close(dialog);
  }
}

void TextInputDialog::onCancel() {
  text.clear();
  // Has the same two values as `onResult`, so a caller can read either result by the same
  // positions.
  complete(completion, {std::any(false), std::any(std::string())});
}

void TextInputDialog::onResult() {
  complete(completion, {std::any(accepted), std::any(text)});
}

// ---- confirm ----

ConfirmDialog::ConfirmDialog(const std::string& title, const std::string& message)
    : ModalDialog(title, message, "OK") {}

void ConfirmDialog::buildTemplate(DialogTemplateBuilder& b) {
  const bool second = defaultButton == IDCANCEL;
  b.addItem(kStaticAtom, kMessageId, 7, 7, 255, 14, kStatic, 0, u16(message));
  b.addItem(kButtonAtom, IDOK, 157, 31, 50, 14, second ? kButton : kDefaultButton, 0,
            u16(defaultButtonText));
  b.addItem(kButtonAtom, IDCANCEL, 212, 31, 50, 14, second ? kDefaultButton : kButton, 0,
            u16(secondButtonText));
}

void ConfirmDialog::onInitDialog(HWND dialog) {
  setCaption(dialog, title);
  buttonProps(dialog, IDCANCEL);
  setProps(dialog, IDCANCEL, {{u"kszAnchorEdge", 2}, {u"kszAbove", kMessageId}, {u"kszRowSpan", 4}});
  buttonProps(dialog, IDOK);
  // At a layout width of 400 with both buttons 120 wide, the cancel button starts at 290 and OK at
  // 150, leaving 20 pixels between them.
  setProps(dialog, IDOK, {{u"kszRight", IDCANCEL}});
  // The second button as the default takes the focus, so that Enter answers it.
  if (defaultButton == IDCANCEL) {
    if (HWND second = GetDlgItem(dialog, IDCANCEL)) SetFocus(second);
  }
}

void ConfirmDialog::onCommand(HWND dialog, int id, WPARAM) {
  if (id == IDOK) {
    // Must be set before `close`, since that call reports it; the other ids close without touching
    // it.
    confirmed = true;
    close(dialog);
  } else if (id == IDCANCEL || id == IDCLOSE) {
    close(dialog);
  }
}

void ConfirmDialog::onCancel() { complete(completion, {std::any(false)}); }
void ConfirmDialog::onResult() { complete(completion, {std::any(confirmed)}); }

// ---- alert ----

AlertDialog::AlertDialog(const std::string& title, const std::string& message, int notifyMessage,
                         bool closeOnAlternate)
    : ModalDialog(title, message, "Close"),
      closeOnAlternate(closeOnAlternate),
      notifyMessage(notifyMessage) {}

void AlertDialog::setButtons(const std::vector<std::string>& texts, bool stacked) {
  // Call this before `show`: the template and the properties both derive the button ids from this
  // list, so it must not change between them. An empty list selects the standard buttons.
  customButtons = texts;
  vertical = stacked;
}

void AlertDialog::buildTemplate(DialogTemplateBuilder& b) {
  b.addItem(kStaticAtom, kMessageId, 7, 7, 255, 14, kStatic, 0, u16(message));
  if (!customButtons.empty()) {
    // Stacked buttons start at y 31, 45, 59; buttons side by side start at x 7, 62, 117. The first
    // one is the default.
    int16_t x = 7, y = 31;
    for (size_t i = 0; i < customButtons.size(); ++i) {
      b.addItem(kButtonAtom, kCustomButtonBase + static_cast<int>(i), x, y, 50, 14,
                i == 0 ? kDefaultButton : kButton, 0, u16(customButtons[i]));
      if (vertical) {
        y = static_cast<int16_t>(y + 14);
      } else {
        x = static_cast<int16_t>(x + 55);
      }
    }
    if (!suppressionText.empty())
      b.addItem(kButtonAtom, kSuppressId, x, static_cast<int16_t>(y + 10), 255, 14, kCheckBox, 0,
                u16(suppressionText));
    return;
  }
  const bool check = !suppressionText.empty();
  // The check box takes the row at 31 and is 14 high, which moves the buttons down to 45.
  const int16_t y = check ? 45 : 31;
  if (check) b.addItem(kButtonAtom, kSuppressId, 7, 31, 255, 14, kCheckBox, 0, u16(suppressionText));
  const bool second = !secondButtonText.empty();
  b.addItem(kButtonAtom, IDOK, second ? 267 : 212, y, 50, 14, kDefaultButton, 0,
            u16(defaultButtonText));
  if (second) b.addItem(kButtonAtom, IDCANCEL, 212, y, 50, 14, kButton, 0, u16(secondButtonText));
  if (!alternateButtonText.empty())
    b.addItem(kButtonAtom, kAlternateId, 7, y, 50, 14, kButton, 0, u16(alternateButtonText));
}

void AlertDialog::onInitDialog(HWND dialog) {
  setCaption(dialog, title);
  if (!customButtons.empty()) {
    const int count = static_cast<int>(customButtons.size());
    for (int i = 0; i < count; ++i) {
      const int id = kCustomButtonBase + i;
      buttonProps(dialog, id);
      if (vertical) {
        // The first button hangs below the message and each later one below its predecessor, 20
        // pixels apart. kszFlexible stretches them to a common right edge.
        setProps(dialog, id,
                 {{u"kszAnchorEdge", 1},
                  {u"kszAbove", i == 0 ? kMessageId : id - 1},
                  {u"kszRowSpan", 2},
                  {u"kszLeading", 30},
                  {u"kszFlexible", 1}});
      } else {
        if (i == 0) {
          setProps(dialog, id, {{u"kszAnchorEdge", 1}});
        } else {
          setProps(dialog, id, {{u"kszLeft", id - 1}});
        }
        // kszAbove overrides the row that kszLeft would supply, so every button lies 40 pixels
        // below the message.
        setProps(dialog, id, {{u"kszAbove", kMessageId}, {u"kszRowSpan", 4}});
      }
    }
    setProps(dialog, kSuppressId,
             {{u"kszPaddingX", 16}, {u"kszAbove", kCustomButtonBase + count - 1}, {u"kszRowSpan", 3}});
    return;
  }
  const bool check = !suppressionText.empty();
  // The buttons hang 20 pixels below the check box when there is one, otherwise 40 pixels below
  // the message.
  const int R = check ? kSuppressId : kMessageId;
  const int S = check ? 2 : 4;
  setProps(dialog, kSuppressId, {{u"kszPaddingX", 16}, {u"kszAbove", kMessageId}, {u"kszRowSpan", 3}});
  if (!secondButtonText.empty()) {
    buttonProps(dialog, IDCANCEL);
    setProps(dialog, IDCANCEL, {{u"kszAnchorEdge", 2}, {u"kszAbove", R}, {u"kszRowSpan", S}});
    buttonProps(dialog, IDOK);
    setProps(dialog, IDOK, {{u"kszRight", IDCANCEL}});
  } else {
    buttonProps(dialog, IDOK);
    setProps(dialog, IDOK, {{u"kszAnchorEdge", 2}, {u"kszAbove", R}, {u"kszRowSpan", S}});
  }
  buttonProps(dialog, kAlternateId);
  // The right margin doesn't move this button; it raises the layout's starting width from 400 to
  // 520 when the button exists.
  setProps(dialog, kAlternateId,
           {{u"kszAnchorEdge", 1}, {u"kszAbove", R}, {u"kszRowSpan", S}, {u"kszMarginRight", 120}});
}

void AlertDialog::readCheckBox(HWND dialog) {
  // Without a check box `suppressed` keeps its value. With one, this must run before `close`,
  // while the control can still be read.
  if (suppressionText.empty()) return;
  suppressed = IsDlgButtonChecked(dialog, kSuppressId) == BST_CHECKED;
}

void AlertDialog::onCommand(HWND dialog, int id, WPARAM) {
  if (id == IDOK) {
    readCheckBox(dialog);
    // Standard buttons report 0 for OK, 1 for the second and 2 for the alternate; custom buttons
    // report their index from 0. Closing the window reports -1.
    result = 0;
    close(dialog);
  } else if (id == IDCANCEL) {
    // Escape on an alert whose buttons are custom has no second button to stand for: it cancels.
    if (!customButtons.empty()) {
      result = -1;
    } else {
      readCheckBox(dialog);
      result = 1;
    }
    close(dialog);
  } else if (id == IDCLOSE) {
    result = -1;
    close(dialog);
  } else if (id == kAlternateId) {
    readCheckBox(dialog);
    result = 2;
    if (notifyMessage != 0) {
      // The local copy keeps the text alive during SendMessage, which returns only after the
      // message is handled. The receiver must copy the text if it needs it later.
      const std::string command = alternateCommand;
      SendMessage(GetParent(dialog), static_cast<UINT>(notifyMessage), 0,
                  command.empty() ? 0 : reinterpret_cast<LPARAM>(command.c_str()));
    }
    // If the dialog stays open, the 2 in `result` is overwritten by whichever command closes it
    // later.
    if (closeOnAlternate) close(dialog);
  } else if (id >= kCustomButtonBase &&
             id < kCustomButtonBase + static_cast<int>(customButtons.size())) {
    readCheckBox(dialog);
    result = id - kCustomButtonBase;
    close(dialog);
  }
}

// The cancel result is an empty list, unlike the two values of `onResult`, so a completion must
// check the size before reading.
void AlertDialog::onCancel() { complete(completion, {}); }
void AlertDialog::onResult() { complete(completion, {std::any(result), std::any(suppressed)}); }

}  // namespace zrk
