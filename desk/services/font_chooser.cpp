// The font chooser (GTK's, a script's, or cancelled headless) and the installed font families.
#include <algorithm>
#include <cstring>
#include <iterator>
#include <optional>

#include "desk/detail/codec.h"
#include "desk/detail/system_dialog_frame.h"
#include "desk/services/choosers/gtk_chooser.h"
#include "desk/services/sysinfo.h"
#include "desk/services/system_dialogs.h"
#include "desk/window/gdi.h"
#include "desk/window/thread.h"

namespace desk {

namespace {

using detail::kCancelled;
using detail::kConfirmed;
using detail::kFailed;
using detail::utf16ToUtf8;
using detail::utf8ToUtf16;
using detail::wideView;

thread_local DWORD lastChooserError = 0;

// GTK's font chooser, started from the chooser's initial font; its choice replaces the face,
// size, weight and slant, and everything else the caller set stays.
LRESULT chooseFont(const FontChooserRecord& record, FontAnswer& answer, HWND dialog) {
  auto pump = detail::systemDialogPump(dialog);
  if (!pump) return kFailed;
  HDC dc = GetDC(nullptr);
  const int dpi = GetDeviceCaps(dc, LOGPIXELSY);
  ReleaseDC(nullptr, dc);
  const LOGFONTW& initial = record.initial;
  choosers::FontRequest request;
  request.face = utf16ToUtf8(wideView(initial.lfFaceName));
  const int height = initial.lfHeight < 0 ? -initial.lfHeight : initial.lfHeight;
  request.points = height != 0 && dpi > 0 ? MulDiv(height, 72, dpi) : 12;
  request.weight = initial.lfWeight > 0 ? static_cast<int>(initial.lfWeight) : 400;
  request.italic = initial.lfItalic != 0;
  const choosers::FontAnswer chosen = choosers::runGtkFontChooser("Font", request, pump);
  if (chosen.outcome == choosers::Outcome::Failed) return kFailed;
  if (chosen.outcome != choosers::Outcome::Chosen) return kCancelled;
  LOGFONTW font = initial;
  const std::u16string face = utf8ToUtf16(chosen.face);
  // The face field holds 31 units and the terminator; a surrogate pair is never split.
  size_t n = std::min<size_t>(face.size(), 31);
  if (n > 0 && n < face.size() && face[n - 1] >= 0xD800 && face[n - 1] <= 0xDBFF) --n;
  std::fill(std::begin(font.lfFaceName), std::end(font.lfFaceName), u'\0');
  std::memcpy(font.lfFaceName, face.data(), n * sizeof(char16_t));
  font.lfHeight = -MulDiv(chosen.points, dpi > 0 ? dpi : 96, 72);
  font.lfWeight = chosen.weight;
  font.lfItalic = chosen.italic ? 1 : 0;
  answer.kind = FontAnswer::Kind::Choose;
  answer.font = font;
  return kConfirmed;
}

}  // namespace

BOOL ChooseFontW(CHOOSEFONTW* choice) {
  lastChooserError = 0;
  if (choice == nullptr || choice->lpLogFont == nullptr) {
    lastChooserError = 0xFFFF;  // CDERR_DIALOGFAILURE
    return 0;
  }
  const auto scripted = detail::systemDialogScript();
  FontChooserRecord record;
  record.owner = choice->hwndOwner;
  record.flags = choice->Flags;
  if (choice->Flags & CF_INITTOLOGFONTSTRUCT) record.initial = *choice->lpLogFont;
  record.initialColor = choice->rgbColors;
  const size_t index = scripted ? scripted->fontChooserShown(record) : 0;
  FontAnswer answer;
  auto setup = [&](HWND dialog) {
    HWND label = detail::systemDialogChild(dialog, u"Static", u"Colour:", kFontColorLabelId, 12, 300, 60, 16);
    HWND box = detail::systemDialogChild(dialog, u"Static", u"", kFontColorBoxId, 80, 296, 120, 22);
    if ((choice->Flags & CF_ENABLEHOOK) && choice->lpfnHook) {
      record.hooked = true;
      choice->lpfnHook(dialog, WM_INITDIALOG, 0, reinterpret_cast<LPARAM>(choice));
    }
    // The chooser itself is shown after this: the controls' own visibility is what counts.
    auto shown = [](HWND c) { return (GetWindowLongPtr(c, GWL_STYLE) & WS_VISIBLE) != 0; };
    record.colorLabelVisible = shown(label);
    record.colorBoxVisible = shown(box);
    if (scripted) scripted->fontChooserSetUp(index, record);
  };
  const std::u16string caption = u"Font";
  const LRESULT outcome =
      detail::runSystemDialog(choice->hwndOwner, caption, 440, 380, setup, [&](HWND dialog) -> LRESULT {
        std::optional<FontAnswer> given;
        if (scripted) given = scripted->answerFontChooser(record);
        if (!given) {
          if (detail::realChoosersReachable() && choosers::gtkAvailable()) return chooseFont(record, answer, dialog);
          detail::systemDialogUnanswered("font chooser", utf8ToUtf16(utf16ToUtf8(record.initial.lfFaceName)));
          return kCancelled;
        }
        answer = std::move(*given);
        switch (answer.kind) {
          case FontAnswer::Kind::Choose: return kConfirmed;
          case FontAnswer::Kind::Fail: return kFailed;
          default: return kCancelled;
        }
      });
  if (outcome == kConfirmed) {
    if (answer.font) *choice->lpLogFont = *answer.font;
    if (answer.color) choice->rgbColors = *answer.color;
    return 1;
  }
  if (outcome == kFailed) lastChooserError = answer.error != 0 ? answer.error : 0xFFFF;
  return 0;
}

DWORD CommDlgExtendedError() { return lastChooserError; }

int EnumFontFamiliesExW(HDC, LOGFONTW*, FONTENUMPROCW proc, LPARAM data, DWORD) {
  if (proc == nullptr) return 0;
  const auto scripted = detail::systemDialogScript();
  const std::optional<std::vector<std::string>> injected =
      scripted ? scripted->fontFamilies() : std::nullopt;
  const std::vector<std::string> families = injected ? *injected : fontFamilies();
  int last = 1;
  for (const std::string& family : families) {
    LOGFONTW font;
    const std::u16string wide = utf8ToUtf16(family);
    // The face field holds 31 units and the terminator; a surrogate pair is never split.
    size_t n = std::min<size_t>(wide.size(), 31);
    if (n > 0 && n < wide.size() && wide[n - 1] >= 0xD800 && wide[n - 1] <= 0xDBFF) --n;
    std::memcpy(font.lfFaceName, wide.data(), n * sizeof(char16_t));
    font.lfFaceName[n] = 0;
    font.lfCharSet = DEFAULT_CHARSET;
    TEXTMETRICW metrics;
    last = proc(&font, &metrics, 4 /* TRUETYPE_FONTTYPE */, data);
    if (last == 0) break;
  }
  return last;
}

}  // namespace desk
