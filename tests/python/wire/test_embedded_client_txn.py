"""An application that serves its TarnLocalClient over the wire and goes on using it in-process:
while a wire session holds a transaction open, the application's own calls stay out of it. They
read the committed state, and their writes wait for the transaction to end (or fail with a clear
error once the server's wait bound has passed), so another user's abort never takes back a write
the application was told had been made."""

import contextlib
import threading
import time

import pytest
from pymongo import MongoClient
from pymongo.errors import OperationFailure

import nimbat._nimbat_core as core
from wire_harness import running_server

COMMITTED = {"_id": "committed", "k": 1}
UNCOMMITTED = {"_id": "wire-uncommitted", "k": 2}
REFUSAL = "a transaction of another session holds the database; try again"


@contextlib.contextmanager
def open_wire_transaction(data_dir, wait_bound_ms):
    """A served client with one committed document, and a PyMongo session whose transaction has
    inserted a second one and is still open; the server bounds waits for a transaction at
    `wait_bound_ms`. Yields (collection handle, PyMongo client, session)."""
    with running_server(data_dir) as running:
        coll = running.client.get_db("shop").collection("items")
        coll.create_index("k")
        coll.insert_one(dict(COMMITTED))
        with MongoClient("127.0.0.1", running.port, directConnection=True) as mongo:
            mongo.admin.command("setParameter", 1,
                                maxTransactionLockRequestTimeoutMillis=wait_bound_ms)
            with mongo.start_session() as session:
                session.start_transaction()
                mongo.shop.items.insert_one(dict(UNCOMMITTED), session=session)
                yield coll, mongo, session
                if session.in_transaction:
                    session.abort_transaction()


@pytest.fixture
def embedded(tmp_path):
    """open_wire_transaction with no waiting: a write that would wait fails at once."""
    with open_wire_transaction(tmp_path, 0) as opened:
        yield opened


# Every read shape, each through its own code path (an `_id` lookup, an index, a scan, a stream).
READS = {
    "find all": lambda c: c.find({}),
    "find by _id": lambda c: c.find({"_id": "wire-uncommitted"}),
    "find by indexed field": lambda c: c.find({"k": 2}),
    "find with projection": lambda c: c.find({}, {"k": 1}),
    "find_one": lambda c: [c.find_one({"k": {"$gte": 2}})],
    "get_by_id": lambda c: [c.get_by_id("wire-uncommitted")],
    "find_iter": lambda c: list(c.find_iter({})),
    "count_documents": lambda c: c.count_documents({}),
    "aggregate_engine": lambda c: c.aggregate_engine([{"$match": {}}]),
}
COMMITTED_VIEW = {
    "find all": [COMMITTED],
    "find by _id": [],
    "find by indexed field": [],
    "find with projection": [COMMITTED],
    "find_one": [None],
    "get_by_id": [None],
    "find_iter": [COMMITTED],
    "count_documents": 1,
    "aggregate_engine": [COMMITTED],
}


def test_in_process_reads_see_the_committed_state_while_a_wire_transaction_is_open(embedded):
    coll, mongo, session = embedded
    for name, read in READS.items():
        assert read(coll) == COMMITTED_VIEW[name], name
    assert [i["name"] for i in coll.list_indexes()] == ["k_1"]
    assert coll.explain({"k": 2})["index_used"] == "k_1"

    # The session itself still reads its own write inside its transaction.
    assert len(list(mongo.shop.items.find({}, session=session))) == 2
    session.commit_transaction()
    assert coll.count_documents({}) == 2
    assert coll.find({"_id": "wire-uncommitted"}) == [UNCOMMITTED]


# In-process writes of every kind, and what each leaves behind once it has run.
WRITES = {
    "insert_one": (lambda c: c.insert_one({"_id": "in-process"}), {"_id": "in-process"}),
    "insert_many": (lambda c: c.insert_many([{"_id": "in-process"}]), {"_id": "in-process"}),
    "update_one": (lambda c: c.update_one({"_id": "committed"}, {"$set": {"v": 1}}),
                   {"_id": "committed", "k": 1, "v": 1}),
    "update_many": (lambda c: c.update_many({}, {"$set": {"v": 1}}),
                    {"_id": "committed", "k": 1, "v": 1}),
    "delete_one": (lambda c: c.delete_one({"_id": "committed"}), None),
    "delete_many": (lambda c: c.delete_many({}), None),
    "find_one_and_update": (lambda c: c.find_one_and_update({"_id": "committed"}, {"$set": {"v": 1}}),
                            {"_id": "committed", "k": 1, "v": 1}),
    "find_one_and_replace": (lambda c: c.find_one_and_replace({"_id": "committed"}, {"v": 1}),
                             {"_id": "committed", "v": 1}),
    "find_one_and_delete": (lambda c: c.find_one_and_delete({"_id": "committed"}), None),
}


@pytest.mark.parametrize("name", list(WRITES))
def test_an_in_process_write_never_joins_a_wire_transaction_and_fails_clearly_past_the_bound(
        embedded, name):
    coll, mongo, session = embedded
    write, after = WRITES[name]
    with pytest.raises(core.TransactionError, match=REFUSAL):
        write(coll)
    # Nothing of it went anywhere: not into the committed state, not into the open transaction.
    session.commit_transaction()
    assert sorted(coll.find({}), key=lambda d: d["_id"]) == [COMMITTED, UNCOMMITTED]

    write(coll)  # with the transaction over, the same write goes through
    if after is None:
        assert coll.find({"_id": "committed"}) == []
    else:
        assert coll.find({"_id": after["_id"]}) == [after]


@pytest.mark.parametrize("method, args", [
    ("create_index", ("v",)),
    ("drop_index", ("k_1",)),
    ("rebuild_all_indexes", ()),
    ("reap_expired", ()),
])
def test_in_process_index_writes_wait_for_the_wire_transaction_too(embedded, method, args):
    coll, mongo, session = embedded
    with pytest.raises(core.TransactionError, match=REFUSAL):
        getattr(coll, method)(*args)
    session.abort_transaction()
    getattr(coll, method)(*args)


def test_a_waiting_in_process_write_goes_through_once_the_wire_transaction_aborts(tmp_path):
    with open_wire_transaction(tmp_path, 60000) as (coll, mongo, session):
        outcome = {}

        def write():
            try:
                outcome["result"] = coll.insert_one({"_id": "in-process"})
            except Exception as e:  # reported below
                outcome["error"] = e

        writer = threading.Thread(target=write)
        writer.start()
        writer.join(0.5)  # room for the write to join the transaction, which it must not
        session.abort_transaction()
        writer.join()
        assert outcome == {"result": {"inserted_id": "in-process"}}
        # The acknowledged write outlives the other session's abort; the aborted write is gone.
        assert sorted(d["_id"] for d in coll.find({})) == ["committed", "in-process"]


def test_wire_commands_get_their_turn_while_the_application_writes_back_to_back(tmp_path):
    # Each in-process write holds the client's transaction slot while it runs, and two threads
    # take it in turn without a pause: the slot is hardly ever free, yet wire commands get in.
    with running_server(tmp_path) as running:
        local = running.client.get_db("shop").collection("local")
        stop = threading.Event()
        written = []

        def write():
            while not stop.is_set():
                local.insert_one({})
                written.append(1)

        writers = [threading.Thread(target=write) for _ in range(2)]
        for writer in writers:
            writer.start()
        try:
            while len(written) < 100:
                time.sleep(0.01)
            with MongoClient("127.0.0.1", running.port, directConnection=True, retryWrites=False,
                             socketTimeoutMS=30000) as mongo:
                for i in range(3):
                    mongo.shop.wire.insert_one({"_id": i})
                assert mongo.shop.wire.count_documents({}) == 3
        finally:
            stop.set()
            for writer in writers:
                writer.join()


def test_wire_commands_stay_out_of_the_transactions_the_application_opens(tmp_path):
    # The application opens a transaction, inserts and aborts, over and over, while wire clients
    # insert and read. A wire command let in just before the application opens its transaction
    # must not run in it: its write would vanish with the abort, its read would see the
    # application's uncommitted document.
    with running_server(tmp_path) as running:
        client = running.client
        items = client.get_db("shop").collection("items")
        done = threading.Event()

        def application():
            k = 0
            while not done.is_set():
                k += 1
                client.wire_txn_begin()
                try:
                    items.insert_one({"_id": f"app-{k}", "aborted": True})
                    done.wait(0.002)
                finally:
                    client.wire_txn_abort()
                done.wait(0.001)

        acknowledged, seen_aborted, failures = [], [], []

        def wire_client(w):
            with MongoClient("127.0.0.1", running.port, directConnection=True, retryWrites=False,
                             socketTimeoutMS=60000) as mongo:
                wire_items = mongo.shop.items
                for k in range(100):
                    try:
                        wire_items.insert_one({"_id": f"wire-{w}-{k}"})
                        acknowledged.append(f"wire-{w}-{k}")
                        seen_aborted.extend(d["_id"] for d in wire_items.find({"aborted": True}))
                    except OperationFailure as e:
                        failures.append((e.code, str(e)))

        app = threading.Thread(target=application)
        wires = [threading.Thread(target=wire_client, args=(w,)) for w in range(4)]
        app.start()
        for t in wires:
            t.start()
        for t in wires:
            t.join()
        done.set()
        app.join()

        present = {d["_id"] for d in items.find({})}
        assert [a for a in acknowledged if a not in present] == []
        assert seen_aborted == []
        # A command kept out of the application's transaction too long is refused as the gate
        # refuses one it kept out, never with an error about the client's internals.
        assert [f for f in failures if f[0] != 112] == []
