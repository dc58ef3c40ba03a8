"""Commands inside a wire transaction: those that cannot take part in it are refused there and change
nothing, and a write that fails ends the transaction, so that nothing of it becomes durable."""

import pytest
from pymongo import ASCENDING
from pymongo.errors import BulkWriteError, DuplicateKeyError, OperationFailure

# --- commands that cannot take part in a transaction ------------------------------------------------


def ids(coll):
    return sorted(d["_id"] for d in coll.find())


# Each case: the command run inside the transaction, and a check of the state after the commit that
# fails when the command acted outside the transaction anyway.
DDL_CASES = {
    "create": (lambda db, s: db.create_collection("fresh", session=s),
               lambda db: "fresh" not in db.list_collection_names()),
    "drop": (lambda db, s: db.t.drop(session=s), lambda db: ids(db.t) == [0, 1, 2, 9]),
    "dropDatabase": (lambda db, s: db.client.drop_database(db.name, session=s),
                     lambda db: ids(db.t) == [0, 1, 2, 9]),
    "renameCollection": (lambda db, s: db.t.rename("moved", session=s),
                         lambda db: "moved" not in db.list_collection_names() and ids(db.t) == [0, 1, 2, 9]),
    "collMod": (lambda db, s: db.command("collMod", "t", validator={"a": {"$gt": 100}}, session=s),
                lambda db: db.t.insert_one({"_id": 10, "a": 1}).acknowledged),
    "createIndexes": (lambda db, s: db.t.create_index("a", session=s),
                      lambda db: list(db.t.index_information()) == ["_id_"]),
    "dropIndexes": (lambda db, s: db.t.drop_index("b_1", session=s),
                    lambda db: "b_1" in db.t.index_information()),
}


@pytest.mark.parametrize("name", DDL_CASES)
def test_a_command_that_cannot_join_the_transaction_is_refused_and_changes_nothing(mongo, name):
    run, unchanged = DDL_CASES[name]
    db = mongo.app
    db.t.insert_many([{"_id": i} for i in range(3)])
    if name == "dropIndexes":
        db.t.create_index("b")
    with mongo.start_session() as s:
        s.start_transaction()
        db.t.insert_one({"_id": 9}, session=s)
        with pytest.raises(OperationFailure) as info:
            run(db, s)
        assert (info.value.code, info.value.details["codeName"]) == (263, "OperationNotSupportedInTransaction")
        assert info.value.details["errmsg"] == f"Cannot run '{name}' in a multi-document transaction."
        s.commit_transaction()  # the refusal left the transaction going
    assert unchanged(db)
    assert ids(db.t)[:4] == [0, 1, 2, 9]


# --- a failed write ends the transaction -------------------------------------------------------------


def failing_writes(db, s):
    return {
        "duplicate insert": lambda: db.t.insert_one({"_id": 0, "b": 0}, session=s),
        # The unordered batch goes on past the duplicate and buffers _id 6.
        "unordered batch": lambda: db.t.insert_many([{"_id": 5, "b": 5}, {"_id": 0, "b": 0}, {"_id": 6, "b": 6}],
                                                    ordered=False, session=s),
        # The update changes b of the first document, then fails on the unique index at the second.
        "update stopped halfway": lambda: db.t.update_many({}, {"$set": {"b": 99}}, session=s),
        "findAndModify": lambda: db.t.find_one_and_update({"_id": 1}, {"$set": {"b": 10}}, session=s),
        "bulkWrite": lambda: raise_write_errors(db.client.admin.command(
            {"bulkWrite": 1, "nsInfo": [{"ns": f"{db.name}.t"}],
             "ops": [{"insert": 0, "document": {"_id": 7, "b": 7}}, {"insert": 0, "document": {"_id": 0, "b": 0}}]},
            session=s)),
    }


def raise_write_errors(reply):
    if reply.get("writeErrors"):
        raise OperationFailure(reply["writeErrors"][0]["errmsg"])


@pytest.mark.parametrize("case", ["duplicate insert", "unordered batch", "update stopped halfway",
                                  "findAndModify", "bulkWrite"])
def test_a_write_error_aborts_the_transaction_and_its_commit_fails(mongo, case):
    db = mongo.app
    db.t.insert_many([{"_id": i, "b": 10 + i} for i in range(3)])
    db.t.create_index([("b", ASCENDING)], unique=True)
    before = list(db.t.find())
    with mongo.start_session() as s:
        s.start_transaction()
        db.t.insert_one({"_id": 20, "b": 20}, session=s)
        with pytest.raises((DuplicateKeyError, BulkWriteError, OperationFailure)):
            failing_writes(db, s)[case]()
        later = db.command({"insert": "t", "documents": [{"_id": 21, "b": 21}]}, session=s, check=False)
        assert (later["ok"], later["code"]) == (0, 251)
        with pytest.raises(OperationFailure) as info:
            s.commit_transaction()
        assert (info.value.code, info.value.details["codeName"]) == (251, "NoSuchTransaction")
        # Running the same transaction again would meet the same error: nothing calls it transient.
        assert not info.value.has_error_label("TransientTransactionError")
    assert list(db.t.find()) == before
