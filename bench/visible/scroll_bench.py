#!/usr/bin/env python3
"""The main window's grid scrolled end to end with its thumbnails cached, every frame timed inside
the page, on a private X server with openbox.

    bench/visible/scroll_bench.py <bindir> [--photos 500] [--cpus 2-5] [--work DIR] [--display :201]
                                           [--notch 0.03] [--port 9341]

<bindir> holds pelmora (with its resource.dat), librastcore.so and rastcore_bench, built without
sanitizers (see bench/image_endpoints/run.sh). Runs as root (devtools.py: the browser gets a
DevTools port in a mount namespace of the program's own).

The folder is grid_bench.py's: `--photos` 6000x4000 JPEGs. Starts `pelmora FOLDER` with an empty
data folder and fills the thumbnail cache (the grid moved a screen at a time, each screen's
thumbnails waited for), then opens the folder again (at its top, nothing in the page kept). A
requestAnimationFrame loop in the page records every frame's time. Then, as a person does:
the wheel turned down (XTest, a notch every `--notch` seconds) until the grid's end, then End
(the selection to the last cell) and PageUp pressed (every 0.1 s) until the grid's top. For each pass prints the frames' intervals: median, 99th
percentile, max, and how many were over 50 ms, with the load average.
"""
import argparse
import os
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import devtools  # noqa: E402
from grid_bench import SCREEN, make_photos  # noqa: E402
from visible_bench import environment, tear_down  # noqa: E402
from walk_bench import Display  # noqa: E402

XK_PAGE_UP, XK_END = 0xFF55, 0xFF57

# Waits, in the page, until the grid asks for nothing more.
IDLE = """new Promise((done) => {
  const g = Pelmora.browser.grid;
  const check = () => (g.busy === 0 && g.queue.length === 0 && !g.scheduled) ? done(true) : setTimeout(check, 20);
  setTimeout(check, 120);
})"""

# Moves through the whole grid a screen at a time, each screen's thumbnails waited for.
FILL = """(async () => {
  const g = Pelmora.browser.grid, s = g.scroller;
  for (let top = 0; ; top += s.clientHeight) {
    s.scrollTop = top;
    await %s;
    if (s.scrollTop >= s.scrollHeight - s.clientHeight - 1) break;
  }
  return g.loadedCount;
})()""" % IDLE

RECORD = """(() => {
  window.__frames = [];
  window.__long = [];
  window.__recording = true;
  new PerformanceObserver((list) => {
    for (const e of list.getEntries()) window.__long.push([e.startTime, e.duration]);
  }).observe({ type: 'longtask' });
  const tick = (t) => { window.__frames.push(t); if (window.__recording) requestAnimationFrame(tick); };
  requestAnimationFrame(tick);
  return true;
})()"""


def percentile(values, p):
    v = sorted(values)
    return v[min(len(v) - 1, int(round(p / 100.0 * (len(v) - 1))))]


def frames_between(page, t0, t1):
    """The frames' intervals between page times t0 and t1, and the page's long tasks there (the
    page's own work of 50 ms or more: start after t0 and length, ms)."""
    times = page.evaluate("window.__frames.filter((t) => t >= %f && t <= %f)" % (t0, t1))
    long = page.evaluate("window.__long.filter((e) => e[0] >= %f && e[0] <= %f)" % (t0, t1))
    deltas = [b - a for a, b in zip(times, times[1:])]
    worst = sorted(((b - a, a - t0) for a, b in zip(times, times[1:])), reverse=True)[:5]
    return deltas, worst, [(a - t0, d) for a, d in long]


def report(name, measured, seconds):
    deltas, worst, long = measured
    over = [d for d in deltas if d > 50]
    if not deltas:
        print("%s: no frames" % name)
        return
    print("%s: %.1f s, %d frames; frame interval median %.1f ms, p99 %.1f ms, max %.1f ms; over 50 ms: %d"
          % (name, seconds, len(deltas) + 1, statistics.median(deltas), percentile(deltas, 99), max(deltas), len(over)))
    print("  longest five (ms, at ms from the start): %s" % ", ".join("%.0f at %.0f" % w for w in worst))
    print("  the page's long tasks (at, ms): %s" % (", ".join("%.0f: %.0f" % t for t in long) or "none"))


def at_bottom(page):
    return page.evaluate("(() => { const s = Pelmora.browser.grid.scroller;"
                         " return s.scrollTop >= s.scrollHeight - s.clientHeight - 1; })()")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("bindir")
    parser.add_argument("--photos", type=int, default=500)
    parser.add_argument("--cpus", help="run the program on these CPUs only (taskset -c)")
    parser.add_argument("--work", help="a folder for the photos, kept between runs of the script")
    parser.add_argument("--display", default=":201")
    parser.add_argument("--notch", type=float, default=0.03, help="seconds between wheel notches")
    parser.add_argument("--port", type=int, default=9341)
    args = parser.parse_args()
    pinned = ["taskset", "-c", args.cpus] if args.cpus else []
    work = args.work or tempfile.mkdtemp(prefix="pel-scroll-")
    os.makedirs(work, exist_ok=True)
    photos = make_photos(args.bindir, work, args.photos)
    folder = os.path.dirname(photos[0])
    home = tempfile.mkdtemp(prefix="pel-scroll-home-")
    xvfb = subprocess.Popen(["Xvfb", args.display, "-screen", "0", "%dx%dx24" % SCREEN, "-nolisten", "tcp"],
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    wm = proc = page = None
    try:
        time.sleep(1.0)
        wm = subprocess.Popen(["openbox"], env=dict(os.environ, DISPLAY=args.display),
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        time.sleep(1.0)
        display = Display(args.display)
        env = environment(args.display, home)
        proc = devtools.start(pinned + [os.path.join(args.bindir, "pelmora"), folder], env, args.port, home,
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        page = devtools.Page(devtools.wait_page(args.port, "main.w", proc))
        page.wait("window.Pelmora && Pelmora.browser && Pelmora.browser.folder === %r && Pelmora.browser.grid.items.length"
                  % folder, timeout=90)
        t = time.monotonic()
        loaded = page.evaluate(FILL)
        print("thumbnail cache filled: %d photos in %.0f s" % (args.photos, time.monotonic() - t))
        page.evaluate("Pelmora.browser.go(%r)" % folder)
        page.evaluate(IDLE)
        time.sleep(1.0)
        display.click(SCREEN[0] // 2, SCREEN[1] // 2)  # the keys go to the window
        time.sleep(0.5)
        page.evaluate(RECORD)
        time.sleep(0.5)
        print("load average: %.2f %.2f %.2f; cores: %s" % (os.getloadavg() + (args.cpus or "all",)))

        # The wheel, down to the end.
        t0 = page.evaluate("performance.now()")
        w0 = time.monotonic()
        notches = 0
        while time.monotonic() - w0 < 300:
            display.xtst.XTestFakeButtonEvent(display.d, 5, 1, 0)
            display.xtst.XTestFakeButtonEvent(display.d, 5, 0, 0)
            display.x.XFlush(display.d)
            notches += 1
            time.sleep(args.notch)
            if notches % 10 == 0 and at_bottom(page):
                break
        time.sleep(0.3)
        t1 = page.evaluate("performance.now()")
        wheel = frames_between(page, t0, t1)
        wheel_s = time.monotonic() - w0

        # PageUp, back to the top (the selection taken to the end first).
        display.press(XK_END)
        page.wait("Pelmora.browser.grid.focus === Pelmora.browser.grid.items.length - 1", timeout=10)
        page.evaluate(IDLE)
        t2 = page.evaluate("performance.now()")
        k0 = time.monotonic()
        while time.monotonic() - k0 < 300:
            display.press(XK_PAGE_UP)
            time.sleep(0.1)
            if page.evaluate("Pelmora.browser.grid.scroller.scrollTop") == 0:
                break
        time.sleep(0.3)
        t3 = page.evaluate("performance.now()")
        keys = frames_between(page, t2, t3)
        keys_s = time.monotonic() - k0
        page.evaluate("window.__recording = false")

        rows = page.evaluate("Math.ceil(Pelmora.browser.grid.items.length / Pelmora.browser.grid.columns)")
        print("grid of %d photos (%d rows; %d thumbnails cached), cache filled; cores %s"
              % (args.photos, rows, loaded, args.cpus or "all"))
        report("wheel down to the end (%d notches, one every %.0f ms)" % (notches, args.notch * 1000), wheel, wheel_s)
        report("PageUp back to the top", keys, keys_s)
        print("target: no frame over 50 ms")
        print("load average: %.2f %.2f %.2f" % os.getloadavg())
        return 0
    finally:
        tear_down(xvfb, wm, proc, page, (home, None if args.work else work))


if __name__ == "__main__":
    sys.exit(main())
