#!/usr/bin/env python3
"""Where the start of `pelmora -view <photo>` goes, phase by phase, beside `chromium --app`.

    bench/visible/startup_phases.py <pelmora> [<another pelmora>...] [--runs N] [--cpus 4-7]
                                    [--size 1600x1200]

On a private X server (as visible_bench.py), each run starts every program given and then
`chromium --app=file://<photo>`, one after the other. Each program runs with DESKWEB_TRACE=1;
its trace lines are stamped as they arrive and cut into phases:
  start -> browser start   the program's own start, up to its first DevTools command (sent as
                           soon as the browser was started)
  browser start -> ready   the browser's start, up to its first DevTools answer
  ready -> navigate        the window's set-up in the browser, up to the page's navigation
  navigate -> picture ask  the page's load and its requests, up to its "/thumbnail" request
  picture                  that request, until its reply leaves
  reply -> painted         the browser's decode and paint, up to the engine's word that the page
                           painted its picture (its largest paint, an image)
  start -> picture shown   the picture the program shows at once as it starts, in the page's place
                           (the first frame the X server reports with it, read by paint_watch)
Prints each run and the medians; programs given side by side (a build before and after a change)
are compared within the same runs.
"""
import argparse
import os
import re
import shutil
import statistics
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import visible_bench as vb  # noqa: E402

PHASES = ("started", "ready", "navigate", "ask", "reply", "painted")


def phases(lines, painted):
    """The moments of a run from its stamped trace lines, or None where one is missing."""
    out = dict.fromkeys(PHASES)
    out["painted"] = painted
    request = None
    for at, line in lines:
        if out["started"] is None and '"id":1,"method":"Browser.getVersion"' in line:
            out["started"] = at
        elif out["ready"] is None and '"id":1,"result"' in line:
            out["ready"] = at
        elif out["navigate"] is None and '"method":"Page.navigate"' in line:
            out["navigate"] = at
        elif request is None and "Fetch.requestPaused" in line and "/thumbnail?" in line:
            out["ask"] = at
            found = re.search(r'"requestId":"([^"]+)"', line)
            request = found.group(1) if found else None
        elif request is not None and "Fetch.fulfillRequest" in line and request in line:
            out["reply"] = at
            break
    return out


def run_traced(command, env, tool, display):
    env = dict(env, DESKWEB_TRACE="1")
    watch = vb.PaintWatch(tool, display, vb.COLOURS[0])
    start = time.monotonic()
    proc = subprocess.Popen(command, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    lines = []

    def read():
        for line in proc.stderr:
            lines.append((time.monotonic() - start, line.decode(errors="replace")[:1000]))

    reader = threading.Thread(target=read, daemon=True)
    reader.start()
    try:
        # The page's own picture: the phases end with the page's paint, after the picture the
        # program shows as it starts.
        timed = vb.watch_start(watch, start, proc, settle=0.0)
        painted = None
        if timed.painted is not None:
            painted = wait_page(lines)
    finally:
        vb.stop(proc)
        watch.close()
        reader.join(5)
        time.sleep(1.0)  # the screen is clear of its window before the next start
    out = phases(lines, painted)
    out["picture shown"] = timed.painted
    return out


def wait_page(lines, timeout=60.0):
    """The moment (seconds from the start) the page's window showed its picture, from the trace:
    the picture's paint the engine told (largest-contentful-paint with an image), or None."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        for at, line in list(lines):
            if "largest-contentful-paint" in line and '"url":"' in line and '"url":""' not in line:
                return at
        time.sleep(0.05)
    return None


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("pelmora", nargs="+")
    parser.add_argument("--runs", type=int, default=5)
    parser.add_argument("--cpus", help="run every program on these CPUs only (taskset -c)")
    parser.add_argument("--size", default="1600x1200", help="the photo's size, WIDTHxHEIGHT")
    args = parser.parse_args()
    width, height = (int(v) for v in args.size.lower().split("x"))
    pinned = ["taskset", "-c", args.cpus] if args.cpus else []
    tool = vb.paint_watch_beside(args.pelmora[0])
    work = tempfile.mkdtemp(prefix="pel-phases-")
    try:
        with vb.private_desktop() as display:
            photo = vb.write_photo(os.path.join(work, "photo"), width, height, vb.COLOURS[0])
            load_before = os.getloadavg()[0]
            results = {p: [] for p in args.pelmora}
            peer = []
            for run in range(args.runs):
                for i, program in enumerate(args.pelmora):
                    env = vb.environment(display, os.path.join(work, "pel%d-%d" % (run, i)))
                    moments = run_traced(pinned + [program, "-view", photo], env, tool, display)
                    results[program].append(moments)
                    print("run %d %s: %s" % (run + 1, program, ", ".join(
                        "%s %.2f" % (k, v) for k, v in moments.items() if v is not None)), flush=True)
                profile = os.path.join(work, "chromium%d" % run)
                watch = vb.PaintWatch(tool, display, vb.COLOURS[0])
                try:
                    took = vb.measure("chromium", pinned + ["chromium", "--app=file://" + photo] + vb.chromium_flags(profile),
                                      dict(os.environ, DISPLAY=display), watch, memory=False, settle=0.5)
                finally:
                    watch.close()
                if took is not None:
                    peer.append(took[0].painted)
                    print("run %d chromium --app: painted %.2f" % (run + 1, took[0].painted), flush=True)
            print("load average %.1f before, %.1f after; medians in seconds"
                  % (load_before, os.getloadavg()[0]))
            for program, rows in results.items():
                whole = [r for r in rows if all(r[k] is not None for k in PHASES + ("picture shown",))]
                if not whole:
                    print("%s: no run with every phase" % program)
                    continue
                spans = [("start -> browser start", None, "started"),
                         ("browser start -> ready", "started", "ready"), ("ready -> navigate", "ready", "navigate"),
                         ("navigate -> picture ask", "navigate", "ask"), ("picture", "ask", "reply"),
                         ("reply -> painted", "reply", "painted"), ("start -> painted", None, "painted"),
                         ("start -> picture shown", None, "picture shown")]
                print("%s (%d runs):" % (program, len(whole)))
                for name, since, until in spans:
                    print("  %-24s %.2f" % (name, statistics.median(
                        [r[until] - (r[since] if since else 0.0) for r in whole])))
            if peer:
                print("chromium --app: start -> painted %.2f (%d runs)" % (statistics.median(peer), len(peer)))
            return 0
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
