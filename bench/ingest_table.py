#!/usr/bin/env python3
"""Turns uds_ingest_bench's JSON output into the table of bench/README.md: for each
configuration the rates of the server, the minimal reader and the Python reader, measured back
to back, their CPU seconds per GiB received, the server's rate as a share of the raw one and its
CPU as a share of the Python reader's, the server rounds' minor page faults per MiB and the load
average (1 min) when the configuration ended. With --benchmark_repetitions the medians are used.

    build/bench/uds_ingest_bench --benchmark_format=json --benchmark_repetitions=3 > ingest.json
    bench/ingest_table.py ingest.json
"""
import json
import re
import sys


def size_text(size):
    return f"{size // 1024} KiB" if size >= 1024 else f"{size} B"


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
    print("| writers × size | kind | load avg | MiB/s: agent | raw | Python | CPU s/GiB: agent "
          "| raw | Python | agent of raw | agent CPU of Python's | faults/MiB |")
    print("|---|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|")
    for (writers, size, kind), run in sorted(rows.items()):
        print(f"| {writers} × {size_text(size)} | {kind.lower()} | {run['load']:.1f} "
              f"| {run['MiB/s']:.0f} | {run['raw_MiB/s']:.0f} | {run['py_MiB/s']:.0f} "
              f"| {run['cpu_s/GiB']:.2f} | {run['raw_cpu_s/GiB']:.2f} | {run['py_cpu_s/GiB']:.2f} "
              f"| {run['of_raw_%']:.0f}% | {100 * run['cpu_s/GiB'] / run['py_cpu_s/GiB']:.0f}% "
              f"| {run['faults/MiB']:.0f} |")


if __name__ == "__main__":
    main(sys.argv[1])
