"""Numbers compare by their exact value across Int32, Int64, Double and Decimal128, in process:
near the ends of what a double holds exactly, a collection scan, an ascending index, a descending
compound index, a bitmap and a prefix index select exactly what an exact oracle selects for every
operator; counts agree; the pipeline's sort and an index-served sort give the oracle's order; a
unique index takes every pair of different Int64 values and refuses equal numbers of other
kinds; `_id` writes by a number no document has touch nothing."""

import pytest
from bson import Decimal128, Int64

import nimbat._nimbat_core as core
import query_oracle
from query_oracle import B53, NUMBER_OPERANDS, NUMBER_VALUES, OPERATORS

INDEXES = {
    "ascending": ("v", {}),
    "descending": ([("v", -1), ("_id", 1)], {}),
    "bitmap": ("v", {"name": "v_bitmap", "index_type": "bitmap"}),
    "prefix": ("v", {"name": "v_prefix", "index_type": "prefix", "prefix_options": {"prefix_length": 6}}),
}


@pytest.fixture
def collections(client):
    db = client.get_db("d")
    docs = [{"_id": i, "v": v} for i, v in enumerate(NUMBER_VALUES)]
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
def test_scan_and_indexes_select_what_the_oracle_selects(collections, op):
    for value in NUMBER_OPERANDS:
        flt = {"v": {op: query_oracle.operand_for(op, value)}}
        want = query_oracle.expected_ids(NUMBER_VALUES, op, value)
        for name, coll in collections.items():
            assert ids(coll, flt) == want, f"{name} {op} {value!r}"
            assert coll.count_documents(flt) == len(want), f"{name} count {op} {value!r}"


def test_the_indexes_serve_the_numbers(collections):
    for name, index in [("ascending", "v_1"), ("descending", "v_-1__id_1"), ("bitmap", "v_bitmap")]:
        assert collections[name].explain({"v": Int64(B53 + 1)})["index_used"] == index


@pytest.mark.parametrize("direction", [1, -1])
def test_sorts_follow_the_exact_order(collections, direction):
    want = sorted(query_oracle.number_sort_key(v) for v in NUMBER_VALUES)[::direction]
    for name in ("scan", "ascending", "descending"):
        for pipeline in ([{"$sort": {"v": direction}}],
                         [{"$sort": {"v": direction}}, {"$limit": len(NUMBER_VALUES)}]):
            got = [query_oracle.number_sort_key(NUMBER_VALUES[d["_id"]])
                   for d in collections[name].aggregate_engine(pipeline)]
            assert got == want, f"{name} {pipeline}"


def test_a_unique_index_tells_every_number_apart(client):
    coll = client.get_db("d").collection("u")
    coll.create_index("u", unique=True)
    different = [Int64(B53), Int64(B53 + 1), Int64(B53 + 3), Int64(2**63 - 1), Int64(2**63 - 2),
                 float(2**63), Int64(-2**63 + 1), float(-2**63), Decimal128("9007199254740995")]
    coll.insert_many([{"_id": i, "u": v} for i, v in enumerate(different)])
    for equal in (float(B53), Int64(2**63 - 2), Int64(-2**63), float(2**63)):
        with pytest.raises(core.DuplicateKeyError):
            coll.insert_one({"_id": "again", "u": equal})
    coll.insert_one({"_id": "new", "u": float(B53 + 4)})
    assert coll.count_documents({}) == len(different) + 1


@pytest.mark.parametrize("absent", [Int64(B53 + 1), float(B53 + 2), Int64(2**63 - 1), Int64(-2**63 + 1),
                                    float(2**62)], ids=repr)
def test_an_id_no_document_has_touches_nothing(client, absent):
    coll = client.get_db("d").collection("ids")
    stored = [float(B53), Int64(B53 + 3), float(2**63), float(-2**63), Int64(2**62 + 1)]
    coll.insert_many([{"_id": v, "n": i} for i, v in enumerate(stored)])
    assert coll.find_one({"_id": absent}) is None
    assert coll.count_documents({"_id": absent}) == 0
    assert coll.delete_one({"_id": absent})["deleted_count"] == 0
    assert coll.update_one({"_id": absent}, {"$set": {"n": -1}})["matched_count"] == 0
    assert coll.find_one_and_delete({"_id": absent}) is None
    assert coll.update_one({"_id": absent}, {"$set": {"n": -2}}, upsert=True)["matched_count"] == 0
    assert sorted(d["n"] for d in coll.find({})) == [-2, 0, 1, 2, 3, 4]
    assert coll.find_one({"_id": absent})["n"] == -2
