"""Documents from Python: nimbat's TarnLocalCollection against sqlite3 storing JSON text.

Run on demand (not a test):
    PYTHONPATH=<build>/python .venv/bin/python bench/bench_client.py [--docs 100000] [--scale 1000000]

Both stores get the same ~1 KB documents in the same run, at equal durability: every write call
is durable when it returns (nimbat: one fdatasync per commit; SQLite: WAL with synchronous=FULL).
SQLite keeps each document as JSON text under its id, with expression indexes on
json_extract() for the indexed fields. Each row prints operations per second for both and
nimbat's speed relative to SQLite (above 1.0 means nimbat is faster).

Besides ObjectId `_id`s, two more collections of the same documents carry int and string `_id`s
(SQLite: INTEGER and TEXT primary keys). Reads and single updates by `_id` run for as long as a
small time budget allows, so a store that scans still finishes.

Both stores are open side by side and take turns within each row, a slice of its operations at a
time, so that a ratio compares the two under the same load of the host rather than minutes apart.

--scale N (opt-in, slow) loads N documents into each store in a child process of its own and
prints the load rate, a few reads, the file size and the child's peak RSS beside SQLite's.
"""

from __future__ import annotations

import argparse
import gc
import json
import os
import random
import resource
import shutil
import sqlite3
import subprocess
import sys
import tempfile
import time

from nimbat import _nimbat_core as core

PAD = "x" * 860
# Seconds a by-_id row may run before it stops early (its rate is measured over what it did).
BUDGET = 1.0
# Slices in which the stores take turns at a row.
ROUNDS = 5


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


def settled() -> float:
    """Collects the garbage earlier steps left, then reads the clock: otherwise a full collection
    that the loads made due (a scan of every live document) lands in whichever row runs next."""
    gc.collect()
    return time.perf_counter()


def timed(fn, count: int) -> float:
    start = settled()
    fn()
    return count / (time.perf_counter() - start)


def taking_turns(stores, fn, items, budget: float | None = None) -> dict[str, float]:
    """Calls fn(store, item) over the items for every store, the stores taking turns slice by slice
    (ROUNDS slices), so that both meet the same moments of a busy host; calls per second for each.
    With a budget a store stops once it has spent it (its rate is measured over what it did)."""
    done = {store.name: 0 for store in stores}
    spent = {store.name: 0.0 for store in stores}
    for k in range(ROUNDS):
        chunk = items[k * len(items) // ROUNDS:(k + 1) * len(items) // ROUNDS]
        for store in stores:
            if budget is not None and spent[store.name] > budget:
                continue
            start = settled()
            for j, item in enumerate(chunk):
                fn(store, item)
                done[store.name] += 1
                if budget is not None and j % 16 == 15 and spent[store.name] + time.perf_counter() - start > budget:
                    break
            spent[store.name] += time.perf_counter() - start
    return {name: done[name] / spent[name] for name in done}


def int_id(i: int) -> int:
    return i


def str_id(i: int) -> str:
    return f"key{i}"


class Nimbat:
    name = "nimbat"

    def __init__(self, path: str):
        self.path = path
        self.client = core.TarnLocalClient(path)
        db = self.client.get_db("bench")
        self.coll = db.collection("docs")
        self.keyed = {"int": db.collection("ints"), "str": db.collection("strs")}
        self.ids: list = []

    def load(self, docs):
        self.ids.extend(self.coll.insert_many(docs)["inserted_ids"])

    def create_index(self, field):
        self.coll.create_index(field)

    def insert_keyed(self, kind, docs):
        self.keyed[kind].insert_many(docs)

    def insert_one(self, doc):
        self.coll.insert_one(doc)

    def find_one_by_id(self, i):
        return self.coll.find_one({"_id": self.ids[i]})

    def find_one_keyed(self, kind, key):
        return self.keyed[kind].find_one({"_id": key})

    def update_one_keyed(self, kind, key, value):
        self.keyed[kind].update_one({"_id": key}, {"$set": {"score": value}})

    def find_eq(self, field, value):
        return self.coll.find({field: value})

    def scan(self, threshold):
        return self.coll.find({"name": {"$gt": threshold}})

    def update_one_by_id(self, i, value):
        self.coll.update_one({"_id": self.ids[i]}, {"$set": {"score": value}})

    def update_many_tenth(self, value):
        return self.coll.update_many({"k100": {"$lt": 100}}, {"$set": {"active": value}})["modified_count"]

    def count(self, threshold):
        return self.coll.count_documents({"score": {"$gt": threshold}})

    def file_size(self):
        return os.path.getsize(os.path.join(self.path, "data.tarn"))

    def close(self):
        self.client.close()


class Sqlite:
    name = "sqlite3"

    def __init__(self, path: str):
        self.path = path
        self.db = sqlite3.connect(os.path.join(path, "bench.sqlite"), isolation_level=None)
        self.db.execute("PRAGMA journal_mode=WAL")
        self.db.execute("PRAGMA synchronous=FULL")
        self.db.execute("CREATE TABLE docs (id TEXT PRIMARY KEY, body TEXT NOT NULL)")
        self.db.execute("CREATE TABLE ints (id INTEGER PRIMARY KEY, body TEXT NOT NULL)")
        self.db.execute("CREATE TABLE strs (id TEXT PRIMARY KEY, body TEXT NOT NULL)")
        self.tables = {"int": "ints", "str": "strs"}
        self.ids: list[str] = []

    def load(self, docs):
        rows = []
        for d in docs:
            oid = str(core.ObjectId())
            rows.append((oid, json.dumps({"_id": oid, **d})))
            self.ids.append(oid)
        self.db.execute("BEGIN")
        self.db.executemany("INSERT INTO docs VALUES (?, ?)", rows)
        self.db.execute("COMMIT")

    def create_index(self, field):
        self.db.execute(f"CREATE INDEX {field} ON docs (json_extract(body, '$.{field}'))")

    def insert_keyed(self, kind, docs):
        rows = [(d["_id"], json.dumps(d)) for d in docs]
        self.db.execute("BEGIN")
        self.db.executemany(f"INSERT INTO {self.tables[kind]} VALUES (?, ?)", rows)
        self.db.execute("COMMIT")

    def insert_one(self, doc):
        oid = str(core.ObjectId())
        self.db.execute("INSERT INTO docs VALUES (?, ?)", (oid, json.dumps({"_id": oid, **doc})))

    def find_one_by_id(self, i):
        row = self.db.execute("SELECT body FROM docs WHERE id = ?", (self.ids[i],)).fetchone()
        return json.loads(row[0]) if row else None

    def find_one_keyed(self, kind, key):
        sql = f"SELECT body FROM {self.tables[kind]} WHERE id = ?"
        row = self.db.execute(sql, (key,)).fetchone()
        return json.loads(row[0]) if row else None

    def update_one_keyed(self, kind, key, value):
        sql = f"UPDATE {self.tables[kind]} SET body = json_set(body, '$.score', ?) WHERE id = ?"
        self.db.execute(sql, (value, key))

    def find_eq(self, field, value):
        sql = f"SELECT body FROM docs WHERE json_extract(body, '$.{field}') = ?"
        return [json.loads(r[0]) for r in self.db.execute(sql, (value,))]

    def scan(self, threshold):
        sql = "SELECT body FROM docs WHERE json_extract(body, '$.name') > ?"
        return [json.loads(r[0]) for r in self.db.execute(sql, (threshold,))]

    def update_one_by_id(self, i, value):
        self.db.execute("UPDATE docs SET body = json_set(body, '$.score', ?) WHERE id = ?", (value, self.ids[i]))

    def update_many_tenth(self, value):
        sql = "UPDATE docs SET body = json_set(body, '$.active', json(?)) WHERE json_extract(body, '$.k100') < 100"
        return self.db.execute(sql, (json.dumps(value),)).rowcount

    def count(self, threshold):
        sql = "SELECT count(*) FROM docs WHERE json_extract(body, '$.score') > ?"
        return self.db.execute(sql, (threshold,)).fetchone()[0]

    def file_size(self):
        base = os.path.join(self.path, "bench.sqlite")
        self.db.execute("PRAGMA wal_checkpoint(TRUNCATE)")
        return sum(os.path.getsize(p) for p in (base, base + "-wal") if os.path.exists(p))

    def close(self):
        self.db.close()


STORES = {"nimbat": Nimbat, "sqlite3": Sqlite}


def insert_many(store, docs) -> None:
    """One batch of documents, then the indexes the queries below use."""
    store.load(docs)
    for field in ("k1", "k100", "score"):
        store.create_index(field)


def run(stores, n: int, rng: random.Random) -> dict[str, dict[str, float]]:
    """Every row for every store; the stores take turns within a row (a single bulk call runs for
    one store right after the other)."""
    docs = [make_doc(i) for i in range(n)]
    probes = [rng.randrange(n) for _ in range(20000)]
    rows: dict[str, dict[str, float]] = {}
    rows["insert_many (docs/s)"] = {store.name: timed(lambda: insert_many(store, docs), n) for store in stores}
    for store in stores:
        for kind, key in (("int", int_id), ("str", str_id)):
            store.insert_keyed(kind, [{"_id": key(i), **make_doc(i)} for i in range(n)])
    # The loads leave millions of live objects: frozen, they no longer make each collection long.
    gc.collect()
    gc.freeze()
    singles = list(range(n, n + 300))
    rows["insert_one, durable each"] = taking_turns(stores, lambda st, i: st.insert_one(make_doc(i)), singles)
    rows["find_one by ObjectId _id"] = taking_turns(stores, lambda st, i: st.find_one_by_id(i), probes)
    for kind, key in (("int", int_id), ("str", str_id)):
        rows[f"find_one by {kind} _id"] = taking_turns(
            stores, lambda st, i: st.find_one_keyed(kind, key(i)), probes, BUDGET)
    rows["indexed eq, 1 doc"] = taking_turns(stores, lambda st, i: st.find_eq("k1", i), probes[:5000])
    rows["indexed eq, 100 docs"] = taking_turns(stores, lambda st, i: st.find_eq("k100", i % 1000), probes[:300])
    rows["indexed count (50%)"] = taking_turns(stores, lambda st, _: st.count(0.5), list(range(5)))
    rows["unindexed scan (1% match)"] = taking_turns(stores, lambda st, _: st.scan("user-99"), list(range(5)))
    updates = probes[:300]
    cpu_before = {store.name: 0.0 for store in stores}

    def cpu_timed(st, i):
        start = resource.getrusage(resource.RUSAGE_SELF)
        st.update_one_by_id(i, 0.5)
        end = resource.getrusage(resource.RUSAGE_SELF)
        cpu_before[st.name] += (end.ru_utime - start.ru_utime) + (end.ru_stime - start.ru_stime)

    rows["update_one by ObjectId _id"] = taking_turns(stores, cpu_timed, updates)
    cpu_per_write = {name: 1e6 * spent / len(updates) for name, spent in cpu_before.items()}
    for kind, key in (("int", int_id), ("str", str_id)):
        rows[f"update_one by {kind} _id"] = taking_turns(
            stores, lambda st, i: st.update_one_keyed(kind, key(i), 0.25), updates, BUDGET)
    rows["update_many 10% (docs/s)"] = {
        store.name: timed(lambda: store.update_many_tenth(True), n // 10) for store in stores}
    gc.unfreeze()
    out = {store.name: {row: rates[store.name] for row, rates in rows.items()} for store in stores}
    for store in stores:
        out[store.name]["_cpu_per_update"] = cpu_per_write[store.name]
    # Sanity: both stores answer the same questions the same way.
    for store in stores:
        out[store.name]["_check"] = (len(store.find_eq("k100", 7)), store.count(0.5), store.find_one_by_id(3)["k1"],
                                     store.find_one_keyed("int", 17)["k1"], store.find_one_keyed("str", "key17")["k1"])
    return out


def peak_rss_mb() -> float:
    """This process's own peak resident set: VmHWM starts afresh at exec, where getrusage's
    maxrss keeps the high-water mark of the process that forked it."""
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith("VmHWM:"):
                return int(line.split()[1]) / 1024
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024


def scale_child(name: str, n: int) -> dict:
    """Loads n documents in batches into a fresh store, then measures a few reads; in its own
    process so that its peak RSS is its own."""
    path = tempfile.mkdtemp(prefix=f"bench-scale-{name}-")
    try:
        store = STORES[name](path)
        rng = random.Random(7)
        batch = 10000
        start = time.perf_counter()
        for lo in range(0, n, batch):
            store.load([make_doc(i) for i in range(lo, min(n, lo + batch))])
        load = n / (time.perf_counter() - start)
        store.create_index("score")
        probes = [rng.randrange(n) for _ in range(20000)]
        out = {
            "load (docs/s)": load,
            "find_one by ObjectId _id": taking_turns([store], lambda st, i: st.find_one_by_id(i), probes, BUDGET)[name],
            "indexed count (50%)": timed(lambda: store.count(0.5), 1),
            "file size (MB)": store.file_size() / 1e6,
            "peak RSS (MB)": peak_rss_mb(),
        }
        store.close()
        return out
    finally:
        shutil.rmtree(path, ignore_errors=True)


# The ratios these rows must reach (nimbat ÷ sqlite3).
TARGETS = {"insert_many (docs/s)": ">= 1.0", "update_one by ObjectId _id": ">= 0.75",
           "update_one by int _id": ">= 0.75", "update_one by str _id": ">= 0.75"}


def print_table(title: str, results: dict) -> None:
    print(title)
    print(f"{'operation':30} {'nimbat':>14} {'sqlite3':>14} {'ratio':>7} {'target':>7}")
    for op, value in results["nimbat"].items():
        peer = results["sqlite3"][op]
        print(f"{op:30} {value:14,.1f} {peer:14,.1f} {value / peer:7.2f} {TARGETS.get(op, ''):>7}")


def main() -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("--docs", type=int, default=100000)
    parser.add_argument("--scale", type=int, default=0,
                        help="also load this many documents per store (e.g. 1000000), in child processes")
    parser.add_argument("--scale-child", choices=sorted(STORES), help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.scale_child:
        print(json.dumps(scale_child(args.scale_child, args.scale)))
        return
    paths = [tempfile.mkdtemp(prefix=f"bench-{cls.name}-") for cls in (Nimbat, Sqlite)]
    try:
        stores = [cls(path) for cls, path in zip((Nimbat, Sqlite), paths)]
        results = run(stores, args.docs, random.Random(42))
        for store in stores:
            store.close()
        del stores
    finally:
        for path in paths:
            shutil.rmtree(path, ignore_errors=True)
    check_n, check_s = results["nimbat"].pop("_check"), results["sqlite3"].pop("_check")
    cpu_n, cpu_s = results["nimbat"].pop("_cpu_per_update"), results["sqlite3"].pop("_cpu_per_update")
    if check_n != check_s:
        print(f"warning: answers differ: nimbat {check_n} sqlite {check_s}", file=sys.stderr)
    print_table(f"{args.docs} documents of ~1 KB (operations per second; ratio above 1.0: nimbat faster)",
                results)
    per_call = 1e6 / results["nimbat"]["find_one by ObjectId _id"]
    print(f"nimbat find_one by ObjectId _id: {per_call:.1f} us per call")
    print(f"CPU per durable update_one by ObjectId _id (user + system of this process): nimbat {cpu_n:.0f} us, "
          f"sqlite3 {cpu_s:.0f} us, ratio {cpu_n / cpu_s:.2f} (target <= 1.5)")
    if args.scale:
        scaled = {}
        for name in STORES:
            child = subprocess.run([sys.executable, __file__, "--scale", str(args.scale), "--scale-child", name],
                                   check=True, capture_output=True, text=True)
            scaled[name] = json.loads(child.stdout.strip().splitlines()[-1])
        print()
        print_table(f"{args.scale} documents, each store in its own process (sizes: ratio below 1.0 is smaller)",
                    scaled)


if __name__ == "__main__":
    main()
