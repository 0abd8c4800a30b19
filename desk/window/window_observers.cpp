// What the window table tells its observers and the display driver: events in the order the
// changes were made, and the snapshots they carry.
#include <algorithm>
#include <condition_variable>
#include <deque>
#include <thread>

#include "desk/detail/window_internals.h"
#include "desk/window/display_driver.h"
#include "desk/window/thread.h"

namespace desk {
namespace detail {

namespace {

// One change as it waits for delivery: to the recorder (when it observed at the time) and to the
// display driver.
struct Pending {
  WindowEvent event;
  bool record = false;
  DriverCall drive;
};

// The mutex guards each member but `any`, which is atomic so that the cheap test in recorded()
// needs no lock. Callbacks run with the mutex released; `delivering` and `deliverer` mark who is
// running them in the meantime.
struct Observers {
  std::mutex mutex;
  std::vector<WindowObserver*> list;
  std::deque<Pending> pending;
  bool delivering = false;
  std::thread::id deliverer;
  uint64_t sequence = 0;
  uint64_t delivered = 0;
  std::condition_variable done;
  std::atomic<bool> any{false};
};

// Allocated on first use and not deleted, so threads that still emit while the process shuts down
// find it intact.
Observers& observers() {
  static Observers* o = new Observers;
  return *o;
}

}  // namespace

bool recorded() { return observers().any.load(std::memory_order_relaxed); }

bool observed() { return recorded() || display::driving(); }

namespace {

// Queues the change, then either drains the queue on this thread or leaves it to the thread
// already draining. One deliverer at a time keeps callbacks from overlapping and in queue order.
void deliver(WindowEvent event, bool record, DriverCall call) {
  Observers& o = observers();
  std::unique_lock<std::mutex> lock(o.mutex);
  // Numbered under the same lock as the push, so queue order and number order agree and one
  // `delivered` value can stand for everything before it.
  uint64_t mine = event.sequence = ++o.sequence;
  o.pending.push_back(Pending{std::move(event), record, std::move(call)});
  if (o.delivering) {
    // Whoever is delivering takes it, in order. An observer's own changes are delivered after
    // it returns; any other thread waits until its event has been seen, so a change is observed
    // by the time the call that made it returns.
    if (o.deliverer == std::this_thread::get_id()) return;
    // With mine = 7 this wakes once delivered is 7 or more, even if later events were handled
    // before this thread got to run.
    o.done.wait(lock, [&] { return o.delivered >= mine; });
    return;
  }
  o.delivering = true;
  o.deliverer = std::this_thread::get_id();
  while (!o.pending.empty()) {
    Pending next = std::move(o.pending.front());
    o.pending.pop_front();
    // A copy, because the lock is dropped during the callbacks and an observer may add or remove
    // observers from inside one.
    std::vector<WindowObserver*> list = o.list;
    lock.unlock();
    if (next.record) {
      for (WindowObserver* observer : list) observer->onWindowEvent(next.event);
    }
    if (next.drive) {
      if (auto d = display::driver()) next.drive(*d, next.event);
    }
    lock.lock();
    // Advanced after both the observers and the driver have run, since waiting threads take it as
    // proof that their event was seen.
    o.delivered = next.event.sequence;
    o.done.notify_all();
  }
  // The lock is held from the empty check to here, so no thread can queue an event believing that
  // this one will still deliver it.
  o.delivering = false;
  o.deliverer = std::thread::id();
}

}  // namespace

// Drops the driver call when no driver is active, and drops the whole event when that leaves
// nobody to tell.
void emit(WindowEvent event, DriverCall drive) {
  const bool record = recorded();
  if (drive && !display::driving()) drive = nullptr;
  if (!record && !drive) return;
  deliver(std::move(event), record, std::move(drive));
}

// Sends a call to the driver alone, through the same queue, so it keeps its place among the
// recorded events.
void drive(HWND hwnd, DriverCall call) {
  if (!call || !display::driving()) return;
  WindowEvent e;
  e.hwnd = hwnd;
  deliver(std::move(e), false, std::move(call));
}

// The caller holds globals().m, which keeps the window's fields and the menu table consistent
// while they are copied.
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

// Takes the snapshot under the table lock but emits after releasing it, because delivery runs
// callbacks that may themselves ask the table. A window already gone produces no event.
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

void emitZOrder() {
  if (!recorded()) return;
  WindowEvent e;
  e.kind = WindowEvent::Kind::ZOrder;
  {
    Globals& g = globals();
    std::lock_guard<std::mutex> guard(g.m);
    // The whole order is copied, so the event still shows the order at this moment if it is
    // delivered later.
    e.zOrder = g.top;
  }
  emit(std::move(e));
}

}  // namespace detail

using namespace detail;

// ---- observers ---------------------------------------------------------------------------------

void addWindowObserver(WindowObserver* observer) {
  if (!observer) return;
  Observers& o = observers();
  std::lock_guard<std::mutex> guard(o.mutex);
  o.list.push_back(observer);
  o.any.store(true);
}

void removeWindowObserver(WindowObserver* observer) {
  Observers& o = observers();
  std::lock_guard<std::mutex> guard(o.mutex);
  // Removes every entry for the observer, including repeats from adding it more than once.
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
