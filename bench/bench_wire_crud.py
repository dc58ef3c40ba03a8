"""Everyday CRUD over the wire: PyMongo over loopback against the in-process API and sqlite3.

Run on demand (not a test):
    NIMBAT_BUILD_DIR=<build> PYTHONPATH=<build>/python .venv/bin/python bench/bench_wire_crud.py

In one run, the same operations on ~1 KB documents through three paths:
  - wire:       PyMongo against `python -m nimbat serve` in its own process, one connection;
  - in-process: TarnLocalCollection in this process (what the wire adds is the difference);
  - sqlite3:    JSON text under an integer key, WAL with synchronous=FULL (what a user would pick).
Every write call is durable when it returns on all three. Operations: insert_one (one commit
each), insert_many of 10k documents, find of 10k documents (every batch read), find_one by an
integer _id and by an ObjectId _id (what PyMongo gives documents), update_one by _id. Each row prints operations per second and the ratios wire / in-process and
wire / sqlite3.

Targets: wire find of 10k documents at least 0.5x the in-process API; find_one by _id at least
10k per second on one connection.
"""

from __future__ import annotations

import argparse
import json
import os
import shutil
import socket
import sqlite3
import subprocess
import sys
import tempfile
import time

from bson import ObjectId as BsonObjectId
from pymongo import MongoClient

import nimbat._nimbat_core as core

PAD = "x" * 900
BULK = 10000


def make_doc(i: int) -> dict:
    return {"_id": i, "name": f"user-{i}", "n": i, "tags": ["a", "b"], "pad": PAD}


def free_port() -> int:
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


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


def measure(store, seconds: float) -> dict:
    figures = {}
    offset = 10_000_000
    figures["insert_one (durable)"] = rate(lambda i: store.insert_one(make_doc(offset + i)), seconds)
    docs = [make_doc(i) for i in range(BULK)]
    figures[f"insert_many {BULK // 1000}k x 1 KB"] = 1 / timed(lambda run: store.insert_many(f"many{run}", docs))
    found = store.find_all("many0")
    assert len(found) == BULK, len(found)
    figures[f"find {BULK // 1000}k docs"] = 1 / timed(lambda run: store.find_all("many0"))
    figures["find_one by _id"] = rate(lambda i: store.find_one("many0", i % BULK), seconds)
    hex_ids = [os.urandom(12).hex() for _ in range(1000)]
    ids = [store.oid(h) for h in hex_ids]
    if isinstance(store, Sqlite):
        ids = [i & ((1 << 63) - 1) for i in ids]
    store.insert_many("oids", [{**make_doc(0), "_id": i} for i in ids])
    figures["find_one by ObjectId _id"] = rate(lambda i: store.find_one("oids", ids[i % len(ids)]), seconds)
    figures["update_one by _id (durable)"] = rate(lambda i: store.update_one("many0", i % BULK), seconds)
    return figures


def start_server(data: str, port: int) -> subprocess.Popen:
    build = os.environ.get("NIMBAT_BUILD_DIR", "build/release")
    env = dict(os.environ, PYTHONPATH=os.path.join(build, "python"))
    process = subprocess.Popen([sys.executable, "-m", "nimbat", "serve", "--dir", data, "--port", str(port)],
                               stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, env=env)
    line = process.stdout.readline()
    if "mongodb://" not in line:
        process.kill()
        raise SystemExit(f"server did not start: {line}{process.stdout.read()}")
    return process


def main() -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("--seconds", type=float, default=2.0)
    args = parser.parse_args()
    dirs = [tempfile.mkdtemp(prefix="nimbat-bench-") for _ in range(3)]
    port = free_port()
    server = start_server(dirs[0], port)
    try:
        results = {}
        for name, make in (("wire", lambda: Wire(port)), ("in-process", lambda: InProcess(dirs[1])),
                           ("sqlite3", lambda: Sqlite(dirs[2]))):
            store = make()
            try:
                results[name] = measure(store, args.seconds)
            finally:
                store.close()
    finally:
        server.terminate()
        server.wait()
        for d in dirs:
            shutil.rmtree(d, ignore_errors=True)

    print("operations per second (insert_many and find: whole batches per second)")
    print(f"{'':30}{'wire':>12}{'in-process':>12}{'sqlite3':>12}{'wire/in-proc':>14}{'wire/sqlite':>13}")
    for op in results["wire"]:
        w, p, s = results["wire"][op], results["in-process"][op], results["sqlite3"][op]
        print(f"{op:30}{w:>12,.1f}{p:>12,.1f}{s:>12,.1f}{w / p:>14.2f}{w / s:>13.2f}")
    find = f"find {BULK // 1000}k docs"
    print(f"wire / in-process, {find}: {results['wire'][find] / results['in-process'][find]:.2f} (target >= 0.5)")
    for op in ("find_one by _id", "find_one by ObjectId _id"):
        print(f"wire {op}: {results['wire'][op]:,.0f}/s (target >= 10,000)")


if __name__ == "__main__":
    main()
