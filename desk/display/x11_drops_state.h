// Inside the display backend's drops (x11_drops.h): the state its two files share.
//   x11_drops.cpp          start and stop, the proxy, the thread that takes the drag's messages
//   x11_drop_answers.cpp   the drag's messages, the source's data, and what the window says
#pragma once

#include "desk/display/x11_drops.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <iterator>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "desk/display/drop_uri_list.h"
#include "desk/window/clock.h"
#include "desk/window/window.h"

// Xlib's macros (None, Bool, Status ...) come last.
#include <X11/Xatom.h>
#include <X11/Xlib.h>

namespace desk::display {

namespace xdnd {

constexpr long kVersion = 5;            // the newest version of the protocol we speak
constexpr long kOldestVersion = 3;      // the oldest one we take
constexpr long kLongestList = 1 << 22;  // in 32-bit units: 16 MB of addresses
constexpr size_t kLongestListBytes = static_cast<size_t>(kLongestList) * 4;

// A time from now on the layer's clock, in its milliseconds.
inline uint64_t fromNow(std::chrono::milliseconds span) {
  return GetTickCount64() + static_cast<uint64_t>(span.count());
}

}  // namespace xdnd

struct X11Drops::State {
  std::shared_ptr<X11Connection> x;
  WindowOf windowOf;
  std::string host = thisHost();
  Window proxy = 0;
  Atom aware = 0, proxyAtom = 0, enter = 0, position = 0, status = 0, leave = 0, drop = 0, finished = 0,
       selection = 0, typeList = 0, uriList = 0, copy = 0, incr = 0, data = 0;
  int listener = 0;

  // Handed on by the event thread.
  std::mutex mutex;
  std::condition_variable wake;
  std::deque<XEvent> inbox;
  bool stopping = false;
  std::thread worker;

  // The drag in progress; the worker's alone.
  struct Drag {
    Window source = 0;
    Window target = 0;  // the top-level window the source is over, as its messages name it
    long version = 0;
    bool offered = false;  // the source offers "text/uri-list"
    enum class Data { none, asked, read, failed } data = Data::none;
    Time askedAt = 0;
    uint64_t deadline = 0;  // for the data, or for its next piece (the layer's clock)
    uint64_t readBy = 0;    // for the whole list
    bool inPieces = false;  // the data comes in pieces (INCR), gathered in `received`
    std::string received;
    std::vector<std::string> files;
    bool positionDue = false;  // the last position was answered before the files were known
    bool dropDue = false;      // the drop waits for the files
    POINT point{};
    bool accepted = false;  // what the last status said
    HWND over = nullptr;    // the desk window it was about
    XRect overPlaced{};     // where the X window that shows it lay
  } drag;

  // ---- x11_drops.cpp ----
  void run();
  void send(Window to, Atom type, long l0, long l1, long l2, long l3, long l4);

  // ---- x11_drop_answers.cpp ----
  void take(const XEvent& e);
  void enterDrag(const XClientMessageEvent& m);
  void dataArrived(const XSelectionEvent* e);
  // The source put the data's next piece on the proxy (`e`: its property's new value).
  void pieceArrived(const XPropertyEvent& e);
  void dataDone(bool read);
  void answerPosition();
  void answerDrop();
  // The desk window the drag is over, and (`placed`) where the X window it names lies.
  HWND targetWindow(XRect& placed);
  POINT deskPoint(HWND hwnd, const XRect& placed) const;
  void sendStatus(Window to, Window target, bool accept) {
    send(to, status, static_cast<long>(target), accept ? 3 : 2, 0, 0, accept ? static_cast<long>(copy) : 0);
  }
  void sendFinished(Window to, Window target, bool accepted, long version) {
    send(to, finished, static_cast<long>(target), version >= 5 && accepted ? 1 : 0,
         version >= 5 && accepted ? static_cast<long>(copy) : 0, 0, 0);
  }
};

}  // namespace desk::display
