"""The wire server over real sockets: PyMongo, raw messages, limits, lifecycle, hostile peers."""

import os
import socket
import struct
import subprocess
import sys
import threading
import time
import zlib

import bson
import pytest
from pymongo import MongoClient
from pymongo.errors import OperationFailure

import nimbat._nimbat_core as core
import nimbat.wire.commands._registry as registry
from nimbat.serve import build_server
from wire_harness import (MORE_TO_COME, OP_MSG, OP_REPLY, RawConnection, free_port, header,
                          op_compressed, op_msg, op_query, running_server, wait_until)

MAX = core.MAX_MESSAGE_SIZE


@pytest.fixture
def port(server):
    return server.port


def pymongo_client(port, **options):
    return MongoClient("127.0.0.1", port, serverSelectionTimeoutMS=60000, **options)


# --- PyMongo ----------------------------------------------------------------------------------------

def test_pymongo_ping_is_stamped_with_the_cluster_time(port):
    with pymongo_client(port) as client:
        reply = client.admin.command("ping")
        assert reply["ok"] == 1.0 and isinstance(reply["ok"], float)
        stamp = reply["operationTime"]
        assert isinstance(stamp, bson.Timestamp) and stamp.time > 0
        assert reply["$clusterTime"]["clusterTime"] == stamp
        assert reply["$clusterTime"]["signature"] == {"hash": b"\x00" * 20, "keyId": 0}
        assert client.admin.command("ping")["operationTime"].inc > stamp.inc
        assert client.server_info()["version"] == "7.0.0-nimbat"


def test_handshake_commands_through_pymongo(port):
    with pymongo_client(port) as client:
        hello = client.admin.command("hello")
        assert hello["isWritablePrimary"] is True and "topologyVersion" not in hello
        assert (hello["minWireVersion"], hello["maxWireVersion"]) == (0, 21)
        assert hello["maxMessageSizeBytes"] == MAX and hello["logicalSessionTimeoutMinutes"] == 30
        assert hello["connectionId"] >= 1
        info = client.admin.command("buildInfo")
        assert info["versionArray"] == [7, 0, 0, 0] and info["modules"] == ["embedded", "tarn"]
        host = client.admin.command("hostInfo")
        assert host["system"]["numCores"] >= 1 and host["extra"]["pageSize"] > 0
        assert client.admin.command("logout")["ok"] == 1.0


def test_whatsmyuri_names_the_peer(port):
    with RawConnection(port) as conn:
        reply = conn.command({"whatsmyuri": 1, "$db": "admin"})
        assert reply.doc["you"] == "127.0.0.1:%d" % conn.sock.getsockname()[1]


def test_map_reduce_is_refused_as_not_supported(port):
    with pymongo_client(port) as client:
        with pytest.raises(OperationFailure) as info:
            client.test.command("mapReduce", "c", map="function() {}", reduce="function() {}", out="o")
        assert info.value.code == 115 and "mapReduce is deprecated" in str(info.value)


# --- raw messages -----------------------------------------------------------------------------------

def test_two_pings_in_one_send_get_consecutive_replies(port):
    with RawConnection(port) as conn:
        conn.send(op_msg({"ping": 1, "$db": "admin"}, 11) + op_msg({"ping": 1, "$db": "admin"}, 12))
        first, second = conn.reply(), conn.reply()
        assert (first.request_id, first.response_to) == (1, 11)
        assert (second.request_id, second.response_to) == (2, 12)
        assert first.doc["ok"] == second.doc["ok"] == 1.0


def test_requests_sent_before_the_client_closes_its_side_are_all_answered_in_order(port):
    with RawConnection(port, timeout=30) as conn:
        conn.send(b"".join(op_msg({"ping": 1, "$db": "admin"}, request_id) for request_id in range(1, 201)))
        conn.sock.shutdown(socket.SHUT_WR)
        replies = [conn.reply() for _ in range(200)]
        assert [(r.request_id, r.response_to) for r in replies] == [(i, i) for i in range(1, 201)]
        assert conn.closed_by_server()


def test_more_to_come_runs_without_a_reply(port):
    with RawConnection(port) as conn:
        assert conn.command({"ping": 1}, 1).request_id == 1
        conn.send(op_msg({"ping": 1}, 2, flags=MORE_TO_COME))
        reply = conn.command({"ping": 1}, 3)
        assert (reply.request_id, reply.response_to) == (2, 3)


@pytest.mark.parametrize("length", [15, 0, -1, MAX + 1])
def test_a_declared_length_out_of_bounds_closes_before_the_body(port, length):
    with RawConnection(port) as conn:
        conn.send(struct.pack("<i", length))
        assert conn.closed_by_server()


def test_the_bounds_themselves_are_accepted(port):
    with RawConnection(port) as conn:
        # 16 bytes: a bare header, which no OP_MSG decoder accepts: an error reply, not a close.
        conn.send(header(16, 4, 0, OP_MSG))
        reply = conn.reply()
        assert reply.doc == {"ok": 0, "errmsg": "OP_MSG decode error", "code": 1, "codeName": "InternalError"}
        assert reply.response_to == 4
        # Exactly the largest message: a ping carrying a 48 MiB string.
        filler = MAX - len(op_msg({"ping": 1, "x": ""}))
        big = op_msg({"ping": 1, "x": "a" * filler}, 5)
        assert len(big) == MAX
        conn.send(big)
        reply = conn.reply()
        assert reply.doc["ok"] == 1.0 and reply.response_to == 5


def test_unknown_opcode_gets_command_not_supported(port):
    with RawConnection(port) as conn:
        conn.send(header(20, 7, 0, 2002) + b"\x00" * 4)
        reply = conn.reply()
        assert reply.op_code == OP_MSG and reply.response_to == 7
        assert reply.doc == {"ok": 0, "errmsg": "unsupported opcode: 2002", "code": 115,
                             "codeName": "CommandNotSupported"}
        assert conn.command({"ping": 1}, 8).doc["ok"] == 1.0


def test_legacy_is_master_gets_an_op_reply_with_flags_zero(port):
    with RawConnection(port) as conn:
        conn.send(op_query({"isMaster": 1, "client": {"driver": "raw"}}, 21, collection="any.thing"))
        reply = conn.reply()
        assert reply.op_code == OP_REPLY and reply.flags == 0 and reply.response_to == 21
        assert reply.doc["ismaster"] is True and reply.doc["helloOk"] is True
        assert "compression" not in reply.doc


def test_a_failed_op_query_command_still_has_flags_zero(port):
    with RawConnection(port) as conn:
        conn.send(op_query({"noSuchCommand": 1}, 22))
        reply = conn.reply()
        assert reply.op_code == OP_REPLY and reply.flags == 0
        assert reply.doc["ok"] == 0 and reply.doc["errmsg"] == "no such command: 'noSuchCommand'"


def test_negotiated_compression_applies_to_every_command_reply(port):
    with RawConnection(port) as conn:
        hello = conn.command({"hello": 1, "compression": ["zstd", "snappy"], "$db": "admin"}, 1)
        assert hello.compressor_id == 3 and hello.doc["compression"] == ["zstd", "snappy"]
        ping = conn.command({"ping": 1}, 2)
        assert ping.compressor_id == 3 and ping.doc["ok"] == 1.0
        # A later hello keeps the first choice.
        again = conn.command({"hello": 1, "compression": ["snappy"]}, 3)
        assert again.compressor_id == 3 and again.doc["compression"] == ["snappy"]
        # Replies to undecodable messages are never compressed.
        conn.send(header(16, 4, 0, OP_MSG))
        assert conn.reply().compressor_id is None
        # A compressed request is answered like the bare one.
        conn.send(op_compressed(op_msg({"ping": 1}, 5)))
        assert conn.reply().compressor_id == 3


def test_compressed_request_on_an_uncompressed_connection(port):
    with RawConnection(port) as conn:
        conn.send(op_compressed(op_msg({"ping": 1}, 5)))
        reply = conn.reply()
        assert reply.compressor_id is None and reply.response_to == 5 and reply.doc["ok"] == 1.0
        conn.send(header(25, 6, 0, 2012) + struct.pack("<iiB", OP_MSG, 1 << 30, 2))
        reply = conn.reply()
        assert reply.doc["errmsg"] == "OP_COMPRESSED decode error" and reply.response_to == 6
        assert conn.command({"ping": 1}, 7).doc["ok"] == 1.0


def compressed_with(message, compressor_id, payload, declared):
    """`message` as OP_COMPRESSED with the given compressed bytes and declared uncompressedSize."""
    body = struct.pack("<iiB", struct.unpack("<i", message[12:16])[0], declared, compressor_id) + payload
    return header(16 + len(body), struct.unpack("<i", message[4:8])[0], 0, 2012) + body


@pytest.mark.parametrize("make", [
    # The noop compressor's bytes are the body: a size that says otherwise is a lie.
    lambda inner: compressed_with(inner, 0, inner[16:], len(inner) - 16 + 1),
    lambda inner: compressed_with(inner, 0, inner[16:], len(inner) - 16 - 1),
    # Bytes after the end of a zlib stream belong to no message.
    lambda inner: compressed_with(inner, 2, zlib.compress(inner[16:]) + b"\x00junk", len(inner) - 16),
], ids=["noop larger", "noop smaller", "zlib trailing bytes"])
def test_a_compressed_message_that_is_not_exactly_its_body_is_refused(port, make):
    with RawConnection(port) as conn:
        conn.send(make(op_msg({"ping": 1}, 6)))
        reply = conn.reply()
        assert reply.doc["errmsg"] == "OP_COMPRESSED decode error" and reply.response_to == 6
        assert conn.command({"ping": 1}, 7).doc["ok"] == 1.0


@pytest.mark.parametrize("flags, served", [
    (1 << 16, True),  # exhaustAllowed: optional, so a server that does not use it may ignore it
    (1 << 31, True),
    (1 << 2, False),  # required bits this server does not know are refused
    (1 << 15, False),
])
def test_unknown_required_flag_bits_are_refused(port, flags, served):
    with RawConnection(port) as conn:
        conn.send(op_msg({"ping": 1}, 8, flags=flags))
        reply = conn.reply()
        assert reply.response_to == 8
        assert (reply.doc["ok"] == 1.0) == served
        if not served:
            assert reply.doc["errmsg"] == "OP_MSG decode error"
        assert conn.command({"ping": 1}, 9).doc["ok"] == 1.0


def test_a_legacy_command_runs_on_the_database_of_its_namespace(port):
    with RawConnection(port) as conn:
        conn.send(op_query({"insert": "items", "documents": [{"_id": 1}]}, 11, collection="legacy.$cmd"))
        assert conn.reply().doc["n"] == 1
        found = conn.command({"listDatabases": 1, "nameOnly": True, "$db": "admin"}).doc
        assert "legacy" in [d["name"] for d in found["databases"]]
        assert "test" not in [d["name"] for d in found["databases"]]


def test_a_bad_checksum_is_answered_and_the_connection_goes_on(port):
    with RawConnection(port) as conn:
        message = bytearray(core.encode_msg(9, 0, {"ping": 1}, True))
        message[-1] ^= 0xFF
        conn.send(bytes(message))
        reply = conn.reply()
        assert reply.doc == {"ok": 0, "errmsg": "OP_MSG decode error", "code": 1, "codeName": "InternalError"}
        assert reply.response_to == 9
        assert conn.command({"ping": 1}, 10).doc["ok"] == 1.0


def test_a_driver_hears_why_its_undecodable_command_failed_and_keeps_the_connection(port):
    deep = {}
    for _ in range(300):
        deep = {"a": deep}
    with pymongo_client(port, maxPoolSize=1) as client:
        # A reply the driver cannot match to its request would be a protocol error that drops the
        # connection; the server's own refusal is what it must see.
        with pytest.raises(OperationFailure, match="OP_MSG decode error"):
            client.admin.command({"ping": 1, "x": deep})
        assert client.admin.command("ping")["ok"] == 1.0


def test_every_request_gets_an_answer_even_when_it_cannot_run(port):
    with RawConnection(port) as conn:
        # Only a document sequence, no body: nothing to dispatch, but the client hears why.
        sequence = b"\x01" + struct.pack("<i", 4 + 10) + b"documents\x00"
        conn.send(op_msg(None, 31, sections=sequence))
        reply = conn.reply()
        assert reply.response_to == 31
        assert (reply.doc["ok"], reply.doc["code"], reply.doc["codeName"]) == (0, 1, "InternalError")
        assert conn.command({"ping": 1}, 32).doc["ok"] == 1.0


def test_python_fallback_handlers_and_their_failures(tmp_path):
    class Unmapped(Exception):
        pass

    def echo(ctx, command, sequences):
        return {"ok": 1.0, "seen": command["echoBack"], "sequences": sorted(sequences)}

    def broken(ctx, command, sequences):
        raise Unmapped("a failure no mapping knows")

    registry._HANDLERS.update(echoBack=echo, brokenCmd=broken)
    try:
        with running_server(tmp_path) as running, RawConnection(running.port) as conn:
            reply = conn.command({"echoBack": "hi"}, 1)
            assert reply.doc["seen"] == "hi" and reply.doc["sequences"] == [] and "operationTime" in reply.doc
            reply = conn.command({"brokenCmd": 1}, 2)
            assert reply.response_to == 2
            assert reply.doc == {"ok": 0, "errmsg": "a failure no mapping knows", "code": 1,
                                 "codeName": "InternalError"}
            assert conn.command({"ping": 1}, 3).doc["ok"] == 1.0
    finally:
        del registry._HANDLERS["echoBack"], registry._HANDLERS["brokenCmd"]


@pytest.mark.parametrize("form", ["OP_MSG", "OP_MSG compressed", "OP_QUERY"])
def test_a_reply_past_the_message_size_limit_is_an_error_and_the_connection_goes_on(tmp_path, form):
    part = "x" * (13 << 20)  # one string, four times in the reply: 52 MiB of BSON

    def huge(ctx, command, sequences):
        return {"ok": 1.0, "parts": [part] * 4}

    registry._HANDLERS["hugeReply"] = huge
    try:
        with running_server(tmp_path) as running, RawConnection(running.port) as conn:
            if form == "OP_MSG compressed":
                assert conn.command({"hello": 1, "compression": ["zstd"], "$db": "admin"}, 1).compressor_id == 3
            if form == "OP_QUERY":
                conn.send(op_query({"hugeReply": 1}, 2))
                reply = conn.reply()
                assert reply.op_code == OP_REPLY and reply.flags == 0
            else:
                reply = conn.command({"hugeReply": 1, "$db": "admin"}, 2)
                assert reply.op_code == OP_MSG
            assert reply.response_to == 2 and reply.length <= MAX
            assert (reply.doc["ok"], reply.doc["code"], reply.doc["codeName"]) == (0, 10334, "BSONObjectTooLarge")
            assert reply.doc["errmsg"].endswith(f"more than maxMessageSizeBytes ({MAX})")
            assert conn.command({"ping": 1}, 3).doc["ok"] == 1.0
    finally:
        del registry._HANDLERS["hugeReply"]


# --- limits and lifecycle ----------------------------------------------------------------------------

def test_max_connections_one(tmp_path):
    with running_server(tmp_path, max_connections=1) as running:
        port = running.port
        first = RawConnection(port)
        assert first.command({"ping": 1}).doc["ok"] == 1.0
        second = RawConnection(port)
        refused = second.command({"ping": 1})
        assert refused.doc["errmsg"].startswith("too many connections")
        assert second.closed_by_server()
        second.close()
        assert first.command({"ping": 1}, 2).doc["ok"] == 1.0
        first.close()

        def served():
            with RawConnection(port) as conn:
                try:
                    return conn.command({"ping": 1}).doc["ok"] == 1.0
                except (EOFError, ConnectionError):
                    return False

        assert wait_until(served)


def test_max_connections_zero_closes_every_connection(tmp_path):
    with running_server(tmp_path, max_connections=0) as running:
        with RawConnection(running.port) as conn:
            # Answered first, so that the client can tell why.
            assert conn.command({"ping": 1}).doc["code"] == 96
            assert conn.closed_by_server()
        with RawConnection(running.port) as silent:
            assert silent.closed_by_server(60)


def test_stop_then_start_on_the_same_port(server):
    srv, port = server.server, server.port
    with RawConnection(port) as conn:
        assert conn.command({"ping": 1}).doc["ok"] == 1.0
        srv.stop()
        assert conn.closed_by_server()
    with pytest.raises(ConnectionRefusedError):
        RawConnection(port)
    srv.start()
    srv.start()  # already running: nothing changes
    with RawConnection(port) as conn:
        assert conn.command({"ping": 1}).doc["ok"] == 1.0


def test_serve_forever_returns_soon_after_stop_from_another_thread(tmp_path):
    client = core.TarnLocalClient(str(tmp_path))
    port = free_port()
    srv = build_server(client, "127.0.0.1", port)
    outcome = []
    thread = threading.Thread(target=lambda: outcome.append(srv.serve_forever()))
    thread.start()
    try:
        assert wait_until(lambda: _ping_ok(port))
        srv.stop()
        thread.join(timeout=60)
        assert not thread.is_alive() and outcome == [None]
    finally:
        srv.stop()
        thread.join()
        client.close()


def _ping_ok(port):
    try:
        with RawConnection(port) as conn:
            return conn.command({"ping": 1}).doc["ok"] == 1.0
    except OSError:
        return False


def test_a_busy_port_makes_start_raise(tmp_path):
    with socket.socket() as blocker:
        blocker.bind(("127.0.0.1", 0))
        blocker.listen(1)
        port = blocker.getsockname()[1]
        client = core.TarnLocalClient(str(tmp_path))
        srv = build_server(client, "127.0.0.1", port)
        with pytest.raises(OSError, match=f"cannot listen on 127.0.0.1:{port}"):
            srv.start()
        srv.stop()
        client.close()


def test_a_host_that_does_not_resolve_makes_start_raise(tmp_path):
    client = core.TarnLocalClient(str(tmp_path))
    srv = build_server(client, "no-such-host.invalid", free_port())
    with pytest.raises(OSError, match="cannot listen on no-such-host.invalid"):
        srv.start()
    client.close()


def test_context_manager_stops_also_when_the_block_raises(tmp_path):
    client = core.TarnLocalClient(str(tmp_path))
    port = free_port()
    srv = build_server(client, "127.0.0.1", port)
    with pytest.raises(KeyError):
        with srv as entered:
            assert entered is srv and _ping_ok(port)
            raise KeyError("inside")
    assert not _ping_ok(port)
    client.close()


def test_connection_ids_count_up_and_the_counter_follows(server):
    counter = server.services["conn_counter"]
    ids = []
    for _ in range(3):
        # The server lets a closed connection go in its own time.
        assert wait_until(lambda: counter.snapshot()["current"] == 0)
        with RawConnection(server.port) as conn:
            ids.append(conn.command({"hello": 1}).doc["connectionId"])
            assert counter.snapshot()["current"] == 1
    assert ids == list(range(ids[0], ids[0] + 3))
    assert wait_until(lambda: counter.snapshot()["current"] == 0)
    assert counter.snapshot()["totalCreated"] == 3


@pytest.mark.parametrize("args, error, text", [
    (dict(tls_cert_file="cert.pem"), RuntimeError, "both tls_cert_file and tls_key_file are required for TLS"),
    (dict(port=65536), OverflowError, None),
    (dict(port=-1), OverflowError, None),
    (dict(max_connections=-1), OverflowError, None),
])
def test_constructor_refusals(tmp_path, args, error, text):
    client = core.TarnLocalClient(str(tmp_path))
    port = args.pop("port", free_port())
    with pytest.raises(error) as info:
        build_server(client, "127.0.0.1", port, **args)
    if text:
        assert str(info.value) == text
    client.close()


# --- hostile peers --------------------------------------------------------------------------------------

def test_hostile_connections_leave_the_server_serving(server):
    port = server.port
    stalled = RawConnection(port)
    stalled.send(struct.pack("<i", MAX) + b"\x01" * 1000)  # promises 48 MiB, sends 1 KB, waits
    liar = RawConnection(port)
    liar.send(struct.pack("<i", MAX) + b"\x02" * 4096)  # promises 48 MiB, then hangs up
    liar.close()
    for garbage in (b"\xff" * 64, b"GET / HTTP/1.1\r\nHost: x\r\n\r\n", bytes(range(256)) * 8):
        with RawConnection(port) as conn:
            conn.send(garbage)
            try:
                while conn.sock.recv(65536):
                    pass
            except (ConnectionResetError, socket.timeout):
                pass
    for _ in range(10000):
        s = socket.create_connection(("127.0.0.1", port))
        s.close()
    with pymongo_client(port) as client:
        assert client.admin.command("ping")["ok"] == 1.0
    with RawConnection(port) as conn:
        assert conn.command({"ping": 1}).doc["ok"] == 1.0
    stalled.close()
    counter = server.services["conn_counter"]
    assert wait_until(lambda: counter.snapshot()["current"] == 0)


def test_a_slow_client_does_not_block_others(port):
    with RawConnection(port) as slow, RawConnection(port) as fast:
        message = op_msg({"ping": 1}, 1)
        slow.send(message[:10])
        assert fast.command({"ping": 1}, 2).doc["ok"] == 1.0
        slow.send(message[10:])
        assert slow.reply().doc["ok"] == 1.0


def test_a_command_may_stop_its_own_server(tmp_path):
    client = core.TarnLocalClient(str(tmp_path))
    port = free_port()
    srv = build_server(client, "127.0.0.1", port)

    def shutdown(ctx, command, sequences):
        srv.stop()  # on one of the server's own workers: it cannot wait for itself
        return {"ok": 1.0}

    registry._HANDLERS["shutdownServer"] = shutdown
    thread = threading.Thread(target=srv.serve_forever)
    thread.start()
    try:
        assert wait_until(lambda: _ping_ok(port))
        with RawConnection(port) as conn:
            assert conn.command({"shutdownServer": 1}).doc["ok"] == 1.0
        thread.join(timeout=60)
        assert not thread.is_alive() and not _ping_ok(port)
    finally:
        del registry._HANDLERS["shutdownServer"]
        srv.stop()
        thread.join()
        client.close()


EXIT_WITHOUT_STOP = """
import socket, struct, sys
import nimbat._nimbat_core as core
from nimbat.serve import build_server
client = core.TarnLocalClient(sys.argv[1])
server = build_server(client, "127.0.0.1", int(sys.argv[2]))
server.start()
idle = socket.create_connection(("127.0.0.1", int(sys.argv[2])))
idle.sendall(struct.pack("<i", 64))  # a message begun, never finished
busy = socket.create_connection(("127.0.0.1", int(sys.argv[2])))
print("serving", flush=True)
# Leaves with the server running and both connections open: the exit hook stops it.
"""


def test_the_interpreter_exits_cleanly_with_a_server_running(tmp_path):
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    result = subprocess.run([sys.executable, "-c", EXIT_WITHOUT_STOP, str(tmp_path), str(free_port())],
                            capture_output=True, text=True, timeout=60, env=env)
    assert (result.returncode, result.stdout, result.stderr) == (0, "serving\n", "")


def test_serve_command_reports_a_port_it_cannot_have(tmp_path):
    with socket.socket() as blocker:
        blocker.bind(("127.0.0.1", 0))
        blocker.listen(1)
        port = blocker.getsockname()[1]
        env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
        result = subprocess.run([sys.executable, "-m", "nimbat", "serve", "--dir", str(tmp_path), "--port", str(port)],
                                capture_output=True, text=True, timeout=60, env=env)
    assert result.returncode == 1
    assert result.stderr.startswith(f"nimbat: cannot listen on 127.0.0.1:{port}: ")
