"""What the wire-server tests share: a server on a free loopback port (in the test's process, or a
process of its own that a test can kill and start again), a raw client that writes wire messages
byte by byte (built with PyMongo's bson, an independent encoder) and reads the replies back, and a
relay that loses a reply to a crash on its way to a driver."""

import base64
import contextlib
import ctypes
import hashlib
import hmac
import os
import signal
import socket
import struct
import subprocess
import sys
import threading
import time

import bson

import nimbat._nimbat_core as core
import nimbat.audit as audit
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


# A child starts (and a server stops) in well under a second on a quiet machine; a busy one may take
# far longer to run the interpreter.
START_SECONDS = 120
STOP_SECONDS = 120


def _spawn(command, env):
    """`command` with this process's import path and `env` added to its environment; its stdin and
    stdout are pipes, its stderr this process's."""
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p), **(env or {}))
    return subprocess.Popen(command, stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True, env=env)


def _first_line(child):
    """The first line `child` prints, or "" when none comes within START_SECONDS."""
    got = []
    reader = threading.Thread(target=lambda: got.append(child.stdout.readline()), daemon=True)
    reader.start()
    reader.join(START_SECONDS)
    return got[0] if got else ""


def _close_pipes(child):
    for pipe in (child.stdin, child.stdout):
        if pipe is not None:
            pipe.close()


def _interrupt(child):
    """Ctrl-C (SIGINT) unless `child` has ended, and waits for it; SIGKILL when it has not stopped
    within STOP_SECONDS."""
    if child.poll() is None:
        child.send_signal(signal.SIGINT)
        try:
            child.wait(STOP_SECONDS)
        except subprocess.TimeoutExpired:
            child.kill()
            child.wait()
    _close_pipes(child)


@contextlib.contextmanager
def child_process(command, ready, env=None):
    """A process that imports what the tests import, yielded once it has printed a line starting
    with `ready`; interrupted and waited for afterwards. Its stdin and stdout are pipes."""
    child = _spawn(command, env)
    try:
        line = _first_line(child)
        assert line.startswith(ready), f"{command} printed {line!r}, not {ready!r}..."
        yield child
    finally:
        _interrupt(child)


class ServerProcess:
    """`python -m nimbat serve` over data_dir on 127.0.0.1, in a process of its own, with `options`
    added to its command line and `env` to this process's environment. Its port is chosen once:
    every start after a kill listens where the clients already look. As a context manager it is
    started on entry and interrupted on exit unless the test killed it."""

    def __init__(self, data_dir, *options, env=None, port=None):
        self.port = port or free_port()
        self.command = serve_command(data_dir, self.port, *options)
        self.env = env
        self.process = None

    @property
    def pid(self):
        return self.process.pid

    def start(self):
        self.process = _spawn(self.command, self.env)
        line = _first_line(self.process)
        if not line.startswith("nimbat serving"):
            self.kill()
            raise AssertionError(f"the server did not start: {line!r}")
        return self

    def kill(self):
        """SIGKILL: nothing of the server runs after the signal, no file is closed by it."""
        self.process.kill()
        self.process.wait()
        _close_pipes(self.process)

    def restart(self):
        self.kill()
        return self.start()

    def stop(self):
        if self.process is not None:
            _interrupt(self.process)

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()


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


def _read_exactly(sock, n):
    data = b""
    while len(data) < n:
        chunk = sock.recv(n - len(data))
        if not chunk:
            return None
        data += chunk
    return data


def read_message(sock):
    """One whole wire message from `sock`, or None when the connection closes before it is whole."""
    prefix = _read_exactly(sock, 4)
    if prefix is None:
        return None
    rest = _read_exactly(sock, struct.unpack("<i", prefix)[0] - 4)
    return None if rest is None else prefix + rest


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

    def reply(self):
        data = read_message(self.sock)
        if data is None:
            raise EOFError("connection closed before a whole reply came")
        return Reply(data)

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


def ask(raw, command):
    """The reply message to `command` on RawConnection `raw`, as bytes (it may hold values PyMongo
    does not decode)."""
    raw.send(op_msg(command))
    return read_message(raw.sock)


def unstamped(reply):
    """The reply message's document as bytes, its operationTime and clusterTime zeroed: what two
    answers to one command share."""
    body = bytearray(reply[21:])  # after the header, the flag bits and the section kind
    for marker in (b"\x11operationTime\x00", b"\x11clusterTime\x00"):
        at = body.index(marker) + len(marker)
        body[at:at + 8] = bytes(8)
    return bytes(body)


def dispatched_count(monkeypatch):
    """A list that grows by one for each command the dispatcher answers (it asks whether auditing
    is on after every command; the native way does not ask)."""
    calls = []
    real = audit.is_enabled
    monkeypatch.setattr(audit, "is_enabled", lambda: calls.append(1) or real())
    return calls


def pull_together(port, cursor, collection, db="app", prepare=None, pullers=4):
    """`pullers` connections (each first given to `prepare`, when there is one) pulling cursor
    `cursor` of `db`.`collection` with getMores of 3 at once until it ends; the _ids each pulled,
    and the replies that failed otherwise than with CursorNotFound (a puller stops there: another
    getMore works on the cursor, or it has ended and gone)."""
    seen, errors = [], []

    def puller():
        got = []
        with RawConnection(port) as raw:
            if prepare is not None:
                prepare(raw)
            while True:
                reply = raw.command({"getMore": bson.Int64(cursor), "collection": collection,
                                     "batchSize": 3, "$db": db}).doc
                if reply["ok"] != 1.0:
                    if reply.get("codeName") != "CursorNotFound":
                        errors.append(reply)
                    break
                got += [d["_id"] for d in reply["cursor"]["nextBatch"]]
                if reply["cursor"]["id"] == 0:
                    break
        seen.append(got)

    threads = [threading.Thread(target=puller) for _ in range(pullers)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join(timeout=300)
    assert not any(thread.is_alive() for thread in threads), "a puller is stuck"
    return seen, errors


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


# --- a relay that loses a reply to a crash ----------------------------------------------------------

def _command_name(message):
    """The command an uncompressed OP_MSG carries (its body's first key), else None."""
    if struct.unpack("<i", message[12:16])[0] != OP_MSG or message[20] != 0:
        return None
    body = bson.decode(message[21:21 + struct.unpack("<i", message[21:25])[0]])
    return next(iter(body), None)


def _close(sock):
    try:
        sock.shutdown(socket.SHUT_RDWR)
    except OSError:
        pass
    sock.close()


class LosingRelay:
    """Relays every connection to `server` (a ServerProcess); the reply to the first `command`
    that passes after arm() never reaches its client: once it leaves the server (so the command
    took effect), the server is SIGKILLed and started again, and the client's connection is
    closed, as if the server had died just before its reply went out. The driver then sees a
    network error and retries."""

    def __init__(self, server):
        self.server = server
        self.listener = socket.create_server(("127.0.0.1", 0))
        self.port = self.listener.getsockname()[1]
        self.lock = threading.Lock()
        self.armed_for = None
        self.lost = threading.Event()
        threading.Thread(target=self._accept, daemon=True).start()

    def arm(self, command):
        with self.lock:
            self.armed_for = command
            self.lost.clear()

    def close(self):
        self.listener.close()

    def _accept(self):
        while True:
            try:
                client, _ = self.listener.accept()
            except OSError:
                return
            try:
                upstream = socket.create_connection(("127.0.0.1", self.server.port))
            except OSError:  # the server is starting again: the driver connects anew
                _close(client)
                continue
            marked = {}
            threading.Thread(target=self._requests, args=(client, upstream, marked), daemon=True).start()
            threading.Thread(target=self._replies, args=(upstream, client, marked), daemon=True).start()

    def _requests(self, client, upstream, marked):
        try:
            while (message := read_message(client)) is not None:
                with self.lock:
                    if self.armed_for is not None and _command_name(message) == self.armed_for:
                        self.armed_for = None
                        marked["request"] = struct.unpack("<i", message[4:8])[0]
                upstream.sendall(message)
        except OSError:
            pass
        finally:
            _close(upstream)

    def _replies(self, upstream, client, marked):
        try:
            while (message := read_message(upstream)) is not None:
                if struct.unpack("<i", message[8:12])[0] == marked.get("request"):
                    self.server.restart()
                    self.lost.set()
                    break
                client.sendall(message)
        except OSError:
            pass
        finally:
            _close(client)
            _close(upstream)


def child_answer_holding_the_gil(child):
    """Tells `child` (a process that printed "ready" and waits for a line on its stdin) to go and
    reads its one-line answer, this thread keeping the GIL from the write to the answer: a call
    through PyDLL does not let the GIL go even while it blocks, and the switch interval keeps any
    other thread from taking it between the two calls. What the child did meanwhile was answered
    without the GIL."""
    libc = ctypes.PyDLL(None)
    said = ctypes.create_string_buffer(64)
    interval = sys.getswitchinterval()
    sys.setswitchinterval(60)
    try:
        assert libc.write(child.stdin.fileno(), b"go\n", 3) == 3
        length = libc.read(child.stdout.fileno(), said, len(said))
    finally:
        sys.setswitchinterval(interval)
    return said.raw[:length]
