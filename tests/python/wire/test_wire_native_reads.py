"""count and distinct the connection threads answer without the GIL: they are answered while another
thread holds it, with the dispatcher's reply byte for byte and its bookkeeping (opcounters, top), and
whatever the native way cannot answer as the dispatcher does (options it does not read, value kinds
it does not compare, a transaction open on the client) goes the dispatcher's way with nothing
counted twice. A long count is stopped by killOp."""

import datetime
import math
import struct
import threading
import uuid

import bson
import pytest
from bson.raw_bson import RawBSONDocument

from wire_harness import RawConnection, ask, unstamped, wait_until

DISPATCHER = {"comment": "the dispatcher's way"}  # a field only the dispatcher reads
LSID = {"id": bson.Binary(uuid.UUID("12345678-1234-4234-9234-123456789abc").bytes, 4)}
UTC = datetime.timezone.utc


# Values whose distinct identities differ from their == in a way that a careless comparison would
# miss: 1, 1.0 and Int64(1) are one value and True another; every NaN is one value; 0 and -0.0 are
# one; 2**53 + 1 is not the double next to it; documents are one value whatever their field order
# while arrays are not; an array at the path is one value, not its elements.
MIXED = [
    {"_id": 1, "a": 1, "b": "x", "tags": ["p", "q"], "n": {"k": 1, "j": 2}},
    {"_id": 2, "a": 1.0, "b": "y", "tags": ["q", "p"], "n": {"j": 2, "k": 1.0}},
    {"_id": 3, "a": bson.Int64(1), "b": None, "tags": [], "n": {"j": 2, "k": True}},
    {"_id": 4, "a": True, "b": "x", "tags": ["p", ["q"]], "n": {"k": [1, {"z": None}]}},
    {"_id": 5, "a": float("nan"), "tags": "p"},
    {"_id": 6, "a": float("-nan"), "b": "\u00e9\u4e2d"},
    {"_id": 7, "a": -0.0, "b": "x"},
    {"_id": 8, "a": 0, "tags": ["p", "q"]},
    {"_id": 9, "a": bson.Int64(2**53 + 1)},
    {"_id": 10, "a": float(2**53)},
    {"_id": 11, "a": bson.Int64(2**53)},
    {"_id": 12, "a": datetime.datetime(2020, 1, 2, 3, 4, 5, 6000, tzinfo=UTC)},
    {"_id": 13, "a": bson.ObjectId("0123456789abcdef01234567")},
    {"_id": 14, "a": b"ab", "b": b"ab"},
    {"_id": 15, "a": "1"},
    {"_id": 16, "a": [1, 2], "deep": {"x": [{"y": 1}, {"y": 2}]}},
    {"_id": 17, "a": {"x": [1, {"y": None}]}, "deep": {"x": [{"y": 2}]}},
    {"_id": 18, "a": None},
    {"_id": 19},
    {"_id": 20, "a": {"b": 1, "_id": 7}, "": {"": "empty"}},
    {"_id": 21, "a": float("inf"), "b": 1e300},
    {"_id": 22, "a": 2.5, "b": bson.Int64(2**62)},
    {"_id": "0123456789abcdef01234567", "a": "hex"},
]

# Kinds the native way leaves to the dispatcher when they are a distinct value, and those it
# serves beside them.
EXOTIC = [
    {"_id": 1, "v": bson.Decimal128("1"), "w": 1},
    {"_id": 2, "v": bson.Timestamp(7, 9), "w": "t"},
    {"_id": 3, "v": bson.Regex("^a", "i"), "w": None},
    {"_id": 4, "v": bson.Code("f()"), "w": [1, "t"]},
    {"_id": 5, "v": bson.Binary(uuid.UUID(int=5).bytes, 4), "w": {"m": 1}},
    {"_id": 6, "v": bson.DatetimeMS(253402300800000 + 5), "w": {"m": 1.0}},
    {"_id": 7, "v": bson.Binary(b"ab", 0x80)},
    {"_id": 8, "v": [bson.MinKey(), bson.MaxKey()]},
]


def repeated_key(key, *texts):
    """A document holding `key` once for each text, as bytes (no dict can)."""
    body = b"".join(b"\x02" + key.encode() + b"\x00" + struct.pack("<i", len(t) + 1) + t.encode() + b"\x00"
                    for t in texts)
    return RawBSONDocument(struct.pack("<i", len(body) + 5) + body + b"\x00")


REPEATED_KEY = repeated_key("b", "nothing", "x")


def count(coll="c", **fields):
    return {"count": coll, **fields, "$db": "app"}


def distinct(key, coll="c", **fields):
    return {"distinct": coll, "key": key, **fields, "$db": "app"}


CASES = [
    count(),
    count(query={"a": 1}),
    count(query={"b": "x"}, skip=1),
    count(query={}, skip=3, limit=5),
    count(limit=-4, skip=bson.Int64(2)),
    count(limit=2.0, skip=100),
    count(query=None, limit=None, skip=None),
    count(query={"a": {"$type": "number"}, "tags": {"$size": 2}}),
    count(query={"$or": [{"a": {"$gt": 0}}, {"b": {"$exists": False}}]}, lsid=LSID),
    count(query={"n.k": 1}),
    count(query={"_id": "0123456789abcdef01234567"}),
    count("missing"),
    count("empty", query={"a": 1}),
    count("indexed", query={"a": 1}),
    count("indexed", query={"b": "x"}, limit=1),
    distinct("a"),
    distinct("b"),
    distinct("tags"),
    distinct("n"),
    distinct("tags.0"),
    distinct("tags.+1"),
    distinct("deep.x.1.y"),
    distinct("deep.x.y"),
    distinct("a.x.1"),
    distinct("a.b"),
    distinct(""),
    distinct(".", lsid=LSID),
    distinct("_id", query={"a": {"$type": "number"}}),
    distinct("a", query={"b": "x"}),
    distinct("a", query=None),
    distinct("a", "missing"),
    distinct("a", "empty"),
    distinct("a", "indexed", query={"b": {"$in": ["x", "y"]}}),
    distinct("b", "indexed", query={"a": {"$gte": 0}}),
    distinct("w", "exotic"),
    distinct("v", "exotic"),
    distinct("v", "exotic", query={"_id": {"$gt": 6}}),
    # What the dispatcher reads or refuses: hint, maxTimeMS, a bad skip, a query that is not a
    # document, a filter the engine refuses, JavaScript, a key that is not a string, a repeated
    # key in the filter (its dict keeps the last value).
    count(query={"a": 1}, hint={"_id": 1}),
    count(maxTimeMS=1000),
    count(skip=-1),
    count(limit=1.5),
    count(query=[1]),
    count(query={"a": {"$bogus": 1}}),
    count(query={"$where": "true"}),
    distinct(1),
    distinct("a", query=REPEATED_KEY),
]


def fill(mongo):
    mongo.app.c.insert_many(MIXED)
    mongo.app.indexed.insert_many(MIXED)
    mongo.app.indexed.create_index("a")
    mongo.app.indexed.create_index("b")
    mongo.app.exotic.insert_many(EXOTIC)
    mongo.app.create_collection("empty")


def opcounters(raw):
    return raw.command({"serverStatus": 1, "$db": "admin"}).doc["opcounters"]


@pytest.mark.parametrize("command", CASES)
def test_a_read_is_answered_and_counted_as_the_dispatcher_does(server, mongo, command):
    fill(mongo)
    with RawConnection(server.port) as raw:
        before = opcounters(raw)
        # The dispatcher's way first: it opens the collection's handle on the connection, which
        # the native way then reads through.
        dispatched = ask(raw, {**command, **DISPATCHER})
        native = ask(raw, command)
        after = opcounters(raw)
        top = raw.command({"top": 1, "$db": "admin"}).doc["totals"]
    assert unstamped(native) == unstamped(dispatched)
    assert (after["query"] - before["query"], after["command"] - before["command"]) == (2, 3)
    name = command.get("count", command.get("distinct"))
    if isinstance(name, str):
        assert top[f"app.{name}"]["queries"]["count"] == 2


def test_a_distinct_meets_each_value_once_in_the_order_first_met(server, mongo):
    # The dispatcher's answer is checked above; this says what it is. The documents come in the
    # order of their `_id` key texts.
    mongo.app.c.insert_many(MIXED)
    with RawConnection(server.port) as raw:
        raw.command({**distinct("a"), **DISPATCHER})
        values = raw.command(distinct("a")).doc["values"]
    nan = values[14]
    assert nan != nan and math.copysign(1, values[15]) == -1
    assert values[:14] + values[16:] == [
        "hex", 1, 2.0**53, datetime.datetime(2020, 1, 2, 3, 4, 5, 6000), bson.ObjectId("0123456789abcdef01234567"),
        b"ab", "1", [1, 2], {"x": [1, {"y": None}]}, None, {"b": 1, "_id": 7}, float("inf"), 2.5, True,
        bson.Int64(2**53 + 1)]
    assert [type(v).__name__ for v in values] == [
        "str", "int", "float", "datetime", "ObjectId", "bytes", "str", "list", "dict", "NoneType", "dict", "float",
        "float", "bool", "float", "float", "Int64"]


@pytest.mark.parametrize("key", ["a", "tags", "n"])
def test_documents_differing_in_field_order_are_one_distinct_value(server, mongo, key):
    mongo.app.c.insert_many([{"_id": 1, "n": {"k": 1, "j": 2}, "a": {"x": {"p": 1, "q": 2}}, "tags": [{"a": 1, "b": 2}]},
                             {"_id": 2, "n": {"j": 2, "k": 1}, "a": {"x": {"q": 2, "p": 1}}, "tags": [{"b": 2, "a": 1}]},
                             {"_id": 3, "n": {"j": 2, "k": True}, "a": {"x": {"q": 2, "p": True}}, "tags": [{"b": 2, "a": True}]}])
    with RawConnection(server.port) as raw:
        raw.command({**distinct(key), **DISPATCHER})
        values = raw.command(distinct(key)).doc["values"]
    assert len(values) == 2


def test_reads_while_a_transaction_is_open_go_the_dispatchers_way(server, mongo):
    # A transaction opened by startTransaction takes its session's plain commands in: its own
    # uncommitted insert is counted by the session, and by nobody else until it commits.
    mongo.app.c.insert_one({"_id": 0, "a": 1})
    with RawConnection(server.port) as owner, RawConnection(server.port) as other:
        for raw in (owner, other):
            raw.command({**count(), **DISPATCHER})
        assert owner.command({"startTransaction": 1, "lsid": LSID, "$db": "admin"}).doc["ok"] == 1.0
        assert owner.command({"insert": "c", "documents": [{"_id": 7, "a": 2}], "lsid": LSID, "$db": "app"}).doc["n"] == 1
        assert owner.command({**count(), "lsid": LSID}).doc["n"] == 2
        assert owner.command({**distinct("a"), "lsid": LSID}).doc["values"] == [1, 2]
        assert other.command(count()).doc["n"] == 1
        assert other.command(distinct("a")).doc["values"] == [1]
        assert owner.command({"commitTransaction": 1, "lsid": LSID, "$db": "admin"}).doc["ok"] == 1.0
        assert other.command(count()).doc["n"] == 2
        assert other.command(distinct("a")).doc["values"] == [1, 2]


def test_a_read_sees_the_writes_committed_before_it(server, mongo):
    mongo.app.c.insert_one({"_id": 0, "a": 1})
    with RawConnection(server.port) as raw:
        raw.command({**count(), **DISPATCHER})
        for i in range(1, 20):
            raw.command({"insert": "c", "documents": [{"_id": i, "a": i % 3}], "$db": "app"})
            assert raw.command(count()).doc["n"] == 2
            raw.command({"delete": "c", "deletes": [{"q": {"_id": i - 1}, "limit": 1}], "$db": "app"})
            assert raw.command(count()).doc["n"] == 1
            assert raw.command(distinct("a")).doc["values"] == [i % 3]


# A read that, left to itself, takes minutes: every document is tested against every entry of the
# filter, all of them true but the last.
LONG_FIELDS = 100_000
LONG_DOCUMENTS = 20_000


@pytest.mark.parametrize("name,filter_key", [("count", "query"), ("find", "filter")])
def test_kill_op_stops_a_long_read_answered_without_the_gil(server, mongo, name, filter_key):
    mongo.app.big.insert_many([{"_id": i, "n": i} for i in range(LONG_DOCUMENTS)])
    long_filter = {f"absent{i}": {"$exists": False} for i in range(LONG_FIELDS)}
    long_filter["n"] = -1
    outcome = {}
    opened = threading.Event()

    def read(filter):
        return {name: "big", filter_key: filter, "$db": "app"}

    def work():
        with RawConnection(server.port, timeout=600) as raw:
            raw.command({**read({"_id": -1}), **DISPATCHER})  # opens the collection
            opened.set()
            outcome["reply"] = raw.command(read(long_filter)).doc

    def running():
        return [op for op in server.services["op_tracker"].active_ops()
                if op["op"] == "query" and op["ns"] == "app.big"]

    worker = threading.Thread(target=work)
    worker.start()
    try:
        assert opened.wait(60)
        ops = wait_until(running, timeout=120)
        assert ops, f"the {name} never showed in the operation list"
        assert name in ops[0]["command"] and "comment" not in ops[0]["command"]
        with RawConnection(server.port) as admin:
            assert "attempting to kill op" in admin.command({"killOp": 1, "op": ops[0]["opid"], "$db": "admin"}).doc["info"]
    finally:
        worker.join(120)
    assert not worker.is_alive(), f"the killed {name} went on"
    assert outcome["reply"]["code"] == 11601 and outcome["reply"]["codeName"] == "Interrupted"
    assert running() == []
