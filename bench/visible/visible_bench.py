#!/usr/bin/env python3
"""Time to a photo painted on screen, and memory per open window, on a private X server.

    bench/visible/visible_bench.py <path to pelmora> [--runs N] [--cpus 4-7] [--size 6000x4000]
                                   [--format jpeg|bmp] [--peers chromium,eog,feh]
                                   [--profiles new,used]

Starts Xvfb and openbox on a free display. For each run, starts `pelmora -view <photo>` and, one
after the other, each peer showing the same photo: `chromium --app=file://<photo>` (with the flags
Pelmora gives its own browser where they change start-up work), `eog` and `feh --scale-down` (the
photo fitted to the window, as the viewer shows it); peers not installed are left out. The programs
alternate within each run, so a load on the machine falls on all of them.
The screen is watched by paint_watch (built beside the program, from bench/visible/watch/): every
change the X server reports (DAMAGE) is read back as it is reported, never sampled on a clock. The
time to painted is from the start to the first frame in which the photo's colour covers a good part
of the screen. Each program's frames until a few seconds later are looked at too: a frame that
showed something of the program without the photo ("blank on the way"), and a frame after it in
which the photo went or lay elsewhere ("moved or gone") are counted and printed.
Each program starts with a new profile (nothing of an earlier start kept) and with a used one (the
same profile started and ended once before, untimed).
With a new profile, it then opens two more photos in the running program (later starts hand their
file over) and sums the proportional set size (PSS) of every process of the program, its
browser's included, with 1 and with 3 windows open, beside `chromium --app` with one.
The photo is a JPEG (encoded by `vips`) of one colour with a little noise, 1600x1200 unless --size
says otherwise (the programs scale it to their window); --format bmp writes a BMP of one colour.
The load average is printed beside each series: repeat a series taken while it was high.
"""
import argparse
import contextlib
import ctypes
import ctypes.util
import os
import random
import select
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
WATCHED_PIXELS = 100000  # of the photo's colour on the whole screen, as paint_watch counts them


def write_photo(path, width, height, rgb, fmt="jpeg"):
    """A photo of `rgb` at `path` (".jpg" or ".bmp" is appended): a JPEG with a little noise, as
    a photo's pixels differ from their neighbours' (encoded by vips at quality 90), or a BMP of one
    colour. Returns its path."""
    if fmt == "bmp":
        write_bmp(path + ".bmp", width, height, rgb)
        return path + ".bmp"
    ppm, jpg = path + ".ppm", path + ".jpg"
    rnd = random.Random(width * height)
    noise = bytes(rnd.randrange(0, 7) for _ in range(3 * 4099))
    row = bytes((c + noise[i % len(noise)] - 3) & 0xFF for i, c in enumerate(bytes(rgb) * width))
    with open(ppm, "wb") as f:
        f.write(b"P6\n%d %d\n255\n" % (width, height))
        for y in range(height):
            k = (y * 7 % 31) * 3  # each row's noise shifted by whole pixels
            f.write(row[k:] + row[:k])
    subprocess.run(["vips", "copy", ppm, jpg + "[Q=90]"], check=True)
    os.remove(ppm)
    return jpg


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


class PaintWatch:
    """The screen's frames as the X server reports its changes (paint_watch, beside the program):
    each (moment, pixels of the colour, pixels changed, (x0, y0, x1, y1) of the colour)."""

    def __init__(self, tool, display, rgb):
        self.proc = subprocess.Popen([tool, display, "%02x%02x%02x" % tuple(rgb)], stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE)
        self.buf = b""
        line = self._line(30.0)
        if line != "ready":
            self.close()
            raise RuntimeError("paint_watch did not start")

    def _line(self, timeout):
        deadline = time.monotonic() + timeout
        while b"\n" not in self.buf:
            left = deadline - time.monotonic()
            if left <= 0:
                return None
            ready, _, _ = select.select([self.proc.stdout], [], [], left)
            if not ready:
                return None
            chunk = os.read(self.proc.stdout.fileno(), 65536)
            if not chunk:
                return None
            self.buf += chunk
        line, self.buf = self.buf.split(b"\n", 1)
        return line.decode()

    def frame(self, until):
        """The next frame before the monotonic time `until`, or None."""
        while True:
            line = self._line(max(0.0, until - time.monotonic()))
            if line is None:
                return None
            f = line.split()
            if f and f[0] == "frame":
                return float(f[1]), int(f[2]), int(f[3]), tuple(int(v) for v in f[4:8])

    def close(self):
        if self.proc.stdin:
            self.proc.stdin.close()
        try:
            self.proc.wait(10)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()


def paint_watch_beside(pelmora):
    tool = os.path.join(os.path.dirname(os.path.abspath(pelmora)), "paint_watch")
    if not os.access(tool, os.X_OK):
        raise SystemExit("%s is missing: build the benchmarks (-DPELMORA_BENCH=ON, target paint_watch)" % tool)
    return tool


class Timed:
    """One start watched: `painted` (seconds from the start, None when the photo never showed),
    `blank` (frames of the program before it without the photo), `moved` (frames after it without
    the photo where it was)."""

    def __init__(self):
        self.painted = None
        self.blank = 0
        self.moved = 0


def watch_start(watch, t0, proc, settle, timeout=60.0):
    """Reads the frames of a start made at `t0`, until `settle` seconds after its photo painted."""
    timed = Timed()
    box = None
    until = t0 + timeout
    while True:
        frame = watch.frame(until)
        if frame is None:
            break
        at, count, changed, where = frame
        if timed.painted is None:
            if count >= WATCHED_PIXELS:
                timed.painted = at - t0
                box = where
                until = at + settle
            elif changed > 0:
                timed.blank += 1
        elif count < WATCHED_PIXELS or where != box:
            timed.moved += 1
        if timed.painted is None and proc is not None and proc.poll() is not None:
            break
    return timed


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


def measure(name, command, env, watch, later=(), memory=True, settle=3.0):
    """Starts `command` and times it to the first photo painted, watching its frames until `settle`
    seconds later; then, when `memory`, sums the memory of its processes, and again after each of
    `later` (a command that hands the running program another photo, and that photo's colour) has
    been painted. Returns (Timed, [PSS in KB, ...]), or None when a photo was not painted."""
    t0 = time.monotonic()
    proc = subprocess.Popen(command, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        timed = watch_start(watch, t0, proc, settle)
        if timed.painted is None:
            print("%s: the photo was not painted" % name, file=sys.stderr)
            return None
        if not memory:
            return timed, []
        memory = [pss_kb(proc.pid)]
        if later:
            screen = Screen(env["DISPLAY"])
            for handing, rgb in later:
                subprocess.run(handing, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=60)
                if wait_painted(screen, rgb, proc) is None:
                    print("%s: a later photo was not painted" % name, file=sys.stderr)
            time.sleep(2.0)
            memory.append(pss_kb(proc.pid))
        return timed, memory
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
    parser.add_argument("--format", default="jpeg", choices=("jpeg", "bmp"), help="the photos' format")
    parser.add_argument("--peers", default="chromium,eog,feh", help="of chromium, eog, feh")
    parser.add_argument("--profiles", default="new,used", help="new, used or both")
    args = parser.parse_args()
    width, height = (int(v) for v in args.size.lower().split("x"))
    pinned = ["taskset", "-c", args.cpus] if args.cpus else []
    tool = paint_watch_beside(args.pelmora)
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
            photos = [write_photo(os.path.join(work, "photo%d" % i), width, height, rgb, args.format)
                      for i, rgb in enumerate(COLOURS)]

            names = ["pelmora"] + peers
            timed = {(name, profile): [] for name in names for profile in profiles}
            load = {profile: [] for profile in profiles}
            pss1, pss3, chromium_pss = [], [], []
            for run in range(args.runs):
                for profile in profiles:
                    load[profile].append(os.getloadavg()[0])
                    for name in names:
                        home = os.path.join(work, "%s-%s-%d" % (name, profile, run))
                        env = environment(display, home)
                        if name == "pelmora":
                            command = [args.pelmora, "-view", photos[0]]
                        else:
                            command = peer_command(name, photos[0], home)
                        watch = PaintWatch(tool, display, COLOURS[0])
                        try:
                            if profile == "used" and measure(name, pinned + command, env, watch, memory=False,
                                                             settle=0.5) is None:
                                return 1
                            # With a new profile, Pelmora's and the browser's memory too; later
                            # starts of Pelmora hand their photo over to the running one.
                            weigh = profile == "new" and name in ("pelmora", "chromium")
                            later = []
                            if name == "pelmora":
                                later = [([args.pelmora, "-view", photo], rgb) for photo, rgb in zip(photos[1:], COLOURS[1:])]
                            got = measure(name, pinned + command, env, watch, later if weigh else (), memory=weigh)
                        finally:
                            watch.close()
                        if got is None:
                            return 1
                        timed[(name, profile)].append(got[0])
                        if weigh and name == "pelmora":
                            pss1.append(got[1][0])
                            pss3.append(got[1][-1])
                        elif weigh:
                            chromium_pss.append(got[1][0])

            print("runs: %d (median, the programs alternating); photo %dx%d %s; cpus %s"
                  % (args.runs, width, height, args.format, args.cpus or "all"))
            for profile in profiles:
                ours = statistics.median(t.painted for t in timed[("pelmora", profile)])
                print("time to the photo painted, %s profile (load average %s): pelmora %.3f s (%s)"
                      % (profile, ", ".join("%.1f" % v for v in load[profile]), ours,
                         ", ".join("%.3f" % t.painted for t in timed[("pelmora", profile)])))
                for name in peers:
                    theirs = statistics.median(t.painted for t in timed[(name, profile)])
                    print("  %-9s %.3f s, ratio %.2f (%s)" % (name, theirs, ours / theirs,
                                                           ", ".join("%.3f" % t.painted for t in timed[(name, profile)])))
                for name in names:
                    runs = timed[(name, profile)]
                    print("  %-9s frames: %d blank on the way, %d with the photo moved or gone after it"
                          % (name, sum(t.blank for t in runs), sum(t.moved for t in runs)))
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
