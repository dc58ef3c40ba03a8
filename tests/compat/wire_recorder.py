"""A loopback proxy that writes down every command a client sends and how the server answered.

Clients connect to the recorder's port; each connection is relayed byte for byte to the server
while both directions are parsed into wire messages (OP_MSG, OP_QUERY and OP_REPLY, also inside
OP_COMPRESSED). `exchanges` collects (database, command name, reply ok, reply code, errmsg) per
answered request, so a test can see the errors a client met even when the client hides them.
"""

import socket
import struct
import threading
import zlib

import bson

OP_REPLY, OP_COMPRESSED, OP_QUERY, OP_MSG = 1, 2012, 2004, 2013


def _decompress(compressor, data):
    if compressor == 0:
        return data
    if compressor == 2:
        return zlib.decompress(data)
    if compressor == 3:
        import zstandard
        return zstandard.ZstdDecompressor().decompress(data)
    if compressor == 1:
        import snappy
        return snappy.uncompress(data)
    raise ValueError(f"unknown compressor {compressor}")


def _first_document(opcode, body):
    """The command or reply document of a message body (after the 16-byte header)."""
    if opcode == OP_COMPRESSED:
        original, _size, compressor = struct.unpack_from("<iiB", body)
        return _first_document(original, _decompress(compressor, body[9:]))
    if opcode == OP_MSG:
        pos = 4
        while pos < len(body):
            kind = body[pos]
            pos += 1
            size = struct.unpack_from("<i", body, pos)[0]
            if kind == 0:
                return bson.decode(body[pos:pos + size])
            pos += size
        return None
    if opcode == OP_QUERY:
        end = body.index(b"\0", 4)  # flags, the collection's cstring name, skip, return count
        name, pos = body[4:end].decode(), end + 1 + 8
        size = struct.unpack_from("<i", body, pos)[0]
        doc = bson.decode(body[pos:pos + size])
        doc["$db"] = name.split(".")[0]
        return doc
    if opcode == OP_REPLY:
        pos = 20
        if len(body) > pos + 4:
            size = struct.unpack_from("<i", body, pos)[0]
            return bson.decode(body[pos:pos + size])
    return None


class WireRecorder:
    def __init__(self, server_port):
        self.server_port = server_port
        self.exchanges = []
        self._requests = {}
        self._lock = threading.Lock()
        self._listener = socket.socket()
        self._listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self._listener.bind(("127.0.0.1", 0))
        self._listener.listen(64)
        self.port = self._listener.getsockname()[1]
        self._sockets = []
        self._closed = False
        threading.Thread(target=self._accept, daemon=True).start()

    @property
    def uri(self):
        return f"mongodb://127.0.0.1:{self.port}/"

    def errors(self):
        """The (command, code, errmsg) of every error reply seen, in order."""
        with self._lock:
            return [(name, code, msg) for _db, name, ok, code, msg in self.exchanges if not ok]

    def commands(self):
        with self._lock:
            return [name for _db, name, *_ in self.exchanges]

    def close(self):
        self._closed = True
        self._listener.close()
        for s in list(self._sockets):
            try:
                s.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
            s.close()

    def _accept(self):
        while not self._closed:
            try:
                client, _ = self._listener.accept()
            except OSError:
                return
            upstream = socket.create_connection(("127.0.0.1", self.server_port))
            self._sockets += [client, upstream]
            key = object()
            threading.Thread(target=self._relay, args=(client, upstream, key, True), daemon=True).start()
            threading.Thread(target=self._relay, args=(upstream, client, key, False), daemon=True).start()

    def _relay(self, source, sink, key, from_client):
        buffer = b""
        try:
            while True:
                data = source.recv(65536)
                if not data:
                    break
                sink.sendall(data)
                buffer += data
                while len(buffer) >= 16:
                    length = struct.unpack_from("<i", buffer)[0]
                    if len(buffer) < length:
                        break
                    self._note(key, from_client, buffer[:length])
                    buffer = buffer[length:]
        except OSError:
            pass
        finally:
            for s in (source, sink):
                try:
                    s.shutdown(socket.SHUT_RDWR)
                except OSError:
                    pass

    def _note(self, key, from_client, message):
        _length, request_id, response_to, opcode = struct.unpack_from("<iiii", message)
        try:
            doc = _first_document(opcode, message[16:])
        except Exception as e:  # a message the recorder cannot read is noted, never fatal
            doc = {"$recorderError": repr(e)}
        if doc is None:
            return
        with self._lock:
            if from_client:
                name = next(iter(doc), "?")
                self._requests[(key, request_id)] = (doc.get("$db", "?"), name)
                return
            asked = self._requests.pop((key, response_to), None)
            if asked is None:
                return
            ok = doc.get("ok") in (1, 1.0, True)
            self.exchanges.append((*asked, ok, doc.get("code"), doc.get("errmsg")))
