"""A request the server accepts is applied; what it would accept and not apply is refused with a
clear error naming it, and malformed filters, updates and hints are refused before they run,
whatever the data. Written as a table of requests and the refusal each must get, in the manner
of the drivers' unified test files, and run through PyMongo."""

import bson
import pytest
from bson import Int64, SON
from pymongo import CursorType, MongoClient, UpdateOne, WriteConcern
from pymongo.errors import BulkWriteError, OperationFailure
from pymongo.read_concern import ReadConcern

ITEMS = [{"_id": 1, "name": "a", "x": "ping"}, {"_id": 2, "name": "b", "x": "PING"},
         {"_id": 3, "name": "name", "x": "pong"}]
CASE_INSENSITIVE = {"locale": "en_US", "strength": 2}


def run_command(db, name, **fields):
    return db.command(SON([(name, "items")] + list(fields.items())))


def code_of(failure):
    """The code a refused request got: a batch's first write error's, else the command's."""
    if isinstance(failure, BulkWriteError):
        return failure.details["writeErrors"][0]["code"]
    return failure.code


# (id, request over the database `db` and its collection `c`, expected code, text the message names)
REFUSED = [
    # Options any command may carry.
    ("delete-let", lambda db, c: c.delete_many({"$expr": {"$eq": ["$name", "$$name"]}},
                                               let={"name": "name"}), 72, "let"),
    ("find-let", lambda db, c: list(c.find({}, let={"v": 1})), 72, "let"),
    ("aggregate-let", lambda db, c: list(c.aggregate([], let={"v": 1})), 72, "let"),
    ("find-collation", lambda db, c: list(c.find({"x": "PING"}, collation=CASE_INSENSITIVE)), 72,
     "collation"),
    ("aggregate-collation", lambda db, c: list(c.aggregate([], collation=CASE_INSENSITIVE)), 72,
     "collation"),
    ("count-collation", lambda db, c: c.count_documents({}, collation=CASE_INSENSITIVE), 72,
     "collation"),
    ("distinct-collation", lambda db, c: c.distinct("x", collation=CASE_INSENSITIVE), 72, "collation"),
    ("update-collation", lambda db, c: c.update_one({"x": "PING"}, {"$set": {"y": 1}},
                                                    collation=CASE_INSENSITIVE), 72, "collation"),
    ("delete-collation", lambda db, c: c.delete_one({"x": "PING"}, collation=CASE_INSENSITIVE), 72,
     "collation"),
    ("find-and-modify-collation",
     lambda db, c: c.find_one_and_update({"x": "PING"}, {"$set": {"y": 1}}, collation=CASE_INSENSITIVE),
     72, "collation"),
    ("bulk-write-collation",
     lambda db, c: c.bulk_write([UpdateOne({"x": "PING"}, {"$set": {"y": 1}}, collation=CASE_INSENSITIVE)]),
     72, "collation"),
    ("create-index-collation", lambda db, c: c.create_index("x", collation=CASE_INSENSITIVE), 72,
     "collation"),
    ("read-at-cluster-time",
     lambda db, c: run_command(db, "find", readConcern={"level": "snapshot",
                                                        "atClusterTime": db.client.admin.command("ping")["operationTime"]}),
     72, "atClusterTime"),
    ("read-concern-unknown-level", lambda db, c: run_command(db, "find", readConcern={"level": "unknown"}),
     72, "unknown"),
    ("write-concern-two", lambda db, c: c.with_options(write_concern=WriteConcern(w=2)).insert_one({}),
     72, "writeConcern"),
    ("write-concern-fifty", lambda db, c: c.with_options(write_concern=WriteConcern(w=50)).delete_many({}),
     72, "writeConcern"),
    ("write-concern-tag", lambda db, c: c.with_options(write_concern=WriteConcern(w="east")).insert_one({}),
     72, "writeConcern"),
    # What single commands would not do.
    ("update-sort", lambda db, c: c.update_one({}, {"$set": {"y": 1}}, sort={"_id": -1}), 72, "sort"),
    ("replace-sort", lambda db, c: c.replace_one({}, {"y": 1}, sort={"_id": -1}), 72, "sort"),
    ("database-aggregate-documents", lambda db, c: list(db.aggregate([{"$documents": [{"a": 1}]}])), 115,
     "database"),
    ("database-aggregate-bogus", lambda db, c: list(db.aggregate([{"$bogusStage": {}}])), 115, "database"),
    ("pipeline-update-project", lambda db, c: c.update_many({}, [{"$project": {"x": 1}}]), 72, "$project"),
    ("find-min-max", lambda db, c: list(c.find().hint([("_id", 1)]).min([("_id", 2)]).max([("_id", 3)])),
     72, "min"),
    ("projection-slice", lambda db, c: list(c.find({}, {"x": {"$slice": -2}})), 72, "$slice"),
    ("projection-elem-match", lambda db, c: list(c.find({}, {"x": {"$elemMatch": {"a": 1}}})), 72,
     "$elemMatch"),
    ("projection-meta", lambda db, c: list(c.find({}, {"s": {"$meta": "textScore"}})), 72, "$meta"),
    ("create-query-validator", lambda db, c: db.create_collection("v", validator={"qty": {"$gte": 0}}), 72,
     "validator"),
    ("coll-mod-query-validator",
     lambda db, c: db.command("collMod", "items", validator={"qty": {"$gte": 0}}), 72, "validator"),
    ("coll-mod-schema-beside-query",
     lambda db, c: db.command("collMod", "items", validator={"$jsonSchema": {}, "qty": {"$gte": 0}}), 72,
     "$jsonSchema"),
    ("coll-mod-unique-index",
     lambda db, c: (c.create_index("name"),
                    db.command("collMod", "items", index={"keyPattern": {"name": 1}, "unique": True})), 72,
     "unique"),
    # Filters, updates and hints checked before they run, whatever the data.
    ("find-unknown-operator", lambda db, c: list(db.empty.find({"x": {"$bad": 1}})), 2, "$bad"),
    ("count-unknown-operator", lambda db, c: db.empty.count_documents({"x": {"$bad": 1}}), 2, "$bad"),
    ("delete-unknown-operator", lambda db, c: db.empty.delete_many({"$or": [{"x": {"$bad": 1}}]}), 2,
     "$bad"),
    ("match-unknown-operator", lambda db, c: list(db.empty.aggregate([{"$match": {"x": {"$bad": 1}}}])), 2,
     "$bad"),
    ("update-unknown-modifier-matching-nothing", lambda db, c: c.update_many({"zz": 1}, {"$nope": 1}), 2,
     "$nope"),
    ("update-bad-operand-matching-nothing", lambda db, c: c.update_many({"zz": 1}, {"$inc": {"n": "x"}}),
     2, "$inc"),
    ("find-and-modify-unknown-modifier",
     lambda db, c: c.find_one_and_update({"zz": 1}, {"$nope": {"a": 1}}), 2, "$nope"),
    ("partial-filter-unknown-operator",
     lambda db, c: c.create_index("x", partialFilterExpression={"x": {"$asdasd": 3}}), 2, "$asdasd"),
    ("find-hint-no-index", lambda db, c: list(c.find().hint("zzz_1")), 2, "zzz_1"),
    ("count-hint-no-index", lambda db, c: c.count_documents({}, hint=[("zz", 1)]), 2, "hint"),
    ("update-hint-no-index", lambda db, c: c.update_one({}, {"$set": {"y": 1}}, hint="zzz_1"), 2, "hint"),
    ("validate-missing-collection", lambda db, c: db.validate_collection("missing"), 26, "missing"),
    ("compact-missing-collection", lambda db, c: db.command("compact", "missing"), 26, "missing"),
    # What a find would answer otherwise than asked: index keys, record ids, a tailing cursor.
    ("find-return-key", lambda db, c: run_command(db, "find", returnKey=True), 72, "returnKey"),
    ("find-show-record-id", lambda db, c: run_command(db, "find", showRecordId=True), 72, "showRecordId"),
    ("find-tailable", lambda db, c: list(c.find(cursor_type=CursorType.TAILABLE)), 72, "tailable"),
    ("find-tailable-await", lambda db, c: list(c.find(cursor_type=CursorType.TAILABLE_AWAIT)), 72, "tailable"),
    # Index definitions the server would not build as asked.
    ("create-index-unknown-option", lambda db, c: c.create_index("x", foo=1), 72, "foo"),
    ("create-index-hidden", lambda db, c: c.create_index("x", hidden=True), 72, "hidden"),
    ("create-index-unknown-kind", lambda db, c: c.create_index([("x", "bogus")]), 67, "bogus"),
    ("create-index-hashed", lambda db, c: c.create_index([("x", "hashed")]), 67, "hashed"),
    ("create-index-commit-quorum",
     lambda db, c: db.command("createIndexes", "items", indexes=[{"key": {"x": 1}, "name": "x_1"}], commitQuorum=2),
     72, "commitQuorum"),
    ("create-index-commit-quorum-tag",
     lambda db, c: db.command("createIndexes", "items", indexes=[{"key": {"x": 1}, "name": "x_1"}],
                              commitQuorum="east"), 72, "commitQuorum"),
    # A value the stages would answer as null.
    ("aggregate-text-score",
     lambda db, c: list(c.aggregate([{"$match": {"$text": {"$search": "ping"}}},
                                     {"$project": {"s": {"$meta": "textScore"}}}])), 72, "textScore"),
    ("aggregate-sort-by-text-score",
     lambda db, c: list(c.aggregate([{"$sort": {"s": {"$meta": "textScore"}}}])), 72, "textScore"),
    # explain checks the command it explains as the command would be checked.
    ("explain-collation",
     lambda db, c: db.command("explain", {"find": "items", "filter": {}, "collation": CASE_INSENSITIVE}), 72,
     "collation"),
    ("explain-let", lambda db, c: db.command("explain", {"find": "items", "filter": {}, "let": {"v": 1}}), 72,
     "let"),
    ("explain-aggregate-let",
     lambda db, c: db.command("explain", {"aggregate": "items", "pipeline": [], "cursor": {}, "let": {"v": 1}}),
     72, "let"),
    ("explain-bad-filter", lambda db, c: db.command("explain", {"find": "items", "filter": {"x": {"$bad": 1}}}),
     2, "$bad"),
    ("explain-bad-stage-expression",
     lambda db, c: db.command("explain", {"aggregate": "items", "pipeline": [{"$project": {"x": {"$bogus": 1}}}],
                                          "cursor": {}}), 2, "$bogus"),
    # sort in an update statement fails the whole command, as a server that does not take the field
    # answers.
    ("update-sort-command",
     lambda db, c: db.command("update", "items", updates=[{"q": {"_id": 9}, "u": {"$set": {"y": 1}}},
                                                          {"q": {}, "u": {"$set": {"y": 1}}, "sort": {"_id": -1}}]),
     72, "sort"),
    ("bulk-write-sort-command",
     lambda db, c: db.client.admin.command(SON([("bulkWrite", 1), ("ops", [
         {"update": 0, "filter": {}, "updateMods": {"$set": {"y": 1}}, "sort": {"_id": -1}}]),
         ("nsInfo", [{"ns": "test.items"}])])), 72, "sort"),
]


@pytest.fixture
def db(mongo):
    mongo.test.items.insert_many(ITEMS)
    return mongo.test


@pytest.mark.parametrize("request_, code, named", [pytest.param(*case[1:], id=case[0]) for case in REFUSED])
def test_refused_before_anything_changes(db, request_, code, named):
    with pytest.raises(OperationFailure) as refused:
        request_(db, db.items)
    assert code_of(refused.value) == code, refused.value.details
    assert named in str(refused.value)
    assert list(db.items.find().sort("_id", 1)) == ITEMS


# (id, request, what it gives): the forms next to the refused ones that are applied.
ACCEPTED = [
    ("simple-collation", lambda db, c: [d["_id"] for d in c.find({"x": "PING"}, collation={"locale": "simple"})],
     [2]),
    ("empty-let", lambda db, c: c.delete_many({"_id": 3}, let={}).deleted_count, 1),
    ("majority", lambda db, c: c.with_options(write_concern=WriteConcern(w="majority")).insert_one(
        {"_id": 9}).inserted_id, 9),
    ("w-one", lambda db, c: c.with_options(write_concern=WriteConcern(w=1)).delete_one({"_id": 1}).deleted_count,
     1),
    ("read-concern-levels", lambda db, c: [c.with_options(read_concern=ReadConcern(level)).count_documents({})
                                           for level in ("local", "majority", "available")],
     [3, 3, 3]),
    ("hint-existing-index", lambda db, c: (c.create_index("name"),
                                           [d["_id"] for d in c.find({"name": "b"}).hint("name_1")])[1], [2]),
    ("hint-id", lambda db, c: c.count_documents({}, hint=[("_id", 1)]), 3),
    ("id-only-projection", lambda db, c: c.find_one({"_id": 2}, {"_id": 1}), {"_id": 2}),
    ("id-only-projection-find-and-modify",
     lambda db, c: c.find_one_and_update({"_id": 2}, {"$set": {"y": 1}}, projection={"_id": True}), {"_id": 2}),
    ("pipeline-update-set", lambda db, c: (c.update_many({}, [{"$set": {"y": 1}}]).modified_count,
                                           c.count_documents({"y": 1})), (3, 3)),
    ("list-collections-regex", lambda db, c: (db.create_collection("alpha"), db.create_collection("beta"),
                                              db.list_collection_names(filter={"name": {"$regex": "^al"}}))[2],
     ["alpha"]),
    ("list-databases-filter", lambda db, c: [d["name"] for d in db.client.list_databases(filter={"name": "test"})],
     ["test"]),
]


@pytest.mark.parametrize("request_, expected", [pytest.param(*case[1:], id=case[0]) for case in ACCEPTED])
def test_accepted_forms_are_applied(db, request_, expected):
    assert request_(db, db.items) == expected


def test_a_refused_let_deletes_nothing_where_reading_the_field_would_delete_all(db):
    # The variable would have selected one document; $$name read as a field selects all three.
    with pytest.raises(OperationFailure):
        db.items.delete_many({"$expr": {"$eq": ["$name", "$$name"]}}, let={"name": "name"})
    assert db.items.count_documents({}) == 3


@pytest.mark.parametrize("command, batch, refused", [
    ("update", "updates", {"q": {"zz": 1}, "u": {"$nope": 1}}),
    ("update", "updates", {"q": {"zz": {"$bad": 1}}, "u": {"$set": {"y": 1}}}),
    ("delete", "deletes", {"q": {"zz": {"$bad": 1}}, "limit": 0}),
])
def test_a_refused_statement_is_its_write_error_whatever_the_data(db, command, batch, refused):
    fine = {"q": {"_id": 9}, "u": {"$set": {"y": 1}}} if command == "update" else {"q": {"_id": 9}, "limit": 0}
    reply = db.command(command, "items", **{batch: [refused, fine]}, ordered=False)
    assert [(e["index"], e["code"]) for e in reply["writeErrors"]] == [(0, 2)]
    assert list(db.items.find().sort("_id", 1)) == ITEMS


def test_aggregate_batch_size_zero_answers_an_empty_first_batch_and_a_live_cursor(db):
    reply = db.command("aggregate", "items", pipeline=[{"$sort": {"_id": 1}}], cursor={"batchSize": 0})
    assert reply["cursor"]["firstBatch"] == [] and reply["cursor"]["id"] != 0
    more = db.command("getMore", reply["cursor"]["id"], collection="items")
    assert [d["_id"] for d in more["cursor"]["nextBatch"]] == [1, 2, 3]
    batches = list(db.items.aggregate_raw_batches([{"$match": {}}], batchSize=0))
    assert sum(len(bson.decode_all(b)) for b in batches) == 3


def test_list_databases_filter_selects_by_the_matcher(db):
    db.client.other.things.insert_one({})
    names = {d["name"] for d in db.client.list_databases(filter={"name": {"$in": ["other", "nope"]}})}
    assert names == {"other"}
    with pytest.raises(OperationFailure) as refused:
        db.client.list_databases(filter={"name": {"$bad": 1}})
    assert refused.value.code == 2


# (id, request over a collection, expected code): what fails at the first document that reaches
# it fails before anything runs, on a missing, an empty and a full collection alike.
WHATEVER_THE_DATA = [
    ("filter-operator", lambda c: list(c.find({"x": {"$bad": 1}})), 2),
    ("expr-operator", lambda c: list(c.find({"$expr": {"$bogus": [1]}})), 2),
    ("expr-in-a-branch", lambda c: list(c.find({"$expr": {"$cond": [False, {"$bogus": 1}, True]}})), 2),
    ("count-expr-operator", lambda c: c.count_documents({"$expr": {"$bogus": [1]}}), 2),
    ("projection-operator", lambda c: list(c.find({}, {"x": {"$bogus": 1}})), 2),
    ("pipeline-update-operator", lambda c: c.update_many({}, [{"$set": {"x": {"$bogus": 1}}}]), 2),
    ("project-operator", lambda c: list(c.aggregate([{"$project": {"x": {"$bogus": 1}}}])), 2),
    ("add-fields-operator", lambda c: list(c.aggregate([{"$addFields": {"x": {"$bogus": 1}}}])), 2),
    ("group-accumulator", lambda c: list(c.aggregate([{"$group": {"_id": None, "x": {"$bogus": 1}}}])), 2),
    ("group-key-operator", lambda c: list(c.aggregate([{"$group": {"_id": {"$bogus": 1}}}])), 2),
    ("match-expr-operator", lambda c: list(c.aggregate([{"$match": {"$expr": {"$bogus": 1}}}])), 2),
    ("facet-operator", lambda c: list(c.aggregate([{"$facet": {"a": [{"$project": {"x": {"$bogus": 1}}}]}}])), 2),
    ("meta-keyword", lambda c: list(c.aggregate([{"$project": {"x": {"$meta": "nothing"}}}])), 2),
]


@pytest.mark.parametrize("request_, code", [pytest.param(*case[1:], id=case[0]) for case in WHATEVER_THE_DATA])
def test_a_malformed_request_fails_alike_on_missing_empty_and_full_collections(db, request_, code):
    db.create_collection("empty")
    codes = []
    for coll in (db.missing, db.empty, db.items):
        with pytest.raises(OperationFailure) as refused:
            request_(coll)
        codes.append(code_of(refused.value))
    assert codes == [code] * 3
    assert list(db.items.find().sort("_id", 1)) == ITEMS
    assert "missing" not in db.list_collection_names()


def test_update_statements_with_a_sort_fail_the_command_before_any_runs(db):
    reply = db.command("update", "items", check=False, ordered=False, updates=[
        {"q": {"_id": 1}, "u": {"$set": {"y": 1}}}, {"q": {}, "u": {"$set": {"y": 2}}, "sort": {"_id": -1}}])
    assert (reply["ok"], reply["code"], "writeErrors" in reply) == (0, 72, False)
    assert db.items.count_documents({"y": {"$exists": True}}) == 0


def test_bulk_write_refuses_an_update_whose_hint_names_no_index(db):
    reply = db.client.admin.command(SON([("bulkWrite", 1), ("ops", [
        {"update": 0, "filter": {"_id": 1}, "updateMods": {"$set": {"y": 1}}, "hint": "zzz_1"},
        {"update": 0, "filter": {"_id": 2}, "updateMods": {"$set": {"y": 1}}, "hint": "_id_"}]),
        ("nsInfo", [{"ns": "test.items"}]), ("ordered", False)]))
    assert [(e["index"], e["code"]) for e in reply["writeErrors"]] == [(0, 2)]
    assert [d["_id"] for d in db.items.find({"y": 1})] == [2]


@pytest.mark.parametrize("first, second, code", [
    ({"keys": "k"}, {"keys": "k", "unique": True}, 85),                         # same name, other options
    ({"keys": "k"}, {"keys": "k", "name": "other"}, 85),                        # same pattern, other name
    ({"keys": "k", "name": "idx"}, {"keys": "j", "name": "idx"}, 86),           # same name, other pattern
    ({"keys": "k", "expireAfterSeconds": 5}, {"keys": "k", "expireAfterSeconds": 6}, 85),
])
def test_create_index_conflicting_with_an_existing_one_is_refused(db, first, second, code):
    db.items.create_index(**first)
    with pytest.raises(OperationFailure) as refused:
        db.items.create_index(**second)
    assert refused.value.code == code
    assert db.items.create_index(**first)  # the same definition again is answered as built
    db.items.insert_many([{"k": 1}, {"k": 1}])  # and the existing index stays as it was


@pytest.mark.parametrize("index, code", [
    ("zzz_1", 27), ({"zzz": 1}, 27), (["name_1", "zzz_1"], 27), ("_id_", 72), ({"_id": 1}, 72)])
def test_drop_index_of_a_missing_or_the_id_index_is_refused(db, index, code):
    db.items.create_index("name")
    with pytest.raises(OperationFailure) as refused:
        db.command("dropIndexes", "items", index=index)
    assert refused.value.code == code
    assert sorted(db.items.index_information()) == ["_id_", "name_1"]


@pytest.mark.parametrize("write", [
    lambda c: c.update_one({"_id": 1}, {"$set": {"name": 5}}),
    lambda c: c.update_one({"_id": 1}, {"$unset": {"name": ""}}),
    lambda c: c.update_many({}, {"$set": {"name": 5}}),
    lambda c: c.find_one_and_update({"_id": 1}, {"$set": {"name": 5}}),
    lambda c: c.update_one({"_id": 7}, {"$set": {"name": 5}}, upsert=True),
    lambda c: c.replace_one({"_id": 1}, {"name": 5}),
    lambda c: c.update_one({"_id": 1}, [{"$set": {"name": 5}}]),
    lambda c: c.bulk_write([UpdateOne({"_id": 1}, {"$set": {"name": 5}})]),
], ids=["set", "unset", "update-many", "find-and-modify", "upsert", "replace", "pipeline", "bulk-write"])
def test_a_schema_validator_checks_every_new_version(mongo, write):
    db = mongo.test
    db.create_collection("people", validator={"$jsonSchema": {"bsonType": "object", "required": ["name"],
                                                             "properties": {"name": {"bsonType": "string"}}}})
    db.people.insert_one({"_id": 1, "name": "ann"})
    with pytest.raises(OperationFailure) as refused:
        write(db.people)
    assert code_of(refused.value) == 121
    assert list(db.people.find()) == [{"_id": 1, "name": "ann"}]
    # Kept with the collection: another client is held to it too.
    with MongoClient("127.0.0.1", mongo.address[1], serverSelectionTimeoutMS=60000) as other:
        with pytest.raises(OperationFailure) as refused:
            other.test.people.update_one({"_id": 1}, {"$set": {"name": 1}})
        assert refused.value.code == 121


def test_duplicate_key_errors_carry_the_key_pattern_and_value(db):
    db.items.create_index("name", unique=True)
    with pytest.raises(BulkWriteError) as refused:
        db.items.insert_many([{"_id": 5, "name": "z"}, {"_id": 6, "name": "a"}])
    error = refused.value.details["writeErrors"][0]
    assert (error["code"], error["keyPattern"], error["keyValue"]) == (11000, {"name": 1}, {"name": "a"})
    with pytest.raises(OperationFailure) as refused:
        db.items.insert_one({"_id": 1})
    assert (refused.value.details["keyPattern"], refused.value.details["keyValue"]) == ({"_id": 1}, {"_id": 1})


@pytest.mark.parametrize("write", [
    lambda c: c.update_one({"_id": 2}, {"$set": {"name": "a"}}),
    lambda c: c.update_many({"_id": {"$gte": 2}}, {"$set": {"name": "a"}}),
    lambda c: c.find_one_and_update({"_id": 2}, {"$set": {"name": "a"}}),
    lambda c: c.find_one_and_replace({"_id": 2}, {"name": "a"}),
    lambda c: c.bulk_write([UpdateOne({"_id": 2}, {"$set": {"name": "a"}})]),
], ids=["set", "set-many", "find-and-modify-update", "find-and-modify-replace", "bulk-write"])
def test_a_duplicate_key_made_by_a_change_names_the_index_and_the_values(db, write):
    db.items.create_index([("name", 1), ("zz", -1)], unique=True)
    with pytest.raises(OperationFailure) as refused:
        write(db.items)
    details = refused.value.details
    if isinstance(refused.value, BulkWriteError):
        details = details["writeErrors"][0]
    assert (details["code"], details["keyPattern"], details["keyValue"]) == \
        (11000, {"name": 1, "zz": -1}, {"name": "a", "zz": None})
    assert list(db.items.find().sort("_id", 1)) == ITEMS


def test_stored_int64_keeps_its_width_in_every_reply(mongo):
    coll = mongo.test.longs
    coll.insert_many([{"_id": Int64(i), "small": Int64(5), "plain": 5} for i in (1, 2)])

    def widths(doc):
        return {k: type(v).__name__ for k, v in doc.items()}

    expected = {"_id": "Int64", "small": "Int64", "plain": "int"}
    replies = {
        "find": coll.find_one(),
        "sorted-find": next(coll.find().sort("small", 1)),
        "get-more": list(coll.find().sort("_id", 1).batch_size(1))[1],
        "aggregate": next(coll.aggregate([{"$match": {}}])),
        "find-and-modify": coll.find_one_and_update({"_id": 1}, {"$set": {"t": 1}}, projection={"t": 0}),
    }
    assert {name: widths(doc) for name, doc in replies.items()} == {name: expected for name in replies}
    assert [type(v) for v in coll.distinct("small")] == [Int64]
    # A read-modify-write keeps the stored type.
    doc = coll.find_one({"_id": 2})
    coll.replace_one({"_id": doc["_id"]}, doc)
    assert coll.count_documents({"small": {"$type": "long"}}) == 2
    # Counts and sums the server computes are Int32 where they fit; a sum of Int64 values stays one.
    total = next(coll.aggregate([{"$group": {"_id": None, "n": {"$sum": 1}, "s": {"$sum": "$plain"},
                                             "l": {"$sum": "$small"}}}]))
    assert {k: type(v) for k, v in total.items() if k != "_id"} == {"n": int, "s": int, "l": Int64}


def test_bulk_write_counts_twice_as_a_command(mongo):
    before = mongo.admin.command("serverStatus")["opcounters"]["command"]
    mongo.admin.command("bulkWrite", 1, ops=[{"insert": 0, "document": {"_id": 1}}], nsInfo=[{"ns": "test.b"}])
    after = mongo.admin.command("serverStatus")["opcounters"]["command"]
    # bulkWrite twice and the first serverStatus once.
    assert after - before == 3
