#include "desk/display/x11_drops_state.h"

#include <iterator>

#include "desk/detail/queue.h"

namespace desk::display {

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
    const long version = xdnd::kVersion;
    XChangeProperty(d, s->proxy, s->aware, XA_ATOM, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(&version), 1);
    const long itself = static_cast<long>(s->proxy);
    XChangeProperty(d, s->proxy, s->proxyAtom, XA_WINDOW, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(&itself), 1);
    // A source that sends a long list in pieces (INCR) puts each one on the proxy when it sees the
    // one before taken away.
    XSelectInput(d, s->proxy, PropertyChangeMask);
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
            (e.type == SelectionNotify && e.xselection.requestor == s->proxy) ||
            (e.type == PropertyNotify && e.xproperty.window == s->proxy && e.xproperty.atom == s->data &&
             e.xproperty.state == PropertyNewValue)) {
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
    const uint64_t due = waiting ? std::min(drag.deadline, drag.readBy) : Clock::kNever;
    // Looked at before the messages: a source that keeps sending pieces must not keep its list
    // past its time.
    if (waiting && GetTickCount64() >= due) {
      lock.unlock();
      dataArrived(nullptr);  // the source never answered, stopped in its pieces, or took too long
      lock.lock();
      continue;
    }
    if (inbox.empty()) {
      currentClock()->waitUntil(lock, wake, due, [this] { return stopping || !inbox.empty(); });
      continue;
    }
    const XEvent e = inbox.front();
    inbox.pop_front();
    lock.unlock();
    take(e);
    lock.lock();
  }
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
