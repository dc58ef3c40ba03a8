"""Hostile bytes against a live server: the wire codec's fuzz seeds, mutated, sent over real
sockets to `python -m nimbat serve` for a bounded time; afterwards the server must still be up
and answer ping.

    live_wire_fuzz.py [seconds] [--auth]

The package is imported from NIMBAT_BUILD_DIR/python (else the installed one). Each worker opens
connections and sends what the mutators make of the seeds (flipped and inserted bytes, lying
length fields, cut messages, wrong opcodes, compressed wrappers with false sizes, several
messages in one send), reads whatever comes back for a moment, and drops the connection, now
politely, now in the middle of a message. The message the server stopped on is printed when it
dies or stops answering. Exit status 0 when the server survived, 1 otherwise.
"""

import argparse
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


class Server:
    def __init__(self, data_dir, auth):
        with socket.socket() as s:
            s.bind(("127.0.0.1", 0))
            self.port = s.getsockname()[1]
        env = dict(os.environ)
        build = os.environ.get("NIMBAT_BUILD_DIR")
        if build:
            env["PYTHONPATH"] = str(Path(build) / "python")
        args = [sys.executable, "-m", "nimbat", "serve", "--dir", str(data_dir), "--port", str(self.port)]
        if auth:
            args.append("--auth")
        self.process = subprocess.Popen(args, env=env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        line = self.process.stdout.readline().decode(errors="replace")
        if "serving" not in line:
            raise SystemExit(f"live fuzz: the server did not start: {line}{self.process.stdout.read().decode()}")
        threading.Thread(target=self.process.stdout.read, daemon=True).start()  # drain its output

    def alive(self):
        return self.process.poll() is None

    def ping(self, timeout=30):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            try:
                with socket.create_connection(("127.0.0.1", self.port), timeout=10) as s:
                    s.sendall(op_msg(bson_document(("ping", 16, int32(1)), ("$db", 2, text("admin"))), 7))
                    reply = b""
                    while len(reply) < 4 or len(reply) < struct.unpack("<i", reply[:4])[0]:
                        chunk = s.recv(65536)
                        if not chunk:
                            break
                        reply += chunk
                    if len(reply) >= 21 and struct.unpack("<i", reply[8:12])[0] == 7 and b"ok" in reply:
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
        server.stop()
        print(f"live fuzz: the server {mode} took {sent[0]} hostile messages in {args.seconds:g}s and answers ping")
        return 0


if __name__ == "__main__":
    sys.exit(main())
