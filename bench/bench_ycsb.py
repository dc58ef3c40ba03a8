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
scratch directory) with 1 connection and with 8 connections (threads, one client each). The
in-process stores run on one thread. A mix stops early after --seconds on a store, so a slow store
runs fewer operations instead of holding the run up. Each row prints ops/s and p50/p99 latency; the ratio column
is ops/s relative to sqlite3 in-process on the same mix (above 1.0 means faster).
"""

from __future__ import annotations

import argparse
import json
import os
import random
import shutil
import signal
import socket
import sqlite3
import subprocess
import sys
import tempfile
import threading
import time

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


def summary(latencies: list[int], elapsed: float) -> tuple[float, float, float]:
    ordered = sorted(latencies)
    pick = lambda q: ordered[min(len(ordered) - 1, int(q * len(ordered)))] / 1000.0  # noqa: E731
    return len(ordered) / elapsed, pick(0.50), pick(0.99)


# --- PyMongo against the wire server --------------------------------------------------------


class WireServer:
    """`python -m nimbat serve` as `make run` starts it, on a free port over a scratch directory."""

    def __init__(self, path: str):
        with socket.socket() as s:
            s.bind(("127.0.0.1", 0))
            port = s.getsockname()[1]
        self.process = subprocess.Popen(
            [sys.executable, "-m", "nimbat", "serve", "--dir", os.path.join(path, "data"), "--port", str(port)],
            stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        line = self.process.stdout.readline()
        if "mongodb://" not in line:
            self.process.kill()
            raise SystemExit(f"the server did not start: {line}{self.process.stdout.read()}")
        self.uri = line.split(" at ")[1].strip()

    def stop(self):
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGINT)
            try:
                self.process.wait(timeout=60)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()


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


def run_wire(uri: str, ops, connections: int, seconds: float) -> tuple[float, float, float]:
    stores = [Wire(uri) for _ in range(connections)]
    for s in stores:
        s.client.admin.command("ping")  # connect before the clock starts
    shares = [ops[i::connections] for i in range(connections)]
    results: list[list[int]] = [[] for _ in range(connections)]
    errors: list[BaseException] = []

    def drive(i):
        try:
            results[i] = run_ops(stores[i], shares[i], seconds)
        except BaseException as e:  # reported after the threads end
            errors.append(e)

    threads = [threading.Thread(target=drive, args=(i,)) for i in range(connections)]
    start = time.perf_counter()
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    elapsed = time.perf_counter() - start
    for s in stores:
        s.close()
    if errors:
        raise errors[0]
    return summary([x for r in results for x in r], elapsed)


def main() -> int:
    parser = argparse.ArgumentParser()
    parser.add_argument("--docs", type=int, default=100000, help="records loaded (default 100000)")
    parser.add_argument("--ops", type=int, default=10000, help="operations per mix and store (default 10000)")
    parser.add_argument("--seconds", type=float, default=20.0,
                        help="time limit of one mix on one store; fewer operations run past it (default 20)")
    parser.add_argument("--skip-wire", action="store_true", help="run the in-process stores only")
    args = parser.parse_args()
    mixes = {mix: workload(mix, args.docs, args.ops, seed) for seed, mix in enumerate(MIXES)}
    rows: dict[tuple[str, str], tuple[float, float, float]] = {}

    for cls in (InProcess, Sqlite):
        path = tempfile.mkdtemp(prefix="bench-ycsb-")
        try:
            store = cls(path)
            store.load(args.docs)
            for mix, ops in mixes.items():
                start = time.perf_counter()
                latencies = run_ops(store, ops, args.seconds)
                rows[(mix, cls.name)] = summary(latencies, time.perf_counter() - start)
            store.close()
        finally:
            shutil.rmtree(path, ignore_errors=True)

    wire_failure = None
    if not args.skip_wire:
        from pymongo.errors import OperationFailure, PyMongoError
        path = tempfile.mkdtemp(prefix="bench-ycsb-wire-")
        server = WireServer(path)
        try:
            loader = Wire(server.uri)
            loader.load(args.docs)
            loader.close()
            for mix, ops in mixes.items():
                for connections in (1, 8):
                    rows[(mix, f"PyMongo, {connections} conn")] = run_wire(server.uri, ops, connections, args.seconds)
        except OperationFailure as e:
            wire_failure = f"the server refused a command (code {e.code}): {e.details.get('errmsg', e)}"
        except PyMongoError as e:
            wire_failure = f"PyMongo failed: {e!r}"
        finally:
            server.stop()
            shutil.rmtree(path, ignore_errors=True)

    print(f"YCSB mixes over {args.docs} records of ~1 KB, up to {args.ops} operations or {args.seconds:g} s "
          f"per mix and store, scrambled zipfian keys")
    print(f"{'mix':4} {'store':22} {'ops/s':>10} {'p50 us':>9} {'p99 us':>9} {'vs sqlite3':>10}")
    for mix in MIXES:
        peer = rows[(mix, Sqlite.name)][0]
        for (m, store), (rate, p50, p99) in rows.items():
            if m == mix:
                print(f"{mix:4} {store:22} {rate:10,.0f} {p50:9.1f} {p99:9.1f} {rate / peer:10.2f}")
    if wire_failure:
        print(f"PyMongo part not run: {wire_failure}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
