"""Equality and ranges compare every value by its value, in process: for each operator and
operand, a collection scan, an ascending index and a descending index select exactly the
documents an independent oracle of the matcher's order selects; `_id` lookups by a Binary, UUID
or Timestamp no document has touch nothing."""

import uuid

import pytest
from bson import Binary, Regex, Timestamp

import nimbat._nimbat_core as core
import query_oracle
from query_oracle import OPERATORS, PYTHON_OPERANDS, PYTHON_VALUES


@pytest.fixture
def collections(client):
    db = client.get_db("d")
    plain, ascending, descending = (db.collection(n) for n in ("plain", "ascending", "descending"))
    docs = [{"_id": i, "v": v} for i, v in enumerate(PYTHON_VALUES)]
    for coll in (plain, ascending, descending):
        coll.insert_many(docs)
    ascending.create_index("v")
    descending.create_index({"v": -1, "_id": 1})
    return plain, ascending, descending


def ids(coll, flt):
    return sorted(d["_id"] for d in coll.find(flt, {"_id": 1}))


@pytest.mark.parametrize("op", list(OPERATORS))
def test_scan_and_indexes_select_what_the_oracle_selects(collections, op):
    plain, ascending, descending = collections
    for value in PYTHON_OPERANDS:
        flt = {"v": {op: query_oracle.operand_for(op, value)}}
        want = query_oracle.expected_ids(PYTHON_VALUES, op, value)
        assert ids(plain, flt) == want, f"scan {flt}"
        assert ids(ascending, flt) == want, f"ascending index {flt}"
        assert ids(descending, flt) == want, f"descending index {flt}"
        assert ascending.count_documents(flt) == len(want), f"count {flt}"


def test_the_indexes_serve_the_equalities(collections):
    _, ascending, descending = collections
    operand = Binary(query_oracle.UUID_A.bytes, 4)
    assert ascending.explain({"v": operand})["index_used"] == "v_1"
    assert descending.explain({"v": operand})["index_used"] == "v_-1__id_1"


def test_a_unique_index_takes_different_values_of_one_kind(client):
    coll = client.get_db("d").collection("c")
    coll.create_index("u", unique=True)
    for i, value in enumerate([uuid.UUID(int=1), uuid.UUID(int=2), Binary(uuid.UUID(int=2).bytes, 3),
                               Timestamp(1, 1), Timestamp(1, 2)]):
        coll.insert_one({"_id": i, "u": value})
    with pytest.raises(core.DuplicateKeyError):
        coll.insert_one({"_id": "again", "u": uuid.UUID(int=2)})


ABSENT_IDS = [uuid.UUID(int=9), Binary(uuid.UUID(int=9).bytes, 4), Binary(b"\x01", 5),
              Timestamp(7, 2)]


@pytest.mark.parametrize("absent", ABSENT_IDS, ids=repr)
def test_an_id_no_document_has_touches_nothing(client, absent):
    coll = client.get_db("d").collection("c")
    stored = [uuid.UUID(int=1), Binary(uuid.UUID(int=2).bytes, 4), Binary(b"\x01", 0),
              Timestamp(7, 1), Timestamp(8, 2)]
    coll.insert_many([{"_id": v, "n": i} for i, v in enumerate(stored)])
    assert coll.find_one({"_id": absent}) is None
    assert coll.count_documents({"_id": absent}) == 0
    assert coll.delete_one({"_id": absent})["deleted_count"] == 0
    assert coll.update_one({"_id": absent}, {"$set": {"n": -1}})["matched_count"] == 0
    assert coll.find_one_and_replace({"_id": absent}, {"n": -2}) is None
    assert coll.find_one_and_delete({"_id": absent}) is None
    # Upserts insert beside the stored documents, never over one of them.
    assert coll.find_one_and_replace({"_id": absent}, {"n": -3}, upsert=True) is None
    assert coll.update_one({"_id": absent}, {"$set": {"n": -4}}, upsert=True)["matched_count"] == 0
    assert sorted(d["n"] for d in coll.find({})) == [-4, -3, 0, 1, 2, 3, 4]
    assert coll.find_one({"_id": absent})["n"] == -4


def test_the_pipeline_compares_sorts_and_groups_by_value(client):
    coll = client.get_db("d").collection("c")
    values = [Binary(b"\x02", 0), Binary(b"\x01", 5), Binary(b"\x01", 0), Binary(b"", 0),
              Timestamp(1, 2), Timestamp(1, 1), Regex("a", "i"), Regex("a", "")]
    coll.insert_many([{"_id": i, "v": v} for i, v in enumerate(values)])
    for i, v in enumerate(values):
        matched = coll.aggregate_engine([{"$match": {"$expr": {"$eq": ["$v", {"$literal": v}]}}}])
        assert [d["_id"] for d in matched] == [i], repr(v)
    # Binary by length, subtype, bytes; then Timestamps; then regexes by pattern, options.
    ordered = coll.aggregate_engine([{"$sort": {"v": 1}}])
    assert [d["_id"] for d in ordered] == [3, 2, 0, 1, 5, 4, 7, 6]
    groups = coll.aggregate_engine([{"$group": {"_id": "$v", "n": {"$sum": 1}}}])
    assert sorted(g["n"] for g in groups) == [1] * len(values)
