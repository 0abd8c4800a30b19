#!/usr/bin/env python3
"""The main window's thumbnail grid on a private X server: a folder of camera-size photos opened
with the thumbnail cache empty, then again with it filled, timed from the key press that opens
the folder to its first screen of thumbnails painted.

    bench/visible/grid_bench.py <bindir> [--photos 500] [--first 20] [--cpus 2-5] [--work DIR]
                                         [--display :201]

<bindir> holds pelmora (with its resource.dat), librastcore.so and rastcore_bench, built without
sanitizers (see bench/image_endpoints/run.sh).

Makes `--photos` 6000x4000 JPEGs (rastcore_bench's photo-like pictures), each with a patch of one
colour in its middle (vips), in WORK/grid/photos: 60 made, the rest hard links to them under
names of their own (each its own thumbnail in the cache). Starts Xvfb and openbox, then `pelmora
WORK/grid` with an empty data folder: its grid shows the one sub-folder "photos". The bench
selects it (Right) and opens it (Return) and polls the screen until the patches' pixels stop
growing: the poll at which they first reach 98 % of their final count is the first screen
painted. Then Backspace (up) and Return again: the same with the cache filled. The peer is
`vipsthumbnail -s 256` on the `--first` photos a first screen shows, with the same cores, timed in
the same run. Prints both times, the ratio, and the load.
"""
import argparse
import os
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from visible_bench import environment, free_display, tear_down  # noqa: E402
from walk_bench import Display  # noqa: E402
import devtools  # noqa: E402

SCREEN = (1280, 800)
PATCH = (3000, 2000)
COLOUR = (230, 30, 200)
XK_RIGHT, XK_RETURN, XK_BACKSPACE = 0xFF53, 0xFF0D, 0xFF08
FOLDER_ICON = (222, 168, 60)  # the middle of the grid's folder icon (browser.css)


DISTINCT = 60  # photos made; a larger folder repeats them as hard links under names of their own


def make_photos(bindir, work, count):
    base = os.path.join(work, "base")
    photos = os.path.join(work, "grid", "photos")
    os.makedirs(photos, exist_ok=True)
    wanted = [os.path.join(photos, "photo%03d.jpg" % i) for i in range(count)]
    if all(os.path.exists(p) for p in wanted):
        return wanted
    made = min(count, DISTINCT)
    if not all(os.path.exists(p) for p in wanted[:made]):
        os.makedirs(base, exist_ok=True)
        subprocess.run([os.path.join(bindir, "rastcore_bench"), "gen", base, str(made), "0"],
                       check=True, stdout=subprocess.DEVNULL)
        patch = os.path.join(work, "patch.v")
        black = os.path.join(work, "black.v")
        subprocess.run(["vips", "black", black, str(PATCH[0]), str(PATCH[1]), "--bands", "3"], check=True)
        subprocess.run(["vips", "linear", black, patch, "1 1 1", "%d %d %d" % COLOUR, "--uchar"], check=True)
        names = sorted(os.listdir(base))
        for i, path in enumerate(wanted[:made]):
            subprocess.run(["vips", "insert", os.path.join(base, names[i % len(names)]), patch, path + "[Q=92]",
                            str((6000 - PATCH[0]) // 2), str((4000 - PATCH[1]) // 2)], check=True)
    for i, path in enumerate(wanted[made:], made):
        if not os.path.exists(path):
            os.link(wanted[i % made], path)
    return wanted


def painted(display, proc, t0, settle=4.0, timeout=120.0):
    """Polls the screen for the patches' colour until their count has not grown for `settle`
    seconds; the time after t0 (ms) at which it first reached 98 % of the final count."""
    polls = []
    last_growth = time.monotonic()
    best = 0
    end = time.monotonic() + timeout
    while time.monotonic() < end and proc.poll() is None:
        raw = display.grab(0, 0, SCREEN[0], SCREEN[1])
        now = time.monotonic()
        n = display.matches(raw, COLOUR, 12) if raw else 0
        polls.append((now, n))
        if n > best:
            best = n
            last_growth = now
        if best > 0 and now - last_growth > settle:
            break
        time.sleep(0.002)
    if best == 0:
        return None
    for t, n in polls:
        if n >= best * 0.98:
            return (t - t0) * 1000
    return None


# The cached first screen's steps, timed inside the page from the key press: the requests (their
# start and end), each thumbnail's <img> loaded, and the frames after.
TRACE = """(() => {
  performance.clearResourceTimings();
  performance.setResourceTimingBufferSize(5000);
  window.__trace = { key: 0, loads: [], frames: [], steps: [] };
  const note = (what) => { if (window.__trace.key) window.__trace.steps.push([what, performance.now() - window.__trace.key]); };
  const internals = window.__zrk_internals__, invoke = internals.invoke;
  internals.invoke = function (command) {
    const p = invoke.apply(this, arguments);
    if (String(command).includes('read_dir')) p.then(() => note('read_dir resolved'));
    return p;
  };
  const grid = Pelmora.browser.grid, setItems = grid.setItems;
  grid.setItems = function () { note('setItems'); const r = setItems.apply(this, arguments); note('setItems done'); return r; };
  document.addEventListener('keydown', (e) => {
    if (e.key !== 'Enter' || window.__trace.key) return;
    window.__trace.key = performance.now();
    const frame = (t) => { window.__trace.frames.push(t); if (window.__trace.frames.length < 40) requestAnimationFrame(frame); };
    requestAnimationFrame(frame);
  }, true);
  new MutationObserver(() => {
    if (!window.__trace.cells && window.__trace.key && document.querySelector('#grid .cell:not(.folder)')) window.__trace.cells = performance.now();
  }).observe(document.getElementById('grid'), { subtree: true, childList: true });
  new MutationObserver((records) => {
    for (const r of records) {
      if (!r.target.dataset.loaded) continue;
      const cell = r.target.closest('.cell'), grid = document.getElementById('grid').getBoundingClientRect();
      const box = cell.getBoundingClientRect();
      window.__trace.loads.push([performance.now(), box.top < grid.bottom && box.bottom > grid.top]);
    }
  }).observe(document.getElementById('grid'), { subtree: true, attributes: true, attributeFilter: ['data-loaded'] });
  return true;
})()"""

TRACE_READ = """(() => {
  const t = window.__trace;
  const requests = performance.getEntriesByType('resource').filter((e) => e.startTime >= t.key).map((e) => ({
    what: e.name.includes('/thumbnail') ? 'thumbnail' : e.name.replace(/^https?:[/][/][^/]*/, '').slice(0, 50),
    start: e.startTime - t.key, end: e.responseEnd - t.key, bytes: e.encodedBodySize }));
  return { requests: requests, loads: t.loads.map((x) => x[0] - t.key),
           onScreen: t.loads.filter((x) => x[1]).map((x) => x[0] - t.key), frames: t.frames.map((x) => x - t.key),
           shown: Pelmora.browser.grid.cells.size, cells: t.cells - t.key, steps: t.steps, keyWall: performance.timeOrigin + t.key };
})()"""


def print_trace(t):
    print("inside the page, ms after the key press (cache filled):")
    for r in t["requests"]:
        if r["what"] != "thumbnail":
            print("  %-50s %6.1f .. %6.1f" % (r["what"], r["start"], r["end"]))
    for what, at in t["steps"]:
        print("  %-50s %6.1f" % (what, at))
    print("  the folder's cells made at %.1f" % t["cells"])
    thumbs = [r for r in t["requests"] if r["what"] == "thumbnail"]
    if thumbs:
        spans = [r["end"] - r["start"] for r in thumbs]
        print("  %d thumbnails asked: first at %.1f, last answered at %.1f; each %.1f ms (median), %.0f bytes (median)"
              % (len(thumbs), thumbs[0]["start"], max(r["end"] for r in thumbs), sorted(spans)[len(spans) // 2],
                 sorted(r["bytes"] for r in thumbs)[len(thumbs) // 2]))
        print("  asked .. answered: %s" % " ".join("%.0f..%.0f" % (r["start"], r["end"]) for r in thumbs))
    if t["loads"]:
        print("  %d <img> loaded: first at %.1f, last at %.1f" % (len(t["loads"]), t["loads"][0], t["loads"][-1]))
        if t["onScreen"]:
            print("  %d of them on screen: the last at %.1f" % (len(t["onScreen"]), t["onScreen"][-1]))
        after = [f for f in t["frames"] if f >= t["loads"][-1]]
        if after:
            print("  the frame after the last: %.1f" % after[0])
    print("  frames: %s" % " ".join("%.0f" % f for f in t["frames"][:20]))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("bindir")
    parser.add_argument("--photos", type=int, default=500)
    parser.add_argument("--first", type=int, default=20, help="photos on a first screen (the peer's work)")
    parser.add_argument("--cpus", help="run the program and the peer on these CPUs only (taskset -c)")
    parser.add_argument("--work", help="a folder for the photos, kept between runs of the script")
    parser.add_argument("--display", help="the X display to start (default: a free one)")
    parser.add_argument("--trace", type=int, metavar="PORT",
                        help="also time the cached first screen's steps inside the page (DevTools on PORT)")
    args = parser.parse_args()
    pinned = ["taskset", "-c", args.cpus] if args.cpus else []
    work = args.work or tempfile.mkdtemp(prefix="pel-grid-")
    os.makedirs(work, exist_ok=True)
    photos = make_photos(args.bindir, work, args.photos)
    home = tempfile.mkdtemp(prefix="pel-grid-home-")
    name = args.display or free_display()
    xvfb = subprocess.Popen(["Xvfb", name, "-screen", "0", "%dx%dx24" % SCREEN, "-nolisten", "tcp"],
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    wm = proc = page = None
    try:
        time.sleep(1.0)
        wm = subprocess.Popen(["openbox"], env=dict(os.environ, DISPLAY=name),
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        time.sleep(1.0)
        display = Display(name)
        print("load average: %.2f %.2f %.2f; cores: %s" % (os.getloadavg() + (args.cpus or "all",)))
        env = environment(name, home)  # nothing cached
        command = pinned + [os.path.join(args.bindir, "pelmora"), os.path.join(work, "grid")]
        if args.trace:
            proc = devtools.start(command, env, args.trace, home, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            page = devtools.Page(devtools.wait_page(args.trace, "main.w", proc))
        else:
            proc = subprocess.Popen(command, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        # The window shown and the folder listed: its one sub-folder's icon is on the screen.
        end = time.monotonic() + 120
        while display.find(FOLDER_ICON) is None and time.monotonic() < end and proc.poll() is None:
            time.sleep(0.5)
        time.sleep(2.0)
        display.click(SCREEN[0] // 2, SCREEN[1] // 2)
        display.press(XK_RIGHT)
        time.sleep(1.0)
        t0 = time.monotonic()
        display.press(XK_RETURN)
        cold = painted(display, proc, t0)
        display.press(XK_BACKSPACE)
        time.sleep(2.0)
        if page is not None:
            page.evaluate(TRACE)
        t0 = time.monotonic()
        wall = time.time()
        display.press(XK_RETURN)
        warm = painted(display, proc, t0)
        if page is not None:
            time.sleep(0.5)
            trace = page.evaluate(TRACE_READ)
            print_trace(trace)
            print("  the key reached the page %.1f ms after it was pressed" % (trace["keyWall"] - wall * 1000))
        if cold is None or warm is None:
            print("the thumbnails were not painted", file=sys.stderr)
            return 1
        out = os.path.join(work, "vips-out")
        os.makedirs(out, exist_ok=True)
        p0 = time.monotonic()
        subprocess.run(pinned + ["vipsthumbnail", "-s", "256", "-o", os.path.join(out, "%s.jpg")] + photos[:args.first],
                       check=True)
        peer = (time.monotonic() - p0) * 1000
        print("first screen of thumbnails painted, cache empty: %.0f ms" % cold)
        print("vipsthumbnail -s 256 on the %d first-screen photos: %.0f ms" % (args.first, peer))
        print("ratio ours / vipsthumbnail: %.2f" % (cold / peer))
        print("first screen painted, cache filled: %.0f ms (from the key press)" % warm)
        print("load average: %.2f %.2f %.2f" % os.getloadavg())
        return 0
    finally:
        tear_down(xvfb, wm, proc, page, (home, None if args.work else work))


if __name__ == "__main__":
    sys.exit(main())
