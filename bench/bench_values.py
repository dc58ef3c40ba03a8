"""Python <-> BSON conversion speed: nimbat's to_bson/from_bson against PyMongo's C extension.

Run on demand (not a test):
    PYTHONPATH=<build>/python .venv/bin/python bench/bench_values.py [--seconds 1.0]

Each shape is encoded and decoded by both libraries in the same run; the table shows operations
per second and nimbat's speed relative to PyMongo (above 1.0 means faster).
"""

from __future__ import annotations

import argparse
import datetime as dt
import sys
import time

import bson
from nimbat import _nimbat_core as core


def flat_doc() -> dict:
    # About 150 bytes of BSON: the common scalar kinds side by side.
    return {
        "name": "Ada Lovelace",
        "age": 36,
        "score": 98.5,
        "active": True,
        "email": "ada@example.org",
        "visits": 1234567,
        "tags": "math",
        "note": None,
        "city": "London",
        "zip": "EC1A 1BB",
    }


def nested_doc() -> dict:
    # About 2 KB: documents in documents, short arrays, mixed scalars.
    def person(i: int) -> dict:
        return {
            "id": i,
            "name": f"person-{i}",
            "address": {"street": f"{i} Main St", "city": "Springfield", "geo": [12.5 + i, -3.25]},
            "flags": [True, False, i % 2 == 0],
            "rating": i * 1.5,
        }

    return {"org": "acme", "members": [person(i) for i in range(12)], "meta": {"v": 3, "ok": True}}


def array_doc() -> dict:
    return {"items": [{"sku": f"sku-{i}", "qty": i, "price": i * 0.25} for i in range(1000)]}


def ids_dates_doc(oid_cls) -> dict:
    base = dt.datetime(2024, 5, 6, 7, 8, 9, 123000, tzinfo=dt.timezone.utc)
    return {
        "_id": oid_cls(),
        "created": base,
        "events": [{"at": base + dt.timedelta(seconds=i), "by": oid_cls()} for i in range(20)],
    }


def rate(fn, arg, seconds: float) -> float:
    """Calls per second in the best of five rounds (the machine may be shared)."""
    number = 1
    while True:
        start = time.perf_counter()
        for _ in range(number):
            fn(arg)
        if time.perf_counter() - start >= seconds / 10:
            break
        number *= 2
    best = float("inf")
    for _ in range(5):
        start = time.perf_counter()
        for _ in range(number):
            fn(arg)
        best = min(best, time.perf_counter() - start)
    return number / best


def main() -> int:
    parser = argparse.ArgumentParser()
    parser.add_argument("--seconds", type=float, default=1.0, help="rough time per measurement")
    args = parser.parse_args()
    if not bson.has_c():
        print("warning: PyMongo's C extension is not available; comparing against pure Python")

    shapes = [
        ("flat ~150 B", flat_doc(), flat_doc()),
        ("nested ~2 KB", nested_doc(), nested_doc()),
        ("1000 sub-docs", array_doc(), array_doc()),
        ("dates + ObjectIds", ids_dates_doc(core.ObjectId), ids_dates_doc(bson.ObjectId)),
    ]
    print(f"{'shape':<20} {'bytes':>7} {'op':<7} {'nimbat ops/s':>14} {'pymongo ops/s':>14} {'ratio':>7}")
    for name, ours, theirs in shapes:
        raw_ours = core.to_bson(ours)
        raw_theirs = bson.encode(theirs)
        for op, f_ours, a_ours, f_theirs, a_theirs in (
            ("encode", core.to_bson, ours, bson.encode, theirs),
            ("decode", core.from_bson, raw_ours, bson.decode, raw_theirs),
        ):
            r_ours = rate(f_ours, a_ours, args.seconds)
            r_theirs = rate(f_theirs, a_theirs, args.seconds)
            print(
                f"{name:<20} {len(raw_ours):>7} {op:<7} {r_ours:>14,.0f} {r_theirs:>14,.0f}"
                f" {r_ours / r_theirs:>7.2f}"
            )
    return 0


if __name__ == "__main__":
    sys.exit(main())
