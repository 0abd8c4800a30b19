#!/usr/bin/env python3
"""The viewer's walk through a folder of camera-size photos, timed on a private X server from the
key press to the next photo painted.

    bench/visible/walk_bench.py <bindir> [--photos 20] [--runs 3] [--pause 1.0] [--cpus 2-7]
                                         [--work DIR] [--display :201]

<bindir> holds pelmora (with its resource.dat), librastcore.so, rastcore_bench and
image_endpoints_bench, built without sanitizers (see bench/image_endpoints/run.sh).

Makes `--photos` 6000x4000 JPEGs (rastcore_bench's photo-like pictures), each with a patch of a
colour of its own in its middle (vips). Starts Xvfb and openbox on a free display and, per run,
`pelmora -view` on the first photo with an empty data folder (no thumbnail is cached). Then, for
each later photo: waits `--pause` seconds (a person looks at a photo before the next), presses the
Right key (XTest) and polls a small part of the screen in the middle of the shown photo until the
next photo's colour covers it: the time from the key press to that poll is the step's time. The
peer is the floor: the codec making each photo's display-size picture alone (image_endpoints_bench
scaled), timed in the same run between the walks. Prints every step, the medians, the 95th
percentile, and the ratio to the floor.
"""
import argparse
import ctypes
import ctypes.util
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from visible_bench import XImage, environment, private_desktop, stop  # noqa: E402

SCREEN = (1280, 800)
PATCH = (2400, 1600)  # in the photo's middle
PROBE = (120, 80)     # the part of the screen polled, in the middle of the shown patch
XK_RIGHT = 0xFF53


def colours(count):
    out = []
    levels = (40, 120, 200)
    for r in levels:
        for g in levels:
            for b in levels:
                if not (r == g == b):
                    out.append((r, g, b))
    if count > len(out):
        raise SystemExit("at most %d photos" % len(out))
    return out[:count]


class Display:
    """Screenshots of parts of the root window and key presses, through libX11 and libXtst."""

    def __init__(self, name):
        self.x = ctypes.CDLL(ctypes.util.find_library("X11"))
        self.xtst = ctypes.CDLL(ctypes.util.find_library("Xtst"))
        self.x.XOpenDisplay.restype = ctypes.c_void_p
        self.x.XOpenDisplay.argtypes = [ctypes.c_char_p]
        self.x.XDefaultRootWindow.restype = ctypes.c_ulong
        self.x.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
        self.x.XGetImage.restype = ctypes.POINTER(XImage)
        self.x.XGetImage.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_int,
                                     ctypes.c_uint, ctypes.c_uint, ctypes.c_ulong, ctypes.c_int]
        self.x.XFree.argtypes = [ctypes.c_void_p]
        self.x.XKeysymToKeycode.argtypes = [ctypes.c_void_p, ctypes.c_ulong]
        self.x.XKeysymToKeycode.restype = ctypes.c_ubyte
        self.x.XFlush.argtypes = [ctypes.c_void_p]
        self.xtst.XTestFakeKeyEvent.argtypes = [ctypes.c_void_p, ctypes.c_uint, ctypes.c_int,
                                                ctypes.c_ulong]
        self.xtst.XTestFakeButtonEvent.argtypes = [ctypes.c_void_p, ctypes.c_uint, ctypes.c_int,
                                                   ctypes.c_ulong]
        self.xtst.XTestFakeMotionEvent.argtypes = [ctypes.c_void_p, ctypes.c_int, ctypes.c_int,
                                                   ctypes.c_int, ctypes.c_ulong]
        self.d = self.x.XOpenDisplay(name.encode())
        if not self.d:
            raise RuntimeError("cannot open display " + name)
        self.root = self.x.XDefaultRootWindow(self.d)

    def grab(self, x, y, w, h):
        """The BGRX bytes of a part of the screen."""
        image = self.x.XGetImage(self.d, self.root, x, y, w, h, 0xFFFFFFFF, 2)
        if not image:
            return b""
        im = image.contents
        raw = ctypes.string_at(im.data, im.bytes_per_line * im.height)
        self.x.XFree(im.data)
        self.x.XFree(image)
        return raw

    @staticmethod
    def matches(raw, rgb, tolerance=10):
        """Pixels of `raw` (BGRX) within `tolerance` of `rgb`."""
        mask = None
        for offset, value in ((0, rgb[2]), (1, rgb[1]), (2, rgb[0])):
            table = bytes(1 if abs(v - value) <= tolerance else 0 for v in range(256))
            bits = int.from_bytes(raw[offset::4].translate(table), "little")
            mask = bits if mask is None else mask & bits
        return mask.bit_count()

    def find(self, rgb):
        """The middle of the pixels of colour `rgb` on the whole screen, or None when fewer than a
        few thousand show."""
        raw = self.grab(0, 0, SCREEN[0], SCREEN[1])
        xs = ys = n = 0
        want = (rgb[2], rgb[1], rgb[0])
        for y in range(0, SCREEN[1], 4):
            row = y * SCREEN[0] * 4
            for x in range(0, SCREEN[0], 4):
                p = row + x * 4
                if all(abs(raw[p + c] - want[c]) <= 10 for c in range(3)):
                    xs += x
                    ys += y
                    n += 1
        if n < 200:
            return None
        return xs // n, ys // n

    def click(self, x, y):
        self.xtst.XTestFakeMotionEvent(self.d, -1, x, y, 0)
        self.xtst.XTestFakeButtonEvent(self.d, 1, 1, 0)
        self.xtst.XTestFakeButtonEvent(self.d, 1, 0, 0)
        self.x.XFlush(self.d)

    def press(self, keysym):
        code = self.x.XKeysymToKeycode(self.d, keysym)
        self.xtst.XTestFakeKeyEvent(self.d, code, 1, 0)
        self.xtst.XTestFakeKeyEvent(self.d, code, 0, 0)
        self.x.XFlush(self.d)


def make_photos(bindir, work, count):
    """`count` photos with a colour patch each; reuses those made before in `work`."""
    base = os.path.join(work, "base")
    photos = os.path.join(work, "photos")
    os.makedirs(photos, exist_ok=True)
    wanted = [os.path.join(photos, "photo%02d.jpg" % i) for i in range(count)]
    if all(os.path.exists(p) for p in wanted):
        return wanted
    os.makedirs(base, exist_ok=True)
    subprocess.run([os.path.join(bindir, "rastcore_bench"), "gen", base, str(count), "0"],
                   check=True, stdout=subprocess.DEVNULL)
    black = os.path.join(work, "black.v")
    subprocess.run(["vips", "black", black, str(PATCH[0]), str(PATCH[1]), "--bands", "3"], check=True)
    for i, (path, rgb) in enumerate(zip(wanted, colours(count))):
        patch = os.path.join(work, "patch.v")
        subprocess.run(["vips", "linear", black, patch, "1 1 1", "%d %d %d" % rgb, "--uchar"], check=True)
        subprocess.run(["vips", "insert", os.path.join(base, "img%02d.jpg" % i), patch, path + "[Q=92]",
                        str((6000 - PATCH[0]) // 2), str((4000 - PATCH[1]) // 2)], check=True)
    return wanted


def wait_colour(display, where, rgb, proc, timeout=30.0):
    """Polls the probe until most of it shows `rgb`; the time of that poll, or None."""
    x, y = where[0] - PROBE[0] // 2, where[1] - PROBE[1] // 2
    need = PROBE[0] * PROBE[1] * 8 // 10
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        raw = display.grab(x, y, PROBE[0], PROBE[1])
        now = time.monotonic()
        if raw and display.matches(raw, rgb) >= need:
            return now
        if proc.poll() is not None:
            return None
        time.sleep(0.002)
    return None


def walk(args, display, photos, env, pinned):
    """One walk: the steps' times in ms, or None when a photo was not painted."""
    cols = colours(len(photos))
    proc = subprocess.Popen(pinned + [os.path.join(args.bindir, "pelmora"), "-view", photos[0]], env=env,
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        where = None
        end = time.monotonic() + 90
        while where is None and time.monotonic() < end and proc.poll() is None:
            where = display.find(cols[0])
            if where is None:
                time.sleep(0.1)
        if where is None:
            print("the first photo was not painted", file=sys.stderr)
            return None
        display.click(where[0], where[1])  # the keys go to the viewer's window
        steps = []
        for i in range(1, len(photos)):
            time.sleep(args.pause)
            t0 = time.monotonic()
            display.press(XK_RIGHT)
            t1 = wait_colour(display, where, cols[i], proc)
            if t1 is None:
                print("photo %d was not painted" % i, file=sys.stderr)
                return None
            steps.append((t1 - t0) * 1000)
        return steps
    finally:
        stop(proc)
        time.sleep(1.0)


def floor_times(args, photos, pinned, size):
    out = subprocess.run(pinned + [os.path.join(args.bindir, "image_endpoints_bench"), "scaled",
                                   str(size[0]), str(size[1])] + photos[1:],
                         check=True, stdout=subprocess.PIPE, text=True).stdout
    return [float(line) for line in out.split()]


def p95(values):
    v = sorted(values)
    return v[min(len(v) - 1, int(round(0.95 * (len(v) - 1))))]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("bindir")
    parser.add_argument("--photos", type=int, default=20)
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument("--pause", type=float, default=1.0)
    parser.add_argument("--cpus", help="run the program and the floor on these CPUs only (taskset -c)")
    parser.add_argument("--work", help="a folder for the photos, kept between runs of the script")
    parser.add_argument("--display", help="the X display to start (default: a free one)")
    args = parser.parse_args()
    pinned = ["taskset", "-c", args.cpus] if args.cpus else []
    work = args.work or tempfile.mkdtemp(prefix="pel-walk-")
    os.makedirs(work, exist_ok=True)
    photos = make_photos(args.bindir, work, args.photos)
    homes = tempfile.mkdtemp(prefix="pel-walk-home-")
    try:
        with private_desktop(args.display) as name:
            display = Display(name)
            print("load average: %.2f %.2f %.2f; cores: %s" % (os.getloadavg() + (args.cpus or "all",)))
            ours, floor = [], []
            for run in range(args.runs):
                env = environment(name, os.path.join(homes, "run%d" % run))  # nothing cached
                steps = walk(args, display, photos, env, pinned)
                if steps is None:
                    return 1
                # The viewer's window shows the photo at about a thousand pixels wide.
                peer = floor_times(args, photos, pinned, (1024, 683))
                print("run %d: steps %s ms" % (run + 1, " ".join("%.0f" % s for s in steps)))
                print("run %d: floor %s ms" % (run + 1, " ".join("%.0f" % s for s in peer)))
                ours += steps
                floor += peer
            m, f = statistics.median(ours), statistics.median(floor)
            print("key press to the next 6000x4000 photo painted, %d steps: median %.0f ms, p95 %.0f ms"
                  % (len(ours), m, p95(ours)))
            print("floor (the display-size picture made alone), %d photos: median %.0f ms" % (len(floor), f))
            print("ratio ours / floor: %.2f" % (m / f))
            print("load average: %.2f %.2f %.2f" % os.getloadavg())
            return 0
    finally:
        shutil.rmtree(homes, ignore_errors=True)
        if not args.work:
            shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
