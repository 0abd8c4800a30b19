/*
 * Keeps the process-wide driver behind a mutex and hands out shared pointers, so a caller's driver
 * outlives its replacement.
 */
#include "desk/window/display_driver.h"

#include <atomic>
#include <mutex>

namespace desk::display {

namespace {
std::mutex driverMutex;
std::shared_ptr<Driver>& current() {
  // Never deleted, so it stays usable during static destruction at exit.
  static auto* d = new std::shared_ptr<Driver>(std::make_shared<NullDriver>());
  return *d;
}
std::atomic<bool> displayDriver{false};
}  // namespace

void setDriver(std::shared_ptr<Driver> next) {
  std::lock_guard lock(driverMutex);
  displayDriver = next != nullptr;
  current() = next ? std::move(next) : std::make_shared<NullDriver>();
}

std::shared_ptr<Driver> driver() {
  std::lock_guard lock(driverMutex);
  return current();
}

bool driving() { return displayDriver.load(std::memory_order_relaxed); }

}  // namespace desk::display
