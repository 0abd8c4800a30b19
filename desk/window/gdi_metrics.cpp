// The system's colours, metrics and default font as the drawing calls report them.
#include <cstring>

#include "desk/detail/gdi_state.h"
#include "desk/window/gdi.h"
#include "desk/window/thread.h"

namespace desk {

namespace detail {

// The negative height asks, as on the platform, for characters 12 pixels high rather than for a
// line cell of that height.
LOGFONTW defaultFont() {
  LOGFONTW f;
  f.lfHeight = -12;
  f.lfWeight = FW_NORMAL;
  f.lfCharSet = DEFAULT_CHARSET;
  const char16_t name[] = u"DejaVu Sans";
  // The copy takes 11 letters and the NUL, 24 bytes in all, which fits the 32 units of lfFaceName.
  std::memcpy(f.lfFaceName, name, sizeof name);
  return f;
}

}  // namespace detail

// An index without a case gives black and sets no error.
DWORD GetSysColor(int index) {
  switch (index) {
    case COLOR_WINDOW: return RGB(255, 255, 255);
    case COLOR_WINDOWTEXT: return RGB(0, 0, 0);
    case COLOR_HIGHLIGHT: return RGB(0, 120, 215);
    case COLOR_HIGHLIGHTTEXT: return RGB(255, 255, 255);
    case COLOR_BTNFACE: return RGB(240, 240, 240);
    case COLOR_GRAYTEXT: return RGB(109, 109, 109);
    case COLOR_BTNTEXT: return RGB(0, 0, 0);
    default: return RGB(0, 0, 0);
  }
}

BOOL SystemParametersInfoW(UINT action, UINT size, void* data, UINT) {
  constexpr UINT kFull = sizeof(NONCLIENTMETRICSW);
  // The older record ends just before iPaddedBorderWidth, so that field has to stay last in the
  // struct.
  constexpr UINT kOld = kFull - sizeof(int);
  if (action != SPI_GETNONCLIENTMETRICS || data == nullptr || (size != kFull && size != kOld)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  auto* in = static_cast<NONCLIENTMETRICSW*>(data);
  if (in->cbSize != size) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  // The answer is built in a full local record and only `size` bytes are copied out, so a caller
  // with the older, shorter record is not written past its end.
  NONCLIENTMETRICSW m;
  m.cbSize = size;
  m.iBorderWidth = 1;
  m.iScrollWidth = 17;
  m.iScrollHeight = 17;
  m.iCaptionWidth = 36;
  m.iCaptionHeight = 22;
  m.iSmCaptionWidth = 22;
  m.iSmCaptionHeight = 22;
  m.iMenuWidth = 19;
  m.iMenuHeight = 19;
  m.lfCaptionFont = m.lfSmCaptionFont = m.lfMenuFont = m.lfStatusFont = m.lfMessageFont =
      detail::defaultFont();
  m.iPaddedBorderWidth = 4;
  std::memcpy(data, &m, size);
  return 1;
}

}  // namespace desk
