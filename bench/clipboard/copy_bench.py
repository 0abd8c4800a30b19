#!/usr/bin/env python3
"""Ctrl+C on a camera-size photo in the viewer, timed on a private X server until another program
holds the whole picture, beside Eye of GNOME doing the same.

    bench/clipboard/copy_bench.py <bindir> [--runs 5] [--photo FILE | --noisy] [--work DIR]
                                           [--display :201] [--cpus 2-7] [--busy N]
                                           [--busy-cpus 2-7]

<bindir> holds pelmora (with its resource.dat and librastcore.so) and rastcore_bench, built in
Release without the tests (-DPELMORA_TESTS=OFF -DPELMORA_BENCH=ON).

The photo is a 6000x4000 JPEG (rastcore_bench's photo-like picture) unless --photo names one;
--noisy makes one with a camera's noise instead (vips: soft shapes with Gaussian noise of 6
levels on every channel, JPEG quality 92, some 11 MB), which deflates much worse than the
picture the generator makes. --busy N keeps N loops busy (on --busy-cpus, else on --cpus) while
the copies are timed, as a build beside the programs would; run the script itself under taskset
to keep the X server and xclip on the same cores.
Starts Xvfb and openbox on a free display, `pelmora -view` on the photo and `eog` on the same
photo (each with a data folder of its own; eog is left out when it is not installed), each in a
window of its own. Every run, for each program in turn (the first alternating): another program
(xclip) takes the clipboard with a text, the program's window is clicked, Ctrl+C is pressed
(XTest), and once the program has taken the clipboard `xclip -o -selection clipboard -t
image/png` is run (again until it returns a PNG); the time from the key press to its return is
the copy's time.
The PNG is then checked to decode whole to the photo's size, and its pixels compared with the
JPEG's as vips decodes it (the largest difference of a channel is printed: 0 for a copy that
lost nothing). Prints every run, the medians and the ratio ours / eog's.

It installs nothing: xclip and vips are needed; eog is the peer.
"""
import argparse
import ctypes
import ctypes.util
import os
import re
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "visible"))
from visible_bench import environment, private_desktop, stop  # noqa: E402

XK_CONTROL_L = 0xFFE3
XK_C = 0x0063


class Keys:
    """Clicks and key presses through libX11 and libXtst."""

    def __init__(self, name):
        self.x = ctypes.CDLL(ctypes.util.find_library("X11"))
        self.xtst = ctypes.CDLL(ctypes.util.find_library("Xtst"))
        self.x.XOpenDisplay.restype = ctypes.c_void_p
        self.x.XOpenDisplay.argtypes = [ctypes.c_char_p]
        self.x.XKeysymToKeycode.argtypes = [ctypes.c_void_p, ctypes.c_ulong]
        self.x.XKeysymToKeycode.restype = ctypes.c_ubyte
        self.x.XFlush.argtypes = [ctypes.c_void_p]
        self.x.XSync.argtypes = [ctypes.c_void_p, ctypes.c_int]
        self.xtst.XTestFakeKeyEvent.argtypes = [ctypes.c_void_p, ctypes.c_uint, ctypes.c_int,
                                                ctypes.c_ulong]
        self.xtst.XTestFakeButtonEvent.argtypes = [ctypes.c_void_p, ctypes.c_uint, ctypes.c_int,
                                                   ctypes.c_ulong]
        self.xtst.XTestFakeMotionEvent.argtypes = [ctypes.c_void_p, ctypes.c_int, ctypes.c_int,
                                                   ctypes.c_int, ctypes.c_ulong]
        self.x.XMoveResizeWindow.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int,
                                             ctypes.c_int, ctypes.c_uint, ctypes.c_uint]
        self.x.XInternAtom.restype = ctypes.c_ulong
        self.x.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
        self.x.XGetSelectionOwner.restype = ctypes.c_ulong
        self.x.XGetSelectionOwner.argtypes = [ctypes.c_void_p, ctypes.c_ulong]
        # A window that goes while it is placed is no reason to end (Xlib's default handler exits).
        handler = ctypes.CFUNCTYPE(ctypes.c_int, ctypes.c_void_p, ctypes.c_void_p)
        self.tolerate = handler(lambda display, event: 0)
        self.x.XSetErrorHandler.argtypes = [handler]
        self.x.XSetErrorHandler(self.tolerate)
        self.d = self.x.XOpenDisplay(name.encode())
        if not self.d:
            raise RuntimeError("cannot open display " + name)
        self.clipboard = self.x.XInternAtom(self.d, b"CLIPBOARD", 0)

    def place(self, window, x, y, w, h):
        """Asks the window manager to put the window there."""
        self.x.XMoveResizeWindow(self.d, window, x, y, w, h)
        self.x.XSync(self.d, 0)

    def owner(self):
        """The window that owns the clipboard (0: none)."""
        return self.x.XGetSelectionOwner(self.d, self.clipboard)

    def click(self, x, y):
        self.xtst.XTestFakeMotionEvent(self.d, -1, x, y, 0)
        self.xtst.XTestFakeButtonEvent(self.d, 1, 1, 0)
        self.xtst.XTestFakeButtonEvent(self.d, 1, 0, 0)
        self.x.XSync(self.d, 0)

    def ctrl_c(self):
        ctrl = self.x.XKeysymToKeycode(self.d, XK_CONTROL_L)
        c = self.x.XKeysymToKeycode(self.d, XK_C)
        self.xtst.XTestFakeKeyEvent(self.d, ctrl, 1, 0)
        self.xtst.XTestFakeKeyEvent(self.d, c, 1, 0)
        self.xtst.XTestFakeKeyEvent(self.d, c, 0, 0)
        self.xtst.XTestFakeKeyEvent(self.d, ctrl, 0, 0)
        self.x.XSync(self.d, 0)


def window_named(display, pattern, timeout=90.0):
    """The largest window whose name matches `pattern`: (id, x, y, w, h), or None."""
    end = time.monotonic() + timeout
    place = re.compile(r"(\d+)x(\d+)[-+]+\d+[-+]+\d+\s+\+(-?\d+)\+(-?\d+)\s*$")
    while time.monotonic() < end:
        tree = subprocess.run(["xwininfo", "-root", "-tree"], env=dict(os.environ, DISPLAY=display),
                              stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True).stdout
        best = None
        for line in tree.splitlines():
            if not re.search(pattern, line):
                continue
            m = place.search(line)
            if not m:
                continue
            w, h, x, y = (int(v) for v in m.groups())
            if w > 200 and h > 200 and (best is None or w * h > best[0]):
                best = (w * h, (int(line.split()[0], 16), x, y, w, h))
        if best:
            return best[1]
        time.sleep(0.2)
    return None


def take_clipboard(display, work):
    """Another program (xclip, which stays to serve it) takes the clipboard with a text."""
    path = os.path.join(work, "other.txt")
    with open(path, "w") as f:
        f.write("someone else's copy")
    # Offered as text alone: xclip answers every target with its bytes unless it is given one.
    subprocess.run(["xclip", "-selection", "clipboard", "-t", "UTF8_STRING", "-i", path],
                   env=dict(os.environ, DISPLAY=display),
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=True)
    time.sleep(0.3)


def copy_once(display, keys, where, out, timeout=120.0):
    """Ctrl+C in the window at `where`; seconds from the key press to xclip's whole PNG."""
    env = dict(os.environ, DISPLAY=display)
    keys.click(*where)
    time.sleep(0.5)
    before = keys.owner()
    t0 = time.monotonic()
    keys.ctrl_c()
    # The text's owner answers any target with its text: asked only once the program has taken
    # the clipboard (a look at its owner costs a round trip, xclip a process).
    while keys.owner() == before:
        if time.monotonic() - t0 > timeout:
            return None
        time.sleep(0.001)
    while time.monotonic() - t0 < timeout:
        with open(out, "wb") as f:
            done = subprocess.run(["xclip", "-o", "-selection", "clipboard", "-t", "image/png"],
                                  env=env, stdout=f, stderr=subprocess.DEVNULL)
        if done.returncode == 0:
            with open(out, "rb") as f:
                if f.read(8) == b"\x89PNG\r\n\x1a\n":
                    return time.monotonic() - t0
        time.sleep(0.005)
    return None


def decodes_to(path, size):
    """Whether the PNG decodes whole to `size` (width, height)."""
    head = subprocess.run(["vipsheader", "-f", "width", path], stdout=subprocess.PIPE, text=True)
    high = subprocess.run(["vipsheader", "-f", "height", path], stdout=subprocess.PIPE, text=True)
    if head.returncode != 0 or (int(head.stdout), int(high.stdout)) != size:
        return False
    # Every row read: a PNG cut short fails here.
    return subprocess.run(["vips", "avg", path], stdout=subprocess.DEVNULL,
                          stderr=subprocess.DEVNULL).returncode == 0


def noisy_photo(path):
    """A 6000x4000 JPEG (quality 92) of soft shapes under a camera's noise, made with vips."""
    folder = os.path.dirname(path)
    parts = []
    for i in (1, 2, 3):
        shape, soft, noise, band = (os.path.join(folder, "%s%d.v" % (n, i))
                                    for n in ("perlin", "soft", "noise", "band"))
        subprocess.run(["vips", "perlin", shape, "6000", "4000", "--cell-size", str(300 + 97 * i),
                        "--seed", str(i)], check=True)
        subprocess.run(["vips", "linear", shape, soft, "180", str(110 + 10 * i)], check=True)
        subprocess.run(["vips", "gaussnoise", noise, "6000", "4000", "--sigma", "6", "--mean", "0",
                        "--seed", str(10 + i)], check=True)
        subprocess.run(["vips", "add", soft, noise, band], check=True)
        parts.append(band)
        for done in (shape, soft, noise):
            os.remove(done)
    joined, cast = os.path.join(folder, "rgb.v"), os.path.join(folder, "cast.v")
    subprocess.run(["vips", "bandjoin", " ".join(parts), joined], check=True)
    subprocess.run(["vips", "cast", joined, cast, "uchar"], check=True)
    subprocess.run(["vips", "jpegsave", cast, path, "--Q", "92"], check=True)
    for done in parts + [joined, cast]:
        os.remove(done)


def largest_difference(png, photo, work):
    """The largest difference of a channel between the PNG's pixels and the photo's (vips)."""
    colour, difference = os.path.join(work, "colour.v"), os.path.join(work, "difference.v")
    try:
        subprocess.run(["vips", "extract_band", png, colour, "0", "--n", "3"], check=True)
        subprocess.run(["vips", "subtract", colour, photo, difference], check=True)
        low = float(subprocess.run(["vips", "min", difference], stdout=subprocess.PIPE, text=True,
                                   check=True).stdout)
        high = float(subprocess.run(["vips", "max", difference], stdout=subprocess.PIPE, text=True,
                                    check=True).stdout)
        return max(abs(low), abs(high))
    finally:
        for path in (colour, difference):
            if os.path.exists(path):
                os.remove(path)


def busy_loops(count, cpus):
    """`count` processes that keep a core busy each (on `cpus` when given)."""
    pinned = ["taskset", "-c", cpus] if cpus else []
    return [subprocess.Popen(pinned + [sys.executable, "-c", "while True: pass"])
            for _ in range(count)]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("bindir")
    parser.add_argument("--runs", type=int, default=5)
    parser.add_argument("--photo", help="a JPEG to copy (default: a 6000x4000 photo made here)")
    parser.add_argument("--noisy", action="store_true",
                        help="make the photo with a camera's noise (vips) instead")
    parser.add_argument("--work", help="a folder for the photo, kept between runs of the script")
    parser.add_argument("--display", help="the X display to start (default: a free one)")
    parser.add_argument("--cpus", help="run the programs on these CPUs only (taskset -c)")
    parser.add_argument("--busy", type=int, default=0,
                        help="loops kept busy while the copies are timed")
    parser.add_argument("--busy-cpus", help="the CPUs of the busy loops (default: --cpus)")
    args = parser.parse_args()
    for tool in ("xclip", "vips", "vipsheader", "xwininfo"):
        if not shutil.which(tool):
            raise SystemExit(tool + " is needed")
    pinned = ["taskset", "-c", args.cpus] if args.cpus else []
    work = args.work or tempfile.mkdtemp(prefix="pel-copy-")
    os.makedirs(work, exist_ok=True)
    photo = args.photo
    if not photo and args.noisy:
        photo = os.path.join(work, "noisy", "noisy.jpg")
        if not os.path.exists(photo):
            os.makedirs(os.path.dirname(photo), exist_ok=True)
            noisy_photo(photo)
    if not photo:
        photo = os.path.join(work, "photo", "img00.jpg")
        if not os.path.exists(photo):
            os.makedirs(os.path.dirname(photo), exist_ok=True)
            subprocess.run([os.path.join(args.bindir, "rastcore_bench"), "gen", os.path.dirname(photo), "1", "0"],
                           check=True, stdout=subprocess.DEVNULL)
    size = tuple(int(subprocess.run(["vipsheader", "-f", field, photo], stdout=subprocess.PIPE,
                                    text=True, check=True).stdout) for field in ("width", "height"))
    name = os.path.basename(photo)
    homes = tempfile.mkdtemp(prefix="pel-copy-home-")
    try:
        with private_desktop(args.display) as display:
            started = []
            try:
                return measure(args, display, photo, size, work, homes, pinned, started)
            finally:
                for proc in reversed(started):
                    stop(proc)
    finally:
        shutil.rmtree(homes, ignore_errors=True)
        if not args.work:
            shutil.rmtree(work, ignore_errors=True)


def measure(args, display, photo, size, work, homes, pinned, started):
    """Starts the programs (into `started`) and times their copies; the exit status."""
    keys = Keys(display)
    name = os.path.basename(photo)
    windows = {}
    started.append(subprocess.Popen(pinned + [os.path.join(args.bindir, "pelmora"), "-view", photo],
                                    env=environment(display, os.path.join(homes, "pelmora")),
                                    stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
    windows["pelmora"] = window_named(display, re.escape('"%s - Pelmora"' % name))  # shown
    if shutil.which("eog"):
        started.append(subprocess.Popen(pinned + ["eog", "--new-instance", photo],
                                        env=environment(display, os.path.join(homes, "eog")),
                                        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
        windows["eog"] = window_named(display, re.escape('"%s"' % name))
    else:
        print("eog is not installed: left out")
    for program, window in windows.items():
        if window is None:
            print("no window of %s" % program, file=sys.stderr)
            return 1
    # Side by side, each clicked in its own middle (they would overlap where they open), once the
    # window manager has taken them in (and the program's picture of its start has given way to
    # its page's window).
    time.sleep(5.0)
    titles = {"pelmora": '"%s - Pelmora"' % name, "eog": '"%s"' % name}
    programs = {}
    for i, program in enumerate(windows):
        window = window_named(display, re.escape(titles[program]))
        if window is None:
            print("no window of %s" % program, file=sys.stderr)
            return 1
        for _ in range(20):
            keys.place(window[0], 640 * i + 20, 40, 600, 700)
            time.sleep(0.5)
            now = window_named(display, "^ *0x%x " % window[0], timeout=5.0)
            if now and now[1] < 640 * (i + 1) and now[1] + now[3] <= 640 * (i + 1) + 20:
                break
        else:
            print("%s's window could not be placed" % program, file=sys.stderr)
            return 1
        programs[program] = (640 * i + 320, 420)
    time.sleep(5.0)  # each shows its photo
    # The photo as vips decodes it, to compare each copy with.
    decoded = os.path.join(work, "photo.v")
    subprocess.run(["vips", "jpegload", photo, decoded], check=True)
    busy = busy_loops(args.busy, args.busy_cpus or args.cpus)
    try:
        return copies(args, display, keys, programs, photo, size, work, decoded, busy)
    finally:
        for proc in busy:
            proc.kill()
            proc.wait()
        os.remove(decoded)


def copies(args, display, keys, programs, photo, size, work, decoded, busy):
    """Times the programs' copies in turn; the exit status."""
    if busy:
        time.sleep(2.0)  # the loops take their cores
        print("%d busy loops on CPUs %s" % (len(busy), args.busy_cpus or args.cpus or "any"))
    print("load average: %.2f %.2f %.2f; %dx%d %s" % (os.getloadavg() + size + (photo,)))
    order = list(programs)
    times = {p: [] for p in order}
    owners = {}  # the window each program owns the clipboard by
    out = os.path.join(work, "pasted.png")
    for run in range(args.runs):
        turn = order if run % 2 == 0 else order[::-1]
        for program in turn:
            take_clipboard(display, work)
            seconds = copy_once(display, keys, programs[program], out)
            if seconds is None:
                print("run %d: %s gave no picture" % (run + 1, program), file=sys.stderr)
                return 1
            owner = keys.owner()
            if owner in owners.values() and owners.get(program) != owner:
                print("run %d: the copy was not %s's" % (run + 1, program), file=sys.stderr)
                return 1
            owners[program] = owner
            if not decodes_to(out, size):
                print("run %d: %s gave a picture that is not the whole photo" % (run + 1, program),
                      file=sys.stderr)
                return 1
            times[program].append(seconds)
            print("run %d: %-7s %.0f ms (%.1f MB, largest difference %g)" % (
                run + 1, program, seconds * 1000, os.path.getsize(out) / 1e6,
                largest_difference(out, decoded, work)))
    medians = {p: statistics.median(t) for p, t in times.items()}
    for p in order:
        print("median %-7s %.0f ms over %d runs" % (p, medians[p] * 1000, len(times[p])))
    if "eog" in medians:
        print("ratio pelmora / eog: %.2f" % (medians["pelmora"] / medians["eog"]))
    print("load average: %.2f %.2f %.2f" % os.getloadavg())
    return 0

if __name__ == "__main__":
    sys.exit(main())
