"""A session's transaction numbers over the wire: a statement runs in the session's open transaction only
when it is one of its statements, numbers older than the session's newest are refused, commit and abort
end only the transaction they name, a commit retried after its reply was lost is answered as the commit
was, and a commit racing an abort of the same transaction gets a reply a driver understands."""

import threading
import uuid

import pytest
from bson import Binary, Int64

from wire_harness import RawConnection, op_msg


def new_lsid():
    return {"id": Binary(uuid.uuid4().bytes, 4)}


def run(conn, doc):
    return conn.command({**doc, "$db": doc.get("$db", "app")}).doc


def stored(conn):
    reply = run(conn, {"find": "t", "filter": {}})
    assert reply["ok"] == 1.0, reply
    return sorted(d["_id"] for d in reply["cursor"]["firstBatch"])


def insert(_id, lsid, **fields):
    return {"insert": "t", "documents": [{"_id": _id}], "lsid": lsid, **fields}


def end(name, lsid, number):
    return {name: 1, "lsid": lsid, "txnNumber": Int64(number), "autocommit": False, "$db": "admin"}


def in_txn(number):
    return {"txnNumber": Int64(number), "autocommit": False}


# --- what runs in the open transaction -------------------------------------------------------------

TOO_OLD = (225, "TransactionTooOld", "txnNumber 3 is less than last txnNumber 5 seen in session")
NOT_OPEN = (251, "NoSuchTransaction", "Given transaction number 6 does not match any in-progress "
            "transactions. The active transaction number is 5")
OUTSIDE = (117, "ConflictingOperationInProgress")

# Each case: a command of the session while its transaction 5 is open (and holds _id "in-5"), and
# the refusal it gets. None of them may touch the transaction or anything stored.
REFUSED = {
    "statement of an older transaction": (lambda s: insert("x", s, **in_txn(3)), TOO_OLD),
    "statement of a transaction never started": (lambda s: insert("x", s, **in_txn(6)), NOT_OPEN),
    "retryable write with a newer number": (lambda s: insert("x", s, txnNumber=Int64(6)), OUTSIDE),
    "retryable write with the open number": (lambda s: insert("x", s, txnNumber=Int64(5)), OUTSIDE),
    "plain command of the session": (lambda s: insert("x", s), OUTSIDE),
    "commit of an older transaction": (lambda s: end("commitTransaction", s, 3), TOO_OLD),
    "commit of a newer transaction": (lambda s: end("commitTransaction", s, 6), NOT_OPEN),
    "abort of an older transaction": (lambda s: end("abortTransaction", s, 3), TOO_OLD),
    "abort of a newer transaction": (lambda s: end("abortTransaction", s, 6), NOT_OPEN),
}


@pytest.mark.parametrize("case", REFUSED)
def test_a_command_that_is_not_a_statement_of_the_open_transaction_is_refused_and_changes_nothing(
        server, case):
    make, refusal = REFUSED[case]
    s = new_lsid()
    with RawConnection(server.port) as owner, RawConnection(server.port) as other:
        started = run(owner, insert("in-5", s, startTransaction=True, **in_txn(5)))
        assert started["ok"] == 1.0, started
        reply = run(other, make(s))
        assert (reply["ok"], reply["code"], reply["codeName"]) == (0, *refusal[:2]), reply
        if len(refusal) > 2:
            assert reply["errmsg"] == refusal[2]
        # Transaction 5 is still open and holds only its own statement.
        assert run(owner, insert("also-in-5", s, **in_txn(5)))["ok"] == 1.0
        assert run(owner, end("commitTransaction", s, 5))["ok"] == 1.0
        assert stored(other) == ["also-in-5", "in-5"]


def test_a_commit_naming_an_abandoned_transaction_leaves_the_newer_one_open(server):
    s = new_lsid()
    with RawConnection(server.port) as conn:
        run(conn, insert(10, s, startTransaction=True, **in_txn(10)))
        run(conn, insert(11, s, startTransaction=True, **in_txn(11)))  # abandons transaction 10
        refused = run(conn, end("commitTransaction", s, 10))
        assert (refused["code"], refused["errmsg"]) == (
            225, "txnNumber 10 is less than last txnNumber 11 seen in session")
        inside = run(conn, {"find": "t", "filter": {}, "lsid": s, **in_txn(11)})
        assert inside["cursor"]["firstBatch"] == [{"_id": 11}]
        assert run(conn, end("abortTransaction", s, 11))["ok"] == 1.0
        assert stored(conn) == []


def test_numbers_older_than_the_sessions_newest_are_refused_after_its_transaction_ended(server):
    s = new_lsid()
    with RawConnection(server.port) as conn:
        run(conn, insert(1, s, startTransaction=True, **in_txn(4)))
        run(conn, end("commitTransaction", s, 4))
        # A retryable write moves the session on; one with an older number is a stale retry.
        assert run(conn, insert(2, s, txnNumber=Int64(7)))["n"] == 1
        stale = run(conn, insert(3, s, txnNumber=Int64(6)))
        assert (stale["code"], stale["codeName"]) == (225, "TransactionTooOld")
        restart = run(conn, insert(3, s, startTransaction=True, **in_txn(5)))
        assert restart["code"] == 225
        assert stored(conn) == [1, 2]


# --- a commit retried after its reply was lost ------------------------------------------------------

@pytest.mark.parametrize("ending, retried", [
    ("commitTransaction", (1.0, None)),
    ("abortTransaction", (0, 251)),
])
def test_a_commit_retried_on_a_new_connection_is_answered_as_the_transaction_ended(server, ending, retried):
    s = new_lsid()
    with RawConnection(server.port) as first:
        run(first, insert(1, s, startTransaction=True, **in_txn(1)))
        assert run(first, end(ending, s, 1))["ok"] == 1.0  # the reply the driver never sees
    with RawConnection(server.port) as again:
        reply = run(again, end("commitTransaction", s, 1))
        assert (reply["ok"], reply.get("code")) == retried, reply
        assert stored(again) == ([1] if ending == "commitTransaction" else [])


def test_a_commit_retried_while_the_first_is_running_waits_and_answers_ok(server):
    rounds = 50
    with RawConnection(server.port) as first, RawConnection(server.port) as again:
        for i in range(rounds):
            s = new_lsid()
            run(first, insert(i, s, startTransaction=True, **in_txn(1)))
            first.send(op_msg(end("commitTransaction", s, 1)))
            retry = run(again, end("commitTransaction", s, 1))
            original = first.reply().doc
            assert (original["ok"], retry["ok"]) == (1.0, 1.0), (original, retry)
        assert stored(first) == list(range(rounds))


# --- a commit and an abort of one transaction at once ------------------------------------------------

def test_a_commit_and_an_abort_racing_get_one_success_and_one_no_such_transaction(server):
    with RawConnection(server.port) as a, RawConnection(server.port) as b, RawConnection(server.port) as c:
        for i in range(150):
            s = new_lsid()
            run(a, insert(i, s, startTransaction=True, **in_txn(1)))
            replies = {}

            def end_on(conn, name):
                replies[name] = run(conn, end(name, s, 1))

            threads = [threading.Thread(target=end_on, args=(a, "commitTransaction")),
                       threading.Thread(target=end_on, args=(b, "abortTransaction"))]
            for t in threads[:: 1 if i % 2 else -1]:
                t.start()
            for t in threads:
                t.join()
            commit, abort = replies["commitTransaction"], replies["abortTransaction"]
            committed = run(c, {"count": "t", "query": {"_id": i}})["n"] == 1
            assert (commit["ok"] == 1.0) == committed and (abort["ok"] == 1.0) != committed
            loser = abort if committed else commit
            assert (loser["code"], loser["errmsg"]) == (251, "No transaction in progress"), loser


def test_a_transaction_ended_behind_its_session_answers_no_such_transaction_and_frees_the_slot(server):
    s, other = new_lsid(), new_lsid()
    with RawConnection(server.port) as conn:
        run(conn, insert(1, s, startTransaction=True, **in_txn(1)))
        server.client.wire_txn_abort()  # Python code using the client ends the transaction
        reply = run(conn, end("commitTransaction", s, 1))
        assert (reply["code"], reply["codeName"], reply["errmsg"]) == (
            251, "NoSuchTransaction", "No transaction in progress")
        # Nobody waits for the transaction that is gone.
        run(conn, {"setParameter": 1, "maxTransactionLockRequestTimeoutMillis": 100, "$db": "admin"})
        assert run(conn, insert(2, other, startTransaction=True, **in_txn(1)))["ok"] == 1.0
        assert run(conn, end("commitTransaction", other, 1))["ok"] == 1.0
        assert stored(conn) == [2]
