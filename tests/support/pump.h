// Waiting on the UI thread without blocking it: the calling thread serves its messages (sends,
// posts, paints, due timers) round after round until a condition holds or a time limit passes.
// The limit is wall-clock time, so a test that steps the desk clock still has its waits bounded.
#pragma once

#include <chrono>
#include <functional>
#include <thread>

#include "desk/window/message.h"

namespace pel::test {

using namespace std::chrono_literals;

// Serves every message the calling thread's queue holds now.
inline void drainMessages() {
  desk::MSG msg;
  while (desk::PeekMessage(&msg, nullptr, 0, 0, desk::PM_REMOVE)) {
    desk::TranslateMessage(&msg);
    desk::DispatchMessage(&msg);
  }
}

// Serves the thread's messages until `done` holds, sleeping `nap` between rounds; false when
// `limit` ran out first.
inline bool pumpUntil(const std::function<bool()>& done, std::chrono::milliseconds limit,
                      std::chrono::microseconds nap = 1ms) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    drainMessages();
    std::this_thread::sleep_for(nap);
  }
  return true;
}

// The same, but between rounds the thread waits on its own queue (at most 5 ms by the desk
// clock) rather than sleeping, so a message that comes meanwhile is served at once.
inline bool pumpUntilWoken(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    drainMessages();
    if (done()) break;
    desk::MsgWaitForMultipleObjects(0, nullptr, false, 5, desk::QS_ALLINPUT);
  }
  return true;
}

// Pumps for `span` with nothing to wait for: lets anything that would wrongly arrive arrive.
inline void pumpFor(std::chrono::milliseconds span) {
  pumpUntil([] { return false; }, span);
}

}  // namespace pel::test
