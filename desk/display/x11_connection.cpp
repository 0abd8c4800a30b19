#include "desk/display/x11_connection.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/Xrandr.h>
#include <X11/extensions/XInput2.h>
#include <X11/extensions/shape.h>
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

#include "desk/detail/queue.h"
#include "desk/display/x11_calls.h"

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

  int shapeEvent = -1;  // the SHAPE extension's first event (-1 without it)
  // The input extension's opcode (-1 without version 2.1); the raw input each part asked for and
  // what is selected on the root. Under `calls`.
  int inputOpcode = -1;
  std::map<int, unsigned> rawWanted;
  unsigned rawSelected = 0;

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
  // From version 2.1 raw events reach every client that selects them, whoever holds the grab.
  int opcode = 0, firstEvent = 0, firstError = 0, major = 2, minor = 2;
  if (XQueryExtension(display_, "XInputExtension", &opcode, &firstEvent, &firstError) &&
      XIQueryVersion(display_, &major, &minor) == Success && (major > 2 || (major == 2 && minor >= 1))) {
    state_->inputOpcode = opcode;
  }
  int shapeEvent = 0, shapeError = 0;
  if (XShapeQueryExtension(display_, &shapeEvent, &shapeError)) state_->shapeEvent = shapeEvent;
}

bool X11Connection::hearRawInput(int who, unsigned kinds) {
  if (lost()) return false;
  Locked lock(*this);
  if (lock.dead()) return false;
  return hearRawInput(lock, who, kinds);
}

bool X11Connection::hearRawInput(const Call& inside, int who, unsigned kinds) {
  if (inside.dead() || state_->inputOpcode < 0) return false;
  if (kinds == 0) state_->rawWanted.erase(who);
  else state_->rawWanted[who] = kinds;
  unsigned all = 0;
  for (auto& [part, wanted] : state_->rawWanted) all |= wanted;
  if (all == state_->rawSelected) return true;
  unsigned char bits[XIMaskLen(XI_LASTEVENT)] = {};
  if (all & kRawMotion) XISetMask(bits, XI_RawMotion);
  if (all & kRawButtonRelease) XISetMask(bits, XI_RawButtonRelease);
  if (all & kRawKeyRelease) XISetMask(bits, XI_RawKeyRelease);
  XIEventMask mask{XIAllMasterDevices, static_cast<int>(sizeof bits), bits};
  XISelectEvents(display_, DefaultRootWindow(display_), &mask, 1);
  XFlush(display_);
  state_->rawSelected = all;
  return true;
}

XWindowId X11Connection::shapeChangeOf(const XEvent& e) const {
  if (state_->shapeEvent < 0 || e.type != state_->shapeEvent + ShapeNotify) return 0;
  const auto& shape = reinterpret_cast<const XShapeEvent&>(e);
  return shape.kind == ShapeBounding ? shape.window : 0;
}

unsigned X11Connection::rawInputOf(const XEvent& e) const {
  if (e.type != GenericEvent || state_->inputOpcode < 0 || e.xcookie.extension != state_->inputOpcode) return 0;
  switch (e.xcookie.evtype) {
    case XI_RawMotion: return kRawMotion;
    case XI_RawButtonRelease: return kRawButtonRelease;
    case XI_RawKeyRelease: return kRawKeyRelease;
    default: return 0;
  }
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
  auto remove = [&] {
    std::lock_guard lock(state_->listenersMutex);
    auto& all = state_->listeners;
    all.erase(std::remove_if(all.begin(), all.end(), [id](const auto& l) { return l->id == id; }), all.end());
    return all.empty();
  };
  // From a handler: the batch goes on, and the thread with it. (Not under the lifecycle's lock: an
  // unlisten on another thread holds it while it waits for this batch to end.)
  if (onEventThread()) {
    remove();
    return;
  }
  std::lock_guard life(state_->lifecycle);
  const bool last = remove();
  // The batch being handed out may be sending to this thread (input to its windows): it gives up
  // rather than wait for us while we wait for it.
  desk::detail::RefusingSends refusing;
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
    desk::detail::RefusingSends refusing;  // as in unlisten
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

}  // namespace desk::display
