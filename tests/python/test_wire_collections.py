"""Collection, database and storage-statistics commands over the wire, with PyMongo against a
server the test starts. Documents are written through the in-process client the server serves."""

import uuid

import bson
import pytest
from pymongo import MongoClient
from pymongo.errors import OperationFailure

import nimbat._nimbat_core as core


def local(server, db="app", coll="c"):
    return server.client.get_db(db).collection(coll)


def test_create_list_rename_and_drop(mongo):
    db = mongo.app
    db.create_collection("c")
    assert db.list_collection_names() == ["c"]
    db.c.rename("c2")
    assert db.list_collection_names() == ["c2"]
    db.c2.drop()
    assert db.list_collection_names() == []


@pytest.mark.parametrize("name", ["n\x00m", "a/b", " padded"])
def test_create_refuses_the_names_every_other_command_refuses(mongo, name):
    with pytest.raises(OperationFailure) as created:
        mongo.app.command({"create": name})
    with pytest.raises(OperationFailure) as inserted:
        mongo.app.command({"insert": name, "documents": [{"a": 1}]})
    assert created.value.details["errmsg"] == inserted.value.details["errmsg"]
    assert mongo.app.list_collection_names() == []


@pytest.mark.parametrize("options", [
    {"capped": True, "size": 4096, "max": 2},
    {"viewOn": "c", "pipeline": []},
    {"timeseries": {"timeField": "t"}},
    {"clusteredIndex": {"key": {"_id": 1}, "unique": True}},
    {"expireAfterSeconds": 60},
    {"collation": {"locale": "fr"}},
    {"encryptedFields": {"fields": []}},
], ids=lambda o: next(iter(o)))
def test_create_refuses_kinds_of_collection_it_does_not_keep(mongo, options):
    with pytest.raises(OperationFailure) as refused:
        mongo.app.command({"create": "special", **options})
    assert refused.value.code == 72
    assert mongo.app.list_collection_names() == []


def test_create_takes_a_plain_collection_however_it_is_spelled(mongo):
    mongo.app.command({"create": "plain", "capped": False, "comment": "x"})
    assert mongo.app.list_collection_names() == ["plain"]


def test_a_refused_namespace_with_a_nul_byte_leaves_top_working(mongo):
    with pytest.raises(OperationFailure):
        mongo.app.command({"insert": "c\x00x", "documents": [{"a": 1}]})
    mongo.app.c.insert_one({"a": 1})
    totals = mongo.admin.command("top")["totals"]
    assert "app.c" in totals and not any("\x00" in ns for ns in totals)


def test_list_collections_entries_filters_and_uuid(mongo, server):
    local(server, coll="x").insert_one({"a": 1})
    local(server, coll="y").insert_one({"a": 1})
    db = mongo.app
    entries = list(db.list_collections())
    assert [e["name"] for e in entries] == ["x", "y"]
    first = entries[0]
    assert list(first) == ["name", "type", "options", "info"]
    assert first["type"] == "collection" and first["options"] == {}
    assert first["info"]["readOnly"] is False
    expected = uuid.uuid5(uuid.NAMESPACE_DNS, "app.x").bytes
    assert first["info"]["uuid"] == bson.Binary(expected, 4)
    raw = db.command("listCollections", nameOnly=True)
    assert [list(e) for e in raw["cursor"]["firstBatch"]] == [["name", "type"], ["name", "type"]]
    assert raw["cursor"]["ns"] == "app.$cmd.listCollections" and raw["cursor"]["id"] == 0
    assert [e["name"] for e in db.list_collections(filter={"name": "y"})] == ["y"]
    assert list(db.list_collections(filter={"type": "view"})) == []
    # The filter is a query filter, operators included.
    assert [e["name"] for e in db.list_collections(filter={"name": {"$in": ["x"]}})] == ["x"]
    with MongoClient("127.0.0.1", server.port) as other:
        assert other.app.command("listCollections")["cursor"]["firstBatch"][0]["info"] == first["info"]


def test_list_collections_first_batch_and_registry_rest(mongo, server):
    for name in ("a", "b", "c"):
        local(server, coll=name).insert_one({})
    reply = mongo.app.command("listCollections", cursor={"batchSize": 2})
    assert len(reply["cursor"]["firstBatch"]) == 2 and reply["cursor"]["id"] != 0
    _, rest = server.services["cursor_registry"].get_more(reply["cursor"]["id"])
    assert [e["name"] for e in rest] == ["c"]
    reply = mongo.app.command("listCollections", cursor={"batchSize": -1})
    assert len(reply["cursor"]["firstBatch"]) == 3 and reply["cursor"]["id"] == 0


def dispatch(ctx, command):
    return core.rs_dispatch(ctx, {}, command, None, core.make_error, core.error_response, {}, None)


def test_create_and_coll_mod_set_the_validator_of_the_handle(tmp_path):
    client = core.TarnLocalClient(str(tmp_path))
    try:
        ctx = core.ConnectionContext(client, 1, ("127.0.0.1", 1), core.CursorRegistry())
        schema = {"bsonType": "object", "required": ["a"]}
        assert dispatch(ctx, {"create": "v", "validator": {"$jsonSchema": schema}, "$db": "app"})["ok"] == 1.0
        handle = ctx.get_collection("app", "v")
        assert handle.validator == schema
        assert dispatch(ctx, {"create": "v", "$db": "app"})["ok"] == 1.0  # exists: nothing changes
        assert handle.validator == schema
        dispatch(ctx, {"collMod": "v", "validator": {"required": ["b"]}, "$db": "app"})
        assert handle.validator == {"required": ["b"]}
        # "off" keeps the validator given in the same command, and applies it to nothing.
        dispatch(ctx, {"collMod": "v", "validator": schema, "validationLevel": "off", "$db": "app"})
        assert handle.validator == schema
        handle.insert_one({"x": 1})
        dispatch(ctx, {"collMod": "v", "validationLevel": "strict", "$db": "app"})
        with pytest.raises(core.ValidationError):
            handle.insert_one({"x": 2})
    finally:
        client.close()


def test_coll_mod_tolerates_unknown_indexes(mongo):
    db = mongo.app
    db.create_collection("v")
    assert db.command("collMod", "v", index={"name": "missing", "expireAfterSeconds": 5})["ok"] == 1.0
    assert db.command("collMod", "v", index=7)["ok"] == 1.0


def test_coll_mod_changes_an_index_expiry_found_by_key_pattern(mongo, server):
    coll = local(server)
    coll.insert_one({"a": 1, "b": 2})
    coll.create_index([("a", 1), ("b", 1)], {"expire_after_seconds": 100})
    mongo.app.command("collMod", "c", index={"keyPattern": {"b": 1, "a": 1}, "expireAfterSeconds": 7})
    info = mongo.app.c.index_information()
    assert info["a_1_b_1"]["expireAfterSeconds"] == 7 and info["a_1_b_1"]["key"] == [("a", 1), ("b", 1)]


def test_rename_errors(mongo, server):
    local(server, coll="b").insert_one({})
    local(server, coll="c").insert_one({})
    admin = mongo.admin
    cases = [
        ({"renameCollection": "app.b", "to": "nodot"}, 73, "invalid namespace for rename"),
        ({"renameCollection": "app.b", "to": "app.c"}, 48, "target collection c already exists"),
        ({"renameCollection": "app.missing", "to": "app.x"}, 26, "Source collection app.missing does not exist"),
        ({"renameCollection": "app.missing", "to": "app.c"}, 26, "Source collection app.missing does not exist"),
    ]
    for command, code, message in cases:
        with pytest.raises(OperationFailure) as info:
            admin.command(command)
        assert info.value.code == code and info.value.details["errmsg"] == message
    admin.command({"renameCollection": "app.b", "to": "app.c", "dropTarget": True})
    assert mongo.app.list_collection_names() == ["c"]


@pytest.mark.parametrize("name", ["r" * 121, "n\x00m", "a/b", " padded", "$x"])
def test_rename_refuses_the_names_create_refuses(mongo, server, name):
    local(server, coll="src").insert_one({"_id": 1})
    with pytest.raises(OperationFailure) as created:
        mongo.app.command({"create": name})
    for command in ({"renameCollection": "app.src", "to": "app." + name},
                    {"renameCollection": "app." + name, "to": "app.dst"}):
        with pytest.raises(OperationFailure) as renamed:
            mongo.admin.command(command)
        assert renamed.value.code == created.value.code
        assert renamed.value.details["errmsg"] == created.value.details["errmsg"]
    # Nothing moved: the data is still reachable by its name.
    assert mongo.app.list_collection_names() == ["src"]
    assert list(mongo.app.src.find()) == [{"_id": 1}]


def test_rename_keeps_dotted_collection_names(mongo, server):
    local(server, coll="b.c").insert_one({"k": 1})
    mongo.admin.command({"renameCollection": "app.b.c", "to": "app.d"})
    assert mongo.app.list_collection_names() == ["d"]
    assert local(server, coll="d").find({}, None)[0]["k"] == 1


def test_drop_counts_indexes_and_tolerates_a_missing_collection(mongo, server):
    coll = local(server)
    coll.insert_one({"a": 1, "b": 1})
    coll.create_index("a")
    coll.create_index("b")
    reply = mongo.app.command("drop", "c")
    assert list(reply)[:3] == ["ns", "nIndexesWas", "ok"]
    assert (reply["ns"], reply["nIndexesWas"], reply["ok"]) == ("app.c", 3, 1.0)
    reply = mongo.app.command("drop", "never")
    assert (reply["ns"], reply["nIndexesWas"], reply["ok"]) == ("app.never", 1, 1.0)
    assert "never" not in mongo.app.list_collection_names()


def test_a_drop_that_fails_is_reported(mongo, server):
    # A name the engine keeps for an index's rows is no collection: the drop fails, and says so.
    local(server).insert_one({"a": 1})
    local(server).create_index("a")
    reply = mongo.app.command("drop", "c.idx_a_1", check=False)
    assert reply["ok"] == 0 and "c.idx_a_1" in reply["errmsg"]
    assert mongo.app.c.find_one({"a": 1}, {"_id": 0}) == {"a": 1}


def test_drop_ends_change_streams_with_a_drop_and_an_invalidate(mongo, server):
    coll = local(server)
    coll.insert_one({"_id": 1})
    stream = coll.watch(None)
    mongo.app.c.drop()
    local(server).insert_one({"_id": 2})
    events = [stream.try_next() for _ in range(3)]
    assert [e and e["operationType"] for e in events] == ["drop", "invalidate", None]


def test_drop_database(mongo, server):
    local(server, coll="x").insert_one({})
    assert mongo.drop_database("app") is None
    assert mongo.app.list_collection_names() == []
    reply = mongo.empty.command("dropDatabase")
    assert (reply["dropped"], reply["ok"]) == ("empty", 1.0)


def test_drop_database_removes_exactly_its_own_collections(mongo):
    mongo.hr.salaries.insert_one({"_id": 1})
    mongo.app.salaries.insert_one({"_id": 2})
    mongo.app.users.insert_one({"_id": 3})
    mongo.app.users.create_index("name")
    mongo.app.create_collection("fresh")
    mongo.drop_database("never_used")
    assert sorted(mongo.app.list_collection_names()) == ["fresh", "salaries", "users"]
    mongo.drop_database("app")
    assert mongo.app.list_collection_names() == []
    assert mongo.hr.list_collection_names() == ["salaries"]
    assert list(mongo.hr.salaries.find()) == [{"_id": 1}]
    assert mongo.list_database_names() == ["hr"]
    # A collection made again under a dropped database starts empty, without the old indexes.
    mongo.app.users.insert_one({"_id": 4})
    assert [i["name"] for i in mongo.app.users.list_indexes()] == ["_id_"]


def test_namespaces_whose_names_join_alike_stay_apart(mongo):
    # "my_app".users and "my".app_users once shared one log table name.
    mongo.my_app.users.insert_one({"_id": 1})
    mongo.my.app_users.insert_one({"_id": 2})
    with mongo.my_app.users.watch() as stream:
        mongo.my.app_users.insert_one({"_id": 3})
        mongo.my_app.users.insert_one({"_id": 4})
        assert stream.next()["documentKey"] == {"_id": 4}
    mongo.drop_database("my")
    assert list(mongo.my_app.users.find()) == [{"_id": 1}, {"_id": 4}]
    assert mongo.list_database_names() == ["my_app"]


@pytest.mark.parametrize("command, code", [
    ({"create": None}, 1),
    ({"drop": 5}, 1),
    ({"renameCollection": 5}, 1),
    ({"collMod": "x" * 121}, 73),
    ({"collStats": "x" * 121}, 73),
    ({"listCollections": 1, "filter": {"name": "x"}, "nameOnly": 1}, None),
    ({"listCollections": 1, "filter": [1]}, 14),
])
def test_mistyped_fields(mongo, command, code):
    if code is None:
        assert mongo.app.command(command)["ok"] == 1.0
        return
    with pytest.raises(OperationFailure) as info:
        mongo.app.command(command)
    assert info.value.code == code


def test_list_databases_includes_databases_written_elsewhere(server):
    local(server, db="written_elsewhere", coll="x").insert_one({"a": 1})
    with MongoClient("127.0.0.1", server.port) as fresh:
        assert "written_elsewhere" in fresh.list_database_names()
        reply = fresh.admin.command("listDatabases")
        names = [d["name"] for d in reply["databases"]]
        assert names == sorted(names)
        entry = reply["databases"][names.index("written_elsewhere")]
        assert list(entry) == ["name", "sizeOnDisk", "empty"] and entry["sizeOnDisk"] > 0
        assert entry["empty"] is False and reply["totalSize"] >= entry["sizeOnDisk"]
        assert list(fresh.admin.command("listDatabases", nameOnly=True)) == \
            ["databases", "ok", "operationTime", "$clusterTime"]


def test_list_databases_on_an_empty_file_names_none(server):
    with MongoClient("127.0.0.1", server.port) as fresh:
        assert fresh.list_database_names() == []


def sized(n, i):
    """A document of exactly n bytes of BSON."""
    doc = {"_id": i, "s": ""}
    doc["s"] = "x" * (n - len(bson.encode(doc)))
    assert len(bson.encode(doc)) == n
    return doc


def test_db_stats_of_documents_of_30_40_and_50_bytes(mongo, server):
    coll = local(server)
    for i, n in enumerate((30, 40, 50)):
        coll.insert_one(sized(n, i))
    stats = mongo.app.command("dbStats")
    assert list(stats)[:10] == ["db", "collections", "objects", "avgObjSize", "dataSize", "storageSize",
                                "indexes", "indexSize", "scaleFactor", "ok"]
    assert (stats["db"], stats["collections"], stats["objects"], stats["dataSize"], stats["avgObjSize"],
            stats["storageSize"], stats["indexes"], stats["scaleFactor"]) == \
        ("app", 1, 3, 120, 40, 312, 1, 1)
    # The `_id` index holds the key of each document.
    assert stats["indexSize"] == mongo.app.command("collStats", "c")["totalIndexSize"] > 0
    scaled = mongo.app.command("dbStats", scale=8)
    assert (scaled["dataSize"], scaled["storageSize"], scaled["indexSize"], scaled["avgObjSize"],
            scaled["scaleFactor"]) == (15, 39, stats["indexSize"] // 8, 40, 8)


def test_db_stats_of_an_empty_database(mongo):
    stats = mongo.nothing.command("dbStats")
    assert (stats["collections"], stats["objects"], stats["avgObjSize"], stats["dataSize"]) == (0, 0, 0, 0)


def test_coll_stats_validate_and_compact(mongo, server):
    coll = local(server)
    coll.insert_one(sized(100, 1))
    coll.insert_one(sized(101, 2))
    coll.create_index("s")
    stats = mongo.app.command("collStats", "c")
    assert (stats["ns"], stats["count"], stats["size"], stats["avgObjSize"], stats["storageSize"],
            stats["nindexes"], stats["storageEngine"]) == ("app.c", 2, 201, 100, 329, 2, {"name": "tarn"})
    missing = mongo.app.command("collStats", "fresh")
    assert (missing["count"], missing["size"], missing["avgObjSize"]) == (0, 0, 0)
    assert "fresh" not in mongo.app.list_collection_names()
    valid = mongo.app.command("validate", "c")
    assert list(valid)[:7] == ["ns", "nrecords", "nIndexes", "valid", "errors", "warnings", "ok"]
    assert (valid["nrecords"], valid["nIndexes"], valid["valid"], valid["errors"]) == (2, 2, True, [])
    assert mongo.app.command("compact", "c")["bytesFreed"] == 0
    with pytest.raises(OperationFailure) as info:
        mongo.app.command({"collStats": 3})
    assert info.value.code == 1
