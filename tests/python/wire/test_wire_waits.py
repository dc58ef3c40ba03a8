"""Commands that wait (change-stream getMores, commands at the transaction gate), more of them than
the machine has cores: each waits on its own connection's thread, so the server goes on answering
others, the owner of a transaction can always commit and every waiter gets its turn after it, and
stopping the server ends every wait."""

import os
import select
import threading
import time
import uuid

import pytest
from bson import Binary, Int64
from pymongo import MongoClient
from pymongo.errors import OperationFailure

from wire_harness import RawConnection, op_msg, running_server, wait_until

# More waiters than cores: a server that served connections from a pool of one thread per core
# would have had every thread taken by them.
WAITERS = max(os.cpu_count() or 1, 2) + 1
# Far longer than any reply below may take, so a reply that comes at all came because the wait
# was cut short, not because it ran out.
HOUR_MS = 3_600_000


def admin(conn, doc):
    return conn.command({**doc, "$db": "admin"}).doc


def open_change_stream_waits(port):
    """WAITERS connections, each with a change-stream getMore asking to wait an hour."""
    waiting = []
    for _ in range(WAITERS):
        conn = RawConnection(port, timeout=30)
        opened = conn.command({"aggregate": "events", "pipeline": [{"$changeStream": {}}],
                               "cursor": {}, "$db": "app"}).doc
        assert opened["ok"] == 1.0, opened
        conn.send(op_msg({"getMore": Int64(opened["cursor"]["id"]), "collection": "events",
                          "maxTimeMS": Int64(HOUR_MS), "$db": "app"}))
        waiting.append(conn)
    return waiting


def test_change_stream_getmores_that_ask_to_wait_for_ever_return_and_leave_the_server_serving(server):
    waiting = open_change_stream_waits(server.port)
    try:
        with RawConnection(server.port, timeout=30) as fresh:
            assert admin(fresh, {"ping": 1})["ok"] == 1.0
        for conn in waiting:
            answer = conn.reply().doc
            assert answer["ok"] == 1.0 and answer["cursor"]["nextBatch"] == [], answer
    finally:
        for conn in waiting:
            conn.close()


def stop_within(server, seconds):
    """Whether server.stop() returns within `seconds` (a generous bound: it never gets close)."""
    stopper = threading.Thread(target=server.stop, daemon=True)
    stopper.start()
    stopper.join(seconds)
    return not stopper.is_alive()


def open_transaction(port, wait_millis):
    """A connection with a transaction open, writes of others waiting up to `wait_millis` for it."""
    owner = RawConnection(port, timeout=30)
    admin(owner, {"setParameter": 1, "maxTransactionLockRequestTimeoutMillis": wait_millis})
    owner.txn = {"lsid": {"id": Binary(uuid.uuid4().bytes, 4)}, "txnNumber": Int64(1),
                 "autocommit": False}
    started = owner.command({"insert": "t", "documents": [{"_id": 1}], **owner.txn,
                             "startTransaction": True, "$db": "app"}).doc
    assert started["ok"] == 1.0, started
    return owner


def open_gate_waits(port):
    """A transaction, and WAITERS connections each with a write waiting (up to a minute) for it."""
    owner = open_transaction(port, 60000)
    waiting = [owner]
    for i in range(WAITERS):
        conn = RawConnection(port, timeout=30)
        conn.send(op_msg({"insert": "t", "documents": [{"_id": 100 + i}], "$db": "app"}))
        waiting.append(conn)
    return waiting


@pytest.mark.parametrize("open_waits", [open_change_stream_waits, open_gate_waits])
def test_stopping_the_server_ends_waiting_commands(tmp_path, open_waits):
    with running_server(tmp_path) as running:
        waiting = open_waits(running.port)
        try:
            assert stop_within(running.server, 30)
        finally:
            for conn in waiting:
                conn.close()


def test_commands_waiting_at_the_gate_never_keep_the_owner_from_committing(server):
    owner, *blocked = open_gate_waits(server.port)
    try:
        with RawConnection(server.port, timeout=30) as fresh:
            assert admin(fresh, {"ping": 1})["ok"] == 1.0
        committed = admin(owner, {"commitTransaction": 1, **owner.txn})
        assert committed["ok"] == 1.0, committed
        # Every waiter waited for the commit and then ran: none was turned away for want of a
        # thread to wait on.
        for conn in blocked:
            answer = conn.reply().doc
            assert answer["ok"] == 1.0 and answer["n"] == 1, answer
    finally:
        for conn in [owner, *blocked]:
            conn.close()


def waiting_writes(server):
    return [op for op in server.services["op_tracker"].active_ops()
            if op["op"] == "insert" and op["ns"] == "app.t"]


def stopped_by_time_limit(server):
    with RawConnection(server.port, timeout=120) as timed:
        return timed.command({"insert": "t", "documents": [{"_id": 2}], "maxTimeMS": 200,
                              "$db": "app"}).doc


def stopped_by_kill_op(server):
    with RawConnection(server.port, timeout=120) as killed, RawConnection(server.port, timeout=30) as killer:
        killed.send(op_msg({"insert": "t", "documents": [{"_id": 2}], "$db": "app"}))
        waiting = wait_until(lambda: waiting_writes(server), timeout=60)
        assert waiting, "the write never showed as waiting"
        assert admin(killer, {"killOp": 1, "op": waiting[0]["opid"]})["ok"] == 1.0
        return killed.reply().doc


@pytest.mark.parametrize("stop, code, code_name", [
    (stopped_by_time_limit, 50, "MaxTimeMSExpired"),
    (stopped_by_kill_op, 11601, "Interrupted"),
])
def test_a_write_waiting_at_the_gate_stops_when_its_time_limit_passes_or_kill_op_names_it(
        server, stop, code, code_name):
    """Behind another session's transaction a write waits for up to half a minute (the gate's own
    limit, a WriteConflict when it runs out); its maxTimeMS or a killOp ends the wait before that
    and the command is answered by why."""
    owner = open_transaction(server.port, 30000)
    try:
        answer = stop(server)
        assert (answer["ok"], answer["code"], answer["codeName"]) == (0.0, code, code_name), answer
        # The stopped write never ran.
        committed = admin(owner, {"commitTransaction": 1, **owner.txn})
        assert committed["ok"] == 1.0, committed
        with RawConnection(server.port, timeout=30) as reader:
            found = reader.command({"find": "t", "filter": {"_id": 2}, "$db": "app"}).doc
            assert found["cursor"]["firstBatch"] == [], found
    finally:
        owner.close()


# Sessions that open transactions back to back, each holding the gate for a second: several of
# their starts always wait behind the open one, together far longer than the gate's patience,
# which is three times what one of them holds it.
STREAMERS = 8
HOLD_SECONDS = 1.0
PATIENCE_MS = 3000


def test_writes_get_in_between_transactions_opened_back_to_back(server):
    """A write waiting for an open transaction goes in when it ends, before the starts that were
    waiting already; it fails only if one transaction held the gate past the patience. Queued
    behind every waiting start, each write was refused WriteConflict after waiting for several."""
    stop = threading.Event()
    opened = threading.Semaphore(0)
    failures = []

    def stream():
        with MongoClient("127.0.0.1", server.port) as c:
            while not stop.is_set():
                try:
                    with c.start_session() as session, session.start_transaction():
                        c.streamed.stream.insert_one({}, session=session)
                        opened.release()
                        stop.wait(HOLD_SECONDS)
                except OperationFailure as e:
                    failures.append(e)

    with MongoClient("127.0.0.1", server.port) as root:
        root.admin.command("setParameter", 1, maxTransactionLockRequestTimeoutMillis=PATIENCE_MS)
    streamers = [threading.Thread(target=stream) for _ in range(STREAMERS)]
    for thread in streamers:
        thread.start()
    try:
        # The stream is under way: as many transactions opened as there are streamers.
        for _ in range(STREAMERS):
            assert opened.acquire(timeout=120), "the transactions never got going"
        with MongoClient("127.0.0.1", server.port) as root:
            for i in range(4):
                root.other.writes.insert_one({"_id": i})
            assert root.other.writes.count_documents({}) == 4
    finally:
        stop.set()
        for thread in streamers:
            thread.join(120)
    assert [e for e in failures if e.code != 112] == []


# --- setParameter ------------------------------------------------------------------------------

@pytest.mark.parametrize("fields, code, message", [
    ({"junk0": "x" * 1000}, 72, "attempted to set unrecognized parameter [junk0]"),
    ({"logLevel": 1, "noSuch": 1}, 72, "attempted to set unrecognized parameter [noSuch]"),
    ({"maxTransactionLockRequestTimeoutMillis": -1}, 2,
     "invalid value for parameter maxTransactionLockRequestTimeoutMillis: must be between 0 and 60000"),
    ({"maxTransactionLockRequestTimeoutMillis": [1]}, 14,
     "invalid value for parameter maxTransactionLockRequestTimeoutMillis: expected an integer"),
    ({"transactionLifetimeLimitSeconds": "abc"}, 14,
     "invalid value for parameter transactionLifetimeLimitSeconds: expected an integer"),
    ({"transactionLifetimeLimitSeconds": 0}, 2,
     "invalid value for parameter transactionLifetimeLimitSeconds: must be between 1 and 2147483647"),
    ({"logLevel": 2.5}, 14, "invalid value for parameter logLevel: expected an integer"),
    ({"logLevel": True}, 14, "invalid value for parameter logLevel: expected an integer"),
    ({"quiet": "yes"}, 14, "invalid value for parameter quiet: expected a boolean"),
    ({"slowOpSampleRate": 2}, 2, "invalid value for parameter slowOpSampleRate: must be between 0 and 1"),
    ({"ttlMonitorSleepSecs": 0}, 2,
     "invalid value for parameter ttlMonitorSleepSecs: must be between 1 and 2147483647"),
    ({"authenticationMechanisms": ["X" * 100]}, 2,
     "invalid value for parameter authenticationMechanisms: unknown mechanism " + "X" * 100),
    ({"featureCompatibilityVersion": "7.0"}, 14,
     "invalid value for parameter featureCompatibilityVersion: expected a document {version: <string>}"),
])
def test_set_parameter_refuses_unknown_names_and_bad_values_and_changes_nothing(server, fields, code, message):
    store = server.services["param_store"]
    before = store.get_all()
    with RawConnection(server.port) as conn:
        refused = admin(conn, {"setParameter": 1, **fields})
    assert (refused["ok"], refused["code"], refused["errmsg"]) == (0.0, code, message)
    assert store.get_all() == before


def test_set_parameter_stores_checked_values_and_skips_command_arguments(server):
    store = server.services["param_store"]
    with RawConnection(server.port) as conn:
        # A shell sends every number as a double; a whole one is stored as an integer.
        changed = admin(conn, {"setParameter": 1, "logLevel": 2.0, "quiet": 1, "comment": "why",
                               "maxTimeMS": 100, "transactionLifetimeLimitSeconds": Int64(30)})
    assert changed["ok"] == 1.0
    assert changed["was"] == {"logLevel": {"was": 0, "now": 2}, "quiet": {"was": False, "now": True},
                              "transactionLifetimeLimitSeconds": {"was": 60, "now": 30}}
    assert type(store.get("logLevel")) is int and store.get("quiet") is True
    assert store.get("comment") is None and store.get("maxTimeMS") is None


def test_other_connections_are_answered_while_a_sorted_find_reads_a_large_collection(server):
    # The sort reads every match holding the GIL between documents; it lets other connections have
    # it now and then, so pings sent while it reads are answered before its reply. Holding it to
    # the end answered at most the first ping (when the sort was done) before the find's reply.
    server.client.get_db("app").collection("big").insert_many(
        [{"_id": i, "k": (i * 7919) % 100003} for i in range(200_000)])
    with RawConnection(server.port, timeout=60) as finder, RawConnection(server.port) as pinger:
        finder.send(op_msg({"find": "big", "sort": {"k": 1}, "batchSize": 1, "$db": "app"}))
        time.sleep(0.1)  # the find is under way: reading 200,000 documents takes far longer
        answered = 0
        while not select.select([finder.sock], [], [], 0)[0]:
            assert admin(pinger, {"ping": 1})["ok"] == 1.0
            answered += 1
        reply = finder.reply().doc
        assert reply["ok"] == 1.0 and reply["cursor"]["firstBatch"][0]["k"] == 0, reply
        assert answered >= 5, answered
