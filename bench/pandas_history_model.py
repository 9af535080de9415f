#!/usr/bin/python3
"""The pandas model of a long history request's conversion, the limit that korvel-bench's
BM_HistoryEndToEnd is compared with: pages of one-minute K-line rows as a Python client holds them
once decoded (the eleven K-line columns of the daemon's page, 500 rows a page) -> one DataFrame a
page -> concat -> tail(rows) -> one Bar per row (its time parsed, the security, open, high, low,
close, volume). The time parse is pandas's vectorised to_datetime with the format given, the rows
read through column arrays: the fast way to write this in pandas, so the ratio is not flattered.
The wire and the decoding of the frames are left out of the model (the C++ path pays them).

Run with Debian's interpreter and python3-pandas (scripts/bench.sh does):
  /usr/bin/python3 bench/pandas_history_model.py --rows 165000 --fetched 172000 --reps 5 --out x.json
Prints and writes {"rows", "fetched", "ns_per_row": [...], "ns_per_row_median"}.
"""

import argparse
import datetime
import json
import statistics
import sys
import time

import pandas as pd

PAGE_ROWS = 500
COLUMNS = ["code", "time_key", "open", "close", "high", "low", "volume", "turnover", "pe_ratio",
           "turnover_rate", "last_close"]


class Bar:
    __slots__ = ("datetime", "security", "open", "high", "low", "close", "volume")

    def __init__(self, dt, security, open_, high, low, close, volume):
        self.datetime = dt
        self.security = security
        self.open = open_
        self.high = high
        self.low = low
        self.close = close
        self.volume = volume


def make_pages(fetched):
    """The decoded pages: per page a dict of column lists, one-minute HK session bars."""
    pages = []
    day = datetime.date(2024, 1, 2)
    minute = 0  # index of the bar within the day's 330 session minutes
    done = 0
    while done < fetched:
        n = min(PAGE_ROWS, fetched - done)
        cols = {c: [] for c in COLUMNS}
        for _ in range(n):
            m = minute + 1
            hm = 9 * 60 + 30 + m if m <= 150 else 13 * 60 + (m - 150)
            p = 300.0 + (done % 997) * 0.2
            cols["code"].append("HK.00700")
            cols["time_key"].append(f"{day.isoformat()} {hm // 60:02d}:{hm % 60:02d}:00")
            cols["open"].append(p)
            cols["close"].append(p + 0.2)
            cols["high"].append(p + 0.4)
            cols["low"].append(p - 0.2)
            cols["volume"].append(1000 + done)
            cols["turnover"].append(p * 1000.0)
            cols["pe_ratio"].append(12.5)
            cols["turnover_rate"].append(0.01)
            cols["last_close"].append(p - 0.1)
            done += 1
            minute += 1
            if minute == 330:
                minute = 0
                day += datetime.timedelta(days=3 if day.weekday() == 4 else 1)
        pages.append(cols)
    return pages


def convert(pages, rows, security):
    frames = [pd.DataFrame(page, columns=COLUMNS) for page in pages]
    table = pd.concat(frames, ignore_index=True).tail(rows)
    times = pd.to_datetime(table["time_key"], format="%Y-%m-%d %H:%M:%S").dt.to_pydatetime()
    return [
        Bar(t, security, o, h, lo, c, float(v))
        for t, o, h, lo, c, v in zip(times, table["open"].to_numpy(), table["high"].to_numpy(),
                                     table["low"].to_numpy(), table["close"].to_numpy(),
                                     table["volume"].to_numpy())
    ]


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--rows", type=int, default=165_000)
    ap.add_argument("--fetched", type=int, default=172_000)
    ap.add_argument("--reps", type=int, default=5)
    ap.add_argument("--out")
    args = ap.parse_args()
    pages = make_pages(args.fetched)
    security = object()
    convert(pages, min(args.rows, 1000), security)  # warm the library's paths
    per_row = []
    for _ in range(args.reps):
        t0 = time.perf_counter_ns()
        bars = convert(pages, args.rows, security)
        elapsed = time.perf_counter_ns() - t0
        if len(bars) != args.rows:
            sys.exit(f"the model made {len(bars)} bars, not {args.rows}")
        per_row.append(elapsed / args.rows)
    result = {"rows": args.rows, "fetched": args.fetched, "ns_per_row": per_row,
              "ns_per_row_median": statistics.median(per_row), "pandas": pd.__version__}
    text = json.dumps(result)
    print(text)
    if args.out:
        with open(args.out, "w") as f:
            f.write(text + "\n")


if __name__ == "__main__":
    main()
