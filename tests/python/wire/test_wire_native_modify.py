"""findAndModify the connection threads answer without the GIL (operators or a removal applied to
the first match of the query; no sort or upsert, and `fields` only when they keep or drop whole
fields): it answers, stores, counts and streams what the dispatcher's way does, byte for byte; and
what the native way cannot do as the dispatcher does (a failing operator, a form it does not read,
an open transaction) goes the dispatcher's way with nothing written twice. That concurrent ones
sharing a commit never take one document twice nor hand out what another already changed is
test_find_and_modify_atomic.py's."""

import datetime
import re
import threading
import uuid

import bson
import pytest
from bson.codec_options import CodecOptions
from bson.raw_bson import RawBSONDocument
from pymongo import MongoClient

from wire_harness import RawConnection, ask, dispatched_count, op_msg, read_message, unstamped

RAW = CodecOptions(document_class=RawBSONDocument)
DISPATCHER = {"comment": "the dispatcher's way"}  # a field only the dispatcher reads
HEX_ID = "0123456789abcdef01234567"  # a text the outbound normalisation could take for an ObjectId

# Values of every kind PyMongo can send, where a conversion on the way out would show.
KINDS = {
    "i64": bson.Int64(5), "dec": bson.Decimal128("1.50"), "neg_zero": -0.0, "nan": float("nan"),
    "regex": bson.Regex("^a.c", "imx"), "date": datetime.datetime(2020, 1, 2, tzinfo=datetime.timezone.utc),
    "far_date": bson.DatetimeMS(253402300800005), "ts": bson.Timestamp(7, 9),
    "bin0": bson.Binary(b"ab", 0), "uuid": bson.Binary(uuid.UUID(int=5).bytes, 4), "bin80": bson.Binary(b"z", 0x80),
    "code": bson.Code("f()"), "scoped": bson.Code("g()", {"x": 1}), "min": bson.MinKey(), "max": bson.MaxKey(),
    "oid": bson.ObjectId("5f0000000000000000000001"), "ref": bson.DBRef("other", 1, "app"),
    "text": "\u00e9\u4e2d\U0001f600", "null": None, "yes": True, "nested": [[], {"a": [1, {"b": 2.5}]}],
}

# _id order, the order of the `g` index and insertion order all differ: the first match depends on
# the plan.
DOCS = [
    {"_id": 3, "g": 1, "n": 0, "tags": ["x"], "d": {"e": {"f": 1}}, "kinds": KINDS},
    {"_id": 1, "g": 2, "n": 5, "tags": ["x", "z"], "d": {"e": {"f": 2}}, "kinds": KINDS},
    {"_id": 2, "g": 1, "n": 7, "tags": [], "d": {}, "kinds": KINDS},
    {"_id": HEX_ID, "g": 3, "n": 9, "kinds": {"text": "t"}},
]


def stored(raw, coll):
    """The documents of `coll` in app, each as its stored bytes, in `_id` order."""
    raw.send(op_msg({"find": coll, "sort": {"_id": 1}, "batchSize": 10_000, "$db": "app"}))
    doc = bson.decode(read_message(raw.sock)[21:], codec_options=RAW)
    return [d.raw for d in doc["cursor"]["firstBatch"]]


def fill(raw, *colls):
    """The same documents and `g` index in each collection; the connection opens their handles."""
    for coll in colls:
        raw.command({"insert": coll, "documents": DOCS, "$db": "app"})
        raw.command({"createIndexes": coll, "indexes": [{"key": {"g": 1}, "name": "g"}], "$db": "app"})


# Forms whose `fields` keep or drop whole top-level fields: answered the native way too.
PROJECTED = [
    ("findAndModify", {"query": {"_id": 1}, "update": {"$set": {"n": 1}}, "fields": {"n": 1}}),
    ("findAndModify", {"query": {"g": 1}, "update": {"$inc": {"n": 1}}, "new": True,
                       "fields": {"kinds": 0, "_id": False}}),
    ("findAndModify", {"query": {"g": 1}, "update": {"$inc": {"n": 1}}, "fields": {"tags": 1, "d": 1.0, "n": 0}}),
    ("findAndModify", {"query": {}, "remove": True, "fields": {"_id": 1}}),
    ("findAndModify", {"query": {"_id": 1}, "update": {"$set": {"n": 1}}, "fields": {}}),
    ("findAndModify", {"query": {"_id": 1}, "update": {"$set": {"n": 1}}, "fields": None}),
    ("findAndModify", {"query": {"_id": 42}, "update": {"$set": {"n": 1}}, "fields": {"n": 1}}),
]

FORMS = [
    ("findAndModify", {"query": {"_id": 1}, "update": {"$inc": {"n": 1}}}),
    ("findAndModify", {"query": {"_id": 1}, "update": {"$inc": {"n": bson.Int64(2)}}, "new": True, "upsert": False}),
    ("findandmodify", {"query": {"g": 1}, "update": {"$set": {"d.e.f": 2, "d.e.new": [1]}}, "new": True}),
    ("findAndModify", {"query": {"g": {"$gte": 1}}, "update": {"$push": {"tags": "y"}}, "new": True}),
    ("findAndModify", {"query": {"n": {"$gt": 6}, "tags": []}, "update": {"$unset": {"kinds": "", "d": 1}}}),
    ("findAndModify", {"query": {"kinds.i64": 5, "kinds.nested.1.a.b": 2.5}, "update": {"$set": {"m": {"$x": 1}}},
                       "new": False, "remove": False}),
    ("findAndModify", {"query": {"_id": 1}, "update": {"$set": {"g": 2}}, "new": True}),  # changes nothing
    ("findAndModify", {"query": {"_id": HEX_ID}, "update": {"$set": {"n": 1}}, "new": True}),
    ("findAndModify", {"update": {"$inc": {"n": 1}, "$min": {"g": 0}}}),
    ("findAndModify", {"query": {}, "remove": True}),
    ("findandmodify", {"query": {"g": 3}, "remove": True, "new": True}),
    ("findAndModify", {"query": {"_id": 42}, "update": {"$inc": {"n": 1}}, "new": True}),
    ("findAndModify", {"query": {"g": 9}, "remove": True}),
    *PROJECTED,
    # What the native way leaves to the dispatcher must come out the same.
    ("findAndModify", {"query": {"_id": 1}, "update": {"$inc": {"kinds.text": 1}}}),  # fails on the document
    ("findAndModify", {"query": {"_id": 1}, "update": {"$bogus": {"n": 1}}}),
    ("findAndModify", {"query": {"$where": "true"}, "update": {"$set": {"n": 1}}}),
    ("findAndModify", {"query": {"n": {"$bogus": 1}}, "remove": True}),
    ("findAndModify", {"query": {"_id": 1}, "remove": True, "update": {"$set": {"n": 1}}}),
    ("findAndModify", {"query": {"_id": 1}}),
    ("findAndModify", {"query": {"_id": 1}, "update": {"n": 1}, "new": True}),
    ("findAndModify", {"query": {"_id": 1}, "update": [{"$set": {"n": 5}}], "new": True}),
    ("findAndModify", {"query": {"_id": 42}, "update": {"$set": {"n": 1}}, "upsert": True, "new": True}),
    ("findAndModify", {"query": {"g": 1}, "update": {"$set": {"n": 1}}, "sort": {"n": -1}}),
    ("findAndModify", {"query": {"_id": 1}, "update": {"$set": {"n": 1}}, "fields": {"n": "$g"}}),
    ("findAndModify", {"query": {"_id": 1}, "update": {"$set": {"n": 1}}, "fields": {"n": {"$add": [1, 2]}}}),
    ("findAndModify", {"query": {"tags": "x"}, "update": {"$set": {"n": 1}}, "fields": {"tags.$": 1}}),
    ("findAndModify", {"query": {"_id": 1}, "remove": True, "fields": 1}),
    ("findAndModify", {"query": {"_id": 1}, "update": {"$set": {"n": 1}}, "new": 1}),
    ("findAndModify", {"query": None, "update": {"$set": {"n": 1}}}),
]


def form_id(form):
    name, fields = form
    return re.sub(r"\s+", "", f"{name}{fields}")[:90]


@pytest.mark.parametrize("name, fields", FORMS, ids=[form_id(f) for f in FORMS])
def test_a_find_and_modify_answers_stores_and_counts_what_the_dispatcher_does(server, name, fields):
    with RawConnection(server.port) as raw:
        fill(raw, "a", "b")
        before = raw.command({"serverStatus": 1, "$db": "admin"}).doc["opcounters"]
        native = ask(raw, {name: "a", **fields, "$db": "app"})
        dispatched = ask(raw, {name: "b", **fields, "$db": "app", **DISPATCHER})
        after = raw.command({"serverStatus": 1, "$db": "admin"}).doc["opcounters"]
        top = raw.command({"top": 1, "$db": "admin"}).doc["totals"]
        assert unstamped(native) == unstamped(dispatched)
        assert stored(raw, "a") == stored(raw, "b")
    # Two findAndModify and a serverStatus, counted as commands alone.
    assert {k: after[k] - before[k] for k in after} == {**dict.fromkeys(after, 0), "command": 3}
    counts = [{category: entry["count"] for category, entry in top[f"app.{c}"].items()} for c in "ab"]
    assert counts[0] == counts[1] and counts[0]["commands"] >= 1


@pytest.mark.parametrize("name, fields", PROJECTED, ids=[form_id(f) for f in PROJECTED])
def test_fields_that_keep_or_drop_whole_fields_take_the_native_way(server, monkeypatch, name, fields):
    calls = dispatched_count(monkeypatch)
    with RawConnection(server.port) as raw:
        fill(raw, "a")
        answered_before = len(calls)
        reply = bson.decode(ask(raw, {name: "a", **fields, "$db": "app"})[21:], codec_options=RAW)
        assert len(calls) == answered_before and reply["ok"] == 1.0


def changes_until_end(stream):
    """The stream's events up to the insert of `_id` "end", without what differs from one
    collection or moment to another."""
    got = []
    while (event := stream.next())["operationType"] != "insert" or event["documentKey"]["_id"] != "end":
        for volatile in ("_id", "_ts", "clusterTime", "wallTime", "ns", "collectionUUID"):
            event.pop(volatile, None)
        got.append(event)
    return got


def test_its_change_events_are_the_dispatchers(server):
    with RawConnection(server.port) as raw, \
            MongoClient("127.0.0.1", server.port, datetime_conversion="DATETIME_AUTO") as mongo:
        fill(raw, "a", "b")
        streams = [mongo.app[c].watch() for c in "ab"]
        for _, fields in FORMS:
            for coll, extra in (("a", {}), ("b", DISPATCHER)):
                ask(raw, {"findAndModify": coll, **fields, "$db": "app", **extra})
        for coll in "ab":
            raw.command({"insert": coll, "documents": [{"_id": "end"}], "$db": "app"})
        seen = [changes_until_end(stream) for stream in streams]
        for stream in streams:
            stream.close()
    assert seen[0] == seen[1]
    assert {"update", "delete"} <= {e["operationType"] for e in seen[0]}


LSID = {"id": bson.Binary(uuid.UUID("12345678-1234-4234-9234-123456789abc").bytes, 4)}


def test_an_open_transaction_takes_the_dispatchers_way(server):
    # The session's findAndModify goes into its transaction (it finds the transaction's own
    # insert); another connection's waits for the transaction to end, then finds what it committed.
    modify = {"findAndModify": "c", "query": {"_id": 7}, "update": {"$inc": {"n": 1}}, "new": True, "$db": "app"}
    with RawConnection(server.port, timeout=120) as owner, RawConnection(server.port, timeout=120) as other:
        fill(other, "c")
        assert owner.command({"startTransaction": 1, "lsid": LSID, "$db": "admin"}).doc["ok"] == 1.0
        assert owner.command({"insert": "c", "documents": [{"_id": 7, "n": 0}], "lsid": LSID, "$db": "app"}).doc["n"] == 1
        assert owner.command({**modify, "lsid": LSID}).doc["value"] == {"_id": 7, "n": 1}
        replies = []
        waiter = threading.Thread(target=lambda: replies.append(other.command(modify).doc))
        waiter.start()
        waiter.join(0.5)
        assert owner.command({"commitTransaction": 1, "lsid": LSID, "$db": "admin"}).doc["ok"] == 1.0
        waiter.join(120)
        assert replies and replies[0]["value"] == {"_id": 7, "n": 2}, replies
