// Window attributes the frame and the taskbar show: DWM attributes (dark mode, corners), the frame
// extended into the client area, capture exclusion, flashing and taskbar progress. The layer keeps
// each window's state (windowAttributes below); the display applies what it can.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "desk/com.h"
#include "desk/types.h"
#include "desk/window/window.h"

namespace desk {

constexpr DWORD DWMWA_NCRENDERING_POLICY = 2;
constexpr DWORD DWMWA_USE_IMMERSIVE_DARK_MODE_OLD = 19;
constexpr DWORD DWMWA_USE_IMMERSIVE_DARK_MODE = 20;
constexpr DWORD DWMWA_WINDOW_CORNER_PREFERENCE = 33;
constexpr DWORD DWMWA_BORDER_COLOR = 34;
constexpr DWORD DWMWA_CAPTION_COLOR = 35;
constexpr DWORD DWMWA_TEXT_COLOR = 36;
constexpr DWORD DWMWA_SYSTEMBACKDROP_TYPE = 38;

// Each attribute above is a 4-byte value; another size or attribute gives E_INVALIDARG, a handle
// that names no window E_HANDLE. Reading an attribute never set gives 0.
HRESULT DwmSetWindowAttribute(HWND hwnd, DWORD attribute, const void* value, DWORD size);
HRESULT DwmGetWindowAttribute(HWND hwnd, DWORD attribute, void* value, DWORD size);

struct MARGINS {
  int cxLeftWidth = 0;
  int cxRightWidth = 0;
  int cyTopHeight = 0;
  int cyBottomHeight = 0;
};
HRESULT DwmExtendFrameIntoClientArea(HWND hwnd, const MARGINS* margins);

constexpr DWORD WDA_NONE = 0x00;
constexpr DWORD WDA_MONITOR = 0x01;
constexpr DWORD WDA_EXCLUDEFROMCAPTURE = 0x11;
BOOL SetWindowDisplayAffinity(HWND hwnd, DWORD affinity);
BOOL GetWindowDisplayAffinity(HWND hwnd, DWORD* affinity);

constexpr DWORD FLASHW_STOP = 0;
constexpr DWORD FLASHW_CAPTION = 0x1;
constexpr DWORD FLASHW_TRAY = 0x2;
constexpr DWORD FLASHW_ALL = FLASHW_CAPTION | FLASHW_TRAY;
constexpr DWORD FLASHW_TIMER = 0x4;
constexpr DWORD FLASHW_TIMERNOFG = 0xC;
struct FLASHWINFO {
  UINT cbSize = sizeof(FLASHWINFO);
  HWND hwnd = nullptr;
  DWORD dwFlags = 0;
  UINT uCount = 0;
  DWORD dwTimeout = 0;
};
// Starts (or with FLASHW_STOP ends) flashing; returns whether the window was flashing before.
BOOL FlashWindowEx(const FLASHWINFO* info);

// Taskbar progress, through the taskbar-list object.
enum TBPFLAG : int {
  TBPF_NOPROGRESS = 0,
  TBPF_INDETERMINATE = 0x1,
  TBPF_NORMAL = 0x2,
  TBPF_ERROR = 0x4,
  TBPF_PAUSED = 0x8,
};

struct GUID {
  uint32_t data1;
  uint16_t data2;
  uint16_t data3;
  uint8_t data4[8];
};
using CLSID = GUID;
using IID = GUID;
bool operator==(const GUID& a, const GUID& b);
inline constexpr CLSID CLSID_TaskbarList{
    0x56FDF344, 0xFD6D, 0x11D0, {0x95, 0x8A, 0x00, 0x60, 0x97, 0xC9, 0xA0, 0x90}};
inline constexpr IID IID_ITaskbarList3{
    0xEA1AFB91, 0x9E28, 0x4B86, {0x90, 0xE9, 0x9E, 0x9F, 0x8A, 0x5E, 0xEF, 0xAF}};
constexpr DWORD CLSCTX_INPROC_SERVER = 0x1;

class ITaskbarList3 {
 public:
  virtual HRESULT HrInit() = 0;
  // A value while the button shows no progress switches it to TBPF_NORMAL; a value above the
  // total counts as the total; a total of 0 is refused (E_INVALIDARG).
  virtual HRESULT SetProgressValue(HWND hwnd, uint64_t completed, uint64_t total) = 0;
  virtual HRESULT SetProgressState(HWND hwnd, TBPFLAG state) = 0;
  virtual uint32_t AddRef() = 0;
  virtual uint32_t Release() = 0;

 protected:
  virtual ~ITaskbarList3() = default;
};

// Only the taskbar list is offered (REGDB_E_CLASSNOTREG for other classes, E_NOINTERFACE for
// other interfaces).
HRESULT CoCreateInstance(const CLSID& clsid, void* outer, DWORD context, const IID& iid,
                         void** object);

// --- what the calls above left on a window (the display applies it; tests read it) ---
struct Flash {
  DWORD flags = 0;
  UINT count = 0;
  DWORD timeout = 0;
};
// All defaults for a window never given any.
struct WindowAttributes {
  std::map<DWORD, uint32_t> dwm;  // DWM attributes set, by number
  std::optional<MARGINS> frameMargins;
  DWORD affinity = 0;            // WDA_*
  std::optional<Flash> flash;    // flashing now (FLASHW_STOP clears it)
  int flashCalls = 0;
  int progressState = 0;         // TBPF_*
  uint64_t progressCompleted = 0;
  uint64_t progressTotal = 0;
  std::vector<std::string> progressLog;  // "state N", "value c/t", in order
};
WindowAttributes windowAttributes(HWND hwnd);
// Drops them (as the window's destruction does).
void forgetWindowAttributes(HWND hwnd);

// Where the calls above can fail. The program's never do (no faults installed); tests install a
// fake (desk/testing/test_services.h) that fails the DWM calls or the taskbar list's creation.
class AttributeFaults {
 public:
  virtual ~AttributeFaults() = default;
  // What a DWM call returns at once (S_OK: the call goes on).
  virtual HRESULT dwmResult() = 0;
  // False: creating the taskbar list fails (REGDB_E_CLASSNOTREG).
  virtual bool taskbarAvailable() = 0;
};
// Null: no faults.
void setAttributeFaults(std::shared_ptr<AttributeFaults> faults);

}  // namespace desk
