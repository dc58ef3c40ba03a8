"""Values keep their BSON kind and bytes from a driver to the store and back, and regex values in
filters select the strings they match; the in-process API keeps its own conversions."""

import datetime
import re
import struct
import uuid
import warnings

import bson
import pytest
from bson import Binary, Code, DatetimeMS, Decimal128, Int64, MaxKey, MinKey, Regex, Timestamp
from bson.codec_options import CodecOptions, DatetimeConversion
from bson.raw_bson import RawBSONDocument
from pymongo import ReturnDocument

import nimbat._nimbat_core as core

RAW = CodecOptions(document_class=RawBSONDocument, datetime_conversion=DatetimeConversion.DATETIME_AUTO)
UTC = datetime.timezone.utc


def raw_doc(name, kind, payload):
    """The bytes of {_id: name, v: <element of `kind` with `payload`>}, for kinds PyMongo has no
    class to send."""
    id_bytes = name.encode() + b"\x00"
    elements = (b"\x02_id\x00" + struct.pack("<i", len(id_bytes)) + id_bytes +
                bytes([kind]) + b"v\x00" + payload)
    return RawBSONDocument(struct.pack("<i", len(elements) + 5) + elements + b"\x00", RAW)


def element(key, value):
    """The bytes of one BSON element, to look for in a raw reply."""
    return bson.encode({key: value})[4:-1]


def bson_string(text):
    data = text.encode() + b"\x00"
    return struct.pack("<i", len(data)) + data


VALUES = {
    "int32": 5,
    "double": -0.0,
    "int64": Int64(5),
    "int64_big": Int64(2**62),
    "decimal": Decimal128("1.10"),
    "decimal_nan": Decimal128("NaN"),
    "decimal_huge": Decimal128("9.999999999999999999999999999999999E+6144"),
    "timestamp": Timestamp(1, 2),
    "timestamp_max": Timestamp(2**32 - 1, 2**32 - 1),
    "code": Code("f()"),
    "code_scope": Code("f(a)", {"a": Int64(1), "d": Decimal128("2")}),
    "code_empty_scope": Code("g()", {}),
    "minkey": MinKey(),
    "maxkey": MaxKey(),
    "regex": Regex("a.b", "imx"),
    "regex_python_rejects": Regex(r"^\p{L}+(?<n>x)\k<n>$", "s"),
    "uuid": Binary(uuid.UUID(int=1).bytes, 4),
    "old_binary": Binary(b"\x00\x01", 2),
    "user_binary": Binary(b"z", 0x80),
    "bytes": b"\x00\xff",
    "date": datetime.datetime(2020, 1, 2, 3, 4, 5, 6000, tzinfo=UTC),
    "date_after_9999": DatetimeMS(253402300799999 + 1),
    "date_before_year_1": DatetimeMS(-62135596800000 - 1),
    "text_minkey_marker": "$MinKey",
    "nested": {"a": [Int64(1), Decimal128("2"), {"t": Timestamp(3, 4)}]},
}

RAW_VALUES = {
    "symbol": (0x0E, bson_string("abc")),
    "undefined": (0x06, b""),
    "dbpointer": (0x0C, bson_string("db.coll") + bytes(range(12))),
}


def answered(doc):
    """What the server answers for a stored document: every value as stored, an Int64 of any
    value included."""
    return doc.raw


def sent_documents():
    docs = [RawBSONDocument(bson.encode({"_id": name, "v": value}), RAW) for name, value in VALUES.items()]
    docs += [raw_doc(name, kind, payload) for name, (kind, payload) in RAW_VALUES.items()]
    # A 24-hex text under _id is a String, not an ObjectId.
    docs.append(RawBSONDocument(bson.encode({"_id": "5f1d7e3a9b8c7d6e5f4a3b2c", "v": 1}), RAW))
    return docs


@pytest.fixture
def raw_coll(mongo):
    return mongo.test.get_collection("kinds", codec_options=RAW)


def test_every_kind_round_trips_byte_for_byte(raw_coll):
    sent = sent_documents()
    assert raw_coll.insert_many(sent).acknowledged
    got = {doc["_id"]: doc.raw for doc in raw_coll.find()}
    mismatched = [doc["_id"] for doc in sent if got.get(doc["_id"]) != answered(doc)]
    assert mismatched == []
    assert raw_coll.count_documents({"_id": {"$type": "objectId"}}) == 0
    # Read by _id, and inside a sorted find and an aggregate, which take other paths.
    for doc in sent:
        assert raw_coll.find_one({"_id": doc["_id"]}).raw == answered(doc)
    expected = sorted(answered(d) for d in sent)
    assert sorted(d.raw for d in raw_coll.find().sort("_id", 1)) == expected
    assert sorted(d.raw for d in raw_coll.aggregate([{"$match": {}}])) == expected


def test_an_int64_is_stored_and_answered_as_sent(mongo):
    coll = mongo.test.get_collection("longs", codec_options=RAW)
    coll.insert_many([{"_id": 1, "v": Int64(5)}, {"_id": 2, "v": Int64(2**40)}, {"_id": 3, "v": 7}])
    assert sorted(d["_id"] for d in coll.find({"v": {"$type": "long"}})) == [1, 2]
    assert element("v", Int64(5)) in coll.find_one({"_id": 1}).raw
    assert element("v", Int64(2**40)) in coll.find_one({"_id": 2}).raw
    # A sum of Int32 values, which the engine computes as an Int64, reaches drivers as an Int32.
    total = list(coll.aggregate([{"$group": {"_id": None, "t": {"$sum": "$_id"}, "n": {"$sum": 1}}}]))
    assert element("t", 6) in total[0].raw and element("n", 3) in total[0].raw


def test_values_in_filters_and_updates_keep_their_kind(mongo):
    coll = mongo.test.get_collection("upd", codec_options=RAW)
    coll.insert_one(RawBSONDocument(bson.encode({"_id": Int64(7), "n": Int64(1), "d": Decimal128("1.5")})))
    assert element("n", Int64(1)) in coll.find_one({"_id": Int64(7)}).raw
    assert coll.count_documents({"n": {"$type": "long"}}) == 1
    coll.update_one({"_id": Int64(7)}, {"$inc": {"n": Int64(2)}, "$set": {"c": Code("x", {"k": 1})}})
    after = coll.find_one_and_update({"d": Decimal128("1.5")}, {"$set": {"m": MinKey()}},
                                     return_document=ReturnDocument.AFTER).raw
    for key, value in [("n", Int64(3)), ("c", Code("x", {"k": 1})), ("m", MinKey()),
                       ("d", Decimal128("1.5"))]:
        assert element(key, value) in after
    coll.update_one({"_id": "up"}, {"$set": {"ts": Timestamp(5, 6)}}, upsert=True)
    assert element("ts", Timestamp(5, 6)) in coll.find_one({"_id": "up"}).raw


@pytest.mark.parametrize("alias, expected", [
    ("decimal", ["decimal", "decimal_huge", "decimal_nan"]),
    ("long", ["int64", "int64_big"]),
    ("int", ["5f1d7e3a9b8c7d6e5f4a3b2c", "int32"]),
    ("regex", ["regex", "regex_python_rejects"]),
    ("binData", ["bytes", "old_binary", "user_binary", "uuid"]),
    ("date", ["date", "date_after_9999", "date_before_year_1"]),
    ("string", ["text_minkey_marker"]),
])
def test_type_queries_find_the_kinds(raw_coll, alias, expected):
    raw_coll.insert_many(sent_documents())
    found = sorted(d["_id"] for d in raw_coll.find({"v": {"$type": alias}}))
    assert found == expected


def test_decimal_comparisons_go_by_value(mongo):
    coll = mongo.test.numbers
    values = [2, Decimal128("2.5"), Int64(3), 3.5, Decimal128("10")]
    coll.insert_many([{"_id": i, "v": v} for i, v in enumerate(values)])
    assert sorted(d["_id"] for d in coll.find({"v": {"$gt": Decimal128("3")}})) == [3, 4]
    assert sorted(d["_id"] for d in coll.find({"v": {"$lte": Decimal128("2.5")}})) == [0, 1]
    assert sorted(d["_id"] for d in coll.find({"v": {"$in": [Decimal128("3.5"), Decimal128("2")]}})) == [0, 3]


WORDS = ["apple", "banana", "Avocado", "héllo", "a1"]


@pytest.mark.parametrize("pattern, options, expected", [
    ("^a", "", [0, 4]),
    ("^a", "i", [0, 2, 4]),
    ("^A.O", "is", [2]),
    (r"^\p{L}+$", "", [0, 1, 2, 3]),
    (r"(?<n>a)n\k<n>", "", [1]),
])
def test_regex_values_filter_like_regex_operator(mongo, pattern, options, expected):
    coll = mongo.test.words
    coll.insert_many([{"_id": i, "s": s} for i, s in enumerate(WORDS)])
    coll.insert_one({"_id": 9, "n": 1})
    regex = Regex(pattern, options)

    def ids(flt):
        return sorted(d["_id"] for d in coll.find(flt))

    operator = ids({"s": {"$regex": pattern, "$options": options}})
    assert operator == expected
    assert ids({"s": regex}) == expected
    assert ids({"s": {"$in": [regex, "nothing"]}}) == expected
    rest = sorted(set(range(len(WORDS))) - set(expected)) + [9]
    assert ids({"s": {"$not": regex}}) == rest
    assert ids({"s": {"$nin": [regex]}}) == rest
    assert coll.count_documents({"s": regex}) == len(expected)


def test_regex_filters_with_indexes_ids_and_compiled_patterns(mongo):
    coll = mongo.test.indexed
    coll.insert_many([{"_id": w, "s": w} for w in WORDS] + [{"_id": "re", "s": Regex("^b")}])
    coll.create_index("s")
    assert sorted(d["_id"] for d in coll.find({"s": Regex("^b")})) == ["banana", "re"]
    assert sorted(d["_id"] for d in coll.find({"_id": Regex("^a")})) == ["a1", "apple"]
    assert sorted(d["_id"] for d in coll.find({"s": re.compile("^a", re.I)})) == ["Avocado", "a1",
                                                                                 "apple"]
    assert sorted(coll.distinct("s", {"s": {"$in": [Regex("^[ab]")]}})) == ["a1", "apple", "banana"]


def test_python_side_stages_take_the_kept_values(mongo):
    coll = mongo.test.staged
    coll.insert_many([{"_id": 1, "v": Decimal128("1.5"), "k": MinKey()},
                      {"_id": 2, "v": Int64(2), "k": MaxKey()}])
    distinct = mongo.test.command("distinct", "staged", key="v", codec_options=RAW).raw
    assert element("values", [Decimal128("1.5"), Int64(2)]) in distinct
    assert [type(d["k"]) for d in coll.find().sort("_id", -1)] == [MaxKey, MinKey]
    grouped = list(coll.aggregate([{"$group": {"_id": "$k", "n": {"$sum": 1}}}, {"$sort": {"_id": 1}}]))
    assert sorted(map(repr, (g["_id"] for g in grouped))) == ["MaxKey()", "MinKey()"]
    with coll.watch([{"$match": {"fullDocument.v": Decimal128("4")}}], max_await_time_ms=50) as stream:
        coll.insert_one({"_id": 3, "v": Decimal128("1"), "t": Timestamp(1, 1)})
        coll.insert_one({"_id": 4, "v": Decimal128("4"), "t": Timestamp(1, 1)})
        events = [stream.try_next() for _ in range(40)]
    full = [e["fullDocument"] for e in events if e is not None]
    assert full == [{"_id": 4, "v": Decimal128("4"), "t": Timestamp(1, 1)}]
    assert type(full[0]["t"]) is Timestamp


def test_in_process_api_keeps_its_own_conversions(client):
    coll = client.get_db("app").collection("items")
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        coll.insert_one({"_id": "5f1d7e3a9b8c7d6e5f4a3b2c", "i64": Int64(5), "dec": Decimal128("1.10"),
                         "ts": Timestamp(1, 2), "code": Code("f()", {"a": 1}), "marker": "$MinKey",
                         "bin": Binary(b"z", 0x80), "re": Regex("a", "i"), "key": MaxKey()})
    assert [str(w.message) for w in caught] == [
        "nimbat BSON encoder (storage): unknown type 'MaxKey', encoding as string"]
    doc = coll.find_one({})
    assert type(doc["_id"]) is core.ObjectId
    assert doc["i64"] == 5 and type(doc["i64"]) is int
    assert doc["dec"] == "1.10" and doc["ts"] == {"t": 1, "i": 2}
    assert doc["code"] == "f()" and type(doc["code"]) is str
    assert doc["marker"] == "MinKey" and doc["bin"] == b"z" and type(doc["bin"]) is bytes
    assert isinstance(doc["re"], re.Pattern) and doc["re"].flags & re.I
    assert doc["key"] == "MaxKey()"
    assert coll.count_documents({"code": {"$type": "string"}}) == 1
