/*
 * Runs one-shot and repeating timers on a hidden window, hands calls over to the UI thread and
 * registers the framework's window messages. A start goes through startTimer and onUiThread to
 * addTimer, which records the callback and arms the window's timer; WM_TIMER then comes back
 * through timerWindowProc to onTimer, which looks the callback up and runs it. The shared
 * TimerState has no lock, so new code that touches it must go through onUiThread too.
 * performSelector is separate: it passes a Handoff through the main window to runPerformSelector.
 */
#include "zrkwebview/util/timers.h"

#include <algorithm>
#include <cstdlib>
#include <exception>
#include <list>
#include <map>

#include "desk/window/gdi.h"
#include "desk/window/message.h"
#include "desk/window/thread.h"
#include "desk/window/window.h"
#include "libdispatch/src/dispatch.h"
#include "vesk/log.h"
#include "zrkwebview/app/app.h"

namespace zrk {

namespace {

constexpr uint32_t kFirstTimerId = 6000;
constexpr uint32_t kTimerIdCount = 1000;
const char16_t kTimerClassName[] = u"__TimerWindow";

struct TimerEntry {
  bool repeat = false;
  uint32_t id = 0;
  TimerCallback callback;
};

// Touched only on the UI thread.
struct TimerState {
  desk::HWND window = nullptr;
  // Holds the ids of the entries in `timers`, across windows; whatever adds or erases an entry
  // there must do the same here, or an id stays taken for good or is given out twice.
  std::list<uint32_t> idsInUse;
  std::map<desk::HWND, std::map<uint32_t, TimerEntry>> timers;
};

TimerState& timerState() {
  static TimerState state;
  return state;
}

bool idInUse(const TimerState& s, uint32_t id) {
  return std::find(s.idsInUse.begin(), s.idsInUse.end(), id) != s.idsInUse.end();
}

void forgetId(TimerState& s, uint32_t id) {
  auto it = std::find(s.idsInUse.begin(), s.idsInUse.end(), id);
  if (it != s.idsInUse.end()) s.idsInUse.erase(it);
}

// Exceptions end here, because the caller is a window procedure and they would otherwise unwind
// into the message loop.
void runCallback(const TimerCallback& callback, uint32_t id) {
  try {
    callback();
  } catch (const std::exception& e) {
    ZRK_LOG_ERROR("timer %u: the callback failed: %s", id, e.what());
  } catch (...) {
    ZRK_LOG_ERROR("timer %u: the callback failed: %s", id, "unknown exception");
  }
}

void onTimer(desk::HWND window, uint32_t id) {
  TimerState& s = timerState();
  auto outer = s.timers.find(window);
  if (outer == s.timers.end()) return;
  auto inner = outer->second.find(id);
  if (inner == outer->second.end()) return;  // stopped while its WM_TIMER was queued
  const bool repeat = inner->second.repeat;
  // A copy, since the callback may clear its own timer, which erases the map entry while the
  // callback is still running.
  TimerCallback callback = inner->second.callback;
  // A window timer keeps firing until it is killed, so a one-shot is stopped and forgotten before
  // its callback runs. The id is then free again: a timer started inside the callback may receive
  // the same one.
  if (!repeat) {
    desk::KillTimer(window, id);
    outer->second.erase(inner);
    forgetId(s, id);
  }
  runCallback(callback, id);
}

desk::LRESULT timerWindowProc(desk::HWND hwnd, desk::UINT message, desk::WPARAM wParam,
                              desk::LPARAM lParam) {
  if (message == desk::WM_TIMER) {
    onTimer(hwnd, static_cast<uint32_t>(wParam));
    return 0;
  }
  return desk::DefWindowProc(hwnd, message, wParam, lParam);
}

desk::HWND createTimerWindow() {
  desk::WNDCLASSEX existing;
  // The class outlives a single timer window, so a replacement window finds it registered and
  // skips this block. If the extended registration fails, the same values are tried through the
  // plain one.
  if (!desk::GetClassInfoEx(nullptr, kTimerClassName, &existing)) {
    desk::WNDCLASSEX wc;
    wc.style = desk::CS_VREDRAW | desk::CS_HREDRAW;
    wc.lpfnWndProc = timerWindowProc;
    wc.hbrBackground = reinterpret_cast<desk::HBRUSH>(desk::GetStockObject(desk::BLACK_BRUSH));
    wc.lpszMenuName = u"__Timer";
    wc.lpszClassName = kTimerClassName;
    if (!desk::RegisterClassEx(&wc)) {
      desk::WNDCLASS plain;
      plain.style = wc.style;
      plain.lpfnWndProc = wc.lpfnWndProc;
      plain.hbrBackground = wc.hbrBackground;
      plain.lpszMenuName = wc.lpszMenuName;
      plain.lpszClassName = wc.lpszClassName;
      if (!desk::RegisterClass(&plain)) return nullptr;
    }
  }
  desk::HWND hwnd = desk::CreateWindowEx(0, kTimerClassName, u"", 0, desk::CW_USEDEFAULT, 0,
                                         desk::CW_USEDEFAULT, 0, nullptr, nullptr, nullptr,
                                         nullptr);
  if (hwnd) desk::UpdateWindow(hwnd);
  return hwnd;
}

// The timer window of the calling (UI) thread, made when there is none. A window that has gone
// (its thread ended, or another thread became the UI thread) is replaced, and its timers with it.
desk::HWND ensureTimerWindow() {
  TimerState& s = timerState();
  // A window's messages go to the thread that created it, so a live window of another thread is of
  // no use here.
  if (s.window && desk::IsWindow(s.window) &&
      desk::GetWindowThreadProcessId(s.window, nullptr) == desk::GetCurrentThreadId())
    return s.window;
  if (s.window) {
    auto old = s.timers.find(s.window);
    if (old != s.timers.end()) {
      // The ids go back before the entries are erased; the callbacks of these timers are destroyed
      // without running.
      for (const auto& [id, entry] : old->second) forgetId(s, id);
      s.timers.erase(old);
    }
    s.window = nullptr;
  }
  s.window = createTimerWindow();
  return s.window;
}

uint32_t chooseId(const TimerState& s) {
  // This check is what lets the scan below end: with fewer than 1000 ids taken, one in 6000 to
  // 6999 must be free.
  if (s.idsInUse.size() >= kTimerIdCount) return 0;
  uint32_t id = kFirstTimerId;
  // Random picks first; a long run of taken ids ends in a scan, which always finds a free one.
  for (int tries = 0; idInUse(s, id); ++tries) {
    if (tries >= 64) {
      for (id = kFirstTimerId; idInUse(s, id); ++id) {
      }
      break;
    }
    // Maps any random value into the id range: 1234 gives 234 + 6000 = 6234. After 64 such picks
    // have all been taken, the scan starts.
    id = static_cast<uint32_t>(std::rand()) % kTimerIdCount + kFirstTimerId;
  }
  return id;
}

uint32_t addTimer(desk::HWND window, uint32_t ms, TimerCallback callback, bool repeat) {
  if (!desk::IsWindow(window)) return 0;
  TimerState& s = timerState();
  const uint32_t id = chooseId(s);
  if (id == 0) {
    ZRK_LOG_ERROR("%s", "no timer started: all 1000 timer ids are in use");
    return 0;
  }
  s.idsInUse.push_back(id);
  // The entry is stored before the timer is armed, so onTimer can find it at the first WM_TIMER.
  s.timers[window][id] = TimerEntry{repeat, id, std::move(callback)};
  desk::SetTimer(window, id, ms, nullptr);
  return id;
}

void removeTimer(desk::HWND window, uint32_t id) {
  TimerState& s = timerState();
  if (window) desk::KillTimer(window, id);
  auto outer = s.timers.find(window);
  if (outer == s.timers.end()) return;
  auto inner = outer->second.find(id);
  if (inner == outer->second.end()) return;
  // The callback is moved out and destroyed on return, after the map and the id list agree again;
  // destroying what it captured may run code that calls back into the timers.
  TimerCallback released = std::move(inner->second.callback);
  outer->second.erase(inner);
  forgetId(s, id);
}

// Runs `work` on the UI thread and waits for it: at once on the UI thread, otherwise through the
// main dispatch queue. False when the UI thread cannot be reached.
bool onUiThread(const char* what, const std::function<void()>& work) {
  // The direct call is needed, not just quicker: a synchronous dispatch to the main queue from its
  // own thread would wait for itself.
  if (isMainThread()) {
    work();
    return true;
  }
  dispatch_queue_t main = dispatch_get_main_queue();
  if (main == nullptr) {
    ZRK_LOG_ERROR("%s from another thread without a main dispatch queue: ignored", what);
    return false;
  }
  // Set by the block after the work is done, so it stays false when the queue discards the block.
  // Capturing it by reference works because dispatch_sync does not return before the block has
  // finished.
  bool ran = false;
  try {
    dispatch_sync(main, [&] {
      work();
      ran = true;
    });
  } catch (const std::exception& e) {
    ZRK_LOG_ERROR("%s could not reach the UI thread: %s", what, e.what());
    return false;
  } catch (...) {
    ZRK_LOG_ERROR("%s could not reach the UI thread: %s", what, "unknown exception");
    return false;
  }
  if (!ran) ZRK_LOG_ERROR("%s could not reach the UI thread: %s", what, "the work was dropped");
  return ran;
}

// `id` is written on the UI thread while the caller waits, and remains 0 on any failure along the
// way. The callback can be moved from inside the block for the same reason.
uint32_t startTimer(uint32_t ms, TimerCallback callback, bool repeat) {
  uint32_t id = 0;
  onUiThread(repeat ? "setInterval" : "setTimeout", [&] {
    desk::HWND window = ensureTimerWindow();
    if (window) id = addTimer(window, ms, std::move(callback), repeat);
  });
  return id;
}

struct Handoff {
  std::shared_ptr<Selector> function;
  bool owned = false;  // posted: the receiver deletes it
};

desk::UINT registered(const char* name) { return desk::RegisterWindowMessage(name); }
desk::UINT registered(const char16_t* name) { return desk::RegisterWindowMessage(name); }

}  // namespace

uint32_t setTimeout(uint32_t ms, TimerCallback callback) {
  return startTimer(ms, std::move(callback), false);
}

uint32_t setInterval(uint32_t ms, TimerCallback callback) {
  return startTimer(ms, std::move(callback), true);
}

uint32_t setTimer(uint32_t ms, TimerCallback callback, bool repeat) {
  return repeat ? setInterval(ms, std::move(callback)) : setTimeout(ms, std::move(callback));
}

void clearTimer(uint32_t id) {
  // The window is read inside the block, so that this too happens on the UI thread. If no timer
  // window exists, the lookup finds nothing and the call has no effect.
  onUiThread("clearTimer", [&] { removeTimer(timerState().window, id); });
}

bool isMainThread() { return desk::GetCurrentThreadId() == desk::uiThreadId(); }

void performSelector(std::shared_ptr<Selector> function, bool wait, desk::WPARAM argument) {
  auto window = App::instance()->mainWindow();
  if (!window) return;
  desk::HWND hwnd = window->nativeHandle();
  if (!desk::IsWindow(hwnd)) return;
  if (wait) {
    // This one can live on the stack, because SendMessage returns after the receiver is done with
    // it; `owned` is false so that the receiver does not delete it.
    Handoff handoff{std::move(function), false};
    desk::SendMessage(hwnd, wmPerformSelector(), argument, reinterpret_cast<desk::LPARAM>(&handoff));
    return;
  }
  auto* handoff = new Handoff{std::move(function), true};
  if (!desk::PostMessage(hwnd, wmPerformSelector(), argument,
                         reinterpret_cast<desk::LPARAM>(handoff))) {
    // A message that was not posted has no receiver to delete the hand-off, so ownership stays
    // here.
    ZRK_LOG_ERROR("%s", "performSelector: the hand-off could not be posted");
    delete handoff;
  }
}

desk::LRESULT runPerformSelector(desk::WPARAM wParam, desk::LPARAM lParam) {
  if (lParam == 0) return 0;
  auto* handoff = reinterpret_cast<Handoff*>(lParam);
  // Taking a share of the function first lets the hand-off be deleted before the call, so it is
  // released even if the function throws.
  std::shared_ptr<Selector> function = handoff->function;
  if (handoff->owned) delete handoff;
  if (function && *function) {
    try {
      (*function)(wParam);
    } catch (const std::exception& e) {
      ZRK_LOG_ERROR("performSelector: the call failed: %s", e.what());
    } catch (...) {
      ZRK_LOG_ERROR("performSelector: the call failed: %s", "unknown exception");
    }
  }
  return 0;
}

// In this and the following functions the static registers the name on the first call and keeps
// the number, so they also work when called from another initializer before messagesRegistered
// runs.
desk::UINT wmAlertAlternate() {
  static const desk::UINT n = registered("uWM_ALERT_ALTERNATE");
  return n;
}
desk::UINT wmBroadcastChannel() {
  static const desk::UINT n = registered("uWM_BROADCAST_CHANNEL");
  return n;
}
desk::UINT wmBroadcastCommand() {
  static const desk::UINT n = registered("uWM_BROADCAST_COMMAND");
  return n;
}
desk::UINT wmAddDialog() {
  static const desk::UINT n = registered(u"uWM_ADD_DIALOG");
  return n;
}
desk::UINT wmRemoveDialog() {
  static const desk::UINT n = registered(u"uWM_REMOVE_DIALOG");
  return n;
}
desk::UINT wmPerformSelector() {
  static const desk::UINT n = registered(u"wWM_PERFORMSELECTOR");
  return n;
}
desk::UINT wmTray() {
  static const desk::UINT n = registered(u"uWM_TRAY");
  return n;
}

namespace {
// Registered at load, before main.
[[maybe_unused]] const bool messagesRegistered = [] {
  wmAlertAlternate();
  wmBroadcastChannel();
  wmBroadcastCommand();
  wmAddDialog();
  wmRemoveDialog();
  wmPerformSelector();
  wmTray();
  return true;
}();
}  // namespace

}  // namespace zrk
