"""The data commands over the wire: insert, update, delete, find, getMore, killCursors, count,
distinct, estimatedDocumentCount, findAndModify, bulkWrite, getLastError and dataSize, through
PyMongo and raw messages against a server on a loopback port, and through rs_dispatch."""

import bson
import pytest
from bson import ObjectId as BsonObjectId
from pymongo import ReturnDocument
from pymongo.errors import BulkWriteError, OperationFailure, WriteError

import nimbat._nimbat_core as core
from wire_harness import RawConnection

MIB = 1 << 20


@pytest.fixture
def raw(server):
    with RawConnection(server.port) as conn:
        yield conn


def run(conn, doc):
    return conn.command(doc).doc


# --- cursors ----------------------------------------------------------------------------------------

def test_find_streams_in_batches_and_counts_opcounters(mongo, raw):
    mongo.app.c.insert_many([{"i": i} for i in range(250)])
    assert len(list(mongo.app.c.find())) == 250

    before = core.get_opcounters()
    first = run(raw, {"find": "c", "$db": "app"})
    cursor_id = first["cursor"]["id"]
    assert len(first["cursor"]["firstBatch"]) == 101 and cursor_id != 0
    assert first["cursor"]["ns"] == "app.c"
    sizes = []
    for _ in range(2):
        more = run(raw, {"getMore": cursor_id, "collection": "c", "$db": "app", "batchSize": 101})
        sizes.append(len(more["cursor"]["nextBatch"]))
    assert sizes == [101, 48] and more["cursor"]["id"] == 0
    after = core.get_opcounters()
    assert after["query"] - before["query"] == 1 and after["getmore"] - before["getmore"] == 2

    # The exhausted cursor is gone.
    gone = run(raw, {"getMore": cursor_id, "collection": "c", "$db": "app"})
    assert (gone["ok"], gone["code"], gone["errmsg"]) == (0, 43, f"cursor id {cursor_id} not found")


def test_cursor_id_is_int64_and_a_killed_cursor_is_gone(mongo, raw):
    mongo.app.c.insert_many([{"i": i} for i in range(5)])
    reply = raw.command({"find": "c", "batchSize": 2, "$db": "app"})
    cursor_id = reply.doc["cursor"]["id"]
    assert b"\x12id\x00" in reply.raw  # the id travels as a BSON Int64
    killed = run(raw, {"killCursors": "c", "cursors": [cursor_id, 99], "$db": "app"})
    assert killed["cursorsKilled"] == [cursor_id] and killed["cursorsNotFound"] == [99]
    assert killed["cursorsAlive"] == [] and killed["cursorsUnknown"] == []
    assert run(raw, {"getMore": cursor_id, "collection": "c", "$db": "app"})["code"] == 43


# Each opens a cursor on app.c (or on a command namespace of app) holding more than its first batch.
CURSOR_OPENERS = {
    "find": {"find": "c", "batchSize": 1},
    "aggregate": {"aggregate": "c", "pipeline": [{"$match": {}}], "cursor": {"batchSize": 1}},
    "listCollections": {"listCollections": 1, "cursor": {"batchSize": 1}},
    "listIndexes": {"listIndexes": "c", "cursor": {"batchSize": 1}},
}


@pytest.mark.parametrize("opener", CURSOR_OPENERS)
def test_a_cursor_is_continued_only_under_its_own_namespace(mongo, raw, opener):
    mongo.app.c.insert_many([{"i": i} for i in range(3)])
    mongo.app.c.create_index("i")
    mongo.app.d.insert_one({})
    cursor = run(raw, {**CURSOR_OPENERS[opener], "$db": "app"})["cursor"]
    db, coll = cursor["ns"].split(".", 1)  # as drivers send it back
    for asked_db, asked_coll in (("other", "zzz"), ("other", coll), (db, "zzz")):
        refused = run(raw, {"getMore": cursor["id"], "collection": asked_coll, "$db": asked_db})
        assert (refused["code"], refused["codeName"], refused["errmsg"]) == (
            13, "Unauthorized", f"Requested getMore on namespace '{asked_db}.{asked_coll}', but cursor "
                                f"belongs to a different namespace {cursor['ns']}")
    more = run(raw, {"getMore": cursor["id"], "collection": coll, "$db": db, "batchSize": 1})
    assert more["cursor"]["ns"] == cursor["ns"] and len(more["cursor"]["nextBatch"]) == 1


@pytest.mark.parametrize("options, expected", [
    ({"sort": {"n": -1}, "skip": 1, "limit": 2}, [8, 7]),
    ({"limit": -5, "batchSize": 2}, list(range(5))),
    ({"skip": 3, "limit": 2}, [3, 4]),
    ({"filter": None}, list(range(10))),
    ({"filter": {"n": {"$gte": 7}}}, [7, 8, 9]),
    ({"singleBatch": True, "batchSize": 2}, list(range(10))),
    ({"batchSize": 0}, []),
])
def test_find_options(mongo, raw, options, expected):
    mongo.app.c.insert_many([{"n": n} for n in range(10)])
    reply = run(raw, {"find": "c", "$db": "app", **options})
    assert [d["n"] for d in reply["cursor"]["firstBatch"]] == expected
    if options.get("singleBatch") or options.get("limit", 0) < 0:
        assert reply["cursor"]["id"] == 0
    if options.get("batchSize") == 0:
        assert reply["cursor"]["id"] != 0


def test_find_projection_sort_order_and_outbound_ids(mongo):
    coll = mongo.app.c
    coll.insert_many([{"n": 2, "x": 1}, {"n": 10, "x": 1}, {"n": 9, "x": 1}])
    assert [d["n"] for d in coll.find(sort=[("n", 1)])] == [2, 9, 10]
    assert all(set(d) == {"_id", "n"} for d in coll.find({}, {"n": 1}))
    assert all(isinstance(d["_id"], BsonObjectId) for d in coll.find())
    # A text that looks like an ObjectId is a String the driver sent, and comes back as one.
    hex_id = "0123456789abcdef01234567"
    coll.insert_one({"_id": hex_id, "n": 0})
    assert coll.find_one({"n": 0})["_id"] == hex_id


def test_replies_stop_at_16_mib(mongo, raw):
    blob = "x" * (MIB - 100)
    mongo.app.big.insert_many([{"i": i, "blob": blob} for i in range(40)])
    assert len(list(mongo.app.big.find())) == 40
    for options in ({}, {"sort": {"i": 1}}, {"singleBatch": True}):
        reply = raw.command({"find": "big", "$db": "app", "batchSize": 1000, **options})
        assert reply.length <= 16 * MIB + 16 * 1024
        batch = reply.doc["cursor"]["firstBatch"]
        assert 0 < len(batch) < 40
    seen = 0
    reply = raw.command({"find": "big", "$db": "app", "batchSize": 1000})
    cursor = reply.doc["cursor"]
    seen += len(cursor["firstBatch"])
    while cursor["id"]:
        reply = raw.command({"getMore": cursor["id"], "collection": "big", "$db": "app", "batchSize": 1000})
        assert reply.length <= 16 * MIB + 16 * 1024
        cursor = reply.doc["cursor"]
        seen += len(cursor["nextBatch"])
    assert seen == 40


# --- writes -----------------------------------------------------------------------------------------

@pytest.mark.parametrize("ordered, inserted", [(True, 1), (False, 2)])
def test_duplicate_key_write_error_and_get_last_error(mongo, ordered, inserted):
    coll = mongo.app.c
    coll.insert_one({"_id": 2})
    with pytest.raises(BulkWriteError) as info:
        coll.insert_many([{"_id": 1}, {"_id": 2}, {"_id": 3}], ordered=ordered)
    details = info.value.details
    assert details["nInserted"] == inserted
    (error,) = details["writeErrors"]
    assert (error["index"], error["code"]) == (1, 11000)
    assert sorted(d["_id"] for d in coll.find()) == sorted({1, 2, 3} if not ordered else {1, 2})
    last = mongo.app.command("getLastError")
    assert last["n"] == inserted and last["err"] == error["errmsg"]
    assert last["writeErrors"][0]["code"] == 11000 and "connectionId" in last


def test_get_last_error_on_a_fresh_connection(raw):
    reply = run(raw, {"getLastError": 1, "$db": "admin"})
    assert {k: reply[k] for k in ("ok", "err", "n")} == {"ok": 1.0, "err": None, "n": 0}
    assert "connectionId" not in reply and "nModified" not in reply


def test_update_upserts_replaces_and_counts(mongo):
    coll = mongo.app.c
    result = coll.update_one({"x": 5}, {"$set": {"y": 1}}, upsert=True)
    assert isinstance(result.upserted_id, BsonObjectId)
    assert coll.find_one({"_id": result.upserted_id}) == {"_id": result.upserted_id, "x": 5, "y": 1}
    for _ in range(2):
        coll.replace_one({"_id": 7}, {"a": 1}, upsert=True)
    assert list(coll.find({"_id": 7})) == [{"_id": 7, "a": 1}]
    assert coll.update_one({"_id": 8}, {"$inc": {"c": 1}}, upsert=True).upserted_id == 8
    assert coll.find_one({"_id": 8}) == {"_id": 8, "c": 1}

    coll.insert_many([{"g": 1, "v": v} for v in (1, 1, 1, 2, 2)])
    result = coll.update_many({"g": 1}, {"$set": {"v": 1}})
    assert (result.matched_count, result.modified_count) == (5, 2)
    # A replacement counts as modified even when nothing changes.
    assert coll.replace_one({"_id": 7}, {"a": 1}).modified_count == 1


def test_upsert_document_takes_only_field_equalities(mongo):
    coll = mongo.app.c
    coll.update_one({"$and": [{"q": 1}], "a.b": 2, "r": {"$gt": 1}}, {"$set": {"s": 3}}, upsert=True)
    (doc,) = coll.find({}, {"_id": 0})
    assert doc == {"a": {"b": 2}, "s": 3}


@pytest.mark.parametrize("update", [{"$set": {"s": 3}}, [{"$set": {"s": 3}}]], ids=["operators", "pipeline"])
def test_upsert_refuses_an_equality_inside_another(mongo, update):
    coll = mongo.app.c
    for query, paths in (({"a": 1, "a.b": 2}, "'a' and 'a.b'"), ({"a.b": 1, "a.b.c": 2}, "'a.b' and 'a.b.c'")):
        with pytest.raises(OperationFailure, match=f"cannot infer query fields to set, both paths {paths} are matched"):
            coll.update_one(query, update, upsert=True)
    # A document value is an operator document: refused as the matcher would fail on it.
    with pytest.raises(OperationFailure, match="Unknown operator: c") as refused:
        coll.update_one({"a.b.c": 1, "a.b": {"c": 1}}, update, upsert=True)
    assert refused.value.code == 2
    assert coll.estimated_document_count() == 0


# (the fields of the filter, update): the upserted document, or the refusal, is what the same
# update makes of a stored document holding those fields.
UPSERT_UPDATES = [
    ({"k": 1, "n": 1}, {"$inc": {"n": 1}, "$set": {"n": 5}}),
    ({"k": 1, "t": [1, 2]}, {"$push": {"t": {"$each": [3], "$position": -1}}}),
    ({"k": 1, "s": "a"}, {"$min": {"s": 1}}),
    ({"k": bson.Int64(1)}, {"$mul": {"k": 2}}),
    ({"k": 1, "t": [1, 2, 3]}, {"$pop": {"t": 0}}),
]


def outcome(write, read):
    try:
        write()
    except OperationFailure as failure:
        return failure.details["errmsg"].split("Update error: ")[-1]
    return read()


@pytest.mark.parametrize("fields, update", UPSERT_UPDATES)
def test_an_upsert_applies_the_operators_as_to_a_stored_document(mongo, fields, update):
    stored, upserted = mongo.app.stored, mongo.app.upserted
    stored.insert_one({"_id": 1, **fields})
    matched = outcome(lambda: stored.update_one({"_id": 1}, update), lambda: stored.find_one({}, {"_id": 0}))
    inserted = outcome(lambda: upserted.update_one(fields, update, upsert=True),
                       lambda: upserted.find_one({}, {"_id": 0}))
    assert inserted == matched
    if isinstance(matched, dict):
        kinds = {name: upserted.count_documents({name: {"$type": "long"}}) for name in fields}
        assert kinds == {name: stored.count_documents({name: {"$type": "long"}}) for name in fields}


def test_an_upsert_sets_on_insert_only_and_stores_dates(mongo):
    coll = mongo.app.c
    update = {"$set": {"s": 1}, "$setOnInsert": {"created": 1}, "$currentDate": {"d": True}}
    assert coll.update_one({"k": 1}, update, upsert=True).upserted_id is not None
    found = coll.find_one_and_update({"k": 2}, update, upsert=True, return_document=ReturnDocument.AFTER)
    assert {name: found[name] for name in ("k", "s", "created")} == {"k": 2, "s": 1, "created": 1}
    coll.update_many({}, {"$set": {"s": 2}, "$setOnInsert": {"created": 2}})
    assert [(d["k"], d["s"], d["created"]) for d in coll.find().sort("k", 1)] == [(1, 2, 1), (2, 2, 1)]
    assert coll.count_documents({"d": {"$type": "date"}}) == 2


# (filter, update or replacement): each would insert under an _id the filter does not select;
# True and False equal 1 and 0 in Python, and an Int64 is another kind than the filter's Int32.
PINNED_ID_CHANGES = [
    ({"_id": 1}, {"$set": {"_id": 2}}),
    ({"_id": 1}, {"$set": {"_id": True}}),
    ({"_id": 0}, {"$set": {"_id": False}}),
    ({"_id": 1}, {"$set": {"_id": bson.Int64(1)}}),
    ({"_id": 1}, {"_id": True, "x": 1}),
]


@pytest.mark.parametrize("query, update", PINNED_ID_CHANGES)
def test_upsert_may_not_change_a_pinned_id(mongo, query, update):
    coll = mongo.app.c
    replacement = "$set" not in update
    upserts = ((coll.replace_one, coll.find_one_and_replace) if replacement
               else (coll.update_one, coll.find_one_and_update))
    for upsert in upserts:
        with pytest.raises(OperationFailure, match="would modify the immutable field '_id'"):
            upsert(query, update, upsert=True)
    assert coll.estimated_document_count() == 0


def test_delete_one_and_limits(mongo, raw):
    coll = mongo.app.c
    coll.insert_many([{"k": 1}, {"k": 1}, {"k": 1}])
    assert coll.delete_one({"k": 1}).deleted_count == 1
    assert coll.estimated_document_count() == 2
    coll.insert_many([{"k": 2} for _ in range(4)])
    for limit, removed in ((1.0, 1), (1, 1), (0, 2)):
        reply = run(raw, {"delete": "c", "deletes": [{"q": {"k": 2}, "limit": limit}], "$db": "app"})
        assert reply["n"] == removed


def test_statement_errors_carry_index_and_code(raw):
    reply = run(raw, {"delete": "c", "ordered": False, "$db": "app",
                      "deletes": [{"q": "text", "limit": 0}, {"q": {}, "limit": 0}]})
    assert reply["n"] == 0 and reply["writeErrors"][0]["index"] == 0 and reply["writeErrors"][0]["code"] == 1
    reply = run(raw, {"update": "c", "$db": "app", "updates": [{"q": {}, "u": {"$bogus": {"a": 1}}, "upsert": True},
                                                               {"q": {}, "u": {"$set": {"a": 1}}, "upsert": True}]})
    assert reply["n"] == 0 and [(e["index"], e["code"]) for e in reply["writeErrors"]] == [(0, 2)]
    missing = run(raw, {"insert": 5, "$db": "app", "documents": [{}]})
    assert missing["ok"] == 0


def test_a_failing_multi_update_writes_nothing(mongo, raw):
    coll = mongo.app.c
    coll.insert_many([{"_id": i, "v": 1} for i in range(3)] + [{"_id": 3, "v": "text"}])
    reply = run(raw, {"update": "c", "$db": "app", "updates": [{"q": {}, "u": {"$inc": {"v": 1}}, "multi": True}]})
    assert reply["writeErrors"][0]["index"] == 0
    assert sorted(d["v"] for d in coll.find({"_id": {"$lt": 3}})) == [1, 1, 1]


# A pipeline that gives the document _id 2 the unique u of _id 0: the multi update fails on its third.
COLLIDING_PIPELINE = [{"$set": {"a": 1, "u": {"$cond": [{"$eq": ["$_id", 2]}, 0, "$u"]}}}]
PIPELINE_UPDATES = {
    "update": ({"update": "c", "$db": "app", "updates": [{"q": {}, "u": COLLIDING_PIPELINE, "multi": True}]},
               "n", "nModified"),
    "bulkWrite": ({"bulkWrite": 1, "$db": "admin", "nsInfo": [{"ns": "app.c"}],
                   "ops": [{"update": 0, "filter": {}, "updateMods": COLLIDING_PIPELINE, "multi": True}]},
                  "nMatched", "nModified"),
}


@pytest.mark.parametrize("command", PIPELINE_UPDATES)
def test_a_pipeline_multi_update_failing_part_way_counts_what_it_rewrote(mongo, raw, command):
    request, matched_key, modified_key = PIPELINE_UPDATES[command]
    coll = mongo.app.c
    coll.create_index("u", unique=True)
    coll.insert_many([{"_id": i, "u": i, "a": 0} for i in range(5)])
    reply = run(raw, request)
    assert [e["code"] for e in reply["writeErrors"]] == [11000]
    assert sorted(d["_id"] for d in coll.find({"a": 1})) == [0, 1]  # documents are rewritten one by one
    assert (reply[matched_key], reply[modified_key]) == (2, 2)


def test_batch_limits_and_document_sequences(client):
    ctx = core.ConnectionContext(client, 1, ("127.0.0.1", 1), core.CursorRegistry())
    reply = dispatch(ctx, {"insert": "c", "documents": [{}] * 100001, "$db": "app"})
    assert (reply["code"], reply["errmsg"]) == (70, "batch size 100001 exceeds limit 100000")
    reply = dispatch(ctx, {"insert": "c", "documents": [{"_id": "body"}], "$db": "app"},
                     sequences={"documents": [{"_id": "sequence"}]})
    assert (reply["code"], reply["errmsg"]) == (
        2, "field 'documents' is given both in the body and as a document sequence")
    reply = dispatch(ctx, {"insert": "c", "$db": "app"}, sequences={"documents": [{"_id": "sequence"}]})
    assert reply["n"] == 1
    assert [d["_id"] for d in client.get_db("app").collection("c").find({})] == ["sequence"]


# --- counts, distinct, findAndModify ----------------------------------------------------------------

def test_count_distinct_and_estimated_count(mongo):
    coll = mongo.app.c
    coll.insert_many([{"a": 1}, {"a": 1}, {"a": [1, 2]}, {}, {"a": 3, "x": 1}, {"a": None}])
    assert coll.distinct("a") == [1, [1, 2], 3, None]  # a missing field has no value
    assert coll.distinct("a", {"x": 1}) == [3]
    assert coll.estimated_document_count() == 6
    assert mongo.app.command("count", "c", query={"a": 1})["n"] == 2


def test_find_one_and_modify_through_pymongo(mongo):
    coll = mongo.app.c
    coll.insert_many([{"_id": 1, "x": 1, "c": 0}, {"_id": 2, "x": 1, "c": 0}])
    after = coll.find_one_and_update({"x": 1}, {"$inc": {"c": 1}}, sort=[("_id", -1)],
                                     return_document=ReturnDocument.AFTER)
    assert after == {"_id": 2, "x": 1, "c": 1}
    before = coll.find_one_and_update({"_id": 1}, {"$inc": {"c": 5}})
    assert before["c"] == 0 and coll.find_one({"_id": 1})["c"] == 5
    assert coll.find_one_and_delete({"x": 1}, sort=[("_id", -1)])["_id"] == 2
    replaced = coll.find_one_and_replace({"_id": 1}, {"r": 1}, projection={"r": 1, "_id": 0},
                                         return_document=ReturnDocument.AFTER)
    assert replaced == {"r": 1}


def test_find_and_modify_raw_replies(raw):
    upsert = {"findAndModify": "c", "query": {"x": 5}, "update": {"$set": {"y": 2}}, "upsert": True, "$db": "app"}
    reply = run(raw, {**upsert, "new": True})
    assert reply["value"]["x"] == 5 and reply["value"]["y"] == 2 and isinstance(reply["value"]["_id"], BsonObjectId)
    assert reply["lastErrorObject"] == {"n": 1, "updatedExisting": False}
    # Without `new` the inserted document is not returned, but it was inserted.
    reply = run(raw, {**upsert, "query": {"x": 6}})
    assert reply["value"] is None and reply["lastErrorObject"] == {"n": 1, "updatedExisting": False}
    # A stored document updated under upsert true is an existing one.
    reply = run(raw, {**upsert, "new": True})
    assert reply["lastErrorObject"] == {"n": 1, "updatedExisting": True}
    reply = run(raw, {"findAndModify": "c", "query": {"x": 99}, "update": {"$set": {"y": 1}}, "$db": "app"})
    assert reply["value"] is None and reply["lastErrorObject"] == {"n": 0, "updatedExisting": False}
    refused = run(raw, {"findAndModify": "c", "query": {}, "$db": "app"})
    assert (refused["code"], refused["errmsg"]) == (72, "findAndModify requires 'remove' or 'update'")


# --- bulkWrite --------------------------------------------------------------------------------------

def test_bulk_write_namespaces_and_counters(raw, server):
    reply = run(raw, {"bulkWrite": 1, "$db": "admin", "nsInfo": [{"ns": "db1.c1"}, {"ns": "c2"}], "ops": [
        {"insert": 0, "document": {"x": 1}},
        {"insert": 1, "document": {"x": 1}},
        {"insert": 0, "document": {"x": 1}},
        {"foo": 1},
        {"delete": 0, "filter": {"x": 1}},
        {"update": 1, "filter": {"y": 1}, "updateMods": {"$set": {"z": 1}}, "upsert": True},
        {"update": 1, "filter": {"x": 1}, "updateMods": {"$set": {"z": 2}}, "multi": True},
    ]})
    assert (reply["nInserted"], reply["nDeleted"], reply["nUpserted"], reply["nMatched"],
            reply["nModified"]) == (3, 1, 1, 1, 1)
    db1 = server.client.get_db("db1").collection("c1")
    assert db1.count_documents({}) == 1  # one of two: a delete without multi removes one
    last = run(raw, {"getLastError": 1, "$db": "admin"})
    assert last["n"] == 3 + 1 + 1 and last["nModified"] == 1


@pytest.mark.parametrize("index", [1, 5, -1])
def test_bulk_write_naming_no_entry_of_ns_info_is_refused_before_anything_is_written(raw, server, index):
    reply = run(raw, {"bulkWrite": 1, "$db": "admin", "nsInfo": [{"ns": "db2.c"}], "ops": [
        {"insert": 0, "document": {"_id": 1}}, {"insert": index, "document": {"_id": 2}}]})
    assert (reply["ok"], reply["code"], reply["codeName"]) == (0.0, 2, "BadValue")
    assert reply["errmsg"] == f"BulkWrite ops entry 1 names nsInfo entry {index}, but nsInfo has 1"
    for db, coll in (("db2", "c"), ("admin", "unknown")):
        assert server.client.get_db(db).collection(coll).count_documents({}) == 0


def test_bulk_write_ordered_stops_at_duplicate(raw):
    reply = run(raw, {"bulkWrite": 1, "$db": "admin", "nsInfo": [{"ns": "app.c"}], "ops": [
        {"insert": 0, "document": {"_id": 1}}, {"insert": 0, "document": {"_id": 1}},
        {"insert": 0, "document": {"_id": 2}}]})
    assert reply["nInserted"] == 1
    assert [(e["index"], e["code"]) for e in reply["writeErrors"]] == [(1, 11000)]
    empty = run(raw, {"bulkWrite": 1, "$db": "admin"})
    assert empty["nInserted"] == 0 and "writeErrors" not in empty


def test_bulk_write_takes_its_operations_from_a_document_sequence(mongo):
    # PyMongo, like other drivers, sends `ops` as a document sequence, not in the body.
    reply = mongo.admin.command({"bulkWrite": 1, "nsInfo": [{"ns": "app.seq"}], "ops": [
        {"insert": 0, "document": {"_id": 1}}, {"insert": 0, "document": {"_id": 2}}]})
    assert reply["nInserted"] == 2
    assert sorted(d["_id"] for d in mongo.app.seq.find()) == [1, 2]


# --- dataSize ---------------------------------------------------------------------------------------

def test_data_size(mongo, raw):
    mongo.db1.coll.insert_many([{"_id": x, "x": x} for x in range(30)])
    doc_size = len(bson.encode({"_id": 1, "x": 1}))
    whole = run(raw, {"dataSize": "db1.coll", "$db": "admin"})
    assert (whole["size"], whole["numObjects"], whole["estimate"]) == (30 * doc_size, 30, False)
    assert run(raw, {"dataSize": "coll", "$db": "db1"})["numObjects"] == 30
    ranged = run(raw, {"dataSize": "db1.coll", "keyPattern": {"x": 1}, "min": {"x": 10}, "max": {"x": 20}})
    assert ranged["numObjects"] == 10 and ranged["size"] == 10 * doc_size
    for ns in ("", "db1."):
        refused = run(raw, {"dataSize": ns, "$db": "admin"})
        assert (refused["code"], refused["errmsg"]) == (73, "dataSize requires a valid namespace")


# --- without a network: change-stream cursors, transactions ------------------------------------------

def dispatch(ctx, command, sequences=None):
    return core.rs_dispatch(ctx, {}, command, sequences, core.make_error, core.error_response, {
        "DuplicateKeyError": core.DuplicateKeyError, "ValidationError": core.ValidationError}, None)


class Stream:
    def __init__(self, events):
        self.events = list(events)

    def try_next(self):
        return self.events.pop(0) if self.events else None


def test_get_more_serves_a_change_stream_cursor(client):
    registry = core.CursorRegistry()
    ctx = core.ConnectionContext(client, 1, ("127.0.0.1", 1), registry)
    cursor_id = registry.create_change_stream("app.c", Stream([{"e": 1}, {"e": 2}]))
    reply = dispatch(ctx, {"getMore": cursor_id, "collection": "c", "maxTimeMS": 0, "$db": "app"})
    assert reply["cursor"]["nextBatch"] == [{"e": 1}, {"e": 2}] and reply["cursor"]["id"] == cursor_id
    reply = dispatch(ctx, {"getMore": cursor_id, "collection": "c", "maxTimeMS": 0, "$db": "app"})
    assert reply["cursor"]["nextBatch"] == [] and reply["cursor"]["id"] == cursor_id


def test_reads_inside_a_wire_transaction_see_its_writes(client):
    ctx = core.ConnectionContext(client, 1, ("127.0.0.1", 1), core.CursorRegistry())
    dispatch(ctx, {"insert": "c", "documents": [{"_id": 1, "a": 1}], "$db": "app"})
    session = {"lsid": {"id": bson.Binary(b"\x07" * 16, 4)}, "txnNumber": bson.Int64(1),
               "autocommit": False}
    try:
        dispatch(ctx, {"insert": "c", "documents": [{"_id": 2, "a": 2}], "$db": "app",
                       "startTransaction": True, **session})
        found = dispatch(ctx, {"find": "c", "$db": "app", **session})["cursor"]["firstBatch"]
        assert [d["_id"] for d in found] == [1, 2]
        assert dispatch(ctx, {"distinct": "c", "key": "a", "$db": "app", **session})["values"] == [1, 2]
        assert dispatch(ctx, {"count": "c", "$db": "app", **session})["n"] == 2
    finally:
        assert dispatch(ctx, {"abortTransaction": 1, "$db": "admin", **session})["ok"] == 1.0
    assert dispatch(ctx, {"count": "c", "$db": "app"})["n"] == 1


def test_documents_nested_as_deep_as_storage_allows_come_back_over_the_wire(mongo, server):
    def nest(levels):
        x = {}
        for _ in range(levels):
            x = {"a": x}
        return x

    coll = mongo.app.deep
    coll.insert_one({"_id": "wire", "x": nest(150)})
    # Deeper than the wire's own command decoding takes, but what the in-process client stores.
    server.client.get_db("app").collection("deep").insert_one({"_id": "local", "x": nest(190)})
    coll.insert_many([{"_id": i} for i in range(5)])
    assert sorted(map(str, coll.distinct("_id"))) == ["0", "1", "2", "3", "4", "local", "wire"]
    found = {d["_id"]: d for d in coll.find(batch_size=2)}
    assert found["wire"] == {"_id": "wire", "x": nest(150)}
    assert found["local"] == {"_id": "local", "x": nest(190)}
    assert coll.find_one_and_update({"_id": "wire"}, {"$set": {"n": 1}})["x"] == nest(150)
    assert list(coll.aggregate([{"$match": {"_id": "local"}}]))[0]["x"] == nest(190)


def test_null_id_is_kept_and_dollar_fields_inside_id_are_refused(mongo):
    mongo.app.items.replace_one({"name": "nobody"}, {"_id": None, "v": 1}, upsert=True)
    assert mongo.app.items.find_one({"_id": None}) == {"_id": None, "v": 1}
    for doc in ({"_id": {"$a": 1}}, {"_id": {"k": [{"$b": 1}]}}):
        with pytest.raises(OperationFailure) as refused:
            mongo.app.items.insert_one(doc)
        assert "'$'-prefixed fields" in str(refused.value)
    assert mongo.app.items.count_documents({}) == 1
