#!/usr/bin/python3
"""Prints the table of one scripts/bench.sh run: every target case beside its limit of the same
run (medians of the repetitions), its ratio, the target and whether it is met.
  bench_summary.py BENCH.json PANDAS.json [--load "1.2 1.0 0.9"] [--commit abc1234]
A case missing from the run (filtered out, or failed) is shown as "absent"."""

import argparse
import json


def medians(bench):
    out = {}
    for b in bench.get("benchmarks", []):
        if b.get("aggregate_name") == "median" or (
                b.get("run_type") == "iteration" and b.get("run_name") not in out):
            out[b.get("run_name", b["name"])] = b
    return out


def find(m, prefix):
    for name, b in m.items():
        if name.startswith(prefix):
            return b
    return None


def fmt(v, unit):
    if v is None:
        return "absent"
    if unit == "ns":
        return f"{v:.0f} ns" if v >= 10 else f"{v:.1f} ns"
    if unit == "us":
        return f"{v:.1f} µs"
    if unit == "/s":
        return f"{v / 1e6:.2f}M/s" if v >= 1e6 else f"{v / 1e3:.1f}k/s"
    if unit == "B":
        return f"{v / 1e6:.1f} MB"
    if unit == "B/deal":
        return f"{v:.0f} B/deal"
    return f"{v:.3g}"


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("bench")
    ap.add_argument("pandas", nargs="?")
    ap.add_argument("--load", default="?")
    ap.add_argument("--commit", default="?")
    args = ap.parse_args()
    with open(args.bench) as f:
        m = medians(json.load(f))
    pandas = None
    if args.pandas:
        try:
            with open(args.pandas) as f:
                pandas = json.load(f)
        except (OSError, ValueError):
            pandas = None

    rows = []  # case, figure, limit, ratio text, target text, met (True/False/None)

    def c(prefix, key):
        b = find(m, prefix)
        return None if b is None else b.get(key)

    def paired(case, prefix, target, sub_unit="ns", limit_name=""):
        ns, lim, x = c(prefix, "ns"), c(prefix, "limit_ns"), c(prefix, "x_limit")
        met = None if x is None or target is None else x <= target
        rows.append((case, fmt(ns, sub_unit), f"{limit_name}{fmt(lim, sub_unit)}",
                     "absent" if x is None else f"{x:.2f}x",
                     "—" if target is None else f"<= {target}x", met))

    paired("decoded quote push -> store", "BM_QuotePushDecoded", 2, limit_name="floor ")
    paired("quote push from frame bytes, SHA1 off -> store", "BM_QuotePushFromWire/sha1:0", 4,
           limit_name="floor ")
    paired("  the same, SHA1 on", "BM_QuotePushFromWire/sha1:1", None, limit_name="floor ")
    paired("decoded push, engine reading (each put)", "BM_QuotePushBusyReader/from:0", 2,
           limit_name="lone put ")
    paired("push from bytes, engine reading (each put)", "BM_QuotePushBusyReader/from:1", 2,
           limit_name="lone put ")
    paired("10,000 securities receiving pushes", "BM_QuotePushSecurities", 2,
           limit_name="at 100: ")

    rt = "BM_OrderRoundTrip/callers_read:1"
    for q, target in (("p50", 1.5), ("p99", 2)):
        v, lim, x = c(rt, f"{q}_us"), c(rt, f"busy_{q}_us"), c(rt, f"x_{q}")
        rows.append((f"place_order round trip, one caller, {q}", fmt(v, "us"),
                     f"busy ping-pong {fmt(lim, 'us')}",
                     "absent" if x is None else f"{x:.2f}x", f"<= {target}x",
                     None if x is None else x <= target))
        lim_b, xb = c(rt, f"raw_{q}_us"), c(rt, f"x_{q}_blocking")
        rows.append((f"  the same vs the blocking ping-pong, {q}", fmt(v, "us"),
                     f"blocking {fmt(lim_b, 'us')}",
                     "absent" if xb is None else f"{xb:.2f}x", "—", None))

    th = "BM_OrderPlacementThreads"
    t1, t16, xt = c(th, "tput_1"), c(th, "tput_16"), c(th, "x_tput")
    rows.append(("place_order from 16 threads, throughput", fmt(t16, "/s"),
                 f"one thread {fmt(t1, '/s')}", "absent" if xt is None else f"{xt:.2f}x",
                 ">= 4x", None if xt is None else xt >= 4))
    p1, p16, xp = c(th, "p99_us_1"), c(th, "p99_us_16"), c(th, "x_p99")
    rows.append(("place_order from 16 threads, p99", fmt(p16, "us"), f"one thread {fmt(p1, 'us')}",
                 "absent" if xp is None else f"{xp:.2f}x", "<= 10x",
                 None if xp is None else xp <= 10))
    cpu16, cpu1, frac = (c(th, "cpu_us_per_place_16"), c(th, "cpu_us_per_place_1"),
                         c(th, "caller_cpu_frac_16"))
    rows.append(("  callers' CPU per placement (16 threads; frac = CPU / wait)", fmt(cpu16, "us"),
                 f"one thread {fmt(cpu1, 'us')}",
                 "absent" if frac is None else f"frac {frac:.2f}", "frac <= 0.25 (no spinning)",
                 None if frac is None else frac <= 0.25))

    st = "BM_PushStreamFromDaemon"
    pps, lost, raw = c(st, "pushes_per_s"), c(st, "lost"), c("BM_RawLoopbackStream", "pushes_per_s")
    ratio = None if pps is None or not raw else pps / raw
    rows.append(("push stream daemon -> stores, engine reading", fmt(pps, "/s"),
                 f"raw loopback {fmt(raw, '/s')}",
                 "absent" if ratio is None else f"{ratio:.2f} of raw", ">= 2M/s, 0 lost",
                 None if pps is None else pps >= 2e6 and lost == 0))
    rows.append(("  lost (sent - received)", "absent" if lost is None else f"{lost:.0f}",
                 f"sent {c(st, 'sent') or 0:.0f}", "", "0",
                 None if lost is None else lost == 0))

    e2e = c("BM_HistoryEndToEnd", "ns_per_row")
    py = pandas.get("ns_per_row_median") if pandas else None
    x = None if e2e is None or py is None else py / e2e
    rows.append(("history 165,000 one-minute bars end to end", fmt(e2e, "ns") + "/row",
                 "pandas model " + ("absent" if py is None else fmt(py, "ns") + "/row"),
                 "absent" if x is None else f"{x:.1f}x faster", ">= 50x faster",
                 None if x is None else x >= 50))
    conv = c("BM_JoinAndConvert/165000", "time_per_row")
    conv_ns = None if conv is None else conv * 1e9
    rows.append(("history conversion (pages -> Bars)", fmt(conv_ns, "ns") + "/row", "", "",
                 "<= 100 ns/row", None if conv_ns is None else conv_ns <= 100))

    peak, packed, xpk = (c("BM_HistoryPeakMemory", "peak_bytes"),
                         c("BM_HistoryPeakMemory", "packed_bytes"),
                         c("BM_HistoryPeakMemory", "x_packed"))
    rows.append(("memory: 1,000,000 bars", fmt(peak, "B"), f"packed {fmt(packed, 'B')}",
                 "absent" if xpk is None else f"{xpk:.2f}x", "<= 1.5x",
                 None if xpk is None else xpk <= 1.5))
    dm = "BM_DealsStoreMemory"
    bpd, flat, ret, held = c(dm, "bytes_per_deal"), c(dm, "x_flat"), c(dm, "retention"), c(
        dm, "deals_held")
    rows.append(("memory: deals store over 1,000,000 deals", fmt(bpd, "B/deal"),
                 "retention " + ("absent" if ret is None else
                                 (f"{ret:.0f}" if ret else "none") +
                                 (f", held {held:.0f}" if held is not None else "")),
                 "absent" if flat is None else f"2nd half/1st {flat:.2f}",
                 "bounded, flat (<= 0.1)",
                 None if flat is None else bool(ret) and flat <= 0.1))

    headers = ("case", "figure", "limit (same run)", "ratio", "target", "")
    table = [headers] + [(a, b, l, r, t, "" if met is None else ("met" if met else "NOT MET"))
                         for a, b, l, r, t, met in rows]
    widths = [max(len(row[i]) for row in table) for i in range(len(headers))]
    for i, row in enumerate(table):
        print("  ".join(cell.ljust(widths[k]) for k, cell in enumerate(row)).rstrip())
        if i == 0:
            print("  ".join("-" * w for w in widths))
    judged = [met for *_, met in rows if met is not None]
    print(f"\ncommit {args.commit}; load average {args.load}; "
          f"{sum(judged)} of {len(judged)} judged targets met")


if __name__ == "__main__":
    main()
