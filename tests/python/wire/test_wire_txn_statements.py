"""Commands inside a wire transaction: those that cannot take part in it are refused there and change
nothing."""

import pytest
from pymongo.errors import OperationFailure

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
}


@pytest.mark.parametrize("name", DDL_CASES)
def test_a_command_that_cannot_join_the_transaction_is_refused_and_changes_nothing(mongo, name):
    run, unchanged = DDL_CASES[name]
    db = mongo.app
    db.t.insert_many([{"_id": i} for i in range(3)])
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
