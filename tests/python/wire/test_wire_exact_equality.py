"""Equality and ranges compare every value by its value over the wire: through PyMongo, for each
operator and an operand of every BSON kind (Symbol, Undefined, DbPointer, MinKey and MaxKey
included), a collection scan, an ascending and a descending index select exactly what an
independent oracle of the matcher's order selects; `_id` writes by a Binary, UUID or Timestamp no
document has touch no stored document."""

import uuid

import pytest
from bson import Binary, Timestamp
from bson.binary import UuidRepresentation
from bson.codec_options import CodecOptions

import query_oracle
from query_oracle import OPERATORS, PYTHON_OPERANDS, PYTHON_VALUES, WIRE_ONLY_VALUES, raw_document

VALUES = PYTHON_VALUES + WIRE_ONLY_VALUES
OPERANDS = PYTHON_OPERANDS + WIRE_ONLY_VALUES


@pytest.fixture
def collections(mongo):
    db = mongo.test
    names = ("plain", "ascending", "descending")
    for name in names:
        db[name].insert_many([raw_document({"_id": i, "v": v}) for i, v in enumerate(VALUES)])
    db.ascending.create_index("v")
    db.descending.create_index([("v", -1), ("_id", 1)])
    return [db[name] for name in names]


def ids(coll, flt):
    return sorted(d["_id"] for d in coll.find(flt, {"_id": 1}))


@pytest.mark.parametrize("op", list(OPERATORS))
def test_scan_and_indexes_select_what_the_oracle_selects(collections, op):
    for value in OPERANDS:
        flt = raw_document({"v": {op: query_oracle.operand_for(op, value)}})
        want = query_oracle.expected_ids(VALUES, op, value)
        for coll in collections:
            assert ids(coll, flt) == want, f"{coll.name} {op} {value!r}"
        assert collections[1].count_documents(flt) == len(want), f"count {op} {value!r}"


ABSENT_IDS = [uuid.UUID(int=9), Binary(uuid.UUID(int=9).bytes, 4), Binary(b"\x01", 5),
              Timestamp(7, 2)]


@pytest.mark.parametrize("absent", ABSENT_IDS, ids=repr)
def test_an_id_no_document_has_touches_nothing(mongo, absent):
    coll = mongo.test.get_collection(
        "ids", codec_options=CodecOptions(uuid_representation=UuidRepresentation.STANDARD))
    stored = [uuid.UUID(int=1), Binary(uuid.UUID(int=2).bytes, 4), Binary(b"\x01", 0),
              Timestamp(7, 1), Timestamp(8, 2)]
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
