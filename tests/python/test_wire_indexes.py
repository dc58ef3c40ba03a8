"""Index and search-index commands over the wire, with PyMongo against a server the test starts."""

import pytest
from pymongo import ASCENDING, DESCENDING
from pymongo.errors import OperationFailure
from pymongo.operations import SearchIndexModel

import nimbat._nimbat_core as core


@pytest.fixture
def local(server):
    return server.client.get_db("app").collection("c")


def test_create_unique_index_then_drop_it(mongo, local):
    local.insert_one({"a": 1})
    assert mongo.app.c.create_index([("a", 1)], unique=True) == "a_1"
    info = mongo.app.c.index_information()
    assert sorted(info) == ["_id_", "a_1"]
    assert info["_id_"]["key"] == [("_id", 1)]
    assert info["a_1"]["unique"] is True and info["a_1"]["key"] == [("a", 1)]
    with pytest.raises(core.DuplicateKeyError):
        local.insert_one({"a": 1})
    mongo.app.c.drop_index("a_1")
    assert sorted(mongo.app.c.index_information()) == ["_id_"]
    local.insert_one({"a": 1})


def test_list_indexes_entry_shapes(mongo, local):
    local.create_index({"t": 1}, {"unique": True, "expire_after_seconds": 60})
    local.create_index({"p": -1}, {"partial_filter_expression": {"p": {"$gt": 1}}})
    reply = mongo.app.command("listIndexes", "c")
    assert reply["cursor"]["ns"] == "app.$cmd.listIndexes.c" and reply["cursor"]["id"] == 0
    first, *rest = reply["cursor"]["firstBatch"]
    assert first == {"v": 2, "key": {"_id": 1}, "name": "_id_", "ns": "app.c"}
    ttl, partial = sorted(rest, key=lambda e: e["name"] != "t_1")
    assert list(ttl) == ["v", "key", "name", "ns", "unique", "expireAfterSeconds"]
    assert (ttl["name"], ttl["unique"], ttl["expireAfterSeconds"]) == ("t_1", True, 60)
    assert "unique" not in partial and partial["partialFilterExpression"] == {"p": {"$gt": 1}}
    assert partial["key"] == {"p": -1}


def test_list_indexes_batches_through_the_registry(mongo, local, server):
    local.create_index("a")
    local.create_index("b")
    reply = mongo.app.command("listIndexes", "c", cursor={"batchSize": 1})
    assert [e["name"] for e in reply["cursor"]["firstBatch"]] == ["_id_"] and reply["cursor"]["id"] != 0
    cursor_id, rest = server.services["cursor_registry"].get_more(reply["cursor"]["id"], 10)
    assert cursor_id == 0 and [e["name"] for e in rest] == ["a_1", "b_1"]


def test_list_indexes_of_a_missing_collection_says_it_does_not_exist(mongo):
    # A read makes no collection: telling of an `_id` index would tell of a collection that is not
    # there. PyMongo reads the refusal as no indexes; a write makes the collection and its index.
    with pytest.raises(OperationFailure) as refused:
        mongo.app.command("listIndexes", "fresh")
    assert (refused.value.code, refused.value.details["errmsg"]) == (26, "ns does not exist: app.fresh")
    assert list(mongo.app.fresh.list_indexes()) == [] and "fresh" not in mongo.app.list_collection_names()
    mongo.app.fresh.insert_one({})
    assert [i["name"] for i in mongo.app.fresh.list_indexes()] == ["_id_"]


def test_create_indexes_counts_and_options(mongo, local):
    reply = mongo.app.command("createIndexes", "c", indexes=[])
    assert (reply["numIndexesBefore"], reply["numIndexesAfter"]) == (1, 1)
    reply = mongo.app.command("createIndexes", "c", indexes=[
        {"key": {"a": 1}, "name": "by_a", "unique": 0},
        {"key": {"b": 1}, "sparse": True}])
    assert list(reply)[:3] == ["numIndexesBefore", "numIndexesAfter", "ok"]
    assert (reply["numIndexesBefore"], reply["numIndexesAfter"]) == (1, 3)
    described = {d["name"]: d["options"] for d in local.list_indexes()}
    assert described["by_a"]["unique"] is False and described["b_1"]["sparse"] is True


@pytest.mark.parametrize("indexes, code", [
    ([{"name": "nokey"}], 2),
    ([{"key": [("a", 1)]}], 14),
    ([{"key": {}}], 1),
])
def test_create_indexes_refusals(mongo, indexes, code):
    with pytest.raises(OperationFailure) as info:
        mongo.app.command("createIndexes", "c", indexes=indexes)
    assert info.value.code == code


def test_unique_index_over_duplicates_is_refused(mongo, local):
    local.insert_many([{"a": 1}, {"a": 1}])
    with pytest.raises(OperationFailure) as info:
        mongo.app.c.create_index("a", unique=True)
    assert info.value.code == 11000


def test_drop_indexes_by_star_list_and_key_pattern(mongo, local):
    for key in ("a", "b", "c"):
        local.create_index(key)
    assert mongo.app.command("dropIndexes", "c", index=["a_1", "b_1"])["nIndexesWas"] == 4
    assert [i["name"] for i in local.list_indexes()] == ["c_1"]
    mongo.app.c.drop_indexes()
    assert local.list_indexes() == []
    local.create_index([("a", 1), ("b", 1)])
    # Directions and field order do not count.
    assert mongo.app.command("dropIndexes", "c", index={"b": -1, "a": 1})["nIndexesWas"] == 2
    assert local.list_indexes() == []


def test_drop_index_by_key_pattern_through_pymongo(mongo, local):
    local.create_index([("a", 1), ("b", -1)])
    mongo.app.c.drop_index([("a", ASCENDING), ("b", DESCENDING)])
    assert sorted(mongo.app.c.index_information()) == ["_id_"]


def test_drop_indexes_refusals(mongo, local):
    with pytest.raises(OperationFailure) as info:
        mongo.app.command("dropIndexes", "c")
    assert info.value.code == 72 and info.value.details["errmsg"] == "dropIndexes requires an 'index' parameter"
    with pytest.raises(OperationFailure) as info:
        mongo.app.command("dropIndexes", "c", index=None)
    assert info.value.code == 72
    # What names no index is refused, never answered as dropped.
    local.create_index("a")
    for index in (3, ["a_1", 5]):
        with pytest.raises(OperationFailure) as info:
            mongo.app.command("dropIndexes", "c", index=index)
        assert info.value.code == 14
    assert [i["name"] for i in local.list_indexes()] == ["a_1"]


def test_re_index(mongo, local):
    local.insert_one({"a": 1, "b": 2})
    local.create_index("a")
    local.create_index("b")
    reply = mongo.app.command("reIndex", "c")
    assert (reply["nIndexesWas"], reply["nIndexes"]) == (3, 3)


VECTOR = {"fields": [{"type": "vector", "path": "emb", "numDimensions": 3}]}


def test_search_index_from_a_definition_is_listed_and_searched(mongo, local):
    local.insert_many([{"_id": i, "emb": [float(i), 1.0, 0.0]} for i in range(5)])
    assert mongo.app.command("createSearchIndex", "c", index={"definition": VECTOR})["indexName"] == "default"
    listed = mongo.app.command("listSearchIndexes", "c")
    assert list(listed["cursor"]) == ["firstBatch", "id", "ns"] and listed["cursor"]["id"] == 0
    (entry,) = listed["cursor"]["firstBatch"]
    assert entry == {"id": "default", "name": "default", "type": "vectorSearch", "status": "READY",
                     "queryable": True,
                     "latestDefinition": {"fields": [{"type": "vector", "path": "emb", "numDimensions": 3,
                                                      "similarity": "cosine"}]}}
    assert list(mongo.app.c.list_search_indexes()) == [entry]
    hits = list(mongo.app.c.aggregate([
        {"$vectorSearch": {"path": "emb", "queryVector": [3.0, 1.0, 0.0], "limit": 2, "scoreField": "score"}}]))
    assert hits[0]["_id"] == 3 and len(hits) == 2 and "score" in hits[0]


def test_create_search_indexes_through_pymongo(mongo, local):
    names = mongo.app.c.create_search_indexes([
        SearchIndexModel(definition=VECTOR, name="one"),
        SearchIndexModel(definition={"fields": [{"type": "vector", "path": "v", "numDimensions": 2,
                                                 "similarity": "euclidean", "indexingMethod": "flat"}]},
                         name="two")])
    assert names == ["one", "two"]
    described = {d["name"]: d for d in local.list_indexes()}
    assert dict(described["two"]["keys"]) == {"v": "vectorSearch"}
    assert described["two"]["options"]["vector_options"]["metric"] == "euclidean"
    assert described["two"]["options"]["vector_options"]["indexing_method"] == "flat"
    # A search index is dropped like any other index.
    mongo.app.c.drop_index("one")
    assert [e["name"] for e in mongo.app.c.list_search_indexes()] == ["two"]


@pytest.mark.parametrize("index, message", [
    ({}, "search index requires 'definition'"),
    ({"definition": {}}, "search index definition requires 'fields'"),
    ({"definition": {"fields": [{"type": "filter", "path": "a"}]}}, "no vector field found in search index definition"),
    ({"definition": {"fields": [{"type": "vector", "path": "a", "numDimensions": 0}]}},
     "numDimensions must be a positive integer"),
    ({"definition": {"fields": [{"type": "vector", "path": "a"}]}}, "numDimensions must be a positive integer"),
])
def test_search_index_definition_refusals(mongo, index, message):
    with pytest.raises(OperationFailure) as info:
        mongo.app.command("createSearchIndex", "c", index=index)
    assert info.value.code == 1 and info.value.details["errmsg"] == message


def test_list_search_indexes_skips_ordinary_indexes(mongo, local):
    local.create_index("a")
    assert mongo.app.command("listSearchIndexes", "c")["cursor"]["firstBatch"] == []
    reply = mongo.app.command("aggregate", "c", pipeline=[{"$listSearchIndexes": {"name": "x"}}], cursor={})
    assert reply["cursor"]["firstBatch"] == [] and reply["cursor"]["id"] == 0
