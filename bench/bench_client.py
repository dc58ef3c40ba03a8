"""Documents from Python: nimbat's TarnLocalCollection against sqlite3 storing JSON text.

Run on demand (not a test):
    PYTHONPATH=<build>/python .venv/bin/python bench/bench_client.py [--docs 100000]

Both stores get the same ~1 KB documents in the same run, at equal durability: every write call
is durable when it returns (nimbat: one fdatasync per commit; SQLite: WAL with synchronous=FULL).
SQLite keeps each document as JSON text under its id, with expression indexes on
json_extract() for the indexed fields. Each row prints operations per second for both and
nimbat's speed relative to SQLite (above 1.0 means nimbat is faster).
"""

from __future__ import annotations

import argparse
import json
import os
import random
import shutil
import sqlite3
import sys
import tempfile
import time

from nimbat import _nimbat_core as core

PAD = "x" * 860


def make_doc(i: int) -> dict:
    return {
        "k1": i,  # unique: an indexed equality returns one document
        "k100": i % 1000,  # an indexed equality returns 100 documents (at 100k)
        "name": f"user-{i}",
        "score": (i * 7919 % 10007) / 10007,
        "active": i % 3 == 0,
        "tags": ["alpha", "beta", f"t{i % 17}"],
        "pad": PAD,
    }


def timed(fn, count: int) -> float:
    start = time.perf_counter()
    fn()
    return count / (time.perf_counter() - start)


class Nimbat:
    name = "nimbat"

    def __init__(self, path: str):
        self.client = core.TarnLocalClient(path)
        self.coll = self.client.get_db("bench").collection("docs")
        self.ids: list = []

    def insert_many(self, docs):
        self.ids = self.coll.insert_many(docs)["inserted_ids"]
        self.coll.create_index("k1")
        self.coll.create_index("k100")

    def insert_one(self, doc):
        self.coll.insert_one(doc)

    def find_one_by_id(self, i):
        return self.coll.find_one({"_id": self.ids[i]})

    def find_eq(self, field, value):
        return self.coll.find({field: value})

    def scan(self, threshold):
        return self.coll.find({"score": {"$gt": threshold}})

    def update_one_by_id(self, i, value):
        self.coll.update_one({"_id": self.ids[i]}, {"$set": {"score": value}})

    def count(self, threshold):
        return self.coll.count_documents({"score": {"$gt": threshold}})

    def close(self):
        self.client.close()


class Sqlite:
    name = "sqlite3"

    def __init__(self, path: str):
        self.db = sqlite3.connect(os.path.join(path, "bench.sqlite"), isolation_level=None)
        self.db.execute("PRAGMA journal_mode=WAL")
        self.db.execute("PRAGMA synchronous=FULL")
        self.db.execute("CREATE TABLE docs (id TEXT PRIMARY KEY, body TEXT NOT NULL)")
        self.ids: list[str] = []

    def insert_many(self, docs):
        rows = []
        for d in docs:
            oid = str(core.ObjectId())
            rows.append((oid, json.dumps({"_id": oid, **d})))
            self.ids.append(oid)
        self.db.execute("BEGIN")
        self.db.executemany("INSERT INTO docs VALUES (?, ?)", rows)
        self.db.execute("COMMIT")
        self.db.execute("CREATE INDEX k1 ON docs (json_extract(body, '$.k1'))")
        self.db.execute("CREATE INDEX k100 ON docs (json_extract(body, '$.k100'))")

    def insert_one(self, doc):
        oid = str(core.ObjectId())
        self.db.execute("INSERT INTO docs VALUES (?, ?)", (oid, json.dumps({"_id": oid, **doc})))

    def find_one_by_id(self, i):
        row = self.db.execute("SELECT body FROM docs WHERE id = ?", (self.ids[i],)).fetchone()
        return json.loads(row[0]) if row else None

    def find_eq(self, field, value):
        sql = f"SELECT body FROM docs WHERE json_extract(body, '$.{field}') = ?"
        return [json.loads(r[0]) for r in self.db.execute(sql, (value,))]

    def scan(self, threshold):
        sql = "SELECT body FROM docs WHERE json_extract(body, '$.score') > ?"
        return [json.loads(r[0]) for r in self.db.execute(sql, (threshold,))]

    def update_one_by_id(self, i, value):
        self.db.execute("UPDATE docs SET body = json_set(body, '$.score', ?) WHERE id = ?", (value, self.ids[i]))

    def count(self, threshold):
        sql = "SELECT count(*) FROM docs WHERE json_extract(body, '$.score') > ?"
        return self.db.execute(sql, (threshold,)).fetchone()[0]

    def close(self):
        self.db.close()


def run(store, n: int, rng: random.Random) -> dict[str, float]:
    docs = [make_doc(i) for i in range(n)]
    probes = [rng.randrange(n) for _ in range(20000)]
    out = {}
    out["insert_many (docs/s)"] = timed(lambda: store.insert_many(docs), n)
    singles = 300
    out["insert_one, durable each"] = timed(lambda: [store.insert_one(make_doc(n + i)) for i in range(singles)], singles)
    out["find_one by _id"] = timed(lambda: [store.find_one_by_id(i) for i in probes], len(probes))
    out["indexed eq, 1 doc"] = timed(lambda: [store.find_eq("k1", i) for i in probes[:5000]], 5000)
    out["indexed eq, 100 docs"] = timed(lambda: [store.find_eq("k100", i % 1000) for i in probes[:300]], 300)
    out["unindexed scan (1% match)"] = timed(lambda: [store.scan(0.99) for _ in range(5)], 5)
    updates = 300
    out["update_one by _id, durable"] = timed(
        lambda: [store.update_one_by_id(probes[i], 0.5) for i in range(updates)], updates)
    out["count_documents (scan)"] = timed(lambda: [store.count(0.5) for _ in range(5)], 5)
    # Sanity: both stores answer the same questions the same way.
    out["_check"] = (len(store.find_eq("k100", 7)), store.count(0.5), store.find_one_by_id(3)["k1"])
    return out


def main() -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("--docs", type=int, default=100000)
    args = parser.parse_args()
    results = {}
    for cls in (Nimbat, Sqlite):
        path = tempfile.mkdtemp(prefix=f"bench-{cls.name}-")
        try:
            store = cls(path)
            results[cls.name] = run(store, args.docs, random.Random(42))
            store.close()
            del store
        finally:
            shutil.rmtree(path, ignore_errors=True)
    check_n, check_s = results["nimbat"].pop("_check"), results["sqlite3"].pop("_check")
    if check_n != check_s:
        print(f"warning: answers differ: nimbat {check_n} sqlite {check_s}", file=sys.stderr)
    print(f"{args.docs} documents of ~1 KB")
    print(f"{'operation':30} {'nimbat ops/s':>14} {'sqlite3 ops/s':>14} {'ratio':>7}")
    for op, value in results["nimbat"].items():
        peer = results["sqlite3"][op]
        print(f"{op:30} {value:14,.0f} {peer:14,.0f} {value / peer:7.2f}")
    per_call = 1e6 / results["nimbat"]["find_one by _id"]
    print(f"nimbat find_one by _id: {per_call:.1f} us per call")


if __name__ == "__main__":
    main()
