"""Writes the connection threads answer without the GIL (insert, and update and delete of one
statement): they store and answer what the dispatcher's way does, writes of many connections that
commit together each stand or fall alone, and whatever the native way cannot do as the dispatcher
does (a failing statement, repeated keys, an open transaction, a validator) goes the dispatcher's
way with nothing written twice."""

import contextlib
import resource
import struct
import subprocess
import sys
import textwrap
import threading
import time
from pathlib import Path

import bson
import pytest
from bson.codec_options import CodecOptions
from bson.raw_bson import RawBSONDocument

from wire_harness import RawConnection, ServerProcess, dispatched_count, op_msg, read_message

RAW = CodecOptions(document_class=RawBSONDocument)
DISPATCHER = {"comment": "the dispatcher's way"}  # a field only the dispatcher reads


def stamped(reply):
    """The reply document with its timestamps zeroed."""
    doc = dict(reply.doc)
    doc.pop("operationTime", None)
    doc.pop("$clusterTime", None)
    return doc


def stored(raw, coll):
    """The documents of `coll` in app, each as its stored bytes, in `_id` order."""
    raw.send(op_msg({"find": coll, "sort": {"_id": 1}, "batchSize": 10_000, "$db": "app"}))
    doc = bson.decode(read_message(raw.sock)[21:], codec_options=RAW)
    return [d.raw for d in doc["cursor"]["firstBatch"]]


def open_handles(raw, *colls):
    """The first write to a collection on a connection goes the dispatcher's way (it opens the
    collection's handle); later ones may go the native way."""
    for coll in colls:
        raw.command({"insert": coll, "documents": [{"_id": -1}], "$db": "app", **DISPATCHER})


def element(kind, key, payload):
    return bytes([kind]) + key.encode() + b"\x00" + payload


def document(*elements):
    body = b"".join(elements)
    return struct.pack("<i", len(body) + 5) + body + b"\x00"


def string(text):
    data = text.encode() + b"\x00"
    return struct.pack("<i", len(data)) + data


# Every kind of value, the ones no Python class stands for among them (built as bytes).
KINDS = document(
    element(0x10, "_id", struct.pack("<i", 1)),
    element(0x01, "neg_zero", struct.pack("<d", -0.0)),
    element(0x01, "nan", struct.pack("<d", float("nan"))),
    element(0x12, "int64_small", struct.pack("<q", 5)),
    element(0x13, "decimal", bson.Decimal128("1.50").bid),
    element(0x11, "ts", struct.pack("<II", 7, 9)),
    element(0x05, "bin0", struct.pack("<i", 2) + b"\x00ab"),
    element(0x05, "bin4", struct.pack("<i", 16) + b"\x04" + bytes(range(16))),
    element(0x05, "bin80", struct.pack("<i", 1) + b"\x80z"),
    element(0x0D, "code", string("f()")),
    element(0x0F, "scoped", struct.pack("<i", 4 + len(string("g()")) + len(document(element(0x10, "x", struct.pack("<i", 1)))))
            + string("g()") + document(element(0x10, "x", struct.pack("<i", 1)))),
    element(0x0B, "regex", b"^a.c\x00imx\x00"),
    element(0xFF, "min", b""),
    element(0x7F, "max", b""),
    element(0x0E, "symbol", string("sym")),
    element(0x06, "undefined", b""),
    element(0x0C, "dbpointer", string("app.other") + bytes(12)),
    element(0x09, "date", struct.pack("<q", 253402300800000 + 5)),  # past year 9999
    element(0x02, "text", string("\u00e9\u4e2d\U0001f600")),
    element(0x04, "array", document(element(0x03, "0", document()), element(0x04, "1", document()))),
    element(0x0A, "null", b""),
    element(0x08, "yes", b"\x01"),
)


def insert_sections(coll, docs, sequence, extra=None):
    body = {"insert": coll, "$db": "app", **(extra or {})}
    if not sequence:
        return op_msg({**body, "documents": [RawBSONDocument(d) for d in docs]})
    payload = b"documents\x00" + b"".join(docs)
    sections = b"\x00" + bson.encode(body) + b"\x01" + struct.pack("<i", 4 + len(payload)) + payload
    return op_msg(None, sections=sections)


# Write concerns every commit here satisfies (synced before its reply, on the one node there is),
# and those the dispatcher reads: what this node cannot acknowledge is refused there.
CONCERNS = [
    ({"w": 1}, True),
    ({"w": "majority"}, True),
    ({"w": "majority", "wtimeout": 100, "j": True}, True),
    ({"j": True}, True),
    ({"w": 1.0, "j": False}, True),
    ({"w": bson.Int64(1), "fsync": True}, True),
    ({"w": None}, True),
    ({}, True),
    ({"w": 0}, False),
    ({"w": 2}, False),
    ({"w": "dc-east"}, False),
    ({"w": True}, False),
    ({"w": 1.5}, False),
    (RawBSONDocument(document(element(0x10, "w", struct.pack("<i", 1)), element(0x10, "w", struct.pack("<i", 2)))),
     False),
    (1, False),
]

WRITES = [
    {"insert": "c", "documents": [{"_id": 7, "n": 1}]},
    {"update": "c", "updates": [{"q": {"_id": 1}, "u": {"$inc": {"n": 1}}}]},
    {"delete": "c", "deletes": [{"q": {"g": 1}, "limit": 0}]},
    {"findAndModify": "c", "query": {"_id": 2}, "update": {"$set": {"s": "x"}}, "new": True},
]


@pytest.mark.parametrize("concern, native", CONCERNS)
@pytest.mark.parametrize("write", WRITES, ids=lambda w: next(iter(w)))
def test_a_write_concern_this_node_satisfies_is_answered_natively_as_the_dispatcher_does(
        server, monkeypatch, write, concern, native):
    calls = dispatched_count(monkeypatch)
    with RawConnection(server.port) as raw:
        for coll in ("c", "d"):
            raw.command({"insert": coll, "documents": [{"_id": i, "g": i % 2, "n": 0} for i in range(4)],
                         "$db": "app", **DISPATCHER})
        answered_before = len(calls)
        answered = raw.command({**write, "writeConcern": concern, "$db": "app"})
        went_native = len(calls) == answered_before
        dispatched = raw.command({**write, next(iter(write)): "d", "writeConcern": concern, "$db": "app",
                                  **DISPATCHER})
        assert stamped(answered) == stamped(dispatched)
        assert stored(raw, "c") == stored(raw, "d")
    assert went_native == native
    assert answered.doc["ok"] == (1.0 if native or concern in ({"w": 0}, 1) else 0.0)


@pytest.mark.parametrize("sequence", [False, True], ids=["in the body", "as a document sequence"])
def test_an_insert_stores_and_answers_what_the_dispatcher_does(server, sequence):
    docs = [KINDS, bson.encode({"_id": 2, "nested": {"a": [1, {"b": bson.Int64(2)}]}}),
            bson.encode({"name": "no id of its own"})]
    with RawConnection(server.port) as raw:
        open_handles(raw, "native", "dispatched")
        raw.send(insert_sections("native", docs, sequence))
        native = raw.reply()
        raw.send(insert_sections("dispatched", docs, sequence, DISPATCHER))
        dispatched = raw.reply()
        assert stamped(native) == stamped(dispatched) == {"n": 3, "ok": 1.0}
        mine, theirs = stored(raw, "native"), stored(raw, "dispatched")
    # The documents without an `_id` got ObjectIds of their own: everything else is the same bytes.
    assert mine[:-1] == theirs[:-1]
    assert [bson.decode(d)["name"] for d in (mine[-1], theirs[-1])] == ["no id of its own"] * 2
    assert list(bson.decode(mine[-1])) == ["_id", "name"]


@pytest.mark.parametrize("statement, expected", [
    ({"update": "c", "updates": [{"q": {"_id": 1}, "u": {"$inc": {"n": 1}}}]}, {"n": 1, "nModified": 1}),
    ({"update": "c", "updates": [{"q": {"g": 1}, "u": {"$set": {"s": "x"}}, "multi": True}]}, {"n": 2, "nModified": 2}),
    ({"update": "c", "updates": [{"q": {"_id": 9}, "u": {"$set": {"s": 1}}, "upsert": False}]}, {"n": 0, "nModified": 0}),
    ({"update": "c", "updates": [{"q": {"_id": 1}, "u": {"$set": {"g": 1}}}]}, {"n": 1, "nModified": 0}),
    ({"delete": "c", "deletes": [{"q": {"g": 1}, "limit": 0}]}, {"n": 2}),
    ({"delete": "c", "deletes": [{"q": {"g": 1}, "limit": 1}]}, {"n": 1}),
    ({"delete": "c", "deletes": [{"q": {}, "limit": 1.0}], "ordered": False}, {"n": 1}),
])
def test_an_update_or_delete_changes_and_answers_what_the_dispatcher_does(server, statement, expected):
    with RawConnection(server.port) as raw:
        for coll in ("c", "d"):
            raw.command({"insert": coll, "documents": [{"_id": i, "g": i % 2, "n": 0} for i in range(4)],
                         "$db": "app", **DISPATCHER})
        before = raw.command({"serverStatus": 1, "$db": "admin"}).doc["opcounters"]
        native = raw.command({**statement, "$db": "app"})
        native_last = stamped(raw.command({"getLastError": 1, "$db": "app"}))
        dispatched = raw.command({**statement, next(iter(statement)): "d", "$db": "app", **DISPATCHER})
        dispatched_last = stamped(raw.command({"getLastError": 1, "$db": "app"}))
        after = raw.command({"serverStatus": 1, "$db": "admin"}).doc["opcounters"]
        assert stamped(native) == stamped(dispatched) == {**expected, "ok": 1.0}
        assert stored(raw, "c") == stored(raw, "d")
    counter = "update" if "update" in statement else "delete"
    assert after[counter] - before[counter] == 2
    assert native_last == dispatched_last
    assert (native_last["n"], native_last["err"]) == (expected["n"], None)


@pytest.mark.parametrize("ordered, n", [(True, 1), (False, 2)])
def test_a_failing_insert_is_answered_by_the_dispatcher_with_nothing_written_twice(server, ordered, n):
    with RawConnection(server.port) as raw:
        open_handles(raw, "c")
        raw.command({"insert": "c", "documents": [{"_id": 5}], "$db": "app"})
        reply = raw.command({"insert": "c", "documents": [{"_id": 1}, {"_id": 5}, {"_id": 2}],
                             "ordered": ordered, "$db": "app"}).doc
        ids = [bson.decode(d)["_id"] for d in stored(raw, "c")]
    assert reply["n"] == n and [e["index"] for e in reply["writeErrors"]] == [1]
    assert reply["writeErrors"][0]["code"] == 11000
    assert ids == ([-1, 1, 5] if ordered else [-1, 1, 2, 5])


def test_repeated_keys_are_stored_once_as_the_dispatcher_keeps_them(server):
    doc = document(element(0x10, "_id", struct.pack("<i", 1)), element(0x10, "a", struct.pack("<i", 1)),
                   element(0x03, "d", document(element(0x10, "x", struct.pack("<i", 1)),
                                               element(0x10, "x", struct.pack("<i", 2)))),
                   element(0x10, "a", struct.pack("<i", 2)))
    with RawConnection(server.port) as raw:
        open_handles(raw, "native", "dispatched")
        raw.send(insert_sections("native", [doc], True))
        assert raw.reply().doc["n"] == 1
        raw.send(insert_sections("dispatched", [doc], True, DISPATCHER))
        assert raw.reply().doc["n"] == 1
        mine, theirs = stored(raw, "native"), stored(raw, "dispatched")
    assert mine == theirs
    assert bson.decode(mine[-1]) == {"_id": 1, "a": 2, "d": {"x": 2}}


@pytest.mark.parametrize("statement", [
    {"update": "c", "updates": [{"q": {"$where": "true"}, "u": {"$set": {"a": 1}}}]},
    {"update": "c", "updates": [{"q": {"a": {"$bogus": 1}}, "u": {"$set": {"a": 1}}}]},
    {"update": "c", "updates": [{"q": {}, "u": {"$bogus": {"a": 1}}}]},
    {"update": "c", "updates": [{"q": {}, "u": {"$set": {"a": 1}, "b": 2}}]},
    {"delete": "c", "deletes": [{"q": {"$where": "true"}, "limit": 0}]},
])
def test_statements_the_dispatcher_refuses_are_refused_on_an_empty_collection_too(server, statement):
    with RawConnection(server.port) as raw:
        open_handles(raw, "c")
        raw.command({"delete": "c", "deletes": [{"q": {}, "limit": 0}], "$db": "app", **DISPATCHER})
        native = raw.command({**statement, "$db": "app"})
        dispatched = raw.command({**statement, "$db": "app", **DISPATCHER})
    assert stamped(native) == stamped(dispatched)
    assert native.doc.get("writeErrors") or native.doc["ok"] == 0


def test_a_write_waits_for_another_sessions_transaction_and_stays_out_of_it(server):
    lsid = {"id": bson.Binary(b"\x01" * 16, 4)}
    with RawConnection(server.port, timeout=120) as owner, RawConnection(server.port, timeout=120) as other:
        open_handles(other, "c")
        assert owner.command({"startTransaction": 1, "lsid": lsid, "$db": "admin"}).doc["ok"] == 1.0
        assert owner.command({"insert": "c", "documents": [{"_id": "txn"}], "lsid": lsid, "$db": "app"}).doc["n"] == 1
        replies = []
        writer = threading.Thread(target=lambda: replies.append(
            other.command({"insert": "c", "documents": [{"_id": "plain"}], "$db": "app"}).doc))
        writer.start()
        writer.join(0.5)
        assert owner.command({"abortTransaction": 1, "lsid": lsid, "$db": "admin"}).doc["ok"] == 1.0
        writer.join(120)
        assert replies and replies[0]["n"] == 1
        ids = [bson.decode(d)["_id"] for d in stored(other, "c")]
    assert "plain" in ids and "txn" not in ids


def run_writers(count, writer, errors):
    """`writer(w)` on `count` threads at once; what one raises goes to `errors`."""
    def guarded(w):
        try:
            writer(w)
        except Exception as exc:  # noqa: BLE001 - the caller reports it
            errors.append(exc)

    threads = [threading.Thread(target=guarded, args=(w,)) for w in range(count)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(300)
    assert not any(t.is_alive() for t in threads), "a writer is stuck"


def test_writes_of_many_connections_each_stand_or_fall_alone(server, mongo):
    # Writers race for shared `_id`s beside their own: each shared one is taken once, every
    # acknowledged insert is there and every refused one is not, and a change stream sees exactly
    # the acknowledged ones, each once.
    threads, rounds = 8, 150
    acknowledged, refused, errors = [], [], []
    mongo.app.c.insert_one({"_id": "open"})
    stream = mongo.app.c.watch()
    start = threading.Barrier(threads)
    updated = [i for i in range(rounds) if i % 10 == 1 and i % 3 != 0]

    def writer(w):
        with RawConnection(server.port, timeout=120) as raw:
            open_handles(raw, "c")
            start.wait()
            for i in range(rounds):
                _id = f"shared-{i}" if i % 3 == 0 else f"own-{w}-{i}"
                reply = raw.command({"insert": "c", "documents": [{"_id": _id, "w": w}], "$db": "app"}).doc
                (acknowledged if reply["n"] == 1 else refused).append(_id)
                if i in updated:
                    up = raw.command({"update": "c", "updates": [{"q": {"_id": f"own-{w}-{i}"}, "u": {"$inc": {"k": 1}}}],
                                      "$db": "app"}).doc
                    assert (up["n"], up["nModified"]) == (1, 1)

    run_writers(threads, writer, errors)
    assert errors == []
    shared = [a for a in acknowledged if a.startswith("shared-")]
    assert sorted(shared) == sorted({f"shared-{i}" for i in range(0, rounds, 3)})
    assert len(refused) == (threads - 1) * len(shared)
    stored_ids = {d["_id"] for d in mongo.app.c.find({}, {"_id": 1})}
    assert stored_ids == set(acknowledged) | {"open", -1}
    seen = []
    deadline = time.monotonic() + 120
    while len(seen) < len(acknowledged) and time.monotonic() < deadline:
        change = stream.try_next()
        if change and change["operationType"] == "insert" and change["documentKey"]["_id"] != -1:
            seen.append(change["documentKey"]["_id"])
    stream.close()
    assert sorted(seen) == sorted(acknowledged)
    assert mongo.app.c.count_documents({"k": 1}) == threads * len(updated)


# A server in a child process whose syncs the sync fault library changes once the test arms it
# (argv[3] set to argv[4] in its environment), after the connections opened their handles.
FAULTY_SERVER = textwrap.dedent("""
    import os, sys
    sys.path.insert(0, sys.argv[2])
    from wire_harness import running_server
    with running_server(sys.argv[1]) as server:
        print(server.port, flush=True)
        sys.stdin.readline()
        os.environ[sys.argv[3]] = sys.argv[4]
        print("armed", flush=True)
        sys.stdin.readline()
""")


@contextlib.contextmanager
def faulty_server(tmp_path, setting, value):
    """(port, arm): the server's port, and a call that arms its sync fault."""
    from support import built_tool, child_env

    env = child_env(LD_PRELOAD=str(built_tool("sync_fault.so")))
    child = subprocess.Popen([sys.executable, "-c", FAULTY_SERVER, str(tmp_path), str(Path(__file__).parent.parent),
                              setting, value], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True, env=env)

    def arm():
        child.stdin.write("arm\n")
        child.stdin.flush()
        assert child.stdout.readline().strip() == "armed"

    try:
        yield int(child.stdout.readline()), arm
    finally:
        child.stdin.write("stop\n")
        child.stdin.flush()
        child.wait(120)


def test_writes_whose_sync_fails_are_refused_and_never_read_back(tmp_path):
    # Syncs start to fail while connections write: the write whose sync failed, and every write
    # after it, is refused (none is acknowledged), nothing refused is read back, and the server
    # goes on answering.
    with faulty_server(tmp_path, "SYNC_FAULT_FAIL_AFTER", "0") as (port, arm):
        threads, replies = 6, []
        connections = [RawConnection(port, timeout=120) for _ in range(threads)]
        for raw in connections:
            open_handles(raw, "c")
        arm()

        def writer(w):
            for i in range(20):
                replies.append(connections[w].command({"insert": "c", "documents": [{"_id": f"{w}-{i}"}],
                                                       "$db": "app"}).doc)

        errors = []
        run_writers(threads, writer, errors)
        assert errors == []
        acknowledged = [r for r in replies if r.get("ok") == 1.0 and r.get("n") == 1 and not r.get("writeErrors")]
        assert len(replies) == threads * 20 and acknowledged == []
        ids = [bson.decode(d)["_id"] for d in stored(connections[0], "c")]
        assert ids == [-1]
        assert connections[0].command({"ping": 1, "$db": "admin"}).doc["ok"] == 1.0
        for raw in connections:
            raw.close()


def test_a_write_killed_while_its_commit_syncs_is_answered_as_written(tmp_path):
    # A killOp that comes once the write's work is done (here while its commit's slow sync runs)
    # cannot take the write back: the reply must say it is written, as the file does.
    with faulty_server(tmp_path, "SYNC_FAULT_SLOW_MS", "3000") as (port, arm):
        with RawConnection(port, timeout=120) as writer, RawConnection(port, timeout=120) as admin:
            open_handles(writer, "c")
            arm()
            reply = {}
            thread = threading.Thread(target=lambda: reply.update(writer.command(
                {"insert": "c", "documents": [{"_id": "killed"}], "$db": "app"}).doc))
            thread.start()
            ops = []
            while not ops and thread.is_alive():
                inprog = admin.command({"currentOp": 1, "$all": True, "$db": "admin"}).doc["inprog"]
                ops = [op for op in inprog if op.get("op") == "insert" and op.get("ns") == "app.c"]
            assert ops, "the insert never showed in the operation list"
            admin.command({"killOp": 1, "op": ops[0]["opid"], "$db": "admin"})
            thread.join(120)
            ids = [bson.decode(d)["_id"] for d in stored(admin, "c")]
            written = "killed" in ids
            assert written == (reply.get("ok") == 1.0 and reply.get("n") == 1), (reply, ids)
            assert written, "the kill came while the write was running, not while it synced"


def test_writes_to_one_document_that_commit_together_each_see_the_ones_before(server):
    # Increments of one counter, a delete and re-insert of one `_id`, from many connections at
    # once: those that share a commit must each read what the ones before them in it wrote.
    threads, rounds, errors = 8, 150, []
    with RawConnection(server.port) as raw:
        raw.command({"insert": "c", "documents": [{"_id": "counter", "n": 0}], "$db": "app", **DISPATCHER})
    start = threading.Barrier(threads)

    def writer(w):
        with RawConnection(server.port, timeout=120) as raw:
            open_handles(raw, "c")
            start.wait()
            for i in range(rounds):
                reply = raw.command({"update": "c", "updates": [{"q": {"_id": "counter"}, "u": {"$inc": {"n": 1}}}],
                                     "$db": "app"}).doc
                assert (reply["n"], reply["nModified"]) == (1, 1), reply
                key = f"slot-{i % 5}"
                inserted = raw.command({"insert": "c", "documents": [{"_id": key, "w": w}], "$db": "app"}).doc
                if inserted["n"] == 1:
                    gone = raw.command({"delete": "c", "deletes": [{"q": {"_id": key, "w": w}, "limit": 1}],
                                        "$db": "app"}).doc
                    assert gone["n"] == 1, gone

    run_writers(threads, writer, errors)
    assert errors == []
    with RawConnection(server.port) as raw:
        docs = {bson.decode(d)["_id"]: bson.decode(d) for d in stored(raw, "c")}
    assert docs["counter"]["n"] == threads * rounds
    assert not [k for k in docs if str(k).startswith("slot-")]


def vm_size(pid):
    with open(f"/proc/{pid}/status") as status:
        for line in status:
            if line.startswith("VmSize:"):
                return int(line.split()[1]) << 10
    raise AssertionError("no VmSize")


@pytest.mark.skipif(not hasattr(resource, "prlimit"), reason="needs prlimit")
def test_a_write_that_runs_out_of_memory_leaves_the_others_writing(tmp_path):
    # An insert whose index keys take far more memory than its message, under a cap a little above
    # what the server holds, raised step by step until the insert fits: at some step it runs out
    # part way through its commit. That ends its own connection (its client cannot know whether it
    # was written, as after any lost connection); the writes of every other connection must still
    # commit and be answered at every step.
    with ServerProcess(tmp_path) as server, RawConnection(server.port, timeout=60) as other:
        open_handles(other, "c")
        other.command({"createIndexes": "c", "indexes": [{"key": {"tags": 1}, "name": "tags"}], "$db": "app"})
        _, hard = resource.prlimit(server.pid, resource.RLIMIT_AS)
        big = {"insert": "c", "documents": [{"_id": "big", "tags": list(range(1_000_000))}], "$db": "app"}
        written, failed = False, 0
        for step in range(100, 1000, 5):
            cap = vm_size(server.pid) + (step << 20)
            resource.prlimit(server.pid, resource.RLIMIT_AS, (cap, hard))
            try:
                with RawConnection(server.port, timeout=60) as writer:
                    open_handles(writer, "c")
                    written = writer.command(big).doc.get("n") == 1
            except (EOFError, OSError):
                failed += 1
            reply = other.command({"insert": "c", "documents": [{"_id": step}], "$db": "app"}).doc
            assert reply["n"] == 1, reply
            if written:
                break
        resource.prlimit(server.pid, resource.RLIMIT_AS, (hard, hard))
        assert written and failed > 0
        assert other.command({"insert": "c", "documents": [{"_id": "after"}], "$db": "app"}).doc["n"] == 1
