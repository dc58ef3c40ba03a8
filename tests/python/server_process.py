"""A wire server in a process of its own (`python -m nimbat serve`) that a test can SIGKILL and start
again on the same directory and port, and a TCP relay that loses one reply on the way to its client
and kills the server meanwhile: the two ways a driver meets a crash."""

import os
import signal
import socket
import struct
import subprocess
import sys
import threading

import bson

from wire_harness import free_port

# A start takes well under a second; a busy machine may take far longer to run the interpreter.
START_SECONDS = 120


class ServerProcess:
    """`python -m nimbat serve` over `data_dir` on 127.0.0.1 and a port chosen once: every start
    after a kill listens where the clients already look."""

    def __init__(self, data_dir, port=None):
        self.data_dir = str(data_dir)
        self.port = port or free_port()
        self.process = None
        self.starts = 0

    def start(self):
        env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
        self.process = subprocess.Popen(
            [sys.executable, "-m", "nimbat", "serve", "--dir", self.data_dir, "--host", "127.0.0.1",
             "--port", str(self.port)],
            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=env)
        line = self._first_line()
        if not line.startswith("nimbat serving"):
            self.process.kill()
            _, err = self.process.communicate(timeout=START_SECONDS)
            raise AssertionError(f"the server did not start: {line!r} {err!r}")
        self.starts += 1
        return self

    def _first_line(self):
        got = []
        reader = threading.Thread(target=lambda: got.append(self.process.stdout.readline()), daemon=True)
        reader.start()
        reader.join(START_SECONDS)
        return got[0] if got else ""

    def kill(self):
        """SIGKILL: nothing of the server runs after the signal, no file is closed by it."""
        self.process.send_signal(signal.SIGKILL)
        self.process.wait(START_SECONDS)
        self.process.stdout.close()
        self.process.stderr.close()

    def restart(self):
        self.kill()
        return self.start()

    def stop(self):
        if self.process is None or self.process.poll() is not None:
            return
        self.process.send_signal(signal.SIGINT)
        try:
            self.process.wait(START_SECONDS)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()
        self.process.stdout.close()
        self.process.stderr.close()

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()


def _read_message(sock):
    head = b""
    while len(head) < 4:
        chunk = sock.recv(4 - len(head))
        if not chunk:
            return None
        head += chunk
    length = struct.unpack("<i", head)[0]
    data = head
    while len(data) < length:
        chunk = sock.recv(length - len(data))
        if not chunk:
            return None
        data += chunk
    return data


def _command_name(message):
    """The command an uncompressed OP_MSG carries (its body's first key), else None."""
    if struct.unpack("<i", message[12:16])[0] != 2013 or message[20] != 0:
        return None
    body = bson.decode(message[21:21 + struct.unpack("<i", message[21:25])[0]])
    return next(iter(body), None)


class LosingRelay:
    """Relays every connection to `server`; the reply to the first `command` that passes after
    arm() never reaches its client: once it leaves the server (so the command took effect), the
    server is SIGKILLed and started again, and the client's connection is closed, as if the server
    had died just before its reply went out. The driver then sees a network error and retries."""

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
            while (message := _read_message(client)) is not None:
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
            while (message := _read_message(upstream)) is not None:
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


def _close(sock):
    try:
        sock.shutdown(socket.SHUT_RDWR)
    except OSError:
        pass
    sock.close()
