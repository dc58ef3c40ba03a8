"""find the connection threads answer without the GIL when its whole result goes out in the first
batch: the dispatcher's reply byte for byte and its bookkeeping (opcounters, top), its plan and its
order; whatever would leave a cursor open, or that the native way does not read, goes the
dispatcher's way with nothing counted twice. A long find is stopped by killOp; many clients finding
at once all get their documents."""

import datetime
import struct
import threading
import uuid

import bson
import pytest
from bson.codec_options import CodecOptions, DatetimeConversion
from bson.raw_bson import RawBSONDocument
from pymongo import MongoClient

from wire_harness import RawConnection, ask, dispatched_count, unstamped

DISPATCHER = {"comment": "the dispatcher's way"}  # a field only the dispatcher reads
LSID = {"id": bson.Binary(uuid.UUID("12345678-1234-4234-9234-123456789abc").bytes, 4)}
UTC = datetime.timezone.utc


# Dates past the year 9999 are decoded as DatetimeMS.
DECODING = CodecOptions(datetime_conversion=DatetimeConversion.DATETIME_AUTO)


def reply_doc(message):
    return bson.decode(message[21:], codec_options=DECODING)  # after the header, flags, kind


def answer(raw, command):
    """The reply document to `command`."""
    return reply_doc(ask(raw, command))


def repeated_key(key, *texts):
    """A document holding `key` once for each text, as bytes (no dict can)."""
    body = b"".join(b"\x02" + key.encode() + b"\x00" + struct.pack("<i", len(t) + 1) + t.encode() + b"\x00"
                    for t in texts)
    return RawBSONDocument(struct.pack("<i", len(body) + 5) + body + b"\x00")


# Thirty documents whose `k` order is not their `_id` order, of every kind a document may hold: each
# goes into the reply as stored.
DOCS = [{"_id": i, "k": (7 * i) % 30, "x": "abc"[i % 3], "tags": [i % 2, "t"], "sub": {"a": i, "b": [i, {"c": i}]}}
        for i in range(30)]
DOCS[3].update(v=bson.Decimal128("1.50"), when=datetime.datetime(2020, 1, 2, tzinfo=UTC))
DOCS[4].update(v=bson.Timestamp(7, 9), code=bson.Code("f()", {"s": 1}))
DOCS[5].update(v=bson.Regex("^a", "i"), lo=bson.MinKey(), hi=bson.MaxKey())
DOCS[6].update(v=bson.Binary(uuid.UUID(int=5).bytes, 4), n=bson.Int64(2**40), d=-0.0, nan=float("nan"))
DOCS[7].update(v=bson.DatetimeMS(253402300800000 + 5), u=bson.Binary(b"ab", 0x80), e="\u00e9\u4e2d")
DOCS[8].update(v=None, k=3, empty={}, arr=[])

def repeated_flag(key, count):
    """A projection naming `key` `count` times with the value 1, as bytes."""
    body = (b"\x10" + key.encode() + b"\x00" + struct.pack("<i", 1)) * count
    return RawBSONDocument(struct.pack("<i", len(body) + 5) + body + b"\x00")


def filter_of(kind, payload):
    """{"v": <a value of BSON kind `kind` whose bytes are `payload`>}, as bytes (PyMongo writes
    none of these kinds)."""
    body = bytes([kind]) + b"v\x00" + payload
    return RawBSONDocument(struct.pack("<i", len(body) + 5) + body + b"\x00")


def text(t):
    return struct.pack("<i", len(t) + 1) + t + b"\x00"


# Filter values of kinds a Python dict holds only as the wire decoding wraps them.
SYMBOL = filter_of(0x0E, text(b"a"))
UNDEFINED = filter_of(0x06, b"")
DB_POINTER = filter_of(0x0C, text(b"app.c") + bytes(12))
OLD_BINARY = filter_of(0x05, struct.pack("<i", 6) + b"\x02" + struct.pack("<i", 2) + b"ab")
FAR_DATE = filter_of(0x09, struct.pack("<q", 253402300800000 + 5))

MANY = 150  # documents of "many": more than a default first batch holds


def find(coll="c", **fields):
    return {"find": coll, **fields, "$db": "app"}


def fill(mongo):
    mongo.app.c.insert_many(DOCS)
    mongo.app.indexed.insert_many(DOCS)
    mongo.app.indexed.create_index("k")
    mongo.app.indexed.create_index([("x", 1), ("k", -1)])
    mongo.app.indexed.create_index("sub.a", sparse=True)
    mongo.app.many.insert_many([{"_id": i, "k": i % 10} for i in range(MANY)])
    mongo.app.create_collection("empty")


# Finds the native way answers.
NATIVE = [
    find(),
    find(filter={}),
    find(filter=None, skip=None, limit=None, batchSize=None, singleBatch=None),
    find(filter={"k": 3}),
    find(filter={"x": "b", "tags": 1}),
    find(filter={"sub.b.c": {"$gte": 25}}),
    find(filter={"tags": {"$all": [1, "t"]}, "sub.a": {"$mod": [4, 1]}}),
    find(filter={"$or": [{"k": {"$lt": 3}}, {"x": "c"}]}, skip=2),
    find(filter={"x": {"$regex": "^[ab]"}, "k": {"$not": {"$gt": 10}}}),
    find(filter={"v": {"$exists": True}}),
    find(filter={"v": bson.Decimal128("1.5")}),
    find(filter={"v": {"$type": "timestamp"}}),
    find(filter={"when": {"$gt": datetime.datetime(2019, 1, 1)}}),
    find(filter={"empty": {}, "arr": {"$size": 0}}),
    find(filter={"v": bson.Binary(uuid.UUID(int=5).bytes, 4)}),
    find(filter={"u": bson.Binary(b"ab", 0x80), "e": "\u00e9\u4e2d"}),
    find(filter={"v": bson.Regex("^a", "i")}),
    find(filter={"code": bson.Code("f()", {"s": 1})}),
    find(filter={"lo": bson.MinKey(), "hi": {"$gte": bson.MaxKey()}}),
    find(filter={"n": bson.Int64(2**40), "d": 0}),
    find(filter={"k": bson.Int64(3)}),
    find(filter={"k": 3.0}),
    find(filter={"v": {"$in": [None, bson.Timestamp(7, 9)]}}),
    find(filter=SYMBOL),
    find(filter=UNDEFINED),
    find(filter=DB_POINTER),
    find(filter=OLD_BINARY),
    find(filter=FAR_DATE),
    find(filter={"sub": {"$elemMatch": {"$exists": True}}}),
    find(filter={"nothing": 1}),
    find(filter={"_id": 3}),
    find(filter={"_id": {"$in": [29, 3, 100, 0]}}),
    find(filter={"_id": {"$gte": 20}}, lsid=LSID),
    find(skip=5),
    find(skip=5, limit=3),
    find(skip=40),
    find(limit=-4),
    find(limit=bson.Int64(-1), skip=bson.Int64(2)),
    find(limit=4.0, batchSize=5),
    find(singleBatch=True),
    find(singleBatch=True, limit=2, batchSize=1),
    find(singleBatch=False, batchSize=31),
    find(limit=10, batchSize=11),
    find(limit=29, batchSize=30, skip=1),
    find("indexed", filter={"k": {"$gte": 3, "$lt": 20}}),
    find("indexed", filter={"k": {"$in": [20, 1, 3, 50]}}),
    find("indexed", filter={"k": {"$lt": 10}}, skip=2, limit=4),
    find("indexed", filter={"x": "a", "k": {"$gt": 5}}),
    find("indexed", filter={"x": {"$in": ["c", "a"]}}, limit=-5),
    find("indexed", filter={"sub.a": {"$lte": 4}}),
    find("indexed", filter={"$or": [{"k": 3}, {"x": "b", "k": {"$lt": 9}}]}),
    find("indexed", filter={"k": 3, "_id": {"$ne": 8}}),
    find("many", filter={"k": 4}),
    find("many", limit=100),
    find("many", batchSize=200),
    find("many", singleBatch=True),
    find("many", skip=50, batchSize=101),
    find("missing"),
    find("empty", filter={"k": 1}),
    # A cursor stays open (by count, a full first batch leaving it open even when nothing follows).
    find("many"),
    find("many", limit=101),
    find("many", skip=49),
    find(batchSize=30),
    find(batchSize=10, limit=10),
    # Projections that keep or drop whole top-level fields.
    find(projection={"k": 1}),
    find(projection={"k": 1, "x": 1}),
    find(projection={"x": True, "k": 1.0, "_id": 0}),
    find(projection={"_id": 1}),
    find(projection={"_id": bson.Int64(1)}, filter={"k": {"$lt": 4}}),
    find(projection={"_id": 0}),
    find(projection={"_id": True, "sub": False}),
    find(projection={"sub": 0, "tags": 0.0, "nothing": False}),
    find(projection={"k": 1, "sub": 0}),
    find(projection={"sub.a": 1, "x": 1}),
    find(projection={"nan": float("nan"), "d": -0.0, "n": bson.Int64(-3)}, filter={"_id": {"$in": [5, 6]}}),
    find(projection={"d": -0.0, "v": 0}, limit=-9),
    find(projection={}),
    find(projection=None, filter={"k": 3}),
    find("indexed", filter={"k": {"$lt": 10}}, projection={"k": 1, "x": 1}, skip=1, limit=3),
    find("many", projection={"_id": 0}),
    find("many", projection={"k": 1}, batchSize=7),
    find("many", projection={"k": 0}, singleBatch=True),
    # Sorts: every match read, the order the dispatcher's sort gives (values of every kind, arrays
    # as whole values, null as missing, ties in the plan's order).
    find(sort={"k": 1}),
    find(sort={"k": -1, "_id": 1}),
    find(sort={"x": 1}),
    find(sort={"x": -1.0}, limit=7),
    find(sort={"v": 1}),
    find(sort={"v": bson.Int64(-1)}),
    find(sort={"tags": 1, "k": -1}),
    find(sort={"tags.0": -1, "sub.b.1.c": 1}),
    find(sort={"sub.b.+1.c": -1}, skip=3, limit=4),
    find(sort={"sub.a.b": 1, "nothing": -1}),
    find(sort={"k": 1}, filter={"x": {"$in": ["a", "c"]}}, projection={"k": 1, "x": 1}),
    find(sort={"k": 1}, skip=28),
    find(sort={"k": -1}, limit=-3),
    find(sort={"k": 1}, singleBatch=True, limit=5),
    find(sort={"k": 1}, batchSize=30),
    find(sort={"k": 1}, batchSize=7),
    find(sort={"d": 1, "nan": -1}),
    find(sort={**{f"p{i}": -1 for i in range(31)}, "k": 1}),
    find(sort=None, filter={"k": 3}),
    find("indexed", filter={"k": {"$lt": 10}}, sort={"x": 1, "k": -1}),
    find("many", sort={"k": -1}),
    find("many", sort={"k": 1}, limit=20, skip=100, batchSize=11),
    find("many", sort={"_id": -1}, projection={"_id": 1}),
    find("empty", sort={"k": 1}),
]

# Finds the dispatcher answers: an option only it reads, a value it reads otherwise or refuses, a
# first batch left empty.
DISPATCHED = [
    find(batchSize=0),
    find(sort={}),
    find(sort=[["k", 1]]),
    find(sort={"$natural": -1}),
    find(sort={"k": {"$meta": "textScore"}}),
    find(sort={"k": 0}),
    find(sort={"k": "asc"}),
    find(sort={"k": float("nan")}),
    find(sort=repeated_flag("k", 2)),
    find(sort={"k": 1}, allowDiskUse=True),
    find(sort={f"p{i}": 1 for i in range(33)}),
    find(projection={"k": "$x"}),
    find(projection={"y": {"$add": ["$k", 1]}}),
    find(projection={"tags.$": 1}, filter={"tags": 1}),
    find(projection={"sub": {"$slice": 1}}),
    find(projection={"k": bson.Decimal128("0")}),
    find(projection={"k": None}),
    find(projection={"$k": 1}),
    find(projection={"": 1}),
    find(projection=repeated_flag("k", 2)),
    find(projection=[1]),
    find("indexed", filter={"k": 3}, hint={"k": 1}),
    find(maxTimeMS=1000),
    find(readConcern={"level": "local"}),
    find(skip=-1),
    find(limit=1.5),
    find(batchSize=-1),
    find(singleBatch=1),
    find(filter=[1]),
    find(filter={"k": {"$bogus": 1}}),
    find(filter={"$where": "true"}),
    find(filter=repeated_key("x", "nothing", "a")),
    find("system.profile"),
    find(""),
]


def same_documents(a, b):
    """Whether two lists of documents are equal as BSON (a NaN is not equal to itself as a float)."""
    return bson.encode({"": a}) == bson.encode({"": b})


def tallies(raw, ns):
    status = raw.command({"serverStatus": 1, "$db": "admin"}).doc["opcounters"]
    top = raw.command({"top": 1, "$db": "admin"}).doc["totals"].get(ns, {})
    return status["query"], status["command"], top.get("queries", {}).get("count", 0)


@pytest.mark.parametrize("command,native", [(c, True) for c in NATIVE] + [(c, False) for c in DISPATCHED])
def test_a_find_is_answered_and_counted_as_the_dispatcher_does(server, mongo, monkeypatch, command, native):
    fill(mongo)
    mongo.close()  # its monitors' heartbeats would count as commands between the tallies
    ns = f"app.{command['find']}"
    calls = dispatched_count(monkeypatch)
    with RawConnection(server.port) as raw:
        before = tallies(raw, ns)
        # The dispatcher's way first: it opens the collection's handle on the connection, which the
        # native way then reads through.
        dispatched = ask(raw, {**command, **DISPATCHER})
        middle = tallies(raw, ns)
        answered_before = len(calls)
        answered = ask(raw, command)
        went_native = len(calls) == answered_before
        after = tallies(raw, ns)
    assert went_native == native
    answered_doc, dispatched_doc = reply_doc(answered), reply_doc(dispatched)
    if answered_doc.get("cursor", {}).get("id"):  # open cursors: they differ by their ids alone
        assert dispatched_doc["cursor"]["id"] != 0
        answered_doc["cursor"]["id"] = dispatched_doc["cursor"]["id"]
        assert bson.encode(answered_doc["cursor"]) == bson.encode(dispatched_doc["cursor"])
    else:
        assert unstamped(answered) == unstamped(dispatched)
    # Each pair of tallies counts one find and one serverStatus (and one top) on either way.
    assert [a - m for a, m in zip(after, middle)] == [m - b for m, b in zip(middle, before)]
    if native:
        assert answered_doc["ok"] == 1.0
        assert [a - m for a, m in zip(after, middle)] == [1, 3, 1]


def drain(raw, reply, ns="app.many"):
    docs, cursor = list(reply["cursor"]["firstBatch"]), reply["cursor"]["id"]
    while cursor:
        more = raw.command({"getMore": cursor, "collection": ns.split(".", 1)[1], "$db": "app"}).doc
        docs += more["cursor"]["nextBatch"]
        cursor = more["cursor"]["id"]
    return docs


@pytest.mark.parametrize("command,first,ids", [
    (find("many"), 101, range(MANY)),
    (find("many", limit=101), 101, None),
    (find("many", filter={"k": {"$lt": 5}}, batchSize=75), 75, [i for i in range(MANY) if i % 10 < 5]),
    (find("many", filter={"k": {"$lt": 5}}, batchSize=74), 74, [i for i in range(MANY) if i % 10 < 5]),
    (find("many", projection={"_id": 0, "k": 1}, batchSize=40), 40, None),
    (find("many", projection={"k": 0}), 101, range(MANY)),
    (find("many", sort={"k": -1}), 101, range(MANY)),
    (find("many", sort={"k": 1}, skip=5, limit=120, batchSize=30), 30, None),
])
def test_a_result_past_the_first_batch_leaves_a_cursor_that_get_more_drains(server, mongo, command, first, ids):
    fill(mongo)
    with RawConnection(server.port) as raw:
        raw.command({**find("many", filter={"_id": -1}), **DISPATCHER})
        reply = raw.command(command).doc
        assert reply["cursor"]["id"] != 0 and len(reply["cursor"]["firstBatch"]) == first
        docs = drain(raw, reply)
        expected = drain(raw, raw.command({**command, **DISPATCHER}).doc)
    assert docs == expected
    if "projection" in command and ids is None:
        assert len(docs) == MANY and all(list(d) == ["k"] for d in docs)
        return
    found = sorted(d["_id"] for d in docs)
    assert found == list(ids) if ids is not None else len(set(found)) == command["limit"]


MIB = 1 << 20


@pytest.mark.parametrize("count", [15, 17])
def test_a_result_past_the_bytes_of_a_batch_leaves_a_cursor_with_the_rest(server, mongo, monkeypatch, count):
    # Each document is a MiB: fifteen fit one reply, seventeen do not, and the cursor the find
    # leaves hands out the rest.
    mongo.app.big.insert_many([{"_id": i, "pad": "x" * (MIB - 40)} for i in range(count)])
    calls = dispatched_count(monkeypatch)
    with RawConnection(server.port, timeout=120) as raw:
        raw.command({**find("big", filter={"_id": -1}), **DISPATCHER})
        answered_before = len(calls)
        reply = answer(raw, find("big"))
        ids = [d["_id"] for d in drain(raw, reply, "app.big")]
        assert len(calls) == answered_before  # the find and its getMores
        single = answer(raw, find("big", singleBatch=True))
        # The bytes counted are those the projection leaves.
        answered_before = len(calls)
        slim = answer(raw, find("big", singleBatch=True, projection={"pad": 0}))
        assert len(calls) == answered_before
    assert sorted(ids) == list(range(count))
    # A single batch ends at the bytes of a batch, and leaves no cursor either way.
    assert single["cursor"]["id"] == 0 and len(single["cursor"]["firstBatch"]) == min(count, 16)
    assert slim["cursor"]["id"] == 0 and sorted(d["_id"] for d in slim["cursor"]["firstBatch"]) == sorted(ids)


def in_array(kind, payload):
    """{"v": [<the value>, 1]}, as bytes."""
    items = bytes([kind]) + b"0\x00" + payload + b"\x101\x00" + struct.pack("<i", 1)
    array = struct.pack("<i", len(items) + 5) + items + b"\x00"
    body = b"\x04v\x00" + array
    return RawBSONDocument(struct.pack("<i", len(body) + 5) + body + b"\x00")


# Values no Python class stands for, as (kind, bytes).
ODD = [(0x0E, text(b"a")), (0x06, b""), (0x0C, text(b"app.c") + bytes(12)),
       (0x05, struct.pack("<i", 6) + b"\x02" + struct.pack("<i", 2) + b"ab"),
       (0x09, struct.pack("<q", 253402300800000 + 5))]


def test_a_sort_past_its_memory_limit_is_the_dispatchers_to_spill(server, mongo, monkeypatch):
    fill(mongo)
    calls = dispatched_count(monkeypatch)
    command = find("many", sort={"k": -1, "_id": 1}, batchSize=200)
    with RawConnection(server.port) as raw:
        raw.command({**find("many", filter={"_id": -1}), **DISPATCHER})
        raw.command({"setParameter": 1, "internalQueryExecMaxBlockingSortBytes": 1000, "$db": "admin"})
        answered_before = len(calls)
        spilled = ask(raw, command)
        went_native = len(calls) == answered_before
        raw.command({"setParameter": 1, "internalQueryExecMaxBlockingSortBytes": 100 << 20, "$db": "admin"})
        answered_before = len(calls)
        held = ask(raw, command)
        assert len(calls) == answered_before
    assert not went_native
    assert unstamped(spilled) == unstamped(held)
    docs = reply_doc(held)["cursor"]["firstBatch"]
    assert [(d["k"], d["_id"]) for d in docs] == sorted(((i % 10, i) for i in range(MANY)), key=lambda p: (-p[0], p[1]))


@pytest.mark.parametrize("direction", [1, -1])
def test_a_sort_orders_values_no_python_class_stands_for_as_the_dispatcher_does(server, mongo, monkeypatch,
                                                                                 direction):
    # Such values alone and inside arrays, among plain ones: the order must be the dispatcher's,
    # which sorts what it decoded.
    mongo.app.kinds.insert_many([filter_of(k, p) for k, p in ODD] + [in_array(k, p) for k, p in ODD]
                                + [{"v": v} for v in ("a", 1, None, [1, "a"], {"s": 1}, bson.Int64(1), [])])
    calls = dispatched_count(monkeypatch)
    command = find("kinds", sort={"v": direction})
    with RawConnection(server.port) as raw:
        dispatched = ask(raw, {**command, **DISPATCHER})
        answered_before = len(calls)
        answered = ask(raw, command)
        assert len(calls) == answered_before
    assert unstamped(answered) == unstamped(dispatched)


FILTERS = [
    {"k": {"$gte": 3, "$lt": 20}},
    {"k": {"$in": [20, 1, 3, 50]}},
    {"x": "a", "k": {"$gt": 5}},
    {"x": {"$in": ["c", "a"]}},
    {"sub.a": {"$lte": 4}},
    {"$or": [{"k": 3}, {"x": "b", "k": {"$lt": 9}}]},
]


@pytest.mark.parametrize("query", FILTERS)
def test_an_indexed_find_reads_the_plan_of_the_dispatcher(server, mongo, query):
    # The indexed collection's plans hand documents out in their own order, the plain one's scans
    # in `_id` order: the same documents either way, each in the order the dispatcher gives.
    fill(mongo)
    found = {}
    with RawConnection(server.port) as raw:
        for coll in ("c", "indexed"):
            raw.command({**find(coll, filter={"_id": -1}), **DISPATCHER})
            native = answer(raw, find(coll, filter=query))["cursor"]["firstBatch"]
            dispatched = answer(raw, {**find(coll, filter=query), **DISPATCHER})["cursor"]["firstBatch"]
            assert same_documents(native, dispatched)
            found[coll] = native
    by_id = [sorted(found[coll], key=lambda d: d["_id"]) for coll in ("c", "indexed")]
    assert same_documents(*by_id) and by_id[0]


def test_an_indexed_find_comes_in_index_order(server, mongo):
    fill(mongo)
    with RawConnection(server.port) as raw:
        raw.command({**find("indexed", filter={"_id": -1}), **DISPATCHER})
        docs = answer(raw, find("indexed", filter={"k": {"$gte": 0}}))["cursor"]["firstBatch"]
    assert [d["k"] for d in docs] == sorted(d["k"] for d in DOCS)
    assert [d["_id"] for d in docs] != sorted(d["_id"] for d in docs)


def test_a_find_while_a_transaction_is_open_reads_the_transaction(server, mongo):
    # A transaction opened by startTransaction takes its session's plain commands in: its own
    # uncommitted insert is found by the session, and by nobody else until it commits.
    mongo.app.c.insert_one({"_id": 0, "a": 1})
    query = find(filter={"a": {"$gte": 1}})
    with RawConnection(server.port) as owner, RawConnection(server.port) as other:
        for raw in (owner, other):
            raw.command({**query, **DISPATCHER})
        assert owner.command({"startTransaction": 1, "lsid": LSID, "$db": "admin"}).doc["ok"] == 1.0
        assert owner.command({"insert": "c", "documents": [{"_id": 7, "a": 2}], "lsid": LSID, "$db": "app"}).doc["n"] == 1
        assert answer(owner, {**query, "lsid": LSID})["cursor"]["firstBatch"] == [{"_id": 0, "a": 1}, {"_id": 7, "a": 2}]
        assert answer(other, query)["cursor"]["firstBatch"] == [{"_id": 0, "a": 1}]
        assert owner.command({"commitTransaction": 1, "lsid": LSID, "$db": "admin"}).doc["ok"] == 1.0
        assert answer(other, query)["cursor"]["firstBatch"] == [{"_id": 0, "a": 1}, {"_id": 7, "a": 2}]


@pytest.mark.parametrize("coll", ["c", "indexed"])
def test_a_find_sees_the_writes_committed_before_it(server, mongo, coll):
    mongo.app.indexed.create_index("a")
    mongo.app[coll].insert_one({"_id": 0, "a": 0})
    query = find(coll, filter={"a": {"$gte": 0}})
    with RawConnection(server.port) as raw, RawConnection(server.port) as writer:
        raw.command({**query, **DISPATCHER})
        for i in range(1, 30):
            writer.command({"insert": coll, "documents": [{"_id": i, "a": i}], "$db": "app"})
            found = answer(raw, query)["cursor"]["firstBatch"]
            assert sorted(found, key=lambda d: d["_id"]) == [{"_id": i - 1, "a": i - 1}, {"_id": i, "a": i}]
            writer.command({"update": coll, "updates": [{"q": {"_id": i}, "u": {"$set": {"a": -i}}}], "$db": "app"})
            writer.command({"delete": coll, "deletes": [{"q": {"_id": i - 1}, "limit": 1}], "$db": "app"})
            assert answer(raw, query)["cursor"]["firstBatch"] == []
            writer.command({"update": coll, "updates": [{"q": {"_id": i}, "u": {"$set": {"a": i}}}], "$db": "app"})


def test_many_clients_finding_at_once_all_get_their_documents(server, mongo):
    # PyMongo's find of a small range from many threads over a pool of connections: each answer is
    # the range's documents in index order, or in `_id` order for a scan (on a connection's first
    # find, the dispatcher's).
    docs = [{"_id": f"{i:04}", "k": (37 * i) % 500, "s": "v" * (i % 50)} for i in range(500)]
    mongo.app.c.insert_many(docs)
    mongo.app.c.create_index("k")
    by_k = {d["k"]: d for d in docs}
    errors = []

    def finder(t):
        try:
            with MongoClient("127.0.0.1", server.port, maxPoolSize=4) as c:
                coll = c.app.c
                for i in range(150):
                    low = (t * 31 + i * 7) % 490
                    got = list(coll.find({"k": {"$gte": low, "$lt": low + 10}}))
                    assert got == [by_k[k] for k in range(low, low + 10)]
                    assert list(coll.find({"s": "v" * (low % 50)}, limit=3)) == [
                        d for d in docs if d["s"] == "v" * (low % 50)][:3]
        except Exception as exc:  # noqa: BLE001 - reported below
            errors.append(exc)

    threads = [threading.Thread(target=finder, args=(t,)) for t in range(16)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(timeout=300)
    assert not any(t.is_alive() for t in threads), "a finder is stuck"
    assert errors == []
