"""Equality and ranges compare every value by its value, in process: for each operator and
operand, over values of every kind and over numbers near the ends of what a double holds exactly
(Int32, Int64, Double and Decimal128 values equal to and between them), a collection scan and an
ascending, a descending compound, a bitmap and a prefix index select exactly the documents an
independent oracle of the matcher's order selects, and count them; sorts give the oracle's order;
unique indexes take every pair of different values; `_id` lookups by a value no document has
touch nothing."""

import uuid

import pytest
from bson import Binary, Int64, Regex, Timestamp

import nimbat._nimbat_core as core
import query_oracle
from query_oracle import (ABSENT_IDS, B53, NUMBER_OPERANDS, NUMBER_VALUES, OPERATORS, PYTHON_OPERANDS,
                          PYTHON_VALUES)

VALUE_SETS = {"kinds": (PYTHON_VALUES, PYTHON_OPERANDS), "numbers": (NUMBER_VALUES, NUMBER_OPERANDS)}

INDEXES = {
    "ascending": ("v", {}),
    "descending": ([("v", -1), ("_id", 1)], {}),
    "bitmap": ("v", {"name": "v_bitmap", "index_type": "bitmap"}),
    "prefix": ("v", {"name": "v_prefix", "index_type": "prefix", "prefix_options": {"prefix_length": 6}}),
}


def filled(client, values):
    """A collection scanned and one per index kind, each holding {_id: i, v: values[i]}."""
    db = client.get_db("d")
    docs = [{"_id": i, "v": v} for i, v in enumerate(values)]
    colls = {"scan": db.collection("scan")}
    colls["scan"].insert_many(docs)
    for name, (keys, options) in INDEXES.items():
        colls[name] = db.collection(name)
        colls[name].insert_many(docs)
        colls[name].create_index(keys, **options)
    return colls


def ids(coll, flt):
    return sorted(d["_id"] for d in coll.find(flt, {"_id": 1}))


@pytest.mark.parametrize("op", list(OPERATORS))
@pytest.mark.parametrize("value_set", list(VALUE_SETS))
def test_scan_and_indexes_select_what_the_oracle_selects(client, value_set, op):
    values, operands = VALUE_SETS[value_set]
    colls = filled(client, values)
    for value in operands:
        flt = {"v": {op: query_oracle.operand_for(op, value)}}
        want = query_oracle.expected_ids(values, op, value)
        for name, coll in colls.items():
            assert ids(coll, flt) == want, f"{name} {op} {value!r}"
            assert coll.count_documents(flt) == len(want), f"{name} count {op} {value!r}"


def test_the_indexes_serve_the_equalities(client):
    colls = filled(client, PYTHON_VALUES + [Int64(B53 + 1)])
    for operand in (Binary(query_oracle.UUID_A.bytes, 4), Int64(B53 + 1)):
        for name, index in [("ascending", "v_1"), ("descending", "v_-1__id_1"), ("bitmap", "v_bitmap")]:
            assert colls[name].explain({"v": operand})["index_used"] == index


@pytest.mark.parametrize("direction", [1, -1])
def test_numbers_sort_in_the_exact_order(client, direction):
    colls = filled(client, NUMBER_VALUES)
    want = sorted(query_oracle.number_sort_key(v) for v in NUMBER_VALUES)[::direction]
    for name in ("scan", "ascending", "descending"):
        for pipeline in ([{"$sort": {"v": direction}}],
                         [{"$sort": {"v": direction}}, {"$limit": len(NUMBER_VALUES)}]):
            got = [query_oracle.number_sort_key(NUMBER_VALUES[d["_id"]])
                   for d in colls[name].aggregate_engine(pipeline)]
            assert got == want, f"{name} {pipeline}"


UNIQUE_CASES = {  # values all different, then values equal to one of them
    "kinds": ([uuid.UUID(int=1), uuid.UUID(int=2), Binary(uuid.UUID(int=2).bytes, 3),
               Timestamp(1, 1), Timestamp(1, 2)], [uuid.UUID(int=2)]),
    "numbers": ([Int64(B53), Int64(B53 + 1), Int64(B53 + 3), Int64(2**63 - 1), Int64(2**63 - 2),
                 float(2**63), Int64(-2**63 + 1), float(-2**63)],
                [float(B53), Int64(2**63 - 2), Int64(-2**63), float(2**63)]),
}


@pytest.mark.parametrize("case", list(UNIQUE_CASES))
def test_a_unique_index_takes_every_pair_of_different_values(client, case):
    different, equal = UNIQUE_CASES[case]
    coll = client.get_db("d").collection("c")
    coll.create_index("u", unique=True)
    for i, value in enumerate(different):
        coll.insert_one({"_id": i, "u": value})
    for value in equal:
        with pytest.raises(core.DuplicateKeyError):
            coll.insert_one({"_id": "again", "u": value})
    assert coll.count_documents({}) == len(different)



@pytest.mark.parametrize("stored, absent", ABSENT_IDS, ids=[repr(a) for _, a in ABSENT_IDS])
def test_an_id_no_document_has_touches_nothing(client, stored, absent):
    coll = client.get_db("d").collection("c")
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
