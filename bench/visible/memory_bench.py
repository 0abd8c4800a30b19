#!/usr/bin/env python3
"""The main window's memory with a folder of 500 photos scrolled end to end, against a folder of
5,000: the page should hold only the thumbnails on and near the screen, so the second may be at
most 1.2 times the first.

    bench/visible/memory_bench.py <bindir> [--counts 500,5000] [--cpus 2-5] [--work DIR]
                                           [--display :202] [--port 9342]

<bindir> as for grid_bench.py. Runs as root (devtools.py).

The photos are small: 640x427 JPEGs (vipsthumbnail -s 640 of grid_bench.py's 60 photo-like
6000x4000 pictures), repeated as hard links under names of their own. Their thumbnails are the
grid's usual 256-pixel ones, so the page holds what it holds for camera photos; only making the
cache is cheaper. For each count: a fresh program and data folder, `pelmora FOLDER`, the first
cell clicked, then PageDown pressed (XTest) screen after screen until the grid's end, each
screen's thumbnails waited for. The proportional set size (PSS, /proc/*/smaps_rollup) of all the
program's processes, its browser's included, is read every 20 screens and 3 s after the end.
Prints both, the ratio and what the page holds (elements, pictures, JavaScript heap).
"""
import argparse
import os
import re
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import devtools  # noqa: E402
from grid_bench import SCREEN, make_photos  # noqa: E402
from scroll_bench import IDLE, at_bottom  # noqa: E402
from visible_bench import descendants, environment, pss_kb, stop, tear_down  # noqa: E402
from walk_bench import Display  # noqa: E402

XK_PAGE_DOWN = 0xFF56
SMALL = 640


def make_small(bindir, work, count):
    """A folder of `count` small photos: WORK/small<count>/photos."""
    folder = os.path.join(work, "small%d" % count, "photos")
    wanted = [os.path.join(folder, "photo%05d.jpg" % i) for i in range(count)]
    if all(os.path.exists(p) for p in wanted):
        return folder
    made = os.path.join(work, "small")
    big = make_photos(bindir, work, 60)
    os.makedirs(made, exist_ok=True)
    if len(os.listdir(made)) < len(big):
        subprocess.run(["vipsthumbnail", "-s", str(SMALL), "-o", os.path.join(made, "%s.jpg[Q=90]")] + big, check=True)
    sources = sorted(os.path.join(made, n) for n in os.listdir(made))
    os.makedirs(folder, exist_ok=True)
    for i, path in enumerate(wanted):
        if not os.path.exists(path):
            os.link(sources[i % len(sources)], path)
    return folder


def pss_by_kind(pid):
    """PSS in KB of the program itself and of each kind of its browser's processes."""
    out = {}
    for p in descendants(pid):
        try:
            with open("/proc/%d/cmdline" % p, "rb") as f:
                line = f.read().replace(b"\0", b" ").decode(errors="replace")
            with open("/proc/%d/smaps_rollup" % p) as f:
                kb = sum(int(x.split()[1]) for x in f if x.startswith("Pss:"))
        except OSError:
            continue
        kind = re.search(r"--type=(\S+)", line)
        sub = re.search(r"--utility-sub-type=(\S+)", line)
        if kind:
            key = sub.group(1).split(".")[-1] if sub else kind.group(1)
        else:
            key = "program" if "pelmora" in line.split(" ")[0] else "browser" if "chrom" in line else "other"
        out[key] = out.get(key, 0) + kb
    return out


HOLDS = """(() => {
  const g = Pelmora.browser.grid;
  return { cells: g.cells.size, pictures: g.pictures.size, images: document.images.length,
           elements: document.getElementsByTagName('*').length,
           heap: performance.memory ? performance.memory.usedJSHeapSize : 0 };
})()"""


def scrolled(args, display, folder, count, pinned, home):
    env = environment(args.display, home)
    proc = devtools.start(pinned + [os.path.join(args.bindir, "pelmora"), folder], env, args.port, home,
                          stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    page = None
    try:
        page = devtools.Page(devtools.wait_page(args.port, "main.w", proc))
        page.wait("window.Pelmora && Pelmora.browser && Pelmora.browser.folder === %r && "
                  "Pelmora.browser.grid.items.length === %d" % (folder, count), timeout=90)
        page.evaluate(IDLE)
        time.sleep(1.0)
        box = page.evaluate("(() => { const r = document.querySelector('#grid .cell').getBoundingClientRect();"
                            " return [r.left + r.width / 2 + window.screenX + (window.outerWidth - window.innerWidth) / 2,"
                            " r.top + r.height / 2 + window.screenY + window.outerHeight - window.innerHeight]; })()")
        display.click(int(box[0]), int(box[1]))
        page.wait("Pelmora.browser.grid.focus === 0", timeout=10)
        peak = 0
        screens = 0
        t0 = time.monotonic()
        focus = 0
        while time.monotonic() - t0 < 1200:
            display.press(XK_PAGE_DOWN)
            screens += 1
            page.evaluate(IDLE)
            if screens % 20 == 0:
                peak = max(peak, pss_kb(proc.pid))
            was, focus = focus, page.evaluate("Pelmora.browser.grid.focus")
            if focus == was and at_bottom(page):
                break
        seconds = time.monotonic() - t0
        time.sleep(3.0)
        end = pss_kb(proc.pid)
        kinds = pss_by_kind(proc.pid)
        holds = page.evaluate(HOLDS)
        # What of it is garbage the page's heap has not collected yet.
        page.call("HeapProfiler.collectGarbage")
        time.sleep(2.0)
        collected = pss_by_kind(proc.pid)
        return {"kinds": kinds, "collected": collected, "end": end, "peak": max(peak, end), "screens": screens, "seconds": seconds, "holds": holds}
    finally:
        if page is not None:
            page.close()
        stop(proc)
        time.sleep(1.0)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("bindir")
    parser.add_argument("--counts", default="500,5000")
    parser.add_argument("--runs", type=int, default=2, help="rounds of the counts, one after the other")
    parser.add_argument("--cpus", help="run the program on these CPUs only (taskset -c)")
    parser.add_argument("--work", help="a folder for the photos, kept between runs of the script")
    parser.add_argument("--display", default=":202")
    parser.add_argument("--port", type=int, default=9342)
    args = parser.parse_args()
    counts = [int(c) for c in args.counts.split(",")]
    pinned = ["taskset", "-c", args.cpus] if args.cpus else []
    work = args.work or tempfile.mkdtemp(prefix="pel-memory-")
    os.makedirs(work, exist_ok=True)
    folders = [make_small(args.bindir, work, c) for c in counts]
    homes = tempfile.mkdtemp(prefix="pel-memory-home-")
    xvfb = subprocess.Popen(["Xvfb", args.display, "-screen", "0", "%dx%dx24" % SCREEN, "-nolisten", "tcp"],
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    wm = None
    try:
        time.sleep(1.0)
        wm = subprocess.Popen(["openbox"], env=dict(os.environ, DISPLAY=args.display),
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        time.sleep(1.0)
        display = Display(args.display)
        print("load average: %.2f %.2f %.2f; cores: %s" % (os.getloadavg() + (args.cpus or "all",)))
        results = {c: [] for c in counts}
        for run in range(args.runs):
            for count, folder in zip(counts, folders):
                r = scrolled(args, display, folder, count, pinned, os.path.join(homes, "%d-%d" % (count, run)))
                results[count].append(r)
                h = r["holds"]
                print("run %d, %d photos (%dx%d JPEG), scrolled end to end by PageDown (%d screens, %.0f s): PSS %.0f MB"
                      " after, %.0f MB at most; the page holds %d cells, %d pictures, %d images, %d elements,"
                      " JS heap %.1f MB; load %.2f"
                      % (run + 1, count, SMALL, SMALL * 2 // 3, r["screens"], r["seconds"], r["end"] / 1024, r["peak"] / 1024,
                         h["cells"], h["pictures"], h["images"], h["elements"], h["heap"] / 1048576, os.getloadavg()[0]))
                print("  by process: %s" % ", ".join("%s %.0f MB" % (k, v / 1024) for k, v in sorted(r["kinds"].items())))
                print("  after a collection of the page's heap: %.0f MB; %s"
                      % (sum(r["collected"].values()) / 1024,
                         ", ".join("%s %.0f MB" % (k, v / 1024) for k, v in sorted(r["collected"].items()))))
        median = {c: (statistics.median(r["end"] for r in results[c]), statistics.median(r["peak"] for r in results[c]))
                  for c in counts}
        for c in counts:
            print("%d photos, median of %d: PSS %.0f MB after the scroll, %.0f MB at most"
                  % (c, args.runs, median[c][0] / 1024, median[c][1] / 1024))
        if len(counts) == 2:
            a, b = median[counts[0]], median[counts[1]]
            print("ratio PSS %d / %d photos: %.2f after the scroll, %.2f at most (target <= 1.2)"
                  % (counts[1], counts[0], b[0] / a[0], b[1] / a[1]))
        print("load average: %.2f %.2f %.2f" % os.getloadavg())
        return 0
    finally:
        tear_down(xvfb, wm, folders=(homes, None if args.work else work))


if __name__ == "__main__":
    sys.exit(main())
