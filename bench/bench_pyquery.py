"""The Python-side matcher and update interpreter against the Python a user would otherwise write.

Run on demand (not a test):
    PYTHONPATH=<build>/python .venv/bin/python bench/bench_pyquery.py [--docs 100000] [--rounds 5]

Filter: a CompiledQuery with a three-clause filter over plain dicts, against a hand-written
predicate doing the same three tests, called from a list comprehension and through filter(). Update: apply_update with $set, $inc and $push, against a
hand-written function making the same three changes. Each row shows documents per second (best of
the rounds) and nimbat's speed relative to the hand-written function (above 1.0 means faster).
"""

from __future__ import annotations

import argparse
import random
import time

from nimbat import _nimbat_core as core

STATUSES = ["active", "idle", "closed", "pending"]


def make_docs(n: int) -> list[dict]:
    rng = random.Random(7)
    return [
        {
            "_id": i,
            "status": rng.choice(STATUSES),
            "age": rng.randint(18, 90),
            "score": rng.random() * 100,
            "tags": ["a", "b"],
            "n": rng.randint(0, 1000),
        }
        for i in range(n)
    ]


FILTER = {"status": "active", "age": {"$gte": 30}, "score": {"$lt": 50.0}}


def hand_written_predicate(d: dict) -> bool:
    if d.get("status") != "active":
        return False
    age = d.get("age")
    if age is None or not age >= 30:
        return False
    score = d.get("score")
    return score is not None and score < 50.0


UPDATE = {"$set": {"status": "seen"}, "$inc": {"n": 1}, "$push": {"tags": "x"}}


def hand_written_update(d: dict) -> None:
    d["status"] = "seen"
    n = d.get("n")
    d["n"] = 1 if n is None else n + 1
    tags = d.get("tags")
    if tags is None:
        tags = d["tags"] = []
    elif not isinstance(tags, list):
        tags = d["tags"] = [tags]
    tags.append("x")


def best_rates(runs, n: int, rounds: int) -> list[float]:
    """Documents per second of each run, best of `rounds`; the runs take turns within each round,
    so that a change of the machine's load during the benchmark falls on all of them alike."""
    best = [float("inf")] * len(runs)
    for _ in range(rounds):
        for i, run in enumerate(runs):
            start = time.perf_counter()
            run()
            best[i] = min(best[i], time.perf_counter() - start)
    return [n / b for b in best]


def main() -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("--docs", type=int, default=100_000)
    parser.add_argument("--rounds", type=int, default=7)
    args = parser.parse_args()
    docs = make_docs(args.docs)

    predicate = core.compile_query(FILTER)
    assert [d["_id"] for d in docs if predicate(d)] == [
        d["_id"] for d in docs if hand_written_predicate(d)
    ]
    native, python, native_filter, python_filter = best_rates(
        [
            lambda: [d for d in docs if predicate(d)],
            lambda: [d for d in docs if hand_written_predicate(d)],
            lambda: list(filter(predicate, docs)),
            lambda: list(filter(hand_written_predicate, docs)),
        ],
        len(docs),
        args.rounds,
    )

    # Each round updates fresh copies, made outside the timed part; the tags lists are copied so
    # that no round sees another's pushes.
    def fresh() -> list[dict]:
        return [dict(d, tags=list(d["tags"])) for d in docs]

    apply_update = core.apply_update
    check_native, check_python = fresh(), fresh()
    for d in check_native:
        apply_update(d, UPDATE)
    for d in check_python:
        hand_written_update(d)
    assert check_native == check_python

    # Both loops are written out as a user would write them: one call per document.
    def native_round(batch: list[dict]) -> None:
        update = UPDATE
        for d in batch:
            apply_update(d, update)

    def python_round(batch: list[dict]) -> None:
        update_one = hand_written_update
        for d in batch:
            update_one(d)

    def update_rates() -> list[float]:
        best = [float("inf"), float("inf")]
        for _ in range(args.rounds):
            for i, run_round in enumerate((native_round, python_round)):
                batch = fresh()
                start = time.perf_counter()
                run_round(batch)
                best[i] = min(best[i], time.perf_counter() - start)
        return [len(docs) / b for b in best]

    native_update, python_update = update_rates()

    print(f"{'workload':<44}{'nimbat docs/s':>16}{'Python docs/s':>16}{'ratio':>8}")
    rows = [
        ("CompiledQuery, 3-clause filter", native, python),
        ("CompiledQuery through filter()", native_filter, python_filter),
        ("apply_update $set/$inc/$push", native_update, python_update),
    ]
    for name, ours, theirs in rows:
        print(f"{name:<44}{ours:>16,.0f}{theirs:>16,.0f}{ours / theirs:>8.2f}")


if __name__ == "__main__":
    main()
