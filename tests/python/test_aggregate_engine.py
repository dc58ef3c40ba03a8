"""TarnLocalCollection.aggregate_engine: whole pipelines over stored collections."""

import math

import pytest


@pytest.fixture
def db(client):
    return client.get_db("shop")


@pytest.fixture
def tens(db):
    """{a: i % 3, v: i} for i < 10, with _id i."""
    c = db.collection("tens")
    c.insert_many([{"_id": i, "a": i % 3, "v": i} for i in range(10)])
    return c


def test_group_over_a_pushed_match(tens):
    pipeline = [{"$match": {"a": 1}}, {"$group": {"_id": "$a", "s": {"$sum": "$v"}}}]
    assert tens.aggregate_engine(pipeline) == [{"_id": 1, "s": 12}]


def test_sort_limit_through_an_index_keeps_the_filter(tens):
    tens.create_index("v")
    out = tens.aggregate_engine([{"$sort": {"v": 1}}, {"$limit": 2}], filter={"a": 2})
    assert [d["v"] for d in out] == [2, 5]
    out = tens.aggregate_engine([{"$match": {"a": 2}}, {"$sort": {"v": -1}}, {"$limit": 2}])
    assert [d["v"] for d in out] == [8, 5]


def test_leading_matches_go_to_the_find_and_its_index_plan(db):
    c = db.collection("desc")
    c.insert_many([{"_id": i, "v": 9 - i, "w": i % 2} for i in range(10)])
    c.create_index("v")
    # An index range scan gives index order; the same filter applied after another stage gives
    # the collection's `_id` order.
    pushed = c.aggregate_engine([{"$match": {"v": {"$gte": 5}}}])
    assert [d["v"] for d in pushed] == [5, 6, 7, 8, 9]
    streamed = c.aggregate_engine([{"$set": {"x": 1}}, {"$match": {"v": {"$gte": 5}}}])
    assert [d["v"] for d in streamed] == [9, 8, 7, 6, 5]

    # Matches on the same field are joined with $and; a filter argument joins them too.
    got = c.aggregate_engine([{"$match": {"v": {"$gte": 5}}}, {"$match": {"v": {"$lt": 7}}}])
    assert sorted(d["_id"] for d in got) == [3, 4]
    got = c.aggregate_engine([{"$match": {"w": 1}}], filter={"v": {"$lt": 3}})
    assert sorted(d["_id"] for d in got) == [7, 9]
    got = c.aggregate_engine([{"$match": {"w": 1}}, {"$match": {"v": {"$lt": 3}}}], filter={})
    assert sorted(d["_id"] for d in got) == [7, 9]
    # A $match whose value is not a document is the executor's.
    with pytest.raises(RuntimeError, match=r"^Invalid stage: \$match requires document$"):
        c.aggregate_engine([{"$match": {"w": 1}}, {"$match": 5}])


@pytest.mark.parametrize("indexed", [False, True], ids=["scan", "index"])
def test_lookup_joins_by_kind_and_bytes(db, indexed):
    orders = db.collection("orders")
    orders.insert_many([{"_id": 1, "cust": 1}, {"_id": 2, "cust": 1.0}, {"_id": 3, "cust": "1"}])
    customers = db.collection("customers")
    customers.insert_many([{"_id": 10, "key": 1}, {"_id": 11, "key": 1.0}, {"_id": 12, "key": 2}])
    if indexed:
        customers.create_index("key")
    out = orders.aggregate_engine([
        {"$lookup": {"from": "customers", "localField": "cust", "foreignField": "key", "as": "c"}}])
    assert [[c["_id"] for c in d["c"]] for d in out] == [[10], [11], []]
    assert type(out[0]["c"][0]["key"]) is int and type(out[1]["c"][0]["key"]) is float


def test_graph_lookup_chain_depths_and_cycle(db):
    people = db.collection("people")
    people.insert_many([{"_id": "a", "boss": "b"}, {"_id": "b", "boss": "c"},
                        {"_id": "c", "boss": "a"}])
    start = db.collection("start")
    start.insert_one({"_id": 1, "from": "a"})
    stage = {"from": "people", "startWith": "$from", "connectFromField": "boss",
             "connectToField": "_id", "as": "chain", "depthField": "depth"}
    (whole,) = start.aggregate_engine([{"$graphLookup": stage}])
    assert [(d["_id"], d["depth"]) for d in whole["chain"]] == [("a", 0), ("b", 1), ("c", 2)]
    (short,) = start.aggregate_engine([{"$graphLookup": {**stage, "maxDepth": 1}}])
    assert [(d["_id"], d["depth"]) for d in short["chain"]] == [("a", 0), ("b", 1)]


def test_out_collision_raises_and_keeps_the_target(db, tens):
    target = db.collection("target")
    target.insert_many([{"_id": "kept", "n": 1}])
    with pytest.raises(RuntimeError, match="Duplicate key"):
        tens.aggregate_engine([{"$set": {"_id": "$a"}}, {"$out": "target"}])
    assert target.find({}) == [{"_id": "kept", "n": 1}]

    out = tens.aggregate_engine([{"$match": {"a": 0}}, {"$project": {"v": 1}}, {"$out": "target"}])
    assert out == [{"_id": 0, "v": 0}, {"_id": 3, "v": 3}, {"_id": 6, "v": 6}, {"_id": 9, "v": 9}]
    assert target.find({}) == out
    # Not the last stage: refused, nothing written.
    with pytest.raises(RuntimeError, match="can only be the final stage"):
        tens.aggregate_engine([{"$out": "target"}, {"$limit": 1}])
    assert target.find({}) == out


def test_merge_without_its_on_field_raises_and_writes_nothing(db, tens):
    target = db.collection("merged")
    target.insert_many([{"_id": 0, "a": 0, "extra": True}])
    with pytest.raises(RuntimeError, match="lacks the \"on\" field 'code'"):
        tens.aggregate_engine([{"$merge": {"into": "merged", "on": "code"}}])
    assert target.find({}) == [{"_id": 0, "a": 0, "extra": True}]

    tens.aggregate_engine([{"$match": {"v": {"$lt": 2}}}, {"$merge": {"into": "merged"}}])
    assert target.find({}) == [{"_id": 0, "a": 0, "extra": True, "v": 0}, {"_id": 1, "a": 1, "v": 1}]
    with pytest.raises(RuntimeError, match="^\\$merge: document matched whenMatched=fail$"):
        tens.aggregate_engine([{"$merge": {"into": "merged", "whenMatched": "fail"}}])
    assert len(target.find({})) == 2


def test_memory_limit_and_disk_use(tens):
    bucket = [{"$bucket": {"groupBy": "$v", "boundaries": [0, 5, 10]}}]
    with pytest.raises(RuntimeError) as raised:
        tens.aggregate_engine(bucket, memory_limit_bytes=10)
    assert str(raised.value) == (
        "$bucket requires 280 bytes, exceeding the 10 byte limit. Pass allowDiskUse=True to "
        "enable spill-to-disk for memory-intensive stages.")
    with pytest.raises(RuntimeError, match="^\\$bucket requires 280 bytes, exceeding the 10 byte "
                                           "limit\\. \\$bucket does not spill to disk"):
        tens.aggregate_engine(bucket, memory_limit_bytes=10, allow_disk_use=True)
    out = tens.aggregate_engine([{"$sort": {"v": -1}}], memory_limit_bytes=10, allow_disk_use=True)
    assert [d["v"] for d in out] == list(range(9, -1, -1))


EQUATOR = [{"_id": i, "loc": [float(i), 0.0], "k": i % 2} for i in range(3)]


def test_geo_near_in_stream_distances(db):
    c = db.collection("points")
    c.insert_many([dict(d) for d in EQUATOR])
    out = c.aggregate_engine([{"$geoNear": {"near": [0.0, 0.0], "key": "loc", "distanceField": "d"}}])
    assert [d["_id"] for d in out] == [0, 1, 2]
    for got, want in zip([d["d"] for d in out], [0.0, 111195.0, 222390.0]):
        assert math.isclose(got, want, abs_tol=1.0)


def test_geo_near_through_an_index_with_filter_and_min_distance(db):
    c = db.collection("points")
    c.insert_many([dict(d) for d in EQUATOR] + [{"_id": 3, "loc": [3.0, 0.0], "k": 0}])
    c.create_index({"loc": "2dsphere"})
    stage = {"$geoNear": {"near": {"type": "Point", "coordinates": [0.0, 0.0]}, "key": "loc",
                          "minDistance": 1.0}}
    out = c.aggregate_engine([stage], filter={"k": 0})
    assert [d["_id"] for d in out] == [2, 3]  # 0 is filtered by minDistance, 1 by the filter
    assert math.isclose(out[0]["dist"], 222390.0, abs_tol=1.0)  # the index path's default field
    out = c.aggregate_engine([{"$match": {"k": 1}}, stage])
    assert [d["_id"] for d in out] == [1]


def test_errors_and_arguments(client, tens):
    with pytest.raises(RuntimeError, match=r"^Invalid stage: Unknown stage: \$nope$"):
        tens.aggregate_engine([{"$nope": 1}])
    with pytest.raises(RuntimeError, match="^Invalid collection name: __users$"):
        tens.aggregate_engine([{"$unionWith": "__users"}])
    with pytest.raises(TypeError, match="pipeline"):
        tens.aggregate_engine({"$match": {}})
    with pytest.raises(OverflowError):
        tens.aggregate_engine([], memory_limit_bytes=-1)
    with pytest.raises(TypeError, match="allow_disk_use"):
        tens.aggregate_engine([], allow_disk_use=1)
    with pytest.raises(ValueError):
        tens.aggregate_engine([{}])
    assert tens.aggregate_engine([], filter={"v": 3}) == [{"_id": 3, "a": 0, "v": 3}]
    client.wire_txn_begin()
    try:
        with pytest.raises(RuntimeError, match="^invalid engine collection access while a "
                                               "multi-document transaction is active$"):
            tens.aggregate_engine([])
    finally:
        client.wire_txn_abort()
