// One connection to an X server and the window-manager conversations the display backend needs:
// finding a browser's window, its title, frame, keep-above state and icon (EWMH and Motif
// properties), interactive moves, monitors from RandR and work areas. X11 types stay in the
// source: windows are plain ids here.
//
// Every call is safe from any thread (the connection is locked around each one). An X error on
// one request (a window that went away meanwhile) fails that call, never the process; a server
// that goes away marks the connection lost and every later call fails quickly.
//
// The display runs on one connection: its parts (the screen watcher, the windows the layer draws,
// the browser's app windows) share it. One thread reads its events, sleeping in poll() on the
// socket between them, and hands each batch to every part listening; a part that talks to Xlib
// itself does so inside a `Call`, so no two threads are ever inside Xlib on the display at once.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

struct _XDisplay;
union _XEvent;

namespace desk::display {

using XWindowId = unsigned long;

struct XRect {
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
  bool operator==(const XRect&) const = default;
};

struct XMonitor {
  std::string name;
  XRect rect;  // on the root window
  XRect work;  // the work area inside it
  int widthMm = 0;
  int heightMm = 0;
  unsigned dpi = 96;
  bool primary = false;
};

class X11Connection {
 public:
  // Null, with `error` saying why, when the server cannot be reached.
  static std::shared_ptr<X11Connection> open(const std::string& displayName, std::string& error);
  ~X11Connection();
  X11Connection(const X11Connection&) = delete;
  X11Connection& operator=(const X11Connection&) = delete;

  // The server went away (the connection is then useless).
  bool lost() const;
  // Runs once, on the thread that noticed, when the server goes away.
  void setLostHandler(std::function<void()> handler);
  _XDisplay* display() const { return display_; }
  XWindowId root() const;
  // The display's name, as a second connection to the same server would open it.
  std::string displayName() const;

  // Whether an EWMH window manager runs (_NET_SUPPORTING_WM_CHECK names a live window).
  bool hasWindowManager();

  // Top-level client windows (those the window manager lists in _NET_CLIENT_LIST; when it lists
  // none of the process's, those with WM_STATE or the root's children) whose _NET_WM_PID is
  // `pid` and whose title contains `marker`; 0 when there is none.
  XWindowId findWindow(int pid, const std::string& marker);
  // The client windows of `pid` (any title).
  std::vector<XWindowId> windowsOfProcess(int pid);

  // _NET_WM_NAME (UTF-8) and WM_NAME.
  bool setTitle(XWindowId window, const std::string& utf8);
  std::string title(XWindowId window);
  // Whether both names of the window (_NET_WM_NAME and WM_NAME) are `utf8`.
  bool namedAs(XWindowId window, const std::string& utf8);
  // _MOTIF_WM_HINTS: decorations off (frameless) or back to the window manager's choice.
  bool setFrameless(XWindowId window, bool frameless);
  // Gives the window the instance name of its class (WM_CLASS "name", "Name"): a browser app
  // window names itself after its page, the taskbar then shows and groups it as the program's.
  bool nameAfterClass(XWindowId window);
  bool frameless(XWindowId window);
  // _NET_WM_STATE_ABOVE, as setState() sets a state.
  bool setKeepAbove(XWindowId window, bool above);
  bool keepAbove(XWindowId window);
  // _NET_WM_ICON: width, height, then width*height ARGB pixels (non-premultiplied).
  bool setIcon(XWindowId window, int width, int height, const std::vector<uint32_t>& argb);
  // _NET_WM_ICON holding several sizes: each entry is width, height, then its pixels, one after
  // the other. Empty takes the icon away.
  bool setIcons(XWindowId window, const std::vector<uint32_t>& entries);
  // The first entry's width and height and the number of items of _NET_WM_ICON, read without its
  // pixels (zeros without the property): enough to see whether someone else rewrote it.
  bool iconShape(XWindowId window, unsigned long& width, unsigned long& height, unsigned long& items);
  // _MOTIF_WM_HINTS with decorations (none when frameless) and the functions the window manager
  // offers (the kMotif* bits below; kMotifAll for every one).
  static constexpr unsigned long kMotifAll = 1, kMotifResize = 2, kMotifMove = 4, kMotifMinimize = 8,
                                 kMotifMaximize = 16, kMotifClose = 32;
  bool setMotifHints(XWindowId window, bool frameless, unsigned long functions);
  // Whether _MOTIF_WM_HINTS hold exactly that frame and those functions; whether they are there.
  bool hasMotifHints(XWindowId window, bool frameless, unsigned long functions);
  bool hasMotifHints(XWindowId window);
  // Keeps a mapped window off the screen (an empty bounding shape: the SHAPE extension) while it
  // goes on drawing, or shows it whole again; false where the server has no SHAPE extension or
  // the window is gone. A veiled window's shape changes are heard (shapeChangeOf): its own client
  // may set its shape again. `veiled` tells whether the window's shape is that empty one. A
  // veiled window loses its background: where it shows before its client drew, the screen keeps
  // what was there.
  bool setVeiled(XWindowId window, bool veiled);
  bool veiled(XWindowId window);
  // The process the window names (_NET_WM_PID); 0 when it names none.
  int processOf(XWindowId window);
  // Adds or removes one _NET_WM_STATE_*: written in the window's state property while no window
  // manager shows it (a manager reads it as it takes the window in), and asked of the manager
  // whenever one runs (one taking the window in has read the property already).
  bool setState(XWindowId window, const char* name, bool on);
  // WM_NORMAL_HINTS: a fixed size (minimum = maximum = width x height), or no size limits for
  // width 0. The other hints the window's own client wrote are kept.
  bool setFixedSize(XWindowId window, int width, int height);
  // Whether WM_NORMAL_HINTS hold the fixed size width x height (0: whether they hold none).
  bool hasFixedSize(XWindowId window, int width, int height);
  // The urgency flag of WM_HINTS; the rest of the client's hints are kept.
  bool setUrgent(XWindowId window, bool urgent);
  bool urgent(XWindowId window);
  // _GTK_THEME_VARIANT ("dark"; empty takes it away).
  bool setThemeVariant(XWindowId window, const std::string& variant);
  // Asks the window manager to start an interactive resize from `direction` (_NET_WM_MOVERESIZE:
  // 0 top-left, 1 top, 2 top-right, 3 right, 4 bottom-right, 5 bottom, 6 bottom-left, 7 left), as
  // the frame's border pressed at the root point (x, y) would; 9 sizes and 10 moves with the
  // keyboard, as the system menu's Size and Move do. False without a window manager.
  bool startResize(XWindowId window, int x, int y, int direction, int button);
  // Moves the pointer to the root point (x, y).
  bool warpPointer(int x, int y);
  std::vector<uint32_t> icon(XWindowId window);
  // Asks the window manager to start an interactive move, as a title bar pressed at the root
  // point (x, y) with `button` (1 left) would. False without a window manager.
  bool startMove(XWindowId window, int x, int y, int button);
  // Asks the window manager to close the window as its close button would (WM_DELETE_WINDOW).
  bool requestClose(XWindowId window);
  // Brings the window to the front with the keyboard, as a running program may when the person
  // asked for it elsewhere (a later start of the program): _NET_ACTIVE_WINDOW from an application,
  // with `time` the moment of that request (a window manager refuses an activation older than the
  // person's last action), else the raise and the focus. With a launcher's startup id (empty:
  // none), the window carries it (_NET_STARTUP_ID) and the launcher is told that start is done.
  bool present(XWindowId window, unsigned long time, const std::string& startupId);
  // The X server's time now (a round trip); 0 when it cannot be read.
  unsigned long serverTime();
  // The window's role (WM_WINDOW_ROLE): what kind of window of its program it is.
  bool setRole(XWindowId window, const std::string& role);
  std::string role(XWindowId window);
  // The window's rectangle on the root (its client area, without the manager's frame).
  bool geometry(XWindowId window, XRect& rect);
  bool moveResize(XWindowId window, const XRect& rect);
  bool mapped(XWindowId window);
  // The window manager has taken the window in (its WM_STATE is on the window).
  bool takenIn(XWindowId window);
  // The names in the window's _NET_WM_STATE ("_NET_WM_STATE_HIDDEN", ...).
  std::vector<std::string> states(XWindowId window);
  // WM_TRANSIENT_FOR: the window belongs to `owner` (0 takes the hint away).
  bool setTransientFor(XWindowId window, XWindowId owner);

  // Where the pointer is on the root window and whether its left button is down.
  bool pointer(int& x, int& y, bool& leftDown);
  // The active window: _NET_ACTIVE_WINDOW under a window manager, else the X input focus; 0 for
  // none.
  XWindowId activeWindow(bool managed);

  // Monitors from RandR (one covering the screen when RandR has none); the work area from
  // _NET_WORKAREA clipped to each monitor, else the monitor's rectangle.
  std::vector<XMonitor> monitors();

  // Waits until the server has handled everything sent so far.
  void sync();
  // The serial the next request sent on this connection gets: an event whose serial is this or
  // later was made after the server had that request (a window manager's answer to it, say).
  unsigned long nextSerial();

  // ---- raw input (the input extension, version 2.1 and later) ----
  // Pointer motions and button and key releases anywhere on the screen, heard on the root window
  // whoever holds the pointer or the keyboard: a part that must know when another client's grab
  // ends, or where the pointer goes while the browser holds it, asks for the kinds it needs for
  // as long as it needs them (0: none), under its listener's id. The connection selects what all
  // parts ask, together. False when the server has no such extension (or went away).
  static constexpr unsigned kRawMotion = 1, kRawButtonRelease = 2, kRawKeyRelease = 4;
  class Call;
  bool hearRawInput(int who, unsigned kinds);
  // The same from inside a call on the connection.
  bool hearRawInput(const Call& inside, int who, unsigned kinds);
  // Which of those kinds the event is (0 for any other event).
  unsigned rawInputOf(const _XEvent& event) const;
  // The window whose bounding shape the event says changed (0 for any other event); heard for
  // the windows this connection veiled (setVeiled).
  XWindowId shapeChangeOf(const _XEvent& event) const;

  // ---- the connection's events ----
  // `events` runs on the event thread with each batch read (in the server's order, no lock of the
  // connection held: it may make calls); `lost` runs once when the server goes away, on the thread
  // that noticed. The thread starts with the first listener and ends with the last. Returns the
  // listener's id.
  using EventHandler = std::function<void(_XEvent* events, size_t count)>;
  int listen(EventHandler events, std::function<void()> lost = {});
  // Once it returns (called from any thread but the event thread) no handler of `id` runs. A
  // handler may end its own listening (on the event thread it returns at once, and the batch
  // being handed out may still reach it).
  void unlisten(int id);
  // Whether the calling thread is the event thread.
  bool onEventThread() const;

  struct State;  // the source's own

  // One call of a part of the display on the connection's Xlib display: while it lives no other
  // call runs and no event is read. Check `dead()` first: after the server went away Xlib must not
  // be called again. `ok()` syncs and tells whether the requests made inside the call succeeded.
  // Not nested: a call must not make another one, on this connection, before it ends.
  class Call {
   public:
    explicit Call(X11Connection& connection);
    ~Call();
    Call(const Call&) = delete;
    Call& operator=(const Call&) = delete;
    bool dead() const;
    bool ok();
    _XDisplay* display() const { return display_; }

   private:
    X11Connection& connection_;
    _XDisplay* display_;
  };


 private:
  explicit X11Connection(_XDisplay* display);
  unsigned long atom(const char* name);
  bool clientMessage(XWindowId window, const char* type, const long (&data)[5]);
  bool supportingWmCheck();
  // _MOTIF_WM_HINTS as the window holds them; false when it holds none.
  bool motifHints(XWindowId window, std::vector<unsigned long>& hints);

  _XDisplay* display_ = nullptr;
  std::unique_ptr<State> state_;
};

// Whether the server has closed the connection's socket `fd`: a peek at it, without Xlib, so a
// thread that reads a connection's events learns of a lost server before Xlib meets it.
bool socketClosed(int fd);

// The connection the running display backend uses (null when headless).
std::shared_ptr<X11Connection> activeConnection();

}  // namespace desk::display
