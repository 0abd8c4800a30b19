// Another program's drag onto the program's windows (XDND, versions 3 to 5), taken by the display
// backend itself: each browser window on the display names one window of ours as its proxy
// (XdndProxy), so a drag source talks to us and never to the browser. We answer every position at
// once with what the desk window's drop target says of the files there (desk/window/dragdrop.h),
// and hand the files dropped to that target, on the desk window's own thread. Until the files'
// names have come the answer is whether the window would take files there at all; once they have,
// it is given again for them, and a drop waits for them.
//
// The connection's event thread only hands the drag's messages on: a thread of this part reads
// the source's data (its "text/uri-list", asked for at the first position, taken whole or in
// pieces (INCR), refused past kLongestList, when the source is quiet for kDataFor, when the whole
// list takes longer than kListFor or when it names no file) and asks the drop targets. A drop
// goes to the window whose answer the source had: once that window has closed, it is refused,
// never handed to the window beneath. Its times are the layer's clock's (desk/window/clock.h).
// A drag whose source goes quiet holds nothing but its file list until the next drag begins.
#pragma once

#include <chrono>
#include <functional>
#include <memory>

#include "desk/display/x11_connection.h"
#include "desk/types.h"

namespace desk::display {

class X11Drops {
 public:
  // How long the source's data, and each piece of it, is waited for.
  static constexpr std::chrono::seconds kDataFor{10};
  // How long the whole list may take, however quick each piece: else a source could hold its drag
  // (and the list it gathers, up to 16 MB) open piece by piece for as long as it likes. The longest
  // list taken, 16 MB (345,000 files), came in 17 to 23 s in pieces of 4 KB on two cores both busy
  // with other work, and in 1.3 to 3 s in the 256-KB pieces GTK sends.
  static constexpr std::chrono::seconds kListFor{60};
  // The desk window a top-level X window shows (null for none).
  using WindowOf = std::function<HWND(XWindowId)>;

  // Null when the proxy window cannot be made (the server went away).
  static std::unique_ptr<X11Drops> start(std::shared_ptr<X11Connection> connection, WindowOf windowOf);
  // Once it returns no drop target is asked any more.
  ~X11Drops();
  X11Drops(const X11Drops&) = delete;
  X11Drops& operator=(const X11Drops&) = delete;

  // Drags onto `window` (a top-level window of the browser's) come to us from now on.
  void take(XWindowId window);

  struct State;

 private:
  X11Drops() = default;
  std::unique_ptr<State> state_;
};

}  // namespace desk::display
