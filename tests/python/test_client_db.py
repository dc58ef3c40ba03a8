"""TarnLocalDB: listing, dropping and renaming collections."""

import pytest


def test_each_database_name_has_collections_of_its_own(client):
    a = client.get_db("a").collection("people")
    a.insert_one({"_id": 1})
    b = client.get_db("b")
    assert b.list_collection_names() == []
    assert b.collection("people").find({}) == []


def test_drop_touches_only_the_collections_own_tables(client):
    db = client.get_db("d")
    parent = db.collection("logs")
    child = db.collection("logs.archive")
    parent.create_index("a")
    child.create_index("a")
    parent.insert_one({"a": 1})
    child.insert_one({"a": 2})

    db.drop_collection("logs")
    assert db.list_collection_names() == ["logs.archive"]
    assert child.find({"a": 2}) == [{"_id": child.find({})[0]["_id"], "a": 2}]
    assert [i["name"] for i in child.list_indexes()] == ["a_1"]
    assert db.collection("logs") is not parent  # evicted from the cache
    assert db.collection("logs").list_indexes() == []

    with pytest.raises(RuntimeError, match="^drop_collection: Collection not found: nosuch$"):
        db.drop_collection("nosuch")


def test_a_read_after_a_drop_makes_nothing_and_a_write_makes_the_collection_again(client):
    db = client.get_db("d")
    coll = db.collection("c")
    oid = coll.insert_one({})["inserted_id"]
    assert coll.find_one({"_id": oid}) == {"_id": oid}
    db.drop_collection("c")
    # The same handle reads again, by _id and by a scan: nothing is found, nothing is made.
    assert coll.find_one({"_id": oid}) is None
    assert coll.find({}) == []
    assert db.list_collection_names() == []
    coll.insert_one({"_id": 1})
    assert db.list_collection_names() == ["c"]
    assert coll.find({}) == [{"_id": 1}]


def test_rename_moves_documents_and_indexes_only(client):
    db = client.get_db("d")
    db.collection("src").create_index("a")
    db.collection("src").insert_one({"_id": 1, "a": 1})
    db.collection("src.keep").insert_one({"_id": 2})

    db.rename_collection("src", "dst", False)
    names = db.list_collection_names()
    assert "dst" in names and "src.keep" in names and "src" not in names
    dst = db.collection("dst")
    assert dst.find({"a": 1}) == [{"_id": 1, "a": 1}]
    assert [i["name"] for i in dst.list_indexes()] == ["a_1"]
    assert db.collection("src.keep").find({}) == [{"_id": 2}]

    db.collection("other").insert_one({"_id": 3})
    with pytest.raises(RuntimeError, match="^target collection other already exists$"):
        db.rename_collection("dst", "other", False)
    db.rename_collection("dst", "other", True)
    assert db.collection("other").find({}) == [{"_id": 1, "a": 1}]

    with pytest.raises(RuntimeError, match="onto itself"):
        db.rename_collection("other", "other", True)
    assert db.collection("other").count_documents({}) == 1

    with pytest.raises(RuntimeError, match="^rename_collection: Collection not found: gone$"):
        db.rename_collection("gone", "anywhere", False)


def test_create_collection_makes_the_table(client):
    db = client.get_db("d")
    db.create_collection("empty")
    assert db.list_collection_names() == ["empty"]
    with pytest.raises(TypeError):
        db.rename_collection("a", "b")
