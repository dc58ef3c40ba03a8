"""The aggregate command over the wire: the engine path with $out and $merge, cursors for large
results, the stages answered by the handler ($collStats, $indexStats, $listSearchIndexes) and
change-stream cursors that PyMongo's watch() iterates."""

import threading
import time

import bson
import pytest
from pymongo import MongoClient
from pymongo.errors import OperationFailure



@pytest.fixture
def local(server):
    return server.client.get_db("app").collection("c")


def aggregate(mongo, pipeline, **options):
    return mongo.app.command("aggregate", "c", pipeline=pipeline, cursor=options.pop("cursor", {}), **options)


def test_match_and_group(mongo, local):
    local.insert_many([{"k": i % 3, "v": i} for i in range(9)])
    result = list(mongo.app.c.aggregate([{"$match": {"v": {"$gte": 3}}},
                                         {"$group": {"_id": "$k", "total": {"$sum": "$v"}}},
                                         {"$sort": {"_id": 1}}]))
    assert result == [{"_id": 0, "total": 9}, {"_id": 1, "total": 11}, {"_id": 2, "total": 13}]


def test_large_results_leave_a_cursor(mongo, local, server):
    local.insert_many([{"_id": i} for i in range(250)])
    reply = aggregate(mongo, [{"$sort": {"_id": 1}}])
    cursor = reply["cursor"]
    assert isinstance(cursor["id"], bson.Int64) and cursor["id"] != 0 and cursor["ns"] == "app.c"
    assert [d["_id"] for d in cursor["firstBatch"]] == list(range(101))
    registry = server.services["cursor_registry"]
    _, second = registry.get_more(cursor["id"], 100)
    last_id, third = registry.get_more(cursor["id"])
    assert [d["_id"] for d in second + third] == list(range(101, 250)) and last_id == 0
    for cursor, code in (({"batchSize": -1}, 2), ({"batchSize": "x"}, 14)):
        with pytest.raises(OperationFailure) as info:
            aggregate(mongo, [], cursor=cursor)
        assert info.value.code == code


# A result document of 18 MiB, built from a stored one of 9 MiB; a small one sorted before it.
DOUBLED = [{"$sort": {"_id": 1}}, {"$project": {"a": "$p", "b": "$p"}}]


@pytest.mark.parametrize("reached_by", ["aggregate", "getMore"])
def test_a_result_document_past_the_document_limit_fails_the_batch_that_reaches_it(
        mongo, local, reached_by):
    local.insert_many([{"_id": 0, "p": "small"}, {"_id": 1, "p": "x" * (9 << 20)}])
    with pytest.raises(OperationFailure) as info:
        if reached_by == "aggregate":
            aggregate(mongo, DOUBLED)
        else:
            cursor = aggregate(mongo, DOUBLED, cursor={"batchSize": 1})["cursor"]
            assert cursor["firstBatch"] == [{"_id": 0, "a": "small", "b": "small"}]
            mongo.app.command("getMore", cursor["id"], collection="c")
    assert info.value.code == 10334 and info.value.details["codeName"] == "BSONObjectTooLarge"
    assert "is invalid. Size must be between 0 and 16793600" in str(info.value)
    if reached_by == "getMore":
        # The cursor that failed is gone.
        with pytest.raises(OperationFailure) as gone:
            mongo.app.command("getMore", cursor["id"], collection="c")
        assert gone.value.code == 43
    # The error was a reply the driver could read: the connection goes on.
    assert mongo.app.command("ping")["ok"] == 1.0
    assert [d["_id"] for d in mongo.app.c.find({}, {"_id": 1})] == [0, 1]


def test_out_and_merge_write_through_the_engine(mongo, local):
    local.insert_many([{"_id": i, "k": i % 2} for i in range(6)])
    written = aggregate(mongo, [{"$match": {"k": 1}}, {"$out": "odd"}])["cursor"]["firstBatch"]
    assert sorted(d["_id"] for d in written) == [1, 3, 5]
    assert sorted(d["_id"] for d in mongo.app.command("aggregate", "odd", pipeline=[], cursor={})
                  ["cursor"]["firstBatch"]) == [1, 3, 5]
    aggregate(mongo, [{"$match": {"_id": 0}}, {"$set": {"merged": True}}, {"$merge": {"into": "odd"}}])
    merged = mongo.app.command("aggregate", "odd", pipeline=[{"$match": {"_id": 0}}], cursor={})
    assert merged["cursor"]["firstBatch"] == [{"_id": 0, "k": 0, "merged": True}]


def test_engine_errors_pass_on(mongo, local):
    local.insert_one({"_id": 1})
    with pytest.raises(OperationFailure) as info:
        aggregate(mongo, [{"$nosuchstage": {}}])
    assert info.value.code == 1
    with pytest.raises(OperationFailure) as info:
        mongo.app.command("aggregate", "c", pipeline={"$match": {}})
    assert info.value.code == 14


def test_database_level_and_map_reduce(mongo):
    # A database-level aggregate runs no stage: refused rather than answered with an empty cursor.
    for value in (1, True, "1"):
        with pytest.raises(OperationFailure) as info:
            mongo.admin.command("aggregate", value, pipeline=[{"$documents": [{"a": 1}]}], cursor={})
        assert info.value.code == 115
    with pytest.raises(OperationFailure) as info:
        mongo.app.command("aggregate", 2, pipeline=[])
    assert info.value.code == 1
    assert mongo.app.command("aggregate", "2", pipeline=[], cursor={})["cursor"]["ns"] == "app.2"
    for name in ("mapReduce", "mapreduce"):
        with pytest.raises(OperationFailure) as info:
            mongo.app.command(name, "c")
        assert info.value.code == 115 and info.value.details["errmsg"] == \
            "mapReduce is deprecated and not supported by nimbat. Use aggregation instead."


def test_a_missing_collection_is_read_as_empty_and_not_created(mongo, local):
    reply = mongo.app.command("aggregate", "fresh", pipeline=[], cursor={})
    assert reply["cursor"]["firstBatch"] == [] and reply["cursor"]["id"] == 0
    explained = mongo.app.command("aggregate", "fresh", pipeline=[], cursor={}, explain=True)
    assert explained["queryPlanner"]["execution_stats"]["documents_examined"] == 0
    assert mongo.app.fresh.count_documents({}) == 0
    assert "fresh" not in mongo.app.list_collection_names()
    # The stages still run: joins read other collections and $out writes its target.
    local.insert_one({"_id": 1, "k": 1})
    joined = mongo.app.command("aggregate", "fresh", cursor={}, pipeline=[
        {"$unionWith": "c"}, {"$out": "copied"}])
    assert joined["cursor"]["firstBatch"] == [{"_id": 1, "k": 1}]
    assert sorted(mongo.app.list_collection_names()) == ["c", "copied"]


def test_a_name_the_engine_keeps_for_itself_is_refused_as_find_refuses_it(mongo, local):
    local.insert_one({"v": 1})
    local.create_index("v")
    found = mongo.app.command("find", "c.idx_v_1", check=False)
    assert (found["ok"], found["codeName"]) == (0, "InvalidNamespace")
    for pipeline in ([], [{"$match": {}}], [{"$collStats": {"count": {}}}]):
        reply = mongo.app.command("aggregate", "c.idx_v_1", pipeline=pipeline, cursor={}, check=False)
        assert (reply["ok"], reply["code"], reply["errmsg"]) == (0, found["code"], found["errmsg"])


def test_coll_stats_stage(mongo, local):
    assert aggregate(mongo, [{"$collStats": {}}])["cursor"]["firstBatch"] == [{"ns": "app.c"}]
    (empty,) = aggregate(mongo, [{"$collStats": {"storageStats": {}}}])["cursor"]["firstBatch"]
    assert empty["storageStats"]["avgObjSize"] == 0
    local.insert_many([{"_id": i} for i in range(4)])
    local.create_index("a")
    (plain,) = aggregate(mongo, [{"$collStats": {"storageStats": {}}}])["cursor"]["firstBatch"]
    plain = plain["storageStats"]
    (doc,) = aggregate(mongo, [{"$collStats": {"storageStats": {"scale": 4}, "count": {}}}])["cursor"]["firstBatch"]
    assert list(doc) == ["ns", "storageStats", "count"] and doc["count"] == 4
    stats = doc["storageStats"]
    assert list(stats) == ["count", "size", "avgObjSize", "storageSize", "freeStorageSize", "nindexes",
                           "totalIndexSize", "totalSize", "indexSizes", "scaleFactor", "storageEngine"]
    assert (plain["count"], plain["size"], plain["avgObjSize"], plain["nindexes"], plain["scaleFactor"]) == \
        (4, 56, 14, 2, 1)
    assert plain["storageSize"] == 56 + 4 * 64 and set(plain["indexSizes"]) == {"_id_", "a_1"}
    assert plain["totalIndexSize"] == sum(plain["indexSizes"].values()) > 0
    assert plain["totalSize"] == plain["storageSize"] + plain["totalIndexSize"]
    # Sizes are divided by the scale; counts and the average are not.
    assert (stats["count"], stats["avgObjSize"], stats["nindexes"], stats["scaleFactor"]) == (4, 14, 2, 4)
    for key in ("size", "storageSize", "totalIndexSize", "totalSize"):
        assert stats[key] == plain[key] // 4, key
    assert stats["indexSizes"] == {name: size // 4 for name, size in plain["indexSizes"].items()}
    assert list(mongo.app.c.aggregate([{"$collStats": {"count": {}}}])) == [{"ns": "app.c", "count": 4}]
    reply = aggregate(mongo, [{"$collStats": {"count": {}}}, {"$project": {"_id": 0, "count": 1}}])
    assert reply["cursor"] == {"id": 0, "ns": "app.c", "firstBatch": [{"count": 4}]}


def test_index_stats_stage(mongo, local):
    assert aggregate(mongo, [{"$indexStats": {}}])["cursor"]["firstBatch"] == []
    local.create_index([("a", 1), ("b", -1)])
    (doc,) = list(mongo.app.c.aggregate([{"$indexStats": {}}]))
    assert list(doc) == ["name", "key", "host", "accesses", "shard", "spec"]
    assert doc["name"] == "a_1_b_-1" and doc["key"] == {"a": 1, "b": -1}
    assert doc["accesses"] == {"ops": 0, "since": "2026-01-01T00:00:00.000Z"}
    assert isinstance(doc["accesses"]["ops"], bson.Int64) and doc["spec"]["name"] == "a_1_b_-1"
    # A special stage counts only first, and only its key is looked at.
    assert aggregate(mongo, [{"$match": {}, "$indexStats": {}}])["cursor"]["firstBatch"][0]["host"] == \
        "localhost:embedded"
    assert aggregate(mongo, [{"$indexStats": {}}, {"$count": "n"}])["cursor"]["firstBatch"] == [{"n": 1}]


def test_stages_after_a_special_first_stage_join_and_write_in_its_database(mongo, local):
    local.insert_many([{"_id": i} for i in range(3)])
    local.create_index("a")
    mongo.app.sizes.insert_one({"_id": 3, "label": "three"})
    joined = aggregate(mongo, [{"$collStats": {"count": {}}},
                               {"$lookup": {"from": "sizes", "localField": "count", "foreignField": "_id",
                                            "as": "size"}},
                               {"$unionWith": {"coll": "sizes", "pipeline": [{"$project": {"label": 1}}]}}])
    assert joined["cursor"]["firstBatch"] == [
        {"ns": "app.c", "count": 3, "size": [{"_id": 3, "label": "three"}]}, {"_id": 3, "label": "three"}]
    # A join names a collection of the same database only: another database's is not read.
    mongo.other.sizes.insert_one({"_id": 3, "label": "elsewhere"})
    (stats,) = aggregate(mongo, [{"$indexStats": {}}, {"$match": {"name": "a_1"}},
                                 {"$lookup": {"from": "sizes", "pipeline": [], "as": "all"}},
                                 {"$project": {"all": 1, "_id": 0}}])["cursor"]["firstBatch"]
    assert stats == {"all": [{"_id": 3, "label": "three"}]}
    reply = aggregate(mongo, [{"$indexStats": {}}, {"$project": {"name": 1}}, {"$out": "index_names"}])
    assert reply["cursor"]["firstBatch"] == [{"name": "a_1"}]
    assert [d["name"] for d in mongo.app.index_names.find()] == ["a_1"]
    assert mongo.other.list_collection_names() == ["sizes"]
    # The operations list belongs to no database: a stage that would read or write one is refused.
    for stage in ({"$lookup": {"from": "sizes", "pipeline": [], "as": "all"}},
                  {"$facet": {"f": [{"$unionWith": "sizes"}]}}, {"$out": "ops"}):
        reply = mongo.admin.command("aggregate", 1, pipeline=[{"$currentOp": {}}, stage], cursor={}, check=False)
        assert (reply["ok"], reply["codeName"]) == (0, "CommandNotSupported"), stage
        assert f"{next(iter(stage)) if '$facet' not in stage else '$unionWith'} after $currentOp" in reply["errmsg"]
    assert mongo.admin.command("aggregate", 1, pipeline=[{"$currentOp": {}}, {"$count": "n"}],
                               cursor={})["cursor"]["firstBatch"][0]["n"] >= 1


def getmore_served(mongo):
    try:
        mongo.app.command("getMore", bson.Int64(1), collection="c")
    except OperationFailure as failure:
        return failure.code != 115
    return True


def test_change_stream_cursor_is_tailable_and_events_carry_a_token(mongo, local, server):
    reply = aggregate(mongo, [{"$changeStream": {}}])
    cursor_id = reply["cursor"]["id"]
    assert cursor_id != 0 and reply["cursor"]["firstBatch"] == [] and reply["cursor"]["ns"] == "app.c"
    registry = server.services["cursor_registry"]
    assert registry.is_tailable(cursor_id)
    local.insert_one({"_id": 1, "a": 1})
    local.insert_one({"_id": 2, "a": 2})
    _, events, position = registry.get_more_change_stream(cursor_id, None, 1000)
    assert [e["operationType"] for e in events] == ["insert", "insert"]
    assert position == events[-1]["_id"]
    first, second = events
    assert list(first)[0] == "_id" and first["ns"] == {"db": "app", "coll": "c"}
    assert first["fullDocument"] == {"_id": 1, "a": 1} and first["documentKey"] == {"_id": 1}
    assert first["_id"]["_data"] < second["_id"]["_data"]
    # Nothing waiting: the wait ends with an empty batch and the cursor stays open.
    assert registry.get_more_change_stream(cursor_id, None, 0) == (cursor_id, [], position)


def test_change_stream_stages_run_over_each_event(mongo, local, server):
    reply = aggregate(mongo, [{"$changeStream": {}}, {"$match": {"fullDocument.keep": True}},
                              {"$project": {"operationType": 1, "documentKey": 1}}])
    local.insert_one({"_id": 1, "keep": False})
    local.insert_one({"_id": 2, "keep": True})
    _, events, _ = server.services["cursor_registry"].get_more_change_stream(reply["cursor"]["id"], None, 500)
    assert len(events) == 1
    assert events[0]["documentKey"] == {"_id": 2} and set(events[0]) == {"_id", "operationType", "documentKey"}


def test_watch_in_one_thread_sees_an_insert_made_by_another(mongo, local):
    seen = []
    ready = threading.Event()

    def watcher():
        with mongo.app.c.watch(max_await_time_ms=200) as stream:
            ready.set()
            # Ends as soon as the insert is seen; the margin is for a busy machine.
            deadline = time.monotonic() + 60
            while time.monotonic() < deadline and not seen:
                change = stream.try_next()
                if change is not None:
                    seen.append(change)

    thread = threading.Thread(target=watcher)
    thread.start()
    assert ready.wait(60)
    with MongoClient("127.0.0.1", mongo.address[1]) as other:
        try:
            other.app.c.insert_one({"_id": 7})
        except OperationFailure as failure:  # insert not served yet: the in-process client writes
            assert failure.code == 115
            local.insert_one({"_id": 7})
    thread.join(120)
    assert seen and seen[0]["operationType"] == "insert" and seen[0]["documentKey"] == {"_id": 7}


def test_a_pipeline_of_streaming_stages_is_read_as_its_get_mores_ask(mongo, local):
    # The last document fails the $replaceRoot: read at once, the whole aggregate would fail.
    local.insert_many([{"_id": f"{i:04d}", "r": {"i": i} if i < 999 else 5} for i in range(1000)])
    pipeline = [{"$replaceRoot": {"newRoot": "$r"}}, {"$match": {"i": {"$gte": 0}}}]
    cursor = aggregate(mongo, pipeline, cursor={"batchSize": 50})["cursor"]
    found, batches = list(cursor["firstBatch"]), 1
    with pytest.raises(OperationFailure, match="must evaluate to a document"):
        while True:
            more = mongo.app.command("getMore", cursor["id"], collection="c", batchSize=50)
            found += more["cursor"]["nextBatch"]
            batches += 1
    # The getMore whose batch reaches the failing document fails, as the aggregate would have.
    assert [d["i"] for d in found] == list(range(950)) and batches == 19
    # A cursor left part way is let go by killCursors.
    cursor = aggregate(mongo, pipeline, cursor={"batchSize": 50})["cursor"]
    killed = mongo.app.command("killCursors", "c", cursors=[cursor["id"]])
    assert killed["cursorsKilled"] == [cursor["id"]]
    with pytest.raises(OperationFailure) as info:
        mongo.app.command("getMore", cursor["id"], collection="c")
    assert info.value.code == 43


def test_geo_near_on_the_index_path_reaches_the_antipode(mongo):
    coll = mongo.test.places
    coll.insert_many([{"_id": "near", "loc": {"type": "Point", "coordinates": [0.5, 0.0]}},
                      {"_id": "antipode", "loc": {"type": "Point", "coordinates": [179.99, 0.0]}}])
    stage = {"$geoNear": {"near": {"type": "Point", "coordinates": [0.0, 0.0]}, "distanceField": "d",
                          "spherical": True, "key": "loc"}}
    scanned = [d["_id"] for d in coll.aggregate([stage])]
    coll.create_index([("loc", "2dsphere")])
    assert [d["_id"] for d in coll.aggregate([stage])] == scanned == ["near", "antipode"]
