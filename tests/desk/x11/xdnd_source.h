// Another program's drag and drop (XDND) on a test's X server, as a file manager starts one.
#pragma once

#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

// Xlib's macros come last.
#include <X11/Xlib.h>
#include <X11/Xatom.h>

namespace pel_test {

// Another program's drag (XDND) of files, as a file manager starts it: it offers them as
// "text/uri-list" (one file address a line, its bytes percent-encoded), moves over `to` (screen
// coordinates) and drops there. Runs on a connection of its own until the target finished or
// refused; `pump` keeps the test's loop turning meanwhile.
struct XdndSource {
  std::string display;
  std::string path;
  std::vector<std::string> more{};  // files dragged after `path`
  bool accepted = false;   // the target's last status accepted the drop
  bool finished = false;   // the target said it finished
  bool asked = false;      // the target asked for the data

  bool drag(unsigned long target, int x, int y, const std::function<void()>& pump) {
    Display* d = XOpenDisplay(display.c_str());
    if (!d) return false;
    auto atom = [&](const char* n) { return XInternAtom(d, n, False); };
    Window self = XCreateSimpleWindow(d, DefaultRootWindow(d), 0, 0, 1, 1, 0, 0, 0);
    Atom selection = atom("XdndSelection"), uriList = atom("text/uri-list");
    XSetSelectionOwner(d, selection, self, CurrentTime);
    auto message = [&](const char* type, long l0, long l1, long l2, long l3, long l4) {
      XEvent e{};
      e.xclient.type = ClientMessage;
      e.xclient.window = target;
      e.xclient.message_type = atom(type);
      e.xclient.format = 32;
      e.xclient.data.l[0] = l0;
      e.xclient.data.l[1] = l1;
      e.xclient.data.l[2] = l2;
      e.xclient.data.l[3] = l3;
      e.xclient.data.l[4] = l4;
      XSendEvent(d, target, False, NoEventMask, &e);
      XFlush(d);
    };
    // Waits for the target's answer of `type`, answering its requests for the data meanwhile.
    auto await = [&](const char* type) {
      auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
      while (std::chrono::steady_clock::now() < deadline) {
        while (XPending(d)) {
          XEvent e;
          XNextEvent(d, &e);
          if (e.type == SelectionRequest) {
            asked = true;
            XSelectionRequestEvent& r = e.xselectionrequest;
            XEvent reply{};
            reply.xselection.type = SelectionNotify;
            reply.xselection.requestor = r.requestor;
            reply.xselection.selection = r.selection;
            reply.xselection.target = r.target;
            reply.xselection.time = r.time;
            reply.xselection.property = None;
            if (r.target == uriList) {
              std::string uri;
              std::vector<std::string> files{path};
              files.insert(files.end(), more.begin(), more.end());
              for (const std::string& file : files) uri += "file://" + encoded(file) + "\r\n";
              XChangeProperty(d, r.requestor, r.property, uriList, 8, PropModeReplace,
                              reinterpret_cast<const unsigned char*>(uri.data()), static_cast<int>(uri.size()));
              reply.xselection.property = r.property;
            }
            XSendEvent(d, r.requestor, False, NoEventMask, &reply);
            XFlush(d);
          } else if (e.type == ClientMessage && e.xclient.message_type == atom(type)) {
            if (std::string(type) == "XdndStatus") accepted = (e.xclient.data.l[1] & 1) != 0;
            if (std::string(type) == "XdndFinished") finished = true;
            return true;
          }
        }
        pump();
      }
      return false;
    };
    Atom action = atom("XdndActionCopy");
    message("XdndEnter", static_cast<long>(self), 5L << 24, static_cast<long>(uriList), 0, 0);
    bool ok = false;
    // The browser answers each position at once with what the page said of the one before: the
    // pointer keeps moving a little until the page takes the drop (as a hand does).
    for (int step = 0; step < 200 && !(ok && accepted && step > 2); ++step) {
      message("XdndPosition", static_cast<long>(self), 0, (static_cast<long>(x + step % 2) << 16) | y, CurrentTime,
              static_cast<long>(action));
      ok = await("XdndStatus");
      if (!ok) break;
      pump();
    }
    if (ok && accepted) {
      message("XdndDrop", static_cast<long>(self), 0, CurrentTime, 0, 0);
      ok = await("XdndFinished");
    } else {
      message("XdndLeave", static_cast<long>(self), 0, 0, 0, 0);
    }
    XDestroyWindow(d, self);
    XCloseDisplay(d);
    return ok;
  }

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
