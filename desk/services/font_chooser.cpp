// The font chooser (answered by the chooser in place: desk/services/choosers/chooser.h) and the
// installed font families.
#include <algorithm>
#include <cstring>
#include <iterator>
#include <memory>
#include <optional>

#include "desk/detail/codec.h"
#include "desk/services/choosers/chooser.h"
#include "desk/services/sysinfo.h"
#include "desk/services/system_dialog_frame.h"
#include "desk/services/system_dialogs.h"
#include "desk/window/gdi.h"
#include "desk/window/thread.h"
#include "vesk/utf.h"

namespace desk {

namespace {

using detail::kCancelled;
using detail::kConfirmed;
using detail::kFailed;
using detail::utf16ToUtf8;
using detail::utf8ToUtf16;
using detail::wideView;

// Kept per thread, so a chooser that fails on one thread does not change what
// CommDlgExtendedError() reports on another.
thread_local DWORD lastChooserError = 0;

}  // namespace

// Returns 1 when a choice was confirmed and 0 otherwise. After a 0, CommDlgExtendedError() tells
// the two cases apart: 0 means cancelled, anything else means failed. The caller's structure
// receives the answer only on confirmation.
BOOL ChooseFontW(CHOOSEFONTW* choice) {
  lastChooserError = 0;
  if (choice == nullptr || choice->lpLogFont == nullptr) {
    lastChooserError = 0xFFFF;  // CDERR_DIALOGFAILURE
    return 0;
  }
  const auto answerer = choosers::chooser();
  FontChooserRecord record;
  record.owner = choice->hwndOwner;
  record.flags = choice->Flags;
  if (choice->Flags & CF_INITTOLOGFONTSTRUCT) record.initial = *choice->lpLogFont;
  record.initialColor = choice->rgbColors;
  // The index ties the later fontChooserSetUp() call to the record announced here.
  const size_t index = answerer->fontChooserShown(record);
  FontAnswer answer;
  auto setup = [&](HWND dialog) {
    HWND label = detail::systemDialogChild(dialog, u"Static", u"Colour:", kFontColorLabelId, 12, 300, 60, 16);
    HWND box = detail::systemDialogChild(dialog, u"Static", u"", kFontColorBoxId, 80, 296, 120, 22);
    if ((choice->Flags & CF_ENABLEHOOK) && choice->lpfnHook) {
      record.hooked = true;
      // The hook runs after both colour controls exist, so it can find and hide them; their
      // visibility is therefore read after it returns.
      choice->lpfnHook(dialog, WM_INITDIALOG, 0, reinterpret_cast<LPARAM>(choice));
    }
    // The chooser itself is shown after this: the controls' own visibility is what counts.
    auto shown = [](HWND c) { return (GetWindowLongPtr(c, GWL_STYLE) & WS_VISIBLE) != 0; };
    record.colorLabelVisible = shown(label);
    record.colorBoxVisible = shown(box);
    answerer->fontChooserSetUp(index, record);
  };
  const std::u16string caption = u"Font";
  const LRESULT outcome =
      detail::runSystemDialog(choice->hwndOwner, caption, 440, 380, setup, [&](HWND dialog) -> LRESULT {
        // A font chooser answers before its call returns (GTK's runs inside this loop).
        auto given = std::make_shared<std::optional<FontAnswer>>();
        // The reply slot is shared with the callback, so a callback kept beyond this call still
        // writes to live memory. The first reply wins and later ones are ignored.
        answerer->answerFontChooser(dialog, record, [given](FontAnswer reply) {
          if (!*given) *given = std::move(reply);
        });
        if (!*given) return kFailed;
        answer = std::move(**given);
        switch (answer.kind) {
          case FontAnswer::Kind::Choose: return kConfirmed;
          case FontAnswer::Kind::Fail: return kFailed;
          default: return kCancelled;
        }
      });
  if (outcome == kConfirmed) {
    // Font and colour are optional separately: a reply without one leaves the caller's value as it
    // was.
    if (answer.font) *choice->lpLogFont = *answer.font;
    if (answer.color) choice->rgbColors = *answer.color;
    return 1;
  }
  // A failure without a code of its own becomes 0xFFFF, because 0 would read as a cancel.
  if (outcome == kFailed) lastChooserError = answer.error != 0 ? answer.error : 0xFFFF;
  return 0;
}

DWORD CommDlgExtendedError() { return lastChooserError; }

// Returns what the last callback returned, or 1 when there are no families to report.
int EnumFontFamiliesExW(HDC, LOGFONTW*, FONTENUMPROCW proc, LPARAM data, DWORD) {
  if (proc == nullptr) return 0;
  const std::vector<std::string> families = choosers::chooser()->fontFamilies();
  int last = 1;
  for (const std::string& family : families) {
    LOGFONTW font;
    const std::u16string wide = utf8ToUtf16(family);
    // The face field holds 31 units and the terminator; a surrogate pair is never split.
    const size_t n = Vesk::utf::unitsWithin(wide, 31);
    // A name of 40 units is cut to 31, which puts the terminator at index 31; if the cut would
    // fall inside a surrogate pair, n is 30.
    std::memcpy(font.lfFaceName, wide.data(), n * sizeof(char16_t));
    font.lfFaceName[n] = 0;
    font.lfCharSet = DEFAULT_CHARSET;
    TEXTMETRICW metrics;
    last = proc(&font, &metrics, 4 /* TRUETYPE_FONTTYPE */, data);
    // A callback returning 0 ends the enumeration, and that 0 is passed on to the caller.
    if (last == 0) break;
  }
  return last;
}

}  // namespace desk
