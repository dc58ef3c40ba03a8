"""Reads outside a transaction while other sessions hold transactions open: they never wait for those
transactions, never fail because of them, and see the last committed state, nothing uncommitted."""

import threading

from pymongo import MongoClient
from pymongo.errors import OperationFailure


def reads_of(db):
    """Every kind of read a client makes, by name, answered as plain values."""
    c = db.c
    return {
        "find": lambda: sorted((d["_id"], d["v"]) for d in c.find({})),
        "find by _id": lambda: c.find_one({"_id": 2}),
        "count": lambda: c.count_documents({}),
        "estimated count": lambda: c.estimated_document_count(),
        "distinct": lambda: sorted(c.distinct("v")),
        "aggregate": lambda: [d["n"] for d in c.aggregate([{"$group": {"_id": None, "n": {"$sum": "$v"}}}])],
        "list indexes": lambda: sorted(i["name"] for i in c.list_indexes()),
        "list collections": lambda: db.list_collection_names(),
        "collStats": lambda: db.command("collStats", "c")["count"],
        "dbStats": lambda: db.command("dbStats")["collections"],
        "explain": lambda: db.command("explain", {"find": "c", "filter": {}})["ok"],
    }


def test_reads_of_other_sessions_answer_at_once_with_the_committed_state(mongo, server):
    committed = mongo.app.c
    committed.insert_many([{"_id": 1, "v": 10}, {"_id": 2, "v": 20}, {"_id": 3, "v": 30}])
    # A read that waited for the open transaction would be refused at once.
    mongo.admin.command("setParameter", 1, maxTransactionLockRequestTimeoutMillis=0)
    with MongoClient("127.0.0.1", server.port) as other:
        reads = reads_of(other.app)
        before = {name: read() for name, read in reads.items()}
        early = other.app.c.find({}, batch_size=1)
        assert next(early)["_id"] == 1
        with mongo.start_session() as session, session.start_transaction():
            committed.insert_one({"_id": 4, "v": 40}, session=session)
            committed.update_one({"_id": 2}, {"$set": {"v": 99}}, session=session)
            committed.delete_one({"_id": 3}, session=session)
            committed.database.other.insert_one({"_id": 1}, session=session)
            assert {name: read() for name, read in reads.items()} == before
            # A cursor opened before the transaction goes on with the committed documents.
            assert [d["_id"] for d in early] == [2, 3]
            # Writes of other sessions still wait for the transaction, and are refused here.
            try:
                other.app.c.insert_one({"_id": 5, "v": 50})
            except OperationFailure as refused:
                assert refused.code == 112
            else:
                raise AssertionError("a write passed an open transaction of another session")
        assert sorted((d["_id"], d["v"]) for d in other.app.c.find({})) == [(1, 10), (2, 99), (4, 40)]


def test_plain_aggregates_all_succeed_beside_many_clients_running_transactions(mongo, server):
    mongo.app.t.insert_many([{"_id": i, "v": i} for i in range(10)])
    mongo.admin.command("setParameter", 1, maxTransactionLockRequestTimeoutMillis=0)
    stop = threading.Event()
    committed = []

    def transact(i):
        with MongoClient("127.0.0.1", server.port) as own, own.start_session() as session:
            while not stop.is_set():
                try:
                    session.with_transaction(
                        lambda s: own.app.w.insert_one({"i": i}, session=s))
                    committed.append(i)
                except OperationFailure:
                    pass  # a start refused for another session's transaction: tried again

    clients = [threading.Thread(target=transact, args=(i,)) for i in range(16)]
    for client in clients:
        client.start()
    try:
        failures = []
        with MongoClient("127.0.0.1", server.port) as reader:
            for _ in range(30):
                try:
                    result = list(reader.app.t.aggregate([{"$group": {"_id": None, "n": {"$sum": "$v"}}}]))
                    assert result == [{"_id": None, "n": 45}]
                except OperationFailure as error:
                    failures.append(error.code)
    finally:
        stop.set()
        for client in clients:
            client.join()
    assert failures == []
    assert committed  # the transactions did run beside the reads
