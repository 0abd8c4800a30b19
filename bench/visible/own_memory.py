#!/usr/bin/env python3
"""The peak memory of the program's own processes while a command runs: the program and its codec
workers (pelmora-codec-worker and the workers it forks), never its browser.

    bench/visible/own_memory.py --bin <bindir> [--bin <another bindir>...] [--every 0.1]
                                [--names pelmora,pelmora-codec-worker,...] -- <command>...

Runs <command> and, every `--every` seconds until it ends, finds every process on the machine
whose executable is one of `--names` in one of the `--bin` folders (a build before and after a
change given side by side are told apart by their folder), and sums their proportional set sizes
(PSS, /proc/*/smaps_rollup) and their resident sizes (RSS) per folder. Prints per folder the peak
of each sum over the whole run, and the most workers seen at once. The command's own output goes
through untouched; the figures come after it, on stderr. Its exit status is the command's.

Also a module: `OwnMemory(bindirs)` polls in a thread of its own between `start()` and `stop()`.
"""
import argparse
import os
import subprocess
import sys
import threading
import time

# The processes of the program itself: its executable, the codec library's workers, and the
# benchmark executables that run the program's code in their own process.
NAMES = ("pelmora", "pelmora-codec-worker", "image_endpoints_convert_bench")
WORKER = "pelmora-codec-worker"


def _usage_kb(pid):
    """(PSS, RSS) in KB of one process, or None when it has gone."""
    pss = rss = 0
    try:
        with open("/proc/%d/smaps_rollup" % pid) as f:
            for line in f:
                if line.startswith("Pss:"):
                    pss = int(line.split()[1])
                elif line.startswith("Rss:"):
                    rss = int(line.split()[1])
    except (OSError, ValueError):
        return None
    return pss, rss


class OwnMemory:
    """Peak sums of PSS and RSS (KB) and the most workers at once, per folder of `bindirs`."""

    def __init__(self, bindirs, names=NAMES, every=0.1):
        self.bindirs = [os.path.realpath(b) for b in bindirs]
        self.names = set(names)
        self.every = every
        self.peak = {b: {"pss": 0, "rss": 0, "workers": 0} for b in self.bindirs}
        self._stop = threading.Event()
        self._thread = None

    def sample(self):
        sums = {b: [0, 0, 0] for b in self.bindirs}
        for entry in os.listdir("/proc"):
            if not entry.isdigit():
                continue
            try:
                exe = os.readlink("/proc/%s/exe" % entry)
            except OSError:
                continue
            folder, name = os.path.split(exe)
            if folder not in sums or name not in self.names:
                continue
            usage = _usage_kb(int(entry))
            if usage is None:
                continue
            s = sums[folder]
            s[0] += usage[0]
            s[1] += usage[1]
            s[2] += name == WORKER
        for folder, (pss, rss, workers) in sums.items():
            p = self.peak[folder]
            p["pss"] = max(p["pss"], pss)
            p["rss"] = max(p["rss"], rss)
            p["workers"] = max(p["workers"], workers)

    def _run(self):
        while not self._stop.is_set():
            self.sample()
            self._stop.wait(self.every)

    def start(self):
        self._thread = threading.Thread(target=self._run, daemon=True)
        self._thread.start()
        return self

    def stop(self):
        self._stop.set()
        if self._thread is not None:
            self._thread.join()
        return self.peak

    def report(self, out=sys.stderr):
        for folder, p in self.peak.items():
            print("own processes' peak memory in %s: PSS %.0f MB, RSS %.0f MB, at most %d codec workers at once"
                  % (folder, p["pss"] / 1024, p["rss"] / 1024, p["workers"]), file=out, flush=True)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--bin", action="append", required=True, help="a folder of the program's build")
    parser.add_argument("--every", type=float, default=0.1, help="seconds between samples")
    parser.add_argument("--names", default=",".join(NAMES), help="the executables counted")
    parser.add_argument("command", nargs=argparse.REMAINDER)
    args = parser.parse_args()
    command = args.command[1:] if args.command[:1] == ["--"] else args.command
    if not command:
        parser.error("no command")
    memory = OwnMemory(args.bin, [n for n in args.names.split(",") if n], args.every).start()
    try:
        code = subprocess.call(command)
    finally:
        memory.stop()
        memory.report()
    return code


if __name__ == "__main__":
    sys.exit(main())
