/*
 * Keeps per-window attributes (frame values, margins, capture affinity, flashing, taskbar
 * progress) in one process-wide store behind functions shaped like the Windows API. A setter
 * checks its arguments first, then takes the store's mutex and records the value under the
 * window's handle. Changes to frame values, progress and flashing are then passed to the display
 * driver, after the mutex is released. Readers take the same mutex and give defaults for a window
 * with no entry. Entries stay until forgetWindowAttributes drops them.
 */
#include "desk/window/attributes.h"

#include <atomic>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>

#include "desk/window/thread.h"
#include "desk/detail/window_internals.h"
#include "desk/window/display_driver.h"

namespace desk {

namespace {

struct Store {
  std::mutex mutex;
  std::map<HWND, WindowAttributes> windows;
  // Guarded by the mutex like the map. Null means that no failures are injected.
  std::shared_ptr<AttributeFaults> faults;  // none in the program

  // Runs with the mutex held, so a faults object must not call back into this API: the mutex is
  // not recursive.
  HRESULT dwmResult() const { return faults ? faults->dwmResult() : S_OK; }
};

Store& store() {
  // Never deleted, so calls made during static destruction still find a live store.
  static Store* s = new Store();
  return *s;
}

// What the window's frame and taskbar button show changed (dark mode, attention, progress): the
// display driver is told, as of its other decorations. Called without the store's lock.
void shownAttributesChanged(HWND hwnd) {
  detail::emitChanged(hwnd, [](display::Driver& d, const WindowEvent& e) { d.decorationsChanged(*e.state); });
}

bool isWindow(HWND hwnd) {
  return IsWindow(hwnd) != 0;
}

bool knownAttribute(DWORD a) {
  switch (a) {
    case DWMWA_NCRENDERING_POLICY:
    case DWMWA_USE_IMMERSIVE_DARK_MODE_OLD:
    case DWMWA_USE_IMMERSIVE_DARK_MODE:
    case DWMWA_WINDOW_CORNER_PREFERENCE:
    case DWMWA_BORDER_COLOR:
    case DWMWA_CAPTION_COLOR:
    case DWMWA_TEXT_COLOR:
    case DWMWA_SYSTEMBACKDROP_TYPE: return true;
    default: return false;
  }
}

// Holds nothing but its reference count. Progress lives in the store, so separate instances act on
// the same window's progress.
class TaskbarList final : public ITaskbarList3 {
 public:
  HRESULT HrInit() override { return S_OK; }

  HRESULT SetProgressValue(HWND hwnd, uint64_t completed, uint64_t total) override {
    if (!isWindow(hwnd)) return E_HANDLE;
    if (total == 0) return E_INVALIDARG;
    Store& s = store();
    std::unique_lock<std::mutex> lock(s.mutex);
    WindowAttributes& w = s.windows[hwnd];
    // A value sent while no progress shows also turns the normal state on. From there, 150 of 100
    // logs "state 2", then "value 100/100". Other states, such as paused or error, are kept.
    if (w.progressState == TBPF_NOPROGRESS) {
      w.progressState = TBPF_NORMAL;
      w.progressLog.push_back("state 2");
    }
    w.progressCompleted = completed > total ? total : completed;
    w.progressTotal = total;
    w.progressLog.push_back("value " + std::to_string(w.progressCompleted) + "/" +
                            std::to_string(total));
    lock.unlock();
    shownAttributesChanged(hwnd);
    return S_OK;
  }

  HRESULT SetProgressState(HWND hwnd, TBPFLAG state) override {
    if (!isWindow(hwnd)) return E_HANDLE;
    // Compared as whole values, so two flags combined are refused.
    if (state != TBPF_NOPROGRESS && state != TBPF_INDETERMINATE && state != TBPF_NORMAL &&
        state != TBPF_ERROR && state != TBPF_PAUSED) {
      return E_INVALIDARG;
    }
    Store& s = store();
    std::unique_lock<std::mutex> lock(s.mutex);
    WindowAttributes& w = s.windows[hwnd];
    w.progressState = state;
    if (state == TBPF_NOPROGRESS) w.progressCompleted = w.progressTotal = 0;
    w.progressLog.push_back("state " + std::to_string(static_cast<int>(state)));
    lock.unlock();
    shownAttributesChanged(hwnd);
    return S_OK;
  }

  uint32_t AddRef() override { return ++references_; }
  uint32_t Release() override {
    // The count is kept in a local because the member is gone once the object deletes itself.
    const uint32_t left = --references_;
    if (left == 0) delete this;
    return left;
  }

 private:
  // Starts at one: the reference CoCreateInstance hands to its caller.
  std::atomic<uint32_t> references_{1};
};

}  // namespace

bool operator==(const GUID& a, const GUID& b) {
  return a.data1 == b.data1 && a.data2 == b.data2 && a.data3 == b.data3 &&
         std::memcmp(a.data4, b.data4, 8) == 0;
}

HRESULT DwmSetWindowAttribute(HWND hwnd, DWORD attribute, const void* value, DWORD size) {
  if (!isWindow(hwnd)) return E_HANDLE;
  // Values are stored as 32 bits, hence the fixed size of 4.
  if (!knownAttribute(attribute) || value == nullptr || size != 4) return E_INVALIDARG;
  Store& s = store();
  std::unique_lock<std::mutex> lock(s.mutex);
  if (const HRESULT r = s.dwmResult(); r != S_OK) return r;
  uint32_t v;
  std::memcpy(&v, value, 4);
  // Keyed by the number given, so dark mode set under the OLD attribute reads back only under that
  // one.
  s.windows[hwnd].dwm[attribute] = v;
  lock.unlock();
  shownAttributesChanged(hwnd);
  return S_OK;
}

HRESULT DwmGetWindowAttribute(HWND hwnd, DWORD attribute, void* value, DWORD size) {
  if (!isWindow(hwnd)) return E_HANDLE;
  if (!knownAttribute(attribute) || value == nullptr || size != 4) return E_INVALIDARG;
  Store& s = store();
  std::lock_guard<std::mutex> lock(s.mutex);
  if (const HRESULT r = s.dwmResult(); r != S_OK) return r;
  uint32_t v = 0;
  // Looked up with find, so reading adds no entry; an attribute never set reads as 0.
  auto w = s.windows.find(hwnd);
  if (w != s.windows.end()) {
    auto a = w->second.dwm.find(attribute);
    if (a != w->second.dwm.end()) v = a->second;
  }
  std::memcpy(value, &v, 4);
  return S_OK;
}

HRESULT DwmExtendFrameIntoClientArea(HWND hwnd, const MARGINS* margins) {
  if (!isWindow(hwnd)) return E_HANDLE;
  if (margins == nullptr) return E_INVALIDARG;
  Store& s = store();
  std::lock_guard<std::mutex> lock(s.mutex);
  if (const HRESULT r = s.dwmResult(); r != S_OK) return r;
  s.windows[hwnd].frameMargins = *margins;
  return S_OK;
}

BOOL SetWindowDisplayAffinity(HWND hwnd, DWORD affinity) {
  if (!isWindow(hwnd)) {
    SetLastError(ERROR_INVALID_HANDLE);
    return 0;
  }
  if (affinity != WDA_NONE && affinity != WDA_MONITOR && affinity != WDA_EXCLUDEFROMCAPTURE) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  Store& s = store();
  std::lock_guard<std::mutex> lock(s.mutex);
  s.windows[hwnd].affinity = affinity;
  return 1;
}

BOOL GetWindowDisplayAffinity(HWND hwnd, DWORD* affinity) {
  if (!isWindow(hwnd) || affinity == nullptr) {
    // A null pointer takes precedence: with a bad handle as well, the error is still
    // ERROR_INVALID_PARAMETER.
    SetLastError(affinity ? ERROR_INVALID_HANDLE : ERROR_INVALID_PARAMETER);
    return 0;
  }
  Store& s = store();
  std::lock_guard<std::mutex> lock(s.mutex);
  auto w = s.windows.find(hwnd);
  *affinity = w == s.windows.end() ? WDA_NONE : w->second.affinity;
  return 1;
}

BOOL FlashWindowEx(const FLASHWINFO* info) {
  if (info == nullptr || info->cbSize != sizeof(FLASHWINFO)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  if (!isWindow(info->hwnd)) {
    SetLastError(ERROR_INVALID_HANDLE);
    return 0;
  }
  Store& s = store();
  std::unique_lock<std::mutex> lock(s.mutex);
  WindowAttributes& w = s.windows[info->hwnd];
  // Read before the update, since the result reports the earlier state. On a fresh window, start,
  // start, stop, stop return 0, 1, 1, 0, and flashCalls ends at 4.
  const bool wasFlashing = w.flash.has_value();
  if (info->dwFlags == FLASHW_STOP) {
    w.flash.reset();
  } else {
    w.flash = Flash{info->dwFlags, info->uCount, info->dwTimeout};
  }
  ++w.flashCalls;
  lock.unlock();
  shownAttributesChanged(info->hwnd);
  return wasFlashing ? 1 : 0;
}

HRESULT CoCreateInstance(const CLSID& clsid, void*, DWORD, const IID& iid, void** object) {
  if (object == nullptr) return E_POINTER;
  *object = nullptr;
  if (!(clsid == CLSID_TaskbarList)) return REGDB_E_CLASSNOTREG;
  if (!(iid == IID_ITaskbarList3)) return E_NOINTERFACE;
  {
    Store& s = store();
    std::lock_guard<std::mutex> lock(s.mutex);
    if (s.faults && !s.faults->taskbarAvailable()) return REGDB_E_CLASSNOTREG;
  }
  *object = static_cast<ITaskbarList3*>(new TaskbarList());
  return S_OK;
}

// Returns a copy, so the caller can read it without the lock while other threads change the entry.
WindowAttributes windowAttributes(HWND hwnd) {
  Store& s = store();
  std::lock_guard<std::mutex> lock(s.mutex);
  auto w = s.windows.find(hwnd);
  return w == s.windows.end() ? WindowAttributes{} : w->second;
}

// Doesn't require a live window, so it also works after destruction. Without it, a new window
// given the same handle value would inherit the old attributes.
void forgetWindowAttributes(HWND hwnd) {
  Store& s = store();
  std::lock_guard<std::mutex> lock(s.mutex);
  s.windows.erase(hwnd);
}

void setAttributeFaults(std::shared_ptr<AttributeFaults> faults) {
  Store& s = store();
  std::lock_guard<std::mutex> lock(s.mutex);
  // Null turns the faults off. If this drops the last reference to the previous object, its
  // destructor runs under the lock.
  s.faults = std::move(faults);
}

}  // namespace desk
