"""The engine's aggregation stages do what they are asked or refuse it, on every path that runs
them (aggregate_engine, the aggregate_pipeline driver and the wire aggregate): write stages that
cannot run, $merge options, $setWindowFields windows, and $sort then $limit under a memory limit."""

import datetime

import pytest
from pymongo.errors import OperationFailure

import nimbat._nimbat_core as core


@pytest.fixture
def db(client):
    return client.get_db("t")


@pytest.fixture
def src(db):
    c = db.collection("src")
    c.insert_many([{"_id": i, "k": "abc"[i], "v": i + 1} for i in range(3)])
    return c


UNRUNNABLE = {
    "not last": ([{"$out": "x"}, {"$limit": 1}], "$out can only be the final stage in the pipeline"),
    "merge then out": ([{"$merge": {"into": "x"}}, {"$out": "y"}],
                       "$merge can only be the final stage in the pipeline"),
    "in facet": ([{"$facet": {"a": [{"$out": "x"}]}}], "$out is not allowed within a $facet stage"),
    "in lookup": ([{"$lookup": {"from": "src", "pipeline": [{"$merge": {"into": "x"}}], "as": "j"}}],
                  "$merge is not allowed within a $lookup stage"),
    "in unionWith": ([{"$unionWith": {"coll": "src", "pipeline": [{"$out": "x"}]}}],
                     "$out is not allowed within a $unionWith stage"),
}


@pytest.mark.parametrize("case", UNRUNNABLE)
def test_a_write_stage_that_cannot_run_is_refused_in_process(db, src, case):
    pipeline, text = UNRUNNABLE[case]
    with pytest.raises(RuntimeError, match="^Invalid stage: " + text.replace("$", r"\$") + "$"):
        src.aggregate_engine(pipeline)
    assert db.collection("x").find({}) == [] and db.collection("y").find({}) == []


# The driver refuses a write stage out of place among its own stages; inside another stage's
# pipeline the executor refuses it.
@pytest.mark.parametrize("case", ["in facet", "in lookup", "in unionWith"])
def test_a_nested_write_stage_is_refused_by_the_driver(db, src, case):
    pipeline, text = UNRUNNABLE[case]
    with pytest.raises(RuntimeError, match=text.replace("$", r"\$")):
        core.aggregate_pipeline(src.find({}), pipeline, db_handle=src)
    assert db.collection("x").find({}) == []


@pytest.mark.parametrize("case", UNRUNNABLE)
def test_a_write_stage_that_cannot_run_is_refused_over_the_wire(server, mongo, case):
    pipeline, text = UNRUNNABLE[case]
    mongo.t.src.insert_many([{"_id": i} for i in range(3)])
    with pytest.raises(OperationFailure, match=text.replace("$", r"\$")):
        list(mongo.t.src.aggregate(pipeline))
    assert mongo.t.x.count_documents({}) == 0 and mongo.t.y.count_documents({}) == 0


STORED = {"_id": 10, "k": "a", "v": 0, "old": True}

MERGES = [
    ({"whenMatched": "keepExisting", "whenNotMatched": "discard"}, [STORED]),
    ({"whenMatched": "replace"},
     [{"_id": 1, "k": "b", "v": 2}, {"_id": 2, "k": "c", "v": 3}, {"_id": 10, "k": "a", "v": 1}]),
    ({"whenMatched": "merge", "whenNotMatched": "discard"}, [{**STORED, "v": 1}]),
    ({"whenMatched": [{"$set": {"v": {"$add": ["$v", "$$new.v", 10]}}}], "whenNotMatched": "discard"},
     [{**STORED, "v": 11}]),
]


@pytest.mark.parametrize("options, after", MERGES)
def test_merge_options_do_what_they_say(db, src, options, after):
    target = db.collection("tgt")
    target.insert_one(dict(STORED))
    src.aggregate_engine([{"$merge": {"into": "tgt", "on": "k", **options}}])
    assert sorted(target.find({}), key=lambda d: d["_id"]) == after


@pytest.mark.parametrize("options, text", [
    ({"whenNotMatched": "fail"}, "matched no document and whenNotMatched is \"fail\""),
    ({"whenMatched": "bogus"}, "whenMatched must be"),
    ({"whenMatched": "replace", "whenNotMatched": "upsert"}, "whenNotMatched must be"),
    ({"whenMatched": [{"$lookup": {"from": "src", "as": "j", "pipeline": []}}]},
     "whenMatched pipeline may only hold"),
])
def test_merge_refuses_and_leaves_the_target_unchanged(db, src, options, text):
    target = db.collection("tgt")
    target.insert_one(dict(STORED))
    with pytest.raises(RuntimeError, match=text):
        src.aggregate_engine([{"$merge": {"into": "tgt", "on": "k", **options}}])
    assert target.find({}) == [STORED]


def test_merge_options_over_the_wire(server, mongo):
    mongo.t.src.insert_many([{"_id": 1, "v": 5}, {"_id": 2, "v": 6}])
    mongo.t.tgt.insert_one({"_id": 1, "v": 1, "old": True})
    list(mongo.t.src.aggregate([{"$merge": {"into": "tgt", "whenMatched": "replace",
                                            "whenNotMatched": "discard"}}]))
    assert list(mongo.t.tgt.find()) == [{"_id": 1, "v": 5}]
    with pytest.raises(OperationFailure, match="whenNotMatched"):
        list(mongo.t.src.aggregate([{"$merge": {"into": "tgt", "whenNotMatched": "fail"}}]))
    assert list(mongo.t.tgt.find()) == [{"_id": 1, "v": 5}]


def test_windows_are_honoured_through_the_engine(client):
    docs = [{"x": 3}, {"x": 1}, {"x": 2}]
    spec = {"sortBy": {"x": 1}, "output": {
        "s": {"$sum": "$x", "window": {"documents": [-1, 0]}},
        "run": {"$sum": "$x", "window": {"documents": ["unbounded", "current"]}},
        "near": {"$count": {}, "window": {"range": [-1, 1]}}}}
    out = core.aggregate_pipeline(docs, [{"$setWindowFields": spec}])
    assert [(d["s"], d["run"], d["near"]) for d in out] == [(1, 1, 2), (3, 3, 3), (5, 6, 2)]
    days = client.get_db("t").collection("days")
    base = datetime.datetime(2024, 1, 1)
    days.insert_many([{"_id": i, "d": base + datetime.timedelta(days=i), "v": 1} for i in range(4)])
    out = days.aggregate_engine([{"$setWindowFields": {"sortBy": {"d": 1}, "output": {
        "last2": {"$sum": "$v", "window": {"range": [-1, 0], "unit": "day"}}}}}])
    assert [d["last2"] for d in out] == [1, 2, 2, 2]
    with pytest.raises(RuntimeError, match=r"\$rank does not take a window"):
        days.aggregate_engine([{"$setWindowFields": {"sortBy": {"d": 1}, "output": {
            "r": {"$rank": {}, "window": {"documents": [-1, 0]}}}}}])


def test_sort_then_limit_holds_only_what_it_keeps(db):
    c = db.collection("c")
    c.insert_many([{"_id": i, "x": (i * 7919) % 1000, "pad": "p" * 200} for i in range(3000)])
    pipeline = [{"$project": {"pad": 0}}, {"$sort": {"x": 1}}, {"$limit": 3}]
    for disk in (False, True):
        out = c.aggregate_engine(pipeline, allow_disk_use=disk, memory_limit_bytes=10000)
        assert [d["x"] for d in out] == [0, 0, 0]
    # When even the kept documents do not fit, disk use spills; without it the error tells the
    # sizes as they are.
    wide = [{"$sort": {"x": -1}}, {"$limit": 100}]
    out = c.aggregate_engine(wide, allow_disk_use=True, memory_limit_bytes=10000)
    assert [d["x"] for d in out] == sorted([(i * 7919) % 1000 for i in range(3000)])[::-1][:100]
    with pytest.raises(RuntimeError, match=r"^\$sort requires \d+ bytes, exceeding the 10000 byte "
                                           r"limit\. Pass allowDiskUse=True"):
        c.aggregate_engine(wide, memory_limit_bytes=10000)
    with pytest.raises(RuntimeError) as raised:
        c.aggregate_engine([{"$bucketAuto": {"groupBy": "$x", "buckets": 2}}], allow_disk_use=True,
                           memory_limit_bytes=10000)
    assert "allowDiskUse=True" not in str(raised.value) and " MB" not in str(raised.value)
