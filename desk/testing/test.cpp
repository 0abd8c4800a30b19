/*
 * Drives windows from a test and reads back what happened to them. reset comes first: it registers
 * the recorder, clears what the last test left and installs a virtual clock at 0, without which
 * advance only reports a failure. Input helpers inject events, pump and advance let the calling
 * thread handle messages and due timers, and snapshot and spy then read what the recorder
 * collected. The recorder and the clock live in one process-wide Controller. Virtual time moves
 * only through the clock, while the guards against a stuck thread count real time.
 */
#include "desk/testing/test.h"

#include "desk/services/system_dialogs.h"

#include "desk/window/dialog.h"
#include "desk/window/dialog_message.h"
#include "desk/window/dragdrop.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <mutex>
#include <thread>

#include "desk/detail/display_model.h"
#include "desk/detail/queue.h"
#include "desk/detail/window_internals.h"
#include "desk/window/message.h"
#include "desk/window/thread.h"

namespace desk::test {
namespace {

// Keeps the messages, the latest state of each window and the z-order as the window layer reports
// them. Its own mutex guards all of these; snapshot, spy and clearSpy take the same lock.
class Recorder final : public WindowObserver {
 public:
  void onWindowEvent(const WindowEvent& e) override {
    std::lock_guard<std::mutex> guard(mutex);
    switch (e.kind) {
      case WindowEvent::Kind::Message:
        spy.push_back(SpyRecord{e.hwnd, e.message, e.wParam, e.lParam, e.sent, e.threadId});
        break;
      case WindowEvent::Kind::Created:
      case WindowEvent::Kind::Changed:
        // An event without a state leaves the earlier one in place. With a state, the window
        // counts as alive again, which matters when a handle is used anew after a destruction.
        if (e.state) {
          states[e.hwnd] = e.state;
          destroyed.erase(e.hwnd);
        }
        break;
      case WindowEvent::Kind::Destroyed:
        // The last state stays on record, so snapshot still answers for a destroyed window, with
        // its destroyed flag set.
        if (e.state) states[e.hwnd] = e.state;
        destroyed[e.hwnd] = true;
        break;
      case WindowEvent::Kind::ZOrder: order = e.zOrder; break;
      case WindowEvent::Kind::Input: break;
    }
  }
  void clear() {
    std::lock_guard<std::mutex> guard(mutex);
    spy.clear();
    states.clear();
    destroyed.clear();
    order.clear();
  }
  std::mutex mutex;
  std::vector<SpyRecord> spy;
  std::map<HWND, std::shared_ptr<const WindowSnapshot>> states;
  std::map<HWND, bool> destroyed;
  std::vector<HWND> order;
};

// The mutex guards clock and observing; recorder has a lock of its own.
struct Controller {
  std::mutex mutex;
  std::shared_ptr<VirtualClock> clock;
  Recorder recorder;
  bool observing = false;
};

// Never deleted, so the recorder registered as an observer stays valid while the process exits.
Controller& controller() {
  static Controller* c = new Controller;
  return *c;
}

uint64_t realMs() {
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                   std::chrono::steady_clock::now().time_since_epoch())
                                   .count());
}

// Only prints; it neither throws nor stops the test, so callers must return by themselves.
void fail(const std::string& what) {
  const std::string report = what + "\n" + threadReport();
  std::fprintf(stderr, "desk::test: %s\n", report.c_str());
}

// Lets other threads take the timers that are due and handle them, waiting in real time up to
// the guard; threads that stopped retrieving messages are left alone.
void letOthersCatchUp() {
  DWORD self = GetCurrentThreadId();
  uint64_t start = realMs();
  // The list is taken once, so timers falling due during the wait are not waited for. A thread
  // with two due timers is listed twice, which only repeats a check.
  std::vector<DWORD> threads;
  uint64_t now = GetTickCount64();
  for (const detail::TimerInfo& t : detail::timers())
    if (t.threadId != self && t.due <= now) threads.push_back(t.threadId);
  for (;;) {
    bool pending = false;
    for (DWORD thread : threads) {
      if (detail::threadHung(thread) || detail::threadIdle(thread)) continue;
      pending = true;
    }
    if (!pending) return;
    if (realMs() - start > 5000) {
      fail("advance: another thread did not handle its due timers");
      return;
    }
    std::this_thread::sleep_for(std::chrono::microseconds(100));
  }
}

}  // namespace

void reset() {
  Controller& c = controller();
  {
    std::lock_guard<std::mutex> guard(c.mutex);
    // Registered once per process: a second registration would record every message twice.
    if (!c.observing) {
      addWindowObserver(&c.recorder);
      c.observing = true;
    }
  }
  // The calling thread's windows go the ordinary way, owners and parents first.
  DWORD self = GetCurrentThreadId();
  // Destroying windows runs their procedures, which may open new ones; up to four rounds catch
  // those. Handles are collected under the lock and destroyed after it is released, as the
  // procedures may call back into the window layer.
  for (int round = 0; round < 4; ++round) {
    std::vector<HWND> mine;
    {
      detail::Globals& g = detail::globals();
      std::lock_guard<std::mutex> guard(g.m);
      for (auto& [id, w] : g.windows)
        if (w->thread == self && !w->parent) mine.push_back(w->hwnd);
    }
    if (mine.empty()) break;
    for (HWND h : mine) DestroyWindow(h);
  }
  detail::resetWindows();
  setDialogScript(nullptr);
  resetSystemDialogs();
  for (const detail::TimerInfo& t : detail::timers())
    if (t.threadId == self && !t.hwnd) detail::killTimer(self, nullptr, t.id);
  // What is still queued is dropped without being dispatched, so that neither an old message nor a
  // WM_QUIT reaches the next test's pump.
  MSG m;
  while (PeekMessage(&m, nullptr, 0, 0, PM_REMOVE)) {
  }
  // Each reset makes a new clock, so a pointer got from clock() before it no longer moves the time
  // in use.
  std::shared_ptr<VirtualClock> clock = std::make_shared<VirtualClock>(0);
  setClock(clock);
  {
    std::lock_guard<std::mutex> guard(c.mutex);
    c.clock = clock;
  }
  detail::setMenuChooser(nullptr);
  detail::resetKeys();
  detail::setHungLimitMs(5000);
  setMessageQuota(kDefaultMessageQuota);
  detail::resetNotifyIconArea();
  // Cleared last, because the destruction above is itself recorded.
  c.recorder.clear();
}

// Null until the first reset.
std::shared_ptr<VirtualClock> clock() {
  std::lock_guard<std::mutex> guard(controller().mutex);
  return controller().clock;
}

std::vector<HMONITOR> setMonitors(const std::vector<MonitorSpec>& list) {
  return detail::replaceMonitors(list);
}

std::vector<HMONITOR> monitors() {
  detail::Globals& g = detail::globals();
  std::lock_guard<std::mutex> guard(g.m);
  std::vector<HMONITOR> out;
  for (const detail::Monitor& m : g.monitors) out.push_back(detail::monitorHandle(m));
  return out;
}

// The lock is released before the windows are refreshed. A handle that matches no monitor changes
// no DPI, but the refresh still runs.
void setMonitorDpi(HMONITOR monitor, UINT dpi) {
  {
    detail::Globals& g = detail::globals();
    std::lock_guard<std::mutex> guard(g.m);
    for (detail::Monitor& m : g.monitors)
      if (detail::monitorHandle(m) == monitor) m.dpi = dpi;
  }
  detail::refreshWindowDpi();
}

// Unlike setMonitorDpi, this does not refresh the windows.
void setSystemDpi(UINT dpi) {
  detail::Globals& g = detail::globals();
  std::lock_guard<std::mutex> guard(g.m);
  g.systemDpi = dpi;
}

void setPerMonitorDpiAvailable(bool available) {
  detail::Globals& g = detail::globals();
  std::lock_guard<std::mutex> guard(g.m);
  g.perMonitorOff = !available;
}

// Handles what is queued for the calling thread and returns the count, including messages a dialog
// took but not WM_QUIT.
int pump() {
  int handled = 0;
  MSG m;
  while (PeekMessage(&m, nullptr, 0, 0, PM_REMOVE)) {
    // The quit is posted again with its exit code for whoever pumps next; without the break this
    // loop would keep taking its own post.
    if (m.message == WM_QUIT) {
      PostQuitMessage(static_cast<int>(m.wParam));
      break;
    }
    // Dialogs made by the dialog manager get their keyboard interface, as in the program's loop.
    bool taken = false;
    for (HWND dialog : detail::threadDialogs()) {
      if (IsDialogMessage(dialog, &m)) {
        taken = true;
        break;
      }
    }
    if (!taken) {
      TranslateMessage(&m);
      DispatchMessage(&m);
    }
    ++handled;
  }
  return handled;
}

// Moves the clock from one due time to the next, so that each timer is handled at its own time.
// With a timer due every 30 ms, advance(100) from 0 stops at 30, 60 and 90, then moves the last 10
// to reach 100.
void advance(uint64_t ms) {
  std::shared_ptr<VirtualClock> vc = clock();
  if (!vc) {
    fail("advance: no virtual clock (call reset first)");
    return;
  }
  uint64_t target = vc->now() + ms;
  for (;;) {
    pump();
    letOthersCatchUp();
    pump();
    uint64_t next = Clock::kNever;
    for (const detail::TimerInfo& t : detail::timers()) next = std::min(next, t.due);
    uint64_t now = vc->now();
    if (next <= now) next = now;  // due now: pumped above unless another thread holds it
    if (next > target || next == now) {
      // At the target the loop ends even if another thread still has a due timer.
      if (now >= target) break;
      if (next == now) {
        // A due timer that nobody took (its thread is busy or hung): move on regardless.
        bool own = false;
        for (const detail::TimerInfo& t : detail::timers())
          own = own || (t.due <= now && t.threadId == GetCurrentThreadId());
        // The calling thread's own timer needs only another pump, so the clock stands still.
        if (own) continue;
        uint64_t later = Clock::kNever;
        for (const detail::TimerInfo& t : detail::timers())
          if (t.due > now) later = std::min(later, t.due);
        // Goes to the next later timer or the target, whichever is nearer: at 50 with a stuck
        // timer due at 40, another due at 70 and target 100, it moves by 20. Both are beyond now,
        // so the step is never zero.
        vc->advance(std::min(later, target) - now);
        continue;
      }
      vc->advance(target - now);
      continue;
    }
    vc->advance(next - now);
  }
  pump();
}

// The condition is tested after each pump and before the guard, so it is tried at least once even
// with a guard of 0.
bool pumpUntil(const std::function<bool()>& done, uint64_t guardMs) {
  uint64_t start = realMs();
  for (;;) {
    pump();
    if (done()) return true;
    if (realMs() - start > guardMs) {
      fail("pumpUntil: the condition did not come true within the guard");
      return false;
    }
    // Wait briefly for new input (real time: the virtual clock does not move here).
    MsgWaitForMultipleObjects(0, nullptr, 0, 0, QS_ALLINPUT);
    // The wait above has a timeout of 0, so this sleep is what keeps the loop from spinning.
    std::this_thread::sleep_for(std::chrono::microseconds(100));
  }
}

std::string threadReport() { return detail::describeThreads(); }

void setHungLimit(uint64_t ms) { detail::setHungLimitMs(ms); }

void setMessageQuota(size_t quota) { detail::setPostQuota(quota); }

bool mouseMove(POINT pt) {
  InputEvent e;
  e.kind = InputEvent::Kind::MouseMove;
  e.pt = pt;
  return injectInput(e);
}

bool mouseButton(POINT pt, int button, bool down) {
  InputEvent e;
  e.kind = InputEvent::Kind::MouseButton;
  e.pt = pt;
  e.button = button;
  e.down = down;
  return injectInput(e);
}

// The release is sent even when the press was refused, so no button is left down; keyPress does
// the same for keys.
bool click(POINT pt, int button) {
  bool a = mouseButton(pt, button, true);
  bool b = mouseButton(pt, button, false);
  return a && b;
}

bool ncMouse(POINT pt, int button, bool down, LRESULT hit) {
  InputEvent e;
  e.kind = InputEvent::Kind::MouseButton;
  e.pt = pt;
  e.button = button;
  e.down = down;
  e.forceNonClient = true;
  e.hitTest = hit;
  return injectInput(e);
}

bool key(int vk, bool down) {
  InputEvent e;
  e.kind = InputEvent::Kind::Key;
  e.vk = vk;
  e.down = down;
  return injectInput(e);
}

bool keyPress(int vk) {
  bool a = key(vk, true);
  bool b = key(vk, false);
  return a && b;
}

bool typeText(const std::u16string& text) {
  bool all = true;
  for (char16_t ch : text) {
    InputEvent e;
    e.kind = InputEvent::Kind::Char;
    e.ch = ch;
    // injectInput stands first so that a refusal does not skip the rest: if the "b" of "abc" is
    // refused, "c" is still sent and the result is false.
    all = injectInput(e) && all;
  }
  return all;
}

// The send is synchronous, so area need only live until this returns. Hung windows are passed
// over, and the outcome is not reported.
void settingChange(const char16_t* area) {
  SendMessageTimeout(HWND_BROADCAST, WM_SETTINGCHANGE, 0, reinterpret_cast<LPARAM>(area),
                     SMTO_ABORTIFHUNG, 5000, nullptr);
}

void takeForegroundElsewhere() { detail::foregroundLeftProgram(); }

void setPopupMenuChooser(std::function<UINT_PTR(HMENU, HWND, POINT)> chooser) {
  detail::setMenuChooser(std::move(chooser));
}

std::optional<Snapshot> snapshot(HWND hwnd) {
  Recorder& r = controller().recorder;
  Snapshot out;
  {
    std::lock_guard<std::mutex> guard(r.mutex);
    auto it = r.states.find(hwnd);
    if (it == r.states.end()) return std::nullopt;
    // Copies the recorded state into the base part of out; the fields below are filled separately.
    static_cast<WindowSnapshot&>(out) = *it->second;
    out.destroyed = r.destroyed.count(hwnd) != 0;
    // Position in the last reported order: in {A, B, C}, B gets 1, and a window not listed gets
    // -1.
    auto z = std::find(r.order.begin(), r.order.end(), hwnd);
    out.zIndex = z == r.order.end() ? -1 : static_cast<int>(z - r.order.begin());
  }
  // Timers are read as they are now, not from the record. A null hwnd is left out, since it would
  // match the timers that belong to no window.
  for (const detail::TimerInfo& t : detail::timers())
    if (t.hwnd == hwnd && hwnd) out.timers.push_back(TimerState{t.id, t.interval, t.due, t.hasProc});
  return out;
}

// The desk:: is needed: the bare name would find this function and call itself for ever.
std::vector<HWND> zOrder() { return desk::zOrder(); }

// A null hwnd gives the messages of all windows. The result is a copy, so later messages do not
// change it.
std::vector<SpyRecord> spy(HWND hwnd) {
  Recorder& r = controller().recorder;
  std::lock_guard<std::mutex> guard(r.mutex);
  if (!hwnd) return r.spy;
  std::vector<SpyRecord> out;
  for (const SpyRecord& s : r.spy)
    if (s.hwnd == hwnd) out.push_back(s);
  return out;
}

// An empty `only` lets every message through; order and repeats are kept.
std::vector<UINT> spyMessages(HWND hwnd, const std::vector<UINT>& only) {
  std::vector<UINT> out;
  for (const SpyRecord& s : spy(hwnd)) {
    if (!only.empty() && std::find(only.begin(), only.end(), s.message) == only.end()) continue;
    out.push_back(s.message);
  }
  return out;
}

// Forgets the messages alone; states and z-order stay, so snapshot keeps working.
void clearSpy() {
  Recorder& r = controller().recorder;
  std::lock_guard<std::mutex> guard(r.mutex);
  r.spy.clear();
}

DragOutcome dragFiles(const std::vector<std::string>& files, POINT pt, bool drop, DWORD allowed,
                      DWORD keyState) {
  return dragFilesOver(files, pt, drop, allowed, keyState);
}

std::vector<NotifyIcon> notifyIcons() { return notifyIconRecords(); }
std::optional<NotifyIcon> notifyIcon(HWND hwnd, UINT id) { return notifyIconRecord(hwnd, id); }
void failNotifyIcon(DWORD message, DWORD error) { detail::setNotifyIconFailure(message, error); }
void failNotifyIconGetRect(bool fail) { detail::setNotifyIconGetRectFailure(fail); }
bool trayCallback(HWND hwnd, UINT id, UINT event, POINT pt) {
  return postTrayEvent(hwnd, id, event, pt);
}

}  // namespace desk::test
