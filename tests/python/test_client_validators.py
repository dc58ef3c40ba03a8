"""Collection validators in process: stored with the collection when given (the `validator`
attribute or create_collection), held by every handle of the client and by later opens of the
file, carried by renames and gone with drops, applied with their level, and a damaged stored row
reported on the writes it concerns."""

import gc

import pytest

import nimbat._nimbat_core as core

SCHEMA = {"bsonType": "object", "required": ["a"], "properties": {"a": {"bsonType": "int"}}}


def opened(tmp_path, work):
    """Runs work(client) on a client of the file, then closes it and lets go of every handle work
    made, so that the file can be opened again."""
    client = core.TarnLocalClient(str(tmp_path))
    try:
        work(client)
    finally:
        client.close()
        gc.collect()


def by_attribute(db):
    db.collection("v").validator = {"$jsonSchema": SCHEMA}


def by_create(db):
    db.create_collection("v", validator={"$jsonSchema": SCHEMA})


@pytest.mark.parametrize("give", [by_attribute, by_create], ids=["attribute", "create_collection"])
def test_a_validator_is_stored_with_its_collection(tmp_path, give):
    def first(client):
        give(client.get_db("app"))
        # Every handle of the client holds it, also one of another TarnLocalDB object.
        other = client.get_db("app").collection("v")
        assert other.validator == SCHEMA
        with pytest.raises(core.ValidationError):
            other.insert_one({"a": "text"})

    def again(client):
        coll = client.get_db("app").collection("v")
        assert coll.validator == SCHEMA
        with pytest.raises(core.ValidationError):
            coll.insert_one({"a": "text"})
        coll.insert_one({"a": 1})
        assert coll.count_documents({}) == 1

    opened(tmp_path, first)
    opened(tmp_path, again)


def test_a_validator_follows_its_collection_through_renames_and_drops(tmp_path):
    def first(client):
        db = client.get_db("app")
        db.create_collection("v", validator=SCHEMA)
        db.rename_collection("v", "w", False)
        assert db.collection("w").validator == SCHEMA
        assert db.collection("v").validator is None
        db.collection("v").insert_one({"a": "text"})  # a new collection, without one

    def again(client):
        db = client.get_db("app")
        with pytest.raises(core.ValidationError):
            db.collection("w").insert_one({"a": "text"})
        db.drop_collection("w")
        db.collection("w").insert_one({"a": "text"})
        db.create_collection("x", validator=SCHEMA)
        client.drop_database("app")
        db.collection("x").insert_one({"a": "text"})
        assert (db.collection("w").validator, db.collection("x").validator) == (None, None)

    opened(tmp_path, first)
    opened(tmp_path, again)


def test_level_moderate_spares_updates_of_documents_that_broke_the_validator_already(client):
    db = client.get_db("app")
    db.collection("v").insert_many([{"_id": 1, "a": "old"}, {"_id": 2, "a": 2}])
    coll = db.create_collection("v", validator=SCHEMA, validationLevel="moderate")
    coll.update_one({"_id": 1}, {"$set": {"b": 1}})
    coll.find_one_and_replace({"_id": 1}, {"a": "still"})
    for write in (lambda: coll.update_one({"_id": 2}, {"$set": {"a": "text"}}),
                  lambda: coll.find_one_and_replace({"_id": 2}, {"a": "text"}),
                  lambda: coll.insert_one({"a": "text"})):
        with pytest.raises(core.ValidationError):
            write()
    assert coll.find({}) == [{"_id": 1, "a": "still"}, {"_id": 2, "a": 2}]
    db.create_collection("v", validationLevel="off")
    coll.insert_one({"_id": 3, "a": "text"})
    assert coll.validator == SCHEMA


@pytest.mark.parametrize("options,error", [
    ({"validationLevel": "sideways"}, ValueError),
    ({"validationLevel": 1}, TypeError),
    ({"validationAction": "warn"}, ValueError),
    ({"validationAction": "bogus"}, ValueError),
])
def test_create_collection_refuses_levels_and_actions_it_would_not_apply(client, options, error):
    db = client.get_db("app")
    with pytest.raises(error, match="^validation(Level|Action) "):
        db.create_collection("v", validator=SCHEMA, **options)
    assert db.list_collection_names() == []


def test_the_validator_is_not_changed_inside_a_transaction(client):
    coll = client.get_db("app").collection("v")
    coll.insert_one({"a": 1})
    client.wire_txn_begin()
    try:
        with pytest.raises(RuntimeError, match="not supported during multi-document transaction"):
            coll.validator = SCHEMA
    finally:
        client.wire_txn_abort()
    assert coll.validator is None


def test_a_damaged_stored_validator_fails_the_writes_of_its_collection_until_replaced(tmp_path):
    def damage(client):
        client.get_db("app").create_collection("v", validator=SCHEMA)
        client.sync_kv_put("table:__db.app.v.options_metadata", "collection", "not a document")

    def again(client):
        db = client.get_db("app")
        with pytest.raises(RuntimeError, match="Failed to deserialize collection options"):
            db.collection("v").insert_one({"a": 1})
        db.collection("other").insert_one({"a": "text"})
        db.collection("v").validator = SCHEMA
        db.collection("v").insert_one({"a": 1})
        with pytest.raises(core.ValidationError):
            db.collection("v").insert_one({"a": "text"})

    opened(tmp_path, damage)
    opened(tmp_path, again)
