#!/usr/bin/env python3
"""Splits the time of the window benchmark's calls between this program and the browser.

    DESKWEB_TRACE=1 build/bin/window_plugin_bench 100 3 2> trace.txt
    python3 bench/window_plugin/split_trace.py trace.txt

For every kind of "/plugin" call (its "event"): "ours" runs from the request reaching us
(Fetch.requestPaused) to our reply leaving (Fetch.fulfillRequest); "browser" runs from that reply
to the page's next request reaching us, which is the browser delivering the reply, the page going
on and the browser sending the next request to us. Also the time the browser takes to acknowledge
each Emulation command (the page's new size)."""
import re
import statistics
import sys

LINE = re.compile(r"\s*([0-9.]+) devtools([<>]) \(\d+\) (.*)")


def main(path):
    ours, browser, acks = {}, {}, []
    paused = None   # (event, time) of the request waiting for our reply
    replied = None  # (event, time) of our last reply
    sent = {}
    with open(path, errors="replace") as f:
        for line in f:
            m = LINE.match(line)
            if not m:
                continue
            t, way, text = float(m.group(1)), m.group(2), m.group(3)
            if way == "<" and '"Fetch.requestPaused"' in text:
                e = re.search(r"[?&]event=([\w-]+)", text)
                if replied:
                    browser.setdefault(replied[0], []).append(t - replied[1])
                paused, replied = (e.group(1) if e else "?", t), None
            elif way == ">" and '"Fetch.fulfillRequest"' in text:
                if paused:
                    ours.setdefault(paused[0], []).append(t - paused[1])
                    replied, paused = (paused[0], t), None
            elif way == ">":
                c = re.search(r'"id":(\d+),"method":"([^"]+)"', text)
                if c:
                    sent[c.group(1)] = (c.group(2), t)
            else:
                r = re.match(r'\{"id":(\d+)', text)
                if r and r.group(1) in sent and sent[r.group(1)][0].startswith("Emulation."):
                    acks.append(t - sent[r.group(1)][1])
    print(f"{'call':<14}{'n':>6}{'ours ms':>10}{'browser ms':>12}   (medians)")
    for event in sorted(ours, key=lambda k: -len(ours[k])):
        if len(ours[event]) < 5:
            continue
        b = browser.get(event, [])
        print(f"{event:<14}{len(ours[event]):>6}{statistics.median(ours[event]):>10.3f}"
              f"{statistics.median(b) if b else float('nan'):>12.3f}")
    if acks:
        print(f"Emulation commands acknowledged after {statistics.median(acks):.3f} ms (median of {len(acks)})")


if __name__ == "__main__":
    if len(sys.argv) != 2:
        sys.exit("usage: split_trace.py TRACE")
    main(sys.argv[1])
