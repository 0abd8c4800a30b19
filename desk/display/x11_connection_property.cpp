// A property of 32-bit items written without Xlib's copy into its output buffer.
//
// Xlib widens format-32 items to longs on the client side and copies them into its output buffer
// in a loop that flushes whenever the buffer is full. Once the server is gone a flush no longer
// empties the buffer, and that loop spins for ever: a large property (a window's icons) being
// written when the X server goes away would hold the calling thread, and with it every other
// call on the connection, the program's end among them. Here the request is made as Xlib's
// extensions make theirs and the items go out as they are, in one send, which a lost server only
// drops.
#include <cstddef>
#include <cstdint>

#include "desk/display/x11_calls.h"

// Xlib's request macros, as its extensions use them; last, and without the min and max they
// define, which would change every std::min and std::max after them.
#include <X11/Xlibint.h>
#include <X11/Xproto.h>
#undef min
#undef max

namespace desk::display {

void changeProperty32(Display* dpy, Window window, Atom property, Atom type, const uint32_t* items,
                      size_t count) {
  LockDisplay(dpy);
  xChangePropertyReq* req;
  GetReq(ChangeProperty, req);
  if (req == nullptr) {  // no room left in the buffer of a connection already lost
    UnlockDisplay(dpy);
    return;
  }
  req->window = static_cast<CARD32>(window);
  req->property = static_cast<CARD32>(property);
  req->type = static_cast<CARD32>(type);
  req->mode = PropModeReplace;
  req->format = 32;
  req->nUnits = static_cast<CARD32>(count);
  long units = static_cast<long>(count);
  // Without big requests a request longer than the protocol's limit goes without its items, and
  // the server refuses it (BadLength), as it refuses Xlib's own.
  if (dpy->bigreq_size != 0 || req->length + units <= 65535) {
    SetReqLen(req, units, units);
    _XSend(dpy, reinterpret_cast<const char*>(items), units * 4);
  }
  UnlockDisplay(dpy);
  SyncHandle();
}

}  // namespace desk::display
