"""A find's reply is the same, byte for byte, whether its documents go from the engine straight
into the message (no projection) or through the per-document Python path (a projection that keeps
every field): field order, number widths, every BSON type, nesting, batch cuts by count and by the
16 MiB batch cap, and the getMores that follow. The stored documents come back as their own
encoding."""

import datetime
import struct
import uuid

import bson
import pytest
from bson.binary import Binary, UuidRepresentation
from bson.codec_options import CodecOptions
from bson.raw_bson import RawBSONDocument

from wire_harness import RawConnection

RAW = CodecOptions(document_class=RawBSONDocument, uuid_representation=UuidRepresentation.STANDARD,
                   datetime_conversion=bson.DatetimeConversion.DATETIME_AUTO)
# Excluding a field no document has keeps every field, but takes the projection's path.
KEEP_ALL = {"no_such_field": 0}


def element(kind, key, payload):
    return bytes([kind]) + key.encode() + b"\0" + payload


def document_bytes(*elements):
    body = b"".join(elements) + b"\0"
    return struct.pack("<i", len(body) + 4) + body


def bson_string(text):
    data = text.encode() + b"\0"
    return struct.pack("<i", len(data)) + data


def corpus():
    """Documents holding every BSON type, some nested, as the bytes a driver sends."""
    docs = [
        {"_id": 1, "double": 1.5, "neg_zero": -0.0, "nan": float("nan"), "inf": float("-inf"),
         "text": "h\u00e9llo \u2603", "int32": 7, "int64": bson.Int64(7), "big": 2**40,
         "true": True, "false": False, "null": None,
         "date": datetime.datetime(2020, 5, 17, 1, 2, 3, 4000),
         "date_old": datetime.datetime(1901, 1, 1),
         "oid": bson.ObjectId("5f5b6c7d8e9f0a1b2c3d4e5f"), "oid_text": "5f5b6c7d8e9f0a1b2c3d4e5f",
         "decimal": bson.Decimal128("1.10"), "ts": bson.Timestamp(1700000000, 3),
         "min": bson.MinKey(), "max": bson.MaxKey()},
        {"_id": "text id", "bin": Binary(b"\x00\x01\xff"), "bin_old": Binary(b"ab", 2),
         "uuid": Binary(uuid.UUID(int=5).bytes, 4), "user_bin": Binary(b"x", 0x80),
         "regex": bson.Regex("^a.c$", "imsx"), "code": bson.Code("return 1"),
         "code_scope": bson.Code("return x", {"x": bson.Int64(1)})},
        {"_id": bson.ObjectId("000000000000000000000001"),
         "nested": {"z": 1, "a": {"deep": [1, {"b": [bson.Int64(2), 2.0, "2"]}, []]}, "e": {}},
         "array": [None, [[]], {"k": bson.MinKey()}], "order": {"b": 1, "a": 2, "_id": 3}},
        {"_id": bson.Int64(4), "x": -(2**63), "y": 2**31 - 1, "z": -(2**31)},
    ]
    raw = [bson.encode(d, codec_options=RAW) for d in docs]
    # The kinds no Python class writes: Undefined, Symbol and DbPointer.
    raw.append(document_bytes(
        element(0x10, "_id", struct.pack("<i", 5)),
        element(0x06, "undefined", b""),
        element(0x0E, "symbol", bson_string("sym")),
        element(0x0C, "pointer", bson_string("db.c") + bytes(range(12))),
    ))
    return [RawBSONDocument(r, RAW) for r in raw]


@pytest.fixture
def raw(server):
    with RawConnection(server.port) as conn:
        yield conn


def body(reply):
    """The reply's cursor document as its bytes with its id zeroed, the id, and the reply (whose
    other fields, such as the cluster time, move from one reply to the next)."""
    doc = bson.decode(reply.raw[21:], codec_options=RAW)
    assert doc["ok"] == 1.0, doc
    cursor_id = doc["cursor"]["id"]
    data = doc["cursor"].raw
    if cursor_id:
        data = data.replace(struct.pack("<q", cursor_id), bytes(8))
    return data, cursor_id, doc


def both(raw, command, db="app"):
    """The direct reply and the projected one to `command`, each (bytes, cursor id, doc)."""
    direct = body(raw.command({**command, "$db": db}))
    projected = body(raw.command({**command, "projection": KEEP_ALL, "$db": db}))
    return direct, projected


def batches(raw, command):
    """Every batch of both paths, compared as they come; the documents of the direct path."""
    direct, projected = both(raw, command)
    assert direct[0] == projected[0]
    docs = list(direct[2]["cursor"]["firstBatch"])
    ids = (direct[1], projected[1])
    more = {"collection": command["find"], "$db": "app"}
    if "batchSize" in command:
        more["batchSize"] = command["batchSize"] or 101
    while ids[0]:
        assert ids[1]
        replies = [body(raw.command({"getMore": bson.Int64(i), **more})) for i in ids]
        assert replies[0][0] == replies[1][0]
        docs += replies[0][2]["cursor"]["nextBatch"]
        ids = (replies[0][1], replies[1][1])
    assert not ids[1]
    return docs


SHAPES = [
    {},
    {"filter": {}},
    {"sort": {"_id": 1}},
    {"sort": {"nested.z": -1, "_id": -1}},
    {"skip": 1, "limit": 3},
    {"sort": {"_id": -1}, "skip": 2, "limit": 2},
    {"batchSize": 0},
    {"batchSize": 1},
    {"batchSize": 101},
    {"batchSize": 2, "sort": {"_id": 1}},
    {"singleBatch": True, "batchSize": 2},
    {"limit": -2},
]


@pytest.mark.parametrize("shape", SHAPES)
def test_direct_reply_matches_projected_reply(mongo, raw, shape):
    stored = corpus()
    mongo.app.get_collection("c", codec_options=RAW).insert_many(stored)
    docs = batches(raw, {"find": "c", **shape})
    assert docs
    if not shape:
        # Every document comes back as the very bytes it was stored as (in the scan's order).
        assert sorted(d.raw for d in docs) == sorted(d.raw for d in stored)


def test_batches_cut_at_16_mib_alike(mongo, raw):
    # 20 documents of about 1 MiB: the batch cap (16 MiB of documents) cuts the first batch
    # before its count does.
    filler = "x" * (1 << 20)
    mongo.app.big.insert_many([{"_id": i, "f": filler, "n": bson.Int64(i)} for i in range(20)])
    for shape in [{}, {"sort": {"_id": -1}}, {"batchSize": 1000}]:
        direct, projected = both(raw, {"find": "big", **shape})
        assert direct[0] == projected[0]
        assert 0 < len(direct[2]["cursor"]["firstBatch"]) < 20
        assert len(batches(raw, {"find": "big", **shape})) == 20


AGGREGATES = [
    ([{"$sort": {"_id": 1}}], {"sort": {"_id": 1}}),
    ([{"$match": {"_id": {"$ne": "text id"}}}, {"$sort": {"_id": -1}}, {"$limit": 3}],
     {"filter": {"_id": {"$ne": "text id"}}, "sort": {"_id": -1}, "limit": 3}),
    ([{"$skip": 1}, {"$limit": 2}], {"skip": 1, "limit": 2}),
]


@pytest.mark.parametrize("pipeline, find", AGGREGATES)
@pytest.mark.parametrize("batch_size", [0, 1, 101])
def test_aggregate_reply_matches_projected_find(mongo, raw, pipeline, find, batch_size):
    mongo.app.get_collection("c", codec_options=RAW).insert_many(corpus())
    expected = batches(raw, {"find": "c", **find})
    reply = body(raw.command({"aggregate": "c", "pipeline": pipeline, "cursor": {"batchSize": batch_size},
                              "$db": "app"}))
    docs = list(reply[2]["cursor"]["firstBatch"])
    cursor_id = reply[1]
    while cursor_id:
        more = body(raw.command({"getMore": bson.Int64(cursor_id), "collection": "c", "$db": "app"}))
        docs += more[2]["cursor"]["nextBatch"]
        cursor_id = more[1]
    assert [d.raw for d in docs] == [d.raw for d in expected]
