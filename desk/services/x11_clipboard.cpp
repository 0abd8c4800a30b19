#include "desk/services/x11_clipboard.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/Xfixes.h>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

#include "desk/errors.h"
#include "desk/log.h"
#include "desk/services/clipboard_formats.h"
#include "desk/window/thread.h"

namespace desk::services {
namespace {

using Clock = std::chrono::steady_clock;

// Errors on the clipboard's connection (a requestor window that went away) are expected and
// harmless. Xlib has one handler per process: a tolerant one is put in only while Xlib's default
// (which ends the process) is in place; the display backend's own handler is tolerant already.
int tolerateXError(Display*, XErrorEvent*) { return 0; }

void installTolerantHandler() {
  static std::once_flag once;
  std::call_once(once, [] {
    XErrorHandler previous = XSetErrorHandler(nullptr);     // Xlib's default goes in
    XErrorHandler standard = XSetErrorHandler(previous);    // and the previous one back
    if (previous == standard) XSetErrorHandler(&tolerateXError);
  });
}

void onConnectionLost(Display*, void* data) { static_cast<std::atomic<bool>*>(data)->store(true); }

bool sameName(std::u16string a, std::u16string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char16_t x = a[i], y = b[i];
    if (x >= u'A' && x <= u'Z') x = static_cast<char16_t>(x - u'A' + u'a');
    if (y >= u'A' && y <= u'Z') y = static_cast<char16_t>(y - u'A' + u'a');
    if (x != y) return false;
  }
  return true;
}

}  // namespace

struct X11Clipboard::Impl {
  // What the program serves under one target.
  struct Served {
    Atom type = None;
    std::shared_ptr<const std::string> bytes;
    std::function<std::string()> make;  // for what is made when first asked for
    std::shared_ptr<ClipboardPending> pending;  // for what is still being made elsewhere
  };

  struct Offer {
    uint64_t id = 0;  // one a copy
    Time time = CurrentTime;
    std::map<Atom, Served> targets;
  };

  // A request for something still being made, answered once it is (or refused when its copy
  // goes, or when it has waited the park limit).
  struct Parked {
    XSelectionRequestEvent request{};
    uint64_t offer = 0;
    Clock::time_point since;
  };

  // A piece-by-piece transfer to a requestor (INCR).
  struct Outgoing {
    Window requestor = None;
    Atom property = None;
    Atom type = None;
    std::shared_ptr<const std::string> bytes;
    size_t offset = 0;
    bool finished = false;  // the closing empty piece was written
    Clock::time_point last;
  };

  Options options;
  Display* display = nullptr;
  Window window = None;
  int fixesEventBase = 0;
  std::atomic<bool> lost{false};
  int wake[2] = {-1, -1};
  std::thread thread;

  // Guards the commands, the stop and the wake pipe's ends (written and closed under it, so a
  // late command never writes to a closed or reused descriptor).
  std::mutex mutex;
  std::deque<std::function<void()>> commands;
  bool stopped = false;
  std::once_flag stopOnce;

  // ---- on the clipboard's thread only ----
  std::map<std::string, Atom> atoms;
  std::optional<Offer> offer;
  uint64_t offers = 0;
  std::vector<Parked> parked;
  std::vector<Outgoing> outgoing;
  size_t chunk = 0;
  bool ownerChanged = false;  // XFixes reported another owner; not yet taken in
  Window newOwner = None;
  // Another program's content: which target gives each promised format, and what was fetched.
  uint64_t generation = 0;
  std::map<UINT, Atom> sources;
  std::map<Atom, std::string> fetched;
  std::optional<RgbaImage> image;
  bool done = false;
  std::weak_ptr<Impl> self;

  Atom atom(const char* name) {
    auto it = atoms.find(name);
    if (it != atoms.end()) return it->second;
    const Atom a = XInternAtom(display, name, False);
    atoms.emplace(name, a);
    return a;
  }
  Atom CLIPBOARD() { return atom("CLIPBOARD"); }

  // ---- commands from other threads ----

  // False, and `work` dropped, once the thread is stopping: its caller must not wait for it.
  bool post(std::function<void()> work) {
    std::lock_guard<std::mutex> lock(mutex);
    if (stopped) return false;
    commands.push_back(std::move(work));
    const char b = 1;
    (void)!::write(wake[1], &b, 1);  // non-blocking: a full pipe has woken the thread already
    return true;
  }

  // ---- events ----

  // Waits for an event that `wanted` takes, serving every other event meanwhile; false when the
  // deadline passes first or the connection is lost.
  bool waitFor(const std::function<bool(const XEvent&)>& wanted, Clock::time_point deadline,
               XEvent& out) {
    for (;;) {
      while (!lost && XPending(display) > 0) {
        XEvent event;
        XNextEvent(display, &event);
        if (wanted(event)) {
          out = event;
          return true;
        }
        handle(event);
      }
      if (lost) return false;
      const auto now = Clock::now();
      if (now >= deadline) return false;
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count() + 1;
      pollfd p{ConnectionNumber(display), POLLIN, 0};
      ::poll(&p, 1, static_cast<int>(std::min<long long>(left, 250)));
      if (p.revents & (POLLHUP | POLLERR)) lost = true;
    }
  }

  void handle(const XEvent& event) {
    if (event.type == SelectionRequest) {
      serve(event.xselectionrequest);
    } else if (event.type == SelectionClear) {
      if (event.xselectionclear.selection == CLIPBOARD() && offer &&
          event.xselectionclear.time >= offer->time) {
        offer.reset();
        refuseParked();
      }
    } else if (event.type == PropertyNotify) {
      if (event.xproperty.state == PropertyDelete) continueOutgoing(event.xproperty);
    } else if (event.type == fixesEventBase + XFixesSelectionNotify) {
      const auto& fixes = reinterpret_cast<const XFixesSelectionNotifyEvent&>(event);
      if (fixes.selection == CLIPBOARD() && fixes.owner != window) {
        ownerChanged = true;
        newOwner = fixes.subtype == XFixesSetSelectionOwnerNotify ? fixes.owner : None;
      }
    }
  }

  // ---- serving the program's content ----

  void writeProperty(Window requestor, Atom property, Atom type, int format, const void* data,
                     size_t count) {
    XChangeProperty(display, requestor, property, type, format, PropModeReplace,
                    static_cast<const unsigned char*>(data), static_cast<int>(count));
  }

  // Puts one target's data on the requestor's property; false when it is not served.
  bool serveTarget(Window requestor, Atom target, Atom property) {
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
  std::shared_ptr<ClipboardPending> unready(const XSelectionRequestEvent& request) {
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
  void park(const XSelectionRequestEvent& request, const std::shared_ptr<ClipboardPending>& pending) {
    parked.push_back(Parked{request, offer->id, Clock::now()});
    pending->whenDone([weak = self] {
      if (auto impl = weak.lock()) {
        impl->post([weak] {
          if (auto i = weak.lock()) i->serveParked();
        });
      }
    });
  }

  void serveParked() {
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
  void refuseStalledParked() {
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
  void refuseParked() {
    std::vector<Parked> waiting;
    waiting.swap(parked);
    for (const Parked& p : waiting) refuse(p.request);
  }

  // The answer to `request`, saying no until a property is put in it.
  XSelectionEvent answerTo(const XSelectionRequestEvent& request) const {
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

  void refuse(const XSelectionRequestEvent& request) {
    XSelectionEvent notify = answerTo(request);
    XSendEvent(display, request.requestor, False, NoEventMask, reinterpret_cast<XEvent*>(&notify));
    XFlush(display);
  }

  void serve(const XSelectionRequestEvent& request) {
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
  bool serveMultiple(Window requestor, Atom property) {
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

  void continueOutgoing(const XPropertyEvent& event) {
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

  void dropStalledOutgoing() {
    const auto now = Clock::now();
    outgoing.erase(std::remove_if(outgoing.begin(), outgoing.end(),
                                  [&](const Outgoing& o) {
                                    return now - o.last > options.sendLimit;
                                  }),
                   outgoing.end());
  }

  // The server's time now, from a property change on the window.
  Time serverTime() {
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

  void own(std::vector<ClipboardContent> content) {
    Offer next;
    next.id = ++offers;
    // A format's content, its bytes still being made included (`pending`: else only whole ones).
    const auto find = [&](UINT format, const char16_t* name,
                          bool pending = false) -> ClipboardContent* {
      for (ClipboardContent& c : content) {
        if (c.pending && !pending) continue;
        if (name != nullptr ? sameName(c.name, name) : c.format == format) return &c;
      }
      return nullptr;
    };
    const auto put = [&](const char* target, const char* type, std::string bytes) {
      next.targets[atom(target)] =
          Served{atom(type), std::make_shared<const std::string>(std::move(bytes)), nullptr, nullptr};
    };
    std::optional<std::string> text;
    if (const ClipboardContent* c = find(CF_UNICODETEXT, nullptr)) {
      text = utf8FromUnicodeBlock(c->bytes);
    } else if (const ClipboardContent* n = find(CF_TEXT, nullptr)) {
      text = textFromNarrowBlock(n->bytes);
    }
    if (text) {
      for (const char* target : {"UTF8_STRING", "text/plain;charset=utf-8", "text/plain", "TEXT"}) {
        put(target, "UTF8_STRING", *text);
      }
      next.targets[atom("text/plain;charset=utf-8")].type = atom("text/plain;charset=utf-8");
      next.targets[atom("text/plain")].type = atom("text/plain");
      put("STRING", "STRING", latin1FromUtf8(*text));
    }
    if (const ClipboardContent* c = find(0, u"HTML Format")) {
      put("text/html", "text/html", htmlFromHtmlFormat(c->bytes));
    }
    // An encoded picture ("PNG") goes out as it is, once it is made.
    ClipboardContent* encoded = find(0, u"PNG", true);
    const bool png = encoded != nullptr;
    if (encoded != nullptr && encoded->pending) {
      next.targets[atom("image/png")] = Served{atom("image/png"), nullptr, nullptr, encoded->pending};
    } else if (encoded != nullptr) {
      put("image/png", "image/png", std::move(encoded->bytes));
    }
    ClipboardContent* dib = png ? nullptr : find(CF_DIBV5, nullptr);
    const bool v5 = dib != nullptr;
    if (dib == nullptr && !png) dib = find(CF_DIB, nullptr);
    if (dib != nullptr) {
      auto block = std::make_shared<const std::string>(std::move(dib->bytes));
      // A few seconds for a large picture: made only when somebody asks for it.
      next.targets[atom("image/png")] = Served{atom("image/png"), nullptr, [block, v5] {
        std::optional<RgbaImage> picture = imageFromDib(*block, v5);
        return picture ? pngFromImage(*picture) : std::string();
      }, nullptr};
    }
    if (const ClipboardContent* c = find(CF_HDROP, nullptr)) {
      const std::string uris = uriListFromDropFiles(c->bytes);
      if (!uris.empty()) put("text/uri-list", "text/uri-list", uris);
    }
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

  // ---- reading another program's content ----

  enum class Fetch { Done, Refused, Timeout };

  // Reads the whole of a property of the window (deleting it), as bytes; 32-bit items as longs.
  bool readProperty(Atom property, Atom& type, int& format, std::string& out) {
    out.clear();
    long offset = 0;
    for (;;) {
      unsigned long count = 0, after = 0;
      unsigned char* data = nullptr;
      if (XGetWindowProperty(display, window, property, offset, 1 << 20, False, AnyPropertyType,
                             &type, &format, &count, &after, &data) != Success) {
        return false;
      }
      const size_t unit = format == 32 ? sizeof(long) : static_cast<size_t>(format / 8);
      if (data != nullptr) {
        out.append(reinterpret_cast<const char*>(data), count * unit);
        XFree(data);
      }
      if (type == None) return false;
      // Offsets count 32-bit units of the property's own data.
      offset += static_cast<long>(count * static_cast<unsigned long>(format / 8) / 4);
      if (after == 0) break;
    }
    XDeleteProperty(display, window, property);
    XFlush(display);
    return true;
  }

  Fetch fetch(Atom target, std::string& out, Atom& type) {
    const Atom property = atom("PELMORA_CLIPBOARD_IN");
    XDeleteProperty(display, window, property);
    XConvertSelection(display, CLIPBOARD(), target, property, window, CurrentTime);
    XFlush(display);
    XEvent event;
    if (!waitFor(
            [&](const XEvent& e) {
              return e.type == SelectionNotify && e.xselection.requestor == window &&
                     e.xselection.selection == CLIPBOARD();
            },
            Clock::now() + options.readLimit, event)) {
      return Fetch::Timeout;
    }
    if (event.xselection.property == None) return Fetch::Refused;
    int format = 0;
    if (!readProperty(property, type, format, out)) return Fetch::Refused;
    if (type != atom("INCR")) return Fetch::Done;
    // In pieces: each new value of the property is the next one, an empty one ends it. Deleting
    // the property (above) asked for the first.
    out.clear();
    for (;;) {
      if (!waitFor(
              [&](const XEvent& e) {
                return e.type == PropertyNotify && e.xproperty.window == window &&
                       e.xproperty.atom == property && e.xproperty.state == PropertyNewValue;
              },
              Clock::now() + options.readLimit, event)) {
        return Fetch::Timeout;
      }
      std::string piece;
      Atom pieceType = None;
      if (!readProperty(property, pieceType, format, piece)) continue;  // an old notice
      if (piece.empty()) return Fetch::Done;
      type = pieceType;
      out += piece;
    }
  }

  void takeInOwner() {
    ownerChanged = false;
    sources.clear();
    fetched.clear();
    image.reset();
    if (newOwner == None) {
      generation = clipboardOwnedElsewhere({}, false);
      return;
    }
    std::string list;
    Atom type = None;
    const Fetch result = fetch(atom("TARGETS"), list, type);
    if (result == Fetch::Timeout) {
      logFormat(2, "clipboard: the program that holds the clipboard did not answer within %lld ms",
                static_cast<long long>(options.readLimit.count()));
      generation = clipboardOwnedElsewhere({}, true);
      return;
    }
    std::vector<Atom> targets;
    if (result == Fetch::Done && type == XA_ATOM) {
      for (size_t i = 0; i + sizeof(long) <= list.size(); i += sizeof(long)) {
        long a = 0;
        std::memcpy(&a, list.data() + i, sizeof(long));
        targets.push_back(static_cast<Atom>(a));
      }
    }
    const auto first = [&](std::initializer_list<const char*> names) -> Atom {
      for (const char* name : names) {
        const Atom a = atom(name);
        if (std::find(targets.begin(), targets.end(), a) != targets.end()) return a;
      }
      return None;
    };
    std::vector<UINT> promised;
    if (Atom text = first({"UTF8_STRING", "text/plain;charset=utf-8", "STRING", "TEXT",
                           "text/plain"})) {
      sources[CF_UNICODETEXT] = sources[CF_TEXT] = text;
      promised.insert(promised.end(), {CF_UNICODETEXT, CF_TEXT});
    }
    if (Atom html = first({"text/html"})) {
      const UINT format = RegisterClipboardFormatW(u"HTML Format");
      sources[format] = html;
      promised.push_back(format);
    }
    if (Atom picture = first({"image/png", "image/bmp", "image/x-bmp", "image/jpeg"})) {
      sources[CF_DIBV5] = sources[CF_DIB] = picture;
      promised.insert(promised.end(), {CF_DIBV5, CF_DIB});
    }
    if (Atom files = first({"text/uri-list"})) {
      sources[CF_HDROP] = files;
      promised.push_back(CF_HDROP);
    }
    generation = clipboardOwnedElsewhere(promised, false);
  }

  std::optional<std::string> renderNow(uint64_t wanted, UINT format, DWORD& error) {
    if (wanted != generation || !sources.count(format)) {
      error = ERROR_INVALID_HANDLE;
      return std::nullopt;
    }
    const Atom target = sources[format];
    auto it = fetched.find(target);
    if (it == fetched.end()) {
      std::string bytes;
      Atom type = None;
      const Fetch result = fetch(target, bytes, type);
      if (result == Fetch::Timeout) {
        logFormat(2, "clipboard: the program that holds the clipboard did not give its content "
                     "within %lld ms",
                  static_cast<long long>(options.readLimit.count()));
        error = ERROR_TIMEOUT;
        return std::nullopt;
      }
      if (result == Fetch::Refused) {
        error = ERROR_INVALID_HANDLE;
        return std::nullopt;
      }
      it = fetched.emplace(target, std::move(bytes)).first;
    }
    const std::string& bytes = it->second;
    if (format == CF_UNICODETEXT || format == CF_TEXT) {
      const std::string text = target == atom("STRING") ? utf8FromLatin1(bytes)
                                                        : textFromNarrowBlock(bytes);
      return format == CF_TEXT ? text + '\0' : unicodeBlockFromUtf8(text);
    }
    if (format == CF_DIBV5 || format == CF_DIB) {
      if (!image) image = imageFromFile(bytes);
      if (!image) {
        error = ERROR_INVALID_HANDLE;
        return std::nullopt;
      }
      return dibFromImage(*image, format == CF_DIBV5);
    }
    if (format == CF_HDROP) {
      std::optional<std::string> block = dropFilesFromUriList(bytes);
      if (!block) error = ERROR_INVALID_HANDLE;
      return block;
    }
    // "HTML Format"; HTML in UTF-16 (with its byte-order mark) becomes UTF-8.
    std::string html = bytes;
    if (html.size() >= 2 && static_cast<unsigned char>(html[0]) == 0xFF &&
        static_cast<unsigned char>(html[1]) == 0xFE) {
      html = utf8FromUnicodeBlock(std::string_view(html).substr(2));
    }
    return htmlFormatFromHtml(html);
  }

  // Takes in what the server has reported by now.
  void catchUp() {
    if (lost) return;
    XSync(display, False);
    while (XPending(display) > 0) {
      XEvent event;
      XNextEvent(display, &event);
      handle(event);
    }
    while (ownerChanged && !lost) takeInOwner();
  }

  // ---- the thread ----

  void run() {
    while (!done) {
      std::function<void()> work;
      {
        std::lock_guard<std::mutex> lock(mutex);
        if (!commands.empty()) {
          work = std::move(commands.front());
          commands.pop_front();
        }
      }
      if (work) {
        work();
        continue;
      }
      if (lost) {
        // Nothing more comes from the display; commands are still answered.
        pollfd p{wake[0], POLLIN, 0};
        ::poll(&p, 1, -1);
        char buffer[64];
        (void)!::read(wake[0], buffer, sizeof buffer);
        continue;
      }
      while (XPending(display) > 0) {
        XEvent event;
        XNextEvent(display, &event);
        handle(event);
      }
      while (ownerChanged && !lost) takeInOwner();
      dropStalledOutgoing();
      refuseStalledParked();
      {
        std::lock_guard<std::mutex> lock(mutex);
        if (!commands.empty()) continue;
      }
      pollfd fds[2] = {{ConnectionNumber(display), POLLIN, 0}, {wake[0], POLLIN, 0}};
      ::poll(fds, 2, outgoing.empty() && parked.empty() ? -1 : 250);
      if (fds[0].revents & (POLLHUP | POLLERR)) lost = true;
      if (fds[1].revents & POLLIN) {
        char buffer[64];
        (void)!::read(wake[0], buffer, sizeof buffer);
      }
    }
  }

  // At stop: a clipboard manager keeps the content (SAVE_TARGETS) before the window goes.
  void handOver() {
    if (lost || !offer || XGetSelectionOwner(display, CLIPBOARD()) != window) return;
    const Atom manager = atom("CLIPBOARD_MANAGER");
    if (XGetSelectionOwner(display, manager) == None) return;
    const auto deadline = Clock::now() + options.saveLimit;
    // What is still being made is waited for (within the same limit), so that the manager's
    // requests are answered at once.
    for (const auto& [target, served] : offer->targets) {
      if (served.pending) served.pending->waitUntil(deadline);
    }
    XConvertSelection(display, manager, atom("SAVE_TARGETS"), None, window, offer->time);
    XFlush(display);
    XEvent event;
    const bool answered = waitFor(
        [&](const XEvent& e) {
          return e.type == SelectionNotify && e.xselection.selection == manager;
        },
        deadline, event);
    if (!answered) {
      logText(2, "clipboard: the clipboard manager did not take the program's copy in time");
    }
  }
};

std::shared_ptr<X11Clipboard> X11Clipboard::start(const std::string& displayName,
                                                  std::string& error, Options options) {
  installTolerantHandler();
  Display* display = XOpenDisplay(displayName.empty() ? nullptr : displayName.c_str());
  if (display == nullptr) {
    error = "cannot open the X display \"" + displayName + "\"";
    return nullptr;
  }
  int errorBase = 0;
  auto impl = std::make_shared<Impl>();
  impl->options = options;
  impl->display = display;
  if (!XFixesQueryExtension(display, &impl->fixesEventBase, &errorBase)) {
    XCloseDisplay(display);
    error = "the X server has no XFixes extension";
    return nullptr;
  }
  XSetIOErrorExitHandler(display, &onConnectionLost, &impl->lost);
  if (::pipe2(impl->wake, O_CLOEXEC | O_NONBLOCK) != 0) {
    XCloseDisplay(display);
    error = "no pipe for the clipboard's thread";
    return nullptr;
  }
  // An input-only window never shown: the owner of the program's copies and the requestor of
  // other programs' content.
  XSetWindowAttributes attributes{};
  attributes.event_mask = PropertyChangeMask;
  impl->window = XCreateWindow(display, DefaultRootWindow(display), -10, -10, 1, 1, 0, 0,
                               InputOnly, CopyFromParent, CWEventMask, &attributes);
  XFixesSelectSelectionInput(display, impl->window, impl->CLIPBOARD(),
                             XFixesSetSelectionOwnerNotifyMask |
                                 XFixesSelectionWindowDestroyNotifyMask |
                                 XFixesSelectionClientCloseNotifyMask);
  // Data up to one request's size goes at once; more goes in pieces of that size.
  const long maxRequest = XExtendedMaxRequestSize(display) > 0 ? XExtendedMaxRequestSize(display)
                                                               : XMaxRequestSize(display);
  impl->chunk = std::min<size_t>(static_cast<size_t>(maxRequest) * 4 - 1024, size_t{1} << 20);
  XSync(display, False);
  // What another program holds at start-up is taken in as its change.
  const Window owner = XGetSelectionOwner(display, impl->CLIPBOARD());
  if (owner != None) {
    impl->ownerChanged = true;
    impl->newOwner = owner;
  }
  impl->self = impl;
  impl->thread = std::thread([impl] { impl->run(); });
  std::shared_ptr<X11Clipboard> clipboard(new X11Clipboard());
  clipboard->impl_ = impl;
  return clipboard;
}

X11Clipboard::~X11Clipboard() { stop(); }

namespace {

// A command's result, kept alive by both sides: the caller may stop waiting first.
template <typename T>
struct Pending {
  std::mutex mutex;
  std::condition_variable cv;
  bool ready = false;
  T value{};
};

}  // namespace

void X11Clipboard::publish(std::vector<ClipboardContent> content) {
  std::shared_ptr<Impl> impl = impl_;
  auto pending = std::make_shared<Pending<bool>>();
  const bool posted = impl->post([impl, pending, content = std::move(content)]() mutable {
    if (!impl->lost) impl->own(std::move(content));
    std::lock_guard<std::mutex> lock(pending->mutex);
    pending->ready = true;
    pending->cv.notify_all();
  });
  if (!posted) return;  // stopped: the desktop is not told any more
  // Another program that pastes right after the copy must find the program owning the
  // clipboard: the close waits for that (a few round trips), within the read limit.
  std::unique_lock<std::mutex> lock(pending->mutex);
  pending->cv.wait_for(lock, impl->options.readLimit, [&] { return pending->ready; });
}

void X11Clipboard::settle() {
  std::shared_ptr<Impl> impl = impl_;
  if (impl->thread.get_id() == std::this_thread::get_id()) return;
  auto pending = std::make_shared<Pending<bool>>();
  const bool posted = impl->post([impl, pending] {
    impl->catchUp();
    std::lock_guard<std::mutex> lock(pending->mutex);
    pending->ready = true;
    pending->cv.notify_all();
  });
  if (!posted) return;
  std::unique_lock<std::mutex> lock(pending->mutex);
  // The thread may be busy with a long read for somebody else: a read that settles waits no
  // longer than its own limit for it.
  pending->cv.wait_for(lock, impl->options.readLimit * 2, [&] { return pending->ready; });
}

std::optional<std::string> X11Clipboard::render(uint64_t generation, UINT format) {
  std::shared_ptr<Impl> impl = impl_;
  struct Result {
    std::optional<std::string> bytes;
    DWORD error = ERROR_TIMEOUT;
  };
  auto pending = std::make_shared<Pending<Result>>();
  const bool posted = impl->post([impl, pending, generation, format] {
    Result result;
    if (impl->lost) {
      result.error = ERROR_INVALID_HANDLE;
    } else {
      result.bytes = impl->renderNow(generation, format, result.error);
    }
    std::lock_guard<std::mutex> lock(pending->mutex);
    pending->value = std::move(result);
    pending->ready = true;
    pending->cv.notify_all();
  });
  if (!posted) {
    SetLastError(ERROR_INVALID_HANDLE);  // stopped: nothing more comes from the desktop
    return std::nullopt;
  }
  std::unique_lock<std::mutex> lock(pending->mutex);
  // The thread bounds each wait for the owner by the read limit; a large transfer that keeps
  // moving may take longer as a whole.
  if (!pending->cv.wait_for(lock, std::chrono::seconds(120), [&] { return pending->ready; })) {
    SetLastError(ERROR_TIMEOUT);
    return std::nullopt;
  }
  if (!pending->value.bytes) SetLastError(pending->value.error);
  return std::move(pending->value.bytes);
}

bool X11Clipboard::keptAtExit() {
  std::shared_ptr<Impl> impl = impl_;
  auto pending = std::make_shared<Pending<bool>>();
  const bool posted = impl->post([impl, pending] {
    const bool managed =
        !impl->lost && XGetSelectionOwner(impl->display, impl->atom("CLIPBOARD_MANAGER")) != None;
    std::lock_guard<std::mutex> lock(pending->mutex);
    pending->value = managed;
    pending->ready = true;
    pending->cv.notify_all();
  });
  if (!posted) return false;
  std::unique_lock<std::mutex> lock(pending->mutex);
  pending->cv.wait_for(lock, impl->options.readLimit, [&] { return pending->ready; });
  return pending->ready && pending->value;
}

void X11Clipboard::stop() {
  std::shared_ptr<Impl> impl = impl_;
  if (!impl) return;
  // Once, whichever threads ask: a later caller returns when the first is done.
  std::call_once(impl->stopOnce, [&] {
    {
      // The last command: nothing is queued after it, so no caller waits for a command that
      // never runs.
      std::lock_guard<std::mutex> lock(impl->mutex);
      impl->commands.push_back([impl] {
        impl->handOver();
        // A requestor still waiting for something being made would otherwise wait for ever.
        if (!impl->lost) impl->refuseParked();
        impl->done = true;
      });
      impl->stopped = true;
      const char b = 1;
      (void)!::write(impl->wake[1], &b, 1);
    }
    if (impl->thread.joinable()) impl->thread.join();
    if (!impl->lost) {
      XDestroyWindow(impl->display, impl->window);
      XCloseDisplay(impl->display);
    }
    std::lock_guard<std::mutex> lock(impl->mutex);
    ::close(impl->wake[0]);
    ::close(impl->wake[1]);
    impl->wake[0] = impl->wake[1] = -1;
  });
}

}  // namespace desk::services
