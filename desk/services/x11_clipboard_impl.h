// The X11 clipboard's state and its jobs, shared by its files: the connection and its thread
// (x11_clipboard.cpp), the owner of the program's copies and the transfers to the programs that ask
// for them (x11_clipboard_owner.cpp), the requests for another program's content
// (x11_clipboard_requestor.cpp) and the translation between the program's formats and the
// selection's targets (x11_clipboard_formats.cpp). Everything but `post` runs on the clipboard's
// thread.
#pragma once

#include <X11/Xlib.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "desk/services/clipboard_formats.h"
#include "desk/services/x11_clipboard.h"

namespace desk::services {

struct X11Clipboard::Impl {
  using Clock = std::chrono::steady_clock;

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

  // ---- events (x11_clipboard.cpp) ----

  // Waits for an event that `wanted` takes, serving every other event meanwhile; false when the
  // deadline passes first or the connection is lost.
  bool waitFor(const std::function<bool(const XEvent&)>& wanted, Clock::time_point deadline,
               XEvent& out);

  void handle(const XEvent& event);

  // Takes in what the server has reported by now.
  void catchUp();

  // ---- the thread (x11_clipboard.cpp) ----

  void run();

  // At stop: a clipboard manager keeps the content (SAVE_TARGETS) before the window goes.
  void handOver();

  // ---- serving the program's content (x11_clipboard_owner.cpp) ----

  void writeProperty(Window requestor, Atom property, Atom type, int format, const void* data,
                     size_t count);

  // Puts one target's data on the requestor's property; false when it is not served.
  bool serveTarget(Window requestor, Atom target, Atom property);

  // The data a request needs that is still being made, if any (of one target, or of any pair of
  // MULTIPLE).
  std::shared_ptr<ClipboardPending> unready(const XSelectionRequestEvent& request);

  // Keeps the request until `pending` is done; its maker's thread then has this thread serve it.
  void park(const XSelectionRequestEvent& request,
            const std::shared_ptr<ClipboardPending>& pending);

  void serveParked();

  // A request whose data is still not made after the park limit (its maker stuck, say, in a read
  // that hangs) is refused: the requestor must not wait for ever.
  void refuseStalledParked();

  // The requests kept for a copy that is no longer the program's are refused.
  void refuseParked();

  // The answer to `request`, saying no until a property is put in it.
  XSelectionEvent answerTo(const XSelectionRequestEvent& request) const;

  void refuse(const XSelectionRequestEvent& request);

  void serve(const XSelectionRequestEvent& request);

  // MULTIPLE: the requestor's property holds pairs of target and property; a pair that cannot
  // be served gets its property set to None.
  bool serveMultiple(Window requestor, Atom property);

  void continueOutgoing(const XPropertyEvent& event);

  void dropStalledOutgoing();

  // The server's time now, from a property change on the window.
  Time serverTime();

  void own(std::vector<ClipboardContent> content);

  // ---- reading another program's content (x11_clipboard_requestor.cpp) ----

  enum class Fetch { Done, Refused, Timeout };

  // Reads the whole of a property of the window (deleting it), as bytes; 32-bit items as longs.
  bool readProperty(Atom property, Atom& type, int& format, std::string& out);

  Fetch fetch(Atom target, std::string& out, Atom& type);

  void takeInOwner();

  std::optional<std::string> renderNow(uint64_t wanted, UINT format, DWORD& error);

  // ---- formats and targets (x11_clipboard_formats.cpp) ----

  // The targets a copy of the program's goes out under (its bytes taken from `content`).
  Offer offerOf(std::vector<ClipboardContent>& content);
  // The formats another program's targets promise, each target that gives one noted in
  // `sources`.
  std::vector<UINT> promise(const std::vector<Atom>& targets);
  // A target's data as `format`; nullopt with `error` set when it cannot be.
  std::optional<std::string> converted(Atom target, const std::string& bytes, UINT format,
                                       DWORD& error);
};

}  // namespace desk::services
