// What a pager, a taskbar or the window manager's own keys ask of the window manager for the
// person, sent from a test's own X connection: a client message about a window to the root
// window (the desktop's window-manager conventions, EWMH).
#pragma once

#include <initializer_list>

// Xlib's macros come last.
#include <X11/Xlib.h>

namespace pel_test {

// The message `type` ("_NET_WM_STATE", "_NET_ACTIVE_WINDOW", ...) about `window`, with up to five
// data items; not flushed.
inline void askWindowManager(Display* d, Window window, const char* type, std::initializer_list<long> data) {
  XEvent e{};
  e.xclient.type = ClientMessage;
  e.xclient.window = window;
  e.xclient.message_type = XInternAtom(d, type, False);
  e.xclient.format = 32;
  int i = 0;
  for (long item : data) {
    if (i < 5) e.xclient.data.l[i++] = item;
  }
  XSendEvent(d, DefaultRootWindow(d), False, SubstructureRedirectMask | SubstructureNotifyMask, &e);
}

// Adds (`add`) or removes the states `first` and `second` (may be null) of `window`, asked as
// `source` asks (1 an application, 2 a pager or the person); not flushed.
inline void askWindowState(Display* d, Window window, bool add, const char* first, const char* second = nullptr,
                           long source = 2) {
  askWindowManager(d, window, "_NET_WM_STATE",
                   {add ? 1L : 0L, static_cast<long>(XInternAtom(d, first, False)),
                    second ? static_cast<long>(XInternAtom(d, second, False)) : 0L, source});
}

// The window manager's close of `window`, as its close button (or a pager's) sends it: a
// WM_DELETE_WINDOW message to the window itself; not flushed.
inline void askToClose(Display* d, Window window) {
  XEvent e{};
  e.xclient.type = ClientMessage;
  e.xclient.window = window;
  e.xclient.message_type = XInternAtom(d, "WM_PROTOCOLS", False);
  e.xclient.format = 32;
  e.xclient.data.l[0] = static_cast<long>(XInternAtom(d, "WM_DELETE_WINDOW", False));
  e.xclient.data.l[1] = CurrentTime;
  XSendEvent(d, window, False, NoEventMask, &e);
}

}  // namespace pel_test
