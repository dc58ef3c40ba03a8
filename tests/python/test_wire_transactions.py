"""Sessions and multi-document transactions over the wire: the transaction records of a connection,
the session and transaction commands, driver-style transactions through PyMongo, and the isolation
of one session's transaction from every other connection."""

import os
import signal
import subprocess
import sys
import threading
import time

import bson
import pytest
from pymongo import MongoClient
from pymongo.errors import OperationFailure

import nimbat._nimbat_core as core
import nimbat.wire.commands._registry as registry
from wire_harness import RawConnection, op_msg, running_server

# --- test commands ---------------------------------------------------------------------------------
# Collection writes and reads as Python handlers of the host table, so that the transaction machinery
# is exercised through the dispatcher whatever the native data commands offer.


def put_docs(ctx, command, sequences):
    coll = ctx.get_collection(command["$db"], command["putDocs"])
    for doc in command["documents"]:
        coll.insert_one(doc)
    return {"n": len(command["documents"]), "ok": 1.0}


def get_docs(ctx, command, sequences):
    coll = ctx.get_collection(command["$db"], command["getDocs"])
    return {"docs": sorted(d["_id"] for d in coll.find({})), "ok": 1.0}


@pytest.fixture
def server(tmp_path, monkeypatch):
    monkeypatch.setitem(registry._HANDLERS, "putDocs", put_docs)
    monkeypatch.setitem(registry._HANDLERS, "getDocs", get_docs)
    with running_server(tmp_path) as running:
        yield running


def lsid(n):
    return {"id": bson.Binary(bytes([n]) * 16, 4)}


def put(conn, ids, session=None, **fields):
    doc = {"putDocs": "c", "documents": [{"_id": i} for i in ids], "$db": "app", **fields}
    if session is not None:
        doc["lsid"] = session
    return conn.command(doc).doc


def ids_seen(conn):
    reply = conn.command({"getDocs": "c", "$db": "app"}).doc
    assert reply["ok"] == 1.0, reply
    return reply["docs"]


def txn(conn, name, session):
    return conn.command({name: 1, "lsid": session, "$db": "admin"}).doc


def set_wait(conn, millis):
    conn.command({"setParameter": 1, "maxTransactionLockRequestTimeoutMillis": millis, "$db": "admin"})


# --- records and context operations ----------------------------------------------------------------

@pytest.fixture
def ctx(client):
    return core.ConnectionContext(client, 1, ("127.0.0.1", 1), core.CursorRegistry())


def test_record_lifecycle_on_one_session(ctx):
    first = ctx.start_transaction({"id": "s"})
    assert first.state == core.TransactionState.ACTIVE and first.state == 1
    assert first.start_time == 0.0 and type(first.txn_session).__name__ == "TransactionSession"
    with pytest.raises(core.TransactionError, match="Transaction already in progress on this session"):
        ctx.start_transaction("s")  # the bare id and the dict name one session
    assert ctx.get_transaction({"id": "s"}) is first
    assert ctx.commit_transaction("s") is None
    assert first.state == core.TransactionState.COMMITTED and ctx.get_transaction("s") is None
    with pytest.raises(core.TransactionError, match="No transaction in progress"):
        ctx.commit_transaction("s")
    second = ctx.start_transaction("s")
    assert second.txn_number > first.txn_number
    assert ctx.abort_transaction("s") == 0
    with pytest.raises(core.TransactionError, match="No transaction in progress"):
        ctx.abort_transaction("s")
    with pytest.raises(core.TransactionError, match="No transaction in progress"):
        ctx.commit_transaction("never")
    assert ctx.get_transaction(None) is None


def test_transaction_writes_wait_in_the_slot_until_commit(ctx, client):
    ctx.start_transaction("s")
    ctx.get_collection("app", "c").insert_one({"_id": 1})
    ctx.abort_transaction("s")
    assert client.get_db("app").collection("c").find({}) == []
    ctx.start_transaction("s")
    ctx.get_collection("app", "c").insert_one({"_id": 2})
    ctx.commit_transaction("s")
    assert client.get_db("app").collection("c").find({}) == [{"_id": 2}]


def test_a_failing_host_commit_keeps_the_record_active():
    class Session:
        def __init__(self):
            self.fail = True

        def commit(self):
            if self.fail:
                raise OSError("disk gone")

        def rollback(self):
            pass

    session = Session()
    record = core.SessionTransaction(7, session)
    assert (record.txn_number, record.txn_session) == (7, session)
    with pytest.raises(OSError, match="disk gone"):
        core.commit_active_transaction(None, record)
    assert record.state == core.TransactionState.ACTIVE
    session.fail = False
    assert core.commit_active_transaction(None, record) is None
    assert record.state == core.TransactionState.COMMITTED
    with pytest.raises(core.TransactionError, match="No transaction in progress"):
        core.abort_active_transaction(record)
    with pytest.raises(core.TransactionError, match="No transaction in progress"):
        core.abort_active_transaction(None)
    with pytest.raises(TypeError, match="argument 'txn'"):
        core.commit_active_transaction(None, "record")
    record.state = core.TransactionState.ACTIVE
    assert core.abort_active_transaction(record) == 0 and record.state == 3
    with pytest.raises(TypeError, match="argument 'state'"):
        record.state = 1
    with pytest.raises(TypeError):
        assert core.TransactionState.ABORTED < core.TransactionState.COMMITTED


def test_a_dropped_context_aborts_its_transaction(client):
    ctx = core.ConnectionContext(client, 1, ("h", 1), None)
    ctx.start_transaction("s")
    ctx.get_collection("app", "c").insert_one({"_id": 1})
    del ctx
    client.wire_txn_begin()  # the slot is free again
    client.wire_txn_abort()
    assert client.get_db("app").collection("c").find({}) == []


# --- session and transaction commands --------------------------------------------------------------

def test_start_session_and_the_session_commands(server):
    with RawConnection(server.port) as conn:
        reply = conn.command({"startSession": 1, "$db": "admin"}).doc
        sid = reply["id"]["id"]
        assert isinstance(sid, bson.Binary) and sid.subtype == 4 and len(sid) == 16
        assert list(reply)[:3] == ["id", "timeoutMinutes", "ok"] and reply["timeoutMinutes"] == 30
        registry_ = server.services["session_registry"]
        assert registry_.count == 1
        conn.command({"ping": 1, "lsid": {"id": sid}, "$db": "admin"})
        assert registry_.count == 1  # the same session, not a second one
        for name in ("endSessions", "refreshSessions", "killSessions"):
            assert conn.command({name: [], "$db": "admin"}).doc["ok"] == 1.0
            assert conn.command({name: 1, "$db": "admin"}).doc["code"] == 1  # not iterable
        assert registry_.count == 1
        conn.command({"endSessions": [{"id": sid}], "$db": "admin"})
        assert registry_.count == 0
        conn.command({"startSession": 1, "$db": "admin"})
        assert conn.command({"killAllSessions": "ignored", "$db": "admin"}).doc["ok"] == 1.0
        assert registry_.count == 0


def test_raw_transaction_commands(server):
    s = lsid(1)
    with RawConnection(server.port) as conn, RawConnection(server.port) as other:
        assert txn(conn, "startTransaction", s)["ok"] == 1.0
        assert put(conn, [1, 2], s)["n"] == 2
        assert txn(conn, "abortTransaction", s)["ok"] == 1.0
        assert ids_seen(other) == []

        txn(conn, "startTransaction", s)
        again = txn(conn, "startTransaction", s)
        assert (again["code"], again["codeName"]) == (251, "NoSuchTransaction")
        assert again["errmsg"] == "Transaction already in progress on this session"
        put(conn, [3], s)
        assert txn(conn, "commitTransaction", s)["ok"] == 1.0
        twice = txn(conn, "commitTransaction", s)
        assert (twice["code"], twice["errmsg"]) == (251, "No transaction in progress")
        assert ids_seen(other) == [3]

        for name in ("startTransaction", "commitTransaction", "abortTransaction"):
            reply = conn.command({name: 1, "lsid": None, "$db": "admin"}).doc
            assert (reply["code"], reply["errmsg"]) == (72, f"{name} requires lsid")
        assert txn(conn, "abortTransaction", lsid(9))["code"] == 251


def test_autocommit_false_without_a_transaction_is_refused(server):
    with RawConnection(server.port) as conn:
        reply = put(conn, [1], lsid(2), txnNumber=1, autocommit=False)
        assert (reply["code"], reply["errmsg"]) == (251, "No transaction in progress")
        reply = put(conn, [1], None, autocommit=False)
        assert reply["code"] == 72
        reply = put(conn, [1], lsid(2), txnNumber=1, startTransaction=True, autocommit=True)
        assert reply["code"] == 72
        assert ids_seen(conn) == []


def test_driver_style_fields_start_and_join_the_transaction(server):
    s = lsid(3)
    with RawConnection(server.port) as conn, RawConnection(server.port) as other:
        fields = {"txnNumber": 1, "autocommit": False}
        assert put(conn, [1], s, startTransaction=True, **fields)["ok"] == 1.0
        assert put(conn, [2], s, **fields)["ok"] == 1.0
        # A newer transaction number abandons the older transaction of the session.
        assert put(conn, [3], s, startTransaction=True, txnNumber=2, autocommit=False)["ok"] == 1.0
        assert txn(conn, "commitTransaction", s)["ok"] == 1.0
        assert ids_seen(other) == [3]


# --- isolation between sessions --------------------------------------------------------------------

def test_other_connections_neither_see_nor_join_an_open_transaction(server):
    a, b = lsid(4), lsid(5)
    with RawConnection(server.port) as owner, RawConnection(server.port) as other:
        set_wait(other, 100)
        txn(owner, "startTransaction", a)
        put(owner, [1], a)
        assert owner.command({"getDocs": "c", "lsid": a, "$db": "app"}).doc["docs"] == [1]
        for reply in (other.command({"getDocs": "c", "$db": "app"}).doc, put(other, [2]), put(other, [2], b)):
            assert (reply["code"], reply["codeName"]) == (112, "WriteConflict")
        refused = txn(other, "startTransaction", b)
        assert refused["code"] == 112
        txn(owner, "abortTransaction", a)
        assert ids_seen(other) == [] and put(other, [2], b)["n"] == 1
        assert ids_seen(owner) == [2]


def test_a_waiting_writer_runs_after_the_transaction_and_outside_it(server):
    a = lsid(6)
    with RawConnection(server.port) as owner, RawConnection(server.port) as other:
        set_wait(other, 60000)
        txn(owner, "startTransaction", a)
        put(owner, [1], a)
        replies = []
        writer = threading.Thread(target=lambda: replies.append(put(other, [2])))
        writer.start()
        with RawConnection(server.port) as watcher:
            # The writer is registered and waiting before the owner aborts.
            while not any("putDocs" in op["command"]
                          for op in watcher.command({"currentOp": 1, "$all": True, "$db": "admin"}).doc["inprog"]):
                pass
        txn(owner, "abortTransaction", a)
        writer.join()
        assert replies[0]["n"] == 1
        assert ids_seen(owner) == [2]  # the waiting write survived the abort of the transaction


def wait_until_running(watcher, name, running=True):
    for _ in range(20000):
        ops = watcher.command({"currentOp": 1, "$all": True, "$db": "admin"}).doc["inprog"]
        if any(name in op["command"] for op in ops) == running:
            return
    raise AssertionError(f"{name} never {'showed up in' if running else 'left'} currentOp")


@pytest.fixture
def held(server, monkeypatch):
    """A command outside any transaction ('hold') that runs until the test lets it go."""
    release = threading.Event()

    def hold(ctx, command, sequences):
        release.wait(60)
        return {"ok": 1.0}

    monkeypatch.setitem(registry._HANDLERS, "hold", hold)
    conn = RawConnection(server.port, timeout=60)
    conn.send(op_msg({"hold": 1, "$db": "app"}))
    yield release
    release.set()
    assert conn.reply().doc["ok"] == 1.0
    conn.close()


def test_with_no_transaction_open_nothing_is_refused_for_waiting_on_other_commands(server, held):
    # The wait for a transaction is as short as it can be: a wait that counted against it here
    # would be refused at once.
    a = lsid(15)
    with RawConnection(server.port, timeout=60) as watcher, \
            RawConnection(server.port, timeout=60) as starter, \
            RawConnection(server.port, timeout=60) as plain:
        wait_until_running(watcher, "hold")
        set_wait(watcher, 60000)
        starter.send(op_msg({"startTransaction": 1, "lsid": a, "$db": "admin"}))  # waits for 'hold'
        wait_until_running(watcher, "startTransaction")
        set_wait(watcher, 0)
        # Behind the start until it steps back ('hold' still runs), and never refused for that.
        assert put(plain, [1])["n"] == 1
        starter.close()  # the start gives up: its client is gone
        # Once it has: a start let in by the end of 'hold' before it saw its client go would hold
        # the session's transaction until its connection ended.
        wait_until_running(watcher, "startTransaction", running=False)
        held.set()
        set_wait(watcher, 60000)  # 'hold' may take a moment to end: the start below waits for it
        assert txn(watcher, "startTransaction", a)["ok"] == 1.0
        txn(watcher, "abortTransaction", a)
        assert ids_seen(watcher) == [1]


def test_writes_outside_transactions_wait_for_one_another_and_are_never_refused(mongo, server):
    mongo.admin.command("setParameter", 1, maxTransactionLockRequestTimeoutMillis=0)
    refused = []

    def write(name):
        with MongoClient("127.0.0.1", server.port) as own:
            for i in range(200):
                try:
                    own.app[name].insert_one({"_id": i})
                except OperationFailure as error:
                    refused.append(error.code)

    writers = [threading.Thread(target=write, args=(name,)) for name in ("a", "b", "c")]
    for writer in writers:
        writer.start()
    for writer in writers:
        writer.join()
    assert refused == []
    assert [mongo.app[name].count_documents({}) for name in ("a", "b", "c")] == [200] * 3


def test_a_steady_flow_of_short_transactions_never_keeps_writes_outside_them_out(mongo, server):
    # Sessions start a transaction the moment their last one commits, so some start is always
    # waiting; a write outside a transaction still gets its turn among them, never refused.
    sessions = 4
    mongo.admin.command("setParameter", 1, maxTransactionLockRequestTimeoutMillis=1000)
    stop = threading.Event()
    committed = []
    failed = []

    def transact(i):
        with MongoClient("127.0.0.1", server.port) as own, own.start_session() as session:
            while not stop.is_set():
                try:
                    session.with_transaction(lambda s: own.app.t.insert_one({"i": i}, session=s))
                except Exception as error:  # reported below
                    failed.append(error)
                    return
                committed.append(i)

    loops = [threading.Thread(target=transact, args=(i,)) for i in range(sessions)]
    for loop in loops:
        loop.start()
    try:
        for _ in range(6000):  # until the flow is under way (a minute at the very most)
            if len(committed) >= 20 or failed:
                break
            time.sleep(0.01)
        with MongoClient("127.0.0.1", server.port, retryWrites=False) as plain:
            for i in range(10):
                plain.app.plain.insert_one({"_id": i})
    finally:
        stop.set()
        for loop in loops:
            loop.join()
    assert failed == []
    assert mongo.app.plain.count_documents({}) == 10


@pytest.mark.parametrize("wait_ms", [60000, 100])
def test_a_start_waiting_for_a_running_command_keeps_other_commands_out_only_briefly(server, held, wait_ms):
    # 'hold' runs until the test lets it go; the start waits for it, for maxTransactionLock-
    # RequestTimeoutMillis at most, and commands that come after the start are not held up
    # with it meanwhile.
    a = lsid(16)
    statement = {"lsid": a, "txnNumber": bson.Int64(1), "autocommit": False}
    with RawConnection(server.port, timeout=60) as watcher, \
            RawConnection(server.port, timeout=60) as starter, \
            RawConnection(server.port, timeout=30) as other:
        wait_until_running(watcher, "hold")
        set_wait(watcher, wait_ms)
        starter.send(op_msg({"putDocs": "c", "documents": [{"_id": 1}], **statement,
                             "startTransaction": True, "$db": "app"}))
        wait_until_running(watcher, "startTransaction")
        assert ids_seen(other) == []  # 'hold' still runs
        if wait_ms < 60000:
            refused = starter.reply().doc
            assert (refused["code"], refused["codeName"], refused["errorLabels"]) == \
                (112, "WriteConflict", ["TransientTransactionError"]), refused
            held.set()
        else:
            held.set()
            assert starter.reply().doc["n"] == 1
            committed = starter.command({"commitTransaction": 1, **statement, "$db": "admin"}).doc
            assert committed["ok"] == 1.0, committed
            assert ids_seen(other) == [1]


def test_closing_a_connection_frees_the_slot_at_once(server):
    a, b = lsid(7), lsid(8)
    owner = RawConnection(server.port)
    txn(owner, "startTransaction", a)
    put(owner, [1], a)
    owner.close()
    with RawConnection(server.port) as other:
        set_wait(other, 60000)
        assert txn(other, "startTransaction", b)["ok"] == 1.0
        put(other, [2], b)
        txn(other, "commitTransaction", b)
        assert ids_seen(other) == [2]


CHILD = r"""
import socket, struct, sys, time
import bson

def msg(doc, rid):
    body = struct.pack("<I", 0) + b"\x00" + bson.encode(doc)
    return struct.pack("<iiii", 16 + len(body), rid, 0, 2013) + body

def reply(sock):
    data = b""
    while len(data) < 4:
        data += sock.recv(4 - len(data))
    n = struct.unpack("<i", data)[0]
    while len(data) < n:
        data += sock.recv(n - len(data))
    return bson.decode(data[21:])

sock = socket.create_connection(("127.0.0.1", int(sys.argv[1])))
s = {"id": bson.Binary(b"\x0b" * 16, 4)}
sock.sendall(msg({"startTransaction": 1, "lsid": s, "$db": "admin"}, 1))
assert reply(sock)["ok"] == 1.0
sock.sendall(msg({"putDocs": "c", "documents": [{"_id": 1}], "lsid": s, "$db": "app"}, 2))
assert reply(sock)["ok"] == 1.0
print("ready", flush=True)
time.sleep(600)
"""


def test_a_killed_client_leaves_nothing_and_frees_the_slot(server):
    child = subprocess.Popen([sys.executable, "-c", CHILD, str(server.port)], stdout=subprocess.PIPE, text=True)
    try:
        assert child.stdout.readline().strip() == "ready"
        os.kill(child.pid, signal.SIGKILL)
    finally:
        child.wait()
    with RawConnection(server.port) as other:
        set_wait(other, 60000)
        assert txn(other, "startTransaction", lsid(12))["ok"] == 1.0
        txn(other, "commitTransaction", lsid(12))
        assert ids_seen(other) == []


def test_a_transaction_past_its_lifetime_is_aborted(server):
    a = lsid(13)
    with RawConnection(server.port) as owner, RawConnection(server.port) as other:
        owner.command({"setParameter": 1, "transactionLifetimeLimitSeconds": 1, "$db": "admin"})
        set_wait(other, 60000)
        txn(owner, "startTransaction", a)
        put(owner, [1], a)
        assert put(other, [2])["n"] == 1  # waits for the lifetime to run out, then writes
        late = put(owner, [3], a, txnNumber=1, autocommit=False)
        assert late["code"] == 251
        assert txn(owner, "commitTransaction", a)["code"] == 251
        assert ids_seen(other) == [2]


def test_a_session_may_move_between_connections(server):
    s = lsid(14)
    with RawConnection(server.port) as first, RawConnection(server.port) as second:
        put(first, [1], s, startTransaction=True, txnNumber=1, autocommit=False)
        put(second, [2], s, txnNumber=1, autocommit=False)
        assert txn(second, "commitTransaction", s)["ok"] == 1.0
        assert ids_seen(first) == [1, 2]


# --- ending a transaction while a statement of it runs ----------------------------------------------
# The statement runs on a second connection of the session; the test looks at the transaction
# through an in-process context, so that it needs no server worker of its own.

DRIVER = {"txnNumber": bson.Int64(1), "autocommit": False}
ENDING = "Transaction is being committed or aborted"


@pytest.fixture
def slow_statement(server, monkeypatch):
    """'putSlowly' inserts its first document, then waits for the test before inserting the rest."""
    started, release = threading.Event(), threading.Event()

    def put_slowly(ctx, command, sequences):
        coll = ctx.get_collection(command["$db"], command["putSlowly"])
        first, *rest = command["documents"]
        coll.insert_one(first)
        started.set()
        release.wait(60)
        for doc in rest:
            coll.insert_one(doc)
        return {"n": len(command["documents"]), "ok": 1.0}

    monkeypatch.setitem(registry._HANDLERS, "putSlowly", put_slowly)
    yield started, release
    release.set()


def first_refusal(server, session):
    """Runs statements of the session's transaction (in process) until one is refused; that refusal."""
    ctx = core.ConnectionContext(server.client, 99, ("127.0.0.1", 1), **server.services)
    for _ in range(100000):
        reply = core.rs_dispatch(ctx, {}, {"find": "c", "lsid": session, "$db": "app", **DRIVER}, None,
                                 core.make_error, core.error_response, {}, None)
        if reply["ok"] == 0:
            return reply
    raise AssertionError("the statements were never refused")


def send_end(command):
    def end(owner, session):
        owner.send(op_msg({**command, "lsid": session, **DRIVER}))
        return owner.reply
    return end


def close_owner(owner, session):
    owner.close()
    return lambda: None


def start_newer(owner, session):
    owner.send(op_msg({"putDocs": "c", "documents": [{"_id": 9}], "lsid": session, "$db": "app", **DRIVER,
                       "txnNumber": bson.Int64(2), "startTransaction": True}))

    def finish():
        assert owner.reply().doc["ok"] == 1.0
        commit = {"commitTransaction": 1, "lsid": session, "$db": "admin", **DRIVER, "txnNumber": bson.Int64(2)}
        return owner.command(commit)
    return finish


# Each case: how the transaction is ended while the statement runs, and what is stored afterwards.
ENDS = {
    "abortTransaction": (send_end({"abortTransaction": 1, "$db": "admin"}), []),
    "commitTransaction": (send_end({"commitTransaction": 1, "$db": "admin"}), [0, 1, 2]),
    "the owner's connection closes": (close_owner, []),
    "a start with a newer txnNumber": (start_newer, [9]),
}


@pytest.mark.parametrize("name", ENDS)
def test_a_transaction_ends_only_once_its_running_statement_is_over(server, slow_statement, name):
    end, stored = ENDS[name]
    started, release = slow_statement
    s = lsid(17)
    owner = RawConnection(server.port, timeout=60)
    with RawConnection(server.port, timeout=60) as runner:
        assert put(owner, [0], s, startTransaction=True, **DRIVER)["ok"] == 1.0
        runner.send(op_msg({"putSlowly": "c", "documents": [{"_id": 1}, {"_id": 2}], "lsid": s, "$db": "app",
                            **DRIVER}))
        assert started.wait(60)
        finish = end(owner, s)
        # The end has begun and waits for the statement: new statements are refused meanwhile.
        refusal = first_refusal(server, s)
        assert (refusal["code"], refusal["errmsg"]) == (251, ENDING)
        release.set()
        reply = runner.reply().doc
        assert (reply["ok"], reply["n"]) == (1.0, 2)  # the whole statement ran in the transaction
        ended = finish()
        assert ended is None or ended.doc["ok"] == 1.0
        assert ids_seen(runner) == stored
    owner.close()


def test_an_end_that_stops_waiting_keeps_the_rest_of_the_statement_out(server, slow_statement):
    started, release = slow_statement
    s = lsid(18)
    with RawConnection(server.port, timeout=60) as owner, RawConnection(server.port, timeout=60) as runner:
        assert put(owner, [0], s, startTransaction=True, **DRIVER)["ok"] == 1.0
        runner.send(op_msg({"putSlowly": "c", "documents": [{"_id": 1}, {"_id": 2}], "lsid": s, "$db": "app",
                            **DRIVER}))
        assert started.wait(60)
        ender = RawConnection(server.port, timeout=60)
        send_end({"abortTransaction": 1, "$db": "admin"})(ender, s)
        assert first_refusal(server, s)["errmsg"] == ENDING
        ender.close()  # nobody waits for the abort any more: it goes ahead without the statement
        for _ in range(100000):
            if first_refusal(server, s)["errmsg"] != ENDING:
                break
        release.set()
        reply = runner.reply().doc
        assert (reply["code"], reply["errmsg"]) == (251, "Transaction has ended while this statement of it was running")
        assert ids_seen(owner) == []


# --- PyMongo ---------------------------------------------------------------------------------------

class Boom(Exception):
    pass


def test_pymongo_transaction_commits_all_or_nothing(mongo):
    db = mongo.app
    with mongo.start_session() as s:
        with pytest.raises(Boom):
            with s.start_transaction():
                db.command("putDocs", "c", documents=[{"_id": 1}], session=s)
                db.command("putDocs", "c", documents=[{"_id": 2}], session=s)
                raise Boom()
        assert db.command("getDocs", "c")["docs"] == []
        with s.start_transaction():
            db.command("putDocs", "c", documents=[{"_id": 1}], session=s)
            db.command("putDocs", "c", documents=[{"_id": 2}], session=s)
        assert db.command("getDocs", "c")["docs"] == [1, 2]


def test_pymongo_insert_one_in_a_transaction(mongo, server):
    coll = mongo.app.c
    with mongo.start_session() as s:
        with pytest.raises(Boom):
            with s.start_transaction():
                coll.insert_one({"_id": 1}, session=s)
                raise Boom()
        assert list(coll.find()) == []
        with s.start_transaction():
            coll.insert_one({"_id": 1}, session=s)
            coll.insert_one({"_id": 2}, session=s)
        assert sorted(d["_id"] for d in coll.find()) == [1, 2]
    mongo.admin.command("setParameter", 1, maxTransactionLockRequestTimeoutMillis=100)
    with MongoClient("127.0.0.1", server.port) as other, mongo.start_session() as s:
        with s.start_transaction():
            coll.insert_one({"_id": 3}, session=s)
            with pytest.raises(OperationFailure) as info:
                other.app.c.insert_one({"_id": 4})
            assert info.value.code == 112
    assert sorted(d["_id"] for d in coll.find()) == [1, 2, 3]
