"""The table of this run: every row the benchmarks recorded (bench/rows.py), in the table's order.

Run last by `make bench`, with NIMBAT_BENCH_ROWS naming the file the benchmarks appended to:
    NIMBAT_BENCH_ROWS=<file> .venv/bin/python bench/summary.py

A row recorded twice shows its last figure; a row no bench recorded says so.
"""

from __future__ import annotations

import json
import os
import sys

from rows import ROWS, met


def main() -> int:
    path = os.environ.get("NIMBAT_BENCH_ROWS")
    if not path:
        print("NIMBAT_BENCH_ROWS names no file: nothing to summarise", file=sys.stderr)
        return 1
    recorded = {}
    if os.path.exists(path):
        with open(path, encoding="utf-8") as rows:
            for line in rows:
                entry = json.loads(line)
                recorded[entry["row"]] = entry
    width = max(len(row) for row in ROWS)
    print(f"{'workload':{width}}  {'ratio':>7}  {'target':>7}  {'met':4} detail")
    for row in ROWS:
        entry = recorded.get(row)
        if entry is None:
            print(f"{row:{width}}  {'-':>7}  {'':>7}  {'':4} not measured in this run")
            continue
        verdict = "yes" if met(entry["ratio"], entry["target"]) else "NO"
        print(f"{row:{width}}  {entry['ratio']:7.2f}  {entry['target']:>7}  {verdict:4} {entry['detail']}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
