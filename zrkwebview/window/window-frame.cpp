/*
 * Keeps a window's placement in the current user's registry and wraps the DPI, dark mode, frame
 * and Windows version calls the windows need. save() scales the normal rectangle from its
 * monitor's DPI to 96 and writes five values; restore() reads them back and scales them to the DPI
 * of the monitor found for them. Both walk the same list of value names, so the order of the
 * values must agree in the two. The destructor saves, so the object has to go while its window
 * still exists.
 */
#include "zrkwebview/window/window-frame.h"

#include <atomic>
#include <cstring>

#include "desk/services/registry.h"
#include "desk/services/sysinfo.h"
#include "desk/window/gdi.h"
#include "vesk/strings.h"

namespace zrk {

namespace {

// Paired by index with values[] in restore() and save(); entry 4 is the show command, the others
// are the rectangle's edges.
const char16_t* const kPlacementValues[] = {u"left", u"top", u"right", u"bottom", u"showCmd"};

// Writes *out only on success, so a caller's default survives a missing or mistyped value.
bool readDword(desk::HKEY key, const char16_t* name, desk::DWORD* out) {
  desk::DWORD type = 0;
  desk::DWORD size = sizeof(desk::DWORD);
  desk::DWORD value = 0;
  if (desk::RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<desk::BYTE*>(&value),
                             &size) != desk::ERROR_SUCCESS) {
    return false;
  }
  // Only a 4-byte DWORD is a placement value.
  if (type != desk::REG_DWORD || size != sizeof(desk::DWORD)) return false;
  *out = value;
  return true;
}

}  // namespace

// Application "app" and window "main" give SOFTWARE\app\windows\main. Windows sharing both ids
// share one key, and the last save wins.
std::u16string frameAutosaveKey(const std::string& applicationId, const std::string& windowId) {
  std::u16string key = u"SOFTWARE\\";
  key += toUtf16(applicationId);
  key += u"\\windows\\";
  key += toUtf16(windowId);
  return key;
}

WindowFrameAutosave::~WindowFrameAutosave() { save(); }

void WindowFrameAutosave::restore() {
  if (hwnd_ == nullptr) return;
  desk::HKEY key = nullptr;
  // The key does not exist before the first save; the window then keeps the placement it was
  // created with.
  if (desk::RegOpenKeyExW(desk::HKEY_CURRENT_USER, key_.c_str(), 0, desk::KEY_READ, &key) !=
      desk::ERROR_SUCCESS) {
    return;
  }
  desk::DWORD values[5] = {};
  bool complete = true;
  // Stops at the first value that cannot be read. A partial set is ignored as a whole, so saved
  // edges are not mixed with zeros.
  for (int i = 0; i < 5 && complete; ++i) complete = readDword(key, kPlacementValues[i], &values[i]);
  if (complete) {
    desk::WINDOWPLACEMENT placement{};
    placement.length = sizeof(desk::WINDOWPLACEMENT);
    placement.flags = 0;
    placement.showCmd = values[4];
    // The signed cast brings back negative coordinates, as on a monitor left of the primary one:
    // -200 is stored as 0xFFFFFF38.
    placement.rcNormalPosition = {static_cast<int32_t>(values[0]), static_cast<int32_t>(values[1]),
                                  static_cast<int32_t>(values[2]), static_cast<int32_t>(values[3])};
    // A rectangle that no longer touches a monitor takes the primary monitor's DPI.
    desk::HMONITOR monitor =
        desk::MonitorFromRect(&placement.rcNormalPosition, desk::MONITOR_DEFAULTTOPRIMARY);
    desk::UINT dpiX = 0;
    desk::UINT dpiY = 0;
    if (monitor != nullptr &&
        desk::GetDpiForMonitor(monitor, desk::MDT_EFFECTIVE_DPI, &dpiX, &dpiY) == desk::S_OK &&
        dpiX != 0) {
      const int dpi = static_cast<int>(dpiX);
      desk::RECT& r = placement.rcNormalPosition;
      // The reverse of the scaling in save(): at 144 DPI a stored 200 becomes 300 pixels, and
      // save() turns 300 back into 200.
      r = {desk::MulDiv(r.left, dpi, 96), desk::MulDiv(r.top, dpi, 96),
           desk::MulDiv(r.right, dpi, 96), desk::MulDiv(r.bottom, dpi, 96)};
      // Applies the show command along with the rectangle, so this call can also show or maximize
      // the window.
      desk::SetWindowPlacement(hwnd_, &placement);
      restored_ = true;
    }
  }
  desk::RegCloseKey(key);
}

void WindowFrameAutosave::save() {
  if (hwnd_ == nullptr) return;
  desk::WINDOWPLACEMENT placement{};
  placement.length = sizeof(desk::WINDOWPLACEMENT);
  // Fails once the window is destroyed; the values saved earlier then stay as they are.
  if (!desk::GetWindowPlacement(hwnd_, &placement)) return;
  // This is the restored rectangle even while the window is maximized or minimized; showCmd
  // records that state separately.
  desk::RECT r = placement.rcNormalPosition;
  desk::HMONITOR monitor = desk::MonitorFromRect(&r, desk::MONITOR_DEFAULTTONEAREST);
  desk::UINT dpiX = 0;
  desk::UINT dpiY = 0;
  if (monitor != nullptr &&
      desk::GetDpiForMonitor(monitor, desk::MDT_EFFECTIVE_DPI, &dpiX, &dpiY) == desk::S_OK &&
      dpiX != 0) {
    const int dpi = static_cast<int>(dpiX);
    r = {desk::MulDiv(r.left, 96, dpi), desk::MulDiv(r.top, 96, dpi), desk::MulDiv(r.right, 96, dpi),
         desk::MulDiv(r.bottom, 96, dpi)};
  }
  desk::HKEY key = nullptr;
  // Opens the key or creates it with its missing parents. The non-volatile option keeps it across
  // restarts of the system.
  if (desk::RegCreateKeyExW(desk::HKEY_CURRENT_USER, key_.c_str(), 0, nullptr,
                            desk::REG_OPTION_NON_VOLATILE, desk::KEY_WRITE, nullptr, &key,
                            nullptr) != desk::ERROR_SUCCESS) {
    return;
  }
  const desk::DWORD values[5] = {static_cast<desk::DWORD>(r.left), static_cast<desk::DWORD>(r.top),
                                 static_cast<desk::DWORD>(r.right),
                                 static_cast<desk::DWORD>(r.bottom), placement.showCmd};
  for (int i = 0; i < 5; ++i) {
    desk::RegSetValueExW(key, kPlacementValues[i], 0, desk::REG_DWORD,
                         reinterpret_cast<const desk::BYTE*>(&values[i]), sizeof(desk::DWORD));
  }
  desk::RegCloseKey(key);
}

// Without per-monitor support the device context gives one system-wide DPI, whichever monitor the
// window is on.
unsigned int dpiForWindow(desk::HWND hwnd) {
  if (desk::PerMonitorDpiAvailable()) return desk::GetDpiForWindow(hwnd);
  desk::HDC dc = desk::GetDC(hwnd);
  const int dpi = desk::GetDeviceCaps(dc, desk::LOGPIXELSX);
  desk::ReleaseDC(hwnd, dc);
  return static_cast<unsigned int>(dpi);
}

int dpiForMonitor(desk::HMONITOR monitor) {
  desk::UINT dpiX = 0;
  desk::UINT dpiY = 0;
  // A failed query, as for an invalid monitor handle, falls through to the desktop's DPI below.
  if (desk::PerMonitorDpiAvailable() &&
      desk::GetDpiForMonitor(monitor, desk::MDT_EFFECTIVE_DPI, &dpiX, &dpiY) == desk::S_OK) {
    return static_cast<int>(dpiX);
  }
  desk::HWND desktop = desk::GetDesktopWindow();
  desk::HDC dc = desk::GetDC(desktop);
  const int dpi = desk::GetDeviceCaps(dc, desk::LOGPIXELSX);
  desk::ReleaseDC(desktop, dc);
  return dpi;
}

bool systemUsesDarkTheme() {
  desk::HKEY key = nullptr;
  if (desk::RegOpenKeyExW(desk::HKEY_CURRENT_USER,
                          u"Software\\Microsoft\\Windows\\CurrentVersion\\Themes\\Personalize", 0,
                          desk::KEY_READ | desk::KEY_WRITE, &key) != desk::ERROR_SUCCESS) {
    return false;
  }
  desk::DWORD value = 1;
  // The registry value says whether apps are light, so 0 means dark. A missing key or value counts
  // as light.
  const bool dark = readDword(key, u"AppsUseLightTheme", &value) && value == 0;
  desk::RegCloseKey(key);
  return dark;
}

// Gives 0 also when the attribute cannot be read, so a caller cannot tell that from a light frame.
int isImmersiveDarkMode(desk::HWND hwnd) {
  desk::BOOL value = 0;
  if (desk::DwmGetWindowAttribute(hwnd, desk::DWMWA_USE_IMMERSIVE_DARK_MODE, &value,
                                  sizeof value) != desk::S_OK) {
    return 0;
  }
  return value;
}

void setImmersiveDarkMode(desk::HWND hwnd, desk::BOOL dark) {
  const desk::BOOL value = dark ? 1 : 0;
  if (desk::DwmSetWindowAttribute(hwnd, desk::DWMWA_USE_IMMERSIVE_DARK_MODE, &value,
                                  sizeof value) != desk::S_OK) {
    return;
  }
  desk::RECT r{};
  if (!desk::GetWindowRect(hwnd, &r)) return;
  const int width = r.right - r.left;
  const int height = r.bottom - r.top;
  const desk::UINT flags = desk::SWP_NOMOVE | desk::SWP_NOZORDER | desk::SWP_NOACTIVATE;
  // Shrinks the height by one pixel and restores it, 600 to 599 to 600, because a call with an
  // unchanged size would not make the frame redraw in the new mode. The window's procedure sees
  // both size changes.
  desk::SetWindowPos(hwnd, nullptr, 0, 0, width, height - 1, flags);
  desk::SetWindowPos(hwnd, nullptr, 0, 0, width, height, flags);
}

void extendFrameIntoClientArea(desk::HWND hwnd, desk::MARGINS margins) {
  desk::DwmExtendFrameIntoClientArea(hwnd, &margins);
}

bool isWindows11OrLater() {
  // 0 means not asked yet, 1 yes and -1 no. Threads that race here work out the same answer, so no
  // lock is needed. A failed query is kept as no for the life of the process.
  static std::atomic<int> known{0};
  int answer = known.load();
  if (answer == 0) {
    desk::OSVERSIONINFOW info{};
    info.dwOSVersionInfoSize = sizeof info;
    // Windows 11 still reports major version 10, so the build number decides: 19045 gives no,
    // 22000 gives yes.
    answer = desk::RtlGetVersion(&info) == 0 && info.dwMajorVersion >= 10 &&
                     info.dwBuildNumber >= 22000
                 ? 1
                 : -1;
    known.store(answer);
  }
  return answer == 1;
}

}  // namespace zrk
