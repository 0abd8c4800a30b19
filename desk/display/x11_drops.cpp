#include "desk/display/x11_drops.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <iterator>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "desk/detail/queue.h"
#include "desk/display/drop_uri_list.h"
#include "desk/window/dragdrop.h"
#include "desk/window/window.h"

// Xlib's macros (None, Bool, Status ...) come last.
#include <X11/Xatom.h>
#include <X11/Xlib.h>

namespace desk::display {

namespace {

using Clock = std::chrono::steady_clock;
constexpr long kVersion = 5;          // the newest version of the protocol we speak
constexpr long kOldestVersion = 3;    // the oldest one we take
constexpr long kLongestList = 1 << 22;  // in 32-bit units: 16 MB of addresses

}  // namespace

struct X11Drops::State {
  std::shared_ptr<X11Connection> x;
  WindowOf windowOf;
  std::string host = thisHost();
  Window proxy = 0;
  Atom aware = 0, proxyAtom = 0, enter = 0, position = 0, status = 0, leave = 0, drop = 0, finished = 0,
       selection = 0, typeList = 0, uriList = 0, copy = 0, incr = 0, data = 0;
  int listener = 0;

  // Handed on by the event thread.
  std::mutex mutex;
  std::condition_variable wake;
  std::deque<XEvent> inbox;
  bool stopping = false;
  std::thread worker;

  // The drag in progress; the worker's alone.
  struct Drag {
    Window source = 0;
    Window target = 0;  // the top-level window the source is over, as its messages name it
    long version = 0;
    bool offered = false;  // the source offers "text/uri-list"
    enum class Data { none, asked, read, failed } data = Data::none;
    Time askedAt = 0;
    Clock::time_point deadline;
    std::vector<std::string> files;
    bool positionDue = false;  // a position waits for the data to be answered
    bool dropDue = false;      // so does the drop
    POINT point{};
    bool accepted = false;  // what the last status said
  } drag;

  void run();
  void take(const XEvent& e);
  void enterDrag(const XClientMessageEvent& m);
  void dataArrived(const XSelectionEvent* e);
  void answerPosition();
  void answerDrop();
  // The desk window the drag is over, and (`placed`) where the X window it names lies.
  HWND targetWindow(XRect& placed);
  POINT deskPoint(HWND hwnd, const XRect& placed) const;
  void send(Window to, Atom type, long l0, long l1, long l2, long l3, long l4);
  void sendStatus(Window to, Window target, bool accept) {
    send(to, status, static_cast<long>(target), accept ? 3 : 2, 0, 0, accept ? static_cast<long>(copy) : 0);
  }
  void sendFinished(Window to, Window target, bool accepted, long version) {
    send(to, finished, static_cast<long>(target), version >= 5 && accepted ? 1 : 0,
         version >= 5 && accepted ? static_cast<long>(copy) : 0, 0, 0);
  }
};

std::unique_ptr<X11Drops> X11Drops::start(std::shared_ptr<X11Connection> connection, WindowOf windowOf) {
  std::unique_ptr<X11Drops> self(new X11Drops());
  self->state_ = std::make_unique<State>();
  State* s = self->state_.get();
  s->x = std::move(connection);
  s->windowOf = std::move(windowOf);
  {
    X11Connection::Call call(*s->x);
    if (call.dead()) return nullptr;
    Display* d = call.display();
    const char* names[] = {"XdndAware",  "XdndProxy",     "XdndEnter",     "XdndPosition",   "XdndStatus",
                           "XdndLeave",  "XdndDrop",      "XdndFinished",  "XdndSelection",  "XdndTypeList",
                           "text/uri-list", "XdndActionCopy", "INCR",       "PELMORA_XDND_DATA"};
    Atom* atoms[] = {&s->aware, &s->proxyAtom, &s->enter,    &s->position, &s->status, &s->leave, &s->drop,
                     &s->finished, &s->selection, &s->typeList, &s->uriList, &s->copy, &s->incr, &s->data};
    for (size_t i = 0; i < std::size(names); ++i) *atoms[i] = XInternAtom(d, names[i], False);
    // Never mapped: a source finds it through the browser window's XdndProxy and sends it its
    // messages; it names itself as its own proxy, as a proxy must.
    XSetWindowAttributes a{};
    a.override_redirect = True;
    s->proxy = XCreateWindow(d, DefaultRootWindow(d), -10, -10, 1, 1, 0, 0, InputOnly, CopyFromParent,
                             CWOverrideRedirect, &a);
    const long version = kVersion;
    XChangeProperty(d, s->proxy, s->aware, XA_ATOM, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(&version), 1);
    const long itself = static_cast<long>(s->proxy);
    XChangeProperty(d, s->proxy, s->proxyAtom, XA_WINDOW, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(&itself), 1);
    if (!call.ok()) return nullptr;
  }
  s->listener = s->x->listen([s](XEvent* batch, size_t count) {
    bool any = false;
    {
      std::lock_guard lock(s->mutex);
      for (size_t i = 0; i < count; ++i) {
        const XEvent& e = batch[i];
        // A message sent to the proxy names the window the source is over, not the proxy: every
        // XDND message to a target this connection hears is ours (no other window of it takes
        // drops).
        const Atom type = e.type == ClientMessage ? e.xclient.message_type : 0;
        if ((e.xclient.format == 32 && type && (type == s->enter || type == s->position || type == s->leave ||
                                                 type == s->drop)) ||
            (e.type == SelectionNotify && e.xselection.requestor == s->proxy)) {
          s->inbox.push_back(e);
          any = true;
        }
      }
    }
    if (any) s->wake.notify_all();
  });
  s->worker = std::thread([s] { s->run(); });
  return self;
}

X11Drops::~X11Drops() {
  if (!state_) return;
  State* s = state_.get();
  if (s->listener) s->x->unlisten(s->listener);
  {
    std::lock_guard lock(s->mutex);
    s->stopping = true;
  }
  s->wake.notify_all();
  if (s->worker.joinable()) {
    // The worker may be asking a drop target on this thread: it gives up rather than wait.
    desk::detail::RefusingSends refusing;
    s->worker.join();
  }
  // The browser windows' XdndProxy then names no window: a source ignores it.
  X11Connection::Call call(*s->x);
  if (!call.dead() && s->proxy) {
    XDestroyWindow(call.display(), s->proxy);
    XFlush(call.display());
  }
}

void X11Drops::take(XWindowId window) {
  State* s = state_.get();
  X11Connection::Call call(*s->x);
  if (call.dead()) return;
  const long proxy = static_cast<long>(s->proxy);
  XChangeProperty(call.display(), window, s->proxyAtom, XA_WINDOW, 32, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(&proxy), 1);
  XFlush(call.display());
}

void X11Drops::State::run() {
  std::unique_lock lock(mutex);
  while (!stopping) {
    const bool waiting = drag.data == Drag::Data::asked;
    if (inbox.empty()) {
      if (waiting) wake.wait_until(lock, drag.deadline);
      else wake.wait(lock);
      if (stopping) break;
    }
    if (!inbox.empty()) {
      const XEvent e = inbox.front();
      inbox.pop_front();
      lock.unlock();
      take(e);
      lock.lock();
    } else if (waiting && Clock::now() >= drag.deadline) {
      lock.unlock();
      dataArrived(nullptr);  // the source never answered
      lock.lock();
    }
  }
}

void X11Drops::State::take(const XEvent& e) {
  if (e.type == SelectionNotify) {
    // The answer to what we asked (the time it names is the source's to get right, and some do not).
    if (drag.data == Drag::Data::asked && e.xselection.selection == selection && e.xselection.target == uriList) {
      dataArrived(&e.xselection);
    }
    return;
  }
  const XClientMessageEvent& m = e.xclient;
  const Window from = static_cast<Window>(m.data.l[0]);
  if (m.message_type == enter) return enterDrag(m);
  if (from == 0) return;
  const bool ours = drag.source != 0 && from == drag.source;
  if (m.message_type == position) {
    // A source we know nothing of (its enter lost or refused) is told no, so it never waits.
    if (!ours) return sendStatus(from, m.window, false);
    drag.target = m.window;
    drag.point = POINT{static_cast<int>((m.data.l[2] >> 16) & 0xFFFF), static_cast<int>(m.data.l[2] & 0xFFFF)};
    if (drag.data == Drag::Data::none && drag.offered) {
      // The data is read once, at the first position: its files decide whether the window takes them.
      X11Connection::Call call(*x);
      if (call.dead()) return;
      drag.askedAt = static_cast<Time>(m.data.l[3]);
      XDeleteProperty(call.display(), proxy, data);
      XConvertSelection(call.display(), selection, uriList, data, proxy, drag.askedAt);
      XFlush(call.display());
      drag.data = Drag::Data::asked;
      drag.deadline = Clock::now() + kDataFor;
    }
    drag.positionDue = true;
    if (drag.data != Drag::Data::asked) answerPosition();
  } else if (m.message_type == leave) {
    if (ours) drag = Drag{};
  } else if (m.message_type == drop) {
    if (!ours) return sendFinished(from, m.window, false, kVersion);
    drag.dropDue = true;
    if (drag.data != Drag::Data::asked) answerDrop();
  }
}

void X11Drops::State::enterDrag(const XClientMessageEvent& m) {
  drag = Drag{};
  const long version = (m.data.l[1] >> 24) & 0xFF;
  if (version < kOldestVersion || m.data.l[0] == 0) return;
  drag.source = static_cast<Window>(m.data.l[0]);
  drag.target = m.window;
  drag.version = std::min(version, kVersion);
  std::vector<Atom> types;
  for (int i = 2; i < 5; ++i) {
    if (m.data.l[i]) types.push_back(static_cast<Atom>(m.data.l[i]));
  }
  if (m.data.l[1] & 1) {
    // More than three types: the source's list of them.
    X11Connection::Call call(*x);
    if (call.dead()) return;
    Atom type = 0;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* items = nullptr;
    if (XGetWindowProperty(call.display(), drag.source, typeList, 0, 4096, False, XA_ATOM, &type, &format, &count,
                           &after, &items) == Success &&
        type == XA_ATOM && format == 32) {
      const long* list = reinterpret_cast<const long*>(items);
      for (unsigned long i = 0; i < count; ++i) types.push_back(static_cast<Atom>(list[i]));
    }
    if (items) XFree(items);
  }
  drag.offered = std::find(types.begin(), types.end(), uriList) != types.end();
}

void X11Drops::State::dataArrived(const XSelectionEvent* e) {
  drag.data = Drag::Data::failed;
  if (e && e->property != 0) {
    X11Connection::Call call(*x);
    if (call.dead()) return;
    Atom type = 0;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* bytes = nullptr;
    // Read and taken away at once; a list that comes in pieces (INCR) or longer than kLongestList
    // is refused.
    if (XGetWindowProperty(call.display(), proxy, e->property, 0, kLongestList, True, AnyPropertyType, &type,
                           &format, &count, &after, &bytes) == Success &&
        type != incr && format == 8 && after == 0 && bytes) {
      drag.files = filesOfUriList(std::string(reinterpret_cast<const char*>(bytes), count), host);
      if (!drag.files.empty()) drag.data = Drag::Data::read;
    }
    if (bytes) XFree(bytes);
    if (type == incr || after != 0) XDeleteProperty(call.display(), proxy, e->property);
    XFlush(call.display());
  }
  if (drag.positionDue) answerPosition();
  if (drag.dropDue) answerDrop();
}

// The desk window the drag is over: the one its messages name, else (a source that names the
// proxy instead) the program's window at the point.
HWND X11Drops::State::targetWindow(XRect& placed) {
  placed = XRect{};
  if (HWND hwnd = windowOf(drag.target)) {
    if (!x->geometry(drag.target, placed)) placed = XRect{};
    return hwnd;
  }
  HWND under = WindowFromPoint(drag.point);
  return under ? GetAncestor(under, GA_ROOT) : nullptr;
}

// The drag's point on the desk: the same place of the desk window as of the X window that shows
// it (the browser window fills it), whatever the two make of the screen; the root point when the
// X window's place is not known. On the window's thread.
POINT X11Drops::State::deskPoint(HWND hwnd, const XRect& placed) const {
  RECT r{};
  if (placed.width <= 0 || !GetWindowRect(hwnd, &r)) return drag.point;
  return POINT{r.left + drag.point.x - placed.x, r.top + drag.point.y - placed.y};
}

// Runs `ask` on the thread of `hwnd`; false when the window or its thread went meanwhile.
template <typename Ask>
bool onWindowThread(HWND hwnd, Ask ask) {
  bool ok = false;
  const DWORD thread = GetWindowThreadProcessId(hwnd, nullptr);
  if (!thread) return false;
  desk::detail::sendToThread(thread, hwnd, WM_NULL, 0, 0, [&]() -> LRESULT { ask(); return 0; },
                             desk::detail::SendOptions{}, &ok);
  return ok;
}

void X11Drops::State::answerPosition() {
  drag.positionDue = false;
  bool accept = false;
  if (drag.data == Drag::Data::read) {
    XRect placed;
    if (HWND hwnd = targetWindow(placed)) {
      onWindowThread(hwnd, [&] {
        accept = IsWindow(hwnd) && dragFilesOn(hwnd, drag.files, deskPoint(hwnd, placed), false, DROPEFFECT_COPY)
                                           .hoverEffect != DROPEFFECT_NONE;
      });
    }
  }
  drag.accepted = accept;
  sendStatus(drag.source, drag.target, accept);
}

void X11Drops::State::answerDrop() {
  bool done = false;
  XRect placed;
  HWND hwnd = drag.accepted && drag.data == Drag::Data::read ? targetWindow(placed) : nullptr;
  if (hwnd) {
    onWindowThread(hwnd, [&] {
      done = IsWindow(hwnd) &&
             dropFilesOn(hwnd, drag.files, deskPoint(hwnd, placed), DROPEFFECT_COPY).effect != DROPEFFECT_NONE;
    });
  }
  sendFinished(drag.source, drag.target, done, drag.version);
  drag = Drag{};
}

void X11Drops::State::send(Window to, Atom type, long l0, long l1, long l2, long l3, long l4) {
  X11Connection::Call call(*x);
  if (call.dead()) return;
  XEvent e{};
  e.xclient.type = ClientMessage;
  e.xclient.window = to;
  e.xclient.message_type = type;
  e.xclient.format = 32;
  e.xclient.data.l[0] = l0;
  e.xclient.data.l[1] = l1;
  e.xclient.data.l[2] = l2;
  e.xclient.data.l[3] = l3;
  e.xclient.data.l[4] = l4;
  XSendEvent(call.display(), to, False, NoEventMask, &e);
  XFlush(call.display());
}

}  // namespace desk::display
