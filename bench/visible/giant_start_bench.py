#!/usr/bin/env python3
"""Time to the window of a start on a giant picture, beside the same start on a photo, on a private
X server.

    bench/visible/giant_start_bench.py <path to pelmora> [--runs N] [--side 16000] [--kind gif|ppm]

Makes a giant picture in a small file (a GIF of SIDE x SIDE pixels, 16000 unless told, of the four
colours of tests/rastcore/codec/giant_files.h, made by `rastcore_bench giants` beside the program)
and a 1600x1200 photo of one of those colours (a JPEG, as visible_bench.py writes it). Each run, with
a new profile:
  - a first start: `pelmora -view <file>`, timed to its window showing the file's colour (the
    start's window shows once its page painted its picture);
  - a later start: pelmora running on another photo, then `pelmora -view <file>` handed over, timed
    the same way;
for the giant picture and for the photo, alternately. The times are read from the frames the X
server reports (paint_watch, as visible_bench.py), medians printed beside the load average. The
time a giant picture takes beyond a photo's is its picture's decode (the fitted read, which
`rastcore_bench fitted` times alone): the facts it is asked for first are read from its header.
"""
import argparse
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import visible_bench as vb  # noqa: E402

# The giant files' first colour (giant_files.h, kColours[0]): a quarter of the picture.
GIANT_RGB = (200, 40, 40)
OTHER_RGB = (30, 60, 220)


def giant_file(bindir, work, side, kind):
    """The giant picture of `kind`, made by rastcore_bench beside the program."""
    bench = os.path.join(bindir, "rastcore_bench")
    if not os.access(bench, os.X_OK):
        raise SystemExit("%s is missing: build the benchmarks (-DPELMORA_BENCH=ON)" % bench)
    folder = os.path.join(work, "giants")
    os.makedirs(folder, exist_ok=True)
    subprocess.run([bench, "giants", folder, str(side)], check=True, stdout=subprocess.DEVNULL)
    name = {"gif": "interlaced.gif", "ppm": "blank.ppm"}[kind]
    return os.path.join(folder, name)


def timed_start(command, env, watch, settle=0.5):
    """Seconds from starting `command` to its picture's colour covering a good part of the screen
    (None where it never did); the command (a later start hands its file over and ends) is left
    to end by itself."""
    t0 = time.monotonic()
    proc = subprocess.Popen(command, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    timed = vb.watch_start(watch, t0, None, settle)
    try:
        proc.wait(30)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()
    return timed.painted


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("pelmora")
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument("--side", type=int, default=16000)
    parser.add_argument("--kind", default="gif", choices=("gif", "ppm"))
    args = parser.parse_args()
    pelmora = os.path.abspath(args.pelmora)
    bindir = os.path.dirname(pelmora)
    tool = vb.paint_watch_beside(pelmora)
    work = tempfile.mkdtemp(prefix="pel-giant-start-")
    try:
        giant = giant_file(bindir, work, args.side, args.kind)
        photo = vb.write_photo(os.path.join(work, "photo"), 1600, 1200, GIANT_RGB)
        other = vb.write_photo(os.path.join(work, "other"), 1600, 1200, OTHER_RGB)
        times = {(what, start): [] for what in ("giant", "photo") for start in ("first", "later")}
        load = []
        with vb.private_desktop() as display:
            for run in range(args.runs):
                load.append(os.getloadavg()[0])
                for what, path in (("giant", giant), ("photo", photo)):
                    # A first start, its window timed.
                    env = vb.environment(display, os.path.join(work, "first-%s-%d" % (what, run)))
                    watch = vb.PaintWatch(tool, display, GIANT_RGB)
                    t0 = time.monotonic()
                    proc = subprocess.Popen([pelmora, "-view", path], env=env, stdout=subprocess.DEVNULL,
                                            stderr=subprocess.DEVNULL)
                    try:
                        timed = vb.watch_start(watch, t0, proc, 0.5)
                        times[(what, "first")].append(timed.painted)
                    finally:
                        watch.close()
                        vb.stop(proc)
                        time.sleep(1.0)
                    # A later start: the program running on another photo, then this file handed over.
                    env = vb.environment(display, os.path.join(work, "later-%s-%d" % (what, run)))
                    running = subprocess.Popen([pelmora, "-view", other], env=env, stdout=subprocess.DEVNULL,
                                               stderr=subprocess.DEVNULL)
                    try:
                        screen = vb.Screen(display)
                        if vb.wait_painted(screen, OTHER_RGB, running) is None:
                            print("the running program's photo was not painted", file=sys.stderr)
                            return 1
                        time.sleep(1.0)
                        watch = vb.PaintWatch(tool, display, GIANT_RGB)
                        try:
                            times[(what, "later")].append(timed_start([pelmora, "-view", path], env, watch))
                        finally:
                            watch.close()
                    finally:
                        vb.stop(running)
                        time.sleep(1.0)
        print("runs: %d (new profiles; load average %s); giant %s %dx%d (%d bytes), photo 1600x1200 JPEG"
              % (args.runs, ", ".join("%.1f" % v for v in load), args.kind, args.side, args.side,
                 os.path.getsize(giant)))
        for start in ("first", "later"):
            line = []
            for what in ("giant", "photo"):
                values = times[(what, start)]
                shown = [v for v in values if v is not None]
                line.append("%s %s (%s)" % (what, "%.3f s" % statistics.median(shown) if shown else "never",
                                            ", ".join("%.3f" % v if v is not None else "-" for v in values)))
            print("%-5s start to its window with the picture: %s" % (start, "; ".join(line)))
        return 0
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
