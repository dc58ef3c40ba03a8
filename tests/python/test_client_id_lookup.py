"""`_id` equalities of every kind against the scan: the client's reads, counts and writes select
exactly the documents a collection scan selects, whatever key text they are stored under.

The oracle is the same filter wrapped in $and, which the planner answers with a collection scan
(no top-level `_id` condition remains)."""

import datetime

import bson
import pytest
from bson import Decimal128, Int64

from nimbat._nimbat_core import ObjectId

OID = ObjectId("65a1b2c3d4e5f60718293a4b")

STORED = [
    5, Decimal128("5.00"), 5.5, Int64(7), 50.0, Decimal128("5E+1"), 0, -0.0, Decimal128("0E+3"),
    Decimal128("-0.00"), 2**53 + 1, float(2**53), float(2**62), 2**62 + 1, Decimal128("NaN"),
    float("inf"), Decimal128("-Infinity"), 0.1, Decimal128("0.10"), 0.5, Decimal128("0.50"),
    "abc", "5x", None, True, OID, datetime.datetime(2024, 1, 2, tzinfo=datetime.timezone.utc),
    bson.Timestamp(1, 2), bson.Binary(b"\x01", 0), bson.Regex("a+", "i"), bson.Code("f()"),
    [1], [1.0],
]

OPERANDS = STORED + [
    5.0, Int64(5), Decimal128("5"), Decimal128("5.0"), 0.0, Decimal128("0"), Decimal128("-0E+7"),
    float(2**53 + 1), 2**62, float("nan"), Decimal128("Infinity"), float("-inf"),
    Decimal128("0.5"), "zzz", bson.Timestamp(9, 9), bson.Binary(b"", 4), bson.Regex("z"),
    bson.Code("g()"), False, ObjectId("65a1b2c3d4e5f60718293a4c"),
]


def fill(coll):
    coll.insert_many([{"_id": v, "n": i} for i, v in enumerate(STORED)])


def scan(coll, operand):
    return coll.find({"$and": [{"_id": operand}]})


def ns(docs):
    return sorted(d["n"] for d in docs)


@pytest.mark.parametrize("operand", OPERANDS, ids=repr)
def test_reads_and_counts_match_the_scan(client, operand):
    coll = client.get_db("d").collection("c")
    fill(coll)
    for flt in ({"_id": operand}, {"_id": {"$eq": operand}}):
        # A regex on its own matches strings, under $eq only an equal regex: each form is
        # compared with its own scan.
        want = scan(coll, flt["_id"])
        assert ns(coll.find(flt)) == ns(want)
        assert coll.count_documents(flt) == len(want)
        first = coll.find_one(flt)
        assert (first["n"] if first else None) == (want[0]["n"] if want else None)
    by_id = coll.get_by_id(operand)
    assert (by_id["n"] if by_id else None) == (want[0]["n"] if want else None)


@pytest.mark.parametrize("operand", OPERANDS, ids=repr)
def test_writes_match_the_scan(client, operand):
    db = client.get_db("d")
    coll = db.collection("c")
    fill(coll)
    want = ns(scan(coll, operand))
    assert coll.update_many({"_id": operand}, {"$inc": {"hits": 1}})["matched_count"] == len(want)
    assert ns(coll.find({"hits": 1})) == want
    one = min(1, len(want))
    assert coll.update_one({"_id": operand}, {"$inc": {"hits": 1}})["matched_count"] == one
    found = coll.find_one_and_update({"_id": operand}, {"$set": {"seen": True}})
    assert (found is not None) == bool(want)
    replaced = coll.find_one_and_replace({"_id": operand}, {"n": -1})
    assert (replaced is not None) == bool(want)
    assert coll.count_documents({"n": -1}) == one
    assert coll.delete_many({"_id": operand})["deleted_count"] == len(want)
    assert coll.count_documents({}) == len(STORED) - len(want)


def test_inside_a_wire_transaction(client):
    coll = client.get_db("d").collection("c")
    fill(coll)
    client.wire_txn_begin()
    try:
        coll.insert_one({"_id": Decimal128("5.0000"), "n": 99})
        # The transaction's own write is found with the committed documents equal to it.
        assert sorted(d["n"] for d in coll.find({"_id": 5})) == [0, 1, 99]
        assert coll.count_documents({"_id": 5.0}) == 3
        assert coll.update_many({"_id": Int64(5)}, {"$set": {"t": 1}})["matched_count"] == 3
        assert coll.delete_many({"_id": Decimal128("5")})["deleted_count"] == 3
        assert coll.find_one({"_id": 5}) is None
    finally:
        client.wire_txn_abort()
    assert coll.count_documents({"_id": 5}) == 2
