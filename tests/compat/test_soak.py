"""Soaks: 16 PyMongo connections on ~1 KB documents for a minute each.

Mixed CRUD: each worker owns its keys and keeps the state every acknowledged write left behind;
afterwards the server must hold exactly that state and no connection may have failed. Every write
also leaves an oplog row, so the file grows all along and the page cache keeps what was written:
resident memory may grow by what the file grew, and beyond that by at most half its figure after
the first 10 seconds.

Reads over a loaded collection: the file does not grow, so resident memory at the end (and at every
sample) stays within 1.5x of what it was after the first 10 seconds; growth here is memory the
request path does not give back.
"""

import os
import random
import threading
import time

import pymongo
from pymongo import monitoring

from compat_harness import rss_kib
from pending import needs

WORKERS = 16
SECONDS = float(os.environ.get("NIMBAT_SOAK_SECONDS", "60"))
WARMUP_SECONDS = min(10.0, SECONDS / 6)
PAD = "s" * 950


class PoolTrouble(monitoring.ConnectionPoolListener):
    """Collects every pool clear and every connection the driver closed because of an error."""

    def __init__(self):
        self.events = []

    def pool_cleared(self, event):
        self.events.append(f"pool cleared: {event.address}")

    def connection_closed(self, event):
        if event.reason == monitoring.ConnectionClosedReason.ERROR:
            self.events.append(f"connection {event.connection_id} closed by error")

    def connection_check_out_failed(self, event):
        self.events.append(f"check-out failed: {event.reason}")

    def pool_created(self, event): pass
    def pool_ready(self, event): pass
    def pool_closed(self, event): pass
    def connection_created(self, event): pass
    def connection_ready(self, event): pass
    def connection_check_out_started(self, event): pass
    def connection_checked_out(self, event): pass
    def connection_checked_in(self, event): pass


def file_kib(served):
    return os.path.getsize(os.path.join(served.data_dir, "data.tarn")) // 1024


def worker(uri, k, stop, listener, state, failures):
    rng = random.Random(k)
    live = {}  # key -> version of the last acknowledged write; deleted keys are dropped
    deleted = set()
    try:
        with pymongo.MongoClient(uri, maxPoolSize=1, serverSelectionTimeoutMS=10000,
                                 event_listeners=[listener]) as client:
            coll = client.soak.docs
            n = 0
            while not stop.is_set():
                roll = rng.random()
                if roll < 0.35 or not live:
                    key = f"w{k}-{n}"
                    n += 1
                    coll.insert_one({"_id": key, "v": 0, "worker": k, "pad": PAD})
                    live[key] = 0
                elif roll < 0.70:
                    key = rng.choice(list(live))
                    doc = coll.find_one({"_id": key})
                    assert doc is not None and doc["v"] == live[key], (key, doc, live[key])
                elif roll < 0.90:
                    key = rng.choice(list(live))
                    result = coll.update_one({"_id": key}, {"$inc": {"v": 1}})
                    assert result.modified_count == 1, key
                    live[key] += 1
                else:
                    key = rng.choice(list(live))
                    assert coll.delete_one({"_id": key}).deleted_count == 1, key
                    del live[key]
                    deleted.add(key)
    except Exception as e:  # any failed call fails the soak; reported by the test
        failures.append(f"worker {k}: {e!r}")
    state[k] = (live, deleted)


READ_KEYS = 5000


def reader(uri, k, stop, listener, state, failures):
    rng = random.Random(k)
    try:
        with pymongo.MongoClient(uri, maxPoolSize=1, serverSelectionTimeoutMS=10000,
                                 event_listeners=[listener]) as client:
            coll = client.soak.docs
            while not stop.is_set():
                roll = rng.random()
                key = f"r{rng.randrange(READ_KEYS)}"
                if roll < 0.5:
                    assert coll.find_one({"_id": key})["v"] == 0, key
                elif roll < 0.7:
                    assert len(list(coll.find({"v": {"$gte": 0}}).limit(50))) == 50
                elif roll < 0.85:
                    assert coll.count_documents({"_id": key}) == 1, key
                else:
                    got = list(coll.aggregate([{"$match": {"_id": key}}, {"$project": {"v": 1}}]))
                    assert got == [{"_id": key, "v": 0}], (key, got)
    except Exception as e:  # any failed call fails the soak; reported by the test
        failures.append(f"reader {k}: {e!r}")
    state[k] = None


def soak(served, target):
    """Runs WORKERS threads of `target` for SECONDS; returns (per-worker state, RSS after warm-up,
    the worst RSS sampled afterwards, the file's growth in KiB since the warm-up)."""
    pid = served.process.pid
    listener = PoolTrouble()
    stop = threading.Event()
    state, failures = {}, []
    threads = [threading.Thread(target=target, args=(served.uri, k, stop, listener, state, failures))
               for k in range(WORKERS)]
    for t in threads:
        t.start()
    time.sleep(WARMUP_SECONDS)
    baseline = rss_kib(pid)
    file_at_baseline = file_kib(served)
    samples = []
    deadline = time.monotonic() + SECONDS - WARMUP_SECONDS
    while time.monotonic() < deadline and not failures:
        time.sleep(1)
        samples.append(rss_kib(pid))
    stop.set()
    for t in threads:
        t.join(timeout=60)
    assert not any(t.is_alive() for t in threads), "a worker hung"
    assert failures == [] and listener.events == [], failures + listener.events
    assert len(state) == WORKERS
    worst = max(samples + [rss_kib(pid)])
    return state, baseline, worst, file_kib(served) - file_at_baseline


@needs("insert", "find", "update", "delete")
def test_soak_mixed_crud_sixteen_connections(served):
    state, baseline, worst, grown = soak(served, worker)

    with pymongo.MongoClient(served.uri, serverSelectionTimeoutMS=60000) as client:
        stored = {d["_id"]: d for d in client.soak.docs.find({}, {"pad": 0})}
    expected = {key: v for live, _ in state.values() for key, v in live.items()}
    gone = set().union(*(deleted for _, deleted in state.values()))
    assert len(expected) > WORKERS  # the soak did write
    missing = [key for key in expected if key not in stored]
    stale = [key for key, v in expected.items() if key in stored and stored[key]["v"] != v]
    resurrected = [key for key in gone if key in stored]
    assert (missing, stale, resurrected) == ([], [], [])
    assert set(stored) == set(expected)

    # The page cache keeps the pages the workload writes (up to its bound, far above this run), so
    # memory may grow by what the file grew; anything beyond half the warm-up figure on top of that
    # is memory the server does not give back.
    assert worst <= 1.5 * baseline + grown, (
        f"RSS grew from {baseline} KiB after warm-up to {worst} KiB; the file grew {grown} KiB")


@needs("insert", "find", "count", "aggregate")
def test_soak_reads_sixteen_connections_hold_memory_steady(served):
    with pymongo.MongoClient(served.uri, serverSelectionTimeoutMS=60000) as client:
        client.soak.docs.insert_many([{"_id": f"r{i}", "v": 0, "pad": PAD} for i in range(READ_KEYS)])
    _, baseline, worst, grown = soak(served, reader)
    assert grown == 0
    assert worst <= 1.5 * baseline, f"RSS grew from {baseline} KiB after warm-up to {worst} KiB"
