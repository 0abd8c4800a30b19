// The screen of an X server as it changes, for the visible benches: every change the server reports
// (the DAMAGE extension on the root window) is read back at once and summed up on one line, so a
// script can time a start to the moment its photo shows, and tell whether anything else showed on
// the way (a blank window, the photo somewhere else). Nothing is sampled on a clock.
//
//   paint_watch DISPLAY RRGGBB [TOLERANCE]
//
// Prints "ready" once it listens, then one line a change of the screen:
//   frame T COUNT CHANGED X0 Y0 X1 Y1
// T: the moment (CLOCK_MONOTONIC seconds, as Python's time.monotonic) the server's report of the
// change arrived; COUNT: the screen's pixels within TOLERANCE (default 8) of the colour on each of
// red, green and blue; CHANGED: the pixels that differ from the screen as it was at "ready";
// X0 Y0 X1 Y1: the box of the colour's pixels (-1 when none). A window mapped on the root prints
// "map T". It ends when its standard input closes.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/Xdamage.h>
#include <poll.h>
#include <time.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

double now() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return double(t.tv_sec) + double(t.tv_nsec) / 1e9;
}

// The root window's pixels as 0x00RRGGBB, row after row (empty when they cannot be read).
std::vector<uint32_t> screen(Display* d, Window root, int width, int height) {
  std::vector<uint32_t> out;
  XImage* image = XGetImage(d, root, 0, 0, unsigned(width), unsigned(height), AllPlanes, ZPixmap);
  if (!image) return out;
  out.resize(size_t(width) * size_t(height));
  if (image->bits_per_pixel == 32) {
    for (int y = 0; y < height; ++y) {
      const auto* row = reinterpret_cast<const uint32_t*>(image->data + size_t(y) * size_t(image->bytes_per_line));
      for (int x = 0; x < width; ++x) out[size_t(y) * size_t(width) + size_t(x)] = row[x] & 0xFFFFFF;
    }
  } else {
    for (int y = 0; y < height; ++y)
      for (int x = 0; x < width; ++x) out[size_t(y) * size_t(width) + size_t(x)] = uint32_t(XGetPixel(image, x, y)) & 0xFFFFFF;
  }
  XDestroyImage(image);
  return out;
}

bool near(uint32_t pixel, uint32_t colour, int tolerance) {
  for (int shift = 0; shift <= 16; shift += 8) {
    const int a = int((pixel >> shift) & 0xFF), b = int((colour >> shift) & 0xFF);
    if (std::abs(a - b) > tolerance) return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: paint_watch DISPLAY RRGGBB [TOLERANCE]\n");
    return 2;
  }
  Display* d = XOpenDisplay(argv[1]);
  if (!d) {
    std::fprintf(stderr, "paint_watch: cannot open display %s\n", argv[1]);
    return 1;
  }
  const auto colour = uint32_t(std::strtoul(argv[2], nullptr, 16));
  const int tolerance = argc > 3 ? std::atoi(argv[3]) : 8;
  int damageEvent = 0, damageError = 0;
  if (!XDamageQueryExtension(d, &damageEvent, &damageError)) {
    std::fprintf(stderr, "paint_watch: the server has no DAMAGE extension\n");
    return 1;
  }
  const Window root = DefaultRootWindow(d);
  XWindowAttributes a{};
  XGetWindowAttributes(d, root, &a);
  XSelectInput(d, root, SubstructureNotifyMask);
  const Damage damage = XDamageCreate(d, root, XDamageReportNonEmpty);
  XSync(d, False);
  const std::vector<uint32_t> before = screen(d, root, a.width, a.height);
  std::printf("ready\n");
  std::fflush(stdout);

  for (;;) {
    if (!XPending(d)) {
      pollfd fds[2] = {{ConnectionNumber(d), POLLIN, 0}, {0, POLLIN, 0}};
      if (poll(fds, 2, 1000) < 0) break;
      if (fds[1].revents & (POLLIN | POLLHUP)) {
        char buf[64];
        if (read(0, buf, sizeof buf) <= 0) break;
      }
      continue;
    }
    XEvent e;
    XNextEvent(d, &e);
    const double at = now();
    if (e.type == MapNotify) {
      std::printf("map %.4f\n", at);
      std::fflush(stdout);
      continue;
    }
    if (e.type != damageEvent + XDamageNotify) continue;
    // What changed up to now is read as one frame: the report is armed again first, so a change
    // made while the screen is read makes a frame of its own.
    XDamageSubtract(d, damage, None, None);
    const std::vector<uint32_t> shown = screen(d, root, a.width, a.height);
    if (shown.empty()) continue;
    long count = 0, changed = 0;
    int x0 = -1, y0 = -1, x1 = -1, y1 = -1;
    for (int y = 0; y < a.height; ++y) {
      for (int x = 0; x < a.width; ++x) {
        const size_t i = size_t(y) * size_t(a.width) + size_t(x);
        if (shown[i] != before[i]) ++changed;
        if (!near(shown[i], colour, tolerance)) continue;
        ++count;
        if (x0 < 0 || x < x0) x0 = x;
        if (y0 < 0) y0 = y;
        if (x > x1) x1 = x;
        y1 = y;
      }
    }
    std::printf("frame %.4f %ld %ld %d %d %d %d\n", at, count, changed, x0, y0, x1, y1);
    std::fflush(stdout);
  }
  XDamageDestroy(d, damage);
  XCloseDisplay(d);
  return 0;
}
