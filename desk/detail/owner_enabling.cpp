/*
 * Enables or disables windows through a replaceable function held in one mutex-guarded slot, or
 * through EnableWindow while the slot is null.
 */
#include "desk/detail/owner_enabling.h"

#include <memory>
#include <mutex>

#include "desk/window/window.h"

namespace desk::detail {

namespace {

std::mutex& enablerMutex() {
  static std::mutex m;
  return m;
}

std::shared_ptr<OwnerEnabler>& enablerSlot() {
  static std::shared_ptr<OwnerEnabler> slot;
  return slot;
}

}  // namespace

bool setOwnerEnabled(HWND hwnd, bool enabled) {
  std::shared_ptr<OwnerEnabler> enabler;
  {
    std::lock_guard<std::mutex> lock(enablerMutex());
    // The copy keeps the replacement alive while it runs unlocked, so it may call setOwnerEnabler
    // itself.
    enabler = enablerSlot();
  }
  if (enabler) return (*enabler)(hwnd, enabled);
  return EnableWindow(hwnd, enabled ? 1 : 0) != 0;
}

void setOwnerEnabler(OwnerEnabler enabler) {
  std::lock_guard<std::mutex> lock(enablerMutex());
  // An empty function is stored as null, which setOwnerEnabled tests.
  enablerSlot() = enabler ? std::make_shared<OwnerEnabler>(std::move(enabler)) : nullptr;
}

}  // namespace desk::detail
