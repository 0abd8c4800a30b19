#!/usr/bin/env python3
"""Processor time at rest: three windows of the program beside three app windows of the browser.

    bench/visible/idle_bench.py <path to pelmora> [--runs N] [--seconds S] [--cpus 4-7]

On a private X server with openbox, for each run: starts `pelmora -view <photo>` and hands it two
more photos (three windows), waits until each is painted and then a settling pause, and sums the
processor time (user and system) of every process of the program, its browser's included, over
S seconds (60 unless told). Then the same for `chromium --app=file://<photo>` with the same flags
as the memory benchmark (visible_bench.py) and two more app windows of the same profile.
Medians of the runs, the ratio, and the share of each kind of process.
"""
import argparse
import os
import re
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

import visible_bench as vb

TICK = os.sysconf("SC_CLK_TCK")
SETTLE = 10.0  # seconds after the last window's paint before the clock runs


def cpu_by_kind(pid):
    """Processor seconds of `pid` and its descendants, by kind of process."""
    kinds = {}
    for p in vb.descendants(pid):
        try:
            with open("/proc/%d/stat" % p) as f:
                fields = f.read().rsplit(")", 1)[1].split()
            with open("/proc/%d/cmdline" % p, "rb") as f:
                argv = f.read().split(b"\0")
        except OSError:
            continue
        # The browser's children write their title over their arguments: the type is looked for
        # in the whole text.
        text = b" ".join(argv).decode(errors="replace")
        found = re.search(r"--type=([a-z-]+)", text)
        kind = found.group(1) if found else os.path.basename(argv[0].decode(errors="replace"))
        kinds[kind] = kinds.get(kind, 0.0) + (int(fields[11]) + int(fields[12])) / TICK
    return kinds


def at_rest(name, first, later, env, screen, seconds):
    """Starts `first`, runs each of `later` (a command opening another window, and the colour it
    paints), and measures the processor time over `seconds` once all are painted."""
    proc = subprocess.Popen(first[0], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        if vb.wait_painted(screen, first[1], proc) is None:
            print("%s: the photo was not painted" % name, file=sys.stderr)
            return None
        for command, rgb in later:
            subprocess.run(command, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=60)
            if vb.wait_painted(screen, rgb, proc) is None:
                print("%s: a later photo was not painted" % name, file=sys.stderr)
                return None
        time.sleep(SETTLE)
        before = cpu_by_kind(proc.pid)
        time.sleep(seconds)
        after = cpu_by_kind(proc.pid)
        return {kind: after[kind] - before.get(kind, 0.0) for kind in after}
    finally:
        vb.stop(proc)
        time.sleep(1.0)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("pelmora")
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument("--seconds", type=float, default=60.0)
    parser.add_argument("--cpus", help="run both programs on these CPUs only (taskset -c)")
    args = parser.parse_args()
    pinned = ["taskset", "-c", args.cpus] if args.cpus else []
    work = tempfile.mkdtemp(prefix="pel-idle-")
    try:
        with vb.private_desktop() as display:
            screen = vb.Screen(display)
            photos = []
            for i, rgb in enumerate(vb.COLOURS):
                path = os.path.join(work, "photo%d.bmp" % i)
                vb.write_bmp(path, 1600, 1200, rgb)
                photos.append(path)
            load_before = os.getloadavg()[0]
            ours, theirs = [], []
            for run in range(args.runs):
                env = vb.environment(display, os.path.join(work, "pel%d" % run))
                later = [(pinned + [args.pelmora, "-view", p], rgb) for p, rgb in zip(photos[1:], vb.COLOURS[1:])]
                pel = at_rest("pelmora", (pinned + [args.pelmora, "-view", photos[0]], vb.COLOURS[0]), later,
                              env, screen, args.seconds)
                flags = vb.chromium_flags(os.path.join(work, "chromium%d" % run))
                later = [(pinned + ["chromium", "--app=file://" + p] + flags, rgb)
                         for p, rgb in zip(photos[1:], vb.COLOURS[1:])]
                chromium = at_rest("chromium", (pinned + ["chromium", "--app=file://" + photos[0]] + flags, vb.COLOURS[0]),
                                   later, dict(os.environ, DISPLAY=display), screen, args.seconds)
                if pel is None or chromium is None:
                    return 1
                ours.append(pel)
                theirs.append(chromium)
                print("run %d: pelmora %.2f CPU-s, chromium --app %.2f CPU-s"
                      % (run + 1, sum(pel.values()), sum(chromium.values())), flush=True)
            m1 = statistics.median(sum(r.values()) for r in ours)
            m2 = statistics.median(sum(r.values()) for r in theirs)
            print("runs: %d (median); load average %.1f before, %.1f after; cpus %s"
                  % (args.runs, load_before, os.getloadavg()[0], args.cpus or "all"))
            print("processor time at rest, three windows, %.0f s: pelmora %.2f CPU-s, chromium --app %.2f CPU-s, ratio %.2f"
                  % (args.seconds, m1, m2, m1 / m2 if m2 else float("nan")))
            for name, runs in (("pelmora", ours), ("chromium --app", theirs)):
                kinds = sorted({k for r in runs for k in r})
                print("  %s by process kind (median): %s" % (name, ", ".join(
                    "%s %.2f" % (k, statistics.median(r.get(k, 0.0) for r in runs)) for k in kinds)))
            return 0
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
