#include "desk/display/app_windows.h"
#include "desk/display/app_window_placements.h"
#include "desk/display/edge_grips.h"
#include "desk/display/fullscreen.h"
#include "desk/display/launcher_entry.h"
#include "desk/display/report.h"
#include "desk/display/window_hints.h"
#include "desk/display/x11_driver.h"
#include "desk/display/x11_native_windows.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <thread>
#include <unistd.h>
#include <vector>

#include "desk/detail/codec.h"
#include "desk/detail/display_model.h"
#include "desk/log.h"
#include "desk/web/chromium_engine.h"
#include "desk/window/attributes.h"
#include "desk/window/message.h"
#include "desk/window/thread.h"
#include "desk/window/window.h"

// Xlib's macros (None, Bool, Status ...) come last.
#include <X11/Xlib.h>

namespace desk::display {

namespace {

using Clock = std::chrono::steady_clock;

// How long a new browser window is looked for before its webview is handed over without it.
constexpr auto kFindFor = std::chrono::seconds(10);
// How long the marker is looked for before the browser's one unclaimed window is taken.
constexpr auto kMarkerFor = std::chrono::seconds(2);
// How long a new top-level window is taken as one that may still ask for a webview.
constexpr auto kNewcomerFor = std::chrono::seconds(10);
// A window smaller than this each way is no page's window (a hidden helper of the program).
constexpr int kSmallestGuess = 50;
// How often the pointer is read while a window is dragged by its page on a server without raw
// input (the browser holds the pointer then: no event of it reaches this connection).
constexpr auto kDragTick = std::chrono::milliseconds(15);
// What the program's client asks to hear of the browser's top-level windows: their place and
// mapping, their properties (title, state, the window manager's), their focus.
constexpr long kWatchMask = StructureNotifyMask | PropertyChangeMask | FocusChangeMask;
// The most placements kept as asked and not shown yet: a browser that falls further behind has
// its oldest ones taken as skipped.
constexpr size_t kAsksKept = 16;

struct Entry : std::enable_shared_from_this<Entry> {
  std::shared_ptr<web::AppWindow> window;
  std::function<void()> ready;  // until the X window is found
  Clock::time_point openedAt;
  XWindowId xid = 0;
  HWND hwnd = nullptr;
  bool primary = true;  // a second webview of one window is kept minimised
  // What the browser window was last told, or last seen to be.
  bool placed = false;
  web::Rect rect;
  web::WindowState state = web::WindowState::normal;
  // The placements the browser was told and has not shown yet, oldest first: what the X server
  // shows on the way to one of them is the browser catching up, anything else the user's doing.
  std::vector<Placement> asks;
  // What the X server showed at the last look.
  bool haveShown = false;
  web::WindowState shownState = web::WindowState::normal;
  web::Rect shownRect;
  std::string title;
  bool haveProperties = false;
  bool frameless = false;
  bool above = false;
  XWindowId ownerXid = 0;  // the browser window of the window's owner, set as transient-for
  FullScreen fullScreen;
  // The window holds the mouse (a drag by its page's title bar): the real pointer is followed
  // until the button is released.
  bool following = false;
  int pointerX = 0;
  int pointerY = 0;
};

web::Rect toRect(const RECT& r) { return {r.left, r.top, r.right - r.left, r.bottom - r.top}; }

web::WindowState stateFromX(const std::vector<std::string>& states) {
  auto has = [&](const char* name) { return std::find(states.begin(), states.end(), name) != states.end(); };
  if (has("_NET_WM_STATE_HIDDEN")) return web::WindowState::minimized;
  if (has("_NET_WM_STATE_FULLSCREEN")) return web::WindowState::fullscreen;
  if (has("_NET_WM_STATE_MAXIMIZED_VERT") && has("_NET_WM_STATE_MAXIMIZED_HORZ")) return web::WindowState::maximized;
  return web::WindowState::normal;
}

// The entry being handed to its owner on this thread: the windows made meanwhile host it. The
// caller of handOver keeps it alive. A plain pointer: a thread-local with a destructor registers
// that destructor on first use under the dynamic loader's lock, and the first window made would
// wait for any library being loaded meanwhile (the codec library takes about a second).
thread_local Entry* handing = nullptr;

// Whether `pid` is a child of this process (/proc/<pid>/stat: "pid (name) state ppid ...").
bool childOfThisProcess(int pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return false;
  const size_t name = line.rfind(')');
  if (name == std::string::npos) return false;
  char state = 0;
  int parent = 0;
  std::istringstream rest(line.substr(name + 1));
  return static_cast<bool>(rest >> state >> parent) && parent == ::getpid();
}

}  // namespace

struct AppWindows::State final : Driver {
  std::shared_ptr<X11Connection> x;
  std::unique_ptr<WindowHints> hints;  // what the display shows of a window besides its place
  std::unique_ptr<EdgeGrips> grips;    // sizing borders of windows without title bar
  LauncherEntry launcher;              // the program's taskbar button
  HWND progressOf = nullptr;           // the window whose progress the button shows
  mutable std::mutex mutex;
  std::vector<std::shared_ptr<Entry>> entries;
  std::condition_variable wake;
  bool stopping = false;
  bool attached = false;
  std::thread watcher;
  // Something the looks depend on changed (an event of the X server, a change of a window):
  // the watcher looks again. It sleeps otherwise.
  bool dirty = false;
  int listener = 0;
  // The pointer's moves and releases are heard while a page drags its window (see hearDrag);
  // `heardDrag` under `mutex`, `hearing` held across the choice and the call that makes it.
  bool heardDrag = false;
  std::mutex hearing;
  bool pointerMoved = false;  // heard so: the watcher reads the pointer, and looks at nothing else
  Atom activeAtom = 0;
  Atom clientListAtom = 0;
  // Top-level windows made lately that host no browser window yet, oldest first; `offered` once
  // their place was given to a browser window being opened.
  struct Newcomer {
    HWND hwnd;
    Clock::time_point at;
    bool offered = false;
  };
  std::vector<Newcomer> newcomers;
  // How a window offered to the browser looks (its frame, what the window manager may do with
  // it): the browser window made for it wears that from its first showing. (Not its text: the
  // browser's window is found by the marker its page puts in the window's name.)
  struct Look {
    bool frameless = false;
    unsigned long functions = 0;
    Clock::time_point at;
  };
  std::vector<Look> looks;                          // offered, not worn by a window yet; oldest first
  std::vector<std::pair<XWindowId, Look>> dressed;  // new browser windows wearing one, not found yet
  Atom motifAtom = 0;
  XWindowId lastActive = 0;            // the display's active window when last looked at
  // The browser windows the program activated that the display has not shown active yet, oldest
  // first: the display's active window moving to one of them is it catching up.
  std::vector<XWindowId> activations;

  std::shared_ptr<Entry> byHwnd(HWND hwnd) const {
    for (auto& e : entries) {
      if (e->hwnd == hwnd && e->primary) return e;
    }
    return nullptr;
  }
  std::shared_ptr<Entry> byWindow(const web::AppWindow* window) const {
    for (auto& e : entries) {
      if (e->window.get() == window) return e;
    }
    return nullptr;
  }

  // ---- the driver's entries ----

  void created(const WindowSnapshot& window) override {
    if (!(window.style & WS_CHILD) && !window.messageOnly) {
      std::lock_guard lock(mutex);
      newcomers.push_back({window.hwnd, Clock::now()});
    }
    if (!handing || handing->hwnd) return;
    std::shared_ptr<Entry> entry = handing->shared_from_this();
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
    if (auto snapshot = windowSnapshot(root)) apply(entry, *snapshot);
    poke();
  }

  void destroyed(const WindowSnapshot& last) override {
    hints->forget(last.hwnd);
    std::lock_guard lock(mutex);
    std::erase_if(newcomers, [&](const Newcomer& n) { return n.hwnd == last.hwnd; });
    for (auto& e : entries) {
      if (e->hwnd == last.hwnd) e->hwnd = nullptr;
    }
  }

  void positionChanged(const WindowSnapshot& window, const RECT&, const RECT&) override { changed(window); }
  void styleChanged(const WindowSnapshot& window, DWORD, DWORD) override { changed(window); }
  void textChanged(const WindowSnapshot& window) override { changed(window); }
  void shown(const WindowSnapshot& window, bool) override { changed(window); }
  void decorationsChanged(const WindowSnapshot& window) override { changed(window); }

  void zOrderChanged(HWND hwnd, HWND insertAfter, bool activate, const std::vector<HWND>&) override {
    hints->placedInZOrder(hwnd, insertAfter);
    if (activate) broughtForward(hwnd);
    // Kept below the others or not: the display's hints are looked at again.
    poke();
  }

  void activated(HWND hwnd) override {
    std::shared_ptr<Entry> entry;
    {
      std::lock_guard lock(mutex);
      entry = byHwnd(hwnd);
      if (entry && entry->xid && entry->xid != lastActive) {
        activations.push_back(entry->xid);
        if (activations.size() > kAsksKept) activations.erase(activations.begin());
      }
    }
    if (entry) entry->window->activate();
  }

  void systemCommand(HWND hwnd, WPARAM command) override {
    if (command == SC_MOVE || command == SC_SIZE) moveOrSizeByKeys(hwnd, command == SC_SIZE);
  }

  // A window took the mouse: a drag its page started in its drawn title bar. The browser holds the
  // pointer while the button is down, so the window's procedure sees no moves of its own: from
  // here until the button is released (or the window lets the mouse go), the real pointer is
  // read and its moves come in as the window's mouse moves.
  void captureChanged(HWND hwnd) override {
    std::shared_ptr<Entry> entry;
    {
      std::lock_guard lock(mutex);
      for (auto& e : entries) e->following = false;
      entry = hwnd ? byHwnd(hwnd) : nullptr;
    }
    int px = 0, py = 0;
    bool down = false;
    if (!entry || !x->pointer(px, py, down) || !down) {
      hearDrag();
      return;
    }
    {
      std::lock_guard lock(mutex);
      entry->following = true;
      entry->pointerX = px;
      entry->pointerY = py;
    }
    hearDrag();
    wake.notify_all();
  }

  // While a window follows the pointer, the pointer's moves and the button's release are heard as
  // raw input (the browser holds the pointer: no event of it reaches this connection otherwise),
  // and each wakes the watcher to read where the pointer is. A server without raw input has the
  // watcher read it every kDragTick instead.
  void hearDrag() {
    std::lock_guard choosing(hearing);
    bool dragging;
    {
      std::lock_guard lock(mutex);
      dragging = std::any_of(entries.begin(), entries.end(), [](auto& e) { return e->following; });
    }
    const bool heard =
        x->hearRawInput(listener, dragging ? X11Connection::kRawMotion | X11Connection::kRawButtonRelease : 0);
    std::lock_guard lock(mutex);
    heardDrag = dragging && heard;
  }

  void changed(const WindowSnapshot& window) {
    std::shared_ptr<Entry> entry;
    {
      std::lock_guard lock(mutex);
      entry = byHwnd(window.hwnd);
    }
    if (!entry) return;
    apply(entry, window);
    // What the display shows besides (owner, hints, progress) is looked at again.
    poke();
  }

  void poke() {
    {
      std::lock_guard lock(mutex);
      dirty = true;
    }
    wake.notify_all();
  }

  // On the connection's event thread: a new top-level window is watched from now on (its own
  // client's interests stay), anything the looks depend on wakes the watcher.
  void events(XEvent* batch, size_t count) {
    bool any = false;
    bool pointer = false;
    std::vector<Window> fresh;
    std::vector<Window> written;  // the browser wrote a frame on these
    for (size_t i = 0; i < count; ++i) {
      const XEvent& e = batch[i];
      switch (e.type) {
        case GenericEvent:
          // The pointer moved or a button was let go while a page drags its window.
          if (x->rawInputOf(e) & (X11Connection::kRawMotion | X11Connection::kRawButtonRelease)) pointer = true;
          break;
        case CreateNotify:
          if (e.xcreatewindow.parent == x->root() && !e.xcreatewindow.override_redirect) {
            fresh.push_back(e.xcreatewindow.window);
          }
          any = true;
          break;
        case PropertyNotify:
          // On the root: the active window, and the window manager's list of its windows (a
          // window it takes in is found from that list).
          if (e.xproperty.window != x->root() || e.xproperty.atom == activeAtom ||
              e.xproperty.atom == clientListAtom) {
            any = true;
          }
          if (e.xproperty.window != x->root() && e.xproperty.state == PropertyNewValue &&
              e.xproperty.atom == motifAtom &&
              std::find(written.begin(), written.end(), e.xproperty.window) == written.end()) {
            written.push_back(e.xproperty.window);
          }
          break;
        case ConfigureNotify:
        case MapNotify:
        case UnmapNotify:
        case ReparentNotify:
        case DestroyNotify:
        case FocusIn:
        case FocusOut:
          any = true;
          break;
        default:
          break;
      }
    }
    if (!fresh.empty()) watchWindows(fresh);
    // What the browser wrote on a new window before it was watched is read once it is.
    for (Window w : fresh) {
      if (std::find(written.begin(), written.end(), w) == written.end()) written.push_back(w);
    }
    for (Window w : written) dress(w);
    if (any) poke();
    if (pointer && !any) {
      {
        std::lock_guard lock(mutex);
        pointerMoved = true;
      }
      wake.notify_all();
    }
  }

  // A new window of the program's browser, before the program has found it: the frame of the
  // window it was made for, written over the one the browser gives it each time the browser
  // writes it. The window manager frames a window as it maps it, and the browser maps its first
  // window some tens of milliseconds after writing its frame: found later, the window would show
  // framed and titled after its page ("_text/html," for the launch page) until then. (A later
  // window is mapped 15-40 ms after the browser writes its frame: on a loaded machine the map can
  // come before this write, and the window manager's frame shows until the write.)
  void dress(XWindowId w) {
    std::optional<Look> look;
    {
      std::lock_guard lock(mutex);
      const auto now = Clock::now();
      std::erase_if(looks, [&](const Look& l) { return now - l.at > kNewcomerFor; });
      std::erase_if(dressed, [&](const auto& d) { return now - d.second.at > kNewcomerFor; });
      auto worn = std::find_if(dressed.begin(), dressed.end(), [&](const auto& d) { return d.first == w; });
      if (std::any_of(entries.begin(), entries.end(), [&](auto& e) { return e->xid == w; })) {
        if (worn != dressed.end()) dressed.erase(worn);  // found: its entry shows it from now on
        return;
      }
      if (worn != dressed.end()) look = worn->second;
      else if (looks.empty()) return;
    }
    if (!look) {
      // Only a window the browser has not shown yet, of this program's own browser, and one it
      // gave a frame: its other top-level windows (the toolkit's client leader) never show.
      const int pid = x->processOf(w);
      if (pid <= 0 || x->mapped(w) || !childOfThisProcess(pid) || !x->hasMotifHints(w)) return;
      std::lock_guard lock(mutex);
      if (looks.empty()) return;
      look = looks.front();
      looks.erase(looks.begin());
      dressed.emplace_back(w, *look);
    }
    if (!x->hasMotifHints(w, look->frameless, look->functions)) x->setMotifHints(w, look->frameless, look->functions);
  }

  // Asks for the events of these top-level windows, keeping what this client asked of them
  // already (the layer's own windows share the connection).
  void watchWindows(const std::vector<Window>& windows) {
    X11Connection::Call call(*x);
    if (call.dead()) return;
    Display* d = call.display();
    for (Window w : windows) {
      XWindowAttributes a;
      if (!XGetWindowAttributes(d, w, &a)) continue;  // gone already
      if ((a.your_event_mask & kWatchMask) != kWatchMask) XSelectInput(d, w, a.your_event_mask | kWatchMask);
    }
    XFlush(d);
  }

  // The program brought a shown window to the top and activated it (a later start handed over
  // to this one, a page asked for its window): the display shows it too. A minimise of the
  // user's that the watch has not taken yet, or a restore the browser has not followed yet, would
  // otherwise leave it minimised on the display while the window counts as shown.
  void broughtForward(HWND hwnd) {
    std::shared_ptr<Entry> entry;
    XWindowId xid = 0;
    {
      std::lock_guard lock(mutex);
      entry = byHwnd(hwnd);
      if (entry) xid = entry->xid;
    }
    if (!entry || !xid || x->lost() || IsIconic(hwnd) || !IsWindowVisible(hwnd)) return;
    if (stateFromX(x->states(xid)) != web::WindowState::minimized) return;
    auto snapshot = windowSnapshot(hwnd);
    if (!snapshot) return;
    {
      std::lock_guard lock(mutex);
      entry->state = web::WindowState::minimized;  // as the display shows it: placed afresh below
    }
    apply(entry, *snapshot);
    entry->window->activate();
  }

  // The system menu's Move and Size: the window manager moves or sizes the window with the
  // arrow keys, as its own window menu does.
  void moveOrSizeByKeys(HWND hwnd, bool size) {
    XWindowId xid = 0;
    {
      std::lock_guard lock(mutex);
      if (auto entry = byHwnd(GetAncestor(hwnd, GA_ROOT) ? GetAncestor(hwnd, GA_ROOT) : hwnd)) xid = entry->xid;
    }
    int px = 0, py = 0;
    bool down = false;
    if (!xid || !x->pointer(px, py, down)) return;
    x->startResize(xid, px, py, size ? 9 : 10, 0);
  }

  // One read of the pointer for a window that follows it.
  void follow(const std::shared_ptr<Entry>& e) {
    HWND hwnd;
    {
      std::lock_guard lock(mutex);
      if (!e->following) return;
      hwnd = e->primary ? e->hwnd : nullptr;
    }
    int px = 0, py = 0;
    bool down = false;
    bool read = hwnd && x->pointer(px, py, down);
    bool captured = read && GetCapture() == hwnd;
    bool moved = false;
    {
      std::unique_lock lock(mutex);
      if (!read || !down || !captured) {
        e->following = false;
        lock.unlock();
        hearDrag();
        return;
      }
      moved = px != e->pointerX || py != e->pointerY;
      if (moved) {
        e->pointerX = px;
        e->pointerY = py;
      }
    }
    if (!moved) return;
    Report move;
    move.input.kind = InputEvent::Kind::MouseMove;
    move.input.pt = POINT{px, py};
    move.input.keys = MK_LBUTTON;
    report(move);
  }

  // The window the display made active: when it changed to one of these windows (or away from
  // them to a window of another program), the desk windows follow, as a click would activate
  // them. A change to a window the program activated itself is the display catching up.
  void followActivation() {
    if (x->lost()) return;
    bool managed = x->hasWindowManager();
    XWindowId active = x->activeWindow(managed);
    HWND target = nullptr, current = GetForegroundWindow();
    bool ours = false;
    {
      std::lock_guard lock(mutex);
      if (active == lastActive) return;
      lastActive = active;
      if (auto asked = std::find(activations.begin(), activations.end(), active); asked != activations.end()) {
        activations.erase(activations.begin(), asked + 1);
        return;
      }
      // The user's choice: what the program asked before it is overtaken.
      activations.clear();
      for (auto& e : entries) {
        if (!e->xid || !e->window) continue;
        if (e->xid == active) {
          ours = true;
          if (e->primary) target = e->hwnd;
        }
      }
    }
    if (target && !IsWindowEnabled(target)) {
      // A disabled window is not activated: its enabled popup (a modal window over it) is, as a
      // click on the owner of a modal dialog brings the dialog forward.
      std::shared_ptr<Entry> popup;
      {
        std::lock_guard lock(mutex);
        for (auto& e : entries) {
          if (!e->primary || !e->hwnd || e->hwnd == target) continue;
          if (GetWindow(e->hwnd, GW_OWNER) == target && IsWindowEnabled(e->hwnd) && IsWindowVisible(e->hwnd)) popup = e;
        }
      }
      if (popup) {
        popup->window->activate();
        report(Report{Report::Kind::Activated, popup->hwnd});
      }
      return;
    }
    if (target) {
      if (target != current) report(Report{Report::Kind::Activated, target});
      return;
    }
    if (ours || !current || !active) return;
    // Another program's window took the activation; this process's own windows (dialogs, menus)
    // and its browser's do not count. The window's own process is read: the window manager's list
    // of windows can lag a window it has just activated.
    const int pid = x->processOf(active);
    if (pid > 0 && (pid == ::getpid() || childOfThisProcess(pid))) return;
    bool shown;
    {
      std::lock_guard lock(mutex);
      shown = byHwnd(current) != nullptr;
    }
    if (shown) report(Report{Report::Kind::Deactivated, current});
  }

  // The taskbar button is the program's: it shows the progress (and the call for attention) of
  // the program's window last active on the display.
  void showProgress() {
    HWND hwnd;
    {
      std::lock_guard lock(mutex);
      for (auto& e : entries) {
        if (e->xid && e->xid == lastActive && e->primary && e->hwnd) progressOf = e->hwnd;
      }
      if (progressOf && !IsWindow(progressOf)) progressOf = nullptr;
      hwnd = progressOf;
    }
    WindowAttributes a = hwnd ? windowAttributes(hwnd) : WindowAttributes{};
    const bool visible = a.progressState != TBPF_NOPROGRESS;
    const double progress = visible && a.progressTotal > 0
                                ? static_cast<double>(a.progressCompleted) / static_cast<double>(a.progressTotal)
                                : 0.0;
    launcher.update(progress, visible, a.flash.has_value());
  }

  // A window owned by another shown window stays with it on the display (transient-for): the
  // window manager keeps it above its owner and may place it over it.
  void followOwner(const std::shared_ptr<Entry>& e, HWND hwnd, XWindowId xid) {
    HWND owner = GetWindow(hwnd, GW_OWNER);
    XWindowId ownerXid = 0;
    {
      std::lock_guard lock(mutex);
      if (owner) {
        if (auto o = byHwnd(GetAncestor(owner, GA_ROOT)); o && o != e) ownerXid = o->xid;
      }
      if (ownerXid == e->ownerXid) return;
      e->ownerXid = ownerXid;
    }
    x->setTransientFor(xid, ownerXid);
  }

  // Brings the browser window to what the desk window now is.
  void apply(const std::shared_ptr<Entry>& entry, const WindowSnapshot& s) {
    web::Rect rect = toRect(s.window);
    web::WindowState state = !s.visible || s.iconic ? web::WindowState::minimized
                             : s.zoomed             ? web::WindowState::maximized
                                                    : web::WindowState::normal;
    std::string title = detail::utf16ToUtf8(s.text);
    // No frame: no caption, or a client area that covers the whole window (a window without title
    // bar draws its own).
    bool frameless = (s.style & WS_CAPTION) != WS_CAPTION ||
                     (s.client.left == s.window.left && s.client.top == s.window.top &&
                      s.client.right == s.window.right && s.client.bottom == s.window.bottom &&
                      s.window.right > s.window.left);
    bool above = (s.exStyle & WS_EX_TOPMOST) != 0;
    const bool fullShape = fullScreenShape(s);
    bool setTitle = false, setAbove = false, setFull = false;
    // Full screen is the display's to show: the browser is told the normal place (a minimised
    // window is shown there first), never a full screen of its own.
    bool placeBrowser = false;
    web::Rect browserRect = rect;
    web::WindowState browserState = state;
    XWindowId xid;
    {
      std::lock_guard lock(mutex);
      if (!entry->primary) state = web::WindowState::minimized;
      else if (state != web::WindowState::minimized && entry->fullScreen.wanted(fullShape)) {
        state = web::WindowState::fullscreen;
      }
      if (!entry->placed || state != entry->state || (state == web::WindowState::normal && rect != entry->rect)) {
        placeBrowser = state != web::WindowState::fullscreen;
        browserState = state;
        if (!placeBrowser && entry->state == web::WindowState::minimized && entry->placed) {
          placeBrowser = true;
          browserState = web::WindowState::normal;
          browserRect = entry->rect;
          entry->asks.push_back({browserState, browserRect});
        }
        entry->placed = true;
        entry->state = state;
        if (state == web::WindowState::normal) entry->rect = rect;
        entry->asks.push_back({state, rect});
        while (entry->asks.size() > kAsksKept) entry->asks.erase(entry->asks.begin());
      }
      setTitle = title != entry->title;
      entry->title = title;
      setAbove = !entry->haveProperties || above != entry->above;
      entry->frameless = frameless;
      entry->above = above;
      xid = entry->xid;
      if (xid) entry->haveProperties = true;
      const bool full = state == web::WindowState::fullscreen;
      if (xid && full != entry->fullScreen.shown) {
        entry->fullScreen.shown = full;
        setFull = true;
      }
    }
    // The window manager's hints first: a window that could not be minimised, maximised or
    // sized is let be so before the browser is told to.
    XWindowId active;
    HWND hwnd;
    {
      std::lock_guard lock(mutex);
      active = lastActive;
      hwnd = entry->primary ? entry->hwnd : nullptr;
    }
    if (hwnd) hints->show(hwnd, xid, entry->window.get(), active);
    if (setFull) showFullScreen(*x, xid, state == web::WindowState::fullscreen);
    if (placeBrowser) entry->window->place(browserRect, browserState);
    if (!xid) return;
    if (setTitle) x->setTitle(xid, title);
    if (setAbove) x->setKeepAbove(xid, above);
  }

  // The watcher: sleeps until something changed (or a window sought reaches a deadline, or a drag
  // by a page needs the pointer), then looks.
  void watch() {
    std::unique_lock lock(mutex);
    while (!stopping) {
      bool dragging = std::any_of(entries.begin(), entries.end(), [](auto& e) { return e->following; });
      std::optional<Clock::time_point> due;
      const auto now = Clock::now();
      for (auto& e : entries) {
        if (!e->ready) continue;
        auto at = now < e->openedAt + kMarkerFor ? e->openedAt + kMarkerFor : e->openedAt + kFindFor;
        if (!due || at < *due) due = at;
      }
      if (heardDrag && !dragging) {
        // The window that followed the pointer went without letting it go.
        lock.unlock();
        hearDrag();
        lock.lock();
        continue;
      }
      if (!dirty && !pointerMoved) {
        if (dragging && !heardDrag) wake.wait_for(lock, kDragTick);
        else if (due) wake.wait_until(lock, *due);
        else wake.wait(lock);
      }
      if (stopping) break;
      pointerMoved = false;
      const bool looking = std::exchange(dirty, false) || (due && Clock::now() >= *due);
      std::vector<std::shared_ptr<Entry>> all = entries;
      lock.unlock();
      for (auto& e : all) follow(e);
      if (looking) {
        const auto at = Clock::now();
        for (auto& e : all) look(e, at);
        followActivation();
        showProgress();
      }
      lock.lock();
    }
  }

  // The one shown window of the browser that no entry has (0 when there are none or several):
  // the page may have replaced the marker with its own title before it was seen.
  XWindowId unclaimed(int pid, const std::string& title = std::string()) {
    std::vector<XWindowId> free;
    for (XWindowId w : x->windowsOfProcess(pid)) {
      if (!x->mapped(w)) continue;
      if (!title.empty() && x->title(w) != title) continue;
      std::lock_guard lock(mutex);
      bool claimed = std::any_of(entries.begin(), entries.end(), [&](auto& e) { return e->xid == w; });
      if (!claimed) free.push_back(w);
    }
    return free.size() == 1 ? free.front() : 0;
  }

  // One look at one browser window on the X server.
  void look(const std::shared_ptr<Entry>& e, Clock::time_point now) {
    if (x->lost()) return;
    std::function<void()> ready;
    XWindowId xid;
    {
      std::lock_guard lock(mutex);
      xid = e->xid;
    }
    if (!xid) {
      int pid = e->window->browserProcessId();
      xid = x->findWindow(pid, e->window->marker());
      // The browser's launch window may load its launch page over the marker: still showing
      // that page, it is the first webview's.
      if (!xid) xid = unclaimed(pid, web::kAppLaunchPage);
      if (!xid && now - e->openedAt > kMarkerFor) xid = unclaimed(pid);
      if (xid) x->nameAfterClass(xid);
      std::lock_guard lock(mutex);
      if (xid) e->xid = xid;
      if (xid || now - e->openedAt > kFindFor) {
        ready = std::move(e->ready);
        e->ready = nullptr;
      }
      if (!xid && ready) {
        logFormat(2, "display backend: the browser window %s was not found on the display",
                  e->window->targetId().c_str());
      }
    }
    if (ready) {
      ready();
      return;
    }
    if (!xid) return;

    HWND hwnd;
    std::string title;
    bool propertiesDue;
    {
      std::lock_guard lock(mutex);
      hwnd = e->primary ? e->hwnd : nullptr;
      title = e->title;
      propertiesDue = e->hwnd && !e->haveProperties;
    }
    if (!hwnd) return;
    if (propertiesDue) {
      // The window was bound before it was found: its properties go now.
      if (auto snapshot = windowSnapshot(hwnd)) {
        {
          std::lock_guard lock(mutex);
          e->title.clear();
        }
        apply(e, *snapshot);
      }
      return;
    }
    // The browser writes the page's title on its window: the window's own text wins.
    if (!title.empty() && x->title(xid) != title) x->setTitle(xid, title);
    followOwner(e, hwnd, xid);
    XWindowId active;
    {
      std::lock_guard lock(mutex);
      active = lastActive;
    }
    bool sizingBorder = hints->show(hwnd, xid, e->window.get(), active);

    bool seenBefore;
    {
      std::lock_guard lock(mutex);
      seenBefore = e->haveShown;
    }
    // A window the window manager has not taken in yet is not where it will show: its placement
    // of the window comes next, and would read as a move.
    if (!seenBefore && x->hasWindowManager() && !x->takenIn(xid)) return;
    XRect g;
    if (!x->geometry(xid, g)) return;
    if (grips) grips->set(xid, sizingBorder, g.width, g.height);
    web::WindowState seen = stateFromX(x->states(xid));
    web::Rect rect{g.x, g.y, g.width, g.height};
    WPARAM command = 0;
    bool move = false;
    // A change taken for the user's is read a second time first: the place and the state are two
    // reads, and the window manager may be between two steps of its own at the first.
    for (bool confirmed = false;; confirmed = true) {
      {
        std::lock_guard lock(mutex);
        if (!e->placed) return;
        if (!e->haveShown) {
          // The first sight: where the browser made the window, nobody's doing yet.
          e->haveShown = true;
          e->shownState = seen;
          e->shownRect = rect;
          firstSight(e->asks, {seen, rect});
          return;
        }
        const bool stateChanged = seen != e->shownState;
        const bool rectChanged = !stateChanged && seen == web::WindowState::normal && rect != e->shownRect;
        if (!stateChanged && !rectChanged) return;
        const Placement before{e->shownState, e->shownRect};
        // A browser under load can take seconds to follow: what it shows on the way to what it
        // was told is its own lag, not the user's doing.
        if (catchingUp(e->asks, before, {seen, rect})) {
          e->shownState = seen;
          e->shownRect = rect;
          return;
        }
        if (confirmed) {
          e->shownState = seen;
          e->shownRect = rect;
          const UsersDoing doing = usersDoing(before, {seen, rect}, {e->state, e->rect});
          if (doing.state) {
            command = seen == web::WindowState::minimized   ? SC_MINIMIZE
                      : seen == web::WindowState::maximized ? SC_MAXIMIZE
                                                            : SC_RESTORE;
            e->state = seen;
          } else if (doing.place) {
            e->rect = rect;
            move = true;
          }
          if (doing.leftFullScreen) {
            e->fullScreen.left();
            e->state = seen;
          }
          // The user's doing overtakes what the browser was told before.
          if (command || move) e->asks.clear();
          break;
        }
      }
      x->sync();
      if (!x->geometry(xid, g)) return;
      seen = stateFromX(x->states(xid));
      rect = web::Rect{g.x, g.y, g.width, g.height};
    }
    // What the user did reaches the window as it would from its own frame.
    if (command) report(Report{Report::Kind::Command, hwnd, {}, {}, command});
    if (move) report(Report{Report::Kind::Moved, hwnd, {}, RECT{rect.x, rect.y, rect.x + rect.width, rect.y + rect.height}});
  }
};

std::shared_ptr<AppWindows> AppWindows::start(std::shared_ptr<X11Connection> connection) {
  std::shared_ptr<AppWindows> self(new AppWindows());
  self->state_ = std::make_unique<State>();
  State* s = self->state_.get();
  s->x = std::move(connection);
  s->hints = std::make_unique<WindowHints>(s->x);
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
      XWindowAttributes a;
      long mask = XGetWindowAttributes(d, root, &a) ? a.your_event_mask : 0;
      XSelectInput(d, root, mask | SubstructureNotifyMask | PropertyChangeMask);
      XFlush(d);
    }
  }
  s->listener = s->x->listen([s](XEvent* batch, size_t count) { s->events(batch, count); });
  X11Driver::instance().attach(s);
  X11Driver::instance().offerPointer(s->x, false);
  s->attached = true;
  s->watcher = std::thread([s] { s->watch(); });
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
  if (state_->listener) state_->x->unlisten(state_->listener);
  {
    std::lock_guard lock(state_->mutex);
    state_->stopping = true;
  }
  state_->wake.notify_all();
  if (state_->watcher.joinable()) state_->watcher.join();
  if (state_->attached) {
    X11Driver::instance().releasePointer(state_->x);
    X11Driver::instance().detach(state_.get());
  }
  // No drag is followed any more: the raw input it heard goes.
  if (state_->listener) state_->x->hearRawInput(std::exchange(state_->listener, 0), 0);
  state_->attached = false;
  std::unique_ptr<EdgeGrips> grips;
  {
    std::lock_guard lock(state_->mutex);
    grips = std::move(state_->grips);
  }
  grips.reset();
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

// The browser window being opened is taken to be for the newest top-level window made lately that
// hosts none yet and was not offered before (the program makes a window, then asks for its
// webview); a guess that misses costs nothing but the browser window moving once found.
std::optional<web::Rect> AppWindows::nextWindowBounds() {
  HWND hwnd = nullptr;
  {
    std::lock_guard lock(state_->mutex);
    const auto now = Clock::now();
    std::erase_if(state_->newcomers, [&](const State::Newcomer& n) {
      return now - n.at > kNewcomerFor || state_->byHwnd(n.hwnd) != nullptr;
    });
    for (auto it = state_->newcomers.rbegin(); it != state_->newcomers.rend() && !hwnd; ++it) {
      if (!it->offered) it->offered = true, hwnd = it->hwnd;
    }
  }
  if (!hwnd) return std::nullopt;
  auto s = windowSnapshot(hwnd);
  if (!s || s->iconic || s->zoomed) return std::nullopt;
  web::Rect rect = toRect(s->window);
  if (rect.width < kSmallestGuess || rect.height < kSmallestGuess) return std::nullopt;
  // The browser window made for it wears its look from the start (see State::dress).
  const WindowAbilities abilities = abilitiesOf(*s);
  std::lock_guard lock(state_->mutex);
  state_->looks.push_back({abilities.frameless, motifFunctionsFor(abilities, false, false), Clock::now()});
  return rect;
}

void AppWindows::opened(std::shared_ptr<web::AppWindow> window, std::function<void()> ready) {
  const int pid = window->browserProcessId();
  auto entry = std::make_shared<Entry>();
  entry->window = std::move(window);
  entry->ready = std::move(ready);
  entry->openedAt = Clock::now();
  {
    std::lock_guard lock(state_->mutex);
    if (!state_->stopping) {
      state_->entries.push_back(entry);
      entry.reset();
    }
  }
  if (entry) return entry->ready();
  // The browser's windows made before they were watched are watched now; a look finds the
  // window if it is there already, the events bring it otherwise.
  std::vector<Window> made;
  for (XWindowId w : state_->x->windowsOfProcess(pid)) made.push_back(w);
  if (!made.empty()) state_->watchWindows(made);
  state_->poke();
}

void AppWindows::handOver(const std::shared_ptr<web::AppWindow>& window, const std::function<void()>& deliver) {
  std::shared_ptr<Entry> entry;
  {
    std::lock_guard lock(state_->mutex);
    entry = state_->byWindow(window.get());
  }
  Entry* outer = std::exchange(handing, entry.get());
  deliver();
  handing = outer;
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
  if (hwnd) report(Report{Report::Kind::Close, hwnd});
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
