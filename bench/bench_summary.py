#!/usr/bin/python3
"""Prints the table of one scripts/bench.sh run: every target case beside its limit of the same
run (medians of the repetitions), its ratio, the target and whether it is met.
  bench_summary.py BENCH.json [PANDAS.json] [--load "1.2 1.0 0.9"] [--commit abc1234]
A case missing from the run (filtered out, or failed) is shown as "absent".
Across several runs (each BENCH.json with its BENCH.pandas.json beside it):
  bench_summary.py --across run1.json run2.json run3.json
prints each case's figure, limit and ratio as the median of the runs with their range [min-max],
judged by the median ratio."""

import argparse
import json
import statistics


def medians(bench):
    """run_name -> the median aggregate (or the only iteration run) of each benchmark."""
    out = {}
    for b in bench.get("benchmarks", []):
        name = b.get("run_name", b["name"])
        if b.get("aggregate_name") == "median":
            out[name] = b
        elif b.get("run_type") == "iteration" and name not in out:
            out[name] = b
    return out


def fmt(v, unit):
    if unit == "blank":
        return ""
    if v is None:
        return "absent"
    if unit == "ns":
        return f"{v:.0f} ns" if v >= 10 else f"{v:.1f} ns"
    if unit == "ns/row":
        return f"{v:.0f} ns/row"
    if unit == "us":
        return f"{v:.1f} µs"
    if unit == "/s":
        return f"{v / 1e6:.2f}M/s" if v >= 1e6 else f"{v / 1e3:.1f}k/s"
    if unit == "MB":
        return f"{v / 1e6:.1f} MB"
    if unit == "B/deal":
        return f"{v:.0f} B/deal"
    if unit == "x":
        return f"{v:.2f}x"
    if unit == "x faster":
        return f"{v:.1f}x faster"
    if unit == "frac":
        return f"{v:.2f}"
    if unit == "n":
        return f"{v:.0f}"
    if unit == "of raw":
        return f"{v:.3f} of raw"
    return f"{v:.3g}"


class Run:
    def __init__(self, bench, pandas):
        self.m = medians(bench)
        self.pandas = pandas

    def get(self, prefix, key):
        for name, b in self.m.items():
            if name.startswith(prefix):
                v = b.get(key)
                return None if v is None else float(v)
        return None


def ratio(a, b):
    return None if a is None or b is None or b == 0 else a / b


# Each case: (name, figure(run) -> (value, unit), limit(run) -> (label, value, unit),
#             ratio(run) -> (value, unit), target text, judge(ratio value) -> bool or None).
def paired(prefix):
    return (lambda r: (r.get(prefix, "ns"), "ns"), lambda r: r.get(prefix, "limit_ns"),
            lambda r: (r.get(prefix, "x_limit"), "x"))


def cases():
    out = []

    def add(name, figure, limit_label, limit, limit_unit, rat, target, judge, on_figure=False):
        out.append((name, figure, limit_label, limit, limit_unit, rat, target, judge, on_figure))

    def add_paired(name, prefix, label, target):
        fig, lim, rat = paired(prefix)
        add(name, fig, label, lim, "ns", rat, "—" if target is None else f"<= {target}x",
            None if target is None else (lambda x, t=target: x <= t))

    add_paired("decoded quote push -> store", "BM_QuotePushDecoded", "minimal floor", 2)
    add_paired("quote push from frame bytes, SHA1 off -> store", "BM_QuotePushFromWire/sha1:0",
               "minimal floor", 4)
    add_paired("  the same, SHA1 on", "BM_QuotePushFromWire/sha1:1", "minimal floor", None)
    add_paired("decoded push, engine reading: each put", "BM_QuotePushBusyReader/from:0",
               "lone put", 2)
    add_paired("push from bytes, engine reading: each put", "BM_QuotePushBusyReader/from:1",
               "lone put", 2)
    add_paired("10,000 securities receiving pushes (per push)", "BM_QuotePushSecurities",
               "at 100", 2)

    rt = "BM_OrderRoundTrip/callers_read:1"
    for q, target in (("p50", 1.5), ("p99", 2)):
        add(f"place_order round trip, one caller, {q}", lambda r, q=q: (r.get(rt, f"{q}_us"), "us"),
            "busy-polling ping-pong", lambda r, q=q: r.get(rt, f"busy_{q}_us"), "us",
            lambda r, q=q: (r.get(rt, f"x_{q}"), "x"), f"<= {target}x",
            lambda x, t=target: x <= t)
        add(f"  the same vs the blocking ping-pong, {q}",
            lambda r, q=q: (r.get(rt, f"{q}_us"), "us"), "blocking ping-pong",
            lambda r, q=q: r.get(rt, f"raw_{q}_us"), "us",
            lambda r, q=q: (r.get(rt, f"x_{q}_blocking"), "x"), "—", None)

    th = "BM_OrderPlacementThreads"
    add("place_order from 16 threads: throughput", lambda r: (r.get(th, "tput_16"), "/s"),
        "one thread", lambda r: r.get(th, "tput_1"), "/s", lambda r: (r.get(th, "x_tput"), "x"),
        ">= 4x", lambda x: x >= 4)
    add("place_order from 16 threads: p99", lambda r: (r.get(th, "p99_us_16"), "us"),
        "one thread", lambda r: r.get(th, "p99_us_1"), "us", lambda r: (r.get(th, "x_p99"), "x"),
        "<= 10x", lambda x: x <= 10)
    add("  callers' CPU per placement, 16 threads (ratio: CPU / wait)",
        lambda r: (r.get(th, "cpu_us_per_place_16"), "us"), "one thread",
        lambda r: r.get(th, "cpu_us_per_place_1"), "us",
        lambda r: (r.get(th, "caller_cpu_frac_16"), "frac"), "<= 0.25 (no spinning)",
        lambda x: x <= 0.25)

    st = "BM_PushStreamFromDaemon"
    add("push stream daemon -> stores, engine reading", lambda r: (r.get(st, "pushes_per_s"), "/s"),
        "raw loopback stream", lambda r: r.get("BM_RawLoopbackStream", "pushes_per_s"), "/s",
        lambda r: (ratio(r.get(st, "pushes_per_s"), r.get("BM_RawLoopbackStream", "pushes_per_s")),
                   "of raw"), ">= 2M/s", lambda x: x >= 2e6, True)
    add("  lost (sent - received)", lambda r: (r.get(st, "lost"), "n"), "sent",
        lambda r: r.get(st, "sent"), "n", lambda r: (None, "blank"), "0", lambda x: x == 0,
        True)

    def pandas_ns(r):
        return None if not r.pandas else r.pandas.get("ns_per_row_median")

    add("history: 165,000 one-minute bars end to end",
        lambda r: (r.get("BM_HistoryEndToEnd", "ns_per_row"), "ns/row"), "pandas model",
        pandas_ns, "ns/row",
        lambda r: (ratio(pandas_ns(r), r.get("BM_HistoryEndToEnd", "ns_per_row")), "x faster"),
        ">= 50x faster", lambda x: x >= 50)

    def conv(r):
        v = r.get("BM_JoinAndConvert/165000", "time_per_row")
        return None if v is None else v * 1e9

    add("history: conversion, pages -> Bars", lambda r: (conv(r), "ns/row"), "", lambda r: None,
        "ns", lambda r: (None, "blank"), "<= 100 ns/row", lambda x: x <= 100, True)
    pm = "BM_HistoryPeakMemory"
    add("memory: 1,000,000 bars (peak growth)", lambda r: (r.get(pm, "peak_bytes"), "MB"),
        "packed size", lambda r: r.get(pm, "packed_bytes"), "MB",
        lambda r: (r.get(pm, "x_packed"), "x"), "<= 1.5x", lambda x: x <= 1.5)
    dm = "BM_DealsStoreMemory"
    add("memory: deals store over 1,000,000 deals", lambda r: (r.get(dm, "bytes_per_deal"),
                                                               "B/deal"),
        "deals held at the end", lambda r: r.get(dm, "deals_held"), "n",
        lambda r: (r.get(dm, "x_flat"), "frac"),
        "bounded: 2nd half's growth / 1st <= 0.1", lambda x: x <= 0.1)
    return out


def print_table(rows, footer):
    headers = ("case", "figure", "limit (same run)", "ratio", "target", "")
    table = [headers] + rows
    widths = [max(len(row[i]) for row in table) for i in range(len(headers))]
    for i, row in enumerate(table):
        print("  ".join(cell.ljust(widths[k]) for k, cell in enumerate(row)).rstrip())
        if i == 0:
            print("  ".join("-" * w for w in widths))
    print(footer)


def judge_text(judge, x):
    if judge is None:
        return ""
    if x is None:
        return "absent"
    return "met" if judge(x) else "NOT MET"


def one_run(run, footer):
    rows, judged = [], []
    for name, figure, limit_label, limit, limit_unit, rat, target, judge, on_figure in cases():
        fv, fu = figure(run)
        lv = limit(run)
        rv, ru = rat(run)
        verdict = judge_text(judge, fv if on_figure else rv)
        if verdict in ("met", "NOT MET"):
            judged.append(verdict == "met")
        rows.append((name, fmt(fv, fu),
                     f"{limit_label} {fmt(lv, limit_unit)}" if limit_label else "", fmt(rv, ru),
                     target, verdict))
    print_table(rows, f"\n{footer}; {sum(judged)} of {len(judged)} judged targets met")


def spread(values, unit):
    vs = [v for v in values if v is not None]
    if not vs:
        return "absent", None
    med = statistics.median(vs)
    if len(vs) == 1:
        return fmt(med, unit), med
    return f"{fmt(med, unit)} [{fmt(min(vs), unit)}–{fmt(max(vs), unit)}]", med


def across(paths):
    runs = []
    for p in paths:
        with open(p) as f:
            bench = json.load(f)
        pandas = None
        try:
            with open(p[:-5] + ".pandas.json" if p.endswith(".json") else p + ".pandas.json") as f:
                pandas = json.load(f)
        except (OSError, ValueError):
            pass
        runs.append(Run(bench, pandas))
    rows, judged = [], []
    for name, figure, limit_label, limit, limit_unit, rat, target, judge, on_figure in cases():
        fu = figure(runs[0])[1]
        ru = rat(runs[0])[1]
        ftext, fmed = spread([figure(r)[0] for r in runs], fu)
        ltext, _ = spread([limit(r) for r in runs], limit_unit)
        rtext, rmed = spread([rat(r)[0] for r in runs], ru)
        if ru == "blank":
            rtext = ""
        verdict = judge_text(judge, fmed if on_figure else rmed)
        if verdict in ("met", "NOT MET"):
            judged.append(verdict == "met")
        rows.append((name, ftext, f"{limit_label} {ltext}" if limit_label else "", rtext, target,
                     verdict))
    print_table(rows, f"\nmedians of {len(runs)} runs [min–max]; {sum(judged)} of {len(judged)} "
                      "judged targets met by the median")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("bench", nargs="+")
    ap.add_argument("--load", default="?")
    ap.add_argument("--commit", default="?")
    ap.add_argument("--across", action="store_true")
    args = ap.parse_args()
    if args.across:
        across(args.bench)
        return
    with open(args.bench[0]) as f:
        bench = json.load(f)
    pandas = None
    if len(args.bench) > 1:
        try:
            with open(args.bench[1]) as f:
                pandas = json.load(f)
        except (OSError, ValueError):
            pandas = None
    one_run(Run(bench, pandas), f"commit {args.commit}; load average {args.load}")


if __name__ == "__main__":
    main()
