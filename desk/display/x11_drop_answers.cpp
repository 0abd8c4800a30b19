#include "desk/display/x11_drops_state.h"

#include <algorithm>
#include <string>

#include "desk/detail/queue.h"
#include "desk/window/dragdrop.h"

namespace desk::display {

using namespace xdnd;

namespace {

// A window's property as the server holds it: its items' bytes (format-32 items as longs, as
// Xlib gives them).
struct Property {
  Atom type = 0;
  int format = 0;
  unsigned long count = 0;  // items
  unsigned long after = 0;  // bytes left beyond `length`
  std::string items;
};

// Up to `length` 32-bit units of it, taken away with `remove`; false when it cannot be read.
bool read(Display* d, Window window, Atom property, Atom type, long length, bool remove, Property& out) {
  unsigned char* data = nullptr;
  if (XGetWindowProperty(d, window, property, 0, length, remove ? True : False, type, &out.type, &out.format,
                         &out.count, &out.after, &data) != Success) {
    return false;
  }
  const size_t unit = out.format == 32 ? sizeof(long) : static_cast<size_t>(out.format / 8);
  if (data) out.items.assign(reinterpret_cast<const char*>(data), out.count * unit);
  if (data) XFree(data);
  return true;
}

}  // namespace

void X11Drops::State::take(const XEvent& e) {
  if (e.type == PropertyNotify) {
    if (drag.data == Drag::Data::asked && drag.inPieces) pieceArrived(e.xproperty);
    return;
  }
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
      drag.deadline = fromNow(kDataFor);
      drag.readBy = fromNow(kListFor);
    }
    // Answered at once, the files known or not: a source lets go when it likes (a quick hand, a
    // quarter of a second after the move) and takes no answer by then for "no target there".
    answerPosition();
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
    Property list;
    if (read(call.display(), drag.source, typeList, XA_ATOM, 4096, false, list) && list.type == XA_ATOM &&
        list.format == 32) {
      const long* items = reinterpret_cast<const long*>(list.items.data());
      for (unsigned long i = 0; i < list.count; ++i) types.push_back(static_cast<Atom>(items[i]));
    }
  }
  drag.offered = std::find(types.begin(), types.end(), uriList) != types.end();
}

void X11Drops::State::dataArrived(const XSelectionEvent* e) {
  drag.inPieces = false;
  drag.received.clear();
  bool done = false;
  if (e && e->property != 0) {
    X11Connection::Call call(*x);
    if (call.dead()) {
      drag.data = Drag::Data::failed;
      return;
    }
    // A list longer than kLongestList is refused; a list in pieces (INCR) past it too, and its
    // property stays so that no piece comes (the next drag takes it away before it asks).
    Property list;
    bool keep = false;
    if (read(call.display(), proxy, e->property, AnyPropertyType, kLongestList, false, list)) {
      if (list.type == incr && list.format == 32 && list.count >= 1 && list.after == 0) {
        // Its value is no less than the list's length. Taking it away asks for the first piece.
        const unsigned long atLeast = static_cast<unsigned long>(*reinterpret_cast<const long*>(list.items.data()));
        if (atLeast <= kLongestListBytes && e->property == data) {
          drag.inPieces = true;
          drag.deadline = fromNow(kDataFor);
          XDeleteProperty(call.display(), proxy, e->property);
          XFlush(call.display());
          return;
        }
        keep = true;
      } else if (list.format == 8 && list.after == 0) {
        drag.received = std::move(list.items);
        done = true;
      }
    }
    if (!keep) XDeleteProperty(call.display(), proxy, e->property);
    XFlush(call.display());
  }
  dataDone(done);
}

void X11Drops::State::pieceArrived(const XPropertyEvent& e) {
  Property piece;
  bool refused = false;
  {
    X11Connection::Call call(*x);
    if (call.dead()) {
      drag.inPieces = false;
      drag.data = Drag::Data::failed;
      return;
    }
    if (!read(call.display(), proxy, e.atom, AnyPropertyType, kLongestList, false, piece) || piece.type == None) {
      return;  // nothing there: a notice of a piece already taken
    }
    // Past the bound, or no piece of a list: the piece stays (until the next drag asks), so no
    // more come, and the drag is refused. Else taking it away asks for the next one.
    refused = piece.type == incr || piece.format != 8 || piece.after != 0 ||
              piece.items.size() > kLongestListBytes - drag.received.size();
    // The wait for the next piece starts before it is asked for.
    if (!refused && !piece.items.empty()) drag.deadline = fromNow(kDataFor);
    if (!refused) XDeleteProperty(call.display(), proxy, e.atom);
    XFlush(call.display());
  }
  if (refused) {
    drag.inPieces = false;
    drag.received.clear();
    return dataDone(false);
  }
  if (!piece.items.empty()) {
    drag.received += piece.items;
    return;
  }
  // The empty piece ends the list.
  drag.inPieces = false;
  dataDone(true);
}

// The source's data is in (`read`: in `received`) or will not come: the drag's answers due are given.
void X11Drops::State::dataDone(bool read) {
  drag.data = Drag::Data::failed;
  if (read) {
    drag.files = filesOfUriList(drag.received, host);
    if (!drag.files.empty()) drag.data = Drag::Data::read;
  }
  drag.received.clear();
  drag.received.shrink_to_fit();
  // The drop waits for the files; a drag still moving hears again what the window says of them.
  if (drag.dropDue) answerDrop();
  else if (drag.positionDue) answerPosition();
}

// The desk window the drag is over: the one its messages name, else (a source that names the
// proxy instead) the program's window at the point. A window named that is no window of ours any
// more has closed during the drag: none, rather than whatever window now lies at the point.
HWND X11Drops::State::targetWindow(XRect& placed) {
  placed = XRect{};
  if (HWND hwnd = windowOf(drag.target)) {
    if (!x->geometry(drag.target, placed)) placed = XRect{};
    return hwnd;
  }
  if (drag.target != proxy) return nullptr;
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
  // Files still on their way: whether the window would take files there at all, and again once
  // they are known.
  const bool known = drag.data == Drag::Data::read;
  drag.positionDue = drag.data == Drag::Data::asked;
  bool accept = false;
  drag.over = nullptr;
  if (known || drag.positionDue) {
    XRect placed;
    if (HWND hwnd = targetWindow(placed)) {
      onWindowThread(hwnd, [&] {
        if (!IsWindow(hwnd)) return;
        const POINT at = deskPoint(hwnd, placed);
        const DragOutcome over = known ? dragFilesOn(hwnd, drag.files, at, false, DROPEFFECT_COPY)
                                       : dragUnknownFilesOn(hwnd, at, DROPEFFECT_COPY);
        accept = over.hoverEffect != DROPEFFECT_NONE;
      });
      drag.over = hwnd;
      drag.overPlaced = placed;
    }
  }
  drag.accepted = accept;
  sendStatus(drag.source, drag.target, accept);
}

// The drop goes to the window whose answer the source had, never found again: it may have closed
// while the files came (its Ctrl+W after the drop), and the window that then lies at the point,
// never asked, would take them while the source is told they were copied.
void X11Drops::State::answerDrop() {
  bool done = false;
  HWND hwnd = drag.accepted && drag.data == Drag::Data::read ? drag.over : nullptr;
  if (hwnd) {
    onWindowThread(hwnd, [&] {
      if (!IsWindow(hwnd)) return;
      const POINT at = deskPoint(hwnd, drag.overPlaced);
      done = dropFilesOn(hwnd, drag.files, at, DROPEFFECT_COPY).effect != DROPEFFECT_NONE;
    });
  }
  sendFinished(drag.source, drag.target, done, drag.version);
  drag = Drag{};
}

}  // namespace desk::display
