#include "desk/display/x11_connection.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/Xrandr.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <string>
#include <cmath>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace desk::display {

namespace {

// The error of the last request a call trapped on this thread (0 for none). Xlib reports errors
// to one process-wide handler, on the thread that reads them; a call looks only at the errors of
// the requests it made itself (from `trappedFrom` on): on a shared connection the reply it waits
// for can bring in the error of a request another part made earlier without waiting.
thread_local int trappedError = 0;
thread_local unsigned long trappedFrom = 0;

int onXError(Display*, XErrorEvent* event) {
  if (event->serial >= trappedFrom) trappedError = event->error_code;
  return 0;
}

int onIOError(Display*) { return 0; }

std::once_flag xInit;

constexpr long kNetWmStateRemove = 0;
constexpr long kNetWmStateAdd = 1;
constexpr long kMoveResizeMove = 8;
constexpr unsigned long kMotifHintsFunctions = 1UL << 0;
constexpr unsigned long kMotifHintsDecorations = 1UL << 1;

}  // namespace

struct X11Connection::State {
  Display* display = nullptr;
  std::atomic<bool> lost{false};
  std::mutex mutex;
  std::function<void()> lostHandler;
  std::map<std::string, Atom> atoms;
  // One call at a time talks to the server, the event thread's reading included. Not
  // XLockDisplay: a server lost inside such a region leaves Xlib's user lock taken, and every
  // later call, XCloseDisplay among them, waits for ever.
  std::mutex calls;

  // The parts listening to the connection's events, and the thread that reads them.
  struct Listener {
    int id = 0;
    EventHandler events;
    std::function<void()> lost;
  };
  std::mutex listenersMutex;  // the list (the event thread copies it for each batch)
  std::vector<std::shared_ptr<Listener>> listeners;
  int nextListener = 1;
  std::mutex lifecycle;    // listen and unlisten, one at a time: the thread starts and ends there
  std::mutex dispatching;  // held while a batch is handed to the listeners
  std::thread events;
  std::atomic<std::thread::id> eventsId{};  // the event thread's, while it runs
  std::atomic<bool> stopping{false};
  int wakeFd = -1;

  void wake() {
    const uint64_t one = 1;
    if (wakeFd >= 0) (void)!::write(wakeFd, &one, sizeof one);
  }

  // The server went away: everyone who asked is told, once.
  void noteLost() {
    if (lost.exchange(true)) return;
    std::vector<std::function<void()>> told;
    {
      std::lock_guard lock(mutex);
      if (lostHandler) told.push_back(lostHandler);
    }
    {
      std::lock_guard lock(listenersMutex);
      for (auto& l : listeners) {
        if (l->lost) told.push_back(l->lost);
      }
    }
    for (auto& t : told) t();
    // The event thread, asleep in poll(), learns it too.
    wake();
  }

  void readEvents();
};

// The event thread: sleeps in poll() on the socket (and on the wake-up the calls ring when their
// replies brought events into Xlib's queue), reads what came under the calls' lock and hands the
// batch to the listeners without it.
void X11Connection::State::readEvents() {
  eventsId = std::this_thread::get_id();
  int randrEvents = -1;
  {
    std::lock_guard lock(calls);
    if (lost.load()) return;
    int eventBase = 0, errorBase = 0;
    if (XRRQueryExtension(display, &eventBase, &errorBase)) randrEvents = eventBase;
  }
  const int xfd = ConnectionNumber(display);
  // Events may wait in Xlib's queue already (replies read so far brought them in): the thread
  // reads what is there first, and sleeps after.
  while (!stopping.load()) {
    std::vector<XEvent> batch;
    {
      std::lock_guard lock(calls);
      trappedFrom = ~0UL;  // errors met here are other calls' (theirs already answered)
      while (!lost.load() && XPending(display) > 0) {
        XEvent e;
        XNextEvent(display, &e);
        // Keeps Xlib's idea of the screen's size current.
        if (randrEvents >= 0 &&
            (e.type == randrEvents + RRScreenChangeNotify || e.type == randrEvents + RRNotify)) {
          XRRUpdateConfiguration(&e);
        }
        batch.push_back(e);
      }
    }
    if (lost.load()) return;
    if (!batch.empty()) {
      std::lock_guard handing(dispatching);
      std::vector<std::shared_ptr<Listener>> now;
      {
        std::lock_guard lock(listenersMutex);
        now = listeners;
      }
      for (auto& l : now) {
        if (l->events) l->events(batch.data(), batch.size());
      }
    }
    pollfd fds[2] = {{xfd, POLLIN, 0}, {wakeFd, POLLIN, 0}};
    while (!stopping.load() && ::poll(fds, 2, -1) < 0) {
      if (errno != EINTR) return;
    }
    if (fds[1].revents & POLLIN) {
      uint64_t n;
      (void)!::read(wakeFd, &n, sizeof n);
    }
    if (stopping.load() || lost.load()) return;
    // A closed socket is seen here, without Xlib, so no call meets the dead server.
    if ((fds[0].revents & (POLLHUP | POLLERR)) || socketClosed(xfd)) {
      noteLost();
      return;
    }
  }
}

X11Connection::Call::Call(X11Connection& connection) : connection_(connection), display_(connection.display_) {
  connection_.state_->calls.lock();
  trappedError = 0;
  trappedFrom = NextRequest(display_);
}

X11Connection::Call::~Call() {
  // Replies waited for may have brought events into Xlib's queue, where poll() on the socket does
  // not see them: the event thread is woken to read them.
  const bool queued = !dead() && XQLength(display_) > 0;
  connection_.state_->calls.unlock();
  if (queued) connection_.state_->wake();
}

// The server went away while this call waited for its turn: Xlib must not be called again on the
// display (a call after the loss can wait for ever inside Xlib).
bool X11Connection::Call::dead() const { return connection_.state_->lost.load(); }

// Syncs and tells whether every request since the call began succeeded.
bool X11Connection::Call::ok() {
  XSync(display_, False);
  return trappedError == 0;
}

namespace {
using Locked = X11Connection::Call;


// Displays whose server went away: kept, never closed (see the destructor).
std::mutex abandonedMutex;
std::vector<Display*>* abandoned = new std::vector<Display*>();

}  // namespace

namespace {
void onIOErrorExit(Display*, void* data) { static_cast<X11Connection::State*>(data)->noteLost(); }
}  // namespace

std::shared_ptr<X11Connection> X11Connection::open(const std::string& displayName, std::string& error) {
  std::call_once(xInit, [] {
    XInitThreads();
    XSetErrorHandler(onXError);
    XSetIOErrorHandler(onIOError);
  });
  Display* display = XOpenDisplay(displayName.empty() ? nullptr : displayName.c_str());
  if (display == nullptr) {
    error = "cannot open the X display \"" + displayName + "\"";
    return nullptr;
  }
  return std::shared_ptr<X11Connection>(new X11Connection(display));
}

X11Connection::X11Connection(Display* display) : display_(display), state_(std::make_unique<State>()) {
  state_->display = display_;
  state_->wakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  XSetIOErrorExitHandler(display_, onIOErrorExit, state_.get());
}

int X11Connection::listen(EventHandler events, std::function<void()> lost) {
  std::lock_guard life(state_->lifecycle);
  auto listener = std::make_shared<State::Listener>();
  listener->events = std::move(events);
  listener->lost = std::move(lost);
  {
    std::lock_guard lock(state_->listenersMutex);
    listener->id = state_->nextListener++;
    state_->listeners.push_back(listener);
  }
  if (!state_->events.joinable() && !this->lost() && state_->wakeFd >= 0) {
    state_->stopping = false;
    State* st = state_.get();
    state_->events = std::thread([st] { st->readEvents(); });
  }
  return listener->id;
}

void X11Connection::unlisten(int id) {
  std::lock_guard life(state_->lifecycle);
  bool last;
  {
    std::lock_guard lock(state_->listenersMutex);
    auto& all = state_->listeners;
    all.erase(std::remove_if(all.begin(), all.end(), [id](const auto& l) { return l->id == id; }), all.end());
    last = all.empty();
  }
  if (onEventThread()) return;
  if (last && state_->events.joinable()) {
    state_->stopping = true;
    state_->wake();
    state_->events.join();
    state_->eventsId = std::thread::id();
    return;
  }
  // A batch being handed out (perhaps to this listener) ends first.
  std::lock_guard wait(state_->dispatching);
}

bool X11Connection::onEventThread() const { return state_->eventsId.load() == std::this_thread::get_id(); }

X11Connection::~X11Connection() {
  if (state_->events.joinable()) {
    state_->stopping = true;
    state_->wake();
    if (onEventThread()) state_->events.detach();
    else state_->events.join();
  }
  if (state_->wakeFd >= 0) ::close(state_->wakeFd);
  // Closing a connection whose server went away runs Xlib's and the extensions' close-down on a
  // connection in an error state: it can wait for ever on a lock the failed call left behind, and
  // libXext frees the records of a query the loss cut short a second time. Such a display only
  // gives its socket back; its memory stays, once per lost server.
  if (lost() || socketClosed(ConnectionNumber(display_))) {
    state_->lost = true;
    ::close(ConnectionNumber(display_));
    std::lock_guard lock(abandonedMutex);
    abandoned->push_back(display_);
    return;
  }
  XCloseDisplay(display_);
}

bool X11Connection::lost() const { return state_->lost.load(); }

void X11Connection::setLostHandler(std::function<void()> handler) {
  std::lock_guard lock(state_->mutex);
  state_->lostHandler = std::move(handler);
}

XWindowId X11Connection::root() const { return DefaultRootWindow(display_); }

std::string X11Connection::displayName() const { return DisplayString(display_); }

unsigned long X11Connection::atom(const char* name) {
  {
    std::lock_guard lock(state_->mutex);
    auto it = state_->atoms.find(name);
    if (it != state_->atoms.end()) return it->second;
  }
  Atom a = XInternAtom(display_, name, False);
  std::lock_guard lock(state_->mutex);
  state_->atoms[name] = a;
  return a;
}

void X11Connection::sync() {
  if (lost()) return;
  Locked lock(*this);
  if (lock.dead()) return;
  XSync(display_, False);
}

namespace {
// Reads a property as 32-bit items (longs on the client side) or bytes.
bool readProperty(Display* d, Window w, Atom property, Atom type, std::vector<unsigned long>* items,
                  std::string* bytes) {
  Atom actualType = None;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  if (XGetWindowProperty(d, w, property, 0, 1L << 24, False, type, &actualType, &format, &count,
                         &after, &data) != Success) {
    return false;
  }
  bool found = actualType != None && data != nullptr;
  if (found && items != nullptr && format == 32) {
    auto* longs = reinterpret_cast<unsigned long*>(data);
    items->assign(longs, longs + count);
  } else if (found && bytes != nullptr && format == 8) {
    bytes->assign(reinterpret_cast<char*>(data), count);
  } else {
    found = false;
  }
  if (data != nullptr) XFree(data);
  return found;
}
}  // namespace

bool X11Connection::supportingWmCheck() {
  std::vector<unsigned long> check;
  if (!readProperty(display_, root(), atom("_NET_SUPPORTING_WM_CHECK"), XA_WINDOW, &check, nullptr) ||
      check.empty()) {
    return false;
  }
  std::vector<unsigned long> self;
  return readProperty(display_, check[0], atom("_NET_SUPPORTING_WM_CHECK"), XA_WINDOW, &self, nullptr) &&
         !self.empty() && self[0] == check[0];
}

bool X11Connection::hasWindowManager() {
  if (lost()) return false;
  Locked lock(*this);
  if (lock.dead()) return false;
  bool found = supportingWmCheck();
  return lock.ok() && found;
}

namespace {
void collectClients(Display* d, Window w, Atom wmState, int depth, std::vector<Window>& out) {
  Window rootReturn = 0, parent = 0, *children = nullptr;
  unsigned int count = 0;
  if (!XQueryTree(d, w, &rootReturn, &parent, &children, &count)) return;
  for (unsigned int i = 0; i < count; ++i) {
    Window child = children[i];
    std::vector<unsigned long> state;
    Atom type = None;
    int format = 0;
    unsigned long n = 0, after = 0;
    unsigned char* data = nullptr;
    bool client = XGetWindowProperty(d, child, wmState, 0, 0, False, AnyPropertyType, &type, &format, &n,
                                     &after, &data) == Success &&
                  type != None;
    if (data != nullptr) XFree(data);
    if (client || depth == 0) out.push_back(child);
    // A window manager reparents clients into frames: look one or two levels down.
    if (!client && depth < 2) collectClients(d, child, wmState, depth + 1, out);
  }
  if (children != nullptr) XFree(children);
}
}  // namespace

std::vector<XWindowId> X11Connection::windowsOfProcess(int pid) {
  std::vector<XWindowId> found;
  if (lost()) return found;
  Locked lock(*this);
  if (lock.dead()) return found;
  std::vector<Window> all;
  collectClients(display_, root(), atom("WM_STATE"), 0, all);
  Atom pidAtom = atom("_NET_WM_PID");
  for (Window w : all) {
    std::vector<unsigned long> value;
    if (readProperty(display_, w, pidAtom, XA_CARDINAL, &value, nullptr) && !value.empty() &&
        static_cast<int>(value[0]) == pid &&
        std::find(found.begin(), found.end(), w) == found.end()) {
      found.push_back(w);
    }
  }
  return found;
}

XWindowId X11Connection::findWindow(int pid, const std::string& marker) {
  for (XWindowId w : windowsOfProcess(pid)) {
    if (title(w).find(marker) != std::string::npos) return w;
  }
  return 0;
}

bool X11Connection::setTitle(XWindowId window, const std::string& utf8) {
  if (lost()) return false;
  Locked lock(*this);
  if (lock.dead()) return false;
  auto* bytes = reinterpret_cast<const unsigned char*>(utf8.data());
  int length = static_cast<int>(utf8.size());
  XChangeProperty(display_, window, atom("_NET_WM_NAME"), atom("UTF8_STRING"), 8, PropModeReplace, bytes,
                  length);
  XChangeProperty(display_, window, XA_WM_NAME, atom("UTF8_STRING"), 8, PropModeReplace, bytes, length);
  return lock.ok();
}

std::string X11Connection::title(XWindowId window) {
  if (lost()) return {};
  Locked lock(*this);
  if (lock.dead()) return {};
  std::string text;
  if (!readProperty(display_, window, atom("_NET_WM_NAME"), atom("UTF8_STRING"), nullptr, &text)) {
    readProperty(display_, window, XA_WM_NAME, AnyPropertyType, nullptr, &text);
  }
  return lock.ok() ? text : std::string();
}

bool X11Connection::setFrameless(XWindowId window, bool frameless) {
  if (lost()) return false;
  Locked lock(*this);
  if (lock.dead()) return false;
  // flags, functions, decorations, input mode, status
  long hints[5] = {static_cast<long>(kMotifHintsDecorations), 0, frameless ? 0 : 1, 0, 0};
  Atom motif = atom("_MOTIF_WM_HINTS");
  XChangeProperty(display_, window, motif, motif, 32, PropModeReplace,
                  reinterpret_cast<unsigned char*>(hints), 5);
  return lock.ok();
}

bool X11Connection::frameless(XWindowId window) {
  if (lost()) return false;
  Locked lock(*this);
  if (lock.dead()) return false;
  std::vector<unsigned long> hints;
  Atom motif = atom("_MOTIF_WM_HINTS");
  bool found = readProperty(display_, window, motif, motif, &hints, nullptr);
  return lock.ok() && found && hints.size() >= 3 && (hints[0] & kMotifHintsDecorations) != 0 && hints[2] == 0;
}

bool X11Connection::clientMessage(XWindowId window, const char* type, const long (&data)[5]) {
  XEvent event{};
  event.xclient.type = ClientMessage;
  event.xclient.window = window;
  event.xclient.message_type = atom(type);
  event.xclient.format = 32;
  for (int i = 0; i < 5; ++i) event.xclient.data.l[i] = data[i];
  return XSendEvent(display_, root(), False, SubstructureRedirectMask | SubstructureNotifyMask, &event) != 0;
}

bool X11Connection::mapped(XWindowId window) {
  if (lost()) return false;
  Locked lock(*this);
  if (lock.dead()) return false;
  XWindowAttributes attributes{};
  bool got = XGetWindowAttributes(display_, window, &attributes) != 0;
  return lock.ok() && got && attributes.map_state != IsUnmapped;
}

std::vector<std::string> X11Connection::states(XWindowId window) {
  std::vector<std::string> names;
  if (lost()) return names;
  Locked lock(*this);
  if (lock.dead()) return names;
  std::vector<unsigned long> atoms;
  readProperty(display_, window, atom("_NET_WM_STATE"), XA_ATOM, &atoms, nullptr);
  for (unsigned long a : atoms) {
    if (char* name = XGetAtomName(display_, a)) {
      names.emplace_back(name);
      XFree(name);
    }
  }
  if (!lock.ok()) names.clear();
  return names;
}

bool X11Connection::setKeepAbove(XWindowId window, bool above) {
  if (lost()) return false;
  bool managed = hasWindowManager() && mapped(window);
  Locked lock(*this);
  if (lock.dead()) return false;
  Atom stateAtom = atom("_NET_WM_STATE"), aboveAtom = atom("_NET_WM_STATE_ABOVE");
  if (managed) {
    const long data[5] = {above ? kNetWmStateAdd : kNetWmStateRemove, static_cast<long>(aboveAtom), 0, 1, 0};
    clientMessage(window, "_NET_WM_STATE", data);
    return lock.ok();
  }
  // Nobody manages the window (yet): the state property is ours to write, and a window manager
  // reads it when the window is mapped.
  std::vector<unsigned long> states;
  readProperty(display_, window, stateAtom, XA_ATOM, &states, nullptr);
  states.erase(std::remove(states.begin(), states.end(), aboveAtom), states.end());
  if (above) states.push_back(aboveAtom);
  std::vector<long> items(states.begin(), states.end());
  XChangeProperty(display_, window, stateAtom, XA_ATOM, 32, PropModeReplace,
                  reinterpret_cast<unsigned char*>(items.data()), static_cast<int>(items.size()));
  return lock.ok();
}

bool X11Connection::setState(XWindowId window, const char* name, bool on) {
  if (lost()) return false;
  bool managed = hasWindowManager() && mapped(window);
  Locked lock(*this);
  if (lock.dead()) return false;
  Atom stateAtom = atom("_NET_WM_STATE"), which = atom(name);
  if (managed) {
    const long data[5] = {on ? kNetWmStateAdd : kNetWmStateRemove, static_cast<long>(which), 0, 1, 0};
    clientMessage(window, "_NET_WM_STATE", data);
    return lock.ok();
  }
  std::vector<unsigned long> states;
  readProperty(display_, window, stateAtom, XA_ATOM, &states, nullptr);
  states.erase(std::remove(states.begin(), states.end(), which), states.end());
  if (on) states.push_back(which);
  std::vector<long> items(states.begin(), states.end());
  XChangeProperty(display_, window, stateAtom, XA_ATOM, 32, PropModeReplace,
                  reinterpret_cast<unsigned char*>(items.data()), static_cast<int>(items.size()));
  return lock.ok();
}

bool X11Connection::setMotifHints(XWindowId window, bool frameless, unsigned long functions) {
  if (lost()) return false;
  Locked lock(*this);
  if (lock.dead()) return false;
  // flags, functions, decorations, input mode, status
  long hints[5] = {static_cast<long>(kMotifHintsDecorations | kMotifHintsFunctions), static_cast<long>(functions),
                   frameless ? 0 : 1, 0, 0};
  Atom motif = atom("_MOTIF_WM_HINTS");
  XChangeProperty(display_, window, motif, motif, 32, PropModeReplace,
                  reinterpret_cast<unsigned char*>(hints), 5);
  return lock.ok();
}

bool X11Connection::setFixedSize(XWindowId window, int width, int height) {
  if (lost()) return false;
  Locked lock(*this);
  if (lock.dead()) return false;
  XSizeHints hints{};
  long supplied = 0;
  XGetWMNormalHints(display_, window, &hints, &supplied);
  if (width > 0 && height > 0) {
    hints.flags |= PMinSize | PMaxSize;
    hints.min_width = hints.max_width = width;
    hints.min_height = hints.max_height = height;
  } else {
    hints.flags &= ~(PMinSize | PMaxSize);
  }
  XSetWMNormalHints(display_, window, &hints);
  return lock.ok();
}

bool X11Connection::hasFixedSize(XWindowId window, int width, int height) {
  if (lost()) return false;
  Locked lock(*this);
  if (lock.dead()) return false;
  XSizeHints hints{};
  long supplied = 0;
  bool got = XGetWMNormalHints(display_, window, &hints, &supplied) != 0;
  if (!lock.ok()) return false;
  bool fixed = got && (hints.flags & PMinSize) && (hints.flags & PMaxSize) && hints.min_width == hints.max_width &&
               hints.min_height == hints.max_height;
  if (width <= 0) return !fixed;
  return fixed && hints.min_width == width && hints.min_height == height;
}

bool X11Connection::setUrgent(XWindowId window, bool urgent) {
  if (lost()) return false;
  Locked lock(*this);
  if (lock.dead()) return false;
  XWMHints hints{};
  if (XWMHints* had = XGetWMHints(display_, window)) {
    hints = *had;
    XFree(had);
  }
  if (urgent) hints.flags |= XUrgencyHint;
  else hints.flags &= ~XUrgencyHint;
  XSetWMHints(display_, window, &hints);
  return lock.ok();
}

bool X11Connection::urgent(XWindowId window) {
  if (lost()) return false;
  Locked lock(*this);
  if (lock.dead()) return false;
  bool on = false;
  if (XWMHints* had = XGetWMHints(display_, window)) {
    on = (had->flags & XUrgencyHint) != 0;
    XFree(had);
  }
  return lock.ok() && on;
}

bool X11Connection::setThemeVariant(XWindowId window, const std::string& variant) {
  if (lost()) return false;
  Locked lock(*this);
  if (lock.dead()) return false;
  Atom property = atom("_GTK_THEME_VARIANT");
  if (variant.empty()) {
    XDeleteProperty(display_, window, property);
  } else {
    XChangeProperty(display_, window, property, atom("UTF8_STRING"), 8, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(variant.data()), static_cast<int>(variant.size()));
  }
  return lock.ok();
}

bool X11Connection::startResize(XWindowId window, int x, int y, int direction, int button) {
  if (lost() || direction < 0 || direction > 10 || direction == 8 || !hasWindowManager()) return false;
  Locked lock(*this);
  if (lock.dead()) return false;
  XUngrabPointer(display_, CurrentTime);
  const long data[5] = {x, y, direction, button, 1};
  clientMessage(window, "_NET_WM_MOVERESIZE", data);
  return lock.ok();
}

bool X11Connection::warpPointer(int x, int y) {
  if (lost()) return false;
  Locked lock(*this);
  if (lock.dead()) return false;
  XWarpPointer(display_, None, root(), 0, 0, 0, 0, x, y);
  return lock.ok();
}

bool X11Connection::setIcons(XWindowId window, const std::vector<uint32_t>& entries) {
  if (lost()) return false;
  Locked lock(*this);
  if (lock.dead()) return false;
  if (entries.empty()) {
    XDeleteProperty(display_, window, atom("_NET_WM_ICON"));
    return lock.ok();
  }
  std::vector<long> items(entries.begin(), entries.end());
  XChangeProperty(display_, window, atom("_NET_WM_ICON"), XA_CARDINAL, 32, PropModeReplace,
                  reinterpret_cast<unsigned char*>(items.data()), static_cast<int>(items.size()));
  return lock.ok();
}

bool X11Connection::iconShape(XWindowId window, unsigned long& width, unsigned long& height, unsigned long& items) {
  width = height = items = 0;
  if (lost()) return false;
  Locked lock(*this);
  if (lock.dead()) return false;
  Atom actualType = None;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  if (XGetWindowProperty(display_, window, atom("_NET_WM_ICON"), 0, 2, False, XA_CARDINAL, &actualType, &format,
                         &count, &after, &data) == Success &&
      data && format == 32 && count == 2) {
    auto* longs = reinterpret_cast<unsigned long*>(data);
    width = longs[0];
    height = longs[1];
    items = count + after / 4;
  }
  if (data) XFree(data);
  return lock.ok();
}

bool X11Connection::keepAbove(XWindowId window) {
  if (lost()) return false;
  Locked lock(*this);
  if (lock.dead()) return false;
  std::vector<unsigned long> states;
  readProperty(display_, window, atom("_NET_WM_STATE"), XA_ATOM, &states, nullptr);
  Atom aboveAtom = atom("_NET_WM_STATE_ABOVE");
  return lock.ok() && std::find(states.begin(), states.end(), aboveAtom) != states.end();
}

bool X11Connection::setIcon(XWindowId window, int width, int height, const std::vector<uint32_t>& argb) {
  if (lost() || width <= 0 || height <= 0 || argb.size() != static_cast<size_t>(width) * height) return false;
  Locked lock(*this);
  if (lock.dead()) return false;
  // Format-32 property data travels as longs on the client side.
  std::vector<long> items;
  items.reserve(argb.size() + 2);
  items.push_back(width);
  items.push_back(height);
  for (uint32_t p : argb) items.push_back(static_cast<long>(p));
  XChangeProperty(display_, window, atom("_NET_WM_ICON"), XA_CARDINAL, 32, PropModeReplace,
                  reinterpret_cast<unsigned char*>(items.data()), static_cast<int>(items.size()));
  return lock.ok();
}

std::vector<uint32_t> X11Connection::icon(XWindowId window) {
  std::vector<uint32_t> out;
  if (lost()) return out;
  Locked lock(*this);
  if (lock.dead()) return out;
  std::vector<unsigned long> items;
  readProperty(display_, window, atom("_NET_WM_ICON"), XA_CARDINAL, &items, nullptr);
  if (!lock.ok()) return out;
  for (unsigned long v : items) out.push_back(static_cast<uint32_t>(v));
  return out;
}

bool X11Connection::startMove(XWindowId window, int x, int y, int button) {
  if (lost() || !hasWindowManager()) return false;
  Locked lock(*this);
  if (lock.dead()) return false;
  // The pointer grab the page's press left behind must go, or the manager cannot take it.
  XUngrabPointer(display_, CurrentTime);
  const long data[5] = {x, y, kMoveResizeMove, button, 1};
  clientMessage(window, "_NET_WM_MOVERESIZE", data);
  return lock.ok();
}

bool X11Connection::setTransientFor(XWindowId window, XWindowId owner) {
  if (lost()) return false;
  Locked lock(*this);
  if (lock.dead()) return false;
  if (owner) XSetTransientForHint(display_, window, owner);
  else XDeleteProperty(display_, window, XA_WM_TRANSIENT_FOR);
  return lock.ok();
}

bool X11Connection::pointer(int& x, int& y, bool& leftDown) {
  if (lost()) return false;
  Locked lock(*this);
  if (lock.dead()) return false;
  Window rootReturn = 0, child = 0;
  int wx = 0, wy = 0;
  unsigned mask = 0;
  if (!XQueryPointer(display_, root(), &rootReturn, &child, &x, &y, &wx, &wy, &mask)) return false;
  leftDown = (mask & Button1Mask) != 0;
  return lock.ok();
}

XWindowId X11Connection::activeWindow(bool managed) {
  if (lost()) return 0;
  Locked lock(*this);
  if (lock.dead()) return 0;
  XWindowId active = 0;
  if (!managed) {
    Window focus = 0;
    int revert = 0;
    XGetInputFocus(display_, &focus, &revert);
    active = focus == PointerRoot ? 0 : focus;
  } else {
    std::vector<unsigned long> window;
    if (readProperty(display_, root(), atom("_NET_ACTIVE_WINDOW"), XA_WINDOW, &window, nullptr) &&
        window.size() == 1) {
      active = window[0];
    }
  }
  return lock.ok() ? active : 0;
}

bool X11Connection::requestClose(XWindowId window) {
  if (lost()) return false;
  Locked lock(*this);
  if (lock.dead()) return false;
  XEvent event{};
  event.xclient.type = ClientMessage;
  event.xclient.window = window;
  event.xclient.message_type = atom("WM_PROTOCOLS");
  event.xclient.format = 32;
  event.xclient.data.l[0] = static_cast<long>(atom("WM_DELETE_WINDOW"));
  event.xclient.data.l[1] = CurrentTime;
  XSendEvent(display_, window, False, NoEventMask, &event);
  return lock.ok();
}

bool X11Connection::geometry(XWindowId window, XRect& rect) {
  if (lost()) return false;
  Locked lock(*this);
  if (lock.dead()) return false;
  XWindowAttributes attributes{};
  if (!XGetWindowAttributes(display_, window, &attributes)) return false;
  int x = 0, y = 0;
  Window child = 0;
  XTranslateCoordinates(display_, window, root(), 0, 0, &x, &y, &child);
  if (!lock.ok()) return false;
  rect = {x, y, attributes.width, attributes.height};
  return true;
}

bool X11Connection::moveResize(XWindowId window, const XRect& rect) {
  if (lost() || rect.width <= 0 || rect.height <= 0) return false;
  Locked lock(*this);
  if (lock.dead()) return false;
  XMoveResizeWindow(display_, window, rect.x, rect.y, static_cast<unsigned>(rect.width),
                    static_cast<unsigned>(rect.height));
  return lock.ok();
}

namespace {
XRect intersect(const XRect& a, const XRect& b) {
  int left = std::max(a.x, b.x), top = std::max(a.y, b.y);
  int right = std::min(a.x + a.width, b.x + b.width), bottom = std::min(a.y + a.height, b.y + b.height);
  if (right <= left || bottom <= top) return {};
  return {left, top, right - left, bottom - top};
}

unsigned dpiFrom(int pixels, int mm) {
  if (mm <= 0 || pixels <= 0) return 96;
  unsigned dpi = static_cast<unsigned>(std::lround(pixels * 25.4 / mm));
  return dpi < 48 || dpi > 960 ? 96 : dpi;
}
}  // namespace

std::vector<XMonitor> X11Connection::monitors() {
  std::vector<XMonitor> out;
  if (lost()) return out;
  Locked lock(*this);
  if (lock.dead()) return out;
  int screen = DefaultScreen(display_);
  int eventBase = 0, errorBase = 0;
  if (XRRQueryExtension(display_, &eventBase, &errorBase)) {
    int count = 0;
    XRRMonitorInfo* infos = XRRGetMonitors(display_, root(), True, &count);
    for (int i = 0; infos != nullptr && i < count; ++i) {
      XMonitor m;
      char* name = infos[i].name != None ? XGetAtomName(display_, infos[i].name) : nullptr;
      if (name != nullptr) {
        m.name = name;
        XFree(name);
      }
      m.rect = {infos[i].x, infos[i].y, infos[i].width, infos[i].height};
      m.widthMm = infos[i].mwidth;
      m.heightMm = infos[i].mheight;
      m.dpi = dpiFrom(m.rect.width, m.widthMm);
      m.primary = infos[i].primary != 0;
      out.push_back(m);
    }
    if (infos != nullptr) XRRFreeMonitors(infos);
  }
  if (out.empty()) {
    XMonitor m;
    m.name = "screen";
    m.rect = {0, 0, DisplayWidth(display_, screen), DisplayHeight(display_, screen)};
    m.widthMm = DisplayWidthMM(display_, screen);
    m.heightMm = DisplayHeightMM(display_, screen);
    m.dpi = dpiFrom(m.rect.width, m.widthMm);
    out.push_back(m);
  }
  if (std::none_of(out.begin(), out.end(), [](const XMonitor& m) { return m.primary; })) out[0].primary = true;
  // _NET_WORKAREA: x, y, width, height per desktop; the current desktop's applies.
  std::vector<unsigned long> area, current;
  bool haveArea = supportingWmCheck() &&
                  readProperty(display_, root(), atom("_NET_WORKAREA"), XA_CARDINAL, &area, nullptr) &&
                  area.size() >= 4;
  size_t desktop = 0;
  if (haveArea && readProperty(display_, root(), atom("_NET_CURRENT_DESKTOP"), XA_CARDINAL, &current, nullptr) &&
      !current.empty() && (current[0] + 1) * 4 <= area.size()) {
    desktop = current[0];
  }
  for (auto& m : out) {
    m.work = m.rect;
    if (!haveArea) continue;
    XRect work{static_cast<int>(area[desktop * 4]), static_cast<int>(area[desktop * 4 + 1]),
               static_cast<int>(area[desktop * 4 + 2]), static_cast<int>(area[desktop * 4 + 3])};
    XRect clipped = intersect(work, m.rect);
    if (clipped.width > 0) m.work = clipped;
  }
  if (!lock.ok()) trappedError = 0;  // a failed query leaves the fallback in place
  return out;
}

bool socketClosed(int fd) {
  char byte;
  const ssize_t n = ::recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR);
}

bool X11Connection::nameAfterClass(XWindowId window) {
  if (lost()) return false;
  Locked lock(*this);
  if (lock.dead()) return false;
  XClassHint hint{};
  if (!XGetClassHint(display_, window, &hint)) return false;
  std::string klass = hint.res_class ? hint.res_class : "";
  bool differs = false;
  std::string name = klass;
  for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (!klass.empty() && (!hint.res_name || name != hint.res_name)) {
    differs = true;
    XClassHint renamed{name.data(), klass.data()};
    XSetClassHint(display_, window, &renamed);
  }
  if (hint.res_name) XFree(hint.res_name);
  if (hint.res_class) XFree(hint.res_class);
  return lock.ok() && (differs || !klass.empty());
}

}  // namespace desk::display
