"""The rows of the wire and storage performance table, as the benchmarks measure them.

A bench calls record(row, ratio, target, detail) for each row it measures. When NIMBAT_BENCH_ROWS
names a file (`make bench` sets it) the row is appended to it as one line of JSON, and
bench/summary.py, run last, prints the table from it; a bench run on its own prints only its own
figures.

A target is written as the table states it: ">= 0.9" (the ratio must reach 0.9) or "<= 1.5" (it
must stay at or below 1.5).
"""

from __future__ import annotations

import json
import os

# Every row of the table, in its order; a bench records only these names.
ROWS = [
    "ping, 1 connection ÷ echo",
    "find_one by _id over the wire ÷ ping",
    "ping ×8 connections ÷ echo ×8",
    "ping ×32 connections ÷ echo ×32",
    "find_one by _id ×8 ÷ ×1, throughput",
    "find 10,000 × 1 KB, default batch, wire ÷ in-process",
    "durable insert ×1 client, wire ÷ sqlite3",
    "durable insert ×16 clients ÷ sqlite3 ×16",
    "update_one by _id ×8 ÷ sqlite3 ×8",
    "server CPU per durable insert, wire ÷ in-process",
    "syncs per insert, 16 clients",
    "durable update_one in-process ÷ sqlite3",
    "CPU per durable update_one ÷ sqlite3",
    "insert_many 100k × 1 KB in-process ÷ sqlite3",
    "aggregates beside transactions, share served at once",
    "RSS, 18 rounds of insert 32 MB + drop: last ÷ round 6",
    "RSS, 18 rounds: peak ÷ (read cache + 100 MB)",
    "file growth beside an idle cursor ÷ without it",
    "1M × 1 KB file ÷ sqlite3",
]


def met(ratio: float, target: str) -> bool:
    sign, bound = target.split()
    if sign == ">=":
        return ratio >= float(bound)
    if sign == "<=":
        return ratio <= float(bound)
    raise ValueError(f"a target is '>= x' or '<= x', not {target!r}")


def record(row: str, ratio: float, target: str, detail: str = "") -> None:
    if row not in ROWS:
        raise ValueError(f"not a row of the table: {row!r}")
    met(ratio, target)  # a malformed target fails in the bench that wrote it, not in the summary
    path = os.environ.get("NIMBAT_BENCH_ROWS")
    if not path:
        return
    with open(path, "a", encoding="utf-8") as out:
        out.write(json.dumps({"row": row, "ratio": ratio, "target": target, "detail": detail}) + "\n")
