"""A soak: 16 PyMongo connections doing mixed CRUD on ~1 KB documents for a minute.

Each worker owns its keys and keeps the state every acknowledged write left behind; afterwards
the server must hold exactly that state, no connection may have failed, and the server's
resident memory at the end (and at every sample) stays within 1.5x of what it was after the
first 10 seconds.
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


@needs("insert", "find", "update", "delete")
def test_soak_mixed_crud_sixteen_connections(served):
    pid = served.process.pid
    listener = PoolTrouble()
    stop = threading.Event()
    state, failures = {}, []
    threads = [threading.Thread(target=worker, args=(served.uri, k, stop, listener, state, failures))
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

    with pymongo.MongoClient(served.uri, serverSelectionTimeoutMS=5000) as client:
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
    worst = max(samples + [rss_kib(pid)])
    grown = file_kib(served) - file_at_baseline
    assert worst <= 1.5 * baseline + grown, (
        f"RSS grew from {baseline} KiB after warm-up to {worst} KiB; the file grew {grown} KiB")
