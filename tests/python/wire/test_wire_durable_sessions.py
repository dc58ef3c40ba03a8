"""What a session remembers survives a crash: a commitTransaction retried after the server was killed
and started again answers ok for a transaction that committed, and a retryable write sent again with
its lsid and txnNumber answers the reply of its first attempt without running again. The records go
with their session: endSessions and the session timeout take them out of the file."""

import uuid

import pytest
from bson import Binary, Int64
from pymongo import MongoClient

import nimbat._nimbat_core as core
from wire_harness import LosingRelay, RawConnection, ServerProcess, running_server
from nimbat.serve import make_services


def new_lsid():
    return {"id": Binary(uuid.uuid4().bytes, 4)}


def run(conn, doc):
    return conn.command({**doc, "$db": doc.get("$db", "app")}).doc


def connect(server):
    return RawConnection(server.port, timeout=60)


def bare(reply):
    """The reply without the cluster time the server stamps on every reply."""
    return {k: v for k, v in reply.items() if k not in ("$clusterTime", "operationTime")}


def stored(conn):
    reply = run(conn, {"find": "t", "filter": {}, "sort": {"_id": 1}})
    assert reply["ok"] == 1.0, reply
    return reply["cursor"]["firstBatch"]


@pytest.fixture
def served(tmp_path):
    with ServerProcess(tmp_path) as server:
        yield server


# --- transactions ---------------------------------------------------------------------------------

def in_txn(lsid, number, **more):
    return {"lsid": lsid, "txnNumber": Int64(number), "autocommit": False, **more}


def end(name, lsid, number):
    return {name: 1, "$db": "admin", **in_txn(lsid, number)}


def test_a_commit_retried_after_a_crash_answers_ok_and_applies_nothing_again(served):
    s = new_lsid()
    with connect(served) as conn:
        assert run(conn, {"insert": "t", "documents": [{"_id": 1}], "startTransaction": True,
                          **in_txn(s, 4)})["ok"] == 1.0
        assert run(conn, end("commitTransaction", s, 4))["ok"] == 1.0
    served.restart()
    with connect(served) as conn:
        assert bare(run(conn, end("commitTransaction", s, 4))) == {"ok": 1.0}
        assert stored(conn) == [{"_id": 1}]
        # The session goes on from where it was: older numbers are refused, newer ones start anew.
        assert run(conn, end("commitTransaction", s, 3))["code"] == 225
        assert run(conn, {"insert": "t", "documents": [{"_id": 2}], "startTransaction": True,
                          **in_txn(s, 5)})["ok"] == 1.0
        assert run(conn, end("commitTransaction", s, 5))["ok"] == 1.0
        assert stored(conn) == [{"_id": 1}, {"_id": 2}]


def abort_it(conn, s):
    assert run(conn, end("abortTransaction", s, 4))["ok"] == 1.0


def leave_it_open(conn, s):
    pass


@pytest.mark.parametrize("ending", [abort_it, leave_it_open], ids=["aborted", "never committed"])
def test_a_commit_of_a_transaction_that_did_not_commit_before_the_crash_answers_no_such_transaction(
        served, ending):
    s = new_lsid()
    with connect(served) as conn:
        assert run(conn, {"insert": "t", "documents": [{"_id": 1}], "startTransaction": True,
                          **in_txn(s, 4)})["ok"] == 1.0
        ending(conn, s)
        served.restart()
    with connect(served) as conn:
        reply = run(conn, end("commitTransaction", s, 4))
        assert (reply["ok"], reply["code"], reply["codeName"]) == (0.0, 251, "NoSuchTransaction"), reply
        assert stored(conn) == []


def test_with_transaction_whose_commit_reply_is_lost_to_a_crash_applies_its_callback_once(served):
    relay = LosingRelay(served)
    try:
        with MongoClient("127.0.0.1", relay.port, serverSelectionTimeoutMS=60000) as client:
            coll = client.app.t
            coll.insert_one({"_id": "warm-up"})
            runs = []

            def transfer(session):
                runs.append(1)
                coll.insert_one({"_id": uuid.uuid4().hex, "op": "one transfer"}, session=session)

            relay.arm("commitTransaction")
            with client.start_session() as session:
                session.with_transaction(transfer)
            assert relay.lost.is_set()
            assert len(runs) == 1
            assert coll.count_documents({"op": "one transfer"}) == 1
    finally:
        relay.close()


# --- retryable writes -----------------------------------------------------------------------------

BIG = "x" * 70_000  # a reply holding it is larger than a kept reply may be

# Each case: the documents stored first, a retryable write, and what is stored after it ran once.
WRITES = {
    "insert": (
        [], {"insert": "t", "documents": [{"_id": 1}, {"_id": 2}]},
        [{"_id": 1}, {"_id": 2}]),
    "$inc update": (
        [{"_id": 1, "n": 0}], {"update": "t", "updates": [{"q": {"_id": 1}, "u": {"$inc": {"n": 1}}}]},
        [{"_id": 1, "n": 1}]),
    "upsert": (
        [], {"update": "t", "updates": [{"q": {"name": "a"}, "u": {"$inc": {"n": 1}}, "upsert": True}]},
        None),
    "delete of one of two matches": (
        [{"_id": 1, "k": 1}, {"_id": 2, "k": 1}], {"delete": "t", "deletes": [{"q": {"k": 1}, "limit": 1}]},
        [{"_id": 2, "k": 1}]),
    "findAndModify": (
        [{"_id": 1, "n": 0}],
        {"findAndModify": "t", "query": {"_id": 1}, "update": {"$inc": {"n": 1}}, "new": True},
        [{"_id": 1, "n": 1}]),
    "several statements": (
        [{"_id": 1, "n": 0}],
        {"update": "t", "updates": [{"q": {"_id": 1}, "u": {"$inc": {"n": 1}}},
                                    {"q": {"_id": 1}, "u": {"$inc": {"n": 10}}}]},
        [{"_id": 1, "n": 11}]),
}


@pytest.mark.parametrize("case", WRITES)
def test_a_retryable_write_sent_again_after_a_crash_answers_its_first_reply_and_runs_once(served, case):
    before, write, after = WRITES[case]
    command = {**write, "lsid": new_lsid(), "txnNumber": Int64(7)}
    with connect(served) as conn:
        if before:
            assert run(conn, {"insert": "t", "documents": before})["ok"] == 1.0
        first = run(conn, command)
        assert first["ok"] == 1.0 and "writeErrors" not in first, first
        once = stored(conn)
        if after is not None:
            assert once == after
    served.restart()
    with connect(served) as conn:
        assert bare(run(conn, command)) == bare(first)
        assert stored(conn) == once


def test_a_retryable_write_whose_reply_was_too_large_to_keep_is_refused_after_a_crash(served):
    command = {"findAndModify": "t", "query": {"_id": 1}, "update": {"$inc": {"n": 1}}, "new": True,
               "lsid": new_lsid(), "txnNumber": Int64(3)}
    with connect(served) as conn:
        assert run(conn, {"insert": "t", "documents": [{"_id": 1, "n": 0, "pad": BIG}]})["ok"] == 1.0
        assert run(conn, command)["value"]["n"] == 1
    served.restart()
    with connect(served) as conn:
        reply = run(conn, command)
        assert (reply["ok"], reply["code"], reply["codeName"]) == (0.0, 217, "IncompleteTransactionHistory")
        assert stored(conn)[0]["n"] == 1


# --- the records go with their session ------------------------------------------------------------

def test_ended_sessions_take_their_records_with_them(served):
    s = new_lsid()
    with connect(served) as conn:
        assert run(conn, {"insert": "t", "documents": [{"_id": 1}], "startTransaction": True,
                          **in_txn(s, 4)})["ok"] == 1.0
        assert run(conn, end("commitTransaction", s, 4))["ok"] == 1.0
        assert run(conn, {"endSessions": [s], "$db": "admin"})["ok"] == 1.0
    served.restart()
    with connect(served) as conn:
        assert run(conn, end("commitTransaction", s, 4))["code"] == 251


def test_records_of_sessions_idle_past_the_timeout_leave_the_file(tmp_path):
    """A registry whose sessions time out at once: the next record written removes the records
    before it. Started again with the usual half hour, the server finds only the last one."""
    first, last = new_lsid(), new_lsid()
    inc = {"update": "t", "updates": [{"q": {"_id": 1}, "u": {"$inc": {"n": 1}}}], "txnNumber": Int64(1)}
    services = make_services()
    services["session_registry"] = core.SessionRegistry(timeout_minutes=0)
    with running_server(tmp_path, services=services) as server, connect(server) as conn:
        assert run(conn, {"insert": "t", "documents": [{"_id": 1, "n": 0}]})["ok"] == 1.0
        assert run(conn, {**inc, "lsid": first})["nModified"] == 1
        assert run(conn, {**inc, "lsid": last})["nModified"] == 1
    with running_server(tmp_path) as server, connect(server) as conn:
        assert run(conn, {**inc, "lsid": last})["nModified"] == 1
        assert stored(conn) == [{"_id": 1, "n": 2}]
        # The first session's record is gone: its write is no longer known, and runs as new.
        assert run(conn, {**inc, "lsid": first})["nModified"] == 1
        assert stored(conn) == [{"_id": 1, "n": 3}]


def test_a_damaged_record_fails_its_sessions_numbered_commands_and_nothing_else(tmp_path):
    s = new_lsid()
    client = core.TarnLocalClient(str(tmp_path))
    client.sync_kv_put("table:__sessions", str(uuid.UUID(bytes=bytes(s["id"]))), "not a record")
    client.close()
    del client
    inc = {"update": "t", "updates": [{"q": {"_id": 1}, "u": {"$inc": {"n": 1}}}], "txnNumber": Int64(1)}
    with running_server(tmp_path) as server, connect(server) as conn:
        assert run(conn, {"insert": "t", "documents": [{"_id": 1, "n": 0}]})["ok"] == 1.0
        reply = run(conn, {**inc, "lsid": s})
        assert reply["ok"] == 0.0 and "session record is damaged" in reply["errmsg"], reply
        assert run(conn, {**inc, "lsid": new_lsid()})["nModified"] == 1
        assert stored(conn) == [{"_id": 1, "n": 1}]


def test_the_records_are_no_collection_of_any_database(server, mongo):
    s = new_lsid()
    with connect(server) as conn:
        assert run(conn, {"insert": "t", "documents": [{"_id": 1}], "lsid": s, "txnNumber": Int64(1)})["n"] == 1
        assert run(conn, {"insert": "t", "documents": [{"_id": 2}], "startTransaction": True,
                          **in_txn(s, 2)})["ok"] == 1.0
        assert run(conn, end("commitTransaction", s, 2))["ok"] == 1.0
        assert run(conn, {"create": "__sessions"})["codeName"] == "InvalidNamespace"
    assert mongo.list_database_names() == ["app"]
    assert mongo.app.list_collection_names() == ["t"]
