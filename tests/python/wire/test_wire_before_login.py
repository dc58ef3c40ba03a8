"""What a client that has not logged in can make a server that requires authentication hold: its
messages, decompressed, are at most 64 KiB (a longer one closes the connection as soon as its
length is read; a compressed one that declares more is refused before it is inflated) and its SASL
payloads at most 4 KiB. The server runs in a process of its own, whose peak resident memory tells
what the clients made it hold."""

import socket

import pytest
from pymongo import MongoClient

import nimbat._nimbat_core as core
from wire_harness import RawConnection, ServerProcess, op_msg, raw_login, running_server

MIB = 1 << 20
# Far less than the hundreds of MiB these clients once made the server hold.
GROWTH_LIMIT_KIB = 48 * 1024


@pytest.fixture
def served(tmp_path):
    """A server process requiring authentication, with one user (writer/writerpw on app): its port
    and pid."""
    with running_server(tmp_path) as plain, MongoClient("127.0.0.1", plain.port) as c:
        c.app.command("createUser", "writer", pwd="writerpw", roles=[{"role": "readWrite", "db": "app"}])
    with ServerProcess(tmp_path, "--auth") as server:
        yield server.port, server.pid


def peak_kib(pid):
    with open(f"/proc/{pid}/status") as status:
        for line in status:
            if line.startswith("VmHWM:"):
                return int(line.split()[1])
    raise AssertionError("no VmHWM")


def send_until_closed(sock, data):
    """Sends what the server takes of `data`; True when the server closed the connection."""
    try:
        sock.sendall(data)
    except (BrokenPipeError, ConnectionResetError):
        return True
    sock.settimeout(60)
    try:
        return sock.recv(1) == b""
    except ConnectionResetError:
        return True


def test_a_40_mib_sasl_start_on_four_connections_is_cut_off_at_its_length(served):
    port, pid = served
    payload = b"n,,n=writer,r=" + b"x" * (40 * MIB)
    message = op_msg({"saslStart": 1, "mechanism": "SCRAM-SHA-256", "payload": payload, "$db": "app"})
    before = peak_kib(pid)
    connections = [socket.create_connection(("127.0.0.1", port)) for _ in range(4)]
    try:
        assert all(send_until_closed(s, message) for s in connections)
    finally:
        for s in connections:
            s.close()
    assert peak_kib(pid) - before < GROWTH_LIMIT_KIB
    # Logged in, a connection may send what it likes up to the protocol's own limit.
    with RawConnection(port) as conn:
        assert raw_login(conn, "writer", "writerpw", "app")["ok"] == 1.0
        reply = conn.command({"insert": "big", "documents": [{"s": "y" * MIB}], "$db": "app"}).doc
        assert reply["ok"] == 1.0 and reply["n"] == 1


def test_a_compression_bomb_before_login_is_refused_without_being_inflated(served):
    port, pid = served
    bomb = core.encode_compressed(op_msg({"hello": 1, "x": "a" * (47 * MIB), "$db": "admin"}, 3), 3)
    assert len(bomb) < 16 * 1024
    before = peak_kib(pid)
    connections = [RawConnection(port) for _ in range(16)]
    try:
        for conn in connections:
            conn.send(bomb)
        for conn in connections:
            reply = conn.reply()
            assert reply.response_to == 3 and reply.doc["errmsg"] == "OP_COMPRESSED decode error"
            # The connection goes on: a hello that fits is answered.
            assert conn.command({"hello": 1, "$db": "admin"}, 4).doc["ok"] == 1.0
    finally:
        for conn in connections:
            conn.close()
    assert peak_kib(pid) - before < GROWTH_LIMIT_KIB


@pytest.mark.parametrize("size, closed", [(64 * 1024, False), (64 * 1024 + 1, True)])
def test_the_limit_before_login_is_64_kib(served, size, closed):
    port, _pid = served
    hello = op_msg({"hello": 1, "x": "", "$db": "admin"})
    message = op_msg({"hello": 1, "x": "a" * (size - len(hello)), "$db": "admin"})
    assert len(message) == size
    with RawConnection(port) as conn:
        if closed:
            assert send_until_closed(conn.sock, message)
        else:
            conn.send(message)
            assert conn.reply().doc["ok"] == 1.0
