// The X server's side: the events of the browser's top-level windows wake the watcher, and a
// found browser window is read back; what the user did to it there (moved, sized, minimised,
// maximised it, left full screen) reaches its desk window as it would from the window's own frame.
#include "desk/display/app_window_state.h"
#include "desk/window/display_report.h"

#include "desk/window/window.h"

// Xlib's macros (None, Bool, Status ...) come last.
#include <X11/Xatom.h>
#include <X11/Xlib.h>

namespace desk::display {

namespace {

// What the program's client asks to hear of the browser's top-level windows: their place and
// mapping, their properties (title, state, the window manager's), their focus.
constexpr long kWatchMask = StructureNotifyMask | PropertyChangeMask | FocusChangeMask;

// Where a window is on the screen, and where it lies in its parent (and what that parent is), in
// one call.
bool placeOf(X11Connection& x, XWindowId w, XRect& rect, appwin::InParent& in) {
  X11Connection::Call call(x);
  if (call.dead()) return false;
  Display* d = call.display();
  XWindowAttributes a{};
  if (!XGetWindowAttributes(d, w, &a)) return false;
  int rootX = 0, rootY = 0;
  Window child = 0;
  XTranslateCoordinates(d, w, x.root(), 0, 0, &rootX, &rootY, &child);
  Window root = 0, parent = 0, *children = nullptr;
  unsigned count = 0;
  if (!XQueryTree(d, w, &root, &parent, &children, &count)) return false;
  if (children) XFree(children);
  Window parentRoot = 0;
  int parentX = 0, parentY = 0;
  unsigned parentWidth = 0, parentHeight = 0, border = 0, depth = 0;
  if (!XGetGeometry(d, parent, &parentRoot, &parentX, &parentY, &parentWidth, &parentHeight, &border, &depth)) {
    return false;
  }
  if (!call.ok()) return false;
  rect = {rootX, rootY, a.width, a.height};
  in = {a.x, a.y, parent, static_cast<int>(parentWidth), static_cast<int>(parentHeight)};
  return true;
}

}  // namespace

// On the connection's event thread: a new top-level window is watched from now on (its own
// client's interests stay), anything the checks depend on wakes the watcher.
void AppWindows::State::takeXEvents(XEvent* batch, size_t count) {
  bool any = false;
  bool pointer = false;
  // What an event says of a found browser window is noted on its entry as it happens.
  auto noteOn = [this](XWindowId w, auto&& note) {
    std::lock_guard lock(mutex);
    for (auto& entry : entries) {
      if (entry->xid && entry->xid == w) note(*entry);
    }
  };
  // What the server says of a window as it happens, for its full screen (fullscreen.h).
  auto noteFullScreen = [&](const XEvent& e) {
    noteOn(e.xany.window, [&](Entry& entry) {
      FullScreen& f = entry.fullScreen;
      if (e.type == ConfigureNotify && f.enteredAt != 0 && e.xconfigure.serial >= f.enteredAt &&
          e.xconfigure.width == f.width && e.xconfigure.height == f.height) {
        f.fullSizeSeen = true;
      }
      if (e.type == PropertyNotify && f.leftAt != 0 && e.xproperty.serial >= f.leftAt) f.leaveHeard = true;
    });
  };
  std::vector<XWindowId> fresh;
  std::vector<XWindowId> written;  // the browser wrote a frame on these, or what tells whose they are
  std::vector<XWindowId> reshaped;  // the bounding shape of these changed
  std::vector<XWindowId> named;     // the browser (or the program) named these
  std::vector<XWindowId> gone;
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
        if (e.xproperty.window != x->root() && e.xproperty.atom == stateAtom) noteFullScreen(e);
        if (e.xproperty.window != x->root() && (e.xproperty.atom == netNameAtom || e.xproperty.atom == XA_WM_NAME) &&
            std::find(named.begin(), named.end(), e.xproperty.window) == named.end()) {
          named.push_back(e.xproperty.window);
        }
        if (e.xproperty.window != x->root() && e.xproperty.state == PropertyNewValue &&
            (e.xproperty.atom == motifAtom || e.xproperty.atom == roleAtom || e.xproperty.atom == pidAtom) &&
            std::find(written.begin(), written.end(), e.xproperty.window) == written.end()) {
          written.push_back(e.xproperty.window);
        }
        break;
      case ConfigureNotify:
        noteFullScreen(e);
        any = true;
        break;
      case MapNotify:
        noteOn(e.xmap.window, [&](Entry& entry) { entry.mappedAt = std::max(entry.mappedAt, e.xmap.serial); });
        any = true;
        break;
      case DestroyNotify:
        gone.push_back(e.xdestroywindow.window);
        any = true;
        break;
      case UnmapNotify:
      case ReparentNotify:
      case FocusIn:
      case FocusOut:
        any = true;
        break;
      default:
        if (XWindowId w = x->shapeChangeOf(e)) reshaped.push_back(w);
        break;
    }
  }
  for (XWindowId w : reshaped) keepVeiled(w);
  if (!fresh.empty()) watchTopLevels(fresh);
  // What the browser wrote on a new window before it was watched is read once it is.
  for (XWindowId w : fresh) {
    if (std::find(written.begin(), written.end(), w) == written.end()) written.push_back(w);
  }
  for (XWindowId w : written) frameNewcomer(w);
  // A name the browser wrote goes at once, before the window manager shows it.
  for (XWindowId w : named) {
    if (std::find(gone.begin(), gone.end(), w) == gone.end()) browserNamed(w);
  }
  if (!gone.empty()) {
    std::lock_guard lock(mutex);
    for (XWindowId w : gone) {
      browserNames.erase(w);
      markersNamed.erase(w);
    }
  }
  if (any) recheckWindows();
  if (pointer && !any) {
    {
      std::lock_guard lock(mutex);
      dragPointerMoved = true;
    }
    wake.notify_all();
  }
}

// Asks for the events of these top-level windows, keeping what this client asked of them
// already (the layer's own windows share the connection).
void AppWindows::State::watchTopLevels(const std::vector<XWindowId>& windows) {
  X11Connection::Call call(*x);
  if (call.dead()) return;
  Display* d = call.display();
  for (XWindowId w : windows) {
    XWindowAttributes a;
    if (!XGetWindowAttributes(d, w, &a)) continue;  // gone already
    if ((a.your_event_mask & kWatchMask) != kWatchMask) XSelectInput(d, w, a.your_event_mask | kWatchMask);
  }
  XFlush(d);
}

// One reading of a found browser window on the X server.
void AppWindows::State::readBack(const std::shared_ptr<Entry>& e) {
  XWindowId xid;
  HWND hwnd;
  std::string title;
  bool propertiesDue;
  {
    std::lock_guard lock(mutex);
    xid = e->xid;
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
      applyToBrowser(e, *snapshot);
    }
    return;
  }
  // The browser writes the page's title on its window: the window's own text wins.
  if (!title.empty() && !x->namedAs(xid, title)) x->setTitle(xid, title);
  keepWithOwner(e, hwnd, xid);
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
  appwin::InParent inParent;
  unsigned long readAt = x->nextSerial();  // the serial of the reading's first request
  if (!placeOf(*x, xid, g, inParent)) return;
  if (grips) grips->set(xid, sizingBorder, g.width, g.height);
  web::WindowState seen = appwin::stateFromX(x->states(xid));
  endPresenting(e, seen != web::WindowState::minimized);
  web::Rect rect{g.x, g.y, g.width, g.height};
  WPARAM command = 0;
  bool move = false;
  web::Rect movedTo;
  // The window left the program's full screen: once the window manager has left it too, the
  // browser is told the window's place. Until then, what the window shows is the window manager on
  // its way out, in steps nobody chose: none of them is taken for the person's doing.
  std::optional<Placement> placeNow;
  {
    std::lock_guard lock(mutex);
    if (e->placeWhenLeft && e->fullScreen.leaveHeard && seen != web::WindowState::fullscreen) {
      e->placeWhenLeft = false;
      e->fullScreen.leftAt = 0;
      placeNow = Placement{e->state, e->rect};
      e->asks.push_back(*placeNow);
      while (e->asks.size() > appwin::kAsksKept) e->asks.erase(e->asks.begin());
    } else if (e->placeWhenLeft && Clock::now() < e->leaveHeardBy) {
      return;
    }
  }
  if (placeNow) {
    e->window->place(placeNow->rect, placeNow->state);
    return;
  }
  // Where the window lay in its parent at the last reading.
  std::optional<appwin::InParent> wasInParent;
  {
    std::lock_guard lock(mutex);
    wasInParent = e->inParent;
  }
  // The browser has orders of the program's still to carry out.
  bool carrying = e->window->carryingOut();
  bool correct = false;
  // A change taken for the user's is read again first, until two readings agree: the place and
  // the state are two reads, and the window manager may be between two steps of its own (leaving
  // full screen, it writes the state, moves the window, then sizes it). Taken half-way, the
  // window's place would be one nobody chose, and a window that keeps its size would keep that one.
  bool confirmed = false;
  int rereads = 0;
  for (bool first = true;; first = false) {
    {
      std::lock_guard lock(mutex);
      const bool movedItself = wasInParent && inParent.movedIn(*wasInParent);
      const bool frameChanged = wasInParent && inParent.frameChanged(*wasInParent);
      e->inParent = inParent;
      if (!e->placed) return;
      // Shown again since the readings in a row that read it minimised began.
      const bool mappedMeanwhile =
          e->readMinimised && seen == web::WindowState::minimized && e->mappedAt >= e->minimisedSince;
      if (seen != web::WindowState::minimized) e->readMinimised = false;
      else if (!e->readMinimised || mappedMeanwhile) {
        e->readMinimised = true;
        e->minimisedSince = readAt;
      }
      if (!e->haveShown) {
        // The first sight: where the browser made the window, nobody's doing yet.
        e->haveShown = true;
        e->shownState = seen;
        e->shownRect = rect;
        firstSight(e->asks, {seen, rect});
        return;
      }
      // A full screen the window manager entered and left again before it was read (the person
      // left it quickly, the program is slow to look): the display said so as it happened.
      const bool unseen = e->state == web::WindowState::fullscreen &&
                          leftUnseen(e->fullScreen, seen == web::WindowState::fullscreen, rect.width, rect.height);
      if (unseen && confirmed) {
        e->shownState = seen;
        e->shownRect = rect;
        e->fullScreen.left();
        e->state = seen;
        e->asks.clear();
        e->overtaken = false;
        if (seen == web::WindowState::normal) {
          move = rect.width > 0 && rect.height > 0;
          if (move) movedTo = e->rect = leftFullScreenTo(e->rect, rect);
          // Read half-way back: the window manager's next steps are on the way there.
          if (move && movedTo != rect) e->asks.push_back({web::WindowState::normal, movedTo});
        } else {
          command = seen == web::WindowState::minimized ? SC_MINIMIZE : SC_MAXIMIZE;
        }
        break;
      }
      // Shown and minimised again between two readings: the display showed what the program
      // asked (a restore), and the user minimised the window after it.
      if (mappedMeanwhile && first && seen == web::WindowState::minimized &&
          e->shownState == web::WindowState::minimized && e->state != web::WindowState::minimized &&
          catchingUp(e->asks, {e->shownState, e->shownRect}, {e->state, e->rect})) {
        e->shownState = e->state;
        if (e->state == web::WindowState::normal) e->shownRect = e->rect;
      }
      // The orders a minimise of the user's overtook are done with once the browser has answered
      // them all and the display shows the window minimised.
      if (e->overtaken && !carrying && seen == web::WindowState::minimized) {
        e->overtaken = false;
        e->asks.clear();
      }
      if (!unseen) {
        const bool stateChanged = seen != e->shownState;
        const bool rectChanged = !stateChanged && seen == web::WindowState::normal && rect != e->shownRect;
        if (!stateChanged && !rectChanged) return;
        // Moved within its frame, or the frame changed around it (the window manager's frame came
        // off or on, read between its steps): nobody moved it.
        if (rectChanged && (movedItself || frameChanged) && rect.width == e->shownRect.width &&
            rect.height == e->shownRect.height) {
          e->shownRect = rect;
          return;
        }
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
          const Placement program{e->state, e->rect};
          const UsersDoing doing = usersDoing(before, {seen, rect}, program);
          if (doing.state) {
            command = seen == web::WindowState::minimized   ? SC_MINIMIZE
                      : seen == web::WindowState::maximized ? SC_MAXIMIZE
                                                            : SC_RESTORE;
            e->state = seen;
          } else if (doing.place) {
            movedTo = e->rect = *doing.place;
            move = true;
          }
          if (doing.leftFullScreen) {
            e->fullScreen.left();
            e->state = seen;
          }
          // The user's doing overtakes what the browser was told before.
          if (command || move) {
            e->asks.clear();
            e->overtaken = false;
          }
          // Read half-way back from full screen: the window manager's next steps are on the way.
          if (move && movedTo != rect) e->asks.push_back({web::WindowState::normal, movedTo});
          // A minimise while the browser still has to carry out what the program asked before it
          // (a restore, an activation, a place): carrying that out, the browser would show the
          // window again. It is told the minimise after it, and what it shows on the way, the
          // window as the program had it, is its lag.
          if (command == SC_MINIMIZE && carrying && program.state != web::WindowState::minimized) {
            e->asks = {program, Placement{web::WindowState::minimized, rect}};
            e->overtaken = true;
            correct = true;
          }
          break;
        }
      }
    }
    // Readings that disagree give the window manager a moment to go on.
    if (rereads > 0) std::this_thread::sleep_for(appwin::kRereadPause);
    x->sync();
    carrying = e->window->carryingOut();
    const Placement last{seen, rect};
    readAt = x->nextSerial();
    if (!placeOf(*x, xid, g, inParent)) return;
    seen = appwin::stateFromX(x->states(xid));
    rect = web::Rect{g.x, g.y, g.width, g.height};
    confirmed = (seen == last.state && rect == last.rect) || ++rereads > appwin::kRereads;
  }
  if (correct) e->window->place(rect, web::WindowState::minimized);
  // What the user did reaches the window as it would from its own frame.
  if (command) report(Report{Report::Kind::Command, hwnd, {}, {}, command});
  if (move) {
    const RECT to{movedTo.x, movedTo.y, movedTo.x + movedTo.width, movedTo.y + movedTo.height};
    report(Report{Report::Kind::Moved, hwnd, {}, to});
  }
}

}  // namespace desk::display
