"""The client's wire-transaction slot and how collection methods route through it."""

import pytest

import nimbat._nimbat_core as core


def test_abort_leaves_nothing_and_commit_keeps_everything(client):
    a = client.get_db("one").collection("a")
    b = client.get_db("two").collection("b")
    a.create_index("k", unique=True)

    client.wire_txn_begin()
    a.insert_one({"_id": 1, "k": 1})
    assert a.find({}) == [{"_id": 1, "k": 1}]  # the transaction sees its own write
    client.wire_txn_abort()
    assert a.find({}) == []
    assert a.find({"k": 1}) == []  # no index row left behind either

    client.wire_txn_begin()
    a.insert_one({"_id": 1, "k": 1})
    b.insert_many([{"_id": "x"}, {"_id": "y"}])
    client.wire_txn_commit()
    assert a.find({"k": 1}) == [{"_id": 1, "k": 1}]
    assert b.count_documents({}) == 2


def test_drop_and_rename_are_refused_inside_a_transaction_and_its_abort_keeps_the_data(client):
    db = client.get_db("d")
    coll = db.collection("c")
    coll.insert_many([{"_id": i} for i in range(10)])
    client.wire_txn_begin()
    coll.insert_one({"_id": "in-txn"})
    with pytest.raises(RuntimeError, match="drop not supported during multi-document transaction"):
        db.drop_collection("c")
    with pytest.raises(RuntimeError,
                       match="renameCollection not supported during multi-document transaction"):
        db.rename_collection("c", "moved", False)
    client.wire_txn_abort()
    assert db.list_collection_names() == ["c"] and coll.count_documents({}) == 10
    db.rename_collection("c", "moved", False)
    db.drop_collection("moved")
    assert db.list_collection_names() == []


def test_slot_errors(client):
    with pytest.raises(RuntimeError, match="^no transaction in progress$"):
        client.wire_txn_commit()
    with pytest.raises(RuntimeError, match="^no transaction in progress$"):
        client.wire_txn_abort()
    client.wire_txn_begin()
    with pytest.raises(RuntimeError, match="^transaction already in progress$"):
        client.wire_txn_begin()
    client.wire_txn_commit()  # nothing written: commits nothing
    with pytest.raises(RuntimeError, match="^no transaction in progress$"):
        client.wire_txn_commit()


def test_transaction_begun_before_close_can_still_commit(tmp_path):
    client = core.TarnLocalClient(str(tmp_path))
    coll = client.get_db("d").collection("c")
    client.wire_txn_begin()
    coll.insert_one({"_id": 1})
    client.close()
    with pytest.raises(RuntimeError, match="^client closed$"):
        coll.insert_one({"_id": 2})
    client.wire_txn_commit()
    del client, coll
    with core.TarnLocalClient(str(tmp_path)) as reopened:
        assert reopened.get_db("d").collection("c").find({}) == [{"_id": 1}]


def test_updates_and_deletes_inside_a_transaction(client):
    coll = client.get_db("d").collection("c")
    coll.insert_many([{"_id": 1, "n": 1}, {"_id": 2, "n": 2}])
    client.wire_txn_begin()
    coll.insert_one({"_id": 3, "n": 3})
    assert coll.update_many({}, {"$inc": {"n": 10}}) == {"matched_count": 3, "modified_count": 3}
    assert coll.delete_one({"_id": 3}) == {"deleted_count": 1}
    assert coll.find_one_and_update({"_id": 1}, {"$set": {"x": 1}}, return_document="after") == {
        "_id": 1, "n": 11, "x": 1}
    assert coll.count_documents({"n": {"$gt": 10}}) == 2
    with pytest.raises(RuntimeError, match=r"^upsert not supported in multi-document transaction \(tarn\)$"):
        coll.update_one({"_id": 1}, {"$set": {"y": 1}}, upsert=True)
    with pytest.raises(RuntimeError, match=r"^projection not supported in multi-document transaction \(tarn\)$"):
        coll.find({}, {})
    with pytest.raises(RuntimeError, match="^invalid engine collection access while a multi-document"):
        coll.find_iter({})
    assert coll.explain({"n": 1}) == {"plan": "collection_scan", "reason": "transaction_active", "indexUsed": None}
    client.wire_txn_abort()
    assert coll.find({}) == [{"_id": 1, "n": 1}, {"_id": 2, "n": 2}]


def test_duplicate_inside_a_transaction_keeps_earlier_writes_buffered(client):
    coll = client.get_db("d").collection("c")
    coll.create_index("a", unique=True)
    coll.insert_one({"a": 1})
    client.wire_txn_begin()
    with pytest.raises(core.DuplicateKeyError):
        coll.insert_many([{"a": 2}, {"a": 1}])
    with pytest.raises(core.DuplicateKeyError):
        coll.insert_one({"a": 2})
    # An _id already stored, or already buffered in this transaction, is refused as well.
    coll.insert_one({"_id": "t", "a": 3})
    for taken in ("t", coll.find_one({"a": 1})["_id"]):
        with pytest.raises(core.DuplicateKeyError):
            coll.insert_one({"_id": taken, "a": 4})
    client.wire_txn_commit()
    assert sorted(d["a"] for d in coll.find({})) == [1, 2, 3]
