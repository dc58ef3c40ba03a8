"""Commands inside a wire transaction: those that cannot take part in it are refused there and change
nothing, and a write that fails ends the transaction, so that nothing of it becomes durable."""

import bson
import pytest
from pymongo import ASCENDING, MongoClient
from pymongo.errors import BulkWriteError, DuplicateKeyError, OperationFailure

from wire_harness import RawConnection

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
        # The transaction is gone: a commit that finds none says the whole may be run again.
        assert info.value.has_error_label("TransientTransactionError")
    assert list(db.t.find()) == before


# --- errors that running the whole transaction again may get past -----------------------------------


def test_with_transaction_runs_again_after_meeting_another_sessions_transaction(mongo, server):
    mongo.admin.command("setParameter", 1, maxTransactionLockRequestTimeoutMillis=100)
    with MongoClient("127.0.0.1", server.port) as other, mongo.start_session() as first, \
            other.start_session() as second:
        first.start_transaction()
        mongo.app.t.insert_one({"_id": 1}, session=first)
        attempts = []

        def callback(s):
            attempts.append(s)
            if len(attempts) == 2:
                first.commit_transaction()  # the transaction in the way ends before the second try
            other.app.t.insert_one({"_id": 2}, session=s)

        second.with_transaction(callback)
    assert len(attempts) == 2
    assert ids(mongo.app.t) == [1, 2]


def session(n):
    return {"lsid": {"id": bson.Binary(bytes([n]) * 16, 4)}}


STATEMENT = {"txnNumber": bson.Int64(1), "autocommit": False}

# Each case: a command sent while another session's transaction is open, its code, and whether the
# reply carries the TransientTransactionError label (only a statement of a transaction does).
LABEL_CASES = {
    "first statement": ({"insert": "t", "documents": [{"_id": 2}], **session(2), **STATEMENT,
                         "startTransaction": True, "$db": "app"}, 112, True),
    "plain write": ({"insert": "t", "documents": [{"_id": 2}], "$db": "app"}, 112, False),
    "retryable write": ({"insert": "t", "documents": [{"_id": 2}], **session(3), "txnNumber": bson.Int64(1),
                         "$db": "app"}, 112, False),
    "statement of no transaction": ({"find": "t", **session(4), **STATEMENT, "$db": "app"}, 251, True),
    "commit of no transaction": ({"commitTransaction": 1, **session(5), **STATEMENT, "$db": "admin"}, 251, True),
}


@pytest.mark.parametrize("name", LABEL_CASES)
def test_conflicts_inside_a_transaction_are_labelled_transient(server, name):
    command, code, labelled = LABEL_CASES[name]
    with RawConnection(server.port) as owner, RawConnection(server.port) as other:
        other.command({"setParameter": 1, "maxTransactionLockRequestTimeoutMillis": 0, "$db": "admin"})
        opened = owner.command({"insert": "t", "documents": [{"_id": 1}], **session(1), **STATEMENT,
                                "startTransaction": True, "$db": "app"}).doc
        assert opened["ok"] == 1.0, opened
        reply = other.command(command).doc
        assert reply["code"] == code, reply
        assert reply.get("errorLabels") == (["TransientTransactionError"] if labelled else None)


# --- cursors made inside a transaction ---------------------------------------------------------------
# A find inside a transaction builds its result at once, the transaction's uncommitted writes with it:
# only the transaction's own statements may continue the cursor, and it goes when the transaction ends.

class Boom(Exception):
    pass


def test_a_cursor_of_a_transaction_serves_the_transaction_and_dies_with_it(mongo, server):
    db = mongo.app
    db.g.insert_many([{"_id": i} for i in range(5)])
    with mongo.start_session() as s:
        with pytest.raises(Boom), s.start_transaction():
            db.g.insert_one({"_id": "never_committed"}, session=s)
            # The driver's getMores are statements of the transaction: they go on past the first batch.
            assert sorted(map(str, (d["_id"] for d in db.g.find({}, batch_size=2, session=s)))) == \
                ["0", "1", "2", "3", "4", "never_committed"]
            left_open = db.g.find({}, batch_size=2, session=s)
            next(left_open)
            cursor_id = left_open.cursor_id
            raise Boom()
    with MongoClient("127.0.0.1", server.port) as other:
        with pytest.raises(OperationFailure) as info:
            other.app.command("getMore", cursor_id, collection="g")
        assert (info.value.code, info.value.details["codeName"]) == (43, "CursorNotFound")
    assert db.g.count_documents({}) == 5


DRIVER = {"lsid": session(30)["lsid"], "txnNumber": bson.Int64(1), "autocommit": False}


def open_cursor(owner):
    """A transaction of session 30 that inserted a document, and a find cursor of it; the cursor id."""
    assert owner.command({"insert": "g", "documents": [{"_id": "never_committed"}], "startTransaction": True,
                          **DRIVER, "$db": "app"}).doc["ok"] == 1.0
    found = owner.command({"find": "g", "batchSize": 1, **DRIVER, "$db": "app"}).doc
    return found["cursor"]["id"]


def get_more(conn, cursor_id, **fields):
    return conn.command({"getMore": cursor_id, "collection": "g", "$db": "app", **fields}).doc


# Each case: the fields of a getMore that is no statement of the cursor's transaction.
OUTSIDE = {
    "no session": {},
    "another session": session(31),
    "the session outside its transaction": {"lsid": DRIVER["lsid"]},
    "another txnNumber": {**DRIVER, "txnNumber": bson.Int64(2)},
}


@pytest.mark.parametrize("name", OUTSIDE)
def test_a_getmore_outside_the_cursors_transaction_is_refused(server, name):
    with RawConnection(server.port) as owner, RawConnection(server.port) as other:
        other.command({"insert": "g", "documents": [{"_id": 1}], "$db": "app"})
        other.command({"setParameter": 1, "maxTransactionLockRequestTimeoutMillis": 0, "$db": "admin"})
        cursor_id = open_cursor(owner)
        refused = get_more(other, cursor_id, **OUTSIDE[name])
        assert (refused["ok"], refused["code"]) == (0.0, 50740), refused
        assert refused["errmsg"] == (f"Cannot run getMore on cursor {cursor_id}, which was created in a "
                                     "transaction, outside that transaction")
        # The cursor is left to its transaction.
        rest = get_more(owner, cursor_id, **DRIVER)["cursor"]["nextBatch"]
        assert len(rest) == 1
        owner.command({"abortTransaction": 1, **DRIVER, "$db": "admin"})


ENDS = {
    "commitTransaction": lambda owner: owner.command({"commitTransaction": 1, **DRIVER, "$db": "admin"}),
    "abortTransaction": lambda owner: owner.command({"abortTransaction": 1, **DRIVER, "$db": "admin"}),
    "the connection closes": lambda owner: owner.close(),
}


@pytest.mark.parametrize("name", ENDS)
def test_the_end_of_a_transaction_kills_its_cursors(server, name):
    owner = RawConnection(server.port)
    with RawConnection(server.port) as other:
        other.command({"insert": "g", "documents": [{"_id": 1}], "$db": "app"})
        cursor_id = open_cursor(owner)
        ENDS[name](owner)
        # The connection's transaction is aborted once the server has seen it close.
        for _ in range(100000):
            reply = get_more(other, cursor_id)
            if reply.get("code") != 50740:
                break
        assert (reply["ok"], reply["code"], reply["codeName"]) == (0.0, 43, "CursorNotFound"), reply
    owner.close()
