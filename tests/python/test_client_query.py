"""TarnLocalCollection reads: find, find_iter, projections, counting and explain agree."""

import datetime

import bson
import pytest
from bson import Decimal128, Int64

import nimbat._nimbat_core as core

FIXTURE = [
    {"_id": 1, "kind": "fruit", "name": "apple", "qty": 5},
    {"_id": 2, "kind": "fruit", "name": "pear", "qty": 0},
    {"_id": 3, "kind": "veg", "name": "leek", "qty": 12},
    {"_id": 4, "kind": "veg", "name": "kale"},
    {"_id": 5, "kind": "fruit", "name": "fig", "qty": 7, "tags": ["dry"]},
]

FILTERS = [
    {},
    {"kind": "fruit"},
    {"qty": {"$gte": 5}},
    {"kind": "veg", "qty": {"$exists": False}},
    {"$or": [{"name": "leek"}, {"qty": 0}]},
    {"name": {"$in": ["fig", "kale", "plum"]}},
    {"_id": {"$gt": 2}, "kind": "fruit"},
    {"kind": "nothing"},
]


@pytest.fixture(params=[False, True], ids=["no-index", "indexed"])
def coll(tmp_path, request):
    client = core.TarnLocalClient(str(tmp_path))
    c = client.get_db("shop").collection("stock")
    if request.param:
        c.create_index("kind")
        c.create_index([("qty", 1)])
        c.create_index({"name": 1, "kind": -1})
    c.insert_many([dict(d) for d in FIXTURE])
    yield c
    client.close()


def by_id(docs):
    return sorted(docs, key=lambda d: d["_id"])


@pytest.mark.parametrize("flt", FILTERS, ids=[str(f) for f in FILTERS])
def test_find_find_iter_count_and_explain_agree(coll, flt):
    expected = [d for d in FIXTURE if matches(d, flt)]
    found = coll.find(flt)
    assert by_id(found) == expected
    assert by_id(list(coll.find_iter(flt))) == expected
    assert coll.count_documents(flt) == len(expected)
    assert coll.explain(flt)["execution_stats"]["documents_returned"] == len(expected)
    first = coll.find_one(flt)
    assert (first is None) if not expected else (first in expected)
    projected = coll.find(flt, {"name": 1})
    assert by_id(projected) == [{"_id": d["_id"], "name": d["name"]} for d in expected]
    excluded = coll.find(flt, {"qty": 0, "tags": 0})
    assert by_id(excluded) == [{k: v for k, v in d.items() if k not in ("qty", "tags")} for d in expected]


def matches(doc, flt):
    """The fixture's filters, evaluated in Python as the oracle."""
    for key, cond in flt.items():
        if key == "$or":
            if not any(matches(doc, branch) for branch in cond):
                return False
        elif isinstance(cond, dict):
            for op, arg in cond.items():
                value = doc.get(key)
                ok = {
                    "$gte": lambda: value is not None and value >= arg,
                    "$gt": lambda: value is not None and value > arg,
                    "$exists": lambda: (key in doc) == arg,
                    "$in": lambda: value in arg,
                }[op]()
                if not ok:
                    return False
        elif doc.get(key) != cond or key not in doc:
            return False
    return True


def test_find_iter_is_its_own_iterator_and_stops(coll):
    it = coll.find_iter({"kind": "veg"})
    assert iter(it) is it
    assert len(list(it)) == 2
    with pytest.raises(StopIteration):
        next(it)
    assert list(coll.find_iter()) == coll.find({})
    with pytest.raises(TypeError):
        coll.find()


def test_find_one_with_projection_and_empty_projection(coll):
    assert coll.find_one({"_id": 3}, {"qty": 1, "_id": 0}) == {"qty": 12}
    assert coll.find({"_id": 4}, {}) == [FIXTURE[3]]
    assert coll.find_one({"_id": 99}) is None
    assert coll.get_by_id(5) == FIXTURE[4]


@pytest.fixture
def plain(client):
    return client.get_db("d").collection("c")


def test_explain_index_plan_and_collection_scan(plain):
    plain.create_index("a")
    plain.insert_many([{"a": i % 3, "b": i} for i in range(9)])
    seek = plain.explain({"a": 1})
    assert seek["execution_plan"] == {"IXSEEK": {"index_name": "a_1"}}
    assert seek["index_used"] == "a_1"
    # What the seek read: the three rows of a = 1 and their documents.
    stats = seek["execution_stats"]
    assert (stats["documents_examined"], stats["documents_returned"], stats["index_entries_examined"]) == (3, 3, 3)
    assert isinstance(stats["execution_time_micros"], int) and stats["execution_time_micros"] >= 0
    scan = plain.explain({"b": 4})
    assert (scan["execution_stats"]["documents_examined"], scan["execution_stats"]["documents_returned"]) == (9, 1)
    assert scan["execution_plan"] == "COLLSCAN"
    assert scan["index_used"] is None
    assert scan["plan_reason"] == "No suitable index found"
    assert plain.explain({})["plan_reason"] == "Empty query requires full collection scan"
    assert list(seek) == ["query_filter", "execution_plan", "execution_stats", "index_used", "plan_reason"]
    with pytest.raises(TypeError, match="argument 'execute'"):
        plain.explain({}, execute=1)


def test_reads_on_a_new_collection(plain):
    assert plain.find({}) == []
    assert plain.count_documents({}) == 0
    assert plain.find_one({}) is None


# Values of every ordering class an index row can hold; an indexed count must count what a scan
# of an unindexed twin counts, and an indexed find return what the planned find returns (a
# projection of every field takes that path), in its order, whether or not the index rows alone
# can answer.
MIXED_STORED = [
    -3, 0, 2, 7, Int64(2), 2**53 + 1, 0.25, 0.5, 0.75, -0.0, 1e300, float("inf"), float("-inf"),
    float("nan"), "", "a", "t2", "zz", None, {"x": 1}, [0.9, "t2"], [], True, False,
    datetime.datetime(2024, 1, 2, tzinfo=datetime.timezone.utc), Decimal128("0.75"),
    Decimal128("NaN"), bson.Binary(b"\x01", 0), bson.Code("f()"), bson.Int64(-2**60),
    # Containers whose numbers a Decimal128 equals: the matcher compares them by value.
    [Decimal128("1")], [Int64(1)], {"k": Decimal128("2")}, {"k": 2.0},
]

MIXED_FILTERS = [
    {"v": {"$gt": 0.5}},
    {"v": {"$gte": 0, "$lt": 7}},
    {"v": {"$lt": 2}},
    {"v": 2},
    {"v": {"$eq": 0.75}},
    {"v": {"$gt": "a"}},
    {"v": {"$lte": "t2"}},
    {"v": "t2"},
    {"v": {"$gt": 0, "$lt": "b"}},
    {"v": {"$gt": Decimal128("0.5")}},
    {"v": {"$gt": float("nan")}},
    {"v": {"$lt": 2**60}},
    {"v": None},
    {"v": [0.9, "t2"]},
    {"v": [1]},
    {"v": {"$eq": [Decimal128("1.0")]}},
    {"v": {"$eq": {"k": 2}}},
    {"v": {"$in": [[1], {"k": Decimal128("2")}]}},
    {"v": {"$in": [2, "t2"]}},
    {"v": {"$gt": 0.5}, "w": {"$exists": True}},
]


WITHOUT_KINDS = pytest.mark.parametrize(
    "without", [[], ["Decimal128", "Binary", "Code"]], ids=["all", "plain"])


def mixed_docs(without):
    stored = [v for v in MIXED_STORED if type(v).__name__ not in without]
    return [{"_id": i, "v": v, "w": i} for i, v in enumerate(stored)] + [{"_id": "none"}]


def mixed_collections(tmp_path, without):
    """The client and three collections of the same mixed documents: unindexed, with an ascending
    index on v, and with a compound index descending on v."""
    client = core.TarnLocalClient(str(tmp_path))
    db = client.get_db("mixed")
    docs = mixed_docs(without)
    scanned, ascending, descending = (db.collection(n) for n in ("scan", "asc", "desc"))
    ascending.create_index("v")
    descending.create_index([("v", -1), ("w", 1)])
    for c in (scanned, ascending, descending):
        c.insert_many([dict(d) for d in docs])
    return client, scanned, ascending, descending


def as_bytes(found):
    return [bson.encode(d) for d in found]  # NaN is not equal to itself


def writes_alike(colls):
    """A call that makes the same write to each collection and checks that all answer alike and
    hold the same documents afterwards."""

    def same_everywhere(op, *args):
        results = [getattr(c, op)(*args) for c in colls]
        assert results == [results[0]] * len(colls), (op, args)
        contents = [sorted(as_bytes(c.find({}))) for c in colls]
        assert contents == [contents[0]] * len(colls), (op, args)

    return same_everywhere


@WITHOUT_KINDS
def test_indexed_counts_and_finds_match_the_scan_over_mixed_kinds(tmp_path, without):
    client, scanned, ascending, descending = mixed_collections(tmp_path, without)
    for flt in MIXED_FILTERS:
        expected = scanned.find(flt)
        assert scanned.count_documents(flt) == len(expected), flt
        for c in (ascending, descending):
            assert c.count_documents(flt) == len(expected), flt
            found = c.find(flt)
            assert as_bytes(found) == as_bytes(c.find(flt, {"v": 1, "w": 1})), flt
            assert sorted(as_bytes(found)) == sorted(as_bytes(expected)), flt
            first = c.find_one(flt)
            assert as_bytes([first] if first else []) == as_bytes(found[:1]), flt
    client.close()


@WITHOUT_KINDS
def test_indexes_built_over_stored_documents_answer_as_the_scan(tmp_path, without):
    # The same indexes created after the documents: the build makes their rows rather than each
    # write.
    client, scanned, *_ = mixed_collections(tmp_path, without)
    db = client.get_db("mixed")
    built = [db.collection(n) for n in ("built_asc", "built_desc")]
    for c in built:
        c.insert_many(mixed_docs(without))
    built[0].create_index("v")
    built[1].create_index([("v", -1), ("w", 1)])
    for flt in MIXED_FILTERS:
        expected = sorted(as_bytes(scanned.find(flt)))
        for c in built:
            assert c.count_documents(flt) == len(expected), flt
            assert sorted(as_bytes(c.find(flt))) == expected, flt
    client.close()


@WITHOUT_KINDS
def test_indexed_update_and_delete_many_match_the_scan_over_mixed_kinds(tmp_path, without):
    # Writes to every match read the documents through the index the planner picks, in its
    # order; each collection must go through the same states as its unindexed twin.
    client, *colls = mixed_collections(tmp_path, without)
    same_everywhere = writes_alike(colls)
    for flt in MIXED_FILTERS:
        same_everywhere("update_many", flt, {"$inc": {"hits": 1}})
    # Rewritten documents move to keys the walk has still to reach (numbers to a string within
    # the range, read after the numbers): none may be visited twice.
    same_everywhere("update_many", {"v": {"$gt": 0, "$lt": "b"}}, {"$set": {"v": "a"}, "$inc": {"n": 1}})
    same_everywhere("update_many", {"v": {"$gte": 0, "$lt": 7}}, {"$set": {"v": "zz"}, "$inc": {"n": 1}})
    for flt in MIXED_FILTERS:
        same_everywhere("delete_many", flt)
    client.close()


@WITHOUT_KINDS
def test_indexed_writes_to_the_first_match_pick_the_document_the_scan_meets_first(tmp_path, without):
    # The index hands its matches over in its own order (numbers ascending); the write must still
    # go to the first match in row-key order ("10" before "2"), as the unindexed twin's scan does.
    client, *colls = mixed_collections(tmp_path, without)
    same_everywhere = writes_alike(colls)
    for n, flt in enumerate(MIXED_FILTERS):
        same_everywhere("update_one", flt, {"$inc": {"hits": 1}})
        same_everywhere("update_one", flt, {"$set": {"v": f"moved{n}"}})
    for flt in MIXED_FILTERS:
        same_everywhere("delete_one", flt)
    client.close()


@pytest.mark.parametrize("matches", [100, 300])
def test_indexed_update_one_over_many_matches_takes_the_lowest_key(client, matches):
    # Beyond a few hundred matches the index walk gives way to the scan; either way the write goes
    # to the lowest row key ("10"), not to the first in index order (k = 2).
    coll = client.get_db("d").collection(f"many{matches}")
    coll.create_index("k")
    coll.insert_many([{"_id": i, "k": i} for i in range(2, 2 + matches)])
    assert coll.update_one({"k": {"$gte": 2}}, {"$set": {"hit": True}})["modified_count"] == 1
    assert [d["_id"] for d in coll.find({"hit": True})] == [10]
    assert coll.delete_one({"k": {"$gte": 2}}) == {"deleted_count": 1}
    assert coll.find_one({"_id": 10}) is None and coll.count_documents({}) == matches - 1


def test_indexed_writes_inside_a_transaction_see_its_own_documents(client):
    coll = client.get_db("d").collection("c")
    coll.create_index("k")
    coll.insert_many([{"_id": i, "k": i % 3} for i in range(9)])
    client.wire_txn_begin()
    try:
        coll.insert_many([{"_id": 10, "k": 1}, {"_id": 11, "k": 2}])
        coll.update_one({"_id": 4}, {"$set": {"k": 5}})
        assert coll.update_many({"k": 1}, {"$inc": {"hits": 1}})["matched_count"] == 3
        assert sorted(d["_id"] for d in coll.find({"hits": 1})) == [1, 7, 10]
        assert coll.delete_many({"k": {"$gte": 2}}) == {"deleted_count": 5}
        assert sorted(d["_id"] for d in coll.find({})) == [0, 1, 3, 6, 7, 10]
    finally:
        client.wire_txn_abort()
    assert coll.count_documents({}) == 9 and coll.count_documents({"hits": 1}) == 0


def test_indexed_reads_see_a_value_stored_after_the_last_read(plain):
    # A Decimal128 equal to the bound sorts apart from the binary numbers in the index: reads that
    # answered from the index rows alone before it came must not keep doing so.
    plain.create_index("v")
    plain.insert_many([{"_id": i, "v": i} for i in range(5)])
    assert plain.find({"v": 2}) == [{"_id": 2, "v": 2}]
    assert plain.count_documents({"v": {"$gte": 2}}) == 3
    plain.insert_one({"_id": "d", "v": Decimal128("2")})
    assert sorted(map(str, (d["_id"] for d in plain.find({"v": 2})))) == ["2", "d"]
    assert plain.count_documents({"v": {"$gte": 2}}) == 4
    plain.delete_one({"_id": "d"})
    assert plain.find({"v": 2}) == [{"_id": 2, "v": 2}]


def test_long_or_over_an_index_costs_each_branch_only_its_own_clause(plain):
    # Each branch's documents were once checked against the whole $or, so 20,000 equality
    # clauses that each find a document cost 10^8 clause evaluations (minutes); now 20,000.
    plain.create_index("a")
    plain.insert_many([{"a": i, "b": i % 3} for i in range(20000)])
    clauses = [{"a": i} for i in range(0, 40000, 2)]
    assert plain.count_documents({"$or": clauses}) == 10000
    found = plain.find({"b": 1, "$or": clauses})
    assert sorted(d["a"] for d in found) == [i for i in range(0, 20000, 2) if i % 3 == 1]


@pytest.mark.parametrize("flt", [{"_id": 7}, {}, {"_id": {"$gt": 10**6}}],
                         ids=["lookup", "scan", "empty"])
def test_an_iterator_kept_after_its_end_lets_later_commits_reuse_space(tmp_path, flt):
    client = core.TarnLocalClient(str(tmp_path))
    c = client.get_db("d").collection("c")
    c.insert_many([{"_id": i, "p": "-" * 10_000} for i in range(200)])

    def rewrite(ch):
        c.update_many({}, {"$set": {"p": ch * 10_000}})
        c.compact_oplog(0)
        return (tmp_path / "data.tarn").stat().st_size

    rewrite("a")
    kept = c.find_iter(flt)
    list(kept)
    sizes = [rewrite(ch) for ch in "bcdefg"]
    # Held, the iterator's snapshot would keep every page these rewrites free (2 MB a round).
    assert sizes[-1] == sizes[0]
    client.close()
