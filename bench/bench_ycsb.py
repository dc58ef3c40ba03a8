"""YCSB-style mixes: nimbat over the wire with PyMongo, nimbat in-process, and sqlite3 in-process.

Run on demand (not a test):
    PYTHONPATH=<build>/python .venv/bin/python bench/bench_ycsb.py [--docs 100000] [--ops 10000]

The table `usertable` holds --docs records of YCSB's shape: the key "user<n>" and ten fields of
100 bytes (~1 KB). Each mix draws its keys from YCSB's scrambled zipfian distribution (constant
0.99) and runs --ops operations: A is 50% reads / 50% updates, B 95/5, C reads only. A read
fetches one record by key; an update sets one field. Every store gets the same key and operation
sequence in the same run, at equal durability (every update durable when it returns: nimbat one
fdatasync per commit, SQLite WAL with synchronous=FULL).

PyMongo drives `python -m nimbat serve` (started as `make run` starts it, on a free port over a
scratch directory) with 1 connection and with 8 connections (client processes of one connection
each, so that no client's GIL caps the figure). The in-process stores run on one thread.

The stores take turns: each mix is cut into --rounds slices, and every store runs a slice before
any runs the next, so that a host that gets busier slows all of them. A store's turn stops early
after its share of --seconds, so a slow store runs fewer operations instead of holding the run up.
Each row prints the median ops/s of the rounds and p50/p99 latency over all of them; the ratio
column is the median of the rounds' ops/s relative to sqlite3 in-process on the same slice (above
1.0 means faster).
"""

from __future__ import annotations

import argparse
import json
import multiprocessing
import os
import random
import shutil
import sqlite3
import statistics
import sys
import tempfile
import time

from harness import Server, median_ratio
from nimbat import _nimbat_core as core

FIELDS = [f"field{i}" for i in range(10)]
MIXES = {"A": 0.50, "B": 0.95, "C": 1.00}  # share of reads
ZIPF_CONSTANT = 0.99
FNV_OFFSET, FNV_PRIME = 0xCBF29CE484222325, 0x100000001B3


_TEXT = "".join(random.Random(1).choices("abcdefghijklmnopqrstuvwxyz", k=1200))


def record(i: int) -> dict:
    """Record i: ten 100-byte fields cut from one random text at offsets that vary with i."""
    return {f: _TEXT[(i * 37 + j * 101) % 1000:][:100] for j, f in enumerate(FIELDS)}


def fnv64(value: int) -> int:
    h = FNV_OFFSET
    for _ in range(8):
        h = ((h ^ (value & 0xFF)) * FNV_PRIME) & 0xFFFFFFFFFFFFFFFF
        value >>= 8
    return h


class ScrambledZipfian:
    """YCSB's generator: a zipfian rank over the items, hashed so the hot items are spread."""

    def __init__(self, items: int, rng: random.Random):
        self.items, self.rng = items, rng
        self.zetan = sum(1.0 / (i ** ZIPF_CONSTANT) for i in range(1, items + 1))
        zeta2 = 1.0 + 1.0 / (2 ** ZIPF_CONSTANT)
        self.alpha = 1.0 / (1.0 - ZIPF_CONSTANT)
        self.eta = (1 - (2.0 / items) ** (1 - ZIPF_CONSTANT)) / (1 - zeta2 / self.zetan)

    def next(self) -> int:
        u = self.rng.random()
        uz = u * self.zetan
        if uz < 1.0:
            rank = 0
        elif uz < 1.0 + 0.5 ** ZIPF_CONSTANT:
            rank = 1
        else:
            rank = int(self.items * (self.eta * u - self.eta + 1) ** self.alpha)
        return fnv64(rank) % self.items


def workload(mix: str, docs: int, ops: int, seed: int) -> list[tuple[bool, str, str, str]]:
    """The operations of a mix: (is_read, key, field, new value)."""
    rng = random.Random(seed)
    keys = ScrambledZipfian(docs, rng)
    out = []
    for _ in range(ops):
        is_read = rng.random() < MIXES[mix]
        value = "" if is_read else "".join(rng.choices("0123456789", k=100))
        out.append((is_read, f"user{keys.next()}", rng.choice(FIELDS), value))
    return out


class InProcess:
    name = "nimbat in-process"

    def __init__(self, path: str):
        self.client = core.TarnLocalClient(path)
        self.coll = self.client.get_db("ycsb").collection("usertable")

    def load(self, docs: int):
        for start in range(0, docs, 10000):
            self.coll.insert_many([{"_id": f"user{i}", **record(i)} for i in range(start, min(docs, start + 10000))])

    def read(self, key):
        doc = self.coll.find_one({"_id": key})
        assert doc is not None, key

    def update(self, key, field, value):
        self.coll.update_one({"_id": key}, {"$set": {field: value}})

    def close(self):
        self.client.close()


class Sqlite:
    name = "sqlite3 in-process"

    def __init__(self, path: str):
        self.db = sqlite3.connect(os.path.join(path, "ycsb.sqlite"), isolation_level=None)
        self.db.execute("PRAGMA journal_mode=WAL")
        self.db.execute("PRAGMA synchronous=FULL")
        self.db.execute("CREATE TABLE usertable (key TEXT PRIMARY KEY, body TEXT NOT NULL)")

    def load(self, docs: int):
        self.db.execute("BEGIN")
        self.db.executemany("INSERT INTO usertable VALUES (?, ?)",
                            ((f"user{i}", json.dumps(record(i))) for i in range(docs)))
        self.db.execute("COMMIT")

    def read(self, key):
        row = self.db.execute("SELECT body FROM usertable WHERE key = ?", (key,)).fetchone()
        assert row is not None, key
        json.loads(row[0])

    def update(self, key, field, value):
        self.db.execute("UPDATE usertable SET body = json_set(body, ?, ?) WHERE key = ?", (f"$.{field}", value, key))

    def close(self):
        self.db.close()


def run_ops(store, ops, seconds: float) -> list[int]:
    """Runs `ops` in order, stopping early once `seconds` have passed; the latencies in ns."""
    latencies = []
    clock = time.perf_counter_ns
    stop_at = clock() + int(seconds * 1e9)
    for is_read, key, field, value in ops:
        if latencies and clock() > stop_at:
            break
        start = clock()
        if is_read:
            store.read(key)
        else:
            store.update(key, field, value)
        latencies.append(clock() - start)
    return latencies


def percentiles(latencies: list[int]) -> tuple[float, float]:
    """The median and 99th percentile of latencies in ns, in microseconds."""
    ordered = sorted(latencies)
    pick = lambda q: ordered[min(len(ordered) - 1, int(q * len(ordered)))] / 1000.0  # noqa: E731
    return pick(0.50), pick(0.99)


# --- PyMongo against the wire server --------------------------------------------------------


class Wire:
    def __init__(self, uri: str):
        import pymongo
        self.client = pymongo.MongoClient(uri, maxPoolSize=1, serverSelectionTimeoutMS=5000,
                                          socketTimeoutMS=60000)
        self.coll = self.client.ycsb.usertable

    def load(self, docs: int):
        for start in range(0, docs, 5000):
            self.coll.insert_many([{"_id": f"user{i}", **record(i)} for i in range(start, min(docs, start + 5000))])

    def read(self, key):
        assert self.coll.find_one({"_id": key}) is not None, key

    def update(self, key, field, value):
        self.coll.update_one({"_id": key}, {"$set": {field: value}})

    def close(self):
        self.client.close()


def client_process(uri: str, pipe) -> None:
    """One PyMongo connection in a process of its own: runs the operations it is sent, from the
    moment it is told, and sends back their latencies and when it finished."""
    store = Wire(uri)
    store.client.admin.command("ping")  # connected before any clock starts
    pipe.send("ready")
    while (request := pipe.recv()) is not None:
        ops, seconds, start_at = request
        try:
            while time.time() < start_at:
                time.sleep(0.0005)
            latencies = run_ops(store, ops, seconds)
            pipe.send((latencies, time.time()))
        except Exception as e:  # noqa: BLE001 - reported by the parent
            pipe.send(e)
    store.close()


class WireClients:
    """PyMongo against the server, from `connections` client processes (so that no client's GIL
    caps the figure), each with one connection; they run their shares of a slice at once."""

    def __init__(self, pipes, connections: int):
        self.name = f"PyMongo, {connections} conn"
        self.pipes = pipes[:connections]

    def run(self, ops, seconds: float) -> tuple[list[int], float]:
        start_at = time.time() + 0.05
        for i, pipe in enumerate(self.pipes):
            pipe.send((ops[i::len(self.pipes)], seconds, start_at))
        replies = [pipe.recv() for pipe in self.pipes]
        for reply in replies:
            if isinstance(reply, Exception):
                raise reply
        latencies = [x for lat, _ in replies for x in lat]
        return latencies, max(end for _, end in replies) - start_at


def start_clients(uri: str, count: int):
    context = multiprocessing.get_context("spawn")
    pipes, processes = [], []
    for _ in range(count):
        mine, theirs = context.Pipe()
        process = context.Process(target=client_process, args=(uri, theirs), daemon=True)
        process.start()
        pipes.append(mine)
        processes.append(process)
    for pipe in pipes:
        if pipe.recv() != "ready":
            raise SystemExit("a client process did not start")
    return pipes, processes


def measure_slice(store, ops, seconds: float) -> tuple[list[int], float]:
    """The latencies of a slice of a mix on one store, and how long the slice took."""
    if isinstance(store, WireClients):
        return store.run(ops, seconds)
    start = time.perf_counter()
    latencies = run_ops(store, ops, seconds)
    return latencies, time.perf_counter() - start


def main() -> int:
    parser = argparse.ArgumentParser()
    parser.add_argument("--docs", type=int, default=100000, help="records loaded (default 100000)")
    parser.add_argument("--ops", type=int, default=10000, help="operations per mix and store (default 10000)")
    parser.add_argument("--seconds", type=float, default=10.0,
                        help="time limit of one mix on one store; fewer operations run past it (default 10)")
    parser.add_argument("--rounds", type=int, default=3, help="turns of every store at every mix (default 3)")
    parser.add_argument("--skip-wire", action="store_true", help="run the in-process stores only")
    args = parser.parse_args()
    mixes = {mix: workload(mix, args.docs, args.ops, seed) for seed, mix in enumerate(MIXES)}

    paths = [tempfile.mkdtemp(prefix="bench-ycsb-") for _ in range(3)]
    server = None
    pipes, processes = [], []
    stores = []
    wire_failure = None
    try:
        if not args.skip_wire:
            server = Server(paths[2])
            pipes, processes = start_clients(server.uri, 8)
            loader = Wire(server.uri)
            loader.load(args.docs)
            loader.close()
        stores = [InProcess(paths[0]), Sqlite(paths[1])]
        for store in stores:
            store.load(args.docs)
        peers = stores + ([] if args.skip_wire else [WireClients(pipes, 1), WireClients(pipes, 8)])
        rows = {}
        for mix, ops in mixes.items():
            # Each round runs the next slice of the mix's operations on every store in turn.
            runs = {peer.name: ([], []) for peer in peers}
            for r in range(args.rounds):
                chunk = ops[r * len(ops) // args.rounds:(r + 1) * len(ops) // args.rounds]
                for peer in peers:
                    latencies, elapsed = measure_slice(peer, chunk, args.seconds / args.rounds)
                    runs[peer.name][0].extend(latencies)
                    runs[peer.name][1].append(len(latencies) / elapsed)
            for name, (latencies, rates) in runs.items():
                rows[(mix, name)] = (latencies, rates)
    except Exception as e:
        from pymongo.errors import OperationFailure, PyMongoError
        if isinstance(e, OperationFailure):
            wire_failure = f"the server refused a command (code {e.code}): {e.details.get('errmsg', e)}"
        elif isinstance(e, PyMongoError):
            wire_failure = f"PyMongo failed: {e!r}"
        else:
            raise
    finally:
        for store in stores:
            store.close()
        for pipe in pipes:
            pipe.send(None)
        for process in processes:
            process.join(30)
        if server is not None:
            server.stop()
        for path in paths:
            shutil.rmtree(path, ignore_errors=True)
    if wire_failure:
        print(f"PyMongo part failed: {wire_failure}", file=sys.stderr)
        return 1

    print(f"YCSB mixes over {args.docs} records of ~1 KB, up to {args.ops} operations or {args.seconds:g} s "
          f"per mix and store, scrambled zipfian keys; {args.rounds} rounds in which the stores take turns")
    print(f"{'mix':4} {'store':22} {'ops/s':>10} {'p50 us':>9} {'p99 us':>9} {'vs sqlite3':>10}")
    for mix in MIXES:
        peer_rates = rows[(mix, Sqlite.name)][1]
        for (m, store), (latencies, rates) in rows.items():
            if m == mix:
                p50, p99 = percentiles(latencies)
                print(f"{mix:4} {store:22} {statistics.median(rates):10,.0f} {p50:9.1f} {p99:9.1f} "
                      f"{median_ratio(rates, peer_rates):10.2f}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
