"""A server killed with SIGKILL while eight clients insert: every insert it acknowledged is there when
the data directory is opened again, although the writes of the clients share their syncs."""

import threading

from pymongo import MongoClient
from pymongo.errors import PyMongoError

import nimbat._nimbat_core as core
from wire_harness import ServerProcess, wait_until

CLIENTS = 8
ROUNDS = 3
# Acknowledged inserts to wait for before each kill, and how long that may take at most.
ACKS_BEFORE_KILL = 400
DEADLINE_SECONDS = 120


def insert_until_refused(port, first_id, acked, lock):
    """Inserts documents with ids from first_id on, one at a time, until the server is gone; records
    the id of every acknowledged insert."""
    # The selection timeout is how long a writer outlives the server; a busy machine needs seconds
    # to connect at all.
    with MongoClient("127.0.0.1", port, serverSelectionTimeoutMS=15000, retryWrites=False) as client:
        coll = client.app.items
        for i in range(first_id, first_id + 10**6):
            try:
                coll.insert_one({"_id": i, "pad": "p" * 300})
            except PyMongoError:
                return
            with lock:
                acked.add(i)


def test_every_acknowledged_insert_survives_a_killed_server(tmp_path):
    acked = set()
    lock = threading.Lock()
    for round_ in range(ROUNDS):
        with ServerProcess(tmp_path) as server:
            base = len(acked)
            writers = [threading.Thread(target=insert_until_refused,
                                        args=(server.port, (round_ * CLIENTS + c) * 10**6, acked, lock))
                       for c in range(CLIENTS)]
            for w in writers:
                w.start()
            try:
                assert wait_until(lambda: len(acked) - base >= ACKS_BEFORE_KILL, DEADLINE_SECONDS, 0.01), \
                    "the clients' inserts did not get through"
            finally:
                server.kill()
                for w in writers:
                    w.join()

    client = core.TarnLocalClient(str(tmp_path))
    try:
        stored = {d["_id"] for d in client.get_db("app").collection("items").find({}, {"_id": 1})}
    finally:
        client.close()
    missing = acked - stored
    assert not missing, f"{len(missing)} acknowledged inserts lost, e.g. {sorted(missing)[:5]}"
