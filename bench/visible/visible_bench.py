#!/usr/bin/env python3
"""Time to a picture painted on screen, and memory per open window, on a private X server.

    bench/visible/visible_bench.py <path to pelmora> [--runs N] [--cpus 4-7] [--size 6000x4000]
                                   [--peers chromium,eog,feh] [--profiles new,used]

Starts Xvfb and openbox on a free display. For each run, starts `pelmora -view <photo>` and, one
after the other, each peer showing the same photo: `chromium --app=file://<photo>` (with the flags
Pelmora gives its own browser where they change start-up work), `eog` and `feh --scale-down` (the
photo fitted to the window, as the viewer shows it); peers not installed are left out. It polls
screenshots of the root window until the photo's colour covers a good part of the screen: the time
from the start to that screenshot is the time to painted.
Each program starts with a new profile (nothing of an earlier start kept) and with a used one (the
same profile started and ended once before, untimed).
With a new profile, it then opens two more photos in the running program (later starts hand their
file over) and sums the proportional set size (PSS) of every process of the program, its
browser's included, with 1 and with 3 windows open, beside `chromium --app` with one.
The photo is a BMP of one colour, 1600x1200 unless --size says otherwise (the programs scale it to
their window).
"""
import argparse
import contextlib
import ctypes
import ctypes.util
import os
import shutil
import signal
import statistics
import struct
import subprocess
import sys
import tempfile
import time

COLOURS = [(30, 160, 220), (220, 90, 30), (90, 200, 60)]
SCREEN = (1280, 800)
PAINTED_PIXELS = 30000  # of the photo's colour among the pixels looked at (every other one)


def write_bmp(path, width, height, rgb):
    pad = (4 - (width * 3) % 4) % 4
    row = bytes((rgb[2], rgb[1], rgb[0])) * width + b"\0" * pad
    data = row * height
    header = b"BM" + struct.pack("<IHHI", 54 + len(data), 0, 0, 54)
    header += struct.pack("<IiiHHIIiiII", 40, width, height, 1, 24, 0, len(data), 2835, 2835, 0, 0)
    with open(path, "wb") as f:
        f.write(header + data)


class XImage(ctypes.Structure):
    _fields_ = [("width", ctypes.c_int), ("height", ctypes.c_int), ("xoffset", ctypes.c_int),
                ("format", ctypes.c_int), ("data", ctypes.POINTER(ctypes.c_ubyte)),
                ("byte_order", ctypes.c_int), ("bitmap_unit", ctypes.c_int),
                ("bitmap_bit_order", ctypes.c_int), ("bitmap_pad", ctypes.c_int),
                ("depth", ctypes.c_int), ("bytes_per_line", ctypes.c_int),
                ("bits_per_pixel", ctypes.c_int)]


class Screen:
    """Screenshots of the root window through libX11."""

    def __init__(self, display):
        self.x = ctypes.CDLL(ctypes.util.find_library("X11"))
        self.x.XOpenDisplay.restype = ctypes.c_void_p
        self.x.XOpenDisplay.argtypes = [ctypes.c_char_p]
        self.x.XDefaultRootWindow.restype = ctypes.c_ulong
        self.x.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
        self.x.XGetImage.restype = ctypes.POINTER(XImage)
        self.x.XGetImage.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_int,
                                     ctypes.c_uint, ctypes.c_uint, ctypes.c_ulong, ctypes.c_int]
        self.x.XDestroyImage = None  # a macro; the image's data is freed with XFree
        self.x.XFree.argtypes = [ctypes.c_void_p]
        self.d = self.x.XOpenDisplay(display.encode())
        if not self.d:
            raise RuntimeError("cannot open display " + display)
        self.root = self.x.XDefaultRootWindow(self.d)

    def count(self, rgb, tolerance=8):
        """Pixels (every other one) of the root window within `tolerance` of `rgb` (32-bit ZPixmap, BGRX)."""
        image = self.x.XGetImage(self.d, self.root, 0, 0, SCREEN[0], SCREEN[1], 0xFFFFFFFF, 2)
        if not image:
            return 0
        im = image.contents
        raw = ctypes.string_at(im.data, im.bytes_per_line * im.height)
        self.x.XFree(im.data)
        self.x.XFree(image)
        # Every other pixel of each row is looked at (the screenshot stays cheap: about 50 ms).
        # Per channel, 1 where the byte is close to the colour's, 0 elsewhere; a pixel counts where
        # all three are 1.
        mask = None
        for offset, value in ((0, rgb[2]), (1, rgb[1]), (2, rgb[0])):
            table = bytes(1 if abs(v - value) <= tolerance else 0 for v in range(256))
            bits = int.from_bytes(raw[offset::8].translate(table), "little")
            mask = bits if mask is None else mask & bits
        return mask.bit_count()


def free_display():
    for n in range(70, 200):
        if not os.path.exists("/tmp/.X11-unix/X%d" % n) and not os.path.exists("/tmp/.X%d-lock" % n):
            return ":%d" % n
    raise RuntimeError("no free display")


def descendants(pid):
    children = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open("/proc/%s/stat" % entry) as f:
                stat = f.read()
            parent = int(stat[stat.rfind(")") + 2:].split()[1])
            children.setdefault(parent, []).append(int(entry))
        except (OSError, ValueError, IndexError):
            pass
    out, todo = [], [pid]
    while todo:
        p = todo.pop()
        out.append(p)
        todo.extend(children.get(p, []))
    return out


def pss_kb(pid):
    total = 0
    for p in descendants(pid):
        try:
            with open("/proc/%d/smaps_rollup" % p) as f:
                for line in f:
                    if line.startswith("Pss:"):
                        total += int(line.split()[1])
        except OSError:
            pass
    return total


def wait_painted(screen, rgb, proc, timeout=60.0):
    start = time.monotonic()
    while time.monotonic() - start < timeout:
        if screen.count(rgb) >= PAINTED_PIXELS:
            return time.monotonic()
        if proc is not None and proc.poll() is not None:
            return None
        time.sleep(0.01)
    return None


def tear_down(xvfb, wm=None, proc=None, page=None, folders=()):
    """Ends what a bench started on its private server, last started first, and removes its
    folders (None in `folders` is passed over)."""
    if page is not None:
        page.close()
    if proc is not None:
        stop(proc)
    if wm is not None:
        stop(wm)
    stop(xvfb)
    for folder in folders:
        if folder:
            shutil.rmtree(folder, ignore_errors=True)


def stop(proc):
    if proc.poll() is None:
        proc.send_signal(signal.SIGTERM)
        try:
            proc.wait(15)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()



@contextlib.contextmanager
def private_desktop(display=None):
    """A private X server with a window manager on it, as a desktop session has: yields its name.
    `display`: the server's name (default: a free one)."""
    display = display or free_display()
    xvfb = subprocess.Popen(["Xvfb", display, "-screen", "0", "%dx%dx24" % SCREEN, "-nolisten", "tcp"],
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    wm = None
    try:
        time.sleep(1.0)
        wm = subprocess.Popen(["openbox"], env=dict(os.environ, DISPLAY=display),
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        time.sleep(1.0)
        yield display
    finally:
        if wm is not None:
            stop(wm)
        stop(xvfb)

def environment(display, home):
    env = dict(os.environ)
    env.pop("PELMORA_HEADLESS", None)
    env["DISPLAY"] = display
    for name in ("run", "data", "config", "cache"):
        os.makedirs(os.path.join(home, name), mode=0o700, exist_ok=True)
    env["XDG_RUNTIME_DIR"] = os.path.join(home, "run")
    env["XDG_DATA_HOME"] = os.path.join(home, "data")
    env["XDG_CONFIG_HOME"] = os.path.join(home, "config")
    env["XDG_CACHE_HOME"] = os.path.join(home, "cache")
    return env


def chromium_flags(profile):
    flags = ["--user-data-dir=" + profile, "--no-first-run", "--no-default-browser-check",
             "--disable-gpu", "--disable-background-networking", "--disable-component-update",
             "--disable-sync", "--disable-extensions", "--disable-default-apps", "--disable-breakpad"]
    if os.geteuid() == 0:
        flags += ["--no-sandbox", "--test-type"]
    return flags


def measure(name, command, env, screen, later=(), memory=True):
    """Starts `command` and times it to the first photo painted; then, when `memory`, sums the
    memory of its processes, and again after each of `later` (a command that hands the running
    program another photo, and that photo's colour) has been painted. Returns (seconds, [PSS in
    KB, ...]), or None when a photo was not painted."""
    t0 = time.monotonic()
    proc = subprocess.Popen(command, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        t1 = wait_painted(screen, COLOURS[0], proc)
        if t1 is None:
            print("%s: the photo was not painted" % name, file=sys.stderr)
            return None
        if not memory:
            return t1 - t0, []
        time.sleep(2.0)
        memory = [pss_kb(proc.pid)]
        for handing, rgb in later:
            subprocess.run(handing, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=60)
            if wait_painted(screen, rgb, proc) is None:
                print("%s: a later photo was not painted" % name, file=sys.stderr)
        if later:
            time.sleep(2.0)
            memory.append(pss_kb(proc.pid))
        return t1 - t0, memory
    finally:
        stop(proc)
        time.sleep(1.0)


def peer_command(peer, photo, home):
    if peer == "chromium":
        return ["chromium", "--app=file://" + photo] + chromium_flags(os.path.join(home, "profile"))
    if peer == "eog":
        return ["eog", photo]
    return ["feh", "--scale-down", photo]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("pelmora")
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument("--cpus", help="run every program on these CPUs only (taskset -c)")
    parser.add_argument("--size", default="1600x1200", help="the photos' size, WIDTHxHEIGHT")
    parser.add_argument("--peers", default="chromium,eog,feh", help="of chromium, eog, feh")
    parser.add_argument("--profiles", default="new,used", help="new, used or both")
    args = parser.parse_args()
    width, height = (int(v) for v in args.size.lower().split("x"))
    pinned = ["taskset", "-c", args.cpus] if args.cpus else []
    peers = [p for p in args.peers.split(",") if p]
    for p in list(peers):
        if p not in ("chromium", "eog", "feh"):
            parser.error("unknown peer %s" % p)
        if shutil.which(p) is None:
            print("%s is not installed: left out" % p, file=sys.stderr)
            peers.remove(p)
    profiles = [p for p in args.profiles.split(",") if p]
    if not profiles or any(p not in ("new", "used") for p in profiles):
        parser.error("--profiles takes new, used or new,used")
    work = tempfile.mkdtemp(prefix="pel-visible-")
    try:
        with private_desktop() as display:
            screen = Screen(display)
            photos = []
            for i, rgb in enumerate(COLOURS):
                path = os.path.join(work, "photo%d.bmp" % i)
                write_bmp(path, width, height, rgb)
                photos.append(path)

            load_before = os.getloadavg()[0]
            times = {(name, profile): [] for name in ["pelmora"] + peers for profile in profiles}
            pss1, pss3, chromium_pss = [], [], []
            for run in range(args.runs):
                for profile in profiles:
                    for name in ["pelmora"] + peers:
                        home = os.path.join(work, "%s-%s-%d" % (name, profile, run))
                        env = environment(display, home)
                        if name == "pelmora":
                            command = [args.pelmora, "-view", photos[0]]
                        else:
                            command = peer_command(name, photos[0], home)
                        if profile == "used" and measure(name, pinned + command, env, screen, memory=False) is None:
                            return 1
                        # With a new profile, Pelmora's and the browser's memory too; later starts
                        # of Pelmora hand their photo over to the running one.
                        weigh = profile == "new" and name in ("pelmora", "chromium")
                        later = []
                        if name == "pelmora":
                            later = [([args.pelmora, "-view", photo], rgb) for photo, rgb in zip(photos[1:], COLOURS[1:])]
                        got = measure(name, pinned + command, env, screen, later if weigh else (), memory=weigh)
                        if got is None:
                            return 1
                        times[(name, profile)].append(got[0])
                        if weigh and name == "pelmora":
                            pss1.append(got[1][0])
                            pss3.append(got[1][-1])
                        elif weigh:
                            chromium_pss.append(got[1][0])

            print("runs: %d (median); photo %dx%d; load average %.1f before, %.1f after; cpus %s"
                  % (args.runs, width, height, load_before, os.getloadavg()[0], args.cpus or "all"))
            for profile in profiles:
                ours = statistics.median(times[("pelmora", profile)])
                print("time to the photo painted, %s profile: pelmora %.2f s (%s)"
                      % (profile, ours, ", ".join("%.2f" % t for t in times[("pelmora", profile)])))
                for name in peers:
                    theirs = statistics.median(times[(name, profile)])
                    print("  %-9s %.2f s, ratio %.2f (%s)" % (name, theirs, ours / theirs,
                                                        ", ".join("%.2f" % t for t in times[(name, profile)])))
            if pss1:
                m1, m3 = statistics.median(pss1), statistics.median(pss3)
                line = "memory (PSS, all processes): pelmora 1 window %.0f MB, 3 windows %.0f MB (%.0f MB per window)" % (
                    m1 / 1024, m3 / 1024, m3 / 3 / 1024)
                if chromium_pss:
                    theirs = statistics.median(chromium_pss)
                    line += "; chromium --app 1 window %.0f MB, ratio %.2f" % (theirs / 1024, m1 / theirs)
                print(line)
                print("  each window after the first: %.0f MB" % ((m3 - m1) / 2 / 1024))
            return 0
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
