// What the files of the X11 connection (x11_connection*.cpp) share.
#pragma once

#include <X11/Xlib.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "desk/display/x11_connection.h"

namespace desk::display {

using Locked = X11Connection::Call;

// Reads a property as 32-bit items (longs on the client side) or bytes.
bool readProperty(Display* d, Window w, Atom property, Atom type, std::vector<unsigned long>* items,
                  std::string* bytes);

// Replaces a property with `count` 32-bit items (a window's icons). Unlike XChangeProperty it
// returns when the server went away during the write (x11_connection_property.cpp).
void changeProperty32(Display* dpy, Window window, Atom property, Atom type, const uint32_t* items,
                      size_t count);

}  // namespace desk::display
