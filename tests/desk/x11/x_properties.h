// Window properties read back through a test's own X connection, as xprop shows them.
#pragma once

#include <string>
#include <vector>

// Xlib's macros come last.
#include <X11/Xlib.h>

namespace pel_test {

// The bytes of an 8-bit property (UTF-8 for the names the display backend writes); empty when
// the window has none.
inline std::string textProperty(Display* d, Window w, const char* name) {
  Atom type = 0;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  std::string out;
  if (XGetWindowProperty(d, w, XInternAtom(d, name, False), 0, 1024, False, AnyPropertyType, &type, &format, &count,
                         &after, &data) == Success &&
      data && format == 8) {
    out.assign(reinterpret_cast<char*>(data), count);
  }
  if (data) XFree(data);
  return out;
}

// The items of a 32-bit property (CARDINAL, WINDOW, ATOM ...); empty when the window has none.
inline std::vector<long> longsProperty(Display* d, Window w, const char* name) {
  Atom type = 0;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  std::vector<long> out;
  if (XGetWindowProperty(d, w, XInternAtom(d, name, False), 0, 1 << 20, False, AnyPropertyType, &type, &format,
                         &count, &after, &data) == Success &&
      data && format == 32) {
    out.assign(reinterpret_cast<long*>(data), reinterpret_cast<long*>(data) + count);
  }
  if (data) XFree(data);
  return out;
}

}  // namespace pel_test
