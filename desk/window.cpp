// The window table: classes, creation and destruction, procedures, sends, window data,
// relations, subclassing and the observer.
#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <thread>
#include <cstring>

#include "desk/clock.h"
#include "desk/detail/codec.h"
#include "desk/detail/queue.h"
#include "desk/detail/window_table.h"
#include "desk/detail/display_model.h"
#include "desk/detail/windows.h"
#include "desk/display/report.h"
#include "desk/message.h"
#include "desk/thread.h"

namespace desk {
namespace detail {

// Made on the first call and never deleted, so threads still running while the process exits can
// go on using it. The table starts with one primary monitor of 1920x1080 at 96 dpi whose work area
// ends 40 rows above the bottom (1080 - 1040). The lambda fills `made` directly, because calling
// globals() inside its own initialiser would enter it again.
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

// Folds A to Z only, so "Edit" and "EDIT" share the key "edit", while letters outside ASCII must
// match exactly.
std::u16string lowerKey(const std::u16string& s) {
  std::u16string out = s;
  for (char16_t& c : out)
    if (c >= u'A' && c <= u'Z') c = static_cast<char16_t>(c - u'A' + u'a');
  return out;
}

// By the Win32 convention a class name "pointer" below 0x10000 carries an atom number instead of
// an address. It has to be tested before the pointer is read as a string.
bool isAtom(const char16_t* name) { return reinterpret_cast<uintptr_t>(name) < 0x10000; }

std::u16string fromUtf8(const char* s) { return detail::utf8ToUtf16(s); }

// The caller holds the globals' mutex. The map is keyed by lowered name, so an atom is found by
// walking all the classes; a null or unknown name gives null.
std::shared_ptr<ClassInfo> findClassLocked(const char16_t* name) {
  Globals& g = globals();
  if (!name) return nullptr;
  if (isAtom(name)) {
    auto atom = static_cast<ATOM>(reinterpret_cast<uintptr_t>(name));
    for (auto& [key, cls] : g.classes)
      if (cls->atom == atom) return cls;
    return nullptr;
  }
  auto it = g.classes.find(lowerKey(name));
  return it == g.classes.end() ? nullptr : it->second;
}

// ---- observers ---------------------------------------------------------------------------------

// One change as it waits for delivery: to the recorder (when it observed at the time) and to the
// display driver.
struct Pending {
  WindowEvent event;
  // Fixed when the change is made, not when it is delivered: an observer added in between does not
  // get this event.
  bool record = false;
  // Runs after the observers have seen the same event; empty when the display driver has no part
  // in it.
  DriverCall drive;
};

// The delivery queue shared by all threads. Everything here is guarded by `mutex` except `any`.
// One thread at a time is the deliverer and empties the queue for the others, which wait on
// `done`.
struct Observers {
  std::mutex mutex;
  std::vector<WindowObserver*> list;
  std::deque<Pending> pending;
  bool delivering = false;
  std::thread::id deliverer;
  // The number of the newest event queued. `delivered` below is the number of the last one handed
  // out, and a waiting thread compares its own number with that.
  uint64_t sequence = 0;
  uint64_t delivered = 0;
  std::condition_variable done;
  // Mirrors whether `list` has entries, so that recorded(), asked on each message, costs an atomic
  // load instead of a lock.
  std::atomic<bool> any{false};
};

Observers& observers() {
  static Observers* o = new Observers;
  return *o;
}

// Calls procedures through their subclasses: the frames say which subclass a DefSubclassProc
// call passes on from.
struct SubclassFrame {
  // Null in the frame that DefSubclassProc pushes around the window procedure itself, so a lookup
  // by handle never stops at that frame.
  HWND hwnd;
  size_t index;  // the subclass being called
};
// One stack for each thread, the innermost call last. Calls for different windows can lie on it
// mixed together, because a procedure may send to another window.
thread_local std::vector<SubclassFrame> t_subclassFrames;

// The way in for the message queue code. dispatch and deliverSent run the same procedure call and
// differ only in the `sent` flag that observers see.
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
    // The list is copied under the lock so that the broadcast can call procedures without holding
    // it. CreateWindowEx puts neither children nor message-only windows in `top`, so they get no
    // broadcasts.
    std::lock_guard<std::mutex> guard(g.m);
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
  // The bool exists only to have this run during static initialisation. realTable() makes its
  // object on first use, so the order in which source files are initialised does not matter.
  setWindowTable(&realTable());
  return true;
}();

}  // namespace

// The caller holds the globals' mutex. The pointer returned keeps the Win object alive even after
// unlinkLocked has taken it out of the table, so having one does not prove that the window still
// exists.
std::shared_ptr<Win> findLocked(HWND hwnd) {
  Globals& g = globals();
  auto it = g.windows.find(reinterpret_cast<uintptr_t>(hwnd));
  return it == g.windows.end() ? nullptr : it->second;
}

// Takes the globals' mutex itself. That mutex is not recursive, so code that already holds it must
// use findLocked or it would deadlock.
std::shared_ptr<Win> find(HWND hwnd) {
  Globals& g = globals();
  std::lock_guard<std::mutex> guard(g.m);
  return findLocked(hwnd);
}

// The answer 0 doubles as "no such window", and callers use it as their test for existence.
DWORD threadOf(HWND hwnd) {
  auto w = find(hwnd);
  return w ? w->thread : 0;
}

// A relaxed load is enough, since the flag guards no other data: deliver reads the observer list
// under its own mutex.
bool recorded() { return observers().any.load(std::memory_order_relaxed); }

bool observed() { return recorded() || display::driving(); }

namespace {

// Queues the event and, if no thread is delivering, empties the queue. Suppose one thread is
// handing out event 5 when another queues event 6: the second waits, the first finds 6 in its
// loop, hands it out, sets `delivered` to 6 and wakes the second. Call it without the globals'
// mutex, since observers may call window functions that take it.
void deliver(WindowEvent event, bool record, DriverCall call) {
  Observers& o = observers();
  std::unique_lock<std::mutex> lock(o.mutex);
  // Numbered and queued under one lock, so queue order and number order agree. The test `delivered
  // >= mine` depends on that.
  uint64_t mine = event.sequence = ++o.sequence;
  o.pending.push_back(Pending{std::move(event), record, std::move(call)});
  if (o.delivering) {
    // Whoever is delivering takes it, in order. An observer's own changes are delivered after
    // it returns; any other thread waits until its event has been seen, so a change is observed
    // by the time the call that made it returns.
    if (o.deliverer == std::this_thread::get_id()) return;
    o.done.wait(lock, [&] { return o.delivered >= mine; });
    return;
  }
  o.delivering = true;
  o.deliverer = std::this_thread::get_id();
  while (!o.pending.empty()) {
    Pending next = std::move(o.pending.front());
    o.pending.pop_front();
    // A copy, because the list may change while the callbacks run unlocked. An observer added or
    // removed meanwhile makes a difference from the next event on.
    std::vector<WindowObserver*> list = o.list;
    // The callbacks run without the lock, or a change made by an observer would deadlock when it
    // came back into deliver.
    lock.unlock();
    if (next.record) {
      for (WindowObserver* observer : list) observer->onWindowEvent(next.event);
    }
    if (next.drive) {
      // The driver is looked up at delivery, as it may have gone since the event was queued.
      if (auto d = display::driver()) next.drive(*d, next.event);
    }
    lock.lock();
    // Set only after the observers and the driver have both returned, since a waiting thread takes
    // it as proof that its event was seen. All waiters are woken because each waits for a
    // different number.
    o.delivered = next.event.sequence;
    o.done.notify_all();
  }
  // The lock has been held since the queue was found empty, so no event can be queued between that
  // test and this line and be left without a deliverer.
  o.delivering = false;
  o.deliverer = std::thread::id();
}

}  // namespace

// Drops the driver's part when no driver is in use, and the whole event when nobody is left to get
// it. As with deliver, the globals' mutex must not be held.
void emit(WindowEvent event, DriverCall drive) {
  const bool record = recorded();
  if (drive && !display::driving()) drive = nullptr;
  if (!record && !drive) return;
  deliver(std::move(event), record, std::move(drive));
}

// An event for the driver alone: it carries the handle but no snapshot, and observers do not see
// it. It still passes through the common queue, so the driver gets it in order with the other
// changes.
void drive(HWND hwnd, DriverCall call) {
  if (!call || !display::driving()) return;
  WindowEvent e;
  e.hwnd = hwnd;
  deliver(std::move(e), false, std::move(call));
}

// Copies the window's state so that observers and the driver can read it later without a lock. The
// caller holds the globals' mutex, which the menu lookup below needs too.
std::shared_ptr<WindowSnapshot> snapshotLocked(const Win& w) {
  auto s = std::make_shared<WindowSnapshot>();
  s->hwnd = w.hwnd;
  s->threadId = w.thread;
  s->className = w.cls ? w.cls->name : u"";
  s->text = w.text;
  s->style = w.style;
  s->exStyle = w.exStyle;
  s->window = w.rc;
  s->client = w.client;
  // The window's own style bit only: a child with the bit set counts as visible even when its
  // parent is hidden.
  s->visible = (w.style & WS_VISIBLE) != 0;
  s->enabled = (w.style & WS_DISABLED) == 0;
  s->iconic = (w.style & WS_MINIMIZE) != 0;
  s->zoomed = (w.style & WS_MAXIMIZE) != 0;
  s->messageOnly = w.messageOnly;
  s->restore = w.restore;
  s->owner = w.owner;
  s->parent = w.parent;
  s->dpi = w.dpi;
  s->props = w.props;
  if (w.sysMenu) {
    auto it = globals().menus.find(reinterpret_cast<uintptr_t>(w.sysMenu));
    if (it != globals().menus.end())
      for (const MenuItem& item : it->second->items)
        s->systemMenu[static_cast<UINT>(item.id)] = item.state;
  }
  s->layeredFrame = w.frame;
  s->layeredAlpha = w.alpha;
  s->bigIcon = w.bigIcon;
  s->smallIcon = w.smallIcon;
  return s;
}

// Takes the snapshot under the lock and emits after releasing it. A window that is already gone
// produces no event, so the driver call can rely on `e.state` being set.
void emitChanged(HWND hwnd, DriverCall drive) {
  if (!observed()) return;
  WindowEvent e;
  e.kind = WindowEvent::Kind::Changed;
  e.hwnd = hwnd;
  {
    Globals& g = globals();
    std::lock_guard<std::mutex> guard(g.m);
    auto w = findLocked(hwnd);
    if (!w) return;
    e.threadId = w->thread;
    e.state = snapshotLocked(*w);
  }
  emit(std::move(e), std::move(drive));
}

// For observers only; no driver call goes with it. The list runs from the topmost window down.
void emitZOrder() {
  if (!recorded()) return;
  WindowEvent e;
  e.kind = WindowEvent::Kind::ZOrder;
  {
    Globals& g = globals();
    std::lock_guard<std::mutex> guard(g.m);
    e.zOrder = g.top;
  }
  emit(std::move(e));
}

// The procedure and the newest subclass are copied under the lock and called without it, because
// they may send messages, destroy the window or change the subclasses. With two subclasses the
// call starts at index 1; DefSubclassProc then passes it to index 0 and after that to the window
// procedure.
LRESULT callProcedure(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam, bool sent) {
  WNDPROC proc = nullptr;
  SUBCLASSPROC sub = nullptr;
  UINT_PTR subId = 0;
  DWORD_PTR subRef = 0;
  size_t subIndex = 0;
  DWORD thread = 0;
  {
    Globals& g = globals();
    std::lock_guard<std::mutex> guard(g.m);
    auto w = findLocked(hwnd);
    if (!w) {
      SetLastError(ERROR_INVALID_WINDOW_HANDLE);
      return 0;
    }
    thread = w->thread;
    proc = w->proc;
    if (!w->subclasses.empty()) {
      subIndex = w->subclasses.size() - 1;
      sub = w->subclasses[subIndex].proc;
      subId = w->subclasses[subIndex].id;
      subRef = w->subclasses[subIndex].refData;
    }
  }
  // Reported before the procedure runs, so observers see a message ahead of the messages it
  // causes.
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
  // Handled here, so no subclass or window procedure ever gets this message, though observers have
  // seen it above. Both branches look at the current foreground window first, so a report of what
  // is already so changes nothing.
  if (message == display::activationReportMessage()) {
    // The display activated the window, or another program's: on the window's own thread.
    if (wParam) {
      if (GetForegroundWindow() != hwnd) SetForegroundWindow(hwnd);
    } else if (GetForegroundWindow() == hwnd) {
      foregroundLeftProgram();
    }
    return 0;
  }
  LRESULT r;
  if (sub) {
    // The frame tells DefSubclassProc where in the chain this call stands; it must come off again
    // as soon as the subclass returns.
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

// Runs `fn` on the window's thread: at once when that is the caller's own, otherwise as a WM_NULL
// send that carries it. False means that there was no such window or the send did not go through.
// The caller must not hold the globals' mutex, which threadOf takes.
bool runOnOwner(HWND hwnd, const std::function<LRESULT()>& fn, LRESULT* result) {
  DWORD owner = threadOf(hwnd);
  if (!owner) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return false;
  }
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

namespace {

// Removes a window from the table and every list, with no messages (its thread is gone, or its
// WM_NCDESTROY has been sent). Returns the last snapshot when observed.
std::shared_ptr<WindowSnapshot> unlinkLocked(const std::shared_ptr<Win>& w) {
  Globals& g = globals();
  // Taken first, while everything is still linked: the snapshot reads the system menu, which is
  // erased below.
  std::shared_ptr<WindowSnapshot> last = observed() ? snapshotLocked(*w) : nullptr;
  removeFromZLocked(w->hwnd);
  if (w->parent) {
    if (auto p = findLocked(w->parent)) {
      auto& c = p->children;
      c.erase(std::remove(c.begin(), c.end(), w->hwnd), c.end());
    }
  }
  dropWindowInputLocked(w->hwnd);
  if (w->sysMenu) g.menus.erase(reinterpret_cast<uintptr_t>(w->sysMenu));
  g.windows.erase(reinterpret_cast<uintptr_t>(w->hwnd));
  return last;
}

void emitDestroyed(HWND hwnd, DWORD thread, std::shared_ptr<WindowSnapshot> last) {
  if (!observed()) return;
  WindowEvent e;
  e.kind = WindowEvent::Kind::Destroyed;
  e.hwnd = hwnd;
  e.threadId = thread;
  e.state = std::move(last);
  emit(std::move(e), [](display::Driver& d, const WindowEvent& e) {
    // The snapshot is null when nobody observed at the time of the unlink but somebody does now.
    if (e.state) d.destroyed(*e.state);
  });
}

// The thread can no longer run procedures, so its windows are unlinked without WM_DESTROY or
// WM_NCDESTROY. Queue purges and events wait until the globals' mutex is released.
void RealTable::threadEnded(DWORD threadId) {
  std::vector<std::pair<HWND, std::shared_ptr<WindowSnapshot>>> gone;
  std::vector<std::pair<HWND, DWORD>> others;
  {
    Globals& g = globals();
    std::lock_guard<std::mutex> guard(g.m);
    // The thread's windows, and their children wherever those were made.
    std::vector<std::shared_ptr<Win>> mine;
    for (auto& [id, w] : g.windows)
      if (w->thread == threadId) mine.push_back(w);
    // Walked by index because the list grows during the walk. Only children of other threads are
    // added, since this thread's own windows are all in it already; adding those too would list
    // them twice.
    for (size_t i = 0; i < mine.size(); ++i) {
      for (HWND c : mine[i]->children) {
        auto cw = findLocked(c);
        if (cw && cw->thread != threadId) mine.push_back(cw);
      }
    }
    // Backwards, so a window that the walk added is unlinked before the parent that led to it.
    for (auto it = mine.rbegin(); it != mine.rend(); ++it) {
      others.emplace_back((*it)->hwnd, (*it)->thread);
      gone.emplace_back((*it)->hwnd, unlinkLocked(*it));
    }
    g.input.erase(threadId);
  }
  for (auto& [hwnd, thread] : others)
    if (thread != threadId) purgeWindow(thread, hwnd);
  for (auto& [hwnd, last] : gone) emitDestroyed(hwnd, threadId, last);
  // One event covers the whole batch.
  if (!gone.empty()) emitZOrder();
}

// Sends WM_DESTROY to the window and then its children, depth first.
void sendDestroy(HWND hwnd) {
  send(hwnd, WM_DESTROY, 0, 0);
  std::vector<HWND> children;
  // Read only after the window has handled WM_DESTROY, which may have destroyed or added children.
  // The walk uses a copy since the children's procedures can change the list too; a child that is
  // gone by its turn gets nothing, as the send finds no owner.
  if (auto w = find(hwnd)) children = w->children;
  for (HWND c : children) sendDestroy(c);
}

// Sends WM_NCDESTROY to the children first, then the window, and unlinks each.
void sendNcDestroy(HWND hwnd) {
  // The opposite order to sendDestroy: a window with one child is sent WM_DESTROY before the
  // child, but WM_NCDESTROY after it. A child can therefore still reach its parent during its last
  // message.
  std::vector<HWND> children;
  if (auto w = find(hwnd)) children = w->children;
  for (HWND c : children) sendNcDestroy(c);
  DWORD thread = threadOf(hwnd);
  // A child's procedure may have destroyed this window in the meantime.
  if (!thread) return;
  send(hwnd, WM_NCDESTROY, 0, 0);
  std::shared_ptr<WindowSnapshot> last;
  {
    Globals& g = globals();
    std::lock_guard<std::mutex> guard(g.m);
    // Looked up again, as the WM_NCDESTROY handler ran without the lock and may have ended the
    // window itself.
    auto w = findLocked(hwnd);
    if (!w) return;
    last = unlinkLocked(w);
  }
  purgeWindow(thread, hwnd);
  emitDestroyed(hwnd, thread, last);
}

}  // namespace

}  // namespace detail

using namespace detail;

// ---- classes -----------------------------------------------------------------------------------

ATOM RegisterClassEx(const WNDCLASSEX* wc) {
  // An atom is refused as the name of a new class, and so is an empty string. Negative extra sizes
  // are refused as well, which CreateWindowEx relies on when it casts cbWndExtra to a size.
  if (!wc || wc->cbSize != sizeof(WNDCLASSEX) || !wc->lpszClassName ||
      isAtom(wc->lpszClassName) || !*wc->lpszClassName || wc->cbWndExtra < 0 ||
      wc->cbClsExtra < 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  Globals& g = globals();
  std::lock_guard<std::mutex> guard(g.m);
  std::u16string name = wc->lpszClassName;
  std::u16string key = lowerKey(name);
  // Compared by lowered key: after "Button" a class "BUTTON" is refused. The spelling first
  // registered is kept for GetClassName.
  if (g.classes.count(key)) {
    SetLastError(ERROR_CLASS_ALREADY_EXISTS);
    return 0;
  }
  auto cls = std::make_shared<ClassInfo>();
  cls->name = name;
  cls->key = key;
  cls->atom = g.nextAtom++;
  cls->wc = *wc;
  if (wc->lpszMenuName && !isAtom(wc->lpszMenuName)) cls->menuName = wc->lpszMenuName;
  // The caller's strings may be gone after this call, so the stored struct keeps no pointer to
  // them. GetClassInfoEx fills in pointers to the copies instead.
  cls->wc.lpszClassName = nullptr;
  cls->wc.lpszMenuName = nullptr;
  g.classes[key] = cls;
  return cls->atom;
}

// Copies the shared fields into the larger struct and leaves the checks to RegisterClassEx, so
// both entries keep the same rules.
ATOM RegisterClass(const WNDCLASS* wc) {
  if (!wc) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  WNDCLASSEX ex;
  ex.style = wc->style;
  ex.lpfnWndProc = wc->lpfnWndProc;
  ex.cbClsExtra = wc->cbClsExtra;
  ex.cbWndExtra = wc->cbWndExtra;
  ex.hInstance = wc->hInstance;
  ex.hIcon = wc->hIcon;
  ex.hCursor = wc->hCursor;
  ex.hbrBackground = wc->hbrBackground;
  ex.lpszMenuName = wc->lpszMenuName;
  ex.lpszClassName = wc->lpszClassName;
  return RegisterClassEx(&ex);
}

// `instance` plays no part, as classes are looked up by name or atom alone. A class is kept as
// long as one window uses it.
BOOL UnregisterClass(const char16_t* className, HINSTANCE instance) {
  (void)instance;
  Globals& g = globals();
  std::lock_guard<std::mutex> guard(g.m);
  auto cls = findClassLocked(className);
  if (!cls) {
    SetLastError(ERROR_CLASS_DOES_NOT_EXIST);
    return 0;
  }
  for (auto& [id, w] : g.windows) {
    if (w->cls == cls) {
      SetLastError(ERROR_CLASS_HAS_WINDOWS);
      return 0;
    }
  }
  g.classes.erase(cls->key);
  return 1;
}

BOOL GetClassInfoEx(HINSTANCE instance, const char16_t* className, WNDCLASSEX* out) {
  (void)instance;
  if (!out) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  Globals& g = globals();
  std::lock_guard<std::mutex> guard(g.m);
  auto cls = findClassLocked(className);
  if (!cls) {
    SetLastError(ERROR_CLASS_DOES_NOT_EXIST);
    return 0;
  }
  *out = cls->wc;
  // These pointers lead into the class's own strings, not into copies, so they last as long as the
  // class object does.
  out->lpszClassName = cls->name.c_str();
  out->lpszMenuName = cls->menuName.empty() ? nullptr : cls->menuName.c_str();
  return cls->atom;
}

namespace {
// Cuts the text to fit and always ends it with a zero, which the result does not count. "Hello"
// into a buffer of 4 gives "Hel" and returns 3; a buffer of 1 gets only the zero and returns 0.
int copyText(const std::u16string& text, char16_t* buffer, int maxCount) {
  if (!buffer || maxCount <= 0) return 0;
  int n = std::min<int>(static_cast<int>(text.size()), maxCount - 1);
  std::copy(text.begin(), text.begin() + n, buffer);
  buffer[n] = 0;
  return n;
}
}  // namespace

int GetClassName(HWND hwnd, char16_t* buffer, int maxCount) {
  auto w = find(hwnd);
  if (!w) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return 0;
  }
  if (!buffer || maxCount <= 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  return copyText(w->cls->name, buffer, maxCount);
}

// ---- creation and destruction ------------------------------------------------------------------

HWND CreateWindowEx(DWORD exStyle, const char16_t* className, const char16_t* windowName,
                    DWORD style, int x, int y, int width, int height, HWND parent, HMENU menu,
                    HINSTANCE instance, void* param) {
  // The window enters the table first and is reported as created; then come WM_NCCREATE,
  // WM_NCCALCSIZE, WM_CREATE, WM_SIZE and WM_MOVE, and last the show sequence. Any of these
  // handlers may destroy the window, so its existence is tested again along the way. The lock is
  // never held across a send.
  Globals& g = globals();
  // Done before the window can be found in the table, because from then on other threads may send
  // to it.
  ensureQueue();
  DWORD self = GetCurrentThreadId();
  bool messageOnly = parent == HWND_MESSAGE;
  // HWND_MESSAGE wins over WS_CHILD: such a window has neither parent nor owner and joins no
  // z-order list.
  bool child = (style & WS_CHILD) != 0 && !messageOnly;
  auto w = std::make_shared<Win>();
  {
    std::lock_guard<std::mutex> guard(g.m);
    auto cls = findClassLocked(className);
    if (!cls) {
      SetLastError(ERROR_CANNOT_FIND_WND_CLASS);
      return nullptr;
    }
    // For a child this is the parent, for any other window the owner; it is null when neither was
    // given.
    std::shared_ptr<Win> p;
    if (parent && !messageOnly) {
      p = findLocked(parent);
      if (!p) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return nullptr;
      }
    }
    if (child && !p) {
      SetLastError(ERROR_TLW_WITH_WSCHILD);
      return nullptr;
    }
    if (!child && p) {
      // The owner of a top-level window is always a top-level window.
      while (p->parent) p = findLocked(p->parent);
    }
    // Handles only count up here, in steps of two, so this code does not give a destroyed window's
    // handle to a new one.
    w->hwnd = reinterpret_cast<HWND>(g.nextHandle);
    g.nextHandle += 2;
    w->thread = self;
    w->cls = cls;
    w->proc = cls->wc.lpfnWndProc;
    w->instance = instance;
    w->extra.assign(static_cast<size_t>(cls->wc.cbWndExtra), 0);
    w->messageOnly = messageOnly;
    // A window that is neither child nor popup gets a caption in any case. `style` itself is
    // changed, so the CREATESTRUCT below shows the added bits too.
    if (!child && !messageOnly && !(style & WS_POPUP)) style |= WS_CAPTION | WS_CLIPSIBLINGS;
    if (child) {
      w->parent = p->hwnd;
      // A child has no menu; the parameter carries its id instead.
      w->id = reinterpret_cast<LONG_PTR>(menu);
    } else if (p) {
      w->owner = p->hwnd;
    }
    // Shown, minimised and maximised come from the show sequence below.
    w->style = style & ~(WS_VISIBLE | WS_MINIMIZE | WS_MAXIMIZE);
    w->exStyle = exStyle;
    // WS_CAPTION is made of two bits, hence the comparison with the whole value: a window with
    // WS_BORDER alone has one of them and must not count as captioned.
    if ((style & WS_CAPTION) == WS_CAPTION || (exStyle & WS_EX_DLGMODALFRAME) ||
        (style & WS_THICKFRAME))
      w->exStyle |= WS_EX_WINDOWEDGE;
    // Position: CW_USEDEFAULT cascades top-level windows over the primary work area.
    const Monitor* prim = primaryLocked();
    RECT work = prim ? prim->work : RECT{0, 0, 1920, 1040};
    int cx = width, cy = height;
    if (child) {
      // CW_USEDEFAULT in x decides for y as well, whatever y holds; width does the same for
      // height.
      if (x == CW_USEDEFAULT) x = y = 0;
      if (width == CW_USEDEFAULT) cx = cy = 0;
    } else {
      if (x == CW_USEDEFAULT) {
        // Each default position lies 26 further right and down, and the ninth starts over: offsets
        // 0, 26, 52 up to 182, then 0 again.
        int step = 26 * (g.cascade++ % 8);
        x = work.left + step;
        y = work.top + step;
      }
      if (width == CW_USEDEFAULT) {
        // Three quarters of the work area: 1440 by 780 on one of 1920x1040.
        cx = (work.right - work.left) * 3 / 4;
        cy = (work.bottom - work.top) * 3 / 4;
      }
    }
    cx = std::max(cx, 0);
    cy = std::max(cy, 0);
    POINT origin{0, 0};
    // A child's position is given relative to its parent's client area but stored in screen
    // coordinates. With the parent's client corner at (100, 150), a child at (10, 20) gets a
    // rectangle starting at (110, 170).
    if (child) origin = POINT{p->client.left, p->client.top};
    w->rc = RECT{origin.x + x, origin.y + y, origin.x + x + cx, origin.y + y + cy};
    // Provisional: the whole window counts as client area until WM_NCCALCSIZE has been answered.
    w->client = w->rc;
    w->restore = w->rc;
    const Monitor* mon = monitorForRectLocked(w->rc, MONITOR_DEFAULTTONEAREST);
    // A child takes its parent's dpi, whichever monitor it lies on.
    w->dpi = child ? p->dpi : (mon ? mon->dpi : 96);
    g.windows[reinterpret_cast<uintptr_t>(w->hwnd)] = w;
    if (child) {
      // The front of the list is the top, so a new child starts above its siblings.
      p->children.insert(p->children.begin(), w->hwnd);
    } else if (!messageOnly) {
      // New top-level windows go to the top of their band.
      auto pos = g.top.begin();
      // `top` keeps all topmost windows ahead of the others. A new ordinary window passes over
      // them: with two topmost windows in front it goes in at index 2, while a new topmost one
      // goes in at 0.
      if (!(exStyle & WS_EX_TOPMOST)) {
        while (pos != g.top.end()) {
          auto o = findLocked(*pos);
          if (!o || !(o->exStyle & WS_EX_TOPMOST)) break;
          ++pos;
        }
      }
      g.top.insert(pos, w->hwnd);
    }
  }
  HWND hwnd = w->hwnd;
  // Reported before the first message is sent, so observers and the driver know the window before
  // anything happens to it.
  if (observed()) {
    WindowEvent e;
    e.kind = WindowEvent::Kind::Created;
    e.hwnd = hwnd;
    e.threadId = self;
    {
      std::lock_guard<std::mutex> guard(g.m);
      e.state = snapshotLocked(*w);
    }
    emit(std::move(e), [](display::Driver& d, const WindowEvent& e) { d.created(*e.state); });
    if (!child && !messageOnly) emitZOrder();
  }

  CREATESTRUCT cs;
  cs.lpCreateParams = param;
  cs.hInstance = instance;
  cs.hMenu = menu;
  cs.hwndParent = messageOnly ? HWND_MESSAGE : parent;
  cs.x = w->rc.left;
  cs.y = w->rc.top;
  cs.cx = w->rc.right - w->rc.left;
  cs.cy = w->rc.bottom - w->rc.top;
  cs.style = static_cast<int32_t>(style);
  cs.lpszName = windowName;
  cs.lpszClass = className;
  cs.dwExStyle = exStyle;

  // Ends a creation that the window refused. After a refused WM_NCCREATE it gets only
  // WM_NCDESTROY; after WM_CREATE gave -1 it goes through the whole of DestroyWindow. The error is
  // set last, since the calls before it may set their own.
  auto fail = [&](bool sendDestroyFirst) -> HWND {
    if (!IsWindow(hwnd)) return nullptr;
    if (sendDestroyFirst) DestroyWindow(hwnd);
    else sendNcDestroy(hwnd);
    emitZOrder();
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  };

  if (!child && !messageOnly) {
    // Asked for before the lock is taken, since the window's procedure may have to answer. The
    // clamped size goes into `cs` as well, so WM_NCCREATE and WM_CREATE see the size the window
    // really has.
    MINMAXINFO mmi = minMaxInfo(hwnd);
    std::lock_guard<std::mutex> guard(g.m);
    if (auto cur = findLocked(hwnd)) {
      int cw = std::clamp<int>(cur->rc.right - cur->rc.left, 0, mmi.ptMaxTrackSize.x);
      int ch = std::clamp<int>(cur->rc.bottom - cur->rc.top, 0, mmi.ptMaxTrackSize.y);
      cur->rc.right = cur->rc.left + cw;
      cur->rc.bottom = cur->rc.top + ch;
      cs.cx = cw;
      cs.cy = ch;
    }
  }
  w->created = true;
  if (!send(hwnd, WM_NCCREATE, 0, reinterpret_cast<LPARAM>(&cs))) return fail(false);
  if (!IsWindow(hwnd)) return nullptr;
  // The client area from WM_NCCALCSIZE, in the parent's client coordinates.
  {
    RECT r;
    POINT origin{0, 0};
    {
      std::lock_guard<std::mutex> guard(g.m);
      auto cur = findLocked(hwnd);
      if (!cur) return nullptr;
      if (cur->parent)
        if (auto p = findLocked(cur->parent)) origin = POINT{p->client.left, p->client.top};
      r = cur->rc;
    }
    // The procedure changes this rectangle in place from window to client area. For a child at
    // (110, 170, 210, 220) whose parent's client corner is (100, 150), it gets (10, 20, 110, 70);
    // the answer is then moved back by the same origin.
    RECT rel{r.left - origin.x, r.top - origin.y, r.right - origin.x, r.bottom - origin.y};
    send(hwnd, WM_NCCALCSIZE, 0, reinterpret_cast<LPARAM>(&rel));
    std::lock_guard<std::mutex> guard(g.m);
    if (auto cur = findLocked(hwnd))
      cur->client = RECT{rel.left + origin.x, rel.top + origin.y, rel.right + origin.x,
                         rel.bottom + origin.y};
  }
  if (send(hwnd, WM_CREATE, 0, reinterpret_cast<LPARAM>(&cs)) == -1) return fail(true);
  if (!IsWindow(hwnd)) return nullptr;
  {
    RECT client;
    POINT origin{0, 0};
    {
      std::lock_guard<std::mutex> guard(g.m);
      auto cur = findLocked(hwnd);
      if (!cur) return nullptr;
      client = cur->client;
      if (cur->parent)
        if (auto p = findLocked(cur->parent)) origin = POINT{p->client.left, p->client.top};
    }
    // Sent only now because the client area was not known earlier. Old and new rectangle are the
    // same, as nothing has moved.
    emitChanged(hwnd, [](display::Driver& d, const WindowEvent& e) {
      d.positionChanged(*e.state, e.state->window, e.state->window);
    });
    // The size comes from the rectangle read after WM_CREATE, so a handler that resized its window
    // there is taken into account.
    send(hwnd, WM_SIZE, SIZE_RESTORED,
         MAKELPARAM(client.right - client.left, client.bottom - client.top));
    send(hwnd, WM_MOVE, 0, MAKELPARAM(client.left - origin.x, client.top - origin.y));
  }
  // The parent hears of the child only once the child has handled its own creation messages.
  if (child && !(exStyle & WS_EX_NOPARENTNOTIFY) && IsWindow(hwnd)) {
    send(parent, WM_PARENTNOTIFY, MAKEWPARAM(WM_CREATE, static_cast<int>(w->id)),
         reinterpret_cast<LPARAM>(hwnd));
  }
  if (!IsWindow(hwnd)) return nullptr;
  // The stored style was stripped of these bits at the start, so the caller's `style` is used to
  // bring them about through ShowWindow. A window that is to be maximised or minimised but not
  // visible is put in that state and then hidden.
  if (style & WS_MAXIMIZE) {
    ShowWindow(hwnd, (style & WS_VISIBLE) ? SW_SHOWMAXIMIZED : SW_MAXIMIZE);
    if (!(style & WS_VISIBLE)) ShowWindow(hwnd, SW_HIDE);
  } else if (style & WS_MINIMIZE) {
    ShowWindow(hwnd, SW_SHOWMINNOACTIVE);
    if (!(style & WS_VISIBLE)) ShowWindow(hwnd, SW_HIDE);
  } else if (style & WS_VISIBLE) {
    ShowWindow(hwnd, SW_SHOW);
  }
  return IsWindow(hwnd) ? hwnd : nullptr;
}

// Works only on the window's own thread. The order is: tell the parent, destroy the owned windows,
// hide, hand on the activation, send WM_DESTROY downwards and then WM_NCDESTROY upwards.
BOOL DestroyWindow(HWND hwnd) {
  Globals& g = globals();
  std::vector<HWND> owned;
  HWND parent = nullptr;
  LONG_PTR id = 0;
  bool notifyParent = false;
  {
    std::lock_guard<std::mutex> guard(g.m);
    auto w = findLocked(hwnd);
    if (!w) {
      SetLastError(ERROR_INVALID_WINDOW_HANDLE);
      return 0;
    }
    if (w->thread != GetCurrentThreadId()) {
      SetLastError(ERROR_ACCESS_DENIED);
      return 0;
    }
    // A second call from one of the handlers below, for example from WM_DESTROY, reports success
    // and leaves the work to the call already under way.
    if (w->destroying) return 1;  // already on its way
    // Also keeps the window out of the lists of owned windows and of candidates for activation in
    // other calls.
    w->destroying = true;
    for (auto& [key, o] : g.windows)
      if (o->owner == hwnd && !o->destroying) owned.push_back(o->hwnd);
    parent = w->parent;
    id = w->id;
    notifyParent = parent && !(w->exStyle & WS_EX_NOPARENTNOTIFY);
  }
  if (notifyParent) send(parent, WM_PARENTNOTIFY, MAKEWPARAM(WM_DESTROY, static_cast<int>(id)),
                         reinterpret_cast<LPARAM>(hwnd));
  // Owned windows go first; one of another thread is destroyed on its own thread.
  for (HWND o : owned) {
    // Looked up afresh, as destroying one owned window may have taken another with it; 0 then
    // means nothing is left to do.
    DWORD t = threadOf(o);
    if (t == GetCurrentThreadId()) {
      DestroyWindow(o);
    } else if (t) {
      // On the owner's thread the call passes the thread check above, which would refuse it here.
      runOnOwner(o, [o] { return static_cast<LRESULT>(DestroyWindow(o)); }, nullptr);
    }
  }
  // Hidden, and no longer active, focused or captured.
  bool wasVisible = false;
  {
    std::lock_guard<std::mutex> guard(g.m);
    if (auto w = findLocked(hwnd)) {
      wasVisible = (w->style & WS_VISIBLE) != 0;
      w->style &= ~WS_VISIBLE;
    }
  }
  if (wasVisible) emitChanged(hwnd, [](display::Driver& d, const WindowEvent& e) { d.shown(*e.state, false); });
  HWND nextActive = nullptr;
  bool wasActive = false;
  {
    std::lock_guard<std::mutex> guard(g.m);
    ThreadInput& in = g.input[GetCurrentThreadId()];
    wasActive = in.active == hwnd;
    if (wasActive) {
      in.active = nullptr;
      // The owner, else the next visible top-level window of this thread, takes over.
      auto w = findLocked(hwnd);
      HWND owner = w ? w->owner : nullptr;
      auto o = owner ? findLocked(owner) : nullptr;
      // An owner that is hidden or being destroyed itself cannot take over. The search then goes
      // down the z-order for a window that is visible and enabled.
      if (o && (o->style & WS_VISIBLE) && !o->destroying) {
        nextActive = owner;
      } else {
        for (HWND t : g.top) {
          auto c = findLocked(t);
          // This window is still in `top` at this point, so it has to be left out by name.
          if (c && c->hwnd != hwnd && !c->destroying && (c->style & WS_VISIBLE) &&
              !(c->style & WS_DISABLED) && c->thread == GetCurrentThreadId()) {
            nextActive = t;
            break;
          }
        }
      }
    }
    if (g.foreground == hwnd) g.foreground = nullptr;
    // Focus held by any child, however deep, goes too, since the children are destroyed along with
    // the window.
    if (in.focus == hwnd || isChildLocked(hwnd, in.focus)) in.focus = nullptr;
    if (g.capture == hwnd) g.capture = nullptr;
  }
  // The window hears that it lost activation while it still exists, before WM_DESTROY.
  if (wasActive) {
    send(hwnd, WM_NCACTIVATE, 0, 0);
    send(hwnd, WM_ACTIVATE, WA_INACTIVE, reinterpret_cast<LPARAM>(nextActive));
    if (nextActive) activate(nextActive, true);
  }
  // All of WM_DESTROY goes down the tree before the first WM_NCDESTROY, so no window is unlinked
  // until the whole tree has been told.
  sendDestroy(hwnd);
  sendNcDestroy(hwnd);
  emitZOrder();
  return 1;
}

BOOL IsWindow(HWND hwnd) { return find(hwnd) ? 1 : 0; }

DWORD GetWindowThreadProcessId(HWND hwnd, DWORD* processId) {
  auto w = find(hwnd);
  if (!w) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return 0;
  }
  // The same value for each window, since the table holds this process's windows only.
  if (processId) *processId = 1;
  return w->thread;
}

// Calls the given procedure directly: no subclass is involved and observers get no message event.
LRESULT CallWindowProc(WNDPROC proc, HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
  if (!proc) return 0;
  return proc(hwnd, message, wParam, lParam);
}

// ---- sends -------------------------------------------------------------------------------------

namespace {
// Works through a copied list with no lock held. Windows of the calling thread are called
// directly, the others through their threads. The timeout counts for each window, not for the
// whole broadcast; 0 leaves the default of SendOptions in place.
void broadcastSend(UINT message, WPARAM wParam, LPARAM lParam, UINT timeoutMs) {
  std::vector<HWND> targets = realTable().broadcastTargets();
  for (HWND target : targets) {
    DWORD t = threadOf(target);
    // Destroyed since the list was copied.
    if (!t) continue;
    if (t == GetCurrentThreadId()) {
      callProcedure(target, message, wParam, lParam, true);
      continue;
    }
    // A thread that is already hung is passed over at once; `abortIfHung` below covers one that
    // stops responding during the send.
    if (threadHung(t)) {
      std::fprintf(stderr, "desk: broadcast %#x skips window %p: thread %lu is not responding\n",
                   message, static_cast<void*>(target), static_cast<unsigned long>(t));
      continue;
    }
    SendOptions options;
    options.abortIfHung = true;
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
  // On the caller's own thread the procedure runs at once without the queue; otherwise the send
  // goes to the window's thread. A 0 may be the procedure's own answer, so only the last error
  // shows that the window was missing.
  DWORD owner = threadOf(hwnd);
  if (!owner) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return 0;
  }
  if (owner == GetCurrentThreadId()) return callProcedure(hwnd, message, wParam, lParam, true);
  return sendToThread(owner, hwnd, message, wParam, lParam, {}, SendOptions{}, nullptr);
}

LRESULT SendMessageTimeout(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam, UINT flags,
                           UINT timeoutMs, DWORD_PTR* result) {
  if (hwnd == HWND_BROADCAST) {
    broadcastSend(message, wParam, lParam, timeoutMs);
    if (result) *result = 0;
    return 1;
  }
  DWORD owner = threadOf(hwnd);
  if (!owner) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return 0;
  }
  // No timeout applies here: the procedure runs within this call and returns when it is done.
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
  // `result` is left untouched when the send fails.
  if (!ok) return 0;
  if (result) *result = static_cast<DWORD_PTR>(r);
  return 1;
}

BOOL InSendMessage() { return inSendMessage() ? 1 : 0; }

// ---- window data -------------------------------------------------------------------------------

LONG_PTR GetWindowLongPtr(HWND hwnd, int index) {
  Globals& g = globals();
  std::lock_guard<std::mutex> guard(g.m);
  auto w = findLocked(hwnd);
  if (!w) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return 0;
  }
  switch (index) {
    // Sign-extended through 32 bits: a style with the top bit set, such as WS_POPUP, comes back
    // negative.
    case GWL_STYLE: return static_cast<LONG_PTR>(static_cast<int32_t>(w->style));
    case GWL_EXSTYLE: return static_cast<LONG_PTR>(static_cast<int32_t>(w->exStyle));
    case GWLP_USERDATA: return w->userData;
    case GWLP_WNDPROC: return reinterpret_cast<LONG_PTR>(w->proc);
    case GWLP_HINSTANCE: return reinterpret_cast<LONG_PTR>(w->instance);
    case GWLP_HWNDPARENT: return reinterpret_cast<LONG_PTR>(w->parent ? w->parent : w->owner);
    case GWLP_ID: return w->id;
    default: break;
  }
  // Indexes from 0 up are byte offsets into the extra bytes, and the whole value must fit. With 16
  // extra bytes and 8-byte values, 8 is the last valid offset. memcpy is used because an offset
  // need not be aligned.
  if (index >= 0 && static_cast<size_t>(index) + sizeof(LONG_PTR) <= w->extra.size()) {
    LONG_PTR v;
    std::memcpy(&v, w->extra.data() + index, sizeof v);
    return v;
  }
  SetLastError(ERROR_INVALID_INDEX);
  return 0;
}

LONG_PTR SetWindowLongPtr(HWND hwnd, int index, LONG_PTR value) {
  Globals& g = globals();
  if (index == GWL_STYLE || index == GWL_EXSTYLE) {
    // Style changes tell the window: they run on its thread.
    LRESULT previous = 0;
    bool ok = runOnOwner(hwnd, [&]() -> LRESULT {
      STYLESTRUCT ss;
      {
        std::lock_guard<std::mutex> guard(g.m);
        auto w = findLocked(hwnd);
        if (!w) return 0;
        ss.styleOld = index == GWL_STYLE ? w->style : w->exStyle;
      }
      ss.styleNew = static_cast<DWORD>(value);
      // The handler gets a pointer to `ss` and may change `styleNew`, which is why the new style
      // is taken from there afterwards and not from `value`. The window is looked up again too, as
      // the handler may have destroyed it.
      send(hwnd, WM_STYLECHANGING, static_cast<WPARAM>(index), reinterpret_cast<LPARAM>(&ss));
      {
        std::lock_guard<std::mutex> guard(g.m);
        auto w = findLocked(hwnd);
        if (!w) return 0;
        DWORD& field = index == GWL_STYLE ? w->style : w->exStyle;
        // Visible, minimised and maximised cannot be changed this way: a shown window stays shown
        // even if `value` lacks WS_VISIBLE.
        DWORD keep = index == GWL_STYLE ? (field & (WS_VISIBLE | WS_MINIMIZE | WS_MAXIMIZE)) : 0;
        DWORD next = ss.styleNew;
        if (index == GWL_STYLE) next = (next & ~(WS_VISIBLE | WS_MINIMIZE | WS_MAXIMIZE)) | keep;
        field = next;
      }
      send(hwnd, WM_STYLECHANGED, static_cast<WPARAM>(index), reinterpret_cast<LPARAM>(&ss));
      emitChanged(hwnd, [index, before = ss.styleOld](display::Driver& d, const WindowEvent& e) {
        // The driver gets the earlier value of both styles; the one that was not set is passed as
        // it stands now.
        d.styleChanged(*e.state, index == GWL_STYLE ? before : e.state->style,
                       index == GWL_EXSTYLE ? before : e.state->exStyle);
      });
      return static_cast<LRESULT>(static_cast<int32_t>(ss.styleOld));
    }, &previous);
    if (!ok) return 0;
    // Cleared so that a caller can tell a previous value of 0 from a failure.
    SetLastError(ERROR_SUCCESS);
    return previous;
  }
  LONG_PTR old = 0;
  {
    std::lock_guard<std::mutex> guard(g.m);
    auto w = findLocked(hwnd);
    if (!w) {
      SetLastError(ERROR_INVALID_WINDOW_HANDLE);
      return 0;
    }
    switch (index) {
      case GWLP_USERDATA:
        old = w->userData;
        w->userData = value;
        break;
      case GWLP_WNDPROC:
        old = reinterpret_cast<LONG_PTR>(w->proc);
        w->proc = reinterpret_cast<WNDPROC>(value);
        break;
      case GWLP_HINSTANCE:
        old = reinterpret_cast<LONG_PTR>(w->instance);
        w->instance = reinterpret_cast<HINSTANCE>(value);
        break;
      case GWLP_ID:
        old = w->id;
        w->id = value;
        break;
      case GWLP_HWNDPARENT: {
        // For a top-level window: its owner.
        old = reinterpret_cast<LONG_PTR>(w->parent ? w->parent : w->owner);
        // A child keeps its parent; only the owner of a top-level window is changed here.
        if (w->parent) break;
        HWND owner = reinterpret_cast<HWND>(value);
        if (owner) {
          auto o = findLocked(owner);
          if (!o) {
            SetLastError(ERROR_INVALID_WINDOW_HANDLE);
            return 0;
          }
          while (o->parent) o = findLocked(o->parent);
          // A window may not own itself, directly or through a chain.
          for (auto c = o; c; c = c->owner ? findLocked(c->owner) : nullptr) {
            // The walk goes upwards from the new owner. If a main window owns a dialog, making the
            // dialog the main window's owner meets the main window on the way and is refused; a
            // ring would make the owner walk in GetAncestor endless.
            if (c->hwnd == hwnd) {
              SetLastError(ERROR_INVALID_PARAMETER);
              return 0;
            }
          }
          // A child given as owner stands for its top-level window, as in CreateWindowEx.
          owner = o->hwnd;
        }
        w->owner = owner;
        break;
      }
      default:
        if (index >= 0 && static_cast<size_t>(index) + sizeof(LONG_PTR) <= w->extra.size()) {
          std::memcpy(&old, w->extra.data() + index, sizeof old);
          std::memcpy(w->extra.data() + index, &value, sizeof value);
          break;
        }
        SetLastError(ERROR_INVALID_INDEX);
        return 0;
    }
  }
  SetLastError(ERROR_SUCCESS);
  // Observers get a change event for each index, but the driver has something to do only when the
  // owner changed.
  emitChanged(hwnd, [index](display::Driver& d, const WindowEvent& e) {
    if (index == GWLP_HWNDPARENT) d.decorationsChanged(*e.state);  // its owner
  });
  return old;
}

LONG_PTR GetClassLongPtr(HWND hwnd, int index) {
  auto w = find(hwnd);
  if (!w) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return 0;
  }
  constexpr int GCW_ATOM = -32;
  constexpr int GCL_STYLE = -26;
  constexpr int GCLP_WNDPROC = -24;
  switch (index) {
    case GCW_ATOM: return w->cls->atom;
    case GCL_STYLE: return w->cls->wc.style;
    case GCLP_WNDPROC: return reinterpret_cast<LONG_PTR>(w->cls->wc.lpfnWndProc);
    default: SetLastError(ERROR_INVALID_INDEX); return 0;
  }
}

BOOL SetProp(HWND hwnd, const char16_t* name, HANDLE data) {
  if (!name) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  {
    Globals& g = globals();
    std::lock_guard<std::mutex> guard(g.m);
    auto w = findLocked(hwnd);
    if (!w) {
      SetLastError(ERROR_INVALID_WINDOW_HANDLE);
      return 0;
    }
    // A second value under the same name replaces the first. The table keeps the handle only and
    // never frees what it refers to.
    w->props[name] = data;
  }
  emitChanged(hwnd, [](display::Driver& d, const WindowEvent& e) { d.decorationsChanged(*e.state); });
  return 1;
}

HANDLE GetProp(HWND hwnd, const char16_t* name) {
  if (!name) return nullptr;
  Globals& g = globals();
  std::lock_guard<std::mutex> guard(g.m);
  auto w = findLocked(hwnd);
  if (!w) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return nullptr;
  }
  auto it = w->props.find(name);
  return it == w->props.end() ? nullptr : it->second;
}

HANDLE RemoveProp(HWND hwnd, const char16_t* name) {
  if (!name) return nullptr;
  HANDLE out = nullptr;
  {
    Globals& g = globals();
    std::lock_guard<std::mutex> guard(g.m);
    auto w = findLocked(hwnd);
    if (!w) {
      SetLastError(ERROR_INVALID_WINDOW_HANDLE);
      return nullptr;
    }
    auto it = w->props.find(name);
    // Nothing was removed, so no change is reported.
    if (it == w->props.end()) return nullptr;
    out = it->second;
    w->props.erase(it);
  }
  emitChanged(hwnd, [](display::Driver& d, const WindowEvent& e) { d.decorationsChanged(*e.state); });
  return out;
}

BOOL SetProp(HWND hwnd, const char* name, HANDLE data) {
  // The cast picks the UTF-16 overload, which sets the error for a null name.
  if (!name) return SetProp(hwnd, static_cast<const char16_t*>(nullptr), data);
  // The converted string lives until the end of the whole call expression, so the pointer stays
  // valid for it.
  return SetProp(hwnd, fromUtf8(name).c_str(), data);
}
HANDLE GetProp(HWND hwnd, const char* name) {
  if (!name) return nullptr;
  return GetProp(hwnd, fromUtf8(name).c_str());
}
HANDLE RemoveProp(HWND hwnd, const char* name) {
  if (!name) return nullptr;
  return RemoveProp(hwnd, fromUtf8(name).c_str());
}

BOOL SetWindowText(HWND hwnd, const char16_t* text) {
  if (!IsWindow(hwnd)) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return 0;
  }
  // Goes through WM_SETTEXT, so the window's procedure and subclasses can act on it, on the
  // window's own thread. Null is sent as an empty text.
  return SendMessage(hwnd, WM_SETTEXT, 0, reinterpret_cast<LPARAM>(text ? text : u"")) ? 1 : 0;
}

int GetWindowText(HWND hwnd, char16_t* buffer, int maxCount) {
  // The stored text is read directly, from any thread.
  auto w = find(hwnd);
  if (!w) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    if (buffer && maxCount > 0) buffer[0] = 0;
    return 0;
  }
  std::u16string text;
  {
    // Copied under the lock, since another thread may be changing the text; the cutting to size is
    // done on the copy.
    std::lock_guard<std::mutex> guard(globals().m);
    text = w->text;
  }
  return copyText(text, buffer, maxCount);
}

int GetWindowTextLength(HWND hwnd) {
  auto w = find(hwnd);
  if (!w) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return 0;
  }
  std::lock_guard<std::mutex> guard(globals().m);
  // Counted in UTF-16 units without the closing zero, so a character outside the basic plane
  // counts as two.
  return static_cast<int>(w->text.size());
}

// ---- relations ---------------------------------------------------------------------------------

HWND GetParent(HWND hwnd) {
  Globals& g = globals();
  std::lock_guard<std::mutex> guard(g.m);
  auto w = findLocked(hwnd);
  if (!w) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return nullptr;
  }
  // The style bits decide. An overlapped window with an owner gives null here, while GetWindow
  // with GW_OWNER still names the owner.
  if (w->style & WS_CHILD) return w->parent;
  if (w->style & WS_POPUP) return w->owner;
  return nullptr;
}

HWND GetWindow(HWND hwnd, UINT cmd) {
  Globals& g = globals();
  std::lock_guard<std::mutex> guard(g.m);
  auto w = findLocked(hwnd);
  if (!w) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return nullptr;
  }
  // Children are looked up in their parent's list, all others in the top-level list. A
  // message-only window is in neither, so it has no next or previous window.
  const std::vector<HWND>* siblings = &g.top;
  if (w->parent) {
    auto p = findLocked(w->parent);
    siblings = p ? &p->children : nullptr;
  }
  switch (cmd) {
    case GW_OWNER: return w->owner;
    case GW_CHILD: return w->children.empty() ? nullptr : w->children.front();
    case GW_HWNDFIRST: return siblings && !siblings->empty() ? siblings->front() : nullptr;
    case GW_HWNDLAST: return siblings && !siblings->empty() ? siblings->back() : nullptr;
    case GW_HWNDNEXT:
    case GW_HWNDPREV: {
      if (!siblings) return nullptr;
      auto it = std::find(siblings->begin(), siblings->end(), hwnd);
      if (it == siblings->end()) return nullptr;
      // Lists run from top to bottom, so the next window is the one below.
      if (cmd == GW_HWNDNEXT) return (it + 1) == siblings->end() ? nullptr : *(it + 1);
      return it == siblings->begin() ? nullptr : *(it - 1);
    }
    default: SetLastError(ERROR_INVALID_GW_COMMAND); return nullptr;
  }
}

// A fixed handle rather than a window made here; GetAncestor gives it as the parent of windows
// that have none.
HWND GetDesktopWindow() { return reinterpret_cast<HWND>(0x10010); }

HWND GetAncestor(HWND hwnd, UINT flags) {
  Globals& g = globals();
  std::lock_guard<std::mutex> guard(g.m);
  auto w = findLocked(hwnd);
  if (!w) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return nullptr;
  }
  switch (flags) {
    case GA_PARENT: return w->parent ? w->parent : GetDesktopWindow();
    case GA_ROOT: {
      while (w->parent) w = findLocked(w->parent);
      return w->hwnd;
    }
    case GA_ROOTOWNER: {
      while (w->parent) w = findLocked(w->parent);
      // Owners are kept as top-level windows, so after the climb through the parents only owner
      // links need following.
      while (w->owner) {
        auto o = findLocked(w->owner);
        if (!o) break;
        w = o;
      }
      return w->hwnd;
    }
    default: SetLastError(ERROR_INVALID_PARAMETER); return nullptr;
  }
}

namespace detail {
// True at any depth below `parent`, but not for `parent` itself. Ownership does not count, only
// parent links. The caller holds the globals' mutex.
bool isChildLocked(HWND parent, HWND hwnd) {
  if (!parent || !hwnd) return false;
  auto w = findLocked(hwnd);
  while (w && w->parent) {
    if (w->parent == parent) return true;
    w = findLocked(w->parent);
  }
  return false;
}
}  // namespace detail

BOOL IsChild(HWND parent, HWND hwnd) {
  std::lock_guard<std::mutex> guard(globals().m);
  return isChildLocked(parent, hwnd) ? 1 : 0;
}

namespace {
bool enumerate(std::vector<HWND> list, WNDENUMPROC proc, LPARAM lParam) {
  for (HWND h : list) {
    // The callbacks run without the lock and may destroy windows, so each is tested when its turn
    // comes.
    if (!IsWindow(h)) continue;
    if (!proc(h, lParam)) return false;
  }
  return true;
}

// Each child is followed at once by its own descendants, before the next sibling. The caller holds
// the globals' mutex.
void descendantsLocked(const Win& w, std::vector<HWND>& out) {
  for (HWND c : w.children) {
    out.push_back(c);
    if (auto cw = findLocked(c)) descendantsLocked(*cw, out);
  }
}
}  // namespace

BOOL EnumWindows(WNDENUMPROC proc, LPARAM lParam) {
  if (!proc) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  std::vector<HWND> list;
  {
    std::lock_guard<std::mutex> guard(globals().m);
    list = globals().top;
  }
  enumerate(list, proc, lParam);
  return 1;
}

BOOL EnumChildWindows(HWND parent, WNDENUMPROC proc, LPARAM lParam) {
  if (!proc) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  if (!parent) return EnumWindows(proc, lParam);
  std::vector<HWND> list;
  {
    std::lock_guard<std::mutex> guard(globals().m);
    auto w = findLocked(parent);
    if (!w) {
      SetLastError(ERROR_INVALID_WINDOW_HANDLE);
      return 0;
    }
    descendantsLocked(*w, list);
  }
  enumerate(list, proc, lParam);
  return 1;
}

BOOL EnumThreadWindows(DWORD threadId, WNDENUMPROC proc, LPARAM lParam) {
  if (!proc) return 0;
  std::vector<HWND> list;
  {
    std::lock_guard<std::mutex> guard(globals().m);
    for (HWND h : globals().top)
      if (auto w = findLocked(h); w && w->thread == threadId) list.push_back(h);
  }
  return enumerate(list, proc, lParam) ? 1 : 0;
}

HWND FindWindowEx(HWND parent, HWND childAfter, const char16_t* className,
                  const char16_t* windowName) {
  Globals& g = globals();
  std::lock_guard<std::mutex> guard(g.m);
  std::vector<HWND> list;
  if (parent == HWND_MESSAGE) {
    for (auto& [id, w] : g.windows)
      if (w->messageOnly) list.push_back(w->hwnd);
    // Message-only windows have no z-order. Sorting by handle gives a steady one, so a caller can
    // step through them with `childAfter`.
    std::sort(list.begin(), list.end());
  } else if (parent) {
    auto p = findLocked(parent);
    if (!p) {
      SetLastError(ERROR_INVALID_WINDOW_HANDLE);
      return nullptr;
    }
    list = p->children;
  } else {
    list = g.top;
  }
  std::shared_ptr<ClassInfo> cls;
  if (className) {
    cls = findClassLocked(className);
    // A class that does not exist matches no window, so the search can end here.
    if (!cls) return nullptr;
  }
  // With `childAfter` the search begins behind it; if it is not in the list, nothing is found. The
  // title must match exactly: null accepts any, an empty string only windows without text.
  bool started = childAfter == nullptr;
  for (HWND h : list) {
    if (!started) {
      started = h == childAfter;
      continue;
    }
    auto w = findLocked(h);
    if (!w) continue;
    if (cls && w->cls != cls) continue;
    if (windowName && w->text != windowName) continue;
    return h;
  }
  return nullptr;
}

HWND FindWindow(const char16_t* className, const char16_t* windowName) {
  return FindWindowEx(nullptr, nullptr, className, windowName);
}

namespace {
// Right and bottom edges are outside: in a rectangle from 0 to 100, 99 is inside and 100 is not.
// Two windows side by side thus never both claim a point.
bool contains(const RECT& r, POINT p) {
  return p.x >= r.left && p.x < r.right && p.y >= r.top && p.y < r.bottom;
}

// The deepest visible child under the point, starting at `w`; a disabled child is passed over
// (its parent answers for it).
HWND deepestLocked(const std::shared_ptr<Win>& w, POINT pt) {
  // Front to back, so the first visible child that holds the point decides and those beneath it
  // are not tried.
  for (HWND c : w->children) {
    auto cw = findLocked(c);
    if (!cw || !(cw->style & WS_VISIBLE) || !contains(cw->rc, pt)) continue;
    if (cw->style & WS_DISABLED) return w->hwnd;
    return deepestLocked(cw, pt);
  }
  return w->hwnd;
}
}  // namespace

HWND WindowFromPoint(POINT point) {
  Globals& g = globals();
  std::lock_guard<std::mutex> guard(g.m);
  for (HWND h : g.top) {
    auto w = findLocked(h);
    if (!w || !(w->style & WS_VISIBLE) || !contains(w->rc, point)) continue;
    if (w->exStyle & WS_EX_TRANSPARENT) continue;
    return deepestLocked(w, point);
  }
  return nullptr;
}

HWND ChildWindowFromPoint(HWND parent, POINT point) {
  Globals& g = globals();
  std::lock_guard<std::mutex> guard(g.m);
  auto p = findLocked(parent);
  if (!p) return nullptr;
  // `point` comes in the parent's client coordinates, while the rectangles are in screen
  // coordinates. Only direct children are tried, hidden and disabled ones included; a point inside
  // the parent but over no child gives the parent.
  POINT screen{point.x + p->client.left, point.y + p->client.top};
  if (!contains(p->rc, screen)) return nullptr;
  for (HWND c : p->children) {
    auto cw = findLocked(c);
    if (cw && contains(cw->rc, screen)) return c;
  }
  return parent;
}

// ---- subclasses --------------------------------------------------------------------------------

BOOL SetWindowSubclass(HWND hwnd, SUBCLASSPROC proc, UINT_PTR id, DWORD_PTR refData) {
  if (!proc) return 0;
  Globals& g = globals();
  std::lock_guard<std::mutex> guard(g.m);
  auto w = findLocked(hwnd);
  // Only the window's own thread may do this, in keeping with the subclass frames, which are kept
  // for each thread.
  if (!w || w->thread != GetCurrentThreadId()) return 0;
  for (Subclass& s : w->subclasses) {
    // Procedure and id together name a subclass. Setting it again only replaces its data and keeps
    // its place in the chain.
    if (s.proc == proc && s.id == id) {
      s.refData = refData;
      return 1;
    }
  }
  // The end of the list is called first, so the newest subclass sees messages before the older
  // ones.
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
  if (!w || w->thread != GetCurrentThreadId()) return 0;
  for (auto it = w->subclasses.begin(); it != w->subclasses.end(); ++it) {
    if (it->proc == proc && it->id == id) {
      // Worked out before the erase, which makes the iterator invalid. If index 0 goes while index
      // 2 is running, that frame becomes 1 and its next call goes to index 0, once index 1; left
      // at 2, it would call itself. A subclass that removes itself keeps its number, and one less
      // is still the next in line.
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

// Passes the message one step down the chain: from the subclass at index 2 to the one at index 1,
// and from index 0 to the window procedure. Without a frame for this window it goes straight to
// the window procedure.
LRESULT DefSubclassProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
  SubclassFrame* frame = nullptr;
  // Searched from the innermost call outwards, because calls for other windows may lie on top.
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
    // The range is tested again because the list may have become shorter since the frame was
    // pushed.
    if (frame && frame->index > 0 && frame->index - 1 < w->subclasses.size()) {
      next = frame->index - 1;
      sub = w->subclasses[next].proc;
      subId = w->subclasses[next].id;
      subRef = w->subclasses[next].refData;
    }
  }
  if (sub) {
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

// ---- observers ---------------------------------------------------------------------------------

void addWindowObserver(WindowObserver* observer) {
  if (!observer) return;
  Observers& o = observers();
  std::lock_guard<std::mutex> guard(o.mutex);
  // The pointer is not owned. An observer added twice is called twice, and one removal takes out
  // both entries.
  o.list.push_back(observer);
  o.any.store(true);
}

void removeWindowObserver(WindowObserver* observer) {
  Observers& o = observers();
  std::lock_guard<std::mutex> guard(o.mutex);
  o.list.erase(std::remove(o.list.begin(), o.list.end(), observer), o.list.end());
  o.any.store(!o.list.empty());
}

std::shared_ptr<const WindowSnapshot> windowSnapshot(HWND hwnd) {
  Globals& g = globals();
  std::lock_guard<std::mutex> guard(g.m);
  auto w = findLocked(hwnd);
  return w ? snapshotLocked(*w) : nullptr;
}

std::vector<HWND> zOrder() {
  Globals& g = globals();
  std::lock_guard<std::mutex> guard(g.m);
  return g.top;
}

}  // namespace desk

namespace desk::detail {
// Empties the table without sending messages or reporting events, then sets up the same single
// monitor as a fresh start. Registered classes and observers stay, and window handles go on
// counting from where they were.
void resetWindows() {
  std::vector<std::pair<HWND, DWORD>> gone;
  {
    Globals& g = globals();
    std::lock_guard<std::mutex> guard(g.m);
    std::vector<std::shared_ptr<Win>> all;
    // Collected first, since unlinkLocked erases from the map that is being walked.
    for (auto& [id, w] : g.windows) all.push_back(w);
    for (auto& w : all) {
      gone.emplace_back(w->hwnd, w->thread);
      unlinkLocked(w);
    }
    g.input.clear();
    g.foreground = nullptr;
    g.capture = nullptr;
    g.cursor = POINT{0, 0};
    g.monitors.clear();
    Monitor m;
    m.id = g.nextMonitor++;
    m.name = u"\\\\.\\DISPLAY1";
    m.rect = RECT{0, 0, 1920, 1080};
    m.work = RECT{0, 0, 1920, 1040};
    m.dpi = 96;
    m.primary = true;
    g.monitors.push_back(m);
    g.perMonitorOff = false;
    g.systemDpi = 96;
    g.cascade = 0;
  }
  // Done last, with the globals' mutex released.
  for (auto& [h, t] : gone) purgeWindow(t, h);
}
}  // namespace desk::detail
