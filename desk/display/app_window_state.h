// Inside the display's app windows (app_windows.h): what is known of each browser window and the
// state the parts share. Private to the app_window_*.cpp files, each of which does one job:
//   app_windows.cpp            start and stop, the host's entries, the watcher
//   app_window_driver.cpp      the driver's entries: the window model's changes applied to the browser
//   app_window_finding.cpp     finding a new browser window on the display
//   app_window_newcomers.cpp   new windows: the place and frame a browser window is made with, and
//                              its veil until its page paints
//   app_window_x_events.cpp    the X server's events, and what the user did to a browser window
//   app_window_activation.cpp  activation, both ways
//   app_window_page_drags.cpp  a page dragging its window, and Move and Size by keys
//   app_window_progress.cpp    the taskbar button's progress
//   app_window_owners.cpp      owned windows kept with their owner
// The time windows are in app_window_times.h.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "desk/display/app_window_placements.h"
#include "desk/display/app_windows.h"
#include "desk/window/display_driver.h"
#include "desk/display/edge_grips.h"
#include "desk/display/fullscreen.h"
#include "desk/display/launcher_entry.h"
#include "desk/display/window_hints.h"
#include "desk/display/x11_connection.h"
#include "desk/display/x11_drops.h"

namespace desk::display {

namespace appwin {

using Clock = std::chrono::steady_clock;
using XAtom = unsigned long;  // Xlib's Atom, kept out of this header with Xlib's macros

// How often the pointer is read while a window is dragged by its page on a server without raw
// input (the browser holds the pointer then: no event of it reaches this connection).
constexpr auto kDragTick = std::chrono::milliseconds(15);
// The most placements (and activations) kept as asked and not shown yet: a browser that falls
// further behind has its oldest ones taken as skipped.
constexpr size_t kAsksKept = 16;
// A change of a window taken for the user's is read until two readings agree: at most this many
// readings more, this long apart after the first two disagree.
constexpr int kRereads = 6;
constexpr auto kRereadPause = std::chrono::milliseconds(5);
// How often a window is read back while the browser carries out orders a minimise of the user's
// overtook: no event of the display tells when it has answered them.
constexpr auto kOvertakenTick = std::chrono::milliseconds(50);

// Where a window lies in its parent, and what that parent is, at one reading. The window manager
// changes a frame in steps (the frame, then the window in it), and a reading may fall between two
// of them: the window is then somewhere else on the screen without having moved in its frame, but
// the frame is another size (or another window) than at the reading before.
struct InParent {
  int x = 0;
  int y = 0;
  XWindowId parent = 0;
  int parentWidth = 0;
  int parentHeight = 0;
  // The window moved in its parent since `before`.
  bool movedIn(const InParent& before) const { return x != before.x || y != before.y; }
  // The parent around the window is not the one of `before`: another window, or another size.
  bool frameChanged(const InParent& before) const {
    return parent != before.parent || parentWidth != before.parentWidth || parentHeight != before.parentHeight;
  }
};

// One browser window and the desk window it shows.
struct Entry : std::enable_shared_from_this<Entry> {
  std::shared_ptr<web::AppWindow> window;
  std::function<void()> ready;  // until the X window is found
  Clock::time_point openedAt;
  XWindowId xid = 0;
  HWND hwnd = nullptr;
  bool primary = true;  // a second webview of one window is kept minimised
  // What the browser window was last told, or last seen to be.
  bool placed = false;
  web::Rect rect;
  web::WindowState state = web::WindowState::normal;
  // The placements the browser was told and has not shown yet, oldest first: what the X server
  // shows on the way to one of them is the browser catching up, anything else the user's doing.
  std::vector<Placement> asks;
  // The user minimised the window while the browser still had orders of the program's to carry
  // out: `asks` hold what those may show on the way (the window as the program had it) and the
  // minimise told after them, until the browser has answered and the display shows it minimised.
  bool overtaken = false;
  // The serial of the X server's last map of the window (its MapNotify: the last request of this
  // client's the server had carried out), and of the first of the readings in a row that read the
  // window minimised: a map at or after that serial showed the window between them, if only for a
  // moment, however late its event was taken in.
  unsigned long mappedAt = 0;
  bool readMinimised = false;
  unsigned long minimisedSince = 0;
  // The window manager was asked to bring the window forward (AppWindows::present: shown, on top
  // and active) and has not shown it so yet, with the window shown in the model. The model's
  // restore, raise and activation that come with that ask are the window manager's to show: the
  // browser follows the display, and is not told them as well. Told both ways, the browser may
  // carry out its copy late, after the person minimised the window again, and show it once more.
  bool presenting = false;
  // What the X server showed at the last reading.
  bool haveShown = false;
  web::WindowState shownState = web::WindowState::normal;
  web::Rect shownRect;
  std::string title;
  bool haveProperties = false;
  bool frameless = false;
  bool above = false;
  XWindowId ownerXid = 0;  // the browser window of the window's owner, set as transient-for
  FullScreen fullScreen;
  // The window left the program's full screen: the browser is told its place once the window
  // manager has left full screen (it puts the window back where it was before, over what the
  // browser was told meanwhile).
  bool placeWhenLeft = false;
  Clock::time_point leaveHeardBy;  // until then, readings wait for the leave (kLeaveHeardWithin)
  // Where the window lay in its parent (the window manager's frame, or the root), and that parent,
  // at the last reading: the window moving in its parent is the browser placing a window nobody
  // frames, or the window manager taking its frame off or putting one on; its parent changing
  // (another one, or another size) is the window manager changing the frame around it. A person
  // moving a window moves its frame, as it is. Read with the window's place each time, never taken
  // from an event, which may come before or after a reading and would then speak of a move read
  // already.
  std::optional<InParent> inParent;
  // Hidden by the program while still veiled, and so left veiled where the browser made it, not
  // minimised (AppWindows::State::applyToBrowser).
  bool heldHidden = false;
  bool painted = false;  // its page painted (the engine told): its window is not kept veiled
  bool picturePainted = false;  // and its first picture (an image)
  // Its page was given its input back (its modal window ended) and the browser has not activated
  // the window since: the display may have activated it while the page took no input, which the
  // browser takes as an activation that leaves the page without the keyboard. The browser
  // activates it once the display has it active (app_window_activation.cpp).
  bool keyboardOwed = false;
  // The window holds the mouse (a drag by its page's title bar): the real pointer is followed
  // until the button is released.
  bool followsPointer = false;
  int pointerX = 0;
  int pointerY = 0;
};

inline web::Rect toRect(const RECT& r) { return {r.left, r.top, r.right - r.left, r.bottom - r.top}; }

// No frame: no caption, or a client area that covers the whole window (a window without title bar
// draws its own).
inline bool frameless(const WindowSnapshot& s) {
  return (s.style & WS_CAPTION) != WS_CAPTION ||
         (s.client.left == s.window.left && s.client.top == s.window.top && s.client.right == s.window.right &&
          s.client.bottom == s.window.bottom && s.window.right > s.window.left);
}

inline web::WindowState stateFromX(const std::vector<std::string>& states) {
  auto has = [&](const char* name) { return std::find(states.begin(), states.end(), name) != states.end(); };
  if (has("_NET_WM_STATE_HIDDEN")) return web::WindowState::minimized;
  if (has("_NET_WM_STATE_FULLSCREEN")) return web::WindowState::fullscreen;
  if (has("_NET_WM_STATE_MAXIMIZED_VERT") && has("_NET_WM_STATE_MAXIMIZED_HORZ")) return web::WindowState::maximized;
  return web::WindowState::normal;
}

// Whether `pid` is a child of this process: a window of the program's own browser.
bool childOfThisProcess(int pid);

}  // namespace appwin

struct AppWindows::State final : Driver {
  using Entry = appwin::Entry;
  using Clock = appwin::Clock;

  std::shared_ptr<X11Connection> x;
  std::unique_ptr<WindowHints> hints;  // what the display shows of a window besides its place
  std::unique_ptr<EdgeGrips> grips;    // sizing borders of windows without title bar
  std::unique_ptr<X11Drops> drops;     // other programs' drags onto the browser windows
  LauncherEntry launcher;              // the program's taskbar button
  HWND progressOf = nullptr;           // the window whose progress the button shows
  mutable std::mutex mutex;
  std::vector<std::shared_ptr<Entry>> entries;
  std::condition_variable wake;
  bool stopping = false;
  bool attached = false;
  std::thread watcher;
  // Something the watcher's checks depend on changed (an event of the X server, a change of a
  // window): it checks every window again. It sleeps otherwise.
  bool recheckDue = false;
  int listener = 0;
  // The pointer's moves and releases are heard while a page drags its window (see
  // listenToPointerForDrags); `dragHeard` under `mutex`, `dragListening` held across the choice
  // and the call that makes it.
  bool dragHeard = false;
  std::mutex dragListening;
  bool dragPointerMoved = false;  // heard so: the watcher reads the pointer, and checks nothing else
  appwin::XAtom activeAtom = 0;
  appwin::XAtom clientListAtom = 0;
  appwin::XAtom motifAtom = 0;
  appwin::XAtom stateAtom = 0;
  appwin::XAtom netNameAtom = 0;
  appwin::XAtom roleAtom = 0;
  appwin::XAtom pidAtom = 0;
  // Top-level windows made lately that host no browser window yet, oldest first; `offered` once
  // their place was given to a browser window being opened.
  struct Newcomer {
    HWND hwnd;
    Clock::time_point at;
    bool offered = false;
  };
  std::vector<Newcomer> newcomers;
  // The frame of a window offered to the browser (no frame, what the window manager may do with
  // it) and its text: the browser window made for it wears both from its first showing. (The
  // browser's window is found by the marker its page puts in the window's name, read as the
  // browser writes it, before the window's own name is written over it.)
  struct OfferedFrame {
    bool frameless = false;
    unsigned long functions = 0;
    Clock::time_point at;
    web::Rect bounds;  // where the browser window is made, as offered
    std::string title;  // the text of the window it is for: the browser window's name from the start
  };
  std::vector<OfferedFrame> framesOffered;                       // not worn by a window yet; oldest first
  std::vector<std::pair<XWindowId, OfferedFrame>> framesWorn;    // by new browser windows not found yet
  // What the browser last named its windows (a window's name is the program's: each name the
  // browser writes is read, then written over), and the marker each showed, until found
  // (app_window_finding.cpp).
  std::map<XWindowId, std::string> browserNames;
  std::map<XWindowId, std::string> markersNamed;
  // New browser windows kept off the screen until their page paints, each with the time it is
  // shown whatever comes (kVeilFor).
  std::vector<std::pair<XWindowId, Clock::time_point>> veils;
  // Held across a veil's change and the server's call that makes it (never with `mutex`
  // held): a window shown is never veiled again by a shape change heard before.
  std::mutex veiling;
  // The window the program starts for (AppWindows::awaitStartWindow): the first page window shown
  // with the text awaited, taken as it shows. Its browser window is kept veiled until its page
  // painted its own picture, and the start's picture (first_picture.h), when there is one, shows
  // in its place meanwhile; it goes when that window shows, or goes. A start's picture that went
  // by itself (`startPictureWent`: one the program cannot read at once, a GIF for one) leaves
  // nothing to stand in for the page: its window then shows once its page painted, as any
  // window, and the page shows that its picture is coming.
  bool startAwaited = false;
  std::string startTitle;
  HWND startWindow = nullptr;
  std::shared_ptr<FirstPicture> firstPicture;
  bool startPictureWent = false;
  // Called once, as the first veiled window shows (AppWindows::whenFirstShown).
  std::function<void()> firstShown;
  XWindowId lastActive = 0;  // the display's active window when last looked at
  // The browser windows the program activated that the display has not shown active yet, oldest
  // first: the display's active window moving to one of them is it catching up.
  std::vector<XWindowId> activations;

  std::shared_ptr<Entry> byHwnd(HWND hwnd) const {
    for (auto& e : entries) {
      if (e->hwnd == hwnd && e->primary) return e;
    }
    return nullptr;
  }
  std::shared_ptr<Entry> byWindow(const web::AppWindow* window) const {
    for (auto& e : entries) {
      if (e->window.get() == window) return e;
    }
    return nullptr;
  }

  // ---- the watcher (app_windows.cpp) ----
  // Wakes the watcher to check every window again.
  void recheckWindows();
  // Sleeps until something changed (or a window sought reaches a deadline, or a drag by a page
  // needs the pointer), then checks the windows.
  void runWatcher();
  // One check of one browser window: found first, then read back.
  void checkWindow(const std::shared_ptr<Entry>& e, Clock::time_point now);
  // A window made on this thread while a webview is handed over hosts that webview.
  void bindHandedOver(const WindowSnapshot& window);

  // ---- the driver's entries (app_window_driver.cpp) ----
  void created(const WindowSnapshot& window) override;
  void destroyed(const WindowSnapshot& last) override;
  void positionChanged(const WindowSnapshot& window, const RECT&, const RECT&) override { modelChanged(window); }
  void styleChanged(const WindowSnapshot& window, DWORD, DWORD) override { modelChanged(window); }
  void textChanged(const WindowSnapshot& window) override { modelChanged(window); }
  void shown(const WindowSnapshot& window, bool) override { modelChanged(window); }
  void decorationsChanged(const WindowSnapshot& window) override { modelChanged(window); }
  void zOrderChanged(HWND hwnd, HWND insertAfter, bool activate, const std::vector<HWND>&) override;
  void modelChanged(const WindowSnapshot& window);
  // Brings the browser window to what the desk window now is.
  void applyToBrowser(const std::shared_ptr<Entry>& entry, const WindowSnapshot& s);

  // ---- finding a browser window (app_window_finding.cpp) ----
  // True when the entry's X window is known and nobody waits for it to be found.
  bool findOnDisplay(const std::shared_ptr<Entry>& e, Clock::time_point now);
  XWindowId soleUnclaimedWindow(int pid, const std::string& title = std::string());
  // The browser's window of `pid` that showed `marker` in its name (0 for none).
  XWindowId markedWindow(int pid, const std::string& marker);
  // The name the browser last gave `w`, which the program may have written over since.
  std::string browserName(XWindowId w);
  // The browser named `w` (wrote _NET_WM_NAME or WM_NAME): what it wrote is kept for finding the
  // window, and the window's own name is written back at once, when the program knows it: the
  // text of the window it shows, or of the window it was made for (a newcomer's offered frame).
  void browserNamed(XWindowId w);

  // ---- new windows (app_window_newcomers.cpp) ----
  void frameNewcomer(XWindowId w);
  // Shows a veiled window whole (nothing when it is not veiled); with no window, every veil whose
  // time ran out by `now`. The earliest time a veil runs out.
  void unveil(XWindowId w);
  void unveilLate(Clock::time_point now);
  // The veil of `w` lifts by `at` at the latest.
  void unveilAt(XWindowId w, Clock::time_point at);
  // The browser set the shape of a window still veiled (it does as it sizes the window): veiled
  // again.
  void keepVeiled(XWindowId w);
  std::optional<Clock::time_point> veilsDue() const;
  // Whether `w` is a new window still veiled that the X server shows at `rect` in the normal
  // state, or kept above the others exactly when `above`: as the browser made it. The browser
  // sets a window's shape anew whenever it is placed or its state changes, which lifts the veil
  // until it is put back (a blank window for that moment): it is not told what it is already.
  // Only for what the browser was told first: a later change may still be on its way to the
  // server, whose reading then is not what the browser has.
  bool madeAsTold(XWindowId w, const web::Rect& rect);
  bool veiledAbove(XWindowId w, bool above);
  // Whether the window is shown once its page painted (under `mutex`): the start's window waits
  // for its page's picture.
  bool showsWhenPainted(const Entry& e) const {
    return e.painted && !e.heldHidden && (e.picturePainted || !isStartWindow(e) || startPictureWent);
  }
  // Whether `w` is veiled (under `mutex`).
  bool isVeiled(XWindowId w) const {
    return w && std::any_of(veils.begin(), veils.end(), [&](const auto& v) { return v.first == w; });
  }
  bool isStartWindow(const Entry& e) const { return startAwaited && startWindow && e.hwnd == startWindow; }
  // Marks what the engine told of the window's page (`what`: painted, picturePainted); the X
  // window to show now that it is told, 0 when it waits for more or is not found yet.
  XWindowId toldPainted(const web::AppWindow* window, bool Entry::*what) {
    std::lock_guard lock(mutex);
    auto e = byWindow(window);
    if (!e) return 0;
    (*e).*what = true;
    return showsWhenPainted(*e) ? e->xid : 0;
  }
  // A page window shown without its browser window yet: the start's window when it is awaited and
  // this is it; the start's picture shows in its place.
  void showFirstPictureFor(const WindowSnapshot& window);
  // The start's window is awaited no more, and its picture goes (its window `shown` shows in its
  // place, or it went).
  void endFirstPicture(XWindowId shown = 0);
  // The start's picture `picture` went by itself (on its own thread): the start's window shows
  // once its page painted, at once when it has.
  void firstPictureWent(const FirstPicture* picture);

  // ---- the X server's events (app_window_x_events.cpp) ----
  void takeXEvents(_XEvent* batch, size_t count);
  void watchTopLevels(const std::vector<XWindowId>& windows);
  void readBack(const std::shared_ptr<Entry>& e);

  // ---- activation (app_window_activation.cpp) ----
  void activated(HWND hwnd) override;
  void broughtForward(HWND hwnd);
  void takeDisplayActivation();
  // The window manager's answer to the program's ask to bring the entry's window forward is on the
  // display (the window shown there, `shownThere`, and active) and the model has the window shown:
  // the browser is told the window's changes again.
  void endPresenting(const std::shared_ptr<Entry>& e, bool shownThere);
  // The page of `hwnd` was given its input back (WindowHints); the windows owed the keyboard that
  // the display has active are activated by the browser.
  void inputBack(HWND hwnd);
  void giveOwedKeyboard();

  // ---- page drags (app_window_page_drags.cpp) ----
  void systemCommand(HWND hwnd, WPARAM command) override;
  void captureChanged(HWND hwnd) override;
  void listenToPointerForDrags();
  void moveOrSizeByKeys(HWND hwnd, bool size);
  void readDragPointer(const std::shared_ptr<Entry>& e);

  // ---- progress (app_window_progress.cpp) ----
  void showLauncherProgress();

  // ---- owners (app_window_owners.cpp) ----
  void keepWithOwner(const std::shared_ptr<Entry>& e, HWND hwnd, XWindowId xid);
};

}  // namespace desk::display
