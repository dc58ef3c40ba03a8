"""Hostile bytes against a live server: the wire codec's fuzz seeds, mutated, sent over real
sockets to `python -m nimbat serve` for a bounded time, then floods of what clients can make a
server hold; afterwards the server must still be up and answer ping.

    live_wire_fuzz.py [seconds] [--auth]

The package is imported from NIMBAT_BUILD_DIR/python (else the installed one). Each worker opens
connections and sends what the mutators make of the seeds (flipped and inserted bytes, lying
length fields, cut messages, wrong opcodes, compressed wrappers with false sizes, several
messages in one send), reads whatever comes back for a moment, and drops the connection, now
politely, now in the middle of a message. The message the server stopped on is printed when it
dies or stops answering.

The floods follow, each for a few seconds, against a server with small bounds (FLOOD_OPTIONS):
clients that pipeline requests and never read the replies (before login with --auth), compression
bombs from logged-in clients (a small message that inflates to 47 MiB, several at once), and clients
that take every connection slot and never log in, or trickle a message a byte at a time. After each
the server must answer a fresh client's ping (with --auth, once the squatters' time to log in has
run out). Exit status 0 when the server survived, 1 otherwise.
"""

import argparse
import base64
import hashlib
import hmac
import os
import random
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time
import zlib
from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]
OP_QUERY, OP_COMPRESSED, OP_MSG = 2004, 2012, 2013


def bson_document(*pairs):
    """A BSON document of (key, kind, payload-bytes) triples, written here so the tool needs no
    BSON library."""
    body = b"".join(bytes([kind]) + key.encode() + b"\0" + payload for key, kind, payload in pairs)
    return struct.pack("<i", len(body) + 5) + body + b"\0"


def text(value):
    data = value.encode()
    return struct.pack("<i", len(data) + 1) + data + b"\0"


def int32(value):
    return struct.pack("<i", value)


def header(length, request_id, op_code, response_to=0):
    return struct.pack("<iiii", length, request_id, response_to, op_code)


def op_msg(document, request_id=1, flags=0, sequences=b""):
    body = struct.pack("<I", flags) + b"\0" + document + sequences
    return header(16 + len(body), request_id, OP_MSG) + body


def op_query(document, collection=b"admin.$cmd", request_id=1):
    body = int32(0) + collection + b"\0" + int32(0) + int32(-1) + document
    return header(16 + len(body), request_id, OP_QUERY) + body


def compressed(message, compressor, declared=None):
    inner = message[16:]
    payload = {0: inner, 2: zlib.compress(inner)}[compressor]
    size = len(inner) if declared is None else declared
    body = struct.pack("<iiB", struct.unpack("<i", message[12:16])[0], size, compressor) + payload
    return header(16 + len(body), struct.unpack("<i", message[4:8])[0], OP_COMPRESSED) + body


def binary(data):
    return struct.pack("<i", len(data)) + b"\0" + data


def read_fields(document):
    """The top-level fields of a BSON document whose values the tool needs (numbers, texts, binary
    data, booleans) by name; other kinds are skipped by their length."""
    fields, at, end = {}, 4, len(document) - 1
    fixed = {1: 8, 7: 12, 8: 1, 9: 8, 10: 0, 16: 4, 17: 8, 18: 8}
    while at < end:
        kind = document[at]
        name_end = document.index(b"\0", at + 1)
        name = document[at + 1:name_end].decode()
        at = name_end + 1
        if kind == 1:
            fields[name] = struct.unpack_from("<d", document, at)[0]
        elif kind in (16, 18):
            fields[name] = struct.unpack_from("<i" if kind == 16 else "<q", document, at)[0]
        elif kind == 8:
            fields[name] = document[at] == 1
        elif kind == 2:
            size = struct.unpack_from("<i", document, at)[0]
            fields[name] = document[at + 4:at + 4 + size - 1].decode(errors="replace")
            at += 4 + size
            continue
        elif kind == 5:
            size = struct.unpack_from("<i", document, at)[0]
            fields[name] = document[at + 5:at + 5 + size]
            at += 5 + size
            continue
        elif kind in (3, 4):
            at += struct.unpack_from("<i", document, at)[0]
            continue
        at += fixed.get(kind, 0)
    return fields


def read_reply(sock):
    """The fields of the next OP_MSG reply on `sock`, or None when the connection ends first."""
    data = b""
    while len(data) < 4 or len(data) < struct.unpack("<i", data[:4])[0]:
        chunk = sock.recv(1 << 20)
        if not chunk:
            return None
        data += chunk
    if struct.unpack("<i", data[12:16])[0] != OP_MSG or data[20] != 0:
        return {}
    return read_fields(data[21:])


def command(sock, *pairs):
    sock.sendall(op_msg(bson_document(*pairs)))
    return read_reply(sock)


def scram_login(sock, user, password, db):
    """SCRAM-SHA-256 over `sock`; whether the server accepted it."""
    nonce = base64.b64encode(os.urandom(18)).decode()
    first_bare = f"n={user},r={nonce}"
    start = command(sock, ("saslStart", 16, int32(1)), ("mechanism", 2, text("SCRAM-SHA-256")),
                    ("payload", 5, binary(("n,," + first_bare).encode())), ("$db", 2, text(db)))
    if not start or start.get("ok") != 1.0:
        return False
    server_first = start["payload"].decode()
    fields = dict(part.split("=", 1) for part in server_first.split(","))
    salted = hashlib.pbkdf2_hmac("sha256", password.encode(), base64.b64decode(fields["s"]), int(fields["i"]))
    client_key = hmac.new(salted, b"Client Key", hashlib.sha256).digest()
    without_proof = f"c=biws,r={fields['r']}"
    auth_message = f"{first_bare},{server_first},{without_proof}".encode()
    signature = hmac.new(hashlib.sha256(client_key).digest(), auth_message, hashlib.sha256).digest()
    proof = base64.b64encode(bytes(a ^ b for a, b in zip(client_key, signature))).decode()
    final = command(sock, ("saslContinue", 16, int32(1)), ("conversationId", 16, int32(start["conversationId"])),
                    ("payload", 5, binary(f"{without_proof},p={proof}".encode())), ("$db", 2, text(db)))
    return bool(final) and final.get("ok") == 1.0


def seeds():
    """Well-formed requests of many commands, the starting points of the mutations."""
    db = ("$db", 2, text("fuzz"))
    doc = bson_document(("_id", 16, int32(1)), ("a", 2, text("x")))
    docs = bson_document(("0", 3, doc))
    found = [
        bson_document(("ping", 16, int32(1)), db),
        bson_document(("hello", 16, int32(1)), ("compression", 4, bson_document(("0", 2, text("zlib")))), db),
        bson_document(("insert", 2, text("c")), ("documents", 4, docs), db),
        bson_document(("find", 2, text("c")), ("filter", 3, bson_document(("a", 2, text("x")))), db),
        bson_document(("update", 2, text("c")), ("updates", 4, bson_document(("0", 3, bson_document(
            ("q", 3, bson_document()), ("u", 3, bson_document(("$set", 3, bson_document(("b", 16, int32(2)))))))))), db),
        bson_document(("aggregate", 2, text("c")), ("pipeline", 4, bson_document(("0", 3, bson_document(
            ("$group", 3, bson_document(("_id", 2, text("$a")))))))), ("cursor", 3, bson_document()), db),
        bson_document(("delete", 2, text("c")), ("deletes", 4, bson_document(("0", 3, bson_document(
            ("q", 3, bson_document()), ("limit", 16, int32(1)))))), db),
        bson_document(("saslStart", 16, int32(1)), ("mechanism", 2, text("SCRAM-SHA-256")),
                      ("payload", 5, int32(16) + b"\0" + b"n,,n=u,r=abcdefg"), db),
        bson_document(("getMore", 18, struct.pack("<q", 1)), ("collection", 2, text("c")), db),
        bson_document(("listDatabases", 16, int32(1)), db),
    ]
    messages = [op_msg(d, i + 1) for i, d in enumerate(found)]
    sequence = b"documents\0" + doc
    messages.append(op_msg(bson_document(("insert", 2, text("c")), db), 40,
                           sequences=b"\x01" + int32(4 + len(sequence)) + sequence))
    messages.append(op_query(bson_document(("isMaster", 16, int32(1)))))
    messages += [compressed(m, c) for m in messages[:3] for c in (0, 2)]
    return messages


def mutate(message, rng):
    data = bytearray(message)
    for _ in range(rng.randint(1, 4)):
        choice = rng.randrange(9)
        if choice == 0 and data:  # flip bytes
            for _ in range(rng.randint(1, 8)):
                data[rng.randrange(len(data))] ^= 1 << rng.randrange(8)
        elif choice == 1 and len(data) > 4:  # lie in a length field
            at = rng.randrange(0, len(data) - 3)
            data[at:at + 4] = struct.pack("<i", rng.choice([0, 1, 4, 5, 15, 16, 0x7FFFFFFF, -1, 1 << 20,
                                                             len(data) + rng.randint(-8, 8)]))
        elif choice == 2:  # cut
            del data[rng.randrange(len(data) + 1):]
        elif choice == 3:  # insert bytes
            at = rng.randrange(len(data) + 1)
            data[at:at] = os.urandom(rng.randint(1, 64))
        elif choice == 4 and len(data) >= 16:  # another opcode
            data[12:16] = struct.pack("<i", rng.choice([1, 2001, 2002, 2004, 2012, 2013, 0, -1]))
        elif choice == 5 and len(data) >= 20:  # flag bits
            data[16:20] = struct.pack("<I", rng.getrandbits(32))
        elif choice == 6 and len(data) >= 16:  # a compressed wrapper that lies about its size
            data = bytearray(compressed(bytes(data), rng.choice([0, 2]),
                                        declared=rng.choice([0, 1, len(data), 1 << 16, 1 << 26, -1])))
        elif choice == 7:  # repeat a slice
            start = rng.randrange(len(data) + 1)
            data[start:start] = data[start:start + rng.randint(1, 256)] * rng.randint(1, 16)
        else:  # leave the declared length right for whatever the rest became
            if len(data) >= 4:
                data[0:4] = struct.pack("<i", len(data))
    return bytes(data)


# Small bounds, so that each flood reaches them within seconds: connection slots, the memory all
# connections together may hold, and the deadlines to log in and for a message to arrive.
MAX_CONNECTIONS = 48
FLOOD_OPTIONS = ["--max-connections", str(MAX_CONNECTIONS), "--wire-memory-budget-mb", "128",
                 "--authentication-timeout-secs", "3", "--message-receive-timeout-secs", "3"]
USER, PASSWORD = "fuzzer", "fuzzerpw"


class Server:
    def __init__(self, data_dir, auth):
        with socket.socket() as s:
            s.bind(("127.0.0.1", 0))
            self.port = s.getsockname()[1]
        self.env = dict(os.environ)
        build = os.environ.get("NIMBAT_BUILD_DIR")
        if build:
            self.env["PYTHONPATH"] = str(Path(build) / "python")
        self.args = [sys.executable, "-m", "nimbat", "serve", "--dir", str(data_dir), "--port", str(self.port),
                     *FLOOD_OPTIONS]
        if auth:
            # The user the floods log in as, made while nothing is required yet.
            self.start()
            with socket.create_connection(("127.0.0.1", self.port), timeout=30) as s:
                made = command(s, ("createUser", 2, text(USER)), ("pwd", 2, text(PASSWORD)),
                               ("roles", 4, bson_document()), ("$db", 2, text("admin")))
            if not made or made.get("ok") != 1.0:
                raise SystemExit(f"live fuzz: cannot create the user: {made}")
            self.stop()
            self.args.append("--auth")
        self.start()

    def start(self):
        self.process = subprocess.Popen(self.args, env=self.env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        line = self.process.stdout.readline().decode(errors="replace")
        if "serving" not in line:
            raise SystemExit(f"live fuzz: the server did not start: {line}{self.process.stdout.read().decode()}")
        threading.Thread(target=self.process.stdout.read, daemon=True).start()  # drain its output

    def alive(self):
        return self.process.poll() is None

    def peak_mib(self):
        with open(f"/proc/{self.process.pid}/status") as status:
            return next(int(line.split()[1]) // 1024 for line in status if line.startswith("VmHWM:"))

    def ping(self, timeout=30):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            try:
                with socket.create_connection(("127.0.0.1", self.port), timeout=10) as s:
                    reply = command(s, ("ping", 16, int32(1)), ("$db", 2, text("admin")))
                    if reply and reply.get("ok") == 1.0:
                        return True
            except OSError:
                pass
            time.sleep(0.5)
        return False

    def stop(self):
        self.process.terminate()
        try:
            self.process.wait(timeout=60)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()


def worker(server, corpus, deadline, seed, last_sent, lock, sent):
    rng = random.Random(seed)
    while time.monotonic() < deadline and server.alive():
        try:
            with socket.create_connection(("127.0.0.1", server.port), timeout=2) as s:
                s.settimeout(0.05)
                for _ in range(rng.randint(1, 6)):
                    message = mutate(rng.choice(corpus), rng) if rng.random() < 0.9 else os.urandom(rng.randint(1, 512))
                    with lock:
                        last_sent[seed] = message
                        sent[0] += 1
                    s.sendall(message)
                    try:
                        s.recv(1 << 20)
                    except socket.timeout:
                        pass
                if rng.random() < 0.3:  # leave in the middle of a message
                    s.sendall(struct.pack("<i", 1 << 20) + os.urandom(rng.randint(0, 64)))
        except OSError:
            pass


# ---- floods --------------------------------------------------------------------------------------
# Each takes the server and whether it requires a login, and gives back the connections it leaves
# open until the server has answered a ping after it.

def connect(server, timeout=30, log_in=False):
    s = socket.create_connection(("127.0.0.1", server.port), timeout=timeout)
    if log_in and not scram_login(s, USER, PASSWORD, "admin"):
        s.close()
        raise OSError("login refused")
    return s


def in_threads(work, count):
    threads = [threading.Thread(target=work, daemon=True) for _ in range(count)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()


def backlog_flood(server, auth):
    """Clients that pipeline requests and never read: before login (with --auth) each may leave
    only a small backlog; together they may hold no more than the server's budget."""
    batch = op_msg(bson_document(("buildInfo", 16, int32(1)), ("$db", 2, text("admin")))) * 20000

    def client():
        s = socket.socket()
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        s.settimeout(10)
        try:
            s.connect(("127.0.0.1", server.port))
            s.sendall(batch)
            time.sleep(3)  # the server answers into its queue meanwhile
        except OSError:
            pass
        finally:
            s.close()

    in_threads(client, 16)
    return []


def bomb_flood(server, auth):
    """Logged-in clients each sending a few 47 KB messages that inflate to 47 MiB."""
    body = struct.pack("<I", 0) + b"\0" + bson_document(
        ("ping", 16, int32(1)), ("x", 2, text("a" * (47 << 20))), ("$db", 2, text("admin")))
    bomb = compressed(header(16 + len(body), 3, OP_MSG) + body, 2)

    def client():
        try:
            with connect(server, timeout=60, log_in=auth) as s:
                for _ in range(3):
                    s.sendall(bomb)
                    if read_reply(s) is None:
                        return
        except OSError:
            pass

    in_threads(client, 12)
    return []


def slot_flood(server, auth):
    """Every connection slot taken, by clients that say nothing and by clients trickling a message
    a byte at a time. A message must be whole within its deadline, and with --auth a client must log
    in within its own: the slots come free by themselves. Without authentication a silent client may
    keep its slot for the idle limit: those are closed before the ping."""
    silent, trickling = [], []
    for i in range(MAX_CONNECTIONS + 8):
        try:
            s = connect(server, timeout=10)
        except OSError:
            continue
        (trickling if i % 2 else silent).append(s)
    for s in trickling:
        threading.Thread(target=trickle, args=(s,), daemon=True).start()
    if not auth:
        for s in silent:
            s.close()
    return silent + trickling


def trickle(sock):
    message = op_msg(bson_document(("ping", 16, int32(1)), ("$db", 2, text("admin"))))
    try:
        for byte in message:
            sock.sendall(bytes([byte]))
            time.sleep(0.5)
    except OSError:
        pass


FLOODS = (("pipelined requests never read", backlog_flood),
          ("compression bombs after login", bomb_flood),
          ("every connection slot taken", slot_flood))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("seconds", nargs="?", type=float, default=60)
    parser.add_argument("--auth", action="store_true", help="serve with --auth (the before-login limits)")
    parser.add_argument("--workers", type=int, default=8)
    args = parser.parse_args()
    corpus = seeds()
    with tempfile.TemporaryDirectory(prefix="nimbat-live-fuzz-") as tmp:
        server = Server(Path(tmp) / "data", args.auth)
        last_sent, lock, sent = {}, threading.Lock(), [0]
        deadline = time.monotonic() + args.seconds
        threads = [threading.Thread(target=worker, args=(server, corpus, deadline, i, last_sent, lock, sent))
                   for i in range(args.workers)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        survived = server.alive() and server.ping()
        mode = "with --auth" if args.auth else "without --auth"
        if not survived:
            print(f"live fuzz: the server {mode} died or stopped answering; the last messages sent:")
            for seed, message in sorted(last_sent.items()):
                print(f"  worker {seed}: {message.hex()}")
            server.stop()
            return 1
        for name, flood in FLOODS:
            left_open = flood(server, args.auth)
            answered = server.alive() and server.ping(timeout=60)
            for s in left_open:
                s.close()
            if not answered:
                print(f"live fuzz: the server {mode} died or stopped answering after the flood: {name}")
                server.stop()
                return 1
        peak = server.peak_mib()
        server.stop()
        print(f"live fuzz: the server {mode} took {sent[0]} hostile messages in {args.seconds:g}s and "
              f"{len(FLOODS)} floods, peaked at {peak} MiB, and answers ping")
        return 0


if __name__ == "__main__":
    sys.exit(main())
