/*
 * Reads monitors and the cursor from the window layer into plain values and JSON, and puts an
 * image from a webview's resources on a window as its icon. The monitor functions differ in how
 * they pick a monitor handle; describeMonitor does the reading for them, so a handle that is null
 * or unreadable ends in a zeroed rectangle and not in an error. No state is kept here between
 * calls.
 */
#include "zrkwebview/http-plugins/window/window-native.h"

#include <cstdio>
#include <memory>

#include <nlohmann/json.hpp>

#include "desk/window/icons.h"
#include "desk/window/window.h"
#include "vesk/strings.h"
#include "zrkwebview/http-plugins/image/image-resource.h"
#include "zrkwebview/http-plugins/window/window-values.h"
#include "zrkwebview/webview/resource.h"
#include "zrkwebview/webview/webview.h"
#include "zrkwebview/window/window-frame.h"
#include "zrkwebview/window/window.h"

namespace zrk::plugin {

int monitorDpi(desk::HMONITOR monitor) { return dpiForMonitor(monitor); }

MonitorRecord describeMonitor(desk::HMONITOR monitor) {
  MonitorRecord record;
  desk::MONITORINFOEX info;
  if (monitor != nullptr && desk::GetMonitorInfo(monitor, &info)) {
    std::u16string device;
    for (char16_t c : info.szDevice) {
      // The device name is a fixed array ended by a zero; copying on would put the unused rest
      // into the name.
      if (c == 0) break;
      device.push_back(c);
    }
    record.name = toUtf8(device);
    const desk::RECT& r = info.rcMonitor;
    // Origins can be negative for monitors left of or above the primary one: left -1920 and right
    // 0 give x -1920 and width 1920.
    record.width = static_cast<float>(r.right - r.left);
    record.height = static_cast<float>(r.bottom - r.top);
    record.x = static_cast<float>(r.left);
    record.y = static_cast<float>(r.top);
  }
  const float dpi = static_cast<float>(monitorDpi(monitor));
  // 96 DPI gives 1, 120 gives 1.25 and 144 gives 1.5.
  record.scaleFactor = static_cast<double>(dpi / 96.0f);
  return record;
}

namespace {

desk::BOOL collectMonitor(desk::HMONITOR monitor, desk::HDC, desk::RECT* rect,
                          desk::LPARAM lParam) {
  if (rect != nullptr) {
    std::printf("left: %d, top: %d, right: %d, bottom: %d\n", static_cast<int>(rect->left),
                static_cast<int>(rect->top), static_cast<int>(rect->right),
                static_cast<int>(rect->bottom));
  }
  // lParam carries the address of the vector in enumerateMonitors, which outlives the enumeration.
  reinterpret_cast<std::vector<MonitorRecord>*>(lParam)->push_back(describeMonitor(monitor));
  // Nonzero keeps the enumeration going; 0 would end it after this monitor.
  return 1;
}

}  // namespace

std::vector<MonitorRecord> enumerateMonitors() {
  std::vector<MonitorRecord> records;
  desk::EnumDisplayMonitors(nullptr, nullptr, &collectMonitor,
                            reinterpret_cast<desk::LPARAM>(&records));
  std::fflush(stdout);
  return records;
}

MonitorRecord describeWindowMonitor(Window* window) {
  if (window == nullptr) return describePrimaryMonitor();
  return describeMonitor(
      desk::MonitorFromWindow(window->nativeHandle(), desk::MONITOR_DEFAULTTONEAREST));
}

MonitorRecord describePrimaryMonitor() {
  // There is no window to match, so the flag alone decides and the answer is the primary monitor.
  return describeMonitor(desk::MonitorFromWindow(nullptr, desk::MONITOR_DEFAULTTOPRIMARY));
}

MonitorRecord describeMonitorAtPoint(float x, float y) {
  const desk::POINT point{truncateToInt(x), truncateToInt(y)};
  return describeMonitor(desk::MonitorFromPoint(point, desk::MONITOR_DEFAULTTONEAREST));
}

std::pair<float, float> cursorScreenPosition() {
  desk::POINT point{0, 0};
  desk::GetCursorPos(&point);
  return {static_cast<float>(point.x), static_cast<float>(point.y)};
}

nlohmann::json monitorToJson(const MonitorRecord& record) {
  return nlohmann::json{{"name", record.name},
                        {"position", positionToJson({record.x, record.y})},
                        {"scaleFactor", record.scaleFactor},
                        {"size", sizeToJson({record.width, record.height})}};
}

bool setWindowIcon(Window* window, Webview* webview, int32_t rid) {
  if (window == nullptr || webview == nullptr || rid == 0) return false;
  std::shared_ptr<ResourceManager> manager = webview->resourceManager();
  if (!manager) return false;
  std::shared_ptr<Resource> resource = manager->find(static_cast<uint32_t>(rid));
  // A rid can name a resource of another kind, so the class is checked before the cast.
  if (!resource || !resource->isKindOfClass(&IcoResource::classDescriptor)) return false;
  auto icon = std::dynamic_pointer_cast<IcoResource>(resource);
  if (!icon) return false;
  ImagePointer image = icon->image();
  if (!image) return false;
  desk::HICON handle = desk::createIcon(*image);
  if (handle == nullptr) return false;
  desk::HWND hwnd = window->nativeHandle();
  if (!desk::IsWindow(hwnd)) {
    // Nothing would show it: it is not kept.
    desk::DestroyIcon(handle);
    return false;
  }
  const auto lParam = reinterpret_cast<desk::LPARAM>(handle);
  // The window has to show the new handle in both sizes before adoptIcon destroys the old one, or
  // it would refer to a destroyed icon in between. Both sizes share one handle, so there is one
  // icon to own.
  desk::SendMessage(hwnd, desk::WM_SETICON, desk::ICON_BIG, lParam);
  desk::SendMessage(hwnd, desk::WM_SETICON, desk::ICON_SMALL, lParam);
  // The window shows the new icon now; the one it replaces, if it was ours, goes.
  window->adoptIcon(handle);
  return true;
}

}  // namespace zrk::plugin
