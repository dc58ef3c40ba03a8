"""Collection validators through PyMongo: stored with the collection (a restart keeps them, and
listCollections shows them with their level and action), carried by renames and gone with drops,
held by every connection and by the in-process handles of the server's client, applied to the
documents $out and $merge write, set aside by bypassDocumentValidation on every write command that
takes it, and their levels applied or refused."""

import pytest
from pymongo import MongoClient
from pymongo.errors import OperationFailure

import nimbat._nimbat_core as core
from wire_harness import ServerProcess, running_server

SCHEMA = {"bsonType": "object", "required": ["a"], "properties": {"a": {"bsonType": "int"}}}


def listed_options(db, name):
    (entry,) = db.list_collections(filter={"name": name})
    return entry["options"]


def refused(code, call, *args, **kwargs):
    with pytest.raises(OperationFailure) as info:
        call(*args, **kwargs)
    assert info.value.code == code, info.value.details
    return info.value.details


def stored(coll):
    return list(coll.find({}, {"_id": 0}).sort("_id", 1))


def test_a_validator_with_its_level_and_action_lasts_across_a_restart(tmp_path):
    listed = {"validator": {"$jsonSchema": SCHEMA}, "validationLevel": "moderate",
              "validationAction": "error"}
    with ServerProcess(tmp_path) as server:
        with MongoClient("127.0.0.1", server.port) as client:
            client.app.create_collection("v", validator={"$jsonSchema": SCHEMA}, validationLevel="moderate")
            assert listed_options(client.app, "v") == listed
        server.restart()
        with MongoClient("127.0.0.1", server.port) as client:
            assert listed_options(client.app, "v") == listed
            refused(121, client.app.v.insert_one, {"a": "text"})
            client.app.v.insert_one({"a": 1})
            assert stored(client.app.v) == [{"a": 1}]


def test_a_validator_set_on_one_connection_holds_every_connection_and_in_process_handle(mongo, server):
    mongo.app.create_collection("v")
    before = server.client.get_db("app").collection("v")  # a handle made before the validator
    mongo.app.command("collMod", "v", validator={"$jsonSchema": SCHEMA})
    with MongoClient("127.0.0.1", server.port) as other:
        refused(121, other.app.v.insert_one, {"a": "text"})
    for handle in (before, server.client.get_db("app").collection("v")):
        assert handle.validator == SCHEMA
        with pytest.raises(core.ValidationError):
            handle.insert_one({"a": "text"})
    assert stored(mongo.app.v) == []


@pytest.mark.parametrize("target", ["app.w", "other.w"])
def test_a_renamed_collection_takes_its_validator_and_leaves_none_behind(mongo, target):
    mongo.app.create_collection("v", validator={"$jsonSchema": SCHEMA})
    mongo.admin.command("renameCollection", "app.v", to=target)
    db_name, name = target.split(".")
    assert listed_options(mongo[db_name], name)["validator"] == {"$jsonSchema": SCHEMA}
    refused(121, mongo[db_name][name].insert_one, {"a": "text"})
    # A collection made later under the old name starts without one.
    mongo.app.v.insert_one({"a": "text"})
    assert listed_options(mongo.app, "v") == {}


@pytest.mark.parametrize("drop", [
    lambda mongo: mongo.app.drop_collection("v"),
    lambda mongo: mongo.drop_database("app"),
], ids=["drop", "dropDatabase"])
def test_a_dropped_collection_takes_its_validator_along(mongo, server, drop):
    mongo.app.create_collection("v", validator={"$jsonSchema": SCHEMA})
    handle = server.client.get_db("app").collection("v")
    assert handle.validator == SCHEMA
    drop(mongo)
    assert handle.validator is None
    mongo.app.v.insert_one({"a": "text"})
    handle.insert_one({"a": "more text"})
    assert listed_options(mongo.app, "v") == {}


# --- $out and $merge ---------------------------------------------------------------------------------------

# Each with the results it writes into "v", which holds {_id: 1, a: 0} and {_id: 2, a: 0}: one of
# them breaks the validator, as a new document or as what it makes of a stored one.
WRITE_STAGES = {
    "out": ({"$out": "v"}, [{"_id": 1, "a": 1}, {"_id": 3, "b": 3}]),
    "merge-insert": ({"$merge": {"into": "v"}}, [{"_id": 3, "a": 3}, {"_id": 4, "b": 4}]),
    "merge-replace": ({"$merge": {"into": {"db": "app", "coll": "v"}, "whenMatched": "replace"}},
                      [{"_id": 1, "a": 1}, {"_id": 2, "b": 2}]),
    "merge-fields": ({"$merge": {"into": "v", "whenMatched": "merge"}}, [{"_id": 2, "a": "text"}]),
}


@pytest.mark.parametrize("stage,results", WRITE_STAGES.values(), ids=WRITE_STAGES.keys())
def test_out_and_merge_hold_their_documents_to_the_target_validator(mongo, stage, results):
    mongo.app.create_collection("v", validator={"$jsonSchema": SCHEMA})
    mongo.app.v.insert_many([{"_id": 1, "a": 0}, {"_id": 2, "a": 0}])
    mongo.app.src.insert_many(results)
    refused(121, lambda: list(mongo.app.src.aggregate([stage])))
    assert stored(mongo.app.v) == [{"a": 0}, {"a": 0}]
    list(mongo.app.src.aggregate([stage], bypassDocumentValidation=True))
    written = {doc["_id"]: doc for doc in mongo.app.v.find()}
    for result in results:
        assert {k: written[result["_id"]][k] for k in result} == result


# --- bypassDocumentValidation --------------------------------------------------------------------------------

WRITES = {
    "insert": lambda db, bypass: db.command("insert", "v", documents=[{"_id": 3, "a": "x"}], **bypass),
    "update": lambda db, bypass: db.command("update", "v", updates=[{"q": {"_id": 1}, "u": {"$set": {"a": "x"}}}],
                                            **bypass),
    "replace": lambda db, bypass: db.command("update", "v", updates=[{"q": {"_id": 1}, "u": {"a": "x"}}], **bypass),
    "upsert": lambda db, bypass: db.command("update", "v", updates=[{"q": {"_id": 3}, "u": {"$set": {"a": "x"}},
                                                                     "upsert": True}], **bypass),
    "findAndModify": lambda db, bypass: db.command("findAndModify", "v", query={"_id": 1},
                                                   update={"$set": {"a": "x"}}, **bypass),
    "findAndModify-replace": lambda db, bypass: db.command("findAndModify", "v", query={"_id": 1},
                                                           update={"a": "x"}, **bypass),
    "pipeline-update": lambda db, bypass: db.command("update", "v", updates=[
        {"q": {"_id": 1}, "u": [{"$set": {"a": "x"}}]}], **bypass),
    "bulkWrite": lambda db, bypass: db.client.admin.command(
        {"bulkWrite": 1, "ops": [{"insert": 0, "document": {"_id": 3, "a": "x"}}], "nsInfo": [{"ns": "app.v"}],
         **bypass}),
}


def write_errors(reply):
    return [e["code"] for e in reply.get("writeErrors", [])] + ([reply["code"]] if "code" in reply else [])


@pytest.mark.parametrize("write", WRITES.values(), ids=WRITES.keys())
def test_bypass_document_validation_lets_each_write_past_the_validator(mongo, write):
    mongo.app.create_collection("v", validator={"$jsonSchema": SCHEMA})
    mongo.app.v.insert_one({"_id": 1, "a": 1})
    try:
        refusal = write(mongo.app, {})
    except OperationFailure as failure:
        refusal = failure.details
    assert 121 in write_errors(refusal), refusal
    assert stored(mongo.app.v) == [{"a": 1}]
    reply = write(mongo.app, {"bypassDocumentValidation": True})
    assert write_errors(reply) == [], reply
    assert "x" in [doc.get("a") for doc in stored(mongo.app.v)]


def test_bypass_document_validation_must_be_a_bool(mongo):
    mongo.app.create_collection("v", validator={"$jsonSchema": SCHEMA})
    refused(14, mongo.app.command, "insert", "v", documents=[{"a": "x"}], bypassDocumentValidation="yes")
    assert stored(mongo.app.v) == []


# --- levels and actions ------------------------------------------------------------------------------------------

def test_level_off_keeps_the_validator_and_applies_it_to_nothing(mongo):
    mongo.app.create_collection("v", validator={"$jsonSchema": SCHEMA}, validationLevel="off")
    mongo.app.v.insert_one({"_id": 1, "a": "text"})
    assert listed_options(mongo.app, "v")["validationLevel"] == "off"
    mongo.app.command("collMod", "v", validationLevel="strict")
    refused(121, mongo.app.v.insert_one, {"a": "text"})


def test_level_moderate_spares_only_updates_of_documents_that_broke_the_validator_already(mongo):
    mongo.app.create_collection("v", validator={"$jsonSchema": SCHEMA}, validationLevel="moderate")
    mongo.app.v.insert_many([{"_id": 1, "a": "old"}, {"_id": 2, "a": 2}], bypass_document_validation=True)
    mongo.app.v.update_one({"_id": 1}, {"$set": {"b": 1}})
    mongo.app.v.replace_one({"_id": 1}, {"a": "still"})
    refused(121, mongo.app.v.update_one, {"_id": 2}, {"$set": {"a": "text"}})
    refused(121, mongo.app.v.insert_one, {"a": "text"})
    assert stored(mongo.app.v) == [{"a": "still"}, {"a": 2}]


@pytest.mark.parametrize("options,code", [
    ({"validationAction": "warn"}, 72),
    ({"validationAction": "errorAndLog"}, 72),
    ({"validationAction": "bogus"}, 2),
    ({"validationLevel": "bogus"}, 2),
    ({"validationLevel": 1}, 14),
    ({"validationAction": True}, 14),
])
@pytest.mark.parametrize("command", ["create", "collMod"])
def test_levels_and_actions_that_would_not_be_applied_are_refused(mongo, command, options, code):
    if command == "collMod":
        mongo.app.create_collection("v", validator={"$jsonSchema": SCHEMA})
    refused(code, mongo.app.command, command, "v", **options)
    expected = {} if command == "create" else {"validator": {"$jsonSchema": SCHEMA}, "validationLevel": "strict",
                                              "validationAction": "error"}
    names = mongo.app.list_collection_names()
    assert (listed_options(mongo.app, "v") if names else {}) == expected


def test_coll_mod_of_a_collection_that_is_not_there_stores_nothing(mongo):
    refused(26, mongo.app.command, "collMod", "v", validator={"$jsonSchema": SCHEMA})
    mongo.app.v.insert_one({"a": "text"})
    assert listed_options(mongo.app, "v") == {}


# --- who may bypass ----------------------------------------------------------------------------------------------

def test_only_an_administrator_of_the_database_may_bypass_its_validators(tmp_path):
    import nimbat._ffi_manifest as manifest

    saved = dict(manifest._USER_STORE)
    try:
        users = [("admin", "root", "root"), ("app", "writer", "readWrite"), ("app", "owner", "dbOwner")]
        with running_server(tmp_path) as plain, MongoClient("127.0.0.1", plain.port) as c:
            for db, user, role in users:
                c[db].command("createUser", user, pwd=user + "pw", roles=[{"role": role, "db": db}])
            c.app.create_collection("v", validator={"$jsonSchema": SCHEMA})
        manifest._USER_STORE.clear()
        with running_server(tmp_path, auth_required=True) as secured:
            for db, user, role in users:
                with MongoClient("127.0.0.1", secured.port, username=user, password=user + "pw",
                                 authSource=db) as c:
                    write = lambda: c.app.command("insert", "v", documents=[{"a": user}],  # noqa: E731
                                                  bypassDocumentValidation=True)
                    if role == "readWrite":
                        refused(13, write)
                    else:
                        assert write()["n"] == 1
            with MongoClient("127.0.0.1", secured.port, username="root", password="rootpw") as c:
                assert sorted(d["a"] for d in stored(c.app.v)) == ["owner", "root"]
    finally:
        manifest._USER_STORE.clear()
        manifest._USER_STORE.update(saved)
