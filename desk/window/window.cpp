// The window table: the table itself and its globals, window procedures and their subclasses,
// and sends.
#include <algorithm>
#include <cstdio>
#include <functional>

#include "desk/detail/display_model.h"
#include "desk/detail/queue.h"
#include "desk/detail/window_internals.h"
#include "desk/window/display_report.h"
#include "desk/window/message.h"
#include "desk/window/thread.h"
#include "desk/window/window_parts.h"
#include "desk/window/window_table.h"

namespace desk {
namespace detail {

// Builds the table's shared state on first use, with one primary monitor of 1920 by 1080 at 96 DPI
// whose work area ends 40 pixels above the bottom (1080 - 1040). Initialising a local static is
// thread-safe, so two threads racing here still get one object. It is never deleted, so code that
// runs during static destruction can still reach it.
Globals& globals() {
  static Globals* g = [] {
    auto* made = new Globals;
    Monitor m;
    m.id = made->nextMonitor++;
    m.name = u"\\\\.\\DISPLAY1";
    m.rect = RECT{0, 0, 1920, 1080};
    m.work = RECT{0, 0, 1920, 1040};
    m.dpi = 96;
    m.primary = true;
    made->monitors.push_back(m);
    return made;
  }();
  return *g;
}

namespace {

// Calls procedures through their subclasses: the frames say which subclass a DefSubclassProc
// call passes on from.
struct SubclassFrame {
  HWND hwnd;
  size_t index;  // the subclass being called
};
// The innermost call is at the back. The stack is per thread because a subclass chain runs
// entirely on the thread that entered it.
thread_local std::vector<SubclassFrame> t_subclassFrames;

// The way the message code reaches the windows. Posted and sent messages take the same path
// through callProcedure; the flag only labels the recorded event.
class RealTable final : public WindowTable {
 public:
  DWORD windowThread(HWND hwnd) override { return threadOf(hwnd); }
  LRESULT dispatch(const MSG& msg) override {
    return callProcedure(msg.hwnd, msg.message, msg.wParam, msg.lParam, false);
  }
  LRESULT deliverSent(const MSG& msg) override {
    return callProcedure(msg.hwnd, msg.message, msg.wParam, msg.lParam, true);
  }
  std::vector<HWND> broadcastTargets() override {
    Globals& g = globals();
    std::lock_guard<std::mutex> guard(g.m);
    // Returns a copy made under the lock, so a caller can run procedures while walking it, even if
    // they create or destroy windows.
    return g.top;
  }
  void threadEnded(DWORD threadId) override;
};

RealTable& realTable() {
  static RealTable* t = new RealTable;
  return *t;
}

// Installed when the windows are linked in.
const bool g_installed = [] {
  setWindowTable(&realTable());
  return true;
}();

}  // namespace

void RealTable::threadEnded(DWORD threadId) { endThreadWindows(threadId); }

// The caller must hold the table's mutex. The returned pointer keeps the record alive after the
// lock is gone, but the window may leave the table meanwhile.
std::shared_ptr<Win> findLocked(HWND hwnd) {
  Globals& g = globals();
  auto it = g.windows.find(reinterpret_cast<uintptr_t>(hwnd));
  return it == g.windows.end() ? nullptr : it->second;
}

std::shared_ptr<Win> find(HWND hwnd) {
  Globals& g = globals();
  std::lock_guard<std::mutex> guard(g.m);
  return findLocked(hwnd);
}

// The table stays locked as long as the result lives, also when no window was found. The mutex is
// not recursive, so nothing that locks the table may be called until the result is gone.
LockedWindow lockWindow(HWND hwnd) {
  LockedWindow locked{std::unique_lock<std::mutex>(globals().m), nullptr};
  locked.window = findLocked(hwnd);
  if (!locked.window) SetLastError(ERROR_INVALID_WINDOW_HANDLE);
  return locked;
}

// The temporary lock ends with this statement; the caller gets the record without the lock, and
// the last error is set if there is none.
std::shared_ptr<Win> findWindow(HWND hwnd) { return lockWindow(hwnd).window; }

// 0 can mean "no window" because thread ids start at 1. Unlike findWindow, this leaves the last
// error alone.
DWORD threadOf(HWND hwnd) {
  auto w = find(hwnd);
  return w ? w->thread : 0;
}

// Copies what the call needs under the lock and calls with the lock released, because a procedure
// may call back into functions that lock the same table.
LRESULT callProcedure(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam, bool sent) {
  WNDPROC proc = nullptr;
  SUBCLASSPROC sub = nullptr;
  UINT_PTR subId = 0;
  DWORD_PTR subRef = 0;
  size_t subIndex = 0;
  DWORD thread = 0;
  {
    auto [guard, w] = lockWindow(hwnd);
    if (!w) return 0;
    thread = w->thread;
    proc = w->proc;
    if (!w->subclasses.empty()) {
      // The subclass installed last is called first: with three installed, the call starts at
      // index 2.
      subIndex = w->subclasses.size() - 1;
      sub = w->subclasses[subIndex].proc;
      subId = w->subclasses[subIndex].id;
      subRef = w->subclasses[subIndex].refData;
    }
  }
  if (recorded()) {
    WindowEvent e;
    e.kind = WindowEvent::Kind::Message;
    e.hwnd = hwnd;
    e.threadId = thread;
    e.message = message;
    e.wParam = wParam;
    e.lParam = lParam;
    e.sent = sent;
    emit(std::move(e));
  }
  // This message is handled here and reaches neither subclasses nor the window procedure.
  // Comparing with the foreground window first makes a report of a state already in place do
  // nothing.
  if (message == display::activationReportMessage()) {
    // The display activated the window, or another program's: on the window's own thread.
    if (wParam) {
      if (GetForegroundWindow() != hwnd) {
        display::FollowingDisplay following(hwnd);
        SetForegroundWindow(hwnd);
      }
    } else if (GetForegroundWindow() == hwnd) {
      foregroundLeftProgram();
    }
    return 0;
  }
  LRESULT r;
  if (sub) {
    // Pushed before the call, so that DefSubclassProc made from inside the subclass can tell where
    // in the chain it is.
    t_subclassFrames.push_back(SubclassFrame{hwnd, subIndex});
    r = sub(hwnd, message, wParam, lParam, subId, subRef);
    t_subclassFrames.pop_back();
  } else if (!proc) {
    r = DefWindowProc(hwnd, message, wParam, lParam);
  } else {
    r = proc(hwnd, message, wParam, lParam);
  }
  // What the window drew is in its bitmap now.
  if (message == WM_PAINT) drive(hwnd, [](display::Driver& d, const WindowEvent& e) { d.painted(e.hwnd); });
  return r;
}

LRESULT send(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
  return SendMessage(hwnd, message, wParam, lParam);
}

// Runs fn on the window's thread: directly if that is the caller, otherwise carried by a send.
// False means the window does not exist, in which case the result is not written, or that the send
// failed.
bool runOnOwner(HWND hwnd, const std::function<LRESULT()>& fn, LRESULT* result) {
  auto window = findWindow(hwnd);
  if (!window) return false;
  DWORD owner = window->thread;
  if (owner == GetCurrentThreadId()) {
    LRESULT r = fn();
    if (result) *result = r;
    return true;
  }
  bool ok = false;
  LRESULT r = sendToThread(owner, hwnd, WM_NULL, 0, 0, fn, SendOptions{}, &ok);
  if (result) *result = r;
  return ok;
}

}  // namespace detail

using namespace detail;

LRESULT CallWindowProc(WNDPROC proc, HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
  if (!proc) return 0;
  return proc(hwnd, message, wParam, lParam);
}

// ---- sends -------------------------------------------------------------------------------------

namespace {
void broadcastSend(UINT message, WPARAM wParam, LPARAM lParam, UINT timeoutMs) {
  std::vector<HWND> targets = realTable().broadcastTargets();
  for (HWND target : targets) {
    // Looked up again for each target, since a procedure called earlier in the loop may have
    // destroyed this window.
    DWORD t = threadOf(target);
    if (!t) continue;
    if (t == GetCurrentThreadId()) {
      callProcedure(target, message, wParam, lParam, true);
      continue;
    }
    if (threadHung(t)) {
      std::fprintf(stderr, "desk: broadcast %#x skips window %p: thread %lu is not responding\n",
                   message, static_cast<void*>(target), static_cast<unsigned long>(t));
      continue;
    }
    SendOptions options;
    // The check above skips threads already hung; this covers one that stops responding once the
    // send is under way.
    options.abortIfHung = true;
    // The limit is given to each send anew, not shared by the whole broadcast. 0 keeps the default
    // of SendOptions.
    if (timeoutMs) options.timeoutMs = timeoutMs;
    sendToThread(t, target, message, wParam, lParam, {}, options, nullptr);
  }
}
}  // namespace

LRESULT SendMessage(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
  if (hwnd == HWND_BROADCAST) {
    broadcastSend(message, wParam, lParam, 0);
    return 1;
  }
  auto window = findWindow(hwnd);
  if (!window) return 0;
  DWORD owner = window->thread;
  if (owner == GetCurrentThreadId()) return callProcedure(hwnd, message, wParam, lParam, true);
  // No success flag is asked for, so a 0 from here can be a failed send or the procedure's own
  // result.
  return sendToThread(owner, hwnd, message, wParam, lParam, {}, SendOptions{}, nullptr);
}

LRESULT SendMessageTimeout(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam, UINT flags,
                           UINT timeoutMs, DWORD_PTR* result) {
  if (hwnd == HWND_BROADCAST) {
    broadcastSend(message, wParam, lParam, timeoutMs);
    if (result) *result = 0;
    return 1;
  }
  auto window = findWindow(hwnd);
  if (!window) return 0;
  DWORD owner = window->thread;
  // On the caller's own thread the procedure is called directly and runs to its end; the time
  // limit does not apply.
  if (owner == GetCurrentThreadId()) {
    LRESULT r = callProcedure(hwnd, message, wParam, lParam, true);
    if (result) *result = static_cast<DWORD_PTR>(r);
    return 1;
  }
  SendOptions options;
  options.timeoutMs = timeoutMs;
  options.abortIfHung = (flags & SMTO_ABORTIFHUNG) != 0;
  bool ok = false;
  LRESULT r = sendToThread(owner, hwnd, message, wParam, lParam, {}, options, &ok);
  // On failure the caller's result is left unwritten.
  if (!ok) return 0;
  if (result) *result = static_cast<DWORD_PTR>(r);
  return 1;
}

BOOL InSendMessage() { return inSendMessage() ? 1 : 0; }

// ---- subclasses --------------------------------------------------------------------------------

BOOL SetWindowSubclass(HWND hwnd, SUBCLASSPROC proc, UINT_PTR id, DWORD_PTR refData) {
  if (!proc) return 0;
  Globals& g = globals();
  std::lock_guard<std::mutex> guard(g.m);
  auto w = findLocked(hwnd);
  if (!w || w->thread != GetCurrentThreadId()) return 0;
  // Procedure and id together name a subclass. Setting an existing pair again changes only its
  // reference data and keeps its place in the chain.
  for (Subclass& s : w->subclasses) {
    if (s.proc == proc && s.id == id) {
      s.refData = refData;
      return 1;
    }
  }
  w->subclasses.push_back(Subclass{proc, id, refData});
  return 1;
}

BOOL GetWindowSubclass(HWND hwnd, SUBCLASSPROC proc, UINT_PTR id, DWORD_PTR* refData) {
  Globals& g = globals();
  std::lock_guard<std::mutex> guard(g.m);
  auto w = findLocked(hwnd);
  if (!w) return 0;
  for (Subclass& s : w->subclasses) {
    if (s.proc == proc && s.id == id) {
      if (refData) *refData = s.refData;
      return 1;
    }
  }
  return 0;
}

BOOL RemoveWindowSubclass(HWND hwnd, SUBCLASSPROC proc, UINT_PTR id) {
  Globals& g = globals();
  std::lock_guard<std::mutex> guard(g.m);
  auto w = findLocked(hwnd);
  // Only the window's own thread may remove, since the frames corrected below are those of the
  // calling thread.
  if (!w || w->thread != GetCurrentThreadId()) return 0;
  for (auto it = w->subclasses.begin(); it != w->subclasses.end(); ++it) {
    if (it->proc == proc && it->id == id) {
      // Taken before the erase, which invalidates the iterator. Example: with subclasses 0, 1 and
      // 2, removing 1 while 2 runs moves the frame of 2 to index 1, so it passes on to 0. Left at
      // 2, it would pass on to index 1, which is now itself.
      size_t index = static_cast<size_t>(it - w->subclasses.begin());
      w->subclasses.erase(it);
      // Calls under way below the removed one keep their place.
      for (SubclassFrame& f : t_subclassFrames)
        if (f.hwnd == hwnd && f.index > index) --f.index;
      return 1;
    }
  }
  return 0;
}

// Passes a message one step down the chain: with three subclasses, callProcedure enters index 2,
// and successive calls from there reach 1, 0 and then the window procedure.
LRESULT DefSubclassProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
  SubclassFrame* frame = nullptr;
  // Searched from the innermost call outwards, because a nested message can put the same window on
  // the stack more than once.
  for (size_t i = t_subclassFrames.size(); i-- > 0;) {
    if (t_subclassFrames[i].hwnd == hwnd) {
      frame = &t_subclassFrames[i];
      break;
    }
  }
  WNDPROC proc = nullptr;
  SUBCLASSPROC sub = nullptr;
  UINT_PTR subId = 0;
  DWORD_PTR subRef = 0;
  size_t next = 0;
  {
    Globals& g = globals();
    std::lock_guard<std::mutex> guard(g.m);
    auto w = findLocked(hwnd);
    if (!w) return 0;
    proc = w->proc;
    // At index 0, or with no frame for this window, the window procedure is next. The size is
    // checked because the list may have shrunk since the frame was pushed.
    if (frame && frame->index > 0 && frame->index - 1 < w->subclasses.size()) {
      next = frame->index - 1;
      sub = w->subclasses[next].proc;
      subId = w->subclasses[next].id;
      subRef = w->subclasses[next].refData;
    }
  }
  if (sub) {
    // The push may move the vector's storage, so the frame pointer found above must not be used
    // from here on.
    t_subclassFrames.push_back(SubclassFrame{hwnd, next});
    LRESULT r = sub(hwnd, message, wParam, lParam, subId, subRef);
    t_subclassFrames.pop_back();
    return r;
  }
  if (!proc) return DefWindowProc(hwnd, message, wParam, lParam);
  // The window procedure itself: calls made from it are no longer inside a subclass.
  t_subclassFrames.push_back(SubclassFrame{nullptr, 0});
  LRESULT r = proc(hwnd, message, wParam, lParam);
  t_subclassFrames.pop_back();
  return r;
}

}  // namespace desk
