/*
 * Keeps a process-wide table of notification icons keyed by window and id, guarded by one mutex.
 * Messages arriving through Shell_NotifyIconW are checked and applied under the lock, and the new
 * state is copied out. Only after the lock is released does the tray host, if one is set, hear of
 * the change, so a host may call back in without deadlock. The title and size setters take the
 * same path through changeIcon. User actions travel the other way: postTrayEvent looks up the
 * record and posts the owner's callback message.
 */
#include "desk/services/tray.h"

#include <algorithm>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "desk/com.h"
#include "desk/errors.h"
#include "desk/window/icons.h"
#include "desk/window/message.h"
#include "desk/window/thread.h"
#include "desk/window/window.h"

namespace desk {
namespace {

// The table is sorted by window and id, so the order of adding has to be kept beside each record.
struct Record {
  NotifyIconRecord icon;
  uint64_t order = 0;  // when it was added: the layout runs right to left in this order
};

// The mutex guards all the other fields; a host taken from here is called only after unlocking.
struct Area {
  std::mutex mutex;
  std::shared_ptr<TrayHost> host;
  std::map<std::pair<HWND, UINT>, Record> records;
  uint64_t added = 0;
  std::map<DWORD, DWORD> failures;  // message -> error code
  bool failRect = false;
};

// Allocated once and never deleted, so calls made while the process is exiting still find a live
// mutex and table.
Area& area() {
  static Area* a = new Area;
  return *a;
}

// A tip may fill all 128 units with no terminator, so the bound is tested before the unit is read.
std::u16string tipOf(const NOTIFYICONDATAW& data) {
  size_t n = 0;
  while (n < 128 && data.szTip[n] != 0) ++n;
  return std::u16string(data.szTip, n);
}

std::shared_ptr<const gfx::Bitmap> pixelsOf(HICON icon) {
  const gfx::Bitmap* bitmap = icon != nullptr ? iconBitmap(icon) : nullptr;
  return bitmap != nullptr ? std::make_shared<const gfx::Bitmap>(*bitmap) : nullptr;
}

// Applies the members that uFlags names.
void apply(NotifyIconRecord& icon, const NOTIFYICONDATAW& data,
           std::shared_ptr<const gfx::Bitmap> pixels) {
  icon.flags = data.uFlags;
  if (data.uFlags & NIF_MESSAGE) icon.callbackMessage = data.uCallbackMessage;
  // A null hIcon with NIF_ICON leaves `pixels` null, which clears the picture.
  if (data.uFlags & NIF_ICON) {
    icon.icon = data.hIcon;
    icon.image = std::move(pixels);
    icon.sizes.clear();
  }
  if (data.uFlags & NIF_TIP) icon.tip = tipOf(data);
  if (data.uFlags & NIF_STATE) {
    // Bits outside the mask survive: state 3 with mask 1 and dwState 0 gives (3 & ~1) | 0 = 2, so
    // the icon is shown again and keeps NIS_SHAREDICON.
    icon.state = (icon.state & ~data.dwStateMask) | (data.dwState & data.dwStateMask);
  }
  icon.showTip = (data.uFlags & NIF_SHOWTIP) != 0;
}

BOOL failWith(DWORD code) {
  SetLastError(code);
  return 0;
}

// The bottom-right corner of the notification area and its DPI: below the primary monitor's work
// area, or its last kTrayAreaHeight pixels when the work area leaves no room.
struct Layout {
  int right = 0;
  int top = 0;
  int bottom = 0;
  int slot = kTrayIconSlot;
};

Layout layout() {
  Layout out;
  HMONITOR primary = MonitorFromPoint(POINT{0, 0}, MONITOR_DEFAULTTOPRIMARY);
  MONITORINFO info;
  if (primary == nullptr || !GetMonitorInfo(primary, &info)) return out;
  UINT dpiX = USER_DEFAULT_SCREEN_DPI;
  UINT dpiY = USER_DEFAULT_SCREEN_DPI;
  if (FAILED(GetDpiForMonitor(primary, MDT_EFFECTIVE_DPI, &dpiX, &dpiY))) dpiX = GetDpiForSystem();
  // The horizontal DPI scales both the slot and the fallback height: at 144 DPI a slot is 24 * 144
  // / 96 = 36 pixels. dpiY is fetched only because the call returns both.
  out.slot = MulDiv(kTrayIconSlot, static_cast<int>(dpiX), 96);
  out.right = info.rcMonitor.right;
  out.bottom = info.rcMonitor.bottom;
  // With a monitor bottom of 1080 and a work area ending at 1040, the top is 1040. If the work
  // area also ends at 1080, the fallback at 96 DPI gives 1080 - 40 = 1040.
  out.top = info.rcWork.bottom < info.rcMonitor.bottom
                ? info.rcWork.bottom
                : info.rcMonitor.bottom - MulDiv(kTrayAreaHeight, static_cast<int>(dpiX), 96);
  return out;
}

TrayHostIcon hostIcon(const NotifyIconRecord& icon) {
  TrayHostIcon out;
  out.hwnd = icon.hwnd;
  out.id = icon.id;
  out.image = icon.image;
  // Sizes are passed on only beside an image, since a null image tells the host there is no icon.
  if (out.image) out.sizes = icon.sizes;
  if (icon.flags & NIF_TIP) out.tip = icon.tip;
  out.title = icon.title;
  out.hidden = (icon.state & NIS_HIDDEN) != 0;
  return out;
}

// Tells the host (outside the lock) what became of a record.
void tellHost(const std::shared_ptr<TrayHost>& host, const std::optional<NotifyIconRecord>& icon,
              HWND hwnd, UINT id) {
  if (!host) return;
  // An empty optional stands for a removed record, which is why the window and id are passed
  // separately.
  if (icon) {
    host->iconChanged(hostIcon(*icon));
  } else {
    host->iconRemoved(hwnd, id);
  }
}

// Hands back the host to tell and, after an add or modify, a copy of the record. A successful
// delete leaves `after` empty.
BOOL shellNotifyIcon(DWORD message, NOTIFYICONDATAW* data, std::shared_ptr<TrayHost>& host,
                     std::optional<NotifyIconRecord>& after);

// Changes the record of (hwnd, id) under the lock, then tells the host what it became. `change`
// returns false when it left the record as it was: the host is not told. Fails with
// ERROR_NOT_FOUND when there is no such record.
template <typename Change>
BOOL changeIcon(HWND hwnd, UINT id, Change change) {
  std::shared_ptr<TrayHost> host;
  std::optional<NotifyIconRecord> after;
  {
    Area& a = area();
    std::lock_guard<std::mutex> lock(a.mutex);
    auto it = a.records.find(std::make_pair(hwnd, id));
    if (it == a.records.end()) return failWith(ERROR_NOT_FOUND);
    // `change` runs with the lock held, so it must not call anything here that locks again: the
    // mutex is not recursive. An unchanged record still counts as success.
    if (!change(it->second.icon)) return 1;
    host = a.host;
    after = it->second.icon;
  }
  tellHost(host, after, hwnd, id);
  return 1;
}

}  // namespace

BOOL Shell_NotifyIconW(DWORD message, NOTIFYICONDATAW* data) {
  std::shared_ptr<TrayHost> host;
  std::optional<NotifyIconRecord> after;
  const BOOL done = shellNotifyIcon(message, data, host, after);
  // NIM_SETFOCUS and NIM_SETVERSION also succeed with `after` empty; without this test the host
  // would take them for a removal.
  if (done && (message == NIM_ADD || message == NIM_MODIFY || message == NIM_DELETE)) {
    tellHost(host, after, data->hWnd, data->uID);
  }
  return done;
}

BOOL Shell_NotifyIconSetTitle(HWND hwnd, UINT id, const char16_t* title) {
  if (title == nullptr) return failWith(ERROR_INVALID_PARAMETER);
  size_t n = 0;
  while (n < 128 && title[n] != 0) ++n;
  return changeIcon(hwnd, id, [&](NotifyIconRecord& icon) {
    const std::u16string text(title, n);
    // Setting the same title again succeeds without bothering the host.
    if (icon.title == text) return false;
    icon.title = text;
    return true;
  });
}

BOOL Shell_NotifyIconSetSizes(HWND hwnd, UINT id,
                              std::vector<std::shared_ptr<const gfx::Bitmap>> sizes) {
  // Null and empty bitmaps are dropped first, so a list holding nothing else acts like an empty
  // one.
  std::erase_if(sizes, [](const auto& size) { return !size || size->empty(); });
  return changeIcon(hwnd, id, [&](NotifyIconRecord& icon) {
    icon.sizes = std::move(sizes);
    return true;
  });
}

void setTrayHost(std::shared_ptr<TrayHost> host) {
  std::vector<NotifyIconRecord> icons;
  {
    Area& a = area();
    std::lock_guard<std::mutex> lock(a.mutex);
    a.host = host;
    if (host) {
      for (const auto& [key, record] : a.records) icons.push_back(record.icon);
    }
  }
  // Runs after unlocking, on copies. With a null host the list is empty, so the pointer is never
  // dereferenced.
  for (const auto& icon : icons) host->iconChanged(hostIcon(icon));
}

bool postTrayEvent(HWND hwnd, UINT id, UINT event, POINT pt) {
  // Works on a copy, so the lock is already free when the cursor moves and the message is posted.
  std::optional<NotifyIconRecord> icon = notifyIconRecord(hwnd, id);
  if (!icon || icon->callbackMessage == 0) return false;
  // Moved before posting because the layout below version 4 carries no position; its receiver has
  // to ask for the cursor's.
  SetCursorPos(pt.x, pt.y);
  WPARAM wParam = id;
  LPARAM lParam = static_cast<LPARAM>(event);
  // Version 4 packs the position into wParam, and the event and id into lParam. WM_CONTEXTMENU
  // (0x7B) at (100, 200) for id 5 gives wParam 0x00C80064 and lParam 0x0005007B; only the id's low
  // 16 bits fit.
  if (icon->version >= NOTIFYICON_VERSION_4) {
    wParam = MAKEWPARAM(pt.x, pt.y);
    lParam = MAKELPARAM(static_cast<int>(event), static_cast<int>(id));
  }
  return PostMessage(hwnd, icon->callbackMessage, wParam, lParam) != 0;
}

namespace {

BOOL shellNotifyIcon(DWORD message, NOTIFYICONDATAW* data, std::shared_ptr<TrayHost>& host,
                     std::optional<NotifyIconRecord>& after) {
  if (data == nullptr || data->cbSize != sizeof(NOTIFYICONDATAW)) {
    return failWith(ERROR_INVALID_PARAMETER);
  }
  // Copied before the lock: the icon table has a lock of its own.
  std::shared_ptr<const gfx::Bitmap> pixels;
  if ((message == NIM_ADD || message == NIM_MODIFY) && (data->uFlags & NIF_ICON)) {
    pixels = pixelsOf(data->hIcon);
  }
  // Only an add needs a live window; the other messages skip the check, so an icon can still be
  // deleted after its window is gone.
  const bool windowExists = message != NIM_ADD || IsWindow(data->hWnd);
  Area& a = area();
  std::lock_guard<std::mutex> lock(a.mutex);
  host = a.host;
  auto failure = a.failures.find(message);
  // An injected failure comes before any look at the records, so it changes none and hides the
  // error the call would otherwise give.
  if (failure != a.failures.end()) return failWith(failure->second);
  const auto key = std::make_pair(data->hWnd, data->uID);
  auto it = a.records.find(key);
  switch (message) {
    case NIM_ADD: {
      if (!windowExists) return failWith(ERROR_INVALID_WINDOW_HANDLE);
      if (it != a.records.end()) return failWith(ERROR_ALREADY_EXISTS);
      Record record;
      record.icon.hwnd = data->hWnd;
      record.icon.id = data->uID;
      // Numbers are not reused after a delete, so an icon that is removed and added again goes to
      // the end of the row. Gaps do no harm, as only comparisons matter.
      record.order = a.added++;
      apply(record.icon, *data, std::move(pixels));
      // Copied before the next line moves the record into the table.
      after = record.icon;
      a.records.emplace(key, std::move(record));
      return 1;
    }
    case NIM_MODIFY:
      if (it == a.records.end()) return failWith(ERROR_NOT_FOUND);
      apply(it->second.icon, *data, std::move(pixels));
      after = it->second.icon;
      return 1;
    case NIM_DELETE:
      if (it == a.records.end()) return failWith(ERROR_NOT_FOUND);
      // `after` stays empty, which the caller passes on as a removal.
      a.records.erase(it);
      return 1;
    case NIM_SETFOCUS:
      if (it == a.records.end()) return failWith(ERROR_NOT_FOUND);
      return 1;
    case NIM_SETVERSION:
      if (it == a.records.end()) return failWith(ERROR_NOT_FOUND);
      // Checked before storing, so a refused version leaves the earlier one in force. A new record
      // starts at 0, as adding does not read uVersion.
      if (data->uVersion != 0 && data->uVersion != NOTIFYICON_VERSION &&
          data->uVersion != NOTIFYICON_VERSION_4) {
        return failWith(ERROR_INVALID_PARAMETER);
      }
      it->second.icon.version = data->uVersion;
      return 1;
    default:
      return failWith(ERROR_INVALID_PARAMETER);
  }
}

}  // namespace

HRESULT Shell_NotifyIconGetRect(const NOTIFYICONIDENTIFIER* identifier, RECT* rect) {
  if (identifier == nullptr || rect == nullptr ||
      identifier->cbSize != sizeof(NOTIFYICONIDENTIFIER)) {
    return E_INVALIDARG;
  }
  // The monitor queries are made before the lock is taken.
  const Layout place = layout();
  Area& a = area();
  std::lock_guard<std::mutex> lock(a.mutex);
  // A desktop's host keeps where it shows the icon to itself.
  if (a.failRect || a.host) return E_FAIL;
  auto it = a.records.find(std::make_pair(identifier->hWnd, identifier->uID));
  if (it == a.records.end() || (it->second.icon.state & NIS_HIDDEN)) return E_FAIL;
  // Slots go to the shown icons, right to left, in the order they were added.
  int slot = 0;
  // Counts the visible icons added earlier; hidden ones take no slot. For the third icon with the
  // second hidden, slot is 1: with a right edge of 1920 and 24-pixel slots it spans 1896 down to
  // 1872.
  for (const auto& [key, record] : a.records) {
    if (record.order < it->second.order && !(record.icon.state & NIS_HIDDEN)) ++slot;
  }
  rect->right = place.right - slot * place.slot;
  rect->left = rect->right - place.slot;
  rect->top = place.top;
  rect->bottom = place.bottom;
  return S_OK;
}

std::vector<NotifyIconRecord> notifyIconRecords() {
  Area& a = area();
  std::lock_guard<std::mutex> lock(a.mutex);
  // Sorting pointers avoids moving whole records; they stay valid because the lock is held until
  // the copies are made.
  std::vector<const Record*> ordered;
  for (const auto& [key, record] : a.records) ordered.push_back(&record);
  std::sort(ordered.begin(), ordered.end(),
            [](const Record* x, const Record* y) { return x->order < y->order; });
  std::vector<NotifyIconRecord> out;
  for (const Record* record : ordered) out.push_back(record->icon);
  return out;
}

std::optional<NotifyIconRecord> notifyIconRecord(HWND hwnd, UINT id) {
  Area& a = area();
  std::lock_guard<std::mutex> lock(a.mutex);
  auto it = a.records.find(std::make_pair(hwnd, id));
  if (it == a.records.end()) return std::nullopt;
  return it->second.icon;
}

namespace detail {

void setNotifyIconFailure(DWORD message, DWORD error) {
  Area& a = area();
  std::lock_guard<std::mutex> lock(a.mutex);
  if (error == ERROR_SUCCESS) {
    a.failures.erase(message);
  } else {
    a.failures[message] = error;
  }
}

void setNotifyIconGetRectFailure(bool fail) {
  Area& a = area();
  std::lock_guard<std::mutex> lock(a.mutex);
  a.failRect = fail;
}

void resetNotifyIconArea() {
  Area& a = area();
  std::lock_guard<std::mutex> lock(a.mutex);
  a.records.clear();
  // Numbering can restart because no record is left to compare with. The host setting is not
  // touched.
  a.added = 0;
  a.failures.clear();
  a.failRect = false;
}

}  // namespace detail

}  // namespace desk
