"""Durable single inserts from many writers at once: nimbat against sqlite3.

Run on demand (not a test):
    NIMBAT_BUILD_DIR=<build> PYTHONPATH=<build>/python .venv/bin/python bench/bench_concurrent_writes.py
        [--writers 16] [--seconds 2] [--rounds 3]

Every insert is durable when it returns, for both stores: nimbat commits with fdatasync (commits of
writers that meet at a sync share it); sqlite3 runs in WAL mode with synchronous=FULL, one
connection per writer, each insert its own transaction.

Rows:
  - over the wire: `--writers` client processes, each with its own PyMongo connection to one
    nimbat server process, against as many processes with a sqlite3 connection each;
  - in process: as many threads on one TarnLocalClient, against as many threads with a sqlite3
    connection each.

The stores take turns, `--rounds` slices of `--seconds` each, so that both meet the same moments
of a busy host; a row's ratio is the median of its rounds' ratios. nimbat's syncs are counted by the sync-fault library of the build (preloaded into
the server, or into the in-process child, counting without failing anything): syncs per insert is
how many inserts one sync carries, inverted.
"""

from __future__ import annotations

import argparse
import json
import os
import pathlib
import shutil
import signal
import socket
import sqlite3
import statistics
import subprocess
import sys
import tempfile
import threading
import time

from harness import median_ratio
from rows import record

PAD = "x" * 200
TARGET_RATIO = 1.5
TARGET_SYNCS_PER_INSERT = 0.25
BUILD_DIR = pathlib.Path(os.environ.get("NIMBAT_BUILD_DIR", pathlib.Path(__file__).resolve().parents[1] / "build" /
                                        "release"))
SYNC_COUNTER = BUILD_DIR / "tools" / "sync_fault.so"


def doc(worker: int, i: int) -> dict:
    return {"_id": f"w{worker}-{i}", "n": i, "pad": PAD}


def free_port() -> int:
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


# ---- workers: each waits for "go" on stdin, inserts for the given seconds, prints its count ---------

def worker_main(kind: str, target: str, worker: int, seconds: float, start: int) -> None:
    if kind == "wire":
        from pymongo import MongoClient

        client = MongoClient(target, retryWrites=False)
        coll = client.bench.items
        coll.find_one({"_id": -1})  # connected before the clock starts
        insert = lambda i: coll.insert_one(doc(worker, i))  # noqa: E731
    else:
        db = sqlite3.connect(target, isolation_level=None, timeout=600)
        db.execute("PRAGMA synchronous=FULL")
        insert = lambda i: db.execute("INSERT INTO items VALUES (?, ?)",  # noqa: E731
                                      (f"w{worker}-{i}", json.dumps(doc(worker, i))))
    print("ready", flush=True)
    sys.stdin.readline()
    count = 0
    end = time.perf_counter() + seconds
    while time.perf_counter() < end:
        insert(start + count)
        count += 1
    print(count, flush=True)


def run_processes(kind: str, target: str, writers: int, seconds: float, start: int) -> int:
    procs = [subprocess.Popen([sys.executable, __file__, "--worker", kind, target, str(w), str(seconds), str(start)],
                              stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True) for w in range(writers)]
    for p in procs:
        assert p.stdout.readline().strip() == "ready"
    for p in procs:
        p.stdin.write("go\n")
        p.stdin.flush()
    total = sum(int(p.stdout.readline()) for p in procs)
    for p in procs:
        p.wait()
    return total


def run_threads(insert_for_thread, writers: int, seconds: float) -> int:
    counts = [0] * writers
    barrier = threading.Barrier(writers + 1)

    def work(w):
        insert = insert_for_thread(w)
        barrier.wait()
        end = time.perf_counter() + seconds
        while time.perf_counter() < end:
            insert(counts[w])
            counts[w] += 1

    threads = [threading.Thread(target=work, args=(w,)) for w in range(writers)]
    for t in threads:
        t.start()
    barrier.wait()
    for t in threads:
        t.join()
    return sum(counts)


def sqlite_file(directory: str) -> str:
    path = os.path.join(directory, "bench.sqlite")
    db = sqlite3.connect(path, isolation_level=None)
    db.execute("PRAGMA journal_mode=WAL")
    db.execute("CREATE TABLE items (id TEXT PRIMARY KEY, body TEXT NOT NULL)")
    db.close()
    return path


def syncs_in(count_file: pathlib.Path) -> int:
    return count_file.stat().st_size if count_file.exists() else 0


# ---- the two rows -----------------------------------------------------------------------------------

def wire_row(writers: int, seconds: float, rounds: int, scratch: str) -> dict:
    data = os.path.join(scratch, "wire-nimbat")
    os.makedirs(data)
    count_file = pathlib.Path(scratch) / "wire-syncs"
    port = free_port()
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path), LD_PRELOAD=str(SYNC_COUNTER),
               SYNC_FAULT_SLOW_MS="0", SYNC_FAULT_COUNT_FILE=str(count_file))
    server = subprocess.Popen([sys.executable, "-m", "nimbat", "serve", "--dir", data, "--host", "127.0.0.1",
                               "--port", str(port)], stdout=subprocess.PIPE, text=True, env=env)
    assert server.stdout.readline().startswith("nimbat serving")
    sqlite_path = sqlite_file(scratch)
    counts = {"nimbat": [], "sqlite3": []}
    syncs = 0
    try:
        for r in range(rounds):
            before = syncs_in(count_file)
            counts["nimbat"].append(run_processes("wire", f"mongodb://127.0.0.1:{port}/", writers, seconds, r * 10**7))
            syncs += syncs_in(count_file) - before
            counts["sqlite3"].append(run_processes("sqlite", sqlite_path, writers, seconds, r * 10**7))
    finally:
        server.send_signal(signal.SIGINT)
        server.wait(60)
    return figures(counts, seconds, syncs)


IN_PROCESS_CHILD = r"""
import os, sys
sys.path.insert(0, sys.argv[4])
import bench_concurrent_writes as bench
import nimbat._nimbat_core as core
client = core.TarnLocalClient(sys.argv[1])
coll = client.get_db("bench").collection("items")
coll.find_one({"_id": -1})
writers, seconds, start = int(sys.argv[2]), float(sys.argv[3]), int(sys.argv[5])
os.environ["SYNC_FAULT_SLOW_MS"] = "0"  # counts the syncs of the inserts alone
done = bench.run_threads(lambda w: (lambda i: coll.insert_one(bench.doc(w, start + i))), writers, seconds)
del os.environ["SYNC_FAULT_SLOW_MS"]
print(done, flush=True)
client.close()
"""


def in_process_row(writers: int, seconds: float, rounds: int, scratch: str) -> dict:
    """nimbat's threads run in a child that preloads the sync counter; sqlite3's in this process."""
    data = os.path.join(scratch, "local-nimbat")
    os.makedirs(data)
    count_file = pathlib.Path(scratch) / "local-syncs"
    sqlite_path = os.path.join(scratch, "local")
    os.makedirs(sqlite_path)
    sqlite_path = sqlite_file(sqlite_path)
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path), LD_PRELOAD=str(SYNC_COUNTER),
               SYNC_FAULT_COUNT_FILE=str(count_file))
    here = str(pathlib.Path(__file__).resolve().parent)
    counts = {"nimbat": [], "sqlite3": []}
    syncs = 0
    for r in range(rounds):
        child = subprocess.run([sys.executable, "-c", IN_PROCESS_CHILD, data, str(writers), str(seconds), here,
                                str(r * 10**7)], env=env, check=True, capture_output=True, text=True)
        counts["nimbat"].append(int(child.stdout.split()[0]))
        syncs = syncs_in(count_file)

        def sqlite_inserter(w, r=r):
            db = sqlite3.connect(sqlite_path, isolation_level=None, timeout=600, check_same_thread=False)
            db.execute("PRAGMA synchronous=FULL")
            return lambda i: db.execute("INSERT INTO items VALUES (?, ?)",
                                        (f"w{w}-{r * 10**7 + i}", json.dumps(doc(w, i))))

        counts["sqlite3"].append(run_threads(sqlite_inserter, writers, seconds))
    return figures(counts, seconds, syncs)


def figures(counts: dict[str, list[int]], seconds: float, syncs: int) -> dict:
    """A row's inserts per second (median of the rounds), the median of the rounds' ratios and
    nimbat's syncs per insert over every round."""
    return {"nimbat": statistics.median(counts["nimbat"]) / seconds,
            "sqlite3": statistics.median(counts["sqlite3"]) / seconds,
            "ratio": median_ratio(counts["nimbat"], counts["sqlite3"]),
            "syncs per insert": syncs / max(sum(counts["nimbat"]), 1)}


def main() -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("--writers", type=int, default=16)
    parser.add_argument("--seconds", type=float, default=2.0)
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--worker", nargs=5, help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.worker:
        kind, target, worker, seconds, start = args.worker
        worker_main(kind, target, int(worker), float(seconds), int(start))
        return
    if not SYNC_COUNTER.exists():
        sys.exit(f"{SYNC_COUNTER} is not built (set NIMBAT_BUILD_DIR to a build)")
    scratch = tempfile.mkdtemp(prefix="bench-concurrent-")
    try:
        rows = {
            f"durable insert_one, {args.writers} wire clients": wire_row(args.writers, args.seconds, args.rounds,
                                                                        scratch),
            f"durable insert_one, {args.writers} threads in-process": in_process_row(args.writers, args.seconds,
                                                                                    args.rounds, scratch),
        }
    finally:
        shutil.rmtree(scratch, ignore_errors=True)
    print(f"{args.writers} writers at once, each insert durable (inserts per second, median of {args.rounds} rounds; "
          "ratio: median of the rounds' ratios, above 1.0: nimbat faster)")
    print(f"{'row':44} {'nimbat':>10} {'sqlite3':>10} {'ratio':>6} {'target':>7} {'syncs/insert':>13} {'target':>7}")
    for name, row in rows.items():
        print(f"{name:44} {row['nimbat']:10,.0f} {row['sqlite3']:10,.0f} {row['ratio']:6.2f} "
              f"{'>= ' + str(TARGET_RATIO):>7} {row['syncs per insert']:13.3f} {'<= ' + str(TARGET_SYNCS_PER_INSERT):>7}")
    if args.writers == 16:
        wire = rows[f"durable insert_one, {args.writers} wire clients"]
        record("syncs per insert, 16 clients", wire["syncs per insert"], f"<= {TARGET_SYNCS_PER_INSERT}",
               f"in-process, 16 threads: {rows[f'durable insert_one, {args.writers} threads in-process']['syncs per insert']:.3f}")


if __name__ == "__main__":
    main()
