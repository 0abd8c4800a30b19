/*
 * Delays an action until triggers pause: with a positive delay, a new trigger clears the pending
 * timer and starts the wait again, so the latest action runs.
 */
#include "zrkwebview/util/debouncer.h"

#include "zrkwebview/util/timers.h"

namespace zrk {

Debouncer& Debouncer::operator=(const Debouncer& other) {
  if (this != &other) {
    delay_ = other.delay_;
    action_ = other.action_;
  }
  return *this;
}

// The pending callback holds `this`, so its timer must be cleared before the object goes.
Debouncer::~Debouncer() { cancel(); }

void Debouncer::trigger(std::function<void()> action) {
  if (!action) action = action_;
  if (!action) return;
  if (delay_ <= 0) return;  // 0 (or a negative delay) disables the debouncer
  if (timer_ != 0) clearTimer(timer_);
  timer_ = 0;
  timer_ = setTimer(static_cast<uint32_t>(delay_), [this, action = std::move(action)] {
    // Reset before the action runs, so an action that triggers again does not clear the timer that
    // has just fired.
    timer_ = 0;
    action();
  }, false);
}

void Debouncer::cancel() {
  if (timer_ != 0) {
    clearTimer(timer_);
    timer_ = 0;
  }
}

}  // namespace zrk
