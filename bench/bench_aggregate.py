"""Engine aggregation from Python: aggregate_engine against sqlite3 storing JSON text.

Run on demand (not a test):
    PYTHONPATH=<build>/python .venv/bin/python bench/bench_aggregate.py [--orders 100000]

Both stores hold the same orders and customers (~300 B each; by default 100k orders over 10k
customers) in the same run. Two questions, each answered as a list of Python dicts:
  - group: the paid orders' total and count per customer, largest total first
    (nimbat: $match + $group + $sort; SQLite: WHERE/GROUP BY/ORDER BY over json_extract);
  - lookup: every order with its customer embedded, joined on customer_id, which is indexed
    (nimbat: $lookup with an index on customers.customer_id; SQLite: JOIN on an expression index
    of json_extract, the joined document built in SQL with json_set and parsed once per row).
Rows/s counts the orders read; the ratio is nimbat's speed relative to SQLite (above 1.0 means
nimbat is faster). The best of a few runs is kept for each.
"""

from __future__ import annotations

import argparse
import json
import os
import shutil
import sqlite3
import sys
import tempfile
import time

from nimbat import _nimbat_core as core

STATUSES = ["new", "paid", "shipped", "paid", "cancelled"]
REPEATS = 3


def make_order(i: int, customers: int) -> dict:
    return {
        "_id": i,
        "customer_id": (i * 7919) % customers,
        "status": STATUSES[i % len(STATUSES)],
        "amount": round((i * 37 % 10000) / 100.0, 2),
        "item": f"sku-{i % 997:04d}",
        "note": "o" * 200,
    }


def make_customer(j: int) -> dict:
    return {
        "_id": f"c{j}",
        "customer_id": j,
        "name": f"customer {j}",
        "email": f"customer{j}@example.com",
        "city": ["Oslo", "Lima", "Pune", "Kyiv"][j % 4],
        "note": "c" * 200,
    }


GROUP_PIPELINE = [
    {"$match": {"status": "paid"}},
    {"$group": {"_id": "$customer_id", "total": {"$sum": "$amount"}, "n": {"$sum": 1}}},
    {"$sort": {"total": -1, "_id": 1}},
]
LOOKUP_PIPELINE = [
    {"$lookup": {"from": "customers", "localField": "customer_id", "foreignField": "customer_id",
                 "as": "customer"}},
]


class Nimbat:
    name = "nimbat"

    def __init__(self, path: str, orders, customers):
        self.client = core.TarnLocalClient(path)
        db = self.client.get_db("bench")
        self.orders = db.collection("orders")
        self.customers = db.collection("customers")
        for start in range(0, len(orders), 10000):
            self.orders.insert_many(orders[start:start + 10000])
        self.customers.insert_many(customers)
        self.customers.create_index("customer_id")

    def group(self):
        return self.orders.aggregate_engine(GROUP_PIPELINE)

    def lookup(self):
        return self.orders.aggregate_engine(LOOKUP_PIPELINE)

    def close(self):
        self.client.close()


class Sqlite:
    name = "sqlite3"

    def __init__(self, path: str, orders, customers):
        self.db = sqlite3.connect(os.path.join(path, "bench.sqlite"), isolation_level=None)
        self.db.execute("PRAGMA journal_mode=WAL")
        self.db.execute("PRAGMA synchronous=FULL")
        self.db.execute("CREATE TABLE orders (id INTEGER PRIMARY KEY, body TEXT NOT NULL)")
        self.db.execute("CREATE TABLE customers (id TEXT PRIMARY KEY, body TEXT NOT NULL)")
        self.db.execute("BEGIN")
        self.db.executemany("INSERT INTO orders VALUES (?, ?)",
                            [(o["_id"], json.dumps(o)) for o in orders])
        self.db.executemany("INSERT INTO customers VALUES (?, ?)",
                            [(c["_id"], json.dumps(c)) for c in customers])
        self.db.execute("COMMIT")
        self.db.execute(
            "CREATE INDEX customer_id ON customers (json_extract(body, '$.customer_id'))")
        self.db.execute("ANALYZE")

    def group(self):
        sql = ("SELECT json_extract(body, '$.customer_id') AS cid, "
               "sum(json_extract(body, '$.amount')) AS total, count(*) AS n FROM orders "
               "WHERE json_extract(body, '$.status') = 'paid' GROUP BY cid "
               "ORDER BY total DESC, cid ASC")
        return [{"_id": cid, "total": total, "n": n} for cid, total, n in self.db.execute(sql)]

    def lookup(self):
        sql = ("SELECT json_set(o.body, '$.customer', "
               "CASE WHEN c.body IS NULL THEN json_array() ELSE json_array(json(c.body)) END) "
               "FROM orders o LEFT JOIN customers c "
               "ON json_extract(c.body, '$.customer_id') = json_extract(o.body, '$.customer_id') "
               "ORDER BY o.id")
        return [json.loads(row[0]) for row in self.db.execute(sql)]

    def close(self):
        self.db.close()


def best_rate(fn, rows: int):
    best, result = 0.0, None
    for _ in range(REPEATS):
        start = time.perf_counter()
        result = fn()
        best = max(best, rows / (time.perf_counter() - start))
    return best, result


def main() -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("--orders", type=int, default=100000)
    parser.add_argument("--customers", type=int, default=10000)
    args = parser.parse_args()
    orders = [make_order(i, args.customers) for i in range(args.orders)]
    customers = [make_customer(j) for j in range(args.customers)]

    rates, answers = {}, {}
    for cls in (Nimbat, Sqlite):
        path = tempfile.mkdtemp(prefix=f"bench-{cls.name}-")
        try:
            store = cls(path, orders, customers)
            for op in ("group", "lookup"):
                rate, result = best_rate(getattr(store, op), args.orders)
                rates[(cls.name, op)] = rate
                answers[(cls.name, op)] = result
            store.close()
            del store
        finally:
            shutil.rmtree(path, ignore_errors=True)

    # Orders come in the collection's `_id` key-text order from nimbat, in id order from SQLite.
    answers[("nimbat", "lookup")].sort(key=lambda d: d["_id"])
    for op in ("group", "lookup"):
        if answers[("nimbat", op)] != answers[("sqlite3", op)]:
            print(f"warning: the stores answer {op} differently", file=sys.stderr)
    print(f"{args.orders} orders x {args.customers} customers (~300 B each)")
    print(f"{'pipeline':34} {'nimbat rows/s':>14} {'sqlite3 rows/s':>15} {'ratio':>7}")
    labels = {"group": "$match + $group + $sort", "lookup": "$lookup on indexed customer_id"}
    for op in ("group", "lookup"):
        n, s = rates[("nimbat", op)], rates[("sqlite3", op)]
        print(f"{labels[op]:34} {n:14,.0f} {s:15,.0f} {n / s:7.2f}")


if __name__ == "__main__":
    main()
