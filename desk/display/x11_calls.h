// What the files of the X11 connection (x11_connection*.cpp) share.
#pragma once

#include <X11/Xlib.h>

#include <string>
#include <vector>

#include "desk/display/x11_connection.h"

namespace desk::display {

using Locked = X11Connection::Call;

// Reads a property as 32-bit items (longs on the client side) or bytes.
bool readProperty(Display* d, Window w, Atom property, Atom type, std::vector<unsigned long>* items,
                  std::string* bytes);

}  // namespace desk::display
