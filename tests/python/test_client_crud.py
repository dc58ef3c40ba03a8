"""TarnLocalCollection writes: insert, update, delete and the find-and-modify methods."""

import pytest

import nimbat._nimbat_core as core


@pytest.fixture
def coll(client):
    return client.get_db("app").collection("items")


def test_insert_returns_object_id_found_by_its_hex_text(coll):
    doc = {"name": "ann"}
    oid = coll.insert_one(doc)["inserted_id"]
    assert isinstance(oid, core.ObjectId)
    assert "_id" not in doc  # the caller's dict is left alone
    assert coll.find_one({"_id": str(oid)}) == {"name": "ann", "_id": oid}
    # A single value is not converted: the hex text is a string there.
    assert coll.get_by_id(str(oid)) is None
    assert coll.get_by_id(oid)["name"] == "ann"


def test_duplicate_id_is_refused_and_the_original_kept(coll):
    coll.insert_one({"_id": 7, "v": "original"})
    with pytest.raises(core.DuplicateKeyError) as err:
        coll.insert_one({"_id": 7, "v": "impostor"})
    assert err.value.args == ("E11000 duplicate key error: Duplicate key for index '_id_' on fields: _id",)
    assert coll.find({}) == [{"_id": 7, "v": "original"}]
    # A stored id in a batch, the same id twice in one batch, or the hex text of a stored
    # ObjectId is a duplicate too.
    for batch in ([{"_id": 30}, {"_id": 7, "v": "impostor"}],
                  [{"_id": 8}, {"_id": 8, "v": "again"}],
                  [{"_id": 8}, {"_id": 20}, {"_id": 9}, {"_id": 8}],  # behind the batch's last id
                  [{"_id": "b"}, {"_id": "a"}, {"_id": "c"}, {"_id": "a"}]):
        with pytest.raises(core.DuplicateKeyError):
            coll.insert_many(batch)
    oid = coll.insert_one({"v": "by oid"})["inserted_id"]
    with pytest.raises(core.DuplicateKeyError):
        coll.insert_one({"_id": str(oid), "v": "impostor"})
    assert coll.find_one({"_id": 7}) == {"_id": 7, "v": "original"}
    assert coll.find_one({"_id": oid}) == {"v": "by oid", "_id": oid}
    assert coll.count_documents({}) == 2


def test_insert_many_is_all_or_nothing(coll):
    coll.create_index("a", unique=True)
    coll.insert_one({"a": 1})
    with pytest.raises(core.DuplicateKeyError):
        coll.insert_many([{"a": 2}, {"a": 1}])
    assert coll.count_documents({}) == 1
    with pytest.raises(RuntimeError, match="^Expected dict$"):
        coll.insert_many([{"a": 3}, 4])
    assert coll.count_documents({}) == 1
    assert coll.insert_many([]) == {"inserted_ids": []}


def test_update_counts_and_upsert(coll):
    coll.insert_many([{"_id": 1, "a": 1}, {"_id": 2, "a": 1}])
    assert coll.update_one({"a": 1}, {"$set": {"a": 1}}) == {"matched_count": 1, "modified_count": 0}
    assert coll.update_many({"a": 1}, {"$inc": {"n": 1}}) == {"matched_count": 2, "modified_count": 2}
    assert coll.update_one({"a": 9}, {"$set": {"b": 1}}) == {"matched_count": 0, "modified_count": 0}
    result = coll.update_one({"a": 5, "b": {"$gt": 2}}, {"$set": {"c": 3}}, upsert=True)
    assert result["matched_count"] == 0 and result["modified_count"] == 0
    upserted = coll.find_one({"_id": result["upserted_id"]})
    assert upserted == {"a": 5, "_id": result["upserted_id"], "c": 3}
    with pytest.raises(TypeError):
        coll.update_one({}, {"$set": {"a": 1}}, False)  # internal and upsert are keyword-only


def test_update_errors_carry_their_context(coll):
    coll.insert_one({"_id": 1, "a": 1})
    with pytest.raises(RuntimeError, match="^update_one: Update error: "):
        coll.update_one({"_id": 1}, {"$set": {"_id": 2}})
    with pytest.raises(RuntimeError, match="^count_documents: Query error: "):
        coll.count_documents({"a": {"$nosuch": 1}})


def test_delete_one_takes_smallest_key_and_delete_many_clears_indexes(coll):
    coll.create_index("a")
    coll.insert_many([{"_id": "b", "a": 1}, {"_id": "a", "a": 2}, {"_id": "c", "a": 3}])
    assert coll.delete_one({}) == {"deleted_count": 1}
    assert [d["_id"] for d in coll.find({})] == ["b", "c"]
    assert coll.delete_many({}) == {"deleted_count": 2}
    assert coll.find({"a": 1}) == []
    assert coll.explain({"a": 1})["execution_stats"]["index_entries_examined"] == 0


def test_find_one_and_update_returns_images(coll):
    coll.insert_one({"_id": 1, "n": 1})
    assert coll.find_one_and_update({"_id": 1}, {"$inc": {"n": 1}}) == {"_id": 1, "n": 1}
    assert coll.find_one_and_update({"_id": 1}, {"$inc": {"n": 1}}, return_document="after") == {"_id": 1, "n": 3}
    assert coll.find_one_and_update({"_id": 1}, {"$inc": {"n": 1}}, return_document="AFTER") == {"_id": 1, "n": 3}
    assert coll.find_one_and_update({"_id": 2}, {"$inc": {"n": 1}}) is None


def test_find_one_and_update_changes_the_document_it_found(coll):
    # The index returns the document with the smallest "a" first; key order would pick _id 1.
    coll.create_index("a")
    coll.insert_many([{"_id": 1, "a": 5}, {"_id": 2, "a": 1}])
    after = coll.find_one_and_update({"a": {"$gte": 0}}, {"$set": {"hit": True}}, return_document="after")
    assert after == {"_id": 2, "a": 1, "hit": True}
    assert coll.find_one({"_id": 1}) == {"_id": 1, "a": 5}
    # An update that takes the document out of the filter still returns that document's after-image,
    # not the next document that matches.
    moved = coll.find_one_and_update({"a": 1}, {"$set": {"a": 9}}, return_document="after")
    assert moved == {"_id": 2, "a": 9, "hit": True}


def test_find_one_and_delete(coll):
    coll.insert_one({"_id": 1, "a": 1, "b": 2})
    assert coll.find_one_and_delete({"a": 1}) == {"_id": 1, "a": 1, "b": 2}
    assert coll.find_one_and_delete({"a": 1}) is None
    assert coll.count_documents({}) == 0


def test_find_one_and_replace_keeps_id(coll):
    coll.insert_one({"_id": 1, "a": 1})
    before = coll.find_one_and_replace({"a": 1}, {"b": 2})
    assert before == {"_id": 1, "a": 1}
    assert coll.find({}) == [{"_id": 1, "b": 2}]
    assert coll.find_one_and_replace({"b": 2}, {"c": 3}, return_document="after") == {"c": 3, "_id": 1}
    assert coll.find_one_and_replace({"zzz": 1}, {"d": 4}, upsert=True) is None
    assert coll.find_one_and_replace({"zzz": 1}, {"e": 5}, upsert=True, return_document="after") == {"e": 5}
    assert coll.count_documents({}) == 3


def test_failed_replacement_leaves_the_found_document(coll):
    coll.create_index("u", unique=True)
    coll.insert_many([{"_id": 1, "u": 1}, {"_id": 2, "u": 2}])
    with pytest.raises(core.DuplicateKeyError):
        coll.find_one_and_replace({"_id": 1}, {"u": 2})
    assert coll.find_one({"_id": 1}) == {"_id": 1, "u": 1}
    coll.validator = {"required": ["u"]}
    with pytest.raises(core.ValidationError):
        coll.find_one_and_replace({"_id": 1}, {"x": 1})
    assert coll.find_one({"_id": 1}) == {"_id": 1, "u": 1}


def test_validator(client, coll):
    coll.validator = {"required": ["a"]}
    with pytest.raises(core.ValidationError) as err:
        coll.insert_one({"b": 1})
    assert str(err.value).startswith("Validation failed")
    with pytest.raises(core.ValidationError):
        coll.insert_many([{"a": 1}, {"b": 1}])
    assert coll.count_documents({}) == 0
    # A validator that is no document is refused when given, and the stored one stays.
    with pytest.raises(core.ValidationError, match="^schema must be a dict$"):
        coll.validator = [1]
    assert coll.validator == {"required": ["a"]}
    coll.validator = None
    assert coll.validator is None
    coll.insert_one({"b": 1})

    db = client.get_db("app")
    created = db.create_collection("checked", validator={"$jsonSchema": {"required": ["x"]}}, other=1)
    assert created.validator == {"required": ["x"]}
    with pytest.raises(core.ValidationError):
        created.insert_one({"y": 1})
    assert "checked" in db.list_collection_names()


@pytest.mark.parametrize("write", [
    lambda c: c.update_one({"_id": 1}, {"$unset": {"a": ""}}),
    lambda c: c.update_many({}, {"$set": {"a": "text"}}),
    lambda c: c.update_one({"_id": 2}, {"$set": {"b": 1}}, upsert=True),
    lambda c: c.find_one_and_update({"_id": 1}, {"$rename": {"a": "b"}}),
], ids=["unset", "update-many", "upsert", "find-one-and-update"])
def test_validator_checks_every_updated_version(coll, write):
    coll.insert_one({"_id": 1, "a": 1})
    coll.validator = {"required": ["a"], "properties": {"a": {"bsonType": "int"}}}
    with pytest.raises(core.ValidationError, match="^Validation failed"):
        write(coll)
    assert coll.find({}) == [{"_id": 1, "a": 1}]
    assert coll.update_one({"_id": 1}, {"$inc": {"a": 1}})["modified_count"] == 1
