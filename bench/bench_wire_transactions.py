"""Plain reads over the wire while other sessions run transactions: do they wait, do they fail?

Run on demand (not a test):
    NIMBAT_BUILD_DIR=<build> PYTHONPATH=<build>/python .venv/bin/python bench/bench_wire_transactions.py
        [--writers 16] [--reads 30]

One server over 1,000 accounts of balance 100. --writers client processes each run transactions
in a loop: move 1 from one account to another, with a short pause between the two updates so that
a transaction is open most of the time, then commit (a transaction that fails is aborted and the
loop goes on). Meanwhile a client outside any transaction runs --reads plain aggregates, one after
the other, summing every balance.

A read is "served at once" when it neither fails nor waits: it waits when it takes longer than ten
times the median of the same aggregate on the idle server, and at least a quarter of a second
(a read held at a transaction gate waits for a transaction to end). Every read that answers must
see the total of a committed state: 100,000. Target: every read served at once.
"""

from __future__ import annotations

import argparse
import multiprocessing
import random
import statistics
import shutil
import tempfile
import time

from pymongo import MongoClient
from pymongo.errors import PyMongoError

from harness import Server
from rows import record

ACCOUNTS = 1000
BALANCE = 100
PAUSE = 0.02
SUM = [{"$group": {"_id": None, "total": {"$sum": "$balance"}, "n": {"$sum": 1}}}]


def writer(uri: str, seed: int, started, stop, outcomes) -> None:
    rng = random.Random(seed)
    committed = failed = 0
    with MongoClient(uri, maxPoolSize=1) as client:
        accounts = client.bench.accounts
        while not stop.is_set():
            a, b = rng.sample(range(ACCOUNTS), 2)
            try:
                with client.start_session() as session:
                    session.start_transaction()
                    try:
                        accounts.update_one({"_id": a}, {"$inc": {"balance": -1}}, session=session)
                        time.sleep(PAUSE)
                        accounts.update_one({"_id": b}, {"$inc": {"balance": 1}}, session=session)
                        session.commit_transaction()
                        committed += 1
                    except BaseException:
                        if session.in_transaction:
                            session.abort_transaction()
                        raise
            except PyMongoError:
                failed += 1
            if committed + failed == 1:
                started.release()
    outcomes.put((committed, failed))


def timed_reads(accounts, count: int, budget: float) -> list[tuple[float, object]]:
    """(seconds, total or the error) of up to `count` aggregates, within `budget` seconds."""
    results = []
    end = time.perf_counter() + budget
    while len(results) < count and time.perf_counter() < end:
        start = time.perf_counter()
        try:
            answer = list(accounts.aggregate(SUM))[0]["total"]
        except PyMongoError as e:
            answer = e
        results.append((time.perf_counter() - start, answer))
    return results


def main() -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("--writers", type=int, default=16)
    parser.add_argument("--reads", type=int, default=30)
    args = parser.parse_args()
    data = tempfile.mkdtemp(prefix="bench-wire-txn-")
    context = multiprocessing.get_context("spawn")
    started, stop, outcomes = context.Semaphore(0), context.Event(), context.Queue()
    try:
        with Server(data) as server, MongoClient(server.uri) as client:
            accounts = client.bench.accounts
            accounts.insert_many([{"_id": i, "balance": BALANCE} for i in range(ACCOUNTS)])
            idle = timed_reads(accounts, args.reads, 60)
            threshold = max(0.25, 10 * statistics.median(s for s, _ in idle))
            writers = [context.Process(target=writer, args=(server.uri, w, started, stop, outcomes))
                       for w in range(args.writers)]
            for w in writers:
                w.start()
            for _ in writers:  # every writer has finished one transaction, and goes on
                started.acquire(timeout=120)
            busy = timed_reads(accounts, args.reads, 120)
            stop.set()
            committed = failed = 0
            for _ in writers:
                c, f = outcomes.get(timeout=120)
                committed, failed = committed + c, failed + f
            for w in writers:
                w.join()
    finally:
        shutil.rmtree(data, ignore_errors=True)

    errors = [answer for _, answer in busy if isinstance(answer, Exception)]
    waited = [s for s, answer in busy if not isinstance(answer, Exception) and s > threshold]
    wrong = [answer for _, answer in busy if not isinstance(answer, Exception) and answer != ACCOUNTS * BALANCE]
    served = len(busy) - len(errors) - len(waited)
    share = served / max(len(busy), 1)
    print(f"{len(busy)} plain aggregates beside {args.writers} clients in transactions "
          f"({committed} committed, {failed} failed meanwhile); waiting means over {threshold * 1e3:.0f} ms")
    print(f"  idle server: median {1e3 * statistics.median(s for s, _ in idle):.1f} ms")
    print(f"  beside transactions: {len(errors)} failed, {len(waited)} waited, {served} served at once; median "
          f"{1e3 * statistics.median(s for s, _ in busy):.1f} ms, longest {1e3 * max(s for s, _ in busy):.0f} ms")
    if errors:
        print(f"  first failure: {errors[0]}")
    if wrong:
        print(f"  WRONG totals (not a committed state): {wrong[:5]}")
    detail = (f"{len(errors)} failed, {len(waited)} waited of {len(busy)}; longest {1e3 * max(s for s, _ in busy):.0f} ms"
              + (f"; {len(wrong)} saw uncommitted totals" if wrong else ""))
    record("aggregates beside transactions, share served at once", share if not wrong else 0.0, ">= 1.0", detail)


if __name__ == "__main__":
    main()
