// Another program's drag and drop (XDND) on a test's X server, as a file manager starts one: its
// messages go to the target's proxy when the target names one (XdndProxy), as the protocol asks.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

// Xlib's macros come last.
#include <X11/Xlib.h>
#include <X11/Xatom.h>
#include <X11/extensions/XTest.h>

namespace pel_test {

// Another program's drag (XDND) of files, as a file manager starts it: it offers them as
// "text/uri-list" (one file address a line, its bytes percent-encoded), moves over `to` (screen
// coordinates) and drops there. Runs on a connection of its own until the target finished or
// refused; `pump` keeps the test's loop turning meanwhile.
struct XdndSource {
  std::string display;
  std::string path;
  std::vector<std::string> more{};  // files dragged after `path`
  // A list longer than `piece` bytes goes in pieces of that size (INCR, as GTK sends one past
  // 256 KB); 0 sends every list whole. `stall` stops after the first piece; `endless` sends the
  // list again and again and never the empty piece that ends it; with `restAfterDrop` the pieces
  // after the first wait until the source has let go (a drop made while its list still comes).
  size_t piece = 0;
  bool stall = false;
  bool endless = false;
  bool restAfterDrop = false;
  bool understate = false;  // the INCR property names 1 byte, whatever follows
  bool namesProxy = false;  // its messages name the target's proxy, not the target
  std::string list{};  // the "text/uri-list" sent; empty: made of `path` and `more`
  bool accepted = false;   // the target's last status accepted the drop
  bool dropped = false;    // the source let go over the target
  bool finished = false;   // the target said it finished
  bool taken = false;      // ... and that it took the drop
  bool asked = false;      // the target asked for the data
  int pieces = 0;          // pieces sent (the empty last one too)
  bool stalled = false;    // with `stall`: the target took the first piece and waits for more
  std::function<void()> onPiece{};  // called as each piece goes
  // How long the source waits for each of the target's answers: a long list through a busy X
  // server, under the sanitizers, can take longer than a person's drag ever does.
  std::chrono::seconds patience{15};

  bool drag(unsigned long target, int x, int y, const std::function<void()>& pump) {
    Session s(*this, pump);
    if (!s.d) return false;
    s.message(target, "XdndEnter", static_cast<long>(s.self), 5L << 24, static_cast<long>(s.uriList), 0, 0);
    bool ok = false;
    // The browser answers each position at once with what the page said of the one before: the
    // pointer keeps moving a little until the page takes the drop (as a hand does).
    for (int step = 0; step < 200 && !(ok && accepted && step > 2); ++step) {
      s.position(target, x + step % 2, y);
      ok = s.await("XdndStatus");
      if (!ok) break;
      pump();
    }
    return s.end(target, ok);
  }

  // A drag as a GTK program makes it when the pointer jumps onto a window and the button is let
  // go there: the source enters `target` (0: the window under (`x`, `y`) that takes drops), tells
  // it one position, waits for its answer (a while at most), and drops if it took the drag, else
  // leaves. Whether the drag ended as the protocol has it (the target answered).
  bool dropAtOnce(unsigned long target, int x, int y, const std::function<void()>& pump) {
    Session s(*this, pump);
    if (!s.d) return false;
    if (!target) target = s.awareWindowAt(x, y);
    if (!target) return false;
    s.message(target, "XdndEnter", static_cast<long>(s.self), 5L << 24, static_cast<long>(s.uriList), 0, 0);
    s.position(target, x, y);
    return s.end(target, s.await("XdndStatus"));
  }

  // A drag as GTK makes it with a quick hand: enter, one position, and the button let go at
  // once. The source drops only when a status came before, and it gives the data only after its
  // drop: a target that answers the position only once it has read the files leaves the source
  // without an answer when it lets go, and the drag ends as "no target" (false, after a while).
  bool dropBeforeData(unsigned long target, int x, int y, const std::function<void()>& pump) {
    Session s(*this, pump);
    if (!s.d) return false;
    s.message(target, "XdndEnter", static_cast<long>(s.self), 5L << 24, static_cast<long>(s.uriList), 0, 0);
    s.position(target, x, y);
    s.holding = true;
    const bool answered = s.await("XdndStatus", std::chrono::seconds(5));
    if (!answered || !accepted) {
      s.message(target, "XdndLeave", static_cast<long>(s.self), 0, 0, 0, 0);
      return false;
    }
    s.message(target, "XdndDrop", static_cast<long>(s.self), 0, CurrentTime, 0, 0);
    dropped = true;
    s.holding = false;
    s.answerHeld();
    return s.await("XdndFinished");
  }

  // The same drag made with the display's pointer, as a person makes it from a file manager's
  // window: the button is pressed on the source's own window at (`fromX`, `fromY`), the source
  // takes the pointer, and the pointer is moved (XTest) to (`x`, `y`); the target is whichever
  // window the server finds under the pointer that takes drops (XdndAware), told of each move,
  // and the button is released there.
  bool dragWithPointer(int fromX, int fromY, int x, int y, const std::function<void()>& pump) {
    Session s(*this, pump);
    if (!s.d) return false;
    XSetWindowAttributes a{};
    a.override_redirect = True;
    Window grip = XCreateWindow(s.d, DefaultRootWindow(s.d), fromX - 20, fromY - 20, 40, 40, 0, CopyFromParent,
                                InputOutput, CopyFromParent, CWOverrideRedirect, &a);
    // The press is the source's (its implicit grab), not the window manager's on the root.
    XSelectInput(s.d, grip, ButtonPressMask | ButtonReleaseMask | PointerMotionMask | StructureNotifyMask);
    XMapRaised(s.d, grip);
    XSync(s.d, False);
    XTestFakeMotionEvent(s.d, -1, fromX, fromY, CurrentTime);
    XTestFakeButtonEvent(s.d, 1, True, CurrentTime);
    XSync(s.d, False);
    bool grabbed = false;
    for (int i = 0; i < 200 && !grabbed; ++i) {
      grabbed = XGrabPointer(s.d, grip, False, ButtonReleaseMask | PointerMotionMask, GrabModeAsync, GrabModeAsync,
                             None, None, CurrentTime) == GrabSuccess;
      if (!grabbed) pump();
    }
    unsigned long target = 0;
    bool ok = grabbed;
    for (int step = 0; ok && step <= 40; ++step) {
      const int px = fromX + (x - fromX) * step / 40, py = fromY + (y - fromY) * step / 40;
      XTestFakeMotionEvent(s.d, -1, px, py, CurrentTime);
      XSync(s.d, False);
      const unsigned long under = s.awareWindowAt(px, py);
      if (under != target) {
        if (target) s.message(target, "XdndLeave", static_cast<long>(s.self), 0, 0, 0, 0);
        target = under;
        if (target) {
          s.message(target, "XdndEnter", static_cast<long>(s.self), 5L << 24, static_cast<long>(s.uriList), 0, 0);
        }
      }
      if (target) {
        s.position(target, px, py);
        ok = s.await("XdndStatus");
      }
    }
    // At rest over the target, as a hand is before it lets go: until the page takes the drop.
    for (int step = 0; ok && target && step < 100 && !(accepted && step > 2); ++step) {
      s.position(target, x + step % 2, y);
      ok = s.await("XdndStatus");
      pump();
    }
    XTestFakeButtonEvent(s.d, 1, False, CurrentTime);
    if (grabbed) XUngrabPointer(s.d, CurrentTime);
    XDestroyWindow(s.d, grip);
    XSync(s.d, False);
    if (!target) return false;
    return s.end(target, ok);
  }

 private:
  // One drag's connection: the source's selection window and its messages.
  struct Session {
    XdndSource& source;
    const std::function<void()>& pump;
    Display* d = nullptr;
    Window self = 0;
    Atom selection = 0, uriList = 0, action = 0;
    // The list going out in pieces: to whom, on which property, and how much has gone.
    struct Transfer {
      Window requestor = 0;
      Atom property = 0;
      std::string data;
      size_t sent = 0;
      bool ended = false;
      bool owed = false;  // the target took the last piece; the next one waits for the drop
    } transfer;

    Session(XdndSource& source, const std::function<void()>& pump) : source(source), pump(pump) {
      d = XOpenDisplay(source.display.c_str());
      if (!d) return;
      self = XCreateSimpleWindow(d, DefaultRootWindow(d), 0, 0, 1, 1, 0, 0, 0);
      selection = atom("XdndSelection");
      uriList = atom("text/uri-list");
      action = atom("XdndActionCopy");
      XSetSelectionOwner(d, selection, self, CurrentTime);
    }
    ~Session() {
      if (!d) return;
      XDestroyWindow(d, self);
      XCloseDisplay(d);
    }
    Atom atom(const char* n) { return XInternAtom(d, n, False); }

    // The window a target's messages go to: its proxy (XdndProxy) when it names one that names
    // itself, else the target.
    unsigned long receiver(unsigned long target) {
      auto proxyOf = [&](unsigned long w) -> unsigned long {
        Atom type = None;
        int format = 0;
        unsigned long count = 0, after = 0;
        unsigned char* data = nullptr;
        unsigned long proxy = 0;
        if (XGetWindowProperty(d, w, atom("XdndProxy"), 0, 1, False, XA_WINDOW, &type, &format, &count, &after,
                               &data) == Success &&
            type == XA_WINDOW && format == 32 && count == 1) {
          proxy = static_cast<unsigned long>(*reinterpret_cast<const long*>(data));
        }
        if (data) XFree(data);
        return proxy;
      };
      // (A proxy gone with its program fails the second read: the process's X error handler, the
      // display backend's, lets that pass.)
      const unsigned long proxy = proxyOf(target);
      return proxy && proxyOf(proxy) == proxy ? proxy : target;
    }

    void message(unsigned long target, const char* type, long l0, long l1, long l2, long l3, long l4) {
      const unsigned long to = receiver(target);
      XEvent e{};
      e.xclient.type = ClientMessage;
      e.xclient.window = source.namesProxy ? to : target;
      e.xclient.message_type = atom(type);
      e.xclient.format = 32;
      e.xclient.data.l[0] = l0;
      e.xclient.data.l[1] = l1;
      e.xclient.data.l[2] = l2;
      e.xclient.data.l[3] = l3;
      e.xclient.data.l[4] = l4;
      XSendEvent(d, to, False, NoEventMask, &e);
      XFlush(d);
    }
    void position(unsigned long target, int x, int y) {
      message(target, "XdndPosition", static_cast<long>(self), 0, (static_cast<long>(x) << 16) | y, CurrentTime,
              static_cast<long>(action));
    }

    // The topmost window under the root point that takes drops, as a drag source looks for it.
    unsigned long awareWindowAt(int x, int y) {
      const Atom aware = atom("XdndAware");
      Window root = DefaultRootWindow(d), w = root, found = 0;
      for (;;) {
        Window child = 0;
        int wx = 0, wy = 0;
        if (!XTranslateCoordinates(d, root, w, x, y, &wx, &wy, &child) || child == None) break;
        w = child;
        Atom type = None;
        int format = 0;
        unsigned long count = 0, after = 0;
        unsigned char* data = nullptr;
        if (XGetWindowProperty(d, w, aware, 0, 1, False, AnyPropertyType, &type, &format, &count, &after, &data) ==
                Success &&
            type != None) {
          found = w;
        }
        if (data) XFree(data);
        if (found) break;
      }
      return found;
    }

    bool holding = false;             // requests for the data wait (see dropBeforeData)
    std::vector<XSelectionRequestEvent> held;

    void answerHeld() {
      for (XSelectionRequestEvent& r : held) answer(r);
      held.clear();
    }

    // Waits for the target's answer of `type`, answering its requests for the data meanwhile.
    bool await(const char* type, std::chrono::seconds limit = std::chrono::seconds(0)) {
      auto deadline = std::chrono::steady_clock::now() + (limit.count() > 0 ? limit : source.patience);
      while (std::chrono::steady_clock::now() < deadline) {
        while (XPending(d)) {
          XEvent e;
          XNextEvent(d, &e);
          if (e.type == SelectionRequest) {
            source.asked = true;
            if (holding) held.push_back(e.xselectionrequest);
            else answer(e.xselectionrequest);
          } else if (e.type == PropertyNotify && e.xproperty.state == PropertyDelete &&
                     e.xproperty.window == transfer.requestor && e.xproperty.atom == transfer.property &&
                     !transfer.ended) {
            // The last piece was taken: the next one, or the empty one that ends the list.
            if (source.stall && transfer.sent > 0) {
              source.stalled = true;
              continue;
            }
            if (source.restAfterDrop && transfer.sent > 0 && !source.dropped) {
              transfer.owed = true;
              continue;
            }
            nextPiece();
          } else if (e.type == ClientMessage && e.xclient.message_type == atom(type)) {
            if (std::string(type) == "XdndStatus") source.accepted = (e.xclient.data.l[1] & 1) != 0;
            if (std::string(type) == "XdndFinished") {
              source.finished = true;
              source.taken = (e.xclient.data.l[1] & 1) != 0;
            }
            return true;
          }
        }
        pump();
      }
      return false;
    }

    // Puts the list's next piece on the requestor's property: the empty one after the last ends
    // the list, where an endless source starts it again.
    void nextPiece() {
      if (source.endless && transfer.sent == transfer.data.size()) transfer.sent = 0;
      const size_t n = std::min(source.piece, transfer.data.size() - transfer.sent);
      XChangeProperty(d, transfer.requestor, transfer.property, uriList, 8, PropModeReplace,
                      reinterpret_cast<const unsigned char*>(transfer.data.data() + transfer.sent),
                      static_cast<int>(n));
      transfer.sent += n;
      transfer.ended = n == 0;
      transfer.owed = false;
      ++source.pieces;
      XFlush(d);
      if (source.onPiece) source.onPiece();
    }

    // Gives the target what it asked for: the files as "text/uri-list", nothing of another type.
    void answer(XSelectionRequestEvent& r) {
      XEvent reply{};
      reply.xselection.type = SelectionNotify;
      reply.xselection.requestor = r.requestor;
      reply.xselection.selection = r.selection;
      reply.xselection.target = r.target;
      reply.xselection.time = r.time;
      reply.xselection.property = None;
      if (r.target == uriList) {
        std::string uri = source.list;
        if (uri.empty()) {
          std::vector<std::string> files{source.path};
          files.insert(files.end(), source.more.begin(), source.more.end());
          for (const std::string& file : files) uri += "file://" + encoded(file) + "\r\n";
        }
        if (source.piece > 0 && uri.size() > source.piece) {
          // The requestor takes the INCR property away to ask for the first piece.
          XSelectInput(d, r.requestor, PropertyChangeMask);
          transfer = Transfer{r.requestor, r.property, uri};
          const long atLeast = source.understate ? 1 : static_cast<long>(uri.size());
          XChangeProperty(d, r.requestor, r.property, atom("INCR"), 32, PropModeReplace,
                          reinterpret_cast<const unsigned char*>(&atLeast), 1);
        } else {
          XChangeProperty(d, r.requestor, r.property, uriList, 8, PropModeReplace,
                          reinterpret_cast<const unsigned char*>(uri.data()), static_cast<int>(uri.size()));
        }
        reply.xselection.property = r.property;
      }
      XSendEvent(d, r.requestor, False, NoEventMask, &reply);
      XFlush(d);
    }

    // Drops when the target took the drag (and waits for it to finish), else leaves.
    bool end(unsigned long target, bool ok) {
      if (ok && source.accepted) {
        message(target, "XdndDrop", static_cast<long>(self), 0, CurrentTime, 0, 0);
        source.dropped = true;
        if (transfer.owed) nextPiece();
        return await("XdndFinished");
      }
      message(target, "XdndLeave", static_cast<long>(self), 0, 0, 0, 0);
      return ok;
    }
  };

 public:
  // A path as a file address writes it: every byte but letters, digits, "-._~/" as "%XX".
  static std::string encoded(const std::string& path) {
    std::string out;
    for (unsigned char c : path) {
      const bool kept = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                        c == '-' || c == '.' || c == '_' || c == '~' || c == '/';
      if (kept) {
        out += static_cast<char>(c);
      } else {
        char hex[4];
        std::snprintf(hex, sizeof hex, "%%%02X", c);
        out += hex;
      }
    }
    return out;
  }
};

}  // namespace pel_test
