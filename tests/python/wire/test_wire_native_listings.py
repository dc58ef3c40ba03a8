"""listCollections and listIndexes answered by the connection threads without the GIL: the same
reply, byte for byte, and the same counts as the dispatcher's way, for every form they take;
whatever they cannot answer whole in the first batch (a cursor left open, a collection that is not
there, a filter the dispatcher refuses) goes the dispatcher's way."""

import ctypes
import socket
import struct

import bson
import pytest

from wire_harness import RawConnection, op_msg

DISPATCHER = {"comment": "the dispatcher's way"}  # a field only the dispatcher reads

# Calls through PyDLL keep the GIL for their whole length.
_LIBC = ctypes.PyDLL(None, use_errno=True)


def answered_holding_gil(raw, command):
    """The reply message to `command` on `raw`, sent and read by C calls during which this thread
    keeps the GIL: it comes only when the server makes it without the GIL. None when nothing came
    before the receive gave up (the server waited for the GIL)."""
    message = op_msg(command)
    sock = raw.sock
    sock.settimeout(None)
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVTIMEO, struct.pack("ll", 60, 0))
    try:
        sent = _LIBC.send(sock.fileno(), ctypes.c_char_p(message), len(message), 0)
        assert sent == len(message)
        chunk = ctypes.create_string_buffer(1 << 16)
        received = b""
        while len(received) < 4 or len(received) < struct.unpack("<i", received[:4])[0]:
            n = _LIBC.recv(sock.fileno(), chunk, len(chunk), 0)
            if n <= 0:
                return None
            received += chunk.raw[:n]
        return received
    finally:
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVTIMEO, struct.pack("ll", 0, 0))
        sock.settimeout(10)


def zeroed(raw_reply):
    """The reply message's bytes with its requestID and its timestamps zeroed."""
    doc = bson.decode(raw_reply[21:])
    zero = bson.Timestamp(0, 0)
    doc["operationTime"] = zero
    doc["$clusterTime"]["clusterTime"] = zero
    return raw_reply[:4] + bytes(4) + raw_reply[8:21] + bson.encode(doc)


@pytest.fixture
def listed(mongo):
    """Databases to list: app with a plain collection, one with a validator and one with indexes of
    every kind the listing shows; other with collections of its own; nothing without any."""
    app = mongo.app
    app.plain.insert_one({"_id": 1})
    app.create_collection("checked", validator={"$jsonSchema": {
        "bsonType": "object", "required": ["n"],
        "properties": {"n": {"bsonType": "long", "minimum": bson.Int64(3), "maximum": 9.5}}}},
        validationLevel="moderate")
    app.indexed.insert_one({"_id": 1, "a": 1})
    app.indexed.create_index("a", unique=True)
    app.indexed.create_index([("b", 1), ("c", -1)], name="b_c")
    app.indexed.create_index("d", partialFilterExpression={"d": {"$gt": bson.Int64(5)}})
    app.indexed.create_index("at", expireAfterSeconds=3600)
    app.indexed.create_index("s", sparse=True)
    app.indexed.create_index([("t", "text")])
    mongo.other.first.insert_one({"_id": 1})
    mongo.other.second.insert_one({"_id": 1})
    return mongo


LC = {"listCollections": 1, "$db": "app"}
LI = {"listIndexes": "indexed", "$db": "app"}
LSID = {"id": bson.Binary(bytes(range(16)), 4)}


@pytest.mark.parametrize("command", [
    LC,
    {**LC, "nameOnly": True, "authorizedCollections": True, "lsid": LSID},
    {**LC, "nameOnly": 0, "cursor": {}},
    {**LC, "filter": {"name": "checked"}},
    {**LC, "filter": {"name": {"$regex": "^(i|p)"}}, "nameOnly": True},
    {**LC, "filter": {"name": {"$in": ["plain", "nothing"]}}, "cursor": {"batchSize": 1}},
    {**LC, "filter": {"options.validationLevel": "moderate"}},
    {**LC, "filter": {"type": "collection", "info.readOnly": False, "options": {}}},
    {**LC, "filter": {}, "cursor": {"batchSize": 3}},  # exactly the whole listing
    {**LC, "filter": None, "$db": "other"},
    {**LC, "$db": "nothing"},
    {**LC, "listCollections": "plain"},  # counted under app.plain, as the dispatcher counts it
    LI,
    {**LI, "listIndexes": "plain", "lsid": LSID},
    {**LI, "cursor": {"batchSize": bson.Int64(7)}},  # exactly the whole listing
])
def test_a_listing_is_answered_and_counted_as_the_dispatcher_does(server, listed, command):
    named = command[next(iter(command))]
    ns = command["$db"] + ("." + named if isinstance(named, str) else "")
    with RawConnection(server.port) as raw:
        # The first request to a database opens the connection's handle of it: the dispatcher's way.
        dispatched = raw.command({**command, **DISPATCHER})
        before = raw.command({"serverStatus": 1, "$db": "admin"}).doc["opcounters"]
        top_before = raw.command({"top": 1, "$db": "admin"}).doc["totals"].get(ns, {})
        native = answered_holding_gil(raw, command)
        again = raw.command({**command, **DISPATCHER})
        after = raw.command({"serverStatus": 1, "$db": "admin"}).doc["opcounters"]
        top_after = raw.command({"top": 1, "$db": "admin"}).doc["totals"][ns]
    assert native is not None, "the listing waited for the GIL"
    assert bson.decode(native[21:])["cursor"]["id"] == 0
    assert zeroed(native) == zeroed(dispatched.raw) == zeroed(again.raw)
    # serverStatus and top count too: the listings are two of the four commands.
    assert after["command"] - before["command"] == 4
    assert after["query"] == before["query"]
    assert top_after["commands"]["count"] - top_before.get("commands", {}).get("count", 0) == 2


@pytest.mark.parametrize("command", [
    {**LC, "cursor": {"batchSize": 2}},  # a cursor stays open
    {**LI, "cursor": {"batchSize": 1}},
    {**LI, "listIndexes": "missing"},
    {**LC, "filter": {"name": {"$bogus": 1}}},
    {**LC, "filter": {"$where": "true"}},
    {**LC, "filter": "name"},
])
def test_what_the_native_way_cannot_answer_whole_gets_the_dispatchers_reply(server, listed, command):
    with RawConnection(server.port) as raw:
        raw.command({**LC, **DISPATCHER})  # the handle of app is open
        before = raw.command({"top": 1, "$db": "admin"}).doc["totals"]
        plain = raw.command(command).doc
        dispatched = raw.command({**command, **DISPATCHER}).doc
        after = raw.command({"top": 1, "$db": "admin"}).doc["totals"]
    for reply in (plain, dispatched):
        reply.pop("operationTime", None)
        reply.pop("$clusterTime", None)
    if plain.get("cursor", {}).get("id"):  # left open: the two differ by their cursors' ids alone
        assert plain["cursor"]["id"] != dispatched["cursor"]["id"]
        plain["cursor"]["id"] = dispatched["cursor"]["id"]
    assert plain == dispatched
    ns = [k for k in after if k.startswith("app") and after[k] != before.get(k)]
    assert sum(after[k]["commands"]["count"] - before.get(k, {}).get("commands", {}).get("count", 0)
               for k in ns) == 2


def test_a_listing_reads_what_was_committed_since_the_last(server, listed):
    # Collections, options and indexes made by another client after this connection opened its
    # handle are listed at once, as the dispatcher lists them.
    with RawConnection(server.port) as raw:
        raw.command({**LC, **DISPATCHER})
        listed.app.later.insert_one({"_id": 1})
        listed.app.command("collMod", "plain", validator={"$jsonSchema": {"required": ["x"]}})
        listed.app.indexed.create_index("later")
        listed.app.indexed.drop_index("b_c")
        listed.other.drop_collection("first")
        for command in (LC, LI, {**LC, "$db": "other"}):
            raw.command({**command, **DISPATCHER})  # opens other's handle
            native = answered_holding_gil(raw, command)
            assert native is not None
            assert zeroed(native) == zeroed(raw.command({**command, **DISPATCHER}).raw)
        names = [c["name"] for c in bson.decode(answered_holding_gil(raw, LC)[21:])["cursor"]["firstBatch"]]
        indexes = [i["name"] for i in bson.decode(answered_holding_gil(raw, LI)[21:])["cursor"]["firstBatch"]]
    assert names == ["checked", "indexed", "later", "plain"]
    assert "later_1" in indexes and "b_c" not in indexes


def test_a_listing_in_a_session_with_an_open_transaction_goes_the_dispatchers_way(server, listed):
    with RawConnection(server.port) as owner:
        owner.command({**LC, **DISPATCHER})
        assert owner.command({"startTransaction": 1, "lsid": LSID, "$db": "admin"}).doc["ok"] == 1.0
        try:
            plain = owner.command({**LC, "nameOnly": True}).doc
            dispatched = owner.command({**LC, "nameOnly": True, **DISPATCHER}).doc
        finally:
            owner.command({"abortTransaction": 1, "lsid": LSID, "$db": "admin"})
    for reply in (plain, dispatched):
        reply.pop("operationTime", None)
        reply.pop("$clusterTime", None)
    assert plain == dispatched


