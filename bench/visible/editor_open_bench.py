#!/usr/bin/env python3
"""The editor started on a large TIFF and a large WebP, timed on a private X server from the start
to the picture painted, with the peak memory of the program's own processes meanwhile.

    bench/visible/editor_open_bench.py <pelmora> [<another pelmora>...] [--runs 5] [--cpus 4-7]
                                       [--size 6000x4000] [--formats tiff,webp] [--settle 2]

<pelmora> is the program in a build without sanitizers, with its resource.dat, librastcore.so
(and what the codec library brings beside it) and paint_watch (bench/visible/watch/) beside it.
Several programs (a build before and after a change) are compared within the same runs.

Makes a photo of one colour with a little noise (visible_bench.py's, WIDTHxHEIGHT, 6000x4000
unless told) and writes it with vips as an uncompressed TIFF and a WebP (quality 90); a JPEG and
a PNG may be asked for too (--formats). For each run, format and program: `pelmora -edit <file>`
with an empty data folder, the screen watched by paint_watch (every change the X server reports);
the time is from the start to the first frame in which the photo's colour covers a good part of the
screen. From the start until `--settle` seconds after that frame, the proportional set sizes (PSS)
and resident sizes (RSS) of the program's own processes (the program and its codec workers, not
its browser; own_memory.py) are summed every 0.1 s: the peak of each, the sum at the end (the
editor at rest with the picture open) and the most codec workers seen at once are printed. Then
the medians per format and program, and the load average before and after.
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
from own_memory import OwnMemory  # noqa: E402

COLOUR = vb.COLOURS[0]
SUFFIX = {"tiff": ".tif", "webp": ".webp[Q=90]", "jpeg": ".jpg[Q=90]", "png": ".png"}


def make_pictures(work, width, height, formats):
    """The photo in each format: {format: path}."""
    jpg = vb.write_photo(os.path.join(work, "base"), width, height, COLOUR)
    out = {}
    for fmt in formats:
        target = os.path.join(work, "photo" + SUFFIX[fmt])
        subprocess.run(["vips", "copy", jpg, target], check=True)
        out[fmt] = target.split("[", 1)[0]
    return out


def open_once(command, env, bindir, tool, display, settle):
    """One start of the editor: (seconds to painted or None, peak PSS KB, peak RSS KB, PSS KB at
    rest, most workers at once)."""
    watch = vb.PaintWatch(tool, display, COLOUR)
    memory = OwnMemory([bindir]).start()
    t0 = time.monotonic()
    proc = subprocess.Popen(command, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        timed = vb.watch_start(watch, t0, proc, settle=settle)
        rest = OwnMemory([bindir])
        rest.sample()
    finally:
        peak = memory.stop()[os.path.realpath(bindir)]
        vb.stop(proc)
        watch.close()
        time.sleep(1.0)  # the screen is clear of its window before the next start
    return (timed.painted, peak["pss"], peak["rss"], rest.peak[os.path.realpath(bindir)]["pss"], peak["workers"])


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("pelmora", nargs="+")
    parser.add_argument("--runs", type=int, default=5)
    parser.add_argument("--cpus", help="run every program on these CPUs only (taskset -c)")
    parser.add_argument("--size", default="6000x4000", help="the picture's size, WIDTHxHEIGHT")
    parser.add_argument("--formats", default="tiff,webp", help="of tiff, webp, jpeg, png")
    parser.add_argument("--settle", type=float, default=2.0,
                        help="seconds the memory is watched after the picture painted")
    args = parser.parse_args()
    width, height = (int(v) for v in args.size.lower().split("x"))
    formats = [f for f in args.formats.split(",") if f]
    if not formats or any(f not in SUFFIX for f in formats):
        parser.error("--formats takes tiff, webp, jpeg, png")
    pinned = ["taskset", "-c", args.cpus] if args.cpus else []
    programs = [os.path.abspath(p) for p in args.pelmora]
    tool = vb.paint_watch_beside(programs[0])
    work = tempfile.mkdtemp(prefix="pel-editor-open-")
    try:
        pictures = make_pictures(work, width, height, formats)
        with vb.private_desktop() as display:
            load_before = os.getloadavg()
            results = {(p, f): [] for p in programs for f in formats}
            for run in range(args.runs):
                for fmt in formats:
                    for i, program in enumerate(programs):
                        env = vb.environment(display, os.path.join(work, "home-%d-%s-%d" % (run, fmt, i)))
                        got = open_once(pinned + [program, "-edit", pictures[fmt]], env, os.path.dirname(program),
                                        tool, display, args.settle)
                        results[(program, fmt)].append(got)
                        painted = "%.3f s" % got[0] if got[0] is not None else "not painted"
                        print("run %d %s %s: %s; own processes: peak PSS %.0f MB, RSS %.0f MB, at rest PSS %.0f MB;"
                              " workers %d" % (run + 1, fmt, program, painted, got[1] / 1024, got[2] / 1024,
                                                got[3] / 1024, got[4]), flush=True)
            print("load average %.1f %.1f %.1f before, %.1f %.1f %.1f after; %s %dx%d; cpus %s; medians of %d runs"
                  % (load_before + os.getloadavg() + (args.formats, width, height, args.cpus or "all", args.runs)))
            for fmt in formats:
                for program in programs:
                    rows = results[(program, fmt)]
                    times = [r[0] for r in rows if r[0] is not None]
                    if not times:
                        print("%-5s %s: never painted" % (fmt, program))
                        continue
                    print("%-5s %s: start -> painted %.3f s (%d of %d painted); own peak PSS %.0f MB, RSS %.0f MB;"
                          " at rest PSS %.0f MB; workers at most %d"
                          % (fmt, program, statistics.median(times), len(times), len(rows),
                             statistics.median(r[1] for r in rows) / 1024, statistics.median(r[2] for r in rows) / 1024,
                             statistics.median(r[3] for r in rows) / 1024, max(r[4] for r in rows)))
            return 0
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
