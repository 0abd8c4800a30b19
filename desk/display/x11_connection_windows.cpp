// The window-manager conversations on one window: finding a program's windows, their titles,
// frames and states (EWMH and Motif hints), size hints, urgency, icons, interactive moves and
// sizes, the transient-for owner, the pointer, and geometry.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/shape.h>

#include <algorithm>
#include <cctype>
#include <string>
#include <vector>

#include "desk/display/x11_calls.h"
#include "desk/display/x11_connection.h"

namespace desk::display {

namespace {
// The first long of a _NET_WM_STATE message: 0 takes a state away, 1 adds it. setState picks
// between them.
constexpr long kNetWmStateRemove = 0;
constexpr long kNetWmStateAdd = 1;
// The direction value of a _NET_WM_MOVERESIZE message that means a move by pointer. startMove
// sends it and startResize refuses it.
constexpr long kMoveResizeMove = 8;
// Bits of the first item of _MOTIF_WM_HINTS. They tell the reader which of the later items count:
// with bit 0 clear the functions item is ignored, with bit 1 clear the decorations item is.
constexpr unsigned long kMotifHintsFunctions = 1UL << 0;
constexpr unsigned long kMotifHintsDecorations = 1UL << 1;

// A window of this connection's own, unmapped, that hears its own property changes: the server's
// time comes with them, and the startup-notification messages are sent from it.
Window makeOwnWindow(Display* d) {
  // Selecting PropertyChangeMask at creation is what lets serverTimeWith receive its notification.
  // Override-redirect keeps a window manager from taking the window in.
  XSetWindowAttributes a{};
  a.event_mask = PropertyChangeMask;
  a.override_redirect = True;
  // An InputOnly window must have border width 0 and depth 0, or the server answers BadMatch. The
  // caller owns the window and destroys it.
  return XCreateWindow(d, DefaultRootWindow(d), -1, -1, 1, 1, 0, 0, InputOnly, CopyFromParent,
                       CWEventMask | CWOverrideRedirect, &a);
}

// The server's time now: a change of a property of `own`, and the time of its notification, which
// comes before the reply the sync waits for.
Time serverTimeWith(Display* d, Window own, Atom stamp) {
  // Appending zero bytes leaves the property's value as it is, yet the server still reports a
  // change, and that report carries its clock.
  XChangeProperty(d, own, stamp, XA_STRING, 8, PropModeAppend, nullptr, 0);
  XSync(d, False);
  XEvent e;
  // The check does not block: after the sync the event is either in the queue or not coming. It
  // takes the event out of the queue, and 0 stands for no time obtained.
  return XCheckTypedWindowEvent(d, own, PropertyNotify, &e) ? e.xproperty.time : 0;
}

// A value of a startup-notification message: quoted, with its quotes and backslashes escaped.
std::string startupValue(const std::string& value) {
  // For example a"b becomes "a\"b". The escaping backslash is pushed before the character it
  // protects, and other bytes pass through unchanged.
  std::string out = "\"";
  for (char c : value) {
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  out.push_back('"');
  return out;
}

// Tells the launchers listening on the root window (the freedesktop startup notification): the
// text in pieces of 20 bytes, the first as _NET_STARTUP_INFO_BEGIN, the rest as _NET_STARTUP_INFO,
// its terminating zero included.
void sendStartupInfo(Display* d, Window from, Atom begin, Atom more, const std::string& text) {
  // The added zero is part of the message's length, so it can need a piece of its own: a text of
  // 20 bytes makes 21, sent as 20 and 1, and a text of 45 makes 46, sent as 20, 20 and 6.
  const std::string message = text + '\0';
  for (size_t at = 0; at < message.size(); at += 20) {
    // A fresh zeroed event for each piece keeps bytes of the previous piece out of the unused tail
    // of a short last one.
    XEvent e{};
    e.xclient.type = ClientMessage;
    e.xclient.window = from;
    // Only the piece at offset 0 carries the begin type. Listeners use it, together with the
    // sending window, to tell where a message starts, so the pieces must go out in order and from
    // the same window.
    e.xclient.message_type = at == 0 ? begin : more;
    e.xclient.format = 8;
    const size_t n = std::min<size_t>(20, message.size() - at);
    std::copy(message.begin() + static_cast<long>(at), message.begin() + static_cast<long>(at + n), e.xclient.data.b);
    // The mask chooses the receivers: clients that selected property changes on the root window.
    XSendEvent(d, DefaultRootWindow(d), False, PropertyChangeMask, &e);
  }
}
}  // namespace

namespace {
// Walks the window tree from w and appends candidates to out. Children of the starting window go
// in whether or not they carry wmState; deeper ones go in only if they do. A window carrying it is
// not searched further, so a client's own subwindows are left alone.
void collectClients(Display* d, Window w, Atom wmState, int depth, std::vector<Window>& out) {
  Window rootReturn = 0, parent = 0, *children = nullptr;
  unsigned int count = 0;
  // The query fails when the window has gone since its parent was listed; that branch then adds
  // nothing and the walk goes on with its siblings.
  if (!XQueryTree(d, w, &rootReturn, &parent, &children, &count)) return;
  for (unsigned int i = 0; i < count; ++i) {
    Window child = children[i];
    std::vector<unsigned long> state;
    Atom type = None;
    int format = 0;
    unsigned long n = 0, after = 0;
    unsigned char* data = nullptr;
    // A read of length 0 fetches no data and still reports the type. A type of None means the
    // property does not exist, so this tests for presence whatever the value.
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
// The process a window names (_NET_WM_PID); 0 when it names none.
int processNamed(Display* d, Window w, Atom pidAtom) {
  // Only the first item is used. A failed read and an empty property both give 0, so a caller
  // cannot tell them apart.
  std::vector<unsigned long> value;
  return readProperty(d, w, pidAtom, XA_CARDINAL, &value, nullptr) && !value.empty() ? static_cast<int>(value[0]) : 0;
}
}  // namespace

// Gives the windows whose _NET_WM_PID equals pid, from the window manager's list if that yields
// one, else from a walk of the tree. A window that names no process counts as process 0, so pid
// should be a real process number.
std::vector<XWindowId> X11Connection::windowsOfProcess(int pid) {
  std::vector<XWindowId> found;
  // The connection is checked before the lock is taken and once more under it. The methods below
  // open the same way, and display_ must not be used until both checks have passed.
  if (lost()) return found;
  Locked lock(*this);
  if (lock.dead()) return found;
  Atom pidAtom = atom("_NET_WM_PID");
  // Filters by process and keeps the order of the input, dropping a window already found. The
  // second call runs only when the first found nothing.
  auto collect = [&](const std::vector<Window>& windows) {
    for (Window w : windows) {
      if (processNamed(display_, w, pidAtom) == pid && std::find(found.begin(), found.end(), w) == found.end()) {
        found.push_back(w);
      }
    }
  };
  // A window manager lists the windows it manages on the root: one read, where the walk asks the
  // server about every window on the screen in turn (the browser alone keeps about a hundred, and
  // a walk took tens of milliseconds each time a window was looked for). The list misses windows
  // while a window manager starts or is replaced: with none of the process's windows on it, the
  // windows are walked.
  std::vector<unsigned long> managed;
  // Without a supporting window manager the list is not read at all, and the walk decides.
  if (supportingWmCheck() && readProperty(display_, root(), atom("_NET_CLIENT_LIST"), XA_WINDOW, &managed, nullptr)) {
    collect(std::vector<Window>(managed.begin(), managed.end()));
    if (!found.empty()) return found;
  }
  std::vector<Window> all;
  collectClients(display_, root(), atom("WM_STATE"), 0, all);
  collect(all);
  return found;
}

// Returns the first match in the order windowsOfProcess gives. Each title is a separate locked
// read, so a window may vanish in between; its title then comes back empty and the search moves
// on.
XWindowId X11Connection::findWindow(int pid, const std::string& marker) {
  for (XWindowId w : windowsOfProcess(pid)) {
    if (title(w).find(marker) != std::string::npos) return w;
  }
  return 0;
}

// Writes the same bytes to the EWMH name and to the older WM_NAME, since title and other readers
// may look at either, and namedAs demands both.
bool X11Connection::setTitle(XWindowId window, const std::string& utf8) {
  if (lost()) return false;
  Locked lock(*this);
  if (lock.dead()) return false;
  auto* bytes = reinterpret_cast<const unsigned char*>(utf8.data());
  // With format 8 the length counts bytes, not characters: a two-byte letter adds 2.
  int length = static_cast<int>(utf8.size());
  XChangeProperty(display_, window, atom("_NET_WM_NAME"), atom("UTF8_STRING"), 8, PropModeReplace, bytes,
                  length);
  XChangeProperty(display_, window, XA_WM_NAME, atom("UTF8_STRING"), 8, PropModeReplace, bytes, length);
  return lock.ok();
}

// Prefers _NET_WM_NAME in UTF-8 and turns to WM_NAME only when that cannot be read. The fallback
// accepts any type and converts nothing, so its bytes are in whatever encoding the window's client
// used.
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

// Stricter than title: both properties must be present and equal to utf8 byte for byte. A window
// with only one of them set gives false, even if title would return the same text.
bool X11Connection::namedAs(XWindowId window, const std::string& utf8) {
  if (lost()) return false;
  Locked lock(*this);
  if (lock.dead()) return false;
  std::string net, plain;
  const bool both = readProperty(display_, window, atom("_NET_WM_NAME"), atom("UTF8_STRING"), nullptr, &net) &&
                    readProperty(display_, window, XA_WM_NAME, AnyPropertyType, nullptr, &plain);
  return lock.ok() && both && net == utf8 && plain == utf8;
}

// Replaces the whole hints property with only the decorations flag raised, so functions set
// earlier through setMotifHints no longer apply. Call that one when both matter.
bool X11Connection::setFrameless(XWindowId window, bool frameless) {
  if (lost()) return false;
  Locked lock(*this);
  if (lock.dead()) return false;
  // flags, functions, decorations, input mode, status
  long hints[5] = {static_cast<long>(kMotifHintsDecorations), 0, frameless ? 0 : 1, 0, 0};
  Atom motif = atom("_MOTIF_WM_HINTS");
  // For format 32 Xlib reads an array of long, even where a long has 64 bits; that is why hints is
  // not an array of 32-bit integers. The count is in items, not bytes.
  XChangeProperty(display_, window, motif, motif, 32, PropModeReplace,
                  reinterpret_cast<unsigned char*>(hints), 5);
  return lock.ok();
}

// The shared read behind frameless and both forms of hasMotifHints. It does not check the number
// of items, so callers that index must check the size first.
bool X11Connection::motifHints(XWindowId window, std::vector<unsigned long>& hints) {
  if (lost()) return false;
  Locked lock(*this);
  if (lock.dead()) return false;
  Atom motif = atom("_MOTIF_WM_HINTS");
  bool found = readProperty(display_, window, motif, motif, &hints, nullptr);
  return lock.ok() && found;
}

// A window whose hints do not raise the decorations flag is not frameless, even if the decorations
// item is 0, because that item then has no meaning. The size test comes before the indexing it
// protects.
bool X11Connection::frameless(XWindowId window) {
  std::vector<unsigned long> hints;
  return motifHints(window, hints) && hints.size() >= 3 && (hints[0] & kMotifHintsDecorations) != 0 && hints[2] == 0;
}

// Takes no lock itself: callers hold one already. The event goes to the root window, where the
// window manager listens under the substructure masks, while the event's window field names the
// window meant. The result tells only that the event was sent, not that a manager acted on it.
bool X11Connection::clientMessage(XWindowId window, const char* type, const long (&data)[5]) {
  XEvent event{};
  event.xclient.type = ClientMessage;
  event.xclient.window = window;
  event.xclient.message_type = atom(type);
  event.xclient.format = 32;
  for (int i = 0; i < 5; ++i) event.xclient.data.l[i] = data[i];
  return XSendEvent(display_, root(), False, SubstructureRedirectMask | SubstructureNotifyMask, &event) != 0;
}

// A window that is mapped under an unmapped parent (IsUnviewable) counts as mapped, so true does
// not mean that it can be seen.
bool X11Connection::mapped(XWindowId window) {
  if (lost()) return false;
  Locked lock(*this);
  if (lock.dead()) return false;
  XWindowAttributes attributes{};
  bool got = XGetWindowAttributes(display_, window, &attributes) != 0;
  return lock.ok() && got && attributes.map_state != IsUnmapped;
}

// Tests that WM_STATE exists, the property a window manager puts on windows it manages. Its value
// is not looked at, so an iconified window counts too.
bool X11Connection::takenIn(XWindowId window) {
  if (lost()) return false;
  Locked lock(*this);
  if (lock.dead()) return false;
  std::vector<unsigned long> state;
  const Atom wmState = atom("WM_STATE");
  bool found = readProperty(display_, window, wmState, wmState, &state, nullptr);
  return lock.ok() && found;
}

// Each atom costs a question to the server for its name. An atom without a name is skipped, and an
// error anywhere empties the list, so a caller never gets a partial one.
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
  return setState(window, "_NET_WM_STATE_ABOVE", above);
}

// Sets or clears one EWMH state by two routes. A window that no manager shows has its property
// edited here; whenever a manager runs, it is sent a message as well. A window not yet mapped
// under a running manager therefore gets both.
bool X11Connection::setState(XWindowId window, const char* name, bool on) {
  if (lost()) return false;
  // Both questions are put before this method takes its own lock, since mapped takes one itself.
  const bool manager = hasWindowManager();
  const bool managed = manager && mapped(window);
  Locked lock(*this);
  if (lock.dead()) return false;
  Atom stateAtom = atom("_NET_WM_STATE"), which = atom(name);
  if (!managed) {
    // Nobody manages the window (yet): the state property is ours to write, and a window manager
    // reads it when the window is mapped.
    std::vector<unsigned long> states;
    readProperty(display_, window, stateAtom, XA_ATOM, &states, nullptr);
    // Removing first and adding afterwards keeps the state from appearing twice: with A and B
    // present, switching B on gives A, B again, and switching it off leaves A. Other states stay
    // as they were.
    states.erase(std::remove(states.begin(), states.end(), which), states.end());
    if (on) states.push_back(which);
    // Copied into longs because that is the form Xlib reads for format 32. An empty list is
    // written as a property of zero items.
    std::vector<long> items(states.begin(), states.end());
    XChangeProperty(display_, window, stateAtom, XA_ATOM, 32, PropModeReplace,
                    reinterpret_cast<unsigned char*>(items.data()), static_cast<int>(items.size()));
  }
  // Asked of the manager as well, even of a window it does not show yet: one it is taking in
  // may have read the property already, and writes its own over it; the message comes after its
  // taking in, and a window it never takes in is none of its business.
  if (manager) {
    // The longs are the action, the first state, a second state (0, none), the source (1, an
    // ordinary application) and an unused 0.
    const long data[5] = {on ? kNetWmStateAdd : kNetWmStateRemove, static_cast<long>(which), 0, 1, 0};
    clientMessage(window, "_NET_WM_STATE", data);
  }
  return lock.ok();
}

// Unlike setFrameless it raises both flags, so the manager heeds the functions item too. The bits
// in functions are passed on as given, and hasMotifHints with the same arguments recognises the
// result.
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

// Hides a window without unmapping it, by giving it an empty bounding shape. Lifting the veil
// restores the shape only: the shape event selection and the absent background stay in place.
bool X11Connection::setVeiled(XWindowId window, bool veiled) {
  if (lost()) return false;
  Locked lock(*this);
  if (lock.dead()) return false;
  int events = 0, errors = 0;
  if (!XShapeQueryExtension(display_, &events, &errors)) return false;
  if (veiled) {
    // From here on changes to the window's shape, by its client as well, are reported to this
    // connection.
    XShapeSelectInput(display_, window, ShapeNotifyMask);
    // Where the window shows before its client has drawn there (its client may shape it whole for
    // a moment), the screen keeps what it showed: the server does not paint its background first.
    XSetWindowBackgroundPixmap(display_, window, None);
    // Setting the shape to a list of zero rectangles leaves no pixel of the window showing. The
    // null pointer goes with the count of 0 and is not read.
    XShapeCombineRectangles(display_, window, ShapeBounding, 0, 0, nullptr, 0, ShapeSet, Unsorted);
  } else {
    XShapeCombineMask(display_, window, ShapeBounding, 0, 0, None, ShapeSet);  // the whole window
  }
  return lock.ok();
}

// An unshaped window reports one rectangle, its full extent, so a count of 0 is the shape
// setVeiled makes. A failed request can leave the count at 0 as well, which is why lock.ok() must
// agree.
bool X11Connection::veiled(XWindowId window) {
  if (lost()) return false;
  Locked lock(*this);
  if (lock.dead()) return false;
  int events = 0, errors = 0;
  if (!XShapeQueryExtension(display_, &events, &errors)) return false;
  int count = 0, ordering = 0;
  XRectangle* rects = XShapeGetRectangles(display_, window, ShapeBounding, &count, &ordering);
  if (rects) XFree(rects);
  return lock.ok() && count == 0;
}

// Asks for an exact match of the first three items, flags included. Hints written by setFrameless
// raise only the decorations flag and so do not match, whatever functions is.
bool X11Connection::hasMotifHints(XWindowId window, bool frameless, unsigned long functions) {
  std::vector<unsigned long> hints;
  return motifHints(window, hints) && hints.size() >= 3 &&
         hints[0] == (kMotifHintsDecorations | kMotifHintsFunctions) && hints[1] == functions &&
         hints[2] == (frameless ? 0UL : 1UL);
}

// True if the window has the property at all, whatever its items say.
bool X11Connection::hasMotifHints(XWindowId window) {
  std::vector<unsigned long> hints;
  return motifHints(window, hints);
}

// A result of 0 covers a lost connection, a failed read and a window that names no process.
int X11Connection::processOf(XWindowId window) {
  if (lost()) return 0;
  Locked lock(*this);
  if (lock.dead()) return 0;
  const int pid = processNamed(display_, window, atom("_NET_WM_PID"));
  return lock.ok() ? pid : 0;
}

// Pins the size by making minimum and maximum equal; a width or height of 0 or less lifts the pin
// instead.
bool X11Connection::setFixedSize(XWindowId window, int width, int height) {
  if (lost()) return false;
  Locked lock(*this);
  if (lock.dead()) return false;
  XSizeHints hints{};
  long supplied = 0;
  // The present hints are read first because the write below replaces all of them: increments,
  // gravity and the like would otherwise be lost. If there are none, the zeroed structure serves.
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

// With a positive width it asks whether the window is pinned at exactly that size; with a width of
// 0 or less, whether it is not pinned. A window limited to 800x600 at both ends gives true for
// 800, 600 and false for 0, 0. An error gives false to either question.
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

// Changes one flag and writes the rest back as read, since XSetWMHints replaces the whole
// property, with its input, icon and group hints.
bool X11Connection::setUrgent(XWindowId window, bool urgent) {
  if (lost()) return false;
  Locked lock(*this);
  if (lock.dead()) return false;
  XWMHints hints{};
  if (XWMHints* had = XGetWMHints(display_, window)) {
    // Copied by value so that Xlib's block can be freed at once; the edit is made on the copy.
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

// An empty variant deletes the property rather than storing an empty string, so the window then
// names no variant.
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

// Directions 0 to 7 are the edges and corners, clockwise from the top left; 9 and 10 are the
// keyboard forms. 8, the pointer move, belongs to startMove, and 11, which cancels, falls outside
// the range. Without a window manager nobody would carry out the request, so it is refused.
bool X11Connection::startResize(XWindowId window, int x, int y, int direction, int button) {
  if (lost() || direction < 0 || direction > 10 || direction == 8 || !hasWindowManager()) return false;
  Locked lock(*this);
  if (lock.dead()) return false;
  XUngrabPointer(display_, CurrentTime);
  // x and y are root coordinates of the pointer, button is the one held down, and the final 1
  // marks an ordinary application as the source.
  const long data[5] = {x, y, direction, button, 1};
  clientMessage(window, "_NET_WM_MOVERESIZE", data);
  return lock.ok();
}

bool X11Connection::warpPointer(int x, int y) {
  if (lost()) return false;
  Locked lock(*this);
  if (lock.dead()) return false;
  // With no source window the move is unconditional, and with the root as destination x and y are
  // absolute rather than relative to the pointer.
  XWarpPointer(display_, None, root(), 0, 0, 0, 0, x, y);
  return lock.ok();
}

// The entries are in the property's own layout: width, height, then the pixels row by row, one
// icon after another. A 16x16 icon takes 2 + 256 = 258 items. The layout is not checked here, and
// an empty list removes the property.
bool X11Connection::setIcons(XWindowId window, const std::vector<uint32_t>& entries) {
  if (lost()) return false;
  Locked lock(*this);
  if (lock.dead()) return false;
  if (entries.empty()) {
    XDeleteProperty(display_, window, atom("_NET_WM_ICON"));
    return lock.ok();
  }
  const Atom icon = atom("_NET_WM_ICON");
  // Asked once more after the atom lookup, just before changeProperty32 writes its request
  // straight to the connection.
  if (lock.dead()) return false;
  changeProperty32(display_, window, icon, XA_CARDINAL, entries.data(), entries.size());
  return lock.ok() && !lock.dead();
}

// Learns the size of the first icon and the length of the whole property without fetching the
// pixels. A window with no icon gives true with all three at 0; false means that the question
// itself failed.
bool X11Connection::iconShape(XWindowId window, unsigned long& width, unsigned long& height, unsigned long& items) {
  width = height = items = 0;
  if (lost()) return false;
  Locked lock(*this);
  if (lock.dead()) return false;
  Atom actualType = None;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  // Reads two items from offset 0. What remains unread is reported in bytes as the server stores
  // them, 4 to an item.
  if (XGetWindowProperty(display_, window, atom("_NET_WM_ICON"), 0, 2, False, XA_CARDINAL, &actualType, &format,
                         &count, &after, &data) == Success &&
      data && format == 32 && count == 2) {
    // Xlib hands out format-32 items as longs, so they are read as such even where a long has 8
    // bytes.
    auto* longs = reinterpret_cast<unsigned long*>(data);
    width = longs[0];
    height = longs[1];
    // For a 16x16 icon, 2 items are read and 1024 bytes remain: 2 + 1024 / 4 = 258.
    items = count + after / 4;
  }
  if (data) XFree(data);
  return lock.ok();
}

// Reads the property itself, so after setKeepAbove on a managed window it shows the new state only
// once the manager has acted on the message.
bool X11Connection::keepAbove(XWindowId window) {
  if (lost()) return false;
  Locked lock(*this);
  if (lock.dead()) return false;
  std::vector<unsigned long> states;
  readProperty(display_, window, atom("_NET_WM_STATE"), XA_ATOM, &states, nullptr);
  Atom aboveAtom = atom("_NET_WM_STATE_ABOVE");
  return lock.ok() && std::find(states.begin(), states.end(), aboveAtom) != states.end();
}

// Builds the layout setIcons expects for a single icon and replaces the whole property, so icons
// set before are gone. The pixel count must equal width times height; the product is taken in
// size_t, so that large sizes do not overflow an int.
bool X11Connection::setIcon(XWindowId window, int width, int height, const std::vector<uint32_t>& argb) {
  if (lost() || width <= 0 || height <= 0 || argb.size() != static_cast<size_t>(width) * height) return false;
  Locked lock(*this);
  if (lock.dead()) return false;
  std::vector<uint32_t> items;
  items.reserve(argb.size() + 2);
  items.push_back(static_cast<uint32_t>(width));
  items.push_back(static_cast<uint32_t>(height));
  items.insert(items.end(), argb.begin(), argb.end());
  const Atom icon = atom("_NET_WM_ICON");
  if (lock.dead()) return false;
  changeProperty32(display_, window, icon, XA_CARDINAL, items.data(), items.size());
  return lock.ok() && !lock.dead();
}

// Returns the items as stored, sizes included, in the form setIcons takes. The list is empty on
// failure as well as when there is no icon.
std::vector<uint32_t> X11Connection::icon(XWindowId window) {
  std::vector<uint32_t> out;
  if (lost()) return out;
  Locked lock(*this);
  if (lock.dead()) return out;
  std::vector<unsigned long> items;
  readProperty(display_, window, atom("_NET_WM_ICON"), XA_CARDINAL, &items, nullptr);
  if (!lock.ok()) return out;
  // Each item arrives in a long; the cast keeps its low 32 bits, so a pixel with alpha 0xFF comes
  // back as it was written however it was widened.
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

// An owner of 0 removes the relation by deleting the property.
bool X11Connection::setTransientFor(XWindowId window, XWindowId owner) {
  if (lost()) return false;
  Locked lock(*this);
  if (lock.dead()) return false;
  if (owner) XSetTransientForHint(display_, window, owner);
  else XDeleteProperty(display_, window, XA_WM_TRANSIENT_FOR);
  return lock.ok();
}

// The outputs count only when the result is true. The query fails when the pointer is on another
// screen, and leftDown is then left untouched.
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

// With managed set it trusts the window manager's _NET_ACTIVE_WINDOW, otherwise it asks the server
// who has the input focus. The two can differ, since the focus may sit on a window inside the one
// the manager calls active.
XWindowId X11Connection::activeWindow(bool managed) {
  if (lost()) return 0;
  Locked lock(*this);
  if (lock.dead()) return 0;
  XWindowId active = 0;
  if (!managed) {
    Window focus = 0;
    int revert = 0;
    XGetInputFocus(display_, &focus, &revert);
    // PointerRoot is a mode, not a window, so it becomes 0; a focus of None is 0 already.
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

// Asks the window's client to close it, as a title bar's close button does. True means that the
// request went out; the client may still ask the person or keep the window open.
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
  // With an empty event mask the server delivers the event to the client that created the window,
  // whatever that client has selected.
  XSendEvent(display_, window, False, NoEventMask, &event);
  return lock.ok();
}

// The serial the next request will carry, for telling events caused by later requests from earlier
// ones. It holds only until another request is made on the connection.
unsigned long X11Connection::nextSerial() {
  if (lost()) return 0;
  Locked lock(*this);
  if (lock.dead()) return 0;
  return NextRequest(display_);
}

// Makes a window for the one question and destroys it afterwards, at the cost of a round trip to
// the server. 0 means that no time was obtained.
unsigned long X11Connection::serverTime() {
  if (lost()) return 0;
  Locked lock(*this);
  if (lock.dead()) return 0;
  Window own = makeOwnWindow(display_);
  const Time time = serverTimeWith(display_, own, atom("_PELMORA_TIME"));
  XDestroyWindow(display_, own);
  return lock.ok() ? time : 0;
}

// Brings a window to the front and gives it the focus: through the window manager if there is one,
// directly otherwise. A startup id is first stored on the window and, after the request, announced
// as finished so that launchers end their feedback.
bool X11Connection::present(XWindowId window, unsigned long time, const std::string& startupId) {
  if (lost()) return false;
  const bool manager = hasWindowManager();
  // Fetched before the lock below, because activeWindow takes one of its own.
  const XWindowId active = manager ? activeWindow(true) : 0;
  Locked lock(*this);
  if (lock.dead()) return false;
  if (!startupId.empty()) {
    XChangeProperty(display_, window, atom("_NET_STARTUP_ID"), atom("UTF8_STRING"), 8, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(startupId.data()), static_cast<int>(startupId.size()));
  }
  if (manager) {
    // An application's request (1), at the person's time, naming the window active now.
    const long data[5] = {1, static_cast<long>(time), static_cast<long>(active), 0, 0};
    clientMessage(window, "_NET_ACTIVE_WINDOW", data);
  } else {
    XRaiseWindow(display_, window);
    // The focus can go only to a viewable window; for another the server answers BadMatch.
    // RevertToParent hands the focus to the parent if the window later goes away.
    XSetInputFocus(display_, window, RevertToParent, time != 0 ? time : CurrentTime);
  }
  if (!startupId.empty()) {
    // The sending window is needed only while the pieces go out: it identifies them as one message
    // and can be destroyed straight after.
    Window own = makeOwnWindow(display_);
    sendStartupInfo(display_, own, atom("_NET_STARTUP_INFO_BEGIN"), atom("_NET_STARTUP_INFO"),
                    "remove: ID=" + startupValue(startupId));
    XDestroyWindow(display_, own);
  }
  // Pushes the buffered requests out now, without waiting for the server to handle them.
  XFlush(display_);
  return lock.ok();
}

bool X11Connection::setRole(XWindowId window, const std::string& role) {
  if (lost()) return false;
  Locked lock(*this);
  if (lock.dead()) return false;
  XChangeProperty(display_, window, atom("WM_WINDOW_ROLE"), XA_STRING, 8, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(role.data()), static_cast<int>(role.size()));
  return lock.ok();
}

// Accepts any type, so a role that another client wrote as something other than STRING is still
// read.
std::string X11Connection::role(XWindowId window) {
  if (lost()) return {};
  Locked lock(*this);
  if (lock.dead()) return {};
  std::string text;
  readProperty(display_, window, atom("WM_WINDOW_ROLE"), AnyPropertyType, nullptr, &text);
  return lock.ok() ? text : std::string();
}

// Gives the window's place on the screen, not within its parent. rect is written only on success,
// so a caller's earlier value survives a failure.
bool X11Connection::geometry(XWindowId window, XRect& rect) {
  if (lost()) return false;
  Locked lock(*this);
  if (lock.dead()) return false;
  XWindowAttributes attributes{};
  if (!XGetWindowAttributes(display_, window, &attributes)) return false;
  int x = 0, y = 0;
  Window child = 0;
  // The attributes' own x and y are relative to the parent, often a manager's frame. Translating
  // the window's origin to the root corrects that: a client at 4, 24 in a frame at 100, 50 gives
  // 104, 74.
  XTranslateCoordinates(display_, window, root(), 0, 0, &x, &y, &child);
  if (!lock.ok()) return false;
  rect = {x, y, attributes.width, attributes.height};
  return true;
}

// Sizes of 0 or less are refused first: the server rejects 0, and a negative number cast to
// unsigned would become huge. Negative positions are allowed. A window manager may intercept the
// request and choose another size.
bool X11Connection::moveResize(XWindowId window, const XRect& rect) {
  if (lost() || rect.width <= 0 || rect.height <= 0) return false;
  Locked lock(*this);
  if (lock.dead()) return false;
  XMoveResizeWindow(display_, window, rect.x, rect.y, static_cast<unsigned>(rect.width),
                    static_cast<unsigned>(rect.height));
  return lock.ok();
}
// Makes the instance name of WM_CLASS the class in lower case: class "Editor" with name "main"
// becomes name "editor", class unchanged. True means that the class is not empty and no error came
// up, whether or not a rewrite was needed.
bool X11Connection::nameAfterClass(XWindowId window) {
  if (lost()) return false;
  Locked lock(*this);
  if (lock.dead()) return false;
  XClassHint hint{};
  if (!XGetClassHint(display_, window, &hint)) return false;
  std::string klass = hint.res_class ? hint.res_class : "";
  bool differs = false;
  std::string name = klass;
  // Through unsigned char because std::tolower is undefined for negative values, which bytes above
  // 127 would be where char is signed.
  for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (!klass.empty() && (!hint.res_name || name != hint.res_name)) {
    differs = true;
    // XClassHint wants writable char pointers, so it borrows the buffers of the two local strings,
    // which must outlive the call below.
    XClassHint renamed{name.data(), klass.data()};
    XSetClassHint(display_, window, &renamed);
  }
  // Xlib allocated both strings and the caller must free each. klass is already a copy, so nothing
  // here refers to them afterwards.
  if (hint.res_name) XFree(hint.res_name);
  if (hint.res_class) XFree(hint.res_class);
  return lock.ok() && (differs || !klass.empty());
}

}  // namespace desk::display
