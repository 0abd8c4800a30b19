#!/usr/bin/env python3
"""The viewer at 1:1 on large pictures, on a private X server: the time from the key `1` to the
picture's own pixels painted in the middle of the window, and the program's memory meanwhile.

    bench/visible/tiles_bench.py <bindir> [--sizes 24,100,400] [--kinds jpeg,png,tiff]
                                          [--timeout 120] [--work DIR] [--display :201]

<bindir> holds pelmora (with its resource.dat) and librastcore.so, built without sanitizers (see
bench/image_endpoints/run.sh).

Makes, with vips, a square picture of a one-pixel black and white checker of each size (millions
of pixels) and kind (JPEG at quality 100 without chroma subsampling, PNG, uncompressed TIFF) in
WORK, reused when there. Per picture: starts `pelmora -view` on it with an empty data folder,
waits until the fitted picture shows (the checker, shrunk, is an even grey) and the page's own
window shows it (the picture the program shows in its place while the page is on its way, a
splash window of its own, has gone: a click or key meanwhile would keep the browser from telling
the program that its page painted the picture, and the program's picture would then stay over the
window, zoomed or not, for its full time), notes the memory of
every process of the program (proportional set sizes, its browser's included), presses `1` and
polls a small square in the middle of the window until each of its pixels is black or white (the
picture's own pixels, not a grey smear), sampling the memory at each poll. Prints per picture the
time to the sharp middle and the peak of memory above the fitted picture's.
"""
import argparse
import os
import re
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from visible_bench import SCREEN, environment, private_desktop, pss_kb, stop  # noqa: E402
from walk_bench import Display  # noqa: E402

XK_1 = 0x31
PROBE = 24  # the side of the square polled in the middle of the window


def make_picture(work, megapixels, kind):
    """A square checker of about `megapixels` million pixels: a 2 by 2 tile replicated, streamed
    into the file by vips (nothing of its size is held in memory or on the disk beside it)."""
    half = int((megapixels * 1e6) ** 0.5) // 2
    ext = {"jpeg": "jpg", "png": "png", "tiff": "tif"}[kind]
    path = os.path.join(work, "checker-%dmp.%s" % (megapixels, ext))
    if os.path.exists(path):
        return path
    tile = os.path.join(work, "tile.pgm")
    with open(tile, "wb") as f:
        f.write(b"P5 2 2 255\n\x00\xff\xff\x00")
    options = {"jpeg": "[Q=100,subsample_mode=off]", "png": "[compression=1]", "tiff": "[compression=none]"}[kind]
    subprocess.run(["vips", "replicate", tile, path + options, str(half), str(half)], check=True)
    return path


def grey_levels(raw):
    """The grey levels of the polled square's pixels (BGRX), green channel."""
    return raw[1::4]


def is_fitted(raw):
    """The checker shrunk: every pixel an even grey."""
    levels = grey_levels(raw)
    return bool(levels) and all(90 <= v <= 165 for v in levels)


def is_sharp(raw):
    """The checker's own pixels: every pixel black or white, both present."""
    levels = grey_levels(raw)
    dark = sum(1 for v in levels if v <= 40)
    light = sum(1 for v in levels if v >= 215)
    return bool(levels) and dark + light == len(levels) and dark and light


def start_picture_shows(name, pid):
    """Whether the picture the program shows at its start (first_picture.h: a splash window of its
    process's, a child of the root) is still on the screen."""
    listed = subprocess.run(["xwininfo", "-display", name, "-root", "-children"], capture_output=True,
                            text=True).stdout
    for wid in re.findall(r"^\s+(0x[0-9a-f]+) .*\(\"pelmora\" \"Pelmora\"\)", listed, re.M):
        props = subprocess.run(["xprop", "-display", name, "-id", wid, "_NET_WM_WINDOW_TYPE", "_NET_WM_PID"],
                               capture_output=True, text=True).stdout
        if "_NET_WM_WINDOW_TYPE_SPLASH" in props and re.search(r"_NET_WM_PID\(CARDINAL\) = %d\b" % pid, props):
            return True
    return False


def one(args, display, env, picture):
    proc = subprocess.Popen([os.path.join(args.bindir, "pelmora"), "-view", picture], env=env,
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    x, y = SCREEN[0] // 2 - PROBE // 2, SCREEN[1] // 2 - PROBE // 2
    try:
        end = time.monotonic() + args.timeout
        while time.monotonic() < end and proc.poll() is None and not is_fitted(display.grab(x, y, PROBE, PROBE)):
            time.sleep(0.05)
        while time.monotonic() < end and proc.poll() is None and start_picture_shows(env["DISPLAY"], proc.pid):
            time.sleep(0.05)
        if not is_fitted(display.grab(x, y, PROBE, PROBE)) or start_picture_shows(env["DISPLAY"], proc.pid):
            return None, None
        display.click(SCREEN[0] // 2, SCREEN[1] // 2)  # the keys go to the viewer's window
        time.sleep(2.0)  # the look ahead and the start's work settle
        idle = pss_kb(proc.pid)
        peak = idle
        t0 = time.monotonic()
        display.press(XK_1)
        sharp = None
        while time.monotonic() < t0 + args.timeout and proc.poll() is None:
            raw = display.grab(x, y, PROBE, PROBE)
            now = time.monotonic()
            peak = max(peak, pss_kb(proc.pid))
            if is_sharp(raw):
                sharp = now - t0
                break
            time.sleep(0.01)
        return sharp, (peak - idle) / 1024.0
    finally:
        stop(proc)
        time.sleep(1.0)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("bindir")
    parser.add_argument("--sizes", default="24,100,400")
    parser.add_argument("--kinds", default="jpeg,png,tiff")
    parser.add_argument("--timeout", type=float, default=120.0)
    parser.add_argument("--work")
    parser.add_argument("--display")
    args = parser.parse_args()
    work = args.work or tempfile.mkdtemp(prefix="pel-tiles-bench-")
    os.makedirs(work, exist_ok=True)
    sizes = [int(s) for s in args.sizes.split(",")]
    kinds = args.kinds.split(",")
    with private_desktop(args.display) as name:
        display = Display(name)
        print("%-8s %6s %14s %18s" % ("kind", "MP", "sharp middle s", "peak above MB"))
        for kind in kinds:
            for mp in sizes:
                picture = make_picture(work, mp, kind)
                home = tempfile.mkdtemp(prefix="pel-tiles-home-")
                sharp, peak = one(args, display, environment(name, home), picture)
                shown = "%.2f" % sharp if sharp is not None else "never"
                print("%-8s %6d %14s %18s" % (kind, mp, shown, "%.0f" % peak if peak is not None else "-"),
                      flush=True)
                subprocess.run(["rm", "-rf", home])


if __name__ == "__main__":
    main()
