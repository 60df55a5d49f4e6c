#!/usr/bin/env python3
"""Turns uds_ingest_bench's JSON output into the table of bench/README.md: the server's rate
and the raw rate of the same configuration, measured back to back, and their ratio. With
--benchmark_repetitions the medians are used.

    build/bench/uds_ingest_bench --benchmark_format=json --benchmark_repetitions=3 > ingest.json
    bench/ingest_table.py ingest.json
"""
import json
import re
import sys


def main(path):
    with open(path) as f:
        runs = json.load(f)["benchmarks"]
    rows = {}
    for run in runs:
        m = re.match(r"(\w+)/writers:(\d+)/bytes:(\d+)", run["name"])
        if not m:
            continue
        if run.get("run_type") == "aggregate" and run.get("aggregate_name") != "median":
            continue
        key = (int(m.group(2)), int(m.group(3)), m.group(1))
        if key in rows and run.get("run_type") != "aggregate":
            continue  # a median, when there is one, wins over single runs
        rows[key] = run
    print("| writers | message | kind | raw MiB/s | server MiB/s | server msg/s | of raw |")
    print("|---:|---:|---|---:|---:|---:|---:|")
    for (writers, size, kind), run in sorted(rows.items()):
        print(f"| {writers} | {size} B | {kind.lower()} | {run['raw_MiB/s']:.0f} "
              f"| {run['MiB/s']:.0f} | {run['msg/s'] / 1000:.0f} k | {run['of_raw_%']:.0f}% |")


if __name__ == "__main__":
    main(sys.argv[1])
