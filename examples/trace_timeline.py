#!/usr/bin/env python3
# SPDX-License-Identifier: Apache-2.0
"""Draws a trace-event file written by ZOLTraceRecorder as a timeline SVG:
one row per thread, transactions, delivery passes and handler calls as bars
nested under what they ran in, contended lock waits hatched in red, postings
as ticks. The file itself stays what trace viewers load; this only reads it.

trace_timeline.py TRACE.json OUT.svg [--start US] [--length US] [--width PX]

--start and --length choose a window in microseconds from the first event
(default: the whole trace); spans cut by the window are drawn to its edge.
Exits 1 when the file is no trace-event JSON or a row's spans do not nest.
"""
import argparse
import html
import json
import sys

LANE = 16
ROW_GAP = 10
LEFT = 90
TOP = 34
AXIS = 28
LEGEND = 22
# Fill of a span by the start of its name; waits get a hatch besides.
KINDS = [
    ("wait", "wait for a lock", "#d62728"),
    ("write transaction", "write transaction", "#1f77b4"),
    ("pass", "delivery pass", "#2ca02c"),
    ("", "hook or handler call", "#ff7f0e"),
]


def kind_of(name):
    for prefix, _, colour in KINDS:
        if name.startswith(prefix):
            return prefix, colour
    return "", KINDS[-1][2]


def load(path):
    with open(path, encoding="utf-8") as f:
        trace = json.load(f)
    events = trace["traceEvents"] if isinstance(trace, dict) else trace
    names, spans, ticks = {}, {}, {}
    for e in events:
        ph = e.get("ph")
        if ph == "M" and e.get("name") == "thread_name":
            names[e["tid"]] = e.get("args", {}).get("name", str(e["tid"]))
        elif ph == "X":
            start = float(e["ts"])
            spans.setdefault(e["tid"], []).append((start, start + float(e.get("dur", 0)), e["name"]))
        elif ph in ("i", "I"):
            ticks.setdefault(e["tid"], []).append((float(e["ts"]), e["name"]))
    return names, spans, ticks


def nest(tid, spans):
    """Spans with their depth, outermost first; fails on spans that overlap."""
    spans.sort(key=lambda s: (s[0], -s[1]))
    stack, out = [], []
    for start, end, name in spans:
        while stack and stack[-1][1] <= start:
            stack.pop()
        if stack and end > stack[-1][1] + 1e-6:
            sys.exit("row %s: %s overlaps %s without nesting" % (tid, name, stack[-1][2]))
        out.append((start, end, name, len(stack)))
        stack.append((start, end, name))
    return out


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("trace")
    parser.add_argument("out")
    parser.add_argument("--start", type=float, default=0.0)
    parser.add_argument("--length", type=float, default=None)
    parser.add_argument("--width", type=int, default=960)
    args = parser.parse_args()
    try:
        names, spans, ticks = load(args.trace)
    except (OSError, ValueError, KeyError, TypeError) as error:
        sys.exit("%s: not a trace-event file: %s" % (args.trace, error))
    if not spans:
        sys.exit("%s: no spans to draw" % args.trace)
    first = min(s[0] for row in spans.values() for s in row)
    last = max(s[1] for row in spans.values() for s in row)
    t0 = first + args.start
    t1 = t0 + args.length if args.length else last
    if t1 <= t0:
        sys.exit("empty window")
    scale = (args.width - LEFT - 10) / (t1 - t0)

    def x(t):
        return LEFT + (min(max(t, t0), t1) - t0) * scale

    rows = []
    for tid in sorted(spans):
        laid = nest(tid, spans[tid])
        shown = [s for s in laid if s[1] >= t0 and s[0] <= t1]
        depth = max([s[3] for s in shown] + [0]) + 1
        rows.append((tid, shown, depth))
    height = TOP + sum(d * LANE + ROW_GAP for _, _, d in rows) + AXIS + LEGEND
    out = ['<svg xmlns="http://www.w3.org/2000/svg" width="%d" height="%d" '
           'font-family="sans-serif" font-size="11">' % (args.width, height),
           '<defs><pattern id="wait" width="6" height="6" patternUnits="userSpaceOnUse" '
           'patternTransform="rotate(45)"><rect width="6" height="6" fill="#f4c7c7"/>'
           '<line x1="0" y1="0" x2="0" y2="6" stroke="#d62728" stroke-width="3"/></pattern></defs>',
           '<rect width="100%" height="100%" fill="white"/>',
           '<text x="%d" y="18" font-size="13">%s: %.1f us from %.1f us</text>' % (
               LEFT, html.escape(args.trace.rsplit("/", 1)[-1]), t1 - t0, t0 - first)]
    y = TOP
    for tid, shown, depth in rows:
        out.append('<text x="4" y="%d">%s</text>' % (y + LANE - 4, html.escape(names.get(tid, "thread %s" % tid))))
        out.append('<rect x="%d" y="%d" width="%d" height="%d" fill="#f3f3f3"/>' % (
            LEFT, y, args.width - LEFT - 10, depth * LANE))
        for start, end, name, level in shown:
            prefix, colour = kind_of(name)
            fill = "url(#wait)" if prefix == "wait" else colour
            w = max(x(end) - x(start), 0.5)
            out.append('<rect x="%.2f" y="%d" width="%.2f" height="%d" fill="%s" stroke="white" '
                       'stroke-width="0.3"><title>%s: %.3f us</title></rect>' % (
                           x(start), y + level * LANE + 1, w, LANE - 2, fill, html.escape(name), end - start))
        for t, name in ticks.get(tid, []):
            if t0 <= t <= t1:
                out.append('<line x1="%.2f" y1="%d" x2="%.2f" y2="%d" stroke="black" stroke-width="0.8">'
                           '<title>%s</title></line>' % (x(t), y, x(t), y + 4, html.escape(name)))
        y += depth * LANE + ROW_GAP
    # Time axis, in microseconds from the window's start.
    out.append('<line x1="%d" y1="%d" x2="%d" y2="%d" stroke="black"/>' % (LEFT, y, args.width - 10, y))
    step = 10 ** len(str(int((t1 - t0) / 8))) / 10 or 1
    while (t1 - t0) / step > 12:
        step *= 2
    tick = 0.0
    while t0 + tick <= t1:
        out.append('<line x1="%.2f" y1="%d" x2="%.2f" y2="%d" stroke="black"/>'
                   '<text x="%.2f" y="%d" text-anchor="middle">%g</text>' % (
                       x(t0 + tick), y, x(t0 + tick), y + 4, x(t0 + tick), y + 16, tick))
        tick += step
    out.append('<text x="%d" y="%d" text-anchor="end">us</text>' % (args.width - 10, y + 16))
    y += AXIS
    lx = LEFT
    for prefix, label, colour in KINDS:
        fill = "url(#wait)" if prefix == "wait" else colour
        out.append('<rect x="%d" y="%d" width="12" height="10" fill="%s"/><text x="%d" y="%d">%s</text>' % (
            lx, y, fill, lx + 16, y + 9, label))
        lx += 40 + 7 * len(label)
    out.append('<line x1="%d" y1="%d" x2="%d" y2="%d" stroke="black"/><text x="%d" y="%d">posting</text>' % (
        lx, y, lx, y + 10, lx + 5, y + 9))
    out.append("</svg>")
    with open(args.out, "w", encoding="utf-8") as f:
        f.write("\n".join(out) + "\n")
    print("%s: %d rows, %d spans drawn" % (args.out, len(rows), sum(len(r[1]) for r in rows)))


if __name__ == "__main__":
    main()
