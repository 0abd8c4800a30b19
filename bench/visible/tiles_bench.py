#!/usr/bin/env python3
"""The viewer's zoom on large pictures, on a private X server: from the fitted picture, the key `1`
and then the zoom steps to 0.8, 0.5 and 0.25 of 1:1; for each, the time until the whole view is
sharp, and the peak memory of the program's own processes above the fitted view.

    bench/visible/tiles_bench.py <bindir> [<bindir>...] [--size 400] [--kinds jpeg,png,tiff]
                                 [--steps 0.8,0.5,0.25] [--runs 3] [--timeout 120] [--work DIR]
                                 [--display :201] [--port 9343]

Each <bindir> holds pelmora (with its resource.dat) and librastcore.so, built without sanitizers
(a build before a change and one after it, say): their runs alternate, so that a load on the
machine falls on each alike. Runs as root (devtools.py).

Makes, with vips, a square picture of about --size million pixels (400: 20000 by 20000) of black
and white squares of 8 pixels, of each kind: JPEG at quality 100 without chroma subsampling, PNG,
uncompressed TIFF, and, where asked for, `ipng`, a 1-bit interlaced PNG; each in a folder of its
own (no neighbour for the viewer to read ahead), in WORK, reused when there. Per picture and build:
starts `pelmora -view` on it with an empty data folder (its browser listening for DevTools), waits
until the page shows the fitted picture in its own window (the picture the program shows in its
place at the start, a splash window of its own, has gone), and notes the memory of the program's own processes (bench/visible/own_memory.py: the
program and its codec workers, never its browser). Then presses `1` and makes one step from 1:1
(a start of its own for each step, so that no step finds the tiles another made; with
--one-start, all the steps in one start, `1` again between them, untimed, and with --again each
step once more after them all, to a scale seen before): `-` for 0.8,
the wheel over the middle of the stage for 0.5 and 0.25 (the keys and the wheel given through
DevTools, the wheel's notches those the step takes). After each it polls a grid of small squares over the stage until
every one is sharp: most of its pixels black or white, both present (the picture's own
pixels at a scale that still shows its squares, not a grey smear). Prints per picture and step
the time to the sharp view, and beside it the time until the page says that the step's own tiles
have all come (its `data-tiles`: a view may be sharp before, from the tiles of another scale
standing in), and the peak of memory above the fitted view; then the medians.
"""
import argparse
import json
import math
import os
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import devtools  # noqa: E402
from own_memory import OwnMemory  # noqa: E402
from visible_bench import SCREEN, environment, private_desktop, stop  # noqa: E402
from walk_bench import Display  # noqa: E402

PROBE = 32     # the side of each square polled
SQUARE = 8     # the side of the picture's squares
KINDS = {
    "jpeg": ("jpg", "[Q=100,subsample_mode=off]"),
    "png": ("png", "[compression=1]"),
    "tiff": ("tif", "[compression=none]"),
    "ipng": ("png", "[compression=1,interlace,bitdepth=1]"),
}


def make_picture(work, megapixels, kind):
    """A square picture of black and white squares of about `megapixels` million pixels, in a folder
    of its own: a tile of four squares replicated, streamed into the file by vips (nothing of its
    size is held in memory or on the disk beside it)."""
    repeat = int((megapixels * 1e6) ** 0.5) // (2 * SQUARE)
    ext, options = KINDS[kind]
    folder = os.path.join(work, "%s-%dmp" % (kind, megapixels))
    os.makedirs(folder, exist_ok=True)
    path = os.path.join(folder, "squares.%s" % ext)
    if os.path.exists(path):
        return path
    side = 2 * SQUARE
    tile = os.path.join(work, "tile.pgm")
    with open(tile, "wb") as f:
        f.write(b"P5 %d %d 255\n" % (side, side))
        f.write(bytes(0 if (x // SQUARE) == (y // SQUARE) else 255 for y in range(side) for x in range(side)))
    subprocess.run(["vips", "replicate", tile, path + options, str(repeat), str(repeat)], check=True)
    return path


def levels(raw):
    """The grey levels of a part of the screen (BGRX), green channel."""
    return raw[1::4]


def is_sharp(raw, scale):
    """The picture's own squares at `scale`: most pixels black or white, and as many changes from
    one to the other along a row as squares of their size at that scale make (a picture enlarged
    from one made smaller shows a grey smear, or, where it was made from every eighth pixel, as an
    interlaced PNG's first pass holds, squares of another size)."""
    v = levels(raw)
    if len(v) < PROBE * PROBE:
        return False
    dark = sum(1 for x in v if x <= 40)
    light = sum(1 for x in v if x >= 215)
    if not dark or not light or dark + light < 0.6 * len(v):
        return False
    changes = 0
    for row in range(PROBE):
        last = None
        for x in v[row * PROBE:(row + 1) * PROBE]:
            now = 0 if x <= 40 else 1 if x >= 215 else None
            if now is not None:
                changes += last is not None and now != last
                last = now
    expected = PROBE / (SQUARE * scale)
    return 0.6 * expected <= changes / PROBE <= 1.5 * expected


def start_picture_shows(name, pid):
    """Whether the picture the program shows at its start (first_picture.h: a splash window of its
    process's) is still on the screen."""
    listed = subprocess.run(["xwininfo", "-display", name, "-root", "-children"], capture_output=True,
                            text=True).stdout
    for line in listed.splitlines():
        if '("pelmora" "Pelmora")' not in line:
            continue
        wid = line.split()[0]
        props = subprocess.run(["xprop", "-display", name, "-id", wid, "_NET_WM_WINDOW_TYPE", "_NET_WM_PID"],
                               capture_output=True, text=True).stdout
        if "_NET_WM_WINDOW_TYPE_SPLASH" in props and ("_NET_WM_PID(CARDINAL) = %d" % pid) in props:
            return True
    return False


def fitted_shown(page):
    """Whether the page shows its fitted picture."""
    return page.evaluate("!!document.body && document.body.dataset.state === 'loaded'") is True


STAGE = """(() => { const r = document.getElementById('stage').getBoundingClientRect();
  return JSON.stringify({ left: r.left, top: r.top, width: r.width, height: r.height,
    screenX: window.screenX, screenY: window.screenY, chrome: window.outerHeight - window.innerHeight }); })()"""


def probes(stage):
    """The squares polled: a grid over the stage on the screen, away from its edges and from the
    corner where the page's sign shows while something is coming."""
    s = json.loads(stage)
    left = s["screenX"] + s["left"]
    top = s["screenY"] + s["chrome"] + s["top"]
    out = []
    for j in range(3):
        for i in range(4):
            x = int(left + 40 + (s["width"] - 80 - PROBE) * i / 3)
            y = int(top + 40 + (s["height"] - 80 - PROBE) * j / 2)
            if i == 3 and j == 0:
                y += 40  # below the sign
            out.append((max(0, min(SCREEN[0] - PROBE, x)), max(0, min(SCREEN[1] - PROBE, y))))
    return out


def wait_sharp(display, page, spots, proc, timeout, scale):
    """Seconds until every spot is sharp on the screen, and until the page says that the view's own
    tiles have all come; None for one that did not within `timeout`."""
    t0 = time.monotonic()
    left = list(spots)
    sharp = own = None
    # The page's word is taken once it has said that the step's tiles are coming (before that it may
    # still speak of the scale before).
    coming = False
    while time.monotonic() < t0 + timeout and proc.poll() is None and (sharp is None or own is None):
        if own is None:
            # (Half a second on, past the zoom's rest, "complete" speaks of the step in any case.)
            said = page.evaluate("document.body.dataset.tiles")
            now = time.monotonic() - t0
            if said == "complete" and (coming or now > 0.5):
                own = now
            coming = coming or said != "complete"
        if sharp is None:
            left = [p for p in left if not is_sharp(display.grab(p[0], p[1], PROBE, PROBE), scale)]
            if not left:
                # Sharp all at once: looked at again, no spot went back to grey meanwhile.
                if all(is_sharp(display.grab(p[0], p[1], PROBE, PROBE), scale) for p in spots):
                    sharp = time.monotonic() - t0
                else:
                    left = list(spots)
        time.sleep(0.01)
    return sharp, own


def press(page, key):
    """A key pressed on the page (given through DevTools: the page's window need not have the focus)."""
    for kind in ("keyDown", "keyUp"):
        page.call("Input.dispatchKeyEvent", type=kind, key=key, text=key if kind == "keyDown" else "",
                  code="Digit1" if key == "1" else "Minus", windowsVirtualKeyCode=ord(key) if key == "1" else 189)


def wheel_to(page, stage_json, target):
    """Turns the wheel over the middle of the stage by the notches from the scale now to `target`
    (the viewer zooms 1.25 times a notch of 100)."""
    s = json.loads(stage_json)
    scale = float(page.evaluate("Number(document.body.dataset.scale)"))
    notches = math.log(scale / target) / math.log(1.25)
    # At most four notches an event, as the viewer takes them.
    events = max(1, math.ceil(abs(notches) / 4))
    for _ in range(events):
        page.call("Input.dispatchMouseEvent", type="mouseWheel", x=s["left"] + s["width"] / 2,
                  y=s["top"] + s["height"] / 2, deltaX=0, deltaY=notches * 100 / events)


def one(args, display, env, bindir, picture, home, steps):
    """One start of the program on `picture`, `1` and then each zoom step of `steps` from 1:1 (`1`
    again between them, untimed): {"1": times, step: times, ...} (wait_sharp's), and the peak of the
    program's own processes above the fitted view in MB."""
    proc = devtools.start([os.path.join(bindir, "pelmora"), "-view", picture], env, args.port, home,
                          stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    page = None
    try:
        page = devtools.Page(devtools.wait_page(args.port, "viewer.w", proc, timeout=args.timeout))
        end = time.monotonic() + args.timeout
        while time.monotonic() < end and proc.poll() is None and not fitted_shown(page):
            time.sleep(0.05)
        while time.monotonic() < end and proc.poll() is None and start_picture_shows(env["DISPLAY"], proc.pid):
            time.sleep(0.05)
        if not fitted_shown(page) or start_picture_shows(env["DISPLAY"], proc.pid):
            return {}, None
        time.sleep(2.0)  # the window shows what its page painted, and the start's work settles
        stage = page.evaluate(STAGE)
        spots = probes(stage)
        fitted = OwnMemory([bindir])
        fitted.sample()
        idle = fitted.peak[os.path.realpath(bindir)]["pss"]
        memory = OwnMemory([bindir], every=0.05).start()
        times = {}
        try:
            press(page, "1")
            times["1"] = wait_sharp(display, page, spots, proc, args.timeout, 1)
            for name in steps:
                step = float(str(name).split()[-1])
                if abs(float(page.evaluate("Number(document.body.dataset.scale)")) - 1) > 1e-6:
                    press(page, "1")
                    wait_sharp(display, page, spots, proc, args.timeout, 1)
                if step == 0.8:
                    press(page, "-")
                else:
                    wheel_to(page, stage, step)
                times[name] = wait_sharp(display, page, spots, proc, args.timeout, step)
                reached = float(page.evaluate("Number(document.body.dataset.scale)"))
                if abs(reached - step) > 1e-3:
                    print("  (the step to %g reached %g)" % (step, reached), flush=True)
        finally:
            peak = memory.stop()[os.path.realpath(bindir)]["pss"]
        return times, (peak - idle) / 1024.0
    finally:
        if page is not None:
            page.close()
        stop(proc)
        time.sleep(1.0)


def shown(t):
    return "%.2f" % t if t is not None else "never"


def pair(times, n):
    """The step's two times as "sharp/own"."""
    sharp, own = times.get(n, (None, None))
    return "%s/%s" % (shown(sharp), shown(own))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("bindirs", nargs="+")
    parser.add_argument("--size", type=int, default=400, help="millions of pixels")
    parser.add_argument("--kinds", default="jpeg,png,tiff")
    parser.add_argument("--steps", default="0.8,0.5,0.25")
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument("--one-start", action="store_true",
                        help="all the steps in one start, each from 1:1 (a step then finds the tiles of those before)")
    parser.add_argument("--again", action="store_true",
                        help="with --one-start, each step once more after all of them (a scale seen before)")
    parser.add_argument("--timeout", type=float, default=120.0)
    parser.add_argument("--work")
    parser.add_argument("--display")
    parser.add_argument("--port", type=int, default=9343)
    args = parser.parse_args()
    work = args.work or tempfile.mkdtemp(prefix="pel-tiles-bench-")
    os.makedirs(work, exist_ok=True)
    kinds = args.kinds.split(",")
    steps = [float(s) for s in args.steps.split(",")]
    names = ["1"] + steps + (["again %g" % step for step in steps] if args.one_start and args.again else [])
    pictures = {kind: make_picture(work, args.size, kind) for kind in kinds}
    results = {(b, k): {"times": {n: [] for n in names}, "peak": []} for b in args.bindirs for k in kinds}
    with private_desktop(args.display) as name:
        display = Display(name)
        print("load average: %.2f %.2f %.2f" % os.getloadavg(), flush=True)
        print("seconds from the key or the wheel: to the view sharp on the screen / to the page's own tiles of the"
              " step all come")
        print("%-32s %-5s %4s %13s %s %10s" % ("build", "kind", "run", "to 1", "then from 1:1 to", "peak MB"))
        # Each step in a start of its own, or all of them in one (and, asked for, all again).
        starts = [steps + (["again %g" % step for step in steps] if args.again else [])] if args.one_start \
            else [[step] for step in steps]
        for run in range(args.runs):
            for kind in kinds:
                for started in starts:
                    for bindir in args.bindirs:
                        home = tempfile.mkdtemp(prefix="pel-tiles-home-")
                        times, peak = one(args, display, environment(name, home), bindir, pictures[kind], home,
                                          started)
                        r = results[(bindir, kind)]
                        r["times"]["1"].append(times.get("1", (None, None)))
                        for step in started:
                            r["times"][step].append(times.get(step, (None, None)))
                        if peak is not None:
                            r["peak"].append(peak)
                        print("%-32s %-5s %4d %13s %s %10s   load %.1f"
                              % (bindir[-32:], kind, run + 1, pair(times, "1"),
                                 " ".join("%5s %-11s" % (step, pair(times, step)) for step in started),
                                 "%.0f" % peak if peak is not None else "-", os.getloadavg()[0]), flush=True)
                        subprocess.run(["rm", "-rf", home])
        print("\nmedians of %d runs (a time that never came counts as %g s); peak: the program's own processes"
              " above the fitted view, the most of any start" % (args.runs, args.timeout))
        print("%-32s %-5s %s %10s" % ("build", "kind", " ".join("%13s" % ("to " + str(n)) for n in names), "peak MB"))
        for kind in kinds:
            for bindir in args.bindirs:
                r = results[(bindir, kind)]
                med = []
                for n in names:
                    sharp = statistics.median(args.timeout if t[0] is None else t[0] for t in r["times"][n])
                    own = statistics.median(args.timeout if t[1] is None else t[1] for t in r["times"][n])
                    med.append("%.2f/%.2f" % (sharp, own))
                print("%-32s %-5s %s %10s" % (bindir[-32:], kind, " ".join("%13s" % m for m in med),
                                             "%.0f" % max(r["peak"]) if r["peak"] else "-"))
        print("load average: %.2f %.2f %.2f" % os.getloadavg())
    return 0


if __name__ == "__main__":
    sys.exit(main())
