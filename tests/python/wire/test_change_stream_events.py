"""Change streams over the wire see everything that happens to their collection, exactly once and
in commit order: the writes of committed transactions (none of an aborted one), also after a
resume across a server restart; an update's document as it stands (fullDocument: updateLookup);
and the end of the collection, a drop or a rename, which ends the stream with an invalidate event
instead of letting it go on into a collection made later under the name. Cluster times name points
of that order exactly: they never go back, across restarts either, and a stream started at a
reply's operationTime begins with the writes after that reply."""

import time

import pytest
from bson import Timestamp
from pymongo import MongoClient
from pymongo.errors import OperationFailure

from wire_harness import ServerProcess

AWAIT_MS = 100
INVALID_OPTIONS = 72


def events_from(stream, count, idle_tries=100):
    """The next `count` events (fewer if they do not come, or the stream ends)."""
    got = []
    for _ in range(count + idle_tries):
        if len(got) == count or not stream.alive:
            break
        event = stream.try_next()
        if event is not None:
            got.append(event)
    return got


def summary(events):
    return [(e["operationType"], e.get("documentKey", {}).get("_id")) for e in events]


def run_transaction(client, col, abort=False):
    with client.start_session() as session:
        session.start_transaction()
        col.insert_one({"_id": "t1", "v": 1}, session=session)
        col.insert_one({"_id": "t2", "v": 1}, session=session)
        col.update_one({"_id": "t1"}, {"$set": {"v": 2}}, session=session)
        col.delete_one({"_id": "t2"}, session=session)
        if abort:
            session.abort_transaction()
        else:
            session.commit_transaction()


TRANSACTION_EVENTS = [("insert", "t1"), ("insert", "t2"), ("update", "t1"), ("delete", "t2")]


def test_a_stream_sees_the_writes_of_a_committed_transaction_and_nothing_of_an_aborted_one(mongo):
    col = mongo.r.c
    col.insert_one({"_id": "before"})
    with col.watch(max_await_time_ms=AWAIT_MS) as stream:
        run_transaction(mongo, col, abort=True)
        col.insert_one({"_id": "between"})
        run_transaction(mongo, col)
        col.insert_one({"_id": "after"})
        events = events_from(stream, 6)
    assert summary(events) == [("insert", "between"), *TRANSACTION_EVENTS, ("insert", "after")]
    # Commit order is token order.
    tokens = [e["_id"]["_data"] for e in events]
    assert tokens == sorted(tokens) and len(set(tokens)) == len(tokens)


def test_a_stream_resumed_across_a_restart_gets_the_committed_transaction(tmp_path):
    with ServerProcess(tmp_path) as server:
        with MongoClient("127.0.0.1", server.port, serverSelectionTimeoutMS=60000) as client:
            col = client.r.c
            col.insert_one({"_id": "seen"})
            with col.watch(max_await_time_ms=AWAIT_MS) as stream:
                assert events_from(stream, 1, idle_tries=3) == []
                token = stream.resume_token
            run_transaction(client, col, abort=True)
            run_transaction(client, col)
        server.restart()
        with MongoClient("127.0.0.1", server.port, serverSelectionTimeoutMS=60000) as client:
            col = client.r.c
            with col.watch(max_await_time_ms=AWAIT_MS, resume_after=token) as stream:
                assert summary(events_from(stream, 4)) == TRANSACTION_EVENTS
                col.insert_one({"_id": "live"})
                assert summary(events_from(stream, 1)) == [("insert", "live")]


def test_update_lookup_gives_the_document_as_it_stands_when_the_event_is_read(mongo):
    col = mongo.r.c
    col.insert_many([{"_id": 1, "v": 0}, {"_id": 2, "v": 0}])
    with col.watch(full_document="updateLookup", max_await_time_ms=AWAIT_MS) as stream:
        col.update_one({"_id": 1}, {"$set": {"v": 1}})
        col.update_one({"_id": 1}, {"$inc": {"v": 10}})
        col.update_one({"_id": 2}, {"$set": {"v": 5}})
        col.delete_one({"_id": 2})
        events = events_from(stream, 4)
    assert [(e["operationType"], e.get("fullDocument")) for e in events] == [
        ("update", {"_id": 1, "v": 11}),
        ("update", {"_id": 1, "v": 11}),
        ("update", None),
        ("delete", None),
    ]


@pytest.mark.parametrize("options", [
    {"full_document": "whenAvailable"},
    {"full_document": "required"},
    {"full_document_before_change": "whenAvailable"},
    {"full_document_before_change": "required"},
])
def test_document_modes_the_stream_does_not_apply_are_refused(mongo, options):
    with pytest.raises(OperationFailure) as refused:
        mongo.r.c.watch(**options)
    assert refused.value.code == INVALID_OPTIONS


@pytest.mark.parametrize("end", ["drop", "rename"])
def test_dropping_or_renaming_the_collection_ends_its_streams_with_an_invalidate(mongo, end):
    col = mongo.r.c
    col.insert_one({"_id": "old"})
    with col.watch(max_await_time_ms=AWAIT_MS) as stream, \
            mongo.r.other.watch(max_await_time_ms=AWAIT_MS) as other:
        col.insert_one({"_id": "last"})
        if end == "drop":
            col.drop()
        else:
            col.rename("moved")
        # The name is used again at once: the stream must not go on into that collection.
        col.insert_one({"_id": "new"})
        mongo.r.other.insert_one({"_id": "elsewhere"})
        events = events_from(stream, 4)
        assert summary(events) == [("insert", "last"), (end, None), ("invalidate", None)]
        if end == "rename":
            assert events[1]["to"] == {"db": "r", "coll": "moved"}
        assert not stream.alive
        # Other collections' streams go on.
        assert summary(events_from(other, 1)) == [("insert", "elsewhere")]
    # A stream opened on the new collection sees its writes.
    with col.watch(max_await_time_ms=AWAIT_MS) as stream:
        col.insert_one({"_id": "newer"})
        assert summary(events_from(stream, 1)) == [("insert", "newer")]


def test_dropping_the_database_ends_the_streams_of_its_collections(mongo):
    mongo.gone.c.insert_one({"_id": "old"})
    mongo.kept.c.insert_one({"_id": "old"})
    with mongo.gone.c.watch(max_await_time_ms=AWAIT_MS) as stream, \
            mongo.kept.c.watch(max_await_time_ms=AWAIT_MS) as other:
        mongo.drop_database("gone")
        mongo.gone.c.insert_one({"_id": "new"})
        mongo.kept.c.insert_one({"_id": "elsewhere"})
        assert summary(events_from(stream, 3)) == [("drop", None), ("invalidate", None)]
        assert not stream.alive
        assert summary(events_from(other, 1)) == [("insert", "elsewhere")]


def test_start_at_operation_time_starts_exactly_after_that_reply(mongo):
    col = mongo.r.c
    times = []
    with mongo.start_session() as session:
        for i in range(20):
            col.insert_one({"_id": i}, session=session)
            times.append(session.operation_time)
    for after in (0, 9, 18):
        with col.watch(start_at_operation_time=times[after], max_await_time_ms=AWAIT_MS) as stream:
            got = summary(events_from(stream, 19 - after))
        assert got == [("insert", i) for i in range(after + 1, 20)], after


def test_a_start_inside_the_oplogs_first_second_is_served(mongo):
    col = mongo.r.c
    with col.watch(max_await_time_ms=AWAIT_MS) as stream:
        col.insert_one({"_id": "first"})
        (event,) = events_from(stream, 1)
    # The second of the oplog's first entry, from the nanoseconds its token carries.
    second = int(event["_id"]["_data"][:20]) // 10**9
    with col.watch(start_at_operation_time=Timestamp(second, 0),
                   max_await_time_ms=AWAIT_MS) as stream:
        assert summary(events_from(stream, 1)) == [("insert", "first")]
    # Long before it, nothing shows that no history was removed: refused as before.
    with pytest.raises(OperationFailure) as refused:
        col.watch(start_at_operation_time=Timestamp(second - 5, 0))
    assert refused.value.code == 286


def test_operation_time_never_goes_back_across_restarts(tmp_path):
    seen = []
    with ServerProcess(tmp_path) as server:
        for round_ in range(10):
            with MongoClient("127.0.0.1", server.port, serverSelectionTimeoutMS=60000) as client:
                with client.start_session() as session:
                    client.r.c.insert_one({"_id": round_}, session=session)
                    seen.append(session.operation_time)
                    client.admin.command("ping", session=session)
                    seen.append(session.operation_time)
            server.restart()
    assert all(a < b for a, b in zip(seen, seen[1:])), seen


def test_the_cluster_time_starts_after_the_newest_time_the_file_holds(tmp_path):
    """A wall clock stepped back (here: an oplog written an hour ahead of it) does not take the
    cluster time back with it."""
    import nimbat._nimbat_core as core
    from pymongo import MongoClient as Client

    from wire_harness import running_server

    ahead = int(time.time()) + 3600
    key = "%020d-00000000-0000-4000-8000-000000000001" % (ahead * 10**9)
    with core.TarnLocalClient(str(tmp_path)) as client:
        client.sync_kv_put("table:__oplog_.app.c", key, "x")
    with running_server(tmp_path) as server:
        with Client("127.0.0.1", server.port, serverSelectionTimeoutMS=60000) as mongo:
            with mongo.start_session() as session:
                mongo.admin.command("ping", session=session)
                assert session.operation_time.time >= ahead
