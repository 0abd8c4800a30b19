// The owner of the program's copies: each copy's targets taken as the clipboard's, and the
// requests of other programs for them answered (MULTIPLE and INCR included, a target still being
// made kept until it is).
#include <X11/Xatom.h>

#include <algorithm>

#include "desk/log.h"
#include "desk/services/x11_clipboard_impl.h"

namespace desk::services {

void X11Clipboard::Impl::writeProperty(Window requestor, Atom property, Atom type, int format,
                                       const void* data, size_t count) {
  XChangeProperty(display, requestor, property, type, format, PropModeReplace,
                  static_cast<const unsigned char*>(data), static_cast<int>(count));
}

// Puts one target's data on the requestor's property; false when it is not served.
bool X11Clipboard::Impl::serveTarget(Window requestor, Atom target, Atom property) {
  if (target == atom("TARGETS")) {
    std::vector<long> list = {static_cast<long>(atom("TARGETS")),
                              static_cast<long>(atom("TIMESTAMP")),
                              static_cast<long>(atom("MULTIPLE"))};
    for (const auto& [a, served] : offer->targets) list.push_back(static_cast<long>(a));
    writeProperty(requestor, property, XA_ATOM, 32, list.data(), list.size());
    return true;
  }
  if (target == atom("TIMESTAMP")) {
    const long time = static_cast<long>(offer->time);
    writeProperty(requestor, property, XA_INTEGER, 32, &time, 1);
    return true;
  }
  auto it = offer->targets.find(target);
  if (it == offer->targets.end()) return false;
  Served& served = it->second;
  if (served.pending) {
    // Made by now (serve parks a request until it is): its bytes, or none when it failed.
    if (!served.pending->done()) return false;
    served.bytes = served.pending->bytes();
    served.pending.reset();
  }
  if (!served.bytes && served.make) {
    served.bytes = std::make_shared<const std::string>(served.make());
    served.make = nullptr;
  }
  if (!served.bytes || (served.bytes->empty() && target == atom("image/png"))) return false;
  if (served.bytes->size() <= chunk) {
    writeProperty(requestor, property, served.type, 8, served.bytes->data(),
                  served.bytes->size());
    return true;
  }
  // Too big for one request: announced with INCR, then sent a piece each time the requestor
  // deletes the property.
  XSelectInput(display, requestor, PropertyChangeMask);
  const long size = static_cast<long>(served.bytes->size());
  writeProperty(requestor, property, atom("INCR"), 32, &size, 1);
  outgoing.erase(std::remove_if(outgoing.begin(), outgoing.end(),
                                [&](const Outgoing& o) {
                                  return o.requestor == requestor && o.property == property;
                                }),
                 outgoing.end());
  outgoing.push_back(Outgoing{requestor, property, served.type, served.bytes, 0, false,
                              Clock::now()});
  return true;
}

// The data a request needs that is still being made, if any (of one target, or of any pair of
// MULTIPLE).
std::shared_ptr<ClipboardPending> X11Clipboard::Impl::unready(
    const XSelectionRequestEvent& request) {
  const auto of = [&](Atom target) -> std::shared_ptr<ClipboardPending> {
    auto it = offer->targets.find(target);
    if (it == offer->targets.end() || !it->second.pending || it->second.pending->done()) {
      return nullptr;
    }
    return it->second.pending;
  };
  if (request.target != atom("MULTIPLE")) return of(request.target);
  if (request.property == None) return nullptr;
  Atom type = None;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  std::shared_ptr<ClipboardPending> found;
  if (XGetWindowProperty(display, request.requestor, request.property, 0, 1 << 16, False,
                         AnyPropertyType, &type, &format, &count, &after, &data) == Success &&
      data != nullptr && format == 32) {
    const auto* pairs = reinterpret_cast<const long*>(data);
    for (unsigned long i = 0; i + 1 < count && !found; i += 2) {
      found = of(static_cast<Atom>(pairs[i]));
    }
  }
  if (data != nullptr) XFree(data);
  return found;
}

// Keeps the request until `pending` is done; its maker's thread then has this thread serve it.
void X11Clipboard::Impl::park(const XSelectionRequestEvent& request,
                              const std::shared_ptr<ClipboardPending>& pending) {
  parked.push_back(Parked{request, offer->id, Clock::now()});
  pending->whenDone([weak = self] {
    if (auto impl = weak.lock()) {
      impl->post([weak] {
        if (auto i = weak.lock()) i->serveParked();
      });
    }
  });
}

void X11Clipboard::Impl::serveParked() {
  std::vector<Parked> waiting;
  waiting.swap(parked);
  for (const Parked& p : waiting) {
    if (offer && offer->id == p.offer) {
      const size_t before = parked.size();
      serve(p.request);  // served now, or parked again for another of its targets
      if (parked.size() > before) parked.back().since = p.since;
    } else {
      refuse(p.request);
    }
  }
}

// A request whose data is still not made after the park limit (its maker stuck, say, in a read
// that hangs) is refused: the requestor must not wait for ever.
void X11Clipboard::Impl::refuseStalledParked() {
  const auto now = Clock::now();
  std::vector<Parked> waiting;
  waiting.swap(parked);
  for (const Parked& p : waiting) {
    if (now - p.since >= options.parkLimit) {
      logText(2, "clipboard: a picture still being made was refused to the program that asked "
                 "for it: it took too long");
      refuse(p.request);
    } else {
      parked.push_back(p);
    }
  }
}

// The requests kept for a copy that is no longer the program's are refused.
void X11Clipboard::Impl::refuseParked() {
  std::vector<Parked> waiting;
  waiting.swap(parked);
  for (const Parked& p : waiting) refuse(p.request);
}

// The answer to `request`, saying no until a property is put in it.
XSelectionEvent X11Clipboard::Impl::answerTo(const XSelectionRequestEvent& request) const {
  XSelectionEvent notify{};
  notify.type = SelectionNotify;
  notify.display = display;
  notify.requestor = request.requestor;
  notify.selection = request.selection;
  notify.target = request.target;
  notify.time = request.time;
  notify.property = None;
  return notify;
}

void X11Clipboard::Impl::refuse(const XSelectionRequestEvent& request) {
  XSelectionEvent notify = answerTo(request);
  XSendEvent(display, request.requestor, False, NoEventMask, reinterpret_cast<XEvent*>(&notify));
  XFlush(display);
}

void X11Clipboard::Impl::serve(const XSelectionRequestEvent& request) {
  XSelectionEvent notify = answerTo(request);
  const Atom property = request.property != None ? request.property : request.target;
  const bool ours = request.selection == CLIPBOARD() && offer && request.owner == window &&
                    (request.time == CurrentTime || request.time >= offer->time);
  if (ours) {
    if (std::shared_ptr<ClipboardPending> pending = unready(request)) {
      park(request, pending);
      return;
    }
    if (request.target == atom("MULTIPLE")) {
      if (request.property != None && serveMultiple(request.requestor, request.property)) {
        notify.property = request.property;
      }
    } else if (serveTarget(request.requestor, request.target, property)) {
      notify.property = property;
    }
  }
  XSendEvent(display, request.requestor, False, NoEventMask,
             reinterpret_cast<XEvent*>(&notify));
  XFlush(display);
}

// MULTIPLE: the requestor's property holds pairs of target and property; a pair that cannot
// be served gets its property set to None.
bool X11Clipboard::Impl::serveMultiple(Window requestor, Atom property) {
  Atom type = None;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  if (XGetWindowProperty(display, requestor, property, 0, 1 << 16, False, AnyPropertyType, &type,
                         &format, &count, &after, &data) != Success ||
      data == nullptr || format != 32) {
    if (data != nullptr) XFree(data);
    return false;
  }
  std::vector<long> pairs(reinterpret_cast<long*>(data), reinterpret_cast<long*>(data) + count);
  XFree(data);
  for (size_t i = 0; i + 1 < pairs.size(); i += 2) {
    const auto target = static_cast<Atom>(pairs[i]);
    const auto into = static_cast<Atom>(pairs[i + 1]);
    if (target == atom("MULTIPLE") || !serveTarget(requestor, target, into)) pairs[i + 1] = None;
  }
  writeProperty(requestor, property, type, 32, pairs.data(), pairs.size());
  return true;
}

void X11Clipboard::Impl::continueOutgoing(const XPropertyEvent& event) {
  for (auto it = outgoing.begin(); it != outgoing.end(); ++it) {
    if (it->requestor != event.window || it->property != event.atom) continue;
    if (it->finished) {
      outgoing.erase(it);
      return;
    }
    const size_t n = std::min(chunk, it->bytes->size() - it->offset);
    writeProperty(it->requestor, it->property, it->type, 8, it->bytes->data() + it->offset, n);
    it->offset += n;
    it->finished = n == 0;
    it->last = Clock::now();
    XFlush(display);
    return;
  }
}

void X11Clipboard::Impl::dropStalledOutgoing() {
  const auto now = Clock::now();
  outgoing.erase(std::remove_if(outgoing.begin(), outgoing.end(),
                                [&](const Outgoing& o) {
                                  return now - o.last > options.sendLimit;
                                }),
                 outgoing.end());
}

// The server's time now, from a property change on the window.
Time X11Clipboard::Impl::serverTime() {
  const Atom stamp = atom("PELMORA_CLIPBOARD_TIME");
  XChangeProperty(display, window, stamp, XA_STRING, 8, PropModeAppend, nullptr, 0);
  XFlush(display);
  XEvent event;
  if (waitFor(
          [&](const XEvent& e) {
            return e.type == PropertyNotify && e.xproperty.window == window &&
                   e.xproperty.atom == stamp;
          },
          Clock::now() + options.readLimit, event)) {
    return event.xproperty.time;
  }
  return CurrentTime;
}

void X11Clipboard::Impl::own(std::vector<ClipboardContent> content) {
  Offer next = offerOf(content);
  next.id = ++offers;
  // What was kept for the copy before is refused: it is not the program's any more.
  refuseParked();
  next.time = serverTime();
  XSetSelectionOwner(display, CLIPBOARD(), window, next.time);
  if (XGetSelectionOwner(display, CLIPBOARD()) != window) {
    logText(2, "clipboard: the desktop's clipboard could not be taken; other programs do not "
               "see the program's copy");
    offer.reset();
    return;
  }
  offer = std::move(next);
  // The change this makes is the program's own: its XFixes report is passed over.
}

}  // namespace desk::services
