"""A session's transaction numbers over the wire: a statement runs in the session's open transaction only
when it is one of its statements, numbers older than the session's newest are refused, commit and abort
end only the transaction they name, a commit retried after its reply was lost is answered as the commit
was, a commit racing an abort of the same transaction gets a reply a driver understands, and a retryable
write sent again with its txnNumber runs once."""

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


# Each case: a txnNumber no driver sends, and the code it is refused with.
BAD_TXN_NUMBERS = {
    "double": (5.0, 14),
    "string": ("5", 14),
    "null": (None, 14),
    "bool": (True, 14),
    "negative": (Int64(-7), 2),
}


@pytest.mark.parametrize("case", BAD_TXN_NUMBERS)
def test_a_txn_number_that_is_no_non_negative_integer_is_refused_and_writes_nothing(server, case):
    number, code = BAD_TXN_NUMBERS[case]
    s = new_lsid()
    write = {"insert": "t", "documents": [{"kind": "order"}], "lsid": s, "txnNumber": number}
    with RawConnection(server.port) as conn:
        for fields in ({}, {"startTransaction": True, "autocommit": False}):
            for _ in range(2):  # the driver's retry
                reply = run(conn, {**write, **fields})
                assert (reply["ok"], reply["code"]) == (0, code), reply
        commit = run(conn, {"commitTransaction": 1, "lsid": s, "txnNumber": number, "autocommit": False,
                            "$db": "admin"})
        assert (commit["ok"], commit["code"]) == (0, code), commit
        assert run(conn, {"count": "t"})["n"] == 0
        # A 32-bit number holds the write to it as a 64-bit one does: the retry runs nothing.
        for _ in range(2):
            assert run(conn, {**write, "txnNumber": 5})["n"] == 1
        assert run(conn, {"count": "t"})["n"] == 1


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


# --- a retryable write sent again with its txnNumber -------------------------------------------------

def account_state(conn):
    """The account's balance and the number of documents of `t`."""
    docs = run(conn, {"find": "t", "filter": {}})["cursor"]["firstBatch"]
    return next(d["bal"] for d in docs if d["_id"] == "acct"), len(docs)


def seed_accounts(conn):
    documents = [{"_id": "acct", "bal": 100}, {"_id": "x1", "kind": "x"}, {"_id": "x2", "kind": "x"}]
    assert run(conn, {"insert": "t", "documents": documents})["n"] == 3


def without_times(reply):
    return {k: v for k, v in reply.items() if k not in ("operationTime", "$clusterTime")}


DEBIT = {"$inc": {"bal": -30}}

# Each case: a write, and the account state (balance, documents) once it ran exactly once.
RETRIED_WRITES = {
    "insert": ({"insert": "t", "documents": [{"kind": "order"}]}, (100, 4)),
    "update with $inc": ({"update": "t", "updates": [{"q": {"_id": "acct"}, "u": DEBIT}]}, (70, 3)),
    "delete": ({"delete": "t", "deletes": [{"q": {"kind": "x"}, "limit": 1}]}, (100, 2)),
    "findAndModify": ({"findAndModify": "t", "query": {"_id": "acct"}, "update": DEBIT, "new": True},
                      (70, 3)),
    "bulkWrite": ({"bulkWrite": 1, "$db": "admin", "nsInfo": [{"ns": "app.t"}], "ops": [
        {"insert": 0, "document": {"kind": "order"}},
        {"update": 0, "filter": {"_id": "acct"}, "updateMods": DEBIT}]}, (70, 4)),
}


@pytest.mark.parametrize("case", RETRIED_WRITES)
def test_a_retryable_write_sent_again_is_answered_with_its_first_reply_and_runs_once(server, case):
    write, once = RETRIED_WRITES[case]
    command = {**write, "lsid": new_lsid(), "txnNumber": Int64(4)}
    with RawConnection(server.port) as first, RawConnection(server.port) as again:
        seed_accounts(first)
        original = run(first, command)  # the reply a network error kept from the driver
        assert original["ok"] == 1.0, original
        # The driver retries unchanged, as often as it must, on whatever connection it has.
        for conn in (again, first):
            assert without_times(run(conn, command)) == without_times(original)
        assert account_state(again) == once


def test_a_newer_txn_number_runs_and_an_older_one_stays_too_old(server):
    s = new_lsid()
    debit = {"update": "t", "updates": [{"q": {"_id": "acct"}, "u": DEBIT}], "lsid": s}
    with RawConnection(server.port) as conn:
        seed_accounts(conn)
        for number in (2, 2, 3):
            assert run(conn, {**debit, "txnNumber": Int64(number)})["nModified"] == 1
        stale = run(conn, {**debit, "txnNumber": Int64(2)})
        assert (stale["code"], stale["codeName"]) == (225, "TransactionTooOld")
        assert account_state(conn) == (40, 3)


# Each case: the first write with txnNumber 2 (its reply small enough to keep unless it returns the large
# document), and what comes second with the same number. The second may not run.
DEBIT_RETURNING = {"findAndModify": "t", "query": {"_id": "acct"}, "update": DEBIT, "new": True}
SMALL_REPLY = {**DEBIT_RETURNING, "fields": {"p": 0}}
NOT_KNOWN = {
    "reply too large to keep": (DEBIT_RETURNING, DEBIT_RETURNING),
    "another command with the number": (
        SMALL_REPLY, {"update": "t", "updates": [{"q": {"_id": "acct"}, "u": {"$inc": {"bal": -1}}}]}),
    "the same command on another collection": (SMALL_REPLY, {**SMALL_REPLY, "findAndModify": "other"}),
}


@pytest.mark.parametrize("case", NOT_KNOWN)
def test_a_retry_whose_first_outcome_is_not_known_is_refused_and_runs_nothing(server, case):
    first, second = NOT_KNOWN[case]
    s = new_lsid()
    large = {"$set": {"p": "p" * (70 * 1024)}}
    with RawConnection(server.port) as conn:
        seed_accounts(conn)
        assert run(conn, {"update": "t", "updates": [{"q": {"_id": "acct"}, "u": large}]})["nModified"] == 1
        assert run(conn, {**first, "lsid": s, "txnNumber": Int64(2)})["value"]["bal"] == 70
        refused = run(conn, {**second, "lsid": s, "txnNumber": Int64(2)})
        assert (refused["ok"], refused["code"], refused["codeName"]) == (
            0, 217, "IncompleteTransactionHistory"), refused
        assert "not known" in refused["errmsg"] and "not executed" in refused["errmsg"]
        assert account_state(conn) == (70, 3)
        assert run(conn, {"count": "other"})["n"] == 0


def test_replies_kept_past_the_registrys_bound_are_dropped_oldest_first(server):
    sessions = [new_lsid() for _ in range(300)]
    big = {"findAndModify": "t", "query": {"_id": "acct"}, "update": {"$inc": {"n": 1}}, "new": True,
           "txnNumber": Int64(1)}
    with RawConnection(server.port) as conn:
        seed_accounts(conn)
        run(conn, {"update": "t", "updates": [{"q": {"_id": "acct"}, "u": {"$set": {"p": "p" * 60000}}}]})
        for s in sessions:  # each reply about 60 KB: all of them together far past the bound
            assert run(conn, {**big, "lsid": s})["ok"] == 1.0
        oldest = run(conn, {**big, "lsid": sessions[0]})
        assert (oldest["code"], oldest["codeName"]) == (217, "IncompleteTransactionHistory")
        newest = run(conn, {**big, "lsid": sessions[-1]})
        assert newest["value"]["n"] == len(sessions)


def test_a_write_refused_before_it_runs_leaves_its_number_to_the_retry(server):
    s = new_lsid()
    write = insert("w", s, txnNumber=Int64(6))
    with RawConnection(server.port) as conn:
        run(conn, insert("in-5", s, startTransaction=True, **in_txn(5)))
        refused = run(conn, write)  # the session's transaction is open: the gate refuses it
        assert refused["code"] == 117
        assert run(conn, end("commitTransaction", s, 5))["ok"] == 1.0
        ran = run(conn, write)
        assert ran["n"] == 1
        assert without_times(run(conn, write)) == without_times(ran)
        assert stored(conn) == ["in-5", "w"]
