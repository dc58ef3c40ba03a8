"""A client that sends requests and never reads the replies: once the server cannot send for as long as
it lets a connection idle, or once the replies it has not taken pass the cap, the server closes the
connection, holding no more than the cap for it, and it serves everybody else meanwhile."""

import socket

import pytest

from wire_harness import RawConnection, ServerProcess, op_msg, wait_until

IDLE_SECONDS = 2
# Far beyond the idle limit: only a server that never gives up on the connection takes this long.
GIVE_UP_SECONDS = 120


@pytest.fixture
def port(tmp_path):
    """A server process whose idle limit is IDLE_SECONDS."""
    with ServerProcess(tmp_path, env={"NIMBAT_WIRE_IDLE_SECONDS": str(IDLE_SECONDS)}) as server:
        yield server.port


def connections(conn):
    reply = conn.command({"serverStatus": 1, "$db": "admin"}).doc
    assert reply["ok"] == 1.0, reply
    return reply["connections"]


def open_connections(conn):
    return connections(conn)["current"]


def test_a_client_that_never_reads_is_disconnected_and_the_server_goes_on(port):
    with RawConnection(port, timeout=30) as watcher:
        big = {"_id": 1, "pad": "x" * 1_000_000}
        assert watcher.command({"insert": "t", "documents": [big], "$db": "app"}).doc["n"] == 1
        made = connections(watcher)["totalCreated"]
        stalled = socket.socket()
        stalled.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        stalled.connect(("127.0.0.1", port))
        # Forty replies of a megabyte each: far more than any socket buffers hold.
        stalled.sendall(b"".join(op_msg({"find": "t", "$db": "app"}, request_id=i) for i in range(40)))
        try:
            # Taken by the server (and, on a busy machine, perhaps closed already).
            assert wait_until(lambda: connections(watcher)["totalCreated"] == made + 1, GIVE_UP_SECONDS)
            assert wait_until(lambda: open_connections(watcher) == 1, GIVE_UP_SECONDS), \
                "the stalled connection was never closed"
            # What the server sent before it gave up ends with the end of the stream.
            stalled.settimeout(30)
            try:
                while stalled.recv(1 << 16):
                    pass
            except ConnectionResetError:
                pass
        finally:
            stalled.close()
        assert watcher.command({"find": "t", "projection": {"pad": 0}, "$db": "app"}).doc["cursor"][
            "firstBatch"] == [{"_id": 1}]


def memory_mib(pid, field):
    """A memory figure of /proc/<pid>/status (VmRSS, VmHWM) in MiB."""
    with open(f"/proc/{pid}/status") as status:
        for line in status:
            if line.startswith(field + ":"):
                return int(line.split()[1]) / 1024
    raise AssertionError(f"no {field} for {pid}")


def test_a_client_that_sends_without_reading_is_closed_once_its_unread_replies_pass_the_cap(tmp_path):
    # The default idle limit (minutes): only the cap on unread replies closes the connection in time.
    with ServerProcess(tmp_path) as server, RawConnection(server.port, timeout=60) as watcher:
        big = {"_id": 1, "pad": "x" * 1_000_000}
        assert watcher.command({"insert": "t", "documents": [big], "$db": "app"}).doc["n"] == 1
        before = memory_mib(server.pid, "VmRSS")
        stalled = socket.socket()
        stalled.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        stalled.connect(("127.0.0.1", server.port))
        # Replies of a megabyte each, 400 MB in all: the server takes every request (they are
        # small) and queues the answers its client does not read, until the queue passes 64 MiB.
        stalled.sendall(b"".join(op_msg({"find": "t", "$db": "app"}, request_id=i) for i in range(400)))
        try:
            assert wait_until(lambda: open_connections(watcher) == 1, GIVE_UP_SECONDS), \
                "the connection was never closed"
            # The cap and the one reply being made beside it, with room to spare: far from the 400 MB
            # that queueing every reply would take.
            grown = memory_mib(server.pid, "VmHWM") - before
            assert grown < 128, f"the server grew by {grown:.0f} MiB"
        finally:
            stalled.close()
        assert watcher.command({"find": "t", "projection": {"pad": 0}, "$db": "app"}).doc["cursor"][
            "firstBatch"] == [{"_id": 1}]
