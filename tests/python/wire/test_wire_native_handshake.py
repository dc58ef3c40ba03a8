"""hello (isMaster, ismaster) answered by the connection's thread without the GIL: the reply and the
bookkeeping are the dispatcher's, the handshake's own steps (compression, the SASL mechanisms)
still take the dispatcher's way, and a driver's hellos are answered while a Python thread holds the
GIL."""

import datetime
import subprocess
import sys
import textwrap
import uuid

import bson
import pytest
from pymongo import MongoClient

from wire_harness import RawConnection, child_answer_holding_the_gil, wait_until

LSID = {"id": bson.Binary(uuid.UUID("7d1e3c52-5b0e-4c6a-9f41-0a2b3c4d5e6f").bytes, 4)}
ZERO = bson.Timestamp(0, 0)


def without_times(reply):
    """The reply's document as bytes, its timestamps (operationTime, clusterTime) and its
    localTime zeroed: what two replies made at different times must share."""
    doc = dict(reply.doc)
    assert isinstance(doc["localTime"], datetime.datetime) and doc["operationTime"] != ZERO
    doc["localTime"] = datetime.datetime(1970, 1, 1)
    doc["operationTime"] = ZERO
    doc["$clusterTime"]["clusterTime"] = ZERO
    return bson.encode(doc)


def message_without_times(reply):
    """The whole reply message with its requestID and its times zeroed (uncompressed replies)."""
    raw = reply.raw
    return raw[:4] + bytes(4) + raw[8:21] + without_times(reply)


HEARTBEAT = {"hello": 1, "helloOk": True, "$db": "admin"}


@pytest.mark.parametrize("command", [
    HEARTBEAT,
    {"hello": 1, "$db": "admin"},
    {"isMaster": 1, "helloOk": True, "$db": "admin"},
    {"ismaster": 1.0, "$db": "app"},
    {"hello": True, "helloOk": False, "$db": "admin", "lsid": LSID,
     "$clusterTime": {"clusterTime": bson.Timestamp(1, 1)},
     "$readPreference": {"mode": "primaryPreferred"}},
    # A driver waits on a streaming hello only after a reply with a topologyVersion; sent anyway,
    # the dispatcher answers at once.
    {"hello": bson.Int64(1), "helloOk": True, "$db": "admin",
     "topologyVersion": {"processId": bson.ObjectId(), "counter": bson.Int64(0)},
     "maxAwaitTimeMS": 10000},
])
def test_a_native_hello_is_answered_and_counted_as_the_dispatcher_does(server, command):
    # A comment is a field only the dispatcher reads: with it the same hello takes its way.
    with RawConnection(server.port) as raw:
        before = raw.command({"serverStatus": 1, "$db": "admin"}).doc["opcounters"]["command"]
        native = raw.command(command)
        dispatched = raw.command({**command, "comment": "the dispatcher's way"})
        after = raw.command({"serverStatus": 1, "$db": "admin"}).doc["opcounters"]["command"]
        top = raw.command({"top": 1, "$db": "admin"}).doc["totals"]
        mine = raw.command({"currentOp": 1, "$db": "admin"}).doc["inprog"]
    assert message_without_times(native) == message_without_times(dispatched)
    assert native.doc["isWritablePrimary"] is True and native.doc["connectionId"] > 0
    assert abs(native.doc["localTime"].timestamp() - dispatched.doc["localTime"].timestamp()) < 3600
    assert after - before == 3  # the two hellos and the second serverStatus
    # Beside the two hellos, admin counts the two serverStatus.
    assert top[command["$db"]]["commands"]["count"] == (4 if command["$db"] == "admin" else 2)
    # Each hello's operation ended with it: the connection's only one is the currentOp.
    assert [op["command"] for op in mine] == [{"currentOp": 1, "$db": "admin"}]
    if "lsid" in command:
        assert server.services["session_registry"].end([LSID["id"]]) is None


@pytest.mark.parametrize("field, value, answer", [
    ("compression", ["zlib"], ["zlib"]),
    ("saslSupportedMechs", "admin.someone", ["SCRAM-SHA-256"]),
])
def test_the_handshake_steps_of_a_hello_are_the_dispatchers(server, field, value, answer):
    with RawConnection(server.port) as raw:
        first = raw.command({**HEARTBEAT, field: value})
        assert first.doc[field] == answer
        # The heartbeats after it are answered natively, compressed once compression is agreed.
        native = raw.command(HEARTBEAT)
        dispatched = raw.command({**HEARTBEAT, "comment": "the dispatcher's way"})
    assert field not in native.doc
    assert without_times(native) == without_times(dispatched)
    assert native.compressor_id == dispatched.compressor_id == (2 if field == "compression" else None)


def test_a_pymongo_client_handshakes_and_keeps_its_server_known(server):
    with MongoClient("127.0.0.1", server.port, compressors="zlib", heartbeatFrequencyMS=500,
                     serverSelectionTimeoutMS=60000) as client:
        hello = client.admin.command("hello")
        assert hello["isWritablePrimary"] is True and hello["maxWireVersion"] >= 17
        client.app.c.insert_one({"_id": 1})
        counted = client.admin.command("serverStatus")["opcounters"]["command"]
        # The monitor's hellos come every half second; the client still knows its server after
        # several of them.
        assert wait_until(lambda: client.admin.command("serverStatus")["opcounters"]["command"]
                          >= counted + 10)
        description = client.topology_description.server_descriptions()
        assert [d.server_type_name for d in description.values()] == ["Standalone"]
        assert client.app.c.find_one({"_id": 1}) == {"_id": 1}


CLIENT = textwrap.dedent("""
    import os, sys
    from pymongo import MongoClient
    from pymongo.errors import PyMongoError
    client = MongoClient("127.0.0.1", int(sys.argv[1]), maxPoolSize=1, socketTimeoutMS=5000)
    extra = {"comment": "the dispatcher's way"} if sys.argv[2] == "comment" else {}
    once = lambda: client.admin.command("hello", helloOk=True, **extra)
    once()
    print("ready", flush=True)
    sys.stdin.readline()
    try:
        for _ in range(20):
            once()
        os.write(1, b"answered\\n")  # one write: the test reads it with one call
    except PyMongoError:
        os.write(1, b"waited\\n")
""")


@pytest.mark.parametrize("form, outcome", [("plain", b"answered\n"), ("comment", b"waited\n")])
def test_hello_is_answered_while_this_thread_holds_the_gil(server, form, outcome):
    # This thread keeps the GIL from the moment it tells the child to go until the child says how
    # its hellos went: a call through PyDLL does not let the GIL go, even while it blocks. A hello
    # that needs the GIL waits until the child's socket timeout; one answered natively does not.
    child = subprocess.Popen([sys.executable, "-c", CLIENT, str(server.port), form],
                             stdin=subprocess.PIPE, stdout=subprocess.PIPE)
    try:
        assert child.stdout.readline() == b"ready\n"
        assert child_answer_holding_the_gil(child) == outcome
    finally:
        child.kill()
        child.wait()
