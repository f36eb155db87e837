#!/usr/bin/env python3
# SPDX-License-Identifier: Apache-2.0
"""Checks a trace-event file written by ZOLTraceRecorder: it is JSON, every
event has the fields of its phase, each row's spans nest properly, and the
rows and span kinds given on the command line are there.

check_trace.py FILE [--threads N] [--names NAME ...]
"""
import argparse
import json
import sys


def nanos(value):
    return round(float(value) * 1000)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("file")
    parser.add_argument("--threads", type=int, default=1)
    parser.add_argument("--names", nargs="*", default=[])
    args = parser.parse_args()
    with open(args.file, encoding="utf-8") as f:
        trace = json.load(f)
    rows = {}
    names = set()
    for event in trace["traceEvents"]:
        for field in ("name", "ph", "pid", "tid"):
            if field not in event:
                sys.exit(f"event without {field}: {event}")
        if event["ph"] != "X":
            continue
        start = nanos(event["ts"])
        rows.setdefault(event["tid"], []).append((start, start + nanos(event["dur"]), event["name"]))
        names.add(event["name"])
    for tid, spans in rows.items():
        spans.sort(key=lambda s: (s[0], -s[1]))
        open_spans = []
        for start, end, name in spans:
            while open_spans and open_spans[-1][1] <= start:
                open_spans.pop()
            if open_spans and end > open_spans[-1][1]:
                sys.exit(f"row {tid}: {name} overlaps {open_spans[-1][2]} without nesting")
            open_spans.append((start, end, name))
    if len(rows) < args.threads:
        sys.exit(f"{len(rows)} rows with spans, expected {args.threads}")
    for name in args.names:
        if not any(n.startswith(name) for n in names):
            sys.exit(f"no span named {name!r}; spans: {sorted(names)}")
    print(f"{args.file}: {sum(len(s) for s in rows.values())} spans in {len(rows)} rows, nested properly")


if __name__ == "__main__":
    main()
