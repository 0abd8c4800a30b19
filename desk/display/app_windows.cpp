// Start and stop, the host's entries (the engine telling of its browser windows), and the watcher
// that checks the browser windows whenever something they depend on changed.
#include "desk/display/app_windows.h"
#include "desk/descriptors.h"
#include "desk/display/app_window_drops.h"
#include "desk/display/app_window_state.h"
#include "desk/display/app_window_times.h"
#include "desk/window/display_report.h"
#include "desk/display/x11_driver.h"
#include "desk/display/x11_native_windows.h"

#include <optional>
#include <sstream>
#include <unistd.h>

#include "desk/detail/queue.h"
#include "desk/log.h"
#include "desk/window/window.h"

// Xlib's macros (None, Bool, Status ...) come last.
#include <X11/Xlib.h>

namespace desk::display {

namespace {

// The entry being handed to its owner on this thread: the windows made meanwhile host it. The
// caller of handOver keeps it alive. A plain pointer: a thread-local with a destructor registers
// that destructor on first use under the dynamic loader's lock, and the first window made would
// wait for any library being loaded meanwhile (the codec library takes about a second).
thread_local appwin::Entry* handingOver = nullptr;

}  // namespace

// "pid (name) state ppid ..." in /proc/<pid>/stat.
bool appwin::childOfThisProcess(int pid) {
  InputFile stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return false;
  const size_t name = line.rfind(')');
  if (name == std::string::npos) return false;
  char state = 0;
  int parent = 0;
  std::istringstream rest(line.substr(name + 1));
  return static_cast<bool>(rest >> state >> parent) && parent == ::getpid();
}

void AppWindows::State::recheckWindows() {
  {
    std::lock_guard lock(mutex);
    recheckDue = true;
  }
  wake.notify_all();
}

void AppWindows::State::runWatcher() {
  std::unique_lock lock(mutex);
  while (!stopping) {
    bool dragging = std::any_of(entries.begin(), entries.end(), [](auto& e) { return e->followsPointer; });
    std::optional<Clock::time_point> due;
    const auto now = Clock::now();
    for (auto& e : entries) {
      if (!e->ready) continue;
      auto at = now < e->openedAt + kMarkerFor ? e->openedAt + kMarkerFor : e->openedAt + kFindFor;
      if (!due || at < *due) due = at;
    }
    if (auto veil = veilsDue(); veil && (!due || *veil < *due)) due = veil;
    if (std::any_of(entries.begin(), entries.end(), [](auto& e) { return e->overtaken; }) &&
        (!due || now + appwin::kOvertakenTick < *due)) {
      due = now + appwin::kOvertakenTick;
    }
    if (dragHeard && !dragging) {
      // The window that followed the pointer went without letting it go.
      lock.unlock();
      listenToPointerForDrags();
      lock.lock();
      continue;
    }
    if (!recheckDue && !dragPointerMoved) {
      if (dragging && !dragHeard) wake.wait_for(lock, appwin::kDragTick);
      else if (due) wake.wait_until(lock, *due);
      else wake.wait(lock);
    }
    if (stopping) break;
    dragPointerMoved = false;
    const bool checking = std::exchange(recheckDue, false) || (due && Clock::now() >= *due);
    std::vector<std::shared_ptr<Entry>> all = entries;
    lock.unlock();
    for (auto& e : all) readDragPointer(e);
    if (checking) {
      const auto at = Clock::now();
      for (auto& e : all) checkWindow(e, at);
      unveilLate(at);
      takeDisplayActivation();
      giveOwedKeyboard();
      showLauncherProgress();
    }
    lock.lock();
  }
}

void AppWindows::State::checkWindow(const std::shared_ptr<Entry>& e, Clock::time_point now) {
  if (x->lost()) return;
  if (findOnDisplay(e, now)) readBack(e);
}

void AppWindows::State::bindHandedOver(const WindowSnapshot& window) {
  if (!handingOver || handingOver->hwnd) return;
  std::shared_ptr<Entry> entry = handingOver->shared_from_this();
  HWND root = GetAncestor(window.hwnd, GA_ROOT);
  if (!root) root = window.hwnd;
  {
    std::lock_guard lock(mutex);
    if (byHwnd(root)) {
      entry->primary = false;
      logFormat(2, "display backend: a window hosts several webviews; only its first one is shown");
    }
    entry->hwnd = root;
  }
  if (auto snapshot = windowSnapshot(root)) applyToBrowser(entry, *snapshot);
  recheckWindows();
}

std::shared_ptr<AppWindows> AppWindows::start(std::shared_ptr<X11Connection> connection) {
  std::shared_ptr<AppWindows> self(new AppWindows());
  self->state_ = std::make_unique<State>();
  State* s = self->state_.get();
  s->x = std::move(connection);
  s->hints = std::make_unique<WindowHints>(s->x);
  s->hints->whenInputBack([s](HWND hwnd) { s->inputBack(hwnd); });
  std::string gripsError;
  s->grips = EdgeGrips::start(s->x, gripsError);
  if (!s->grips) logFormat(2, "display backend: windows without title bar cannot be sized: %s", gripsError.c_str());
  {
    // New top-level windows (the browser's among them) and the active window, from the root.
    X11Connection::Call call(*s->x);
    if (!call.dead()) {
      Display* d = call.display();
      Window root = DefaultRootWindow(d);
      s->activeAtom = XInternAtom(d, "_NET_ACTIVE_WINDOW", False);
      s->clientListAtom = XInternAtom(d, "_NET_CLIENT_LIST", False);
      s->motifAtom = XInternAtom(d, "_MOTIF_WM_HINTS", False);
      s->stateAtom = XInternAtom(d, "_NET_WM_STATE", False);
      s->netNameAtom = XInternAtom(d, "_NET_WM_NAME", False);
      s->roleAtom = XInternAtom(d, "WM_WINDOW_ROLE", False);
      s->pidAtom = XInternAtom(d, "_NET_WM_PID", False);
      XWindowAttributes a;
      long mask = XGetWindowAttributes(d, root, &a) ? a.your_event_mask : 0;
      XSelectInput(d, root, mask | SubstructureNotifyMask | PropertyChangeMask);
      // Taken in by the server before anything the browser makes from now on: a request only
      // sent could come after another client's (a busy server takes the clients in any order),
      // and the new window would never be heard of.
      XSync(d, False);
    }
  }
  s->listener = s->x->listen([s](XEvent* batch, size_t count) { s->takeXEvents(batch, count); });
  // Another program's drag onto a browser window comes to us, not to the browser.
  s->drops = X11Drops::start(s->x, [s](XWindowId w) -> HWND {
    std::lock_guard lock(s->mutex);
    for (auto& e : s->entries) {
      if (w && e->xid == w && e->primary) return e->hwnd;
    }
    return nullptr;
  });
  if (!s->drops) logFormat(2, "display backend: drags from other programs cannot be taken");
  X11Driver::instance().attach(s);
  X11Driver::instance().offerPointer(s->x, false);
  s->attached = true;
  s->watcher = std::thread([s] { s->runWatcher(); });
  // Files dropped on a page reach the drop target of the window that shows it.
  receiveAppWindowDrops(self);
  // The dialogs the layer draws over a page's window stay with its browser window.
  setOwnerWindows([weak = std::weak_ptr<AppWindows>(self)](HWND hwnd) -> XWindowId {
    auto host = weak.lock();
    return host ? host->xWindowOf(hwnd) : 0;
  });
  return self;
}

AppWindows::~AppWindows() { stop(); }

void AppWindows::stop() {
  if (!state_) return;
  setOwnerWindows(nullptr);
  receiveAppWindowDrops(nullptr);
  if (state_->listener) state_->x->unlisten(state_->listener);
  {
    std::lock_guard lock(state_->mutex);
    state_->stopping = true;
  }
  state_->wake.notify_all();
  if (state_->watcher.joinable()) {
    // The watcher may be sending to this thread (a window's place read back): it gives up rather
    // than wait for us while we wait for it.
    desk::detail::RefusingSends refusing;
    state_->watcher.join();
  }
  if (state_->attached) {
    X11Driver::instance().releasePointer(state_->x);
    X11Driver::instance().detach(state_.get());
  }
  // No drag is followed any more: the raw input it heard goes.
  if (state_->listener) state_->x->hearRawInput(std::exchange(state_->listener, 0), 0);
  state_->attached = false;
  // No drop target is asked any more (the watcher, which hands it the windows found, is gone).
  state_->drops.reset();
  std::unique_ptr<EdgeGrips> grips;
  {
    std::lock_guard lock(state_->mutex);
    grips = std::move(state_->grips);
  }
  grips.reset();
  state_->endFirstPicture();
  std::vector<std::function<void()>> pending;
  {
    std::lock_guard lock(state_->mutex);
    for (auto& e : state_->entries) {
      if (e->ready) pending.push_back(std::move(e->ready));
    }
    state_->entries.clear();
  }
  // Nothing waits for a window that will not be looked for any more.
  for (auto& ready : pending) ready();
}

void AppWindows::opened(std::shared_ptr<web::AppWindow> window, std::function<void()> ready) {
  const int pid = window->browserProcessId();
  auto entry = std::make_shared<appwin::Entry>();
  entry->window = std::move(window);
  entry->ready = std::move(ready);
  entry->openedAt = appwin::Clock::now();
  {
    std::lock_guard lock(state_->mutex);
    if (!state_->stopping) {
      state_->entries.push_back(entry);
      entry.reset();
    }
  }
  if (entry) return entry->ready();
  // The browser's windows made before they were watched are watched now; a check finds the
  // window if it is there already, the events bring it otherwise.
  std::vector<XWindowId> made;
  for (XWindowId w : state_->x->windowsOfProcess(pid)) made.push_back(w);
  if (!made.empty()) state_->watchTopLevels(made);
  state_->recheckWindows();
}

void AppWindows::painted(const std::shared_ptr<web::AppWindow>& window) {
  // Not found yet: it is shown when it is (findOnDisplay).
  if (XWindowId xid = state_->toldPainted(window.get(), &appwin::Entry::painted)) state_->unveil(xid);
}

void AppWindows::picturePainted(const std::shared_ptr<web::AppWindow>& window) {
  // The browser tells as its page paints the picture, a frame or two before its window shows
  // it: the start's picture stays in front until then.
  if (XWindowId xid = state_->toldPainted(window.get(), &appwin::Entry::picturePainted))
    state_->unveilAt(xid, appwin::Clock::now() + kPictureShownIn);
}

std::shared_ptr<X11Connection> AppWindows::connection() const { return state_->x; }

void AppWindows::whenFirstShown(std::function<void()> call) {
  std::lock_guard lock(state_->mutex);
  state_->firstShown = std::move(call);
}

void AppWindows::awaitStartWindow(std::string title, std::shared_ptr<FirstPicture> picture) {
  std::shared_ptr<FirstPicture> before;  // the last start's, still on the screen
  {
    std::lock_guard lock(state_->mutex);
    if (state_->stopping) return;
    state_->startAwaited = true;
    state_->startTitle = std::move(title);
    state_->startWindow = nullptr;
    state_->startPictureWent = false;
    if (picture) {
      // The state outlives every start's picture: it holds the last, and ends it as it stops.
      picture->whenWent([state = state_.get(), raw = picture.get()] { state->firstPictureWent(raw); });
    }
    before = std::exchange(state_->firstPicture, std::move(picture));
  }
  // Ended, and waited for, outside the lock: its end takes the X server.
  before.reset();
}

void AppWindows::stopAwaitingStartWindow() { state_->endFirstPicture(); }

void AppWindows::handOver(const std::shared_ptr<web::AppWindow>& window, const std::function<void()>& deliver) {
  std::shared_ptr<appwin::Entry> entry;
  {
    std::lock_guard lock(state_->mutex);
    entry = state_->byWindow(window.get());
  }
  appwin::Entry* outer = std::exchange(handingOver, entry.get());
  deliver();
  handingOver = outer;
  if (!entry) return;
  std::lock_guard lock(state_->mutex);
  if (!entry->hwnd) {
    logFormat(2, "display backend: the webview of browser window %s has no window of its own",
              window->targetId().c_str());
  }
}

void AppWindows::closeRequested(const std::shared_ptr<web::AppWindow>& window) {
  HWND hwnd = nullptr;
  {
    std::lock_guard lock(state_->mutex);
    if (auto e = state_->byWindow(window.get())) hwnd = e->hwnd;
  }
  // The window's own close handling decides, as for its frame's close button.
  if (hwnd) report(Report{Report::Kind::Close, hwnd, {}});
}

void AppWindows::closed(const std::shared_ptr<web::AppWindow>& window) {
  std::function<void()> ready;
  {
    std::lock_guard lock(state_->mutex);
    auto& v = state_->entries;
    for (auto& e : v) {
      if (e->window == window && e->ready) ready = std::move(e->ready);
    }
    for (auto& e : v) {
      if (e->window == window && e->xid && state_->grips) state_->grips->forget(e->xid);
    }
    v.erase(std::remove_if(v.begin(), v.end(), [&](auto& e) { return e->window == window; }), v.end());
  }
  // A window gone before it was found still hands its webview over (as closed).
  if (ready) ready();
}

unsigned long startupTime(const std::string& startupId) {
  const size_t at = startupId.rfind("_TIME");
  if (at == std::string::npos) return 0;
  const std::string digits = startupId.substr(at + 5);
  if (digits.empty() || digits.size() > 10 ||
      !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return 0;
  }
  const unsigned long long time = std::stoull(digits);
  return time <= 0xFFFFFFFFull ? static_cast<unsigned long>(time) : 0;
}

void AppWindows::nameWindows(std::function<std::string(HWND)> roleOf) {
  state_->hints->setRoles(std::move(roleOf));
  state_->recheckWindows();
}

void AppWindows::present(HWND hwnd, const std::string& startupId) {
  HWND root = hwnd ? GetAncestor(hwnd, GA_ROOT) : nullptr;
  if (root == nullptr) root = hwnd;
  XWindowId xid = 0;
  const bool manager = state_->x->hasWindowManager();
  {
    std::lock_guard lock(state_->mutex);
    auto e = state_->byHwnd(root);
    if (!e || !e->xid || state_->stopping) return;
    xid = e->xid;
    // The window manager shows it, on top and active, and the browser follows the display: the
    // model's restore and activation that come with this ask are not told the browser as well
    // (a browser with orders still to carry out, a minimise among them, is told the restore after
    // them). Without a window manager the browser shows it.
    e->presenting = manager && e->hwnd && !e->window->carryingOut();
    // The display's activation of it is the program's own doing, as one it asked before.
    state_->activations.push_back(xid);
    if (state_->activations.size() > appwin::kAsksKept) state_->activations.erase(state_->activations.begin());
  }
  // The person's request is as old as the start that carried it (a launcher's startup id names
  // its time), else it is now.
  unsigned long time = startupTime(startupId);
  if (time == 0) time = state_->x->serverTime();
  state_->x->present(xid, time, startupId);
}

XWindowId AppWindows::xWindowOf(HWND hwnd) const {
  std::lock_guard lock(state_->mutex);
  auto e = state_->byHwnd(hwnd);
  return e ? e->xid : 0;
}

HWND AppWindows::hostOf(const std::string& targetId) const {
  std::lock_guard lock(state_->mutex);
  for (auto& e : state_->entries) {
    if (e->window->targetId() == targetId) return e->hwnd;
  }
  return nullptr;
}

}  // namespace desk::display
