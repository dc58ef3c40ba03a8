"""Equality and ranges compare every value by its value over the wire: through PyMongo, for each
operator and an operand of every BSON kind (Symbol, Undefined, DbPointer, MinKey and MaxKey
included), and for numbers near the ends of what a double holds exactly (Int32, Int64, Double and
Decimal128 values equal to and between them), a collection scan, an ascending and a descending
index select and count exactly what an independent oracle of the matcher's order selects; numbers
sort in the oracle's order and come back with their kinds and values; a unique index takes every
pair of different numbers; `_id` writes by a value no document has touch no stored document."""

import bson
import pytest
from bson import Int64
from bson.binary import UuidRepresentation
from bson.codec_options import CodecOptions
from pymongo.errors import DuplicateKeyError

import query_oracle
from query_oracle import (ABSENT_IDS, B53, NUMBER_OPERANDS, NUMBER_VALUES, OPERATORS, PYTHON_OPERANDS, PYTHON_VALUES,
                          WIRE_ONLY_VALUES, raw_document)

VALUE_SETS = {
    "kinds": (PYTHON_VALUES + WIRE_ONLY_VALUES, PYTHON_OPERANDS + WIRE_ONLY_VALUES),
    "numbers": (NUMBER_VALUES, NUMBER_OPERANDS),
}


def filled(mongo, values):
    """A collection scanned, one with an ascending and one with a descending index, each holding
    {_id: i, v: values[i]}."""
    db = mongo.test
    names = ("plain", "ascending", "descending")
    for name in names:
        db[name].insert_many([raw_document({"_id": i, "v": v}) for i, v in enumerate(values)])
    db.ascending.create_index("v")
    db.descending.create_index([("v", -1), ("_id", 1)])
    return [db[name] for name in names]


def ids(coll, flt):
    return sorted(d["_id"] for d in coll.find(flt, {"_id": 1}))


@pytest.mark.parametrize("op", list(OPERATORS))
@pytest.mark.parametrize("value_set", list(VALUE_SETS))
def test_scan_and_indexes_select_what_the_oracle_selects(mongo, value_set, op):
    values, operands = VALUE_SETS[value_set]
    collections = filled(mongo, values)
    for value in operands:
        flt = raw_document({"v": {op: query_oracle.operand_for(op, value)}})
        want = query_oracle.expected_ids(values, op, value)
        for coll in collections:
            assert ids(coll, flt) == want, f"{coll.name} {op} {value!r}"
            assert coll.count_documents(flt) == len(want), f"{coll.name} count {op} {value!r}"


def stored_as_sent(doc):
    return bson.encode({"v": doc["v"]}) == bson.encode({"v": NUMBER_VALUES[doc["_id"]]})


@pytest.mark.parametrize("direction", [1, -1])
def test_numbers_sort_in_the_oracles_order_and_come_back_as_stored(mongo, direction):
    want = sorted(query_oracle.number_sort_key(v) for v in NUMBER_VALUES)[::direction]
    for coll in filled(mongo, NUMBER_VALUES):
        for found in (coll.find({}, {"_id": 1, "v": 1}).sort("v", direction),
                      coll.aggregate([{"$sort": {"v": direction}}, {"$limit": 100}])):
            docs = list(found)
            assert [query_oracle.number_sort_key(NUMBER_VALUES[d["_id"]]) for d in docs] == want, coll.name
            assert all(stored_as_sent(d) for d in docs), coll.name
        # Read from the index's keys where the plan covers the projection.
        covered = list(coll.find({"v": {"$gte": float("-inf")}}, {"_id": 1, "v": 1}))
        assert len(covered) == len(NUMBER_VALUES) - 2  # the two NaNs
        assert all(stored_as_sent(d) for d in covered), coll.name


def test_a_unique_index_takes_every_pair_of_different_numbers(mongo):
    coll = mongo.test.unique
    coll.create_index("u", unique=True)
    different = [Int64(B53 + 1), float(B53), Int64(2**63 - 1), float(2**63), Int64(-2**63 + 1),
                 float(-2**63), Int64(B53 + 3), float(B53 + 4)]
    coll.insert_many([{"_id": i, "u": v} for i, v in enumerate(different)])
    for equal in (Int64(B53), Int64(-2**63), Int64(B53 + 4)):
        with pytest.raises(DuplicateKeyError):
            coll.insert_one({"u": equal})
    assert coll.count_documents({}) == len(different)



@pytest.mark.parametrize("stored, absent", ABSENT_IDS, ids=[repr(a) for _, a in ABSENT_IDS])
def test_an_id_no_document_has_touches_nothing(mongo, stored, absent):
    coll = mongo.test.get_collection(
        "ids", codec_options=CodecOptions(uuid_representation=UuidRepresentation.STANDARD))
    coll.insert_many([{"_id": v, "n": i} for i, v in enumerate(stored)])
    assert coll.find_one({"_id": absent}) is None
    assert coll.count_documents({"_id": absent}) == 0
    assert coll.delete_one({"_id": absent}).deleted_count == 0
    assert coll.update_one({"_id": absent}, {"$set": {"n": -1}}).matched_count == 0
    assert coll.find_one_and_delete({"_id": absent}) is None
    assert coll.find_one_and_update({"_id": absent}, {"$set": {"n": -1}}) is None
    replaced = coll.replace_one({"_id": absent}, {"n": -2}, upsert=True)
    assert replaced.matched_count == 0 and replaced.upserted_id is not None
    assert sorted(d["n"] for d in coll.find({})) == [-2, 0, 1, 2, 3, 4]
    assert coll.find_one({"_id": absent})["n"] == -2
    assert coll.delete_one({"_id": absent}).deleted_count == 1
    assert sorted(d["n"] for d in coll.find({})) == [0, 1, 2, 3, 4]
