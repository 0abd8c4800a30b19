// The notification area: icons that windows put there, each a record under (window, id) holding
// its flags, icon, tooltip, title, state and callback version. Headless: nothing is shown; the
// test controller reads the records back and raises an icon's callback message at a cursor
// position (desk/testing/test.h). Every icon that is not hidden gets a rectangle in a row laid out by the
// layer at the bottom right of the primary monitor, right to left in the order the icons were
// added.
//
// On a desktop a tray host (desk/services/sni_tray.h) shows the records: start-up chooses it once
// and hands it to setTrayHost. The records stay the truth; the host hears every change and reports
// the user's clicks through postTrayEvent. A desktop's host says nothing of where it shows an
// icon, so while a host is set Shell_NotifyIconGetRect fails (E_FAIL) and pointer moves over the
// icon are never reported.
//
// Calls from any thread. Failures set the calling thread's last error:
//   ERROR_INVALID_WINDOW_HANDLE  NIM_ADD for a window that does not exist;
//   ERROR_ALREADY_EXISTS         NIM_ADD for a (window, id) that has a record;
//   ERROR_NOT_FOUND              any other message for a (window, id) without a record;
//   ERROR_INVALID_PARAMETER      a null record, a wrong cbSize, an unknown message or version;
//   any code a test chose (desk::test::failNotifyIcon, through detail::setNotifyIconFailure).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "desk/gfx/bitmap.h"
#include "desk/types.h"
#include "desk/window/attributes.h"

namespace desk {

constexpr UINT WM_CONTEXTMENU = 0x007B;

constexpr DWORD NIM_ADD = 0x0;
constexpr DWORD NIM_MODIFY = 0x1;
constexpr DWORD NIM_DELETE = 0x2;
constexpr DWORD NIM_SETFOCUS = 0x3;
constexpr DWORD NIM_SETVERSION = 0x4;

constexpr UINT NIF_MESSAGE = 0x01;
constexpr UINT NIF_ICON = 0x02;
constexpr UINT NIF_TIP = 0x04;
constexpr UINT NIF_STATE = 0x08;
constexpr UINT NIF_INFO = 0x10;
constexpr UINT NIF_GUID = 0x20;
constexpr UINT NIF_SHOWTIP = 0x80;

constexpr DWORD NIS_HIDDEN = 0x1;
constexpr DWORD NIS_SHAREDICON = 0x2;

constexpr UINT NOTIFYICON_VERSION = 3;
constexpr UINT NOTIFYICON_VERSION_4 = 4;

constexpr DWORD ERROR_NOT_FOUND = 1168;

struct NOTIFYICONDATAW {
  DWORD cbSize = 0;
  HWND hWnd = nullptr;
  UINT uID = 0;
  UINT uFlags = 0;
  UINT uCallbackMessage = 0;
  HICON hIcon = nullptr;
  char16_t szTip[128] = {};
  DWORD dwState = 0;
  DWORD dwStateMask = 0;
  char16_t szInfo[256] = {};
  union {
    UINT uTimeout;
    UINT uVersion = 0;
  };
  char16_t szInfoTitle[64] = {};
  DWORD dwInfoFlags = 0;
  GUID guidItem{};
  HICON hBalloonIcon = nullptr;
};
static_assert(sizeof(NOTIFYICONDATAW) == 976, "the record of 64-bit systems");

struct NOTIFYICONIDENTIFIER {
  DWORD cbSize = 0;
  HWND hWnd = nullptr;
  UINT uID = 0;
  GUID guidItem{};
};
static_assert(sizeof(NOTIFYICONIDENTIFIER) == 40, "the identifier of 64-bit systems");

// NIM_ADD makes the record (a window and id may have one record), NIM_MODIFY changes the members
// its uFlags name, NIM_DELETE removes it, NIM_SETVERSION sets the callback layout from uVersion
// (0, 3 or 4), NIM_SETFOCUS only checks that the record exists. With NIF_STATE only the bits of
// dwStateMask change. Each add and modify sets whether the standard tooltip shows from its
// NIF_SHOWTIP bit; the tip is read up to its first NUL, at most 128 units. The icon's pixels are
// copied, so the caller may destroy its handle afterwards.
BOOL Shell_NotifyIconW(DWORD message, NOTIFYICONDATAW* data);
inline BOOL Shell_NotifyIcon(DWORD message, NOTIFYICONDATAW* data) {
  return Shell_NotifyIconW(message, data);
}
// The icon's rectangle in screen coordinates (physical pixels). E_FAIL for an icon without a
// record, a hidden icon, or while a test makes the call fail; E_INVALIDARG for a bad identifier.
HRESULT Shell_NotifyIconGetRect(const NOTIFYICONIDENTIFIER* identifier, RECT* rect);

// The icon's title (at most 128 units, up to its first NUL): a name the desktop's host may show
// beside the tooltip. ERROR_NOT_FOUND without a record, ERROR_INVALID_PARAMETER for a null title.
BOOL Shell_NotifyIconSetTitle(HWND hwnd, UINT id, const char16_t* title);

// Every size of the icon's picture that its maker has (an icon file's entries), for a desktop host
// that picks the one it shows; the record's icon stays the one given with NIF_ICON, and the next
// NIF_ICON change drops these. Empty: the icon's own size only. ERROR_NOT_FOUND without a record.
BOOL Shell_NotifyIconSetSizes(HWND hwnd, UINT id,
                              std::vector<std::shared_ptr<const gfx::Bitmap>> sizes);

// What a host is told of a record: its state after each add and change, and its removal.
struct TrayHostIcon {
  HWND hwnd = nullptr;
  UINT id = 0;
  std::shared_ptr<const gfx::Bitmap> image;  // null: no icon
  // The picture in every size its maker has; empty: `image` alone.
  std::vector<std::shared_ptr<const gfx::Bitmap>> sizes;
  std::u16string tip;                        // empty when the record shows no tooltip
  std::u16string title;
  bool hidden = false;
};

class TrayHost {
 public:
  virtual ~TrayHost() = default;
  // Called on the thread that changed the record, after the change, with no lock of the layer
  // held. A host must not block there.
  virtual void iconChanged(const TrayHostIcon& icon) = 0;
  virtual void iconRemoved(HWND hwnd, UINT id) = 0;
};
// Null: the records alone (headless). A host that is set hears every record there is at once.
void setTrayHost(std::shared_ptr<TrayHost> host);

// One icon's record, as the last add and modify left it.
struct NotifyIconRecord {
  HWND hwnd = nullptr;
  UINT id = 0;
  UINT flags = 0;  // uFlags of the last add or modify
  UINT callbackMessage = 0;
  HICON icon = nullptr;                       // the handle last given
  std::shared_ptr<const gfx::Bitmap> image;   // a copy of its pixels then (null: none)
  // Shell_NotifyIconSetSizes: the picture in every size its maker has (empty: the icon's own).
  std::vector<std::shared_ptr<const gfx::Bitmap>> sizes;
  std::u16string tip;
  std::u16string title;  // Shell_NotifyIconSetTitle
  bool showTip = false;  // the last add or modify carried NIF_SHOWTIP
  DWORD state = 0;       // NIS_* bits
  UINT version = 0;
};
// The records, in the order the icons were added; one record (nullopt: none).
std::vector<NotifyIconRecord> notifyIconRecords();
std::optional<NotifyIconRecord> notifyIconRecord(HWND hwnd, UINT id);

namespace detail {
// Failures a test injects (desk::test::failNotifyIcon): Shell_NotifyIconW with this message
// fails with the error (ERROR_SUCCESS: it works again); Shell_NotifyIconGetRect fails.
void setNotifyIconFailure(DWORD message, DWORD error);
void setNotifyIconGetRectFailure(bool fail);
// Drops every record and failure.
void resetNotifyIconArea();
}  // namespace detail

// A host's report of the user's doing on an icon: puts the cursor at `pt` and posts the icon's
// callback message with `event` (WM_LBUTTONDOWN, WM_CONTEXTMENU ...) in the layout of its version.
// False for an icon without a record or a callback message.
bool postTrayEvent(HWND hwnd, UINT id, UINT event, POINT pt);

// Whether the point lies in the rectangle (right and bottom edges excluded).
inline BOOL PtInRect(const RECT* rect, POINT pt) {
  return rect != nullptr && pt.x >= rect->left && pt.x < rect->right && pt.y >= rect->top &&
         pt.y < rect->bottom;
}

// The side of one icon's slot at 96 DPI, and the notification area's height when the primary
// monitor's work area leaves no room below it.
constexpr int kTrayIconSlot = 24;
constexpr int kTrayAreaHeight = 40;

}  // namespace desk
