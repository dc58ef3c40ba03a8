"""Writes from Python in process: nimbat's TarnLocalCollection against sqlite3 with JSON text, with
what each commit costs.

Run on demand (not a test):
    NIMBAT_BUILD_DIR=<build> PYTHONPATH=<build>/python .venv/bin/python bench/bench_local_writes.py
        [--docs 100000] [--rounds 3] [--seconds 1]

The stores and documents are bench_client.py's (~1 KB each, ObjectId keys; sqlite3 in WAL mode
with synchronous=FULL, so every write call of both is durable when it returns). Two rows:
  - insert_many of --docs documents into an empty store, one call (sqlite3: one transaction);
  - update_one by _id ($set of one field), each its own durable commit, for --seconds a turn.
The stores take turns, --rounds times at each row, so that a host that gets busier slows both; a
ratio is the median of the rounds' ratios (above 1.0: nimbat faster).

Beside the update row, per commit of each store: the CPU of this process (user and system apart,
every thread), the pages written (bytes handed to write calls, in 4 KiB pages), the write calls, and
nimbat's syncs (counted by the build's sync-fault library, which this bench preloads by running
itself again). The engine keeps no counters of its own for pages or runs; a write call carries
one run of pages, so write calls per commit stand for the runs.

Targets: insert_many at least 1.0x sqlite3; update_one at least 0.75x sqlite3, with a user CPU
per write at most 1.5x sqlite3's (the system CPU, mostly the syncs', is printed beside it).
"""

from __future__ import annotations

import argparse
import os
import random
import shutil
import statistics
import sys
import tempfile
import time

from bench_client import Nimbat, Sqlite, make_doc, settled
from harness import SYNC_COUNTER, cpu_seconds, io_counters, median_ratio
from rows import record

PAGE = 4096


def preloaded() -> bool:
    """Whether the sync counter is preloaded; if it can be, this process runs itself again with it."""
    if SYNC_COUNTER in os.environ.get("LD_PRELOAD", ""):
        return True
    if not os.path.exists(SYNC_COUNTER):
        return False
    env = dict(os.environ, LD_PRELOAD=SYNC_COUNTER, PYTHONPATH=os.pathsep.join(sys.path))
    os.execve(sys.executable, [sys.executable, *sys.argv], env)
    return False  # not reached


class SyncCount:
    """nimbat's syncs of its database file while armed (none are counted otherwise)."""

    def __init__(self, scratch: str):
        self.path = os.path.join(scratch, "syncs")
        os.environ["SYNC_FAULT_COUNT_FILE"] = self.path

    def total(self) -> int:
        return os.path.getsize(self.path) if os.path.exists(self.path) else 0

    def __enter__(self):
        os.environ["SYNC_FAULT_SLOW_MS"] = "0"  # counts, without slowing anything
        return self

    def __exit__(self, *_):
        del os.environ["SYNC_FAULT_SLOW_MS"]


def costs(fn, syncs: SyncCount | None) -> dict:
    """Runs fn() and returns its calls (what it returns), wall time, CPU, write calls, bytes
    written and syncs."""
    io, (user, system), synced = io_counters(), cpu_seconds(), syncs.total() if syncs else 0
    start = settled()
    if syncs:
        with syncs:
            calls = fn()
    else:
        calls = fn()
    wall = time.perf_counter() - start
    io_after = io_counters()
    user_after, system_after = cpu_seconds()
    return {"calls": calls, "wall": wall, "user": user_after - user, "system": system_after - system,
            "write calls": io_after["syscw"] - io["syscw"], "bytes": io_after["wchar"] - io["wchar"],
            "syncs": (syncs.total() - synced) if syncs else 0}


def insert_many_rounds(docs: list[dict], rounds: int, scratch: str, syncs: SyncCount | None):
    """Each round loads the documents into a fresh store of each kind; the last pair stays open."""
    turns = {"nimbat": [], "sqlite3": []}
    stores = {}
    for r in range(rounds):
        for store in stores.values():
            store.close()
        stores = {}
        for cls in (Nimbat, Sqlite):
            path = os.path.join(scratch, f"{cls.name}-{r}")
            os.makedirs(path)
            store = stores[cls.name] = cls(path)

            def load(store=store):
                store.load(docs)
                return len(docs)
            turns[cls.name].append(costs(load, syncs if cls is Nimbat else None))
    return turns, stores


def update_rounds(stores: dict, rounds: int, seconds: float, syncs: SyncCount | None, n: int):
    rng = random.Random(11)
    turns = {"nimbat": [], "sqlite3": []}
    for _ in range(rounds):
        probes = [rng.randrange(n) for _ in range(200_000)]
        for name, store in stores.items():
            def update(store=store):
                count, end = 0, time.perf_counter() + seconds
                while time.perf_counter() < end:
                    store.update_one_by_id(probes[count], count / 7.0)
                    count += 1
                return count
            turns[name].append(costs(update, syncs if name == "nimbat" else None))
    return turns


def rates(turns: list[dict]) -> list[float]:
    return [t["calls"] / t["wall"] for t in turns]


def per_call(turns: list[dict], key: str) -> float:
    return sum(t[key] for t in turns) / sum(t["calls"] for t in turns)


def main() -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("--docs", type=int, default=100_000)
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--seconds", type=float, default=1.0, help="length of one store's turn at update_one")
    args = parser.parse_args()
    counted = preloaded()
    scratch = tempfile.mkdtemp(prefix="bench-local-writes-")
    stores = {}
    try:
        syncs = SyncCount(scratch) if counted else None
        docs = [make_doc(i) for i in range(args.docs)]
        loads, stores = insert_many_rounds(docs, args.rounds, scratch, syncs)
        updates = update_rounds(stores, args.rounds, args.seconds, syncs, args.docs)
    finally:
        for store in stores.values():
            store.close()
        shutil.rmtree(scratch, ignore_errors=True)

    n, s = "nimbat", "sqlite3"
    load_ratio = median_ratio(rates(loads[n]), rates(loads[s]))
    update_ratio = median_ratio(rates(updates[n]), rates(updates[s]))
    cpu_ratio = median_ratio([t["user"] / t["calls"] for t in updates[n]], [t["user"] / t["calls"] for t in updates[s]])
    print(f"{args.docs} documents of ~1 KB in process, every write durable; {args.rounds} rounds in which the "
          "stores take turns (median of the rounds; ratio above 1.0: nimbat faster)")
    print(f"{'row':34} {'nimbat':>12} {'sqlite3':>12} {'ratio':>7} {'target':>8}")
    print(f"{'insert_many (docs/s)':34} {statistics.median(rates(loads[n])):12,.0f} "
          f"{statistics.median(rates(loads[s])):12,.0f} {load_ratio:7.2f} {'>= 1.0':>8}")
    print(f"{'update_one by _id (per second)':34} {statistics.median(rates(updates[n])):12,.0f} "
          f"{statistics.median(rates(updates[s])):12,.0f} {update_ratio:7.2f} {'>= 0.75':>8}")
    print()
    print("per durable update_one (one commit each)")
    print(f"{'':34} {'nimbat':>12} {'sqlite3':>12}")
    print(f"{'user CPU (us)':34} {1e6 * per_call(updates[n], 'user'):12.1f} "
          f"{1e6 * per_call(updates[s], 'user'):12.1f}   ratio {cpu_ratio:.2f} (target <= 1.5)")
    print(f"{'system CPU (us)':34} {1e6 * per_call(updates[n], 'system'):12.1f} "
          f"{1e6 * per_call(updates[s], 'system'):12.1f}")
    print(f"{'pages written (4 KiB)':34} {per_call(updates[n], 'bytes') / PAGE:12.2f} "
          f"{per_call(updates[s], 'bytes') / PAGE:12.2f}")
    print(f"{'write calls':34} {per_call(updates[n], 'write calls'):12.2f} {per_call(updates[s], 'write calls'):12.2f}")
    sync_text = f"{per_call(updates[n], 'syncs'):.2f}" if counted else "not counted"
    print(f"{'syncs (nimbat)':34} {sync_text:>12}")
    load_mb = {name: statistics.median(t["bytes"] for t in loads[name]) / 1e6 for name in (n, s)}
    print(f"insert_many wrote {load_mb[n]:,.0f} MB (nimbat) and {load_mb[s]:,.0f} MB (sqlite3) per load")

    record("insert_many 100k × 1 KB in-process ÷ sqlite3", load_ratio, ">= 1.0",
           f"{args.docs:,} docs; {load_mb[n]:,.0f} MB written against {load_mb[s]:,.0f} MB")
    record("durable update_one in-process ÷ sqlite3", update_ratio, ">= 0.75",
           f"per commit: {per_call(updates[n], 'bytes') / PAGE:.1f} pages in {per_call(updates[n], 'write calls'):.1f} "
           f"write calls, {sync_text} syncs (sqlite3 {per_call(updates[s], 'bytes') / PAGE:.1f} pages in "
           f"{per_call(updates[s], 'write calls'):.1f})")
    record("CPU per durable update_one ÷ sqlite3", cpu_ratio, "<= 1.5",
           f"user {1e6 * per_call(updates[n], 'user'):.0f} us against {1e6 * per_call(updates[s], 'user'):.0f} us "
           f"(system {1e6 * per_call(updates[n], 'system'):.0f} against {1e6 * per_call(updates[s], 'system'):.0f})")


if __name__ == "__main__":
    main()
