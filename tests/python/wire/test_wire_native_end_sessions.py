"""endSessions answered by the connection threads without the GIL: the dispatcher's reply byte for
byte, its bookkeeping (opcounters, top) and its effects on the session table for every form it
takes, and whatever it does not read as the dispatcher does (an id of another form, a field it
does not take) goes the dispatcher's way. The sessions ended leave the table (unless their
transaction is open) and their rows leave the data file, across a restart too; a driver's client
closing ends its sessions that way, also while other threads go on using the same sessions."""

import struct
import threading
import uuid

import bson
import pytest
from bson import Binary, Int64
from bson.raw_bson import RawBSONDocument
from pymongo import MongoClient, monitoring
from pymongo.errors import OperationFailure, PyMongoError

import nimbat._nimbat_core as core
from nimbat.serve import make_services
from wire_harness import RawConnection, ask, dispatched_count, running_server, unstamped

DISPATCHER = ("comment", "the dispatcher's way")  # a field only the dispatcher reads


def new_lsid():
    return {"id": Binary(uuid.uuid4().bytes, 4)}


class Element(bytes):
    """One BSON element, kind byte, key and value, written as it is."""


def fields(*pairs):
    """A document of `pairs` (key, value) and Elements in their order, a key given twice kept
    twice (no dict can)."""
    body = b"".join(p if isinstance(p, Element) else bson.encode({p[0]: p[1]})[4:-1] for p in pairs)
    return RawBSONDocument(struct.pack("<i", len(body) + 5) + body + b"\x00")


def array_naming(key, items, as_array):
    """Element `key`: an array of `items`, those at the positions `as_array` written with the kind
    byte of an array though they hold a document's keys (the dispatcher reads them as lists)."""
    value = bytearray(bson.encode({str(i): item for i, item in enumerate(items)}))
    for i in as_array:
        at = len(bson.encode({str(j): item for j, item in enumerate(items[:i])})) - 1  # its kind byte
        assert value[at] == 0x03
        value[at] = 0x04
    return Element(b"\x04" + key.encode() + b"\x00" + bytes(value))


# Each case builds the request's fields, but `$db`, from three sessions of its run: the first two
# used before (they are in the table), the third never.
NATIVE = {
    "one": lambda s: [("endSessions", [s[0]])],
    "two": lambda s: [("endSessions", [s[0], s[1]])],
    "a session named twice": lambda s: [("endSessions", [s[0], s[1], s[0]])],
    "a session never used": lambda s: [("endSessions", [s[2], s[0]])],
    "none": lambda s: [("endSessions", [])],
    "an lsid with a field beside its id": lambda s: [
        ("endSessions", [{"id": s[0]["id"], "uid": Binary(bytes(32), 0)}])],
    "the command's own session among them": lambda s: [("endSessions", [s[0], s[1]]), ("lsid", s[1])],
    "the command's own session not among them": lambda s: [("endSessions", [s[0]]), ("lsid", s[2])],
    "generic fields": lambda s: [
        ("endSessions", [s[0]]), ("$readPreference", {"mode": "primaryPreferred"}),
        ("$clusterTime", {"clusterTime": bson.Timestamp(1, 1), "signature": {}})],
}
DISPATCHED = {
    "a subtype 3 id": lambda s: [("endSessions", [s[0], {"id": Binary(s[1]["id"], 3)}])],
    "a 15-byte id": lambda s: [("endSessions", [s[0], {"id": Binary(bytes(15), 4)}])],
    "an id of text": lambda s: [("endSessions", [s[0], {"id": str(uuid.UUID(bytes=s[1]["id"]))}])],
    "no id": lambda s: [("endSessions", [s[0], {}])],
    "an id in a document": lambda s: [("endSessions", [s[0], {"id": s[1]}])],
    "an item of text": lambda s: [("endSessions", [s[0], "lsid"])],
    "an item that is a list": lambda s: [("endSessions", [s[0], [s[1]]])],
    "an item written as an array": lambda s: [array_naming("endSessions", [s[0], s[1]], [1])],
    "an id given twice, the last an lsid's": lambda s: [
        ("endSessions", [s[0], fields(("id", "junk"), ("id", s[1]["id"]))])],
    "an id given twice, the last no lsid's": lambda s: [
        ("endSessions", [s[0], fields(("id", s[1]["id"]), ("id", "junk"))])],
    "a document of ids": lambda s: [("endSessions", {"0": s[0]})],
    "an empty document": lambda s: [("endSessions", {})],
    "a text": lambda s: [("endSessions", "abc")],
    "a number": lambda s: [("endSessions", 1)],
    "a field it does not read": lambda s: [("endSessions", [s[0]]), ("maxTimeMS", 1000)],
    "endSessions given twice": lambda s: [("endSessions", [s[0]]), ("endSessions", [s[1]])],
    "its own lsid with two ids": lambda s: [
        ("endSessions", [s[0]]), ("lsid", fields(("id", s[2]["id"]), ("id", s[1]["id"])))],
}


def tallies(raw, registry):
    status = raw.command({"serverStatus": 1, "$db": "admin"}).doc["opcounters"]
    top = raw.command({"top": 1, "$db": "admin"}).doc["totals"].get("admin", {})
    return status["command"], top.get("commands", {}).get("count", 0), registry.count


@pytest.mark.parametrize("name,native", [(n, True) for n in NATIVE] + [(n, False) for n in DISPATCHED])
def test_an_end_sessions_is_answered_counted_and_applied_as_the_dispatcher_does(server, monkeypatch, name,
                                                                                native):
    build = {**NATIVE, **DISPATCHED}[name]
    registry = server.services["session_registry"]
    theirs, ours = [new_lsid() for _ in range(3)], [new_lsid() for _ in range(3)]
    calls = dispatched_count(monkeypatch)
    with RawConnection(server.port) as raw:
        # The connection opens a database (the native way reaches the file through it), and each
        # run's first two sessions are put in the table.
        assert raw.command({"insert": "c", "documents": [{}], "$db": "app"}).doc["n"] == 1
        for lsid in theirs[:2] + ours[:2]:
            assert raw.command({"ping": 1, "lsid": lsid, "$db": "admin"}).doc["ok"] == 1.0
        before = tallies(raw, registry)
        dispatched = ask(raw, fields(*build(theirs), DISPATCHER, ("$db", "admin")))
        middle = tallies(raw, registry)
        answered_before = len(calls)
        answered = ask(raw, fields(*build(ours), ("$db", "admin")))
        went_native = len(calls) == answered_before
        after = tallies(raw, registry)
    assert went_native == native
    assert unstamped(answered) == unstamped(dispatched)
    # Each pair of tallies counts the endSessions, a serverStatus and a top, and the sessions the
    # endSessions left in or took out of the table.
    assert [a - m for a, m in zip(after, middle)] == [m - b for m, b in zip(middle, before)]


def run(conn, doc):
    return conn.command({**doc, "$db": doc.get("$db", "app")}).doc


INC = {"update": "t", "updates": [{"q": {"_id": 1}, "u": {"$inc": {"n": 1}}}], "txnNumber": Int64(1)}


def counter(conn):
    return run(conn, {"find": "t", "filter": {"_id": 1}})["cursor"]["firstBatch"][0]["n"]


def test_ended_sessions_start_afresh_their_rows_forgotten_across_a_restart_and_an_open_transaction_kept(
        tmp_path, monkeypatch):
    ended, forgotten, kept, in_txn = new_lsid(), new_lsid(), new_lsid(), new_lsid()
    with running_server(tmp_path) as server, RawConnection(server.port) as conn:
        registry = server.services["session_registry"]
        assert run(conn, {"insert": "t", "documents": [{"_id": 1, "n": 0}]})["ok"] == 1.0
        for lsid in (ended, forgotten, kept):
            assert run(conn, {**INC, "lsid": lsid})["nModified"] == 1
        assert run(conn, {"insert": "t", "documents": [{"_id": 2}], "lsid": in_txn, "txnNumber": Int64(1),
                          "startTransaction": True, "autocommit": False})["ok"] == 1.0
        in_table = registry.count
        calls = dispatched_count(monkeypatch)
        reply = run(conn, {"endSessions": [ended, forgotten, in_txn], "$db": "admin"})
        assert reply["ok"] == 1.0 and calls == []
        assert registry.count == in_table - 2
        # The session whose transaction was open still holds it.
        assert run(conn, {"commitTransaction": 1, "lsid": in_txn, "txnNumber": Int64(1), "autocommit": False,
                          "$db": "admin"})["ok"] == 1.0
        # The ended session's write is no longer known, and runs again; the kept one's is answered.
        assert counter(conn) == 3
        assert run(conn, {**INC, "lsid": ended})["nModified"] == 1
        assert run(conn, {**INC, "lsid": kept})["nModified"] == 1
        assert counter(conn) == 4
    with running_server(tmp_path) as server, RawConnection(server.port) as conn:
        assert run(conn, {**INC, "lsid": kept})["nModified"] == 1
        assert counter(conn) == 4
        assert run(conn, {**INC, "lsid": forgotten})["nModified"] == 1
        assert counter(conn) == 5
        assert run(conn, {"find": "t", "filter": {"_id": 2}})["cursor"]["firstBatch"] == [{"_id": 2}]


def test_ten_thousand_sessions_end_in_one_request(tmp_path, monkeypatch):
    services = make_services()
    services["session_registry"] = core.SessionRegistry(max_sessions=100_000)  # 10,000 a connection
    lsids = [new_lsid() for _ in range(10_000)]
    written = lsids[::500]
    with running_server(tmp_path, services=services) as server, RawConnection(server.port, timeout=60) as conn:
        registry = services["session_registry"]
        assert run(conn, {"insert": "t", "documents": [{"_id": 1, "n": 0}]})["ok"] == 1.0
        for lsid in lsids:
            if any(lsid is w for w in written):
                assert run(conn, {**INC, "lsid": lsid})["nModified"] == 1
            else:
                assert run(conn, {"ping": 1, "lsid": lsid, "$db": "admin"})["ok"] == 1.0
        assert registry.count == 10_000
        calls = dispatched_count(monkeypatch)
        assert run(conn, {"endSessions": lsids, "$db": "admin"})["ok"] == 1.0
        assert calls == [] and registry.count == 0
        for lsid in written:
            assert run(conn, {**INC, "lsid": lsid})["nModified"] == 1
        assert counter(conn) == 2 * len(written)


class Lsids(monitoring.CommandListener):
    """The lsids of every command a driver sends."""

    def __init__(self):
        self.lock = threading.Lock()
        self.seen = {}

    def started(self, event):
        lsid = event.command.get("lsid")
        if lsid is not None:
            with self.lock:
                self.seen[bytes(lsid["id"])] = lsid

    def succeeded(self, event):
        pass

    def failed(self, event):
        pass


def test_a_pymongo_client_closing_ends_its_sessions_the_native_way(server, monkeypatch):
    registry = server.services["session_registry"]
    client = MongoClient("127.0.0.1", server.port, maxPoolSize=1)
    sessions = [client.start_session() for _ in range(5)]
    for session in sessions:
        client.app.c.insert_one({}, session=session)
    for session in sessions:
        session.end_session()
    assert registry.count == 5
    calls = dispatched_count(monkeypatch)
    client.close()
    assert calls == [] and registry.count == 0


def test_clients_closing_while_their_sessions_run_commands_and_others_end_them(tmp_path):
    """Workers of four clients run commands on their client's sessions; two threads per client close
    it at once when every worker has run a few, and a raw connection keeps ending every session the
    clients named meanwhile. Nothing fails on the server's side, no acknowledged write is lost,
    and every session named once more is gone."""
    with running_server(tmp_path) as server:
        registry = server.services["session_registry"]
        listener = Lsids()
        clients = [MongoClient("127.0.0.1", server.port, event_listeners=[listener]) for _ in range(4)]
        workers_per_client, rounds_before_close = 3, 20
        progress = threading.Condition()
        done_rounds = {}  # (client, worker) -> rounds run
        stopped = set()  # (client, worker) that ran their last round
        closing = [threading.Event() for _ in clients]
        acknowledged, errors = [], []
        finished = threading.Event()

        def recorded(target):
            def run_it(*args):
                try:
                    target(*args)
                except Exception as exc:  # noqa: BLE001 - reported below
                    errors.append(exc)
            return run_it

        @recorded
        def work(c, w):
            try:
                use(c, w)
            finally:
                with progress:
                    stopped.add((c, w))
                    progress.notify_all()

        def use(c, w):
            client = clients[c]
            rounds = 0
            while True:
                try:
                    with client.start_session() as session:
                        coll = client.app.c
                        coll.insert_one({"c": c, "w": w, "r": rounds}, session=session)
                        acknowledged.append((c, w, rounds))
                        assert coll.find_one({"c": c, "w": w, "r": rounds}, session=session) is not None
                        client.app.command("count", "c", session=session)
                except OperationFailure:
                    raise
                except PyMongoError:
                    if not closing[c].is_set():
                        raise
                    return  # the client closed under it
                rounds += 1
                with progress:
                    done_rounds[(c, w)] = rounds
                    progress.notify_all()

        @recorded
        def close(c):
            with progress:
                progress.wait_for(lambda: all(done_rounds.get((c, w), 0) >= rounds_before_close
                                              or (c, w) in stopped for w in range(workers_per_client)))
            closing[c].set()
            clients[c].close()

        @recorded
        def end_them():
            with RawConnection(server.port, timeout=120) as raw:
                assert raw.command({"insert": "other", "documents": [{}], "$db": "app"}).doc["ok"] == 1.0
                while not finished.is_set():
                    with listener.lock:
                        named = list(listener.seen.values())
                    reply = raw.command({"endSessions": named, "$db": "admin"}).doc
                    assert reply["ok"] == 1.0, reply

        threads = [threading.Thread(target=work, args=(c, w))
                   for c in range(len(clients)) for w in range(workers_per_client)]
        closers = [threading.Thread(target=close, args=(c,)) for c in range(len(clients)) for _ in range(2)]
        ender = threading.Thread(target=end_them)
        for t in threads + closers + [ender]:
            t.start()
        for t in threads + closers:
            t.join(timeout=600)
        finished.set()
        ender.join(timeout=600)
        assert not any(t.is_alive() for t in threads + closers + [ender]), "a thread is stuck"
        assert errors == []
        with RawConnection(server.port) as raw:
            stored = raw.command({"find": "c", "projection": {"_id": 0}, "batchSize": 100_000,
                                  "$db": "app"}).doc["cursor"]["firstBatch"]
            assert set(acknowledged) <= {(d["c"], d["w"], d["r"]) for d in stored}
            named = list(listener.seen.values())
            assert raw.command({"endSessions": named, "$db": "admin"}).doc["ok"] == 1.0
        assert registry.count == 0
