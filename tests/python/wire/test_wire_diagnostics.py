"""What the diagnostic commands report is what happened, through PyMongo: explain gives the figures of
the plan that ran, the storage statistics give every index's size and apply their scale, the
profiler's entries are found at <db>.system.profile, $currentOp on admin lists what currentOp lists,
and getParameter answers the form drivers and shells send."""

import datetime

import pytest
from bson import Int64
from pymongo.errors import OperationFailure

DOCUMENTS = 20000


@pytest.fixture
def big(server, mongo):
    """test.big: DOCUMENTS documents {_id: i, a: i // 2, b: i % 7}, an index on `a`."""
    coll = server.client.get_db("test").collection("big")
    coll.insert_many([{"_id": i, "a": i // 2, "b": i % 7} for i in range(DOCUMENTS)], internal=True)
    coll.create_index("a")
    return mongo.test.big


# (id, filter, the stage and index that ran, index rows read, documents read, documents returned)
PLANS = [
    ("index-seek", {"a": 7}, "IXSEEK", "a_1", 2, 2, 2),
    ("index-range", {"a": {"$gte": 10, "$lt": 12}}, "IXSCAN", "a_1", 4, 4, 4),
    ("id-lookup", {"_id": 5}, "IXSEEK", "_id_", 1, 1, 1),
    ("id-lookup-missing", {"_id": -1}, "IXSEEK", "_id_", 0, 0, 0),
    ("collection-scan", {"b": 3}, "COLLSCAN", None, 0, DOCUMENTS, 2857),
]


@pytest.mark.parametrize("flt, stage, index, keys, docs, returned",
                         [pytest.param(*case[1:], id=case[0]) for case in PLANS])
def test_explain_reports_what_the_plan_that_ran_did(big, flt, stage, index, keys, docs, returned):
    reply = big.find(flt).explain()
    plan = reply["queryPlanner"]
    assert plan["execution_plan"] == ({stage: {"index_name": index}} if index else stage)
    assert plan["index_used"] == index
    stats = plan["execution_stats"]
    assert (stats["index_entries_examined"], stats["documents_examined"], stats["documents_returned"]) == \
        (keys, docs, returned)
    assert isinstance(stats["execution_time_micros"], Int64) and stats["execution_time_micros"] >= 0
    assert reply["executionStats"] == {"nReturned": returned, "totalKeysExamined": keys, "totalDocsExamined": docs,
                                       "executionTimeMillis": stats["execution_time_micros"] // 1000}
    assert len(list(big.find(flt))) == returned


@pytest.mark.parametrize("ask", [
    lambda db: db.command("aggregate", "big", pipeline=[{"$match": {"a": 7}}, {"$project": {"b": 1}}],
                          explain=True),
    lambda db: db.command("explain", {"aggregate": "big", "pipeline": [{"$match": {"a": 7}}, {"$project": {"b": 1}}],
                                      "cursor": {}}),
], ids=["explain-flag", "explain-command"])
def test_an_explained_aggregate_answers_its_plan_not_its_documents(big, ask):
    reply = ask(big.database)
    assert "cursor" not in reply
    assert reply["queryPlanner"]["execution_plan"] == {"IXSEEK": {"index_name": "a_1"}}
    assert reply["queryPlanner"]["query_filter"] == {"a": 7}
    assert reply["stages"] == [{"$project": {"b": 1}}]
    assert reply["executionStats"]["nReturned"] == 2


def test_storage_statistics_size_every_index_and_apply_the_scale(mongo):
    coll = mongo.test.sized
    coll.insert_many([{"_id": i, "a": i, "b": "x" * 20} for i in range(100)])
    coll.create_index("a")
    coll.create_index([("b", 1), ("a", -1)])
    stats = mongo.test.command("collStats", "sized")
    assert stats["nindexes"] == 3 and set(stats["indexSizes"]) == {"_id_", "a_1", "b_1_a_-1"}
    assert all(size > 0 for size in stats["indexSizes"].values())
    # The compound index holds the longer keys.
    assert stats["indexSizes"]["b_1_a_-1"] > stats["indexSizes"]["a_1"]
    assert stats["totalIndexSize"] == sum(stats["indexSizes"].values())
    assert mongo.test.command("dbStats")["indexSize"] == stats["totalIndexSize"]

    scaled = mongo.test.command("collStats", "sized", scale=1024)
    assert scaled["scaleFactor"] == 1024 and scaled["avgObjSize"] == stats["avgObjSize"]
    for key in ("size", "storageSize", "totalIndexSize"):
        assert scaled[key] == stats[key] // 1024, key
    assert scaled["indexSizes"] == {name: size // 1024 for name, size in stats["indexSizes"].items()}
    db_scaled = mongo.test.command("dbStats", scale=1024)
    assert (db_scaled["scaleFactor"], db_scaled["dataSize"]) == (1024, stats["size"] // 1024)


@pytest.mark.parametrize("command, scale, code", [
    ("dbStats", 0, 2), ("collStats", -5, 2), ("dbStats", 0.5, 2), ("collStats", "big", 14)])
def test_a_scale_that_is_no_positive_number_is_refused(mongo, command, scale, code):
    mongo.test.sized.insert_one({})
    with pytest.raises(OperationFailure) as refused:
        if command == "dbStats":
            mongo.test.command("dbStats", scale=scale)
        else:
            mongo.test.command("collStats", "sized", scale=scale)
    assert refused.value.code == code


def test_the_profilers_entries_are_found_at_system_profile(mongo):
    mongo.test.items.insert_many([{"_id": i} for i in range(3)])
    mongo.test.command("profile", 2)
    assert len(list(mongo.test.items.find({"_id": {"$gte": 1}}, comment="looked-for"))) == 2
    mongo.other.things.find_one({}, comment="elsewhere")
    (entry,) = mongo.test.system.profile.find({"command.comment": "looked-for"})
    assert (entry["ns"], entry["op"], entry["command"]["filter"]) == ("test.items", "query", {"_id": {"$gte": 1}})
    assert isinstance(entry["ts"], datetime.datetime) and entry["millis"] >= 0
    # Each database sees the operations on its own namespaces.
    assert all(e["ns"].startswith("test") for e in mongo.test.system.profile.find())
    assert [e["command"].get("comment") for e in mongo.other.system.profile.find({"op": "query"})] == ["elsewhere"]
    newest = list(mongo.test.system.profile.find().sort("ts", -1).limit(1))
    assert len(newest) == 1


def test_current_op_as_a_stage_on_admin_lists_what_current_op_lists(mongo):
    ops = list(mongo.admin.aggregate([{"$currentOp": {"allUsers": True, "idleConnections": False}},
                                      {"$match": {"command.aggregate": 1}}]))
    assert [op["command"]["pipeline"][0] for op in ops] == [
        {"$currentOp": {"allUsers": True, "idleConnections": False}}]
    assert set(mongo.admin.command("currentOp", **{"$all": True})["inprog"][0]) == set(ops[0])
    with pytest.raises(OperationFailure) as refused:
        list(mongo.test.aggregate([{"$currentOp": {}}]))
    assert refused.value.code == 73


@pytest.mark.parametrize("command, expected", [
    ({"getParameter": 1, "ttlMonitorSleepSecs": 1}, {"ttlMonitorSleepSecs": 60}),
    ({"getParameter": 1, "ttlMonitorSleepSecs": 1, "logLevel": 1}, {"ttlMonitorSleepSecs": 60, "logLevel": 0}),
    ({"getParameter": "ttlMonitorSleepSecs"}, {"ttlMonitorSleepSecs": 60}),
])
def test_get_parameter_answers_the_standard_form(mongo, command, expected):
    reply = mongo.admin.command(command)
    assert {k: v for k, v in reply.items() if k in expected} == expected
    assert not set(reply) - set(expected) - {"ok", "operationTime", "$clusterTime"}
    # A name that is no parameter, among known ones, is refused rather than left out.
    with pytest.raises(OperationFailure) as refused:
        mongo.admin.command(dict(command, getParameter=1, noSuchParameter=1))
    assert (refused.value.code, refused.value.details["errmsg"]) == (72, "no such parameter: noSuchParameter")


def test_get_parameter_all_parameters_as_a_document(mongo):
    everything = mongo.admin.command({"getParameter": "*"})
    assert mongo.admin.command({"getParameter": {"allParameters": True}}).keys() >= everything.keys() - {
        "operationTime", "$clusterTime"}


def test_geo_near_reads_a_whole_number_max_distance_as_metres(mongo):
    coll = mongo.test.places
    coll.insert_many([{"_id": "here", "loc": {"type": "Point", "coordinates": [0.0, 0.0]}},
                      {"_id": "far", "loc": {"type": "Point", "coordinates": [18.0, 0.0]}},  # 2,001 km
                      {"_id": "whole", "loc": [1, 1]}])  # 157 km, written with Int32 coordinates
    for indexed in (False, True):
        if indexed:
            coll.create_index([("loc", "2dsphere")])
        found = list(coll.aggregate([{"$geoNear": {"near": [0, 0], "key": "loc", "distanceField": "d",
                                                    "maxDistance": 500000}}]))
        assert [d["_id"] for d in found] == ["here", "whole"], indexed
        assert 157000 < found[1]["d"] < 158000
        assert [d["_id"] for d in coll.find({"loc": {"$near": {"$geometry": {"type": "Point", "coordinates": [1, 1]},
                                                              "$maxDistance": 1000}}})] == ["whole"]
