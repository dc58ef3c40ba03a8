"""Requests the connection threads answer without the GIL (ping, find, aggregate, getMore, writes, findAndModify, killCursors): they are answered
while another thread holds it, with the replies and the bookkeeping of the dispatcher's way, and whatever needs Python
(auditing, the profiler, a field only the dispatcher reads) still goes the dispatcher's way. Many
connections served at once beside Python-side readers of the same structures all finish: a lock
taken in the wrong order would leave them waiting."""

import logging
import subprocess
import sys
import textwrap
import threading
import time
import uuid

import bson
import bson.code
import pytest

import nimbat.audit as audit
from wire_harness import RawConnection, op_msg

CLIENT = textwrap.dedent("""
    import sys, time
    from pymongo import MongoClient, WriteConcern
    client = MongoClient("127.0.0.1", int(sys.argv[1]), maxPoolSize=1, retryWrites=False)
    c = client.app.c
    c.insert_one({"_id": "first", "n": 0})  # opens the collections on the connection
    client.app.other.insert_one({"_id": "first"})
    # Cursors for killCursors to kill, opened the GIL's way before the test holds it.
    open_ids = [client.app.command("find", "c", batchSize=1)["cursor"]["id"]
                for _ in range(300 if sys.argv[2] == "killCursors" else 0)]
    unknown = 1 << 40 | 1  # the id of no cursor, once those are gone
    once = {
        "ping": lambda: client.admin.command("ping"),
        "find_one by _id": lambda: c.find_one({"_id": 1}),
        "find_one with a projection": lambda: c.find_one({"_id": 1}, {"x": 1, "_id": 0}),
        "find with a projection and getMores": lambda: list(c.find({}, {"tags": 0}, batch_size=3)),
        "find": lambda: list(c.find({"x": "y", "n": {"$exists": False}})),
        "find with skip and limit": lambda: list(c.find({}, skip=2, limit=5)),
        "find with getMores": lambda: list(c.find({}, batch_size=3)),
        "find sorted": lambda: list(c.find({"x": "y"}, sort=[("n", -1), ("_id", 1)], limit=5)),
        "find sorted with getMores": lambda: list(c.find({}, {"tags": 0}, sort=[("tags", 1)], batch_size=3)),
        "aggregate streamed with getMores": lambda: list(
            c.aggregate([{"$match": {"x": "y"}}, {"$project": {"tags": 0}}], batchSize=3)),
        "aggregate computed whole with getMores": lambda: list(c.aggregate(
            [{"$sort": {"_id": -1}}, {"$lookup": {"from": "other", "localField": "_id", "foreignField": "_id",
                                                  "as": "o"}}], batchSize=3)),
        "insert": lambda: c.insert_one({"n": 1}),
        "insert acknowledged by the majority": lambda: c.with_options(
            write_concern=WriteConcern("majority", wtimeout=1000)).insert_one({"n": 1}),
        "update journaled": lambda: c.with_options(write_concern=WriteConcern(1, j=True)).update_one(
            {"_id": "first"}, {"$inc": {"n": 1}}),
        "update": lambda: c.update_one({"_id": "first"}, {"$inc": {"n": 1}}),
        "delete": lambda: c.delete_one({"_id": "none"}),
        "count": lambda: client.app.command({"count": "c", "query": {"x": "y"}, "skip": 0, "limit": 5}),
        "count of all": lambda: c.estimated_document_count(),
        "distinct": lambda: c.distinct("x", {"_id": {"$gte": 0}}),
        "distinct of arrays": lambda: c.distinct("tags"),
        "listCollections": lambda: client.app.list_collection_names(),
        "listIndexes": lambda: list(c.list_indexes()),
        "findAndModify": lambda: c.find_one_and_update({"_id": "first"}, {"$inc": {"n": 1}}, return_document=True),
        "findAndModify through an index": lambda: c.find_one_and_update({"x": "y"}, {"$set": {"s": 1}}),
        "findAndModify remove": lambda: c.find_one_and_delete({"_id": "none"}),
        "findAndModify with a projection": lambda: c.find_one_and_update(
            {"_id": "first"}, {"$inc": {"n": 1}}, projection={"n": 1, "_id": False}),
        "killCursors": lambda: client.app.command("killCursors", "c", cursors=[open_ids.pop() if open_ids else unknown]),
    }[sys.argv[2]]
    once()
    print("ready", flush=True)
    sys.stdin.readline()
    count, end = 0, time.monotonic() + 1.0
    while time.monotonic() < end:
        once()
        count += 1
    print(count, flush=True)
""")


@pytest.mark.parametrize("operation", ["ping", "find_one by _id", "find_one with a projection", "find",
                                       "find with skip and limit", "find with getMores", "find sorted",
                                       "find sorted with getMores",
                                       "find with a projection and getMores", "aggregate streamed with getMores",
                                       "aggregate computed whole with getMores", "insert",
                                       "insert acknowledged by the majority", "update", "update journaled",
                                       "delete", "count", "count of all", "distinct",
                                       "distinct of arrays", "listCollections", "listIndexes", "findAndModify",
                                       "findAndModify through an index", "findAndModify remove",
                                       "findAndModify with a projection", "killCursors"])
def test_requests_are_answered_while_another_thread_holds_the_gil(server, mongo, operation):
    mongo.app.c.insert_many([{"_id": i, "x": "y", "tags": [i % 2, "t"]} for i in range(10)])
    mongo.app.c.create_index([("x", 1), ("n", -1)], unique=False)
    child = subprocess.Popen([sys.executable, "-c", CLIENT, str(server.port), operation],
                             stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    try:
        assert child.stdout.readline().strip() == "ready"
        interval = sys.getswitchinterval()
        sys.setswitchinterval(60)  # nothing takes the GIL from this thread while it spins
        try:
            child.stdin.write("go\n")
            child.stdin.flush()
            end = time.perf_counter() + 3.0
            while time.perf_counter() < end:
                pass
        finally:
            sys.setswitchinterval(interval)
        # Requests that needed the GIL would all have waited for the spin: the first one would end
        # the child's second.
        assert int(child.stdout.readline()) > 1
    finally:
        child.kill()
        child.wait()


def stamped(reply):
    """The reply message's bytes with its requestID and its timestamps (operationTime and
    clusterTime) zeroed."""
    raw = reply.raw
    doc = bson.decode(raw[21:])  # after the header, the flag bits and the section kind
    zero = bson.Timestamp(0, 0)
    doc["operationTime"] = zero
    doc["$clusterTime"]["clusterTime"] = zero
    return raw[:4] + bytes(4) + raw[8:21] + bson.encode(doc)


LSID = {"id": bson.Binary(uuid.UUID("12345678-1234-4234-9234-123456789abc").bytes, 4)}


@pytest.mark.parametrize("command", [
    {"ping": 1, "$db": "admin"},
    {"ping": 1.0, "$db": "app", "lsid": LSID, "$clusterTime": {"clusterTime": bson.Timestamp(1, 1)}},
    {"ping": "c", "$db": "app"},
])
def test_a_native_ping_is_answered_and_counted_as_the_dispatcher_does(server, command):
    # A comment is a field only the dispatcher reads: with it the same ping takes its way.
    with RawConnection(server.port) as raw:
        native = raw.command(command)
        dispatched = raw.command({**command, "comment": "the dispatcher's way"})
        assert stamped(native) == stamped(dispatched)
        top = raw.command({"top": 1, "$db": "admin"}).doc["totals"]
    ns = command["$db"] + ("." + command["ping"] if isinstance(command["ping"], str) else "")
    assert top[ns]["commands"]["count"] == 2
    if "lsid" in command:
        # The session was registered by the native ping: ending it is its owner's to do.
        assert server.services["session_registry"].end([LSID["id"]]) is None


FIND = {"find": "c", "filter": {"_id": 3}, "$db": "app"}


@pytest.mark.parametrize("command", [
    {**FIND, "limit": 1, "singleBatch": True, "lsid": LSID},  # PyMongo's find_one
    FIND,
    {**FIND, "batchSize": 2.0, "limit": -1},
    {**FIND, "filter": {"_id": {"$eq": 3}}},
    {**FIND, "filter": {"_id": 42}},
    {**FIND, "find": "nothing_here"},
    {**FIND, "batchSize": 1},  # a cursor stays open: the dispatcher's
    {**FIND, "filter": {"_id": 3, "x": "vvv"}},
])
def test_a_find_by_id_is_answered_and_counted_as_the_dispatcher_does(server, mongo, command):
    mongo.app.c.insert_many([{"_id": i, "x": "v" * i, "n": 1.5, "d": {"a": [1, bson.Int64(2)]}}
                             for i in range(5)])
    with RawConnection(server.port) as raw:
        before = raw.command({"serverStatus": 1, "$db": "admin"}).doc["opcounters"]
        native = raw.command(command)
        dispatched = raw.command({**command, "comment": "the dispatcher's way"})
        after = raw.command({"serverStatus": 1, "$db": "admin"}).doc["opcounters"]
        top = raw.command({"top": 1, "$db": "admin"}).doc["totals"]
    if native.doc["cursor"]["id"]:  # left open: the two differ by their cursors' ids alone
        assert native.doc["cursor"]["firstBatch"] == dispatched.doc["cursor"]["firstBatch"]
    else:
        assert stamped(native) == stamped(dispatched)
    assert (after["query"] - before["query"], after["command"] - before["command"]) == (2, 3)
    assert top[f"app.{command['find']}"]["queries"]["count"] == 2


def symbol_named(command, key):
    """The request of `command` with the text of `key` sent as a BSON Symbol, which PyMongo cannot
    encode: it is encoded as Code and retyped."""
    doc = bson.encode({**command, key: bson.code.Code(command[key])})
    element = b"\x0d" + key.encode() + b"\x00"
    assert doc.count(element) == 1
    return doc.replace(element, b"\x0e" + key.encode() + b"\x00")


@pytest.mark.parametrize("command,key", [
    (FIND, "find"),
    (FIND, "$db"),
    ({"insert": "c", "documents": [{"n": 1}], "$db": "app"}, "insert"),
    ({"insert": "c", "documents": [{"n": 1}], "$db": "app"}, "$db"),
    ({"delete": "c", "deletes": [{"q": {"_id": 3}, "limit": 1}], "$db": "app"}, "delete"),
    ({"count": "c", "$db": "app"}, "count"),
    ({"distinct": "c", "key": "x", "$db": "app"}, "key"),
    ({"listIndexes": "c", "$db": "app"}, "listIndexes"),
    ({"ping": "c", "$db": "app"}, "ping"),
])
def test_a_name_sent_as_a_symbol_is_read_as_the_dispatcher_reads_it(server, mongo, command, key):
    # The dispatcher takes a Symbol for a value other than a name (a database reads as "test", a
    # collection is refused): a native answer that read it as the name would act on another.
    mongo.app.c.insert_many([{"_id": i, "x": i} for i in range(5)])
    with RawConnection(server.port) as raw:
        raw.command({"count": "c", "$db": "app"})  # the connection opens the collection
        raw.send(op_msg({}, sections=b"\x00" + symbol_named(command, key)))
        native = raw.reply()
        raw.send(op_msg({}, sections=b"\x00" + symbol_named({**command, "comment": "the dispatcher's way"}, key)))
        dispatched = raw.reply()
    assert stamped(native) == stamped(dispatched)
    assert mongo.app.c.count_documents({}) == 5


def test_a_find_by_id_in_a_session_with_an_open_transaction_reads_the_transaction(server, mongo):
    # A transaction opened by startTransaction takes the session's plain commands in: its own
    # uncommitted insert is found by the session, and by nobody else.
    mongo.app.c.insert_one({"_id": 0})
    with RawConnection(server.port) as owner, RawConnection(server.port) as other:
        assert owner.command({"startTransaction": 1, "lsid": LSID, "$db": "admin"}).doc["ok"] == 1.0
        assert owner.command({"insert": "c", "documents": [{"_id": 7}], "lsid": LSID, "$db": "app"}).doc["n"] == 1
        find = {"find": "c", "filter": {"_id": 7}, "limit": 1, "singleBatch": True, "$db": "app"}
        assert owner.command({**find, "lsid": LSID}).doc["cursor"]["firstBatch"] == [{"_id": 7}]
        assert other.command(find).doc["cursor"]["firstBatch"] == []
        assert owner.command({"commitTransaction": 1, "lsid": LSID, "$db": "admin"}).doc["ok"] == 1.0
        assert other.command(find).doc["cursor"]["firstBatch"] == [{"_id": 7}]


def test_the_operation_of_a_native_request_is_listed_with_its_command(server):
    # currentOp made while a ping is running shows the ping's command as a document.
    tracker = server.services["op_tracker"]
    seen = []
    stop = threading.Event()

    def watch():
        while not stop.is_set() and not seen:
            seen.extend(op["command"] for op in tracker.active_ops() if "ping" in op["command"])

    watcher = threading.Thread(target=watch)
    watcher.start()
    try:
        with RawConnection(server.port) as raw:
            deadline = time.monotonic() + 60
            while not seen and time.monotonic() < deadline:
                raw.command({"ping": 1, "$db": "admin", "lsid": LSID})
    finally:
        stop.set()
        watcher.join()
    assert seen and seen[0]["ping"] == 1 and seen[0]["$db"] == "admin" and seen[0]["lsid"]["id"] == LSID["id"]


def test_auditing_turned_on_while_serving_is_applied_to_the_next_ping(server, monkeypatch, caplog):
    with RawConnection(server.port) as raw:
        raw.command({"ping": 1, "$db": "admin"})
        monkeypatch.setattr(audit, "enabled", True)
        with caplog.at_level(logging.INFO, logger="nimbat.audit"):
            assert raw.command({"ping": 1, "$db": "admin"}).doc["ok"] == 1.0
        monkeypatch.setattr(audit, "enabled", False)
    assert [r for r in caplog.records if r.name == "nimbat.audit" and "command=ping" in r.getMessage()]
    assert audit.is_enabled() is False and audit.enabled is False


def test_a_profiled_ping_is_kept_by_the_profiler(server):
    profiler = server.services["profiler"]
    profiler.level = 2
    try:
        with RawConnection(server.port) as raw:
            raw.command({"ping": 1, "$db": "admin"})
    finally:
        profiler.level = 0
    assert [e for e in profiler.get_entries() if e["command"].get("ping") == 1]


def test_many_connections_beside_python_readers_all_finish(server):
    # Native pings take the session table, the tracker and top; the readers take the same locks
    # from Python with the GIL. None may wait for another in a cycle.
    services = server.services
    errors, done = [], threading.Event()

    def pinger(i):
        lsid = {"id": bson.Binary(uuid.uuid4().bytes, 4)}
        try:
            with RawConnection(server.port, timeout=120) as raw:
                for _ in range(300):
                    assert raw.command({"ping": 1, "$db": "admin", "lsid": lsid}).doc["ok"] == 1.0
                raw.command({"endSessions": [lsid], "$db": "admin"})
        except Exception as exc:  # noqa: BLE001 - reported below
            errors.append(exc)

    def reader():
        while not done.is_set():
            services["op_tracker"].active_ops()
            services["top_stats"].snapshot()
            services["session_registry"].expire()

    readers = [threading.Thread(target=reader) for _ in range(2)]
    pingers = [threading.Thread(target=pinger, args=(i,)) for i in range(8)]
    for t in readers + pingers:
        t.start()
    for t in pingers:
        t.join(timeout=300)
    done.set()
    for t in readers:
        t.join(timeout=300)
    assert not any(t.is_alive() for t in readers + pingers), "a thread is stuck waiting for a lock"
    assert errors == []
