"""Everyday CRUD over the wire: PyMongo over loopback against the in-process API and sqlite3.

Run on demand (not a test):
    NIMBAT_BUILD_DIR=<build> PYTHONPATH=<build>/python .venv/bin/python bench/bench_wire_crud.py

In one run, the same operations on ~1 KB documents through three paths, open side by side:
  - wire:       PyMongo against `python -m nimbat serve` in its own process, one connection;
  - in-process: TarnLocalCollection in this process (what the wire adds is the difference);
  - sqlite3:    JSON text under an integer key, WAL with synchronous=FULL (what a user would pick).
Every write call is durable when it returns on all three. Operations: insert_one (one commit
each), insert_many of 10k documents, find of 10k documents (every batch read), find_one by an
integer _id and by an ObjectId _id (what PyMongo gives documents), update_one by _id. Within each
row the three take turns, --rounds turns each, so that a host that gets busier slows all of them;
each row prints the median operations per second and the median of the rounds' ratios wire /
in-process and wire / sqlite3.

Targets: wire find of 10k documents at least 0.6x the in-process API; find_one by _id at least
10k per second on one connection.
"""

from __future__ import annotations

import argparse
import json
import os
import shutil
import sqlite3
import statistics
import tempfile
import time

from bson import ObjectId as BsonObjectId
from pymongo import MongoClient

import nimbat._nimbat_core as core
from harness import Server, in_turns, median_ratio
from rows import record

PAD = "x" * 900
BULK = 10000


def make_doc(i: int) -> dict:
    return {"_id": i, "name": f"user-{i}", "n": i, "tags": ["a", "b"], "pad": PAD}


def rate(fn, seconds: float) -> float:
    """Calls of fn(i) per second over about `seconds`."""
    count, start = 0, time.perf_counter()
    deadline = start + seconds
    while time.perf_counter() < deadline:
        fn(count)
        count += 1
    return count / (time.perf_counter() - start)


def timed(fn, repeat: int = 3) -> float:
    """The best wall time of `repeat` runs of fn(run)."""
    best = float("inf")
    for run in range(repeat):
        start = time.perf_counter()
        fn(run)
        best = min(best, time.perf_counter() - start)
    return best


class Wire:
    def __init__(self, port: int):
        self.client = MongoClient("127.0.0.1", port, maxPoolSize=1, serverSelectionTimeoutMS=5000)
        self.db = self.client.bench

    def insert_one(self, doc):
        self.db.one.insert_one(doc)

    def insert_many(self, name, docs):
        self.db[name].insert_many(docs, ordered=True)

    def find_all(self, name):
        return list(self.db[name].find())

    def find_one(self, name, i):
        return self.db[name].find_one({"_id": i})

    def update_one(self, name, i):
        self.db[name].update_one({"_id": i}, {"$inc": {"n": 1}})

    def oid(self, hex_id):
        return BsonObjectId(hex_id)

    def close(self):
        self.client.close()


class InProcess:
    def __init__(self, path: str):
        self.client = core.TarnLocalClient(path)
        self.db = self.client.get_db("bench")

    def insert_one(self, doc):
        self.db.collection("one").insert_one(doc)

    def insert_many(self, name, docs):
        self.db.collection(name).insert_many(docs)

    def find_all(self, name):
        return self.db.collection(name).find({})

    def find_one(self, name, i):
        return self.db.collection(name).find_one({"_id": i})

    def update_one(self, name, i):
        self.db.collection(name).update_one({"_id": i}, {"$inc": {"n": 1}})

    def oid(self, hex_id):
        return core.ObjectId(hex_id)

    def close(self):
        self.client.close()


class Sqlite:
    def __init__(self, path: str):
        self.conn = sqlite3.connect(os.path.join(path, "bench.db"), isolation_level=None)
        self.conn.execute("PRAGMA journal_mode=WAL")
        self.conn.execute("PRAGMA synchronous=FULL")
        self.tables = set()

    def table(self, name):
        if name not in self.tables:
            self.conn.execute(f"CREATE TABLE IF NOT EXISTS {name} (id INTEGER PRIMARY KEY, doc TEXT)")
            self.tables.add(name)
        return name

    def insert_one(self, doc):
        self.conn.execute(f"INSERT INTO {self.table('one')} VALUES (?, ?)", (doc["_id"], json.dumps(doc)))

    def insert_many(self, name, docs):
        table = self.table(name)
        with self.conn:
            self.conn.execute("BEGIN")
            self.conn.executemany(f"INSERT INTO {table} VALUES (?, ?)", ((d["_id"], json.dumps(d)) for d in docs))

    def find_all(self, name):
        return [json.loads(row[0]) for row in self.conn.execute(f"SELECT doc FROM {self.table(name)}")]

    def find_one(self, name, i):
        row = self.conn.execute(f"SELECT doc FROM {self.table(name)} WHERE id = ?", (i,)).fetchone()
        return json.loads(row[0]) if row else None

    def update_one(self, name, i):
        table = self.table(name)
        row = self.conn.execute(f"SELECT doc FROM {table} WHERE id = ?", (i,)).fetchone()
        doc = json.loads(row[0])
        doc["n"] += 1
        self.conn.execute(f"UPDATE {table} SET doc = ? WHERE id = ?", (json.dumps(doc), i))

    def oid(self, hex_id):
        return int(hex_id, 16)  # a 96-bit key does not fit; the low 63 bits stand in

    def close(self):
        self.conn.close()


def operations(stores: dict, seconds: float) -> list[tuple[str, object]]:
    """(row, measure(store, round) -> operations per second) in the order the rows run: the bulk
    loads come first, as the reads need them."""
    docs = [make_doc(i) for i in range(BULK)]
    hex_ids = [os.urandom(12).hex() for _ in range(1000)]
    oids = {}
    for name, store in stores.items():
        ids = [store.oid(h) for h in hex_ids]
        if isinstance(store, Sqlite):
            ids = [i & ((1 << 63) - 1) for i in ids]
        oids[id(store)] = ids
        store.insert_many("oids", [{**make_doc(0), "_id": i} for i in ids])
    offset = 10_000_000

    def insert_one(store, r):
        return rate(lambda i: store.insert_one(make_doc(offset * (r + 1) + i)), seconds)

    def insert_many(store, r):
        return 1 / timed(lambda _: store.insert_many(f"many{r}", docs), 1)

    def find_all(store, _):
        assert len(store.find_all("many0")) == BULK
        return 1 / timed(lambda _: store.find_all("many0"), 2)

    def find_one(store, _):
        return rate(lambda i: store.find_one("many0", i % BULK), seconds)

    def find_one_oid(store, _):
        ids = oids[id(store)]
        return rate(lambda i: store.find_one("oids", ids[i % len(ids)]), seconds)

    def update_one(store, _):
        return rate(lambda i: store.update_one("many0", i % BULK), seconds)

    return [
        ("insert_one (durable)", insert_one),
        (f"insert_many {BULK // 1000}k x 1 KB", insert_many),
        (f"find {BULK // 1000}k docs", find_all),
        ("find_one by _id", find_one),
        ("find_one by ObjectId _id", find_one_oid),
        ("update_one by _id (durable)", update_one),
    ]


def main() -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("--seconds", type=float, default=1.0, help="length of one store's turn at a timed row")
    parser.add_argument("--rounds", type=int, default=3, help="turns of every store at every row")
    args = parser.parse_args()
    dirs = [tempfile.mkdtemp(prefix="nimbat-bench-") for _ in range(3)]
    server = Server(dirs[0])
    stores = {}
    try:
        stores = {"wire": Wire(server.port), "in-process": InProcess(dirs[1]), "sqlite3": Sqlite(dirs[2])}
        results = {op: in_turns(args.rounds, stores, measure) for op, measure in operations(stores, args.seconds)}
    finally:
        for store in stores.values():
            store.close()
        server.stop()
        for d in dirs:
            shutil.rmtree(d, ignore_errors=True)

    print(f"operations per second, median of {args.rounds} rounds in which the stores take turns "
          "(insert_many and find: whole batches per second); ratios: median of the rounds' ratios")
    print(f"{'':30}{'wire':>12}{'in-process':>12}{'sqlite3':>12}{'wire/in-proc':>14}{'wire/sqlite':>13}")
    for op, figures in results.items():
        w, p, s = (statistics.median(figures[name]) for name in ("wire", "in-process", "sqlite3"))
        print(f"{op:30}{w:>12,.1f}{p:>12,.1f}{s:>12,.1f}"
              f"{median_ratio(figures['wire'], figures['in-process']):>14.2f}"
              f"{median_ratio(figures['wire'], figures['sqlite3']):>13.2f}")
    find = results[f"find {BULK // 1000}k docs"]
    find_ratio = median_ratio(find["wire"], find["in-process"])
    print(f"wire / in-process, find {BULK // 1000}k docs: {find_ratio:.2f} (target >= 0.6)")
    for op in ("find_one by _id", "find_one by ObjectId _id"):
        print(f"wire {op}: {statistics.median(results[op]['wire']):,.0f}/s (target >= 10,000)")


if __name__ == "__main__":
    main()
