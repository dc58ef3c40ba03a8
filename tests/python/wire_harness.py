"""What the wire-server tests share: a server on a free loopback port (in the test's process, or a
process of its own), and a raw client that writes wire messages byte by byte (built with PyMongo's
bson, an independent encoder) and reads the replies back."""

import base64
import contextlib
import hashlib
import hmac
import os
import signal
import socket
import struct
import subprocess
import sys
import time

import bson

import nimbat._nimbat_core as core
from nimbat.serve import build_server, make_services

OP_REPLY, OP_QUERY, OP_COMPRESSED, OP_MSG = 1, 2004, 2012, 2013
MORE_TO_COME = 2


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Running:
    def __init__(self, server, port, client, services):
        self.server, self.port, self.client, self.services = server, port, client, services


@contextlib.contextmanager
def running_server(data_dir, max_connections=1024, services=None, **options):
    """A started server over a fresh client in data_dir, stopped afterwards; yields a Running.
    ``services`` as make_services() gives them, to replace one (new ones when omitted)."""
    client = core.TarnLocalClient(str(data_dir))
    port = free_port()
    services = services or make_services(max_connections)
    server = build_server(client, "127.0.0.1", port, services=services, max_connections=max_connections,
                          **options)
    server.start()
    try:
        yield Running(server, port, client, services)
    finally:
        server.stop()
        client.close()


def serve_command(data_dir, port, *options):
    """The command line of a server process over data_dir on a loopback port, `options` added."""
    return [sys.executable, "-m", "nimbat", "serve", "--dir", str(data_dir), "--host", "127.0.0.1",
            "--port", str(port), *options]


@contextlib.contextmanager
def child_process(command, ready, env=None):
    """A process that imports what the tests import (a server, most often), yielded once it has
    printed a line starting with `ready`; interrupted and waited for afterwards. Its stdin and
    stdout are pipes."""
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path), **(env or {}))
    child = subprocess.Popen(command, stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True, env=env)
    try:
        assert child.stdout.readline().startswith(ready)
        yield child
    finally:
        child.send_signal(signal.SIGINT)
        try:
            child.wait(60)
        except subprocess.TimeoutExpired:
            child.kill()
            child.wait()


@contextlib.contextmanager
def server_process(data_dir, *options, **env):
    """`python -m nimbat serve` over data_dir on a free loopback port, in a process of its own (with
    `options` added to its command line and `env` to this one's environment); yields (process,
    port). Stopped with SIGINT afterwards unless the test killed it."""
    port = free_port()
    with child_process(serve_command(data_dir, port, *options), "nimbat serving", env) as server:
        yield server, port


# --- messages -------------------------------------------------------------------------------------

def header(length, request_id, response_to, op_code):
    return struct.pack("<iiii", length, request_id, response_to, op_code)


def op_msg(doc, request_id=1, flags=0, sections=None):
    body = struct.pack("<I", flags) + (b"\x00" + bson.encode(doc) if sections is None else sections)
    return header(16 + len(body), request_id, 0, OP_MSG) + body


def op_query(doc, request_id=1, collection="admin.$cmd"):
    body = struct.pack("<i", 0) + collection.encode() + b"\x00" + struct.pack("<ii", 0, -1) + bson.encode(doc)
    return header(16 + len(body), request_id, 0, OP_QUERY) + body


def op_compressed(message, compressor_id=0):
    """`message` wrapped with the noop compressor (its bytes as they are)."""
    assert compressor_id == 0
    original = struct.unpack("<i", message[12:16])[0]
    inner = message[16:]
    body = struct.pack("<iiB", original, len(inner), compressor_id) + inner
    return header(16 + len(body), struct.unpack("<i", message[4:8])[0], 0, OP_COMPRESSED) + body


class Reply:
    def __init__(self, data):
        self.raw = data
        self.length, self.request_id, self.response_to, self.op_code = struct.unpack("<iiii", data[:16])
        self.compressor_id = None
        if self.op_code == OP_COMPRESSED:
            self.compressor_id = data[24]
            data = core.decode_compressed(data)
            self.op_code = struct.unpack("<i", data[12:16])[0]
        if self.op_code == OP_MSG:
            self.flags = struct.unpack("<I", data[16:20])[0]
            assert data[20] == 0
            self.doc = bson.decode(data[21:])
        elif self.op_code == OP_REPLY:
            self.flags, _cursor, _start, count = struct.unpack("<iqii", data[16:36])
            assert count == 1
            self.doc = bson.decode(data[36:])
        else:
            raise AssertionError(f"unexpected reply opcode {self.op_code}")


class RawConnection:
    def __init__(self, port, timeout=10):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=timeout)
        self.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)

    def close(self):
        self.sock.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def send(self, data):
        self.sock.sendall(data)

    def _read(self, n):
        data = b""
        while len(data) < n:
            chunk = self.sock.recv(n - len(data))
            if not chunk:
                raise EOFError(f"connection closed after {len(data)} of {n} bytes")
            data += chunk
        return data

    def reply(self):
        prefix = self._read(4)
        length = struct.unpack("<i", prefix)[0]
        return Reply(prefix + self._read(length - 4))

    def command(self, doc, request_id=1):
        self.send(op_msg(doc, request_id))
        return self.reply()

    def closed_by_server(self, timeout=10):
        """True when the server closes the connection (EOF or reset) within `timeout` seconds."""
        self.sock.settimeout(timeout)
        try:
            return self.sock.recv(1) == b""
        except ConnectionResetError:
            return True
        except socket.timeout:
            return False


def wait_until(predicate, timeout=60.0, interval=0.05):
    """Polls `predicate` until it is true or `timeout` seconds pass; returns its last answer."""
    deadline = time.monotonic() + timeout
    while True:
        answer = predicate()
        if answer or time.monotonic() >= deadline:
            return answer
        time.sleep(interval)


# --- SCRAM-SHA-256, the client side -----------------------------------------------------------------

def _b64(data):
    return base64.b64encode(data).decode()


def _hmac256(key, message):
    return hmac.new(key, message, hashlib.sha256).digest()


def scram_login(run, user, password, db, continue_db=None):
    """Logs in with SCRAM-SHA-256 through `run` (command -> reply); returns the final reply after
    checking the server's signature."""
    nonce = _b64(os.urandom(24))
    first_bare = f"n={user},r={nonce}"
    start = run({"saslStart": 1, "mechanism": "SCRAM-SHA-256", "payload": ("n,," + first_bare).encode(),
                 "$db": db})
    if start.get("ok") != 1:
        return start
    server_first = bytes(start["payload"]).decode()
    fields = dict(part.split("=", 1) for part in server_first.split(","))
    assert fields["r"].startswith(nonce) and len(fields["r"]) > len(nonce)
    salted = hashlib.pbkdf2_hmac("sha256", password.encode(), base64.b64decode(fields["s"]), int(fields["i"]))
    client_key = _hmac256(salted, b"Client Key")
    without_proof = f"c=biws,r={fields['r']}"
    auth_message = f"{first_bare},{server_first},{without_proof}".encode()
    signature = _hmac256(hashlib.sha256(client_key).digest(), auth_message)
    proof = bytes(a ^ b for a, b in zip(client_key, signature))
    final = run({"saslContinue": 1, "conversationId": start["conversationId"],
                 "payload": f"{without_proof},p={_b64(proof)}".encode(), "$db": continue_db or db})
    if final.get("ok") == 1:
        server_signature = _hmac256(_hmac256(salted, b"Server Key"), auth_message)
        assert bytes(final["payload"]).decode() == "v=" + _b64(server_signature)
    return final


def raw_login(conn, user, pwd, db, continue_db=None):
    """scram_login over a RawConnection."""
    return scram_login(lambda command: conn.command(command).doc, user, pwd, db, continue_db)

